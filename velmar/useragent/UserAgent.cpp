/*
 * Runs the SIP side of one account from construction to shutdown. The constructor picks free
 * ports, builds the stack on them and names the agent as the handler of its events. From then on
 * the owner steps process(), which does the timed checks and passes queued stack events to the
 * handlers. shutdown() only asks calls, publications, subscriptions and the registration to end;
 * the answers arrive in later process() steps, so the owner must keep stepping until
 * onDumCanBeDeleted() reports the end. If that takes too long, process() forces it. Failed
 * requests share one retry window, which a successful registration closes.
 */
#include "velmar/useragent/UserAgent.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Random.h"
#include "velmar/useragent/CallRecords.h"
#include "velmar/useragent/TransferRecords.h"
#include "velmar/useragent/media/IAudioMediaFactory.h"
#include "velmar/useragent/sip/Stack.h"
#include "velmar/useragent/sip/TlsFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

constexpr int kRegistrationTime = 3600;
constexpr int kRetrySeconds = 20;
constexpr int kRetryWindowSeconds = 300;
constexpr int kShutdownSeconds = 5;
constexpr int kLastPort = 65535;
// How often the whole port choice is tried again when a port found free is
// taken by someone else before the stack binds it.
constexpr int kBindAttempts = 8;

// Guards gTlsFolder, which the static setter and getter share among all agents.
std::mutex gTlsFolderMutex;
std::string gTlsFolder;
// Zero means no override: createStack() then starts from a random UDP port and from the TLS port
// the member was initialised with.
std::atomic<int> gFirstUdpPort{0};
std::atomic<int> gFirstTlsPort{0};

// The remainder is 0 to 29999, so the result is 5000 to 34999. Even the highest start leaves more
// than 30000 ports above it for the upward search.
int randomUdpPort()
{
    return static_cast<int>(vx::randomWord() % 30000) + 5000;
}

std::string trim(const std::string& s)
{
    std::size_t b = s.find_first_not_of(" \t");
    // A string of blanks only has no first character to keep; without this return, substr() would
    // be given npos and throw.
    if (b == std::string::npos)
        return std::string();
    std::size_t e = s.find_last_not_of(" \t");
    // Both ends are inclusive, hence the + 1. For two spaces, "2.1" and a tab, b is 2 and e is 4,
    // which keeps 3 characters.
    return s.substr(b, e - b + 1);
}

} // namespace

// --- construction -----------------------------------------------------------------------

void UserAgent::setTlsFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(gTlsFolderMutex);
    gTlsFolder = folder;
}

// Returns a copy made under the lock. The default is chosen on reading, so setting an empty folder
// brings the default back.
std::string UserAgent::tlsFolder()
{
    std::lock_guard<std::mutex> lock(gTlsFolderMutex);
    return gTlsFolder.empty() ? Sip::defaultTlsFolder() : gTlsFolder;
}

// Read only while an agent is being constructed; agents that already exist keep their ports.
void UserAgent::setFirstPortsForTesting(int udp, int tls)
{
    gFirstUdpPort = udp;
    gFirstTlsPort = tls;
}

std::string UserAgent::aorKey(const vx::Uri& uri)
{
    std::string key = "sip:";
    if (!uri.user().empty())
        key += uri.user() + "@";
    key += uri.host();
    if (uri.port() != 0)
        key += ":" + std::to_string(uri.port());
    return key;
}

// If createStack() throws, the destructor does not run, but the members built so far are released.
// The two port arguments do not influence the ports chosen.
UserAgent::UserAgent(IAudioMediaFactory* audioMediaFactory, const std::string& domain, const vx::Uri& outboundProxy,
                     const vx::Uri& aor, const std::string& userId, const std::string& password,
                     const std::string& instanceId, const std::string& displayName,
                     const std::string& transportInterface, int /*udpPort*/, int tcpPort)
    : mAor(aor), mOutboundProxy(outboundProxy), mUserId(userId), mDomain(domain), mPassword(password),
      mDisplayName(displayName), mTransportInterface(transportInterface), mInstanceId(instanceId),
      mAudioMediaFactory(audioMediaFactory)
{
    mCalls = std::make_unique<Calls>();
    mCalls->audioFactory.setMediaFactory(audioMediaFactory);
    mFiles = std::make_unique<Files>(mAor.uri().toString());
    mSharing = std::make_unique<Sharing>(mAor.uri().toString());
    mNextCheckTime = vx::Clock::getTimeMs() + 1000;
    InfoLog(<< "UserAgent(" << mUserId << ") " << static_cast<const void*>(this));
    // Must come before setDefaultFrom() below, so that the address given to the stack already
    // carries the display name.
    mAor.displayName(mDisplayName);

    createStack(transportInterface, tcpPort);

    Sip::Stack& s = *mStack;
    s.setDigestCredential(mDomain, mUserId, mPassword);
    s.setInstanceId(mInstanceId);
    s.setContactUser(mAor.uri().user());
    s.setDefaultFrom(mAor);
    if (!mOutboundProxy.empty())
        s.setOutboundProxy(mOutboundProxy);
    rememberTrustedSource(mOutboundProxy.host());
    // A domain that does not parse as a URI is replaced by an empty one, so construction goes on
    // instead of failing here.
    rememberTrustedSource(vx::Uri::tryParse("sip:" + mDomain).value_or(vx::Uri()).host());

    // The stack is given this object as a plain pointer in each role, which is why the destructor
    // lets go of the stack before anything the handlers use.
    s.setInviteSessionHandler(this);
    s.setClientRegistrationHandler(this);
    s.addClientSubscriptionHandler("presence", this);
    s.addClientSubscriptionHandler("callme", this);
    s.addClientPublicationHandler("presence", this);
    s.addClientPublicationHandler("callme", this);
    s.addOutOfDialogHandler("OPTIONS", this);
    s.setClientPagerMessageHandler(this);
    s.setServerPagerMessageHandler(this);
    s.setDialogSetHandler(this);

    // The set in force until setAllowedCodecs() replaces it.
    mAllowedCodecs = {"PCMU", "iLBC"};
}

// Probes for free ports first and then lets the stack bind them. The two steps are not one, so
// another program can take a port in between; the loop at the end repeats the choice in that case.
void UserAgent::createStack(const std::string& transportInterface, int /*tcpPort*/)
{
    std::string folder = tlsFolder();
    std::string problem = Sip::prepareTlsFolder(folder);
    if (!problem.empty())
        throw Sip::TransportException("TLS material unusable: " + problem, __FILE__, __LINE__, false);

    std::string address = transportInterface.empty() ? std::string("0.0.0.0") : transportInterface;

    // Moves `port` to the first port from it on where every probe passes. Only a
    // port held by someone else is skipped; any other refusal ends construction.
    auto search = [&](int& port, const char* name, bool udpAndTcp) {
        // Works on the caller's variable, so the port found stays in it. If UDP 6000 is free but
        // TCP 6000 is taken, the search moves on to 6001 and probes both again.
        while (port <= kLastPort)
        {
            // Port 0 would ask the system for an arbitrary port, so it is stepped over and never
            // probed.
            if (port != 0)
            {
                // For TLS only the TCP probe below counts; err starts at 0 to let it run.
                int err = udpAndTcp ? Sip::probePort(Sip::ProbeTransport::Udp, address, port) : 0;
                const char* failed = name;
                if (err == 0)
                {
                    err = Sip::probePort(Sip::ProbeTransport::Tcp, address, port);
                    if (udpAndTcp)
                        failed = "TCP";
                }
                if (err == 0)
                    return;
                // A bad address or a missing permission would fail on the next port too, so going
                // on would only hide the cause.
                if (err != EADDRINUSE)
                    throw Sip::TransportException(std::string("Failed to add ") + failed + " transport on " +
                                                      address + ":" + std::to_string(port) + ": " +
                                                      std::strerror(err),
                                                  __FILE__, __LINE__, false);
                InfoLog(<< "Caught: " << std::strerror(err));
                WarningLog(<< "Failed to add " << failed << " transport on " << port);
                InfoLog(<< "Skipping UDP " << port << " in use");
            }
            ++port;
        }
        // Reached when the port has passed 65535. This is the agent's own exception type, so the
        // retry loop's handler does not catch it.
        throw Exception("Port already in use", __FILE__, __LINE__);
    };

    // Zero in the override selects the random start, the normal case.
    mUdpPort = gFirstUdpPort ? gFirstUdpPort.load() : randomUdpPort();
    if (gFirstTlsPort)
        mTlsPort = gFirstTlsPort;
    for (int attempt = 1;; ++attempt)
    {
        // On a repeated attempt the search starts at the port chosen last time, which is skipped
        // only if it is still taken.
        search(mUdpPort, "UDP", true);
        // TCP shares the UDP number; the probe has tested both, and the stack gets a single
        // sipPort for them.
        mTcpPort = mUdpPort;
        search(mTlsPort, "TLS", false);
        Sip::StackConfig config;
        config.bindAddress = address;
        config.sipPort = mUdpPort;
        config.tlsPort = mTlsPort;
        config.tlsFolder = folder;
        config.accept = "application/sdp, application/pidf+xml, text/plain";
        config.bodyTypes = {{"INVITE", {"application/sdp"}}, {"MESSAGE", {"text/plain"}}, {"INFO", {"text/plain"}}};
        try
        {
            mStack = std::make_unique<Sip::Stack>(config);
            return;
        }
        catch (const Sip::TransportException& e)
        {
            // Every cause other than a taken port was ruled out by the checks
            // above, so a failure here is another program taking a port between
            // our look and the stack's bind (and perhaps letting it go again).
            if (attempt == kBindAttempts)
                throw;
            InfoLog(<< "Caught: " << e << "; choosing the ports again");
        }
    }
}

// Does not call shutdown(). An owner that wants the registration removed and calls ended in order
// must run shutdown() and keep stepping process() first.
UserAgent::~UserAgent()
{
    InfoLog(<< mAor << " UserAgent::~UserAgent() " << static_cast<const void*>(this));
    // The stack stops its thread and ends whatever is left without calling back;
    // the calls' media go after it, so no event refers to them any more.
    mStack.reset();
    mSharing.reset();
    mFiles.reset();
    endTunnel();
    mCalls.reset();
}

// --- simple operations ------------------------------------------------------------------

void UserAgent::setOutboundProxy(const vx::Uri& proxy)
{
    mOutboundProxy = proxy;
    mStack->setOutboundProxy(proxy);
    rememberTrustedSource(proxy.host());
}

// Replaces the credential held by the stack but does not register again by itself.
void UserAgent::changePassword(const std::string& password)
{
    InfoLog(<< "changed password");
    mPassword = password;
    mStack->setDigestCredential(mDomain, mUserId, mPassword);
}

// Null is accepted: the recording operations then return -1 until a factory is set again.
void UserAgent::setAudioMediaFactory(IAudioMediaFactory* factory)
{
    mAudioMediaFactory = factory;
    mCalls->audioFactory.setMediaFactory(factory);
    if (mAudioMediaFactory)
        mAudioMediaFactory->setTunnelMode(mTunnelActive);
}

vx::Uri UserAgent::buddiesUri() const
{
    vx::Uri uri;
    uri.scheme("sip").user("buddies").host(mDomain);
    return uri;
}

bool UserAgent::waitForWork(int ms)
{
    return mStack->waitForEvent(ms);
}

// --- processing step --------------------------------------------------------------------

void UserAgent::process()
{
    // Once shutdown has begun, the call checks and the tunnel work stop; only the deadline is
    // watched, while file ends and stack events are still delivered.
    if (!mShuttingDown)
    {
        std::uint64_t now = vx::Clock::getTimeMs();
        if (now > mNextCheckTime)
        {
            // Counted from now and not from the missed time, so a late step causes one check and
            // not a burst of them.
            mNextCheckTime = now + 1000;
            checkCalls();
        }
        if (mTunnelActive)
            processTunnel();
    }
    else if (mShutdownDeadline != 0 && mShutdownDeadline < vx::Clock::getTimeSecs())
    {
        // Cleared first, so the forced end is started once and not again on each later step.
        mShutdownDeadline = 0;
        InfoLog(<< mAor << " graceful shutdown has failed. Forcing shutdown");
        stopRegistering();
        forceShutdown();
    }

    deliverFileEnds();
    try
    {
        // What the stack queued is handed over in its order, as much of it as
        // a slice of the step allows: one message a step left a call that
        // came behind a presence storm ringing seconds late. The slice keeps
        // the window responsive; the owner steps again at once while work is
        // left (hasPendingWork).
        const std::uint64_t sliceEnd = vx::Clock::getTimeMs() + kDispatchSliceMs;
        // The clock is read after each message, so a step hands over at least one when there is
        // one, and a slow handler can overrun the slice by its own duration. The count bounds the
        // loop even if the clock does not advance.
        for (int handed = 0; handed < 1000 && mStack->process() && vx::Clock::getTimeMs() < sliceEnd; ++handed)
        {
        }
    }
    catch (const vx::BaseException& e)
    {
        // An exception from a handler ends this step only; messages still queued wait for the next
        // one, and the owner's loop goes on.
        DebugLog(<< "Caught: " << e);
    }
    catch (...)
    {
        InfoLog(<< "Unknown exception");
    }
}

bool UserAgent::hasPendingWork()
{
    return mStack->hasPendingEvents();
}

// A negative result means that nothing is due by time, so the owner may sleep until the stack
// wakes it.
std::int64_t UserAgent::msUntilNextTimer()
{
    // The calls' checks (statistics, silence, answer time-outs), the file
    // ends and a shutdown look at the clock each step: while any of them is
    // live the agent is due once a second, as before; an idle agent only
    // when one of the stack's timers is.
    constexpr std::int64_t kCheckMs = 1000;
    std::int64_t wait = mStack->msUntilNextTimer();
    const bool busy = mShuttingDown || !mCalls->single.empty() || !mCalls->conference.empty() ||
                      !mFiles->transfers.empty() || mSharing->session;
    if (busy)
    {
        const std::uint64_t now = vx::Clock::getTimeMs();
        const std::int64_t check =
            mShuttingDown || mNextCheckTime <= now ? 0 : static_cast<std::int64_t>(mNextCheckTime - now);
        // At least 1 ms, because process() checks only once the clock has passed mNextCheckTime; a
        // wait of 0 on the exact millisecond would step for nothing. During shutdown the result is
        // that 1 ms.
        const std::int64_t due = std::min(std::max<std::int64_t>(check, 1), kCheckMs);
        // A negative wait must not enter std::min, where it would win. With the check due in 400
        // ms, a stack timer at 250 gives 250 and no stack timer gives 400.
        wait = wait < 0 ? due : std::min(wait, due);
    }
    return wait;
}

int UserAgent::wakeFd() const
{
    return mStack->wakeFd();
}

void UserAgent::setWakeCallback(std::function<void()> callback)
{
    mStack->setWakeCallback(std::move(callback));
}

// Passes this object as the shutdown handler, whose callback is onDumCanBeDeleted().
void UserAgent::forceShutdown()
{
    mStack->forceShutdown(this);
}

// --- shutdown ---------------------------------------------------------------------------

void UserAgent::shutdown()
{
    // Nothing here waits for an answer. Without confirmed subscriptions the registration is
    // removed at once, and its answer leads through onRemoved() to the stack's shutdown and then
    // to onDumCanBeDeleted(). With them, their ends are requested first and the removal is left
    // for later.
    InfoLog(<< mAor << " request shutdown");

    cancelAllFiles();
    refusePendingCalls();
    refusePendingFiles();
    endSharingAtShutdown();

    if (mPresencePublication.isValid())
    {
        InfoLog(<< mAor << " ending presence publication");
        try
        {
            mPresencePublication.end();
        }
        catch (const vx::BaseException& e)
        {
            DebugLog(<< "Caught: " << e);
        }
    }

    hangupAll();

    InfoLog(<< mAor << " removing callmes (" << mCallMePublications.size() << ")");
    for (auto& [target, h] : mCallMePublications)
    {
        // Each end has its own try block, so one handle that throws does not keep the remaining
        // ones from being ended.
        try
        {
            if (h.isValid())
                h.end();
        }
        catch (const vx::BaseException& e)
        {
            DebugLog(<< "Caught: " << e);
        }
    }
    mCallMePublications.clear();

    InfoLog(<< mAor << " removing pagers (" << mPagers.size() << ")");
    for (auto& [target, h] : mPagers)
    {
        try
        {
            h.end();
        }
        catch (const vx::BaseException& e)
        {
            DebugLog(<< "Caught: " << e);
        }
    }

    // This list holds only subscriptions whose first NOTIFY has arrived; the ones still waiting
    // are handled further down and do not delay the removal.
    if (mSubscriptions.empty())
    {
        InfoLog(<< mAor << " no subscriptions, so stop registering");
        mUnregisterAsked = true;
        // With a valid registration the stack must stay up until the removal is answered;
        // onRemoved() shuts it down then.
        if (mRegistration.isValid())
            stopRegistering();
        else
        {
            // Nothing will confirm a removal, so the stack can stop right away
            // instead of waiting for the forced end.
            stopRegistering();
            mStack->shutdown(this);
        }
    }
    else
    {
        InfoLog(<< mAor << " removing subscriptions (" << mSubscriptions.size() << ")");
        for (auto& h : mSubscriptions)
        {
            try
            {
                h.end();
            }
            catch (const vx::BaseException& e)
            {
                DebugLog(<< "Caught: " << e);
            }
        }
    }
    // Subscriptions still waiting for their first NOTIFY, and message-summary
    // ones, end too; the removal of the registration does not wait for them.
    for (auto* map : {&mPresenceSubscriptions, &mMessageSummarySubscriptions})
        for (auto& [key, h] : *map)
        {
            // Handles in mSubscriptions were already ended by the loop above, so ending them here
            // would be a second request for the same subscription.
            if (!h.isValid() || std::find(mSubscriptions.begin(), mSubscriptions.end(), h) != mSubscriptions.end())
                continue;
            try
            {
                h.end();
            }
            catch (const vx::BaseException& e)
            {
                DebugLog(<< "Caught: " << e);
            }
        }

    mShuttingDown = true;
    // process() compares whole seconds strictly: a shutdown at second 100 sets 105 and is forced
    // by the first step at second 106 or later.
    mShutdownDeadline = vx::Clock::getTimeSecs() + kShutdownSeconds;
}

// Clearing the deadline keeps later steps from forcing a shutdown that is complete. mShuttingDown
// stays set, so the periodic checks do not resume.
void UserAgent::onDumCanBeDeleted()
{
    InfoLog(<< "DUM has shutdown " << mAor);
    mShutdownDeadline = 0;
    onDumShutdown();
}

// --- registration -----------------------------------------------------------------------

void UserAgent::startRegistering()
{
    // True means the request is put off until the tunnel is applied, so nothing is sent now.
    if (registerWhenTunnelReady())
        return;
    InfoLog(<< "Start registering " << mAor);
    mStack->makeRegistration(mAor, kRegistrationTime, {{"Allow-Events", "presence, callme, message-summary"}});
}

// Only asks for the removal. Its confirmation reaches onRemoved(), which shuts the stack down
// whether or not shutdown() was called, so this is no way to pause a registration.
void UserAgent::stopRegistering()
{
    if (mRegistration.isValid())
    {
        InfoLog(<< "stop registering " << mAor);
        try
        {
            mRegistration.removeMyBindings(true);
        }
        catch (const Sip::UsageUseException& e)
        {
            InfoLog(<< "Caught: " << e);
        }
        catch (...)
        {
            InfoLog(<< "Unknown exception");
        }
    }
    else
    {
        InfoLog(<< "stop registering: no valid registration " << mAor);
    }
}

void UserAgent::onSuccess(Sip::ClientRegistrationHandle h, const SipMessage& response)
{
    InfoLog(<< mAor << " register success " << response);
    // Kept because stopRegistering() and shutdown() need a valid handle to remove the
    // registration.
    mRegistration = h;
    // Requests the service relays to us come from where it answers.
    rememberTrustedSource(response.sourceHost());

    std::vector<std::string> versions = response.headerValues("X-vemvox-version");
    if (!versions.empty())
    {
        // Takes the first entry of the first header: "7, 8" gives "7". Without a comma find()
        // returns npos and the whole value is used.
        std::string version = trim(versions.front().substr(0, versions.front().find(',')));
        // The stored version starts empty, so the first non-empty one is reported as an update
        // too; after that only a change is.
        if (version != mProfileVersion)
        {
            WarningLog(<< mAor << " got a version update from " << mProfileVersion << " to " << version);
            mProfileVersion = version;
            onVersionUpdate(version);
        }
    }

    if (!mTunnelActive)
    {
        // The top Via of a response is the one this side put on its request, so it tells which
        // local address the request named. With the tunnel active that address is not used for
        // media.
        std::string host = response.topViaHost();
        if (!host.empty() && host != mMediaAddress)
        {
            // The wildcard address is no destination for media, so loopback stands in for it.
            mMediaAddress = host == "0.0.0.0" ? std::string("127.0.0.1") : host;
            InfoLog(<< mAor << " set RTP interface=" << mMediaAddress);
        }
    }

    onRegisterSuccess();
    // Closes the retry window, so the next failure gets the full 300 seconds again.
    mRetryGiveUpAt = 0;
    mRegisteredOnce = true;
}

void UserAgent::onRemoved(Sip::ClientRegistrationHandle, const SipMessage& response)
{
    InfoLog(<< mAor << " register removed " << response);
    onRegisterRemoved();
    mStack->shutdown(this);
}

int UserAgent::onRequestRetry(Sip::ClientRegistrationHandle, int, const SipMessage& response)
{
    InfoLog(<< mAor << " registration failed: " << response);
    // Before the first success a failure is final: a wrong password shows at once instead of after
    // minutes of retries.
    if (!mRegisteredOnce)
        return -1;
    // A give-up is reported once, by the stack's onFailure that follows.
    return onRequestRetry();
}

void UserAgent::onFailure(Sip::ClientRegistrationHandle, const SipMessage& response)
{
    InfoLog(<< mAor << " register failed: " << response);
    int code = response.statusCode();
    // Authentication refusals (401, 407) become 0, a time-out (408) becomes 1 and everything else
    // 2, so a 403 is reported as 2.
    int reason = (code == 401 || code == 407) ? 0 : (code == 408 ? 1 : 2);
    onRegisterFailure(reason);
}

// The first failure opens a window and later ones are measured against it. With failures exactly
// 20 seconds apart from second 0, those at 0 to 280 each return 20, which makes 15 retries, and
// the one at 300 finds no time left and returns -1. The window is a single member, so all callers
// use up the same one.
int UserAgent::onRequestRetry()
{
    std::int64_t now = vx::Clock::getTimeSecs();
    if (mRetryGiveUpAt == 0)
    {
        mRetryGiveUpAt = now + kRetryWindowSeconds;
        DebugLog(<< "onRequestRetry schedule first retry: " << kRetrySeconds << " give up at: " << mRetryGiveUpAt);
        return kRetrySeconds;
    }
    if (mRetryGiveUpAt - now > 0)
    {
        DebugLog(<< "onRequestRetry retrying: " << (mRetryGiveUpAt - now));
        return kRetrySeconds;
    }
    InfoLog(<< "onRequestRetry: out of retry time - giving up");
    // Without this reset, every later failure would be given up at once; now the next one opens a
    // new window.
    mRetryGiveUpAt = 0;
    return -1;
}

// --- recording and reserved operations --------------------------------------------------

// Recording belongs to the audio media factory; the agent only passes it on.
int UserAgent::startCallRecording(const std::string& target)
{
    return mAudioMediaFactory ? mAudioMediaFactory->startCallRecording(target) : -1;
}

int UserAgent::stopCallRecording()
{
    return mAudioMediaFactory ? mAudioMediaFactory->stopCallRecording() : -1;
}

int UserAgent::pauseCallRecording()
{
    return mAudioMediaFactory ? mAudioMediaFactory->pauseCallRecording() : -1;
}

// Without a factory this and reserved2() return 0, unlike the recording operations, which return
// -1.
int UserAgent::reserved1(int value)
{
    return mAudioMediaFactory ? mAudioMediaFactory->reserved1(value) : 0;
}

int UserAgent::reserved2()
{
    return mAudioMediaFactory ? mAudioMediaFactory->reserved2() : 0;
}

// This and the four operations after it throw on every call, so a caller must be ready for
// UserAgent::Exception.
void UserAgent::reserved3()
{
    throw Exception("Not yet implemented", __FILE__, __LINE__);
}

void UserAgent::reserved4()
{
    throw Exception("Not yet implemented", __FILE__, __LINE__);
}

void UserAgent::reserved5()
{
    throw Exception("Not yet implemented", __FILE__, __LINE__);
}

void UserAgent::reserved6()
{
    throw Exception("Not yet implemented", __FILE__, __LINE__);
}

void UserAgent::reserved7()
{
    throw Exception("Not yet implemented", __FILE__, __LINE__);
}

} // namespace Velmar
