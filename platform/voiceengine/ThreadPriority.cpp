#include "platform/voiceengine/ThreadPriority.h"

#include "base/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace vx::voice {

namespace {

// Lowers the soft limit on unblocked real-time CPU time to `us` unless it is
// lower already. Without it a real-time thread that never sleeps would hold
// its core until someone notices.
bool limitRealtimeRun(long us)
{
    rlimit l{};
    if (::getrlimit(RLIMIT_RTTIME, &l) != 0)
        return false;
    rlim_t want = static_cast<rlim_t>(std::max(1L, us));
    if (l.rlim_max != RLIM_INFINITY && l.rlim_max < want)
        want = l.rlim_max;
    if (l.rlim_cur != RLIM_INFINITY && l.rlim_cur <= want)
        return true;
    l.rlim_cur = want;
    return ::setrlimit(RLIMIT_RTTIME, &l) == 0;
}

bool makeRealtime(pid_t tid, const PriorityRequest& request, bool limited)
{
    const int lo = ::sched_get_priority_min(SCHED_FIFO), hi = ::sched_get_priority_max(SCHED_FIFO);
    if (lo < 0 || hi < lo)
        return false;
    // The limit comes first: a thread must never run real-time unbounded.
    if (!limited)
        return false;
    sched_param p{};
    p.sched_priority = std::clamp(request.fifoPriority, lo, hi);
    // A helper program the thread starts must not inherit real-time.
    if (::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0)
        return true;
    if (errno != EPERM)
        return false;
    // Without CAP_SYS_NICE, RLIMIT_RTPRIO is the highest priority allowed.
    rlimit rt{};
    if (::getrlimit(RLIMIT_RTPRIO, &rt) != 0 || rt.rlim_cur == RLIM_INFINITY ||
        rt.rlim_cur < static_cast<rlim_t>(lo) || rt.rlim_cur >= static_cast<rlim_t>(p.sched_priority))
        return false;
    p.sched_priority = static_cast<int>(rt.rlim_cur);
    return ::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
}

// Whether the thread runs below the nice value asked for (so lowering it helps).
bool wouldBeNicer(pid_t tid, const PriorityRequest& request)
{
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno == 0 && current > request.niceValue;
}

bool makeNicer(pid_t tid, const PriorityRequest& request)
{
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0 || current <= request.niceValue)
        return false;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), request.niceValue) == 0)
        return true;
    // Without CAP_SYS_NICE, RLIMIT_NICE sets how far down a thread may go
    // (20 - limit); take what it allows when that is still an improvement.
    rlimit l{};
    if (::getrlimit(RLIMIT_NICE, &l) != 0)
        return false;
    const int floor = 20 - static_cast<int>(std::min<rlim_t>(l.rlim_cur, 40));
    if (floor >= current || floor <= request.niceValue)
        return false;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), floor) == 0;
}

std::mutex gRequesterLock;
PriorityRequester gRequester;

PriorityRequester requester()
{
    std::lock_guard<std::mutex> lock(gRequesterLock);
    return gRequester;
}

// Each outcome is worth one line per process, not one per call.
void noteOnce(ThreadPriority got, bool granted)
{
    static std::atomic<unsigned> seen{0};
    const unsigned bit = 1u << (static_cast<unsigned>(got) + (granted ? 3u : 0u));
    if (seen.fetch_or(bit) & bit)
        return;
    if (granted)
    {
        InfoLog(<< "audio threads were granted "
                << (got == ThreadPriority::Realtime ? "real-time scheduling (SCHED_FIFO)" : "a raised priority (nice)")
                << " by the system's real-time service");
        return;
    }
    switch (got)
    {
    case ThreadPriority::Realtime:
        InfoLog(<< "audio threads run real-time (SCHED_FIFO)");
        break;
    case ThreadPriority::Nice:
        InfoLog(<< "real-time scheduling is not permitted; audio threads run at a raised priority (nice)");
        break;
    case ThreadPriority::Unchanged:
        InfoLog(<< "neither real-time scheduling nor a raised priority is permitted; audio threads run as "
                   "ordinary threads");
        break;
    }
}

} // namespace

const char* priorityName(ThreadPriority priority)
{
    switch (priority)
    {
    case ThreadPriority::Realtime: return "real-time";
    case ThreadPriority::Nice: return "nice";
    case ThreadPriority::Unchanged: return "unchanged";
    }
    return "unchanged";
}

void setPriorityRequester(PriorityRequester r)
{
    std::lock_guard<std::mutex> lock(gRequesterLock);
    gRequester = std::move(r);
}

pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

ThreadPriority raiseThreadPriority(pid_t tid, const PriorityRequest& request)
{
    ThreadPriority got = ThreadPriority::Unchanged;
    bool granted = false;
    if (tid > 0)
    {
        const bool limited = limitRealtimeRun(request.maxRealtimeRunUs);
        if (makeRealtime(tid, request, limited))
            got = ThreadPriority::Realtime;
        else if (PriorityRequester ask = requester())
        {
            // Asked before a nice value the process may set itself: real-time
            // from the service serves the audio better than any nice value.
            PriorityAsk what;
            what.tid = tid;
            what.fifoPriority = limited ? request.fifoPriority : 0;
            if (wouldBeNicer(tid, request))
                what.niceValue = request.niceValue;
            if (what.fifoPriority > 0 || what.niceValue)
            {
                got = ask(what);
                // A service asked only for nice cannot have made it real-time.
                if (got == ThreadPriority::Realtime && what.fifoPriority == 0)
                    got = ThreadPriority::Unchanged;
                granted = got != ThreadPriority::Unchanged;
            }
        }
        if (got == ThreadPriority::Unchanged && makeNicer(tid, request))
            got = ThreadPriority::Nice;
    }
    noteOnce(got, granted);
    return got;
}

} // namespace vx::voice
