// The invite usages of the stack layer: INVITE dialogs in both directions, the
// re-INVITEs within them (each transaction answered on its own), CANCEL and
// BYE. The stack's media handling is off: bodies pass through untouched and the
// handler does the offer/answer; the stack keeps only the transaction rules
// (one INVITE transaction at a time per dialog, 491 on glare, the retry wait).

#include "velmar/useragent/sip/StackImpl.h"

#include "base/Log.h"
#include "base/Random.h"

// Turns the SIP stack's INVITE events into handler callbacks, and handle calls into stack requests
// and responses. Each dialog is a Usage looked up by id; because a handler may end it during a
// callback, the code calls find(id) again before touching it afterwards. Offers made through
// provideOffer either answer a waiting re-INVITE without a body or go into queuedOffers, which
// sendQueuedOffer drains one at a time when nothing else is under way. endInvite starts the end of
// a session by response, CANCEL or BYE, while terminateInvite, run once per usage, reports it and
// removes the record.
#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {
namespace Sip {

namespace {

// A missing message and a payload of zero length both count as having no body, so an INVITE with
// an empty body is treated as one without an offer.
bool hasBody(sip_t const* sip)
{
    return sip && sip->sip_payload && sip->sip_payload->pl_len > 0;
}

Contents bodyOf(const SipMessage& m)
{
    return Contents{m.contentType(), m.body()};
}

// RFC 3261 14.1: after a 491 the owner of the Call-ID waits 2.1 to 4 s, the
// other side 0 to 2 s, in units of 10 ms, before offering again.
std::uint64_t glareDelayMs(bool ownCallId)
{
    // Two random bytes make a number reduced to 0..190. Bytes 1 and 0 give 256 % 191 = 65, hence
    // 2100 + 650 = 2750 ms for the owner of the Call-ID and 650 ms for the other side.
    unsigned char b[2] = {0, 0};
    vx::randomBytes(b, sizeof b);
    unsigned r = (unsigned(b[0]) << 8 | b[1]) % 191;
    return ownCallId ? 2100 + r * 10 : (r % 201) * 10;
}

} // namespace

// --- incoming INVITE ---------------------------------------------------------------------

void Stack::Impl::onNewInvite(SavedEvent& ev, nua_handle_t* nh, msg_t* msg, sip_t const* sip)
{
    SipMessage m = toMessage(msg, sip);
    Usage& u = add(Kind::InviteServer, nh);
    u.method = "INVITE";
    // The saved event moves into the usage so that the INVITE can be answered after this callback
    // has returned; respondInvite releases it with the final response.
    u.request = std::move(ev);
    u.dialogCallId = m.callId();
    u.remote = m.from();
    HandleId id = u.id;
    Contents offer;
    if (hasBody(sip))
        offer = bodyOf(m);
    // With nobody to decide on the call it is refused at once, so the caller is not left ringing.
    if (!inviteHandler)
    {
        respond(u, 480, std::string(), HeaderList(), Contents());
        return;
    }
    ServerInviteSessionHandle h(owner, id);
    toHandler(id, [&] {
        inviteHandler->onNewSession(h, offer, m);
        // onNewSession may already have accepted, rejected or ended the call. The offer is passed
        // on only if the INVITE still waits for its final answer.
        Usage* again = find(id);
        if (again && !offer.empty() && !again->answered && !again->terminated)
            inviteHandler->onOffer(h, m, offer);
    });
}

void Stack::Impl::respondInvite(Usage& u, int code, const char* phrase, Tags& tags)
{
    // The Contact gives the peer the address for later requests in the dialog. It goes with 101 to
    // 299: a 100 sets up no dialog, and a refusal leaves none.
    if (code > 100 && code < 300)
        tags.addString(siptag_contact_str, contact());
    nua_respond(u.nh, code, phrase, TAG_NEXT(tags.list()));
    // A provisional answer leaves the request stored, since a final one must still follow.
    if (code < 200)
        return;
    u.answered = true;
    u.request.reset();
    // terminateInvite removes the usage, so u must not be used after this call.
    if (code >= 300)
    {
        // The session is over for us; the stack finishes the transaction.
        terminateInvite(u, InviteEndReason::Rejected, SipMessage());
    }
}

// --- events of a session -----------------------------------------------------------------

void Stack::Impl::terminateInvite(Usage& u, InviteEndReason reason, const SipMessage& msg)
{
    // One ending can be reported several times, for instance by the answer to our BYE and again by
    // a state change to terminated. The first report decides the reason and the rest stop here.
    if (u.terminated)
        return;
    HandleId id = u.id;
    // A re-INVITE of the peer still waiting for us is answered before the
    // session goes (RFC 3261 15.1.2: 487 to what is pending at a BYE).
    u.queuedOffers.clear();
    // The queue is emptied first because respondReinvite with an error code calls sendQueuedOffer,
    // which would otherwise start a new re-INVITE in a dialog that is going away.
    if (u.reinvite)
        respondReinvite(u, 487, Contents());
    // Set before the handler runs, so that an end() from within onTerminated does nothing and a
    // provideOffer throws.
    u.terminated = true;
    if (u.glareTimer)
        timers.erase(u.glareTimer);
    // A forked dialog was never announced to the handler, so its end is not reported either.
    if (inviteHandler && u.kind != Kind::ForkedDialog)
        inviteHandler->onTerminated(InviteSessionHandle(owner, id), reason, msg);
    end(id);
}

void Stack::Impl::onInviteEvent(Usage& u, nua_event_t e, int status, msg_t* msg, sip_t const* sip,
                                tagi_t const* tags)
{
    // Why a session ended when the stack reports only that it did.
    auto endReason = [](const Usage& s) {
        // The order matters when both flags are set: after a 2xx that crossed our CANCEL a BYE
        // follows, and the reason is then LocalBye, not LocalCancel.
        if (s.byeSent)
            return InviteEndReason::LocalBye;
        if (s.cancelled)
            return InviteEndReason::LocalCancel;
        return s.connected ? InviteEndReason::Error : InviteEndReason::Rejected;
    };
    switch (e)
    {
    case nua_r_invite:
        onInviteResponse(u, status, msg, sip);
        break;
    case nua_i_invite:
        // A re-INVITE; one the stack has answered itself is over already.
        if (status < 200 && u.kind != Kind::ForkedDialog)
            onReinvite(u, msg, sip);
        break;
    case nua_i_cancel:
        // Before our final answer the CANCEL concerns the call itself. Later it can only concern a
        // re-INVITE, and once that is dropped, provideAnswer and rejectOffer throw for it.
        if (!u.answered && u.kind == Kind::InviteServer)
            terminateInvite(u, InviteEndReason::RemoteCancel, toMessage(msg, sip));
        else
            u.reinvite.reset(); // a cancelled re-INVITE: the stack has answered it 487
        break;
    case nua_i_bye:
        terminateInvite(u, InviteEndReason::RemoteBye, toMessage(msg, sip));
        break;
    case nua_i_ack:
    {
        u.connected = true;
        // Our 200 to a re-INVITE without a body carried our offer, so the answer arrives in this
        // ACK. The flag is cleared before the callback because sendQueuedOffer holds back while it
        // is set.
        if (u.answerInAck)
        {
            u.answerInAck = false;
            SipMessage m = toMessage(msg, sip);
            HandleId id = u.id;
            if (hasBody(sip) && inviteHandler)
                inviteHandler->onAnswer(InviteSessionHandle(owner, id), m, bodyOf(m));
            else
                InfoLog(<< "ACK without the answer to our offer: " << m.brief());
            Usage* again = find(id);
            if (!again)
                return;
            sendQueuedOffer(*again);
            return;
        }
        sendQueuedOffer(u);
        break;
    }
    case nua_i_active:
        u.connected = true;
        break;
    case nua_i_fork:
        onForked(tags);
        break;
    case nua_i_info:
    {
        // INFO is ours to answer (outside a call the stack thread refuses it);
        // within one it is taken whatever the handler makes of it.
        struct Answer
        {
            // The destructor sends the 200 when the case is left, even if onInfo throws. Handle
            // and request are copied beforehand, so the answer does not depend on the usage
            // surviving the callback.
            nua_handle_t* nh;
            nua_saved_event_t* request;
            ~Answer() { nua_respond(nh, 200, sip_200_OK, NUTAG_WITH_SAVED(request), TAG_END()); }
        } answer{u.nh, currentEvent};
        if (inviteHandler)
            inviteHandler->onInfo(InviteSessionHandle(owner, u.id), toMessage(msg, sip));
        break;
    }
    case nua_i_terminated:
        terminateInvite(u, endReason(u), toMessage(msg, sip));
        break;
    case nua_i_state:
    {
        // If the tag is absent the state stays at init and neither branch below is taken.
        int state = nua_callstate_init;
        tl_gets(tags, NUTAG_CALLSTATE_REF(state), TAG_END());
        if (state == nua_callstate_ready)
        {
            u.connected = true;
            sendQueuedOffer(u);
        }
        else if (state == nua_callstate_terminated)
            terminateInvite(u, endReason(u), toMessage(msg, sip));
        break;
    }
    case nua_r_bye:
        // Forked dialogs come through here too: the final answer to their BYE removes the usage
        // without a callback.
        if (status >= 200)
            terminateInvite(u, InviteEndReason::LocalBye, toMessage(msg, sip));
        break;
    default:
        break;
    }
}

// Sorts answers to our INVITEs: provisional, challenge, re-INVITE result, then acceptance or
// refusal of the first INVITE. For a call answered 180, 183, 200 with a To tag, the handler sees
// onNewClientSession once, onProvisional twice and then onConnected; with a 200 alone,
// onNewClientSession is followed directly by onConnected.
void Stack::Impl::onInviteResponse(Usage& u, int status, msg_t* msg, sip_t const* sip)
{
    if (u.kind == Kind::ForkedDialog)
        return;
    HandleId id = u.id;
    InviteSessionHandle h(owner, id);
    SipMessage m = toMessage(msg, sip);
    // Our INVITE sets the dialog up; once it stands, every INVITE of ours in it
    // is a re-INVITE.
    bool reinvite = u.kind == Kind::InviteServer || u.connected;

    if (status < 200)
    {
        if (reinvite || status <= 100)
            return;
        // A provisional answer creates a dialog only when its To header has a tag. Without one
        // there is no session to announce, so it goes to the dialog set handler.
        bool tagged = sip && sip->sip_to && sip->sip_to->a_tag;
        if (!tagged)
        {
            if (dialogSetHandler)
                dialogSetHandler->onNonDialogCreatingProvisional(m);
            return;
        }
        if (!inviteHandler)
            return;
        if (!u.dialogReported)
        {
            u.dialogReported = true;
            inviteHandler->onNewClientSession(h, m);
            if (!find(id))
                return;
        }
        inviteHandler->onProvisional(h, m);
        if (hasBody(sip) && find(id))
            inviteHandler->onEarlyMedia(h, m, bodyOf(m));
        return;
    }

    // When the challenge is answered the INVITE is still under way. For a re-INVITE offerOut
    // therefore stays set and keeps later offers in the queue.
    if ((status == 401 || status == 407) && answerChallenge(u, status, sip))
        return;
    u.authAnswered = false;

    if (reinvite)
    {
        // Cleared before the callbacks, so that a provideOffer made inside onAnswer or
        // onOfferRejected can go out immediately.
        u.offerOut = false;
        if (status < 300)
        {
            if (inviteHandler && hasBody(sip))
                inviteHandler->onAnswer(h, m, bodyOf(m));
            else if (!hasBody(sip))
                InfoLog(<< "answer without a description: " << m.brief());
            if (Usage* again = find(id))
                sendQueuedOffer(*again);
            return;
        }
        // The handler is not told of a 491. Until the timer fires, glareTimer takes over from
        // offerOut in holding back queued offers.
        if (status == 491)
        {
            std::uint64_t delay = glareDelayMs(u.kind == Kind::InviteClient);
            InfoLog(<< "re-INVITE met another one (491); offering again in " << delay << " ms");
            // The timer captures the id, not the reference, because the usage may be gone when it
            // fires.
            u.glareTimer = owner->addTimer(delay, [this, id] {
                Usage* r = find(id);
                if (!r)
                    return;
                // Must be zeroed before sendQueuedOffer, which returns while a glare timer is set.
                r->glareTimer = 0;
                if (r->terminated || r->ended)
                    return;
                // The refused offer goes back to the front to keep the order: if A met the 491 and
                // B was queued meanwhile, A is sent first, then B.
                r->queuedOffers.push_front(r->offerSent);
                sendQueuedOffer(*r);
            });
            return;
        }
        if (inviteHandler)
            inviteHandler->onOfferRejected(h, m);
        Usage* again = find(id);
        if (!again)
            return;
        // RFC 3261 14.1: a dialog whose re-INVITE timed out or that the peer
        // no longer knows is over.
        if (status == 408 || status == 481)
            endInvite(*again);
        else
            sendQueuedOffer(*again);
        return;
    }

    if (status < 300)
    {
        u.connected = true;
        if (u.cancelled)
        {
            // The 2xx crossed our CANCEL: the call came up after all; the stack
            // has acknowledged it, and it ends here.
            InfoLog(<< "INVITE accepted after our CANCEL; ending it: " << m.brief());
            // endInvite had set ended when it sent the CANCEL and would return at once now. With
            // ended cleared and connected set, it takes the BYE path.
            u.ended = false;
            endInvite(u);
            return;
        }
        if (!inviteHandler)
            return;
        if (!u.dialogReported)
        {
            u.dialogReported = true;
            inviteHandler->onNewClientSession(h, m);
            if (!find(id))
                return;
        }
        inviteHandler->onConnected(h, m);
        if (!find(id))
            return;
        if (hasBody(sip))
            inviteHandler->onAnswer(h, m, bodyOf(m));
        return;
    }
    // Only a 487 after our CANCEL counts as cancelled by us. If the peer's 486 was faster, the
    // reason is Rejected even though a CANCEL was sent.
    terminateInvite(u, u.cancelled && status == 487 ? InviteEndReason::LocalCancel : InviteEndReason::Rejected, m);
}

void Stack::Impl::onReinvite(Usage& u, msg_t* msg, sip_t const* sip)
{
    SipMessage m = toMessage(msg, sip);
    if (!currentSaved)
        return;
    // RFC 3261 14.2: an INVITE of the peer while one of ours is under way in
    // the dialog gets 491, one while its previous INVITE waits gets 500.
    if (u.offerOut || u.glareTimer || u.reinvite || !u.connected)
    {
        // The 500 wins if both reasons apply, and its Retry-After asks the peer to try again after
        // one second.
        int code = u.reinvite || !u.connected ? 500 : 491;
        Tags tags;
        if (code == 500)
            tags.addString(siptag_retry_after_str, "1");
        nua_respond(u.nh, code, sip_status_phrase(code), NUTAG_WITH_SAVED(currentSaved->get()), TAG_NEXT(tags.list()));
        return;
    }
    // The request is kept until respondReinvite answers it, during the callback or long after.
    // Whether it had a body decides which of provideAnswer and provideOffer fits.
    u.reinvite = std::move(*currentSaved);
    u.reinviteWithOffer = hasBody(sip);
    HandleId id = u.id;
    if (!inviteHandler)
    {
        respondReinvite(u, 488, Contents());
        return;
    }
    InviteSessionHandle h(owner, id);
    try
    {
        if (u.reinviteWithOffer)
            inviteHandler->onOffer(h, m, bodyOf(m));
        else
            inviteHandler->onOfferRequired(h, m);
    }
    catch (...)
    {
        // A handler that throws must not leave the peer's transaction open. The lookup and the
        // check avoid a second answer if the handler had already replied or ended the session.
        if (Usage* r = find(id); r && r->reinvite)
            respondReinvite(*r, 500, Contents());
        throw;
    }
}

void Stack::Impl::onForked(tagi_t const* tags)
{
    nua_handle_t* forked = nullptr;
    tl_gets(tags, NUTAG_HANDLE_REF(forked), TAG_END());
    // A handle that already has a usage is left alone, so the same fork is not registered twice.
    if (!forked || findByNh(forked))
        return;
    // Only the first dialog to accept is kept; any other that accepted as well
    // is acknowledged and ended at once.
    InfoLog(<< "INVITE forked: ending the further dialog");
    Usage& f = add(Kind::ForkedDialog, forked);
    // The flags describe a call already up and being ended, so endInvite does nothing to it;
    // terminated stays unset so that terminateInvite can still remove the record.
    f.connected = true;
    f.byeSent = true;
    f.ended = true;
    ++f.inFlight;
    nua_ack(forked, TAG_END());
    nua_bye(forked, TAG_END());
}

void Stack::Impl::sendReinvite(Usage& u, const Contents& offer)
{
    u.offerOut = true;
    // Kept for a 491, after which the timer queues this same offer again.
    u.offerSent = offer;
    u.authAnswered = false;
    Tags tags;
    tags.addContents(offer);
    tags.addString(siptag_contact_str, contact());
    ++u.inFlight;
    nua_invite(u.nh, TAG_NEXT(tags.list()));
}

// Called wherever something that held an offer back may have cleared; if another condition still
// holds, the offer stays queued for a later call. At most one offer leaves per call, since
// sendReinvite sets offerOut.
void Stack::Impl::sendQueuedOffer(Usage& u)
{
    if (u.queuedOffers.empty() || u.offerOut || u.glareTimer || u.reinvite || u.answerInAck || !u.connected ||
        u.terminated || u.ended)
        return;
    Contents next = std::move(u.queuedOffers.front());
    u.queuedOffers.pop_front();
    sendReinvite(u, next);
}

void Stack::Impl::respondReinvite(Usage& u, int code, const Contents& body)
{
    if (!u.reinvite)
        throw UsageUseException("no re-INVITE waits for an answer", __FILE__, __LINE__);
    Tags tags;
    tags.addContents(body);
    if (code < 300)
        tags.addString(siptag_contact_str, contact());
    const char* phrase = sip_status_phrase(code);
    nua_respond(u.nh, code, phrase ? phrase : "", NUTAG_WITH_SAVED(u.reinvite.get()), TAG_NEXT(tags.list()));
    bool withOffer = u.reinviteWithOffer;
    // Released only after nua_respond has used it, but before sendQueuedOffer, which refuses to
    // send while a re-INVITE waits.
    u.reinvite.reset();
    // After a 2xx nothing is sent yet: queued offers wait for the ACK or the ready state. After a
    // refusal the next one may go at once.
    if (code < 300 && !withOffer)
        u.answerInAck = true;
    else if (code >= 300)
        sendQueuedOffer(u);
}

// Chooses the way out by state: an unanswered incoming call gets 480, an outgoing one not yet
// accepted gets CANCEL, anything else gets BYE. After CANCEL or BYE the usage stays until the
// stack reports the outcome.
void Stack::Impl::endInvite(Usage& u)
{
    if (u.terminated || u.ended)
        return;
    if (u.kind == Kind::InviteServer && !u.answered)
    {
        respond(u, 480, std::string(), HeaderList(), Contents());
        return;
    }
    // ended means we have asked for the end, terminated that it has been reported. Setting it here
    // also makes repeated calls harmless.
    u.ended = true;
    u.queuedOffers.clear();
    if (u.reinvite)
        respondReinvite(u, 487, Contents());
    if (u.kind == Kind::InviteClient && !u.connected)
    {
        u.cancelled = true;
        // The session ends when the INVITE itself gets its final answer, normally 487, in
        // onInviteResponse.
        nua_cancel(u.nh, TAG_END());
        return;
    }
    u.byeSent = true;
    ++u.inFlight;
    nua_bye(u.nh, TAG_END());
}

// --- Stack ------------------------------------------------------------------------------

InviteSessionHandle Stack::makeInvite(const vx::NameAddr& target, const Contents& offer, bool namesInstance)
{
    Impl& d = *mImpl;
    d.checkRunning();
    // A fresh Call-ID for each call; as its owner, this side takes the longer wait after a 491.
    std::string callId = randomHex(16) + "@" + d.localAddress;
    std::string toText = target.toString();
    std::string fromText = d.defaultFrom.uri().empty() ? std::string() : d.defaultFrom.toString();
    std::string contactText = d.contact();
    // The instance is added only if it is a token, as it is written unescaped: abc becomes
    // ;+sip.instance="<abc>".
    if (namesInstance && !d.instanceId.empty() && isToken(d.instanceId))
        contactText += ";+sip.instance=\"<" + d.instanceId + ">\"";
    nua_handle_t* nh = nua_handle(d.nua, nullptr, SIPTAG_TO_STR(toText.c_str()),
                                  TAG_IF(!fromText.empty(), SIPTAG_FROM_STR(fromText.c_str())),
                                  SIPTAG_CONTACT_STR(contactText.c_str()), SIPTAG_CALL_ID_STR(callId.c_str()),
                                  TAG_END());
    if (!nh)
        throw UsageUseException("the SIP stack could not create a handle", __FILE__, __LINE__);
    Impl::Usage& u = d.add(Kind::InviteClient, nh);
    u.method = "INVITE";
    u.dialogCallId = callId;
    u.remote = target;
    u.target = target.uri().toString();
    u.offerSent = offer;
    ++u.inFlight;
    Tags tags;
    tags.addContents(offer);
    nua_invite(nh, TAG_NEXT(tags.list()));
    return InviteSessionHandle(this, u.id);
}

// --- handles ----------------------------------------------------------------------------

void InviteSessionHandle::end()
{
    Stack::Impl& d = *checkedStack()->mImpl;
    d.endInvite(d.checked(mId));
}

void InviteSessionHandle::info(const Contents& contents)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    Tags tags;
    tags.addContents(contents);
    nua_info(u.nh, TAG_NEXT(tags.list()));
}

bool InviteSessionHandle::isConnected() const
{
    auto& u = checkedStack()->mImpl->checked(mId);
    // Stays true while our BYE is waiting for its answer, because ended is not considered.
    return u.connected && !u.terminated;
}

bool InviteSessionHandle::isClient() const
{
    return checkedStack()->mImpl->checked(mId).kind == Kind::InviteClient;
}

std::string InviteSessionHandle::callId() const
{
    return checkedStack()->mImpl->checked(mId).dialogCallId;
}

vx::NameAddr InviteSessionHandle::remote() const
{
    return checkedStack()->mImpl->checked(mId).remote;
}

void InviteSessionHandle::provideOffer(const Contents& offer)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    if (u.terminated || u.ended)
        throw UsageUseException("the session is ending", __FILE__, __LINE__);
    // A waiting re-INVITE without a body asks for our offer, so this one becomes its 200 and skips
    // the queue. If the peer's re-INVITE carried an offer, ours is queued until that exchange is
    // over.
    if (u.reinvite && !u.reinviteWithOffer)
    {
        d.respondReinvite(u, 200, offer);
        return;
    }
    u.queuedOffers.push_back(offer);
    d.sendQueuedOffer(u);
}

void InviteSessionHandle::provideAnswer(const Contents& answer)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    // This flag outlives the answer it was set for; a second provideAnswer passes here and is
    // stopped by the throw in respondReinvite.
    if (!u.reinviteWithOffer)
        throw UsageUseException("no offer waits for an answer", __FILE__, __LINE__);
    d.respondReinvite(u, 200, answer);
}

void InviteSessionHandle::rejectOffer(int code)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    if (code < 300 || code > 699)
        throw UsageUseException("not a final error code", __FILE__, __LINE__);
    d.respondReinvite(d.checked(mId), code, Contents());
}

bool InviteSessionHandle::hasPendingOffer() const
{
    // Also true for a re-INVITE that came without an offer and is to be answered with
    // provideOffer.
    return static_cast<bool>(checkedStack()->mImpl->checked(mId).reinvite);
}

void ServerInviteSessionHandle::provisional(int code, const Contents& contents)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    if (u.kind != Kind::InviteServer)
        throw UsageUseException("not an incoming INVITE", __FILE__, __LINE__);
    // 100 is excluded: the lowest code a handler may send is 101.
    if (code < 101 || code > 199)
        throw UsageUseException("not a provisional code", __FILE__, __LINE__);
    d.respond(u, code, std::string(), HeaderList(), contents);
}

void ServerInviteSessionHandle::accept(const Contents& answer)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    if (u.kind != Kind::InviteServer)
        throw UsageUseException("not an incoming INVITE", __FILE__, __LINE__);
    d.respond(u, 200, std::string(), HeaderList(), answer);
}

void ServerInviteSessionHandle::reject(int code, const HeaderList& headers)
{
    Stack::Impl& d = *checkedStack()->mImpl;
    auto& u = d.checked(mId);
    if (u.kind != Kind::InviteServer)
        throw UsageUseException("not an incoming INVITE", __FILE__, __LINE__);
    // Redirects count as refusals here, so a 302 can be sent with its Contact in headers.
    if (code < 300 || code > 699)
        throw UsageUseException("not a final error code", __FILE__, __LINE__);
    d.respond(u, code, std::string(), headers, Contents());
}

} // namespace Sip
} // namespace Velmar
