#pragma once

// Helpers shared by the reliable-UDP tests and the packet fuzzer: loopback
// addresses, a plain UDP socket for hand-made peers, an in-memory transport pair
// that can drop, duplicate and reorder, and a probe into a connection's insides
// that drives it packet by packet without its threads.

#include "udt/UdtConnection.h"
#include "udt/udt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace udttest {

inline sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline const sockaddr* sa(const sockaddr_in& a)
{
    return reinterpret_cast<const sockaddr*>(&a);
}

// A port that was free a moment ago (the kernel picked it for a socket that is
// closed again).
inline std::uint16_t freePort()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, sa(a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A plain UDP socket on 127.0.0.1 for peers written by hand.
class RawUdp
{
public:
    // On 127.0.0.1, or another loopback address (127.0.0.2 ...) in host order.
    explicit RawUdp(std::uint32_t hostAddress = INADDR_LOOPBACK)
    {
        mFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        mAddress = loopback(0);
        mAddress.sin_addr.s_addr = htonl(hostAddress);
        ::bind(mFd, sa(mAddress), sizeof mAddress);
        socklen_t len = sizeof mAddress;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&mAddress), &len);
    }
    ~RawUdp() { ::close(mFd); }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    const sockaddr_in& address() const { return mAddress; }
    std::uint16_t port() const { return ntohs(mAddress.sin_port); }
    int fd() const { return mFd; }

    void sendTo(const sockaddr_in& to, const std::vector<std::uint32_t>& hostWords)
    {
        std::vector<std::uint32_t> w;
        for (std::uint32_t v : hostWords)
            w.push_back(htonl(v));
        ::sendto(mFd, w.data(), w.size() * 4, 0, sa(to), sizeof to);
    }
    void sendBytes(const sockaddr_in& to, const void* data, std::size_t len)
    {
        ::sendto(mFd, data, len, 0, sa(to), sizeof to);
    }
    // One datagram as host-order words, waiting up to `ms`; empty on time-out.
    std::vector<std::uint32_t> receive(int ms, sockaddr_in* from = nullptr)
    {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return {};
        char buf[65536];
        sockaddr_in src{};
        socklen_t len = sizeof src;
        ssize_t r = ::recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
        if (from != nullptr)
            *from = src;
        std::vector<std::uint32_t> out;
        for (ssize_t i = 0; i + 4 <= r; i += 4)
        {
            std::uint32_t v;
            std::memcpy(&v, buf + i, 4);
            out.push_back(ntohl(v));
        }
        return out;
    }

private:
    int mFd;
    sockaddr_in mAddress;
};

// A UDP relay on 127.0.0.1 between a calling end and a listening one, like a
// NAT in front of the caller: the listener sees the caller's datagrams come
// from the relay's back socket (same address, another port), the caller sees
// the listener's come from the front socket it called. Each datagram may be
// dropped by the test's rule, decided on the relay's own thread.
class UdpRelay
{
public:
    enum Direction
    {
        ToListener,
        ToCaller
    };
    // (direction, datagram, length) -> true to drop it.
    using DropRule = std::function<bool(Direction, const char*, int)>;

    UdpRelay(const sockaddr_in& listener, DropRule rule) : mListener(listener), mRule(std::move(rule))
    {
        mThread = std::thread([this] { run(); });
    }
    ~UdpRelay()
    {
        mStop = true;
        mThread.join();
    }
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Where the caller connects to, and where the listener sees it come from.
    const sockaddr_in& front() const { return mFront.address(); }
    const sockaddr_in& back() const { return mBack.address(); }
    int dropped() const { return mDropped.load(); }

private:
    void run()
    {
        sockaddr_in caller{};
        bool callerKnown = false;
        while (!mStop)
        {
            pollfd p[2] = {{mFront.fd(), POLLIN, 0}, {mBack.fd(), POLLIN, 0}};
            if (::poll(p, 2, 10) <= 0)
                continue;
            for (int i = 0; i < 2; ++i)
            {
                if (!(p[i].revents & POLLIN))
                    continue;
                char buf[65536];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0)
                    continue;
                Direction d = i == 0 ? ToListener : ToCaller;
                if (d == ToListener)
                {
                    caller = from;
                    callerKnown = true;
                }
                else if (!callerKnown)
                {
                    continue;
                }
                if (mRule && mRule(d, buf, static_cast<int>(n)))
                {
                    ++mDropped;
                    continue;
                }
                if (d == ToListener)
                    mBack.sendBytes(mListener, buf, static_cast<std::size_t>(n));
                else
                    mFront.sendBytes(caller, buf, static_cast<std::size_t>(n));
            }
        }
    }

    RawUdp mFront;
    RawUdp mBack;
    sockaddr_in mListener;
    DropRule mRule;
    std::atomic<bool> mStop{false};
    std::atomic<int> mDropped{0};
    std::thread mThread;
};

// True once thread `tid` sleeps (blocked on a lock or a wait), false after 10 s.
inline bool waitUntilSleeping(pid_t tid)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 10000; ++i)
    {
        std::ifstream f(path);
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Deterministic test data.
inline std::string randomBytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

struct Impairment
{
    double drop = 0;
    double duplicate = 0;
    double reorder = 0;
};

// Two transports joined back to back in memory. Each direction can lose,
// duplicate and reorder datagrams (decided by a seeded generator).
class MemoryLink
{
public:
    class End : public UDT_transport
    {
    public:
        int send(const char* data, int length) override { return mLink->deliver(mSide, data, length); }
        int recv(char* buffer, int capacity) override { return mLink->take(mSide, buffer, capacity); }

        MemoryLink* mLink = nullptr;
        int mSide = 0;
    };

    explicit MemoryLink(Impairment impairment = {}, std::uint32_t seed = 1) : mImpairment(impairment), mRng(seed)
    {
        a.mLink = this;
        a.mSide = 0;
        b.mLink = this;
        b.mSide = 1;
    }

    End a;
    End b;

    // Datagrams sent by each side so far.
    std::vector<std::vector<char>> sentBy(int side)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLog[side];
    }
    // Data packets (not control packets) each side lost on the way.
    int dataDropped(int side)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDataDropped[side];
    }

private:
    using Datagram = std::vector<char>;

    int deliver(int from, const char* data, int length)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        Datagram d(data, data + length);
        mLog[from].push_back(d);
        auto& box = mInbox[1 - from];
        auto roll = [this] { return std::uniform_real_distribution<double>(0, 1)(mRng); };
        if (roll() < mImpairment.drop)
        {
            mDataDropped[from] += length > 0 && (static_cast<unsigned char>(data[0]) & 0x80) == 0;
            return length;
        }
        int copies = roll() < mImpairment.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i)
        {
            if (roll() < mImpairment.reorder)
            {
                // Held back behind the next datagram in this direction.
                mHeld[1 - from].push_back(d);
                mHeldSince[1 - from] = std::chrono::steady_clock::now();
                continue;
            }
            box.push_back(d);
            for (auto& h : mHeld[1 - from])
                box.push_back(std::move(h));
            mHeld[1 - from].clear();
        }
        mCondition.notify_all();
        return length;
    }

    int take(int side, char* buffer, int capacity)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        auto& box = mInbox[side];
        if (box.empty())
            mCondition.wait_for(lock, std::chrono::milliseconds(2), [&] { return !box.empty(); });
        if (box.empty() && !mHeld[side].empty() &&
            std::chrono::steady_clock::now() - mHeldSince[side] > std::chrono::milliseconds(100))
        {
            // Nothing came after a held datagram for a while: let it through late.
            box.push_back(std::move(mHeld[side].front()));
            mHeld[side].erase(mHeld[side].begin());
        }
        if (box.empty())
            return 0;
        Datagram d = std::move(box.front());
        box.pop_front();
        if (static_cast<int>(d.size()) > capacity)
            return 0;
        std::memcpy(buffer, d.data(), d.size());
        return static_cast<int>(d.size());
    }

    std::mutex mMutex;
    std::condition_variable mCondition;
    Impairment mImpairment;
    std::mt19937 mRng;
    std::deque<Datagram> mInbox[2];
    std::vector<Datagram> mHeld[2];
    std::chrono::steady_clock::time_point mHeldSince[2];
    std::vector<Datagram> mLog[2];
    int mDataDropped[2] = {0, 0};
};

// A transport that keeps what is sent and never delivers anything.
class CaptureTransport : public UDT_transport
{
public:
    int send(const char* data, int length) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSent.emplace_back(data, data + length);
        return length;
    }
    int recv(char*, int) override { return 0; }
    std::vector<std::vector<char>> take()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::vector<char>> out;
        out.swap(mSent);
        return out;
    }

private:
    std::mutex mMutex;
    std::vector<std::vector<char>> mSent;
};

} // namespace udttest

// Drives a connection's protocol steps directly: no threads, no sleeps, packets
// handed in and taken out by the test.
class UdtConnectionProbe
{
public:
    // Opens `c` on a capturing transport and makes it a connected end whose own
    // first number is `ownIsn` and whose peer starts at `peerIsn`.
    static void connectDetached(UdtConnection& c, udttest::CaptureTransport& t, std::int32_t ownIsn,
                                std::int32_t peerIsn, std::int32_t peerFlight = 25600)
    {
        c.open(static_cast<const sockaddr*>(nullptr));
        c.plugTransport(&t);
        c.mIsn = ownIsn;
        c.mSendLastAck = ownIsn;
        c.mLastDataRelease = ownIsn;
        c.mSendCurrent = UdtSeq::dec(ownIsn);
        c.mLastDecreaseSeq = UdtSeq::dec(ownIsn);
        c.mPeerFlightFlagSize = peerFlight;
        c.mResponder = true;
        c.setUpConnected(peerIsn);
        c.mSenderWindow = std::make_unique<UdtPacketTimeWindow>(16, UdtTimer::clockMicros());
        c.resetReceiverTimers();
        c.mConnected = true;
    }

    // Queues a block for sending (adopted by the send buffer).
    static void queue(UdtConnection& c, const std::string& data)
    {
        char* p = new char[data.size()];
        std::memcpy(p, data.data(), data.size());
        c.mSendBuffer->add(p, static_cast<int>(data.size()));
    }

    // One sender step; true when a packet left.
    static bool sendOne(UdtConnection& c)
    {
        std::uint64_t next = 0;
        return c.sendOne(UdtTimer::ticks(), &next) == UdtConnection::SendStep::Sent;
    }

    // Hands a datagram to the receiver side as if it had just arrived.
    static void deliver(UdtConnection& c, const std::vector<char>& datagram)
    {
        std::unique_lock<std::mutex> lock(c.mBufferLock);
        bool direct = false;
        char* target = c.chooseTarget(&direct);
        UdtPacket p;
        if (!UdtWire::decode(datagram.data(), static_cast<int>(datagram.size()), p, target, c.mPayloadSize))
            return;
        c.processPacket(p, direct);
    }

    // Lends `data` to the receiver as a blocking receive call does (the
    // receiver's next timer step takes it); false while one is still lent.
    static bool lend(UdtConnection& c, char* data, std::int64_t length)
    {
        std::unique_lock<std::mutex> lock(c.mBufferLock);
        if (c.mReadState != UdtConnection::ReadState::None || c.mReceiveBuffer->hasCallerBuffer())
            return false;
        c.mReadBuffer = data;
        c.mReadLength = length;
        c.mReadRelease = nullptr;
        c.mReadState = UdtConnection::ReadState::Waiting;
        return true;
    }
    // Takes a lent buffer back as a receive call on a broken connection does.
    static void takeBack(UdtConnection& c)
    {
        std::unique_lock<std::mutex> lock(c.mBufferLock);
        if (c.mReadState == UdtConnection::ReadState::Lent)
            c.mReceiveBuffer->clearCallerBuffer();
        c.mReadState = UdtConnection::ReadState::None;
    }

    // Runs the receiver's timer steps at `ticksAhead` past now.
    static bool timers(UdtConnection& c, std::uint64_t ticksAhead)
    {
        std::unique_lock<std::mutex> lock(c.mBufferLock);
        return c.receiverTimers(UdtTimer::ticks() + ticksAhead);
    }
    static void sendAck(UdtConnection& c)
    {
        std::unique_lock<std::mutex> lock(c.mBufferLock);
        c.sendAck();
    }

    static std::int64_t acknowledgedBytes(UdtConnection& c)
    {
        std::unique_lock<std::mutex> lock(c.mBufferLock);
        return c.mReceiveBuffer->dataSize();
    }
    static std::string read(UdtConnection& c, std::int64_t n)
    {
        std::unique_lock<std::mutex> lock(c.mBufferLock);
        std::string s(static_cast<std::size_t>(n), '\0');
        if (!c.mReceiveBuffer->read(s.data(), n))
            return {};
        return s;
    }
    static std::size_t irregularCount(UdtConnection& c) { return c.mIrregular->size(); }
    static std::int64_t irregularBytesBefore(UdtConnection& c, std::int32_t n) { return c.mIrregular->bytesBefore(n); }
    static std::int32_t receiveCurrent(UdtConnection& c) { return c.mReceiveCurrent; }
    static std::int32_t sendCurrent(UdtConnection& c) { return c.mSendCurrent; }
    static std::int32_t sendLastAck(UdtConnection& c) { return c.mSendLastAck; }
    static std::int64_t sendLossLength(UdtConnection& c) { return c.mSendLoss->length(); }
    static std::int64_t sendBufferSize(UdtConnection& c) { return c.mSendBuffer->size(); }
    static std::uint64_t interval(UdtConnection& c) { return c.mInterval; }
    static void setInterval(UdtConnection& c, std::uint64_t v) { c.mInterval = v; }
    static std::int32_t decreaseDivisor(UdtConnection& c) { return c.mDecreaseDivisor; }
    static std::int32_t nakCount(UdtConnection& c) { return c.mNakCount; }
    static std::int32_t lastDecreaseSeq(UdtConnection& c) { return c.mLastDecreaseSeq; }
    static std::int32_t peerFlowWindow(UdtConnection& c) { return c.mPeerFlowWindow; }
    static std::int64_t rtt(UdtConnection& c) { return c.mRtt; }
    static bool broken(UdtConnection& c) { return c.mBroken; }

    // What sendfile holds from its first checks until its last block is queued.
    static std::unique_lock<std::recursive_mutex> holdSendLock(UdtConnection& c)
    {
        return std::unique_lock<std::recursive_mutex>(c.mSendLock);
    }
    static void startSender(UdtConnection& c) { c.startSender(); }
    static bool senderThreadLeft(UdtConnection& c) { return c.mSenderThread.joinable(); }
};
