/*
 * Speaks just enough HTTP over a plain IPv4 socket to test a client against canned bytes. One
 * background thread accepts a connection, handles its requests until it ends, and only then
 * accepts the next, so connections are served one at a time. Test code queues replies and reads
 * the record from its own thread, with a mutex guarding what both sides touch. Queue a reply
 * before the client sends the request it answers, because a request that finds the queue empty
 * ends the connection.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

// A loopback HTTP peer that records every request byte for byte and answers
// each with the next canned reply (whole HTTP messages). With no reply left it
// closes the connection.
class RawServer
{
public:
    explicit RawServer(const char* address = "127.0.0.1")
    {
        mListen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
        sa.sin_port = 0;
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        ::bind(mListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(mListen, 16);
        socklen_t len = sizeof sa;
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&sa), &len);
        mPort = ntohs(sa.sin_port);
        mThread = std::thread([this] { loop(); });
    }

    ~RawServer()
    {
        // Order matters: the flag and the shutdowns wake a thread blocked in accept or recv, and
        // only then can join return.
        mStop = true;
        ::shutdown(mListen, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mConn >= 0)
                ::shutdown(mConn, SHUT_RDWR);
        }
        mThread.join();
        ::close(mListen);
    }

    int port() const { return mPort; }
    std::string url(const std::string& path = "svc") const
    {
        return "http://127.0.0.1:" + std::to_string(mPort) + "/" + path;
    }

    // Replies are used up in order, one per request, across connections; thenClose ends the
    // connection once the bytes are sent.
    void reply(std::string whole, bool thenClose = false)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReplies.push_back({std::move(whole), thenClose});
    }
    // A 200 answer with the given XML body.
    void replyBody(const std::string& body, const std::string& extraHeaders = "")
    {
        // Each extra header must end in CRLF itself, since the blank line follows directly.
        reply("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: "
              + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body);
    }

    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    int connections() const { return mConnections.load(); }

    // Waits until the peer has closed the connection being served.
    bool waitForClose(int ms)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Testing a count means a close that came before this call is still seen; false means the
        // time ran out.
        return mClosed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mClosedCount > 0; });
    }

private:
    void loop()
    {
        while (!mStop)
        {
            int c = ::accept(mListen, nullptr, nullptr);
            if (c < 0)
                return;
            ++mConnections;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mConn = c;
            }
            serve(c);
            {
                // mConn is cleared before the descriptor is closed, so the destructor cannot shut
                // down a number already reused.
                std::lock_guard<std::mutex> lock(mMutex);
                mConn = -1;
                ++mClosedCount;
            }
            mClosed.notify_all();
            ::close(c);
        }
    }

    void serve(int c)
    {
        std::string buf;
        char tmp[4096];
        for (;;)
        {
            std::string::size_type end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            {
                ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
                if (n <= 0)
                    return;
                buf.append(tmp, static_cast<size_t>(n));
            }
            std::size_t length = 0;
            const std::string head = buf.substr(0, end);
            auto p = head.find("Content-Length: ");
            // Skips the 16 characters of the header name; stoul stops at the first non-digit.
            // Without the header the body length is 0.
            if (p != std::string::npos)
                length = std::stoul(head.substr(p + 16));
            while (buf.size() < end + 4 + length)
            {
                ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
                if (n <= 0)
                    return;
                buf.append(tmp, static_cast<size_t>(n));
            }
            Reply reply;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // Head, 4-byte separator and body: with end 50 and length 10, 64 bytes are
                // recorded. The request is kept even when no reply is left.
                mRequests.push_back(buf.substr(0, end + 4 + length));
                if (mReplies.empty())
                    return;
                reply = mReplies.front();
                mReplies.pop_front();
            }
            // Bytes beyond this request stay in buf as the start of the next one.
            buf.erase(0, end + 4 + length);
            ::send(c, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
            if (reply.thenClose)
                return;
        }
    }

    int mListen = -1;
    int mPort = 0;
    int mConn = -1;
    std::atomic<bool> mStop{false};
    std::atomic<int> mConnections{0};
    mutable std::mutex mMutex;
    std::condition_variable mClosed;
    int mClosedCount = 0;
    struct Reply
    {
        std::string bytes;
        bool thenClose;
    };
    std::deque<Reply> mReplies;
    std::vector<std::string> mRequests;
    std::thread mThread;
};

} // namespace vxtest
