// Throughput of the reliable-UDP library on loopback against its own pacing cap
// (one packet per 5 ms pass: 200 packets per second), with and without 5% loss
// (a relay that drops datagrams in both directions), CPU time per megabyte, and
// a TCP connection on loopback for scale; and small files through a 15% lossy
// path whose receiving end closes at once, with the time that close takes.
//
//   build/bench/udt/bench_udt

#include "udt/udt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes the port in host byte order; port 0 leaves the choice to the kernel at bind time.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds to port 0 and reads the kernel's choice back, so `address` leaves with the real port in
// network order. The caller owns the returned descriptor.
int boundUdp(sockaddr_in* address)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    *address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address);
    socklen_t len = sizeof *address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &len);
    return fd;
}

// The probe socket is closed before returning, because the library has to bind the port itself;
// only the number survives.
std::uint16_t freePort()
{
    sockaddr_in a{};
    int fd = boundUdp(&a);
    ::close(fd);
    return ntohs(a.sin_port);
}

// User plus system time of the whole process, every thread included. A difference of two readings
// therefore covers both ends of a transfer and, on lossy runs, the relay's thread as well.
double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Forwards datagrams between a client side and a server, dropping a share of
// them in each direction.
class LossyRelay
{
public:
    LossyRelay(const sockaddr_in& server, double loss) : mServer(server), mLoss(loss)
    {
        mFront = boundUdp(&mFrontAddress);
        mBack = boundUdp(&mBackAddress);
        // Started last: run() polls both descriptors from its first pass, and callers read front()
        // and back() as soon as the constructor returns.
        mThread = std::thread([this] { run(); });
    }
    ~LossyRelay()
    {
        // The order matters: the flag ends the loop, the join waits for run() to leave, and only
        // then are the descriptors closed, so the thread never polls a closed one. The 10 ms poll
        // timeout bounds the wait on an idle relay.
        mStop = true;
        mThread.join();
        ::close(mFront);
        ::close(mBack);
    }
    const sockaddr_in& front() const { return mFrontAddress; } // where the client connects
    const sockaddr_in& back() const { return mBackAddress; }   // where the server sees it from

private:
    void run()
    {
        // The fixed seed gives each relay the same sequence of rolls; which datagram meets which
        // roll still depends on arrival order.
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> roll(0, 1);
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
        // short.
        std::vector<char> buf(65536);
        sockaddr_in client{};
        bool haveClient = false;
        while (!mStop)
        {
            pollfd p[2] = {{mFront, POLLIN, 0}, {mBack, POLLIN, 0}};
            // A timeout or an error both go back to the loop condition, which is where mStop is
            // noticed.
            if (::poll(p, 2, 10) <= 0)
                continue;
            if (p[0].revents & POLLIN)
            {
                // recvfrom overwrites the length, so it is set afresh for each datagram.
                socklen_t len = sizeof client;
                ssize_t n = ::recvfrom(mFront, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
                haveClient = true;
                // Rolls lie in [0, 1): with a loss of 0.05 a roll of 0.03 drops the datagram and
                // 0.05 or more forwards it. Sending from mBack makes the server see back() as its
                // peer.
                if (n > 0 && roll(rng) >= mLoss)
                    ::sendto(mBack, buf.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(&mServer), sizeof mServer);
            }
            if (p[1].revents & POLLIN)
            {
                ssize_t n = ::recv(mBack, buf.data(), buf.size(), 0);
                // Replies go to whichever address last wrote to the front socket; until one has,
                // there is nowhere to send them.
                if (n > 0 && haveClient && roll(rng) >= mLoss)
                    ::sendto(mFront, buf.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
        }
    }

    sockaddr_in mServer;
    double mLoss;
    int mFront, mBack;
    sockaddr_in mFrontAddress{}, mBackAddress{};
    // Atomic because the destroying thread sets it while run() reads it.
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

struct Result
{
    double seconds = 0;
    double cpu = 0;
    std::int64_t packets = 0;
    std::int64_t retransmissions = 0;
    bool ok = false;
    double closeSeconds = 0; // the receiving end's close, when it closes at once
};

// With `closeAtOnce` the receiving end closes as soon as recvfile returns, as
// the file channel does, while the sender may still await its last ACK.
Result udtTransfer(int segment, std::int64_t bytes, double loss, bool closeAtOnce = false)
{
    std::string payload(static_cast<std::size_t>(bytes), 'u');
    sockaddr_in serverAddr = loopback(freePort());
    std::unique_ptr<LossyRelay> relay;
    // Lossless runs go direct, so their figures carry no extra hop and no relay CPU.
    if (loss > 0)
        relay = std::make_unique<LossyRelay>(serverAddr, loss);
    sockaddr_in clientAddr = loopback(freePort());
    // The listener is told which peer to expect: through a relay that is the relay's back socket,
    // otherwise the client's own address.
    const sockaddr_in& expected = relay ? relay->back() : clientAddr;
    const sockaddr_in& target = relay ? relay->front() : serverAddr;

    int listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    UDT::setsockopt(listener, 0, UdtOption::MaxSegmentSize, &segment, sizeof segment);
    UDT::bind(listener, reinterpret_cast<const sockaddr*>(&serverAddr), 16);
    UDT::listen(listener, 1, reinterpret_cast<const sockaddr*>(&expected));

    Result r;
    std::int64_t sent = -1;
    int accepted = -1;
    // The accepting side is the one that sends. It runs on its own thread so that accept and
    // connect, then sendfile and recvfile, can proceed together.
    std::thread sender([&] {
        accepted = UDT::accept(listener, nullptr, nullptr);
        UDT::close(listener, false);
        std::istringstream in(payload);
        std::int64_t offset = 0;
        sent = UDT::sendfile(accepted, in, offset, bytes, 366000);
    });
    int client = UDT::socket(AF_INET, SOCK_STREAM, 0);
    UDT::setsockopt(client, 0, UdtOption::MaxSegmentSize, &segment, sizeof segment);
    UDT::connect(client, reinterpret_cast<const sockaddr*>(&target), 16,
                 reinterpret_cast<const sockaddr*>(&clientAddr));

    std::ostringstream out;
    // Read after connect has returned, which keeps connection setup on this side out of the
    // figures.
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::int64_t offset = 0;
    std::int64_t received = UDT::recvfile(client, out, offset, bytes, 7320000);
    if (closeAtOnce)
    {
        auto c0 = std::chrono::steady_clock::now();
        UDT::close(client, true);
        r.closeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    }
    // The join comes before `sent` and `accepted` are read. The time taken next thus includes any
    // wait of the sender for its last acknowledgement and, with closeAtOnce, the close above.
    sender.join();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpuSeconds() - cpu0;
    UdtTransferStats s{};
    // Read from the sending end, while its socket is still open.
    UDT::perfmon(accepted, &s, false);
    r.packets = s.packetsSentTotal;
    r.retransmissions = s.retransmissionsTotal;
    // Both ends must report the full length and the content must match, so a file that arrived
    // whole but was not confirmed to the sender counts as failed.
    r.ok = received == bytes && sent == bytes && out.str() == payload;
    if (!closeAtOnce)
        UDT::close(client, true);
    UDT::close(accepted, true);
    return r;
}

// Leaves the packet and retransmission counts at zero. The clocks start before the connection is
// made, so setup is included here.
Result tcpTransfer(std::int64_t bytes)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(listener, 1);
    Result r;
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::thread sender([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        std::vector<char> block(366000, 't');
        for (std::int64_t done = 0; done < bytes;)
        {
            // The last block is shorter: 1 GiB in full blocks of 366000 is 2933 blocks and a
            // remainder of 263824 bytes.
            std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), bytes - done));
            ssize_t w = ::send(fd, block.data(), n, 0);
            if (w <= 0)
                break;
            done += w;
        }
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<char> buf(1 << 20);
    std::int64_t got = 0;
    // Ends when the sender closes its socket; if that happened early, the byte count falls short
    // and `ok` stays false.
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
        got += n;
    sender.join();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpuSeconds() - cpu0;
    r.ok = got == bytes;
    ::close(fd);
    ::close(listener);
    return r;
}

void report(const char* name, int segment, std::int64_t bytes, const Result& r)
{
    double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    int payload = segment - 36;
    // For segment 1024 the payload is 988 bytes, so the cap is 200 * 988 / 1048576, about 0.188
    // MB/s, and 1 MB needs at least 5.3 s. Segment 65535 gives about 12.5 MB/s, hence the 20 MB
    // cases: 1 MB would be over in 0.08 s.
    double cap = 200.0 * payload / (1024.0 * 1024.0);
    std::printf("%-34s %7.2f MB %7.2f s %8.3f MB/s %7.1f pkt/s  cap %7.3f MB/s (%3.0f%%)  %6.1f ms CPU/MB  %5lld resent %s\n",
                name, mb, r.seconds, mb / r.seconds, static_cast<double>(r.packets) / r.seconds, cap,
                100.0 * (mb / r.seconds) / cap, 1000.0 * r.cpu / mb, static_cast<long long>(r.retransmissions),
                r.ok ? "" : "INCOMPLETE");
    std::fflush(stdout);
}

} // namespace

int main()
{
    // The library announces connections on standard output; keep the table apart.
    std::printf("Reliable-UDP on loopback (cap: 200 packets/s of the payload size)\n");
    struct Case
    {
        const char* name;
        int segment;
        std::int64_t bytes;
        double loss;
    } cases[] = {
        {"segment 1024 (file channel)", 1024, 1 << 20, 0},
        {"segment 1024, 5% loss", 1024, 1 << 20, 0.05},
        {"segment 1500 (default)", 1500, 1 << 20, 0},
        {"segment 65535", 65535, 20 << 20, 0},
        {"segment 65535, 5% loss", 65535, 20 << 20, 0.05},
    };
    for (const Case& c : cases)
        report(c.name, c.segment, c.bytes, udtTransfer(c.segment, c.bytes, c.loss));

    // Small files through a lossy path, the receiving end closing at once: how
    // often the sender still hears that everything arrived, and how long the
    // receiving close waits for the confirmation of its last ACK.
    {
        const int runs = 20;
        const std::int64_t bytes = 20000;
        int ok = 0;
        std::vector<double> closeMs;
        for (int i = 0; i < runs; ++i)
        {
            Result r = udtTransfer(1024, bytes, 0.15, true);
            ok += r.ok;
            closeMs.push_back(1000.0 * r.closeSeconds);
        }
        // The indexes below need sorted values: with 20 runs the median is element 10 (the upper
        // of the middle two), the 90th percentile element 18 and the maximum element 19.
        // Incomplete runs are included.
        std::sort(closeMs.begin(), closeMs.end());
        std::printf("%-34s %d of %d whole and reported so; receiving close median %.0f ms, 90th %.0f ms, max %.0f ms\n",
                    "20 KB, 15% loss, receiver closes", ok, runs, closeMs[runs / 2], closeMs[runs * 9 / 10],
                    closeMs.back());
        std::fflush(stdout);
    }

    std::int64_t tcpBytes = 1ll << 30;
    Result t = tcpTransfer(tcpBytes);
    double mb = static_cast<double>(tcpBytes) / (1024.0 * 1024.0);
    std::printf("%-34s %7.2f MB %7.2f s %8.1f MB/s  %6.2f ms CPU/MB %s\n", "TCP on loopback", mb, t.seconds,
                mb / t.seconds, 1000.0 * t.cpu / mb, t.ok ? "" : "INCOMPLETE");
    return 0;
}
