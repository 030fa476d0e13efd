#include "tests/useragent/PeerFiles.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace vxtest {

namespace {

// Whether a UDP socket is bound to the port, read from the kernel's table so
// that looking does not take the port away from the peer that is starting.
bool udpPortBound(int port)
{
    std::ifstream in("/proc/net/udp");
    std::string line;
    char needle[8];
    std::snprintf(needle, sizeof needle, ":%04X", port);
    std::getline(in, line); // header
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, needle) == 0)
            return true;
    }
    return false;
}

} // namespace

bool waitForUdpPort(int port, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!udpPortBound(port))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

std::string peersDir()
{
    return VX_PEERS_DIR;
}

} // namespace vxtest
