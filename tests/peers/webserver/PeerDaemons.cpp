/*
 * Launches tinyproxy and a Python FTP script as child processes and holds the constructor until
 * they can be used. The proxy gets a port chosen here and is probed by connecting to it, while the
 * FTP script reports its own port on an output line. A port that is still 0 marks failure, and the
 * error text then gives the reason.
 */
#include "tests/peers/webserver/PeerDaemons.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#ifndef VX_FTP_PEER_SCRIPT
#define VX_FTP_PEER_SCRIPT ""
#endif

namespace vxpeer {

// Binds to port 0 so that the kernel picks a port, then reads it back. The socket is closed on
// return, so another program can take the port before the caller does. Returns 0 on failure.
std::uint16_t freeTcpPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

bool tcpAccepts(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

TinyProxyPeer::TinyProxyPeer(const std::string& user, const std::string& password)
{
    const char* bin = "/usr/bin/tinyproxy";
    if (::access(bin, X_OK) != 0)
    {
        mError = "tinyproxy is not installed";
        return;
    }
    // Each try takes a new port and rewrites the configuration, as the port may be lost before
    // tinyproxy binds it.
    for (int attempt = 0; attempt < 3 && !mPort; ++attempt)
    {
        const std::uint16_t port = freeTcpPort();
        const std::string conf = mDir.file("tinyproxy.conf");
        {
            // The inner scope closes the stream, so the whole configuration is written out before
            // tinyproxy starts.
            std::ofstream out(conf);
            out << "Port " << port << "\n"
                << "Listen 127.0.0.1\n"
                << "Timeout 60\n"
                << "MaxClients 20\n"
                << "LogLevel Critical\n"
                << "LogFile \"" << mDir.file("tinyproxy.log") << "\"\n"
                << "Allow 127.0.0.1\n"
                << "BasicAuth " << user << " " << password << "\n"
                << "DisableViaHeader Yes\n";
        }
        mProcess = std::make_unique<Subprocess>(std::vector<std::string>{bin, "-d", "-c", conf},
                                                std::vector<std::string>{}, true);
        // 100 probes with 50 ms pauses give each try about 5 seconds.
        for (int i = 0; i < 100 && !mPort; ++i)
        {
            if (tcpAccepts(port))
                mPort = port;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!mPort)
            mProcess.reset();
    }
    if (!mPort)
        mError = "tinyproxy did not start";
}

TinyProxyPeer::~TinyProxyPeer() = default;

FtpPeer::FtpPeer(const std::string& root, const std::string& user, const std::string& password)
{
    const char* python = "/usr/bin/python3";
    if (::access(python, X_OK) != 0)
    {
        mError = "python3 is not installed";
        return;
    }
    mProcess = std::make_unique<Subprocess>(
        std::vector<std::string>{python, VX_FTP_PEER_SCRIPT, root, user, password}, std::vector<std::string>{}, true);
    // "PORT " is five characters long, so "PORT 2121" leaves "2121" to convert.
    if (auto line = mProcess->waitForLine("PORT ", 15000))
        mPort = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    if (!mPort)
    {
        mError = "the FTP server (python3-pyftpdlib) did not start";
        mProcess.reset();
    }
}

FtpPeer::~FtpPeer() = default;

} // namespace vxpeer
