// Two clients signed in to the fake services see each other's presence, leave
// call-me requests with each other and chat, each through its whole core and
// its real user agent.

#include "tests/core/CoreFakes.h"
#include "tests/peers/account-service/FakeAccountService.h"
#include "tests/peers/sip-service/FakeSipService.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/DesktopUserAgent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace Velmar;

namespace {

const std::string kAliceId = "alice@mail.test";
const std::string kBobId = "bob@mail.test";
const std::string kAlice = "sip:alice_AT_mail.test@127.0.0.1";
const std::string kBob = "sip:bob_AT_mail.test@127.0.0.1";

// What a client's user interface hears of its core.
struct Screen
{
    std::vector<std::pair<std::string, std::string>> messages; // sender, text
    std::vector<std::pair<std::string, std::string>> failures; // recipient, text
    int callMes = -1;
    void onMessage(const std::string& from, const std::string& text, int) { messages.emplace_back(from, text); }
    void onFailed(const std::string& to, const std::string& text, int) { failures.emplace_back(to, text); }
    void onCallMes(int count) { callMes = count; }
};

struct Client
{
    vxtest::FakePreferences prefs;
    std::unique_ptr<GUIDriver> core;
    Screen screen;

    int status(const std::string& buddy)
    {
        auto b = core->getBuddy(buddy);
        return b ? b->status() : -99;
    }
    std::string statusText(const std::string& buddy)
    {
        auto b = core->getBuddy(buddy);
        return b ? b->statusText() : std::string();
    }
};

class TwoClients : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char d[] = "/tmp/vxpresXXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        UserAgent::setTlsFolder(dir);
        const int k = static_cast<int>(::getpid() % 475);
        UserAgent::setFirstPortsForTesting(36000 + 4 * k, 61000 + 4 * k);
        setCookieFile(dir + "/cookies");

        vxtest::FakeSipService::Options sipOptions;
        sipOptions.realm = "127.0.0.1";
        sipOptions.users = {{kAliceId, "secret"}, {kBobId, "secret"}};
        sip = std::make_unique<vxtest::FakeSipService>(sipOptions);
        sip->setBuddies(kAlice, {kBob});
        sip->setBuddies(kBob, {kAlice});

        service.addAccount(kAliceId, "secret", "Alice");
        service.addAccount(kBobId, "secret", "Bob");
        for (const auto& [id, other] : {std::pair{kAliceId, kBobId}, std::pair{kBobId, kAliceId}})
        {
            auto account = service.account(id);
            account.buddies[other] = vxtest::FakeAccountService::Buddy{other, VelBoth, ""};
            service.setAccount(id, account);
        }
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:127.0.0.1";
        context.outboundProxy = sip->uri();
        service.setContext(context);
        for (auto* c : {&alice, &bob})
        {
            c->prefs.services = {service.url()};
            c->prefs.sipPort = vxtest::freePort();
        }
        alice.prefs.account = kAliceId;
        alice.prefs.instance = "inst-a";
        bob.prefs.account = kBobId;
        bob.prefs.instance = "inst-b";
        options.audioEngine = std::make_shared<vxtest::FakeAudio>();
        options.stunServer.clear();
        options.portProbe = false;
    }

    void TearDown() override
    {
        alice.core.reset();
        bob.core.reset();
        UserAgent::setFirstPortsForTesting(0, 0);
        std::system(("rm -rf " + dir).c_str());
    }

    // Both cores' steps, as their windows' timers would run them.
    bool pump(const std::function<bool()>& done, int ms = 30000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            alice.core->process();
            bob.core->process();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    void signIn(Client& c)
    {
        c.core.reset(createDoc(nullptr, &c.prefs, options));
        c.core->messageReceived += std::make_pair(&c.screen, &Screen::onMessage);
        c.core->messageFailed += std::make_pair(&c.screen, &Screen::onFailed);
        c.core->callMeCountChanged += std::make_pair(&c.screen, &Screen::onCallMes);
        c.core->start();
        c.core->login();
    }

    std::string appState(Client& c) { return c.core->appMachine()->currentState()->name; }

    void signInBoth()
    {
        signIn(alice);
        signIn(bob);
        ASSERT_TRUE(pump([&] { return appState(alice) == "ready" && appState(bob) == "ready"; }))
            << appState(alice) << " " << appState(bob);
        // What the main window does once signed in.
        alice.core->setStatus(1, "Online");
        bob.core->setStatus(1, "Online");
    }

    std::string dir;
    std::unique_ptr<vxtest::FakeSipService> sip;
    vxtest::FakeAccountService service;
    CoreOptions options;
    Client alice;
    Client bob;
};

TEST_F(TwoClients, SeeEachOthersPresenceChatAndLeaveCallMeRequests)
{
    signInBoth();
    ASSERT_TRUE(pump([&] { return alice.status(kBob) == 1 && bob.status(kAlice) == 1; }))
        << alice.status(kBob) << " " << bob.status(kAlice);
    EXPECT_EQ(alice.statusText(kBob), "Online");
    EXPECT_EQ(alice.core->getBuddy(kBob)->displayName(), "Bob");

    // Presence changes travel.
    bob.core->setStatus(2, "In a meeting & more");
    ASSERT_TRUE(pump([&] { return alice.status(kBob) == 2; }));
    EXPECT_EQ(alice.statusText(kBob), "In a meeting & more");
    bob.core->setStatus(4, "Do Not Disturb");
    ASSERT_TRUE(pump([&] { return alice.status(kBob) == 4; }));
    bob.core->setStatus(5, "hidden");
    ASSERT_TRUE(pump([&] { return alice.status(kBob) == 0; }));
    EXPECT_EQ(alice.statusText(kBob), "Offline");
    bob.core->setStatus(1, "Back");
    ASSERT_TRUE(pump([&] { return alice.status(kBob) == 1; }));

    // Messages, whole and in UTF-8: a short one, the longest one that fits
    // (64 parts of up to 256 bytes) with characters of every length across
    // the cuts, one with control characters. One of 64 KiB fails at once,
    // whole.
    std::string big;
    while (big.size() < 60 * 256)
        big += "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80.";
    std::string huge;
    while (huge.size() < 64 * 1024)
        huge += "\xE2\x82\xAC";
    alice.core->sendMessage(kBob, huge);
    ASSERT_EQ(alice.screen.failures.size(), 1u);
    EXPECT_TRUE(alice.screen.failures[0] == std::make_pair(kBob, huge));
    alice.screen.failures.clear();
    const std::string controls = std::string("ring\x07 the \x1b[1mbell\0!", 20);
    alice.core->sendMessage(kBob, "Hallo Bob, sch\xC3\xB6nen Tag \xF0\x9F\x98\x80");
    alice.core->sendMessage(kBob, big);
    alice.core->sendMessage(kBob, controls);
    bob.core->sendMessage(kAlice, "Danke!");
    ASSERT_TRUE(pump([&] { return bob.screen.messages.size() == 3 && alice.screen.messages.size() == 1; }, 60000))
        << bob.screen.messages.size();
    EXPECT_EQ(bob.screen.messages[0], std::make_pair(kAlice, std::string("Hallo Bob, sch\xC3\xB6nen Tag \xF0\x9F\x98\x80")));
    EXPECT_EQ(bob.screen.messages[1].second.size(), big.size());
    EXPECT_TRUE(bob.screen.messages[1].second == big) << "the long message arrived changed";
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(bob.screen.messages[2].second, "ring" + r + " the " + r + "[1mbell" + r + "!");
    EXPECT_EQ(alice.screen.messages[0], std::make_pair(kBob, std::string("Danke!")));
    EXPECT_TRUE(alice.screen.failures.empty());

    // A call-me request left with Bob shows on his side, and goes when Alice
    // withdraws it.
    alice.core->setCallMe(kBob, 2, "Please call <back>", 600);
    ASSERT_TRUE(pump([&] {
        auto b = bob.core->getBuddy(kAlice);
        return b && b->hasCallMe() && bob.screen.callMes == 1;
    }));
    EXPECT_EQ(bob.core->getBuddy(kAlice)->callMe().message(), "Please call <back>");
    EXPECT_EQ(bob.core->getBuddy(kAlice)->callMe().importance(), 2);
    ASSERT_TRUE(pump([&] { return alice.core->getBuddy(kBob)->callMePending(); }));
    alice.core->clearCallMe(kBob);
    ASSERT_TRUE(pump([&] { return !bob.core->getBuddy(kAlice)->hasCallMe() && bob.screen.callMes == 0; }));
    ASSERT_TRUE(pump([&] { return !alice.core->getBuddy(kBob)->callMePending(); }));
    EXPECT_EQ(sip->publicationCount(kAlice, "callme"), 0);

    // Bob signs out: Alice sees him go, and her messages to him fail with
    // their whole text.
    bob.core->logout();
    ASSERT_TRUE(pump([&] { return appState(bob) == "loggedOut"; }));
    ASSERT_TRUE(pump([&] { return sip->bindings(kBob).empty(); }));
    alice.core->sendMessage(kBob, "still there?");
    ASSERT_TRUE(pump([&] { return !alice.screen.failures.empty(); }));
    EXPECT_EQ(alice.screen.failures[0], std::make_pair(kBob, std::string("still there?")));

    alice.core->logout();
    ASSERT_TRUE(pump([&] { return appState(alice) == "loggedOut"; }));
}

// The registrar goes away (its program ends): at the next refresh of the
// registration the stack gets no answer at all, and the client shows at once
// that it lost its service, as for a network outage, and keeps trying to
// sign in again in the background; when the service is back it is signed in
// again.
TEST_F(TwoClients, AClientShowsAtOnceThatItsRegistrarIsGone)
{
    sip->setMaxExpires(4); // a refresh every two seconds
    options.brokenRetrySeconds = 1;
    std::vector<ErrorCode> errors;
    struct Errors
    {
        std::vector<ErrorCode>* out;
        void onError(ErrorCode code) { out->push_back(code); }
    } sink{&errors};
    signInBoth();
    alice.core->loginError += std::make_pair(&sink, &Errors::onError);
    // Two refreshes answered.
    const int registered = sip->registerCount();
    ASSERT_TRUE(pump([&] { return sip->registerCount() >= registered + 2; }, 15000));

    const std::uint16_t port = sip->port();
    sip.reset();
    // The next refresh (two seconds away) finds nobody: the first report is
    // the lost network, and the client is out of the ready state.
    ASSERT_TRUE(pump([&] { return !errors.empty(); }, 10000)) << appState(alice);
    EXPECT_EQ(errors.front(), LoginNetworkLost);
    EXPECT_NE(appState(alice), "ready");

    // Back at the same address: signed in again by the recovery loop.
    vxtest::FakeSipService::Options again;
    again.realm = "127.0.0.1";
    again.users = {{kAliceId, "secret"}, {kBobId, "secret"}};
    again.port = port;
    sip = std::make_unique<vxtest::FakeSipService>(again);
    EXPECT_TRUE(pump([&] { return appState(alice) == "ready" && appState(bob) == "ready"; }, 30000))
        << appState(alice) << " " << appState(bob);
}

} // namespace
