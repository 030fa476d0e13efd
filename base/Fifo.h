#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vx {

// Unbounded, thread-safe first-in first-out queue. Any thread may add; readers
// either poll, block, or block with a time limit.
template <typename T>
class Fifo
{
public:
    Fifo() = default;
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    void add(T item)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mItems.push_back(std::move(item));
        }
        mCondition.notify_one();
    }

    // Blocks until an item is there.
    T getNext()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return !mItems.empty(); });
        return popLocked();
    }

    // Blocks at most `ms` milliseconds; empty when nothing arrived in time.
    std::optional<T> getNext(int ms)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mCondition.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                                 [this] { return !mItems.empty(); }))
            return std::nullopt;
        return popLocked();
    }

    // Never blocks.
    std::optional<T> tryGetNext()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mItems.empty())
            return std::nullopt;
        return popLocked();
    }

    bool messageAvailable() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return !mItems.empty();
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems.size();
    }

    bool empty() const { return !messageAvailable(); }

private:
    T popLocked()
    {
        T item = std::move(mItems.front());
        mItems.pop_front();
        return item;
    }

    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<T> mItems;
};

} // namespace vx
