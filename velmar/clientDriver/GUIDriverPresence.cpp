// Publications: the account's own presence (retried after a pause, reported to
// the application machine after repeated failures) and the call-me requests
// left with contacts; and the core's own presence.

#include "velmar/clientDriver/GUIDriver.h"

#include "base/Log.h"
#include "velmar/useragent/IUserAgent.h"

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {

// Failures in a row retried before the failure goes to the application machine.
constexpr int kPublishRetries = 3;
// The pause is the time limit of the fail state: entering it arms the machine's timer, and the
// time-out that follows drives retry_publish.
constexpr int kPublishRetrySeconds = 60;

// Maps the core's status number to the one handed to the user agent. 1 to 3 pass unchanged, 4 and
// 6 change places, and -1 becomes 5. Anything else gives 0, including the core's own 5, which
// onStatusPublish treats as hidden.
int publishedStatus(int status)
{
    switch (status)
    {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 6;
    case 6: return 4;
    case -1: return 5;
    default: return 0;
    }
}

} // namespace

// Builds one prototype for presence and one for call-me requests from the same table builder; the
// flag decides whether failures are counted and reported.
void GUIDriver::buildPublishMachines()
{
    GUIDriver* core = this;
    auto publishTable = [core](const MachineType& type, bool presence) {
        using T = GUIDriver;
        auto t = std::make_shared<MachineTable>();
        State* start = t->state(PublishStates::start);
        State* fail = t->state(PublishStates::fail, kPublishRetrySeconds);
        // An internal transition leaves the machine in start, so one publication can follow
        // another without waiting for the result of the first.
        t->internal(start, "status_publish", new PublishPredicate(PublishEvent::publish))->actions +=
            std::make_pair(core, &T::onStatusPublish);
        if (presence)
        {
            t->external(start, "failed_publish", fail, new PublishPredicate(PublishEvent::failed))->actions +=
                std::make_pair(core, &T::onFailedPublish);
            // The predicate is given only the machine type. The name is compared at match time
            // with that of the machine being offered the event, so a table needs no machine name
            // of its own.
            t->external(fail, "retry_publish", start, new TimeoutPredicate(type))->actions +=
                std::make_pair(core, &T::onRetryPublish);
            // A publication the service took: failures start again from none.
            for (State* s : {start, fail})
                t->internal(s, s->name + "_published", new PublishPredicate(PublishEvent::published))->actions +=
                    std::make_pair(core, &T::onFailedPublish);
        }
        else
            t->external(fail, "retry_publish1", start, new TimeoutPredicate(type));
        return t;
    };
    mPublishPrototype = std::make_unique<DataMachine<PublishFields>>(
        MachineTypes::presence(), "", publishTable(MachineTypes::presence(), true));
    mCallMePublishPrototype = std::make_unique<DataMachine<PublishFields>>(
        MachineTypes::callMe(), "", publishTable(MachineTypes::callMe(), false));
}

void GUIDriver::onStatusPublish(const MachineType&, const std::string&, Machine&, const State&, const Transition&,
                                const Event* event, const State&)
{
    const auto* e = dynamic_cast<const PublishEvent*>(event);
    // Without a user agent the request is dropped here, and no failure is counted for it.
    if (!e || !mUserAgent)
        return;
    if (e->package == "callme")
    {
        WarningLog(<< "publishStatus_status_publish: " << e->text);
        mUserAgent->makeCallMe(e->text, e->importance, e->message, e->expires);
        return;
    }
    WarningLog(<< "publishStatus_status_publish: " << mPreferences->accountId());
    std::map<std::string, std::string> attributes;
    if (mPreferences->vncExecutablesPresent())
        attributes["desktopSharing"] = "1";
    // While hidden, the call status and the user's own text are withheld too, so that neither
    // contradicts the status 0 that goes out.
    const bool hidden = mStatus == 5;
    mUserAgent->publishStatus(publishedStatus(mStatus), hidden ? 0 : mCallStatus, hidden ? "Offline" : mStatusText,
                              mDisplayName, attributes);
}

void GUIDriver::onFailedPublish(const MachineType&, const std::string&, Machine& m, const State&, const Transition& t,
                                const Event* event, const State&)
{
    const auto* e = dynamic_cast<const PublishEvent*>(event);
    PublishFields* f = fieldsOf<PublishFields>(&m);
    if (!e || !f)
        return;
    // The same handler serves failed_publish and both _published transitions, so the event's code
    // tells success from failure.
    if (e->code == PublishEvent::published)
    {
        if (f->retries != 0)
            InfoLog(<< "publishStatus_" << t.name << ": failures forgotten after " << f->retries);
        f->retries = 0;
        return;
    }
    WarningLog(<< "publishStatus_failed_publish: " << e->text);
    // Failures one to three raise the count to 3; the fourth in a row finds 3 and is reported. The
    // machine enters fail in either case, so another attempt still follows after the pause.
    if (f->retries >= kPublishRetries)
    {
        mMachineSet.enqueue(new AppEvent(AppEvent::failed));
        return;
    }
    // Kept for onRetryPublish, whose time-out event carries no text of its own.
    f->lastText = e->text;
    ++f->retries;
}

void GUIDriver::onRetryPublish(const MachineType&, const std::string&, Machine& m, const State&, const Transition&,
                               const Event*, const State&)
{
    PublishFields* f = fieldsOf<PublishFields>(&m);
    const std::string text = f && !f->lastText.empty() ? f->lastText : mPreferences->accountId();
    WarningLog(<< "publishStatus_retry_publish: " << text);
    // Queued as a new event because this action still runs in fail, while status_publish is
    // accepted only in start.
    mMachineSet.enqueue(new PublishEvent(PublishEvent::publish, text));
}

} // namespace Velmar
