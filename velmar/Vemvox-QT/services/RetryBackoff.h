#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

// Repeats a failed request later, each time waiting twice as long, and gives
// up after a number of tries, so an unreachable server is not asked again and
// again. A success (reset) starts the count anew.
class RetryBackoff : public QObject
{
    Q_OBJECT
public:
    RetryBackoff(std::function<void()> retry, QObject* parent = nullptr);

    // First pause, the longest pause, and how many retries follow one another.
    void setPolicy(int firstDelayMs, int maxDelayMs, int maxRetries);
    // Schedules the next retry; false (nothing scheduled) when the tries are used up.
    bool failed();
    void reset();
    bool pending() const { return mTimer.isActive(); }
    int retries() const { return mRetries; }
    // The pause before the next retry.
    int nextDelayMs() const;

private:
    std::function<void()> mRetry;
    QTimer mTimer;
    int mFirstDelayMs = 60 * 1000;
    int mMaxDelayMs = 30 * 60 * 1000;
    int mMaxRetries = 5;
    int mRetries = 0;
};
