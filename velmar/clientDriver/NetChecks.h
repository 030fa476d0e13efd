#pragma once

// The core's two small network tools: the port probes written into the log
// after a sign-in error, and the choice of the outbound proxy that answers
// first.

#include "base/Uri.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Velmar {

// Connects to host:port over TCP and writes "host:port - TCP Open" or
// "... TCP Blocked" (with CRLF) into `out`. False when the host does not
// resolve or no socket can be made. `stop`, when given, cuts the wait short.
bool probeTcp(const std::string& host, int port, std::string& out, int timeoutMs = 10000,
              const std::atomic<bool>* stop = nullptr);

// Sends a small datagram to host:port up to `attempts` times, waiting
// `waitMs` after each for the ICMP port-unreachable that a connected UDP
// socket reports as a refused connection: "host:port - UDP Blocked" when it
// comes, "... UDP Open" when it never does. No raw socket is needed.
bool probeUdp(const std::string& host, int port, std::string& out, int attempts = 6, int waitMs = 10000,
              const std::atomic<bool>* stop = nullptr);

// The probe run after a sign-in error: UDP to the outbound proxy on 9090,
// then TCP 80 and 443 of the web host, each result written to the log. Its
// owner stops and joins it.
class ScanPortThread
{
public:
    ScanPortThread(std::string proxyHost, std::string webHost);
    ~ScanPortThread();
    ScanPortThread(const ScanPortThread&) = delete;
    ScanPortThread& operator=(const ScanPortThread&) = delete;

    bool finished() const { return mFinished; }

private:
    void run();

    std::string mProxyHost;
    std::string mWebHost;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFinished{false};
    std::thread mThread;
};

// Picks the outbound proxy to use from "sip:host:port;transport=tls"
// candidates: only TLS ones count (a candidate without a transport gets
// "tls"); one candidate is taken as it is, several are connected to at once
// and the first in list order that connects within `timeoutMs` wins.
class OutboundProxySelector
{
public:
    static bool select(const std::vector<std::string>& candidates, vx::Uri& result, int timeoutMs = 5000);
};

} // namespace Velmar
