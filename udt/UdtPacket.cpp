/*
 * Fills in packets in memory and translates between them and the datagram layout. Control payloads
 * are held as host-order words, so encoding swaps them on the way out and decoding swaps them
 * back, while data payloads are copied byte for byte. Which path applies is read from the top bit
 * of the first header word, so the header has to be set before the payload is converted.
 */
#include "udt/UdtPacket.h"

#include <arpa/inet.h>

#include <cstring>

void UdtPacket::makeControl(UdtControlType type, std::int32_t info, void* data, int len)
{
    // Bit 31 marks a control packet and bits 28 to 30 hold the type: Ack2 (6) with ACK number 5
    // ends up as 0xE0000005.
    header[0] = 0x80000000u | (static_cast<std::uint32_t>(type) << 28);
    header[1] = 0;
    switch (type)
    {
    case UdtControlType::Ack:
        header[0] |= static_cast<std::uint32_t>(info) & 0xFFFF;
        [[fallthrough]];
    case UdtControlType::Handshake:
    case UdtControlType::Nak:
        payload = static_cast<char*>(data);
        length = len;
        break;
    case UdtControlType::Ack2:
        header[0] |= static_cast<std::uint32_t>(info) & 0xFFFF;
        [[fallthrough]];
    default:
        mZero = 0;
        // The payload points into this packet, so it is valid only as long as the packet itself.
        payload = reinterpret_cast<char*>(&mZero);
        length = 4;
        break;
    }
}

bool UdtHandshake::fromPacket(const UdtPacket& packet)
{
    // A longer payload is accepted and its tail ignored. The words are read as they are, so they
    // must already be in host order.
    if (packet.length < kUdtHandshakeSize || packet.payload == nullptr)
        return false;
    std::int32_t w[4];
    std::memcpy(w, packet.payload, sizeof w);
    version = w[0];
    initialSequence = w[1];
    segmentSize = w[2];
    flightFlagSize = w[3];
    return true;
}

namespace UdtWire {

void encodeHeader(const UdtPacket& packet, char out[kUdtHeaderSize])
{
    std::uint32_t w[2] = {htonl(packet.header[0]), htonl(packet.header[1])};
    std::memcpy(out, w, sizeof w);
}

void encodePayload(const UdtPacket& packet, char* out)
{
    if (packet.length <= 0)
        return;
    if (!packet.isControl())
    {
        std::memcpy(out, packet.payload, static_cast<std::size_t>(packet.length));
        return;
    }
    // For a length of 10, two words are swapped and the last 2 bytes are copied unchanged.
    int whole = packet.length / 4;
    for (int i = 0; i < whole; ++i)
    {
        std::uint32_t v;
        std::memcpy(&v, packet.payload + 4 * i, 4);
        v = htonl(v);
        std::memcpy(out + 4 * i, &v, 4);
    }
    // A trailing partial word is sent as it stands.
    std::memcpy(out + 4 * whole, packet.payload + 4 * whole, static_cast<std::size_t>(packet.length % 4));
}

void decodeHeader(const char in[kUdtHeaderSize], UdtPacket& packet)
{
    std::uint32_t w[2];
    std::memcpy(w, in, sizeof w);
    packet.header[0] = ntohl(w[0]);
    packet.header[1] = ntohl(w[1]);
}

void payloadToHost(UdtPacket& packet)
{
    if (!packet.isControl() || packet.length <= 0)
        return;
    int whole = packet.length / 4;
    for (int i = 0; i < whole; ++i)
    {
        std::uint32_t v;
        std::memcpy(&v, packet.payload + 4 * i, 4);
        v = ntohl(v);
        std::memcpy(packet.payload + 4 * i, &v, 4);
    }
}

bool decode(const char* datagram, int length, UdtPacket& packet, char* payloadOut, int capacity)
{
    // A bare 8-byte header is refused too. On failure only the length changes; header and payload
    // keep their earlier values.
    if (length <= kUdtHeaderSize || length - kUdtHeaderSize > capacity)
    {
        packet.length = 0;
        return false;
    }
    decodeHeader(datagram, packet);
    packet.payload = payloadOut;
    packet.length = length - kUdtHeaderSize;
    std::memcpy(payloadOut, datagram + kUdtHeaderSize, static_cast<std::size_t>(packet.length));
    payloadToHost(packet);
    return true;
}

} // namespace UdtWire
