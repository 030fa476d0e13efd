#include "velmar/useragent/sip/TransportGuard.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "velmar/useragent/sip/ParserLimits.h"

#include <sofia-sip/msg_addr.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {
namespace Sip {

namespace {

// Silence after which the stack holds no part of a message from a connection:
// it closes a connection whose message stops arriving for this long.
constexpr std::uint64_t kStackIncompleteMs = 10000;
constexpr unsigned kLoggedPerSecond = 10;

std::atomic<bool> gLoseListenerEvents{false};
// Messages a second above which the memory of their transactions is given
// back once these have expired (64 times the stack's T1 of 500 ms, and a margin).
constexpr std::size_t kFloodPerSecond = 200;
constexpr std::uint64_t kTransactionsExpireMs = 40000;

std::string addressOnly(const sockaddr* sa)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    return text;
}

int portOf(const sockaddr* sa)
{
    if (sa->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return 0;
}

std::string peerText(const sockaddr* sa)
{
    return addressOnly(sa) + ":" + std::to_string(portOf(sa));
}

// The peer of a connected socket ("" when it is none).
std::string peerOf(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::string();
    return peerText(reinterpret_cast<sockaddr*>(&ss));
}

bool boundTo(int fd, const std::string& address, int port)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return false;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    return portOf(sa) == port && (address == "0.0.0.0" || addressOnly(sa) == address);
}

int intOption(int fd, int option)
{
    int value = -1;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0)
        return -1;
    return value;
}

// Calls `visit` with every descriptor of the process. The stack does not hand
// its sockets out, so they are found among them.
template <typename F>
void forEachDescriptor(F&& visit)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    std::vector<int> fds;
    while (dirent* entry = ::readdir(dir))
    {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end && !*end && end != entry->d_name && fd != ::dirfd(dir))
            fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    for (int fd : fds)
        visit(fd);
}

void markCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The program opens every descriptor of its own close-on-exec; what lacks the
// flag here was opened by a library (the SIP stack's sockets and event loop).
void markCloseOnExec()
{
    forEachDescriptor([](int fd) {
        if (fd > STDERR_FILENO)
            markCloseOnExec(fd);
    });
}

int findSocket(int type, bool listening, const std::string& address, int port)
{
    int found = -1;
    forEachDescriptor([&](int fd) {
        if (found < 0 && intOption(fd, SO_TYPE) == type && (type != SOCK_STREAM || intOption(fd, SO_ACCEPTCONN) == listening) &&
            boundTo(fd, address, port))
            found = fd;
    });
    return found;
}

} // namespace

TransportGuard::TransportGuard(su_root_t* root, const Limits& limits, const std::string& address, int sipPort,
                               int tlsPort)
    : mRoot(root), mLimits(limits), mAddress(address), mSipPort(sipPort), mTlsPort(tlsPort)
{
    // Datagrams are screened as the stack parses them, never by a read of our
    // own: a datagram taken off the socket between the stack's look at its
    // queue and its read made the stack swallow the next one whole. The
    // socket is only needed to send the screen's answers.
    mUdpSocket = findSocket(SOCK_DGRAM, false, address, sipPort);
    if (mUdpSocket < 0)
        WarningLog(<< "cannot find the SIP stack's UDP socket; screened datagrams are dropped unanswered");

    for (auto [port, tls] : {std::pair<int, bool>{sipPort, false}, std::pair<int, bool>{tlsPort, true}})
    {
        if (port == 0)
            continue;
        Listener l;
        l.port = port;
        l.tls = tls;
        l.fd = findSocket(SOCK_STREAM, true, address, port);
        if (l.fd < 0)
        {
            WarningLog(<< "cannot find the SIP stack's " << (tls ? "TLS" : "TCP") << " listener");
            continue;
        }
        l.guard = this;
        mListeners.push_back(l);
    }
    // Registered once the list stops moving: the wait's argument is its entry.
    for (Listener& l : mListeners)
        if (su_wait_create(l.wait, l.fd, SU_WAIT_ACCEPT) == 0)
            l.waitIndex = su_root_register(root, l.wait, &TransportGuard::onListener, &l, 1);

    mSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    setRefusedMessageListener(
        [](void* self, msg_t* msg) { static_cast<TransportGuard*>(self)->messageRefused(msg_addrinfo(msg)); }, this);
    setDatagramScreen(&TransportGuard::onParsedDatagram, this);
    if (su_root_add_prepoll(root, &TransportGuard::onPrepoll, reinterpret_cast<su_prepoll_magic_t*>(this)) < 0)
        WarningLog(<< "cannot look at the SIP stack's new connections; their caps and time-outs are not kept");
    mTimer = su_timer_create(su_root_task(root), 1000);
    markCloseOnExec();
}

TransportGuard::~TransportGuard()
{
    setRefusedMessageListener(nullptr, nullptr);
    setDatagramScreen(nullptr, nullptr);
    if (mTimer)
        su_timer_destroy(mTimer);
    su_root_remove_prepoll(mRoot);
    for (auto& [fd, c] : mConnections)
        if (c.waitIndex >= 0)
            su_root_deregister(mRoot, c.waitIndex);
    for (Listener& l : mListeners)
        if (l.waitIndex >= 0)
            su_root_deregister(mRoot, l.waitIndex);
    if (mSpare >= 0)
        ::close(mSpare);
}

// --- UDP ---------------------------------------------------------------------------------

bool TransportGuard::onParsedDatagram(void* self, msg_t* msg, const char* data, std::size_t size)
{
    auto* guard = static_cast<TransportGuard*>(self);
    const Screened verdict = screenDatagram(std::string_view(data, size), size, guard->mLimits.screen);
    const su_addrinfo_t* from = msg_addrinfo(msg);
    if (verdict.action == Screened::Pass)
        return !from || !from->ai_addr || guard->withinRequestBudget(data, size, from->ai_addr);
    if (!from || !from->ai_addr)
        return false;
    if (verdict.action == Screened::Answer && guard->mUdpSocket >= 0)
        ::sendto(guard->mUdpSocket, verdict.response.data(), verdict.response.size(), MSG_DONTWAIT, from->ai_addr,
                 static_cast<socklen_t>(from->ai_addrlen));
    guard->noteScreened(verdict, from->ai_addr);
    return false;
}

// Each request the stack takes is charged until its transaction has surely
// expired; responses and ACKs leave nothing behind and are not. Calls and
// requests within a dialog may use a quarter more than the rest, so that a
// flood of other requests does not keep them out.
bool TransportGuard::withinRequestBudget(const char* data, std::size_t size, const sockaddr* from)
{
    constexpr std::size_t kKeptPerRequest = 4096; // transaction, answer, handle
    const std::string_view text(data, size);
    if (text.rfind("SIP/", 0) == 0 || text.rfind("ACK ", 0) == 0)
        return true;
    const std::uint64_t now = vx::Clock::getTimeMs();
    while (!mCharged.empty() && now - mCharged.front().at >= kTransactionsExpireMs)
    {
        Charged& old = mCharged.front();
        mChargedTotal -= old.bytes;
        auto it = mChargedBySource.find(old.source);
        if (it != mChargedBySource.end() && (it->second -= old.bytes) == 0)
            mChargedBySource.erase(it);
        mCharged.pop_front();
    }
    bool preferred = text.rfind("INVITE ", 0) == 0;
    const std::size_t headEnd = std::min(text.find("\r\n\r\n"), text.size());
    for (std::size_t at = text.find('\n'); !preferred && at != std::string_view::npos && at < headEnd;
         at = text.find('\n', at + 1))
    {
        const std::string_view line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        auto startsWith = [&](std::string_view name) {
            return line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
        };
        if (startsWith("to:") || startsWith("t:") || startsWith("to ") || startsWith("t "))
        {
            std::string lower(line);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            preferred = lower.find(";tag=") != std::string::npos || lower.find("; tag=") != std::string::npos;
        }
    }
    const std::string source = addressOnly(from);
    const std::size_t cost = size + kKeptPerRequest;
    const std::size_t extra = preferred ? 4 : 0; // quarters beyond the cap
    std::size_t& fromSource = mChargedBySource[source];
    if (fromSource + cost > mLimits.requestBytesPerSource + mLimits.requestBytesPerSource * extra / 16 ||
        mChargedTotal + cost > mLimits.requestBytes + mLimits.requestBytes * extra / 16)
    {
        if (fromSource == 0)
            mChargedBySource.erase(source);
        Screened verdict;
        verdict.action = Screened::Drop;
        verdict.why = "too many requests of late";
        noteScreened(verdict, from);
        return false;
    }
    fromSource += cost;
    mChargedTotal += cost;
    mCharged.push_back(Charged{now, cost, source});
    return true;
}

void TransportGuard::noteScreened(const Screened& verdict, const sockaddr* from)
{
    // A flood from changing addresses would log a different line each
    // time: a few a second are logged one by one, the rest counted.
    std::uint64_t now = vx::Clock::getTimeMs();
    if (now - mLogWindow >= 1000)
    {
        mLogWindow = now;
        mLogged = 0;
    }
    if (++mLogged <= kLoggedPerSecond)
        InfoLog(<< (verdict.action == Screened::Answer ? "answered" : "dropped") << " a datagram from "
                << peerText(from) << ": " << verdict.why);
    else
        ++mUnlogged;
}

// --- listeners ---------------------------------------------------------------------------

void TransportGuard::loseListenerEventsForTesting(bool lose)
{
    gLoseListenerEvents = lose;
}

int TransportGuard::onListener(su_root_magic_t*, su_wait_t*, su_wakeup_arg_t* arg)
{
    if (gLoseListenerEvents)
        return 0;
    auto* l = reinterpret_cast<Listener*>(arg);
    l->guard->listenerReady(*l);
    return 0;
}

void TransportGuard::onPrepoll(su_prepoll_magic_t* arg, su_root_t*)
{
    auto* self = reinterpret_cast<TransportGuard*>(arg);
    // The loop drops the rest of a round's events once a callback registers a
    // wait, as the stack's accept does, so our listener's event for the same
    // connection can be lost with the connection already accepted. The
    // accept took the lowest free descriptor number: a change in it since the
    // last round sends us looking too.
    if (self->descriptorsChanged() || self->mMaybeNewConnection)
    {
        self->mMaybeNewConnection = false;
        self->findNewConnections();
    }
    // Messages counted in this round, or screened ones not logged yet, need
    // the once-a-second look; connections found above armed it already.
    if (!self->mTickArmed && (self->mMessagesThisTick || self->mUnlogged))
        self->armTick();
}

bool TransportGuard::descriptorsChanged()
{
    if (mListeners.empty())
        return false;
    const int probe = ::fcntl(mListeners.front().fd, F_DUPFD_CLOEXEC, 0);
    if (probe < 0)
        return false; // at the limit: the listener's own event handles that
    ::close(probe);
    const bool changed = probe != mLowestFree;
    mLowestFree = probe;
    return changed;
}

void TransportGuard::armTick()
{
    if (!mTickArmed && mTimer &&
        su_timer_set(mTimer, &TransportGuard::onTick, reinterpret_cast<su_timer_arg_t*>(this)) == 0)
        mTickArmed = true;
}

void TransportGuard::listenerReady(Listener& listener)
{
    int probe = ::fcntl(listener.fd, F_DUPFD_CLOEXEC, 0);
    if (probe >= 0)
    {
        // The stack accepts it in this round; we look at it before the next.
        ::close(probe);
        mMaybeNewConnection = true;
        return;
    }
    if (errno != EMFILE && errno != ENFILE)
        return;
    // At the descriptor limit the stack's accept fails and the listener stays
    // ready, round after round. Take the waiting connections off and close
    // them, with the reserve descriptor given up for the moment.
    if (mSpare >= 0)
    {
        ::close(mSpare);
        mSpare = -1;
    }
    // One at a time: the next round looks at the limit again.
    int refused = 0;
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0)
    {
        ::close(fd);
        refused = 1;
    }
    mSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (refused > 0)
        WarningLog(<< "out of file descriptors: refused a " << (listener.tls ? "TLS" : "TCP") << " connection");
    else
    {
        // Nothing could be taken off (not even the reserve was left): wait a
        // little rather than let the loop spin on the failing accept.
        WarningLog(<< "out of file descriptors: cannot take " << (listener.tls ? "TLS" : "TCP")
                   << " connections; waiting");
        ::usleep(100 * 1000);
    }
}

// --- connections the stack accepted ------------------------------------------------------

void TransportGuard::findNewConnections()
{
    std::size_t openDescriptors = 0;
    forEachDescriptor([&](int fd) {
        ++openDescriptors;
        auto known = mConnections.find(fd);
        if (known != mConnections.end())
        {
            if (peerOf(fd) == known->second.peer)
                return;
            forget(fd); // closed and the number reused
        }
        if (intOption(fd, SO_TYPE) != SOCK_STREAM || intOption(fd, SO_ACCEPTCONN) != 0)
            return;
        const Listener* listener = nullptr;
        for (const Listener& l : mListeners)
            if (boundTo(fd, mAddress, l.port))
                listener = &l;
        if (!listener)
            return;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return;
        markCloseOnExec(fd);
        Connection& c = mConnections[fd];
        c.guard = this;
        c.fd = fd;
        c.peer = peerText(reinterpret_cast<sockaddr*>(&ss));
        c.source = addressOnly(reinterpret_cast<sockaddr*>(&ss));
        c.stream = !listener->tls;
        c.lastData = vx::Clock::getTimeMs();
        // Connections already shut down wait only for the stack to close them.
        std::size_t open = 0;
        std::size_t fromSource = 0;
        for (const auto& [other, oc] : mConnections)
        {
            if (oc.shut)
                continue;
            ++open;
            if (oc.source == c.source)
                ++fromSource;
        }
        if (open > mLimits.maxInbound)
        {
            shut(c, "too many connections");
            return;
        }
        if (fromSource > mLimits.maxInboundPerSource)
        {
            shut(c, "too many connections from one address");
            return;
        }
        if (ownWaits() + 1 <= roomForOwnWaits(openDescriptors) && su_wait_create(c.wait, fd, SU_WAIT_IN) == 0)
            c.waitIndex = su_root_register(mRoot, c.wait, &TransportGuard::onConnectionData, &c, 1);
    });
    fitWaitsToLimit(openDescriptors);
    if (!mConnections.empty())
        armTick();
}

std::size_t TransportGuard::ownWaits() const
{
    std::size_t n = 0;
    for (const Listener& l : mListeners)
        n += l.waitIndex >= 0 ? 1 : 0;
    for (const auto& [fd, c] : mConnections)
        n += c.waitIndex >= 0 ? 1 : 0;
    return n;
}

// The loop polls our waits on the stack's sockets besides the stack's own, one
// entry per descriptor at most. The kernel refuses a poll of more entries than
// the descriptor limit, and the loop would then spin deaf to everything: our
// waits may take only what the stack's (at most one per open descriptor) leave.
std::size_t TransportGuard::roomForOwnWaits(std::size_t openDescriptors) const
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    const std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
    constexpr std::size_t kMargin = 2; // the sweep's own directory descriptor, one being opened
    return cap > openDescriptors + kMargin ? cap - openDescriptors - kMargin : 0;
}

// Connections lose our wait, newest first, until the poll fits. Such a
// connection keeps its caps; its idle time and message arrival are then
// judged from what the stack reports of it.
void TransportGuard::fitWaitsToLimit(std::size_t openDescriptors)
{
    const std::size_t room = roomForOwnWaits(openDescriptors);
    for (auto it = mConnections.rbegin(); it != mConnections.rend() && ownWaits() > room; ++it)
    {
        Connection& c = it->second;
        if (c.waitIndex < 0)
            continue;
        su_root_deregister(mRoot, c.waitIndex);
        c.waitIndex = -1;
    }
}

int TransportGuard::onConnectionData(su_root_magic_t*, su_wait_t*, su_wakeup_arg_t* arg)
{
    auto* c = reinterpret_cast<Connection*>(arg);
    c->guard->dataArrived(*c);
    return 0;
}

void TransportGuard::dataArrived(Connection& c)
{
    if (peerOf(c.fd) != c.peer)
    {
        forget(c.fd);
        return;
    }
    char head[64];
    ssize_t n = ::recv(c.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
    {
        // Ended by the peer. The stack would notice only when it next reads,
        // and it no longer reads a connection whose message it could not
        // parse: shut down both ways, the hang-up it always acts on.
        shut(c, "ended by the peer");
        return;
    }
    if (n < 0)
        return;
    std::uint64_t now = vx::Clock::getTimeMs();
    bool keepAlive = c.stream && std::all_of(head, head + n, [](char ch) { return ch == '\r' || ch == '\n'; });
    if (c.partialSince && now - c.lastData >= kStackIncompleteMs)
        c.partialSince = 0; // the stack has given up on what came before
    if (!c.partialSince && !keepAlive)
        c.partialSince = now;
    c.lastData = now;
}

void TransportGuard::messageArrived(const su_addrinfo_t* from)
{
    ++mMessagesThisTick;
    if (!from || !from->ai_addr || mConnections.empty())
        return;
    std::string peer = peerText(from->ai_addr);
    for (auto& [fd, c] : mConnections)
        if (c.peer == peer)
        {
            c.partialSince = 0;
            c.lastData = vx::Clock::getTimeMs();
        }
}

void TransportGuard::messageRefused(const su_addrinfo_t* from)
{
    if (!from || !from->ai_addr)
        return;
    const std::string peer = peerText(from->ai_addr);
    auto shutFromPeer = [&] {
        bool known = false;
        for (auto& [fd, c] : mConnections)
        {
            if (c.peer != peer)
                continue;
            known = true;
            if (!c.shut)
                shut(c, "a message it cannot take");
        }
        return known;
    };
    // The stack can accept a connection and read its first message in one
    // round, before we have looked at what it accepted: look now, or the
    // connection would stay open.
    if (!shutFromPeer() && from->ai_socktype != SOCK_DGRAM)
    {
        findNewConnections();
        shutFromPeer();
    }
}

void TransportGuard::onTick(su_root_magic_t*, su_timer_t*, su_timer_arg_t* arg)
{
    auto* self = reinterpret_cast<TransportGuard*>(arg);
    self->mTickArmed = false;
    // A lost listener event whose accept left the lowest free number as it
    // was (another descriptor closed in the same round) is caught here while
    // connections are watched.
    if (!self->mConnections.empty())
        self->findNewConnections();
    self->checkDeadlines();
    // Again in a second only while there is something to watch.
    if (!self->mConnections.empty() || self->mFloodSeenAt || self->mMessagesThisTick || self->mUnlogged)
        self->armTick();
}

void TransportGuard::checkDeadlines()
{
    std::uint64_t now = vx::Clock::getTimeMs();
    if (mUnlogged)
    {
        InfoLog(<< "screened out " << mUnlogged << " more datagrams (not logged one by one)");
        mUnlogged = 0;
    }
    // A flood leaves the stack's transactions of it behind for half a
    // minute; once they have expired the allocator keeps their memory unless
    // told to give it back.
    if (mMessagesThisTick >= kFloodPerSecond)
        mFloodSeenAt = now;
    mMessagesThisTick = 0;
    if (mFloodSeenAt && now - mFloodSeenAt >= kTransactionsExpireMs)
    {
        mFloodSeenAt = 0;
        ::malloc_trim(0);
    }
    std::vector<int> gone;
    for (auto& [fd, c] : mConnections)
    {
        if (::fcntl(fd, F_GETFD) < 0 || peerOf(fd) != c.peer)
        {
            gone.push_back(fd);
            continue;
        }
        if (c.shut)
            continue;
        if (c.partialSince && now - c.lastData >= kStackIncompleteMs)
            c.partialSince = 0;
        if (now - c.lastData >= mLimits.idleMs)
            shut(c, "unused");
        else if (c.partialSince && now - c.partialSince >= mLimits.messageArrivalMs)
            shut(c, "a message still arriving");
    }
    for (int fd : gone)
        forget(fd);
}

void TransportGuard::shut(Connection& c, const char* why)
{
    InfoLog(<< "closing the connection from " << c.peer << ": " << why);
    // The stack reads the end and closes the connection as it closes any the
    // peer ended; the descriptor stays the stack's.
    ::shutdown(c.fd, SHUT_RDWR);
    c.shut = true;
    if (c.waitIndex >= 0)
        su_root_deregister(mRoot, c.waitIndex);
    c.waitIndex = -1;
}

void TransportGuard::forget(int fd)
{
    auto it = mConnections.find(fd);
    if (it == mConnections.end())
        return;
    if (it->second.waitIndex >= 0)
        su_root_deregister(mRoot, it->second.waitIndex);
    mConnections.erase(it);
}

} // namespace Sip
} // namespace Velmar
