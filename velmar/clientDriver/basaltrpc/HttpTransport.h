#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <stdsoap2.h>

namespace Velmar {

// The state of one NTLM exchange (exists only while it runs).
struct NtlmState
{
    int mode = 0; // 0 CONNECT, 1 POST
};

// Lets another thread end the transfer a context is blocked in: the transport
// reports each socket it opens and closes here, and abort() shuts the open one
// down, which makes a blocked send or receive return at once. Once aborted, no
// new connection is made.
class SocketGuard
{
public:
    void opened(int fd);
    void closing(int fd);
    void abort();
    bool aborted() const;

private:
    mutable std::mutex mMutex;
    int mFd = -1;
    bool mAborted = false;
};

// The program's additions to a SOAP context's HTTP transport: the HTTP proxy
// and its authentication, and the exact request header the service expects.
// Kept in a plug-in of the context, so they live and die with it.
struct HttpTransportFields
{
    static constexpr std::size_t kFieldSize = 256;

    char proxyHost[kFieldSize] = {}; // empty: no proxy
    int proxyPort = 8080;
    char proxyUser[kFieldSize] = {}; // empty: no proxy authentication
    char proxyPassword[kFieldSize] = {};
    int ntlmOffered = 0;   // a Proxy-Authenticate header offered NTLM
    int resendEnabled = 1; // a refused plain-HTTP request may be sent again
    int basicOffered = 0;  // a Proxy-Authenticate header offered Basic
    NtlmState* ntlmState = nullptr;

    // How the CONNECT requests of this context authenticate, once the proxy
    // has asked: 0 not yet, 1 Basic, 2 NTLM.
    int connectAuth = 0;
    // The request that got the current answer carried Basic credentials.
    bool basicSent = false;
    // Inside the runtime's CONNECT (its answer is the connect step's business).
    bool inConnect = false;
    // The last answer's NTLM challenge (base64), and whether the proxy said it
    // closes the connection after it.
    std::string ntlmChallenge;
    bool peerClosing = false;
    // The endpoint of the request being sent.
    std::string requestEndpoint;

    // Bytes of the request being sent, kept so that a request the proxy
    // refused can be sent again with credentials.
    std::string sentRequest;
    bool capturing = false;
    // Set while the transport is inside an exchange with the proxy.
    bool inExchange = false;
    std::shared_ptr<SocketGuard> guard;

    // The runtime's own routines that ours wrap.
    decltype(soap::fpost) origPost = nullptr;
    decltype(soap::fparsehdr) origParseHdr = nullptr;
    decltype(soap::fparse) origParse = nullptr;
    decltype(soap::fopen) origOpen = nullptr;
    decltype(soap::fsend) origSend = nullptr;
    decltype(soap::fclosesocket) origCloseSocket = nullptr;
};

// Installs the transport into a context (once, right after it was made).
// False when the plug-in could not be registered.
bool installHttpTransport(struct soap* soap);

// The transport fields of a context; null when the transport is not installed.
HttpTransportFields* httpTransport(struct soap* soap);

// Sets the proxy fields (host empty: connect directly). Values longer than the
// fields are refused (false) and leave the fields as they were.
bool setTransportProxy(struct soap* soap, const std::string& host, int port, const std::string& user,
                       const std::string& password);

} // namespace Velmar
