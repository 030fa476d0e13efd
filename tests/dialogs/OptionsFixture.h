/*
 * Puts a real options window on top of doubles that a test can seed and inspect. SetUp clears
 * state kept outside the objects and builds Preferences over the store; open() copies the
 * fixture's fields into an OptionsSetup, shows the window and returns it; what the window reports
 * comes back through callbacks into messages, panel, awayMs and signInPassword. Seed the fields
 * before open(), since it reads them once. The window keeps a raw pointer to the Preferences that
 * restart() replaces, so call open() again before using a window after a restart.
 */
#pragma once

// The options window over preferences in a store that outlives them (a new
// Preferences object over the same store is the program's next start), the
// fake core and a recording audio control.

#include "DialogsFixture.h"

#include "velmar/Vemvox-QT/dialogs/options/AutoStartEntry.h"
#include "velmar/Vemvox-QT/dialogs/options/OptionsFormImpl.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/IAudioControl.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>

namespace dlgtest {

// Forwards to a store the test keeps.
class SharedStore : public RegistryInterface
{
public:
    // Keeps only a reference, so the MemoryStore has to outlive each Preferences built over it.
    // The fixture ensures this by declaring mem before prefs.
    explicit SharedStore(MemoryStore& store) : mStore(store) {}
    int readString(const char* n, char* b, int s, const char* d, bool* f) override { return mStore.readString(n, b, s, d, f); }
    int readInt(const char* n, int d, bool* f) override { return mStore.readInt(n, d, f); }
    bool writeString(const char* n, const char* v) override { return mStore.writeString(n, v); }
    bool writeInt(const char* n, int v) override { return mStore.writeInt(n, v); }
    bool deleteValue(const char* n) override { return mStore.deleteValue(n); }

private:
    MemoryStore& mStore;
};

class OptionsCore : public mwtest::FakeCore
{
public:
    int nameResult = 0;
    int passwordResult = 0;
    std::string shownName = "Tester";
    int setDisplayName(const std::string& n) override
    {
        // The base class is called first, so a refused name is recorded as well and can be counted
        // with callsOf().
        FakeCore::setDisplayName(n);
        if (nameResult == 0)
            shownName = n;
        return nameResult;
    }
    std::string displayName() override { return shownName; }
    int changePassword(const std::string& p, std::string& cookie) override
    {
        // The cookie is set before passwordResult matters, so a refused change can hand one back
        // too.
        cookie = "cookie-1";
        FakeCore::changePassword(p, cookie);
        return passwordResult;
    }
};

class RecordingAudio : public Velmar::IAudioControl
{
public:
    int setMicVolume(int) override { return 0; }
    int micVolume() override { return 0; }
    int setSpeakerVolume(int) override { return 0; }
    bool isMicMuted() override { return false; }
    void setMicMuted(bool) override {}
    bool isSpeakerMuted() override { return false; }
    void setSpeakerMuted(bool) override {}
    int speakerVolume() override { return 0; }
    std::string recordingDevice() override { return recording; }
    std::string playbackDevice() override { return playback; }
    bool setSoundDevices(const std::string& r, const std::string& p) override
    {
        recording = r, playback = p;
        // Counts calls, not changed devices: one call carries both names.
        ++changes;
        return true;
    }
    bool audioAvailable() override { return true; }
    void process() override {}
    std::string recording, playback;
    int changes = 0;
};

class Options : public ::testing::Test
{
public:
    void SetUp() override
    {
        // Unset for the whole test process and not restored, so proxy settings of the machine
        // cannot leak into a test.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"})
            qunsetenv(v);
        autostart::disable();
        // XDG_DATA_HOME must be set by the environment of the run, because a std::string cannot be
        // built from a null pointer.
        Velmar::setCookieFile(std::string(std::getenv("XDG_DATA_HOME")) + "/cookies");
        mem.ints["showTip"] = 0;
        restart();
    }
    void TearDown() override
    {
        // Ends the window while the members its callbacks write to still exist; messages and panel
        // are declared after it and would otherwise be destroyed first.
        window.reset();
        autostart::disable();
    }
    // The program starts again: a new settings object over the same store.
    void restart() { prefs = std::make_unique<Preferences>(std::make_unique<SharedStore>(mem), key); }

    OptionsFormImpl& open(int page = 0, bool signedIn = true)
    {
        // Destroys the previous window before the next is built, so a reference returned by an
        // earlier open() is dead from here on.
        window.reset();
        OptionsSetup s;
        s.core = &core;
        s.preferences = prefs.get();
        s.audio = &audio;
        s.displayName = QString::fromStdString(core.shownName);
        s.rememberMe = prefs->rememberMe();
        s.signInAutomatically = prefs->signMeInAutomatically();
        s.connectionType = static_cast<Velmar::IVelmarPreferences&>(*prefs).networkType(3, nullptr);
        s.page = page;
        s.inputDevices = inputs;
        s.outputDevices = outputs;
        s.programPath = programPath;
        s.removableDrive = removable;
        s.signedIn = signedIn;
        // Minutes become milliseconds with a floor of one minute: 20 gives 1200000, and 0 gives
        // 60000.
        s.awayTimeoutMs = std::max(1, static_cast<IUserPreferences&>(*prefs).awayIdleMinutes()) * 60000;
        s.skin = skins ? skins->skin.get() : nullptr;
        s.appResources = skins ? skins->appRes.get() : nullptr;
        s.setAwayTimeoutMs = [this](int ms) { awayMs = ms; };
        s.updateSignInPanel = [this](bool remember, const QString& account, const QString& password, bool) {
            panel = {remember ? "remember" : "forget", account, password};
        };
        s.setSignInPassword = [this](const QString& p) { signInPassword = p; };
        window = std::make_unique<OptionsFormImpl>(s);
        // Collects messages as "caption: text" in place of showing them, so no box blocks the
        // test.
        window->showMessage = [this](const QString& caption, const QString& text, bool) {
            messages << caption + QStringLiteral(": ") + text;
        };
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), 30000));
        return *window;
    }
    // Apply as the user: the button must be enabled by the edit.
    void apply()
    {
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_TRUE(window->mApplyPushButton->isEnabled()) << "the edit did not enable Apply";
        window->mApplyPushButton->click();
    }
    QString takeMessage()
    {
        return messages.isEmpty() ? QString() : messages.takeFirst();
    }
    IUserPreferences& user() { return *prefs; }
    IAppPreferences& app() { return *prefs; }

    MemoryStore mem;
    CipherKey key{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    std::unique_ptr<Preferences> prefs;
    OptionsCore core;
    RecordingAudio audio;
    QStringList inputs{QStringLiteral("Mic A"), QStringLiteral("Mic B")};
    QStringList outputs{QStringLiteral("Out A"), QStringLiteral("Out B")};
    QString programPath = QStringLiteral("/opt/Vem Vox/bin/vemvox");
    bool removable = false;
    std::unique_ptr<Skins> skins;
    std::unique_ptr<OptionsFormImpl> window;
    QStringList messages;
    // Stays -1 until the window sets a timeout.
    int awayMs = -1;
    QStringList panel;
    QString signInPassword;
};

} // namespace dlgtest
