// G.722 and DTMF detection through spandsp (which brings the TIFF family for
// its fax code), opened when a call first uses G.722 or listens for in-band
// DTMF.

#include "platform/voiceengine/CodecSupport.h"
#include "platform/voiceengine/Codecs.h"
#include "platform/voiceengine/VoiceModules.h"

#include <spandsp.h>

#include <memory>

namespace vx::voice {

namespace {

// --- G.722 ---------------------------------------------------------------------------

class G722Encoder : public Encoder
{
public:
    // A null state makes spandsp allocate one. 64000 bit/s with no option flags means 16 kHz
    // input, so two samples become one byte.
    G722Encoder() : mState(g722_encode_init(nullptr, 64000, 0)) {}
    ~G722Encoder() override { g722_encode_free(mState); }
    G722Encoder(const G722Encoder&) = delete;
    G722Encoder& operator=(const G722Encoder&) = delete;
    int encode(const std::int16_t* pcm, int samples, std::uint8_t* out, int maxOut) override
    {
        // 320 samples need 160 bytes of out; a smaller buffer is refused up front, because
        // g722_encode is given no limit.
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
        // One byte decodes to two samples, so 160 bytes need room for 320.
        if (!mState || len <= 0 || len * 2 > maxSamples)
            return -1;
        int n = g722_decode(mState, out, payload, len);
        // Only audio that really decoded feeds the concealer, which conceal() uses without
        // touching the decoder state.
        if (n > 0)
            mConcealer.remember(out, n);
        return n;
    }
    void conceal(std::int16_t* out, int samples) override { mConcealer.conceal(out, samples); }
    // Counted in ticks of G.722's 8000 Hz RTP clock, not in samples: 160 bytes last 160 ticks
    // although decode() writes 320 samples.
    int duration(const std::uint8_t*, int len) const override { return len > 0 ? len : -1; }

private:
    g722_decode_state_t* mState;
    FadeConcealer mConcealer;
};

// DTMF detection in 8 kHz audio.
class SpanDspDtmf : public ToneDetector
{
public:
    // No digit callback is registered, so spandsp queues the digits it finds until next() fetches
    // them.
    SpanDspDtmf() : mState(dtmf_rx_init(nullptr, nullptr, nullptr)) {}
    ~SpanDspDtmf() override
    {
        if (mState)
            dtmf_rx_free(mState);
    }
    SpanDspDtmf(const SpanDspDtmf&) = delete;
    SpanDspDtmf& operator=(const SpanDspDtmf&) = delete;
    void process(const std::int16_t* pcm8k, int samples) override
    {
        if (mState && samples > 0)
            dtmf_rx(mState, pcm8k, samples);
    }
    // Takes one digit per call off the queue and returns 0 once it is empty or the detector could
    // not be created, so a caller can loop until 0.
    char next() override
    {
        char digit = 0;
        if (!mState || dtmf_rx_get(mState, &digit, 1) != 1)
            return 0;
        return digit;
    }

private:
    dtmf_rx_state_t* mState;
};

class Module : public CodecModule
{
public:
    // Formats other than G.722 get null, here and in makeDecoder.
    std::unique_ptr<Encoder> makeEncoder(const CodecFormat& format) const override
    {
        return format.kind == CodecKind::G722 ? std::make_unique<G722Encoder>() : nullptr;
    }
    std::unique_ptr<Decoder> makeDecoder(const CodecFormat& format) const override
    {
        return format.kind == CodecKind::G722 ? std::make_unique<G722Decoder>() : nullptr;
    }
    std::unique_ptr<ToneDetector> makeDtmfDetector() const override { return std::make_unique<SpanDspDtmf>(); }
};

} // namespace

} // namespace vx::voice

// SoundFileModule.cpp exports the same C name, so the two must be built into separate shared
// libraries.
extern "C" __attribute__((visibility("default"))) const void* vxVoiceModule()
{
    static const vx::voice::Module module;
    return static_cast<const vx::voice::CodecModule*>(&module);
}
