#include "platform/voiceengine/AudioDevice.h"

#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/VoiceModules.h"


#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vx::voice {

namespace {

using Clock = std::chrono::steady_clock;

// --- devices that keep time themselves -------------------------------------------------

// Paces read() at one frame per 10 ms of the steady clock, delivered two at a
// time, as a sound card with 20 ms periods does: one wake-up of the audio
// thread per packet's worth of audio instead of two. A caller that falls far
// behind (a stopped debugger, a loaded machine) starts afresh rather than
// catching up in a burst.
class Pacer
{
public:
    void start()
    {
        mNext = Clock::now();
        mSecondOfPair = false;
    }
    void wait()
    {
        if (mSecondOfPair)
        {
            mSecondOfPair = false;
            return; // came with the first
        }
        mNext += std::chrono::milliseconds(20);
        mSecondOfPair = true;
        auto now = Clock::now();
        if (now - mNext > std::chrono::milliseconds(300))
            mNext = now;
        else
            std::this_thread::sleep_until(mNext);
    }

private:
    Clock::time_point mNext;
    bool mSecondOfPair = false;
};

class NullDevice : public AudioDevice
{
public:
    bool open(std::string&) override
    {
        mPacer.start();
        return true;
    }
    bool read(std::int16_t* frame) override
    {
        mPacer.wait();
        std::memset(frame, 0, sizeof(std::int16_t) * kFrameSamples);
        return true;
    }
    void write(const std::int16_t*) override {}
    void close() override {}
    bool hasEchoPath() const override { return false; }

private:
    Pacer mPacer;
};

class FileDevice : public AudioDevice
{
public:
    explicit FileDevice(const AudioSettings& s) : mSettings(s) {}
    ~FileDevice() override { close(); }

    bool open(std::string& error) override
    {
        close();
        std::string why;
        const SoundFileModule* files = nullptr;
        if (!mSettings.inputFile.empty() || !mSettings.outputFile.empty())
            files = voiceModuleAs<SoundFileModule>("sndfile", &why);
        if (!mSettings.inputFile.empty())
        {
            if (files)
                mIn = files->openRead(mSettings.inputFile, why);
            if (!mIn)
            {
                error = "cannot read " + mSettings.inputFile + ": " + why;
                return false;
            }
            mInChannels = std::max(1, mIn->channels());
            mResampler.setRates(mIn->sampleRate(), kEngineRate);
        }
        if (!mSettings.outputFile.empty())
        {
            if (files)
                mOut = files->openWrite(mSettings.outputFile, kEngineRate, SoundFileCoding::Pcm16,
                                        mSettings.appendOutput, why);
            if (!mOut)
            {
                error = "cannot write " + mSettings.outputFile + ": " + why;
                close();
                return false;
            }
        }
        mPacer.start();
        return true;
    }

    bool read(std::int16_t* frame) override
    {
        mPacer.wait();
        if (mIn && mPending.size() - mPendingAt < static_cast<std::size_t>(kFrameSamples))
        {
            // A quarter second per read of the file, not a frame's worth: the
            // file is read by the audio thread, and a system call per period
            // was a twentieth of a G.711 call's cost.
            mPending.erase(mPending.begin(), mPending.begin() + static_cast<std::ptrdiff_t>(mPendingAt));
            mPendingAt = 0;
            while (static_cast<int>(mPending.size()) < kFrameSamples)
            {
                constexpr int kChunk = 12288;
                std::int16_t raw[kChunk];
                std::int64_t frames = mIn->read(raw, kChunk / mInChannels);
                if (frames <= 0)
                {
                    if (!mSettings.loopInput || !mIn->rewind() || ++mEmptyReads > 2)
                        break;
                    continue;
                }
                mEmptyReads = 0;
                for (std::int64_t f = 0; mInChannels > 1 && f < frames; ++f)
                {
                    int sum = 0;
                    for (int c = 0; c < mInChannels; ++c)
                        sum += raw[f * mInChannels + c];
                    raw[f] = static_cast<std::int16_t>(sum / mInChannels);
                }
                mResampler.process(raw, static_cast<int>(frames), mPending);
            }
        }
        const std::size_t n = std::min<std::size_t>(kFrameSamples, mPending.size() - mPendingAt);
        const auto from = mPending.begin() + static_cast<std::ptrdiff_t>(mPendingAt);
        std::copy(from, from + static_cast<std::ptrdiff_t>(n), frame);
        mPendingAt += n;
        std::fill(frame + n, frame + kFrameSamples, 0);
        return true;
    }

    void write(const std::int16_t* frame) override
    {
        if (mOut)
            mOut->write(frame, kFrameSamples);
    }

    void close() override
    {
        mIn.reset();
        mOut.reset();
        mPending.clear();
        mPendingAt = 0;
    }

    // Two files: nothing played reaches the input.
    bool hasEchoPath() const override { return false; }

private:
    AudioSettings mSettings;
    std::unique_ptr<SoundFile> mIn;
    std::unique_ptr<SoundFile> mOut;
    int mInChannels = 1;
    int mEmptyReads = 0;
    Resampler mResampler;
    // Input at the engine rate; what comes before mPendingAt has been read.
    std::vector<std::int16_t> mPending;
    std::size_t mPendingAt = 0;
    Pacer mPacer;
};

// The system's devices when their module cannot be opened: opening fails
// with the reason, as a sound system that cannot be initialised does.
class MissingDevice : public AudioDevice
{
public:
    explicit MissingDevice(std::string why) : mWhy(std::move(why)) {}
    bool open(std::string& error) override
    {
        error = "the sound system cannot be initialised: " + mWhy;
        return false;
    }
    bool read(std::int16_t*) override { return false; }
    void write(const std::int16_t*) override {}
    void close() override {}

private:
    std::string mWhy;
};

std::vector<std::string> systemDeviceNames(bool input)
{
    const auto* m = voiceModuleAs<DeviceModule>("portaudio");
    return m ? m->deviceNames(input) : std::vector<std::string>();
}

int systemDefaultIndex(bool input)
{
    const auto* m = voiceModuleAs<DeviceModule>("portaudio");
    return m ? m->defaultDeviceIndex(input) : -1;
}

} // namespace

std::unique_ptr<AudioDevice> makeAudioDevice(const AudioSettings& settings, int recordingIndex,
                                             int playbackIndex)
{
    switch (settings.backend)
    {
    case AudioSettings::Backend::File: return std::make_unique<FileDevice>(settings);
    case AudioSettings::Backend::Null: return std::make_unique<NullDevice>();
    case AudioSettings::Backend::PortAudio: break;
    }
    std::string error;
    if (const auto* m = voiceModuleAs<DeviceModule>("portaudio", &error))
        return m->makeDevice(recordingIndex, playbackIndex);
    return std::make_unique<MissingDevice>(error);
}

std::vector<std::string> recordingDeviceNames(const AudioSettings& settings)
{
    switch (settings.backend)
    {
    case AudioSettings::Backend::File: return {"File input"};
    case AudioSettings::Backend::Null: return {"Null device"};
    case AudioSettings::Backend::PortAudio: break;
    }
    return systemDeviceNames(true);
}

std::vector<std::string> playbackDeviceNames(const AudioSettings& settings)
{
    switch (settings.backend)
    {
    case AudioSettings::Backend::File: return {"File output"};
    case AudioSettings::Backend::Null: return {"Null device"};
    case AudioSettings::Backend::PortAudio: break;
    }
    return systemDeviceNames(false);
}

} // namespace vx::voice

namespace vx::voice {

int defaultRecordingDeviceIndex(const AudioSettings& settings)
{
    return settings.backend == AudioSettings::Backend::PortAudio ? systemDefaultIndex(true) : 0;
}

int defaultPlaybackDeviceIndex(const AudioSettings& settings)
{
    return settings.backend == AudioSettings::Backend::PortAudio ? systemDefaultIndex(false) : 0;
}

} // namespace vx::voice
