// Construction of the agent: transports, the port search, TLS material and the
// agent's initial state.

#include "tests/useragent/AgentSupport.h"
#include "tests/useragent/FakeAudioMediaFactory.h"

#include "velmar/useragent/sip/TlsFolder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

using namespace vxtest;
using Velmar::UserAgent;

namespace {

// A socket holding a port the way another program would.
class PortHolder
{
public:
    // A UDP socket holds its port once bound; a TCP one must also listen before it counts as held.
    // Failure is kept in mOk instead of thrown, so a test can assert it or ignore it.
    PortHolder(bool tcp, int port)
    {
        mFd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        mOk = ::bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && (!tcp || ::listen(mFd, 1) == 0);
    }
    ~PortHolder() { ::close(mFd); }
    bool ok() const { return mOk; }

private:
    int mFd = -1;
    bool mOk = false;
};

// A first port P such that P to P+span-1 are free for UDP and TCP, above the
// kernel's ephemeral ports and the agent's random choice, so that parallel tests
// do not wander into it.
int freeRange(int span)
{
    // Seeded from the system, so test programs running side by side are unlikely to try the same
    // ranges in the same order.
    std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<int> dist(61000, 65000);
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        // The highest base is 65000, so even a span of 8 ends at 65007, well below the last port.
        int base = dist(gen);
        bool free = true;
        // probePort gives 0 for a port that can be bound and an errno value otherwise. The loop
        // stops at the first port that fails for either transport. Nothing is reserved here: the
        // range can still be taken before the caller binds it, which is why callers assert on
        // their holders.
        for (int p = base; p < base + span && free; ++p)
            free = Velmar::Sip::probePort(Velmar::Sip::ProbeTransport::Udp, "127.0.0.1", p) == 0 &&
                   Velmar::Sip::probePort(Velmar::Sip::ProbeTransport::Tcp, "127.0.0.1", p) == 0;
        if (free)
            return base;
    }
    throw std::runtime_error("no free range");
}

class ConstructionTest : public ::testing::Test
{
protected:
    // The first ports are static state of UserAgent, so a value left behind would steer agents
    // built by later tests in this process. Zeros bring back the agent's own choice.
    void TearDown() override { UserAgent::setFirstPortsForTesting(0, 0); }
    TlsFolderScope tls;
};

TEST_F(ConstructionTest, UdpPortIsChosenAtRandomAndTcpSharesIt)
{
    UserAgent::setFirstPortsForTesting(0, 0);
    RecordingAgent::Args args;
    args.port = 5060;
    // Each round destroys its agent before the next is built, so the rounds check three separate
    // choices of port.
    for (int i = 0; i < 3; ++i)
    {
        RecordingAgent agent(args);
        EXPECT_GE(agent.udpPort(), 5000);
        EXPECT_LE(agent.udpPort(), 34999 + 64); // a few ports on when the chosen one was taken
        EXPECT_EQ(agent.tcpPort(), agent.udpPort());
        EXPECT_GE(agent.tlsPort(), 5061);
        // The agent is still alive here, so probing its ports must find them in use. This shows
        // that the reported numbers are the ones really bound, not just the ones asked for.
        EXPECT_EQ(Velmar::Sip::probePort(Velmar::Sip::ProbeTransport::Udp, "127.0.0.1", agent.udpPort()), EADDRINUSE);
        EXPECT_EQ(Velmar::Sip::probePort(Velmar::Sip::ProbeTransport::Tcp, "127.0.0.1", agent.tcpPort()), EADDRINUSE);
        EXPECT_EQ(Velmar::Sip::probePort(Velmar::Sip::ProbeTransport::Tcp, "127.0.0.1", agent.tlsPort()), EADDRINUSE);
    }
}

// One arrangement of ports held by others and the place where the search must end. UDP and TCP
// share a port, so a port held for just one of them has to be skipped for both.
struct SearchCase
{
    const char* name;
    std::vector<std::pair<bool, int>> held; // (tcp, offset from the first port)
    int udpOffset;                          // where UDP and TCP end
};

class PortSearchTest : public ConstructionTest, public ::testing::WithParamInterface<SearchCase>
{
};

// The search for UDP and TCP starts at base, the one for TLS at base + 6. In the case UdpThenTcp,
// base is held for UDP and base + 1 for TCP, so both must end at base + 2. TLS ends at base + 7 in
// every case, which is why the free range has to span 8 ports.
TEST_P(PortSearchTest, SkipsPortsHeldByOthers)
{
    const SearchCase& c = GetParam();
    const int base = freeRange(8);
    // Holders are kept by pointer because a copied PortHolder would share the descriptor, and the
    // destructor of one copy would close the socket of the other.
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (auto [tcp, offset] : c.held)
    {
        holders.push_back(std::make_unique<PortHolder>(tcp, base + offset));
        ASSERT_TRUE(holders.back()->ok());
    }
    // TLS searches from base + 6, held too.
    PortHolder tlsHolder(true, base + 6);
    ASSERT_TRUE(tlsHolder.ok());
    UserAgent::setFirstPortsForTesting(base, base + 6);
    RecordingAgent agent(RecordingAgent::Args{});
    EXPECT_EQ(agent.udpPort(), base + c.udpOffset);
    EXPECT_EQ(agent.tcpPort(), base + c.udpOffset);
    EXPECT_EQ(agent.tlsPort(), base + 7);
}

// The offsets in these cases stay at 3 or below, clear of the TLS search at base + 6. The lambda
// turns the case name into the test name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Held, PortSearchTest,
    ::testing::Values(SearchCase{"Nothing", {}, 0}, SearchCase{"Udp", {{false, 0}}, 1},
                      SearchCase{"Tcp", {{true, 0}}, 1}, SearchCase{"UdpThenTcp", {{false, 0}, {true, 1}}, 2},
                      SearchCase{"ThreeInARow", {{false, 0}, {false, 1}, {true, 2}}, 3}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// Starting at 65535 leaves no next port to move to, so the search has to end with the agent's own
// exception instead of wrapping round or running on.
TEST_F(ConstructionTest, SearchEndsAtTheLastPort)
{
    PortHolder last(false, 65535);
    // Held by us or by someone else: either way it cannot be bound.
    UserAgent::setFirstPortsForTesting(65535, 0);
    try
    {
        RecordingAgent agent(RecordingAgent::Args{});
        FAIL() << "constructed on port " << agent.udpPort();
    }
    catch (const UserAgent::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Port already in use");
        EXPECT_STREQ(e.name(), "UserAgent::Exception");
    }
}

// A port taken by another program between the agent's look and the stack's
// bind is reported as taken, before the stack starts: a start that fails leaves
// memory behind inside the SIP library, which the leak checker of this program
// (short stack walks, no attribution to the library) reports.
TEST_F(ConstructionTest, StackFindsAPortTakenAfterTheLookBeforeItStarts)
{
    // The held port is either the shared SIP port, for UDP or TCP, or the TLS port, which is held
    // with a TCP socket. The name must match the transport named in the error text.
    struct Case
    {
        const char* name;
        bool tcp;
        bool tlsPortHeld;
    };
    for (const Case& c : {Case{"UDP", false, false}, Case{"TCP", true, false}, Case{"TLS", true, true}})
    {
        SCOPED_TRACE(c.name);
        const std::string folder = tls.path() + "/tls-" + c.name;
        ASSERT_EQ(Velmar::Sip::prepareTlsFolder(folder), "");
        // The range covers two ports, the SIP port and the TLS port after it, so the holder below
        // is the sole expected obstacle.
        const int port = freeRange(2);
        const int tlsPort = port + 1;
        // The Stack is built directly, without the agent's port search, so a port held beforehand
        // looks to it just like one taken after the look.
        PortHolder holder(c.tcp, c.tlsPortHeld ? tlsPort : port);
        ASSERT_TRUE(holder.ok());
        Velmar::Sip::StackConfig config;
        config.bindAddress = "127.0.0.1";
        config.sipPort = port;
        config.tlsPort = tlsPort;
        config.tlsFolder = folder;
        try
        {
            Velmar::Sip::Stack stack(config);
            // ADD_FAILURE does not return, unlike FAIL, so the remaining transports are still
            // tried.
            ADD_FAILURE() << "bound a held port";
        }
        catch (const Velmar::Sip::TransportException& e)
        {
            EXPECT_TRUE(e.addressInUse()) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::string(c.name) + " transport"), std::string::npos) << e.what();
        }
        // Nothing of the failed start is left holding a port.
        EXPECT_EQ(Velmar::Sip::probePort(Velmar::Sip::ProbeTransport::Udp, "127.0.0.1", port),
                  c.tcp ? 0 : EADDRINUSE);
        // In the TLS case the holder itself still has this port, so probing it would say nothing
        // about the stack.
        if (!c.tlsPortHeld)
            EXPECT_EQ(Velmar::Sip::probePort(Velmar::Sip::ProbeTransport::Tcp, "127.0.0.1", tlsPort), 0);
    }
}

// A missing local address is not cured by trying another port. The transport's own exception must
// therefore reach the caller, not the "Port already in use" one that ends an exhausted search.
TEST_F(ConstructionTest, OtherBindFailuresEndConstructionAtOnce)
{
    RecordingAgent::Args args;
    args.iface = "192.0.2.1"; // not an address of this machine
    try
    {
        RecordingAgent agent(args);
        FAIL() << "constructed";
    }
    catch (const Velmar::Sip::TransportException& e)
    {
        EXPECT_FALSE(e.addressInUse());
        EXPECT_NE(std::string(e.what()).find("192.0.2.1"), std::string::npos) << e.what();
    }
}

struct TlsCase
{
    const char* name;
    // Runs on a folder that prepareTlsFolder has just filled, and damages one thing in it.
    std::function<void(const std::string& folder)> spoil;
    const char* problem; // part of the error text
};

class TlsMaterialTest : public ConstructionTest, public ::testing::WithParamInterface<TlsCase>
{
};

// The order matters: the folder is filled with good material, then spoiled, and the agent is built
// last. The agent gets no folder in its arguments, so the test relies on it using "tls" under the
// scope's path.
TEST_P(TlsMaterialTest, UnusableMaterialFailsConstructionWithoutAPortSearch)
{
    const TlsCase& c = GetParam();
    const std::string folder = tls.path() + "/tls";
    ASSERT_EQ(Velmar::Sip::prepareTlsFolder(folder), "");
    c.spoil(folder);
    try
    {
        RecordingAgent agent(RecordingAgent::Args{});
        FAIL() << "constructed";
    }
    catch (const Velmar::Sip::TransportException& e)
    {
        EXPECT_FALSE(e.addressInUse());
        EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
    }
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// agent reads it.
void write(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

// Keeps the text up to the first end marker, which is 25 characters, plus its newline, hence 26.
// It needs the marker to be present and the certificate to come before the key, as in agent.pem.
std::string certificateOnly(const std::string& pem)
{
    auto end = pem.find("-----END CERTIFICATE-----");
    return pem.substr(0, end + 26);
}

std::string read(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

INSTANTIATE_TEST_SUITE_P(
    Spoiled, TlsMaterialTest,
    ::testing::Values(
        TlsCase{"GarbageCertificate", [](const std::string& f) { write(f + "/agent.pem", "not a certificate"); },
                "holds no certificate"},
        TlsCase{"CertificateWithoutKey",
                [](const std::string& f) { write(f + "/agent.pem", certificateOnly(read(f + "/agent.pem"))); },
                "holds no private key"},
        TlsCase{"KeyOfAnotherCertificate",
                [](const std::string& f) {
                    // A second folder gives a second certificate and key. Joining the first
                    // certificate with whatever follows the other one leaves a file whose parts
                    // are each readable but do not belong together.
                    TempDir other;
                    Velmar::Sip::prepareTlsFolder(other.path());
                    std::string mine = read(f + "/agent.pem");
                    std::string theirs = read(other.path() + "/agent.pem");
                    write(f + "/agent.pem", certificateOnly(mine) + theirs.substr(certificateOnly(theirs).size()));
                },
                "does not match"},
        TlsCase{"NoTrustedAuthorities", [](const std::string& f) { write(f + "/cafile.pem", ""); },
                "holds no certificate"},
        TlsCase{"FolderIsAFile",
                [](const std::string& f) {
                    // The folder has to go first, because a directory cannot be opened as a file
                    // for writing.
                    std::filesystem::remove_all(f);
                    write(f, "x");
                },
                "not a folder"}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

TEST_F(ConstructionTest, InitialState)
{
    RecordingAgent::Args args;
    args.domain = "vemvox.test";
    args.aor = "sip:alice@vemvox.test";
    args.proxy = "sip:127.0.0.1:5999";
    RecordingAgent agent(args);
    EXPECT_EQ(agent.domain(), "vemvox.test");
    EXPECT_EQ(agent.aor().displayName(), "Alice");
    EXPECT_EQ(agent.aor().uri().toString(), "sip:alice@vemvox.test");
    EXPECT_EQ(agent.outboundProxy().toString(), "sip:127.0.0.1:5999");
    EXPECT_EQ(agent.mediaAddress(), "");
    EXPECT_EQ(agent.profileVersion(), "");
    EXPECT_EQ(agent.rtpTimeout(), 60);
    EXPECT_EQ(agent.allowedCodecs(), (std::set<std::string>{"PCMU", "iLBC"}));
    EXPECT_FALSE(agent.unavailable());
    EXPECT_FALSE(agent.filesViaTunnel());
    EXPECT_EQ(agent.buddiesUri().toString(), "sip:buddies@vemvox.test");
    EXPECT_EQ(agent.instanceId(), "0123abcd1");
    EXPECT_FALSE(agent.hasPendingWork());

    // The setters must replace the earlier value and not add to it: after allowing opus, the two
    // former codecs are gone.
    agent.setOutboundProxy(vx::Uri("sip:127.0.0.1:6000"));
    EXPECT_EQ(agent.outboundProxy().toString(), "sip:127.0.0.1:6000");
    agent.setAllowedCodecs({"opus"});
    EXPECT_EQ(agent.allowedCodecs(), (std::set<std::string>{"opus"}));
    agent.setRtpTimeout(30);
    EXPECT_EQ(agent.rtpTimeout(), 30);
    agent.setUnavailable(true);
    EXPECT_TRUE(agent.unavailable());
}

TEST_F(ConstructionTest, RecordingIsPassedToTheAudioMediaFactory)
{
    RecordingAgent agent(RecordingAgent::Args{});
    // Without a factory there is nothing to record with.
    EXPECT_EQ(agent.startCallRecording("call.wav"), -1);

    FakeAudioMediaFactory factory;
    // Set to true beforehand, so that finding it false later proves the agent called
    // setTunnelMode, and did not just leave the default.
    factory.tunnel = true;
    agent.setAudioMediaFactory(&factory);
    EXPECT_EQ(agent.audioMediaFactory(), &factory);
    EXPECT_FALSE(factory.tunnel); // the agent's tunnel state goes with it
    // The fake returns 7, 9 and 8 for start, pause and stop, so a call forwarded to the wrong
    // method would show in the result.
    EXPECT_EQ(agent.startCallRecording("call.wav"), 7);
    EXPECT_EQ(agent.pauseCallRecording(), 9);
    EXPECT_EQ(agent.stopCallRecording(), 8);
    EXPECT_EQ(agent.reserved1(3), 0);
    EXPECT_EQ(agent.reserved2(), 0);
    // The whole list is compared, so the order counts, and an extra or repeated recorded call
    // fails too.
    EXPECT_EQ(factory.calls, (std::vector<std::string>{"setTunnelMode:0", "startCallRecording:call.wav",
                                                      "pauseCallRecording", "stopCallRecording", "reserved1:3",
                                                      "reserved2"}));
}

TEST_F(ConstructionTest, ReservedOperationsThrowNotYetImplemented)
{
    RecordingAgent agent(RecordingAgent::Args{});
    // Called through the interface, so the overrides are reached the way a user of IUserAgent
    // reaches them.
    Velmar::IUserAgent& ua = agent;
    const std::function<void()> reserved[] = {[&] { ua.reserved3(); }, [&] { ua.reserved4(); },
                                              [&] { ua.reserved5(); }, [&] { ua.reserved6(); },
                                              [&] { ua.reserved7(); }};
    for (const auto& call : reserved)
    {
        try
        {
            call();
            ADD_FAILURE() << "no exception";
        }
        catch (const UserAgent::Exception& e)
        {
            EXPECT_STREQ(e.what(), "Not yet implemented");
            EXPECT_NE(e.getLine(), 0);
        }
    }
}

} // namespace
