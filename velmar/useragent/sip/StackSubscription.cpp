// The subscription usage of the stack layer: SUBSCRIBE, its NOTIFYs and its end.

#include "velmar/useragent/sip/StackImpl.h"

#include "base/Log.h"

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {
namespace Sip {

// The stack's own subscriber answers every NOTIFY of a subscription it made
// with 200 before anyone sees it. The agent answers its NOTIFYs itself (a
// pending state, a package it does not take), so SUBSCRIBE goes out as a
// request of ours on the usage's handle: the NOTIFYs then reach us unanswered,
// and the refreshes and the unsubscribing SUBSCRIBE are ours to send.

namespace {

// Refreshed half way through the time granted, as registrations are.
std::uint64_t refreshDelayMs(unsigned long granted)
{
    return std::max<std::uint64_t>(1000, static_cast<std::uint64_t>(granted) * 500);
}

} // namespace

void Stack::Impl::onSubscription(Usage& u, nua_event_t, int status, msg_t* msg, sip_t const* sip)
{
    if (status < 200)
        return;
    HandleId id = u.id;
    if ((status == 401 || status == 407) && answerChallenge(u, status, sip))
        return;
    u.authAnswered = false;
    ClientSubscriptionHandle h(owner, id);
    auto it = subscriptionHandlers.find(u.eventType);
    ClientSubscriptionHandler* handler = it == subscriptionHandlers.end() ? nullptr : it->second;
    if (u.ending)
    {
        // The answer to our unsubscribing SUBSCRIBE: whatever it says, the
        // subscription is over on this side.
        if (handler)
            handler->onTerminated(h, status < 300 ? SipMessage() : toMessage(msg, sip));
        end(id);
        return;
    }
    if (status < 300)
    {
        // The NOTIFY tells the rest; the refresh is due half way through.
        unsigned long granted = sip && sip->sip_expires ? sip->sip_expires->ex_delta
                                                         : static_cast<unsigned long>(u.expires);
        if (granted == 0)
            return; // a fetch: the NOTIFY ends it
        if (u.refreshTimer)
            timers.erase(u.refreshTimer);
        u.refreshTimer = owner->addTimer(refreshDelayMs(granted), [this, id] {
            if (Usage* r = find(id))
            {
                r->refreshTimer = 0;
                if (!shuttingDown && !r->ending)
                    sendSubscribe(*r);
            }
        });
        return;
    }
    SipMessage m = toMessage(msg, sip);
    if (!handler)
    {
        end(id);
        return;
    }
    // An error answer to the SUBSCRIBE or to a refresh.
    if (u.gotNotify)
        handler->onRefreshRejected(h, m);
    if (!find(id))
        return;
    int seconds = -1;
    if (status != 401 && status != 407 && status != 481)
        seconds = handler->onRequestRetry(h, retryAfterOf(sip), m);
    retryOrEnd(id, seconds, [&] { handler->onTerminated(h, m); }, &Impl::sendSubscribe);
}

void Stack::Impl::sendSubscribe(Usage& u)
{
    u.authAnswered = false;
    std::string ev = u.eventType;
    std::string ex = std::to_string(u.ending ? 0 : u.expires);
    ++u.inFlight;
    // NUTAG_DIALOG(2): the request makes the dialog the NOTIFYs come in.
    nua_method(u.nh, NUTAG_METHOD("SUBSCRIBE"), NUTAG_DIALOG(2), SIPTAG_EVENT_STR(ev.c_str()),
               SIPTAG_EXPIRES_STR(ex.c_str()), TAG_END());
}

void Stack::Impl::onNotify(Usage& u, int status, msg_t* msg, sip_t const* sip)
{
    HandleId id = u.id;
    ClientSubscriptionHandle h(owner, id);
    SipMessage m = toMessage(msg, sip);
    auto it = subscriptionHandlers.find(u.eventType);
    ClientSubscriptionHandler* handler = it == subscriptionHandlers.end() ? nullptr : it->second;
    currentNotifyUsage = id;
    // The stack answers a NOTIFY that ends the subscription itself, before we
    // hear of it: a second answer would only be refused.
    currentNotifyAnswered = status >= 200;
    std::string state = sip && sip->sip_subscription_state ? lower(str(sip->sip_subscription_state->ss_substate))
                                                           : std::string("active");
    bool terminated = state == "terminated";
    // The notifier may shorten the subscription; the refresh follows it.
    if (!terminated && !u.ending && sip && sip->sip_subscription_state && sip->sip_subscription_state->ss_expires)
    {
        unsigned long left = std::strtoul(sip->sip_subscription_state->ss_expires, nullptr, 10);
        if (left > 0 && left < static_cast<unsigned long>(u.expires))
        {
            if (u.refreshTimer)
                timers.erase(u.refreshTimer);
            u.refreshTimer = owner->addTimer(refreshDelayMs(left), [this, id] {
                if (Usage* r = find(id))
                {
                    r->refreshTimer = 0;
                    if (!shuttingDown && !r->ending)
                        sendSubscribe(*r);
                }
            });
        }
    }
    // Whatever the handler does, the NOTIFY is answered and a terminated
    // subscription ends.
    auto finish = [&](int code) {
        if (Usage* again = find(id))
        {
            if (!currentNotifyAnswered)
                respond(*again, code, std::string(), HeaderList(), Contents());
            if (terminated || !handler)
                end(id);
        }
    };
    if (handler)
    {
        try
        {
            if (!u.gotNotify)
            {
                u.gotNotify = true;
                handler->onNewSubscription(h, m);
            }
            if (find(id))
            {
                if (terminated)
                {
                    if (!currentNotifyAnswered)
                        respond(*find(id), 200, std::string(), HeaderList(), Contents());
                    handler->onTerminated(h, m);
                }
                else if (state == "active")
                    handler->onUpdateActive(h, m);
                else if (state == "pending")
                    handler->onUpdatePending(h, m);
                else
                    handler->onUpdateExtension(h, m);
            }
        }
        catch (...)
        {
            try
            {
                finish(500);
            }
            catch (...)
            {
            }
            throw;
        }
    }
    finish(handler ? 200 : 489);
}

ClientSubscriptionHandle Stack::makeSubscription(const vx::NameAddr& target, const std::string& eventType,
                                                 int expires)
{
    Impl& d = *mImpl;
    d.checkRunning();
    if (hasLineBreak(eventType) || eventType.empty())
        throw UsageUseException("invalid event package", __FILE__, __LINE__);
    // The Contact of the subscription's dialog names this installation, so
    // that the notifier can tell two of the user's agents apart; the refreshes
    // carry it too.
    std::string contactText = d.contact();
    const std::string& instance = d.instanceId;
    if (!instance.empty() && isToken(instance))
        contactText += ";+sip.instance=\"<" + instance + ">\"";
    std::string toText = vx::NameAddr(target.uri()).toString();
    std::string fromText = d.defaultFrom.uri().empty() ? std::string() : d.defaultFrom.toString();
    nua_handle_t* nh = nua_handle(d.nua, nullptr, SIPTAG_TO_STR(toText.c_str()),
                                  TAG_IF(!fromText.empty(), SIPTAG_FROM_STR(fromText.c_str())),
                                  SIPTAG_CONTACT_STR(contactText.c_str()), TAG_END());
    if (!nh)
        throw UsageUseException("the SIP stack could not create a handle", __FILE__, __LINE__);
    Impl::Usage& u = d.add(Kind::Subscription, nh);
    u.target = target.uri().toString();
    u.eventType = eventType;
    u.expires = expires;
    d.sendSubscribe(u);
    return ClientSubscriptionHandle(this, u.id);
}

void ClientSubscriptionHandle::acceptUpdate(int code, const std::string& reason)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    d.respond(d.checked(mId), code, reason, HeaderList(), Contents());
}

void ClientSubscriptionHandle::rejectUpdate(int code, const std::string& reason)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    d.respond(d.checked(mId), code, reason, HeaderList(), Contents());
}

void ClientSubscriptionHandle::requestRefresh()
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    if (!u.ending)
        d.sendSubscribe(u);
}

void ClientSubscriptionHandle::end()
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    if (u.ending)
        return;
    u.ending = true;
    if (u.refreshTimer)
    {
        d.timers.erase(u.refreshTimer);
        u.refreshTimer = 0;
    }
    if (u.retryTimer)
    {
        d.timers.erase(u.retryTimer);
        u.retryTimer = 0;
    }
    d.sendSubscribe(u);
}

std::string ClientSubscriptionHandle::eventType() const
{
    return checkedStack()->mImpl->checked(mId).eventType;
}

std::string ClientSubscriptionHandle::target() const
{
    return checkedStack()->mImpl->checked(mId).target;
}

} // namespace Sip
} // namespace Velmar
