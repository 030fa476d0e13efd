// The agent's own presence (PUBLISH of "presence") and the call-me requests it
// leaves with other users (PUBLISH of "callme"), with the publication handler
// of both.

#include "velmar/useragent/UserAgent.h"

#include "base/Log.h"
#include "velmar/useragent/sip/Stack.h"

#include <arpa/inet.h>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

// Lifetime of our own presence publication only; a call-me publication lives as long as its caller
// asks.
constexpr int kPresenceExpires = 300;

// Takes IPv4 and IPv6 in text form, the latter with or without brackets: "[::1]" is cut to "::1"
// first, because inet_pton does not accept brackets. A host name gives false and is not looked up.
bool isIpLiteral(const std::string& host)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two forms; only inet_pton's result
    // counts and the bytes are dropped.
    unsigned char buf[16];
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

} // namespace

Sip::Contents UserAgent::presenceContents(const PresenceDocument& doc) const
{
    return Sip::Contents{PresenceDocument::kContentType, doc.write()};
}

// Feeds the set that onMessageArrived checks a sender's source host against. That check compares
// text, so the address is stored without brackets, and anything that is not an IP literal is
// ignored.
void UserAgent::rememberTrustedSource(const std::string& host)
{
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    if (!isIpLiteral(h) || mTrustedSources.count(h))
        return;
    InfoLog(<< mAor << " takes requests from the service at " << h);
    mTrustedSources.insert(h);
}

// Keeps three places in step: the name written into presence documents, the one in our address,
// and the default From that the stack puts on later requests. It does not publish; the new name
// reaches watchers with the next publishStatus.
void UserAgent::setDisplayName(const std::string& name)
{
    InfoLog(<< "Updated display name: " << name);
    mDisplayName = name;
    mAor.displayName(name);
    mStack->setDefaultFrom(mAor);
}

void UserAgent::publishStatus(int status, int callStatus, const std::string& note, const std::string& displayName,
                              const std::map<std::string, std::string>& attributes)
{
    // Comes before the tuple is built, which reads mDisplayName; an empty name keeps the present
    // one.
    if (!displayName.empty())
        setDisplayName(displayName);
    setUnavailable(status == 0);

    PresenceTuple t;
    t.id = mUserId;
    t.open = status != 0;
    t.contact = mAor.uri().toString();
    t.contactPriority = 0;
    t.note = note;
    t.attributes["displayName"] = mDisplayName;
    // Status 0 means unavailable: the tuple is closed and carries only the display name. With
    // status 3 and call status 1 it is open and also carries "status"="3", "callstatus"="1" and
    // the caller's attributes.
    if (status != 0)
    {
        t.attributes["status"] = std::to_string(status);
        t.attributes["callstatus"] = std::to_string(callStatus);
        // Written last, so a caller's attribute replaces a value set above under the same name.
        for (const auto& [name, value] : attributes)
            t.attributes[name] = value;
    }
    mPresenceDocument.entity = mAor.uri();
    mPresenceDocument.tuples.assign(1, t);

    // During shutdown the stored document still changes, but nothing is sent.
    if (mShuttingDown)
        return;
    // The publication is kept from its first PUBLISH on: a second status
    // before the service answered updates it instead of starting another.
    if (mPresencePublication.isValid())
    {
        mPresencePublication.update(presenceContents(mPresenceDocument));
        return;
    }
    InfoLog(<< "Publish status for " << mAor);
    mPresencePublication = mStack->makePublication(vx::NameAddr(mAor.uri()), "presence",
                                                   presenceContents(mPresenceDocument), kPresenceExpires);
}

// --- call-me requests ---------------------------------------------------------------------

void UserAgent::makeCallMe(const std::string& target, int priority, const std::string& text, int expires)
{
    InfoLog(<< "UserAgent::makeCallMe: " << target << " expires=" << expires);
    auto uri = vx::Uri::tryParse(target);
    // A lifetime of zero or less is refused along with a bad address, since in SIP an expiry of 0
    // asks for removal.
    if (!uri || uri->host().empty() || expires <= 0)
    {
        WarningLog(<< "call-me request to " << target << " not sent: "
                   << (expires <= 0 ? "no lifetime" : "not an address"));
        onCallMeFailed(target);
        return;
    }
    PresenceDocument doc;
    // The document is about the target, while the tuple's id and contact are ours: the entity says
    // who is asked to call, the tuple says whom.
    doc.entity = *uri;
    PresenceTuple t;
    t.id = mUserId;
    t.contact = mAor.uri().toString();
    t.contactPriority = 0;
    t.attributes["callme"] = text;
    t.attributes["priority"] = std::to_string(priority);
    t.attributes["expires"] = std::to_string(expires);
    doc.tuples.push_back(t);

    // One publication per target: a second request replaces the first.
    auto it = mCallMePublications.find(target);
    if (it != mCallMePublications.end() && it->second.isValid())
    {
        try
        {
            it->second.update(presenceContents(doc), expires);
            return;
        }
        catch (const Sip::UsageUseException& e)
        {
            // Being withdrawn: a new one follows it.
            InfoLog(<< "call-me request to " << target << " is being removed; sending a new one: " << e);
        }
    }
    // Reached when the target has no live publication, or when update() threw because the old one
    // is being withdrawn.
    Sip::ClientPublicationHandle h =
        mStack->makePublication(vx::NameAddr(*uri), "callme", presenceContents(doc), expires);
    mCallMePublications[target] = h;
    // The publication callbacks get only a handle, and an entry here is what tells a call-me
    // request from presence. A publication being replaced keeps its own entry until its end is
    // reported.
    mCallMeTargets[h.id()] = target;
}

// Leaves both maps alone; onCallMePublication clears them when the end is reported. An unknown or
// already ended target is ignored.
void UserAgent::cancelCallMe(const std::string& target)
{
    InfoLog(<< "UserAgent::cancelCallMe: " << target);
    auto it = mCallMePublications.find(target);
    if (it == mCallMePublications.end() || !it->second.isValid())
        return;
    // A request the service has not answered yet is withdrawn once it has.
    it->second.end();
}

std::string UserAgent::callMeTarget(Sip::ClientPublicationHandle h) const
{
    auto it = mCallMeTargets.find(h.id());
    return it == mCallMeTargets.end() ? std::string() : it->second;
}

void UserAgent::onCallMePublication(Sip::ClientPublicationHandle h, const SipMessage& response, bool success,
                                    bool removed)
{
    // A copy, so the name survives the erase from mCallMeTargets below and can still be reported.
    std::string target = callMeTarget(h);
    if (target.empty())
        target = response.to().uri().toString();
    if (success)
    {
        InfoLog(<< mAor << " Callme publish ok: " << target);
        mCallMePublications[target] = h;
        onPublishSuccess(target);
        // The same give-up time serves presence and call-me publications, so a success of either
        // clears it.
        mRetryGiveUpAt = 0;
        return;
    }
    InfoLog(<< mAor << (removed ? " publish removed: " : " publish failed: ") << response);
    auto it = mCallMePublications.find(target);
    // The map may already hold a newer publication for this target, made while this one was being
    // withdrawn; the end of the old one must not drop it.
    if (it != mCallMePublications.end() && it->second == h)
        mCallMePublications.erase(it);
    mCallMeTargets.erase(h.id());
    // A refusal is a failure: reporting it as a removal would tell the core
    // the request had gone out.
    if (removed)
        onPublishRemoved(target);
    else
        onCallMeFailed(target);
}

// --- the publication handler ----------------------------------------------------------------

void UserAgent::onSuccess(Sip::ClientPublicationHandle h, const SipMessage& response)
{
    // The call-me branch has to come first, or a call-me handle would be stored as our presence
    // publication below.
    if (mCallMeTargets.count(h.id()))
    {
        onCallMePublication(h, response, true, false);
        return;
    }
    InfoLog(<< "Presence publish ok: " << response);
    mPresencePublication = h;
    mRetryGiveUpAt = 0;
    // The core's publishing machine forgets its failures on this.
    onPublishSuccess(aorKey(mAor.uri()));
}

void UserAgent::onRemove(Sip::ClientPublicationHandle h, const SipMessage& response)
{
    if (mCallMeTargets.count(h.id()))
    {
        onCallMePublication(h, response, false, true);
        return;
    }
    // The end of our own presence is only logged; the core hears of removals for call-me requests
    // alone.
    InfoLog(<< mAor << " publish removed: " << response);
}

void UserAgent::onFailure(Sip::ClientPublicationHandle h, const SipMessage& response)
{
    if (mCallMeTargets.count(h.id()))
    {
        onCallMePublication(h, response, false, false);
        return;
    }
    InfoLog(<< mAor << " publish failed: " << response);
    onPublishFailure(aorKey(response.remoteParty().uri()));
}

// The handle and the attempt count are not consulted: presence and call-me publications follow the
// one retry decision of onRequestRetry().
int UserAgent::onRequestRetry(Sip::ClientPublicationHandle, int, const SipMessage& response)
{
    InfoLog(<< mAor << " publish failed: " << response);
    // A give-up is reported by the stack's onFailure that follows.
    return onRequestRetry();
}

} // namespace Velmar
