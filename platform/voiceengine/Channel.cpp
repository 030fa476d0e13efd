#include "platform/voiceengine/Channel.h"

#include "base/Random.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace vx::voice {

namespace {

constexpr int kDtmfToneMs = 100;
constexpr int kDtmfGapMs = 60;
constexpr int kInBandAmplitude = 8000;
constexpr int kEndPackets = 3;
constexpr int kCnRefreshPackets = 25;
// Telephone events run on the clock the offer advertises for them
// (telephone-event/8000) whatever the audio codec's clock: a peer reads digit
// durations and start times in those units.
constexpr int kEventClock = 8000;
// Between the engine's rate and a codec's. speexdsp's quality 3 is its
// shortest filter that is still applied directly (no interpolation between
// filter phases) from 48 kHz to 8 kHz and back: 60 % of the default
// quality's time, and speech through it and G.711 comes out the same within
// the band G.711 carries; the band ends 110 Hz lower, at 3.58 kHz.
constexpr int kCodecResamplerQuality = 3;

int openUdp()
{
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Received packets carry the kernel's arrival time, so that the jitter
// figures stay right however late a thread reads them.
void stampArrivals(int fd)
{
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

std::uint64_t steadyUs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// A packet that waits at least this long between reaching the host and the
// moment its frame is taken for playout leaves that much room for lateness;
// then the jitter buffer needs no frame of margin of its own. Judged over
// windows of this many frames taken; the first, at the start of a stream, is
// shorter so that the margin goes before the first words.
constexpr std::uint64_t kEnoughWaitUs = 8000;
constexpr int kPhaseWindow = 50;
constexpr int kFirstPhaseWindow = 10;
// Takes in a row that must find the latest packet old enough for the margin to
// go (after the first window).
constexpr int kPhaseCalmTakes = 25;

// When the jitter buffer offers a frame back, the player waits up to this many
// frames for a quiet one (a pause in speech, comfort noise, concealment) before
// it cuts a frame of speech. Below this level (RMS, about -42 dBFS) a frame
// counts as quiet.
constexpr int kShrinkWaitFrames = 50;
constexpr double kQuietRms = 256;
constexpr std::size_t kShrinkBlendSamples = kEngineRate / 400; // 2.5 ms

bool isQuiet(const std::int16_t* samples, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return count == 0 || sum < kQuietRms * kQuietRms * static_cast<double>(count);
}

std::uint64_t realtimeNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool bindUdp(int fd, in_addr address, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

} // namespace

Channel::Channel(int channelId) : id(channelId)
{
    mSsrc = vx::randomWord();
    mSequence = static_cast<std::uint16_t>(vx::randomWord());
    mTimestamp = vx::randomWord();
    mEventTimestamp = mTimestamp;
    for (const CodecFormat& format : codecTable())
    {
        if (format.kind == CodecKind::Cn)
            mRxCnPayloadType = format.payloadType;
        else
            mRxPayloads[format.payloadType] = &format;
    }
    mTxResampler.setQuality(kCodecResamplerQuality);
    mRxResampler.setQuality(kCodecResamplerQuality);
    mTo8k.setRates(kEngineRate, 8000);
}

Channel::~Channel()
{
    closeSockets();
}

// --- sockets -------------------------------------------------------------------------------

int Channel::bind(int port, const char* ipAddress)
{
    if (port < 1 || port > 65534)
        return kErrPortRange;
    in_addr address{};
    address.s_addr = htonl(INADDR_ANY);
    if (ipAddress && *ipAddress && ::inet_pton(AF_INET, ipAddress, &address) != 1)
        return kErrInvalidIp;
    int rtp = openUdp();
    if (rtp < 0 || !bindUdp(rtp, address, port))
    {
        if (rtp >= 0)
            ::close(rtp);
        return kErrRtpBind;
    }
    int rtcp = openUdp();
    if (rtcp < 0 || !bindUdp(rtcp, address, port + 1))
    {
        ::close(rtp);
        if (rtcp >= 0)
            ::close(rtcp);
        return kErrRtcpBind;
    }
    stampArrivals(rtp);
    stampArrivals(rtcp);
    std::lock_guard<std::mutex> lock(ioMutex);
    if (rtpFd >= 0)
        ::close(rtpFd);
    if (rtcpFd >= 0)
        ::close(rtcpFd);
    rtpFd = rtp;
    rtcpFd = rtcp;
    recPort = port;
    return kErrNone;
}

bool Channel::ensureSendSockets()
{
    std::lock_guard<std::mutex> lock(ioMutex);
    if (rtpFd < 0)
        rtpFd = openUdp();
    if (rtcpFd < 0)
        rtcpFd = openUdp();
    return rtpFd >= 0 && rtcpFd >= 0;
}

void Channel::closeSockets()
{
    std::lock_guard<std::mutex> lock(ioMutex);
    if (rtpFd >= 0)
        ::close(rtpFd);
    if (rtcpFd >= 0)
        ::close(rtcpFd);
    rtpFd = rtcpFd = -1;
    recPort = 0;
}

bool Channel::sendOut(bool rtcp, const std::uint8_t* data, std::size_t length)
{
    std::lock_guard<std::mutex> lock(ioMutex);
    if (transport)
    {
        // Once sending stops no packet may reach the transport: its owner is
        // free to release it.
        if (!sending.load())
            return false;
        int n = rtcp ? transport->sendRtcpPacket(id, data, static_cast<int>(length))
                     : transport->sendPacket(id, data, static_cast<int>(length));
        return n >= 0;
    }
    if (!rtcp && !sending.load())
        return false;
    int fd = rtcp ? rtcpFd : rtpFd;
    if (fd < 0 || sendPort <= 0 || sendIp.empty())
        return false;
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<std::uint16_t>(rtcp ? sendPort + 1 : sendPort));
    if (::inet_pton(AF_INET, sendIp.c_str(), &dest.sin_addr) != 1)
        return false;
    ssize_t n = ::sendto(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dest),
                         sizeof dest);
    return n == static_cast<ssize_t>(length);
}

int Channel::drainSockets(std::uint64_t nowMs, Sockets which)
{
    // One system call takes what waits, up to a batch: an empty socket costs
    // one call, and a packet no second call to find that none follows it.
    constexpr unsigned kBatch = 4;
    int handled = 0;
    const std::uint64_t nowNs = realtimeNs();
    const std::uint64_t nowUs = steadyUs();
    for (const bool rtcp : {false, true})
    {
        if (!(static_cast<int>(which) & static_cast<int>(rtcp ? Sockets::Rtcp : Sockets::Rtp)))
            continue;
        for (int round = 0; round < 16; ++round)
        {
            std::uint8_t buffers[kBatch][kMaxPacketSize + 1];
            alignas(cmsghdr) char controls[kBatch][CMSG_SPACE(sizeof(timespec))];
            iovec iovs[kBatch];
            mmsghdr msgs[kBatch]{};
            for (unsigned i = 0; i < kBatch; ++i)
            {
                iovs[i] = {buffers[i], sizeof buffers[i]};
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = controls[i];
                msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
            }
            int got;
            {
                std::lock_guard<std::mutex> lock(ioMutex);
                int fd = rtcp ? rtcpFd : rtpFd;
                if (fd < 0 || !listening.load())
                    break;
                got = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
            }
            if (got <= 0)
                break;
            for (int i = 0; i < got; ++i)
            {
                msghdr& msg = msgs[i].msg_hdr;
                const std::size_t n = msgs[i].msg_len;
                if (n == 0 || n > kMaxPacketSize)
                    continue; // empty or larger than any voice packet: not ours
                ++handled;
                // How long the packet waited in the socket, from its kernel stamp.
                std::uint64_t arrivalMs = nowMs;
                std::uint64_t arrivalUs = nowUs;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                    {
                        timespec ts{};
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        const std::uint64_t stampNs = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
                                                      static_cast<std::uint64_t>(ts.tv_nsec);
                        // A wall clock that was set meanwhile must not move the
                        // arrival by more than a packet can have waited.
                        const std::uint64_t waitedMs =
                            std::min<std::uint64_t>(nowNs > stampNs ? (nowNs - stampNs) / 1000000 : 0, 1000);
                        arrivalMs = nowMs - std::min(waitedMs, nowMs);
                        const std::uint64_t waitedUs =
                            std::min<std::uint64_t>(nowNs > stampNs ? (nowNs - stampNs) / 1000 : 0, 1000000);
                        arrivalUs = nowUs - std::min(waitedUs, nowUs);
                    }
                if (rtcp)
                    onRtcp(buffers[i], n, arrivalMs);
                else
                    onRtp(buffers[i], n, arrivalMs, arrivalUs);
            }
            if (static_cast<unsigned>(got) < kBatch)
                break; // the socket is empty
        }
    }
    return handled;
}

// --- sending -------------------------------------------------------------------------------

void Channel::setSendCodec(const CodecInstance& codec, const CodecFormat& format)
{
    std::lock_guard<std::mutex> lock(txMutex);
    sendCodec = codec;
    sendFormat = &format;
}

void Channel::queueDtmf(int event, bool inBand)
{
    std::lock_guard<std::mutex> lock(txMutex);
    if (inBand)
        mInBandTones.queue(event, kDtmfToneMs, kDtmfGapMs, kInBandAmplitude);
    else
        mOobQueue.push_back(event);
}

void Channel::resetSender(bool starting, std::uint64_t nowMs)
{
    std::lock_guard<std::mutex> lock(txMutex);
    if (!starting)
        mStoppedAtMs = nowMs;
    else if (mStoppedAtMs != 0 && sendFormat && nowMs > mStoppedAtMs)
    {
        advanceClocks((nowMs - mStoppedAtMs) * static_cast<std::uint64_t>(sendFormat->rtpClock) / 1000, sendFormat->rtpClock);
        mStoppedAtMs = 0;
    }
    mTxPending.clear();
    mTxResampler.reset();
    mInBandTones.clear();
    mOobQueue.clear();
    mOob = OutOfBand{};
    mMarker = true;
    mSilent = false;
    mPacketHasVoice = false;
}

void Channel::advanceClocks(std::uint64_t units, int clock)
{
    mTimestamp += static_cast<std::uint32_t>(units);
    if (clock == kEventClock)
    {
        // Events then share the audio's timeline, as RFC 4733 has it.
        mEventTimestamp = mTimestamp;
        mEventRemainder = 0;
        return;
    }
    const std::uint64_t scaled = units * kEventClock + mEventRemainder;
    mEventTimestamp += static_cast<std::uint32_t>(scaled / static_cast<std::uint64_t>(clock));
    mEventRemainder = scaled % static_cast<std::uint64_t>(clock);
}

void Channel::sendPacket(int payloadType, bool marker, std::uint32_t timestamp, const std::uint8_t* payload,
                         std::size_t length, bool audioClock)
{
    std::uint8_t packet[kRtpHeaderSize + kMaxPacketSize];
    if (length > kMaxPacketSize - kRtpHeaderSize)
        return;
    writeRtpHeader(packet, payloadType, marker, mSequence++, timestamp, mSsrc);
    std::memcpy(packet + kRtpHeaderSize, payload, length);
    if (sendOut(false, packet, kRtpHeaderSize + length))
    {
        packetsSent.fetch_add(1);
        bytesSent.fetch_add(static_cast<std::uint32_t>(length));
        // Sender reports speak of the audio clock.
        if (audioClock)
            mLastTimestamp.store(timestamp);
    }
}

bool Channel::serviceDtmf(int audioSpan)
{
    const int clock = kEventClock;
    const int packetSpan = static_cast<int>(static_cast<long long>(audioSpan) * kEventClock / sendFormat->rtpClock);
    if (mOob.event < 0)
    {
        if (mOob.gap > 0)
        {
            mOob.gap -= packetSpan;
            return false;
        }
        if (mOobQueue.empty() || dtmfPayloadType < 0)
            return false;
        mOob.event = mOobQueue.front();
        mOobQueue.pop_front();
        mOob.start = mEventTimestamp;
        mOob.duration = 0;
        mOob.endsSent = 0;
    }
    const int toneUnits = clock * kDtmfToneMs / 1000;
    mOob.duration = std::min(mOob.duration + packetSpan, toneUnits);
    TelephoneEvent ev;
    ev.event = mOob.event;
    ev.duration = mOob.duration;
    ev.end = mOob.duration >= toneUnits;
    std::uint8_t payload[4];
    writeTelephoneEvent(payload, ev);
    bool first = mOob.duration == std::min(packetSpan, toneUnits);
    sendPacket(dtmfPayloadType, first, mOob.start, payload, sizeof payload, false);
    if (ev.end)
    {
        // The end is sent three times, so that one loss does not leave the
        // digit hanging at the far end.
        for (int i = 1; i < kEndPackets; ++i)
            sendPacket(dtmfPayloadType, false, mOob.start, payload, sizeof payload, false);
        mOob.event = -1;
        mOob.gap = clock * kDtmfGapMs / 1000;
        mMarker = true;
    }
    return true;
}

void Channel::pushCapture(const std::int16_t* frame, bool voice)
{
    std::lock_guard<std::mutex> lock(txMutex);
    if (!sendFormat)
        return;
    if (!mEncoder || mEncoderFormat != sendFormat)
    {
        mEncoder = makeEncoder(*sendFormat);
        mEncoderFormat = sendFormat;
        mTxResampler.setRates(kEngineRate, sendFormat->sampleRate);
        mTxResampler.reset();
        mTxPending.clear();
    }
    if (!mEncoder)
        return;
    if (sendFormat->kind == CodecKind::Opus)
    {
        int rate = sendCodec.rate > 0 ? std::min(sendCodec.rate, networkBitRate) : networkBitRate;
        mEncoder->setBitRate(rate);
    }
    mEncoder->setDtx(dtx);
    mEncoder->setPacketLoss(peerLossPercent.load());

    std::int16_t buffer[kFrameSamples];
    std::memcpy(buffer, frame, sizeof buffer);
    if (mInBandTones.active())
    {
        mInBandTones.render(buffer, kFrameSamples);
        voice = true;
    }
    mPacketHasVoice = mPacketHasVoice || voice;
    mTxResampler.process(buffer, kFrameSamples, mTxPending);

    const int span = sendCodec.packetSize;
    const int samples = codecSamples(*sendFormat, span);
    if (samples <= 0)
        return;
    while (static_cast<int>(mTxPending.size()) >= samples)
    {
        bool packetVoice = mPacketHasVoice;
        mPacketHasVoice = false;
        if (serviceDtmf(span))
        {
        }
        else if (dtx && !packetVoice && sendFormat->kind != CodecKind::Opus)
        {
            if (sendCnPayloadType >= 0 && (!mSilent || ++mSilentPackets >= kCnRefreshPackets))
            {
                std::uint8_t level = comfortNoiseLevel(mTxPending.data(), samples);
                sendPacket(sendCnPayloadType, false, mTimestamp, &level, 1);
                mSilentPackets = 0;
            }
            mSilent = true;
        }
        else
        {
            std::uint8_t out[kMaxPacketSize];
            int n = mEncoder->encode(mTxPending.data(), samples, out, static_cast<int>(kMaxPacketSize - kRtpHeaderSize));
            if (n > 0)
            {
                sendPacket(sendCodec.payloadType, mMarker || mSilent, mTimestamp, out, static_cast<std::size_t>(n));
                mMarker = false;
                mSilent = false;
            }
            else if (n == 0)
                mSilent = true;
        }
        mTxPending.erase(mTxPending.begin(), mTxPending.begin() + samples);
        advanceClocks(static_cast<std::uint32_t>(span), sendFormat->rtpClock);
    }
}

// --- receiving -----------------------------------------------------------------------------

void Channel::setReceivePayloadType(int payloadType, const CodecFormat& format)
{
    std::lock_guard<std::mutex> lock(rxMutex);
    if (format.kind == CodecKind::Cn)
    {
        mRxCnPayloadType = payloadType;
        return;
    }
    // Named again as it was (the call's set-up may do so once packets are
    // in), the codec keeps its decoder: a predicting one that lost its
    // history would stay out of step with the far end's encoder.
    const CodecFormat*& known = mRxPayloads[payloadType];
    if (known != &format)
        mDecoders.erase(payloadType);
    known = &format;
}

Decoder* Channel::decoderFor(int payloadType)
{
    auto format = mRxPayloads.find(payloadType);
    if (format == mRxPayloads.end())
        return nullptr;
    // A packet put before its payload was named anew still plays, through the
    // new codec's decoder.
    std::unique_ptr<Decoder>& decoder = mDecoders[payloadType];
    if (!decoder)
        decoder = makeDecoder(*format->second);
    return decoder.get();
}

void Channel::setReceiveDtmfPayloadType(int payloadType)
{
    std::lock_guard<std::mutex> lock(rxMutex);
    mRxDtmfPayloadType = payloadType;
}

void Channel::setReceiveCnPayloadType(int payloadType)
{
    std::lock_guard<std::mutex> lock(rxMutex);
    if (payloadType >= 0)
        mRxCnPayloadType = payloadType;
}

void Channel::setInBandDetection(bool on)
{
    std::lock_guard<std::mutex> lock(rxMutex);
    if (on && !mDetectInBand)
    {
        // Audio from before the detector stopped must not join what comes now.
        mTo8k.reset();
        mDetector = std::make_unique<DtmfDetector>();
    }
    mDetectInBand = on;
}

void Channel::onRtp(const std::uint8_t* data, std::size_t length, std::uint64_t nowMs, std::uint64_t arrivalUs)
{
    RtpPacketInfo p;
    if (!parseRtp(data, length, p))
        return;
    std::lock_guard<std::mutex> lock(rxMutex);
    if (mHaveRemote && p.ssrc != mRemoteSsrc)
    {
        // Another source took over the stream: start its accounting afresh.
        mStats.reset();
        mStatsInterval = {};
        mRtcpInterval = {};
        mJitterActive = false;
        mDecoded.clear();
        mHaveEvent = false;
    }
    mRemoteSsrc = p.ssrc;
    mHaveRemote = true;

    const bool isEvent = p.payloadType == mRxDtmfPayloadType;
    const bool isNoise = p.payloadType == mRxCnPayloadType;
    const CodecFormat* format = nullptr;
    if (!isEvent && !isNoise)
    {
        auto it = mRxPayloads.find(p.payloadType);
        if (it == mRxPayloads.end())
            return; // a payload we were never told about
        format = it->second;
    }
    int clock = format ? format->rtpClock : (isEvent ? kEventClock : (mJitterActive ? mJitterClock : 8000));
    auto arrival = static_cast<std::uint32_t>(nowMs * static_cast<std::uint64_t>(clock) / 1000);
    // An event's timestamp may run on another clock than the audio's: it
    // counts as received but says nothing of the audio's jitter.
    if (!mStats.update(p.sequence, p.timestamp, arrival, !isEvent))
        return;
    packetsReceived.fetch_add(1);
    bytesReceived.fetch_add(static_cast<std::uint32_t>(p.payloadLength));

    if (isEvent)
    {
        TelephoneEvent ev;
        if (!parseTelephoneEvent(p.payload, p.payloadLength, ev))
            return;
        // Every packet of one event carries the event's start time.
        if (!mHaveEvent || p.timestamp != mLastEventTimestamp)
        {
            mHaveEvent = true;
            mLastEventTimestamp = p.timestamp;
            if (ev.event <= kMaxDtmfEvent && mEvents.size() < 256)
                mEvents.push_back(DtmfEvent{ev.event, false});
        }
        return;
    }
    if (isNoise)
    {
        if (mJitterActive)
            putJitter(p, mJitter.frameSpan());
        return;
    }
    Decoder* decoder = decoderFor(p.payloadType);
    if (!decoder)
        return;
    int span = decoder->duration(p.payload, static_cast<int>(p.payloadLength));
    if (span <= 0 || span > format->rtpClock / 8)
        return; // malformed, or longer than any packet we play (120 ms)
    if (!mJitterActive || clock != mJitterClock || static_cast<std::uint32_t>(span) != mJitter.frameSpan())
        restartJitter(static_cast<std::uint32_t>(span), clock);
    putJitter(p, static_cast<std::uint32_t>(span));
    mLastArrivalUs = arrivalUs ? arrivalUs : steadyUs();
}

void Channel::restartJitter(std::uint32_t span, int clock)
{
    mJitter.reset(span);
    mJitterClock = clock;
    mJitterActive = true;
    mMarginKept = true;
    mPhaseWindowMinUs = ~std::uint64_t{0};
    mPhaseWindowGets = 0;
    mPhaseCalmTakes = 0;
    mPhaseFirstWindow = true;
    mDropFrame = false;
    mShrinkPending = false;
    mUnplayedCount = 0;
}

void Channel::putJitter(const RtpPacketInfo& p, std::uint32_t span)
{
    mJitter.put(p.payload, p.payloadLength, p.timestamp, span, p.sequence, static_cast<std::uint32_t>(p.payloadType));
    if (mUnplayedCount == kUnplayedPackets)
    {
        mUnplayedFirst = (mUnplayedFirst + 1) % kUnplayedPackets;
        --mUnplayedCount;
    }
    Unplayed& u = mUnplayed[(mUnplayedFirst + mUnplayedCount++) % kUnplayedPackets];
    u.timestamp = p.timestamp;
    u.span = span;
    u.sequence = p.sequence;
    u.payloadType = p.payloadType;
    u.length = std::min(p.payloadLength, u.data.size());
    std::copy_n(p.payload, u.length, u.data.begin());
}

void Channel::trackArrivalPhase()
{
    // Packets come once a packet time, and frames are taken once a packet
    // time, on the device's clock: the time since the latest arrival, at each
    // take, is the phase between the two clocks. A frame of margin counted
    // from the take adds a packet time whatever that phase; where packets
    // already wait long enough in the socket, it is delay and no safety. The
    // margin goes once a run of takes in a row found the latest packet old
    // enough (so soon after lateness passes, not at the end of a fixed
    // window), and comes back at once when one finds it close, or at the end
    // of a window in which one found it not old enough.
    // Lateness beyond that is the buffer's own to answer (it grows its delay
    // when packets come after their frame was played).
    const std::uint64_t now = steadyUs();
    const std::uint64_t age = mLastArrivalUs ? now - std::min(mLastArrivalUs, now) : 0;
    mPhaseWindowMinUs = std::min(mPhaseWindowMinUs, age);
    mPhaseCalmTakes = age >= kEnoughWaitUs ? mPhaseCalmTakes + 1 : 0;
    if (!mMarginKept && age < kEnoughWaitUs / 2)
    {
        mMarginKept = true;
        mDropFrame = false;
        mJitter.setMargin(mJitter.frameSpan());
        mPhaseWindowMinUs = ~std::uint64_t{0};
        mPhaseWindowGets = 0;
        return;
    }
    const bool windowEnds = ++mPhaseWindowGets >= (mPhaseFirstWindow ? kFirstPhaseWindow : kPhaseWindow);
    if (mMarginKept && mPhaseCalmTakes >= (mPhaseFirstWindow ? kFirstPhaseWindow : kPhaseCalmTakes))
    {
        mMarginKept = false;
        mJitter.setMargin(0);
        // Given back, the margin makes the buffer insert a frame of its own.
        mDropFrame = true;
    }
    else if (!mMarginKept && windowEnds && mPhaseWindowMinUs < kEnoughWaitUs)
    {
        mMarginKept = true;
        mJitter.setMargin(mJitter.frameSpan());
    }
    else if (!windowEnds)
        return;
    mPhaseFirstWindow = false;
    mPhaseWindowMinUs = ~std::uint64_t{0};
    mPhaseWindowGets = 0;
}

void Channel::onRtcp(const std::uint8_t* data, std::size_t length, std::uint64_t nowMs)
{
    RtcpInfo info;
    if (!parseRtcp(data, length, info))
        return;
    std::lock_guard<std::mutex> lock(rxMutex);
    if (info.hasSenderInfo)
    {
        mRemoteSrMiddle = ntpMiddle(info.senderInfo.ntp);
        mRemoteSrArrivalMs = nowMs;
    }
    for (const ReportBlock& block : info.reports)
        if (block.ssrc == mSsrc)
        {
            int rtt = roundTripMs(block, ntpNow());
            if (rtt >= 0)
                mRtt = rtt;
            peerLossPercent.store((block.fractionLost * 100 + 128) / 256);
        }
}

void Channel::decodeFrame()
{
    if (mJitterActive && !mDropFrame && !mShrinkPending && mJitter.takeShrink())
    {
        mShrinkPending = true;
        mShrinkWaited = 0;
    }
    const std::size_t start = mDecoded.size();
    const bool filler = decodeNext();
    if (!mShrinkPending)
        return;
    if (!mJitterActive)
    {
        mShrinkPending = false;
        return;
    }
    // Skipped only while the next frame is already here, so that nothing
    // needs concealing.
    const bool ready = mJitter.hasSurplus();
    const bool quiet = filler || isQuiet(mDecoded.data() + start, mDecoded.size() - start);
    if (!(ready && quiet) && ++mShrinkWaited < kShrinkWaitFrames)
        return;
    if (!ready)
    {
        mShrinkPending = false;
        return;
    }
    // Give the frame back: this one is not played, the next takes its place.
    // A pause is cut where there is one; where speech goes on too long for
    // that, the cut is blended over a few milliseconds so that it does not
    // click.
    mShrinkPending = false;
    std::vector<std::int16_t> skipped(mDecoded.begin() + static_cast<std::ptrdiff_t>(start), mDecoded.end());
    mDecoded.resize(start);
    decodeNext();
    const std::size_t blend = std::min({skipped.size(), mDecoded.size() - start, kShrinkBlendSamples});
    for (std::size_t i = 0; i < blend; ++i)
    {
        const double w = static_cast<double>(i + 1) / static_cast<double>(blend + 1);
        std::int16_t& next = mDecoded[start + i];
        next = static_cast<std::int16_t>(std::lround(skipped[i] * (1 - w) + next * w));
    }
}

bool Channel::decodeNext()
{
    if (!mJitterActive || mJitterClock <= 0)
    {
        mDecoded.insert(mDecoded.end(), kFrameSamples, 0);
        return true;
    }
    const std::uint32_t frameSpan = mJitter.frameSpan();
    const int engineSamples = static_cast<int>(static_cast<std::uint64_t>(frameSpan) * kEngineRate / mJitterClock);
    std::vector<std::uint8_t>& data = mPacket;
    std::uint32_t tag = 0;
    std::uint32_t span = 0;
    if (mDropFrame)
    {
        // The margin just went: the buffer does not shorten its delay by
        // itself, so one frame is skipped here. It still goes through its
        // decoder, which must not miss a packet of the stream.
        mDropFrame = false;
        if (mJitter.get(data, tag, span) == JitterBuffer::Result::Packet)
        {
            std::int16_t skipped[5760];
            if (Decoder* decoder = decoderFor(static_cast<int>(tag)))
                decoder->decode(data.data(), static_cast<int>(data.size()), skipped, 5760);
        }
        mJitter.tick();
    }
    JitterBuffer::Result r = mJitter.get(data, tag, span);
    mJitter.tick();
    mUnplayedCount = 0;
    trackArrivalPhase();

    auto appendNoise = [&] {
        std::vector<std::int16_t> noise(static_cast<std::size_t>(engineSamples));
        mNoise.generate(noise.data(), engineSamples);
        mDecoded.insert(mDecoded.end(), noise.begin(), noise.end());
        return true;
    };
    auto appendCodec = [&](const CodecFormat& format, const std::int16_t* samples, int count) {
        mRxResampler.setRates(format.sampleRate, kEngineRate);
        mRxResampler.process(samples, count, mDecoded);
    };
    auto conceal = [&] {
        if (mInNoise)
            return appendNoise();
        if (!mLastFormat)
        {
            mDecoded.insert(mDecoded.end(), static_cast<std::size_t>(engineSamples), 0);
            return true;
        }
        int count = codecSamples(*mLastFormat, static_cast<int>(frameSpan));
        std::vector<std::int16_t> filler(static_cast<std::size_t>(count));
        for (auto& [pt, decoder] : mDecoders)
        {
            auto known = mRxPayloads.find(pt);
            if (decoder && known != mRxPayloads.end() && known->second == mLastFormat)
            {
                decoder->conceal(filler.data(), count);
                break;
            }
        }
        appendCodec(*mLastFormat, filler.data(), count);
        return true;
    };

    if (r != JitterBuffer::Result::Packet)
        return conceal();
    int pt = static_cast<int>(tag);
    if (pt == mRxCnPayloadType)
    {
        mNoise.setLevel(data.empty() ? 127 : data[0]);
        mInNoise = true;
        return appendNoise();
    }
    Decoder* decoder = decoderFor(pt);
    if (!decoder)
        return conceal();
    const CodecFormat& format = *mRxPayloads[pt];
    std::int16_t out[5760];
    int n = decoder->decode(data.data(), static_cast<int>(data.size()), out, 5760);
    if (n < 0)
        return conceal();
    mInNoise = false;
    mLastFormat = &format;
    appendCodec(format, out, n);
    return false;
}

void Channel::pullPlayout(std::int16_t* out)
{
    std::lock_guard<std::mutex> lock(rxMutex);
    while (static_cast<int>(mDecoded.size()) < kFrameSamples)
    {
        std::size_t before = mDecoded.size();
        decodeFrame();
        if (mDecoded.size() == before)
            mDecoded.insert(mDecoded.end(), static_cast<std::size_t>(kFrameSamples) - before, 0);
    }
    std::copy(mDecoded.begin(), mDecoded.begin() + kFrameSamples, out);
    mDecoded.erase(mDecoded.begin(), mDecoded.begin() + kFrameSamples);
    if (mDetectInBand && mDetector)
    {
        std::vector<std::int16_t> narrow;
        mTo8k.process(out, kFrameSamples, narrow);
        mDetector->process(narrow.data(), static_cast<int>(narrow.size()));
        for (int e; (e = mDetector->next()) >= 0;)
            if (mEvents.size() < 256)
                mEvents.push_back(DtmfEvent{e, true});
    }
}

void Channel::resetReceiver()
{
    std::lock_guard<std::mutex> lock(rxMutex);
    mDecoded.clear();
    mInNoise = false;
    mRxResampler.reset();
    // What the buffer held when playout last took a frame belongs to that
    // playout: it is stale now. Packets that came since are the start of what
    // the far end says (its first words often come before playout starts),
    // and a predicting decoder (GSM) that misses them stays out of step with
    // the encoder for as long as the sound is steady. The buffer starts from
    // the latest of them, as much as it would hold had it been playing (the
    // frame taken and one of margin); older ones would only add delay and go
    // through the decoder unplayed, so that its history is whole.
    if (mJitterActive && mUnplayedCount > 0)
    {
        const std::uint32_t span = mJitter.frameSpan();
        // Timestamps as offsets from the latest arrival's: they wrap, and a
        // peer may send any.
        const std::uint32_t latest = mUnplayed[(mUnplayedFirst + mUnplayedCount - 1) % kUnplayedPackets].timestamp;
        std::array<std::pair<std::int32_t, const Unplayed*>, kUnplayedPackets> order{};
        for (std::size_t i = 0; i < mUnplayedCount; ++i)
        {
            const Unplayed& u = mUnplayed[(mUnplayedFirst + i) % kUnplayedPackets];
            order[i] = {static_cast<std::int32_t>(u.timestamp - latest), &u};
        }
        const auto end = order.begin() + static_cast<std::ptrdiff_t>(mUnplayedCount);
        std::stable_sort(order.begin(), end, [](const auto& a, const auto& b) { return a.first < b.first; });
        const std::int64_t newest = (end - 1)->first;
        const std::int64_t window = 2 * static_cast<std::int64_t>(span);
        std::vector<const Unplayed*> kept;
        for (auto it = order.begin(); it != end; ++it)
        {
            const Unplayed& u = *it->second;
            if (newest - it->first < window)
            {
                kept.push_back(&u);
                continue;
            }
            Decoder* decoder = decoderFor(u.payloadType);
            if (!decoder)
                continue; // comfort noise, or a payload no longer received
            std::int16_t unplayed[5760];
            if (decoder->decode(u.data.data(), static_cast<int>(u.length), unplayed, 5760) >= 0)
                mLastFormat = mRxPayloads[u.payloadType];
        }
        restartJitter(span, mJitterClock);
        for (const Unplayed* u : kept)
        {
            mJitter.put(u->data.data(), u->length, u->timestamp, u->span, u->sequence,
                        static_cast<std::uint32_t>(u->payloadType));
        }
    }
    else
    {
        mJitterActive = false;
        mUnplayedCount = 0;
    }
    // A detector (and the library it needs) only for a channel that listens
    // for in-band DTMF as it starts to play, made here on the owner's thread
    // rather than by the audio thread.
    if (mDetectInBand && !mDetector)
        mDetector = std::make_unique<DtmfDetector>();
}

bool Channel::nextDtmf(DtmfEvent& event)
{
    std::lock_guard<std::mutex> lock(rxMutex);
    if (mEvents.empty())
        return false;
    event = mEvents.front();
    mEvents.pop_front();
    return true;
}

void Channel::statistics(RtcpStatistics& stats)
{
    stats = RtcpStatistics{};
    {
        std::lock_guard<std::mutex> lock(rxMutex);
        stats.fractionLost = mStats.fractionLost(mStatsInterval);
        stats.cumulativeLost = static_cast<std::uint32_t>(std::max(0, mStats.cumulativeLost()));
        stats.extendedMax = mStats.started() ? mStats.extendedMax() : 0;
        stats.jitter = mStats.jitter();
        stats.rtt = mRtt;
    }
    stats.bytesSent = static_cast<std::int32_t>(bytesSent.load());
    stats.packetsSent = static_cast<std::int32_t>(packetsSent.load());
    stats.bytesReceived = static_cast<std::int32_t>(bytesReceived.load());
    stats.packetsReceived = static_cast<std::int32_t>(packetsReceived.load());
}

std::uint64_t Channel::serviceRtcp(std::uint64_t nowMs)
{
    constexpr std::uint64_t kIdle = ~std::uint64_t{0};
    bool active = external.load() ? sending.load() : (sending.load() || listening.load());
    if (!rtcpEnabled.load() || !active)
    {
        nextRtcpMs = 0;
        return kIdle;
    }
    const int interval = std::max(50, rtcpIntervalMs.load());
    if (nextRtcpMs == 0)
    {
        // The first report goes out early so that the round trip is known soon.
        nextRtcpMs = nowMs + static_cast<std::uint64_t>(std::min(1000, interval));
        return nextRtcpMs;
    }
    if (nowMs < nextRtcpMs)
        return nextRtcpMs;

    std::string name;
    {
        std::lock_guard<std::mutex> lock(txMutex);
        name = cname;
    }
    SenderInfo sr;
    bool haveSr = sending.load() && packetsSent.load() > 0;
    if (haveSr)
    {
        sr.ntp = ntpNow();
        sr.rtpTimestamp = mLastTimestamp.load();
        sr.packets = packetsSent.load();
        sr.octets = bytesSent.load();
    }
    ReportBlock block;
    bool haveBlock = false;
    {
        std::lock_guard<std::mutex> lock(rxMutex);
        if (mHaveRemote && mStats.started())
        {
            haveBlock = true;
            block.ssrc = mRemoteSsrc;
            block.fractionLost = mStats.fractionLost(mRtcpInterval);
            block.cumulativeLost = mStats.cumulativeLost();
            block.extendedMax = mStats.extendedMax();
            block.jitter = mStats.jitter();
            if (mRemoteSrArrivalMs != 0)
            {
                block.lastSr = mRemoteSrMiddle;
                // An SR handed in by another thread after `nowMs` was read
                // has just arrived.
                const std::uint64_t heldMs = nowMs > mRemoteSrArrivalMs ? nowMs - mRemoteSrArrivalMs : 0;
                block.delaySinceSr = static_cast<std::uint32_t>((heldMs << 16) / 1000);
            }
        }
    }
    // Room for SR, one report block and the longest CNAME (255 bytes).
    std::uint8_t packet[512];
    std::size_t n = buildRtcp(packet, sizeof packet, mSsrc, haveSr ? &sr : nullptr, haveBlock ? &block : nullptr,
                              name.empty() ? std::string("vemvox") : name);
    if (n > 0)
        sendOut(true, packet, n);
    // Spread reports over 0.5 to 1.5 intervals (RFC 3550 section 6.3.1).
    std::uint32_t jitter = vx::randomWord() % static_cast<std::uint32_t>(interval);
    nextRtcpMs = nowMs + static_cast<std::uint64_t>(interval / 2) + jitter;
    return nextRtcpMs;
}

} // namespace vx::voice
