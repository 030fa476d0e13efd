#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class RegistryInterface;

// Network facts for the diagnostics report: the network type the core stored,
// the NAT type and hairpin support found with STUN, and a traceroute towards
// the echo server. Everything is gathered in the constructor, on the caller's
// thread; failures end up as values (NAT type -1, unreachable server ...).
class DC_NetworkInfo
{
public:
    // `store` holds "NetworkType" (2 when missing or without a store).
    // `stop`, when given, cuts the work short (the values gathered so far stay).
    DC_NetworkInfo(RegistryInterface* store, const std::string& stunServer, const std::string& traceTarget,
                   int attempts, int maxHops, int probeTimeoutMs, const std::atomic<bool>* stop = nullptr);
    virtual ~DC_NetworkInfo() = default;

    int networkType = 2;
    int natType = -1;
    bool hairpin = false;
    // At most 1999 characters.
    std::string traceroute;
    bool serverReachable = false;

    // The report's NAT type for a STUN verdict: full cone 0, address-restricted 1,
    // port-restricted 2, symmetric 3, anything else -1.
    static int natTypeFromStun(int verdict);
    // Runs the STUN NAT-type test; -1 when no verdict was obtained.
    static int detectNatType(const std::string& stunServer, bool& hairpin);

    // "NETtype=..&NATtype=..&Hairpin=..&Traceroute=..&ServerReachability=..&"
    void appendForm(std::string& body) const;
};

// One traceroute run towards `target` (a dotted IPv4 address or a host name):
// UDP probes with a rising time-to-live, three per hop, up to `maxHops`; the
// time-exceeded and unreachable answers are read from the socket's error queue
// (IP_RECVERR), so no raw socket and no privilege is needed. Each probe goes to
// a port of its own, so an answer is matched to its probe by the original
// destination the answer quotes. Hop lines are appended to `text` as
// "<n> <address> <t> ms <t> ms <t> ms, ". True only when the target itself
// answered (its port-unreachable, or a reply from it); another unreachable
// answer adds "Destination unreachable\n" and fails the run.
bool traceRoute(const std::string& target, int maxHops, int probeTimeoutMs, std::string& text,
                const std::atomic<bool>* stop = nullptr, std::uint16_t firstPort = 33434);

// How long the echo test waits for answers.
struct DC_EchoTiming
{
    int firstWaitMs = 32000;   // for the first answer
    int completeWaitMs = 2000; // after the whole payload is back
    int partialWaitMs = 8000;  // after a part of it
};

// Sends two canned SIP messages to the echo server over UDP, each from a thread
// of its own, and checks that each comes back unchanged.
class DC_EchoTest
{
public:
    using Timing = DC_EchoTiming;

    class QEchoTestThread
    {
    public:
        QEchoTestThread(std::uint32_t ip, std::uint16_t port, std::string payload, const Timing& timing,
                        const std::atomic<bool>* stop);
        ~QEchoTestThread();
        void start();
        void join();

        bool success() const { return mSuccess; }
        const std::string& payload() const { return mPayload; }
        const std::string& received() const { return mReceived; }

    private:
        bool exchange();

        std::uint32_t mIp;
        std::uint16_t mPort;
        std::string mPayload;
        std::string mReceived;
        Timing mTiming;
        const std::atomic<bool>* mStop;
        bool mSuccess = false;
        std::thread mThread;
    };

    // ip in host order. Starts both tests at once.
    DC_EchoTest(std::uint32_t ip, std::uint16_t port, const std::string& request, const std::string& response,
                Timing timing = Timing(), const std::atomic<bool>* stop = nullptr);
    ~DC_EchoTest();

    // Waits for both tests; a second call does nothing.
    void finish();

    const QEchoTestThread& requestTest() const { return *mTests[0]; }
    const QEchoTestThread& responseTest() const { return *mTests[1]; }

private:
    std::unique_ptr<QEchoTestThread> mTests[2];
    bool mStarted = false;
};
