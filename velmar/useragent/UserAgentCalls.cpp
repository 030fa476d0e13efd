// The voice-call side of the agent: the records that tie an invite session to
// its voice session, the rules for incoming INVITEs, and the operations and
// dialog callbacks that place, answer, refuse, end, hold, resume and watch calls.
// Calls are named by call ids, one per dialog: the core's for the calls it
// places, ours ("in:" and a number) for the calls we receive.

#include "velmar/useragent/TransferRecords.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "velmar/useragent/media/IAudioMediaFactory.h"
#include "velmar/useragent/media/MediaException.h"
#include "velmar/useragent/session/SdpContentsHelper.h"
#include "velmar/useragent/sip/Stack.h"

#include <atomic>
#include <vector>

// Keeps the agent's voice calls in three tables: pending for incoming calls not yet decided,
// single and conference for calls that have an AudioChannelInfo record with a media session. An
// incoming call enters pending in onNewSession, is announced by onOffer and moves to single in
// acceptCall; an outgoing one is filed by makeCall. The operations find a call by its id, while
// the dialog callbacks find it by its session handle. Hold and resume are re-offers that settle in
// onAnswer or onOfferRejected. onTerminated removes the record of an ended session and reports why
// it ended.
#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

// The limit covers all three tables together, so a ringing call takes a place too. With two calls
// up and one ringing, the next voice INVITE gets 486 and the next makeCall fails.
constexpr int kMaxSessions = 3;
// Counted from the first provisional response above 100. A response at second 1000 sets the
// deadline to 1060, and checkCalls reports it from 1061 on, because its comparison is strict.
constexpr int kNoAnswerSeconds = 60;

// Shared by every agent in the process and not reset here, so an incoming id is not handed out
// twice in one run.
std::atomic<unsigned long> gIncomingCalls{0};

std::string newIncomingCallId()
{
    // The increment comes first, so the first id is "in:1".
    return "in:" + std::to_string(++gIncomingCalls);
}

using Table = std::map<std::string, std::unique_ptr<AudioChannelInfo>>;

// The record of a session in a table, by its handle.
Table::iterator byHandle(Table& table, const Sip::InviteSessionHandle& h)
{
    // The tables are keyed by call id, so a handle can only be found by walking them; the session
    // limit keeps the walk short.
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it->second->invite == h)
            return it;
    return table.end();
}

// The call of a session in either table: its id and record (null when none).
std::pair<std::string, AudioChannelInfo*> findCall(UserAgent::Calls& calls, const Sip::InviteSessionHandle& h,
                                                   bool* inConference)
{
    // The id is returned as a copy, but the record still belongs to its table, and the pointer
    // dies when the entry is erased. When nothing matches, inConference is left untouched, so
    // callers must set it beforehand.
    if (auto it = byHandle(calls.single, h); it != calls.single.end())
    {
        if (inConference)
            *inConference = false;
        return {it->first, it->second.get()};
    }
    if (auto it = byHandle(calls.conference, h); it != calls.conference.end())
    {
        if (inConference)
            *inConference = true;
        return {it->first, it->second.get()};
    }
    return {std::string(), nullptr};
}

} // namespace

Sip::Contents toContents(const SdpContents& sdp)
{
    return Sip::Contents{SdpContents::kMimeType, sdp.print()};
}

// Another content type and a body that does not parse both give an empty result, so callers treat
// them alike; only the parse failure is logged.
std::optional<SdpContents> sdpOf(const Sip::Contents& c)
{
    if (c.type != SdpContents::kMimeType)
        return std::nullopt;
    std::string error;
    auto sdp = SdpContents::parse(c.body, &error);
    if (!sdp)
        InfoLog(<< "Not a session description: " << error);
    return sdp;
}

// Pending calls are included, so acceptCall, which moves a call from pending to single, leaves the
// total unchanged.
int UserAgent::sessionCount() const
{
    return static_cast<int>(mCalls->single.size() + mCalls->conference.size() + mCalls->pending.size());
}

std::string UserAgent::callPeer(const std::string& callId) const
{
    for (const Table* t : {&mCalls->single, &mCalls->conference})
        if (auto it = t->find(callId); it != t->end())
            return it->second->peer;
    if (auto it = mCalls->pending.find(callId); it != mCalls->pending.end())
        return it->second->peer;
    return std::string();
}

std::string UserAgent::callMediaAddress() const
{
    if (!mMediaAddress.empty())
        return mMediaAddress;
    // Not registered yet: the address our Contact names.
    if (auto uri = vx::Uri::tryParse(mStack->contact().substr(1, mStack->contact().size() - 2)))
        return uri->host();
    return "127.0.0.1";
}

// --- placing ---------------------------------------------------------------------------

bool UserAgent::makeCall(const std::string& callId, const std::string& target, bool conference)
{
    // A std::exception from any step ends in the one catch below, which reports 699 and returns
    // false. The record is filed only near the end, so a failure before that leaves no entry in
    // the table.
    try
    {
        if (sessionCount() >= kMaxSessions)
            throw Exception("Max. Sessions reached", __FILE__, __LINE__);
        Table& table = conference ? mCalls->conference : mCalls->single;
        // Only the table this call would go into is checked. A duplicate must be refused, since
        // the assignment further down would replace the existing record.
        if (table.count(callId))
            throw Exception("Call '" + callId + "' is already added to " +
                                (conference ? "conference channel" : "single call channel"),
                            __FILE__, __LINE__);
        auto uri = vx::Uri::tryParse(target);
        if (!uri)
            throw Exception("Not a SIP address: " + target, __FILE__, __LINE__);

        auto call = std::make_unique<AudioChannelInfo>();
        auto* session = static_cast<AudioSession*>(mCalls->audioFactory.createSession());
        // The record owns the session from here on, so a later throw frees it too. The raw pointer
        // only gives access to the AudioSession methods used below.
        call->session.reset(session);
        session->setLocalAddress(callMediaAddress());
        SdpContents offer;
        initSession(offer, callMediaAddress());
        session->makeOffer(offer);
        // The channel is looked at after makeOffer and before makeInvite, so no INVITE goes out
        // when there is no port to receive audio on.
        if (!session->channel() || session->channel()->listenPort() == 0)
            throw Exception("User did not get rtp port", __FILE__, __LINE__);

        // The call is filed under its id; the peer's key is the target up to
        // its parameters.
        call->peer = aorKey(*uri);
        call->invite = mStack->makeInvite(vx::NameAddr(*uri), toContents(offer));
        // Kept apart from the handle because onNonDialogCreatingProvisional can match a response
        // to its call only by the Call-ID.
        call->callId = call->invite.callId();
        // Stays set until onConnected or hangup clears it. hangup reads it to choose a cancel, and
        // hasCall counts the call as existing meanwhile.
        call->placing = true;
        call->lastRtpChange = vx::Clock::getTimeSecs();
        InfoLog(<< "placing call " << callId << " to " << target << " call-id " << call->callId);
        table[callId] = std::move(call);
        // The flag tells the core that this call took the last free place: with a limit of 3 it is
        // true when the count has reached 3.
        onSessionCountChanged(callId, sessionCount() > kMaxSessions - 1);
        return true;
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        onCallEvent(callId, 699);
        return false;
    }
}

bool UserAgent::makeConferenceCalls(const std::list<std::string>& targets)
{
    // Each leg is its own dialog, named by the core's kind of id.
    int leg = 0;
    // Stops at the first leg that fails and leaves the earlier legs up. The number in the id keeps
    // a target that is listed twice apart, as "out:conference-1:" and "out:conference-2:" before
    // the same address. An empty list returns false.
    for (const auto& t : targets)
        if (!makeCall("out:conference-" + std::to_string(++leg) + ":" + t, t, true))
            return false;
    return !targets.empty();
}

// --- answering ----------------------------------------------------------------------------

void UserAgent::acceptCall(const std::string& callId)
{
    // An id that is unknown or already decided is ignored without an event.
    auto pending = mCalls->pending.find(callId);
    if (pending == mCalls->pending.end())
        return;
    try
    {
        // A reference into the pending entry, so it is usable only while that entry exists: not
        // after the refusal below, nor after the erase at the end.
        IncomingSessionData& in = *pending->second;
        auto call = std::make_unique<AudioChannelInfo>();
        call->invite = in.invite;
        call->callId = in.invite.callId();
        call->peer = in.peer;
        call->dialog = true;
        call->incoming = true;
        call->lastRtpChange = vx::Clock::getTimeSecs();
        auto* session = static_cast<AudioSession*>(mCalls->audioFactory.createSession());
        call->session.reset(session);
        session->setLocalAddress(callMediaAddress());
        SdpContents answer;
        initSession(answer, callMediaAddress());
        bool answered = in.offer ? session->answerOffer(*in.offer, answer) : session->makeOfferInAnswer(answer);
        // Tested before the codec result, so a missing port always ends as a media error with
        // event 625, while an offer we cannot match ends with 624.
        if (!session->channel() || session->channel()->listenPort() == 0)
            throw Exception("User did not get rtp port", __FILE__, __LINE__);
        if (!answered)
        {
            // No codec of ours fits the offer: refusing it beats a call
            // without sound.
            WarningLog(<< "No codec in common with " << in.peer << "; refusing the call");
            // The refusal ends the session at once, and its record with it.
            Sip::ServerInviteSessionHandle h = in.invite;
            // The handle is a local copy because reject leads to onTerminated, which erases the
            // pending entry. Neither in nor pending may be touched after this line.
            h.reject(488);
            onCallEvent(callId, 624);
            return;
        }
        in.invite.accept(toContents(answer));
        if (IAudioMediaChannel* channel = session->channel())
        {
            channel->stop();
            channel->start();
        }
        // The call keeps its id as it changes tables, so the core can go on using it. The new
        // record already has its own copies of the handle and the peer, which is why the old entry
        // can go first.
        mCalls->pending.erase(pending);
        mCalls->single[callId] = std::move(call);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        onMediaError();
        // Looked up afresh because the step that failed may already have ended the session and
        // erased the entry, leaving the earlier iterator invalid. In that case no refusal is sent
        // and no 625 is reported.
        auto again = mCalls->pending.find(callId);
        if (again != mCalls->pending.end())
        {
            try
            {
                Sip::ServerInviteSessionHandle h = again->second->invite;
                if (h.isValid())
                    h.reject(400);
            }
            catch (const std::exception& e2)
            {
                InfoLog(<< "Caught: " << e2.what());
            }
            onCallEvent(callId, 625);
        }
    }
}

void UserAgent::rejectCall(const std::string& callId, int code)
{
    InfoLog(<< mAor << " rejecting incoming call from " << callId << " with " << code);
    auto pending = mCalls->pending.find(callId);
    if (pending == mCalls->pending.end())
        return;
    try
    {
        // The entry goes when the session's end is reported (within this call).
        Sip::ServerInviteSessionHandle h = pending->second->invite;
        h.reject(code);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        onMediaError();
    }
}

void UserAgent::sendProvisional(const std::string& callId, int code)
{
    auto pending = mCalls->pending.find(callId);
    if (pending == mCalls->pending.end())
        return;
    InfoLog(<< mAor << " send provisional response " << code);
    try
    {
        pending->second->invite.provisional(code);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        try
        {
            Sip::ServerInviteSessionHandle h = pending->second->invite;
            if (h.isValid())
                h.reject(400);
        }
        catch (const std::exception&)
        {
        }
        // Reported whether or not the 400 could be sent, which is why the inner catch is left
        // empty: the core learns of the failure either way.
        onCallEvent(callId, 625);
    }
}

void UserAgent::refusePendingCalls()
{
    // The ids are copied first because rejectCall erases entries from pending while it runs, which
    // would break a walk over the map itself.
    std::vector<std::string> ids;
    for (const auto& [id, in] : mCalls->pending)
        ids.push_back(id);
    for (const auto& id : ids)
    {
        auto it = mCalls->pending.find(id);
        if (it == mCalls->pending.end())
            continue;
        // A session whose handle is dead cannot be refused, so its entry is erased directly
        // instead of waiting for an end report.
        if (it->second->invite.isValid())
            rejectCall(id, 480);
        else
            mCalls->pending.erase(it);
    }
}

// --- ending -----------------------------------------------------------------------------------

void UserAgent::hangup(const std::string& callId)
{
    // The table is remembered along with the iterator because the erase below must go to the map
    // the iterator came from.
    Table* table = &mCalls->single;
    auto it = table->find(callId);
    if (it == table->end())
    {
        table = &mCalls->conference;
        it = table->find(callId);
        if (it == table->end())
            return;
    }
    AudioChannelInfo& call = *it->second;
    try
    {
        // A connected call is ended and its record stays until onTerminated. A call still being
        // placed is cancelled instead. A record that is neither is left alone, and so is an id
        // found in neither table, which includes calls still pending.
        if (call.connected())
        {
            InfoLog(<< mAor << " hangup an active call " << callId);
            if (IAudioMediaChannel* channel = call.channel(); channel && mAudioMediaFactory)
                mAudioMediaFactory->removeFromConference(channel);
            call.invite.end();
            call.answerDeadline = 0;
        }
        else if (call.placing)
        {
            InfoLog(<< mAor << " hangup an outgoing call (CANCEL) to " << call.peer);
            call.answerDeadline = 0;
            if (call.invite.isValid())
                call.invite.end();
            call.placing = false;
            // onNewClientSession sets dialog. Without it the record is dropped and the
            // cancellation reported right here; with it, both are left to onTerminated.
            if (!call.dialog)
            {
                table->erase(it);
                onCallCancelled(callId);
            }
        }
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
    }
}

void UserAgent::hangupAll()
{
    // hangup can erase entries, so it works from a copied list. Pending calls are not included;
    // refusePendingCalls deals with those.
    std::vector<std::string> ids;
    for (const auto& [id, c] : mCalls->single)
        ids.push_back(id);
    for (const auto& [id, c] : mCalls->conference)
        ids.push_back(id);
    for (const auto& id : ids)
        hangup(id);
}

// --- holding ----------------------------------------------------------------------------------

bool UserAgent::holdCall(const std::string& callId)
{
    return reOffer(callId, true);
}

bool UserAgent::resumeCall(const std::string& callId)
{
    return reOffer(callId, false);
}

// Sends the offer and returns without waiting for the peer. True means that the offer went out and
// a pending flag is set, not that the call is held or resumed: HeldByUs changes only when onAnswer
// sees the reply, and onOfferRejected drops the request. Conference calls are not looked up here
// and give false.
bool UserAgent::reOffer(const std::string& callId, bool hold)
{
    auto it = mCalls->single.find(callId);
    if (it == mCalls->single.end())
        return false;
    AudioChannelInfo& call = *it->second;
    // The flag for the wanted direction. In the test below, comparing HeldByUs with hold covers
    // both cases: holding a held call compares true with true, resuming one that is not held
    // compares false with false, and both are refused.
    const auto pending = hold ? AudioChannelInfo::HoldPending : AudioChannelInfo::ResumePending;
    // Only a connected call is held or resumed, and only from the other state.
    if (!call.connected() || call.is(AudioChannelInfo::HeldByUs) == hold || call.is(pending))
        return false;
    try
    {
        SdpContents offer;
        initSession(offer, callMediaAddress());
        if (!call.session->canReOffer())
            return false;
        if (hold)
            call.session->makeReOffer(offer);
        else
            call.session->makeResumeOffer(offer);
        call.invite.provideOffer(toContents(offer));
        // Set only after provideOffer has returned. Were it set earlier, a throw would leave the
        // call marked as waiting for an answer to an offer that was not sent, and further requests
        // of that kind would be refused.
        call.set(pending, true);
        return true;
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        return false;
    }
}

// --- media operations ---------------------------------------------------------------------------

void UserAgent::mute(const std::string& callId, bool on)
{
    for (Table* t : {&mCalls->single, &mCalls->conference})
        if (auto it = t->find(callId); it != t->end())
            if (IAudioMediaChannel* channel = it->second->channel())
                channel->mute(on);
}

bool UserAgent::sendDtmf(const std::string& call, int tone)
{
    // By call id, or by the peer's key for callers that know only the peer.
    AudioChannelInfo* found = nullptr;
    // Both tables are searched by id before any peer is compared, so an exact id always wins over
    // a peer's key.
    for (Table* t : {&mCalls->single, &mCalls->conference})
    {
        if (auto it = t->find(call); it != t->end())
        {
            found = it->second.get();
            break;
        }
    }
    // The first match is kept: single calls come before conference calls, and within a table they
    // are taken in id order. A peer with two calls therefore gets the tone on only one of them.
    if (!found)
        for (Table* t : {&mCalls->single, &mCalls->conference})
            for (auto& [id, c] : *t)
                if (!found && c->peer == call)
                    found = c.get();
    if (!found)
        return false;
    IAudioMediaChannel* channel = found->channel();
    // Only a tone that went out counts as sent.
    if (!found->connected() || found->is(AudioChannelInfo::HeldByUs) || found->is(AudioChannelInfo::HeldByPeer) ||
        !channel)
        return false;
    channel->sendDtmf(tone);
    return true;
}

void UserAgent::sendDtmfToAll(int tone)
{
    // The same conditions as in sendDtmf apply, but a call that does not meet them is skipped
    // without any sign to the caller.
    for (Table* t : {&mCalls->single, &mCalls->conference})
        for (auto& [id, c] : *t)
            if (c->connected() && !c->is(AudioChannelInfo::HeldByUs) && !c->is(AudioChannelInfo::HeldByPeer))
                if (IAudioMediaChannel* channel = c->channel())
                    channel->sendDtmf(tone);
}

bool UserAgent::moveToConference(const std::string& callId)
{
    auto it = mCalls->single.find(callId);
    // An id already in the conference table is refused, as filing this call under it would destroy
    // the record that is there.
    if (it == mCalls->single.end() || mCalls->conference.count(callId))
        return false;
    // The record is moved out before its entry is erased, so the media session and the dialog
    // handle carry on unchanged.
    std::unique_ptr<AudioChannelInfo> call = std::move(it->second);
    mCalls->single.erase(it);
    // Must be read before the next line, which moves the record away and leaves call empty.
    IAudioMediaChannel* channel = call->channel();
    mCalls->conference[callId] = std::move(call);
    if (channel && mAudioMediaFactory)
        mAudioMediaFactory->addToConference(channel);
    return true;
}

// Looks only at placed and accepted calls, so an incoming call that is still pending gives false.
// A call being placed counts even before its session is valid.
bool UserAgent::hasCall(const std::string& callId)
{
    for (Table* t : {&mCalls->single, &mCalls->conference})
        if (auto it = t->find(callId); it != t->end())
            return it->second->sessionValid() || it->second->placing;
    return false;
}

// --- once a second ---------------------------------------------------------------------------

void UserAgent::checkCalls()
{
    std::int64_t now = vx::Clock::getTimeSecs();
    std::vector<std::pair<std::string, vx::voice::RtcpStatistics>> statistics;
    std::vector<std::string> silent;
    std::vector<std::pair<std::string, bool>> timeouts;
    for (Table* t : {&mCalls->single, &mCalls->conference})
        for (auto& [id, c] : *t)
        {
            // No packets are expected while a call is held, so held calls are left out of the
            // silence check. The resume paths set lastRtpChange anew, otherwise the held time
            // would count as silence at once.
            if (!c->connected() || c->is(AudioChannelInfo::HeldByUs) || c->is(AudioChannelInfo::HeldByPeer))
                continue;
            IAudioMediaChannel* channel = c->channel();
            vx::voice::RtcpStatistics s;
            if (!channel || !channel->rtcpStatistics(s))
                continue;
            // Any change of the count is taken as a sign of life, not only a rise.
            if (s.packetsReceived != c->lastRtpCount)
            {
                c->lastRtpCount = s.packetsReceived;
                c->lastRtpChange = now;
            }
            else if (now - c->lastRtpChange > mRtpTimeout)
            {
                // The stamp is renewed so that a call that stays silent is not reported every
                // second. With a timeout of 20 and the last packet at second 100, the reports come
                // at 121 and then at 142.
                silent.push_back(id);
                c->lastRtpChange = now;
            }
            statistics.emplace_back(id, s);
        }
    // A walk of its own, because the one above skips calls that are not connected, and those are
    // the ones waiting for an answer. The deadline is not cleared here, so the timeout is reported
    // at every check until hangup, onConnected or the end of the call stops it.
    for (Table* t : {&mCalls->single, &mCalls->conference})
        for (auto& [id, c] : *t)
            if (c->answerDeadline != 0 && c->answerDeadline < now)
                timeouts.emplace_back(id, c->placing);
    // The callbacks run after the walk: the core may act on the tables.
    for (const auto& id : silent)
        onRtpTimeout(id);
    // The callbacks get ids and copied statistics, so one that ends a call does not disturb those
    // after it. By then an id may name a call that is already gone.
    for (const auto& [id, s] : statistics)
        onCallStatistics(id, s);
    for (const auto& [id, placing] : timeouts)
        onCallTimeout(id, placing);
}

// --- dialog callbacks -----------------------------------------------------------------------

void UserAgent::onNewSession(Sip::ServerInviteSessionHandle h, const Sip::Contents& offer, const SipMessage& invite)
{
    // The checks run in order and the first that fails sends the only response. A voice call that
    // passes them is just filed; onOffer announces it to the core. Only the user part of the
    // request address is compared, so a different host is accepted.
    auto requestUri = vx::Uri::tryParse(invite.requestUri());
    if (!requestUri || requestUri->user() != mAor.uri().user())
    {
        h.reject(404);
        return;
    }
    if (mUnavailable)
    {
        h.reject(480);
        return;
    }
    // A call from our own address is refused before anything of it is kept
    // or reported.
    if (invite.from().uri() == mAor.uri())
    {
        InfoLog(<< "The To field equals to UserAgent itself, so replied 488");
        h.reject(488);
        return;
    }
    // canHandle judges this offer now and acceptCall answers it later, so an INVITE without one is
    // refused instead of being filed.
    if (offer.empty())
    {
        h.reject(488);
        return;
    }
    std::optional<SdpContents> sdp = sdpOf(offer);
    // This comes before the session limit, so an invitation taken by otherInviteEvent is not
    // turned away as busy when three calls exist. The event points to the local description, which
    // lives only until this function returns.
    if (!sdp || !mCalls->audioFactory.canHandle(*sdp))
    {
        // A file offer or a desktop-sharing invitation; nothing else is taken.
        if (sdp && otherInviteEvent({InviteEvent::NewSession, h, invite, &*sdp}))
            return;
        h.reject(488);
        return;
    }
    if (sessionCount() >= kMaxSessions)
    {
        InfoLog(<< mAor << " busy, reject incoming call from " << invite.from() << " since already in a call");
        h.reject(486);
        return;
    }
    auto in = std::make_unique<IncomingSessionData>();
    in->invite = h;
    in->peer = aorKey(invite.from().uri());
    in->offer = std::move(sdp);
    in->request = invite;
    mCalls->pending[newIncomingCallId()] = std::move(in);
}

void UserAgent::onOffer(Sip::InviteSessionHandle h, const SipMessage& msg, const Sip::Contents& offer)
{
    std::optional<SdpContents> sdp = sdpOf(offer);
    // The other kinds of invite see the offer before it is treated as voice. A body that is no
    // session description reaches them as a null pointer.
    if (otherInviteEvent({InviteEvent::Offer, h, msg, sdp ? &*sdp : nullptr}))
        return;
    // The offer of a new INVITE: the call is announced; the user's decision
    // answers it later.
    for (auto& [id, in] : mCalls->pending)
        if (in->invite == h)
        {
            // Keeps the announcement to one per call, even if another offer event arrives while
            // the user has not decided.
            if (!in->announced)
            {
                in->announced = true;
                InfoLog(<< mAor << " session accepted: " << msg);
                onIncomingCall(msg, id);
            }
            return;
        }

    // A re-INVITE.
    bool conference = false;
    auto found = findCall(*mCalls, h, &conference);
    if (!sdp || !mCalls->audioFactory.canHandle(*sdp) || !found.second)
    {
        h.rejectOffer(488);
        return;
    }
    const std::string& callId = found.first;
    AudioChannelInfo& call = *found.second;
    SdpContents answer;
    initSession(answer, callMediaAddress());
    // Stays false on a path that does not take the offer, such as a hold offer while HeldByUs is
    // set, and the offer is then refused with 488 at the end.
    bool answered = false;
    try
    {
        // Hold state is not tracked for conference calls, so even a hold offer is answered there
        // as an ordinary re-offer.
        if (conference)
            answered = call.session->answerReOffer(*sdp, answer);
        else if (isHold(*sdp, "audio"))
        {
            if (call.session->canReOffer() && !call.is(AudioChannelInfo::HeldByUs))
            {
                call.set(AudioChannelInfo::HeldByPeer, true);
                std::string id = callId;
                answered = call.session->answerHoldOffer(*sdp, answer);
                onCallHeld(id);
            }
        }
        else if (call.is(AudioChannelInfo::HeldByUs) || call.is(AudioChannelInfo::HeldByPeer))
        {
            // An offer that is not a hold, on a call held by either side, counts as the peer's
            // resume. Only HeldByPeer is cleared; HeldByUs keeps its value. The silence timer
            // starts again because no packets came during the hold.
            call.set(AudioChannelInfo::HeldByPeer, false);
            call.lastRtpChange = vx::Clock::getTimeSecs();
            std::string id = callId;
            answered = call.session->answerResumeOffer(*sdp, answer);
            onCallResumed(id);
        }
        else
            answered = call.session->answerReOffer(*sdp, answer);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        answered = false;
    }
    // An offer nothing of ours can answer is refused; the call goes on as it was.
    if (answered)
        h.provideAnswer(toContents(answer));
    else
        h.rejectOffer(488);
}

void UserAgent::onOfferRequired(Sip::InviteSessionHandle h, const SipMessage& msg)
{
    InfoLog(<< mAor << " offer required " << msg.from());
    // A re-INVITE without an offer gets ours (the state the call is in); its
    // answer comes in the ACK.
    AudioChannelInfo* found = findCall(*mCalls, h, nullptr).second;
    if (!found)
    {
        h.rejectOffer(488);
        return;
    }
    AudioChannelInfo& call = *found;
    try
    {
        SdpContents offer;
        initSession(offer, callMediaAddress());
        // A call we hold must offer hold again, or a re-INVITE without an offer would take it off
        // hold. No pending flag is set, unlike in reOffer, and onAnswer uses that to tell the two
        // apart.
        if (call.is(AudioChannelInfo::HeldByUs))
            call.session->makeReOffer(offer);
        else
            call.session->makeResumeOffer(offer);
        h.provideOffer(toContents(offer));
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        h.rejectOffer(488);
    }
}

void UserAgent::onNewClientSession(Sip::InviteSessionHandle h, const SipMessage& response)
{
    if (otherInviteEvent({InviteEvent::NewClientSession, h, response}))
        return;
    for (Table* t : {&mCalls->single, &mCalls->conference})
        if (auto it = byHandle(*t, h); it != t->end())
        {
            // From here on hangup no longer erases the record itself but leaves that to
            // onTerminated.
            it->second->dialog = true;
            onCallInitiated(it->first);
            return;
        }
}

void UserAgent::onProvisional(Sip::InviteSessionHandle h, const SipMessage& response)
{
    for (Table* t : {&mCalls->single, &mCalls->conference})
        if (auto it = byHandle(*t, h); it != t->end())
        {
            AudioChannelInfo& call = *it->second;
            // A 100 only says that the request arrived at the next hop, so it neither starts the
            // deadline nor counts as progress.
            if (response.statusCode() > 100)
            {
                std::string id = it->first;
                // Only the first such response sets the deadline. With one at second 1000 and
                // another at 1030, it stays at 1060.
                if (call.answerDeadline == 0)
                    call.answerDeadline = vx::Clock::getTimeSecs() + kNoAnswerSeconds;
                // The second argument tells the core whether the response carried a session
                // description.
                onCallProgress(id, response.contentType() == SdpContents::kMimeType);
            }
            return;
        }
}

void UserAgent::onNonDialogCreatingProvisional(const SipMessage& response)
{
    // Without a To tag the response names its call by Call-ID only. A 183
    // with a description is early media like one in a dialog; anything else
    // only tells how far the call got.
    for (Table* t : {&mCalls->single, &mCalls->conference})
        for (auto& [id, c] : *t)
            if (c->invite.isValid() && c->callId == response.callId())
            {
                // Copied because the callbacks may change the tables, and the key would go with
                // its entry.
                std::string callId = id;
                // A 183 whose description does not parse falls through and is reported as plain
                // progress.
                if (response.statusCode() == 183 && response.contentType() == SdpContents::kMimeType)
                    if (std::optional<SdpContents> sdp = sdpOf(Sip::Contents{response.contentType(), response.body()}))
                    {
                        earlyMedia(callId, *sdp);
                        return;
                    }
                if (response.statusCode() > 100)
                {
                    if (c->answerDeadline == 0)
                        c->answerDeadline = vx::Clock::getTimeSecs() + kNoAnswerSeconds;
                    onCallProgress(callId, response.contentType() == SdpContents::kMimeType);
                }
                return;
            }
}

void UserAgent::onEarlyMedia(Sip::InviteSessionHandle h, const SipMessage&, const Sip::Contents& sdpText)
{
    std::optional<SdpContents> sdp = sdpOf(sdpText);
    if (!sdp)
        return;
    for (Table* t : {&mCalls->single, &mCalls->conference})
        if (auto it = byHandle(*t, h); it != t->end())
        {
            earlyMedia(it->first, *sdp);
            return;
        }
}

void UserAgent::earlyMedia(const std::string& callId, const SdpContents& sdp)
{
    // Takes an id instead of a handle because one of its two callers knows the call only by its
    // Call-ID.
    if (!mCalls->audioFactory.canHandle(sdp))
        return;
    AudioChannelInfo* call = nullptr;
    if (auto it = mCalls->single.find(callId); it != mCalls->single.end())
        call = it->second.get();
    else if (auto c = mCalls->conference.find(callId); c != mCalls->conference.end())
        call = c->second.get();
    if (!call || !call->session)
        return;
    bool applied = false;
    try
    {
        applied = call->session->processEarlyAnswer(sdp);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
    }
    // When the description could not be applied, or applying it threw, the core is told of
    // progress without media. Success brings no report from here.
    if (!applied)
        onCallProgress(callId, false);
}

void UserAgent::onConnected(Sip::InviteSessionHandle h, const SipMessage& response)
{
    if (otherInviteEvent({InviteEvent::Connected, h, response}))
        return;
    for (Table* t : {&mCalls->single, &mCalls->conference})
        if (auto it = byHandle(*t, h); it != t->end())
        {
            // Clearing the deadline keeps checkCalls from reporting an answered call as
            // unanswered. The media is not touched here; that happens in onAnswer.
            it->second->dialog = true;
            it->second->placing = false;
            it->second->answerDeadline = 0;
            return;
        }
}

void UserAgent::onAnswer(Sip::InviteSessionHandle h, const SipMessage& msg, const Sip::Contents& answerText)
{
    std::optional<SdpContents> answer = sdpOf(answerText);
    if (otherInviteEvent({InviteEvent::Answer, h, msg, answer ? &*answer : nullptr}))
        return;
    bool conference = false;
    auto it = byHandle(mCalls->single, h);
    if (it == mCalls->single.end())
    {
        it = byHandle(mCalls->conference, h);
        conference = it != mCalls->conference.end();
        if (!conference)
        {
            // Nothing of ours took it: the session has no use.
            InfoLog(<< "answer for no call of ours: " << msg.brief());
            h.end();
            return;
        }
    }
    // Copied because ending the session can erase the entry, and the id is still needed for the
    // event that follows.
    std::string callId = it->first;
    AudioChannelInfo& call = *it->second;
    if (!answer || !mCalls->audioFactory.canHandle(*answer))
    {
        WarningLog(<< "No voice line in the answer for " << callId);
        call.invite.end();
        onCallEvent(callId, 624);
        return;
    }
    try
    {
        // The pending flags must be tested before HeldByUs. While a resume waits for its answer
        // HeldByUs is still set, so testing that first would take the answer for a confirmed hold
        // and leave the media off.
        if (!conference && call.is(AudioChannelInfo::HoldPending))
        {
            call.set(AudioChannelInfo::HoldPending, false);
            call.set(AudioChannelInfo::HeldByUs, true);
            call.session->releaseMedia();
            onCallAccepted(callId);
            return;
        }
        // Unlike a hold, a resume does not return here: it goes on to processAnswer, since the
        // media that was released has to be set up again from the new answer.
        if (!conference && call.is(AudioChannelInfo::ResumePending))
        {
            call.set(AudioChannelInfo::ResumePending, false);
            call.set(AudioChannelInfo::HeldByUs, false);
            call.lastRtpChange = vx::Clock::getTimeSecs();
        }
        else if (!conference && call.is(AudioChannelInfo::HeldByUs))
        {
            // The answer to the hold offer we sent for a re-INVITE without
            // one: the call stays on hold, its media off.
            call.session->releaseMedia();
            return;
        }
        call.dialog = true;
        if (!call.session->processAnswer(*answer))
        {
            WarningLog(<< "No usable voice line in the answer for " << callId << "; ending the call");
            call.invite.end();
            onCallEvent(callId, 624);
            return;
        }
        // A conference leg joins the mix only once its answer has been applied. A single call gets
        // there through moveToConference instead.
        if (conference && mAudioMediaFactory)
            if (IAudioMediaChannel* channel = call.channel())
                mAudioMediaFactory->addToConference(channel);
        onCallAccepted(callId);
    }
    catch (const std::exception& e)
    {
        InfoLog(<< "Caught: " << e.what());
        WarningLog(<< "Got media error after receiving 200 for " << callId);
        onCallEvent(callId, 625);
        // A call whose media failed is ended rather than left up silent.
        if (call.invite.isValid())
            call.invite.end();
    }
}

void UserAgent::onOfferRejected(Sip::InviteSessionHandle h, const SipMessage& response)
{
    if (otherInviteEvent({InviteEvent::OfferRejected, h, response}))
        return;
    for (Table* t : {&mCalls->single, &mCalls->conference})
        if (auto it = byHandle(*t, h); it != t->end())
        {
            AudioChannelInfo& call = *it->second;
            // Either way HeldByUs is left alone, so a refused hold leaves the call active and a
            // refused resume leaves it held. When no request was waiting, clearing ResumePending
            // changes nothing.
            if (call.is(AudioChannelInfo::HoldPending))
                call.set(AudioChannelInfo::HoldPending, false);
            else
                call.set(AudioChannelInfo::ResumePending, false);
            onCallRejected(it->first);
            return;
        }
}

void UserAgent::onTerminated(Sip::InviteSessionHandle h, Sip::InviteEndReason reason, const SipMessage& msg)
{
    if (otherInviteEvent({InviteEvent::Terminated, h, msg, nullptr, reason}))
        return;
    std::string callId;
    bool found = false;
    for (auto it = mCalls->pending.begin(); it != mCalls->pending.end(); ++it)
        if (it->second->invite == h)
        {
            callId = it->first;
            mCalls->pending.erase(it);
            found = true;
            break;
        }
    if (!found)
        for (Table* t : {&mCalls->single, &mCalls->conference})
        {
            auto it = byHandle(*t, h);
            if (it == t->end())
                continue;
            callId = it->first;
            found = true;
            // The record leaves the table before its media is torn down, so if the teardown
            // throws, the call is already gone from the session count and the end is still
            // reported below.
            std::unique_ptr<AudioChannelInfo> call = std::move(it->second);
            t->erase(it);
            try
            {
                // The channel has to leave the conference before the reset below destroys the
                // record and the session it belongs to.
                if (IAudioMediaChannel* channel = call->channel(); channel && mAudioMediaFactory)
                    mAudioMediaFactory->removeFromConference(channel);
                call.reset();
            }
            catch (const vx::BaseException& e)
            {
                InfoLog(<< "Caught: " << e);
                onMediaError();
            }
            break;
        }
    InfoLog(<< (found ? callId : std::string("?")) << " onTerminated | reason: " << static_cast<int>(reason)
            << " | session type: " << (found ? 1 : 0));
    // A session without a record was refused before filing or already dropped and reported by
    // hangup, so it must not bring a second event.
    if (!found)
        return;

    switch (reason)
    {
    case Sip::InviteEndReason::RemoteBye:
        onCallEnded(callId);
        break;
    case Sip::InviteEndReason::LocalBye:
        onCallToReady(callId);
        break;
    case Sip::InviteEndReason::Error:
        onCallHungUp(callId);
        break;
    case Sip::InviteEndReason::RemoteCancel:
    case Sip::InviteEndReason::LocalCancel:
        // The core counts a call the caller gave up on while it rang as missed.
        onCallCancelled(callId);
        break;
    case Sip::InviteEndReason::Rejected:
    {
        DebugLog(<< "UserAgent::onInviteFailed " << callId);
        // Turns the status into the code the core expects: 408 becomes 608 and 486 becomes 686,
        // while a status without a branch, such as 500, stays at 699. A 404 gives 604 only with
        // one exact reason text and otherwise 680, the same as a 480.
        int code = msg.statusCode();
        int failure = 699;
        if (code == 403)
        {
            failure = 603;
            std::vector<std::string> warnings = msg.headerValues("Warning");
            if (!warnings.empty())
            {
                // atoi reads the number at the start of the first Warning value, so 399 followed
                // by text gives 399 in place of 603. A value that does not start with a number
                // gives 0, fails the range test and leaves 603.
                int warn = std::atoi(warnings.front().c_str());
                if (warn >= 100 && warn <= 999)
                    failure = warn;
            }
        }
        else if (code == 404)
            failure = msg.reason() == "No matching subscriber" ? 604 : 680;
        else if (code == 408)
            failure = 608;
        else if (code == 480)
            failure = 680;
        else if (code == 486)
            failure = 686;
        else if (code == 487)
        {
            // A 487 is reported as an ended call, not a failed one. The break skips onCallFailed
            // but still reaches the count report below.
            onCallEnded(callId);
            break;
        }
        else
            InfoLog(<< "Got failure " << msg);
        onCallFailed(callId, failure);
        break;
    }
    }
    // Always false, because the record was removed above and at least one place is free again.
    onSessionCountChanged(callId, false);
}

} // namespace Velmar
