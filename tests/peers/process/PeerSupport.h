#pragma once

// Small pieces shared by the peers we write: sockets bound to an address, and
// the way a peer program waits to be stopped.

#include <signal.h>

#include <cstdint>
#include <string>

namespace vxpeer {

// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound to ip:port (host order;
// port 0 picks one, stored in `boundPort`). -1 on failure.
int bindSocket(int type, std::uint32_t ip, std::uint16_t port, std::uint16_t& boundPort);

// "a.b.c.d:port"
std::string addressText(std::uint32_t ip, std::uint16_t port);

// "IP[:PORT]" into host-order parts (port 0 when absent). False when malformed.
bool parseListen(const std::string& text, std::uint32_t& ip, std::uint16_t& port);

// Blocks SIGTERM and SIGINT for this thread and the threads it starts later;
// call it before starting any. waitForStopSignal() then returns on either.
sigset_t blockStopSignals();
void waitForStopSignal(const sigset_t& signals);

} // namespace vxpeer
