#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

namespace Lorica {

// A connected pair of local stream sockets used to wake a poll loop: the first
// end is written by anyone, the second (non-blocking) is read by the loop.
// Neither end is reachable by any other process. Throws LoricaUndefined.
std::pair<int, int> makeSocketPair();

// Switches non-blocking mode; throws LoricaUndefined on an invalid socket.
void setNonBlocking(int fd, bool on);

// The calling thread's last socket error (errno).
int socket_error();

// An IPv4 socket address (network byte order) from host-order parts.
sockaddr_in makeAddress(std::uint32_t hostOrderAddr, std::uint16_t hostOrderPort);
sockaddr_in zeroAddress();

// "10.0.0.1" and "10.0.0.1:3478".
std::string addressText(const in_addr& a);
std::string addressText(const sockaddr_in& a);

// Equal when both are IPv4 with the same address and port.
bool sameAddress(const sockaddr_in& a, const sockaddr_in& b);

} // namespace Lorica

std::ostream& operator<<(std::ostream& os, const sockaddr_in& a);
