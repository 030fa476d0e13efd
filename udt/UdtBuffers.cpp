/*
 * Holds a connection's outgoing blocks until they are acknowledged and puts incoming bytes in
 * order. On the send side add() queues blocks, readNext() hands out fresh packets, readAt() finds
 * sent ones again, and acknowledge() frees blocks from the front. On the receive side payloads are
 * put at offsets past the acknowledged end, acknowledge() moves that end forward, and read() or a
 * registered caller buffer takes the bytes. The payload size must stay the same across calls on
 * one send buffer, because offsets are counted in full packets.
 */
#include "udt/UdtBuffers.h"

#include <algorithm>
#include <cstring>

void udtReleaseArray(char* data)
{
    delete[] data;
}

// ---------------------------------------------------------------- send buffer

UdtSendBuffer::~UdtSendBuffer()
{
    for (Block& b : mBlocks)
        if (b.release != nullptr)
            b.release(b.data);
}

// Rounds a block up to whole packets: 2500 bytes at a payload of 1000 take 3 packets, so 3000
// virtual bytes.
std::int64_t UdtSendBuffer::slotBytes(int length, int payload)
{
    std::int64_t packets = (static_cast<std::int64_t>(length) + payload - 1) / payload;
    return packets * payload;
}

void UdtSendBuffer::add(char* data, int length, std::int64_t handle, UdtRelease release)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mBlocks.empty())
    {
        mCurrent = 0;
        mReadOffset = 0;
        mAckedOffset = 0;
    }
    else if (mCurrent >= mBlocks.size())
    {
        mReadOffset = 0;
    }
    mBlocks.push_back(Block{data, length, handle, release});
    mTotal += length;
}

// Hands out a pointer into the block, not a copy; it is good until acknowledge() releases that
// block. Returns 0 when there is nothing new to send.
int UdtSendBuffer::readNext(char** data, int payload)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCurrent >= mBlocks.size() || payload <= 0)
        return 0;
    Block& b = mBlocks[mCurrent];
    *data = b.data + mReadOffset;
    // The strict comparison lets a block that ends on a packet boundary finish here: of 2000 bytes
    // at payload 1000, the second call returns 1000 and moves on to the next block.
    if (mReadOffset + payload < b.length)
    {
        mReadOffset += payload;
        return payload;
    }
    int n = static_cast<int>(b.length - mReadOffset);
    ++mCurrent;
    mReadOffset = 0;
    return n;
}

int UdtSendBuffer::readAt(char** data, std::int64_t offset, int payload)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (offset < 0 || payload <= 0)
        return 0;
    // Walks the blocks by slot size. With blocks of 2500 and 400 bytes and payload 1000, offset
    // 3000 passes the first block (3000 - 3000 = 0) and yields the 400 bytes of the second. Offset
    // 2500 gives -500, inside the padding, and so nothing.
    std::int64_t a = offset + mAckedOffset;
    std::size_t i = 0;
    while (i < mBlocks.size() && a >= mBlocks[i].length)
    {
        a -= slotBytes(mBlocks[i].length, payload);
        ++i;
    }
    // Past the data read so far, or off the grid of packet starts: nothing.
    if (i >= mBlocks.size() || a < 0 || i > mCurrent || (i == mCurrent && a >= mReadOffset))
        return 0;
    *data = mBlocks[i].data + a;
    return static_cast<int>(std::min<std::int64_t>(payload, mBlocks[i].length - a));
}

void UdtSendBuffer::acknowledge(std::int64_t bytes, int payload)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (bytes <= 0 || payload <= 0)
        return;
    mAckedOffset += bytes;
    // Compares with the real length but subtracts the slot size. For a 2500 byte block at payload
    // 1000, acknowledging 3000 leaves 0; acknowledging 2500 also frees it and leaves -500, which
    // is set to 0 below.
    while (!mBlocks.empty() && mAckedOffset >= mBlocks.front().length)
    {
        Block b = mBlocks.front();
        mAckedOffset -= slotBytes(b.length, payload);
        mTotal -= b.length;
        mBlocks.pop_front();
        // Removing the front block shifts the indices down by one. If the block being read is
        // itself removed, reading starts at the beginning of the next.
        if (mCurrent > 0)
            --mCurrent;
        else
            mReadOffset = 0;
        // Runs with the mutex held, so a release function must not call back into this buffer.
        if (b.release != nullptr)
            b.release(b.data);
    }
    if (mBlocks.empty() || mAckedOffset < 0)
        mAckedOffset = 0;
}

std::int64_t UdtSendBuffer::size() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // mTotal holds real lengths without padding: 2900 bytes queued and one packet of 1000
    // acknowledged give 1900.
    return mTotal - mAckedOffset;
}

// ------------------------------------------------------------- receive buffer

UdtReceiveBuffer::UdtReceiveBuffer(std::int64_t size)
    : mRing(new char[static_cast<std::size_t>(size > 0 ? size : 1)]), mSize(size > 0 ? size : 1)
{
}

std::int64_t UdtReceiveBuffer::freeSize() const
{
    return (mSize - mAcked) + callerRemaining();
}

std::int64_t UdtReceiveBuffer::pendingSize() const
{
    return (mActive ? mActive->length : 0) + mQueuedBytes;
}

// Maps a position to the caller buffer first, then to the ring. With a ring of 100, mReadPos 90,
// mAcked 5 and no caller buffer, position 10 is index (90 + 5 + 10) % 100 = 5, with min(95, 85) =
// 85 bytes contiguous.
char* UdtReceiveBuffer::at(std::int64_t pos, std::int64_t* contiguous)
{
    if (pos < 0)
        return nullptr;
    std::int64_t rem = callerRemaining();
    if (pos < rem)
    {
        *contiguous = rem - pos;
        return mActive->data + mActive->delivered + pos;
    }
    std::int64_t r = pos - rem;
    std::int64_t room = mSize - mAcked;
    if (r >= room)
        return nullptr;
    std::int64_t idx = (mReadPos + mAcked + r) % mSize;
    *contiguous = std::min(mSize - idx, room - r);
    return mRing.get() + idx;
}

bool UdtReceiveBuffer::place(char** out, std::int64_t offset, int length)
{
    if (offset < 0 || length <= 0)
        return false;
    std::int64_t contiguous = 0;
    char* p = at(offset, &contiguous);
    if (p == nullptr || contiguous < length)
        return false;
    *out = p;
    // The extent grows before the bytes are written, so it is an upper limit for received data and
    // may cover holes.
    mExtent = std::max(mExtent, offset + length);
    return true;
}

bool UdtReceiveBuffer::add(const char* data, std::int64_t offset, int length)
{
    if (offset < 0 || length < 0)
        return false;
    // Checking the whole room first means a refused payload leaves no partial copy behind.
    if (offset + length > callerRemaining() + (mSize - mAcked))
        return false;
    std::int64_t done = 0;
    while (done < length)
    {
        std::int64_t contiguous = 0;
        char* p = at(offset + done, &contiguous);
        if (p == nullptr)
            return false; // cannot happen after the room check
        std::int64_t n = std::min<std::int64_t>(contiguous, length - done);
        std::memmove(p, data + done, static_cast<std::size_t>(n));
        done += n;
    }
    mExtent = std::max(mExtent, offset + length);
    return true;
}

void UdtReceiveBuffer::closeGap(std::int64_t offset, std::int64_t length)
{
    if (offset < 0 || length <= 0 || offset >= mExtent)
        return;
    std::int64_t src = offset + length;
    std::int64_t dst = offset;
    while (src < mExtent)
    {
        std::int64_t cs = 0;
        std::int64_t cd = 0;
        char* ps = at(src, &cs);
        char* pd = at(dst, &cd);
        if (ps == nullptr || pd == nullptr)
            break;
        // Each step stops at the nearest boundary of source, target or extent. Copying upwards is
        // right because the target lies below the source: with extent 30, closing 5 bytes at 10
        // moves 15..29 to 10..24 and leaves extent 25.
        std::int64_t n = std::min({cs, cd, mExtent - src});
        std::memmove(pd, ps, static_cast<std::size_t>(n));
        src += n;
        dst += n;
    }
    mExtent = std::max(offset, mExtent - length);
}

bool UdtReceiveBuffer::read(char* destination, std::int64_t length)
{
    // There are no partial reads: asking for more than is acknowledged changes nothing.
    if (length < 0 || length > mAcked)
        return false;
    std::int64_t first = std::min(length, mSize - mReadPos);
    std::memcpy(destination, mRing.get() + mReadPos, static_cast<std::size_t>(first));
    if (first < length)
        std::memcpy(destination + first, mRing.get(), static_cast<std::size_t>(length - first));
    mReadPos = (mReadPos + length) % mSize;
    mAcked -= length;
    return true;
}

void UdtReceiveBuffer::activate(Caller caller)
{
    // Everything received from the read position on moves into the caller's
    // buffer; what lies beyond the buffer's reach stays in the ring, whose read
    // position skips the stretch the buffer stands for.
    std::int64_t available = mAcked + std::min(mExtent, mSize - mAcked);
    std::int64_t n = std::min(caller.length, available);
    std::int64_t first = std::min(n, mSize - mReadPos);
    std::memcpy(caller.data, mRing.get() + mReadPos, static_cast<std::size_t>(first));
    if (first < n)
        std::memcpy(caller.data + first, mRing.get(), static_cast<std::size_t>(n - first));
    caller.delivered = std::min(mAcked, caller.length);
    caller.moved = n;
    // With mAcked 20, mExtent 30 and a 40 byte caller buffer, 40 bytes are copied, 20 of them
    // count as delivered, and the last 10 stay in the ring. Advancing by the full length makes
    // their first byte ring position 0, right after the caller's 20 open bytes. mExtent stays,
    // since the acknowledged end has not moved.
    mReadPos = (mReadPos + caller.length % mSize) % mSize;
    mAcked = 0;
    mActive = std::make_unique<Caller>(caller);
}

std::int64_t UdtReceiveBuffer::registerCallerBuffer(char* data, std::int64_t length, std::int64_t handle,
                                                    UdtRelease release)
{
    Caller c{data, length, 0, 0, handle, release};
    if (mActive)
    {
        mQueue.push_back(c);
        mQueuedBytes += length;
        return 0;
    }
    if (length <= mAcked)
    {
        // Nothing to wait for: the data are here already.
        read(data, length);
        return length;
    }
    activate(c);
    return mActive->delivered;
}

bool UdtReceiveBuffer::acknowledge(std::int64_t bytes)
{
    if (bytes <= 0)
        return false;
    // Positions count from the acknowledged end, so moving that end forward shortens the extent by
    // the same amount.
    mExtent = std::max<std::int64_t>(0, mExtent - bytes);
    if (!mActive)
    {
        mAcked = std::min(mSize, mAcked + bytes);
        return false;
    }
    mActive->delivered += bytes;
    if (mActive->delivered < mActive->length)
        return false;
    // Bytes past the caller buffer's end are already in the ring. At length 40 with 30 delivered,
    // acknowledging 25 completes the buffer and leaves 15 as acknowledged ring data.
    std::int64_t excess = mActive->delivered - mActive->length;
    mActive.reset();
    mAcked = std::min(mSize, mAcked + excess);
    // The excess may fill several queued buffers at once; the loop stops at the first that has to
    // wait for more.
    while (!mQueue.empty() && !mActive)
    {
        Caller c = mQueue.front();
        mQueue.pop_front();
        mQueuedBytes -= c.length;
        if (c.length <= mAcked)
            read(c.data, c.length);
        else
            activate(c);
    }
    return true;
}

std::int64_t UdtReceiveBuffer::clearCallerBuffer()
{
    if (!mActive)
        return 0;
    std::int64_t delivered = mActive->delivered;
    mActive.reset();
    // Unacknowledged bytes may lie in the withdrawn buffer, so they are given up.
    mExtent = 0;
    return delivered;
}
