/*
 * Tests two measurements that open several UDP sockets and learn their external addresses from a
 * STUN server: the list of local and mapped ports, and whether messages sent to a mapped address
 * come back. A plain loopback server stands for a host without NAT, and a scripted one withholds
 * answers, sends junk or reports addresses that lead nowhere. Result codes tell a failed run from
 * a negative finding, and the report and text forms are compared literally.
 */
#include "lorica/externalportalloc.h"
#include "lorica/hairpining.h"
#include "lorica/inetutil.h"
#include "lorica/loricaerrors.h"
#include "lorica/trace.h"
#include "tests/lorica/ScriptedStun.h"
#include "tests/peers/stun/StunTestServer.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Lorica;
using Policy = vxtest::FakeNatPolicy;

// The Part's timings, shortened: the logic does not depend on them.
const Hairpin::Timing kQuick{2000, 3, 100, 400};

TEST(ExternalPortAlloc, EverySocketGetsItsLocalAndMappedAddress)
{
    vxpeer::StunTestServer server;
    ASSERT_TRUE(server.ok());
    ExternalPortAlloc alloc(server.hostPort(), 3, 10000);
    EXPECT_EQ(alloc.run(), 0);
    ASSERT_EQ(alloc.count(), 3);
    for (const auto& [local, mapped] : alloc.portMap())
    {
        EXPECT_EQ(addressText(local.sin_addr), "127.0.0.1");
        // No NAT lies between the sockets and a loopback server, so the mapped address must equal
        // the local one, port included.
        EXPECT_TRUE(sameAddress(local, mapped)) << addressText(local) << " " << addressText(mapped);
    }
    std::ostringstream report;
    alloc.writeReport(report);
    const auto& m = alloc.portMap();
    // The system picks the ports, so the expected text is put together from the map itself.
    std::string expected = "   <PortMap value=\"3\">\n";
    for (const auto& row : m)
        expected += "      <Address Local=\"" + addressText(row.first) + "\" Mapped=\"" + addressText(row.second) + "\"/>\n";
    expected += "   </PortMap>\n";
    EXPECT_EQ(report.str(), expected);
}

TEST(ExternalPortAlloc, CountsAreCutAndZeroMeansNothing)
{
    // The requested number is brought into the range 0 to 4096: 5000 becomes 4096 and -3 becomes
    // 0. Nothing is sent, as only the count is read.
    EXPECT_EQ(ExternalPortAlloc("127.0.0.1", 5000, 10).count(), 4096);
    EXPECT_EQ(ExternalPortAlloc("127.0.0.1", -3, 10).count(), 0);
    ExternalPortAlloc none("127.0.0.1", 0, 10);
    // With no sockets there is nothing to wait for, so the run succeeds although no server
    // listens.
    EXPECT_EQ(none.run(), 0);
    std::ostringstream report;
    none.writeReport(report);
    // A run with no rows writes an opening and a closing element, whereas a test that was not run
    // writes a single empty element.
    EXPECT_EQ(report.str(), "   <PortMap value=\"0\">\n   </PortMap>\n");
    std::ostringstream notRun;
    ExternalPortAlloc::writeNotRun(notRun);
    EXPECT_EQ(notRun.str(), "   <PortMap value=\"0\"/>\n");
}

TEST(ExternalPortAlloc, AMissingAnswerEndsTheRowsWithATimeOut)
{
    vxtest::FakeNatServer server(Policy{.onlyFirstClient = true});
    ASSERT_TRUE(server.ok());
    ExternalPortAlloc alloc(server.hostPort(), 3, 2000); // roomy: a loaded sanitizer run must still see the first answer
    EXPECT_EQ(alloc.run(), kResultTimedOut);
    // The count stays at the number asked for. Rows from the first missing answer on are all zero,
    // in the local half too.
    ASSERT_EQ(alloc.count(), 3);
    EXPECT_NE(addressText(alloc.portMap()[0].second), "0.0.0.0:0");
    for (int i : {1, 2})
    {
        EXPECT_EQ(addressText(alloc.portMap()[i].first), "0.0.0.0:0");
        EXPECT_EQ(addressText(alloc.portMap()[i].second), "0.0.0.0:0");
    }
}

TEST(ExternalPortAlloc, TheDescriptorLimitBoundsTheSockets)
{
    // Each test runs in its own process, so the lowered limit stays here.
    rlimit rl{160, 160};
    // Sets the soft and the hard limit to 160, far below the 4096 sockets asked for next.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    vxpeer::StunTestServer server;
    ASSERT_TRUE(server.ok());
    ExternalPortAlloc alloc(server.hostPort(), 4096, 10000);
    EXPECT_EQ(alloc.run(), 0);
    // Fewer sockets than requested is no error. The count stays below 160 because the standard
    // streams and the server's sockets use descriptors too; the lower bound only rules out an
    // almost empty run.
    EXPECT_GT(alloc.count(), 50);
    EXPECT_LT(alloc.count(), 160);
    for (const auto& row : alloc.portMap())
        ASSERT_TRUE(sameAddress(row.first, row.second));
}

TEST(ExternalPortAlloc, TextFormNamesPortPreservingNats)
{
    auto rows = [](int preserved) {
        ExternalPortAlloc::PortMap map;
        for (int i = 0; i < 10; ++i)
            map.emplace_back(makeAddress(0x0A000001, static_cast<std::uint16_t>(5000 + i)),
                             makeAddress(0xC6336401, static_cast<std::uint16_t>(i < preserved ? 5000 + i : 7000 + i)));
        return ExternalPortAlloc::describe(map);
    };
    std::string three = rows(3);
    const std::string head = "External Port Allocation mapping result: \n"
                             "Local  address/port: 10.0.0.1:5000\n"
                             "Mapped address/port: 198.51.100.1:5000\n" +
                             std::string(45, '-') + "\n";
    EXPECT_EQ(three.substr(0, head.size()), head);
    // The closing sentence is 25 characters long with its line break. Three kept ports out of ten
    // are enough for it, and two, checked below, are not.
    EXPECT_EQ(three.substr(three.size() - 25), "Port Perservative NAT !!\n");
    std::string two = rows(2);
    // 45 dashes and two line breaks make 47 characters: the text ends with the rule and an empty
    // line, with no sentence after it.
    EXPECT_EQ(two.substr(two.size() - 47), std::string(45, '-') + "\n\n");
}

TEST(Hairpin, OpenHostHearsItselfEvenAfterStrayDatagrams)
{
    // The server sends each socket junk 300 ms after answering it: after the
    // STUN transactions have ended (so the manager does not read it), and well
    // before the second socket's hairpin message arrives 1200 ms into the
    // sending phase, so the junk waits in the first socket's queue ahead of it.
    vxtest::FakeNatServer server(Policy{.strayAfterMs = 300});
    ASSERT_TRUE(server.ok());
    Hairpin h(server.hostPort(), Hairpin::Timing{2000, 1, 1200, 400});
    std::ostringstream trace;
    setTraceStream(&trace);
    int code = h.run();
    setTraceStream(nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(h.result());
    // Shows that the junk was really read and skipped; without this check the test would also pass
    // if no stray datagram had reached the socket.
    EXPECT_NE(trace.str().find("Hairpin: ignored a datagram of 35 bytes"), std::string::npos);
    std::ostringstream report, text;
    h.writeReport(report);
    text << h;
    EXPECT_EQ(report.str(), "   <Hairpin value=\"1\"/>\n");
    EXPECT_EQ(text.str(), "Hairpining result: Enabled\n");
}

TEST(Hairpin, MessagesThatNeverComeBackMeanNoHairpin)
{
    // External addresses on 127.0.0.9 reach nobody.
    vxtest::FakeNatServer server(Policy{Policy::Independent});
    ASSERT_TRUE(server.ok());
    Hairpin h(server.hostPort(), kQuick);
    // Finding no hairpin is a valid outcome, so the code is 0 and the report says 0, while -1 is
    // kept for a test that was not run.
    EXPECT_EQ(h.run(), 0);
    EXPECT_FALSE(h.result());
    std::ostringstream report, notRun;
    h.writeReport(report);
    Hairpin::writeNotRun(notRun);
    EXPECT_EQ(report.str(), "   <Hairpin value=\"0\"/>\n");
    EXPECT_EQ(notRun.str(), "   <Hairpin value=\"-1\"/>\n");
}

TEST(Hairpin, SilentOrUnusableServers)
{
    vxtest::FakeNatServer server(Policy{.silent = true});
    ASSERT_TRUE(server.ok());
    Hairpin h(server.hostPort(), Hairpin::Timing{200, 3, 100, 400});
    // Without mapped addresses there is nothing to send to, so the run ends with the time-out code
    // and the result stays false.
    EXPECT_EQ(h.run(), kResultTimedOut);
    EXPECT_FALSE(h.result());
    // Some parsers read "10.1" as 10.0.0.1. Here only the full four-part form counts as an
    // address, and both measurements refuse it in the same way.
    EXPECT_EQ(Hairpin("10.1", kQuick).run(), kResultUnreachable);
    EXPECT_EQ(ExternalPortAlloc("10.1", 2, 100).run(), kResultUnreachable);
}

} // namespace
