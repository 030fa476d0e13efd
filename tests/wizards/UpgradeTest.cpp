// The upgrade dialog over the scripted HTTPS server: only a package whose MD5
// and signature check out, of a strictly newer version, reaches the updater;
// every other case ends on the error page with nothing run.
#include "WizardsFixture.h"

#include "velmar/Vemvox-QT/dialogs/upgrade/UpgradeFormImpl.h"

#include <QLabel>

using namespace wiztest;

namespace {

class Upgrade : public ::testing::Test, public Skins
{
protected:
    void SetUp() override
    {
        ca = std::make_unique<vxtest::TestCa>(dir.path(), "upgrade");
        server = std::make_unique<vxpeer::ScriptedHttpServer>(ca->issueServer("web", {"localhost"}, {"127.0.0.1"}));
        ASSERT_TRUE(server->ok());
        downloads.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(ca->caFile())));
        package = QByteArray("release 2.0 ").repeated(40000);
        // The package is 12 bytes repeated 40000 times, 480000 bytes in all.
        serve("/dl/vemvox_2.0_amd64.deb", package);
        // The signature lies beside the package, under the same address with ".sig" added.
        serve("/dl/vemvox_2.0_amd64.deb.sig", key.signatureOf(package));
    }
    // Tests call this again with the same path to change what the server answers, even after the
    // form is open.
    void serve(const std::string& path, const QByteArray& body, int status = 200)
    {
        vxpeer::ScriptedHttpServer::Response r;
        r.status = status;
        r.body = body.toStdString();
        server->route(path, r);
    }
    QString md5() const { return QCryptographicHash::hash(package, QCryptographicHash::Md5).toHex(); }
    QString packageUrl() const { return QString::fromStdString(server->base() + "/dl/vemvox_2.0_amd64.deb"); }

    // The running version is fixed at 1.9, so the default 2.0 counts as an upgrade. The checksum
    // comes from the caller, which lets a test hand in a wrong one.
    UpgradeFormImpl& open(const QString& md5sum, const QString& latest = QStringLiteral("2.0"))
    {
        UpgradeOptions o;
        o.latestVersion = latest;
        o.runningVersion = QStringLiteral("1.9");
        // Only signatures made with the fixture's own key can match this public half.
        o.signingKey = key.publicKey;
        o.updaterCommand = {QStringLiteral("updater")};
        o.updateFolder = QString::fromStdString(dir.file("update"));
        form = std::make_unique<UpgradeFormImpl>(skin.get(), appRes.get(), &downloads, packageUrl(), md5sum, o,
                                                 nullptr, "Upgrade Form");
        // Takes the place of the real start: the command and the package path are noted, and
        // updaterStarts is returned. The flag is read at the time of the call, so a test may
        // change it beforehand.
        form->startUpdater = [this](const QStringList& command, const QString& path) {
            ran << command.join(' ') + " " + path;
            return updaterStarts;
        };
        form->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get(), 30000));
        return *form;
    }
    // Starts the upgrade and waits for the given page. If the form ends on another page, the wait
    // runs out and the result is false.
    bool runTo(int page)
    {
        form->mUpgradePushButton->click();
        return waitFor([&] { return form->currentPage() == page; });
    }

    vxtest::TempDir dir;
    std::unique_ptr<vxtest::TestCa> ca;
    std::unique_ptr<vxpeer::ScriptedHttpServer> server;
    QFileDownloadManager downloads;
    SigningKey key;
    QByteArray package;
    // Declared after the download manager and the server, so the form that uses them is destroyed
    // first.
    std::unique_ptr<UpgradeFormImpl> form;
    QStringList ran;
    bool updaterStarts = true;
};

TEST_F(Upgrade, GenuinePackageGoesToTheUpdater)
{
    UpgradeFormImpl& f = open(md5());
    // The first 30 characters end within the program's name; the rest of the text is left open.
    EXPECT_EQ(f.mInfoTextLabel->text().left(30), "There is a new version of Vemv");
    ASSERT_TRUE(runTo(UpgradeForm::FinishedPage));
    ASSERT_EQ(ran.size(), 1);
    EXPECT_EQ(ran[0], "updater " + f.packagePath());
    // The file keeps the last part of the address as its name and is put into the update folder.
    EXPECT_TRUE(f.packagePath().endsWith("update/vemvox_2.0_amd64.deb"));
    EXPECT_EQ(QFile(f.packagePath()).size(), package.size());
    // The text changes while the page is shown, so it is polled until it ends with two dots.
    EXPECT_TRUE(waitFor([&] { return f.mBeginUpgradeTextLabel->text().endsWith(".."); }, 3000));
}

TEST_F(Upgrade, PackagesThatFailACheckNeverRun)
{
    // A second key pair. Its signature of the same package is well formed, so the first row fails
    // on the key alone.
    SigningKey stranger;
    struct Case
    {
        const char* name;
        // The wrong checksum has the proper 32 hex digits, so it is the comparison that has to
        // reject it.
        QString md5;
        // Compared with the running 1.9: the same number is not an upgrade, and 1.8.9 is older
        // although it has more parts, because 8 is less than 9.
        QString latest;
        QByteArray signature;
        int signatureStatus;
        const char* reason;
    } cases[] = {
        {"bad signature", md5(), "2.0", stranger.signatureOf(package), 200, "not genuine"},
        {"no signature on the server", md5(), "2.0", QByteArray(), 404, "signature could not be fetched"},
        {"bad MD5", QString(32, QLatin1Char('a')), "2.0", key.signatureOf(package), 200, ""},
        {"no MD5", QString(), "2.0", key.signatureOf(package), 200, "no checksum"},
        {"equal version", md5(), "1.9", key.signatureOf(package), 200, "is not newer"},
        {"older version", md5(), "1.8.9", key.signatureOf(package), 200, "is not newer"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        serve("/dl/vemvox_2.0_amd64.deb.sig", c.signature, c.signatureStatus);
        UpgradeFormImpl& f = open(c.md5, c.latest);
        ASSERT_TRUE(runTo(UpgradeForm::ErrorPage));
        // The list is not cleared between rows, so it has to stay empty over all of them.
        EXPECT_TRUE(ran.isEmpty());
        EXPECT_FALSE(QFile::exists(f.packagePath())) << "nothing unchecked is left to run";
        EXPECT_TRUE(f.mTimeRemaningTextLabel2->text().contains(QString::fromLatin1(c.reason)))
            << f.mTimeRemaningTextLabel2->text().toStdString();
        EXPECT_EQ(f.mDownLoadErrorTextLabel->text(), "Vemvox encountered download errors.");
    }
}

TEST_F(Upgrade, UnreachableServerThenRetryThatSucceeds)
{
    UpgradeFormImpl& f = open(md5());
    // The error answer still has a body, so receiving some bytes must not pass for a finished
    // download.
    serve("/dl/vemvox_2.0_amd64.deb", "partial", 500);
    ASSERT_TRUE(runTo(UpgradeForm::ErrorPage));
    // A file left from the failed try goes before the next one.
    QFile stale(f.packagePath() + ".part-of-old-try");
    // QFile creates no folders, so this works only because the update folder is already there
    // after the first try.
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    serve("/dl/vemvox_2.0_amd64.deb", package);
    f.mRetryPushButton->click();
    ASSERT_TRUE(waitFor([&] { return f.currentPage() == UpgradeForm::FinishedPage; }));
    EXPECT_FALSE(QFile::exists(f.packagePath() + ".part-of-old-try"));
    // One run in total: the failed try started nothing and the retry started the updater once.
    EXPECT_EQ(ran.size(), 1);
}

TEST_F(Upgrade, FailedStartOfTheUpdaterIsReported)
{
    // Set before the upgrade runs, so the recorded start reports a failure. The package itself is
    // good, which is why the form still reaches its finished page.
    updaterStarts = false;
    UpgradeFormImpl& f = open(md5());
    ASSERT_TRUE(runTo(UpgradeForm::FinishedPage));
    EXPECT_FALSE(f.updaterStarted());
    EXPECT_TRUE(f.mBeginUpgradeTextLabel->text().startsWith("The updater could not be started."));
}

} // namespace
