// The NAT classification and the NAT type test against real NATs: network
// namespaces joined by veth pairs with nftables between them, our STUN server on
// the far side, the measurement run inside the client namespace.

#include "tests/lorica/NetLab.h"
#include "tests/peers/process/Subprocess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vxtest::NetLab;

struct LabSetup
{
    const char* tag;
    NetLab::Options options;
    int classify;
    bool hairpin;
    int mask;
};

TEST(NatLab, EachNatIsSeenAsWhatItIs)
{
    std::string why = NetLab::unavailableReason();
    if (!why.empty())
        GTEST_SKIP() << "NAT lab skipped: " << why;

    const std::vector<LabSetup> setups = {
        {"open", {NetLab::Nat::None}, 1, true, 0x00},
        {"cone", {NetLab::Nat::FullCone, true}, 2, true, 0x13},
        {"port", {NetLab::Nat::PortRestricted}, 4, false, 0x43},
        {"sym", {NetLab::Nat::Symmetric}, 5, false, 0x49},
    };
    const std::string server = std::string(NetLab::kServer) + ":3478";

    std::vector<std::unique_ptr<NetLab>> labs;
    std::vector<std::unique_ptr<vxpeer::Subprocess>> peers, classify, nattype;
    for (const LabSetup& s : setups)
    {
        labs.push_back(std::make_unique<NetLab>(s.tag, s.options));
        ASSERT_TRUE(labs.back()->ok()) << s.tag << ": " << labs.back()->error();
        peers.push_back(std::make_unique<vxpeer::Subprocess>(labs.back()->inServer(
            {STUN_PEER_BIN, "--primary", server, "--alternate", std::string(NetLab::kServerAlt) + ":3479"})));
        ASSERT_TRUE(peers.back()->waitForLine("ready", 10000)) << s.tag;
    }
    // The measurements of all labs run at once.
    for (std::size_t i = 0; i < setups.size(); ++i)
    {
        classify.push_back(std::make_unique<vxpeer::Subprocess>(
            labs[i]->inClient({NATLAB_PROBE_BIN, "classify", server})));
        nattype.push_back(std::make_unique<vxpeer::Subprocess>(
            labs[i]->inClient({NATLAB_PROBE_BIN, "nattype", server})));
    }
    for (std::size_t i = 0; i < setups.size(); ++i)
    {
        const LabSetup& s = setups[i];
        SCOPED_TRACE(s.tag);
        auto c = classify[i]->waitForLine("classify=", 30000);
        ASSERT_TRUE(c);
        std::string mappedIp = s.options.nat == NetLab::Nat::None ? NetLab::kClient : NetLab::kRouterOut;
        EXPECT_EQ(c->substr(0, c->find(" preserved")),
                  "classify=" + std::to_string(s.classify) + " hairpin=" + std::to_string(s.hairpin));
        EXPECT_NE(c->find(" mapped=" + mappedIp + ":"), std::string::npos) << *c;

        auto n = nattype[i]->waitForLine("nattype=", 30000);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, "nattype=0 mask=" + std::to_string(s.mask));
    }
}

} // namespace
