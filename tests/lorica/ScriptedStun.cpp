/*
 * Plays the server side of STUN over loopback UDP, with behaviour the test decides. The manual
 * responder works in the caller's thread: take a request, derive an answer from it, alter it if
 * wanted, send it. The NAT server runs a thread of its own that receives on four sockets, works
 * out which socket must answer, asks the filter, rewrites the mapped address and sends. The caller
 * shares only atomics with that thread while it runs, plus addresses fixed before it starts.
 */
#include "tests/lorica/ScriptedStun.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace vxtest {

namespace {

StunAddress localOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return StunAddress{ntohs(a.sin_port), ntohl(a.sin_addr.s_addr)};
}

void sendMsg(int fd, const StunMessage& msg, const StunAddress& to)
{
    char buf[2048];
    unsigned int n = stunSerializeMessage(buf, sizeof buf, msg, StunAtrString{}, false);
    stunUdpSend(fd, buf, static_cast<int>(n), to.addr, to.port, false);
}

} // namespace

// Port 0 lets the system choose a free port, so the address can only be read back once the socket
// is open.
ManualResponder::ManualResponder() : mFd(stunUdpOpen(0, 0x7F000001))
{
    mAddress = localOf(mFd);
}

ManualResponder::~ManualResponder()
{
    stunUdpClose(mFd);
}

sockaddr_in ManualResponder::sockaddr() const
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(mAddress.port);
    a.sin_addr.s_addr = htonl(mAddress.addr);
    return a;
}

// Empty on a time-out, but also when a datagram arrives that cannot be received or decoded; such a
// datagram uses up the call.
std::optional<ManualResponder::Request> ManualResponder::next(int timeoutMs)
{
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return std::nullopt;
    char buf[2048];
    int len = sizeof buf;
    Request r;
    if (!stunUdpReceive(mFd, buf, &len, &r.from.addr, &r.from.port, false) ||
        !stunDecodeMessage(buf, static_cast<unsigned int>(len), r.msg, false))
        return std::nullopt;
    return r;
}

int ManualResponder::drain()
{
    int n = 0;
    char buf[2048];
    // MSG_DONTWAIT makes recv return -1 on an empty queue, which ends the loop. Datagrams are
    // counted without being decoded.
    while (::recv(mFd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        ++n;
    return n;
}

StunMessage ManualResponder::answerFor(const Request& req) const
{
    StunMessage r;
    r.msgHdr.msgType = BindResponseMsg;
    std::memcpy(r.msgHdr.id, req.msg.msgHdr.id, 16);
    r.hasMappedAddress = true;
    r.mappedAddress.family = IPv4Family;
    r.mappedAddress.ipv4 = req.from;
    r.hasSourceAddress = true;
    r.sourceAddress.family = IPv4Family;
    r.sourceAddress.ipv4 = mAddress;
    r.hasChangedAddress = true;
    r.changedAddress.family = IPv4Family;
    // This responder has no socket at that second address; it is only a value for the client to
    // report.
    r.changedAddress.ipv4 = StunAddress{static_cast<std::uint16_t>(mAddress.port + 1), 0x7F000002};
    return r;
}

void ManualResponder::send(const StunMessage& msg, const StunAddress& to) const
{
    sendMsg(mFd, msg, to);
}

FakeNatServer::FakeNatServer(FakeNatPolicy policy) : mPolicy(policy)
{
    // Both ports must be free on both addresses, so a failed bind on one of the four sockets calls
    // for a new pair of ports.
    for (int attempt = 0; attempt < 100 && !mOk; ++attempt)
    {
        std::uint16_t p1 = stunPickPort();
        std::uint16_t p2 = stunPickPort();
        if (p1 == p2)
            continue;
        mPrimary = StunAddress{p1, 0x7F000001};
        mAlternate = StunAddress{p2, 0x7F000002};
        mFd[0] = stunUdpOpen(p1, mPrimary.addr);
        mFd[1] = stunUdpOpen(p2, mPrimary.addr);
        mFd[2] = stunUdpOpen(p1, mAlternate.addr);
        mFd[3] = stunUdpOpen(p2, mAlternate.addr);
        mOk = mFd[0] >= 0 && mFd[1] >= 0 && mFd[2] >= 0 && mFd[3] >= 0;
        if (!mOk)
            for (int& fd : mFd)
            {
                stunUdpClose(fd);
                fd = -1;
            }
    }
    if (mOk)
        mThread = std::thread([this] { loop(); });
}

FakeNatServer::~FakeNatServer()
{
    // The thread must have ended before its descriptors are closed. It sees the flag within about
    // one poll time-out; after a failed setup there is no thread to join.
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    for (int fd : mFd)
        stunUdpClose(fd);
}

std::uint64_t FakeNatServer::clientKey(const StunAddress& a)
{
    return (static_cast<std::uint64_t>(a.addr) << 16) | a.port;
}

bool FakeNatServer::admitted(const StunAddress& client, int serverSocket) const
{
    // Sockets 0 and 1 share the primary address, 2 and 3 the alternate one.
    switch (mPolicy.filter)
    {
    case FakeNatPolicy::Open: return true;
    case FakeNatPolicy::Address:
        // Halving the index gives the address: an answer from socket 3 passes if the client has
        // sent to socket 2 or 3.
        for (int i = 0; i < 4; ++i)
            if (i / 2 == serverSocket / 2 && mContacted.count({clientKey(client), i}) != 0)
                return true;
        return false;
    case FakeNatPolicy::AddressPort: return mContacted.count({clientKey(client), serverSocket}) != 0;
    }
    return false;
}

void FakeNatServer::loop()
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<Clock::time_point, StunAddress>> strays;
    while (!mStop)
    {
        for (auto it = strays.begin(); it != strays.end();)
        {
            if (Clock::now() < it->first)
            {
                ++it;
                continue;
            }
            static const char junk[] = "a stray datagram, not for the test";
            stunUdpSend(mFd[0], junk, sizeof junk, it->second.addr, it->second.port, false);
            it = strays.erase(it);
        }
        pollfd fds[4];
        for (int i = 0; i < 4; ++i)
            fds[i] = pollfd{mFd[i], POLLIN, 0};
        // The 20 ms limit bounds how late a stop request or a due stray datagram is noticed when
        // no requests come in.
        if (::poll(fds, 4, 20) <= 0)
            continue;
        for (int i = 0; i < 4; ++i)
        {
            if (!(fds[i].revents & POLLIN))
                continue;
            char buf[2048];
            int len = sizeof buf;
            StunAddress from;
            if (!stunUdpReceive(mFd[i], buf, &len, &from.addr, &from.port, false))
                continue;
            // Counted before the policy is applied, so requests() includes those left unanswered.
            ++mRequests;
            if (mPolicy.silent)
                continue;
            if (mFirstClient.port == 0)
                mFirstClient = from;
            if (mPolicy.onlyFirstClient && !(from == mFirstClient))
                continue;
            // Recorded before admitted() is asked, so a request opens the filter for its own
            // answer. An answer from another socket may still need an earlier request there.
            mContacted.emplace(clientKey(from), i);
            bool altIp = i >= 2, altPort = i % 2 == 1;
            StunAddress own{altPort ? mAlternate.port : mPrimary.port, altIp ? mAlternate.addr : mPrimary.addr};
            StunAddress other{altPort ? mPrimary.port : mAlternate.port, altIp ? mPrimary.addr : mAlternate.addr};
            StunMessage resp;
            StunAddress dest;
            StunAtrString pw;
            bool changePort = false, changeIp = false;
            if (!stunAnswerRequest(buf, static_cast<unsigned int>(len), from, own, other, resp, dest, pw,
                                   changePort, changeIp, false))
                continue;
            // A change flips the matching bit of the receiving socket. A request on socket 1 that
            // asks for both changes is answered from socket 2.
            int out = (altIp != changeIp ? 2 : 0) + (altPort != changePort ? 1 : 0);
            if (changePort && !changeIp && mPolicy.loseChangePortAnswers)
                continue;
            if (!admitted(dest, out))
                continue;
            if (mPolicy.mapping != FakeNatPolicy::NoNat)
            {
                // The offset is added to the client's real port. From port 50000, an independent
                // mapping always shows 50001, an address-dependent one 50001 or 50002, and the
                // last kind 50001 to 50004, one for each server socket.
                int offset = 1;
                if (mPolicy.mapping == FakeNatPolicy::AddressDependent)
                    offset = altIp ? 2 : 1;
                else if (mPolicy.mapping == FakeNatPolicy::AddressPortDependent)
                    offset = 1 + i;
                resp.mappedAddress.ipv4 = StunAddress{static_cast<std::uint16_t>(from.port + offset), 0x7F000009};
            }
            if (mPolicy.omitChanged)
                resp.hasChangedAddress = false;
            sendMsg(mFd[out], resp, dest);
            if (mPolicy.strayAfterMs > 0)
                strays.emplace_back(Clock::now() + std::chrono::milliseconds(mPolicy.strayAfterMs), dest);
        }
    }
}

} // namespace vxtest
