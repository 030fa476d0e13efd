#pragma once

#include "base/BaseException.h"
#include "base/Uri.h"
#include "velmar/useragent/sip/Handlers.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velmar {
namespace Sip {

// The stack could not be started: a transport did not bind, TLS material was
// unusable, or the stack refused its settings. `addressInUse` tells a port taken
// by someone else apart from every other cause.
class TransportException : public vx::BaseException
{
public:
    TransportException(std::string msg, std::string file, int line, bool addressInUse)
        : vx::BaseException(std::move(msg), std::move(file), line), mAddressInUse(addressInUse)
    {
    }
    const char* name() const noexcept override { return "TransportException"; }
    bool addressInUse() const { return mAddressInUse; }

private:
    bool mAddressInUse;
};

struct StackConfig
{
    // IPv4 address the transports bind to; "0.0.0.0" for every interface.
    std::string bindAddress = "0.0.0.0";
    // Port of the UDP and the TCP transport (they share it).
    int sipPort = 0;
    // Port of the TLS transport; 0 for none.
    int tlsPort = 0;
    // Folder holding agent.pem (certificate and key) and cafile.pem (trusted
    // authorities); used when tlsPort is set.
    std::string tlsFolder;
    // Methods announced in Allow besides the stack's own.
    std::vector<std::string> allowMethods;
    // Methods that reach a ServerRequestHandler (the server role, e.g. REGISTER).
    std::vector<std::string> serverMethods;
    // Value of the Accept header the stack announces; empty for its default.
    std::string accept;
    // Body types the handler of a method understands ("INVITE" ->
    // {"application/sdp"}). A request of such a method whose body has another
    // type is refused with 415 and an Accept header naming these.
    std::map<std::string, std::vector<std::string>> bodyTypes;
    // New requests from outside that may wait in the queue; beyond it they are
    // refused with 503. One event is handled per processing step, so a flood
    // would otherwise grow the queue without bound and bury the answers to our
    // own requests behind it. Answers and requests within our own usages
    // always get in.
    std::size_t maxQueuedEvents = 1000;
    // Part of that room only an INVITE may take, so that calls still get
    // through a flood of other requests.
    std::size_t reservedForCalls = 100;
    // New requests (calls apart) from one source address that may wait.
    std::size_t maxQueuedPerSource = 500;
    // Notices of requests the stack answered by itself (OPTIONS) that may
    // wait; more are answered but not reported.
    std::size_t maxQueuedNotices = 50;
    // Largest message taken, over any transport, and most header lines in a
    // datagram (parsing time grows with the square of their number).
    std::size_t maxMessageBytes = 65536;
    std::size_t maxHeaders = 256;
    // Most bytes of a header section still arriving over a connection.
    std::size_t maxHeaderBytes = 16384;
    // Connections from outside (TCP and TLS): how many, in all and from one
    // address; how long one may stay unused, and how long a message may take to
    // arrive whole over one, in milliseconds.
    std::size_t maxInboundConnections = 64;
    std::size_t maxInboundPerSource = 8;
    unsigned idleConnectionMs = 300000;
    unsigned messageArrivalMs = 20000;
};

// Probes whether a port can be bound the way the stack binds it: 0 when it is
// free, else the errno of the failure (EADDRINUSE when someone holds it).
enum class ProbeTransport
{
    Udp,
    Tcp
};
int probePort(ProbeTransport transport, const std::string& address, int port);

// Names of the transport types 0 to 6 as the log lines print them.
const char* transportName(int type);

// The thin layer between the user agent and the SIP stack. The stack's own
// thread runs the transports and transactions; every event it reports is saved
// into a queue and handed to the handlers by process(), one event per call, on
// the thread that calls it (the owner thread). All other operations, and all
// handle operations, are for the owner thread too.
class Stack
{
public:
    // Starts the stack thread and binds the transports. Throws TransportException.
    explicit Stack(const StackConfig& config);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    int sipPort() const;
    int tlsPort() const;
    const std::string& bindAddress() const;

    // --- profile ---------------------------------------------------------------
    // Requests go through this proxy from now on; an empty URI removes it.
    void setOutboundProxy(const vx::Uri& proxy);
    // The credential used to answer digest challenges whose realm is `realm`.
    // Challenges for any other realm are not answered.
    void setDigestCredential(const std::string& realm, const std::string& user, const std::string& password);
    void setDefaultFrom(const vx::NameAddr& from);
    const vx::NameAddr& defaultFrom() const;
    // The Contact the stack puts into requests and dialog-creating answers:
    // sip:<user>@<bound address>:<sip port>, or the override's host and port.
    void setContactUser(const std::string& user);
    void setContactOverride(const std::string& host, int port);
    std::string contact() const;
    void setInstanceId(const std::string& id);
    const std::string& instanceId() const;

    // --- handlers (not owned) ----------------------------------------------------
    void setClientRegistrationHandler(ClientRegistrationHandler* handler);
    void addClientPublicationHandler(const std::string& eventType, ClientPublicationHandler* handler);
    void addClientSubscriptionHandler(const std::string& eventType, ClientSubscriptionHandler* handler);
    void setClientPagerMessageHandler(ClientPagerMessageHandler* handler);
    void setServerPagerMessageHandler(ServerPagerMessageHandler* handler);
    void addOutOfDialogHandler(const std::string& method, OutOfDialogHandler* handler);
    void setInviteSessionHandler(InviteSessionHandler* handler);
    void setDialogSetHandler(DialogSetHandler* handler);
    void setServerRequestHandler(const std::string& method, ServerRequestHandler* handler);

    // --- usages ----------------------------------------------------------------
    // REGISTER of `aor` (To and From) to the registrar of its host, with the extra
    // headers; the stack refreshes it before it expires.
    ClientRegistrationHandle makeRegistration(const vx::NameAddr& aor, int expires,
                                              const HeaderList& extraHeaders = HeaderList());
    // PUBLISH of `eventType` to `target` with the body; refreshed until ended.
    ClientPublicationHandle makePublication(const vx::NameAddr& target, const std::string& eventType,
                                            const Contents& contents, int expires);
    // SUBSCRIBE to `eventType` of `target`; refreshed until ended.
    ClientSubscriptionHandle makeSubscription(const vx::NameAddr& target, const std::string& eventType,
                                              int expires);
    // A pager usage for MESSAGEs to `target`.
    ClientPagerMessageHandle makePagerMessage(const vx::NameAddr& target);
    // An INVITE to `target` with the offer; the session's events reach the
    // InviteSessionHandler. The handle names the session until it terminates.
    // With `namesInstance` the Contact carries this installation's
    // "+sip.instance" (file offers do).
    InviteSessionHandle makeInvite(const vx::NameAddr& target, const Contents& offer, bool namesInstance = false);
    // A request outside any dialog (OPTIONS); its answer reaches the
    // OutOfDialogHandler of that method.
    void sendOutOfDialogRequest(const std::string& method, const vx::NameAddr& target);

    // --- processing ------------------------------------------------------------
    // Fires the timers that are due, then hands at most one saved event to its
    // handler. Returns true when an event was handled.
    bool process();
    // Saved events that process() has not handled yet.
    bool hasPendingEvents() const;
    std::size_t pendingEvents() const;
    // Blocks up to `ms` milliseconds until `count` events wait; true when they do.
    bool waitForEvent(int ms, std::size_t count = 1) const;
    // Wake-up of the owner: a descriptor (an eventfd) that turns readable as
    // soon as an event is queued, so that the owner can run process() at once
    // instead of on its next tick. It stays readable until a process() call
    // finds the queue empty; an owner woken by it runs process() while
    // hasPendingEvents(). Valid for the stack's life.
    int wakeFd() const;
    // Called on the stack thread each time an event is queued (besides the
    // descriptor); must be quick and must not call into the stack. Set it
    // before events can arrive, or from the owner thread while none do.
    void setWakeCallback(std::function<void()> callback);

    // --- timers on the step clock (vx::Clock), fired by process() --------------
    using TimerId = std::uint64_t;
    TimerId addTimer(std::uint64_t delayMs, std::function<void()> callback);
    bool cancelTimer(TimerId id);
    std::size_t pendingTimers() const;
    // Milliseconds until the earliest timer falls due (0: one is due now), or
    // -1 when none is set: how long the owner may sleep before process().
    std::int64_t msUntilNextTimer() const;

    // --- shutdown --------------------------------------------------------------
    // Ends every usage the way the protocol asks (BYE, unsubscribing ...) and
    // reports onDumCanBeDeleted when done.
    void shutdown(DumShutdownHandler* handler);
    // Drops every usage at once without waiting for peers, then shuts down.
    void forceShutdown(DumShutdownHandler* handler);
    bool isShuttingDown() const;
    bool isShutDown() const;

    // --- registry --------------------------------------------------------------
    bool isValid(HandleId id) const;
    std::size_t usageCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;

    friend class Handle;
    friend class ClientRegistrationHandle;
    friend class ClientPublicationHandle;
    friend class ClientSubscriptionHandle;
    friend class ClientPagerMessageHandle;
    friend class ServerRequestHandle;
    friend class InviteSessionHandle;
    friend class ServerInviteSessionHandle;
};

} // namespace Sip
} // namespace Velmar
