// Runs our classic STUN server until SIGTERM or SIGINT.
//   stun_peer [--primary IP[:PORT]] [--alternate IP[:PORT]] [--verbose]
// Defaults: 127.0.0.1 and 127.0.0.2 on free ports. Prints
// "ready <primary> <alternate>" once the four sockets are open.

#include "tests/peers/stun/StunTestServer.h"

#include <pthread.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

namespace {

bool parse(const char* text, StunAddress& out)
{
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    // Port 0 (absent) means "pick one"; stunParseHostAndPort wants a valid port.
    std::string t(text);
    if (t.find(':') == std::string::npos)
        t += ":1";
    if (!stunParseHostAndPort(t.c_str(), addr, port, 1))
        return false;
    out.addr = addr;
    out.port = std::strchr(text, ':') ? port : 0;
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    StunAddress primary{0, 0x7F000001};
    StunAddress alternate{0, 0x7F000002};
    bool verbose = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        if (a == "--verbose")
            verbose = true;
        else if (a == "--primary" && i + 1 < argc && parse(argv[i + 1], primary))
            ++i;
        else if (a == "--alternate" && i + 1 < argc && parse(argv[i + 1], alternate))
            ++i;
        else
        {
            std::cerr << "usage: stun_peer [--primary IP[:PORT]] [--alternate IP[:PORT]] [--verbose]"
                      << std::endl;
            return 2;
        }
    }

    // Block the stop signals before the server thread exists, then wait for one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    vxpeer::StunTestServer server(primary.addr, alternate.addr, primary.port, alternate.port,
                                  verbose);
    if (!server.ok())
    {
        std::cerr << "stun_peer: cannot open the server sockets" << std::endl;
        return 1;
    }
    std::cout << "ready " << stunAddressText(server.primary()) << " "
              << stunAddressText(server.alternate()) << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
    return 0;
}
