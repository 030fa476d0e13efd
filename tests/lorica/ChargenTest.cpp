/*
 * Runs the large-datagram test against a local stub that can lose large requests, lose large
 * answers, spoil a byte or shorten its answers, and compares the two resulting flags with a table.
 * The report texts and an unusable address follow. The last test goes below that layer to the
 * transaction and the shared client, reading the process-wide trace stream to see what was logged.
 */
#include "lorica/inetutil.h"
#include "lorica/loricaerrors.h"
#include "lorica/nchargen.h"
#include "lorica/trace.h"
#include "tests/peers/chargen/ChargenStub.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

using namespace Lorica;
using Stub = vxpeer::ChargenStub;

TEST(IpFragmentReassembly, OutcomesFollowWhatThePathLetsThrough)
{
    struct Case
    {
        const char* name;
        // The first two numbers are size limits for requests and answers, with 0 for no limit; the
        // two booleans after them spoil a byte and shorten the answers.
        Stub::Options stub;
        bool fragmentation, reassembly;
    };
    // A lost large request fails both flags, while a lost large answer fails reassembly alone.
    const std::vector<Case> table = {
        {"everything arrives", {}, true, true},
        {"large requests are lost", {1500, 0}, false, false},
        {"large answers are lost", {0, 1500}, true, false},
        {"an answer with one wrong byte still counts", {0, 0, true}, true, true},
        {"answers shorter than a header are ignored", {0, 0, false, true}, false, false},
    };
    for (const Case& c : table)
    {
        SCOPED_TRACE(c.name);
        Stub stub(c.stub);
        ASSERT_TRUE(stub.ok());
        // Long enough for every answer that is due on a busy machine.
        IpFragmentReassembly test(stub.address(), 2048, 2048, 1500);
        // A path that loses fragments is a finding and not an error, so the code is 0 in all rows.
        EXPECT_EQ(test.run(), 0);
        EXPECT_EQ(test.fragmentation(), c.fragmentation);
        EXPECT_EQ(test.reassembly(), c.reassembly);
    }
}

TEST(IpFragmentReassembly, ReportTextAndUnusableServer)
{
    Stub stub;
    ASSERT_TRUE(stub.ok());
    IpFragmentReassembly test(stub.address(), 2048, 2048, 5000);
    ASSERT_EQ(test.run(), 0);
    std::ostringstream report, text, notRun;
    test.writeReport(report);
    text << test;
    IpFragmentReassembly::writeNotRun(notRun);
    EXPECT_EQ(report.str(), "   <IpFragmentation value=\"1\"/>\n   <IpReassembly value=\"1\"/>\n");
    EXPECT_EQ(text.str(), "IP Fragmentation result: Pass\nIP Reassembly    result: Pass\n");
    EXPECT_EQ(notRun.str(), "   <IpFragmentation value=\"-1\"/>\n   <IpReassembly value=\"-1\"/>\n");

    // 999 doesn't fit in an address byte, so the run ends with a code of its own and the flag
    // keeps its false value.
    IpFragmentReassembly bad("999.1.1.1", 2048, 2048, 100);
    EXPECT_EQ(bad.run(), kResultUnreachable);
    EXPECT_FALSE(bad.fragmentation());
}

TEST(NCharGenClient, PatternMismatchIsLoggedAndLengthsAreChecked)
{
    std::ostringstream trace;
    setTraceStream(&trace);
    {
        Stub stub(Stub::Options{0, 0, true});
        ASSERT_TRUE(stub.ok());
        in_addr a{};
        ::inet_pton(AF_INET, "127.0.0.1", &a);
        std::uint16_t port = static_cast<std::uint16_t>(std::stoi(stub.address().substr(10)));
        // inet_pton stores network order while makeAddress takes host order, as the literal
        // 0x7F000001 below shows; hence ntohl.
        NCharGenTransaction tr(makeAddress(ntohl(a.s_addr), port), 12, 100);
        // The full length of 100 comes back although a byte is wrong: a mismatch is only logged.
        EXPECT_EQ(tr.wait(tv_msec(5000)), 100u);
    }
    // Detached before the local stream is read and destroyed.
    setTraceStream(nullptr);
    EXPECT_NE(trace.str().find("response pattern not match"), std::string::npos);

    auto& client = NCharGenClient::instance();
    // The smallest sizes are 12 bytes for a request and 4 for an answer: 11 and 3 are refused, as
    // is 70000, which no UDP datagram can hold. Waiting for an id that was never handed out throws
    // too.
    EXPECT_THROW(client.request(makeAddress(0x7F000001, 9), 11, 4), LoricaUndefined);
    EXPECT_THROW(client.request(makeAddress(0x7F000001, 9), 12, 3), LoricaUndefined);
    EXPECT_THROW(client.request(makeAddress(0x7F000001, 9), 70000, 4), LoricaUndefined);
    EXPECT_THROW(client.wait(12345, tv_msec(1)), LoricaUndefined);
}

} // namespace
