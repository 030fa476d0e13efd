// No name that arrives in a message is looked up on the stack thread. This
// program replaces the C library's name lookup with a recorder that answers
// "no such name" at once, so the test touches no resolver; every request whose
// Via would have the stack resolve a name (another transport, maddr, a received
// that is not an address) is dropped before the stack sees it, and the agent
// goes on answering.

#include "tests/useragent/AgentSupport.h"
#include "tests/useragent/RawPeer.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::mutex gLookupsMutex;
std::vector<std::string> gLookups;

bool isNumeric(const char* host)
{
    unsigned char buf[16];
    return !host || ::inet_pton(AF_INET, host, buf) == 1 || ::inet_pton(AF_INET6, host, buf) == 1;
}

} // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res)
{
    if (!isNumeric(node))
    {
        std::lock_guard<std::mutex> lock(gLookupsMutex);
        gLookups.emplace_back(node);
        return EAI_NONAME;
    }
    using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, res);
}

namespace {

using namespace vxtest;

std::string withVia(std::string message, const std::string& via)
{
    std::size_t start = message.find("Via: ");
    std::size_t end = message.find("\r\n", start);
    return message.replace(start, end - start, "Via: " + via);
}

TEST(NameLookupTest, NamesInIncomingViasAreNeverLookedUp)
{
    TlsFolderScope tls;
    RecordingAgent agent(RecordingAgent::Args{});
    const std::string me = "sip:alice@127.0.0.1:" + std::to_string(agent.udpPort());
    RawPeer peer;
    const std::string port = std::to_string(peer.port());
    const struct
    {
        const char* name;
        std::string via;
    } cases[] = {
        {"OtherTransport", "SIP/2.0/TCP lookup-tcp.invalid:" + port + ";branch=z9hG4bK-1"},
        {"Tls", "SIP/2.0/TLS lookup-tls.invalid:" + port + ";branch=z9hG4bK-2"},
        {"Sctp", "SIP/2.0/SCTP lookup-sctp.invalid:" + port + ";branch=z9hG4bK-3"},
        {"Maddr", "SIP/2.0/UDP 127.0.0.1:" + port + ";maddr=lookup-maddr.invalid;branch=z9hG4bK-4"},
        {"Received", "SIP/2.0/UDP 127.0.0.1:" + port + ";received=lookup-received.invalid;branch=z9hG4bK-5"},
    };
    for (const auto& c : cases)
    {
        for (const char* method : {"OPTIONS", "MESSAGE", "INVITE"})
            peer.send(agent.udpPort(), withVia(request(method, me, std::string(c.name) + method, peer.via()), c.via));
    }
    // A host name with the datagram's own transport is answered at the
    // address the datagram came from (received), without a lookup.
    peer.send(agent.udpPort(),
              withVia(request("OPTIONS", me, "HostName", peer.via()),
                      "SIP/2.0/UDP lookup-host.invalid:" + port + ";branch=z9hG4bK-6"));
    peer.send(agent.udpPort(), request("OPTIONS", me, "after", peer.via()));
    ASSERT_TRUE(agent.pumpUntil([&] {
        peer.collect();
        return peer.answers.count("after") && peer.answers.count("HostName");
    }));
    agent.drain();
    peer.collect();
    EXPECT_EQ(peer.answers["HostName"], 200);
    EXPECT_EQ(peer.answers.size(), 2u);
    std::lock_guard<std::mutex> lock(gLookupsMutex);
    EXPECT_TRUE(gLookups.empty()) << gLookups.front();
    EXPECT_TRUE(agent.events.empty());
}

// Requests right behind screened-out ones, sent at varying gaps while the
// stack is busy dropping: each is answered (a datagram taken off the socket
// under the stack's feet made it swallow the next one).
TEST(NameLookupTest, RequestsBehindScreenedOnesAreAllAnswered)
{
    TlsFolderScope tls;
    RecordingAgent agent(RecordingAgent::Args{});
    const std::string me = "sip:alice@127.0.0.1:" + std::to_string(agent.udpPort());
    RawPeer peer;
    const std::string port = std::to_string(peer.port());
    constexpr int kPairs = 1500;
    // The sender stays a few pairs ahead of the answers: on a busy machine a
    // sender that runs on alone fills the sockets' queues, and what the
    // kernel then drops is not what this test looks for. A request that stays
    // unanswered for a while is let go, so one that is lost holds the rest up
    // only briefly (and is reported below).
    constexpr int kAhead = 8;
    std::atomic<int> answered{0};
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        int slack = 0;
        for (int i = 0; i < kPairs; ++i)
        {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (i - answered.load() > kAhead + slack)
            {
                if (std::chrono::steady_clock::now() > giveUp)
                {
                    slack = i - answered.load() - kAhead;
                    break;
                }
                ::usleep(100);
            }
            const std::string n = std::to_string(i);
            peer.send(agent.udpPort(), withVia(request("OPTIONS", me, "bad" + n, peer.via()),
                                               "SIP/2.0/TCP 127.0.0.1:" + port + ";branch=z9hG4bK-b" + n));
            for (volatile int spin = 0; spin < (i % 50) * 200; spin = spin + 1)
            {
            }
            peer.send(agent.udpPort(), request("OPTIONS", me, "good" + n, peer.via()));
            ::usleep(200 + (i % 7) * 50);
        }
        sent = true;
    });
    auto collect = [&] {
        peer.collect();
        answered = static_cast<int>(peer.answers.size());
    };
    auto allAnswered = [&] {
        collect();
        for (int i = 0; i < kPairs; ++i)
            if (!peer.answers.count("good" + std::to_string(i)))
                return false;
        return true;
    };
    agent.pumpUntil([&] { collect(); return sent.load(); }, 120000);
    sender.join();
    agent.pumpUntil(allAnswered, 10000);
    std::vector<int> lost;
    for (int i = 0; i < kPairs; ++i)
        if (!peer.answers.count("good" + std::to_string(i)))
            lost.push_back(i);
    EXPECT_TRUE(lost.empty()) << lost.size() << " requests unanswered, the first #" << lost.front();
    for (int i = 0; i < kPairs; ++i)
        EXPECT_FALSE(peer.answers.count("bad" + std::to_string(i))) << i;
}

} // namespace
