/*
 * Turns RTP, RTCP and telephone-event bytes into structs and back, and keeps the sequence and
 * jitter figures for receiver reports. Parsing and building hold no state between calls; parsers
 * fill the caller's struct as they go, so on false it may be partly filled. ReceiveStatistics does
 * hold state: update() takes packets in arrival order and the getters derive loss from what it
 * recorded. ntpNow() and roundTripMs() work as a pair across the network, with the peer echoing
 * the middle of an SR's time in a report block.
 */
#include "platform/voiceengine/Rtp.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vx::voice {

namespace {

std::uint16_t get16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t get32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

constexpr int kRtcpSr = 200;
constexpr int kRtcpRr = 201;
constexpr int kRtcpSdes = 202;
constexpr int kRtcpBye = 203;
constexpr int kSdesCname = 1;
// These split the forward distance from the highest sequence seen, modulo 65536: below 3000 is
// progress, 3000 to 65436 is a jump to distrust, and above that is a packet at most 99 behind.
constexpr std::uint32_t kMaxDropout = 3000;
constexpr std::uint32_t kMaxMisorder = 100;
constexpr std::uint32_t kSeqMod = 1u << 16;

// Appends to `out.reports` without clearing it, so blocks from several packets of one compound add
// up. Bytes beyond the counted blocks are ignored.
bool parseReportBlocks(const std::uint8_t* p, std::size_t length, int count, RtcpInfo& out)
{
    if (length < static_cast<std::size_t>(count) * 24)
        return false;
    for (int i = 0; i < count; ++i, p += 24)
    {
        ReportBlock b;
        b.ssrc = get32(p);
        b.fractionLost = p[4];
        std::uint32_t lost = (static_cast<std::uint32_t>(p[5]) << 16) | (p[6] << 8) | p[7];
        // The count is 24-bit two's complement, so bit 23 is spread over the top byte: 0xFFFFFE
        // becomes 0xFFFFFFFE, which is -2.
        b.cumulativeLost = (lost & 0x800000) ? static_cast<std::int32_t>(lost | 0xFF000000u)
                                             : static_cast<std::int32_t>(lost);
        b.extendedMax = get32(p + 8);
        b.jitter = get32(p + 12);
        b.lastSr = get32(p + 16);
        b.delaySinceSr = get32(p + 20);
        out.reports.push_back(b);
    }
    return true;
}

// Keeps the first CNAME that is not empty, from whichever chunk has it. An item running past the
// end stops the search but does not fail the compound packet.
void parseSdes(const std::uint8_t* p, std::size_t length, int count, RtcpInfo& out)
{
    std::size_t pos = 0;
    for (int chunk = 0; chunk < count && pos + 4 <= length; ++chunk)
    {
        pos += 4; // SSRC
        while (pos < length)
        {
            int type = p[pos];
            if (type == 0)
            {
                // End of items; the chunk is padded to a 32-bit boundary.
                pos = (pos + 4) & ~static_cast<std::size_t>(3);
                break;
            }
            if (pos + 2 > length)
                return;
            std::size_t itemLength = p[pos + 1];
            if (pos + 2 + itemLength > length)
                return;
            if (type == kSdesCname && out.cname.empty())
                out.cname.assign(reinterpret_cast<const char*>(p + pos + 2), itemLength);
            pos += 2 + itemLength;
        }
    }
}

} // namespace

bool parseRtp(const std::uint8_t* data, std::size_t length, RtpPacketInfo& out)
{
    if (!data || length < kRtpHeaderSize)
        return false;
    if ((data[0] >> 6) != 2)
        return false;
    bool padding = (data[0] & 0x20) != 0;
    bool extension = (data[0] & 0x10) != 0;
    std::size_t csrcCount = data[0] & 0x0F;
    out.marker = (data[1] & 0x80) != 0;
    out.payloadType = data[1] & 0x7F;
    // An RTCP SR has 200 in its second byte, which reads here as marker set and type 72, so it is
    // turned away.
    if (reservedPayloadType(out.payloadType))
        return false;
    out.sequence = get16(data + 2);
    out.timestamp = get32(data + 4);
    out.ssrc = get32(data + 8);
    std::size_t pos = kRtpHeaderSize + csrcCount * 4;
    if (pos > length)
        return false;
    if (extension)
    {
        if (pos + 4 > length)
            return false;
        // The length counts 32-bit words after the 4-byte extension header: 3 words advance `pos`
        // by 16, and zero is legal.
        std::size_t words = get16(data + pos + 2);
        pos += 4 + words * 4;
        if (pos > length)
            return false;
    }
    std::size_t end = length;
    if (padding)
    {
        // The last byte counts itself as padding, so zero is invalid. `pos` is at most `length` by
        // now, so `end - pos` cannot wrap; padding may fill the whole payload.
        std::size_t pad = data[length - 1];
        if (pad == 0 || pad > end - pos)
            return false;
        end -= pad;
    }
    // Points into `data`, so it is valid only as long as that buffer.
    out.payload = data + pos;
    out.payloadLength = end - pos;
    return true;
}

std::size_t writeRtpHeader(std::uint8_t* out, int payloadType, bool marker, std::uint16_t sequence,
                           std::uint32_t timestamp, std::uint32_t ssrc)
{
    out[0] = 0x80;
    out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    put16(out + 2, sequence);
    put32(out + 4, timestamp);
    put32(out + 8, ssrc);
    return kRtpHeaderSize;
}

bool parseTelephoneEvent(const std::uint8_t* payload, std::size_t length, TelephoneEvent& out)
{
    if (!payload || length < 4)
        return false;
    out.event = payload[0];
    out.end = (payload[1] & 0x80) != 0;
    out.volume = payload[1] & 0x3F;
    out.duration = get16(payload + 2);
    return true;
}

void writeTelephoneEvent(std::uint8_t* out, const TelephoneEvent& event)
{
    out[0] = static_cast<std::uint8_t>(event.event);
    out[1] = static_cast<std::uint8_t>((event.end ? 0x80 : 0) | (event.volume & 0x3F));
    // A longer event stays at 65535; the bare cast would turn 65536 into 0.
    put16(out + 2, static_cast<std::uint16_t>(std::min(event.duration, 0xFFFF)));
}

// Pass a fresh `out`: reports are appended, a CNAME already there is kept, and `bye` and
// `hasSenderInfo` are set but never cleared.
bool parseRtcp(const std::uint8_t* data, std::size_t length, RtcpInfo& out)
{
    if (!data || length < 8)
        return false;
    std::size_t pos = 0;
    bool first = true;
    while (pos < length)
    {
        if (length - pos < 4)
            return false;
        const std::uint8_t* p = data + pos;
        if ((p[0] >> 6) != 2)
            return false;
        int count = p[0] & 0x1F;
        int type = p[1];
        // The field holds 32-bit words less one, so 6 means 28 bytes. The result is at least 4, so
        // the loop moves forward even over an unknown type.
        std::size_t packetLength = (static_cast<std::size_t>(get16(p + 2)) + 1) * 4;
        if (packetLength > length - pos)
            return false;
        if (first && type != kRtcpSr && type != kRtcpRr)
            return false;
        first = false;
        const std::uint8_t* body = p + 4;
        std::size_t bodyLength = packetLength - 4;
        switch (type)
        {
        case kRtcpSr:
            if (bodyLength < 24)
                return false;
            out.senderSsrc = get32(body);
            out.hasSenderInfo = true;
            out.senderInfo.ntp = (static_cast<std::uint64_t>(get32(body + 4)) << 32) | get32(body + 8);
            out.senderInfo.rtpTimestamp = get32(body + 12);
            out.senderInfo.packets = get32(body + 16);
            out.senderInfo.octets = get32(body + 20);
            if (!parseReportBlocks(body + 24, bodyLength - 24, count, out))
                return false;
            break;
        case kRtcpRr:
            if (bodyLength < 4)
                return false;
            out.senderSsrc = get32(body);
            if (!parseReportBlocks(body + 4, bodyLength - 4, count, out))
                return false;
            break;
        case kRtcpSdes:
            parseSdes(body, bodyLength, count, out);
            break;
        case kRtcpBye:
            out.bye = true;
            break;
        default:
            break;
        }
        pos += packetLength;
    }
    return true;
}

// Both sizes are settled before the first write, so a return of 0 leaves `out` untouched. The
// largest result is 52 + 268 = 320 bytes.
std::size_t buildRtcp(std::uint8_t* out, std::size_t capacity, std::uint32_t ssrc,
                      const SenderInfo* senderInfo, const ReportBlock* report, const std::string& cname)
{
    std::size_t cnameLength = std::min<std::size_t>(cname.size(), 255);
    std::size_t reportLength = 8 + (senderInfo ? 20 : 0) + (report ? 24 : 0);
    // SDES: header, SSRC, CNAME item, a terminating zero, padded to 4 bytes.
    std::size_t sdesLength = (8 + 2 + cnameLength + 1 + 3) & ~static_cast<std::size_t>(3);
    if (reportLength + sdesLength > capacity)
        return 0;
    std::uint8_t* p = out;
    p[0] = static_cast<std::uint8_t>(0x80 | (report ? 1 : 0));
    p[1] = static_cast<std::uint8_t>(senderInfo ? kRtcpSr : kRtcpRr);
    put16(p + 2, static_cast<std::uint16_t>(reportLength / 4 - 1));
    put32(p + 4, ssrc);
    std::size_t pos = 8;
    if (senderInfo)
    {
        put32(p + pos, static_cast<std::uint32_t>(senderInfo->ntp >> 32));
        put32(p + pos + 4, static_cast<std::uint32_t>(senderInfo->ntp));
        put32(p + pos + 8, senderInfo->rtpTimestamp);
        put32(p + pos + 12, senderInfo->packets);
        put32(p + pos + 16, senderInfo->octets);
        pos += 20;
    }
    if (report)
    {
        put32(p + pos, report->ssrc);
        // Clamping keeps the sign right in 24 bits: -1 goes out as 0xFFFFFF, but an unclamped
        // 0x800000 would read back as negative.
        std::int32_t lost = std::clamp(report->cumulativeLost, -0x800000, 0x7FFFFF);
        std::uint32_t lost24 = static_cast<std::uint32_t>(lost) & 0xFFFFFF;
        put32(p + pos + 4, (static_cast<std::uint32_t>(report->fractionLost) << 24) | lost24);
        put32(p + pos + 8, report->extendedMax);
        put32(p + pos + 12, report->jitter);
        put32(p + pos + 16, report->lastSr);
        put32(p + pos + 20, report->delaySinceSr);
        pos += 24;
    }
    std::uint8_t* s = out + pos;
    // Clearing supplies the terminating zero and the padding. A five-character CNAME needs 8 + 2 +
    // 5 + 1 = 16 bytes, a six-character one 20.
    std::memset(s, 0, sdesLength);
    s[0] = 0x81;
    s[1] = kRtcpSdes;
    put16(s + 2, static_cast<std::uint16_t>(sdesLength / 4 - 1));
    put32(s + 4, ssrc);
    s[8] = kSdesCname;
    s[9] = static_cast<std::uint8_t>(cnameLength);
    std::memcpy(s + 10, cname.data(), cnameLength);
    return pos + sdesLength;
}

std::uint64_t ntpNow()
{
    using namespace std::chrono;
    auto now = system_clock::now().time_since_epoch();
    auto us = duration_cast<microseconds>(now).count();
    std::uint64_t seconds = static_cast<std::uint64_t>(us / 1000000) + 2208988800ull;
    // Scales microseconds to units of 1/2^32 s: 500000 gives 0x80000000.
    std::uint64_t fraction = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
    return (seconds << 32) | fraction;
}

int roundTripMs(const ReportBlock& block, std::uint64_t nowNtp)
{
    if (block.lastSr == 0)
        return -1;
    std::uint32_t now = ntpMiddle(nowNtp);
    // All three are in 1/65536 s and the subtraction is modulo 2^32, so a wrap of the clock since
    // the SR cancels out.
    std::uint32_t rtt = now - block.lastSr - block.delaySinceSr;
    // A negative result (clock step, bogus report) wraps to a huge value.
    if (rtt > 0x7FFFFFFFu)
        return 0;
    // An `rtt` of 3277 gives 3277000 >> 16 = 50 ms. In 32 bits the product would overflow above
    // about 65 s.
    return static_cast<int>((static_cast<std::uint64_t>(rtt) * 1000) >> 16);
}

void ReceiveStatistics::initSequence(std::uint16_t sequence)
{
    mBaseSeq = sequence;
    mMaxSeq = sequence;
    // Lies outside 16 bits, so no sequence can match it until a jump has been noted.
    mBadSeq = kSeqMod + 1;
    mCycles = 0;
    mReceived = 0;
}

bool ReceiveStatistics::update(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t arrivalClock, bool timed)
{
    if (!mStarted)
    {
        initSequence(sequence);
        mStarted = true;
    }
    else
    {
        // From 65534 to 2 the distance is 4, and as 2 is below 65534 a cycle is added, making
        // extendedMax() 65538. A repeat of the newest packet gives 0 and changes neither the
        // maximum nor the cycles.
        std::uint16_t delta = static_cast<std::uint16_t>(sequence - mMaxSeq);
        if (delta < kMaxDropout)
        {
            if (sequence < mMaxSeq)
                mCycles += kSeqMod;
            mMaxSeq = sequence;
        }
        else if (delta <= kSeqMod - kMaxMisorder)
        {
            // A big jump: believe it once the next packet follows it.
            if (sequence == mBadSeq)
            {
                // Counting starts again from this packet; the one that first jumped stays
                // uncounted. The old transit is dropped because the new timestamps may have a
                // different offset.
                initSequence(sequence);
                mHaveTransit = false;
            }
            else
            {
                mBadSeq = (static_cast<std::uint32_t>(sequence) + 1) & (kSeqMod - 1);
                return false;
            }
        }
        // else: duplicate or reordered packet, counted below.
    }
    ++mReceived;
    if (!timed)
        return true;

    std::int64_t transit = static_cast<std::int64_t>(arrivalClock) - static_cast<std::int64_t>(timestamp);
    if (mHaveTransit)
    {
        std::int64_t d = transit - mLastTransit;
        // Both clocks wrap at 2^32; take the short way round.
        d = static_cast<std::int32_t>(static_cast<std::uint32_t>(d));
        if (d < 0)
            d = -d;
        // The jitter is kept times 16 and moves a sixteenth of the way each time. From 0, a `d` of
        // 160 gives 160, reported as 10; a following `d` of 0 gives 160 - 10 = 150.
        std::int64_t j = static_cast<std::int64_t>(mJitter) + d - ((static_cast<std::int64_t>(mJitter) + 8) >> 4);
        mJitter = static_cast<std::uint32_t>(std::clamp<std::int64_t>(j, 0, 0xFFFFFFFFll));
    }
    mLastTransit = transit;
    mHaveTransit = true;
    return true;
}

// From base 65530 to sequence 5 after one wrap: 65541 - 65530 + 1 = 12.
std::uint32_t ReceiveStatistics::expected() const
{
    if (!mStarted)
        return 0;
    return extendedMax() - mBaseSeq + 1;
}

// Duplicates count as received, so the result can be negative.
std::int32_t ReceiveStatistics::cumulativeLost() const
{
    return static_cast<std::int32_t>(static_cast<std::int64_t>(expected()) - mReceived);
}

// The totals are stored in `interval` even when 0 is returned, so independent callers each need
// their own.
std::uint8_t ReceiveStatistics::fractionLost(Interval& interval) const
{
    std::uint32_t expectedNow = expected();
    std::int64_t expectedInterval = static_cast<std::int64_t>(expectedNow) - interval.expectedPrior;
    std::int64_t receivedInterval = static_cast<std::int64_t>(mReceived) - interval.receivedPrior;
    interval.expectedPrior = expectedNow;
    interval.receivedPrior = mReceived;
    std::int64_t lost = expectedInterval - receivedInterval;
    // A restart in update() can drop the totals below the prior ones; signed 64-bit differences
    // turn that into 0 instead of a wrapped value.
    if (expectedInterval <= 0 || lost <= 0)
        return 0;
    // 10 lost of 100 gives 2560 / 100 = 25. Losing everything gives 256, which must be capped to
    // fit the byte.
    return static_cast<std::uint8_t>(std::min<std::int64_t>(255, (lost << 8) / expectedInterval));
}

} // namespace vx::voice
