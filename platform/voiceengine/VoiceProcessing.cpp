#include "platform/voiceengine/VoiceProcessing.h"

#include "platform/voiceengine/VoiceModules.h"

namespace vx::voice {

VoiceProcessing::VoiceProcessing() = default;
VoiceProcessing::~VoiceProcessing() = default;

void VoiceProcessing::configure(const ProcessingSettings& s)
{
    if (mSettings == s && (mProcessor || !active()))
        return;
    mSettings = s;
    if (!mProcessor && active() && !mUnavailable)
    {
        if (const auto* m = voiceModuleAs<ProcessingModule>("processing"))
            mProcessor = m->makeProcessor();
        mUnavailable = !mProcessor;
    }
    if (mProcessor)
        mProcessor->configure(s);
}

void VoiceProcessing::analyzeRender(const std::int16_t* frame)
{
    if (mProcessor && mSettings.echoMode != 0)
        mProcessor->analyzeRender(frame);
}

void VoiceProcessing::processCapture(std::int16_t* frame, int delayMs)
{
    mHasEcho = false;
    mHasVoice = true;
    // With every feature off the library would still run its band splitting
    // and high-pass filter over each frame: a large share of a plain call's
    // cost for no audible gain.
    if (!mProcessor || !active() || !mProcessor->processCapture(frame, delayMs))
        return;
    if (mSettings.vad)
        mHasVoice = mProcessor->hasVoice();
    if (mSettings.echoMode != 0)
        mHasEcho = mProcessor->hasEcho();
}

} // namespace vx::voice
