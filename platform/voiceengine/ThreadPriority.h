#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace vx::voice {

// What a thread got when asked to run ahead of the rest of the desktop.
enum class ThreadPriority
{
    Realtime,  // SCHED_FIFO at a low real-time priority
    Nice,      // a lower nice value than it had
    Unchanged, // neither was permitted (or it was switched off)
};

const char* priorityName(ThreadPriority priority);

struct PriorityRequest
{
    // Low among real-time priorities: ahead of every ordinary thread, behind
    // the kernel's own and anything a sound server runs higher.
    int fifoPriority = 8;
    // Asked for when real-time is not permitted.
    int niceValue = -10;
    // CPU a real-time thread of this process may use without blocking before
    // the kernel sends SIGXCPU: a thread spinning by mistake then ends the
    // process instead of freezing the desktop. A lower limit already in
    // place is kept.
    long maxRealtimeRunUs = 200000;
};

// What is asked of a service that raises threads on the process's behalf
// (a desktop grants real-time to users that may not take it themselves).
struct PriorityAsk
{
    pid_t tid = 0;
    // Real-time priority wanted; 0 when real-time is not to be asked for.
    int fifoPriority = 0;
    // Nice value wanted when real-time is not granted; none when the thread
    // already runs at or above it.
    std::optional<int> niceValue;
};

// Asks such a service and tells what the thread was given. Called on the
// thread being raised (or the one starting it); it must not wait long.
using PriorityRequester = std::function<ThreadPriority(const PriorityAsk&)>;

// Installs the requester that raiseThreadPriority turns to when the process
// may not make a thread real-time itself; an empty one removes it.
void setPriorityRequester(PriorityRequester requester);

// The thread of this process whose kernel id is `tid` (gettid()) is made
// real-time where the process may (RLIMIT_RTPRIO or CAP_SYS_NICE), else
// through the installed requester, else given a lower nice value where the
// process may, else left as it is. RLIMIT_RTTIME is lowered before real-time
// is asked for either way. The outcome is logged the first time it is met in
// the process. Children it forks do not inherit the real-time policy.
ThreadPriority raiseThreadPriority(pid_t tid, const PriorityRequest& request = {});

// The calling thread's kernel id.
pid_t currentThreadId();

} // namespace vx::voice
