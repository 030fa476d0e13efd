// The core built with the fake user agent against the fake account service:
// its lifecycle, signing in and out, the failures of sign-in, recovery and
// fail-over.

#include "CoreFixture.h"

#include "base/Clock.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/TableMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <unistd.h>

using namespace Velmar;
using vxtest::FakeAccountService;
using vxtest::FakePreferences;
using vxtest::FakeUserAgent;
using vxtest::pumpUntil;
using vxtest::CoreTest;
using vxtest::Recorder;
using vxtest::kSingletonMachines;

namespace {

TEST_F(CoreTest, ConstructsProcessesAndExitsWithoutSigningIn)
{
    // The rest of the test relies on the order here: the core registers itself as
    // GUIDriver::self() while it is being built and starts in loggedOut, before any call of
    // process().
    makeCore();
    EXPECT_EQ(GUIDriver::self(), core.get());
    EXPECT_EQ(appState(), "loggedOut");
    EXPECT_TRUE(core->audioDevicesReady());
    core->process();
    // Processing alone must not end the program; only after exit() may isExitFinished() turn true.
    EXPECT_FALSE(core->isExitFinished());
    core->exit();
    // The exit handshake of the main window: at most 6000 steps.
    for (int i = 0; i < 6000 && !core->isExitFinished(); ++i)
        core->process();
    // The loop also stops when its steps run out, so this check is what tells a finished exit from
    // one that hangs.
    EXPECT_TRUE(core->isExitFinished());
    EXPECT_EQ(appState(), "exited");
    EXPECT_EQ(rec.exitedCount, 1);
    core.reset();
    EXPECT_EQ(GUIDriver::self(), nullptr);
}

// Destroys a core that still has work in its queue. The two calls after the web context has loaded
// are left unprocessed on purpose: without a call of process(), any sign-in request, agent or
// logged-out signal could only come from the destructor.
TEST_F(CoreTest, DestroyingTheCoreRunsNoActionOfWhatIsStillQueued)
{
    makeCore();
    core->start();
    ASSERT_TRUE(pumpUntil(*core, [&] { return rec.contextOk; }));
    // Queued, never processed: the sign-in must not start while the core goes.
    core->login();
    core->startTuning();
    // Counted before the reset, so that signals from earlier steps do not matter and the
    // comparison covers the destruction alone.
    const int loggedOut = rec.loggedOutCount;
    core.reset();
    EXPECT_EQ(rec.loggedOutCount, loggedOut);
    EXPECT_EQ(service.requestCount("login"), 0);
    EXPECT_TRUE(agents.empty());
}

// Lets the preferences throw while createDoc() builds the core. The exception must reach the
// caller, and self() must be null again, or later code would find a pointer to a core that was
// never completed.
TEST_F(CoreTest, AConstructorThatThrowsLeavesNoCoreBehind)
{
    struct BrokenPreferences : FakePreferences
    {
        std::vector<std::string> soapServices() const override { throw std::runtime_error("unreadable"); }
    } broken;
    EXPECT_THROW(createDoc(nullptr, &broken, options()), std::runtime_error);
    EXPECT_EQ(GUIDriver::self(), nullptr);
}

TEST_F(CoreTest, DesktopSharingWithSeveralPeersNeedsAnAgent)
{
    makeCore();
    // The result is not the number of peers: an empty list gives 0, one peer without an agent
    // gives 0, and two peers on a signed-in core give 1.
    EXPECT_EQ(core->requestDesktopShareMulti({}), 0);
    EXPECT_EQ(core->requestDesktopShareMulti({"sip:b@x"}), 0); // not signed in: nobody was asked
    signIn();
    EXPECT_EQ(core->requestDesktopShareMulti({"sip:b@x", "sip:c@x"}), 1);
}

// Calls login() before start(). The request is not lost: the core stays in tryingLogin without a
// web base and goes on to ready once start() has brought one, with no second login().
TEST_F(CoreTest, StartLoadsTheWebBaseAndLoginWaitsForIt)
{
    makeCore();
    core->login(); // no web base yet: it keeps trying
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "tryingLogin"; }));
    core->start();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; }));
    EXPECT_TRUE(rec.contextOk);
    EXPECT_EQ(core->webBaseUrl(), "http://127.0.0.1:9/web/");
    EXPECT_EQ(core->webDomain(), "http://127.0.0.1:9");
    EXPECT_EQ(rec.loginedCount, 1);
    EXPECT_EQ(rec.loginedDomain, "http://127.0.0.1:9");
    EXPECT_EQ(core->sipDomain(), "vemvox.test");
    EXPECT_EQ(core->status(), 1);
    EXPECT_EQ(core->outboundProxy(), "sip:127.0.0.1:5070");
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0]->args.aor.toString(), "sip:alice_AT_mail.test@vemvox.test");
    EXPECT_EQ(agents[0]->args.userId, "alice@mail.test");
    // The tag is the first eight hex digits of the MD5 of the account name, followed by inst1, so
    // it depends on the account that signs in.
    EXPECT_EQ(agents[0]->args.instanceTag, vx::md5Hex("alice@mail.test").substr(0, 8) + "inst1");
    // A second start sends nothing.
    const int contexts = service.requestCount("getContext");
    core->start();
    EXPECT_EQ(service.requestCount("getContext"), contexts);
}

TEST_F(CoreTest, SignOutShutsTheAgentDownAndExitAfterwards)
{
    makeCore();
    signIn();
    core->logout();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "loggedOut"; }));
    // The agent must be gone by the time loggedOut is reached; a later sign-in makes a new one.
    EXPECT_EQ(core->mainUserAgent(), nullptr);
    EXPECT_GE(rec.loggedOutCount, 1);
    core->exit();
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->isExitFinished(); }));
}

// Exits straight from the signed-in state, without a logout() first. The exit has to take the
// agent down itself, and it still reports its end exactly once.
TEST_F(CoreTest, ExitWhileSignedInWaitsForTheAgent)
{
    makeCore();
    signIn();
    core->exit();
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->isExitFinished(); }));
    EXPECT_EQ(rec.exitedCount, 1);
}

TEST_F(CoreTest, AnAgentThatNeverFinishesDoesNotHoldTheProgram)
{
    // Set before the sign-in, because the agent is made during it and this flag decides whether
    // its shutdown ever completes.
    finishShutdown = false;
    makeCore();
    signIn();
    // Installed only after the sign-in, so that the sign-in runs on real time and just the
    // time-outs of signing out and exiting are driven by hand.
    vx::ScopedFakeClock clock;
    core->logout();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "loggingOut"; }));
    // An exit while signing out is honoured; the exit ends by its time-out.
    core->exit();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "exiting"; }));
    // Seven seconds are enough for the time-out of exiting to have passed; the test spends no real
    // time on it.
    clock.advanceSecs(7);
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "exited"; }));
    // The state and the handshake are two things: the application machine has given up waiting and
    // is exited, while isExitFinished() stays false because the agent never completed its
    // shutdown.
    EXPECT_FALSE(core->isExitFinished());
}

// The same stuck agent, but without an exit. Signing out has its own time-out, which has run out
// after twelve seconds, and the core then drops the agent although it never reported its end.
TEST_F(CoreTest, ASignOutTheAgentNeverFinishesEndsByItsTimeOut)
{
    finishShutdown = false;
    makeCore();
    signIn();
    vx::ScopedFakeClock clock;
    core->logout();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "loggingOut"; }));
    clock.advanceSecs(12);
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "loggedOut"; }));
    EXPECT_EQ(core->mainUserAgent(), nullptr);
}

// One row of the sign-in failure table. The arrange function runs before the core is built, so it
// may change the preferences, the fixture's flags or the service's scripted answers. The end state
// is where the application machine must come to rest, and soapFailure says whether soapLoginFailed
// has to fire as well.
struct FailureCase
{
    const char* name;
    std::function<void(CoreTest&)> arrange;
    ErrorCode error;
    const char* endState;
    bool soapFailure;
};

TEST_F(CoreTest, SignInFailuresReportTheirCodes)
{
    const std::vector<FailureCase> cases = {
        {"wrong password", [](CoreTest& t) { t.prefs.pw = "wrong"; }, LoginAuthError, "loggedOut", false},
        {"registration refused", [](CoreTest& t) { t.registerFailure = 0; }, LoginAuthError, "loggedOut", false},
        {"registration failed", [](CoreTest& t) { t.registerFailure = 2; }, LoginNetworkLost, "broken", false},
        {"service fault",
         [](CoreTest& t) {
             // One sign-in makes up to five tries at the service, so five faults are needed to
             // make it fail; with four, the last try would succeed.
             for (int i = 0; i < 5; ++i)
                 t.service.script({FakeAccountService::Script::HttpStatus, 500, "no", "login"});
         },
         LoginServerUnreachable, "broken", true},
    };
    // Must be an object with a member function, because the core's signals are connected with a
    // pair of object pointer and member pointer.
    struct SoapFailures
    {
        std::vector<std::string> reasons;
        void on(const std::string& reason) { reasons.push_back(reason); }
    };
    for (const FailureCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all rows, so each round first restores the values that let a
        // sign-in succeed and only then lets the row spoil one of them. A registerFailure of -1
        // means the registration works; 0 is a refusal, 1 a time-out and 2 another failure.
        prefs.pw = "secret";
        registerFailure = -1;
        rec = Recorder();
        c.arrange(*this);
        networkUp = false; // keep the recovery loop from signing in again
        makeCore();
        SoapFailures soap;
        core->soapLoginFailed += std::make_pair(&soap, &SoapFailures::on);
        core->start();
        // The sign-in starts only after the context has arrived, so that a failure comes from the
        // sign-in step and not from a missing web base.
        ASSERT_TRUE(pumpUntil(*core, [&] { return rec.contextOk; }));
        core->login();
        ASSERT_TRUE(pumpUntil(*core, [&] { return !rec.errors.empty(); })) << appState();
        // The first error is compared, and the end state is waited for separately, because the
        // error is reported on the way and the machine may still have steps to take.
        EXPECT_EQ(rec.errors.front(), c.error);
        EXPECT_TRUE(pumpUntil(*core, [&] { return appState() == c.endState; })) << appState();
        EXPECT_EQ(rec.loginedCount, 0);
        // Only a service that cannot be reached or faults is a failed sign-in
        // of the account service, told with its reason.
        EXPECT_EQ(!soap.reasons.empty(), c.soapFailure);
        if (c.soapFailure && !soap.reasons.empty())
            EXPECT_FALSE(soap.reasons.front().empty());
        // The core keeps a pointer to soap, which goes out of scope at the end of this round, so
        // the core has to be destroyed first.
        core.reset();
    }
}

TEST_F(CoreTest, BrokenRetriesAndRecoversWhenTheServiceComesBack)
{
    // This answer and the four below make five, exactly the tries of one sign-in. The first
    // sign-in therefore fails as a whole, and the next request finds the service working.
    service.script({FakeAccountService::Script::HttpStatus, 503, "down", "login"});
    for (int i = 0; i < 4; ++i)
        service.script({FakeAccountService::Script::HttpStatus, 503, "down", "login"});
    makeCore();
    core->start();
    core->login();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "broken"; }));
    EXPECT_EQ(rec.errors.front(), LoginServerUnreachable);
    // The recovery loop pings and signs in again once the service answers.
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; }, 20000)) << appState();
    // The failed attempt must not count: loginedCount rises only for the sign-in that succeeded.
    EXPECT_EQ(rec.loginedCount, 1);
}

// The recovery loop's pause: failed sign-ins against the service back off, a
// network that is down does not, so the client signs in again within the plain
// pause once the network is back, however long the outage was.
TEST_F(CoreTest, RecoveryBacksOffOnlyForSignInsTheServiceFailed)
{
    // Created before the core, so that the deadlines the core sets and the time read by the test
    // come from the same clock. It moves only when told to, which lets the pauses be compared
    // exactly.
    vx::ScopedFakeClock clock;
    CoreOptions o = options();
    // The pause starts at 5 seconds and doubles with each sign-in the service fails, up to 300.
    o.brokenRetrySeconds = 5;
    o.brokenRetryMaxSeconds = 300;
    // Built with createDoc() instead of makeCore() to pass its own options. Only the error
    // recorder is connected here, so rec.contextOk stays false and the test watches webBaseUrl()
    // instead.
    core.reset(createDoc(nullptr, &prefs, o));
    core->loginError += std::make_pair(&rec, &Recorder::onLoginError);
    // The seconds left on the application machine's state timer, which in broken is the wait
    // before the next attempt.
    auto pause = [&] { return core->appMachine()->timerDeadline() - vx::Clock::getTimeSecs(); };
    // Leaves broken on its timer and waits until it is back in broken (or ready).
    auto nextRound = [&](std::int64_t wait) {
        // One second more than the pause puts the clock safely past the deadline.
        clock.advanceSecs(static_cast<std::uint64_t>(wait) + 1);
        // Waiting first until broken has been left keeps the second wait from being satisfied at
        // once by the old state.
        EXPECT_TRUE(pumpUntil(*core, [&] { return appState() != "broken"; })) << appState();
        return pumpUntil(*core, [&] { return appState() == "broken" || appState() == "ready"; }, 20000);
    };

    // Two sign-ins the service fails (each after the worker's five tries): 5 s,
    // then 10 s.
    for (int i = 0; i < 10; ++i)
        service.script({FakeAccountService::Script::HttpStatus, 503, "down", "login"});
    core->start();
    ASSERT_TRUE(pumpUntil(*core, [&] { return !core->webBaseUrl().empty(); }));
    core->login();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "broken"; }));
    EXPECT_EQ(pause(), 5);
    // The second attempt uses up the remaining five of the ten scripted failures, so the core is
    // back in broken with a doubled pause. The third attempt, after 10 seconds, finds no scripted
    // failure left and succeeds.
    ASSERT_TRUE(nextRound(5));
    ASSERT_EQ(appState(), "broken");
    EXPECT_EQ(pause(), 10);
    ASSERT_TRUE(nextRound(10));
    ASSERT_EQ(appState(), "ready");

    // A long outage of the network: every failed ping waits the plain pause.
    networkUp = false;
    // Pushes the signed-in application machine into broken directly. The network was switched off
    // just before, so that its pings fail from the first one on.
    core->machineSet().enqueue(new AppEvent(AppEvent::failed));
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "broken"; }));
    // Back to 5 and not on to 20: the successful sign-in in between has cleared the count of
    // failures.
    EXPECT_EQ(pause(), 5);
    // Twelve rounds are enough to show any creeping growth: doubling from 5 would pass 300 at the
    // sixth step and stay at the maximum.
    for (int i = 0; i < 12; ++i)
    {
        ASSERT_TRUE(nextRound(5));
        ASSERT_EQ(appState(), "broken");
        EXPECT_EQ(pause(), 5) << "round " << i;
    }
    networkUp = true;
    // One plain pause after the network is back the core is signed in, although the outage lasted
    // many rounds.
    ASSERT_TRUE(nextRound(5));
    EXPECT_EQ(appState(), "ready");
}

// Two sign-ins overlap. Alice's answer is held back by the worker's callback mutex until she has
// signed out and Bob's sign-in has started, so it arrives while the core is waiting for an answer
// again and must be recognised as belonging to somebody else.
TEST_F(CoreTest, ASignInResultOfTheAccountBeforeIsNotTakenForTheNextOne)
{
    service.addAccount("bob@mail.test", "secret", "Bob");
    makeCore();
    core->start();
    ASSERT_TRUE(pumpUntil(*core, [&] { return rec.contextOk; }));
    {
        // Alice's answer waits on the worker while she signs out and Bob signs in.
        std::unique_lock<std::mutex> held(core->serviceWorker().callbackMutex);
        core->login();
        // Alice's request must have reached the service before the delay is scripted, or the delay
        // would fall on her request instead of Bob's.
        ASSERT_TRUE(pumpUntil(*core, [&] { return service.requestCount("login") == 1; }));
        // Bob's answer comes well after Alice's.
        service.script({FakeAccountService::Script::Delay, 300, "", "login"});
        signInAnotherAccount("bob@mail.test");
    }
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; })) << appState();
    EXPECT_EQ(rec.loginedCount, 1);
    EXPECT_EQ(rec.loginedCookie, "cookie-bob@mail.test");
    // A single agent shows that Alice's late answer was dropped before anything was built from it;
    // had it been accepted, an agent with her account would stand in the list.
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0]->args.userId, "bob@mail.test");
    EXPECT_EQ(agents[0]->args.displayName, "Bob");
}

TEST_F(CoreTest, SignInFailsOverToTheSecondServiceAddress)
{
    // Nothing listens on the first address.
    const int deadPort = service.port();
    FakeAccountService second;
    // The second service is a separate fake with its own accounts and context, so it has to be
    // given everything the sign-in asks for.
    second.addAccount("alice@mail.test", "secret", "Alice");
    VelmarSoapResult context{};
    context.baseUrl = "http://127.0.0.1:9/web/";
    context.serviceProxy = "sip:vemvox.test";
    second.setContext(context);
    // Stopped only after the second service has been made, so that the second one cannot be given
    // the port that is meant to be dead.
    service.stop();
    // The order matters: the dead address comes first, so a sign-in can only succeed by moving on
    // to the second entry.
    prefs.services = {"http://127.0.0.1:" + std::to_string(deadPort) + "/velmarService", second.url()};
    makeCore();
    signIn();
    EXPECT_EQ(rec.loginedCount, 1);
    // At least one and not exactly one: what counts is that the sign-in went through the second
    // service.
    EXPECT_GE(second.requestCount("login"), 1);
}

// With the automatic connection (0), a registration that times out is taken as a sign that the
// direct way is blocked. The core switches the connection type to 1 and uses the tunnel for the
// next attempt instead of repeating the direct one.
TEST_F(CoreTest, ARegistrationTimeOutSwitchesTheNextAttemptToTheTunnel)
{
    registerFailure = 1;
    // Holds the core in broken after the first failure, so that the switch can be inspected before
    // the next attempt begins.
    networkUp = false;
    prefs.connection = 0;
    makeCore();
    core->start();
    core->login();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "broken"; }));
    EXPECT_TRUE(core->tunnelInUse());
    EXPECT_EQ(core->connectionType(), 1);
    // The next attempt runs through the tunnel.
    registerFailure = -1;
    networkUp = true;
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; }, 20000)) << appState();
    EXPECT_EQ(core->outboundProxy(), "sip:127.0.0.1:9090");
    // The newest agent belongs to the attempt through the tunnel. The proxy has to be the first
    // thing it is told, before any call that would send through it.
    EXPECT_EQ(agents.back()->calls.front(), "setOutboundProxy");
}

TEST_F(CoreTest, ATunnelThatCannotStartFailsTheAgentNotTheCore)
{
    // Connection type 2 goes through the tunnel from the first attempt on, without a direct one
    // before it.
    prefs.connection = 2;
    networkUp = false;
    makeCore();
    CoreOptions o = options();
    // Replaces the fixture's factory, because tunnelOk must be false before the core gets hold of
    // the agent and starts the tunnel.
    o.userAgentFactory = [this](MachineSet& set, IAudioMediaFactory*, const UserAgentArgs& args) {
        auto ua = std::make_unique<FakeUserAgent>(set, args);
        ua->tunnelOk = false;
        // Only a plain pointer is kept for the test; the ownership passes to the core with the
        // returned unique_ptr, so the pointer is good only as long as the core keeps the agent.
        agents.push_back(ua.get());
        return std::unique_ptr<IUserAgent>(std::move(ua));
    };
    core.reset(createDoc(nullptr, &prefs, o));
    core->loginError += std::make_pair(&rec, &Recorder::onLoginError);
    core->start();
    core->login();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "broken"; })) << appState();
    // The useless agent has been dropped, while the core itself lives on in broken and can try
    // again.
    EXPECT_EQ(core->mainUserAgent(), nullptr);
}

// STUN gets no answer with the automatic connection: the service can only be
// reached through the tunnel. Without one the user hears it once and the core
// stays signed out; with one it signs in through it.
TEST_F(CoreTest, ASilentStunServerWithoutATunnelSaysSoOnceAndStaysSignedOut)
{
    struct Failures
    {
        std::vector<std::string> texts;
        void on(const std::string& t) { texts.push_back(t); }
    };
    // Both rounds run the same steps and differ only in whether a tunnel is available, so the
    // different outcome can have no other cause.
    for (bool built : {false, true})
    {
        SCOPED_TRACE(built ? "with a tunnel" : "without a tunnel");
        vx::ScopedFakeClock clock;
        prefs.connection = 0;
        tunnelBuilt = built;
        rec = Recorder();
        // The list holds plain pointers to agents owned by a core, so entries of a core that is
        // gone must not be carried over.
        agents.clear();
        std::atomic<int> probes{0};
        CoreOptions o = options();
        o.stunServer = "127.0.0.1:3478";
        // The detector replaces the real STUN probe and counts its calls. It captures probes by
        // reference, so the core must not outlive this round.
        o.natDetector = [&probes](const std::string&) {
            ++probes;
            return 7; // the STUN server could not be reached
        };
        core.reset(createDoc(nullptr, &prefs, o));
        core->loginError += std::make_pair(&rec, &Recorder::onLoginError);
        core->logined += std::make_pair(&rec, &Recorder::onLogined);
        Failures failures;
        core->sipLoginFailed += std::make_pair(&failures, &Failures::on);
        core->start();
        // The context signal is not connected to rec in this test, so the loaded web base itself
        // is what shows that the sign-in can begin.
        ASSERT_TRUE(pumpUntil(*core, [&] { return !core->webBaseUrl().empty(); }));
        core->login();
        if (!built)
        {
            ASSERT_TRUE(pumpUntil(*core, [&] { return !rec.errors.empty(); }));
            ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "loggedOut"; })) << appState();
            // No recovery loop: a minute later nothing has been tried again.
            for (int i = 0; i < 6; ++i)
            {
                // Six steps of ten seconds make the minute. Each is followed by twenty processing
                // steps, so that a retry timer, if there were one, would get the chance to fire
                // and act.
                clock.advanceSecs(10);
                for (int k = 0; k < 20; ++k)
                    core->process();
            }
            EXPECT_EQ(appState(), "loggedOut");
            EXPECT_EQ(rec.errors, std::vector<int>{LoginServerUnreachable});
            EXPECT_EQ(failures.texts, std::vector<std::string>{kNoTunnelText});
            // The account service accepted the account with a single request; what failed is the
            // SIP side after it, which is why the text comes through sipLoginFailed.
            EXPECT_EQ(service.requestCount("login"), 1);
            // The STUN server is probed twice within this one attempt before the core gives up on
            // the direct way.
            EXPECT_EQ(probes.load(), 2);
            EXPECT_TRUE(agents.empty()) << "no agent is made for a connection that cannot work";
            EXPECT_FALSE(core->tunnelInUse());
        }
        else
        {
            ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; })) << appState();
            EXPECT_EQ(core->outboundProxy(), "sip:127.0.0.1:9090");
            ASSERT_FALSE(agents.empty());
            EXPECT_EQ(agents.back()->calls.front(), "setOutboundProxy");
            EXPECT_NE(std::find(agents.back()->calls.begin(), agents.back()->calls.end(), "initExternalTunnel:3"),
                      agents.back()->calls.end());
            // With a tunnel the silent STUN server is no failure at all: the core changes over
            // within the same attempt and the user hears nothing of it.
            EXPECT_TRUE(rec.errors.empty());
            EXPECT_EQ(rec.loginedCount, 1);
        }
        // Destroyed before failures and probes go out of scope, since the core holds the address
        // of the one and a function that refers to the other.
        core.reset();
    }
}

// The tunnel must take its proxy login from the credentials the service worker is using at the
// moment, not from the stored preferences. Here they were only handed in by applyProxySettings(),
// so reading the preferences would yield none.
TEST_F(CoreTest, TheTunnelCrossesTheHttpProxyWithTheServiceWorkersCredentials)
{
    prefs.connection = 2;
    prefs.useProxy = true;
    // The fake service answers proxied requests itself.
    prefs.proxyHost = "127.0.0.1";
    // The proxy is the fake service itself, on its own port, so requests sent through the proxy
    // still get proper answers.
    prefs.proxyPort = service.port();
    makeCore();
    // Credentials the user typed when the proxy asked for them; none are stored.
    core->applyProxySettings("carol", "pw");
    signIn();
    ASSERT_FALSE(agents.empty());
    // The fake agent records the proxy as host:port, a blank, then user/password.
    EXPECT_EQ(agents.back()->tunnelProxy, "127.0.0.1:" + std::to_string(service.port()) + " carol/pw");
}

TEST_F(CoreTest, PowerSuspendAndResumeSignInAgain)
{
    makeCore();
    signIn();
    core->suspend();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "powerSuspended"; }));
    core->powerResume();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; }));
    // Resuming is a full second sign-in and not a continuation of the old one, so the signal fires
    // again without a new login().
    EXPECT_EQ(rec.loginedCount, 2);
}

TEST_F(CoreTest, TuningComesBackToReady)
{
    makeCore();
    signIn();
    // Tuning is entered from a signed-in core, and finishTuning() must lead back to ready and not
    // to loggedOut.
    core->startTuning();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "tuning"; }));
    core->finishTuning();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; }));
}

TEST_F(CoreTest, TheFifthContextRequestTakesTheDefaultWebBase)
{
    // With the loop below, eight refusals are scripted for four calls of start(), so that none of
    // the four can be answered with a context.
    for (int i = 0; i < 4; ++i)
        service.script({FakeAccountService::Script::HttpStatus, 404, "no", "getContext"});
    for (int i = 0; i < 4; ++i)
        service.script({FakeAccountService::Script::HttpStatus, 404, "no", "getContext"});
    makeCore();
    for (int i = 0; i < 4; ++i)
    {
        // After a failure start() asks again, unlike after a success, where a second call sends
        // nothing. Each round waits for its result, so the four attempts do not run into one
        // another.
        core->start();
        ASSERT_TRUE(pumpUntil(*core, [&] { return rec.contextCount == i + 1; }));
        EXPECT_FALSE(rec.contextOk);
    }
    const int sent = service.requestCount("getContext");
    core->start();
    // Checked without any processing in between: the fifth call sets the default base itself,
    // before it returns, and sends no request.
    EXPECT_EQ(core->webBaseUrl(), "http://www.vemvox.example/");
    EXPECT_EQ(service.requestCount("getContext"), sent);
}

// Keeps every result in the order of arrival, so that a test can wait for the list to grow and
// then look at one particular answer.
struct AccountRecorder
{
    std::vector<VelmarDoc::Result> added;
    std::vector<std::pair<VelmarDoc::Result, std::string>> changed;
    std::vector<std::string> names;
    void onAdded(VelmarDoc::Result r) { added.push_back(r); }
    void onChanged(VelmarDoc::Result r, const std::string& cookie) { changed.emplace_back(r, cookie); }
    void onName(const std::string& n) { names.push_back(n); }
};

TEST_F(CoreTest, AccountOperationsWithHashedPasswords)
{
    prefs.plainPassword = false;
    // The account is given the hash that the preferences compute for it, because with
    // plainPassword off that hash is what the core presents.
    service.addAccount("alice@mail.test", "secret", "Alice", prefs.hashedPassword());
    makeCore();
    AccountRecorder acc;
    core->userAdded += std::make_pair(&acc, &AccountRecorder::onAdded);
    core->passwordChanged += std::make_pair(&acc, &AccountRecorder::onChanged);
    core->displayNameChanged += std::make_pair(&acc, &AccountRecorder::onName);
    core->start();
    ASSERT_TRUE(pumpUntil(*core, [&] { return rec.contextOk; }));
    // The hash covers account, domain and password together, so the same password gives another
    // hash for another account or another spelling of the name.
    auto hash = [&](const std::string& id, const std::string& domain, const std::string& pw) {
        return prefs.hashPassword(id, domain, pw);
    };

    // Sign-up: the account name in lower case, also inside the hash.
    core->addUser("Neo@Mail.test", "neo@mail.test", "pw1", "Neo", "en", "en_US");
    ASSERT_TRUE(pumpUntil(*core, [&] { return !acc.added.empty(); }));
    EXPECT_EQ(acc.added[0], VelmarDoc::Ok);
    ASSERT_TRUE(service.hasAccount("neo@mail.test"));
    EXPECT_EQ(service.account("neo@mail.test").hashedPassword, hash("neo@mail.test", "vemvox.test", "pw1"));
    core->addUser("neo@mail.test", "neo@mail.test", "pw1", "Neo", "en", "en_US");
    ASSERT_TRUE(pumpUntil(*core, [&] { return acc.added.size() == 2; }));
    EXPECT_EQ(acc.added[1], VelmarDoc::AccountExists);

    // Changing the password sends the stored hash and hands out the new cookie.
    std::string cookie;
    // This form returns its result directly and fills in the cookie, so no processing is needed
    // before the checks.
    EXPECT_EQ(core->changePassword("pw2", cookie), 0);
    EXPECT_EQ(cookie, "cookie-alice@mail.test");
    // The stored password follows only a change the service has accepted; the refused change
    // further down leaves it as it was.
    EXPECT_EQ(prefs.pw, "pw2");
    EXPECT_EQ(service.account("alice@mail.test").hashedPassword, hash("alice@mail.test", "vemvox.test", "pw2"));
    // The posted form sends the plain current password; a refused one comes back refused.
    prefs.pw = "wrong";
    core->changePasswordAsync("pw3");
    ASSERT_TRUE(pumpUntil(*core, [&] { return !acc.changed.empty(); }));
    EXPECT_EQ(acc.changed[0].first, VelmarDoc::AuthFailure);
    EXPECT_EQ(prefs.pw, "wrong");
    // Puts the right current password back, so that the second posted change differs from the
    // refused one in nothing else.
    prefs.pw = "pw2";
    core->changePasswordAsync("pw3");
    ASSERT_TRUE(pumpUntil(*core, [&] { return acc.changed.size() == 2; }));
    EXPECT_EQ(acc.changed[1], std::make_pair(VelmarDoc::Ok, std::string("cookie-alice@mail.test")));
    EXPECT_EQ(prefs.pw, "pw3");

    // A reset carries a new password for an account the caller need not own:
    // never to a plain-HTTP service address.
    EXPECT_NE(core->resetPassword("alice@mail.test", "pw4"), 0);
    // Still the hash of pw3: the refused reset has changed nothing at the service.
    EXPECT_EQ(service.account("alice@mail.test").hashedPassword, hash("alice@mail.test", "vemvox.test", "pw3"));

    prefs.pw = "pw3";
    prefs.plainPassword = true;
    EXPECT_EQ(core->setDisplayName("Alice B"), 0);
    // The signal has already been fired when setDisplayName() returns, so the recorder can be read
    // at once.
    EXPECT_EQ(acc.names, std::vector<std::string>{"Alice B"});
    EXPECT_EQ(core->displayName(), "Alice B");

    const int before = service.requestCount("updateLanguageProfile");
    // An empty first argument is turned down by the core itself; the unchanged count shows that no
    // request went out for it.
    EXPECT_EQ(core->updateLanguageProfile("", "en_US"), VelmarDoc::Failed);
    EXPECT_EQ(service.requestCount("updateLanguageProfile"), before);
    EXPECT_EQ(core->updateLanguageProfile("de", "de_DE"), 0);
    EXPECT_EQ(service.account("alice@mail.test").clientLocale, "de");

    KeywordSearchResult found;
    EXPECT_TRUE(core->searchKeyword("alice", found));
    EXPECT_EQ(found.matchedItems, 1);

    // Without a proxy the worker gets none (and the customary port).
    core->applyProxySettings("u", "p");
    std::string host, user, password;
    int port = 0;
    core->serviceWorker().proxySettings(host, port, user, password);
    // The pieces are joined without separators: an empty host, a colon, 8080, then an empty user
    // and password. The u and p given above must not show up, since no proxy is in use.
    EXPECT_EQ(host + ":" + std::to_string(port) + user + password, ":8080");
}

// Records what the core announces about the contact list. The slots for renaming and moving keep
// only successful results, so a failed operation shows up as a wait that runs out. A renaming
// arrives with the new name first and is stored with the old one first.
struct ListRecorder
{
    std::shared_ptr<VelmarDoc::CategoryMap> categories;
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::string>> renamed;
    std::vector<std::string> moved;
    std::vector<InvitationStruct> invitations;
    std::shared_ptr<VelmarDoc::StringMap> contacts;
    std::vector<std::string> contactResults;
    void onCategories(std::shared_ptr<VelmarDoc::CategoryMap> m) { categories = m; }
    void onRemoved(const std::string& a) { removed.push_back(a); }
    void onRenamed(const std::string& n, const std::string& o, VelmarDoc::Result r)
    {
        if (r == VelmarDoc::Ok)
            renamed.emplace_back(o, n);
    }
    void onMoved(const std::string& a, const std::string& c, VelmarDoc::Result r)
    {
        if (r == VelmarDoc::Ok)
            moved.push_back(a + " " + c);
    }
    void onInvitation(const InvitationStruct& i) { invitations.push_back(i); }
    void onContacts(std::shared_ptr<VelmarDoc::StringMap> m) { contacts = m; }
    void onContactAdded(const std::string& id, const std::string&, int r)
    {
        contactResults.push_back(id + "=" + std::to_string(r));
    }
};

TEST_F(CoreTest, AContactListOf500BuddiesStaysInStep)
{
    // This is a copy: changes to it reach the service only through setAccount().
    auto account = service.account("alice@mail.test");
    account.categories = {"family", "work", "friends", "club"};
    for (int i = 0; i < 500; ++i)
    {
        const std::string id = "b" + std::to_string(i) + "@mail.test";
        // The index modulo five spreads the buddies evenly: b0 goes to family, b1 to work, b2 to
        // friends, b3 to club and b4 to none, which makes 100 for each. The empty category comes
        // back under the name uncategorized.
        const char* cats[] = {"family", "work", "friends", "club", ""};
        account.buddies[id] = FakeAccountService::Buddy{id, VelBoth, cats[i % 5]};
    }
    // An offer from the other side is an invitation and not yet a buddy, which is why the count
    // below is 500 and not 501.
    account.buddies["asks@mail.test"] = FakeAccountService::Buddy{"asks@mail.test", VelOffered, ""};
    account.profileVersion = "5";
    service.setAccount("alice@mail.test", account);
    service.addAccount("new@mail.test", "x");
    makeCore();
    ListRecorder list;
    core->categorizedBuddiesReceived += std::make_pair(&list, &ListRecorder::onCategories);
    core->buddyRemoved += std::make_pair(&list, &ListRecorder::onRemoved);
    core->categoryRenamed += std::make_pair(&list, &ListRecorder::onRenamed);
    core->buddyCategorySet += std::make_pair(&list, &ListRecorder::onMoved);
    core->invitationReceived += std::make_pair(&list, &ListRecorder::onInvitation);
    core->contactsRetrieved += std::make_pair(&list, &ListRecorder::onContacts);
    core->contactAdded += std::make_pair(&list, &ListRecorder::onContactAdded);
    signIn();
    ASSERT_TRUE(pumpUntil(*core, [&] { return list.categories != nullptr; }));
    EXPECT_EQ(core->buddyCount(), 500u);
    // The four named categories and the one for uncategorized buddies.
    ASSERT_EQ(list.categories->size(), 5u);
    EXPECT_EQ(list.categories->at("uncategorized").size(), 100u);
    EXPECT_EQ(list.categories->at("work").size(), 100u);
    ASSERT_EQ(list.invitations.size(), 1u);
    EXPECT_EQ(list.invitations[0].first, "sip:asks_AT_mail.test@vemvox.test");
    // An invitation pending: the profile version is not stored yet.
    EXPECT_EQ(prefs.profile, "");
    auto info = core->getBuddy("sip:b7_AT_mail.test@vemvox.test");
    ASSERT_NE(info, nullptr);
    // No presence has arrived yet, so the status is -1 and there is nothing the user could do with
    // this buddy.
    EXPECT_EQ(info->status(), -1);
    EXPECT_EQ(info->actions(), VelmarDoc::ConsoleActions{});

    // Changes on the service side arrive as a delta load.
    account = service.account("alice@mail.test");
    account.buddies.erase("b3@mail.test");
    account.buddies["b900@mail.test"] = FakeAccountService::Buddy{"b900@mail.test", VelBoth, "work"};
    account.buddies["b4@mail.test"].status = VelRejectedBy;
    service.setAccount("alice@mail.test", account);
    // Announces a version other than the loaded 5, which makes the core fetch the changes.
    core->machineSet().enqueue(new ProfileVersionEvent(0, "6", ""));
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->getBuddy("sip:b900_AT_mail.test@vemvox.test") != nullptr; }));
    // From 500 buddies b3 is deleted and b4 has refused, while b900 is new: 500 - 2 + 1 = 499.
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->buddyCount() == 499u; }));
    EXPECT_EQ(core->getBuddy("sip:b3_AT_mail.test@vemvox.test"), nullptr);
    EXPECT_EQ(core->getBuddy("sip:b4_AT_mail.test@vemvox.test"), nullptr);
    EXPECT_EQ(std::count(agents.back()->unsubscribed.begin(), agents.back()->unsubscribed.end(),
                         "sip:b3_AT_mail.test@vemvox.test"),
              1);
    // b4: once for the refusal, once more when its record goes.
    EXPECT_EQ(std::count(list.removed.begin(), list.removed.end(), "sip:b4_AT_mail.test@vemvox.test"), 2);

    // Add: a ghost until the other side answers.
    service.addAccount("new@mail.test", "pw");
    core->asyncAddBuddy("new@mail.test");
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->getBuddy("sip:new_AT_mail.test@vemvox.test") != nullptr; }));
    // Status 6 marks a buddy who has been asked and has not answered; all the user can do with it
    // is remove it.
    EXPECT_EQ(core->getBuddy("sip:new_AT_mail.test@vemvox.test")->status(), 6);
    EXPECT_EQ(core->buddyActions("sip:new_AT_mail.test@vemvox.test"),
              VelmarDoc::ConsoleActions{VelmarDoc::RemoveBuddyAction});
    EXPECT_EQ(core->directInvitation("NEW@mail.test"), 3);
    EXPECT_EQ(core->directInvitation("b1@mail.test"), 2);

    // Remove: gone from the service, and from the list and its subscription as
    // soon as the service has confirmed, without waiting for another delta.
    const auto removedBefore = list.removed.size();
    core->removeBuddy("sip:b1_AT_mail.test@vemvox.test");
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->getBuddy("sip:b1_AT_mail.test@vemvox.test") == nullptr; }));
    EXPECT_FALSE(service.account("alice@mail.test").buddies.count("b1@mail.test"));
    // Exactly one signal more than before: the confirmed removal must not be announced twice.
    ASSERT_EQ(list.removed.size(), removedBefore + 1);
    EXPECT_EQ(list.removed.back(), "sip:b1_AT_mail.test@vemvox.test");
    EXPECT_EQ(std::count(agents.back()->unsubscribed.begin(), agents.back()->unsubscribed.end(),
                         "sip:b1_AT_mail.test@vemvox.test"),
              1);
    core->requestBuddies(0);
    EXPECT_NE(core->getBuddy("sip:new_AT_mail.test@vemvox.test"), nullptr); // still pending, kept

    // Rename a category and move a buddy.
    core->renameCategory("club", "chess club");
    core->setBuddyCategory("b2@mail.test", "family");
    // The two requests are answered separately, so the wait covers both results before either is
    // looked at.
    ASSERT_TRUE(pumpUntil(*core, [&] { return !list.renamed.empty() && !list.moved.empty(); }));
    EXPECT_EQ(list.renamed[0], std::make_pair(std::string("club"), std::string("chess club")));
    EXPECT_EQ(list.moved[0], "sip:b2_AT_mail.test@vemvox.test family");
    // The service knows the buddy by the account name, while the signal above carried the SIP
    // address.
    EXPECT_EQ(service.account("alice@mail.test").buddies.at("b2@mail.test").category, "family");

    // Phone-book contacts.
    core->addContactAsync("+15551234", "Pizza");
    ASSERT_TRUE(pumpUntil(*core, [&] { return !list.contactResults.empty(); }));
    EXPECT_EQ(list.contactResults[0], "+15551234=0");
    EXPECT_TRUE(core->isContact("+15551234"));
    // The number was added just above, so a second entry with it is refused with 2, whatever name
    // it carries.
    EXPECT_EQ(core->addContact("+15551234", "Again"), 2);
    EXPECT_EQ(core->removeContact("unknown"), VelmarDoc::ContactNotFound);
    EXPECT_EQ(core->removeContact("+15551234"), 0);
    EXPECT_FALSE(core->isContact("+15551234"));

    // Signing out drops every record and run-time machine.
    core->logout();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "loggedOut"; }));
    EXPECT_EQ(core->buddyCount(), 0u);
    // Only the fixed machines of the core may remain. A higher number would mean that a machine of
    // one of the buddies has survived its record.
    EXPECT_EQ(core->machineSet().machines().size(), kSingletonMachines);
}

TEST_F(CoreTest, AcceptingAnInvitationAddsAGhostOnlyWhenTheServiceTookIt)
{
    service.addAccount("bob@mail.test", "x");
    auto account = service.account("alice@mail.test");
    account.buddies["bob@mail.test"] = FakeAccountService::Buddy{"bob@mail.test", VelOffered, ""};
    service.setAccount("alice@mail.test", account);
    makeCore();
    signIn();
    core->rejectBuddyInvitation("sip:nobody_AT_mail.test@vemvox.test");
    core->acceptBuddyInvitation("sip:nobody_AT_mail.test@vemvox.test"); // the service refuses
    core->acceptBuddyInvitation("sip:bob_AT_mail.test@vemvox.test");
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->getBuddy("sip:bob_AT_mail.test@vemvox.test") != nullptr; }));
    // Waits until both acceptances, the refused one and Bob's, have reached the service. Without
    // this the check for the missing ghost could pass merely because its answer had not come yet.
    pumpUntil(*core, [&] { return service.requestCount("acceptPendingBuddy") == 2; });
    core->processPending();
    EXPECT_EQ(core->getBuddy("sip:nobody_AT_mail.test@vemvox.test"), nullptr);
}

TEST_F(CoreTest, ABuddyCopyOutlivesItsRecord)
{
    auto account = service.account("alice@mail.test");
    account.buddies["bob@mail.test"] = FakeAccountService::Buddy{"bob@mail.test", VelBoth, ""};
    service.setAccount("alice@mail.test", account);
    makeCore();
    signIn();
    const std::string bob = "sip:bob_AT_mail.test@vemvox.test";
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->getBuddy(bob) != nullptr; }));
    // Stands in for a presence document from Bob: the event goes into the queue and sets his
    // status to 1 once processed.
    core->machineSet().enqueue(new BuddyEvent(BuddyEvent::buddy, BuddyState(bob, "Bob", 1, 0, "")));
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->getBuddy(bob)->status() == 1; }));
    std::unique_ptr<BuddyInfo> copy = core->getBuddy(bob);
    EXPECT_EQ(copy->actions().count(VelmarDoc::SendCallMe), 1u);
    // Signing out deletes the record and its machines; the copy the user
    // interface kept answers as for an address the core does not know.
    core->logout();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "loggedOut"; }));
    // The actions are worked out anew by asking the core, which no longer knows Bob, while the
    // display name below is stored in the copy itself.
    EXPECT_EQ(copy->actions(), VelmarDoc::ConsoleActions{VelmarDoc::CallBuddy});
    EXPECT_EQ(copy->displayName(), "Bob");
}

TEST_F(CoreTest, WhatTheWindowAnnouncedOfABuddyStaysWithTheRecord)
{
    auto account = service.account("alice@mail.test");
    account.buddies["bob@mail.test"] = FakeAccountService::Buddy{"bob@mail.test", VelBoth, ""};
    service.setAccount("alice@mail.test", account);
    makeCore();
    signIn();
    const std::string bob = "sip:bob_AT_mail.test@vemvox.test";
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->getBuddy(bob) != nullptr; }));
    // Brings a presence status in by way of the queue and waits until the record shows it, so each
    // call must name a status other than the current one to prove anything.
    const auto presence = [&](int status) {
        core->machineSet().enqueue(new BuddyEvent(BuddyEvent::buddy, BuddyState(bob, "Bob", status, 0, "")));
        return pumpUntil(*core, [&] { return core->getBuddy(bob)->status() == status; });
    };
    ASSERT_TRUE(presence(0));
    // Called on a temporary copy. The value must nevertheless reach the record, since the next
    // copy is asked for it below.
    core->getBuddy(bob)->rememberStatus();
    // Bob signs in: the window finds him last announced offline, says he
    // signed in and remembers that on its copy of the record.
    ASSERT_TRUE(presence(1));
    std::unique_ptr<BuddyInfo> copy = core->getBuddy(bob);
    EXPECT_EQ(copy->lastStatus(), 0);
    copy->rememberStatus();
    // Updates of the record that change nothing of his presence (a call-me
    // request, a notify-me alert) must not make him sign in again.
    core->setNotify(bob);
    core->clearNotify(bob);
    EXPECT_EQ(core->getBuddy(bob)->lastStatus(), 1);
    ASSERT_TRUE(presence(0));
    // The status is 0 again while the announced one is still 1; this difference is what lets the
    // window say that he signed off.
    EXPECT_EQ(core->getBuddy(bob)->lastStatus(), 1); // he signs off
}

TEST_F(CoreTest, ABuddyIsCalledByItsNicknameUntilItsPresenceNamesIt)
{
    auto account = service.account("alice@mail.test");
    account.buddies["bob@mail.test"] = FakeAccountService::Buddy{"Bob Builder", VelBoth, ""};
    // The key is the account and the first field the nickname, so Carol has an account without a
    // nickname.
    account.buddies["carol@mail.test"] = FakeAccountService::Buddy{"", VelBoth, ""};
    service.setAccount("alice@mail.test", account);
    makeCore();
    signIn();
    const std::string bob = "sip:bob_AT_mail.test@vemvox.test";
    const std::string carol = "sip:carol_AT_mail.test@vemvox.test";
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->getBuddy(bob) && core->getBuddy(carol); }));
    EXPECT_EQ(core->getBuddy(bob)->displayName(), "Bob Builder");
    EXPECT_EQ(core->getBuddy(carol)->displayName(), "carol@mail.test"); // no nickname: the account
    // Presence without a name (an offline buddy's document) keeps the name;
    // a document with one renames the buddy, until the next without one.
    const struct
    {
        const char* name;
        int status;
        const char* shown;
    } updates[] = {{"Unknown", 0, "Bob Builder"}, {"", 2, "Bob Builder"}, {"Bobby", 1, "Bobby"},
                   {"Unknown", 0, "Bobby"}};
    // The rows build on each other: Bobby in the last one is the name the third has set. An empty
    // name and Unknown both count as no name. Neighbouring rows have different statuses, so
    // waiting for the status proves that this row's event has been processed.
    for (const auto& u : updates)
    {
        core->machineSet().enqueue(new BuddyEvent(BuddyEvent::buddy, BuddyState(bob, u.name, u.status, 0, "x")));
        ASSERT_TRUE(pumpUntil(*core, [&] { return core->getBuddy(bob)->status() == u.status; })) << u.name;
        EXPECT_EQ(core->getBuddy(bob)->displayName(), u.shown) << u.name;
    }
}

// Alice's lists are delayed and then held back until Bob's sign-in has begun. They must be dropped
// on arrival, since anything taken over would show her buddy and her phone-book contact to Bob.
TEST_F(CoreTest, ListsLoadedForTheAccountBeforeStayOutOfTheNextOnesLists)
{
    auto alice = service.account("alice@mail.test");
    alice.categories = {"work"};
    alice.buddies["carol@mail.test"] = FakeAccountService::Buddy{"carol@mail.test", VelBoth, "work"};
    alice.contacts["+15550100"] = "Doctor";
    service.setAccount("alice@mail.test", alice);
    service.addAccount("bob@mail.test", "secret", "Bob");
    struct Loads
    {
        std::vector<std::size_t> categories;
        // Only the size is kept: Alice's map would have entries, Bob's has none.
        void on(std::shared_ptr<VelmarDoc::CategoryMap> m) { categories.push_back(m->size()); }
    } loads;
    makeCore();
    core->categorizedBuddiesReceived += std::make_pair(&loads, &Loads::on);
    // Alice's lists are on their way when she signs out and Bob signs in.
    service.script({FakeAccountService::Script::Delay, 300, "", "getCategorizedBuddies"});
    signIn();
    {
        std::unique_lock<std::mutex> held(core->serviceWorker().callbackMutex);
        signInAnotherAccount("bob@mail.test");
    }
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; })) << appState();
    // Bob's own (empty) lists are the last to arrive.
    ASSERT_TRUE(pumpUntil(*core, [&] { return !loads.categories.empty() && loads.categories.back() == 0; }));
    // One contact request for each of the two sign-ins; after that the remaining answers are
    // processed, so that a late one could still do its damage before the checks.
    ASSERT_TRUE(pumpUntil(*core, [&] { return service.requestCount("getContactsV2") == 2; }));
    core->processPending();
    // Exactly one list was announced and it was empty, so Alice's was not even shown for a moment.
    EXPECT_EQ(loads.categories, std::vector<std::size_t>{0});
    EXPECT_EQ(core->buddyCount(), 0u);
    EXPECT_FALSE(core->isContact("+15550100"));
}

// The same account is concerned throughout, so comparing accounts would not be enough: answers
// that arrive after signing out must be dropped although they belong to the last user. The test
// does this for the lists of a sign-in and again for a delta load.
TEST_F(CoreTest, ListsArrivingAfterSignOutLeaveTheSignedOutCoreEmpty)
{
    auto alice = service.account("alice@mail.test");
    alice.categories = {"work"};
    alice.buddies["carol@mail.test"] = FakeAccountService::Buddy{"carol@mail.test", VelBoth, "work"};
    alice.contacts["+15550100"] = "Doctor";
    alice.profileVersion = "7";
    service.setAccount("alice@mail.test", alice);
    struct Seen
    {
        int categories = 0;
        int updates = 0;
        int markers = 0;
        void onMarker(VelmarDoc::Result) { ++markers; }
        void onCategories(std::shared_ptr<VelmarDoc::CategoryMap>) { ++categories; }
        void onBuddy(const std::string&) { ++updates; }
    } seen;
    makeCore();
    core->categorizedBuddiesReceived += std::make_pair(&seen, &Seen::onCategories);
    core->buddyUpdated += std::make_pair(&seen, &Seen::onBuddy);
    core->languageProfileUpdated += std::make_pair(&seen, &Seen::onMarker);
    // The service worker answers in order: once a request sent after sign-out
    // has been answered, so has everything before it.
    auto waitForEarlierAnswers = [&] {
        // The count is taken anew for each call, because the helper runs once in each phase and
        // must wait for its own answer.
        const int before = seen.markers;
        core->updateLanguageProfileAsync("en_US", "en_US");
        ASSERT_TRUE(pumpUntil(*core, [&] { return seen.markers > before; }));
    };
    // The sign-in's lists, and later a delta load, are on their way when the
    // same account signs out.
    auto signOutWhileHeld = [&] {
        // The lock is released when the lambda returns, so the held answers are delivered only
        // after loggedOut has been reached.
        std::unique_lock<std::mutex> held(core->serviceWorker().callbackMutex);
        core->logout();
        ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "loggedOut"; }));
    };
    auto expectSignedOutAndEmpty = [&](const char* phase) {
        // Drains the queue first; checking earlier could miss an answer that has been delivered
        // but not yet handled.
        core->processPending();
        EXPECT_EQ(appState(), "loggedOut") << phase;
        EXPECT_EQ(core->buddyCount(), 0u) << phase;
        EXPECT_FALSE(core->isContact("+15550100")) << phase;
        EXPECT_EQ(core->machineSet().machines().size(), kSingletonMachines) << phase;
        EXPECT_EQ(seen.updates, 0) << phase;
    };

    service.script({FakeAccountService::Script::Delay, 300, "", "getCategorizedBuddies"});
    signIn();
    signOutWhileHeld();
    waitForEarlierAnswers();
    // Shows that the request really went out, so the lists are missing because the answer was
    // dropped and not because nobody asked.
    EXPECT_EQ(service.requestCount("getCategorizedBuddies"), 1);
    expectSignedOutAndEmpty("sign-in lists");
    EXPECT_EQ(seen.categories, 0);
    // Nothing was loaded: the version must not claim the list is complete.
    EXPECT_EQ(prefs.profile, "");

    // This sign-in is left undisturbed and loads the lists completely, which the delta load of the
    // second phase builds on.
    signIn();
    ASSERT_TRUE(pumpUntil(*core, [&] { return seen.categories == 1; }));
    core->logout();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "loggedOut"; }));
    // The complete load may have reported buddies, so the count starts again and covers only the
    // delta load.
    seen.updates = 0;
    service.script({FakeAccountService::Script::Delay, 300, "", "getBuddies"});
    // Gives the delta load something to bring: Dave would appear as a new buddy if its answer were
    // taken.
    alice.buddies["dave@mail.test"] = FakeAccountService::Buddy{"dave@mail.test", VelBoth, "work"};
    service.setAccount("alice@mail.test", alice);
    core->login();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; })) << appState();
    core->requestBuddies(0);
    signOutWhileHeld();
    waitForEarlierAnswers();
    EXPECT_EQ(service.requestCount("getBuddies"), 1);
    expectSignedOutAndEmpty("delta load");
}

// Alice's password change is answered when Bob is already signing in. Taking it as a change for
// the current account would overwrite Bob's stored password with Alice's new one.
TEST_F(CoreTest, APasswordChangeAnsweredAfterTheNextSignInStaysWithItsAccount)
{
    service.addAccount("bob@mail.test", "bobs", "Bob");
    struct Changes
    {
        int count = 0;
        void on(VelmarDoc::Result, const std::string&) { ++count; }
    } changes;
    makeCore();
    core->passwordChanged += std::make_pair(&changes, &Changes::on);
    signIn();
    {
        std::unique_lock<std::mutex> held(core->serviceWorker().callbackMutex);
        core->changePasswordAsync("alices-new");
        signInAnotherAccount("bob@mail.test", "bobs");
    }
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; })) << appState();
    // Bob's sign-in was asked after the change: its answer came after it too.
    core->processPending();
    EXPECT_EQ(service.requestCount("changePassword"), 1);
    // Bob's password differs from the new one of Alice, so a mix-up would be seen here.
    EXPECT_EQ(prefs.pw, "bobs");
    // The agent of Bob must not be told either, or it would go on with a password that is not his.
    EXPECT_EQ(std::count(agents.back()->calls.begin(), agents.back()->calls.end(), "changePassword"), 0);
    EXPECT_EQ(changes.count, 0);
}

TEST_F(CoreTest, OperationsOnTheSignedInCore)
{
    makeCore();
    signIn();
    FakeUserAgent& ua = *agents.back();
    core->sendMessage("sip:b@x", std::string(600, 'm'));
    // 600 characters are split into parts of 256: two full ones and a rest of 600 - 512 = 88.
    ASSERT_EQ(ua.messages.size(), 3u);
    // Each part begins with the number of the message, the index of the part and the number of
    // parts.
    EXPECT_EQ(ua.messages[0].second.substr(0, 8), "0 0 3 mm");
    EXPECT_EQ(ua.messages[2].second, "0 2 3 " + std::string(88, 'm'));
    core->sendMessage("sip:b@x", "");
    core->sendMessage("sip:b@x", "hi");
    // The number is 2 because the empty message before it has used up 1.
    EXPECT_EQ(ua.messages.back().second, "2 0 1 hi");

    // Own presence: unchanged values and hidden-to-hidden publish nothing.
    struct Published
    {
        int count = 0;
        void on(const MachineType&, const std::string&, Machine&, const State&, const Transition&, const Event*,
                const State&)
        {
            ++count;
        }
    } published;
    // A small machine of the presence type with a single state, which counts every publish event
    // and never leaves that state.
    auto table = std::make_shared<MachineTable>();
    table->state("listening");
    table->nonTransitive("published", new PublishPredicate(PublishEvent::publish))->actions +=
        std::make_pair(&published, &Published::on);
    TableMachine listener(MachineTypes::presence(), "listener", table);
    // The set gets a pointer to an object on the stack, so the listener has to be removed again
    // before this test returns.
    core->machineSet().add(&listener);
    core->processPending();
    // The sign-in may have published presence of its own; those events are processed and then
    // forgotten.
    published.count = 0;
    core->setStatus(5, "away");
    core->setStatus(5, "other");
    core->setStatus(5, "other");
    core->processPending();
    EXPECT_EQ(core->status(), 5);
    // The first call goes from status 1 to 5 and publishes. The second changes only the text while
    // the status stays 5, and the third changes nothing.
    EXPECT_EQ(published.count, 1);
    core->machineSet().remove(&listener);

    EXPECT_EQ(core->buddyActions("sip:unknown@x"), VelmarDoc::ConsoleActions{VelmarDoc::CallBuddy});
    EXPECT_EQ(core->sessionActions("none"), VelmarDoc::ConsoleActions{});
    EXPECT_EQ(core->consoleActions().count(VelmarDoc::AppSoundTest), 1u);
    // Nothing missed, nobody known: nothing to report.
    struct Quiet
    {
        int fired = 0;
        void onTotal(int) { ++fired; }
        void onBuddy(const std::string&) { ++fired; }
    } quiet;
    core->missedCallsChanged += std::make_pair(&quiet, &Quiet::onTotal);
    core->buddyUpdated += std::make_pair(&quiet, &Quiet::onBuddy);
    core->clearMissedCalls();
    core->setNotify("sip:unknown@x");
    core->clearMissedCall("sip:unknown@x");
    EXPECT_EQ(quiet.fired, 0);
    // Asking for a notification about an unknown address must not create a record for it either.
    EXPECT_EQ(core->getBuddy("sip:unknown@x"), nullptr);
}

// The main window lets its pump sleep: the core wakes it for queued work (also
// results from the service worker) and says when its next step is due.
TEST_F(CoreTest, WakesItsOwnerForQueuedWorkAndTellsWhenTheNextStepIsDue)
{
    makeCore();
    // Atomic, because the wake-up function is also called on the service worker's thread.
    std::atomic<int> wakes{0};
    core->setWakeUp([&wakes] { ++wakes; });
    core->postToGui([] {});
    EXPECT_GE(wakes.load(), 1);
    // Zero means there is work to do at once, so the owner must not go to sleep.
    EXPECT_EQ(core->msUntilNextStep(), 0);
    // Both conditions are needed: the queue may be empty while a step is already due.
    while (core->hasPendingEvents() || core->msUntilNextStep() == 0)
        core->process();
    // Signed out and idle: nothing until woken, or a state timer in whole seconds.
    const int wait = core->msUntilNextStep();
    // -1 stands for no timer at all; a positive value is the time until the next one runs out.
    EXPECT_TRUE(wait == -1 || wait > 0) << wait;
    const int before = wakes.load();
    core->start(); // asks the service: its answer, on the worker, wakes the owner
    // Waits at most 1000 times 10 ms, that is ten seconds, and does not call process(), so the
    // wake-up can only be caused by the worker's answer.
    for (int i = 0; i < 1000 && wakes.load() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(wakes.load(), before);
    ASSERT_TRUE(pumpUntil(*core, [&] { return !core->webBaseUrl().empty(); }));
    // The function refers to the local counter, while the core belongs to the fixture and outlives
    // this body, so it has to be taken out before the test returns.
    core->setWakeUp(nullptr);
}

} // namespace
