#include "platform/voiceengine/AudioDevice.h"

#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/ThreadPriority.h"

#include <portaudio.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace vx::voice {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& paMutex()
{
    static std::mutex m;
    return m;
}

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
        if (!mSettings.inputFile.empty())
        {
            SF_INFO info{};
            mIn = sf_open(mSettings.inputFile.c_str(), SFM_READ, &info);
            if (!mIn)
            {
                error = "cannot read " + mSettings.inputFile + ": " + sf_strerror(nullptr);
                return false;
            }
            mInChannels = std::max(1, info.channels);
            mResampler.setRates(info.samplerate, kEngineRate);
        }
        if (!mSettings.outputFile.empty())
        {
            SF_INFO info{};
            info.samplerate = kEngineRate;
            info.channels = 1;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            if (mSettings.appendOutput)
            {
                SF_INFO existing = info;
                mOut = sf_open(mSettings.outputFile.c_str(), SFM_RDWR, &existing);
                if (mOut && (existing.samplerate != kEngineRate || existing.channels != 1 ||
                             sf_seek(mOut, 0, SEEK_END) < 0))
                {
                    sf_close(mOut);
                    mOut = nullptr;
                }
            }
            if (!mOut)
                mOut = sf_open(mSettings.outputFile.c_str(), SFM_WRITE, &info);
            if (!mOut)
            {
                error = "cannot write " + mSettings.outputFile + ": " + sf_strerror(nullptr);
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
        while (mIn && static_cast<int>(mPending.size()) < kFrameSamples)
        {
            std::int16_t raw[1024];
            sf_count_t frames = sf_readf_short(mIn, raw, 1024 / mInChannels);
            if (frames <= 0)
            {
                if (!mSettings.loopInput || sf_seek(mIn, 0, SEEK_SET) < 0 || ++mEmptyReads > 2)
                    break;
                continue;
            }
            mEmptyReads = 0;
            std::int16_t mono[1024];
            for (sf_count_t f = 0; f < frames; ++f)
            {
                int sum = 0;
                for (int c = 0; c < mInChannels; ++c)
                    sum += raw[f * mInChannels + c];
                mono[f] = static_cast<std::int16_t>(sum / mInChannels);
            }
            mResampler.process(mono, static_cast<int>(frames), mPending);
        }
        int n = std::min<int>(kFrameSamples, static_cast<int>(mPending.size()));
        std::copy(mPending.begin(), mPending.begin() + n, frame);
        mPending.erase(mPending.begin(), mPending.begin() + n);
        std::fill(frame + n, frame + kFrameSamples, 0);
        return true;
    }

    void write(const std::int16_t* frame) override
    {
        if (mOut)
            sf_write_short(mOut, frame, kFrameSamples);
    }

    void close() override
    {
        if (mIn)
            sf_close(mIn);
        if (mOut)
            sf_close(mOut);
        mIn = mOut = nullptr;
        mPending.clear();
    }

    // Two files: nothing played reaches the input.
    bool hasEchoPath() const override { return false; }

private:
    AudioSettings mSettings;
    SNDFILE* mIn = nullptr;
    SNDFILE* mOut = nullptr;
    int mInChannels = 1;
    int mEmptyReads = 0;
    Resampler mResampler;
    std::vector<std::int16_t> mPending;
    Pacer mPacer;
};

// --- the system's devices ------------------------------------------------------------------

std::vector<int> paDevices(bool input)
{
    std::vector<int> out;
    int count = Pa_GetDeviceCount();
    for (int i = 0; i < count; ++i)
    {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info && (input ? info->maxInputChannels : info->maxOutputChannels) > 0)
            out.push_back(i);
    }
    return out;
}

PaDeviceIndex paPick(bool input, int index)
{
    if (index < 0)
        return input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    std::vector<int> devices = paDevices(input);
    return index < static_cast<int>(devices.size()) ? devices[static_cast<std::size_t>(index)] : paNoDevice;
}

class PortAudioDevice : public AudioDevice
{
public:
    PortAudioDevice(int recordingIndex, int playbackIndex)
        : mRecordingIndex(recordingIndex), mPlaybackIndex(playbackIndex)
    {
    }
    ~PortAudioDevice() override { close(); }

    bool open(std::string& error) override
    {
        close();
        if (!mLibrary.ok())
        {
            error = "the sound system cannot be initialised";
            return false;
        }
        PaDeviceIndex in = paPick(true, mRecordingIndex);
        PaDeviceIndex out = paPick(false, mPlaybackIndex);
        if (in == paNoDevice && out == paNoDevice)
        {
            error = "no sound device";
            return false;
        }
        PaStreamParameters inParams{}, outParams{};
        if (in != paNoDevice)
        {
            inParams.device = in;
            inParams.channelCount = 1;
            inParams.sampleFormat = paInt16;
            inParams.suggestedLatency = Pa_GetDeviceInfo(in)->defaultLowInputLatency;
        }
        if (out != paNoDevice)
        {
            outParams.device = out;
            outParams.channelCount = 1;
            outParams.sampleFormat = paInt16;
            outParams.suggestedLatency = Pa_GetDeviceInfo(out)->defaultLowOutputLatency;
        }
        mHasInput = in != paNoDevice;
        mHasOutput = out != paNoDevice;
        // The engine rate first; else the device's own rate, converted here.
        std::vector<double> rates = {static_cast<double>(kEngineRate)};
        const PaDeviceInfo* info = Pa_GetDeviceInfo(mHasInput ? in : out);
        if (info && info->defaultSampleRate > 0 && info->defaultSampleRate != kEngineRate)
            rates.push_back(info->defaultSampleRate);
        PaError err = paNoError;
        for (double rate : rates)
        {
            mDeviceRate = static_cast<int>(rate);
            err = Pa_OpenStream(&mStream, mHasInput ? &inParams : nullptr, mHasOutput ? &outParams : nullptr,
                                rate, static_cast<unsigned long>(mDeviceRate / 100), paClipOff,
                                &PortAudioDevice::callback, this);
            if (err == paNoError)
                break;
            mStream = nullptr;
        }
        if (err != paNoError)
        {
            error = Pa_GetErrorText(err);
            return false;
        }
        mToEngine.setRates(mDeviceRate, kEngineRate);
        mToDevice.setRates(kEngineRate, mDeviceRate);
        err = Pa_StartStream(mStream);
        if (err != paNoError)
        {
            error = Pa_GetErrorText(err);
            Pa_CloseStream(mStream);
            mStream = nullptr;
            return false;
        }
        if (const PaStreamInfo* si = Pa_GetStreamInfo(mStream))
            mDelayMs = static_cast<int>((si->inputLatency + si->outputLatency) * 1000) + 10;
        return true;
    }

    bool read(std::int16_t* frame) override
    {
        const std::size_t deviceFrame = static_cast<std::size_t>(mDeviceRate / 100);
        while (static_cast<int>(mPending.size()) < kFrameSamples)
        {
            std::vector<std::int16_t> block(deviceFrame);
            {
                std::unique_lock<std::mutex> lock(mMutex);
                if (!mReady.wait_for(lock, std::chrono::milliseconds(500),
                                     [&] { return mCapture.size() >= deviceFrame || mFailed; }) ||
                    mFailed)
                    return false;
                std::copy(mCapture.begin(), mCapture.begin() + static_cast<long>(deviceFrame), block.begin());
                mCapture.erase(mCapture.begin(), mCapture.begin() + static_cast<long>(deviceFrame));
            }
            std::vector<std::int16_t> converted;
            mToEngine.process(block.data(), static_cast<int>(block.size()), converted);
            mPending.insert(mPending.end(), converted.begin(), converted.end());
        }
        std::copy(mPending.begin(), mPending.begin() + kFrameSamples, frame);
        mPending.erase(mPending.begin(), mPending.begin() + kFrameSamples);
        return true;
    }

    void write(const std::int16_t* frame) override
    {
        std::vector<std::int16_t> converted;
        mToDevice.process(frame, kFrameSamples, converted);
        std::lock_guard<std::mutex> lock(mMutex);
        mPlayout.insert(mPlayout.end(), converted.begin(), converted.end());
        // Keep at most 100 ms queued: drift between the two clocks must not
        // grow into delay.
        std::size_t limit = static_cast<std::size_t>(mDeviceRate / 10);
        if (mPlayout.size() > limit)
            mPlayout.erase(mPlayout.begin(), mPlayout.begin() + static_cast<long>(mPlayout.size() - limit));
    }

    void close() override
    {
        if (mStream)
        {
            Pa_StopStream(mStream);
            Pa_CloseStream(mStream);
            mStream = nullptr;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mCapture.clear();
        mPlayout.clear();
        mPending.clear();
        mFailed = false;
        mCallbackThread = 0;
    }

    int delayMs() const override { return mDelayMs; }
    pid_t deviceThreadId() const override { return mCallbackThread.load(std::memory_order_relaxed); }
    bool hasInput() const override { return mHasInput; }
    bool hasOutput() const override { return mHasOutput; }

private:
    static int callback(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) noexcept
    {
        auto* self = static_cast<PortAudioDevice*>(user);
        if (self->mCallbackThread.load(std::memory_order_relaxed) == 0)
            self->mCallbackThread.store(currentThreadId(), std::memory_order_relaxed);
        try
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            const auto* in = static_cast<const std::int16_t*>(input);
            if (in)
                self->mCapture.insert(self->mCapture.end(), in, in + frames);
            else
                self->mCapture.insert(self->mCapture.end(), frames, 0);
            std::size_t limit = static_cast<std::size_t>(self->mDeviceRate / 5);
            if (self->mCapture.size() > limit)
                self->mCapture.erase(self->mCapture.begin(),
                                     self->mCapture.begin() + static_cast<long>(self->mCapture.size() - limit));
            if (auto* out = static_cast<std::int16_t*>(output))
            {
                std::size_t n = std::min<std::size_t>(frames, self->mPlayout.size());
                std::copy(self->mPlayout.begin(), self->mPlayout.begin() + static_cast<long>(n), out);
                self->mPlayout.erase(self->mPlayout.begin(), self->mPlayout.begin() + static_cast<long>(n));
                std::fill(out + n, out + frames, 0);
            }
        }
        catch (...)
        {
            self->mFailed = true;
        }
        self->mReady.notify_one();
        return paContinue;
    }

    PortAudioLibrary mLibrary;
    int mRecordingIndex;
    int mPlaybackIndex;
    PaStream* mStream = nullptr;
    int mDeviceRate = kEngineRate;
    int mDelayMs = 0;
    std::atomic<pid_t> mCallbackThread{0};
    bool mHasInput = false;
    bool mHasOutput = false;
    Resampler mToEngine;
    Resampler mToDevice;
    std::deque<std::int16_t> mPending; // engine rate, read side only

    std::mutex mMutex;
    std::condition_variable mReady;
    std::deque<std::int16_t> mCapture; // device rate
    std::deque<std::int16_t> mPlayout; // device rate
    bool mFailed = false;
};

std::vector<std::string> paNames(bool input)
{
    PortAudioLibrary library;
    std::vector<std::string> names;
    if (!library.ok())
        return names;
    for (int i : paDevices(input))
        names.emplace_back(Pa_GetDeviceInfo(i)->name);
    return names;
}

int paDefaultIndex(bool input)
{
    PortAudioLibrary library;
    if (!library.ok())
        return -1;
    PaDeviceIndex preferred = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    std::vector<int> devices = paDevices(input);
    auto it = std::find(devices.begin(), devices.end(), preferred);
    return it == devices.end() ? -1 : static_cast<int>(it - devices.begin());
}

} // namespace

PortAudioLibrary::PortAudioLibrary()
{
    std::lock_guard<std::mutex> lock(paMutex());
    mOk = Pa_Initialize() == paNoError;
}

PortAudioLibrary::~PortAudioLibrary()
{
    std::lock_guard<std::mutex> lock(paMutex());
    if (mOk)
        Pa_Terminate();
}

std::unique_ptr<AudioDevice> makeAudioDevice(const AudioSettings& settings, int recordingIndex,
                                             int playbackIndex)
{
    switch (settings.backend)
    {
    case AudioSettings::Backend::File: return std::make_unique<FileDevice>(settings);
    case AudioSettings::Backend::Null: return std::make_unique<NullDevice>();
    case AudioSettings::Backend::PortAudio: break;
    }
    return std::make_unique<PortAudioDevice>(recordingIndex, playbackIndex);
}

std::vector<std::string> recordingDeviceNames(const AudioSettings& settings)
{
    switch (settings.backend)
    {
    case AudioSettings::Backend::File: return {"File input"};
    case AudioSettings::Backend::Null: return {"Null device"};
    case AudioSettings::Backend::PortAudio: break;
    }
    return paNames(true);
}

std::vector<std::string> playbackDeviceNames(const AudioSettings& settings)
{
    switch (settings.backend)
    {
    case AudioSettings::Backend::File: return {"File output"};
    case AudioSettings::Backend::Null: return {"Null device"};
    case AudioSettings::Backend::PortAudio: break;
    }
    return paNames(false);
}

} // namespace vx::voice

namespace vx::voice {

int defaultRecordingDeviceIndex(const AudioSettings& settings)
{
    return settings.backend == AudioSettings::Backend::PortAudio ? paDefaultIndex(true) : 0;
}

int defaultPlaybackDeviceIndex(const AudioSettings& settings)
{
    return settings.backend == AudioSettings::Backend::PortAudio ? paDefaultIndex(false) : 0;
}

} // namespace vx::voice
