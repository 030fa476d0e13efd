/*
 * Turns two operating-system events, a vanished drive and a coming sleep, into notices for the
 * rest of the program. QUSBMonitorThread polls the mount point on its own thread and posts a quit
 * event once the check fails; PowerEventWatcher receives the login manager's D-Bus signal and
 * passes it on as its own. setDriveRoot belongs before the thread's start, because run() reads the
 * root and device without a lock. The power watcher's descriptor is -1 while no inhibitor is held.
 */
#include "velmar/Vemvox-QT/mainwindow/SystemWatchers.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QStorageInfo>

#include <unistd.h>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {
const char* const kLoginService = "org.freedesktop.login1";
const char* const kLoginPath = "/org/freedesktop/login1";
const char* const kLoginManager = "org.freedesktop.login1.Manager";
} // namespace

QUSBMonitorThread::QUSBMonitorThread(QObject* receiver) : mReceiver(receiver) {}

QUSBMonitorThread::~QUSBMonitorThread()
{
    // run() uses members of this class, which are destroyed right after this body, so the thread
    // must have ended by then.
    stopAndWait();
}

void QUSBMonitorThread::setDriveRoot(const QString& root)
{
    mRoot = root;
    QStorageInfo info(root);
    mDevice = info.isValid() ? info.device() : QByteArray();
}

bool QUSBMonitorThread::present() const
{
    if (mProbe)
        return mProbe();
    // An unmounted drive's folder belongs to the file system below it then (or
    // is gone): the mount point or the device no longer match.
    QStorageInfo info(mRoot);
    return info.isValid() && info.isReady() && info.rootPath() == mRoot && info.device() == mDevice;
}

void QUSBMonitorThread::run()
{
    while (!shouldStop())
    {
        if (!present())
        {
            InfoLog(<< "The program's drive " << mRoot.toStdString() << " has gone");
            // postEvent may be called from any thread and takes ownership of the event. The
            // receiver has to outlive this thread; returning afterwards means the event is posted
            // once.
            QCoreApplication::postEvent(mReceiver, new VemvoxCustomEvents::QQuitAppEvent(this));
            return;
        }
        // The period is slept in 50 ms pieces, ten for 500 ms, so a stop request is noticed after
        // about one piece rather than a whole period.
        for (int slept = 0; slept < kPeriodMs && !shouldStop(); slept += 50)
            QThread::msleep(50);
    }
}

PowerEventWatcher::PowerEventWatcher(const QDBusConnection& bus, QObject* parent) : QObject(parent), mBus(bus)
{
    if (!mBus.isConnected())
    {
        InfoLog(<< "No system bus: power events are not watched");
        return;
    }
    mConnected = mBus.connect(QString::fromLatin1(kLoginService), QString::fromLatin1(kLoginPath),
                              QString::fromLatin1(kLoginManager), QStringLiteral("PrepareForSleep"), this,
                              SLOT(onPrepareForSleep(bool)));
    // Without the signal nothing would tell the watcher to let go before sleep, so no inhibitor is
    // requested then.
    if (mConnected)
        takeInhibitor();
}

PowerEventWatcher::~PowerEventWatcher()
{
    releaseInhibitor();
}

void PowerEventWatcher::takeInhibitor()
{
    if (mInhibitFd >= 0)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kLoginService), QString::fromLatin1(kLoginPath),
                                                       QString::fromLatin1(kLoginManager), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Vemvox")
         << QStringLiteral("Signing off before the machine sleeps") << QStringLiteral("delay");
    // Asynchronous: the bus or the login manager may be slow, the window never waits.
    auto* watcher = new QDBusPendingCallWatcher(mBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        w->deleteLater();
        if (reply.isError())
        {
            InfoLog(<< "No sleep inhibitor: " << reply.error().message().toStdString());
            return;
        }
        // The reply's descriptor object closes its own descriptor when destroyed, hence the dup.
        // If an inhibitor is already held, a late second reply is dropped instead of overwriting,
        // and leaking, the first.
        if (mInhibitFd < 0 && reply.value().isValid())
            mInhibitFd = ::dup(reply.value().fileDescriptor());
    });
}

void PowerEventWatcher::releaseInhibitor()
{
    if (mInhibitFd >= 0)
    {
        ::close(mInhibitFd);
        mInhibitFd = -1;
    }
}

void PowerEventWatcher::onPrepareForSleep(bool sleeping)
{
    InfoLog(<< (sleeping ? "The machine is about to sleep" : "The machine has woken"));
    // Directly connected slots have finished when emit returns; releasing the inhibitor earlier
    // would let the machine sleep while they still work.
    emit prepareForSleep(sleeping);
    if (sleeping)
        releaseInhibitor();
    else
        takeInhibitor();
}
