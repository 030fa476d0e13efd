// Messages and presence through the real user agent and the client core at
// their real pace (one processing step every 20 ms), against the fake account
// and SIP services and SIPp on loopback:
//   - a burst of 1000 MESSAGEs from SIPp: the time until the last reaches the
//     user interface, none lost or shown twice, and the CPU each one costs;
//   - a NOTIFY storm at sign-in (500 buddies): how long requests that arrive
//     behind it wait for their answer.
// Run: build/bench/presence/bench_presence

#include "CoreFakes.h"
#include "FakeAccountService.h"

#include "base/Log.h"
#include "tests/peers/sip-service/FakeSipService.h"
#include "tests/useragent/RawPeer.h"
#include "tests/useragent/SippPeer.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/useragent/Pidf.h"
#include "velmar/useragent/UserAgent.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

using namespace Velmar;
using vxtest::FakeAccountService;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStep = std::chrono::milliseconds(20);
const std::string kAliceId = "alice@mail.test";
const std::string kAlice = "sip:alice_AT_mail.test@127.0.0.1";

double processCpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string buddyAor(int i)
{
    return "sip:b" + std::to_string(i) + "_AT_mail.test@127.0.0.1";
}

// A core with the real user agent, signed in at the fake services and stepped
// every 20 ms as the main window's timer steps it.
class SignedInCore
{
public:
    explicit SignedInCore(int buddies, vxtest::FakeSipService::Pacing pacing = vxtest::FakeSipService::Pacing::OneAtATime)
    {
        // VX_BENCH_LOG=DEBUG (or another level) turns the log up for a run.
        const char* level = std::getenv("VX_BENCH_LOG");
        vx::Log::setLevel(level ? vx::Log::toLevel(level) : vx::Log::Warning);
        vx::Log::redirectSofiaLog();
        char d[] = "/tmp/vxbenchpresXXXXXX";
        if (mkdtemp(d))
            mDir = d;
        UserAgent::setTlsFolder(mDir + "/tls");
        setCookieFile(mDir + "/cookies");

        vxtest::FakeSipService::Options sipOptions;
        sipOptions.realm = "127.0.0.1";
        sipOptions.users = {{kAliceId, "secret"}};
        sip = std::make_unique<vxtest::FakeSipService>(sipOptions);
        sip->setNotifyPacing(pacing);
        std::vector<std::string> list;
        service.addAccount(kAliceId, "secret", "Alice");
        auto account = service.account(kAliceId);
        for (int i = 0; i < buddies; ++i)
        {
            const std::string id = "b" + std::to_string(i) + "@mail.test";
            account.buddies[id] = FakeAccountService::Buddy{id, VelBoth, ""};
            list.push_back(buddyAor(i));
            PresenceDocument doc;
            doc.entity = vx::Uri(buddyAor(i));
            PresenceTuple t;
            t.id = "b" + std::to_string(i);
            t.open = true;
            t.contact = buddyAor(i);
            t.note = "here";
            t.attributes = {{"status", "1"}, {"callstatus", "0"}, {"displayName", "Buddy " + std::to_string(i)}};
            doc.tuples.push_back(t);
            sip->setPresenceDocument(buddyAor(i), doc.write());
        }
        service.setAccount(kAliceId, account);
        sip->setBuddies(kAlice, list);
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:127.0.0.1";
        context.outboundProxy = sip->uri();
        service.setContext(context);
        prefs.account = kAliceId;
        prefs.services = {service.url()};
        prefs.sipPort = vxtest::freePort();
        CoreOptions o;
        o.audioEngine = std::make_shared<vxtest::FakeAudio>();
        o.stunServer.clear();
        o.portProbe = false;
        o.networkAlive = [] { return true; };
        core.reset(createDoc(nullptr, &prefs, o));
        mNext = Clock::now();
    }

    ~SignedInCore()
    {
        core.reset();
        sip.reset();
        std::system(("rm -rf " + mDir).c_str());
    }

    void step()
    {
        mNext += kStep;
        std::this_thread::sleep_until(mNext);
        core->process();
    }

    template <typename F>
    bool stepUntil(F done, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        const auto end = Clock::now() + limit;
        while (!done())
        {
            if (Clock::now() > end)
                return false;
            step();
        }
        return true;
    }

    std::string appState() { return core->appMachine()->currentState()->name; }

    bool signIn()
    {
        core->start();
        if (!stepUntil([&] { return !core->webBaseUrl().empty(); }))
            return false;
        core->login();
        return stepUntil([&] { return appState() == "ready"; });
    }

    int agentPort()
    {
        auto* ua = dynamic_cast<UserAgent*>(core->mainUserAgent());
        return ua ? ua->udpPort() : 0;
    }

    FakeAccountService service;
    std::unique_ptr<vxtest::FakeSipService> sip;
    vxtest::FakePreferences prefs;
    std::unique_ptr<GUIDriver> core;

private:
    std::string mDir;
    Clock::time_point mNext;
};

// Counts what reaches the user interface, by the number each message carries.
struct Inbox
{
    std::map<int, int> seen;
    int total = 0;
    void on(const std::string&, const std::string& text, int)
    {
        ++total;
        // "message <n> ..."
        ++seen[std::atoi(text.c_str() + 8)];
    }
};

// SIPp sends 1000 MESSAGEs as fast as it can (each its own transaction,
// retransmitted until answered); each 20 ms step the agent takes what is
// queued (within its slice), answers it and hands it to the core, which shows it. New requests beyond the
// agent's queue (500 from one address) are refused with 503 and sent again
// 5 s later.
void BM_MessageBurstFromSipp(benchmark::State& state)
{
    const int messages = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        SignedInCore c(0);
        if (!c.signIn())
        {
            state.SkipWithError("sign-in did not finish");
            return;
        }
        Inbox inbox;
        c.core->messageReceived += std::make_pair(&inbox, &Inbox::on);
        // The idle cost of the stepped core and the services, to take off.
        const double idleCpu0 = processCpuSeconds();
        const double idleStep0 = threadCpuSeconds();
        const auto idle0 = Clock::now();
        for (int i = 0; i < 100; ++i)
            c.step();
        const double idleSeconds = std::chrono::duration<double>(Clock::now() - idle0).count();
        const double idleRate = (processCpuSeconds() - idleCpu0) / idleSeconds;
        const double idleStepRate = (threadCpuSeconds() - idleStep0) / idleSeconds;

        vxtest::SippPeer sipp("message_burst.xml", {{"to", kAlice}},
                              "127.0.0.1:" + std::to_string(c.agentPort()), "127.0.0.1",
                              {"-m", std::to_string(messages), "-r", std::to_string(messages), "-l",
                               std::to_string(messages), "-max_non_invite_retrans", "100", "-timeout", "300s"});
        if (!sipp.started())
        {
            state.SkipWithError("SIPp did not start");
            return;
        }
        const auto start = Clock::now();
        const double cpu0 = processCpuSeconds();
        const double stepCpu0 = threadCpuSeconds();
        const bool all = c.stepUntil([&] { return static_cast<int>(inbox.seen.size()) == messages; },
                                     std::chrono::seconds(300));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = processCpuSeconds() - cpu0 - idleRate * seconds;
        const double stepCpu = threadCpuSeconds() - stepCpu0 - idleStepRate * seconds;
        // Late retransmissions and answers settle; nothing may be shown again.
        for (int i = 0; i < 100; ++i)
            c.step();
        const int sippResult = sipp.result(30000);
        int twice = 0;
        for (const auto& [n, count] : inbox.seen)
            twice += count > 1;
        state.SetIterationTime(seconds);
        state.counters["lost"] = messages - static_cast<int>(inbox.seen.size());
        state.counters["shown_twice"] = twice;
        state.counters["drain_s"] = seconds;
        state.counters["cpu_us_per_msg"] = cpu * 1e6 / messages;
        state.counters["step_cpu_us_per_msg"] = stepCpu * 1e6 / messages;
        state.counters["sipp_exit"] = sippResult;
        if (!all)
            state.SkipWithError(("messages lost: " + std::to_string(messages - inbox.seen.size())).c_str());
    }
}
BENCHMARK(BM_MessageBurstFromSipp)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sign-in with 500 buddies online: the buddy-list subscription brings one
// NOTIFY per buddy, sent all at once (as fast as they leave, about 1 s for
// all) or each after the answer to the one before. Once they are out (all of
// them, or the first), an OPTIONS, a MESSAGE and an INVITE arrive; the figures
// are the times until each is answered, and until the core shows the whole
// list online.
void BM_RequestsBehindA500BuddyNotifyStorm(benchmark::State& state)
{
    const int buddies = 500;
    const bool burst = state.range(0) == 0;
    state.SetLabel(burst ? "NOTIFYs all at once" : "NOTIFYs one after another's answer");
    for (auto _ : state)
    {
        SignedInCore c(buddies, burst ? vxtest::FakeSipService::Pacing::Burst
                                      : vxtest::FakeSipService::Pacing::OneAtATime);
        if (!c.signIn())
        {
            state.SkipWithError("sign-in did not finish");
            return;
        }
        // Behind the storm: once the service has sent every NOTIFY (all at
        // once), or the first of them (one after another's answer).
        if (!c.stepUntil([&] {
                for (const auto& s : c.sip->subscriptions())
                    if (s.event == "presence" && s.notifiesSent >= (burst ? buddies : 1))
                        return true;
                return false;
            }))
        {
            state.SkipWithError("the buddy list was never subscribed");
            return;
        }
        vxtest::RawPeer peer;
        const std::string via = peer.via();
        const auto sent = Clock::now();
        peer.send(c.agentPort(), vxtest::request("OPTIONS", kAlice, "storm-options", via));
        peer.send(c.agentPort(), vxtest::request("MESSAGE", kAlice, "storm-message", via,
                                                 "Content-Type: text/plain\r\n", "1 0 1 behind the storm"));
        peer.send(c.agentPort(), vxtest::request("INVITE", kAlice, "storm-invite", via,
                                                 "Content-Type: application/sdp\r\n", vxtest::kSdp));
        std::map<std::string, double> answeredMs;
        std::map<std::string, int> codes;
        double listMs = 0;
        const auto online = [&] {
            int n = 0;
            for (int i = 0; i < buddies; ++i)
                if (auto b = c.core->getBuddy(buddyAor(i)); b && b->status() == 1)
                    ++n;
            return n;
        };
        c.stepUntil(
            [&] {
                peer.collect();
                const double now = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                for (const char* id : {"storm-options", "storm-message", "storm-invite"})
                    if (!answeredMs.count(id) && peer.answers[id] > 100)
                    {
                        answeredMs[id] = now;
                        codes[id] = peer.answers[id];
                    }
                if (listMs == 0 && online() == buddies)
                    listMs = now;
                return answeredMs.size() == 3 && listMs > 0;
            },
            std::chrono::seconds(120));
        state.SetIterationTime(answeredMs["storm-message"] / 1000.0);
        state.counters["options_ms"] = answeredMs["storm-options"];
        state.counters["message_ms"] = answeredMs["storm-message"];
        state.counters["invite_ms"] = answeredMs["storm-invite"];
        state.counters["invite_code"] = codes["storm-invite"];
        state.counters["all_online_ms"] = listMs;
        if (answeredMs.size() != 3 || listMs == 0)
        {
            std::string what = "within 120 s: " + std::to_string(answeredMs.size()) + " of 3 answered, " +
                               std::to_string(online()) + " buddies online; NOTIFY answers:";
            std::map<int, int> codes;
            for (const auto& s : c.sip->subscriptions())
                for (int code : s.notifyAnswers)
                    ++codes[code];
            for (const auto& [code, n] : codes)
                what += " " + std::to_string(code) + "x" + std::to_string(n);
            state.SkipWithError(what.c_str());
        }
    }
}
BENCHMARK(BM_RequestsBehindA500BuddyNotifyStorm)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
