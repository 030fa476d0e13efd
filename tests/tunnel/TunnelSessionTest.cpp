// One tunnel session against our fake tunnel server, over TCP and TLS: the
// login, port grants, media records and the faults a server can show.

#include "TunnelTestSupport.h"
#include "base/Log.h"
#include "velmar/Tunnel/TunnelHttps.h"
#include "velmar/Tunnel/TunnelInterface.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace VxTunnels;
using vxtest::FakeTunnelServer;

namespace {

// Collects the tunnel client's log lines.
class LogLines
{
public:
    LogLines()
    {
        vx::Log::setLevel(vx::Log::Debug);
        vx::Log::setExternalLogger([this](vx::Log::Level, const vx::Log::Subsystem&, const char*, int,
                                          const std::string& message) {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.push_back(message);
            return false;
        });
    }
    ~LogLines() { vx::Log::setExternalLogger(nullptr); }
    bool has(const std::string& part) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& l : mLines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::string all() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string out;
        for (const auto& l : mLines)
            out += l + "\n";
        return out;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

struct Mode
{
    const char* name;
    bool tls;
};

class TunnelSession : public ::testing::TestWithParam<Mode>
{
protected:
    std::unique_ptr<FakeTunnelServer> server(FakeTunnelServer::Options o = {})
    {
        if (GetParam().tls)
            o.certFile = mTls.serverPem;
        return std::make_unique<FakeTunnelServer>(o);
    }
    // A session to the server on the mode's transport.
    std::unique_ptr<TunnelInterface> session(const FakeTunnelServer& s, std::string secret = "271828",
                                             int readTimeoutMs = 10000)
    {
        TunnelSettings settings;
        settings.caFile = mTls.ca.caFile();
        settings.tlsPort = s.tlsPort();
        settings.readTimeoutMs = readTimeoutMs;
        // Plain TCP goes to the TCP front; TLS names the host its certificate carries.
        return std::make_unique<TunnelInterface>("vmx", secret, "127.0.0.1", s.tcpPort(), "127.0.0.1", 0, "", 0, "",
                                                 "", settings);
    }
    int type() const { return GetParam().tls ? kConnectionTls : kConnectionTcp; }

    vxtest::TestTls mTls;
    LogLines mLog;
};

TEST_P(TunnelSession, LogsInAndGetsItsSipPort)
{
    auto s = server();
    auto t = session(*s);
    ASSERT_EQ(t->connect(type()), 0);
    EXPECT_EQ(t->state(), kConnected);
    EXPECT_EQ(t->connectionType(), type());
    EXPECT_EQ(t->serverAddress(), "127.0.0.1");
    ASSERT_EQ(t->login(), 0) << mLog.all();
    EXPECT_EQ(s->logins(), 1);
    EXPECT_NE(t->sipPort(), 0);
    EXPECT_EQ(t->sipPort(), s->sipPort());

    // The Hello names the login and the address connected to; its random block
    // and the reply's token are fresh for every session.
    auto second = session(*s);
    ASSERT_EQ(second->connect(type()), 0);
    ASSERT_EQ(second->login(), 0);
    const auto hellos = s->hellos();
    ASSERT_EQ(hellos.size(), 2u);
    EXPECT_EQ(hellos[0].login, "vmx");
    EXPECT_EQ(hellos[0].serverAddress, "127.0.0.1");
    EXPECT_EQ(hellos[0].flag, 1u);
    EXPECT_EQ(hellos[0].random.size(), 20u);
    EXPECT_NE(hellos[0].random, hellos[1].random);
    EXPECT_EQ(hellos[0].token.size(), 32u);
    EXPECT_EQ(hellos[0].token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(hellos[0].token, hellos[1].token);

    t->disconnect();
    EXPECT_EQ(t->state(), kNotConnected);
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return s->disconnects() == 1; }, 10000));
    // Nothing more to send once disconnected.
    t->disconnect();
    EXPECT_EQ(s->disconnects(), 1);
}

TEST_P(TunnelSession, WrongSecretIsRefused)
{
    auto s = server();
    auto t = session(*s, "000000");
    ASSERT_EQ(t->connect(type()), 0);
    EXPECT_EQ(t->login(), -1);
    EXPECT_EQ(s->refusedLogins(), 1);
    EXPECT_TRUE(mLog.has("Got reason 401"));
}

TEST_P(TunnelSession, LoginFaults)
{
    struct Case
    {
        const char* name;
        FakeTunnelServer::Options options;
        bool loginSucceeds;
        const char* logged;
    };
    FakeTunnelServer::Options disconnect, stall, longChallenge, wrongId;
    disconnect.disconnectAtLogin = true;
    stall.stallAfterHello = true;
    longChallenge.challengeLength = 20;
    wrongId.wrongSipRequestId = true;
    const std::vector<Case> cases = {
        {"disconnect in place of the challenge", disconnect, false, "Got string[10]: Not today."},
        {"server stalls after the Hello", stall, false, "Receiving Server Challenge response fault!"},
        {"20-byte challenge", longChallenge, true, "Unexpected server challengeblobsize of 20"},
        {"grant echoes another identifier", wrongId, true, "Request ID returned does NOT match the one sent!"},
    };
    for (const Case& c : cases)
    {
        auto s = server(c.options);
        auto t = session(*s, "271828", 1000);
        ASSERT_EQ(t->connect(type()), 0) << c.name;
        EXPECT_EQ(t->login() == 0, c.loginSucceeds) << c.name;
        EXPECT_TRUE(mLog.has(c.logged)) << c.name << "\n" << mLog.all();
        if (c.loginSucceeds)
        {
            EXPECT_EQ(t->sipPort(), s->sipPort()) << c.name;
        }
    }
}

// Frames a server may send at any time after the login.
TEST_P(TunnelSession, ServerFramesAreCheckedAndTheSessionEndsOnBadOnes)
{
    auto s = server();
    auto t = session(*s);
    ASSERT_EQ(t->connect(type()), 0);
    ASSERT_EQ(t->login(), 0);

    // Bit 31 of the command is cleared; a payload of exactly the limit is read.
    std::vector<std::uint8_t> big = FakeTunnelServer::data(4242, std::vector<std::uint8_t>(kMaxPayload - 20, 'x'));
    big[0] |= 0x80;
    ASSERT_EQ(big.size(), 8 + kMaxPayload);
    s->inject(big);
    ASSERT_TRUE(t->recvAnyPacket());
    EXPECT_EQ(t->lastPacket().command, static_cast<std::uint32_t>(kDataFromServer));
    EXPECT_EQ(t->lastPacket().length, kMaxPayload);

    // A header that arrives in two pieces (two TLS records) is still one header.
    s->inject(FakeTunnelServer::frame(kPing, {}), 4);
    ASSERT_TRUE(t->recvAnyPacket()) << mLog.all();
    EXPECT_EQ(t->lastPacket().command, static_cast<std::uint32_t>(kPing));

    // One byte over the limit ends the session.
    std::vector<std::uint8_t> over = FakeTunnelServer::frame(kPing, {});
    over[4] = 0x00;
    over[5] = 0x01;
    over[6] = 0x80;
    over[7] = 0x01;
    s->inject(over);
    EXPECT_FALSE(t->recvAnyPacket());
    EXPECT_TRUE(mLog.has("Got basic packet payload over 98304 limit!"));
    EXPECT_EQ(t->state(), kNotConnected);
}

TEST_P(TunnelSession, StalledFrameEndsTheSession)
{
    auto s = server();
    auto t = session(*s, "271828", 1000);
    ASSERT_EQ(t->connect(type()), 0);
    ASSERT_EQ(t->login(), 0);
    // Half a frame, then nothing: the read gives up instead of waiting for ever.
    auto half = FakeTunnelServer::data(1, std::vector<std::uint8_t>(100, 'y'));
    half.resize(half.size() / 2);
    s->inject(half);
    EXPECT_FALSE(t->recvAnyPacket());
    EXPECT_EQ(t->state(), kNotConnected);
}

TEST_P(TunnelSession, MediaPortsAreRequestedGrantedAndClosed)
{
    auto s = server();
    auto t = session(*s);
    ASSERT_EQ(t->connect(type()), 0);
    ASSERT_EQ(t->login(), 0);

    ASSERT_TRUE(t->requestMediaPort(7));
    EXPECT_EQ(t->state(), kMediaPortsOpen);
    ASSERT_TRUE(t->recvAnyPacket());
    PortGrant grant;
    ASSERT_TRUE(readPortGrant(t->lastPacket().payload.data(), t->lastPacket().length, grant));
    std::uint32_t key = 0;
    ASSERT_TRUE(keyOfMediaRequest(grant.id, key));
    EXPECT_EQ(key, 7u);
    EXPECT_TRUE(t->setMediaPort(key, grant.port));
    EXPECT_EQ(t->mediaPort(7), grant.port);

    // Grants nobody asked for, or a second one for the same channel, change nothing.
    EXPECT_FALSE(t->setMediaPort(8, 40000));
    EXPECT_FALSE(t->setMediaPort(7, 40002));
    EXPECT_EQ(t->mediaPort(7), grant.port);

    std::uint32_t found = 0;
    EXPECT_EQ(t->findChannelByPort(grant.port, found), 0);
    EXPECT_EQ(found, 7u);
    EXPECT_EQ(t->findChannelByPort(static_cast<std::uint16_t>(grant.port + 1), found), 1);
    EXPECT_EQ(t->findChannelByPort(static_cast<std::uint16_t>(grant.port + 2), found), 2);

    // RTP and RTCP go out on the granted port and the one above it.
    vxtest::UdpPeer peer;
    t->setMediaDestination(7, "127.0.0.1", peer.port());
    ASSERT_GT(t->sendRtp(7, "rtp!", 4), 0);
    std::uint16_t from = 0;
    auto got = peer.receive(10000, &from);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "rtp!");
    EXPECT_EQ(from, grant.port);
    EXPECT_EQ(t->sendRtp(99, "x", 1), 0) << "an unknown channel sends nothing";

    // A name from the peer's description is not looked up: the destination
    // stays where it was.
    vxtest::UdpPeer elsewhere;
    for (const char* name : {"media.example", "localhost", "127.0.0.1.example", ""})
        t->setMediaDestination(7, name, elsewhere.port());
    ASSERT_GT(t->sendRtp(7, "still", 5), 0);
    got = peer.receive(10000, &from);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "still");

    EXPECT_FALSE(t->closeMediaPort(99));
    EXPECT_TRUE(t->closeMediaPort(7));
    EXPECT_EQ(t->state(), kConnected);
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return s->closedMediaPorts() == 1; }, 10000));
}

TEST_P(TunnelSession, ChannelsAreFoundInKeyOrder)
{
    auto s = server();
    auto t = session(*s);
    ASSERT_EQ(t->connect(type()), 0);
    ASSERT_EQ(t->login(), 0);
    ASSERT_TRUE(t->requestMediaPort(3));
    ASSERT_TRUE(t->requestMediaPort(5));
    // Key 3 holds p - 1, key 5 holds p: p is RTCP of key 3.
    ASSERT_TRUE(t->setMediaPort(3, 30000));
    ASSERT_TRUE(t->setMediaPort(5, 30001));
    std::uint32_t key = 0;
    EXPECT_EQ(t->findChannelByPort(30001, key), 1);
    EXPECT_EQ(key, 3u);
    EXPECT_TRUE(t->closeAllMediaPorts());
    EXPECT_EQ(t->state(), kConnected);
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelSession, ::testing::Values(Mode{"tcp", false}, Mode{"tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelConnect, TcpFailingFallsBackToTls)
{
    vxtest::TestTls tls;
    FakeTunnelServer::Options o;
    o.certFile = tls.serverPem;
    FakeTunnelServer s(o);
    TunnelSettings settings;
    settings.caFile = tls.ca.caFile();
    settings.tlsPort = s.tlsPort();
    // Nothing listens on the TCP port given.
    TunnelInterface t("vmx", "271828", "127.0.0.1", vxtest::freeUdpPort(), "127.0.0.1", 0, "", 0, "", "", settings);
    ASSERT_EQ(t.connect(kConnectionTcp), 0);
    EXPECT_EQ(t.connectionType(), kConnectionTls);
    EXPECT_EQ(t.state(), kConnected);
    EXPECT_EQ(t.login(), 0);

    // Type 2 never tries TCP: with no TLS front it fails although TCP would work.
    TunnelSettings noTls = settings;
    noTls.tlsPort = vxtest::freeUdpPort();
    TunnelInterface direct("vmx", "271828", "127.0.0.1", s.tcpPort(), "127.0.0.1", 0, "", 0, "", "", noTls);
    const int before = s.connections();
    EXPECT_EQ(direct.connect(kConnectionHttps), -1);
    EXPECT_EQ(direct.connectionType(), kConnectionNone);
    EXPECT_EQ(s.connections(), before);
    EXPECT_EQ(direct.connect(9), -1);
}

// The server's certificate must chain to the trusted CA and name the host.
TEST(TunnelConnect, TlsChecksCertificateAndHostName)
{
    vxtest::TestTls tls;
    vxtest::TestTls other;
    FakeTunnelServer::Options o;
    o.certFile = tls.serverPem;
    FakeTunnelServer s(o);
    FakeTunnelServer::Options elsewhere;
    elsewhere.certFile = tls.ca.issueServer("elsewhere", {"elsewhere.test"}, {});
    FakeTunnelServer wrongName(elsewhere);
    struct Case
    {
        const char* what;
        std::uint16_t port;
        std::string ca;
        int result;
    };
    for (const Case& c : std::vector<Case>{{"trusted, address named", s.tlsPort(), tls.ca.caFile(), 0},
                                          {"another CA", s.tlsPort(), other.ca.caFile(), -1},
                                          {"address not named", wrongName.tlsPort(), tls.ca.caFile(), -1}})
    {
        TunnelSettings settings;
        settings.caFile = c.ca;
        TunnelHttps h("127.0.0.1", c.port, "", 0, "", "", settings);
        EXPECT_EQ(h.establishConnect(), c.result) << c.what;
    }
}

} // namespace
