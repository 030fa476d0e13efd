/*
 * Turns the callbacks of the SIP user agent into events for the core's machines. Most callbacks
 * build one event, fill in its fields and put it on the machine set's queue, so the state changes
 * happen where the queue is worked off and not in the callback. The helpers call, sharing,
 * sharingRequest, file and app do this for their kind of event. mAlternative marks the agent of
 * the alternative account, whose application events and profile versions are held back.
 * Registration results, the session limit and call quality are also passed on by direct calls that
 * bypass the queue.
 */
#include "velmar/clientDriver/DesktopUserAgent.h"

#include "base/Log.h"
#include "platform/voiceengine/VoiceEngine.h"
#include "velmar/clientDriver/AccountIds.h"
#include "velmar/clientDriver/MachineEvents.h"
#include "velmar/clientDriver/MachineSet.h"

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

// Keeps just the machine set here and hands the rest to UserAgent, with sipPort filling its last
// two parameters.
DesktopUserAgent::DesktopUserAgent(MachineSet& machineSet, const std::string& domain, const vx::Uri& outboundProxy,
                                   IAudioMediaFactory* factory, const vx::Uri& aor, const std::string& userId,
                                   const std::string& password, const std::string& instanceTag,
                                   const std::string& displayName, int sipPort)
    : UserAgent(factory, domain, outboundProxy, aor, userId, password, instanceTag, displayName, std::string(), sipPort,
                sipPort),
      mMachineSet(machineSet)
{
}

DesktopUserAgent::~DesktopUserAgent() = default;

// The one text fills both name arguments of the event. onIncomingCall, which has a call id and a
// peer, builds its event itself.
void DesktopUserAgent::call(int code, const std::string& peer)
{
    mMachineSet.enqueue(new CallEvent(code, peer, peer));
}

// fromAgent and the other fields are set before enqueue, because the event must be complete when
// it is handed over; nothing here touches it afterwards.
void DesktopUserAgent::sharing(int code, const std::string& peer)
{
    auto* e = new DesktopSharingEvent(code, peer, peer);
    e->fromAgent = true;
    mMachineSet.enqueue(e);
}

// Does what sharing does for requests that also carry connection details; the key travels as
// encryptedPassword.
void DesktopUserAgent::sharingRequest(int code, const std::string& peer, const std::string& key,
                                      const std::string& address, int port)
{
    auto* e = new DesktopSharingEvent(code, peer, peer);
    e->fromAgent = true;
    e->encryptedPassword = key;
    e->address = address;
    e->port = port;
    mMachineSet.enqueue(e);
}

namespace {

// What the core keys a transfer by and shows: the offered name made safe.
FileInfo safeInfo(const FileInfo& info)
{
    // Both onIncomingFile and file come through here, so an offer and the later events of its
    // transfer carry the same cleaned name. A negative size becomes 0.
    FileInfo copy = info;
    copy.name = safeFileName(info.name);
    if (copy.size < 0)
        copy.size = 0;
    return copy;
}

} // namespace

void DesktopUserAgent::file(int code, const std::string& peer, const FileInfo& info)
{
    auto* e = new FileTransferEvent(code, peer, std::string());
    e->fileInfo = safeInfo(info);
    mMachineSet.enqueue(e);
}

// The one gate for application events. Those of the alternative account are logged and dropped, so
// that its registration, failure or shutdown does not move the state of the whole application.
void DesktopUserAgent::app(int code)
{
    if (mAlternative)
    {
        InfoLog(<< "Alternative account: " << AppEvent(code) << " stays with its agent");
        return;
    }
    mMachineSet.enqueue(new AppEvent(code));
}

// Only the main account's profile version reaches the core.
void DesktopUserAgent::onProfileVersion(const std::string& profileVersion, const std::string& second)
{
    if (mAlternative)
        return;
    mMachineSet.enqueue(new ProfileVersionEvent(0, profileVersion, second));
}

void DesktopUserAgent::onSoftwareProfileVersion(const std::string&)
{
    InfoLog(<< "Inside onSoftwareProfileVersion");
}

// For the alternative account app queues nothing, but registered is still called, so that its
// result is reported too.
void DesktopUserAgent::onRegisterSuccess()
{
    app(AppEvent::uaRegisterSuccess);
    registered();
}

// Reason 0 stands for refused credentials and queues authFail; other values queue failed. The
// reason is stored first, so that it is already in place when registrationFailed runs.
void DesktopUserAgent::onRegisterFailure(int reason)
{
    mLastRegistrationError = reason;
    if (reason == 0)
    {
        InfoLog(<< "Authorizating failed on a registration");
        app(AppEvent::authFail);
        registrationFailed("Authorizating failed on a registration");
    }
    else
    {
        InfoLog(<< "Some other failure: " << reason);
        app(AppEvent::failed);
        registrationFailed("Some other failure");
    }
}

void DesktopUserAgent::onCallProgress(const std::string& peer, bool withMedia)
{
    call(withMedia ? CallEvent::inProgressMedia : CallEvent::inProgressNoMedia, peer);
}

void DesktopUserAgent::onCallAccepted(const std::string& peer) { call(CallEvent::accepted, peer); }

// ended is queued before toReady, so that the call's machine learns how the call finished before
// it is sent back to ready. onCallHungUp and onCallFailed keep the same order.
void DesktopUserAgent::onCallEnded(const std::string& peer)
{
    call(CallEvent::ended, peer);
    call(CallEvent::toReady, peer);
}

void DesktopUserAgent::onCallHungUp(const std::string& peer)
{
    call(CallEvent::hangup, peer);
    call(CallEvent::toReady, peer);
}

void DesktopUserAgent::onCallToReady(const std::string& peer) { call(CallEvent::toReady, peer); }
// A cancelled call has no event of its own; it goes back to ready just as onCallToReady does.
void DesktopUserAgent::onCallCancelled(const std::string& peer) { call(CallEvent::toReady, peer); }
// Passed on at once and not queued; the peer is not used.
void DesktopUserAgent::onSessionCountChanged(const std::string&, bool atLimit) { sessionLimit(atLimit); }

// The code goes into the event unchanged, so it must be one of the CallEvent codes.
void DesktopUserAgent::onCallFailed(const std::string& peer, int code)
{
    call(code, peer);
    call(CallEvent::toReady, peer);
}

void DesktopUserAgent::onCallHeld(const std::string& peer) { call(CallEvent::held, peer); }
void DesktopUserAgent::onCallResumed(const std::string& peer) { call(CallEvent::resumed, peer); }
void DesktopUserAgent::onDesktopSharingJoined(const std::string& peer) { sharing(DesktopSharingEvent::joined, peer); }
void DesktopUserAgent::onDesktopSharingEnded(const std::string& peer) { sharing(DesktopSharingEvent::ended, peer); }
void DesktopUserAgent::onDesktopSharingEnd(const std::string& peer) { sharing(DesktopSharingEvent::end, peer); }

// Built by hand because sharing has no place for the failure code. The toReady that follows needs
// none and takes the usual way.
void DesktopUserAgent::onDesktopSharingFailed(const std::string& peer, int reason)
{
    auto* e = new DesktopSharingEvent(DesktopSharingEvent::failed, peer, peer);
    e->fromAgent = true;
    e->failureCode = reason;
    mMachineSet.enqueue(e);
    sharing(DesktopSharingEvent::toReady, peer);
}

// Passes the CallEvent code on as it is and, unlike onCallFailed, queues no toReady after it.
void DesktopUserAgent::onCallEvent(const std::string& peer, int code)
{
    WarningLog(<< "The call failed: " << peer);
    call(code, peer);
}

// For the alternative account this ends in the log, as app queues nothing there.
void DesktopUserAgent::onMediaError()
{
    WarningLog(<< "Some GIPS related error occurred");
    app(AppEvent::soundDeviceError);
}

// Handles call-me subscriptions only; the end of any other is ignored here. The name is turned
// into an account id and the suffix added again, so the event names the subscription by account
// and not by SIP address.
void DesktopUserAgent::onSubscriptionTerminated(const std::string& name)
{
    if (name.find(";callme") == std::string::npos)
        return;
    mMachineSet.enqueue(new SubscribeEvent(SubscribeEvent::failed, "callme", aorToAccountId(name) + ";callme", true));
}

// Unlike onPublishSuccess, this does not look at whose address it is; failed call-me requests have
// onCallMeFailed.
void DesktopUserAgent::onPublishFailure(const std::string& address)
{
    mMachineSet.enqueue(new PublishEvent(PublishEvent::failed, address));
}

// Goes through app, so the shutdown of the alternative account's agent does not finish the
// application.
void DesktopUserAgent::onDumShutdown()
{
    app(AppEvent::finished);
}

void DesktopUserAgent::onMessageReceived(const std::string& peer, const std::string& text)
{
    mMachineSet.enqueue(new IMEvent(IMEvent::received, peer, text));
}

// The text travels with the failure, so the handler knows which message did not get through.
void DesktopUserAgent::onMessageFailed(const std::string& peer, const std::string& text)
{
    mMachineSet.enqueue(new IMEvent(IMEvent::sendFailed, peer, text));
}

void DesktopUserAgent::onRtpTimeout(const std::string& callId)
{
    // No media from the peer for too long: the call is over, end it.
    InfoLog(<< "RTP session timeout hangup AOR: " << callId);
    // Queues the hangup alone, without the toReady that onCallHungUp adds.
    call(CallEvent::hangup, callId);
}

// hungUp chooses between a real hangup and psuedoEnded; neither is followed by toReady here.
void DesktopUserAgent::onCallTimeout(const std::string& peer, bool hungUp)
{
    WarningLog(<< "hangup: " << peer);
    call(hungUp ? CallEvent::hangup : CallEvent::psuedoEnded, peer);
}

// Goes straight to callQuality, so no machine sees the figures.
void DesktopUserAgent::onCallStatistics(const std::string& peer, const vx::voice::RtcpStatistics& stats)
{
    callQuality(peer, static_cast<unsigned short>(stats.fractionLost));
}

void DesktopUserAgent::onTunnelFailed()
{
    app(AppEvent::failed);
}

// The event asks the core to go on with the registration. For the alternative account app drops
// it, and setting the flag is all that happens.
void DesktopUserAgent::onTunnelReady()
{
    app(AppEvent::uaRegister);
    mTunnelIsReady = true;
}

void DesktopUserAgent::onCallInitiated(const std::string& peer) { call(CallEvent::initiated, peer); }
void DesktopUserAgent::onCallRejected(const std::string& peer) { call(CallEvent::rejected, peer); }

// The agent passes itself along, so the event tells which agent received the invitation.
void DesktopUserAgent::onIncomingCall(const SipMessage& invite, const std::string& callId)
{
    // The call is named by the agent's id for its dialog; the peer is the
    // caller's address of record.
    mMachineSet.enqueue(new CallEvent(this, invite, callId, UserAgent::aorKey(invite.from().uri())));
}

void DesktopUserAgent::onDesktopSharingRejected(const std::string& peer) { sharing(DesktopSharingEvent::rejected, peer); }
void DesktopUserAgent::onDesktopSharingLeft(const std::string& peer) { sharing(DesktopSharingEvent::left, peer); }

void DesktopUserAgent::onDesktopSharingJoinRequest(const std::string& peer, const std::string& key,
                                                   const std::string& address, int port)
{
    sharingRequest(DesktopSharingEvent::requestToJoin, peer, key, address, port);
}

void DesktopUserAgent::onDesktopSharingShareRequest(const std::string& peer, const std::string& key,
                                                    const std::string& address, int port)
{
    sharingRequest(DesktopSharingEvent::receiveShareRequest, peer, key, address, port);
}

// The empty peer means that this concerns the sharing exchange as a whole and no particular
// contact; the same holds for onDesktopSharingReady.
void DesktopUserAgent::onDesktopSharingEndAll() { sharing(DesktopSharingEvent::end, std::string()); }
void DesktopUserAgent::onDesktopSharingReady() { sharing(DesktopSharingEvent::toReady, std::string()); }

void DesktopUserAgent::onDesktopSharingRequestJoin(const std::string& peer, const std::string& key,
                                                   const std::string& address, int port)
{
    sharingRequest(DesktopSharingEvent::requestJoin, peer, key, address, port);
}

void DesktopUserAgent::onBuddyPresence(const Buddy& buddy)
{
    mMachineSet.enqueue(new BuddyEvent(BuddyEvent::buddy, BuddyState(buddy)));
}

void DesktopUserAgent::onCallMes(const std::set<CallMe>& callMes)
{
    mMachineSet.enqueue(new CallMesEvent(CallMesEvent::update, callMes));
}

// The target is compared as plain text, so both forms of the own address are tried: the full URI
// and the aorKey form. If one were left out, a presence publication reported in that form would be
// taken for a call-me request.
void DesktopUserAgent::onPublishSuccess(const std::string& target)
{
    // The own address: the presence publication; any other: a call-me request.
    if (target == aor().uri().toString() || target == UserAgent::aorKey(aor().uri()))
        mMachineSet.enqueue(new PublishEvent(PublishEvent::published, target));
    else
        mMachineSet.enqueue(new CallMeEvent(CallMeEvent::ok, target));
}

// Queues the same ok as a successful call-me request, so the receiver has to tell sending from
// removing by its own state.
void DesktopUserAgent::onPublishRemoved(const std::string& target)
{
    mMachineSet.enqueue(new CallMeEvent(CallMeEvent::ok, target));
}

void DesktopUserAgent::onCallMeFailed(const std::string& target)
{
    mMachineSet.enqueue(new CallMeEvent(CallMeEvent::failed, target));
}

// The base class decides on the retry, and its answer is returned unchanged. With 30 seconds and a
// response without a source host, the main account also queues failed through onNetworkLost; with
// a negative result nothing is queued here.
int DesktopUserAgent::onRequestRetry(Sip::ClientRegistrationHandle h, int retrySeconds, const SipMessage& response)
{
    const int seconds = UserAgent::onRequestRetry(h, retrySeconds, response);
    // An answer from the registrar, whatever it says, is retried in the
    // agent's window; no answer at all means it cannot be reached. The
    // alternative account's registrar is its own affair.
    if (seconds >= 0 && !mAlternative && response.sourceHost().empty())
        onNetworkLost();
    return seconds;
}

// The event again passes through app, so for the alternative account a lost network is only
// logged.
void DesktopUserAgent::onNetworkLost()
{
    WarningLog(<< "Lost network connectivity");
    app(AppEvent::failed);
}

void DesktopUserAgent::onFileFinished(const std::string& p, const FileInfo& i) { file(FileTransferEvent::udt_sender_finish, p, i); }
void DesktopUserAgent::onFileFinishedByPeer(const std::string& p, const FileInfo& i) { file(FileTransferEvent::udt_recver_finished, p, i); }

// Built from the invitation instead of a code, so it cannot use file and has to call safeInfo
// itself.
void DesktopUserAgent::onIncomingFile(const SipMessage& invite, const std::string& peer, const FileInfo& info)
{
    auto* e = new FileTransferEvent(invite, peer, std::string());
    e->fileInfo = safeInfo(info);
    // An offer carries a name and a size only; paths are ours to choose.
    e->fileInfo.path.clear();
    // safeInfo copies these fields along with the rest, so they are cleared after it and before
    // the event is queued.
    e->fileInfo.savePath.clear();
    e->fileInfo.saveName.clear();
    mMachineSet.enqueue(e);
}

void DesktopUserAgent::onFileAccepted(const std::string& p, const FileInfo& i) { file(FileTransferEvent::udt_sender_accepted, p, i); }
// Despite the name this queues udt_sender_rejected; udt_failed comes from onFileTransferError.
// Keep the two apart when changing how a transfer ends.
void DesktopUserAgent::onFileFailed(const std::string& p, const FileInfo& i) { file(FileTransferEvent::udt_sender_rejected, p, i); }
void DesktopUserAgent::onFileToReady(const std::string& p, const FileInfo& i) { file(FileTransferEvent::udt_ready, p, i); }
void DesktopUserAgent::onFileCancelledByPeer(const std::string& p, const FileInfo& i) { file(FileTransferEvent::udt_peer_ended, p, i); }
void DesktopUserAgent::onFileTransferError(const std::string& p, const FileInfo& i) { file(FileTransferEvent::udt_failed, p, i); }

} // namespace Velmar
