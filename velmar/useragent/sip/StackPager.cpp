// The pager usage of the stack layer: MESSAGEs to one target and their outcome.

#include "velmar/useragent/sip/StackImpl.h"

#include "base/Log.h"

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {
namespace Sip {

void Stack::Impl::onPager(Usage& u, int status, msg_t* msg, sip_t const* sip)
{
    if (status < 200)
        return;
    if ((status == 401 || status == 407) && answerChallenge(u, status, sip))
        return;
    u.authAnswered = false;
    Contents sent;
    if (!u.sentPages.empty())
    {
        sent = std::move(u.sentPages.front());
        u.sentPages.pop_front();
    }
    ClientPagerMessageHandle h(owner, u.id);
    SipMessage m = toMessage(msg, sip);
    if (!clientPagerHandler)
        return;
    if (status < 300)
        clientPagerHandler->onSuccess(h, m);
    else
        clientPagerHandler->onFailure(h, m, sent);
}

ClientPagerMessageHandle Stack::makePagerMessage(const vx::NameAddr& target)
{
    Impl& d = *mImpl;
    d.checkRunning();
    nua_handle_t* nh = d.newHandle(vx::NameAddr(target.uri()));
    Impl::Usage& u = d.add(Kind::Pager, nh);
    u.target = target.uri().toString();
    return ClientPagerMessageHandle(this, u.id);
}

void ClientPagerMessageHandle::page(const Contents& contents)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    Tags tags;
    tags.addContents(contents);
    u.authAnswered = false;
    u.sentPages.push_back(contents);
    ++u.inFlight;
    nua_message(u.nh, TAG_NEXT(tags.list()));
}

void ClientPagerMessageHandle::end()
{
    checkedStack()->mImpl->end(mId);
}

} // namespace Sip
} // namespace Velmar
