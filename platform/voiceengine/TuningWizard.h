#pragma once

// The sound-device test the audio tuning wizard runs: a test sound on the
// speaker while the user sets the volume, and the microphone's level while the
// user speaks. It opens the device on its own (the engine does not need to
// run) and uses the process-wide volumes and device choice that the voice
// engine uses too.

#include "platform/voiceengine/AudioSettings.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::voice {

class AudioDevice;

class TuningWizard
{
public:
    // Called on the owner's thread with an error code (ErrorCodes.h) when the
    // device failed; the result is ignored.
    using Callback = int (*)(void* context, int event);

    // The process-wide instance.
    static TuningWizard& instance();

    void registerCallback(Callback callback, void* context);
    // Indexes as VoiceEngine::GIPSVE_SetSoundDevices takes them; -1 on failure.
    int setSoundDevices(int recordingIndex, int playbackIndex);
    // Starts (looping) or stops the test sound. `format` "pcm": raw 16-bit
    // little-endian mono at 16 kHz; any other: a file libsndfile reads. A
    // relative name is taken from the program's folder. -1 when the sound
    // cannot be loaded or the device not opened.
    int speakerTest(const char* fileName, const char* format, bool start);
    int levelMeter(bool start);
    // 0 to 9 while the level meter runs, else 0.
    int inputLevel();
    // Stops everything; returns 0.
    int terminate();

    void setAudioSettings(const AudioSettings& settings);
    AudioSettings audioSettings() const;
    std::vector<std::string> recordingDevices() const;
    std::vector<std::string> playbackDevices() const;

    TuningWizard();
    ~TuningWizard();
    TuningWizard(const TuningWizard&) = delete;
    TuningWizard& operator=(const TuningWizard&) = delete;

private:
    bool updateLocked();
    void run();
    void reportFailure();

    mutable std::mutex mMutex;
    AudioSettings mSettings;
    bool mSettingsSet = false;
    Callback mCallback = nullptr;
    void* mContext = nullptr;
    std::atomic<bool> mSpeakerTest{false};
    std::atomic<bool> mLevelMeter{false};
    std::vector<std::int16_t> mSound; // engine rate
    std::size_t mSoundPosition = 0;

    std::unique_ptr<AudioDevice> mDevice;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFailed{false};
    bool mFailureReported = false;
    std::atomic<int> mLevel{0};
};

} // namespace vx::voice
