// The client core at its real pace (one processing step every 20 ms) with a
// large contact list: how long a user action waits for the core's answer.
// Run: build/bench/core/bench_core

#include "CoreFakes.h"
#include "FakeAccountService.h"

#include "base/Log.h"
#include "velmar/clientDriver/CoreHelpers.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace Velmar;
using vxtest::FakeAccountService;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStep = std::chrono::milliseconds(20);


// A core signed in with the fake agent against the fake account service,
// stepped every 20 ms like the main window's timer.
class SteppedCore
{
public:
    explicit SteppedCore(int buddies)
    {
        vx::Log::setLevel(vx::Log::Warning);
        char d[] = "/tmp/vxbenchXXXXXX";
        if (mkdtemp(d))
            mDir = d;
        setCookieFile(mDir + "/cookies");
        service.addAccount("alice@mail.test", "secret", "Alice");
        auto account = service.account("alice@mail.test");
        for (int i = 0; i < buddies; ++i)
        {
            const std::string id = "b" + std::to_string(i) + "@mail.test";
            account.buddies[id] = FakeAccountService::Buddy{id, VelBoth, i % 2 ? "work" : ""};
        }
        account.categories = {"work"};
        service.setAccount("alice@mail.test", account);
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:vemvox.test";
        context.outboundProxy = "sip:127.0.0.1:5070";
        service.setContext(context);
        prefs.services = {service.url()};
        CoreOptions o;
        o.userAgentFactory = [this](MachineSet& set, IAudioMediaFactory*, const UserAgentArgs& args) {
            auto ua = std::make_unique<vxtest::FakeUserAgent>(set, args);
            agent = ua.get();
            return std::unique_ptr<IUserAgent>(std::move(ua));
        };
        o.audioEngine = std::make_shared<vxtest::FakeAudio>();
        o.stunServer.clear();
        o.portProbe = false;
        o.networkAlive = [] { return true; };
        core.reset(createDoc(nullptr, &prefs, o));
        mNext = Clock::now();
    }

    ~SteppedCore()
    {
        core.reset();
        std::system(("rm -rf " + mDir).c_str());
    }

    // One step at the next 20 ms tick.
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

    FakeAccountService service;
    vxtest::FakePreferences prefs;
    std::unique_ptr<GUIDriver> core;
    vxtest::FakeUserAgent* agent = nullptr;

private:
    std::string mDir;
    Clock::time_point mNext;
};

struct Tuned
{
    bool seen = false;
    void on(const VelmarDoc::ConsoleActions&) { seen = true; }
};

// Sign-in with a contact list of 500: as soon as the list is in the core, the
// user starts the audio tuning; the figure is the time until the core answers
// (its console actions change), measured at the real 20 ms step.
void BM_ActionAnsweredAfter500BuddySignIn(benchmark::State& state)
{
    const int buddies = static_cast<int>(state.range(0));
    double worstMs = 0;
    for (auto _ : state)
    {
        SteppedCore c(buddies);
        c.core->start();
        if (!c.stepUntil([&] { return !c.core->webBaseUrl().empty(); }))
        {
            state.SkipWithError("no service context");
            return;
        }
        const auto signInStart = Clock::now();
        c.core->login();
        if (!c.stepUntil([&] { return c.appState() == "ready" && c.core->buddyCount() == std::size_t(buddies); }))
        {
            state.SkipWithError(("sign-in did not finish: " + c.appState() + " " + std::to_string(c.core->buddyCount())).c_str());
            return;
        }
        const double signInMs = std::chrono::duration<double, std::milli>(Clock::now() - signInStart).count();
        Tuned tuned;
        c.core->consoleActionsChanged += std::make_pair(&tuned, &Tuned::on);
        const auto asked = Clock::now();
        c.core->startTuning();
        if (!c.stepUntil([&] { return tuned.seen; }))
        {
            state.SkipWithError("the action was never answered");
            return;
        }
        const double answerMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        worstMs = std::max(worstMs, answerMs);
        state.SetIterationTime(answerMs / 1000.0);
        state.counters["sign_in_ms"] = signInMs;
        state.counters["machines"] = static_cast<double>(c.core->machineSet().machines().size());
    }
    state.counters["worst_answer_ms"] = worstMs;
}
BENCHMARK(BM_ActionAnsweredAfter500BuddySignIn)->Arg(500)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Inbox
{
    int count = 0;
    int wrong = 0;
    std::string expected;
    void on(const std::string&, const std::string& text, int)
    {
        ++count;
        wrong += text != expected;
    }
};

// Signs a stepped core in with `buddies` contacts; false when it did not finish.
bool signIn(SteppedCore& c, int buddies, benchmark::State& state)
{
    c.core->start();
    if (!c.stepUntil([&] { return !c.core->webBaseUrl().empty(); }))
    {
        state.SkipWithError("no service context");
        return false;
    }
    c.core->login();
    if (!c.stepUntil([&] { return c.appState() == "ready" && c.core->buddyCount() == std::size_t(buddies); }))
    {
        state.SkipWithError("sign-in did not finish");
        return false;
    }
    return true;
}

// A burst of 1000 instant messages (each of two parts, multibyte text) arrives
// from the agent at once; the figure is the time until the last is handed to
// the user interface, at the real 20 ms step. None may be lost or garbled.
void BM_MessageBurst(benchmark::State& state)
{
    const int messages = static_cast<int>(state.range(0));
    std::string text;
    while (text.size() < 400)
        text += "h\xC3\xA9llo w\xC3\xB6rld ";
    const auto parts = splitMessage(text, 256);
    for (auto _ : state)
    {
        SteppedCore c(2);
        if (!signIn(c, 2, state))
            return;
        Inbox inbox;
        inbox.expected = text;
        c.core->messageReceived += std::make_pair(&inbox, &Inbox::on);
        const auto start = Clock::now();
        for (int m = 0; m < messages; ++m)
            for (std::size_t i = 0; i < parts.size(); ++i)
                c.core->machineSet().enqueue(new IMEvent(
                    IMEvent::received, "sip:b1_AT_mail.test@vemvox.test",
                    std::to_string(m) + " " + std::to_string(i) + " " + std::to_string(parts.size()) + " " + parts[i]));
        if (!c.stepUntil([&] { return inbox.count == messages; }))
        {
            state.SkipWithError("messages lost");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["lost"] = messages - inbox.count;
        state.counters["garbled"] = inbox.wrong;
    }
    state.SetItemsProcessed(state.iterations() * messages);
}
BENCHMARK(BM_MessageBurst)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every one of 500 buddies changes presence at once (a storm after the
// network comes back); the user then starts the audio tuning. The figure is
// the time until the core answers, at the real 20 ms step.
void BM_ActionAnsweredInA500BuddyPresenceStorm(benchmark::State& state)
{
    const int buddies = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        SteppedCore c(buddies);
        if (!signIn(c, buddies, state))
            return;
        Tuned tuned;
        c.core->consoleActionsChanged += std::make_pair(&tuned, &Tuned::on);
        for (int i = 0; i < buddies; ++i)
        {
            const std::string address = "sip:b" + std::to_string(i) + "_AT_mail.test@vemvox.test";
            c.core->machineSet().enqueue(new BuddyEvent(
                BuddyEvent::buddy, BuddyState(IUserAgent::Buddy(address, "B", 1 + i % 3, VelBoth, "here"))));
        }
        const auto asked = Clock::now();
        c.core->startTuning();
        if (!c.stepUntil([&] { return tuned.seen; }))
        {
            state.SkipWithError("the action was never answered");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - asked).count());
    }
}
BENCHMARK(BM_ActionAnsweredInA500BuddyPresenceStorm)
    ->Arg(500)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
