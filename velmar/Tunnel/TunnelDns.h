#pragma once

// Name lookups of the tunnel client, all through c-ares: the SIP destination's
// SRV record ("_sip._udp." + host) and its target's address, and the IPv4
// addresses of the tunnel server and the proxy. The name servers are a setting:
// empty means the system's configuration.

#include "base/Uri.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace VxTunnels {

// True for a dotted IPv4 address that is the whole text (four decimal parts,
// each at most 255), or for text that starts with a hexadecimal digit or ':'
// and has a ':' among its first five characters (an IPv6 literal).
bool isAddressLiteral(const std::string& text);

// Dotted text of an IPv4 address in network order.
std::string dottedText(std::uint32_t address);

struct SrvAnswer
{
    std::string host;          // dotted text of the target's first address
    std::uint32_t address = 0; // that address, network order
    std::uint16_t port = 0;    // the record's port
};

class TunnelDns
{
public:
    // "ip[:port],..." for every lookup from now on; empty: the system's name
    // servers. Process-wide.
    static void setNameServers(const std::string& servers);
    static std::string nameServers();

    // Asks for "_sip._udp." + the URI's host (SRV) and the address of the first
    // record's target. 0 with `out` filled; -1 when the query failed, did not
    // end, or gave no usable record (nothing of an earlier answer is reused).
    static int querySrv(const vx::Uri& destination, SrvAnswer& out);

    // The IPv4 addresses of a host name, in the order of the answer (network
    // order). False when there are none.
    static bool resolveHost(const std::string& name, std::vector<std::uint32_t>& out);

    // While alive, the lookups of this thread give up as soon as `stop` is
    // set (a shut-down need not wait for a name server that is slow to answer).
    class StopScope
    {
    public:
        explicit StopScope(const std::atomic<bool>& stop);
        ~StopScope();
        StopScope(const StopScope&) = delete;
        StopScope& operator=(const StopScope&) = delete;

    private:
        const std::atomic<bool>* mPrevious;
    };
};

// A dotted address is parsed; a name is looked up and its first address taken.
// 0, or -1 with `address` unchanged.
int resolveIPv4(const std::string& text, std::uint32_t& address);

} // namespace VxTunnels
