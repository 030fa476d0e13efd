#include "udt/UdtBuffers.h"
#include "udt/UdtLists.h"
#include "udt/UdtTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<int> gReleased{0};
void countRelease(char* p)
{
    ++gReleased;
    delete[] p;
}

char* block(int n, char fill)
{
    char* p = new char[static_cast<std::size_t>(n)];
    std::memset(p, fill, static_cast<std::size_t>(n));
    return p;
}

TEST(UdtSendBuffer, PacketsNeverSpanBlocksAndOffsetsCountFullSlots)
{
    // 366000 = 370 × 988 + 440.
    gReleased = 0;
    {
        UdtSendBuffer b;
        b.add(block(366000, 'a'), 366000, -1, countRelease);
        b.add(block(366000, 'b'), 366000, -1, countRelease);
        char* p = nullptr;
        for (int i = 0; i < 370; ++i)
            ASSERT_EQ(b.readNext(&p, 988), 988);
        EXPECT_EQ(b.readNext(&p, 988), 440);
        EXPECT_EQ(b.readNext(&p, 988), 988);
        EXPECT_EQ(*p, 'b');

        ASSERT_EQ(b.readAt(&p, 370 * 988, 988), 440);
        EXPECT_EQ(*p, 'a');
        ASSERT_EQ(b.readAt(&p, 371 * 988, 988), 988);
        EXPECT_EQ(*p, 'b');
        EXPECT_EQ(b.readAt(&p, 372 * 988, 988), 0); // not read yet

        b.acknowledge(371 * 988, 988);
        EXPECT_EQ(gReleased, 1);
        EXPECT_EQ(b.size(), 366000);
        ASSERT_EQ(b.readAt(&p, 0, 988), 988);
        EXPECT_EQ(p[0], 'b');
    }
    EXPECT_EQ(gReleased, 2); // the rest goes with the buffer
}

TEST(UdtSendBuffer, ABlockAddedAfterEverythingWasReadBecomesCurrent)
{
    UdtSendBuffer b;
    char* p = nullptr;
    EXPECT_EQ(b.readNext(&p, 100), 0);
    b.add(block(150, 'x'), 150);
    EXPECT_EQ(b.readNext(&p, 100), 100);
    EXPECT_EQ(b.readNext(&p, 100), 50);
    EXPECT_EQ(b.readNext(&p, 100), 0);
    b.add(block(10, 'y'), 10);
    ASSERT_EQ(b.readNext(&p, 100), 10);
    EXPECT_EQ(*p, 'y');
    EXPECT_EQ(b.size(), 160);
}

TEST(UdtReceiveBuffer, ReassemblesOutOfOrderAndRefusesWhatDoesNotFit)
{
    UdtReceiveBuffer r(100);
    ASSERT_TRUE(r.add("CCCC", 8, 4));
    ASSERT_TRUE(r.add("AAAA", 0, 4));
    ASSERT_TRUE(r.add("BBBB", 4, 4));
    EXPECT_FALSE(r.add("XXXX", 98, 4)); // beyond the ring
    EXPECT_FALSE(r.acknowledge(12));
    EXPECT_EQ(r.dataSize(), 12);
    EXPECT_EQ(r.freeSize(), 88);
    std::string out(12, '\0');
    ASSERT_TRUE(r.read(out.data(), 12));
    EXPECT_EQ(out, "AAAABBBBCCCC");
    EXPECT_FALSE(r.read(out.data(), 1));
}

TEST(UdtReceiveBuffer, PlacesAreContiguousAndStayClearOfUnreadData)
{
    UdtReceiveBuffer r(20);
    char* p = nullptr;
    ASSERT_TRUE(r.add(std::string(16, 'a').data(), 0, 16));
    r.acknowledge(16);
    std::string out(10, '\0');
    r.read(out.data(), 10); // read position 10, 6 unread
    EXPECT_FALSE(r.place(&p, 0, 8));      // would cross the ring's end (16..24)
    ASSERT_TRUE(r.place(&p, 0, 4));       // 16..20
    EXPECT_TRUE(r.add("0123456789", 2, 10));  // 18..20 and 0..8: wraps over the ring's end
    EXPECT_FALSE(r.add("0123456789", 5, 10)); // would reach the unread data at 10
}

TEST(UdtReceiveBuffer, ClosingAGapMovesLaterDataDown)
{
    UdtReceiveBuffer r(64);
    // Packets of 8 bytes: the second is short (3 bytes) and arrives last.
    ASSERT_TRUE(r.add("AAAAAAAA", 0, 8));
    ASSERT_TRUE(r.add("CCCCCCCC", 16, 8));
    ASSERT_TRUE(r.add("BBB", 8, 3));
    r.closeGap(11, 5);
    r.acknowledge(19);
    std::string out(19, '\0');
    ASSERT_TRUE(r.read(out.data(), 19));
    EXPECT_EQ(out, "AAAAAAAABBBCCCCCCCC");
}

TEST(UdtReceiveBuffer, CallerBufferTakesReceivedDataAndFillsDirectly)
{
    UdtReceiveBuffer r(16);
    ASSERT_TRUE(r.add("0123", 0, 4));
    r.acknowledge(4);
    ASSERT_TRUE(r.add("45", 0, 2)); // received, not yet acknowledged
    std::string caller(10, '.');
    EXPECT_EQ(r.registerCallerBuffer(caller.data(), 10), 4);
    EXPECT_EQ(r.callerMoved(), 6);
    EXPECT_EQ(caller.substr(0, 6), "012345");
    EXPECT_EQ(r.dataSize(), 0);
    EXPECT_EQ(r.pendingSize(), 10);

    // Positions now start in the caller buffer; a place across its end is refused.
    char* p = nullptr;
    EXPECT_FALSE(r.place(&p, 4, 4));
    ASSERT_TRUE(r.add("6789XY", 2, 6)); // 4 bytes fill the caller buffer, 2 go to the ring
    EXPECT_FALSE(r.acknowledge(2));
    EXPECT_TRUE(r.acknowledge(6)); // filled; the excess is acknowledged in the ring
    EXPECT_EQ(caller, "0123456789");
    EXPECT_FALSE(r.hasCallerBuffer());
    EXPECT_EQ(r.dataSize(), 2);
    std::string rest(2, '\0');
    ASSERT_TRUE(r.read(rest.data(), 2));
    EXPECT_EQ(rest, "XY");
}

TEST(UdtSendLossList, MergesRangesAndDropsAcknowledgedNumbers)
{
    UdtSendLossList l(100);
    EXPECT_EQ(l.insert(5, 9), 5);
    EXPECT_EQ(l.insert(7, 12), 3);
    EXPECT_EQ(l.length(), 8);
    l.removeUpTo(8);
    EXPECT_EQ(l.length(), 4);
    EXPECT_EQ(l.pop(), 9);
    EXPECT_EQ(l.insert(2, 2), 1); // before the oldest
    EXPECT_EQ(l.pop(), 2);
    EXPECT_EQ(l.pop(), 10);
    EXPECT_EQ(l.pop(), 11);
    EXPECT_EQ(l.pop(), 12);
    EXPECT_EQ(l.pop(), -1);
}

TEST(UdtSendLossList, WrapsAroundAndRefusesWhatExceedsItsCapacity)
{
    UdtSendLossList l(10);
    EXPECT_EQ(l.insert(1073741820, 3), 8);
    EXPECT_EQ(l.insert(6, 6), 0);            // would span 11 numbers
    EXPECT_EQ(l.insert(-3, 4), 0);           // not a sequence number
    EXPECT_EQ(l.insert(9, 2), 0);            // first after last
    EXPECT_EQ(l.insert(100, 90000000), 0);   // far beyond the capacity
    EXPECT_EQ(l.pop(), 1073741820);
    l.removeUpTo(1);
    EXPECT_EQ(l.length(), 2);
    EXPECT_EQ(l.pop(), 2);
}

TEST(UdtReceiveLossList, ReportsEachRangeAtGrowingIntervals)
{
    UdtReceiveLossList l(100);
    const std::int64_t t = 1000000;
    EXPECT_EQ(l.insert(10, 10, t), 1);
    EXPECT_EQ(l.insert(20, 24, t), 5);
    std::int32_t out[10];
    int n = -1;
    l.reportArray(out, &n, 10, 1000, t + 2000);
    EXPECT_EQ(n, 0); // not more than 2 × 1000 µs yet
    l.reportArray(out, &n, 10, 1000, t + 2001);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(static_cast<std::uint32_t>(out[1]), 20u | 0x80000000u);
    EXPECT_EQ(out[2], 24);
    l.reportArray(out, &n, 10, 1000, t + 2001 + 3000);
    EXPECT_EQ(n, 0); // now 3 × 1000 µs must pass
    l.reportArray(out, &n, 10, 1000, t + 2001 + 3001);
    EXPECT_EQ(n, 3);

    // Removing a number inside a range splits it.
    EXPECT_TRUE(l.remove(22));
    EXPECT_FALSE(l.remove(22));
    EXPECT_TRUE(l.remove(10));
    EXPECT_EQ(l.first(), 20);
    l.reportArray(out, &n, 10, 1000, t + 100000);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(out[1], 21);
    EXPECT_EQ(static_cast<std::uint32_t>(out[2]), 23u | 0x80000000u);

    // A limit stops the array once limit - 1 words are written.
    l.reportArray(out, &n, 2, 1000, t + 900000);
    EXPECT_EQ(n, 2);
}

TEST(UdtIrregularPacketList, SumsMissingBytesBeforeANumber)
{
    UdtIrregularPacketList l(16);
    l.add(20, 548);
    l.add(10, 100);
    l.add(10, 999); // already there
    EXPECT_EQ(l.bytesBefore(10), 0);
    EXPECT_EQ(l.bytesBefore(11), 100);
    EXPECT_EQ(l.bytesBefore(21), 648);
    l.dropUpTo(10);
    EXPECT_EQ(l.bytesBefore(21), 548);
    EXPECT_EQ(l.size(), 1u);
}

TEST(UdtAckWindow, GivesTheDelaySinceTheAckAndDropsOlderEntries)
{
    UdtAckWindow w;
    w.store(1, 100, 1000);
    w.store(2, 200, 2000);
    w.store(3, 300, 3000);
    std::int32_t seq = 0;
    EXPECT_EQ(w.acknowledge(2, &seq, 2500), 500);
    EXPECT_EQ(seq, 200);
    EXPECT_EQ(w.acknowledge(1, &seq, 9000), -1); // older, dropped with it
    EXPECT_EQ(w.acknowledge(3, &seq, 3100), 100);
    EXPECT_EQ(w.acknowledge(3, &seq, 3200), -1); // the window is empty now
    // The oldest entries give way once the window is full.
    for (int i = 0; i < UdtAckWindow::kSize + 5; ++i)
        w.store(i % 65536, i, i);
    EXPECT_EQ(w.acknowledge(2, &seq, 0), -1);
    EXPECT_GE(w.acknowledge(10, &seq, 100), 0);
}

TEST(UdtPacketTimeWindow, ReceiveSpeedNeedsAMajorityNearTheMedian)
{
    UdtPacketTimeWindow w(64, 0);
    std::int64_t t = 0;
    for (int i = 0; i < 16; ++i)
        w.onArrival(t += 1000);
    EXPECT_EQ(w.receiveSpeed(), 1000);
    // 8 of 16 far off: no longer more than half within the band.
    for (int i = 0; i < 8; ++i)
        w.onArrival(t += 100000);
    EXPECT_EQ(w.receiveSpeed(), 0);

    // Capacity from probe pairs: initially 1000 µs apart, i.e. 1000 packets/s.
    EXPECT_EQ(w.capacity(), 1000);
    for (int i = 0; i < 64; ++i)
    {
        w.onProbeFirst(t);
        w.onProbeSecond(t += 500);
    }
    EXPECT_EQ(w.capacity(), 2000);

    w.onSend(10000);
    w.onSend(10700);
    w.onSend(10700); // zero spacing does not count
    w.onSend(12000);
    EXPECT_EQ(w.smallestSendSpacing(), 700);
}

TEST(UdtTimer, InterruptEndsAWaitAtOnce)
{
    UdtTimer timer;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        timer.sleepUntil(UdtTimer::ticks() + 3600ull * 1000000 * UdtTimer::kTicksPerMicrosecond);
        done = true;
    });
    while (!done)
    {
        timer.interrupt();
        std::this_thread::yield();
    }
    waiter.join();
    // A target in the past returns at once.
    timer.sleepUntil(0);
    UdtTimer::TimeOfDay a = UdtTimer::clock();
    EXPECT_GE(a.microseconds, 0);
    EXPECT_LT(a.microseconds, 1000000);
}

} // namespace
