// Registration against kamailio as a digest registrar (tests/peers/kamailio).

#include "tests/useragent/AgentSupport.h"
#include "tests/useragent/ChildProcess.h"

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

class KamailioTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        port = freePort();
        log = dir.path() + "/kamailio.log";
        kamailio = std::make_unique<ChildProcess>(
            std::vector<std::string>{"kamailio", "-f", peersDir() + "/kamailio/registrar.cfg", "-A",
                                     "TEST_PASSWORD=\"secret\"", "-l", "udp:127.0.0.1:" + std::to_string(port),
                                     "-DD", "-E", "-n", "1", "-m", "16", "-M", "4", "-w", dir.path(), "-Y",
                                     dir.path(), "-P", dir.path() + "/kamailio.pid"},
            dir.path(), log);
        ASSERT_TRUE(waitForUdpPort(port, 10000)) << readFile(log);
    }

    std::unique_ptr<RecordingAgent> agent(const std::string& password)
    {
        RecordingAgent::Args a;
        a.domain = "vemvox.test";
        a.aor = "sip:alice@vemvox.test";
        a.password = password;
        a.proxy = "sip:127.0.0.1:" + std::to_string(port);
        return std::make_unique<RecordingAgent>(a);
    }

    TlsFolderScope tls;
    TempDir dir;
    int port = 0;
    std::string log;
    std::unique_ptr<ChildProcess> kamailio;
};

TEST_F(KamailioTest, RegistersRefreshesAndUnregisters)
{
    auto ua = agent("secret");
    ua->startRegistering();
    ASSERT_TRUE(ua->pumpFor("onRegisterSuccess")) << readFile(log);
    EXPECT_TRUE(ua->has("onVersionUpdate:9"));
    EXPECT_EQ(ua->mediaAddress(), "127.0.0.1");

    ua->registration().requestRefresh();
    ASSERT_TRUE(ua->pumpFor("onRegisterSuccess", 2)) << readFile(log);
    EXPECT_EQ(ua->count("onVersionUpdate:9"), 1);

    ua->stopRegistering();
    ASSERT_TRUE(ua->pumpFor("onRegisterRemoved")) << readFile(log);
    ASSERT_TRUE(ua->pumpFor("onDumShutdown"));
}

TEST_F(KamailioTest, WrongPasswordIsAnAuthenticationFailure)
{
    auto ua = agent("wrong");
    ua->startRegistering();
    ASSERT_TRUE(ua->pumpFor("onRegisterFailure:0")) << readFile(log);
    ua->drain();
    EXPECT_EQ(ua->events, std::vector<std::string>{"onRegisterFailure:0"});
}

TEST_F(KamailioTest, ShutdownRemovesTheRegistration)
{
    auto ua = agent("secret");
    ua->startRegistering();
    ASSERT_TRUE(ua->pumpFor("onRegisterSuccess")) << readFile(log);
    ua->shutdown();
    ASSERT_TRUE(ua->pumpFor("onDumShutdown")) << readFile(log);
    EXPECT_TRUE(ua->has("onRegisterRemoved"));
}

} // namespace
