/*
 * Carries a second start's request to the instance already running. The sending side packs the
 * target into a fixed-size frame, follows it with a window message and disconnects. On the
 * receiving side HandOverReceiver turns text messages and frames into calls on the main window. A
 * target is checked again on arrival, stored as pending, and acted on at once only if the user is
 * signed in.
 */
#include "velmar/Vemvox-QT/app/HandOver.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/app/MainWindowServices.h"
#include "velmar/Vemvox-QT/app/TestReport.h"

#include <QLocalSocket>

#include <cstring>

#define VX_SUBSYSTEM ::vx::Log::APP

using vx::platform::InstanceFrame;

void handOverToRunningInstance(vx::platform::InstanceClient& client, const StartupRequest& request)
{
    // Without a usable target only the request to come to the front is sent.
    if (request.hasTarget && !request.target.switchText.empty() && !request.target.target.empty())
    {
        // The whole fixed-size record goes, zero-filled after the target.
        QByteArray record(static_cast<int>(kTargetBufferSize), '\0');
        // The target must fit in kTargetBufferSize, as the record does not grow.
        std::memcpy(record.data(), request.target.target.data(), request.target.target.size());
        // Whatever is not "add" travels as a call, including the empty kind.
        const unsigned kind = request.target.kind == "add" ? kAddContactHandOver : kCallHandOver;
        client.send({kind, record});
    }
    client.send(vx::platform::windowMessageFrame(kBringToFrontMessage));
    client.disconnect();
}

HandOverReceiver::HandOverReceiver(vx::platform::InstanceServer& server, IMainWindow& window,
                                   bool activate, QObject* parent)
    : QObject(parent), mWindow(window), mActivate(activate)
{
    connect(&server, &vx::platform::InstanceServer::messageReceived, this, &HandOverReceiver::onMessage);
    // The lambda drops the socket, since no frame is answered. Passing `this` as context ends the
    // connection together with the receiver.
    connect(&server, &vx::platform::InstanceServer::frameReceived, this,
            [this](const InstanceFrame& frame, QLocalSocket*) { onFrame(frame); });
}

void HandOverReceiver::onMessage(const QString& message)
{
    InfoLog(<< "Another start asked this instance to take over");
    testReport(QStringLiteral("message ") + message);
    // mActivate governs text messages only; the bring-to-front frame in onFrame() raises the
    // window regardless.
    if (mActivate)
        mWindow.bringToFront();
}

void HandOverReceiver::onFrame(const InstanceFrame& frame)
{
    quint32 message = 0;
    qint64 wParam = 0, lParam = 0;
    if (vx::platform::decodeWindowMessage(frame, message, wParam, lParam))
    {
        if (message == kBringToFrontMessage)
        {
            testReport(QStringLiteral("raise"));
            mWindow.bringToFront();
        }
        // Other window messages end here, so they are never taken for a target.
        return;
    }
    if (frame.kind != kCallHandOver && frame.kind != kAddContactHandOver)
        return; // the control interface's business
    // Any program of the user may send here, not only a second start of ours,
    // so the target gets the command line's checks again.
    const char* what = frame.kind == kCallHandOver ? "call target" : "contact to add";
    // Strips the sender's zero filling: a 7-byte target in a larger record comes out as 7 bytes.
    // Data without a zero is taken whole.
    const int zero = frame.data.indexOf('\0');
    const QByteArray bytes = zero < 0 ? frame.data : frame.data.left(zero);
    if (bytes.isEmpty())
    {
        InfoLog(<< "Hand-over of a " << what << " refused: it is empty");
        return;
    }
    if (!isAcceptableTarget(bytes.toStdString()))
    {
        // Logs the size only, because the refused bytes may be unfit for a log line.
        InfoLog(<< "Hand-over of a " << what << " refused: " << bytes.size()
                << " bytes that are no acceptable target");
        return;
    }
    const QString target = QString::fromUtf8(bytes);
    if (frame.kind == kCallHandOver)
    {
        // Checked before the window is touched, so a refused call neither shows it nor replaces a
        // target already pending.
        if (mWindow.isCallActive())
        {
            InfoLog(<< "Hand-over of call target " << target.toStdString()
                    << " refused: a call is in progress");
            return;
        }
        InfoLog(<< "Hand-over received: call " << target.toStdString()
                << (mWindow.isSignedIn() ? "" : " after sign-in"));
        mWindow.showWindow();
        // The target must be stored before dialPendingTarget(), which dials whatever is pending.
        // Without a sign-in it simply stays stored.
        mWindow.setPendingCallTarget(target);
        if (mWindow.isSignedIn())
            mWindow.dialPendingTarget();
    }
    else
    {
        // Unlike a call target, a contact is accepted during a call.
        InfoLog(<< "Hand-over received: add contact " << target.toStdString()
                << (mWindow.isSignedIn() ? "" : " after sign-in"));
        mWindow.showWindow();
        mWindow.setPendingAddContactTarget(target);
        if (mWindow.isSignedIn())
            mWindow.scheduleAutoAddFriend();
    }
}
