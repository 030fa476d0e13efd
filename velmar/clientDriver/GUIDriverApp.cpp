// The application machine (sign-in, registration, sign-out, exit, recovery)
// and the machines the contact list relies on.

#include "velmar/clientDriver/GUIDriver.h"

#include "base/Log.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/IVelmarPreferences.h"
#include "velmar/clientDriver/MachineEvents.h"
#include "velmar/clientDriver/NetChecks.h"
#include "velmar/clientDriver/TableMachine.h"
#include "velmar/clientDriver/basaltrpc/SoapErrors.h"
#include "velmar/useragent/IUserAgent.h"
#include "velmar/useragent/UserAgent.h"

#include <algorithm>

// Drives the client's session as one state table: sign-in, registration, sign-out, exit and retry
// after a failure. buildMachines ties states and transitions to the handlers below, which move the
// machine on by enqueuing AppEvents. A sign-in runs from startLogin through the worker to
// onLoginReturned, then by postToGui to applyLogin, and on to onEnterInitializing,
// startRegistering and onRegistered. startLogin and the worker callback share mLoginSnapshot under
// mLoginMutex. cleanUp tears down session state both before a new sign-in and after a session
// ends. Failures meet in enterBroken, whose timer leads to a ping and another login.
#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {

// Pairs the driver with one of its member functions as an enter handler. The pair holds a bare
// pointer, so the driver has to outlive the use of the table.
template <typename F>
void bindEnter(State* s, GUIDriver* core, F fn)
{
    s->enterActions += std::make_pair(core, fn);
}

// The same pairing for a transition's action. Such handlers also receive the transition, the event
// and the target state, so their signature is longer than that of an enter handler.
template <typename F>
void bindAction(Transition* t, GUIDriver* core, F fn)
{
    t->actions += std::make_pair(core, fn);
}

// Reduces an address to its bare host. A parsable URI answers directly; otherwise the scheme is
// cut off by hand and the rest ends at the first port, path or parameter mark. For example,
// "sip:host:5060;lr" loses "sip:" and then everything from ":5060" on, leaving "host".
std::string hostOfAddress(const std::string& address)
{
    if (auto uri = vx::Uri::tryParse(address))
        if (!uri->host().empty())
            return uri->host();
    std::string host = address;
    // "://" is looked for first, because a plain search for ':' would also hit the one inside it.
    // In "host:5060" the text before the colon is not "sip", so nothing is erased and the port
    // goes in the final cut.
    if (auto p = host.find("://"); p != std::string::npos)
        host.erase(0, p + 3);
    else if (auto c = host.find(':'); c != std::string::npos && host.compare(0, c, "sip") == 0)
        host.erase(0, c + 1);
    // With none of these marks present, find_first_of gives npos and substr keeps the whole
    // string.
    host = host.substr(0, host.find_first_of(":/;"));
    return host;
}

// Used by onLoginReturned when the options bring no detector of their own. The mapped address and
// the two flags are outputs the call requires; the sign-in decision uses just the type, which
// stays 0 if the call leaves it unset.
int defaultNatDetector(const std::string& server)
{
    int type = 0;
    std::string address;
    bool preservesPort = false;
    bool hairpin = false;
    UserAgent::detectNatType(server, type, address, preservesPort, hairpin);
    return type;
}

} // namespace

// Builds the application table first and then the other machines through their own build methods.
// States must exist before the transitions that name them, and a handler takes effect through the
// binding made here, so a new state needs both its bindEnter call and its ways out.
void GUIDriver::buildMachines()
{
    using T = GUIDriver;
    auto app = std::make_shared<MachineTable>();
    State* loggedOut = app->state(AppStates::loggedOut);
    // The short time-out belongs to tryingLogin_timeout, which leads back into the same state and
    // so runs onEnterTryingLogin again: a sign-in that could not go out yet is tried again.
    State* tryingLogin = app->state(AppStates::tryingLogin, 1);
    State* authorizing = app->state(AppStates::authorizing);
    State* initializing = app->state(AppStates::initializing);
    State* registering = app->state(AppStates::registering);
    State* ready = app->state(AppStates::ready);
    State* tuning = app->state(AppStates::tuning);
    // Not left to the agent alone: a shutdown that never completes ends here.
    State* loggingOut = app->state(AppStates::loggingOut, 10);
    // If the agent does not finish its shutdown in this time, exiting_timeout still takes the
    // machine to exited.
    State* exiting = app->state(AppStates::exiting, 5);
    State* exited = app->state(AppStates::exited);
    // enterBroken sets the timer itself on entry, so the wait that counts is the one computed
    // there.
    State* broken = app->state(AppStates::broken, 5);
    State* ping = app->state(AppStates::ping);
    State* powerSuspended = app->state(AppStates::powerSuspended);
    // Holds the transitions for sign-out, failure, exit and power suspension that are not tied to
    // one ordinary state. They apply while it is set as the machine's meta state; requestLogout
    // and onMetaExit clear it, and onEnterLoggedOut sets it again.
    State* meta = app->state(AppStates::meta);
    bindEnter(loggedOut, this, &T::onEnterLoggedOut);
    bindEnter(tryingLogin, this, &T::onEnterTryingLogin);
    bindEnter(authorizing, this, &T::startLogin);
    bindEnter(initializing, this, &T::onEnterInitializing);
    bindEnter(ready, this, &T::reportConsoleActionsEnter);
    bindEnter(tuning, this, &T::reportConsoleActionsEnter);
    bindEnter(loggingOut, this, &T::onEnterLoggingOut);
    bindEnter(exiting, this, &T::onEnterExiting);
    bindEnter(exited, this, &T::onExit);
    bindEnter(broken, this, &T::enterBroken);
    bindEnter(ping, this, &T::onEnterPing);

    const MachineType& type = MachineTypes::app();
    auto appEv = [](int code) { return new AppPredicate(code); };
    auto timeout = [&type] { return new TimeoutPredicate(type); };
    // The recovery loop: broken times out into ping, and ping either leads to a new sign-in or
    // falls back to broken. ping_failed carries no action, so metaFailed does not run on that path
    // and the failure is not counted as a sign-in failure.
    app->external(broken, "broken_timeout", ping, timeout());
    app->external(broken, "broken_login", authorizing, appEv(0));
    app->external(broken, "broken_tryLogin", tryingLogin, appEv(13));
    app->external(broken, "broken_logout", loggedOut, appEv(1));
    app->external(ping, "ping_login", authorizing, appEv(0));
    app->external(ping, "ping_failed", broken, appEv(6));
    app->external(ping, "ping_login", tryingLogin, appEv(13));
    // This action does not clean up, unlike those for the same event in initializing and
    // registering, because startLogin has already cleaned up and the user agent is first created
    // in initializing.
    bindAction(app->external(authorizing, "authorizing_auth", loggedOut, appEv(5)), this, &T::onAuthFailed);
    app->external(authorizing, "authorizing_authDone", initializing, appEv(2));
    bindAction(app->external(initializing, "initializing_uaRegister", registering, appEv(11)), this,
               &T::startRegistering);
    bindAction(app->external(initializing, "initializing_auth", loggedOut, appEv(5)), this, &T::onInitAuthFailed);
    bindAction(app->external(initializing, "initializing_logout", loggedOut, appEv(1)), this, &T::cleanUpAction);
    bindAction(app->external(registering, "registering_uaRegisterSuccess", ready, appEv(12)), this,
               &T::onRegistered);
    bindAction(app->external(registering, "registering_auth", loggedOut, appEv(5)), this, &T::onRegisterFailed);
    bindAction(app->external(registering, "registering_logout", loggedOut, appEv(1)), this, &T::cleanUpAction);
    app->external(loggedOut, "loggedOut_login", authorizing, appEv(0));
    app->external(loggedOut, "loggedOut_tryLogin", tryingLogin, appEv(13));
    app->external(tryingLogin, "tryingLogin_tryLogin", tryingLogin, appEv(13));
    app->external(tryingLogin, "tryingLogin_logout", loggedOut, appEv(1));
    app->external(tryingLogin, "tryingLogin_timeout", tryingLogin, timeout());
    app->external(tryingLogin, "tryingLogin_login", authorizing, appEv(0));
    app->external(ready, "ready_tune", tuning, new TunePredicate(0));
    bindAction(app->external(tuning, "tuning_finished", ready, new TunePredicate(1)), this, &T::onTuningFinished);
    // loggingOut needs its own failed and exit transitions because requestLogout has cleared the
    // meta state that otherwise supplies them.
    bindAction(app->external(loggingOut, "loggingOut_failed", loggedOut, appEv(6)), this, &T::onLogoutFailed);
    bindAction(app->external(loggingOut, "loggingOut_finished", loggedOut, appEv(3)), this, &T::onLogoutFinished);
    // An exit while signing out is honoured, and a sign-out the agent never
    // finishes ends after the state's time-out.
    bindAction(app->external(loggingOut, "loggingOut_exit", exiting, appEv(4)), this, &T::onMetaExit);
    bindAction(app->external(loggingOut, "loggingOut_timeout", loggedOut, timeout()), this, &T::onLoggingOutTimeout);
    bindAction(app->external(meta, "meta_logout", loggingOut, appEv(1)), this, &T::requestLogout);
    bindAction(app->external(meta, "meta_failed", broken, appEv(6)), this, &T::metaFailed);
    bindAction(app->external(meta, "meta_exit", exiting, appEv(4)), this, &T::onMetaExit);
    app->external(meta, "meta_powerSuspension", powerSuspended, appEv(8));
    bindAction(app->external(exiting, "exiting_finished", exited, appEv(3)), this, &T::onExitFinished);
    app->external(exiting, "exiting_timeout", exited, timeout());
    app->external(powerSuspended, "powerSuspended_powerResume", tryingLogin, appEv(9));

    auto appMachine = std::make_unique<TableMachine>(type, "Velmar", app);
    appMachine->setMetaState(meta);
    // mApp is a plain pointer for direct access and mSingletons owns the machine. Take the pointer
    // before the move, since appMachine is empty afterwards.
    mApp = appMachine.get();
    mSingletons.push_back(std::move(appMachine));

    buildCallMachines();
    buildSharingMachine();
    buildPublishMachines();
    buildBuddyMachines();
    buildCallMeMachines();
    buildMessageMachine();
    buildFileMachines();
}

// ---- hand-over helpers ------------------------------------------------------------------

std::string GUIDriver::credential() const
{
    // The worker's login gets whichever form the preferences select: the password itself when
    // hashing is disabled, otherwise the stored hash.
    return mPreferences->disableHashedPwd() ? mPreferences->password() : mPreferences->hashedPassword();
}

void GUIDriver::reportConsoleActions()
{
    consoleActionsChanged(consoleActions());
}

// Adapter with the signature of an enter handler, so that ready and tuning can refresh the console
// actions on entry.
void GUIDriver::reportConsoleActionsEnter(const MachineType&, const std::string&, Machine&, const State&)
{
    reportConsoleActions();
}

void GUIDriver::requestStopSound(AudioAction action)
{
    WarningLog(<< "Stop audio sound: " << action);
    stopSound(action);
}

// Tells the GUI about a failed sign-in or a lost connection and, if the option is on, adds a port
// probe to go with it.
void GUIDriver::reportLoginError(ErrorCode code)
{
    // Finished probes are dropped here, before a new one is added, so the list does not grow with
    // each reported error. Probes still running stay owned by mProbes.
    mProbes.erase(std::remove_if(mProbes.begin(), mProbes.end(), [](const auto& p) { return p->finished(); }),
                  mProbes.end());
    if (mOptions.portProbe)
        mProbes.push_back(std::make_unique<ScanPortThread>(mOutboundProxy.empty() ? std::string() : mOutboundProxy.host(),
                                                           mOptions.webHost));
    loginError(code);
}

void GUIDriver::logSoapError(const std::string& label, int soapError, const std::string& text)
{
    if (soapError == SoapErr::ClientFault)
        ErrLog(<< label << ": SOAP client error (not there) " << text);
    else if (soapError == SoapErr::TcpError)
        ErrLog(<< label << ": SOAP client error (timeout) " << text);
    else
        ErrLog(<< label << ": SOAP server error " << text);
}

// ---- clean-up -----------------------------------------------------------------------------

void GUIDriver::shutdownAgent(std::unique_ptr<IUserAgent>& agent)
{
    // Leaves the pointer null on every path. After the shutdown request the agent is pumped on the
    // calling thread until it has no pending work or the limit is reached.
    if (!agent)
        return;
    try
    {
        agent->shutdown();
        // Bounded: a stack that keeps receiving must not hold up the clean-up.
        for (int i = 0; i < 10000 && agent->hasPendingWork(); ++i)
            agent->process();
    }
    catch (const std::exception& e)
    {
        WarningLog(<< "Caught: " << e.what());
    }
    // Outside the try block, so an agent that threw while shutting down is released as well.
    agent.reset();
}

// Brings the driver back to a state without a session. It runs before a sign-in, on entering
// broken and when a session ends, so it has to cope with there being nothing to clean. startLogin
// calls it and afterwards still reads mTunnelInUse and mConnectionType, so those two must survive
// it.
void GUIDriver::cleanUp()
{
    InfoLog(<< " clean up " << mPreferences->accountId());
    // Calls are ended while the agents still exist; the next two lines destroy them.
    endCallsLeftAtCleanUp();
    shutdownAgent(mUserAgent);
    shutdownAgent(mAltUserAgent);
    mBuddyListSubscription.clear();
    mOwnCallMeSubscription.clear();
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        mBuddies.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mDynamicMutex);
        // Add events still pending hold plain pointers to machines that are about to be destroyed.
        // Nulling them under the same lock keeps such an event from reaching a freed machine.
        for (AddMachineEvent* e : mPendingAdds)
            e->machine = nullptr;
        // The machine set refers to these machines by plain pointer, so each one is taken out
        // before clear() destroys it.
        for (auto& [key, m] : mRuntime)
            mMachineSet.remove(m.get());
        mRuntime.clear();
    }
    mPartialReceived.clear();
    {
        std::lock_guard<std::mutex> lock(mContactMutex);
        mContacts.clear();
    }
    mBalanceUrl.clear();
    mAnnounced.clear();
    mMissedCalls = 0;
}

void GUIDriver::cleanUpAction(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                              const Event*, const State&)
{
    cleanUp();
}

// ---- signing in ----------------------------------------------------------------------------

void GUIDriver::onEnterTryingLogin(const MachineType&, const std::string&, Machine&, const State&)
{
    // Without a web domain there is nowhere to sign in to. Nothing is sent then, and the state's
    // time-out brings the machine back here to look again.
    if (!webDomain().empty())
        login();
}

// Enter handler of authorizing. It clears the last session, records the settings this attempt runs
// with and hands the blocking call to the worker; the answer arrives in onLoginReturned.
void GUIDriver::startLogin(const MachineType&, const std::string&, Machine&, const State&)
{
    InfoLog(<< "Start Login");
    cleanUp();
    {
        // The snapshot is complete before the worker is asked, so the answer finds the settings of
        // this attempt. onLoginReturned reads it instead of the preferences, which may change in
        // the meantime.
        std::lock_guard<std::mutex> lock(mLoginMutex);
        mLoginSnapshot.account = mPreferences->accountId();
        // A switch to the tunnel made by a failed registration holds for the
        // next attempts; otherwise the user's choice counts.
        mLoginSnapshot.connectionType = mTunnelInUse ? mConnectionType : mPreferences->connectionType();
        mLoginSnapshot.outboundProxy = mPreferences->outboundProxy();
        mLoginSnapshot.secureOutboundProxies = mPreferences->secureOutboundProxies();
        mLoginSnapshot.disableUserCoBrandId = mPreferences->disableUserCoBrandId();
    }
    mWorker->login(mPreferences->accountId(), credential(), mInvitationCookie);
    if (mTunnelInUse)
        loginStarted();
    reportConsoleActions();
    setOwnPresence(0, mCallStatus, std::string(), mDisplayName);
}

// Handles the worker's answer on the worker's side. It sorts the result into three cases: a
// transport or SOAP error, a refusal by the service, or success. Driver fields are not written
// here directly; changes go through postToGui, and state changes through enqueue.
void GUIDriver::onLoginReturned(Login& call, const Call::RetStat& r, const VelmarSoapResult& result)
{
    InfoLog(<< "Entering onLoginReturned()");
    LoginSnapshot snapshot;
    {
        std::lock_guard<std::mutex> lock(mLoginMutex);
        // Copied so that the mutex is free again before the NAT detection below, which can block.
        snapshot = mLoginSnapshot;
    }
    // An answer for an account that has signed out since must not sign in the
    // account that came after it (with the other's identity cookie).
    if (call.username != snapshot.account)
    {
        InfoLog(<< "Dropping the sign-in answer for an earlier account");
        InfoLog(<< "Exiting onLoginReturned()");
        return;
    }
    if (r.soapError == 0)
        for (const VelmarVersionInfo& v : result.versionInfoList)
            postToGui([this, v] { versionInfoReceived(v); });
    if (r.soapError != 0)
    {
        logSoapError("soap login", r.soapError, r.text());
        // The lambda may run after this callback has returned, so it takes its own copy of the
        // text.
        const std::string reason = r.text() ? r.text() : "";
        postToGui([this, reason] { soapLoginFailed(reason); });
        mMachineSet.enqueue(new AppEvent(AppEvent::soapError));
    }
    else if (result.errCode != 0)
    {
        InfoLog(<< "SOAP server replied authentication error for: " << snapshot.account);
        postToGui([this] { mCoBrandId = -1; });
        mMachineSet.enqueue(new AppEvent(AppEvent::authFail));
    }
    else
    {
        InfoLog(<< "SOAP login call succeeded");
        // The blocking part of preparing the connection stays on this thread.
        int type = snapshot.connectionType;
        WarningLog(<< "Doing STUN lookup");
        // The NAT check is made for a direct connection (type 0) with a STUN server configured.
        // Results 0 and 7 count as unusable and are tried once more. If the second try gives 0 or
        // 7 too, type becomes 3, so the proxy below is the local tunnel end; any other result
        // keeps type 0.
        if (type == 0 && !mOptions.stunServer.empty())
        {
            const NatDetector detect = mOptions.natDetector ? mOptions.natDetector : defaultNatDetector;
            int nat = detect(mOptions.stunServer);
            if (nat == 0 || nat == 7)
                nat = detect(mOptions.stunServer);
            if (nat == 0 || nat == 7)
                type = 3;
        }
        // The first source that applies wins: the local tunnel end for a type above 0, then the
        // user's outbound proxy, then a secure proxy, then the plain proxy from the answer.
        std::string proxy;
        if (type > 0)
            proxy = "sip:127.0.0.1:9090";
        else if (!snapshot.outboundProxy.empty())
            proxy = snapshot.outboundProxy;
        else
        {
            vx::Uri chosen;
            // Short-circuiting sets the order here. The service's secure list is tried when the
            // user's list is empty or select() found nothing usable in it.
            if ((!snapshot.secureOutboundProxies.empty() &&
                 OutboundProxySelector::select(snapshot.secureOutboundProxies, chosen)) ||
                (!result.secureOutboundProxies.empty() &&
                 OutboundProxySelector::select(result.secureOutboundProxies, chosen)))
                proxy = chosen.toString();
            else
                proxy = result.outboundProxy;
        }
        InfoLog(<< "Using outbound proxy: " << proxy);
        // Everything is captured by value, as the references and locals of this callback are gone
        // by the time the GUI side runs it.
        postToGui([this, snapshot, r, result, type, proxy] { applyLogin(snapshot, r, result, type, proxy); });
    }
    InfoLog(<< "Exiting onLoginReturned()");
}

// Second half of a successful sign-in, run through postToGui. It moves the answer into the
// driver's fields and then lets the machine go on to initializing.
void GUIDriver::applyLogin(const LoginSnapshot& snapshot, const Call::RetStat&, const VelmarSoapResult& result,
                           int connectionType, const std::string& proxy)
{
    mCoBrandId = result.companyId;
    mSipDomain = hostOfAddress(result.serviceProxy);
    mConnectionType = connectionType;
    // A proxy text that does not parse leaves an empty URI, the case reportLoginError tests for
    // before it asks for the host.
    if (auto uri = vx::Uri::tryParse(proxy))
        mOutboundProxy = *uri;
    else
        mOutboundProxy = vx::Uri();
    mDisplayName = result.displayName;
    mBalanceUrl = result.balanceUrl;
    mIdCookie = result.idCookie;
    // Remembered only when it differs from the stored version, so an unchanged profile leaves
    // nothing pending.
    if (result.profileVersion != mPreferences->profileVersion())
        mPendingProfileVersion = result.profileVersion;
    // Must come after the assignments above: onEnterInitializing reads mConnectionType, and the
    // outbound proxy is needed once agents are created.
    mMachineSet.enqueue(new AppEvent(AppEvent::authSuccess));
    soapLoginSucceeded();
    if (!snapshot.disableUserCoBrandId)
        requestCoBranderUrl(mCoBrandId);
}

// Prepares the session once the service has accepted the account: resets the long-lived machines,
// creates the user agent and asks for contacts and buddies. A direct connection enqueues
// uaRegister at once, which starts the registration; with a tunnel that event is not sent from
// here.
void GUIDriver::onEnterInitializing(const MachineType&, const std::string&, Machine&, const State&)
{
    const std::string account = mPreferences->accountId();
    InfoLog(<< "Enter Initializing " << account);
    // These two machines outlive a session, so they are put back to ready in case the last one
    // left them elsewhere. A null pointer or a table without that state is skipped.
    for (Machine* m : {mAppCall, mSharing})
        if (auto* tm = dynamic_cast<TableMachine*>(m))
            if (State* r = tm->table().find(CallStates::ready))
                m->setState(r);
    if (mConnectionType >= 1 && mConnectionType <= 3 && !tunnelAvailable())
    {
        // The service can only be reached through the tunnel (chosen, or left
        // as the only way when STUN got no answer) and this build has none:
        // retrying cannot help, so the user hears it once and stays signed out.
        ErrLog(<< "A tunnel connection is needed (type " << mConnectionType << ") and none is available");
        // Cleared so that the next startLogin takes the connection type from the preferences
        // again. The logout event below then leads back to loggedOut through initializing_logout,
        // which also cleans up.
        mTunnelInUse = false;
        sipLoginFailed(kNoTunnelText);
        reportLoginError(LoginServerUnreachable);
        mMachineSet.enqueue(new AppEvent(AppEvent::logout));
        return;
    }
    // One publishing machine per session, cloned under the account's name. It is registered before
    // the agent exists.
    registerMachine(mPublishPrototype->clone(account));
    try
    {
        createUserAgent();
        if (mConnectionType >= 1 && mConnectionType <= 3)
        {
            InfoLog(<< "Using Tunnel with type: " << mConnectionType);
            useTunnel(*mUserAgent);
            mTunnelInUse = true;
        }
        else
            mMachineSet.enqueue(new AppEvent(AppEvent::uaRegister));
    }
    catch (const std::exception& e)
    {
        WarningLog(<< "Failed creating UserAgent; caught: " << e.what());
        // Drops a half-prepared agent, for instance when useTunnel throws after the agent was
        // created. Later null checks on mUserAgent then see that there is none.
        mUserAgent.reset();
        mMachineSet.enqueue(new AppEvent(AppEvent::failed));
    }
    getCategorizedBuddies(true);
    getContacts();
    missedCallsChanged(mMissedCalls);
    setupAudioDevices(true);
    reportConsoleActions();
}

void GUIDriver::startRegistering(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                 const Event*, const State&)
{
    if (mUserAgent)
        mUserAgent->startRegistering();
}

// Runs when the main account is registered. It may add a second agent for the alternative account,
// then reports the sign-in as complete.
void GUIDriver::onRegistered(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                             const Event*, const State&)
{
    const IVelmarPreferences& p = *mPreferences;
    // The second agent needs each of these settings, apart from the password, to be filled in, and
    // a user id other than the main account's, so the same account is not registered twice.
    if (p.enableAltUserAgent() && !p.altUserAgentRealm().empty() && !p.altUserAgentUserId().empty() &&
        !p.altUserAgentUserUri().empty() && !p.altUserAgentDisplayName().empty() &&
        !p.altUserAgentOutboundProxy().empty() && p.altUserAgentUserId() != p.accountId())
    {
        try
        {
            vx::Uri proxy(p.altUserAgentOutboundProxy());
            // With a tunnel the second agent has to go through the same local tunnel end as the
            // first, so its configured proxy is replaced.
            if (mTunnelInUse)
                proxy = mOutboundProxy;
            mAltUserAgent = makeUserAgent(p.altUserAgentRealm(), proxy, vx::Uri(p.altUserAgentUserUri()),
                                          p.altUserAgentUserId(), p.altUserAgentPassword(), p.altUserAgentDisplayName(),
                                          true);
            if (mTunnelInUse)
            {
                InfoLog(<< "Alternative UA using Tunnel with type: " << mConnectionType);
                useTunnel(*mAltUserAgent);
            }
            mAltUserAgent->startRegistering();
        }
        catch (const std::exception& e)
        {
            WarningLog(<< "Failed creating alternative UserAgent; caught: " << e.what());
            // A failure here costs just the alternative account: the exception ends in this block
            // and onInitialized still reports the main sign-in.
            mAltUserAgent.reset();
        }
    }
    onInitialized();
}

void GUIDriver::onInitialized()
{
    // The identity cookie is a credential: the log says only whether there is one.
    WarningLog(<< "onInitialized: " << mDisplayName << " domain=" << webDomain()
               << " cookie=" << (mIdCookie.empty() ? "(none)" : "(set)") << "balance_Url=" << mBalanceUrl);
    mStatus = 1;
    mCallStatus = 0;
    // A completed sign-in ends the run of failures, so the next wait in enterBroken starts from
    // the base again.
    mSignInFailuresInARow = 0;
    logined(mDisplayName, webDomain(), mIdCookie, mBalanceUrl);
}

void GUIDriver::onAuthFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                             const Event*, const State&)
{
    reportLoginError(LoginAuthError);
}

// By this point onEnterInitializing may have created the agent and the publishing machine, so a
// refusal has to clean up as well as report.
void GUIDriver::onInitAuthFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                 const Event*, const State&)
{
    reportLoginError(LoginAuthError);
    cleanUp();
}

void GUIDriver::onRegisterFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                 const Event*, const State&)
{
    WarningLog(<< "Failed to REGISTER");
    reportLoginError(LoginAuthError);
    cleanUp();
}

void GUIDriver::onTuningFinished(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                 const Event*, const State&)
{
    setupAudioDevices(false);
}

// ---- signing out and exit --------------------------------------------------------------------

void GUIDriver::requestLogout(const MachineType&, const std::string&, Machine& m, const State&, const Transition&,
                              const Event*, const State&)
{
    WarningLog(<< "Request logout");
    // With an agent, its shutdown is started and the state waits for the finished event or its
    // time-out. Without one nobody would send that event, so it is enqueued here.
    if (mUserAgent)
        mUserAgent->shutdown();
    else
        mMachineSet.enqueue(new AppEvent(AppEvent::finished));
    // Keeps a second logout, or a failure during the shutdown, from being taken by the meta
    // transitions. From here on loggingOut's own transitions decide.
    m.clearMetaState();
}

void GUIDriver::onEnterLoggingOut(const MachineType&, const std::string&, Machine&, const State&)
{
    WarningLog(<< "Logging out and removing cookie");
    clearCookie(webDomain(), "VelmarInvite");
}

// The agent was merely asked to shut down in requestLogout; cleanUp is what releases it, together
// with the rest of the session. The failed and timed-out endings do the same, so loggedOut is
// reached in the same condition.
void GUIDriver::onLogoutFinished(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                 const Event*, const State&)
{
    WarningLog(<< "Finished logging out");
    cleanUp();
}

void GUIDriver::onLogoutFailed(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                               const Event*, const State&)
{
    WarningLog(<< "Logging out failed");
    cleanUp();
}

void GUIDriver::onLoggingOutTimeout(const MachineType&, const std::string&, Machine&, const State&,
                                    const Transition&, const Event*, const State&)
{
    WarningLog(<< "Logging out did not finish in time");
    cleanUp();
}

void GUIDriver::onEnterLoggedOut(const MachineType&, const std::string&, Machine& m, const State&)
{
    // Restores the meta state that requestLogout or onMetaExit cleared. Without it, the next
    // session would have no transition for a logout, an exit or a general failure.
    if (auto* tm = dynamic_cast<TableMachine*>(&m))
        m.setMetaState(tm->table().find(AppStates::meta));
    clearCookie(webDomain(), "VelmarInvite");
    requestStopSound(AllSounds);
    loggedOut();
    reportConsoleActions();
    setOwnPresence(0, mCallStatus, std::string(), mDisplayName);
    mCoBrandId = -1;
    // Leaving the session ends the back-off too, so a later sign-in by the user does not inherit a
    // long wait.
    mSignInFailuresInARow = 0;
    // Done after the sign-out has been reported. The account id and password are emptied together,
    // so no half of the pair stays behind.
    if (!mPreferences->rememberMe())
    {
        mPreferences->setAccountId(std::string(), false);
        mPreferences->setPassword(std::string(), false);
    }
    if (mPreferences->coBrandId() != 0)
        requestCoBranderUrl(mPreferences->coBrandId());
}

// Shared by meta_exit and loggingOut_exit, so it may run when a sign-out has already asked the
// agent to shut down. As in requestLogout, the finished event is enqueued here when there is no
// agent to wait for.
void GUIDriver::onMetaExit(const MachineType&, const std::string&, Machine& m, const State&, const Transition&,
                           const Event*, const State&)
{
    m.clearMetaState();
    if (mUserAgent)
    {
        mUserAgent->shutdown();
        if (mAltUserAgent)
            mAltUserAgent->shutdown();
    }
    else
        mMachineSet.enqueue(new AppEvent(AppEvent::finished));
}

void GUIDriver::onEnterExiting(const MachineType&, const std::string&, Machine&, const State&)
{
    requestStopSound(AllSounds);
    loggedOut();
    reportConsoleActions();
}

void GUIDriver::onExitFinished(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                               const Event*, const State&)
{
    // Set when the exit finished in the regular way; exiting_timeout reaches exited without
    // passing through here.
    mExitFinished = true;
}

void GUIDriver::onExit(const MachineType&, const std::string&, Machine&, const State&)
{
    InfoLog(<< "Entering onExit()");
    exited();
    InfoLog(<< "Leaving onExit()");
}

// ---- recovery -----------------------------------------------------------------------------------

void GUIDriver::metaFailed(const MachineType&, const std::string&, Machine&, const State& from, const Transition&,
                           const Event* event, const State& to)
{
    InfoLog(<< "meta_failed(), fromState is " << from.name << ", event is " << *event << ", toState is " << to.name
            << *event);
    const auto* app = dynamic_cast<const AppEvent*>(event);
    // Only an attempt the service (or the SIP registrar) turned down makes the
    // next one wait longer; a failure of our own network does not.
    mLastFailureWasSignIn = (app && app->code == AppEvent::soapError) || from.name == AppStates::authorizing ||
                            from.name == AppStates::initializing || from.name == AppStates::registering;
    if (app && app->code == AppEvent::soapError)
        reportLoginError(LoginServerUnreachable);
    else if ((mUserAgent && mUserAgent->isTunnelReady()) || !mTunnelInUse)
        reportLoginError(LoginNetworkLost);
    else if (mFirstTunnelFailure)
    {
        mFirstTunnelFailure = false;
        if (from.name == AppStates::initializing || from.name == AppStates::registering)
            login();
        else
            reportLoginError(LoginNetworkLost);
    }
}

// Enter handler of broken. It clears the session, tells the GUI unless it already knows, and sets
// the timer that leads to the next ping.
void GUIDriver::enterBroken(const MachineType&, const std::string&, Machine& m, const State& s)
{
    InfoLog(<< "Application error occurred, probably not much you can do");
    cleanUp();
    // Coming back from a failed ping, the GUI has already been told on the first entry, so the
    // signed-out report is not repeated on each round.
    if (!m.previousState() || m.previousState()->name != AppStates::ping)
    {
        requestStopSound(AllSounds);
        loggedOut();
        reportConsoleActions();
    }
    // Sign-in attempts the service failed in a row wait longer each time, up
    // to the maximum, so a struggling service is not hammered. A failed local
    // ping (the network is down) keeps the short wait: when the network comes
    // back the client signs in again within seconds, however long it was out.
    const int base = std::max(1, mOptions.brokenRetrySeconds);
    int wait = base;
    if (mLastFailureWasSignIn)
    {
        // With a base of 5 and a maximum of 60, failures in a row wait 5, 10, 20, 40 and then 60
        // seconds: the fifth doubles 40 to 80 and is cut to the maximum. If the maximum is below
        // the base, the loop does not run and the base is kept.
        for (int i = 0; i < mSignInFailuresInARow && wait < mOptions.brokenRetryMaxSeconds; ++i)
            wait *= 2;
        wait = std::min(wait, std::max(mOptions.brokenRetryMaxSeconds, base));
        ++mSignInFailuresInARow;
    }
    // Used up here, so that a later entry from ping, which does not pass through metaFailed, gets
    // the short wait.
    mLastFailureWasSignIn = false;
    m.setTimer(wait);
    InfoLog(<< "enterBroken state name: " << s.name << "| timeout: " << wait);
}

// Checks the network before the service is bothered again. The failed event takes ping_failed back
// to broken, whose timer brings the next check.
void GUIDriver::onEnterPing(const MachineType&, const std::string&, Machine&, const State&)
{
    InfoLog(<< "Ping check");
    if (mOptions.networkAlive())
        login();
    else
    {
        WarningLog(<< "Ping check failed: No network connectivity");
        mMachineSet.enqueue(new AppEvent(AppEvent::failed));
    }
}

// ---- service context ---------------------------------------------------------------------------

void GUIDriver::start()
{
    if (!mWebBaseUrl.empty())
        return;
    // The counter is compared before it is raised: calls one to four find 0 to 3 and ask the
    // service, and the fifth finds 4 and falls back to the configured default without another
    // request.
    if (mContextAttempts++ == 4)
    {
        mWebBaseUrl = mOptions.defaultWebBaseUrl;
        InfoLog(<< "Loaded web base: " << mWebBaseUrl);
        return;
    }
    mWorker->getContext();
}

// Worker callback for getContext. The base address and the GUI notice are set inside the posted
// lambdas, not on this side.
void GUIDriver::onGetContextReturned(GetContext&, const Call::RetStat& r, const VelmarSoapResult& result)
{
    DebugLog(<< "onGetContextReturned: " << r.text());
    if (r.soapError != 0 || result.errCode != 0)
    {
        // This can be 0 in a failure report, when the call itself went through and just
        // result.errCode is set. The first argument of contextReturned is what marks the failure.
        const int error = r.soapError;
        postToGui([this, error] { contextReturned(false, error); });
        mMachineSet.enqueue(new AppEvent(AppEvent::soapError));
        return;
    }
    const std::string base = result.baseUrl;
    postToGui([this, base] {
        mWebBaseUrl = base;
        InfoLog(<< "Loaded web base: " << base);
        // Waits until the base address is set, since the co-brander request is made right after it
        // in the same lambda.
        if (mPreferences->coBrandId() != 0)
            requestCoBranderUrl(mPreferences->coBrandId());
        contextReturned(true, 0);
    });
}

} // namespace Velmar
