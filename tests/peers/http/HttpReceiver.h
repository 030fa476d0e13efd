#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vxpeer {

// A report receiver: a small HTTP/1.1 server that records every request (one
// per connection) and answers with a fixed status and an empty body.
class HttpReceiver
{
public:
    struct Request
    {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // The first header of that name (any case), or "".
        std::string header(const std::string& name) const;
    };

    HttpReceiver(std::uint32_t ip = 0x7F000001, std::uint16_t port = 0, int status = 200);
    ~HttpReceiver();
    HttpReceiver(const HttpReceiver&) = delete;
    HttpReceiver& operator=(const HttpReceiver&) = delete;

    bool ok() const { return mFd >= 0; }
    std::string address() const;
    std::uint16_t port() const { return mPort; }

    // Called on the receiver's thread for every request, before it is queued.
    void onRequest(std::function<void(const Request&)> callback);
    // The next recorded request, waiting up to `timeoutMs`.
    std::optional<Request> waitForRequest(int timeoutMs);

private:
    void loop();
    void serve(int conn);

    int mFd = -1;
    std::uint32_t mIp;
    std::uint16_t mPort = 0;
    int mStatus;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<Request> mRequests;
    std::function<void(const Request&)> mCallback;
    std::thread mThread;
};

} // namespace vxpeer
