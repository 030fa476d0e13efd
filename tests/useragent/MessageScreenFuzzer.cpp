// Arbitrary datagrams through the screen in front of the SIP stack: it must
// never read out of bounds, and an answer it builds must be one SIP response
// without a line break inside a header.

#include "velmar/useragent/sip/MessageScreen.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Velmar::Sip::ScreenLimits limits;
    limits.maxHeaders = 8;
    limits.allow = "INVITE";
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Velmar::Sip::Screened s = Velmar::Sip::screenDatagram(text, size, limits);
    if (s.action == Velmar::Sip::Screened::Answer)
    {
        const std::string& r = s.response;
        std::size_t end = r.find("\r\n\r\n");
        if (r.rfind("SIP/2.0 ", 0) != 0 || end == std::string::npos || end + 4 != r.size())
            std::abort();
        for (std::size_t i = 0; i < end; ++i)
            if ((r[i] == '\r' && r[i + 1] != '\n') || (r[i] == '\n' && (i == 0 || r[i - 1] != '\r')))
                std::abort();
    }
    return 0;
}
