// The registration usage of the stack layer: REGISTER, its refresh and its removal.

#include "velmar/useragent/sip/StackImpl.h"

#include "base/Log.h"

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {
namespace Sip {

// Registrations are sent as plain REGISTER requests and refreshed by our own
// timer rather than by the stack's registration usage: that usage removes the
// binding (Expires: 0) as soon as one refresh fails, which would leave the user
// unreachable for the whole time the refresh is being retried.
void Stack::Impl::sendRegister(Usage& u)
{
    if (u.inFlight > 0)
    {
        u.registerQueued = true;
        return;
    }
    u.registerQueued = false;
    u.removalSent = u.removing;
    Tags tags;
    tags.addString(nutag_method, "REGISTER");
    // Each REGISTER stands alone: no dialog, so no To tag carried over from
    // the last answer (the registrar would take it for a request in a dialog).
    tags.add(NUTAG_DIALOG(0));
    tags.addString(nutag_url, u.registrar);
    tags.addString(siptag_call_id_str, u.callId);
    tags.addString(siptag_expires_str, u.removing ? std::string("0") : std::to_string(u.expires));
    tags.addHeaders(u.extraHeaders);
    u.authAnswered = false;
    ++u.inFlight;
    nua_method(u.nh, TAG_NEXT(tags.list()));
}

void Stack::Impl::cancelRegistrationTimers(Usage& u)
{
    if (u.retryTimer)
        timers.erase(u.retryTimer);
    if (u.refreshTimer)
        timers.erase(u.refreshTimer);
    u.retryTimer = 0;
    u.refreshTimer = 0;
}

namespace {

// Seconds the registrar granted to `contact`: the expires parameter of its entry
// in the answer, else the answer's Expires, else what was asked for.
int grantedExpiry(sip_t const* sip, const std::string& contact, int asked)
{
    auto wanted = vx::NameAddr::tryParse(contact);
    if (sip && wanted)
    {
        for (sip_contact_t const* m = sip->sip_contact; m; m = m->m_next)
        {
            char buf[512];
            if (url_e(buf, sizeof buf, m->m_url) < 0)
                continue;
            auto uri = vx::Uri::tryParse(buf);
            if (!uri || *uri != wanted->uri() || !m->m_expires)
                continue;
            return std::atoi(m->m_expires);
        }
    }
    if (sip && sip->sip_expires)
        return static_cast<int>(sip->sip_expires->ex_delta);
    return asked;
}

// A refresh half way through the granted time leaves the binding in place for
// the whole retry window should the refresh fail.
std::uint64_t refreshDelayMs(int granted)
{
    return std::max<std::uint64_t>(1000, static_cast<std::uint64_t>(granted) * 500);
}

} // namespace

void Stack::Impl::onRegistration(Usage& u, int status, msg_t* msg, sip_t const* sip)
{
    if (status < 200)
        return;
    HandleId id = u.id;
    ClientRegistrationHandle h(owner, id);
    if ((status == 401 || status == 407) && answerChallenge(u, status, sip))
        return;
    u.authAnswered = false;
    SipMessage m = toMessage(msg, sip);
    ClientRegistrationHandler* handler = registrationHandler;
    if (!handler)
    {
        end(id);
        return;
    }
    // A REGISTER asked for meanwhile supersedes what this answer would start.
    auto sendQueued = [&] {
        Usage* again = find(id);
        if (!again || !again->registerQueued)
            return false;
        cancelRegistrationTimers(*again);
        sendRegister(*again);
        return true;
    };
    if (u.removalSent)
    {
        if (status < 300)
        {
            bool stop = u.stopAfterRemove;
            u.removing = false;
            handler->onRemoved(h, m);
            if (stop)
                end(id);
            else
                sendQueued();
            return;
        }
        // A removal that failed: no retry.
        handler->onFailure(h, m);
        end(id);
        return;
    }
    if (status < 300)
    {
        cancelRegistrationTimers(u);
        int granted = grantedExpiry(sip, contact(), u.expires);
        if (granted > 0)
            u.refreshTimer = owner->addTimer(refreshDelayMs(granted), [this, id] {
                if (Usage* r = find(id))
                {
                    r->refreshTimer = 0;
                    if (!shuttingDown)
                        sendRegister(*r);
                }
            });
        handler->onSuccess(h, m);
        sendQueued();
        return;
    }
    if (sendQueued())
        return; // what was asked for meanwhile replaces the retry
    if (status == 401 || status == 407)
    {
        // A challenge we could not meet: no retry.
        handler->onFailure(h, m);
        end(id);
        return;
    }
    if (status == 423 && sip && sip->sip_min_expires &&
        sip->sip_min_expires->me_delta > static_cast<unsigned long>(u.expires))
    {
        // The registrar wants a longer registration: ask again at once.
        u.expires = static_cast<int>(std::min<unsigned long>(sip->sip_min_expires->me_delta, 86400));
        sendRegister(u);
        return;
    }
    // The binding the registrar holds stays until it expires; only the
    // refresh is tried again.
    cancelRegistrationTimers(u);
    int seconds = handler->onRequestRetry(h, retryAfterOf(sip), m);
    retryOrEnd(id, seconds, [&] { handler->onFailure(h, m); }, &Impl::sendRegister);
}

ClientRegistrationHandle Stack::makeRegistration(const vx::NameAddr& aor, int expires, const HeaderList& extraHeaders)
{
    Impl& d = *mImpl;
    d.checkRunning();
    vx::NameAddr to(aor.uri());
    nua_handle_t* nh = d.newHandle(to);
    Impl::Usage& u = d.add(Kind::Registration, nh);
    u.target = aor.uri().toString();
    u.expires = expires;
    u.extraHeaders = extraHeaders;
    vx::Uri registrar;
    registrar.scheme(aor.uri().scheme().empty() ? "sip" : aor.uri().scheme());
    registrar.host(aor.uri().host());
    registrar.port(aor.uri().port());
    u.registrar = registrar.toString();
    u.callId = randomHex(16) + "@" + d.localAddress;
    HandleId id = u.id;
    try
    {
        d.sendRegister(u);
    }
    catch (...)
    {
        d.end(id);
        throw;
    }
    return ClientRegistrationHandle(this, id);
}

void ClientRegistrationHandle::requestRefresh()
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    d.cancelRegistrationTimers(u);
    d.sendRegister(u);
}

void ClientRegistrationHandle::removeMyBindings(bool stopRegistering)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    d.cancelRegistrationTimers(u);
    u.removing = true;
    u.stopAfterRemove = stopRegistering;
    d.sendRegister(u);
}

void ClientRegistrationHandle::end()
{
    checkedStack()->mImpl->end(mId);
}

} // namespace Sip
} // namespace Velmar
