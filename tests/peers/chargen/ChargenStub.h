#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vxpeer {

// The chargen-style UDP test server: a request (id, request length, response
// length, filler) is answered with the id and "1" up to the response length.
// The options make it behave like a path that loses fragments or a server
// that answers badly.
class ChargenStub
{
public:
    struct Options
    {
        std::uint32_t dropRequestsOver = 0;  // ignore larger requests (0: none)
        std::uint32_t dropResponsesOver = 0; // never send larger answers (0: none)
        bool corruptOneByte = false;         // the last byte of each answer is "2"
        bool answerShort = false;            // answers are 3 bytes
    };

    // Listens on ip:port (host order; port 0 picks one).
    ChargenStub(std::uint32_t ip, std::uint16_t port, const Options& options);
    ChargenStub() : ChargenStub(0x7F000001, 0, Options{}) {}
    explicit ChargenStub(const Options& options) : ChargenStub(0x7F000001, 0, options) {}
    ~ChargenStub();
    ChargenStub(const ChargenStub&) = delete;
    ChargenStub& operator=(const ChargenStub&) = delete;

    bool ok() const { return mFd >= 0; }
    // "a.b.c.d:port"
    std::string address() const;
    int requests() const { return mRequests.load(); }

private:
    void loop();

    Options mOptions;
    int mFd = -1;
    std::uint32_t mIp;
    std::uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<int> mRequests{0};
    std::thread mThread;
};

} // namespace vxpeer
