#pragma once

#include "platform/desktop/InstanceChannel.h"
#include "velmar/Vemvox-QT/app/CommandLine.h"

#include <QObject>

class IMainWindow;

// The window message that brings the running main window to the front.
constexpr unsigned kBringToFrontMessage = 1025;

// Hands this start's call or add-contact target to the running instance over an
// open connection, then asks it to come to the front.
void handOverToRunningInstance(vx::platform::InstanceClient& client, const StartupRequest& request);

// The running instance's side: a message raises the window; a call target is
// dialled, a contact added. Targets that arrive before the user has signed in
// are kept and acted on after sign-in; a call target that arrives during a call
// is dropped.
class HandOverReceiver : public QObject
{
    Q_OBJECT
public:
    HandOverReceiver(vx::platform::InstanceServer& server, IMainWindow& window, bool activate,
                     QObject* parent = nullptr);

    void onMessage(const QString& message);
    void onFrame(const vx::platform::InstanceFrame& frame);

private:
    IMainWindow& mWindow;
    bool mActivate;
};
