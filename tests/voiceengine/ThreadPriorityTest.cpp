// Raising an audio thread: what it gets under what the process is permitted,
// and that the kernel's view of the thread matches what was reported. Each
// case runs in a child process set up with its own permissions.

#include "platform/voiceengine/ThreadPriority.h"
#include "tests/voiceengine/PriorityTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace vx::voice;

namespace {

// The nice value the process had to begin with.
constexpr int kAsBefore = 100;

// A thread standing waiting, as the audio thread does between frames.
class WaitingThread
{
public:
    // Returns once the new thread has published its id, so tid() never hands out 0 to the calls
    // that raise the thread or read its state.
    WaitingThread()
        : thread_([this] {
              // The id is taken inside the thread itself; asking for it in the constructor body
              // would give the creator's id.
              tid_ = currentThreadId();
              while (!done_)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
          })
    {
        while (tid_ == 0)
            std::this_thread::yield();
    }
    ~WaitingThread()
    {
        // The flag has to be set before the join, since the loop has no other way out and the join
        // would wait for ever.
        done_ = true;
        thread_.join();
    }
    pid_t tid() const { return tid_; }

private:
    // Both atomics are declared ahead of thread_ because members are initialised in declaration
    // order and the thread uses them as soon as it starts.
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// One row of the first test's table: how the child is restricted before the raise, then what the
// kernel should report afterwards.
struct Permissions
{
    const char* name;
    bool needsNiceCapability; // the case starts from a process that has it
    bool dropNiceCapability;
    bool refuseRealtime;
    long rtTimeLimitUs; // soft RLIMIT_RTTIME set first; 0: left as it is
    int niceBefore;     // the thread's nice value before it is raised
    ThreadPriority expected;
    int expectedPolicy;
    // kAsBefore here means the nice value the child started with, which is not known when the
    // table is written.
    int expectedNice;
    int expectedFifoPriority;  // when real-time
    // Compared only in the rows that expect SCHED_FIFO; elsewhere the number is not looked at.
    long expectedRtTimeLimitUs; // soft RLIMIT_RTTIME after
};

// Measurements taken in the child and handed back to the parent, which does the comparing.
struct Outcome
{
    ThreadPriority got;
    int policy;
    bool resetOnFork;
    int fifoPriority;
    int nice;
    int callerPolicy;
    int callerNice;
    int niceAtStart;
    // -1 when there is no limit
    long rtTimeLimitUs;
};

// Sets up the permissions, raises a waiting thread and reads back its state and the caller's. It
// runs in a child because lowered limits, a dropped capability and a seccomp filter would
// otherwise stay with the test process and spoil the cases after it. Empty when a step of the
// setup failed.
std::optional<Outcome> raiseInChild(const Permissions& s)
{
    return vxtest::runInChild<Outcome>([&]() -> std::optional<Outcome> {
        if (s.rtTimeLimitUs > 0)
        {
            // The current limits are read first so that the hard limit is passed back unchanged
            // and the soft one alone moves.
            rlimit l{};
            ::getrlimit(RLIMIT_RTTIME, &l);
            l.rlim_cur = static_cast<rlim_t>(s.rtTimeLimitUs);
            if (::setrlimit(RLIMIT_RTTIME, &l) != 0)
                return std::nullopt;
        }
        const int niceAtStart = vxtest::niceOf(currentThreadId());
        WaitingThread waiting;
        const pid_t tid = waiting.tid();
        // This comes before the permissions are taken away: going to a negative nice value such as
        // -15 needs the very right that the next steps may remove. On Linux, setpriority given a
        // thread id changes that one thread.
        bool ready = s.niceBefore == 0 || ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), s.niceBefore) == 0;
        // RLIMIT_RTPRIO and RLIMIT_NICE at 0 leave the capability as the only way.
        rlimit none{0, 0};
        // The chain stops at the first step that fails, and the raise is then not tried, so a
        // half-restricted child never yields an outcome.
        ready = ready && ::setrlimit(RLIMIT_RTPRIO, &none) == 0 && ::setrlimit(RLIMIT_NICE, &none) == 0;
        ready = ready && (!s.dropNiceCapability || vxtest::dropCapability(CAP_SYS_NICE));
        ready = ready && (!s.refuseRealtime || vxtest::refuseRealtime());
        std::optional<Outcome> o;
        if (ready)
        {
            Outcome r{};
            r.got = raiseThreadPriority(tid);
            // The kernel ORs the reset-on-fork flag into the policy it returns, so the flag is
            // taken from the raw value. The check for raw >= 0 matters because an error is -1,
            // which has every bit set and would look like the flag.
            const int raw = ::sched_getscheduler(tid);
            r.policy = vxtest::policyOf(tid);
            r.resetOnFork = raw >= 0 && (raw & SCHED_RESET_ON_FORK);
            sched_param p{};
            ::sched_getparam(tid, &p);
            r.fifoPriority = p.sched_priority;
            r.nice = vxtest::niceOf(tid);
            r.callerPolicy = vxtest::policyOf(0);
            r.callerNice = vxtest::niceOf(currentThreadId());
            r.niceAtStart = niceAtStart;
            rlimit l{};
            ::getrlimit(RLIMIT_RTTIME, &l);
            r.rtTimeLimitUs = l.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(l.rlim_cur);
            o = r;
        }
        return o;
    });
}

TEST(ThreadPriority, TheThreadGetsWhatIsReportedAndNothingElseChanges)
{
    // The thread at -15 shows that a raise must not lower anything: -10 would be a step down, so
    // the result is Unchanged and -15 stays. In the same way a soft limit of 50000 is below 200000
    // and is kept, while a child with its limit left alone should end at 200000.
    const Permissions cases[] = {
        {"permitted", true, false, false, 0, 0, ThreadPriority::Realtime, SCHED_FIFO, kAsBefore, 8, 200000},
        {"a lower limit on real-time CPU is kept", true, false, false, 50000, 0, ThreadPriority::Realtime,
         SCHED_FIFO, kAsBefore, 8, 50000},
        {"real-time refused, a raised priority permitted", true, false, true, 0, 0, ThreadPriority::Nice,
         SCHED_OTHER, -10, 0, 200000},
        {"real-time refused, the thread already above what would be asked", true, false, true, 0, -15,
         ThreadPriority::Unchanged, SCHED_OTHER, -15, 0, 200000},
        {"nothing permitted", false, true, false, 0, 0, ThreadPriority::Unchanged, SCHED_OTHER, kAsBefore, 0, 200000},
    };
    const bool niceCapability = vxtest::hasCapability(CAP_SYS_NICE);
    const bool canRefuse = vxtest::realtimeCanBeRefused();
    for (const Permissions& s : cases)
    {
        SCOPED_TRACE(s.name);
        if ((s.needsNiceCapability && !niceCapability) || (s.refuseRealtime && !canRefuse))
        {
            std::printf("skipped \"%s\": the test runs without CAP_SYS_NICE or seccomp filters\n", s.name);
            continue;
        }
        std::optional<Outcome> o = raiseInChild(s);
        ASSERT_TRUE(o) << "the child could not be set up";
        // Compared as names so that a failure prints words instead of enum numbers.
        EXPECT_STREQ(priorityName(o->got), priorityName(s.expected));
        EXPECT_EQ(o->policy, s.expectedPolicy);
        // 100 lies outside the nice range of -20 to 19, so the marker cannot be mistaken for a
        // real expectation.
        EXPECT_EQ(o->nice, s.expectedNice == kAsBefore ? o->niceAtStart : s.expectedNice);
        if (s.expectedPolicy == SCHED_FIFO)
        {
            EXPECT_EQ(o->fifoPriority, s.expectedFifoPriority);
            EXPECT_TRUE(o->resetOnFork) << "programs the thread starts must not inherit real-time";
            EXPECT_EQ(o->rtTimeLimitUs, s.expectedRtTimeLimitUs);
        }
        // Only the thread asked for changes.
        EXPECT_EQ(o->callerPolicy, SCHED_OTHER);
        EXPECT_EQ(o->callerNice, o->niceAtStart);
    }
}

// When the process may not make the thread real-time itself, the installed
// requester is asked, after the limit on real-time CPU is in place, and its
// answer stands; a requester that grants nothing leaves the process's own
// ways as they were.
TEST(ThreadPriority, TheRequesterIsAskedOnlyWhenTheProcessMayNotTakeRealtime)
{
    struct Case
    {
        const char* name;
        bool needsNiceCapability;
        bool dropNiceCapability;
        bool refuseRealtime;
        int niceBefore;
        ThreadPriority answer; // what the requester says it granted
        ThreadPriority expected;
        bool asked;
        // A thread at -15 is already above -10, so its row expects 0 here although the requester
        // is still asked for real-time.
        int askedNice; // 0: no nice value asked for
    };
    const Case cases[] = {
        {"permitted directly", true, false, false, 0, ThreadPriority::Realtime, ThreadPriority::Realtime, false, 0},
        {"real-time refused, granted by the requester", true, false, true, 0, ThreadPriority::Realtime,
         ThreadPriority::Realtime, true, -10},
        {"the requester grants nothing, the process's own nice", true, false, true, 0, ThreadPriority::Unchanged,
         ThreadPriority::Nice, true, -10},
        {"the thread already above the nice value: only real-time asked", true, false, true, -15,
         ThreadPriority::Unchanged, ThreadPriority::Unchanged, true, 0},
        {"nothing permitted, the requester grants nice", false, true, false, 0, ThreadPriority::Nice,
         ThreadPriority::Nice, true, -10},
    };
    // What the child saw: the result of the raise, and the request as it reached the requester.
    struct Seen
    {
        ThreadPriority got;
        bool asked;
        bool askedForThatThread;
        int askedFifo;
        int askedNice;
        long rtTimeWhenAsked;
    };
    const bool niceCapability = vxtest::hasCapability(CAP_SYS_NICE);
    const bool canRefuse = vxtest::realtimeCanBeRefused();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if ((c.needsNiceCapability && !niceCapability) || (c.refuseRealtime && !canRefuse))
        {
            std::printf("skipped \"%s\": the test runs without CAP_SYS_NICE or seccomp filters\n", c.name);
            continue;
        }
        std::optional<Seen> seen = vxtest::runInChild<Seen>([&]() -> std::optional<Seen> {
            WaitingThread waiting;
            const pid_t tid = waiting.tid();
            rlimit none{0, 0};
            bool ready = (c.niceBefore == 0 ||
                          ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), c.niceBefore) == 0) &&
                         ::setrlimit(RLIMIT_RTPRIO, &none) == 0 && ::setrlimit(RLIMIT_NICE, &none) == 0 &&
                         (!c.dropNiceCapability || vxtest::dropCapability(CAP_SYS_NICE)) &&
                         (!c.refuseRealtime || vxtest::refuseRealtime());
            // Starts zeroed, so asked stays false when the requester is never called.
            Seen r{};
            // The requester changes nothing on the thread and just returns the row's answer, so a
            // reported Realtime in a refused case can have come from that answer alone.
            setPriorityRequester([&](const PriorityAsk& ask) {
                r.asked = true;
                r.askedForThatThread = ask.tid == tid;
                r.askedFifo = ask.fifoPriority;
                // An absent nice value becomes 0, the table's mark for none asked.
                r.askedNice = ask.niceValue.value_or(0);
                // Read inside the callback to catch the limit in force at the moment of asking; a
                // reading after the raise could not show the order.
                rlimit l{};
                ::getrlimit(RLIMIT_RTTIME, &l);
                r.rtTimeWhenAsked = l.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(l.rlim_cur);
                return c.answer;
            });
            if (ready)
                r.got = raiseThreadPriority(tid);
            // The lambda holds references to locals of this child function, so it is removed
            // before they go out of scope.
            setPriorityRequester({});
            return ready ? std::optional<Seen>(r) : std::nullopt;
        });
        ASSERT_TRUE(seen) << "the child could not be set up";
        EXPECT_STREQ(priorityName(seen->got), priorityName(c.expected));
        EXPECT_EQ(seen->asked, c.asked);
        if (c.asked)
        {
            EXPECT_TRUE(seen->askedForThatThread);
            EXPECT_EQ(seen->askedFifo, 8);
            EXPECT_EQ(seen->askedNice, c.askedNice);
            // The lower bound also rejects -1, which stands for no limit at all.
            EXPECT_GE(seen->rtTimeWhenAsked, 1);
            EXPECT_LE(seen->rtTimeWhenAsked, 200000) << "real-time must not be asked for unbounded";
        }
    }
}

} // namespace
