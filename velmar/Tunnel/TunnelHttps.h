#pragma once

// TLS to the tunnel server's TLS port, directly or through an HTTP proxy's
// CONNECT tunnel. TLS 1.2 or later; the server's certificate must chain to a
// trusted CA (the settings' CA file, else the system's store) and name the
// configured tunnel host.

#include "velmar/Tunnel/TunnelSocket.h"

#include <mutex>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace VxTunnels {

class TunnelHttps : public TunnelSocket
{
public:
    // Throws TunnelException when no TLS context can be made.
    TunnelHttps(std::string host, std::uint16_t port, std::string proxyHost, std::uint16_t proxyPort,
                std::string proxyUser, std::string proxyPassword, TunnelSettings settings = {});
    ~TunnelHttps() override;

    int establishConnect() override;
    int send(const void* data, std::size_t length) override;
    int recv(void* buffer, std::size_t length, double timeout) override;
    void close() override;
    void drainExtra() override;
    bool hasPending() const override;

    // True once a proxy has asked for NTLM during this establishment.
    bool ntlmMode() const { return mNtlmMode; }
    const std::string& proxyHost() const { return mProxyHost; }
    std::uint16_t proxyPort() const { return mProxyPort; }

private:
    int connectByProxy();
    // The whole CONNECT exchange with the proxy for one server address. The
    // open tunnel's socket, or -1.
    int proxyExchange(const sockaddr_in& proxy, const std::string& target, bool& ntlm);
    int handshake();
    void freeSession();

    std::string mProxyHost;
    std::uint16_t mProxyPort;
    std::string mProxyUser;
    std::string mProxyPassword;
    bool mNtlmMode = false;
    SSL_CTX* mContext = nullptr;
    SSL* mSession = nullptr;
    // Reads (the relay thread) and writes (any sender) of the one TLS session.
    mutable std::mutex mIo;
};

} // namespace VxTunnels
