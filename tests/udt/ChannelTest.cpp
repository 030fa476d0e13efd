/*
 * Exercises UdtChannel over loopback against a raw UDP socket, checking how datagrams become
 * packets and back. The tests cover payload lengths and refused sizes on receipt, the byte order
 * of control words in both directions, and a plugged transport that takes over from the UDP
 * socket. A packet's length serves both ways: the caller sets it to the room offered and a receive
 * overwrites it, so it is set again before each call.
 */
#include "UdtTestSupport.h"

#include "udt/UdtChannel.h"

#include <gtest/gtest.h>

#include <vector>

using namespace udttest;

namespace {

// The channels are opened on port 0, so the port the system chose has to be asked for before a
// peer can send to them.
sockaddr_in ownAddress(const UdtChannel& c)
{
    sockaddr_in a{};
    c.ownAddress(reinterpret_cast<sockaddr*>(&a));
    return a;
}

TEST(UdtChannel, ReceiveFromSplitsDatagramsAndReportsRunts)
{
    UdtChannel ch(AF_INET);
    sockaddr_in local = loopback(0);
    ch.open(sa(local));
    sockaddr_in me = ownAddress(ch);
    RawUdp peer;

    // The result counts the whole datagram and the length only what follows the 8-byte header: 996
    // gives 988. A runt of 5 bytes still returns 5, so only its length of 0 tells that there is no
    // payload. 1100 bytes exceed 988 + 8 and give 0 for both.
    struct Case
    {
        std::size_t bytes; // datagram size
        int capacity;      // payload room offered
        int result;        // recvFrom's return
        int length;        // packet length afterwards
    } cases[] = {
        {5, 988, 5, 0},          // a runt
        {8, 988, 8, 0},          // header alone
        {996, 988, 996, 988},    // a full packet of segment size 1024
        {9001, 8993, 9001, 8993}, // beyond the work size: a temporary buffer
        {1100, 988, 0, 0},       // larger than this end accepts
    };
    for (const Case& c : cases)
    {
        std::vector<char> d(c.bytes);
        for (std::size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<char>(i * 7);
        // The top bit of the first byte marks a control packet; 0x12 has it clear.
        d[0] = 0x12; // a data packet
        peer.sendBytes(me, d.data(), d.size());
        std::vector<char> room(static_cast<std::size_t>(c.capacity));
        UdtPacket p;
        p.payload = room.data();
        p.length = c.capacity;
        sockaddr_in from{};
        EXPECT_EQ(ch.recvFrom(p, reinterpret_cast<sockaddr*>(&from)), c.result) << c.bytes;
        EXPECT_EQ(p.length, c.length) << c.bytes;
        if (c.length > 0)
        {
            EXPECT_EQ(from.sin_port, peer.address().sin_port);
            EXPECT_EQ(std::vector<char>(room.begin(), room.begin() + c.length),
                      std::vector<char>(d.begin() + 8, d.end()));
        }
    }
    // Nothing waiting: the 1 ms time-out gives a negative result.
    UdtPacket p;
    std::vector<char> room(64);
    p.payload = room.data();
    p.length = 64;
    sockaddr_in from{};
    EXPECT_LT(ch.recvFrom(p, reinterpret_cast<sockaddr*>(&from)), 0);
    EXPECT_LT(p.length, 0);
}

TEST(UdtChannel, ConnectedSendAndReceiveConvertControlWords)
{
    UdtChannel ch(AF_INET);
    sockaddr_in local = loopback(0);
    ch.open(sa(local));
    RawUdp peer;
    ch.connect(sa(peer.address()));

    std::int32_t ack[5] = {7, 8, 9, 10, 11};
    UdtPacket p;
    // 20 bytes are the five words of ack. After the two header words they make seven on the wire,
    // so ack[0] arrives as w[2] and ack[4] as w[6].
    p.makeControl(UdtControlType::Ack, 3, ack, 20);
    ch.send(p);
    auto w = peer.receive(1000);
    ASSERT_EQ(w.size(), 7u);
    EXPECT_EQ(w[0], 0xA0000003u);
    EXPECT_EQ(w[2], 7u);
    EXPECT_EQ(w[6], 11u);
    EXPECT_EQ(ack[0], 7); // the packet itself stays in host order

    // Two header words and three of payload, hence the length of 12 below. The second payload word
    // has its top bit set, which must survive the conversion.
    peer.sendTo(ownAddress(ch), {0xB0000000u, 0, 100, 0x80000000u | 200, 300});
    std::vector<char> room(64);
    UdtPacket in;
    in.payload = room.data();
    // About a second in all. The length is restored on each pass because a time-out leaves it
    // negative.
    for (int i = 0; i < 1000; ++i)
    {
        in.length = 64;
        ch.recv(in); // 1 ms time-out per call
        if (in.length > 0)
            break;
    }
    ASSERT_EQ(in.length, 12);
    EXPECT_EQ(in.type(), UdtControlType::Nak);
    EXPECT_EQ(in.words()[0], 100);
    EXPECT_EQ(static_cast<std::uint32_t>(in.words()[1]), 0x80000000u | 200);
}

TEST(UdtChannel, APluggedTransportCarriesEveryDatagramInstead)
{
    UdtChannel ch(AF_INET);
    sockaddr_in local = loopback(0);
    ch.open(sa(local));
    RawUdp peer;
    CaptureTransport t;
    ch.plug(&t);
    ch.plug(nullptr); // null changes nothing
    EXPECT_EQ(ch.transport(), &t);

    ch.connect(sa(peer.address()));
    sockaddr_in remote{};
    // No peer address is known because connect left the socket unconnected once a transport was
    // plugged.
    EXPECT_FALSE(ch.peerAddress(reinterpret_cast<sockaddr*>(&remote))); // the UDP socket was left alone

    UdtPacket p;
    p.makeControl(UdtControlType::KeepAlive);
    ch.send(p);
    // The explicit address makes no difference here: this packet goes to the transport too.
    ch.sendTo(p, sa(peer.address()));
    char data[3] = {'a', 'b', 'c'};
    UdtPacket d;
    d.makeData(42, 9, data, 3);
    ch.send(d);
    auto sent = t.take();
    ASSERT_EQ(sent.size(), 3u);
    // A keep-alive has no content but still carries one word after the header, 8 + 4 bytes; the
    // data packet is 8 + 3.
    EXPECT_EQ(sent[0].size(), 12u);
    EXPECT_EQ(sent[2].size(), 11u);
    // The header is in network order, so the low byte of the first word, the sequence number 42,
    // comes fourth.
    EXPECT_EQ(sent[2][3], 42);
    EXPECT_EQ(std::string(sent[2].begin() + 8, sent[2].end()), "abc");
    // Loopback delivery is immediate: nothing reached the peer's socket.
    EXPECT_TRUE(peer.receive(0).empty());
}

} // namespace
