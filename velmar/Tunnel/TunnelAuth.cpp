/*
 * Carries out the client side of an HTTP CONNECT exchange with a proxy, over a socket that is
 * already open. Each request method builds its authorization value and hands it to one shared
 * sender, and readAnswer then parses the reply into a status, the schemes offered and whether the
 * connection can be used again. NTLM takes two requests: the challenge from the reply to the first
 * must go through parseNtlmType2, which stores it for sendNtlmConnectReq3. The request methods
 * return 0 on success and -1 on failure.
 */
#include "velmar/Tunnel/TunnelAuth.h"

#include "base/Log.h"
#include "base/Strings.h"
#include "velmar/Tunnel/TunnelSocket.h"

#include <cstdlib>

#define VX_SUBSYSTEM ::vx::Log::TUNNEL

namespace VxTunnels {

namespace {

constexpr std::size_t kMaxLine = 1024;
constexpr int kMaxHeaderLines = 100;
// A proxy's error page is read and dropped up to this size.
constexpr std::size_t kMaxBody = 1 << 20;

// Line endings are stripped only at the end, so a line holding just CR LF becomes empty, which is
// how readAnswer recognises the end of the headers.
std::string trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

// The scheme word of a Proxy-Authenticate value and what follows it.
std::pair<std::string, std::string> splitScheme(const std::string& value)
{
    // "NTLM abc" gives the pair "NTLM" and "abc"; a bare "NTLM" gives an empty second part,
    // meaning the scheme is offered without a challenge.
    const std::size_t space = value.find(' ');
    if (space == std::string::npos)
        return {value, std::string()};
    return {value.substr(0, space), trim(value.substr(space + 1))};
}

} // namespace

TunnelAuth::TunnelAuth(const TunnelSocket& owner, int socket, std::string targetHost, std::uint16_t targetPort,
                       std::string user, std::string password)
    : mOwner(owner), mSocket(socket), mTargetHost(std::move(targetHost)), mTargetPort(targetPort),
      mUser(std::move(user)), mPassword(std::move(password))
{
}

// An empty authorization leaves the Proxy-Authorization header out altogether, which is how
// sendConnect makes its plain first attempt.
std::string TunnelAuth::connectRequest(const std::string& host, std::uint16_t port, const std::string& authorization)
{
    const std::string target = host + ":" + std::to_string(port);
    std::string out = "CONNECT " + target + " HTTP/1.1\r\n";
    out += "Host: " + target + "\r\n";
    if (!authorization.empty())
        out += "Proxy-Authorization: " + authorization + "\r\n";
    out += "Proxy-Connection: Keep-Alive\r\n";
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

int TunnelAuth::sendRequest(const std::string& authorization, const char* who)
{
    if (mTargetHost.empty() || mTargetPort == 0)
    {
        ErrLog(<< who << ": Host and prot is empty.");
        return -1;
    }
    const std::string request = connectRequest(mTargetHost, mTargetPort, authorization);
    if (net::sendAll(mOwner, mSocket, request.data(), request.size(), mOwner.settings().proxyTimeoutMs) <= 0)
    {
        ErrLog(<< who << ": sent CONNECT to proxy failed.");
        return -1;
    }
    return 0;
}

int TunnelAuth::sendConnect()
{
    return sendRequest(std::string(), "sendConnect");
}

int TunnelAuth::proxyConnectWithBasicAuth()
{
    // User "a" with password "b" is joined as "a:b" and sent as "Basic YTpi".
    const std::string plain = mUser + ":" + mPassword;
    return sendRequest("Basic " + Velmar::Ntlm::base64(Velmar::Ntlm::Bytes(plain.begin(), plain.end())),
                       "proxyConnectWithBasicAuth");
}

int TunnelAuth::sendNtlmConnectReq1()
{
    return sendRequest("NTLM " + Velmar::Ntlm::base64(Velmar::Ntlm::negotiateMessage()), "sendNtlmConnectReq1");
}

int TunnelAuth::sendNtlmConnectReq3()
{
    // Needs an earlier successful parseNtlmType2, since the reply is computed from the stored
    // challenge.
    if (!mChallenge)
    {
        ErrLog(<< "sendNtlmConnectReq3: buildNtlmType3 failed.");
        return -1;
    }
    const Velmar::Ntlm::Bytes message = Velmar::Ntlm::authenticateMessage(*mChallenge, mUser, mPassword);
    if (message.empty())
    {
        ErrLog(<< "sendNtlmConnectReq3: buildNtlmType3 failed.");
        return -1;
    }
    return sendRequest("NTLM " + Velmar::Ntlm::base64(message), "sendNtlmConnectReq3");
}

int TunnelAuth::parseNtlmType2(const std::string& base64)
{
    const auto bytes = Velmar::Ntlm::unbase64(base64);
    if (!bytes || bytes->empty())
    {
        ErrLog(<< "parseNtlmType2: Failed to decode the message");
        return -1;
    }
    // Replaces any earlier challenge, and clears it when the message cannot be parsed, so a stale
    // one is not answered afterwards.
    mChallenge = Velmar::Ntlm::parseChallenge(*bytes);
    if (!mChallenge)
    {
        // Only NTLMv2 (with extended session security) is spoken.
        ErrLog(<< "parseNtlmType2: not an NTLMv2 challenge the client can answer");
        return -1;
    }
    return 0;
}

bool TunnelAuth::readLine(std::string& line)
{
    line.clear();
    for (;;)
    {
        char c;
        // Reads a single byte at a time so that nothing beyond the newline is consumed: after the
        // blank line that ends a 200 reply, the next bytes belong to the tunnel.
        if (net::recvAll(mOwner, mSocket, &c, 1, mOwner.settings().proxyTimeoutMs) != 1)
            return false;
        line.push_back(c);
        if (c == '\n')
            return true;
        // Checked after the newline test, so a line of exactly 1024 bytes passes if its last byte
        // is the newline.
        if (line.size() >= kMaxLine)
            return false;
    }
}

std::optional<TunnelAuth::Answer> TunnelAuth::readAnswer(const char* who)
{
    std::string line;
    if (!readLine(line))
    {
        ErrLog(<< who << ": Read data from socket failed.");
        return std::nullopt;
    }
    const std::string status = trim(line);
    const std::size_t space = status.find(' ');
    // Without a space, find returns npos and substr takes the whole line, so a lone version word
    // still passes the check below.
    const std::string version = status.substr(0, space);
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
    {
        ErrLog(<< who << ": Unsupported HTTP version number " << version);
        return std::nullopt;
    }
    Answer answer;
    // HTTP/1.0 closes after a reply unless told otherwise, and HTTP/1.1 stays open; a Connection
    // or Proxy-Connection header further down can override either default.
    answer.closing = version == "HTTP/1.0";
    if (space != std::string::npos)
        answer.status = std::atoi(status.c_str() + space + 1);
    std::size_t contentLength = 0;
    bool chunked = false;
    for (int n = 0;; ++n)
    {
        // Counting from 0 leaves room for 100 header lines plus the blank line that ends them; one
        // more line fails the whole answer.
        if (n > kMaxHeaderLines || !readLine(line))
        {
            ErrLog(<< who << ": Read data from socket failed.");
            return std::nullopt;
        }
        const std::string header = trim(line);
        if (header.empty())
            break;
        const std::size_t colon = header.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = trim(header.substr(0, colon));
        const std::string value = trim(header.substr(colon + 1));
        if (vx::iequals(name, "Proxy-Authenticate"))
        {
            // A proxy may send one such header per scheme, so the offers add up over the loop. A
            // bare "NTLM" sets the offer but does not erase a challenge already found.
            const auto [scheme, rest] = splitScheme(value);
            if (vx::iequals(scheme, "NTLM"))
            {
                answer.offersNtlm = true;
                if (!rest.empty())
                    answer.ntlmChallenge = rest;
            }
            else if (vx::iequals(scheme, "Basic"))
                answer.offersBasic = true;
        }
        else if (vx::iequals(name, "Content-Length"))
            contentLength = static_cast<std::size_t>(std::strtoull(value.c_str(), nullptr, 10));
        else if (vx::iequals(name, "Transfer-Encoding"))
            chunked = !vx::iequals(value, "identity");
        else if (vx::iequals(name, "Connection") || vx::iequals(name, "Proxy-Connection"))
        {
            if (vx::iequals(value, "close"))
                answer.closing = true;
            else if (vx::iequals(value, "keep-alive"))
                answer.closing = false;
        }
    }
    // After a 200 the tunnel's own bytes follow. Any other answer's body is
    // read away so that a next request on the connection starts clean.
    if (answer.status != 200)
    {
        // Chunked bodies are not decoded and oversized ones are not read, so unread bytes would be
        // taken for the next reply. The connection is marked as closing instead, and the answer is
        // still returned.
        if (chunked || contentLength > kMaxBody)
            answer.closing = true;
        else
        {
            std::string body(contentLength, '\0');
            // A body that arrives short also rules out reuse, but the status and the offered
            // schemes remain valid for the caller.
            if (contentLength &&
                net::recvAll(mOwner, mSocket, body.data(), contentLength, mOwner.settings().proxyTimeoutMs) !=
                    static_cast<int>(contentLength))
                answer.closing = true;
        }
    }
    return answer;
}

} // namespace VxTunnels
