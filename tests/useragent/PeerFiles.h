#pragma once

#include <string>

namespace vxtest {

// Waits until something holds the UDP port on 127.0.0.1 (a peer has started).
bool waitForUdpPort(int port, int ms);

// Reads a whole file (logs of peers, for failure messages).
std::string readFile(const std::string& path);

// The folder of the test peers' files (tests/peers).
std::string peersDir();

} // namespace vxtest
