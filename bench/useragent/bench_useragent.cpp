// The user agent on loopback: registration round trips against the fake SIP
// service, and how many stack events the processing step hands out per second.

#include "base/Log.h"
#include "tests/useragent/AgentSupport.h"
#include "tests/useragent/RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

using namespace vxtest;

namespace {

struct Quiet
{
    Quiet()
    {
        vx::Log::setLevel(vx::Log::Warning);
        vx::Log::redirectSofiaLog();
    }
};

// The agent as the client core drives it: one processing step every 20 ms on a
// thread of its own, until `stop` is set.
class SteppedAgent
{
public:
    SteppedAgent() : agent(RecordingAgent::Args{})
    {
        thread = std::thread([this] {
            while (!stop)
            {
                agent.process();
                agent.events.clear();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~SteppedAgent()
    {
        stop = true;
        thread.join();
    }
    std::string me() const { return "sip:alice@127.0.0.1:" + std::to_string(agent.udpPort()); }

    RecordingAgent agent;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Runs first, in a process that has done nothing else yet.
double rssMb()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The agent's resident size before a flood of 20 000 requests from one source
// (OPTIONS and MESSAGE in turn), at its height, and 50 s later when every
// transaction of the flood has expired and its memory has been given back.
void BM_RssAfterFlood(benchmark::State& state)
{
    Quiet quiet;
    TlsFolderScope tls;
    for (auto _ : state)
    {
        SteppedAgent s;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double before = rssMb();
        double peak = before;
        const std::string me = s.me();
        RawPeer flooder("127.0.0.2");
        for (int i = 0; i < 20000; ++i)
        {
            const std::string id = "flood-" + std::to_string(i);
            flooder.send(s.agent.udpPort(), i % 2 ? request("OPTIONS", me, id, flooder.via())
                                                   : request("MESSAGE", me, id, flooder.via(),
                                                             "Content-Type: text/plain\r\n", "flood",
                                                             "sip:alice@127.0.0.1"));
            if (i % 200 == 199)
            {
                // Paced so that the socket's buffer holds each batch.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                flooder.collect();
                flooder.answers.clear();
                peak = std::max(peak, rssMb());
            }
        }
        for (int t = 0; t < 50; ++t)
        {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            flooder.collect();
            flooder.answers.clear();
            peak = std::max(peak, rssMb());
        }
        state.counters["rss_before_mb"] = before;
        state.counters["rss_peak_mb"] = peak;
        state.counters["rss_after_mb"] = rssMb();
        state.counters["heap_in_use_mb"] = static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_RssAfterFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// REGISTER and its 200 through both stacks (credentials cached after the first
// challenge), one refresh per iteration.
void BM_RegistrationRoundTrip(benchmark::State& state)
{
    Quiet quiet;
    TlsFolderScope tls;
    FakeSipService::Options options;
    options.users = {{"alice", "secret"}};
    FakeSipService service(options);
    auto agent = RecordingAgent::forService(service, "alice", "secret");
    agent->startRegistering();
    if (!agent->pumpFor("onRegisterSuccess"))
    {
        state.SkipWithError("no registration");
        return;
    }
    int done = 1;
    for (auto _ : state)
    {
        agent->registration().requestRefresh();
        if (!agent->pumpFor("onRegisterSuccess", ++done))
        {
            state.SkipWithError("refresh lost");
            return;
        }
        agent->events.clear();
        done = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistrationRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::string message(const std::string& via, int i)
{
    return "MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bK-b" + std::to_string(i) +
           "\r\nMax-Forwards: 70\r\nFrom: <sip:bench@127.0.0.1>;tag=b" + std::to_string(i) +
           "\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: bench-" + std::to_string(i) +
           "\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi";
}

// Requests arriving at the agent's port: the stack thread saves each as an
// event; the processing step hands them out one per call and the agent answers
// each MESSAGE. The
// figure counts events through process() once they are queued (dispatch), or
// from the first datagram to the last event handled (end to end).
void BM_AdapterEvents(benchmark::State& state)
{
    Quiet quiet;
    TlsFolderScope tls;
    RecordingAgent agent(RecordingAgent::Args{});
    const bool endToEnd = state.range(0) != 0;
    // Small enough for the stack's socket buffer to hold a whole batch.
    const int batch = 100;

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    int rcv = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    const std::string via = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(agent.udpPort()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);

    std::vector<std::string> messages;
    for (int i = 0; i < batch; ++i)
        messages.push_back(message(via, i));
    int round = 0;
    char sink[4096];
    for (auto _ : state)
    {
        if (!endToEnd)
            state.PauseTiming();
        for (int i = 0; i < batch; ++i)
        {
            // A fresh Call-ID each round keeps the stack from seeing retransmissions.
            std::string m = messages[static_cast<std::size_t>(i)];
            m.replace(m.find("bench-"), 6, "b" + std::to_string(round) + "-");
            ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        ++round;
        if (!endToEnd)
        {
            agent.stack().waitForEvent(10000, batch);
            state.ResumeTiming();
        }
        int handled = 0;
        while (handled < batch)
        {
            if (!agent.hasPendingWork() && !agent.waitForWork(1000))
                break;
            agent.process();
            ++handled;
        }
        if (!endToEnd)
            state.PauseTiming();
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0)
        {
        }
        if (!endToEnd)
            state.ResumeTiming();
        agent.events.clear();
        if (handled < batch)
        {
            state.SkipWithError("events lost");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AdapterEvents)->Arg(0)->Arg(1)->ArgName("end_to_end")->UseRealTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A genuine MESSAGE's answer time while a stranger sends 60 OPTIONS a second:
// a MESSAGE every 250 ms for 10 s, its time from sending to the 200.
void BM_MessageAnswerUnderOptionsStream(benchmark::State& state)
{
    Quiet quiet;
    TlsFolderScope tls;
    for (auto _ : state)
    {
        SteppedAgent s;
        const std::string me = s.me();
        std::atomic<bool> streaming{true};
        std::thread stream([&] {
            RawPeer pinger("127.0.0.2");
            int i = 0;
            auto next = std::chrono::steady_clock::now();
            while (streaming)
            {
                pinger.send(s.agent.udpPort(), request("OPTIONS", me, "ping-" + std::to_string(i++), pinger.via()));
                next += std::chrono::microseconds(1000000 / 60);
                std::this_thread::sleep_until(next);
                pinger.collect();
                pinger.answers.clear();
            }
        });
        RawPeer genuine;
        std::vector<double> ms;
        int lost = 0;
        for (int i = 0; i < 40; ++i)
        {
            const std::string id = "genuine-" + std::to_string(i);
            auto sent = std::chrono::steady_clock::now();
            genuine.send(s.agent.udpPort(),
                         request("MESSAGE", me, id, genuine.via(), "Content-Type: text/plain\r\n", "hello",
                                 "sip:alice@127.0.0.1"));
            bool answered = false;
            while (!answered && std::chrono::steady_clock::now() - sent < std::chrono::seconds(5))
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                genuine.collect();
                answered = genuine.answers.count(id) != 0 && genuine.answers[id] >= 200;
            }
            if (answered)
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
            else
                ++lost;
            std::this_thread::sleep_until(sent + std::chrono::milliseconds(250));
        }
        streaming = false;
        stream.join();
        state.counters["median_ms"] = percentile(ms, 0.5);
        state.counters["p95_ms"] = percentile(ms, 0.95);
        state.counters["max_ms"] = percentile(ms, 1.0);
        state.counters["unanswered"] = lost;
    }
}
BENCHMARK(BM_MessageAnswerUnderOptionsStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);



} // namespace

BENCHMARK_MAIN();
