#pragma once

#include "velmar/Vemvox-QT/shell/QThreadEx.h"

#include <QEvent>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <mutex>

class QThreadTimer;

// The tick a QThreadTimerThread posts to its timer (type QEvent::User, 1000).
class QThreadTimerEvent : public QEvent
{
public:
    QThreadTimerEvent(QThreadTimer* timer, unsigned generation)
        : QEvent(QEvent::User), mTimer(timer), mGeneration(generation) {}
    QThreadTimer* timer() const { return mTimer; }
    unsigned generation() const { return mGeneration; }

private:
    QThreadTimer* mTimer;
    unsigned mGeneration;
};

// Sleeps the period and posts a tick to its timer, once or until stopped. A stop
// cuts the current sleep short.
class QThreadTimerThread : public QThreadEx
{
    Q_OBJECT
public:
    explicit QThreadTimerThread(QThreadTimer* receiver);
    ~QThreadTimerThread() override;

    void setPeriod(int ms) { mPeriod.store(ms); }
    int period() const { return mPeriod.load(); }
    void setSingleShot(bool singleShot) { mSingleShot = singleShot; }
    void setGeneration(unsigned generation) { mGeneration = generation; }
    void stop() override;

protected:
    void run() override;

private:
    // Sleeps the period; true when a stop came in meanwhile.
    bool sleepPeriod();

    QThreadTimer* mReceiver;
    std::atomic<int> mPeriod{20};
    bool mSingleShot = false;
    unsigned mGeneration = 0;
    std::mutex mMutex;
    std::condition_variable mWake;
};

// A timer whose ticks come from a sleeping thread, so they keep their rhythm
// while the GUI thread is busy. Ticks arrive as timeout() on the timer's thread.
class QThreadTimer : public QObject
{
    Q_OBJECT
public:
    explicit QThreadTimer(QObject* parent = nullptr, const QString& name = QString());
    ~QThreadTimer() override;

    // Starts ticking every `periodMs` (once with singleShot). False while the
    // timer is still running; a timer that was just stopped is restarted.
    bool start(int periodMs, bool singleShot = false,
               QThread::Priority priority = QThread::InheritPriority);
    // Stops ticking; returns at once (the thread ends by itself).
    void stop();
    bool isActive() const;
    // Takes effect from the next sleep.
    void setInterval(int ms);

signals:
    void timeout();

protected:
    void customEvent(QEvent* event) override;

private:
    QThreadTimerThread* mThread;
    bool mStopped = true;
    unsigned mGeneration = 0;
};
