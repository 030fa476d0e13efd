#pragma once

#include <cstdint>

// The timing of the main window's core pump. The core is stepped on the GUI
// thread; between steps the pump sleeps as long as the core allows: until work
// is queued (the core wakes it), until the core's next timer falls due, or, while
// work keeps coming, for the classic 20 ms. Two periodic jobs ride on the steps:
// the batched contact-list re-sort (at most every 400 ms) and the memory trim
// (every 5 minutes).
class CorePump
{
public:
    static constexpr int kStepMs = 20;
    // A safety net: even a core that forgot to wake us is stepped this often.
    // The core names its own deadlines (timers, the agents' refreshes), so
    // the net only bounds how long a lost wake-up could go unnoticed; an idle
    // program is not woken by it more than once a minute.
    static constexpr int kMaxSleepMs = 60000;
    static constexpr int kResortMs = 400;
    static constexpr std::int64_t kTrimMs = 5 * 60 * 1000;

    // The delay before the next step after one has run, from the core's answer
    // (0: work is queued, -1: nothing until woken, else milliseconds) and the
    // time a pending re-sort still has to wait (-1: none pending).
    static int nextDelay(int coreAnswer, int resortWait);

    // Bookkeeping of one step at `nowMs`: whether the re-sort may run (only
    // when one is pending and signed in) and whether memory is to be trimmed.
    bool resortDue(std::int64_t nowMs, bool pending, bool signedIn);
    // Milliseconds until a pending re-sort may run; -1 when none is pending.
    int resortWait(std::int64_t nowMs, bool pending, bool signedIn) const;
    bool trimDue(std::int64_t nowMs);

    void countStep() { ++mSteps; }
    void countWake() { ++mWakes; }
    std::uint64_t steps() const { return mSteps; }
    std::uint64_t wakes() const { return mWakes; }
    int lastDelay() const { return mLastDelay; }
    void setLastDelay(int ms) { mLastDelay = ms; }

private:
    std::int64_t mLastResort = -1;
    std::int64_t mLastTrim = -1;
    std::uint64_t mSteps = 0;
    std::uint64_t mWakes = 0;
    int mLastDelay = 0;
};
