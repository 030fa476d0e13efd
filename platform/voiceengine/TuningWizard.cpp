/*
 * Runs one audio thread that measures the microphone level and loops a test sound, as switched on.
 * The public calls set flags under mMutex, and updateLocked() then opens the device and starts the
 * thread, or stops and closes both when neither flag is set. The thread takes no lock: it reads
 * atomics, and the sound buffer and device are replaced only while it is not running. It marks a
 * device failure in mFailed; the callback is made by a later speakerTest(), levelMeter() or
 * inputLevel(), on the caller's thread.
 */
#include "platform/voiceengine/TuningWizard.h"

#include "base/Log.h"
#include "platform/voiceengine/AudioDevice.h"
#include "platform/voiceengine/ErrorCodes.h"
#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/SoundSystem.h"
#include "platform/voiceengine/VoiceModules.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <strings.h>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace vx::voice {

namespace {

// A relative name is taken from the executable's folder, not the working directory. If that folder
// cannot be found the name is used as given.
std::string programFolderPath(const std::string& name)
{
    std::filesystem::path p(name);
    if (p.is_absolute())
        return name;
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return name;
    return (exe.parent_path() / p).string();
}

// A "pcm" file is read as mono little-endian 16-bit samples at 16000 Hz, with an odd last byte
// ignored; other formats go to the sound file module.
bool loadSound(const std::string& path, const std::string& format, std::vector<std::int16_t>& out)
{
    std::vector<std::int16_t> raw;
    int rate = 16000;
    if (::strcasecmp(format.c_str(), "pcm") == 0)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        raw.resize(bytes.size() / 2);
        for (std::size_t i = 0; i < raw.size(); ++i)
            raw[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    else
    {
        const auto* files = voiceModuleAs<SoundFileModule>("sndfile");
        std::string error;
        std::unique_ptr<SoundFile> f = files ? files->openRead(path, error) : nullptr;
        if (!f)
            return false;
        std::vector<std::int16_t> interleaved(static_cast<std::size_t>(f->frames() * f->channels()));
        f->read(interleaved.data(), f->frames());
        rate = f->sampleRate();
        int channels = std::max(1, f->channels());
        f.reset();
        raw.resize(interleaved.size() / static_cast<std::size_t>(channels));
        for (std::size_t i = 0; i < raw.size(); ++i)
        {
            // Channels are averaged to mono. The sum is an int because two samples of 30000 would
            // overflow 16 bits before the division.
            int sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += interleaved[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
            raw[i] = static_cast<std::int16_t>(sum / channels);
        }
    }
    if (raw.empty() || rate <= 0)
        return false;
    Resampler r(rate, kEngineRate);
    out.clear();
    r.process(raw.data(), static_cast<int>(raw.size()), out);
    return !out.empty();
}

} // namespace

TuningWizard& TuningWizard::instance()
{
    static TuningWizard wizard;
    return wizard;
}

TuningWizard::TuningWizard() = default;

TuningWizard::~TuningWizard()
{
    // Destroying a std::thread that is still joinable ends the process, so it is joined here.
    terminate();
}

void TuningWizard::registerCallback(Callback callback, void* context)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = callback;
    mContext = context;
}

void TuningWizard::setAudioSettings(const AudioSettings& settings)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSettings = settings;
    mSettingsSet = true;
}

AudioSettings TuningWizard::audioSettings() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSettingsSet ? mSettings : defaultAudioSettings();
}

std::vector<std::string> TuningWizard::recordingDevices() const
{
    return recordingDeviceNames(audioSettings());
}

std::vector<std::string> TuningWizard::playbackDevices() const
{
    return playbackDeviceNames(audioSettings());
}

int TuningWizard::setSoundDevices(int recordingIndex, int playbackIndex)
{
    // recordingDevices() and playbackDevices() lock mMutex themselves, so this check must come
    // before the lock below.
    if (recordingIndex < -1 || recordingIndex >= static_cast<int>(recordingDevices().size()) ||
        playbackIndex < -1 || playbackIndex >= static_cast<int>(playbackDevices().size()))
        return -1;
    SoundSystem::selectDevices(recordingIndex, playbackIndex);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mThread.joinable())
    {
        // Reopen on the new devices.
        bool test = mSpeakerTest.load(), meter = mLevelMeter.load();
        // With both flags clear, updateLocked() stops the thread and closes the device; the second
        // call, with the flags restored, opens the devices just selected.
        mSpeakerTest = mLevelMeter = false;
        updateLocked();
        mSpeakerTest = test;
        mLevelMeter = meter;
        if (!updateLocked())
            return -1;
    }
    return 0;
}

int TuningWizard::speakerTest(const char* fileName, const char* format, bool start)
{
    reportFailure();
    std::lock_guard<std::mutex> lock(mMutex);
    if (!start)
    {
        mSpeakerTest = false;
        updateLocked();
        return 0;
    }
    std::vector<std::int16_t> sound;
    std::string path = programFolderPath(fileName ? fileName : "");
    // Loading comes before the thread is stopped, so a bad file leaves a running test or meter as
    // it was.
    if (!fileName || !loadSound(path, format ? format : "", sound))
    {
        WarningLog(<< "tuning wizard: cannot load the test sound " << path);
        return -1;
    }
    bool running = mThread.joinable();
    if (running)
    {
        // run() reads mSound and mSoundPosition without a lock, so the thread must be joined
        // before they are replaced. The device stays open for the next thread.
        mStop = true;
        mThread.join();
    }
    mSound = std::move(sound);
    mSoundPosition = 0;
    mSpeakerTest = true;
    if (running)
    {
        mStop = false;
        mThread = std::thread([this] { run(); });
        return 0;
    }
    if (!updateLocked())
    {
        // Left set, the flag would make a later levelMeter(false) try to open the device.
        mSpeakerTest = false;
        return -1;
    }
    return 0;
}

int TuningWizard::levelMeter(bool start)
{
    reportFailure();
    std::lock_guard<std::mutex> lock(mMutex);
    mLevelMeter = start;
    if (!start)
        mLevel = 0;
    if (!updateLocked())
    {
        mLevelMeter = false;
        return -1;
    }
    return 0;
}

int TuningWizard::inputLevel()
{
    reportFailure();
    return mLevel.load();
}

int TuningWizard::terminate()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSpeakerTest = mLevelMeter = false;
    updateLocked();
    return 0;
}

// Call with mMutex held. Joining under it cannot deadlock on that mutex, because run() never takes
// it.
bool TuningWizard::updateLocked()
{
    bool needed = mSpeakerTest || mLevelMeter;
    // A thread that failed has returned from run() but is still joinable; it is cleared away here
    // so that the code below can open the device afresh.
    if (mThread.joinable() && (!needed || mFailed.load()))
    {
        mStop = true;
        mThread.join();
        mDevice->close();
        mDevice.reset();
    }
    if (!needed || mThread.joinable())
        return true;
    AudioSettings settings = mSettingsSet ? mSettings : defaultAudioSettings();
    mDevice = makeAudioDevice(settings, SoundSystem::recordingIndex(), SoundSystem::playbackIndex());
    std::string error;
    if (!mDevice->open(error))
    {
        WarningLog(<< "tuning wizard: cannot open the sound device: " << error);
        mDevice.reset();
        return false;
    }
    mStop = false;
    mFailed = false;
    mFailureReported = false;
    mThread = std::thread([this] { run(); });
    return true;
}

void TuningWizard::run()
{
    std::int16_t capture[kFrameSamples];
    std::int16_t playout[kFrameSamples];
    while (!mStop.load())
    {
        if (!mDevice->read(capture))
        {
            mFailed = true;
            return;
        }
        int peak = peakLevel(capture, kFrameSamples);
        float gain = SoundSystem::gain(SoundSystem::micVolume());
        // Only the peak is scaled, as the captured samples have no further use. At volume 255 a
        // peak of 32767 becomes 41777 and is cut back.
        peak = std::min(32767, static_cast<int>(peak * gain));
        int level = SoundSystem::levelFromPeak(peak);
        if (mLevelMeter)
            mLevel = level;
        std::memset(playout, 0, sizeof playout);
        if (mSpeakerTest && !mSound.empty())
        {
            for (int i = 0; i < kFrameSamples; ++i)
            {
                playout[i] = mSound[mSoundPosition];
                // The position carries over between frames, so the sound repeats without a gap.
                // The check for an empty sound keeps the modulus from being zero.
                mSoundPosition = (mSoundPosition + 1) % mSound.size();
            }
            applyGain(playout, kFrameSamples, SoundSystem::gain(SoundSystem::speakerVolume()));
        }
        mDevice->write(playout);
    }
}

// Tells the callback once for each failure. The callback runs after the lock is released and the
// flag is set, so it may call the wizard again without deadlock or a second report.
void TuningWizard::reportFailure()
{
    Callback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mFailed.load() || mFailureReported)
            return;
        mFailureReported = true;
        callback = mCallback;
        context = mContext;
    }
    if (callback)
        callback(context, kErrSoundCard);
}

} // namespace vx::voice
