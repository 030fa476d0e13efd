#pragma once

#include "lorica/stunutil.h"

#include <iosfwd>
#include <string>

namespace Lorica {

// Whether the NAT hairpins: two local sockets learn their external addresses
// and send to each other's; a message that comes back from the other socket's
// external address proves it.
class Hairpin
{
public:
    struct Timing
    {
        int stunLimitMs = 10000; // per STUN answer
        int sendRounds = 10;
        int sendGapMs = 500; // after each message
        int listenMs = 10000;
    };

    explicit Hairpin(std::string host);
    Hairpin(std::string host, const Timing& timing);

    // 0 (done, hairpin or not), 10060, 10065, -1 when waiting on the sockets
    // failed; other failures raise LoricaUndefined.
    int run();
    bool result() const { return mResult; }

    void writeReport(std::ostream& os) const;
    static void writeNotRun(std::ostream& os);

    static constexpr char kMessage[] = "Hairpin message test"; // sent with its NUL: 21 bytes

private:
    int listen(int one, int two, const sockaddr_in& m1, const sockaddr_in& m2);

    std::string mHost;
    Timing mTiming;
    bool mResult = false;
};

std::ostream& operator<<(std::ostream& os, const Hairpin& h);

} // namespace Lorica
