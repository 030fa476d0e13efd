#pragma once

#include "velmar/clientDriver/IAudioControl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velmar {

class IVelmarPreferences;

// What the audio control needs of the voice engine, the tuning wizard's device
// test and the audio media factory. The default one works on the process-wide
// ones; tests give their own.
class AudioEngineAccess
{
public:
    virtual ~AudioEngineAccess() = default;
    virtual int setSpeakerVolume(int volume) = 0;
    virtual int speakerVolume() = 0;
    virtual int setMicVolume(int volume) = 0;
    virtual int micVolume() = 0;
    // Indexes into the device lists, -1 the system default; -1 on failure.
    virtual int setSoundDevices(int recording, int playback) = 0;
    virtual int inputLevel() = 0;
    // 0 when both sides have a device.
    virtual int checkAudioAvailable() = 0;
    virtual std::vector<std::string> recordingDevices() = 0;
    virtual std::vector<std::string> playbackDevices() = 0;
    // The system's preferred device; -1 when it cannot be told.
    virtual int preferredRecordingDevice() = 0;
    virtual int preferredPlaybackDevice() = 0;
    virtual int tuningSetSoundDevices(int recording, int playback) = 0;
    virtual int tuningTerminate() = 0;
    // The audio media factory's microphone mute (every voice channel).
    virtual void setFactoryMicMute(bool on) = 0;
};

// Over Velmar::getVoiceEngine(), the tuning wizard and Velmar::getAudioMediaFactory().
std::unique_ptr<AudioEngineAccess> makeVoiceEngineAccess();

class VelmarAudioControl : public IAudioControl
{
public:
    // The volume an unmute restores when none was known before: the voice
    // engine's starting level, which leaves the signal unchanged.
    static constexpr int kDefaultVolume = 200;

    // `engine` null: the process-wide voice engine.
    explicit VelmarAudioControl(IVelmarPreferences* preferences, std::shared_ptr<AudioEngineAccess> engine = nullptr);
    ~VelmarAudioControl() override;

    int setMicVolume(int volume) override;
    int micVolume() override { return mMicVolume; }
    int setSpeakerVolume(int volume) override;
    bool isMicMuted() override { return mMicMuted; }
    void setMicMuted(bool muted) override;
    bool isSpeakerMuted() override { return mSpeakerMuted; }
    void setSpeakerMuted(bool muted) override;
    int speakerVolume() override { return mSpeakerVolume; }
    std::string recordingDevice() override;
    std::string playbackDevice() override;
    bool setSoundDevices(const std::string& recording, const std::string& playback) override;
    bool audioAvailable() override;
    void process() override;

private:
    int recordingIndex(const std::string& name);
    int playbackIndex(const std::string& name);
    std::string deviceFor(bool recording);

    IVelmarPreferences* mPreferences;
    std::shared_ptr<AudioEngineAccess> mEngine;
    int mMicVolume = -1;
    int mSpeakerVolume = -1;
    int mSavedMicVolume = -1;
    int mSavedSpeakerVolume = -1;
    std::uint64_t mNextLevelTime = 0;
    std::uint64_t mNextDeviceTime = 0;
    bool mMicMuted = false;
    bool mSpeakerMuted = false;
};

} // namespace Velmar
