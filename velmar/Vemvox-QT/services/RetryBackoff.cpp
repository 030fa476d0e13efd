/*
 * Arms a single-shot timer after each reported failure, which then runs the stored callback. The
 * pause doubles with the retry count up to a limit, and reset clears both timer and count.
 */
#include "velmar/Vemvox-QT/services/RetryBackoff.h"

#include <algorithm>

RetryBackoff::RetryBackoff(std::function<void()> retry, QObject* parent) : QObject(parent), mRetry(std::move(retry))
{
    mTimer.setSingleShot(true);
    connect(&mTimer, &QTimer::timeout, this, [this] {
        if (mRetry)
            mRetry();
    });
}

void RetryBackoff::setPolicy(int firstDelayMs, int maxDelayMs, int maxRetries)
{
    mFirstDelayMs = std::max(1, firstDelayMs);
    mMaxDelayMs = std::max(mFirstDelayMs, maxDelayMs);
    mMaxRetries = std::max(0, maxRetries);
}

int RetryBackoff::nextDelayMs() const
{
    // 64 bits wide, so doubling a value just below the int limit cannot overflow.
    qint64 delay = mFirstDelayMs;
    for (int i = 0; i < mRetries && delay < mMaxDelayMs; ++i)
        delay *= 2;
    return static_cast<int>(std::min<qint64>(delay, mMaxDelayMs));
}

bool RetryBackoff::failed()
{
    if (mRetries >= mMaxRetries)
    {
        mTimer.stop();
        return false;
    }
    // The pause is computed before the count rises, so the first retry waits exactly
    // mFirstDelayMs.
    mTimer.start(nextDelayMs());
    ++mRetries;
    return true;
}

void RetryBackoff::reset()
{
    mTimer.stop();
    mRetries = 0;
}
