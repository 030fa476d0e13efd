// Registration against the fake SIP service: bindings, refreshes, the version
// header, the media address, the failure reasons and the shared retry window.

#include "tests/useragent/AgentSupport.h"

#include "base/Clock.h"

#include <chrono>

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

const std::string kAor = "sip:alice@vemvox.test";

class RegistrationTest : public ::testing::Test
{
protected:
    static FakeSipService::Options serviceOptions()
    {
        FakeSipService::Options o;
        o.users = {{"alice", "secret"}};
        return o;
    }

    // An agent registered once with the service.
    std::unique_ptr<RecordingAgent> registered(FakeSipService& service)
    {
        auto agent = RecordingAgent::forService(service, "alice", "secret");
        agent->startRegistering();
        EXPECT_TRUE(agent->pumpFor("onRegisterSuccess"));
        return agent;
    }

    TlsFolderScope tls;
};

TEST_F(RegistrationTest, RegistersRefreshesAndUnregisters)
{
    FakeSipService service(serviceOptions());
    auto agent = registered(service);

    auto regs = service.registers();
    ASSERT_EQ(regs.size(), 2u); // challenged, then answered
    EXPECT_EQ(regs.back().header("Allow-Events").value_or(""), "presence, callme, message-summary");
    EXPECT_EQ(regs.back().to().uri().toString(), kAor);
    EXPECT_EQ(regs.back().from().displayName(), "Alice");
    EXPECT_EQ(regs.back().requestUri(), "sip:vemvox.test");
    auto bindings = service.bindings(kAor);
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].contact, "sip:alice@127.0.0.1:" + std::to_string(agent->udpPort()));
    EXPECT_EQ(bindings[0].expires, 3600);
    EXPECT_EQ(agent->mediaAddress(), "127.0.0.1");
    EXPECT_FALSE(agent->has("onVersionUpdate:"));

    agent->registration().requestRefresh();
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess", 2));
    EXPECT_EQ(service.bindings(kAor).size(), 1u);

    agent->stopRegistering();
    ASSERT_TRUE(agent->pumpFor("onRegisterRemoved"));
    EXPECT_TRUE(service.bindings(kAor).empty());
    EXPECT_EQ(service.registers().back().header("Expires").value_or(""), "0");
    // The removal ends the stack's life as well.
    ASSERT_TRUE(agent->pumpFor("onDumShutdown"));
}

TEST_F(RegistrationTest, StackRefreshesBeforeTheGrantedExpiry)
{
    FakeSipService service(serviceOptions());
    service.setMaxExpires(2);
    auto agent = registered(service);
    EXPECT_EQ(service.bindings(kAor).at(0).expires, 2);
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess", 2));
    EXPECT_EQ(service.bindings(kAor).size(), 1u);
}

// The owner sleeps as long as the agent says nothing is due: a registered
// agent is due for its refresh, not every second, and stepped only at the
// times it names it still refreshes before the binding expires.
TEST_F(RegistrationTest, AnAgentSteppedOnlyWhenDueStillRefreshes)
{
    {
        FakeSipService service(serviceOptions());
        auto agent = registered(service);
        agent->drain();
        const std::int64_t wait = agent->msUntilNextTimer();
        EXPECT_GT(wait, 60 * 1000) << "an idle agent with an hour's binding is due within a minute";
        EXPECT_LE(wait, 3600 * 1000);
    }
    FakeSipService service(serviceOptions());
    service.setMaxExpires(2);
    auto agent = registered(service);
    int steps = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (agent->count("onRegisterSuccess") < 3 && std::chrono::steady_clock::now() < deadline)
    {
        if (!agent->hasPendingWork())
        {
            // Nothing due (-1) while a refresh is out: its answer wakes us.
            const std::int64_t wait = agent->msUntilNextTimer();
            agent->waitForWork(wait < 0 ? 5000 : static_cast<int>(wait));
        }
        agent->process();
        ++steps;
    }
    EXPECT_EQ(agent->count("onRegisterSuccess"), 3);
    EXPECT_EQ(service.bindings(kAor).size(), 1u);
    // Two refreshes of a 2 s binding: a few steps each, not one every 20 ms.
    EXPECT_LT(steps, 40);
}

TEST_F(RegistrationTest, VersionHeaderRaisesAnUpdateOnlyWhenItChanges)
{
    FakeSipService service(serviceOptions());
    auto agent = registered(service); // no header: nothing
    struct Step
    {
        std::string version;
        std::vector<std::string> updates; // all updates so far
    };
    const Step steps[] = {
        {"5", {"onVersionUpdate:5"}},
        {"5", {"onVersionUpdate:5"}},
        {"6", {"onVersionUpdate:5", "onVersionUpdate:6"}},
        {"", {"onVersionUpdate:5", "onVersionUpdate:6"}}, // a 2xx without the header changes nothing
    };
    int successes = 1;
    for (const Step& step : steps)
    {
        service.setVersion(step.version);
        agent->registration().requestRefresh();
        ASSERT_TRUE(agent->pumpFor("onRegisterSuccess", ++successes));
        std::vector<std::string> updates;
        for (const auto& e : agent->events)
            if (e.rfind("onVersionUpdate", 0) == 0)
                updates.push_back(e);
        EXPECT_EQ(updates, step.updates) << "after version '" << step.version << "'";
    }
    EXPECT_EQ(agent->profileVersion(), "6");
}

struct FailureCase
{
    const char* name;
    int failCode;        // 0: the service challenges and the password is wrong
    int challengeCode;   // 401 or 407 for the password cases
    int reason;
    int requests;        // REGISTERs the service sees
};

class RegistrationFailureTest : public RegistrationTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(RegistrationFailureTest, FailureBeforeFirstSuccessIsReportedAtOnceWithItsReason)
{
    const FailureCase& c = GetParam();
    auto options = serviceOptions();
    options.challengeCode = c.challengeCode;
    FakeSipService service(options);
    if (c.failCode)
        service.failAlways(c.failCode);
    auto agent = RecordingAgent::forService(service, "alice", c.failCode ? "secret" : "wrong");
    agent->startRegistering();
    ASSERT_TRUE(agent->pumpFor("onRegisterFailure:" + std::to_string(c.reason)));
    agent->drain();
    EXPECT_EQ(agent->count("onRegisterFailure:" + std::to_string(c.reason)), 1);
    EXPECT_EQ(agent->lastRegisterFailure(), c.reason);
    EXPECT_FALSE(agent->has("onRegisterSuccess"));
    EXPECT_EQ(service.registerCount(), c.requests);
    // Nothing is retried later: the retry window stays closed.
    EXPECT_EQ(agent->retryGiveUpAt(), 0);
    EXPECT_EQ(agent->stack().pendingTimers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RegistrationFailureTest,
    ::testing::Values(FailureCase{"WrongPassword401", 0, 401, 0, 2}, FailureCase{"WrongPassword407", 0, 407, 0, 2},
                      FailureCase{"Unauthorized", 401, 401, 0, 1}, FailureCase{"Timeout408", 408, 401, 1, 1},
                      FailureCase{"Forbidden403", 403, 401, 2, 1}, FailureCase{"NotFound404", 404, 401, 2, 1},
                      FailureCase{"ServerError500", 500, 401, 2, 1},
                      FailureCase{"Unavailable503", 503, 401, 2, 1},
                      FailureCase{"Decline603", 603, 401, 2, 1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(RegistrationTest, ChallengeForAnotherRealmIsNotAnswered)
{
    auto options = serviceOptions();
    options.realm = "elsewhere.test";
    FakeSipService service(options);
    auto agent = RecordingAgent::forService(service, "alice", "secret");
    agent->startRegistering();
    ASSERT_TRUE(agent->pumpFor("onRegisterFailure:0"));
    EXPECT_EQ(service.registerCount(), 1);
    EXPECT_FALSE(service.registers().at(0).exists("Authorization"));
}

TEST_F(RegistrationTest, StaleChallengeIsAnsweredAgain)
{
    FakeSipService service(serviceOptions());
    auto agent = registered(service);
    service.expireNonces();
    agent->registration().requestRefresh();
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess", 2));
    EXPECT_FALSE(agent->has("onRegisterFailure:0"));
    auto answers = service.answers();
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers[answers.size() - 2], 401);
    EXPECT_EQ(answers.back(), 200);
}

TEST_F(RegistrationTest, ChangedPasswordIsUsedForTheNextChallenge)
{
    FakeSipService service(serviceOptions());
    auto agent = registered(service);
    service.setPassword("alice", "newer");
    agent->changePassword("newer");
    agent->registration().requestRefresh();
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess", 2));
}

TEST_F(RegistrationTest, FailedRefreshIsRetriedEvery20SecondsFor300Seconds)
{
    vx::ScopedFakeClock clock;
    FakeSipService service(serviceOptions());
    service.setVersion("1");
    auto agent = registered(service);
    const std::int64_t start = vx::Clock::getTimeSecs();

    service.failAlways(500);
    const int before = service.registerCount() + 1; // the refresh
    agent->registration().requestRefresh();
    ASSERT_TRUE(agent->pumpUntil([&] { return agent->retryGiveUpAt() != 0; }));
    EXPECT_EQ(agent->retryGiveUpAt(), start + 300);
    EXPECT_EQ(agent->stack().pendingTimers(), 1u); // the retry, and no refresh beside it
    agent->drain();
    EXPECT_EQ(service.registerCount(), before);

    // 19 seconds on, nothing is sent yet.
    clock.advanceSecs(19);
    agent->process();
    EXPECT_EQ(agent->stack().pendingTimers(), 1u);
    EXPECT_EQ(service.registerCount(), before);

    // The retries at 20, 40, ... 280 fail and are retried again.
    clock.advanceSecs(1);
    int registers = service.registerCount();
    for (int t = 20; t < 300; t += 20)
    {
        if (t > 20)
            clock.advanceSecs(20);
        ASSERT_TRUE(agent->pumpUntil([&] { return service.registerCount() > registers; })) << "retry at " << t;
        registers = service.registerCount();
        ASSERT_TRUE(agent->pumpUntil([&] { return agent->stack().pendingTimers() > 0; })) << "retry at " << t;
        EXPECT_FALSE(agent->has("onRegisterFailure:2")) << "at " << t;
        EXPECT_EQ(agent->retryGiveUpAt(), start + 300);
    }
    // The one at 300 s is the last: its failure closes the window and is reported.
    clock.advanceSecs(20);
    ASSERT_TRUE(agent->pumpFor("onRegisterFailure:2"));
    agent->drain();
    EXPECT_EQ(agent->count("onRegisterFailure:2"), 1);
    EXPECT_EQ(agent->retryGiveUpAt(), 0);
    EXPECT_EQ(agent->stack().pendingTimers(), 0u);
    // Throughout, the user stayed reachable: nothing asked the registrar to
    // drop the binding.
    for (const auto& r : service.registers())
        EXPECT_NE(r.header("Expires").value_or(""), "0");
    EXPECT_EQ(service.bindings(kAor).size(), 1u);
}

TEST_F(RegistrationTest, SuccessClosesTheRetryWindowAndTheNextFailureOpensANewOne)
{
    vx::ScopedFakeClock clock;
    FakeSipService service(serviceOptions());
    auto agent = registered(service);
    const std::int64_t start = vx::Clock::getTimeSecs();

    service.failNext(503);
    agent->registration().requestRefresh();
    ASSERT_TRUE(agent->pumpUntil([&] { return agent->retryGiveUpAt() != 0; }));
    EXPECT_EQ(agent->retryGiveUpAt(), start + 300);
    EXPECT_EQ(service.bindings(kAor).size(), 1u); // still reachable meanwhile

    clock.advanceSecs(20);
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess", 2));
    EXPECT_EQ(agent->retryGiveUpAt(), 0);

    clock.advanceSecs(100);
    service.failNext(500);
    agent->registration().requestRefresh();
    ASSERT_TRUE(agent->pumpUntil([&] { return agent->retryGiveUpAt() != 0; }));
    EXPECT_EQ(agent->retryGiveUpAt(), start + 120 + 300);
    EXPECT_FALSE(agent->has("onRegisterFailure:2"));
    // Challenge, success, failed refresh, retry, failed refresh: no removal.
    EXPECT_EQ(service.registerCount(), 5);
}

TEST_F(RegistrationTest, SharedRetryWindowAcrossRequests)
{
    vx::ScopedFakeClock clock;
    FakeSipService service(serviceOptions());
    auto agent = RecordingAgent::forService(service, "alice", "secret");
    const std::int64_t start = vx::Clock::getTimeSecs();
    // Each row: seconds after the first failure, the decision.
    const struct
    {
        int at;
        int answer;
        std::int64_t giveUpAt;
    } rows[] = {
        {0, 20, start + 300},   // opens the window
        {100, 20, start + 300}, // a second request failing later shares it
        {299, 20, start + 300},
        {300, -1, 0},           // out of time: closes it
        {301, 20, start + 601}, // the next failure opens a new one
    };
    for (const auto& row : rows)
    {
        clock.advanceMs(static_cast<std::uint64_t>(start + row.at - vx::Clock::getTimeSecs()) * 1000);
        EXPECT_EQ(agent->onRequestRetry(), row.answer) << "at " << row.at;
        EXPECT_EQ(agent->retryGiveUpAt(), row.giveUpAt) << "at " << row.at;
    }
}

} // namespace
