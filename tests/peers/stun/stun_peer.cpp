// Runs our classic STUN server until SIGTERM or SIGINT.
//   stun_peer [--primary IP[:PORT]] [--alternate IP[:PORT]] [--verbose]
// Defaults: 127.0.0.1 and 127.0.0.2 on free ports. Prints
// "ready <primary> <alternate>" once the four sockets are open.

#include "tests/peers/process/PeerSupport.h"
#include "tests/peers/stun/StunTestServer.h"

#include <iostream>
#include <string>

namespace {

bool parse(const char* text, StunAddress& out)
{
    return vxpeer::parseListen(text, out.addr, out.port);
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

    // Before the server thread exists, so that only this thread takes them.
    const sigset_t stop = vxpeer::blockStopSignals();

    vxpeer::StunTestServer server(primary.addr, alternate.addr, primary.port, alternate.port,
                                  verbose);
    if (!server.ok())
    {
        std::cerr << "stun_peer: cannot open the server sockets" << std::endl;
        return 1;
    }
    std::cout << "ready " << stunAddressText(server.primary()) << " "
              << stunAddressText(server.alternate()) << std::endl;
    vxpeer::waitForStopSignal(stop);
    server.stop();
    return 0;
}
