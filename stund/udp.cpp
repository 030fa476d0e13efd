/*
 * Wraps the POSIX calls for IPv4 datagram sockets so that callers deal in host-order addresses and
 * plain success or failure. A descriptor from stunUdpOpen goes to stunUdpReceive and stunUdpSend
 * and ends in stunUdpClose; no state is kept here between calls, so the caller owns the
 * descriptor. Addresses and ports are swapped to network order before a system call and back after
 * it. Failures are sorted by errno, and some are reported only when verbose is set.
 */
#include "stund/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

int stunLastSocketError()
{
    return errno;
}

int stunUdpOpen(std::uint16_t port, std::uint32_t interfaceIp, bool verbose)
{
    // SOCK_CLOEXEC sets close-on-exec as part of the creation, so a program started from another
    // thread cannot inherit the descriptor in between.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
    {
        std::cerr << "Could not create a UDP socket:" << errno << std::endl;
        return -1;
    }

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (interfaceIp != 0)
    {
        addr.sin_addr.s_addr = htonl(interfaceIp);
        if (verbose)
            std::clog << "Binding to interface 0x" << std::hex << htonl(interfaceIp) << std::dec
                      << std::endl;
    }

    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        // Saved at once, because the stream output below may itself change errno.
        int e = errno;
        switch (e)
        {
        case 0:
            std::cerr << "Could not bind socket" << std::endl;
            break;
        case EADDRINUSE:
            std::cerr << "Port " << port << " for receiving UDP is in use" << std::endl;
            break;
        // Without verbose this case is silent, and the caller learns of it only from the -1.
        case EADDRNOTAVAIL:
            if (verbose)
                std::cerr << "Cannot assign requested address" << std::endl;
            break;
        default:
            std::cerr << "Could not bind UDP receive port" << "Error=" << e << " "
                      << std::strerror(e) << std::endl;
            break;
        }
        ::close(fd);
        return -1;
    }
    if (verbose)
        std::clog << "Opened port " << port << " with fd " << fd << std::endl;
    return fd;
}

bool stunUdpReceive(int fd, char* buf, int* len, std::uint32_t* srcIp, std::uint16_t* srcPort,
                    bool verbose)
{
    int capacity = *len;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n;
    do
        n = ::recvfrom(fd, buf, static_cast<std::size_t>(capacity), 0,
                       reinterpret_cast<sockaddr*>(&from), &fromLen);
    while (n < 0 && errno == EINTR);

    if (n < 0)
    {
        int e = errno;
        switch (e)
        {
        case ENOTSOCK:
            std::cerr << "Error fd not a socket" << std::endl;
            break;
        case ECONNRESET:
        case ECONNREFUSED:
            std::cerr << "Error connection reset - host not reachable" << std::endl;
            break;
        default:
            std::cerr << "Socket Error=" << e << std::endl;
            break;
        }
        return false;
    }
    // An empty UDP datagram also gives 0. It counts as a failure, and the output arguments stay as
    // they were.
    if (n == 0)
    {
        std::clog << "socket closed? zero len" << std::endl;
        return false;
    }

    *srcPort = ntohs(from.sin_port);
    *srcIp = ntohl(from.sin_addr.s_addr);
    // With capacity 10, n = 8 passes and buf[8] becomes the terminator, while n = 9 is refused.
    // After a refusal *len still holds the capacity, but the source address is already written.
    if (n + 1 < capacity)
    {
        buf[n] = 0;
        *len = static_cast<int>(n);
        return true;
    }
    if (verbose)
        std::clog << "Received a message that was too large" << std::endl;
    return false;
}

bool stunUdpSend(int fd, const char* buf, int len, std::uint32_t dstIp, std::uint16_t dstPort,
                 bool verbose)
{
    ssize_t s;
    // send() names no destination and nothing here connects the socket, so the caller must have
    // done so before passing port 0.
    if (dstPort == 0)
    {
        // A signal that interrupts the call before anything is sent gives EINTR, so repeating it
        // does not send the datagram twice.
        do
            s = ::send(fd, buf, static_cast<std::size_t>(len), 0);
        while (s < 0 && errno == EINTR);
    }
    else
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(dstPort);
        to.sin_addr.s_addr = htonl(dstIp);
        do
            s = ::sendto(fd, buf, static_cast<std::size_t>(len), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to);
        while (s < 0 && errno == EINTR);
    }

    if (s < 0)
    {
        int e = errno;
        switch (e)
        {
        case EAFNOSUPPORT:
            std::cerr << "err EAFNOSUPPORT in send" << std::endl;
            break;
        case ECONNREFUSED:
        case EHOSTDOWN:
        case EHOSTUNREACH:
            break; // the peer is gone; the caller's time-out tells the story
        default:
            std::cerr << "err " << e << " " << std::strerror(e) << " in send" << std::endl;
            break;
        }
        return false;
    }
    if (s == 0)
    {
        std::cerr << "no data sent in send" << std::endl;
        return false;
    }
    if (s != len)
    {
        if (verbose)
            std::cerr << "only " << s << " out of " << len << " bytes sent" << std::endl;
        return false;
    }
    return true;
}

void stunUdpClose(int fd)
{
    // A negative value is ignored, so the result of a failed stunUdpOpen may be passed in.
    if (fd >= 0)
        ::close(fd);
}
