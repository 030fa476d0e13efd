/*
 * A test proxy that makes clients log in before it relays their requests. acceptLoop() gives each
 * connection its own thread running serve(), which reads requests one by one, takes the client
 * through the 407 exchange and then forwards or tunnels. Login state and the server challenge are
 * locals of serve(), so they belong to a single connection and the whole handshake must stay on
 * it. mMutex guards the set of open sockets that the destructor uses to wake blocked threads; the
 * counters are atomic so that a test can read them meanwhile.
 */
#include "NtlmProxy.h"

#include "base/Ntlm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace vxtest {

namespace Ntlm = Velmar::Ntlm;

namespace {

struct Request
{
    std::string method, target, version;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    std::string head; // as received, without the blank line
};

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// send() may take only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one HTTP message head and its Content-Length body from `fd`; `buf`
// keeps what was read beyond it.
bool readMessage(int fd, std::string& buf, std::string& head, std::string& body, std::size_t& length)
{
    char tmp[4096];
    std::string::size_type end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0 || buf.size() > 65536)
            return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    head = buf.substr(0, end);
    length = 0;
    const std::string lowerHead = lower(head);
    // Searching with the leading line break finds the name only at the start of a header line.
    // Lowering keeps the length, so the position also holds in `head`; 17 is the length of the
    // search text, and strtoul skips the blanks that follow.
    const auto p = lowerHead.find("\r\ncontent-length:");
    if (p != std::string::npos)
        length = std::strtoul(head.c_str() + p + 17, nullptr, 10);
    if (length > (1u << 20))
        return false;
    // With the head ending at 100 and a length of 5, the message needs 109 bytes. If 112 have
    // arrived, the last 3 stay in `buf` as the start of the next message.
    while (buf.size() < end + 4 + length)
    {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    body = buf.substr(end + 4, length);
    buf.erase(0, end + 4 + length);
    return true;
}

bool readRequest(int fd, std::string& buf, Request& r)
{
    std::size_t length = 0;
    if (!readMessage(fd, buf, r.head, r.body, length))
        return false;
    const auto eol = r.head.find("\r\n");
    const std::string line = r.head.substr(0, eol);
    const auto s1 = line.find(' ');
    // Searching from the right takes the version as the last word. With a single blank both
    // searches meet at the same place and the line is refused.
    const auto s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1)
        return false;
    r.method = line.substr(0, s1);
    r.target = line.substr(s1 + 1, s2 - s1 - 1);
    r.version = line.substr(s2 + 1);
    for (std::string::size_type at = eol == std::string::npos ? r.head.size() : eol + 2; at < r.head.size();)
    {
        auto next = r.head.find("\r\n", at);
        if (next == std::string::npos)
            next = r.head.size();
        const std::string h = r.head.substr(at, next - at);
        at = next + 2;
        const auto colon = h.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        // Lower-cased keys let serve() look up "proxy-authorization" however the client wrote it.
        // A repeated name keeps the last value.
        r.headers[lower(h.substr(0, colon))] = value;
    }
    return true;
}

// Connects to host:port when host is a loopback address.
int connectLoopback(const std::string& hostPort)
{
    const auto colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        return -1;
    const std::string host = hostPort.substr(0, colon);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &sa.sin_addr) != 1
        || (ntohl(sa.sin_addr.s_addr) >> 24) != 127)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until either side closes or fails, and that ends both directions. It
// closes neither socket; that is left to the callers.
void tunnel(int a, int b)
{
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;)
    {
        if (::poll(p, 2, -1) <= 0)
            return;
        for (int i = 0; i < 2; ++i)
        {
            // POLLHUP and POLLERR count as readable so that recv() reports the end; otherwise
            // poll() would keep returning at once.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || !sendAll(p[1 - i].fd, std::string(buf, static_cast<std::size_t>(n))))
                return;
        }
    }
}

// One entry of the target information: id and length as 16-bit little-endian numbers, then the
// value. Id 2 with a 14-byte value starts 02 00 0E 00.
Ntlm::Bytes avPair(std::uint16_t id, const Ntlm::Bytes& value)
{
    Ntlm::Bytes b = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                     static_cast<std::uint8_t>(value.size()), static_cast<std::uint8_t>(value.size() >> 8)};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

void put16(Ntlm::Bytes& b, std::size_t at, std::size_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Ntlm::Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Builds the type 2 message: a fixed part of 56 bytes, then the target name, then the target
// information. Fields in the fixed part point to the two by length and offset, so the offsets must
// match the order of the inserts at the end.
Ntlm::Bytes challengeMessage(const std::string& domain, bool unicode, const std::uint8_t serverChallenge[8])
{
    const Ntlm::Bytes name = Ntlm::characterForm(domain, unicode);
    // The entries use the wide form whatever `unicode` says, as NTLM requires; only the target
    // name follows the option.
    Ntlm::Bytes info = avPair(2, Ntlm::characterForm(domain, true));
    const Ntlm::Bytes computer = avPair(1, Ntlm::characterForm("PROXY", true));
    info.insert(info.end(), computer.begin(), computer.end());
    // An entry with id 0 and no value ends the list.
    const Ntlm::Bytes eol = avPair(0, {});
    info.insert(info.end(), eol.begin(), eol.end());
    Ntlm::Bytes m(56, 0);
    // Eight bytes, because the signature includes the terminating zero.
    std::memcpy(m.data(), "NTLMSSP", 8);
    put32(m, 8, 2);
    // The length is written twice, as the used and the allocated size of the buffer.
    put16(m, 12, name.size());
    put16(m, 14, name.size());
    put32(m, 16, 56);
    put32(m, 20, 0x00000200u | 0x00080000u | 0x00800000u /* target info */ | 0x00010000u | (unicode ? 1u : 2u));
    std::memcpy(m.data() + 24, serverChallenge, 8);
    put16(m, 40, info.size());
    put16(m, 42, info.size());
    // The information follows the name: for a name of 14 bytes it begins at 70.
    put32(m, 44, static_cast<std::uint32_t>(56 + name.size()));
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), info.begin(), info.end());
    return m;
}

// A security buffer of a received message, or false when it lies outside.
bool field(const Ntlm::Bytes& m, std::size_t at, Ntlm::Bytes& out)
{
    if (m.size() < at + 8)
        return false;
    const std::size_t len = m[at] | (m[at + 1] << 8);
    // The last byte is widened before the shift because as an int it could run into the sign bit.
    const std::size_t off = m[at + 4] | (m[at + 5] << 8) | (m[at + 6] << 16) | (static_cast<std::size_t>(m[at + 7]) << 24);
    // Checking the offset first keeps the subtraction from wrapping. In a message of 100 bytes,
    // offset 90 with length 10 passes and length 11 does not.
    if (off > m.size() || len > m.size() - off)
        return false;
    out.assign(m.begin() + static_cast<std::ptrdiff_t>(off), m.begin() + static_cast<std::ptrdiff_t>(off + len));
    return true;
}

// Keeps the low byte of each two-byte unit, so 61 00 6C 00 becomes "al". This suits names whose
// characters fit in one byte.
std::string narrow(const Ntlm::Bytes& b, bool unicode)
{
    std::string s;
    for (std::size_t i = 0; i < b.size(); i += unicode ? 2 : 1)
        s.push_back(static_cast<char>(b[i]));
    return s;
}

} // namespace

NtlmProxy::NtlmProxy(Options options) : mOptions(std::move(options))
{
    mListen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one and getsockname() reads it back for port().
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(mListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(mListen, 32) != 0)
        throw std::runtime_error("NTLM proxy: cannot listen");
    socklen_t len = sizeof sa;
    ::getsockname(mListen, reinterpret_cast<sockaddr*>(&sa), &len);
    mPort = ntohs(sa.sin_port);
    // Started last, since the thread uses mListen straight away.
    mAcceptThread = std::thread([this] { acceptLoop(); });
}

// The order matters. Shutting down the listening socket wakes accept(), and once that thread is
// joined no connection can be added. Shutting down the open sockets then wakes connection threads
// blocked on their clients.
NtlmProxy::~NtlmProxy()
{
    mStopping = true;
    ::shutdown(mListen, SHUT_RDWR);
    mAcceptThread.join();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (int fd : mOpen)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding mMutex, because each thread needs it to remove its socket before it
    // can end.
    for (auto& t : mThreads)
        t.join();
    ::close(mListen);
}

void NtlmProxy::acceptLoop()
{
    while (!mStopping)
    {
        const int fd = ::accept(mListen, nullptr, nullptr);
        if (fd < 0)
            return;
        ++mConnections;
        // Held until the thread is stored, so the new thread cannot remove its socket before both
        // entries are in place.
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen.insert(fd);
        mThreads.emplace_back([this, fd] {
            serve(fd);
            {
                // Removed before the close: the system may reuse the number at once, and the
                // destructor must not shut down a socket that is no longer this one.
                std::lock_guard<std::mutex> l(mMutex);
                mOpen.erase(fd);
            }
            ::close(fd);
        });
    }
}

void NtlmProxy::serve(int fd)
{
    std::string buf;
    bool authed = false;
    // Outlives a single request because the type 3 message arrives in a later one, and its proof
    // covers the challenge sent in the type 2 message.
    std::uint8_t serverChallenge[8] = {};
    const std::string refusalBody = "<html><body>Proxy authentication required</body></html>";
    // The body has an exact length, so the client can tell where the answer ends and send its next
    // attempt on the same connection.
    auto refuse = [&](const std::string& offer) {
        std::string r = "HTTP/1.1 407 Proxy Authentication Required\r\n" + offer;
        r += "Content-Type: text/html\r\nContent-Length: " + std::to_string(refusalBody.size()) + "\r\n\r\n" + refusalBody;
        return sendAll(fd, r);
    };
    const std::string offers = std::string("Proxy-Authenticate: NTLM\r\n")
                               + (mOptions.offerBasicToo ? "Proxy-Authenticate: Basic realm=\"vemvox-test\"\r\n" : "");
    Request req;
    while (!mStopping && readRequest(fd, buf, req))
    {
        // After the first request it only swallows input, until the client closes or the
        // destructor shuts the socket down.
        if (mOptions.silent)
        {
            char c;
            while (::recv(fd, &c, 1, 0) > 0)
            {
            }
            return;
        }
        if (!authed)
        {
            const std::string auth = req.headers.count("proxy-authorization") ? req.headers["proxy-authorization"] : "";
            if (auth.rfind("NTLM ", 0) == 0)
            {
                const auto msg = Ntlm::unbase64(auth.substr(5));
                // Twelve bytes hold the signature and the message type, so the reads below stay
                // inside the message.
                if (!msg || msg->size() < 12 || std::memcmp(msg->data(), "NTLMSSP", 8) != 0)
                {
                    refuse(offers);
                    return;
                }
                if ((*msg)[8] == 1)
                {
                    ++mNegotiations;
                    RAND_bytes(serverChallenge, sizeof serverChallenge);
                    const Ntlm::Bytes type2 = challengeMessage(mOptions.domain, mOptions.unicode, serverChallenge);
                    // The challenge travels in another 407, and the loop then waits for the type 3
                    // message on this connection.
                    if (!refuse("Proxy-Authenticate: NTLM " + Ntlm::base64(type2) + "\r\n"))
                        return;
                    continue;
                }
                Ntlm::Bytes nt, domain, user;
                // Offsets 20, 28 and 36 locate the response, the domain and the user name. The
                // response must have 48 bytes or more: a 16-byte proof followed by the client's
                // data.
                bool ok = (*msg)[8] == 3 && field(*msg, 20, nt) && field(*msg, 28, domain) && field(*msg, 36, user)
                          && nt.size() >= 48;
                if (ok)
                {
                    const std::string userName = narrow(user, mOptions.unicode);
                    // Uses the domain the client sent, which is not compared with mOptions.domain.
                    const Ntlm::Bytes hash = Ntlm::ntlmV2Hash(userName, narrow(domain, mOptions.unicode),
                                                             mOptions.password, mOptions.unicode);
                    Ntlm::Bytes data(serverChallenge, serverChallenge + 8);
                    // The proof is recomputed over the server challenge and what follows the
                    // client's proof. For a 48-byte response that is 8 + 32 = 40 bytes.
                    data.insert(data.end(), nt.begin() + 16, nt.end());
                    const Ntlm::Bytes proof = Ntlm::hmacMd5(hash, data);
                    // User names are compared without regard to case. The size test comes before
                    // the comparison because that reads 16 bytes.
                    ok = lower(userName) == lower(mOptions.user) && proof.size() == 16
                         && CRYPTO_memcmp(proof.data(), nt.data(), 16) == 0;
                }
                if (!ok)
                {
                    // Also reached by a message type other than 1 and 3. The connection ends here,
                    // so a new attempt needs a new one.
                    ++mFailures;
                    refuse(offers);
                    return;
                }
                ++mAuthentications;
                // Falls through, so the request that carried the valid credentials is itself
                // served.
                authed = true;
            }
            else if (mOptions.offerBasicToo && auth.rfind("Basic ", 0) == 0)
            {
                const auto plain = Ntlm::unbase64(auth.substr(6));
                if (!plain || std::string(plain->begin(), plain->end()) != mOptions.user + ":" + mOptions.password)
                {
                    // Shares the counter with failed NTLM logins.
                    ++mFailures;
                    refuse(offers);
                    return;
                }
                ++mBasicLogins;
                authed = true;
            }
            else
            {
                // Without usable credentials the connection stays open, since the client is
                // expected to answer the offer on it.
                if (!refuse(offers))
                    return;
                continue;
            }
        }

        if (req.method == "CONNECT")
        {
            const int up = connectLoopback(req.target);
            if (up < 0)
            {
                sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            ++mForwarded;
            sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
            // Bytes the client sent right behind its CONNECT head are already in `buf`. tunnel()
            // reads only from the sockets, so they have to be passed on first.
            if (!buf.empty())
                sendAll(up, buf);
            tunnel(fd, up);
            ::close(up);
            return;
        }
        // An absolute address: http://host:port/path
        if (req.target.rfind("http://", 0) != 0)
        {
            sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const auto slash = req.target.find('/', 7);
        std::string hostPort = req.target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
        if (hostPort.find(':') == std::string::npos)
            hostPort += ":80";
        const std::string path = slash == std::string::npos ? "/" : req.target.substr(slash);
        const int up = connectLoopback(hostPort);
        if (up < 0)
        {
            sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        std::string out = req.method + " " + path + " HTTP/1.1\r\n";
        for (const auto& [k, v] : req.headers)
            if (k.rfind("proxy-", 0) != 0 && k != "connection")
                out += k + ": " + v + "\r\n";
        out += "Connection: close\r\n\r\n" + req.body;
        std::string upBuf, head, body;
        std::size_t length = 0;
        // Each forwarded request gets its own upstream connection, closed after one answer, so
        // nothing left in `upBuf` matters.
        const bool ok = sendAll(up, out) && readMessage(up, upBuf, head, body, length);
        ::close(up);
        if (!ok)
        {
            sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        ++mForwarded;
        // Relay the answer with its own length, keeping the client connection.
        std::string relay;
        for (std::string::size_type at = 0; at < head.size();)
        {
            auto next = head.find("\r\n", at);
            if (next == std::string::npos)
                next = head.size();
            const std::string line = head.substr(at, next - at);
            at = next + 2;
            // The upstream's "close" must not reach the client, whose connection goes on, and the
            // length is written anew from the body read. The status line passes through this loop
            // like a header.
            if (lower(line).rfind("connection:", 0) == 0 || lower(line).rfind("content-length:", 0) == 0)
                continue;
            relay += line + "\r\n";
        }
        relay += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!sendAll(fd, relay))
            return;
    }
}

} // namespace vxtest
