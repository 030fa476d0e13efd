#pragma once

#include <ostream>
#include <string>

namespace Velmar {

// One codec of an SDP media line: what its rtpmap and fmtp lines say.
struct Codec
{
    std::string name;               // "PCMU", "opus", "telephone-event" ...
    int payloadType = -1;
    int rate = 0;                   // RTP clock rate
    std::string parameters;         // fmtp ("0-16")
    std::string encodingParameters; // rtpmap's third field, the channels ("2" for opus)

    Codec() = default;
    Codec(std::string n, int pt, int r, std::string fmtp = std::string(), std::string encoding = std::string())
        : name(std::move(n)), payloadType(pt), rate(r), parameters(std::move(fmtp)),
          encodingParameters(std::move(encoding))
    {
    }

    bool operator==(const Codec&) const = default;
};

// True when the names are equal ignoring case.
bool sameCodecName(const std::string& a, const std::string& b);

// rtpmap form: "name/rate" or "name/rate/encoding", then ":pt" for the logs.
std::ostream& operator<<(std::ostream& os, const Codec& codec);

} // namespace Velmar
