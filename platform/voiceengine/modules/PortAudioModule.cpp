// The system's sound devices through PortAudio: the engine's only user of
// PortAudio (and, through it, of ALSA, JACK and their libraries), opened when
// a system device is first opened or listed.

#include "platform/voiceengine/AudioDevice.h"
#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/VoiceModules.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace vx::voice {

namespace {

// Serialises Pa_Initialize and Pa_Terminate, whose nesting count PortAudio does not guard itself.
// Devices and listings may start and end on different threads.
std::mutex& paMutex()
{
    static std::mutex m;
    return m;
}

// Keeps PortAudio initialised while alive (it counts nested initialisations).
class PortAudioLibrary
{
public:
    PortAudioLibrary();
    ~PortAudioLibrary();
    PortAudioLibrary(const PortAudioLibrary&) = delete;
    PortAudioLibrary& operator=(const PortAudioLibrary&) = delete;
    bool ok() const { return mOk; }

private:
    bool mOk;
};

PortAudioLibrary::PortAudioLibrary()
{
    std::lock_guard<std::mutex> lock(paMutex());
    mOk = Pa_Initialize() == paNoError;
}

PortAudioLibrary::~PortAudioLibrary()
{
    std::lock_guard<std::mutex> lock(paMutex());
    // A failed Pa_Initialize must not be matched by Pa_Terminate, or it would take away an
    // initialisation that another holder still counts on.
    if (mOk)
        Pa_Terminate();
}

// --- the system's devices ------------------------------------------------------------------

std::vector<int> paDevices(bool input)
{
    std::vector<int> out;
    int count = Pa_GetDeviceCount();
    for (int i = 0; i < count; ++i)
    {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        // Keeps devices with at least one channel in the wanted direction. A device that has both
        // appears in the input list and in the output list, possibly at different positions.
        if (info && (input ? info->maxInputChannels : info->maxOutputChannels) > 0)
            out.push_back(i);
    }
    return out;
}

// Turns a position in the filtered list into PortAudio's own index. If devices 1 and 2 have inputs
// and 0 has none, input position 1 gives device 2. A negative position means the system's default,
// and one past the end gives paNoDevice.
PaDeviceIndex paPick(bool input, int index)
{
    if (index < 0)
        return input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    std::vector<int> devices = paDevices(input);
    return index < static_cast<int>(devices.size()) ? devices[static_cast<std::size_t>(index)] : paNoDevice;
}

// Joins two threads through two queues: PortAudio's callback appends to mCapture and drains
// mPlayout, while read() and write() work on the other ends. mMutex guards both queues, which hold
// samples at the device's rate. Conversion to and from the engine rate happens in read() and
// write(), keeping that work out of the callback.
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
        // Reopening starts from a stopped stream, empty queues and a cleared failure flag.
        close();
        if (!mLibrary.ok())
        {
            error = "the sound system cannot be initialised";
            return false;
        }
        PaDeviceIndex in = paPick(true, mRecordingIndex);
        PaDeviceIndex out = paPick(false, mPlaybackIndex);
        // One missing direction is accepted and the stream is opened with the other alone. Opening
        // fails here when both are missing.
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
        // With both directions present the fallback rate comes from the input device, since one
        // stream runs both at a single rate.
        const PaDeviceInfo* info = Pa_GetDeviceInfo(mHasInput ? in : out);
        if (info && info->defaultSampleRate > 0 && info->defaultSampleRate != kEngineRate)
            rates.push_back(info->defaultSampleRate);
        PaError err = paNoError;
        for (double rate : rates)
        {
            // Must be set before the stream starts, because the callback and read() size their
            // blocks and limits from it. A rate of 44100 asks for 441 frames per callback, which
            // is 10 ms.
            mDeviceRate = static_cast<int>(rate);
            err = Pa_OpenStream(&mStream, mHasInput ? &inParams : nullptr, mHasOutput ? &outParams : nullptr,
                                rate, static_cast<unsigned long>(mDeviceRate / 100), paClipOff,
                                &PortAudioDevice::callback, this);
            if (err == paNoError)
                break;
            // Leaves no stale handle behind, so that close() does not stop a stream that failed to
            // open.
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
        // PortAudio gives latencies in seconds. An input of 0.02 and an output of 0.03 make 50 ms,
        // and the fixed 10 brings the result to 60.
        if (const PaStreamInfo* si = Pa_GetStreamInfo(mStream))
            mDelayMs = static_cast<int>((si->inputLatency + si->outputLatency) * 1000) + 10;
        return true;
    }

    // Blocks until one engine frame is ready. It returns false when a full device block has not
    // arrived within 500 ms or when the callback has failed.
    bool read(std::int16_t* frame) override
    {
        const std::size_t deviceFrame = static_cast<std::size_t>(mDeviceRate / 100);
        // A converted block may come out shorter or longer than an engine frame. The loop takes
        // more blocks until there is enough, and the surplus waits in mPending for the next call.
        while (static_cast<int>(mPending.size()) < kFrameSamples)
        {
            std::vector<std::int16_t>& block = mBlock;
            block.resize(deviceFrame);
            {
                // The lock covers the wait and the copy and is released before resampling, so the
                // callback is not held up by the conversion.
                std::unique_lock<std::mutex> lock(mMutex);
                if (!mReady.wait_for(lock, std::chrono::milliseconds(500),
                                     [&] { return mCapture.size() >= deviceFrame || mFailed; }) ||
                    mFailed)
                    return false;
                std::copy(mCapture.begin(), mCapture.begin() + static_cast<long>(deviceFrame), block.begin());
                mCapture.erase(mCapture.begin(), mCapture.begin() + static_cast<long>(deviceFrame));
            }
            std::vector<std::int16_t>& converted = mReadConverted;
            converted.clear();
            mToEngine.process(block.data(), static_cast<int>(block.size()), converted);
            mPending.insert(mPending.end(), converted.begin(), converted.end());
        }
        std::copy(mPending.begin(), mPending.begin() + kFrameSamples, frame);
        mPending.erase(mPending.begin(), mPending.begin() + kFrameSamples);
        return true;
    }

    // Queues one engine frame and returns without waiting for the device. The conversion is done
    // before the lock is taken.
    void write(const std::int16_t* frame) override
    {
        std::vector<std::int16_t>& converted = mWriteConverted;
        converted.clear();
        mToDevice.process(frame, kFrameSamples, converted);
        std::lock_guard<std::mutex> lock(mMutex);
        mPlayout.insert(mPlayout.end(), converted.begin(), converted.end());
        // Keep at most 100 ms queued: drift between the two clocks must not
        // grow into delay.
        std::size_t limit = static_cast<std::size_t>(mDeviceRate / 10);
        // The oldest samples go first. At 48000 the limit is 4800, so a queue of 5000 loses its
        // first 200.
        if (mPlayout.size() > limit)
            mPlayout.erase(mPlayout.begin(), mPlayout.begin() + static_cast<long>(mPlayout.size() - limit));
    }

    void close() override
    {
        if (mStream)
        {
            // Stopping waits for the callback to finish, so this must come before mMutex is taken:
            // the callback needs that mutex, and holding it here would deadlock.
            Pa_StopStream(mStream);
            Pa_CloseStream(mStream);
            mStream = nullptr;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mCapture.clear();
        mPlayout.clear();
        mPending.clear();
        mFailed = false;
        // Zero lets the next stream's callback record its own thread, which may differ from this
        // one.
        mCallbackThread = 0;
    }

    int delayMs() const override { return mDelayMs; }
    pid_t deviceThreadId() const override { return mCallbackThread.load(std::memory_order_relaxed); }
    bool hasInput() const override { return mHasInput; }
    bool hasOutput() const override { return mHasOutput; }

private:
    // Runs on PortAudio's thread for each block. Growing the queues can throw, and an exception
    // must not pass into the C library, so it is caught and handed to read() through mFailed.
    static int callback(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) noexcept
    {
        auto* self = static_cast<PortAudioDevice*>(user);
        // The engine raises this thread's priority once it knows it.
        if (self->mCallbackThread.load(std::memory_order_relaxed) == 0)
            self->mCallbackThread.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
        try
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            const auto* in = static_cast<const std::int16_t*>(input);
            if (in)
                self->mCapture.insert(self->mCapture.end(), in, in + frames);
            else
                self->mCapture.insert(self->mCapture.end(), frames, 0);
            // At most 200 ms of capture is kept, 9600 samples at 48000. A reader that falls behind
            // loses the oldest sound and does not build up delay.
            std::size_t limit = static_cast<std::size_t>(self->mDeviceRate / 5);
            if (self->mCapture.size() > limit)
                self->mCapture.erase(self->mCapture.begin(),
                                     self->mCapture.begin() + static_cast<long>(self->mCapture.size() - limit));
            if (auto* out = static_cast<std::int16_t*>(output))
            {
                std::size_t n = std::min<std::size_t>(frames, self->mPlayout.size());
                std::copy(self->mPlayout.begin(), self->mPlayout.begin() + static_cast<long>(n), out);
                self->mPlayout.erase(self->mPlayout.begin(), self->mPlayout.begin() + static_cast<long>(n));
                // When playout runs short the rest is silence: with 480 frames wanted and 300
                // queued, the last 180 are zeros.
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

    // Declared first and so destroyed last. The destructor's close() still needs PortAudio
    // initialised.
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
    // Kept between frames: the audio thread allocates nothing per frame.
    std::vector<std::int16_t> mBlock;
    std::vector<std::int16_t> mReadConverted;
    std::vector<std::int16_t> mWriteConverted;

    std::mutex mMutex;
    std::condition_variable mReady;
    std::deque<std::int16_t> mCapture; // device rate
    std::deque<std::int16_t> mPlayout; // device rate
    // Once set, read() keeps returning false until close() clears it.
    bool mFailed = false;
};

std::vector<std::string> paNames(bool input)
{
    // Lives to the end of the function, because the name pointers belong to PortAudio and must be
    // copied into strings before it is terminated.
    PortAudioLibrary library;
    std::vector<std::string> names;
    if (!library.ok())
        return names;
    for (int i : paDevices(input))
        names.emplace_back(Pa_GetDeviceInfo(i)->name);
    return names;
}

// The reverse of paPick: finds the default device's position among those of its direction. With
// inputs 1 and 2 and a default of 2 the result is 1. Having no default gives -1, as paNoDevice is
// not in the list.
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

class Module : public DeviceModule
{
public:
    std::unique_ptr<AudioDevice> makeDevice(int recordingIndex, int playbackIndex) const override
    {
        // Stores the two positions without opening a stream; a missing device is reported later by
        // open().
        return std::make_unique<PortAudioDevice>(recordingIndex, playbackIndex);
    }
    std::vector<std::string> deviceNames(bool input) const override { return paNames(input); }
    int defaultDeviceIndex(bool input) const override { return paDefaultIndex(input); }
};

} // namespace

} // namespace vx::voice

extern "C" __attribute__((visibility("default"))) const void* vxVoiceModule()
{
    static const vx::voice::Module module;
    // Cast to DeviceModule before it becomes a void pointer, since that is the type the engine
    // casts it back to.
    return static_cast<const vx::voice::DeviceModule*>(&module);
}
