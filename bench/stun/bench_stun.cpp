// STUN codec throughput, and how fast the tool's request manager gets answers
// for many sockets at once from our server on loopback (one worker, one poll).

#include "lorica/inetutil.h"
#include "lorica/stunutil.h"
#include "lorica/trace.h"
#include "stund/stun.h"
#include "tests/peers/stun/StunTestServer.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <vector>

namespace {

void BM_EncodeDecodeBindingResponse(benchmark::State& state)
{
    StunMessage m;
    m.msgHdr.msgType = BindResponseMsg;
    m.hasMappedAddress = m.hasSourceAddress = m.hasChangedAddress = true;
    m.mappedAddress.ipv4 = {40000, 0x0A000001};
    m.sourceAddress.ipv4 = {3478, 0xC6336401};
    m.changedAddress.ipv4 = {3479, 0xC6336402};
    char buf[2048];
    for (auto _ : state)
    {
        unsigned int n = stunSerializeMessage(buf, sizeof buf, m, StunAtrString{}, false);
        // A fresh message for each pass, so nothing decoded earlier can carry over.
        StunMessage out;
        benchmark::DoNotOptimize(stunDecodeMessage(buf, n, out, false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecodeBindingResponse);

void BM_BindingsForManySockets(benchmark::State& state)
{
    // Static because the trace code keeps using the stream after this function has returned.
    static std::ostringstream quiet;
    Lorica::setTraceStream(&quiet);
    vxpeer::StunTestServer server;
    const sockaddr_in dest = Lorica::makeAddress(server.primary().addr, server.primary().port);
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        std::vector<int> fds;
        std::vector<std::unique_ptr<Lorica::StunTransaction>> trs;
        for (int i = 0; i < count; ++i)
        {
            fds.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            // Every transaction is made before the first wait, so the requests overlap; waiting in
            // this loop would measure separate round trips one after another.
            trs.push_back(std::make_unique<Lorica::StunTransaction>(fds.back(), dest, 0));
        }
        for (auto& t : trs)
            benchmark::DoNotOptimize(t->wait(Lorica::tv_sec(30)));
        // The transactions go before their sockets are closed, so none is left with a descriptor
        // number the system may hand out again.
        trs.clear();
        for (int fd : fds)
            ::close(fd);
        // Empties the collected trace text, which would otherwise grow with every pass.
        quiet.str({});
    }
    state.SetItemsProcessed(state.iterations() * count);
}
// Real time, because this thread mostly sleeps while it waits and its CPU time would leave that
// out.
BENCHMARK(BM_BindingsForManySockets)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
