#pragma once

#include "velmar/clientDriver/VelmarDoc.h"

#include <QObject>
#include <QString>

#include <exception>
#include <map>
#include <memory>
#include <string>

class ControlApi;
class DC_Reporter;
class MainFormImpl;
class MainWindowDialogs;
class Preferences;
class QComboBox;
class QResipReporter;
class QSoundEx;
class QSoundThread;
class UrlProtocolRegistration;
namespace vx::platform {
class InstanceServer;
}

// An exception with a code, thrown by the main window's construction when a
// resource archive cannot be loaded.
class QIntException : public std::exception
{
public:
    QIntException(int code, const QString& text) : mCode(code), mText(text.toStdString()) {}
    const char* what() const noexcept override { return mText.c_str(); }
    int code() const { return mCode; }

private:
    int mCode;
    std::string mText;
};

// What the action object is made with besides its window.
struct MainFormImplActionParts
{
    // The instance channel the control interface serves on; null: no control
    // interface (tests without an instance channel).
    vx::platform::InstanceServer* controlServer = nullptr;
    // Registers the program for its URL scheme while it runs.
    bool registerUrlScheme = true;
    // The preferences; null: the installation's store.
    std::unique_ptr<Preferences> preferences;
};

// The main window's helper without a window: it owns the settings, the external
// control interface, the URL-scheme registration, the two reporters and the two
// sound players, and plays the core's sounds. GUI thread only.
class MainFormImplAction : public QObject
{
    Q_OBJECT
public:
    MainFormImplAction(MainFormImpl* window, MainFormImplActionParts parts, const char* name);
    ~MainFormImplAction() override;

    Preferences& preferences() const { return *mPreferences; }
    // Null when there is none (no instance channel, or after shutdown).
    ControlApi* controlApi() const { return mControlApi.get(); }
    QResipReporter* resipReporter() const { return mResipReporter; }

    // Deletes the control interface and stops both players.
    void shutdown();

    std::unique_ptr<Velmar::BuddyInfo> getBuddy(const std::string& id) const;
    bool isInCall() const;

    // True when sign-in may go on now; false when the version check's answer
    // comes later (the window then waits for its "can sign in" event).
    bool autoCheckForUpdate();
    void openCallLog(const QString& path);
    void addCallMeRecord(const std::string& buddy, int priority, const std::string& message);

    void resetSoundPlayers();
    void setSoundDeviceIndex(int index);
    // `loop` plays on the ringing player and returns its thread; otherwise the
    // normal player plays it once and null is returned.
    QSoundThread* playSound(int resource, bool stopOthers, bool loop, int device, int count = -1);
    QSoundThread* playSoundFile(const QString& path, bool stopOthers, bool loop, int device, int count = -1);
    void stopSounds();
    // Bound to the core's sound delegates.
    void onAudioAction(Velmar::VelmarDoc::AudioAction action, bool once, bool exclusive);
    void onAudioActionStopped(Velmar::VelmarDoc::AudioAction action);
    // The looping sounds started by the core and not stopped yet.
    const std::map<int, QSoundThread*>& playingSounds() const { return mPlaying; }

    void reportEvent(const std::string& text, const std::string& category);
    void onSipRegistrationFailed(const std::string& reason);
    void onSoapLoginFailed(const std::string& reason);
    void countSipLoginSuccess();
    void countSoapLoginSuccess();

    // Appends the dialled e-mail addresses, then the dialled numbers.
    void fillDialHistory(QComboBox* combo) const;

public slots:
    void checkForUpdate();
    void reportLog();

private:
    MainFormImpl* mWindow;
    std::unique_ptr<Preferences> mPreferences;
    std::unique_ptr<ControlApi> mControlApi;
    std::unique_ptr<UrlProtocolRegistration> mUrlScheme;
    DC_Reporter* mReporter = nullptr;
    QResipReporter* mResipReporter = nullptr;
    std::unique_ptr<QSoundEx> mPlayer;
    std::unique_ptr<QSoundEx> mRingPlayer;
    std::map<int, QSoundThread*> mPlaying;
};

// The process's action object (null outside its life).
extern MainFormImplAction* gMainFormImplAction;

// "Unknown", "Low", "Medium", "High" (translated).
QString callMePriorityName(int priority);
