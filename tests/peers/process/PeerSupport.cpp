/*
 * Socket, address and signal helpers for the peer programs. Addresses and ports are in host byte
 * order at the interface and are converted only around the system calls. A program calls
 * blockStopSignals() before it starts threads and later hands the returned set to
 * waitForStopSignal().
 */
#include "tests/peers/process/PeerSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vxpeer {

// Returns the socket, which the caller must close, or -1. `boundPort` is written only on success.
int bindSocket(int type, std::uint32_t ip, std::uint16_t port, std::uint16_t& boundPort)
{
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Lets a TCP port be bound again while old connections linger in TIME_WAIT. Datagram sockets
    // go without it, as on Linux it could let two of them share a port.
    if (type == SOCK_STREAM)
    {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    // getsockname() replaces the requested port with the real one, which matters when 0 was asked
    // for.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    {
        ::close(fd);
        return -1;
    }
    boundPort = ntohs(a.sin_port);
    return fd;
}

std::string addressText(std::uint32_t ip, std::uint16_t port)
{
    in_addr a{htonl(ip)};
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

bool parseListen(const std::string& text, std::uint32_t& ip, std::uint16_t& port)
{
    auto colon = text.find(':');
    in_addr a{};
    if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1)
        return false;
    ip = ntohl(a.s_addr);
    port = 0;
    if (colon != std::string::npos)
    {
        char* end = nullptr;
        long p = std::strtol(text.c_str() + colon + 1, &end, 10);
        if (*end != 0 || p < 0 || p > 65535)
            return false;
        port = static_cast<std::uint16_t>(p);
    }
    return true;
}

// Threads inherit the mask, so call this before starting any; a thread without it could receive
// the signal and the default action would end the process.
sigset_t blockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// The signals must already be blocked. One that arrived earlier is still pending, so the wait
// returns at once.
void waitForStopSignal(const sigset_t& signals)
{
    int sig = 0;
    sigwait(&signals, &sig);
}

} // namespace vxpeer
