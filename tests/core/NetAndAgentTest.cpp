// The network checks on loopback ports, the desktop user agent's callbacks,
// and a sign-in with the real user agent against the fake SIP service.

#include "CoreFakes.h"
#include "FakeAccountService.h"

#include "tests/peers/sip-service/FakeSipService.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/DesktopUserAgent.h"
#include "velmar/clientDriver/NetChecks.h"
#include "velmar/clientDriver/TableMachine.h"
#include "platform/voiceengine/VoiceEngine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Velmar;

namespace {

// Agents of this process search their ports in a block of their own, so that
// parallel test processes never race for one port (other suites use other
// ranges).
void usePortBlock()
{
    // The remainder keeps k between 0 and 474, so the two starting ports stay within 36000 to
    // 37896 and 61000 to 62896, in steps of four. Process 1000, for example, gets k = 50 and
    // starts at 36200 and 61200.
    const int k = static_cast<int>(::getpid() % 475);
    UserAgent::setFirstPortsForTesting(36000 + 4 * k, 61000 + 4 * k);
}

// A listening TCP socket on 127.0.0.1, or just a port nobody listens on.
struct Port
{
    // The address is left with port 0, so bind lets the kernel pick a free port and getsockname
    // reads back which one it was. The socket is bound in both modes, which keeps the number
    // reserved for as long as the object lives.
    explicit Port(bool listening)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // A port that is bound but not listening refuses TCP connections at once, which gives the
        // tests a dependable closed port that nobody else can take over.
        if (listening)
            ::listen(fd, 8);
    }
    ~Port() { ::close(fd); }
    std::string uri(const char* params = "") const { return "sip:127.0.0.1:" + std::to_string(port) + params; }
    int fd;
    int port;
};

// The expectations pin down that the order of the candidate list decides, that a candidate without
// a transport counts as TLS, and that the result is written to the second argument.
TEST(OutboundProxySelector, PicksTheFirstThatConnects)
{
    Port refusing1(false), open(true), refusing2(false), open2(true);
    vx::Uri chosen;
    ASSERT_TRUE(OutboundProxySelector::select({refusing1.uri(), open.uri(), refusing2.uri()}, chosen, 2000));
    EXPECT_EQ(chosen.port(), open.port);
    // None of the candidates named a transport, so the parameter was added by the selection
    // itself.
    EXPECT_EQ(chosen.param("transport"), "tls");
    // Both ports accept connections here, so only the position in the list can explain the choice
    // of open2.
    ASSERT_TRUE(OutboundProxySelector::select({open2.uri(), open.uri()}, chosen, 2000));
    EXPECT_EQ(chosen.port(), open2.port);
    EXPECT_FALSE(OutboundProxySelector::select({refusing1.uri(), refusing2.uri()}, chosen, 2000));
    // Only TLS candidates count; a lone one is taken without connecting.
    EXPECT_FALSE(OutboundProxySelector::select({refusing1.uri(";transport=udp")}, chosen, 2000));
    // Nobody listens on refusing1, and the same address failed above as one of two candidates; it
    // is accepted now because there is no alternative to weigh it against.
    ASSERT_TRUE(OutboundProxySelector::select({refusing1.uri()}, chosen, 2000));
    EXPECT_EQ(chosen.toString(), refusing1.uri(";transport=tls"));
    // The UDP entry drops out although its port accepts TCP connections, and the upper-case "TLS"
    // shows that the transport is compared without regard to case.
    ASSERT_TRUE(OutboundProxySelector::select({open.uri(";transport=udp"), open2.uri(";transport=TLS")}, chosen, 2000));
    EXPECT_EQ(chosen.port(), open2.port);
}

// The return value says that the probe reached a verdict, not that the port is open: it is true
// for blocked ports as well, and the verdict is in the text. Reusing one string for all the calls
// also checks that each probe replaces the text and does not append to it.
TEST(PortProbes, TcpAndUdp)
{
    Port open(true), closed(false);
    std::string out;
    ASSERT_TRUE(probeTcp("127.0.0.1", open.port, out, 2000));
    EXPECT_EQ(out, "127.0.0.1:" + std::to_string(open.port) + " - TCP Open\r\n");
    ASSERT_TRUE(probeTcp("127.0.0.1", closed.port, out, 2000));
    EXPECT_EQ(out, "127.0.0.1:" + std::to_string(closed.port) + " - TCP Blocked\r\n");
    // Nothing listens on the UDP port: the port-unreachable answer blocks it.
    ASSERT_TRUE(probeUdp("127.0.0.1", closed.port, out, 6, 1000));
    // The socket in closed is a TCP one, and TCP and UDP number their ports separately, so it does
    // not occupy the UDP port of the same number.
    EXPECT_EQ(out, "127.0.0.1:" + std::to_string(closed.port) + " - UDP Blocked\r\n");
    // A socket that reads and never answers: open after the attempts.
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    // Being bound is enough for this case: the kernel queues the datagrams and sends no
    // port-unreachable answer, so the probe meets only silence.
    ASSERT_TRUE(probeUdp("127.0.0.1", ntohs(a.sin_port), out, 2, 50));
    EXPECT_NE(out.find("UDP Open"), std::string::npos);
    ::close(udp);
}

// Records every event the set receives, in order.
struct EventLog
{
    std::vector<std::string> events;
    // The signature is the one a transition action needs; only the event is used, and it must not
    // be null. Storing the printed form lets the tests compare events of different classes as
    // plain strings.
    void onAny(const MachineType&, const std::string&, Machine&, const State&, const Transition&, const Event* e,
               const State&)
    {
        std::ostringstream os;
        e->print(os);
        events.push_back(os.str());
    }
};

// Matching without looking at the event lets a single transition catch whatever the agent posts,
// whatever its class.
class AnyEvent : public TransitionPredicate
{
public:
    bool match(const Event*, const MachineType&, const std::string&) const override { return true; }
};

class DesktopUserAgentTest : public ::testing::Test
{
protected:
    // Puts a recording machine into the set before the agent that posts to it is built. The TLS
    // folder and the port block are static settings of UserAgent, so they too are made before the
    // constructor runs.
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/vxduaXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp = dir;
        UserAgent::setTlsFolder(tmp);
        usePortBlock();
        auto table = std::make_shared<MachineTable>();
        table->state("any");
        // The transition is non-transitive, so the machine stays in its one state and goes on
        // recording after the first event.
        table->nonTransitive("record", new AnyEvent)->actions += std::make_pair(&log, &EventLog::onAny);
        recorder = std::make_unique<TableMachine>(MachineTypes::buddies(), "recorder", table);
        set.add(recorder.get());
        agent = std::make_unique<DesktopUserAgent>(set, "127.0.0.1", vx::Uri(), nullptr,
                                                   vx::Uri("sip:alice_AT_mail.test@127.0.0.1"), "alice@mail.test",
                                                   "secret", "tag", "Alice", vxtest::freePort());
    }
    // The agent goes first, while the set it was given still has its recorder. The recorder is
    // then taken out of the set, which was handed a bare pointer, before the fixture destroys it.
    void TearDown() override
    {
        agent.reset();
        set.remove(recorder.get());
        UserAgent::setFirstPortsForTesting(0, 0);
        std::system(("rm -rf " + tmp).c_str());
    }
    // Callbacks only queue their events; processing the set delivers them to the recorder.
    // Clearing the log first means that each call returns just what was queued since the previous
    // one.
    std::vector<std::string> drain()
    {
        log.events.clear();
        set.process();
        return log.events;
    }

    std::string tmp;
    MachineSet set;
    EventLog log;
    std::unique_ptr<TableMachine> recorder;
    std::unique_ptr<DesktopUserAgent> agent;
};

// Calls the callbacks directly, without any network traffic, and compares the events that reach
// the machine set, order included. One agent serves all the cases, so what a callback stores in it
// carries over to the later ones.
TEST_F(DesktopUserAgentTest, CallbacksBecomeEvents)
{
    using V = std::vector<std::string>;
    struct Case
    {
        const char* name;
        std::function<void(DesktopUserAgent&)> call;
        V events;
    };
    const std::vector<Case> cases = {
        {"ended", [](DesktopUserAgent& a) { a.onCallEnded("p"); }, V{"CallEvent [p ended]", "CallEvent [p toReady]"}},
        {"toReady", [](DesktopUserAgent& a) { a.onCallToReady("p"); }, V{"CallEvent [p toReady]"}},
        {"cancelled", [](DesktopUserAgent& a) { a.onCallCancelled("p"); }, V{"CallEvent [p toReady]"}},
        {"failed", [](DesktopUserAgent& a) { a.onCallFailed("p", 686); }, V{"CallEvent [p Busy]", "CallEvent [p toReady]"}},
        {"486", [](DesktopUserAgent& a) { a.onCallFailed("p", 486); }, V{"CallEvent [p ]", "CallEvent [p toReady]"}},
        {"hungUp", [](DesktopUserAgent& a) { a.onCallHungUp("p"); }, V{"CallEvent [p hangup]", "CallEvent [p toReady]"}},
        {"progress", [](DesktopUserAgent& a) { a.onCallProgress("p", true); }, V{"CallEvent [p inProgressMedia]"}},
        {"expired hung up", [](DesktopUserAgent& a) { a.onCallTimeout("p", true); }, V{"CallEvent [p hangup]"}},
        {"expired", [](DesktopUserAgent& a) { a.onCallTimeout("p", false); }, V{"CallEvent [p psuedoEnded]"}},
        {"auth", [](DesktopUserAgent& a) { a.onRegisterFailure(0); }, V{"AppEvent[authFail]"}},
        {"other", [](DesktopUserAgent& a) { a.onRegisterFailure(403); }, V{"AppEvent[failed]"}},
        {"registered", [](DesktopUserAgent& a) { a.onRegisterSuccess(); }, V{"AppEvent[uaRegisterSuccess]"}},
        {"shutdown", [](DesktopUserAgent& a) { a.onDumShutdown(); }, V{"AppEvent[finished]"}},
        {"media", [](DesktopUserAgent& a) { a.onMediaError(); }, V{"AppEvent[soundDeviceError]"}},
        {"network", [](DesktopUserAgent& a) { a.onNetworkLost(); }, V{"AppEvent[failed]"}},
        {"callme ended", [](DesktopUserAgent& a) { a.onSubscriptionTerminated("sip:alice_AT_mail.test@h;callme"); },
         V{"SubscribeEvent[failed callme alice@mail.test;callme]"}},
        {"other ended", [](DesktopUserAgent& a) { a.onSubscriptionTerminated("sip:buddies@h"); }, V{}},
        {"rtp", [](DesktopUserAgent& a) { a.onRtpTimeout("p"); }, V{"CallEvent [p hangup]"}},
        {"software", [](DesktopUserAgent& a) { a.onSoftwareProfileVersion("1"); }, V{}},
        {"sharing failed", [](DesktopUserAgent& a) { a.onDesktopSharingFailed("p", 3); },
         V{"DesktopSharingEvent [p failed]", "DesktopSharingEvent [p toReady]"}},
        {"message", [](DesktopUserAgent& a) { a.onMessageReceived("p", "0 0 1 hi"); }, V{"IMEvent[IM received]"}},
        {"publish", [](DesktopUserAgent& a) { a.onPublishFailure("sip:a@b"); }, V{"PublishEvent[failed presence sip:a@b]"}},
        {"callme ok", [](DesktopUserAgent& a) { a.onPublishSuccess("sip:b@x"); }, V{"CallMeEvent[ok]"}},
        {"callme failed", [](DesktopUserAgent& a) { a.onCallMeFailed("sip:b@x"); }, V{"CallMeEvent[failed]"}},
        {"presence", [](DesktopUserAgent& a) { a.onBuddyPresence(IUserAgent::Buddy("sip:b@x")); }, V{"BuddyEvent[buddy]"}},
        {"version", [](DesktopUserAgent& a) { a.onProfileVersion("9", ""); }, V{"ProfileVersionEvent[9]"}},
        {"file", [](DesktopUserAgent& a) { a.onFileTransferError("p", FileInfo("f", "/f", 3)); },
         V{"FileTransferEvent [p udt_failed]"}},
        {"tunnel", [](DesktopUserAgent& a) { a.onTunnelReady(); }, V{"AppEvent[uaRegister]"}},
    };
    for (const Case& c : cases)
    {
        c.call(*agent);
        // This is an EXPECT, so one wrong case does not hide the others; the name tells which one
        // failed.
        EXPECT_EQ(drain(), c.events) << c.name;
    }
    // The "auth" case stored 0 and the "other" case then 403. The successful registration that
    // follows in the list does not clear the value.
    EXPECT_EQ(agent->lastRegisterFailure(), 403);
    EXPECT_TRUE(agent->isTunnelReady());
}

// The set is never processed here, so the notices must arrive during the callback itself and not
// by way of queued events.
TEST_F(DesktopUserAgentTest, NoticesLeaveThroughTheDelegates)
{
    struct Notes
    {
        std::vector<std::string> seen;
        void onFailed(const std::string& r) { seen.push_back(r); }
        void onLimit(bool on) { seen.push_back(on ? "limit" : "free"); }
        void onQuality(const std::string& p, unsigned short f) { seen.push_back(p + ":" + std::to_string(f)); }
    } notes;
    agent->registrationFailed += std::make_pair(&notes, &Notes::onFailed);
    agent->sessionLimit += std::make_pair(&notes, &Notes::onLimit);
    agent->callQuality += std::make_pair(&notes, &Notes::onQuality);
    EXPECT_FALSE(agent->isTunnelReady());
    agent->onRegisterFailure(0);
    agent->onSessionCountChanged("p", true);
    vx::voice::RtcpStatistics stats;
    stats.fractionLost = 12;
    agent->onCallStatistics("p", stats);
    // The first text is compared word for word, spelling included. The last entry joins the peer
    // and the lost fraction of 12 as "p:12".
    EXPECT_EQ(notes.seen, (std::vector<std::string>{"Authorizating failed on a registration", "limit", "p:12"}));
}

// The core with the real user agent against the fake SIP service and the fake
// account service.
class CoreEndToEnd : public ::testing::Test
{
protected:
    // The same user and password are entered in both fake services, because the account service
    // signs the user in and the SIP service then checks the registration. Everything written to
    // disk goes to the temporary folder that TearDown deletes.
    void SetUp() override
    {
        char d[] = "/tmp/vxe2eXXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        UserAgent::setTlsFolder(dir);
        usePortBlock();
        setCookieFile(dir + "/cookies");
        vxtest::FakeSipService::Options sipOptions;
        sipOptions.realm = "127.0.0.1";
        sipOptions.users["alice@mail.test"] = "secret";
        sip = std::make_unique<vxtest::FakeSipService>(sipOptions);
        service.addAccount("alice@mail.test", "secret", "Alice");
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:127.0.0.1";
        // The service proxy above names no port, so this address is what leads the agent to the
        // port of the fake SIP service.
        context.outboundProxy = sip->uri();
        service.setContext(context);
        prefs.services = {service.url()};
        prefs.sipPort = vxtest::freePort();
        options.audioEngine = std::make_shared<vxtest::FakeAudio>();
        // Without a STUN server and the port probe, the sign-in depends on nothing but the
        // loopback services.
        options.stunServer.clear();
        options.portProbe = false;
    }

    // The core is destroyed before its folder is deleted and while the fake services it talks to
    // still exist.
    void TearDown() override
    {
        core.reset();
        UserAgent::setFirstPortsForTesting(0, 0);
        std::system(("rm -rf " + dir).c_str());
    }

    std::string appState() { return core->appMachine()->currentState()->name; }

    // Builds a fresh core from the current preferences and options, so a test must change those
    // before calling this. The error handler is attached before start, so that no early login
    // error is missed. Success means that the main account is ready; an alternative account may
    // still be registering.
    void signIn()
    {
        core.reset(createDoc(nullptr, &prefs, options));
        core->loginError += std::make_pair(this, &CoreEndToEnd::onLoginError);
        core->start();
        core->login();
        ASSERT_TRUE(vxtest::pumpUntil(*core, [&] { return appState() == "ready"; }, 20000)) << appState();
        // The cast proves that the core created the real agent and not a substitute.
        EXPECT_NE(dynamic_cast<DesktopUserAgent*>(core->mainUserAgent()), nullptr);
        EXPECT_GE(sip->registerCount(), 1);
    }

    // Each request only starts its work, so the core is pumped until the state shows that it has
    // finished. The exit is requested only once the logout is complete.
    void signOutAndExit()
    {
        core->logout();
        ASSERT_TRUE(vxtest::pumpUntil(*core, [&] { return appState() == "loggedOut"; }, 20000)) << appState();
        core->exit();
        ASSERT_TRUE(vxtest::pumpUntil(*core, [&] { return core->isExitFinished(); }));
    }

    void onLoginError(ErrorCode c) { errors.push_back(c); }

    std::string dir;
    std::unique_ptr<vxtest::FakeSipService> sip;
    vxtest::FakeAccountService service;
    vxtest::FakePreferences prefs;
    CoreOptions options;
    // Declared after the services, the preferences and the options, so it is destroyed before them
    // even without the reset in TearDown.
    std::unique_ptr<GUIDriver> core;
    std::vector<ErrorCode> errors;
};

TEST_F(CoreEndToEnd, SignsInWithTheDesktopUserAgent)
{
    signIn();
    signOutAndExit();
}

// The alternative account registers at a registrar of its own. Its failures
// (a refused password, a registrar that fails) belong to it alone: the main
// account stays signed in, with its registration untouched.
TEST_F(CoreEndToEnd, AFailingAlternativeAccountLeavesTheMainSignInAlone)
{
    struct Failures
    {
        std::vector<std::string> reasons;
        void on(const std::string& r) { reasons.push_back(r); }
    };
    // Each round has just one cause of failure: in the first the password is right and the
    // registrar answers 503, in the second the registrar works and the password is wrong.
    for (bool wrongPassword : {false, true})
    {
        SCOPED_TRACE(wrongPassword ? "wrong password" : "registrar fails");
        vxtest::FakeSipService::Options altOptions;
        altOptions.realm = "127.0.0.2";
        // A loopback address of its own keeps this registrar and its realm apart from the main one
        // on 127.0.0.1.
        altOptions.bindAddress = "127.0.0.2";
        altOptions.users["alt7"] = "alt-secret";
        vxtest::FakeSipService alt(altOptions);
        if (!wrongPassword)
            alt.failAlways(503);
        prefs.altEnabled = true;
        prefs.altRealm = "127.0.0.2";
        prefs.altUser = "alt7";
        prefs.altUri = "sip:alt7@127.0.0.2";
        prefs.altPassword = wrongPassword ? "not-it" : "alt-secret";
        prefs.altName = "Alice (phone)";
        prefs.altProxy = alt.uri();
        errors.clear();
        signIn();
        ASSERT_NE(core->altUserAgent(), nullptr);
        Failures failures;
        auto* notices = dynamic_cast<UserAgentNotices*>(core->altUserAgent());
        ASSERT_NE(notices, nullptr);
        // The handler is attached after the sign-in, so the wait below is for a failure reported
        // from here on; earlier ones are not seen.
        notices->registrationFailed += std::make_pair(&failures, &Failures::on);
        ASSERT_TRUE(vxtest::pumpUntil(*core, [&] { return !failures.reasons.empty(); }, 40000));
        // Taken after the failure has been reported, so any further registration of the main
        // account during the steps below would show up as a difference.
        const int mainRegisters = sip->registerCount();
        // What the failure queued is handled in the next steps.
        for (int i = 0; i < 50; ++i)
            core->process();
        EXPECT_EQ(appState(), "ready");
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(sip->registerCount(), mainRegisters) << "the main account was not signed in again";
        // The binding is looked up under the SIP form of the account name, in which "_AT_" stands
        // for the at sign.
        EXPECT_FALSE(sip->bindings("sip:alice_AT_mail.test@127.0.0.1").empty());
        EXPECT_GE(alt.registerCount(), 1);
        signOutAndExit();
        // Destroys the core while failures and alt are still in scope, since its alternative agent
        // holds a delegate to the one and was registering with the other. It also makes sure that
        // the old core is gone before the next round creates a new one.
        core.reset();
    }
}

} // namespace
