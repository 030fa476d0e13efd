/*
 * Builds a small routed network out of kernel namespaces by running the system's ip, sysctl and
 * nft tools one after another. The constructor first clears leftovers of dead processes, then
 * creates the namespaces, links, addresses and routes, and last loads one generated nftables file
 * into the router. All setup commands go through run(), which keeps the first failure in mError
 * and turns later calls into no-ops, so callers test ok() once at the end. The destructor deletes
 * the namespaces that were created.
 */
#include "tests/lorica/NetLab.h"

#include "tests/peers/process/Subprocess.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vxtest {

namespace {

// Absolute paths, so the lab doesn't depend on PATH; unavailableReason() checks that all three can
// be executed.
const char* const kIp = "/usr/sbin/ip";
const char* const kNft = "/usr/sbin/nft";
const char* const kSysctl = "/usr/sbin/sysctl";
// Names have the form prefix, process id, tag, role, such as vxlab-4711-cone-c. removeOrphans()
// reads the process id back out of them, so both must change together.
const std::string kLabPrefix = "vxlab-";

// Namespaces of labs whose test process died without cleaning up.
void removeOrphans()
{
    // With an error code, a missing directory gives an empty loop where the plain constructor
    // would throw.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec))
    {
        std::string name = entry.path().filename().string();
        if (name.compare(0, kLabPrefix.size(), kLabPrefix) != 0)
            continue;
        // In "vxlab-4711-cone-c" the prefix takes 6 characters and the next dash is at 10, so 10 -
        // 6 = 4 characters give "4711". With no further dash the count is huge and substr takes
        // the rest.
        std::string pid = name.substr(kLabPrefix.size(), name.find('-', kLabPrefix.size()) - kLabPrefix.size());
        // A process that still exists keeps its labs. This also protects other labs of this very
        // process, as several can be up at once.
        if (pid.empty() || std::filesystem::exists("/proc/" + pid))
            continue;
        vxpeer::Subprocess del({kIp, "netns", "del", name});
        del.wait(10000);
    }
}

} // namespace

// Tries the real operations, as being root is not enough in many containers. The cheap checks come
// first, and the returned text serves as the reason for skipping.
std::string NetLab::unavailableReason()
{
    if (::geteuid() != 0)
        return "network namespaces need root";
    for (const char* tool : {kIp, kNft, kSysctl})
        if (::access(tool, X_OK) != 0)
            return std::string(tool) + " is missing";
    // The probe's name follows the lab pattern, so removeOrphans() also finds it if the process
    // dies before deleting it.
    std::string probe = kLabPrefix + std::to_string(::getpid()) + "-probe";
    vxpeer::Subprocess add({kIp, "netns", "add", probe});
    if (add.wait(10000) != 0)
        return "the kernel refuses to create network namespaces";
    vxpeer::Subprocess nft({kIp, "netns", "exec", probe, kNft, "add", "table", "ip", "probe"});
    // The outcome is kept until the probe namespace has been deleted, so a failure leaves nothing
    // behind.
    bool nftOk = nft.wait(10000) == 0;
    vxpeer::Subprocess del({kIp, "netns", "del", probe});
    del.wait(10000);
    if (!nftOk)
        return "nftables does not work inside a network namespace here";
    return {};
}

// The process id separates labs of parallel test processes and the tag separates labs within one
// process; two living labs with the same tag would collide.
NetLab::NetLab(const std::string& tag, const Options& options)
    : mPrefix(kLabPrefix + std::to_string(::getpid()) + "-" + tag + "-")
{
    removeOrphans();
    build(options);
}

NetLab::~NetLab()
{
    // Holds only the namespaces that were really added, so a half-built lab is cleaned up too. The
    // links, addresses and rules inside go with them once no process is left there.
    for (const std::string& ns : mNamespaces)
    {
        vxpeer::Subprocess del({kIp, "netns", "del", ns});
        del.wait(10000);
    }
}

bool NetLab::run(const std::vector<std::string>& argv)
{
    // After the first failure nothing more is run, so mError names the command that broke the
    // setup and not one that failed as a result.
    if (!mError.empty())
        return false;
    vxpeer::Subprocess p(argv);
    int rc = p.wait(20000);
    if (rc != 0)
    {
        mError = "failed (" + std::to_string(rc) + "):";
        for (const std::string& a : argv)
            mError += " " + a;
        return false;
    }
    return true;
}

bool NetLab::inNs(const std::string& ns, const std::vector<std::string>& argv)
{
    // ns is the short role name "c", "r" or "s"; the lab's prefix is added here.
    std::vector<std::string> full{kIp, "netns", "exec", mPrefix + ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full);
}

// Only builds the command line. The caller starts the process and owns it, and so decides how long
// it runs.
std::vector<std::string> NetLab::inClient(const std::vector<std::string>& argv) const
{
    std::vector<std::string> full{kIp, "netns", "exec", mPrefix + "c"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::vector<std::string> NetLab::inServer(const std::vector<std::string>& argv) const
{
    std::vector<std::string> full{kIp, "netns", "exec", mPrefix + "s"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

void NetLab::build(const Options& options)
{
    for (const char* n : {"c", "r", "s"})
    {
        if (!run({kIp, "netns", "add", mPrefix + n}))
            return;
        // Recorded right after the add succeeded, before anything else can fail, so that the
        // destructor knows of it.
        mNamespaces.push_back(mPrefix + n);
        // Loopback is down in a new namespace.
        inNs(n, {kIp, "link", "set", "lo", "up"});
    }
    const std::string c = mPrefix + "c", r = mPrefix + "r", s = mPrefix + "s";
    // Each end is created directly inside its namespace, so both outer ends can be called eth0
    // without a clash. The router's ends "in" and "out" are the names the rules below match on.
    run({kIp, "link", "add", "eth0", "netns", c, "type", "veth", "peer", "name", "in", "netns", r});
    run({kIp, "link", "add", "out", "netns", r, "type", "veth", "peer", "name", "eth0", "netns", s});

    // The router forwards and sends no redirects (hairpinned packets leave by
    // the interface they came in on).
    inNs("r", {kSysctl, "-q", "-w", "net.ipv4.ip_forward=1", "net.ipv4.conf.all.send_redirects=0",
               "net.ipv4.conf.default.send_redirects=0", "net.ipv4.conf.in.send_redirects=0"});

    inNs("c", {kIp, "addr", "add", "10.0.0.2/24", "dev", "eth0"});
    inNs("c", {kIp, "link", "set", "eth0", "up"});
    // Must come after the address and the link are up: the kernel refuses a route whose gateway it
    // can't reach yet.
    inNs("c", {kIp, "route", "add", "default", "via", "10.0.0.1"});
    inNs("r", {kIp, "addr", "add", "10.0.0.1/24", "dev", "in"});
    inNs("r", {kIp, "addr", "add", "198.51.100.1/24", "dev", "out"});
    inNs("r", {kIp, "link", "set", "in", "up"});
    inNs("r", {kIp, "link", "set", "out", "up"});
    inNs("s", {kIp, "addr", "add", "198.51.100.10/24", "dev", "eth0"});
    // The second address lets the STUN server answer from an address the client has not sent to.
    inNs("s", {kIp, "addr", "add", "198.51.100.11/24", "dev", "eth0"});
    inNs("s", {kIp, "link", "set", "eth0", "up"});
    inNs("s", {kIp, "route", "add", "default", "via", "198.51.100.1"});

    std::string rules;
    if (options.nat != Nat::None)
    {
        // pre rewrites destinations of arriving packets and post rewrites sources of leaving ones.
        // Plain masquerade keeps a free source port and dnat without a port keeps the destination
        // port, so inside port 5000 is external port 5000 in both directions. A port-restricted or
        // symmetric NAT without hairpin gets no pre rule: only answers to known flows get in.
        std::string pre, post;
        if (options.nat == Nat::Symmetric)
            post += "    oifname \"out\" masquerade random\n";
        else
            post += "    oifname \"out\" masquerade\n";
        // Every sender reaches the socket behind a full-cone port.
        if (options.nat == Nat::FullCone)
            pre += std::string("    ") + (options.hairpin ? "" : "iifname \"out\" ") +
                   "ip daddr 198.51.100.1 udp dport 1024-65535 dnat to 10.0.0.2\n";
        else if (options.nat == Nat::AddressRestricted)
            pre += "    iifname \"out\" ip daddr 198.51.100.1 ip saddr . udp dport @contacted dnat to 10.0.0.2\n";
        else if (options.hairpin)
            pre += "    iifname \"in\" ip daddr 198.51.100.1 udp dport 1024-65535 dnat to 10.0.0.2\n";
        // Hairpinned packets come back from the sender's external address.
        if (options.hairpin)
            post += "    ip saddr 10.0.0.0/24 ip daddr 10.0.0.0/24 ct status dnat snat to 198.51.100.1\n";
        // An address-restricted filter remembers, per external port, every
        // address the inside host sent to from it (after translation, so the
        // chain runs behind the source NAT); a new flow from such an address
        // to that port, whatever its source port, is let in. Replies to the
        // flows the host opened itself pass by connection tracking as usual.
        std::string remember;
        if (options.nat == Nat::AddressRestricted)
            remember = "  set contacted {\n    type ipv4_addr . inet_service\n    flags dynamic, timeout\n"
                       "    timeout 5m\n  }\n"
                       "  chain remember {\n    type filter hook postrouting priority srcnat + 10; policy accept;\n"
                       "    oifname \"out\" meta l4proto udp update @contacted { ip daddr . udp sport }\n  }\n";
        rules += "table ip vxnat {\n" + remember +
                 "  chain pre {\n    type nat hook prerouting priority dstnat; policy accept;\n" +
                 pre + "  }\n  chain post {\n    type nat hook postrouting priority srcnat; policy accept;\n" +
                 post + "  }\n}\n";
    }
    // The mask 0x3fff joins the more-fragments flag 0x2000 and the 13 offset bits 0x1fff, and
    // leaves out don't-fragment, 0x4000. A first fragment has the flag and a last one has an
    // offset, 1480 / 8 = 185 for instance, so both are dropped and whole packets pass.
    if (options.fragments != Fragments::Pass)
    {
        // Ahead of connection tracking, which would reassemble them first.
        rules += std::string("table ip vxfrag {\n  chain pre {\n"
                             "    type filter hook prerouting priority -450; policy accept;\n    iifname ") +
                 (options.fragments == Fragments::DropInbound ? "\"out\"" : "\"in\"") +
                 " ip frag-off & 0x3fff != 0 drop\n  }\n}\n";
    }
    // A routed lab that passes fragments has no rules and needs no nft call.
    if (!rules.empty() && mError.empty())
    {
        std::string file = "/tmp/" + mPrefix + "rules.nft";
        {
            // The inner block closes the stream, so the text is on disk before nft reads it.
            std::ofstream f(file);
            f << rules;
        }
        inNs("r", {kNft, "-f", file});
        std::remove(file.c_str());
    }
}

} // namespace vxtest
