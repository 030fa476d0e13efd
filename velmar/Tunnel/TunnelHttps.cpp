/*
 * Runs the tunnel over TLS, either straight to the server or through an HTTP proxy opened with
 * CONNECT. establishConnect first gets a connected socket into mSocket and then has handshake()
 * build the TLS session on it; send and recv work only after that. mIo guards the session, and
 * send and recv release it while they wait for the socket, so each pass must check again that the
 * session still exists. With several server addresses behind a proxy, one thread per address races
 * for the first open tunnel.
 */
#include "velmar/Tunnel/TunnelHttps.h"

#include "base/Log.h"
#include "velmar/Tunnel/TunnelAuth.h"
#include "velmar/Tunnel/TunnelDns.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <thread>

#define VX_SUBSYSTEM ::vx::Log::TUNNEL

namespace VxTunnels {

namespace {

// Takes the oldest entry off this thread's OpenSSL error queue. The text is empty when nothing is
// queued, as can happen when a system call failed.
std::string tlsErrorText()
{
    const unsigned long e = ERR_get_error();
    if (!e)
        return std::string();
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// A write to a peer that has gone raises SIGPIPE; the tunnel must not depend
// on the program ignoring it. Blocks it in this thread and swallows one that
// the write raised.
class SigpipeGuard
{
public:
    SigpipeGuard()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigpending(&mPendingBefore);
        // A SIGPIPE that was pending before the guard belongs to someone else, so the destructor
        // then leaves it alone.
        mWasPending = sigismember(&mPendingBefore, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &mOld);
    }
    ~SigpipeGuard()
    {
        if (!mWasPending)
        {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec zero{0, 0};
            // The zero time-out makes this a poll: it removes a pending SIGPIPE and ends at once
            // when there is none.
            while (sigtimedwait(&pipe, nullptr, &zero) > 0)
            {
            }
        }
        // Must come after the signal has been taken. Restoring the mask first would deliver it and
        // could end the program.
        pthread_sigmask(SIG_SETMASK, &mOld, nullptr);
    }

private:
    sigset_t mOld;
    sigset_t mPendingBefore;
    bool mWasPending = false;
};

// Log text for an opened proxy tunnel. The user name goes in, the password does not.
std::string connectionLine(const std::string& host, std::uint16_t port, const std::string& proxyHost,
                           std::uint16_t proxyPort, const std::string& user, const char* auth)
{
    return "The Connection attribute: HOST:" + host + ":" + std::to_string(port) + "|PROXY:" + proxyHost + ":" +
           std::to_string(proxyPort) + "|PROXYUSER:" + user + "|AUTH:" + auth;
}

} // namespace

// Sets up the TLS context that later sessions are made from. It throws when the context or its
// trusted certificates cannot be had, so an object that exists has both.
TunnelHttps::TunnelHttps(std::string host, std::uint16_t port, std::string proxyHost, std::uint16_t proxyPort,
                         std::string proxyUser, std::string proxyPassword, TunnelSettings settings)
    : TunnelSocket(std::move(host), port, std::move(settings)), mProxyHost(std::move(proxyHost)),
      mProxyPort(proxyPort), mProxyUser(std::move(proxyUser)), mProxyPassword(std::move(proxyPassword))
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    mContext = SSL_CTX_new(TLS_client_method());
    if (!mContext)
    {
        ErrLog(<< " Create ssl object fault! ");
        throw TunnelException("SSL_CTX_new error", __FILE__, __LINE__);
    }
    SSL_CTX_set_min_proto_version(mContext, TLS1_2_VERSION);
    // With peer verification on, SSL_connect fails for a certificate that does not chain to a
    // trusted one. The host name check is added per session in handshake().
    SSL_CTX_set_verify(mContext, SSL_VERIFY_PEER, nullptr);
    // An empty caFile selects OpenSSL's default certificate locations; otherwise only the named
    // file is loaded.
    const bool trusted = mSettings.caFile.empty()
                             ? SSL_CTX_set_default_verify_paths(mContext) == 1
                             : SSL_CTX_load_verify_locations(mContext, mSettings.caFile.c_str(), nullptr) == 1;
    if (!trusted)
    {
        ErrLog(<< "Cannot load the trusted certificates " << mSettings.caFile << ": " << tlsErrorText());
        // The destructor does not run when a constructor throws, so the context has to be freed
        // here.
        SSL_CTX_free(mContext);
        mContext = nullptr;
        throw TunnelException("SSL_CTX trust error", __FILE__, __LINE__);
    }
}

TunnelHttps::~TunnelHttps()
{
    // Called here while the object is still a TunnelHttps. The base destructor could no longer
    // reach this class's close(), and the session would be left over.
    close();
    if (mContext)
        SSL_CTX_free(mContext);
}

// Called with mIo held. Freeing the session does not close the socket, because SSL_set_fd leaves
// the descriptor to its caller.
void TunnelHttps::freeSession()
{
    if (mSession)
    {
        SSL_free(mSession);
        mSession = nullptr;
    }
}

// Both ways leave the connected socket in mSocket, which handshake() then reads. 0 means the TLS
// session is up, -1 that some stage failed.
int TunnelHttps::establishConnect()
{
    if (!mProxyHost.empty())
    {
        if (connectByProxy() != 0)
        {
            ErrLog(<< "establishConnect: establish tunnel connect fault by proxy");
            return -1;
        }
        InfoLog(<< "establish socket connect to proxy " << mProxyHost << ":" << mProxyPort << " (tunnel "
                << mConnectedAddress << ":" << mPort << ")");
    }
    else
    {
        if (doFastConnect() < 0)
        {
            ErrLog(<< "establishConnect: establish tunnel connect fault");
            return -1;
        }
        InfoLog(<< "establish socket connect to tunnel " << mConnectedAddress << ":" << mPort);
    }
    return handshake();
}

// Makes a new session on mSocket and drives SSL_connect to its end, waiting whenever it asks for
// the socket. mIo stays held throughout, so send, recv and close wait until the handshake is over.
// A failure frees the session and closes the socket.
int TunnelHttps::handshake()
{
    std::unique_lock<std::mutex> lock(mIo);
    freeSession();
    mSession = SSL_new(mContext);
    const int fd = mSocket.load();
    if (!mSession || SSL_set_fd(mSession, fd) != 1)
    {
        ErrLog(<< "establishOutConnect: SSL_new() fault");
        freeSession();
        lock.unlock();
        // The base version is named on purpose: this class's close() would lock mIo again and try
        // to shut down a session that is already gone.
        TunnelSocket::close();
        return -1;
    }
    // The certificate must name the configured host (a name, or an address).
    if (isAddressLiteral(mHost))
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(mSession), mHost.c_str());
    else
    {
        SSL_set_tlsext_host_name(mSession, mHost.c_str());
        SSL_set1_host(mSession, mHost.c_str());
    }
    SSL_set_mode(mSession, SSL_MODE_AUTO_RETRY);
    SigpipeGuard guard;
    for (;;)
    {
        const int r = SSL_connect(mSession);
        if (r == 1)
            return 0;
        const int e = SSL_get_error(mSession, r);
        short events = 0;
        if (e == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        // Three cases end here: a real TLS error, which asks for no event, a wait that timed out
        // and a wait that was called off. The time-out applies to each wait, not to the handshake
        // as a whole.
        if (!events || waitFor(fd, events, mSettings.connectTimeoutMs) != 1)
        {
            // A certificate failure has its own result code, which says more than the general
            // handshake error, so it is preferred in the log.
            const long verify = SSL_get_verify_result(mSession);
            ErrLog(<< "establishOutConnect: SSL_connect() fault "
                   << (verify != X509_V_OK ? X509_verify_cert_error_string(verify) : tlsErrorText().c_str()));
            freeSession();
            lock.unlock();
            TunnelSocket::close();
            return -1;
        }
    }
}

// Opens one tunnel through the proxy and returns its socket, which the caller then owns, or -1.
// The first CONNECT carries no credentials; a 407 answer then leads to NTLM if offered, otherwise
// to Basic. `target` is a server address as text, and `ntlm` reports that NTLM was tried, even if
// it failed.
int TunnelHttps::proxyExchange(const sockaddr_in& proxy, const std::string& target, bool& ntlm)
{
    int fd = connectTo(proxy);
    if (fd < 0)
    {
        ErrLog(<< "doFastConnectByProxy: Connect to proxy falut");
        return -1;
    }
    auto fail = [&fd, this](const char* message) {
        if (message)
            ErrLog(<< message);
        closeSocket(&fd);
        return -1;
    };
    // Needed when the proxy closes the connection after its 407. The descriptor may change, so a
    // TunnelAuth made earlier must not be used afterwards.
    auto reconnect = [&]() {
        closeSocket(&fd);
        fd = connectTo(proxy);
        return fd >= 0;
    };
    ntlm = false;
    auto auth = std::make_unique<TunnelAuth>(*this, fd, target, mPort, mProxyUser, mProxyPassword);
    // Credentials go out only once the proxy has asked for them.
    if (auth->sendConnect() != 0)
        return fail("Send CONNECT packet failed.");
    auto answer = auth->readAnswer("parseBasicConnectRes");
    if (!answer)
        return fail(nullptr);
    if (answer->status == 200)
    {
        InfoLog(<< connectionLine(target, mPort, mProxyHost, mProxyPort, mProxyUser, "NONE"));
        return fd;
    }
    if (answer->status != 407)
    {
        ErrLog(<< "Http Proxy Connect failed with status " << answer->status);
        return fail(nullptr);
    }
    if (mProxyUser.empty())
    {
        InfoLog(<< "Http Proxy Connect failed, Because ProxyUsername is empty."
                << "We will not trying NTLM authenticate.");
        return fail(nullptr);
    }
    // NTLM wins when both schemes are offered. If it fails, the exchange ends without falling back
    // to Basic.
    if (answer->offersNtlm)
    {
        ntlm = true;
        if (answer->closing && !reconnect())
            return fail("doFastConnectByProxy: Connect to proxy falut");
        auth = std::make_unique<TunnelAuth>(*this, fd, target, mPort, mProxyUser, mProxyPassword);
        if (auth->sendNtlmConnectReq1() != 0)
            return fail("Send NTLM Authenticate packet 1 failed.");
        answer = auth->readAnswer("parseNtlmConnectRes");
        // The first NTLM message must be answered by another 407 that carries the challenge. NTLM
        // is bound to its connection, so a proxy that closes now has ended the attempt.
        if (!answer || answer->status != 407 || answer->ntlmChallenge.empty() || answer->closing)
            return fail("Parse NTLM response packet failed.");
        if (auth->parseNtlmType2(answer->ntlmChallenge) != 0)
            return fail("parseNtlmConnectRes: parseNtlmType2 failed.");
        // Sent by the same TunnelAuth on the same socket, since that object keeps the challenge
        // just parsed.
        if (auth->sendNtlmConnectReq3() != 0)
            return fail("Send NTLM Authenticate packet 3 failed.");
        answer = auth->readAnswer("parseNtlmConnectRes");
        if (!answer || answer->status != 200)
            return fail("Parse NTLM response packet failed.");
        InfoLog(<< connectionLine(target, mPort, mProxyHost, mProxyPort, mProxyUser, "NTLM"));
        return fd;
    }
    if (answer->offersBasic)
    {
        if (answer->closing && !reconnect())
            return fail("doFastConnectByProxy: Connect to proxy falut");
        auth = std::make_unique<TunnelAuth>(*this, fd, target, mPort, mProxyUser, mProxyPassword);
        if (auth->proxyConnectWithBasicAuth() != 0)
            return fail("Send BASIC Authenticate packet failed.");
        answer = auth->readAnswer("parseBasicConnectRes");
        if (!answer || answer->status != 200)
        {
            if (answer)
                ErrLog(<< "Http Proxy Connect failed with status " << answer->status);
            return fail(nullptr);
        }
        InfoLog(<< connectionLine(target, mPort, mProxyHost, mProxyPort, mProxyUser, "BASIC"));
        return fd;
    }
    return fail("Http Proxy Connect failed: the proxy offers no scheme the client speaks");
}

// Resolves the server itself and gives the proxy addresses, not the name. On success mSocket and
// mConnectedAddress describe the open tunnel; on failure both keep their earlier values.
int TunnelHttps::connectByProxy()
{
    sockaddr_in proxy{};
    if (!net::socketAddress(mProxyHost, mProxyPort, proxy))
    {
        ErrLog(<< "doFastConnectByProxy: set Proxy Address fault");
        return -1;
    }
    std::vector<std::string> targets;
    if (isAddressLiteral(mHost))
        targets.push_back(mHost);
    else
    {
        std::vector<std::uint32_t> addresses;
        if (!TunnelDns::resolveHost(mHost, addresses))
        {
            ErrLog(<< "doFastConnectByProxy: gethostbyname fault");
            return -1;
        }
        for (std::uint32_t a : addresses)
            targets.push_back(dottedText(a));
    }

    // A single address needs no race, so the exchange runs on the calling thread.
    if (targets.size() == 1)
    {
        bool ntlm = false;
        const int fd = proxyExchange(proxy, targets.front(), ntlm);
        mNtlmMode = ntlm;
        if (fd < 0)
            return -1;
        mConnectedAddress = targets.front();
        mSocket.store(fd);
        return 0;
    }

    // Several server addresses: one proxy exchange per address at once; the
    // first tunnel that opens is kept, the others are called off and closed.
    struct Race
    {
        std::mutex mutex;
        std::atomic<bool> cancel{false};
        int winner = -1;
        int winnerSocket = -1;
        bool anyNtlm = false;
        std::vector<int> losers;
    };
    auto race = std::make_shared<Race>();
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < targets.size(); ++i)
    {
        workers.emplace_back([this, race, proxy, target = targets[i], i] {
            // Called off once another server address has won.
            TunnelSocket::cancelWaitsOfThisThread(&race->cancel);
            bool ntlm = false;
            const int fd = proxyExchange(proxy, target, ntlm);
            // Taken back before the thread ends, so that no wait setting is left pointing at the
            // race's flag.
            TunnelSocket::cancelWaitsOfThisThread(nullptr);
            std::lock_guard<std::mutex> lock(race->mutex);
            race->anyNtlm = race->anyNtlm || ntlm;
            if (fd >= 0 && race->winner < 0)
            {
                race->winner = static_cast<int>(i);
                race->winnerSocket = fd;
                race->cancel = true;
            }
            else if (fd >= 0)
                race->losers.push_back(fd);
        });
    }
    // All workers must be done before the results are read without the lock, and before this call
    // returns, because they use this object.
    for (auto& w : workers)
        w.join();
    for (int fd : race->losers)
        closeSocket(&fd);
    // True if any of the exchanges tried NTLM, not just the winning one.
    mNtlmMode = race->anyNtlm;
    if (race->winner < 0)
    {
        ErrLog(<< "doFastConnectByProxy: getFastSocketByProxy error");
        return -1;
    }
    mConnectedAddress = targets[static_cast<std::size_t>(race->winner)];
    mSocket.store(race->winnerSocket);
    return 0;
}

// Writes the whole buffer as far as TLS is concerned: partial writes are not enabled, so a
// positive result is the full length. 0 means nothing to send or a session the peer has ended, -1
// an error, a failed wait or no session.
int TunnelHttps::send(const void* data, std::size_t length)
{
    if (length == 0)
        return 0;
    SigpipeGuard guard;
    for (;;)
    {
        std::unique_lock<std::mutex> lock(mIo);
        // Tested in every pass, because close() may have freed the session while this thread was
        // waiting without the lock.
        if (!mSession)
            return -1;
        const int r = SSL_write(mSession, data, static_cast<int>(length));
        if (r > 0)
            return r;
        // Asked while the lock is still held, since the answer depends on the session's state
        // after the last call.
        const int e = SSL_get_error(mSession, r);
        const int fd = mSocket.load();
        lock.unlock();
        short events = 0;
        if (e == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else if (e == SSL_ERROR_WANT_READ)
            events = POLLIN;
        if (events)
        {
            if (waitFor(fd, events, mSettings.readTimeoutMs) != 1)
                return -1;
            // OpenSSL wants an unfinished write repeated with the same data and length, and the
            // loop does just that.
            continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN)
        {
            WarningLog(<< "SSL_write return=" << r << " errno=" << e);
            return 0;
        }
        ErrLog(<< "SSL_write return=" << r << " errno=" << e << " " << tlsErrorText());
        return -1;
    }
}

// Returns the full length, 0 when the stream ended before the first byte, or -1. A failure after
// some bytes also gives -1, without telling how many came in.
int TunnelHttps::recv(void* buffer, std::size_t length, double timeout)
{
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    // A time-out of 0.5 becomes 500 ms; zero or less selects the configured one. It applies to
    // each wait, not to the whole call.
    const int ms = timeout > 0.0 ? static_cast<int>(timeout * 1000) : mSettings.readTimeoutMs;
    // A record may carry less than asked for: read until the whole count is in.
    while (done < length)
    {
        std::unique_lock<std::mutex> lock(mIo);
        if (!mSession)
            return -1;
        // If 20 bytes are wanted and the first record holds 12, the next pass asks for the
        // remaining 8 behind them.
        const int r = SSL_read(mSession, p + done, static_cast<int>(length - done));
        if (r > 0)
        {
            done += static_cast<std::size_t>(r);
            continue;
        }
        const int e = SSL_get_error(mSession, r);
        const int fd = mSocket.load();
        lock.unlock();
        // TLS may need to write in order to read, for instance to answer a key update, so the wait
        // follows what OpenSSL asks for and not the direction of the call.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        {
            if (waitFor(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ms) != 1)
                return -1;
            continue;
        }
        // Covers the peer's TLS close as well as a bare end of stream. In the middle of a block
        // either one is an error, because the caller asked for the whole count.
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && r == 0))
            return done == 0 ? 0 : -1;
        ErrLog(<< "Got TLS read ret=" << r << " error=" << e << " " << tlsErrorText());
        return -1;
    }
    return static_cast<int>(length);
}

// Bytes already decrypted sit in the session and no longer show on the socket, so polling the
// socket alone would miss them.
bool TunnelHttps::hasPending() const
{
    std::lock_guard<std::mutex> lock(mIo);
    return mSession && SSL_pending(mSession) > 0;
}

// Throws away what can be read at the moment. It relies on a non-blocking socket: on a blocking
// one SSL_read would wait for more data instead of ending the loop.
void TunnelHttps::drainExtra()
{
    std::lock_guard<std::mutex> lock(mIo);
    if (!mSession)
        return;
    std::size_t count = 0;
    std::uint8_t scratch[512];
    for (;;)
    {
        const int r = SSL_read(mSession, scratch, sizeof scratch);
        if (r <= 0)
        {
            // An entry left in the queue would make a later SSL_get_error on this thread report a
            // failure that is not its own.
            ERR_clear_error();
            break;
        }
        count += static_cast<std::size_t>(r);
    }
    if (count)
        DebugLog(<< count << " bytes unknown extra data received!!");
}

// Can be called repeatedly, as a second call finds no session to shut down. The session goes first
// and the socket last, because the closing message still has to be written to it.
void TunnelHttps::close()
{
    {
        std::lock_guard<std::mutex> lock(mIo);
        if (mSession)
        {
            SigpipeGuard guard;
            // Sends the TLS closing message without waiting for the peer's reply.
            SSL_shutdown(mSession);
            ERR_clear_error();
        }
        freeSession();
    }
    TunnelSocket::close();
}

} // namespace VxTunnels
