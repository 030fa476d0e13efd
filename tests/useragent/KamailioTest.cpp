// Registration against kamailio as a digest registrar (tests/peers/kamailio).

#include "tests/useragent/AgentSupport.h"
#include "tests/peers/process/Subprocess.h"
#include "tests/useragent/PeerFiles.h"

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

// Starts a private kamailio process for each test and drives a recording agent against it through
// registering, refreshing, removal and a rejected password. SetUp brings the registrar up on a
// free loopback port, agent() builds a client whose proxy is that port, and the tests pump the
// client until the expected callback is recorded.
class KamailioTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        port = freePort();
        // Its log goes to the test's standard error (shown when a test fails).
        kamailio = std::make_unique<vxpeer::Subprocess>(std::vector<std::string>{
            "/usr/sbin/kamailio", "-f", peersDir() + "/kamailio/registrar.cfg", "-A", "TEST_PASSWORD=\"secret\"",
            "-l", "udp:127.0.0.1:" + std::to_string(port), "-DD", "-E", "-n", "1", "-m", "16", "-M", "4", "-w",
            dir.path(), "-Y", dir.path(), "-P", dir.path() + "/kamailio.pid"});
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // registrar that is not listening.
        ASSERT_TRUE(kamailio->started() && waitForUdpPort(port, 10000));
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
    // Kamailio keeps its working files and pid file here; members are destroyed in reverse order,
    // so the process object goes before its directory.
    TempDir dir;
    int port = 0;
    std::unique_ptr<vxpeer::Subprocess> kamailio;
};

TEST_F(KamailioTest, RegistersRefreshesAndUnregisters)
{
    auto ua = agent("secret");
    ua->startRegistering();
    ASSERT_TRUE(ua->pumpFor("onRegisterSuccess"));
    EXPECT_TRUE(ua->has("onVersionUpdate:9"));
    EXPECT_EQ(ua->mediaAddress(), "127.0.0.1");

    ua->registration().requestRefresh();
    // The first success is still on record, so the refresh has to be awaited as the second one.
    ASSERT_TRUE(ua->pumpFor("onRegisterSuccess", 2));
    EXPECT_EQ(ua->count("onVersionUpdate:9"), 1);

    ua->stopRegistering();
    ASSERT_TRUE(ua->pumpFor("onRegisterRemoved"));
    ASSERT_TRUE(ua->pumpFor("onDumShutdown"));
}

TEST_F(KamailioTest, WrongPasswordIsAnAuthenticationFailure)
{
    auto ua = agent("wrong");
    ua->startRegistering();
    ASSERT_TRUE(ua->pumpFor("onRegisterFailure:0"));
    // Late callbacks must be in before the exact comparison, which also rules out a success or a
    // second failure.
    ua->drain();
    EXPECT_EQ(ua->events, std::vector<std::string>{"onRegisterFailure:0"});
}

TEST_F(KamailioTest, ShutdownRemovesTheRegistration)
{
    auto ua = agent("secret");
    ua->startRegistering();
    ASSERT_TRUE(ua->pumpFor("onRegisterSuccess"));
    ua->shutdown();
    ASSERT_TRUE(ua->pumpFor("onDumShutdown"));
    EXPECT_TRUE(ua->has("onRegisterRemoved"));
}

} // namespace
