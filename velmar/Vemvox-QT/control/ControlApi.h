#pragma once

#include "platform/desktop/InstanceChannel.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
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

    // Notices, called by the main window.
    void notifyIncomingCall();
    void notifyAudioAction(); // the incoming-call ring stopped
    void notifyCallRinging();
    void notifyCallInProgress();
    void notifyCallFinished();
    void notifyOutgoingCallFailed();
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
    bool isCallActive() const { return mCallActive; }
    bool isPlayingDtmf() const { return mDtmfKeys.isActive() || mDtmfTicks.isActive(); }
    // How WM_USER+2010 starts the program again (replaced by tests).
    void setProgramStarter(std::function<bool()> starter) { mStartProgram = std::move(starter); }
    // Time between the keys of a DTMF group (500 ms; shorter in tests).
    void setDtmfKeyIntervalMs(int ms) { mDtmfKeys.setInterval(ms); }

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
    QString mSavedInput, mSavedOutput, mSavedRinging;
    bool mCallActive = false;
    int mDtmfDelaySeconds = 5;
    QStringList mDtmfGroups;
    QString mPlayingGroup;
    QTimer mDtmfTicks;
    QTimer mDtmfKeys;
    std::function<bool()> mStartProgram;
};
