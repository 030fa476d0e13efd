// The publication usage of the stack layer: PUBLISH, its update and its removal.

#include "velmar/useragent/sip/StackImpl.h"

#include "base/Log.h"

// Keeps a piece of event state published at a server through one Usage per publication, which
// holds the newest body, the expiry and the request flags. makePublication creates the usage and
// sends the first PUBLISH, and the returned handle finds it again by id. An update, refresh or end
// asked for while a request is out is only flagged on the usage. onPublication takes the answers,
// tells the handler registered for the event type, and then sends what was flagged.
#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {
namespace Sip {

void Stack::Impl::onPublication(Usage& u, nua_event_t e, int status, msg_t* msg, sip_t const* sip)
{
    if (status < 200)
        return;
    // The id is copied because a handler call below may end the usage, after which u must not be
    // touched.
    HandleId id = u.id;
    if ((status == 401 || status == 407) && answerChallenge(u, status, sip))
        return;
    u.authAnswered = false;
    SipMessage m = toMessage(msg, sip);
    ClientPublicationHandle h(owner, id);
    auto it = publicationHandlers.find(u.eventType);
    ClientPublicationHandler* handler = it == publicationHandlers.end() ? nullptr : it->second;
    if (!handler)
    {
        end(id);
        return;
    }
    if (e == nua_r_unpublish)
    {
        // Whatever the answer, the publication is gone on this side.
        handler->onRemove(h, m);
        end(id);
        return;
    }
    if (status < 300)
    {
        handler->onSuccess(h, m);
        // What was asked for while this PUBLISH was out goes now.
        Usage* again = find(id);
        if (!again || again->inFlight > 0)
            return;
        if (again->endPending)
        {
            // Removal wins over a waiting update: both flags are dropped, as a new body would be
            // withdrawn at once.
            again->endPending = again->updatePending = false;
            again->ending = true;
            ++again->inFlight;
            nua_unpublish(again->nh, TAG_END());
        }
        else if (again->updatePending)
        {
            again->updatePending = false;
            sendPublish(*again);
        }
        return;
    }
    // Reached only when answerChallenge declined the challenge, so the handler is not asked about
    // a retry.
    if (status == 401 || status == 407)
    {
        handler->onFailure(h, m);
        end(id);
        return;
    }
    int seconds = handler->onRequestRetry(h, retryAfterOf(sip), m);
    retryOrEnd(id, seconds, [&] { handler->onFailure(h, m); }, &Impl::sendPublish);
}

// Builds the request wholly from the usage, so a direct update, a deferred one and a retry all
// carry the latest body and expiry.
void Stack::Impl::sendPublish(Usage& u)
{
    // The body sent is the newest; nothing is left waiting.
    u.updatePending = false;
    Tags tags;
    tags.addString(siptag_event_str, u.eventType);
    tags.addString(siptag_expires_str, std::to_string(u.expires));
    tags.addContents(u.contents);
    u.authAnswered = false;
    ++u.inFlight;
    nua_publish(u.nh, TAG_NEXT(tags.list()));
}

ClientPublicationHandle Stack::makePublication(const vx::NameAddr& target, const std::string& eventType,
                                               const Contents& contents, int expires)
{
    Impl& d = *mImpl;
    d.checkRunning();
    // A publication names no display names, in To or in From.
    std::string toText = vx::NameAddr(target.uri()).toString();
    std::string fromText = d.defaultFrom.uri().empty() ? std::string() : vx::NameAddr(d.defaultFrom.uri()).toString();
    std::string contactText = d.contact();
    nua_handle_t* nh = nua_handle(d.nua, nullptr, SIPTAG_TO_STR(toText.c_str()),
                                  TAG_IF(!fromText.empty(), SIPTAG_FROM_STR(fromText.c_str())),
                                  SIPTAG_CONTACT_STR(contactText.c_str()), TAG_END());
    if (!nh)
        throw UsageUseException("the SIP stack could not create a handle", __FILE__, __LINE__);
    Impl::Usage& u = d.add(Kind::Publication, nh);
    u.target = target.uri().toString();
    u.eventType = eventType;
    u.contents = contents;
    u.expires = expires;
    HandleId id = u.id;
    try
    {
        Tags tags;
        tags.addString(siptag_event_str, eventType);
        tags.addString(siptag_expires_str, std::to_string(expires));
        tags.addContents(contents);
        ++u.inFlight;
        nua_publish(nh, TAG_NEXT(tags.list()));
    }
    catch (...)
    {
        // The usage was already added, so it is ended here before the caller sees the exception.
        d.end(id);
        throw;
    }
    return ClientPublicationHandle(this, id);
}

void ClientPublicationHandle::update(const Contents& contents, int expires)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    if (u.ending || u.endPending)
        throw UsageUseException("the publication is being removed", __FILE__, __LINE__);
    u.contents = contents;
    // Zero or a negative value keeps the earlier expiry: after 3600, an update with 0 still asks
    // for 3600.
    if (expires > 0)
        u.expires = expires;
    if (u.inFlight > 0)
    {
        // Updates made meanwhile collapse into one: if B and then C arrive while A is out, only C
        // is sent.
        u.updatePending = true;
        return;
    }
    d.sendPublish(u);
}

void ClientPublicationHandle::refresh()
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    if (u.inFlight > 0)
    {
        // A deferred refresh goes out through sendPublish with the full stored body, whereas the
        // direct one below passes no tags.
        u.updatePending = true;
        return;
    }
    u.authAnswered = false;
    ++u.inFlight;
    nua_publish(u.nh, TAG_END());
}

// Calling this again is harmless. The usage outlives the call until the final answer to the
// unpublish reaches onPublication, and update throws from here on.
void ClientPublicationHandle::end()
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    if (u.ending || u.endPending)
        return;
    if (u.inFlight > 0)
    {
        u.endPending = true;
        return;
    }
    u.ending = true;
    u.authAnswered = false;
    ++u.inFlight;
    nua_unpublish(u.nh, TAG_END());
}

std::string ClientPublicationHandle::eventType() const
{
    return checkedStack()->mImpl->checked(mId).eventType;
}

} // namespace Sip
} // namespace Velmar
