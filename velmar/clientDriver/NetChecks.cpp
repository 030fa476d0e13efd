/*
 * Runs IPv4 socket checks against a deadline and turns the outcome into a log line or a chosen
 * proxy. Both probes take the address from resolve() and wait in waitFor(), and
 * ScanPortThread::run() calls them in turn on its own thread, which its owner reaches through two
 * atomic flags. OutboundProxySelector::select() polls several sockets on the caller's thread and
 * takes no stop flag, so it can hold the caller for the whole timeout.
 */
#include "velmar/clientDriver/NetChecks.h"

#include "base/Clock.h"
#include "base/Log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {

// The host's first IPv4 address.
bool resolve(const std::string& host, int port, sockaddr_in& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1)
        return true;
    addrinfo hints{};
    // Limiting the lookup to IPv4 is what makes the cast of ai_addr to sockaddr_in valid.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

std::string line(const std::string& host, int port, const char* what)
{
    return host + ":" + std::to_string(port) + " - " + what + "\r\n";
}

// Waits for `events` on fd in slices, so that a stop request ends the wait.
int waitFor(int fd, short events, int timeoutMs, const std::atomic<bool>* stop, short& revents)
{
    const std::uint64_t end = vx::Clock::getTimeMs() + static_cast<std::uint64_t>(timeoutMs);
    for (;;)
    {
        if (stop && *stop)
            return 0;
        const std::uint64_t now = vx::Clock::getTimeMs();
        if (now >= end)
            return 0;
        pollfd p{fd, events, 0};
        // With 250 ms left the polls last at most 100, 100 and 50 ms, so a stop is noticed within
        // about 100 ms.
        const int slice = static_cast<int>(std::min<std::uint64_t>(end - now, 100));
        const int r = ::poll(&p, 1, slice);
        if (r < 0 && errno != EINTR)
            return -1;
        if (r > 0)
        {
            revents = p.revents;
            return 1;
        }
    }
}

} // namespace

bool probeTcp(const std::string& host, int port, std::string& out, int timeoutMs, const std::atomic<bool>* stop)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    sockaddr_in addr;
    if (!resolve(host, port, addr))
    {
        ::close(fd);
        return false;
    }
    bool open = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        open = true;
    else if (errno == EINPROGRESS)
    {
        short revents = 0;
        if (waitFor(fd, POLLOUT, timeoutMs, stop, revents) == 1)
        {
            // Writability means that the attempt is over, not that it succeeded: a refused
            // connection wakes the poll too. SO_ERROR is 0 for a made connection.
            int err = 0;
            socklen_t len = sizeof err;
            open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    // A refusal, a timeout and a stop all leave open false; the return value says that the probe
    // ran, not that the port answered.
    out = line(host, port, open ? "TCP Open" : "TCP Blocked");
    return true;
}

bool probeUdp(const std::string& host, int port, std::string& out, int attempts, int waitMs,
              const std::atomic<bool>* stop)
{
    sockaddr_in addr;
    if (!resolve(host, port, addr))
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return false;
    // Connecting a UDP socket sends nothing. It fixes the peer, which lets the kernel report an
    // ICMP error on this socket.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        ::close(fd);
        return false;
    }
    static const char kProbe[] = "UDP port scan"; // 14 bytes with the terminating zero
    for (int i = 0; i < attempts; ++i)
    {
        if (stop && *stop)
            break;
        if (::send(fd, kProbe, sizeof kProbe, MSG_NOSIGNAL) < 0)
        {
            // The refusal of an earlier datagram may surface at the next send instead of at recv,
            // so both places check for it.
            if (errno == ECONNREFUSED)
            {
                out = line(host, port, "UDP Blocked");
                ::close(fd);
                return true;
            }
            ::close(fd);
            return false;
        }
        short revents = 0;
        const int r = waitFor(fd, POLLIN, waitMs, stop, revents);
        if (r < 0)
        {
            ::close(fd);
            return false;
        }
        if (r == 1)
        {
            // poll also wakes for a pending socket error, though POLLIN alone was asked for, and
            // recv fetches it. The socket is blocking, hence MSG_DONTWAIT.
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == ECONNREFUSED)
            {
                out = line(host, port, "UDP Blocked");
                ::close(fd);
                return true;
            }
            // Anything else (an answer, another error): try again.
        }
    }
    ::close(fd);
    // Reached when the attempts are used up or a stop broke the loop. With 6 attempts of 10000 ms
    // a silent host takes a minute.
    out = line(host, port, "UDP Open");
    return true;
}

// The thread starts inside the initializer list. mThread is declared last in the class, so the
// host names and both flags are ready when run() reads them.
ScanPortThread::ScanPortThread(std::string proxyHost, std::string webHost)
    : mProxyHost(std::move(proxyHost)), mWebHost(std::move(webHost)), mThread([this] { run(); })
{
}

ScanPortThread::~ScanPortThread()
{
    // The flag must be set before the join, or the join would last through the remaining waits. A
    // name lookup under way still has to end by itself.
    mStop = true;
    if (mThread.joinable())
        mThread.join();
}

void ScanPortThread::run()
{
    std::string out;
    if (!mProxyHost.empty())
    {
        if (probeUdp(mProxyHost, 9090, out, 6, 10000, &mStop))
            WarningLog(<< out);
        else
            WarningLog(<< "Scan UDP failed,possibly by firewall block");
    }
    for (int port : {80, 443})
    {
        if (mWebHost.empty() || mStop)
            break;
        if (probeTcp(mWebHost, port, out, 10000, &mStop))
            WarningLog(<< out);
        else
            WarningLog(<< "Scan TCP port " << port << " failed,possibly by firewall block");
    }
    mFinished = true;
}

namespace {

// Accepts TLS candidates; one without a transport is taken as TLS.
bool transportOk(vx::Uri& uri)
{
    if (!uri.exists("transport"))
    {
        uri.param("transport", "tls");
        return true;
    }
    const std::string t = uri.param("transport");
    // The first three letters are compared without case: "TLS" and "tlsv1" pass, "tcp" does not.
    if (t.size() >= 3 && strncasecmp(t.c_str(), "tls", 3) == 0)
        return true;
    WarningLog(<< "The OutboundProxy " << uri.host() << ":" << uri.port() << " will be ignored,"
               << "because it's transport is: " << t);
    return false;
}

} // namespace

bool OutboundProxySelector::select(const std::vector<std::string>& candidates, vx::Uri& result, int timeoutMs)
{
    InfoLog(<< "There are " << candidates.size() << " OutboundProxy candidates");
    // A single candidate is returned without a connection attempt, so true does not mean here that
    // the proxy is reachable.
    if (candidates.size() == 1)
    {
        auto uri = vx::Uri::tryParse(candidates.front());
        if (!uri || !transportOk(*uri))
            return false;
        InfoLog(<< "Only one valid outboundproxy, we have to select it.");
        result = *uri;
        return true;
    }
    struct Candidate
    {
        vx::Uri uri;
        int fd = -1;
        bool done = false;
        bool ok = false;
    };
    std::vector<Candidate> list;
    for (const std::string& text : candidates)
    {
        auto uri = vx::Uri::tryParse(text);
        if (!uri || !transportOk(*uri))
            continue;
        sockaddr_in addr;
        // A port of 0 becomes 5061 for the connection alone; the URI handed back is not changed.
        if (!resolve(uri->host(), uri->port() ? uri->port() : 5061, addr))
            continue;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0)
        {
            ErrLog(<< "Create socket fault");
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
            ErrLog(<< "Set nonblocking socket fault");
        Candidate c;
        c.uri = *uri;
        c.fd = fd;
        InfoLog(<< "Establish tcp connection with outboundproxy (" << uri->host() << ":" << uri->port() << ")");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            c.done = c.ok = true;
        else if (errno != EINPROGRESS)
            c.done = true;
        // A candidate whose connect failed at once is kept too, so that the last loop closes its
        // socket. The list stops growing here, which keeps the pointers in owners valid.
        list.push_back(std::move(c));
    }
    bool chosen = false;
    const std::uint64_t end = vx::Clock::getTimeMs() + static_cast<std::uint64_t>(timeoutMs);
    for (;;)
    {
        // The first in list order among those that have connected wins.
        for (Candidate& c : list)
            if (c.ok)
            {
                // List order decides within one round: if the first and third connect during the
                // same poll, the first wins, but a third that is ready a round earlier is taken.
                result = c.uri;
                InfoLog(<< "Get the fastest tcp connection from outboundproxy (" << c.uri.host() << ":"
                        << c.uri.port() << ")");
                chosen = true;
                break;
            }
        if (chosen)
            break;
        std::vector<pollfd> fds;
        std::vector<Candidate*> owners;
        for (Candidate& c : list)
            if (!c.done)
            {
                // Index i means the same candidate in fds and owners. Finished sockets stay out,
                // since poll would report them again at once.
                fds.push_back(pollfd{c.fd, POLLOUT, 0});
                owners.push_back(&c);
            }
        const std::uint64_t now = vx::Clock::getTimeMs();
        // fds is empty when the candidates have all failed or none was usable, so that case ends
        // without waiting. The time test keeps the timeout below positive; a negative one would
        // make poll wait forever.
        if (fds.empty() || now >= end)
        {
            WarningLog(<< "select timeout ");
            break;
        }
        const int r = ::poll(fds.data(), fds.size(), static_cast<int>(end - now));
        if (r < 0 && errno != EINTR)
        {
            ErrLog(<< "System call select error");
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents)
            {
                int err = 0;
                socklen_t len = sizeof err;
                owners[i]->done = true;
                owners[i]->ok = ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
    }
    for (Candidate& c : list)
        ::close(c.fd);
    return chosen;
}

} // namespace Velmar
