#pragma once

// The one relay between the local SIP stack and media channels on one side
// and the tunnel session on the other. The stack sends every SIP message to
// the relay's local UDP socket (127.0.0.1:9090, its outbound proxy); the relay
// thread logs in, carries those messages through the tunnel (SipRelay.h says
// how they are changed) and hands back what the server sends. Voice and file
// channels get their ports from the relay, send through it and receive from
// it on the relay thread.
//
// Threads: the relay thread (login, both SIP directions, port grants,
// deliveries); the user agent's thread (init, start, shutdown, state); media
// threads (sendRtp, sendRtcp); the threads that make and end channels (ports,
// receivers). No call ever waits on the network on a thread marked no-wait.

#include "base/ThreadIf.h"
#include "base/Uri.h"
#include "velmar/Tunnel/SipResolver.h"
#include "velmar/Tunnel/TunnelInterface.h"
#include "velmar/useragent/media/IAudioMediaChannel.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Velmar {

enum ExternalTunnelState
{
    kTunnelConnecting = 0,
    kTunnelLoggedIn = 1,
    kTunnelApplied = 2,
    kTunnelFailed = 3,
    kTunnelShutDown = 4,
};

// The tunnel server's port when the configured URI names none.
constexpr std::uint16_t kDefaultTunnelPort = 13838;
constexpr int kDefaultMediaPortReserve = 4;

class ExternalTunnel;

class ExternalTunnelThread : public vx::ThreadIf
{
public:
    // Starts the thread.
    explicit ExternalTunnelThread(ExternalTunnel& relay);
    ~ExternalTunnelThread() override;

protected:
    void thread() override;

private:
    ExternalTunnel& mRelay;
};

class ExternalTunnel
{
public:
    ExternalTunnel();
    virtual ~ExternalTunnel();
    ExternalTunnel(const ExternalTunnel&) = delete;
    ExternalTunnel& operator=(const ExternalTunnel&) = delete;

    // The process-wide relay.
    static ExternalTunnel& instance();

    // Settings, before init().
    void setCredentials(std::string login, std::string secret);
    void setTransportSettings(VxTunnels::TunnelSettings settings);
    // Port of the local SIP socket on 127.0.0.1 (0: any free port).
    void setLocalPort(std::uint16_t port);
    // Only datagrams from this address (the SIP stack's UDP transport) are
    // taken on the local socket; answers go back to it. A stack bound to every
    // address ("0.0.0.0" or empty) may send from any address of this host
    // (only its port is checked; answers go where it last sent from).
    void setSipStackAddress(const std::string& host, std::uint16_t port);
    // Media ports the relay keeps granted in advance, so that a channel made on
    // a no-wait thread gets one at once (0: none). The default covers the most
    // one step of the agent opens: a conference at the limit of three calls,
    // and a file transfer beside it.
    void setMediaPortReserve(int count);
    // Reserved ports the server has granted and no channel has taken yet.
    int grantedReserve() const;
    // Port requests from this thread never wait for the server: they take a
    // reserved port or fail at once.
    void setNoWaitThread(std::thread::id id);

    // The SIP proxy URI the stack uses for the relay ("sip:127.0.0.1:9090").
    void setSipProxyUri(const vx::Uri& uri);
    const vx::Uri& sipProxyUri() const { return mSipProxyUri; }
    // Makes the session (port 0: the default). State 0. False when it cannot be made.
    bool init(const std::string& host, int port, bool useProxy, const std::string& proxyHost, int proxyPort,
              const std::string& proxyUser, const std::string& proxyPassword);
    // Seconds without traffic after which the relay pings the server.
    void setSelectTimeout(int seconds);
    // Binds the local socket and starts the relay thread (1 TCP, 2 and 3 TLS).
    // When the local port is taken another one is bound; a SIP proxy URI that
    // named the configured port then names the one bound (sipProxyUri()),
    // which is where the stack must send.
    void start(int type);
    // Stops the thread, ends the session; state 4.
    void shutdown();

    int state() const { return mState.load(); }
    // The user agent has taken the server address and SIP port: 1 -> 2.
    bool setApplied();
    std::string tunnelServerAddress() const;
    std::uint16_t tunnelSipPort() const;
    int connectionType() const;
    // The bound port of the local SIP socket (0 before start).
    std::uint16_t localPort() const { return mBoundLocalPort.load(); }

    // Media.
    void setSendDestination(ITransportMedia* channel, const std::string& address, int port);
    // The destination last given for that channel.
    bool sendDestination(ITransportMedia* channel, std::string& address, int& port) const;
    void addMediaReceiver(ITransportMedia* receiver);
    void removeMediaReceiver(ITransportMedia* receiver);
    void addAudioReceiver(IRTPTransportMedia* receiver);
    void removeAudioReceiver(IRTPTransportMedia* receiver);
    // A tunnel port for the channel, or 0. Takes a reserved port at once when
    // there is one; otherwise asks the server and waits up to 8 s for the grant
    // (never on the no-wait thread, which gets 0 then).
    int requestMediaPort(ITransportMedia* channel);
    bool releaseMediaPort(ITransportMedia* channel);
    void sendRtp(ITransportMedia* channel, const void* data, int length);
    void sendRtcp(ITransportMedia* channel, const void* data, int length);

    // Counters for tests and the log.
    struct Counters
    {
        std::atomic<std::uint64_t> sipOut{0}, sipIn{0}, dropped{0}, foreign{0}, lookupFailures{0}, mediaIn{0};
        // Destinations handed to the resolver; SIP datagrams held for one.
        std::atomic<std::uint64_t> lookups{0}, held{0};
    };
    const Counters& counters() const { return mCounters; }

private:
    friend class ExternalTunnelThread;

    bool initTunnel(ExternalTunnelThread& worker);
    void runLoop(ExternalTunnelThread& worker);
    bool processUdpSocket(VxTunnels::TunnelInterface& session);
    // Answers of the resolver: cached, and the datagrams held for them sent
    // or answered.
    void takeLookups(VxTunnels::TunnelInterface& session);
    // A message whose destination could not be found: a request is answered
    // at once so that the stack does not wait out its timers.
    void refuse(const std::string& original, bool request, const vx::Uri& destination);
    bool processTunnelSocket(VxTunnels::TunnelInterface& session);
    void deliverMedia(std::uint16_t port, const std::uint8_t* data, std::size_t length,
                      VxTunnels::TunnelInterface& session);
    void sendToStack(const std::string& text);
    std::shared_ptr<VxTunnels::TunnelInterface> session() const;
    void fail(const char* message);
    // Asks for reserve ports up to the reserve count.
    void refillReserve(VxTunnels::TunnelInterface& session);
    std::uint32_t newKey();
    std::uint32_t keyOf(ITransportMedia* channel) const;

    // Settings.
    std::string mLogin = VxTunnels::kDefaultTunnelLogin;
    std::string mSecret = VxTunnels::kDefaultTunnelSecret;
    VxTunnels::TunnelSettings mTransportSettings;
    std::uint16_t mLocalPort = VxTunnels::kLocalSipPort;
    int mReserve = kDefaultMediaPortReserve;
    std::atomic<std::thread::id> mNoWaitThread{};
    vx::Uri mSipProxyUri;
    int mConnectionType = 1;
    std::atomic<int> mSelectTimeout{59};

    std::mutex mStackLock;
    bool mStackSet = false;
    bool mStackAnyAddress = false;
    sockaddr_in mStack{};

    std::atomic<int> mState{kTunnelShutDown};
    std::atomic<std::uint16_t> mBoundLocalPort{0};
    mutable std::mutex mSessionLock;
    std::shared_ptr<VxTunnels::TunnelInterface> mSession;
    std::unique_ptr<ExternalTunnelThread> mWorker;
    std::atomic<bool> mWorkerDone{true};

    // Serializes media port requests (never taken by the relay thread).
    std::mutex mPortLock;
    // Channel keys: every channel with a port, and the reserve.
    mutable std::mutex mKeyLock;
    std::map<ITransportMedia*, std::uint32_t> mKeys;
    std::map<std::uint32_t, ITransportMedia*> mChannelOfKey;
    std::vector<std::uint32_t> mReserveKeys;
    std::uint32_t mNextKey = 1;
    struct Destination
    {
        std::string address;
        int port = 0;
    };
    std::map<ITransportMedia*, Destination> mDestinations;

    // Receivers; a delivery holds this lock while it calls one.
    mutable std::mutex mReceiverLock;
    std::set<ITransportMedia*> mRtpReceivers;
    std::map<ITransportMedia*, IRTPTransportMedia*> mRtcpReceivers;

    Counters mCounters;

    // Relay thread only: SIP datagrams held while their destination is looked
    // up, in arrival order per destination; both bounds drop what is beyond.
    struct Held
    {
        std::string text;     // as it goes through the tunnel
        std::string original; // as the stack sent it (for a local answer)
        bool request = false;
    };
    struct Pending
    {
        vx::Uri destination;
        std::vector<Held> held;
    };
    std::vector<Pending> mPending;
    std::unique_ptr<VxTunnels::SipResolver> mResolver;

public:
    static constexpr std::size_t kMaxHeldPerDestination = 16;
    static constexpr std::size_t kMaxPendingDestinations = 64;
};

// True when a network interface other than loopback is up with an address.
bool isNetworkAlive();
// "sip:" user "@" domain, the first "@" of the user written "_AT_".
vx::Uri makeSipUri(const std::string& user, const std::string& domain);

} // namespace Velmar
