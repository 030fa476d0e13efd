#include "base/Clock.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace vx {

namespace {
std::mutex gSourceMutex;
std::shared_ptr<std::function<std::uint64_t()>> gSource; // guarded by gSourceMutex
std::atomic<bool> gHasSource{false};

std::uint64_t realMs()
{
    using namespace std::chrono;
    // Offset by one second so whole seconds are never 0.
    return static_cast<std::uint64_t>(
               duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) + 1000;
}
} // namespace

std::uint64_t Clock::getTimeMs()
{
    if (!gHasSource.load(std::memory_order_acquire))
        return realMs();
    std::shared_ptr<std::function<std::uint64_t()>> src;
    {
        std::lock_guard<std::mutex> lock(gSourceMutex);
        src = gSource;
    }
    return src ? (*src)() : realMs();
}

std::int64_t Clock::getTimeSecs()
{
    return static_cast<std::int64_t>(getTimeMs() / 1000);
}

void Clock::setSourceForTesting(std::function<std::uint64_t()> msSource)
{
    std::lock_guard<std::mutex> lock(gSourceMutex);
    if (msSource)
        gSource = std::make_shared<std::function<std::uint64_t()>>(std::move(msSource));
    else
        gSource.reset();
    gHasSource.store(static_cast<bool>(gSource), std::memory_order_release);
}

struct ScopedFakeClock::State
{
    std::atomic<std::uint64_t> now;
};

ScopedFakeClock::ScopedFakeClock(std::uint64_t startMs) : mState(new State{})
{
    mState->now.store(startMs);
    // The source shares the state: a thread that picked the source up just before
    // this clock goes away may still call it afterwards.
    std::shared_ptr<State> s = mState;
    Clock::setSourceForTesting([s] { return s->now.load(); });
}

ScopedFakeClock::~ScopedFakeClock()
{
    Clock::setSourceForTesting(nullptr);
}

void ScopedFakeClock::advanceMs(std::uint64_t ms)
{
    mState->now.fetch_add(ms);
}

std::uint64_t ScopedFakeClock::nowMs() const
{
    return mState->now.load();
}

} // namespace vx
