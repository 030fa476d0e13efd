#pragma once

// One session with the tunnel server: the stream connection (TCP or TLS,
// possibly through an HTTP proxy), the challenge-response login, the SIP port
// and one port per media channel granted by the server, Data packets both
// ways, pings and the Disconnect. It also owns the local UDP socket on which
// the relay talks to the local SIP stack.
//
// Threads: the relay's thread connects, logs in, reads every server packet and
// sends SIP; media channels send and ask for ports from their own threads. One
// send lock serializes the building and writing of every frame.

#include "base/Uri.h"
#include "velmar/Tunnel/TunnelProtocol.h"
#include "velmar/Tunnel/TunnelSocket.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VxTunnels {

enum TunnelConnectionType
{
    kConnectionNone = 0,
    kConnectionTcp = 1,
    kConnectionHttps = 2, // TLS, never tried over TCP first
    kConnectionTls = 3,
};

enum TunnelState
{
    kNotConnected = 0,
    kConnected = 1,
    kMediaPortsOpen = 2,
};

// The default of the local SIP socket's port (127.0.0.1).
constexpr std::uint16_t kLocalSipPort = 9090;

// The Data frame of one destination, built in place.
class TunnelSignal
{
public:
    TunnelSignal() : frame(kDataFrameRoom) {}
    virtual ~TunnelSignal() = default;

    std::vector<std::uint8_t> frame;
    std::uint16_t tunnelPort = 0;    // the granted port (SIP: the session's SIP port)
    std::uint16_t remotePort = 0;
    std::uint32_t remoteAddress = 0; // network order
};

class TunnelInterface
{
public:
    // The last frame read.
    struct Packet
    {
        std::uint32_t command = 0; // bit 31 cleared
        std::uint32_t length = 0;
        std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kMaxPayload);
    };

    TunnelInterface(std::string login, std::string secret, std::string serverHost, std::uint16_t serverPort,
                    std::string tlsHost, int unused, std::string proxyHost, std::uint16_t proxyPort,
                    std::string proxyUser, std::string proxyPassword, TunnelSettings settings = {});
    virtual ~TunnelInterface();
    TunnelInterface(const TunnelInterface&) = delete;
    TunnelInterface& operator=(const TunnelInterface&) = delete;

    // A UDP socket on 127.0.0.1:`port` (0: any free port). 0 or -1.
    int bindLocalSocket(std::uint16_t port = kLocalSipPort);
    // Opens the connection: 1 TCP (TLS when TCP fails), 2 and 3 TLS. 0 or -1.
    // A transport constructor's TunnelException passes to the caller.
    int connect(int type);
    // The login sequence up to the SIP port grant. 0 or -1.
    int login();
    // Reads one frame into the last packet. False (and the connection closed)
    // on a short or over-long frame.
    bool recvAnyPacket();
    // Reads one frame and checks its command.
    bool GetMasterServerPacket(std::uint32_t expected);
    void ping();
    // Asks for a media port for the channel; its grant comes later (setMediaPort).
    bool requestMediaPort(std::uint32_t key);
    // Takes a grant; a grant for a channel that did not ask, or that already
    // has its port, is ignored. True when it was taken.
    bool setMediaPort(std::uint32_t key, std::uint16_t port);
    // The channel's granted port, 0 until granted or for an unknown channel.
    std::uint16_t mediaPort(std::uint32_t key) const;
    bool closeMediaPort(std::uint32_t key);
    bool closeAllMediaPorts();
    // Where the channel's media goes; `address` must be a dotted IPv4 address
    // (a name is not looked up and leaves the destination as it was).
    void setMediaDestination(std::uint32_t key, const std::string& address, std::uint16_t port);
    int sendRtp(std::uint32_t key, const void* data, std::size_t length);
    int sendRtcp(std::uint32_t key, const void* data, std::size_t length);
    // -99 when the destination cannot be found.
    int sendSip(const void* data, std::size_t length, const vx::Uri& destination);
    // 0 RTP (granted port), 1 RTCP (granted port + 1), 2 none; lowest key first.
    int findChannelByPort(std::uint16_t port, std::uint32_t& key) const;
    void disconnect();
    // The destination of the next SIP message: from the cache, an address
    // literal, or the SRV record of "_sip._udp." + host. 0 or -1. A
    // destination whose lookup failed fails at once for kFailedLookupMs
    // rather than hold the caller up again for every message to it.
    int lookupSipDestination(const vx::Uri& destination);
    static constexpr std::uint64_t kFailedLookupMs = 30000;

    // The same in steps, for a caller that must not wait on a name server
    // (the relay thread): the cache alone says found (0, the SIP record then
    // carries it), failed a moment ago (-1) or not known (1); the lookup
    // itself runs anywhere; its outcome goes back into the cache.
    struct SipDestination
    {
        std::string host; // the SRV target's dotted text; empty for a literal
        std::uint32_t address = 0;
        std::uint16_t port = 0;
    };
    int cachedSipDestination(const vx::Uri& destination);
    // -1 early when the calling thread's TunnelDns::StopScope says stop.
    // Touches no session state.
    static int resolveSipDestination(const vx::Uri& destination, SipDestination& out);
    // A null `found` records a failure.
    void rememberSipDestination(const vx::Uri& destination, const SipDestination* found);
    // Sends to the cached destination: -99 when it failed a moment ago, -98
    // when it is not known yet (nothing looked up).
    int sendSipCached(const void* data, std::size_t length, const vx::Uri& destination);
    // Bounds of the caches: beyond them the oldest entry goes.
    static constexpr std::size_t kMaxCachedDestinations = 256;
    static constexpr std::size_t kMaxFailedLookups = 256;

    // Ends every wait of the session at once (shut-down from another thread).
    void abort();

    int state() const { return mState.load(); }
    int connectionType() const { return mConnectionType.load(); }
    std::uint16_t sipPort() const;
    std::string serverAddress() const;
    std::uint16_t serverPort() const;
    int localSocket() const { return mLocalSocket; }
    std::uint16_t localPort() const { return mLocalPort; }
    int transportSocket() const;
    // Bytes already received but not yet read (TLS): read without waiting.
    bool transportPending() const;
    const Packet& lastPacket() const { return mReceived; }
    // The SIP record's current destination (after lookupSipDestination).
    std::uint32_t sipDestinationAddress() const;
    std::uint16_t sipDestinationPort() const;

private:
    int sendControl(std::size_t length);
    int sendData(TunnelSignal& record, std::uint16_t tunnelPort, std::uint16_t destinationPort,
                 const void* data, std::size_t length);
    void closeTransport();
    bool sendCloseLocked(TunnelSignal& record);

    struct CacheEntry
    {
        vx::Uri uri;
        SipDestination where;
    };

    // Login parameters.
    std::string mLogin;
    std::string mSecret;
    std::string mServerHost;
    std::uint16_t mServerPort;
    std::string mTlsHost;
    std::string mProxyHost;
    std::uint16_t mProxyPort;
    std::string mProxyUser;
    std::string mProxyPassword;
    TunnelSettings mSettings;

    std::atomic<int> mState{kNotConnected};
    std::atomic<int> mConnectionType{kConnectionNone};
    std::atomic<bool> mAborted{false};
    int mLocalSocket = -1;
    std::uint16_t mLocalPort = kLocalSipPort;

    mutable std::mutex mSendLock; // frames, records, the channel table, the transport pointer
    std::unique_ptr<TunnelSocket> mTransport;
    TunnelSocket* mConnecting = nullptr; // being established, for abort()
    std::string mServerAddress;          // connected address text
    std::uint16_t mConnectedPort = 0;
    std::vector<std::uint8_t> mControl = std::vector<std::uint8_t>(kControlRoom);
    Challenge mChallenge;
    TunnelSignal mSip;
    std::map<std::uint32_t, std::unique_ptr<TunnelSignal>> mChannels;
    Packet mReceived;
    std::vector<CacheEntry> mDestinations;
    struct FailedLookup
    {
        vx::Uri uri;
        std::uint64_t until = 0; // vx::Clock milliseconds
    };
    std::vector<FailedLookup> mFailedLookups;
};

} // namespace VxTunnels
