#pragma once

// Loss lists, the short-packet list and the measurement windows of a connection.
// Every list holds sequence numbers (below 2^30, compared with wrap-around) and
// is a fixed array addressed by a number's distance from the oldest one held.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

// The bit ring under both loss lists: one bit per sequence number, addressed by
// distance from the oldest number held. Numbers that would not fit in the
// capacity are refused, so a peer cannot make it write out of bounds.
class UdtSeqBitRing
{
public:
    explicit UdtSeqBitRing(int capacity);

    int capacity() const { return mCapacity; }
    std::int64_t count() const { return mCount; }
    bool empty() const { return mCount == 0; }
    std::int32_t oldest() const { return mCount == 0 ? -1 : mHead; }
    bool contains(std::int32_t n) const;

    // Whether [first, last] can be held together with what is held now.
    bool fits(std::int32_t first, std::int32_t last) const;
    // Sets every number of [first, last]; returns how many were new (0 when refused).
    int insert(std::int32_t first, std::int32_t last);
    bool remove(std::int32_t n);
    // Removes every number not newer than n.
    void removeUpTo(std::int32_t n);
    // The first number held at or after `from` (which must not be older than the
    // oldest), or -1.
    std::int32_t nextFrom(std::int32_t from) const;
    // The array slot of a number held (or about to be held).
    std::size_t slot(std::int32_t n) const;

private:
    bool testSlot(std::size_t i) const { return (mBits[i >> 6] >> (i & 63)) & 1u; }
    void setSlot(std::size_t i) { mBits[i >> 6] |= std::uint64_t(1) << (i & 63); }
    void clearSlot(std::size_t i) { mBits[i >> 6] &= ~(std::uint64_t(1) << (i & 63)); }
    void advanceHead();

    int mCapacity;
    std::vector<std::uint64_t> mBits;
    std::int32_t mHead = 0;     // oldest number held
    std::int32_t mTail = 0;     // newest number ever inserted since the list was last empty
    std::size_t mHeadSlot = 0;
    std::int64_t mCount = 0;
};

// Numbers the peer reported lost, awaiting retransmission. Thread-safe.
class UdtSendLossList
{
public:
    explicit UdtSendLossList(int capacity) : mRing(capacity) {}

    int insert(std::int32_t first, std::int32_t last);
    void removeUpTo(std::int32_t n);
    std::int64_t length() const;
    // The oldest number, removed; -1 when empty.
    std::int32_t pop();

private:
    mutable std::mutex mMutex;
    UdtSeqBitRing mRing;
};

// Numbers found missing on arrival, with per-range report times. Used by the
// receiver thread only.
class UdtReceiveLossList
{
public:
    explicit UdtReceiveLossList(int capacity);

    // Ranges arrive in increasing order; one that continues the newest range
    // extends it, any other starts with report time `now` and count 2.
    int insert(std::int32_t first, std::int32_t last, std::int64_t nowUs);
    bool remove(std::int32_t n);
    std::int32_t first() const { return mRing.oldest(); }
    std::int64_t length() const { return mRing.count(); }
    // Writes the ranges due for a report (time since the last one above count ×
    // threshold) oldest first, one word per single number or first|0x80000000
    // and last per range, until at least limit - 1 words are written.
    void reportArray(std::int32_t* out, int* count, int limit, std::int64_t thresholdUs, std::int64_t nowUs);

private:
    UdtSeqBitRing mRing;
    std::int32_t mNewest = -1;
    std::vector<std::int64_t> mReportTime;
    std::vector<std::int32_t> mReportCount;
};

// Packets shorter than the payload size, with the bytes they lack.
class UdtIrregularPacketList
{
public:
    explicit UdtIrregularPacketList(int capacity) : mCapacity(capacity) {}

    std::int64_t bytesBefore(std::int32_t n) const;
    void add(std::int32_t n, int missing);
    void dropUpTo(std::int32_t n);
    std::size_t size() const { return mEntries.size(); }

private:
    struct Entry
    {
        std::int32_t seq;
        int missing;
    };
    int mCapacity;
    std::deque<Entry> mEntries; // in number order
};

// ACKs sent, for the RTT samples their ACK2s give.
class UdtAckWindow
{
public:
    static constexpr int kSize = 4096;

    UdtAckWindow();
    void store(std::int32_t ackNumber, std::int32_t seq, std::int64_t nowUs);
    // Microseconds since that ACK was stored, or -1 when it is not held. The
    // entry and all older ones are dropped.
    std::int64_t acknowledge(std::int32_t ackNumber, std::int32_t* seq, std::int64_t nowUs);

private:
    std::vector<std::int32_t> mAck;
    std::vector<std::int32_t> mSeq;
    std::vector<std::int64_t> mTime;
    int mHead = 0;
    int mTail = 0;
};

// Arrival and send timing: receive speed, link capacity (from probe pairs) and
// the smallest spacing between two sends.
class UdtPacketTimeWindow
{
public:
    static constexpr int kArrivalWindow = 16;

    UdtPacketTimeWindow(int probeWindow, std::int64_t nowUs);

    void onSend(std::int64_t nowUs);
    std::int64_t smallestSendSpacing() const { return mMinSendSpacing; }
    void onArrival(std::int64_t nowUs);
    void onProbeFirst(std::int64_t nowUs) { mProbeTime = nowUs; }
    void onProbeSecond(std::int64_t nowUs);
    // Packets per second, 0 when too few intervals agree.
    std::int64_t receiveSpeed() const;
    // Packets per second.
    std::int64_t capacity() const;

private:
    std::vector<std::int64_t> mArrival;
    int mArrivalPos = 0;
    std::vector<std::int64_t> mProbe;
    int mProbePos = 0;
    std::atomic<std::int64_t> mMinSendSpacing{1000000}; // read by the receiver thread
    std::int64_t mLastArrival;
    std::int64_t mLastSend;
    std::int64_t mProbeTime;
};
