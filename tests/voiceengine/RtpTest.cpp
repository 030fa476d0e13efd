// RTP, RTCP and telephone events on the wire, and the receive statistics.

#include "platform/voiceengine/Channel.h"
#include "platform/voiceengine/Rtp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

using namespace vx::voice;

namespace {

std::vector<std::uint8_t> packet(std::initializer_list<int> bytes)
{
    std::vector<std::uint8_t> v;
    for (int b : bytes)
        v.push_back(static_cast<std::uint8_t>(b));
    return v;
}

TEST(Rtp, HeaderRoundTrip)
{
    std::uint8_t buf[64];
    std::size_t n = writeRtpHeader(buf, 111, true, 0xFFFF, 0x01020304, 0xA0B0C0D0);
    std::memcpy(buf + n, "abc", 3);
    RtpPacketInfo p;
    ASSERT_TRUE(parseRtp(buf, n + 3, p));
    EXPECT_EQ(p.payloadType, 111);
    EXPECT_TRUE(p.marker);
    EXPECT_EQ(p.sequence, 0xFFFF);
    EXPECT_EQ(p.timestamp, 0x01020304u);
    EXPECT_EQ(p.ssrc, 0xA0B0C0D0u);
    ASSERT_EQ(p.payloadLength, 3u);
    EXPECT_EQ(std::memcmp(p.payload, "abc", 3), 0);
}

TEST(Rtp, HeaderWithCsrcExtensionAndPadding)
{
    // V=2 P=1 X=1 CC=1, then CSRC, a one-word extension, 2 payload bytes and 2
    // bytes of padding.
    auto v = packet({0xB1, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9, 9, 0xBE, 0xDE, 0, 1, 7, 7, 7, 7,
                     0x55, 0x66, 0, 2});
    RtpPacketInfo p;
    ASSERT_TRUE(parseRtp(v.data(), v.size(), p));
    ASSERT_EQ(p.payloadLength, 2u);
    EXPECT_EQ(p.payload[0], 0x55);
}

TEST(Rtp, MalformedPacketsAreRefused)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"shorter than a header", packet({0x80, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0})},
        {"version 1", packet({0x40, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1})},
        {"CSRC list past the end", packet({0x8F, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 2, 3, 4})},
        {"extension header past the end", packet({0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE})},
        {"extension body past the end", packet({0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 9})},
        {"padding longer than the payload", packet({0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 200})},
        {"zero padding", packet({0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 0})},
        {"RTCP payload type", packet({0x80, 72, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1})},
    };
    for (const Case& c : cases)
    {
        RtpPacketInfo p;
        EXPECT_FALSE(parseRtp(c.bytes.data(), c.bytes.size(), p)) << c.what;
    }
}

TEST(TelephoneEvent, RoundTrip)
{
    std::uint8_t buf[4];
    writeTelephoneEvent(buf, TelephoneEvent{11, true, 10, 800});
    TelephoneEvent e;
    ASSERT_TRUE(parseTelephoneEvent(buf, 4, e));
    EXPECT_EQ(e.event, 11);
    EXPECT_TRUE(e.end);
    EXPECT_EQ(e.volume, 10);
    EXPECT_EQ(e.duration, 800);
    EXPECT_FALSE(parseTelephoneEvent(buf, 3, e));
}

TEST(Rtcp, SenderReportWithBlockAndCnameRoundTrip)
{
    SenderInfo sr{0x0102030405060708ull, 1000, 50, 8000};
    ReportBlock rb;
    rb.ssrc = 77;
    rb.fractionLost = 12;
    rb.cumulativeLost = -3;
    rb.extendedMax = 0x10005;
    rb.jitter = 40;
    rb.lastSr = 0x03040506;
    rb.delaySinceSr = 65536;
    std::uint8_t buf[256];
    std::size_t n = buildRtcp(buf, sizeof buf, 0xCAFE, &sr, &rb, "alice@host");
    ASSERT_GT(n, 0u);
    EXPECT_EQ(n % 4, 0u);
    RtcpInfo info;
    ASSERT_TRUE(parseRtcp(buf, n, info));
    EXPECT_EQ(info.senderSsrc, 0xCAFEu);
    ASSERT_TRUE(info.hasSenderInfo);
    EXPECT_EQ(info.senderInfo.ntp, sr.ntp);
    EXPECT_EQ(info.senderInfo.packets, 50u);
    EXPECT_EQ(info.senderInfo.octets, 8000u);
    ASSERT_EQ(info.reports.size(), 1u);
    EXPECT_EQ(info.reports[0].ssrc, 77u);
    EXPECT_EQ(info.reports[0].fractionLost, 12);
    EXPECT_EQ(info.reports[0].cumulativeLost, -3);
    EXPECT_EQ(info.reports[0].extendedMax, 0x10005u);
    EXPECT_EQ(info.reports[0].lastSr, 0x03040506u);
    EXPECT_EQ(info.cname, "alice@host");
    // Too small a buffer gives nothing rather than a cut packet.
    EXPECT_EQ(buildRtcp(buf, 20, 1, &sr, &rb, "x"), 0u);
}

TEST(Rtcp, ReceiverReportWithoutBlocks)
{
    std::uint8_t buf[64];
    std::size_t n = buildRtcp(buf, sizeof buf, 5, nullptr, nullptr, "");
    RtcpInfo info;
    ASSERT_TRUE(parseRtcp(buf, n, info));
    EXPECT_FALSE(info.hasSenderInfo);
    EXPECT_TRUE(info.reports.empty());
}

TEST(Rtcp, MalformedCompoundsAreRefused)
{
    std::uint8_t good[64];
    std::size_t n = buildRtcp(good, sizeof good, 5, nullptr, nullptr, "abc");
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"truncated", std::vector<std::uint8_t>(good, good + n - 4)},
        {"starts with SDES", packet({0x81, 202, 0, 1, 0, 0, 0, 5})},
        {"length past the end", packet({0x80, 201, 0, 9, 0, 0, 0, 5})},
        {"report count past the end", packet({0x81, 201, 0, 1, 0, 0, 0, 5})},
        {"sender report too short", packet({0x80, 200, 0, 1, 0, 0, 0, 5})},
        {"bad version", packet({0x40, 201, 0, 1, 0, 0, 0, 5})},
    };
    for (const Case& c : cases)
    {
        RtcpInfo info;
        EXPECT_FALSE(parseRtcp(c.bytes.data(), c.bytes.size(), info)) << c.what;
    }
}

TEST(Rtcp, RoundTripFromEchoedSenderReport)
{
    std::uint64_t sent = 0x0000100000000000ull;
    ReportBlock b;
    b.lastSr = ntpMiddle(sent);
    b.delaySinceSr = 65536 / 10; // the peer held it 100 ms
    std::uint64_t now = sent + (std::uint64_t{1} << 32) * 3 / 10; // 300 ms later
    EXPECT_NEAR(roundTripMs(b, now), 200, 1);
    b.lastSr = 0;
    EXPECT_EQ(roundTripMs(b, now), -1);
}

TEST(ReceiveStatistics, CountsLossReorderingAndWrap)
{
    ReceiveStatistics s;
    std::uint16_t seqs[] = {65530, 65531, 65533, 65532, 65534, 65535, 0, 2, 3};
    for (std::uint16_t q : seqs)
        EXPECT_TRUE(s.update(q, 0, 0));
    EXPECT_EQ(s.extendedMax(), 65536u + 3);
    EXPECT_EQ(s.expected(), 10u);
    EXPECT_EQ(s.received(), 9u);
    EXPECT_EQ(s.cumulativeLost(), 1);
    ReceiveStatistics::Interval interval;
    EXPECT_EQ(s.fractionLost(interval), 256 / 10);
    EXPECT_EQ(s.fractionLost(interval), 0) << "nothing new since the last look";
}

TEST(ReceiveStatistics, BigJumpNeedsAConfirmingPacket)
{
    ReceiveStatistics s;
    EXPECT_TRUE(s.update(100, 0, 0));
    EXPECT_FALSE(s.update(30000, 0, 0));
    EXPECT_TRUE(s.update(30001, 0, 0)) << "the next in line confirms the new sequence";
    EXPECT_EQ(s.extendedMax(), 30001u);
    EXPECT_EQ(s.cumulativeLost(), 0);
}

TEST(ReceiveStatistics, JitterFollowsTransitVariation)
{
    ReceiveStatistics s;
    // 20 ms packets at 8 kHz arriving alternately 0 and 10 ms late.
    for (int i = 0; i < 200; ++i)
        s.update(static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(i * 160),
                 static_cast<std::uint32_t>(i * 160 + (i % 2) * 80));
    EXPECT_NEAR(static_cast<double>(s.jitter()), 80.0, 8.0);
}

TEST(ReceiveStatistics, UntimedPacketsCountButLeaveTheJitterAlone)
{
    // A digit's packets all carry its start time while arriving 20 ms apart,
    // and may run on another clock than the audio: timed, they would read as
    // jitter.
    ReceiveStatistics s;
    std::uint16_t seq = 0;
    for (int i = 0; i < 50; ++i, ++seq)
        s.update(seq, static_cast<std::uint32_t>(i * 960), static_cast<std::uint32_t>(i * 960));
    for (int i = 0; i < 7; ++i, ++seq)
        EXPECT_TRUE(s.update(seq, 12345, static_cast<std::uint32_t>((50 + i) * 960), false));
    for (int i = 57; i < 60; ++i, ++seq)
        s.update(seq, static_cast<std::uint32_t>(i * 960), static_cast<std::uint32_t>(i * 960));
    EXPECT_EQ(s.jitter(), 0u);
    EXPECT_EQ(s.received(), 60u);
    EXPECT_EQ(s.cumulativeLost(), 0);
}

// Collects the RTP timestamps a channel sends.
class TimestampTap : public GIPS_transport
{
public:
    int sendPacket(int, const void* data, int len) override
    {
        RtpPacketInfo p;
        if (parseRtp(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len), p))
            timestamps.push_back(p.timestamp);
        return len;
    }
    int sendRtcpPacket(int, const void*, int len) override { return len; }
    std::vector<std::uint32_t> timestamps;
};

TEST(SendClock, PauseInSendingMovesTheRtpClockOnByItsLength)
{
    // The far end's jitter buffer must see a hold as the time it lasted, or it
    // drops what comes after it as late.
    Channel ch(0);
    TimestampTap tap;
    ch.transport = &tap;
    ch.sending = true;
    CodecInstance pcmu{};
    std::strcpy(pcmu.name, "PCMU");
    pcmu.payloadType = 0;
    pcmu.frequency = 8000;
    pcmu.packetSize = 160;
    pcmu.channels = 1;
    pcmu.rate = 64000;
    ch.setSendCodec(pcmu, *findCodec(CodecKind::Pcmu));
    const std::vector<std::int16_t> frame(kFrameSamples, 0);
    auto sendMs = [&](int ms) {
        for (int i = 0; i < ms / 10; ++i)
            ch.pushCapture(frame.data(), true);
    };

    ch.resetSender(true, 1000);
    sendMs(100);
    const std::size_t before = tap.timestamps.size();
    ASSERT_GE(before, 2u);
    ch.resetSender(false, 1100);
    ch.resetSender(true, 1400); // 300 ms on hold
    sendMs(100);
    ASSERT_GT(tap.timestamps.size(), before);
    EXPECT_EQ(tap.timestamps[1] - tap.timestamps[0], 160u);
    EXPECT_EQ(tap.timestamps[before] - tap.timestamps[before - 1], 160u + 300u * 8);
}

// Keeps the RTCP packets a channel sends.
class RtcpTap : public GIPS_transport
{
public:
    int sendPacket(int, const void*, int len) override { return len; }
    int sendRtcpPacket(int, const void* data, int len) override
    {
        const auto* p = static_cast<const std::uint8_t*>(data);
        packets.emplace_back(p, p + len);
        return len;
    }
    std::vector<std::vector<std::uint8_t>> packets;
};

// A channel in external-transport mode that sends and has heard one RTP
// packet, so that its reports carry a report block.
class RtcpReport : public ::testing::Test
{
protected:
    RtcpReport()
    {
        ch.transport = &tap;
        ch.external = true;
        ch.sending = true;
        ch.rtcpEnabled = true;
        auto rtp = packet({0x80, 0, 0, 1, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0xFF});
        ch.onRtp(rtp.data(), rtp.size(), 1000);
    }
    // The one report sent so far.
    RtcpInfo report()
    {
        RtcpInfo info;
        EXPECT_EQ(tap.packets.size(), 1u);
        if (!tap.packets.empty())
        {
            EXPECT_TRUE(parseRtcp(tap.packets[0].data(), tap.packets[0].size(), info));
        }
        return info;
    }

    Channel ch{0};
    RtcpTap tap;
};

TEST_F(RtcpReport, LongestAcceptedCnameStillGoesOut)
{
    // A report with sender info, a report block and the longest CNAME the
    // engine accepts must fit the buffer it is built in.
    ch.cname = std::string(255, 'c');
    ch.packetsSent = 1;
    ch.serviceRtcp(ch.serviceRtcp(1000));
    RtcpInfo info = report();
    EXPECT_TRUE(info.hasSenderInfo);
    EXPECT_EQ(info.reports.size(), 1u);
    EXPECT_EQ(info.cname, std::string(255, 'c'));
}

TEST_F(RtcpReport, SenderReportArrivingDuringTheReportCountsAsJustArrived)
{
    // The relay's thread may hand in an SR stamped a moment after the clock
    // reading the report is built with; the delay since it is then 0, not a
    // wrapped-around value.
    const std::uint64_t due = ch.serviceRtcp(1000);
    SenderInfo sr{0x0000123456780000ull, 0, 1, 1};
    std::uint8_t buf[128];
    const std::size_t n = buildRtcp(buf, sizeof buf, 0x12345678, &sr, nullptr, "peer");
    ch.onRtcp(buf, n, due + 5);
    ch.serviceRtcp(due);
    RtcpInfo info = report();
    ASSERT_EQ(info.reports.size(), 1u);
    EXPECT_EQ(info.reports[0].lastSr, ntpMiddle(sr.ntp));
    EXPECT_EQ(info.reports[0].delaySinceSr, 0u);
}

TEST_F(RtcpReport, FarEndsLossReportReachesTheSender)
{
    // Opus adds redundancy only while the far end reports loss, so the loss
    // of its reports about this channel's stream must be kept; reports about
    // other streams must not count.
    ch.serviceRtcp(ch.serviceRtcp(1000));
    const std::uint32_t ours = report().senderSsrc;
    struct Case
    {
        std::uint32_t about;
        std::uint8_t fraction;
        int percent;
    };
    for (const Case& c : {Case{ours, 26, 10}, Case{ours + 1, 128, 10}, Case{ours, 0, 0}, Case{ours, 255, 100}})
    {
        ReportBlock block;
        block.ssrc = c.about;
        block.fractionLost = c.fraction;
        std::uint8_t buf[128];
        const std::size_t n = buildRtcp(buf, sizeof buf, 0x12345678, nullptr, &block, "peer");
        ASSERT_GT(n, 0u);
        ch.onRtcp(buf, n, 2000);
        EXPECT_EQ(ch.peerLossPercent.load(), c.percent) << "fraction " << int(c.fraction);
    }
}

TEST(RtpReceive, PayloadTypesTheEngineAcceptsAreReceived)
{
    // Every number GIPSVE_SetRecPayloadType takes must also get through the
    // parser, or the call has audio one way only.
    for (int pt : {0, 71, 77, 78, 79, 95, 96, 127})
    {
        Channel ch(0);
        ch.setReceivePayloadType(pt, *findCodec(CodecKind::Pcmu));
        auto rtp = packet({0x80, pt, 0, 1, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0xFF});
        ch.onRtp(rtp.data(), rtp.size(), 1000);
        EXPECT_EQ(ch.packetsReceived.load(), 1u) << "payload type " << pt;
    }
}


// Playout delay and the arrival phase. Each "tick" puts one 20 ms PCMU packet
// and then takes two 10 ms frames, as the audio thread does; the packet's
// arrival is handed in explicitly, so the phase the channel sees does not
// depend on how fast the test runs. After a run of silent packets one loud
// packet goes in; the result is how many frames later its sound comes out.
int framesUntilLoud(std::uint64_t arrivalOffsetUs, bool arrivedLongAgo)
{
    Channel ch(0);
    std::uint16_t seq = 100;
    std::uint32_t ts = 5000;
    std::vector<std::int16_t> frame(kFrameSamples);
    auto steadyUs = [] {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000ull + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
    };
    for (int tick = 0; tick < 60; ++tick)
    {
        const bool loud = tick >= 40;
        std::vector<std::uint8_t> rtp(kRtpHeaderSize + 160, loud ? 0x80 : 0xFF); // µ-law: loud or zero
        writeRtpHeader(rtp.data(), 0, tick == 0, seq++, ts, 0x1234);
        ts += 160;
        // Long ago: the packet waited in the socket for most of a tick. Not
        // long ago: it reached the host "after" now, i.e. just before its take.
        const std::uint64_t now = steadyUs();
        ch.onRtp(rtp.data(), rtp.size(), now / 1000, arrivedLongAgo ? now - arrivalOffsetUs : now + arrivalOffsetUs);
        for (int half = 0; half < 2; ++half)
        {
            ch.pullPlayout(frame.data());
            int peak = 0;
            for (std::int16_t v : frame)
                peak = std::max(peak, std::abs(static_cast<int>(v)));
            if (peak > 4000)
                return tick * 2 + half - 40 * 2;
        }
    }
    return -1;
}

TEST(JitterMargin, GoesOnlyWhilePacketsWaitLongEnoughBeforeTheirFrame)
{
    struct Case
    {
        const char* what;
        std::uint64_t offsetUs;
        bool longAgo;
        int frames;
    };
    const Case cases[] = {
        // 15 ms in the socket already: the buffer's own frame of margin would
        // only add delay; the packet plays in the tick that reads it.
        {"waited 15 ms", 15000, true, 0},
        // Close to its take: a little lateness would miss the frame, so the
        // packet plays one packet time later.
        {"arrived just before its take", 1000000, false, 2},
        {"waited 2 ms", 2000, true, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(framesUntilLoud(c.offsetUs, c.longAgo), c.frames) << c.what;
}

} // namespace
