#pragma once

// RTP and RTCP on the wire (RFC 3550), telephone events (RFC 4733) and the
// receive statistics RTCP reports. Parsers take any bytes from the network and
// answer false for anything malformed; they never read past the given length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::voice {

constexpr std::size_t kRtpHeaderSize = 12;
constexpr std::size_t kMaxPacketSize = 1500;

struct RtpPacketInfo
{
    int payloadType = 0;
    bool marker = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    const std::uint8_t* payload = nullptr;
    std::size_t payloadLength = 0;
};

// 72-76 are never RTP payload types: with the marker bit they read as the
// RTCP packet types 200-204. Every other number a peer may negotiate.
inline bool reservedPayloadType(int payloadType) { return payloadType >= 72 && payloadType <= 76; }

bool parseRtp(const std::uint8_t* data, std::size_t length, RtpPacketInfo& out);
// Writes a 12-byte header; returns kRtpHeaderSize.
std::size_t writeRtpHeader(std::uint8_t* out, int payloadType, bool marker, std::uint16_t sequence,
                           std::uint32_t timestamp, std::uint32_t ssrc);

// RFC 4733 event payload (4 bytes).
struct TelephoneEvent
{
    int event = 0;
    bool end = false;
    int volume = 10; // -dBm0
    int duration = 0; // RTP clock units
};
bool parseTelephoneEvent(const std::uint8_t* payload, std::size_t length, TelephoneEvent& out);
void writeTelephoneEvent(std::uint8_t* out, const TelephoneEvent& event);

// --- RTCP ----------------------------------------------------------------------------

struct SenderInfo
{
    std::uint64_t ntp = 0;
    std::uint32_t rtpTimestamp = 0;
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;
};

struct ReportBlock
{
    std::uint32_t ssrc = 0;
    std::uint8_t fractionLost = 0;
    std::int32_t cumulativeLost = 0; // 24-bit signed on the wire
    std::uint32_t extendedMax = 0;
    std::uint32_t jitter = 0;
    std::uint32_t lastSr = 0;      // middle 32 bits of the SR's NTP time
    std::uint32_t delaySinceSr = 0; // 1/65536 s
};

struct RtcpInfo
{
    std::uint32_t senderSsrc = 0;
    bool hasSenderInfo = false;
    SenderInfo senderInfo;
    std::vector<ReportBlock> reports;
    std::string cname;
    bool bye = false;
};

// A compound packet: SR or RR first, then SDES, BYE, APP ... Unknown packet
// types are skipped; a length that does not add up makes the whole packet bad.
bool parseRtcp(const std::uint8_t* data, std::size_t length, RtcpInfo& out);

// SR (when `senderInfo` is given) or RR, with at most one report block, then
// SDES with the CNAME. Returns the length, 0 when `capacity` is too small.
std::size_t buildRtcp(std::uint8_t* out, std::size_t capacity, std::uint32_t ssrc,
                      const SenderInfo* senderInfo, const ReportBlock* report, const std::string& cname);

// Wall-clock time as a 64-bit NTP timestamp; its middle 32 bits.
std::uint64_t ntpNow();
inline std::uint32_t ntpMiddle(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

// Round trip from a report block that echoes one of our SRs, in ms; -1 when the
// block carries no SR time.
int roundTripMs(const ReportBlock& block, std::uint64_t nowNtp);

// What arrived from one source (RFC 3550 appendix A.1, A.3, A.8).
class ReceiveStatistics
{
public:
    // Counts one packet; false when it lies outside the sequence window (a big
    // jump that has not been confirmed by the next packet). `timed` clear: the
    // packet's timestamp takes no part in the jitter.
    bool update(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t arrivalClock, bool timed = true);
    void reset() { *this = ReceiveStatistics(); }

    bool started() const { return mStarted; }
    std::uint32_t extendedMax() const { return mCycles + mMaxSeq; }
    std::uint32_t expected() const;
    std::uint32_t received() const { return mReceived; }
    std::int32_t cumulativeLost() const;
    std::uint32_t jitter() const { return mJitter >> 4; }

    // Fraction lost (1/256) since the previous call with the same interval.
    struct Interval
    {
        std::uint32_t expectedPrior = 0;
        std::uint32_t receivedPrior = 0;
    };
    std::uint8_t fractionLost(Interval& interval) const;

private:
    void initSequence(std::uint16_t sequence);

    bool mStarted = false;
    std::uint16_t mMaxSeq = 0;
    std::uint32_t mCycles = 0;
    std::uint32_t mBaseSeq = 0;
    std::uint32_t mBadSeq = 0x10001;
    std::uint32_t mReceived = 0;
    std::uint32_t mJitter = 0; // scaled by 16
    std::int64_t mLastTransit = 0;
    bool mHaveTransit = false;
};

} // namespace vx::voice
