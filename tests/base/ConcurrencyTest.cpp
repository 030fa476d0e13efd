/*
 * Exercises the queue, the thread base class and the clock with real threads. Producers fill a
 * Fifo while the test drains it, a Counter is stopped and started again, and a fake clock comes
 * and goes while readers use it. Most checks rest on counts and order; short sleeps and timeouts
 * appear where waiting itself is tested.
 */
#include "base/Clock.h"
#include "base/Fifo.h"
#include "base/ThreadIf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(Fifo, ManyProducersOneConsumerKeepsEveryItemInPerProducerOrder)
{
    vx::Fifo<int> fifo;
    constexpr int kProducers = 6, kEach = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                fifo.add(p * kEach + i);
        });
    std::vector<int> last(kProducers, -1);
    for (int n = 0; n < kProducers * kEach; ++n)
    {
        // The value tells who sent it: 12345 / 5000 is producer 2, item 2345. Values of one
        // producer must rise, while producers may mix freely.
        int v = fifo.getNext();
        int p = v / kEach;
        ASSERT_GT(v, last[p]);
        last[p] = v;
    }
    // The loop above has taken all 30000 items by now, so the producers can be joined and the
    // queue must be empty.
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(fifo.empty());
}

TEST(Fifo, TimedWaitReturnsEmptyOnTimeAndWakesForAnItem)
{
    vx::Fifo<std::string> fifo;
    EXPECT_FALSE(fifo.getNext(10).has_value());
    EXPECT_FALSE(fifo.tryGetNext().has_value());
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fifo.add("late");
    });
    auto v = fifo.getNext(5000);
    t.join();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "late");
}

class Counter : public vx::ThreadIf
{
public:
    ~Counter() override
    {
        // The thread must be stopped here and not in the base destructor, because it uses thread()
        // and loops, which belong to this class.
        shutdown();
        join();
    }
    std::atomic<int> loops{0};

protected:
    void thread() override
    {
        while (!waitForShutdown(1))
            ++loops;
    }
};

TEST(ThreadIf, StopsCooperativelyAndRestartsAfterAStop)
{
    Counter c;
    c.run();
    c.run(); // a second run while alive does nothing
    while (c.loops < 3)
        std::this_thread::yield();
    c.shutdown();
    c.join();
    c.join(); // idempotent
    // Read after join(), when no thread is left to raise it. The restart continues from this
    // number, as nothing sets loops back.
    int after = c.loops;
    EXPECT_EQ(c.loops, after);
    c.run();
    while (c.loops < after + 3)
        std::this_thread::yield();
    c.shutdown();
    c.join();
    EXPECT_GE(c.loops, after + 3);
}

TEST(Clock, MonotonicAndSubstitutable)
{
    auto a = vx::Clock::getTimeMs();
    auto b = vx::Clock::getTimeMs();
    EXPECT_LE(a, b);
    EXPECT_GE(vx::Clock::getTimeSecs(), 1);
    {
        vx::ScopedFakeClock fake(5000);
        EXPECT_EQ(vx::Clock::getTimeMs(), 5000u);
        // 5000 ms plus 3 s gives 8000 ms, which reads as 8 seconds.
        fake.advanceSecs(3);
        EXPECT_EQ(vx::Clock::getTimeSecs(), 8);
    }
    EXPECT_GE(vx::Clock::getTimeMs(), b);
}

TEST(Clock, AFakeClockMayGoWhileAnotherThreadReadsIt)
{
    // Stack threads read the clock while a test's fake clock comes and goes; a
    // reader that picked up the fake source must never reach a freed clock.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load())
                (void)vx::Clock::getTimeMs();
        });
    for (int i = 0; i < 20000; ++i)
    {
        // Each pass installs and removes a fake clock, giving the readers 20000 chances to meet
        // one that is going away.
        vx::ScopedFakeClock fake(5000 + i);
        ASSERT_GE(vx::Clock::getTimeMs(), 5000u);
    }
    stop = true;
    for (auto& r : readers)
        r.join();
}

} // namespace
