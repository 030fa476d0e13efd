/*
 * Runs x11vnc as the server or vncviewer as the viewer through a process manager shared with other
 * plug-ins. setPeer() stores the peer; start() checks it, writes the password file and launches;
 * the manager's signals lead to onProcessTerminated(), which clears the stored id and deletes the
 * file. The stored ids, -1 when unset, tell this object's programs from the rest. A running server
 * is ended by a second x11vnc run that sends it a stop command, while a viewer is ended through
 * its process id.
 */
#include "velmar/Vemvox-QT/plugins/VemvoxPluginVNC.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/plugins/VncPasswordFile.h"
#include "velmar/Vemvox-QT/shell/QProcessManager.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStandardPaths>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Fourteen days in seconds (14 * 86400), handed to the base class. isDue() below goes by mode and
// launch state, so this interval does not hold back a start.
constexpr qint64 kInterval = 1209600;
constexpr int kLaunchCheckMs = 1;

// The trailing slash matters because program() simply appends the name: "/opt/vnc" becomes
// "/opt/vnc/" and then "/opt/vnc/x11vnc". An empty result sends program() to PATH.
QString defaultFolder(const QString& given)
{
    if (!given.isEmpty())
        return given.endsWith(QLatin1Char('/')) ? given : given + QLatin1Char('/');
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/vnc/");
    return QFileInfo(beside).isDir() ? beside : QString();
}

} // namespace

VemvoxPluginVNC::VemvoxPluginVNC(QProcessManager* processes, const QString& vncFolder, QObject* parent,
                                 const QString& name)
    : QObject(parent), VemvoxPlugin(QStringLiteral("MotifUltraVNC"), QString(), QString(), kInterval),
      mProcesses(processes), mFolder(defaultFolder(vncFolder))
{
    setObjectName(name);
    if (mProcesses)
    {
        // Connected before the first launch below, so that the end of the start-up stop command is
        // not missed.
        connect(mProcesses, &QProcessManager::processLaunched, this, &VemvoxPluginVNC::onProcessLaunched);
        connect(mProcesses, qOverload<long, int>(&QProcessManager::processDestroyed), this,
                qOverload<long, int>(&VemvoxPluginVNC::onProcessTerminated));
        connect(mProcesses, qOverload<long, int, const QString&>(&QProcessManager::processDestroyed), this,
                qOverload<long, int, const QString&>(&VemvoxPluginVNC::onProcessTerminated));
    }
    // launchProgram() does nothing unless isDue() holds. In the initial server mode that depends
    // on mLaunching alone, so the flag is raised just around the call.
    mLaunching = true;
    mStartupKillId = launchProgram(program(true), stopArguments(), true, false);
    mLaunching = false;
}

VemvoxPluginVNC::~VemvoxPluginVNC()
{
    QFile::remove(passwordFile(true));
    QFile::remove(passwordFile(false));
}

QString VemvoxPluginVNC::program(bool server) const
{
    const QString name = QLatin1String(server ? kServerProgram : kViewerProgram);
    if (!mFolder.isEmpty())
        return mFolder + name;
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? name : found;
}

namespace {
// Our servers take remote commands on a channel of their own, so the stop
// command ends the servers this program started (also one left running by an
// earlier run), never an x11vnc the user runs for something else.
const QString kRemoteChannel = QStringLiteral("X11VNC_REMOTE=VEMVOX_X11VNC_REMOTE");
} // namespace

QStringList VemvoxPluginVNC::stopArguments()
{
    return {QStringLiteral("-env"), kRemoteChannel, QStringLiteral("-R"), QStringLiteral("stop")};
}

QStringList VemvoxPluginVNC::serverArguments(const QString& file) const
{
    // Connects out to the session's address and listens on no port of its
    // own; the peer only looks (no keyboard, no mouse).
    return {QStringLiteral("-env"),     kRemoteChannel,       QStringLiteral("-norc"),
            QStringLiteral("-rfbauth"), file,                 QStringLiteral("-no6"),
            QStringLiteral("-rfbport"), QStringLiteral("0"),  QStringLiteral("-viewonly"),
            QStringLiteral("-connect"), mHost + QLatin1Char(':') + QString::number(mPort)};
}

QStringList VemvoxPluginVNC::viewerArguments(const QString& file) const
{
    // With automatic selection off, the viewer keeps to the preferred encoding. The double colon
    // marks the number as a port; after a single colon it could be read as a display number.
    return {QStringLiteral("-AutoSelect=0"), QStringLiteral("-PreferredEncoding=ZRLE"), QStringLiteral("-passwd"), file,
            mHost + QStringLiteral("::") + QString::number(mPort)};
}

bool VemvoxPluginVNC::isUsableHost(const QString& host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    QHostAddress address;
    // IPv6 is refused: its own colons would blur the ':' or '::' that the argument builders put
    // before the port.
    if (address.setAddress(host))
        return address.protocol() == QAbstractSocket::IPv4Protocol;
    // Each label begins and ends with a letter or digit, so a host starting with '-' cannot reach
    // the programs and be read as an option.
    static const QRegularExpression name(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$"));
    return name.match(host).hasMatch();
}

QString VemvoxPluginVNC::passwordFile(bool server) const
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QString::fromStdString(vx::Log::userStateDir());
    // Server and viewer have separate files, so the end of one does not delete the password of the
    // other.
    return folder + (server ? QStringLiteral("/vemvox-vnc-server.passwd") : QStringLiteral("/vemvox-vnc-viewer.passwd"));
}

void VemvoxPluginVNC::setPeer(const QString& password, const QString& host, int port)
{
    mPassword = password;
    mHost = host;
    mPort = port;
}

bool VemvoxPluginVNC::isDue()
{
    // The stop command has to run while the server keeps the plug-in busy, so busy() counts only
    // in viewer mode. Outside a launch made by this class the result is false.
    return mServerMode ? mLaunching : (mLaunching && !busy());
}

long VemvoxPluginVNC::launchProgram(const QString& programPath, const QStringList& arguments, bool reportOutput,
                                    bool forceKill)
{
    if (!mProcesses || !isDue())
        return -1;
    setBusy(true);
    const long id = mProcesses->launch(programPath, arguments, reportOutput, forceKill, kLaunchCheckMs);
    if (id == -1)
    {
        setBusy(false);
        WarningLog(<< "cannot start " << programPath.toStdString());
    }
    return id;
}

bool VemvoxPluginVNC::start(bool serverMode)
{
    if (busy())
    {
        const bool stopped = stop();
        // stop() has just set the flag; here the stop only makes room for the new session, so it
        // must not look like a request to end sharing.
        mStopRequested = false;
        if (!stopped)
            return false;
    }
    mStopRequested = false;
    if (!isUsableHost(mHost) || mPort <= 0 || mPort > 65535 || mPassword.isEmpty())
    {
        WarningLog(<< "desktop sharing: unusable peer address or no password; not started");
        return false;
    }
    mLaunching = true;
    // Set before launchProgram(), whose isDue() check reads the mode.
    mServerMode = serverMode;
    const QString file = passwordFile(serverMode);
    long id = -1;
    if (VncPasswordFile::write(file, mPassword))
    {
        // A launch that fails gives -1, and onProcessTerminated() ignores that id, so the password
        // file is removed here instead.
        id = launchProgram(program(serverMode), serverMode ? serverArguments(file) : viewerArguments(file), true, true);
        if (id == -1)
            QFile::remove(file);
    }
    if (serverMode)
        mServerId = id;
    else
        mViewerId = id;
    mLaunching = false;
    return id != -1;
}

long VemvoxPluginVNC::runStopCommand(bool reportOutput)
{
    mLaunching = true;
    const long id = launchProgram(program(true), stopArguments(), reportOutput, false);
    mLaunching = false;
    return id;
}

bool VemvoxPluginVNC::stop()
{
    if (mServerMode)
    {
        // A stop command is already running: report success without launching a second one.
        if (mServerKillId != -1)
            return true;
        mServerKillId = runStopCommand(false);
        mStopRequested = true;
        return mServerKillId != -1;
    }
    // Without a process manager mViewerId stays -1, so this test also keeps the null pointer from
    // being used. With no viewer running the result is still true.
    if (busy() && mViewerId != -1)
    {
        mProcesses->terminate(mViewerId);
        mStopRequested = true;
    }
    return true;
}

void VemvoxPluginVNC::onProcessLaunched(long id)
{
    if (id != -1 && id == mServerId)
        emit serverLaunchedNotify(id);
}

// Unset ids are -1, so an event with id -1 would match them; it is turned away first. An id is
// cleared once handled, so a repeated report of the same end finds no match.
void VemvoxPluginVNC::onProcessTerminated(long id, int status)
{
    // The process manager is shared: the ends of other plug-ins' programs are not ours.
    if (id == -1 || (id != mServerId && id != mServerKillId && id != mViewerId && id != mStartupKillId))
        return;
    setBusy(false);
    if (id == mServerId)
    {
        mServerId = -1;
        QFile::remove(passwordFile(true));
    }
    if (id == mServerKillId)
    {
        mServerKillId = -1;
        mServerMode = false;
    }
    if (id == mViewerId)
    {
        // Emitted before the id is cleared, so a directly connected slot can still read it from
        // viewerId().
        emit clientTerminationNotify(id, status);
        mViewerId = -1;
        QFile::remove(passwordFile(false));
    }
    if (id == mStartupKillId)
        mStartupKillId = -1;
}

void VemvoxPluginVNC::onProcessTerminated(long id, int status, const QString& output)
{
    Q_UNUSED(output);
    onProcessTerminated(id, status);
}
