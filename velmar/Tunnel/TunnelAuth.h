#pragma once

// One CONNECT exchange with an HTTP proxy on one proxy connection: the request
// (without credentials, with Basic, or with an NTLM message) and the parse of
// the proxy's answer. Credentials are only ever sent after the proxy has asked
// for them; the connection logic that decides which request comes next is in
// TunnelHttps.

#include "base/Ntlm.h"

#include <cstdint>
#include <optional>
#include <string>

namespace VxTunnels {

class TunnelSocket;

class TunnelAuth
{
public:
    enum class Scheme
    {
        None,
        Basic,
        Ntlm,
    };

    // What a proxy answered to a CONNECT.
    struct Answer
    {
        int status = 0;
        bool offersNtlm = false;
        bool offersBasic = false;
        std::string ntlmChallenge; // Base64 text after "NTLM "
        bool closing = false;      // the proxy closes the connection after this answer
    };

    // `owner` gives the waits (time-outs, abort); `socket` is the connection to
    // the proxy (not owned).
    TunnelAuth(const TunnelSocket& owner, int socket, std::string targetHost, std::uint16_t targetPort,
               std::string user, std::string password);
    virtual ~TunnelAuth() = default;

    // CONNECT without credentials. 0 or -1.
    int sendConnect();
    // CONNECT with Basic credentials. 0 or -1.
    int proxyConnectWithBasicAuth();
    // CONNECT with the NTLM negotiate message. 0 or -1.
    int sendNtlmConnectReq1();
    // CONNECT with the NTLM authenticate message for the challenge read last. 0 or -1.
    int sendNtlmConnectReq3();

    // Reads the status line and headers (and the body of an answer other than
    // 200). Empty on a read error, an over-long line, too many headers or an
    // HTTP version other than 1.0 and 1.1.
    std::optional<Answer> readAnswer(const char* who);
    // Takes the challenge of an NTLM answer. 0 or -1.
    int parseNtlmType2(const std::string& base64);

    // The text of a CONNECT request, with an authorization value or none.
    static std::string connectRequest(const std::string& host, std::uint16_t port,
                                      const std::string& authorization);

private:
    int sendRequest(const std::string& authorization, const char* who);
    // One line up to and including its line feed; false on end of stream, a
    // read error or more than 1024 bytes.
    bool readLine(std::string& line);

    const TunnelSocket& mOwner;
    int mSocket;
    std::string mTargetHost;
    std::uint16_t mTargetPort;
    std::string mUser;
    std::string mPassword;
    std::optional<Velmar::Ntlm::Challenge> mChallenge;
};

} // namespace VxTunnels
