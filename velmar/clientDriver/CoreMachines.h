#pragma once

// The state names of the core's machines, shared by the tables that build the
// states and by every test of a machine's state, and the machines that carry
// fields of their own.

#include "velmar/clientDriver/TableMachine.h"
#include "velmar/useragent/FileInfo.h"

#include <cstdint>
#include <map>
#include <string>

namespace Velmar {

namespace AppStates {
inline constexpr const char loggedOut[] = "loggedOut";
inline constexpr const char tryingLogin[] = "tryingLogin";
inline constexpr const char authorizing[] = "authorizing";
inline constexpr const char initializing[] = "initializing";
inline constexpr const char registering[] = "registering";
inline constexpr const char ready[] = "ready";
inline constexpr const char tuning[] = "tuning";
inline constexpr const char loggingOut[] = "loggingOut";
inline constexpr const char exiting[] = "exiting";
inline constexpr const char exited[] = "exited";
inline constexpr const char broken[] = "broken";
inline constexpr const char ping[] = "ping";
inline constexpr const char powerSuspended[] = "powerSuspended";
inline constexpr const char meta[] = "meta";
} // namespace AppStates

namespace CallStates {
// The AppCall machine uses ready and inCall.
inline constexpr const char ready[] = "ready";
inline constexpr const char preparePlacingCall[] = "preparePlacingCall";
inline constexpr const char placingCall[] = "placingCall";
inline constexpr const char receivingCall[] = "receivingCall";
inline constexpr const char inCall[] = "inCall";
inline constexpr const char prepareToHold[] = "prepareToHold";
inline constexpr const char onHold[] = "onHold";
inline constexpr const char prepareToResume[] = "prepareToResume";
inline constexpr const char beenHeld[] = "beenHeld";
inline constexpr const char endingCall[] = "endingCall";
} // namespace CallStates

namespace SharingStates {
inline constexpr const char ready[] = "ready";
inline constexpr const char standBy[] = "standBy";
inline constexpr const char requesting[] = "requesting";
inline constexpr const char hosting[] = "hosting";
inline constexpr const char viewing[] = "viewing";
inline constexpr const char ending[] = "ending";
} // namespace SharingStates

namespace PublishStates {
inline constexpr const char start[] = "start";
inline constexpr const char fail[] = "fail";
} // namespace PublishStates

namespace SubscribeStates {
inline constexpr const char start[] = "start";
inline constexpr const char waiting[] = "waiting"; // the pause before a failed one is asked for again
} // namespace SubscribeStates

namespace BuddiesStates {
inline constexpr const char ready[] = "ready";
} // namespace BuddiesStates

namespace CallMeStates {
inline constexpr const char none[] = "none";
inline constexpr const char sending[] = "sending";
inline constexpr const char sent[] = "sent";
inline constexpr const char removing[] = "removing";
inline constexpr const char ready[] = "ready"; // the received-list machine
} // namespace CallMeStates

namespace IMStates {
inline constexpr const char ready[] = "ready";
} // namespace IMStates

namespace FileStates {
inline constexpr const char ready[] = "ready"; // the AppFileTransfer machine
inline constexpr const char udtReady[] = "udt_ready";
inline constexpr const char sendInvite[] = "udt_sendInvite";
inline constexpr const char recvInvite[] = "udt_recvInvite";
inline constexpr const char inTransfer[] = "udt_inTransfer";
inline constexpr const char failedStale[] = "udt_failedStale";
inline constexpr const char ending[] = "udt_ending";
} // namespace FileStates

// Whether the machine is in the named state (false for no machine).
inline bool inState(const Machine* m, const char* state)
{
    return m && m->currentState() && m->currentState()->name == state;
}

inline std::string stateOf(const Machine* m)
{
    return m && m->currentState() ? m->currentState()->name : std::string();
}

// A table machine with fields of its own, copied by clone.
template <typename Fields>
class DataMachine : public TableMachine
{
public:
    using TableMachine::TableMachine;
    Machine* clone(const std::string& name) const override { return new DataMachine(*this, name); }
    Fields data;

protected:
    DataMachine(const DataMachine& other, const std::string& name) : TableMachine(other, name), data(other.data) {}
};

// The fields of a machine, or null when it is not of that kind.
template <typename Fields>
Fields* fieldsOf(Machine* m)
{
    auto* d = dynamic_cast<DataMachine<Fields>*>(m);
    return d ? &d->data : nullptr;
}

// One call (the machine is named by the call id).
struct CallFields
{
    bool incoming = false;
    bool phone = false;
    bool autoHeld = false;
    bool viaAlternative = false; // carried by the alternative account's agent
    bool placed = false;         // the agent was asked to place it
    std::string peer;            // the peer text shown for the call
    std::string peerAddress;     // the peer's SIP address ("sip:user@host")
};

// The one desktop-sharing exchange.
struct SharingFields
{
    std::string encryptedPassword;
    std::string address;
    int port = 0;
    bool requestedFromReady = false;
    std::string peer; // the peer of the exchange under way
    bool userShows = false; // the user asked to show this desktop to the peer
    bool served = false;    // the VNC server was asked for in this exchange
};

// A publication (own presence, or a call-me request left with a contact).
struct PublishFields
{
    std::string lastText;
    int retries = 0;
    int importance = 0;
    int expires = 0;
    std::string message;
};

// A subscription: failures in a row, for the pause before it is asked again.
struct SubscribeFields
{
    int failures = 0;
    std::uint64_t lastFailureMs = 0;
    int pauseSeconds = 0;
    std::string package;
    std::string text;
    bool byName = false;
};

// One file transfer (the machine is named by `transferName`).
struct TransferFields
{
    int incoming = 0;
    std::string peerAddress;
    std::string peerName;
    FileInfo fileInfo;
};

} // namespace Velmar
