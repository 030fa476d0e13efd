/*
 * Holds the process-wide volumes and device indexes in atomics, so one thread can change them
 * while another reads them without a lock. Setters clamp volumes to 0 to 255, and gain() turns a
 * volume into a sample factor. levelFromPeak() keeps no such state: it compares a peak with a
 * table built on first use.
 */
#include "platform/voiceengine/SoundSystem.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

namespace vx::voice::SoundSystem {

namespace {
std::atomic<int> gSpeaker{kUnityVolume};
std::atomic<int> gMic{kUnityVolume};
std::atomic<int> gRecording{-1};
std::atomic<int> gPlayback{-1};
} // namespace

int speakerVolume() { return gSpeaker.load(); }
void setSpeakerVolume(int level) { gSpeaker.store(std::clamp(level, 0, 255)); }
int micVolume() { return gMic.load(); }
void setMicVolume(int level) { gMic.store(std::clamp(level, 0, 255)); }
// 100 gives 0.5 and 255 gives 1.275, so loud settings can push samples past full scale.
float gain(int volume) { return static_cast<float>(std::clamp(volume, 0, 255)) / kUnityVolume; }

int levelFromPeak(int peak)
{
    // The least peak of each step (6 dB apart from -51 dBFS): the audio
    // thread asks for every frame, and comparisons cost less than a logarithm.
    static const std::array<int, 10> steps = [] {
        std::array<int, 10> least{};
        for (int level = 1; level <= 9; ++level)
        {
            // Level 1 starts at -51 dBFS, a peak of 93; level 9 at -3 dBFS, a peak of 23198.
            const double threshold = 32768.0 * std::pow(10.0, (6.0 * level - 57.0) / 20.0);
            least[static_cast<std::size_t>(level)] = static_cast<int>(std::ceil(threshold - 1e-9));
        }
        return least;
    }();
    int level = 0;
    while (level < 9 && peak >= steps[static_cast<std::size_t>(level) + 1])
        ++level;
    return level;
}

int recordingIndex() { return gRecording.load(); }
int playbackIndex() { return gPlayback.load(); }
void selectDevices(int recordingIndex, int playbackIndex)
{
    gRecording.store(recordingIndex);
    gPlayback.store(playbackIndex);
}

} // namespace vx::voice::SoundSystem
