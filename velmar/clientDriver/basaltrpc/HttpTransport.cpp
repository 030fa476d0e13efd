/*
 * Hooks a gSOAP context so that its requests can pass through an HTTP proxy and be cut short from
 * another thread. Registering the plug-in saves the runtime's callbacks and puts wrappers in their
 * place, which share one HttpTransportFields found by lookup. For a request, the runtime opens a
 * socket through the guarded open, has the header written, and sends bytes through the capturing
 * send, whose copy lets the proxy code repeat a refused POST. The plug-in must be installed before
 * proxy settings can be stored.
 */
#include "velmar/clientDriver/basaltrpc/HttpTransport.h"

#include "velmar/clientDriver/basaltrpc/ProxyAuth.h"

#include <sys/socket.h>

#include <cstring>
#include <string>

namespace Velmar {

namespace {

const char kPluginId[] = "vemvox-http-transport";

bool startsWith(const char* s, const char* prefix)
{
    return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool isTlsEndpoint(const char* endpoint)
{
    return startsWith(endpoint, "https:");
}

int sendHeader(struct soap* soap, const char* key, const char* value)
{
    return soap->fposthdr(soap, key, value);
}

// The port is left out only when it is 80, so host "h" gives "h" for 80 but "h:443" for 443, even
// on a TLS endpoint.
std::string hostField(const char* host, int port)
{
    std::string s(host ? host : "");
    if (port != 80)
        s += ":" + std::to_string(port);
    return s;
}

// The request header writer. Writes the request line and headers of every SOAP
// request and of the CONNECT that opens a tunnel through a proxy.
int writeRequestHeader(struct soap* soap, const char* endpoint, const char* host, int port, const char* path,
                       const char* action, ULONG64 count)
{
    HttpTransportFields* f = httpTransport(soap);
    if (soap->status == SOAP_CONNECT)
        return proxyWriteConnect(soap, *f, host, port);
    if (!startsWith(endpoint, "http:") && !startsWith(endpoint, "https:") && !startsWith(endpoint, "httpg:"))
        return SOAP_OK;

    // A TLS endpoint counts as direct here: its tunnel is already open, so the request line
    // carries just the path and no proxy credentials are added.
    const bool viaProxy = f->proxyHost[0] != '\0' && !isTlsEndpoint(endpoint);
    std::string line = "POST ";
    if (viaProxy)
        line += endpoint;
    else
    {
        line += "/";
        // One leading slash is skipped because one was just written: "/a" and "a" both give "/a",
        // and a null path gives "/".
        line += (path && *path == '/') ? path + 1 : (path ? path : "");
    }
    line += " HTTP/1.1";

    // A new request starts: keep its bytes from here on.
    f->sentRequest.clear();
    // Kept for reconnect(), which may have to open a new proxy connection for this request after a
    // refusal.
    f->requestEndpoint = endpoint;
    f->capturing = viaProxy && f->resendEnabled;

    const std::string hostValue = hostField(host, port);
    const std::string length = std::to_string(static_cast<unsigned long long>(count));
    const std::string soapAction = std::string("\"") + (action ? action : "") + "\"";
    // A null value makes the runtime write the key alone as a line; null for both, as at the end,
    // writes the empty line that closes the header.
    int err = sendHeader(soap, line.c_str(), nullptr);
    if (!err)
        err = sendHeader(soap, "Host", hostValue.c_str());
    if (!err)
        err = sendHeader(soap, "User-Agent", "gSOAP/2.8");
    if (!err)
        err = sendHeader(soap, "Content-Type", "text/xml; charset=utf-8");
    if (!err)
        err = sendHeader(soap, "Content-Length", length.c_str());
    if (!err)
        err = sendHeader(soap, "Connection", soap->keep_alive ? "keep-alive" : "close");
    if (!err)
        err = sendHeader(soap, "SOAPAction", soapAction.c_str());
    if (!err && viaProxy)
        err = proxyWriteAuthorization(soap, *f);
    if (!err)
        err = sendHeader(soap, nullptr, nullptr);
    return err;
}

// The runtime ends every message with a line break after the envelope; the
// service's messages end with the envelope's end tag.
int dropEnvelopeTrailer(struct soap* soap, const char** s, size_t* n)
{
    if (soap->part == SOAP_END_BODY && *n == 2 && (*s)[0] == '\r' && (*s)[1] == '\n')
        *n = 0;
    return SOAP_OK;
}

int sendCapturing(struct soap* soap, const char* data, size_t n)
{
    HttpTransportFields* f = httpTransport(soap);
    // Repeats after a refusal go straight to origSend, so they are not appended here and both NTLM
    // steps start from the same original bytes.
    if (f->capturing)
        f->sentRequest.append(data, n);
    return f->origSend(soap, data, n);
}

SOAP_SOCKET openGuarded(struct soap* soap, const char* endpoint, const char* host, int port)
{
    HttpTransportFields* f = httpTransport(soap);
    if (f->guard && f->guard->aborted())
    {
        soap_set_receiver_error(soap, "connection aborted", "the client is shutting down", SOAP_TCP_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    SOAP_SOCKET s = proxyOpen(soap, *f, endpoint, host, port);
    // An abort may arrive while the connect is running, after the check above; opened() then shuts
    // the new socket down.
    if (soap_valid_socket(s) && f->guard)
        f->guard->opened(s);
    return s;
}

int closeGuarded(struct soap* soap, SOAP_SOCKET s)
{
    HttpTransportFields* f = httpTransport(soap);
    // Reported before the real close, so that abort() cannot hit a descriptor number the system
    // has already given to something else.
    if (f->guard)
        f->guard->closing(s);
    return f->origCloseSocket(soap, s);
}

void deletePlugin(struct soap*, struct soap_plugin* p)
{
    delete static_cast<HttpTransportFields*>(p->data);
    p->data = nullptr;
}

int createPlugin(struct soap* soap, struct soap_plugin* p, void*)
{
    auto* f = new HttpTransportFields;
    // The originals must be saved before the assignments below, or the wrappers would call
    // themselves.
    f->origPost = soap->fpost;
    f->origParseHdr = soap->fparsehdr;
    f->origParse = soap->fparse;
    f->origOpen = soap->fopen;
    f->origSend = soap->fsend;
    f->origCloseSocket = soap->fclosesocket;
    p->id = kPluginId;
    p->data = f;
    p->fdelete = deletePlugin;
    p->fcopy = nullptr; // contexts of this program are never copied

    soap->fpost = writeRequestHeader;
    soap->fparsehdr = proxyParseHeader;
    soap->fparse = proxyParse;
    soap->fopen = openGuarded;
    soap->fsend = sendCapturing;
    soap->fclosesocket = closeGuarded;
    soap->ffiltersend = dropEnvelopeTrailer;
    return SOAP_OK;
}

bool fits(const std::string& s)
{
    // Strictly less, to leave room for the terminating null: 255 characters fit, 256 do not.
    return s.size() < HttpTransportFields::kFieldSize;
}

} // namespace

void SocketGuard::opened(int fd)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFd = fd;
    if (mAborted)
        ::shutdown(fd, SHUT_RDWR);
}

void SocketGuard::closing(int fd)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFd == fd)
        mFd = -1;
}

void SocketGuard::abort()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAborted = true;
    // Shuts down without closing: the context still owns the descriptor and closes it itself. The
    // lock held here makes closing() wait, so the number stays valid during the call.
    if (mFd >= 0)
        ::shutdown(mFd, SHUT_RDWR);
}

bool SocketGuard::aborted() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAborted;
}

bool installHttpTransport(struct soap* soap)
{
    // A second registration would save the wrappers as the originals, so a repeated call just
    // succeeds.
    if (httpTransport(soap))
        return true;
    return soap_register_plugin(soap, createPlugin) == SOAP_OK;
}

HttpTransportFields* httpTransport(struct soap* soap)
{
    return static_cast<HttpTransportFields*>(soap_lookup_plugin(soap, kPluginId));
}

bool setTransportProxy(struct soap* soap, const std::string& host, int port, const std::string& user,
                       const std::string& password)
{
    HttpTransportFields* f = httpTransport(soap);
    // All lengths are checked before anything is written, so a refusal leaves no half-changed
    // settings.
    if (!f || !fits(host) || !fits(user) || !fits(password))
        return false;
    const bool changed = host != f->proxyHost || port != f->proxyPort || user != f->proxyUser
                         || password != f->proxyPassword;
    // Setting the same values again keeps the open connection and what the proxy has already asked
    // for.
    if (!changed)
        return true;
    if (host.empty())
    {
        f->proxyHost[0] = f->proxyUser[0] = f->proxyPassword[0] = '\0';
        f->proxyPort = 0;
        soap->proxy_host = nullptr;
        soap->proxy_port = 0;
    }
    else
    {
        std::memcpy(f->proxyHost, host.c_str(), host.size() + 1);
        std::memcpy(f->proxyUser, user.c_str(), user.size() + 1);
        std::memcpy(f->proxyPassword, password.c_str(), password.size() + 1);
        f->proxyPort = port;
        // The runtime connects to the proxy and opens tunnels through it; the
        // request line, the credentials and the NTLM exchange are ours.
        soap->proxy_host = f->proxyHost;
        soap->proxy_port = port;
    }
    // Another proxy: what the old one asked for no longer holds, and a kept
    // connection leads to the wrong place.
    f->ntlmOffered = 0;
    f->basicOffered = 0;
    // proxyOpen() clears this when it opens a tunnel, so it has to be set again here.
    f->resendEnabled = 1;
    // proxyOpen() repeats a refused CONNECT with credentials only while this is 0.
    f->connectAuth = 0;
    if (soap_valid_socket(soap->socket))
        soap_force_closesock(soap);
    return true;
}

} // namespace Velmar
