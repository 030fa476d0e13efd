// Call-me requests: one machine per contact follows the request the user left
// with that contact; the received-list machine takes the requests contacts
// left for the user.

#include "velmar/clientDriver/GUIDriver.h"

#include "base/Log.h"
#include "velmar/useragent/IUserAgent.h"

// Follows call-me requests in both directions and keeps the contact entries in mBuddies in step.
// Events drive a table machine whose actions call the user agent and store the sent expiry through
// updateCallMeBuddy; entering the sent state turns that stored expiry into a timer, so it has to
// be written before that state is reached. Received lists are compared with what each contact
// already holds, and only differences are announced. mBuddyMutex guards the contact map and is
// released before listeners are told.
#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

void GUIDriver::buildCallMeMachines()
{
    namespace S = CallMeStates;
    using T = GUIDriver;
    using E = CallMeEvent;
    auto t = std::make_shared<MachineTable>();
    State* none = t->state(S::none);
    State* sending = t->state(S::sending);
    State* sent = t->state(S::sent);
    State* removing = t->state(S::removing);
    none->enterActions += std::make_pair(this, &T::onCallMeNone);
    sending->enterActions += std::make_pair(this, &T::onCallMeSending);
    sent->enterActions += std::make_pair(this, &T::onCallMeSent);
    auto ev = [](int code) { return new CallMePredicate(code); };
    t->external(none, "none_add", sending, ev(E::add))->actions += std::make_pair(this, &T::onCallMeAdd);
    t->external(removing, "removing_ok", none, ev(E::ok))->actions += std::make_pair(this, &T::onCallMeRemoved);
    // No action is needed on failure: entering none runs onCallMeNone, which sets the sent expiry
    // to 0 whether the removal succeeded or not.
    t->external(removing, "removing_failed", none, ev(E::failed));
    t->external(sent, "sent_replace", sending, ev(E::replace));
    // Expiry skips the removing state, so onCallMeExpired has to cancel the request itself and no
    // answer from the agent is awaited.
    t->external(sent, "sent_timeout", none, new TimeoutPredicate(MachineTypes::buddyCallMe()))->actions +=
        std::make_pair(this, &T::onCallMeExpired);
    t->external(sent, "remove", removing, ev(E::remove))->actions += std::make_pair(this, &T::onCallMeRemove);
    t->external(sending, "sending_ok", sent, ev(E::ok));
    t->external(sending, "sending_failed", none, ev(E::failed));
    // Cleared while its publication is still under way: withdrawn all the same.
    t->external(sending, "sending_remove", removing, ev(E::remove))->actions +=
        std::make_pair(this, &T::onCallMeRemove);
    // The prototype has an empty name; the actions of a contact's machine use the machine name as
    // the key into mBuddies.
    mBuddyCallMePrototype = std::make_unique<TableMachine>(MachineTypes::buddyCallMe(), "", t);

    auto r = std::make_shared<MachineTable>();
    State* ready = r->state(S::ready);
    r->external(ready, "ready_callmes", ready, new CallMesPredicate(CallMesEvent::update))->actions +=
        std::make_pair(this, &T::onCallMesUpdate);
    auto received = std::make_unique<TableMachine>(MachineTypes::callMes(), "callmes", r);
    mSingletons.push_back(std::move(received));
}

// A negative sentExpiry leaves the stored value alone and only announces the contact, as
// onCallMeSending does with -1; 0 clears it. An unknown address ends the call without an
// announcement.
void GUIDriver::updateCallMeBuddy(const std::string& address, int sentExpiry, bool)
{
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(address);
        if (it == mBuddies.end())
            return;
        if (sentExpiry >= 0)
            it->second.sentCallMeExp = sentExpiry;
    }
    buddyUpdated(address);
}

void GUIDriver::onCallMeAdd(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                            const Event* event, const State&)
{
    if (const auto* e = dynamic_cast<const CallMeEvent*>(event))
        updateCallMeBuddy(e->target, e->number);
}

void GUIDriver::onCallMeSending(const MachineType&, const std::string& name, Machine&, const State&)
{
    updateCallMeBuddy(name, -1);
}

// The timer length is read back from the contact, where onCallMeAdd stored the number of the add
// event: an add with 60 leads to setTimer(60) here. If the contact has gone meanwhile, no timer is
// set.
void GUIDriver::onCallMeSent(const MachineType&, const std::string& name, Machine& m, const State&)
{
    int seconds = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(name);
        if (it == mBuddies.end())
            return;
        seconds = it->second.sentCallMeExp;
    }
    m.setTimer(seconds);
}

void GUIDriver::onCallMeExpired(const MachineType&, const std::string& name, Machine&, const State&, const Transition&,
                                const Event*, const State&)
{
    InfoLog(<< "buddyCallMe_sent_timeout " << name);
    if (mUserAgent)
        mUserAgent->cancelCallMe(name);
    updateCallMeBuddy(name, 0);
}

void GUIDriver::onCallMeRemove(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                               const Event* event, const State&)
{
    const auto* e = dynamic_cast<const CallMeEvent*>(event);
    if (e && mUserAgent)
        mUserAgent->cancelCallMe(e->target);
}

void GUIDriver::onCallMeRemoved(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                const Event* event, const State&)
{
    if (const auto* e = dynamic_cast<const CallMeEvent*>(event))
        updateCallMeBuddy(e->target, 0);
}

void GUIDriver::onCallMeNone(const MachineType&, const std::string& name, Machine&, const State&)
{
    updateCallMeBuddy(name, 0);
}

// The list in the event is taken as complete: a contact missing from it loses the request it held.
// Entries from addresses that are not contacts are ignored, as the loop runs over mBuddies.
void GUIDriver::onCallMesUpdate(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                const Event* event, const State&)
{
    const auto* e = dynamic_cast<const CallMesEvent*>(event);
    if (!e)
        return;
    bool arrived = false;
    std::vector<std::string> updated;
    int count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        for (auto& [key, b] : mBuddies)
        {
            const IUserAgent::CallMe* record = nullptr;
            // If the list names one contact twice, the first record wins.
            for (const IUserAgent::CallMe& c : e->callMes)
                if (c.aorText() == key)
                {
                    record = &c;
                    break;
                }
            if (record)
            {
                CallMeState fresh(*record);
                // The same request sent again (same importance and message) is
                // not new: its arrival time, seen mark and sound stay as they
                // were. Every notification restates it, and its expiry would
                // otherwise move with each.
                const CallMeState& held = b.receivedCallMe;
                // Compared before the entry is overwritten, because held refers to that same
                // entry. A changed message alone is enough to make the request count as new.
                const bool same = b.hasCallMe() && held.mImportance == fresh.mImportance &&
                                  held.mMessage == fresh.mMessage;
                if (!same)
                {
                    b.receivedCallMe = fresh;
                    updated.push_back(key);
                    arrived = true;
                }
            }
            else if (b.hasCallMe())
            {
                b.receivedCallMe = CallMeState();
                updated.push_back(key);
            }
        }
        // Counted afresh over all contacts instead of adjusted, so additions and removals in one
        // update cannot make the total drift.
        for (const auto& [key, b] : mBuddies)
            count += b.hasCallMe();
    }
    // Listeners run after the lock's scope has closed, working from the copied keys.
    for (const std::string& key : updated)
        buddyUpdated(key);
    callMeCountChanged(count);
    // One sound covers the whole update, however many requests are new; an update that only
    // removes requests stays silent.
    if (arrived)
        playSound(CallMeReceived, true, false);
}

} // namespace Velmar
