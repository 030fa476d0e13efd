// Whole clients (core, real agent, relay) on a network where UDP does not get
// through: the STUN server is silent and the outbound proxy the service names
// swallows every datagram, so the core's automatic connection takes the tunnel
// (TLS to the fake tunnel server, directly or through an HTTP proxy that asks
// for credentials) and the agent registers at kamailio through it, kamailio
// being found by the SRV record of the SIP domain (dnsmasq).

#include "NtlmProxy.h"
#include "base/Log.h"
#include "TunnelTestSupport.h"
#include "tests/account/Squid.h"
#include "tests/calls/CallSupport.h"
#include "tests/core/CoreFakes.h"
#include "tests/peers/account-service/FakeAccountService.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/GUIDriver.h"
#include "velmar/useragent/relay/ExternalTunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace Velmar;
using vxtest::FakeTunnelServer;

namespace {

// The tunnel login of these tests: not the shipped one, so that only the
// preferences can have brought it to the relay.
const std::string kTunnelLogin = "vmxtest";
const std::string kTunnelSecret = "314159";

// A silent STUN server, a tunnel server with a TLS front, kamailio behind the
// domain's SRV record, and an outbound proxy that swallows UDP.
struct Network
{
    Network()
    {
        FakeTunnelServer::Options o;
        o.certFile = tls.serverPem;
        o.login = kTunnelLogin;
        o.secret = kTunnelSecret;
        tunnelServer = std::make_unique<FakeTunnelServer>(o);
        dns = std::make_unique<vxtest::Dnsmasq>(std::vector<std::string>{
            "--srv-host=_sip._udp.vemvox.test,sip.vemvox.test," + std::to_string(kamailio.port()) + ",10,0",
            "--host-record=sip.vemvox.test,127.0.0.1"});
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:vemvox.test";
        context.outboundProxy = "sip:127.0.0.1:" + std::to_string(blackHole.port());
        service.setContext(context);
    }
    bool ready() const { return kamailio.started() && dns->ready(); }

    vxtest::TestTls tls;
    vxtest::UdpPeer silentStun;
    vxtest::UdpPeer blackHole;
    vxtest::CallProxy kamailio;
    std::unique_ptr<FakeTunnelServer> tunnelServer;
    std::unique_ptr<vxtest::Dnsmasq> dns;
    vxtest::FakeAccountService service;
};

struct HttpProxy
{
    int port = 0;
    std::string user, password;
};

// What a client's user interface hears of its core.
struct Screen
{
    std::vector<std::string> events;
    std::vector<std::pair<std::string, std::string>> messages; // sender, text
    void incoming(const std::string& id, const std::string&) { events.push_back("incoming:" + id); }
    void connected(const std::string& id) { events.push_back("connected:" + id); }
    void ended(const std::string& id, VelmarDoc::CallResponse r)
    {
        events.push_back("ended:" + id + ":" + std::to_string(static_cast<int>(r)));
    }
    void finished(const std::string& id) { events.push_back("finished:" + id); }
    void message(const std::string& from, const std::string& text, int) { messages.emplace_back(from, text); }
    bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
    std::string first(const std::string& prefix) const
    {
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0)
                return e.substr(prefix.size());
        return std::string();
    }
};

// One client: preferences, options, a relay of its own and the core; with a
// tone, a voice engine on the file device whose microphone plays it.
struct Client
{
    Client(Network& net, const std::string& name, const HttpProxy& proxy = {}, double tone = 0,
           const vxtest::TempDir* dir = nullptr)
    {
        if (tone > 0 && dir)
        {
            speaker = dir->file(name + "-speaker.wav");
            vx::voice::AudioSettings s;
            s.backend = vx::voice::AudioSettings::Backend::File;
            s.outputFile = speaker;
            s.inputFile = dir->file(name + "-mic.wav");
            // A pause after each second of tone, as speech has. The tunnel's
            // calls use GSM, whose decoder never forgets a steady pure tone's
            // history: one that missed the stream's first packet plays the
            // tone at a third of its level for as long as it lasts. After a
            // pause both ends start the tone again from the same state.
            vxtest::writeWav(s.inputFile, {{tone, 1000}, {0, 100}});
            s.loopInput = true;
            media = std::make_unique<GIPSAudioMediaFactory>(s);
            media->setEchoCancellation(false); // no acoustic path on the file device
            media->setRelay(&relay);
        }
        net.service.addAccount(name + "@mail.test", "secret", name);
        prefs.services = {net.service.url()};
        prefs.sipPort = vxtest::freePort();
        prefs.account = name + "@mail.test";
        prefs.pw = "secret";
        prefs.instance = "inst-" + name;
        prefs.connection = 0; // automatic
        prefs.tunnel = "sip:127.0.0.1:" + std::to_string(net.tunnelServer->tcpPort());
        prefs.tunnelUser = kTunnelLogin;
        prefs.tunnelPassword = kTunnelSecret;
        if (proxy.port)
        {
            prefs.useProxy = true;
            prefs.proxyHost = "127.0.0.1";
            prefs.proxyPort = proxy.port;
            prefs.proxyAuth = true;
            prefs.proxyUser = proxy.user;
            prefs.proxyPassword = proxy.password;
        }
        options.audioEngine = std::make_shared<vxtest::FakeAudio>();
        options.stunServer = "127.0.0.1:" + std::to_string(net.silentStun.port());
        options.portProbe = false;
        options.networkAlive = [] { return true; };
        options.brokenRetrySeconds = 1;
        options.tunnelTransport.tlsPort = net.tunnelServer->tlsPort();
        options.tunnelTransport.caFile = net.tls.ca.caFile();
        options.tunnelRelay = &relay;
        options.tunnelLocalPort = 0;
    }
    ~Client()
    {
        core.reset();
        media.reset();
    }

    void start()
    {
        core.reset(createDoc(media.get(), &prefs, options));
        core->incomingCall += std::make_pair(&screen, &Screen::incoming);
        core->callConnected += std::make_pair(&screen, &Screen::connected);
        core->callEnded += std::make_pair(&screen, &Screen::ended);
        core->callFinished += std::make_pair(&screen, &Screen::finished);
        core->messageReceived += std::make_pair(&screen, &Screen::message);
        core->start();
        core->login();
    }
    std::string appState() { return core->appMachine()->currentState()->name; }

    vxtest::FakePreferences prefs;
    CoreOptions options;
    ExternalTunnel relay; // outlives the media, the core and its agent
    std::string speaker;
    std::unique_ptr<GIPSAudioMediaFactory> media;
    std::unique_ptr<GUIDriver> core;
    Screen screen;
};

// Runs the cores' steps, as their windows' timers would.
bool pump(std::initializer_list<Client*> clients, const std::function<bool()>& done, int ms = 60000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        for (Client* c : clients)
            c->core->process();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ClientTunnel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net.ready());
        setCookieFile(dir.file("cookies"));
    }

    vxtest::TlsFolderScope tls;
    vxtest::TempDir dir;
    Network net;
};

TEST_F(ClientTunnel, SignsInAndRegistersThroughTheTunnelDirectlyAndBehindEachProxy)
{
    vxtest::Squid squid("carol", "squ1d");
    ASSERT_TRUE(squid.ready());
    vxtest::NtlmProxy ntlm;
    const struct
    {
        const char* name;
        HttpProxy proxy;
    } cases[] = {
        {"no proxy", {}},
        {"squid with Basic", {squid.port(), "carol", "squ1d"}},
        {"our NTLM proxy", {ntlm.port(), "alice", "s3cret"}},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int loginsBefore = net.tunnelServer->logins();
        Client client(net, "user" + std::to_string(++n), c.proxy);
        client.start();
        ASSERT_TRUE(pump({&client}, [&] { return client.appState() == "ready"; })) << client.appState();
        EXPECT_TRUE(client.core->tunnelInUse());
        EXPECT_EQ(client.core->connectionType(), 3) << "STUN was silent: the tunnel over TLS";
        IUserAgent* agent = client.core->mainUserAgent();
        ASSERT_NE(agent, nullptr);
        EXPECT_TRUE(agent->isTunnelReady());
        EXPECT_EQ(agent->tunnelMode(), 3);
        EXPECT_EQ(agent->mediaAddress(), "127.0.0.1");
        EXPECT_EQ(agent->outboundProxy(), client.relay.sipProxyUri());
        EXPECT_EQ(net.tunnelServer->logins(), loginsBefore + 1);
        EXPECT_EQ(net.tunnelServer->hellos().back().login, kTunnelLogin);
        EXPECT_FALSE(net.blackHole.receive(0)) << "nothing went around the tunnel";
        EXPECT_GE(client.relay.counters().sipIn.load(), 2u); // the challenge and the 200

        client.core->logout();
        ASSERT_TRUE(pump({&client}, [&] { return client.appState() == "loggedOut"; }));
        EXPECT_EQ(client.relay.state(), kTunnelShutDown);
    }
    EXPECT_GE(ntlm.authentications(), 2) << "the service and the tunnel both crossed it";
}

// The optional second account registers through a tunnel session of its own
// and leaves the main account's alone.
TEST_F(ClientTunnel, TheAlternativeAccountHasATunnelOfItsOwn)
{
    std::atomic<bool> altRegistered{false};
    vx::Log::setExternalLogger([&](vx::Log::Level, const vx::Log::Subsystem&, const char*, int,
                                   const std::string& message) {
        if (message == "Alternative account registered")
            altRegistered = true;
        return false;
    });
    Client client(net, "erin");
    client.prefs.altEnabled = true;
    client.prefs.altRealm = "vemvox.test";
    client.prefs.altUser = "carol";
    client.prefs.altUri = "sip:carol@vemvox.test";
    client.prefs.altPassword = "secret";
    client.prefs.altName = "Carol";
    client.prefs.altProxy = "sip:127.0.0.1:1";
    client.start();
    const bool registered = pump({&client}, [&] { return client.appState() == "ready" && altRegistered; });
    vx::Log::setExternalLogger(nullptr);
    ASSERT_TRUE(registered) << client.appState();
    EXPECT_EQ(net.tunnelServer->logins(), 2);
    auto* main = dynamic_cast<UserAgent*>(client.core->mainUserAgent());
    auto* alt = dynamic_cast<UserAgent*>(client.core->altUserAgent());
    ASSERT_TRUE(main && alt);
    EXPECT_EQ(client.relay.state(), kTunnelApplied);
    EXPECT_EQ(main->outboundProxy(), client.relay.sipProxyUri());
    EXPECT_NE(alt->outboundProxy(), main->outboundProxy());
    EXPECT_TRUE(alt->tunnelActive());
    client.core->logout();
    ASSERT_TRUE(pump({&client}, [&] { return client.appState() == "loggedOut"; }));
}

TEST_F(ClientTunnel, TwoClientsChatAndCallOneBehindTheNtlmProxyAndALostTunnelEndsTheCall)
{
    vxtest::NtlmProxy ntlm;
    Client alice(net, "alice", {}, 1000, &dir);
    Client bob(net, "bob", {ntlm.port(), "alice", "s3cret"}, 1500, &dir);
    alice.start();
    bob.start();
    ASSERT_TRUE(pump({&alice, &bob}, [&] { return alice.appState() == "ready" && bob.appState() == "ready"; }))
        << alice.appState() << " " << bob.appState();
    const std::string aliceAor = "sip:alice_AT_mail.test@vemvox.test";
    const std::string bobAor = "sip:bob_AT_mail.test@vemvox.test";

    alice.core->sendMessage(bobAor, "Hallo Bob, h\xC3\xB6rst du mich?");
    ASSERT_TRUE(pump({&alice, &bob}, [&] { return !bob.screen.messages.empty(); }, 20000));
    EXPECT_EQ(bob.screen.messages[0], std::make_pair(aliceAor, std::string("Hallo Bob, h\xC3\xB6rst du mich?")));
    bob.core->sendMessage(aliceAor, "Laut und deutlich.");
    ASSERT_TRUE(pump({&alice, &bob}, [&] { return !alice.screen.messages.empty(); }, 20000));
    EXPECT_EQ(alice.screen.messages[0], std::make_pair(bobAor, std::string("Laut und deutlich.")));

    alice.core->callEmail("bob@mail.test", "");
    ASSERT_TRUE(pump({&alice, &bob}, [&] { return !bob.screen.first("incoming:").empty(); }, 20000));
    const std::string bobsId = bob.screen.first("incoming:");
    bob.core->answer(bobsId);
    ASSERT_TRUE(pump({&alice, &bob}, [&] { return !alice.screen.first("connected:").empty(); }, 20000));
    const std::string alicesId = alice.screen.first("connected:");
    // Each hears the other's tone, carried by the tunnel both ways.
    ASSERT_TRUE(pump({&alice, &bob}, [&] {
        return vxtest::toneBlocks(vxtest::readGrowingWav(bob.speaker), 1000) >= 15 &&
               vxtest::toneBlocks(vxtest::readGrowingWav(alice.speaker), 1500) >= 15;
    }, 30000));
    EXPECT_GE(net.tunnelServer->mediaRequests(), 2);
    EXPECT_GE(alice.relay.counters().mediaIn.load(), 15u);
    EXPECT_GE(bob.relay.counters().mediaIn.load(), 15u);

    // The tunnel goes: both calls end, and both clients come back through a
    // new one.
    net.tunnelServer->dropSessions();
    ASSERT_TRUE(pump({&alice, &bob}, [&] {
        return alice.screen.has("finished:" + alicesId) && bob.screen.has("finished:" + bobsId);
    }, 30000)) << alice.appState() << " " << bob.appState();
    EXPECT_TRUE(alice.screen.has("ended:" + alicesId + ":" + std::to_string(VelmarDoc::OutgoingCallFailed)));
    EXPECT_TRUE(bob.screen.has("ended:" + bobsId + ":" + std::to_string(VelmarDoc::IncomingFailed)));
    ASSERT_TRUE(pump({&alice, &bob}, [&] { return alice.appState() == "ready" && bob.appState() == "ready"; }))
        << alice.appState() << " " << bob.appState();
    EXPECT_TRUE(alice.media->channels().empty());
    EXPECT_TRUE(bob.media->channels().empty());

    // And chat again.
    alice.core->sendMessage(bobAor, "Wieder da.");
    ASSERT_TRUE(pump({&alice, &bob}, [&] { return bob.screen.messages.size() == 2; }, 20000));
    EXPECT_EQ(bob.screen.messages[1].second, "Wieder da.");
}

// One client in tunnel mode holds a conference with two others (each behind
// the tunnel too): both legs are set up in one step of its agent, each takes
// a media port of its own, and every leg carries the tones both ways; the
// mix gives each guest the other guest's tone as well.
TEST_F(ClientTunnel, AThreeWayConferenceThroughTheTunnel)
{
    Client alice(net, "alice", {}, 1000, &dir);
    Client bob(net, "bob", {}, 1500, &dir);
    Client carol(net, "carol", {}, 2000, &dir);
    for (Client* c : {&alice, &bob, &carol})
        c->start();
    ASSERT_TRUE(pump({&alice, &bob, &carol}, [&] {
        return alice.appState() == "ready" && bob.appState() == "ready" && carol.appState() == "ready";
    })) << alice.appState() << " " << bob.appState() << " " << carol.appState();

    // The core has no conference command: the legs are the agent's (the
    // core only logs their events, having no call of that id).
    IUserAgent* host = alice.core->mainUserAgent();
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->makeConferenceCalls(
        {"sip:bob_AT_mail.test@vemvox.test", "sip:carol_AT_mail.test@vemvox.test"}));
    ASSERT_TRUE(pump({&alice, &bob, &carol}, [&] {
        return !bob.screen.first("incoming:").empty() && !carol.screen.first("incoming:").empty();
    }, 20000));
    const std::string bobsId = bob.screen.first("incoming:");
    const std::string carolsId = carol.screen.first("incoming:");
    bob.core->answer(bobsId);
    carol.core->answer(carolsId);

    // Each leg both ways: the guests hear the host, the host hears both
    // guests (two tones in one mix, so each has about half the sound).
    auto heard = [](const Client& c, double tone) {
        return vxtest::toneBlocks(vxtest::readGrowingWav(c.speaker), tone, 0.3);
    };
    const bool legsCarry = pump({&alice, &bob, &carol}, [&] {
        return heard(bob, 1000) >= 15 && heard(carol, 1000) >= 15 && heard(alice, 1500) >= 15 &&
               heard(alice, 2000) >= 15;
    }, 30000);
    EXPECT_TRUE(legsCarry) << "bob hears alice " << heard(bob, 1000) << ", carol hears alice " << heard(carol, 1000)
                           << ", alice hears bob " << heard(alice, 1500) << " and carol " << heard(alice, 2000);
    ASSERT_TRUE(legsCarry);
    // The host mixes each guest into the other's leg.
    EXPECT_TRUE(pump({&alice, &bob, &carol}, [&] { return heard(bob, 2000) >= 15 && heard(carol, 1500) >= 15; },
                     20000))
        << "bob hears carol " << heard(bob, 2000) << ", carol hears bob " << heard(carol, 1500);
    EXPECT_EQ(alice.media->channels().size(), 2u);
    EXPECT_GE(alice.relay.counters().mediaIn.load(), 30u);

    // The guests leave; the host's channels go with their legs.
    bob.core->hangup(bobsId);
    carol.core->hangup(carolsId);
    EXPECT_TRUE(pump({&alice, &bob, &carol}, [&] {
        return bob.screen.has("finished:" + bobsId) && carol.screen.has("finished:" + carolsId) &&
               alice.media->channels().empty();
    }, 30000)) << alice.media->channels().size();
}

} // namespace
