#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace vxpeer {

// An HTTP/1.1 server on loopback whose answers are scripted per path, over
// plain TCP or TLS. Each connection carries one request and is served on a
// thread of its own, so a slow answer does not hold up the others. Every
// request is recorded.
class ScriptedHttpServer
{
public:
    struct Response
    {
        enum Framing
        {
            Length,  // Content-Length
            Close,   // no length: the body ends when the connection closes
            Chunked  // Transfer-Encoding: chunked
        };
        int status = 200;
        std::string body;
        Framing framing = Length;
        // Only this many body bytes are sent before the connection is closed
        // (a truncated answer); npos sends everything, properly ended.
        std::size_t cutAfter = std::string::npos;
        // Sent in pieces of this size with this pause between them (0: at once).
        std::size_t pieceSize = 0;
        int pauseMs = 0;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    struct Request
    {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string header(const std::string& name) const;
    };

    // With a PEM file holding key and certificate the server speaks TLS.
    explicit ScriptedHttpServer(const std::string& tlsPemFile = std::string(), std::uint32_t ip = 0x7F000001);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    bool ok() const { return mFd >= 0; }
    std::uint16_t port() const { return mPort; }
    // "http://127.0.0.1:<port>" or "https://..."
    std::string base() const;
    // "127.0.0.1:<port>"
    std::string hostPort() const;

    // Unknown paths (the part before '?') are answered 404 with an empty body.
    void route(const std::string& path, Response response);
    std::optional<Request> waitForRequest(int timeoutMs);
    int requestCount() const;

private:
    void loop();
    void serve(int fd);

    int mFd = -1;
    std::uint32_t mIp;
    std::uint16_t mPort = 0;
    SSL_CTX* mTls = nullptr;
    std::atomic<bool> mStop{false};
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    std::map<std::string, Response> mRoutes;
    std::deque<Request> mRequests;
    int mCount = 0;
    std::vector<std::thread> mWorkers;
    std::thread mThread;
};

} // namespace vxpeer
