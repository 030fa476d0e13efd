// File transfers through two file channels with the channel's own settings
// (segment 1024, send blocks of 366000 bytes): directly on loopback, over a
// path that loses 5 % of the datagrams each way, and through the relay and
// the fake tunnel server. Prints the throughput, the packets per second
// against the library's pacing cap and the CPU time of the whole process per
// megabyte moved.
//
//   build/bench/filetransfer/bench_filetransfer [megabytes]

#include "FakeTunnelServer.h"
#include "tests/peers/process/TempDir.h"
#include "tests/udt/UdtTestSupport.h"
#include "velmar/useragent/IUserAgent.h"
#include "velmar/useragent/filemedia/FileChannelListener.h"
#include "velmar/useragent/filemedia/UdtFileMedia.h"
#include "velmar/useragent/relay/ExternalTunnel.h"

#include "base/Log.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Velmar::FileInfo;

// User plus system time since the process started, so the difference of two calls charges a
// transfer with the work of both channels, the relays and the sampling thread alike.
double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Seconds and microseconds are summed apart: 1 s + 2 s and 600000 + 700000 microseconds give 3
    // + 1.3 = 4.3.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts the end of a transfer; the other operations are not called by channels.
class Ends : public Velmar::FileChannelListener
{
public:
    void onFileFinished(const std::string&, const FileInfo&) override { end(true); }
    void onFileFinishedByPeer(const std::string&, const FileInfo&) override { end(true); }
    void onFileTransferError(const std::string&, const FileInfo&) override { end(false); }

    // Sender and receiver report to the same listener, so a transfer is over at two ends, whether
    // good or failed.
    bool done() const { return mEnded.load() >= 2; }
    bool waitBoth()
    {
        while (mEnded.load() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return mFailed.load() == 0;
    }

private:
    void end(bool ok)
    {
        // The failure is counted before the end, so a waiter that sees the second end also sees
        // the failure.
        if (!ok)
            ++mFailed;
        ++mEnded;
    }
    std::atomic<int> mEnded{0};
    std::atomic<int> mFailed{0};
};

// Selects the factory's tunnel mode, whether a lossy relay is put between the channels, and the
// cap the packet rate is compared with.
enum class Path
{
    Direct,
    Lossy,
    Tunnel,
};

// Moves the source file once between two fresh channels and prints one result line. The relay may
// be null except for Path::Tunnel, and must outlive the call.
void run(const char* name, Path path, std::int64_t bytes, const std::string& source, vxtest::TempDir& dir,
         Velmar::ExternalTunnel* relay)
{
    Velmar::UdtFileMediaFactory factory(relay);
    factory.setReceiveFolder(dir.path() + "/incoming");
    factory.setTunnelMode(path == Path::Tunnel);
    // Declared ahead of the channels, which hold its address, so it is destroyed after them.
    Ends ends;
    std::uint16_t sp = 0, rp = 1;
    std::unique_ptr<Velmar::IFileMediaChannel> sender(factory.createChannel("127.0.0.1", 40000, 41000, &sp, &ends));
    std::unique_ptr<Velmar::IFileMediaChannel> receiver(
        factory.createChannel("127.0.0.1", 40000, 41000, &rp, &ends));
    // A port left at 0 means that channel has none, and the path is skipped without a result.
    if (sp == 0 || rp == 0)
    {
        std::printf("%s: no ports\n", name);
        return;
    }
    std::mt19937 rng(7);
    std::mutex rngLock;
    std::unique_ptr<udttest::UdpRelay> lossy;
    int receiverCalls = sp;
    if (path == Path::Lossy)
    {
        // The relay stands in front of the sender's port, and the callback returns true to drop a
        // datagram. Both directions draw from one generator, hence the lock.
        lossy = std::make_unique<udttest::UdpRelay>(
            udttest::loopback(sp), [&](udttest::UdpRelay::Direction, const char*, int) {
                std::lock_guard<std::mutex> lock(rngLock);
                return std::uniform_real_distribution<double>(0, 1)(rng) < 0.05;
            });
        // The receiver now calls the relay instead of the sender's own port; on the other paths it
        // keeps sp.
        receiverCalls = ntohs(lossy->front().sin_port);
    }
    sender->setRemote("127.0.0.1", rp);
    receiver->setRemote("127.0.0.1", receiverCalls);
    sender->setFileInfo(FileInfo("bench.bin", source, bytes));
    receiver->setFileInfo(FileInfo("bench.bin", "", bytes));

    // Both clocks are read before either channel starts, so connection setup counts in the
    // figures.
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    receiver->startReceiving();
    sender->startSending();
    // The sender's counters, read until its end.
    UdtTransferStats stats{};
    std::thread watch([&] {
        while (!ends.done())
        {
            UdtTransferStats s{};
            // A failed query leaves the last good sample in place, so the counters survive the
            // sender's end. They can lag the true totals by about one 20 ms pause.
            if (sender->progress(&s))
                stats = s;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool ok = ends.waitBoth();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    // Joined after the times are taken, so the thread's last sleep is not measured, and before
    // stats is read, which it writes without a lock.
    watch.join();
    const double mb = static_cast<double>(bytes) / 1e6;
    const auto packets = static_cast<double>(stats.packetsSentTotal);
    // For example, 100 packets/s is 50 % of the cap of 200, while 50 packets/s through the tunnel
    // is about 75 % of 66.7.
    const double capShare = packets / seconds / (path == Path::Tunnel ? 66.7 : 200.0);
    std::printf("%-22s %6.2f MB %7.1f s %8.3f MB/s %6.0f packets/s (%3.0f %% of the cap) %6.0f retransmitted  "
                "CPU %.2f s/MB%s\n",
                name, mb, seconds, mb / seconds, packets / seconds, capShare * 100.0,
                static_cast<double>(stats.retransmissionsTotal), cpu / mb, ok ? "" : "  FAILED");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    vx::Log::initialize(vx::Log::Cerr, vx::Log::Warning, "bench_filetransfer");
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 2.0;
    // Megabytes are decimal here: 2.5 becomes 2500000 bytes.
    const auto bytes = static_cast<std::int64_t>(megabytes * 1e6);
    vxtest::TempDir dir;
    const std::string source = dir.file("source.bin");
    {
        // The enclosing block closes the stream, so the whole file is written out before a sender
        // opens it.
        std::ofstream out(source, std::ios::binary);
        out << udttest::randomBytes(static_cast<std::size_t>(bytes), 1);
    }
    std::printf("file channel, segment %d bytes (payload %d), %.2f MB per transfer\n", Velmar::kFileSegmentSize,
                Velmar::kFileSegmentSize - 36, megabytes);
    run("direct", Path::Direct, bytes, source, dir, nullptr);
    run("direct, 5 % loss", Path::Lossy, bytes, source, dir, nullptr);

    vxtest::FakeTunnelServer server;
    Velmar::ExternalTunnel relay;
    relay.setLocalPort(0);
    relay.setSipStackAddress("127.0.0.1", 9);
    relay.setSipProxyUri(vx::Uri("sip:127.0.0.1:9090"));
    relay.init("127.0.0.1", server.tcpPort(), false, "", 0, "", "");
    relay.setSelectTimeout(30);
    relay.start(1);
    // Without a login the tunnel line is replaced by a message; the two direct results are already
    // printed and the exit code stays 0.
    if (vxtest::FakeTunnelServer::waitFor([&] { return relay.state() == Velmar::kTunnelLoggedIn; }, 20000))
        run("tunnel (TCP)", Path::Tunnel, bytes, source, dir, &relay);
    else
        std::printf("tunnel: the relay did not log in\n");
    // Reached on both branches, after run() has destroyed the channels that used the relay.
    relay.shutdown();
    return 0;
}
