#pragma once

#include <QEvent>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

// Posted every 40 ms to a registered receiver: milliseconds since registration
// and the timer's duration (0 = no end). The type is the one the receiver chose.
class QTimerNotifyEvent : public QEvent
{
public:
    QTimerNotifyEvent(int type, std::uint32_t elapsed, std::uint32_t duration)
        : QEvent(static_cast<QEvent::Type>(type)), mElapsed(elapsed), mDuration(duration) {}
    std::uint32_t elapsed() const { return mElapsed; }
    std::uint32_t duration() const { return mDuration; }

private:
    std::uint32_t mElapsed;
    std::uint32_t mDuration;
};

// Milliseconds from `start` to `now` on the 32-bit tick counter; a wrap of the
// counter in between is harmless.
inline std::uint32_t elapsedTicks(std::uint32_t now, std::uint32_t start)
{
    return now - start;
}

// One process-wide thread that drives short animations: every registered
// receiver gets a QTimerNotifyEvent each period until its duration has passed.
// A receiver calls removeTimer(this) before it is destroyed.
class QTimerNotifyThread : public QThread
{
    Q_OBJECT
public:
    explicit QTimerNotifyThread(int periodMs = 40);
    ~QTimerNotifyThread() override;

    // Registers a timer and returns its id (0, 1, 2 ... in order). Starts the
    // thread on first use.
    int addTimer(QObject* receiver, std::uint32_t durationMs, int eventType);
    // Removes every timer of the receiver. Events already posted stay posted (Qt
    // drops them when the receiver is destroyed).
    void removeTimer(QObject* receiver);

    int timerCount() const;

protected:
    void run() override;

private:
    struct Entry
    {
        QObject* receiver;
        std::uint32_t duration;
        std::uint32_t startTick;
        int eventType;
    };

    const int mPeriodMs;
    std::atomic<bool> mQuit{false};
    mutable QMutex mTableMutex;
    QWaitCondition mTableNotEmpty;
    std::map<int, Entry> mTimers;
    int mNextId = 0;
    // The period sleep: only the destructor cuts it short.
    std::mutex mSleepMutex;
    std::condition_variable mSleepWake;
};

// Creates the one notify thread (not started) if there is none.
void createTimerNotifyThread();
// Stops and deletes it.
void destroyTimerNotifyThread();
// The one notify thread, or null before createTimerNotifyThread.
QTimerNotifyThread* timerNotifyThread();
