#pragma once

// The stream buffers of one connection.
//
// Send side: the caller's blocks are adopted (never copied) and released once
// acknowledged. Packets never span two blocks, so a block of n bytes occupies
// ceil(n / payload) packet slots; byte offsets into the buffer count every slot
// as a full payload ("virtual" offsets), which is how the sender maps a sequence
// distance to data.
//
// Receive side: a ring that reassembles the stream, plus an optional caller
// buffer into which data go directly while a receive call waits.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

using UdtRelease = void (*)(char*);

// Frees a block made with new char[].
void udtReleaseArray(char* data);

class UdtSendBuffer
{
public:
    UdtSendBuffer() = default;
    ~UdtSendBuffer();
    UdtSendBuffer(const UdtSendBuffer&) = delete;
    UdtSendBuffer& operator=(const UdtSendBuffer&) = delete;

    // Adopts `data`; `release` frees it once acknowledged (or at destruction).
    void add(char* data, int length, std::int64_t handle = -1, UdtRelease release = udtReleaseArray);
    // The next unread piece: payload bytes, or the rest of the current block.
    int readNext(char** data, int payload);
    // The piece at a virtual offset from the first unacknowledged byte.
    int readAt(char** data, std::int64_t offset, int payload);
    // Releases `bytes` (virtual) from the front.
    void acknowledge(std::int64_t bytes, int payload);
    // Bytes held and not yet acknowledged.
    std::int64_t size() const;

private:
    struct Block
    {
        char* data;
        int length;
        std::int64_t handle;
        UdtRelease release;
    };
    static std::int64_t slotBytes(int length, int payload);

    mutable std::mutex mMutex;
    std::deque<Block> mBlocks;
    std::size_t mCurrent = 0;       // index of the block new data are read from
    std::int64_t mReadOffset = 0;   // inside the current block
    std::int64_t mAckedOffset = 0;  // inside the first block
    std::int64_t mTotal = 0;
};

// Positions past the acknowledged end are counted in bytes from it: first the
// unfilled part of the active caller buffer (when there is one), then the ring.
// No lock of its own; the connection serialises its users.
class UdtReceiveBuffer
{
public:
    explicit UdtReceiveBuffer(std::int64_t size);
    UdtReceiveBuffer(const UdtReceiveBuffer&) = delete;
    UdtReceiveBuffer& operator=(const UdtReceiveBuffer&) = delete;

    std::int64_t capacity() const { return mSize; }
    // Ring bytes not holding acknowledged unread data, plus the rest of the caller buffer.
    std::int64_t freeSize() const;
    // Acknowledged unread bytes in the ring.
    std::int64_t dataSize() const { return mAcked; }
    // Length of the active caller buffer plus the queued ones.
    std::int64_t pendingSize() const;

    // A contiguous place for `length` bytes at `offset`, or false.
    bool place(char** out, std::int64_t offset, int length);
    // Copies a payload to `offset`, split across the caller buffer's end and the
    // ring's end as needed; false, with nothing changed, when there is no room.
    bool add(const char* data, std::int64_t offset, int length);
    // Removes `length` bytes at `offset`, moving every later received byte down.
    void closeGap(std::int64_t offset, std::int64_t length);
    // Copies `length` acknowledged bytes out; false when fewer are there.
    bool read(char* destination, std::int64_t length);

    // Lends a caller buffer. When one is active already this one is queued and 0
    // returned; otherwise it becomes active, takes over the bytes received so far
    // (acknowledged or not, at most `length`), and the count of acknowledged
    // bytes it holds is returned.
    std::int64_t registerCallerBuffer(char* data, std::int64_t length, std::int64_t handle = -1,
                                      UdtRelease release = nullptr);
    // Bytes moved into the active caller buffer when it was registered.
    std::int64_t callerMoved() const { return mActive ? mActive->moved : 0; }
    // Marks `bytes` more as acknowledged; true when that filled the caller buffer
    // (the next queued one then becomes active).
    bool acknowledge(std::int64_t bytes);
    // Withdraws the active caller buffer (the connection broke); returns the
    // acknowledged bytes it holds at its start.
    std::int64_t clearCallerBuffer();
    bool hasCallerBuffer() const { return mActive != nullptr; }

private:
    struct Caller
    {
        char* data;
        std::int64_t length;
        std::int64_t delivered; // acknowledged bytes at its start
        std::int64_t moved;     // bytes taken over at activation
        std::int64_t handle;
        UdtRelease release;
    };

    std::int64_t callerRemaining() const { return mActive ? mActive->length - mActive->delivered : 0; }
    // Pointer for position `pos` and how many bytes are contiguous from there
    // (bounded by the caller buffer's end, the ring's end and the free room);
    // null when `pos` has no room.
    char* at(std::int64_t pos, std::int64_t* contiguous);
    void activate(Caller caller);

    std::unique_ptr<char[]> mRing;
    std::int64_t mSize;
    std::int64_t mReadPos = 0; // ring index of the first unread byte
    std::int64_t mAcked = 0;   // acknowledged unread bytes from mReadPos
    std::int64_t mExtent = 0;  // positions below this may hold received data
    std::unique_ptr<Caller> mActive;
    std::deque<Caller> mQueue;
    std::int64_t mQueuedBytes = 0;
};
