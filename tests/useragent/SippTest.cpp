// Registration against SIPp playing the registrar: challenges that cannot be
// met, time-outs and server errors, the version header and the Via sent-by.

#include "tests/useragent/AgentSupport.h"
#include "base/Clock.h"
#include "tests/useragent/SippPeer.h"

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

// SIPp answering as the registrar.
using SippRegistrar = SippPeer;

// The URI of the SIPp peer becomes the agent's proxy, so SIPp has to exist first: its port is
// picked in its constructor. Only domain, address of record and proxy are set here, nothing to
// answer a challenge with.
std::unique_ptr<RecordingAgent> agentFor(const SippRegistrar& registrar)
{
    RecordingAgent::Args a;
    a.domain = "vemvox.test";
    a.aor = "sip:alice@vemvox.test";
    a.proxy = registrar.uri();
    return std::make_unique<RecordingAgent>(a);
}

struct SippCase
{
    const char* name;
    const char* scenario;
    // Each pair replaces its bracketed name in the scenario text: {"code", "408"} turns every
    // "[code]" into 408 before SIPp reads the file.
    std::vector<std::pair<std::string, std::string>> keys;
    // The number expected after "onRegisterFailure:".
    int reason;
};

class SippFailureTest : public ::testing::TestWithParam<SippCase>
{
protected:
    TlsFolderScope tls;
};

TEST_P(SippFailureTest, RegistrarRefusalIsReportedWithItsReason)
{
    const SippCase& c = GetParam();
    SippRegistrar sipp(c.scenario, c.keys);
    ASSERT_TRUE(sipp.started()) << sipp.log();
    auto agent = agentFor(sipp);
    agent->startRegistering();
    // The agent moves only while it is pumped, so the event is awaited before SIPp is asked for
    // its verdict.
    ASSERT_TRUE(agent->pumpFor("onRegisterFailure:" + std::to_string(c.reason))) << sipp.log();
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    // Lets late work finish, so that a second report would show up in the exact comparison below.
    agent->drain();
    EXPECT_EQ(agent->events, std::vector<std::string>{"onRegisterFailure:" + std::to_string(c.reason)});
}

// Both challenges end with reason 0, the 408 with 1, and the 500, 501 and 503 with 2. The lambda
// turns the case name into the test suffix, which must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Sipp, SippFailureTest,
    ::testing::Values(
        SippCase{"Challenge401", "register_challenge.xml", {{"code", "401"}, {"header", "WWW-Authenticate"}}, 0},
        SippCase{"Challenge407", "register_challenge.xml", {{"code", "407"}, {"header", "Proxy-Authenticate"}}, 0},
        SippCase{"Timeout408", "register_fail.xml", {{"code", "408"}}, 1},
        SippCase{"ServerError500", "register_fail.xml", {{"code", "500"}}, 2},
        SippCase{"Unavailable503", "register_fail.xml", {{"code", "503"}}, 2},
        SippCase{"NotImplemented501", "register_fail.xml", {{"code", "501"}}, 2}),
    [](const ::testing::TestParamInfo<SippCase>& info) { return std::string(info.param.name); });

struct ViaCase
{
    const char* name;
    const char* viaHost;
    // What the agent must report as its media address once it has seen viaHost in the answer.
    const char* mediaAddress;
};

class SippVersionTest : public ::testing::TestWithParam<ViaCase>
{
protected:
    TlsFolderScope tls;
};

TEST_P(SippVersionTest, VersionHeaderAndViaSentByOfTheAnswer)
{
    const ViaCase& c = GetParam();
    SippRegistrar sipp("register_version.xml", {{"version", "7"}, {"viahost", c.viaHost}});
    ASSERT_TRUE(sipp.started()) << sipp.log();
    auto agent = agentFor(sipp);
    agent->startRegistering();
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess")) << sipp.log();
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    EXPECT_TRUE(agent->has("onVersionUpdate:7"));
    EXPECT_EQ(agent->profileVersion(), "7");
    EXPECT_EQ(agent->mediaAddress(), c.mediaAddress);
}

INSTANTIATE_TEST_SUITE_P(Sipp, SippVersionTest,
                         ::testing::Values(ViaCase{"AsSent", "127.0.0.1", "127.0.0.1"},
                                           ViaCase{"AnyAddress", "0.0.0.0", "127.0.0.1"},
                                           ViaCase{"OtherAddress", "127.0.0.9", "127.0.0.9"}),
                         [](const ::testing::TestParamInfo<ViaCase>& info) { return std::string(info.param.name); });

// A refresh the registrar refuses is retried 20 s later with the binding left
// in place: SIPp fails the scenario on a REGISTER with Expires 0 in between.
TEST(SippRefreshTest, FailedRefreshIsRetriedWithoutRemovingTheBinding)
{
    TlsFolderScope tls;
    SippRegistrar sipp("register_refresh_fail.xml", {});
    ASSERT_TRUE(sipp.started()) << sipp.log();
    // SIPp is a separate process on real time, so the 22 s advanced here do not count towards its
    // own 20 s timeout.
    vx::ScopedFakeClock clock;
    auto agent = agentFor(sipp);
    agent->startRegistering();
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess")) << sipp.log();
    // Half of the 4 s granted: the refresh, refused with 503.
    clock.advanceSecs(2);
    // A non-zero value shows that the 503 has arrived and a retry is planned. Advancing the clock
    // earlier would start the 20 s from a later moment.
    ASSERT_TRUE(agent->pumpUntil([&] { return agent->retryGiveUpAt() != 0; })) << sipp.log();
    EXPECT_FALSE(agent->has("onRegisterFailure:2"));
    clock.advanceSecs(20);
    // Asks for the second success, as the first is already recorded from the initial registration.
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess", 2)) << sipp.log();
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    EXPECT_EQ(agent->retryGiveUpAt(), 0);
}

} // namespace
