#pragma once

#include "base/BaseException.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Velmar {
namespace Sip {

class Stack;

// Raised when an operation is asked of a usage that has ended (its handle is no
// longer valid) or of a stack that has shut down.
VX_DECLARE_EXCEPTION(UsageUseException, vx::BaseException);

using HandleId = std::uint64_t;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A message body with its content type ("text/plain", "application/pidf+xml" ...).
struct Contents
{
    std::string type;
    std::string body;
    bool empty() const { return type.empty() && body.empty(); }
};

// Names one usage (a registration, a publication, a subscription, a pager, a
// server transaction, an invite session) in the stack's registry. A handle is a
// plain value: it may be copied and kept after its usage has ended, when
// isValid() turns false and every operation throws UsageUseException. A handle
// must not outlive its stack.
class Handle
{
public:
    Handle() = default;
    bool isValid() const;
    HandleId id() const { return mId; }
    explicit operator bool() const { return isValid(); }
    bool operator==(const Handle& other) const { return mId == other.mId && mStack == other.mStack; }
    bool operator!=(const Handle& other) const { return !(*this == other); }
    bool operator<(const Handle& other) const { return mId < other.mId; }

protected:
    Handle(Stack* stack, HandleId id) : mStack(stack), mId(id) {}
    Stack* checkedStack() const;

    Stack* mStack = nullptr;
    HandleId mId = 0;

    friend class Stack;
};

class ClientRegistrationHandle : public Handle
{
public:
    ClientRegistrationHandle() = default;
    // Sends the REGISTER again now (a refresh).
    void requestRefresh();
    // Sends a REGISTER that removes this agent's own contact; the outcome comes
    // back as onRemoved or onFailure, after which the usage ends. With
    // stopRegistering false the registration keeps running afterwards.
    void removeMyBindings(bool stopRegistering = true);
    // Ends the usage without sending anything.
    void end();

private:
    using Handle::Handle;
    friend class Stack;
};

class ClientPublicationHandle : public Handle
{
public:
    ClientPublicationHandle() = default;
    // Sends the new body within the existing publication (after the answer
    // to a PUBLISH still out); `expires` > 0 also changes its expiry.
    void update(const Contents& contents, int expires = 0);
    void refresh();
    // Removes the publication (PUBLISH with expiry 0, after the answer to a
    // PUBLISH still out); onRemove follows.
    void end();
    std::string eventType() const;

private:
    using Handle::Handle;
    friend class Stack;
};

class ClientSubscriptionHandle : public Handle
{
public:
    ClientSubscriptionHandle() = default;
    // Answers the NOTIFY being handled (the stack answers 200 itself when a
    // handler returns without answering).
    void acceptUpdate(int code = 200, const std::string& reason = std::string());
    void rejectUpdate(int code = 400, const std::string& reason = std::string());
    void requestRefresh();
    // Unsubscribes (SUBSCRIBE with expiry 0); onTerminated follows.
    void end();
    std::string eventType() const;
    // The subscription's peer as the SUBSCRIBE named it.
    std::string target() const;

private:
    using Handle::Handle;
    friend class Stack;
};

class ClientPagerMessageHandle : public Handle
{
public:
    ClientPagerMessageHandle() = default;
    // Sends one MESSAGE with the body; the outcome comes back per message.
    // MESSAGEs of one usage go one at a time, in the order given, so that
    // they arrive in order and each outcome names its own body.
    void page(const Contents& contents);
    void end();

private:
    using Handle::Handle;
    friend class Stack;
};

// An incoming request that waits for its response (MESSAGE, REGISTER in the
// server role, ...). Once answered, the handle turns invalid.
class ServerRequestHandle : public Handle
{
public:
    ServerRequestHandle() = default;
    void respond(int code, const std::string& reason = std::string(),
                 const HeaderList& headers = HeaderList(), const Contents& contents = Contents());
    void accept(int code = 200) { respond(code); }
    void reject(int code) { respond(code); }
    // True once a response has gone out (also when the stack answered by itself).
    bool answered() const;

private:
    using Handle::Handle;
    friend class Stack;
};

using ServerPagerMessageHandle = ServerRequestHandle;
using ServerOutOfDialogHandle = ServerRequestHandle;

// An INVITE dialog, ours or the peer's. The server form answers the initial
// INVITE. Each INVITE transaction within the dialog is answered on its own:
// a re-INVITE from the peer is answered with provideAnswer (or, when it came
// without an offer, provideOffer) or refused with rejectOffer.
class InviteSessionHandle : public Handle
{
public:
    InviteSessionHandle() = default;
    // Ends the session: BYE once confirmed, CANCEL for our INVITE before its
    // final answer, 480 for the peer's INVITE before ours. Asking twice, or for
    // a session already ending, does nothing.
    void end();
    // Sends INFO within the session.
    void info(const Contents& contents);
    bool isConnected() const;
    // True for a session of our INVITE.
    bool isClient() const;
    // Call-ID of the dialog.
    std::string callId() const;
    // The peer: To of our INVITE, From of theirs.
    vx::NameAddr remote() const;

    // A new offer in a re-INVITE (hold, resume). The outcome comes back as
    // onAnswer or onOfferRejected. While another INVITE transaction of the
    // dialog runs, the offer waits for its end; a 491 (both sides offered at
    // once) sends it again after the wait RFC 3261 asks for. Within a pending
    // incoming re-INVITE that came without an offer, this answers it (200 with
    // the offer; the peer's answer arrives in its ACK).
    void provideOffer(const Contents& offer);
    // Answers the pending incoming re-INVITE with 200 and the answer.
    void provideAnswer(const Contents& answer);
    // Refuses the pending incoming re-INVITE (488 by default).
    void rejectOffer(int code = 488);
    // True while an incoming re-INVITE waits for its answer.
    bool hasPendingOffer() const;

protected:
    using Handle::Handle;
    friend class Stack;
};

class ServerInviteSessionHandle : public InviteSessionHandle
{
public:
    ServerInviteSessionHandle() = default;
    // Implicit from the session's handle; operations of the server form on a
    // session that is not the peer's INVITE throw UsageUseException.
    ServerInviteSessionHandle(const InviteSessionHandle& h) : InviteSessionHandle(h) {}
    void provisional(int code = 180, const Contents& contents = Contents());
    void accept(const Contents& answer);
    void reject(int code, const HeaderList& headers = HeaderList());

private:
    using InviteSessionHandle::InviteSessionHandle;
    friend class Stack;
};

} // namespace Sip
} // namespace Velmar
