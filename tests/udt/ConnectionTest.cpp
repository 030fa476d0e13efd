// Connection set-up and tear-down against peers written by hand on loopback:
// handshakes, listeners, hole punching, shutdown, linger and dead peers.

#include "UdtTestSupport.h"

#include "udt/UdtSocketTable.h"
#include "udt/udt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <thread>

using namespace udttest;

namespace {

constexpr std::uint32_t kHandshake = 0x80000000u;
constexpr std::uint32_t kKeepAlive = 0x90000000u;
constexpr std::uint32_t kShutdown = 0xD0000000u;
constexpr std::uint32_t kHolePunch = 0xF0000000u;

// Runs the library's clock fast for one test.
struct FastClock
{
    explicit FastClock(unsigned factor) { UdtTimer::setSpeedForTesting(factor); }
    ~FastClock() { UdtTimer::setSpeedForTesting(1); }
};

int newSocket()
{
    return UDT::socket(AF_INET, SOCK_STREAM, 0);
}

// Waits for a handshake on `peer` and answers it as an accepting end would.
// Returns the request (empty on time-out); `client` gets its source.
std::vector<std::uint32_t> answerHandshake(RawUdp& peer, sockaddr_in* client = nullptr)
{
    for (;;)
    {
        sockaddr_in from{};
        auto w = peer.receive(10000, &from);
        if (w.empty())
            return w;
        if (w.size() == 6 && w[0] == kHandshake)
        {
            peer.sendTo(from, {kHandshake, 0, 2, 555, w[4], w[5]});
            if (client != nullptr)
                *client = from;
            return w;
        }
    }
}

// Everything waiting on `peer` now.
std::vector<std::vector<std::uint32_t>> drain(RawUdp& peer)
{
    std::vector<std::vector<std::uint32_t>> all;
    for (auto w = peer.receive(0); !w.empty(); w = peer.receive(0))
        all.push_back(w);
    return all;
}

int countFirstWords(const std::vector<std::vector<std::uint32_t>>& all, std::uint32_t word)
{
    int n = 0;
    for (const auto& w : all)
        n += w[0] == word;
    return n;
}

// True once the connection reports itself broken (a zero-byte send then fails with 2001).
bool waitBroken(int id, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i)
    {
        std::istringstream none;
        std::int64_t zero = 0;
        if (UDT::sendfile(id, none, zero, zero, 1) == -1 && UDT::getLastErrorCode() == 2001)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(UdtConnect, AClientWhosePeerNeverAnswersTimesOutAndMayTryAgain)
{
    RawUdp peer;
    int id = newSocket();
    {
        // The 30 s limit passes in two seconds: room for more than one request
        // even when a loaded machine stretches the 100 ms pauses between them.
        FastClock fast(15);
        EXPECT_EQ(UDT::connect(id, sa(peer.address()), 16, nullptr), -1);
        EXPECT_EQ(UDT::getLastErrorCode(), 1001);
        EXPECT_STREQ(UDT::getLastErrorMessage(), "Couldn't set up network connection: connection time out");
    }
    auto requests = drain(peer);
    ASSERT_GE(requests.size(), 2u);
    for (const auto& w : requests)
    {
        ASSERT_EQ(w.size(), 6u);
        EXPECT_EQ(w[0], kHandshake);
        EXPECT_EQ(w[2], 2u);
        EXPECT_EQ(w[3], requests[0][3]); // one initial number throughout
        EXPECT_LT(w[3], 1u << 30);
        EXPECT_EQ(w[4], 1500u);
        EXPECT_EQ(w[5], 25600u);
    }
    // Still open, so it cannot be bound; connecting again works once answered.
    sockaddr_in any = loopback(0);
    EXPECT_EQ(UDT::bind(id, sa(any), 16), -1);
    EXPECT_EQ(UDT::getLastErrorCode(), 5000);
    auto server = std::async(std::launch::async, [&] { return answerHandshake(peer); });
    EXPECT_EQ(UDT::connect(id, sa(peer.address()), 16, nullptr), 0);
    EXPECT_FALSE(server.get().empty());
    UDT::close(id, true);
}

TEST(UdtConnect, ClosingTheSocketCutsAConnectInProgressShort)
{
    // Unanswered, the handshake would go on for 30 s holding the connection;
    // the close ends it within a pass of its loop.
    RawUdp peer;
    int id = newSocket();
    auto connecting = std::async(std::launch::async, [&] {
        int r = UDT::connect(id, sa(peer.address()), 16, nullptr);
        return std::make_pair(r, UDT::getLastErrorCode());
    });
    ASSERT_FALSE(peer.receive(10000).empty()) << "the handshake has begun";
    auto closing = std::async(std::launch::async, [&] { return UDT::close(id, true); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(closing.get(), 0);
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [result, code] = connecting.get();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(code, 2001);
    drain(peer);
    EXPECT_TRUE(peer.receive(300).empty()) << "no request after the close";
}

TEST(UdtConnect, AnAnswerFromAnyoneButThePeerIsIgnored)
{
    RawUdp peer;
    RawUdp stranger;
    sockaddr_in local = loopback(freePort());
    int id = newSocket();
    auto client = std::async(std::launch::async,
                             [&] { return UDT::connect(id, sa(peer.address()), 16, sa(local)); });
    sockaddr_in from{};
    auto request = peer.receive(10000, &from);
    ASSERT_EQ(request.size(), 6u);
    stranger.sendTo(from, {kHandshake, 0, 2, 123, 1500, 25600});
    peer.sendTo(from, {kHandshake, 0, 2, 555, 1500, 25600});
    ASSERT_EQ(client.get(), 0);
    EXPECT_EQ(UdtSocketTable::instance().connection(id)->peerInitialSequence(), 555);
    // Only now, so that the handshake keeps its full time: brings the first
    // keep-alive within a few passes.
    FastClock fast(30);

    // The connection is with the peer: its keep-alives go there.
    bool keepAlive = false;
    for (int i = 0; i < 100 && !keepAlive; ++i)
    {
        auto w = peer.receive(100);
        keepAlive = !w.empty() && w[0] == kKeepAlive;
    }
    EXPECT_TRUE(keepAlive);
    EXPECT_TRUE(stranger.receive(0).empty());
    UDT::close(id, true);
}

struct Listener
{
    explicit Listener(const sockaddr_in* peer, int backlog = 1)
    {
        id = newSocket();
        address = loopback(freePort());
        EXPECT_EQ(UDT::bind(id, sa(address), 16), 0);
        EXPECT_EQ(UDT::listen(id, backlog, peer ? sa(*peer) : nullptr), 0);
    }
    ~Listener() { UDT::close(id, true); }
    int id;
    sockaddr_in address;
};

std::vector<std::uint32_t> awaitAnswer(RawUdp& client)
{
    for (int i = 0; i < 100; ++i)
    {
        auto w = client.receive(100);
        if (w.size() == 6 && w[0] == kHandshake)
            return w;
    }
    return {};
}

TEST(UdtListen, ARepeatedRequestIsAnsweredAgainWithoutASecondConnection)
{
    RawUdp client;
    Listener l(&client.address());
    std::vector<std::uint32_t> request = {kHandshake, 0, 2, 4242, 1500, 25600};
    client.sendTo(l.address, request);
    auto first = awaitAnswer(client);
    ASSERT_EQ(first.size(), 6u);
    EXPECT_LT(first[3], 1u << 30);
    EXPECT_EQ(first[4], 1500u);

    client.sendTo(l.address, request); // as if the answer had been lost
    auto second = awaitAnswer(client);
    ASSERT_EQ(second.size(), 6u);
    EXPECT_EQ(second[3], first[3]);

    sockaddr_in peer{};
    int length = 0;
    int accepted = UDT::accept(l.id, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_GT(accepted, 0);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(peer.sin_port, client.address().sin_port);
    bool nonBlocking = false;
    UDT::setsockopt(l.id, 0, UdtOption::ReceiveBlocking, &nonBlocking, 1);
    EXPECT_EQ(UDT::accept(l.id, nullptr, nullptr), -1);
    EXPECT_EQ(UDT::getLastErrorCode(), 6002);
    UDT::close(accepted, true);
}

TEST(UdtListen, AListenerToldItsPeerTakesItFromAnyPortButNoOtherAddress)
{
    RawUdp told;                    // the address the session negotiated
    RawUdp natted;                  // the same host, as a NAT that changes ports shows it
    RawUdp stranger(0x7F000002);    // another host
    Listener l(&told.address());
    // The stranger asks first; the listener takes requests in arrival order.
    stranger.sendTo(l.address, {kHandshake, 0, 2, 1, 1500, 25600});
    natted.sendTo(l.address, {kHandshake, 0, 2, 2, 1500, 25600});
    ASSERT_EQ(awaitAnswer(natted).size(), 6u);
    EXPECT_TRUE(stranger.receive(0).empty());
    sockaddr_in peer{};
    int length = 16;
    int accepted = UDT::accept(l.id, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_GT(accepted, 0);
    EXPECT_EQ(peer.sin_port, natted.address().sin_port);
    UDT::close(accepted, true);
}

TEST(UdtListen, ASecondPeerGetsNoAnswerWhileTheBacklogIsFull)
{
    RawUdp first;
    RawUdp second;
    Listener l(nullptr, 1);
    first.sendTo(l.address, {kHandshake, 0, 2, 10, 1500, 25600});
    ASSERT_EQ(awaitAnswer(first).size(), 6u);
    second.sendTo(l.address, {kHandshake, 0, 2, 20, 1500, 25600});
    // Once the first peer's repeated request is answered, the second one's
    // (sent before it) has been dealt with.
    first.sendTo(l.address, {kHandshake, 0, 2, 10, 1500, 25600});
    ASSERT_EQ(awaitAnswer(first).size(), 6u);
    EXPECT_TRUE(second.receive(0).empty());
}

TEST(UdtListen, HandshakesOutsideWhatTheLibraryHoldsAreIgnored)
{
    RawUdp client;
    Listener l(&client.address());
    struct Case
    {
        const char* name;
        std::vector<std::uint32_t> words;
    } cases[] = {
        {"short", {kHandshake, 0, 2, 1, 1500}},
        {"version", {kHandshake, 0, 3, 1, 1500, 25600}},
        {"sequence", {kHandshake, 0, 2, 1u << 30, 1500, 25600}},
        {"tiny segment", {kHandshake, 0, 2, 1, 36, 25600}},
        {"huge segment", {kHandshake, 0, 2, 1, 65536, 25600}},
        {"no flight", {kHandshake, 0, 2, 1, 1500, 0}},
        {"vast flight", {kHandshake, 0, 2, 1, 1500, 0x7FFFFFFF}},
    };
    for (const Case& c : cases)
        client.sendTo(l.address, c.words);
    client.sendTo(l.address, {kHandshake, 0, 2, 7, 1200, 64});
    auto answer = awaitAnswer(client);
    ASSERT_EQ(answer.size(), 6u);
    EXPECT_EQ(answer[4], 1200u); // the smaller segment size of both
    EXPECT_EQ(answer[5], 25600u);
    // Only the good request was answered; the listener's hole punching (every
    // two seconds, which a busy machine may reach by now) is no answer.
    for (auto w = client.receive(0); !w.empty(); w = client.receive(0))
        EXPECT_NE(w[0], kHandshake) << "a second answer";
}

TEST(UdtListen, HolePunchingStartsAtOnceAndRepeatsEveryTwoSeconds)
{
    RawUdp peer;
    Listener l(&peer.address());
    std::vector<std::uint32_t> first = peer.receive(5000);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], kHolePunch);
    EXPECT_EQ(first[2], 0u);
    std::vector<std::uint32_t> second = peer.receive(5000);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0], kHolePunch);
}

TEST(UdtClose, ReleaseSendsOneShutdownUnlessThePeersCameFirst)
{
    for (bool peerFirst : {false, true})
    {
        RawUdp server;
        int id = newSocket();
        sockaddr_in client{};
        auto answered = std::async(std::launch::async, [&] { return answerHandshake(server, &client); });
        ASSERT_EQ(UDT::connect(id, sa(server.address()), 16, nullptr), 0);
        ASSERT_FALSE(answered.get().empty());
        if (peerFirst)
        {
            server.sendTo(client, {kShutdown, 0, 0});
            ASSERT_TRUE(waitBroken(id, 10));
        }
        ASSERT_EQ(UDT::close(id, true), 0);
        EXPECT_EQ(countFirstWords(drain(server), kShutdown), peerFirst ? 0 : 1) << peerFirst;
    }
}

TEST(UdtClose, LingerLetsQueuedDataReachThePeer)
{
    struct Case
    {
        UdtLinger linger;
        bool delivered;
    } cases[] = {{{1, 30}, true}, {{0, 0}, false}};
    for (const Case& c : cases)
    {
        sockaddr_in senderAddr = loopback(freePort());
        sockaddr_in receiverAddr = loopback(freePort());
        int listener = newSocket();
        UDT::setsockopt(listener, 0, UdtOption::Linger, &c.linger, sizeof c.linger);
        ASSERT_EQ(UDT::bind(listener, sa(senderAddr), 16), 0);
        ASSERT_EQ(UDT::listen(listener, 1, sa(receiverAddr)), 0);

        std::string payload = randomBytes(150000, 11); // about a second of packets
        auto sender = std::async(std::launch::async, [&] {
            int id = UDT::accept(listener, nullptr, nullptr);
            UDT::close(listener, false);
            std::istringstream in(payload);
            std::int64_t offset = 0, size = static_cast<std::int64_t>(payload.size());
            std::atomic<std::int64_t> result{-2};
            auto send = std::async(std::launch::async, [&] { result = UDT::sendfile(id, in, offset, size, 366000); });
            // Close while data are still queued.
            for (UdtTransferStats s{}; UDT::perfmon(id, &s, false) == 0 && s.packetsSentTotal < 5;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            UDT::close(id, false);
            send.get();
            return result.load();
        });

        int receiver = newSocket();
        ASSERT_EQ(UDT::connect(receiver, sa(senderAddr), 16, sa(receiverAddr)), 0);
        std::ostringstream sink;
        auto receive = std::async(std::launch::async, [&] {
            std::int64_t offset = 0, size = static_cast<std::int64_t>(payload.size());
            std::int64_t r = UDT::recvfile(receiver, sink, offset, size, 7320000);
            return std::make_pair(r, UDT::getLastErrorCode());
        });
        std::int64_t sent = sender.get();
        if (!c.delivered)
            UDT::close(receiver, true); // nobody will send the rest
        auto [received, error] = receive.get();
        if (c.delivered)
        {
            EXPECT_EQ(sent, 150000);
            EXPECT_EQ(received, 150000);
            EXPECT_TRUE(sink.str() == payload);
            UDT::close(receiver, true);
        }
        else
        {
            // Cut short: both ends report the failure; what arrived was written.
            EXPECT_EQ(sent, -1);
            EXPECT_EQ(received, -1);
            EXPECT_EQ(error, 2001);
            EXPECT_LT(sink.str().size(), payload.size());
            EXPECT_TRUE(payload.compare(0, sink.str().size(), sink.str()) == 0);
        }
    }
}

TEST(UdtClose, ASenderStartedWhileClosingEndsBeforeTheConnectionIsTornDown)
{
    // sendfile checks the connection and starts the sender under the send
    // lock; a close that began meanwhile waits for that lock after joining the
    // threads it knew of, and must still not leave the late sender behind.
    CaptureTransport t;
    UdtConnection c;
    UdtConnectionProbe::connectDetached(c, t, 100, 200);
    auto sending = UdtConnectionProbe::holdSendLock(c);
    std::atomic<pid_t> closer{0};
    auto closing = std::async(std::launch::async, [&] {
        closer = gettid();
        c.close(true);
    });
    while (closer == 0)
        std::this_thread::yield();
    ASSERT_TRUE(waitUntilSleeping(closer)); // blocked on the send lock
    UdtConnectionProbe::startSender(c);
    sending.unlock();
    closing.get();
    EXPECT_FALSE(UdtConnectionProbe::senderThreadLeft(c));
}

TEST(UdtExpiry, ASilentPeerIsDeclaredDeadAtTheSeventhExpiry)
{
    // RTT 500 ms and variance 250 ms never change without acknowledgements, so
    // the expiry whose count is 7 is the first with 7 × 4.55 s over 30 s.
    RawUdp server;
    int id = newSocket();
    auto answered = std::async(std::launch::async, [&] { return answerHandshake(server); });
    ASSERT_EQ(UDT::connect(id, sa(server.address()), 16, nullptr), 0);
    ASSERT_FALSE(answered.get().empty());
    FastClock fast(64); // after the handshake, which keeps its full time
    auto connection = UdtSocketTable::instance().connection(id);
    ASSERT_TRUE(waitBroken(id, 30));
    EXPECT_EQ(connection->expiryCount(), 7);
    // Nothing was in flight, so each earlier expiry sent a keep-alive.
    EXPECT_EQ(countFirstWords(drain(server), kKeepAlive), 6);
    UDT::close(id, true);
}

} // namespace
