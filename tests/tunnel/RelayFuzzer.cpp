// Whatever a server or a local program sends: the SIP rewriting both ways and
// the readers of server frames never read outside their input.

#include "velmar/Tunnel/TunnelProtocol.h"
#include "velmar/useragent/relay/SipRelay.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const vx::Uri proxy("sip:127.0.0.1:9090");
    const char* text = reinterpret_cast<const char*>(data);
    Velmar::relay::rewriteOutgoing(text, size, proxy, "127.0.0.1", 40000);
    Velmar::relay::rewriteIncoming(text, size, proxy);
    Velmar::relay::localAnswer(text, size, 503, "Service Unavailable");
    VxTunnels::Challenge c;
    VxTunnels::readChallenge(data, size, c);
    VxTunnels::ChallengeReply r;
    VxTunnels::readChallengeReply(data, size, r);
    VxTunnels::ServerReady s;
    VxTunnels::readServerReady(data, size, s);
    VxTunnels::PortGrant g;
    VxTunnels::readPortGrant(data, size, g);
    VxTunnels::DataPacket d;
    VxTunnels::readData(data, size, d);
    VxTunnels::DisconnectNotice n;
    VxTunnels::readDisconnect(data, size, n);
    return 0;
}
