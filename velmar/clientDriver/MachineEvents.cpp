/*
 * Gives the events their log text and decides, in each predicate's match(), whether an event is
 * one that a machine should react to. Each predicate narrows the event to its own class, then
 * compares the code. Some go on to compare the machine's kind or name, which is how one event
 * queued for all machines reaches the right one. The events carry plain integer codes, so the
 * print functions and name tables must accept values outside their enums. Nothing here changes an
 * event or a machine; apart from the log output, the only lasting state is the set of machine
 * kinds.
 */
#include "velmar/clientDriver/MachineEvents.h"

#include "base/Log.h"
#include "velmar/clientDriver/CoreHelpers.h"

#include <ostream>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace MachineTypes {
// Each kind is a function-local static, built on the first call and then shared. That matters
// because kinds compare by id and not by text: building a second MachineType from the same text
// would give a kind that equals none of the machines made with the first.
#define VX_MACHINE_TYPE(fn, text)                                                                                     \
    const MachineType& fn()                                                                                           \
    {                                                                                                                 \
        static const MachineType type(text);                                                                          \
        return type;                                                                                                  \
    }
VX_MACHINE_TYPE(app, "Velmar")
VX_MACHINE_TYPE(appCall, "AppCall")
VX_MACHINE_TYPE(targetCall, "TargetCall")
VX_MACHINE_TYPE(desktopSharing, "DesktopSharing")
VX_MACHINE_TYPE(presence, "presence")
VX_MACHINE_TYPE(callMe, "callme")
VX_MACHINE_TYPE(subscribeBuddy, "subscribeBuddy")
VX_MACHINE_TYPE(buddies, "buddies")
VX_MACHINE_TYPE(buddyCallMe, "BuddyCallMe")
VX_MACHINE_TYPE(callMes, "callmes")
VX_MACHINE_TYPE(im, "IM")
VX_MACHINE_TYPE(appFileTransfer, "AppFileTransfer")
VX_MACHINE_TYPE(targetFileTransfer, "TargetFileTransfer")
#undef VX_MACHINE_TYPE
} // namespace MachineTypes

namespace {

// Yields null when the event is null or of another class, so callers must test the result before
// reading the code. Codes overlap between classes (0 is login for AppEvent and tune for
// TuneEvent), so the class has to be settled before a code means anything.
template <typename T>
const T* as(const Event* e)
{
    return dynamic_cast<const T*>(e);
}

// Texts for the failure codes that call and file transfer events share. Unknown codes give an
// empty string and not null, so the result can go straight into a stream.
const char* failureName(int code)
{
    switch (code)
    {
    case 603: return "Not allowed";
    case 604: return "No such user";
    case 608: return "Timed out";
    case 620: return "No credentials for user";
    case 621: return "PSTN access disabled";
    case 622: return "Not enough buddies";
    case 623: return "Restricted number";
    case 624: return "No matching codec";
    case 625: return "Audio problem";
    case 680: return "Not available";
    case 686: return "Busy";
    case 699: return "Failed";
    default: return "";
    }
}

} // namespace

// ---- application ------------------------------------------------------------------

std::ostream& AppEvent::print(std::ostream& os) const
{
    // Indexed by code, so the order must follow AppEvent::Code: entry 6 is "failed", entry 10
    // "soundDeviceError". A new code needs its name here at the same position and a higher upper
    // bound in the test below; a code outside the bounds prints as "AppEvent[]".
    static const char* const kNames[] = {"login", "logout", "authSuccess", "finished", "exit",
                                         "authFail", "failed", "soapError", "powerSuspension", "powerResume",
                                         "soundDeviceError", "uaRegister", "uaRegisterSuccess", "tryLogin"};
    os << "AppEvent[";
    if (code >= 0 && code <= 13)
        os << kNames[code];
    return os << "]";
}

std::ostream& TuneEvent::print(std::ostream& os) const
{
    os << "TuneEvent[";
    if (code == 0)
        os << "tune";
    else if (code == 1)
        os << "finished";
    return os << "]";
}

bool AppPredicate::match(const Event* e, const MachineType&, const std::string&) const
{
    const auto* ev = as<AppEvent>(e);
    if (!ev)
        return false;
    if (ev->code == code)
        return true;
    // The widening goes one way. A predicate for failed (6) takes an event with code 7 or 10, but
    // a predicate for soapError (7) doesn't take a plain failed event. authFail (5) isn't included
    // and needs a predicate of its own.
    return code == AppEvent::failed && (ev->code == AppEvent::soapError || ev->code == AppEvent::soundDeviceError);
}

bool TunePredicate::match(const Event* e, const MachineType&, const std::string&) const
{
    const auto* ev = as<TuneEvent>(e);
    return ev && ev->code == code;
}

// ---- calls --------------------------------------------------------------------------

CallEvent::CallEvent(int code, std::string callId, std::string peer, bool phone)
    : code(code), callId(std::move(callId)), peer(std::move(peer)), phone(phone)
{
}

// Fixes the code at incoming, which is what makes peerText() read the caller from the request and
// not from `peer`. The agent is kept as a bare pointer and not deleted by the event.
CallEvent::CallEvent(IUserAgent* agent, const SipMessage& request, std::string callId, std::string peer, bool phone)
    : code(incoming), callId(std::move(callId)), peer(std::move(peer)), phone(phone), request(request), agent(agent)
{
}

std::string CallEvent::peerText() const
{
    if (code != incoming)
        return peer;
    // With a From user part that parsePhoneNumber() accepts (result 1) the number itself is
    // returned; with one such as "bob" that it doesn't accept, the display name is returned, even
    // if that is empty.
    const vx::NameAddr& from = request.from();
    const std::string& user = from.uri().user();
    if (parsePhoneNumber(user.c_str()) == 1)
        return user;
    return from.displayName();
}

const char* CallEvent::codeName(int code)
{
    switch (code)
    {
    case outgoing: return "outgoing";
    case incoming: return "incoming";
    case inProgressMedia: return "inProgressMedia";
    case inProgressNoMedia: return "inProgressNoMedia";
    case initiated: return "initiated";
    case accept: return "accept";
    case accepted: return "accepted";
    case reject: return "reject";
    case rejected: return "rejected";
    case ended: return "ended";
    case psuedoEnded: return "psuedoEnded";
    case finished: return "finished";
    case hangup: return "hangup";
    case hangupAll: return "hangupAll";
    case notConference: return "notConference";
    case held: return "held";
    case resumed: return "resumed";
    case hold: return "hold";
    case resume: return "resume";
    case failed: return "failed";
    case toReady: return "toReady";
    case noOneInCall: return "noOneInCall";
    // Codes without an enumerator end up here: 608 gives "Timed out", while 1 (unused in the enum)
    // and 486 give an empty string.
    default: return failureName(code);
    }
}

std::ostream& CallEvent::print(std::ostream& os) const
{
    return os << "CallEvent [" << callId << " " << codeName(code) << "]";
}

bool CallPredicate::match(const Event* e, const MachineType&, const std::string& name) const
{
    const auto* ev = as<CallEvent>(e);
    if (!ev)
        return false;
    // A predicate for failed (20) matches an event with code 20, 486 or 603. A predicate for
    // hangup (13) matches 13 alone, so a failure code never passes for an ordinary step of the
    // call.
    if (!(ev->code == code || (code == CallEvent::failed && ev->code >= 400)))
        return false;
    // Machines with another role see the event whatever its call id; with role 1, an event for
    // call "a" leaves the machine named "b" untouched.
    return role != 1 || ev->callId == name;
}

// ---- desktop sharing ------------------------------------------------------------

std::ostream& DesktopSharingEvent::print(std::ostream& os) const
{
    // Indexed by code in the order of DesktopSharingEvent::Code, so 0 is "requestJoin" and 17
    // "toReady". The bounds test below has to grow with the table.
    static const char* const kNames[] = {"requestJoin", "requestToShare", "requestToJoin", "receiveShareRequest",
                                         "join", "joined", "reject", "rejected", "left", "end", "ended", "confirmed",
                                         "transfer", "transfered", "requestTransfer", "standBy", "failed", "toReady"};
    os << "DesktopSharingEvent [" << peer << " ";
    if (code >= 0 && code <= 17)
        os << kNames[code];
    return os << "]";
}

bool DesktopSharingPredicate::match(const Event* e, const MachineType& type, const std::string&) const
{
    // The kind is checked before the event, so a transition using this predicate can't fire in a
    // machine of another kind, even if the code is right.
    if (type != MachineTypes::desktopSharing())
        return false;
    const auto* ev = as<DesktopSharingEvent>(e);
    return ev && ev->code == code;
}

// ---- presence publication ---------------------------------------------------

std::ostream& PublishEvent::print(std::ostream& os) const
{
    os << "PublishEvent[";
    if (code == publish)
        os << "publish";
    else if (code == failed)
        os << "failed";
    else if (code == published)
        os << "published";
    return os << " " << package << " " << text << "]";
}

bool PublishPredicate::match(const Event* e, const MachineType& type, const std::string& name) const
{
    const auto* ev = as<PublishEvent>(e);
    if (!ev || ev->code != code)
        return false;
    // The package picks the machine kind. A presence event suits a presence machine of whatever
    // name, as its text isn't compared.
    if (ev->package == "presence")
        return type == MachineTypes::presence();
    if (ev->package == "callme")
    {
        // For call-me the text must also equal the machine's name, so of several callme machines
        // just the one named in the event reacts.
        const bool matched = type == MachineTypes::callMe() && ev->text == name;
        InfoLog(<< "PublishPredicate callme matched = " << matched << " " << ev->text << " vs " << name);
        return matched;
    }
    // Reached only once the code has matched; an event with a package other than the two above is
    // logged and matches no machine.
    WarningLog(<< "unknown eventtype = " << ev->package);
    return false;
}

// ---- subscriptions and buddies ----------------------------------------------

std::ostream& SubscribeEvent::print(std::ostream& os) const
{
    os << "SubscribeEvent[";
    if (code == subscribe)
        os << "subscribe";
    else if (code == failed)
        os << "failed";
    return os << " " << package << " " << text << "]";
}

bool SubscribePredicate::match(const Event* e, const MachineType& type, const std::string& name) const
{
    // Logged before the event's class is known, so this line appears for each event tried against
    // the predicate, not just for subscriptions.
    DebugLog(<< "SubscribePredicate type = " << type.name() << " machineId = " << name);
    const auto* ev = as<SubscribeEvent>(e);
    if (!ev || ev->code != code)
        return false;
    // Without byName the code alone decides, and machines of different names can all take the
    // event. With it, the text has to equal the machine's name. The kind is logged but never
    // tested.
    if (!ev->byName)
        return true;
    const bool matched = ev->text == name;
    DebugLog(<< "getBuddyId = " << ev->text << (matched ? " (matched)" : " (no match)"));
    return matched;
}

std::ostream& ProfileVersionEvent::print(std::ostream& os) const
{
    return os << "ProfileVersionEvent[" << version << second << "]";
}

bool ProfileVersionPredicate::match(const Event* e, const MachineType&, const std::string&) const
{
    const auto* ev = as<ProfileVersionEvent>(e);
    return ev && ev->code == code;
}

std::ostream& BuddyEvent::print(std::ostream& os) const
{
    os << "BuddyEvent[";
    if (code == buddy)
        os << "buddy";
    else if (code == remove)
        os << "remove";
    return os << "]";
}

// Compares the code only; which buddy is meant has to be read from the event by the actions that
// run on the match.
bool BuddyPredicate::match(const Event* e, const MachineType&, const std::string&) const
{
    const auto* ev = as<BuddyEvent>(e);
    return ev && ev->code == code;
}

// ---- call-me requests ---------------------------------------------------------

std::ostream& CallMeEvent::print(std::ostream& os) const
{
    os << "CallMeEvent[";
    switch (code)
    {
    case ok: os << "ok"; break;
    case canceled: os << "canceled"; break;
    case removed: os << "removed"; break;
    case failed: os << "failed"; break;
    // The one code whose number is printed: an add with 60 gives "CallMeEvent[add 60]".
    case add: os << "add " << number; break;
    case replace: os << "replace"; break;
    case remove: os << "remove"; break;
    default: break;
    }
    return os << "]";
}

std::ostream& CallMesEvent::print(std::ostream& os) const
{
    os << "CallMesEvent[";
    if (code == update)
        os << "update";
    return os << "]";
}

bool CallMePredicate::match(const Event* e, const MachineType& type, const std::string& name) const
{
    {
        // This trace belongs to the user agent's side of the log.
#undef VX_SUBSYSTEM
#define VX_SUBSYSTEM ::vx::Log::UA
        DebugLog(<< "CallMePredicate type = " << type.name() << " machineId = " << name);
#undef VX_SUBSYSTEM
// Restores the subsystem used by the rest of the file. A macro takes the definition in force where
// it is used, so without this a log line added further down would be filed under UA.
#define VX_SUBSYSTEM ::vx::Log::SM
    }
    const auto* ev = as<CallMeEvent>(e);
    // The target plays the part of the machine's name here, so a request reaches only machines
    // named after it. The kind isn't compared.
    return ev && ev->code == code && ev->target == name;
}

bool CallMesPredicate::match(const Event* e, const MachineType&, const std::string&) const
{
    const auto* ev = as<CallMesEvent>(e);
    return ev && ev->code == code;
}

// ---- instant messages -----------------------------------------------------------

std::ostream& IMEvent::print(std::ostream& os) const
{
    os << "IMEvent[";
    if (code == sent)
        os << "IM sent";
    else if (code == received)
        os << "IM received";
    else if (code == sendFailed)
        os << "IM send faild";
    return os << "]";
}

bool IMPredicate::match(const Event* e, const MachineType&, const std::string&) const
{
    const auto* ev = as<IMEvent>(e);
    return ev && ev->code == code;
}

// ---- file transfer ----------------------------------------------------------------

FileTransferEvent::FileTransferEvent(int code, std::string peer_, std::string second)
    : code(code), peer(std::move(peer_)), secondAddress(second.empty() ? peer : std::move(second))
{
}

// The parameter is called peer_ so that `peer` in the initialisers means the member. That member
// is declared before secondAddress and so is already filled when the fallback copies it: "bob"
// with an empty second address gives "bob" twice. Moving secondAddress ahead of peer in the class
// would break this.
FileTransferEvent::FileTransferEvent(const SipMessage& request, std::string peer_, std::string second)
    : code(udt_recver_incoming), peer(std::move(peer_)), secondAddress(second.empty() ? peer : std::move(second)),
      request(request)
{
}

const char* FileTransferEvent::codeName(int code)
{
    // Table order follows FileTransferEvent::Code. Codes past 13 go to failureName(): 603 gives
    // "Not allowed", 14 an empty string.
    static const char* const kNames[] = {
        "udt_sender_outgoing", "udt_recver_incoming", "udt_recver_accept", "udt_recver_reject",
        "udt_recver_cancelled", "udt_sender_cancel", "udt_sender_accepted", "udt_sender_rejected",
        "udt_peer_end", "udt_peer_ended", "udt_sender_finish", "udt_recver_finished", "udt_failed", "udt_ready"};
    if (code >= 0 && code <= 13)
        return kNames[code];
    return failureName(code);
}

std::ostream& FileTransferEvent::print(std::ostream& os) const
{
    return os << "FileTransferEvent [" << peer << " " << codeName(code) << "]";
}

bool FileTransferPredicate::match(const Event* e, const MachineType&, const std::string& name) const
{
    const auto* ev = as<FileTransferEvent>(e);
    if (!ev)
        return false;
    // A predicate for udt_failed (12) takes 12 itself and, say, 603; other predicates need the
    // exact code.
    if (!(ev->code == code || (code == FileTransferEvent::udt_failed && ev->code > 399)))
        return false;
    // The key is built from the peer and fileInfo.name, for example "3:bob/a.txt". The
    // constructors don't set fileInfo, so whoever queues the event must fill in the file name
    // first, or a transition with byName 1 won't find its machine.
    return byName != 1 || ev->key() == name;
}

} // namespace Velmar
