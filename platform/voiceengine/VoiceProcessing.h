#pragma once

#include <cstdint>
#include <memory>

namespace vx::voice {

class AudioProcessor;

struct ProcessingSettings
{
    int echoMode = 0; // 0 off, 1 on, 2 automatic
    int echoType = 0; // 0 moderate, 1 aggressive suppression
    bool agc = false;
    bool noiseSuppression = false;
    bool vad = false;

    // Whether any feature is on.
    bool anyOn() const { return echoMode != 0 || agc || noiseSuppression || vad; }
    bool operator==(const ProcessingSettings&) const = default;
};

// Echo cancellation, gain control, noise suppression and voice activity
// detection on 10 ms frames at the engine rate (webrtc-audio-processing, in
// the module "processing", opened when a feature is first switched on: with
// every feature off the frames pass untouched and the library is not needed).
class VoiceProcessing
{
public:
    VoiceProcessing();
    ~VoiceProcessing();
    VoiceProcessing(const VoiceProcessing&) = delete;
    VoiceProcessing& operator=(const VoiceProcessing&) = delete;

    // False once the processing could not be set up (its module or the
    // library failed); the frames then pass untouched.
    bool ok() const { return !mUnavailable; }
    void configure(const ProcessingSettings& settings);
    const ProcessingSettings& settings() const { return mSettings; }

    // The far end as it goes to the speaker: the echo canceller's reference.
    void analyzeRender(const std::int16_t* frame);
    // The microphone, processed in place. `delayMs` is the device's round trip.
    void processCapture(std::int16_t* frame, int delayMs);

    // Whether any feature is on; with none the frames pass untouched.
    bool active() const { return mSettings.anyOn(); }

    // Results of the last processCapture.
    bool hasVoice() const { return mHasVoice; }
    bool hasEcho() const { return mHasEcho; }

private:
    std::unique_ptr<AudioProcessor> mProcessor;
    bool mUnavailable = false;
    ProcessingSettings mSettings;
    bool mHasVoice = true;
    bool mHasEcho = false;
};

} // namespace vx::voice
