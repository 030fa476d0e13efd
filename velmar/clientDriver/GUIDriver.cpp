/*
 * Runs the client core behind the GUI: it owns the state machines, the service worker, the audio
 * control and up to two SIP user agents, and ties them together. Public operations such as login()
 * or setCallMe() mostly queue events, and the owner's calls to process() let the agents, machines
 * and audio control act on them. Service results come back through the worker's delegates, and
 * agent notices either go straight to the GUI's delegates or to handlers here. The owner can sleep
 * between steps, as msUntilNextStep() says how long and the wake-up function ends the sleep early.
 * Buddy entries are shared state under mBuddyMutex, and the action sets are computed afresh from
 * the machines' current states on each request.
 */
#include "velmar/clientDriver/GUIDriver.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Md5.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/DesktopUserAgent.h"
#include "velmar/clientDriver/IVelmarPreferences.h"
#include "velmar/clientDriver/MachineEvents.h"
#include "velmar/clientDriver/UserAgentNotices.h"
#include "velmar/clientDriver/VelmarAudioControl.h"
#include "velmar/clientDriver/basaltrpc/Basalt.h"
#include "velmar/useragent/IUserAgent.h"
#include "velmar/useragent/media/IAudioMediaFactory.h"
#include "velmar/useragent/relay/ExternalTunnel.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ifaddrs.h>
#include <net/if.h>
#include <new>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {

// Atomic because self() reads it without a lock. A second driver built while the first one lives
// replaces the pointer, which is why the clearing code compares before it writes null.
std::atomic<GUIDriver*> gSelf{nullptr};

// Looks for one interface that is up, running, not loopback and has an IPv4 or IPv6 address. This
// shows that a link exists, not that a server can be reached over it.
bool defaultNetworkAlive()
{
    ifaddrs* list = nullptr;
    // On failure there is no list to free, and the answer is the same as for a machine without a
    // network.
    if (getifaddrs(&list) != 0)
        return false;
    bool alive = false;
    // The loop stops at the first match. An interface can be listed without an address, so the
    // pointer is tested before its family is read.
    for (ifaddrs* i = list; i && !alive; i = i->ifa_next)
        alive = i->ifa_addr && (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING) &&
                !(i->ifa_flags & IFF_LOOPBACK) &&
                (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6);
    freeifaddrs(list);
    return alive;
}

} // namespace

// The codes have gaps, and one without a name gives an empty string. In the debug line of
// buddyActionsOf() such an action therefore leaves only a space.
std::string consoleActionName(int action)
{
    switch (action)
    {
    case 0: return "SendCallMe";
    case 1: return "ClearCallMe";
    case 2: return "SetNotify";
    case 3: return "CallBuddy";
    case 4: return "IMBuddy";
    case 5: return "SendFile";
    case 6: return "ChangeNickname";
    case 7: return "RemoveBuddy";
    case 128: return "AnswerBuddy";
    case 129: return "HangUpBuddy";
    case 130: return "RejectBuddy";
    case 131: return "HoldBuddy";
    case 132: return "ResumeBuddy";
    case 144: return "SupportDesktopSharing";
    case 145: return "InviteDesktopSharing";
    case 146: return "AcceptDesktopSharingInvite";
    case 147: return "HangupDesktopSharing";
    default: return std::string();
    }
}

// Both ends of the range are checked before the table is indexed, so -1 or 7 gives "Unknown". The
// status numbers compared elsewhere in this code are the positions in this table: 0 is Offline, 5
// AppearOffline, 6 Pending.
std::string buddyStatusName(int status)
{
    static const char* const kNames[] = {"Offline", "Online", "Busy", "Away", "DND", "AppearOffline", "Pending"};
    return status >= 0 && status <= 6 ? kNames[status] : "Unknown";
}

// Lets through only the codes that may be cast to a Result. For example 6 and 9 keep their value,
// while 7, 8, 16 and negative numbers all become ServerError.
VelmarDoc::Result toResult(int code)
{
    if ((code >= 0 && code <= 6) || (code >= 9 && code <= 15))
        return static_cast<VelmarDoc::Result>(code);
    return VelmarDoc::ServerError;
}

// Null before a driver has reached that point of its constructor and again once its destructor has
// begun, so callers have to test the result.
GUIDriver* GUIDriver::self()
{
    return gSelf.load();
}

// The order matters: machines and audio control exist before self() can return this object, and
// the service worker starts only after its handlers are connected. If a step after the pointer is
// published throws, the local guard takes the pointer back.
GUIDriver::GUIDriver(IAudioMediaFactory* factory, IVelmarPreferences* preferences, CoreOptions options)
    : mPreferences(preferences), mFactory(factory), mOptions(std::move(options))
{
    // After this line networkAlive can be called without a test for an empty function.
    if (!mOptions.networkAlive)
        mOptions.networkAlive = defaultNetworkAlive;
    buildMachines();
    mAudioControl = std::make_unique<VelmarAudioControl>(mPreferences, mOptions.audioEngine);
    gSelf = this;
    // A constructor that throws from here on must not leave the pointer behind.
    struct SelfGuard
    {
        GUIDriver* core;
        bool built = false;
        ~SelfGuard()
        {
            GUIDriver* expected = core;
            // The exchange succeeds only while the pointer still names this object, so a driver
            // published in the meantime is left alone.
            if (!built)
                gSelf.compare_exchange_strong(expected, nullptr);
        }
    } selfGuard{this};
    // The object is still under construction, so a missing device is only logged and remembered in
    // mAudioReady, and noAudioDevice is not raised.
    setupAudioDevices(false);

    mMachineSet.setFailureEventFactory([] { return new AppEvent(AppEvent::failed); });
    for (auto& m : mSingletons)
        mMachineSet.add(m.get());

    bool useProxy = false;
    std::string host;
    int port = 0;
    mPreferences->proxySettings(useProxy, host, port);
    std::string user;
    std::string password;
    // Credentials are fetched only when the proxy is in use and needs them; otherwise the worker
    // gets empty strings.
    if (useProxy && mPreferences->userProxyEnableAuth())
    {
        user = mPreferences->userProxyUserName();
        password = mPreferences->userProxyPassword();
    }
    // The preferences may fill in a host and port even though the proxy is switched off. They are
    // cleared so that the worker does not take them for a proxy to use.
    if (!useProxy)
    {
        host.clear();
        port = 0;
    }
    mWorker = std::make_unique<AsyncBasalt>(mPreferences->soapServices(), mPreferences->disableSSL(), host, port,
                                            user, password);
    mWorker->setCaFile(mOptions.caFile);
    mWorker->setTiming(mOptions.serviceTiming);
    // These connections have to be in place before run(), or an early result could find no
    // handler.
    mWorker->addBuddyReturned += std::make_pair(this, &GUIDriver::onAddBuddyReturned);
    mWorker->removeBuddyReturned += std::make_pair(this, &GUIDriver::onRemoveBuddyReturned);
    mWorker->loginReturned += std::make_pair(this, &GUIDriver::onLoginReturned);
    mWorker->acceptPendingBuddyReturned += std::make_pair(this, &GUIDriver::onAcceptPendingBuddyReturned);
    mWorker->rejectPendingBuddyReturned += std::make_pair(this, &GUIDriver::onRejectPendingBuddyReturned);
    mWorker->getBuddiesReturned += std::make_pair(this, &GUIDriver::onGetBuddiesReturned);
    mWorker->getContextReturned += std::make_pair(this, &GUIDriver::onGetContextReturned);
    mWorker->addUserReturned += std::make_pair(this, &GUIDriver::onAddUserReturned);
    mWorker->addUser1Returned += std::make_pair(this, &GUIDriver::onAddUser1Returned);
    mWorker->changePasswdReturned += std::make_pair(this, &GUIDriver::onChangePasswdReturned);
    mWorker->coBranderUrlReturned += std::make_pair(this, &GUIDriver::onCoBranderUrlReturned);
    mWorker->addContactReturned += std::make_pair(this, &GUIDriver::onAddContactReturned);
    mWorker->removeContactReturned += std::make_pair(this, &GUIDriver::onRemoveContactReturned);
    mWorker->getContactsReturned += std::make_pair(this, &GUIDriver::onGetContactsReturned);
    mWorker->renameContactReturned += std::make_pair(this, &GUIDriver::onRenameContactReturned);
    mWorker->addBuddiesReturned += std::make_pair(this, &GUIDriver::onAddBuddiesReturned);
    mWorker->searchUserByEmailReturned += std::make_pair(this, &GUIDriver::onSearchUserByEmailReturned);
    mWorker->updateLanguageProfileReturned += std::make_pair(this, &GUIDriver::onUpdateLanguageProfileReturned);
    mWorker->addCategoryReturned += std::make_pair(this, &GUIDriver::onAddCategoryReturned);
    mWorker->deleteCategoryReturned += std::make_pair(this, &GUIDriver::onDeleteCategoryReturned);
    mWorker->renameCategoryReturned += std::make_pair(this, &GUIDriver::onRenameCategoryReturned);
    mWorker->setBuddyCategoryReturned += std::make_pair(this, &GUIDriver::onSetBuddyCategoryReturned);
    mWorker->getCategorizedBuddiesReturned += std::make_pair(this, &GUIDriver::onGetCategorizedBuddiesReturned);
    mWorker->run();

    // Later device changes arrive here and update mAudioReady; its first value was set by
    // setupAudioDevices() above.
    mAudioControl->devicesAvailable += std::make_pair(this, &GUIDriver::onAudioDevicesChanged);
    // From here on the guard leaves gSelf in place when the constructor returns.
    selfGuard.built = true;
}

// Takes things down from the outside in: first the global pointer, then the worker that produces
// results, then the queued jobs and events, and last the audio control and the agents.
GUIDriver::~GUIDriver()
{
    GUIDriver* expected = this;
    // Clears the pointer only if it still names this driver, so that destroying an older one does
    // not hide a newer one.
    gSelf.compare_exchange_strong(expected, nullptr);
    InfoLog(<< "~GUIDriver");
    // No result handler runs from here on, and none of their hand-overs.
    mWorker.reset();
    // Jobs are taken out and dropped without being called. This comes after the worker is gone, so
    // its results can add no more of them.
    while (mGuiJobs.tryGetNext())
    {
    }
    cleanUp();
    // What is still queued is dropped, not handled: its actions would start
    // sign-ins, agents and callbacks on a core that is half gone. The machines
    // leave the set first, so the queue empties without running one of them,
    // while the registry its add requests report to still exists.
    for (Machine* m : mMachineSet.machines())
        mMachineSet.remove(m);
    while (mMachineSet.hasPendingEvents())
        mMachineSet.process();
    mPendingSent.clear();
    mAnnounced.clear();
    mAudioControl.reset();
    mAltUserAgent.reset();
    mUserAgent.reset();
}

// Returns null only when the memory cannot be had; an exception from the constructor still reaches
// the caller. The caller owns the object and gives it back through destroyDoc().
GUIDriver* createDoc(IAudioMediaFactory* factory, IVelmarPreferences* preferences, CoreOptions options)
{
    return new (std::nothrow) GUIDriver(factory, preferences, std::move(options));
}

void destroyDoc(VelmarDoc* doc)
{
    delete doc;
}

void GUIDriver::postToGui(std::function<void()> job)
{
    // The job goes into the queue before the wake-up, so an owner that wakes at once finds it
    // there.
    mGuiJobs.add(std::move(job));
    wakeOwner();
}

// Copies the shared pointer under the lock and calls the function outside it. The function may
// therefore call setWakeUp() itself without a deadlock, and it stays alive to the end of the call
// even if it is replaced meanwhile.
void GUIDriver::wakeOwner()
{
    std::shared_ptr<std::function<void()>> wake;
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        wake = mWake;
    }
    if (wake)
        (*wake)();
}

// Installs one function for two sources: the driver's own wakeOwner() and the machine set. Both
// hold a share of it, and an empty function removes it from both.
void GUIDriver::setWakeUp(std::function<void()> wake)
{
    auto shared = wake ? std::make_shared<std::function<void()>>(std::move(wake)) : nullptr;
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mWake = shared;
    }
    if (shared)
        mMachineSet.setWakeUp([shared] { (*shared)(); });
    else
        mMachineSet.setWakeUp(nullptr);
}

// Returns the milliseconds the owner may sleep before the next process(): 0 means work is waiting,
// and a negative value means that nothing is due and only a wake-up ends the sleep.
int GUIDriver::msUntilNextStep()
{
    // The parts that cannot say when they are due are looked at regularly: in
    // a call (or through the tunnel) the audio control's levels, the voice
    // engine's errors and the relay as often as before. The agents say when
    // their own timers are due (registration refresh, retries, the calls'
    // once-a-second checks); what their stacks queue wakes the owner at once.
    constexpr int kPollMs = 20;
    if (mGuiJobs.messageAvailable() || mMachineSet.hasPendingEvents())
        return 0;
    std::int64_t wait = mMachineSet.msUntilNextTimer();
    // Negative means "no timer" on both sides, so it never replaces a real time and is itself
    // replaced by one. With no machine timer (-1), an agent due in 250 ms and a call in progress,
    // wait goes from -1 to 250 and then to 20.
    const auto earlier = [&wait](std::int64_t ms) {
        if (ms >= 0 && (wait < 0 || ms < wait))
            wait = ms;
    };
    for (IUserAgent* agent : {mUserAgent.get(), mAltUserAgent.get()})
        if (agent)
            earlier(agent->hasPendingWork() ? 0 : agent->msUntilNextTimer());
    if (isInCall() || mTunnelInUse)
        earlier(kPollMs);
    // The cap, 2^30 ms or about 12 days, keeps the 64-bit time within an int. A negative wait is
    // smaller than the cap and passes through unchanged.
    return static_cast<int>(std::min<std::int64_t>(wait, 1 << 30));
}

// One step of the core. The agents run before the machines, so events they queue during their turn
// can be handled in the same step. An exception that reaches the outer handlers ends this step
// early but does not reach the owner, who can simply call again.
void GUIDriver::process()
{
    try
    {
        while (auto job = mGuiJobs.tryGetNext())
            (*job)();
        if (mUserAgent)
            mUserAgent->process();
        if (mAltUserAgent)
            mAltUserAgent->process();
        mMachineSet.process();
        if (mFactory)
        {
            // Has a handler of its own so that a sound failure does not cut the step short: the
            // audio control below still gets its turn. The event is queued after the machines have
            // run, so it waits for the next step, and msUntilNextStep() returns 0 until then.
            try
            {
                mFactory->deliverEngineErrors();
            }
            catch (const vx::BaseException& e)
            {
                // A failing sound device: the application machine's failure path.
                WarningLog(<< "Caught: " << e);
                mMachineSet.enqueue(new AppEvent(AppEvent::soundDeviceError));
            }
        }
        mAudioControl->process();
    }
    catch (const vx::BaseException& e)
    {
        WarningLog(<< "Caught: " << e);
    }
    catch (const std::exception& e)
    {
        WarningLog(<< "Caught std::exception exception");
    }
    catch (...)
    {
        WarningLog(<< "Caught unknown exception");
    }
}

bool GUIDriver::processPending()
{
    // Handling one event may queue others, so this repeats until the queue is empty. Each round is
    // a full process(), with agents and audio included, and the result is false in every case.
    while (hasPendingEvents())
        process();
    return false;
}

// Looks at machine events alone. Jobs from postToGui() do not count here, whereas
// msUntilNextStep() checks both queues.
bool GUIDriver::hasPendingEvents()
{
    return mMachineSet.hasPendingEvents();
}

// ---- run-time machines ---------------------------------------------------------

// ---- user agents ------------------------------------------------------------------

std::string GUIDriver::instanceTag(const std::string& userId) const
{
    // Eight hex digits of the user id's MD5 go in front of the instance id, so two accounts on the
    // same installation can be told apart while one account gets the same prefix each time.
    return vx::md5Hex(userId).substr(0, 8) + mPreferences->instanceId();
}

// Builds an agent for either account, from the factory in the options if there is one, and
// connects it to this driver. Further abilities are found by dynamic_cast, so an agent from the
// factory that lacks one is still used, just without that connection.
std::unique_ptr<IUserAgent> GUIDriver::makeUserAgent(const std::string& domain, const vx::Uri& outboundProxy,
                                                     const vx::Uri& aor, const std::string& userId,
                                                     const std::string& password, const std::string& displayName,
                                                     bool alternative)
{
    UserAgentArgs args{domain, outboundProxy, aor, userId, password, instanceTag(userId), displayName,
                       mPreferences->sipListenPort(), alternative};
    std::unique_ptr<IUserAgent> agent;
    if (mOptions.userAgentFactory)
        agent = mOptions.userAgentFactory(mMachineSet, mFactory, args);
    else
    {
        auto desktop = std::make_unique<DesktopUserAgent>(mMachineSet, args.domain, args.outboundProxy, mFactory,
                                                          args.aor, args.userId, args.password, args.instanceTag,
                                                          args.displayName, args.sipPort);
        // Set before the agent is handed on, since this flag is what keeps the second account's
        // registration from driving the main application machine.
        desktop->setAlternative(alternative);
        agent = std::move(desktop);
    }
    if (auto* ua = dynamic_cast<UserAgent*>(agent.get()))
        ua->setDesktopSharingProxy(mOptions.desktopSharingProxy);
    if (auto* notices = dynamic_cast<UserAgentNotices*>(agent.get()))
    {
        // The alternative account's registration says nothing about the main
        // account's sign-in.
        if (alternative)
        {
            notices->registered += std::make_pair(this, &GUIDriver::onAltRegistered);
            notices->registrationFailed += std::make_pair(this, &GUIDriver::onAltRegistrationFailed);
        }
        else
        {
            // For the main account, success goes directly to the GUI's delegate, while a failure
            // passes through onRegistrationFailed(), which may choose the tunnel instead of
            // reporting it.
            notices->registered += sipLoginSucceeded;
            notices->registrationFailed += std::make_pair(this, &GUIDriver::onRegistrationFailed);
        }
        // Call quality and the session limit are connected for both accounts, so either agent can
        // change them.
        notices->callQuality += callQualityChanged;
        notices->sessionLimit += std::make_pair(this, &GUIDriver::onSessionLimit);
    }
    // What the agent's stack receives wakes an owner that sleeps between steps.
    if (auto* sipAgent = dynamic_cast<UserAgent*>(agent.get()))
        sipAgent->setWakeCallback([this] { wakeOwner(); });
    return agent;
}

void GUIDriver::createUserAgent()
{
    const std::string account = mPreferences->accountId();
    vx::Uri aor(accountIdToAor(account, mSipDomain));
    // The old agent is destroyed before the new one is built. With the assignment alone both would
    // exist for a moment, each set up with the same SIP listen port.
    mUserAgent.reset();
    mUserAgent = makeUserAgent(mSipDomain, mOutboundProxy, aor, account, mPreferences->password(), mDisplayName);
}

// Sets the outbound proxy and the tunnel options first, because initExternalTunnel() starts from
// them, and throws ExternalTunelException if the tunnel cannot be set up. Callers have to be ready
// for that exception.
void GUIDriver::useTunnel(IUserAgent& agent)
{
    agent.setOutboundProxy(mOutboundProxy);
    if (auto* ua = dynamic_cast<UserAgent*>(&agent))
    {
        UserAgent::TunnelOptions tunnel;
        tunnel.login = mPreferences->tunnelLogin();
        tunnel.secret = mPreferences->tunnelSecret();
        tunnel.transport = mOptions.tunnelTransport;
        // The account is recognised by its pointer, so the alternative agent must already be
        // stored in mAltUserAgent when this is called. Otherwise it would be given the main
        // account's relay and port.
        if (&agent == mAltUserAgent.get())
        {
            // One relay carries one session: the alternative account gets a
            // relay of its own rather than taking the main account's.
            if (!mAltRelay)
                mAltRelay = std::make_unique<ExternalTunnel>();
            tunnel.relay = mAltRelay.get();
            tunnel.localPort = 0;
        }
        else
        {
            tunnel.relay = mOptions.tunnelRelay;
            tunnel.localPort = mOptions.tunnelLocalPort;
        }
        ua->setTunnelOptions(std::move(tunnel));
    }
    // Whether to use the proxy is the preferences' answer; host, port and
    // credentials are the service worker's, which include what the user typed
    // when the proxy asked.
    bool useProxy = false;
    std::string preferredHost;
    int preferredPort = 0;
    mPreferences->proxySettings(useProxy, preferredHost, preferredPort);
    std::string proxyHost;
    int proxyPort = 0;
    std::string proxyUser;
    std::string proxyPassword;
    mWorker->proxySettings(proxyHost, proxyPort, proxyUser, proxyPassword);
    if (!agent.initExternalTunnel(mOutboundProxy, mPreferences->tunnelServer(), mConnectionType, useProxy, proxyHost,
                                  proxyPort, proxyUser, proxyPassword, mPreferences->tunnelTimeout()))
    {
        InfoLog(<< "Use Tunnel failed");
        throw ExternalTunelException("Use Tunnel failed", __FILE__, __LINE__);
    }
}

// Both live agents are switched as well as the member, since the member alone would only reach
// agents made later. Null is allowed here: process() and the network status methods test for it.
void GUIDriver::setAudioMediaFactory(IAudioMediaFactory* factory)
{
    mFactory = factory;
    if (auto* ua = dynamic_cast<UserAgent*>(mUserAgent.get()))
        ua->setAudioMediaFactory(factory);
    if (auto* ua = dynamic_cast<UserAgent*>(mAltUserAgent.get()))
        ua->setAudioMediaFactory(factory);
}

// Decides whether a failed registration is final. With the tunnel already up there is nothing else
// to try, so the GUI is told.
void GUIDriver::onRegistrationFailed(const std::string& reason)
{
    if (mUserAgent && mUserAgent->isTunnelReady())
    {
        sipLoginFailed(reason);
        return;
    }
    // A registration that timed out with the automatic choice tries the tunnel
    // next, when there is one to try.
    if (!mTunnelInUse && mUserAgent && mUserAgent->lastRegisterFailure() == 1 && mConnectionType == 0 &&
        tunnelAvailable())
    {
        // Only records the choice: no sign-in starts here and sipLoginFailed is not raised.
        // useTunnel() passes mConnectionType on, and forceLogin() puts both values back.
        mTunnelInUse = true;
        mConnectionType = 1;
    }
}

void GUIDriver::onAltRegistered()
{
    InfoLog(<< "Alternative account registered");
}

void GUIDriver::onAltRegistrationFailed(const std::string& reason)
{
    WarningLog(<< "Alternative account could not register: " << reason);
}

bool GUIDriver::tunnelAvailable() const
{
    // A check supplied in the options takes the place of the built-in one.
    return mOptions.tunnelAvailable ? mOptions.tunnelAvailable() : externalTunnelAvailable();
}

void GUIDriver::onSessionLimit(bool atLimit)
{
    // Both agents report here, so repeated values are dropped rather than sending the GUI an
    // unchanged action set.
    if (atLimit == mSessionLimit)
        return;
    // Stored before the set is computed, because consoleActions() reads it.
    mSessionLimit = atLimit;
    consoleActionsChanged(consoleActions());
}

void GUIDriver::onAudioDevicesChanged(int value)
{
    // Only the lowest bit counts: 1 and 3 mean ready, 0 and 2 do not.
    mAudioReady = (value & 1) != 0;
}

void GUIDriver::setupAudioDevices(bool notify)
{
    if (mAudioControl->setSoundDevices(mPreferences->waveInDeviceName(), mPreferences->waveOutDeviceName()))
    {
        mAudioReady = true;
        return;
    }
    InfoLog(<< "Failed to set up audio devices");
    mAudioReady = false;
    if (notify)
        noAudioDevice();
}

IAudioControl* GUIDriver::audioControl()
{
    return mAudioControl.get();
}

// ---- simple operations ----------------------------------------------------------------

void GUIDriver::exit()
{
    InfoLog(<< "enqueue AppEvent::exit");
    mMachineSet.enqueue(new AppEvent(AppEvent::exit));
}

void GUIDriver::logout()
{
    mMachineSet.enqueue(new AppEvent(AppEvent::logout));
}

// Without a web domain there is no place to look for the invitation cookie, so tryLogin is queued
// instead of login.
void GUIDriver::login()
{
    const std::string domain = webDomain();
    if (domain.empty())
    {
        mMachineSet.enqueue(new AppEvent(AppEvent::tryLogin));
        return;
    }
    std::string cookie;
    // The member is cleared when no cookie is found, so that an invitation from an earlier sign-in
    // is not used again.
    if (getCookie(domain, "VelmarInvite", cookie))
        mInvitationCookie = cookie;
    else
        mInvitationCookie.clear();
    mMachineSet.enqueue(new AppEvent(AppEvent::login));
}

void GUIDriver::startTuning() { mMachineSet.enqueue(new TuneEvent(TuneEvent::tune)); }
void GUIDriver::finishTuning() { mMachineSet.enqueue(new TuneEvent(TuneEvent::finished)); }

void GUIDriver::handlePowerEvent(int code)
{
    // Code 5 is the only one acted on. Unlike suspend(), this queues the event without shutting
    // the agents down.
    if (code == 5)
        mMachineSet.enqueue(new AppEvent(AppEvent::powerSuspension));
}

void GUIDriver::forceLogin()
{
    InfoLog(<< "force to login now (current: " << (mApp ? mApp->currentState()->name : std::string()) << ").");
    // Forgets an earlier switch to the tunnel, so the new attempt starts from the connection type
    // in the preferences.
    mTunnelInUse = false;
    mConnectionType = mPreferences->connectionType();
    // Unless already logged out, the application machine is sent a failure ahead of the login
    // event, so that it leaves its present state first.
    if (!appIn(AppStates::loggedOut))
        mMachineSet.enqueue(new AppEvent(AppEvent::failed));
    login();
}

void GUIDriver::suspend()
{
    // Without a main agent there is no session to suspend, and no event is queued.
    if (!mUserAgent)
        return;
    mUserAgent->shutdown();
    if (mAltUserAgent)
        mAltUserAgent->shutdown();
    mMachineSet.enqueue(new AppEvent(AppEvent::powerSuspension));
}

void GUIDriver::powerResume()
{
    mMachineSet.enqueue(new AppEvent(AppEvent::powerResume));
}

std::string GUIDriver::displayName() { return mDisplayName; }
std::string GUIDriver::clientVersion() { return Velmar::clientVersion(); }
std::string GUIDriver::buildNumber() { return clientBuildNumber(); }
std::string GUIDriver::webBaseUrl() { return mWebBaseUrl; }
std::string GUIDriver::balanceUrl() { return mBalanceUrl; }
std::string GUIDriver::sipDomain() { return mSipDomain; }
std::string GUIDriver::outboundProxy() { return mOutboundProxy.empty() ? std::string() : mOutboundProxy.toString(); }

std::string GUIDriver::webDomain()
{
    // A domain found earlier is returned as it is. While the base URL is unknown the result is
    // empty, which login() relies on.
    if (!mWebDomain.empty() || mWebBaseUrl.empty())
        return mWebDomain;
    const std::string::size_type slash = mWebBaseUrl.size() > 7 ? mWebBaseUrl.find('/', 7) : std::string::npos;
    mWebDomain = slash == std::string::npos ? mWebBaseUrl : mWebBaseUrl.substr(0, slash);
    InfoLog(<< "WebDomain=" << mWebDomain);
    return mWebDomain;
}

int GUIDriver::networkStatus()
{
    return mFactory ? mFactory->networkStatus() : 0;
}

void GUIDriver::setNetworkStatus(int status)
{
    if (mFactory)
        mFactory->setNetworkStatus(status);
    // The preference is saved even when there is no factory to pass the status to.
    mPreferences->setNetworkType(status);
}

void GUIDriver::sendDtmf(const std::string& digits, int tone)
{
    // The main agent is asked first, and a true result means it took the digits. Only otherwise
    // does the alternative agent get them.
    if (mUserAgent && mUserAgent->sendDtmf(digits, tone))
        return;
    if (mAltUserAgent)
        mAltUserAgent->sendDtmf(digits, tone);
}

void GUIDriver::sendDtmfToAll(int tone)
{
    if (mUserAgent)
        mUserAgent->sendDtmfToAll(tone);
}

bool GUIDriver::fileProgress(const std::string& buddy, const std::string& fileName, FileProgress& progress)
{
    // The cast gives null both when there is no agent and when the agent cannot transfer files.
    // The result is then false and progress stays untouched.
    auto* files = dynamic_cast<IFileTransferUserAgent*>(mUserAgent.get());
    return files && files->transferProgress(buddy, fileName, progress);
}

// ---- own presence ---------------------------------------------------------------

void GUIDriver::setOwnPresence(int status, int callStatus, const std::string& text, const std::string& displayName)
{
    if (status == mStatus && callStatus == mCallStatus && text == mStatusText && displayName == mDisplayName)
        return;
    // Has to be worked out before mStatus is overwritten. Going from 5 to 5 with a new text stores
    // the text but publishes nothing, while going from 5 to 1 is published.
    const bool bothHidden = status == 5 && mStatus == 5;
    mStatus = status;
    mCallStatus = callStatus;
    mStatusText = text;
    mDisplayName = displayName;
    if (bothHidden)
        return;
    InfoLog(<< "Set my status to " << status << " / " << callStatus << " / " << text);
    mMachineSet.enqueue(new PublishEvent(PublishEvent::publish, mPreferences->accountId()));
}

void GUIDriver::setStatus(int status, const std::string& text)
{
    setOwnPresence(status, mCallStatus, text, mDisplayName);
}

// ---- buddies --------------------------------------------------------------------------

std::unique_ptr<BuddyInfo> GUIDriver::getBuddy(const std::string& buddy)
{
    std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
    auto it = mBuddies.find(buddy);
    if (it == mBuddies.end())
    {
        InfoLog(<< "id <<" << buddy << ">> not known by GUIDriver [GUIDriver::getBuddy()]");
        return nullptr;
    }
    // The caller gets a copy made under the lock, so it stays valid if the entry later changes or
    // disappears.
    return std::make_unique<BuddyState>(it->second);
}

std::size_t GUIDriver::buddyCount()
{
    std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
    return mBuddies.size();
}

std::vector<std::string> GUIDriver::buddyAddresses()
{
    std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
    std::vector<std::string> out;
    for (const auto& [key, value] : mBuddies)
        out.push_back(key);
    return out;
}

void GUIDriver::setNotify(const std::string& buddy)
{
    InfoLog(<< "Set Notify for " << buddy);
    std::string updated;
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(buddy);
        // A notification that is already set is left alone, and the GUI hears nothing.
        if (it == mBuddies.end() || it->second.notifyExp != 0)
            return;
        it->second.notifyExp = 3600;
        updated = buddy;
    }
    // Called after the lock is released, so the GUI's handler does not run with the buddy list
    // held.
    buddyUpdated(updated);
}

void GUIDriver::clearNotify(const std::string& buddy)
{
    InfoLog(<< "Clear Notify for " << buddy);
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(buddy);
        if (it == mBuddies.end())
            return;
        it->second.notifyExp = 0;
    }
    buddyUpdated(buddy);
}

void GUIDriver::clearMissedCall(const std::string& buddy)
{
    InfoLog(<< "Clear Missed-Call for " << buddy);
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(buddy);
        if (it == mBuddies.end())
            return;
        // Keeps the total equal to the sum over the buddies: with 5 in all and 2 from this buddy,
        // 3 remain.
        mMissedCalls -= it->second.missedCallNumber;
        it->second.missedCallNumber = 0;
    }
    buddyUpdated(buddy);
    missedCallsChanged(mMissedCalls);
}

void GUIDriver::clearMissedCalls()
{
    if (mMissedCalls == 0)
        return;
    mMissedCalls = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        for (auto& [key, b] : mBuddies)
            if (b.missedCallNumber != 0)
            {
                InfoLog(<< "Clear Missed-Call for " << key);
                b.missedCallNumber = 0;
            }
    }
    missedCallsChanged(mMissedCalls);
}

void GUIDriver::setCallMe(const std::string& buddy, int importance, const std::string& message, int expires)
{
    WarningLog(<< "Set CallMe for " << buddy << " at " << importance << " for " << expires << " message: " << message);
    // Two events for one request: the first tells the call-me machinery about the buddy and the
    // expiry, the second publishes the message. They are queued in this order.
    mMachineSet.enqueue(new CallMeEvent(CallMeEvent::add, buddy, expires));
    mMachineSet.enqueue(new PublishEvent(PublishEvent::publish, "callme", buddy, importance, message, expires));
}

void GUIDriver::clearCallMe(const std::string& buddy)
{
    WarningLog(<< "Clear CallMe for " << buddy);
    mMachineSet.enqueue(new CallMeEvent(CallMeEvent::remove, buddy));
}

void GUIDriver::clearAllCallMes()
{
    // The addresses are gathered under the lock and cleared after it is released. clearCallMe()
    // only queues an event, so the entries themselves do not change during this call.
    std::vector<std::string> pending;
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        for (const auto& [key, b] : mBuddies)
            if (b.callMePending())
                pending.push_back(key);
    }
    for (const std::string& key : pending)
        clearCallMe(key);
}

void GUIDriver::clearAllNotifications(const std::string& buddy)
{
    InfoLog(<< "Clear all notification for " << buddy);
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(buddy);
        if (it == mBuddies.end())
            return;
        it->second.notifyExp = 0;
        it->second.missedCallNumber = 0;
        // The total is counted again from all entries after this buddy's count is zeroed. With 2
        // missed calls here and 3 from another buddy, it becomes 3.
        int total = 0;
        for (const auto& [key, b] : mBuddies)
            total += b.missedCallNumber;
        mMissedCalls = total;
        if (it->second.hasCallMe())
            it->second.receivedCallMe = CallMeState();
    }
    missedCallsChanged(mMissedCalls);
    mMachineSet.enqueue(new CallMeEvent(CallMeEvent::remove, buddy));
    buddyUpdated(buddy);
}

// ---- action sets ---------------------------------------------------------------------------

bool GUIDriver::appIn(const char* state) const
{
    return inState(mApp, state);
}

bool GUIDriver::isDesktopSharingReady()
{
    return inState(mSharing, SharingStates::ready);
}

bool GUIDriver::isDesktopSharingBusy()
{
    // A machine in the ending state is neither ready nor busy, so this is not simply the opposite
    // of isDesktopSharingReady(). Without a machine the answer is false.
    return mSharing && !inState(mSharing, SharingStates::ready) && !inState(mSharing, SharingStates::ending);
}

// Picks the actions by the application machine's state; a state not listed here adds none. The set
// also depends on the call machine, the session limit and desktop sharing.
VelmarDoc::ConsoleActions GUIDriver::consoleActions()
{
    namespace A = AppStates;
    ConsoleActions set;
    // No call machine at all counts the same as one that is ready.
    const bool callsReady = !mAppCall || inState(mAppCall, CallStates::ready);
    auto add = [&](std::initializer_list<int> values) {
        for (int v : values)
            set.insert(static_cast<ConsoleAction>(v));
    };
    if (appIn(A::ready))
    {
        add({6, 5, 0, 1});
        if (callsReady)
            add({3, 2, 4});
        // In this method only 8 and 9 depend on the session limit, which is why onSessionLimit()
        // sends the set out again.
        if (!mSessionLimit)
            add({8, 9});
    }
    else if (appIn(A::loggedOut))
        add({6, 7, 3});
    else if (appIn(A::tryingLogin))
        add({5, 6});
    else if (appIn(A::authorizing) || appIn(A::initializing) || appIn(A::registering))
        add({6});
    else if (appIn(A::tuning))
    {
        add({6, 5, 0, 1});
        if (callsReady)
            add({2, 4});
    }
    else if (appIn(A::broken))
        add({7, 6});
    // Checked outside the state chain, so 10 can be offered in whatever state the application
    // machine is in.
    if (mPreferences->vncExecutablesPresent() && isDesktopSharingReady())
        add({10});
    return set;
}

VelmarDoc::ConsoleActions GUIDriver::buddyActions(const std::string& buddy)
{
    std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
    auto it = mBuddies.find(buddy);
    // An address that is not in the list can still be called, but nothing else is offered for it.
    if (it == mBuddies.end())
        return {CallBuddy};
    return buddyActionsOf(it->second);
}

// Starts from a broad set and then removes or adds actions by the buddy's status, the call-me
// machine, the audio devices and the session. Later steps rely on earlier ones, so their order
// matters.
VelmarDoc::ConsoleActions GUIDriver::buddyActionsOf(const BuddyState& b)
{
    namespace C = CallStates;
    ConsoleActions set;
    const int st = b.status();
    // A pending buddy (6) can only be removed, and a status of -1 allows nothing.
    if (st == 6)
        return {RemoveBuddyAction};
    if (st == -1)
        return set;
    set = {SendCallMe, ClearCallMe, SetNotify, RemoveBuddyAction};
    if (!mSessionLimit)
        set.insert(CallBuddy);
    const std::string aor = b.aor();
    const Machine* callMe = runtimeMachine(MachineTypes::buddyCallMe(), aor);
    // Sending is offered when there is no call-me machine or it is idle; clearing is offered only
    // once one has been sent.
    if (callMe && !inState(callMe, CallMeStates::none))
        set.erase(SendCallMe);
    if (!inState(callMe, CallMeStates::sent))
        set.erase(ClearCallMe);
    if (b.notifyMe())
        set.erase(SetNotify);
    // The devices are asked again only if they were last known to be missing and no session
    // exists. The answer is kept in mAudioReady, so a device that has turned up is not looked for
    // again.
    if (!hasSession(aor) && !mAudioReady)
    {
        mAudioReady = mAudioControl->audioAvailable();
        if (!mAudioReady)
            set.erase(CallBuddy);
    }
    const std::string session = sessionState(aor);
    // An empty state means there is no session. During a session the buddy can be neither called
    // again nor removed.
    if (!session.empty() && session != C::ready)
    {
        set.erase(SendCallMe);
        set.erase(CallBuddy);
        set.erase(RemoveBuddyAction);
        if (session == C::receivingCall)
        {
            set.insert(RejectBuddy);
            set.insert(AnswerBuddy);
        }
        if (session != C::endingCall && session != C::preparePlacingCall)
        {
            set.insert(HangUpBuddy);
            if (session == C::inCall)
                set.insert(HoldBuddy);
            else if (session == C::onHold)
                set.insert(ResumeBuddy);
            // Takes back the hang-up added just above while a hold or resume is being prepared. So
            // inCall offers hang-up and hold, onHold offers hang-up and resume, and prepareToHold
            // offers none of the three.
            if (session == C::prepareToHold || session == C::prepareToResume)
                set.erase(HangUpBuddy);
        }
    }
    // The buddy is already online with call status 0, so there is no change to wait for.
    if (st == 1 && b.callStatus() == 0)
        set.erase(SetNotify);
    if (st != 0)
    {
        set.insert(IMBuddy);
        set.insert(SendFile);
    }
    if (b.hasDesktopSharing() && mPreferences->vncExecutablesPresent())
    {
        set.insert(SupportDesktopSharing);
        if (isDesktopSharingReady())
            set.insert(InviteDesktopSharing);
    }
    // The names are put together only when debug logging is on, as this method may run for many
    // buddies.
    if (vx::Log::isLogging(vx::Log::Debug))
    {
        std::string names;
        for (ConsoleAction a : set)
            names += consoleActionName(a) + " ";
        DebugLog(<< "buddy actions of " << aor << ": " << names);
    }
    return set;
}

Machine* GUIDriver::appMachine() const
{
    return mApp;
}

} // namespace Velmar
