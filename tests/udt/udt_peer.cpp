// A second process for the reliable-UDP tests: one end of a file transfer on
// 127.0.0.1, the way the file channel drives the library.
//
//   udt_peer send <local port> <peer port> <file> <segment size> <block>
//       listens on the local port for the peer, accepts, sends the whole file
//   udt_peer recv <local port> <peer port> <file> <segment size> <block> <size>
//       connects to the peer from the local port and writes `size` bytes to the file
//
// Exits 0 when the transfer completed, 1 otherwise (the reason on stderr).

#include "udt/udt.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int fail(const char* what)
{
    std::fprintf(stderr, "udt_peer: %s: %s\n", what, UDT::getLastErrorMessage());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 7)
    {
        std::fprintf(stderr, "usage: udt_peer send|recv <local port> <peer port> <file> <segment> <block> [size]\n");
        return 2;
    }
    std::string role = argv[1];
    sockaddr_in local = loopback(std::atoi(argv[2]));
    sockaddr_in peer = loopback(std::atoi(argv[3]));
    const char* path = argv[4];
    int segment = std::atoi(argv[5]);
    int block = std::atoi(argv[6]);

    int id = UDT::socket(AF_INET, SOCK_STREAM, 0);
    UDT::setsockopt(id, 0, UdtOption::MaxSegmentSize, &segment, sizeof segment);

    if (role == "send")
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in)
            return 1;
        std::int64_t size = in.tellg();
        if (UDT::bind(id, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return fail("bind");
        if (UDT::listen(id, 1, reinterpret_cast<sockaddr*>(&peer)) != 0)
            return fail("listen");
        int accepted = UDT::accept(id, nullptr, nullptr);
        if (accepted < 0)
            return fail("accept");
        UDT::close(id, false);
        std::int64_t offset = 0;
        std::int64_t sent = UDT::sendfile(accepted, in, offset, size, block);
        if (sent != size)
            return fail("sendfile");
        UDT::close(accepted, true);
        return 0;
    }
    if (role == "recv" && argc >= 8)
    {
        std::int64_t size = std::atoll(argv[7]);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (UDT::connect(id, reinterpret_cast<sockaddr*>(&peer), sizeof peer, reinterpret_cast<sockaddr*>(&local)) !=
            0)
            return fail("connect");
        std::int64_t offset = 0;
        std::int64_t received = UDT::recvfile(id, out, offset, size, block);
        out.close();
        if (received != size)
            return fail("recvfile");
        UDT::close(id, true);
        return 0;
    }
    return 2;
}
