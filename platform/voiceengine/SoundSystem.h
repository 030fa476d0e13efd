#pragma once

namespace vx::voice {

// What a desktop's mixer would hold: the speaker and microphone volumes and
// the chosen devices. Shared by every engine and the tuning wizard of the
// process, so a re-created engine and the wizard see the same values.
namespace SoundSystem {

// Volumes 0 to 255; 200 leaves the signal unchanged.
constexpr int kUnityVolume = 200;
int speakerVolume();
void setSpeakerVolume(int level);
int micVolume();
void setMicVolume(int level);
float gain(int volume);
// 0 to 9 for a frame's peak sample, over the top 54 dB, as a level bar shows it.
int levelFromPeak(int peak);

// Device indexes, -1 for the system default.
int recordingIndex();
int playbackIndex();
void selectDevices(int recordingIndex, int playbackIndex);

} // namespace SoundSystem
} // namespace vx::voice
