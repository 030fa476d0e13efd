#pragma once

#include <cstdint>
#include <vector>

struct SpeexResamplerState_;

namespace vx::voice {

// The engine mixes and processes everything at one rate, in 10 ms frames.
constexpr int kEngineRate = 48000;
constexpr int kFrameSamples = kEngineRate / 100;

// Mono 16-bit sample-rate conversion (speexdsp). Keeps its filter state between
// calls, so a stream converted block by block has no seams. Equal rates copy.
class Resampler
{
public:
    Resampler() = default;
    Resampler(int inRate, int outRate, int quality = 5);
    ~Resampler();
    Resampler(Resampler&& other) noexcept;
    Resampler& operator=(Resampler&& other) noexcept;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Re-targets the converter; a no-op when the rates are unchanged.
    void setRates(int inRate, int outRate);
    // The filter's quality (speexdsp's 0 to 10), from the next change of
    // rates on.
    void setQuality(int quality) { mQuality = quality; }
    int inRate() const { return mIn; }
    int outRate() const { return mOut; }

    // Converts `in` and appends the result to `out`.
    void process(const std::int16_t* in, int samples, std::vector<std::int16_t>& out);
    void reset();

private:
    void destroy();

    SpeexResamplerState_* mState = nullptr;
    int mIn = 0;
    int mOut = 0;
    int mQuality = 5;
    // Kept between calls: a stream converted block by block allocates
    // nothing per block.
    std::vector<float> mInScratch;
    std::vector<float> mOutScratch;
};

// Saturating add of `src` into `dst`.
void mixInto(std::int16_t* dst, const std::int16_t* src, int samples);
// Multiplies by gain (1.0 = unchanged) with saturation.
void applyGain(std::int16_t* samples, int count, float gain);
// Peak of the absolute values.
int peakLevel(const std::int16_t* samples, int count);

} // namespace vx::voice
