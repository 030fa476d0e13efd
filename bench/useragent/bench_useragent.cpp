// The user agent on loopback: registration round trips against the fake SIP
// service, and how many stack events the processing step hands out per second.

#include "base/Log.h"
#include "tests/useragent/AgentSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::string options(const std::string& via, int i)
{
    return "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bK-b" + std::to_string(i) +
           "\r\nMax-Forwards: 70\r\nFrom: <sip:bench@127.0.0.1>;tag=b" + std::to_string(i) +
           "\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: bench-" + std::to_string(i) +
           "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// Requests arriving at the agent's port: the stack thread answers and saves
// each as an event; the processing step hands them out one per call. The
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
        messages.push_back(options(via, i));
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

} // namespace

BENCHMARK_MAIN();
