#pragma once

#include "lorica/stunutil.h"

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace Lorica {

// Opens many UDP sockets at once and records, for each, its local address and
// the external address the server saw: how the NAT hands out external ports.
class ExternalPortAlloc
{
public:
    using PortMap = std::vector<std::pair<sockaddr_in, sockaddr_in>>; // (local, mapped)
    static constexpr int kMaxCount = 4096;

    ExternalPortAlloc(std::string host, int count, int timeLimitMs);

    // 0, 10060 (an answer missing within the limit), 10065 (server unusable);
    // other failures raise LoricaUndefined.
    int run();

    // Rows: the count asked for (at most 4096), or fewer when the descriptor
    // limit allows fewer sockets.
    int count() const { return static_cast<int>(mPortMap.size()); }
    const PortMap& portMap() const { return mPortMap; }

    void writeReport(std::ostream& os) const;
    static void writeNotRun(std::ostream& os);
    static std::string describe(const PortMap& map);

private:
    std::string mHost;
    int mTimeLimitMs;
    PortMap mPortMap;
};

std::ostream& operator<<(std::ostream& os, const ExternalPortAlloc& a);

// How many more descriptors this process may open, keeping `reserve` for the
// rest of the program; raises the soft limit to the hard one first.
int descriptorBudget(int reserve);

} // namespace Lorica
