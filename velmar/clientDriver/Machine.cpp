/*
 * Runs state machines on events. A machine offers each event to the transitions of its current
 * state, then to its non-transitive actions, then to the transitions of its meta state, and stops
 * at the first match; false means that nothing took it. Copied machines share their State objects,
 * and with them the transitions, but each has its own current state and timer. The timer is only a
 * deadline to be polled: a TimeoutEvent naming the machine is what moves it on.
 */
#include "velmar/clientDriver/Machine.h"

#include "base/Clock.h"
#include "base/Log.h"

#include <algorithm>
#include <atomic>
#include <ostream>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {
// Incremented before use, so the first type gets 1. Being atomic, it gives distinct ids even to
// types created on different threads.
std::atomic<int> gNextTypeId{0};
}

MachineType::MachineType(std::string name) : mId(++gNextTypeId), mName(std::move(name))
{
}

std::ostream& operator<<(std::ostream& os, const Event& e)
{
    return e.print(os);
}

// The limit is in seconds and is handed to setTimer on entry; 0 means that the state has none.
State::State(std::string name, int timeoutSecs) : name(std::move(name)), timeout(timeoutSecs)
{
}

// Takes ownership of the predicate, which the destructor deletes, so each transition needs a
// predicate of its own.
Transition::Transition(State* from, std::string name, State* to, TransitionPredicate* predicate)
    : internal(false), name(std::move(name)), predicate(predicate), from(from), to(to)
{
}

// Source and target are the same state, so handleEvent can assign the target without a special
// case.
Transition::Transition(State* state, std::string name, TransitionPredicate* predicate)
    : internal(true), name(std::move(name)), predicate(predicate), from(state), to(state)
{
}

Transition::~Transition()
{
    delete predicate;
}

bool Transition::match(const Event* event, const MachineType& type, const std::string& machineName) const
{
    // A transition without a predicate never matches.
    return predicate && predicate->match(event, type, machineName);
}

NonTransitiveAction::NonTransitiveAction(std::string name, TransitionPredicate* predicate)
    : name(std::move(name)), predicate(predicate)
{
}

bool NonTransitiveAction::match(const Event* event, const MachineType& type, const std::string& machineName) const
{
    return predicate && predicate->match(event, type, machineName);
}

// Actions expect a Transition, and a non-transitive action has none to pass. The statics give them
// a valid reference for the rest of the run; the state comes first because the transition points
// to it.
const Transition& NonTransitiveAction::placeholder()
{
    static State none("");
    static Transition t(&none, "", nullptr);
    return t;
}

Machine::Machine(const MachineType& type, std::string name) : mType(type), mName(std::move(name))
{
}

// Copies pointers to the states, not the states themselves, and takes over a running deadline as
// well, so a copy of an armed machine times out at the same moment.
Machine::Machine(const Machine& other)
    : mType(other.mType),
      mName(other.mName),
      mTimerDeadline(other.mTimerDeadline),
      mCurrentState(other.mCurrentState),
      mPreviousState(other.mPreviousState),
      mStates(other.mStates),
      mMetaState(other.mMetaState)
{
}

Machine::Machine(const Machine& other, std::string name) : Machine(other)
{
    mName = std::move(name);
}

void Machine::addState(State* state)
{
    mStates.push_back(state);
}

// The transition is stored in its source state, so every machine using that state sees it. The
// order of adding is the order of matching, and adding the same pointer twice has no effect.
void Machine::addTransition(Transition* transition)
{
    auto& list = transition->from->transitions;
    if (std::find(list.begin(), list.end(), transition) == list.end())
        list.push_back(transition);
}

void Machine::addNonTransitiveAction(NonTransitiveAction* action)
{
    if (std::find(mNonTransitiveActions.begin(), mNonTransitiveActions.end(), action) == mNonTransitiveActions.end())
        mNonTransitiveActions.push_back(action);
}

// Zero disarms the timer. With 60 at second 1000 the deadline is 1060, and isTimedOut, which
// compares strictly, first says yes at 1061.
void Machine::setTimer(int seconds)
{
    mTimerDeadline = seconds == 0 ? 0 : vx::Clock::getTimeSecs() + seconds;
}

bool Machine::isTimedOut() const
{
    return mTimerDeadline != 0 && mTimerDeadline < vx::Clock::getTimeSecs();
}

bool Machine::handleEvent(const Event* event)
{
    // Actions may remove and delete other machines, never the one whose event
    // is running (this object is used after them), so its own members serve.
    const MachineType& type = mType;
    const std::string& name = mName;

    for (Transition* t : mCurrentState->transitions)
    {
        if (!t->match(event, type, name))
        {
            DebugLog(<< "Event (nomatch) type: " << *event << ", mType: " << type.name() << ", mName" << name);
            continue;
        }
        DebugLog(<< "Event (match) type: " << *event << ", mType: " << type.name() << ", mName" << name);

        if (!t->internal)
        {
            DebugLog(<< " Exit action: (" << type.name() << " " << name << ") " << mCurrentState->name);
            // Exit and transition actions both run while the old state is still current; only the
            // enter actions see the new one.
            mCurrentState->exitActions(type, name, *this, *mCurrentState);
        }
        DebugLog(<< "Transition action: " << t->name << " from: " << mCurrentState->name << " to: " << t->to->name
                 << " for " << " (" << type.name() << " " << name << ") ");
        t->actions(type, name, *this, *mCurrentState, *t, event, *t->to);

        mPreviousState = mCurrentState;
        mCurrentState = t->to;
        // Returning here skips the timer, so an internal transition does not prolong the time left
        // in the state.
        if (t->internal)
            return true;

        DebugLog(<< "Transitioning: " << " " << t->name << " from: " << mPreviousState->name << " to: "
                 << mCurrentState->name << " (" << type.name() << " " << name << ") ");
        // Armed before the enter actions, so one of them may still set a different time. An
        // external transition back to the same state starts the time again.
        setTimer(mCurrentState->timeout);
        DebugLog(<< " Enter action: (" << type.name() << " " << name << ") " << mCurrentState->name);
        mCurrentState->enterActions(type, name, *this, *mCurrentState);
        return true;
    }

    // Reached only when the current state had no match; neither the state nor the timer changes.
    for (NonTransitiveAction* a : mNonTransitiveActions)
    {
        if (!a->match(event, type, name))
            continue;
        DebugLog(<< "Non-transitive action: " << a->name << " for " << " (" << type.name() << " " << name << ") ");
        a->actions(type, name, *this, *mCurrentState, NonTransitiveAction::placeholder(), event, *mCurrentState);
        return true;
    }

    if (!mMetaState)
        return false;

    for (Transition* m : mMetaState->transitions)
    {
        if (!m->match(event, type, name))
            continue;
        State* old = mCurrentState;
        State* target = m->to;
        // Unlike above, the state is switched before the actions run, so they must take the state
        // being left from their arguments.
        mCurrentState = target;
        if (target != old)
        {
            DebugLog(<< "Meta Exit action: (" << type.name() << " " << name << ") " << old->name);
            old->exitActions(type, name, *this, *old);
        }
        DebugLog(<< "Meta Transition action: " << m->name << " from: " << old->name << " to: " << target->name
                 << " for " << " (" << type.name() << " " << name << ") ");
        m->actions(type, name, *this, *old, *m, event, *target);
        // A meta transition to the state already current runs its action alone: no exit or enter
        // action, and the deadline stays.
        if (target == old || target == mMetaState)
            return true;
        setTimer(target->timeout);
        DebugLog(<< "Meta Enter action: (" << type.name() << " " << name << ") " << target->name);
        target->enterActions(type, name, *this, *target);
        DebugLog(<< "(" << type.name() << " " << name << ") transitioned from: " << old->name << " -" << m->name
                 << "-> " << target->name);
        return true;
    }
    return false;
}

// Names the machine instead of pointing to it, so an event for a machine deleted meanwhile simply
// matches nothing.
TimeoutEvent::TimeoutEvent(const MachineType& type, std::string machineName, MachineSet* set)
    : type(type), machineName(std::move(machineName))
{
    owner = set;
}

std::ostream& TimeoutEvent::print(std::ostream& os) const
{
    return os << "TimeoutEvent[" << type.name() << ", " << machineName << "]";
}

// Both the type given to the predicate and the name of the machine being offered the event must
// agree, so one machine's time-out does not move another of the same type.
bool TimeoutPredicate::match(const Event* event, const MachineType& machineType, const std::string& name) const
{
    (void)machineType;
    const auto* t = dynamic_cast<const TimeoutEvent*>(event);
    return t && t->type == type && t->machineName == name;
}

} // namespace Velmar
