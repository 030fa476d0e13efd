// NAT detection and tunnel mode of the user agent: the STUN classification the
// client core runs before it chooses the connection, and the switch of the
// agent's SIP and media to the relay through the tunnel server.

#include "velmar/useragent/UserAgent.h"

#include "velmar/useragent/TransferRecords.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "stund/stun.h"
#include "velmar/useragent/filemedia/IFileMediaChannel.h"
#include "velmar/useragent/media/IAudioMediaFactory.h"
#include "velmar/useragent/relay/ExternalTunnel.h"
#include "velmar/useragent/sip/Stack.h"

#include <thread>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

// How long the agent leaves the relay alone before it looks at its state.
constexpr std::int64_t kTunnelCheckSeconds = 8;

std::string dotted(std::uint32_t hostOrder)
{
    return std::to_string((hostOrder >> 24) & 0xFF) + "." + std::to_string((hostOrder >> 16) & 0xFF) + "." +
           std::to_string((hostOrder >> 8) & 0xFF) + "." + std::to_string(hostOrder & 0xFF);
}

} // namespace

bool externalTunnelAvailable()
{
    return true;
}

// --- NAT detection ------------------------------------------------------------------------

const char* UserAgent::natTypeText(int type)
{
    switch (type)
    {
    case StunTypeOpen:
        return "No NAT detected - VoIP should work";
    case StunTypeConeNat:
        return "Cone Nat detect - VoIP will work with STUN";
    case StunTypeRestrictedNat:
        return "Address restricted NAT detected - VoIP will work with STUN";
    case StunTypePortRestrictedNat:
        return "Port restricted NAT detected - VoIP will work with STUN";
    case StunTypeSymNat:
        return "Symetric - VOIP will NOT work";
    case StunTypeSymFirewall:
        return "Symetric firewall - VOIP will NOT work";
    case StunTypeBlocked:
        return "Could not reach the stun server - check server name is correct";
    default:
        return "Unknown NAT type";
    }
}

bool UserAgent::detectNatType(const std::string& server, int& type, std::string& publicAddress, bool& preservesPort,
                              bool& hairpin)
{
    StunAddress dest{};
    StunAddress mapped{};
    preservesPort = false;
    hairpin = false;
    // A server name that does not resolve reaches nobody: the probes are not
    // sent to the unset address, which is this host.
    if (!stunParseServerName(server.c_str(), dest) || dest.addr == 0)
        type = StunTypeBlocked;
    else
        type = stunClassifyNat(dest, false, &preservesPort, &hairpin, 0, &mapped);
    WarningLog(<< natTypeText(type));
    WarningLog(<< (preservesPort ? "Preserves port number" : "Does not preserve port number"));
    WarningLog(<< (hairpin ? "Supports hairpin of media" : "Does not support hairpin of media"));
    publicAddress = dotted(mapped.addr);
    WarningLog(<< "Public IP Address: " << publicAddress);
    return preservesPort;
}

// --- tunnel mode --------------------------------------------------------------------------

void UserAgent::setTunnelOptions(TunnelOptions options)
{
    mTunnelOptions = std::move(options);
}

ExternalTunnel& UserAgent::relay() const
{
    return mTunnelOptions.relay ? *mTunnelOptions.relay : ExternalTunnel::instance();
}

bool UserAgent::initExternalTunnel(const vx::Uri& sipServer, const std::string& tunnelServer, int connectionType,
                                   bool useProxy, const std::string& proxyHost, int proxyPort,
                                   const std::string& proxyUser, const std::string& proxyPassword,
                                   int keepAliveSeconds)
{
    InfoLog(<< "Use external tunnel");
    ExternalTunnel& r = relay();

    // The relay's socket is the SIP server URI's address; the stack is the
    // only sender it takes datagrams from.
    int localPort = mTunnelOptions.localPort;
    if (localPort < 0)
        localPort = sipServer.port() > 0 ? sipServer.port() : VxTunnels::kLocalSipPort;
    vx::Uri proxyUri = sipServer;
    proxyUri.port(localPort);
    r.setCredentials(mTunnelOptions.login, mTunnelOptions.secret);
    r.setTransportSettings(mTunnelOptions.transport);
    r.setLocalPort(static_cast<std::uint16_t>(localPort));
    r.setSipStackAddress(mTransportInterface, static_cast<std::uint16_t>(mUdpPort));
    // Media channels are made on this thread; they must not wait for a port.
    r.setNoWaitThread(std::this_thread::get_id());
    r.setSipProxyUri(proxyUri);

    const auto server = vx::Uri::tryParse(tunnelServer);
    if (!server || server->host().empty())
    {
        WarningLog(<< "The tunnel server is not a SIP URI: " << tunnelServer);
        WarningLog(<< "Could not initlize ExternalTunnel");
        return false;
    }
    mTunnelServer = *server;
    if (!r.init(server->host(), server->port(), useProxy, proxyHost, proxyPort, proxyUser, proxyPassword))
    {
        WarningLog(<< "Could not initlize ExternalTunnel");
        return false;
    }
    r.setSelectTimeout(keepAliveSeconds);
    r.start(connectionType);
    // The port may have been taken: the stack follows the relay to the one it bound.
    if (r.localPort() != 0 && r.sipProxyUri() != mOutboundProxy)
        setOutboundProxy(r.sipProxyUri());
    mTunnelActive = true;
    mTunnelApplied = false;
    mTunnelCheckTime = 0;
    if (mAudioMediaFactory)
        mAudioMediaFactory->setTunnelMode(true);
    if (IFileMediaFactory* files = getFileMediaFactory())
        files->setTunnelMode(true);
    // The media factories are the process's; this agent's channels go through
    // its own tunnel session, not another account's.
    mCalls->audioFactory.setRelay(&r);
    mFiles->factory.setRelay(&r);
    return true;
}

int UserAgent::tunnelMode() const
{
    const int type = relay().connectionType();
    return (type < 0 || type > 3) ? 1 : type;
}

void UserAgent::processTunnel()
{
    const std::int64_t now = vx::Clock::getTimeSecs();
    if (mTunnelCheckTime == 0)
        mTunnelCheckTime = now + kTunnelCheckSeconds;
    if (mTunnelCheckTime - now > 0)
    {
        DebugLog(<< "onWaitting to process tunnel: " << (mTunnelCheckTime - now));
        return;
    }
    mTunnelCheckTime = 0;
    ExternalTunnel& r = relay();
    switch (r.state())
    {
    case kTunnelLoggedIn:
    {
        if (!r.setApplied())
            return; // failed or ended since it was read
        const std::string address = r.tunnelServerAddress();
        const int port = r.tunnelSipPort();
        // Later requests name the tunnel server and the SIP port it granted,
        // where the server takes what is sent to us.
        mStack->setContactOverride(address, port);
        mMediaAddress = address;
        mTunnelApplied = true;
        InfoLog(<< "Tunnel ready: contact and media at " << address << ", SIP port " << port);
        onTunnelReady();
        if (mRegisterOnTunnelReady)
        {
            mRegisterOnTunnelReady = false;
            startRegistering();
        }
        break;
    }
    case kTunnelFailed:
        WarningLog(<< "The tunnel has failed");
        onTunnelFailed();
        break;
    default:
        break;
    }
}

bool UserAgent::registerWhenTunnelReady()
{
    if (!mTunnelActive || mTunnelApplied)
        return false;
    InfoLog(<< mAor << " registers once the tunnel is ready");
    mRegisterOnTunnelReady = true;
    return true;
}

void UserAgent::endTunnel()
{
    if (!mTunnelActive)
        return;
    InfoLog(<< "destroy ExternalTunnel");
    mTunnelActive = false;
    if (mCalls)
        mCalls->audioFactory.setRelay(nullptr);
    if (mFiles) // gone first when the agent ends
        mFiles->factory.setRelay(nullptr);
    relay().shutdown();
}

} // namespace Velmar
