#include "platform/voiceengine/SoundSystem.h"

#include <algorithm>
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
float gain(int volume) { return static_cast<float>(std::clamp(volume, 0, 255)) / kUnityVolume; }

int levelFromPeak(int peak)
{
    if (peak <= 0)
        return 0;
    double db = 20.0 * std::log10(peak / 32768.0);
    return std::clamp(static_cast<int>((db + 57.0) / 6.0), 0, 9);
}

int recordingIndex() { return gRecording.load(); }
int playbackIndex() { return gPlayback.load(); }
void selectDevices(int recordingIndex, int playbackIndex)
{
    gRecording.store(recordingIndex);
    gPlayback.store(playbackIndex);
}

} // namespace vx::voice::SoundSystem
