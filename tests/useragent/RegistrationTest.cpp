#include "tests/useragent/AgentSupport.h"

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

class RegistrationTest : public ::testing::Test
{
protected:
    FakeSipService::Options serviceOptions()
    {
        FakeSipService::Options o;
        o.users = {{"alice", "secret"}};
        return o;
    }
    TlsFolderScope tls;
};

TEST_F(RegistrationTest, RegistersRefreshesAndUnregisters)
{
    FakeSipService service(serviceOptions());
    auto agent = RecordingAgent::forService(service, "alice", "secret");
    agent->startRegistering();
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess"));

    auto regs = service.registers();
    ASSERT_EQ(regs.size(), 2u); // challenged, then answered
    EXPECT_EQ(regs.back().header("Allow-Events").value_or(""), "presence, callme, message-summary");
    EXPECT_EQ(regs.back().to().uri().toString(), "sip:alice@vemvox.test");
    EXPECT_EQ(regs.back().requestUri(), "sip:vemvox.test");
    auto bindings = service.bindings("sip:alice@vemvox.test");
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].expires, 3600);
    EXPECT_EQ(agent->mediaAddress(), "127.0.0.1");

    agent->registration().requestRefresh();
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess", 2));

    agent->stopRegistering();
    ASSERT_TRUE(agent->pumpFor("onRegisterRemoved"));
    EXPECT_TRUE(service.bindings("sip:alice@vemvox.test").empty());
    // The removal ends the stack's life as well.
    ASSERT_TRUE(agent->pumpFor("onDumShutdown"));
}

} // namespace
