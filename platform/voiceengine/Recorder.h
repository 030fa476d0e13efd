#pragma once

#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/VoiceModules.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::voice {

// Writes a call to a WAV file (libsndfile, in the module "sndfile") on a
// thread of its own, so that a slow disk never stalls the audio thread.
// Frames come at the engine rate and are stored at the recording's rate and
// coding.
class Recorder
{
public:
    enum class Coding
    {
        Pcm16,
        Ulaw,
        Alaw,
        Gsm610
    };

    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Opens the file and starts the writer; false when the file cannot be made.
    bool start(const std::string& path, int sampleRate, Coding coding, std::string& error);
    // Called by the audio thread: one frame of the call's mix.
    void push(const std::int16_t* frame, int samples);
    void setPaused(bool paused) { mPaused.store(paused); }
    bool paused() const { return mPaused.load(); }
    // Writes what is queued, closes the file, stops the writer.
    void stop();

private:
    void run();

    std::unique_ptr<SoundFile> mFile;
    Resampler mResampler;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::vector<std::int16_t>> mQueue;
    bool mStopping = false;
    std::atomic<bool> mPaused{false};
};

} // namespace vx::voice
