// The publication usage of the stack layer: PUBLISH, its update and its removal.

#include "velmar/useragent/sip/StackImpl.h"

#include "base/Log.h"

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {
namespace Sip {

void Stack::Impl::onPublication(Usage& u, nua_event_t e, int status, msg_t* msg, sip_t const* sip)
{
    if (status < 200)
        return;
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
        return;
    }
    if (status == 401 || status == 407)
    {
        handler->onFailure(h, m);
        end(id);
        return;
    }
    int seconds = handler->onRequestRetry(h, retryAfterOf(sip), m);
    retryOrEnd(id, seconds, [&] { handler->onFailure(h, m); }, &Impl::sendPublish);
}

void Stack::Impl::sendPublish(Usage& u)
{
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
    nua_handle_t* nh = d.newHandle(vx::NameAddr(target.uri()));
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
        d.end(id);
        throw;
    }
    return ClientPublicationHandle(this, id);
}

void ClientPublicationHandle::update(const Contents& contents)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    u.contents = contents;
    Tags tags;
    tags.addString(siptag_event_str, u.eventType);
    tags.addString(siptag_expires_str, std::to_string(u.expires));
    tags.addContents(contents);
    u.authAnswered = false;
    ++u.inFlight;
    nua_publish(u.nh, TAG_NEXT(tags.list()));
}

void ClientPublicationHandle::refresh()
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    u.authAnswered = false;
    ++u.inFlight;
    nua_publish(u.nh, TAG_END());
}

void ClientPublicationHandle::end()
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    if (u.ending)
        return;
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
