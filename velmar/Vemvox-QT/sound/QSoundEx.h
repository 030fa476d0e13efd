#pragma once

#include "platform/voiceengine/AudioSettings.h"
#include "velmar/Vemvox-QT/shell/QThreadEx.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace vx::sound {
class PcmStream;
}

class QSoundThread;

// The running sound threads of one player. Shared with the threads, so that a
// thread ending after its player is gone still finds it (closed).
struct SoundThreadTable
{
    std::mutex mutex;
    std::set<QSoundThread*> threads;
    bool open = true;
};

// Plays the program's sounds and the user's sound files, each in a thread of
// its own, on one output device, every output device (-1), or the player's
// default device (-2). GUI thread only.
class QSoundEx : public QObject
{
    Q_OBJECT
public:
    static constexpr int kAllDevices = -1;
    static constexpr int kDefaultDevice = -2;

    // `resourceId` is unused (the program passes 0); `defaultDevice` is the
    // output device index that -2 stands for.
    explicit QSoundEx(int resourceId = 0, int defaultDevice = 0, QObject* parent = nullptr,
                      const char* name = nullptr);
    ~QSoundEx() override;

    // Plays a built-in sound or a file. Returns the playing thread; null when
    // the sound could not be loaded, or when an endless loop (`loop`, count -1)
    // asks for a sound that already loops endlessly (and `stopOthers` is not set).
    QSoundThread* playResource(int resourceId, bool stopOthers, bool loop, int device, int loopCount = -1);
    QSoundThread* playFile(const QString& path, bool stopOthers, bool loop, int device, int loopCount = -1);
    // Stops one sound (no wait); unknown or finished threads are ignored.
    void stop(QSoundThread* thread);
    void stopAll();

    int defaultDevice() const { return mDefaultDevice; }
    void setDefaultDevice(int device) { mDefaultDevice = device; }
    // The sound back end (the voice engine's: system devices, file or null);
    // the process default unless set.
    void setAudioSettings(const vx::voice::AudioSettings& settings) { mSettings = settings; }
    // Sounds playing now.
    int playingCount() const;
    bool isPlaying(QSoundThread* thread) const;

private:
    QSoundThread* play(bool isFile, int resourceId, const QString& path, bool stopOthers, bool loop,
                       int device, int loopCount);

    int mDefaultDevice;
    vx::voice::AudioSettings mSettings;
    std::shared_ptr<SoundThreadTable> mTable;
};

// One sound being played. Loads (and checks) the sound when created, and runs
// only when that worked; deletes itself when the sound is over or stopped.
class QSoundThread : public QThreadEx
{
    Q_OBJECT
public:
    QSoundThread(std::shared_ptr<SoundThreadTable> table, bool isFile, int resourceId, const QString& path,
                 int device, bool loop, int loopCount, const vx::voice::AudioSettings& settings);
    ~QSoundThread() override;

    bool loaded() const { return mStream != nullptr; }
    bool isFile() const { return mIsFile; }
    int resourceId() const { return mResourceId; }
    QString path() const { return mPath; }
    bool loops() const { return mLoop; }
    int loopCount() const { return mLoopCount; }
    int device() const { return mDevice; }
    std::uint16_t formatTag() const;
    bool isFinished() const { return mFinished.load(); }

protected:
    void run() override;

private:
    void play();

    std::shared_ptr<SoundThreadTable> mTable;
    const bool mIsFile;
    const int mResourceId;
    const QString mPath;
    const int mDevice;
    const bool mLoop;
    const int mLoopCount;
    const vx::voice::AudioSettings mSettings;
    std::unique_ptr<vx::sound::PcmStream> mStream;
    std::atomic<bool> mFinished{false};
};
