#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Velmar {
namespace Ntlm {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
constexpr std::uint32_t kNegotiateNtlm = 0x00000200;
constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
// Unicode, OEM, request target, NTLM, always sign, extended session security,
// version, 128-bit, 56-bit.
constexpr std::uint32_t kNegotiateFlags = 0xa2088207;

// A type 2 (challenge) message as far as the client uses it.
struct Challenge
{
    std::uint32_t flags = 0;
    bool unicode = false;
    std::uint8_t serverChallenge[8] = {};
    std::string targetName; // 8-bit text (the low bytes of 16-bit characters)
    Bytes targetInfo;
};

// The 41-byte type 1 (negotiate) message.
Bytes negotiateMessage();

// Reads a type 2 message. Empty when it is not one, when a security buffer
// lies outside the message, or when the flags lack NTLM or extended session
// security. A target name of 256 bytes or more is left empty.
std::optional<Challenge> parseChallenge(const Bytes& message);

// HMAC-MD5 (RFC 2104).
Bytes hmacMd5(const Bytes& key, const Bytes& data);
// MD4, from OpenSSL's legacy provider; empty when it is not available.
Bytes md4(const Bytes& data);

// Text in the message's character form: each byte followed by a zero byte
// when `unicode`, the byte alone otherwise.
Bytes characterForm(const std::string& text, bool unicode);

// The NTLMv2 hash: HMAC-MD5 keyed with MD4(password) over the upper-cased
// user name followed by the domain (as given).
Bytes ntlmV2Hash(const std::string& user, const std::string& domain, const std::string& password, bool unicode);

struct Responses
{
    Bytes nt; // NTProofStr followed by the blob
    Bytes lm; // 16-byte HMAC followed by the client nonce
};

// The NTLMv2 and LMv2 responses. `timestamp` is in 100 ns units since
// 1601-01-01.
Responses computeResponses(const Bytes& v2Hash, const Challenge& challenge, std::uint64_t timestamp,
                           const std::uint8_t clientNonce[8]);

// The type 3 (authenticate) message for a challenge, with a fresh client nonce
// and the current time. Empty when a hash could not be computed.
Bytes authenticateMessage(const Challenge& challenge, const std::string& user, const std::string& password);

// Builds a type 3 message from given responses (for tests and the above).
Bytes buildAuthenticate(const Challenge& challenge, const std::string& user, const Responses& responses);

std::string base64(const Bytes& data);
std::optional<Bytes> unbase64(const std::string& text);

// 100 ns units since 1601-01-01 for the current time.
std::uint64_t fileTimeNow();

} // namespace Ntlm
} // namespace Velmar
