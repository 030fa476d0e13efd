// Every page of the sign-up wizard, the upgrade dialog and the tuning wizard
// as the user sees them, in the default skin, at the scale the run asks for
// (build/tests/wizards/screenshots/<dialog>_<page>@<scale>x.png).
#include "WizardsFixture.h"

#include "platform/voiceengine/TuningWizard.h"
#include "tests/voiceengine/AudioTestUtil.h"
#include "velmar/Vemvox-QT/dialogs/tuning/TuningWizardFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/upgrade/UpgradeFormImpl.h"

#include <QLineEdit>
#include <QProgressBar>

using namespace wiztest;

namespace {

TEST_F(SignUp, Pictures)
{
    service.addAccount("taken@mail.test", "pw");
    NewUserFormImpl& w = open();
    w.mEmailLineEdit->setText(QStringLiteral("newbie@mail.test"));
    shot(&w, "signup_0_account");
    w.mNextPushButton->click();
    w.mPasswordLineEdit->setText(QStringLiteral("secret6"));
    w.mReEnterPasswordLineEdit->setText(QStringLiteral("secret6"));
    w.mDisplayNameLineEdit->setText(QStringLiteral("New Bie"));
    shot(&w, "signup_1_profile");
    w.mNextPushButton->click();
    ASSERT_TRUE(waitForResult());
    shot(&w, "signup_2_done");
    w.mCancelPushButton->setEnabled(true);
    // Destroys the first dialog, so the reference w must not be used from here on.
    wizard.reset();
    NewUserFormImpl& again = open();
    // This address was registered at the start, so the service turns the request down.
    fill(QStringLiteral("taken@mail.test"), QStringLiteral("secret6"), QStringLiteral("Taken"));
    again.mNextPushButton->click();
    ASSERT_TRUE(waitForResult());
    shot(&again, "signup_2_refused");
}

TEST(UpgradeShots, Pictures)
{
    Skins skins;
    vxtest::TempDir dir;
    vxtest::TestCa ca(dir.path(), "shots");
    vxpeer::ScriptedHttpServer server(ca.issueServer("web", {"localhost"}, {"127.0.0.1"}));
    QFileDownloadManager downloads;
    // The local server's certificate is issued by the test's own authority, which the downloader
    // has to be told about.
    downloads.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(ca.caFile())));
    SigningKey key;
    // Eight bytes repeated 300000 times make 2400000 bytes. In pieces of 65536 that is 37 pieces,
    // and with 120 ms pauses the download lasts over four seconds, long enough to catch it
    // halfway.
    const QByteArray package = QByteArray("release ").repeated(300000);
    vxpeer::ScriptedHttpServer::Response slow;
    slow.body = package.toStdString();
    slow.pieceSize = 64 * 1024;
    slow.pauseMs = 120;
    server.route("/dl/vemvox_2.0_amd64.deb", slow);
    vxpeer::ScriptedHttpServer::Response sig;
    sig.body = key.signatureOf(package).toStdString();
    server.route("/dl/vemvox_2.0_amd64.deb.sig", sig);
    UpgradeOptions o;
    o.latestVersion = QStringLiteral("2.0");
    o.runningVersion = QStringLiteral("1.9");
    o.signingKey = key.publicKey;
    o.updaterCommand = {QStringLiteral("updater")};
    o.updateFolder = QString::fromStdString(dir.file("update"));
    for (bool good : {true, false})
    {
        UpgradeFormImpl f(skins.skin.get(), skins.appRes.get(), &downloads,
                          QString::fromStdString(server.base() + "/dl/vemvox_2.0_amd64.deb"),
                          good ? QCryptographicHash::hash(package, QCryptographicHash::Md5).toHex() : QString(32, 'b'),
                          o, nullptr, "Upgrade Form");
        // Replaces the launch of the updater and reports success, so no program is started.
        f.startUpdater = [](const QStringList&, const QString&) { return true; };
        f.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f, 30000));
        if (good)
            shot(&f, "upgrade_0_offer");
        f.mUpgradePushButton->click();
        if (good)
        {
            // Waits for the time estimate too, so that the picture shows a filled progress page.
            ASSERT_TRUE(waitFor([&] { return f.mProgressBar->value() > 200 && f.remainingEstimate() > 0; }));
            shot(&f, "upgrade_1_progress");
        }
        ASSERT_TRUE(waitFor([&] { return f.currentPage() == (good ? 2 : 3); }));
        shot(&f, good ? "upgrade_2_finished" : "upgrade_3_error");
    }
}

TEST(TuningShots, Pictures)
{
    Skins skins;
    vxtest::TempDir dir;
    vx::voice::TuningWizard module;
    vx::voice::AudioSettings s;
    s.backend = vx::voice::AudioSettings::Backend::File;
    s.inputFile = dir.file("mic.wav");
    s.loopInput = true;
    // The recording has to exist before the module receives settings that name it; looping keeps
    // the short file supplying input.
    vxtest::writeWav(s.inputFile, {{440, 300}, {0, 100}}, 16000, 8000);
    module.setAudioSettings(s);
    TuningWizardSetup setup;
    setup.module = &module;
    setup.skin = skins.skin.get();
    setup.appResources = skins.appRes.get();
    TuningWizardFormImpl w(setup, nullptr, "TuningWizardFormImpl");
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
    for (int page = 1; page <= 5; ++page)
    {
        // The level meter needs some input before it moves; without the wait the picture could
        // show it empty.
        if (page == 4)
            ASSERT_TRUE(waitFor([&] { return w.mMicrophoneVolumeProgressBar->value() >= 4; }, 5000));
        shot(&w, QStringLiteral("tuning_%1").arg(page));
        w.mNextPushButton->click();
    }
    module.terminate();
}

} // namespace
