#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

// An HTTP proxy on loopback that demands NTLM: it answers a request without
// credentials with 407 and "Proxy-Authenticate: NTLM" (optionally Basic too),
// a type 1 message with a well-formed type 2 challenge carrying target
// information, and checks the NTLMv2 response of the type 3 message against a
// known password. An authenticated connection is served: plain requests with
// an absolute address are forwarded, CONNECT opens a tunnel. It only ever
// connects to addresses on 127.0.0.0/8.
class NtlmProxy
{
public:
    struct Options
    {
        std::string user = "alice";
        std::string password = "s3cret";
        std::string domain = "TestDom";
        bool unicode = true;
        bool offerBasicToo = false; // also offer (and accept) Basic
        bool silent = false;        // read requests, never answer
    };

    explicit NtlmProxy(Options options);
    NtlmProxy() : NtlmProxy(Options()) {}
    ~NtlmProxy();
    NtlmProxy(const NtlmProxy&) = delete;
    NtlmProxy& operator=(const NtlmProxy&) = delete;

    int port() const { return mPort; }

    int connections() const { return mConnections.load(); }
    int negotiations() const { return mNegotiations.load(); }     // type 1 messages
    int authentications() const { return mAuthentications.load(); } // type 3 messages that verified
    int failures() const { return mFailures.load(); }              // type 3 messages that did not
    int basicLogins() const { return mBasicLogins.load(); }
    int forwarded() const { return mForwarded.load(); }            // requests and tunnels served

private:
    void acceptLoop();
    void serve(int fd);

    Options mOptions;
    int mListen = -1;
    int mPort = 0;
    std::atomic<bool> mStopping{false};
    std::atomic<int> mConnections{0}, mNegotiations{0}, mAuthentications{0}, mFailures{0}, mBasicLogins{0},
        mForwarded{0};
    std::mutex mMutex;
    std::set<int> mOpen;
    std::vector<std::thread> mThreads;
    std::thread mAcceptThread;
};

} // namespace vxtest
