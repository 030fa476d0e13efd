// The pager usage of the stack layer: MESSAGEs to one target and their outcome.
// One MESSAGE of a usage is out at a time: they reach the peer in the order
// they were given, and each answer belongs to the body at the head of the line.

#include "velmar/useragent/sip/StackImpl.h"

#include "base/Log.h"

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {
namespace Sip {

namespace {

// The usage is the stack's private record; the template only spares naming it.
template <class Usage>
void sendFront(Usage& u)
{
    Tags tags;
    tags.addContents(u.sentPages.front());
    u.authAnswered = false;
    ++u.inFlight;
    nua_message(u.nh, TAG_NEXT(tags.list()));
}

} // namespace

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
    HandleId id = u.id;
    ClientPagerMessageHandle h(owner, id);
    SipMessage m = toMessage(msg, sip);
    if (clientPagerHandler)
    {
        if (status < 300)
            clientPagerHandler->onSuccess(h, m);
        else
            clientPagerHandler->onFailure(h, m, sent);
    }
    // The handler may have ended the usage; otherwise the next one goes.
    Usage* again = find(id);
    if (again && again->inFlight == 0 && !again->sentPages.empty() && !shuttingDown)
        sendFront(*again);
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
    d.checkRunning();
    // Checked now, so that a body the stack could not send fails here and
    // not when its turn comes.
    Tags check;
    check.addContents(contents);
    u.sentPages.push_back(contents);
    if (u.sentPages.size() == 1 && u.inFlight == 0)
        sendFront(u);
}

void ClientPagerMessageHandle::end()
{
    checkedStack()->mImpl->end(mId);
}

} // namespace Sip
} // namespace Velmar
