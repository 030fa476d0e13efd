// Subscriptions (the buddy list's presence, the own call-me list) and the
// buddies machine that takes presence updates, removals and profile versions.

#include "velmar/clientDriver/GUIDriver.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "velmar/useragent/IUserAgent.h"

#include <algorithm>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {

// A failed subscription is asked for again after a pause that doubles with each
// failure in a row, from 5 s up to 5 minutes; a subscription that lived ten
// minutes before it failed starts again at 5 s.
constexpr int kResubscribeFirstSeconds = 5;
constexpr int kResubscribeMaxSeconds = 300;
constexpr std::uint64_t kSubscriptionLivedMs = 600000;

} // namespace

void GUIDriver::buildBuddyMachines()
{
    using T = GUIDriver;
    auto buddies = std::make_shared<MachineTable>();
    State* ready = buddies->state(BuddiesStates::ready);
    buddies->external(ready, "ready_buddy", ready, new BuddyPredicate(BuddyEvent::buddy))->actions +=
        std::make_pair(this, &T::onBuddyUpdate);
    buddies->external(ready, "ready_profileVersion", ready, new ProfileVersionPredicate(0))->actions +=
        std::make_pair(this, &T::checkProfileVersion);
    buddies->nonTransitive("onRemoveBuddy", new BuddyPredicate(BuddyEvent::remove))->actions +=
        std::make_pair(this, &T::onRemoveBuddy);
    auto machine = std::make_unique<TableMachine>(MachineTypes::buddies(), "buddies", buddies);
    mBuddiesMachine = machine.get();
    mSingletons.push_back(std::move(machine));

    auto sub = std::make_shared<MachineTable>();
    State* start = sub->state(SubscribeStates::start);
    State* waiting = sub->state(SubscribeStates::waiting);
    // The pause is the machine's own (set by the failure): its timer starts here.
    waiting->enterActions += std::make_pair(this, &T::onSubscriptionWaits);
    sub->internal(start, "buddy_subscribe", new SubscribePredicate(SubscribeEvent::subscribe))->actions +=
        std::make_pair(this, &T::onBuddySubscribe);
    sub->external(start, "failed_subscribe", waiting, new SubscribePredicate(SubscribeEvent::failed))->actions +=
        std::make_pair(this, &T::onFailedSubscribe);
    // While it waits, further reports of the same failure change nothing and a
    // subscribe asked for meanwhile goes out at once.
    sub->internal(waiting, "waiting_failed", new SubscribePredicate(SubscribeEvent::failed));
    sub->internal(waiting, "waiting_subscribe", new SubscribePredicate(SubscribeEvent::subscribe))->actions +=
        std::make_pair(this, &T::onBuddySubscribe);
    sub->external(waiting, "waiting_timeout", start, new TimeoutPredicate(MachineTypes::subscribeBuddy()))->actions +=
        std::make_pair(this, &T::onResubscribe);
    mSubscribeBuddyPrototype = std::make_unique<DataMachine<SubscribeFields>>(MachineTypes::subscribeBuddy(), "", sub);
}

void GUIDriver::onBuddySubscribe(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                 const Event* event, const State&)
{
    const auto* e = dynamic_cast<const SubscribeEvent*>(event);
    if (!e)
        return;
    WarningLog(<< "subscribeBuddy_buddy_subscribe: " << e->text);
    if (!mUserAgent)
        return;
    if (e->package == "presence" || e->package == "presence_buddies")
        mUserAgent->subscribe(e->text);
    else if (e->package == "presence_self")
        mUserAgent->subscribeSelf();
    else if (e->package == "callme")
        mUserAgent->subscribeCallMes();
}

void GUIDriver::onFailedSubscribe(const MachineType&, const std::string&, Machine& m, const State&, const Transition&,
                                  const Event* event, const State&)
{
    const auto* e = dynamic_cast<const SubscribeEvent*>(event);
    SubscribeFields* f = fieldsOf<SubscribeFields>(&m);
    if (!e || !f)
        return;
    WarningLog(<< "subscribeBuddy_failed_subscribe: " << e->text);
    const std::uint64_t now = vx::Clock::getTimeMs();
    if (f->failures > 0 && now > f->lastFailureMs + kSubscriptionLivedMs)
        f->failures = 0;
    f->lastFailureMs = now;
    int pause = kResubscribeFirstSeconds;
    for (int i = 0; i < f->failures && pause < kResubscribeMaxSeconds; ++i)
        pause *= 2;
    pause = std::min(pause, kResubscribeMaxSeconds);
    ++f->failures;
    f->package = e->package;
    f->text = e->text;
    f->byName = e->byName;
    f->pauseSeconds = pause;
    InfoLog(<< "subscribing again in " << pause << " s: " << e->text);
}

void GUIDriver::onSubscriptionWaits(const MachineType&, const std::string&, Machine& m, const State&)
{
    if (const SubscribeFields* f = fieldsOf<SubscribeFields>(&m))
        m.setTimer(f->pauseSeconds);
}

void GUIDriver::onResubscribe(const MachineType&, const std::string&, Machine& m, const State&, const Transition&,
                              const Event*, const State&)
{
    SubscribeFields* f = fieldsOf<SubscribeFields>(&m);
    if (!f || f->package.empty())
        return;
    mMachineSet.enqueue(new SubscribeEvent(SubscribeEvent::subscribe, f->package, f->text, f->byName));
}

} // namespace Velmar
