/*
 * Runs the system's turnserver as a child process for a test. The constructor makes a scratch
 * directory, starts the program on a free loopback port and probes it with Binding Requests until
 * it answers; the destructor takes both away again. An early return, as when the program is
 * missing, leaves mOk false.
 */
#include "tests/peers/stun/CoturnPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vxpeer {

namespace {

// Binds to port 0 so that the kernel picks, then returns the number without the socket; 0 means
// failure. Another process may take the port before turnserver binds it, which the constructor's
// further attempts cover.
std::uint16_t freeUdpPort()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

} // namespace

CoturnPeer::CoturnPeer()
{
    const char* bin = "/usr/bin/turnserver";
    if (::access(bin, X_OK) != 0)
        return;
    char dirTemplate[] = "/tmp/vx-coturn-XXXXXX";
    if (!::mkdtemp(dirTemplate))
        return;
    mDir = dirTemplate;

    for (int attempt = 0; attempt < 3 && !mOk; ++attempt)
    {
        std::uint16_t port = freeUdpPort();
        if (port == 0)
            continue;
        mProcess = std::make_unique<Subprocess>(
            std::vector<std::string>{bin, "-n", "--listening-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port), "--stun-only",
                                     "--no-cli", "--no-tls", "--no-dtls", "--no-stdout-log",
                                     "--log-file=" + mDir + "/turn.log", "--simple-log", "--pidfile=" + mDir + "/turnserver.pid",
                                     "--db=" + mDir + "/turndb"},
            std::vector<std::string>{}, true);
        mAddress = StunAddress{port, 0x7F000001};
        // Ready once it answers a Binding Request (each probe waits 200 ms).
        for (int probe = 0; probe < 25 && !mOk; ++probe)
        {
            StunAddress mapped;
            int fd = stunOpenMappedSocket(mAddress, mapped, 0, nullptr, false, 200);
            if (fd >= 0)
            {
                stunUdpClose(fd);
                mOk = mapped.addr == 0x7F000001;
            }
        }
        if (!mOk)
            mProcess.reset();
    }
}

CoturnPeer::~CoturnPeer()
{
    // The process goes first, since it keeps its log and pid file in the directory removed below.
    mProcess.reset();
    if (!mDir.empty())
    {
        std::error_code ec;
        std::filesystem::remove_all(mDir, ec);
    }
}

} // namespace vxpeer
