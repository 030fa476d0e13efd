// Desktop sharing: the one exchange that may exist at a time, and the core's
// desktop-sharing operations. Nothing is shared without the user's word, only
// the peer of the exchange under way is listened to, and an exchange nobody
// answers ends by itself.

#include "velmar/clientDriver/GUIDriver.h"

#include "base/Log.h"
#include "velmar/useragent/IUserAgent.h"

#include <list>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {

// Seconds an exchange may wait for the peer or the user, and for its end.
constexpr int kSharingAnswerSeconds = 60;
// Limits the stay in ending, after which endingTimeout returns the machine to ready.
constexpr int kSharingEndSeconds = 10;

// A desktop-sharing event that, when the peer's side reports it, must come from
// the peer of the exchange under way (an empty peer, "all", always matches).
class SharingPeerPredicate : public DesktopSharingPredicate
{
public:
    // `machine`: where the core keeps its one desktop-sharing machine.
    SharingPeerPredicate(int code, Machine* const* machine, bool agentOnly = false)
        : DesktopSharingPredicate(code), mMachine(machine), mAgentOnly(agentOnly)
    {
    }
    // Refusing an event here only makes this transition fail to match; Machine::handleEvent then
    // goes on to the next one.
    bool match(const Event* e, const MachineType& type, const std::string& name) const override
    {
        // The base check comes first because the cast below relies on the event being a
        // desktop-sharing event.
        if (!DesktopSharingPredicate::match(e, type, name))
            return false;
        const auto* ev = static_cast<const DesktopSharingEvent*>(e);
        // Used for requestJoin in standBy, where the same code can come from the user as a new
        // request and must not pass for the peer's answer.
        if (mAgentOnly && !ev->fromAgent)
            return false;
        // The machine is looked up at each match through the address of the core's pointer,
        // because the predicates are created before buildSharingMachine has assigned that pointer.
        const SharingFields* exchange = fieldsOf<SharingFields>(*mMachine);
        // With an exchange with "ann" under way, an event from "ann" or one without a peer passes,
        // and one from "bob" is logged and refused. With no peer recorded yet there is nothing to
        // compare, so the event passes.
        if (!exchange || ev->peer.empty() || exchange->peer.empty() || ev->peer == exchange->peer)
            return true;
        WarningLog(<< "desktop sharing: " << *ev << " is not from the peer of the exchange (" << exchange->peer
                   << "); ignored");
        return false;
    }

private:
    // Address of the core's member, not owned; the core has to outlive the table that holds this
    // predicate.
    Machine* const* mMachine;
    bool mAgentOnly;
};

// Only what the user asked for (a report of the peer's side never matches).
class UserSharingPredicate : public DesktopSharingPredicate
{
public:
    using DesktopSharingPredicate::DesktopSharingPredicate;
    bool match(const Event* e, const MachineType& type, const std::string& name) const override
    {
        // The base match must succeed before the cast is evaluated, so the order of the two
        // operands matters.
        return DesktopSharingPredicate::match(e, type, name) && !static_cast<const DesktopSharingEvent*>(e)->fromAgent;
    }
};

// Only what the peer's side reported.
class AgentSharingPredicate : public DesktopSharingPredicate
{
public:
    using DesktopSharingPredicate::DesktopSharingPredicate;
    // Used in ready, where a peer opens an exchange: no peer is recorded yet, so only the origin
    // of the event can be checked.
    bool match(const Event* e, const MachineType& type, const std::string& name) const override
    {
        return DesktopSharingPredicate::match(e, type, name) && static_cast<const DesktopSharingEvent*>(e)->fromAgent;
    }
};

} // namespace

// Builds the table and its single machine. An exchange leaves ready for standBy, or for requesting
// when the peer offers its own desktop; it then becomes hosting or viewing, and usually passes
// through ending on its way back to ready. Transitions given to act() run sharingAction, which
// picks its work by transition name, so a name changed here must be changed there as well.
void GUIDriver::buildSharingMachine()
{
    namespace S = SharingStates;
    using E = DesktopSharingEvent;
    auto table = std::make_shared<MachineTable>();
    State* ready = table->state(S::ready);
    // The limit starts again whenever the state is entered by an external transition. Hosting and
    // viewing are given no limit, since a session under way may last as long as the two sides
    // want.
    State* standBy = table->state(S::standBy, kSharingAnswerSeconds);
    State* requesting = table->state(S::requesting, kSharingAnswerSeconds);
    State* hosting = table->state(S::hosting);
    State* viewing = table->state(S::viewing);
    State* ending = table->state(S::ending, kSharingEndSeconds);
    // Passed as an address because mSharing is set only at the end of this method.
    Machine* const* exchange = &mSharing;
    ready->enterActions += std::make_pair(this, &GUIDriver::onSharingReady);
    standBy->enterActions += std::make_pair(this, &GUIDriver::reportConsoleActionsEnter);
    requesting->enterActions += std::make_pair(this, &GUIDriver::reportConsoleActionsEnter);
    ending->enterActions += std::make_pair(this, &GUIDriver::onSharingEnding);

    auto peer = [exchange](int code) { return new SharingPeerPredicate(code, exchange); };
    auto user = [](int code) { return new UserSharingPredicate(code); };
    auto agent = [](int code) { return new AgentSharingPredicate(code); };
    auto act = [this](Transition* t) { t->actions += std::make_pair(this, &GUIDriver::sharingAction); };
    const MachineType& type = MachineTypes::desktopSharing();

    act(table->external(ready, "readyRequestJoin", standBy, user(E::requestJoin)));
    act(table->external(ready, "readyRequestToShare", standBy, user(E::requestToShare)));
    // The peer offers its desktop, so the user is the one to answer: join leads to viewing, reject
    // to ending.
    act(table->external(ready, "readyRequestToJoin", requesting, agent(E::requestToJoin)));
    act(table->external(ready, "readyReceiveShareRequest", standBy, agent(E::receiveShareRequest)));
    // Internal, so the machine stays in standBy and its timer runs on: a join after 50 seconds
    // leaves about 10 for the confirmation.
    act(table->internal(standBy, "standByJoin", user(E::join)));
    act(table->external(standBy, "standByConfirmed", hosting, user(E::confirmed)));
    // The peer's answer to a request: it wants to see this desktop. Nothing is
    // shared until the user confirms (standByConfirmed).
    act(table->internal(standBy, "standByRequestJoin", new SharingPeerPredicate(E::requestJoin, exchange, true)));
    // The peer answers a request by offering its desktop. Moving to requesting starts a fresh 60
    // seconds for the next step.
    act(table->external(standBy, "standByRequestToJoin", requesting, peer(E::requestToJoin)));
    act(table->external(standBy, "standByReject", ending, user(E::reject)));
    act(table->external(standBy, "standByEnd", ending, peer(E::end)));
    act(table->external(standBy, "standByEnded", ending, peer(E::ended)));
    // Returns straight to ready without an action, so the user gets no report of an end or a
    // failure from sharingAction.
    table->external(standBy, "standByToReady", ready, peer(E::toReady));
    act(table->external(standBy, "standByFailed", ending, peer(E::failed)));
    act(table->external(standBy, "standByTimeout", ending, new TimeoutPredicate(type)));
    act(table->external(requesting, "requestingJoin", viewing, user(E::join)));
    act(table->external(requesting, "requestingJoined", viewing, peer(E::joined)));
    act(table->external(requesting, "requestingReject", ending, user(E::reject)));
    // Only reports the refusal. The exchange stays in requesting until an end, a failure or the
    // time-out closes it.
    act(table->internal(requesting, "requestingRejected", peer(E::rejected)));
    act(table->external(requesting, "requestingEnd", ending, peer(E::end)));
    act(table->external(requesting, "requestingEnded", ending, peer(E::ended)));
    act(table->external(requesting, "requestingFailed", ending, peer(E::failed)));
    act(table->external(requesting, "requestingTimeout", ending, new TimeoutPredicate(type)));
    act(table->internal(hosting, "hostingJoined", peer(E::joined)));
    act(table->internal(hosting, "hostingRejected", peer(E::rejected)));
    act(table->external(hosting, "hostingEnded", ending, peer(E::ended)));
    act(table->external(hosting, "hostingEnd", ending, peer(E::end)));
    act(table->internal(hosting, "hostingLeft", peer(E::left)));
    table->internal(hosting, "hostingRequestTransfer", peer(E::requestTransfer));
    // A change of roles has no action, so the stored fields stay as they are and later events are
    // still checked against the same peer.
    table->external(hosting, "hostingTransfered", viewing, peer(E::transfer));
    table->internal(hosting, "hostingRequestJoin", peer(E::requestToJoin));
    act(table->external(hosting, "hostingFailed", ending, peer(E::failed)));
    table->internal(viewing, "viewingJoined", peer(E::joined));
    act(table->internal(viewing, "viewingLeft", peer(E::left)));
    act(table->external(viewing, "viewingEnd", ending, peer(E::end)));
    act(table->external(viewing, "viewingEnded", ending, peer(E::ended)));
    table->internal(viewing, "viewingRequestTransfer", peer(E::requestTransfer));
    table->external(viewing, "viewingTransfer", hosting, peer(E::transfer));
    table->internal(viewing, "viewingTransfered", peer(E::transfered));
    act(table->external(viewing, "viewingFailed", ending, peer(E::failed)));
    // The plain predicate compares no peer, so a toReady event completes the ending whichever peer
    // it names.
    table->external(ending, "endingToReady", ready, new DesktopSharingPredicate(E::toReady));
    table->external(ending, "endingStandBy", standBy, peer(E::standBy));
    // The agent never reported the end: the exchange is over all the same.
    table->external(ending, "endingTimeout", ready, new TimeoutPredicate(type));
    auto machine = std::make_unique<DataMachine<SharingFields>>(MachineTypes::desktopSharing(), "DesktopSharing", table);
    // The raw pointer has to be taken before the move, which leaves the local unique_ptr empty.
    // mSingletons owns the machine from then on.
    mSharing = machine.get();
    mSingletons.push_back(std::move(machine));
}

// The machine stays owned by mSingletons; callers must not delete it.
Machine* GUIDriver::sharingMachine() const
{
    return mSharing;
}

// Clears the fields of the finished exchange. Without this, a served flag left set would keep the
// next standByConfirmed from starting the server. The console actions are reported both before and
// after the reset, so the first report still sees the old fields.
void GUIDriver::onSharingReady(const MachineType&, const std::string&, Machine& m, const State& s)
{
    reportConsoleActions();
    *fieldsOf<SharingFields>(&m) = SharingFields();
    m.setState(const_cast<State*>(&s));
    reportConsoleActions();
}

void GUIDriver::onSharingEnding(const MachineType&, const std::string&, Machine&, const State&)
{
    desktopSharingEnding();
}

// Carries out the work of nearly all sharing transitions, chosen by the transition's name. A name
// without a branch here does nothing, silently. It runs before the machine changes state, and the
// state changes even when there is no user agent to call.
void GUIDriver::sharingAction(const MachineType&, const std::string&, Machine& m, const State&, const Transition& t,
                              const Event* event, const State&)
{
    // The dereference requires a machine that carries SharingFields, as the one made in
    // buildSharingMachine does.
    SharingFields& x = *fieldsOf<SharingFields>(&m);
    // Null for a TimeoutEvent, which is how a time-out is told from the user's or the peer's
    // events.
    const auto* e = dynamic_cast<const DesktopSharingEvent*>(event);
    IUserAgent* agent = mUserAgent.get();
    const std::string& name = t.name;
    // Takes over the connection data of the event. It reads e, so it may be called only below the
    // null check.
    auto keep = [&] {
        x.encryptedPassword = e->encryptedPassword;
        x.address = e->address;
        x.port = e->port;
    };
    if (!e)
    {
        // A time-out: nobody answered.
        WarningLog(<< "desktop sharing with " << x.peer << " got no answer");
        if (agent)
            agent->endDesktopSharing(false);
        // Uses the stored peer because a time-out event names none.
        desktopSharingFailed(x.peer, 408);
        return;
    }
    if (name == "readyRequestJoin" || name == "readyRequestToShare")
    {
        x.peer = e->peer;
        // Read later in requestingJoined: asking for the peer's desktop means that this side will
        // open the viewer once the peer has joined.
        x.requestedFromReady = name == "readyRequestToShare";
        // Join: the peer is invited to view this desktop; share: the peer is
        // asked to show its own.
        x.userShows = name == "readyRequestJoin";
        if (agent)
            agent->requestDesktopSharing(e->peer, name == "readyRequestToShare");
    }
    else if (name == "readyRequestToJoin")
    {
        x.peer = e->peer;
        keep();
        // An invitation that opens the exchange also ends with this side viewing, so it is marked
        // like the user's own request to be shown a desktop.
        x.requestedFromReady = true;
        // The last argument is false where the peer offers its own desktop and true where it wants
        // to see this one.
        desktopSharingRequested(e->peer, e->text, false);
    }
    else if (name == "readyReceiveShareRequest")
    {
        x.peer = e->peer;
        // Only stored and asked about at this point; the server starts on the user's join or
        // confirmation.
        keep();
        desktopSharingRequested(e->peer, e->text, true);
    }
    else if (name == "standByJoin")
    {
        // Remembered so that the confirmation that follows does not start the server a second
        // time.
        x.served = true;
        desktopJoinRequested(x.peer, x.encryptedPassword, x.address, x.port);
    }
    else if (name == "standByConfirmed")
    {
        // The user's consent reaches the agent whether or not the server has to be started here.
        if (agent)
            agent->acceptDesktopSharing();
        // The server runs once: its start is what confirms a join.
        if (!x.address.empty() && !x.served)
        {
            // Example: a share request with an address, confirmed at once, finds served false and
            // starts the server here. If the user joined first, standByJoin has already set served
            // and only the acceptance is sent.
            x.served = true;
            desktopJoinRequested(x.peer, x.encryptedPassword, x.address, x.port);
        }
    }
    else if (name == "standByRequestJoin")
    {
        // Stored before the branch, because the address is needed now if the server starts at once
        // and later if the user must first agree.
        keep();
        if (x.userShows)
        {
            // The answer to the user's own offer to show this desktop.
            x.served = true;
            // The user made this offer, so no question is asked again; hosting still waits for the
            // confirmed event.
            desktopJoinRequested(x.peer, x.encryptedPassword, x.address, x.port);
        }
        else
            // Ask the user before anything is shared.
            desktopSharingRequested(x.peer, e->text, true);
    }
    else if (name == "standByRequestToJoin")
        keep();
    else if (name == "standByReject" || name == "requestingReject")
    {
        if (agent)
            agent->rejectDesktopSharing(486);
    }
    else if (name == "standByEnd" || name == "requestingEnd" || name == "hostingEnd" || name == "viewingEnd")
    {
        if (agent)
            agent->endDesktopSharing(false);
    }
    else if (name == "standByEnded")
        desktopSharingEnded(x.peer, true);
    else if (name == "standByFailed" || name == "requestingFailed" || name == "hostingFailed" ||
             name == "viewingFailed")
        desktopSharingFailed(x.peer, e->failureCode);
    else if (name == "requestingJoin")
    {
        // The acceptance goes to the agent before the viewer is started with the connection data
        // stored earlier.
        if (agent)
            agent->acceptDesktopSharing();
        desktopJoining(x.peer, x.encryptedPassword, x.address, x.port);
    }
    else if (name == "requestingJoined")
    {
        // False when the user had offered this desktop (readyRequestJoin) or the peer had asked to
        // see it; then a joined report neither opens a viewer nor notifies the user.
        if (x.requestedFromReady)
        {
            desktopJoining(x.peer, x.encryptedPassword, x.address, x.port);
            desktopSharingJoined(x.peer, true);
        }
    }
    else if (name == "requestingRejected")
        desktopSharingRejected(x.peer, true);
    else if (name == "requestingEnded")
        desktopSharingEnded(x.peer, false);
    else if (name == "hostingJoined")
        desktopSharingJoined(x.peer, false);
    else if (name == "hostingRejected")
        desktopSharingRejected(x.peer, false);
    else if (name == "hostingEnded" || name == "hostingLeft" || name == "viewingLeft")
        desktopSharingLeft(x.peer, false);
    else if (name == "viewingEnded")
        desktopSharingLeft(x.peer, true);
    else if (name == "standByTimeout" || name == "requestingTimeout")
    {
        if (agent)
            agent->endDesktopSharing(false);
        desktopSharingFailed(x.peer, 408);
    }
}

// ---- the core's desktop-sharing operations ----------------------------------------------------

void GUIDriver::requestDesktopJoin(const std::string& buddy)
{
    // Only queues the request. The transition from ready accepts it, so while another exchange is
    // under way it does not start a second one.
    mMachineSet.enqueue(new DesktopSharingEvent(DesktopSharingEvent::requestJoin, buddy, buddyName(buddy)));
}

void GUIDriver::requestDesktopShare(const std::string& buddy)
{
    mMachineSet.enqueue(new DesktopSharingEvent(DesktopSharingEvent::requestToShare, buddy, buddyName(buddy)));
}

// Goes to the agent directly and leaves the sharing machine untouched, so no peer is recorded and
// no answer time-out is started. A result of 1 means that the peers were asked, not that one of
// them agreed.
int GUIDriver::requestDesktopShareMulti(const std::vector<std::string>& buddies)
{
    // 0 when nothing was asked for: no peers, or no agent to ask them.
    if (buddies.empty() || !mUserAgent)
        return 0;
    // The agent takes a list, so the names are copied in their given order.
    mUserAgent->requestDesktopSharing(std::list<std::string>(buddies.begin(), buddies.end()));
    return 1;
}

void GUIDriver::rejectDesktopSharing(const std::string& peer)
{
    // Has an effect in standBy and requesting, the two states in which an answer is still open.
    mMachineSet.enqueue(new DesktopSharingEvent(DesktopSharingEvent::reject, peer, peer));
}

void GUIDriver::joinDesktopSharing(const std::string& peer)
{
    // In requesting this opens the viewer; in standBy it starts the server and the machine stays
    // there until confirmDesktopSharing.
    mMachineSet.enqueue(new DesktopSharingEvent(DesktopSharingEvent::join, peer, peer));
}

void GUIDriver::confirmDesktopSharing(const std::string& peer)
{
    // This is the step that takes standBy to hosting.
    mMachineSet.enqueue(new DesktopSharingEvent(DesktopSharingEvent::confirmed, peer, peer));
}

void GUIDriver::endDesktopSharingWith(const std::string& peer)
{
    // The peer is compared with that of the exchange, so naming someone else leaves the current
    // exchange running.
    mMachineSet.enqueue(new DesktopSharingEvent(DesktopSharingEvent::end, peer, std::string()));
}

void GUIDriver::endDesktopSharing()
{
    // The empty peer matches whichever exchange is under way; in ready nothing takes the event.
    mMachineSet.enqueue(new DesktopSharingEvent(DesktopSharingEvent::end, std::string(), std::string()));
}

} // namespace Velmar
