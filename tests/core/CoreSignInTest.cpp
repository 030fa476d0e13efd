// The core built with the fake user agent against the fake account service:
// its lifecycle, signing in and out, the failures of sign-in, recovery and
// fail-over.

#include "CoreFakes.h"
#include "FakeAccountService.h"

#include "base/Clock.h"
#include "velmar/clientDriver/CoreHelpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace Velmar;
using vxtest::FakeAccountService;
using vxtest::FakePreferences;
using vxtest::FakeUserAgent;
using vxtest::pumpUntil;

namespace {

struct Recorder
{
    std::vector<std::string> log;
    std::vector<int> errors;
    int loginedCount = 0;
    int loggedOutCount = 0;
    int exitedCount = 0;
    bool contextOk = false;
    int contextCount = 0;
    std::string loginedDomain;

    void onLogined(const std::string&, const std::string& domain, const std::string&, const std::string&)
    {
        ++loginedCount;
        loginedDomain = domain;
    }
    void onLoginError(ErrorCode c) { errors.push_back(c); }
    void onLoggedOut() { ++loggedOutCount; }
    void onExited() { ++exitedCount; }
    void onContext(bool ok, int) { contextOk = ok; ++contextCount; }
};

class CoreTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        char dir[] = "/tmp/vxcoreXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
        setCookieFile(tmp + "/cookies");
        service.addAccount("alice@mail.test", "secret", "Alice");
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:vemvox.test";
        context.outboundProxy = "sip:127.0.0.1:5070";
        service.setContext(context);
        prefs.services = {service.url()};
    }

    void TearDown() override
    {
        core.reset();
        std::string cmd = "rm -rf " + tmp;
        std::system(cmd.c_str());
    }

    CoreOptions options()
    {
        CoreOptions o;
        o.userAgentFactory = [this](MachineSet& set, IAudioMediaFactory*, const UserAgentArgs& args) {
            auto ua = std::make_unique<FakeUserAgent>(set, args);
            ua->registerFailure = registerFailure;
            ua->finishShutdown = finishShutdown;
            agents.push_back(ua.get());
            return std::unique_ptr<IUserAgent>(std::move(ua));
        };
        o.audioEngine = audio;
        o.stunServer.clear();
        o.portProbe = false;
        o.networkAlive = [this] { return networkUp; };
        o.brokenRetrySeconds = 1;
        o.brokenRetryMaxSeconds = 2;
        o.serviceTiming.pauseMs = 50;
        o.serviceTiming.connectSeconds = 2;
        return o;
    }

    void makeCore()
    {
        core.reset(createDoc(nullptr, &prefs, options()));
        core->logined += std::make_pair(&rec, &Recorder::onLogined);
        core->loginError += std::make_pair(&rec, &Recorder::onLoginError);
        core->loggedOut += std::make_pair(&rec, &Recorder::onLoggedOut);
        core->exited += std::make_pair(&rec, &Recorder::onExited);
        core->contextReturned += std::make_pair(&rec, &Recorder::onContext);
    }

    std::string appState() { return core->appMachine()->currentState()->name; }

    void signIn()
    {
        core->start();
        core->login();
        ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; })) << appState();
    }

    std::string tmp;
    FakeAccountService service;
    FakePreferences prefs;
    std::shared_ptr<vxtest::FakeAudio> audio = std::make_shared<vxtest::FakeAudio>();
    std::unique_ptr<GUIDriver> core;
    std::vector<FakeUserAgent*> agents;
    Recorder rec;
    int registerFailure = -1;
    bool finishShutdown = true;
    bool networkUp = true;
};

TEST_F(CoreTest, ConstructsProcessesAndExitsWithoutSigningIn)
{
    makeCore();
    EXPECT_EQ(GUIDriver::self(), core.get());
    EXPECT_EQ(appState(), "loggedOut");
    EXPECT_TRUE(core->audioDevicesReady());
    core->process();
    EXPECT_FALSE(core->isExitFinished());
    core->exit();
    // The exit handshake of the main window: at most 6000 steps.
    for (int i = 0; i < 6000 && !core->isExitFinished(); ++i)
        core->process();
    EXPECT_TRUE(core->isExitFinished());
    EXPECT_EQ(appState(), "exited");
    EXPECT_EQ(rec.exitedCount, 1);
    core.reset();
    EXPECT_EQ(GUIDriver::self(), nullptr);
}

TEST_F(CoreTest, StartLoadsTheWebBaseAndLoginWaitsForIt)
{
    makeCore();
    core->login(); // no web base yet: it keeps trying
    core->process();
    EXPECT_EQ(appState(), "tryingLogin");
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
    EXPECT_EQ(core->mainUserAgent(), nullptr);
    EXPECT_GE(rec.loggedOutCount, 1);
    core->exit();
    ASSERT_TRUE(pumpUntil(*core, [&] { return core->isExitFinished(); }));
}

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
    finishShutdown = false;
    makeCore();
    signIn();
    vx::ScopedFakeClock clock;
    core->logout();
    core->process();
    EXPECT_EQ(appState(), "loggingOut");
    // An exit while signing out is honoured; the exit ends by its time-out.
    core->exit();
    core->process();
    EXPECT_EQ(appState(), "exiting");
    clock.advanceSecs(7);
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "exited"; }));
    EXPECT_FALSE(core->isExitFinished());
}

TEST_F(CoreTest, ASignOutTheAgentNeverFinishesEndsByItsTimeOut)
{
    finishShutdown = false;
    makeCore();
    signIn();
    vx::ScopedFakeClock clock;
    core->logout();
    core->process();
    EXPECT_EQ(appState(), "loggingOut");
    clock.advanceSecs(12);
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "loggedOut"; }));
    EXPECT_EQ(core->mainUserAgent(), nullptr);
}

struct FailureCase
{
    const char* name;
    std::function<void(CoreTest&)> arrange;
    ErrorCode error;
    const char* endState;
};

TEST_F(CoreTest, SignInFailuresReportTheirCodes)
{
    const std::vector<FailureCase> cases = {
        {"wrong password", [](CoreTest& t) { t.prefs.pw = "wrong"; }, LoginAuthError, "loggedOut"},
        {"registration refused", [](CoreTest& t) { t.registerFailure = 0; }, LoginAuthError, "loggedOut"},
        {"registration failed", [](CoreTest& t) { t.registerFailure = 2; }, LoginNetworkLost, "broken"},
        {"service fault",
         [](CoreTest& t) {
             for (int i = 0; i < 5; ++i)
                 t.service.script({FakeAccountService::Script::HttpStatus, 500, "no", "login"});
         },
         LoginServerUnreachable, "broken"},
    };
    for (const FailureCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        prefs.pw = "secret";
        registerFailure = -1;
        rec = Recorder();
        c.arrange(*this);
        networkUp = false; // keep the recovery loop from signing in again
        makeCore();
        core->start();
        ASSERT_TRUE(pumpUntil(*core, [&] { return rec.contextOk; }));
        core->login();
        ASSERT_TRUE(pumpUntil(*core, [&] { return !rec.errors.empty(); })) << appState();
        EXPECT_EQ(rec.errors.front(), c.error);
        core->process();
        EXPECT_EQ(appState(), c.endState);
        EXPECT_EQ(rec.loginedCount, 0);
        core.reset();
    }
}

TEST_F(CoreTest, BrokenRetriesAndRecoversWhenTheServiceComesBack)
{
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
    EXPECT_EQ(rec.loginedCount, 1);
}

TEST_F(CoreTest, SignInFailsOverToTheSecondServiceAddress)
{
    // Nothing listens on the first address.
    const int deadPort = service.port();
    FakeAccountService second;
    second.addAccount("alice@mail.test", "secret", "Alice");
    VelmarSoapResult context{};
    context.baseUrl = "http://127.0.0.1:9/web/";
    context.serviceProxy = "sip:vemvox.test";
    second.setContext(context);
    service.stop();
    prefs.services = {"http://127.0.0.1:" + std::to_string(deadPort) + "/velmarService", second.url()};
    makeCore();
    signIn();
    EXPECT_EQ(rec.loginedCount, 1);
    EXPECT_GE(second.requestCount("login"), 1);
}

TEST_F(CoreTest, ARegistrationTimeOutSwitchesTheNextAttemptToTheTunnel)
{
    registerFailure = 1;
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
    EXPECT_EQ(agents.back()->calls.front(), "setOutboundProxy");
}

TEST_F(CoreTest, ATunnelThatCannotStartFailsTheAgentNotTheCore)
{
    prefs.connection = 2;
    networkUp = false;
    makeCore();
    CoreOptions o = options();
    o.userAgentFactory = [this](MachineSet& set, IAudioMediaFactory*, const UserAgentArgs& args) {
        auto ua = std::make_unique<FakeUserAgent>(set, args);
        ua->tunnelOk = false;
        agents.push_back(ua.get());
        return std::unique_ptr<IUserAgent>(std::move(ua));
    };
    core.reset(createDoc(nullptr, &prefs, o));
    core->loginError += std::make_pair(&rec, &Recorder::onLoginError);
    core->start();
    core->login();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "broken"; })) << appState();
    EXPECT_EQ(core->mainUserAgent(), nullptr);
}

TEST_F(CoreTest, PowerSuspendAndResumeSignInAgain)
{
    makeCore();
    signIn();
    core->suspend();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "powerSuspended"; }));
    core->powerResume();
    ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; }));
    EXPECT_EQ(rec.loginedCount, 2);
}

TEST_F(CoreTest, TuningComesBackToReady)
{
    makeCore();
    signIn();
    core->startTuning();
    core->process();
    EXPECT_EQ(appState(), "tuning");
    core->finishTuning();
    core->process();
    EXPECT_EQ(appState(), "ready");
}

TEST_F(CoreTest, TheFifthContextRequestTakesTheDefaultWebBase)
{
    for (int i = 0; i < 4; ++i)
        service.script({FakeAccountService::Script::HttpStatus, 404, "no", "getContext"});
    for (int i = 0; i < 4; ++i)
        service.script({FakeAccountService::Script::HttpStatus, 404, "no", "getContext"});
    makeCore();
    for (int i = 0; i < 4; ++i)
    {
        core->start();
        ASSERT_TRUE(pumpUntil(*core, [&] { return rec.contextCount == i + 1; }));
        EXPECT_FALSE(rec.contextOk);
    }
    const int sent = service.requestCount("getContext");
    core->start();
    EXPECT_EQ(core->webBaseUrl(), "http://www.vemvox.example/");
    EXPECT_EQ(service.requestCount("getContext"), sent);
}

} // namespace
