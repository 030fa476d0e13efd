#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Velmar {
namespace Sip {

// The look every datagram gets before the SIP stack parses it. The stack's
// parser takes time that grows with the square of the header count, and it
// resolves the names a Via gives (maddr, received, a transport it must reach
// over a new connection) with a blocking lookup on its own thread; neither may
// be left to a stranger's datagram. The screen reads a datagram once, from the
// start to its blank line, and decides:
//   Pass   - the stack takes it as it is;
//   Drop   - nobody answers it (not SIP, no usable Via, a Via that names a
//            transport or an address other than the one it came by);
//   Answer - `response` goes back to the sender's address and port, as
//            RFC 3581 answers (too many headers, too large, unknown method).
struct ScreenLimits
{
    std::size_t maxBytes = 65536;
    std::size_t maxHeaders = 256;
    // The Allow value of a 501 answer.
    std::string allow;
};

struct Screened
{
    enum Action
    {
        Pass,
        Drop,
        Answer
    };
    Action action = Pass;
    std::string response; // Answer: the whole response
    std::string why;      // Drop and Answer: for the log
};

// `data` is what could be read of the datagram, `fullLength` its real size
// (larger when it was cut).
Screened screenDatagram(std::string_view data, std::size_t fullLength, const ScreenLimits& limits);

// Unpredictable hexadecimal text of `bytes` random bytes (tags, Call-IDs):
// nobody can guess it and take over what it names.
std::string randomHex(std::size_t bytes);

// Whether the stack's parser knows this method (it drops some unknown ones
// without answering).
bool isKnownMethod(std::string_view method);

} // namespace Sip
} // namespace Velmar
