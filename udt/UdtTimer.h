#pragma once

// The library's clock and the sender's paced, interruptible wait.
//
// Ticks are nanoseconds of the monotonic clock, so there are kTicksPerMicrosecond
// of them per microsecond. The "time of day" (seconds and microseconds) is the
// same clock; only differences of it are used.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class UdtTimer
{
public:
    static constexpr std::uint64_t kTicksPerMicrosecond = 1000;

    struct TimeOfDay
    {
        std::int64_t seconds;
        std::int64_t microseconds;
    };

    static std::uint64_t ticks();
    static TimeOfDay clock();
    // clock() in microseconds.
    static std::int64_t clockMicros();

    // Waits until the tick counter reaches `target`, or until interrupt(). Long
    // waits sleep in short slices; the last stretch spins, for precise spacing.
    void sleepUntil(std::uint64_t target);
    // Ends a running sleepUntil at its next check.
    void interrupt();

    // Makes the library's clock run `factor` times faster than real time from
    // now on (1 restores real time). Tests use it to reach long protocol timers
    // (30 s handshakes, dead peers) quickly; the fixed sleeps stay real.
    static void setSpeedForTesting(unsigned factor);

private:
    std::atomic<std::uint64_t> mScheduled{0};
    std::mutex mMutex;
    std::condition_variable mCondition;
};
