#pragma once

// The SIP side of the relay, without sockets: how a datagram from the local
// SIP stack is changed before it goes through the tunnel, and how a message
// from the tunnel is changed before the stack gets it. The messages are parsed
// by the SIP stack's parser (header names in any case and compact forms).
//
// The relay stands between the stack and the tunnel server as the stack's
// outbound proxy ("sip:127.0.0.1:9090"). Requests lose the Route entry that
// names the relay (the request URI takes the next hop when the stack routed
// strictly) and their top Via names the tunnel server's address and granted
// SIP port, so that answers come back through the tunnel. Requests that open
// or refresh a dialog from the far side get the relay as a Record-Route entry
// (without "lr", so that the stack routes strictly through it), and so do the
// answers to the stack's INVITEs and SUBSCRIBEs.

#include "base/Uri.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Velmar {
namespace relay {

struct Outgoing
{
    std::string text;      // the message to send through the tunnel
    vx::Uri destination;   // where the tunnel server is to send it
    bool request = false;
    std::string method;    // request method, or the CSeq method of a response
};

// A datagram from the stack. Empty when it does not parse or is a response
// without Via (`why` says which).
std::optional<Outgoing> rewriteOutgoing(const char* data, std::size_t length, const vx::Uri& proxy,
                                        const std::string& serverAddress, std::uint16_t sipPort,
                                        std::string* why = nullptr);

// A SIP message from the tunnel for the stack. Empty when it does not parse.
std::optional<std::string> rewriteIncoming(const char* data, std::size_t length, const vx::Uri& proxy);

// The answer the relay gives the stack itself for a request it could not pass
// on (ACK gets none): status line, the request's Via, From, To (with a tag),
// Call-ID and CSeq. Empty for a response or a datagram that does not parse.
std::optional<std::string> localAnswer(const char* data, std::size_t length, int status, const char* phrase);

} // namespace relay
} // namespace Velmar
