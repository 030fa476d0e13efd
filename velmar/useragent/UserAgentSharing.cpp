// The desktop-sharing side of the agent: sharing always runs through the
// desktop-sharing proxy, a SIP account that we invite and that sends the
// participants' invitations and member lists. One sharing session and one
// waiting invitation at a time. The screen travels between the VNC programs
// that the user interface starts with the address, port and key reported here.

#include "velmar/useragent/TransferRecords.h"

#include "base/Log.h"
#include "velmar/useragent/relay/ExternalTunnel.h"
#include "velmar/useragent/session/SdpContentsHelper.h"
#include "velmar/useragent/sip/Stack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

// Given to each session through setPort, whether we place it or are invited. The port reported to
// the user interface is the session's mediaPort() instead.
constexpr int kSharingPort = 5500;

// Where the VNC programs may be pointed: a dotted IPv4 unicast address (never
// a name to look up, nor 0.0.0.0, broadcast or multicast) and a real port.
bool usableEndpoint(const std::string& address, int port)
{
    in_addr a{};
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &a) != 1)
        return false;
    const std::uint32_t host = ntohl(a.s_addr);
    return host != INADDR_ANY && host != INADDR_BROADCAST && (host >> 28) != 0xE;
}

// The session key goes to the user interface as the VNC password's encrypted
// form: printable, without blanks, and of a sane length.
bool usableKey(const std::string& key)
{
    if (key.size() > 512)
        return false;
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fail
    // the first test, as large ones the second.
    return std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

// Used for the next request and for checking the next invitation; a running session keeps its
// peer. With an empty account both directions are off: requests fail and invitations get 403.
void UserAgent::setDesktopSharingProxy(const std::string& account)
{
    mSharing->proxy = account;
}

// --- requests -----------------------------------------------------------------------------------

void UserAgent::requestSharing(const std::string& shareHost, const std::list<std::string>& invitees,
                               const std::string& party)
{
    // The second request is dropped with a log line only; no failure is reported to the core for
    // it.
    if (mSharing->session)
    {
        InfoLog(<< mAor << " a desktop-sharing session exists; no request for " << party);
        return;
    }
    // The record stays local until everything has worked, so a throw at any step frees it, leaves
    // no session behind and reports the party as failed with code 1.
    try
    {
        if (mSharing->proxy.empty())
            throw Exception("No desktop-sharing proxy is configured", __FILE__, __LINE__);
        auto record = std::make_unique<VNCChannelInfo>();
        auto* vnc = static_cast<VNCSession*>(mSharing->factory.createSession());
        // The record takes ownership at once, so a later throw cannot leak the raw session
        // pointer.
        record->session.reset(vnc);
        vnc->setShareHost(shareHost);
        vnc->setOwner(mSharing->factory.ownAddress());
        vnc->setInvitees(std::vector<std::string>(invitees.begin(), invitees.end()));
        vnc->setPort(kSharingPort);
        const vx::Uri uri = makeSipUri(mSharing->proxy, mDomain);
        SdpContents offer;
        initSession(offer, callMediaAddress());
        vnc->makeOffer(offer);
        record->peer = uri.toString();
        record->party = party;
        record->invite = mStack->makeInvite(vx::NameAddr(uri), toContents(offer));
        record->callId = record->invite.callId();
        // Marks an INVITE not yet connected. The Connected event clears it; until then
        // hangupDesktopSharing treats the session as a call to cancel.
        record->placing = true;
        InfoLog(<< mAor << " desktop-sharing request to " << uri << " for " << party << ", shared by " << shareHost);
        mSharing->session = std::move(record);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        onDesktopSharingFailed(party, 1);
    }
}

void UserAgent::requestDesktopSharing(const std::string& target)
{
    requestSharing(mSharing->factory.ownAddress(), {target}, target);
}

void UserAgent::requestDesktopSharing(const std::string& target, bool targetShares)
{
    // The core asks to see the target's desktop (the target shares) or to
    // show ours to it.
    requestSharing(targetShares ? target : mSharing->factory.ownAddress(), {target}, target);
}

void UserAgent::requestDesktopSharing(const std::list<std::string>& targets)
{
    // Reports about the request name only the first target, or an empty name for an empty list;
    // all the targets go to the proxy as invitees.
    requestSharing(mSharing->factory.ownAddress(), targets, targets.empty() ? std::string() : targets.front());
}

// --- invitations ----------------------------------------------------------------------------------

void UserAgent::acceptDesktopSharing()
{
    Sharing& s = *mSharing;
    // The user can accept only what the Offer event has read and reported: before that an
    // invitation waits without a session, and a session of another dialog is not the one being
    // answered.
    if (!s.hasPending() || !s.pending.offer || !s.session || s.session->invite != s.pending.invite)
        return;
    Sip::ServerInviteSessionHandle h = s.pending.invite;
    try
    {
        SdpContents answer;
        initSession(answer, callMediaAddress());
        // False means the offer could not be answered; the throw leads to the 400 below instead of
        // an accept with an incomplete answer.
        if (!s.session->vnc()->answerOffer(*s.pending.offer, answer))
            throw Exception("No desktop-sharing line with a session id in the invitation", __FILE__, __LINE__);
        h.accept(toContents(answer));
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        // Guarded on its own, because refusing a dialog whose accept has just failed may throw as
        // well.
        try
        {
            if (h.isValid())
                h.reject(400);
        }
        catch (const std::exception& e2)
        {
            InfoLog(<< "Caught: " << e2.what());
        }
        // Only a failed accept clears the waiting invitation here; after a good one it stays until
        // the Terminated event, and new invitations get 486 meanwhile.
        s.resetPending();
    }
}

void UserAgent::rejectDesktopSharing(int code)
{
    Sharing& s = *mSharing;
    // Nothing waits: nothing to refuse.
    if (!s.hasPending())
        return;
    Sip::ServerInviteSessionHandle h = s.pending.invite;
    // The user's own refusal is no failure to report.
    if (s.session && s.session->invite == h)
        s.session->told = true;
    InfoLog(<< mAor << " refusing the desktop-sharing invitation of " << s.pending.peer << " with " << code);
    try
    {
        if (h.isValid())
            h.reject(code);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
    }
    // The session record, if there is one, stays: the Terminated event still finds it by its
    // handle, frees it without a report because told is set, and announces that sharing is ready
    // again.
    s.resetPending();
}

// --- ending -----------------------------------------------------------------------------------------

void UserAgent::hangupDesktopSharing(bool dropOnly)
{
    Sharing& s = *mSharing;
    if (!s.session)
        return;
    // Keeps the Terminated case from reporting an end or a failure if that event arrives while
    // end() is still running.
    s.hangingUp = true;
    // With dropOnly the record is just forgotten: no request goes out and onDesktopSharingReady is
    // not called.
    if (!dropOnly)
    {
        VNCChannelInfo& r = *s.session;
        try
        {
            if (r.connected())
            {
                InfoLog(<< "terminate VNC session " << r.callId);
                r.invite.end();
            }
            else if (r.placing)
            {
                InfoLog(<< " CANCELing a VNC invite session " << r.callId);
                r.invite.end();
                r.placing = false;
            }
            else
            {
                InfoLog(<< "hangup with no active VNC session (bug?)");
                if (r.invite.isValid())
                    r.invite.end();
            }
        }
        catch (const std::exception& e)
        {
            InfoLog(<< "Caught: " << e.what());
        }
        // Outside the try, so the core is told even when ending the dialog threw.
        onDesktopSharingReady();
    }
    s.hangingUp = false;
    s.session.reset();
}

void UserAgent::endDesktopSharing(bool dropOnly)
{
    hangupDesktopSharing(dropOnly);
}

void UserAgent::endSharingAtShutdown()
{
    // The waiting invitation is refused first, with 480 (Temporarily Unavailable); the hangup then
    // deals with whatever session record remains.
    if (mSharing->hasPending() && mSharing->pending.invite.isValid())
        rejectDesktopSharing(480);
    hangupDesktopSharing(false);
}

// --- dialog events -----------------------------------------------------------------------------------

bool UserAgent::sharingInviteEvent(const InviteEvent& e)
{
    Sharing& s = *mSharing;
    const std::string& own = s.factory.ownAddress();
    // Both may hold for one event: an invitation waits without a session until its Offer is read,
    // and from then on is the waiting one and the session's. With neither, the event is not ours
    // and false tells the caller so.
    VNCChannelInfo* r = s.session && s.session->invite == e.h ? s.session.get() : nullptr;
    const bool waiting = s.hasPending() && s.pending.invite == e.h;

    // Ends the exchange from our side after a fault in what the proxy sent.
    auto fail = [&](VNCChannelInfo& record, const char* why) {
        WarningLog(<< "Desktop sharing with " << record.party << ": " << why << "; ending it");
        // Set before end(), so that the Terminated event it leads to does not report the same
        // failure again.
        record.told = true;
        // Copied because that event frees the record, possibly before end() returns.
        std::string party = record.party;
        if (record.invite.isValid())
            record.invite.end();
        onDesktopSharingFailed(party, 1);
    };

    switch (e.kind)
    {
    case InviteEvent::NewSession:
    {
        // An INVITE without a sharing line is left to the caller by returning false.
        if (!e.sdp || !s.factory.canHandle(*e.sdp))
            return false;
        Sip::ServerInviteSessionHandle h = e.h;
        // Both sides of the comparison go through aorKey, so they are compared in the same form.
        const std::string peer = aorKey(e.msg.from().uri());
        // Invitations come from the desktop-sharing proxy, never from anyone
        // who writes a sharing line into an INVITE.
        if (s.proxy.empty() || peer != aorKey(makeSipUri(s.proxy, mDomain)))
        {
            WarningLog(<< "A desktop-sharing invitation from " << e.msg.from() << ", not the proxy: refused");
            h.reject(403);
            return true;
        }
        if (s.hasPending())
        {
            h.reject(486);
            return true;
        }
        // Only remembered here. The user interface hears of it when the Offer event for the same
        // handle has been read and checked.
        s.pending.invite = h;
        s.pending.peer = peer;
        s.pending.offer = *e.sdp;
        s.pending.request = e.msg;
        h.provisional(180);
        return true;
    }

    case InviteEvent::Offer:
    {
        if (waiting && !r)
        {
            // The invitation's offer: it is read and reported; the user's
            // answer comes later (acceptDesktopSharing).
            Sip::ServerInviteSessionHandle h = e.h;
            // The session belongs to another dialog, since r is null; only one can run, so this
            // invitation gets 486 (Busy Here).
            if (s.session)
            {
                InfoLog(<< mAor << " busy, reject incoming Desktop Sharing request from " << e.msg.from()
                        << " since already in a session");
                h.reject(486);
                return true;
            }
            InfoLog(<< mAor << " incoming Desktop Sharing request from " << e.msg.from());
            auto record = std::make_unique<VNCChannelInfo>();
            auto* vnc = static_cast<VNCSession*>(s.factory.createSession());
            record->session.reset(vnc);
            vnc->setPort(kSharingPort);
            record->peer = s.pending.peer;
            record->callId = e.h.callId();
            record->invite = e.h;
            record->dialog = true;
            record->incoming = true;
            // The order matters: readInvitation fills in the address, port and key that the checks
            // after it read. On refusal the local record is dropped, and the waiting entry goes
            // with the Terminated event.
            if (!e.sdp || !vnc->readInvitation(*e.sdp) || !usableEndpoint(vnc->mediaAddress(), vnc->mediaPort()) ||
                !usableKey(vnc->sessionKey()))
            {
                WarningLog(<< "A desktop-sharing invitation without a share host or with an unusable address, port "
                              "or key: refused");
                h.reject(488);
                return true;
            }
            record->party = !vnc->owner().empty() ? vnc->owner() : vnc->shareHost();
            // Copies, because the record is moved into mSharing next and a callback may end the
            // session.
            const std::string party = record->party;
            const std::string key = vnc->sessionKey();
            const std::string address = vnc->mediaAddress();
            const int port = vnc->mediaPort();
            const bool hosting = vnc->shareHost() == own;
            // Stored before the callbacks, so that the user interface can call
            // acceptDesktopSharing from inside one; that method needs the session in place.
            s.session = std::move(record);
            if (hosting)
                onDesktopSharingShareRequest(party, key, address, port);
            else
                onDesktopSharingJoinRequest(party, key, address, port);
            return true;
        }
        if (!r)
            return false;
        // The proxy's new member lists.
        const SdpMedium* line = e.sdp ? s.factory.findMedium(*e.sdp) : nullptr;
        // The 488 turns down this offer only; the session and its member lists stay as they were.
        if (!line)
        {
            e.h.rejectOffer(488);
            return true;
        }
        VNCSession& vnc = *r->vnc();
        std::vector<std::string> invitees, joined;
        VNCSession::inviteesOf(*line, invitees);
        VNCSession::joinedOf(*line, joined);
        const std::string host = line->firstValue("share_host");
        // The old lists are saved before the setters replace them, as the reports below come from
        // the difference.
        const std::vector<std::string> oldInvitees = vnc.invitees();
        const std::vector<std::string> oldJoined = vnc.joined();
        vnc.setInvitees(invitees);
        vnc.setJoined(joined);
        // The sharing host counts as joined once it moves from the invited list to the joined one.
        if (contains(oldInvitees, host) && contains(joined, host))
            vnc.setHostJoined(true);
        SdpContents answer;
        initSession(answer, callMediaAddress());
        // The proxy's own line goes back unchanged as our answer.
        answer.addMedium(*line);
        try
        {
            e.h.provideAnswer(toContents(answer));
        }
        catch (const std::exception& ex)
        {
            InfoLog(<< "Caught: " << ex.what());
        }
        // With old invitees a and b, no new ones, and a in the joined list, a is reported as
        // joined and b as rejected. Someone still invited is not reported.
        for (const auto& member : oldInvitees)
        {
            if (contains(invitees, member))
                continue;
            if (contains(joined, member))
                onDesktopSharingJoined(member);
            else
                onDesktopSharingRejected(member);
        }
        for (const auto& member : oldJoined)
            if (!contains(joined, member))
                onDesktopSharingLeft(member);
        // Nobody is invited or joined any more. The core is told, but the session stays until it
        // is hung up or the dialog ends.
        if (invitees.empty() && joined.empty())
            onDesktopSharingEndAll();
        return true;
    }

    case InviteEvent::NewClientSession:
    case InviteEvent::Connected:
        if (!r)
            return false;
        r->dialog = true;
        // NewClientSession does not clear placing: the call is not connected yet and a hangup must
        // still cancel it.
        if (e.kind == InviteEvent::Connected)
            r->placing = false;
        return true;

    case InviteEvent::Answer:
    {
        if (!r)
            return false;
        r->dialog = true;
        VNCSession& vnc = *r->vnc();
        if (!e.sdp || !s.factory.canHandle(*e.sdp) || !vnc.processAnswer(*e.sdp))
        {
            fail(*r, "the proxy's answer has no sharing line with a session id");
            return true;
        }
        std::string host;
        if (!vnc.shareHostOf(*e.sdp, host))
            return true;
        std::string key;
        vnc.sessionKeyOf(*e.sdp, key);
        if (!usableEndpoint(vnc.mediaAddress(), vnc.mediaPort()) || !usableKey(key))
        {
            fail(*r, "the proxy's answer has an unusable address, port or key");
            return true;
        }
        // The key is stored only after it has passed usableKey.
        vnc.setSessionKey(key);
        const std::string party = r->party;
        const std::string address = vnc.mediaAddress();
        const int port = vnc.mediaPort();
        // If we are the sharing host, our screen is the one to show and
        // onDesktopSharingRequestJoin is called; otherwise we join the host's.
        if (host == own)
        {
            vnc.setHostJoined(true);
            onDesktopSharingRequestJoin(party, key, address, port);
        }
        else
            onDesktopSharingJoinRequest(party, key, address, port);
        return true;
    }

    case InviteEvent::OfferRejected:
        // Needs no action; the event is claimed if the session is ours, so the caller does not
        // handle it.
        return r != nullptr;

    case InviteEvent::Terminated:
    {
        if (waiting)
        {
            s.resetPending();
            // An invitation that never became a session has been reported to nobody, so there is
            // nothing more to tell.
            if (!r)
                return true;
        }
        if (!r)
            return false;
        InfoLog(<< " onTerminateVNC " << static_cast<int>(e.reason));
        // Ends we caused ourselves or have already reported stay silent, but the session is still
        // freed and ready still announced below.
        if (!s.hangingUp && !r->told)
        {
            VNCSession& vnc = *r->vnc();
            const bool owner = vnc.owner() == own;
            const bool host = vnc.shareHost() == own;
            // Who the end is about: the other side of the exchange.
            const std::string other = owner ? (host ? r->party : vnc.shareHost()) : vnc.owner();
            // For a session we own and host, the other side is the party we asked; if we own it
            // but the target shares, it is the share host; if we were invited, it is the owner.
            switch (e.reason)
            {
            case Sip::InviteEndReason::RemoteBye:
            case Sip::InviteEndReason::RemoteCancel:
                onDesktopSharingEnded(other);
                break;
            case Sip::InviteEndReason::LocalCancel:
                onDesktopSharingEnd(other);
                break;
            default:
                onDesktopSharingFailed(r->party, static_cast<int>(e.reason));
                break;
            }
        }
        // Freed before the ready call, because requestSharing ignores a request while a session
        // exists and the core may start one from that callback.
        s.session.reset();
        onDesktopSharingReady();
        return true;
    }
    }
    return false;
}

} // namespace Velmar
