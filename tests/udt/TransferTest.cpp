// Whole transfers between two endpoints in one process, over loopback UDP and
// through the in-memory transport with loss, duplication and reordering. The
// sending side listens and accepts, the receiving side connects, as the file
// channel uses the library.

#include "UdtTestSupport.h"

#include "base/Md5.h"
#include "udt/udt.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <string>

using namespace udttest;

namespace {

struct TransferSetup
{
    int segmentSize = 1500;
    int sendBlock = 366000;
    int receiveBlock = 7320000;
    MemoryLink* link = nullptr; // transport mode when set
};

struct Outcome
{
    std::int64_t sent = -2;
    int sendError = 0;
    std::int64_t received = -2;
    int receiveError = 0;
    std::string data;
    UdtTransferStats senderStats{};
    UdtTransferStats receiverStats{};
};

int newSocket(int segmentSize)
{
    int id = UDT::socket(AF_INET, SOCK_STREAM, 0);
    UDT::setsockopt(id, 0, UdtOption::MaxSegmentSize, &segmentSize, sizeof segmentSize);
    return id;
}

Outcome transfer(const std::string& payload, const TransferSetup& setup)
{
    Outcome out;
    sockaddr_in senderAddr = loopback(freePort());
    sockaddr_in receiverAddr = loopback(freePort());

    int listener = newSocket(setup.segmentSize);
    EXPECT_EQ(UDT::bind(listener, sa(setup.link ? loopback(0) : senderAddr), 16), 0);
    if (setup.link)
        UDT::setTransport(listener, &setup.link->a);
    EXPECT_EQ(UDT::listen(listener, 1, sa(receiverAddr)), 0);

    auto sender = std::async(std::launch::async, [&] {
        int id = UDT::accept(listener, nullptr, nullptr);
        if (id < 0)
        {
            out.sendError = UDT::getLastErrorCode();
            return -1;
        }
        UDT::close(listener, false);
        std::istringstream in(payload);
        std::int64_t offset = 0;
        std::int64_t size = static_cast<std::int64_t>(payload.size());
        out.sent = UDT::sendfile(id, in, offset, size, setup.sendBlock);
        if (out.sent < 0)
            out.sendError = UDT::getLastErrorCode();
        return id;
    });

    int receiver = newSocket(setup.segmentSize);
    if (setup.link)
        UDT::setTransport(receiver, &setup.link->b);
    std::ostringstream sink;
    if (UDT::connect(receiver, sa(senderAddr), 16, setup.link ? nullptr : sa(receiverAddr)) == 0)
    {
        std::int64_t offset = 0;
        std::int64_t size = static_cast<std::int64_t>(payload.size());
        out.received = UDT::recvfile(receiver, sink, offset, size, setup.receiveBlock);
        if (out.received < 0)
            out.receiveError = UDT::getLastErrorCode();
    }
    else
    {
        out.receiveError = UDT::getLastErrorCode();
    }
    // The receiver closes at once, as the file channel does, while the sender
    // may still wait for its last acknowledgement. (An empty file has none to
    // wait for; closing before the sender has even looked at the connection
    // would only make its zero-byte send see a broken one.)
    UDT::perfmon(receiver, &out.receiverStats, false);
    if (!payload.empty())
        UDT::close(receiver, true);
    int accepted = sender.get();
    if (payload.empty())
        UDT::close(receiver, true);
    out.data = sink.str();
    if (accepted >= 0)
    {
        UDT::perfmon(accepted, &out.senderStats, false);
        UDT::close(accepted, true);
    }
    return out;
}

struct SizeCase
{
    const char* name;
    std::size_t bytes;
    TransferSetup setup;
};

void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdtTransferSizes : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(UdtTransferSizes, ArriveWholeOverLoopback)
{
    const SizeCase& c = GetParam();
    std::string payload = randomBytes(c.bytes, static_cast<std::uint32_t>(c.bytes));
    Outcome o = transfer(payload, c.setup);
    EXPECT_EQ(o.sent, static_cast<std::int64_t>(c.bytes)) << o.sendError;
    EXPECT_EQ(o.received, static_cast<std::int64_t>(c.bytes)) << o.receiveError;
    EXPECT_EQ(vx::md5Hex(o.data), vx::md5Hex(payload));
    if (c.bytes > 0)
    {
        EXPECT_GE(o.senderStats.packetsSentTotal, static_cast<std::int64_t>(c.bytes / 65535 + 1));
        EXPECT_GT(o.receiverStats.acksSentTotal, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, UdtTransferSizes,
    ::testing::Values(
        SizeCase{"Empty", 0, {}},
        SizeCase{"OnePacket", 1000, {}},
        // The file channel's own settings: segment 1024, blocks of 366000 and
        // 7320000 bytes; short packets end each sending block.
        SizeCase{"FileChannelSettings", 380000, {1024, 366000, 7320000, nullptr}},
        // Receive blocks smaller than the file: several caller buffers in turn.
        SizeCase{"ManyReceiveBlocks", 300000, {9000, 50000, 70001, nullptr}},
        // Large segments keep 10 MB to about 160 packets.
        SizeCase{"TenMegabytes", 10 * 1024 * 1024, {65535, 366000, 7320000, nullptr}}),
    [](const auto& info) { return std::string(info.param.name); });

struct LossCase
{
    const char* name;
    Impairment impairment;
};

void PrintTo(const LossCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdtLossyTransport : public ::testing::TestWithParam<LossCase>
{
};

TEST_P(UdtLossyTransport, LosesNoData)
{
    const LossCase& c = GetParam();
    MemoryLink link(c.impairment, 7);
    // About 140 packets; 100000-byte blocks of a 3964-byte payload make every
    // 26th packet a short one.
    std::string payload = randomBytes(550000, 99);
    Outcome o = transfer(payload, TransferSetup{4000, 100000, 250000, &link});
    EXPECT_EQ(o.sent, 550000) << o.sendError;
    EXPECT_EQ(o.received, 550000) << o.receiveError;
    EXPECT_EQ(vx::md5Hex(o.data), vx::md5Hex(payload));
    // Every data packet lost on the way was sent again.
    if (link.dataDropped(0) > 0)
    {
        EXPECT_GE(o.senderStats.retransmissionsTotal, link.dataDropped(0));
    }
    // No hole punching through a transport.
    for (const auto& d : link.sentBy(0))
        ASSERT_FALSE(d.size() >= 4 && static_cast<unsigned char>(d[0]) == 0xF0);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, UdtLossyTransport,
    ::testing::Values(LossCase{"Clean", {0, 0, 0}}, LossCase{"Drop2", {0.02, 0, 0}}, LossCase{"Drop10", {0.10, 0, 0}},
                      LossCase{"Duplicate10", {0, 0.10, 0}}, LossCase{"Reorder10", {0, 0, 0.10}},
                      LossCase{"All5", {0.05, 0.05, 0.05}}, LossCase{"All10", {0.10, 0.10, 0.10}}),
    [](const auto& info) { return std::string(info.param.name); });

sockaddr_in6 loopback6(std::uint16_t port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return a;
}

std::uint16_t freePort6()
{
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a = loopback6(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        ::close(fd);
        return 0;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin6_port);
}

TEST(UdtTransferIpv6, AFileCrossesTheIpv6Loopback)
{
    std::uint16_t senderPort = freePort6();
    if (senderPort == 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    sockaddr_in6 senderAddr = loopback6(senderPort);
    sockaddr_in6 receiverAddr = loopback6(freePort6());
    auto sa6 = [](const sockaddr_in6& a) { return reinterpret_cast<const sockaddr*>(&a); };
    std::string payload = randomBytes(50000, 6);

    int listener = UDT::socket(AF_INET6, SOCK_STREAM, 0);
    EXPECT_EQ(UDT::bind(listener, sa6(senderAddr), 16), -1); // an IPv6 address is 28 bytes long
    ASSERT_EQ(UDT::bind(listener, sa6(senderAddr), 28), 0);
    ASSERT_EQ(UDT::listen(listener, 1, sa6(receiverAddr)), 0);
    auto sender = std::async(std::launch::async, [&] {
        sockaddr_in6 peer{};
        int length = 0;
        int id = UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
        EXPECT_EQ(length, 28);
        EXPECT_EQ(peer.sin6_port, receiverAddr.sin6_port);
        UDT::close(listener, false);
        std::istringstream in(payload);
        std::int64_t offset = 0, size = static_cast<std::int64_t>(payload.size());
        std::int64_t sent = UDT::sendfile(id, in, offset, size, 366000);
        return std::make_pair(id, sent);
    });
    int receiver = UDT::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_EQ(UDT::connect(receiver, sa6(senderAddr), 28, sa6(receiverAddr)), 0);
    std::ostringstream sink;
    std::int64_t offset = 0, size = static_cast<std::int64_t>(payload.size());
    EXPECT_EQ(UDT::recvfile(receiver, sink, offset, size, 7320000), size);
    auto [id, sent] = sender.get();
    EXPECT_EQ(sent, size);
    EXPECT_TRUE(sink.str() == payload);
    UDT::close(receiver, true);
    UDT::close(id, true);
}

} // namespace
