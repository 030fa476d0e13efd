#pragma once

// One voice channel of the engine: an RTP stream pair with its sockets (or
// external transport), send codec and encoder, jitter buffer and decoders,
// DTMF in both directions and RTCP.
//
// Locks, always taken in this order when nested: txMutex, ioMutex; rxMutex is
// never held together with another channel lock. The engine's control lock
// comes before all of them; the audio and network threads never take it.

#include "platform/voiceengine/Codecs.h"
#include "platform/voiceengine/Dtmf.h"
#include "platform/voiceengine/JitterBuffer.h"
#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/Rtp.h"
#include "platform/voiceengine/VoiceEngine.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace vx::voice {

class Channel
{
public:
    explicit Channel(int id);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    const int id;

    // State the engine's threads read without the control lock.
    std::atomic<bool> sending{false};
    std::atomic<bool> playing{false};
    std::atomic<bool> listening{false};
    std::atomic<bool> conference{false};
    std::atomic<bool> muted{false};
    std::atomic<bool> rtcpEnabled{false};
    std::atomic<bool> external{false};
    std::atomic<int> rtcpIntervalMs{5000};

    // --- sockets and destinations (ioMutex) --------------------------------------------
    std::mutex ioMutex;
    int rtpFd = -1;
    int rtcpFd = -1;
    int recPort = 0;
    int sendPort = 0;
    std::string sendIp;
    GIPS_transport* transport = nullptr;

    // Binds the receive sockets; an ErrorCode on failure.
    int bind(int port, const char* ipAddress);
    // Makes unbound sockets for sending when the channel does not listen.
    bool ensureSendSockets();
    void closeSockets();
    // Sends one packet through the transport or the sockets; false when it
    // could not go.
    bool sendOut(bool rtcp, const std::uint8_t* data, std::size_t length);
    enum class Sockets
    {
        Rtp = 1,
        Rtcp = 2,
        Both = 3
    };
    // Reads what waits on the channel's sockets; returns packets handled.
    int drainSockets(std::uint64_t nowMs, Sockets which = Sockets::Both);

    // --- sending (txMutex) -------------------------------------------------------------
    std::mutex txMutex;
    CodecInstance sendCodec{};
    const CodecFormat* sendFormat = nullptr;
    int sendCnPayloadType = -1;
    int dtmfPayloadType = -1;
    int networkBitRate = 12000;
    bool dtx = false;
    std::string cname;

    // Selects the send codec (already validated).
    void setSendCodec(const CodecInstance& codec, const CodecFormat& format);
    // Queues a digit; `inBand` renders it as a tone in the sent audio.
    void queueDtmf(int event, bool inBand);
    // One 10 ms frame of what this channel sends (engine rate), muting already
    // applied; `voice` is the voice detector's verdict on it.
    void pushCapture(const std::int16_t* frame, bool voice);
    // Forgets partial packets and pending digits; at `nowMs` sending starts or
    // stops. A restart moves the RTP clock on by the time spent stopped, so
    // that the far end's jitter buffer sees the pause as the time it was.
    void resetSender(bool starting, std::uint64_t nowMs);

    std::atomic<std::uint32_t> packetsSent{0};
    std::atomic<std::uint32_t> bytesSent{0};

    // --- receiving (rxMutex) -----------------------------------------------------------
    std::mutex rxMutex;

    // Maps a payload type to a codec for receiving.
    void setReceivePayloadType(int payloadType, const CodecFormat& format);
    void setReceiveDtmfPayloadType(int payloadType);
    void setReceiveCnPayloadType(int payloadType);
    void setInBandDetection(bool on);
    // `arrivalUs` is when the packet reached the host (steady clock, µs; 0:
    // now), from the socket's receive stamp where there is one.
    void onRtp(const std::uint8_t* data, std::size_t length, std::uint64_t nowMs, std::uint64_t arrivalUs = 0);
    void onRtcp(const std::uint8_t* data, std::size_t length, std::uint64_t nowMs);
    // The next 10 ms of decoded audio at the engine rate.
    void pullPlayout(std::int16_t* out);
    // Playout (re)starts: drops what was buffered for an earlier playout and
    // starts from the packets that came since the last frame was taken.
    void resetReceiver();
    bool nextDtmf(DtmfEvent& event);
    void statistics(RtcpStatistics& stats);

    std::atomic<std::uint32_t> packetsReceived{0};
    // The loss (percent) the far end last reported of what this channel sends.
    std::atomic<int> peerLossPercent{0};
    std::atomic<std::uint32_t> bytesReceived{0};

    // --- RTCP timing (network thread) ----------------------------------------------------
    std::uint64_t nextRtcpMs = 0;
    // Sends a report when one is due; returns when the next one is due.
    std::uint64_t serviceRtcp(std::uint64_t nowMs);

private:
    // Sending state, under txMutex.
    // `audioClock` clear: a telephone event, whose timestamp runs on the
    // event clock.
    void sendPacket(int payloadType, bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                    std::size_t length, bool audioClock = true);
    // Sends the next packet of an out-of-band digit in place of a packet of
    // `audioSpan` audio clock units; false when there is none to send.
    bool serviceDtmf(int audioSpan);
    // Moves the RTP clock on by `units` of the audio codec's `clock`, and the
    // telephone-event clock by the same time.
    void advanceClocks(std::uint64_t units, int clock);

    std::unique_ptr<Encoder> mEncoder;
    const CodecFormat* mEncoderFormat = nullptr;
    Resampler mTxResampler;
    std::vector<std::int16_t> mTxPending;
    std::uint32_t mSsrc = 0;
    std::uint16_t mSequence = 0;
    std::uint32_t mTimestamp = 0;
    std::uint32_t mEventTimestamp = 0;
    std::uint64_t mEventRemainder = 0;
    std::atomic<std::uint32_t> mLastTimestamp{0};
    bool mMarker = true;
    std::uint64_t mStoppedAtMs = 0;
    bool mSilent = false;
    int mSilentPackets = 0;
    bool mPacketHasVoice = false;
    ToneGenerator mInBandTones;
    struct OutOfBand
    {
        int event = -1;
        std::uint32_t start = 0;
        int duration = 0;
        int endsSent = 0;
        int gap = 0;
    } mOob;
    std::deque<int> mOobQueue;

    // Receiving state, under rxMutex.
    // The decoder of a named payload (made when missing); null for one not
    // named or whose codec cannot be opened.
    Decoder* decoderFor(int payloadType);
    void decodeFrame();
    // Decodes the next frame into mDecoded; true when what it added is not
    // speech (silence, comfort noise, concealment).
    bool decodeNext();
    // A frame the jitter buffer gave back waits for a quiet moment to go.
    bool mShrinkPending = false;
    int mShrinkWaited = 0;
    std::map<int, const CodecFormat*> mRxPayloads;
    std::map<int, std::unique_ptr<Decoder>> mDecoders;
    int mRxDtmfPayloadType = -1;
    int mRxCnPayloadType = -1;
    JitterBuffer mJitter;
    // The buffer's frame of margin is kept only while packets reach the host
    // close before the frame that plays them is taken (see decodeFrame).
    void trackArrivalPhase();
    std::uint64_t mLastArrivalUs = 0;
    std::uint64_t mPhaseWindowMinUs = ~std::uint64_t{0};
    int mPhaseWindowGets = 0;
    int mPhaseCalmTakes = 0;
    bool mPhaseFirstWindow = true;
    bool mDropFrame = false;
    bool mMarginKept = true;
    int mJitterClock = 0;
    bool mJitterActive = false;
    // Empties the jitter buffer for a stream of `span` per packet at `clock`.
    void restartJitter(std::uint32_t span, int clock);
    // Packets put since the last frame was taken, in arrival order: while
    // the channel does not play they are the start of what the far end says,
    // which playout must not lose when it starts (see resetReceiver). Only
    // the latest are kept; a packet has at most kMaxPacketSize bytes.
    struct Unplayed
    {
        std::uint32_t timestamp = 0;
        std::uint32_t span = 0;
        std::uint16_t sequence = 0;
        int payloadType = -1;
        std::size_t length = 0;
        std::array<std::uint8_t, kMaxPacketSize> data{};
    };
    static constexpr std::size_t kUnplayedPackets = 8;
    std::array<Unplayed, kUnplayedPackets> mUnplayed;
    std::size_t mUnplayedFirst = 0;
    std::size_t mUnplayedCount = 0;
    void putJitter(const RtpPacketInfo& p, std::uint32_t span);
    const CodecFormat* mLastFormat = nullptr;
    Resampler mRxResampler;
    // Decoded audio at the engine rate not yet played.
    std::vector<std::int16_t> mDecoded;
    // The packet being decoded (kept: no allocation per packet).
    std::vector<std::uint8_t> mPacket;
    ComfortNoise mNoise;
    bool mInNoise = false;
    ReceiveStatistics mStats;
    ReceiveStatistics::Interval mStatsInterval;
    ReceiveStatistics::Interval mRtcpInterval;
    std::uint32_t mRemoteSsrc = 0;
    bool mHaveRemote = false;
    std::uint32_t mRemoteSrMiddle = 0;
    std::uint64_t mRemoteSrArrivalMs = 0;
    int mRtt = -1;
    std::uint32_t mLastEventTimestamp = 0;
    bool mHaveEvent = false;
    bool mDetectInBand = true;
    std::unique_ptr<DtmfDetector> mDetector;
    Resampler mTo8k;
    std::deque<DtmfEvent> mEvents;
};

} // namespace vx::voice
