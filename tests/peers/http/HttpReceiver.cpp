/*
 * Accepts connections on a thread of its own and handles them one after another: loop() accepts,
 * serve() parses one request, runs the callback, queues the request and answers. Tests take
 * requests from the queue in arrival order with waitForRequest(). mMutex guards the queue and the
 * callback, while mStop tells the thread to end. A request that is malformed, too large or too
 * slow is dropped without an answer and never queued.
 */
#include "tests/peers/http/HttpReceiver.h"

#include "tests/peers/process/PeerSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vxpeer {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 10 * 1024 * 1024;
// Limits each wait for more data, not the request as a whole.
constexpr int kReadTimeoutMs = 5000;

std::string lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Appends one chunk of at most 8192 bytes to `buf`. False covers a timeout, an error and a peer
// that closed, and the caller gives up on the request in each case.
bool readMore(int fd, std::string& buf)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) != 1)
        return false;
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
}

const char* reason(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

// A header that is absent and one with an empty value both give "".
std::string HttpReceiver::Request::header(const std::string& name) const
{
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name))
            return v;
    return {};
}

// On failure mFd stays -1 and no thread starts, so check ok() first. Port 0 lets the system
// choose, and bindSocket() stores the real port in mPort.
HttpReceiver::HttpReceiver(std::uint32_t ip, std::uint16_t port, int status) : mIp(ip), mStatus(status)
{
    mFd = bindSocket(SOCK_STREAM, ip, port, mPort);
    if (mFd >= 0 && ::listen(mFd, 16) != 0)
    {
        ::close(mFd);
        mFd = -1;
    }
    if (mFd >= 0)
        mThread = std::thread([this] { loop(); });
}

HttpReceiver::~HttpReceiver()
{
    // An idle loop() sees the flag within its 50 ms poll; a request in progress is finished or
    // given up first. The listening socket is closed only after the join because the thread still
    // uses it.
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    if (mFd >= 0)
        ::close(mFd);
}

std::string HttpReceiver::address() const
{
    return addressText(mIp, mPort);
}

// The callback runs with mMutex held, so it must not call onRequest() or waitForRequest() on the
// same receiver: that would deadlock.
void HttpReceiver::onRequest(std::function<void(const Request&)> callback)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = std::move(callback);
}

std::optional<HttpReceiver::Request> HttpReceiver::waitForRequest(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate returns at once when a request is already queued and ignores spurious wakeups.
    if (!mCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !mRequests.empty(); }))
        return std::nullopt;
    Request r = std::move(mRequests.front());
    mRequests.pop_front();
    return r;
}

void HttpReceiver::loop()
{
    while (!mStop)
    {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1)
            continue;
        int conn = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        serve(conn);
        ::close(conn);
    }
}

void HttpReceiver::serve(int conn)
{
    std::string buf;
    std::size_t headEnd;
    // The size is checked before each read, so `buf` can pass kMaxHead by up to one chunk.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
        if (buf.size() > kMaxHead || !readMore(conn, buf))
            return;

    Request r;
    std::string head = buf.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // For "POST /report HTTP/1.1" s1 is 4 and s2 is 12, so the target is the 7 characters from
    // position 5.
    std::size_t s1 = requestLine.find(' ');
    std::size_t s2 = requestLine.find(' ', s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos)
        return;
    r.method = requestLine.substr(0, s1);
    r.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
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
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = end + 2;
    }

    // Without the header this parses "" and gives 0, meaning no body.
    std::size_t length = std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
    if (length > kMaxBody)
        return;
    r.body = buf.substr(headEnd + 4);
    while (r.body.size() < length)
        if (!readMore(conn, r.body))
            return;
    // Drops bytes read past the declared length; the connection carries one request, so nothing
    // needs them.
    r.body.resize(length);

    // Recorded before the answer goes out: a client that has its answer may
    // rely on the request being there.
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCallback)
            mCallback(r);
        mRequests.push_back(std::move(r));
        mCondition.notify_all();
    }

    std::string response = "HTTP/1.1 " + std::to_string(mStatus) + " " + reason(mStatus) +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(conn, response.data(), response.size(), MSG_NOSIGNAL);
}

} // namespace vxpeer
