// Runs the chargen-style UDP test server until SIGTERM or SIGINT.
//   chargen_peer [--listen IP[:PORT]]       (default 127.0.0.1 on a free port)
// Prints "ready <ip:port>" once it listens.

#include "tests/peers/chargen/ChargenStub.h"
#include "tests/peers/process/PeerSupport.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    std::uint32_t ip = 0x7F000001;
    std::uint16_t port = 0;
    if (!(argc == 1 || (argc == 3 && std::string(argv[1]) == "--listen" && vxpeer::parseListen(argv[2], ip, port))))
    {
        std::cerr << "usage: chargen_peer [--listen IP[:PORT]]" << std::endl;
        return 2;
    }
    const sigset_t stop = vxpeer::blockStopSignals();
    vxpeer::ChargenStub stub(ip, port, vxpeer::ChargenStub::Options{});
    if (!stub.ok())
    {
        std::cerr << "chargen_peer: cannot listen" << std::endl;
        return 1;
    }
    std::cout << "ready " << stub.address() << std::endl;
    vxpeer::waitForStopSignal(stop);
    return 0;
}
