/*
 * Runs one client session with a tunnel server: it opens the stream, logs in, and then carries SIP
 * and media inside framed packets. connect() must succeed before login(), and login() obtains the
 * SIP port that SIP sends use; media channels are asked for, granted and closed one by one after
 * that. Outgoing frames are built in shared or per-channel buffers and written while mSendLock is
 * held, whereas reads take the transport pointer under that lock and then wait without it. SIP
 * destinations pass through two small caches, one for found addresses and one for recent failures,
 * which carry no lock and so belong to one thread. mState decides how much disconnect() has to
 * undo.
 */
#include "velmar/Tunnel/TunnelInterface.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "velmar/Tunnel/TunnelDns.h"
#include "velmar/Tunnel/TunnelHttps.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#define VX_SUBSYSTEM ::vx::Log::TUNNEL

namespace VxTunnels {

namespace {

// Used when a proxy host is configured with port 0.
constexpr std::uint16_t kDefaultProxyPort = 8080;
// Used when a SIP URI with an address literal carries no port.
constexpr std::uint16_t kDefaultSipPort = 5060;

} // namespace

// Only stores the parameters; no socket exists until bindLocalSocket() or connect(). The unnamed
// int is ignored.
TunnelInterface::TunnelInterface(std::string login, std::string secret, std::string serverHost,
                                 std::uint16_t serverPort, std::string tlsHost, int, std::string proxyHost,
                                 std::uint16_t proxyPort, std::string proxyUser, std::string proxyPassword,
                                 TunnelSettings settings)
    : mLogin(std::move(login)), mSecret(std::move(secret)), mServerHost(std::move(serverHost)),
      mServerPort(serverPort), mTlsHost(std::move(tlsHost)), mProxyHost(std::move(proxyHost)),
      mProxyPort(proxyPort), mProxyUser(std::move(proxyUser)), mProxyPassword(std::move(proxyPassword)),
      mSettings(std::move(settings))
{
}

// The transport is released last because disconnect() still needs it to write the closing frames.
// A session that is already kNotConnected sends nothing here.
TunnelInterface::~TunnelInterface()
{
    if (mLocalSocket >= 0)
    {
        ::close(mLocalSocket);
        mLocalSocket = -1;
    }
    disconnect();
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        mTransport.reset();
    }
    InfoLog(<< "TunnelInterface object exist!");
}

// Both members are set only once bind and getsockname have succeeded, so a failure leaves
// mLocalSocket and mLocalPort as they were.
int TunnelInterface::bindLocalSocket(std::uint16_t port)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
    {
        ErrLog(<< "Create socket fault! " << std::strerror(errno));
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // getsockname() overwrites the address with what was really bound, so asking for port 0 ends
    // with the port the kernel picked in mLocalPort.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    {
        ErrLog(<< "Bind local address fault!");
        ::close(s);
        return -1;
    }
    mLocalSocket = s;
    mLocalPort = ntohs(a.sin_port);
    return 0;
}

// A previous session is ended first, and its transport and SIP port are dropped before anything
// new is tried. An unknown type is refused only after that, so even a refused call leaves no old
// connection behind.
int TunnelInterface::connect(int type)
{
    if (mState.load() > kNotConnected)
        disconnect();
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        mTransport.reset();
        mSip.tunnelPort = 0;
    }
    // Tries one transport and keeps it only on success. The raw pointer is published in
    // mConnecting so that abort() can reach a transport that mTransport does not own yet.
    auto attempt = [this](std::unique_ptr<TunnelSocket> transport) {
        {
            std::lock_guard<std::mutex> lock(mSendLock);
            mConnecting = transport.get();
            // abort() sets the flag before it takes this lock. Either the flag is seen here, or
            // abort() finds mConnecting set; an abort between the two steps cannot be lost.
            if (mAborted.load())
                transport->abort();
        }
        // Runs without the lock: connecting can take long, and abort() needs the lock to interrupt
        // it.
        const int r = transport->establishConnect();
        std::lock_guard<std::mutex> lock(mSendLock);
        // Cleared under the lock before the transport can be destroyed on failure, so abort()
        // never calls into a dead object.
        mConnecting = nullptr;
        if (r == 0)
            mTransport = std::move(transport);
        return r == 0;
    };
    // The type is set before the attempt and goes back to kConnectionNone if it fails, so after a
    // failed connect() no stale type remains.
    auto tls = [this, &attempt]() {
        if (!mProxyHost.empty() && mProxyPort == 0)
            mProxyPort = kDefaultProxyPort;
        mConnectionType = kConnectionTls;
        if (attempt(std::make_unique<TunnelHttps>(mTlsHost, mSettings.tlsPort, mProxyHost, mProxyPort, mProxyUser,
                                                  mProxyPassword, mSettings)))
            return true;
        InfoLog(<< "Establish https connection fault!");
        mConnectionType = kConnectionNone;
        return false;
    };

    bool connected = false;
    switch (type)
    {
    case kConnectionTcp:
        mConnectionType = kConnectionTcp;
        connected = attempt(std::make_unique<TunnelTcp>(mServerHost, mServerPort, mSettings));
        // The TCP transport is already destroyed by now; TLS starts with a fresh socket, towards
        // mTlsHost and the settings' TLS port instead of mServerHost and mServerPort.
        if (!connected)
        {
            InfoLog(<< "Establish tcp connection fault!");
            connected = tls();
        }
        break;
    // Both values take the same path, and connectionType() then reports kConnectionTls (3) even
    // when 2 was asked for.
    case kConnectionHttps:
    case kConnectionTls:
        connected = tls();
        break;
    default:
        InfoLog(<< "Protocol error " << type);
        return -1;
    }
    if (!connected)
        return -1;
    {
        // Copied while the transport is known to exist; login() puts the address text into the
        // Hello.
        std::lock_guard<std::mutex> lock(mSendLock);
        mServerAddress = mTransport->connectedAddress();
        mConnectedPort = mTransport->port();
    }
    mState = kConnected;
    return 0;
}

// Sends the first `length` bytes of mControl. The builders write into that one buffer and return
// the frame's length, so building and sending must happen under a single hold of the lock, or
// another thread's frame would overwrite this one.
int TunnelInterface::sendControl(std::size_t length)
{
    // The caller holds the send lock.
    if (!mTransport)
        return -1;
    return mTransport->send(mControl.data(), length);
}

// A strict sequence of requests and replies, in which the first missing or unexpected reply ends
// the login with -1. The lock is held for each send and released before each read, because
// recvAnyPacket() takes the same non-recursive mutex and would deadlock otherwise.
int TunnelInterface::login()
{
    if (mLogin.size() > kMaxHelloText)
    {
        ErrLog(<< "Send Hello request fault!");
        return -1;
    }
    // Takes the send lock itself, so it must be called outside the locked blocks.
    auto drain = [this] {
        std::lock_guard<std::mutex> lock(mSendLock);
        if (mTransport)
            mTransport->drainExtra();
    };
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        // Version verify and Hello go out back to back; their two answers are read afterwards, in
        // the same order.
        if (sendControl(buildVersionVerify(mControl.data())) <= 0)
        {
            ErrLog(<< "Send Version verify request fault!");
            return -1;
        }
        std::uint8_t random[20];
        // The checks run left to right, so a failed random source or an address text too long for
        // the Hello stops the frame from being built at all.
        if (RAND_bytes(random, sizeof random) != 1 || mServerAddress.size() > kMaxHelloText ||
            sendControl(buildHello(mControl.data(), mLogin, mServerAddress, random)) <= 0)
        {
            ErrLog(<< "Send Hello request fault!");
            return -1;
        }
    }
    if (!GetMasterServerPacket(kVersionVerify))
    {
        ErrLog(<< "Receiving Version verify response fault!");
        return -1;
    }
    // The payload has to be parsed into mChallenge now: the next read reuses mReceived.
    if (!GetMasterServerPacket(kChallenge) ||
        !readChallenge(mReceived.payload.data(), mReceived.length, mChallenge))
    {
        ErrLog(<< "Receiving Server Challenge response fault!");
        return -1;
    }
    DebugLog(<< "Got challenge for algorithm " << mChallenge.algorithm << " <blob> size " << mChallenge.length);
    // Another size is logged but does not end the login by itself.
    if (mChallenge.length != 16)
        ErrLog(<< "Unexpected server challengeblobsize of " << mChallenge.length);

    drain();
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        const std::vector<std::uint8_t> digest =
            challengeDigest(mChallenge.bytes.data(), mChallenge.bytes.size(), mSecret);
        std::uint8_t tokenBytes[16];
        // The reply carries a 16-byte digest; any other size, for example an empty result, means
        // nothing is sent.
        if (digest.size() != 16 || RAND_bytes(tokenBytes, sizeof tokenBytes) != 1 ||
            sendControl(buildChallengeReply(mControl.data(), digest.data(), hexToken(tokenBytes))) <= 0)
        {
            ErrLog(<< "Send reply request fault!");
            return -1;
        }
    }
    ChallengeReply reply;
    if (!GetMasterServerPacket(kChallengeReply) ||
        !readChallengeReply(mReceived.payload.data(), mReceived.length, reply))
    {
        ErrLog(<< "Receiving challenge reply response fault!");
        return -1;
    }
    DebugLog(<< "Got challengereply with <blob> size " << reply.blobSize << " <encryption key> size "
             << reply.keySize);

    drain();
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        if (sendControl(buildEmpty(mControl.data(), kClientReady)) <= 0)
        {
            ErrLog(<< "Send client ready request fault!");
            return -1;
        }
    }
    // Only the command is checked; the payload of this packet is not looked at.
    if (!GetMasterServerPacket(kServerNotify))
    {
        ErrLog(<< "Receiving server to client notify response fault!");
        return -1;
    }
    ServerReady ready;
    if (!GetMasterServerPacket(kServerReady) || !readServerReady(mReceived.payload.data(), mReceived.length, ready))
    {
        ErrLog(<< "Receiving serverreply response fault!");
        return -1;
    }
    DebugLog(<< "Got ready packet " << dottedText(htonl(ready.word)) << (ready.newSession ? " new" : " old")
             << " <sessionid> timeout = " << ready.timeout << " redirect port = " << ready.redirectPort);

    drain();
    // Kept so that the id in the grant can be compared with the one sent.
    const RequestId sipId = sipRequestId();
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        if (sendControl(buildPortRequest(mControl.data(), kSipPortRequest, sipId)) <= 0)
        {
            ErrLog(<< "Send sip port request fault!");
            return -1;
        }
    }
    PortGrant grant;
    // Port 0 counts as a refusal, since 0 stands for "not granted" in the records.
    if (!GetMasterServerPacket(kPortGrant) || !readPortGrant(mReceived.payload.data(), mReceived.length, grant) ||
        grant.port == 0)
    {
        ErrLog(<< "Receiving sip port response fault!");
        return -1;
    }
    {
        // Other threads may read the port through sipPort(), which takes the same lock.
        std::lock_guard<std::mutex> lock(mSendLock);
        mSip.tunnelPort = grant.port;
    }
    DebugLog(<< "Got " << 16 << " byte <requestID> 1 port at portBase " << grant.port);
    if (grant.id != sipId)
        ErrLog(<< "Request ID returned does NOT match the one sent!");
    drain();
    return 0;
}

// Closes the connection but keeps the transport object, so a pointer that recvAnyPacket() or
// transportPending() has copied stays valid. With the state at kNotConnected, a later disconnect()
// returns at once.
void TunnelInterface::closeTransport()
{
    std::lock_guard<std::mutex> lock(mSendLock);
    if (mTransport)
        mTransport->close();
    mState = kNotConnected;
}

// Reads exactly one frame: a fixed header, then as many payload bytes as it announces. After a
// short read the position in the stream is unknown, so the connection is closed instead of
// searching for the next frame.
bool TunnelInterface::recvAnyPacket()
{
    mReceived.command = 0;
    mReceived.length = 0;
    TunnelSocket* transport = nullptr;
    {
        // Only the pointer is taken under the lock; the read may wait for the whole timeout and
        // must not block senders meanwhile. connect() and the destructor release the object, so
        // neither may run during a read.
        std::lock_guard<std::mutex> lock(mSendLock);
        transport = mTransport.get();
    }
    if (!transport)
        return false;
    std::uint8_t header[kHeaderSize];
    // The setting is in milliseconds and recv() takes seconds: 1500 becomes 1.5.
    const int n = transport->recv(header, kHeaderSize, mSettings.readTimeoutMs / 1000.0);
    if (n != static_cast<int>(kHeaderSize))
    {
        if (n <= 0)
            ErrLog(<< "recvAnyPacket: read socket error: " << n);
        else
            ErrLog(<< "recvAnyPacket: read packet basic header bytes error.");
        closeTransport();
        return false;
    }
    // Bit 31 is masked off before comparing with command ids: 0x80000005 is stored as 5.
    mReceived.command = get32(header) & 0x7FFFFFFFu;
    mReceived.length = get32(header + 4);
    // The length comes from the wire and payload holds kMaxPayload bytes, so it is checked before
    // the read that fills the buffer. Exactly kMaxPayload is still accepted.
    if (mReceived.length > kMaxPayload)
    {
        ErrLog(<< "Got basic packet payload over " << kMaxPayload << " limit!");
        mReceived.length = 0;
        closeTransport();
        return false;
    }
    // A frame without payload is complete after its header; asking for zero bytes below would look
    // like a failed read.
    if (mReceived.length == 0)
        return true;
    const int m = transport->recv(mReceived.payload.data(), mReceived.length, 0.0);
    if (m != static_cast<int>(mReceived.length))
    {
        if (m <= 0)
            ErrLog(<< "recvAnyPacket: socke read error, connection has not exit.");
        else
            ErrLog(<< "recvAnyPacket: read packet basic header bytes error.");
        // Zeroed so that lastPacket() does not present a partly filled payload as data.
        mReceived.length = 0;
        closeTransport();
        return false;
    }
    return true;
}

// Consumes one frame whether or not it matches; a mismatch is not retried and the frame is not put
// back. It stays readable through lastPacket() until the next read.
bool TunnelInterface::GetMasterServerPacket(std::uint32_t expected)
{
    if (!recvAnyPacket())
        return false;
    if (mReceived.command == expected)
        return true;
    InfoLog(<< "GetMasterServerPacket() expected command ID " << expected << " not " << mReceived.command << "!!");
    DisconnectNotice notice;
    // A server that ends the session sends Disconnect in place of the awaited reply, so its reason
    // is logged. The result is still false.
    if (mReceived.command == kDisconnect && readDisconnect(mReceived.payload.data(), mReceived.length, notice))
    {
        DebugLog(<< "Got reason " << notice.reason);
        DebugLog(<< "Got string[" << notice.text.size() << "]: " << notice.text);
    }
    return false;
}

// A failed ping is only logged; the state is left alone.
void TunnelInterface::ping()
{
    std::lock_guard<std::mutex> lock(mSendLock);
    if (sendControl(buildEmpty(mControl.data(), kPing)) <= 0)
        InfoLog(<< "Send ping packet to tunnel server fault!");
}

// The key travels inside the request id, which ties the later grant to this channel.
bool TunnelInterface::requestMediaPort(std::uint32_t key)
{
    std::lock_guard<std::mutex> lock(mSendLock);
    // Entered before the request is sent, so that a grant read by another thread finds its
    // channel. A record already held under this key is replaced and its port reads 0 until the new
    // grant.
    mChannels[key] = std::make_unique<TunnelSignal>();
    if (sendControl(buildPortRequest(mControl.data(), kMediaPortRequest, mediaRequestId(key))) > 0)
    {
        mState = kMediaPortsOpen;
        return true;
    }
    ErrLog(<< "Send media port request fault!");
    mChannels.erase(key);
    return false;
}

bool TunnelInterface::setMediaPort(std::uint32_t key, std::uint16_t port)
{
    std::lock_guard<std::mutex> lock(mSendLock);
    auto it = mChannels.find(key);
    // A port must be one we asked for, granted once, with room for RTCP above it.
    if (it == mChannels.end() || it->second->tunnelPort != 0 || port == 0 || port == 65535)
    {
        InfoLog(<< "Ignoring a port grant (" << port << ") that was not asked for");
        return false;
    }
    it->second->tunnelPort = port;
    return true;
}

std::uint16_t TunnelInterface::mediaPort(std::uint32_t key) const
{
    std::lock_guard<std::mutex> lock(mSendLock);
    auto it = mChannels.find(key);
    return it == mChannels.end() ? 0 : it->second->tunnelPort;
}

// The caller holds the send lock. The record is not removed here, so each caller erases it only
// after the frame went out.
bool TunnelInterface::sendCloseLocked(TunnelSignal& record)
{
    if (sendControl(buildCloseMediaPort(mControl.data(), record.tunnelPort)) < 1)
    {
        ErrLog(<< "Send close media port request fault!");
        return false;
    }
    return true;
}

bool TunnelInterface::closeMediaPort(std::uint32_t key)
{
    std::lock_guard<std::mutex> lock(mSendLock);
    auto it = mChannels.find(key);
    if (it == mChannels.end())
        return false;
    // On failure the channel stays in the table and can be closed again later.
    if (!sendCloseLocked(*it->second))
        return false;
    mChannels.erase(it);
    // With the last channel gone, disconnect() has no media ports left to close.
    if (mChannels.empty() && mState.load() == kMediaPortsOpen)
        mState = kConnected;
    return true;
}

// Stops at the first failed send; channels already closed are gone from the table and the others
// remain.
bool TunnelInterface::closeAllMediaPorts()
{
    std::lock_guard<std::mutex> lock(mSendLock);
    while (!mChannels.empty())
    {
        auto it = mChannels.begin();
        if (!sendCloseLocked(*it->second))
            return false;
        mChannels.erase(it);
    }
    mState = kConnected;
    return true;
}

void TunnelInterface::setMediaDestination(std::uint32_t key, const std::string& address, std::uint16_t port)
{
    // The address comes from the peer's session description: a name there
    // would have us look up whatever the peer chose, on the thread that made
    // the channel. Media goes to numeric addresses only.
    in_addr parsed{};
    // inet_pton() gives the address in network order, which is how remoteAddress is kept, so no
    // conversion follows.
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
    {
        WarningLog(<< "media destination is no IPv4 address, not taken: " << address);
        return;
    }
    std::lock_guard<std::mutex> lock(mSendLock);
    auto it = mChannels.find(key);
    if (it == mChannels.end())
        return;
    it->second->remotePort = port;
    it->second->remoteAddress = parsed.s_addr;
}

// Wraps one datagram into the record's own frame buffer. A missing transport or a payload over
// kMaxDataBytes gives -1 before anything is written; the length check also keeps the copy inside
// the buffer.
int TunnelInterface::sendData(TunnelSignal& record, std::uint16_t tunnelPort, std::uint16_t destinationPort,
                              const void* data, std::size_t length)
{
    // The caller holds the send lock.
    if (!mTransport || length > kMaxDataBytes)
        return -1;
    // The payload goes behind the room for header, prefix and data fields, and buildDataHeader()
    // then fills that room. The frame leaves in one send without a second copy.
    std::memcpy(record.frame.data() + kHeaderSize + kPrefixSize + kDataFieldsSize, data, length);
    const std::size_t total =
        buildDataHeader(record.frame.data(), tunnelPort, destinationPort, record.remoteAddress, length);
    return mTransport->send(record.frame.data(), total);
}

// An unknown channel gives 0, unlike the -1 for a missing transport.
int TunnelInterface::sendRtp(std::uint32_t key, const void* data, std::size_t length)
{
    DebugLog(<< "Send Data Len :" << length);
    std::lock_guard<std::mutex> lock(mSendLock);
    auto it = mChannels.find(key);
    if (it == mChannels.end())
        return 0;
    TunnelSignal& r = *it->second;
    return sendData(r, r.tunnelPort, r.remotePort, data, length);
}

int TunnelInterface::sendRtcp(std::uint32_t key, const void* data, std::size_t length)
{
    std::lock_guard<std::mutex> lock(mSendLock);
    auto it = mChannels.find(key);
    if (it == mChannels.end())
        return 0;
    TunnelSignal& r = *it->second;
    // RTCP sits one above RTP on both sides: with a granted port of 20000 and a remote port of
    // 4000 it uses 20001 and 4001. The sums are ints, hence the casts back to 16 bits.
    return sendData(r, static_cast<std::uint16_t>(r.tunnelPort + 1), static_cast<std::uint16_t>(r.remotePort + 1),
                    data, length);
}

namespace {

// Parameters must match as well, so URIs that differ only in them get separate cache entries.
bool sameDestination(const vx::Uri& a, const vx::Uri& b)
{
    return a == b && a.params() == b.params();
}

} // namespace

// A hit also copies the address and port into mSip, which the SIP send then uses. Found entries
// are searched first and have no expiry; they leave only when the cache is full.
int TunnelInterface::cachedSipDestination(const vx::Uri& destination)
{
    // Only one thread (the relay's) keeps the caches.
    for (const CacheEntry& e : mDestinations)
    {
        if (sameDestination(e.uri, destination))
        {
            std::lock_guard<std::mutex> lock(mSendLock);
            mSip.remoteAddress = e.where.address;
            mSip.remotePort = e.where.port;
            return 0;
        }
    }
    const std::uint64_t now = vx::Clock::getTimeMs();
    // Expired failures are dropped before the search, so such a destination counts as unknown (1)
    // and may be looked up again. A failure recorded at 1000 ms is held until 31000 and is gone at
    // that moment.
    mFailedLookups.erase(std::remove_if(mFailedLookups.begin(), mFailedLookups.end(),
                                        [now](const FailedLookup& f) { return f.until <= now; }),
                         mFailedLookups.end());
    for (const FailedLookup& f : mFailedLookups)
        if (sameDestination(f.uri, destination))
            return -1;
    return 1;
}

int TunnelInterface::resolveSipDestination(const vx::Uri& destination, SipDestination& out)
{
    // A port written in the URI is where the peer asked to be reached: SRV only
    // picks a port for a bare name (RFC 3263), so a name with a port is looked
    // up by its address records.
    if (isAddressLiteral(destination.host()) || destination.port() > 0)
    {
        // A literal without a port gets 5060; any host written with port 5070 keeps 5070.
        out.host.clear();
        out.port = destination.port() > 0 ? static_cast<std::uint16_t>(destination.port()) : kDefaultSipPort;
        return resolveIPv4(destination.host(), out.address);
    }
    SrvAnswer answer;
    // On failure `out` is left untouched, so callers must not use it.
    if (TunnelDns::querySrv(destination, answer) != 0)
        return -1;
    out.host = answer.host;
    out.address = answer.address;
    out.port = answer.port;
    return 0;
}

void TunnelInterface::rememberSipDestination(const vx::Uri& destination, const SipDestination* found)
{
    if (!found)
    {
        // New entries are appended, so the first one is the oldest and makes room.
        if (mFailedLookups.size() >= kMaxFailedLookups)
            mFailedLookups.erase(mFailedLookups.begin());
        mFailedLookups.push_back(FailedLookup{destination, vx::Clock::getTimeMs() + kFailedLookupMs});
        return;
    }
    // A success wipes the earlier failure, which would otherwise linger until its time runs out.
    mFailedLookups.erase(std::remove_if(mFailedLookups.begin(), mFailedLookups.end(),
                                        [&](const FailedLookup& f) { return sameDestination(f.uri, destination); }),
                         mFailedLookups.end());
    for (CacheEntry& e : mDestinations)
    {
        if (sameDestination(e.uri, destination))
        {
            // Updated in place, so the entry keeps its age in the eviction order.
            e.where = *found;
            return;
        }
    }
    // Eviction goes by time of insertion, not by last use.
    if (mDestinations.size() >= kMaxCachedDestinations)
        mDestinations.erase(mDestinations.begin());
    mDestinations.push_back(CacheEntry{destination, *found});
}

int TunnelInterface::lookupSipDestination(const vx::Uri& destination)
{
    const int cached = cachedSipDestination(destination);
    // 0 and -1 are both final answers; only 1 leads on to a lookup, which may block.
    if (cached <= 0)
        return cached;
    // A shut-down ends the session's waits; a lookup is one of them.
    TunnelDns::StopScope stopWithTheSession(mAborted);
    SipDestination found;
    if (resolveSipDestination(destination, found) != 0)
    {
        rememberSipDestination(destination, nullptr);
        return -1;
    }
    rememberSipDestination(destination, &found);
    // The second call finds the entry just stored and copies it into mSip, so both paths fill the
    // SIP record in the same way.
    return cachedSipDestination(destination);
}

// May wait on a name server. The lookup takes the lock itself and leaves its result in mSip for
// the send below, so no other thread may look up a SIP destination in between.
int TunnelInterface::sendSip(const void* data, std::size_t length, const vx::Uri& destination)
{
    if (lookupSipDestination(destination) != 0)
        return -99;
    std::lock_guard<std::mutex> lock(mSendLock);
    return sendData(mSip, mSip.tunnelPort, mSip.remotePort, data, length);
}

int TunnelInterface::sendSipCached(const void* data, std::size_t length, const vx::Uri& destination)
{
    const int cached = cachedSipDestination(destination);
    // Maps the cache's -1 to -99 and its 1 to -98, so the caller can tell a destination to give up
    // on from one to look up first. Both stay distinct from the -1 of a missing transport.
    if (cached != 0)
        return cached < 0 ? -99 : -98;
    std::lock_guard<std::mutex> lock(mSendLock);
    return sendData(mSip, mSip.tunnelPort, mSip.remotePort, data, length);
}

// With a granted port of 20000, 20000 gives 0, 20001 gives 1 and 20002 gives 2. `key` is written
// only for the first two results.
int TunnelInterface::findChannelByPort(std::uint16_t port, std::uint32_t& key) const
{
    std::lock_guard<std::mutex> lock(mSendLock);
    for (const auto& [k, record] : mChannels)
    {
        // Channels still waiting for a grant hold port 0 and would otherwise match ports 0 and 1.
        if (record->tunnelPort == 0)
            continue;
        if (record->tunnelPort == port)
        {
            key = k;
            return 0;
        }
        if (record->tunnelPort + 1 == port)
        {
            key = k;
            return 1;
        }
    }
    return 2;
}

// Closes media ports first, then sends Disconnect, then closes the stream, since the frames need
// it open. The transport object itself stays until the next connect() or the destructor.
void TunnelInterface::disconnect()
{
    const int state = mState.load();
    if (state == kNotConnected)
        return;
    // closeAllMediaPorts() takes the send lock, so it has to run before the lock below. If a close
    // frame cannot be written, the Disconnect frame is skipped and the stream is closed directly.
    if (state == kMediaPortsOpen && !closeAllMediaPorts())
    {
        ErrLog(<< "Close a dialog fault!");
        closeTransport();
        return;
    }
    std::lock_guard<std::mutex> lock(mSendLock);
    mState = kConnected;
    // A failed notice is only logged; the connection is closed either way.
    if (sendControl(buildDisconnect(mControl.data())) <= 0)
        ErrLog(<< "Send Disconnect request fault!");
    if (mTransport)
        mTransport->close();
    mState = kNotConnected;
}

void TunnelInterface::abort()
{
    // Set before the lock is taken, which is what the check in connect() relies on. The flag is
    // not cleared again, so transports of later connect() calls are aborted at once too.
    mAborted = true;
    std::lock_guard<std::mutex> lock(mSendLock);
    if (mConnecting)
        mConnecting->abort();
    if (mTransport)
        mTransport->abort();
}

std::uint16_t TunnelInterface::sipPort() const
{
    std::lock_guard<std::mutex> lock(mSendLock);
    return mSip.tunnelPort;
}

std::string TunnelInterface::serverAddress() const
{
    // The copy is made while the lock is held, as connect() may assign the string.
    std::lock_guard<std::mutex> lock(mSendLock);
    return mServerAddress;
}

std::uint16_t TunnelInterface::serverPort() const
{
    std::lock_guard<std::mutex> lock(mSendLock);
    return mConnectedPort;
}

int TunnelInterface::transportSocket() const
{
    std::lock_guard<std::mutex> lock(mSendLock);
    return mTransport ? mTransport->socket() : -1;
}

bool TunnelInterface::transportPending() const
{
    // Asked outside the send lock, as in recvAnyPacket(), so the query does not hold up senders.
    TunnelSocket* transport = nullptr;
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        transport = mTransport.get();
    }
    return transport && transport->hasPending();
}

// In network order, as stored in the record; it changes with each SIP destination found.
std::uint32_t TunnelInterface::sipDestinationAddress() const
{
    std::lock_guard<std::mutex> lock(mSendLock);
    return mSip.remoteAddress;
}

std::uint16_t TunnelInterface::sipDestinationPort() const
{
    std::lock_guard<std::mutex> lock(mSendLock);
    return mSip.remotePort;
}

} // namespace VxTunnels
