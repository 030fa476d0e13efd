#include "platform/voiceengine/Codecs.h"

extern "C" {
#include <gsm.h>
}
#include <opus.h>
#include <spandsp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace vx::voice {

namespace {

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
constexpr int kClip = 32635;

struct G711Tables
{
    std::array<std::int16_t, 256> ulaw{};
    std::array<std::int16_t, 256> alaw{};
    G711Tables()
    {
        for (int i = 0; i < 256; ++i)
        {
            int u = ~i & 0xFF;
            int t = ((u & 0x0F) << 3) + kBias;
            t <<= (u & 0x70) >> 4;
            ulaw[i] = static_cast<std::int16_t>((u & 0x80) ? (kBias - t) : (t - kBias));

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

const G711Tables& g711()
{
    static const G711Tables t;
    return t;
}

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

// Repeats the last good audio, fading out over a few packets.
class FadeConcealer
{
public:
    void remember(const std::int16_t* pcm, int samples)
    {
        mLast.assign(pcm, pcm + samples);
        mGain = 1.0f;
    }
    void conceal(std::int16_t* out, int samples)
    {
        mGain *= 0.5f;
        for (int i = 0; i < samples; ++i)
        {
            float v = mLast.empty() ? 0.0f : mLast[static_cast<std::size_t>(i) % mLast.size()] * mGain;
            out[i] = static_cast<std::int16_t>(v);
        }
    }

private:
    std::vector<std::int16_t> mLast;
    float mGain = 0.0f;
};

class G711Decoder : public Decoder
{
public:
    explicit G711Decoder(bool ulaw) : mUlaw(ulaw) {}
    int decode(const std::uint8_t* payload, int len, std::int16_t* out, int maxSamples) override
    {
        if (len <= 0 || len > maxSamples)
            return -1;
        const auto& table = mUlaw ? g711().ulaw : g711().alaw;
        for (int i = 0; i < len; ++i)
            out[i] = table[payload[i]];
        mConcealer.remember(out, len);
        return len;
    }
    void conceal(std::int16_t* out, int samples) override { mConcealer.conceal(out, samples); }
    int duration(const std::uint8_t*, int len) const override { return len > 0 ? len : -1; }

private:
    bool mUlaw;
    FadeConcealer mConcealer;
};

// --- GSM 06.10 -----------------------------------------------------------------------

constexpr int kGsmFrameSamples = 160;
constexpr int kGsmFrameBytes = 33;

class GsmEncoder : public Encoder
{
public:
    GsmEncoder() : mState(gsm_create()) {}
    ~GsmEncoder() override { gsm_destroy(mState); }
    GsmEncoder(const GsmEncoder&) = delete;
    GsmEncoder& operator=(const GsmEncoder&) = delete;
    int encode(const std::int16_t* pcm, int samples, std::uint8_t* out, int maxOut) override
    {
        int frames = samples / kGsmFrameSamples;
        if (!mState || samples % kGsmFrameSamples != 0 || frames * kGsmFrameBytes > maxOut)
            return -1;
        for (int f = 0; f < frames; ++f)
        {
            gsm_signal frame[kGsmFrameSamples];
            std::copy(pcm + f * kGsmFrameSamples, pcm + (f + 1) * kGsmFrameSamples, frame);
            gsm_encode(mState, frame, out + f * kGsmFrameBytes);
        }
        return frames * kGsmFrameBytes;
    }

private:
    gsm mState;
};

class GsmDecoder : public Decoder
{
public:
    GsmDecoder() : mState(gsm_create()) {}
    ~GsmDecoder() override { gsm_destroy(mState); }
    GsmDecoder(const GsmDecoder&) = delete;
    GsmDecoder& operator=(const GsmDecoder&) = delete;
    int decode(const std::uint8_t* payload, int len, std::int16_t* out, int maxSamples) override
    {
        int frames = len / kGsmFrameBytes;
        if (!mState || len <= 0 || len % kGsmFrameBytes != 0 || frames * kGsmFrameSamples > maxSamples)
            return -1;
        for (int f = 0; f < frames; ++f)
        {
            gsm_byte frame[kGsmFrameBytes];
            std::memcpy(frame, payload + f * kGsmFrameBytes, kGsmFrameBytes);
            gsm_signal pcm[kGsmFrameSamples];
            if (gsm_decode(mState, frame, pcm) < 0)
                return -1;
            std::copy(pcm, pcm + kGsmFrameSamples, out + f * kGsmFrameSamples);
        }
        int samples = frames * kGsmFrameSamples;
        mConcealer.remember(out, samples);
        return samples;
    }
    void conceal(std::int16_t* out, int samples) override { mConcealer.conceal(out, samples); }
    int duration(const std::uint8_t*, int len) const override
    {
        return (len > 0 && len % kGsmFrameBytes == 0) ? len / kGsmFrameBytes * kGsmFrameSamples : -1;
    }

private:
    gsm mState;
    FadeConcealer mConcealer;
};

// --- G.722 ---------------------------------------------------------------------------

class G722Encoder : public Encoder
{
public:
    G722Encoder() : mState(g722_encode_init(nullptr, 64000, 0)) {}
    ~G722Encoder() override { g722_encode_free(mState); }
    G722Encoder(const G722Encoder&) = delete;
    G722Encoder& operator=(const G722Encoder&) = delete;
    int encode(const std::int16_t* pcm, int samples, std::uint8_t* out, int maxOut) override
    {
        if (!mState || samples / 2 > maxOut)
            return -1;
        return g722_encode(mState, out, pcm, samples);
    }

private:
    g722_encode_state_t* mState;
};

class G722Decoder : public Decoder
{
public:
    G722Decoder() : mState(g722_decode_init(nullptr, 64000, 0)) {}
    ~G722Decoder() override { g722_decode_free(mState); }
    G722Decoder(const G722Decoder&) = delete;
    G722Decoder& operator=(const G722Decoder&) = delete;
    int decode(const std::uint8_t* payload, int len, std::int16_t* out, int maxSamples) override
    {
        if (!mState || len <= 0 || len * 2 > maxSamples)
            return -1;
        int n = g722_decode(mState, out, payload, len);
        if (n > 0)
            mConcealer.remember(out, n);
        return n;
    }
    void conceal(std::int16_t* out, int samples) override { mConcealer.conceal(out, samples); }
    int duration(const std::uint8_t*, int len) const override { return len > 0 ? len : -1; }

private:
    g722_decode_state_t* mState;
    FadeConcealer mConcealer;
};

// --- opus ----------------------------------------------------------------------------

// Complexity by bit rate: the cheapest setting whose decoded speech stays
// within 0.3 dB (mean log-spectral distance on recorded speech) of the
// complexity 5 with in-band FEC used before. At 12 kbit/s nothing below 4
// keeps it (3 loses 0.4 dB, 0 and 1 narrow the band); at 24 kbit/s 3 does;
// from 32 kbit/s even 0 does, at about half the time. The study is in the
// benchmark notes.
int opusComplexityFor(int bitsPerSecond)
{
    if (bitsPerSecond < 24000)
        return 4;
    if (bitsPerSecond < 32000)
        return 3;
    return 0;
}

class OpusEnc : public Encoder
{
public:
    OpusEnc()
    {
        int err = 0;
        mState = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
        if (mState)
        {
            opus_encoder_ctl(mState, OPUS_SET_BITRATE(32000));
            opus_encoder_ctl(mState, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
            // In-band FEC only while the far end reports loss: on a clean
            // path its redundancy costs encoder time and takes bits from the
            // speech (see setPacketLoss).
            opus_encoder_ctl(mState, OPUS_SET_INBAND_FEC(0));
            opus_encoder_ctl(mState, OPUS_SET_PACKET_LOSS_PERC(0));
            opus_encoder_ctl(mState, OPUS_SET_COMPLEXITY(opusComplexityFor(32000)));
        }
    }
    ~OpusEnc() override
    {
        if (mState)
            opus_encoder_destroy(mState);
    }
    OpusEnc(const OpusEnc&) = delete;
    OpusEnc& operator=(const OpusEnc&) = delete;
    int encode(const std::int16_t* pcm, int samples, std::uint8_t* out, int maxOut) override
    {
        if (!mState)
            return -1;
        int n = opus_encode(mState, pcm, samples, out, maxOut);
        if (n < 0)
            return -1;
        // In DTX, packets of one or two bytes need not be sent.
        if (mDtx && n <= 2)
            return 0;
        return n;
    }
    // The channel restates both settings for every frame; only changes reach
    // the encoder.
    void setBitRate(int bitsPerSecond) override
    {
        if (mState && bitsPerSecond != mBitRate)
        {
            opus_encoder_ctl(mState, OPUS_SET_BITRATE(bitsPerSecond));
            if (mFixedComplexity < 0)
                opus_encoder_ctl(mState, OPUS_SET_COMPLEXITY(opusComplexityFor(bitsPerSecond)));
            mBitRate = bitsPerSecond;
        }
    }
    // A complexity set here holds whatever the bit rate (for the benchmarks).
    void setComplexity(int complexity) override
    {
        mFixedComplexity = complexity;
        if (mState)
            opus_encoder_ctl(mState, OPUS_SET_COMPLEXITY(complexity));
    }
    void setDtx(bool on) override
    {
        if (mState && on != mDtx)
            opus_encoder_ctl(mState, OPUS_SET_DTX(on ? 1 : 0));
        mDtx = on;
    }
    void setPacketLoss(int percent) override
    {
        percent = std::clamp(percent, 0, 100);
        if (!mState || percent == mLossPercent)
            return;
        if ((percent > 0) != (mLossPercent > 0))
            opus_encoder_ctl(mState, OPUS_SET_INBAND_FEC(percent > 0 ? 1 : 0));
        opus_encoder_ctl(mState, OPUS_SET_PACKET_LOSS_PERC(percent));
        mLossPercent = percent;
    }

private:
    OpusEncoder* mState = nullptr;
    int mBitRate = 32000;
    bool mDtx = false;
    int mLossPercent = 0;
    int mFixedComplexity = -1;
};

class OpusDec : public Decoder
{
public:
    OpusDec()
    {
        int err = 0;
        mState = opus_decoder_create(48000, 1, &err);
    }
    ~OpusDec() override
    {
        if (mState)
            opus_decoder_destroy(mState);
    }
    OpusDec(const OpusDec&) = delete;
    OpusDec& operator=(const OpusDec&) = delete;
    int decode(const std::uint8_t* payload, int len, std::int16_t* out, int maxSamples) override
    {
        if (!mState || len <= 0)
            return -1;
        int n = opus_decode(mState, payload, len, out, maxSamples, 0);
        return n < 0 ? -1 : n;
    }
    void conceal(std::int16_t* out, int samples) override
    {
        if (!mState || opus_decode(mState, nullptr, 0, out, samples, 0) < 0)
            std::fill(out, out + samples, 0);
    }
    int duration(const std::uint8_t* payload, int len) const override
    {
        if (len <= 0)
            return -1;
        int n = opus_packet_get_nb_samples(payload, len, 48000);
        return n < 0 ? -1 : n;
    }

private:
    OpusDecoder* mState = nullptr;
};

} // namespace

const std::vector<CodecFormat>& codecTable()
{
    return kTable;
}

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

std::unique_ptr<Encoder> makeEncoder(const CodecFormat& format)
{
    switch (format.kind)
    {
    case CodecKind::Opus: return std::make_unique<OpusEnc>();
    case CodecKind::G722: return std::make_unique<G722Encoder>();
    case CodecKind::Pcmu: return std::make_unique<G711Encoder>(true);
    case CodecKind::Pcma: return std::make_unique<G711Encoder>(false);
    case CodecKind::Gsm: return std::make_unique<GsmEncoder>();
    case CodecKind::Cn: return nullptr;
    }
    return nullptr;
}

std::unique_ptr<Decoder> makeDecoder(const CodecFormat& format)
{
    switch (format.kind)
    {
    case CodecKind::Opus: return std::make_unique<OpusDec>();
    case CodecKind::G722: return std::make_unique<G722Decoder>();
    case CodecKind::Pcmu: return std::make_unique<G711Decoder>(true);
    case CodecKind::Pcma: return std::make_unique<G711Decoder>(false);
    case CodecKind::Gsm: return std::make_unique<GsmDecoder>();
    case CodecKind::Cn: return nullptr;
    }
    return nullptr;
}

std::uint8_t linearToUlaw(std::int16_t sample)
{
    int pcm = sample;
    int sign = (pcm >> 8) & 0x80;
    if (sign)
        pcm = -pcm;
    pcm = std::min(pcm, kClip) + kBias;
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
        pcm = -pcm - 1;
    }
    pcm = std::min(pcm, 32767);
    std::uint8_t code;
    if (pcm < 256)
        code = static_cast<std::uint8_t>(pcm >> 4);
    else
    {
        int seg = std::clamp(topBit(pcm >> 8) + 1, 1, 7);
        code = static_cast<std::uint8_t>((seg << 4) | ((pcm >> (seg + 3)) & 0x0F));
    }
    return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t alawToLinear(std::uint8_t code)
{
    return g711().alaw[code];
}

std::uint8_t comfortNoiseLevel(const std::int16_t* pcm, int samples)
{
    if (samples <= 0)
        return 127;
    double sum = 0;
    for (int i = 0; i < samples; ++i)
        sum += static_cast<double>(pcm[i]) * pcm[i];
    double rms = std::sqrt(sum / samples);
    if (rms < 1.0)
        return 127;
    double dbov = -20.0 * std::log10(rms / 32768.0);
    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::lround(dbov)), 0, 127));
}

void ComfortNoise::setLevel(std::uint8_t minusDbov)
{
    int level = minusDbov & 0x7F;
    mAmplitude = level >= 127 ? 0.0f : static_cast<float>(32768.0 * std::pow(10.0, -level / 20.0));
}

void ComfortNoise::generate(std::int16_t* out, int samples)
{
    // Uniform noise in [-a*sqrt(3), a*sqrt(3)] has an RMS of a.
    const float scale = mAmplitude * 1.7320508f / 2147483648.0f;
    for (int i = 0; i < samples; ++i)
    {
        mState ^= mState << 13;
        mState ^= mState >> 17;
        mState ^= mState << 5;
        float v = static_cast<float>(static_cast<std::int32_t>(mState)) * scale;
        out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
}

} // namespace vx::voice
