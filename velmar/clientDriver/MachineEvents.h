#pragma once

// The events of the core's machines, the predicates that recognise them, and
// the machine kinds they are addressed to. Every event prints one line for the
// log.

#include "velmar/clientDriver/BuddyState.h"
#include "velmar/clientDriver/Machine.h"
#include "velmar/useragent/FileInfo.h"
#include "velmar/useragent/IUserAgent.h"
#include "velmar/useragent/sip/SipMessage.h"

#include <set>
#include <string>

namespace Velmar {

class IUserAgent;

// The machine kinds, each made once.
namespace MachineTypes {
const MachineType& app();               // "Velmar"
const MachineType& appCall();           // "AppCall"
const MachineType& targetCall();        // "TargetCall"
const MachineType& desktopSharing();    // "DesktopSharing"
const MachineType& presence();          // "presence"
const MachineType& callMe();            // "callme"
const MachineType& subscribeBuddy();    // "subscribeBuddy"
const MachineType& buddies();           // "buddies"
const MachineType& buddyCallMe();       // "BuddyCallMe"
const MachineType& callMes();           // "callmes"
const MachineType& im();                // "IM"
const MachineType& appFileTransfer();   // "AppFileTransfer"
const MachineType& targetFileTransfer(); // "TargetFileTransfer"
} // namespace MachineTypes

// ---- application ------------------------------------------------------------------

class AppEvent : public Event
{
public:
    enum Code
    {
        login = 0,
        logout = 1,
        authSuccess = 2,
        finished = 3,
        exit = 4,
        authFail = 5,
        failed = 6,
        soapError = 7,
        powerSuspension = 8,
        powerResume = 9,
        soundDeviceError = 10,
        uaRegister = 11,
        uaRegisterSuccess = 12,
        tryLogin = 13
    };
    explicit AppEvent(int code) : code(code) {}
    std::ostream& print(std::ostream& os) const override;
    int code;
};

class TuneEvent : public Event
{
public:
    enum Code { tune = 0, finished = 1 };
    explicit TuneEvent(int code) : code(code) {}
    std::ostream& print(std::ostream& os) const override;
    int code;
};

// Code 6 (failed) also takes soapError (7) and soundDeviceError (10).
class AppPredicate : public TransitionPredicate
{
public:
    explicit AppPredicate(int code) : code(code) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
};

class TunePredicate : public TransitionPredicate
{
public:
    explicit TunePredicate(int code) : code(code) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
};

// ---- calls --------------------------------------------------------------------------

class CallEvent : public Event
{
public:
    enum Code
    {
        outgoing = 0,
        incoming = 2,
        inProgressMedia = 3,
        inProgressNoMedia = 4,
        initiated = 5,
        accept = 6,
        accepted = 7,
        reject = 8,
        rejected = 9,
        ended = 10,
        psuedoEnded = 11,
        finished = 12,
        hangup = 13,
        hangupAll = 14,
        notConference = 15,
        held = 16,
        resumed = 17,
        hold = 18,
        resume = 19,
        failed = 20,
        toReady = 21,
        noOneInCall = 22
    };
    enum UriParameter { NoParameter, ExtParameter, UserParameter };

    CallEvent(int code, std::string callId, std::string peer, bool phone = false);
    // An incoming call: code 2.
    CallEvent(IUserAgent* agent, const SipMessage& request, std::string callId, std::string peer, bool phone = false);
    CallEvent(const CallEvent&) = default;

    // For an incoming call the caller's number (when the From user part is
    // one) or the From display name; otherwise `peer`.
    std::string peerText() const;
    std::ostream& print(std::ostream& os) const override;
    static const char* codeName(int code);

    int code;
    std::string callId;
    std::string peer;
    bool phone = false;
    bool autoHold = false;
    SipMessage request;
    UriParameter uriParameter = NoParameter;
    std::string uriParameterValue;
    IUserAgent* agent = nullptr;
};

// Code 20 also takes every code of 400 or more. Role 1 (a per-call machine)
// also wants the call id to be the machine's name.
class CallPredicate : public TransitionPredicate
{
public:
    CallPredicate(int code, int role) : code(code), role(role) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
    int role;
};

// ---- desktop sharing ------------------------------------------------------------

class DesktopSharingEvent : public Event
{
public:
    enum Code
    {
        requestJoin = 0,
        requestToShare = 1,
        requestToJoin = 2,
        receiveShareRequest = 3,
        join = 4,
        joined = 5,
        reject = 6,
        rejected = 7,
        left = 8,
        end = 9,
        ended = 10,
        confirmed = 11,
        transfer = 12,
        transfered = 13,
        requestTransfer = 14,
        standBy = 15,
        failed = 16,
        toReady = 17
    };
    DesktopSharingEvent(int code, std::string peer, std::string text) : code(code), peer(std::move(peer)), text(std::move(text)) {}
    std::ostream& print(std::ostream& os) const override;

    int code;
    std::string peer;
    std::string text;
    std::string encryptedPassword; // as it arrived; the desktop-sharing manager decrypts it
    std::string address;
    int port = 0;
    int failureCode = 0;
    // Reported by the user agent (the peer's side), not asked for by the user.
    bool fromAgent = false;
};

class DesktopSharingPredicate : public TransitionPredicate
{
public:
    explicit DesktopSharingPredicate(int code) : code(code) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
};

// ---- presence publication ---------------------------------------------------

class PublishEvent : public Event
{
public:
    // published: the service took a presence publication (its failures in a
    // row start again from none).
    enum Code { publish = 0, failed = 1, published = 2 };
    // Package "presence".
    PublishEvent(int code, std::string text) : code(code), package("presence"), text(std::move(text)) {}
    PublishEvent(int code, std::string package, std::string text, int importance, std::string message, int expires)
        : code(code), package(std::move(package)), text(std::move(text)), importance(importance),
          message(std::move(message)), expires(expires)
    {
    }
    std::ostream& print(std::ostream& os) const override;

    int code;
    std::string package;
    std::string text;
    int importance = 0;
    std::string message;
    int expires = 0;
};

class PublishPredicate : public TransitionPredicate
{
public:
    explicit PublishPredicate(int code) : code(code) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
};

// ---- subscriptions and buddies ----------------------------------------------

class SubscribeEvent : public Event
{
public:
    enum Code { subscribe = 0, failed = 1 };
    SubscribeEvent(int code, std::string package, std::string text, bool byName)
        : code(code), package(std::move(package)), text(std::move(text)), byName(byName)
    {
    }
    std::ostream& print(std::ostream& os) const override;

    int code;
    std::string package; // "presence", "presence_buddies", "presence_self", "callme"
    std::string text;
    bool byName;
};

class SubscribePredicate : public TransitionPredicate
{
public:
    explicit SubscribePredicate(int code) : code(code) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
};

class ProfileVersionEvent : public Event
{
public:
    ProfileVersionEvent(int code, std::string version, std::string second)
        : code(code), version(std::move(version)), second(std::move(second))
    {
    }
    std::ostream& print(std::ostream& os) const override;
    int code;
    std::string version;
    std::string second;
};

class ProfileVersionPredicate : public TransitionPredicate
{
public:
    explicit ProfileVersionPredicate(int code) : code(code) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
};

class BuddyEvent : public Event
{
public:
    enum Code { buddy = 0, remove = 1 };
    BuddyEvent(int code, const std::string& address) : code(code), address(address), state(address) {}
    BuddyEvent(int code, const BuddyState& state) : code(code), state(state) {}
    std::ostream& print(std::ostream& os) const override;
    int code;
    std::string address;
    BuddyState state;
};

class BuddyPredicate : public TransitionPredicate
{
public:
    explicit BuddyPredicate(int code) : code(code) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
};

// ---- call-me requests ---------------------------------------------------------

class CallMeEvent : public Event
{
public:
    enum Code { ok = 0, canceled = 1, removed = 2, failed = 3, add = 4, replace = 5, remove = 6 };
    CallMeEvent(int code, std::string target, int number = 0) : code(code), target(std::move(target)), number(number) {}
    std::ostream& print(std::ostream& os) const override;
    int code;
    std::string target;
    int number; // lifetime in seconds for `add`
};

class CallMesEvent : public Event
{
public:
    enum Code { update = 0 };
    CallMesEvent(int code, std::set<IUserAgent::CallMe> callMes) : code(code), callMes(std::move(callMes)) {}
    std::ostream& print(std::ostream& os) const override;
    int code;
    std::set<IUserAgent::CallMe> callMes;
};

class CallMePredicate : public TransitionPredicate
{
public:
    explicit CallMePredicate(int code) : code(code) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
};

class CallMesPredicate : public TransitionPredicate
{
public:
    explicit CallMesPredicate(int code) : code(code) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
};

// ---- instant messages -----------------------------------------------------------

class IMEvent : public Event
{
public:
    enum Code { sent = 0, received = 1, sendFailed = 2 };
    IMEvent(int code, std::string peer, std::string body) : code(code), peer(std::move(peer)), body(std::move(body)) {}
    std::ostream& print(std::ostream& os) const override;
    int code;
    std::string peer;
    std::string body;
};

class IMPredicate : public TransitionPredicate
{
public:
    explicit IMPredicate(int code) : code(code) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
};

// ---- file transfer ----------------------------------------------------------------

// The machine name of the transfer of `fileName` with `peer`: the pair written
// so that no two pairs give one name (the peer's length first).
inline std::string transferName(const std::string& peer, const std::string& fileName)
{
    return std::to_string(peer.size()) + ":" + peer + "/" + fileName;
}

class FileTransferEvent : public Event
{
public:
    enum Code
    {
        udt_sender_outgoing = 0,
        udt_recver_incoming = 1,
        udt_recver_accept = 2,
        udt_recver_reject = 3,
        udt_recver_cancelled = 4,
        udt_sender_cancel = 5,
        udt_sender_accepted = 6,
        udt_sender_rejected = 7,
        udt_peer_end = 8,
        udt_peer_ended = 9,
        udt_sender_finish = 10,
        udt_recver_finished = 11,
        udt_failed = 12,
        udt_ready = 13
    };
    // An empty second address takes the peer's value.
    FileTransferEvent(int code, std::string peer, std::string secondAddress);
    // An incoming offer (code 1).
    FileTransferEvent(const SipMessage& request, std::string peer, std::string secondAddress);
    FileTransferEvent(const FileTransferEvent&) = default;

    // The pair (peer, file name) as the name of the transfer's machine.
    std::string key() const { return transferName(peer, fileInfo.name); }
    std::ostream& print(std::ostream& os) const override;
    static const char* codeName(int code);

    int code;
    std::string peer;
    std::string secondAddress;
    SipMessage request;
    FileInfo fileInfo;
};

// Code 12 also takes every code above 399; byName 1 wants the event's key to
// be the machine's name.
class FileTransferPredicate : public TransitionPredicate
{
public:
    FileTransferPredicate(int code, int byName) : code(code), byName(byName) {}
    bool match(const Event* e, const MachineType& type, const std::string& name) const override;
    int code;
    int byName;
};

} // namespace Velmar
