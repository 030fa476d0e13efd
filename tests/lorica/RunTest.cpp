// The command line, the order of the tests and the report of a run.

#include "lorica/loricarun.h"
#include "tests/lorica/ScriptedStun.h"
#include "tests/lorica/ReportShape.h"
#include "tests/peers/chargen/ChargenStub.h"
#include "tests/peers/stun/StunTestServer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Lorica;

// One command line and the result expected of it. `args` leaves out the program name, a null
// `host` means that no host may be reported, and the last three fields are compared only when
// `valid` is true.
struct Line
{
    std::vector<const char*> args;
    bool valid;
    std::uint32_t flags;
    int count;
    const char* host;
};

TEST(CommandLine, ParsesExactlyTheAcceptedForms)
{
    // The rows pin down limits and repeats. A count of 99999 is cut to 32767, while the six digits
    // of 654321 are refused. Doubled -v and -m pass, but a second -h, -b, -a or --rtt is an error,
    // even within one bundle such as -hh. A host made only of digits is refused, and of two hosts
    // the last wins.
    const std::vector<Line> table = {
        {{}, false, 0, 0, nullptr},
        {{"-vmfhsipb", "-a", "10", "--rtt", "stun.example"}, true, 0x3FF, 10, "stun.example"},
        {{"-v", "10.0.0.1"}, true, 0x1, 0, "10.0.0.1"},
        {{"10.0.0.1"}, true, 0, 0, "10.0.0.1"},
        {{"-a", "99999"}, true, 0x8, 32767, nullptr},
        {{"-a", "654321"}, false, 0, 0, nullptr},
        {{"-a", "x"}, false, 0, 0, nullptr},
        {{"-a"}, false, 0, 0, nullptr},
        {{"-va", "10"}, false, 0, 0, nullptr},
        {{"-a", "10", "-a", "20"}, false, 0, 0, nullptr},
        {{"-vv", "-mm"}, true, 0x3, 0, nullptr},
        {{"-hh"}, false, 0, 0, nullptr},
        {{"-h", "-h"}, false, 0, 0, nullptr},
        {{"-b", "-pb"}, false, 0, 0, nullptr},
        {{"--rtt", "--rtt"}, false, 0, 0, nullptr},
        {{"--rt"}, false, 0, 0, nullptr},
        {{"--version", "x"}, false, 0, 0, nullptr},
        {{"-x"}, false, 0, 0, nullptr},
        {{"-v-"}, false, 0, 0, nullptr},
        {{"98765"}, false, 0, 0, nullptr},
        {{""}, false, 0, 0, nullptr},
        {{"-"}, true, 0, 0, nullptr},
        {{"one", "two"}, true, 0, 0, "two"},
    };
    for (const Line& l : table)
    {
        // The vector has no closing null pointer, unlike the array main receives, so argc alone
        // marks its end.
        std::vector<const char*> argv{"qlorica"};
        argv.insert(argv.end(), l.args.begin(), l.args.end());
        std::string shown;
        for (const char* a : l.args)
            shown += std::string(" '") + a + "'";
        CommandLine cl = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(cl.valid, l.valid) << shown;
        if (!l.valid || !cl.valid)
            continue;
        EXPECT_EQ(cl.flags, l.flags) << shown;
        EXPECT_EQ(cl.count, l.count) << shown;
        EXPECT_EQ(cl.host.has_value(), l.host != nullptr) << shown;
        if (l.host && cl.host)
        {
            EXPECT_EQ(*cl.host, l.host) << shown;
        }
    }
    // An empty string counts as digits, in line with the refusal of an empty host in the table.
    EXPECT_TRUE(isAllDigits(""));
    EXPECT_TRUE(isAllDigits("0123"));
    EXPECT_FALSE(isAllDigits("12a"));
}

TEST(Run, HairpinRunsOnlyWithoutNatOrWithAnIndependentMapping)
{
    // Besides -1 (not measured) and 0 (no NAT), the accepted codes have bit 0x2 set, as in 0x13
    // and 0x43; 0x15, 0x49 and 0x1 lack it.
    EXPECT_TRUE(hairpinShouldRun(-1));
    EXPECT_TRUE(hairpinShouldRun(0));
    EXPECT_TRUE(hairpinShouldRun(0x13));
    EXPECT_TRUE(hairpinShouldRun(0x43));
    EXPECT_FALSE(hairpinShouldRun(0x15));
    EXPECT_FALSE(hairpinShouldRun(0x49));
    EXPECT_FALSE(hairpinShouldRun(0x1));
}

TEST(Run, ReportOfARunWithOnlyTheVerboseOption)
{
    // No measurement is selected here. The untested values then print as -1, but the port map
    // prints 0 and shrinks to a single empty element.
    LoricaTests none = runTests("127.0.0.1", kFlagV, 0, "127.0.0.1");
    EXPECT_EQ(buildReportText(none), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                     "<LoricaResult version=\"1.0\">\n"
                                     "   <NatType value=\"-1\"/>\n"
                                     "   <PortMap value=\"0\"/>\n"
                                     "   <Hairpin value=\"-1\"/>\n"
                                     "   <IpFragmentation value=\"-1\"/>\n"
                                     "   <IpReassembly value=\"-1\"/>\n"
                                     "</LoricaResult>\n");
}

TEST(Run, HairpinCreatedButNotRunBehindAnAddressDependentMapping)
{
    vxtest::FakeNatServer server(vxtest::FakeNatPolicy{vxtest::FakeNatPolicy::AddressDependent});
    ASSERT_TRUE(server.ok());
    LoricaTests t = runTests(server.hostPort(), kFlagM | kFlagH, 0, "");
    // Both objects must exist before `nat` is dereferenced. Type 0x15 appears in the report as
    // decimal 21, and a hairpin test that was created but skipped reports 0, not the -1 of one
    // never requested.
    ASSERT_TRUE(t.nat && t.hairpin);
    EXPECT_EQ(t.nat->type(), 0x15);
    std::string report = buildReportText(t);
    EXPECT_NE(report.find("   <NatType value=\"21\"/>\n   <PortMap value=\"0\"/>\n   <Hairpin value=\"0\"/>\n"),
              std::string::npos)
        << report;
}

TEST(Run, AllTestsAgainstLoopbackPeers)
{
    vxpeer::StunTestServer server;
    vxpeer::ChargenStub chargen;
    ASSERT_TRUE(server.ok() && chargen.ok());
    // The hairpin test takes its full 10 s sending phase; NAT type, port
    // allocation and fragmentation run here.
    LoricaTests t = runTests(server.hostPort(), 0x3FF & ~kFlagH, 3, chargen.address());
    std::string report = buildReportText(t);
    // The ports differ from run to run, so a pattern stands in for a fixed text. Its row count has
    // to equal the 3 passed to runTests.
    std::regex shape = vxtest::loopbackReportShape(3);
    EXPECT_TRUE(std::regex_match(report, shape)) << report;
}

} // namespace
