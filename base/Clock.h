#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vx {

// The program's monotonic clock. Timers never use the wall clock, so a change of
// the system time does not fire or stall them. Tests may substitute the source.
namespace Clock {

// Milliseconds since an arbitrary, fixed start; never goes backwards.
std::uint64_t getTimeMs();
// Whole seconds of the same clock (always >= 1, so 0 can mean "no deadline").
std::int64_t getTimeSecs();

// Replaces the clock source until reset (nullptr restores the real clock).
// Intended for tests; the source must be thread-safe.
void setSourceForTesting(std::function<std::uint64_t()> msSource);

} // namespace Clock

// A manual clock for tests: while alive it is the program's clock.
class ScopedFakeClock
{
public:
    explicit ScopedFakeClock(std::uint64_t startMs = 1'000'000);
    ~ScopedFakeClock();
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

    void advanceMs(std::uint64_t ms);
    void advanceSecs(std::uint64_t s) { advanceMs(s * 1000); }
    std::uint64_t nowMs() const;

private:
    struct State;
    std::shared_ptr<State> mState;
};

} // namespace vx
