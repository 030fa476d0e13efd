// Shutdown of the agent: graceful with a registration, at once without one,
// forced when the registrar does not answer, and destruction at any point.

#include "tests/useragent/AgentSupport.h"

#include "base/Clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

class ShutdownTest : public ::testing::Test
{
protected:
    FakeSipService::Options options()
    {
        FakeSipService::Options o;
        o.users = {{"alice", "secret"}};
        return o;
    }
    TlsFolderScope tls;
};

TEST_F(ShutdownTest, RegisteredAgentRemovesItsBindingAtOnceThenShutsDown)
{
    FakeSipService service(options());
    auto agent = RecordingAgent::forService(service, "alice", "secret");
    agent->startRegistering();
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess"));
    const int before = service.registerCount();

    agent->shutdown();
    EXPECT_TRUE(agent->isShuttingDown());
    // No subscription is alive, so the removing REGISTER leaves right away.
    ASSERT_TRUE(service.waitForRegisters(before + 1, 10000));
    ASSERT_TRUE(agent->pumpFor("onDumShutdown"));
    EXPECT_TRUE(service.bindings("sip:alice@vemvox.test").empty());
    auto removed = std::find(agent->events.begin(), agent->events.end(), "onRegisterRemoved");
    auto done = std::find(agent->events.begin(), agent->events.end(), "onDumShutdown");
    EXPECT_LT(removed, done);
    EXPECT_EQ(agent->count("onDumShutdown"), 1);
}

TEST_F(ShutdownTest, AgentWithoutRegistrationShutsDownWithoutWaitingForTheDeadline)
{
    vx::ScopedFakeClock clock;
    FakeSipService service(options());
    auto agent = RecordingAgent::forService(service, "alice", "secret");
    agent->shutdown();
    ASSERT_TRUE(agent->pumpFor("onDumShutdown"));
    EXPECT_EQ(service.registerCount(), 0);
    EXPECT_FALSE(agent->has("onRegisterRemoved"));
}

TEST_F(ShutdownTest, SilentRegistrarForcesTheShutdownBetweenFiveAndSixSeconds)
{
    vx::ScopedFakeClock clock;
    FakeSipService service(options());
    auto agent = RecordingAgent::forService(service, "alice", "secret");
    agent->startRegistering();
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess"));
    service.setSilent(true);
    const int before = service.registerCount();

    agent->shutdown();
    ASSERT_TRUE(service.waitForRegisters(before + 1, 10000));
    clock.advanceSecs(5);
    for (int i = 0; i < 20; ++i)
        agent->process();
    EXPECT_FALSE(agent->has("onDumShutdown")); // the deadline is not before now yet

    clock.advanceSecs(1);
    ASSERT_TRUE(agent->pumpFor("onDumShutdown"));
    EXPECT_FALSE(agent->has("onRegisterRemoved"));
    EXPECT_EQ(agent->count("onDumShutdown"), 1);
}

TEST_F(ShutdownTest, PendingRegisterDoesNotHoldTheShutdownPastTheDeadline)
{
    vx::ScopedFakeClock clock;
    FakeSipService service(options());
    service.setSilent(true);
    auto agent = RecordingAgent::forService(service, "alice", "secret");
    agent->startRegistering();
    ASSERT_TRUE(service.waitForRegisters(1, 10000));
    agent->shutdown();
    clock.advanceSecs(6);
    ASSERT_TRUE(agent->pumpFor("onDumShutdown"));
    EXPECT_FALSE(agent->has("onRegisterFailure:1"));
}

TEST_F(ShutdownTest, DestroyingARunningAgentNeedsNoShutdown)
{
    FakeSipService service(options());
    service.setSilent(true);
    auto agent = RecordingAgent::forService(service, "alice", "secret");
    agent->startRegistering();
    ASSERT_TRUE(service.waitForRegisters(1, 10000));
    const int port = agent->udpPort();
    agent.reset();
    // Dropping every usage lets the stack finish its own shutdown instead of
    // waiting for the registrar; a stack that would not finish is left behind
    // with its transports still bound.
    EXPECT_EQ(Velmar::Sip::probePort(Velmar::Sip::ProbeTransport::Udp, "127.0.0.1", port), 0);
}

// What the stack queued is handed over in one step (within its slice), not one
// message a step: a call behind a burst would otherwise wait a step per message.
TEST_F(ShutdownTest, AProcessingStepHandsOverWhatIsQueued)
{
    RecordingAgent::Args args;
    RecordingAgent agent(args);
    // The answers go to a socket of ours, so no error comes back to the stack.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const std::string via = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(agent.udpPort()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (int i = 1; i <= 3; ++i)
    {
        std::string options = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP " + via + ";branch=z9hG4bK-three-" + std::to_string(i) + "\r\n"
                              "Max-Forwards: 70\r\nFrom: <sip:probe@127.0.0.1>;tag=p" + std::to_string(i) + "\r\n"
                              "To: <sip:alice@127.0.0.1>\r\nCall-ID: three-" + std::to_string(i) + "\r\n"
                              "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        ::sendto(fd, options.data(), options.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
    ASSERT_TRUE(agent.stack().waitForEvent(5000, 3));
    EXPECT_TRUE(agent.hasPendingWork());
    EXPECT_EQ(agent.stack().pendingEvents(), 3u);
    agent.process();
    EXPECT_EQ(agent.stack().pendingEvents(), 0u);
    EXPECT_FALSE(agent.hasPendingWork());
}

} // namespace
