#pragma once

#include <QString>

#include <functional>

class Preferences;
namespace Velmar {
class IAudioControl;
}

// What the control interface needs of the main window: its state, the buttons
// it presses, and the texts of the notices. The main window implements it.
class IControlWindow
{
public:
    virtual ~IControlWindow() = default;

    virtual bool isSignedIn() const = 0;
    // The Hang-up button is enabled: a call can be hung up.
    virtual bool canHangUp() const = 0;
    virtual bool canAnswer() const = 0;
    virtual bool isMuted() const = 0;

    virtual void showWindow() = 0;
    virtual void setDialText(const QString& text) = 0;
    virtual void onDialButtonClicked() = 0;
    virtual void onHangupButtonClicked() = 0;
    // Hangs up that call (whether selected or not).
    virtual void hangUp(const QString& callId) = 0;
    virtual void onAnswerButtonClicked() = 0;
    virtual void toggleMute() = 0;
    // A dial-pad key ('0'-'9', '*', '#'): sent as DTMF while a call exists.
    virtual void onDialpadButtonClicked(QChar key) = 0;
    // Changes the account password through the core; true on success.
    virtual bool changePassword(const QString& newPassword) = 0;
    // The same without waiting for the account service: `done` gets the
    // result later, on the GUI thread. By default the blocking form.
    virtual void changePasswordAsync(const QString& newPassword, std::function<void(bool)> done)
    {
        done(changePassword(newPassword));
    }
    virtual void setPasswordResetEnabled(bool enabled) = 0;
    // Next view tab (after the last, the first); the contact list gets the focus.
    virtual void showNextViewTab() = 0;
    virtual void setDoNotBringToFrontOnCall(bool on) = 0;
    virtual void setDoNotShowIncomingPopup(bool on) = 0;
    // Ends desktop sharing and closes the window, which ends the program.
    virtual void quit() = 0;

    virtual QString marqueeText() const = 0;
    virtual QString coBrandName() const = 0;
    // The display name of the peer of the current call: the call the Answer
    // and Hang-up buttons act on.
    virtual QString currentCallPeerName() const = 0;
    virtual QString groupNames() const = 0;
    virtual QString contactListText() const = 0;
    virtual QString accountInfoText() const = 0;
    // The call's peer id "\n" the peer's display name.
    virtual QString callInfoText(const QString& callId) const = 0;

    // Null while there is none (no core yet).
    virtual Preferences* preferences() = 0;
    virtual Velmar::IAudioControl* audioControl() = 0;
};
