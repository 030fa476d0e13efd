// File transfers of the main window over the fake core: a file dropped on a
// contact goes through its sending dialog, an offer opens a receiving dialog
// (never left unanswered), the refusals of sending (an empty file declined, a
// fourth file to one contact, the same file twice), and sign-out closing every
// transfer dialog.
#include "SignedInWindow.h"

#include "velmar/Vemvox-QT/filetransfer/FileTransferText.h"
#include "velmar/Vemvox-QT/filetransfer/FileTransfers.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"

#include <QLabel>
#include <QTemporaryDir>

using namespace mwtest;

namespace {

const std::string kBob = "sip:bob_AT_mail.test@vemvox.test";

class MainWindowFiles : public SignedInWindow
{
protected:
    void SetUp() override
    {
        filetransfer::Ui& ui = filetransfer::ui();
        ui.askYesNo = [this](QWidget*, const QString&, const QString& text) {
            said << text;
            return answer;
        };
        ui.warn = [this](QWidget*, const QString&, const QString& text) { said << text; };
    }
    void TearDown() override
    {
        filetransfer::resetUi();
        SignedInWindow::TearDown();
    }

    FileTransfers* transfers() const
    {
        return h.window->findChild<FileTransfers*>(QStringLiteral("MainFormImpl::mFileTransfers"));
    }
    QString file(const char* name, int size)
    {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'x'));
        return f.fileName();
    }
    int sendsTo(const std::string& peer) const
    {
        int n = 0;
        for (const std::string& c : h.core->calls)
            n += c.rfind("sendFile " + peer, 0) == 0;
        return n;
    }

    QTemporaryDir dir;
    QStringList said;
    bool answer = true;
};

TEST_F(MainWindowFiles, DroppedFilesGoThroughTheirDialogsAndOffersAreAnswered)
{
    MainFormImpl& w = signedIn([](FakeCore& core) { core.addBuddy(kBob, "Bob Builder", 1); });
    FakeCore& core = *h.core;
    QBuddyItem* bob = w.buddyItem(kBob);
    ASSERT_TRUE(bob);
    auto* tree = h.child<QBuddyTreeView>("MainFormImpl::mGeneralBuddyTreeView");
    emit tree->onDropFiles({file("a.txt", 10), file("b.txt", 20)}, bob);
    ASSERT_TRUE(QTest::qWaitFor([&] { return transfers() && transfers()->sending().size() == 2; }, 3000));
    EXPECT_EQ(sendsTo(kBob), 2);
    for (const auto& [key, form] : transfers()->sending())
    {
        ASSERT_TRUE(form);
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(form->headingState(), 0) << "waiting for Bob";
    }

    // An offer opens its dialog at once; the same offer again does not open a second.
    // 5 GiB: beyond 32 bits.
    core.fileOffered(kBob, "Bob Builder", "report.pdf", 5368709120L);
    core.fileOffered(kBob, "Bob Builder", "report.pdf", 5368709120L);
    ASSERT_EQ(transfers()->receiving().size(), 1u);
    ReceivingFileFormImpl* in = transfers()->receiving().begin()->second;
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->isVisible());
    EXPECT_EQ(in->windowTitle(), QStringLiteral("Receiving file - report.pdf"));
    EXPECT_EQ(in->mTransferTextLabel->text(), QStringLiteral("File Size:       5.00 GB"));
    keepShot(in, QStringLiteral("file_receiving_from_window"));
    // Its close button asks first; refusing tells the core.
    answer = true;
    in->close();
    EXPECT_TRUE(std::any_of(core.calls.begin(), core.calls.end(),
                            [](const std::string& c) { return c.rfind("rejectFile " + kBob, 0) == 0; }));
    EXPECT_EQ(in->endReason(), 0);

    // Sign-out closes what is left.
    QPointer<SendingFileFormImpl> left = transfers()->sending().begin()->second;
    w.dialogs().closeSignedInWindows();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(transfers()->sending().empty());
    EXPECT_TRUE(transfers()->receiving().empty());
    EXPECT_FALSE(left);
}

TEST_F(MainWindowFiles, SendingRefusesAnEmptyFileAFourthFileAndTheSameFileTwice)
{
    signedIn([](FakeCore& core) { core.addBuddy(kBob, "Bob Builder", 1); });
    FileTransfers* files = nullptr;
    h.window->dialogs().sendFileTo(kBob, file("one.txt", 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (files = transfers()) && files->sending().size() == 1; }, 3000));

    struct Case
    {
        const char* name;
        int size;
        bool answer;
        int sendsAfter;
        const char* said; // null: nothing said
    };
    const Case cases[] = {
        {"empty.txt", 0, false, 1, "This is an empty file. Send it anyway?"},
        {"empty2.txt", 0, true, 2, "This is an empty file. Send it anyway?"},
        {"one.txt", 1, true, 2, "The file is already being sent."},
        {"three.txt", 5, true, 3, nullptr},
        {"four.txt", 5, true, 3, "Sorry, only 3 files can be sent at one time."},
    };
    for (const Case& c : cases)
    {
        said.clear();
        answer = c.answer;
        files->sendFile(kBob, file(c.name, c.size));
        EXPECT_EQ(sendsTo(kBob), c.sendsAfter) << c.name;
        EXPECT_EQ(said.join('|'), c.said ? QString::fromLatin1(c.said) : QString()) << c.name;
    }
    // A finished send no longer counts, and its file can go again at once.
    const std::string one = "one.txt";
    h.core->fileFinished(kBob, "", one, 1);
    said.clear();
    files->sendFile(kBob, dir.filePath(QStringLiteral("one.txt")));
    EXPECT_EQ(sendsTo(kBob), 4);
    EXPECT_TRUE(said.isEmpty()) << said.join('|').toStdString();
}

} // namespace
