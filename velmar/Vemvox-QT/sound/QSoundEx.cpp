/*
 * Plays sounds, each on its own thread, which decodes, mixes down to mono, resamples to the
 * engine's rate and writes fixed frames to one or more devices. QSoundEx creates a thread, lists
 * it in the shared table and starts it; the thread takes itself off the list when it ends. The
 * table's mutex guards that list from both sides, and a thread pointer may be used through the
 * list only while it is still listed. Loading happens in the thread object's constructor, on the
 * caller's thread, so a bad sound is known before anything starts.
 */
#include "velmar/Vemvox-QT/sound/QSoundEx.h"

#include "base/Log.h"
#include "platform/voiceengine/AudioDevice.h"
#include "platform/voiceengine/Resampler.h"
#include "velmar/Vemvox-QT/sound/SoundDecoder.h"
#include "velmar/Vemvox-QT/sound/SoundResources.h"

#include <climits>
#include <vector>

#define VX_SUBSYSTEM ::vx::Log::GUI

using vx::sound::PcmStream;

// ---- QSoundEx

QSoundEx::QSoundEx(int, int defaultDevice, QObject* parent, const char* name)
    : QObject(parent), mDefaultDevice(defaultDevice), mSettings(vx::voice::defaultAudioSettings()),
      mTable(std::make_shared<SoundThreadTable>())
{
    if (name)
        setObjectName(QString::fromLatin1(name));
}

QSoundEx::~QSoundEx()
{
    // The threads finish without calling back. A thread deletes itself through
    // the event loop, which may not run again once the player goes (at exit):
    // those that end in time are deleted here.
    std::vector<QSoundThread*> running;
    {
        // The pointers are copied out so that the waiting below happens without the mutex. An
        // ending thread needs the same mutex to take itself off the list, and would be held up
        // until the wait ran out.
        std::lock_guard<std::mutex> lock(mTable->mutex);
        mTable->open = false;
        for (QSoundThread* thread : mTable->threads)
        {
            thread->stop();
            running.push_back(thread);
        }
        mTable->threads.clear();
    }
    // A thread that outlasts its two seconds is left alone; its own shared pointer keeps the table
    // alive for it.
    for (QSoundThread* thread : running)
        if (thread->wait(2000))
            delete thread;
}

QSoundThread* QSoundEx::playResource(int resourceId, bool stopOthers, bool loop, int device, int loopCount)
{
    return play(false, resourceId, QString(), stopOthers, loop, device, loopCount);
}

QSoundThread* QSoundEx::playFile(const QString& path, bool stopOthers, bool loop, int device, int loopCount)
{
    return play(true, 0, path, stopOthers, loop, device, loopCount);
}

QSoundThread* QSoundEx::play(bool isFile, int resourceId, const QString& path, bool stopOthers, bool loop,
                             int device, int loopCount)
{
    if (stopOthers)
        stopAll();
    // Resolved here, once: changing the default device later does not move a sound that is already
    // playing.
    if (device == kDefaultDevice)
        device = mDefaultDevice;
    // Skipped with stopOthers, because stopped threads stay listed until they end and would
    // wrongly count as the loop already playing.
    if (loop && loopCount == -1 && !stopOthers)
    {
        std::lock_guard<std::mutex> lock(mTable->mutex);
        // The device is not compared, so the same endless loop on a second device is refused too.
        // A loop with a finite count does not block another.
        for (QSoundThread* thread : mTable->threads)
            if (thread->isFile() == isFile && thread->loops() && thread->loopCount() == -1 &&
                (isFile ? thread->path() == path : thread->resourceId() == resourceId))
                return nullptr; // already looping for ever
    }
    auto* thread = new QSoundThread(mTable, isFile, resourceId, path, device, loop, loopCount, mSettings);
    if (!thread->loaded())
    {
        // Never started, never listed: nothing else would delete it.
        delete thread;
        return nullptr;
    }
    {
        // Listed before it starts: a very short sound could otherwise erase itself first and then
        // be inserted, leaving a dead pointer in the table.
        std::lock_guard<std::mutex> lock(mTable->mutex);
        mTable->threads.insert(thread);
    }
    thread->start();
    return thread;
}

// The pointer is only compared until it is found in the table, so one to a deleted thread does no
// harm here. Erasing it makes isPlaying() false at once, while the thread may still be finishing.
void QSoundEx::stop(QSoundThread* thread)
{
    std::lock_guard<std::mutex> lock(mTable->mutex);
    if (mTable->threads.erase(thread))
        thread->stop();
}

// Unlike stop(), this leaves the threads listed; playingCount() still includes them until each has
// ended.
void QSoundEx::stopAll()
{
    std::lock_guard<std::mutex> lock(mTable->mutex);
    for (QSoundThread* thread : mTable->threads)
        thread->stop();
}

int QSoundEx::playingCount() const
{
    std::lock_guard<std::mutex> lock(mTable->mutex);
    return static_cast<int>(mTable->threads.size());
}

bool QSoundEx::isPlaying(QSoundThread* thread) const
{
    std::lock_guard<std::mutex> lock(mTable->mutex);
    return mTable->threads.count(thread) > 0;
}

// ---- QSoundThread

QSoundThread::QSoundThread(std::shared_ptr<SoundThreadTable> table, bool isFile, int resourceId,
                           const QString& path, int device, bool loop, int loopCount,
                           const vx::voice::AudioSettings& settings)
    : QThreadEx(0, true), mTable(std::move(table)), mIsFile(isFile), mResourceId(resourceId), mPath(path),
      mDevice(device), mLoop(loop), mLoopCount(loopCount), mSettings(settings)
{
    QString why;
    const QByteArray bytes = isFile ? vx::sound::readSoundFile(path, &why) : vx::sound::soundResource(resourceId);
    // An empty result without a reason, such as an unknown resource or an empty file, gets a
    // general one for the log.
    if (bytes.isEmpty() && why.isEmpty())
        why = QStringLiteral("no such sound");
    if (!bytes.isEmpty())
        mStream = PcmStream::open(bytes, &why);
    if (!mStream)
        WarningLog(<< "Sound " << (isFile ? path.toStdString() : std::to_string(resourceId))
                   << " cannot be played: " << why.toStdString());
}

QSoundThread::~QSoundThread() = default;

std::uint16_t QSoundThread::formatTag() const
{
    return mStream ? mStream->formatTag() : 0;
}

void QSoundThread::run()
{
    mFinished = false;
    play();
    mFinished = true;
    stop();
    std::lock_guard<std::mutex> lock(mTable->mutex);
    mTable->threads.erase(this);
}

void QSoundThread::play()
{
    using namespace vx::voice;
    // The devices: one, or every output device; all or nothing.
    std::vector<std::unique_ptr<AudioDevice>> devices;
    std::vector<int> indexes;
    // The default-device value has been replaced by the player before this. Any other negative
    // index leaves the list empty, and the thread ends without a sound.
    if (mDevice == QSoundEx::kAllDevices)
    {
        const int count = static_cast<int>(playbackDeviceNames(mSettings).size());
        for (int i = 0; i < count; ++i)
            indexes.push_back(i);
    }
    else if (mDevice >= 0)
        indexes.push_back(mDevice);
    for (int index : indexes)
    {
        // No recording side: a sound only plays.
        auto device = makeAudioDevice(mSettings, INT_MAX, index);
        std::string error;
        if (!device->open(error) || !device->hasOutput())
        {
            WarningLog(<< "Sound device " << index << " cannot be opened: " << error);
            // One device that fails gives up the whole sound, so those opened before it must be
            // closed again.
            for (auto& open : devices)
                open->close();
            return;
        }
        devices.push_back(std::move(device));
    }
    if (devices.empty())
        return;

    const int channels = mStream->channels();
    Resampler resampler(mStream->rate(), kEngineRate);
    // About 10 ms of source sound per read: 441 frames at 44100 Hz.
    const int inFrames = std::max(1, mStream->rate() / 100);
    std::vector<std::int16_t> interleaved(static_cast<size_t>(inFrames * channels));
    std::vector<std::int16_t> mono(static_cast<size_t>(inFrames));
    std::vector<std::int16_t> pending;
    std::vector<std::int16_t> frame(kFrameSamples);
    // Passes: one without loop; the loop count with it (-1: until stopped).
    long long passes = !mLoop ? 1 : mLoopCount < 0 ? -1 : std::max(1, mLoopCount);
    bool ended = false;
    int tail = 10; // 100 ms of silence after the end lets the device play out
    while (!shouldStop())
    {
        // Resampled pieces seldom match the frame length, so reading goes on until a full frame is
        // waiting; the surplus stays for the next turn.
        while (!ended && static_cast<int>(pending.size()) < kFrameSamples)
        {
            int got = mStream->read(interleaved.data(), inFrames);
            if (got == 0)
            {
                if (passes > 0)
                    --passes;
                // With a count of 2, the first end leaves one pass and rewinds, and the second
                // leaves none and stops before rewinding. The read straight after a rewind ends a
                // sound that yields nothing, which would otherwise loop here for ever.
                if (passes == 0 || !mStream->rewind() || (got = mStream->read(interleaved.data(), inFrames)) == 0)
                {
                    ended = true;
                    break;
                }
            }
            for (int f = 0; f < got; ++f)
            {
                // Summed as int because two loud channels exceed 16 bits: 30000 and 20000 make
                // 50000, averaged to 25000.
                int sum = 0;
                for (int c = 0; c < channels; ++c)
                    sum += interleaved[static_cast<size_t>(f * channels + c)];
                mono[static_cast<size_t>(f)] = static_cast<std::int16_t>(sum / channels);
            }
            resampler.process(mono.data(), got, pending);
        }
        // The tail counts down only once everything pending has gone out, giving ten frames of
        // pure silence.
        if (ended && pending.empty() && tail-- <= 0)
            break;
        // Fewer samples than a frame remain only after the end of the sound; the rest of that
        // frame is filled with silence.
        const int n = std::min<int>(kFrameSamples, static_cast<int>(pending.size()));
        std::copy(pending.begin(), pending.begin() + n, frame.begin());
        std::fill(frame.begin() + n, frame.end(), 0);
        pending.erase(pending.begin(), pending.begin() + n);
        // The first device keeps time; every device gets the same frame.
        std::vector<std::int16_t> ignored(kFrameSamples);
        // The samples read are dropped. A failed read ends the sound before this frame is written.
        if (!devices.front()->read(ignored.data()))
            break;
        for (auto& device : devices)
            device->write(frame.data());
    }
    for (auto& device : devices)
        device->close();
}
