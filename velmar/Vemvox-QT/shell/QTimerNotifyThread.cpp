/*
 * Drives timed notifications for many receivers from one thread. addTimer() enters a receiver in a
 * table; run() sleeps one period, posts an event for each entry with its elapsed time, drops
 * expired entries and blocks while the table is empty. The table has its own mutex, separate from
 * the one for the sleep, so timers can be added and removed while the thread sleeps.
 */
#include "velmar/Vemvox-QT/shell/QTimerNotifyThread.h"

#include "velmar/Vemvox-QT/shell/WidgetUtils.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <chrono>
#include <vector>

QTimerNotifyThread::QTimerNotifyThread(int periodMs)
    : mPeriodMs(periodMs)
{
}

QTimerNotifyThread::~QTimerNotifyThread()
{
    {
        // The thread may be in either of two waits, so both are woken. Taking each wait's mutex
        // ensures that the quit is not missed between its test and its wait.
        std::lock_guard<std::mutex> lock(mSleepMutex);
        mQuit.store(true);
    }
    mSleepWake.notify_all();
    {
        QMutexLocker lock(&mTableMutex);
        mTableNotEmpty.wakeAll();
    }
    wait();
}

int QTimerNotifyThread::addTimer(QObject* receiver, std::uint32_t durationMs, int eventType)
{
    // The id counter is used outside the lock, so registration belongs to one thread.
    const int id = mNextId;
    {
        QMutexLocker lock(&mTableMutex);
        mTimers[id] = Entry{receiver, durationMs, tickCount(), eventType};
    }
    if (isRunning())
    {
        QMutexLocker lock(&mTableMutex);
        mTableNotEmpty.wakeAll();
    }
    else
        start(QThread::HighPriority);
    mNextId = id + 1;
    return id;
}

void QTimerNotifyThread::removeTimer(QObject* receiver)
{
    QMutexLocker lock(&mTableMutex);
    for (auto it = mTimers.begin(); it != mTimers.end();)
    {
        if (it->second.receiver == receiver)
            it = mTimers.erase(it);
        else
            ++it;
    }
}

int QTimerNotifyThread::timerCount() const
{
    QMutexLocker lock(&mTableMutex);
    return static_cast<int>(mTimers.size());
}

void QTimerNotifyThread::run()
{
    while (!mQuit.load())
    {
        {
            std::unique_lock<std::mutex> lock(mSleepMutex);
            if (mSleepWake.wait_for(lock, std::chrono::milliseconds(mPeriodMs),
                                    [this] { return mQuit.load(); }))
                break;
        }
        const std::uint32_t now = tickCount();
        QMutexLocker lock(&mTableMutex);
        std::vector<int> finished;
        // Posting under the table lock: once removeTimer has returned, nothing more
        // is posted to that receiver.
        for (const auto& [id, entry] : mTimers)
        {
            // With a start of 0xFFFFFFF0 and a current tick of 0x10, the unsigned difference is 32
            // ms.
            const std::uint32_t elapsed = elapsedTicks(now, entry.startTick);
            QCoreApplication::postEvent(entry.receiver,
                                        new QTimerNotifyEvent(entry.eventType, elapsed, entry.duration));
            // Tested after posting, so the receiver also gets a final event at or past its
            // duration. With 100 ms and a period of 40, that is the one at about 120. A duration
            // of 0 stays until it is removed.
            if (entry.duration != 0 && elapsed >= entry.duration)
                finished.push_back(id);
        }
        // Erased after the loop, because erasing inside it would invalidate the iterator.
        for (int id : finished)
            mTimers.erase(id);
        // The wait releases the table mutex, so addTimer() can get in. After waking, a full period
        // passes before the first event.
        while (mTimers.empty() && !mQuit.load())
            mTableNotEmpty.wait(&mTableMutex);
    }
}

namespace {
QTimerNotifyThread* gNotifyThread = nullptr;
}

void createTimerNotifyThread()
{
    if (!gNotifyThread)
        gNotifyThread = new QTimerNotifyThread(40);
}

void destroyTimerNotifyThread()
{
    // Blocks until the thread has ended. Deleting null does nothing, and after the reset a new
    // thread can be created.
    delete gNotifyThread;
    gNotifyThread = nullptr;
}

QTimerNotifyThread* timerNotifyThread()
{
    return gNotifyThread;
}
