/*
 * Lets other programs steer the call window over local sockets. Incoming frames enter at onFrame;
 * a socket becomes a client with the discover message, and after that its window messages, device
 * choices and text commands turn into calls on IControlWindow, with replies on the same socket.
 * The notify methods work the other way and spread the window's events to the attached clients.
 * Both directions share mOwnCall, which goes from None to Dialled to Placed and back to None for
 * the one call a CALL command may have open. One client at a time may hold the sound devices.
 */
#include "velmar/Vemvox-QT/control/ControlApi.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/control/ControlProtocol.h"
#include "velmar/Vemvox-QT/control/ControlWindow.h"
#include "velmar/Vemvox-QT/control/DtmfSuffix.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/clientDriver/IAudioControl.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>

#include <openssl/crypto.h>

#include <algorithm>

#define VX_SUBSYSTEM ::vx::Log::GUI

using namespace vx::control;
using vx::platform::InstanceFrame;
using vx::platform::InstanceServer;

namespace {

// How long the core may take to start placing a call the CALL command dialled.
constexpr int kDialTakenUpMs = 15000;

// A zero-terminated field of a fixed-layout record; bytes past the data are
// absent, not read.
std::string field(const QByteArray& data, int offset, int size)
{
    // A short record is legal: a field that starts at or past the end reads as empty, and mid()
    // clips one that runs over it.
    if (offset >= data.size())
        return std::string();
    const QByteArray part = data.mid(offset, size);
    const qsizetype zero = part.indexOf('\0');
    // A field filled to its last byte has no zero and is taken whole; otherwise the text stops at
    // the first zero, so the bytes 'a', 'b', 0, 'c' give "ab".
    return (zero < 0 ? part : part.left(zero)).toStdString();
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. The sizes must be compared first,
// because it reads a.size() bytes from both buffers.
bool sameSecret(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

// Both timers are single-shot and are restarted by their handlers: mDtmfTicks spaces the groups of
// keys, mDtmfKeys the keys within a group. The server and the window are kept as references, so
// both have to outlive this object.
ControlApi::ControlApi(InstanceServer& server, IControlWindow& window, QObject* parent)
    : QObject(parent), mServer(server), mWindow(window), mDtmfTicks(new QTimer(this)), mDtmfKeys(new QTimer(this))
{
    connect(&server, &InstanceServer::frameReceived, this, &ControlApi::onFrame);
    mDtmfTicks->setObjectName(QStringLiteral("ControlApi::dtmfTicks"));
    mDtmfTicks->setTimerType(Qt::PreciseTimer);
    mDtmfTicks->setSingleShot(true);
    mDtmfKeys->setObjectName(QStringLiteral("ControlApi::dtmfKeys"));
    mDtmfKeys->setInterval(500);
    mDtmfKeys->setSingleShot(true);
    connect(mDtmfTicks, &QTimer::timeout, this, &ControlApi::onDtmfTick);
    connect(mDtmfKeys, &QTimer::timeout, this, &ControlApi::onDtmfKey);
    // Starts the same executable without arguments as a process of its own, which goes on when
    // this one ends. The kStartProgram message runs it and checks for an empty function first.
    mStartProgram = [] { return QProcess::startDetached(QCoreApplication::applicationFilePath(), {}); };
}

// Gives held devices back through mWindow, so the window must still be alive here.
ControlApi::~ControlApi()
{
    mDtmfTicks->stop();
    mDtmfKeys->stop();
    if (mController)
        releaseSoundDevices(mController);
    for (const Client& client : mClients)
        client.socket->disconnect(this);
}

// ---- incoming

void ControlApi::onFrame(const InstanceFrame& frame, QLocalSocket* peer)
{
    if (!peer)
        return; // hung up before its frame was handled: nobody to act for
    quint32 message = 0;
    qint64 wParam = 0, lParam = 0;
    // Window messages and data frames share one channel. A frame that decodes as a window message
    // is finished in this block, whether or not its sender is attached.
    if (vx::platform::decodeWindowMessage(frame, message, wParam, lParam))
    {
        // Discover is the one message accepted from a socket that is not yet a client, since it is
        // what makes it one.
        if (message == kDiscoverMessage)
            attach(peer);
        else if (clientOf(peer))
            onUserMessage(peer, message);
        return;
    }
    // The hand-over kinds belong to the single-instance receiver alone; every
    // other data kind is a client's.
    if (frame.kind >= vx::platform::kWindowMessageBase || frame.kind == kCallTarget ||
        frame.kind == kAddContact)
        return;
    // Data from a socket that has not attached is dropped. handleCommand relies on this check, as
    // its NAME branch uses the result of clientOf without testing it.
    if (!clientOf(peer))
        return;
    if (frame.kind == kSoundDevices || frame.kind == kSoundDevicesWithRinging)
        onSoundDevices(peer, frame.kind, frame.data);
    else
        handleCommand(peer, frame.data);
}

// Looks the socket up by address alone and never dereferences it, so the broadcasts can ask about
// a socket that may already be destroyed. The returned pointer goes into mClients and holds only
// until that vector changes.
ControlApi::Client* ControlApi::clientOf(QLocalSocket* peer)
{
    for (Client& client : mClients)
        if (client.socket == peer)
            return &client;
    return nullptr;
}

void ControlApi::attach(QLocalSocket* peer)
{
    // A repeated discover does nothing: a second entry would make each broadcast reach the client
    // twice.
    if (clientOf(peer))
        return;
    mClients.push_back({peer, QString()});
    InstanceServer::keepOpen(peer);
    // A socket that is destroyed without a detach message is taken off the list here, so mClients
    // and mController keep no dangling pointer.
    connect(peer, &QObject::destroyed, this, [this, peer] { detach(peer); });
    if (mWindow.isSignedIn())
    {
        sendAttach(peer, kAttachSignedIn);
        sendText(peer, kSignedIn, mWindow.accountInfoText());
    }
    else
        sendAttach(peer, kAttachSignedOut);
}

// Reached from the detach message and from the socket's destroyed signal. The socket itself is not
// closed, so a program that detached can attach again with a new discover.
void ControlApi::detach(QLocalSocket* peer)
{
    const auto it = std::find_if(mClients.begin(), mClients.end(),
                                 [peer](const Client& c) { return c.socket == peer; });
    if (it == mClients.end())
        return;
    mClients.erase(it);
    // Drops the destroyed connection made in attach; a later attach of the same socket then has
    // one such connection, not two.
    peer->disconnect(this);
    // A client that goes away (or dies) gives the devices back.
    releaseSoundDevices(peer);
}

void ControlApi::onUserMessage(QLocalSocket* peer, quint32 message)
{
    switch (message)
    {
    case kNextViewTab:
        if (mWindow.isSignedIn())
            mWindow.showNextViewTab();
        break;
    case kMuteOn:
        // The window offers only a toggle, so the present state is checked first; without that, a
        // second kMuteOn would switch the sound on again.
        if (!mWindow.isMuted())
            mWindow.toggleMute();
        break;
    case kMuteOff:
        if (mWindow.isMuted())
            mWindow.toggleMute();
        break;
    case kAnswer:
        if (mWindow.canAnswer())
            mWindow.onAnswerButtonClicked();
        break;
    case kHangUp:
        if (mWindow.canHangUp())
            mWindow.onHangupButtonClicked();
        break;
    case kRequestMarquee:
        sendText(peer, kMarquee, mWindow.marqueeText());
        break;
    case kRequestCoBrandName:
        sendText(peer, kCoBrandName, mWindow.coBrandName());
        break;
    case kStartProgram:
        if (!mStartProgram || !mStartProgram())
            WarningLog(<< "Control: could not start the program again");
        break;
    case kRequestCallPeerName:
        sendText(peer, kCallPeerName, mWindow.currentCallPeerName());
        break;
    case kNoBringToFront:
    case kBringToFront:
        // Each pair of messages shares one negative setting: the "No" message passes true, its
        // counterpart false.
        mWindow.setDoNotBringToFrontOnCall(message == kNoBringToFront);
        break;
    case kNoIncomingPopup:
    case kIncomingPopup:
        mWindow.setDoNotShowIncomingPopup(message == kNoIncomingPopup);
        break;
    case kRequestGroupNames:
        sendText(peer, kGroupNames, mWindow.groupNames());
        break;
    case kRequestContactList:
        sendText(peer, kContactList, mWindow.contactListText());
        break;
    // A client releases and detaches itself only; the window parameter of the
    // classic messages is not trusted.
    case kReleaseSoundDevices:
        releaseSoundDevices(peer);
        break;
    case kDetach:
        detach(peer);
        break;
    default:
        break;
    }
}

// ---- sound devices

void ControlApi::onSoundDevices(QLocalSocket* peer, quint32 kind, const QByteArray& data)
{
    const int limit = kind == kSoundDevices ? kSoundDevicesLength : kSoundDevicesWithRingingLength;
    // Too long a record is refused, but a shorter one is accepted, and the names it lacks are read
    // as empty by field().
    if (data.isEmpty() || data.size() > limit)
        return;
    // The first client to choose devices keeps them until it releases them or detaches; requests
    // from others are ignored without a reply. The holder itself may send as many as it likes.
    if (mController && mController != peer)
        return;
    Preferences* prefs = mWindow.preferences();
    Velmar::IAudioControl* audio = mWindow.audioControl();
    mController = peer;
    const bool withRinging = kind == kSoundDevicesWithRinging;
    // Saved only on the holder's first request. A second one would otherwise store the client's
    // own choice as the one to return to.
    if (prefs && !mSaved.saved)
    {
        mSaved.saved = true;
        mSaved.input = QString::fromStdString(prefs->waveInDeviceName());
        mSaved.output = QString::fromStdString(prefs->waveOutDeviceName());
    }
    // Has a flag of its own because a client may begin with the plain request and send the one
    // with ringing later; the modes are still untouched at that point.
    if (prefs && withRinging && !mSaved.ringingSaved)
    {
        // The modes and the ringing device are stored settings: what the
        // client sets is undone, all of it, when it gives the devices back.
        mSaved.ringingSaved = true;
        mSaved.inputMode = prefs->wavInDeviceMode();
        mSaved.outputMode = prefs->wavOutDeviceMode();
        mSaved.ringingMode = prefs->ringOutDeviceMode();
        mSaved.ringing = prefs->waveOutRingingDeviceName();
    }
    // The record holds the output name first, then the input, then the ringing device, while
    // setSoundDevices takes the input first.
    const std::string output = field(data, 0, kDeviceNameField);
    const std::string input = field(data, kDeviceNameField, kDeviceNameField);
    if (withRinging && prefs)
    {
        prefs->setWavInDeviceMode(input == kDefaultDeviceName ? 1 : 0);
        prefs->setWavOutDeviceMode(output == kDefaultDeviceName ? 1 : 0);
    }
    if (audio)
        audio->setSoundDevices(input, output);
    if (withRinging && prefs)
    {
        const std::string ringing = field(data, 2 * kDeviceNameField, kDeviceNameField);
        // Ringing has three modes here: 1 for the default device, stored with an empty name; 2 for
        // all devices; 0 for the one device named. In the last two the name is stored as it was
        // sent.
        if (ringing == kDefaultDeviceName)
        {
            prefs->setRingOutDeviceMode(1);
            prefs->setWaveOutRingingDeviceName(std::string());
        }
        else
        {
            prefs->setRingOutDeviceMode(ringing == kAllDevicesName ? 2 : 0);
            prefs->setWaveOutRingingDeviceName(ringing);
        }
    }
}

// Does nothing unless the peer is the holder, so detach can call it for any client.
void ControlApi::releaseSoundDevices(QLocalSocket* peer)
{
    if (!mController || mController != peer)
        return;
    mController = nullptr;
    // The state is copied and cleared before anything is restored, so the next holder saves the
    // settings afresh.
    const SavedDevices saved = mSaved;
    mSaved = SavedDevices();
    if (!saved.saved)
        return;
    // Modes and ringing device are put back only if a request with ringing changed them; after
    // plain requests the stored settings were never touched.
    if (Preferences* prefs = saved.ringingSaved ? mWindow.preferences() : nullptr)
    {
        prefs->setWavInDeviceMode(saved.inputMode);
        prefs->setWavOutDeviceMode(saved.outputMode);
        prefs->setRingOutDeviceMode(saved.ringingMode);
        prefs->setWaveOutRingingDeviceName(saved.ringing);
    }
    if (Velmar::IAudioControl* audio = mWindow.audioControl())
        audio->setSoundDevices(saved.input.toStdString(), saved.output.toStdString());
}

// ---- text commands

void ControlApi::handleCommand(QLocalSocket* peer, const QByteArray& data)
{
    // The text ends at the first zero, or at the end of the data if there is none. Runs of spaces
    // count as one separator, and the command word is matched in any case: "  call   bob" gives
    // the tokens "call" and "bob".
    const qsizetype zero = data.indexOf('\0');
    const QString text = QString::fromUtf8(zero < 0 ? data : data.left(zero));
    const QStringList tokens = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (tokens.isEmpty())
        return;
    const QString command = tokens[0].toUpper();
    if (command == QLatin1String("NAME"))
    {
        if (tokens.size() >= 2)
            clientOf(peer)->name = tokens[1];
    }
    else if (command == QLatin1String("CALL"))
    {
        if (tokens.size() >= 2)
            handleCall(peer, tokens[1]);
    }
    else if (command == QLatin1String("SET"))
        handleSetCall(peer, tokens);
    else if (command == QLatin1String("PROTOCOL"))
    {
        if (tokens.size() >= 2)
            sendText(peer, kReply, tokens[1] == QLatin1String(kProtocolVersion)
                                       ? QStringLiteral("PROTOCOL ") + QLatin1String(kProtocolVersion)
                                       : QStringLiteral("ERROR 27 Invalid version number"));
    }
    else if (command == QLatin1String("PING"))
    {
        // A signed-out window stays silent, so a missing PONG is how a client learns of it.
        if (mWindow.isSignedIn())
            sendText(peer, kReply, QStringLiteral("PONG"));
    }
    else if (command == QLatin1String("DISABLEPASSWORDRESET"))
    {
        mWindow.setPasswordResetEnabled(false);
        sendText(peer, kReply, QStringLiteral("AFFIRMATIVE"));
    }
    else if (command == QLatin1String("EXIT"))
    {
        sendText(peer, kReply, QStringLiteral("EXITING"));
        // Pushes the reply out now, since the quit queued below may end the process before the
        // event loop writes it.
        peer->flush();
        // After this handler: the window may go, and the channel with it.
        QTimer::singleShot(0, this, [this] { mWindow.quit(); });
    }
    else if (command == QLatin1String("NEWPASSWORD"))
        handleNewPassword(peer, tokens);
    else
        sendText(peer, kReply, QStringLiteral("ERROR 02 Unknown command"));
}

void ControlApi::handleCall(QLocalSocket* peer, const QString& token)
{
    // One commanded call at a time: Dialled and Placed both refuse a new one, even after the call
    // has been answered.
    if (mOwnCall != OwnCall::None)
    {
        sendText(peer, kReply,
                 QStringLiteral("ERROR 96 An outgoing call exists in ROUTING/RINGING/EARLYMEDIA state"));
        return;
    }
    CallToken call;
    if (!parseCallToken(token, call))
    {
        WarningLog(<< "Control: malformed call target refused");
        sendText(peer, kReply, QStringLiteral("ERROR 92 The called email/number is not valid"));
        return;
    }
    // The token as typed serves as the call's id towards clients: SET CALL must repeat it exactly,
    // and the STATUS replies carry it. The core's own id is kept apart in mOwnCallId.
    mCallId = token;
    // Keys of an earlier command that have not been played are not for this call.
    mDtmfTicks->stop();
    mDtmfKeys->stop();
    mDtmfTickMissed = false;
    mPlayingGroup.clear();
    mDtmfGroups = call.dtmfGroups;
    // A negative delay means the token gave none, and the delay of an earlier CALL stays in force.
    if (call.delaySeconds >= 0)
        mDtmfDelaySeconds = call.delaySeconds;
    // The call is ours from here; the core names it when it starts placing it
    // (an invalid target is refused by the dial box before that).
    mOwnCall = OwnCall::Dialled;
    mOwnCallId.clear();
    mOwnCallReported = false;
    // Numbers the dial so that its timer can tell it from later ones. If dial 1 is refused at once
    // and dial 2 follows after 10 s, the timer of dial 1 fires 5 s into dial 2, sees the count at
    // 2 and leaves it alone.
    const quint64 dial = ++mDialCount;
    mWindow.setDialText(call.target);
    mWindow.onDialButtonClicked();
    // A dial the core never took up (signed out meanwhile ...) must not block
    // every later CALL.
    QTimer::singleShot(kDialTakenUpMs, this, [this, dial] {
        if (mOwnCall == OwnCall::Dialled && mDialCount == dial)
            mOwnCall = OwnCall::None;
    });
    // The first group waits one delay, counted from the dial and not from the answer: 3 seconds
    // start the timer with 3000 ms.
    if (!mDtmfGroups.isEmpty())
        mDtmfTicks->start(mDtmfDelaySeconds * 1000);
}

void ControlApi::handleSetCall(QLocalSocket* peer, const QStringList& tokens)
{
    // SET CALL id STATUS FINISHED
    if (tokens.size() < 2)
        return;
    if (tokens[1].toUpper() != QLatin1String("CALL"))
    {
        sendText(peer, kReply, QStringLiteral("ERROR 02 Unknown command"));
        return;
    }
    if (tokens.size() < 3)
        return;
    // mCallId outlives its call, so a SET for a call that has just ended passes here and gets
    // ERROR 24 further down, not ERROR 20.
    if (tokens[2] != mCallId)
    {
        sendText(peer, kReply, QStringLiteral("ERROR 20 Unknown call Nonexistant call number used"));
        return;
    }
    if (tokens.size() < 4 || tokens[3].toUpper() != QLatin1String("STATUS"))
    {
        sendText(peer, kReply, QStringLiteral("ERROR 01 General syntax error"));
        return;
    }
    // Looks at the last token, wherever it stands: "SET CALL bob STATUS" ends in STATUS and gets
    // ERROR 02.
    if (tokens.last().toUpper() != QLatin1String("FINISHED"))
    {
        sendText(peer, kReply, QStringLiteral("ERROR 02 Unknown command"));
        return;
    }
    if (mOwnCall == OwnCall::None)
    {
        sendText(peer, kReply, QStringLiteral("ERROR 24 Cannot hangup inactive call"));
        return;
    }
    // Only the call the command placed, whichever call the window shows.
    if (mOwnCall == OwnCall::Placed)
        mWindow.hangUp(mOwnCallId);
    else
        mWindow.onHangupButtonClicked();
}

void ControlApi::handleNewPassword(QLocalSocket* peer, const QStringList& tokens)
{
    // NEWPASSWORD current new: a program may change the password only when it
    // knows the present one.
    Preferences* prefs = mWindow.preferences();
    // With no password stored the change is refused whatever the client sends. The new password is
    // the third token, and tokens after it are ignored.
    const bool allowed = tokens.size() >= 3 && prefs && !prefs->password().empty() &&
                         sameSecret(tokens[1].toStdString(), prefs->password());
    if (!allowed)
    {
        WarningLog(<< "Control: password change refused (current password missing or wrong)");
        sendText(peer, kReply, QStringLiteral("ERROR 08 Modify password failed"));
        return;
    }
    // The account service may take long to answer: the window goes on, and the
    // reply goes out when the answer is there (unless the program went away).
    QPointer<QLocalSocket> asker(peer);
    mWindow.changePasswordAsync(tokens[2], [this, asker](bool changed) {
        if (asker)
            sendText(asker, kReply,
                     changed ? QStringLiteral("MODIFIED") : QStringLiteral("ERROR 08 Modify password failed"));
    });
}

// ---- DTMF playback: one group per tick of the delay, a key every interval;
// timers only, so commands arriving meanwhile run on their own. The tick timer
// is re-armed by each tick, and never while a group still plays: a delay of 0
// then plays the groups one after the other instead of spinning.

void ControlApi::onDtmfTick()
{
    // Both tests are needed: after the last key the group is already empty, yet the pause that
    // follows it still runs. With a 3 s delay and eight keys, the tick at 3 s is noted as missed
    // and the next group starts at 4 s.
    if (mDtmfKeys->isActive() || !mPlayingGroup.isEmpty())
    {
        mDtmfTickMissed = true; // played as soon as the group ends
        return;
    }
    if (mDtmfGroups.isEmpty())
        return;
    mPlayingGroup = mDtmfGroups.takeFirst();
    // Armed before the first key is played, so the delay runs from the start of one group to the
    // start of the next. After the last group the timer stays off.
    if (!mDtmfGroups.isEmpty())
        mDtmfTicks->start(mDtmfDelaySeconds * 1000);
    onDtmfKey();
}

void ControlApi::onDtmfKey()
{
    if (mPlayingGroup.isEmpty())
    {
        // The pause after the last key has ended. A tick that came meanwhile is made up for now;
        // otherwise the tick timer is still running, or no group is left.
        if (mDtmfTickMissed)
        {
            mDtmfTickMissed = false;
            onDtmfTick();
        }
        return;
    }
    const QChar key = mPlayingGroup.front();
    mPlayingGroup.remove(0, 1);
    mWindow.onDialpadButtonClicked(key);
    mDtmfKeys->start(); // the pause after every key, the last one included
}

// ---- notices

void ControlApi::send(QLocalSocket* peer, quint32 kind, const QByteArray& data)
{
    InstanceServer::reply(peer, {kind, data});
}

// The text goes out as UTF-8 with a closing zero, so an empty text is still one byte long, unlike
// the frames of broadcastEmpty, which carry none.
void ControlApi::sendText(QLocalSocket* peer, quint32 kind, const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.append('\0');
    send(peer, kind, bytes);
}

void ControlApi::sendAttach(QLocalSocket* peer, qint64 state)
{
    // Carries this process's id and the sign-in state as the two parameters of a window message,
    // which is why sign-in changes loop over the clients instead of using broadcast.
    const InstanceFrame frame =
        vx::platform::windowMessageFrame(kAttachMessage, QCoreApplication::applicationPid(), state);
    InstanceServer::reply(peer, frame);
}

void ControlApi::broadcast(quint32 kind, const QString& text)
{
    // A send can drop a client that does not read, which edits the list.
    const std::vector<Client> clients = mClients;
    // Walks the copy but asks the live list before each send, so a client dropped by an earlier
    // send in the same round is skipped.
    for (const Client& client : clients)
        if (clientOf(client.socket))
            sendText(client.socket, kind, text);
}

void ControlApi::broadcastEmpty(quint32 kind)
{
    const std::vector<Client> clients = mClients;
    for (const Client& client : clients)
        if (clientOf(client.socket))
            send(client.socket, kind, QByteArray());
}

void ControlApi::notifyIncomingCall(const QString& callId)
{
    // Remembers that clients were told of this call; notifyCallFinished announces the end only of
    // calls in this set.
    mAnnouncedCalls.insert(callId);
    broadcastEmpty(kIncomingCall);
    broadcast(kIncomingCallInfo, mWindow.callInfoText(callId));
}

void ControlApi::notifyRingStopped(const QString& callId)
{
    broadcastEmpty(kIncomingRingStopped);
    broadcast(kRingStoppedInfo, mWindow.callInfoText(callId));
}

void ControlApi::notifyOutgoingCall(const QString& callId)
{
    // The first outgoing call reported after a CALL command is taken as its call. Without a
    // pending command the report is ignored, so calls dialled by hand get no STATUS replies.
    if (mOwnCall != OwnCall::Dialled)
        return;
    mOwnCall = OwnCall::Placed;
    mOwnCallId = callId;
}

void ControlApi::notifyCallRinging(const QString& callId)
{
    // Ringing reported after the call is in progress is dropped, so clients never see RINGING
    // follow IN_PROGRESS for the same call.
    if (mOwnCall != OwnCall::Placed || callId != mOwnCallId || mCallsInProgress.contains(callId))
        return;
    mOwnCallReported = true;
    broadcast(kReply, QStringLiteral("CALL ") + mCallId + QStringLiteral(" STATUS RINGING"));
}

void ControlApi::notifyCallInProgress(const QString& callId)
{
    // Repeated reports for a call are ignored, so clients hear of its start once.
    if (mCallsInProgress.contains(callId))
        return;
    mCallsInProgress.insert(callId);
    mAnnouncedCalls.insert(callId);
    broadcastEmpty(kCallInProgress);
    broadcast(kInProgressInfo, mWindow.callInfoText(callId));
    if (mOwnCall == OwnCall::Placed && callId == mOwnCallId)
    {
        mOwnCallReported = true;
        broadcast(kReply, QStringLiteral("CALL ") + mCallId + QStringLiteral(" STATUS IN_PROGRESS"));
    }
}

void ControlApi::notifyCallFinished(const QString& callId, bool failed)
{
    // Both sets forget the call before the early return below, and their answers are kept, as the
    // rest of the method depends on them.
    const bool inProgress = mCallsInProgress.remove(callId);
    const bool announced = mAnnouncedCalls.remove(callId);
    const bool own = mOwnCall == OwnCall::Placed && callId == mOwnCallId;
    // An outgoing call that fails before it is answered is told by its error alone.
    if (failed && !inProgress)
        return;
    if (own)
    {
        mOwnCall = OwnCall::None;
        mOwnCallId.clear();
    }
    if (announced)
    {
        broadcastEmpty(kCallFinished);
        broadcast(kFinishedInfo, mWindow.callInfoText(callId));
    }
    // FINISHED goes out only if RINGING or IN_PROGRESS did. A commanded call to bob that is hung
    // up while ringing gives "CALL bob STATUS RINGING", then "CALL bob STATUS FINISHED", but no
    // kCallFinished, since it was never announced.
    if (own && mOwnCallReported)
        broadcast(kReply, QStringLiteral("CALL ") + mCallId + QStringLiteral(" STATUS FINISHED"));
}

void ControlApi::notifyOutgoingCallFailed(const QString& callId)
{
    // A call still in Dialled has no id to compare, so any outgoing failure ends it; a Placed one
    // ends only on its own id. The error is sent to clients in either case, also for calls no
    // command placed.
    if ((mOwnCall == OwnCall::Placed && callId == mOwnCallId) || mOwnCall == OwnCall::Dialled)
    {
        mOwnCall = OwnCall::None;
        mOwnCallId.clear();
    }
    mCallsInProgress.remove(callId);
    mAnnouncedCalls.remove(callId);
    broadcast(kReply, QStringLiteral("ERROR 97 Outgoing call failed"));
}

void ControlApi::notifyInvalidCallTarget()
{
    // A CALL command's target the dial box refused: no call is coming.
    if (mOwnCall == OwnCall::Dialled)
        mOwnCall = OwnCall::None;
    broadcast(kReply, QStringLiteral("ERROR 92 The called email/number is not valid"));
}

void ControlApi::notifySignedIn(const QString& accountInfo)
{
    // Same order as in attach: first the state message, then the account text, so a client handles
    // both cases alike.
    const std::vector<Client> clients = mClients;
    for (const Client& client : clients)
        if (clientOf(client.socket))
            sendAttach(client.socket, kAttachSignedIn);
    broadcast(kSignedIn, accountInfo);
}

void ControlApi::notifySignedOut(const QString& accountInfo)
{
    const std::vector<Client> clients = mClients;
    for (const Client& client : clients)
        if (clientOf(client.socket))
            sendAttach(client.socket, kAttachNowSignedOut);
    broadcast(kSignedOut, accountInfo);
}

void ControlApi::notifyAccount(const QString& accountId)
{
    broadcast(kAccount, accountId);
}

void ControlApi::notifyMarquee(const QString& text)
{
    broadcast(kMarqueeChanged, text);
}

void ControlApi::notifyCategoryAdded(const QString& name)
{
    broadcast(kCategoryAdded, name);
}

void ControlApi::notifyCategoryRenamed(const QString& oldName, const QString& newName)
{
    // Old name first, then the new one, split by a line feed: "Work" renamed to "Office" is sent
    // as "Work\nOffice".
    broadcast(kCategoryRenamed, oldName + QLatin1Char('\n') + newName);
}

void ControlApi::notifyCategoryDeleted(const QString& name)
{
    broadcast(kCategoryDeleted, name);
}

void ControlApi::notifyContactAdded(const QString& a, const QString& b, const QString& c)
{
    // The parts are joined by position and an empty one keeps its place: "x", "" and "z" are sent
    // as "x\n\nz". The other contact notices are built the same way.
    broadcast(kContactAdded, a + QLatin1Char('\n') + b + QLatin1Char('\n') + c);
}

void ControlApi::notifyContactRenamed(const QString& a, const QString& b, const QString& c)
{
    broadcast(kContactRenamed, a + QLatin1Char('\n') + b + QLatin1Char('\n') + c);
}

void ControlApi::notifyContactRemoved(const QString& a, const QString& b)
{
    broadcast(kContactRemoved, a + QLatin1Char('\n') + b);
}

void ControlApi::notifyContactMoved(const QString& a, const QString& b, const QString& c)
{
    broadcast(kContactMoved, a + QLatin1Char('\n') + b + QLatin1Char('\n') + c);
}

void ControlApi::notifyLanguageChanged()
{
    broadcast(kLanguageChanged, QStringLiteral("Language Change"));
}
