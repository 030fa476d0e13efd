/*
 * Answers UDP requests on a background thread that the constructor starts only if the socket was
 * bound. Each datagram is validated, passed through the configured misbehaviour and answered to
 * its sender. The destructor joins the thread before closing the socket, so the loop never uses a
 * closed descriptor.
 */
#include "tests/peers/chargen/ChargenStub.h"

#include "tests/peers/process/PeerSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vxpeer {

ChargenStub::ChargenStub(std::uint32_t ip, std::uint16_t port, const Options& options)
    : mOptions(options), mIp(ip)
{
    mFd = bindSocket(SOCK_DGRAM, ip, port, mPort);
    if (mFd >= 0)
        mThread = std::thread([this] { loop(); });
}

ChargenStub::~ChargenStub()
{
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    if (mFd >= 0)
        ::close(mFd);
}

std::string ChargenStub::address() const
{
    return addressText(mIp, mPort);
}

void ChargenStub::loop()
{
    std::vector<char> buf(65536);
    while (!mStop)
    {
        pollfd p{mFd, POLLIN, 0};
        // The 50 ms timeout bounds how long an idle loop takes to notice mStop.
        if (::poll(&p, 1, 50) != 1)
            continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(mFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 12)
            continue;
        // Counted before the checks below, so requests() includes requests left unanswered.
        ++mRequests;
        std::uint32_t id, reqLen, rspLen;
        std::memcpy(&id, buf.data(), 4);
        std::memcpy(&reqLen, buf.data() + 4, 4);
        std::memcpy(&rspLen, buf.data() + 8, 4);
        reqLen = ntohl(reqLen);
        rspLen = ntohl(rspLen);
        // 65507 is the largest UDP payload over IPv4 (65535 - 20 - 8); the minimum of 4 leaves
        // room for the id.
        if (reqLen != static_cast<std::uint32_t>(n) || rspLen < 4 || rspLen > 65507)
            continue;
        if (mOptions.dropRequestsOver && reqLen > mOptions.dropRequestsOver)
            continue;
        if (mOptions.dropResponsesOver && rspLen > mOptions.dropResponsesOver)
            continue;
        std::vector<char> rsp(rspLen, '1');
        std::memcpy(rsp.data(), &id, 4);
        if (mOptions.corruptOneByte && rspLen > 4)
            rsp.back() = '2';
        // Three bytes cut the answer off inside its 4-byte id.
        std::size_t len = mOptions.answerShort ? 3 : rsp.size();
        ::sendto(mFd, rsp.data(), len, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}

} // namespace vxpeer
