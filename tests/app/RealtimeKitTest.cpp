// Audio threads raised through the desktop's real-time service when the
// process may not raise them itself: a fake service on a bus of the test's
// own applies what it grants, and each call runs in a child process with its
// own permissions (the test process keeps what it had and runs no Qt).

#include "platform/voiceengine/VoiceEngine.h"
#include "tests/peers/process/Subprocess.h"
#include "tests/voiceengine/AudioTestUtil.h"
#include "tests/voiceengine/PriorityTestUtil.h"
#include "tests/voiceengine/SelfCallUtil.h"
#include "velmar/Vemvox-QT/app/RealtimeKit.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

using namespace vx::voice;

namespace {

// A message bus of the test's own, standing in for the system bus.
struct PrivateBus
{
    // The session configuration lets any client own any name, so the fake service needs no policy
    // file. --nofork keeps the daemon the direct child, which its Subprocess can then end.
    vxpeer::Subprocess daemon{{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}};
    std::string address;

    // False when the daemon does not start or prints no address in time; address then stays empty.
    bool start()
    {
        const std::optional<std::string> line = daemon.started() ? daemon.waitForLine("unix:", 10000) : std::nullopt;
        if (line)
            address = *line;
        return line.has_value();
    }
};

struct ServiceCall
{
    std::string kind; // "realtime" or "nice"
    pid_t tid = 0;
    int value = 0; // priority or nice value
    long rtTimeSoft = 0, rtTimeHard = 0;
    bool granted = false;
};

// Reads the fake service's log, one call a line: "realtime 4242 8 50000 50000 granted" gives tid
// 4242, priority 8 and both time limits, while a "nice" line has no limits. Lines of another kind,
// such as "ready", are dropped, and an outcome other than "granted" counts as refused.
std::vector<ServiceCall> parseCalls(const std::string& text)
{
    std::vector<ServiceCall> calls;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream words(line);
        ServiceCall c;
        std::string outcome;
        words >> c.kind >> c.tid >> c.value;
        if (c.kind == "realtime")
            words >> c.rtTimeSoft >> c.rtTimeHard;
        words >> outcome;
        c.granted = outcome == "granted";
        if (c.kind == "realtime" || c.kind == "nice")
            calls.push_back(c);
        else if (c.kind == "unanswered")
            calls.push_back({c.kind});
    }
    return calls;
}

// Stands for the nice value measured in the child before the call. Real ones run from -20 to 19,
// so 100 cannot be mistaken for one.
constexpr int kAsBefore = 100;

struct Case
{
    const char* name;
    bool dropNiceCapability; // as an ordinary desktop user: no CAP_SYS_NICE
    bool refuseRealtime;     // the seccomp filter
    int niceBefore;          // the process's nice value before the engine starts
    // HungService is there but does not answer, NoService is a bus on which nobody offers the
    // service, NoBus an address nobody listens on.
    enum { Service, HungService, NoService, NoBus } bus;
    int maxPriority;
    int minNice;
    long rtTimeMax;
    bool grantRealtime;
    int expectedPolicy;
    int expectedFifoPriority;
    int expectedNice;
    const char* expectedCalls; // kinds in order, e.g. "realtime nice"
};


class RealtimeService : public ::testing::Test
{
protected:
    vxtest::TempDir dir;
};

TEST_F(RealtimeService, GrantsWhatTheProcessMayNotTakeItself)
{
    // The engine wants priority 8 and is held to the service's maximum: 5 gives 5, 20 gives 8.
    // Nice is asked for only after a refusal and only if it raises the thread: from 0 a floor of
    // -5 leads to -5, from -7 it would be a step down, so no call follows. A service that stays
    // silent is not asked a second time.
    const Case cases[] = {
        {"real-time refused directly, granted by the service at its highest priority", false, true, 0, Case::Service, 5,
         -15, 200000, true, SCHED_FIFO, 5, kAsBefore, "realtime"},
        {"an ordinary user: neither real-time nor nice of its own", true, false, 0, Case::Service, 20, -15, 200000, true,
         SCHED_FIFO, 8, kAsBefore, "realtime"},
        {"the service's real-time CPU limit is below the engine's own", false, true, 0, Case::Service, 20, -15, 50000,
         true, SCHED_FIFO, 8, kAsBefore, "realtime"},
        {"the service refuses real-time, grants a raised priority down to its floor", true, true, 0, Case::Service, 20,
         -5, 200000, false, SCHED_OTHER, 0, -5, "realtime nice"},
        {"the thread already runs above the service's floor: it is not lowered to it", true, true, -7,
         Case::Service, 20, -5, 200000, false, SCHED_OTHER, 0, -7, "realtime"},
        {"a service that never answers", true, true, 0, Case::HungService, 20, -15, 200000, false, SCHED_OTHER, 0,
         kAsBefore, "unanswered"},
        {"no service on the bus", true, true, 0, Case::NoService, 0, 0, 0, false, SCHED_OTHER, 0, kAsBefore, ""},
        {"no bus", true, true, 0, Case::NoBus, 0, 0, 0, false, SCHED_OTHER, 0, kAsBefore, ""},
    };
    const std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 3000}});
    // The fake service applies what it grants to another process's thread.
    const bool niceCapability = vxtest::hasCapability(CAP_SYS_NICE);
    const bool canRefuse = vxtest::realtimeCanBeRefused();
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Skips single cases, where GTEST_SKIP would leave the function and drop the rest.
        if (!niceCapability || (c.refuseRealtime && !canRefuse))
        {
            std::printf("skipped \"%s\": the test runs without CAP_SYS_NICE or seccomp filters\n", c.name);
            continue;
        }
        PrivateBus bus;
        ASSERT_TRUE(bus.start()) << "no private bus";
        std::unique_ptr<vxpeer::Subprocess> service;
        if (c.bus == Case::Service || c.bus == Case::HungService)
        {
            service = std::make_unique<vxpeer::Subprocess>(std::vector<std::string>{
                VX_FAKE_REALTIMEKIT, bus.address, std::to_string(c.maxPriority), std::to_string(c.minNice),
                std::to_string(c.rtTimeMax), c.bus == Case::HungService ? "hang" : c.grantRealtime ? "1" : "0"});
            ASSERT_TRUE(service->waitForLine("ready", 10000)) << "the fake service did not start";
        }
        // No socket exists at this path, so connecting fails although the case's daemon is
        // running.
        const std::string address = c.bus == Case::NoBus ? "unix:path=" + dir.file("no-bus") : bus.address;
        const std::string heard = dir.file("heard-" + std::to_string(n++) + ".wav");
        // Dropped capabilities, lowered hard limits and a seccomp filter cannot be taken back, so
        // every case that runs gets a child process to spend them in.
        std::optional<vxtest::AudioThreadSeen> seen =
            vxtest::runInChild<vxtest::AudioThreadSeen>([&]() -> std::optional<vxtest::AudioThreadSeen> {
            // Measured before niceBefore is applied, so kAsBefore fits only cases whose niceBefore
            // is 0.
            const int niceAtStart = vxtest::niceOf(0);
            // RLIMIT_RTPRIO and RLIMIT_NICE at 0 leave the capability as the only way.
            rlimit none{0, 0};
            // The nice value comes first: going to -7 needs the capability or the limit that the
            // following steps take away. A failing step ends the child's work with no result,
            // which ASSERT_TRUE(seen) reports.
            if ((c.niceBefore != 0 && ::setpriority(PRIO_PROCESS, 0, c.niceBefore) != 0) || ::setrlimit(RLIMIT_RTPRIO, &none) != 0 || ::setrlimit(RLIMIT_NICE, &none) != 0 ||
                (c.dropNiceCapability && !vxtest::dropCapability(CAP_SYS_NICE)) ||
                (c.refuseRealtime && !vxtest::refuseRealtime()))
                return std::nullopt;
            int argc = 1;
            char name[] = "realtimekit_tests";
            char* argv[] = {name, nullptr};
            // Qt keeps referring to argc and argv, so they are declared before app and outlive it.
            QCoreApplication app(argc, argv);
            installRealtimeKitRequester(QString::fromStdString(address));
            std::optional<vxtest::AudioThreadSeen> r = vxtest::selfCallOnFileDevice(tone, heard, true);
            setPriorityRequester({});
            if (r)
                r->niceAtStart = niceAtStart;
            return r;
        });
        std::vector<ServiceCall> calls;
        if (service)
        {
            // Ended before its log is read, so that no call can be added afterwards.
            service->terminate();
            calls = parseCalls(service->readAll(2000));
        }
        ASSERT_TRUE(seen) << "the call could not be set up";
        ASSERT_GT(seen->audioThread, 0) << "no audio thread while the call ran";
        EXPECT_EQ(seen->policy, c.expectedPolicy);
        if (c.expectedPolicy == SCHED_FIFO)
        {
            EXPECT_EQ(seen->fifoPriority, c.expectedFifoPriority);
        }
        EXPECT_EQ(seen->nice, c.expectedNice == kAsBefore ? seen->niceAtStart : c.expectedNice);
        EXPECT_TRUE(seen->toneHeard) << "the audio must flow whatever the thread got";
        EXPECT_GE(seen->toneBlocks, 20);

        // Joined in order, "realtime" and "nice" become "realtime nice", so a missing, repeated or
        // misplaced call fails the comparison at the end.
        std::string kinds;
        for (const ServiceCall& call : calls)
        {
            kinds += (kinds.empty() ? "" : " ") + call.kind;
            // Such an entry holds just its kind; its tid is 0 and would fail the next check.
            if (call.kind == "unanswered")
                continue;
            // Only the audio thread is ever asked for.
            EXPECT_EQ(call.tid, seen->audioThread);
            if (call.kind == "realtime")
            {
                // Both limits must be set and fit the service: with a maximum of 50000, a limit of
                // 200000 would fail.
                EXPECT_GE(call.rtTimeSoft, 1);
                EXPECT_LE(call.rtTimeSoft, c.rtTimeMax) << "the service refuses a higher real-time CPU limit";
                EXPECT_GE(call.rtTimeHard, 1);
                EXPECT_LE(call.rtTimeHard, c.rtTimeMax);
                // A refused request was still made for 8, as the refusing cases have a maximum of
                // 20.
                EXPECT_EQ(call.value, c.expectedPolicy == SCHED_FIFO ? c.expectedFifoPriority : 8);
                EXPECT_EQ(call.granted, c.grantRealtime);
            }
            else if (call.kind == "nice")
            {
                EXPECT_EQ(call.value, c.expectedNice);
                EXPECT_TRUE(call.granted);
            }
        }
        EXPECT_EQ(kinds, c.expectedCalls);
    }
}

} // namespace
