// GSM 06.10 through libgsm, opened when a call first uses GSM.

#include "platform/voiceengine/CodecSupport.h"
#include "platform/voiceengine/Codecs.h"
#include "platform/voiceengine/VoiceModules.h"

extern "C" {
#include <gsm.h>
}

#include <algorithm>
#include <cstring>
#include <memory>

namespace vx::voice {

namespace {

// --- GSM 06.10 -----------------------------------------------------------------------

constexpr int kGsmFrameSamples = 160;
// One encoded frame takes 33 bytes and stands for 160 samples, so 320 samples become 66 bytes.
// Both classes below convert lengths with this pair.
constexpr int kGsmFrameBytes = 33;

// Holds one libgsm state from construction to destruction. The state carries prediction from frame
// to frame, so an encoder serves a single stream. Copying is deleted because two owners would
// destroy the same state.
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
        // Whole frames or nothing: 400 samples are refused because 80 would be left over, and 320
        // samples need room for 66 bytes. Zero samples encode to zero bytes.
        if (!mState || samples % kGsmFrameSamples != 0 || frames * kGsmFrameBytes > maxOut)
            return -1;
        for (int f = 0; f < frames; ++f)
        {
            gsm_signal frame[kGsmFrameSamples];
            // gsm_encode takes a pointer to non-const samples, so the caller's const input is
            // copied first.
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
            // libgsm rejects a frame that lacks the GSM signature. Frames decoded before it are
            // already in `out`, but the caller gets -1 and the concealer is not told of them.
            if (gsm_decode(mState, frame, pcm) < 0)
                return -1;
            std::copy(pcm, pcm + kGsmFrameSamples, out + f * kGsmFrameSamples);
        }
        int samples = frames * kGsmFrameSamples;
        // The whole decoded block goes to the concealer, which conceal() later draws on for a
        // missing packet.
        mConcealer.remember(out, samples);
        return samples;
    }
    void conceal(std::int16_t* out, int samples) override { mConcealer.conceal(out, samples); }
    int duration(const std::uint8_t*, int len) const override
    {
        // Works from the length alone and leaves the decoder state untouched: 66 bytes give 320
        // samples, 50 bytes give -1.
        return (len > 0 && len % kGsmFrameBytes == 0) ? len / kGsmFrameBytes * kGsmFrameSamples : -1;
    }

private:
    gsm mState;
    FadeConcealer mConcealer;
};

class Module : public CodecModule
{
public:
    std::unique_ptr<Encoder> makeEncoder(const CodecFormat& format) const override
    {
        return format.kind == CodecKind::Gsm ? std::make_unique<GsmEncoder>() : nullptr;
    }
    std::unique_ptr<Decoder> makeDecoder(const CodecFormat& format) const override
    {
        return format.kind == CodecKind::Gsm ? std::make_unique<GsmDecoder>() : nullptr;
    }
};

} // namespace

} // namespace vx::voice

extern "C" __attribute__((visibility("default"))) const void* vxVoiceModule()
{
    static const vx::voice::Module module;
    // The engine casts the void pointer straight back to CodecModule, so it must be made from a
    // pointer of exactly that type.
    return static_cast<const vx::voice::CodecModule*>(&module);
}
