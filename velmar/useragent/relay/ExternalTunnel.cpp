/*
 * Carries the local SIP stack's signalling and the calls' media through one tunnel session. init()
 * builds the session, then start() binds a local UDP socket and starts the relay thread, which
 * connects, logs in and polls the socket, the tunnel and the name resolver. SIP from the stack is
 * rewritten and sent into the tunnel; data from the server goes to the stack when it bears the
 * session's SIP port, otherwise to the media receiver whose key owns the port. Other threads
 * request ports and send media directly, so the session, keys, receivers and stack address each
 * have a lock. shutdown() stops the thread before it drops the session.
 */
#include "velmar/useragent/relay/ExternalTunnel.h"

#include "base/Log.h"
#include "velmar/Tunnel/TunnelDns.h"
#include "velmar/useragent/relay/SipRelay.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

// A datagram of the stack larger than this is not SIP the relay carries.
constexpr std::size_t kMaxSipDatagram = 2048;
// Datagrams this short are keep-alives and wake-ups, never SIP.
constexpr std::size_t kMinSipDatagram = 21;
// The wait for a media port grant: 80 more reads 100 ms apart.
constexpr int kGrantRetries = 80;
// With kGrantRetries this bounds the wait: 80 sleeps of 100 ms, about 8 seconds.
constexpr auto kGrantPoll = std::chrono::milliseconds(100);
// How long shutdown() lets the relay thread leave by itself.
constexpr auto kShutdownGrace = std::chrono::milliseconds(1000);

} // namespace

// The thread starts inside the constructor, so it can be running before start() has stored the new
// object in mWorker. Code on the relay thread therefore uses the worker reference it is handed and
// not mWorker.
ExternalTunnelThread::ExternalTunnelThread(ExternalTunnel& relay) : mRelay(relay)
{
    run();
}

// The join blocks until thread() has returned, which is why ExternalTunnel::shutdown() aborts a
// stalled session before it destroys the worker.
ExternalTunnelThread::~ExternalTunnelThread()
{
    shutdown();
    join();
}

void ExternalTunnelThread::thread()
{
    InfoLog(<< "Entering ExternalTunnelThread::thread");
    if (mRelay.initTunnel(*this))
        mRelay.runLoop(*this);
    else
        shutdown();
    // The session is still held here, because shutdown() drops it only after this thread has been
    // joined.
    if (auto session = mRelay.session())
        session->disconnect();
    InfoLog(<< "Leaving ExternalTunnelThread::thread");
    // Stored last, after the disconnect: shutdown() watches this flag and aborts the session if it
    // stays false past the grace time.
    mRelay.mWorkerDone.store(true);
}

ExternalTunnel::ExternalTunnel() = default;

// Without a worker there may still be a session, from an init() that no start() followed; it is
// dropped here.
ExternalTunnel::~ExternalTunnel()
{
    InfoLog(<< "Destructor ExternalTunnel");
    if (mWorker)
        shutdown();
    std::lock_guard<std::mutex> lock(mSessionLock);
    mSession.reset();
}

// Made on the first call and destroyed at program exit, where the destructor stops a relay that is
// still running.
ExternalTunnel& ExternalTunnel::instance()
{
    static ExternalTunnel relay;
    return relay;
}

// init() reads both values when it builds the session, so a change takes effect with the next
// init().
void ExternalTunnel::setCredentials(std::string login, std::string secret)
{
    mLogin = std::move(login);
    mSecret = std::move(secret);
}

void ExternalTunnel::setTransportSettings(VxTunnels::TunnelSettings settings)
{
    mTransportSettings = std::move(settings);
}

// Read by start(). Zero lets the system choose the port.
void ExternalTunnel::setLocalPort(std::uint16_t port)
{
    mLocalPort = port;
}

void ExternalTunnel::setSipStackAddress(const std::string& host, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool any = host.empty() || host == "0.0.0.0";
    const bool ok = any || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1;
    if (any)
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // where answers go until the stack has sent
    std::lock_guard<std::mutex> lock(mStackLock);
    mStackSet = ok;
    mStackAnyAddress = any;
    mStack = a;
    if (!ok)
        WarningLog(<< "The SIP stack's address is not an IPv4 address: " << host);
}

// Negative counts become zero. The new value works from the next refillReserve() on; a lower one
// gives back no port already reserved.
void ExternalTunnel::setMediaPortReserve(int count)
{
    mReserve = count < 0 ? 0 : count;
}

// Reserve keys still waiting for their grant report port 0 and are left out: with four keys asked
// for and three granted the result is 3.
int ExternalTunnel::grantedReserve() const
{
    auto session = this->session();
    if (!session)
        return 0;
    std::lock_guard<std::mutex> lock(mKeyLock);
    return static_cast<int>(std::count_if(mReserveKeys.begin(), mReserveKeys.end(),
                                          [&](std::uint32_t key) { return session->mediaPort(key) != 0; }));
}

// On this thread requestMediaPort() returns 0 when no port is ready and does not sleep for a
// grant. A default-constructed id matches no running thread.
void ExternalTunnel::setNoWaitThread(std::thread::id id)
{
    mNoWaitThread.store(id);
}

// Belongs before start(), which may move its port to the one really bound and whose thread then
// reads it without a lock.
void ExternalTunnel::setSipProxyUri(const vx::Uri& uri)
{
    mSipProxyUri = uri;
}

// Only builds the session; connecting and logging in happen on the relay thread after start(). A
// port outside 1 to 65535, such as 0 or 70000, becomes kDefaultTunnelPort. After a false return
// there is no session, so a following start() ends in kTunnelFailed.
bool ExternalTunnel::init(const std::string& host, int port, bool useProxy, const std::string& proxyHost,
                          int proxyPort, const std::string& proxyUser, const std::string& proxyPassword)
{
    InfoLog(<< "The addr of tunnel sever is " << host);
    InfoLog(<< "The port of tunnel sever is " << port);
    if (mWorker)
        shutdown();
    // Must follow the shutdown() above, which leaves kTunnelShutDown, a state that fail() never
    // overwrites and initTunnel() does not move on from.
    mState = kTunnelConnecting;
    if (port <= 0 || port > 65535)
        port = kDefaultTunnelPort;
    {
        // Drops a session that was never started, so a constructor that throws below leaves none
        // behind.
        std::lock_guard<std::mutex> lock(mSessionLock);
        mSession.reset();
    }
    try
    {
        // Built before the lock is taken, so callers of session() do not wait for the
        // construction. Without a proxy its host and user are empty and its port is 0, whatever
        // the caller passed.
        auto session = std::make_shared<VxTunnels::TunnelInterface>(
            mLogin, mSecret, host, static_cast<std::uint16_t>(port), host, 0, useProxy ? proxyHost : std::string(),
            static_cast<std::uint16_t>(useProxy && proxyPort > 0 && proxyPort <= 65535 ? proxyPort : 0),
            useProxy ? proxyUser : std::string(), useProxy ? proxyPassword : std::string(), mTransportSettings);
        std::lock_guard<std::mutex> lock(mSessionLock);
        mSession = std::move(session);
    }
    catch (const std::exception& e)
    {
        WarningLog(<< "Can not create tunnelInterface: " << e.what());
        return false;
    }
    InfoLog(<< "Create TunnelInterface successfully");
    return true;
}

// The timeout is also the ping interval of an idle tunnel. At least one second is kept, because a
// zero would make poll() return at once and the loop would ping without pause.
void ExternalTunnel::setSelectTimeout(int seconds)
{
    mSelectTimeout = seconds > 0 ? seconds : 1;
}

// Needs the session from init(). The socket is bound on the caller's thread, so the port is known
// when this returns, while the login still runs on the relay thread. Success shows later as
// kTunnelLoggedIn.
void ExternalTunnel::start(int type)
{
    auto s = session();
    bool bound = s && s->bindLocalSocket(mLocalPort) == 0;
    if (s && !bound && mLocalPort != 0)
    {
        // Another program (another user's client, say) holds the port. The
        // stack is pointed at whichever port the relay has, so any port will
        // do, and the stack never sends to a socket that is not the relay's.
        WarningLog(<< "The relay's SIP port " << mLocalPort << " is taken; using another one");
        bound = s->bindLocalSocket(0) == 0;
    }
    // Reached without a session as well as after a failed bind; no thread is started in either
    // case.
    if (!bound)
    {
        mState = kTunnelFailed;
        WarningLog(<< "can not bind local udp address");
        return;
    }
    // The port really bound, which differs from mLocalPort after the fallback or when that is 0.
    // shutdown() sends its wake-up there.
    mBoundLocalPort = s->localPort();
    // A proxy URI that names the configured socket follows it to the port taken.
    if (mSipProxyUri.port() == mLocalPort && mBoundLocalPort.load() != mLocalPort)
        mSipProxyUri.port(mBoundLocalPort.load());
    mConnectionType = type;
    // Cleared before the thread exists. A thread that fails quickly sets it to true, and clearing
    // it afterwards would lose that.
    mWorkerDone = false;
    mWorker = std::make_unique<ExternalTunnelThread>(*this);
}

// Stops in a fixed order: ask the thread to leave, wake it, give it a second, abort the session if
// it is still busy, join it, and only then drop the session and the keys. Registered media
// receivers stay, since their owners remove them.
void ExternalTunnel::shutdown()
{
    InfoLog(<< "Destroy ExternalTunnel");
    if (mWorker)
    {
        mWorker->shutdown();
        // Wakes the relay thread's wait on the local socket.
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Two bytes are below kMinSipDatagram, so the wake-up can never be taken for SIP.
        if (s >= 0)
        {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(mBoundLocalPort.load());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::sendto(s, "\r\n", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::close(s);
        }
        const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
        while (!mWorkerDone.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Still connecting, logging in or stuck on a stalled server: its waits
        // end now.
        if (!mWorkerDone.load())
            if (auto session = this->session())
                session->abort();
        // Destroying the worker joins its thread. The abort has to come first, or a thread stuck
        // in connect or login would hold this call.
        mWorker.reset();
        InfoLog(<< "Force shutting down ExternalTunnelThread");
    }
    {
        // A thread that copied the pointer earlier keeps the session alive until it is done with
        // it.
        std::lock_guard<std::mutex> lock(mSessionLock);
        mSession.reset();
    }
    {
        // The keys stand for ports of the dropped session, so channels must request theirs again
        // after the next login.
        std::lock_guard<std::mutex> lock(mKeyLock);
        mKeys.clear();
        mChannelOfKey.clear();
        mReserveKeys.clear();
        mDestinations.clear();
    }
    mBoundLocalPort = 0;
    mState = kTunnelShutDown;
}

// Succeeds once per login: only the step from kTunnelLoggedIn to kTunnelApplied is made, so a
// second call, or one after a failure or shutdown, returns false and changes nothing.
bool ExternalTunnel::setApplied()
{
    int expected = kTunnelLoggedIn;
    return mState.compare_exchange_strong(expected, kTunnelApplied);
}

std::string ExternalTunnel::tunnelServerAddress() const
{
    auto s = session();
    return s ? s->serverAddress() : std::string();
}

std::uint16_t ExternalTunnel::tunnelSipPort() const
{
    auto s = session();
    return s ? s->sipPort() : 0;
}

// Zero without a session. A value outside 0 to 3 is reported as 1: a 5 gives 1, a 3 stays 3.
int ExternalTunnel::connectionType() const
{
    auto s = session();
    if (!s)
        return 0;
    const int t = s->connectionType();
    return (t < 0 || t > 3) ? 1 : t;
}

// Hands out an owning copy, so the caller can use the session without the lock even if init() or
// shutdown() drops it meanwhile. Take it once per operation and test it for null.
std::shared_ptr<VxTunnels::TunnelInterface> ExternalTunnel::session() const
{
    std::lock_guard<std::mutex> lock(mSessionLock);
    return mSession;
}

// Sets kTunnelFailed unless the relay is already shut down. A failed exchange reloads s, so the
// loop tests the newest state each time. A null message means the caller has logged the reason
// itself.
void ExternalTunnel::fail(const char* message)
{
    if (message)
        WarningLog(<< message);
    int s = mState.load();
    while (s != kTunnelShutDown && !mState.compare_exchange_weak(s, kTunnelFailed))
    {
    }
}

// Runs on the relay thread and may block in connect() and login(); shutdown() ends these waits
// with abort().
bool ExternalTunnel::initTunnel(ExternalTunnelThread& worker)
{
    auto session = this->session();
    if (!session)
    {
        fail("end initTunnel thread :tunnel create failed");
        return false;
    }
    // Types outside 1 to 3 are passed on as 0.
    const int type = (mConnectionType >= 1 && mConnectionType <= 3) ? mConnectionType : 0;
    try
    {
        if (session->connect(type) == -1)
        {
            fail("end initTunnel thread :Can not establish connect");
            return false;
        }
        // A shutdown asked for during the connect is no failure, so the state is left alone.
        if (worker.isShutdown())
            return false;
        if (session->login() == -1)
        {
            fail("end initTunnel thread : Can not initlize connect");
            return false;
        }
    }
    catch (const vx::BaseException& e)
    {
        WarningLog(<< "exception:" << e);
        fail(nullptr);
        return false;
    }
    catch (const std::exception& e)
    {
        WarningLog(<< "exception:" << e.what());
        fail(nullptr);
        return false;
    }
    // Moves on only from kTunnelConnecting, so a state set meanwhile by another thread is not
    // overwritten.
    int expected = kTunnelConnecting;
    mState.compare_exchange_strong(expected, kTunnelLoggedIn);
    InfoLog(<< "Tunnel logged in at " << session->serverAddress() << ", SIP port " << session->sipPort());
    // Only sends the requests. The grants are read by processTunnelSocket() once the loop runs.
    refillReserve(*session);
    return true;
}

void ExternalTunnel::runLoop(ExternalTunnelThread& worker)
{
    // Lookups run beside this thread, which carries every media datagram too;
    // the resolver goes when the loop ends, without waiting for a lookup.
    mResolver = std::make_unique<VxTunnels::SipResolver>();
    // Used on the relay thread alone, so it needs no lock.
    mPending.clear();
    while (!worker.isShutdown())
    {
        auto session = this->session();
        if (!session)
        {
            ErrLog(<< "wrong pointer of tunnel interface");
            fail(nullptr);
            break;
        }
        const int tunnel = session->transportSocket();
        if (tunnel == -1)
        {
            ErrLog(<< "tunnel socket close");
            fail(nullptr);
            break;
        }
        // TLS may hold a decoded frame that the socket will not announce.
        const bool pending = session->transportPending();
        // The order fixes the indexes tested below: 0 is the stack's socket, 1 the tunnel, 2 the
        // resolver. With a frame already decoded the poll only looks and does not wait; otherwise
        // a timeout of 30 seconds is passed as 30000 ms.
        pollfd fds[3] = {{session->localSocket(), POLLIN, 0}, {tunnel, POLLIN, 0}, {mResolver->wakeFd(), POLLIN, 0}};
        const int r = ::poll(fds, 3, pending ? 0 : mSelectTimeout.load() * 1000);
        if (r < 0)
        {
            if (errno == EINTR)
                continue;
            ErrLog(<< "select error");
            break;
        }
        if (worker.isShutdown())
            break;
        // A full timeout without traffic, so a ping goes out. A zero result with a pending frame
        // is no silence and falls through to be processed.
        if (r == 0 && !pending)
        {
            session->ping();
            continue;
        }
        // Answers come first, so held messages leave before a newer datagram is read in the same
        // turn.
        if (fds[2].revents & POLLIN)
            takeLookups(*session);
        if ((fds[0].revents & POLLIN) && !processUdpSocket(*session))
        {
            ErrLog(<< "processUdpSocket error");
            fail(nullptr);
            break;
        }
        // Any event counts, not just POLLIN, so a hang-up or socket error also leads to a read.
        if ((pending || fds[1].revents) && !processTunnelSocket(*session))
        {
            ErrLog(<< "processTunnelSocket error");
            fail(nullptr);
            break;
        }
    }
    mResolver.reset();
    mPending.clear();
}

// Takes one datagram from the stack, checks its sender, rewrites it and either sends it, holds it
// for a lookup or refuses it. From sendSipCached(), -98 means the destination has not been looked
// up yet and -99 that its lookup failed. Trouble with one message returns true, so it never ends
// the tunnel.
bool ExternalTunnel::processUdpSocket(VxTunnels::TunnelInterface& session)
{
    char buffer[kMaxSipDatagram + 1];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(session.localSocket(), buffer, kMaxSipDatagram, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    // The read does not wait, so a readiness report with nothing behind it ends here harmlessly.
    if (n < 0)
        return true;
    {
        // Only the SIP stack may send through the tunnel.
        // A stack on every address sends from whichever it likes; a datagram
        // to this loopback socket comes from this host whatever its source.
        std::lock_guard<std::mutex> lock(mStackLock);
        // The port must match in every case, the address only when the stack is bound to a
        // particular one. With a stack on every address at port 5060, a datagram from port 5070 is
        // dropped.
        if (!mStackSet || from.sin_port != mStack.sin_port ||
            (!mStackAnyAddress && from.sin_addr.s_addr != mStack.sin_addr.s_addr))
        {
            // Short strangers, such as the wake-up from shutdown(), are not counted as foreign.
            if (static_cast<std::size_t>(n) >= kMinSipDatagram)
            {
                ++mCounters.foreign;
                DebugLog(<< "Dropping a datagram from " << VxTunnels::dottedText(from.sin_addr.s_addr) << ":"
                         << ntohs(from.sin_port) << ", not the SIP stack");
            }
            return true;
        }
        // Answers follow the address the stack last sent from. This stands before the length test
        // below, so even a keep-alive teaches it.
        if (mStackAnyAddress)
            mStack.sin_addr = from.sin_addr;
    }
    if (static_cast<std::size_t>(n) < kMinSipDatagram)
        return true;
    std::string why;
    auto out = relay::rewriteOutgoing(buffer, static_cast<std::size_t>(n), mSipProxyUri, session.serverAddress(),
                                      session.sipPort(), &why);
    if (!out)
    {
        ++mCounters.dropped;
        WarningLog(<< "Dropping a SIP datagram from the stack: " << why);
        return true;
    }
    // Behind a destination still being looked up, in order.
    auto waiting = std::find_if(mPending.begin(), mPending.end(), [&](const Pending& p) {
        // Parameters are compared too, so destinations that differ only there are looked up and
        // held separately. takeLookups() must use the same test to find the entry again.
        return p.destination == out->destination && p.destination.params() == out->destination.params();
    });
    // With messages already held for this destination the send is skipped and -98 assumed, so a
    // newer message cannot overtake them.
    int sent = waiting != mPending.end()
                   ? -98
                   : session.sendSipCached(out->text.data(), out->text.size(), out->destination);
    in_addr dotted{};
    if (sent == -98 && waiting == mPending.end() &&
        ::inet_pton(AF_INET, out->destination.host().c_str(), &dotted) == 1)
    {
        // A dotted address needs no name server: found here and now.
        VxTunnels::TunnelInterface::SipDestination where;
        // A failure is remembered as nullptr, the same form takeLookups() uses for a lookup that
        // found nothing.
        if (VxTunnels::TunnelInterface::resolveSipDestination(out->destination, where) == 0)
            session.rememberSipDestination(out->destination, &where);
        else
            session.rememberSipDestination(out->destination, nullptr);
        sent = session.sendSipCached(out->text.data(), out->text.size(), out->destination);
    }
    if (sent == -98)
    {
        if (waiting == mPending.end())
        {
            if (mPending.size() >= kMaxPendingDestinations || !mResolver)
            {
                WarningLog(<< "Too many SIP destinations being looked up; not sending to " << out->destination);
                ++mCounters.dropped;
                // The datagram as the stack sent it is passed on, not the rewritten text, because
                // the local answer has to match the stack's own request.
                refuse(std::string(buffer, static_cast<std::size_t>(n)), out->request, out->destination);
                return true;
            }
            // The answer is collected by takeLookups() on this same thread, so it cannot arrive
            // before the message below has been held.
            mPending.push_back(Pending{out->destination, {}});
            waiting = std::prev(mPending.end());
            ++mCounters.lookups;
            mResolver->ask(out->destination);
        }
        if (waiting->held.size() >= kMaxHeldPerDestination)
        {
            // The stack sends again what matters.
            ++mCounters.dropped;
            DebugLog(<< "Dropping a SIP datagram held for " << out->destination);
            return true;
        }
        // Both forms are kept: the rewritten text to send once the lookup succeeds, the original
        // to build a 503 from if it fails.
        waiting->held.push_back(Held{std::move(out->text), std::string(buffer, static_cast<std::size_t>(n)),
                                     out->request});
        ++mCounters.held;
        return true;
    }
    if (sent == -99)
    {
        refuse(std::string(buffer, static_cast<std::size_t>(n)), out->request, out->destination);
        return true;
    }
    if (sent <= 0)
        WarningLog(<< "Send SIP packet error");
    else
        ++mCounters.sipOut;
    return true;
}

// A request gets a local 503, so the stack learns of the failure without waiting for a timeout. A
// SIP response has no answer of its own and is only logged and counted.
void ExternalTunnel::refuse(const std::string& original, bool request, const vx::Uri& destination)
{
    // The message is lost, not the tunnel.
    ErrLog(<< "processUdpSocket: DNS-SRV error (" << destination << ")");
    ++mCounters.lookupFailures;
    if (request)
        if (auto answer = relay::localAnswer(original.data(), original.size(), 503, "Service Unavailable"))
            sendToStack(*answer);
}

// Remembers each finished lookup, then sends what was held for it in order of arrival. The result
// is remembered even when nothing waits for it.
void ExternalTunnel::takeLookups(VxTunnels::TunnelInterface& session)
{
    for (auto& answer : mResolver->take())
    {
        session.rememberSipDestination(answer.destination, answer.found ? &answer.where : nullptr);
        auto waiting = std::find_if(mPending.begin(), mPending.end(), [&](const Pending& p) {
            return p.destination == answer.destination && p.destination.params() == answer.destination.params();
        });
        if (waiting == mPending.end())
            continue;
        // Moved out before the erase, which destroys the entry.
        std::vector<Held> held = std::move(waiting->held);
        mPending.erase(waiting);
        for (const Held& h : held)
        {
            const int sent = session.sendSipCached(h.text.data(), h.text.size(), answer.destination);
            // Here -98 is refused like a failed lookup and not held again, so no message can
            // circle between lookup and queue.
            if (sent == -99 || sent == -98)
                refuse(h.original, h.request, answer.destination);
            else if (sent <= 0)
                WarningLog(<< "Send SIP packet error");
            else
                ++mCounters.sipOut;
        }
    }
}

// The address is copied under the lock and the send made outside it. It leaves from the relay's
// local socket, so the stack sees answers come from the port it sends to.
void ExternalTunnel::sendToStack(const std::string& text)
{
    sockaddr_in to{};
    {
        std::lock_guard<std::mutex> lock(mStackLock);
        if (!mStackSet)
            return;
        to = mStack;
    }
    auto s = session();
    if (!s)
        return;
    ::sendto(s->localSocket(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Handles one packet per call. Further frames already decoded are noticed by transportPending() on
// the loop's next turn.
bool ExternalTunnel::processTunnelSocket(VxTunnels::TunnelInterface& session)
{
    if (!session.recvAnyPacket())
        return true; // the closed transport ends the loop on its next turn
    const auto& packet = session.lastPacket();
    const std::uint8_t* payload = packet.payload.data();
    switch (packet.command)
    {
    case VxTunnels::kPing:
        DebugLog(<< " received a ping packet from tunnel server ");
        break;
    case VxTunnels::kPortGrant:
    {
        VxTunnels::PortGrant grant;
        std::uint32_t key = 0;
        if (!VxTunnels::readPortGrant(payload, packet.length, grant) ||
            !VxTunnels::keyOfMediaRequest(grant.id, key))
        {
            InfoLog(<< "Ignoring a port grant that answers no media request");
            break;
        }
        // requestMediaPort() on another thread is polling for this value under the same key.
        session.setMediaPort(key, grant.port);
        break;
    }
    case VxTunnels::kDataFromServer:
    {
        VxTunnels::DataPacket data;
        if (!VxTunnels::readData(payload, packet.length, data))
        {
            WarningLog(<< "Dropping a Data packet whose length does not fit its frame");
            break;
        }
        // The port tells signalling from media: the session's SIP port leads to the stack, any
        // other to deliverMedia().
        if (data.port == session.sipPort())
        {
            const auto text =
                relay::rewriteIncoming(reinterpret_cast<const char*>(data.data), data.length, mSipProxyUri);
            if (!text)
            {
                ++mCounters.dropped;
                WarningLog(<< "Dropping SIP data from the tunnel that does not parse");
                break;
            }
            sendToStack(*text);
            ++mCounters.sipIn;
        }
        else
            deliverMedia(data.port, data.data, data.length, session);
        break;
    }
    case VxTunnels::kDisconnect:
    {
        // The notice is only logged. The loop ends when the transport itself is closed.
        VxTunnels::DisconnectNotice notice;
        if (VxTunnels::readDisconnect(payload, packet.length, notice))
            InfoLog(<< "Got reason " << notice.reason << " Got string[" << notice.text.size() << "]: " << notice.text);
        break;
    }
    default:
        break;
    }
    return true;
}

// Finds the channel by the tunnel port and hands it the packet on the relay thread.
// findChannelByPort() gives 0 for RTP and 2 for an unknown port; the remaining case is treated as
// RTCP.
void ExternalTunnel::deliverMedia(std::uint16_t port, const std::uint8_t* data, std::size_t length,
                                  VxTunnels::TunnelInterface& session)
{
    std::uint32_t key = 0;
    const int kind = session.findChannelByPort(port, key);
    ITransportMedia* channel = nullptr;
    if (kind != 2)
    {
        // Released before mReceiverLock is taken, so the two locks are never held together here.
        std::lock_guard<std::mutex> lock(mKeyLock);
        auto it = mChannelOfKey.find(key);
        if (it != mChannelOfKey.end())
            channel = it->second;
    }
    if (!channel)
    {
        InfoLog(<< "Unvalid packet from server");
        return;
    }
    // Held during the callback, so once a remove call has returned, no delivery to that receiver
    // is running and its owner may delete it. A callback must therefore not add or remove
    // receivers: the mutex is not recursive and the thread would lock itself out.
    std::lock_guard<std::mutex> lock(mReceiverLock);
    if (kind == 0)
    {
        // The pointer from the key table is used only if it is still registered, since the channel
        // may have been removed between the two locks.
        if (mRtpReceivers.count(channel))
        {
            ++mCounters.mediaIn;
            channel->receivedRtp(data, static_cast<int>(length));
        }
    }
    else
    {
        auto it = mRtcpReceivers.find(channel);
        if (it != mRtcpReceivers.end())
        {
            ++mCounters.mediaIn;
            it->second->receivedRtcp(data, static_cast<int>(length));
        }
    }
}

// Keys count upwards and may wrap: after 4294967295 comes 0, which is skipped because keyOf() uses
// it for "no key", then 1 if it is free. Keys of channels and of the reserve are passed over.
std::uint32_t ExternalTunnel::newKey()
{
    // Called with mKeyLock held.
    for (;;)
    {
        const std::uint32_t key = mNextKey++;
        if (key != 0 && !mChannelOfKey.count(key) &&
            std::find(mReserveKeys.begin(), mReserveKeys.end(), key) == mReserveKeys.end())
            return key;
    }
}

std::uint32_t ExternalTunnel::keyOf(ITransportMedia* channel) const
{
    std::lock_guard<std::mutex> lock(mKeyLock);
    auto it = mKeys.find(channel);
    return it == mKeys.end() ? 0 : it->second;
}

// Tops the reserve up to mReserve: with four wanted and one left, three requests go out. The keys
// are entered under the lock first, so a second caller counts them and does not ask again; the
// sends follow without the lock.
void ExternalTunnel::refillReserve(VxTunnels::TunnelInterface& session)
{
    std::vector<std::uint32_t> asked;
    {
        std::lock_guard<std::mutex> lock(mKeyLock);
        while (static_cast<int>(mReserveKeys.size()) < mReserve)
        {
            const std::uint32_t key = newKey();
            mReserveKeys.push_back(key);
            asked.push_back(key);
        }
    }
    for (std::uint32_t key : asked)
    {
        if (!session.requestMediaPort(key))
        {
            std::lock_guard<std::mutex> lock(mKeyLock);
            // A key whose request could not be sent would never be granted, so it leaves the
            // reserve and a later refill tries again.
            mReserveKeys.erase(std::find(mReserveKeys.begin(), mReserveKeys.end(), key));
        }
    }
}

// Returns the channel's tunnel port, or 0. It tries the port the channel already has, then a
// granted one from the reserve, then a new request with a wait. That wait must not run on the
// relay thread, which is the one that reads the grants.
int ExternalTunnel::requestMediaPort(ITransportMedia* channel)
{
    auto session = this->session();
    if (!session || !channel)
        return 0;
    // Held for the whole call, the wait included, so two requests for one channel cannot both
    // create a key. It is taken before mKeyLock.
    std::lock_guard<std::mutex> portLock(mPortLock);
    std::uint16_t reserved = 0;
    std::uint32_t stale = 0;
    {
        std::lock_guard<std::mutex> lock(mKeyLock);
        auto known = mKeys.find(channel);
        if (known != mKeys.end())
        {
            if (const std::uint16_t port = session->mediaPort(known->second))
                return port;
            // An earlier request of this channel that was never granted.
            stale = known->second;
            mChannelOfKey.erase(stale);
            mKeys.erase(known);
        }
        // A reserved port already granted goes to the channel at once.
        for (auto it = mReserveKeys.begin(); it != mReserveKeys.end() && !reserved; ++it)
        {
            reserved = session->mediaPort(*it);
            if (!reserved)
                continue;
            // The key passes from the reserve to the channel under one hold of the lock, so
            // newKey() never sees it as free.
            mKeys[channel] = *it;
            mChannelOfKey[*it] = channel;
            mReserveKeys.erase(it);
            break;
        }
    }
    // Done after mKeyLock is released, so the other users of the key tables do not wait for the
    // session.
    if (stale)
        session->closeMediaPort(stale);
    if (reserved)
    {
        InfoLog(<< "Tunnel media port " << reserved << " taken from the reserve");
        // Asking for its replacement is only a send.
        refillReserve(*session);
        return reserved;
    }
    if (std::this_thread::get_id() == mNoWaitThread.load())
    {
        InfoLog(<< "No tunnel media port ready; not waiting for one on this thread");
        // Nothing is granted now, but a later call from this thread may find a port in the
        // reserve.
        refillReserve(*session);
        return 0;
    }
    std::uint32_t key = 0;
    {
        std::lock_guard<std::mutex> lock(mKeyLock);
        key = newKey();
        // Entered before the request goes out, so media that follows the grant at once already
        // finds its channel.
        mKeys[channel] = key;
        mChannelOfKey[key] = channel;
    }
    auto forget = [this, channel, key] {
        std::lock_guard<std::mutex> lock(mKeyLock);
        mKeys.erase(channel);
        mChannelOfKey.erase(key);
    };
    if (!session->requestMediaPort(key))
    {
        forget();
        return 0;
    }
    std::uint16_t port = session->mediaPort(key);
    for (int retry = 0; port == 0 && retry < kGrantRetries; ++retry)
    {
        // A tunnel that has failed or been shut down will grant nothing, so the wait ends early.
        const int s = mState.load();
        if (s == kTunnelFailed || s == kTunnelShutDown)
            break;
        std::this_thread::sleep_for(kGrantPoll);
        port = session->mediaPort(key);
    }
    if (port == 0)
    {
        WarningLog(<< "No media port granted by the tunnel server");
        session->closeMediaPort(key);
        forget();
    }
    return port;
}

// The tables are cleared first, so new sends find no key and incoming media no channel while the
// port is being closed. A second call for the same channel returns false, even if the first one
// could not close the port.
bool ExternalTunnel::releaseMediaPort(ITransportMedia* channel)
{
    auto session = this->session();
    if (!session)
        return false;
    std::uint32_t key = 0;
    {
        std::lock_guard<std::mutex> lock(mKeyLock);
        auto it = mKeys.find(channel);
        if (it == mKeys.end())
            return false;
        key = it->second;
        mKeys.erase(it);
        mChannelOfKey.erase(key);
        mDestinations.erase(channel);
    }
    InfoLog(<< "releasing RTP port at tunnel: " << session->mediaPort(key));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool ok = session->closeMediaPort(key);
    if (!ok)
        WarningLog(<< "Can not release rtp port");
    return ok;
}

// The destination is always remembered for sendDestination(), but it reaches the session only if
// the channel already has a key. requestMediaPort() does not pass it on later, so call this after
// the port has been obtained.
void ExternalTunnel::setSendDestination(ITransportMedia* channel, const std::string& address, int port)
{
    std::uint32_t key = 0;
    {
        std::lock_guard<std::mutex> lock(mKeyLock);
        mDestinations[channel] = Destination{address, port};
        auto it = mKeys.find(channel);
        if (it != mKeys.end())
            key = it->second;
    }
    if (auto session = this->session(); session && key)
        session->setMediaDestination(key, address, static_cast<std::uint16_t>(port));
}

// Leaves both arguments untouched when it returns false.
bool ExternalTunnel::sendDestination(ITransportMedia* channel, std::string& address, int& port) const
{
    std::lock_guard<std::mutex> lock(mKeyLock);
    auto it = mDestinations.find(channel);
    if (it == mDestinations.end())
        return false;
    address = it->second.address;
    port = it->second.port;
    return true;
}

// Registers for RTP only. Without this, deliverMedia() drops the channel's packets even if it owns
// a port.
void ExternalTunnel::addMediaReceiver(ITransportMedia* receiver)
{
    std::lock_guard<std::mutex> lock(mReceiverLock);
    mRtpReceivers.insert(receiver);
}

// Waits for a delivery in progress, so the receiver may be deleted afterwards. Not to be called
// from within receivedRtp().
void ExternalTunnel::removeMediaReceiver(ITransportMedia* receiver)
{
    std::lock_guard<std::mutex> lock(mReceiverLock);
    mRtpReceivers.erase(receiver);
}

void ExternalTunnel::addAudioReceiver(IRTPTransportMedia* receiver)
{
    std::lock_guard<std::mutex> lock(mReceiverLock);
    mRtpReceivers.insert(receiver);
    // The key is the base pointer that the port tables hold; the value keeps the derived type,
    // because ITransportMedia has no receivedRtcp().
    mRtcpReceivers[receiver] = receiver;
}

// Both entries go under one lock, so no RTCP can reach a receiver whose RTP has been stopped.
void ExternalTunnel::removeAudioReceiver(IRTPTransportMedia* receiver)
{
    std::lock_guard<std::mutex> lock(mReceiverLock);
    mRtpReceivers.erase(receiver);
    mRtcpReceivers.erase(receiver);
}

// Sends on the caller's thread, past the relay loop. A channel without a port is passed on with
// key 0. Negative lengths are turned away because the cast to size_t would make -1 an enormous
// size.
void ExternalTunnel::sendRtp(ITransportMedia* channel, const void* data, int length)
{
    auto session = this->session();
    if (!session || length < 0)
        return;
    if (session->sendRtp(keyOf(channel), data, static_cast<std::size_t>(length)) <= 0)
        WarningLog(<< "Send RTP Packet error");
}

// Like sendRtp(), with the same key; the session picks the RTCP path.
void ExternalTunnel::sendRtcp(ITransportMedia* channel, const void* data, int length)
{
    auto session = this->session();
    if (!session || length < 0)
        return;
    if (session->sendRtcp(keyOf(channel), data, static_cast<std::size_t>(length)) <= 0)
        WarningLog(<< "Send RTCP Packet error");
}

// True if some interface other than loopback is up, running and has an IPv4 or IPv6 address. It
// says nothing about whether the server can be reached.
bool isNetworkAlive()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool alive = false;
    for (ifaddrs* i = list; i && !alive; i = i->ifa_next)
    {
        // The null test comes first, since getifaddrs() may list an interface without an address.
        if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP) ||
            !(i->ifa_flags & IFF_RUNNING))
            continue;
        alive = i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6;
    }
    ::freeifaddrs(list);
    return alive;
}

// An "@" ends the user part of a SIP URI, so a login that holds one is rewritten: "bob@office"
// becomes "bob_AT_office". Only the first one is replaced.
vx::Uri makeSipUri(const std::string& user, const std::string& domain)
{
    std::string u = user;
    const std::size_t at = u.find('@');
    if (at != std::string::npos)
        u.replace(at, 1, "_AT_");
    vx::Uri uri;
    uri.scheme("sip").host(domain).user(u);
    return uri;
}

} // namespace Velmar
