#include "platform/voiceengine/Resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace vx::voice {

Resampler::Resampler(int inRate, int outRate, int quality) : mQuality(quality)
{
    setRates(inRate, outRate);
}

Resampler::~Resampler()
{
    destroy();
}

Resampler::Resampler(Resampler&& other) noexcept
{
    *this = std::move(other);
}

Resampler& Resampler::operator=(Resampler&& other) noexcept
{
    if (this != &other)
    {
        destroy();
        mState = std::exchange(other.mState, nullptr);
        mIn = other.mIn;
        mOut = other.mOut;
        mQuality = other.mQuality;
    }
    return *this;
}

void Resampler::destroy()
{
    if (mState)
        speex_resampler_destroy(mState);
    mState = nullptr;
}

void Resampler::setRates(int inRate, int outRate)
{
    if (inRate == mIn && outRate == mOut)
        return;
    destroy();
    mIn = inRate;
    mOut = outRate;
    if (mIn > 0 && mOut > 0 && mIn != mOut)
    {
        int err = 0;
        // The filter's leading zeros are kept: skipping them makes the first
        // blocks short, and a stream that is short by a few samples leaves a
        // partial frame at every packet edge, which costs a whole frame of
        // delay on each side of a call.
        mState = speex_resampler_init(1, static_cast<spx_uint32_t>(mIn), static_cast<spx_uint32_t>(mOut),
                                      mQuality, &err);
    }
}

void Resampler::reset()
{
    if (mState)
        speex_resampler_reset_mem(mState);
}

void Resampler::process(const std::int16_t* in, int samples, std::vector<std::int16_t>& out)
{
    if (samples <= 0)
        return;
    if (!mState)
    {
        out.insert(out.end(), in, in + samples);
        return;
    }
    // speexdsp filters in floating point; its 16-bit entry point rounds each
    // sample it returns with a call to floor(), which cost about as much as
    // the filter itself. The conversions here are plain loops.
    mInScratch.assign(in, in + samples);
    // Room for the converted block plus the filter's carry-over.
    const std::size_t room = static_cast<std::size_t>(static_cast<long long>(samples) * mOut / mIn + 64);
    mOutScratch.resize(room);
    spx_uint32_t inLen = static_cast<spx_uint32_t>(samples);
    spx_uint32_t outLen = static_cast<spx_uint32_t>(room);
    speex_resampler_process_float(mState, 0, mInScratch.data(), &inLen, mOutScratch.data(), &outLen);
    const std::size_t start = out.size();
    out.resize(start + outLen);
    std::int16_t* to = out.data() + start;
    for (spx_uint32_t i = 0; i < outLen; ++i)
    {
        const float v = std::clamp(mOutScratch[i], -32768.0f, 32767.0f);
        to[i] = static_cast<std::int16_t>(v < 0 ? v - 0.5f : v + 0.5f);
    }
}

void mixInto(std::int16_t* dst, const std::int16_t* src, int samples)
{
    for (int i = 0; i < samples; ++i)
    {
        int v = dst[i] + src[i];
        dst[i] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
    }
}

void applyGain(std::int16_t* samples, int count, float gain)
{
    if (gain == 1.0f)
        return;
    for (int i = 0; i < count; ++i)
    {
        float v = samples[i] * gain;
        samples[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
}

int peakLevel(const std::int16_t* samples, int count)
{
    int peak = 0;
    for (int i = 0; i < count; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    return peak;
}

} // namespace vx::voice
