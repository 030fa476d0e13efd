// The relay between a local SIP stack (a UDP socket here), media channels and
// the fake tunnel server: what goes on the wire both ways, the messages it
// drops or answers itself, media ports, and its states.

#include "TunnelTestSupport.h"
#include "velmar/useragent/relay/ExternalTunnel.h"
#include "velmar/useragent/relay/SipRelay.h"
#include "base/Strings.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

using namespace Velmar;
using vxtest::FakeTunnelServer;
using vxtest::UdpPeer;

namespace {

const vx::Uri kProxy("sip:127.0.0.1:9090");

std::vector<std::string> lines(const std::string& message)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < message.size())
    {
        const std::size_t end = message.find("\r\n", at);
        if (end == std::string::npos || end == at)
            break;
        out.push_back(message.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// Every header line of that name (full name, any case), in order.
std::vector<std::string> headers(const std::string& message, const std::string& name)
{
    std::vector<std::string> out;
    for (const auto& l : lines(message))
    {
        const std::size_t colon = l.find(':');
        if (colon != std::string::npos && vx::iequals(l.substr(0, colon), name))
            out.push_back(l.substr(l.find_first_not_of(' ', colon + 1)));
    }
    return out;
}

std::string request(const std::string& method, const std::string& uri, std::uint16_t viaPort,
                    const std::string& extra, const std::string& branch = "z9hG4bK-1")
{
    return method + " " + uri + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(viaPort) +
           ";branch=" + branch + ";rport\r\n" + extra +
           "From: <sip:alice@example.test>;tag=a1\r\nTo: <sip:bob@example.test>\r\n"
           "Call-ID: c1@127.0.0.1\r\nCSeq: 1 " +
           method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

class FakeChannel : public IRTPTransportMedia
{
public:
    void receivedRtp(const void* data, int length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        rtp.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    void receivedRtcp(const void* data, int length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        rtcp.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    std::size_t rtpCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return rtp.size();
    }
    std::size_t rtcpCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return rtcp.size();
    }
    std::mutex mutex;
    std::vector<std::string> rtp, rtcp;
};

class Relay : public ::testing::Test
{
protected:
    void start(FakeTunnelServer::Options o = {}, const std::string& secret = "271828")
    {
        mServer = std::make_unique<FakeTunnelServer>(o);
        mRelay = std::make_unique<ExternalTunnel>();
        VxTunnels::TunnelSettings settings;
        settings.readTimeoutMs = 2000;
        mRelay->setTransportSettings(settings);
        mRelay->setCredentials("vmx", secret);
        mRelay->setLocalPort(0);
        mRelay->setSipStackAddress("127.0.0.1", mStack.port());
        mRelay->setSipProxyUri(kProxy);
        ASSERT_TRUE(mRelay->init("127.0.0.1", mServer->tcpPort(), false, "", 0, "", ""));
        mRelay->setSelectTimeout(1);
        mRelay->start(1);
    }
    bool loggedIn()
    {
        return FakeTunnelServer::waitFor([&] { return mRelay->state() == kTunnelLoggedIn; }, 20000);
    }
    void fromStack(const std::string& message) const { mStack.sendTo(mRelay->localPort(), message); }

    UdpPeer mStack;
    UdpPeer mFar;
    std::unique_ptr<FakeTunnelServer> mServer;
    std::unique_ptr<ExternalTunnel> mRelay;
};

TEST_F(Relay, RequestsAndAnswersAreRewrittenOnTheWire)
{
    start();
    ASSERT_TRUE(loggedIn());
    EXPECT_EQ(mRelay->tunnelServerAddress(), "127.0.0.1");
    const std::uint16_t sipPort = mRelay->tunnelSipPort();
    EXPECT_EQ(sipPort, mServer->sipPort());
    EXPECT_EQ(mRelay->connectionType(), 1);

    // A request routed loosely through the relay: the relay's Route goes, the
    // request URI stays, the Via names the tunnel server's SIP port.
    const std::string far = "sip:bob@127.0.0.1:" + std::to_string(mFar.port());
    fromStack(request("INVITE", far, mStack.port(), "Route: <sip:127.0.0.1:9090;lr>\r\n"));
    std::uint16_t from = 0;
    auto got = mFar.receive(10000, &from);
    ASSERT_TRUE(got);
    EXPECT_EQ(from, sipPort);
    EXPECT_EQ(got->rfind("INVITE " + far + " SIP/2.0\r\n", 0), 0u) << *got;
    EXPECT_TRUE(headers(*got, "Route").empty()) << *got;
    ASSERT_EQ(headers(*got, "Via").size(), 1u);
    EXPECT_EQ(headers(*got, "Via")[0], "SIP/2.0/UDP 127.0.0.1:" + std::to_string(sipPort) + ";branch=z9hG4bK-1;rport");

    // Its answer, with a Record-Route of the far side: the relay's entry goes
    // below it before the stack sees it.
    const std::string answer = "SIP/2.0 200 OK\r\n"
                               "Via: " + headers(*got, "Via")[0] + "\r\n"
                               "Record-Route: <sip:127.0.0.1:5099;lr>\r\n"
                               "From: <sip:alice@example.test>;tag=a1\r\nTo: <sip:bob@example.test>;tag=b1\r\n"
                               "Call-ID: c1@127.0.0.1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    mFar.sendTo(sipPort, answer);
    got = mStack.receive(10000, &from);
    ASSERT_TRUE(got);
    EXPECT_EQ(from, mRelay->localPort());
    EXPECT_EQ(headers(*got, "Record-Route"),
              (std::vector<std::string>{"<sip:127.0.0.1:5099;lr>", "<sip:127.0.0.1:9090>"}))
        << *got;

    // A request routed strictly: the next hop comes from the Route.
    fromStack(request("BYE", "sip:127.0.0.1:9090", mStack.port(),
                      "Route: <sip:127.0.0.1:" + std::to_string(mFar.port()) + ">\r\n", "z9hG4bK-2"));
    got = mFar.receive(10000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rfind("BYE sip:127.0.0.1:" + std::to_string(mFar.port()) + " SIP/2.0\r\n", 0), 0u) << *got;
    EXPECT_TRUE(headers(*got, "Route").empty());

    // A request from the far side, in compact form and odd case: the relay
    // records its route at the top.
    const std::string notify = "NOTIFY sip:alice@127.0.0.1:" + std::to_string(mStack.port()) +
                               " SIP/2.0\r\n"
                               "v: SIP/2.0/UDP 127.0.0.1:" + std::to_string(mFar.port()) + ";branch=z9hG4bK-n1\r\n"
                               "record-route: <sip:127.0.0.1:5099;lr>\r\n"
                               "f: <sip:bob@example.test>;tag=b2\r\nt: <sip:alice@example.test>;tag=a2\r\n"
                               "i: n1@127.0.0.1\r\nCSEQ: 7 NOTIFY\r\nEvent: presence\r\n"
                               "Subscription-State: active\r\nl: 0\r\n\r\n";
    mFar.sendTo(sipPort, notify);
    got = mStack.receive(10000);
    ASSERT_TRUE(got);
    EXPECT_EQ(headers(*got, "Record-Route"),
              (std::vector<std::string>{"<sip:127.0.0.1:9090>", "<sip:127.0.0.1:5099;lr>"}))
        << *got;

    // The stack's answer: it marked the relay as where the NOTIFY came from and
    // echoes the Record-Route; the relay sends it to the Via's sent-by without
    // those marks and without its own entry.
    const std::string ok = "SIP/2.0 200 OK\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(mFar.port()) +
                           ";branch=z9hG4bK-n1;received=127.0.0.1;rport=9090\r\n"
                           "Record-Route: <sip:127.0.0.1:9090>, <sip:127.0.0.1:5099;lr>\r\n"
                           "From: <sip:bob@example.test>;tag=b2\r\nTo: <sip:alice@example.test>;tag=a2\r\n"
                           "Call-ID: n1@127.0.0.1\r\nCSeq: 7 NOTIFY\r\nContent-Length: 0\r\n\r\n";
    fromStack(ok);
    got = mFar.receive(10000);
    ASSERT_TRUE(got);
    EXPECT_EQ(headers(*got, "Via"),
              (std::vector<std::string>{"SIP/2.0/UDP 127.0.0.1:" + std::to_string(mFar.port()) + ";branch=z9hG4bK-n1"}))
        << *got;
    EXPECT_EQ(headers(*got, "Record-Route"), (std::vector<std::string>{"<sip:127.0.0.1:5099;lr>"})) << *got;
    // Counted by the relay thread just after the send.
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return mRelay->counters().sipOut.load() == 3; }, 10000));
    EXPECT_EQ(mRelay->counters().sipIn.load(), 2u);
}

// One bad message, or one destination that cannot be found, costs that
// message only; the tunnel carries on.
TEST_F(Relay, BadMessagesAreDroppedAndTheTunnelCarriesOn)
{
    start();
    ASSERT_TRUE(loggedIn());
    UdpPeer stranger;
    const std::string far = "sip:bob@127.0.0.1:" + std::to_string(mFar.port());

    // From another local program: not carried.
    stranger.sendTo(mRelay->localPort(), request("MESSAGE", far, stranger.port(), ""));
    // Keep-alives, garbage and a response without Via.
    fromStack("12345678901234567890");
    fromStack("this is not a SIP message at all, only text\r\n\r\n");
    fromStack("SIP/2.0 200 OK\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\nCall-ID: x\r\n"
              "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    // A name no server knows (lookups go to a port where nothing answers): the
    // stack gets a 503 for its request at once.
    fromStack(request("OPTIONS", "sip:bob@unknown.test", mStack.port(), "", "z9hG4bK-dns"));
    auto answer = mStack.receive(20000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("SIP/2.0 503 Service Unavailable\r\n", 0), 0u) << *answer;
    ASSERT_EQ(headers(*answer, "Via").size(), 1u);
    EXPECT_NE(headers(*answer, "Via")[0].find("branch=z9hG4bK-dns"), std::string::npos);
    EXPECT_NE(headers(*answer, "To")[0].find(";tag="), std::string::npos);
    EXPECT_EQ(headers(*answer, "CSeq")[0], "1 OPTIONS");

    // Still up: the next message goes through.
    fromStack(request("MESSAGE", far, mStack.port(), "", "z9hG4bK-after"));
    auto got = mFar.receive(10000);
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("z9hG4bK-after"), std::string::npos);
    EXPECT_FALSE(mFar.receive(200)) << "nothing else reached the far side";
    EXPECT_EQ(mRelay->state(), kTunnelLoggedIn);
    EXPECT_EQ(mRelay->counters().foreign.load(), 1u);
    EXPECT_EQ(mRelay->counters().dropped.load(), 2u);
    EXPECT_EQ(mRelay->counters().lookupFailures.load(), 1u);
}

// A stack bound to every address sends from whichever local address it
// likes: the relay knows it by its port and answers where it sent from.
TEST_F(Relay, AStackOnEveryAddressIsKnownByItsPort)
{
    start();
    ASSERT_TRUE(loggedIn());
    mRelay->setSipStackAddress("0.0.0.0", mStack.port());
    // The stack's port on another address of this host.
    const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(mStack.port());
    a.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(mRelay->localPort());
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string far = "sip:bob@127.0.0.1:" + std::to_string(mFar.port());
    const std::string invite = request("INVITE", far, mStack.port(), "");
    ::sendto(other, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    auto got = mFar.receive(10000);
    ASSERT_TRUE(got);

    // The answer goes to the address the stack sent from.
    mFar.sendTo(mRelay->tunnelSipPort(), "SIP/2.0 180 Ringing\r\nVia: " + headers(*got, "Via")[0] +
                                             "\r\nFrom: <sip:alice@example.test>;tag=a1\r\n"
                                             "To: <sip:bob@example.test>;tag=b1\r\nCall-ID: c1@127.0.0.1\r\n"
                                             "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
    pollfd p{other, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buffer[4096];
    const ssize_t n = ::recv(other, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)).rfind("SIP/2.0 180 Ringing\r\n", 0), 0u);
    ::close(other);

    // Another port of this host is still not the stack.
    UdpPeer stranger;
    stranger.sendTo(mRelay->localPort(), request("MESSAGE", far, stranger.port(), "", "z9hG4bK-s"));
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return mRelay->counters().foreign.load() == 1; }, 10000));
    EXPECT_FALSE(mFar.receive(200));
}

TEST_F(Relay, MediaThroughTheTunnel)
{
    start();
    ASSERT_TRUE(loggedIn());
    // The reserve is asked for at login; a channel made on the no-wait thread
    // takes one of its ports at once.
    ASSERT_TRUE(FakeTunnelServer::waitFor(
        [&] { return mServer->mediaPorts().size() == static_cast<std::size_t>(kDefaultMediaPortReserve); }, 10000));
    mRelay->setNoWaitThread(std::this_thread::get_id());
    ASSERT_TRUE(FakeTunnelServer::waitFor(
        [&] {
            // Grants are taken on the relay thread.
            FakeChannel probe;
            const int p = mRelay->requestMediaPort(&probe);
            if (p)
                mRelay->releaseMediaPort(&probe);
            return p != 0;
        },
        10000));
    FakeChannel channel;
    const int port = mRelay->requestMediaPort(&channel);
    ASSERT_NE(port, 0);
    mRelay->addAudioReceiver(&channel);

    UdpPeer peer;
    mRelay->setSendDestination(&channel, "127.0.0.1", peer.port());
    std::string address;
    int destinationPort = 0;
    ASSERT_TRUE(mRelay->sendDestination(&channel, address, destinationPort));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(destinationPort, peer.port());

    mRelay->sendRtp(&channel, "rtp-out", 7);
    std::uint16_t from = 0;
    auto got = peer.receive(10000, &from);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "rtp-out");
    EXPECT_EQ(from, port);

    // RTCP: both ports one above.
    mRelay->sendRtcp(&channel, "rtcp-out", 8);
    ASSERT_TRUE(FakeTunnelServer::waitFor([&] { return mServer->dataSeen().size() >= 2; }, 10000));
    const auto frame = mServer->dataSeen().back();
    EXPECT_EQ((frame[8] << 8) | frame[9], port + 1);
    EXPECT_EQ((frame[10] << 8) | frame[11], peer.port() + 1);

    peer.sendTo(static_cast<std::uint16_t>(port), "rtp-in");
    peer.sendTo(static_cast<std::uint16_t>(port + 1), "rtcp-in");
    ASSERT_TRUE(FakeTunnelServer::waitFor([&] { return channel.rtpCount() == 1 && channel.rtcpCount() == 1; }, 10000));
    EXPECT_EQ(channel.rtp[0], "rtp-in");
    EXPECT_EQ(channel.rtcp[0], "rtcp-in");

    // Removed and released: nothing more is delivered, the port is closed.
    mRelay->removeAudioReceiver(&channel);
    const int closedBefore = mServer->closedMediaPorts();
    EXPECT_TRUE(mRelay->releaseMediaPort(&channel));
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return mServer->closedMediaPorts() == closedBefore + 1; }, 10000));
    peer.sendTo(static_cast<std::uint16_t>(port), "late");
    EXPECT_FALSE(FakeTunnelServer::waitFor([&] { return channel.rtpCount() > 1; }, 300));
}

// A name server that never answers holds the relay thread in a lookup; the
// shut-down ends that wait rather than sit out the resolver's time-outs.
TEST_F(Relay, ShutdownDoesNotWaitForALookupInProgress)
{
    UdpPeer silent;
    VxTunnels::TunnelDns::setNameServers("127.0.0.1:" + std::to_string(silent.port()));
    start();
    ASSERT_TRUE(loggedIn());
    fromStack(request("OPTIONS", "sip:bob@silent.test", mStack.port(), ""));
    const bool asked = silent.receive(10000).has_value();
    const auto begin = std::chrono::steady_clock::now();
    mRelay->shutdown();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    VxTunnels::TunnelDns::setNameServers("127.0.0.1:9");
    ASSERT_TRUE(asked) << "the lookup never began";
    EXPECT_EQ(mRelay->state(), kTunnelShutDown);
    // The resolver alone would wait two tries of 2 s for its answer.
    EXPECT_LT(took, 3000) << "ms";
}

// A name server on loopback whose answers the test releases: every query is
// counted by name and held until release(), then answered "no such name".
class HeldNameServer
{
public:
    HeldNameServer()
    {
        mThread = std::thread([this] { serve(); });
    }
    ~HeldNameServer()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mSocket.sendTo(mSocket.port(), "x"); // wakes serve()
        mThread.join();
    }
    std::uint16_t port() const { return mSocket.port(); }
    int queries(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueries[name];
    }
    // Answers what is held and everything from now on.
    void release()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        for (const auto& [query, port] : mHeld)
            mSocket.sendTo(port, noSuchName(query));
        mHeld.clear();
    }

private:
    static std::string name(const std::string& query)
    {
        std::string out;
        for (std::size_t at = 12; at < query.size() && query[at] != 0;)
        {
            const std::size_t n = static_cast<unsigned char>(query[at]);
            if (!out.empty())
                out += '.';
            out += query.substr(at + 1, n);
            at += n + 1;
        }
        return out;
    }
    static std::string noSuchName(std::string query)
    {
        query[2] = static_cast<char>(0x81); // an answer, recursion desired
        query[3] = static_cast<char>(0x83); // recursion available, NXDOMAIN
        return query;
    }
    void serve()
    {
        for (;;)
        {
            std::uint16_t from = 0;
            auto query = mSocket.receive(1000, &from);
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStop)
                return;
            if (!query || query->size() < 17)
                continue;
            ++mQueries[name(*query)];
            if (mReleased)
                mSocket.sendTo(from, noSuchName(*query));
            else
                mHeld.emplace_back(*query, from);
        }
    }

    UdpPeer mSocket;
    std::mutex mMutex;
    bool mStop = false;
    bool mReleased = false;
    std::map<std::string, int> mQueries;
    std::vector<std::pair<std::string, std::uint16_t>> mHeld;
    std::thread mThread;
};

// The relay thread carries media and SIP to known destinations while a
// lookup hangs; what goes to the name being looked up waits (up to a bound)
// and is answered when the lookup fails; the failed name is not asked again
// for a while; and a shut-down does not wait for a lookup that hangs.
TEST_F(Relay, LookupsRunBesideTheRelayAndFailuresAreKept)
{
    HeldNameServer dns;
    VxTunnels::TunnelDns::setNameServers("127.0.0.1:" + std::to_string(dns.port()));
    start();
    ASSERT_TRUE(loggedIn());
    mRelay->setNoWaitThread(std::this_thread::get_id());
    FakeChannel channel;
    int port = 0;
    ASSERT_TRUE(FakeTunnelServer::waitFor([&] { return (port = mRelay->requestMediaPort(&channel)) != 0; }, 10000));
    mRelay->addAudioReceiver(&channel);
    UdpPeer media;
    mRelay->setSendDestination(&channel, "127.0.0.1", media.port());

    // More messages for the name than the relay holds for one destination.
    const std::size_t sent = ExternalTunnel::kMaxHeldPerDestination + 3;
    for (std::size_t i = 0; i < sent; ++i)
        fromStack(request("OPTIONS", "sip:bob@hang.test", mStack.port(), "", "z9hG4bK-h" + std::to_string(i)));
    ASSERT_TRUE(FakeTunnelServer::waitFor([&] { return dns.queries("_sip._udp.hang.test") >= 1; }, 10000));

    // The lookup hangs: media still arrives, and SIP to an address goes out.
    media.sendTo(static_cast<std::uint16_t>(port), "rtp-in");
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return channel.rtpCount() == 1; }, 10000));
    const std::string far = "sip:carol@127.0.0.1:" + std::to_string(mFar.port());
    fromStack(request("MESSAGE", far, mStack.port(), "", "z9hG4bK-far"));
    auto got = mFar.receive(10000);
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("z9hG4bK-far"), std::string::npos);
    {
        auto early = mStack.receive(100);
        EXPECT_FALSE(early) << "nothing is answered while the lookup runs: " << *early;
    }
    EXPECT_EQ(mRelay->counters().held.load(), ExternalTunnel::kMaxHeldPerDestination);
    EXPECT_EQ(mRelay->counters().lookups.load(), 1u);

    // No such name: every held request gets its 503, in order.
    dns.release();
    for (std::size_t i = 0; i < ExternalTunnel::kMaxHeldPerDestination; ++i)
    {
        auto answer = mStack.receive(10000);
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->rfind("SIP/2.0 503 Service Unavailable\r\n", 0), 0u) << *answer;
        EXPECT_NE(answer->find("branch=z9hG4bK-h" + std::to_string(i) + ";"), std::string::npos) << *answer;
    }
    EXPECT_FALSE(mStack.receive(200)) << "what was beyond the bound was dropped";

    // The failure is kept: more messages to the name are answered at once,
    // without another query.
    const int asked = dns.queries("_sip._udp.hang.test");
    for (int i = 0; i < 3; ++i)
    {
        fromStack(request("OPTIONS", "sip:bob@hang.test", mStack.port(), "", "z9hG4bK-again"));
        auto answer = mStack.receive(10000);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->rfind("SIP/2.0 503", 0), 0u) << *answer;
    }
    EXPECT_EQ(dns.queries("_sip._udp.hang.test"), asked);
    EXPECT_EQ(mRelay->counters().lookups.load(), 1u);

    // A shut-down while the next lookup hangs (this one never answered).
    UdpPeer silent;
    VxTunnels::TunnelDns::setNameServers("127.0.0.1:" + std::to_string(silent.port()));
    fromStack(request("OPTIONS", "sip:bob@silent.test", mStack.port(), "", "z9hG4bK-s"));
    ASSERT_TRUE(silent.receive(10000).has_value()) << "the lookup never began";
    mRelay->removeAudioReceiver(&channel);
    mRelay->shutdown();
    EXPECT_EQ(mRelay->state(), kTunnelShutDown);
    VxTunnels::TunnelDns::setNameServers("127.0.0.1:9");
}

TEST_F(Relay, MediaPortThatIsNeverGranted)
{
    FakeTunnelServer::Options o;
    o.refuseMediaPorts = true;
    start(o);
    ASSERT_TRUE(loggedIn());
    FakeChannel channel;
    // On the no-wait thread: no reserve port, so 0 at once.
    mRelay->setNoWaitThread(std::this_thread::get_id());
    EXPECT_EQ(mRelay->requestMediaPort(&channel), 0);
    // Elsewhere the relay waits for the grant (about 8 s), then gives the
    // port up.
    int port = -1;
    std::thread other([&] { port = mRelay->requestMediaPort(&channel); });
    other.join();
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return mServer->closedMediaPorts() == 1; }, 10000));
}

TEST_F(Relay, StatesFromLoginToShutdown)
{
    struct Case
    {
        const char* what;
        FakeTunnelServer::Options options;
        std::string secret;
        int settled; // the state the relay settles in
    };
    FakeTunnelServer::Options stall, drop;
    stall.stallAfterHello = true;
    drop.dropAfterLogin = true;
    for (const Case& c : std::vector<Case>{{"wrong secret", {}, "000000", kTunnelFailed},
                                          {"server drops after the login", drop, "271828", kTunnelFailed},
                                          {"server stalls in the login", stall, "271828", kTunnelConnecting}})
    {
        start(c.options, c.secret);
        EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return mRelay->state() == c.settled; }, 20000)) << c.what;
        // Shutdown ends the relay thread even while it waits on the server.
        mRelay->shutdown();
        EXPECT_EQ(mRelay->state(), kTunnelShutDown) << c.what;
        EXPECT_EQ(mRelay->tunnelSipPort(), 0);
        EXPECT_EQ(mRelay->connectionType(), 0);
    }

    // A tunnel lost while in use fails; the agent's apply step goes 1 -> 2 only.
    start();
    ASSERT_TRUE(loggedIn());
    EXPECT_TRUE(mRelay->setApplied());
    EXPECT_EQ(mRelay->state(), kTunnelApplied);
    EXPECT_FALSE(mRelay->setApplied());
    mServer->dropSessions();
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return mRelay->state() == kTunnelFailed; }, 20000));
    mRelay->shutdown();
    EXPECT_EQ(mRelay->state(), kTunnelShutDown);
}

TEST_F(Relay, ShutdownSaysGoodbyeAndPingsKeepTheSessionAlive)
{
    start();
    ASSERT_TRUE(loggedIn());
    // The select time-out is one second: idle turns ping.
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return mServer->pings() >= 1; }, 10000));
    mRelay->shutdown();
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return mServer->disconnects() == 1; }, 10000));
}

TEST(RelayHelpers, SipUriAndLocalAnswer)
{
    EXPECT_EQ(makeSipUri("ann@example.org", "vemvox.example").toString(), "sip:ann_AT_example.org@vemvox.example");
    EXPECT_EQ(makeSipUri("ann", "vemvox.example").toString(), "sip:ann@vemvox.example");
    const std::string ack = request("ACK", "sip:bob@127.0.0.1", 5070, "");
    EXPECT_FALSE(relay::localAnswer(ack.data(), ack.size(), 503, "Service Unavailable"));
    // Datagrams of 20 bytes and less never reach the parser; the wake-up "\r\n" among them.
    EXPECT_FALSE(relay::rewriteIncoming("\r\n", 2, kProxy));
}

} // namespace
