#include "udt/UdtTimer.h"

#include <chrono>
#include <deque>
#include <thread>

namespace {

std::uint64_t rawNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A clock that may run faster than real time (tests only): ticks = base +
// (raw - rawBase) * speed. Packed so that readers never see a half update.
struct Speed
{
    std::uint64_t rawBase;
    std::uint64_t base;
    std::uint64_t factor;
};
std::atomic<const Speed*> gSpeed{nullptr};
std::mutex gSpeedMutex;
// Every setting stays alive (a reader may still hold an earlier one); tests
// change the speed a handful of times per process.
std::deque<Speed> gSpeeds;

} // namespace

std::uint64_t UdtTimer::ticks()
{
    std::uint64_t raw = rawNs();
    const Speed* s = gSpeed.load(std::memory_order_acquire);
    if (s == nullptr)
        return raw;
    return s->base + (raw - s->rawBase) * s->factor;
}

void UdtTimer::setSpeedForTesting(unsigned factor)
{
    std::lock_guard<std::mutex> lock(gSpeedMutex);
    std::uint64_t now = ticks();
    gSpeeds.push_back(Speed{rawNs(), now, factor == 0 ? 1 : factor});
    gSpeed.store(&gSpeeds.back(), std::memory_order_release);
}

UdtTimer::TimeOfDay UdtTimer::clock()
{
    std::uint64_t t = ticks();
    return {static_cast<std::int64_t>(t / 1000000000u), static_cast<std::int64_t>((t % 1000000000u) / 1000u)};
}

std::int64_t UdtTimer::clockMicros()
{
    return static_cast<std::int64_t>(ticks() / kTicksPerMicrosecond);
}

void UdtTimer::sleepUntil(std::uint64_t target)
{
    mScheduled.store(target, std::memory_order_release);
    // The scheduler wakes the thread this far before the target; the last
    // stretch spins, so that the spacing of packets, not the scheduler's
    // latency, decides the moment.
    constexpr std::uint64_t kSpinTicks = 100 * kTicksPerMicrosecond;
    for (;;)
    {
        std::uint64_t now = ticks();
        std::uint64_t scheduled = mScheduled.load(std::memory_order_acquire);
        if (now >= scheduled)
            return;
        std::uint64_t remaining = scheduled - now;
        if (remaining > kSpinTicks)
        {
            const Speed* s = gSpeed.load(std::memory_order_acquire);
            std::uint64_t realNs = (remaining - kSpinTicks) / (s ? s->factor : 1);
            std::unique_lock<std::mutex> lock(mMutex);
            if (mScheduled.load(std::memory_order_acquire) != scheduled)
                continue;
            mCondition.wait_for(lock, std::chrono::nanoseconds(realNs));
        }
    }
}

void UdtTimer::interrupt()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mScheduled.store(ticks(), std::memory_order_release);
    }
    mCondition.notify_all();
}
