// The audio processing through webrtc-audio-processing, opened when a call
// first switches a feature on.

#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/VoiceModules.h"
#include "platform/voiceengine/VoiceProcessing.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vx::voice {

namespace {

// Wraps one 10 ms mono frame at the engine rate in the library's frame type. The samples are
// copied, so the caller's buffer changes only if the result is copied back.
void fill(webrtc::AudioFrame& f, const std::int16_t* frame)
{
    f.sample_rate_hz_ = kEngineRate;
    f.num_channels_ = 1;
    f.samples_per_channel_ = kFrameSamples;
    f.interleaved_ = true;
    std::memcpy(f.data_, frame, sizeof(std::int16_t) * kFrameSamples);
}

// Runs the far end and the microphone through one library instance, so that the canceller can
// compare them. Both paths fill the same mFrame, so analyzeRender() and processCapture() must not
// overlap.
class Processor : public AudioProcessor
{
public:
    Processor();
    bool ok() const { return mApm != nullptr; }
    void configure(const ProcessingSettings& settings) override;
    void analyzeRender(const std::int16_t* frame) override;
    bool processCapture(std::int16_t* frame, int delayMs) override;
    bool hasVoice() const override { return mHasVoice; }
    bool hasEcho() const override { return mHasEcho; }

private:
    std::unique_ptr<webrtc::AudioProcessing> mApm;
    std::unique_ptr<webrtc::AudioFrame> mFrame = std::make_unique<webrtc::AudioFrame>();
    ProcessingSettings mSettings;
    bool mConfigured = false;
    bool mHasVoice = true;
    bool mHasEcho = false;
};

Processor::Processor()
{
    webrtc::Config config;
    // Without these the canceller needs an exact device delay, which consumer
    // sound systems do not give.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    mApm.reset(webrtc::AudioProcessing::Create(config));
    // A library that refuses the rate or layout is dropped at once. ok() then turns false and
    // makeProcessor() returns null.
    if (mApm &&
        mApm->Initialize(kEngineRate, kEngineRate, kEngineRate, webrtc::AudioProcessing::kMono,
                         webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono) != 0)
        mApm.reset();
    if (mApm)
    {
        mApm->high_pass_filter()->Enable(true);
        mApm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        mApm->gain_control()->set_target_level_dbfs(3);
        mApm->gain_control()->set_compression_gain_db(9);
        mApm->gain_control()->enable_limiter(true);
        mApm->voice_detection()->set_likelihood(webrtc::VoiceDetection::kModerateLikelihood);
        mApm->level_estimator()->Enable(false);
    }
}

void Processor::configure(const ProcessingSettings& s)
{
    // Repeated settings are skipped. mConfigured lets the first call through even when its
    // settings equal the defaults in mSettings, since the library has not been given them yet.
    if (!mApm || (mConfigured && s == mSettings))
        return;
    mSettings = s;
    mConfigured = true;
    webrtc::EchoCancellation* ec = mApm->echo_cancellation();
    ec->Enable(s.echoMode != 0);
    ec->enable_drift_compensation(false);
    ec->set_suppression_level(s.echoType == 1 ? webrtc::EchoCancellation::kHighSuppression
                                              : webrtc::EchoCancellation::kModerateSuppression);
    // Automatic mode lets the canceller find the delay itself; "on" trusts the
    // device's reported delay as well.
    webrtc::Config extra;
    // Overrides the constructor's choice: mode 2 gives true and mode 1 gives false. In mode 0 the
    // value has no effect because the canceller is off.
    extra.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(s.echoMode != 1));
    extra.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    mApm->SetExtraOptions(extra);
    mApm->gain_control()->Enable(s.agc);
    mApm->noise_suppression()->Enable(s.noiseSuppression);
    mApm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    mApm->voice_detection()->Enable(s.vad);
}

void Processor::analyzeRender(const std::int16_t* frame)
{
    if (!mApm || mSettings.echoMode == 0)
        return;
    fill(*mFrame, frame);
    // The far end is analysed as a reference here, and nothing is copied back to the caller's
    // frame.
    mApm->ProcessReverseStream(mFrame.get());
}

bool Processor::processCapture(std::int16_t* frame, int delayMs)
{
    // Results start from "voice, no echo", which stands when detection is off or processing fails,
    // so an unexamined frame is not taken for silence.
    mHasEcho = false;
    mHasVoice = true;
    if (!mApm)
        return false;
    fill(*mFrame, frame);
    // The library wants the delay before each ProcessStream call while echo cancellation is on.
    // Values are held to 0 to 500 ms: 700 becomes 500.
    mApm->set_stream_delay_ms(std::clamp(delayMs, 0, 500));
    if (mApm->ProcessStream(mFrame.get()) != webrtc::AudioProcessing::kNoError)
        return false;
    // Reached after success alone, so on an error the caller keeps its original samples.
    std::memcpy(frame, mFrame->data_, sizeof(std::int16_t) * kFrameSamples);
    if (mSettings.vad)
        mHasVoice = mApm->voice_detection()->stream_has_voice();
    if (mSettings.echoMode != 0)
        mHasEcho = mApm->echo_cancellation()->stream_has_echo();
    return true;
}

class Module : public ProcessingModule
{
public:
    std::unique_ptr<AudioProcessor> makeProcessor() const override
    {
        auto p = std::make_unique<Processor>();
        // Null makes VoiceProcessing mark the processing unavailable and pass frames through
        // without asking again.
        if (!p->ok())
            return nullptr;
        return p;
    }
};

} // namespace

} // namespace vx::voice

extern "C" __attribute__((visibility("default"))) const void* vxVoiceModule()
{
    // Built on the first call and kept for the life of the process, so the engine holds a plain
    // pointer and must not delete it.
    static const vx::voice::Module module;
    return static_cast<const vx::voice::ProcessingModule*>(&module);
}
