#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vxtest {

// The screen data path of one desktop-sharing session of the proxy: two ports
// on 127.0.0.1, one for the VNC server of the party that shows its desktop
// (which connects out to it) and one for the viewer of the other party. Each
// port takes one connection and then closes; the bytes of the one are written
// to the other through buffers of a fixed size (a side that does not read
// stops the other side's reading, not our memory). When either side closes,
// the other is closed a little later (kGraceMs): the session's end reaches the
// parties through SIP first, so a viewer is stopped by its client rather than
// seen to fail. Its own thread.
class SharingRelay
{
public:
    static constexpr std::size_t kBufferSize = 64 * 1024;
    static constexpr int kGraceMs = 5000;

    SharingRelay() = default;
    ~SharingRelay();
    SharingRelay(const SharingRelay&) = delete;
    SharingRelay& operator=(const SharingRelay&) = delete;

    // Binds both ports and starts the thread; false when a port cannot be had.
    bool start(const std::string& address = "127.0.0.1");
    // Closes everything and waits for the thread.
    void stop();
    // Closes everything after kGraceMs, without waiting.
    void stopSoon();

    int serverPort() const { return mPorts[0]; }
    int viewerPort() const { return mPorts[1]; }

private:
    struct Pipe
    {
        std::array<char, kBufferSize> data;
        std::size_t begin = 0, end = 0; // bytes [begin, end) wait to be written
    };

    void run();

    int mListeners[2] = {-1, -1}; // server side, viewer side
    int mSockets[2] = {-1, -1};
    int mPorts[2] = {0, 0};
    int mWake[2] = {-1, -1};
    // toViewer: from the server's socket to the viewer's; toServer the other way.
    Pipe mToViewer, mToServer;
    std::thread mThread;
    std::atomic<bool> mEnding{false};
};

} // namespace vxtest
