// The protocol engine driven packet by packet: two connected ends without
// threads, datagrams handed across by the test, so that losses, gaps and
// hostile packets happen exactly where a case puts them.

#include "UdtTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace udttest;

namespace {

using Datagram = std::vector<char>;

std::uint32_t wordAt(const Datagram& d, std::size_t i)
{
    std::uint32_t v;
    std::memcpy(&v, d.data() + 4 * i, 4);
    return ntohl(v);
}

bool isControl(const Datagram& d, UdtControlType t)
{
    return d.size() >= 8 && (wordAt(d, 0) >> 31) == 1 && ((wordAt(d, 0) >> 28) & 7) == static_cast<std::uint32_t>(t);
}

Datagram control(UdtControlType t, std::uint32_t info, std::vector<std::uint32_t> words)
{
    Datagram d(8 + 4 * words.size());
    std::uint32_t w0 = htonl(0x80000000u | (static_cast<std::uint32_t>(t) << 28) | info);
    std::memcpy(d.data(), &w0, 4);
    for (std::size_t i = 0; i < words.size(); ++i)
    {
        std::uint32_t v = htonl(words[i]);
        std::memcpy(d.data() + 8 + 4 * i, &v, 4);
    }
    return d;
}

// A sender and a receiver joined by the test.
struct Pair
{
    // `peerFlight` is what the sender believes the receiver holds in flight;
    // `receiverFlight`, when given, is what the receiver is set to hold.
    explicit Pair(int segmentSize, std::int32_t senderIsn = 0, std::int32_t peerFlight = 25600,
                  std::int32_t receiverFlight = 0)
    {
        int buffer = 2 * 1024 * 1024; // enough for every case; keeps set-up cheap
        for (UdtConnection* c : {&a, &b})
        {
            c->setOption(UdtOption::ReceiveBufferBytes, &buffer, 4);
            c->setOption(UdtOption::MaxSegmentSize, &segmentSize, 4);
        }
        if (receiverFlight > 0)
            b.setOption(UdtOption::FlightWindow, &receiverFlight, 4);
        UdtConnectionProbe::connectDetached(a, ta, senderIsn, 777, peerFlight);
        UdtConnectionProbe::connectDetached(b, tb, 777, senderIsn);
    }
    ~Pair()
    {
        a.close(true);
        b.close(true);
    }

    // Hands everything the sender sent to the receiver, except what `drop` names.
    void carryToReceiver(const std::function<bool(const Datagram&)>& drop = {})
    {
        for (auto& d : ta.take())
            if (!drop || !drop(d))
                UdtConnectionProbe::deliver(b, d);
    }
    void carryToSender()
    {
        for (auto& d : tb.take())
            UdtConnectionProbe::deliver(a, d);
    }

    CaptureTransport ta, tb;
    UdtConnection a, b;
};

TEST(UdtProtocol, ABlockLeavesAsFullPacketsAndOneShortOne)
{
    Pair p(1024);
    std::string block = randomBytes(366000, 1);
    UdtConnectionProbe::queue(p.a, block);
    std::vector<std::size_t> sizes;
    for (int round = 0; round < 1000 && UdtConnectionProbe::acknowledgedBytes(p.b) < 366000; ++round)
    {
        while (UdtConnectionProbe::sendOne(p.a))
        {
        }
        for (auto& d : p.ta.take())
        {
            sizes.push_back(d.size() - 8);
            UdtConnectionProbe::deliver(p.b, d);
        }
        UdtConnectionProbe::sendAck(p.b);
        p.carryToSender();
        p.carryToReceiver(); // the ACK2s
    }
    ASSERT_EQ(sizes.size(), 371u);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 988u), 370);
    EXPECT_EQ(sizes.back(), 440u);
    // The short packet was on record until acknowledged, missing 548 bytes.
    EXPECT_EQ(UdtConnectionProbe::acknowledgedBytes(p.b), 366000);
    EXPECT_TRUE(UdtConnectionProbe::read(p.b, 366000) == block);
    EXPECT_EQ(UdtConnectionProbe::sendBufferSize(p.a), 0);
}

TEST(UdtProtocol, AGapIsReportedAtOnceWithOneEntry)
{
    struct Case
    {
        std::vector<int> delivered; // sequence numbers, in arrival order
        std::vector<std::uint32_t> nak;
    } cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, {10}},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14}, {11u | 0x80000000u, 13}},
    };
    for (const Case& c : cases)
    {
        Pair p(1500);
        UdtConnectionProbe::queue(p.a, randomBytes(16 * 1464, 2));
        std::vector<Datagram> sent;
        while (UdtConnectionProbe::sendOne(p.a))
        {
        }
        sent = p.ta.take();
        ASSERT_EQ(sent.size(), 16u);
        for (int n : c.delivered)
            UdtConnectionProbe::deliver(p.b, sent[static_cast<std::size_t>(n)]);
        auto back = p.tb.take();
        ASSERT_EQ(back.size(), 1u);
        ASSERT_TRUE(isControl(back[0], UdtControlType::Nak));
        std::vector<std::uint32_t> words;
        for (std::size_t i = 2; i < back[0].size() / 4; ++i)
            words.push_back(wordAt(back[0], i));
        EXPECT_EQ(words, c.nak);
    }
}

TEST(UdtProtocol, LostPacketsAndLostShortPacketsAreResentAndReassembled)
{
    // Blocks of 5000 bytes over a 988-byte payload: 5 full packets and a short
    // one of 60 bytes each. The second case crosses the wrap of the numbers.
    for (std::int32_t isn : {0, UdtSeq::kMax - 20})
    {
        SCOPED_TRACE(isn);
        Pair p(1024, isn);
        std::string data;
        for (int i = 0; i < 12; ++i)
        {
            std::string block = randomBytes(5000, 100 + i);
            UdtConnectionProbe::queue(p.a, block);
            data += block;
        }
        // Lost on their first trip: every seventh packet, and every third block's short packet.
        int shortDropped = 0;
        std::set<std::uint32_t> droppedOnce;
        auto drop = [&](const Datagram& d) {
            std::uint32_t seq = wordAt(d, 0);
            if (seq >> 31)
                return false;
            std::int32_t n = UdtSeq::distance(isn, static_cast<std::int32_t>(seq));
            bool isShort = d.size() == 8 + 60;
            if ((n % 7 == 3 || (isShort && (n / 6) % 3 == 1)) && droppedOnce.insert(seq).second)
            {
                shortDropped += isShort;
                return true;
            }
            return false;
        };
        for (int round = 0; round < 200 && UdtConnectionProbe::acknowledgedBytes(p.b) < 60000; ++round)
        {
            while (UdtConnectionProbe::sendOne(p.a))
            {
            }
            p.carryToReceiver(drop);
            UdtConnectionProbe::sendAck(p.b);
            p.carryToSender();
            p.carryToReceiver(drop);
            // Nothing more to send: the sender's expiry sends every unacknowledged packet again.
            if (UdtConnectionProbe::sendLossLength(p.a) == 0 && UdtConnectionProbe::sendBufferSize(p.a) > 0)
                UdtConnectionProbe::timers(p.a, (round + 1) * 3600ull * 1000000 * UdtTimer::kTicksPerMicrosecond);
        }
        EXPECT_GT(droppedOnce.size(), 5u);
        EXPECT_GT(shortDropped, 0);
        ASSERT_EQ(UdtConnectionProbe::acknowledgedBytes(p.b), 60000);
        EXPECT_TRUE(UdtConnectionProbe::read(p.b, 60000) == data);
    }
}

TEST(UdtProtocol, ImplausibleControlPacketsChangeNothing)
{
    // The sender has sent numbers 0..9 of a peer that allows 64 in flight.
    struct Case
    {
        const char* name;
        Datagram packet;
        std::int32_t lastAck;    // expected afterwards
        std::int64_t lossLength; // expected send-loss list length
        std::int32_t flowWindow; // expected peer flow window
        bool ack2;               // an ACK2 goes back
    } cases[] = {
        {"ack beyond what was sent", control(UdtControlType::Ack, 1, {50, 1000, 500, 100, 0}), 0, 0, 16, false},
        {"ack with negative rtt", control(UdtControlType::Ack, 1, {5, 0xFFFFFFFFu, 500, 100, 0}), 0, 0, 16, false},
        {"ack with negative capacity", control(UdtControlType::Ack, 1, {5, 100, 50, 100, 0x80000000u}), 0, 0, 16,
         false},
        {"truncated ack", control(UdtControlType::Ack, 1, {5, 100, 50}), 0, 0, 16, false},
        {"short ack beyond what was sent", control(UdtControlType::Ack, 1, {11, 0}), 0, 0, 16, false},
        {"short ack", control(UdtControlType::Ack, 1, {4, 0}), 4, 0, 16, false},
        {"ack with a vast window", control(UdtControlType::Ack, 1, {5, 100, 50, 0x7FFFFFFF, 0}), 5, 0, 64, true},
        {"nak beyond what was sent", control(UdtControlType::Nak, 0, {3, 12}), 0, 0, 16, false},
        {"nak range without its end", control(UdtControlType::Nak, 0, {3, 0x80000000u | 5}), 0, 0, 16, false},
        {"nak range backwards", control(UdtControlType::Nak, 0, {0x80000000u | 6, 2}), 0, 0, 16, false},
        {"nak number out of space", control(UdtControlType::Nak, 0, {0x40000001u}), 0, 0, 16, false},
        {"nak", control(UdtControlType::Nak, 0, {0x80000000u | 2, 4, 7}), 0, 4, 16, false},
        {"ack2 for an unknown ack", control(UdtControlType::Ack2, 99, {0}), 0, 0, 16, false},
    };
    for (const Case& c : cases)
    {
        Pair p(1500, 0, 64);
        UdtConnectionProbe::queue(p.a, randomBytes(10 * 1464, 3));
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(UdtConnectionProbe::sendOne(p.a));
        p.ta.take();
        std::uint64_t interval = UdtConnectionProbe::interval(p.a);
        UdtConnectionProbe::deliver(p.a, c.packet);
        EXPECT_EQ(UdtConnectionProbe::sendLastAck(p.a), c.lastAck) << c.name;
        // A NAK also queues the oldest unacknowledged packet.
        EXPECT_EQ(UdtConnectionProbe::sendLossLength(p.a), c.lossLength + (c.lossLength > 0 ? 1 : 0)) << c.name;
        EXPECT_EQ(UdtConnectionProbe::peerFlowWindow(p.a), c.flowWindow) << c.name;
        auto back = p.ta.take();
        EXPECT_EQ(!back.empty() && isControl(back[0], UdtControlType::Ack2), c.ack2) << c.name;
        if (c.lossLength == 0)
        {
            EXPECT_EQ(UdtConnectionProbe::interval(p.a), interval) << c.name;
        }
    }
}

TEST(UdtProtocol, DataOutsideTheWindowIsDropped)
{
    Pair p(1500, 777);
    std::vector<char> payload(100, 'x');
    struct Case
    {
        std::uint32_t seq;
        std::int32_t current;
    } cases[] = {
        {0x40000000u | 777, 776},      // bit 30 set: not a sequence number
        {776, 776},                    // already acknowledged
        {777 + 25600, 776},            // beyond the receiver's window
        {777, 777},                    // the next expected one is taken
    };
    for (const Case& c : cases)
    {
        Datagram d(8 + payload.size());
        std::uint32_t w0 = htonl(c.seq);
        std::memcpy(d.data(), &w0, 4);
        std::memcpy(d.data() + 8, payload.data(), payload.size());
        UdtConnectionProbe::deliver(p.b, d);
        EXPECT_EQ(UdtConnectionProbe::receiveCurrent(p.b), c.current) << c.seq;
    }
}

TEST(UdtProtocol, ASenderKeepsNoMoreInFlightThanTheReceiverHolds)
{
    // A receiver that takes 4 packets in flight: before its first ACK the
    // sender may not send the usual 16, which the receiver would drop unseen.
    const int flight = 4;
    Pair p(1024, 0, flight, flight);
    const std::string data = randomBytes(20 * 988, 7);
    UdtConnectionProbe::queue(p.a, data);

    int burst = 0;
    while (UdtConnectionProbe::sendOne(p.a))
        ++burst;
    EXPECT_EQ(burst, flight);

    for (int round = 0; round < 50 && UdtConnectionProbe::acknowledgedBytes(p.b) < 20 * 988; ++round)
    {
        p.carryToReceiver();
        UdtConnectionProbe::sendAck(p.b);
        p.carryToSender();
        while (UdtConnectionProbe::sendOne(p.a))
        {
        }
    }
    ASSERT_EQ(UdtConnectionProbe::acknowledgedBytes(p.b), 20 * 988);
    EXPECT_TRUE(UdtConnectionProbe::read(p.b, 20 * 988) == data);
}

TEST(UdtProtocol, OnlyEveryDivisorthRepeatedNakSlowsTheSenderAgain)
{
    Pair p(1500);
    UdtConnectionProbe::queue(p.a, randomBytes(40 * 1464, 4));
    for (int i = 0; i < 16; ++i) // the initial flow window
        ASSERT_TRUE(UdtConnectionProbe::sendOne(p.a));
    p.ta.take();
    UdtConnectionProbe::setInterval(p.a, 1000000);

    // A loss newer than the last decrease: slower by 1.125 and a new divisor.
    UdtConnectionProbe::deliver(p.a, control(UdtControlType::Nak, 0, {5}));
    EXPECT_EQ(UdtConnectionProbe::interval(p.a), 1125000u);
    EXPECT_EQ(UdtConnectionProbe::lastDecreaseSeq(p.a), 15);
    std::int32_t divisor = UdtConnectionProbe::decreaseDivisor(p.a);
    ASSERT_GE(divisor, 1);
    ASSERT_LE(divisor, 2); // 1 + rand × average (2) ÷ 32768

    // Older losses: NAK count 2, 3, ... slow down when it divides by the divisor.
    std::uint64_t interval = 1125000;
    for (int count = 2; count <= 6; ++count)
    {
        UdtConnectionProbe::deliver(p.a, control(UdtControlType::Nak, 0, {6}));
        EXPECT_EQ(UdtConnectionProbe::nakCount(p.a), count);
        if (count % divisor == 0)
            interval = static_cast<std::uint64_t>(std::ceil(static_cast<double>(interval) * 1.125));
        EXPECT_EQ(UdtConnectionProbe::interval(p.a), interval) << count;
    }
}

TEST(UdtProtocol, AckAndAck2GiveTheRoundTripTime)
{
    Pair p(1500);
    UdtConnectionProbe::queue(p.a, randomBytes(4 * 1464, 5));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(UdtConnectionProbe::sendOne(p.a));
    p.carryToReceiver();
    UdtConnectionProbe::sendAck(p.b);
    std::int64_t before = UdtConnectionProbe::rtt(p.b);
    p.carryToSender();   // the ACK: the sender releases the data, answers with an ACK2
    p.carryToReceiver(); // the ACK2: an RTT sample far below the initial 500 ms
    EXPECT_EQ(UdtConnectionProbe::sendBufferSize(p.a), 0);
    EXPECT_EQ(UdtConnectionProbe::sendLastAck(p.a), 4);
    EXPECT_LT(UdtConnectionProbe::rtt(p.b), before);
    // Confirmed: the same ACK is not sent again.
    UdtConnectionProbe::sendAck(p.b);
    EXPECT_TRUE(p.tb.take().empty());
}

} // namespace
