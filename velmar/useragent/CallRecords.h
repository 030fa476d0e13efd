#pragma once

// The agent's call records: what ties an invite session to its media session.
// Private to the agent's sources (UserAgent.cpp, UserAgentCalls.cpp).

#include "velmar/useragent/UserAgent.h"
#include "velmar/useragent/session/AudioSession.h"
#include "velmar/useragent/sip/Handles.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Velmar {

// One media session of a dialog.
struct ChannelInfoBase
{
    virtual ~ChannelInfoBase() = default;

    std::string callId;             // the Call-ID of the dialog
    std::string peer;               // the peer's key ("sip:" + address of record)
    Sip::InviteSessionHandle invite;
    // Our INVITE has no final outcome yet (its CANCEL is still possible).
    bool placing = false;
    // The dialog exists: a response with a To tag came, or it is the peer's.
    bool dialog = false;
    // The peer's INVITE that we accepted (connected as soon as answered).
    bool incoming = false;
    std::unique_ptr<ISession> session;

    bool sessionValid() const { return dialog && invite.isValid(); }
    bool connected() const { return sessionValid() && (incoming || invite.isConnected()); }
};

// One voice call.
struct AudioChannelInfo : ChannelInfoBase
{
    enum Flags : std::uint8_t
    {
        HeldByUs = 0x01,
        HeldByPeer = 0x02,
        HoldPending = 0x04,
        ResumePending = 0x08
    };

    int lastRtpCount = -1;
    std::int64_t lastRtpChange = 0;   // seconds of vx::Clock
    std::int64_t answerDeadline = 0;  // seconds of vx::Clock; 0: none
    std::uint8_t flags = 0;

    bool is(Flags f) const { return (flags & f) != 0; }
    void set(Flags f, bool on) { flags = static_cast<std::uint8_t>(on ? flags | f : flags & ~f); }
    AudioSession* audio() const { return dynamic_cast<AudioSession*>(session.get()); }
    IAudioMediaChannel* channel() const
    {
        AudioSession* a = audio();
        return a ? a->channel() : nullptr;
    }
};

// An incoming call waiting for the user.
struct IncomingSessionData
{
    Sip::ServerInviteSessionHandle invite;
    std::string peer;
    std::optional<SdpContents> offer;
    SipMessage request;
    bool announced = false; // onIncomingCall has been raised
};

// A description as the body of a request or response, and back (nullopt
// when the body is no session description).
Sip::Contents toContents(const SdpContents& sdp);
std::optional<SdpContents> sdpOf(const Sip::Contents& c);

struct UserAgent::Calls
{
    AudioSessionFactory audioFactory;
    // Keyed by call id (ours for incoming calls, the core's for outgoing ones).
    std::map<std::string, std::unique_ptr<AudioChannelInfo>> single;
    std::map<std::string, std::unique_ptr<AudioChannelInfo>> conference;
    std::map<std::string, std::unique_ptr<IncomingSessionData>> pending;
};

} // namespace Velmar
