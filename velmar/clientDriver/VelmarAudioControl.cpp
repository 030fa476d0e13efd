/*
 * Keeps the volumes, mutes and device choice of the microphone and speaker in step with an audio
 * engine reached through AudioEngineAccess. The setters write to the engine and remember the
 * value, while process(), which has to be called repeatedly, reads the engine back and announces
 * what was changed elsewhere. A mute saves the current volume, and volumes set while muted replace
 * the saved one until the unmute applies it. Device names are turned into engine indexes, where -1
 * stands for a name that was not found.
 */
#include "velmar/clientDriver/VelmarAudioControl.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "platform/voiceengine/TuningWizard.h"
#include "platform/voiceengine/VoiceEngine.h"
#include "velmar/clientDriver/IVelmarPreferences.h"
#include "velmar/useragent/media/IAudioMediaFactory.h"

#include <algorithm>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {

// The engine is looked up again at each call instead of being kept, so it may appear or go away
// during the life of this object. Without one, calls that return a number give -1, except the
// input level, which is 0, and the device lists are empty.
class VoiceEngineAccess : public AudioEngineAccess
{
public:
    int setSpeakerVolume(int v) override { return engine() ? engine()->GIPSVE_SetSpeakerVolume(v) : -1; }
    int speakerVolume() override { return engine() ? engine()->GIPSVE_GetSpeakerVolume() : -1; }
    int setMicVolume(int v) override { return engine() ? engine()->GIPSVE_SetMicVolume(v) : -1; }
    int micVolume() override { return engine() ? engine()->GIPSVE_GetMicVolume() : -1; }
    int setSoundDevices(int r, int p) override { return engine() ? engine()->GIPSVE_SetSoundDevices(r, p, 0) : -1; }
    int inputLevel() override { return engine() ? engine()->GIPSVE_GetInputLevel() : 0; }
    int checkAudioAvailable() override { return engine() ? engine()->GIPSVE_CheckIfAudioIsAvailable(1, 1) : -1; }
    std::vector<std::string> recordingDevices() override
    {
        return engine() ? engine()->recordingDevices() : std::vector<std::string>{};
    }
    std::vector<std::string> playbackDevices() override
    {
        return engine() ? engine()->playbackDevices() : std::vector<std::string>{};
    }
    int preferredRecordingDevice() override { return engine() ? engine()->defaultRecordingDevice() : -1; }
    int preferredPlaybackDevice() override { return engine() ? engine()->defaultPlaybackDevice() : -1; }
    int tuningSetSoundDevices(int r, int p) override
    {
        return vx::voice::TuningWizard::instance().setSoundDevices(r, p);
    }
    int tuningTerminate() override { return vx::voice::TuningWizard::instance().terminate(); }
    void setFactoryMicMute(bool on) override
    {
        if (IAudioMediaFactory* f = getAudioMediaFactory())
            f->setMuteAll(on);
    }

private:
    static vx::voice::VoiceEngine* engine() { return getVoiceEngine(); }
};

// Volumes outside 0..255 are brought to the nearer end: a negative one is
// silence, never full volume.
int clampVolume(int v)
{
    return std::clamp(v, 0, 255);
}

// What an unmute restores when no volume was known before the mute (the
// engine could not be read): the engine's own starting level, not full volume.
int restoredVolume(int saved)
{
    return saved < 0 ? VelmarAudioControl::kDefaultVolume : saved;
}

} // namespace

std::unique_ptr<AudioEngineAccess> makeVoiceEngineAccess()
{
    return std::make_unique<VoiceEngineAccess>();
}

// A null engine selects the real voice engine.
VelmarAudioControl::VelmarAudioControl(IVelmarPreferences* preferences, std::shared_ptr<AudioEngineAccess> engine)
    : mPreferences(preferences), mEngine(engine ? std::move(engine) : makeVoiceEngineAccess())
{
    const std::uint64_t now = vx::Clock::getTimeMs();
    mNextLevelTime = now + 250;
    mNextDeviceTime = now + 3000;
    // Starting from the engine's own volumes keeps the first process() from announcing a change
    // that never happened.
    mMicVolume = mEngine->micVolume();
    mSpeakerVolume = mEngine->speakerVolume();
}

VelmarAudioControl::~VelmarAudioControl()
{
    const int code = mEngine->tuningTerminate();
    DebugLog(<< "GIPS tuning wizard term code: " << code);
}

int VelmarAudioControl::setMicVolume(int volume)
{
    volume = clampVolume(volume);
    // While muted the engine is left alone and the volume is kept for the unmute. The 255 returned
    // then is not an engine result.
    if (mMicMuted)
    {
        mSavedMicVolume = volume;
        return 255;
    }
    const int r = mEngine->setMicVolume(volume);
    // Remembered whatever the engine answered, so process() does not announce the program's own
    // change. If the engine kept another volume, the next reading differs and is announced.
    mMicVolume = volume;
    return r;
}

int VelmarAudioControl::setSpeakerVolume(int volume)
{
    volume = clampVolume(volume);
    if (mSpeakerMuted)
    {
        mSavedSpeakerVolume = volume;
        return 255;
    }
    const int r = mEngine->setSpeakerVolume(volume);
    mSpeakerVolume = volume;
    return r;
}

void VelmarAudioControl::setMicMuted(bool muted)
{
    if (muted == mMicMuted)
        return;
    // The flag has to change before the unmute below calls setMicVolume(), which would otherwise
    // just save the volume again and leave the engine as it was.
    mMicMuted = muted;
    if (muted)
    {
        mSavedMicVolume = micVolume();
        mEngine->setFactoryMicMute(true);
    }
    else
    {
        mEngine->setFactoryMicMute(false);
        setMicVolume(restoredVolume(mSavedMicVolume));
        mSavedMicVolume = -1;
    }
}

void VelmarAudioControl::setSpeakerMuted(bool muted)
{
    if (muted == mSpeakerMuted)
        return;
    mSpeakerMuted = muted;
    if (muted)
    {
        mSavedSpeakerVolume = speakerVolume();
        // Goes straight to the engine, because setSpeakerVolume() would now overwrite the saved
        // volume with 0. mSpeakerVolume keeps its old value, so the next process() sees the 0 and
        // announces it.
        const int r = mEngine->setSpeakerVolume(0);
        DebugLog(<< "GIPSVE_SetSpeakerVolume: " << r);
    }
    else
    {
        setSpeakerVolume(restoredVolume(mSavedSpeakerVolume));
        mSavedSpeakerVolume = -1;
    }
}

namespace {

int indexIn(const std::vector<std::string>& names, const std::string& name)
{
    // Of several devices with the same name the first is taken.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return static_cast<int>(i);
    return -1;
}

} // namespace

int VelmarAudioControl::recordingIndex(const std::string& name)
{
    if (name.empty())
    {
        const int preferred = mEngine->preferredRecordingDevice();
        // With no name and no known preferred device, index 0 is used; -1 is left to mean a named
        // device that is missing.
        return preferred < 0 ? 0 : preferred;
    }
    return indexIn(mEngine->recordingDevices(), name);
}

int VelmarAudioControl::playbackIndex(const std::string& name)
{
    if (name.empty())
    {
        const int preferred = mEngine->preferredPlaybackDevice();
        return preferred < 0 ? 0 : preferred;
    }
    return indexIn(mEngine->playbackDevices(), name);
}

// Asking for a device name also sets both devices in the engine, since that call takes them as a
// pair and its result shows whether the stored choice works.
std::string VelmarAudioControl::deviceFor(bool recording)
{
    const std::string inName = mPreferences ? mPreferences->waveInDeviceName() : std::string();
    const std::string outName = mPreferences ? mPreferences->waveOutDeviceName() : std::string();
    const int in = recordingIndex(inName);
    const int out = playbackIndex(outName);
    const int r = mEngine->setSoundDevices(in, out);
    // Just the side asked about counts as missing: with a valid input and an unknown output, the
    // recording name is still returned if the engine accepted the pair.
    if (r == -1 || (recording ? in : out) == -1)
    {
        const int preferred = recording ? mEngine->preferredRecordingDevice() : mEngine->preferredPlaybackDevice();
        if (preferred >= 0)
        {
            const std::vector<std::string> names =
                recording ? mEngine->recordingDevices() : mEngine->playbackDevices();
            // The list is read separately from the index and may be shorter, so the index is
            // checked against it.
            return preferred < static_cast<int>(names.size()) ? names[preferred] : std::string();
        }
    }
    return recording ? inName : outName;
}

std::string VelmarAudioControl::recordingDevice()
{
    return deviceFor(true);
}

std::string VelmarAudioControl::playbackDevice()
{
    return deviceFor(false);
}

bool VelmarAudioControl::setSoundDevices(const std::string& recording, const std::string& playback)
{
    WarningLog(<< "Set sound devices: " << recording << " " << playback);
    const int in = recordingIndex(recording);
    const int out = playbackIndex(playback);
    bool defaultsFailed = false;
    if (mEngine->setSoundDevices(in, out) == -1)
    {
        WarningLog(<< "Failed to set sound devices " << recording << " and " << playback
                   << ", reset with DEFAULT devices instead");
        if (mEngine->setSoundDevices(-1, -1) == -1)
        {
            WarningLog(<< "Failed to set DEFAULT sound devices");
            defaultsFailed = true;
        }
    }
    if (mEngine->tuningSetSoundDevices(in, out) == -1)
        WarningLog(<< "Tunning Wizard Failed to set sound devices " << recording << " and " << playback
                   << ", reset with DEFAULT devices instead");
    // Both names must have been found; one unknown name leaves the stored pair as it was.
    if (!defaultsFailed && in != -1 && out != -1 && mPreferences)
    {
        mPreferences->setWaveInDeviceName(recording);
        mPreferences->setWaveOutDeviceName(playback);
    }
    return !defaultsFailed;
}

bool VelmarAudioControl::audioAvailable()
{
    return mEngine->checkAudioAvailable() == 0;
}

void VelmarAudioControl::process()
{
    const std::uint64_t now = vx::Clock::getTimeMs();
    if (now > mNextLevelTime)
    {
        // Counted from now and not from the missed time, so a long pause is followed by one
        // reading and not by a burst.
        mNextLevelTime = now + 250;
        inputLevel(mEngine->inputLevel());
        const int speaker = mEngine->speakerVolume();
        if (speaker != mSpeakerVolume)
        {
            mSpeakerVolume = speaker;
            // A reading of 0 is the mute's own effect. If the volume was 180, the mute gives 0 and
            // the flag stays; a later 90 must come from outside and ends the mute.
            if (speaker > 0 && mSpeakerMuted)
            {
                // Raised outside the program: the mute is over, nothing to restore.
                mSavedSpeakerVolume = -1;
                mSpeakerMuted = false;
                speakerUnmuted();
            }
            speakerVolumeChanged(speaker);
        }
        const int mic = mEngine->micVolume();
        if (mic != mMicVolume)
        {
            mMicVolume = mic;
            if (mic > 0 && mMicMuted)
            {
                mSavedMicVolume = -1;
                mMicMuted = false;
                // Keep the channels' mute in step with the flag.
                mEngine->setFactoryMicMute(false);
                micUnmuted();
            }
            micVolumeChanged(mic);
        }
    }
    if (now > mNextDeviceTime)
    {
        mNextDeviceTime = now + 3000;
        // Sent at each check, whether or not the answer has changed.
        devicesAvailable(audioAvailable() ? 1 : 0);
    }
}

} // namespace Velmar
