/*
 * Tests the network probes on loopback: the UDP echo test against servers that behave in different
 * ways, the traceroute, and the NAT type and reachability that DC_NetworkInfo gathers. The echo
 * and STUN servers run inside the test, which passes their ports to the probes. An echo test must
 * be finished with finish() before its two results are read.
 */
#include "velmar/Vemvox-QT/diagnostics/DC_NetworkProbes.h"

#include "MemoryStore.h"
#include "stund/stun.h"
#include "tests/peers/stun/StunTestServer.h"
#include "tests/peers/udpecho/UdpEchoServer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

using vxpeer::UdpEchoServer;

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

// Short waits: the first answer within 3 s, the end 200 ms after the last byte.
DC_EchoTest::Timing quick()
{
    DC_EchoTest::Timing t;
    t.firstWaitMs = 3000;
    t.completeWaitMs = 200;
    t.partialWaitMs = 300;
    return t;
}

TEST(EchoTest, OutcomeByServerBehaviour)
{
    // Only an exact copy counts as success: a reply with extra bytes fails just like half of one
    // or none.
    struct Case
    {
        UdpEchoServer::Mode mode;
        bool success;
        const char* name;
    } cases[] = {{UdpEchoServer::Echo, true, "echo"},
                 {UdpEchoServer::Silent, false, "silent"},
                 {UdpEchoServer::Extra, false, "more than sent"},
                 {UdpEchoServer::Half, false, "half of it"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        UdpEchoServer server(c.mode);
        ASSERT_TRUE(server.ok());
        DC_EchoTest test(kLoopback, server.port(), "REGISTER sip:x SIP/2.0\nTo: a", "SIP/2.0 200 OKTo: a", quick());
        test.finish();
        test.finish(); // twice is harmless
        EXPECT_EQ(test.requestTest().success(), c.success);
        EXPECT_EQ(test.responseTest().success(), c.success);
        // One datagram for the request and one for the response in every mode, so silence does not
        // lead to a second try.
        EXPECT_EQ(server.received(), 2);
        if (c.mode == UdpEchoServer::Silent)
        {
            EXPECT_TRUE(test.requestTest().received().empty());
        }
        if (c.mode == UdpEchoServer::Echo)
        {
            EXPECT_EQ(test.responseTest().received(), "SIP/2.0 200 OKTo: a");
        }
    }
}

TEST(EchoTest, ClosedPortAndEmptyPayloadFail)
{
    std::uint16_t closedPort = 0;
    {
        // The server lives only in this block: its port number outlasts it, but normally nobody
        // listens there any more.
        UdpEchoServer gone(UdpEchoServer::Silent);
        closedPort = gone.port();
    }
    DC_EchoTest test(kLoopback, closedPort, "ping", "", quick());
    test.finish();
    EXPECT_FALSE(test.requestTest().success());
    EXPECT_FALSE(test.responseTest().success());
}

TEST(EchoTest, StopCutsTheWaitShort)
{
    UdpEchoServer server(UdpEchoServer::Silent);
    // Declared before the test object, which gets its address, so the flag is destroyed after it.
    std::atomic<bool> stop{false};
    DC_EchoTest::Timing t; // the full 32 s first wait
    DC_EchoTest test(kLoopback, server.port(), "a", "b", t, &stop);
    stop = true;
    test.finish(); // returns at once rather than after 32 s
    EXPECT_FALSE(test.requestTest().success());
}

TEST(Traceroute, LoopbackTargetAnswersAtTheFirstHop)
{
    std::string text;
    EXPECT_TRUE(traceRoute("127.0.0.1", 5, 2000, text));
    // One hop reads as number, address and three times, closed by a comma and a space. Five hops
    // were allowed, but the run ends at the target.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(1 127\.0\.0\.1 \d+\.\d{3} ms \d+\.\d{3} ms \d+\.\d{3} ms, )")))
        << text;

    // Every run appends to the same text; an unusable target writes nothing.
    EXPECT_FALSE(traceRoute("", 5, 100, text));
    EXPECT_TRUE(traceRoute("127.0.0.1", 1, 2000, text));
    // Each answered hop adds one comma: one from the first run, none from the empty target, one
    // from the last.
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 2);
}

TEST(Traceroute, TextNeverPassesItsLimit)
{
    // With 1990 characters taken, "1 " still fits, but the nine of the address after it would make
    // 2001.
    std::string text(1990, 'x');
    // The result does not depend on the room in the text: the target still counts as reached.
    EXPECT_TRUE(traceRoute("127.0.0.1", 1, 2000, text));
    // Pieces that would reach 2000 characters are left out (the hop's address
    // here); the text stays below the limit.
    EXPECT_LT(text.size(), 2000u);
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
}

TEST(NetworkInfo, NatTypeMappingAndStoredNetworkType)
{
    // Only the four NAT kinds get a number from 0 to 3. An open network, a firewall and a failed
    // test all share -1, so -1 does not tell them apart.
    const std::pair<int, int> map[] = {{StunTypeOpen, -1},      {StunTypeConeNat, 0},  {StunTypeRestrictedNat, 1},
                                       {StunTypePortRestrictedNat, 2}, {StunTypeSymNat, 3}, {StunTypeSymFirewall, -1},
                                       {StunTypeBlocked, -1},   {StunTypeFailure, -1}, {StunTypeUnknown, -1}};
    for (auto [verdict, type] : map)
        EXPECT_EQ(DC_NetworkInfo::natTypeFromStun(verdict), type) << verdict;

    vxpeer::StunTestServer stun;
    ASSERT_TRUE(stun.ok());
    MemoryStore store;
    {
        // Loopback is no NAT at all ("open"): reported as -1; the target answers.
        DC_NetworkInfo info(&store, stun.hostPort(), "127.0.0.1", 3, 5, 2000);
        // The store has no NetworkType yet, so this is the default.
        EXPECT_EQ(info.networkType, 2);
        EXPECT_EQ(info.natType, -1);
        EXPECT_TRUE(info.serverReachable);
        // rfind with position 0 looks only at the start, so this checks the prefix.
        EXPECT_EQ(info.traceroute.rfind("1 127.0.0.1 ", 0), 0u);
    }
    store.ints["NetworkType"] = 1;
    DC_NetworkInfo info(&store, "127.0.0.1:80", "", 3, 5, 100); // port outside the STUN range: no test
    EXPECT_EQ(info.networkType, 1);
    EXPECT_EQ(info.natType, -1);
    EXPECT_FALSE(info.hairpin);
    // With an empty target there is no trace, which leaves the server unreachable and the text
    // empty.
    EXPECT_FALSE(info.serverReachable);
    EXPECT_TRUE(info.traceroute.empty());
}

} // namespace
