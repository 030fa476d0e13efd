// Runs the UDP echo server until SIGTERM or SIGINT.
//   udp_echo_peer [--listen IP[:PORT]]      (default 127.0.0.1:9090)
// Prints "ready <ip:port>" once it listens.

#include "tests/peers/process/PeerSupport.h"
#include "tests/peers/udpecho/UdpEchoServer.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    std::uint32_t ip = 0x7F000001;
    std::uint16_t port = 9090;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // A --listen with no value, or one that parseListen rejects, ends in the usage text and
        // exit code 2.
        if (a == "--listen" && i + 1 < argc && vxpeer::parseListen(argv[i + 1], ip, port))
            ++i;
        else
        {
            std::cerr << "usage: udp_echo_peer [--listen IP[:PORT]]" << std::endl;
            return 2;
        }
    }
    // This comes before the server is built because a new thread inherits its creator's signal
    // mask.
    const sigset_t signals = vxpeer::blockStopSignals();
    vxpeer::UdpEchoServer server(vxpeer::UdpEchoServer::Echo, ip, port);
    if (!server.ok())
    {
        std::cerr << "udp_echo_peer: cannot listen on " << vxpeer::addressText(ip, port) << std::endl;
        return 1;
    }
    // endl flushes, so a program reading this through a pipe gets the line at once.
    std::cout << "ready " << vxpeer::addressText(ip, server.port()) << std::endl;
    vxpeer::waitForStopSignal(signals);
    return 0;
}
