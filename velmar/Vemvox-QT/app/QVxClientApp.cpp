/*
 * Sets up the application's shared services, decides which start is the running instance, and
 * turns termination signals into an orderly exit. A start first calls sendMessage(); if no
 * instance takes the message, initialize() makes this one listen. The lock file taken in the first
 * call is held until the second, which closes the gap between looking for an instance and becoming
 * it.
 */
#include "velmar/Vemvox-QT/app/QVxClientApp.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/app/MainWindowServices.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/QTimerNotifyThread.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#define VX_SUBSYSTEM ::vx::Log::APP

namespace {

// Global because a signal handler has no object to reach; -1 means not yet created.
int gTerminationPipe[2] = {-1, -1};

void onTerminationSignal(int sig)
{
    const char byte = static_cast<char>(sig);
    // Only write() is used here, as it is async-signal-safe; the real work happens in the event
    // loop. The pipe does not block, so a full one drops the byte, and those already in it still
    // wake the loop.
    const ssize_t ignored = ::write(gTerminationPipe[1], &byte, 1);
    (void)ignored;
}

} // namespace

QVxClientApp::QVxClientApp(int& argc, char** argv, INeighbourServices& neighbours)
    : QApplication(argc, argv), mNeighbours(neighbours),
      mServer(std::make_unique<vx::platform::InstanceServer>(
          vx::platform::instanceSocketPath(QString::fromLatin1(kApplicationId))))
{
    setObjectName(QStringLiteral("QVxClientApp"));
    init();
}

QVxClientApp::~QVxClientApp()
{
    // This runs before the QApplication base is destroyed, so windows close while the application
    // exists. Pop-ups are shut off before the conversation windows close, so closing those cannot
    // bring up a new one.
    mNeighbours.closeAllIMLogForms();
    mNeighbours.closeAllAutoCloseForms();
    mNeighbours.setPopupShutdown();
    mNeighbours.closeAllIMForms();
    mNeighbours.clearEmoticonTable();
    clearProfileFolderPaths();
    destroyTimerNotifyThread();
    mServer.reset();
}

void QVxClientApp::init()
{
    setEffectEnabled(Qt::UI_AnimateTooltip);
    setEffectEnabled(Qt::UI_FadeMenu);
    createTimerNotifyThread();
    detectOsVersion();
    createProfileFolders();
    mNeighbours.initIMForms();
    watchTerminationSignals();
}

void QVxClientApp::watchTerminationSignals()
{
    // Without a pipe the handlers are not installed, and the signals keep the action they had.
    if (gTerminationPipe[0] < 0 && ::pipe2(gTerminationPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(gTerminationPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [] {
        char byte = 0;
        // Empties the pipe, so several signals lead to one exit and the notifier does not fire
        // again for leftover bytes.
        while (::read(gTerminationPipe[0], &byte, 1) > 0)
        {
        }
        InfoLog(<< "Asked to end; closing");
        // Not quit(): a window may refuse to close (to the tray), and a modal
        // dialog runs a loop of its own that quit() does not reach.
        QCoreApplication::exit(0);
    });
    struct sigaction action{};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &action, nullptr);
}

bool QVxClientApp::sendMessage(const QString& message, int timeoutMs)
{
    const QString path = mServer->path();
    // With no socket path there is nobody to ask, so the caller goes on as the first instance.
    if (path.isEmpty())
        return false;
    // Held until initialize(): two programs started together cannot both decide
    // that they are the first.
    mLock = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    if (!mLock->tryLock(timeoutMs))
        WarningLog(<< "Instance lock " << path.toStdString() << " is busy; going on");
    if (!mClient.connectTo(path, timeoutMs))
        return false;
    if (mClient.sendMessage(message, timeoutMs))
    {
        // Another instance has taken over, so waiting starts may go ahead. The connection stays
        // open for the hand-over frames.
        mLock.reset();
        return true;
    }
    mClient.disconnect();
    return false;
}

bool QVxClientApp::initialize(bool activate)
{
    mActivate = activate;
    const bool ok = mServer->listen();
    if (!ok)
        WarningLog(<< "Cannot register as the running instance at " << mServer->path().toStdString());
    // Released only after listen(), so a start waiting for the lock finds the socket ready. It is
    // released on failure too, or others would wait out their timeout.
    mLock.reset();
    return ok;
}

void QVxClientApp::releaseInstance()
{
    mServer->close();
}
