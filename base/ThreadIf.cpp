#include "base/ThreadIf.h"

#include <chrono>

namespace vx {

ThreadIf::~ThreadIf()
{
    // A derived class must stop its thread in its own destructor; this is the
    // last line of defence so the process does not std::terminate.
    if (mThread.joinable())
    {
        shutdown();
        if (mThread.get_id() == std::this_thread::get_id())
            mThread.detach();
        else
            mThread.join();
    }
}

void ThreadIf::run()
{
    if (mThread.joinable())
        return;
    mShutdown.store(false, std::memory_order_release);
    mThread = std::thread([this] { thread(); });
}

void ThreadIf::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mShutdown.store(true, std::memory_order_release);
    }
    mCondition.notify_all();
}

void ThreadIf::join()
{
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id())
        mThread.join();
}

bool ThreadIf::waitForShutdown(int ms)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mCondition.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                               [this] { return isShutdown(); });
}

} // namespace vx
