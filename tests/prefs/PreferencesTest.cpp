/*
 * Runs the same preference tests over two kinds of store, an ini file and an XML file, and then
 * checks the parsing of system proxy texts without any store. A test usually sets values through
 * one Preferences object and opens another over the same file, which stands for a restart of the
 * program. Raw access to the store lets a test plant older or damaged values and see what was
 * really kept, as opposed to what is only held in memory. Tests that need an empty store again
 * swap in a new temporary directory.
 */
#include "velmar/Vemvox-QT/prefs/CR7VRegistry.h"
#include "velmar/Vemvox-QT/prefs/Deployment.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/prefs/XMLPreference.h"

#include "base/Log.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace {

const CipherKey kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

enum class Kind
{
    Ini,
    Xml
};

// The parameter picks the store type. The test framework builds a new fixture for each test and
// parameter, so no test sees the values of another, but cases looped over inside one test share a
// store unless they swap the directory.
class PreferencesTest : public ::testing::TestWithParam<Kind>
{
protected:
    // Gives a new store object on each call, over the same file in mDir. Tests use it beside an
    // open Preferences, so both sides must see each other's writes.
    std::unique_ptr<RegistryInterface> store() const
    {
        if (GetParam() == Kind::Ini)
            return std::make_unique<CR7VRegistry>(mDir.filePath(QStringLiteral("Vemvox.ini")));
        return std::make_unique<XMLPreference>(mDir.filePath(QStringLiteral("prefs.xml")));
    }
    // Stands for a program start. Passing another key, or std::nullopt for none, plays a start
    // whose key file has changed or is missing.
    std::unique_ptr<Preferences> open(std::optional<CipherKey> key = kKey) const
    {
        return std::make_unique<Preferences>(store(), key);
    }
    // Reads the raw stored text, before any decryption. The zeroed buffer makes a missing value
    // come back as an empty text, so use has() where presence matters. The buffer takes the 172
    // characters of a sealed short password with room to spare.
    std::string text(const char* name) const
    {
        char buf[1024] = {};
        store()->readString(name, buf, sizeof buf, nullptr, nullptr);
        return buf;
    }
    // An empty value counts as absent here, because both a non-zero result from the read and the
    // found flag are required.
    bool has(const char* name) const
    {
        bool found = false;
        char buf[1024] = {};
        const int n = store()->readString(name, buf, sizeof buf, nullptr, &found);
        return n != 0 && found;
    }
    // The unusual default lets a test tell a stored 0 from a value that is missing.
    int number(const char* name, int def = -999) const { return store()->readInt(name, def, nullptr); }

    // Swapping this with a new QTemporaryDir gives the next store() an empty place. The old
    // directory then belongs to the local variable and is deleted when that goes out of scope.
    QTemporaryDir mDir;
};

// Every integer value: its default on a fresh store, a value set through its
// setter and read back after a restart, and what its limits make of a value.
TEST_P(PreferencesTest, IntegerValuesDefaultsRoundTripsAndLimits)
{
    using Get = std::function<int(Preferences&)>;
    using Set = std::function<void(Preferences&, int)>;
    // Rows without a setter only have their default checked. Where sample and stored differ, the
    // value is limited or not kept: a double click behaviour of 7 reads back as 1, an input device
    // mode of 5 as 0, and a listen port of 5200 is 5100 again after the restart.
    const struct
    {
        const char* what;
        Get get;
        Set set;
        int def, sample, stored; // `stored` is what a set of `sample` reads back as
    } cases[] = {
        {"ctrlFlags", [](Preferences& p) { return p.ctrlFlags(); },
         [](Preferences& p, int v) { p.setCtrlFlags(v); }, 9471, 0x1000, 0x1000},
        {"appCtrlFlags", [](Preferences& p) { return p.appCtrlFlags(); },
         [](Preferences& p, int v) { p.setAppCtrlFlags(v); }, 2, 6, 6},
        {"networkType", [](Preferences& p) { return p.networkType(-1, nullptr); },
         [](Preferences& p, int v) { p.setNetworkType(v); }, -1, 3, 3},
        {"awayIdleMinutes", [](Preferences& p) { return p.awayIdleMinutes(); },
         [](Preferences& p, int v) { p.setAwayIdleMinutes(v); }, 20, 5, 5},
        {"loginAsStatus", [](Preferences& p) { return p.loginAsStatus(); },
         [](Preferences& p, int v) { p.setLoginAsStatus(v); }, 0, 2, 2},
        {"buddyListSortCol", [](Preferences& p) { return p.buddyListSortCol(4); },
         [](Preferences& p, int v) { p.setBuddyListSortCol(v); }, 4, 1, 1},
        {"buddyListSortOrder", [](Preferences& p) { return p.buddyListSortOrder(); },
         [](Preferences& p, int v) { p.setBuddyListSortOrder(v); }, 0, 1, 1},
        {"imFormFontSize", [](Preferences& p) { return p.imFormFontSize(9); },
         [](Preferences& p, int v) { p.setImFormFontSize(v); }, 9, 14, 14},
        {"imFormFontStyle", [](Preferences& p) { return p.imFormFontStyle(0); },
         [](Preferences& p, int v) { p.setImFormFontStyle(v); }, 0, 2, 2},
        {"imFormFontEffect", [](Preferences& p) { return p.imFormFontEffect(0); },
         [](Preferences& p, int v) { p.setImFormFontEffect(v); }, 0, 1, 1},
        {"imFormWidth", [](Preferences& p) { return p.imFormWidth(400); },
         [](Preferences& p, int v) { p.setImFormWidth(v); }, 400, 520, 520},
        {"imFormHeight", [](Preferences& p) { return p.imFormHeight(300); },
         [](Preferences& p, int v) { p.setImFormHeight(v); }, 300, 310, 310},
        {"buddyDoubleClickBehavior", [](Preferences& p) { return p.buddyDoubleClickBehavior(); },
         [](Preferences& p, int v) { p.setBuddyDoubleClickBehavior(v); }, 1, 7, 1},
        {"buddyDoubleClickBehavior 0", [](Preferences& p) { return p.buddyDoubleClickBehavior(); },
         [](Preferences& p, int v) { p.setBuddyDoubleClickBehavior(v); }, 1, 0, 0},
        {"wavInDeviceMode", [](Preferences& p) { return p.wavInDeviceMode(); },
         [](Preferences& p, int v) { p.setWavInDeviceMode(v); }, 0, 5, 0},
        {"wavOutDeviceMode", [](Preferences& p) { return p.wavOutDeviceMode(); },
         [](Preferences& p, int v) { p.setWavOutDeviceMode(v); }, 0, 2, 2},
        {"ringOutDeviceMode", [](Preferences& p) { return p.ringOutDeviceMode(); },
         [](Preferences& p, int v) { p.setRingOutDeviceMode(v); }, 0, -1, 0},
        {"sipListenPort (this run only)", [](Preferences& p) { return p.sipListenPort(); },
         [](Preferences& p, int v) { p.setSipListenPort(v); }, 5100, 5200, 5100},
        {"coBrandId", [](Preferences& p) { return p.coBrandId(); }, nullptr, 1, 0, 1},
        {"connectionType", [](Preferences& p) { return p.connectionType(); }, nullptr, 0, 0, 0},
        {"tunnelTimeout", [](Preferences& p) { return p.tunnelTimeout(); }, nullptr, 59, 0, 59},
        {"maximumLogLines", [](Preferences& p) { return p.maximumLogLines(); }, nullptr, 0, 0, 0},
        {"userProxySetting", [](Preferences& p) { return p.userProxySetting(); }, nullptr, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        {
            // The store is shared by the rows, so a default is only seen if no earlier row wrote
            // the same value. The second double click row still finds 1, since the 7 left by the
            // first reads as 1.
            auto fresh = open();
            EXPECT_EQ(c.get(*fresh), c.def) << c.what;
            if (!c.set)
                continue;
            c.set(*fresh, c.sample);
        }
        auto again = open();
        EXPECT_EQ(c.get(*again), c.stored) << c.what;
    }
}

TEST_P(PreferencesTest, TextAndFlagValuesDefaultsAndRoundTrips)
{
    using Get = std::function<std::string(Preferences&)>;
    using Set = std::function<void(Preferences&, const std::string&)>;
    // As in the integer table, a null setter marks a row of which only the default is checked.
    // Getters with an argument, such as language("en_US"), return that argument while nothing is
    // stored.
    const struct
    {
        const char* what;
        Get get;
        Set set;
        std::string def;
    } cases[] = {
        {"profileVersion", [](Preferences& p) { return p.profileVersion(); },
         [](Preferences& p, const std::string& v) { p.setProfileVersion(v); }, ""},
        {"buddies", [](Preferences& p) { return p.buddies(); },
         [](Preferences& p, const std::string& v) { p.setBuddies(v); }, ""},
        {"waveIn", [](Preferences& p) { return p.waveInDeviceName(); },
         [](Preferences& p, const std::string& v) { p.setWaveInDeviceName(v); }, ""},
        {"waveOut", [](Preferences& p) { return p.waveOutDeviceName(); },
         [](Preferences& p, const std::string& v) { p.setWaveOutDeviceName(v); }, ""},
        {"waveRing", [](Preferences& p) { return p.waveOutRingingDeviceName(); },
         [](Preferences& p, const std::string& v) { p.setWaveOutRingingDeviceName(v); }, ""},
        {"lorica", [](Preferences& p) { return p.loricaLastExecTime(); },
         [](Preferences& p, const std::string& v) { p.setLoricaLastExecTime(v); }, ""},
        {"lastTip", [](Preferences& p) { return p.lastTip(); },
         [](Preferences& p, const std::string& v) { p.setLastTip(v); }, ""},
        {"skin", [](Preferences& p) { return p.skinFile(); },
         [](Preferences& p, const std::string& v) { p.setSkinFile(v); }, ""},
        {"language", [](Preferences& p) { return p.language("en_US"); },
         [](Preferences& p, const std::string& v) { p.setLanguage(v); }, "en_US"},
        {"columns", [](Preferences& p) { return p.buddyListColumnOrder(); },
         [](Preferences& p, const std::string& v) { p.setBuddyListColumnOrder(v); }, "00 01 02 03"},
        {"font", [](Preferences& p) { return p.imFormFontFamily("Sans"); },
         [](Preferences& p, const std::string& v) { p.setImFormFontFamily(v); }, "Sans"},
        {"colour", [](Preferences& p) { return p.imFormColor("#000000"); },
         [](Preferences& p, const std::string& v) { p.setImFormColor(v); }, "#000000"},
        {"ringtone", [](Preferences& p) { return p.ringtoneFilename(); },
         [](Preferences& p, const std::string& v) { p.setRingtoneFilename(v); }, ""},
        {"vnc", [](Preferences& p) { return p.vncAbsPath(); },
         [](Preferences& p, const std::string& v) { p.setVncAbsPath(v); }, ""},
        {"realm", [](Preferences& p) { return p.altUserAgentRealm(); },
         [](Preferences& p, const std::string& v) { p.setAltUserAgentRealm(v); }, ""},
        {"soapProxy (this run)", [](Preferences& p) { return p.soapProxy(); }, nullptr, ""},
        {"sipDomain", [](Preferences& p) { return p.sipDomain(); }, nullptr, Deployment::kSipDomain},
        {"reportServer", [](Preferences& p) { return p.reportServer(); }, nullptr, Deployment::kReportServer},
        {"tunnelServer", [](Preferences& p) { return p.tunnelServer(); }, nullptr, Deployment::kTunnelServer},
        {"tunnelLogin", [](Preferences& p) { return p.tunnelLogin(); }, nullptr, "vmx"},
        {"tunnelSecret", [](Preferences& p) { return p.tunnelSecret(); }, nullptr, "271828"},
        {"version", [](Preferences& p) { return p.version(); }, nullptr, ""},
        {"versionCheckUrl", [](Preferences& p) { return p.versionCheckUrl(); }, nullptr, ""},
    };
    // Mixes a space, a two-byte UTF-8 letter and a '#', which must come through both file formats
    // unchanged.
    const std::string sample = "value \xc3\xa4 #1";
    for (const auto& c : cases)
    {
        {
            auto fresh = open();
            EXPECT_EQ(c.get(*fresh), c.def) << c.what;
            if (!c.set)
                continue;
            // The colour row needs a text that is a colour, so it has its own sample. The
            // std::string is there to compare characters, as two const char pointers would compare
            // addresses.
            c.set(*fresh, c.what == std::string("colour") ? std::string("#123456") : sample);
        }
        auto again = open();
        EXPECT_EQ(c.get(*again), c.what == std::string("colour") ? std::string("#123456") : sample) << c.what;
    }

    // The tunnel's login is the deployment's, not only the built-in one.
    store()->writeString("TunnelLogin", "acme");
    // Written straight to the store; Preferences has to pick the pair up on the next open in place
    // of the defaults checked in the table.
    store()->writeString("TunnelSecret", "161803");
    EXPECT_EQ(open()->tunnelLogin(), "acme");
    EXPECT_EQ(open()->tunnelSecret(), "161803");

    auto p = open();
    EXPECT_TRUE(p->showTip());
    EXPECT_TRUE(p->showDialPad());
    EXPECT_TRUE(p->disableHashedPwd());
    EXPECT_FALSE(p->enableSoapProxy());
    EXPECT_FALSE(p->signMeInAutomatically());
    // Each flag is set to the opposite of what a fresh store gives, so a setter that stored
    // nothing would show up after the reopen.
    p->setShowTip(false);
    p->setShowDialPad(false);
    p->setEnableSoapProxy(true);
    p->setSignMeInAutomatically(true);
    p->setRecverClosDialogWhenFinished(true);
    p = open();
    EXPECT_FALSE(p->showTip());
    EXPECT_FALSE(p->showDialPad());
    EXPECT_TRUE(p->enableSoapProxy());
    EXPECT_TRUE(p->signMeInAutomatically());
    EXPECT_TRUE(p->recverClosDialogWhenFinished());
    // Only the receiver's flag was set, so this shows that the two are kept apart.
    EXPECT_FALSE(p->senderClosDialogWhenFinished());
}

TEST_P(PreferencesTest, FreshStoreFlagsAndHideOffline)
{
    auto p = open();
    // 9471 is 0x24FF: bits 0 to 7, 10 and 13 are set, while bits 12, 14 and 15 are clear. That
    // agrees with ctrlFlagBit14 being false below and with the two getters that turn true once
    // bits 12 and 15 are added.
    EXPECT_EQ(p->ctrlFlags(), 9471);
    const bool bits[] = {p->popupOnContactOnline(), p->popupOnContactOffline(), p->bringToFrontOnCall(),
                         p->popupOnIncomingCall(), p->soundOnIncomingCall(), p->soundOnMessage(),
                         p->soundOnCallMe(), p->soundOnNotifyMe()};
    for (bool b : bits)
        EXPECT_TRUE(b);
    EXPECT_FALSE(p->soundOnContactOnline());
    EXPECT_FALSE(p->soundOnContactOffline());
    EXPECT_TRUE(p->awayWhenIdle());
    EXPECT_FALSE(p->busyInFullScreen());
    EXPECT_FALSE(p->hideOfflineContacts());
    EXPECT_TRUE(p->saveMessageHistory());
    EXPECT_FALSE(p->ctrlFlagBit14());
    EXPECT_FALSE(p->useCustomRingtone());
    // The setter takes the whole mask, so the old bits are repeated here; passing the two new bits
    // alone would clear the rest. The getters must follow at once, without a reopen.
    p->setCtrlFlags(9471 | (1 << 12) | (1 << 15));
    EXPECT_TRUE(p->hideOfflineContacts());
    EXPECT_TRUE(p->useCustomRingtone());

    EXPECT_TRUE(p->runAtStartup());
    EXPECT_FALSE(p->startMinimized());
    p->setRunAtStartup(false);
    EXPECT_FALSE(open()->runAtStartup()); // kept across a restart
}

TEST_P(PreferencesTest, PasswordsAreStoredEncryptedAndForgottenWhenAsked)
{
    {
        auto p = open();
        p->setAccountId("Alice", true);
        p->setPassword("secret", true);
        // The account was given as "Alice" but the hash is made from "alice", so the name is put
        // in lower case before hashing.
        EXPECT_EQ(p->hashedPassword(), hashPassword("alice", Deployment::kSipDomain, "secret"));
    }
    EXPECT_EQ(text("encryptedpassword").size(), 172u);
    EXPECT_EQ(aesDecryptString(text("encryptedpassword"), kKey.data()), "secret");
    EXPECT_EQ(open()->password(), "secret");

    // Another key cannot read it: the password is simply empty.
    CipherKey other = kKey;
    // A single changed bit is enough to make the key a different one.
    other[0] ^= 1;
    EXPECT_EQ(open(other)->password(), "");

    {
        auto p = open();
        // Setting an unchanged password still has work to do, because the false must erase the
        // copy stored by the block above. The password itself stays usable until this Preferences
        // goes away.
        p->setPassword("secret", false); // the same password, not to be remembered
        EXPECT_EQ(p->password(), "secret");
    }
    EXPECT_EQ(text("encryptedpassword"), "");
    EXPECT_EQ(open()->password(), "");

    {
        auto p = open();
        // The account follows the same rule as the password: the running program keeps the name,
        // in lower case, while the stored name is emptied.
        p->setAccountId("Alice", false);
        EXPECT_EQ(p->accountId(), "alice");
        EXPECT_FALSE(p->rememberMe());
    }
    EXPECT_EQ(text("accountId"), "");
    // A 0 must really have been written, since a missing value would give -999.
    EXPECT_EQ(number("rememberMe"), 0);

    // Without a key nothing of the password reaches the disk.
    open(std::nullopt)->setPassword("other", true);
    EXPECT_EQ(text("encryptedpassword"), "");
    {
        auto p = open();
        p->setPassword("", true);
        EXPECT_EQ(p->password(), "");
        // No password means no hash either, not the hash of an empty text.
        EXPECT_EQ(p->hashedPassword(), "");
    }

    // Longer than one block: every stored password comes back whole.
    const std::string longPassword(200, 'x');
    {
        auto p = open();
        p->setPassword(longPassword, true);
        p->setUserProxyPassword(longPassword);
        p->setAltUserAgentPassword(longPassword);
    }
    auto p = open();
    EXPECT_EQ(p->password(), longPassword);
    EXPECT_EQ(p->userProxyPassword(), longPassword);
    EXPECT_EQ(p->altUserAgentPassword(), longPassword);
}

TEST_P(PreferencesTest, LegacyPasswordFormsAreMigratedAndRemoved)
{
    // The legacy forms are clear text, plain Base64, and the cipher under another name. Note that
    // "encrypedpassword" and "encryptedpassword" are two separate entries: the first is only read
    // and removed, the second is where passwords are kept now.
    const struct
    {
        const char* name;
        std::string stored;
    } cases[] = {
        {"password", "clear text"},
        {"encpassword", base64Encode("clear text")},
        {"encrypedpassword", aesEncryptString("clear text", kKey.data())},
    };
    for (const auto& c : cases)
    {
        QTemporaryDir fresh;
        // Each form gets an empty store, so that nothing migrated for the previous one can satisfy
        // the checks.
        mDir.swap(fresh);
        store()->writeString(c.name, c.stored.c_str());
        store()->writeString("password", "stale copy"); // an older clear copy beside it
        if (std::string(c.name) != "password")
            store()->writeString(c.name, c.stored.c_str());
        // For the "password" row the second write replaced the first, so "stale copy" is the only
        // value there is. In the other rows the encoded or encrypted form must win over the clear
        // one.
        EXPECT_EQ(open()->password(), std::string(c.name) == "password" ? "stale copy" : "clear text")
            << c.name;
        // Reading the password once must leave none of the old entries behind, including the clear
        // copy that was not used.
        for (const char* legacy : {"password", "encpassword", "encrypedpassword"})
            EXPECT_FALSE(has(legacy)) << c.name << " left " << legacy;
        EXPECT_EQ(text("encryptedpassword").size(), 172u) << c.name;
    }

    // Proxy and second user agent passwords move the same way.
    store()->writeString("UserProxyPwd", "proxy pw");
    store()->writeString("altUserAgentPassword", "alt pw");
    auto p = open();
    EXPECT_EQ(p->userProxyPassword(), "proxy pw");
    EXPECT_EQ(p->altUserAgentPassword(), "alt pw");
    EXPECT_FALSE(has("UserProxyPwd"));
    EXPECT_FALSE(has("altUserAgentPassword"));
    // The proxy password moves to an entry with a new name, encrypted with the same key.
    EXPECT_EQ(aesDecryptString(text("UserProxyPwdEnc"), kKey.data()), "proxy pw");
    // The clear entry is gone by now, so this open can only have read the migrated copy.
    EXPECT_EQ(open()->altUserAgentPassword(), "alt pw");
}

// A stored password that this start cannot read (no key file, another key) is
// left exactly as it is; the right key still reads it later.
TEST_P(PreferencesTest, UnreadableStoredPasswordIsKept)
{
    CipherKey other = kKey;
    other[0] ^= 1;
    const std::string sealed = aesEncryptString("clear text", kKey.data());
    // Both the current entry and the legacy encrypted one must survive starts that cannot decrypt
    // them.
    for (const char* name : {"encryptedpassword", "encrypedpassword"})
    {
        QTemporaryDir fresh;
        mDir.swap(fresh);
        store()->writeString(name, sealed.c_str());
        store()->writeString("password", "stale copy");
        // The clear copy beside it is not used as a fallback. Taking it would bring back an
        // outdated password and could lead to the sealed one being overwritten.
        EXPECT_EQ(open(std::nullopt)->password(), "") << name;
        EXPECT_EQ(open(other)->password(), "") << name;
        EXPECT_EQ(text(name), sealed) << name;
        // Once the right key is back the sealed value is read, and only then is the clear copy
        // dropped.
        EXPECT_EQ(open()->password(), "clear text") << name;
        EXPECT_FALSE(has("password")) << name;
    }

    // Not remembering the password clears every form, readable or not.
    store()->writeString("encpassword", "not base64!");
    // Keeping unreadable values protects them from a failed read, not from the user's wish to
    // forget. Even the entry that is not valid Base64 has to go.
    open()->setPassword("new", false);
    EXPECT_EQ(text("encryptedpassword"), "");
    for (const char* name : {"encrypedpassword", "encpassword", "password"})
        EXPECT_FALSE(has(name)) << name;
}

TEST_P(PreferencesTest, HeldForThisRunAndVncPrograms)
{
    {
        auto p = open();
        p->setCoBrandName("partner"); // this run only
        EXPECT_EQ(p->coBrandName(), "partner");
        EXPECT_EQ(p->balanceUrl(), "");
        EXPECT_FALSE(p->vncExecutablesPresent());
        const std::string dir = mDir.path().toStdString() + "/vnc/";
        std::filesystem::create_directories(dir);
        // The result tells whether the path changed, which is why the same call returns false the
        // second time.
        EXPECT_TRUE(p->setVncAbsPath(dir));
        EXPECT_FALSE(p->setVncAbsPath(dir)); // unchanged
        EXPECT_FALSE(p->vncExecutablesPresent());
        // Both programs must be there for the check to pass. The files are created without execute
        // permission, so it looks for their presence and not for whether they can be run.
        std::ofstream(dir + "vncviewer") << "x";
        std::ofstream(dir + "x11vnc") << "x";
        EXPECT_TRUE(p->vncExecutablesPresent());
    }
    EXPECT_EQ(open()->coBrandName(), "");
}

TEST_P(PreferencesTest, DialledNumbersNewestFirst)
{
    auto p = open();
    for (int i = 0; i < 25; ++i)
        p->addDialedNumber("555" + std::to_string(i));
    std::vector<std::string> list;
    p->dialedNumbers(list);
    // The list keeps 21 entries. Of the numbers 5550 to 55524 the four oldest, 5550 to 5553, have
    // dropped out, which leaves 5554 at the end.
    ASSERT_EQ(list.size(), 21u);
    EXPECT_EQ(list.front(), "55524");
    EXPECT_EQ(list.back(), "5554");
    // This number is already in the list; dialling it again brings it to the front.
    p->addDialedNumber("55510");
    p->dialedNumbers(list);
    EXPECT_EQ(list.front(), "55510");
    EXPECT_EQ(list.size(), 21u);
    // A number with a comma is not taken, so the front stays as it was.
    p->addDialedNumber("1,2");
    p->dialedNumbers(list);
    EXPECT_EQ(list.front(), "55510");

    // Written behind the back of the open Preferences, whose getter must still see it. The
    // trailing comma counts as one more, empty entry here, unlike in the secureOutboundProxies
    // list tested further down.
    store()->writeString("dialedEmails", "a@x,");
    p->dialedEmails(list);
    EXPECT_EQ(list, (std::vector<std::string>{"a@x", ""}));
    p->resetUserSettings();
    p->dialedNumbers(list);
    EXPECT_TRUE(list.empty());
    p->dialedEmails(list);
    EXPECT_TRUE(list.empty());
}

TEST_P(PreferencesTest, WindowPositionsKeepNegativeAndLargeCoordinates)
{
    {
        auto p = open();
        EXPECT_EQ(p->imFormPosX(100), 100); // missing: the default
        // Neither value fits in 16 bits, so the two coordinates cannot share one integer as they
        // did in the older form.
        p->setImFormPos(-1200, 70000);
    }
    auto p = open();
    EXPECT_EQ(p->imFormPosX(5), -1200);
    EXPECT_EQ(p->imFormPosY(5), 70000);

    QTemporaryDir fresh;
    mDir.swap(fresh);
    // The older form holds x in the upper 16 bits and y in the lower: 10 * 65536 + 20 is 655380,
    // read back as 10 and 20.
    store()->writeInt("imFormPos", 10 * 65536 + 20); // the older packed form
    auto legacy = open();
    EXPECT_EQ(legacy->imFormPosX(0), 10);
    EXPECT_EQ(legacy->imFormPosY(0), 20);

    legacy->setFrameGeometry(-10, -20, 3000, 2000);
    int l, t, r, b;
    // The object that set the geometry is still alive, so the setter must have passed the values
    // on without waiting for its destructor.
    open()->frameGeometry(l, t, r, b);
    EXPECT_EQ(std::vector<int>({l, t, r, b}), std::vector<int>({-10, -20, 3000, 2000}));
}

TEST_P(PreferencesTest, OutstandingInvitationsSurviveCommasAndDamage)
{
    auto p = open();
    // The comma separates stored fields and so has to be escaped, and the percent sign checks that
    // a literal one is not mistaken for part of an escape.
    p->addOutstandingInvitation({"bob@x", "Bob, Jr.", "100%"});
    p->addOutstandingInvitation({"al@x", "Al", ""});
    // The first text is the key. Adding it again changes nothing, so the earlier name and message
    // stay.
    p->addOutstandingInvitation({"bob@x", "ignored", "ignored"});
    Velmar::OutstandingInvitationMap map;
    open()->outstandingInvitations(map);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map["bob@x"], (Velmar::OutstandingInvitation{"bob@x", "Bob, Jr.", "100%"}));
    // The map is ordered by key, so "al@x" comes first although it was added second.
    EXPECT_EQ(map.begin()->first, "al@x");
    // Only the key decides what is removed; the other two fields may be empty. The map passed in
    // next is refilled and not added to, as its size falls from 2 to 1.
    p->removeOutstandingInvitation({"al@x", "", ""});
    p->outstandingInvitations(map);
    EXPECT_EQ(map.size(), 1u);

    // Fields are read in threes: a, b and c make one invitation, and the incomplete rest, d and e,
    // is dropped.
    store()->writeString("outstandingInvitation", "a,b,c,d,e");
    p->outstandingInvitations(map);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second.third, "c");
    p->clearOutstandingInvitations();
    p->outstandingInvitations(map);
    EXPECT_TRUE(map.empty());
}

TEST_P(PreferencesTest, ConstructionDefaultsAndLogLines)
{
    std::vector<std::string> lines;
    // The logger has to be in place before open(), because the lines are written during
    // construction. It refers to the local vector, so it must be taken out again before this test
    // ends.
    vx::Log::setExternalLogger([&](vx::Log::Level, const vx::Log::Subsystem& s, const char*, int,
                                   const std::string& m) {
        if (std::string(s.name) == "Vemvox:SM")
            lines.push_back(m);
        return false;
    });
    auto p = open();
    vx::Log::setExternalLogger(nullptr);
    EXPECT_EQ(p->soapServices(),
              (std::vector<std::string>{Deployment::kSoapHostPrimary, Deployment::kSoapHostRegional}));
    // One line is expected for each default host; rfind with position 0 only matches at the start
    // of the line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Using default soap service at ", 0) == 0; }),
              2);

    const std::string id = p->instanceId();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The id is already stored while its maker is still open, so the next start finds it and does
    // not make another.
    EXPECT_EQ(text("instanceId"), id);
    EXPECT_EQ(open()->instanceId(), id);

    store()->writeString("soapDomain", "soap.test");
    // An empty entry in the middle is kept but the one after the last comma is not, so "a,,b,"
    // gives three entries.
    store()->writeString("secureOutboundProxies", "a,,b,");
    // This switch outranks the number below it: the limit of 500 is ignored and -1 is returned.
    store()->writeInt("disableLogLineLimit", 1);
    store()->writeInt("maximumLogLines", 500);
    p = open();
    // A configured domain replaces both default hosts and is not added to them.
    EXPECT_EQ(p->soapServices(), std::vector<std::string>{"soap.test"});
    EXPECT_EQ(p->secureOutboundProxies(), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(p->maximumLogLines(), -1);
}

TEST_P(PreferencesTest, ProxySettings)
{
    const char* saved = std::getenv("http_proxy");
    // Copied because the pointer from getenv may not outlive the setenv and unsetenv calls below.
    const std::string keep = saved ? saved : "";
    // With these set, the later check that no proxy is found could fail on a machine that uses
    // one.
    for (const char* v : {"HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
    // Opened before the variable is set: the environment is looked at when proxySettings is
    // called, not at construction.
    auto p = open();
    ::setenv("http_proxy", "http://user:pw@proxy.test:3128/", 1);
    bool use = false;
    std::string host;
    int port = 0;
    p->proxySettings(use, host, port);
    EXPECT_TRUE(use);
    EXPECT_EQ(host, "proxy.test");
    EXPECT_EQ(port, 3128);
    ::unsetenv("http_proxy");
    // When no proxy is found, host and port are reset, so the values of the previous call do not
    // linger.
    p->proxySettings(use, host, port);
    EXPECT_FALSE(use);
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, 0);

    // With the environment variable gone, the user's own settings are the source of the result
    // after the reopen.
    p->setUserProxy(1, "own.proxy", 8080, true, "me", "pw");
    p = open();
    p->proxySettings(use, host, port);
    EXPECT_TRUE(use);
    EXPECT_EQ(host, "own.proxy");
    EXPECT_EQ(port, 8080);
    EXPECT_TRUE(p->userProxyEnableAuth());
    EXPECT_EQ(p->userProxyUserName(), "me");
    EXPECT_EQ(p->userProxyPassword(), "pw");
    if (saved)
        ::setenv("http_proxy", keep.c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(BothStores, PreferencesTest, ::testing::Values(Kind::Ini, Kind::Xml),
                         [](const auto& info) { return info.param == Kind::Ini ? "Ini" : "Xml"; });

TEST(ProxyText, SystemProxyForms)
{
    // Scheme, login and the brackets of an IPv6 address are stripped, and a missing port becomes
    // 80 even for https. A list by scheme yields its http entry. Lists without one, socks
    // addresses and an empty host count as no proxy.
    const struct
    {
        const char* text;
        bool found;
        const char* host;
        int port;
    } cases[] = {
        {"http://proxy.test:3128/", true, "proxy.test", 3128},
        {"http://u:p@[::1]:8080", true, "::1", 8080},
        {"https://secure.test", true, "secure.test", 80},
        {"proxy.test:8080", true, "proxy.test", 8080},
        {"proxy.test", true, "proxy.test", 80},
        {"http=h.test:1 https=k.test:2", true, "h.test", 1},
        {"socks5://s.test:1080", false, "", 0},
        {"ftp=f.test:21", false, "", 0},
        {"http://:99", false, "", 0},
    };
    // Cleared so that a row expected to find nothing is not answered by another variable.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
    for (const auto& c : cases)
    {
        ::setenv("http_proxy", c.text, 1);
        std::string host;
        int port = 0;
        EXPECT_EQ(Preferences::systemProxy(host, port), c.found) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    ::unsetenv("http_proxy");

    // Start values that no parse below would produce, to show that text without a usable entry
    // leaves the host alone.
    std::string host = "kept";
    int port = 1;
    Preferences::parseProxyList("", host, port);
    Preferences::parseProxyList("a b", host, port);
    EXPECT_EQ(host, "kept");
    Preferences::parseProxyList("http=x:81", host, port);
    EXPECT_EQ(host, "x");
    EXPECT_EQ(port, 81);
    // The port falls back to 80 and does not stay at the 81 of the call before.
    Preferences::parseProxyList("http=y", host, port);
    EXPECT_EQ(port, 80);
}

} // namespace
