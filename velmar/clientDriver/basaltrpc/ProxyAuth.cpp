// Reaching the account service through an HTTP proxy.
//
// Requests to a plain-HTTP endpoint go to the proxy with the whole address in
// the request line; a TLS endpoint is reached through a CONNECT tunnel, opened
// by the runtime. Credentials are sent only once the proxy has asked for them
// (a 407 with Proxy-Authenticate): NTLM when the proxy offers it, else Basic.
// A refused POST is sent again on the spot with the credentials (for NTLM: the
// type 1 then the type 3 message on one connection); a refused CONNECT is
// repeated on a new connection, the NTLM exchange then running on it before
// the tunnel opens.

#include "velmar/clientDriver/basaltrpc/ProxyAuth.h"

#include "base/Ntlm.h"

#include <cstring>
#include <string>

namespace Velmar {

namespace {

enum ConnectAuth
{
    kConnectNone = 0,
    kConnectBasic = 1,
    kConnectNtlm = 2,
};

constexpr std::size_t kMaxAnswerHeader = 16384;

bool hasUser(const HttpTransportFields& f)
{
    return f.proxyUser[0] != '\0';
}

// Basic credentials go out only while user name and password stay short.
bool basicFits(const HttpTransportFields& f)
{
    return std::strlen(f.proxyUser) + std::strlen(f.proxyPassword) < 761;
}

std::string basicValue(const HttpTransportFields& f)
{
    const std::string plain = std::string(f.proxyUser) + ":" + f.proxyPassword;
    return "Basic " + Ntlm::base64(Ntlm::Bytes(plain.begin(), plain.end()));
}

std::string ntlmValue(const Ntlm::Bytes& message)
{
    return "NTLM " + Ntlm::base64(message);
}

bool startsWith(const char* s, const char* prefix)
{
    return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool startsWithNoCase(const std::string& s, const char* prefix)
{
    return soap_tag_cmp(s.substr(0, std::strlen(prefix)).c_str(), prefix) == 0;
}

int sendRaw(struct soap* soap, HttpTransportFields& f, const std::string& bytes)
{
    return f.origSend(soap, bytes.data(), bytes.size());
}

// Reads and drops the body of the answer just parsed, so that the next answer
// on the connection starts where it should.
int drainBody(struct soap* soap)
{
    if ((soap->imode & SOAP_IO) == SOAP_IO_CHUNK)
    {
        for (;;)
        {
            std::string line;
            for (soap_wchar c; (c = soap_getchar(soap)) != '\n';)
            {
                if (static_cast<int>(c) == EOF)
                    return soap->error = SOAP_EOF;
                if (line.size() < 256)
                    line.push_back(static_cast<char>(c));
            }
            const unsigned long size = std::strtoul(line.c_str(), nullptr, 16);
            if (size == 0)
                break;
            for (unsigned long i = 0; i < size + 2; ++i) // the chunk and its CRLF
                if (static_cast<int>(soap_getchar(soap)) == EOF)
                    return soap->error = SOAP_EOF;
        }
        // Trailer lines up to the empty one.
        for (;;)
        {
            std::size_t n = 0;
            for (soap_wchar c; (c = soap_getchar(soap)) != '\n'; ++n)
                if (static_cast<int>(c) == EOF)
                    return soap->error = SOAP_EOF;
            if (n <= 1)
                break;
        }
        return SOAP_OK;
    }
    for (ULONG64 i = 0; i < soap->length; ++i)
        if (static_cast<int>(soap_getchar(soap)) == EOF)
            return soap->error = SOAP_EOF;
    return SOAP_OK;
}

bool answerIsHttp10(struct soap* soap)
{
    return std::strncmp(soap->msgbuf, "HTTP/1.0", 8) == 0;
}

// A new connection to the proxy for the request being sent.
int reconnect(struct soap* soap, HttpTransportFields& f)
{
    if (soap_valid_socket(soap->socket))
        soap->fclosesocket(soap, soap->socket);
    soap->socket = SOAP_INVALID_SOCKET;
    soap->bufidx = soap->buflen = 0;
    soap->ahead = 0;
    if (f.guard && f.guard->aborted())
        return soap->error = SOAP_TCP_ERROR;
    const SOAP_SOCKET s = f.origOpen(soap, f.requestEndpoint.c_str(), soap->host, soap->port);
    if (!soap_valid_socket(s))
        return soap->error ? soap->error : (soap->error = SOAP_TCP_ERROR);
    soap->socket = s;
    if (f.guard)
        f.guard->opened(s);
    return SOAP_OK;
}

// Sends the kept request again with other proxy credentials.
int resend(struct soap* soap, HttpTransportFields& f, const std::string& authorization)
{
    const std::string::size_type end = f.sentRequest.find("\r\n\r\n");
    if (end == std::string::npos)
        return soap->error = SOAP_EOF;
    const std::string head = f.sentRequest.substr(0, end + 2);
    std::string out;
    for (std::string::size_type at = 0; at < head.size();)
    {
        const std::string::size_type eol = head.find("\r\n", at);
        const std::string line = head.substr(at, eol - at);
        at = eol + 2;
        if (startsWithNoCase(line, "Proxy-Authorization:") || startsWithNoCase(line, "Proxy-Connection:"))
            continue;
        if (startsWithNoCase(line, "Connection:"))
        {
            // The exchange needs the connection for its next step.
            out += "Connection: keep-alive\r\n";
            continue;
        }
        out += line + "\r\n";
    }
    out += "Proxy-Authorization: " + authorization + "\r\n";
    out += "Proxy-Connection: Keep-Alive\r\n\r\n";
    out.append(f.sentRequest, end + 4, std::string::npos);
    return sendRaw(soap, f, out);
}

// Parses the next answer on the connection as the runtime does.
int parseNext(struct soap* soap, HttpTransportFields& f, soap_mode imode)
{
    soap->imode = imode;
    soap->length = 0;
    f.ntlmChallenge.clear();
    f.peerClosing = false;
    return f.origParse(soap);
}

// Gets the connection ready for the next request of an exchange.
int nextRequestReady(struct soap* soap, HttpTransportFields& f, bool mayReconnect)
{
    const bool closing = f.peerClosing || answerIsHttp10(soap);
    if (!closing)
        return drainBody(soap);
    if (!mayReconnect)
        return soap->error = 407;
    return reconnect(soap, f);
}

// A POST the proxy refused, answered with credentials on the same connection.
int postBasic(struct soap* soap, HttpTransportFields& f, soap_mode imode)
{
    if (nextRequestReady(soap, f, true) || resend(soap, f, basicValue(f)))
        return soap->error;
    f.basicSent = true;
    return parseNext(soap, f, imode);
}

int postNtlm(struct soap* soap, HttpTransportFields& f, soap_mode imode)
{
    NtlmState state;
    state.mode = 1;
    f.ntlmState = &state;
    struct Done
    {
        HttpTransportFields& f;
        ~Done() { f.ntlmState = nullptr; }
    } done{f};

    if (nextRequestReady(soap, f, true) || resend(soap, f, ntlmValue(Ntlm::negotiateMessage())))
        return soap->error;
    int err = parseNext(soap, f, imode);
    if (err == SOAP_OK)
        return SOAP_OK; // the proxy let the request through already
    if (err != 407 || f.ntlmChallenge.empty())
        return err; // not a challenge: the exchange ends here
    const auto decoded = Ntlm::unbase64(f.ntlmChallenge);
    const auto challenge = decoded ? Ntlm::parseChallenge(*decoded) : std::nullopt;
    if (!challenge)
    {
        soap_set_receiver_error(soap, "NTLM", "unusable NTLM challenge from the proxy", SOAP_EOF);
        return soap->error = SOAP_EOF;
    }
    const Ntlm::Bytes type3 = Ntlm::authenticateMessage(*challenge, f.proxyUser, f.proxyPassword);
    if (type3.empty())
    {
        soap_set_receiver_error(soap, "NTLM", "cannot compute the NTLM response", SOAP_EOF);
        return soap->error = SOAP_EOF;
    }
    if (nextRequestReady(soap, f, false) || resend(soap, f, ntlmValue(type3)))
        return soap->error;
    return parseNext(soap, f, imode);
}

// One answer read straight from the socket, while the runtime is between
// requests (inside the CONNECT writer).
struct RawAnswer
{
    int status = 0;
    std::string ntlmChallenge;
    bool closing = false;
};

int readRawAnswer(struct soap* soap, HttpTransportFields& f, RawAnswer& answer)
{
    std::string data;
    char buf[1024];
    std::string::size_type end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos)
    {
        if (data.size() > kMaxAnswerHeader)
            return soap->error = 414;
        const size_t n = soap->frecv(soap, buf, sizeof buf);
        if (n == 0)
            return soap->error = SOAP_EOF;
        data.append(buf, n);
    }
    std::size_t length = 0;
    std::string::size_type at = 0;
    bool first = true;
    while (at < end)
    {
        const std::string::size_type eol = data.find("\r\n", at);
        const std::string line = data.substr(at, eol - at);
        at = eol + 2;
        if (first)
        {
            first = false;
            if (!startsWith(line.c_str(), "HTTP/1.0 ") && !startsWith(line.c_str(), "HTTP/1.1 "))
                return soap->error = SOAP_EOF;
            answer.status = std::atoi(line.c_str() + 9);
            answer.closing = startsWith(line.c_str(), "HTTP/1.0");
            continue;
        }
        if (startsWith(line.c_str(), "Proxy-Authenticate: NTLM "))
            answer.ntlmChallenge = line.substr(25);
        else if (startsWithNoCase(line, "Content-Length:"))
            length = std::strtoul(line.c_str() + 15, nullptr, 10);
        else if ((startsWithNoCase(line, "Connection:") || startsWithNoCase(line, "Proxy-Connection:"))
                 && line.find("lose") != std::string::npos)
            answer.closing = true;
        else if (startsWithNoCase(line, "Proxy-Authenticate: Basic"))
            f.basicOffered = 1;
    }
    if (length > 1 << 20)
        return soap->error = SOAP_EOF;
    while (data.size() < end + 4 + length)
    {
        const size_t n = soap->frecv(soap, buf, sizeof buf);
        if (n == 0)
            return soap->error = SOAP_EOF;
        data.append(buf, n);
    }
    return SOAP_OK;
}

std::string connectLine(const char* host, int port)
{
    return "CONNECT " + std::string(host) + ":" + std::to_string(port) + " HTTP/1.1";
}

// The first step of the NTLM exchange for a tunnel: the type 1 message and its
// challenge, on the connection the runtime is about to send the CONNECT on.
// Gives the type 3 message that this CONNECT then carries.
int connectNegotiate(struct soap* soap, HttpTransportFields& f, const char* host, int port, Ntlm::Bytes& type3)
{
    const std::string hostPort = std::string(host) + ":" + std::to_string(port);
    const std::string request = connectLine(host, port) + "\r\nHost: " + hostPort
                                + "\r\nProxy-Authorization: " + ntlmValue(Ntlm::negotiateMessage())
                                + "\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n";
    if (sendRaw(soap, f, request))
        return soap->error;
    RawAnswer answer;
    if (readRawAnswer(soap, f, answer))
        return soap->error;
    if (answer.status != 407 || answer.ntlmChallenge.empty() || answer.closing)
    {
        // A tunnel opened without authentication, or no challenge to answer.
        soap_set_receiver_error(soap, "HTTP proxy", "the proxy did not answer the NTLM negotiation", 407);
        return soap->error = 407;
    }
    const auto decoded = Ntlm::unbase64(answer.ntlmChallenge);
    const auto challenge = decoded ? Ntlm::parseChallenge(*decoded) : std::nullopt;
    if (!challenge)
    {
        soap_set_receiver_error(soap, "NTLM", "unusable NTLM challenge from the proxy", SOAP_EOF);
        return soap->error = SOAP_EOF;
    }
    type3 = Ntlm::authenticateMessage(*challenge, f.proxyUser, f.proxyPassword);
    if (type3.empty())
    {
        soap_set_receiver_error(soap, "NTLM", "cannot compute the NTLM response", SOAP_EOF);
        return soap->error = SOAP_EOF;
    }
    return SOAP_OK;
}

struct ContextState
{
    explicit ContextState(struct soap* soap)
        : imode(soap->imode), omode(soap->omode), mode(soap->mode), status(soap->status),
          keepAlive(soap->keep_alive)
    {
    }
    void restore(struct soap* soap) const
    {
        soap->imode = imode;
        soap->omode = omode;
        soap->mode = mode;
        soap->status = status;
        soap->keep_alive = keepAlive;
    }
    soap_mode imode, omode, mode;
    int status;
    int keepAlive;
};

// What is left in the receive buffer belongs to a connection that is gone.
void forgetInput(struct soap* soap)
{
    soap->bufidx = soap->buflen = 0;
    soap->ahead = 0;
}

} // namespace

int proxyWriteConnect(struct soap* soap, HttpTransportFields& f, const char* host, int port)
{
    f.inConnect = true;
    std::string authorization;
    if (hasUser(f) && f.connectAuth == kConnectNtlm)
    {
        NtlmState state;
        f.ntlmState = &state;
        Ntlm::Bytes type3;
        const int err = connectNegotiate(soap, f, host, port, type3);
        f.ntlmState = nullptr;
        if (err)
            return err;
        authorization = ntlmValue(type3);
    }
    else if (hasUser(f) && f.connectAuth == kConnectBasic && basicFits(f))
        authorization = basicValue(f);

    const std::string line = connectLine(host, port);
    const std::string hostPort = std::string(host) + ":" + std::to_string(port);
    int err = soap->fposthdr(soap, line.c_str(), nullptr);
    if (!err)
        err = soap->fposthdr(soap, "Host", hostPort.c_str());
    if (!err && !authorization.empty())
        err = soap->fposthdr(soap, "Proxy-Authorization", authorization.c_str());
    if (!err)
        err = soap->fposthdr(soap, "Proxy-Connection", "Keep-Alive");
    if (!err)
        err = soap->fposthdr(soap, "Content-Length", "0");
    if (!err)
        err = soap->fposthdr(soap, nullptr, nullptr);
    return err;
}

int proxyWriteAuthorization(struct soap* soap, HttpTransportFields& f)
{
    f.basicSent = false;
    if (!hasUser(f) || !f.basicOffered || f.ntlmOffered || !basicFits(f))
        return SOAP_OK;
    f.basicSent = true;
    return soap->fposthdr(soap, "Proxy-Authorization", basicValue(f).c_str());
}

int proxyParseHeader(struct soap* soap, const char* key, const char* value)
{
    HttpTransportFields* f = httpTransport(soap);
    if (key && value && std::strncmp(key, "Proxy-Authenticate", 18) == 0)
    {
        if (std::strncmp(value, "NTLM", 4) == 0)
        {
            f->ntlmOffered = 1;
            f->ntlmChallenge = value[4] == ' ' ? value + 5 : "";
        }
        else if (std::strncmp(value, "Basic", 5) == 0)
            f->basicOffered = 1;
    }
    if (key && value && (!soap_tag_cmp(key, "Connection") || !soap_tag_cmp(key, "Proxy-Connection"))
        && !soap_tag_cmp(value, "close"))
        f->peerClosing = true;
    return f->origParseHdr(soap, key, value);
}

int proxyParse(struct soap* soap)
{
    HttpTransportFields* f = httpTransport(soap);
    const soap_mode imode = soap->imode;
    f->ntlmChallenge.clear();
    f->peerClosing = false;
    const int err = f->origParse(soap);
    if (err != 407 || f->inConnect || f->ntlmState || !f->resendEnabled || !f->proxyHost[0] || !hasUser(*f)
        || f->sentRequest.empty())
        return err;
    // The proxy refused a plain-HTTP request: answer its demand.
    if (f->ntlmOffered)
        return postNtlm(soap, *f, imode);
    if (f->basicOffered && !f->basicSent && basicFits(*f))
        return postBasic(soap, *f, imode);
    return err;
}

SOAP_SOCKET proxyOpen(struct soap* soap, HttpTransportFields& f, const char* endpoint, const char* host, int port)
{
    const bool tunnel = f.proxyHost[0] && startsWith(endpoint, "https:");
    if (tunnel)
        f.resendEnabled = 0;
    // A refused CONNECT leaves the runtime's modes and its command as the
    // CONNECT had them; the next attempt, and the request, need the originals.
    const ContextState saved(soap);
    forgetInput(soap);
    SOAP_SOCKET s = f.origOpen(soap, endpoint, host, port);
    f.inConnect = false;
    if (!soap_valid_socket(s))
        saved.restore(soap);
    if (!tunnel || soap_valid_socket(s) || soap->error != 407 || !hasUser(f) || f.connectAuth != kConnectNone)
        return s;
    // The proxy wants credentials for the tunnel: a new connection carries them.
    if (f.ntlmOffered)
        f.connectAuth = kConnectNtlm;
    else if (f.basicOffered)
        f.connectAuth = kConnectBasic;
    else
        return s;
    soap->error = SOAP_OK;
    forgetInput(soap);
    s = f.origOpen(soap, endpoint, host, port);
    f.inConnect = false;
    if (!soap_valid_socket(s))
        saved.restore(soap);
    return s;
}

} // namespace Velmar
