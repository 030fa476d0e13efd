/*
 * Runs voice calls on three kinds of thread: the caller's, which changes channels and settings
 * under one engine mutex, a network thread that polls sockets and sends RTCP reports, and an audio
 * thread paced by the sound device. Each audio frame goes from the device through processing and
 * gain to the sending channels, while received audio is decoded, mixed and written back to the
 * device. The two worker threads never take the engine mutex; they work from a published copy of
 * the channel list and from atomic flags in each channel. GIPSVE_Init() must succeed before a
 * channel can be created, and the audio thread exists while some channel sends or plays.
 * Operations return -1 and store an error code, whereas errors met on the audio thread are queued
 * until the owner calls deliverErrors().
 */
#include "platform/voiceengine/VoiceEngine.h"

#include "base/Fifo.h"
#include "base/Log.h"
#include "platform/voiceengine/AudioDevice.h"
#include "platform/voiceengine/Channel.h"
#include "platform/voiceengine/Codecs.h"
#include "platform/voiceengine/Recorder.h"
#include "platform/voiceengine/SoundSystem.h"
#include "platform/voiceengine/ThreadPriority.h"
#include "platform/voiceengine/VoiceModules.h"
#include "platform/voiceengine/VoiceProcessing.h"


#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace vx::voice {

namespace {

// Read from the steady clock, so setting the system time neither delays nor hurries RTCP reports.
std::uint64_t monotonicMs()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Same clock as monotonicMs(), so dividing the result by 1000 gives a time that can be compared
// with that function's.
std::uint64_t monotonicUs()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// Frames the device delivers closer together than this came in one period:
// the sockets were read for the first of them.
constexpr std::uint64_t kDrainSpacingUs = 2000;

// Opus's bit rate for each connection type (0 fast broadband ... 3 dial-up).
constexpr int kOpusRates[4] = {40000, 32000, 24000, 12000};
// Until told otherwise the engine assumes the slowest link.
constexpr int kDefaultNetworkType = 3;

} // namespace

// Shared state of the engine and the bodies of its two threads. Methods ending in Locked, as well
// as publish(), channel(), startAudio(), stopAudio() and updateAudio(), expect the caller to hold
// mMutex.
class VoiceEngineImpl
{
public:
    VoiceEngineImpl() : mSettings(defaultAudioSettings()) {}

    // Returns -1 so that an operation can end with "return fail(code)". Operations do not reset
    // the stored code when they begin, so it is meaningful right after a -1.
    int fail(int code)
    {
        mLastError.store(code);
        return -1;
    }

    // A run-time error met on one of the engine's threads.
    void raise(int code, const std::string& what)
    {
        // Leaves mLastError alone: that belongs to the operations the owner calls, while this code
        // reaches the owner later through deliverErrors().
        WarningLog(<< "voice engine: " << what << " (" << code << ")");
        mErrors.add(code);
    }

    // Null for an unknown id. The returned reference keeps the channel alive even if it is deleted
    // from the map meanwhile, but the lookup itself needs mMutex.
    std::shared_ptr<Channel> channel(int id)
    {
        auto it = mChannels.find(id);
        return it == mChannels.end() ? nullptr : it->second;
    }

    // Hands the current channel list to the audio and network threads.
    void publish()
    {
        // The list is built before mSnapshotMutex is taken, so the worker threads are held up for
        // no more than the move.
        std::vector<std::shared_ptr<Channel>> list;
        for (auto& [id, ch] : mChannels)
            list.push_back(ch);
        {
            std::lock_guard<std::mutex> lock(mSnapshotMutex);
            mSnapshot = std::move(list);
            ++mSnapshotGeneration;
        }
        // Counted after the list is in place: an audio thread that sees the new count then copies
        // a list at least that new. If it happens to copy a newer one, the next frame merely
        // copies it again.
        mPublished.fetch_add(1);
        wakeNetwork();
    }

    // Copies references, not channels. A deleted channel therefore lives on until each worker
    // thread has replaced its list, and its cleared flags make them pass over it until then.
    std::vector<std::shared_ptr<Channel>> snapshot()
    {
        std::lock_guard<std::mutex> lock(mSnapshotMutex);
        return mSnapshot;
    }

    // Ends the network thread's poll early so that it looks at flags, sockets and due times again.
    // Without it a change could go unnoticed for up to 200 ms, or for good when there are no
    // channels.
    void wakeNetwork()
    {
        if (mWakeFd >= 0)
        {
            // An eventfd adds up what is written, so several wake-ups before the next read become
            // one. The result can be ignored, since a full counter is readable anyway.
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(mWakeFd, &one, sizeof one);
        }
    }

    // Returns once the network thread has started a new round, so it no longer
    // polls sockets that were in use before the call.
    void syncNetwork()
    {
        // Before GIPSVE_Init() or after termination no thread polls anything, so there is nothing
        // to wait for.
        if (!mNetThread.joinable())
            return;
        std::unique_lock<std::mutex> lock(mRoundMutex);
        // Rounds are counted under mRoundMutex, so the current round is already included. With
        // mRounds at 41, round 41 may still be polling the old sockets, and the wait lasts until
        // round 42 has begun.
        std::uint64_t target = mRounds + 1;
        wakeNetwork();
        // The wait gives up after two seconds, so a network thread held up inside a channel cannot
        // block the caller for ever.
        mRoundDone.wait_for(lock, std::chrono::seconds(2), [&] { return mRounds >= target; });
    }

    void networkLoop();
    void audioLoop(bool realtime);
    bool startAudio(int errorCode);
    void stopAudio();
    bool updateAudio(int errorCode);
    void deleteChannelLocked(std::shared_ptr<Channel> ch);
    void terminateLocked();

    // Serializes the owner's operations and guards the channel map and settings. The worker
    // threads must not take it: stopAudio() and terminateLocked() join them while it is held, and
    // such a join would never return.
    std::mutex mMutex;
    std::atomic<int> mLastError{0};
    bool mInitialized = false;
    AudioSettings mSettings;
    int mNetworkType = kDefaultNetworkType;
    std::map<int, std::shared_ptr<Channel>> mChannels;
    // Not reset by termination, so an id from before a GIPSVE_Terminate() does not come to mean a
    // channel made after the next GIPSVE_Init().
    int mNextChannel = 0;

    // Separate from mMutex because the audio thread takes it for each frame. It should be held for
    // plain reads and writes of mProcessing and nothing slow.
    std::mutex mProcessingMutex;
    ProcessingSettings mProcessing;

    std::mutex mSnapshotMutex;
    std::vector<std::shared_ptr<Channel>> mSnapshot;
    // Guarded by mSnapshotMutex and compared by the network thread, which takes that lock every
    // round anyway.
    std::uint64_t mSnapshotGeneration = 0;
    // Counts publish() calls, for the audio thread to see a new list without a lock.
    std::atomic<std::uint64_t> mPublished{0};

    std::thread mNetThread;
    std::atomic<bool> mNetStop{false};
    // The eventfd that interrupts the network thread's poll; -1 while the engine is not
    // initialized.
    int mWakeFd = -1;
    // Guards mRounds. The network thread takes mSnapshotMutex while holding it, so the two must
    // not be taken in the opposite order.
    std::mutex mRoundMutex;
    std::condition_variable mRoundDone;
    std::uint64_t mRounds = 0;

    // Used by the audio thread without a lock. That works because it is created before the thread
    // starts and closed after the thread has been joined.
    std::unique_ptr<AudioDevice> mDevice;
    std::thread mAudioThread;
    std::atomic<bool> mAudioStop{false};
    // Set by the audio thread when it ends because of an error. The thread stays joinable then,
    // and the next updateAudio() takes this flag as the sign to join it and open the device anew.
    std::atomic<bool> mAudioFailed{false};
    // While set, the audio thread reads the sockets of the channels it plays
    // and the network thread leaves them alone.
    std::atomic<bool> mAudioReads{false};
    std::atomic<int> mInputLevel{0};
    std::atomic<int> mEchoActivity{0};

    std::mutex mToneMutex;
    ToneGenerator mLocalTones;

    // Taken by the audio thread at the end of each frame, so a recorder that is replaced or
    // stopped during a call is taken out under the lock and stopped outside it.
    std::mutex mRecorderMutex;
    std::unique_ptr<Recorder> mRecorder;
    // The speaker file the device has begun in this engine's life.
    std::string mOutputBegun;

    // Filled by raise() and queueError() and emptied by deliverErrors(), which moves the callback
    // from the engine's thread to the owner's.
    Fifo<int> mErrors;
    std::mutex mCallbackMutex;
    error_callback* mCallback = nullptr;
};

// --- threads ---------------------------------------------------------------------------

void VoiceEngineImpl::networkLoop()
{
    ::pthread_setname_np(::pthread_self(), "vx-voice-net");
    // No generation has this value, so the first round always takes the list.
    std::uint64_t seen = ~std::uint64_t{0};
    std::vector<std::shared_ptr<Channel>> channels;
    while (!mNetStop.load())
    {
        {
            // Taking the list and counting the round under one lock lets
            // syncNetwork() know which rounds saw which list.
            std::lock_guard<std::mutex> round(mRoundMutex);
            std::lock_guard<std::mutex> lock(mSnapshotMutex);
            if (seen != mSnapshotGeneration)
            {
                channels = mSnapshot;
                seen = mSnapshotGeneration;
            }
            ++mRounds;
        }
        mRoundDone.notify_all();

        // The two vectors run in parallel: owners[i] says whose socket fds[i] is. Entry 0 is the
        // wake-up descriptor and has no channel.
        std::vector<pollfd> fds{{mWakeFd, POLLIN, 0}};
        std::vector<std::pair<Channel*, Channel::Sockets>> owners{{nullptr, Channel::Sockets::Both}};
        // Read once per round so that all channels are treated alike. When the audio thread takes
        // over or gives back the sockets, a wake-up starts a new round that reads it again.
        const bool audioReads = mAudioReads.load();
        for (auto& ch : channels)
        {
            if (!ch->listening.load())
                continue;
            // The audio thread reads the RTP of what it plays; reports come a
            // few times a minute and are read here, as they arrive, so that
            // the round trip is timed from then.
            const bool rtpHere = !(audioReads && ch->playing.load());
            // Covers reading the descriptors, not the poll that follows. Code that closes a socket
            // must therefore first clear the channel's listening flag and call syncNetwork(), or
            // the poll could watch a number that has been closed and reused.
            std::lock_guard<std::mutex> lock(ch->ioMutex);
            if (ch->rtpFd >= 0 && rtpHere)
            {
                fds.push_back({ch->rtpFd, POLLIN, 0});
                owners.emplace_back(ch.get(), Channel::Sockets::Rtp);
            }
            if (ch->rtcpFd >= 0)
            {
                fds.push_back({ch->rtcpFd, POLLIN, 0});
                owners.emplace_back(ch.get(), Channel::Sockets::Rtcp);
            }
        }
        std::uint64_t now = monotonicMs();
        std::uint64_t next = now + 200;
        for (auto& ch : channels)
        {
            try
            {
                // Run for every channel, listening or not. It returns the time at which the
                // channel next wants attention, and the earliest of them bounds the poll.
                next = std::min(next, ch->serviceRtcp(now));
            }
            catch (...)
            {
                // A transport that throws loses this report only.
            }
        }
        // Without channels nothing is due until one is made, and making one
        // wakes this thread: an idle program should not wake five times a
        // second for nothing. With channels, states that change without a
        // wake-up are looked at again within 200 ms.
        int timeout = channels.empty() ? -1
                                       : static_cast<int>(std::min<std::uint64_t>(200, next > now ? next - now : 0));
        int n = ::poll(fds.data(), fds.size(), timeout);
        // Covers a timeout as well as an interrupted poll: both just begin a new round, which
        // services RTCP again.
        if (n <= 0)
            continue;
        if (fds[0].revents & POLLIN)
        {
            std::uint64_t value;
            // One read resets the eventfd's counter however many wake-ups were written. Left
            // unread it would stay readable and the loop would spin.
            [[maybe_unused]] ssize_t r = ::read(mWakeFd, &value, sizeof value);
        }
        // The poll may have waited up to 200 ms or longer, so arrival times need a fresh reading.
        now = monotonicMs();
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN)
                owners[i].first->drainSockets(now, owners[i].second);
    }
}

void VoiceEngineImpl::audioLoop(bool realtime)
{
    // Named so that the audio path can be told apart in ps -L and top -H.
    ::pthread_setname_np(::pthread_self(), "vx-audio");
    // This thread keeps the file and null devices' clock and, while channels
    // play, reads their sockets just before each frame: held up by other
    // work it delays every packet. (The network thread only has RTCP and
    // channels that do not play, which wait for nobody.)
    if (realtime)
        raiseThreadPriority(currentThreadId());
    // A sound system's own thread is known once it has delivered audio.
    bool deviceThreadRaised = !realtime;
    // Leaving for any reason hands the sockets back to the network thread.
    struct Handover
    {
        // Declared outside the try block, so the destructor runs on a normal stop, a device
        // failure and a caught exception alike. The flag is cleared before the wake-up so that the
        // round it starts already sees it; otherwise RTP would stay unread until a later round.
        VoiceEngineImpl& impl;
        ~Handover()
        {
            impl.mAudioReads = false;
            impl.wakeNetwork();
        }
    } handover{*this};
    try
    {
        // Lives as long as this run of the thread, so reopening the device starts the processing
        // from a fresh state.
        VoiceProcessing processing;
        // Allocated once here and reused for every frame.
        std::vector<std::int16_t> capture(kFrameSamples), playout(kFrameSamples), send(kFrameSamples),
            tone(kFrameSamples), record(kFrameSamples);
        // The canceller's reference where the speaker cannot reach the
        // microphone. It judges echo by how alike the two signals are, and
        // steady tones at both ends (test signals, a far end's music against
        // a near end's tone) look alike to it whatever their frequencies: fed
        // the real playout, it took such a near end for echo and removed it,
        // some 30 to 60 dB within a second. Silence keeps the canceller
        // running (its cost and settings stay as they are) with nothing to
        // take away.
        const std::vector<std::int16_t> noEcho(kFrameSamples, 0);
        const bool echoPath = mDevice->hasEchoPath();
        std::vector<std::vector<std::int16_t>> decoded;
        std::vector<std::shared_ptr<Channel>> channels;
        std::uint64_t seen = ~std::uint64_t{0};
        std::uint64_t lastDrainUs = 0;
        while (!mAudioStop.load())
        {
            // This call paces the loop: one frame is handled for each frame the device delivers.
            if (!mDevice->read(capture.data()))
            {
                // The flag is set before the thread ends, but nothing restarts audio by itself.
                // The owner learns of it from the queued error, and the next call that reaches
                // updateAudio() tries the device again.
                mAudioFailed = true;
                raise(kErrSoundCard, "the sound device stopped delivering audio");
                return;
            }
            if (!deviceThreadRaised)
                if (const pid_t t = mDevice->deviceThreadId(); t > 0)
                {
                    raiseThreadPriority(t);
                    deviceThreadRaised = true;
                }
            {
                // Applied for every frame, so a setting changed during a call takes effect with
                // the next frame and no restart is needed.
                std::lock_guard<std::mutex> lock(mProcessingMutex);
                processing.configure(mProcessing);
            }
            // Processing sees the signal before the microphone volume is applied, so moving that
            // volume does not change the level it works on.
            processing.processCapture(capture.data(), mDevice->delayMs());
            applyGain(capture.data(), kFrameSamples, SoundSystem::gain(SoundSystem::micVolume()));
            // Measured after processing and gain, so the meter shows what is sent rather than what
            // the device picked up.
            mInputLevel.store(SoundSystem::levelFromPeak(peakLevel(capture.data(), kFrameSamples)));
            mEchoActivity.store(processing.hasEcho() ? 1 : 0);

            // An atomic comparison replaces a lock and a list copy in the usual frame, where no
            // channel has come or gone.
            if (const std::uint64_t published = mPublished.load(); published != seen)
            {
                seen = published;
                channels = snapshot();
            }
            // What arrived since the last frame goes into the jitter buffers
            // here, just before they are read: no thread wakes per packet. A
            // device that hands over a period of several frames at once gives
            // them back to back, and nothing can have arrived between them.
            const std::uint64_t nowUs = monotonicUs();
            // If a drain happened at 1,000,000 us, a frame at 1,000,300 is only 300 us later and
            // skips the sockets, while one at 1,020,000 reads them. Skipped frames do not move
            // lastDrainUs, so a steady run of them cannot put off the next drain for ever.
            if (nowUs - lastDrainUs >= kDrainSpacingUs)
            {
                lastDrainUs = nowUs;
                for (auto& ch : channels)
                    if (ch->playing.load() && ch->listening.load())
                        ch->drainSockets(nowUs / 1000, Channel::Sockets::Rtp);
            }
            decoded.resize(channels.size());
            std::fill(playout.begin(), playout.end(), 0);
            for (std::size_t i = 0; i < channels.size(); ++i)
            {
                // A channel that plays writes the whole frame; one that does
                // not stays silent for the conference mix below.
                decoded[i].resize(kFrameSamples);
                if (channels[i]->playing.load())
                {
                    // Kept per channel as well as mixed, because the conference mix below needs
                    // each member's audio on its own.
                    channels[i]->pullPlayout(decoded[i].data());
                    mixInto(playout.data(), decoded[i].data(), kFrameSamples);
                }
                else
                    std::fill(decoded[i].begin(), decoded[i].end(), 0);
            }
            {
                // Local tones join after the channels have been decoded into their own buffers, so
                // they reach this end's speaker and not the conference members.
                std::lock_guard<std::mutex> lock(mToneMutex);
                if (mLocalTones.render(tone.data(), kFrameSamples))
                    mixInto(playout.data(), tone.data(), kFrameSamples);
            }
            applyGain(playout.data(), kFrameSamples, SoundSystem::gain(SoundSystem::speakerVolume()));
            // The reference is taken after the speaker volume has been applied, so it matches what
            // the speaker really plays.
            processing.analyzeRender(echoPath ? playout.data() : noEcho.data());
            mDevice->write(playout.data());

            for (std::size_t i = 0; i < channels.size(); ++i)
            {
                Channel& ch = *channels[i];
                if (!ch.sending.load())
                    continue;
                // A plain call sends the microphone as it is, without a copy.
                const bool muted = ch.muted.load();
                // The verdict on the microphone frame is the same for all channels, but a
                // conference below may raise this channel's copy to true.
                bool voice = processing.hasVoice();
                if (!muted && !ch.conference.load())
                {
                    ch.pushCapture(capture.data(), voice);
                    continue;
                }
                // Mute silences this end's microphone, not the conference
                // members this channel passes on.
                if (muted)
                    std::fill(send.begin(), send.end(), 0);
                else
                    send = capture;
                // Silence suppression must not hold back what the other
                // members say while this end's microphone is quiet.
                if (ch.conference.load())
                    for (std::size_t j = 0; j < channels.size(); ++j)
                        if (j != i && channels[j]->conference.load() && channels[j]->playing.load())
                        {
                            // Each member hears the others and not itself: with channels A, B and
                            // C in the conference, A is sent the microphone plus B and C. The
                            // buffers were filled before the speaker volume was applied, so
                            // turning the speaker down does not make members quieter to each
                            // other.
                            mixInto(send.data(), decoded[j].data(), kFrameSamples);
                            voice = true;
                        }
                ch.pushCapture(send.data(), voice);
            }

            std::lock_guard<std::mutex> lock(mRecorderMutex);
            if (mRecorder)
            {
                // Takes the microphone after its gain and the playout after the speaker volume, so
                // both volumes affect the recording. A channel's mute does not, since it silences
                // the copy sent on that channel and not the capture itself.
                record = capture;
                mixInto(record.data(), playout.data(), kFrameSamples);
                mRecorder->push(record.data(), kFrameSamples);
            }
        }
    }
    catch (const std::exception& e)
    {
        mAudioFailed = true;
        raise(kErrSoundCard, std::string("audio processing failed: ") + e.what());
    }
    catch (...)
    {
        mAudioFailed = true;
        raise(kErrSoundCard, "audio processing failed");
    }
}

// Opens the device and starts the audio thread. On failure it stores errorCode as the last error
// and leaves no device behind, so callers can return a plain -1 and a later attempt starts clean.
bool VoiceEngineImpl::startAudio(int errorCode)
{
    // The device closes while no call needs it (a hold, between calls); a
    // speaker file it writes goes on where it was, so that it holds the whole
    // of what the engine played.
    AudioSettings settings = mSettings;
    // The first start finds mOutputBegun empty and begins the file; a restart after a hold with
    // the same name appends. A different file name in the settings begins a new file again.
    settings.appendOutput = !settings.outputFile.empty() && settings.outputFile == mOutputBegun;
    mDevice = makeAudioDevice(settings, SoundSystem::recordingIndex(), SoundSystem::playbackIndex());
    std::string error;
    if (!mDevice->open(error))
    {
        WarningLog(<< "voice engine: cannot open the " << backendName(mSettings.backend)
                   << " sound device: " << error);
        mDevice.reset();
        fail(errorCode);
        return false;
    }
    // Noted after the open has succeeded, so a failed first attempt does not make the next one
    // append.
    mOutputBegun = settings.outputFile;
    mAudioStop = false;
    mAudioFailed = false;
    // Set before the thread exists because that thread clears it on leaving. Set afterwards, it
    // could overwrite the clearing done by a thread that failed at once, and nobody would read the
    // RTP.
    mAudioReads = true;
    // The realtime flag is copied into the thread, since mSettings belongs to mMutex, which the
    // thread must not take.
    mAudioThread = std::thread([this, realtime = mSettings.realtime] { audioLoop(realtime); });
    wakeNetwork();
    return true;
}

void VoiceEngineImpl::stopAudio()
{
    // The thread looks at this once per frame, so the join lasts until the read or write in
    // progress has finished. Harmless when no audio is running.
    mAudioStop = true;
    if (mAudioThread.joinable())
        mAudioThread.join();
    if (mDevice)
        mDevice->close();
    mDevice.reset();
    // The last frame's measurements say nothing once the device is closed.
    mInputLevel = 0;
    mEchoActivity = 0;
}

// Brings the audio thread into line with the channels' flags, so callers change those flags first.
// It starts, stops or restarts after a failure as needed, and does nothing when the state already
// fits. False means that a device was needed and could not be opened.
bool VoiceEngineImpl::updateAudio(int errorCode)
{
    bool needed = false;
    for (auto& [id, ch] : mChannels)
        needed = needed || ch->sending.load() || ch->playing.load();
    // Also true for a thread that has ended after a failure and was not joined yet, which is why
    // mAudioFailed is looked at as well.
    bool running = mAudioThread.joinable();
    if (running && (!needed || mAudioFailed.load()))
    {
        stopAudio();
        running = false;
    }
    if (needed && !running)
        return startAudio(errorCode);
    return true;
}

// The channel is passed by value on purpose: terminateLocked() hands over the map's own element,
// which the erase below destroys.
void VoiceEngineImpl::deleteChannelLocked(std::shared_ptr<Channel> ch)
{
    // Cleared first, so that the worker threads pass over the channel from their next look at it,
    // even with an old list.
    ch->sending = false;
    ch->playing = false;
    ch->listening = false;
    {
        std::lock_guard<std::mutex> lock(ch->ioMutex);
        // Taken under ioMutex to wait out a packet being handed to the transport. The caller may
        // destroy its transport object once the deletion has returned.
        ch->transport = nullptr;
    }
    mChannels.erase(ch->id);
    publish();
    // The network thread must have left its old poll before the sockets are closed below.
    syncNetwork();
    ch->closeSockets();
    // Closes the device if this was the last channel that needed it.
    updateAudio(kErrNone);
}

// The order matters: deleting channels relies on a running network thread for syncNetwork(), and
// the audio thread writes to the wake-up descriptor as it ends, so that descriptor is closed after
// both threads have been joined.
void VoiceEngineImpl::terminateLocked()
{
    while (!mChannels.empty())
        deleteChannelLocked(mChannels.begin()->second);
    stopAudio();
    {
        // The audio thread is gone by now, so stopping the recorder under the lock holds up no
        // frame.
        std::lock_guard<std::mutex> lock(mRecorderMutex);
        if (mRecorder)
            mRecorder->stop();
        mRecorder.reset();
    }
    mNetStop = true;
    wakeNetwork();
    if (mNetThread.joinable())
        mNetThread.join();
    if (mWakeFd >= 0)
        ::close(mWakeFd);
    mWakeFd = -1;
    mInitialized = false;
}

// --- the engine ------------------------------------------------------------------------------

VoiceEngine* VoiceEngine::Create()
{
    return new VoiceEngine();
}

VoiceEngine::VoiceEngine() : mImpl(std::make_unique<VoiceEngineImpl>())
{
}

VoiceEngine::~VoiceEngine()
{
    // Released at the end of the destructor's body, before mImpl and the mutex inside it are
    // destroyed.
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    if (mImpl->mInitialized)
        mImpl->terminateLocked();
}

// The mutex is not recursive, so an operation that holds this must not call another that takes it,
// audioSettings() included.
#define VE_LOCK std::lock_guard<std::mutex> veLock(mImpl->mMutex)
// Expands to several statements, one of which returns from the calling function, so it needs a
// function returning int and cannot be the body of an unbraced if. VE_LOCK has to come first.
#define VE_CHANNEL(ch, id)                                                                       \
    std::shared_ptr<Channel> ch = mImpl->channel(id);                                            \
    if (!ch)                                                                                     \
        return mImpl->fail(kErrInvalidChannel)

int VoiceEngine::GIPSVE_Init()
{
    VE_LOCK;
    // A second call is a success without effect, so no second network thread is started.
    if (mImpl->mInitialized)
        return 0;
    mImpl->mWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mImpl->mWakeFd < 0)
        return mImpl->fail(kErrRtcpThread);
    mImpl->mNetStop = false;
    try
    {
        // Started after the descriptor and the stop flag are set, since the thread reads both at
        // once.
        mImpl->mNetThread = std::thread([impl = mImpl.get()] { impl->networkLoop(); });
    }
    catch (const std::system_error&)
    {
        ::close(mImpl->mWakeFd);
        // Undone completely, so that GIPSVE_Init() can be tried again.
        mImpl->mWakeFd = -1;
        return mImpl->fail(kErrRtcpThread);
    }
    mImpl->mInitialized = true;
    return 0;
}

int VoiceEngine::GIPSVE_Terminate()
{
    VE_LOCK;
    if (mImpl->mInitialized)
        mImpl->terminateLocked();
    return 0;
}

int VoiceEngine::GIPSVE_GetVersion(char* buffer, int length)
{
    // The Opus version the engine was built with: asking the library would
    // open it (its module) for every agent, most of whose calls never use it.
    std::string text = std::string("Vemvox voice engine 1.0 (libopus ") + VEMVOX_OPUS_VERSION +
                       ", G.722 and DTMF by spandsp, GSM 06.10, speexdsp, webrtc-audio-processing, " +
                       backendName(audioSettings().backend) + " audio)";
    // The size needed includes the terminating zero. A buffer that is too small is left untouched
    // rather than given a cut text.
    if (!buffer || length < static_cast<int>(text.size()) + 1)
        return mImpl->fail(kErrBufferTooSmall);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int VoiceEngine::GIPSVE_GetLastError()
{
    return mImpl->mLastError.load();
}

int VoiceEngine::GIPSVE_SetNetworkStatus(int networkType)
{
    VE_LOCK;
    if (networkType < 0 || networkType > 3)
        return mImpl->fail(kErrNetworkStatus);
    // Remembered for channels created later; the loop below updates those that exist. Type 0 gives
    // 40000 and type 3 gives 12000.
    mImpl->mNetworkType = networkType;
    for (auto& [id, ch] : mImpl->mChannels)
    {
        std::lock_guard<std::mutex> lock(ch->txMutex);
        ch->networkBitRate = kOpusRates[networkType];
    }
    return 0;
}

namespace {

// Changes the settings under their lock and leaves it to the audio thread to apply them with its
// next frame.
template <typename F>
int setProcessing(VoiceEngineImpl& impl, F change)
{
    bool on = false;
    {
        std::lock_guard<std::mutex> lock(impl.mProcessingMutex);
        change(impl.mProcessing);
        on = impl.mProcessing.anyOn();
    }
    // The library is opened here, on the owner's thread, rather than by the
    // audio thread when it first applies the settings.
    if (on)
        voiceModule("processing");
    return 0;
}

} // namespace

int VoiceEngine::GIPSVE_SetAGCStatus(int enable)
{
    return setProcessing(*mImpl, [&](ProcessingSettings& p) { p.agc = enable != 0; });
}

int VoiceEngine::GIPSVE_GetAGCStatus()
{
    std::lock_guard<std::mutex> lock(mImpl->mProcessingMutex);
    return mImpl->mProcessing.agc ? 1 : 0;
}

int VoiceEngine::GIPSVE_SetNRStatus(int enable)
{
    return setProcessing(*mImpl, [&](ProcessingSettings& p) { p.noiseSuppression = enable != 0; });
}

int VoiceEngine::GIPSVE_GetNRStatus()
{
    std::lock_guard<std::mutex> lock(mImpl->mProcessingMutex);
    return mImpl->mProcessing.noiseSuppression ? 1 : 0;
}

// The setting lives in two places, the shared processing, which detects voice, and each channel's
// dtx. The engine mutex keeps the channel list still while both are changed, and a channel created
// later copies the value.
int VoiceEngine::GIPSVE_SetVADStatus(int enable)
{
    VE_LOCK;
    setProcessing(*mImpl, [&](ProcessingSettings& p) { p.vad = enable != 0; });
    for (auto& [id, ch] : mImpl->mChannels)
    {
        std::lock_guard<std::mutex> lock(ch->txMutex);
        ch->dtx = enable != 0;
    }
    return 0;
}

int VoiceEngine::GIPSVE_GetVADStatus()
{
    std::lock_guard<std::mutex> lock(mImpl->mProcessingMutex);
    return mImpl->mProcessing.vad ? 1 : 0;
}

int VoiceEngine::GIPSVE_SetECStatus(int mode)
{
    if (mode < 0 || mode > 2)
        return mImpl->fail(kErrNotSupported);
    return setProcessing(*mImpl, [&](ProcessingSettings& p) { p.echoMode = mode; });
}

int VoiceEngine::GIPSVE_GetECStatus()
{
    std::lock_guard<std::mutex> lock(mImpl->mProcessingMutex);
    // Reports on or off rather than the mode: after GIPSVE_SetECStatus(2) this returns 1.
    return mImpl->mProcessing.echoMode != 0 ? 1 : 0;
}

int VoiceEngine::GIPSVE_GetECActivity()
{
    // Describes the latest captured frame, and is 0 while the device is closed.
    return mImpl->mEchoActivity.load();
}

int VoiceEngine::GIPSVE_SetECType(int type)
{
    if (type != 0 && type != 1)
        return mImpl->fail(kErrNotSupported);
    return setProcessing(*mImpl, [&](ProcessingSettings& p) { p.echoType = type; });
}

int VoiceEngine::GIPSVE_GetECType()
{
    std::lock_guard<std::mutex> lock(mImpl->mProcessingMutex);
    return mImpl->mProcessing.echoType;
}

int VoiceEngine::GIPSVE_SetSpeakerVolume(int level)
{
    if (level < 0 || level > 255)
        return mImpl->fail(kErrSpeakerVolume);
    // The volumes are process-wide and not per engine. The audio thread reads them for each frame,
    // so a change is heard without a restart.
    SoundSystem::setSpeakerVolume(level);
    return 0;
}

int VoiceEngine::GIPSVE_GetSpeakerVolume()
{
    return SoundSystem::speakerVolume();
}

int VoiceEngine::GIPSVE_SetMicVolume(int level)
{
    if (level < 0 || level > 255)
        return mImpl->fail(kErrMicVolume);
    SoundSystem::setMicVolume(level);
    return 0;
}

int VoiceEngine::GIPSVE_GetMicVolume()
{
    return SoundSystem::micVolume();
}

// An index of -1 is accepted with every backend. PortAudio takes indexes into its device lists, so
// with three recording names -1 to 2 are valid, while the other backends have the single index 0.
// The third argument is ignored.
int VoiceEngine::GIPSVE_SetSoundDevices(int recordingIndex, int playbackIndex, int)
{
    VE_LOCK;
    if (mImpl->mSettings.backend == AudioSettings::Backend::PortAudio)
    {
        if (recordingIndex < -1 || recordingIndex >= static_cast<int>(recordingDeviceNames(mImpl->mSettings).size()))
            return mImpl->fail(kErrOpenRecording);
        if (playbackIndex < -1 || playbackIndex >= static_cast<int>(playbackDeviceNames(mImpl->mSettings).size()))
            return mImpl->fail(kErrSoundCard);
    }
    else if (recordingIndex < -1 || recordingIndex > 0 || playbackIndex < -1 || playbackIndex > 0)
        return mImpl->fail(recordingIndex < -1 || recordingIndex > 0 ? kErrOpenRecording : kErrSoundCard);
    SoundSystem::selectDevices(recordingIndex, playbackIndex);
    // The device reads the selection when it is created, so a running one has to be closed and
    // opened again. If audio is not running, the choice waits for the next start.
    if (mImpl->mAudioThread.joinable())
    {
        mImpl->stopAudio();
        if (!mImpl->updateAudio(kErrSoundCard))
            return -1;
    }
    return 0;
}

int VoiceEngine::GIPSVE_GetInputLevel()
{
    return mImpl->mInputLevel.load();
}

int VoiceEngine::GIPSVE_CheckIfAudioIsAvailable(int checkRecording, int checkPlayback)
{
    // Works on a copy, so the engine mutex is not held while the devices are listed.
    AudioSettings settings = audioSettings();
    if (checkRecording && recordingDeviceNames(settings).empty())
        return mImpl->fail(kErrOpenRecording);
    if (checkPlayback && playbackDeviceNames(settings).empty())
        return mImpl->fail(kErrSoundCard);
    return 0;
}

int VoiceEngine::GIPSVE_GetNofCodecs()
{
    return static_cast<int>(codecTable().size());
}

int VoiceEngine::GIPSVE_GetCodec(int index, CodecInstance& codec)
{
    const auto& table = codecTable();
    if (index < 0 || index >= static_cast<int>(table.size()))
        return mImpl->fail(kErrCodecIndex);
    const CodecFormat& format = table[static_cast<std::size_t>(index)];
    // strncpy below may fill all but the last byte without terminating the name, so that last byte
    // has to come from a fresh instance.
    codec = CodecInstance{};
    codec.payloadType = format.payloadType;
    std::strncpy(codec.name, format.name, sizeof codec.name - 1);
    codec.frequency = format.rtpClock;
    codec.packetSize = format.packetSize;
    codec.channels = format.channels;
    codec.rate = format.bitRate;
    return 0;
}

int VoiceEngine::GIPSVE_AddToConference(int channel, int enable, int)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    // Read by the audio thread with each frame. Members are mixed with each other as long as they
    // are playing, and a member also has to be sending to pass the mix on.
    ch->conference = enable != 0;
    return 0;
}

int VoiceEngine::GIPSVE_StartRecordingCall(const char* fileName, const CodecInstance* codec)
{
    VE_LOCK;
    if (!fileName || !*fileName)
        return mImpl->fail(kErrNoPort);
    // Without a codec the recording is 16-bit PCM at 16 kHz. A codec name not listed below also
    // means PCM, at the codec's own frequency; the three compressed codings are accepted at 8000
    // alone, so GSM at 16000 is refused.
    Recorder::Coding coding = Recorder::Coding::Pcm16;
    int rate = 16000;
    if (codec)
    {
        if (::strcasecmp(codec->name, "PCMU") == 0)
            coding = Recorder::Coding::Ulaw;
        else if (::strcasecmp(codec->name, "PCMA") == 0)
            coding = Recorder::Coding::Alaw;
        else if (::strcasecmp(codec->name, "GSM") == 0)
            coding = Recorder::Coding::Gsm610;
        rate = codec->frequency;
        if (rate < 8000 || rate > kEngineRate || (coding != Recorder::Coding::Pcm16 && rate != 8000))
            return mImpl->fail(kErrCodecFrequency);
    }
    auto recorder = std::make_unique<Recorder>();
    std::string error;
    // The new recorder is started before the old one is replaced, so a file that cannot be opened
    // leaves a running recording as it was.
    if (!recorder->start(fileName, rate, coding, error))
    {
        WarningLog(<< "voice engine: cannot record to " << fileName << ": " << error);
        return mImpl->fail(kErrRecordingBufferPrepare);
    }
    {
        std::lock_guard<std::mutex> lock(mImpl->mRecorderMutex);
        // Afterwards the local variable holds the previous recorder, if there was one. It is
        // stopped outside the lock so that finishing its file does not delay the audio thread.
        std::swap(mImpl->mRecorder, recorder);
    }
    if (recorder)
        recorder->stop(); // the recording it replaces
    return 0;
}

int VoiceEngine::GIPSVE_PauseRecordingCall(int resume)
{
    std::lock_guard<std::mutex> lock(mImpl->mRecorderMutex);
    if (!mImpl->mRecorder)
        return mImpl->fail(kErrRecordingBufferAdd);
    // The argument says whether to resume: 0 pauses, and any other value goes on.
    mImpl->mRecorder->setPaused(resume == 0);
    return 0;
}

int VoiceEngine::GIPSVE_StopRecordingCall()
{
    std::unique_ptr<Recorder> recorder;
    {
        std::lock_guard<std::mutex> lock(mImpl->mRecorderMutex);
        // The move leaves mRecorder empty, so the audio thread stops feeding it with the next
        // frame, and a second stop fails with an error.
        recorder = std::move(mImpl->mRecorder);
    }
    if (!recorder)
        return mImpl->fail(kErrRecordingBufferAdd);
    recorder->stop();
    return 0;
}

// --- channels ----------------------------------------------------------------------------------

int VoiceEngine::GIPSVE_CreateChannel()
{
    VE_LOCK;
    if (!mImpl->mInitialized)
        return mImpl->fail(kErrNotInitialized);
    int id = mImpl->mNextChannel++;
    auto ch = std::make_shared<Channel>(id);
    {
        std::lock_guard<std::mutex> lock(ch->txMutex);
        const CodecFormat* pcmu = findCodec(CodecKind::Pcmu);
        CodecInstance codec{};
        // The entry lies inside the codec table, so subtracting the table's start gives its index.
        // GIPSVE_GetCodec() takes no lock and can be called with the engine mutex held.
        GIPSVE_GetCodec(static_cast<int>(pcmu - codecTable().data()), codec);
        ch->sendCodec = codec;
        ch->sendFormat = pcmu;
        // A new channel takes over the link type and, below, the voice detection setting, both of
        // which may have been set before it existed.
        ch->networkBitRate = kOpusRates[mImpl->mNetworkType];
        std::lock_guard<std::mutex> plock(mImpl->mProcessingMutex);
        ch->dtx = mImpl->mProcessing.vad;
    }
    mImpl->mChannels[id] = ch;
    // Published after the channel has been set up, so the worker threads do not see it half ready.
    mImpl->publish();
    return id;
}

int VoiceEngine::GIPSVE_DeleteChannel(int channel)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    mImpl->deleteChannelLocked(ch);
    return 0;
}

int VoiceEngine::GIPSVE_SetAMR_enc_format(int, int)
{
    // Accepted for any channel and ignored.
    return 0;
}

int VoiceEngine::GIPSVE_SetAMR_dec_format(int, int)
{
    return 0;
}

int VoiceEngine::GIPSVE_SetRecPort(int channel, int port, const char* ipAddress, const char*)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    // A channel with a transport of its own has its sockets closed, so the operations on ports and
    // addresses refuse it.
    if (ch->external.load())
        return mImpl->fail(kErrExternalTransport);
    if (ch->listening.load())
        return mImpl->fail(kErrAlreadyListening);
    // bind() returns an error code rather than -1, which goes to the caller as the last error.
    int r = ch->bind(port, ipAddress);
    if (r != kErrNone)
        return mImpl->fail(r);
    return 0;
}

int VoiceEngine::GIPSVE_StartListen(int channel)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    if (ch->external.load())
        return mImpl->fail(kErrExternalTransport);
    if (ch->listening.load())
        return mImpl->fail(kErrAlreadyListening);
    {
        std::lock_guard<std::mutex> lock(ch->ioMutex);
        if (ch->rtpFd < 0 || ch->recPort == 0)
            return mImpl->fail(kErrNoPort);
        // What queued while nobody listened is stale.
        std::uint8_t junk[kMaxPacketSize];
        for (int fd : {ch->rtpFd, ch->rtcpFd})
            while (::recv(fd, junk, sizeof junk, MSG_DONTWAIT) >= 0)
            {
            }
    }
    // Set after the queue was emptied, so that no thread reads the stale packets first.
    ch->listening = true;
    mImpl->publish();
    return 0;
}

int VoiceEngine::GIPSVE_StopListen(int channel)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    if (ch->external.load())
        return mImpl->fail(kErrExternalTransport);
    ch->listening = false;
    mImpl->publish();
    return 0;
}

int VoiceEngine::GIPSVE_StartSend(int channel)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    if (ch->sending.load())
        return mImpl->fail(kErrAlreadySending);
    if (!ch->external.load())
    {
        {
            std::lock_guard<std::mutex> lock(ch->ioMutex);
            if (ch->sendPort <= 0 || ch->sendIp.empty())
                return mImpl->fail(kErrNoPort);
        }
        if (!ch->ensureSendSockets())
            return mImpl->fail(kErrRtpBind);
    }
    // Reset before sending is set, because the audio thread may push a frame as soon as it sees
    // the flag.
    ch->resetSender(true, monotonicMs());
    ch->sending = true;
    // Needs the sending flag to be set already, since it decides from the channels' flags. On
    // failure the flag is taken back, or later calls would go on trying to open the device for
    // this channel.
    if (!mImpl->updateAudio(kErrOpenRecording))
    {
        ch->sending = false;
        return -1;
    }
    // Lets the network thread work out anew when this channel's next report is due.
    mImpl->wakeNetwork();
    return 0;
}

int VoiceEngine::GIPSVE_StopSend(int channel)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    // The flag goes first, then the wait for a packet in flight, then the reset, so that no packet
    // built from the old state follows.
    ch->sending = false;
    {
        // Waits for a packet in flight: after this no packet of the channel
        // reaches its transport.
        std::lock_guard<std::mutex> lock(ch->ioMutex);
    }
    ch->resetSender(false, monotonicMs());
    // Audio goes on if this channel still plays or another one needs the device.
    mImpl->updateAudio(kErrNone);
    return 0;
}

int VoiceEngine::GIPSVE_StartPlayout(int channel)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    if (ch->playing.load())
        return mImpl->fail(kErrAlreadyPlaying);
    // Done while the channel is not playing, so the audio thread does not pull from the receiver
    // as it is reset.
    ch->resetReceiver();
    ch->playing = true;
    if (!mImpl->updateAudio(kErrSoundCard))
    {
        ch->playing = false;
        return -1;
    }
    mImpl->wakeNetwork(); // the audio thread reads the channel's sockets now
    return 0;
}

int VoiceEngine::GIPSVE_StopPlayout(int channel)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    ch->playing = false;
    mImpl->updateAudio(kErrNone);
    mImpl->wakeNetwork(); // the network thread reads the channel's sockets again
    return 0;
}

int VoiceEngine::GIPSVE_SetSendTransport(int channel, GIPS_transport& transport)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    // Cleared before the transport is set so that the worker threads stop reading the sockets; the
    // old value tells whether the channel was listening.
    bool wasListening = ch->listening.exchange(false);
    {
        std::lock_guard<std::mutex> lock(ch->ioMutex);
        // Kept as a pointer, so the object has to outlive its use here: until another transport is
        // set, or the channel is deleted.
        ch->transport = &transport;
    }
    ch->external = true;
    if (wasListening)
        mImpl->publish();
    // Waits until no poll uses the sockets that are closed next.
    mImpl->syncNetwork();
    ch->closeSockets();
    return 0;
}

int VoiceEngine::GIPSVE_EnableRTCP(int channel, int enable)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    ch->rtcpEnabled = enable != 0;
    mImpl->wakeNetwork();
    return 0;
}

int VoiceEngine::GIPSVE_SetSendPort(int channel, int port)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    if (ch->external.load())
        return mImpl->fail(kErrExternalTransport);
    // Port 65535 is refused, so the number after the given one is still a valid port.
    if (port < 1 || port > 65534)
        return mImpl->fail(kErrPortRange);
    std::lock_guard<std::mutex> lock(ch->ioMutex);
    ch->sendPort = port;
    return 0;
}

int VoiceEngine::GIPSVE_SetSendIP(int channel, const char* ipAddress)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    if (ch->external.load())
        return mImpl->fail(kErrExternalTransport);
    in_addr address{};
    // Accepts dotted IPv4 addresses; host names and IPv6 addresses fail here, and nothing is
    // looked up.
    if (!ipAddress || ::inet_pton(AF_INET, ipAddress, &address) != 1)
        return mImpl->fail(kErrInvalidIp);
    std::lock_guard<std::mutex> lock(ch->ioMutex);
    ch->sendIp = ipAddress;
    return 0;
}

int VoiceEngine::GIPSVE_GetSendPort(int channel)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    std::lock_guard<std::mutex> lock(ch->ioMutex);
    if (ch->sendPort <= 0)
        return mImpl->fail(kErrNoPort);
    // The port itself on success, so any positive result is a port and -1 an error.
    return ch->sendPort;
}

int VoiceEngine::GIPSVE_GetSendIP(int channel, char* buffer, int length)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    std::lock_guard<std::mutex> lock(ch->ioMutex);
    if (ch->sendIp.empty())
        return mImpl->fail(kErrNoPort);
    if (!buffer || length < static_cast<int>(ch->sendIp.size()) + 1)
        return mImpl->fail(kErrBufferTooSmall);
    std::memcpy(buffer, ch->sendIp.c_str(), ch->sendIp.size() + 1);
    return 0;
}

namespace {

// Checks a codec given by a caller; the matching table entry, or an error code.
const CodecFormat* checkCodec(const CodecInstance& codec, int& error)
{
    // The length is bounded by the array, so a name that fills it without a terminating zero is
    // read no further.
    std::string name(codec.name, strnlen(codec.name, sizeof codec.name));
    // Found by name alone, to tell an unknown codec from a known one at a frequency the table does
    // not have; the two give different error codes.
    const CodecFormat* byName = nullptr;
    for (const CodecFormat& s : codecTable())
        if (::strcasecmp(s.name, name.c_str()) == 0)
            byName = &s;
    if (!byName)
    {
        error = kErrCodecName;
        return nullptr;
    }
    const CodecFormat* format = findCodec(name, codec.frequency);
    if (!format)
    {
        error = kErrCodecFrequency;
        return nullptr;
    }
    if (codec.payloadType < 0 || codec.payloadType > 127 || reservedPayloadType(codec.payloadType))
    {
        error = kErrPayloadType;
        return nullptr;
    }
    return format;
}

} // namespace

int VoiceEngine::GIPSVE_SetRecPayloadType(int channel, const CodecInstance& codec)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    int error = kErrNone;
    const CodecFormat* format = checkCodec(codec, error);
    // A bad payload type has a separate error code for the receiving side; the other codes pass
    // through unchanged.
    if (!format)
        return mImpl->fail(error == kErrPayloadType ? kErrRecPayloadType : error);
    ch->setReceivePayloadType(codec.payloadType, *format);
    return 0;
}

int VoiceEngine::GIPSVE_SetSendCodec(int channel, const CodecInstance& codec)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    int error = kErrNone;
    const CodecFormat* format = checkCodec(codec, error);
    if (!format)
        return mImpl->fail(error);
    // Comfort noise is in the codec table but is not a codec to send speech with; its number is
    // set with GIPSVE_SetSendCNPayloadType().
    if (format->kind == CodecKind::Cn)
        return mImpl->fail(kErrCodecName);
    if (!validPacketSize(*format, codec.packetSize))
        return mImpl->fail(kErrPacketSize);
    // Opus is also accepted with one channel when its table entry says otherwise.
    if (codec.channels != format->channels && !(format->kind == CodecKind::Opus && codec.channels == 1))
        return mImpl->fail(kErrCodecChannels);
    // Opus takes any rate from 6000 to 510000, while the other codecs have one rate, which must
    // match the table exactly.
    if (format->kind == CodecKind::Opus ? (codec.rate < 6000 || codec.rate > 510000) : codec.rate != format->bitRate)
        return mImpl->fail(kErrCodecRate);
    // Opened here on the owner's thread, before the channel switches to the codec, so that loading
    // does not hold up a frame.
    openCodecLibrary(*format);
    ch->setSendCodec(codec, *format);
    // What we send under this number we also understand under it.
    ch->setReceivePayloadType(codec.payloadType, *format);
    return 0;
}

int VoiceEngine::GIPSVE_GetCurrentSendCodec(int channel, CodecInstance& codec)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    std::lock_guard<std::mutex> lock(ch->txMutex);
    codec = ch->sendCodec;
    return 0;
}

int VoiceEngine::GIPSVE_SetSendCNPayloadType(int channel, int payloadType)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    if (payloadType < -1 || payloadType > 127 || reservedPayloadType(payloadType))
        return mImpl->fail(kErrPayloadType);
    {
        std::lock_guard<std::mutex> lock(ch->txMutex);
        // Set under txMutex for the sending side; the receiving side is told separately below, so
        // that both directions use the same number.
        ch->sendCnPayloadType = payloadType;
    }
    ch->setReceiveCnPayloadType(payloadType);
    return 0;
}

int VoiceEngine::GIPSVE_SetDTMFPayloadType(int channel, int payloadType)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    // Passing -1 for the payload type makes GIPSVE_SendDTMF() send tones in the audio instead of
    // events.
    if (payloadType < -1 || payloadType > 127 || reservedPayloadType(payloadType))
        return mImpl->fail(kErrPayloadType);
    {
        std::lock_guard<std::mutex> lock(ch->txMutex);
        ch->dtmfPayloadType = payloadType;
    }
    ch->setReceiveDtmfPayloadType(payloadType);
    return 0;
}

int VoiceEngine::GIPSVE_PlayDTMFTone(int event)
{
    // The frequencies are not used here: the call serves to find out whether the event has a tone
    // at all.
    int low = 0, high = 0;
    if (!dtmfFrequencies(event, low, high))
        return mImpl->fail(kErrDtmfEvent);
    std::lock_guard<std::mutex> lock(mImpl->mToneMutex);
    // Heard at this end's speaker while the audio thread runs. It does not open the device, so a
    // tone queued without a call waits.
    mImpl->mLocalTones.queue(event, 100, 0, 4000);
    return 0;
}

int VoiceEngine::GIPSVE_SendDTMF(int channel, int event, int inBand)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    if (!ch->sending.load())
        return mImpl->fail(kErrDtmfNotSending);
    int dtmfPayloadType;
    {
        std::lock_guard<std::mutex> lock(ch->txMutex);
        dtmfPayloadType = ch->dtmfPayloadType;
    }
    // Falls back to a tone when no payload type is set for events. An event without a tone pair is
    // thus accepted when it goes out under the payload type and refused when it would have to be a
    // tone.
    bool asTone = inBand != 0 || dtmfPayloadType < 0;
    int low = 0, high = 0;
    if (event < 0 || event > kMaxDtmfEvent || (asTone && !dtmfFrequencies(event, low, high)))
        return mImpl->fail(kErrDtmfEvent);
    ch->queueDtmf(event, asTone);
    return 0;
}

int VoiceEngine::GIPSVE_MuteMic(int channel, int mute)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    ch->muted = mute != 0;
    return 0;
}

int VoiceEngine::GIPSVE_RTCPStat(int channel, RtcpStatistics& stats)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    ch->statistics(stats);
    return 0;
}

int VoiceEngine::GIPSVE_SetRTCPCNAME(int channel, const char* name)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    // RTCP stores the length of a CNAME in one byte, so 255 characters is the longest that fits
    // and 256 is refused.
    if (!name || std::strlen(name) > 255)
        return mImpl->fail(kErrBufferTooSmall);
    std::lock_guard<std::mutex> lock(ch->txMutex);
    ch->cname = name;
    return 0;
}

int VoiceEngine::GIPSVE_ReceivedRTPPacket(int channel, const void* data, int length)
{
    std::shared_ptr<Channel> ch;
    {
        // The engine mutex is held for the lookup alone, so packets from the caller's transport do
        // not wait for each other here while they are handled. The reference keeps the channel
        // alive if it is deleted meanwhile.
        VE_LOCK;
        ch = mImpl->channel(channel);
    }
    if (!ch)
        return mImpl->fail(kErrInvalidChannel);
    if (!data || length <= 0 || length > static_cast<int>(kMaxPacketSize))
        return mImpl->fail(kErrBufferTooSmall);
    ch->onRtp(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length), monotonicMs());
    return 0;
}

int VoiceEngine::GIPSVE_ReceivedRTCPPacket(int channel, const void* data, int length)
{
    std::shared_ptr<Channel> ch;
    {
        VE_LOCK;
        ch = mImpl->channel(channel);
    }
    if (!ch)
        return mImpl->fail(kErrInvalidChannel);
    if (!data || length <= 0 || length > static_cast<int>(kMaxPacketSize))
        return mImpl->fail(kErrBufferTooSmall);
    ch->onRtcp(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length), monotonicMs());
    return 0;
}

// --- beyond the classic operations ---------------------------------------------------------------

void VoiceEngine::setAudioSettings(const AudioSettings& settings)
{
    VE_LOCK;
    // A running device keeps the settings it was opened with; the new ones count from the next
    // time audio starts.
    mImpl->mSettings = settings;
}

AudioSettings VoiceEngine::audioSettings() const
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    return mImpl->mSettings;
}

std::vector<std::string> VoiceEngine::recordingDevices()
{
    // The settings are copied under the lock, and the devices are listed after it has been
    // released.
    return recordingDeviceNames(audioSettings());
}

std::vector<std::string> VoiceEngine::playbackDevices()
{
    return playbackDeviceNames(audioSettings());
}

int VoiceEngine::defaultRecordingDevice()
{
    return defaultRecordingDeviceIndex(audioSettings());
}

int VoiceEngine::defaultPlaybackDevice()
{
    return defaultPlaybackDeviceIndex(audioSettings());
}

void VoiceEngine::setErrorCallback(error_callback* callback)
{
    // Has its own mutex, so the callback can be changed without waiting for an operation in
    // progress. The object must stay alive while it is set and until a delivery that already
    // fetched it has returned.
    std::lock_guard<std::mutex> lock(mImpl->mCallbackMutex);
    mImpl->mCallback = callback;
}

int VoiceEngine::deliverErrors()
{
    int handed = 0;
    // Runs until the queue is empty, on the caller's thread. Without a callback the errors are
    // still removed and counted.
    while (auto code = mImpl->mErrors.tryGetNext())
    {
        error_callback* callback;
        {
            std::lock_guard<std::mutex> lock(mImpl->mCallbackMutex);
            // Fetched anew for each error and called outside the lock, so onError() may itself
            // change the callback, and the change counts from the next error.
            callback = mImpl->mCallback;
        }
        ++handed;
        if (callback)
            callback->onError(*code);
    }
    return handed;
}

void VoiceEngine::queueError(int errorCode)
{
    // Lets code outside the engine's threads report through the same queue and callback.
    mImpl->mErrors.add(errorCode);
}

bool VoiceEngine::receivedDtmf(int channel, DtmfEvent& event)
{
    std::shared_ptr<Channel> ch;
    {
        VE_LOCK;
        ch = mImpl->channel(channel);
    }
    // False for an unknown channel too, without touching the last error, so it can be polled
    // freely. The engine mutex has been released by now.
    return ch && ch->nextDtmf(event);
}

int VoiceEngine::setInBandDtmfDetection(int channel, int enable)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    ch->setInBandDetection(enable != 0);
    return 0;
}

int VoiceEngine::setRtcpInterval(int channel, int milliseconds)
{
    VE_LOCK;
    VE_CHANNEL(ch, channel);
    // The shortest interval is 50 ms, so 49 is refused.
    if (milliseconds < 50)
        return mImpl->fail(kErrNotSupported);
    ch->rtcpIntervalMs = milliseconds;
    // The network thread may be waiting for a time worked out from the old interval; the wake-up
    // makes it ask the channel again.
    mImpl->wakeNetwork();
    return 0;
}

std::ostream& operator<<(std::ostream& os, const CodecInstance& codec)
{
    // Bounded like the name in checkCodec(), since a caller's instance may hold a name without a
    // terminating zero.
    return os << std::string(codec.name, strnlen(codec.name, sizeof codec.name)) << "/" << codec.frequency
              << " pt=" << codec.payloadType << " size=" << codec.packetSize << " ch=" << codec.channels
              << " rate=" << codec.rate;
}

} // namespace vx::voice
