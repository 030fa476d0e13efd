#pragma once

// Small UDP helpers shared by the STUN client and server code.

#include <cstdint>

// errno of the calling thread.
int stunLastSocketError();

// A UDP socket bound to `port` on `interfaceIp` (host order; 0 = any). -1 on failure.
int stunUdpOpen(std::uint16_t port, std::uint32_t interfaceIp = 0, bool verbose = false);
// One datagram; `len` carries the capacity in and the length out. Source in host order.
bool stunUdpReceive(int fd, char* buf, int* len, std::uint32_t* srcIp, std::uint16_t* srcPort,
                    bool verbose);
// One datagram to dstIp:dstPort (host order); with dstPort 0 on the connected peer.
bool stunUdpSend(int fd, const char* msg, int len, std::uint32_t dstIp, std::uint16_t dstPort,
                 bool verbose);
void stunUdpClose(int fd);

