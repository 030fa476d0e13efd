// Two whole clients (core and agent, each with a voice engine of its own on the
// file sound device) signed in to the fake account service, with kamailio as
// their SIP service, call each other: ring, answer, hold, resume, digits,
// hang up, with the tone of each heard at the other end. Each core is pumped
// on its agent's wake-up, the way the main window will pump it.

#include "tests/calls/CallSupport.h"
#include "tests/calls/WholeClient.h"
#include "tests/core/CoreFakes.h"
#include "tests/peers/account-service/FakeAccountService.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/DesktopUserAgent.h"
#include "velmar/clientDriver/GUIDriver.h"

#include <poll.h>

#include <gtest/gtest.h>

using namespace Velmar;
using namespace vxtest;

namespace {

// A whole client whose core reports into `seen`, so a test can wait for what the user would have
// been told. The core keeps pointers to that member, so a Client must stay where it was built.
struct Client : WholeClient
{
    // Keeps each signal of the core as text, "name:call id", in the order of arrival.
    struct Seen
    {
        std::vector<std::string> events;
        void incoming(const std::string& id, const std::string&) { events.push_back("incoming:" + id); }
        void connected(const std::string& id) { events.push_back("connected:" + id); }
        void held(const std::string& id) { events.push_back("held:" + id); }
        void resumed(const std::string& id) { events.push_back("resumed:" + id); }
        void heldByPeer(const std::string& id) { events.push_back("heldByPeer:" + id); }
        void resumedByPeer(const std::string& id) { events.push_back("resumedByPeer:" + id); }
        // The reason is stored as its number, so an expected entry reads like "ended:<id>:11".
        void ended(const std::string& id, VelmarDoc::CallResponse r)
        {
            events.push_back("ended:" + id + ":" + std::to_string(static_cast<int>(r)));
        }
        void finished(const std::string& id) { events.push_back("finished:" + id); }
        bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
        // What follows the prefix in the earliest matching event: "incoming:abc" gives "abc" for
        // "incoming:". An empty result means that nothing has matched yet, which the waits below
        // use as their condition.
        std::string first(const std::string& prefix) const
        {
            for (const auto& e : events)
                if (e.rfind(prefix, 0) == 0)
                    return e.substr(prefix.size());
            return std::string();
        }
    };

    // Static because it runs while the base class is being built, before any member of Client
    // exists. The speaker's file name has to match the one the constructor stores in `speaker`, or
    // the tests would listen to the wrong file.
    static vx::voice::AudioSettings audio(const TempDir& dir, const std::string& name, double tone)
    {
        vx::voice::AudioSettings s;
        s.backend = vx::voice::AudioSettings::Backend::File;
        s.outputFile = dir.file(name + "-speaker.wav");
        s.inputFile = dir.file(name + "-mic.wav");
        writeWav(s.inputFile, {{tone, 1000}});
        s.loopInput = true;
        return s;
    }

    Client(const TempDir& dir, const std::string& name, FakeAccountService& service, double tone)
        : WholeClient(name, service, audio(dir, name, tone)), speaker(dir.file(name + "-speaker.wav"))
    {
        // The base class has made the core by now, and nothing can be missed, since the test
        // starts it later.
        core->incomingCall += std::make_pair(&seen, &Seen::incoming);
        core->callConnected += std::make_pair(&seen, &Seen::connected);
        core->callHeld += std::make_pair(&seen, &Seen::held);
        core->callResumed += std::make_pair(&seen, &Seen::resumed);
        core->callHeldByPeer += std::make_pair(&seen, &Seen::heldByPeer);
        core->callResumedByPeer += std::make_pair(&seen, &Seen::resumedByPeer);
        core->callEnded += std::make_pair(&seen, &Seen::ended);
        core->callFinished += std::make_pair(&seen, &Seen::finished);
    }

    // The core goes before what its delegates call.
    ~Client() override { core.reset(); }

    // The newest channel of the engine, or nullptr while there is none.
    GIPSAudioMediaChannel* channel() const
    {
        return media->channels().empty() ? nullptr : media->channels().back();
    }

    std::string speaker;
    Seen seen;
};

// The qualified name is needed: a plain call would find this function again and never end.
bool pumpClients(Client& a, Client& b, const std::function<bool()>& done, int ms = 20000)
{
    return vxtest::pumpClients(a, b, done, ms);
}

// One proxy and one account service shared by both clients. The clients are locals of the test, so
// they are gone before any of these members.
class ClientCall : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(proxy.started());
        // The same password as the proxy's default, since the client signs in to both services.
        service.addAccount("alice@mail.test", "secret", "Alice");
        service.addAccount("bob@mail.test", "secret", "Bob");
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:127.0.0.1";
        // The proxy's port is picked at run time, so the clients have to learn it from the account
        // service when they sign in.
        context.outboundProxy = proxy.uri();
        service.setContext(context);
        // Keeps the cookies of a run in its temporary folder; set before any client is made.
        setCookieFile(dir.file("cookies"));
    }

    TlsFolderScope tls;
    TempDir dir;
    CallProxy proxy;
    FakeAccountService service;
};

TEST_F(ClientCall, TwoClientsCallHoldResumeSendDigitsAndHangUp)
{
    Client alice(dir, "alice", service, 1000);
    Client bob(dir, "bob", service, 1500);
    // Both are started before either is waited for, so the slow sign-ins overlap.
    for (Client* c : {&alice, &bob})
    {
        c->core->start();
        c->core->login();
    }
    // Generous: under the sanitizers making an agent (its TLS set-up) takes seconds.
    ASSERT_TRUE(pumpClients(alice, bob, [&] { return alice.appState() == "ready" && bob.appState() == "ready"; }, 90000))
        << alice.appState() << " " << bob.appState();

    alice.core->callEmail("bob@mail.test", "");
    ASSERT_TRUE(pumpClients(alice, bob, [&] { return !bob.seen.first("incoming:").empty(); }));
    // Each end has its own id for the same call. Those of outgoing calls start with "out:", so
    // Bob's must not and Alice's must; every later command uses the id of the client it is given
    // to.
    const std::string bobsId = bob.seen.first("incoming:");
    EXPECT_EQ(bobsId.rfind("out:", 0), std::string::npos);
    bob.core->answer(bobsId);
    ASSERT_TRUE(pumpClients(alice, bob, [&] { return !alice.seen.first("connected:").empty(); }));
    const std::string alicesId = alice.seen.first("connected:");
    EXPECT_EQ(alicesId.rfind("out:", 0), 0u);
    // The tones cross over: Bob's speaker must play Alice's 1000 Hz and hers his 1500 Hz.
    // Different tones make sure that nobody is merely hearing themselves.
    EXPECT_TRUE(waitForTone(bob.speaker, 1000, 15));
    EXPECT_TRUE(waitForTone(alice.speaker, 1500, 15));

    alice.core->hold(alicesId);
    // Waits for both ends, since the peer learns of the hold separately from the one who asked for
    // it.
    ASSERT_TRUE(pumpClients(alice, bob, [&] {
        return alice.seen.has("held:" + alicesId) && bob.seen.has("heldByPeer:" + bobsId);
    }));
    alice.core->resume(alicesId);
    ASSERT_TRUE(pumpClients(alice, bob, [&] {
        return alice.seen.has("resumed:" + alicesId) && bob.seen.has("resumedByPeer:" + bobsId);
    }));
    // The file still holds the tone from before the hold, so only blocks beyond those count: with
    // 40 heard so far, the wait is for 55.
    int heard = toneBlocks(readGrowingWav(bob.speaker), 1000);
    EXPECT_TRUE(waitForTone(bob.speaker, 1000, heard + 15));

    alice.core->sendDtmf(alicesId, 9);
    vx::voice::DtmfEvent e;
    // The digit is read from Bob's engine, not from an event of his core. The channel is tested
    // first because channel() may return nullptr.
    ASSERT_TRUE(waitFor([&] { return bob.channel() && bob.media->engine().receivedDtmf(bob.channel()->channelNumber(), e); }));
    EXPECT_EQ(e.event, 9);

    bob.core->hangup(bobsId);
    ASSERT_TRUE(pumpClients(alice, bob, [&] {
        return alice.seen.has("finished:" + alicesId) && bob.seen.has("finished:" + bobsId);
    }));
    // The reason depends on the call's direction as well as on who hung up, so the two ends of one
    // call report different numbers.
    EXPECT_TRUE(alice.seen.has("ended:" + alicesId + ":11")) << "an outgoing call ended by the peer";
    EXPECT_TRUE(bob.seen.has("ended:" + bobsId + ":10")) << "an incoming call hung up by the user";
    // By the time the call is reported as finished, both engines must have let go of their
    // channels.
    EXPECT_TRUE(alice.media->channels().empty());
    EXPECT_TRUE(bob.media->channels().empty());

    for (Client* c : {&alice, &bob})
        c->core->logout();
    // Both have to be signed out before the test returns, as the clients are destroyed there and
    // the services they talk to soon after.
    ASSERT_TRUE(pumpClients(alice, bob, [&] { return alice.appState() == "loggedOut" && bob.appState() == "loggedOut"; },
                            60000));
}

} // namespace
