/*
 * Tracks lost sequence numbers, short packets, sent ACKs and packet timing in bounded storage.
 * Both loss lists sit on one bit ring, where a number's slot follows from its distance to the
 * oldest number held. The send list wraps each ring call in a mutex, while the receive list has no
 * lock and keeps report times and counts in arrays indexed by the same ring slots. The ACK and
 * timing windows are circular arrays that overwrite their oldest entries, and the speed figures
 * are computed from them on demand.
 */
#include "udt/UdtLists.h"

#include "udt/UdtPacket.h"

#include <algorithm>
#include <cmath>

// ------------------------------------------------------------------ bit ring

UdtSeqBitRing::UdtSeqBitRing(int capacity)
    : mCapacity(capacity > 0 ? capacity : 1), mBits((static_cast<std::size_t>(mCapacity) + 63) / 64, 0)
{
}

// With mHead 100 at slot 6 and capacity 8, number 103 maps to (6 + 3) % 8 = 1. A held number keeps
// its slot while the head moves, because mHead and mHeadSlot always shift by the same amount; the
// receive list's side arrays depend on this.
std::size_t UdtSeqBitRing::slot(std::int32_t n) const
{
    return (mHeadSlot + static_cast<std::size_t>(UdtSeq::distance(mHead, n))) % static_cast<std::size_t>(mCapacity);
}

bool UdtSeqBitRing::contains(std::int32_t n) const
{
    if (mCount == 0 || !UdtSeq::valid(n))
        return false;
    std::int32_t d = UdtSeq::offset(mHead, n);
    // A number outside the window would wrap onto the slot of a different number, so it has to be
    // rejected before slot() is used.
    if (d < 0 || d >= mCapacity)
        return false;
    return testSlot(slot(n));
}

bool UdtSeqBitRing::fits(std::int32_t first, std::int32_t last) const
{
    if (!UdtSeq::valid(first) || !UdtSeq::valid(last) || UdtSeq::newer(first, last))
        return false;
    if (UdtSeq::distance(first, last) >= mCapacity)
        return false;
    if (mCount == 0)
        return true;
    // The span is measured over the union of the old and new ranges, gaps included: with capacity
    // 8, holding 100 and adding 107 fits, adding 108 does not.
    std::int32_t lo = UdtSeq::older(first, mHead) ? first : mHead;
    std::int32_t hi = UdtSeq::newer(last, mTail) ? last : mTail;
    // Both ends must be within half the number space of each other, or "older"
    // and "newer" above meant nothing.
    if (UdtSeq::offset(lo, hi) < 0)
        return false;
    return UdtSeq::distance(lo, hi) < mCapacity;
}

int UdtSeqBitRing::insert(std::int32_t first, std::int32_t last)
{
    if (!fits(first, last))
        return 0;
    const std::size_t cap = static_cast<std::size_t>(mCapacity);
    // An empty ring has no bits set, so the head may start at whatever slot mHeadSlot was left on.
    if (mCount == 0)
    {
        mHead = first;
        mTail = last;
    }
    else
    {
        if (UdtSeq::older(first, mHead))
        {
            std::size_t k = static_cast<std::size_t>(UdtSeq::distance(first, mHead));
            // Moves the origin back so that held numbers keep their slots. Adding cap first avoids
            // unsigned underflow: slot 1 moved back by 2 with capacity 8 gives 7.
            mHeadSlot = (mHeadSlot + cap - k) % cap;
            mHead = first;
        }
        if (UdtSeq::newer(last, mTail))
            mTail = last;
    }
    std::size_t i = slot(first);
    std::int32_t len = UdtSeq::distance(first, last) + 1;
    int added = 0;
    for (std::int32_t k = 0; k < len; ++k)
    {
        if (!testSlot(i))
        {
            setSlot(i);
            ++added;
        }
        if (++i == cap)
            i = 0;
    }
    mCount += added;
    return added;
}

// Moves the head forward to the next set bit, skipping up to a word at a time. At least one bit
// must be set, or the loop never ends; callers check mCount first.
void UdtSeqBitRing::advanceHead()
{
    const std::size_t cap = static_cast<std::size_t>(mCapacity);
    for (;;)
    {
        std::uint64_t word = mBits[mHeadSlot >> 6] >> (mHeadSlot & 63);
        std::size_t step;
        if (word != 0)
        {
            step = static_cast<std::size_t>(__builtin_ctzll(word));
            mHeadSlot += step;
            mHead = UdtSeq::add(mHead, static_cast<std::int64_t>(step));
            return;
        }
        step = 64 - (mHeadSlot & 63);
        // The last word may be partly used, so the step stops at the capacity and wraps to slot 0.
        // With capacity 100 and the head at slot 64, the step is 36 rather than 64.
        if (mHeadSlot + step >= cap)
            step = cap - mHeadSlot;
        mHeadSlot = (mHeadSlot + step) % cap;
        mHead = UdtSeq::add(mHead, static_cast<std::int64_t>(step));
    }
}

bool UdtSeqBitRing::remove(std::int32_t n)
{
    if (!contains(n))
        return false;
    clearSlot(slot(n));
    --mCount;
    // The bit is already cleared here, so the search cannot stop on the removed number. mTail
    // stays put even when the newest number goes, which leaves it as an upper bound.
    if (mCount > 0 && n == mHead)
        advanceHead();
    return true;
}

void UdtSeqBitRing::removeUpTo(std::int32_t n)
{
    if (mCount == 0 || !UdtSeq::valid(n) || UdtSeq::older(n, mHead))
        return;
    // Nothing held is newer than n, so the whole ring is cleared without walking it.
    if (!UdtSeq::older(n, mTail) || UdtSeq::distance(mHead, n) >= mCapacity)
    {
        std::fill(mBits.begin(), mBits.end(), 0);
        mCount = 0;
        return;
    }
    const std::size_t cap = static_cast<std::size_t>(mCapacity);
    std::size_t steps = static_cast<std::size_t>(UdtSeq::distance(mHead, n)) + 1;
    std::size_t i = mHeadSlot;
    for (std::size_t s = 0; s < steps; ++s)
    {
        if (testSlot(i))
        {
            clearSlot(i);
            --mCount;
        }
        if (++i == cap)
            i = 0;
    }
    if (mCount == 0)
        return;
    // After the walk i is the slot of the number following n. That number may not be held, so
    // advanceHead finishes the move.
    mHeadSlot = i;
    mHead = UdtSeq::inc(n);
    advanceHead();
}

std::int32_t UdtSeqBitRing::nextFrom(std::int32_t from) const
{
    if (mCount == 0 || !UdtSeq::valid(from))
        return -1;
    std::int32_t start = UdtSeq::offset(mHead, from);
    // mTail may already have been removed, so reaching the end without finding a set bit is normal
    // and gives -1.
    std::int32_t end = UdtSeq::distance(mHead, mTail);
    if (start < 0)
        start = 0;
    const std::size_t cap = static_cast<std::size_t>(mCapacity);
    for (std::int32_t s = start; s <= end && s < mCapacity; ++s)
        if (testSlot((mHeadSlot + static_cast<std::size_t>(s)) % cap))
            return UdtSeq::add(mHead, s);
    return -1;
}

// ------------------------------------------------------------ send loss list

int UdtSendLossList::insert(std::int32_t first, std::int32_t last)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRing.insert(first, last);
}

void UdtSendLossList::removeUpTo(std::int32_t n)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRing.removeUpTo(n);
}

std::int64_t UdtSendLossList::length() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRing.count();
}

// Lookup and removal share one lock, so two callers cannot receive the same number.
std::int32_t UdtSendLossList::pop()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::int32_t n = mRing.oldest();
    if (n >= 0)
        mRing.remove(n);
    return n;
}

// --------------------------------------------------------- receive loss list

UdtReceiveLossList::UdtReceiveLossList(int capacity)
    : mRing(capacity), mReportTime(static_cast<std::size_t>(mRing.capacity()), 0),
      mReportCount(static_cast<std::size_t>(mRing.capacity()), 0)
{
}

int UdtReceiveLossList::insert(std::int32_t first, std::int32_t last, std::int64_t nowUs)
{
    std::int64_t time = nowUs;
    // A count of 2 makes the first report due once more than two thresholds have passed since
    // insertion.
    std::int32_t count = 2;
    if (mRing.count() > 0 && first == UdtSeq::inc(mNewest) && mRing.contains(mNewest))
    {
        // Continuing the newest range: the extension shares its report state.
        time = mReportTime[mRing.slot(mNewest)];
        count = mReportCount[mRing.slot(mNewest)];
    }
    int added = mRing.insert(first, last);
    if (added == 0)
        return 0;
    std::int32_t n = first;
    std::int32_t len = UdtSeq::distance(first, last) + 1;
    for (std::int32_t k = 0; k < len; ++k, n = UdtSeq::inc(n))
    {
        // Numbers of the range that were already held are stamped again too, provided at least one
        // number was new.
        std::size_t i = mRing.slot(n);
        mReportTime[i] = time;
        mReportCount[i] = count;
    }
    // A count equal to added means the list was empty before, so the old mNewest is stale and must
    // be replaced whatever its order.
    if (mRing.count() == added || UdtSeq::newer(last, mNewest))
        mNewest = last;
    return added;
}

bool UdtReceiveLossList::remove(std::int32_t n)
{
    return mRing.remove(n);
}

void UdtReceiveLossList::reportArray(std::int32_t* out, int* count, int limit, std::int64_t thresholdUs,
                                     std::int64_t nowUs)
{
    *count = 0;
    if (limit <= 0)
        return;
    std::int32_t n = mRing.oldest();
    while (n >= 0 && *count < limit)
    {
        // A range: the run of held numbers that share the first one's report state.
        std::size_t s0 = mRing.slot(n);
        std::int64_t time = mReportTime[s0];
        std::int32_t reports = mReportCount[s0];
        std::int32_t last = n;
        for (;;)
        {
            std::int32_t next = UdtSeq::inc(last);
            if (!mRing.contains(next))
                break;
            std::size_t s = mRing.slot(next);
            // Adjacent numbers with different report state form separate ranges. If both are
            // reported in the same call and had equal counts, they share state afterwards and go
            // out as one range next time.
            if (mReportTime[s] != time || mReportCount[s] != reports)
                break;
            last = next;
        }
        // With a threshold of 10000 and a count of 2, the range is due after more than 20000
        // microseconds; once reported its count is 3, so the next wait is 30000.
        if (nowUs - time > static_cast<std::int64_t>(reports) * thresholdUs)
        {
            bool single = last == n;
            // Reached only with a limit of 1, since the check after each write keeps two words
            // free. The range is left unstamped and so stays due.
            if (!single && *count + 2 > limit)
                break;
            if (single)
            {
                out[(*count)++] = n;
            }
            else
            {
                // Numbers stay below 2^30, so the top bit is free to mark a range start: 5 to 8 is
                // written as 0x80000005, 8.
                out[(*count)++] = static_cast<std::int32_t>(static_cast<std::uint32_t>(n) | 0x80000000u);
                out[(*count)++] = last;
            }
            for (std::int32_t k = n;; k = UdtSeq::inc(k))
            {
                std::size_t s = mRing.slot(k);
                mReportTime[s] = nowUs;
                mReportCount[s] = reports + 1;
                if (k == last)
                    break;
            }
            if (*count >= limit - 1)
                break;
        }
        n = mRing.nextFrom(UdtSeq::inc(last));
    }
}

// ------------------------------------------------------- irregular packets

std::int64_t UdtIrregularPacketList::bytesBefore(std::int32_t n) const
{
    std::int64_t sum = 0;
    for (const Entry& e : mEntries)
    {
        // Entries are sorted, so the sum can stop at the first one not older than n. With 10
        // lacking 100 bytes and 12 lacking 40, asking for 12 gives 100.
        if (!UdtSeq::older(e.seq, n))
            break;
        sum += e.missing;
    }
    return sum;
}

void UdtIrregularPacketList::add(std::int32_t n, int missing)
{
    auto it = mEntries.begin();
    while (it != mEntries.end() && UdtSeq::older(it->seq, n))
        ++it;
    // A repeated number keeps its first entry, so its missing bytes are not counted twice.
    if (it != mEntries.end() && it->seq == n)
        return;
    if (static_cast<int>(mEntries.size()) >= mCapacity)
        return;
    mEntries.insert(it, Entry{n, missing});
}

void UdtIrregularPacketList::dropUpTo(std::int32_t n)
{
    while (!mEntries.empty() && !UdtSeq::newer(mEntries.front().seq, n))
        mEntries.pop_front();
}

// ---------------------------------------------------------------- ACK window

UdtAckWindow::UdtAckWindow() : mAck(kSize, 0), mSeq(kSize, 0), mTime(kSize, 0) {}

void UdtAckWindow::store(std::int32_t ackNumber, std::int32_t seq, std::int64_t nowUs)
{
    mAck[static_cast<std::size_t>(mHead)] = ackNumber;
    mSeq[static_cast<std::size_t>(mHead)] = seq;
    mTime[static_cast<std::size_t>(mHead)] = nowUs;
    mHead = (mHead + 1) % kSize;
    // Equal head and tail mean empty, so a full window gives up its oldest entry and holds at most
    // kSize - 1.
    if (mHead == mTail)
        mTail = (mTail + 1) % kSize;
}

std::int64_t UdtAckWindow::acknowledge(std::int32_t ackNumber, std::int32_t* seq, std::int64_t nowUs)
{
    for (int i = mTail; i != mHead; i = (i + 1) % kSize)
    {
        if (mAck[static_cast<std::size_t>(i)] != ackNumber)
            continue;
        *seq = mSeq[static_cast<std::size_t>(i)];
        std::int64_t rtt = nowUs - mTime[static_cast<std::size_t>(i)];
        // Moving the tail past the match also drops older ACKs, so a late answer to one of those
        // returns -1 and leaves seq unwritten.
        mTail = (i + 1) % kSize;
        return rtt;
    }
    return -1;
}

// ------------------------------------------------------- packet time window

UdtPacketTimeWindow::UdtPacketTimeWindow(int probeWindow, std::int64_t nowUs)
    : mArrival(kArrivalWindow, 1), mProbe(static_cast<std::size_t>(probeWindow > 0 ? probeWindow : 1), 1000),
      mLastArrival(nowUs), mLastSend(nowUs), mProbeTime(nowUs)
{
}

void UdtPacketTimeWindow::onSend(std::int64_t nowUs)
{
    std::int64_t d = nowUs - mLastSend;
    // Sends within the same microsecond give 0 and are ignored, so the minimum stays positive.
    if (d > 0 && d < mMinSendSpacing)
        mMinSendSpacing = d;
    mLastSend = nowUs;
}

void UdtPacketTimeWindow::onArrival(std::int64_t nowUs)
{
    mArrival[static_cast<std::size_t>(mArrivalPos)] = nowUs - mLastArrival;
    mArrivalPos = (mArrivalPos + 1) % kArrivalWindow;
    mLastArrival = nowUs;
}

void UdtPacketTimeWindow::onProbeSecond(std::int64_t nowUs)
{
    // The interval runs from the latest onProbeFirst, which has to be called before this for each
    // pair.
    mProbe[static_cast<std::size_t>(mProbePos)] = nowUs - mProbeTime;
    mProbePos = (mProbePos + 1) % static_cast<int>(mProbe.size());
}

namespace {

// Takes the vector by value because sorting the original would destroy the ring order that the
// write positions rely on.
std::int64_t medianOf(std::vector<std::int64_t> v)
{
    std::sort(v.begin(), v.end());
    std::size_t mid = v.size() / 2;
    if (v.size() % 2 == 0)
        return (v[mid - 1] + v[mid]) >> 1;
    return v[mid];
}

} // namespace

std::int64_t UdtPacketTimeWindow::receiveSpeed() const
{
    std::int64_t median = medianOf(mArrival);
    std::int64_t lo = median >> 3;
    std::int64_t hi = median << 3;
    std::int64_t sum = 0;
    std::int64_t count = 0;
    for (std::int64_t v : mArrival)
    {
        if (v > lo && v < hi)
        {
            sum += v;
            ++count;
        }
    }
    // More than half of the 16 intervals must lie strictly between an eighth and eight times the
    // median, so at least 9 are needed for a result.
    if (count <= kArrivalWindow / 2)
        return 0;
    std::int64_t mean = sum / count;
    if (mean <= 0)
        return 0;
    // Integer division rounded up: a mean of 300 microseconds gives 3334 packets per second.
    return (1000000 + mean - 1) / mean;
}

std::int64_t UdtPacketTimeWindow::capacity() const
{
    std::int64_t median = medianOf(mProbe);
    std::int64_t lo = median >> 3;
    std::int64_t hi = median << 3;
    // Seeding with the median keeps count at 1 or more, so the division is defined even when every
    // sample is filtered out. The initial samples of 1000 give 1000 packets per second.
    std::int64_t sum = median;
    std::int64_t count = 1;
    for (std::int64_t v : mProbe)
    {
        if (v > lo && v < hi)
        {
            sum += v;
            ++count;
        }
    }
    double mean = static_cast<double>(sum) / static_cast<double>(count);
    if (mean <= 0.0)
        return 0;
    return static_cast<std::int64_t>(std::ceil(1000000.0 / mean));
}
