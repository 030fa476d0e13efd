/*
 * Passes bytes between two TCP peers, one per listening port, on a thread of its own. start()
 * opens both listeners and the wake pipe before the thread exists; from then on run() polls them
 * and the accepted sockets, taking bytes from one socket into a Pipe and from there to the other
 * socket. stop() and stopSoon() reach the thread by one byte in the wake pipe: "x" ends it at
 * once, "e" starts the grace period. When the loop ends, the thread closes listeners and sockets
 * itself; the wake pipe stays open until stop().
 */
#include "tests/peers/sip-service/SharingRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace vxtest {

namespace {

int listenOn(const std::string& address, int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    // The port in sa is still 0, so the kernel picks a free one and getsockname() has to read it
    // back. The address must be a numeric IPv4 one; inet_pton() does not resolve host names.
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    {
        ::close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
}

// Leaves -1 behind, so closing the same slot twice is harmless and poll setup can tell which slots
// are in use.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

SharingRelay::~SharingRelay()
{
    stop();
}

bool SharingRelay::start(const std::string& address)
{
    // A second call before stop() keeps the ports that were already handed out.
    if (mThread.joinable())
        return true;
    for (int i = 0; i < 2; ++i)
        if ((mListeners[i] = listenOn(address, mPorts[i])) < 0)
        {
            closeFd(mListeners[0]);
            closeFd(mListeners[1]);
            return false;
        }
    if (::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        closeFd(mListeners[0]);
        closeFd(mListeners[1]);
        return false;
    }
    // Started last, because run() reads the descriptors set above without a lock.
    mThread = std::thread([this] { run(); });
    return true;
}

void SharingRelay::stop()
{
    if (mThread.joinable())
    {
        (void)!::write(mWake[1], "x", 1);
        mThread.join();
    }
    // After the join nobody else uses these. What run() has already closed is -1 here and is
    // passed over.
    for (int* fd : {&mListeners[0], &mListeners[1], &mSockets[0], &mSockets[1], &mWake[0], &mWake[1]})
        closeFd(*fd);
}

void SharingRelay::stopSoon()
{
    mEnding = true;
    if (mWake[1] >= 0)
        (void)!::write(mWake[1], "e", 1);
}

void SharingRelay::run()
{
    // pipes[i]: what is read from socket i, to be written to the other.
    Pipe* pipes[2] = {&mToViewer, &mToServer};
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> end;
    // The deadline can only move closer: calling this again on every turn, as mEnding does, leaves
    // the first deadline in force.
    auto endSoon = [&] {
        const auto at = Clock::now() + std::chrono::milliseconds(kGraceMs);
        if (!end || at < *end)
            end = at;
    };
    bool closing = false;
    while (!closing)
    {
        if (mEnding)
            endSoon();
        int timeout = -1;
        if (end)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end - Clock::now()).count();
            if (left <= 0)
                break;
            timeout = static_cast<int>(left);
        }
        // The wake pipe comes first, then for each side its listener or its socket. Closed slots
        // are left out, so listenerAt and socketAt remember where each one landed, with -1 for not
        // polled this turn.
        pollfd fds[5];
        int n = 0;
        fds[n++] = {mWake[0], POLLIN, 0};
        int listenerAt[2] = {-1, -1}, socketAt[2] = {-1, -1};
        for (int i = 0; i < 2; ++i)
        {
            if (mListeners[i] >= 0)
            {
                listenerAt[i] = n;
                fds[n++] = {mListeners[i], POLLIN, 0};
            }
            if (mSockets[i] >= 0)
            {
                const int other = 1 - i;
                short events = 0;
                // Read only while there is room and someone to hand it to
                // later; write what the other side left for us.
                if (pipes[i]->end < kBufferSize)
                    events |= POLLIN;
                if (pipes[other]->end > pipes[other]->begin)
                    events |= POLLOUT;
                socketAt[i] = n;
                fds[n++] = {mSockets[i], events, 0};
            }
        }
        if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
        {
            char c = 0;
            // One byte is taken per turn. After an "e" the loop starts over, sees mEnding and sets
            // the deadline.
            if (::read(mWake[0], &c, 1) != 1 || c != 'e')
                break; // stop()
            continue;
        }
        for (int i = 0; i < 2; ++i)
        {
            if (listenerAt[i] >= 0 && (fds[listenerAt[i]].revents & POLLIN))
            {
                // The listener does not block, so a peer that gave up between poll() and here
                // yields an error rather than a stuck thread.
                const int fd = ::accept4(mListeners[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                {
                    // One party per port: no one else gets in afterwards.
                    mSockets[i] = fd;
                    closeFd(mListeners[i]);
                }
            }
        }
        for (int i = 0; i < 2; ++i)
        {
            // A socket accepted just above has no poll result yet and waits for the next turn.
            if (socketAt[i] < 0 || mSockets[i] < 0)
                continue;
            const short revents = fds[socketAt[i]].revents;
            Pipe& in = *pipes[i];
            Pipe& out = *pipes[1 - i];
            bool gone = false;
            if (revents & POLLIN)
            {
                // POLLIN was asked for only with room left, so the size is never 0 and a result of
                // 0 really means that the peer closed.
                const ssize_t got = ::read(mSockets[i], in.data.data() + in.end, kBufferSize - in.end);
                if (got > 0)
                    in.end += static_cast<std::size_t>(got);
                else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                    gone = true;
            }
            else if (revents & (POLLHUP | POLLERR))
                gone = true;
            if (!gone && (revents & POLLOUT) && out.end > out.begin)
            {
                // May take only part of the bytes; begin then marks where the next turn goes on.
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
                // that would end the process.
                const ssize_t put = ::send(mSockets[i], out.data.data() + out.begin, out.end - out.begin, MSG_NOSIGNAL);
                if (put > 0)
                {
                    out.begin += static_cast<std::size_t>(put);
                    if (out.begin == out.end)
                        out.begin = out.end = 0;
                }
                else if (put < 0 && errno != EAGAIN && errno != EINTR)
                    gone = true;
            }
            if (gone)
            {
                // What was for that side is dropped; the other side follows soon.
                closeFd(mSockets[i]);
                // Bytes already read from the side that left stay in the other pipe and can still
                // be delivered until the deadline.
                out.begin = out.end = 0;
                endSoon();
            }
        }
        if (mSockets[0] < 0 && mSockets[1] < 0 && mListeners[0] < 0 && mListeners[1] < 0)
            closing = true;
        // Room at the end of a buffer whose front was written.
        for (Pipe* p : pipes)
            if (p->begin > 0 && p->end == kBufferSize)
            {
                // With begin 1000 and end 65536, the 64536 waiting bytes move to the front and
                // 1000 bytes are free again. Without this, end would stay at the limit and reading
                // would pause until the whole buffer was written.
                std::copy(p->data.begin() + static_cast<long>(p->begin), p->data.begin() + static_cast<long>(p->end),
                          p->data.begin());
                p->end -= p->begin;
                p->begin = 0;
            }
    }
    // Either side gone: the session's data path ends for both.
    for (int* fd : {&mListeners[0], &mListeners[1], &mSockets[0], &mSockets[1]})
        closeFd(*fd);
}

} // namespace vxtest
