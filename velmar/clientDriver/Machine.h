#pragma once

#include "velmar/clientDriver/Delegate.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Velmar {

class Event;
class Machine;
class MachineSet;
class State;
class Transition;

// The kind of a machine. Kinds compare by id; each kind made gets a new id.
class MachineType
{
public:
    explicit MachineType(std::string name);
    MachineType(const MachineType&) = default;
    MachineType& operator=(const MachineType&) = default;

    int id() const { return mId; }
    const std::string& name() const { return mName; }

    bool operator==(const MachineType& other) const { return mId == other.mId; }
    bool operator!=(const MachineType& other) const { return mId != other.mId; }

private:
    int mId;
    std::string mName;
};

// Something that happened. Heap objects; whoever queues one gives it up.
class Event
{
public:
    virtual ~Event() = default;
    virtual std::ostream& print(std::ostream& os) const = 0;

    // The set into which the event was last queued.
    MachineSet* owner = nullptr;
};

std::ostream& operator<<(std::ostream& os, const Event& e);

class TransitionPredicate
{
public:
    virtual ~TransitionPredicate() = default;
    virtual bool match(const Event* event, const MachineType& type, const std::string& name) const = 0;
};

using StateActions = Delegate<void(const MachineType&, const std::string&, Machine&, const State&)>;
using TransitionActions = Delegate<void(const MachineType&, const std::string&, Machine&, const State& from,
                                        const Transition&, const Event*, const State& to)>;

class State
{
public:
    explicit State(std::string name, int timeoutSecs = 0);
    virtual ~State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    StateActions enterActions;
    StateActions exitActions;
    std::string name;
    int timeout; // seconds; 0: no timer
    std::vector<Transition*> transitions; // not owned, in registration order
};

class Transition
{
public:
    // External transition.
    Transition(State* from, std::string name, State* to, TransitionPredicate* predicate);
    // Internal transition: actions only, the state stays.
    Transition(State* state, std::string name, TransitionPredicate* predicate);
    virtual ~Transition();
    Transition(const Transition&) = delete;
    Transition& operator=(const Transition&) = delete;

    virtual bool match(const Event* event, const MachineType& type, const std::string& name) const;

    TransitionActions actions;
    bool internal;
    std::string name;
    TransitionPredicate* predicate; // owned; may be null (never matches)
    State* from;
    State* to;
};

// An action that runs on an event without any change of state.
class NonTransitiveAction
{
public:
    NonTransitiveAction(std::string name, TransitionPredicate* predicate);
    NonTransitiveAction(const NonTransitiveAction&) = delete;
    NonTransitiveAction& operator=(const NonTransitiveAction&) = delete;

    virtual bool match(const Event* event, const MachineType& type, const std::string& name) const;

    TransitionActions actions;
    std::string name;
    TransitionPredicate* predicate; // not owned

    // What the actions receive as their transition argument: carries nothing.
    static const Transition& placeholder();
};

class Machine
{
public:
    Machine(const MachineType& type, std::string name);
    virtual ~Machine() = default;
    Machine& operator=(const Machine&) = delete;

    virtual Machine* clone(const std::string& name) const = 0;

    void addState(State* state);
    void addTransition(Transition* transition);
    void addNonTransitiveAction(NonTransitiveAction* action);
    void setMetaState(State* state) { mMetaState = state; }
    void clearMetaState() { mMetaState = nullptr; }
    void setState(State* state) { mCurrentState = state; }

    State* currentState() const { return mCurrentState; }
    State* previousState() const { return mPreviousState; }
    State* metaState() const { return mMetaState; }
    const std::vector<State*>& states() const { return mStates; }
    const std::vector<NonTransitiveAction*>& nonTransitiveActions() const { return mNonTransitiveActions; }

    // 0 clears the timer; otherwise it runs out `seconds` from now (monotonic clock).
    void setTimer(int seconds);
    bool isTimedOut() const;
    std::int64_t timerDeadline() const { return mTimerDeadline; }

    // True when a transition or a non-transitive action took the event.
    bool handleEvent(const Event* event);

    const MachineType& type() const { return mType; }
    const std::string& name() const { return mName; }

protected:
    // Copies everything but the non-transitive actions (used by clone).
    Machine(const Machine& other);
    // The same, under another name: what clone(name) builds on.
    Machine(const Machine& other, std::string name);

private:
    MachineType mType;
    std::string mName;
    std::int64_t mTimerDeadline = 0;
    State* mCurrentState = nullptr;
    State* mPreviousState = nullptr;
    std::vector<State*> mStates;
    std::vector<NonTransitiveAction*> mNonTransitiveActions;
    State* mMetaState = nullptr;
};

class TimeoutEvent : public Event
{
public:
    TimeoutEvent(const MachineType& type, std::string machineName, MachineSet* set);
    std::ostream& print(std::ostream& os) const override;

    MachineType type;
    std::string machineName;
};

class TimeoutPredicate : public TransitionPredicate
{
public:
    explicit TimeoutPredicate(const MachineType& type) : type(type) {}
    bool match(const Event* event, const MachineType& machineType, const std::string& name) const override;

    MachineType type;
};

} // namespace Velmar
