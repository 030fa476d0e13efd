#pragma once

// What the tool's two request managers (STUN and chargen) share: the wake-up
// pair of their poll loop, the state of one pending request with its doubling
// retransmission timer, and the worker thread of a process-wide manager.

#include "lorica/timeutil.h"
#include "lorica/trace.h"

#include <poll.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Lorica {

// A local socket pair: anyone writes to wake the loop, the loop drains the other end.
class WakeUpPair
{
public:
    WakeUpPair();
    ~WakeUpPair();
    WakeUpPair(const WakeUpPair&) = delete;
    WakeUpPair& operator=(const WakeUpPair&) = delete;

    void interrupt();
    // Reads everything queued; returns the errno that ended the drain.
    int drain();
    int readFd() const { return mRead; }

private:
    int mWrite = -1;
    int mRead = -1;
};

struct PendingRequest
{
    std::mutex mutex;
    std::condition_variable condition;
    bool completed = false;
    int wait_cnt = 0;
    TimeVal next;      // next retransmission; tv_max() once given up
    TimeVal following; // the one after

    // The first retransmission 250 ms from now, the second 500 ms after it.
    void startTimer();
    // After a retransmission: the next gap doubles. False, and no timer any
    // more, once a gap would reach 8 minutes.
    bool advanceTimer();
    // Under `mutex`.
    void complete();

    // Waits until completed; throws `TimeoutError` once `deadline` passed.
    template <typename TimeoutError>
    void waitCompleted(Deadline deadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++wait_cnt;
        while (!completed)
        {
            if (condition.wait_until(lock, deadline) == std::cv_status::timeout && !completed)
            {
                --wait_cnt;
                throw TimeoutError();
            }
        }
        --wait_cnt;
    }
};

// The poll timeout towards the earliest timer `min` (tv_max(): none, -1).
int pollTimeoutMs(TimeVal min, TimeVal now);

// One wait of a manager's loop: the number of ready descriptors, or -1 after a
// failure (traced; a persisting failure is slowed down, not spun on).
int pollOnce(std::vector<pollfd>& fds, int timeoutMs);

// Whether the wake-up end is among the ready ones (traced).
bool interrupted(const pollfd& wakeUp);

// The trace line of a receive that found nothing or failed.
void traceReceiveFailure(int error);

// Runs a manager's poll loop on its own thread until the manager is stopped;
// stopping and joining happen at destruction (program exit for the
// process-wide managers).
template <typename Manager>
class ManagerDriver
{
public:
    ManagerDriver()
    {
        mWorker = std::thread([this] {
            while (!manager.stopped())
            {
                try
                {
                    manager.poll();
                }
                catch (const std::exception& e)
                {
                    traceLine(std::string("request manager worker: ") + e.what());
                }
            }
        });
    }
    ~ManagerDriver()
    {
        manager.stop();
        mWorker.join();
    }

    Manager manager;

private:
    std::thread mWorker;
};

} // namespace Lorica
