// "Report a Problem": nothing leaves before the user agrees; with their yes the
// log goes to the report server by FTP, its secrets blanked out, and the
// customer-service page opens naming the upload.
#include "SignedInWindow.h"

#include "platform/desktop/Desktop.h"
#include "tests/peers/process/TempDir.h"
#include "tests/peers/webserver/PeerDaemons.h"
#include "base/Log.h"
#include "velmar/Vemvox-QT/diagnostics/QResipReporter.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImplAction.h"
#include "velmar/Vemvox-QT/prefs/PreferenceStore.h"
#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSignalSpy>
#include <QUrlQuery>

using namespace mwtest;

namespace {

// Takes the report from the menu item to the finished upload, first refused and then agreed to in
// the same window. A local FTP peer serves a temporary directory, so what has left the machine can
// be read back as plain files. The account, the log and the server's address are all set up before
// the window signs in. Pages that would open in a browser go to a replaced URL opener, which only
// records them.
class ReportProblem : public SignedInWindow
{
protected:
    // The replaced opener refers to a list local to the test, so it is taken out before the window
    // is torn down. TearDown also runs when a failed ASSERT leaves the test early.
    void TearDown() override
    {
        vx::platform::setUrlOpenerForTesting({});
        SignedInWindow::TearDown();
    }
    // Looked up anew on each call, so null serves as the sign that the box has gone.
    QMessageBox* box() const
    {
        return h.window->findChild<QMessageBox*>(QStringLiteral("MainFormImpl::mReportProblemBox"));
    }
    QStringList uploaded() const
    {
        return QDir(QString::fromStdString(root.path())).entryList(QDir::Files);
    }
    vxtest::TempDir root;
};

TEST_F(ReportProblem, TheLogLeavesOnlyWithTheUsersYesAndWithoutSecrets)
{
    vxpeer::FtpPeer ftp(root.path(), "support", "ftp-pass");
    if (!ftp.ok())
        GTEST_SKIP() << ftp.error();
    // The FTP account is the installation's, its password stored encrypted.
    {
        // The block closes the store before the window is made. The user and password must match
        // those given to the FTP peer above.
        std::unique_ptr<RegistryInterface> store = openPreferenceStore();
        ASSERT_NE(store, nullptr);
        store->writeString("LogUploadUser", "support");
        FtpAccount::storePassword(*store, loadOrCreateCipherKey(Preferences::cipherKeyPath()), "ftp-pass");
    }
    const QString log = QString::fromStdString(vx::Log::userStateDir() + "/resip.log");
    QDir().mkpath(QFileInfo(log).absolutePath());
    {
        QFile f(log);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Two kinds of secret are planted: an Authorization header, and the user's password in the
        // middle of ordinary text.
        f.write("REGISTER sip:vemvox.test SIP/2.0\nAuthorization: Digest response=\"feedface\"\n"
                "the password is pw-Zq81 here\n");
    }
    QStringList opened;
    vx::platform::setUrlOpenerForTesting([&opened](const QUrl& url) {
        opened << url.toString();
        return true;
    });
    const std::string server = "127.0.0.1:" + std::to_string(ftp.port());
    WindowOptions options;
    options.store = [server](MemoryStore& s) {
        s.texts["ReportServer"] = server;
        s.texts["accountId"] = "alice@mail.test";
    };
    MainFormImpl& w = signedIn({}, options);
    // This is the password quoted in the log above; without it the expected blanking of that word
    // would have nothing to match.
    w.action()->preferences().setPassword("pw-Zq81", true);
    h.core->webBase = "http://127.0.0.1:9/web/";
    // The spy is connected before the first question, so it would also catch an upload after a
    // refusal.
    QSignalSpy finished(w.action()->resipReporter(), &QResipReporter::uploadFinished);

    // Asked first, with what would be sent and where; "Don't Send" sends nothing.
    w.menuItem(303)->trigger();
    ASSERT_TRUE(waitFor([&] { return box() && box()->isVisible(); }));
    EXPECT_TRUE(box()->text().contains(QString::fromStdString(server)));
    EXPECT_TRUE(box()->informativeText().contains(QStringLiteral("alice@mail.test")));
    keepShot(box(), QStringLiteral("report_problem_consent"));
    box()->button(QMessageBox::No)->click();
    ASSERT_TRUE(waitFor([&] { return box() == nullptr; }));
    // Leaves time for an unwanted upload or page to show up before the three lists are checked for
    // being empty.
    QTest::qWait(300);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(uploaded().isEmpty());
    EXPECT_TRUE(opened.isEmpty());

    // "Send": the log goes, blanked, and the page names it.
    w.menuItem(303)->trigger();
    ASSERT_TRUE(waitFor([&] { return box() && box()->isVisible(); }));
    box()->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(waitFor([&] { return finished.size() == 1; }, 30000));
    EXPECT_TRUE(finished.front().at(1).toBool());
    const QString name = finished.front().at(0).toString();
    EXPECT_TRUE(name.startsWith(QStringLiteral("alice@mail_test"))) << name.toStdString();
    ASSERT_EQ(uploaded(), QStringList{name});
    QFile sent(QString::fromStdString(root.path()) + QLatin1Char('/') + name);
    ASSERT_TRUE(sent.open(QIODevice::ReadOnly));
    // The header loses its whole value, while in the free text only the password itself is
    // replaced and the words around it stay.
    EXPECT_EQ(sent.readAll(), QByteArray("REGISTER sip:vemvox.test SIP/2.0\nAuthorization: <redacted>\n"
                                         "the password is <redacted> here\n"));
    ASSERT_EQ(opened.size(), 1);
    const QUrl page(opened.front());
    EXPECT_EQ(page.adjusted(QUrl::RemoveQuery).toString(), QStringLiteral("http://127.0.0.1:9/web/sso/customerService/"));
    // The page has to carry the very name the file was stored under, so the value is decoded
    // before comparing.
    EXPECT_EQ(QUrlQuery(page).queryItemValue(QStringLiteral("resiplog_path"), QUrl::FullyDecoded), name);
}

} // namespace
