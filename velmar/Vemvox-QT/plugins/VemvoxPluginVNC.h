#pragma once

#include "velmar/Vemvox-QT/plugins/VemvoxPlugin.h"

#include <QObject>
#include <QStringList>

class QProcessManager;

// Runs the VNC server (x11vnc, connecting out to the peer's listening viewer)
// or the VNC viewer (TigerVNC's vncviewer) for desktop sharing. The desktop-
// sharing manager drives it. Programs get argument lists, the password goes in
// a private file, and the peer's host and port are checked before use.
class VemvoxPluginVNC : public QObject, public VemvoxPlugin
{
    Q_OBJECT
public:
    static constexpr const char* kServerProgram = "x11vnc";
    static constexpr const char* kViewerProgram = "vncviewer";

    // `vncFolder` (ending in '/') holds the two programs; empty: "vnc/" beside
    // the client when that exists, else the programs are looked up in PATH.
    // Ends a server left running by an earlier run (the stop command).
    VemvoxPluginVNC(QProcessManager* processes, const QString& vncFolder, QObject* parent = nullptr,
                    const QString& name = QString());
    ~VemvoxPluginVNC() override;

    // The peer of the next start.
    void setPeer(const QString& password, const QString& host, int port);
    // Starts the server (true) or the viewer; false when it could not be started
    // (also for a peer address or password that cannot be used).
    bool start(bool serverMode);
    // Server: runs the stop command (once at a time). Viewer: ends the viewer
    // (killed 2 s later if it has not ended).
    bool stop();

    bool stopRequested() const { return mStopRequested; }
    bool serverMode() const { return mServerMode; }
    long serverId() const { return mServerId; }
    long viewerId() const { return mViewerId; }
    long serverKillId() const { return mServerKillId; }

    bool isDue() override;
    void onFinished() override {}

    // The command lines (program and arguments) for the current peer.
    QString program(bool server) const;
    QStringList serverArguments(const QString& passwordFile) const;
    QStringList viewerArguments(const QString& passwordFile) const;
    static QStringList stopArguments();
    // A host name or IP address that can be handed to the programs as it is.
    static bool isUsableHost(const QString& host);

signals:
    void serverLaunchedNotify(long id);
    void clientTerminationNotify(long id, int status);

public slots:
    void onProcessLaunched(long id);
    void onProcessTerminated(long id, int status);
    void onProcessTerminated(long id, int status, const QString& output);

private:
    long launchProgram(const QString& program, const QStringList& arguments, bool reportOutput, bool forceKill);
    QString passwordFile(bool server) const;
    long runStopCommand(bool reportOutput);

    QProcessManager* mProcesses;
    QString mFolder;
    QString mPassword;
    QString mHost = QStringLiteral("0.0.0.0");
    int mPort = 5050;
    long mServerId = -1;
    long mServerKillId = -1;
    long mViewerId = -1;
    long mStartupKillId = -1;
    bool mServerMode = true;
    bool mLaunching = false;
    bool mStopRequested = false;
};
