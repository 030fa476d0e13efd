// The options window: every page's controls show the stored settings and
// write back what the user changed, kept across a restart; the checks and
// their texts; the desktop's autostart entry; device lists with the system
// default first and a note for a device that went away; the proxy host field
// taking names and addresses; a password change that cannot undo an earlier
// failure of the same apply.
#include "OptionsFixture.h"

#include "tests/peers/process/TempDir.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"

#include <QFile>
#include <QProcess>
#include <QValidator>

using namespace dlgtest;

namespace {

// One setting taken through its whole life. The loop at the end of the test runs the members in
// the order they are declared: seed the store, look at a first window, edit it, read the store
// through a new Preferences object, look at a second window.
struct RoundTrip
{
    const char* name;
    // The row in the page list, which is not always the page id: row 6 is the page with id 7.
    int page;
    // Also receives the fixture, for values that do not come from Preferences, such as the core's
    // display name or a raw entry in mem.
    std::function<void(Options&, Preferences&)> seed;
    std::function<bool(OptionsFormImpl&)> showsSeed;
    std::function<void(OptionsFormImpl&)> edit;
    // Runs on a Preferences object created after the apply, so it passes only if the edit reached
    // the store and was not merely kept in memory.
    std::function<bool(Preferences&)> stored;
    std::function<bool(OptionsFormImpl&)> showsEdit;
};

class OptionsRoundTrip : public Options
{
public:
    // Converted to unsigned so that the shifts and masks below work on plain bits, whatever the
    // sign of the stored int.
    static std::uint32_t flags(Preferences& p) { return static_cast<std::uint32_t>(static_cast<IUserPreferences&>(p).ctrlFlags()); }
    static bool userBit(Preferences& p, int n) { return (flags(p) >> n) & 1u; }
    static void setUserBit(Preferences& p, int n, bool on)
    {
        std::uint32_t f = flags(p);
        // Changes one bit and leaves the others: with bits 10 and 11 set (0xC00), clearing bit 10
        // leaves 0x800.
        f = on ? (f | (1u << n)) : (f & ~(1u << n));
        static_cast<IUserPreferences&>(p).setCtrlFlags(static_cast<int>(f));
    }
};

// Table-driven: each entry is seeded, edited, applied and reloaded by the same loop below. To
// cover another setting, add an entry whose edit differs from its seed; otherwise Apply stays
// disabled and the case fails.
TEST_F(OptionsRoundTrip, EveryPageLoadsTheStoredSettingsAndWritesBackTheEdits)
{
    vxtest::TempDir dir;
    const QString tone = QString::fromStdString(dir.file("ring.wav"));
    // The file has to exist, because a path with no file behind it is not stored as a ringtone. An
    // empty file is enough; the temporary QFile closes it again at the end of the statement.
    QFile(tone).open(QIODevice::WriteOnly);
    const RoundTrip cases[] = {
        {"start minimized", 0, [](Options&, Preferences& p) { static_cast<IAppPreferences&>(p).setAppCtrlFlags(4); },
         [](OptionsFormImpl& w) { return w.mStartMinimizedCheckBox->isChecked(); },
         [](OptionsFormImpl& w) { w.mStartMinimizedCheckBox->setChecked(false); },
         [](Preferences& p) { return !static_cast<IAppPreferences&>(p).startMinimized(); },
         [](OptionsFormImpl& w) { return !w.mStartMinimizedCheckBox->isChecked(); }},
        {"tip of the day", 0, [](Options&, Preferences& p) { p.setShowTip(true); },
         [](OptionsFormImpl& w) { return w.mDisplay_TipOfTheDayCheckBox->isChecked(); },
         [](OptionsFormImpl& w) { w.mDisplay_TipOfTheDayCheckBox->setChecked(false); },
         [](Preferences& p) { return !p.showTip(); },
         [](OptionsFormImpl& w) { return !w.mDisplay_TipOfTheDayCheckBox->isChecked(); }},
        {"away when idle", 0,
         [](Options&, Preferences& p) {
             // With the bit off, the minutes field is disabled but still shows the stored 20, so
             // the two settings are loaded independently.
             setUserBit(p, 10, false);
             p.setAwayIdleMinutes(20);
         },
         [](OptionsFormImpl& w) {
             return !w.mStatusCheckBox1->isChecked() && !w.mTimeoutSecLineEdit->isEnabled() &&
                    w.mTimeoutSecLineEdit->text() == "20";
         },
         [](OptionsFormImpl& w) {
             // The box comes first, as it would for a user, who cannot type in the field while it
             // is disabled.
             w.mStatusCheckBox1->setChecked(true);
             w.mTimeoutSecLineEdit->setText(QStringLiteral("45"));
         },
         [](Preferences& p) { return userBit(p, 10) && p.awayIdleMinutes() == 45; },
         [](OptionsFormImpl& w) { return w.mStatusCheckBox1->isChecked() && w.mTimeoutSecLineEdit->text() == "45"; }},
        {"busy in full screen", 0, [](Options&, Preferences& p) { setUserBit(p, 11, false); },
         [](OptionsFormImpl& w) { return !w.mStatusCheckBox2->isChecked(); },
         [](OptionsFormImpl& w) { w.mStatusCheckBox2->setChecked(true); },
         [](Preferences& p) { return userBit(p, 11); },
         [](OptionsFormImpl& w) { return w.mStatusCheckBox2->isChecked(); }},
        {"double click", 0, [](Options&, Preferences& p) { p.setBuddyDoubleClickBehavior(0); },
         [](OptionsFormImpl& w) { return w.mMakeACallRadioButton->isChecked(); },
         [](OptionsFormImpl& w) { w.mSendTextMessageRadioButton->click(); },
         [](Preferences& p) { return p.buddyDoubleClickBehavior() == 1; },
         [](OptionsFormImpl& w) { return w.mSendTextMessageRadioButton->isChecked(); }},
        {"display name", 1, [](Options& t, Preferences&) { t.core.shownName = "Alice"; },
         [](OptionsFormImpl& w) { return w.mDisplayNameLineEdit->text() == "Alice"; },
         [](OptionsFormImpl& w) { w.mDisplayNameLineEdit->setText(QStringLiteral("  Alice\nin Wonderland ")); },
         [](Preferences&) { return true; },
         [](OptionsFormImpl& w) { return w.mDisplayNameLineEdit->text() == "Alice in Wonderland"; }},
        {"message history", 1, [](Options&, Preferences& p) { setUserBit(p, 13, true); },
         [](OptionsFormImpl& w) { return w.mPersonalCheckBox3->isChecked(); },
         [](OptionsFormImpl& w) { w.mPersonalCheckBox3->setChecked(false); },
         [](Preferences& p) { return !userBit(p, 13); },
         [](OptionsFormImpl& w) { return !w.mPersonalCheckBox3->isChecked(); }},
        {"automatic sign-in", 1,
         [](Options&, Preferences& p) {
             // The account and password are stored with false, so both boxes start clear. The edit
             // then ticks only automatic sign-in, and the checks expect "remember me" to follow it
             // into the store and the next window.
             p.setAccountId("alice@mail.test", false);
             p.setPassword("secret", false);
             p.setSignMeInAutomatically(false);
         },
         [](OptionsFormImpl& w) { return !w.mSignMeInAutomaticallyCheckBox->isChecked() && !w.mRememberMeCheckBox->isChecked(); },
         [](OptionsFormImpl& w) { w.mSignMeInAutomaticallyCheckBox->setChecked(true); },
         [](Preferences& p) { return p.signMeInAutomatically() && p.rememberMe(); },
         [](OptionsFormImpl& w) { return w.mSignMeInAutomaticallyCheckBox->isChecked() && w.mRememberMeCheckBox->isChecked(); }},
        {"event pop-ups and sounds", 3,
         [](Options&, Preferences& p) { static_cast<IUserPreferences&>(p).setCtrlFlags(0); },
         [](OptionsFormImpl& w) {
             // All flags are 0 here, so each of the boxes must be clear; one wired to the wrong
             // bit or read inverted would show up at once.
             for (int i = 0; i < 6; ++i)
                 if (w.mPlaySoundCheckBoxes[i]->isChecked() || w.mDisplayPopupCheckBoxes[i]->isChecked())
                     return false;
             return !w.mEventsCheckBox1->isChecked();
         },
         [](OptionsFormImpl& w) {
             // Six sounds, three pop-ups and the single events box make ten controls for ten bits.
             // The stored value must be exactly bits 0 to 9, or 0x3FF, so the comparison also
             // fails if an apply sets a bit that belongs to another page.
             for (int i = 0; i < 6; ++i)
                 w.mPlaySoundCheckBoxes[i]->setChecked(true);
             for (int i = 0; i < 3; ++i)
                 w.mDisplayPopupCheckBoxes[i]->setChecked(true);
             w.mEventsCheckBox1->setChecked(true);
         },
         [](Preferences& p) { return flags(p) == ((1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (0xFu << 4) | (3u << 8)); },
         [](OptionsFormImpl& w) { return w.mPlaySoundCheckBoxes[5]->isChecked() && w.mDisplayPopupCheckBoxes[2]->isChecked(); }},
        {"custom ringtone", 3, [](Options&, Preferences& p) { setUserBit(p, 15, false); },
         [](OptionsFormImpl& w) { return !w.mSetCustomRingtoneCheckBox->isChecked() && !w.mRingTonePathLineEdit->isEnabled(); },
         [tone](OptionsFormImpl& w) {
             // Ticking the box enables the path field, which the seed check found disabled.
             w.mSetCustomRingtoneCheckBox->setChecked(true);
             w.mRingTonePathLineEdit->setText(tone);
         },
         [tone](Preferences& p) { return userBit(p, 15) && p.ringtoneFilename() == tone.toStdString(); },
         [tone](OptionsFormImpl& w) { return w.mRingTonePathLineEdit->isEnabled() && w.mRingTonePathLineEdit->text() == tone; }},
        {"sound devices", 4,
         [](Options&, Preferences& p) {
             // The seeds cover the three device modes: 0 selects the device stored by name, 1 the
             // system default at index 0, and 2 the "All devices" entry of the ringing list.
             p.setWavInDeviceMode(0);
             p.setWaveInDeviceName("Mic B");
             p.setWavOutDeviceMode(1);
             p.setRingOutDeviceMode(2);
             p.setWaveOutRingingDeviceName("Out A");
         },
         [](OptionsFormImpl& w) {
             return w.mMicrophoneComboBox->currentText() == "Mic B" && w.mSpeakerComboBox->currentIndex() == 0 &&
                    w.mRingingComboBox->currentText() == "All devices";
         },
         [](OptionsFormImpl& w) {
             // Index 0 is the system default, so the named devices start at 1: speaker index 2 is
             // "Out B" and ringing index 1 is "Out A".
             w.mMicrophoneComboBox->setCurrentIndex(0);
             w.mSpeakerComboBox->setCurrentIndex(2);
             w.mRingingComboBox->setCurrentIndex(1);
             // QComboBox emits activated only when a user picks an entry, not on setCurrentIndex,
             // so the handler is called by hand. Without it the form would not hear of the new
             // choices.
             w.comboBox_Activated(0);
         },
         [](Preferences& p) {
             // Going back to the default stores mode 1 and also empties the device name, so the
             // old "Mic B" does not linger in the store.
             return p.wavInDeviceMode() == 1 && p.waveInDeviceName().empty() && p.wavOutDeviceMode() == 0 &&
                    p.waveOutDeviceName() == "Out B" && p.ringOutDeviceMode() == 0 &&
                    p.waveOutRingingDeviceName() == "Out A";
         },
         [](OptionsFormImpl& w) {
             return w.mMicrophoneComboBox->currentIndex() == 0 && w.mSpeakerComboBox->currentText() == "Out B" &&
                    w.mRingingComboBox->currentText() == "Out A";
         }},
        {"proxy server", 5,
         [](Options&, Preferences& p) { p.setUserProxy(1, "proxy.corp.example", 3128, true, "CORP\\alice", "pw1"); },
         [](OptionsFormImpl& w) {
             return w.mProxyTypeConnectionComboBox->currentIndex() == 1 && w.mProxyHostLineEdit->text() == "proxy.corp.example" &&
                    w.mProxyPortLineEdit->text() == "3128" && w.mAuthPorxyCheckBox->isChecked() &&
                    w.mProxyUserNameLineEdit->text() == "CORP\\alice" && w.mPassWordLineEdit->text() == "pw1";
         },
         [](OptionsFormImpl& w) {
             // An address replaces the host name. Authentication is switched off and its two
             // fields are emptied, since a user name left without its password is refused by the
             // apply.
             w.mProxyHostLineEdit->setText(QStringLiteral("10.0.0.7"));
             w.mProxyPortLineEdit->setText(QStringLiteral("8080"));
             w.mAuthPorxyCheckBox->setChecked(false);
             w.mProxyUserNameLineEdit->clear();
             w.mPassWordLineEdit->clear();
         },
         [](Preferences& p) {
             // proxySettings() answers through its three reference parameters and says nothing
             // about authentication, which is asked for separately.
             bool use = false;
             std::string host;
             int port = 0;
             p.proxySettings(use, host, port);
             return use && host == "10.0.0.7" && port == 8080 && !p.userProxyEnableAuth();
         },
         [](OptionsFormImpl& w) { return w.mProxyHostLineEdit->text() == "10.0.0.7" && !w.mAuthPorxyCheckBox->isChecked(); }},
        {"connection type", 5, [](Options&, Preferences& p) { p.setNetworkType(3); },
         [](OptionsFormImpl& w) { return w.mNetworkType3RadioButton->isChecked(); },
         [](OptionsFormImpl& w) { w.mNetworkType1RadioButton->click(); },
         [](Preferences& p) { return static_cast<Velmar::IVelmarPreferences&>(p).networkType(3, nullptr) == 1; },
         [](OptionsFormImpl& w) { return w.mNetworkType1RadioButton->isChecked(); }},
        {"SIP profile", 6,
         [](Options& t, Preferences& p) {
             // Written straight into the store, where the restart() after the seed picks it up.
             // Without this entry the page list has no SIP profile row, and row 6 could not be
             // opened.
             t.mem.ints["enableAltUserAgent"] = 1;
             p.setAltUserAgentRealm("pstn.example");
             p.setAltUserAgentUserId("1001");
             p.setAltUserAgentPassword("alt-pw");
         },
         [](OptionsFormImpl& w) {
             return w.currentPageId() == 7 && w.mAltRealmLineEdit->text() == "pstn.example" &&
                    w.mAltAccountIdLineEdit->text() == "1001" && w.mAltPasswordLineEdit->text() == "alt-pw";
         },
         [](OptionsFormImpl& w) {
             // The blanks around the address are part of the test: they must be gone both in the
             // store and in the reopened window.
             w.mAltSipUriLineEdit->setText(QStringLiteral(" sip:1001@pstn.example "));
             w.mAltProxyLineEdit->setText(QStringLiteral("sip:gw.pstn.example"));
         },
         [](Preferences& p) {
             // The password was seeded and not edited, so this also shows that applying the page
             // writes an untouched field back unchanged.
             return p.altUserAgentUserUri() == "sip:1001@pstn.example" &&
                    p.altUserAgentOutboundProxy() == "sip:gw.pstn.example" && p.altUserAgentPassword() == "alt-pw";
         },
         [](OptionsFormImpl& w) { return w.mAltSipUriLineEdit->text() == "sip:1001@pstn.example"; }},
    };
    for (const RoundTrip& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The last case's window must be gone before the store beneath it is emptied.
        window.reset();
        // Assigned in place, so the reference inside the current SharedStore stays valid until
        // restart() replaces that object. The tip setting from SetUp is lost with the old contents
        // and has to be written again.
        mem = MemoryStore();
        mem.ints["showTip"] = 0;
        // The core lives through all cases, so a name set by one of them would otherwise show up
        // in the next.
        core.shownName = "Tester";
        core.calls.clear();
        restart();
        c.seed(*this, *prefs);
        // A second start after seeding makes the window load what the store holds, not values
        // still cached in the object that wrote them.
        restart();
        OptionsFormImpl& w = open(c.page);
        // Checked before the edit: loading the controls must not count as a change. If it did, the
        // enabled button in apply() would prove nothing.
        EXPECT_FALSE(w.mApplyPushButton->isEnabled()) << "nothing differs yet";
        EXPECT_TRUE(c.showsSeed(w));
        c.edit(w);
        apply();
        EXPECT_TRUE(w.applyPassed()) << messages.join('|').toStdString();
        EXPECT_FALSE(w.mApplyPushButton->isEnabled()) << "a passed apply is the new starting point";
        // The Preferences object that w points to is destroyed here, so w is not touched again;
        // open() below deletes it.
        restart();
        EXPECT_TRUE(c.stored(*prefs));
        OptionsFormImpl& again = open(c.page);
        EXPECT_TRUE(c.showsEdit(again));
        EXPECT_FALSE(again.mApplyPushButton->isEnabled());
    }
}

// Each case breaks one rule and clicks OK. The windows open on page 0 although many of the fields
// lie on other pages: the form holds its pages together, and an apply checks them all.
TEST_F(Options, EveryCheckShowsItsTextAndKeepsTheWindowOpen)
{
    // The password cases rely on "secret" being the password on record: "guess" fails against it,
    // while "secret" lets the later checks be reached.
    prefs->setAccountId("alice@mail.test", true);
    prefs->setPassword("secret", true);
    struct Case
    {
        const char* name;
        std::function<void(Options&, OptionsFormImpl&)> edit;
        // The text without its caption; the loop puts "Error Message: " in front.
        const char* message;
    } cases[] = {
        {"empty display name", [](Options&, OptionsFormImpl& w) { w.mDisplayNameLineEdit->setText(QStringLiteral(" \n ")); },
         "You must choose a display name."},
        {"refused display name",
         [](Options& t, OptionsFormImpl& w) {
             // OptionsCore keeps the old name for a nonzero result. The loop sets nameResult back
             // to 0 before the next case.
             t.core.nameResult = 3;
             w.mDisplayNameLineEdit->setText(QStringLiteral("Nope"));
         },
         "Set display name failed, please try later."},
        {"proxy user without password",
         [](Options&, OptionsFormImpl& w) {
             // Calls the slot directly in place of opening the list; type 1 makes the proxy fields
             // usable. Server and port are empty here as well, yet only the credentials message is
             // expected, so that check has to come first and end the proxy checks.
             w.mProxyTypeConnectionComboBox_highlighted(1);
             w.mAuthPorxyCheckBox->setChecked(true);
             w.mProxyUserNameLineEdit->setText(QStringLiteral("bob"));
         },
         "Please input Use ID and Password both."},
        {"proxy credentials without server",
         [](Options&, OptionsFormImpl& w) {
             // User name and password are both given, so the credentials check passes and the
             // empty server and port are what is reported.
             w.mProxyTypeConnectionComboBox_highlighted(1);
             w.mAuthPorxyCheckBox->setChecked(true);
             w.mProxyUserNameLineEdit->setText(QStringLiteral("bob"));
             w.mPassWordLineEdit->setText(QStringLiteral("pw"));
         },
         "Please input Server and Port both."},
        {"proxy host without port",
         [](Options&, OptionsFormImpl& w) {
             w.mProxyTypeConnectionComboBox_highlighted(1);
             w.mProxyHostLineEdit->setText(QStringLiteral("proxy.example"));
         },
         "Please input Server and Port both."},
        {"old password missing", [](Options&, OptionsFormImpl& w) { w.mNewPasswordLineEdit->setText(QStringLiteral("n3wpass")); },
         "Please enter your old password."},
        {"old password not ASCII", [](Options&, OptionsFormImpl& w) { w.mOldPasswordLineEdit->setText(QString::fromUtf8("s\xC3\xA9")); },
         "The OLD password you entered contains double bytes characters \n(eg. Chinese, Japanese, Korean, etc.). "
         "Please try a different password."},
        {"old password wrong", [](Options&, OptionsFormImpl& w) { w.mOldPasswordLineEdit->setText(QStringLiteral("guess")); },
         "Your old password did not match with our record.    \n\nPlease try again."},
        {"new password missing", [](Options&, OptionsFormImpl& w) { w.mOldPasswordLineEdit->setText(QStringLiteral("secret")); },
         "Please enter a new password."},
        {"new password short",
         [](Options&, OptionsFormImpl& w) {
             // Five characters, one below the minimum of six. Both entries are equal, so no other
             // rule is broken.
             w.mOldPasswordLineEdit->setText(QStringLiteral("secret"));
             w.mNewPasswordLineEdit->setText(QStringLiteral("12345"));
             w.mReEnterNewPasswordLineEdit->setText(QStringLiteral("12345"));
         },
         "The password needs to have minimum 6 characters.    \n\nPlease try again."},
        {"entries differ",
         [](Options&, OptionsFormImpl& w) {
             // Both entries are six characters long and so pass the length check; they differ in
             // the last digit only.
             w.mOldPasswordLineEdit->setText(QStringLiteral("secret"));
             w.mNewPasswordLineEdit->setText(QStringLiteral("123456"));
             w.mReEnterNewPasswordLineEdit->setText(QStringLiteral("123457"));
         },
         "Your password entries must match.    \n\nPlease try again."},
        {"new password not ASCII",
         [](Options&, OptionsFormImpl& w) {
             // Eight characters and the same text twice, so length and match are in order and only
             // the non-ASCII letter can be the reason for the refusal.
             w.mOldPasswordLineEdit->setText(QStringLiteral("secret"));
             w.mNewPasswordLineEdit->setText(QString::fromUtf8("p\xC3\xA4sswort"));
             w.mReEnterNewPasswordLineEdit->setText(QString::fromUtf8("p\xC3\xA4sswort"));
         },
         "The NEW password you entered contains double bytes characters \n(eg. Chinese, Japanese, Korean, etc.). "
         "Please try a different password."},
    };
    // Result codes of the core with the text shown for each. Unlike the cases above, these need
    // input that passes the window's own checks, or the core would not be asked.
    const std::pair<int, const char*> refusals[] = {
        {1, "Failed to authenticate.\n\nPlease try again."},
        {2, "Account is gone.\n\nPlease log back in."},
        {4, "The format of the new password is inaccurate. \n\nPlease try again."},
        {7, "Server error.\n\nPlease try again later."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Core and message list are shared by the cases, so what the last one left behind is
        // cleared before the window opens.
        core.nameResult = 0;
        messages.clear();
        OptionsFormImpl& w = open(0);
        c.edit(*this, w);
        w.mSaveButton->click();
        // Compares the whole list, so a second message from the same click fails the case too.
        EXPECT_EQ(messages, QStringList{QStringLiteral("Error Message: ") + QString::fromUtf8(c.message)});
        EXPECT_FALSE(w.applyPassed());
        EXPECT_TRUE(w.isVisible()) << "OK does not close after a failed check";
        // A failed apply does not become the new starting point: the edit still differs from what
        // is stored, and the user can correct it and try again.
        EXPECT_TRUE(w.mApplyPushButton->isEnabled());
    }
    for (const auto& [code, text] : refusals)
    {
        SCOPED_TRACE(code);
        core.passwordResult = code;
        messages.clear();
        OptionsFormImpl& w = open(2);
        // The same old password is accepted in each round, which holds only if a refused change
        // leaves the stored password as it was.
        w.mOldPasswordLineEdit->setText(QStringLiteral("secret"));
        w.mNewPasswordLineEdit->setText(QStringLiteral("n3wpass"));
        w.mReEnterNewPasswordLineEdit->setText(QStringLiteral("n3wpass"));
        w.mSaveButton->click();
        EXPECT_EQ(messages, QStringList{QStringLiteral("Error Message: ") + QString::fromUtf8(text)});
        EXPECT_TRUE(w.isVisible());
    }
    // The calls add up over all the windows above. The blank name was stopped before the core,
    // "Nope" was sent and refused, and in the other cases the name was unchanged and so not sent.
    EXPECT_TRUE(core.callsOf("setDisplayName").size() == 1) << "only the refused name reached the core";
}

// Two steps of one apply with opposite results: the display name fails first, then the password
// change succeeds. The overall result has to stay failed, or OK would close the window over an
// unsaved name.
TEST_F(Options, APasswordChangeDoesNotUndoAnEarlierFailureOfTheSameApply)
{
    prefs->setAccountId("alice@mail.test", true);
    prefs->setPassword("secret", true);
    OptionsFormImpl& w = open(2);
    // Only blanks, which count as an empty name after trimming.
    w.mDisplayNameLineEdit->setText(QStringLiteral("   "));
    w.mOldPasswordLineEdit->setText(QStringLiteral("secret"));
    w.mNewPasswordLineEdit->setText(QStringLiteral("n3wpass"));
    w.mReEnterNewPasswordLineEdit->setText(QStringLiteral("n3wpass"));
    w.mSaveButton->click();
    // Exactly one message: the successful password change must not add another through
    // showMessage.
    EXPECT_EQ(messages, QStringList{"Error Message: You must choose a display name."});
    EXPECT_EQ(core.callsOf("changePassword").size(), 1u) << "the password step still ran";
    EXPECT_EQ(signInPassword, "n3wpass") << "the sign-in panel has the new password";
    EXPECT_FALSE(w.applyPassed());
    EXPECT_TRUE(w.isVisible());
}

TEST_F(Options, OkWithoutChangesClosesWithoutWritingAndIdleMinutesBelowOneBecomeOne)
{
    OptionsFormImpl& w = open(0);
    // Copied after the window has opened, so the comparison covers just what the click on OK does.
    // Integers and texts are compared separately below.
    const MemoryStore before = mem;
    w.mSaveButton->click();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(mem.ints, before.ints);
    EXPECT_EQ(mem.texts, before.texts);

    for (const char* typed : {"", "0"})
    {
        OptionsFormImpl& again = open(0);
        again.mStatusCheckBox1->setChecked(true);
        // In the second round the box is already stored as ticked and the minutes as 1, so only
        // the "0" typed here differs and enables Apply.
        again.mTimeoutSecLineEdit->setText(QString::fromLatin1(typed));
        apply();
        // The correction shows in the field itself and reaches the running timeout, 1 * 60000 ms,
        // as well as the store.
        EXPECT_EQ(again.mTimeoutSecLineEdit->text(), "1") << typed;
        EXPECT_EQ(awayMs, 60000);
        EXPECT_EQ(user().awayIdleMinutes(), 1);
    }
}

// The box follows the entry file on disk rather than the stored flag alone. The first half goes
// through the window for a path with a space; the second half calls the autostart functions
// directly for paths that need escaping.
TEST_F(Options, RunAtStartUpIsADesktopAutostartEntryOfTheProgram)
{
    // Flag set but no entry: the box opens unchecked.
    app().setAppCtrlFlags(2);
    OptionsFormImpl& w = open(0);
    EXPECT_FALSE(w.mAutoRunCheckBox->isChecked());
    w.mAutoRunCheckBox->setChecked(true);
    apply();
    // Asserted, because the validation and the reading below need the file.
    ASSERT_TRUE(QFile::exists(autostart::entryPath()));
    EXPECT_TRUE(autostart::isEnabled());
    QProcess validate;
    // Runs the external desktop-file-validate tool, which must be installed: if it cannot start,
    // waitForFinished() returns false and the test ends at the next line.
    validate.start(QStringLiteral("desktop-file-validate"), {autostart::entryPath()});
    ASSERT_TRUE(validate.waitForFinished(30000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    QFile entry(autostart::entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    // The space in the program path calls for quotes. The line break is part of the text looked
    // for, so nothing may follow the closing quote.
    EXPECT_TRUE(entry.readAll().contains("Exec=\"/opt/Vem Vox/bin/vemvox\"\n"));
    restart();
    EXPECT_TRUE(open(0).mAutoRunCheckBox->isChecked());
    // This is the window opened in the line above, reached through the fixture. Clearing the box
    // has to remove the file and the stored flag together.
    window->mAutoRunCheckBox->setChecked(false);
    apply();
    EXPECT_FALSE(QFile::exists(autostart::entryPath()));
    EXPECT_FALSE(app().runAtStartup());

    // Paths with the characters a desktop entry must escape.
    const std::pair<const char*, const char*> paths[] = {
        {"/usr/bin/vemvox", "/usr/bin/vemvox"},
        {"/opt/a \"b\"/vx", "\"/opt/a \\\\\"b\\\\\"/vx\""},
        {"/opt/$HOME/100%/v`x`", "\"/opt/\\\\$HOME/100%%/v\\\\`x\\\\`\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
    };
    // Two layers of escaping are expected. Inside quotes a backslash goes before a quote, dollar
    // sign, backtick or backslash, and the entry's string format then doubles each backslash. One
    // backslash in a path therefore becomes two and then four in the file, and a dollar sign ends
    // up with two in front. A percent sign is doubled, and a path of plain characters stays
    // unquoted.
    for (const auto& [path, exec] : paths)
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(autostart::execValue(QString::fromLatin1(path)), QString::fromLatin1(exec));
        // Each call replaces the entry of the previous path, so the tool checks this path's file.
        ASSERT_TRUE(autostart::enable(QString::fromLatin1(path)));
        QProcess check;
        check.start(QStringLiteral("desktop-file-validate"), {autostart::entryPath()});
        ASSERT_TRUE(check.waitForFinished(30000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
    }
    // Neither a relative path nor one with a line break is accepted: enable() reports false for
    // both.
    EXPECT_FALSE(autostart::enable(QStringLiteral("relative/vemvox")));
    EXPECT_FALSE(autostart::enable(QStringLiteral("/opt/new\nline")));
}

TEST_F(Options, FromARemovableDriveThereIsNoStartUpEntry)
{
    // Has to be set before open(), which copies it into the setup. The stored flag 2 asks for a
    // start-up entry, and the apply at the end must still not create one.
    removable = true;
    app().setAppCtrlFlags(2);
    OptionsFormImpl& w = open(0);
    // A plain OptionsForm supplies the position the run-at-start-up box has in the unmodified
    // layout. The temporary form lives to the end of the statement, and pos() is copied before it
    // goes.
    const QPoint first = OptionsForm(nullptr).mAutoRunCheckBox->pos();
    EXPECT_TRUE(w.mAutoRunCheckBox->isHidden());
    EXPECT_EQ(w.mStartMinimizedCheckBox->pos(), first) << "start minimized takes the first line";
    // Toggled only to have a change, so that Apply can be clicked and the absence of the entry
    // means something.
    w.mStartMinimizedCheckBox->toggle();
    apply();
    EXPECT_FALSE(QFile::exists(autostart::entryPath()));
}

TEST_F(Options, DeviceListsStartWithTheSystemDefaultAndAMissingDeviceIsNoted)
{
    // "USB Headset" is not among the fixture's inputs, while "Out B" is among its outputs: one
    // stored device has gone and the other is still there.
    prefs->setWavInDeviceMode(0);
    prefs->setWaveInDeviceName("USB Headset");
    prefs->setRingOutDeviceMode(0);
    prefs->setWaveOutRingingDeviceName("Out B");
    OptionsFormImpl& w = open(4);
    EXPECT_EQ(w.currentPageId(), 4);
    EXPECT_EQ(w.mMicrophoneComboBox->itemText(0), "System default device");
    // The default plus "Mic A" and "Mic B"; the missing device gets no row of its own.
    EXPECT_EQ(w.mMicrophoneComboBox->count(), 3);
    EXPECT_EQ(w.mMicrophoneComboBox->currentIndex(), 0) << "the missing device falls back to the default";
    EXPECT_FALSE(w.mDeviceNoteTextLabel->isHidden());
    EXPECT_TRUE(w.mDeviceNoteTextLabel->text().contains("USB Headset"));
    // The ringing list has its extra entry last, after the default at 0 and two devices at 1 and
    // 2.
    EXPECT_EQ(w.mRingingComboBox->itemText(3), "All devices");
    EXPECT_EQ(w.mRingingComboBox->currentText(), "Out B");
    // Applying keeps the default, and the voice engine is told.
    w.mSpeakerComboBox->setCurrentIndex(1);
    // Stands in for the activated signal, which a change of index from code does not send.
    w.comboBox_Activated(1);
    apply();
    // The microphone box was not touched, yet the mode goes from 0 to 1: the fallback shown on the
    // page is what an apply stores.
    EXPECT_EQ(prefs->wavInDeviceMode(), 1);
    EXPECT_EQ(audio.changes, 1);
    // An empty name stands for the system default. Both names arrive in the one call counted
    // above.
    EXPECT_EQ(audio.recording, "");
    EXPECT_EQ(audio.playback, "Out A");

    // No input device at all: said on the page, and the window still opens.
    inputs.clear();
    // Opened anew because the device lists are copied into the setup. With no inputs, the default
    // is the only row left.
    OptionsFormImpl& none = open(4);
    EXPECT_TRUE(none.mDeviceNoteTextLabel->text().contains("No microphone device detected"));
    EXPECT_EQ(none.mMicrophoneComboBox->count(), 1);
}

TEST_F(Options, TheProxyHostTakesNamesAndAddresses)
{
    OptionsFormImpl& w = open(5);
    const QValidator* v = w.mProxyHostLineEdit->validator();
    // Asserted since the loop calls through the pointer.
    ASSERT_NE(v, nullptr);
    struct Case
    {
        const char* text;
        // False covers both Invalid and Intermediate, because the loop compares with Acceptable
        // alone. The IPv6 address is taken with and without brackets; a scheme, a space or an at
        // sign is not.
        bool acceptable;
    } cases[] = {{"proxy", true},      {"proxy.corp.example", true}, {"10.0.0.7", true},   {"[2001:db8::1]", true},
                 {"::1", true},        {"my-proxy_1.lan", true},     {"a@b.c", false},     {"proxy host", false},
                 {"http://proxy", false}};
    for (const Case& c : cases)
    {
        // validate() takes its text and position by non-const reference, so each needs a variable
        // of its own.
        QString text = QString::fromLatin1(c.text);
        int pos = 0;
        EXPECT_EQ(v->validate(text, pos) == QValidator::Acceptable, c.acceptable) << c.text;
    }
}

// Walks through links between controls in one go: page rows and ids, the two sign-in boxes, the
// proxy type and its authentication box, and at last a window opened while signed out. The steps
// build on each other, so their order matters.
TEST_F(Options, PagesSignInLinkageAndSignedOut)
{
    prefs->setAccountId("alice@mail.test", true);
    OptionsFormImpl& w = open(1);
    EXPECT_TRUE(w.mRememberMeCheckBox->isChecked());
    EXPECT_EQ(w.pageList()->count(), 6) << "no SIP profile row unless the setting asks for it";
    EXPECT_EQ(w.currentPageId(), 1);
    // From row 5 on, rows and ids part: this row has id 6. Code that takes one for the other picks
    // the wrong page.
    w.pageList()->setCurrentRow(5);
    EXPECT_EQ(w.currentPageId(), 6);
    // Sign-in boxes lead each other.
    w.mSignMeInAutomaticallyCheckBox->setChecked(true);
    // The link works in both directions: automatic sign-in needs a remembered account and so ticks
    // this box, and clearing this box takes automatic sign-in away again.
    EXPECT_TRUE(w.mRememberMeCheckBox->isChecked());
    w.mRememberMeCheckBox->setChecked(false);
    EXPECT_FALSE(w.mSignMeInAutomaticallyCheckBox->isChecked());
    apply();
    // Filled by the updateSignInPanel callback; account and password arrive empty, although the
    // account was stored before.
    EXPECT_EQ(panel, (QStringList{"forget", "", ""})) << "the sign-in panel forgets the account";
    // Proxy type back to automatic keeps the stored authentication setting.
    w.mProxyTypeConnectionComboBox_highlighted(1);
    w.mAuthPorxyCheckBox->setChecked(true);
    w.mProxyTypeConnectionComboBox_highlighted(0);
    // Type 0 clears and disables the box on screen only. The choice made under type 1 is
    // remembered and comes back with it below.
    EXPECT_FALSE(w.mAuthPorxyCheckBox->isChecked());
    EXPECT_FALSE(w.mAuthPorxyCheckBox->isEnabled());
    w.mProxyTypeConnectionComboBox_highlighted(1);
    EXPECT_TRUE(w.mAuthPorxyCheckBox->isChecked());

    // Signed out: the per-user controls are off, their bits stay as stored.
    static_cast<IUserPreferences&>(*prefs).setCtrlFlags(1 << 13);
    restart();
    // Replaces the first window, so w is no longer valid from here.
    OptionsFormImpl& out = open(0, false);
    EXPECT_FALSE(out.mPersonalCheckBox3->isEnabled());
    // The setup does pass the name "Tester"; a signed-out window leaves the field empty all the
    // same.
    EXPECT_TRUE(out.mDisplayNameLineEdit->text().isEmpty());
    EXPECT_FALSE(out.mApplyPushButton->isEnabled());
    // Inverts whatever is loaded, so there is a change to apply whichever state was stored.
    out.mStartMinimizedCheckBox->setChecked(!out.mStartMinimizedCheckBox->isChecked());
    apply();
    // Read from the raw store: the value is still 8192. An apply that wrote the disabled boxes
    // back as clear would have lost the bit.
    EXPECT_EQ(mem.ints["CtrlFlags"], 1 << 13);
    // Signing in while the window is open fills the name and enables the controls.
    out.disableLogoutUserSetting(false);
    EXPECT_TRUE(out.mPersonalCheckBox3->isEnabled());
    EXPECT_EQ(out.mDisplayNameLineEdit->text(), "Tester");
    // Filling in the name is loading, not editing, so it must not enable Apply.
    EXPECT_FALSE(out.mApplyPushButton->isEnabled());
}

TEST_F(Options, RingtoneChecks)
{
    vxtest::TempDir dir;
    struct Case
    {
        const char* file;
        qint64 size; // -1: none
        // Whether the path ends up in the store; a refused file leaves an empty name there.
        bool kept;
        // Null when no message is expected.
        const char* warning;
    } cases[] = {
        {"exact.wav", OptionsFormImpl::kMaxWaveBytes, true, nullptr},
        {"big.WAV", OptionsFormImpl::kMaxWaveBytes + 1, false, "Error: Maximum WAVE file size cannot exceed 11MB"},
        {"big.mp3", OptionsFormImpl::kMaxWaveBytes + 1, true, nullptr},
        {"missing.wav", -1, false, "Error: This is not an audio file."},
    };
    // The size limit is inclusive and holds for WAVE files only: kMaxWaveBytes itself passes, one
    // byte more does not, and an mp3 of that size does. "big.WAV" shows that the extension is
    // matched regardless of case.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        const QString path = QString::fromStdString(dir.file(c.file));
        if (c.size >= 0)
        {
            // The inner block closes the file before the window looks at it. The file is only
            // grown to its size and holds no sound, so the check goes by name and size and not by
            // content.
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.resize(c.size);
        }
        messages.clear();
        OptionsFormImpl& w = open(3);
        w.mSetCustomRingtoneCheckBox->setChecked(true);
        w.mRingTonePathLineEdit->setText(path);
        apply();
        EXPECT_TRUE(w.applyPassed()) << "ringtone warnings do not stop the apply";
        // The order of the cases counts here: "exact.wav" was stored just before "big.WAV", so the
        // empty name expected now shows that a refused file clears the old path and does not leave
        // it in place.
        EXPECT_EQ(user().ringtoneFilename(), c.kept ? path.toStdString() : std::string());
        EXPECT_EQ(messages, c.warning ? QStringList{QString::fromLatin1(c.warning)} : QStringList());
        EXPECT_EQ(w.mRingTonePathLineEdit->text(), path) << "the field keeps what the user typed";
    }
    // A folder is no audio file either.
    messages.clear();
    OptionsFormImpl& w = open(3);
    w.mSetCustomRingtoneCheckBox->setChecked(true);
    // The folder exists, so a check for existence alone would let it through.
    w.mRingTonePathLineEdit->setText(QString::fromStdString(dir.path()));
    apply();
    EXPECT_EQ(messages, QStringList{"Error: This is not an audio file."});
}

// Uses the main window of the harness in place of the fixture, because the subject is how that
// window creates, reuses, updates and deletes its single options window, found through instance().
TEST(OptionsFromWindow, OneWindowAtATimeThatKeepsItsPageAndEdits)
{
    mwtest::Harness h;
    MainFormImpl& w = h.make();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
    w.menuItem(266)->trigger();
    OptionsFormImpl* options = OptionsFormImpl::instance();
    ASSERT_NE(options, nullptr);
    EXPECT_TRUE(options->isVisible());
    EXPECT_EQ(options->currentPageId(), 0);
    options->pageList()->setCurrentRow(3);
    // Leaves an unsaved edit, by which the window can be recognised after the second request.
    options->mEventsCheckBox1->toggle();
    // Asked again (the display-name command opens page 1): the same window, as it was.
    w.dialogs().openOptions(1);
    EXPECT_EQ(OptionsFormImpl::instance(), options);
    // The requested page 1 is ignored for a window that is already open, so the user's place is
    // not lost.
    EXPECT_EQ(options->currentPageId(), 3);
    EXPECT_TRUE(options->mApplyPushButton->isEnabled());
    // A call takes the device boxes and the test links away until it ends.
    emit w.incallSwitch(true);
    EXPECT_FALSE(options->mMicrophoneComboBox->isEnabled());
    EXPECT_FALSE(options->tuningWizardLink()->isEnabled());
    emit w.incallSwitch(false);
    EXPECT_TRUE(options->mRingingComboBox->isEnabled());
    // Signing in and out reaches the open window.
    w.dialogs().optionsDisableLogoutUserSetting(true);
    EXPECT_FALSE(options->mPersonalCheckBox3->isEnabled());
    options->mCancelButton->click();
    // The deletion may come only after control returns to the event loop, hence the wait. The
    // options pointer must not be used after this.
    ASSERT_TRUE(waitFor([] { return OptionsFormImpl::instance() == nullptr; })) << "closing deletes the window";
    // An open window goes with the main window.
    w.menuItem(266)->trigger();
    ASSERT_NE(OptionsFormImpl::instance(), nullptr);
    // No wait here: the options window has to be gone by the time the main window's destructor has
    // finished.
    h.window.reset();
    EXPECT_EQ(OptionsFormImpl::instance(), nullptr);
}

} // namespace

#include "SignedInWindow.h"
#include "platform/desktop/Desktop.h"

namespace {

// What an apply changes in the main window shows there at once: offline
// contacts hidden or shown again, the full-screen watch started or ended.
class OptionsLive : public mwtest::SignedInWindow
{
protected:
    // The order matters. The full-screen source may hold a reference to a local variable of the
    // finished test, so it is removed first; the options window goes next, while the main window
    // it came from still exists.
    void TearDown() override
    {
        vx::platform::setFullScreenSourceForTesting(nullptr);
        if (OptionsFormImpl* open = OptionsFormImpl::instance())
            delete open;
        SignedInWindow::TearDown();
    }
    // Opens the window on first use and returns the same one afterwards, so an edit made through
    // one call is still there when apply() asks again.
    OptionsFormImpl& options()
    {
        if (!OptionsFormImpl::instance())
            h.window->menuItem(266)->trigger();
        OptionsFormImpl* open = OptionsFormImpl::instance();
        EXPECT_NE(open, nullptr);
        return *open;
    }
    void apply()
    {
        OptionsFormImpl& o = options();
        ASSERT_TRUE(o.mApplyPushButton->isEnabled()) << "the edit did not enable Apply";
        o.mApplyPushButton->click();
        // The window stays open after an apply, so later steps go on from the newly stored state.
        ASSERT_TRUE(o.applyPassed());
    }
};

TEST_F(OptionsLive, OfflineContactsHideAndShowOnApply)
{
    // The buddies are handed to the core through the set-up callback. Codes 0 and 5 both count as
    // offline in the checks below, and code 1 does not.
    MainFormImpl& w = signedIn([](mwtest::FakeCore& core) {
        core.addBuddy("sip:ann@vx", "Ann", 1);
        core.addBuddy("sip:ben@vx", "Ben", 0);
        core.addBuddy("sip:cyd@vx", "Cyd", 5);
    });
    // The buddy's row in the arrangement shown (null when it has none there).
    auto row = [&](const char* id) -> QTreeWidgetItem* {
        // Looks through the children of each top-level row. Children that are not buddy items fail
        // the cast and are skipped.
        QBuddyTreeView* tree = w.buddyTree();
        for (int g = 0; g < tree->topLevelItemCount(); ++g)
            for (int i = 0; i < tree->topLevelItem(g)->childCount(); ++i)
                if (auto* b = dynamic_cast<QBuddyItem*>(tree->topLevelItem(g)->child(i));
                    b && b->id() == QLatin1String(id))
                    return b;
        return nullptr;
    };
    // Each value differs from the one before, so there is always something to apply. The final
    // true leaves hiding switched on for the late buddy at the end.
    for (bool hide : {true, false, true})
    {
        SCOPED_TRACE(hide ? "hidden" : "shown");
        w.mViewComboBox_activated(0);
        options().mHideOfflineBuddiesCheckBox->setChecked(hide);
        apply();
        // At once in the arrangement shown, and in the others when shown.
        for (int view : {-1, 1, 2, 0})
        {
            SCOPED_TRACE(view);
            // The -1 round looks at the arrangement as the apply left it. Switching views first
            // could refresh the rows and hide a missing update.
            if (view >= 0)
                w.mViewComboBox_activated(view);
            for (const char* id : {"sip:ben@vx", "sip:cyd@vx"})
                if (QTreeWidgetItem* r = row(id))
                    EXPECT_EQ(r->isHidden(), hide) << id;
            ASSERT_NE(row("sip:ann@vx"), nullptr);
            EXPECT_FALSE(row("sip:ann@vx")->isHidden());
        }
        // The loop ends in view 0, where this row has to exist; without this the checks above
        // could all have been skipped.
        ASSERT_NE(row("sip:cyd@vx"), nullptr);
    }
    // The setting stays for the buddies the core reports later.
    h.core->addBuddy("sip:dee@vx", "Dee", 0);
    h.core->buddyUpdated("sip:dee@vx");
    // Waits for the item, since the report need not have been handled when buddyUpdated() returns.
    ASSERT_TRUE(mwtest::waitFor([&] { return w.buddyItem("sip:dee@vx") != nullptr; }));
    EXPECT_TRUE(w.buddyItem("sip:dee@vx")->isHidden());
}

TEST_F(OptionsLive, TheFullScreenWatchFollowsTheSettingOnApply)
{
    bool fullScreen = false;
    // Captures the local flag by reference, so the test can switch full screen on and off;
    // TearDown removes the source before it could be asked again.
    vx::platform::setFullScreenSourceForTesting([&fullScreen](const QWidget*) { return fullScreen; });
    MainFormImpl& w = signedIn();
    w.menuItem(258, w.statusMenu())->trigger(); // Available
    ASSERT_FALSE(w.fullScreenCheckRunning());

    options().mStatusCheckBox2->setChecked(true);
    apply();
    EXPECT_TRUE(w.fullScreenCheckRunning());
    options().mStatusCheckBox2->setChecked(false);
    apply();
    // No status was changed by the watch here, so it ends with the apply itself.
    EXPECT_FALSE(w.fullScreenCheckRunning());

    // Turned off while a full-screen program made the user "Working": the
    // next look makes him available again and the watch ends.
    options().mStatusCheckBox2->setChecked(true);
    apply();
    fullScreen = true;
    // Called directly, so the test does not depend on the timer's interval.
    w.onCheckFullScreenTimer();
    ASSERT_EQ(w.currentStatus().code, 2);
    options().mStatusCheckBox2->setChecked(false);
    apply();
    // The flag is still true at this look: status 1 comes back because the setting is off, not
    // because the full-screen program has gone.
    w.onCheckFullScreenTimer();
    EXPECT_EQ(w.currentStatus().code, 1);
    EXPECT_FALSE(w.fullScreenCheckRunning());
    // And stays so while the program is in front.
    w.onCheckFullScreenTimer();
    // One more look with full screen still reported must not set code 2 again.
    EXPECT_EQ(w.currentStatus().code, 1);
}

} // namespace
