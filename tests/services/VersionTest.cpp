// The version check against version files served over HTTPS, the numeric
// comparison of versions, and the checks a downloaded package must pass before
// the updater (started without a shell) gets it.
#include "ServicesFixture.h"

#include "velmar/Vemvox-QT/services/UpgradePackage.h"
#include "velmar/Vemvox-QT/services/VemvoxVersionHelper.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>

#include <openssl/evp.h>

using namespace servicestest;

namespace {

// Checks the way to an upgrade in three stages: comparing version strings, deciding from a version
// file, and verifying a package and handing it to the updater. The middle stage uses the fixture's
// server; a helper's flags are read only after its download signal has come. The package tests
// need no network: they work on files in a temporary directory and sign with keys made for the
// run.
TEST(VersionCompare, PartsCompareAsNumbers)
{
    // Parts are compared from the left as numbers, so 1.10 beats 1.9 because 10 > 9, where a text
    // comparison would say the opposite. A missing part counts as 0, which makes "2.0" equal to
    // "2", and letters after a number are ignored.
    struct Case
    {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {{"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"2.0", "2", 0}, {"2.0.1", "2.0", 1},
                 {"3.1.0.245", "3.1.0.245", 0}, {"10", "9.99", 1}, {"1.2beta", "1.2", 0}};
    for (const Case& c : cases)
    {
        const std::optional<int> r = VemvoxVersionHelper::compareVersions(c.a, c.b);
        // Stops here on an empty result, since the next line dereferences it.
        ASSERT_TRUE(r) << c.a << " " << c.b;
        EXPECT_EQ(*r, c.expected) << c.a << " vs " << c.b;
    }
    // Text without a leading number gives no result at all rather than 0, so it cannot pass for an
    // equal version.
    EXPECT_FALSE(VemvoxVersionHelper::compareVersions("beta", "1.0"));
    EXPECT_FALSE(VemvoxVersionHelper::compareVersions("", "1.0"));
}

class VersionCheck : public HttpsTest
{
protected:
    // Runs one check of `xml` (null: nothing served) for running version 1.9.
    bool check(const char* xml, VemvoxVersionHelper& helper)
    {
        // With null an earlier route stays as it was; the caller has to make the address fail by
        // itself.
        if (xml)
            serve("/version.xml", xml);
        // Set up before the start, so that a failure reported from within startDownload() is
        // counted too.
        QSignalSpy done(&helper, &VemvoxVersionHelper::versionInfoDownloaded);
        helper.startDownload();
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.count() == 1; }, kWait));
        // The second argument of the signal tells success. The count is tested first because after
        // a timeout there is no entry 0 to read.
        return done.count() == 1 && done.at(0).at(1).toBool();
    }
};

TEST_F(VersionCheck, DecidesFromTheVersionFile)
{
    // `required` and `newer` are separate answers. With 2.0 on offer and 1.9 listed as compatible,
    // a newer version exists but the upgrade is not required.
    struct Case
    {
        const char* name;
        const char* xml;
        bool ok;
        bool required;
        bool newer;
        const char* downloadUrl;
    } cases[] = {
        {"newer", R"(<vemvox_version><win32_client latest_version="2.0" download_url="https://h/p.deb" MD5_checksum="ab"/></vemvox_version>)",
         true, true, true, "https://h/p.deb"},
        {"equal", R"(<vemvox_version><win32_client latest_version="1.9.0" download_url="https://h/p.deb"/></vemvox_version>)",
         true, false, false, "https://h/p.deb"},
        {"older", R"(<vemvox_version><win32_client latest_version="1.8" download_url="https://h/old.deb"/></vemvox_version>)",
         true, false, false, "https://h/old.deb"},
        {"1.10 is newer than 1.9", R"(<vemvox_version><win32_client latest_version="1.10"/></vemvox_version>)",
         true, true, true, ""},
        {"no latest version: the running one", R"(<vemvox_version><win32_client download_url="x"/></vemvox_version>)",
         true, false, false, "x"},
        {"compatible: no upgrade needed, still newer",
         R"(<vemvox_version><win32_client latest_version="2.0"><list><compatible_version version="1.9"/></list></win32_client></vemvox_version>)",
         true, false, true, ""},
        {"two lines, neither matching: the second's values",
         R"(<vemvox_version><win32_client latest_version="2.0" download_url="a"/><win32_client latest_version="2.1" download_url="b"/></vemvox_version>)",
         true, true, true, "b"},
        {"no client line", "<vemvox_version/>", true, false, false, ""},
        {"another root", R"(<version><win32_client latest_version="9"/></version>)", false, false, false, ""},
        {"not XML", "this is not xml", false, false, false, ""},
    };
    for (const Case& c : cases)
    {
        // Adds the case name to failures, including those raised inside check().
        SCOPED_TRACE(c.name);
        // A new helper for each case, so no flag is left over from the one before.
        VemvoxVersionHelper helper("1.9", &downloads, url("/version.xml"));
        // Keeps the downloaded file in the test's own directory.
        helper.setLocalPath(file("version.xml"));
        EXPECT_EQ(check(c.xml, helper), c.ok);
        EXPECT_EQ(helper.upgradeRequired(), c.required);
        EXPECT_EQ(helper.newerVersionAvailable(), c.newer);
        if (c.ok)
            EXPECT_EQ(helper.downloadUrl(), c.downloadUrl);
    }
}

TEST_F(VersionCheck, UnreachableServerFailsAndClearsTheRequiredFlag)
{
    VemvoxVersionHelper helper("1.9", &downloads, url("/version.xml"));
    helper.setLocalPath(file("version.xml"));
    // The flag must be set first, or finding it cleared later would prove nothing.
    ASSERT_TRUE(check(R"(<vemvox_version><win32_client latest_version="2.0"/></vemvox_version>)", helper));
    ASSERT_TRUE(helper.upgradeRequired());
    // From here on url() and serve() must not be called, as both use the server.
    server.reset();
    EXPECT_FALSE(check(nullptr, helper));
    EXPECT_FALSE(helper.upgradeRequired()) << "a failed download clears it";
    // Even an address that is no URL is answered through the signal, so check() does not run into
    // its timeout.
    VemvoxVersionHelper bad("1.9", &downloads, QStringLiteral("not a url"));
    EXPECT_FALSE(check(nullptr, bad));
}

// ---- the package ----------------------------------------------------------------------------

struct KeyPair
{
    // Makes a new Ed25519 key and keeps its public half as the 32 raw bytes that verify() is
    // given.
    KeyPair()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        size_t n = 32;
        publicKey.resize(32);
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey.data()), &n);
    }
    ~KeyPair() { EVP_PKEY_free(key); }
    // Returns the raw 64-byte signature. Ed25519 does its own hashing, so no digest is named, and
    // it takes the message in one call instead of piece by piece.
    QByteArray sign(const QByteArray& message) const
    {
        QByteArray signature(64, '\0');
        size_t n = 64;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.constData()), message.size());
        EVP_MD_CTX_free(ctx);
        return signature;
    }
    // Has to start as null, because EVP_PKEY_keygen() allocates a key only then. It is owned here
    // and freed in the destructor, so a KeyPair is used in place and not copied.
    EVP_PKEY* key = nullptr;
    QByteArray publicKey;
};

TEST(UpgradePackageCheck, OnlyAMatchingSignedPackageIsGenuine)
{
    vxtest::TempDir dir;
    const QString package = QString::fromStdString(dir.file("vemvox_2.0_amd64.deb"));
    const QByteArray content = QByteArray("a release package ").repeated(1000);
    writeFile(package, content);
    const QString md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    // The signature covers these 32 raw bytes, not their hex text and not the package itself.
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256);
    KeyPair maker, stranger;
    using UpgradePackage::Check;
    // Each failing row differs from the genuine one in a single input, so the expected result
    // names the check that input must trip. The MD5 may be in capitals, and a signature may be 64
    // raw bytes or their Base64 text.
    struct Case
    {
        const char* name;
        QString md5;
        QByteArray signature;
        QByteArray key;
        Check expected;
    } cases[] = {
        {"genuine", md5, maker.sign(digest), maker.publicKey, Check::Genuine},
        {"genuine, signature as Base64 text", md5.toUpper(), maker.sign(digest).toBase64(), maker.publicKey, Check::Genuine},
        {"signed by someone else", md5, stranger.sign(digest), maker.publicKey, Check::BadSignature},
        {"signature over the content, not its SHA-256", md5, maker.sign(content), maker.publicKey, Check::BadSignature},
        {"MD5 of something else", QString(32, QLatin1Char('0')), maker.sign(digest), maker.publicKey, Check::ChecksumMismatch},
        {"no MD5 in the version file", QString(), maker.sign(digest), maker.publicKey, Check::NoChecksum},
        {"no key set", md5, maker.sign(digest), QByteArray(), Check::NoKey},
        {"garbage signature", md5, "not a signature", maker.publicKey, Check::NoSignature},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UpgradePackage::verify(package, c.md5, c.signature, c.key), c.expected) << c.name;
    // Everything but the path is genuine, so only the missing file can be the reason.
    EXPECT_EQ(UpgradePackage::verify(package + "-missing", md5, maker.sign(digest), maker.publicKey),
              Check::Unreadable);
}

TEST(UpgradePackageCheck, UpdaterGetsThePathAsOneArgumentWithoutAShell)
{
    vxtest::TempDir dir;
    const QString record = QString::fromStdString(dir.file("argv.txt"));
    const QString updater = QString::fromStdString(dir.file("fake-updater"));
    writeFile(updater, QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\n")
                           .arg(record)
                           .toUtf8());
    // A newly written file is not executable, and the updater is started directly.
    QFile::setPermissions(updater, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A shell would split this name at the spaces and run the parts in $( ) and backticks.
    const QString package = QString::fromStdString(dir.file("odd name; $(touch pwned) `x`.deb"));
    // The two spaces count as one separator, which leaves the program and two arguments.
    const QStringList command = UpgradePackage::updaterCommand(updater + "  install --yes");
    ASSERT_EQ(command.size(), 3);
    ASSERT_TRUE(UpgradePackage::startUpdater(command, package));
    // The updater runs on its own after startUpdater() returns. The lines are counted because the
    // shell creates the record file empty before it writes to it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readFile(record).count('\n') == 3; }, kWait));
    EXPECT_EQ(QString::fromUtf8(readFile(record)), QStringLiteral("install\n--yes\n") + package + "\n");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.file("pwned"))));
    EXPECT_FALSE(UpgradePackage::startUpdater({QString::fromStdString(dir.file("no-such-updater"))}, package));
    // A blank setting falls back to the default command.
    EXPECT_EQ(UpgradePackage::updaterCommand("  ").join(' '), UpgradePackage::kDefaultUpdaterCommand);
}

TEST(UpgradePackageCheck, FileNamesAndTimeTexts)
{
    EXPECT_EQ(UpgradePackage::packageFileName("https://h/dl/vemvox_2.0_amd64.deb?x=1"), "vemvox_2.0_amd64.deb");
    // Decoded, the last part would hold a space and a semicolon, so the fixed name is used, as it
    // is when the address has no file name.
    EXPECT_EQ(UpgradePackage::packageFileName("https://h/dl/a%20b;c"), "vemvox-update.deb");
    EXPECT_EQ(UpgradePackage::packageFileName("https://h/"), "vemvox-update.deb");
    // The suffix belongs to the path and goes in front of the query.
    EXPECT_EQ(UpgradePackage::signatureUrl("https://h/dl/p.deb?x=1"), "https://h/dl/p.deb.sig?x=1");
    // Estimates from the average rate; a later, larger one does not replace a smaller one.
    EXPECT_EQ(UpgradePackage::nextEstimate(0, 100, 110, 10, 100), 90);
    // 12 of 100 in 20 seconds leaves 88 * 20 / 12, about 147 seconds, so the earlier 90 stays. In
    // the next call 60 in 30 seconds leaves 40 * 30 / 60 = 20, which is smaller and replaces it.
    EXPECT_EQ(UpgradePackage::nextEstimate(90, 100, 120, 12, 100), 90);
    EXPECT_EQ(UpgradePackage::nextEstimate(90, 100, 130, 60, 100), 20);
    EXPECT_EQ(UpgradePackage::nextEstimate(20, 100, 100, 70, 100), 20) << "no time passed";
    EXPECT_EQ(UpgradePackage::timeRemainingText(125, 1048576, 3 * 1048576),
              "Time Remaning: 2 Min 5 Sec (1.00 of 3.00 MB)");
    // Below a minute the text has seconds only, and a single second gets the singular.
    EXPECT_EQ(UpgradePackage::timeRemainingText(30, 0, 1048576 / 2), "Time Remaning: 30 Seconds (0.00 of 0.50 MB)");
    EXPECT_EQ(UpgradePackage::timeRemainingText(1, 0, 0), "Time Remaning: 1 Second (0.00 of 0.00 MB)");
}

} // namespace
