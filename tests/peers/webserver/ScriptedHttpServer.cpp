/*
 * Serves HTTP answers looked up by path in a table that route() fills, one request per connection.
 * The accept thread in loop() hands each connection to a worker running serve(), which reads the
 * request, copies the matching response and records the request, then sends the answer with the
 * framing, cut and pauses set for it. One mutex guards the routes, the recorded requests and the
 * count, and a condition variable wakes waitForRequest(). The worker list needs no lock: only the
 * accept thread adds to it, and the destructor joins that thread before reading it.
 */
#include "tests/peers/webserver/ScriptedHttpServer.h"

#include "tests/peers/process/PeerSupport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace vxpeer {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
constexpr int kIoTimeoutMs = 10000;

std::string lower(std::string s)
{
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char above 127 may become.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

const char* reason(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// One connection, plain or TLS.
struct Conn
{
    int fd;
    SSL* ssl = nullptr;

    bool waitReadable() const
    {
        // Bytes OpenSSL has already decrypted no longer show up in poll. Without this test, the
        // rest of a record larger than one chunk would wait for the timeout and count as a
        // failure.
        if (ssl && SSL_pending(ssl) > 0)
            return true;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, kIoTimeoutMs) == 1;
    }
    bool readMore(std::string& buf)
    {
        if (!waitReadable())
            return false;
        char chunk[8192];
        int n = ssl ? SSL_read(ssl, chunk, sizeof chunk)
                    : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
        if (n <= 0)
            return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    bool send(const std::string& data)
    {
        std::size_t off = 0;
        while (off < data.size())
        {
            int n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                        : static_cast<int>(::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            // A write may take only part of the data, so the next one continues from this offset.
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
};

} // namespace

std::string ScriptedHttpServer::Request::header(const std::string& name) const
{
    // Names compare without regard to case, and the first match wins when a header is repeated.
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name))
            return v;
    return {};
}

ScriptedHttpServer::ScriptedHttpServer(const std::string& tlsPemFile, std::uint32_t ip) : mIp(ip)
{
    if (!tlsPemFile.empty())
    {
        mTls = SSL_CTX_new(TLS_server_method());
        if (!mTls || SSL_CTX_use_certificate_chain_file(mTls, tlsPemFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(mTls, tlsPemFile.c_str(), SSL_FILETYPE_PEM) != 1)
        {
            if (mTls)
                SSL_CTX_free(mTls);
            mTls = nullptr;
            // mFd is still -1 here, so ok() reports false and no thread is started.
            return;
        }
    }
    mFd = bindSocket(SOCK_STREAM, ip, 0, mPort);
    if (mFd >= 0 && ::listen(mFd, 32) != 0)
    {
        ::close(mFd);
        mFd = -1;
    }
    if (mFd >= 0)
        mThread = std::thread([this] { loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    // The accept thread has ended by now, so the list can no longer grow. A worker waiting on a
    // quiet client can delay its join by up to the 10-second read timeout.
    for (auto& worker : mWorkers)
        worker.join();
    if (mFd >= 0)
        ::close(mFd);
    if (mTls)
        SSL_CTX_free(mTls);
}

std::string ScriptedHttpServer::base() const
{
    return std::string(mTls ? "https://" : "http://") + hostPort();
}

std::string ScriptedHttpServer::hostPort() const
{
    return addressText(mIp, mPort);
}

void ScriptedHttpServer::route(const std::string& path, Response response)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRoutes[path] = std::move(response);
}

std::optional<ScriptedHttpServer::Request> ScriptedHttpServer::waitForRequest(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !mRequests.empty(); }))
        return std::nullopt;
    // Requests are handed out oldest first and once each; mCount is not reduced.
    Request r = std::move(mRequests.front());
    mRequests.pop_front();
    return r;
}

int ScriptedHttpServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount;
}

void ScriptedHttpServer::loop()
{
    while (!mStop)
    {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1)
            continue;
        int conn = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        mWorkers.emplace_back([this, conn] { serve(conn); });
    }
}

void ScriptedHttpServer::serve(int fd)
{
    // TLS writes go through write(): a client that hung up (say, after refusing
    // the certificate) must end this connection, not the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    Conn c{fd};
    if (mTls)
    {
        c.ssl = SSL_new(mTls);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1)
        {
            SSL_free(c.ssl);
            ::close(fd);
            return;
        }
    }
    // Exits from here on go through this, which ends the TLS session before closing the socket
    // beneath it.
    auto finish = [&c, fd]() {
        if (c.ssl)
        {
            SSL_shutdown(c.ssl);
            SSL_free(c.ssl);
        }
        ::close(fd);
    };

    std::string buf;
    std::size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
    {
        // The size is tested before reading, so the buffer can pass 65536 bytes by at most one
        // 8192-byte chunk.
        if (buf.size() > kMaxHead || !c.readMore(buf))
            return finish();
    }
    Request req;
    std::string head = buf.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    std::size_t sp1 = first.find(' ');
    // If there is no first space, sp1 + 1 wraps to 0 and this search fails too, so one check
    // covers both.
    std::size_t sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos)
        return finish();
    req.method = first.substr(0, sp1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the target "/a?b=1"; the route
    // looked up later is "/a".
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size())
    {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos)
        {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            req.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = end + 2;
    }
    // A missing or non-numeric Content-Length gives 0, and the request is taken to have no body.
    std::size_t length = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
    if (length > kMaxBody)
        return finish();
    // What remains is the part of the body that arrived together with the head.
    buf.erase(0, headEnd + 4);
    while (buf.size() < length)
        if (!c.readMore(buf))
            return finish();
    req.body = buf.substr(0, length);

    std::string path = req.target.substr(0, req.target.find('?'));
    Response r;
    {
        // The response is copied so that a slow send does not hold the lock. Recording before
        // sending means a client that has its answer is already counted.
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mRoutes.find(path);
        if (it != mRoutes.end())
            r = it->second;
        else
            r.status = 404;
        mRequests.push_back(req);
        ++mCount;
    }
    mCondition.notify_all();

    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& [k, v] : r.headers)
        out += k + ": " + v + "\r\n";
    // The full body size is announced even when cutAfter sends less, which is how the client can
    // tell the answer was truncated.
    if (r.framing == Response::Length)
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    else if (r.framing == Response::Chunked)
        out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    if (!c.send(out))
        return finish();

    const std::size_t sendable = std::min(r.cutAfter, r.body.size());
    // With a 10-byte body, cutAfter 7 and pieceSize 3, the pieces are 3, 3 and 1 bytes.
    const std::size_t piece = r.pieceSize ? r.pieceSize : std::max<std::size_t>(sendable, 1);
    for (std::size_t off = 0; off < sendable && !mStop; off += piece)
    {
        std::string part = r.body.substr(off, std::min(piece, sendable - off));
        if (r.framing == Response::Chunked)
        {
            char size[32];
            // Chunk sizes are written in hexadecimal: 26 bytes are announced as "1a".
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            part = size + part + "\r\n";
        }
        if (!c.send(part))
            return finish();
        // No pause follows the last piece.
        if (r.pauseMs > 0 && off + piece < sendable)
            std::this_thread::sleep_for(std::chrono::milliseconds(r.pauseMs));
    }
    // The closing zero chunk is left out whenever cutAfter is set, so the client sees an
    // unfinished body.
    if (r.framing == Response::Chunked && r.cutAfter == std::string::npos)
        c.send("0\r\n\r\n");
    finish();
}

} // namespace vxpeer
