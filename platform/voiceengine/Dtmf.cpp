/*
 * Maps keypad events to tone pairs and characters, plays queued tones as 48 kHz samples and turns
 * digits found in 8 kHz audio back into event numbers. Each queued tone keeps its own position, so
 * one that spans several render calls carries on in phase. Detection is fed through process, then
 * read through next.
 */
#include "platform/voiceengine/Dtmf.h"

#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/VoiceModules.h"

#include <cmath>
#include <cstring>

namespace vx::voice {

namespace {

constexpr int kRows[4] = {697, 770, 852, 941};
constexpr int kCols[4] = {1209, 1336, 1477, 1633};
constexpr const char* kChars = "0123456789*#ABCD";

} // namespace

bool dtmfFrequencies(int event, int& low, int& high)
{
    // Indexed by event: 0 gives row 3, column 1, so 941 and 1336 Hz.
    static const int rowCol[16][2] = {{3, 1}, {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0},
                                      {2, 1}, {2, 2}, {3, 0}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};
    if (event < 0 || event > 15)
        return false;
    low = kRows[rowCol[event][0]];
    high = kCols[rowCol[event][1]];
    return true;
}

char dtmfChar(int event)
{
    return (event >= 0 && event < 16) ? kChars[event] : '?';
}

int dtmfEventFromChar(char c)
{
    const char* p = std::strchr(kChars, c);
    // strchr also matches the terminating zero, so without the test of c a zero character would
    // return 16.
    return (p && c) ? static_cast<int>(p - kChars) : -1;
}

void ToneGenerator::queue(int event, int onMs, int offMs, int amplitude)
{
    Tone t{};
    // An event without a tone, such as 16, still takes its full time in the queue, as silence.
    if (!dtmfFrequencies(event, t.low, t.high))
        t.low = t.high = 0;
    t.toneSamples = onMs * kEngineRate / 1000;
    t.totalSamples = t.toneSamples + offMs * kEngineRate / 1000;
    t.amplitude = amplitude;
    mTones.push_back(t);
}

bool ToneGenerator::render(std::int16_t* out, int samples)
{
    std::memset(out, 0, sizeof(std::int16_t) * static_cast<std::size_t>(samples));
    if (mTones.empty())
        return false;
    int i = 0;
    while (i < samples && !mTones.empty())
    {
        Tone& t = mTones.front();
        for (; i < samples && t.position < t.totalSamples; ++i, ++t.position)
        {
            if (t.position >= t.toneSamples || t.low == 0)
                continue;
            double time = static_cast<double>(t.position) / kEngineRate;
            double v = std::sin(2 * M_PI * t.low * time) + std::sin(2 * M_PI * t.high * time);
            // Two sines sum to at most 2, so halving keeps the peak within the amplitude.
            out[i] = static_cast<std::int16_t>(v * t.amplitude / 2);
        }
        if (t.position >= t.totalSamples)
            mTones.pop_front();
    }
    return true;
}

DtmfDetector::DtmfDetector()
{
    if (const auto* m = voiceModuleAs<CodecModule>("spandsp"))
        mDetector = m->makeDtmfDetector();
}

DtmfDetector::~DtmfDetector() = default;

void DtmfDetector::process(const std::int16_t* pcm8k, int samples)
{
    if (mDetector && samples > 0)
        mDetector->process(pcm8k, samples);
}

int DtmfDetector::next()
{
    char digit = mDetector ? mDetector->next() : 0;
    return digit ? dtmfEventFromChar(digit) : -1;
}

} // namespace vx::voice
