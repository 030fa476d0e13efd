// Cases where the SIP stack itself leaks (the state of an accepted TLS
// connection), which the leak checker can only attribute with full stack walks
// (see CMakeLists.txt): the TLS transport's material and handshake.

#include "tests/useragent/AgentSupport.h"

#include "velmar/useragent/sip/TlsFolder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace
