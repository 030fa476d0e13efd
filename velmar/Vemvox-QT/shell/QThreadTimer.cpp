/*
 * Produces timer ticks on a sleeping thread and delivers them on the timer object's own thread.
 * The worker posts an event after each full period; customEvent() turns it into timeout() if it
 * belongs to the current run and the timer has not been stopped. start() numbers the runs and
 * hands the settings over before the thread begins.
 */
#include "velmar/Vemvox-QT/shell/QThreadTimer.h"

#include <QCoreApplication>

#include <chrono>

QThreadTimerThread::QThreadTimerThread(QThreadTimer* receiver)
    : QThreadEx(0, false), mReceiver(receiver)
{
}

QThreadTimerThread::~QThreadTimerThread()
{
    // Has to happen here, while the mutex, the condition and this class's stop() still exist; the
    // base destructor would come too late.
    stopAndWait();
}

void QThreadTimerThread::stop()
{
    {
        // Setting the flag under the mutex keeps it from slipping in between the sleeper's test
        // and its wait, which would lose the wake-up.
        std::lock_guard<std::mutex> lock(mMutex);
        QThreadEx::stop();
    }
    mWake.notify_all();
}

bool QThreadTimerThread::sleepPeriod()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Returns the predicate's value: false after a full period, true on a stop. Spurious wake-ups
    // continue the sleep.
    return mWake.wait_for(lock, std::chrono::milliseconds(mPeriod.load()),
                          [this] { return shouldStop(); });
}

void QThreadTimerThread::run()
{
    const unsigned generation = mGeneration;
    if (mSingleShot)
    {
        if (!sleepPeriod())
            QCoreApplication::postEvent(mReceiver, new QThreadTimerEvent(mReceiver, generation));
    }
    else
    {
        // The sleep is not shortened by the time spent posting: ticks drift late,
        // never early.
        while (!sleepPeriod())
            QCoreApplication::postEvent(mReceiver, new QThreadTimerEvent(mReceiver, generation));
    }
    // After a single shot this makes isActive() false at once, and lets start() wait for the
    // thread instead of refusing.
    QThreadEx::stop();
}

QThreadTimer::QThreadTimer(QObject* parent, const QString& name)
    : QObject(parent), mThread(new QThreadTimerThread(this))
{
    setObjectName(name);
}

QThreadTimer::~QThreadTimer()
{
    // Deleting the thread waits for it, so nothing is posted to this object once its destruction
    // goes further.
    stop();
    delete mThread;
}

bool QThreadTimer::start(int periodMs, bool singleShot, QThread::Priority priority)
{
    if (mThread->isRunning())
    {
        if (!mThread->isStopRequested())
            return false;
        // A stop cut the last sleep short; the thread is on its way out.
        mThread->wait();
    }
    mStopped = false;
    ++mGeneration;
    mThread->setPeriod(periodMs);
    mThread->setSingleShot(singleShot);
    mThread->setGeneration(mGeneration);
    mThread->start(priority);
    return true;
}

void QThreadTimer::stop()
{
    // Silences ticks already queued, whose generation still matches until the next start.
    mStopped = true;
    mThread->stop();
}

bool QThreadTimer::isActive() const
{
    return mThread->isRunning() && !mThread->isStopRequested();
}

void QThreadTimer::setInterval(int ms)
{
    mThread->setPeriod(ms);
}

void QThreadTimer::customEvent(QEvent* event)
{
    QObject::customEvent(event);
    auto* tick = dynamic_cast<QThreadTimerEvent*>(event);
    // Ticks of an earlier run still queued after a restart are not this run's.
    if (tick && tick->generation() == mGeneration && !mStopped)
        emit timeout();
}
