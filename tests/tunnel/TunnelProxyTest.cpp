// The TLS tunnel through HTTP proxies: squid with Basic, our NTLM proxy, and a
// scripted proxy that shows what goes on the wire.

#include "NtlmProxy.h"
#include "TunnelTestSupport.h"
#include "base/Ntlm.h"
#include "tests/account/Squid.h"
#include "velmar/Tunnel/TunnelHttps.h"
#include "velmar/Tunnel/TunnelInterface.h"

#include <gtest/gtest.h>

#include <thread>

using namespace VxTunnels;
using vxtest::FakeTunnelServer;

namespace {

// Gives each test a tunnel server of its own with fresh counters, and settings that trust the CA
// which issued its certificate.
class TunnelProxy : public ::testing::Test
{
protected:
    TunnelProxy()
    {
        FakeTunnelServer::Options o;
        o.certFile = mTls.serverPem;
        mServer = std::make_unique<FakeTunnelServer>(o);
        mSettings.caFile = mTls.ca.caFile();
        // TunnelInterface takes the TLS port from the settings, whereas TunnelHttps gets it as an
        // argument.
        mSettings.tlsPort = mServer->tlsPort();
    }
    // Only sets the client up. The exchange with the proxy happens in establishConnect, which each
    // test calls and checks itself.
    TunnelHttps https(int proxyPort, const std::string& user, const std::string& password)
    {
        return TunnelHttps("127.0.0.1", mServer->tlsPort(), "127.0.0.1", static_cast<std::uint16_t>(proxyPort), user,
                           password, mSettings);
    }

    // Declared before the server, so it is destroyed after it.
    vxtest::TestTls mTls;
    std::unique_ptr<FakeTunnelServer> mServer;
    TunnelSettings mSettings;
};

TEST_F(TunnelProxy, ThroughSquidWithBasic)
{
    vxtest::Squid squid("alice", "pa55word");
    ASSERT_TRUE(squid.ready());

    // A whole session through the proxy: login and a media round.
    TunnelInterface t("vmx", "271828", "127.0.0.1", 1, "127.0.0.1", 0, "127.0.0.1",
                      static_cast<std::uint16_t>(squid.port()), "alice", "pa55word", mSettings);
    // The TCP port 1 given above plays no part here; the TLS connection goes to the port in
    // mSettings.
    ASSERT_EQ(t.connect(kConnectionTls), 0);
    EXPECT_EQ(t.connectionType(), kConnectionTls);
    EXPECT_EQ(t.serverAddress(), "127.0.0.1");
    ASSERT_EQ(t.login(), 0);
    EXPECT_NE(t.sipPort(), 0);

    auto wrong = https(squid.port(), "alice", "nope");
    EXPECT_EQ(wrong.establishConnect(), -1);
    // Without a user there is nothing to answer the proxy's demand with, so the attempt fails just
    // as a wrong password does.
    auto nobody = https(squid.port(), "", "");
    EXPECT_EQ(nobody.establishConnect(), -1);
}

TEST_F(TunnelProxy, ThroughOurNtlmProxy)
{
    vxtest::NtlmProxy proxy;
    auto h = https(proxy.port(), "alice", "s3cret");
    ASSERT_EQ(h.establishConnect(), 0);
    EXPECT_TRUE(h.ntlmMode());
    // One handshake is one negotiation followed by one authentication, and only then is the
    // CONNECT passed on. A count of 2 would mean that the client had started over.
    EXPECT_EQ(proxy.negotiations(), 1);
    EXPECT_EQ(proxy.authentications(), 1);
    EXPECT_EQ(proxy.forwarded(), 1);

    auto wrong = https(proxy.port(), "alice", "guess");
    EXPECT_EQ(wrong.establishConnect(), -1);
    EXPECT_EQ(proxy.failures(), 1);

    // A whole session through it.
    TunnelInterface t("vmx", "271828", "127.0.0.1", 1, "127.0.0.1", 0, "127.0.0.1",
                      static_cast<std::uint16_t>(proxy.port()), "alice", "s3cret", mSettings);
    ASSERT_EQ(t.connect(kConnectionTls), 0);
    ASSERT_EQ(t.login(), 0);
    EXPECT_EQ(mServer->logins(), 1);
    // The proxy counts over its whole life: the first client and this session make 2. The wrong
    // password went to failures() instead. The server saw only one login, because the first client
    // opened a tunnel and never logged in.
    EXPECT_EQ(proxy.authentications(), 2);
}

TEST_F(TunnelProxy, NtlmIsPreferredWhenBasicIsOfferedToo)
{
    vxtest::NtlmProxy::Options o;
    o.offerBasicToo = true;
    vxtest::NtlmProxy proxy(o);
    auto h = https(proxy.port(), "alice", "s3cret");
    ASSERT_EQ(h.establishConnect(), 0);
    EXPECT_EQ(proxy.authentications(), 1);
    // Basic would hand the proxy the password in plain base64, whereas NTLM only proves knowledge
    // of it. No Basic login may therefore happen, not even as a first try.
    EXPECT_EQ(proxy.basicLogins(), 0);
}

// A proxy of a few lines: answers each request from a script and keeps what
// it was sent.
class ScriptedProxy
{
public:
    explicit ScriptedProxy(std::vector<std::string> answers) : mAnswers(std::move(answers))
    {
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Loopback only, and the port stays zero so that the system picks a free one. getsockname
        // can tell which only after the bind.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        ::listen(mListen, 4);
        // Started last, because serve() uses the listening socket. Clients may connect even before
        // the thread reaches accept, since the socket already listens and queues them.
        mThread = std::thread([this] { serve(); });
    }
    ~ScriptedProxy()
    {
        ::shutdown(mListen, SHUT_RDWR);
        // The shutdown before this wakes a thread waiting in accept; closing comes after the join,
        // so that the descriptor is not reused under the thread. A connection already accepted is
        // not woken, so a client should be declared after the proxy and thus be gone first.
        mThread.join();
        ::close(mListen);
    }
    int port() const { return mPort; }
    std::vector<std::string> requests()
    {
        // Hands out a copy, as the thread may still be adding requests.
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    int connections() const { return mConnections; }

private:
    void serve()
    {
        // Counts through the script across connections, so a client that reconnects gets the next
        // answer and not the first again. The thread ends when the script is used up.
        std::size_t next = 0;
        while (next < mAnswers.size())
        {
            const int fd = ::accept(mListen, nullptr, nullptr);
            // This is how the thread ends when the proxy is destroyed with answers left over.
            if (fd < 0)
                return;
            ++mConnections;
            // Requests on this connection until the script says to close it.
            while (next < mAnswers.size())
            {
                std::string request;
                char c;
                // Reads byte by byte so as to stop exactly at the blank line and leave whatever
                // follows in the socket. A closed connection ends the loop too.
                while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
                    request.push_back(c);
                // The client closed without asking again: wait for its next connection, with the
                // script where it was.
                if (request.empty())
                    break;
                {
                    // Stored before the answer goes out, so a client that has its answer can rely
                    // on finding the request in the list.
                    std::lock_guard<std::mutex> lock(mMutex);
                    mRequests.push_back(request);
                }
                const std::string& answer = mAnswers[next++];
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                // Looks at the script's own text in exactly this spelling. Without it the
                // connection stays open for another request.
                if (answer.find("Connection: close") != std::string::npos)
                    break;
            }
            ::close(fd);
        }
    }

    std::vector<std::string> mAnswers;
    int mListen = -1;
    int mPort = 0;
    std::atomic<int> mConnections{0};
    std::mutex mMutex;
    std::vector<std::string> mRequests;
    std::thread mThread;
};

// Credentials go to a proxy only after it asked; header names and schemes are
// read in any case; an error page's body is read away before the next request.
TEST_F(TunnelProxy, CredentialsOnlyAfterTheProxyAsks)
{
    // These 25 bytes arrive before the second answer. Left unread, they would be taken for its
    // status line.
    const std::string body = "<html>who are you?</html>";
    ScriptedProxy proxy({"HTTP/1.1 407 Proxy Authentication Required\r\nproxy-authenticate: basic realm=\"x\"\r\n"
                         "CONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                         "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
    auto h = https(proxy.port(), "bob", "pw:1");
    EXPECT_EQ(h.establishConnect(), -1);
    const auto requests = proxy.requests();
    // The 403 ends the attempt: there is no third request, although a user and password are set.
    ASSERT_EQ(requests.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this tests what the
    // request begins with.
    EXPECT_EQ(requests[0].rfind("CONNECT 127.0.0.1:" + std::to_string(mServer->tlsPort()) + " HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(requests[0].find("Proxy-Authorization"), std::string::npos) << requests[0];
    // The password has a colon of its own, which goes out as it is: the user name ends at the
    // first colon.
    const std::string plain = "bob:pw:1";
    EXPECT_NE(requests[1].find("Proxy-Authorization: Basic " +
                               Velmar::Ntlm::base64(Velmar::Ntlm::Bytes(plain.begin(), plain.end())) + "\r\n"),
              std::string::npos)
        << requests[1];
    EXPECT_EQ(proxy.connections(), 1) << "a kept-alive connection is used again";
}

TEST_F(TunnelProxy, AnswersThatEndTheAttempt)
{
    struct Case
    {
        const char* what;
        std::string answer;
        std::string user;
    };
    // In the third and fourth case the proxy asks properly but the client cannot answer, for want
    // of a user or of the scheme. The last one sends a header line of 2003 characters, which must
    // end the attempt rather than be read on.
    for (const Case& c : std::vector<Case>{
             {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", "bob"},
             {"refused outright", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "bob"},
             {"asks, but no user is set", "HTTP/1.0 407 No\r\nProxy-Authenticate: NTLM\r\n\r\n", ""},
             {"asks for a scheme not spoken", "HTTP/1.1 407 No\r\nProxy-Authenticate: Digest realm=x\r\n\r\n", "bob"},
             {"over-long header line", "HTTP/1.1 407 No\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", "bob"}})
    {
        // One answer per proxy: the script is used up after the first request. The client,
        // declared after the proxy, is destroyed before it in each round.
        ScriptedProxy proxy({c.answer});
        auto h = https(proxy.port(), c.user, "pw");
        EXPECT_EQ(h.establishConnect(), -1) << c.what;
    }
}

} // namespace
