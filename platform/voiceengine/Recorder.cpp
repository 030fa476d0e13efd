/*
 * Resamples frames on the caller's thread and queues them for a writer thread, which alone writes
 * to the file while it runs. Starting first stops any earlier recording, even if the new one then
 * fails to open. Stopping raises a flag, wakes the writer and joins it before the file is closed.
 */
#include "platform/voiceengine/Recorder.h"

namespace vx::voice {

Recorder::~Recorder()
{
    stop();
}

bool Recorder::start(const std::string& path, int sampleRate, Coding coding, std::string& error)
{
    stop();
    SoundFileCoding fileCoding = SoundFileCoding::Pcm16;
    switch (coding)
    {
    case Coding::Pcm16: fileCoding = SoundFileCoding::Pcm16; break;
    case Coding::Ulaw: fileCoding = SoundFileCoding::Ulaw; break;
    case Coding::Alaw: fileCoding = SoundFileCoding::Alaw; break;
    case Coding::Gsm610: fileCoding = SoundFileCoding::Gsm610; break;
    }
    const auto* files = voiceModuleAs<SoundFileModule>("sndfile", &error);
    if (!files)
        return false;
    if (!files->canWrite(sampleRate, fileCoding))
    {
        error = "unsupported recording format";
        return false;
    }
    std::unique_ptr<SoundFile> file = files->openWrite(path, sampleRate, fileCoding, false, error);
    if (!file)
        return false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFile = std::move(file);
    }
    mResampler.setRates(kEngineRate, sampleRate);
    mStopping = false;
    mPaused = false;
    mThread = std::thread([this] { run(); });
    return true;
}

void Recorder::push(const std::int16_t* frame, int samples)
{
    // Paused frames are dropped, not stored as silence, so the recording closes up over the pause.
    if (mPaused.load())
        return;
    std::vector<std::int16_t> out;
    mResampler.process(frame, samples, out);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mFile || mStopping)
            return;
        mQueue.push_back(std::move(out));
    }
    mWake.notify_one();
}

void Recorder::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;)
    {
        mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
        while (!mQueue.empty())
        {
            std::vector<std::int16_t> block = std::move(mQueue.front());
            mQueue.pop_front();
            // The write runs unlocked so that push never waits for the disk; the block was moved
            // out of the queue beforehand.
            lock.unlock();
            mFile->write(block.data(), static_cast<std::int64_t>(block.size()));
            lock.lock();
        }
        // Tested only once the queue is empty, so blocks queued before the stop still reach the
        // file.
        if (mStopping)
            return;
    }
}

void Recorder::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWake.notify_one();
    if (mThread.joinable())
        mThread.join();
    mFile.reset();
    mQueue.clear();
}

} // namespace vx::voice
