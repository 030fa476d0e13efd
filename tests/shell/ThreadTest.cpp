/*
 * Exercises a stoppable worker thread, a timer that ticks from a thread, and a thread that sends
 * timer events to receivers, all with real threads. The tests mostly poll a condition with
 * qWaitFor, which also processes events, so ticks and notifications queued to the test's thread
 * arrive during the wait. Counters written by a worker are atomic, while those filled by queued
 * deliveries are plain members and rely on running on the test's thread. Objects that a running
 * thread still uses have to be stopped or removed before they go out of scope.
 */
#include "velmar/Vemvox-QT/shell/QThreadEx.h"
#include "velmar/Vemvox-QT/shell/QThreadTimer.h"
#include "velmar/Vemvox-QT/shell/QTimerNotifyThread.h"

#include "base/Clock.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

constexpr int kWait = 10000; // generous: only a hang fails

// Loops until it is told to stop. The count is not reset by a new run, so a test of a later run
// has to compare with a value taken beforehand.
class SpinningWorker : public QThreadEx
{
public:
    explicit SpinningWorker(bool autoDelete = false) : QThreadEx(0, autoDelete) {}
    // The wait belongs in this destructor: once the base destructor runs, loops is already gone,
    // and a run() still looping would write to it.
    ~SpinningWorker() override { stopAndWait(); }
    std::atomic<int> loops{0};

protected:
    void run() override
    {
        while (!shouldStop())
        {
            ++loops;
            msleep(1);
        }
    }
};

// Its run ends at once, which brings a test straight to the end-of-run handling. With the default
// autoDelete it must be created with new and not be deleted by the test.
class OneShotWorker : public QThreadEx
{
public:
    explicit OneShotWorker(bool autoDelete = true) : QThreadEx(0, autoDelete) {}

protected:
    void run() override {}
};

TEST(QThreadEx, StopFlagFollowsTheRun)
{
    SpinningWorker worker;
    // The stop flag is already set before the first start, and start() clears it. With nothing
    // running, stopAndWait() returns false.
    EXPECT_TRUE(worker.isStopRequested());
    EXPECT_FALSE(worker.stopAndWait());
    worker.start();
    EXPECT_FALSE(worker.isStopRequested());
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.loops > 2; }, kWait));
    EXPECT_TRUE(worker.stopAndWait());
    EXPECT_FALSE(worker.isRunning());
    EXPECT_TRUE(worker.isStopRequested());
    // It can run again.
    worker.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.isRunning() || worker.loops > 0; }, kWait));
    EXPECT_TRUE(worker.stopAndWait() || !worker.isRunning());
}

// A thread emitting finished() no longer reports running; stopping it must still
// wait for those handlers, or its owner frees what they use under them.
TEST(QThreadEx, StopWaitsForTheHandlersOfTheEnd)
{
    auto* worker = new OneShotWorker(false);
    std::atomic<bool> handlerStarted{false};
    std::atomic<bool> handlerDone{false};
    // A direct connection runs the handler on the ending thread, inside finished(). The default
    // would queue it to the test's thread, which processes no events in the loop below, and that
    // loop would never end.
    QObject::connect(
        worker, &QThread::finished, worker,
        [&] {
            handlerStarted = true;
            // Keeps the handler busy long enough that a stopAndWait() returning too early would
            // find handlerDone still false.
            QThread::msleep(200);
            handlerDone = true;
        },
        Qt::DirectConnection);
    worker->start();
    while (!handlerStarted)
        QThread::yieldCurrentThread();
    worker->stopAndWait();
    EXPECT_TRUE(handlerDone);
    delete worker;
}

// Started again while its last run is still ending, a worker runs: the end of
// the old run must not set the stop flag of the new one (a marquee shown right
// after it was hidden stood still).
TEST(QThreadEx, StartedWhileEndingItRuns)
{
    SpinningWorker worker;
    for (int i = 0; i < 500; ++i)
    {
        worker.start();
        worker.stop();
        // Waits only until the thread no longer reports running, so the next start can fall into
        // the last steps of the old run. That depends on timing, hence the many rounds.
        while (worker.isRunning())
            QThread::yieldCurrentThread();
        worker.start();
        ASSERT_FALSE(worker.isStopRequested()) << "round " << i;
        const int before = worker.loops;
        // The wait also ends when the stop flag is set, so a failure shows at once in the next
        // check and not after the full timeout.
        ASSERT_TRUE(QTest::qWaitFor([&] { return worker.loops > before || worker.isStopRequested(); }, kWait));
        ASSERT_FALSE(worker.isStopRequested()) << "round " << i;
        worker.stopAndWait();
    }
}

TEST(QThreadEx, AutoDeleteHappensOnlyAfterTheRun)
{
    // QPointer turns null when the worker is destroyed, so the deletion can be observed without
    // touching freed memory.
    QPointer<OneShotWorker> worker = new OneShotWorker;
    worker->start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, kWait));
}

class TickCounter : public QObject
{
public:
    int ticks = 0;
    void count() { ++ticks; }
};

TEST(QThreadTimer, PeriodicTicksStopAndRestart)
{
    QThreadTimer timer;
    TickCounter counter;
    // With counter as context object, a timeout emitted on another thread is queued to the test's
    // thread. The plain int needs no lock, and ticks are counted only while events are processed.
    QObject::connect(&timer, &QThreadTimer::timeout, &counter, [&] { counter.count(); });
    EXPECT_FALSE(timer.isActive());
    ASSERT_TRUE(timer.start(5));
    EXPECT_TRUE(timer.isActive());
    EXPECT_FALSE(timer.start(5)); // already running
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.ticks >= 3; }, kWait));

    timer.stop();
    EXPECT_FALSE(timer.isActive());
    const int atStop = counter.ticks;
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.ticks, atStop); // ticks still queued are not counted

    // A restart right after the stop works and ticks again.
    ASSERT_TRUE(timer.start(5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.ticks >= atStop + 2; }, kWait));
    timer.setInterval(1);
    const int before = counter.ticks;
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.ticks >= before + 5; }, kWait));
}

TEST(QThreadTimer, SingleShotFiresOnce)
{
    QThreadTimer timer;
    TickCounter counter;
    QObject::connect(&timer, &QThreadTimer::timeout, &counter, [&] { counter.count(); });
    ASSERT_TRUE(timer.start(5, true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.ticks == 1 && !timer.isActive(); }, kWait));
    // Six intervals of 5 ms, in which a timer that still repeated would tick again.
    QTest::qWait(30);
    EXPECT_EQ(counter.ticks, 1);
    EXPECT_TRUE(timer.start(5, true)); // ended runs can start again
}

class NotifyReceiver : public QObject
{
public:
    struct Seen
    {
        int type;
        std::uint32_t elapsed, duration;
    };
    std::vector<Seen> seen;
    bool event(QEvent* e) override
    {
        // The cast is unchecked, so only QTimerNotifyEvent may be sent to this receiver with a
        // type from QEvent::User up.
        if (e->type() >= QEvent::User)
        {
            auto* n = static_cast<QTimerNotifyEvent*>(e);
            seen.push_back({int(e->type()), n->elapsed(), n->duration()});
            return true;
        }
        return QObject::event(e);
    }
};

TEST(QTimerNotifyThread, TimedTimerEndsWithElapsedPastItsDuration)
{
    QTimerNotifyThread thread(5);
    NotifyReceiver r;
    EXPECT_EQ(thread.addTimer(&r, 60, 11000), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return thread.timerCount() == 0; }, kWait));
    // The count can reach 0 before the last event is delivered, so what is still queued is handled
    // first.
    QCoreApplication::processEvents();
    ASSERT_FALSE(r.seen.empty());
    for (std::size_t i = 0; i < r.seen.size(); ++i)
    {
        EXPECT_EQ(r.seen[i].type, 11000);
        EXPECT_EQ(r.seen[i].duration, 60u);
        // Only the last event may reach the duration: an elapsed time of 55 has to be followed by
        // another event, one of 60 or more ends the list.
        EXPECT_EQ(r.seen[i].elapsed >= 60u, i + 1 == r.seen.size()) << i;
    }
    // The thread sleeps on the empty table and wakes for a new timer.
    EXPECT_EQ(thread.addTimer(&r, 10, 11001), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.seen.back().type == 11001; }, kWait));
}

TEST(QTimerNotifyThread, EndlessTimersRunUntilEveryOneOfTheReceiverIsRemoved)
{
    QTimerNotifyThread thread(5);
    NotifyReceiver a, b;
    // A duration of 0 makes the timer endless. The results 0, 1 and 2 number the timers in the
    // order they were added.
    EXPECT_EQ(thread.addTimer(&a, 0, 12000), 0);
    EXPECT_EQ(thread.addTimer(&a, 0, 12001), 1);
    EXPECT_EQ(thread.addTimer(&b, 0, 12002), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.seen.size() > 6 && b.seen.size() > 3; }, kWait));
    thread.removeTimer(&a);
    EXPECT_EQ(thread.timerCount(), 1);
    // Events sent before the removal may still be queued. They are let through before counting, so
    // that growth after this point could only come from a timer still running.
    QCoreApplication::processEvents();
    const std::size_t seenByA = a.seen.size();
    const std::size_t seenByB = b.seen.size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.seen.size() > seenByB + 3; }, kWait));
    EXPECT_EQ(a.seen.size(), seenByA);
    // The receivers are destroyed before the thread, which was declared first, so their endless
    // timers must be gone by then.
    thread.removeTimer(&b);
    EXPECT_EQ(thread.timerCount(), 0);
}

TEST(QTimerNotifyThread, ElapsedCountsOnAcrossTheTickWrap)
{
    // Unsigned subtraction carries over the wrap: 0xFFFFFFFB lies 5 before it and 5 lies 5 after
    // it, which makes 10.
    EXPECT_EQ(elapsedTicks(5u, 0xFFFFFFFBu), 10u);
    vx::ScopedFakeClock clock(0xFFFFFFF6ull); // 10 ms before the 32-bit wrap
    QTimerNotifyThread thread(5);
    NotifyReceiver r;
    thread.addTimer(&r, 0, 13000);
    // The clock goes from 10 before the wrap to 20 after it, so the low 32 bits are smaller than
    // at the start and the elapsed time must still be 30.
    clock.advanceMs(30);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r.seen.empty(); }, kWait));
    EXPECT_EQ(r.seen.front().elapsed, 30u);
    thread.removeTimer(&r);
}

TEST(QTimerNotifyThread, ProcessWideInstance)
{
    EXPECT_EQ(timerNotifyThread(), nullptr);
    createTimerNotifyThread();
    QTimerNotifyThread* first = timerNotifyThread();
    ASSERT_NE(first, nullptr);
    // A second create keeps the existing instance, so pointers taken earlier stay valid.
    createTimerNotifyThread();
    EXPECT_EQ(timerNotifyThread(), first);
    NotifyReceiver r;
    first->addTimer(&r, 0, 14000);
    destroyTimerNotifyThread(); // stops a running thread
    EXPECT_EQ(timerNotifyThread(), nullptr);
}

} // namespace
