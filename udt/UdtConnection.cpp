/*
 * Carries one reliable byte-stream connection over UDP: it agrees sizes and sequence numbers in a
 * handshake, then moves file data with acknowledgements, loss reports and rate control. A
 * connection is opened first and then either listens, connects, or responds to a request; the last
 * two build the buffers before they start the receiver thread, and the first sendfile starts the
 * sender thread. The receiver thread reads packets, runs the ACK, NAK and expiry timers, and
 * steers the sender through the shared interval, window and loss list. Locks are taken in the
 * order connection, send, receive, buffer, and close joins the threads before it frees what they
 * use.
 */
#include "udt/UdtConnection.h"

#include "base/Random.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <system_error>
#include <vector>

namespace {

// Pacing intervals and timer deadlines are kept in ticks, round trips in microseconds; this factor
// must be applied wherever the two meet.
constexpr std::uint64_t kTpu = UdtTimer::kTicksPerMicrosecond;
// Slowest pacing a peer's loss reports can push the sender to: one packet a second.
constexpr std::uint64_t kMaxIntervalTicks = 1000000 * kTpu;

// Turns bytes of room into a packet count, with a partly filled last packet counted whole: 3000
// bytes at 1464 each give (3000 + 1463) / 1464 = 3. A divisor of zero or less gives 0 instead of a
// division fault.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b)
{
    return b <= 0 ? 0 : (a + b - 1) / b;
}

// Saturates instead of wrapping, so a 64-bit counter or time that outgrew a 32-bit field reads as
// the largest value and not as a negative one.
std::int32_t clamp32(std::int64_t v)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// A thread that can't be created surfaces as the library's own exception, with the caller's error
// pair and the system's code, so callers need to handle just one exception type.
std::thread startThread(void (UdtConnection::*body)(), UdtConnection* self, int major, int minor)
{
    try
    {
        return std::thread(body, self);
    }
    catch (const std::system_error& e)
    {
        throw CUDTException(major, minor, e.code().value());
    }
}

// Accepts a thread that never started or was already joined. A thread can't join itself, so when
// this runs on the very thread it is given, the thread is detached instead.
void joinThread(std::thread& t)
{
    if (!t.joinable())
        return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

// Compares field by field, since padding and the IPv6 flow and scope fields may differ between two
// names of one endpoint. Families other than IPv4 and IPv6 never match.
bool sameEndpoint(const sockaddr* a, const sockaddr* b)
{
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
    {
        auto* x = reinterpret_cast<const sockaddr_in*>(a);
        auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6)
    {
        auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

// A handshake this end can act on: our version, a sequence number in range,
// and sizes within what the library can hold.
bool acceptableHandshake(const UdtHandshake& h)
{
    // These values later set the payload size and the capacity of the loss lists, so they must be
    // bounded before either side of the handshake stores them.
    return h.version == kUdtProtocolVersion && UdtSeq::valid(h.initialSequence) &&
           h.segmentSize >= UdtConnection::kMinSegmentSize && h.segmentSize <= UdtConnection::kMaxSegmentSize &&
           h.flightFlagSize >= 1 && h.flightFlagSize <= UdtConnection::kMaxFlightFlagSize;
}

// Runs one operation on a file stream; a failure (flag or exception) becomes
// the file error 4000 + minor, carrying errno when the operation set one.
template <typename Op>
void streamStep(std::ios& stream, int minor, Op op)
{
    // Cleared first, so that an errno left by some earlier call isn't reported as the cause of
    // this failure.
    errno = 0;
    try
    {
        op();
    }
    catch (const std::ios_base::failure&)
    {
        throw CUDTException(4, minor, -1);
    }
    // A stream with exceptions switched off reports a failure through its flags alone, so they are
    // tested as well.
    if (!stream)
        throw CUDTException(4, minor, -1);
}

void announce(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    // Flushed because stdout is block-buffered when it goes to a pipe or a file, and the line
    // would otherwise stay unseen for long.
    std::fflush(stdout);
}

} // namespace

// ---------------------------------------------------------------- auto event

void UdtAutoEvent::signal()
{
    {
        // The flag is set under the mutex, so a waiter can't test it, miss the change and then
        // fall asleep. It also keeps a signal that arrives before anyone waits; several such
        // signals count as one.
        std::lock_guard<std::mutex> lock(mMutex);
        mSignalled = true;
    }
    mCondition.notify_one();
}

// Returns true when a signal came, before or during the wait, and false on time-out. The flag is
// consumed on the way out, so each signal releases one wait.
bool UdtAutoEvent::wait(std::chrono::microseconds timeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    bool got = mCondition.wait_for(lock, timeout, [this] { return mSignalled; });
    mSignalled = false;
    return got;
}

// ------------------------------------------------------ construction, options

UdtConnection::UdtConnection()
{
    // A starting seed; processNak seeds again from the send sequence at each new loss event.
    mDecreaseRandom.seed(1);
}

// Copies the listener's options and its round-trip estimate, but no socket and no session state.
// The result is still closed: it must be opened and then given the request through respond. The
// packet and payload sizes aren't copied because opening derives them from the segment size.
std::shared_ptr<UdtConnection> UdtConnection::makeAccepted(const UdtConnection& l)
{
    auto c = std::make_shared<UdtConnection>();
    c->mSocketType = l.mSocketType;
    c->mFamily = l.mFamily;
    c->mSegmentSize = l.mSegmentSize.load();
    c->mSendBlocking = l.mSendBlocking.load();
    c->mReceiveBlocking = l.mReceiveBlocking.load();
    c->mFlightFlagSize = l.mFlightFlagSize;
    c->mSendBufferLimit = l.mSendBufferLimit;
    c->mReceiveBufferLimit = l.mReceiveBufferLimit;
    c->mLinger = l.mLinger;
    c->mUdpSendBuffer = l.mUdpSendBuffer;
    c->mUdpReceiveBuffer = l.mUdpReceiveBuffer;
    c->mReserved10 = l.mReserved10;
    c->mReserved11 = l.mReserved11;
    c->mRtt = l.mRtt.load();
    c->mRttVar = l.mRttVar.load();
    return c;
}

UdtConnection::~UdtConnection()
{
    // Without release, so data still queued may go out within the linger time. For a connection
    // that was never opened, or is closed already, this returns at once.
    close(false);
}

void UdtConnection::setOption(UdtOption option, const void* value, int /*length*/)
{
    // All three locks are held, in the order close takes them, so no option changes while a
    // sendfile or recv is running.
    std::lock_guard<std::recursive_mutex> c(mConnectionLock);
    std::lock_guard<std::recursive_mutex> s(mSendLock);
    std::lock_guard<std::recursive_mutex> r(mReceiveLock);
    if (value == nullptr)
        throw CUDTException(5, 3, 0);
    auto asInt = [value] {
        // Copied bytewise, as the caller's pointer need not be aligned for an integer. The length
        // argument is ignored, so the value must be as large as the option's type.
        std::int32_t v;
        std::memcpy(&v, value, sizeof v);
        return v;
    };
    // Looks at the first byte alone; any non-zero value there means true.
    auto asBool = [value] { return *static_cast<const unsigned char*>(value) != 0; };
    auto beforeOpen = [this] {
        if (mOpened)
            throw CUDTException(5, 1, 0);
    };

    switch (option)
    {
    case UdtOption::MaxSegmentSize:
    {
        beforeOpen();
        std::int32_t v = asInt();
        // Below 37 no payload byte is left; above 65535 no UDP datagram carries
        // the packet; a receive buffer must hold 16 packets.
        if (v < kMinSegmentSize || v > kMaxSegmentSize ||
            mReceiveBufferLimit < static_cast<std::int64_t>(v - 28) * 16)
            throw CUDTException(5, 3, 0);
        // The three sizes move together: a segment of 1500 gives a packet of 1472 and a payload of
        // 1464.
        mSegmentSize = v;
        mPacketSize = v - 28;
        mPayloadSize = v - 36;
        break;
    }
    case UdtOption::SendBlocking: mSendBlocking = asBool(); break;
    case UdtOption::ReceiveBlocking: mReceiveBlocking = asBool(); break;
    case UdtOption::FlightWindow:
    {
        // May still change after opening, but not once connected: by then the peer has been told
        // this value and the receive lists are sized by it.
        if (mConnected)
            throw CUDTException(5, 2, 0);
        std::int32_t v = asInt();
        if (v < 1)
            throw CUDTException(5, 3, -1);
        if (v > kMaxFlightFlagSize)
            throw CUDTException(5, 3, 0);
        mFlightFlagSize = v;
        break;
    }
    case UdtOption::SendBufferBytes:
    {
        beforeOpen();
        std::int32_t v = asInt();
        if (v <= 0)
            throw CUDTException(5, 3, 0);
        mSendBufferLimit = v;
        break;
    }
    case UdtOption::ReceiveBufferBytes:
    {
        beforeOpen();
        std::int32_t v = asInt();
        // The counterpart of the test under MaxSegmentSize: whichever of the two options is set
        // second is checked against the first. With a segment of 1500 the least buffer is 1472 *
        // 16 = 23552 bytes.
        if (v < static_cast<std::int64_t>(mSegmentSize - 28) * 16)
            throw CUDTException(5, 3, 0);
        mReceiveBufferLimit = v;
        break;
    }
    // Allowed at any time, since the linger setting is read when the connection closes.
    case UdtOption::Linger: std::memcpy(&mLinger, value, sizeof mLinger); break;
    case UdtOption::UdpSendBuffer:
        beforeOpen();
        mUdpSendBuffer = asInt();
        break;
    case UdtOption::UdpReceiveBuffer:
        beforeOpen();
        mUdpReceiveBuffer = asInt();
        break;
    case UdtOption::Reserved10:
        beforeOpen();
        mReserved10 = asInt();
        break;
    case UdtOption::Reserved11:
        beforeOpen();
        mReserved11 = asInt();
        break;
    default: throw CUDTException(5, 0, 0);
    }
}

// ------------------------------------------------------------------- opening

void UdtConnection::initialiseOnOpen()
{
    // Gives every field of a session its starting value before a channel exists. The sequence
    // numbers set here are placeholders: drawInitialSequence and setUpConnected replace them once
    // the handshake runs.
    int mss = mSegmentSize;
    mPacketSize = mss - 28;
    mPayloadSize = mss - 36;
    mClosing = false;
    mShutdownReceived = false;
    mBroken = false;
    mListening = false;
    mExpiryCount = 1;
    mIsn = 0;
    mPeerIsn = 0;
    mLossFlag = false;
    mLastRateControlUs = UdtTimer::clockMicros();
    // The last number sent or received stands one before the first one to come, so that "the next
    // number equals the last ACK" means nothing is in flight.
    mSendCurrent = -1;
    mReceiveCurrent = -1;
    mLastDecreaseSeq = -1;
    mSendLastAck = 0;
    // One packet per microsecond, which is practically no pacing; loss reports and the first
    // capacity estimate change it later.
    mInterval = kTpu;
    mLastDecreaseInterval = kTpu;
    mReadState = ReadState::None;
    mPeerFlowWindow = 16;
    mFlowWindow = 16;
    // This end's own value stands in until the handshake brings the peer's.
    mPeerFlightFlagSize = mFlightFlagSize;
    mLastDataRelease = 0;
    mReceiveLastAck = 0;
    mReceiveLastAckAck = 0;
    mNextExpected = 0;
    mLastAckTimeUs = 0;
    mNakCount = 0;
    // Must not be 0, as processNak takes a remainder by it.
    mDecreaseDivisor = 1;
    mAvgNakCount = 1;
    mCapacity = 1;
    mRateSlowStart = true;
    mWindowSlowStart = true;
    mFreeze = false;
    mAckNumber = 0;
    mHandleCounter = static_cast<std::int32_t>(0xC0000000u);
    mStartTime = UdtTimer::clock();
    mStartUs = mStartTime.seconds * 1000000 + mStartTime.microseconds;
    mIntervalStartUs = mStartUs;
    for (Counters* c : {&mCount, &mTotal})
    {
        c->sent = 0;
        c->received = 0;
        c->sendLoss = 0;
        c->receiveLoss = 0;
        c->retrans = 0;
        c->ackSent = 0;
        c->ackReceived = 0;
        c->nakSent = 0;
        c->nakReceived = 0;
    }
}

template <typename Attach>
void UdtConnection::openChannel(Attach attach)
{
    // The new channel stays local until attach succeeds. If attach throws, mChannel and mOpened
    // are as before, and the half-made channel is destroyed.
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    if (mOpened)
        throw CUDTException(5, 0, 0);
    initialiseOnOpen();
    auto channel = std::make_unique<UdtChannel>(mFamily);
    // Buffer sizes go in before attach, because the channel applies its options while it opens or
    // adopts the socket.
    channel->setUdpSendBuffer(mUdpSendBuffer);
    channel->setUdpReceiveBuffer(mUdpReceiveBuffer);
    attach(*channel);
    mChannel = std::move(channel);
    mOpened = true;
}

void UdtConnection::open(const sockaddr* local)
{
    openChannel([local](UdtChannel& c) { c.open(local); });
}

void UdtConnection::open(std::shared_ptr<UdtUdpSocket> socket)
{
    // The lambda runs once, inside this call, so moving out of the captured parameter is sound.
    openChannel([&socket](UdtChannel& c) { c.adopt(std::move(socket)); });
}

std::shared_ptr<UdtUdpSocket> UdtConnection::udpSocket() const
{
    return mChannel ? mChannel->udpSocket() : nullptr;
}

void UdtConnection::plugTransport(UDT_transport* transport)
{
    // Has no effect before open, as there is no channel to plug into. The sender, receiver and
    // hole-punch threads look at the transport when they start, so it belongs between open and
    // connect, respond or listen.
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    if (mChannel)
        mChannel->plug(transport);
}

UDT_transport* UdtConnection::channelTransport() const
{
    return mChannel ? mChannel->transport() : nullptr;
}

bool UdtConnection::ownAddress(sockaddr* out) const
{
    return mChannel && mChannel->ownAddress(out);
}

bool UdtConnection::peerAddress(sockaddr* out) const
{
    return mChannel && mChannel->peerAddress(out);
}

void UdtConnection::drawInitialSequence()
{
    std::uint32_t r = 0;
    // A connection without a random starting number isn't attempted: failure here ends the connect
    // or respond call.
    if (!vx::randomBytes(&r, sizeof r))
        throw CUDTException(1, 0, 0);
    // The mask keeps the result within 0 to kMax - 1.
    std::int32_t isn = static_cast<std::int32_t>(r & (UdtSeq::kMax - 1));
    // Sets every sending mark to match: the last ACK and the oldest kept data are at the first
    // number, and the last sent is one before it. sendOne counts packets in flight from these, so
    // they must be set before data moves.
    mIsn = isn;
    mSendLastAck = isn;
    mLastDataRelease = isn;
    mSendCurrent = UdtSeq::dec(isn);
    mLastDecreaseSeq = UdtSeq::dec(isn);
}

void UdtConnection::setUpConnected(std::int32_t peerIsn)
{
    // Runs after the handshake settled the segment size, which may have dropped below this end's
    // own, so the payload size is derived again before anything is sized by it.
    int mss = mSegmentSize;
    mPacketSize = mss - 28;
    mPayloadSize = mss - 36;
    int payload = mPayloadSize;
    mPeerIsn = peerIsn;
    // Both ACK marks start equal, which means no ACK is waiting for the peer's confirmation.
    mReceiveLastAck = peerIsn;
    mReceiveLastAckAck = peerIsn;
    mNextExpected = peerIsn;
    mReceiveCurrent = UdtSeq::dec(peerIsn);
    // The first number for which the receive buffer has no room; receiverTimers sends an early ACK
    // when arrivals reach it.
    mFlowLimit = UdtSeq::add(peerIsn, ceilDiv(mReceiveBufferLimit, payload));
    // Before its first ACK the peer is held to what its handshake said it
    // takes in flight; more would be dropped unseen and never reported lost.
    mPeerFlowWindow = std::min(mPeerFlowWindow.load(), mPeerFlightFlagSize.load());

    std::int64_t now = UdtTimer::clockMicros();
    // The threads use these objects without null tests, so all of them must exist before
    // startReceiver. mSenderWindow is the exception and comes with the sender thread.
    mTimer = std::make_unique<UdtTimer>();
    mSendBuffer = std::make_unique<UdtSendBuffer>();
    mReceiveBuffer = std::make_unique<UdtReceiveBuffer>(mReceiveBufferLimit);
    mSendLoss = std::make_unique<UdtSendLossList>(2 * mPeerFlightFlagSize.load());
    mReceiveLoss = std::make_unique<UdtReceiveLossList>(mFlightFlagSize);
    mIrregular = std::make_unique<UdtIrregularPacketList>(mFlightFlagSize);
    mAckWindow = std::make_unique<UdtAckWindow>();
    mReceiverWindow = std::make_unique<UdtPacketTimeWindow>(kProbeWindow, now);
    // Holds one packet when chooseTarget finds no place for it in the receive buffer.
    mScratch = std::make_unique<char[]>(static_cast<std::size_t>(payload));
}

void UdtConnection::startReceiver()
{
    mReceiverThread = startThread(&UdtConnection::receiverLoop, this, 1, 3);
}

void UdtConnection::startSender()
{
    // Called by the first sendfile, so an end that just receives has neither a sender thread nor a
    // send window; rateControl and sendOne therefore test the window for null. It is made before
    // the thread that fills it.
    mSenderWindow = std::make_unique<UdtPacketTimeWindow>(kArrivalWindow, UdtTimer::clockMicros());
    mSenderThread = startThread(&UdtConnection::senderLoop, this, 7, 0);
}

// ------------------------------------------------------------- handshaking

void UdtConnection::connect(const sockaddr* peer)
{
    // The lock is held for the whole exchange, which can last about 30 seconds. close can't get in
    // meanwhile, so it leaves its wish in mCloseRequested, which is tested here and on every pass.
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    if (mCloseRequested)
        throw CUDTException(2, 1, 0);
    if (!mOpened)
        throw CUDTException(5, 0, 0);
    if (mListening || mConnected)
        throw CUDTException(5, 2, 0);

    mResponder = false;
    drawInitialSequence();
    UdtHandshake request;
    request.initialSequence = mIsn;
    request.segmentSize = mSegmentSize;
    request.flightFlagSize = mFlightFlagSize;
    std::int32_t words[4];
    request.toWords(words);
    UdtPacket req;
    req.makeControl(UdtControlType::Handshake, 0, words, kUdtHandshakeSize);

    const bool viaTransport = mChannel->transport() != nullptr;
    // At least as large as a handshake, because with the smallest segments a payload buffer would
    // be too short to receive the answer.
    std::vector<char> buffer(static_cast<std::size_t>(std::max(mPayloadSize.load(), kUdtHandshakeSize)));
    std::int64_t start = UdtTimer::clockMicros();
    mChannel->sendTo(req, peer);
    UdtHandshake answer;
    for (;;)
    {
        UdtPacket resp;
        resp.payload = buffer.data();
        resp.length = static_cast<int>(buffer.size());
        sockaddr_storage from{};
        mChannel->recvFrom(resp, reinterpret_cast<sockaddr*>(&from));
        // Only the peer we asked may answer: anyone else's handshake is ignored.
        if (resp.length > 0 && resp.isControl() && resp.type() == UdtControlType::Handshake &&
            (viaTransport || sameEndpoint(reinterpret_cast<sockaddr*>(&from), peer)) && answer.fromPacket(resp) &&
            acceptableHandshake(answer) && answer.segmentSize <= mSegmentSize)
            break;
        // Each pass waits for a datagram at most about 100 ms: a close
        // meanwhile ends the attempt that soon.
        if (mCloseRequested)
            throw CUDTException(2, 1, 0);
        // Gives up after 30 seconds without a usable answer. Until then the request is sent again
        // on each pass, as either the request or its answer may have been lost.
        if (UdtTimer::clockMicros() - start > 30000000)
            throw CUDTException(1, 1, 0);
        mChannel->sendTo(req, peer);
    }
    if (mCloseRequested)
        throw CUDTException(2, 1, 0);

    // The UDP socket is tied to the peer after a valid answer; until then the source of each
    // datagram is compared by hand.
    mChannel->connect(peer);
    // The answer may lower the size but not raise it. If this end offered 1500 and the peer
    // answers 1400, both work with 1400, a payload of 1364. It must be stored before
    // setUpConnected derives the sizes from it.
    mSegmentSize = answer.segmentSize;
    mPeerFlightFlagSize = answer.flightFlagSize;
    setUpConnected(answer.initialSequence);
    startReceiver();
    // Set last, so an exception while setting up or starting the thread leaves the connection
    // unconnected.
    mConnected = true;
    announce("created a connection with peer");
}

void UdtConnection::respond(const sockaddr* peer, const UdtHandshake& request)
{
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    if (!mOpened)
        throw CUDTException(5, 0, 0);
    if (!acceptableHandshake(request))
        throw CUDTException(1, 2, 0);
    mResponder = true;
    // The smaller segment size wins: with 1400 here and 1500 asked the answer says 1400; with 1500
    // here and 1400 asked this end comes down to 1400.
    UdtHandshake answer = request;
    if (mSegmentSize < request.segmentSize)
        answer.segmentSize = mSegmentSize;
    else
        mSegmentSize = request.segmentSize;
    mPeerFlightFlagSize = request.flightFlagSize;
    // The flight size isn't negotiated. Each end announces what it can take, and the other keeps
    // that as its upper limit.
    answer.flightFlagSize = mFlightFlagSize;
    // The channel must be connected before sendControl, which sends without naming an address.
    mChannel->connect(peer);
    drawInitialSequence();
    answer.initialSequence = mIsn;
    std::int32_t words[4];
    answer.toWords(words);
    // Should this answer get lost, the client repeats its request and answerAgain sends the same
    // values once more.
    sendControl(UdtControlType::Handshake, 0, words, kUdtHandshakeSize);
    setUpConnected(request.initialSequence);
    startReceiver();
    mConnected = true;
    announce("created a connection with peer");
}

void UdtConnection::onRepeatedRequest(const UdtHandshake& request)
{
    // For callers on other threads. The receiver thread calls answerAgain directly instead: close
    // holds this lock while it joins that thread, so taking it there would deadlock.
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    if (mOpened && mConnected && !mClosing)
        answerAgain(request);
}

void UdtConnection::answerAgain(const UdtHandshake& request)
{
    // Only while nothing has flowed: the client is still waiting for an answer.
    if (!mResponder || request.initialSequence != mPeerIsn || mPeerIsn != UdtSeq::inc(mReceiveCurrent) ||
        mIsn != mSendLastAck)
        return;
    // Built from the stored values, not drawn anew: the client must get the same initial sequence
    // whichever copy of the answer reaches it.
    UdtHandshake answer;
    answer.initialSequence = mIsn;
    answer.segmentSize = mSegmentSize;
    answer.flightFlagSize = mFlightFlagSize;
    std::int32_t words[4];
    answer.toWords(words);
    sendControl(UdtControlType::Handshake, 0, words, kUdtHandshakeSize);
}

// ---------------------------------------------------------------- listening

void UdtConnection::listen(const sockaddr* target, RequestHandler handler)
{
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    if (!mOpened)
        throw CUDTException(5, 0, 0);
    if (mConnected)
        throw CUDTException(5, 2, 0);
    // A second listen is accepted quietly and leaves the first target and handler in force.
    if (mListening)
        return;
    mHasTarget = false;
    std::memset(&mHolePunchTarget, 0, sizeof mHolePunchTarget);
    if (target != nullptr)
    {
        // Reads as many bytes as the socket's family needs, so the target must be an address of
        // that family. A wildcard address counts as no target.
        std::memcpy(&mHolePunchTarget, target, static_cast<std::size_t>(mChannel->addressSize()));
        if (mFamily == AF_INET)
        {
            auto* in = reinterpret_cast<const sockaddr_in*>(&mHolePunchTarget);
            mHasTarget = in->sin_family == AF_INET && in->sin_addr.s_addr != htonl(INADDR_ANY);
        }
        else
        {
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(&mHolePunchTarget);
            mHasTarget = in6->sin6_family == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
        }
    }
    // Stored before the threads start, because listenerLoop calls it without a lock.
    mRequestHandler = std::move(handler);
    mHolePunchThread = startThread(&UdtConnection::holePunchLoop, this, 7, 0);
    try
    {
        mListenerThread = startThread(&UdtConnection::listenerLoop, this, 7, 0);
    }
    catch (...)
    {
        // The first thread already runs, so it is told to stop and joined before the error goes
        // on. mClosing is then cleared again, which leaves the connection open and able to listen
        // once more.
        mClosing = true;
        mTargetCondition.notify_all();
        joinThread(mHolePunchThread);
        mClosing = false;
        throw;
    }
    mListening = true;
}

bool UdtConnection::fromTarget(const sockaddr* source) const
{
    // The address alone: a NAT in front of the peer may give its requests
    // another source port than the one the session negotiated.
    if (!mHasTarget)
        return true;
    auto* t = reinterpret_cast<const sockaddr*>(&mHolePunchTarget);
    if (source->sa_family != t->sa_family)
        return false;
    if (t->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(t)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(source)->sin_addr.s_addr;
    auto* x = reinterpret_cast<const sockaddr_in6*>(t);
    auto* y = reinterpret_cast<const sockaddr_in6*>(source);
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

void UdtConnection::listenerLoop()
{
    std::vector<char> buffer(static_cast<std::size_t>(std::max(mPayloadSize.load(), kUdtHandshakeSize)));
    while (!mClosing)
    {
        UdtPacket p;
        p.payload = buffer.data();
        p.length = static_cast<int>(buffer.size());
        sockaddr_storage from{};
        mChannel->recvFrom(p, reinterpret_cast<sockaddr*>(&from));
        // The wait may have ended because of a close; the handler must not be given a request
        // after that.
        if (mClosing)
            break;
        if (p.length <= 0 || !p.isControl() || p.type() != UdtControlType::Handshake)
            continue;
        UdtHandshake request;
        if (!request.fromPacket(p) || !acceptableHandshake(request))
            continue;
        // A listener told whom to expect answers nobody else (a transport has no
        // source addresses; the tunnel behind it is the peer).
        if (mChannel->transport() == nullptr && !fromTarget(reinterpret_cast<sockaddr*>(&from)))
            continue;
        // The handler runs on this thread, so further requests wait until it returns.
        if (mRequestHandler)
            mRequestHandler(reinterpret_cast<sockaddr*>(&from), request);
    }
}

void UdtConnection::holePunchLoop()
{
    if (mChannel->transport() != nullptr)
        return;
    auto* in = reinterpret_cast<const sockaddr_in*>(&mHolePunchTarget);
    // Without a usable target the thread sends nothing and simply waits for the close.
    bool usable = mHasTarget && in->sin_port != 0; // sin6_port sits at the same offset
    // Held except during the wait. close passes through this mutex after setting mClosing, so the
    // change can't slip between the test and the sleep and leave close waiting out the two
    // seconds.
    std::unique_lock<std::mutex> lock(mTargetMutex);
    while (!mClosing && !mConnected)
    {
        if (usable)
        {
            UdtPacket p;
            p.makeControl(UdtControlType::HolePunch);
            mChannel->sendTo(p, reinterpret_cast<const sockaddr*>(&mHolePunchTarget));
            announce("just for test");
        }
        mTargetCondition.wait_for(lock, std::chrono::milliseconds(2000), [this] { return mClosing.load(); });
    }
}

// ------------------------------------------------------------------ closing

void UdtConnection::releaseWaiters()
{
    // Wakes every thread that may be blocked on this connection. The receiver thread calls it with
    // the buffer lock held, so that lock must not be taken here. The state the waiters test has to
    // be set beforehand.
    mSenderWake.signal();
    {
        // Taken and dropped at once: a sender that has just found no data is either asleep by
        // then, and gets the notification, or hasn't tested the closing flag yet.
        std::lock_guard<std::mutex> lock(mSendDataMutex);
    }
    mSendDataCondition.notify_all();
    mSendBlock.signal();
    mBufferCondition.notify_all();
    if (mTimer)
        mTimer->interrupt();
}

void UdtConnection::close(bool release)
{
    // Set before the lock is requested, since a connect in progress holds that lock and ends early
    // when it sees this flag.
    mCloseRequested = true;
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    if (!mOpened)
        return;
    // Kept because mConnected is cleared below, before the choice whether to send a shutdown.
    bool wasConnected = mConnected;

    // Releasing gives up unsent data at once; keeping the socket lets them go.
    if (mLinger.onoff != 0 && !release)
    {
        // The clock is read in whole seconds, so one is subtracted to avoid stopping early: a
        // linger of 3 waits between 3 and 4 seconds.
        std::int64_t start = UdtTimer::clock().seconds;
        while (mConnected && !mBroken && mSendBuffer && mSendBuffer->size() > 0 &&
               UdtTimer::clock().seconds - start - 1 < static_cast<std::int64_t>(mLinger.seconds))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Applies to a releasing close too, as this protects the peer's view of data that already
    // arrived here.
    if (mLinger.onoff != 0)
        awaitLastAckConfirmed();
    if (release)
        mBroken = true;

    // Not earlier: both loops stop at this flag, and the waits above need them to send data,
    // repeat ACKs and take in the peer's replies.
    mClosing = true;
    mBroken = true;
    {
        // Waiters check their conditions under the buffer lock; taking it here
        // means none of them can miss this wake-up.
        std::lock_guard<std::mutex> b(mBufferLock);
    }
    releaseWaiters();

    if (mListening)
    {
        {
            std::lock_guard<std::mutex> t(mTargetMutex);
        }
        mTargetCondition.notify_all();
        joinThread(mListenerThread);
        joinThread(mHolePunchThread);
        mListening = false;
    }
    // On its way out the receiver thread may send a last ACK, so it is joined while the channel is
    // still open.
    joinThread(mReceiverThread);

    // sendfile starts the sender under the send lock, so the sender thread is
    // only looked at once that lock is held: a sendfile that passed its checks
    // before this close began may still start it, and touching the thread
    // object meanwhile would race with that. sendfile gives the lock up soon,
    // as the connection is broken now.
    std::lock_guard<std::recursive_mutex> s(mSendLock);
    // Interrupted a second time, because the sender may have started, or gone back to its pacing
    // sleep, after the first.
    if (mTimer)
        mTimer->interrupt();
    joinThread(mSenderThread);
    mConnected = false;
    std::lock_guard<std::recursive_mutex> r(mReceiveLock);
    if (mChannel)
    {
        if (release)
        {
            // Sent once both threads have stopped, so no data of this end follows it. A peer that
            // has already shut down isn't told.
            if (!mShutdownReceived && wasConnected)
                sendControl(UdtControlType::Shutdown);
            mChannel->close();
            mChannel.reset();
        }
        else
        {
            // The UDP socket stays open for any connection that shares it; this
            // end lets go of its share.
            mChannel->close();
        }
    }
    {
        // receiveDataSize and perfmon look at the receive buffer under this lock, so it must not
        // vanish while they do.
        std::lock_guard<std::mutex> b(mBufferLock);
        mSendBuffer.reset();
        mReceiveBuffer.reset();
        mSendLoss.reset();
        mReceiveLoss.reset();
        mTimer.reset();
        mIrregular.reset();
        mAckWindow.reset();
        mSenderWindow.reset();
        mReceiverWindow.reset();
        mReadState = ReadState::None;
    }
    mOpened = false;
}

bool UdtConnection::receivedAllUnconfirmed()
{
    std::lock_guard<std::mutex> b(mBufferLock);
    // True when all that arrived is in order and acknowledged, no receive call is waiting or
    // pending, and the newest ACK still lacks its ACK2. Freed buffers count as false.
    return mReceiveBuffer != nullptr && mReadState == ReadState::None && mReceiveBuffer->pendingSize() == 0 &&
           mReceiveLoss->first() < 0 && UdtSeq::newer(mReceiveLastAck, mReceiveLastAckAck);
}

void UdtConnection::awaitLastAckConfirmed()
{
    // A receiving end that shuts down before its peer saw the last ACK leaves
    // the peer with unacknowledged data, and the peer's sendfile reports a
    // failure although the file arrived whole. While an ACK is unconfirmed the
    // receiver thread repeats it (once per round trip while closing, at the
    // 50 ms ACK steps) and the peer answers each with an ACK2: wait for that
    // answer, long enough for several repeats to cross a lossy path (eight at
    // 15 % loss each way all fail once in 30 000), no longer than the linger
    // option allows, and not at all while a receive call still waits for data
    // (closing then cancels the transfer) or once the peer has shut down.
    if (!mConnected || mBroken || !receivedAllUnconfirmed())
        return;
    // Makes sendAck use the shorter repeat time for an unchanged ACK.
    mLingering = true;
    // One ACK step is added, because a repeat that falls due goes out at the next step of the ACK
    // timer.
    const std::int64_t repeatUs = lingerRepeatUs() + kSynUs;
    // The repeats are first clamped between the two fixed bounds and then cut to the linger time,
    // so a linger of 0 seconds means no wait.
    const std::int64_t boundUs =
        std::min(std::clamp(kAckLingerRepeats * repeatUs, kAckLingerMinUs, kAckLingerMaxUs),
                 static_cast<std::int64_t>(mLinger.seconds) * 1000000);
    const std::int64_t start = UdtTimer::clockMicros();
    while (mConnected && !mBroken && UdtTimer::clockMicros() - start < boundUs && receivedAllUnconfirmed())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mLingering = false;
}

void UdtConnection::sendControl(UdtControlType type, std::int32_t info, void* data, int len)
{
    // Uses the connected send, so the channel must already have its peer.
    UdtPacket p;
    p.makeControl(type, info, data, len);
    mChannel->send(p);
}

// ---------------------------------------------------------------- the sender

std::chrono::milliseconds UdtConnection::startPass()
{
    // Through a transport (the tunnel) round trips are long: start from 2 s.
    if (mChannel->transport() == nullptr)
        return std::chrono::milliseconds(5);
    // At 50 ms for kSynUs this is a round trip of 2 s with a variation of 1 s.
    mRtt = 40 * kSynUs;
    mRttVar = 20 * kSynUs;
    return std::chrono::milliseconds(15);
}

void UdtConnection::senderLoop()
{
    // Calling startPass also sets the starting round trip when a transport is in use, so it comes
    // before the loop.
    const auto pause = startPass();
    while (!mClosing)
    {
        std::this_thread::sleep_for(pause);
        if (mClosing)
            break;
        // Taken before the packet is prepared, so the time spent sending counts as part of the
        // pacing interval.
        std::uint64_t entry = UdtTimer::ticks();
        std::uint64_t next = 0;
        switch (sendOne(entry, &next))
        {
        case SendStep::Sent: mTimer->sleepUntil(next); break;
        case SendStep::Again: break;
        // An ACK that opens the window or a loss report signals this; the 1 ms limit bounds the
        // wait.
        case SendStep::WindowFull: mSenderWake.wait(std::chrono::milliseconds(1)); break;
        case SendStep::NoData:
        {
            std::unique_lock<std::mutex> lock(mSendDataMutex);
            // Waits without a time limit, so sendfile must notify after each block and
            // releaseWaiters at the end.
            mSendDataCondition.wait(lock, [this] { return mClosing || mSendBuffer->size() > 0; });
            break;
        }
        }
    }
}

UdtConnection::SendStep UdtConnection::sendOne(std::uint64_t entryTicks, std::uint64_t* nextTicks)
{
    const int payload = mPayloadSize;
    UdtPacket packet;
    bool probeFirst = false;
    char* data = nullptr;
    int len = 0;
    std::int32_t seq;

    // The ACK lock keeps the data alive until they are on the wire: a late ACK
    // may release the block a retransmission is read from.
    std::lock_guard<std::mutex> ack(mAckLock);
    // Lost packets go before new data and aren't held back by the flow window, as they already
    // count as in flight. A negative number means none is waiting.
    seq = mSendLoss->pop();
    if (seq >= 0)
    {
        // A packet older than this was acknowledged after it was listed as lost; its data are gone
        // and need no resend.
        std::int32_t release = mLastDataRelease;
        if (UdtSeq::older(seq, release))
            return SendStep::Again;
        // Packets map to fixed slots of one payload from the oldest kept byte: 10 packets past the
        // release mark at 1464 bytes is offset 14640.
        std::int64_t offset = UdtSeq::distance(release, seq);
        len = mSendBuffer->readAt(&data, offset * payload, payload);
        if (len == 0)
            return SendStep::Again;
        ++mCount.retrans;
    }
    else
    {
        std::int32_t current = mSendCurrent;
        // Counts packets in flight. With the last ACK at 100 and 115 the last sent, the distance
        // from 100 to 116 is 16, which fills a window of 16.
        if (UdtSeq::distance(mSendLastAck, UdtSeq::inc(current)) >= mPeerFlowWindow)
            return SendStep::WindowFull;
        len = mSendBuffer->readNext(&data, payload);
        // Data in the buffer with nothing left to read have all been sent but not acknowledged.
        // The loop must keep going for their losses then, so it may not enter the open-ended wait
        // for new data.
        if (len == 0)
            return mSendBuffer->size() > 0 ? SendStep::Again : SendStep::NoData;
        seq = UdtSeq::inc(current);
        mSendCurrent = seq;
        // A packet at a multiple of the probe interval starts a pair. Retransmissions don't, since
        // their successor isn't the next new packet.
        probeFirst = seq % kProbeInterval == 0;
    }

    std::int64_t now = UdtTimer::clockMicros();
    // The timestamp counts microseconds since opening and wraps after 2^32 of them, about 71
    // minutes.
    packet.makeData(seq, static_cast<std::uint32_t>(now - mStartUs), data, len);
    mChannel->send(packet);
    if (mSenderWindow)
        mSenderWindow->onSend(now);
    ++mCount.sent;

    // The second packet of a probe pair is due at once, so that the gap seen by the receiver
    // reflects the link and not the pacing. Otherwise the next is due one interval after entry,
    // plus one extra 50 ms step if a new loss event set the freeze flag; the exchange makes that
    // pause happen once per event.
    if (probeFirst)
    {
        *nextTicks = UdtTimer::ticks();
    }
    else if (mFreeze.exchange(false))
    {
        *nextTicks = entryTicks + mInterval + kSynUs * kTpu;
    }
    else
    {
        *nextTicks = entryTicks + mInterval;
    }
    return SendStep::Sent;
}

// -------------------------------------------------------------- the receiver

void UdtConnection::resetReceiverTimers()
{
    // The first expiry waits for one ACK step plus one NAK interval, so both get a chance before
    // silence counts.
    mAckIntervalTicks = kSynUs * kTpu;
    mNakIntervalTicks = static_cast<std::uint64_t>(rttBoundUs()) * kTpu;
    std::uint64_t now = UdtTimer::ticks();
    mNextAckTicks = now + mAckIntervalTicks;
    mNextNakTicks = now + mNakIntervalTicks;
    mNextExpiryTicks = now + mAckIntervalTicks + mNakIntervalTicks;
}

void UdtConnection::receiverLoop()
{
    const auto pause = startPass();
    resetReceiverTimers();
    while (!mClosing)
    {
        std::this_thread::sleep_for(pause);
        // Held for the rest of the pass, including the wait for a packet: the place chosen in the
        // receive buffer must stay valid until the packet is processed. The pause before it is the
        // callers' chance to get the lock.
        std::unique_lock<std::mutex> lock(mBufferLock);
        if (mClosing)
            break;
        if (!receiverTimers(UdtTimer::ticks()))
            break;
        bool direct = false;
        UdtPacket packet;
        packet.payload = chooseTarget(&direct);
        packet.length = mPayloadSize;
        mChannel->recv(packet);
        // No packet came; the next pass still runs the timers, so silence is noticed too.
        if (packet.length <= 0)
            continue;
        processPacket(packet, direct);
    }
    std::lock_guard<std::mutex> lock(mBufferLock);
    // Tells the peer about data that arrived since the last ACK step, so it won't take them for
    // lost.
    if (mReceiveBuffer && mReceiveBuffer->dataSize() > 0)
        sendAck();
}

bool UdtConnection::receiverTimers(std::uint64_t now)
{
    // First, because a newly lent caller buffer changes the flow limit tested below.
    serviceCallerBuffer();

    std::int32_t firstLost = mReceiveLoss->first();
    // True when arrivals have used up the room known at the last ACK. With a limit of 200 and no
    // losses, number 199 fills it. Acknowledging at once then moves the limit on without waiting
    // for the timer.
    bool flowFull = firstLost >= 0 ? !UdtSeq::older(firstLost, mFlowLimit)
                                   : !UdtSeq::older(mReceiveCurrent, UdtSeq::dec(mFlowLimit));
    if (now > mNextAckTicks || flowFull)
    {
        sendAck();
        mNextAckTicks = now + mAckIntervalTicks;
    }

    // Repeats reports for packets still missing, in case the first report or the resent packet was
    // lost. The expiry test is skipped in such a pass.
    if (firstLost >= 0 && now > mNextNakTicks)
    {
        sendNak(nullptr, 0);
        mNextNakTicks = now + mNakIntervalTicks;
        return true;
    }

    // Expiry means the peer has been silent too long. It waits while listed losses are still to be
    // resent, since those already keep the sender busy.
    if (now > mNextExpiryTicks && mSendLoss->length() == 0)
    {
        std::int64_t n = mExpiryCount;
        // n * w is roughly the silence so far, as each wait is longer than the last. With a bound
        // of 100 ms, n = 17 gives w = 850 ms and 14.45 s, over 3 s, so the connection is given up;
        // with 2 s it happens at n = 6, where w = 5.05 s and the product is 30.3 s.
        std::int64_t w = (rttBoundUs() * (n - 1)) / 2 + kSynUs;
        if ((n > 16 && n * w > 3000000) || n * w > 30000000)
        {
            mClosing = true;
            mBroken = true;
            releaseWaiters();
            return false;
        }
        // With nothing in flight a keep-alive asks for no resend; otherwise every unacknowledged
        // packet is queued again, since the ACKs or the data may be lost.
        std::int32_t current = mSendCurrent;
        if (UdtSeq::inc(current) == mSendLastAck)
            sendControl(UdtControlType::KeepAlive);
        else
            mSendLoss->insert(mSendLastAck, current);
        if (mSendBuffer->size() > 0)
        {
            mTimer->interrupt();
            mSenderWake.signal();
        }
        ++mExpiryCount;
        mNextExpiryTicks =
            now + static_cast<std::uint64_t>(mExpiryCount * rttBoundUs() + kSynUs) * kTpu;
    }
    return true;
}

void UdtConnection::serviceCallerBuffer()
{
    // recv leaves its request in mReadState, and this thread takes it up between packets, when no
    // packet is being received into the buffer.
    if (mReadState != ReadState::Waiting)
        return;
    if (mReceiveBuffer->read(mReadBuffer, mReadLength))
    {
        mReadState = ReadState::None;
        mBufferCondition.notify_all();
        return;
    }
    // Too little has arrived, so the caller's memory is joined to the receive buffer and later
    // packets can land there directly.
    mReceiveBuffer->registerCallerBuffer(mReadBuffer, mReadLength, -1, mReadRelease);
    std::int64_t moved = mReceiveBuffer->callerMoved();
    mReadState = ReadState::Lent;
    // Counts just what the request still lacks: 14640 bytes wanted and 2928 moved leave 11712, or
    // 8 packets of 1464. The flow test then acknowledges as soon as the request is filled.
    mFlowLimit = UdtSeq::add(mReceiveLastAck, ceilDiv(mReadLength - moved, mPayloadSize));
    // A non-blocking recv is let go now; its memory stays lent and fills later.
    if (!mReceiveBlocking)
    {
        mReadState = ReadState::None;
        mBufferCondition.notify_all();
    }
}

char* UdtConnection::chooseTarget(bool* direct)
{
    // Bets that the next packet is the next expected one and receives it straight into its final
    // place, which saves a copy. processData checks the bet and copies the packet when it was
    // wrong.
    const int payload = mPayloadSize;
    std::int64_t offset = UdtSeq::distance(mReceiveLastAck, mNextExpected);
    // Short packets before this one shift it forward: 3 packets of 1464 with one that carried 1000
    // give 4392 - 464 = 3928.
    std::int64_t byteOffset = offset * payload - mIrregular->bytesBefore(mNextExpected);
    char* place = nullptr;
    *direct = offset < mFlightFlagSize && mReceiveBuffer->place(&place, byteOffset, payload);
    return *direct ? place : mScratch.get();
}

void UdtConnection::processPacket(UdtPacket& packet, bool direct)
{
    std::uint64_t now = UdtTimer::ticks();
    // Any packet proves the peer is alive, so the growing expiry wait starts over.
    mExpiryCount = 1;
    std::uint64_t v = mAckIntervalTicks + static_cast<std::uint64_t>(rttBoundUs()) * kTpu;
    // With data in flight an ordinary packet doesn't postpone the expiry. Just the feedback tested
    // at the end does, so a peer that sends data but no ACKs can't hold back the resend.
    if (UdtSeq::inc(mSendCurrent) == mSendLastAck)
        mNextExpiryTicks = now + v;

    if (!packet.isControl())
    {
        processData(packet, direct);
        return;
    }
    // A control packet received straight into the receive buffer may sit at any
    // byte offset; its words are read from an aligned copy.
    std::vector<std::int32_t> aligned;
    if (reinterpret_cast<std::uintptr_t>(packet.payload) % alignof(std::int32_t) != 0)
    {
        // Rounded up to whole words: 6 bytes need (6 + 3) / 4 = 2. The copy must outlive
        // processControl, which reads through the packet's pointer.
        aligned.resize(static_cast<std::size_t>(packet.length + 3) / 4);
        std::memcpy(aligned.data(), packet.payload, static_cast<std::size_t>(packet.length));
        packet.payload = reinterpret_cast<char*>(aligned.data());
    }
    UdtControlType type = packet.type();
    processControl(packet);
    // These two can change the round-trip estimate, so the NAK interval follows, but not below one
    // ACK step.
    if (type == UdtControlType::Ack || type == UdtControlType::Ack2)
        mNakIntervalTicks = std::max<std::uint64_t>(static_cast<std::uint64_t>(rttBoundUs()) * kTpu, mAckIntervalTicks);
    if (type == UdtControlType::Ack || type == UdtControlType::Nak || type == UdtControlType::CongestionWarning)
        mNextExpiryTicks = now + v;
}

void UdtConnection::processControl(UdtPacket& packet)
{
    switch (packet.type())
    {
    case UdtControlType::Handshake:
    {
        UdtHandshake h;
        if (h.fromPacket(packet))
            answerAgain(h);
        break;
    }
    case UdtControlType::Ack: processAck(packet); break;
    case UdtControlType::Nak: processNak(packet); break;
    case UdtControlType::CongestionWarning:
        mRateSlowStart = false;
        increaseInterval();
        // Loss reports for packets sent before this point then belong to the same congestion event
        // and don't start another.
        mLastDecreaseSeq = mSendCurrent.load();
        break;
    case UdtControlType::Shutdown:
        // Remembered so that close doesn't send a shutdown back. The buffers stay until close, and
        // data already received can still be read.
        mShutdownReceived = true;
        mClosing = true;
        mBroken = true;
        releaseWaiters();
        break;
    case UdtControlType::Ack2: processAck2(packet); break;
    default: break; // keep-alive, hole punch, anything else
    }
}

void UdtConnection::increaseInterval()
{
    // An interval longer by 1/8 lowers the rate by 1/9. Rounding up makes even an interval of one
    // tick grow, and the limit is compared before the conversion, so no oversized number is cast.
    double next = std::ceil(static_cast<double>(mInterval.load()) * 1.125);
    mInterval = next >= static_cast<double>(kMaxIntervalTicks) ? kMaxIntervalTicks : static_cast<std::uint64_t>(next);
}

void UdtConnection::processData(UdtPacket& packet, bool direct)
{
    const int payload = mPayloadSize;
    std::int32_t seq = packet.sequence();
    if (!UdtSeq::valid(seq) || packet.length > payload)
        return;
    std::int64_t now = UdtTimer::clockMicros();
    // Measured before any packet is dropped, as duplicates also tell how fast the link delivers.
    mReceiverWindow->onArrival(now);
    // The sender emits this pair back to back, so the gap between the two arrivals gives a
    // capacity estimate.
    if (seq % kProbeInterval == 0)
        mReceiverWindow->onProbeFirst(now);
    else if (seq % kProbeInterval == 1)
        mReceiverWindow->onProbeSecond(now);
    ++mCount.received;

    std::int32_t offset = UdtSeq::offset(mReceiveLastAck, seq);
    // A negative offset is a packet already acknowledged. One beyond the flight window is dropped
    // before any loss is noted.
    if (offset < 0 || offset >= mFlightFlagSize)
        return;
    std::int64_t byteOffset = static_cast<std::int64_t>(offset) * payload - mIrregular->bytesBefore(seq);
    // The copy is skipped when the packet was received right where it belongs. If there is no room
    // the packet is dropped before the marks move, so it will still be asked for.
    if (!(seq == mNextExpected && direct) && !mReceiveBuffer->add(packet.payload, byteOffset, packet.length))
        return;

    std::int32_t current = mReceiveCurrent;
    // A jump in the numbers means the ones between are missing, and the peer hears of it at once.
    // After 10, packet 14 gives the range 11 to 13: the words 0x8000000B and 13, and a loss count
    // of 4 - 1 = 3.
    if (UdtSeq::newer(seq, UdtSeq::inc(current)))
    {
        std::int32_t first = UdtSeq::inc(current);
        std::int32_t last = UdtSeq::dec(seq);
        mReceiveLoss->insert(first, last, now);
        std::int32_t entry[2];
        if (first == last)
        {
            entry[0] = first;
            sendNak(entry, 1);
        }
        else
        {
            entry[0] = static_cast<std::int32_t>(static_cast<std::uint32_t>(first) | 0x80000000u);
            entry[1] = last;
            sendNak(entry, 2);
        }
        mCount.receiveLoss += UdtSeq::distance(current, seq) - 1;
    }

    // Remembers how many bytes the packet fell short, as the byte offsets of all later packets
    // depend on it.
    if (packet.length != payload)
        mIrregular->add(seq, payload - packet.length);

    if (UdtSeq::newer(seq, current))
    {
        mReceiveCurrent = seq;
        mNextExpected = UdtSeq::inc(seq);
    }
    else if (mReceiveLoss->remove(seq) && packet.length < payload)
    {
        // The hole had been kept at full payload size, so a short packet leaves spare bytes behind
        // it, and the data stored after it move up. A duplicate isn't in the loss list and must
        // not trigger this.
        mReceiveBuffer->closeGap(byteOffset + packet.length, payload - packet.length);
    }
}

void UdtConnection::sendAck()
{
    const int payload = mPayloadSize;
    std::int32_t firstLost = mReceiveLoss->first();
    // The ACK names the first number not yet received: with packets up to 20 and 15 missing it is
    // 15, with none missing it is 21.
    std::int32_t a = firstLost >= 0 ? firstLost : UdtSeq::inc(mReceiveCurrent);
    std::int64_t nowUs = UdtTimer::clockMicros();

    if (UdtSeq::newer(a, mReceiveLastAck))
    {
        // Whole payloads minus the shortfalls of short packets. It must be computed before those
        // records are dropped below.
        std::int64_t bytes = static_cast<std::int64_t>(UdtSeq::distance(mReceiveLastAck, a)) * payload -
                             mIrregular->bytesBefore(a);
        mReceiveLastAck = a;
        // True when this completed a caller's lent buffer, which ends the waiting recv.
        if (mReceiveBuffer->acknowledge(bytes))
        {
            mReadState = ReadState::None;
            mBufferCondition.notify_all();
        }
        mFlowLimit = UdtSeq::add(mReceiveLastAck, ceilDiv(mReceiveBuffer->freeSize(), payload));
        if (mReceiveBlocking && mReceiveBuffer->dataSize() > 0)
            mBufferCondition.notify_all();
        mIrregular->dropUpTo(a);
    }
    else if (a == mReceiveLastAck)
    {
        // Nothing new since the last ACK, so it is repeated at intervals, in case it or its ACK2
        // was lost.
        if (nowUs - mLastAckTimeUs < (mLingering ? lingerRepeatUs() : rttBoundUs()))
            return;
    }
    else
    {
        return;
    }

    // The peer has confirmed this ACK, so repeating it would serve nothing.
    if (!UdtSeq::newer(mReceiveLastAck, mReceiveLastAckAck))
        return;

    // The number comes back in the ACK2 and ties it to the time stored below, which yields a
    // round-trip sample.
    mAckNumber = (mAckNumber + 1) % UdtSeq::kMaxAck;
    flowControl(mReceiverWindow->receiveSpeed());
    // The peer may send no more than both the computed window and the free buffer allow.
    std::int64_t window = std::min<std::int64_t>(mFlowWindow, mReceiveBuffer->freeSize() / payload);
    std::int32_t data[5];
    data[0] = mReceiveLastAck;
    data[1] = clamp32(mRtt);
    data[2] = clamp32(mRttVar);
    data[3] = clamp32(std::max<std::int64_t>(window, 2));
    // At least 2 is announced even when the buffer is full: the receiving side of processAck
    // rejects a window below 1, and some packets must flow for the connection to move on.
    data[4] = mWindowSlowStart ? 0 : clamp32(mReceiverWindow->capacity());
    sendControl(UdtControlType::Ack, mAckNumber, data, kUdtAckSize);
    mAckWindow->store(mAckNumber, mReceiveLastAck, nowUs);
    // no comment
    mLastAckTimeUs = nowUs;
    ++mCount.ackSent;
}

void UdtConnection::sendNak(const std::int32_t* entry, int words)
{
    std::vector<std::int32_t> report;
    const std::int32_t* data = entry;
    int count = words;
    if (entry == nullptr)
    {
        // As many words as fit into one packet. The array still gets one element when the payload
        // is under 4 bytes.
        int limit = mPayloadSize / 4;
        report.resize(static_cast<std::size_t>(std::max(limit, 1)));
        mReceiveLoss->reportArray(report.data(), &count, limit, rttBoundUs(), UdtTimer::clockMicros());
        if (count == 0)
            return;
        data = report.data();
    }
    sendControl(UdtControlType::Nak, 0, const_cast<std::int32_t*>(data), count * 4);
    ++mCount.nakSent;
    // Loss shows the path is full, so the window stops growing freely.
    mWindowSlowStart = false;
}

void UdtConnection::flowControl(std::int64_t rate)
{
    const std::int64_t rtt = mRtt;
    if (mWindowSlowStart)
    {
        // During slow start the window equals all packets acknowledged so far, so it grows as fast
        // as data get through.
        mFlowWindow = UdtSeq::distance(mPeerIsn, mReceiveLastAck);
        if (rate > 0 && mFlowWindow >= kArrivalWindow)
        {
            mWindowSlowStart = false;
            // Packets arriving in one round trip plus one ACK step, and a reserve: 1000 a second
            // over 50 + 50 ms gives 100 plus kArrivalWindow.
            mFlowWindow = clamp32((rtt + kSynUs) * rate / 1000000 + kArrivalWindow);
        }
    }
    else if (rate > 0)
    {
        // One eighth of the new measurement and seven eighths of the old window, which smooths
        // jumps. With 1000 packets a second, a 50 ms round trip and an old window of 200 it is
        // 12.5 + 175, rounded up to 188, plus the reserve.
        double w = std::ceil(0.000000125 * static_cast<double>(rtt + kSynUs) * static_cast<double>(rate) +
                             0.875 * mFlowWindow) +
                   kArrivalWindow;
        mFlowWindow = w >= static_cast<double>(mFlightFlagSize) ? mFlightFlagSize : static_cast<std::int32_t>(w);
    }
    if (mFlowWindow > mFlightFlagSize)
    {
        mFlowWindow = mFlightFlagSize;
        mWindowSlowStart = false;
    }
}

void UdtConnection::processAck(UdtPacket& packet)
{
    const std::int32_t* w = packet.words();
    std::int32_t sent = UdtSeq::inc(mSendCurrent);
    // Nothing beyond what was sent can be acknowledged.
    auto plausible = [sent](std::int32_t a) { return UdtSeq::valid(a) && !UdtSeq::newer(a, sent); };

    // The short form moves the send window and nothing else: no data are released and no ACK2 goes
    // back.
    if (packet.length == kUdtShortAckSize)
    {
        std::int32_t a = w[0];
        if (plausible(a) && UdtSeq::newer(a, mSendLastAck))
            mSendLastAck = a;
        return;
    }
    if (packet.length < kUdtAckSize)
        return;
    std::int32_t a = w[0];
    std::int32_t rtt = w[1];
    std::int32_t rttVar = w[2];
    std::int32_t window = w[3];
    std::int32_t capacity = w[4];
    // All fields are checked before one is used, so a malformed ACK leaves the state untouched.
    if (!plausible(a) || rtt < 0 || rtt > kMaxRttUs || rttVar < 0 || rttVar > kMaxRttUs || window < 1 ||
        capacity < 0)
        return;

    // Sent for repeated ACKs too, ahead of the early return below, because a peer that is closing
    // waits for this answer.
    sendControl(UdtControlType::Ack2, packet.ackNumber());
    if (UdtSeq::newer(a, mSendLastAck))
        mSendLastAck = a;

    {
        // Keeps sendOne from reading a block while it is released, and keeps the release mark,
        // buffer and loss list in step with one another.
        std::lock_guard<std::mutex> lock(mAckLock);
        std::int32_t release = mLastDataRelease;
        if (!UdtSeq::newer(a, release))
            return;
        mSendBuffer->acknowledge(static_cast<std::int64_t>(UdtSeq::distance(release, a)) * mPayloadSize,
                                 mPayloadSize);
        mLastDataRelease = a;
        mSendLoss->removeUpTo(UdtSeq::dec(a));
    }
    // The window may have opened, and a sendfile waiting for buffer space or for the final ACK can
    // look again.
    mSenderWake.signal();
    if (mSendBlocking)
        mSendBlock.signal();

    // The receiver of the data measures the round trip from its ACKs and passes it on here.
    mRtt = rtt;
    mRttVar = rttVar;
    // The peer cannot take more in flight than it said in the handshake.
    mPeerFlowWindow = std::min(window, mPeerFlightFlagSize.load());

    if (mRateSlowStart && capacity > 0)
    {
        mRateSlowStart = false;
        mInterval = kTpu * static_cast<std::uint64_t>(mPeerFlowWindow.load()) /
                    static_cast<std::uint64_t>(kSynUs + rtt);
    }
    if (capacity > 0)
        mCapacity = (capacity + 7 * mCapacity.load()) >> 3;

    std::int64_t now = UdtTimer::clockMicros();
    // The rate is raised at most once per 50 ms step, however many ACKs arrive.
    if (now - mLastRateControlUs >= kSynUs)
    {
        mLastRateControlUs = now;
        rateControl();
    }
    mTimer->interrupt();
    ++mCount.ackReceived;
}

void UdtConnection::rateControl()
{
    if (mRateSlowStart)
        return;
    // A step in which a loss was reported is skipped, so the rate doesn't rise right after it was
    // cut.
    if (mLossFlag.exchange(false))
        return;
    const double interval = static_cast<double>(mInterval.load());
    const double capacity = static_cast<double>(mCapacity.load());
    const double mss = mSegmentSize;
    const double syn = static_cast<double>(kSynUs * kTpu);

    // Spare capacity in packets per second; an interval of 0 is an unbounded rate.
    double spare = interval > 0 ? capacity - 1000000.0 * kTpu / interval : -1.0;
    // Limited before the cast, since a huge value wouldn't fit the integer.
    std::int64_t b = spare <= -1e15 ? -1 : static_cast<std::int64_t>(std::trunc(std::min(spare, 1e15)));
    // While the rate is still below where it stood before the last cut, the assumed spare capacity
    // is held to a ninth of the link, the share that one cut takes away.
    if (mInterval > mLastDecreaseInterval && static_cast<std::int64_t>(mCapacity / 9) < b)
        b = mCapacity / 9;

    double inc;
    if (b <= 0)
    {
        inc = 1.0 / mss;
    }
    else
    {
        // Extra packets per step, in powers of ten of the spare bits per second. 1000 spare
        // packets of 1500 bytes are 12 million bits, rounded up to 10^8, so 150 / 1500 = 0.1
        // packet. The least is 1 / mss.
        inc = std::pow(10.0, std::ceil(std::log10(static_cast<double>(b) * mss * 8.0))) * 0.0000015 / mss;
        if (inc < 1.0 / mss)
            inc = 1.0 / mss;
    }
    // The packets per step, syn / interval, grow by inc. At 100 microseconds and a 50 ms step, 500
    // packets become 500.1 and the interval about 99.98 microseconds.
    double next = std::trunc((interval * syn) / (interval * inc + syn));

    double floorTicks = 0;
    // Pacing isn't set much below the spacing this machine really achieved, or the interval would
    // fall without effect and later cuts would start from an unreal rate.
    if (mSenderWindow)
        floorTicks = std::trunc(static_cast<double>(mSenderWindow->smallestSendSpacing()) * kTpu * 0.9);
    if (next < floorTicks)
        next = floorTicks;
    mInterval = next >= static_cast<double>(kMaxIntervalTicks) ? kMaxIntervalTicks : static_cast<std::uint64_t>(next);
}

void UdtConnection::processNak(UdtPacket& packet)
{
    const std::int32_t* w = packet.words();
    const int words = packet.wordCount();
    if (words <= 0)
        return;
    const std::int32_t current = mSendCurrent;
    // Every entry must name numbers this end has sent; anything else marks a
    // broken or hostile peer and the whole report is dropped.
    for (int i = 0; i < words; ++i)
    {
        std::uint32_t v = static_cast<std::uint32_t>(w[i]);
        // A set top bit marks the start of a range whose end is the next word; a plain word is a
        // single packet.
        if (v & 0x80000000u)
        {
            if (i + 1 >= words)
                return;
            std::int32_t first = static_cast<std::int32_t>(v & 0x7FFFFFFF);
            std::int32_t last = w[i + 1];
            if (!UdtSeq::valid(first) || !UdtSeq::valid(last) || UdtSeq::newer(first, last) ||
                UdtSeq::newer(last, current))
                return;
            ++i;
        }
        else if (!UdtSeq::valid(w[i]) || UdtSeq::newer(w[i], current))
        {
            return;
        }
    }

    mRateSlowStart = false;
    std::int32_t firstReported = static_cast<std::int32_t>(static_cast<std::uint32_t>(w[0]) & 0x7FFFFFFF);
    // True when the reported packet was sent after the last cut, so it is a new event and not
    // another report of the old one.
    if (UdtSeq::newer(firstReported, mLastDecreaseSeq))
    {
        // The interval before the cut, which rateControl compares with to tell whether the rate
        // has recovered.
        mLastDecreaseInterval = mInterval.load();
        mFreeze = true;
        increaseInterval();
        // A running average of reports per event: an average of 1 and a count of 9 give 0.875 +
        // 1.125 = 2, plus 1 makes 3.
        mAvgNakCount = static_cast<std::int32_t>(std::ceil(0.875 * mAvgNakCount + 0.125 * mNakCount)) + 1;
        mNakCount = 1;
        mLastDecreaseSeq = current;
        mDecreaseRandom.seed(static_cast<std::uint32_t>(current) + 1);
        std::int64_t r = static_cast<std::int64_t>(mDecreaseRandom() % 32768);
        // Lands between 1 and the average: with an average of 4 and r = 20000, 80000 / 32768 is 2
        // and the divisor 3.
        mDecreaseDivisor = 1 + static_cast<std::int32_t>(r * mAvgNakCount / 32768);
    }
    else
    {
        ++mNakCount;
        // Further reports of the same event cut the rate again at every multiple of the divisor,
        // so one burst of loss doesn't slow the sender once per report.
        if (mNakCount % mDecreaseDivisor == 0)
        {
            increaseInterval();
            mLastDecreaseSeq = current;
        }
    }

    // Read once, so all entries are judged against the same mark even if an ACK moves it.
    const std::int32_t lastAck = mSendLastAck;
    std::int64_t losses = 0;
    for (int i = 0; i < words; ++i)
    {
        std::uint32_t v = static_cast<std::uint32_t>(w[i]);
        if (v & 0x80000000u)
        {
            std::int32_t first = static_cast<std::int32_t>(v & 0x7FFFFFFF);
            std::int32_t last = w[i + 1];
            if (!UdtSeq::older(first, lastAck))
                losses += mSendLoss->insert(first, last);
            ++i;
        }
        else if (!UdtSeq::older(w[i], lastAck))
        {
            losses += mSendLoss->insert(w[i], w[i]);
        }
    }
    mCount.sendLoss += losses;
    // The oldest unacknowledged packet is always sent again (when there is one).
    if (!UdtSeq::newer(lastAck, current))
        mSendLoss->insert(lastAck, lastAck);

    // Ends the pacing sleep and the wait on a full window, so the resend doesn't have to wait for
    // either.
    mTimer->interrupt();
    mSenderWake.signal();
    ++mCount.nakReceived;
    mLossFlag = true;
}

void UdtConnection::processAck2(UdtPacket& packet)
{
    std::int32_t seq = 0;
    std::int64_t r = mAckWindow->acknowledge(packet.ackNumber(), &seq, UdtTimer::clockMicros());
    // A negative result means the number matches no stored ACK. Zero gives no time sample but
    // still confirms the ACK.
    if (r < 0)
        return;
    if (r > 0)
    {
        // Kept within the limit that the other end's processAck accepts, or it would throw away
        // this end's ACKs.
        r = std::min(r, kMaxRttUs);
        std::int64_t rtt = mRtt;
        std::int64_t var = mRttVar;
        // The variation comes first because it needs the old round trip. With 100 and 20 ms and a
        // sample of 140, it becomes (40 + 60) / 4 = 25 and the round trip (700 + 140) / 8 = 105.
        var = (std::abs(r - rtt) + 3 * var) >> 2;
        rtt = (7 * rtt + r) >> 3;
        mRttVar = var;
        mRtt = rtt;
    }
    // An ACK2 that arrives late must not move the mark back.
    if (UdtSeq::newer(seq, mReceiveLastAckAck))
        mReceiveLastAckAck = seq;
}

// ------------------------------------------------------------ file transfer

std::int64_t UdtConnection::sendfile(std::istream& in, std::int64_t offset, std::int64_t size, std::int64_t block)
{
    // Held for the whole transfer, so two sendfile calls can't mix their bytes.
    std::lock_guard<std::recursive_mutex> lock(mSendLock);
    if (mBroken)
        throw CUDTException(2, 1, 0);
    if (!mConnected)
        throw CUDTException(2, 2, 0);
    if (size <= 0)
        return 0;
    if (block <= 0)
        throw CUDTException(5, 3, 0);

    if (!mSenderThread.joinable())
        startSender();

    streamStep(in, 1, [&] {
        // A stream left at its end or failed by an earlier read would otherwise refuse the seek.
        in.clear();
        in.seekg(offset);
    });

    for (std::int64_t done = 0; done < size;)
    {
        std::int64_t n = std::min(block, size - done);
        std::unique_ptr<char[]> piece(new char[static_cast<std::size_t>(n)]);
        // A stream that ends early fails here rather than send what the
        // buffer happened to hold.
        streamStep(in, 2, [&] { in.read(piece.get(), n); });

        // Tested before the block is added, so the buffer may pass its limit by up to one block.
        while (mConnected && !mBroken && mSendBuffer->size() >= mSendBufferLimit)
            mSendBlock.wait(std::chrono::milliseconds(1));
        {
            // The sender tests for data under this mutex; adding inside it means the wake-up can't
            // be missed. The buffer takes over the released block.
            std::lock_guard<std::mutex> data(mSendDataMutex);
            mSendBuffer->add(piece.release(), static_cast<int>(n));
        }
        mSendDataCondition.notify_all();
        if (mBroken)
            throw CUDTException(2, 1, 0);
        done += n;
    }

    // Data leave the send buffer when acknowledged, so a normal return means the peer has received
    // all of it.
    while (mConnected && !mBroken && mSendBuffer->size() > 0)
        mSendBlock.wait(std::chrono::milliseconds(5));
    // A broken connection with an empty buffer is a success: the peer may shut down right after
    // its last ACK.
    if (mBroken && mSendBuffer->size() > 0)
        throw CUDTException(2, 1, 0);
    return size;
}

std::int64_t UdtConnection::receiveDataSize()
{
    std::lock_guard<std::mutex> lock(mBufferLock);
    return mReceiveBuffer ? mReceiveBuffer->dataSize() : 0;
}

std::int64_t UdtConnection::recvfile(std::ostream& out, std::int64_t offset, std::int64_t size, std::int64_t block)
{
    {
        // Data that arrived before the break can still be fetched, so a broken connection is
        // refused just when nothing is left.
        std::lock_guard<std::recursive_mutex> lock(mReceiveLock);
        if (mBroken && receiveDataSize() == 0)
            throw CUDTException(2, 1, 0);
        if (!mConnected)
            throw CUDTException(2, 2, 0);
    }
    if (size <= 0)
        return 0;
    if (block <= 0)
        throw CUDTException(5, 3, 0);

    std::int64_t blockSize = std::min(block, size);
    std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(blockSize)]);
    // Restores the caller's mode on every way out, including exceptions from the stream or from
    // recv.
    struct RestoreBlocking
    {
        std::atomic<bool>& flag;
        bool saved;
        ~RestoreBlocking() { flag = saved; }
    } restore{mReceiveBlocking, mReceiveBlocking.load()};
    mReceiveBlocking = true;

    streamStep(out, 3, [&] {
        out.clear();
        out.seekp(offset);
    });

    for (std::int64_t done = 0; done < size;)
    {
        std::int64_t n = std::min(blockSize, size - done);
        std::int64_t handle = 0;
        // Passing a handle selects the form of recv that waits for the full block; without it any
        // amount would end the call.
        std::int64_t got = recv(buffer.get(), n, &handle);
        streamStep(out, 4, [&] { out.write(buffer.get(), got); });
        done += got;
        // Short: the connection broke before the whole size arrived. What came is
        // written; the transfer itself failed.
        if (got < n)
            throw CUDTException(2, 1, 0);
    }
    return size;
}

std::int64_t UdtConnection::recv(char* data, std::int64_t length, std::int64_t* handle, UdtRelease release)
{
    // Without a handle, returns whatever is there, up to the length. With one, asks for the full
    // length and may lend the caller's memory to the receiver thread, so for a non-blocking call
    // that memory must stay valid after the return.
    std::lock_guard<std::recursive_mutex> lock(mReceiveLock);
    if (!mConnected || !mReceiveBuffer)
        throw CUDTException(2, 2, 0);
    std::unique_lock<std::mutex> b(mBufferLock);
    UdtReceiveBuffer& rb = *mReceiveBuffer;
    if (mBroken && rb.dataSize() == 0)
        throw CUDTException(2, 1, 0);
    const bool blocking = mReceiveBlocking;
    // Lent buffers are owed the next bytes of the stream, so a read that would take those bytes
    // first is refused.
    if ((blocking || handle == nullptr) && rb.pendingSize() > 0)
        throw CUDTException(6, 4, 0);
    if (length <= 0)
        return 0;

    auto copyOut = [&rb, data, length] {
        std::int64_t n = std::min(length, rb.dataSize());
        rb.read(data, n);
        return n;
    };

    if (handle == nullptr)
    {
        if (rb.dataSize() == 0)
        {
            if (!blocking)
                throw CUDTException(6, 2, 0);
            // Releases the buffer lock while it sleeps, so the receiver thread can store packets;
            // an ACK that makes data readable or a break wakes it.
            mBufferCondition.wait(b, [&] { return rb.dataSize() > 0 || mBroken; });
        }
        if (rb.dataSize() == 0)
            throw CUDTException(2, 1, 0);
        return copyOut();
    }

    if (mBroken)
    {
        if (!blocking)
            throw CUDTException(2, 1, 0);
        return copyOut();
    }
    if (rb.pendingSize() >= mReceiveBufferLimit)
        throw CUDTException(6, 3, 0);
    if (rb.dataSize() >= length)
    {
        rb.read(data, length);
        return length;
    }

    // The fields describe the request to serviceCallerBuffer. They are written under the buffer
    // lock, so the receiver thread sees them complete.
    mReadBuffer = data;
    mReadLength = length;
    mReadRelease = release;
    mReadState = ReadState::Waiting;
    {
        std::lock_guard<std::mutex> h(mHandleLock);
        // Handles run upward from 0xC0000001 through the negative numbers. On reaching -1 they
        // restart at 0xC0000000, so -1 is never given out.
        std::int32_t next = static_cast<std::int32_t>(mHandleCounter) + 1;
        if (next == -1)
            next = static_cast<std::int32_t>(0xC0000000u);
        mHandleCounter = next;
        *handle = next;
    }
    mBufferCondition.wait(b, [this] { return mReadState == ReadState::None || mBroken; });
    // Blocking means the buffer is full now. Non-blocking returns 0, as the data come later under
    // the handle.
    if (mReadState == ReadState::None)
        return blocking ? length : 0;

    // Broken before the buffer filled: take it back with what it holds.
    std::int64_t got = mReadState == ReadState::Lent ? rb.clearCallerBuffer() : 0;
    // Cleared under the lock, so the finished request isn't picked up again.
    mReadState = ReadState::None;
    if (!blocking)
        return 0;
    if (got > 0)
        return got;
    if (rb.dataSize() == 0)
        throw CUDTException(2, 1, 0);
    return copyOut();
}

// --------------------------------------------------------------- statistics

void UdtConnection::perfmon(UdtTransferStats* s, bool clear)
{
    std::memset(s, 0, sizeof *s);
    UdtTimer::TimeOfDay now = UdtTimer::clock();
    std::int64_t nowUs = now.seconds * 1000000 + now.microseconds;
    s->elapsedMs = (now.seconds - mStartTime.seconds) * 1000 + (now.microseconds - mStartTime.microseconds) / 1000;

    // A total is the sum of the intervals already closed by a clearing call and the one still
    // running.
    s->packetsSentTotal = mTotal.sent + mCount.sent;
    s->packetsReceivedTotal = mTotal.received + mCount.received;
    s->sendLossesTotal = clamp32(mTotal.sendLoss + mCount.sendLoss);
    s->receiveLossesTotal = clamp32(mTotal.receiveLoss + mCount.receiveLoss);
    s->retransmissionsTotal = clamp32(mTotal.retrans + mCount.retrans);
    s->acksSentTotal = clamp32(mTotal.ackSent + mCount.ackSent);
    s->acksReceivedTotal = clamp32(mTotal.ackReceived + mCount.ackReceived);
    s->naksSentTotal = clamp32(mTotal.nakSent + mCount.nakSent);
    s->naksReceivedTotal = clamp32(mTotal.nakReceived + mCount.nakReceived);

    s->packetsSent = mCount.sent;
    s->packetsReceived = mCount.received;
    s->sendLosses = clamp32(mCount.sendLoss);
    s->receiveLosses = clamp32(mCount.receiveLoss);
    s->retransmissions = clamp32(mCount.retrans);
    s->acksSent = clamp32(mCount.ackSent);
    s->acksReceived = clamp32(mCount.ackReceived);
    s->naksSent = clamp32(mCount.nakSent);
    s->naksReceived = clamp32(mCount.nakReceived);

    const double payload = mPayloadSize;
    double interval = static_cast<double>(nowUs - mIntervalStartUs);
    if (interval > 0)
    {
        // Bits per microsecond equal megabits per second. Each packet counts as a full payload:
        // 1000 of 1464 bytes in one second give 11.712.
        s->sendRateMbps = static_cast<double>(mCount.sent) * payload * 8.0 / interval;
        s->receiveRateMbps = static_cast<double>(mCount.received) * payload * 8.0 / interval;
    }
    s->packetSendPeriodUs = static_cast<double>(mInterval.load()) / static_cast<double>(kTpu);
    s->flowWindow = mPeerFlowWindow;
    s->congestionWindow = UdtSeq::kMax;
    // The modulo keeps the count right when the numbers wrap. Last sent 115 and last ACK 100 give
    // 16 in flight.
    s->flightSize = static_cast<std::int32_t>(
        (static_cast<std::int64_t>(mSendCurrent) - mSendLastAck + 1 + UdtSeq::kMax) % UdtSeq::kMax);
    s->rttMs = static_cast<double>(mRtt) * 0.001;
    s->linkCapacityBps = static_cast<double>(mCapacity) * payload * 8.0;

    // Doesn't wait: connect and close can hold this lock for seconds. If it is taken, the two free
    // sizes stay 0.
    std::unique_lock<std::recursive_mutex> lock(mConnectionLock, std::try_to_lock);
    if (lock.owns_lock())
    {
        if (mSendBuffer)
            s->freeSendBuffer = clamp32(mSendBufferLimit - mSendBuffer->size());
        std::lock_guard<std::mutex> b(mBufferLock);
        if (mReceiveBuffer)
            s->freeReceiveBuffer = clamp32(mReceiveBuffer->freeSize());
    }

    if (clear)
    {
        auto fold = [](std::atomic<std::int64_t>& total, std::atomic<std::int64_t>& count) {
            // The exchange takes and clears the count in one step, so a packet counted by another
            // thread at that moment lands in one interval or the other and isn't lost.
            total += count.exchange(0);
        };
        fold(mTotal.sent, mCount.sent);
        fold(mTotal.received, mCount.received);
        fold(mTotal.sendLoss, mCount.sendLoss);
        fold(mTotal.receiveLoss, mCount.receiveLoss);
        fold(mTotal.retrans, mCount.retrans);
        fold(mTotal.ackSent, mCount.ackSent);
        fold(mTotal.ackReceived, mCount.ackReceived);
        fold(mTotal.nakSent, mCount.nakSent);
        fold(mTotal.nakReceived, mCount.nakReceived);
        // The next rates are measured from here, matching the counts just cleared.
        mIntervalStartUs = nowUs;
    }
}
