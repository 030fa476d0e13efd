#pragma once

// What the engine's codecs share, in the engine and in the codec modules.

#include <cstdint>
#include <vector>

namespace vx::voice {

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

} // namespace vx::voice
