#pragma once

// The core built with the fake user agent against the fake account service,
// for the tests of its sign-in and of its machines.

#include "CoreFakes.h"
#include "FakeAccountService.h"

#include "base/Clock.h"
#include "velmar/clientDriver/CoreHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace vxtest {

using namespace Velmar;

// The machines a core holds for its whole life (application, buddies, calls,
// desktop sharing, received call-me list, messages, file offers).
constexpr std::size_t kSingletonMachines = 7;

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
    std::string loginedCookie;

    void onLogined(const std::string&, const std::string& domain, const std::string& cookie, const std::string&)
    {
        ++loginedCount;
        loginedDomain = domain;
        loginedCookie = cookie;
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
        o.tunnelAvailable = [this] { return tunnelBuilt; };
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
        // With the web base known the sign-in starts at once, not on the next
        // second of the waiting state.
        core->start();
        ASSERT_TRUE(pumpUntil(*core, [&] { return !core->webBaseUrl().empty(); }));
        core->login();
        ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "ready"; })) << appState();
    }

    // Signs the current account out and another in, up to the point where the
    // new sign-in waits for the service.
    void signInAnotherAccount(const std::string& account, const std::string& password = std::string())
    {
        core->logout();
        ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "loggedOut"; }));
        prefs.account = account;
        if (!password.empty())
            prefs.pw = password;
        core->login();
        ASSERT_TRUE(pumpUntil(*core, [&] { return appState() == "authorizing"; }));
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
    bool tunnelBuilt = true; // the fake agent has a tunnel
};

} // namespace vxtest
