/*
 * Provides the small IPv4 address and socket helpers of the library. Addresses are held in network
 * byte order and converted only when built from numbers or turned into text, while failed
 * descriptor operations are raised as LoricaUndefined with the system's error text.
 */
#include "lorica/inetutil.h"

#include "lorica/loricaerrors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace Lorica {

std::pair<int, int> makeSocketPair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw LoricaUndefined(std::string("makeSocketPair: ") + std::strerror(errno));
    setNonBlocking(fds[1], true);
    return {fds[0], fds[1]};
}

void setNonBlocking(int fd, bool on)
{
    int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (flags < 0)
        throw LoricaUndefined("setNonBlocking: invalid socket");
    // The current flags are read first and only one bit changes, so other status flags on the
    // descriptor survive.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) != 0)
        throw LoricaUndefined(std::string("setNonBlocking: ") + std::strerror(errno));
}

int socket_error()
{
    // Must be read right after the failing call, because a later library call may overwrite errno.
    return errno;
}

sockaddr_in makeAddress(std::uint32_t hostOrderAddr, std::uint16_t hostOrderPort)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostOrderAddr);
    a.sin_port = htons(hostOrderPort);
    return a;
}

sockaddr_in zeroAddress()
{
    return makeAddress(0, 0);
}

std::string addressText(const in_addr& a)
{
    std::uint32_t v = ntohl(a.s_addr);
    return std::to_string((v >> 24) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) + "." +
           std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

std::string addressText(const sockaddr_in& a)
{
    return addressText(a.sin_addr) + ":" + std::to_string(ntohs(a.sin_port));
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_family == AF_INET && b.sin_family == AF_INET &&
           a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

} // namespace Lorica

// Stands in the global namespace, where sockaddr_in itself lives, so argument-dependent lookup
// finds it from inside Lorica as well.
std::ostream& operator<<(std::ostream& os, const sockaddr_in& a)
{
    return os << Lorica::addressText(a);
}
