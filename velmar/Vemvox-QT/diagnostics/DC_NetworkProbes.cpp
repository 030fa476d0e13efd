/*
 * Measures the network for diagnostics: the NAT type through STUN, the IPv4 route to a host, and
 * whether a UDP echo peer returns payloads unchanged. The route trace sends UDP probes with a
 * rising TTL and reads the ICMP answers from the socket's error queue; it and the STUN query block
 * the caller. The echo test runs two exchanges on threads of their own, whose results are settled
 * only after finish(). An optional stop flag is polled while waiting for packets, but not during
 * name lookup or the STUN query, and it must outlive the echo threads.
 */
#include "velmar/Vemvox-QT/diagnostics/DC_NetworkProbes.h"

#include "base/Log.h"
#include "stund/stun.h"
#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxTraceText = 2000;
constexpr std::size_t kProbeSize = 32;
// An echo answer larger than this cannot be the payload; reading stops.
constexpr std::size_t kMaxEchoAnswer = 64 * 1024;

// Drops a piece whole rather than cutting it once the text would reach the limit. With 1990 bytes
// present a 12-byte piece is lost, while a later 5-byte piece still fits. The first piece goes in
// whatever its size.
void appendPiece(std::string& text, const std::string& piece)
{
    if (text.empty() || text.size() + piece.size() < kMaxTraceText)
        text += piece;
}

std::string dotted(std::uint32_t networkOrder)
{
    char buf[INET_ADDRSTRLEN];
    in_addr a{networkOrder};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// The address comes back in network order. A dotted literal needs no lookup; for a name the first
// IPv4 result is taken, and getaddrinfo() may block for as long as the resolver does.
bool resolveIpv4(const std::string& host, in_addr& out)
{
    if (host.empty())
        return false;
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return true;
}

// Closes the socket on every way out of a function. A negative descriptor from a failed socket()
// is left alone, so callers may wrap first and check afterwards.
struct Fd
{
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool stopped(const std::atomic<bool>* stop)
{
    return stop && stop->load();
}

// poll() in short slices so that a stop is noticed; like poll(): >0 ready,
// 0 timed out (or stopped), <0 error.
int pollFor(int fd, int timeoutMs, const std::atomic<bool>* stop)
{
    const Clock::time_point start = Clock::now();
    for (;;)
    {
        const int left = timeoutMs - static_cast<int>(millisSince(start));
        if (left <= 0 || stopped(stop))
            return 0;
        pollfd pfd{fd, POLLIN, 0};
        // With a stop flag, a 500 ms wait becomes slices of about 200, 200 and 100 ms, so a stop
        // is seen within roughly 200 ms. Without one, a single poll covers the whole time.
        // POLLERR, which announces an error queue entry, is reported even though only POLLIN is
        // requested.
        const int ready = ::poll(&pfd, 1, stop ? std::min(left, 200) : left);
        if (ready != 0)
            return ready;
    }
}

// What one message from the socket said about the probe in flight.
enum class Answer
{
    None,       // nothing usable (another probe's answer, a local error ...)
    Hop,        // time exceeded at a router
    Target,     // the target itself answered
    Unreachable,
    Unknown
};

struct Reply
{
    Answer answer = Answer::None;
    std::uint32_t from = 0; // network order
    int icmpType = 0;
};

// Reads one entry of the error queue. The entry names the original destination
// of the datagram that caused it (msg_name) and the ICMP sender (the offender);
// every length is checked against what the kernel actually handed over.
bool readErrorQueue(int fd, const sockaddr_in& target, std::uint16_t probePort, Reply& reply)
{
    sockaddr_in original{};
    unsigned char data[1044];
    // The CMSG macros read cmsghdr structures straight from this buffer, so it needs their
    // alignment.
    alignas(cmsghdr) unsigned char control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &original;
    msg.msg_namelen = sizeof original;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // False means that nothing could be taken from the queue, and the caller then tries ordinary
    // data. True means an entry was consumed, even if it was unusable and the answer is still
    // None.
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return false;
    if (msg.msg_flags & MSG_CTRUNC || msg.msg_namelen < sizeof original)
        return true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR)
            continue;
        // The offender's address lies directly behind the error structure, so the length has to
        // cover both before either is read.
        if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in)))
            continue;
        const auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        // The queue also carries errors raised by the local host; these say nothing about a router
        // or the target.
        if (ee->ee_origin != SO_EE_ORIGIN_ICMP)
            continue;
        // Answers to an earlier probe (a late one) are not this probe's.
        if (original.sin_addr.s_addr != target.sin_addr.s_addr || ntohs(original.sin_port) != probePort)
            continue;
        sockaddr_in offender{};
        std::memcpy(&offender, SO_EE_OFFENDER(ee), sizeof offender);
        if (offender.sin_family != AF_INET)
            continue;
        reply.from = offender.sin_addr.s_addr;
        reply.icmpType = ee->ee_type;
        // An expired TTL marks a router on the way. Port unreachable from the target itself means
        // the probe arrived and found no listener, which is the normal end of a trace; the same
        // code from another host, or any other unreachable code, counts as Unreachable.
        if (ee->ee_type == ICMP_TIME_EXCEEDED)
            reply.answer = Answer::Hop;
        else if (ee->ee_type == ICMP_DEST_UNREACH)
            reply.answer = ee->ee_code == ICMP_PORT_UNREACH && offender.sin_addr.s_addr == target.sin_addr.s_addr
                               ? Answer::Target
                               : Answer::Unreachable;
        else
            reply.answer = Answer::Unknown;
    }
    return true;
}

// A datagram from the target's probed port is its own answer too.
bool readData(int fd, const sockaddr_in& target, std::uint16_t probePort, Reply& reply)
{
    sockaddr_in from{};
    socklen_t len = sizeof from;
    unsigned char data[1044];
    if (::recvfrom(fd, data, sizeof data, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len) < 0)
        return false;
    // The socket is not connected, so datagrams from any sender can arrive here; only the probed
    // address and port count.
    if (len >= sizeof from && from.sin_addr.s_addr == target.sin_addr.s_addr && ntohs(from.sin_port) == probePort)
    {
        reply.answer = Answer::Target;
        reply.from = from.sin_addr.s_addr;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------

bool traceRoute(const std::string& targetHost, int maxHops, int probeTimeoutMs, std::string& text,
                const std::atomic<bool>* stop, std::uint16_t firstPort)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    if (!resolveIpv4(targetHost, target.sin_addr))
    {
        DebugLog(<< "traceroute: failed to resolve " << targetHost);
        return false;
    }
    Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    int on = 1;
    // IP_RECVERR makes the kernel queue ICMP errors together with their sender. An ordinary UDP
    // socket can then trace the route without a raw socket and the privileges that needs.
    if (sock.fd < 0 || ::setsockopt(sock.fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0)
    {
        DebugLog(<< "traceroute: no socket: " << std::strerror(errno));
        return false;
    }

    unsigned char probe[kProbeSize];
    // Each step copies four bytes, so kProbeSize must stay a multiple of 4 or the last copy would
    // run past the array.
    for (std::size_t i = 0; i < kProbeSize; i += 4)
        std::memcpy(probe + i, "\xEF\xBE\xAD\xDE", 4);

    int hopCounter = 1;
    bool done = false;
    bool reached = false;
    int sequence = 0;
    for (int hop = 1; hop <= maxHops && !done; ++hop)
    {
        // A probe with TTL n expires at the n-th router, which then reports itself.
        int ttl = hop;
        if (::setsockopt(sock.fd, SOL_IP, IP_TTL, &ttl, sizeof ttl) != 0)
        {
            DebugLog(<< "traceroute: TTL setsockopt failed: " << errno);
            return false;
        }
        // The sequence number advances in the loop header, so a probe whose send failed uses up
        // its port too. The second probe of hop 2 has sequence 4 and goes to firstPort + 4. The
        // differing ports are what let a late answer be told from the current one.
        for (int p = 0; p < 3; ++p, ++sequence)
        {
            if (stopped(stop))
                return false;
            const auto port = static_cast<std::uint16_t>(firstPort + sequence);
            target.sin_port = htons(port);
            const Clock::time_point start = Clock::now();
            if (::sendto(sock.fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0)
            {
                DebugLog(<< "traceroute: send failed: " << errno);
                if (hop == maxHops)
                    done = true;
                continue;
            }
            Reply reply;
            // Stray messages do not extend the wait, because the time left is counted from the
            // send: with a 1000 ms timeout and a stray message after 300 ms, about 700 ms remain.
            while (reply.answer == Answer::None)
            {
                const int left = probeTimeoutMs - static_cast<int>(millisSince(start));
                if (pollFor(sock.fd, left, stop) <= 0)
                    break; // request timed out
                if (!readErrorQueue(sock.fd, target, port, reply))
                    readData(sock.fd, target, port, reply);
            }
            // Unreachable and unknown answers end the whole trace as failed, but the text gathered
            // so far stays with the caller. A timeout adds nothing to the text and the next probe
            // follows.
            switch (reply.answer)
            {
            case Answer::None:
                break;
            case Answer::Unreachable:
                appendPiece(text, "Destination unreachable\n");
                return false;
            case Answer::Unknown:
                appendPiece(text, "Unknown ICMP packet type " + std::to_string(reply.icmpType) + " received\n");
                return false;
            case Answer::Target:
                reached = true;
                // Only the outer loop tests this flag, so the remaining probes of this hop are
                // still sent and timed.
                done = true;
                [[fallthrough]];
            case Answer::Hop:
            {
                if (p == 0)
                    appendPiece(text, std::to_string(hopCounter++) + " " + dotted(reply.from));
                char time[48];
                // The third time closes the hop with a comma, giving for example "0.512 ms 0.498
                // ms 0.530 ms, " after the number and address.
                std::snprintf(time, sizeof time, p == 2 ? " %.3f ms, " : " %.3f ms", millisSince(start));
                appendPiece(text, time);
                break;
            }
            }
            if (hop == maxHops)
                done = true;
        }
    }
    return reached;
}

// ---------------------------------------------------------------------------

int DC_NetworkInfo::natTypeFromStun(int verdict)
{
    // Maps the STUN verdict to the numbers used here, 0 to 3; any other verdict, including a
    // failed classification, becomes -1.
    switch (verdict)
    {
    case StunTypeConeNat:
        return 0;
    case StunTypeRestrictedNat:
        return 1;
    case StunTypePortRestrictedNat:
        return 2;
    case StunTypeSymNat:
        return 3;
    default:
        return -1;
    }
}

int DC_NetworkInfo::detectNatType(const std::string& stunServer, bool& hairpin)
{
    hairpin = false;
    StunAddress server{0, 0};
    stunParseServerName(stunServer.c_str(), server);
    // A zero address means the server name gave nothing to ask, so no query is made and hairpin
    // stays false.
    if (server.addr == 0)
        return -1;
    bool preserved = false;
    const StunNatResult verdict = stunClassifyNat(server, false, &preserved, &hairpin, 0, nullptr);
    return natTypeFromStun(verdict);
}

DC_NetworkInfo::DC_NetworkInfo(RegistryInterface* store, const std::string& stunServer,
                               const std::string& traceTarget, int attempts, int maxHops, int probeTimeoutMs,
                               const std::atomic<bool>* stop)
{
    // The stored value is used when there is a store; 2 stands in otherwise.
    networkType = store ? store->readInt("NetworkType", 2, nullptr) : 2;
    if (!stopped(stop))
        natType = detectNatType(stunServer, hairpin);
    // Tries again until one trace reaches the target. traceRoute() appends, so the text of failed
    // attempts stays in front of the later ones, all within the same length limit.
    for (int i = 0; i < attempts && !serverReachable && !stopped(stop); ++i)
        serverReachable = traceRoute(traceTarget, maxHops, probeTimeoutMs, traceroute, stop);
}

// ---------------------------------------------------------------------------

DC_EchoTest::QEchoTestThread::QEchoTestThread(std::uint32_t ip, std::uint16_t port, std::string payload,
                                              const Timing& timing, const std::atomic<bool>* stop)
    : mIp(ip), mPort(port), mPayload(std::move(payload)), mTiming(timing), mStop(stop)
{
}

// Destroying a std::thread that is still joinable would terminate the program, and the running
// exchange uses this object's members.
DC_EchoTest::QEchoTestThread::~QEchoTestThread()
{
    join();
}

void DC_EchoTest::QEchoTestThread::start()
{
    // The result is written on the new thread, so it may be read only after join(). A timeout
    // alone does not fail exchange(); the comparison does, since a missing, short, altered or
    // overlong answer differs from the payload.
    mThread = std::thread([this] { mSuccess = exchange() && mReceived == mPayload; });
}

void DC_EchoTest::QEchoTestThread::join()
{
    if (mThread.joinable())
        mThread.join();
}

bool DC_EchoTest::QEchoTestThread::exchange()
{
    // Without this an empty payload would match an empty answer and count as success with no echo
    // at all.
    if (mPayload.empty())
        return false;
    Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(mIp);
    peer.sin_port = htons(mPort);
    // Connecting a UDP socket sends nothing. It limits what is received to this peer and lets a
    // closed port show up as an error from recv(). mIp and mPort are in host order.
    if (sock.fd < 0 || ::connect(sock.fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
        return false;
    bool failed = ::send(sock.fd, mPayload.data(), mPayload.size(), MSG_NOSIGNAL) !=
                  static_cast<ssize_t>(mPayload.size());
    int wait = mTiming.firstWaitMs;
    std::string buffer(kMaxEchoAnswer, '\0');
    for (;;)
    {
        const int ready = pollFor(sock.fd, wait, mStop);
        if (ready == 0)
            break;
        if (ready < 0)
            return false;
        const ssize_t n = ::recv(sock.fd, buffer.data(), buffer.size(), 0);
        if (n < 0)
            return false; // also the port-unreachable of a closed echo port
        if (n == 0)
            break;
        mReceived.append(buffer.data(), static_cast<std::size_t>(n));
        if (failed || mReceived.size() > kMaxEchoAnswer)
            break;
        // The answer may come in several datagrams. For a 100-byte payload, 60 bytes received lead
        // to the partial wait; at exactly 100 the complete wait still listens for surplus data,
        // which would spoil the match.
        wait = mReceived.size() == mPayload.size() ? mTiming.completeWaitMs : mTiming.partialWaitMs;
    }
    return !failed;
}

// Both payloads travel at the same time, each over its own socket. The constructor returns at
// once, without waiting for the answers.
DC_EchoTest::DC_EchoTest(std::uint32_t ip, std::uint16_t port, const std::string& request,
                         const std::string& response, Timing timing, const std::atomic<bool>* stop)
{
    mTests[0] = std::make_unique<QEchoTestThread>(ip, port, request, timing, stop);
    mTests[1] = std::make_unique<QEchoTestThread>(ip, port, response, timing, stop);
    mTests[0]->start();
    mTests[1]->start();
    mStarted = true;
}

DC_EchoTest::~DC_EchoTest()
{
    finish();
}

// Waits for both exchanges. Later calls return at once, so the destructor may follow an explicit
// call.
void DC_EchoTest::finish()
{
    if (!mStarted)
        return;
    mTests[0]->join();
    mTests[1]->join();
    mStarted = false;
}
