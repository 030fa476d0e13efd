#pragma once

#include "velmar/useragent/sip/Handles.h"
#include "velmar/useragent/sip/SipMessage.h"

namespace Velmar {
namespace Sip {

// The handler shapes through which the stack reports what happened. Every call
// runs inside Stack::process on the thread that calls it, one event per call.

// Outcome of the registration of an address of record.
class ClientRegistrationHandler
{
public:
    virtual ~ClientRegistrationHandler() = default;
    // A 2xx to a REGISTER (the first one and every refresh).
    virtual void onSuccess(ClientRegistrationHandle h, const SipMessage& response) = 0;
    // The registrar confirmed the removal asked for by removeMyBindings.
    virtual void onRemoved(ClientRegistrationHandle h, const SipMessage& response) = 0;
    // A REGISTER failed. Returns the seconds after which the stack sends it again,
    // or -1 to give up, after which the stack calls onFailure and the usage ends.
    // retrySeconds is the response's Retry-After, 0 without one.
    virtual int onRequestRetry(ClientRegistrationHandle h, int retrySeconds, const SipMessage& response) = 0;
    // The registration ended with this response (refused, challenge that could not
    // be met, or a retry given up).
    virtual void onFailure(ClientRegistrationHandle h, const SipMessage& response) = 0;
};

class ClientPublicationHandler
{
public:
    virtual ~ClientPublicationHandler() = default;
    virtual void onSuccess(ClientPublicationHandle h, const SipMessage& response) = 0;
    virtual void onRemove(ClientPublicationHandle h, const SipMessage& response) = 0;
    virtual void onFailure(ClientPublicationHandle h, const SipMessage& response) = 0;
    virtual int onRequestRetry(ClientPublicationHandle h, int retrySeconds, const SipMessage& response) = 0;
    // The publication's entity tag was unknown to the server; the stack has
    // started a new publication. Most users ignore it.
    virtual void onStaleUpdate(ClientPublicationHandle, const SipMessage&) {}
};

class ClientSubscriptionHandler
{
public:
    virtual ~ClientSubscriptionHandler() = default;
    virtual void onRefreshRejected(ClientSubscriptionHandle h, const SipMessage& response) = 0;
    // A NOTIFY with Subscription-State pending, active, or another value. The
    // handler answers it with acceptUpdate or rejectUpdate.
    virtual void onUpdatePending(ClientSubscriptionHandle h, const SipMessage& notify) = 0;
    virtual void onUpdateActive(ClientSubscriptionHandle h, const SipMessage& notify) = 0;
    virtual void onUpdateExtension(ClientSubscriptionHandle h, const SipMessage& notify) = 0;
    virtual int onRequestRetry(ClientSubscriptionHandle h, int retrySeconds, const SipMessage& response) = 0;
    // The subscription ended. `msg` is the terminating NOTIFY, the error response
    // that ended it, or empty when it ended locally.
    virtual void onTerminated(ClientSubscriptionHandle h, const SipMessage& msg) = 0;
    // The first NOTIFY of a subscription arrived (before its update callback).
    virtual void onNewSubscription(ClientSubscriptionHandle h, const SipMessage& notify) = 0;
};

class ClientPagerMessageHandler
{
public:
    virtual ~ClientPagerMessageHandler() = default;
    virtual void onSuccess(ClientPagerMessageHandle h, const SipMessage& response) = 0;
    // `contents` is the body of the message that failed.
    virtual void onFailure(ClientPagerMessageHandle h, const SipMessage& response, const Contents& contents) = 0;
};

class ServerPagerMessageHandler
{
public:
    virtual ~ServerPagerMessageHandler() = default;
    // An incoming MESSAGE outside a dialog; the handler answers it through h.
    virtual void onMessageArrived(ServerPagerMessageHandle h, const SipMessage& message) = 0;
};

// Requests outside a dialog that need no usage (OPTIONS).
class OutOfDialogHandler
{
public:
    virtual ~OutOfDialogHandler() = default;
    virtual void onSuccess(const SipMessage& response) = 0;
    virtual void onFailure(const SipMessage& response) = 0;
    // The stack has already answered (200 with its capabilities); h tells so.
    virtual void onReceivedRequest(ServerOutOfDialogHandle h, const SipMessage& request) = 0;
};

// Server role: requests of the methods given to Stack::setServerRequestHandler.
class ServerRequestHandler
{
public:
    virtual ~ServerRequestHandler() = default;
    virtual void onRequest(ServerRequestHandle h, const SipMessage& request) = 0;
};

// Why an invite session ended.
enum class InviteEndReason
{
    Error,        // failed or timed out after it was set up (no ACK, a re-INVITE timed out ...)
    LocalBye,     // this side ended it
    RemoteBye,    // the peer sent BYE
    RemoteCancel, // the peer cancelled before an answer
    LocalCancel,  // this side cancelled its INVITE before an answer
    Rejected      // the INVITE was refused (by either side) or got no answer
};

// Invite sessions. Bodies travel as they are: the stack does no offer/answer of
// its own, so offers and answers reach the handler as Contents. Callbacks
// without a body here are optional.
class InviteSessionHandler
{
public:
    virtual ~InviteSessionHandler() = default;
    // A new incoming INVITE. `offer` is its body (empty when it carries none).
    virtual void onNewSession(ServerInviteSessionHandle h, const Contents& offer, const SipMessage& invite) = 0;
    // An offer to answer: the body of an initial INVITE (right after onNewSession)
    // or of a re-INVITE (answer it with provideAnswer or rejectOffer).
    virtual void onOffer(InviteSessionHandle h, const SipMessage& msg, const Contents& offer) = 0;
    // A re-INVITE without an offer: answer it with provideOffer (or rejectOffer).
    virtual void onOfferRequired(InviteSessionHandle h, const SipMessage&)
    {
        h.rejectOffer(488);
    }
    // Our INVITE got its first response with a To tag (the dialog exists).
    virtual void onNewClientSession(InviteSessionHandle, const SipMessage&) {}
    // A provisional response (101-199) to our INVITE within its dialog.
    virtual void onProvisional(InviteSessionHandle, const SipMessage&) {}
    // A provisional response to our INVITE carried a description.
    virtual void onEarlyMedia(InviteSessionHandle, const SipMessage&, const Contents&) {}
    // Our INVITE was accepted (2xx); its answer follows as onAnswer.
    virtual void onConnected(InviteSessionHandle, const SipMessage&) {}
    // The answer to an offer of ours: in the 2xx to our INVITE or re-INVITE, or
    // in the peer's ACK.
    virtual void onAnswer(InviteSessionHandle, const SipMessage&, const Contents&) {}
    // Our re-INVITE was refused; the session goes on as before.
    virtual void onOfferRejected(InviteSessionHandle, const SipMessage&) {}
    // The session ended. `msg` is the final response that refused it, the BYE
    // or CANCEL of the peer, or empty.
    virtual void onTerminated(InviteSessionHandle h, InviteEndReason reason, const SipMessage& msg) = 0;
    // INFO received within a session; the stack answers 200.
    virtual void onInfo(InviteSessionHandle, const SipMessage&) {}
};

// Reports on INVITEs that have not formed a dialog yet.
class DialogSetHandler
{
public:
    virtual ~DialogSetHandler() = default;
    virtual void onTrying(const SipMessage&) {}
    virtual void onNonDialogCreatingProvisional(const SipMessage&) {}
};

class DumShutdownHandler
{
public:
    virtual ~DumShutdownHandler() = default;
    // The stack has finished its shutdown; the owner may now destroy it.
    virtual void onDumCanBeDeleted() = 0;
};

} // namespace Sip
} // namespace Velmar
