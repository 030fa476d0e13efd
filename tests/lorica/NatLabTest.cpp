// The NAT classification, the NAT type test and whole runs of qlorica against
// real NATs: network namespaces joined by veth pairs with nftables between
// them, our STUN server, chargen server and report receiver on the far side,
// the measurements run inside the client namespace.

#include "tests/lorica/NetLab.h"
#include "tests/peers/process/Subprocess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vxtest::NetLab;

struct LabSetup
{
    const char* tag;
    NetLab::Options options;
    int classify;
    bool hairpin; // as the classification sees it
    int mask;
    const char* reportHairpin;
    const char* fragmentation;
    const char* reassembly;
};

std::string fileText(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

TEST(NatLab, EachNatIsSeenAsWhatItIsAndTheWholeRunReportsIt)
{
    std::string why = NetLab::unavailableReason();
    if (!why.empty())
        GTEST_SKIP() << "NAT lab skipped: " << why;

    using Nat = NetLab::Nat;
    using Frag = NetLab::Fragments;
    const std::vector<LabSetup> setups = {
        {"open", {Nat::None}, 1, true, 0x00, "1", "1", "1"},
        {"cone", {Nat::FullCone, true}, 2, true, 0x13, "1", "1", "1"},
        // Answers from the server's other port get in, from its other address
        // not: that is the address/port-dependent filter bit of the report,
        // which cannot tell the two restricted kinds apart, while the
        // classification can.
        {"addr", {Nat::AddressRestricted}, 3, false, 0x43, "0", "1", "1"},
        // Hairpin runs (independent mapping) and finds none; answers arriving
        // in fragments are lost.
        {"port", {Nat::PortRestricted, false, Frag::DropInbound}, 4, false, 0x43, "0", "1", "0"},
        // Hairpin is created but not run; requests leaving in fragments are lost.
        {"sym", {Nat::Symmetric, false, Frag::DropOutbound}, 5, false, 0x49, "0", "0", "0"},
    };
    const std::string server = std::string(NetLab::kServer) + ":3478";
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("vx-natlab-" + std::to_string(::getpid()));

    std::vector<std::unique_ptr<NetLab>> labs;
    std::vector<std::unique_ptr<vxpeer::Subprocess>> peers, classify, nattype, runs;
    for (const LabSetup& s : setups)
    {
        labs.push_back(std::make_unique<NetLab>(s.tag, s.options));
        NetLab& lab = *labs.back();
        ASSERT_TRUE(lab.ok()) << s.tag << ": " << lab.error();
        std::filesystem::create_directories(work / s.tag / "received");
        peers.push_back(std::make_unique<vxpeer::Subprocess>(lab.inServer(
            {STUN_PEER_BIN, "--primary", server, "--alternate", std::string(NetLab::kServerAlt) + ":3479"})));
        ASSERT_TRUE(peers.back()->waitForLine("ready", 10000)) << s.tag;
        peers.push_back(std::make_unique<vxpeer::Subprocess>(
            lab.inServer({CHARGEN_PEER_BIN, "--listen", std::string(NetLab::kServer) + ":10000"})));
        ASSERT_TRUE(peers.back()->waitForLine("ready", 10000)) << s.tag;
        peers.push_back(std::make_unique<vxpeer::Subprocess>(
            lab.inServer({HTTP_RECEIVER_PEER_BIN, "--listen", std::string(NetLab::kServer) + ":8080", "--out",
                          (work / s.tag / "received").string()})));
        ASSERT_TRUE(peers.back()->waitForLine("ready", 10000)) << s.tag;
    }
    // The measurements and the runs of all labs go at once.
    for (std::size_t i = 0; i < setups.size(); ++i)
    {
        classify.push_back(std::make_unique<vxpeer::Subprocess>(
            labs[i]->inClient({NATLAB_PROBE_BIN, "classify", server})));
        nattype.push_back(std::make_unique<vxpeer::Subprocess>(
            labs[i]->inClient({NATLAB_PROBE_BIN, "nattype", server})));
        const std::filesystem::path home = work / setups[i].tag;
        runs.push_back(std::make_unique<vxpeer::Subprocess>(
            labs[i]->inClient({QLORICA_BIN, "-vmfhsipb", "-a", "10", "--rtt", server}),
            std::vector<std::string>{"XDG_STATE_HOME=" + (home / "state").string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "QLORICA_CHARGEN_SERVER=" + std::string(NetLab::kServer),
                                     "QLORICA_UPLOAD_URL=http://" + std::string(NetLab::kServer) +
                                         ":8080/NAT/receiver.php"}));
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
    for (std::size_t i = 0; i < setups.size(); ++i)
    {
        const LabSetup& s = setups[i];
        SCOPED_TRACE(s.tag);
        EXPECT_EQ(runs[i]->wait(90000), 0);
        std::string mappedIp = s.options.nat == Nat::None ? NetLab::kClient : NetLab::kRouterOut;
        // Ports are kept except behind the symmetric NAT.
        std::string mappedPort = s.options.nat == Nat::Symmetric ? "\\d+" : "\\2";
        std::regex shape(std::string("<\\?xml version=\"1.0\" encoding=\"utf-8\"\\?>\n"
                                     "<LoricaResult version=\"1.0\">\n"
                                     "   <NatType value=\"") +
                         std::to_string(s.mask) +
                         "\"/>\n"
                         "   <PortMap value=\"10\">\n"
                         "(      <Address Local=\"10\\.0\\.0\\.2:(\\d+)\" Mapped=\"" +
                         std::regex_replace(mappedIp, std::regex("\\."), "\\.") + ":" + mappedPort +
                         "\"/>\n){10}"
                         "   </PortMap>\n"
                         "   <Hairpin value=\"" + s.reportHairpin + "\"/>\n"
                         "   <IpFragmentation value=\"" + s.fragmentation + "\"/>\n"
                         "   <IpReassembly value=\"" + s.reassembly + "\"/>\n"
                         "</LoricaResult>\n");
        std::string body = fileText(work / s.tag / "received" / "body-1");
        EXPECT_TRUE(std::regex_match(body, shape)) << body;
    }
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}

} // namespace
