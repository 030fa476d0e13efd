/*
 * Checks how packets are turned into datagram bytes and back, and how sequence numbers compare and
 * count across their wrap, with no socket or connection. The encoding cases build a packet, pass
 * it through one shared helper and compare the bytes with fixed values, so a matching mistake in
 * encoder and decoder cannot hide. The data case also decodes its own datagram, while the
 * handshake case parses a packet straight from memory.
 */
#include "udt/UdtChannel.h"
#include "udt/UdtPacket.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The buffer is sized from the packet's length, so makeControl or makeData must have run first.
std::vector<unsigned char> wire(const UdtPacket& p)
{
    std::vector<unsigned char> out(static_cast<std::size_t>(kUdtHeaderSize + p.length));
    UdtWire::encodeHeader(p, reinterpret_cast<char*>(out.data()));
    UdtWire::encodePayload(p, reinterpret_cast<char*>(out.data()) + kUdtHeaderSize);
    return out;
}

// Shifting single bytes gives the same value on any host byte order; the casts keep a top byte of
// 0x80 or more from overflowing a signed int.
std::uint32_t word0(const std::vector<unsigned char>& d)
{
    return (std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) | (std::uint32_t(d[2]) << 8) | d[3];
}

TEST(UdtPacket, ControlWordsCarryTypeAndAckNumber)
{
    struct Case
    {
        // The expected word has bit 31 set for control, the type in the next three bits and the
        // info at the bottom: type 2 with info 5 gives 0xA0000005.
        UdtControlType type;
        std::int32_t info;
        std::uint32_t word;
        int payload;
    } cases[] = {
        {UdtControlType::Handshake, 0, 0x80000000u, 16},
        {UdtControlType::KeepAlive, 0, 0x90000000u, 4},
        {UdtControlType::Ack, 5, 0xA0000005u, 20},
        {UdtControlType::Nak, 0, 0xB0000000u, 8},
        {UdtControlType::CongestionWarning, 0, 0xC0000000u, 4},
        {UdtControlType::Shutdown, 0, 0xD0000000u, 4},
        {UdtControlType::Ack2, 65535, 0xE000FFFFu, 4},
        {UdtControlType::HolePunch, 0, 0xF0000000u, 4},
    };
    // Five words fill the longest payload, the 20-byte Ack; shorter ones use the front of the
    // array.
    std::int32_t words[5] = {1, 2, 3, 4, 5};
    for (const Case& c : cases)
    {
        UdtPacket p;
        p.makeControl(c.type, c.info, words, c.payload);
        auto d = wire(p);
        EXPECT_EQ(word0(d), c.word) << static_cast<int>(c.type);
        EXPECT_EQ(d.size(), static_cast<std::size_t>(8 + c.payload));
        EXPECT_EQ(p.type(), c.type);
        EXPECT_TRUE(p.isControl());
        // Header word 1 of a control packet is 0; data-less types carry one zero word.
        EXPECT_EQ(d[4] | d[5] | d[6] | d[7], 0);
        if (c.payload == 4)
        {
            // The caller's first word is 1, so zeros here show that it was not copied into the
            // packet.
            EXPECT_EQ(d[8] | d[9] | d[10] | d[11], 0);
        }
    }
}

TEST(UdtPacket, NakPayloadsAreBigEndianWords)
{
    std::int32_t single[] = {100};
    // The top bit marks 100 as the start of a range and the next word is its end.
    std::int32_t range[] = {static_cast<std::int32_t>(100u | 0x80000000u), 200};
    UdtPacket a;
    a.makeControl(UdtControlType::Nak, 0, single, 4);
    UdtPacket b;
    b.makeControl(UdtControlType::Nak, 0, range, 8);
    auto da = wire(a);
    auto db = wire(b);
    EXPECT_EQ(std::vector<unsigned char>(da.begin() + 8, da.end()), (std::vector<unsigned char>{0, 0, 0, 0x64}));
    EXPECT_EQ(std::vector<unsigned char>(db.begin() + 8, db.end()),
              (std::vector<unsigned char>{0x80, 0, 0, 0x64, 0, 0, 0, 0xC8}));
    // Encoding leaves the packet's own words in host order.
    EXPECT_EQ(single[0], 100);
}

TEST(UdtPacket, DataPacketRoundTripsThroughTheWire)
{
    // Segment size 1024: payload 988, a full datagram 996 bytes.
    std::vector<char> payload(988, 'x');
    UdtPacket p;
    // The highest sequence number, 2^30 - 1, still leaves bit 31 clear, which marks a data packet.
    p.makeData(1073741823, 123456, payload.data(), 988);
    auto d = wire(p);
    ASSERT_EQ(d.size(), 996u);
    EXPECT_EQ(word0(d), 0x3FFFFFFFu);

    std::vector<char> out(988);
    UdtPacket q;
    ASSERT_TRUE(UdtWire::decode(reinterpret_cast<char*>(d.data()), 996, q, out.data(), 988));
    EXPECT_FALSE(q.isControl());
    EXPECT_EQ(q.sequence(), 1073741823);
    EXPECT_EQ(q.timestamp(), 123456u);
    EXPECT_EQ(q.length, 988);
    EXPECT_EQ(out, payload);
    // One byte over the receiver's capacity is refused, as is a bare header.
    EXPECT_FALSE(UdtWire::decode(reinterpret_cast<char*>(d.data()), 996, q, out.data(), 987));
    EXPECT_FALSE(UdtWire::decode(reinterpret_cast<char*>(d.data()), 8, q, out.data(), 988));
}

TEST(UdtPacket, HandshakeNeedsSixteenBytes)
{
    std::int32_t w[4] = {2, 77, 1024, 25600};
    UdtPacket p;
    p.makeControl(UdtControlType::Handshake, 0, w, 16);
    UdtHandshake h;
    ASSERT_TRUE(h.fromPacket(p));
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.initialSequence, 77);
    EXPECT_EQ(h.segmentSize, 1024);
    EXPECT_EQ(h.flightFlagSize, 25600);
    // The four words stay in place, so the length alone must cause the refusal.
    p.length = 12;
    EXPECT_FALSE(h.fromPacket(p));
}

TEST(UdtSequence, ComparisonWrapsAtTwoToThirty)
{
    // a is newer when it lies 1 to 2^29 - 1 steps ahead of b, modulo 2^30. From 536870913 up to 0
    // is 536870911 steps, just inside; 536870912 steps is just outside.
    struct Case
    {
        std::int32_t a, b;
        bool newer;
    } cases[] = {
        {5, 1073741820, true}, {1073741820, 5, false}, {6, 5, true},       {5, 5, false},
        {5, 6, false},         {536870911, 0, true},   {536870912, 0, false}, {0, 536870913, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UdtSeq::newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    // Four steps reach 0 and five more reach 5; offset gives the same count with a sign for
    // direction.
    EXPECT_EQ(UdtSeq::distance(1073741820, 5), 9);
    EXPECT_EQ(UdtSeq::inc(1073741823), 0);
    EXPECT_EQ(UdtSeq::dec(0), 1073741823);
    EXPECT_EQ(UdtSeq::offset(1073741820, 5), 9);
    EXPECT_EQ(UdtSeq::offset(5, 1073741820), -9);
}

} // namespace
