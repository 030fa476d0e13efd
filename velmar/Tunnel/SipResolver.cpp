#include "velmar/Tunnel/SipResolver.h"

#include "base/Log.h"
#include "velmar/Tunnel/TunnelDns.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#define VX_SUBSYSTEM ::vx::Log::TUNNEL

namespace VxTunnels {

namespace {

// How long stop() waits for the worker before leaving it to end by itself.
// A lookup looks at the stop every 100 ms, so this is normally enough.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

// Lookups that run at once; more wait their turn. One name server that
// hangs must not hold up every other name.
constexpr int kMaxWorkers = 4;

bool sameDestination(const vx::Uri& a, const vx::Uri& b)
{
    return a == b && a.params() == b.params();
}

} // namespace

struct SipResolver::State
{
    State() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~State()
    {
        if (wake >= 0)
            ::close(wake);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<vx::Uri> asked;   // not begun yet
    std::vector<vx::Uri> running; // being looked up
    int workers = 0;
    int idle = 0;
    std::vector<Answer> answers;
    std::atomic<bool> stopping{false};
    const int wake;
};

namespace {

void work(const std::shared_ptr<SipResolver::State>& state)
{
    TunnelDns::StopScope stopWithTheRelay(state->stopping);
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;)
    {
        ++state->idle;
        state->changed.wait(lock, [&] { return state->stopping.load() || !state->asked.empty(); });
        --state->idle;
        if (state->stopping.load())
            break;
        const vx::Uri destination = state->asked.front();
        state->asked.pop_front();
        state->running.push_back(destination);
        lock.unlock();
        SipResolver::Answer answer;
        answer.destination = destination;
        answer.found = TunnelInterface::resolveSipDestination(destination, answer.where) == 0;
        lock.lock();
        state->running.erase(std::find_if(state->running.begin(), state->running.end(),
                                          [&](const vx::Uri& u) { return sameDestination(u, destination); }));
        if (state->stopping.load())
            break;
        state->answers.push_back(std::move(answer));
        const std::uint64_t one = 1;
        if (::write(state->wake, &one, sizeof one) < 0)
            WarningLog(<< "The resolver could not wake the relay");
    }
    --state->workers;
    state->changed.notify_all();
}

} // namespace

SipResolver::SipResolver() : mState(std::make_shared<State>())
{
}

SipResolver::~SipResolver()
{
    stop();
}

void SipResolver::ask(const vx::Uri& destination)
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    auto same = [&](const vx::Uri& u) { return sameDestination(u, destination); };
    if (mState->stopping.load() || std::any_of(mState->asked.begin(), mState->asked.end(), same) ||
        std::any_of(mState->running.begin(), mState->running.end(), same))
        return;
    mState->asked.push_back(destination);
    // Threads are made as lookups need them and leave only at the stop: each
    // holds the state itself, so none is ever joined.
    if (mState->idle == 0 && mState->workers < kMaxWorkers)
    {
        ++mState->workers;
        std::thread([state = mState] { work(state); }).detach();
    }
    mState->changed.notify_all();
}

int SipResolver::wakeFd() const
{
    return mState->wake;
}

std::vector<SipResolver::Answer> SipResolver::take()
{
    std::uint64_t count = 0;
    while (::read(mState->wake, &count, sizeof count) > 0)
    {
    }
    std::lock_guard<std::mutex> lock(mState->mutex);
    std::vector<Answer> out;
    out.swap(mState->answers);
    return out;
}

void SipResolver::stop()
{
    std::unique_lock<std::mutex> lock(mState->mutex);
    mState->stopping = true;
    mState->changed.notify_all();
    // The thread is detached and holds the state itself: whatever it is doing,
    // nothing here waits on it for longer than the grace.
    if (!mState->changed.wait_for(lock, kStopGrace, [&] { return mState->workers == 0; }))
        InfoLog(<< "A name lookup is still running; leaving it to end by itself");
}

} // namespace VxTunnels
