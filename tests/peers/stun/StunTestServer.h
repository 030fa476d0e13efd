#pragma once

#include "stund/stun.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vxpeer {

// Our classic STUN server on two addresses and two ports, answering on its own
// thread until stopped. Port 0 picks free ports.
class StunTestServer
{
public:
    StunTestServer(std::uint32_t primaryIp = 0x7F000001, std::uint32_t altIp = 0x7F000002,
                   std::uint16_t primaryPort = 0, std::uint16_t altPort = 0, bool verbose = false);
    ~StunTestServer();
    StunTestServer(const StunTestServer&) = delete;
    StunTestServer& operator=(const StunTestServer&) = delete;

    // False when the sockets could not be opened.
    bool ok() const { return mOpen; }
    const StunAddress& primary() const { return mSockets.myAddr; }
    const StunAddress& alternate() const { return mSockets.altAddr; }
    // "a.b.c.d:port" of the primary address.
    std::string hostPort() const { return stunAddressText(primary()); }

    void stop();

private:
    StunServerSockets mSockets;
    bool mOpen = false;
    bool mVerbose;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace vxpeer
