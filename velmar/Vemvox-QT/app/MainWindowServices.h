#pragma once

#include <QString>

class QWidget;

// What start-up, the single-instance hand-over and shut-down need of the main
// window. The main window implements it; until it exists a stand-in does.
class IMainWindow
{
public:
    virtual ~IMainWindow() = default;

    virtual QWidget* widget() = 0;
    // Stores user and password as the remembered account and turns on automatic
    // sign-in, so the window signs in by itself.
    virtual void setLoginCredentials(const char* user, const char* password) = 0;
    // Shows the window, or keeps it in the tray when the user starts minimised.
    virtual void showAtStartup() = 0;
    // Targets acted on once the user is signed in.
    virtual void setPendingCallTarget(const QString& target) = 0;
    virtual void setPendingAddContactTarget(const QString& target) = 0;
    virtual bool isSignedIn() const = 0;
    // A call is in progress (its Hang-up button is enabled).
    virtual bool isCallActive() const = 0;
    virtual void showWindow() = 0;
    // Dials the pending call target, if any, and forgets it.
    virtual void dialPendingTarget() = 0;
    // Adds the pending contact shortly, if any.
    virtual void scheduleAutoAddFriend() = 0;
    // Brings the window to the front, restoring it when hidden or minimised.
    virtual void bringToFront() = 0;
};

// What start-up and shut-down need of the widgets (notification pop-ups) and
// the conversation windows.
class INeighbourServices
{
public:
    virtual ~INeighbourServices() = default;

    virtual void initIMForms() = 0;
    virtual void closeAllIMLogForms() = 0;
    virtual void closeAllAutoCloseForms() = 0;
    // From now on no notification pop-up is created.
    virtual void setPopupShutdown() = 0;
    virtual void closeAllIMForms() = 0;
    virtual void clearEmoticonTable() = 0;
};
