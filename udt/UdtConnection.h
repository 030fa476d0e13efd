#pragma once

// The protocol engine of one end of a connection: handshake, the sender and
// receiver threads, ACK/NAK/ACK2 handling, rate and flow control, tear-down.

#include "udt/UdtBuffers.h"
#include "udt/UdtChannel.h"
#include "udt/UdtLists.h"
#include "udt/UdtPacket.h"
#include "udt/UdtTimer.h"
#include "udt/udt.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

// An event that resets itself when it releases one waiter.
class UdtAutoEvent
{
public:
    void signal();
    // True when signalled, false on time-out.
    bool wait(std::chrono::microseconds timeout);

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mSignalled = false;
};

class UdtConnectionProbe; // tests reach the internals through it

class UdtConnection
{
public:
    // Fixed by the protocol.
    static constexpr std::int64_t kSynUs = 50000;      // ACK and rate-control period
    static constexpr std::int32_t kProbeInterval = 16; // every 16th packet starts a probe pair
    static constexpr int kArrivalWindow = 16;
    static constexpr int kProbeWindow = 64;
    // Bounds on what a peer or an option may ask for.
    static constexpr int kMinSegmentSize = 37;    // one payload byte
    static constexpr int kMaxSegmentSize = 65535; // the largest UDP datagram plus 28
    static constexpr std::int32_t kMaxFlightFlagSize = 1 << 20;
    static constexpr std::int64_t kMaxRttUs = 60000000;
    // How long closing waits for the peer to confirm the last ACK: this many
    // repeats of it, within these bounds (and within the linger option).
    static constexpr std::int64_t kAckLingerRepeats = 8;
    static constexpr std::int64_t kAckLingerMinUs = 1000000;
    static constexpr std::int64_t kAckLingerMaxUs = 5000000;

    // Receives a connection request seen by a listener: source and handshake.
    using RequestHandler = std::function<void(const sockaddr*, const UdtHandshake&)>;

    UdtConnection();
    // A connection for an incoming request: the listener's options and RTT state.
    static std::shared_ptr<UdtConnection> makeAccepted(const UdtConnection& listener);
    ~UdtConnection();
    UdtConnection(const UdtConnection&) = delete;
    UdtConnection& operator=(const UdtConnection&) = delete;

    void setFamily(int family) { mFamily = family; }
    int family() const { return mFamily; }
    void setSocketType(int type) { mSocketType = type; }
    void setSocketId(int id) { mSocketId = id; }

    // Applies an option (throws CUDTException for a rejected value).
    void setOption(UdtOption option, const void* value, int length);

    // A new channel, bound to `local` when given.
    void open(const sockaddr* local);
    // A channel on an existing UDP socket (an accepted connection shares its listener's).
    void open(std::shared_ptr<UdtUdpSocket> socket);
    std::shared_ptr<UdtUdpSocket> udpSocket() const;
    void plugTransport(UDT_transport* transport);
    UDT_transport* channelTransport() const;
    bool hasChannel() const { return mChannel != nullptr; }
    bool ownAddress(sockaddr* out) const;
    bool peerAddress(sockaddr* out) const;

    // Starts the listener and hole-punching threads. `target` (may be null) is
    // where holes are punched; requests are taken only from its address (from
    // any port).
    void listen(const sockaddr* target, RequestHandler handler);
    void connect(const sockaddr* peer);
    void respond(const sockaddr* peer, const UdtHandshake& request);
    // A repeated request reaching an existing connection (its answer was lost).
    void onRepeatedRequest(const UdtHandshake& request);
    // Cuts short a connect in progress (which then fails with 2001).
    void close(bool release);

    std::int64_t sendfile(std::istream& in, std::int64_t offset, std::int64_t size, std::int64_t block);
    std::int64_t recvfile(std::ostream& out, std::int64_t offset, std::int64_t size, std::int64_t block);
    // The receive call behind recvfile; with `handle` the caller's buffer is lent
    // to the receiver thread until filled.
    std::int64_t recv(char* data, std::int64_t length, std::int64_t* handle = nullptr,
                      UdtRelease release = nullptr);
    void perfmon(UdtTransferStats* stats, bool clear);

    bool isOpened() const { return mOpened.load(); }
    bool isListening() const { return mListening.load(); }
    bool isConnected() const { return mConnected.load(); }
    bool isBroken() const { return mBroken.load(); }
    bool isClosing() const { return mClosing.load(); }
    bool receiveBlocking() const { return mReceiveBlocking.load(); }
    std::int32_t peerInitialSequence() const { return mPeerIsn.load(); }
    std::int64_t receiveDataSize();
    int payloadSize() const { return mPayloadSize.load(); }
    std::int32_t expiryCount() const { return mExpiryCount.load(); }

private:
    friend class UdtConnectionProbe;

    enum class SendStep
    {
        Sent,        // a packet left; sleep until the next send time
        Again,       // nothing sent; start the next pass
        WindowFull,  // flow window reached
        NoData,      // the send buffer is empty
    };

    void initialiseOnOpen();
    template <typename Attach>
    void openChannel(Attach attach);
    void drawInitialSequence();
    // Sizes, flow limit and every per-connection object after a handshake.
    void setUpConnected(std::int32_t peerIsn);
    void startReceiver();
    // The sender thread and its time window (the first sendfile starts them).
    void startSender();
    void releaseWaiters();
    // Close on an end that received data: waits, bounded, until the peer has
    // confirmed the last ACK (it has then seen that everything arrived).
    void awaitLastAckConfirmed();
    // No receive call waiting, no known gap, and the last ACK not yet confirmed.
    bool receivedAllUnconfirmed();
    // Sends the handshake answer again when `request` repeats the one this end answered.
    void answerAgain(const UdtHandshake& request);
    // Per-thread start: the fixed pause of every pass (RTT reset through a transport).
    std::chrono::milliseconds startPass();
    void sendControl(UdtControlType type, std::int32_t info = 0, void* data = nullptr, int len = 0);

    // Sender thread.
    void senderLoop();
    SendStep sendOne(std::uint64_t entryTicks, std::uint64_t* nextTicks);

    // Receiver thread.
    void receiverLoop();
    void resetReceiverTimers();
    // Steps run before each receive; false when the peer was declared dead.
    bool receiverTimers(std::uint64_t now);
    // The receive target for the next datagram; *direct when it is the place of
    // the next expected packet in the receive buffer.
    char* chooseTarget(bool* direct);
    void processPacket(UdtPacket& packet, bool direct);
    void processControl(UdtPacket& packet);
    void processData(UdtPacket& packet, bool direct);
    void processAck(UdtPacket& packet);
    void processNak(UdtPacket& packet);
    void processAck2(UdtPacket& packet);
    void serviceCallerBuffer();
    void sendAck();
    void sendNak(const std::int32_t* entry, int words);
    void flowControl(std::int64_t rate);
    void rateControl();
    std::int64_t rttBoundUs() const { return mRtt.load() + 4 * mRttVar.load(); }
    // How often a closing receiver repeats its unconfirmed last ACK: once per
    // round trip. The usual RTT + 4 x variance would allow only two or three
    // repeats in the closing wait when a busy machine inflates the variance.
    std::int64_t lingerRepeatUs() const { return std::max(mRtt.load(), kSynUs); }
    void increaseInterval();

    // Listener side.
    void listenerLoop();
    void holePunchLoop();
    bool fromTarget(const sockaddr* source) const;

    // Identity and options.
    int mSocketId = 0;
    int mSocketType = 1;
    int mFamily = AF_INET;
    std::atomic<int> mSegmentSize{1500};
    std::atomic<bool> mSendBlocking{true};
    std::atomic<bool> mReceiveBlocking{true};
    std::int32_t mFlightFlagSize = 25600;
    std::int64_t mSendBufferLimit = 40960000;
    std::int64_t mReceiveBufferLimit = 40960000;
    UdtLinger mLinger{1, 180};
    int mUdpSendBuffer = 65536;
    int mUdpReceiveBuffer = 4194304;
    int mReserved10 = 9000;
    int mReserved11 = -1;
    std::atomic<int> mPacketSize{1472};
    std::atomic<int> mPayloadSize{1464};
    sockaddr_storage mHolePunchTarget{};
    bool mHasTarget = false;
    RequestHandler mRequestHandler;

    // State flags.
    std::atomic<bool> mListening{false};
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mClosing{false};
    // Set by close before it waits for the connection lock: a connect holding
    // that lock through its handshake gives up on seeing it.
    std::atomic<bool> mCloseRequested{false};
    // The receiving end waits in close for its last ACK to be confirmed.
    std::atomic<bool> mLingering{false};
    std::atomic<bool> mShutdownReceived{false};
    std::atomic<bool> mBroken{false};
    std::atomic<bool> mOpened{false};
    std::atomic<bool> mResponder{false};

    std::thread mListenerThread;
    std::thread mHolePunchThread;
    std::thread mSenderThread;
    std::thread mReceiverThread;

    std::unique_ptr<UdtChannel> mChannel;
    std::unique_ptr<UdtTimer> mTimer;
    std::unique_ptr<UdtSendBuffer> mSendBuffer;
    std::unique_ptr<UdtSendLossList> mSendLoss;
    std::unique_ptr<UdtReceiveBuffer> mReceiveBuffer;
    std::unique_ptr<UdtReceiveLossList> mReceiveLoss;
    std::unique_ptr<UdtIrregularPacketList> mIrregular;
    std::unique_ptr<UdtAckWindow> mAckWindow;
    std::unique_ptr<UdtPacketTimeWindow> mSenderWindow;
    std::unique_ptr<UdtPacketTimeWindow> mReceiverWindow;

    // Sequence state.
    std::atomic<std::int32_t> mIsn{0};
    std::atomic<std::int32_t> mPeerIsn{0};
    std::atomic<std::int32_t> mSendCurrent{-1};
    std::atomic<std::int32_t> mSendLastAck{0};
    std::atomic<std::int32_t> mLastDataRelease{0};
    std::atomic<std::int32_t> mLastDecreaseSeq{-1};
    std::atomic<std::int32_t> mReceiveCurrent{-1}; // also read by the listener thread
    std::int32_t mReceiveLastAck = 0;
    std::int32_t mReceiveLastAckAck = 0;
    std::int32_t mNextExpected = 0;
    std::int32_t mFlowLimit = 0;
    std::int32_t mAckNumber = 0;

    // Rate and window state.
    std::atomic<std::uint64_t> mInterval{UdtTimer::kTicksPerMicrosecond};
    std::atomic<std::uint64_t> mLastDecreaseInterval{UdtTimer::kTicksPerMicrosecond};
    std::atomic<std::int32_t> mPeerFlowWindow{16};
    std::int32_t mFlowWindow = 16;
    std::atomic<std::int32_t> mPeerFlightFlagSize{25600};
    std::atomic<std::int64_t> mRtt{10 * kSynUs};
    std::atomic<std::int64_t> mRttVar{5 * kSynUs};
    std::atomic<std::int64_t> mCapacity{1};
    std::int32_t mNakCount = 0;
    std::int32_t mAvgNakCount = 1;
    std::int32_t mDecreaseDivisor = 1;
    std::atomic<std::int32_t> mExpiryCount{1};
    std::atomic<bool> mRateSlowStart{true};
    bool mWindowSlowStart = true;
    std::atomic<bool> mFreeze{false};
    std::atomic<bool> mLossFlag{false};
    std::int64_t mLastRateControlUs = 0;
    std::int64_t mLastAckTimeUs = 0;
    std::minstd_rand mDecreaseRandom;

    // Receiver thread timers (ticks).
    std::uint64_t mAckIntervalTicks = 0;
    std::uint64_t mNakIntervalTicks = 0;
    std::uint64_t mNextAckTicks = 0;
    std::uint64_t mNextNakTicks = 0;
    std::uint64_t mNextExpiryTicks = 0;
    std::unique_ptr<char[]> mScratch;

    // Reading into a caller's buffer.
    enum class ReadState
    {
        None,    // no caller buffer
        Waiting, // lent by the caller, not yet taken by the receiver thread
        Lent,    // inside the receive buffer
    };
    ReadState mReadState = ReadState::None;
    char* mReadBuffer = nullptr;
    std::int64_t mReadLength = 0;
    UdtRelease mReadRelease = nullptr;
    std::int64_t mHandleCounter = 0xC0000000LL;

    // Statistics: interval counters and the sum of every cleared interval.
    struct Counters
    {
        std::atomic<std::int64_t> sent{0}, received{0};
        std::atomic<std::int64_t> sendLoss{0}, receiveLoss{0}, retrans{0};
        std::atomic<std::int64_t> ackSent{0}, ackReceived{0}, nakSent{0}, nakReceived{0};
    };
    Counters mCount;
    Counters mTotal;
    UdtTimer::TimeOfDay mStartTime{0, 0};
    std::atomic<std::int64_t> mIntervalStartUs{0};
    std::int64_t mStartUs = 0;

    // Locks and events.
    std::recursive_mutex mConnectionLock;
    std::recursive_mutex mSendLock;
    std::recursive_mutex mReceiveLock;
    std::mutex mAckLock;
    std::mutex mSendDataMutex;
    std::condition_variable mSendDataCondition;
    UdtAutoEvent mSenderWake;
    UdtAutoEvent mSendBlock;
    // Guards the receive buffer, its caller buffer and the read state; the
    // receiver thread holds it while it receives into the buffer.
    std::mutex mBufferLock;
    std::condition_variable mBufferCondition;
    std::mutex mHandleLock;
    std::mutex mTargetMutex; // wakes the hole-punching thread early on close
    std::condition_variable mTargetCondition;
};
