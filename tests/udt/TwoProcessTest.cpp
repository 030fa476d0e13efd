// Transfers between this process and a second one (udt_peer) on loopback, in
// both directions, and a peer that stops mid-transfer.

#include "UdtTestSupport.h"

#include "base/Md5.h"
#include "tests/peers/process/Subprocess.h"
#include "tests/peers/process/TempDir.h"
#include "udt/udt.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace udttest;
using vxtest::TempDir;

namespace {

// Reads raw bytes through stream buffer iterators, so whitespace and newlines survive. A file that
// cannot be opened gives an empty string, which then fails the caller's digest comparison.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& data)
{
    // The temporary stream is closed at the end of this statement, so the data is written out
    // before a child process is started on the file.
    std::ofstream(path, std::ios::binary) << data;
}

constexpr int kSegment = 65535; // 10 MB in about 160 packets
constexpr std::int64_t kSize = 10 * 1024 * 1024;

TEST(UdtTwoProcesses, APeerProcessReceivesTenMegabytes)
{
    TempDir dir;
    std::string payload = randomBytes(kSize, 21);
    // Both ports are chosen up front because each side has to name the other's: listen and connect
    // here take both addresses, and the child gets both numbers.
    std::uint16_t ours = freePort();
    std::uint16_t theirs = freePort();

    int listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    int segment = kSegment;
    UDT::setsockopt(listener, 0, UdtOption::MaxSegmentSize, &segment, sizeof segment);
    sockaddr_in local = loopback(ours);
    sockaddr_in peer = loopback(theirs);
    ASSERT_EQ(UDT::bind(listener, sa(local), 16), 0);
    // Listening starts before the child does, so its connection attempt finds a listener.
    ASSERT_EQ(UDT::listen(listener, 1, sa(peer)), 0);

    vxpeer::Subprocess child({UDT_PEER_PATH, "recv", std::to_string(theirs), std::to_string(ours), dir.file("out"),
                 std::to_string(kSegment), "7320000", std::to_string(kSize)});
    ASSERT_TRUE(child.started());
    int id = UDT::accept(listener, nullptr, nullptr);
    ASSERT_GT(id, 0);
    UDT::close(listener, false);
    std::istringstream in(payload);
    std::int64_t offset = 0, size = kSize;
    // In blocks of 366000 the 10485760 bytes make 28 full blocks and a last one of 237760.
    EXPECT_EQ(UDT::sendfile(id, in, offset, size, 366000), kSize) << UDT::getLastErrorMessage();
    // The child must have ended before its output file is read, and the connection stays open
    // until then.
    EXPECT_EQ(child.wait(60000), 0);
    UDT::close(id, true);
    EXPECT_EQ(vx::md5Hex(readFile(dir.file("out"))), vx::md5Hex(payload));
}

// The roles are swapped here: the child listens and sends, this process connects and receives.
TEST(UdtTwoProcesses, APeerProcessSendsTenMegabytes)
{
    TempDir dir;
    std::string payload = randomBytes(kSize, 22);
    writeFile(dir.file("in"), payload);
    std::uint16_t ours = freePort();
    std::uint16_t theirs = freePort();

    vxpeer::Subprocess child({UDT_PEER_PATH, "send", std::to_string(theirs), std::to_string(ours), dir.file("in"),
                 std::to_string(kSegment), "366000"});
    ASSERT_TRUE(child.started());
    int id = UDT::socket(AF_INET, SOCK_STREAM, 0);
    int segment = kSegment;
    UDT::setsockopt(id, 0, UdtOption::MaxSegmentSize, &segment, sizeof segment);
    sockaddr_in local = loopback(ours);
    sockaddr_in peer = loopback(theirs);
    // Nothing waits for the child to be listening, so connect has to bridge its start-up. The
    // local address is given because the child was told to expect this port.
    ASSERT_EQ(UDT::connect(id, sa(peer), 16, sa(local)), 0) << UDT::getLastErrorMessage();
    std::ostringstream out;
    std::int64_t offset = 0, size = kSize;
    // Two receive blocks are needed: 7320000 bytes, then the remaining 3165760.
    EXPECT_EQ(UDT::recvfile(id, out, offset, size, 7320000), kSize) << UDT::getLastErrorMessage();
    // The sender ends once our last acknowledgement reached it; only then close.
    EXPECT_EQ(child.wait(60000), 0);
    UDT::close(id, true);
    EXPECT_EQ(vx::md5Hex(out.str()), vx::md5Hex(payload));
}

TEST(UdtTwoProcesses, ASenderThatFallsSilentFailsTheReceiveWithWhatArrivedWritten)
{
    TempDir dir;
    std::string payload = randomBytes(8 * 1024 * 1024, 23);
    writeFile(dir.file("in"), payload);
    std::uint16_t ours = freePort();
    std::uint16_t theirs = freePort();

    // Segment size 9000: about 940 packets, ten seconds of sending.
    vxpeer::Subprocess child({UDT_PEER_PATH, "send", std::to_string(theirs), std::to_string(ours), dir.file("in"), "9000",
                 "366000"});
    ASSERT_TRUE(child.started());
    int id = UDT::socket(AF_INET, SOCK_STREAM, 0);
    int segment = 9000;
    UDT::setsockopt(id, 0, UdtOption::MaxSegmentSize, &segment, sizeof segment);
    sockaddr_in local = loopback(ours);
    sockaddr_in peer = loopback(theirs);
    ASSERT_EQ(UDT::connect(id, sa(peer), 16, sa(local)), 0);

    std::ostringstream out;
    // The receive blocks on its own thread so that this one can watch the acknowledgement count
    // and stop the child in the middle of the transfer.
    auto receive = std::async(std::launch::async, [&] {
        std::int64_t offset = 0, size = static_cast<std::int64_t>(payload.size());
        // Small blocks, 84 for the whole payload, let data reach the stream long before the
        // transfer would be complete.
        std::int64_t r = UDT::recvfile(id, out, offset, size, 100000);
        return std::make_pair(r, UDT::getLastErrorCode());
    });
    // Stop the sender once the round-trip estimate and its variance have come
    // down from their initial 500 and 250 ms (the silence that counts as death
    // scales with them): after some 50 acknowledgements.
    for (UdtTransferStats s{}; UDT::perfmon(id, &s, false) == 0 && s.acksSentTotal < 50;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(child.pid(), SIGSTOP);
    // Waits until recvfile gives up on the silent peer. Only after this may the stream be read
    // here, since the other thread writes to it.
    auto [received, error] = receive.get();
    // A broken transfer returns -1 rather than a short count, so the amount that arrived shows
    // only in the stream.
    EXPECT_EQ(received, -1);
    EXPECT_EQ(error, 2001);
    std::string got = out.str();
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), payload.size());
    // What was written must be an unbroken prefix: if 300000 bytes arrived, they equal the first
    // 300000 of the payload, with no gap or reordering.
    EXPECT_TRUE(payload.compare(0, got.size(), got) == 0);
    UDT::close(id, true);
    ::kill(child.pid(), SIGKILL); // a stopped process would not heed a termination request
    // Collects the killed child; its result is not checked because it cannot have exited normally.
    child.wait(10000);
}

} // namespace
