#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vx {

// A worker thread that stops cooperatively: the body polls isShutdown() or waits
// with waitForShutdown(), and shutdown() wakes it. join() is idempotent.
class ThreadIf
{
public:
    ThreadIf() = default;
    virtual ~ThreadIf();
    ThreadIf(const ThreadIf&) = delete;
    ThreadIf& operator=(const ThreadIf&) = delete;

    // Starts the thread; a second run() while the first is alive does nothing.
    void run();
    // Asks the body to stop; does not wait.
    virtual void shutdown();
    // Waits for the body to return. Safe to call more than once, never from the
    // thread itself.
    void join();

    bool isShutdown() const { return mShutdown.load(std::memory_order_acquire); }
    bool isRunning() const { return mThread.joinable(); }

protected:
    // The body. Runs on the new thread.
    virtual void thread() = 0;

    // Sleeps up to `ms` milliseconds or until shutdown() is called; true when
    // shutdown was requested.
    bool waitForShutdown(int ms);

private:
    std::thread mThread;
    std::atomic<bool> mShutdown{false};
    std::mutex mMutex;
    std::condition_variable mCondition;
};

} // namespace vx
