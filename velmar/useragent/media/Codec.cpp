/*
 * Compares codec names without regard to case and writes codecs and RTCP counters out as text.
 */
#include "velmar/useragent/media/Codec.h"

#include "velmar/useragent/media/IAudioMediaChannel.h"

#include <strings.h>

namespace Velmar {

bool sameCodecName(const std::string& a, const std::string& b)
{
    return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::ostream& operator<<(std::ostream& os, const Codec& codec)
{
    os << codec.name << "/" << codec.rate;
    // An empty third field takes its slash with it: PCMU at 8000 with type 0 prints as
    // PCMU/8000:0, and opus at 48000 with "2" and type 111 as opus/48000/2:111.
    if (!codec.encodingParameters.empty())
        os << "/" << codec.encodingParameters;
    return os << ":" << codec.payloadType;
}

} // namespace Velmar

namespace vx::voice {

std::ostream& operator<<(std::ostream& os, const RtcpStatistics& s)
{
    return os << "Fraction Lost: " << s.fractionLost << "; Cumulative Lost: " << s.cumulativeLost
              << "; Ext Max: " << s.extendedMax << "; Jitter: " << s.jitter << "; RTT: " << s.rtt
              << "; Bytes Sent: " << s.bytesSent << "; Packet Sent: " << s.packetsSent
              << "; Bytes Received: " << s.bytesReceived << "; Packet Received: " << s.packetsReceived << "\n";
}

} // namespace vx::voice
