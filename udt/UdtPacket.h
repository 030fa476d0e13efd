#pragma once

// The wire format: an 8-byte header of two 32-bit words and a payload, every
// word big-endian on the wire. Data packets carry stream bytes; control packets
// carry 32-bit words that are kept in host order in memory.

#include <cstdint>

namespace UdtSeq {

constexpr std::int32_t kMax = 1 << 30;       // sequence numbers live in [0, kMax)
constexpr std::int32_t kThreshold = 1 << 29; // half the space: "newer" looks this far
constexpr std::int32_t kMaxAck = 65536;      // ACK numbers live in [0, kMaxAck)

inline bool valid(std::int64_t n) { return n >= 0 && n < kMax; }

// a is newer than b.
inline bool newer(std::int32_t a, std::int32_t b)
{
    return (a > b && a - b < kThreshold) || a < b - kThreshold;
}
inline bool older(std::int32_t a, std::int32_t b) { return newer(b, a); }

// Packets from `from` to `to`: (to - from) mod kMax.
inline std::int32_t distance(std::int32_t from, std::int32_t to)
{
    return static_cast<std::int32_t>((static_cast<std::int64_t>(to) - from + kMax) % kMax);
}

// The signed offset of `n` from `base`, in (-kThreshold, kThreshold].
inline std::int32_t offset(std::int32_t base, std::int32_t n)
{
    std::int32_t d = n - base;
    if (d < -kThreshold)
        d += kMax;
    else if (d > kThreshold)
        d -= kMax;
    return d;
}

inline std::int32_t add(std::int32_t n, std::int64_t k)
{
    std::int64_t r = (static_cast<std::int64_t>(n) + k) % kMax;
    return static_cast<std::int32_t>(r < 0 ? r + kMax : r);
}
inline std::int32_t inc(std::int32_t n) { return add(n, 1); }
inline std::int32_t dec(std::int32_t n) { return add(n, -1); }

} // namespace UdtSeq

enum class UdtControlType : std::uint32_t
{
    Handshake = 0,
    KeepAlive = 1,
    Ack = 2,
    Nak = 3,
    CongestionWarning = 4,
    Shutdown = 5,
    Ack2 = 6,
    HolePunch = 7,
};

constexpr int kUdtHeaderSize = 8;
constexpr int kUdtHandshakeSize = 16;
constexpr int kUdtAckSize = 20;
constexpr int kUdtShortAckSize = 8;
constexpr int kUdtProtocolVersion = 2;

struct UdtPacket
{
    UdtPacket() = default;
    // A copy of a packet that carries the built-in zero word carries its own.
    UdtPacket(const UdtPacket& o) { *this = o; }
    UdtPacket& operator=(const UdtPacket& o)
    {
        header[0] = o.header[0];
        header[1] = o.header[1];
        length = o.length;
        payload = o.payload == reinterpret_cast<const char*>(&o.mZero) ? reinterpret_cast<char*>(&mZero)
                                                                         : o.payload;
        return *this;
    }

    std::uint32_t header[2] = {0, 0};
    char* payload = nullptr;
    // Payload bytes. For a receive target: its capacity going in, the received
    // payload length coming out (0 or less: nothing usable arrived).
    int length = 0;

    bool isControl() const { return (header[0] & 0x80000000u) != 0; }
    UdtControlType type() const { return static_cast<UdtControlType>((header[0] >> 28) & 0x7); }
    std::int32_t ackNumber() const { return static_cast<std::int32_t>(header[0] & 0xFFFF); }
    // Bits 0..30 of a data packet; numbers at or above 2^30 are invalid.
    std::int32_t sequence() const { return static_cast<std::int32_t>(header[0] & 0x7FFFFFFF); }
    std::uint32_t timestamp() const { return header[1]; }

    void makeData(std::int32_t seq, std::uint32_t timestamp, char* data, int len)
    {
        header[0] = static_cast<std::uint32_t>(seq) & 0x7FFFFFFF;
        header[1] = timestamp;
        payload = data;
        length = len;
    }

    // Builds a control packet. Handshake, Ack and Nak carry `data`/`len`; every
    // other type carries one word of 0. `info` is the ACK number of Ack and Ack2.
    void makeControl(UdtControlType type, std::int32_t info = 0, void* data = nullptr, int len = 0);

    // Control payload as words (host order in memory).
    std::int32_t* words() const { return reinterpret_cast<std::int32_t*>(payload); }
    int wordCount() const { return length > 0 ? length / 4 : 0; }

private:
    std::uint32_t mZero = 0;
};

// The handshake payload: four signed words.
struct UdtHandshake
{
    std::int32_t version = kUdtProtocolVersion;
    std::int32_t initialSequence = 0;
    std::int32_t segmentSize = 0;
    std::int32_t flightFlagSize = 0;

    void toWords(std::int32_t out[4]) const
    {
        out[0] = version;
        out[1] = initialSequence;
        out[2] = segmentSize;
        out[3] = flightFlagSize;
    }
    // Reads a received handshake packet's payload; false when it is too short.
    bool fromPacket(const UdtPacket& packet);
};

// Conversion between the in-memory packet and the datagram layout. Encoding
// writes 8 + payload length bytes to `out`; decoding splits a datagram (at least
// 9 bytes) into header words and a payload copied to `payloadOut` (capacity
// `capacity`), converting control words to host order. Decode returns false for
// datagrams that are too short or too long.
namespace UdtWire {
void encodeHeader(const UdtPacket& packet, char out[kUdtHeaderSize]);
// Writes the payload in wire order (control words converted, data as is).
void encodePayload(const UdtPacket& packet, char* out);
void decodeHeader(const char in[kUdtHeaderSize], UdtPacket& packet);
// Converts each whole control word of a received payload to host order, in place.
void payloadToHost(UdtPacket& packet);
bool decode(const char* datagram, int length, UdtPacket& packet, char* payloadOut, int capacity);
} // namespace UdtWire
