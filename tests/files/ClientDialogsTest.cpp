// Two whole clients (core and agent) at kamailio, each with the main window's
// file transfers bound to its core, send files the way a user does: the
// sender's dialog waits, the receiver's dialog saves into the download folder,
// both show the progress and how the transfer ended. A 2 MB file arrives
// whole; a cancel on either side ends both dialogs and leaves no file behind;
// a refusal reaches the sender.
#include "tests/calls/CallSupport.h"
#include "tests/calls/WholeClient.h"
#include "tests/files/FilesSupport.h"
#include "tests/peers/account-service/FakeAccountService.h"
#include "velmar/Vemvox-QT/filetransfer/FileTransferText.h"
#include "velmar/Vemvox-QT/filetransfer/FileTransfers.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/GUIDriver.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace Velmar;
using namespace vxtest;
using filetest::Factory;

namespace {

// `files` must come last among the members: host() hands it the addresses of `appRes` and `skin`,
// so both have to be built before it and destroyed after it.
struct Client : WholeClient
{
    // Static because the constructor calls it for the base class, before any member of Client
    // exists. Playing into a WAV file named after the client keeps the two clients from writing to
    // the same output.
    static vx::voice::AudioSettings audio(const TempDir& dir, const std::string& name)
    {
        vx::voice::AudioSettings s;
        s.backend = vx::voice::AudioSettings::Backend::File;
        s.outputFile = dir.file(name + "-speaker.wav");
        return s;
    }

    Client(const TempDir& dir, const std::string& name, FakeAccountService& service)
        : WholeClient(name, service, audio(dir, name))
    {
        files.bind(*core);
    }
    // Dropping the core in the destructor body ends it while `files`, which is bound to it, still
    // exists. Left to the base class, the core would outlive `files`.
    ~Client() override { core.reset(); }

    FileTransfers::Host host()
    {
        FileTransfers::Host h;
        // Asks for the core at each call instead of keeping a pointer, so once the destructor has
        // reset the core the dialogs get null and not a dangling address.
        h.core = [this]() -> VelmarDoc* { return core.get(); };
        h.appRes = &appRes;
        h.skin = &skin;
        return h;
    }

    QResourceManager appRes{QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kAppResArchive,
                            QString::fromLatin1(vxskin::kAppResXml)};
    QResourceManager skin{QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kWindowSkinArchive,
                          QString::fromLatin1(vxskin::kWindowSkinXml)};

    SendingFileFormImpl* sending() const { return mostRecent(files.sending()); }
    ReceivingFileFormImpl* receiving() const { return mostRecent(files.receiving()); }
    // Walks the table in key order and returns the last entry whose dialog still exists. A
    // QPointer turns null when its dialog is deleted, so leftover entries are skipped, and the
    // result is null when no dialog is left.
    template <typename Form>
    static Form* mostRecent(const std::map<QString, QPointer<Form>>& table)
    {
        Form* last = nullptr;
        for (const auto& [key, form] : table)
            if (form)
                last = form;
        return last;
    }

    FileTransfers files{host()};
};

// The clients' steps and the dialogs' timers, until `done`.
bool pump(Client& a, Client& b, const std::function<bool()>& done, int ms = 60000)
{
    // Qt events are handled inside the condition, on the same thread as the clients' steps, so
    // dialog timers and repaints run between steps and `done` sees their effect.
    return vxtest::pumpClients(a, b, [&] {
        QCoreApplication::processEvents();
        return done();
    }, ms);
}

void keepShot(QWidget* form, const char* what)
{
    QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
    // The screen scale goes into the file name, so that runs at different scales keep separate
    // pictures: a ratio of 1.5 gives 150 and a name ending in _150.png.
    const int percent = qRound(qApp->devicePixelRatio() * 100);
    EXPECT_TRUE(form->grab().save(QStringLiteral(VX_SCREENSHOT_DIR "/files_%1_%2.png").arg(QLatin1String(what)).arg(percent)));
}

// Clients and factories are locals of each test, so they are gone before the proxy, the account
// service and the temporary folder held here.
class ClientDialogs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(proxy.started());
        filetest::useOwnFilePorts();
        service.addAccount("alice@mail.test", "secret", "Alice");
        service.addAccount("bob@mail.test", "secret", "Bob");
        for (const auto& [me, other, nick] : {std::tuple{"alice@mail.test", "bob@mail.test", "Bob"},
                                              std::tuple{"bob@mail.test", "alice@mail.test", "Alice"}})
        {
            // This is a copy of the account; the added contact counts only once setAccount()
            // writes it back. Both directions are entered because signIn() waits until each client
            // knows the other.
            auto a = service.account(me);
            a.buddies[other] = FakeAccountService::Buddy{nick, VelBoth, ""};
            service.setAccount(me, a);
        }
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:127.0.0.1";
        context.outboundProxy = proxy.uri();
        service.setContext(context);
        setCookieFile(dir.file("cookies"));
        // The user's answers: save where offered, yes to every question.
        filetransfer::Ui& ui = filetransfer::ui();
        // Returning the proposed path unchanged makes the dialog save exactly where it suggested,
        // and the recorded copy lets a test check that suggestion.
        ui.chooseSaveFile = [this](QWidget*, const QString&, const QString& start) {
            offeredSavePath = start;
            return start;
        };
        ui.askYesNo = [this](QWidget*, const QString& caption, const QString&) {
            questions << caption;
            return true;
        };
        ui.warn = [this](QWidget*, const QString&, const QString& text) { questions << text; };
    }
    // The hooks capture this fixture but live in an object shared by the whole program, so they
    // must be removed before the fixture is destroyed.
    void TearDown() override { filetransfer::resetUi(); }

    void signIn(Client& a, Client& b, Factory& af, Factory& bf)
    {
        for (Client* c : {&a, &b})
        {
            c->core->start();
            c->core->login();
        }
        ASSERT_TRUE(pump(a, b, [&] {
            return a.appState() == "ready" && b.appState() == "ready" && a.core->getBuddy(b.address()) &&
                   b.core->getBuddy(a.address());
        }, 90000)) << a.appState() << " " << b.appState();
        // Set before the first offer, so that received data lands in the folder the tests inspect.
        // The agents get only a pointer, which is why the tests declare the factories before the
        // clients and so destroy them later.
        a.agent()->setFileMediaFactory(&af.factory);
        b.agent()->setFileMediaFactory(&bf.factory);
    }

    std::string source(const std::string& name, std::size_t size, std::uint32_t seed)
    {
        const std::string path = dir.file(name);
        EXPECT_TRUE(filetest::writeFile(path, filetest::randomBytes(size, seed)));
        return path;
    }

    // `from` sends the file; `to` gets the offer in a dialog.
    ReceivingFileFormImpl* offer(Client& from, Client& to, const std::string& path)
    {
        from.files.sendFile(to.address(), QString::fromStdString(path));
        // The sender's dialog has to be there as soon as sendFile() returns, with no pumping,
        // while the receiver's needs the offer to travel first. The wait below ends on any
        // receiving dialog, so an earlier one must be deleted before the next offer, or it would
        // be returned instead. After a time-out the result is null, which callers check.
        EXPECT_TRUE(from.sending());
        EXPECT_TRUE(pump(from, to, [&] { return to.receiving() != nullptr; }));
        return to.receiving();
    }

    TlsFolderScope tls;
    TempDir dir;
    CallProxy proxy;
    FakeAccountService service;
    QString offeredSavePath;
    // Collects the captions of questions and the texts of warnings; a transfer that goes well must
    // leave it empty.
    QStringList questions;
};

TEST_F(ClientDialogs, AFileGoesWholeThroughBothDialogsWithProgress)
{
    Factory af(dir, nullptr, false, "alice-in"), bf(dir, nullptr, false, "bob-in");
    Client alice(dir, "alice", service), bob(dir, "bob", service);
    signIn(alice, bob, af, bf);
    // Big enough to catch both bars on the way: at about 100 KB/s, 2,097,152 bytes take some 21
    // seconds, well inside the 120 seconds allowed below.
    const std::string path = source("holiday photos.zip", 2 * 1024 * 1024, 31);

    ReceivingFileFormImpl* in = offer(alice, bob, path);
    ASSERT_TRUE(in);
    SendingFileFormImpl* out = alice.sending();
    EXPECT_EQ(in->headingState(), 0);
    EXPECT_EQ(out->headingState(), 0);
    keepShot(in, "receiving_offer");
    // The click runs the save hook before it returns, so `offeredSavePath` and savePath() can be
    // read straight away.
    in->mSavePushButton->click();
    // Saved by default in the download folder under the offered name.
    EXPECT_EQ(QFileInfo(offeredSavePath).absolutePath(),
              QFileInfo(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)).absoluteFilePath());
    EXPECT_EQ(QFileInfo(offeredSavePath).fileName(), QStringLiteral("holiday photos.zip"));
    const QString saved = in->savePath();

    // These stay 0 unless a bar is seen strictly between 0 and 100, so a bar that jumps from empty
    // to full fails the checks after the wait.
    int midIn = 0, midOut = 0;
    bool shot = false;
    ASSERT_TRUE(pump(alice, bob, [&] {
        if (in->mTransferProgressBar->value() > 0 && in->mTransferProgressBar->value() < 100)
            midIn = in->mTransferProgressBar->value();
        if (out->mTransferProgressBar->value() > 0 && out->mTransferProgressBar->value() < 100)
        {
            midOut = out->mTransferProgressBar->value();
            // Waits until the receiver's bar has moved too, so that both pictures show a running
            // transfer, and takes them only once.
            if (!shot && midIn)
            {
                keepShot(in, "receiving_progress");
                keepShot(out, "sending_progress");
                shot = true;
            }
        }
        return in->headingState() == 2 && out->headingState() == 2;
    }, 120000));
    EXPECT_GT(midIn, 0) << "the receiver saw the progress";
    EXPECT_GT(midOut, 0) << "the sender saw the progress";
    EXPECT_TRUE(in->mSpeedTextLabel->text().contains(QLatin1String("sec.(")));
    EXPECT_EQ(filetest::sha256File(saved.toStdString()), filetest::sha256File(path));
    // Data arrives in the factory's folder first; a finished save must leave the file at the
    // chosen path and nothing here.
    EXPECT_TRUE(filetest::listFolder(bf.folder).empty()) << "nothing left in the receive folder";
    EXPECT_FALSE(in->mOpenPushButton->isHidden());
    EXPECT_EQ(out->mTerminatePushButton->text(), QStringLiteral("&OK"));
    keepShot(in, "receiving_done");
    keepShot(out, "sending_done");

    // Finished dialogs stay, under their finished keys, and close when asked.
    QPointer<ReceivingFileFormImpl> inGone(in);
    in->mFinishPushButton->click();
    out->mTerminatePushButton->click();
    // Deferred deletions are not carried out by a plain processEvents() outside a running event
    // loop, so they are delivered explicitly before the tables are checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(bob.files.receiving().empty());
    EXPECT_TRUE(alice.files.sending().empty());
    EXPECT_TRUE(questions.isEmpty()) << questions.join('|').toStdString();
}

TEST_F(ClientDialogs, ACancelOnEitherSideEndsBothDialogsAndARefusalReachesTheSender)
{
    Factory af(dir, nullptr, false, "alice-in"), bf(dir, nullptr, false, "bob-in");
    Client alice(dir, "alice", service), bob(dir, "bob", service);
    signIn(alice, bob, af, bf);

    // The end reason tells who cancelled, not whose dialog it is: both dialogs expect 2 when the
    // receiver cancels and 1 when the sender does.
    struct Case
    {
        const char* name;
        bool receiverCancels;
        int receiverReason;
        int senderReason;
    };
    for (const Case& c : {Case{"first.bin", true, 2, 2}, Case{"second.bin", false, 1, 1}})
    {
        // At about 100 KB/s, 24 MB would take around four minutes, so the cancel is sure to come
        // while data still move.
        const std::string path = source(c.name, 24 * 1024 * 1024, 40);
        ReceivingFileFormImpl* in = offer(alice, bob, path);
        ASSERT_TRUE(in) << c.name;
        SendingFileFormImpl* out = alice.sending();
        in->mSavePushButton->click();
        const QString saved = in->savePath();
        ASSERT_TRUE(pump(alice, bob, [&] { return in->mTransferProgressBar->value() > 0; })) << c.name;
        if (c.receiverCancels)
            in->mCancelPushButton->click();
        else
            out->mClosePushButton->click();
        ASSERT_TRUE(pump(alice, bob, [&] { return in->isEnded() && out->isEnded(); })) << c.name;
        EXPECT_EQ(in->endReason(), c.receiverReason) << c.name;
        EXPECT_EQ(out->endReason(), c.senderReason) << c.name;
        EXPECT_FALSE(QFile::exists(saved)) << c.name;
        // Neither dialog is stuck: both close.
        QPointer<ReceivingFileFormImpl> inLeft(in);
        // From here on the raw pointers may dangle, since the loop below deletes the dialogs; only
        // these guarded pointers tell whether they still exist.
        QPointer<SendingFileFormImpl> outLeft(out);
        // Each round first deletes what was closed earlier, then closes whatever is still visible,
        // so a dialog may need several rounds to go.
        ASSERT_TRUE(pump(alice, bob, [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (inLeft && inLeft->isVisible())
                inLeft->close();
            if (outLeft && outLeft->isVisible())
                outLeft->close();
            return !inLeft && !outLeft;
        }, 10000)) << c.name;
        // The next round offers to the same contact, so both cores must first have dropped their
        // transfer.
        ASSERT_TRUE(pump(alice, bob, [&] {
            return alice.core->runtimeMachines(MachineTypes::targetFileTransfer()).empty() &&
                   bob.core->runtimeMachines(MachineTypes::targetFileTransfer()).empty();
        }, 30000)) << c.name;
        // The folder is looked at only after the transfers have ended, because a partial file may
        // still be there until then.
        EXPECT_TRUE(bf.factory.waitForEndedTransfers(30000));
        EXPECT_TRUE(filetest::listFolder(bf.folder).empty()) << "no partial file";
    }

    // A refusal: the sender's dialog says so.
    const std::string path = source("unwanted.txt", 1000, 41);
    ReceivingFileFormImpl* in = offer(alice, bob, path);
    ASSERT_TRUE(in);
    SendingFileFormImpl* out = alice.sending();
    keepShot(out, "sending_waiting");
    in->mRejectPushButton->click();
    // The receiver's own dialog ends within the click, without pumping; the sender's learns of the
    // refusal only when it has crossed the network, and ends with a reason of its own, 4.
    EXPECT_EQ(in->endReason(), 0);
    ASSERT_TRUE(pump(alice, bob, [&] { return out->isEnded(); }));
    EXPECT_EQ(out->endReason(), 4);
    EXPECT_TRUE(out->mPeerBackTextLabel->text().contains(QLatin1String("has declined")));
    keepShot(out, "sending_declined");
}

} // namespace
