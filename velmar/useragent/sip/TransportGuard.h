#pragma once

#include "velmar/useragent/sip/MessageScreen.h"

#include <sofia-sip/msg_types.h>
#include <sofia-sip/su_wait.h>

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace Velmar {
namespace Sip {

// Our checks in front of the SIP stack's transports, for what the stack cannot
// be told to do. It runs on the stack thread, in the stack's own event loop:
// waits of ours on the stack's sockets are registered ahead of the stack's, so
// they run first in every round.
//  - UDP: each datagram is screened (MessageScreen) as the stack parses it;
//    the stack stays the socket's only reader. The
//    stack keeps every request it answers, and its answer, for the lifetime of
//    the transaction (half a minute, to answer a retransmission): what the
//    requests of that time may cost is bounded, per source and in all, and
//    those beyond it are dropped before the stack takes them.
//  - TCP and TLS listeners: at the descriptor limit pending connections are
//    accepted and closed at once (the stack would retry its failing accept
//    without end); connections the stack accepted beyond the caps (in all, and
//    per source address) are shut down before any request is read from them.
//  - Accepted connections: one that stays unused, or on which a message is
//    still arriving (a byte at a time, say) after the arrival time-out, is shut
//    down; the stack then closes it as it closes any connection the peer ended.
//  - Descriptors: the stack opens its sockets, event loop and wake-up pairs
//    without close-on-exec. Those it opens at start are marked then, and the
//    connections it accepts as they are found; what it opens later (outgoing
//    connections, the resolver's sockets) is kept from started programs by
//    the child itself, which marks every descriptor before it runs the
//    program (vx::keepDescriptorsFromChild).
//  - The guard's once-a-second timer runs only while it has something to
//    watch: accepted connections, a flood whose memory is to be given back,
//    screened datagrams not logged yet. An idle stack is not woken by it.
class TransportGuard
{
public:
    struct Limits
    {
        ScreenLimits screen;
        std::size_t maxInbound = 64;
        std::size_t maxInboundPerSource = 8;
        unsigned idleMs = 300000;
        unsigned messageArrivalMs = 20000;
        // What the requests that came by UDP within the stack's transaction
        // lifetime may cost, from one address and in all (each counts its size
        // and the state the stack keeps for its answer).
        std::size_t requestBytesPerSource = 16u << 20;
        std::size_t requestBytes = 32u << 20;
    };

    // `address` and the ports are those the stack's transports are bound to.
    TransportGuard(su_root_t* root, const Limits& limits, const std::string& address, int sipPort, int tlsPort);
    ~TransportGuard();
    TransportGuard(const TransportGuard&) = delete;
    TransportGuard& operator=(const TransportGuard&) = delete;

    // A whole message arrived from this address (the stack's event for it).
    void messageArrived(const su_addrinfo_t* from);
    // The parser refused a message from this address (too many headers, an
    // unreadable start line): its connection is shut down.
    void messageRefused(const su_addrinfo_t* from);

    std::size_t inboundConnections() const { return mConnections.size(); }
    // Whether the once-a-second check is armed.
    bool ticking() const { return mTickArmed; }

    // Tests: every guard's listener events are dropped, as the stack's loop
    // can drop them, so connections are found only by the other looks.
    static void loseListenerEventsForTesting(bool lose);

private:
    struct Connection
    {
        TransportGuard* guard = nullptr;
        int fd = -1;
        std::string peer;   // "address:port"
        std::string source; // address
        bool stream = true; // plain TCP (TLS data cannot be read in front)
        int waitIndex = -1;
        su_wait_t wait[1] = {SU_WAIT_INIT};
        std::uint64_t lastData = 0;
        std::uint64_t partialSince = 0; // first byte of a message not yet whole; 0: none
        bool shut = false;
    };

    struct Listener
    {
        TransportGuard* guard = nullptr;
        int fd = -1;
        int port = 0;
        bool tls = false;
        int waitIndex = -1;
        su_wait_t wait[1] = {SU_WAIT_INIT};
    };

    static bool onParsedDatagram(void* self, msg_t* msg, const char* data, std::size_t size);
    static int onListener(su_root_magic_t*, su_wait_t*, su_wakeup_arg_t* arg);
    static int onConnectionData(su_root_magic_t*, su_wait_t*, su_wakeup_arg_t* arg);
    static void onPrepoll(su_prepoll_magic_t* arg, su_root_t*);
    static void onTick(su_root_magic_t*, su_timer_t*, su_timer_arg_t* arg);

    bool withinRequestBudget(const char* data, std::size_t size, const sockaddr* from);
    void noteScreened(const Screened& verdict, const sockaddr* from);
    void listenerReady(Listener& listener);
    void findNewConnections();
    bool descriptorsChanged();
    std::size_t ownWaits() const;
    std::size_t roomForOwnWaits(std::size_t openDescriptors) const;
    void fitWaitsToLimit(std::size_t openDescriptors);
    void dataArrived(Connection& c);
    void checkDeadlines();
    void shut(Connection& c, const char* why);
    void forget(int fd);
    void armTick();

    su_root_t* mRoot;
    Limits mLimits;
    std::string mAddress;
    int mSipPort;
    int mTlsPort;

    int mUdpSocket = -1;
    std::uint64_t mLogWindow = 0;
    unsigned mLogged = 0;
    std::size_t mUnlogged = 0;
    std::size_t mMessagesThisTick = 0;
    struct Charged
    {
        std::uint64_t at = 0;
        std::size_t bytes = 0;
        std::string source;
    };
    std::deque<Charged> mCharged; // oldest first
    std::map<std::string, std::size_t> mChargedBySource;
    std::size_t mChargedTotal = 0;
    std::uint64_t mFloodSeenAt = 0;

    std::vector<Listener> mListeners;
    bool mMaybeNewConnection = false;
    // The lowest free descriptor number at the last look: an accept takes
    // it, so a change tells of a connection whose listener event was lost.
    int mLowestFree = -1;
    // A descriptor kept in reserve, given up at the limit to accept and close
    // the connections that wait.
    int mSpare = -1;

    std::map<int, Connection> mConnections; // by descriptor
    su_timer_t* mTimer = nullptr;
    bool mTickArmed = false;
};

} // namespace Sip
} // namespace Velmar
