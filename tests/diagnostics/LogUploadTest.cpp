/*
 * Tests how a log gets to an FTP server: the remote file name, the removal of credentials, the
 * account kept in a preference store, and whole uploads to a local FTP peer. The first three need
 * no server. The Upload fixture writes a small log and gives the peer a root directory, so a test
 * can read from disk what arrived. A null name from upload() means nothing was started; otherwise
 * the outcome comes with uploadFinished while the event loop runs.
 */
#include "velmar/Vemvox-QT/diagnostics/QResipReporter.h"

#include "MemoryStore.h"
#include "tests/peers/process/TempDir.h"
#include "tests/peers/webserver/PeerDaemons.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(LogUpload, RemoteNames)
{
    // Month, day, hour, minute and second below ten, because the name is built without leading
    // zeros: 14:07:09 becomes 14-7-9.
    const QDateTime t(QDate(2006, 5, 3), QTime(14, 7, 9));
    EXPECT_EQ(QResipReporter::remoteName("john.doe", t, QString()), "john_doe2006-5-3-14-7-9.log");
    EXPECT_EQ(QResipReporter::remoteName("", t, QString()), "resip2006-5-3-14-7-9.log");
    // The leading "../" becomes three underscores, and the space, the slash and the later dot one
    // each, while '@' stays. No path separator from the account reaches the file name.
    EXPECT_EQ(QResipReporter::remoteName("../a b/c@d.e", t, "1f2e"), "___a_b_c@d_e2006-5-3-14-7-9-1f2e.log");
}

TEST(LogUpload, Redaction)
{
    // Header names match in either case and lose their whole value, but the line end after it
    // stays, CRLF or LF. In the query only the text up to '&' goes. The bare cookie is found only
    // because it is passed in as a known secret.
    const std::string log =
        "INFO | sending REGISTER\n"
        "Authorization: Digest username=\"alice\", response=\"0123abcd\"\r\n"
        "proxy-authorization: Basic YWxpY2U6czNjcmV0\n"
        "Cookie: session=abc; id=7\n"
        "GET /page?idCookie=Zx81-q&lang=en HTTP/1.1\n"
        "the core got cookie Q9sEcReT from the service\n"
        "Via: SIP/2.0/UDP 10.0.0.2";
    const std::string out = QResipReporter::redact(log, {"Q9sEcReT"});
    EXPECT_EQ(out,
              "INFO | sending REGISTER\n"
              "Authorization: <redacted>\r\n"
              "proxy-authorization: <redacted>\n"
              "Cookie: <redacted>\n"
              "GET /page?idCookie=<redacted>&lang=en HTTP/1.1\n"
              "the core got cookie <redacted> from the service\n"
              "Via: SIP/2.0/UDP 10.0.0.2");
}

TEST(LogUpload, AccountFromTheStore)
{
    MemoryStore store;
    const auto key = parseCipherKey("000102030405060708090a0b0c0d0e0f");
    FtpAccount fresh = FtpAccount::fromStore(store, key);
    EXPECT_EQ(fresh.user, "vemvox");
    EXPECT_TRUE(fresh.password.isEmpty()); // none built in
    store.texts["LogUploadUser"] = "support";
    FtpAccount::storePassword(store, key, "ftp-pass");
    EXPECT_EQ(store.texts["LogUploadPasswordEnc"].size(), 172u); // never in clear
    const FtpAccount set = FtpAccount::fromStore(store, key);
    EXPECT_EQ(set.user, "support");
    EXPECT_EQ(set.password, "ftp-pass");
    // Without a key the password stays empty, although the store still holds the encrypted one.
    EXPECT_TRUE(FtpAccount::fromStore(store, std::nullopt).password.isEmpty());
}

class Upload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(QString::fromStdString(root.path()));
        log = QString::fromStdString(logs.file("resip.log"));
        // f closes, and so flushes, when SetUp returns, before a reporter reads the log.
        QFile f(log);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("line one\nProxy-Authorization: Digest response=\"feedface\"\nidCookie: Zx81\n");
    }
    QByteArray remote(const QString& name) const
    {
        QFile f(QString::fromStdString(root.path()) + "/" + name);
        // The marker tells a file that never arrived from one that arrived empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Kept apart from the source log, so that whatever lies in root came through the peer.
    vxtest::TempDir root;
    vxtest::TempDir logs;
    QString log;
};

TEST_F(Upload, TwoUploadsInOneSecondKeepBothLogs)
{
    vxpeer::FtpPeer ftp(root.path(), "vemvox", "ftp-pass");
    if (!ftp.ok())
        GTEST_SKIP() << ftp.error();
    QResipReporter reporter(nullptr, FtpAccount{"vemvox", "ftp-pass"}, log);
    QSignalSpy done(&reporter, &QResipReporter::uploadFinished);
    const std::string host = "127.0.0.1:" + std::to_string(ftp.port());
    const QString first = reporter.upload(host, "john.doe");
    const QString second = reporter.upload(host, "john.doe");
    ASSERT_FALSE(first.isNull());
    // Both uploads usually fall in the same second, so the time alone would give equal names and
    // the second log would replace the first.
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.startsWith("john_doe"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.size() == 2; }, 30000));
    // Argument 1 of the signal is the success flag. The order in which the two uploads finish is
    // left open.
    EXPECT_TRUE(done.at(0).at(1).toBool());
    EXPECT_TRUE(done.at(1).at(1).toBool());
    const QByteArray expected = "line one\nProxy-Authorization: <redacted>\nidCookie: <redacted>\n";
    EXPECT_EQ(remote(first), expected);
    EXPECT_EQ(remote(second), expected);
}

TEST_F(Upload, NoLogNoTrafficAndRefusedLogins)
{
    vxpeer::FtpPeer ftp(root.path(), "vemvox", "ftp-pass");
    if (!ftp.ok())
        GTEST_SKIP() << ftp.error();
    const std::string host = "127.0.0.1:" + std::to_string(ftp.port());
    {
        QResipReporter reporter(nullptr, FtpAccount{"vemvox", "ftp-pass"}, log + ".missing");
        EXPECT_TRUE(reporter.upload(host, "alice").isNull());
    }
    QResipReporter reporter(nullptr, FtpAccount{"vemvox", "wrong"}, log);
    QSignalSpy done(&reporter, &QResipReporter::uploadFinished);
    const QString name = reporter.upload(host, "alice");
    // A refused login is known only after the connection, so the upload still starts and gets a
    // name; the failure comes with the signal.
    ASSERT_FALSE(name.isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.size() == 1; }, 30000));
    EXPECT_FALSE(done.at(0).at(1).toBool());
    EXPECT_EQ(remote(name), QByteArray("<missing>"));
    EXPECT_TRUE(QDir(QString::fromStdString(root.path())).entryList(QDir::Files).isEmpty());
}

} // namespace
