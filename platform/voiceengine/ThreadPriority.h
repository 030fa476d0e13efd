#pragma once

#include <sys/types.h>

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

// The thread of this process whose kernel id is `tid` (gettid()) is made
// real-time where the process may (RLIMIT_RTPRIO or CAP_SYS_NICE), else given
// a lower nice value where it may, else left as it is. The outcome is logged
// the first time it is met in the process. Children it forks do not inherit
// the real-time policy.
ThreadPriority raiseThreadPriority(pid_t tid, const PriorityRequest& request = {});

// The calling thread's kernel id.
pid_t currentThreadId();

} // namespace vx::voice
