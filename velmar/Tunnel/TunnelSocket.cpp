/*
 * Opens non-blocking TCP connections and moves exact byte counts over them. establishConnect runs
 * doFastConnect, which stores the connected descriptor in mSocket; send and recv load it and loop
 * in net::sendAll and net::recvAll, going to waitFor whenever the kernel has no room or no data.
 * mSocket and mAborted are atomic because abort() may come from another thread while one is
 * waiting. abort() only shuts the connection down, while close() takes the descriptor out of
 * mSocket and releases it.
 */
#include "velmar/Tunnel/TunnelSocket.h"

#include "base/Log.h"
#include "velmar/Tunnel/TunnelDns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#define VX_SUBSYSTEM ::vx::Log::TUNNEL

namespace VxTunnels {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative time-out as "wait for ever".
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Polls in slices so that abort() is seen even when it raced with the poll's
// start (shutdown() on the socket ends it at once otherwise).
constexpr int kSliceMs = 200;

// Each thread has its own pointer, so setting it affects only that thread's waits. The flag itself
// is not copied and must outlive its use here.
thread_local const std::atomic<bool>* tCancel = nullptr;

} // namespace

namespace net {

bool setNonBlocking(int fd, bool on)
{
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
    // O_NONBLOCK is changed.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool socketAddress(const std::string& host, std::uint16_t port, sockaddr_in& out)
{
    std::uint32_t address = 0;
    if (resolveIPv4(host, address) != 0)
        return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = address;
    return true;
}

// The time-out applies to each wait, not to the whole transfer: a slow peer that keeps taking
// bytes can hold the call for longer than timeoutMs in total.
int sendAll(const TunnelSocket& owner, int fd, const void* data, std::size_t length, int timeoutMs)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < length)
    {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(fd, p + done, length - done, MSG_NOSIGNAL);
        if (n > 0)
        {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            if (owner.waitFor(fd, POLLOUT, timeoutMs) != 1)
                return -1;
            continue;
        }
        // A closed peer gives 0 even when part of the data had already gone out.
        return (n < 0 && (errno == EPIPE || errno == ECONNRESET)) ? 0 : -1;
    }
    return static_cast<int>(length);
}

int recvAll(const TunnelSocket& owner, int fd, void* buffer, std::size_t length, int timeoutMs)
{
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < length)
    {
        const ssize_t n = ::recv(fd, p + done, length - done, 0);
        if (n > 0)
        {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A close between messages is a normal end, but one inside a message is an error: if 8
        // bytes are wanted and the peer closes after 3, the result is -1.
        if (n == 0)
            return done == 0 ? 0 : -1;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            if (owner.waitFor(fd, POLLIN, timeoutMs) != 1)
                return -1;
            continue;
        }
        return -1;
    }
    return static_cast<int>(length);
}

} // namespace net

TunnelSocket::TunnelSocket(std::string host, std::uint16_t port, TunnelSettings settings)
    : mHost(std::move(host)), mPort(port), mSettings(std::move(settings))
{
    // Nothing to start on this platform (the socket library needs no set-up).
}

TunnelSocket::~TunnelSocket()
{
    int s = mSocket.exchange(-1);
    closeSocket(&s);
}

void TunnelSocket::close()
{
    // The exchange hands the descriptor to exactly one caller. A second one gets -1, which
    // closeSocket ignores, so a number the system may have given out again is not closed twice.
    int s = mSocket.exchange(-1);
    closeSocket(&s);
}

void TunnelSocket::closeSocket(int* socket)
{
    if (socket && *socket > 0)
    {
        ::close(*socket);
        InfoLog(<< " close socket fd:" << *socket);
        *socket = -1;
    }
}

void TunnelSocket::cancelWaitsOfThisThread(const std::atomic<bool>* flag)
{
    tCancel = flag;
}

void TunnelSocket::abort()
{
    // The flag is set before the shutdown so that a thread woken by it finds the flag on its next
    // check. The descriptor stays open, since other threads may still be using its number. While
    // doFastConnect is racing addresses, its sockets are not in mSocket yet and only the flag
    // stops it, within one slice.
    mAborted.store(true);
    const int s = mSocket.load();
    if (s > 0)
        ::shutdown(s, SHUT_RDWR);
}

int TunnelSocket::waitFor(int fd, short events, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        if (mAborted.load() || (tCancel && tCancel->load()))
            return -1;
        const int left = remainingMs(deadline);
        pollfd p{fd, events, 0};
        // A time-out of 500 ms becomes polls of about 200, 200 and 100 ms, with both cancel flags
        // checked before each. A time-out of 0 still polls once.
        const int r = ::poll(&p, 1, left < kSliceMs ? left : kSliceMs);
        if (r < 0 && errno != EINTR)
            return -1;
        if (r > 0)
            return (p.revents & POLLNVAL) ? -1 : 1; // errors and hang-ups show in the next read or write
        // `left` was measured before the poll, so the descriptor gets one last look at the
        // deadline before a time-out is reported. An interrupted poll also comes through here and
        // goes round again.
        if (left == 0)
            return 0;
    }
}

// On success the caller owns the returned socket, which is still non-blocking and is not stored in
// mSocket. Failures after its creation close it first.
int TunnelSocket::connectTo(const sockaddr_in& address)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (!net::setNonBlocking(s, true))
    {
        ::close(s);
        return -1;
    }
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
    {
        ::close(s);
        return -1;
    }
    int error = 0;
    socklen_t len = sizeof error;
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for a connection,
    // otherwise the reason, such as a refusal.
    if (waitFor(s, POLLOUT, mSettings.connectTimeoutMs) != 1 ||
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
    {
        ::close(s);
        return -1;
    }
    return s;
}

int TunnelSocket::doFastConnect()
{
    if (isAddressLiteral(mHost))
    {
        mConnectedAddress = mHost;
        sockaddr_in address{};
        if (!net::socketAddress(mHost, mPort, address))
        {
            ErrLog(<< "set_address:" << std::strerror(errno));
            return -1;
        }
        const int s = connectTo(address);
        if (s < 0)
        {
            ErrLog(<< "doConnect falut in Https ");
            return -1;
        }
        mSocket.store(s);
        return 0;
    }

    std::vector<std::uint32_t> addresses;
    if (!TunnelDns::resolveHost(mHost, addresses))
    {
        ErrLog(<< "getFastTunnel: gethostbyname fault");
        return -1;
    }
    // The descriptor is a plain number without a destructor, so copies share it and closeAll has
    // to release it on the ways out.
    struct Candidate
    {
        std::string text;
        int socket = -1;
        bool failed = false;
    };
    std::vector<Candidate> candidates;
    auto closeAll = [&] {
        for (auto& c : candidates)
            closeSocket(&c.socket);
    };
    for (std::uint32_t a : addresses)
    {
        Candidate c;
        c.text = dottedText(a);
        c.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c.socket < 0)
        {
            ErrLog(<< "getFastTunnel: create socket fault");
            closeAll();
            return -1;
        }
        // Added before the steps that can fail, so that closeAll also covers this socket when one
        // of them does.
        candidates.push_back(c);
        if (!net::setNonBlocking(c.socket, true))
        {
            ErrLog(<< "getFastTunnel: set nonblock socket fault");
            closeAll();
            return -1;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(mPort);
        sa.sin_addr.s_addr = a;
        // An address that fails at once, for example for want of a route, is only marked; the
        // others go on.
        if (::connect(c.socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
            candidates.back().failed = true;
        InfoLog(<< "Establish tcp connection with tunnelserver (" << c.text << ":" << mPort << ")");
    }

    // The first connection that completes wins. An address that refuses does
    // not end the wait while others may still answer.
    int winner = -1;
    // One deadline for all addresses together, however many there are.
    const auto deadline = Clock::now() + std::chrono::milliseconds(mSettings.connectTimeoutMs);
    bool waitError = false;
    while (winner < 0 && !mAborted.load())
    {
        // Rebuilt each round without the failed candidates; `index` leads back to them. If
        // candidate 1 of three has failed, index is {0, 2} and the second poll entry belongs to
        // candidate 2.
        std::vector<pollfd> fds;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (!candidates[i].failed)
            {
                fds.push_back(pollfd{candidates[i].socket, POLLOUT, 0});
                index.push_back(i);
            }
        const int left = remainingMs(deadline);
        // Ends early when every address has failed, or when there was none, instead of waiting out
        // the time.
        if (fds.empty() || left == 0)
            break;
        const int r = ::poll(fds.data(), fds.size(), left < kSliceMs ? left : kSliceMs);
        if (r < 0 && errno != EINTR)
        {
            ErrLog(<< "getFastTunnel: select error");
            waitError = true;
            break;
        }
        // If several connections complete in the same round, the one earliest in the address list
        // wins, as the loop stops there.
        for (std::size_t k = 0; r > 0 && k < fds.size() && winner < 0; ++k)
        {
            if (!fds[k].revents)
                continue;
            Candidate& c = candidates[index[k]];
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(c.socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0 ||
                (fds[k].revents & (POLLERR | POLLHUP)))
                c.failed = true;
            else
                winner = static_cast<int>(index[k]);
        }
    }
    if (winner >= 0)
    {
        mConnectedAddress = candidates[winner].text;
        mSocket.store(candidates[winner].socket);
        // mSocket owns the descriptor now. Without this, closeAll below would close the winning
        // connection along with the losers.
        candidates[winner].socket = -1;
        InfoLog(<< "Get the fastest tcp connection from tunnelserver (" << mConnectedAddress << ":" << mPort << ")");
    }
    else
    {
        if (!waitError)
            ErrLog(<< "getFastTunnel: select timeout");
        ErrLog(<< "doFastConnect: getFastTunnel error");
    }
    closeAll();
    if (winner < 0)
    {
        ErrLog(<< "getFastTunnel: set socket blocking fault");
        return -1;
    }
    return 0;
}

TunnelTcp::TunnelTcp(std::string host, std::uint16_t port, TunnelSettings settings)
    : TunnelSocket(std::move(host), port, std::move(settings))
{
}

TunnelTcp::~TunnelTcp() = default;

int TunnelTcp::establishConnect()
{
    const int r = doFastConnect();
    if (r == 0)
        InfoLog(<< "establish socket connect to tunnel " << mConnectedAddress << ":" << mPort);
    return r;
}

int TunnelTcp::send(const void* data, std::size_t length)
{
    const int s = mSocket.load();
    if (s < 0)
        return -1;
    // Writes share the read time-out of the settings.
    return net::sendAll(*this, s, data, length, mSettings.readTimeoutMs);
}

int TunnelTcp::recv(void* buffer, std::size_t length, double timeout)
{
    const int s = mSocket.load();
    if (s < 0)
        return -1;
    // Seconds to milliseconds: 2.5 becomes 2500. Zero or a negative value falls back to the
    // settings.
    const int ms = timeout > 0.0 ? static_cast<int>(timeout * 1000) : mSettings.readTimeoutMs;
    return net::recvAll(*this, s, buffer, length, ms);
}

void TunnelTcp::drainExtra()
{
    const int s = mSocket.load();
    if (s < 0)
        return;
    std::size_t count = 0;
    std::uint8_t byte[512];
    for (;;)
    {
        // Stops when nothing more is waiting, and also on a close or an error. Neither is reported
        // here; the next recv meets it.
        const ssize_t n = ::recv(s, byte, sizeof byte, MSG_DONTWAIT);
        if (n <= 0)
            break;
        count += static_cast<std::size_t>(n);
    }
    if (count)
        DebugLog(<< count << " bytes unknown extra data received!!");
}

} // namespace VxTunnels
