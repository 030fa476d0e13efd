// The classic NAT classification: tests I, II, III, I(2) and a hairpin probe
// from two adjacent local ports against one server with a second address.

#include "stund/stun.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

std::uint16_t stunPickPort()
{
    // Setting bit 14 and clearing bit 15 keeps the port within 16384 to 32767: a random 0x8005
    // becomes 0xC005, then 0x4005, which is 16389.
    return static_cast<std::uint16_t>((stunRandom32() | 0x4000) & 0x7FFF);
}

// Opens count sockets on consecutive ports and returns the first port, or 0 with -1 in each entry
// of fds. On success the caller owns the sockets and has to close them.
int stunUdpOpenRun(int port, std::uint32_t interfaceIp, bool verbose, int* fds, int count)
{
    // A port of our own choosing that another program holds says nothing of
    // the network: another run is tried. A port the caller named is its own.
    const bool ourChoice = port == 0;
    for (int attempt = 0; attempt < (ourChoice ? 8 : 1); ++attempt)
    {
        if (ourChoice)
            port = stunPickPort();
        int opened = 0;
        // The bounds stop a run that would pass the last port: from 65535 with a count of 2, the
        // first socket opens, 65536 is refused and the run counts as failed.
        while (opened < count && port >= 1 && port + opened <= 65535)
        {
            fds[opened] = stunUdpOpen(static_cast<std::uint16_t>(port + opened), interfaceIp, verbose);
            if (fds[opened] < 0)
                break;
            ++opened;
        }
        if (opened == count)
            return port;
        // A partial run is given back before the next attempt, so a failed one holds no ports.
        for (int i = 0; i < opened; ++i)
            stunUdpClose(fds[i]);
    }
    for (int i = 0; i < count; ++i)
        fds[i] = -1;
    return 0;
}

// Tells whether an answer came from where the server was asked to answer from. With dest A1:P1 and
// ChangeIpFlag the source must be A2:P1, A2 being taken from the CHANGED-ADDRESS in the response
// itself. Otherwise an answer from A1:P1 would pass as proof that packets from a new address get
// through.
bool stunResponseSourceOk(const StunAddress& dest, std::uint32_t changeFlags,
                          const StunAddress& source, const StunMessage& response)
{
    bool changeIp = (changeFlags & ChangeIpFlag) != 0;
    bool changePort = (changeFlags & ChangePortFlag) != 0;
    // With a flag set, the expected source cannot be worked out without CHANGED-ADDRESS, so the
    // answer is refused. With neither flag the attribute is not needed.
    if ((changeIp || changePort) && !response.hasChangedAddress)
        return false;
    const StunAddress& changed = response.changedAddress.ipv4;
    std::uint32_t expectedAddr = changeIp ? changed.addr : dest.addr;
    std::uint16_t expectedPort = changePort ? changed.port : dest.port;
    return source.addr == expectedAddr && source.port == expectedPort;
}

// Builds, serializes and sends one request; testNum decides which change flag it carries. A number
// the switch does not list sends nothing and leaves sentId untouched.
void stunSendTestRequest(int fd, const StunAddress& dest, const StunAtrString& username,
                         const StunAtrString& password, int testNum, bool verbose,
                         std::uint8_t sentId[16])
{
    bool changePort = false;
    bool changeIp = false;
    switch (testNum)
    {
    case 1:
    case 10:
    case 11:
    case 5:
        break;
    case 2:
    case 4:
        changeIp = true;
        break;
    case 3:
        changePort = true;
        break;
    default:
        std::cerr << "Test " << testNum << " is unkown" << std::endl;
        return;
    }

    StunMessage req;
    stunMakeBindingRequest(req, username, changePort, changeIp, testNum);
    char buf[2048];
    unsigned int len = stunSerializeMessage(buf, sizeof buf, req, password, verbose);
    // The request is local to this call, so a caller that wants to recognise the answer later
    // needs the id copied out here. Null means it does not.
    if (sentId)
        std::memcpy(sentId, req.msgHdr.id, 16);

    if (verbose)
    {
        std::clog << "About to send msg of len " << len << " to ";
        stunPrintAddress(std::clog, dest) << std::endl;
    }
    stunUdpSend(fd, buf, static_cast<int>(len), dest.addr, dest.port, verbose);

    // Keep consecutive requests at least 10 ms apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

namespace {

using Id = std::array<std::uint8_t, 16>;

// Ids of the requests sent for one test. It is a list because an answer to an earlier batch may
// arrive after the test has been sent again.
struct SentTest
{
    std::vector<Id> ids;
    bool has(const std::uint8_t id[16]) const
    {
        for (const Id& i : ids)
            if (std::memcmp(i.data(), id, 16) == 0)
                return true;
        return false;
    }
};

} // namespace

StunNatResult stunClassifyNat(const StunAddress& dest, bool verbose, bool* preservePort,
                              bool* hairpin, int port, StunAddress* sAddr)
{
    if (hairpin)
        *hairpin = false;
    std::uint32_t interfaceIp = sAddr ? sAddr->addr : 0;
    int socks[2];
    port = stunUdpOpenRun(port, interfaceIp, verbose, socks, 2);
    if (port == 0)
    {
        std::cerr << "Some problem opening port/interface to send on" << std::endl;
        return StunTypeFailure;
    }
    const int fd1 = socks[0];
    const int fd2 = socks[1];

    bool respTestI = false;
    bool isNat = true;
    StunAddress testIchangedAddr;
    StunAddress testImappedAddr;
    bool respTestI2 = false;
    // Starts true so that an unanswered test I(2) is not taken as a sign of a symmetric NAT.
    bool mappedIpSame = true;
    StunAddress testI2dest = dest;
    bool respTestII = false;
    bool respTestIII = false;
    bool respTestHairpin = false;
    bool respTestPreservePort = false;
    SentTest sent[12];

    StunAtrString noString;
    int count = 0;
    // Batches leave 150 ms apart whatever else arrives meanwhile: a datagram
    // that counts for nothing must not postpone the next batch, or a steady
    // trickle of strays would keep this loop going for ever.
    using Clock = std::chrono::steady_clock;
    Clock::time_point batchDue = Clock::now();
    while (count < 7)
    {
        Clock::time_point now = Clock::now();
        if (count == 0 || now >= batchDue)
        {
            count++;
            auto send = [&](int fd, const StunAddress& to, int test) {
                Id id;
                stunSendTestRequest(fd, to, noString, noString, test, verbose, id.data());
                sent[test].ids.push_back(id);
            };
            if (!respTestI)
                send(fd1, dest, 1);
            if (respTestI && !respTestI2 && testI2dest.addr != 0 && testI2dest.port != 0)
                send(fd1, testI2dest, 10);
            // Tests II and III use the second socket because test I(2) contacts the server's other
            // address from fd1. That could open the NAT's filter for fd1 and let a test II answer
            // through that would otherwise be dropped.
            if (!respTestII)
                send(fd2, dest, 2);
            if (!respTestIII)
                send(fd2, dest, 3);
            if (respTestI && !respTestHairpin && testImappedAddr.addr != 0 &&
                testImappedAddr.port != 0)
                send(fd1, testImappedAddr, 11);
            batchDue = Clock::now() + std::chrono::milliseconds(150);
            continue;
        }

        pollfd fds[2] = {{fd1, POLLIN, 0}, {fd2, POLLIN, 0}};
        // Rounded up, because with 0.4 ms left a timeout of 0 would make the loop spin until the
        // batch is due.
        auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(batchDue - now).count();
        int e = ::poll(fds, 2, static_cast<int>(waitMs));
        if (e < 0)
        {
            int err = errno;
            if (err == EINTR)
                continue;
            std::cerr << "Error " << err << " " << std::strerror(err) << " in select" << std::endl;
            stunUdpClose(fd1);
            stunUdpClose(fd2);
            return StunTypeFailure;
        }

        for (int i = 0; i < 2; ++i)
        {
            if (!(fds[i].revents & (POLLIN | POLLERR)))
                continue;
            char msg[2048];
            int msgLen = sizeof msg;
            StunAddress from;
            if (!stunUdpReceive(fds[i].fd, msg, &msgLen, &from.addr, &from.port, verbose))
                continue;
            StunMessage resp;
            if (!stunDecodeMessage(msg, static_cast<unsigned int>(msgLen), resp, verbose))
                continue;
            if (verbose)
                std::clog << "Received message of type " << resp.msgHdr.msgType
                          << "  id=" << static_cast<int>(resp.msgHdr.id[0]) << std::endl;

            // An answer counts only when it carries the full id of a request of
            // that test and comes from where the server answers that test from.
            int test = resp.msgHdr.id[0];
            // The range check has to come first: the byte can be as large as 255, while sent has
            // twelve entries.
            if (test >= 12 || !sent[test].has(resp.msgHdr.id))
                continue;
            bool isResponse = resp.msgHdr.msgType == BindResponseMsg;
            switch (test)
            {
            case 1:
                if (!isResponse || !resp.hasMappedAddress ||
                    !stunResponseSourceOk(dest, 0, from, resp))
                    break;
                // A duplicate answer must not replace the addresses that later tests already rely
                // on.
                if (!respTestI)
                {
                    testIchangedAddr = resp.changedAddress.ipv4;
                    testImappedAddr = resp.mappedAddress.ipv4;
                    respTestPreservePort = (testImappedAddr.port == port);
                    testI2dest.addr = testIchangedAddr.addr;
                    if (sAddr)
                        *sAddr = testImappedAddr;
                    // The tests that depend on this answer can start only now, so the batches are
                    // counted afresh. After an answer in the fifth batch they would otherwise have
                    // just two left.
                    count = 0;
                }
                respTestI = true;
                break;
            case 2:
                if (isResponse && stunResponseSourceOk(dest, ChangeIpFlag, from, resp))
                    respTestII = true;
                break;
            case 3:
                if (isResponse && stunResponseSourceOk(dest, ChangePortFlag, from, resp))
                    respTestIII = true;
                break;
            case 10:
                if (!isResponse || !resp.hasMappedAddress ||
                    !stunResponseSourceOk(testI2dest, 0, from, resp))
                    break;
                // Both requests left from fd1, so a different mapped address means the NAT maps by
                // destination.
                if (!respTestI2)
                    mappedIpSame = (resp.mappedAddress.ipv4 == testImappedAddr);
                respTestI2 = true;
                break;
            case 11:
                // Our own request, come back through the NAT.
                if (resp.msgHdr.msgType == BindRequestMsg)
                {
                    if (hairpin)
                        *hairpin = true;
                    respTestHairpin = true;
                }
                break;
            default:
                break;
            }
        }
        if (respTestI && respTestI2 && respTestII && respTestIII && respTestHairpin)
            break; // nothing left to learn
    }

    // A NAT shows in a mapped address that is not one of ours.
    if (respTestI)
    {
        // Binding normally works only for an address this host owns, so success means no
        // translation took place. Port 0 leaves the port to the system, so a busy port does not
        // spoil the check.
        int s = stunUdpOpen(0, testImappedAddr.addr, false);
        if (s >= 0)
        {
            isNat = false;
            stunUdpClose(s);
        }
    }

    if (preservePort)
        *preservePort = respTestPreservePort;

    if (verbose)
    {
        std::clog << "test I = " << respTestI << std::endl;
        std::clog << "test II = " << respTestII << std::endl;
        std::clog << "test III = " << respTestIII << std::endl;
        std::clog << "test I(2) = " << respTestI2 << std::endl;
        std::clog << "is nat  = " << isNat << std::endl;
        std::clog << "mapped IP same = " << mappedIpSame << std::endl;
    }

    stunUdpClose(fd1);
    stunUdpClose(fd2);

    if (!respTestI)
        return StunTypeBlocked;
    // Without a NAT, test II alone decides: its answer comes from an address fd2 never sent to, so
    // its absence points to a filter.
    if (!isNat)
        return respTestII ? StunTypeOpen : StunTypeSymFirewall;
    if (respTestII)
        return StunTypeConeNat;
    if (!mappedIpSame)
        return StunTypeSymNat;
    // The test III answer comes from the known address but another port. If it arrives, the NAT
    // filters by address only; if not, by port as well.
    return respTestIII ? StunTypeRestrictedNat : StunTypePortRestrictedNat;
}
