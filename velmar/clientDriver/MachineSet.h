#pragma once

#include "base/Fifo.h"
#include "velmar/clientDriver/Machine.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace Velmar {

// A request to the set itself to take a machine in (op 0) or let it go (op 1).
// An owning removal deletes the machine with the event. Requests are applied in
// queue order within the processing call that reaches them.
class AddMachineEvent : public Event
{
public:
    AddMachineEvent(int op, Machine* machine, bool owns = false);
    ~AddMachineEvent() override;
    std::ostream& print(std::ostream& os) const override;

    int op;
    Machine* machine;
    bool owns;
};

// Holds the machines and the one queue of events. Any thread may enqueue; only
// the user-interface thread processes.
class MachineSet
{
public:
    MachineSet();
    ~MachineSet();
    MachineSet(const MachineSet&) = delete;
    MachineSet& operator=(const MachineSet&) = delete;

    void add(Machine* machine);
    void remove(Machine* machine);
    Machine* find(const MachineType& type, const std::string& name);

    void enqueue(Event* event);
    void process();
    bool hasPendingEvents() const { return mQueue.messageAvailable(); }

    // Called by enqueue, on the enqueuing thread, after the event is in the
    // queue: lets an owner that sleeps between steps know there is work. Must
    // be quick and must not call back into the set.
    void setWakeUp(std::function<void()> wake);
    // Milliseconds until the earliest machine timer runs out (0 when one has
    // already); -1 when no machine has a timer.
    std::int64_t msUntilNextTimer() const;

    // The event queued when an action fails with a vx::BaseException (the
    // application machine's "failed" event). Set by the core; without it the
    // failure is only logged.
    void setFailureEventFactory(std::function<Event*()> factory) { mFailureEventFactory = std::move(factory); }

    // A copy of the machines, in order of addition.
    std::vector<Machine*> machines() const;

private:
    void dispatch(Event* event);
    void runTimers();
    bool removedDuringWalk(Machine* m) const;

    mutable std::recursive_mutex mMutex;
    std::vector<Machine*> mMachines;
    vx::Fifo<Event*> mQueue;
    std::function<Event*()> mFailureEventFactory;
    mutable std::mutex mWakeMutex;
    std::function<void()> mWake;

    // Machines removed while a walk over a snapshot is under way; they must not
    // be visited (they may already be deleted). Only touched on the processing thread.
    int mWalkDepth = 0;
    std::vector<Machine*> mRemovedInWalk;
};

} // namespace Velmar
