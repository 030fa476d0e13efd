// The user agent's NAT detection and tunnel mode: the verdict it logs for each
// kind of NAT a STUN server shows, and the switch of an agent to the relay and
// the fake tunnel server, with the 8 s look at the relay on the test clock and
// a registration that goes through the tunnel to the fake SIP service.

#include "TunnelTestSupport.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "tests/lorica/ScriptedStun.h"
#include "tests/peers/stun/StunTestServer.h"
#include "tests/useragent/AgentSupport.h"
#include "velmar/useragent/media/GipsAudioMedia.h"
#include "velmar/useragent/relay/ExternalTunnel.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace Velmar;
using vxtest::FakeSipService;
using vxtest::FakeTunnelServer;
using vxtest::RecordingAgent;

namespace {

// The agent's warnings while it lives.
class WarningLines
{
public:
    WarningLines()
    {
        vx::Log::setExternalLogger([this](vx::Log::Level level, const vx::Log::Subsystem& s, const char*, int,
                                          const std::string& message) {
            if (level == vx::Log::Warning && &s == &vx::Log::UA)
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mLines.push_back(message);
            }
            return false;
        });
    }
    ~WarningLines() { vx::Log::setExternalLogger(nullptr); }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::exchange(mLines, {});
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

TEST(NatDetection, EachVerdictIsLoggedWithTheMappedAddress)
{
    using Policy = vxtest::FakeNatPolicy;
    struct Case
    {
        const char* name;
        Policy policy;
        int type;
        const char* line;
        const char* address;
    };
    // Servers on loopback cannot pretend a NAT to the classic classification
    // (the NAT lab of the diagnostics tests shows it the real ones); what they
    // can show is a host without NAT, one behind a filter and no answer.
    const std::vector<Case> table = {
        {"no NAT", Policy{}, 1, "No NAT detected - VoIP should work", "127.0.0.1"},
        {"filtering", Policy{.filter = Policy::AddressPort}, 6, "Symetric firewall - VOIP will NOT work",
         "127.0.0.1"},
        {"silent", Policy{.silent = true}, 7, "Could not reach the stun server - check server name is correct",
         "0.0.0.0"},
    };
    WarningLines log;
    for (const Case& c : table)
    {
        SCOPED_TRACE(c.name);
        vxtest::FakeNatServer server(c.policy);
        ASSERT_TRUE(server.ok());
        int type = -1;
        std::string address;
        bool preserves = true;
        bool hairpin = true;
        const bool result = UserAgent::detectNatType(server.hostPort(), type, address, preserves, hairpin);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(result, preserves);
        const std::vector<std::string> lines = log.take();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(lines[1], preserves ? "Preserves port number" : "Does not preserve port number");
        EXPECT_EQ(lines[2], hairpin ? "Supports hairpin of media" : "Does not support hairpin of media");
        EXPECT_EQ(lines[3], std::string("Public IP Address: ") + c.address);
    }

    // Our own server on loopback: an open host, whose port and hairpin hold.
    vxpeer::StunTestServer ours;
    ASSERT_TRUE(ours.ok());
    int type = -1;
    std::string address;
    bool preserves = false;
    bool hairpin = false;
    EXPECT_TRUE(UserAgent::detectNatType(ours.hostPort(), type, address, preserves, hairpin));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_TRUE(hairpin);
    log.take();

    // A server name that does not resolve is unreachable; nothing is sent to
    // the unset address (this host).
    vxtest::UdpPeer local;
    EXPECT_FALSE(UserAgent::detectNatType("300.1.2.3:" + std::to_string(local.port()), type, address, preserves,
                                          hairpin));
    EXPECT_EQ(type, 7);
    EXPECT_EQ(address, "0.0.0.0");
    EXPECT_FALSE(local.receive(300));

    // The verdicts of the NATs themselves.
    EXPECT_STREQ(UserAgent::natTypeText(2), "Cone Nat detect - VoIP will work with STUN");
    EXPECT_STREQ(UserAgent::natTypeText(3), "Address restricted NAT detected - VoIP will work with STUN");
    EXPECT_STREQ(UserAgent::natTypeText(4), "Port restricted NAT detected - VoIP will work with STUN");
    EXPECT_STREQ(UserAgent::natTypeText(5), "Symetric - VOIP will NOT work");
    for (int unknown : {0, 8, -1, 99})
        EXPECT_STREQ(UserAgent::natTypeText(unknown), "Unknown NAT type") << unknown;
}

// An agent switched to tunnel mode with a relay of its own, on the test clock.
class AgentTunnel : public ::testing::Test
{
protected:
    void start(FakeTunnelServer::Options o = {}, int localPort = 0)
    {
        server = std::make_unique<FakeTunnelServer>(o);
        FakeSipService::Options so;
        so.users = {{"alice", "secret"}};
        service = std::make_unique<FakeSipService>(so);
        dns = std::make_unique<vxtest::Dnsmasq>(std::vector<std::string>{
            "--srv-host=_sip._udp.vemvox.test,sip.vemvox.test," + std::to_string(service->port()) + ",10,0",
            "--host-record=sip.vemvox.test,127.0.0.1"});
        ASSERT_TRUE(dns->ready());
        RecordingAgent::Args a;
        a.domain = "vemvox.test";
        a.aor = "sip:alice@vemvox.test";
        a.proxy = "sip:127.0.0.1:9090";
        a.media = &voice;
        agent = std::make_unique<RecordingAgent>(a);
        UserAgent::TunnelOptions t;
        t.relay = &relay;
        t.localPort = localPort;
        t.transport.readTimeoutMs = 5000;
        agent->setTunnelOptions(t);
        ASSERT_TRUE(agent->initExternalTunnel(vx::Uri("sip:127.0.0.1:9090"),
                                              "sip:127.0.0.1:" + std::to_string(server->tcpPort()), 1, false, "", 0,
                                              "", "", 1));
        EXPECT_TRUE(agent->tunnelActive());
    }

    // Processing steps 20 ms apart on the test clock, until `done` holds or
    // `seconds` have passed; the test-clock time taken.
    std::uint64_t stepFor(int seconds, const std::function<bool()>& done = [] { return false; })
    {
        const std::uint64_t begin = clock.nowMs();
        while (!done() && clock.nowMs() - begin < static_cast<std::uint64_t>(seconds) * 1000)
        {
            agent->process();
            if (done())
                break;
            clock.advanceMs(20);
        }
        return clock.nowMs() - begin;
    }
    bool relayIn(int state)
    {
        return FakeTunnelServer::waitFor([&] { return relay.state() == state; }, 20000);
    }

    static vx::voice::AudioSettings silent()
    {
        vx::voice::AudioSettings s;
        s.backend = vx::voice::AudioSettings::Backend::Null;
        return s;
    }

    vxtest::TlsFolderScope tls;
    vx::ScopedFakeClock clock;
    GIPSAudioMediaFactory voice{silent()};
    std::unique_ptr<FakeTunnelServer> server;
    std::unique_ptr<FakeSipService> service;
    std::unique_ptr<vxtest::Dnsmasq> dns;
    ExternalTunnel relay;
    std::unique_ptr<RecordingAgent> agent;
};

TEST_F(AgentTunnel, ALoginBeforeTheFirstCheckIsAppliedThereAndRegistersThroughTheTunnel)
{
    // Someone holds the relay's configured port: the relay takes another and
    // the stack follows it, so nothing reaches the holder.
    vxtest::UdpPeer holder;
    start({}, holder.port());
    ASSERT_NE(relay.localPort(), holder.port());
    EXPECT_EQ(agent->outboundProxy().toString(), "sip:127.0.0.1:" + std::to_string(relay.localPort()));
    EXPECT_EQ(relay.sipProxyUri(), agent->outboundProxy());

    // Voice channels go through the relay, also those of a factory made later.
    EXPECT_TRUE(voice.tunnelMode());
    GIPSAudioMediaFactory later(silent());
    agent->setAudioMediaFactory(&later);
    EXPECT_TRUE(later.tunnelMode());
    agent->setAudioMediaFactory(&voice);

    // Asked for before the tunnel is ready, the registration waits for it:
    // its Contact would name an address nobody reaches.
    agent->startRegistering();
    agent->process(); // the first step arms the check
    ASSERT_TRUE(relayIn(kTunnelLoggedIn));
    const std::uint64_t waited = stepFor(30, [&] { return agent->has("onTunnelReady"); });
    EXPECT_GE(waited, 8000u);
    EXPECT_LE(waited, 8040u);
    EXPECT_EQ(relay.state(), kTunnelApplied);
    EXPECT_EQ(agent->mediaAddress(), "127.0.0.1");
    EXPECT_EQ(agent->tunnelMode(), 1);
    const std::string sipPort = std::to_string(server->sipPort());
    EXPECT_NE(agent->stack().contact().find("@127.0.0.1:" + sipPort), std::string::npos) << agent->stack().contact();

    EXPECT_EQ(service->registerCount(), 0);
    // The REGISTER reaches the service through the tunnel server's SIP port
    // (found by the SRV record of the domain) and names it as the contact.
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess"));
    EXPECT_EQ(service->registerCount(), 2); // challenged, then answered
    auto bindings = service->bindings("sip:alice@vemvox.test");
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].contact, "sip:alice@127.0.0.1:" + sipPort);
    EXPECT_GE(relay.counters().sipOut.load(), 2u);
    EXPECT_GE(relay.counters().sipIn.load(), 2u);
    EXPECT_FALSE(holder.receive(100));

    // The agent's calls take their media ports from its own relay; the voice
    // factory, which every account shares, keeps the process's.
    ASSERT_TRUE(FakeTunnelServer::waitFor([&] { return relay.grantedReserve() > 0; }, 10000));
    ASSERT_TRUE(agent->makeCall("out:1", "sip:bob@vemvox.test", false));
    EXPECT_EQ(&voice.relay(), &ExternalTunnel::instance());
    agent->hangup("out:1");

    // Applied once: later checks leave it alone.
    stepFor(17);
    EXPECT_EQ(agent->count("onTunnelReady"), 1);

    // The agent's end ends the session with a Disconnect.
    agent.reset();
    EXPECT_EQ(relay.state(), kTunnelShutDown);
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return server->disconnects() == 1; }, 10000));
}

TEST_F(AgentTunnel, ALoginAfterTheFirstCheckIsAppliedAtTheNext)
{
    FakeTunnelServer::Options o;
    o.holdChallenge = true;
    start(o);
    const std::uint64_t first = stepFor(9);
    EXPECT_FALSE(agent->has("onTunnelReady"));
    EXPECT_EQ(relay.state(), kTunnelConnecting);
    server->releaseLogins();
    ASSERT_TRUE(relayIn(kTunnelLoggedIn));
    const std::uint64_t total = first + stepFor(30, [&] { return agent->has("onTunnelReady"); });
    EXPECT_GE(total, 16000u);
    EXPECT_LE(total, 16060u);
    EXPECT_EQ(agent->count("onTunnelReady"), 1);
    EXPECT_FALSE(agent->has("onTunnelFailed"));
}

TEST_F(AgentTunnel, AFailedTunnelIsReportedAtEveryCheck)
{
    FakeTunnelServer::Options o;
    o.dropAfterLogin = true;
    start(o);
    agent->process();
    ASSERT_TRUE(relayIn(kTunnelFailed));
    EXPECT_EQ(stepFor(30, [&] { return agent->has("onTunnelFailed"); }), 8000u);
    stepFor(9);
    EXPECT_EQ(agent->count("onTunnelFailed"), 2);
    EXPECT_FALSE(agent->has("onTunnelReady"));
    EXPECT_TRUE(agent->mediaAddress().empty());
}

TEST(AgentTunnelStart, AServerThatIsNoUriLeavesTunnelModeOff)
{
    vxtest::TlsFolderScope tls;
    ExternalTunnel relay;
    RecordingAgent agent(RecordingAgent::Args{});
    UserAgent::TunnelOptions t;
    t.relay = &relay;
    t.localPort = 0;
    agent.setTunnelOptions(t);
    WarningLines log;
    EXPECT_FALSE(agent.initExternalTunnel(vx::Uri("sip:127.0.0.1:9090"), "not a uri", 1, false, "", 0, "", "", 59));
    EXPECT_FALSE(agent.tunnelActive());
    const auto lines = log.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Could not initlize ExternalTunnel");
    EXPECT_EQ(relay.state(), kTunnelShutDown);
}

} // namespace
