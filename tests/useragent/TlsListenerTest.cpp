// Cases where the SIP stack itself leaks (the state of an accepted TLS
// connection), which the leak checker can only attribute with full stack walks
// (see CMakeLists.txt): the TLS transport's material and handshake.

#include "tests/useragent/AgentSupport.h"

#include "TestCa.h"
#include "velmar/useragent/sip/TlsFolder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

using namespace vxtest;

namespace Sip = Velmar::Sip;

namespace {

class TlsListenerTest : public ::testing::Test
{
protected:
    TlsFolderScope tls;
};

TEST_F(TlsListenerTest, MissingMaterialIsMadeAndTheListenerHandshakes)
{
    RecordingAgent agent(RecordingAgent::Args{});
    const std::string folder = tls.path() + "/tls";
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/agent.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Velmar::Sip::checkTlsFolder(folder), "");

    // The TLS transport answers a handshake with that certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, (folder + "/agent.pem").c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(agent.tlsPort()));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
    EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    agent.pumpUntil([] { return false; }, 300);
}

// --- the system's authorities -----------------------------------------------------------

namespace fs = std::filesystem;

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The PEM certificates of a file, each parsed back to its DER bytes.
std::vector<std::string> certificatesIn(const std::string& path)
{
    std::vector<std::string> out;
    BIO* in = BIO_new_file(path.c_str(), "r");
    while (in)
    {
        X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        if (!x)
            break;
        unsigned char* der = nullptr;
        int n = i2d_X509(x, &der);
        out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);
        X509_free(x);
    }
    BIO_free(in);
    ERR_clear_error();
    return out;
}

std::string subjectHash(const std::string& pemPath)
{
    BIO* in = BIO_new_file(pemPath.c_str(), "r");
    X509* x = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    char name[16] = {};
    if (x)
        std::snprintf(name, sizeof name, "%08lx", X509_subject_name_hash(x));
    X509_free(x);
    BIO_free(in);
    return name;
}

// A stand-in for the system's hashed certificate folder (SSL_CERT_DIR, which
// OpenSSL reads in place of the built-in folder), and authorities to put in it.
class SystemAuthoritiesTest : public ::testing::Test
{
protected:
    SystemAuthoritiesTest() : caA(work.path(), "a"), caB(work.path(), "b")
    {
        fs::create_directories(system());
        if (const char* old = std::getenv("SSL_CERT_DIR"))
            mOld = old;
        ::setenv("SSL_CERT_DIR", system().c_str(), 1);
    }
    ~SystemAuthoritiesTest() override
    {
        if (mOld)
            ::setenv("SSL_CERT_DIR", mOld->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_DIR");
    }

    std::string system() const { return work.path() + "/system"; }
    std::string folder() const { return work.path() + "/tls"; }

    // Puts an authority in the system folder as the system's rehash does.
    std::string install(const vxtest::TestCa& ca)
    {
        const std::string name = subjectHash(ca.caFile()) + ".0";
        fs::copy_file(ca.caFile(), system() + "/" + name, fs::copy_options::overwrite_existing);
        return name;
    }

    TempDir work;
    vxtest::TestCa caA, caB;

private:
    std::optional<std::string> mOld;
};

TEST_F(SystemAuthoritiesTest, FolderLinksTheSystemsAuthoritiesAndFollowsTheirChanges)
{
    const std::string a = install(caA);
    ASSERT_EQ(Sip::prepareTlsFolder(folder()), "");
    EXPECT_EQ(Sip::checkTlsFolder(folder()), "");

    // The file the stack parses at start holds only the agent's own certificate.
    const auto own = certificatesIn(folder() + "/agent.pem");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(certificatesIn(folder() + "/cafile.pem"), own);
    ASSERT_TRUE(fs::is_symlink(folder() + "/" + a));
    EXPECT_EQ(fs::read_symlink(folder() + "/" + a).string(), system() + "/" + a);

    // A file of the user's own under the same hash keeps its number; ours moves
    // up. A new system authority is linked, a withdrawn one unlinked.
    const std::string mine = "user's own, not a link";
    fs::remove(folder() + "/" + a);
    writeAll(folder() + "/" + a, mine);
    const std::string b = install(caB);
    ASSERT_EQ(Sip::prepareTlsFolder(folder()), "");
    EXPECT_EQ(readAll(folder() + "/" + a), mine);
    const std::string aMoved = a.substr(0, 8) + ".1";
    ASSERT_TRUE(fs::is_symlink(folder() + "/" + aMoved));
    EXPECT_EQ(fs::read_symlink(folder() + "/" + aMoved).string(), system() + "/" + a);
    EXPECT_TRUE(fs::is_symlink(folder() + "/" + b));

    fs::remove(system() + "/" + b);
    ASSERT_EQ(Sip::prepareTlsFolder(folder()), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() + "/" + b)));
    EXPECT_TRUE(fs::is_symlink(folder() + "/" + aMoved));
}

TEST_F(SystemAuthoritiesTest, OnlyACopyOfTheSystemBundleIsReplaced)
{
    install(caA);
    ASSERT_EQ(Sip::prepareTlsFolder(folder()), "");
    const auto own = certificatesIn(folder() + "/agent.pem");

    // A trust list the user chose stays as it is.
    writeAll(folder() + "/cafile.pem", readAll(caB.caFile()));
    ASSERT_EQ(Sip::prepareTlsFolder(folder()), "");
    EXPECT_EQ(readAll(folder() + "/cafile.pem"), readAll(caB.caFile()));

    // A copy of the system's bundle, as the program wrote it before, gives way.
    std::string bundle;
    for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"})
        if (bundle.empty())
            bundle = readAll(path);
    if (bundle.empty())
        GTEST_SKIP() << "this machine has no bundle of authorities";
    writeAll(folder() + "/cafile.pem", bundle);
    ASSERT_EQ(Sip::prepareTlsFolder(folder()), "");
    EXPECT_EQ(certificatesIn(folder() + "/cafile.pem"), own);
}

// A TLS server on loopback that reports whether a SIP request came through.
class TlsPeer
{
public:
    explicit TlsPeer(const std::string& pem)
    {
        mCtx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(mCtx, pem.c_str());
        SSL_CTX_use_PrivateKey_file(mCtx, pem.c_str(), SSL_FILETYPE_PEM);
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ::bind(mListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(mListen, 4);
        socklen_t len = sizeof sa;
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&sa), &len);
        mPort = ntohs(sa.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    ~TlsPeer()
    {
        mStop = true;
        mThread.join();
        ::close(mListen);
        SSL_CTX_free(mCtx);
    }
    int port() const { return mPort; }
    bool requestArrived() const { return mRequest; }
    bool handshakeEnded() const { return mEnded; }

private:
    void serve()
    {
        while (!mStop)
        {
            pollfd p{mListen, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            SSL* ssl = SSL_new(mCtx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1)
            {
                std::string got;
                char buf[4096];
                int n = 0;
                while (!mStop && got.find("\r\n\r\n") == std::string::npos &&
                       (n = SSL_read(ssl, buf, sizeof buf)) > 0)
                    got.append(buf, static_cast<std::size_t>(n));
                if (got.rfind("MESSAGE ", 0) == 0)
                    mRequest = true;
            }
            ERR_clear_error();
            mEnded = true;
            SSL_free(ssl);
            ::close(fd);
        }
    }

    SSL_CTX* mCtx = nullptr;
    int mListen = -1;
    int mPort = 0;
    std::thread mThread;
    std::atomic<bool> mStop{false}, mRequest{false}, mEnded{false};
};

// The agent verifies a TLS peer against the system's authorities, found
// through the links at the moment of the handshake, exactly as when they
// were all loaded at start: a peer of a linked authority gets the request,
// one of an authority the system does not hold gets nothing.
TEST_F(SystemAuthoritiesTest, PeersAreVerifiedAgainstTheLinkedAuthorities)
{
    for (bool trusted : {true, false})
    {
        SCOPED_TRACE(trusted ? "issuer in the system folder" : "issuer unknown");
        TempDir agentHome;
        fs::remove_all(system());
        fs::create_directories(system());
        install(trusted ? caA : caB);
        TlsPeer peer(caA.issueServer("peer", {"localhost"}, {"127.0.0.1"}));
        {
            TlsFolderScope scope;
            Velmar::UserAgent::setTlsFolder(agentHome.path() + "/tls");
            RecordingAgent agent(RecordingAgent::Args{});
            agent.sendMessage("sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ";transport=tls", "hello");
            // Either way the handshake ends: with the request, or refused.
            EXPECT_TRUE(agent.pumpUntil([&] { return peer.requestArrived() || peer.handshakeEnded(); }, 15000));
            agent.pumpUntil([&] { return peer.requestArrived(); }, trusted ? 15000 : 300);
            EXPECT_EQ(peer.requestArrived(), trusted);
        }
    }
}

} // namespace
