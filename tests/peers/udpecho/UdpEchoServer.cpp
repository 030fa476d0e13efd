/*
 * Answers UDP datagrams on one background thread, started only once the socket is bound, and lets
 * the mode chosen at construction decide what goes back.
 */
#include "tests/peers/udpecho/UdpEchoServer.h"

#include "tests/peers/process/PeerSupport.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vxpeer {

UdpEchoServer::UdpEchoServer(Mode mode, std::uint32_t ip, std::uint16_t port) : mMode(mode)
{
    mFd = bindSocket(SOCK_DGRAM, ip, port, mPort);
    if (mFd >= 0)
        mThread = std::thread([this] { loop(); });
}

UdpEchoServer::~UdpEchoServer()
{
    mStop = true;
    // The thread must be gone before the socket is closed, because loop() still polls and reads
    // it.
    if (mThread.joinable())
        mThread.join();
    if (mFd >= 0)
        ::close(mFd);
}

void UdpEchoServer::loop()
{
    char buffer[65536];
    while (!mStop)
    {
        pollfd p{mFd, POLLIN, 0};
        // The 100 ms limit lets an idle loop notice mStop, which the destructor's join depends on.
        if (::poll(&p, 1, 100) != 1)
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(mFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            continue;
        ++mReceived;
        std::string answer(buffer, static_cast<std::size_t>(n));
        switch (mMode)
        {
        case Silent:
            continue;
        case Extra:
            answer += "+more";
            break;
        case Half:
            // Halving rounds down: 5 bytes come back as 2.
            answer.resize(answer.size() / 2);
            break;
        case Echo:
            break;
        }
        ::sendto(mFd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

} // namespace vxpeer
