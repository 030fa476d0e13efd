#pragma once

// STUN peers whose behaviour a test scripts: a manual responder that answers
// request by request, and a server on 127.0.0.1/127.0.0.2 that pretends to sit
// behind a NAT of a chosen kind.

#include "stund/stun.h"

#include <netinet/in.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <thread>

namespace vxtest {

// One UDP socket on 127.0.0.1; the test reads requests and answers by hand.
class ManualResponder
{
public:
    ManualResponder();
    ~ManualResponder();

    StunAddress address() const { return mAddress; }
    sockaddr_in sockaddr() const;

    struct Request
    {
        StunMessage msg;
        StunAddress from;
    };
    // The next request, waiting up to `timeoutMs`.
    std::optional<Request> next(int timeoutMs = 5000);
    // Requests already queued, without waiting.
    int drain();
    // A Binding Response to `req` as our server would build it, from this socket.
    StunMessage answerFor(const Request& req) const;
    void send(const StunMessage& msg, const StunAddress& to) const;

    int fd() const { return mFd; }

private:
    int mFd = -1;
    StunAddress mAddress;
};

struct FakeNatPolicy
{
    enum Mapping
    {
        NoNat,               // MAPPED-ADDRESS is the real source
        Independent,         // one external port for every destination
        AddressDependent,    // a new port when the server's address changes
        AddressPortDependent // a new port for every server socket
    };
    // Which answers the pretended NAT lets in, judged as a NAT does: by what
    // the client's socket has sent to so far.
    enum Filter
    {
        Open,       // every sender (full cone)
        Address,    // any port of an address the socket sent to
        AddressPort // only the server sockets the socket sent to
    };
    Mapping mapping = NoNat;
    Filter filter = Open;
    bool loseChangePortAnswers = false; // a path that loses them, as no NAT's filter would
    bool omitChanged = false;           // a server without a second address
    bool silent = false;
    bool onlyFirstClient = false; // answer the first source address only
    int strayAfterMs = 0;         // then send each client a junk datagram (0: never)
};

// Four sockets like our server; external address 127.0.0.9 when NATed.
class FakeNatServer
{
public:
    explicit FakeNatServer(FakeNatPolicy policy);
    ~FakeNatServer();

    bool ok() const { return mOk; }
    StunAddress primary() const { return mPrimary; }
    std::string hostPort() const { return stunAddressText(mPrimary); }
    int requests() const { return mRequests.load(); }

private:
    void loop();
    static std::uint64_t clientKey(const StunAddress& a);
    // Whether the pretended NAT lets an answer from `serverSocket` reach `client`.
    bool admitted(const StunAddress& client, int serverSocket) const;

    FakeNatPolicy mPolicy;
    int mFd[4] = {-1, -1, -1, -1};
    StunAddress mPrimary;
    StunAddress mAlternate;
    bool mOk = false;
    std::atomic<bool> mStop{false};
    std::atomic<int> mRequests{0};
    std::thread mThread;
    StunAddress mFirstClient;
    // (client socket, server socket index) pairs seen in requests.
    std::set<std::pair<std::uint64_t, int>> mContacted;
};

} // namespace vxtest
