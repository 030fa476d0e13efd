/*
 * Plays the server side of a framed tunnel protocol over TCP or TLS on loopback, so that tests can
 * watch a client log in and carry UDP through it. The accept thread gives each connection a
 * Session with its own thread, which cuts the stream into frames, answers them in handle() and
 * forwards datagrams from its UDP sockets. Test threads read results under mMutex or hand work to
 * a session through a queue and a wake descriptor. A login runs in order: Hello (200), challenge
 * (300), digest (100), then the session and port requests.
 */
#include "FakeTunnelServer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>

namespace vxtest {

namespace {

constexpr std::uint32_t kMaxPayload = 98304;

// Appends the low 16 bits, high byte first: 0x1234 becomes 12 34. Higher bits of v are dropped.
void put16(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint16_t get16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t get32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

int listenOn(std::uint16_t& port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    {
        ::close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

// Port 0 lets the kernel choose, and bound receives the real number either way. Returns -1 when
// the port is taken, which makes grantMediaPair() try another pair.
int udpOn(std::uint16_t port, std::uint16_t& bound)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    {
        ::close(s);
        return -1;
    }
    bound = ntohs(a.sin_port);
    return s;
}

// The login digest: MD5 over the challenge bytes, a colon and the secret, as 16 raw bytes rather
// than hex.
std::vector<std::uint8_t> md5(const std::vector<std::uint8_t>& challenge, const std::string& secret)
{
    std::vector<std::uint8_t> data(challenge);
    data.push_back(':');
    data.insert(data.end(), secret.begin(), secret.end());
    std::vector<std::uint8_t> out(16);
    unsigned int n = 16;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

} // namespace

// One client connection. run() and what it calls stay on the session's own thread; inject(),
// drop() and stop() come from other threads, so they just set a flag or fill the queue and wake
// that thread.
class FakeTunnelServer::Session
{
public:
    Session(FakeTunnelServer& server, int fd, SSL* ssl) : mServer(server), mFd(fd), mSsl(ssl)
    {
        mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~Session()
    {
        for (auto& [port, fd] : mUdp)
            ::close(fd);
        if (mSsl)
            SSL_free(static_cast<SSL*>(mSsl));
        // SSL_set_fd() leaves the descriptor with its caller, so SSL_free() has not closed it.
        if (mFd >= 0)
            ::close(mFd);
        ::close(mWake);
    }

    void run();

    // Queues bytes for the session thread, which does all the writing, because OpenSSL does not
    // let two threads use one SSL object at once. An empty vector merely wakes it.
    void inject(std::vector<std::uint8_t> bytes, std::size_t splitAt)
    {
        {
            std::lock_guard<std::mutex> lock(mQueueMutex);
            mQueue.push_back({std::move(bytes), splitAt});
        }
        wake();
    }
    // Unlike stop(), this leaves out the TLS closing alert, so a TLS client sees the connection
    // break off.
    void drop()
    {
        mDropRequested = true;
        wake();
    }
    void stop()
    {
        mStop = true;
        wake();
    }
    bool open() const { return mOpen.load(); }

private:
    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(mWake, &one, sizeof one);
    }
    bool write(const std::uint8_t* data, std::size_t length);
    bool write(const std::vector<std::uint8_t>& b) { return write(b.data(), b.size()); }
    // Reads what is there into the input; false when the peer has gone.
    bool readSome();
    bool handle(std::uint32_t command, const std::uint8_t* p, std::size_t n);
    bool sendChallenge();
    std::uint16_t grantMediaPair();
    void udpIn(std::uint16_t port, int fd);

    FakeTunnelServer& mServer;
    int mFd;
    void* mSsl;
    int mWake;
    std::atomic<bool> mOpen{true};
    std::atomic<bool> mStop{false};
    std::atomic<bool> mDropRequested{false};
    std::vector<std::uint8_t> mIn;
    std::mutex mQueueMutex;
    struct Injection
    {
        std::vector<std::uint8_t> bytes;
        std::size_t splitAt;
    };
    std::deque<Injection> mQueue;
    std::map<std::uint16_t, int> mUdp; // tunnel-side port -> socket
    std::vector<std::uint8_t> mChallenge;
    std::string mLogin;
    bool mHelloSeen = false;
    bool mLoggedIn = false;
    bool mStalled = false;
    bool mChallengeHeld = false;
};

// Draws a fresh challenge and keeps it in mChallenge, since the digest in command 100 is checked
// against it. The fields are a word of 1, the length and the bytes.
bool FakeTunnelServer::Session::sendChallenge()
{
    const Options& o = mServer.mOptions;
    mChallenge.resize(o.challengeLength);
    RAND_bytes(mChallenge.data(), static_cast<int>(mChallenge.size()));
    std::vector<std::uint8_t> f;
    put32(f, 1);
    put32(f, o.challengeLength);
    f.insert(f.end(), mChallenge.begin(), mChallenge.end());
    return write(frame(300, f));
}

bool FakeTunnelServer::Session::write(const std::uint8_t* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length)
    {
        int n;
        if (mSsl)
        {
            n = SSL_write(static_cast<SSL*>(mSsl), data + done, static_cast<int>(length - done));
            if (n <= 0)
            {
                const int e = SSL_get_error(static_cast<SSL*>(mSsl), n);
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
                {
                    pollfd p{mFd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
                    ::poll(&p, 1, 1000);
                    // done has not moved, so SSL_write() is repeated with the same pointer and
                    // length, as OpenSSL requires.
                    continue;
                }
                return false;
            }
        }
        else
        {
            n = static_cast<int>(::send(mFd, data + done, length - done, MSG_NOSIGNAL));
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
            {
                pollfd p{mFd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            if (n <= 0)
                return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool FakeTunnelServer::Session::readSome()
{
    std::uint8_t buffer[16384];
    // Reads until nothing is left: poll() in run() watches the socket and would not report bytes
    // that OpenSSL has already taken from it.
    for (;;)
    {
        int n;
        if (mSsl)
        {
            n = SSL_read(static_cast<SSL*>(mSsl), buffer, sizeof buffer);
            if (n <= 0)
            {
                const int e = SSL_get_error(static_cast<SSL*>(mSsl), n);
                return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
            }
        }
        else
        {
            n = static_cast<int>(::recv(mFd, buffer, sizeof buffer, MSG_DONTWAIT));
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            if (n == 0)
                return false;
        }
        mIn.insert(mIn.end(), buffer, buffer + n);
    }
}

// Opens two neighbouring UDP ports and returns the lower one, for example 40000 with 40001; the
// client is told just that number. Returns 0 after 50 failed attempts.
std::uint16_t FakeTunnelServer::Session::grantMediaPair()
{
    // An RTP port with its RTCP port right above it.
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        std::uint16_t rtp = 0;
        const int a = udpOn(0, rtp);
        if (a < 0)
            continue;
        // No port follows 65535: adding 1 would wrap to 0 and bind an arbitrary port.
        if (rtp == 65535)
        {
            ::close(a);
            continue;
        }
        std::uint16_t rtcp = 0;
        const int b = udpOn(static_cast<std::uint16_t>(rtp + 1), rtcp);
        if (b < 0)
        {
            ::close(a);
            continue;
        }
        mUdp[rtp] = a;
        mUdp[rtcp] = b;
        return rtp;
    }
    return 0;
}

// Answers one frame. p is the payload after the 8-byte header, and its own first 8 bytes are a
// prefix, so the fields start at p + 8. False ends the session; true keeps it, also for unknown
// commands and requests left unanswered.
bool FakeTunnelServer::Session::handle(std::uint32_t command, const std::uint8_t* p, std::size_t n)
{
    auto& o = mServer.mOptions;
    // After a stalled Hello, frames are still consumed but not answered, so the client meets a
    // silent server on an open connection.
    if (mStalled)
        return true;
    switch (command)
    {
    case 1:
        ++mServer.mPings;
        if (o.pingBack)
            return write(frame(1, {}));
        return true;
    case 2:
        return write(frame(2, {}));
    case 200:
    {
        // The Hello's fields, checked against its length.
        HelloSeen hello;
        // The login length is at 12, then come the login, the address length, the address, 16
        // bytes passed over, the flag, 4 more passed over, the random length and the random bytes.
        // With all three variable parts empty that makes 44 bytes.
        std::size_t at = 12;
        if (n < at + 2)
            return false;
        const std::uint16_t l1 = get16(p + at);
        at += 2;
        if (n < at + l1 + 2)
            return false;
        hello.login.assign(reinterpret_cast<const char*>(p + at), l1);
        at += l1;
        const std::uint16_t l2 = get16(p + at);
        at += 2;
        if (n < at + l2 + 28)
            return false;
        hello.serverAddress.assign(reinterpret_cast<const char*>(p + at), l2);
        at += l2 + 16;
        hello.flag = get32(p + at);
        at += 8;
        const std::uint32_t r = get32(p + at);
        at += 4;
        if (n < at + r)
            return false;
        hello.random.assign(p + at, p + at + r);
        mLogin = hello.login;
        {
            std::lock_guard<std::mutex> lock(mServer.mMutex);
            mServer.mHellos.push_back(hello);
        }
        mHelloSeen = true;
        if (o.stallAfterHello)
        {
            mStalled = true;
            return true;
        }
        // A refusal is frame 101 with a code, a text length and the text; returning false then
        // ends the session.
        if (o.disconnectAtLogin)
        {
            std::vector<std::uint8_t> f;
            put32(f, 403);
            const std::string text = "Not today.";
            put16(f, static_cast<std::uint32_t>(text.size()));
            f.insert(f.end(), text.begin(), text.end());
            write(frame(101, f));
            return false;
        }
        // Waiting here would block the whole session, so the challenge is marked as held and run()
        // sends it once releaseLogins() has woken it.
        if (o.holdChallenge && !mServer.mLoginsReleased.load())
        {
            mChallengeHeld = true;
            return true;
        }
        return sendChallenge();
    }
    case 100:
    {
        // The digest length is at 8, the digest at 12, the token length at 28 and the token at 30,
        // so the payload needs at least 62 bytes.
        if (!mHelloSeen || n < 8 + 4 + 16 + 2 + 32 || get32(p + 8) != 16 || get16(p + 28) != 32)
            return false;
        const auto expected = md5(mChallenge, o.secret);
        const bool ok = mLogin == o.login && std::memcmp(p + 12, expected.data(), 16) == 0;
        {
            // Recorded before the verdict is acted on, so tests see the token of a refused login
            // too.
            std::lock_guard<std::mutex> lock(mServer.mMutex);
            if (!mServer.mHellos.empty())
                mServer.mHellos.back().token.assign(reinterpret_cast<const char*>(p + 30), 32);
        }
        if (!ok)
        {
            ++mServer.mRefused;
            std::vector<std::uint8_t> f;
            put32(f, 401);
            const std::string text = "Bad credentials.";
            put16(f, static_cast<std::uint32_t>(text.size()));
            f.insert(f.end(), text.begin(), text.end());
            write(frame(101, f));
            return false;
        }
        ++mServer.mLogins;
        mLoggedIn = true;
        std::vector<std::uint8_t> f;
        put32(f, 4);
        put32(f, 0xA5A5A5A5);
        put16(f, 0);
        return write(frame(100, f));
    }
    case 201:
    {
        if (!mLoggedIn)
            return false;
        std::vector<std::uint8_t> ready(30, 0);
        ready[0] = 127; // a word the client only logs
        ready[3] = 1;
        ready[4] = 1;   // new session
        ready[24] = 0;  // timeout 60
        ready[27] = 60;
        return write(frame(306, {})) && write(frame(301, ready));
    }
    case 202:
    {
        if (!mLoggedIn || n < 24)
            return false;
        std::uint16_t port = 0;
        const int fd = udpOn(0, port);
        if (fd < 0)
            return false;
        // The number now stands for this socket: datagrams arriving on it reach the client as
        // frame 303 with this port, and 205 frames that name it as source are sent from it.
        mUdp[port] = fd;
        {
            std::lock_guard<std::mutex> lock(mServer.mMutex);
            mServer.mSipPort = port;
        }
        std::uint8_t id[16];
        std::memcpy(id, p + 8, 16);
        if (o.wrongSipRequestId)
            id[0] ^= 0xFF;
        if (!write(portGrant(id, port)))
            return false;
        return !o.dropAfterLogin;
    }
    case 203:
    {
        if (!mLoggedIn || n < 24)
            return false;
        // Refused requests count too, and get silence rather than an error frame. With mediaGrants
        // 1 the server's first request is granted and the second ignored, whichever session asks;
        // a negative value sets no limit.
        const int request = ++mServer.mMediaRequests;
        if (o.refuseMediaPorts || (o.mediaGrants >= 0 && request > o.mediaGrants))
            return true;
        const std::uint16_t port = grantMediaPair();
        if (!port)
            return true;
        {
            std::lock_guard<std::mutex> lock(mServer.mMutex);
            mServer.mMediaPorts.push_back(port);
        }
        return write(portGrant(p + 8, port));
    }
    case 204:
    {
        if (n < 10)
            return false;
        const std::uint16_t port = get16(p + 8);
        ++mServer.mClosedPorts;
        // Takes the port above as well, which closes both halves of a media pair. Ports this
        // session has not opened are passed over.
        for (std::uint16_t q : {port, static_cast<std::uint16_t>(port + 1)})
        {
            auto it = mUdp.find(q);
            if (port != 0 && it != mUdp.end())
            {
                ::close(it->second);
                mUdp.erase(it);
            }
        }
        return true;
    }
    case 205:
    {
        if (!mLoggedIn || n < 20)
            return false;
        // The source port inside the tunnel, then the destination port. Address bytes 01 00 00 7F
        // become 0x7F000001, which is 127.0.0.1.
        const std::uint16_t from = get16(p + 8);
        const std::uint16_t to = get16(p + 10);
        // The address comes last octet first.
        const std::uint32_t hostOrder = (static_cast<std::uint32_t>(p[15]) << 24) |
                                        (static_cast<std::uint32_t>(p[14]) << 16) |
                                        (static_cast<std::uint32_t>(p[13]) << 8) | p[12];
        const std::uint32_t length = get32(p + 16);
        // n is at least 20 here, so the subtraction cannot wrap, while 20 + length could in 32
        // bits.
        if (length > n - 20)
            return false;
        ++mServer.mDataFrames;
        {
            std::lock_guard<std::mutex> lock(mServer.mMutex);
            mServer.mDataSeen.emplace_back(p, p + n);
            if (mServer.mDataSeen.size() > 64)
                mServer.mDataSeen.erase(mServer.mDataSeen.begin());
        }
        auto it = mUdp.find(from);
        // Only loopback destinations: this server never sends elsewhere.
        if (it == mUdp.end() || (hostOrder >> 24) != 127)
            return true;
        sockaddr_in d{};
        d.sin_family = AF_INET;
        d.sin_port = htons(to);
        d.sin_addr.s_addr = htonl(hostOrder);
        ::sendto(it->second, p + 20, length, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
        return true;
    }
    case 101:
        ++mServer.mDisconnects;
        return false;
    default:
        return true;
    }
}

// Passes on the datagrams waiting on one socket, each in its own frame 303; an empty datagram
// gives a frame with length 0.
void FakeTunnelServer::Session::udpIn(std::uint16_t port, int fd)
{
    std::uint8_t buffer[65536];
    for (;;)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            return;
        write(data(port, std::vector<std::uint8_t>(buffer, buffer + n)));
    }
}

// The session thread from start to end: the TLS handshake, the loop until the peer leaves, a frame
// is rejected or a flag is set, then the shutdown. mOpen turns false at the end, while the
// descriptor stays with the session until its destructor.
void FakeTunnelServer::Session::run()
{
    if (mSsl)
    {
        SSL* ssl = static_cast<SSL*>(mSsl);
        SSL_set_fd(ssl, mFd);
        for (;;)
        {
            const int r = SSL_accept(ssl);
            if (r == 1)
                break;
            const int e = SSL_get_error(ssl, r);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || mStop)
            {
                mOpen = false;
                return;
            }
            // The wake descriptor is not watched during the handshake, so short waits are what
            // lets mStop be noticed.
            pollfd pf{mFd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            ::poll(&pf, 1, 200);
        }
    }
    while (!mStop && !mDropRequested)
    {
        // Rebuilt every round, as handle() opens and closes UDP sockets. Entries 0 and 1 are the
        // connection and the wake descriptor; entry i from 2 on belongs to ports[i - 2].
        std::vector<pollfd> fds{{mFd, POLLIN, 0}, {mWake, POLLIN, 0}};
        std::vector<std::uint16_t> ports;
        for (auto& [port, fd] : mUdp)
        {
            fds.push_back({fd, POLLIN, 0});
            ports.push_back(port);
        }
        // Bytes OpenSSL already holds do not make the socket readable, so poll() must not wait
        // when there are some.
        const bool pending = mSsl && SSL_pending(static_cast<SSL*>(mSsl)) > 0;
        if (::poll(fds.data(), fds.size(), pending ? 0 : 500) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
        {
            std::uint64_t v;
            [[maybe_unused]] auto r = ::read(mWake, &v, sizeof v);
            std::deque<Injection> queue;
            {
                std::lock_guard<std::mutex> lock(mQueueMutex);
                // Taken out under the lock and written without it, so inject() does not have to
                // wait for the socket or the pause below.
                queue.swap(mQueue);
            }
            if (mChallengeHeld && mServer.mLoginsReleased.load())
            {
                mChallengeHeld = false;
                if (!sendChallenge())
                    break;
            }
            for (auto& i : queue)
            {
                // A 34-byte frame with splitAt 10 goes out as 10 bytes, a pause and 24 bytes, so
                // the client has to put it together from two parts. A split at 0 or at or past the
                // end sends it whole.
                if (i.splitAt > 0 && i.splitAt < i.bytes.size())
                {
                    write(i.bytes.data(), i.splitAt);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    write(i.bytes.data() + i.splitAt, i.bytes.size() - i.splitAt);
                }
                else
                    write(i.bytes);
            }
        }
        bool alive = true;
        if (fds[0].revents || pending)
        {
            const bool open = readSome();
            // Every whole frame in the input, also when the peer has just closed.
            std::size_t at = 0;
            while (alive && mIn.size() - at >= 8)
            {
                // The top bit is masked off: 0x80000001 is handled as command 1.
                const std::uint32_t command = get32(mIn.data() + at) & 0x7FFFFFFF;
                const std::uint32_t length = get32(mIn.data() + at + 4);
                if (length > kMaxPayload)
                {
                    alive = false;
                    break;
                }
                // The frame is incomplete, so its bytes stay in mIn until more arrive.
                if (mIn.size() - at - 8 < length)
                    break;
                alive = handle(command, mIn.data() + at + 8, length);
                at += 8 + length;
            }
            mIn.erase(mIn.begin(), mIn.begin() + static_cast<std::ptrdiff_t>(at));
            alive = alive && open;
        }
        if (!alive)
            break;
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN)
                udpIn(ports[i - 2], fds[i].fd);
    }
    if (mSsl && !mDropRequested)
        SSL_shutdown(static_cast<SSL*>(mSsl));
    ::shutdown(mFd, SHUT_RDWR);
    mOpen = false;
}

// Opens the listeners and the wake pipe before the accept thread starts, since acceptLoop() uses
// them without a lock. TLS needs one PEM file with both the certificate chain and the key; without
// it the server offers plain TCP alone.
FakeTunnelServer::FakeTunnelServer(Options options) : mOptions(std::move(options))
{
    // TLS writes to a client that has gone must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    mTcpListen = listenOn(mTcpPort);
    if (!mOptions.certFile.empty())
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx && SSL_CTX_use_certificate_chain_file(ctx, mOptions.certFile.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, mOptions.certFile.c_str(), SSL_FILETYPE_PEM) == 1)
        {
            mTlsContext = ctx;
            mTlsListen = listenOn(mTlsPort);
        }
        else if (ctx)
            SSL_CTX_free(ctx);
    }
    if (::pipe2(mWake, O_CLOEXEC) != 0)
        mWake[0] = mWake[1] = -1;
    mAcceptThread = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first, so that no session is added after the stop calls. Session
// threads are joined without holding mMutex, because handle() takes it and the two would wait for
// each other.
FakeTunnelServer::~FakeTunnelServer()
{
    mStopping = true;
    if (mWake[1] >= 0)
        [[maybe_unused]] auto n = ::write(mWake[1], "x", 1);
    mAcceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& s : mSessions)
            s->stop();
        threads.swap(mThreads);
    }
    for (auto& t : threads)
        t.join();
    mSessions.clear();
    for (int fd : {mTcpListen, mTlsListen, mWake[0], mWake[1]})
        if (fd >= 0)
            ::close(fd);
    if (mTlsContext)
        SSL_CTX_free(static_cast<SSL_CTX*>(mTlsContext));
}

// poll() ignores negative descriptors, so a listener that did not open takes no part. Finished
// sessions stay in mSessions until the server is destroyed, so the last entry is the newest
// connection, open or not.
void FakeTunnelServer::acceptLoop()
{
    while (!mStopping)
    {
        pollfd fds[3] = {{mTcpListen, POLLIN, 0}, {mTlsListen, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (::poll(fds, 3, 500) <= 0)
            continue;
        for (int i = 0; i < 2; ++i)
        {
            if (!(fds[i].revents & POLLIN))
                continue;
            const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            ++mConnections;
            SSL* ssl = i == 1 ? SSL_new(static_cast<SSL_CTX*>(mTlsContext)) : nullptr;
            auto session = std::make_shared<Session>(*this, fd, ssl);
            std::lock_guard<std::mutex> lock(mMutex);
            mSessions.push_back(session);
            mThreads.emplace_back([session] { session->run(); });
        }
    }
}

bool FakeTunnelServer::sessionOpen() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return !mSessions.empty() && mSessions.back()->open();
}

std::vector<FakeTunnelServer::HelloSeen> FakeTunnelServer::hellos() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mHellos;
}

std::uint16_t FakeTunnelServer::sipPort() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSipPort;
}

std::vector<std::uint16_t> FakeTunnelServer::mediaPorts() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMediaPorts;
}

std::vector<std::vector<std::uint8_t>> FakeTunnelServer::dataSeen() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDataSeen;
}

// Goes to the newest session; with none, the bytes are dropped. A finished session queues them but
// does not send them.
void FakeTunnelServer::inject(std::vector<std::uint8_t> bytes, std::size_t splitAt)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mSessions.empty())
        mSessions.back()->inject(std::move(bytes), splitAt);
}

// The flag is set before the wake-ups: a Hello handled later sees it and is answered at once, and
// a held one is answered when the empty injection wakes its session.
void FakeTunnelServer::releaseLogins()
{
    mLoginsReleased = true;
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& s : mSessions)
        s->inject({}, 0);
}

void FakeTunnelServer::dropSessions()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& s : mSessions)
        s->drop();
}

// Tests the condition every 10 ms on the caller's thread with no lock held, so it may call the
// locking getters. The condition comes before the deadline check, so a timeout of 0 still gives it
// one try.
bool FakeTunnelServer::waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The length word counts the prefix but not the command and length words: 18 field bytes give a
// length of 26 and a frame of 34 bytes.
std::vector<std::uint8_t> FakeTunnelServer::frame(std::uint32_t command, const std::vector<std::uint8_t>& fields)
{
    std::vector<std::uint8_t> f;
    put32(f, command);
    put32(f, static_cast<std::uint32_t>(8 + fields.size()));
    // The server's own 8 prefix bytes, which the client does not read.
    put32(f, 0x5EC0DE01);
    put32(f, 0);
    f.insert(f.end(), fields.begin(), fields.end());
    return f;
}

// The id repeats the 16 bytes of the request, which ties the granted port to it.
std::vector<std::uint8_t> FakeTunnelServer::portGrant(const std::uint8_t id[16], std::uint16_t port)
{
    std::vector<std::uint8_t> f(id, id + 16);
    put16(f, port);
    return frame(302, f);
}

// The layout mirrors command 205: the port at payload offset 8, the length at 16 and the bytes
// from 20.
std::vector<std::uint8_t> FakeTunnelServer::data(std::uint16_t port, const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> f;
    put16(f, port);
    f.resize(8, 0); // offsets 10 to 15 are not read
    put32(f, static_cast<std::uint32_t>(bytes.size()));
    f.insert(f.end(), bytes.begin(), bytes.end());
    return frame(303, f);
}

} // namespace vxtest
