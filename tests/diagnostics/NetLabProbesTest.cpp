// The traceroute and the NAT-type probe across a real router: a client
// namespace behind a router namespace, the targets in a server namespace.

#include "tests/lorica/NetLab.h"
#include "tests/peers/process/Subprocess.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

namespace {

using vxtest::NetLab;

struct Trace
{
    bool reached = false;
    std::string text;
};

Trace trace(const NetLab& lab, const std::string& target, int hops, int timeoutMs)
{
    vxpeer::Subprocess probe(
        lab.inClient({DIAG_PROBE_BIN, "trace", target, std::to_string(hops), std::to_string(timeoutMs)}));
    Trace t;
    if (auto line = probe.waitForLine("reached ", 120000))
        t.reached = *line == "reached 1";
    if (auto line = probe.waitForLine("text ", 10000))
        t.text = std::regex_replace(line->substr(5), std::regex(R"(\\n)"), "\n");
    return t;
}

TEST(NetLabProbes, TracerouteThroughARouterAndNatType)
{
    const std::string why = NetLab::unavailableReason();
    if (!why.empty())
        GTEST_SKIP() << "namespaces unavailable: " << why;

    NetLab lab("diag", {NetLab::Nat::FullCone});
    ASSERT_TRUE(lab.ok()) << lab.error();

    const std::string hop = R"( \d+\.\d{3} ms \d+\.\d{3} ms \d+\.\d{3} ms, )";
    // The router answers the first hop (time exceeded), the server the second
    // (port unreachable).
    Trace full = trace(lab, NetLab::kServer, 5, 2000);
    EXPECT_TRUE(full.reached);
    EXPECT_TRUE(std::regex_match(full.text, std::regex("1 10\\.0\\.0\\.1" + hop + "2 198\\.51\\.100\\.10" + hop)))
        << full.text;

    // Too few hops to get there: the run ends after the last one, unreached.
    Trace shortRun = trace(lab, NetLab::kServer, 1, 2000);
    EXPECT_FALSE(shortRun.reached);
    EXPECT_TRUE(std::regex_match(shortRun.text, std::regex("1 10\\.0\\.0\\.1" + hop))) << shortRun.text;

    // No host behind that address: the router says so once it gave up asking.
    // (The router may by now hold back a time-exceeded answer or two: its
    // ICMP rate limit.)
    Trace nobody = trace(lab, "198.51.100.99", 5, 6000);
    EXPECT_FALSE(nobody.reached);
    EXPECT_TRUE(std::regex_match(nobody.text, std::regex(".* ms, Destination unreachable\n"))) << nobody.text;

    // A full-cone NAT in front of the client.
    const std::string server = std::string(NetLab::kServer) + ":3478";
    vxpeer::Subprocess stun(
        lab.inServer({STUN_PEER_BIN, "--primary", server, "--alternate", std::string(NetLab::kServerAlt) + ":3479"}));
    ASSERT_TRUE(stun.waitForLine("ready", 10000));
    vxpeer::Subprocess nat(lab.inClient({DIAG_PROBE_BIN, "nat", server}));
    auto line = nat.waitForLine("nat ", 120000);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("nat 0 ", 0), 0u) << *line;
}

} // namespace
