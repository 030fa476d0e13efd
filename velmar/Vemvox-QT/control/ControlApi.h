#pragma once

#include "platform/desktop/InstanceChannel.h"

#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

class IControlWindow;
class QLocalSocket;

// The external control interface: programs of the same user attach over the
// instance channel, send commands, and receive replies and state notices. A
// client must attach before anything it sends counts; replies go to the client
// that asked, notices to every attached client. Sending never waits: a client
// that stops reading is dropped by the channel. GUI thread only.
class ControlApi : public QObject
{
    Q_OBJECT
public:
    ControlApi(vx::platform::InstanceServer& server, IControlWindow& window, QObject* parent = nullptr);
    ~ControlApi() override;

    // Notices, called by the main window. Calls are named by the core's call
    // id. Several calls may be up at once: every notice is about the call
    // named, and the status lines only ever speak of the call a CALL command
    // placed.
    void notifyIncomingCall(const QString& callId);
    void notifyRingStopped(const QString& callId); // the incoming-call ring stopped
    // An outgoing call was started (by a CALL command or anyone else).
    void notifyOutgoingCall(const QString& callId);
    // The ring-back of an outgoing call started.
    void notifyCallRinging(const QString& callId);
    // The call was answered (either side).
    void notifyCallInProgress(const QString& callId);
    // The call ended; `failed` when an outgoing call failed (its error follows).
    void notifyCallFinished(const QString& callId, bool failed = false);
    void notifyOutgoingCallFailed(const QString& callId);
    void notifyInvalidCallTarget();
    void notifySignedIn(const QString& accountInfo);
    void notifySignedOut(const QString& accountInfo);
    void notifyAccount(const QString& accountId);
    void notifyMarquee(const QString& text);
    void notifyCategoryAdded(const QString& name);
    void notifyCategoryRenamed(const QString& oldName, const QString& newName);
    void notifyCategoryDeleted(const QString& name);
    void notifyContactAdded(const QString& a, const QString& b, const QString& c);
    void notifyContactRenamed(const QString& a, const QString& b, const QString& c);
    void notifyContactRemoved(const QString& a, const QString& b);
    void notifyContactMoved(const QString& a, const QString& b, const QString& c);
    void notifyLanguageChanged();

    int clientCount() const { return static_cast<int>(mClients.size()); }
    QString callId() const { return mCallId; }
    // A call placed by a CALL command is under way (from the command to its end).
    bool isCallActive() const { return mOwnCall != OwnCall::None; }
    bool isPlayingDtmf() const { return mDtmfKeys->isActive() || mDtmfTicks->isActive(); }
    // How WM_USER+2010 starts the program again (replaced by tests).
    void setProgramStarter(std::function<bool()> starter) { mStartProgram = std::move(starter); }
    // Time between the keys of a DTMF group (500 ms; shorter in tests).
    void setDtmfKeyIntervalMs(int ms) { mDtmfKeys->setInterval(ms); }

private:
    struct Client
    {
        QLocalSocket* socket = nullptr; // forgotten when it is destroyed
        QString name;
    };

    void onFrame(const vx::platform::InstanceFrame& frame, QLocalSocket* peer);
    void attach(QLocalSocket* peer);
    void detach(QLocalSocket* peer);
    Client* clientOf(QLocalSocket* peer);
    void onUserMessage(QLocalSocket* peer, quint32 message);
    void onSoundDevices(QLocalSocket* peer, quint32 kind, const QByteArray& data);
    void releaseSoundDevices(QLocalSocket* peer);
    void handleCommand(QLocalSocket* peer, const QByteArray& data);
    void handleCall(QLocalSocket* peer, const QString& token);
    void handleSetCall(QLocalSocket* peer, const QStringList& tokens);
    void handleNewPassword(QLocalSocket* peer, const QStringList& tokens);

    void send(QLocalSocket* peer, quint32 kind, const QByteArray& data);
    void sendText(QLocalSocket* peer, quint32 kind, const QString& text);
    void broadcast(quint32 kind, const QString& text);
    void broadcastEmpty(quint32 kind);
    void sendAttach(QLocalSocket* peer, qint64 state);

    void onDtmfTick();
    void onDtmfKey();

    vx::platform::InstanceServer& mServer;
    IControlWindow& mWindow;
    std::vector<Client> mClients;
    QLocalSocket* mController = nullptr; // the client that changed the sound devices
    QString mCallId;
    // What the devices were before a client changed them; restored when it
    // gives them back (the stored settings are the user's, not the client's).
    struct SavedDevices
    {
        bool saved = false;
        QString input, output;
        bool ringingSaved = false;
        int inputMode = 0, outputMode = 0, ringingMode = 0;
        std::string ringing;
    };
    SavedDevices mSaved;
    // The call a CALL command placed: dialled and not yet named by the core,
    // then known by its call id until it ends.
    enum class OwnCall
    {
        None,
        Dialled,
        Placed
    };
    OwnCall mOwnCall = OwnCall::None;
    QString mOwnCallId;
    quint64 mDialCount = 0;
    bool mOwnCallReported = false; // a status line was sent for it
    // Calls the clients were told about (0x8001 or 0x8003): their end is told too.
    QSet<QString> mAnnouncedCalls;
    QSet<QString> mCallsInProgress;
    bool mDtmfTickMissed = false; // a tick came while a group was still playing
    int mDtmfDelaySeconds = 5;
    QStringList mDtmfGroups;
    QString mPlayingGroup;
    QTimer* mDtmfTicks;
    QTimer* mDtmfKeys;
    std::function<bool()> mStartProgram;
};
