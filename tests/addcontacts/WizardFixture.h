/*
 * Gives wizard tests a signed-in client, a set of registered accounts and a wizard whose contact
 * with the outside is replaced by hooks. SetUp prepares the core, its timer and the skins; a test
 * then calls open(), which builds the wizard and ties its hooks to the fixture's members. The test
 * drives it with next(), back() and page(), which need an open wizard, and lets waitFor() run the
 * event loop for background work. What the wizard reports gathers in the members, and members such
 * as answerCancel or chosenFile decide how the hooks reply, even when changed after open().
 */
#pragma once

// The add-contacts wizard over the real client core (with the fake user agent)
// signed in to the fake account service on 127.0.0.1, on a desktop of its own.
// The core is pumped by a timer while the test waits in Qt's event loop; the
// wizard's message boxes, questions and file choosers are recorded instead of
// shown.

#include "CoreFixture.h"

#include "tests/peers/process/TempDir.h"
#include "velmar/Vemvox-QT/dialogs/addcontacts/AddFriendsFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/addcontacts/AddFriendsFormImplAction.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"
#include "velmar/clientDriver/CoreHelpers.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>

namespace wiztest {

using vxtest::FakeAccountService;

constexpr int kWait = 20000;

inline bool waitFor(const std::function<bool()>& done, int ms = kWait)
{
    return QTest::qWaitFor(done, ms);
}

class Wizard : public vxtest::CoreTest
{
protected:
    // Bob, Carol and Dave become registered users whom the tests can add; addresses at else.test
    // have no account and play the strangers. The pump starts after signIn() has returned, and
    // from then on each tick uses the core.
    void SetUp() override
    {
        CoreTest::SetUp();
        for (const char* id : {"bob@mail.test", "carol@mail.test", "dave@mail.test"})
            service.addAccount(id, "pw");
        makeCore();
        signIn();
        // From here on the core is stepped while the test waits in Qt's loop.
        pump.setInterval(10);
        QObject::connect(&pump, &QTimer::timeout, [this] { core->process(); });
        pump.start();

        const QString root = QStringLiteral(VX_SKIN_OUTPUT "/");
        appRes = std::make_unique<QResourceManager>(root + QString::fromLatin1(vxskin::kAppResArchive),
                                                    QString::fromLatin1(vxskin::kAppResXml));
        skin = std::make_unique<QResourceManager>(root + QString::fromLatin1(vxskin::kWindowSkinArchive),
                                                  QString::fromLatin1(vxskin::kWindowSkinXml));
    }

    // The order matters: the wizard holds plain pointers to the core and the skins and goes first,
    // then the timer stops so that no tick reaches the core while the base class tears down.
    void TearDown() override
    {
        wizard.reset();
        pump.stop();
        CoreTest::TearDown();
    }

    // A second call replaces the wizard and destroys the earlier one, so a reference from the
    // first call must not be used afterwards.
    AddFriendsFormImpl& open(int startPage = 0, const QString& contact = QString(), const QString& name = QString())
    {
        AddFriendsFormSetup s;
        s.core = core.get();
        s.accountId = QStringLiteral("alice@mail.test");
        s.displayName = QStringLiteral("Alice Example");
        s.brandName = QStringLiteral("Vemvox");
        s.homePageUrl = QStringLiteral("http://www.vemvox.test/");
        s.emailExample = QStringLiteral("friend@example.com");
        s.phoneNumberExample = QStringLiteral("+1 555 0100");
        s.skin = skin.get();
        s.appResources = appRes.get();
        s.contactText = contact;
        s.contactName = name;
        s.startPage = startPage;
        s.webBaseUrl = QStringLiteral("http://127.0.0.1:9/web/");
        // Ids and addresses add up over several reports, while the version is overwritten by the
        // latest one.
        s.buddiesAdded = [this](const std::vector<std::string>& ids, const std::vector<std::string>& addresses,
                                const std::string& version) {
            addedIds.insert(addedIds.end(), ids.begin(), ids.end());
            addedAddresses.insert(addedAddresses.end(), addresses.begin(), addresses.end());
            profileVersion = version;
            ++buddiesAddedCalls;
        };
        wizard = std::make_unique<AddFriendsFormImpl>(s, nullptr, "addFriendsFormImplEnterContactIdPage");
        wizard->showMessage = [this](const QString& text) { messages.push_back(text); };
        wizard->confirmCancel = [this] {
            ++questions;
            return answerCancel;
        };
        wizard->chooseFile = [this](const QString&, const QString&, const QString&) { return chosenFile; };
        wizard->action()->setContactsFolder(QString::fromStdString(files.file("contacts")));
        // The link is recorded before the answer is given, so attempts that fail because
        // mailProgram is false are counted in mailLinks too.
        wizard->action()->openMailLink = [this](const QUrl& url) {
            mailLinks.push_back(url);
            return mailProgram;
        };
        wizard->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(wizard.get(), 30000));
        return *wizard;
    }

    void next() { wizard->mNextPushButton->click(); }
    void back() { wizard->mBackPushButton->click(); }
    int page() const { return wizard->currentPage(); }
    // Hands out the oldest message first and removes it. With none waiting it returns a null
    // string, which compares equal to "", so tests can use it to check for silence.
    QString takeMessage()
    {
        if (messages.empty())
            return QString();
        QString m = messages.front();
        messages.pop_front();
        return m;
    }
    // Creates missing parent folders, so a name such as "contacts/one.vcf" works. The file is
    // closed when the function returns, before the wizard reads it.
    QString write(const std::string& name, const QByteArray& bytes)
    {
        const QString path = QString::fromStdString(files.file(name));
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    // Asks the service's own records rather than the core's list, so it shows what really arrived
    // there.
    std::set<std::string> buddiesOnService(const std::string& id = "alice@mail.test")
    {
        std::set<std::string> out;
        for (const auto& [buddy, b] : service.account(id).buddies)
            out.insert(buddy);
        return out;
    }

    vxtest::TempDir files;
    QTimer pump;
    std::unique_ptr<QResourceManager> appRes;
    std::unique_ptr<QResourceManager> skin;
    std::unique_ptr<AddFriendsFormImpl> wizard;

    std::deque<QString> messages;
    int questions = 0;
    bool answerCancel = true;
    QString chosenFile;
    std::vector<QUrl> mailLinks;
    bool mailProgram = true;
    std::vector<std::string> addedIds;
    std::vector<std::string> addedAddresses;
    std::string profileVersion;
    int buddiesAddedCalls = 0;
};

} // namespace wiztest
