// Whole transfers over real UDP through a relay on loopback that stands for
// the network between the two ends: it loses datagrams, and it changes the
// caller's port as a NAT does. The receiving end closes the moment its file is
// in, as the file channel does, and the sending end must still hear that
// everything arrived.

#include "UdtTestSupport.h"

#include "base/Md5.h"
#include "udt/udt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <sstream>
#include <string>

using namespace udttest;

namespace {

// The file channel's settings.
constexpr int kSegment = 1024;
constexpr int kPayload = kSegment - 36;
constexpr int kSendBlock = 366000;
constexpr int kReceiveBlock = 7320000;

struct Result
{
    std::int64_t sent = -2;
    int sendError = 0;
    std::int64_t received = -2;
    int receiveError = 0;
    std::string data;
};

int newSocket()
{
    int id = UDT::socket(AF_INET, SOCK_STREAM, 0);
    int segment = kSegment;
    UDT::setsockopt(id, 0, UdtOption::MaxSegmentSize, &segment, sizeof segment);
    return id;
}

// The sender listens on `senderAddr` for `expectedPeer`; the receiver, bound to
// `receiverAddr`, calls `callTo` and closes as soon as recvfile returns, while
// the sender may still be waiting for its last acknowledgement.
Result transfer(const std::string& payload, const sockaddr_in& senderAddr, const sockaddr_in& receiverAddr,
                const sockaddr_in& expectedPeer, const sockaddr_in& callTo)
{
    Result r;
    const std::int64_t size = static_cast<std::int64_t>(payload.size());
    int listener = newSocket();
    EXPECT_EQ(UDT::bind(listener, sa(senderAddr), 16), 0);
    EXPECT_EQ(UDT::listen(listener, 1, sa(expectedPeer)), 0);
    auto sender = std::async(std::launch::async, [&] {
        int id = UDT::accept(listener, nullptr, nullptr);
        UDT::close(listener, false);
        if (id < 0)
        {
            r.sendError = UDT::getLastErrorCode();
            return;
        }
        std::istringstream in(payload);
        std::int64_t offset = 0;
        r.sent = UDT::sendfile(id, in, offset, size, kSendBlock);
        if (r.sent < 0)
            r.sendError = UDT::getLastErrorCode();
        UDT::close(id, true);
    });

    int receiver = newSocket();
    std::ostringstream sink;
    if (UDT::connect(receiver, sa(callTo), 16, sa(receiverAddr)) == 0)
    {
        std::int64_t offset = 0;
        r.received = UDT::recvfile(receiver, sink, offset, size, kReceiveBlock);
        if (r.received < 0)
            r.receiveError = UDT::getLastErrorCode();
    }
    else
    {
        r.receiveError = UDT::getLastErrorCode();
        UDT::close(listener, true); // ends the sender's accept
    }
    UDT::close(receiver, true);
    sender.get();
    r.data = sink.str();
    return r;
}

std::uint32_t word(const char* datagram, int index)
{
    std::uint32_t v;
    std::memcpy(&v, datagram + 4 * index, 4);
    return ntohl(v);
}

bool isControl(const char* d, int n, int type)
{
    return n >= 8 && (word(d, 0) & 0x80000000u) != 0 && static_cast<int>((word(d, 0) >> 28) & 7) == type;
}

void expectWhole(const Result& r, const std::string& payload)
{
    const auto size = static_cast<std::int64_t>(payload.size());
    EXPECT_EQ(r.sent, size) << "sender error " << r.sendError;
    EXPECT_EQ(r.received, size) << "receiver error " << r.receiveError;
    EXPECT_EQ(vx::md5Hex(r.data), vx::md5Hex(payload));
}

TEST(UdtLossyPath, TheReceiversLastAcknowledgementIsRepeatedUntilConfirmed)
{
    // The ACK that completes the file is lost twice on its way back.
    const std::string payload = randomBytes(200000, 5);
    const std::int32_t packets = (200000 + kPayload - 1) / kPayload; // one sending block
    std::atomic<std::int64_t> senderIsn{-1};
    std::atomic<int> finalAcksDropped{0};
    const sockaddr_in senderAddr = loopback(freePort());
    UdpRelay relay(senderAddr, [&](UdpRelay::Direction d, const char* p, int n) {
        if (d == UdpRelay::ToCaller && isControl(p, n, 0) && n >= 24)
            senderIsn = word(p, 3);
        if (d == UdpRelay::ToListener && isControl(p, n, 2) && n >= 12 && senderIsn >= 0 &&
            word(p, 2) == static_cast<std::uint32_t>((senderIsn + packets) % (1 << 30)) && finalAcksDropped < 2)
        {
            ++finalAcksDropped;
            return true;
        }
        return false;
    });
    Result r = transfer(payload, senderAddr, loopback(freePort()), relay.back(), relay.front());
    EXPECT_EQ(finalAcksDropped, 2);
    expectWhole(r, payload);
}

TEST(UdtLossyPath, EveryTransferOverAFifteenPercentLossyPathSucceeds)
{
    const std::string payload = randomBytes(20000, 8);
    for (std::uint32_t seed = 1; seed <= 6; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const sockaddr_in senderAddr = loopback(freePort());
        UdpRelay relay(senderAddr, [&rng](UdpRelay::Direction, const char*, int) {
            return std::uniform_real_distribution<double>(0, 1)(rng) < 0.15;
        });
        Result r = transfer(payload, senderAddr, loopback(freePort()), relay.back(), relay.front());
        expectWhole(r, payload);
        EXPECT_GT(relay.dropped(), 0);
    }
}

TEST(UdtLossyPath, ACallerBehindAPortChangingNatConnects)
{
    // The listener is told the caller's own address, as the session
    // negotiated it; the caller's datagrams arrive from the relay's port.
    const std::string payload = randomBytes(50000, 9);
    const sockaddr_in senderAddr = loopback(freePort());
    UdpRelay relay(senderAddr, nullptr);
    const sockaddr_in negotiated = loopback(freePort());
    ASSERT_NE(negotiated.sin_port, relay.back().sin_port);
    Result r = transfer(payload, senderAddr, negotiated, negotiated, relay.front());
    expectWhole(r, payload);
}

} // namespace
