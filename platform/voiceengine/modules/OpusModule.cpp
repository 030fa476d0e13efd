// Opus through libopus, opened when a call first uses Opus.

#include "platform/voiceengine/CodecSupport.h"
#include "platform/voiceengine/Codecs.h"
#include "platform/voiceengine/VoiceModules.h"

#include <opus.h>

#include <algorithm>
#include <memory>

namespace vx::voice {

namespace {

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

class Module : public CodecModule
{
public:
    std::unique_ptr<Encoder> makeEncoder(const CodecFormat& format) const override
    {
        return format.kind == CodecKind::Opus ? std::make_unique<OpusEnc>() : nullptr;
    }
    std::unique_ptr<Decoder> makeDecoder(const CodecFormat& format) const override
    {
        return format.kind == CodecKind::Opus ? std::make_unique<OpusDec>() : nullptr;
    }
};

} // namespace

} // namespace vx::voice

extern "C" __attribute__((visibility("default"))) const void* vxVoiceModule()
{
    static const vx::voice::Module module;
    return static_cast<const vx::voice::CodecModule*>(&module);
}
