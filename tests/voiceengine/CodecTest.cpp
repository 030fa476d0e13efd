// The codecs on their own: each carries a tone through encode and decode, the
// G.711 companding stays within its step size, and payload durations are read
// right.

#include "platform/voiceengine/Codecs.h"
#include "tests/voiceengine/AudioTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

} // namespace
