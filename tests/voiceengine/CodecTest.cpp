// The codecs on their own: each carries a tone through encode and decode, the
// G.711 companding stays within its step size, and payload durations are read
// right.

#include "platform/voiceengine/Codecs.h"
#include "tests/voiceengine/AudioTestUtil.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace vx::voice;

namespace {

TEST(G711, CompandingErrorStaysWithinTheSegmentStep)
{
    for (int v = -32768; v <= 32767; v += 7)
    {
        auto s = static_cast<std::int16_t>(v);
        int u = ulawToLinear(linearToUlaw(s));
        int a = alawToLinear(linearToAlaw(s));
        // Quantisation steps grow with the magnitude; 1/16 of it bounds both laws.
        int bound = std::max(16, std::abs(v) / 16 + 8);
        ASSERT_LE(std::abs(u - v), bound) << "mu-law at " << v;
        ASSERT_LE(std::abs(a - v), bound) << "A-law at " << v;
    }
    // Reference points of the laws.
    EXPECT_EQ(linearToUlaw(0), 0xFF);
    EXPECT_EQ(linearToAlaw(0), 0xD5);
    EXPECT_EQ(ulawToLinear(0xFF), 0);
    EXPECT_EQ(ulawToLinear(0x00), -32124);
}

struct CodecCase
{
    const char* name;
    int clock;
    int payloadBytes; // per 20 ms packet, -1: variable
};

void PrintTo(const CodecCase& c, std::ostream* os)
{
    *os << c.name;
}

class CodecRoundTrip : public ::testing::TestWithParam<CodecCase>
{
};

TEST_P(CodecRoundTrip, CarriesAToneAndReportsPacketDuration)
{
    const CodecFormat* format = findCodec(GetParam().name, GetParam().clock);
    ASSERT_NE(format, nullptr);
    auto enc = makeEncoder(*format);
    auto dec = makeDecoder(*format);
    ASSERT_TRUE(enc && dec);
    const int samples = codecSamples(*format, format->packetSize);
    vxtest::Wav out;
    out.rate = format->sampleRate;
    for (int packet = 0; packet < 25; ++packet)
    {
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
        for (int i = 0; i < samples; ++i)
            pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
                10000 * std::sin(2 * M_PI * 1000 * (packet * samples + i) / format->sampleRate));
        std::uint8_t payload[1500];
        int n = enc->encode(pcm.data(), samples, payload, sizeof payload);
        ASSERT_GT(n, 0);
        if (GetParam().payloadBytes > 0)
        {
            EXPECT_EQ(n, GetParam().payloadBytes);
        }
        EXPECT_EQ(dec->duration(payload, n), format->packetSize);
        std::int16_t decoded[5760];
        int m = dec->decode(payload, n, decoded, 5760);
        ASSERT_EQ(m, samples);
        out.samples.insert(out.samples.end(), decoded, decoded + m);
    }
    // Skip the codecs' start-up; the rest is the tone.
    out.samples.erase(out.samples.begin(), out.samples.begin() + samples * 5);
    EXPECT_GE(vxtest::toneBlocks(out, 1000, 0.8), 18);
    // A lost packet is filled in, not left out.
    std::int16_t filler[5760];
    dec->conceal(filler, samples);
}

INSTANTIATE_TEST_SUITE_P(EveryCodec, CodecRoundTrip,
                         ::testing::Values(CodecCase{"opus", 48000, -1}, CodecCase{"G722", 8000, 160},
                                           CodecCase{"PCMU", 8000, 160}, CodecCase{"PCMA", 8000, 160},
                                           CodecCase{"GSM", 8000, 33}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decoders, RejectMalformedPayloads)
{
    std::int16_t out[5760];
    const std::uint8_t junk[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto gsm = makeDecoder(*findCodec(CodecKind::Gsm));
    EXPECT_EQ(gsm->decode(junk, 7, out, 5760), -1) << "not a whole GSM frame";
    EXPECT_EQ(gsm->duration(junk, 7), -1);
    auto opus = makeDecoder(*findCodec(CodecKind::Opus));
    EXPECT_EQ(opus->decode(junk, 7, out, 5760), -1);
    auto pcmu = makeDecoder(*findCodec(CodecKind::Pcmu));
    EXPECT_EQ(pcmu->decode(junk, 0, out, 5760), -1);
    EXPECT_EQ(pcmu->decode(junk, 7, out, 3), -1) << "output too small";
}

TEST(ComfortNoise, LevelRoundTrips)
{
    std::vector<std::int16_t> noise(1600);
    ComfortNoise cn;
    cn.setLevel(40);
    cn.generate(noise.data(), 1600);
    int level = comfortNoiseLevel(noise.data(), 1600);
    EXPECT_NEAR(level, 40, 2);
    std::vector<std::int16_t> silence(160, 0);
    EXPECT_EQ(comfortNoiseLevel(silence.data(), 160), 127);
}

TEST(CodecTable, PacketSizesPerCodec)
{
    struct Case
    {
        CodecKind kind;
        int size;
        bool ok;
    } cases[] = {
        {CodecKind::Opus, 960, true},  {CodecKind::Opus, 2880, true}, {CodecKind::Opus, 800, false},
        {CodecKind::Pcmu, 160, true},  {CodecKind::Pcmu, 240, true},  {CodecKind::Pcmu, 100, false},
        {CodecKind::Gsm, 320, true},   {CodecKind::Gsm, 240, false},  {CodecKind::G722, 480, true},
        {CodecKind::G722, 560, false}, {CodecKind::Cn, 160, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validPacketSize(*findCodec(c.kind), c.size), c.ok) << findCodec(c.kind)->name << " " << c.size;
}


// How many packets of a voiced stream carry in-band FEC for the packet
// before them, with the far end reporting `lossPercent`. A packet without it
// makes libopus's FEC decode fall back to plain concealment, sample for
// sample; one with it decodes the redundant copy instead.
int packetsWithFec(int lossPercent)
{
    auto enc = makeEncoder(*findCodec(CodecKind::Opus));
    enc->setBitRate(24000);
    enc->setPacketLoss(lossPercent);
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::int16_t> pcm(960);
    for (int p = 0, t = 0; p < 40; ++p)
    {
        for (auto& v : pcm)
        {
            double x = 0;
            for (int h = 1; h <= 6; ++h)
                x += std::sin(2 * M_PI * 150 * h * t / 48000.0) / h;
            v = static_cast<std::int16_t>(6000 * x);
            ++t;
        }
        std::uint8_t out[1500];
        const int n = enc->encode(pcm.data(), 960, out, sizeof out);
        EXPECT_GT(n, 0);
        packets.emplace_back(out, out + std::max(n, 0));
    }
    int withFec = 0;
    std::vector<std::int16_t> fec(960), plc(960), scratch(960);
    for (std::size_t lost = 10; lost + 1 < packets.size(); ++lost)
    {
        int err = 0;
        OpusDecoder* a = opus_decoder_create(48000, 1, &err);
        OpusDecoder* b = opus_decoder_create(48000, 1, &err);
        for (std::size_t i = 0; i < lost; ++i)
        {
            opus_decode(a, packets[i].data(), static_cast<opus_int32>(packets[i].size()), scratch.data(), 960, 0);
            opus_decode(b, packets[i].data(), static_cast<opus_int32>(packets[i].size()), scratch.data(), 960, 0);
        }
        const auto& next = packets[lost + 1];
        opus_decode(a, next.data(), static_cast<opus_int32>(next.size()), fec.data(), 960, 1);
        opus_decode(b, nullptr, 0, plc.data(), 960, 0);
        if (fec != plc)
            ++withFec;
        opus_decoder_destroy(a);
        opus_decoder_destroy(b);
    }
    return withFec;
}

TEST(OpusEncoder, AddsInBandFecOnlyWhileTheFarEndReportsLoss)
{
    EXPECT_EQ(packetsWithFec(0), 0) << "a clean path spends no bits on redundancy";
    // libopus spends the redundancy where the bit budget allows: about half
    // of these packets carry it at 24 kbit/s.
    EXPECT_GT(packetsWithFec(10), 5) << "of 29 voiced packets";
}

} // namespace
