// Feeds arbitrary datagrams to the decoder, re-encodes what it accepts and
// decodes that again: neither step may read or write out of bounds.

#include "stund/stun.h"

#include <cstddef>
#include <cstdint>
#include <iostream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        std::clog.setstate(std::ios::failbit); // the decoder's complaints are expected here
        return true;
    }();
    (void)quiet;

    StunMessage msg;
    if (!stunDecodeMessage(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size), msg,
                           false))
        return 0;
    char buf[2048];
    unsigned int n = stunSerializeMessage(buf, sizeof buf, msg, msg.password, false);
    StunMessage again;
    if (n > 0)
        stunDecodeMessage(buf, n, again, false);
    stunCheckIntegrity(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size),
                       msg.username);
    return 0;
}
