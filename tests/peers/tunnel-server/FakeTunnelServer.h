#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

// A tunnel server for tests, on loopback: the login with a random challenge
// checked against a configured login name and secret, the SIP port and media
// port grants (each a UDP socket of its own on 127.0.0.1; a media grant is an
// RTP port with its RTCP port above it), Data relayed to UDP destinations on
// 127.0.0.0/8 and datagrams from there sent back as Data, pings, Disconnect.
// A TCP front and, given a certificate, a TLS front. Faults are set in the
// options or injected while a session runs.
class FakeTunnelServer
{
public:
    struct Options
    {
        std::string login = "vmx";
        std::string secret = "271828";
        std::string certFile;               // key and certificate (PEM) for the TLS front; empty: none
        std::uint32_t challengeLength = 16; // bytes of the challenge sent
        bool pingBack = false;              // answer each Ping with a Ping
        // Faults.
        bool dropAfterLogin = false;    // close the connection right after the SIP port grant
        bool refuseMediaPorts = false;  // never answer a media port request
        int mediaGrants = -1;           // answer only so many media port requests (-1: all)
        bool stallAfterHello = false;   // read on, answer nothing after the Hello
        bool disconnectAtLogin = false; // a Disconnect in place of the Challenge
        bool wrongSipRequestId = false; // the SIP port grant echoes another identifier
        bool holdChallenge = false;     // answer the Hello only after releaseLogins()
    };

    struct HelloSeen
    {
        std::string login;
        std::string serverAddress;
        std::uint32_t flag = 0;
        std::vector<std::uint8_t> random;
        std::string token; // of the Challenge reply
    };

    explicit FakeTunnelServer(Options options);
    FakeTunnelServer() : FakeTunnelServer(Options()) {}
    ~FakeTunnelServer();
    FakeTunnelServer(const FakeTunnelServer&) = delete;
    FakeTunnelServer& operator=(const FakeTunnelServer&) = delete;

    std::uint16_t tcpPort() const { return mTcpPort; }
    std::uint16_t tlsPort() const { return mTlsPort; }

    int connections() const { return mConnections.load(); }
    int logins() const { return mLogins.load(); }         // challenge replies that verified
    int refusedLogins() const { return mRefused.load(); } // ones that did not
    int pings() const { return mPings.load(); }
    int disconnects() const { return mDisconnects.load(); }
    int mediaRequests() const { return mMediaRequests.load(); }
    int closedMediaPorts() const { return mClosedPorts.load(); }
    int dataFrames() const { return mDataFrames.load(); } // Data frames from the client
    bool sessionOpen() const;

    std::vector<HelloSeen> hellos() const;
    // The SIP port granted in the latest session (0 before).
    std::uint16_t sipPort() const;
    // The media ports granted in the latest session, in grant order.
    std::vector<std::uint16_t> mediaPorts() const;
    // The latest Data frames' payloads as received (the whole client payload).
    std::vector<std::vector<std::uint8_t>> dataSeen() const;

    // Writes raw bytes to the latest session's connection; with `splitAt` > 0
    // the first that many bytes go out alone, the rest a moment later.
    void inject(std::vector<std::uint8_t> bytes, std::size_t splitAt = 0);
    // Lets the logins held by `holdChallenge` go on (and later ones pass).
    void releaseLogins();
    // Closes every session's connection at once (tunnel loss).
    void dropSessions();

    // Polls `condition` every 10 ms up to `timeoutMs`.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs);

    // Frame helpers for tests: a server frame with the 8 unread prefix bytes.
    static std::vector<std::uint8_t> frame(std::uint32_t command, const std::vector<std::uint8_t>& fields);
    static std::vector<std::uint8_t> portGrant(const std::uint8_t id[16], std::uint16_t port);
    static std::vector<std::uint8_t> data(std::uint16_t port, const std::vector<std::uint8_t>& bytes);

    class Session;

private:
    void acceptLoop();

    Options mOptions;
    int mTcpListen = -1;
    int mTlsListen = -1;
    std::uint16_t mTcpPort = 0;
    std::uint16_t mTlsPort = 0;
    void* mTlsContext = nullptr; // SSL_CTX
    int mWake[2] = {-1, -1};
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mLoginsReleased{false};
    std::thread mAcceptThread;

    mutable std::mutex mMutex;
    std::vector<std::shared_ptr<Session>> mSessions;
    std::vector<std::thread> mThreads;
    std::vector<HelloSeen> mHellos;
    std::vector<std::vector<std::uint8_t>> mDataSeen;
    std::uint16_t mSipPort = 0;
    std::vector<std::uint16_t> mMediaPorts;

    std::atomic<int> mConnections{0}, mLogins{0}, mRefused{0}, mPings{0}, mDisconnects{0}, mMediaRequests{0},
        mClosedPorts{0}, mDataFrames{0};

    friend class Session;
};

} // namespace vxtest
