/*
 * Runs the machines from one queue of events. enqueue() hands over an event and calls the wake-up
 * function, and process() then drains the queue: requests to add or remove a machine change the
 * set at once, and other events go through dispatch() to the machines. When the queue is empty,
 * timers that have run out are served. Actions may change the set while it is being walked, so
 * both walks use a snapshot and share a depth counter and a list of the machines removed
 * meanwhile. The machine list has a recursive mutex, the wake-up function one of its own.
 */
#include "velmar/clientDriver/MachineSet.h"

#include "base/BaseException.h"
#include "base/Clock.h"
#include "base/Log.h"

#include <algorithm>
#include <ostream>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

AddMachineEvent::AddMachineEvent(int op, Machine* machine, bool owns) : op(op), machine(machine), owns(owns)
{
}

// An owning remove request takes its machine with it. process() calls remove() before deleting the
// request, so the set has already dropped the pointer by then.
AddMachineEvent::~AddMachineEvent()
{
    if (op == 1 && owns)
        delete machine;
}

std::ostream& AddMachineEvent::print(std::ostream& os) const
{
    os << "AddMachineEvent[";
    if (op == 0)
        os << "add";
    else if (op == 1)
        os << "remove" << (owns ? " (owns)" : "");
    if (machine)
        os << " " << machine->type().name() << " " << machine->name();
    return os << "]";
}

MachineSet::MachineSet() = default;

MachineSet::~MachineSet()
{
    // process() empties the queue, but the timers it runs last may queue more, hence the loop.
    // Events still run their actions here, so the machines in the set must be alive until this
    // ends; the set itself doesn't delete them.
    while (mQueue.messageAvailable())
        process();
}

void MachineSet::add(Machine* machine)
{
    InfoLog(<< " Adding machine: " << machine->name() << "(" << machine->type().name() << ")");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mMachines.push_back(machine);
}

void MachineSet::remove(Machine* machine)
{
    DebugLog(<< "Removing machine: " << machine->name() << "(" << machine->type().name() << ")");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = std::find(mMachines.begin(), mMachines.end(), machine);
    if (it == mMachines.end())
    {
        WarningLog(<< "Removing machine: " << machine->name() << "(" << machine->type().name() << ")");
        return;
    }
    mMachines.erase(it);
    // A walk in progress still holds this pointer in its snapshot, and the caller may delete the
    // machine next. The note lets the walk skip it by comparing addresses, without touching the
    // object.
    if (mWalkDepth > 0)
        mRemovedInWalk.push_back(machine);
}

Machine* MachineSet::find(const MachineType& type, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (Machine* m : mMachines)
        if (m->type() == type && m->name() == name)
            return m;
    return nullptr;
}

std::vector<Machine*> MachineSet::machines() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mMachines;
}

void MachineSet::enqueue(Event* event)
{
    // Logging and setting the owner come before the add: once queued, the event may be processed
    // and deleted by another thread.
    InfoLog(<< " enqueue " << *event);
    event->owner = this;
    mQueue.add(event);
    // The function is copied under the lock and called outside it, so it may itself call
    // setWakeUp() without deadlocking on this non-recursive mutex.
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        wake = mWake;
    }
    if (wake)
        wake();
}

void MachineSet::setWakeUp(std::function<void()> wake)
{
    std::lock_guard<std::mutex> lock(mWakeMutex);
    mWake = std::move(wake);
}

std::int64_t MachineSet::msUntilNextTimer() const
{
    std::int64_t earliest = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        for (const Machine* m : mMachines)
            if (m->timerDeadline() != 0 && (earliest == 0 || m->timerDeadline() < earliest))
                earliest = m->timerDeadline();
    }
    // -1 means that no timer is set, as opposed to 0, which means one is already due.
    if (earliest == 0)
        return -1;
    // A timer runs out once the clock's whole seconds pass its deadline.
    const std::int64_t due = (earliest + 1) * 1000;
    const std::int64_t now = static_cast<std::int64_t>(vx::Clock::getTimeMs());
    // With a deadline of 10 the timer is due at 11000 ms: at 10400 the result is 600, at 11200 it
    // is 0.
    return due > now ? due - now : 0;
}

bool MachineSet::removedDuringWalk(Machine* m) const
{
    return std::find(mRemovedInWalk.begin(), mRemovedInWalk.end(), m) != mRemovedInWalk.end();
}

void MachineSet::process()
{
    while (auto next = mQueue.tryGetNext())
    {
        Event* e = *next;
        // A request with another op isn't applied; it falls through to dispatch() like an ordinary
        // event.
        if (auto* req = dynamic_cast<AddMachineEvent*>(e); req && (req->op == 0 || req->op == 1))
        {
            if (req->machine)
            {
                if (req->op == 0)
                    add(req->machine);
                else
                    remove(req->machine);
            }
            // Applied where it stands in the queue and processing goes on: an
            // event queued after the request finds the machine in (or out of)
            // the set, one queued before it did not. Returning here instead
            // would let a burst of requests (a contact list of hundreds) hold
            // every later event back by one step each.
            delete req;
            continue;
        }
        dispatch(e);
    }
    // Runs after the last queued event, so an event that stops or restarts a timer takes effect
    // before the timer is looked at.
    runTimers();
}

void MachineSet::dispatch(Event* e)
{
    InfoLog(<< "Handling event: " << *e);
    bool handled = false;
    bool failed = false;
    {
        std::unique_lock<std::recursive_mutex> lock(mMutex);
        // Offer the event to a snapshot, newest machine first. Actions may remove
        // (and delete) machines from the set meanwhile: those are skipped, every
        // other machine of the snapshot still sees the event once.
        std::vector<Machine*> snapshot = mMachines;
        // Only the outermost walk clears the list. An action that starts a nested walk must not
        // wipe the removals that the outer one still has to skip.
        if (mWalkDepth++ == 0)
            mRemovedInWalk.clear();
        try
        {
            for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
            {
                Machine* m = *it;
                if (removedDuringWalk(m))
                    continue;
                DebugLog(<< "Machine name: " << m->name() << "| machine type:" << m->type().name()
                         << "| Current State " << (m->currentState() ? m->currentState()->name : std::string()));
                if (m->handleEvent(e))
                    handled = true;
            }
        }
        catch (const vx::BaseException& ex)
        {
            ErrLog(<< "Caught: " << ex);
            // The exception ends the walk, so older machines not yet reached don't see this event.
            failed = true;
        }
        catch (...)
        {
            // Other exceptions pass to the caller, so the depth and the event are settled here
            // first. The lock is released before the event's destructor runs.
            if (--mWalkDepth == 0)
                mRemovedInWalk.clear();
            lock.unlock();
            delete e;
            throw;
        }
        if (--mWalkDepth == 0)
            mRemovedInWalk.clear();
    }
    if (failed)
    {
        // The failure event joins the end of the queue, and the loop in process() picks it up in
        // the same run.
        if (mFailureEventFactory)
            if (Event* f = mFailureEventFactory())
                enqueue(f);
        delete e;
        return;
    }
    if (!handled)
        WarningLog(<< "Unhandled event: " << *e);
    delete e;
}

void MachineSet::runTimers()
{
    std::vector<Machine*> snapshot;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        snapshot = mMachines;
    }
    if (mWalkDepth++ == 0)
        mRemovedInWalk.clear();
    // Restores the depth even when an action throws out of handleEvent(); otherwise later removals
    // would go on being recorded as if a walk were still running.
    struct DepthGuard
    {
        MachineSet* set;
        ~DepthGuard()
        {
            if (--set->mWalkDepth == 0)
                set->mRemovedInWalk.clear();
        }
    } guard{this};
    for (Machine* m : snapshot)
    {
        if (removedDuringWalk(m) || !m->isTimedOut())
            continue;
        TimeoutEvent timeout(m->type(), m->name(), this);
        // Cleared before the event is handled, so that a timer set by the resulting transition
        // survives. The event goes straight to this one machine, not through the queue, and can
        // therefore live on the stack.
        m->setTimer(0);
        m->handleEvent(&timeout);
    }
}

} // namespace Velmar
