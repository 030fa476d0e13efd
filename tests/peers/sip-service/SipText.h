#pragma once

// SIP messages as text for the fake SIP service: parsing what arrives and
// writing what it sends, nothing more than a service on loopback needs.

#include "velmar/useragent/sip/SipMessage.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vxtest {

struct SipText
{
    bool request = false;
    std::string method;        // requests
    std::string uri;           // requests
    int code = 0;              // responses
    std::string reason;        // responses
    // Full header names (compact forms expanded), in wire order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // One whole message (start line, headers, the body Content-Length names).
    static std::optional<SipText> parse(std::string_view text, std::string* error = nullptr);
    // Bytes of the first whole message at the start of a stream; 0 while it is
    // incomplete, npos when the stream does not hold SIP.
    static std::size_t frameLength(std::string_view stream);

    // The message as it goes on the wire, with its Content-Length.
    std::string toString() const;

    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> headerValues(std::string_view name) const;
    void set(const std::string& name, const std::string& value);
    void add(const std::string& name, const std::string& value);
    void remove(std::string_view name);

    // Parts of common headers.
    std::string cseqMethod() const;
    unsigned cseqNumber() const;
    std::string callId() const { return header("Call-ID").value_or(""); }
    // The top Via's branch.
    std::string branch() const;
    // A parameter of a name-address header ("tag" of From / To).
    std::string addressParam(std::string_view header, std::string_view param) const;

    Velmar::SipMessage toSipMessage(const std::string& sourceHost = std::string(), int sourcePort = 0) const;
};

// A response to `request` with its Via, From, To (with `toTag` added when
// the To has none and it is not empty), Call-ID and CSeq.
SipText makeResponse(const SipText& request, int code, const std::string& reason, const std::string& toTag);

// Random hex digits for tags, branches and entity tags.
std::string randomToken(std::size_t bytes = 8);

// The reason phrase of a code.
const char* reasonPhrase(int code);

} // namespace vxtest
