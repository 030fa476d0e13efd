// Voice calls: the AppCall machine (whether any call exists), one TargetCall
// machine per call, and the core's call operations. A call is named by its call
// id, one per dialog, shared with the user agent: two calls with one peer are
// two sessions.

#include "velmar/clientDriver/GUIDriver.h"

#include "base/Log.h"
#include "base/Uri.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/useragent/IUserAgent.h"

#include <algorithm>

// Runs voice calls by passing CallEvents through two kinds of state machine. The public operations
// and the user agent's reports become queued events; transition actions then call the agent, and
// entry and exit actions tell the listeners and choose sounds. A call's machine must be registered
// before its first event can reach it, so an incoming event is queued a second time once the
// machine exists. Per-call data lives in CallFields, while missed-call counts and contact entries
// are shared with the rest of the driver. When a call returns to ready its machine is released,
// and AppCall goes idle once no call is left outside ready.
#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {

template <typename F>
void onEnter(State* s, GUIDriver* core, F fn)
{
    s->enterActions += std::make_pair(core, fn);
}

template <typename F>
void whenLeaving(State* s, GUIDriver* core, F fn)
{
    s->exitActions += std::make_pair(core, fn);
}

// Returns the transition it was given, so a table entry can be created and given its action in one
// expression.
template <typename F>
Transition* withAction(Transition* t, GUIDriver* core, F fn)
{
    t->actions += std::make_pair(core, fn);
    return t;
}

const CallEvent* callEvent(const Event* e)
{
    return dynamic_cast<const CallEvent*>(e);
}

} // namespace

// Builds both tables once; the per-call table is shared by the clones made in addCallMachine. An
// event code without a transition from a call's current state has no handler there, so the lines
// below also define which operations are possible when.
void GUIDriver::buildCallMachines()
{
    namespace S = CallStates;
    using T = GUIDriver;
    // AppCall's predicates pass 0 and those of TargetCall pass 1, which lets both kinds of machine
    // watch the same CallEvent codes.
    auto ev = [](int code, int role) { return new CallPredicate(code, role); };

    // AppCall: whether there is any call at all.
    auto app = std::make_shared<MachineTable>();
    State* ready = app->state(S::ready);
    State* inCall = app->state(S::inCall);
    onEnter(ready, this, &T::onCallsIdle);
    onEnter(inCall, this, &T::onCallsBegun);
    whenLeaving(inCall, this, &T::onCallsEnding);
    app->external(ready, "ready_outgoing", inCall, ev(CallEvent::outgoing, 0));
    // The first incoming call both moves AppCall to inCall and creates the call's machine. The
    // copy queued by addIncomingCall then meets AppCall in inCall, where onIncomingWhileInCall
    // lets it pass.
    withAction(app->external(ready, "ready_incoming", inCall, ev(CallEvent::incoming, 0)), this, &T::addIncomingCall);
    withAction(app->internal(inCall, "inCall_incoming", ev(CallEvent::incoming, 0)), this, &T::onIncomingWhileInCall);
    // These events are accepted while calls exist but change nothing in AppCall: they have neither
    // an action nor a target state. The work they cause is done by the call's own machine.
    for (auto [name, code] : std::initializer_list<std::pair<const char*, int>>{
             {"inCall_outgoing", CallEvent::outgoing}, {"inCall_hangup", CallEvent::hangup},
             {"inCall_ended", CallEvent::ended}, {"inCall_psuedoEnded", CallEvent::psuedoEnded},
             {"inCall_resumed", CallEvent::resumed}, {"inCall_hold", CallEvent::hold},
             {"inCall_resume", CallEvent::resume}, {"inCall_reject", CallEvent::reject},
             {"inCall_failed", CallEvent::failed}, {"inCall_accept", CallEvent::accept},
             {"inCall_accepted", CallEvent::accepted}, {"inCall_held", CallEvent::held},
             {"inCall_rejected", CallEvent::rejected}, {"inCall_initiated", CallEvent::initiated}})
        app->internal(inCall, name, ev(code, 0));
    withAction(app->internal(inCall, "inCall_inProgressMedia", ev(CallEvent::inProgressMedia, 0)), this,
               &T::stopRingBack);
    withAction(app->internal(inCall, "inCall_inProgressNoMedia", ev(CallEvent::inProgressNoMedia, 0)), this,
               &T::playRingBack);
    // A finished call does not end the busy state directly. The toReady event only triggers a
    // check, and checkNoOneInCall queues noOneInCall if nothing is left, which is what moves
    // AppCall to ready.
    withAction(app->internal(inCall, "endingCall_toReady", ev(CallEvent::toReady, 0)), this, &T::checkNoOneInCall);
    app->external(inCall, "endingCall_toReady", ready, ev(CallEvent::noOneInCall, 0));
    auto appCall = std::make_unique<TableMachine>(MachineTypes::appCall(), "AppCall", app);
    // The raw pointer is taken before ownership moves into mSingletons; mAppCall stays valid as
    // long as the machine stays there.
    mAppCall = appCall.get();
    mSingletons.push_back(std::move(appCall));

    // TargetCall: one call.
    auto t = std::make_shared<MachineTable>();
    State* tReady = t->state(S::ready);
    State* prepare = t->state(S::preparePlacingCall, 2);
    State* placing = t->state(S::placingCall);
    State* receiving = t->state(S::receivingCall);
    State* talking = t->state(S::inCall);
    State* prepareHold = t->state(S::prepareToHold);
    State* onHold = t->state(S::onHold);
    State* prepareResume = t->state(S::prepareToResume);
    State* beenHeld = t->state(S::beenHeld);
    State* ending = t->state(S::endingCall, 2);
    onEnter(tReady, this, &T::onCallReady);
    whenLeaving(tReady, this, &T::onCallLeavesReady);
    onEnter(prepare, this, &T::preparePlacingCall);
    onEnter(placing, this, &T::onCallPlaced);
    whenLeaving(placing, this, &T::soundAfterPlacing);
    onEnter(receiving, this, &T::onReceivingCall);
    whenLeaving(receiving, this, &T::soundAfterReceiving);
    onEnter(talking, this, &T::onCallConnected);
    whenLeaving(talking, this, &T::soundAfterInCall);
    onEnter(onHold, this, &T::onCallHeldEnter);
    whenLeaving(onHold, this, &T::soundAfterOnHold);
    onEnter(beenHeld, this, &T::onHeldByPeer);
    whenLeaving(beenHeld, this, &T::onResumedByPeer);
    whenLeaving(ending, this, &T::onCallEnding);
    const MachineType& type = MachineTypes::targetCall();
    auto te = [](int code) { return new CallPredicate(code, 1); };
    auto timeout = [&type] { return new TimeoutPredicate(type); };
    // placeCall has to run before the entry action of prepare, because preparePlacingCall reads
    // the peer text that placeCall stores.
    withAction(t->external(tReady, "ready_outgoing", prepare, te(CallEvent::outgoing)), this, &T::placeCall);
    withAction(t->external(tReady, "ready_incoming", receiving, te(CallEvent::incoming)), this, &T::ringIncomingCall);
    withAction(t->external(receiving, "receivingCall_reject", ending, te(CallEvent::reject)), this,
               &T::rejectIncomingCall);
    withAction(t->external(receiving, "receivingCall_ended", ending, te(CallEvent::ended)), this, &T::onMissedCall);
    withAction(t->external(receiving, "receivingCall_failed", ending, te(CallEvent::failed)), this,
               &T::onIncomingFailed);
    withAction(t->external(receiving, "receivingCall_accept", talking, te(CallEvent::accept)), this, &T::answerCall);
    withAction(t->external(receiving, "receivingCall_psuedoEnded", ending, te(CallEvent::psuedoEnded)), this,
               &T::refuseMissedCall);
    // The caller gave up before anyone answered (the dialog is gone): missed.
    withAction(t->external(receiving, "receivingCall_toReady", tReady, te(CallEvent::toReady)), this,
               &T::onMissedCall);
    t->external(prepare, "preparePlacingCall_initiated", placing, te(CallEvent::initiated));
    // The call moves on to placing even if the agent never reports initiated, so preparation
    // cannot hold it forever.
    t->external(prepare, "preparePlacingCall_timeout", placing, timeout());
    withAction(t->external(prepare, "preparePlacingCall_failed", ending, te(CallEvent::failed)), this,
               &T::onOutgoingCallFailed);
    // Hanging up while the call is being prepared cancels it.
    withAction(t->external(prepare, "preparePlacingCall_hangup", ending, te(CallEvent::hangup)), this,
               &T::cancelOutgoingCall);
    withAction(t->external(prepare, "preparePlacingCall_toReady", tReady, te(CallEvent::toReady)), this,
               &T::onOutgoingCallFailed);
    withAction(t->external(placing, "placingCall_hangup", ending, te(CallEvent::hangup)), this,
               &T::cancelOutgoingCall);
    withAction(t->external(placing, "placingCall_failed", ending, te(CallEvent::failed)), this,
               &T::onOutgoingCallFailed);
    // If another call is talking when the peer answers, it is this newly answered call that goes
    // on hold, through an event handled after it has reached talking.
    withAction(t->external(placing, "placingCall_accepted", talking, te(CallEvent::accepted)), this,
               &T::holdIfOtherCallActive);
    withAction(t->external(placing, "placingCall_toReady", tReady, te(CallEvent::toReady)), this,
               &T::onOutgoingCallFailed);
    withAction(t->external(talking, "inCall_hangup", ending, te(CallEvent::hangup)), this, &T::hangupCall);
    withAction(t->external(talking, "inCall_ended", ending, te(CallEvent::ended)), this, &T::onCallEndedByPeer);
    t->external(talking, "inCall_held", beenHeld, te(CallEvent::held));
    withAction(t->external(talking, "inCall_hold", prepareHold, te(CallEvent::hold)), this, &T::holdCall);
    t->external(prepareHold, "prepareToHold_accepted", onHold, te(CallEvent::accepted));
    // A refused hold puts the call back to talking, so onCallConnected runs again for a call that
    // was already connected.
    t->external(prepareHold, "prepareToHold_rejected", talking, te(CallEvent::rejected));
    withAction(t->external(prepareHold, "prepareToHold_ended", ending, te(CallEvent::ended)), this,
               &T::onCallEndedByPeer);
    withAction(t->external(prepareHold, "prepareToHold_hangup", ending, te(CallEvent::hangup)), this,
               &T::hangupCall);
    withAction(t->external(beenHeld, "beenHeld_resumed", talking, te(CallEvent::resumed)), this,
               &T::holdIfOtherCallActive);
    withAction(t->external(beenHeld, "beenHeld_ended", ending, te(CallEvent::ended)), this, &T::onCallEndedByPeer);
    withAction(t->external(beenHeld, "beenHeld_hangup", ending, te(CallEvent::hangup)), this, &T::hangupCall);
    withAction(t->external(onHold, "onHold_resume", prepareResume, te(CallEvent::resume)), this, &T::resumeCall);
    withAction(t->external(onHold, "onHold_ended", ending, te(CallEvent::ended)), this, &T::onCallEndedByPeer);
    withAction(t->external(onHold, "onHold_hangup", ending, te(CallEvent::hangup)), this, &T::hangupCall);
    withAction(t->external(prepareResume, "prepareToResume_accepted", talking, te(CallEvent::accepted)), this,
               &T::onResumed);
    t->external(prepareResume, "prepareToResume_rejected", onHold, te(CallEvent::rejected));
    withAction(t->external(prepareResume, "prepareToResume_ended", ending, te(CallEvent::ended)), this,
               &T::onCallEndedByPeer);
    withAction(t->external(prepareResume, "prepareToResume_hangup", ending, te(CallEvent::hangup)), this,
               &T::hangupCall);
    // A connected call that fails (no common codec, an audio problem, a media
    // failure) or whose dialog is gone ends: it never stays "in a call".
    for (State* s : {talking, prepareHold, onHold, prepareResume, beenHeld})
    {
        withAction(t->external(s, s->name + "_failed", ending, te(CallEvent::failed)), this,
                   &T::onConnectedCallFailed);
        withAction(t->external(s, s->name + "_toReady", tReady, te(CallEvent::toReady)), this, &T::onCallGone);
    }
    // After a hangup, rejection or failure the machine waits here for the agent to report the
    // dialog gone. The timeout below covers the case where that report does not come.
    t->external(ending, "endingCall_toReady", tReady, te(CallEvent::toReady));
    withAction(t->internal(ending, "endingCall_timeout", timeout()), this, &T::onEndingTimeout);
    mTargetCallPrototype = std::make_unique<DataMachine<CallFields>>(type, "", t);
}

// ---- sessions ------------------------------------------------------------------------------

std::string GUIDriver::newCallId()
{
    // Gives out:1, out:2 and so on. The counter is raised before use and is not reset here, so an
    // id is not handed out twice by one driver.
    return "out:" + std::to_string(++mCallCounter);
}

// Fails for an id that already has a machine, or before buildCallMachines has made the prototype.
// Callers queue their event only on success, so a repeated incoming report does not start a second
// session. The address is filled in before registration, so lookups by peer find it from the
// start.
bool GUIDriver::addCallMachine(const std::string& callId, const std::string& peerAddress)
{
    if (sessionMachine(callId) || !mTargetCallPrototype)
        return false;
    Machine* m = mTargetCallPrototype->clone(callId);
    fieldsOf<CallFields>(m)->peerAddress = peerAddress;
    registerMachine(m);
    return true;
}

Machine* GUIDriver::sessionMachine(const std::string& callId) const
{
    return runtimeMachine(MachineTypes::targetCall(), callId);
}

// An id match takes precedence over a peer match. With two calls to one peer, passing the address
// gives whichever comes first in sessions(), so pass the id when a particular call is meant.
Machine* GUIDriver::sessionFor(const std::string& callIdOrPeer) const
{
    if (Machine* m = sessionMachine(callIdOrPeer))
        return m;
    for (Machine* m : sessions())
        if (fieldsOf<CallFields>(m)->peerAddress == callIdOrPeer)
            return m;
    return nullptr;
}

std::string GUIDriver::sessionState(const std::string& callIdOrPeer) const
{
    return stateOf(sessionFor(callIdOrPeer));
}

bool GUIDriver::hasSession(const std::string& callIdOrPeer)
{
    return sessionFor(callIdOrPeer) != nullptr;
}

std::string GUIDriver::callPeer(const std::string& callId)
{
    Machine* m = sessionMachine(callId);
    const CallFields* call = m ? fieldsOf<CallFields>(m) : nullptr;
    return call ? call->peerAddress : std::string();
}

bool GUIDriver::isInCall()
{
    // True from the first ringing or outgoing call until AppCall has gone idle, so it also covers
    // calls that are held or still ending, not only connected ones.
    return inState(mAppCall, CallStates::inCall);
}

bool GUIDriver::hasRingingCall()
{
    if (!isInCall())
        return false;
    for (Machine* m : sessions())
        if (inState(m, CallStates::receivingCall))
            return true;
    return false;
}

// Counts calls in placingCall only; one still in preparePlacingCall does not make this true.
bool GUIDriver::hasPlacingCall()
{
    if (!isInCall())
        return false;
    for (Machine* m : sessions())
        if (inState(m, CallStates::placingCall))
            return true;
    return false;
}

// Falls back to the main agent when the alternative one no longer exists. The result can be null,
// and so callers test it before use.
IUserAgent* GUIDriver::agentOf(const CallFields& call) const
{
    if (call.viaAlternative && mAltUserAgent)
        return mAltUserAgent.get();
    return mUserAgent.get();
}

// Passes the id in the position where startOutgoingCall passes the peer. Handlers of these events
// must therefore take the peer from CallFields, not from the event.
void GUIDriver::queueCall(int code, const std::string& callId, bool autoHold)
{
    auto* e = new CallEvent(code, callId, callId);
    e->autoHold = autoHold;
    mMachineSet.enqueue(e);
}

// The call being asked about is already registered, so one session means it is alone and
// mAudioReady decides. With two or more sessions, audio is taken to be available whatever
// mAudioReady says.
bool GUIDriver::audioAvailable() const
{
    return sessions().size() > 1 || mAudioReady;
}

// Each test adds 0 or 1. Calls in preparation, in the two intermediate hold and resume states, or
// ending are in none of the counts. In an exit action the machine still has its old state, so the
// call that is leaving is included.
GUIDriver::CallCounts GUIDriver::countCalls() const
{
    namespace S = CallStates;
    CallCounts c;
    for (Machine* m : sessions())
    {
        c.receiving += inState(m, S::receivingCall);
        c.placing += inState(m, S::placingCall);
        c.talking += inState(m, S::inCall);
        c.held += inState(m, S::onHold);
        c.heldByPeer += inState(m, S::beenHeld);
    }
    return c;
}

void GUIDriver::play(AudioAction action, bool once)
{
    WarningLog(<< "Play audio sound: " << action << " | " << once << " | " << !once);
    // The last two arguments are opposites: a sound is either played once or repeated until it is
    // stopped or replaced.
    playSound(action, once, !once);
}

// Stops after one call, since the other rules here put a call on hold when a second one becomes
// active. The hold is marked automatic, which lets onCallReady resume that call later.
void GUIDriver::holdFirstTalkingCall(const std::string& except)
{
    for (Machine* m : sessions())
        if (m->name() != except && inState(m, CallStates::inCall))
        {
            queueCall(CallEvent::hold, m->name(), true);
            return;
        }
}

bool GUIDriver::isBuddy(const std::string& address)
{
    std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
    return mBuddies.count(address) != 0;
}

std::string GUIDriver::buddyName(const std::string& address)
{
    std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
    auto it = mBuddies.find(address);
    return it == mBuddies.end() ? std::string() : it->second.displayName();
}

// The pointer is compared before it is dereferenced, so an agent that has been replaced is never
// called through it.
void GUIDriver::refuseIncoming(IUserAgent* agent, const std::string& callId, int code)
{
    // Only an agent the core still holds is asked (the event may outlive one).
    if (agent && (agent == mUserAgent.get() || agent == mAltUserAgent.get()))
        agent->rejectCall(callId, code);
}

// ---- AppCall actions -------------------------------------------------------------------------

void GUIDriver::addIncomingCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                const Event* event, const State&)
{
    const CallEvent* e = callEvent(event);
    // The event that brought the call arrived before its machine existed, so a copy is queued for
    // the new machine to take. If the machine could not be added, nothing is queued.
    if (e && addCallMachine(e->callId, e->peer))
        mMachineSet.enqueue(new CallEvent(*e));
}

void GUIDriver::onIncomingWhileInCall(const MachineType&, const std::string&, Machine&, const State&,
                                      const Transition&, const Event* event, const State&)
{
    const CallEvent* e = callEvent(event);
    // The copy queued for a call that already has its machine is that
    // machine's business alone.
    if (!e || sessionMachine(e->callId))
        return;
    // These refusals happen before a machine exists, so no listener hears of the call. 480 and 486
    // are the SIP answers Temporarily Unavailable and Busy Here. Only further calls come through
    // here; the first call is judged in ringIncomingCall.
    if (mStatus == 5)
        refuseIncoming(e->agent, e->callId, 480);
    else if (mSessionLimit)
        refuseIncoming(e->agent, e->callId, 486);
    else if (addCallMachine(e->callId, e->peer))
        mMachineSet.enqueue(new CallEvent(*e));
}

void GUIDriver::checkNoOneInCall(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                 const Event*, const State&)
{
    // One session outside ready is enough to keep AppCall busy. With no sessions at all the loop
    // falls through and the idle event is queued.
    for (Machine* m : sessions())
        if (!inState(m, CallStates::ready))
            return;
    mMachineSet.enqueue(new CallEvent(CallEvent::noOneInCall, std::string(), std::string()));
}

void GUIDriver::onCallsBegun(const MachineType&, const std::string&, Machine&, const State&)
{
    callSessionsBegun();
    reportConsoleActions();
    // The second argument is 1 while calls exist and 0 in onCallsIdle; status, text and name are
    // passed on unchanged, so the user's own choice survives the call.
    setOwnPresence(mStatus, 1, mStatusText, mDisplayName);
    missedCallsChanged(mMissedCalls);
}

void GUIDriver::onCallsEnding(const MachineType&, const std::string&, Machine&, const State&)
{
    callSessionsEnding();
    reportConsoleActions();
    mMachineSet.enqueue(new CallEvent(CallEvent::toReady, std::string(), std::string()));
}

void GUIDriver::onCallsIdle(const MachineType&, const std::string&, Machine&, const State&)
{
    // Calls missed during the busy period only raised mMissedCalls; the new total is announced
    // here.
    missedCallsChanged(mMissedCalls);
    setOwnPresence(mStatus, 0, mStatusText, mDisplayName);
    reportConsoleActions();
    callSessionsIdle();
}

void GUIDriver::stopRingBack(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                             const Event*, const State&)
{
    requestStopSound(RingBack);
}

// Ring back is generated locally only while the peer sends no media; stopRingBack ends it when
// media arrives, so the two are not heard together.
void GUIDriver::playRingBack(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                             const Event*, const State&)
{
    play(RingBack);
}

// ---- placing a call ---------------------------------------------------------------------------

void GUIDriver::placeCall(const MachineType&, const std::string& name, Machine& m, const State&, const Transition&,
                          const Event* event, const State&)
{
    const CallEvent* e = callEvent(event);
    CallFields* call = fieldsOf<CallFields>(&m);
    if (!e || !call)
        return;
    call->phone = e->phone;
    call->incoming = false;
    call->peer = e->peer;
    call->viaAlternative = e->phone && mAltUserAgent;
    // Returns without queuing a failure because the entry action preparePlacingCall makes the same
    // test and queues it. The placed flag stays false, so the failure path does not ask the agent
    // to hang up.
    if (!audioAvailable())
        return;
    std::string target = call->peerAddress;
    // The parameter goes only into the target given to the agent. The stored peerAddress stays
    // plain, so sessionFor and the contact lookup still match it. An address that cannot be parsed
    // is called as it stands, without the parameter.
    if (e->uriParameter != CallEvent::NoParameter && !e->uriParameterValue.empty())
        if (auto uri = vx::Uri::tryParse(target))
        {
            uri->param(e->uriParameter == CallEvent::ExtParameter ? "ext" : "user", e->uriParameterValue);
            target = uri->toString();
        }
    IUserAgent* agent = agentOf(*call);
    if (!agent)
    {
        queueCall(CallEvent::failed, name);
        return;
    }
    InfoLog(<< "placing call " << name << " to " << target);
    // Set before makeCall, so a call the agent refuses at once is still hung up there by
    // onOutgoingCallFailed.
    call->placed = true;
    if (!agent->makeCall(name, target, false))
        queueCall(CallEvent::failed, name);
}

void GUIDriver::preparePlacingCall(const MachineType&, const std::string& name, Machine& m, const State&)
{
    if (!audioAvailable())
    {
        queueCall(CallEvent::failed, name);
        return;
    }
    // Done only after the audio test, so a call that cannot be placed does not put the current
    // conversation on hold.
    holdFirstTalkingCall(name);
    placingCall(name, fieldsOf<CallFields>(&m)->peer);
}

void GUIDriver::onCallPlaced(const MachineType&, const std::string& name, Machine&, const State&)
{
    callPlaced(name);
}

// Serves two cases. After failed the agent may still hold the dialog, so it is told to hang up;
// after toReady the dialog is gone and the call is only reported, with toReady turned into failed
// as the code. The cast relies on CallFailure::Code using the same numbers as CallEvent.
void GUIDriver::onOutgoingCallFailed(const MachineType&, const std::string& name, Machine& m, const State&,
                                     const Transition&, const Event* event, const State&)
{
    const CallEvent* e = callEvent(event);
    CallFields* call = fieldsOf<CallFields>(&m);
    // A call the agent still carries (its dialog is not reported gone) is let go.
    if (call->placed && e && e->code != CallEvent::toReady)
        if (IUserAgent* agent = agentOf(*call))
            agent->hangup(name);
    play(OutgoingFailedSound, true);
    callEnded(name, OutgoingCallFailed);
    const int code = e ? (e->code == CallEvent::toReady ? CallEvent::failed : e->code) : CallEvent::failed;
    outgoingCallFailed(name, static_cast<CallFailure::Code>(code));
}

void GUIDriver::cancelOutgoingCall(const MachineType&, const std::string& name, Machine& m, const State&,
                                   const Transition&, const Event*, const State&)
{
    CallFields* call = fieldsOf<CallFields>(&m);
    // A call cancelled before makeCall was tried is unknown to the agent, so only the listeners
    // are told.
    if (call->placed)
        if (IUserAgent* agent = agentOf(*call))
            agent->hangup(name);
    callEnded(name, UserCancelled);
}

void GUIDriver::holdIfOtherCallActive(const MachineType&, const std::string& name, Machine&, const State&,
                                      const Transition&, const Event*, const State&)
{
    for (Machine* other : sessions())
        if (other->name() != name && inState(other, CallStates::inCall))
        {
            // Marked as an automatic hold, so this call resumes by itself if it is later the only
            // one left.
            queueCall(CallEvent::hold, name, true);
            return;
        }
}

// ---- receiving a call ---------------------------------------------------------------------------

void GUIDriver::ringIncomingCall(const MachineType&, const std::string& name, Machine& m, const State&,
                                 const Transition&, const Event* event, const State&)
{
    const CallEvent* e = callEvent(event);
    CallFields* call = fieldsOf<CallFields>(&m);
    if (!e || !call)
        return;
    call->incoming = true;
    // Remembers which agent reported the call, because agentOf must send the later answer,
    // rejection or hangup to the one that holds the dialog.
    call->viaAlternative = e->agent && e->agent == mAltUserAgent.get();
    call->peer = e->peerText();
    // An event without a peer keeps the address that addCallMachine stored.
    if (!e->peer.empty())
        call->peerAddress = e->peer;
    if (mStatus != 5 && audioAvailable())
    {
        // 180 is the SIP Ringing response, which tells the caller that the call is being offered.
        // In the other branch the call is rejected through a queued event, handled once the
        // machine is in receivingCall.
        if (IUserAgent* agent = agentOf(*call))
            agent->sendProvisional(name, 180);
    }
    else
        rejectCall(name);
}

// Three outcomes: with audio and the application ready, the call is shown and rings; with audio
// but the application neither ready nor tuning, it is rejected; otherwise it is shown and then
// ended through psuedoEnded, which refuses it and counts it as missed.
void GUIDriver::onReceivingCall(const MachineType&, const std::string& name, Machine& m, const State&)
{
    CallFields* call = fieldsOf<CallFields>(&m);
    const bool audio = audioAvailable();
    if (audio && appIn(AppStates::ready))
    {
        const std::string buddy = buddyName(call->peerAddress);
        incomingCall(name, isBuddy(call->peerAddress) ? buddy : call->peer);
        // In status 1 a lone call gets the full ring and a further one the waiting tone;
        // sessions() already includes this call, so 1 means no other. In another status a single
        // short sound is played instead.
        if (mStatus == 1)
            play(sessions().size() == 1 ? IncomingRing : CallWaiting);
        else
            play(RingNotOnline, true);
    }
    else if (audio && !appIn(AppStates::tuning))
        rejectCall(name);
    else
    {
        incomingCall(name, name);
        queueCall(CallEvent::psuedoEnded, name);
    }
}

void GUIDriver::answerCall(const MachineType&, const std::string& name, Machine& m, const State&, const Transition&,
                           const Event*, const State&)
{
    // Hold is requested for all other sessions without checking their state, since talking is the
    // only state with a hold transition. These holds are automatic.
    for (Machine* other : sessions())
        if (other->name() != name)
            queueCall(CallEvent::hold, other->name(), true);
    if (IUserAgent* agent = agentOf(*fieldsOf<CallFields>(&m)))
        agent->acceptCall(name);
}

void GUIDriver::rejectIncomingCall(const MachineType&, const std::string& name, Machine& m, const State&,
                                   const Transition&, const Event*, const State&)
{
    // The peer gets 486, Busy Here. Rejections queued by the driver itself, for lack of audio for
    // instance, take this same path and are also reported as UserRejected.
    if (IUserAgent* agent = agentOf(*fieldsOf<CallFields>(&m)))
        agent->rejectCall(name, 486);
    callEnded(name, UserRejected);
}

// A contact's own count and the overall total both rise; for a caller who is not a contact only
// the total does. onCallConnected later relies on this when it subtracts the contact's share.
void GUIDriver::onMissedCall(const MachineType&, const std::string& name, Machine& m, const State&, const Transition&,
                             const Event*, const State&)
{
    const std::string peer = fieldsOf<CallFields>(&m)->peerAddress;
    bool buddy = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(peer);
        if (it != mBuddies.end())
        {
            ++it->second.missedCallNumber;
            buddy = true;
        }
    }
    // The flag carries the lookup result out of the locked block, so the listener runs without the
    // lock.
    if (buddy)
        buddyUpdated(peer);
    ++mMissedCalls;
    callEnded(name, Missed);
}

void GUIDriver::refuseMissedCall(const MachineType& type, const std::string& name, Machine& m, const State& from,
                                 const Transition& t, const Event* event, const State& to)
{
    // Here the caller is still waiting, unlike in the transitions that use onMissedCall directly,
    // so the dialog has to be refused before the call is recorded.
    if (IUserAgent* agent = agentOf(*fieldsOf<CallFields>(&m)))
        agent->rejectCall(name, 486);
    onMissedCall(type, name, m, from, t, event, to);
}

void GUIDriver::onIncomingFailed(const MachineType&, const std::string& name, Machine&, const State&,
                                 const Transition&, const Event*, const State&)
{
    callEnded(name, IncomingFailed);
}

// ---- talking, holding, ending ------------------------------------------------------------------

void GUIDriver::onCallConnected(const MachineType&, const std::string& name, Machine& m, const State&)
{
    // Runs on each entry to talking, so also after a resume or a refused hold. A call still
    // ringing takes precedence for the sound; otherwise the tone of a call held by its peer is
    // silenced, as there is a conversation again.
    const CallCounts c = countCalls();
    if (c.receiving > 0)
        play(CallWaiting);
    else if (c.heldByPeer > 0)
        requestStopSound(HeldByPeer);
    const std::string peer = fieldsOf<CallFields>(&m)->peerAddress;
    bool buddy = false;
    bool missedChanged = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(peer);
        if (it != mBuddies.end())
        {
            buddy = true;
            it->second.receivedCallMe = CallMeState();
            missedChanged = it->second.missedCallNumber != 0;
            // Talking to a contact settles the calls missed from it: with a total of 3, of which 2
            // are from this contact, the total becomes 1 and the contact's count 0.
            mMissedCalls -= it->second.missedCallNumber;
            it->second.missedCallNumber = 0;
        }
    }
    if (buddy)
    {
        // The user's own request to this contact is withdrawn too, since the two are now talking.
        // The call-me machine handles it later, and in its none state no transition takes remove.
        mMachineSet.enqueue(new CallMeEvent(CallMeEvent::remove, peer));
        buddyUpdated(peer);
        if (missedChanged)
            missedCallsChanged(mMissedCalls);
    }
    callConnected(name);
}

void GUIDriver::holdCall(const MachineType&, const std::string& name, Machine& m, const State&, const Transition&,
                         const Event* event, const State&)
{
    const CallEvent* e = callEvent(event);
    CallFields* call = fieldsOf<CallFields>(&m);
    // Rewritten at each hold, so a hold the user asks for clears an earlier automatic mark and the
    // call will not resume by itself.
    call->autoHeld = e && e->autoHold;
    if (IUserAgent* agent = agentOf(*call))
        agent->holdCall(name);
}

void GUIDriver::resumeCall(const MachineType&, const std::string& name, Machine& m, const State&, const Transition&,
                           const Event*, const State&)
{
    // Only one call should talk at a time. The other call's hold is queued, so it is handled after
    // this call's resume has been requested.
    holdFirstTalkingCall(name);
    if (IUserAgent* agent = agentOf(*fieldsOf<CallFields>(&m)))
        agent->resumeCall(name);
}

void GUIDriver::onResumed(const MachineType&, const std::string& name, Machine& m, const State&, const Transition&,
                          const Event*, const State&)
{
    // Cleared only when the resume is accepted; after a refusal the call returns to onHold with
    // its mark intact.
    fieldsOf<CallFields>(&m)->autoHeld = false;
    callResumed(name);
}

// Also runs when a resume is refused, as that re-enters onHold, so listeners can be told of the
// same hold again.
void GUIDriver::onCallHeldEnter(const MachineType&, const std::string& name, Machine&, const State&)
{
    callHeld(name);
}

void GUIDriver::onHeldByPeer(const MachineType&, const std::string& name, Machine&, const State&)
{
    callHeldByPeer(name);
    const CallCounts c = countCalls();
    // The tone is played only if no other call is ringing, being placed or talking, because those
    // have sounds of their own.
    if (c.receiving + c.placing + c.talking == 0)
        play(HeldByPeer);
}

// An exit action, so it also runs when the held call ends or fails, not only when the peer resumes
// it. The count still includes this call: 1 means it was the last one held by its peer, and the
// tone can stop.
void GUIDriver::onResumedByPeer(const MachineType&, const std::string& name, Machine&, const State&)
{
    callResumedByPeer(name);
    const CallCounts c = countCalls();
    if (c.heldByPeer == 1)
        requestStopSound(HeldByPeer);
    if (c.receiving == 1)
        play(IncomingRing);
}

void GUIDriver::hangupCall(const MachineType&, const std::string& name, Machine& m, const State&, const Transition&,
                           const Event*, const State&)
{
    CallFields* call = fieldsOf<CallFields>(&m);
    if (IUserAgent* agent = agentOf(*call))
        agent->hangup(name);
    // The reason depends on who started the call. The machine is released only later, when
    // endingCall is left for ready.
    callEnded(name, call->incoming ? IncomingHungUp : OutgoingHungUp);
}

// The agent is not called: the peer has already ended the dialog, and only the reason has to be
// reported.
void GUIDriver::onCallEndedByPeer(const MachineType&, const std::string& name, Machine& m, const State&,
                                  const Transition&, const Event*, const State&)
{
    callEnded(name, fieldsOf<CallFields>(&m)->incoming ? IncomingEndedByPeer : OutgoingEndedByPeer);
}

void GUIDriver::onConnectedCallFailed(const MachineType&, const std::string& name, Machine& m, const State&,
                                      const Transition&, const Event* event, const State&)
{
    const CallEvent* e = callEvent(event);
    CallFields* call = fieldsOf<CallFields>(&m);
    WarningLog(<< "call " << name << " failed during the call: " << (e ? e->code : 0));
    // The dialog may still stand (a media failure): end it on our side.
    if (IUserAgent* agent = agentOf(*call))
        agent->hangup(name);
    callEnded(name, call->incoming ? IncomingFailed : OutgoingCallFailed);
}

void GUIDriver::onCallGone(const MachineType&, const std::string& name, Machine& m, const State&, const Transition&,
                           const Event*, const State&)
{
    WarningLog(<< "call " << name << " ended without a word from its peer");
    // Reported like an end by the peer. This transition goes straight to ready, so endingCall and
    // its exit action are passed over.
    callEnded(name, fieldsOf<CallFields>(&m)->incoming ? IncomingEndedByPeer : OutgoingEndedByPeer);
}

void GUIDriver::onEndingTimeout(const MachineType&, const std::string& name, Machine&, const State&,
                                const Transition&, const Event*, const State&)
{
    // Plays the part of the agent's missing report: the queued toReady takes the call out of
    // endingCall by the normal transition, so the usual clean-up runs.
    queueCall(CallEvent::toReady, name);
}

void GUIDriver::onCallEnding(const MachineType&, const std::string& name, Machine& m, const State&)
{
    const CallFields* call = fieldsOf<CallFields>(&m);
    // Only outgoing phone calls are reported, and only when they pass through endingCall.
    if (call->phone && !call->incoming)
        phoneCallEnded(name);
}

// The end of a call's life: listeners are told first, while the machine can still be found, and
// then it is released. Afterwards a single remaining call that was held automatically is resumed.
// Example: answering B puts A on hold; when B ends, A is alone, on hold and marked, so a resume is
// queued for it. With two calls left, neither is chosen.
void GUIDriver::onCallReady(const MachineType&, const std::string& name, Machine& m, const State&)
{
    callFinished(name);
    const std::string peer = fieldsOf<CallFields>(&m)->peerAddress;
    if (isBuddy(peer))
        buddyUpdated(peer);
    releaseMachine(MachineTypes::targetCall(), name, true);
    // Only the machine's own members are used from here: it is no longer in the
    // registry, and the set deletes it when it reaches the release request.
    std::vector<Machine*> left = sessions();
    if (left.size() == 1 && inState(left.front(), CallStates::onHold) && fieldsOf<CallFields>(left.front())->autoHeld)
        queueCall(CallEvent::resume, left.front()->name());
}

// Reports directly instead of queuing events, so the listeners hear of each end at once. The
// machines themselves are neither moved to another state nor released here.
void GUIDriver::endCallsLeftAtCleanUp()
{
    // A call taken away with the connection (the tunnel or the network failed,
    // the user signed out) ends as a failed call does: no call panel or log
    // entry is left waiting for an end that would never be told.
    const std::vector<Machine*> calls = sessions();
    for (Machine* m : calls)
    {
        if (inState(m, CallStates::ready))
            continue;
        // A call already in endingCall had its callEnded when it got there; it lacks only
        // callFinished.
        if (!inState(m, CallStates::endingCall))
        {
            WarningLog(<< "call " << m->name() << " ends with the connection");
            callEnded(m->name(), fieldsOf<CallFields>(m)->incoming ? IncomingFailed : OutgoingCallFailed);
        }
        callFinished(m->name());
    }
    // The call list leaves its busy state as after the last call's end.
    if (!calls.empty())
        mMachineSet.enqueue(new CallEvent(CallEvent::noOneInCall, std::string(), std::string()));
}

void GUIDriver::onCallLeavesReady(const MachineType&, const std::string&, Machine& m, const State&)
{
    // The contact is announced again when its call starts, matching the announcement onCallReady
    // makes when the call is over.
    const std::string peer = fieldsOf<CallFields>(&m)->peerAddress;
    if (isBuddy(peer))
        buddyUpdated(peer);
}

// ---- sounds on leaving a state (counts taken before the state changes) ------------------------

void GUIDriver::soundAfterPlacing(const MachineType&, const std::string&, Machine&, const State&)
{
    const CallCounts c = countCalls();
    // This call is still counted as placing, so it is taken off. Ringing calls come first, then
    // other calls being placed. Example: one call being placed and nothing else gives 0, and the
    // stop request ends the ring back; with a call held by its peer, that tone returns instead.
    const int p = c.placing - 1;
    if (c.receiving > 0)
    {
        if (mStatus == 1)
            play(c.receiving == 1 && c.talking == 0 ? IncomingRing : CallWaiting);
        else
            play(RingNotOnline, true);
    }
    else if (p == 0)
    {
        if (c.talking > 0)
        {
            // While another call talks, sounds are stopped only if no call is held by its peer;
            // otherwise they are left as they are.
            if (c.heldByPeer == 0)
                requestStopSound(AllSounds);
        }
        else if (c.heldByPeer == 0)
            requestStopSound(AllSounds);
        else
            play(HeldByPeer);
    }
    else
        play(c.talking == 0 ? RingBack : CallWaiting);
}

void GUIDriver::soundAfterReceiving(const MachineType&, const std::string&, Machine&, const State&)
{
    const CallCounts c = countCalls();
    // Calls still ringing after this one. With two ringing and no other calls this is 1, so the
    // remaining one gets the full ring in place of the waiting tone.
    const int r = c.receiving - 1;
    if (c.talking > 0)
    {
        if (r == 0)
            requestStopSound(CallWaiting);
        else if (mStatus == 1)
            play(CallWaiting);
        else
            play(RingNotOnline, true);
    }
    else if (c.placing > 0)
        play(RingBack);
    else if (r > 0)
        play(r == 1 ? IncomingRing : CallWaiting);
    else if (c.heldByPeer == 0)
        requestStopSound(c.held == 0 ? IncomingRing : CallWaiting);
    else
        play(HeldByPeer);
}

void GUIDriver::soundAfterInCall(const MachineType&, const std::string&, Machine&, const State&)
{
    const CallCounts c = countCalls();
    // Other calls still talking once this one leaves. If this was the only one and a call is being
    // placed, ring back returns; if one is ringing in status 1, it moves from the waiting tone to
    // the full ring.
    const int i = c.talking - 1;
    if (c.receiving > 0)
    {
        if (mStatus == 1)
            play(c.receiving == 1 && i == 0 ? IncomingRing : CallWaiting);
        else
            play(RingNotOnline, true);
    }
    else if (c.placing == 0)
    {
        if (i > 0)
        {
            if (c.heldByPeer == 0)
                requestStopSound(AllSounds);
        }
        else if (c.heldByPeer == 0)
            requestStopSound(AllSounds);
        else
            play(HeldByPeer);
    }
    else
        play(i == 0 ? RingBack : CallWaiting);
}

void GUIDriver::soundAfterOnHold(const MachineType&, const std::string&, Machine&, const State&)
{
    // Nothing is subtracted here, as the held count is not used. Without a talking call the order
    // is placing, ringing, held by peer, and if none applies the sound is left alone; with a
    // talking call only a ringing one causes a sound.
    const CallCounts c = countCalls();
    if (c.talking == 0)
    {
        if (c.placing > 0)
            play(RingBack);
        else if (c.receiving == 1)
            play(IncomingRing);
        else if (c.receiving > 1)
            play(CallWaiting);
        else if (c.heldByPeer > 0)
            play(HeldByPeer);
    }
    else if (c.receiving > 0)
    {
        if (mStatus == 1)
            play(CallWaiting);
        else
            play(RingNotOnline, true);
    }
}

// ---- the core's call operations ----------------------------------------------------------------

void GUIDriver::rejectCall(const std::string& callId)
{
    InfoLog(<< "rejectCall: " << " for " << callId);
    // Like the operations below, this only queues an event and returns; the state changes when the
    // call's machine takes it. Reject has an effect only while the call is in receivingCall.
    queueCall(CallEvent::reject, callId);
}

// Rejects only the first ringing call in sessions() order; others keep ringing.
void GUIDriver::rejectRingingCall()
{
    for (Machine* m : sessions())
        if (inState(m, CallStates::receivingCall))
        {
            rejectCall(m->name());
            return;
        }
}

void GUIDriver::hangup(const std::string& callId)
{
    InfoLog(<< "hangup: " << callId);
    queueCall(CallEvent::hangup, callId);
}

void GUIDriver::hangupAll()
{
    namespace S = CallStates;
    InfoLog(<< "hangup all");
    for (Machine* m : sessions())
    {
        InfoLog(<< "hangup: " << m->name());
        // A ringing call has no hangup transition and needs reject instead. Calls in ready or
        // endingCall have nothing to hang up, while all the remaining states accept hangup.
        if (inState(m, S::receivingCall))
            queueCall(CallEvent::reject, m->name());
        else if (!inState(m, S::ready) && !inState(m, S::endingCall))
            queueCall(CallEvent::hangup, m->name());
    }
}

void GUIDriver::answer(const std::string& callId)
{
    InfoLog(<< "answer: " << callId);
    queueCall(CallEvent::accept, callId);
}

void GUIDriver::hold(const std::string& callId)
{
    InfoLog(<< "hold: " << callId);
    // Sent without the automatic mark that the driver's own holds carry, so a call the user holds
    // stays held until it is resumed on request.
    queueCall(CallEvent::hold, callId);
}

void GUIDriver::resume(const std::string& callId)
{
    InfoLog(<< "resume: " << callId);
    queueCall(CallEvent::resume, callId);
}

void GUIDriver::startOutgoingCall(const std::string& callId, const std::string& peer, const std::string& peerAddress,
                                  bool phone, int uriParameter, const std::string& uriValue)
{
    // The machine must exist before the event is queued, or nothing would take the event. peer is
    // the text shown to the user, peerAddress the address to call. uriParameter has to be a value
    // of CallEvent::UriParameter, as it is cast unchecked.
    if (!addCallMachine(callId, peerAddress))
        return;
    auto* e = new CallEvent(CallEvent::outgoing, callId, peer, phone);
    e->uriParameter = static_cast<CallEvent::UriParameter>(uriParameter);
    e->uriParameterValue = uriValue;
    mMachineSet.enqueue(e);
}

void GUIDriver::callBuddy(const std::string& buddy)
{
    InfoLog(<< "callBuddy: " << buddy);
    std::string name;
    bool known = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(buddy);
        if (it != mBuddies.end())
        {
            known = true;
            name = it->second.displayName();
        }
    }
    if (!known)
    {
        // callUri calls back here for an address that is a contact, so each function passes on
        // only the case it does not handle itself. The lock is already released at this point.
        callUri(buddy, std::string(), std::string());
        return;
    }
    // A call with the buddy under way already is that call's business. The
    // connected call is put on hold by the new call's machine, once it exists.
    if (hasSession(buddy))
        return;
    startOutgoingCall(newCallId(), name, buddy, false, CallEvent::NoParameter, std::string());
}

// Returns false only when a session with that address exists. For a contact it returns true even
// if callBuddy finds a call under way and starts nothing.
bool GUIDriver::callUri(const std::string& uri, const std::string& paramName, const std::string& paramValue)
{
    if (isBuddy(uri))
    {
        callBuddy(uri);
        return true;
    }
    if (hasSession(uri))
        return false;
    if (paramName.empty())
        InfoLog(<< "callUri: " << uri);
    else
        InfoLog(<< "callUri: " << uri << " with params: " << paramName << "=" << paramValue);
    // A name other than ext or user leaves NoParameter, and placeCall then ignores the value that
    // is passed along.
    int parameter = CallEvent::NoParameter;
    if (paramName == "ext")
        parameter = CallEvent::ExtParameter;
    else if (paramName == "user")
        parameter = CallEvent::UserParameter;
    startOutgoingCall(newCallId(), std::string(), uri, false, parameter, paramValue);
    return true;
}

void GUIDriver::callEmail(const std::string& email, const std::string& extension)
{
    // The mail address is turned into the SIP address first, because contacts and sessions are
    // looked up by that form. A contact is called through callBuddy, which does not take the
    // extension.
    const std::string aor = accountIdToAor(email, mSipDomain);
    if (isBuddy(aor))
    {
        callBuddy(aor);
        return;
    }
    if (hasSession(aor))
        return;
    if (extension.empty())
        InfoLog(<< "callEmail: " << email);
    else
        InfoLog(<< "callEmail: " << email << " with extension: " << extension);
    startOutgoingCall(newCallId(), email, aor, false,
                      extension.empty() ? CallEvent::NoParameter : CallEvent::ExtParameter, extension);
}

void GUIDriver::callNumber(const std::string& number)
{
    // The domain follows the same choice as placeCall: phone calls go through the alternative
    // agent if there is one, so the address must belong to its domain.
    const std::string domain = mAltUserAgent ? mAltUserAgent->domain() : mSipDomain;
    const std::string uri = "sip:" + number + "@" + domain;
    if (hasSession(uri))
        return;
    InfoLog(<< "callNumber: " << number);
    // The user=phone parameter marks the address as a telephone number in SIP. It is added only
    // when the call is placed, so the hasSession test above compares plain addresses.
    startOutgoingCall(newCallId(), number, uri, true, CallEvent::UserParameter, "phone");
}

VelmarDoc::ConsoleActions GUIDriver::sessionActions(const std::string& callId)
{
    namespace S = CallStates;
    const std::string s = sessionState(callId);
    // An empty state means no such call. Calls in preparation or ending offer no actions either.
    if (s.empty() || s == S::ready || s == S::endingCall || s == S::preparePlacingCall)
        return {};
    if (s == S::receivingCall)
        return {HoldBuddy, AnswerBuddy};
    if (s == S::placingCall)
        return {RejectBuddy};
    if (s == S::inCall)
        return {HangUpBuddy, ResumeBuddy};
    if (s == S::onHold)
        return {HangUpBuddy, SessionResume};
    // Reached by calls held by the peer and by those waiting for the answer to a hold or resume,
    // which can only be hung up.
    return {HangUpBuddy};
}

} // namespace Velmar
