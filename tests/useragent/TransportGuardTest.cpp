// The guard in front of the stack's TCP transport, against real connections:
// the caps on connections in all and per address, the time-outs for unused
// connections and for messages that arrive a byte at a time, and the
// descriptor limit.

#include "tests/peers/sip-service/FakeSipService.h"
#include "velmar/useragent/sip/Stack.h"
#include "velmar/useragent/sip/TransportGuard.h"

#include "base/ChildDescriptors.h"
#include "base/Log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace Sip = Velmar::Sip;

namespace {

// A stack on a free port with the given limits, stepped on a thread of its
// own as the agent's processing step would.
class GuardedStack
{
public:
    explicit GuardedStack(const std::function<void(Sip::StackConfig&)>& configure)
    {
        Sip::StackConfig config;
        config.bindAddress = "127.0.0.1";
        config.sipPort = vxtest::freePort();
        configure(config);
        stack = std::make_unique<Sip::Stack>(config);
        mThread = std::thread([this] {
            while (!mStop)
                if (!stack->process())
                    stack->waitForEvent(20);
        });
    }
    ~GuardedStack()
    {
        mStop = true;
        mThread.join();
    }
    int port() const { return stack->sipPort(); }

    std::unique_ptr<Sip::Stack> stack;

private:
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// One TCP connection to the stack, from a given local address.
class TcpPeer
{
public:
    TcpPeer(int port, const std::string& from = "127.0.0.1")
    {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        mConnected = ::connect(mFd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        socklen_t len = sizeof local;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&local), &len);
        mVia = from + ":" + std::to_string(ntohs(local.sin_port));
        mPort = port;
    }
    ~TcpPeer() { close(); }

    bool connected() const { return mConnected; }
    int localPort() const { return std::stoi(mVia.substr(mVia.rfind(':') + 1)); }
    void close()
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }

    bool send(const std::string& data) { return ::send(mFd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()); }

    std::string options(const std::string& callId) const
    {
        return "OPTIONS sip:tester@127.0.0.1:" + std::to_string(mPort) + " SIP/2.0\r\nVia: SIP/2.0/TCP " + mVia +
               ";branch=z9hG4bK-" + callId + "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=p" + callId +
               "\r\nTo: <sip:tester@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    }

    // Waits up to `ms` for an answer (true, its start in `line`) or for the
    // connection to end (false, `closed` set).
    bool answer(int ms, std::string* line = nullptr)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
            if (n <= 0)
            {
                closed = true;
                return false;
            }
            mInput.append(buf, static_cast<std::size_t>(n));
            std::size_t end = mInput.find("\r\n\r\n");
            if (end != std::string::npos)
            {
                if (line)
                    *line = mInput.substr(0, mInput.find("\r\n"));
                mInput.erase(0, end + 4);
                return true;
            }
        }
        return false;
    }

    // Waits up to `ms` for the stack to end the connection.
    bool endedWithin(int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!closed && std::chrono::steady_clock::now() < deadline)
            answer(100);
        return closed;
    }

    bool closed = false;

private:
    int mFd = -1;
    int mPort = 0;
    bool mConnected = false;
    std::string mVia;
    std::string mInput;
};

TEST(TransportGuardTest, ConnectionsBeyondTheCapsAreClosedTheOthersServed)
{
    GuardedStack s([](Sip::StackConfig& c) {
        c.maxInboundConnections = 3;
        c.maxInboundPerSource = 2;
    });
    TcpPeer a1(s.port()), a2(s.port());
    std::string line;
    // Each is known to the guard once it has been answered.
    ASSERT_TRUE(a1.send(a1.options("a1")) && a1.answer(20000, &line)) << line;
    ASSERT_TRUE(a2.send(a2.options("a2")) && a2.answer(20000, &line));
    TcpPeer a3(s.port());
    EXPECT_TRUE(a3.endedWithin(20000)) << "a third connection from one address";
    TcpPeer b1(s.port(), "127.0.0.2");
    ASSERT_TRUE(b1.send(b1.options("b1")) && b1.answer(20000, &line)) << "another address still gets in";
    TcpPeer c1(s.port(), "127.0.0.3");
    EXPECT_TRUE(c1.endedWithin(20000)) << "a fourth connection in all";

    // Those kept are served as before.
    for (TcpPeer* p : {&a1, &a2, &b1})
    {
        ASSERT_TRUE(p->send(p->options("again")));
        ASSERT_TRUE(p->answer(20000, &line));
        EXPECT_EQ(line, "SIP/2.0 200 OK");
    }
}

// The stack's loop drops the rest of a round's events once a callback
// registers a wait, as the stack's accept does, so the guard's event on the
// listener for the same connection can be lost. Connections are found all the
// same, the first one too (nothing watched yet, so no once-a-second look).
TEST(TransportGuardTest, ConnectionsWhoseListenerEventWasLostAreStillGuarded)
{
    struct LoseListenerEvents
    {
        LoseListenerEvents() { Sip::TransportGuard::loseListenerEventsForTesting(true); }
        ~LoseListenerEvents() { Sip::TransportGuard::loseListenerEventsForTesting(false); }
    } lose;
    std::string line;
    {
        GuardedStack s([](Sip::StackConfig& c) { c.maxInboundPerSource = 1; });
        TcpPeer first(s.port());
        ASSERT_TRUE(first.send(first.options("first")) && first.answer(20000, &line)) << line;
        TcpPeer second(s.port());
        EXPECT_TRUE(second.endedWithin(20000)) << "a second connection from one address";
        ASSERT_TRUE(first.send(first.options("again")) && first.answer(20000, &line));
    }
    {
        GuardedStack s([](Sip::StackConfig& c) { c.idleConnectionMs = 1500; });
        TcpPeer quiet(s.port());
        ASSERT_TRUE(quiet.connected());
        EXPECT_TRUE(quiet.endedWithin(20000)) << "an unused first connection stays";
    }
}

TEST(TransportGuardTest, UnusedAndTricklingConnectionsAreClosedBusyOnesKept)
{
    GuardedStack s([](Sip::StackConfig& c) {
        c.idleConnectionMs = 3000;
        c.messageArrivalMs = 3000;
    });
    TcpPeer idle(s.port()), trickle(s.port(), "127.0.0.2"), busy(s.port(), "127.0.0.3");
    std::string line;
    for (TcpPeer* p : {&idle, &trickle, &busy})
        ASSERT_TRUE(p->send(p->options("hello")) && p->answer(20000, &line));

    const std::string message = trickle.options("slow");
    auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    int round = 0;
    // A byte every 100 ms would take about 25 s for the message; the guard
    // ends it after 3 s. Meanwhile a busy connection sends whole messages.
    while (!trickle.closed && sent < message.size() - 1 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(40))
    {
        trickle.send(message.substr(sent++, 1));
        trickle.answer(100);
        if (++round % 5 == 0)
        {
            ASSERT_TRUE(busy.send(busy.options("busy-" + std::to_string(round))));
            ASSERT_TRUE(busy.answer(20000, &line)) << "the busy connection was closed";
        }
    }
    EXPECT_TRUE(trickle.closed) << "the trickle was never stopped";
    EXPECT_TRUE(idle.endedWithin(20000)) << "the unused connection stays";
    EXPECT_FALSE(busy.closed);
}

// Header lines cost the stack's parser time that grows with the square of
// their number: a message with too many is refused before any is parsed and its
// connection closed; one within the limit is answered.
TEST(TransportGuardTest, MessagesWithTooManyHeaderLinesAreRefusedAndTheirConnectionClosed)
{
    GuardedStack s([](Sip::StackConfig& c) { c.maxHeaders = 100; });
    auto withHeaders = [](TcpPeer& p, const std::string& callId, int count) {
        std::string m = p.options(callId);
        std::string extra;
        for (int i = 0; i < count; ++i)
            extra += "X-Filler: " + std::to_string(i) + "\r\n";
        return m.insert(m.find("Content-Length"), extra);
    };
    std::string line;
    TcpPeer within(s.port());
    ASSERT_TRUE(within.send(withHeaders(within, "within", 90)) && within.answer(20000, &line));
    EXPECT_EQ(line, "SIP/2.0 200 OK");

    TcpPeer flood(s.port(), "127.0.0.2");
    ASSERT_TRUE(flood.connected());
    // The stack may end the connection while the rest is still being sent.
    flood.send(withHeaders(flood, "flood", 40000));
    EXPECT_FALSE(flood.answer(20000, &line)) << line;
    EXPECT_TRUE(flood.closed);

    // A header section sent apart from its start line may not grow past the
    // bound for it.
    TcpPeer trickle(s.port(), "127.0.0.3");
    std::string m = withHeaders(trickle, "apart", 3000);
    std::size_t first = m.find("\r\n") + 2;
    trickle.send(m.substr(0, first));
    trickle.answer(300);
    for (std::size_t at = first; at < m.size() && !trickle.closed; at += 1000)
    {
        trickle.send(m.substr(at, 1000));
        trickle.answer(20);
    }
    EXPECT_TRUE(trickle.endedWithin(20000));

    ASSERT_TRUE(within.send(within.options("after")) && within.answer(20000, &line));
    EXPECT_EQ(line, "SIP/2.0 200 OK");
}

// The socket ("socket:[inode]") of this process that is the stack's end of
// the connection from `peerPort`; empty when there is none.
std::string stackEndOf(int stackPort, int peerPort)
{
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in self{}, peer{};
        socklen_t a = sizeof self, b = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) != 0 || self.sin_family != AF_INET ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0)
            continue;
        if (ntohs(self.sin_port) == stackPort && ntohs(peer.sin_port) == peerPort)
        {
            std::error_code ec;
            found = std::filesystem::read_symlink(entry.path(), ec).string();
        }
    }
    return found;
}

// Whether any descriptor of this process still holds that socket.
bool held(const std::string& socket)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == socket)
            return true;
    }
    return false;
}

// A connection that sent what the stack cannot read, or whose peer has gone,
// is closed on our side at once: it does not wait half-closed for the idle
// time-out (a few of them would take every connection's place).
TEST(TransportGuardTest, ConnectionsWithGarbageOrWhosePeerLeftAreClosedAtOnce)
{
    GuardedStack s([](Sip::StackConfig&) {});
    const std::string garbage = "INVITE sip:user@example.com; lr SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9\r\n"
                                "Content-Length: 0\r\n\r\n";
    struct Case
    {
        const char* name;
        bool sendGarbage;
        bool peerCloses;
    };
    for (const Case& c : {Case{"garbage, the peer stays", true, false}, Case{"garbage, then the peer closes", true, true},
                          Case{"an answered request, then the peer closes", false, true}})
    {
        SCOPED_TRACE(c.name);
        TcpPeer peer(s.port());
        std::string line;
        // Known to the stack once it has answered.
        ASSERT_TRUE(peer.send(peer.options("first")) && peer.answer(20000, &line)) << line;
        const std::string socket = stackEndOf(s.port(), peer.localPort());
        ASSERT_FALSE(socket.empty());
        if (c.sendGarbage)
            peer.send(garbage);
        if (c.peerCloses)
            peer.close();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (held(socket) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(held(socket)) << "our end stays open";
    }
    // Others are served as before.
    TcpPeer after(s.port());
    std::string line;
    ASSERT_TRUE(after.send(after.options("after")) && after.answer(20000, &line));
    EXPECT_EQ(line, "SIP/2.0 200 OK");
}

// At the descriptor limit a connection the stack cannot take is accepted and
// closed at once; the stack's own accept is never left failing in a loop.
TEST(TransportGuardTest, AtTheDescriptorLimitConnectionsAreRefusedAtOnce)
{
#ifdef VX_SANITIZER_NEEDS_DESCRIPTORS
    // The sanitizer's type check reads memory through a pipe of its own, which
    // the descriptor limit leaves it no room for: it then reports every log
    // line's string stream as a broken object. The normal build runs this test.
    GTEST_SKIP() << "needs descriptors the sanitizer takes";
#endif
    GuardedStack s([](Sip::StackConfig&) {});
    std::mutex logMutex;
    int refusals = 0;
    vx::Log::setExternalLogger([&](vx::Log::Level, const vx::Log::Subsystem&, const char*, int,
                                   const std::string& message) {
        std::lock_guard<std::mutex> lock(logMutex);
        if (message.find("out of file descriptors") != std::string::npos)
            ++refusals;
        return true;
    });
    TcpPeer before(s.port());
    std::string line;
    ASSERT_TRUE(before.send(before.options("before")) && before.answer(20000, &line));

    // The client's socket is made first; then every descriptor left is taken.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The stack's thread holds a descriptor for a moment now and then (it
    // reads the descriptor table): take what it gives back, until a pass
    // after a pause finds nothing left.
    std::vector<int> filler;
    for (std::size_t taken = 1; taken > 0;)
    {
        const std::size_t had = filler.size();
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        taken = filler.size() - had;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(s.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    bool refused = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!refused && std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{client, POLLIN, 0};
        char c;
        refused = ::poll(&p, 1, 100) > 0 && ::recv(client, &c, 1, MSG_DONTWAIT) <= 0;
    }
    // The refusal is logged once the connection has been closed.
    auto logged = [&] {
        std::lock_guard<std::mutex> lock(logMutex);
        return refusals > 0;
    };
    while (refused && !logged() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ::close(client);
    EXPECT_TRUE(refused) << "the connection was left waiting";
    EXPECT_TRUE(logged());
    vx::Log::setExternalLogger(nullptr);

    // With descriptors back, connections are served again.
    TcpPeer after(s.port());
    ASSERT_TRUE(after.send(after.options("after")) && after.answer(20000, &line));
    EXPECT_EQ(line, "SIP/2.0 200 OK");
    ASSERT_TRUE(before.send(before.options("before-2")) && before.answer(20000, &line));
}

// An OPTIONS over UDP to the port, answered within `ms`.
bool udpOptionsAnswered(int port, const std::string& callId, int ms, const std::string& from = "127.0.0.1")
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    const std::string options = "OPTIONS sip:tester@127.0.0.1:" + std::to_string(port) +
                                " SIP/2.0\r\nVia: SIP/2.0/UDP " + from + ":" + std::to_string(ntohs(self.sin_port)) +
                                ";branch=z9hG4bK-" + callId + "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=p" +
                                callId + "\r\nTo: <sip:tester@127.0.0.1>\r\nCall-ID: " + callId +
                                "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!answered && std::chrono::steady_clock::now() < deadline)
    {
        ::send(fd, options.data(), options.size(), 0);
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 500) > 0)
        {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            answered = n > 0 && std::string(buf, static_cast<std::size_t>(n)).find(callId) != std::string::npos;
        }
    }
    ::close(fd);
    return answered;
}

// Processor time (user and system, in clock ticks) a process has used.
long cpuTicksOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i)
    {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
        {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// With few descriptors (40) and many idle connections the stack stays awake to
// UDP, and once the connections have gone it is answered again and its thread
// sleeps. The stack runs in a process of its own, whose limit is lowered; the
// connections come from this one.
TEST(TransportGuardTest, AtALowDescriptorLimitTheStackStaysResponsive)
{
#ifdef VX_SANITIZER_NEEDS_DESCRIPTORS
    GTEST_SKIP() << "needs descriptors the sanitizer takes";
#endif
    const int port = vxtest::freePort();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Only the stack's own descriptors count against the limit (not what
        // earlier tests left open), and the child never returns into the
        // test program.
        ::close_range(3, ~0U, 0);
        rlimit low{40, 40};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            ::_exit(2);
        try
        {
            GuardedStack s([port](Sip::StackConfig& c) { c.sipPort = port; });
            ::sleep(120);
        }
        catch (...)
        {
            ::_exit(3);
        }
        ::_exit(0);
    }
    struct Reap
    {
        pid_t pid;
        ~Reap()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    ASSERT_TRUE(udpOptionsAnswered(port, "before", 20000));

    std::vector<std::unique_ptr<TcpPeer>> idle;
    for (int i = 0; i < 24; ++i)
        idle.push_back(std::make_unique<TcpPeer>(port, "127.0.0." + std::to_string(1 + i / 6)));
    // Let the stack take them (or refuse those beyond its descriptors).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(udpOptionsAnswered(port, "while-busy", 5000)) << "deaf while the connections stand";

    idle.clear();
    EXPECT_TRUE(udpOptionsAnswered(port, "after", 5000)) << "deaf after every connection closed";
    // Idle again: a thread spinning on a failing wait would use a whole second.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = cpuTicksOf(child);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpuTicksOf(child) - before, ::sysconf(_SC_CLK_TCK) / 5);
}

// Resident memory of this process, in bytes.
std::size_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Bytes waiting in the receive queue of the UDP socket bound to `port`.
std::size_t udpQueued(int port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    while (std::getline(table, line))
    {
        // "sl local remote st tx_queue:rx_queue ..."
        std::istringstream fields(line);
        std::string sl, loc, rem, st, queues;
        fields >> sl >> loc >> rem >> st >> queues;
        if (loc.size() > 5 && loc.compare(loc.size() - 5, 5, local) == 0)
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

// The stack keeps each request it answered, with the answer, for half a
// minute: a stream of large OPTIONS from one socket (each with its own Call-ID
// and branch) must not grow the process without bound, and others are still
// answered meanwhile.
TEST(TransportGuardTest, AFloodOfAnsweredRequestsFromOneSocketKeepsMemoryBounded)
{
    GuardedStack s([](Sip::StackConfig&) {});
    ASSERT_TRUE(udpOptionsAnswered(s.port(), "first", 20000));

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(s.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    const std::string via = "127.0.0.1:" + std::to_string(ntohs(self.sin_port));
    const std::string pad = "X-Pad: " + std::string(8000, 'p') + "\r\n";

    const std::size_t before = residentBytes();
    for (int i = 0; i < 50000; ++i)
    {
        // Sent no faster than the stack reads, so that none is lost on the way.
        while (udpQueued(s.port()) > 64 * 1024)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::string id = "flood-" + std::to_string(i);
        const std::string options = "OPTIONS sip:tester@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via +
                                    ";branch=z9hG4bK-" + id + "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=" +
                                    id + "\r\nTo: <sip:tester@127.0.0.1>\r\nCall-ID: " + id +
                                    "\r\nCSeq: 1 OPTIONS\r\n" + pad + "Content-Length: 0\r\n\r\n";
        ::send(fd, options.data(), options.size(), 0);
        if (i % 64 == 0)
        {
            char sink[65536];
            while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0)
            {
            }
        }
    }
    while (udpQueued(s.port()) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t grown = residentBytes() - std::min(before, residentBytes());
    ::close(fd);
    // Unbounded, it is some 50 000 times 8 KiB and the state around each.
    // Under AddressSanitizer freed memory waits in its quarantine (256 MiB)
    // and every block carries red zones: the resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool residentSizeMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    constexpr bool residentSizeMeaningful = false;
#else
    constexpr bool residentSizeMeaningful = true;
#endif
#else
    constexpr bool residentSizeMeaningful = true;
#endif
    if (residentSizeMeaningful)
    {
        EXPECT_LT(grown, std::size_t{128} << 20) << grown / (1 << 20) << " MiB";
    }
    EXPECT_TRUE(udpOptionsAnswered(s.port(), "another", 5000, "127.0.0.2")) << "others are answered meanwhile";
}

// How a program is started: plainly (only what is close-on-exec stays
// behind), or as the client starts its programs (the child marks every
// descriptor before it runs the program).
enum class Start
{
    Plain,
    AsTheClientDoes
};

// What a program started now holds open: "number -> target" for each of its
// descriptors.
std::set<std::string> descriptorsOfAChild(Start how = Start::Plain)
{
    std::set<std::string> held;
    char sleepName[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleepName, seconds, nullptr};
    pid_t pid = -1;
    if (how == Start::Plain)
    {
        if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0)
            return {"cannot start /bin/sleep"};
    }
    else
    {
        // The pipe's end closes with the exec: once it reads as ended, the new
        // program runs.
        int started[2];
        if (::pipe2(started, O_CLOEXEC) != 0)
            return {"no pipe"};
        pid = ::fork();
        if (pid == 0)
        {
            vx::keepDescriptorsFromChild();
            ::execve("/bin/sleep", argv, environ);
            ::_exit(127);
        }
        ::close(started[1]);
        char c;
        while (::read(started[0], &c, 1) > 0)
        {
        }
        ::close(started[0]);
        if (pid < 0)
            return {"cannot start /bin/sleep"};
    }
    // posix_spawn returns once the new program runs: the descriptors that were
    // close-on-exec are gone by now. The program itself still opens files of
    // its own (the loader its libraries, the C library its locale) until it
    // sleeps: the list is read once it does.
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto asleep = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < asleep)
    {
        // "running", or the number of the call it waits in.
        std::ifstream syscall(proc + "/syscall");
        std::string first;
        if (!syscall || !(syscall >> first))
            break;
        if (first == std::to_string(SYS_nanosleep) || first == std::to_string(SYS_clock_nanosleep))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string folder = proc + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        // Gone between the listing and the look: a descriptor the exec was
        // still closing, so not one the program holds.
        if (linkError)
            continue;
        held.insert(entry.path().filename().string() + " -> " + target);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return held;
}

// A listening TCP socket of the test's own on a free port.
struct TcpListener
{
    TcpListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~TcpListener() { ::close(fd); }
    // The next connection, within `ms`; -1 if none came.
    int accept(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int fd = -1;
    int port = 0;
};

// Programs the client starts must not hold the stack's sockets (nor its event
// loop). Even a program started plainly holds neither the stack's transports
// and event loop nor a connection it accepted (the guard marks them as they
// appear); started as the client starts its programs, it does not hold a
// connection the stack opened either.
TEST(TransportGuardTest, ProgramsStartedLaterInheritNoneOfTheStacksDescriptors)
{
    const std::set<std::string> before = descriptorsOfAChild();
    ASSERT_EQ(before.count("cannot start /bin/sleep"), 0u);
    const auto inheritedBy = [&](Start how) {
        std::string list;
        for (const std::string& d : descriptorsOfAChild(how))
            if (!before.count(d))
                list += d + "; ";
        return list;
    };
    {
        GuardedStack s([](Sip::StackConfig&) {});
        TcpPeer in(s.port());
        std::string line;
        ASSERT_TRUE(in.send(in.options("inbound")) && in.answer(20000, &line));
        // The answer went out in the round that accepted the connection; the
        // guard marks it before the next round waits.
        std::string plain;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(plain = inheritedBy(Start::Plain)).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(plain, "");

        TcpListener peer;
        s.stack->sendOutOfDialogRequest(
            "OPTIONS", vx::NameAddr("<sip:peer@127.0.0.1:" + std::to_string(peer.port) + ";transport=tcp>"));
        const int out = peer.accept(20000);
        ASSERT_GE(out, 0) << "the stack opened no connection";
        EXPECT_EQ(inheritedBy(Start::AsTheClientDoes), "");
        ::close(out);
    }
}

// The voluntary context switches of every thread of this process.
long wakeUps()
{
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

// Keeping descriptors from children must not keep an idle stack awake: its
// loop sleeps until its own timers (about once a second) or traffic.
TEST(TransportGuardTest, AnIdleStackSleeps)
{
    // The stack alone, with nobody stepping it (whose waits would count too).
    Sip::StackConfig config;
    config.bindAddress = "127.0.0.1";
    config.sipPort = vxtest::freePort();
    Sip::Stack stack(config);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = wakeUps();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A few are normal; a loop re-arming itself every 10 ms makes 200.
    EXPECT_LT(wakeUps() - before, 40);
}

// Nor does the library's own once-a-second handle timer keep it awake while
// there is nothing for it to refresh: an idle stack's thread sleeps for
// seconds at a time.
TEST(TransportGuardTest, AnIdleStackSleepsThroughTheLibrarysHandleTimer)
{
    Sip::StackConfig config;
    config.bindAddress = "127.0.0.1";
    config.sipPort = vxtest::freePort();
    Sip::Stack stack(config);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = wakeUps();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // This thread's own sleep is one; the handle timer alone made 4 to 8.
    EXPECT_LE(wakeUps() - before, 2);
}

// The guard's once-a-second look runs only while there is something to look
// at: not on an idle loop; after messages (a flood is counted per second) once,
// and not again once the second they came in has been looked at.
TEST(TransportGuardTest, TheOnceASecondCheckRunsOnlyAfterTraffic)
{
    {
        // A stack first: it sets the library up for this process.
        Sip::StackConfig config;
        config.bindAddress = "127.0.0.1";
        config.sipPort = vxtest::freePort();
        Sip::Stack stack(config);
    }
    su_root_t* root = su_root_create(nullptr);
    ASSERT_NE(root, nullptr);
    {
        Sip::TransportGuard guard(root, Sip::TransportGuard::Limits{}, "127.0.0.1", vxtest::freePort(), 0);
        su_root_step(root, 0);
        EXPECT_FALSE(guard.ticking()) << "an idle guard keeps a timer running";
        guard.messageArrived(nullptr);
        su_root_step(root, 0);
        EXPECT_TRUE(guard.ticking()) << "messages are not counted";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (guard.ticking() && std::chrono::steady_clock::now() < deadline)
            su_root_step(root, 100);
        EXPECT_FALSE(guard.ticking()) << "the check goes on after the traffic";
    }
    su_root_destroy(root);
}

} // namespace
