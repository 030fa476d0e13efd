#include "platform/voiceengine/Recorder.h"

#include <sndfile.h>

namespace vx::voice {

Recorder::~Recorder()
{
    stop();
}

bool Recorder::start(const std::string& path, int sampleRate, Coding coding, std::string& error)
{
    stop();
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    switch (coding)
    {
    case Coding::Pcm16: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
    case Coding::Ulaw: info.format = SF_FORMAT_WAV | SF_FORMAT_ULAW; break;
    case Coding::Alaw: info.format = SF_FORMAT_WAV | SF_FORMAT_ALAW; break;
    case Coding::Gsm610: info.format = SF_FORMAT_WAV | SF_FORMAT_GSM610; break;
    }
    if (!sf_format_check(&info))
    {
        error = "unsupported recording format";
        return false;
    }
    mFile = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!mFile)
    {
        error = sf_strerror(nullptr);
        return false;
    }
    mResampler.setRates(kEngineRate, sampleRate);
    mStopping = false;
    mPaused = false;
    mThread = std::thread([this] { run(); });
    return true;
}

void Recorder::push(const std::int16_t* frame, int samples)
{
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
            lock.unlock();
            sf_write_short(mFile, block.data(), static_cast<sf_count_t>(block.size()));
            lock.lock();
        }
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
    if (mFile)
        sf_close(mFile);
    mFile = nullptr;
    mQueue.clear();
}

} // namespace vx::voice
