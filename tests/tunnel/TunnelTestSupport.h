#pragma once

// Helpers of the tunnel tests: dnsmasq on a loopback port, a test CA with a
// server certificate for the tunnel server's TLS front, UDP sockets.

#include "FakeTunnelServer.h"
#include "TestCa.h"
#include "tests/peers/process/Subprocess.h"
#include "tests/peers/process/TempDir.h"
#include "velmar/Tunnel/TunnelDns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vxtest {

inline std::uint16_t freeUdpPort()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// dnsmasq answering only from its command line, on 127.0.0.1 and a free port.
// Points the tunnel's lookups at itself while it lives.
class Dnsmasq
{
public:
    explicit Dnsmasq(const std::vector<std::string>& records)
    {
        for (int attempt = 0; attempt < 5 && !mReady; ++attempt)
        {
            mPort = freeUdpPort();
            std::vector<std::string> argv{"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                          "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--port=" + std::to_string(mPort), "--pid-file=", "--log-facility=-",
                                          "--host-record=ready.test,127.0.0.1"};
            argv.insert(argv.end(), records.begin(), records.end());
            mProcess = std::make_unique<vxpeer::Subprocess>(argv, std::vector<std::string>{}, true);
            VxTunnels::TunnelDns::setNameServers("127.0.0.1:" + std::to_string(mPort));
            std::vector<std::uint32_t> out;
            mReady = FakeTunnelServer::waitFor(
                [&] { return VxTunnels::TunnelDns::resolveHost("ready.test", out); }, 5000);
        }
    }
    ~Dnsmasq()
    {
        // No lookup of a later test may reach the system's name servers.
        VxTunnels::TunnelDns::setNameServers("127.0.0.1:9");
    }
    bool ready() const { return mReady; }
    std::uint16_t port() const { return mPort; }
    void stop() { mProcess.reset(); }

private:
    std::uint16_t mPort = 0;
    std::unique_ptr<vxpeer::Subprocess> mProcess;
    bool mReady = false;
};

// A CA and a certificate for "tunnel.test" and 127.0.0.1.
struct TestTls
{
    TempDir dir;
    TestCa ca{dir.path(), "tunnel"};
    std::string serverPem = ca.issueServer("tunnel-server", {"tunnel.test"}, {"127.0.0.1"});
};

// A UDP socket on 127.0.0.1 and a free port.
class UdpPeer
{
public:
    UdpPeer()
    {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
    }
    ~UdpPeer() { ::close(mFd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const { return mPort; }
    void sendTo(std::uint16_t port, const std::string& bytes) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram within `timeoutMs`, with its sender's port.
    std::optional<std::string> receive(int timeoutMs, std::uint16_t* fromPort = nullptr) const
    {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return std::nullopt;
        char buffer[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(mFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return std::nullopt;
        if (fromPort)
            *fromPort = ntohs(from.sin_port);
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int mFd = -1;
    std::uint16_t mPort = 0;
};

} // namespace vxtest
