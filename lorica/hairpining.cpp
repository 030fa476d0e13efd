/*
 * Tests whether a NAT returns traffic sent from inside to one of its own external addresses. run()
 * learns the external address of two sockets by STUN, sends the message both ways for several
 * rounds, then has listen() look for one that arrived from the other socket's external address.
 * The outcome is kept in mResult, apart from the return code, which only tells whether the test
 * could be carried out.
 */
#include "lorica/hairpining.h"

#include "lorica/inetutil.h"
#include "lorica/loricaerrors.h"
#include "lorica/teststep.h"
#include "lorica/trace.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>

namespace Lorica {

namespace {

// Opens its socket on construction and closes it on every way out of run(); a failed open leaves
// -1, which run() checks for.
struct Socket
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

Hairpin::Hairpin(std::string host) : Hairpin(std::move(host), Timing{})
{
}

Hairpin::Hairpin(std::string host, const Timing& timing) : mHost(std::move(host)), mTiming(timing)
{
}

int Hairpin::run()
{
    // Cleared first so that a repeated run which fails does not keep an earlier success.
    mResult = false;
    sockaddr_in server;
    try
    {
        server = stunServerAddress(mHost);
    }
    catch (const StunHostUnreachable& e)
    {
        LORICA_TRACE(<< "Hairpin Exception Caught: " << e.what());
        return kResultUnreachable;
    }

    Socket one, two;
    if (one.fd < 0 || two.fd < 0)
        throw LoricaUndefined("Failed to open socket(s)");

    int code = 0;
    int listened = 0;
    runStep("Hairpin Exception Caught: ", code, [&] {
        // The addresses are declared outside the inner block because they outlive the
        // transactions, which end before the first message is sent.
        sockaddr_in m1, m2;
        {
            StunTransaction t1(one.fd, server, 0);
            StunTransaction t2(two.fd, server, 0);
            m1 = t1.wait(tv_msec(mTiming.stunLimitMs)).mapped();
            m2 = t2.wait(tv_msec(mTiming.stunLimitMs)).mapped();
        }
        // With the default timing this takes 10 rounds of two 500 ms pauses, about 10 seconds.
        // Messages that arrive meanwhile wait in the sockets' receive buffers until listen() reads
        // them.
        for (int i = 0; i < mTiming.sendRounds; ++i)
        {
            // A failed send is one message less; the others may still get through.
            ::sendto(one.fd, kMessage, sizeof kMessage, 0, reinterpret_cast<const sockaddr*>(&m2), sizeof m2);
            std::this_thread::sleep_for(std::chrono::milliseconds(mTiming.sendGapMs));
            ::sendto(two.fd, kMessage, sizeof kMessage, 0, reinterpret_cast<const sockaddr*>(&m1), sizeof m1);
            std::this_thread::sleep_for(std::chrono::milliseconds(mTiming.sendGapMs));
        }
        listened = listen(one.fd, two.fd, m1, m2);
    });
    return code != 0 ? code : listened;
}

// Returns 0 both when the message is found and when the time runs out; mResult tells the two
// apart.
int Hairpin::listen(int one, int two, const sockaddr_in& m1, const sockaddr_in& m2)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto length = std::chrono::milliseconds(mTiming.listenMs);
    int timeoutMs = 50;
    for (;;)
    {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (elapsed >= length)
            return 0;
        // The wait never goes past the end of the listening time. With 10000 ms, idle waits of 50,
        // 100 and so on up to 3200 add up to 6350, so the next one is cut from 6400 to about 3650.
        int wait = static_cast<int>(std::min<long long>(timeoutMs, (length - elapsed).count()));
        pollfd fds[2] = {{one, POLLIN, 0}, {two, POLLIN, 0}};
        int ready = ::poll(fds, 2, wait);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            LORICA_TRACE(<< "Hairpin: waiting on the sockets failed: " << std::strerror(errno));
            return -1;
        }
        if (ready == 0)
        {
            // Doubling stops above 2^29 so the int cannot overflow.
            timeoutMs = timeoutMs > (1 << 29) ? timeoutMs : timeoutMs * 2;
            continue;
        }
        for (int i = 0; i < 2; ++i)
        {
            // An error state is read too, since the read takes the pending error off the socket
            // and keeps poll from reporting it again at once.
            if (!(fds[i].revents & (POLLIN | POLLERR)))
                continue;
            // Room for more than the message: anything else that arrives (a late
            // STUN answer, a stray datagram) is read whole and ignored.
            char buf[2048];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0)
                continue;
            // Socket one must hear from the external address of socket two, and the other way
            // round.
            const sockaddr_in& expected = i == 0 ? m2 : m1;
            if (n == static_cast<ssize_t>(sizeof kMessage) && std::memcmp(buf, kMessage, sizeof kMessage) == 0 &&
                sameAddress(from, expected))
            {
                mResult = true;
                return 0;
            }
            LORICA_TRACE(<< "Hairpin: ignored a datagram of " << n << " bytes from " << from);
        }
    }
}

void Hairpin::writeReport(std::ostream& os) const
{
    os << "   <Hairpin value=\"" << (mResult ? 1 : 0) << "\"/>\n";
}

void Hairpin::writeNotRun(std::ostream& os)
{
    os << "   <Hairpin value=\"-1\"/>\n";
}

std::ostream& operator<<(std::ostream& os, const Hairpin& h)
{
    return os << "Hairpining result: " << (h.result() ? "Enabled" : "Disabled") << "\n";
}

} // namespace Lorica
