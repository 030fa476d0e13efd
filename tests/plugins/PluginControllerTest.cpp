/*
 * Drives the plug-in controller with real child processes and downloads from a scripted HTTP
 * server. A shell script plays the plug-in, and a freshly made Ed25519 key signs its updates. The
 * fixture installs version 1.04 and offers a signed 1.05; a test then builds a controller with
 * make(), asks it to start or update, and waits until the plug-in is no longer busy. The ".ran"
 * file beside the script shows whether it was started and with which arguments. The last test
 * checks key and signature parsing without a controller.
 */
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
#include "velmar/Vemvox-QT/plugins/PluginSignature.h"
#include "velmar/Vemvox-QT/plugins/QPluginController.h"
#include "velmar/Vemvox-QT/plugins/VemvoxPluginQlorica.h"
#include "velmar/Vemvox-QT/shell/QProcessManager.h"

#include "PluginTestSupport.h"
#include "soapStub.h"
#include "tests/peers/process/TempDir.h"
#include "tests/peers/webserver/ScriptedHttpServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>

using vxpeer::ScriptedHttpServer;

namespace {

// Upper limit in milliseconds; a wait ends as soon as its condition holds.
constexpr int kWait = 20000;

// A plug-in program: prints its version, or records its arguments and ends.
QByteArray program(const char* version)
{
    // The version query exits before the ".ran" file is written, so asking for the version does
    // not look like a run.
    return QByteArray("#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo \"") + version +
           "\"; exit 0; fi\necho \"$@\" > \"$0.ran\"\nexit 0\n";
}

// A new key pair for each object, so two signers stand for two different parties. It owns the key
// and frees it at the end, so it must not be copied.
struct Signer
{
    Signer()
    {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        // A raw Ed25519 public key has 32 bytes and a signature 64, which fixes the buffer sizes
        // here and in sign().
        QByteArray raw(32, '\0');
        size_t len = 32;
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len);
        publicKey = raw;
    }
    ~Signer() { EVP_PKEY_free(key); }
    QByteArray sign(const QByteArray& data) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        QByteArray sig(64, '\0');
        size_t len = 64;
        // Ed25519 does its own hashing, so no digest is named, and the data has to be signed in
        // one call rather than in pieces.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.constData()), data.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
    EVP_PKEY* key;
    QByteArray publicKey;
};

class Controller : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ok());
        folder = QString::fromStdString(dir.path()) + "/";
        QDir().mkpath(folder + "plugin");
        installed = folder + "plugin/qlorica";
        writeScript(installed, program("1.04"));
        newProgram = program("1.05");
        serve("/qlorica", newProgram, signer.sign(newProgram).toBase64());
    }
    // Offers a body at the path and its signature at the same path with ".sig" added, the pair
    // that makes up an update.
    void serve(const std::string& path, const QByteArray& body, const QByteArray& signature)
    {
        ScriptedHttpServer::Response r;
        r.body = body.toStdString();
        server.route(path, r);
        r.body = signature.toStdString();
        server.route(path + ".sig", r);
    }
    // Builds a controller with one plug-in and leaves `plugin` pointing at it, so a second call
    // redirects the fixture's pointer. Jitter is fixed at zero, which makes being due depend on
    // the last run and the interval alone.
    std::unique_ptr<QPluginController> make(QByteArray key)
    {
        QPluginController::Options options;
        options.signingKey = key;
        // Kinds outside 0 to 4 have no folder; the bad kind 9 in a later test relies on this.
        options.installFolder = [this](int kind) { return kind >= 0 && kind <= 4 ? folder : QString(); };
        auto c = std::make_unique<QPluginController>(&downloads, &processes, nullptr, "mPluginController", options);
        plugin = new VemvoxPluginQlorica(prefs, installed, "-a b", VemvoxPluginQlorica::kDefaultInterval, "stun");
        plugin->setJitter([] { return 0; });
        EXPECT_TRUE(c->addPlugin(plugin));
        return c;
    }
    // An update order as the service would send it. The argument "--evil" is a marker: it would
    // show up in the ".ran" file if the service's arguments were used.
    VelmarVersionInfo info(const char* version, const std::string& path = "/qlorica") const
    {
        VelmarVersionInfo v;
        v.programName = "qlorica";
        v.version = version;
        v.type = PluginType;
        v.installPathType = AllUserAppDir;
        v.relativePath = "plugin/qlorica";
        v.downloadUrl = server.base() + path;
        v.silentDownloading = true;
        v.commandLineArg = "--evil";
        v.refreshSeconds = 0;
        return v;
    }
    // Runs the event loop while waiting, so downloads and process ends can be handled; false means
    // the time ran out.
    bool waitIdle() { return QTest::qWaitFor([&] { return !plugin->busy(); }, kWait); }

    // Members are destroyed in reverse order, so the temporary folder outlasts the managers, and a
    // test's own controller, being a local, goes before them all.
    vxtest::TempDir dir;
    ScriptedHttpServer server;
    QFileDownloadManager downloads;
    QProcessManager processes;
    FakeAppPreferences prefs;
    Signer signer;
    QString folder;
    QString installed;
    QByteArray newProgram;
    VemvoxPluginQlorica* plugin = nullptr;
};

TEST_F(Controller, StartsDuePluginsAndRecordsTheirRun)
{
    auto c = make(signer.publicKey);
    EXPECT_FALSE(c->addPlugin(new VemvoxPluginQlorica(prefs, installed, "", 1, ""))); // name taken

    plugin->setBusy(true);
    c->startAll();
    // Leaves a wrongly started script time to write its file before its absence is checked.
    QTest::qWait(100);
    EXPECT_FALSE(QFileInfo::exists(installed + ".ran"));
    plugin->setBusy(false);

    c->startAll();
    EXPECT_TRUE(plugin->busy());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(readAll(installed + ".ran"), QByteArray("-a b\n"));
    EXPECT_FALSE(prefs.lastExec.empty());
    EXPECT_EQ(c->startPlugin(plugin), -1); // just ran: not due

    // Makes the plug-in due again, so the missing program is what the next refusal shows.
    prefs.lastExec.clear();
    plugin->setPath(folder + "missing");
    EXPECT_EQ(c->startPlugin(plugin), -1);
    EXPECT_FALSE(plugin->busy());
}

TEST_F(Controller, SignedUpdateReplacesAndRunsTheProgram)
{
    auto c = make(signer.publicKey);
    VelmarVersionInfo v = info("1.05");
    // A refresh time sent with the update becomes the plug-in's interval, checked below right
    // after the call.
    v.refreshSeconds = 3600;
    c->updatePlugin(v);
    EXPECT_TRUE(plugin->busy());
    EXPECT_EQ(plugin->interval(), 3600);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(readAll(installed), newProgram);
    EXPECT_TRUE(QFileInfo(installed).isExecutable());
    EXPECT_EQ(plugin->path(), installed);
    // It ran (it was due) with its own arguments, not the service's.
    EXPECT_EQ(readAll(installed + ".ran"), QByteArray("-a b\n"));
    EXPECT_FALSE(QFileInfo::exists(installed + ".new"));
    EXPECT_FALSE(QFileInfo::exists(installed + ".sig"));

    // The same version ("1.05\n" from --version, trimmed) is not fetched again.
    const int requests = server.requestCount();
    // The installed script now reports 1.05, so the plug-in stays idle and the server's request
    // count does not move.
    c->updatePlugin(info("1.05"));
    EXPECT_FALSE(plugin->busy());
    EXPECT_EQ(server.requestCount(), requests);
}

TEST_F(Controller, UpdatesThatDoNotVerifyAreDropped)
{
    const QByteArray before = readAll(installed);
    serve("/forged", program("6.66"), signer.sign(newProgram).toHex()); // signature of other bytes
    Signer other;
    serve("/foreign", newProgram, other.sign(newProgram));               // signed by another key

    auto c = make(signer.publicKey);
    // "/absent" has no route on the server, so it covers an update that cannot be downloaded at
    // all.
    for (const char* path : {"/forged", "/foreign", "/absent"})
    {
        SCOPED_TRACE(path);
        c->updatePlugin(info("1.05", path));
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(readAll(installed), before);
        EXPECT_FALSE(QFileInfo::exists(installed + ".ran"));
        EXPECT_FALSE(QFileInfo::exists(installed + ".new"));
        EXPECT_FALSE(QFileInfo::exists(installed + ".sig"));
    }

    // A wrong MD5 fails the download before any check.
    VelmarVersionInfo v = info("1.05");
    // Well formed as an MD5 but not that of the program. The signature at this path is good, so
    // the checksum is what stops the update.
    v.fileMD5Checksum = std::string(32, '0');
    c->updatePlugin(v);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(readAll(installed), before);
}

TEST_F(Controller, WhatIsNeverFetched)
{
    auto c = make(QByteArray()); // no signing key: no update at all
    c->updatePlugin(info("1.05"));
    EXPECT_FALSE(plugin->busy());

    auto keyed = std::make_unique<QPluginController>(&downloads, &processes);
    VelmarVersionInfo unknown = info("1.05");
    unknown.programName = "other";
    keyed->updatePlugin(unknown); // no such plug-in

    // Without the reset the old controller would still exist while make() builds the next, since
    // the assignment destroys it only afterwards.
    c.reset();
    c = make(signer.publicKey);
    // These leave the install folder, are absolute or hold a "." step; each must be refused before
    // the plug-in becomes busy.
    for (const char* path : {"../plugin/qlorica", "/etc/qlorica", "plugin/./qlorica", ""})
    {
        SCOPED_TRACE(path);
        VelmarVersionInfo v = info("1.05");
        v.relativePath = path;
        c->updatePlugin(v);
        EXPECT_FALSE(plugin->busy());
    }
    VelmarVersionInfo badKind = info("1.05");
    badKind.installPathType = static_cast<InstallPath>(9);
    c->updatePlugin(badKind);
    EXPECT_FALSE(plugin->busy());
    QTest::qWait(100);
    // Covers every refusal in this test, after a pause in which a late request could still arrive.
    EXPECT_EQ(server.requestCount(), 0);
    // Backslashes in the service's path are turned into slashes before the folder is put in front.
    EXPECT_EQ(c->targetPath(AllUserAppDir, "plugin\\qlorica"), folder + "plugin/qlorica");
}

TEST_F(Controller, UpdateOfAPluginThatIsNotDueIsNotStarted)
{
    // The last run is this very second, so the update is installed but the program is left
    // unstarted.
    prefs.lastExec = std::to_string(QDateTime::currentSecsSinceEpoch());
    auto c = make(signer.publicKey);
    c->updatePlugin(info("1.05"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(readAll(installed), newProgram);
    QTest::qWait(100);
    EXPECT_FALSE(QFileInfo::exists(installed + ".ran"));
}

TEST(PluginSignature, KeyAndSignatureForms)
{
    Signer s;
    // A key may come as base64 or as hex with a line end; 31 bytes, one too few, give an empty
    // result below.
    EXPECT_EQ(PluginSignature::parsePublicKey(s.publicKey.toBase64()), s.publicKey);
    EXPECT_EQ(PluginSignature::parsePublicKey(s.publicKey.toHex() + "\n"), s.publicKey);
    EXPECT_TRUE(PluginSignature::parsePublicKey("not a key").isEmpty());
    EXPECT_TRUE(PluginSignature::parsePublicKey(s.publicKey.left(31).toBase64()).isEmpty());
    const QByteArray sig = s.sign("data");
    EXPECT_EQ(PluginSignature::parseSignature(sig), sig);
    EXPECT_EQ(PluginSignature::parseSignature(sig.toBase64()), sig);
    EXPECT_TRUE(PluginSignature::verify("data", sig, s.publicKey));
    // One letter's case differs from the signed text; the next check cuts the signature from 64
    // bytes to 63.
    EXPECT_FALSE(PluginSignature::verify("Data", sig, s.publicKey));
    EXPECT_FALSE(PluginSignature::verify("data", sig.left(63), s.publicKey));
}

} // namespace
