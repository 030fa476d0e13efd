// Subscriptions: the buddy list's and single buddies' presence, the own
// address (profile version), the call-me requests left for the user, and
// message summaries; the NOTIFYs they bring and how they end.

#include "velmar/useragent/UserAgent.h"

#include "base/Log.h"
#include "base/Strings.h"
#include "velmar/useragent/sip/Stack.h"

#include <algorithm>
#include <cctype>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

constexpr int kSubscriptionExpires = 3600;
// Pause before subscribing again when the notifier ended a subscription on
// probation or gave up and named no time of its own.
constexpr int kResubscribePauseSeconds = 20;

// A decimal integer as presence attributes carry it: leading white space and
// one minus sign allowed, reading stops at the first other character, and a
// text without digits reads as 0.
int attributeNumber(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    // Only a minus sign is taken: "+5" stops at its first character and reads as 0.
    if (i < text.size() && text[i] == '-')
    {
        negative = true;
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    {
        value = value * 10 + (text[i] - '0');
        // Clamped at each digit, so value never grows enough to overflow on the next
        // multiplication: "99999999999" reads as 2147483647, and with a minus sign as -2147483647.
        if (value > 2147483647LL)
            value = 2147483647LL;
    }
    return static_cast<int>(negative ? -value : value);
}

std::string trimmed(std::string s)
{
    std::size_t b = s.find_first_not_of(" \t");
    // Text of nothing but spaces and tabs ends here; substr would throw if it were given npos as
    // its start.
    if (b == std::string::npos)
        return std::string();
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string lowered(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The package a NOTIFY names in its Event header, without parameters.
std::string eventOf(const SipMessage& msg)
{
    // A missing header reads as empty text, which matches no event subscribed to here, so
    // onUpdateActive drops that NOTIFY. " Presence;id=7" gives "presence"; without a semicolon
    // find returns npos and the whole value is taken.
    std::string value = msg.header("Event").value_or(std::string());
    return lowered(trimmed(value.substr(0, value.find(';'))));
}

// A parameter of the Subscription-State header ("reason", "retry-after").
std::string stateParam(const SipMessage& msg, const std::string& name)
{
    std::string value = msg.header("Subscription-State").value_or(std::string());
    // The search starts at the first semicolon, so the state itself is never taken for a
    // parameter. With "terminated; reason=Probation;retry-after=30", asking for "reason" gives
    // "probation" and "retry-after" gives "30".
    std::size_t pos = value.find(';');
    while (pos != std::string::npos)
    {
        std::size_t next = value.find(';', pos + 1);
        std::string item = trimmed(value.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        std::size_t eq = item.find('=');
        // A parameter without "=" yields empty text, the same as one that is absent, so callers
        // cannot tell the two apart.
        if (vx::iequals(trimmed(item.substr(0, eq)), name))
            return eq == std::string::npos ? std::string() : lowered(trimmed(item.substr(eq + 1)));
        pos = next;
    }
    return std::string();
}

} // namespace

// --- operations ------------------------------------------------------------------------------

bool UserAgent::isBuddyList(const SubscriptionInfo& info) const
{
    // The kind is tested along with the key, so a message-summary subscription to the same address
    // is not taken for the buddy list.
    return info.kind == SubscriptionKind::Presence && info.key == aorKey(buddiesUri());
}

// The pointer leads into mSubscriptionInfo and dies with its record. startSubscription and
// forgetSubscription both erase records, so a caller that goes on to either, or to callbacks, must
// copy the record first.
const UserAgent::SubscriptionInfo* UserAgent::subscriptionInfo(const Sip::Handle& h) const
{
    auto it = mSubscriptionInfo.find(h.id());
    return it == mSubscriptionInfo.end() ? nullptr : &it->second;
}

// Makes the subscription, files the handle in the slot of its kind, and stores a record under the
// handle's id, by which later NOTIFYs find their kind and key. It does not look for a live
// subscription: an older handle in the slot is overwritten without being ended, so callers check
// first.
Sip::ClientSubscriptionHandle UserAgent::startSubscription(SubscriptionKind kind, const vx::Uri& target,
                                                           const std::string& event)
{
    // Records of subscriptions the stack ended on its own go first.
    for (auto it = mSubscriptionInfo.begin(); it != mSubscriptionInfo.end();)
        it = it->second.handle.isValid() ? std::next(it) : mSubscriptionInfo.erase(it);
    Sip::ClientSubscriptionHandle h = mStack->makeSubscription(vx::NameAddr(target), event, kSubscriptionExpires);
    SubscriptionInfo info{kind, aorKey(target), target, event, h};
    switch (kind)
    {
    case SubscriptionKind::Presence: mPresenceSubscriptions[info.key] = h; break;
    case SubscriptionKind::Self: mSelfSubscription = h; break;
    case SubscriptionKind::CallMes: mCallMeSubscription = h; break;
    // The caller files this handle itself, because its map is keyed by the target text and not by
    // info.key.
    case SubscriptionKind::MessageSummary: break;
    }
    // Stays after the switch, which still reads info.key; the move empties info.
    mSubscriptionInfo[h.id()] = std::move(info);
    return h;
}

// True means only that the request was started; a refusal comes later through onTerminated. False
// covers a bad address, a live subscription to the same address, and shutdown.
bool UserAgent::subscribe(const std::string& aor)
{
    auto uri = vx::Uri::tryParse(aor);
    if (!uri || uri->host().empty())
    {
        WarningLog(<< "subscribe(" << aor << ") failed: not an address");
        return false;
    }
    // Recorded when sent: a second subscribe before the first NOTIFY would
    // otherwise make a second subscription to the same presence.
    auto it = mPresenceSubscriptions.find(aorKey(*uri));
    // A stale handle does not block the call: startSubscription replaces it under the same key.
    if (it != mPresenceSubscriptions.end() && it->second.isValid())
        return false;
    if (mShuttingDown)
        return false;
    WarningLog(<< "subscribe(" << aor << ")");
    startSubscription(SubscriptionKind::Presence, *uri, "presence");
    return true;
}

void UserAgent::subscribeBuddyList()
{
    // Passing through subscribe puts the list in mPresenceSubscriptions among the single buddies;
    // only isBuddyList tells it apart afterwards.
    subscribe(buddiesUri().toString());
}

void UserAgent::subscribeSelf()
{
    WarningLog(<< "subscribeSelf(" << mAor << ")");
    if (mSelfSubscription.isValid() || mShuttingDown)
        return;
    vx::Uri target = mAor.uri();
    // The parameter is set on a copy, so mAor stays as it is. The record keeps this target, and
    // resubscribe therefore sends the parameter again.
    target.param("buddies", "");
    startSubscription(SubscriptionKind::Self, target, "presence");
}

void UserAgent::subscribeCallMes()
{
    if (mCallMeSubscription.isValid() || mShuttingDown)
        return;
    // The target is the user's own address, so it is the event and the kind, not the address, that
    // set this subscription apart from others to that address.
    startSubscription(SubscriptionKind::CallMes, mAor.uri(), "callme");
}

// Entries are keyed by the exact text passed in, unlike presence, which uses aorKey. Two spellings
// of one address make two subscriptions, and unsubscribeMessageSummary needs the same spelling.
bool UserAgent::subscribeMessageSummary(const std::string& target)
{
    auto it = mMessageSummarySubscriptions.find(target);
    if (it != mMessageSummarySubscriptions.end() && it->second.isValid())
        return false;
    auto uri = vx::Uri::tryParse(target);
    if (!uri || uri->host().empty() || mShuttingDown)
    {
        WarningLog(<< "subscribeMessageSummary(" << target << ") failed");
        return false;
    }
    mMessageSummarySubscriptions[target] =
        startSubscription(SubscriptionKind::MessageSummary, *uri, "message-summary");
    return true;
}

bool UserAgent::unsubscribeMessageSummary(const std::string& target)
{
    auto it = mMessageSummarySubscriptions.find(target);
    if (it == mMessageSummarySubscriptions.end())
        return false;
    // Copied because the erase below destroys the map's own handle. The entry goes before end(),
    // so anything that end() sets off finds the map already up to date.
    Sip::ClientSubscriptionHandle h = it->second;
    mMessageSummarySubscriptions.erase(it);
    // Forgetting the target is not enough: the subscription itself ends.
    if (h.isValid())
        h.end();
    return true;
}

bool UserAgent::unsubscribe(const std::string& aor)
{
    auto uri = vx::Uri::tryParse(aor);
    // An address that cannot be parsed is treated like one never subscribed to: both end in the
    // failure below.
    auto it = uri ? mPresenceSubscriptions.find(aorKey(*uri)) : mPresenceSubscriptions.end();
    if (it == mPresenceSubscriptions.end())
    {
        WarningLog(<< "unsubscribe(" << aor << ") failed!");
        return false;
    }
    WarningLog(<< "unsubscribe(" << aor << ")");
    Sip::ClientSubscriptionHandle h = it->second;
    mPresenceSubscriptions.erase(it);
    if (h.isValid())
        h.end();
    // This lookup uses the text as passed, not aorKey, and is reached only when a presence
    // subscription was found. The publication is ended, but its entry stays in the map.
    auto callMe = mCallMePublications.find(aor);
    if (callMe != mCallMePublications.end() && callMe->second.isValid())
        callMe->second.end();
    return true;
}

void UserAgent::unsubscribeAll()
{
    // Each round starts again from begin() instead of advancing an iterator, so a change to the
    // map during end() cannot leave the loop with an invalid one. The buddy list is in this map
    // and ends too; the self, call-me and message-summary subscriptions are left alone.
    while (!mPresenceSubscriptions.empty())
    {
        auto it = mPresenceSubscriptions.begin();
        Sip::ClientSubscriptionHandle h = it->second;
        mPresenceSubscriptions.erase(it);
        if (h.isValid())
            h.end();
    }
}

// Returns the aorKey form of each address, not the text given to subscribe, and includes the buddy
// list's own key while that is subscribed.
void UserAgent::subscribedBuddies(std::list<std::string>& out)
{
    out.clear();
    for (const auto& [key, h] : mPresenceSubscriptions)
        out.push_back(key);
}

void UserAgent::resubscribe(const SubscriptionInfo& info, int seconds)
{
    // The record is captured by value: onTerminated has already erased the stored one, and a timer
    // may run this much later.
    auto again = [this, info] {
        // Shutdown and live handles are tested when the lambda runs, not when it is scheduled,
        // because either may have changed during the pause. Without the handle tests, a
        // subscription made meanwhile would be doubled.
        if (mShuttingDown)
            return;
        switch (info.kind)
        {
        case SubscriptionKind::Presence: {
            auto it = mPresenceSubscriptions.find(info.key);
            if (it == mPresenceSubscriptions.end() || !it->second.isValid())
                startSubscription(info.kind, info.target, info.event);
            break;
        }
        case SubscriptionKind::Self:
            if (!mSelfSubscription.isValid())
                startSubscription(info.kind, info.target, info.event);
            break;
        case SubscriptionKind::CallMes:
            if (!mCallMeSubscription.isValid())
                startSubscription(info.kind, info.target, info.event);
            break;
        case SubscriptionKind::MessageSummary:
            break;
        }
    };
    // With no pause the new subscription starts within this call. Otherwise seconds become
    // milliseconds, 20 giving 20000; the cast comes before the multiplication so that a large
    // retry-after does not overflow an int.
    if (seconds <= 0)
        again();
    else
        mStack->addTimer(static_cast<std::uint64_t>(seconds) * 1000, again);
}

// Removes every trace of a handle. The argument must not refer to an entry of these containers,
// since h is still read after the entries are erased; onTerminated passes its own copy.
void UserAgent::forgetSubscription(const Sip::ClientSubscriptionHandle& h)
{
    mSubscriptions.remove(h);
    // Matched by handle and not by key, so a newer subscription already filed under the same key
    // survives the end of the older one. The two single slots below follow the same rule.
    for (auto it = mPresenceSubscriptions.begin(); it != mPresenceSubscriptions.end();)
        it = it->second == h ? mPresenceSubscriptions.erase(it) : std::next(it);
    for (auto it = mMessageSummarySubscriptions.begin(); it != mMessageSummarySubscriptions.end();)
        it = it->second == h ? mMessageSummarySubscriptions.erase(it) : std::next(it);
    if (mSelfSubscription == h)
        mSelfSubscription = Sip::ClientSubscriptionHandle();
    if (mCallMeSubscription == h)
        mCallMeSubscription = Sip::ClientSubscriptionHandle();
    mSubscriptionInfo.erase(h.id());
}

void UserAgent::continueShutdownWhenUnsubscribed()
{
    // Called after each ended subscription, but goes on only once, and only when the last handle
    // in mSubscriptions is gone. onNewSubscription fills that list, so a subscription that never
    // got that far does not hold up shutdown.
    if (!mShuttingDown || !mSubscriptions.empty() || mUnregisterAsked)
        return;
    InfoLog(<< "removing registration binding");
    // Set before the calls below, so that a termination they bring about does not start this step
    // again.
    mUnregisterAsked = true;
    if (mRegistration.isValid())
        stopRegistering();
    else
        mStack->shutdown(this);
}

// --- what NOTIFYs bring -------------------------------------------------------------------

IUserAgent::Buddy UserAgent::buddyFromTuple(const vx::Uri& entity, const PresenceTuple& tuple) const
{
    // The buddy is the document's entity, which the subscription vouches for;
    // a tuple's contact is whatever the publisher wrote.
    Buddy b;
    // Only user, host and port are taken over, so other parts of the entity, such as parameters,
    // do not reach the buddy's address.
    b.address.scheme("sip").user(entity.user()).host(entity.host()).port(entity.port());
    b.displayName = "Unknown";
    b.status = 0;
    b.callStatus = 0;
    b.textStatus = tuple.note;
    b.otherText = "Unknown";
    b.friendship = 0;
    b.flags = 0;
    if (tuple.has("callstatus"))
        b.callStatus = attributeNumber(tuple.attribute("callstatus"));
    if (tuple.has("status"))
        b.status = attributeNumber(tuple.attribute("status"));
    // Any value but "0" switches the flag on, even an empty one; a missing attribute leaves it
    // off.
    if (tuple.has("callForwarding") && tuple.attribute("callForwarding") != "0")
        b.setCallForwarding(true);
    if (tuple.has("desktopSharing") && tuple.attribute("desktopSharing") != "0")
        b.setDesktopSharing(true);
    // Only status 2 is refined by the note, which must match exactly: with "Do Not Disturb" it
    // becomes 6, with any other text it stays 2.
    if (b.status == 2)
    {
        if (tuple.note == "Away from Desk")
            b.status = 3;
        else if (tuple.note == "Do Not Disturb")
            b.status = 6;
    }
    // Runs after the note has been compared, and uses the refined status: no note and status 0
    // gives "Offline", any other status "Unknown".
    if (b.textStatus.empty())
        b.textStatus = b.status != 0 ? "Unknown" : "Offline";
    if (tuple.has("displayName"))
        b.displayName = tuple.attribute("displayName");
    return b;
}

// Sorts a document by its entity: the user's own yields at most a profile version, anyone else's
// becomes a buddy update if the subscription may speak for that address. Only the first tuple is
// read in both cases.
void UserAgent::onPresenceUpdate(const SubscriptionInfo& info, const PresenceDocument& doc)
{
    // Both uses of front() below depend on this check.
    if (doc.tuples.empty())
        return;
    const std::string entityKey = aorKey(doc.entity);
    if (!doc.entity.host().empty() && entityKey == aorKey(mAor.uri()))
    {
        // The user's own document: only the service's subscriptions carry it.
        if (info.kind != SubscriptionKind::Self && !isBuddyList(info))
        {
            WarningLog(<< "own presence on the subscription to " << info.key << " ignored");
            return;
        }
        const PresenceTuple& t = doc.tuples.front();
        if (t.id == "ProfileVersion" && t.has("profileVersion"))
        {
            const std::string version = t.attribute("profileVersion");
            InfoLog(<< mAor << "onBuddyProfileVersion(" << version << ")");
            onProfileVersion(version, std::string());
        }
        // The user's own document stops here even without a profile version, so the user never
        // shows up as a buddy.
        return;
    }
    // Whose presence this is, the subscription decides: the address
    // subscribed to, or for the buddy list any address of the domain.
    bool vouched = false;
    // A self subscription matches neither branch and so cannot report a buddy. For the list, host
    // and port must equal those of buddiesUri() and a user part is required.
    if (isBuddyList(info))
        vouched = !doc.entity.user().empty() && vx::iequals(doc.entity.host(), buddiesUri().host()) &&
                  doc.entity.port() == buddiesUri().port();
    else if (info.kind == SubscriptionKind::Presence)
        vouched = entityKey == info.key;
    if (!vouched)
    {
        WarningLog(<< "presence of " << doc.entity << " on the subscription to " << info.key << " ignored");
        return;
    }
    Buddy buddy = buddyFromTuple(doc.entity, doc.tuples.front());
    InfoLog(<< "Buddy presence update: " << buddy);
    onBuddyPresence(buddy);
}

void UserAgent::onCallMeListUpdate(const PresenceDocument& doc)
{
    // The set is built afresh from each document and passed on whole, so a document without usable
    // requests delivers an empty set.
    std::set<CallMe> callMes;
    for (const PresenceTuple& t : doc.tuples)
    {
        CallMe c(t.contact, t.attribute("callme"), attributeNumber(t.attribute("priority", "0")),
                 attributeNumber(t.attribute("expires", "0")));
        if (c.address.host().empty())
        {
            InfoLog(<< "call-me request without an address left out: " << t.contact);
            continue;
        }
        // The first request of an address counts; later ones are left out.
        callMes.insert(c);
    }
    InfoLog(<< "CALLME update: " << callMes);
    onCallMes(callMes);
}

// --- the subscription handler ----------------------------------------------------------------

void UserAgent::onRefreshRejected(Sip::ClientSubscriptionHandle, const SipMessage& response)
{
    InfoLog(<< "Subscribe refresh rejected: " << response);
}

void UserAgent::onUpdatePending(Sip::ClientSubscriptionHandle h, const SipMessage&)
{
    WarningLog(<< "onUpdatePending - do nothing, replied with rejectUpdate");
    h.rejectUpdate(400);
}

void UserAgent::onUpdateActive(Sip::ClientSubscriptionHandle h, const SipMessage& notify)
{
    // A copy: the callbacks below may start or end subscriptions.
    const SubscriptionInfo* found = subscriptionInfo(h);
    // The empty record is never acted on: the check of found below returns first.
    const SubscriptionInfo info = found ? *found : SubscriptionInfo();
    const std::string event = eventOf(notify);
    // Accepted before the content is looked at, so a NOTIFY that is ignored or cannot be read is
    // still answered with 200. From here on found is only compared with null, never followed, as
    // its record may be gone.
    h.acceptUpdate(200);
    if (!found || notify.contentType() != PresenceDocument::kContentType)
        return;
    // The event must be the one subscribed to; otherwise a call-me subscription could deliver
    // presence, or the reverse.
    if (event != info.event)
    {
        WarningLog(<< "NOTIFY of " << event << " on the subscription to " << info.event << " of " << info.key
                   << " ignored");
        return;
    }
    std::string error;
    std::optional<PresenceDocument> doc = PresenceDocument::parse(notify.body(), &error);
    if (!doc)
    {
        InfoLog(<< "presence document of " << info.key << " not read: " << error);
        return;
    }
    if (event == "presence")
        onPresenceUpdate(info, *doc);
    else if (event == "callme")
        onCallMeListUpdate(*doc);
}

void UserAgent::onUpdateExtension(Sip::ClientSubscriptionHandle h, const SipMessage&)
{
    WarningLog(<< "onUpdateExtension - do nothing, replied with rejectUpdate");
    h.rejectUpdate(400);
}

int UserAgent::onRequestRetry(Sip::ClientSubscriptionHandle, int, const SipMessage& response)
{
    InfoLog(<< mAor << " subscribe failed: " << response);
    // A give-up reaches onTerminated with the response.
    return onRequestRetry();
}

// A request here is the notifier's final NOTIFY, whose reason decides between subscribing again at
// once, after a pause, or reporting the end. A response is an error answer and is always reported.
void UserAgent::onTerminated(Sip::ClientSubscriptionHandle h, const SipMessage& msg)
{
    const SubscriptionInfo* found = subscriptionInfo(h);
    const bool known = found != nullptr;
    // Record and list membership are both read before forgetSubscription, which erases them.
    const SubscriptionInfo info = known ? *found : SubscriptionInfo();
    const bool listed = std::find(mSubscriptions.begin(), mSubscriptions.end(), h) != mSubscriptions.end();
    // Whatever ended it, and with or without a document, the handle goes.
    forgetSubscription(h);

    // The suffix lets the receiver tell the end of the call-me subscription from that of a
    // presence subscription to the same address. Without a record, the message's remote party
    // supplies the key.
    const std::string key =
        (known ? info.key : aorKey(msg.remoteParty().uri())) + (info.kind == SubscriptionKind::CallMes ? ";callme" : "");
    if (msg.isRequest())
    {
        InfoLog(<< "Subscription ended: " << msg);
        if (!listed)
            WarningLog(<< "removing a nonexist subscription handler " << h.id());
        if (!mShuttingDown && known && info.kind != SubscriptionKind::MessageSummary)
        {
            const std::string reason = stateParam(msg, "reason");
            // No reason at all counts like "deactivated": the subscription is made again without a
            // pause.
            if (reason.empty() || reason == "deactivated" || reason == "timeout")
            {
                WarningLog(<< "DUM isn't shutting down, must resubscribe the target!");
                resubscribe(info, 0);
            }
            else if (reason == "probation" || reason == "giveup")
            {
                // A missing or unreadable retry-after reads as 0 and falls back to the fixed
                // pause: "probation;retry-after=60" waits 60 seconds, plain "probation" 20.
                const int after = attributeNumber(stateParam(msg, "retry-after"));
                InfoLog(<< "subscribing to " << info.key << " again in "
                        << (after > 0 ? after : kResubscribePauseSeconds) << " s (" << reason << ")");
                resubscribe(info, after > 0 ? after : kResubscribePauseSeconds);
            }
            else
            {
                // Refused for good ("rejected", "noresource" ...): asking again
                // at once would only be refused again, in a loop.
                WarningLog(<< "Subscription to " << key << " ended by the notifier: " << reason);
                onSubscriptionTerminated(key);
            }
        }
    }
    else if (msg.isResponse())
    {
        WarningLog(<< "Subscription to " << key << " terminated by error response " << msg.statusCode());
        onSubscriptionTerminated(key);
    }
    // Must follow forgetSubscription, which takes the handle out of the list that this call tests
    // for emptiness.
    continueShutdownWhenUnsubscribed();
}

void UserAgent::onNewSubscription(Sip::ClientSubscriptionHandle h, const SipMessage&)
{
    // Each handle is listed once, however often this is called for it.
    if (std::find(mSubscriptions.begin(), mSubscriptions.end(), h) == mSubscriptions.end())
        mSubscriptions.push_back(h);
    if (const SubscriptionInfo* info = subscriptionInfo(h))
        InfoLog(<< aorKey(mAor.uri()) << " New subscription for: " << info->key);
    mRetryGiveUpAt = 0;
}

} // namespace Velmar
