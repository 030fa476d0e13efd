// Name lookups of the tunnel against dnsmasq on loopback: the SIP destination
// by SRV record, address literals, the destination cache, and the parallel
// connect to a server name with several addresses.

#include "NtlmProxy.h"
#include "base/Clock.h"
#include "TunnelTestSupport.h"
#include "velmar/Tunnel/TunnelHttps.h"
#include "velmar/Tunnel/TunnelDns.h"
#include "velmar/Tunnel/TunnelInterface.h"

#include <gtest/gtest.h>

using namespace VxTunnels;

namespace {

std::string dotted(std::uint32_t networkOrder)
{
    return dottedText(networkOrder);
}

TEST(TunnelDnsLookup, SrvRecordGivesPortAndTargetAddress)
{
    vxtest::Dnsmasq dns({"--srv-host=_sip._udp.example.test,sip-a.example.test,5080,10,0",
                         "--host-record=sip-a.example.test,127.0.0.5",
                         "--srv-host=_sip._udp.lonely.test,nowhere.lonely.test,5090,10,0"});
    ASSERT_TRUE(dns.ready());
    SrvAnswer answer;
    ASSERT_EQ(TunnelDns::querySrv(vx::Uri("sip:bob@example.test"), answer), 0);
    EXPECT_EQ(answer.host, "127.0.0.5");
    EXPECT_EQ(answer.port, 5080);

    // No record, or a target without address: no answer, and nothing of the
    // earlier one comes back.
    SrvAnswer none;
    EXPECT_EQ(TunnelDns::querySrv(vx::Uri("sip:bob@unknown.test"), none), -1);
    EXPECT_EQ(TunnelDns::querySrv(vx::Uri("sip:bob@lonely.test"), none), -1);
    EXPECT_EQ(none.port, 0);
    EXPECT_TRUE(none.host.empty());
}

TEST(TunnelDnsLookup, FirstRecordOfTheAnswerWins)
{
    // dnsmasq answers with its records in reverse order of its command line:
    // the record with the worse priority (20) stands first.
    vxtest::Dnsmasq dns({"--srv-host=_sip._udp.two.test,sip-a.two.test,5080,10,0",
                         "--srv-host=_sip._udp.two.test,sip-b.two.test,5082,20,0",
                         "--host-record=sip-a.two.test,127.0.0.5", "--host-record=sip-b.two.test,127.0.0.6"});
    ASSERT_TRUE(dns.ready());
    SrvAnswer answer;
    ASSERT_EQ(TunnelDns::querySrv(vx::Uri("sip:two.test"), answer), 0);
    EXPECT_EQ(answer.port, 5082);
    EXPECT_EQ(answer.host, "127.0.0.6");
}

TEST(TunnelDnsLookup, SessionDestinationsAndTheirCache)
{
    vxtest::Dnsmasq dns({"--srv-host=_sip._udp.example.test,sip-a.example.test,5080,10,0",
                         "--host-record=sip-a.example.test,127.0.0.5"});
    ASSERT_TRUE(dns.ready());
    TunnelInterface t("vmx", "271828", "127.0.0.1", 1, "127.0.0.1", 0, "", 0, "", "");
    struct Case
    {
        const char* uri;
        const char* address;
        int port;
    };
    for (const Case& c : std::vector<Case>{{"sip:198.51.100.20", "198.51.100.20", 5060},
                                          {"sip:bob@198.51.100.20:5080", "198.51.100.20", 5080},
                                          // A bare name: the SRV record's target and port.
                                          {"sip:bob@example.test", "127.0.0.5", 5080},
                                          // A name with a port: its address and the port as written.
                                          {"sip:bob@sip-a.example.test:7000", "127.0.0.5", 7000}})
    {
        ASSERT_EQ(t.lookupSipDestination(vx::Uri(c.uri)), 0) << c.uri;
        EXPECT_EQ(dotted(t.sipDestinationAddress()), c.address) << c.uri;
        EXPECT_EQ(t.sipDestinationPort(), c.port) << c.uri;
    }
    // Without the name server the cached destination still answers; the same
    // URI with another parameter is another destination and needs a lookup.
    dns.stop();
    ASSERT_EQ(t.lookupSipDestination(vx::Uri("sip:bob@198.51.100.20")), 0);
    ASSERT_EQ(t.lookupSipDestination(vx::Uri("sip:bob@example.test")), 0);
    EXPECT_EQ(dotted(t.sipDestinationAddress()), "127.0.0.5");
    EXPECT_EQ(t.lookupSipDestination(vx::Uri("sip:bob@example.test;transport=udp")), -1);
    // A failed lookup leaves the last destination as it was.
    EXPECT_EQ(dotted(t.sipDestinationAddress()), "127.0.0.5");
}

// A destination that could not be found fails at once for a while, rather than
// hold the relay thread up with a lookup for every message to it; then it is
// looked up again.
TEST(TunnelDnsLookup, AFailedDestinationIsNotLookedUpAgainForAWhile)
{
    vx::ScopedFakeClock clock;
    TunnelInterface t("vmx", "271828", "127.0.0.1", 1, "127.0.0.1", 0, "", 0, "", "");
    {
        vxtest::Dnsmasq empty({});
        ASSERT_TRUE(empty.ready());
        EXPECT_EQ(t.lookupSipDestination(vx::Uri("sip:bob@later.test")), -1);
    }
    // The record exists now; the failure still stands.
    vxtest::Dnsmasq dns({"--srv-host=_sip._udp.later.test,sip.later.test,5080,10,0",
                         "--host-record=sip.later.test,127.0.0.7"});
    ASSERT_TRUE(dns.ready());
    EXPECT_EQ(t.lookupSipDestination(vx::Uri("sip:bob@later.test")), -1);
    clock.advanceMs(TunnelInterface::kFailedLookupMs - 1);
    EXPECT_EQ(t.lookupSipDestination(vx::Uri("sip:bob@later.test")), -1);
    // Other destinations are looked up meanwhile.
    EXPECT_EQ(t.lookupSipDestination(vx::Uri("sip:carol@sip.later.test:5090")), 0);
    clock.advanceMs(1);
    ASSERT_EQ(t.lookupSipDestination(vx::Uri("sip:bob@later.test")), 0);
    EXPECT_EQ(dotted(t.sipDestinationAddress()), "127.0.0.7");
    EXPECT_EQ(t.sipDestinationPort(), 5080);
}

// A server name with three addresses: connections start to all of them and
// the one that answers is kept; the others (refused here) do not end the wait.
TEST(TunnelDnsLookup, FastConnectKeepsTheAddressThatAnswers)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(listener, 4);
    const std::uint16_t port = ntohs(a.sin_port);

    vxtest::Dnsmasq dns({"--host-record=tunnel.test,127.0.0.1", "--host-record=tunnel.test,127.0.0.2",
                         "--host-record=tunnel.test,127.0.0.3"});
    ASSERT_TRUE(dns.ready());
    TunnelTcp tcp("tunnel.test", port);
    ASSERT_EQ(tcp.establishConnect(), 0);
    EXPECT_EQ(tcp.connectedAddress(), "127.0.0.2");
    EXPECT_GT(tcp.socket(), 0);

    TunnelTcp nowhere("nowhere.test", port);
    EXPECT_EQ(nowhere.establishConnect(), -1);
    ::close(listener);
}

} // namespace

namespace {

struct FakeTunnelServerForName
{
    explicit FakeTunnelServerForName(vxtest::TestTls& tls)
        : s([&] {
              vxtest::FakeTunnelServer::Options o;
              o.certFile = tls.serverPem;
              return o;
          }())
    {
    }
    vxtest::FakeTunnelServer s;
};

// Through a proxy, a server name with several addresses: one CONNECT exchange
// per address at once; the tunnel that opens is kept, and the certificate is
// checked against the name.
TEST(TunnelDnsLookup, ProxyExchangesForEveryAddressOfTheName)
{
    vxtest::TestTls tls;
    FakeTunnelServerForName server(tls);
    vxtest::Dnsmasq dns({"--host-record=tunnel.test,127.0.0.3", "--host-record=tunnel.test,127.0.0.1"});
    ASSERT_TRUE(dns.ready());
    vxtest::NtlmProxy proxy;
    TunnelSettings settings;
    settings.caFile = tls.ca.caFile();
    TunnelHttps h("tunnel.test", server.s.tlsPort(), "127.0.0.1", static_cast<std::uint16_t>(proxy.port()), "alice",
                  "s3cret", settings);
    ASSERT_EQ(h.establishConnect(), 0);
    EXPECT_EQ(h.connectedAddress(), "127.0.0.1");
    EXPECT_TRUE(h.ntlmMode());
    EXPECT_GE(proxy.authentications(), 1);
}

} // namespace
