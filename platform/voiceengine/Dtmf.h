#pragma once

#include <cstdint>
#include <deque>
#include <memory>

namespace vx::voice {

class ToneDetector;

// Event numbers of RFC 4733: 0-9, 10 '*', 11 '#', 12-15 A-D, 16 flash.
constexpr int kMaxDtmfEvent = 16;
// The two frequencies of a keypad event; false for events without a tone.
bool dtmfFrequencies(int event, int& low, int& high);
char dtmfChar(int event);
int dtmfEventFromChar(char c);

// A queue of DTMF tones, rendered at the engine rate.
class ToneGenerator
{
public:
    // Queues `onMs` of the event's tone followed by `offMs` of nothing.
    void queue(int event, int onMs, int offMs, int amplitude);
    bool active() const { return !mTones.empty(); }
    // Writes the next `samples` into `out`: tone samples, or zeros in gaps.
    // Returns true while a tone or its gap is being played.
    bool render(std::int16_t* out, int samples);
    void clear() { mTones.clear(); }

private:
    struct Tone
    {
        int low;
        int high;
        int toneSamples;
        int totalSamples;
        int amplitude;
        int position = 0;
    };
    std::deque<Tone> mTones;
};

// Finds DTMF tones in 8 kHz audio (spandsp, in the module "spandsp"; without
// it nothing is found).
class DtmfDetector
{
public:
    DtmfDetector();
    ~DtmfDetector();
    DtmfDetector(const DtmfDetector&) = delete;
    DtmfDetector& operator=(const DtmfDetector&) = delete;

    void process(const std::int16_t* pcm8k, int samples);
    // The next detected event, or -1.
    int next();

private:
    std::unique_ptr<ToneDetector> mDetector;
};

} // namespace vx::voice
