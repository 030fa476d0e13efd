#pragma once

#include "velmar/Vemvox-QT/shell/QThreadEx.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

// Watches the removable drive the program runs from and tells the main window
// (by posting a QQuitAppEvent) as soon as it has gone, so that the program ends
// before it touches files that are no longer there. The check runs every
// 500 ms on a thread of its own, which touches no widget.
class QUSBMonitorThread : public QThreadEx
{
    Q_OBJECT
public:
    static constexpr int kPeriodMs = 500;

    explicit QUSBMonitorThread(QObject* receiver);
    ~QUSBMonitorThread() override;

    // The mount point to watch (the root of the program's drive); it must be
    // mounted when the thread starts. Empty until set.
    void setDriveRoot(const QString& root);
    QString driveRoot() const { return mRoot; }
    // Replaces the check (tests): true while the drive is there.
    void setProbe(std::function<bool()> present) { mProbe = std::move(present); }

protected:
    void run() override;

private:
    bool present() const;

    QObject* mReceiver;
    QString mRoot;
    QByteArray mDevice;
    std::function<bool()> mProbe;
};

// The login manager's sleep announcements (org.freedesktop.login1's
// PrepareForSleep on the system bus). The watcher holds a "delay" inhibitor
// while the machine is awake, so that the core gets the moment before sleep to
// sign off cleanly; the lock is let go once the window has acted on the
// announcement and taken again after resume.
class PowerEventWatcher : public QObject
{
    Q_OBJECT
public:
    // `bus` is the system bus in the program, a private bus in tests.
    explicit PowerEventWatcher(const QDBusConnection& bus, QObject* parent = nullptr);
    ~PowerEventWatcher() override;

    bool isConnected() const { return mConnected; }
    bool holdsInhibitor() const { return mInhibitFd >= 0; }

signals:
    // true just before the machine sleeps, false after it has woken.
    void prepareForSleep(bool sleeping);

private slots:
    void onPrepareForSleep(bool sleeping);

private:
    void takeInhibitor();
    void releaseInhibitor();

    QDBusConnection mBus;
    bool mConnected = false;
    int mInhibitFd = -1;
};
