#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vxpeer {

// A UDP echo server: each datagram goes back to its sender, or, as scripted,
// nothing comes back, more comes back, or only half of it.
class UdpEchoServer
{
public:
    enum Mode
    {
        Echo,
        Silent,
        Extra,
        Half
    };
    explicit UdpEchoServer(Mode mode = Echo, std::uint32_t ip = 0x7F000001, std::uint16_t port = 0);
    ~UdpEchoServer();
    UdpEchoServer(const UdpEchoServer&) = delete;
    UdpEchoServer& operator=(const UdpEchoServer&) = delete;

    bool ok() const { return mFd >= 0; }
    std::uint16_t port() const { return mPort; }
    int received() const { return mReceived; }

private:
    void loop();

    Mode mMode;
    int mFd = -1;
    std::uint16_t mPort = 0;
    std::atomic<int> mReceived{0};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace vxpeer
