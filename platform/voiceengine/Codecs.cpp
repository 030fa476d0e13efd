/*
 * Describes the codecs a call can use, makes their encoders and decoders, and does G.711 and
 * comfort noise itself. Callers look a format up in a constant table, then pass it to the
 * factories, which build G.711 coders directly and ask a codec module for Opus, G.722 and GSM. The
 * G.711 coders and the single-sample functions share one pair of decoding tables, while encoding
 * is computed per sample. Comfort noise has no coder: a level is measured from audio on one side
 * and turned back into noise of that loudness on the other.
 */
#include "platform/voiceengine/Codecs.h"

#include "platform/voiceengine/CodecSupport.h"
#include "platform/voiceengine/VoiceModules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace vx::voice {

namespace {

// G.722 is the odd row: it codes 16 kHz audio, but its RTP clock runs at 8000, so 160 clock units
// are 20 ms and 320 samples.
const std::vector<CodecFormat> kTable = {
    {CodecKind::Opus, "opus", 111, 48000, 48000, 960, 2, 32000},
    {CodecKind::G722, "G722", 9, 8000, 16000, 160, 1, 64000},
    {CodecKind::Pcmu, "PCMU", 0, 8000, 8000, 160, 1, 64000},
    {CodecKind::Pcma, "PCMA", 8, 8000, 8000, 160, 1, 64000},
    {CodecKind::Gsm, "GSM", 3, 8000, 8000, 160, 1, 13200},
    {CodecKind::Cn, "CN", 13, 8000, 8000, 160, 1, 0},
};

// --- G.711 ---------------------------------------------------------------------------

constexpr int kBias = 0x84;
// The largest magnitude that still fits 15 bits once the bias is added: 32635 + 132 = 32767.
constexpr int kClip = 32635;

struct G711Tables
{
    std::array<std::int16_t, 256> ulaw{};
    std::array<std::int16_t, 256> alaw{};
    G711Tables()
    {
        for (int i = 0; i < 256; ++i)
        {
            // Mu-law codes travel inverted. 0x00 becomes 0xFF: (15 << 3) + 132 = 252, shifted by 7
            // is 32256, less the bias 32124, and the set sign bit makes it -32124.
            int u = ~i & 0xFF;
            int t = ((u & 0x0F) << 3) + kBias;
            t <<= (u & 0x70) >> 4;
            ulaw[i] = static_cast<std::int16_t>((u & 0x80) ? (kBias - t) : (t - kBias));

            // A-law has every other bit flipped, and here a set sign bit means positive. 0xD5
            // becomes 0x80, segment 0, and decodes to 8, the middle of the step from 0 to 15.
            int a = i ^ 0x55;
            int m = (a & 0x0F) << 4;
            int seg = (a & 0x70) >> 4;
            if (seg == 0)
                m += 8;
            else if (seg == 1)
                m += 0x108;
            else
                m = (m + 0x108) << (seg - 1);
            alaw[i] = static_cast<std::int16_t>((a & 0x80) ? m : -m);
        }
    }
};

// Built on first use; the language makes that initialization safe when several threads arrive at
// once.
const G711Tables& g711()
{
    static const G711Tables t;
    return t;
}

// Index of the highest set bit, at most 15; 0 for both 0 and 1.
int topBit(int v)
{
    int seg = 0;
    while (v > 1 && seg < 15)
    {
        v >>= 1;
        ++seg;
    }
    return seg;
}

class G711Encoder : public Encoder
{
public:
    explicit G711Encoder(bool ulaw) : mUlaw(ulaw) {}
    int encode(const std::int16_t* pcm, int samples, std::uint8_t* out, int maxOut) override
    {
        if (samples > maxOut)
            return -1;
        for (int i = 0; i < samples; ++i)
            out[i] = mUlaw ? linearToUlaw(pcm[i]) : linearToAlaw(pcm[i]);
        return samples;
    }

private:
    bool mUlaw;
};

class G711Decoder : public Decoder
{
public:
    explicit G711Decoder(bool ulaw) : mUlaw(ulaw) {}
    int decode(const std::uint8_t* payload, int len, std::int16_t* out, int maxSamples) override
    {
        // One byte is one sample, so the payload length is also the sample count and must fit the
        // output.
        if (len <= 0 || len > maxSamples)
            return -1;
        const auto& table = mUlaw ? g711().ulaw : g711().alaw;
        for (int i = 0; i < len; ++i)
            out[i] = table[payload[i]];
        // Restores full gain, so the first concealed stretch after a good packet plays at half
        // volume, the next at a quarter. Before any packet, concealment gives silence.
        mConcealer.remember(out, len);
        return len;
    }
    void conceal(std::int16_t* out, int samples) override { mConcealer.conceal(out, samples); }
    int duration(const std::uint8_t*, int len) const override { return len > 0 ? len : -1; }

private:
    bool mUlaw;
    FadeConcealer mConcealer;
};

} // namespace

const std::vector<CodecFormat>& codecTable()
{
    return kTable;
}

// Ignores case but needs the clock to match too. The length is compared first because a
// string_view need not end in a null. The result points into the static table, so it stays valid
// and nobody frees it.
const CodecFormat* findCodec(std::string_view name, int rtpClock)
{
    for (const auto& c : kTable)
        if (name.size() == std::strlen(c.name) &&
            ::strncasecmp(name.data(), c.name, name.size()) == 0 && c.rtpClock == rtpClock)
            return &c;
    return nullptr;
}

const CodecFormat* findCodec(CodecKind kind)
{
    for (const auto& c : kTable)
        if (c.kind == kind)
            return &c;
    return nullptr;
}

// Sizes are in RTP clock units: Opus takes 10, 20, 40 or 60 ms at 48 kHz, G.711 and G.722 10 to 60
// ms in 10 ms steps, GSM whole 20 ms frames. Comfort noise cannot be a send codec by itself.
bool validPacketSize(const CodecFormat& format, int packetSize)
{
    switch (format.kind)
    {
    case CodecKind::Opus:
        return packetSize == 480 || packetSize == 960 || packetSize == 1920 || packetSize == 2880;
    case CodecKind::G722:
    case CodecKind::Pcmu:
    case CodecKind::Pcma:
        return packetSize >= 80 && packetSize <= 480 && packetSize % 80 == 0;
    case CodecKind::Gsm:
        return packetSize >= 160 && packetSize <= 480 && packetSize % 160 == 0;
    case CodecKind::Cn:
        return false;
    }
    return false;
}

namespace {

const char* codecModuleName(CodecKind kind)
{
    switch (kind)
    {
    case CodecKind::Opus: return "opus";
    case CodecKind::G722: return "spandsp";
    case CodecKind::Gsm: return "gsm";
    case CodecKind::Pcmu:
    case CodecKind::Pcma:
    case CodecKind::Cn: break;
    }
    return nullptr;
}

} // namespace

// True at once for codecs that need no module.
bool openCodecLibrary(const CodecFormat& format)
{
    const char* name = codecModuleName(format.kind);
    return !name || voiceModule(name);
}

std::unique_ptr<Encoder> makeEncoder(const CodecFormat& format)
{
    switch (format.kind)
    {
    case CodecKind::Pcmu: return std::make_unique<G711Encoder>(true);
    case CodecKind::Pcma: return std::make_unique<G711Encoder>(false);
    case CodecKind::Cn: return nullptr;
    case CodecKind::Opus:
    case CodecKind::G722:
    case CodecKind::Gsm: break;
    }
    // Without its module the codec sends nothing, as when its library
    // cannot make an encoder.
    const auto* m = voiceModuleAs<CodecModule>(codecModuleName(format.kind));
    return m ? m->makeEncoder(format) : nullptr;
}

std::unique_ptr<Decoder> makeDecoder(const CodecFormat& format)
{
    switch (format.kind)
    {
    case CodecKind::Pcmu: return std::make_unique<G711Decoder>(true);
    case CodecKind::Pcma: return std::make_unique<G711Decoder>(false);
    case CodecKind::Cn: return nullptr;
    case CodecKind::Opus:
    case CodecKind::G722:
    case CodecKind::Gsm: break;
    }
    const auto* m = voiceModuleAs<CodecModule>(codecModuleName(format.kind));
    return m ? m->makeDecoder(format) : nullptr;
}

std::uint8_t linearToUlaw(std::int16_t sample)
{
    int pcm = sample;
    // Moves the sign from bit 15 to bit 7, where the code keeps it. The negation below is done in
    // int, so -32768 does not overflow.
    int sign = (pcm >> 8) & 0x80;
    if (sign)
        pcm = -pcm;
    pcm = std::min(pcm, kClip) + kBias;
    // The bias guarantees a set bit at 7 or above, which fixes the segment. For 1000: 1132 >> 7 is
    // 8, exponent 3, mantissa 1, code 0xCE, which decodes to 988.
    int exponent = std::clamp(topBit(pcm >> 7), 0, 7);
    int mantissa = (pcm >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

std::int16_t ulawToLinear(std::uint8_t code)
{
    return g711().ulaw[code];
}

std::uint8_t linearToAlaw(std::int16_t sample)
{
    int pcm = sample;
    int mask = 0xD5;
    if (pcm < 0)
    {
        mask = 0x55;
        // Negative samples count from -1, so -1 maps to 0 and -32768 to 32767, which stays in
        // range.
        pcm = -pcm - 1;
    }
    pcm = std::min(pcm, 32767);
    std::uint8_t code;
    if (pcm < 256)
        code = static_cast<std::uint8_t>(pcm >> 4);
    else
    {
        // Segments from 1 up double in width. For 1000: 1000 >> 8 is 3, segment 2, mantissa 15,
        // code 0x2F, sent as 0xFA and decoded to 1008.
        int seg = std::clamp(topBit(pcm >> 8) + 1, 1, 7);
        code = static_cast<std::uint8_t>((seg << 4) | ((pcm >> (seg + 3)) & 0x0F));
    }
    return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t alawToLinear(std::uint8_t code)
{
    return g711().alaw[code];
}

// Loudness as decibels below full scale, 0 loudest and 127 silence: an RMS of 328 gives 40.
std::uint8_t comfortNoiseLevel(const std::int16_t* pcm, int samples)
{
    if (samples <= 0)
        return 127;
    double sum = 0;
    for (int i = 0; i < samples; ++i)
        sum += static_cast<double>(pcm[i]) * pcm[i];
    double rms = std::sqrt(sum / samples);
    // Also keeps a zero RMS away from the logarithm.
    if (rms < 1.0)
        return 127;
    double dbov = -20.0 * std::log10(rms / 32768.0);
    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::lround(dbov)), 0, 127));
}

void ComfortNoise::setLevel(std::uint8_t minusDbov)
{
    // Only the low seven bits carry the level; 127 turns the noise fully off, the counterpart of
    // what comfortNoiseLevel returns for silence.
    int level = minusDbov & 0x7F;
    mAmplitude = level >= 127 ? 0.0f : static_cast<float>(32768.0 * std::pow(10.0, -level / 20.0));
}

void ComfortNoise::generate(std::int16_t* out, int samples)
{
    // Uniform noise in [-a*sqrt(3), a*sqrt(3)] has an RMS of a.
    const float scale = mAmplitude * 1.7320508f / 2147483648.0f;
    for (int i = 0; i < samples; ++i)
    {
        // A xorshift generator: its state must not be zero, or it would stay zero. It carries over
        // between calls, so successive frames do not repeat the same noise.
        mState ^= mState << 13;
        mState ^= mState >> 17;
        mState ^= mState << 5;
        float v = static_cast<float>(static_cast<std::int32_t>(mState)) * scale;
        // At levels 0 to 4 the peaks, 1.73 times the RMS, exceed 16 bits, and converting such a
        // float unclamped would be undefined.
        out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
}

} // namespace vx::voice
