#pragma once

// A SIP peer on a bare UDP socket for tests that need to send what no stack
// would: raw datagrams out, answers collected by Call-ID.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace vxtest {

// A peer on a UDP socket of its own: sends raw datagrams, collects the answers.
class RawPeer
{
public:
    explicit RawPeer(const std::string& address = "127.0.0.1") : mAddress(address)
    {
        mFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &len);
        mPort = ntohs(sa.sin_port);
    }
    ~RawPeer() { ::close(mFd); }

    std::string via() const { return mAddress + ":" + std::to_string(mPort); }
    int port() const { return mPort; }

    void send(int port, const std::string& data)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::sendto(mFd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // Reads whatever has arrived: Call-ID -> final status (or the last
    // provisional) and the answer's text; requests sent to this peer are kept
    // apart.
    void collect()
    {
        pollfd p{mFd, POLLIN, 0};
        char buf[65536];
        while (::poll(&p, 1, 0) > 0)
        {
            ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            std::string text(buf, static_cast<std::size_t>(n));
            if (text.rfind("SIP/2.0 ", 0) != 0)
            {
                requests.push_back(text.substr(0, text.find("\r\n")));
                continue;
            }
            int status = std::atoi(text.c_str() + 8);
            std::string callId = headerOf(text, "Call-ID");
            int& seen = answers[callId];
            if (seen < 200)
            {
                seen = status;
                texts[callId] = text;
            }
        }
    }

    static std::string headerOf(const std::string& text, const std::string& name)
    {
        auto pos = text.find("\r\n" + name + ": ");
        if (pos == std::string::npos)
            return std::string();
        pos += name.size() + 4;
        return text.substr(pos, text.find("\r\n", pos) - pos);
    }

    std::map<std::string, int> answers;
    std::map<std::string, std::string> texts;
    std::vector<std::string> requests; // start lines

private:
    std::string mAddress;
    int mFd = -1;
    int mPort = 0;
};

inline std::string request(const std::string& method, const std::string& ruri, const std::string& callId,
                    const std::string& via, const std::string& extra = std::string(),
                    const std::string& body = std::string(), const std::string& to = std::string())
{
    std::string msg = method + " " + ruri + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " + via + ";branch=z9hG4bK-" + callId +
                      "\r\nMax-Forwards: 70\r\nFrom: <sip:mallory@127.0.0.1>;tag=m-" + callId + "\r\nTo: <" +
                      (to.empty() ? ruri : to) + ">\r\nCall-ID: " + callId + "\r\nCSeq: 1 " + method +
                      "\r\nContact: <sip:mallory@" + via + ">\r\n" + extra;
    msg += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return msg;
}

inline const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 7200 RTP/AVP 0\r\n";
// An offer no session kind of the agent takes (video only).
inline const std::string kVideoSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                     "m=video 7200 RTP/AVP 31\r\n";

} // namespace vxtest
