#pragma once

// The stream connection under a tunnel session: plain TCP to the tunnel
// server, or TLS (TunnelHttps.h), directly or through an HTTP proxy. When the
// server's name has several addresses, all are tried at once and the first
// connection that completes is kept.
//
// Sockets stay non-blocking; every wait is a poll bounded by a time-out and
// ended at once by abort(), so a stalled server or proxy never holds a thread.

#include "base/BaseException.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace VxTunnels {

VX_DECLARE_EXCEPTION(TunnelException, vx::BaseException);

// The tunnel login name and secret a fresh installation starts with (the
// server's shipped values). They are only defaults: the preferences hold the
// ones in use.
inline constexpr const char* kDefaultTunnelLogin = "vmx";
inline constexpr const char* kDefaultTunnelSecret = "271828";

// Values of the tunnel transports that are settings rather than protocol.
struct TunnelSettings
{
    std::uint16_t tlsPort = 443;
    std::string caFile;           // trusted CA certificates (PEM); empty: the system's store
    int connectTimeoutMs = 10000; // parallel connect to the server's addresses
    int proxyTimeoutMs = 15000;   // each answer of a proxy
    int readTimeoutMs = 10000;    // a read that makes no progress for this long fails
};

class TunnelSocket
{
public:
    TunnelSocket(std::string host, std::uint16_t port, TunnelSettings settings);
    virtual ~TunnelSocket();
    TunnelSocket(const TunnelSocket&) = delete;
    TunnelSocket& operator=(const TunnelSocket&) = delete;

    // Connects (TLS: and shakes hands). 0 or -1.
    virtual int establishConnect() = 0;
    // Writes all `length` bytes: the count, 0 when the peer has closed, -1 on error.
    virtual int send(const void* data, std::size_t length) = 0;
    // Reads exactly `length` bytes: the count; 0 when the peer closed before the
    // first byte; -1 on an error, on a close after some bytes, or when no byte
    // came for `timeout` seconds (0.0: the read time-out of the settings).
    virtual int recv(void* buffer, std::size_t length, double timeout) = 0;
    // Ends the connection; may be called more than once.
    virtual void close();
    // Reads and drops whatever has already arrived, without waiting.
    virtual void drainExtra() = 0;
    // Bytes received and decoded but not yet read (TLS records): the socket
    // may not turn readable for them.
    virtual bool hasPending() const { return false; }

    // A new TCP socket connected to `address`; -1 on failure.
    int connectTo(const sockaddr_in& address);
    // Closes a socket above 0 and sets it to -1.
    void closeSocket(int* socket);

    // Ends every wait in progress on any thread, and every later one, at once.
    void abort();
    bool aborted() const { return mAborted.load(); }
    // Waits on the calling thread also end while `flag` is set (null: no flag).
    static void cancelWaitsOfThisThread(const std::atomic<bool>* flag);

    int socket() const { return mSocket.load(); }
    const std::string& host() const { return mHost; }
    const std::string& connectedAddress() const { return mConnectedAddress; }
    std::uint16_t port() const { return mPort; }
    const TunnelSettings& settings() const { return mSettings; }

    // Waits until `fd` has one of `events` (POLLIN, POLLOUT) or an error. 1 ready,
    // 0 time-out, -1 error or aborted.
    int waitFor(int fd, short events, int timeoutMs) const;

protected:
    // Connects to the host: an address literal directly, a name to all its
    // addresses at once, keeping the first that answers. 0 or -1.
    int doFastConnect();

    std::string mHost;
    std::string mConnectedAddress;
    std::uint16_t mPort;
    TunnelSettings mSettings;
    std::atomic<int> mSocket{-1};
    std::atomic<bool> mAborted{false};
};

class TunnelTcp : public TunnelSocket
{
public:
    TunnelTcp(std::string host, std::uint16_t port, TunnelSettings settings = {});
    ~TunnelTcp() override;

    int establishConnect() override;
    int send(const void* data, std::size_t length) override;
    int recv(void* buffer, std::size_t length, double timeout) override;
    void drainExtra() override;
};

// Shared helpers of the transports and the proxy exchange.
namespace net {

// Socket address of a dotted IPv4 text or a host name (first address).
bool socketAddress(const std::string& host, std::uint16_t port, sockaddr_in& out);
// Writes all bytes with `owner`'s waits. Count, 0 on a closed peer, -1 on error.
int sendAll(const TunnelSocket& owner, int fd, const void* data, std::size_t length, int timeoutMs);
// Reads exactly `length` bytes, as TunnelSocket::recv describes.
int recvAll(const TunnelSocket& owner, int fd, void* buffer, std::size_t length, int timeoutMs);
bool setNonBlocking(int fd, bool on);

} // namespace net

} // namespace VxTunnels
