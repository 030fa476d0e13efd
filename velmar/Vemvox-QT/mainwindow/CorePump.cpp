#include "velmar/Vemvox-QT/mainwindow/CorePump.h"

#include <algorithm>

int CorePump::nextDelay(int coreAnswer, int resortWait)
{
    // Work still queued after a step (a step handles one SIP message) waits
    // the classic period, which keeps a busy core from spinning the GUI thread.
    int delay = coreAnswer == 0 ? kStepMs : (coreAnswer < 0 ? kMaxSleepMs : coreAnswer);
    if (resortWait >= 0)
        delay = std::min(delay, std::max(resortWait, 1));
    return std::clamp(delay, 1, kMaxSleepMs);
}

bool CorePump::resortDue(std::int64_t nowMs, bool pending, bool signedIn)
{
    if (!pending || !signedIn)
        return false;
    if (mLastResort >= 0 && nowMs - mLastResort < kResortMs)
        return false;
    mLastResort = nowMs;
    return true;
}

int CorePump::resortWait(std::int64_t nowMs, bool pending, bool signedIn) const
{
    if (!pending || !signedIn)
        return -1;
    if (mLastResort < 0)
        return 0;
    return static_cast<int>(std::max<std::int64_t>(0, kResortMs - (nowMs - mLastResort)));
}

bool CorePump::trimDue(std::int64_t nowMs)
{
    if (mLastTrim >= 0 && nowMs - mLastTrim < kTrimMs)
        return false;
    mLastTrim = nowMs;
    return true;
}
