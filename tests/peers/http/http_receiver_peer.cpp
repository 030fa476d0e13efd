// Runs the report receiver until SIGTERM or SIGINT.
//   http_receiver_peer [--listen IP[:PORT]] [--status N] --out DIR
// Each request's body goes to DIR/body-<n>, its request line and headers to
// DIR/head-<n>; a line "received <n> <method> <target> <bytes>" is printed.
// Prints "ready <ip:port>" once it listens.

#include "tests/peers/http/HttpReceiver.h"

#include "tests/peers/process/PeerSupport.h"

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    std::uint32_t ip = 0x7F000001;
    std::uint16_t port = 0;
    int status = 200;
    std::string out;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--listen")
        {
            if (!vxpeer::parseListen(value, ip, port))
                return 2;
        }
        else if (opt == "--status")
            status = std::stoi(value);
        else if (opt == "--out")
            out = value;
        else
            return 2;
    }
    if (out.empty() || argc % 2 == 0)
    {
        std::cerr << "usage: http_receiver_peer [--listen IP[:PORT]] [--status N] --out DIR" << std::endl;
        return 2;
    }

    const sigset_t stop = vxpeer::blockStopSignals();

    vxpeer::HttpReceiver receiver(ip, port, status);
    if (!receiver.ok())
    {
        std::cerr << "http_receiver_peer: cannot listen" << std::endl;
        return 1;
    }
    int n = 0;
    receiver.onRequest([&](const vxpeer::HttpReceiver::Request& r) {
        ++n;
        std::ofstream(out + "/body-" + std::to_string(n), std::ios::binary) << r.body;
        std::ofstream head(out + "/head-" + std::to_string(n));
        head << r.method << " " << r.target << "\n";
        for (const auto& [k, v] : r.headers)
            head << k << ": " << v << "\n";
        std::cout << "received " << n << " " << r.method << " " << r.target << " " << r.body.size() << std::endl;
    });
    std::cout << "ready " << receiver.address() << std::endl;
    vxpeer::waitForStopSignal(stop);
    return 0;
}
