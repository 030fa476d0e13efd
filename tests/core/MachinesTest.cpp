// The core's machines signed in with the fake user agent and the fake account
// service: calls, presence publication, subscriptions, call-me requests,
// instant messages, file transfers and desktop sharing. Time-outs run on the
// test clock.

#include "CoreFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Velmar;
using vxtest::FakeAccountService;
using vxtest::pumpUntil;

namespace {

const std::string kB1 = "sip:b1_AT_mail.test@vemvox.test";
const std::string kB2 = "sip:b2_AT_mail.test@vemvox.test";

// What the core told the user interface, one line per callback.
struct Told
{
    // Kept in order of arrival. Tests compare whole lines, so a change to any format below must be
    // repeated in the expectations. Enumerators are written as numbers: a call ended with reason
    // 12 reads "ended out:1 12".
    std::vector<std::string> lines;
    void add(std::string s) { lines.push_back(std::move(s)); }
    bool has(const std::string& s) const { return std::find(lines.begin(), lines.end(), s) != lines.end(); }
    // For checks that something was told exactly once, or not at all, where has() would not notice
    // a repeat.
    int count(const std::string& s) const { return static_cast<int>(std::count(lines.begin(), lines.end(), s)); }

    void placing(const std::string& id, const std::string& peer) { add("placing " + id + " " + peer); }
    void placed(const std::string& id) { add("placed " + id); }
    void incoming(const std::string& id, const std::string& peer) { add("incoming " + id + " " + peer); }
    void connected(const std::string& id) { add("connected " + id); }
    void ended(const std::string& id, VelmarDoc::CallResponse r) { add("ended " + id + " " + std::to_string(r)); }
    void finished(const std::string& id) { add("finished " + id); }
    void held(const std::string& id) { add("held " + id); }
    void resumed(const std::string& id) { add("resumed " + id); }
    void failed(const std::string& id, CallFailure::Code c) { add("failed " + id + " " + std::to_string(c)); }
    // The two flags are dropped, so tests can tell which sound was played but not how.
    void sound(VelmarDoc::AudioAction a, bool, bool) { add("play " + std::to_string(a)); }
    void missed(int n) { add("missed " + std::to_string(n)); }
    void message(const std::string& from, const std::string& text, int) { add("im " + from + " " + text); }
    void messageFailed(const std::string& to, const std::string& text, int) { add("im failed " + to + " " + text); }
    void callMes(int n) { add("callmes " + std::to_string(n)); }
    // Shared by offered() and stale(), which drop their second string and keep the peer, the file
    // name and the size.
    void file(const char* what, const std::string& p, const std::string& name, long size)
    {
        add(std::string(what) + " " + p + " " + name + " " + std::to_string(size));
    }
    void offered(const std::string& p, const std::string&, const std::string& n, long s) { file("offered", p, n, s); }
    void stale(const std::string& p, const std::string&, const std::string& n, long s) { file("stale", p, n, s); }
    // True means that this side is asked to show its desktop, false that it is asked to view the
    // peer's.
    void sharingRequested(const std::string& p, const std::string&, bool share)
    {
        add("sharing asked " + p + (share ? " share" : " view"));
    }
    void joinRequested(const std::string& p, const std::string&, const std::string& a, int port)
    {
        add("sharing serve " + p + " " + a + ":" + std::to_string(port));
    }
    void sharingFailed(const std::string& p, int code) { add("sharing failed " + p + " " + std::to_string(code)); }
};

class MachinesTest : public vxtest::CoreTest
{
protected:
    void SetUp() override
    {
        // The base must be set up first, because the lines below use its account service.
        CoreTest::SetUp();
        // This is a local copy. The added buddies reach the service only through setAccount at the
        // end.
        auto account = service.account("alice@mail.test");
        account.buddies["b1@mail.test"] = FakeAccountService::Buddy{"b1@mail.test", VelBoth, ""};
        account.buddies["b2@mail.test"] = FakeAccountService::Buddy{"b2@mail.test", VelBoth, ""};
        service.setAccount("alice@mail.test", account);
    }

    // Signs in with two buddies (both online) and records what the core says.
    void start()
    {
        // The core has to exist before callbacks can be attached, and they are attached before
        // sign-in so that none is missed. What sign-in itself reports is thrown away at the end.
        makeCore();
        auto& c = *core;
        c.placingCall += std::make_pair(&told, &Told::placing);
        c.callPlaced += std::make_pair(&told, &Told::placed);
        c.incomingCall += std::make_pair(&told, &Told::incoming);
        c.callConnected += std::make_pair(&told, &Told::connected);
        c.callEnded += std::make_pair(&told, &Told::ended);
        c.callFinished += std::make_pair(&told, &Told::finished);
        c.callHeld += std::make_pair(&told, &Told::held);
        c.callResumed += std::make_pair(&told, &Told::resumed);
        c.outgoingCallFailed += std::make_pair(&told, &Told::failed);
        c.playSound += std::make_pair(&told, &Told::sound);
        c.missedCallsChanged += std::make_pair(&told, &Told::missed);
        c.messageReceived += std::make_pair(&told, &Told::message);
        c.messageFailed += std::make_pair(&told, &Told::messageFailed);
        c.callMeCountChanged += std::make_pair(&told, &Told::callMes);
        c.fileOffered += std::make_pair(&told, &Told::offered);
        c.fileStale += std::make_pair(&told, &Told::stale);
        c.desktopSharingRequested += std::make_pair(&told, &Told::sharingRequested);
        c.desktopJoinRequested += std::make_pair(&told, &Told::joinRequested);
        c.desktopSharingFailed += std::make_pair(&told, &Told::sharingFailed);
        signIn();
        // Both buddies must have arrived from the account service before they can be reported
        // online. A failed ASSERT leaves only start(), not the test that called it, so read this
        // failure before any that follow.
        ASSERT_TRUE(pumpUntil(*core, [&] { return core->buddyCount() == 2; }));
        for (const std::string& b : {kB1, kB2})
            queue(new BuddyEvent(BuddyEvent::buddy, BuddyState(IUserAgent::Buddy(b, b, 1, VelBoth, ""))));
        step();
        // Each test begins with empty records, so whatever it finds in them was caused by its own
        // steps.
        told.lines.clear();
        ua().ops.clear();
    }

    // The most recently created agent. It exists only after sign-in, so call start() first.
    vxtest::FakeUserAgent& ua() { return *agents.back(); }
    // Nothing reacts until step() runs, which lets a test line up several events and have them
    // handled in one go. Events are passed in freshly allocated and are not touched again by the
    // tests.
    void queue(Event* e) { core->machineSet().enqueue(e); }
    void step() { core->processPending(); }
    // What the agent reports about a call.
    void agentSays(int code, const std::string& id)
    {
        // The call id also serves as the third argument, so these reports do not carry the real
        // peer address.
        queue(new CallEvent(code, id, id));
        step();
    }
    void incomingCall(const std::string& id, const std::string& from)
    {
        SipMessage invite;
        // The invitation is an empty message. The caller is known only from the address passed
        // beside it.
        queue(new CallEvent(agents.back(), invite, id, from));
        step();
    }
    std::string callState(const std::string& id)
    {
        // Looked up afresh each time, because a finished call's machine is removed. "gone"
        // therefore means that no machine has this id.
        Machine* m = core->runtimeMachine(MachineTypes::targetCall(), id);
        return m ? m->currentState()->name : "gone";
    }
    // Lets `secs` pass on the test clock and steps until timers have fired.
    void wait(vx::ScopedFakeClock& clock, int secs)
    {
        // Time jumps in one go. The test must have made its fake clock before start(), so that the
        // core's timers are set on the same clock.
        clock.advanceSecs(static_cast<std::uint64_t>(secs));
        // One round may not be enough: a timer that fires can queue an event, and handling that
        // event can lead to more work.
        for (int i = 0; i < 3; ++i)
        {
            core->process();
            step();
        }
    }

    Told told;
};

// ---- calls ------------------------------------------------------------------------------------

TEST_F(MachinesTest, AnOutgoingCallFromDialToHangUp)
{
    start();
    core->callBuddy(kB1);
    step();
    // Dialled calls are named by a counter, so the first is out:1 and the next out:2. Incoming
    // ones use the id given by the test.
    ASSERT_EQ(callState("out:1"), "preparePlacingCall");
    EXPECT_TRUE(ua().did("call out:1 " + kB1));
    EXPECT_TRUE(told.has("placing out:1 " + kB1));
    EXPECT_TRUE(core->isInCall());
    EXPECT_TRUE(core->hasSession(kB1)) << "a session is found by its peer too";
    agentSays(CallEvent::initiated, "out:1");
    EXPECT_EQ(callState("out:1"), "placingCall");
    // An outgoing call needs two reports from the agent: initiated moves it to placingCall, and
    // accepted connects it.
    agentSays(CallEvent::accepted, "out:1");
    EXPECT_EQ(callState("out:1"), "inCall");
    EXPECT_TRUE(told.has("connected out:1"));
    EXPECT_EQ(core->sessionActions("out:1"), (VelmarDoc::ConsoleActions{VelmarDoc::HangUpBuddy, VelmarDoc::ResumeBuddy}));
    EXPECT_EQ(core->callStatus(), 1);
    // Hanging up has two stages. The user interface is told at once that the call ended, but the
    // machine waits in endingCall until the agent reports the dialog gone, and only then comes
    // "finished".
    core->hangup("out:1");
    step();
    EXPECT_TRUE(ua().did("hangup out:1"));
    EXPECT_TRUE(told.has("ended out:1 12"));
    agentSays(CallEvent::toReady, "out:1");
    EXPECT_EQ(callState("out:1"), "gone");
    EXPECT_TRUE(told.has("finished out:1"));
    EXPECT_FALSE(core->isInCall());
    EXPECT_EQ(core->callStatus(), 0);
}

// Faults of the plain tables: a hang-up while the call is prepared, and
// failures or a vanished dialog in the connected states, end the call.
TEST_F(MachinesTest, EveryCallStateHasAWayOut)
{
    struct Case
    {
        const char* name;
        // A negative entry is the user's own hold (18) or resume (19), queued without its sign.
        // For example {5, 7, -18, 7} connects the call, asks for hold to reach prepareToHold, and
        // the second 7 confirms it, giving onHold.
        std::vector<int> toReach; // agent reports after the dial
        const char* reached;
        int event;                // what happens then (13: the user hangs up)
        const char* endState;
        // In this table 7 goes with failures, 11 with a dialog that vanished, and 8 with a hang-up
        // before the call was placed. A hang-up in a connected call gives 12 instead, as the test
        // above shows.
        const char* told;         // the callEnded reason
    };
    const std::vector<Case> cases = {
        {"hang up while preparing", {}, "preparePlacingCall", CallEvent::hangup, "endingCall", "8"},
        {"no codec in a call", {5, 7}, "inCall", 624, "endingCall", "7"},
        {"audio problem on hold", {5, 7, -18, 7}, "onHold", 625, "endingCall", "7"},
        {"failure while held by the peer", {5, 7, 16}, "beenHeld", 699, "endingCall", "7"},
        {"failure while holding", {5, 7, -18}, "prepareToHold", 20, "endingCall", "7"},
        {"failure while resuming", {5, 7, -18, 7, -19}, "prepareToResume", 699, "endingCall", "7"},
        {"dialog gone in a call", {5, 7}, "inCall", CallEvent::toReady, "gone", "11"},
        {"dialog gone while holding", {5, 7, -18}, "prepareToHold", CallEvent::toReady, "gone", "11"},
    };
    start();
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        core->callBuddy(kB1);
        step();
        // The core is not restarted between cases, so its counter runs on and the third case dials
        // out:3. Each case has to dial exactly once to keep n in step.
        const std::string id = "out:" + std::to_string(++n);
        for (int code : c.toReach)
        {
            if (code < 0)
            {
                queue(new CallEvent(-code, id, id)); // the user's hold or resume
                step();
            }
            else
                agentSays(code, id);
        }
        ASSERT_EQ(callState(id), c.reached);
        // Reaching the state has already produced callbacks and agent operations. They are cleared
        // so that the checks see only the effect of the event under test.
        told.lines.clear();
        ua().ops.clear();
        // The user's hang-up takes the same way as in the application, through the core. The other
        // events are queued directly.
        if (c.event == CallEvent::hangup)
            core->hangup(id);
        else
            queue(new CallEvent(c.event, id, id));
        step();
        EXPECT_EQ(callState(id), c.endState);
        EXPECT_TRUE(told.has("ended " + id + " " + c.told)) << ::testing::PrintToString(told.lines);
        // Cases that end in "gone" skip this block: the dialog has already vanished, so there is
        // nothing to hang up and no further report to wait for.
        if (std::string(c.endState) == "endingCall")
        {
            EXPECT_TRUE(ua().did("hangup " + id)) << "the agent lets the dialog go";
            agentSays(CallEvent::toReady, id);
        }
        ASSERT_EQ(callState(id), "gone");
        // Guards the next case too, which must dial from a core without calls.
        EXPECT_FALSE(core->isInCall());
    }
}

TEST_F(MachinesTest, TwoSimultaneousCallsWithTheSamePeer)
{
    start();
    // Machines are found by call id and not by peer, which is what lets in:A and in:B exist side
    // by side.
    incomingCall("in:A", kB1);
    ASSERT_EQ(callState("in:A"), "receivingCall");
    EXPECT_TRUE(ua().did("provisional in:A 180"));
    EXPECT_TRUE(told.has("incoming in:A " + kB1));
    core->answer("in:A");
    step();
    EXPECT_TRUE(ua().did("accept in:A"));
    ASSERT_EQ(callState("in:A"), "inCall");

    // The same peer calls again: a second dialog, a second session.
    incomingCall("in:B", kB1);
    ASSERT_EQ(callState("in:B"), "receivingCall");
    EXPECT_TRUE(ua().did("provisional in:B 180"));
    // With a call already connected, the second one is announced by the call-waiting sound.
    EXPECT_TRUE(told.has("play " + std::to_string(VelmarDoc::CallWaiting)));
    core->answer("in:B");
    step();
    EXPECT_TRUE(ua().did("accept in:B"));
    EXPECT_TRUE(ua().did("hold in:A")) << "answering the second holds the first";
    // The hold is only a request until the agent confirms it. This report, the same code that
    // connects a call, moves in:A from holding to onHold.
    agentSays(CallEvent::accepted, "in:A");
    EXPECT_EQ(callState("in:A"), "onHold");
    EXPECT_EQ(callState("in:B"), "inCall");

    // The second ends: the first, held by the core, comes back by itself.
    agentSays(CallEvent::ended, "in:B");
    // The report that the dialog is gone removes in:B.
    agentSays(CallEvent::toReady, "in:B");
    EXPECT_EQ(callState("in:B"), "gone");
    EXPECT_TRUE(ua().did("resume in:A"));
    // Resuming needs the agent's confirmation as well, so "resumed" is expected only after this
    // report.
    agentSays(CallEvent::accepted, "in:A");
    EXPECT_EQ(callState("in:A"), "inCall");
    EXPECT_TRUE(told.has("resumed in:A"));
}

// The connection fails (the tunnel or the network) with calls in every
// stage: each ends for the user interface, a call already ending only
// finishes.
TEST_F(MachinesTest, CallsTakenAwayWithTheConnectionEndForTheUserInterface)
{
    start();
    // Three stages are built up: in:1 is connected, out:1 is still being prepared because the
    // agent reports nothing about it, and out:2 has been hung up but not yet released.
    incomingCall("in:1", kB1);
    core->answer("in:1");
    step();
    ASSERT_EQ(callState("in:1"), "inCall");
    core->callBuddy(kB2);
    step();
    ASSERT_EQ(callState("out:1"), "preparePlacingCall");
    core->callNumber("5551234");
    step();
    agentSays(CallEvent::initiated, "out:2");
    agentSays(CallEvent::accepted, "out:2");
    core->hangup("out:2");
    step();
    ASSERT_EQ(callState("out:2"), "endingCall");
    // Drops the "ended" line that out:2 produced when it was hung up. The count of 0 below then
    // shows that the failure does not repeat it.
    told.lines.clear();

    queue(new AppEvent(AppEvent::failed));
    step();
    ASSERT_EQ(appState(), "broken");
    // The reason depends on the direction of the call: an incoming one ends with IncomingFailed, a
    // dialled one with OutgoingCallFailed.
    EXPECT_TRUE(told.has("ended in:1 " + std::to_string(VelmarDoc::IncomingFailed)));
    EXPECT_TRUE(told.has("ended out:1 " + std::to_string(VelmarDoc::OutgoingCallFailed)));
    EXPECT_EQ(told.count("ended out:2 " + std::to_string(VelmarDoc::OutgoingHungUp)), 0) << "told once, before";
    for (const char* id : {"in:1", "out:1", "out:2"})
    {
        // Exactly one "finished" for each, including out:2, whose dialog the agent never reported
        // gone.
        EXPECT_EQ(told.count(std::string("finished ") + id), 1) << id;
        EXPECT_EQ(callState(id), "gone") << id;
    }
    EXPECT_FALSE(core->isInCall());
}

TEST_F(MachinesTest, CallTimeOutsRunOnTheClock)
{
    // Made before start(), so that every timer of the core runs on it.
    vx::ScopedFakeClock clock;
    start();
    core->callBuddy(kB1);
    step();
    ASSERT_EQ(callState("out:1"), "preparePlacingCall");
    // After the time-out the call moves on as if it had been initiated, and the user interface is
    // told that it was placed.
    wait(clock, 3); // the agent never said "initiated"
    EXPECT_EQ(callState("out:1"), "placingCall");
    EXPECT_TRUE(told.has("placed out:1"));
    core->hangup("out:1");
    step();
    ASSERT_EQ(callState("out:1"), "endingCall");
    // The second time-out replaces the missing report, so a silent agent cannot leave a call in
    // endingCall for good.
    wait(clock, 3); // the agent never reported the dialog gone
    EXPECT_EQ(callState("out:1"), "gone");
    EXPECT_FALSE(core->isInCall());
}

TEST_F(MachinesTest, MissedCallsAndHangUpAll)
{
    start();
    incomingCall("in:1", kB2);
    // A dialog that goes while the call is still ringing counts as missed, both in the total and
    // for the buddy who called.
    agentSays(CallEvent::toReady, "in:1"); // the caller gave up
    EXPECT_EQ(callState("in:1"), "gone");
    EXPECT_EQ(core->missedCallTotal(), 1);
    EXPECT_EQ(core->getBuddy(kB2)->missedCalls(), 1);

    // Hang up all reaches the states it used to skip.
    core->callBuddy(kB1);
    step();
    core->callNumber("5551234");
    step();
    // The agent has said nothing about out:1, so it is still being prepared, while the reports
    // below carry out:2 on into a call.
    ASSERT_EQ(callState("out:1"), "preparePlacingCall");
    agentSays(CallEvent::initiated, "out:2");
    agentSays(CallEvent::accepted, "out:2");
    core->hold("out:2");
    step();
    // The hold is left unconfirmed on purpose, so hangupAll meets one call in preparation and one
    // between two states.
    ASSERT_EQ(callState("out:2"), "prepareToHold");
    core->hangupAll();
    step();
    EXPECT_EQ(callState("out:1"), "endingCall");
    EXPECT_EQ(callState("out:2"), "endingCall");
}

TEST_F(MachinesTest, AFailedOutgoingCallIsReportedWithItsCode)
{
    start();
    // The second and third arguments become a parameter of the address: "ext" and "12" are dialled
    // as ;ext=12.
    ASSERT_TRUE(core->callUri("sip:carol@elsewhere.test", "ext", "12"));
    step();
    EXPECT_TRUE(ua().did("call out:1 sip:carol@elsewhere.test;ext=12"));
    EXPECT_FALSE(core->callUri("sip:carol@elsewhere.test", "", "")) << "one call at a time to a dialled address";
    agentSays(CallEvent::initiated, "out:1");
    // The callEnded reason is the general 7. The exact code 686 reaches the user interface only
    // through the separate failure callback.
    agentSays(686, "out:1");
    EXPECT_TRUE(told.has("ended out:1 7"));
    EXPECT_TRUE(told.has("failed out:1 686"));
}

// ---- presence publication and subscriptions -----------------------------------------------------

TEST_F(MachinesTest, OwnPresenceIsPublished)
{
    start();
    core->setStatus(2, "busy");
    step();
    EXPECT_TRUE(ua().did("publish 2 0 busy"));
    ua().ops.clear();
    // Status 5 is published as 0 with the fixed text "Offline", so the user's own text "secret" is
    // not given away.
    core->setStatus(5, "secret");
    step();
    EXPECT_TRUE(ua().did("publish 0 0 Offline"));
    ua().ops.clear();
    core->setStatus(5, "other");
    step();
    EXPECT_TRUE(ua().ops.empty()) << "5 to 5 publishes nothing";
    // Status 4 goes out as 6. BuddyState maps a received 6 back to 4, so both sides must keep the
    // same swap.
    core->setStatus(4, "");
    step();
    EXPECT_TRUE(ua().did("publish 6 0 "));
}

// Publication failures: each is retried after 60 s; a success in between
// forgets them, so three failures over a long session do not drop the sign-in.
TEST_F(MachinesTest, PublicationFailuresAreForgottenAfterASuccess)
{
    vx::ScopedFakeClock clock;
    start();
    // The operations are cleared after the failure is handled and before the wait, so whatever is
    // found afterwards comes from the retry. 61 seconds is just past the pause of 60.
    auto failOnce = [&] {
        queue(new PublishEvent(PublishEvent::failed, "sip:alice_AT_mail.test@vemvox.test"));
        step();
        ua().ops.clear();
        wait(clock, 61);
        EXPECT_FALSE(ua().ops.empty()) << "published again after the pause";
    };
    // Three failures, a success and three more make six in all, yet the application stays ready
    // because only failures in a row count. A retry alone is no success: that takes the published
    // event.
    for (int i = 0; i < 3; ++i)
        failOnce();
    queue(new PublishEvent(PublishEvent::published, "sip:alice_AT_mail.test@vemvox.test"));
    step();
    for (int i = 0; i < 3; ++i)
        failOnce();
    EXPECT_EQ(appState(), "ready");
    // Without a success, the fourth failure in a row goes to the application.
    queue(new PublishEvent(PublishEvent::failed, "x"));
    step();
    EXPECT_EQ(appState(), "broken");
}

TEST_F(MachinesTest, FailedSubscriptionsBackOff)
{
    vx::ScopedFakeClock clock;
    start();
    // The event below asks to be matched by name, so this must be exactly the subscription
    // machine's name or the failure would reach no machine.
    const std::string name = "alice@mail.test;callme";
    auto failed = [&] {
        ua().ops.clear();
        queue(new SubscribeEvent(SubscribeEvent::failed, "callme", name, true));
        step();
        EXPECT_FALSE(ua().did("subscribe callmes")) << "not at once";
    };
    failed();
    // The first pause is bracketed: nothing after 4 seconds, a new subscription by 6.
    wait(clock, 4);
    EXPECT_FALSE(ua().did("subscribe callmes"));
    wait(clock, 2);
    EXPECT_TRUE(ua().did("subscribe callmes")) << "after 5 s";
    failed();
    // The same 6 seconds no longer suffice after the second failure. The retry has come by 11, so
    // the second pause lies between the two.
    wait(clock, 6);
    EXPECT_FALSE(ua().did("subscribe callmes")) << "the second pause is longer";
    wait(clock, 5);
    EXPECT_TRUE(ua().did("subscribe callmes"));
}

// ---- call-me requests ---------------------------------------------------------------------------

TEST_F(MachinesTest, ACallMeRequestLivesItsLifetime)
{
    vx::ScopedFakeClock clock;
    start();
    // Looks the machine up on each call, so it gives the present state and not the one at the time
    // of definition.
    auto state = [&] { return stateOf(core->runtimeMachine(MachineTypes::buddyCallMe(), kB1)); };
    core->setCallMe(kB1, 1, "call me", 600);
    step();
    EXPECT_EQ(state(), "sending");
    EXPECT_TRUE(ua().did("callme " + kB1 + " 600"));
    EXPECT_TRUE(core->getBuddy(kB1)->callMePending());
    // The request counts as sent only once the agent confirms it. Until then it stays in sending,
    // though it is already shown as pending.
    queue(new CallMeEvent(CallMeEvent::ok, kB1));
    step();
    EXPECT_EQ(state(), "sent");
    // One second past the lifetime of 600. The core withdraws the request itself and does not rely
    // on the other side to drop it.
    wait(clock, 601);
    EXPECT_EQ(state(), "none");
    EXPECT_TRUE(ua().did("cancel callme " + kB1));
    EXPECT_FALSE(core->getBuddy(kB1)->callMePending());

    // Cleared while it is still being sent: withdrawn all the same.
    ua().ops.clear();
    core->setCallMe(kB1, 1, "again", 600);
    step();
    // No confirmation has come yet, so the machine is still in sending when the request is
    // cleared. It goes to removing, and the next ok takes it to none and not to sent.
    core->clearCallMe(kB1);
    step();
    EXPECT_EQ(state(), "removing");
    EXPECT_TRUE(ua().did("cancel callme " + kB1));
    queue(new CallMeEvent(CallMeEvent::ok, kB1));
    step();
    EXPECT_EQ(state(), "none");
}

TEST_F(MachinesTest, AReceivedCallMeRestatedIsNotNew)
{
    vx::ScopedFakeClock clock;
    start();
    // A notification carries the full list of requests in force, not a change to it.
    std::set<IUserAgent::CallMe> list{IUserAgent::CallMe(kB1, "please", 2, 3600)};
    queue(new CallMesEvent(CallMesEvent::update, list));
    step();
    EXPECT_EQ(told.count("play " + std::to_string(VelmarDoc::CallMeReceived)), 1);
    EXPECT_TRUE(told.has("callmes 1"));
    auto first = core->getBuddy(kB1);
    ASSERT_TRUE(first->hasCallMe());
    // Kept to show that a restated request does not start its lifetime again. Counting 3600
    // seconds from the second notification would move this value by the 5 seconds waited.
    const long expires = first->callMe().expires();
    // A later notification restates the same request.
    wait(clock, 5);
    queue(new CallMesEvent(CallMesEvent::update, list));
    step();
    EXPECT_EQ(told.count("play " + std::to_string(VelmarDoc::CallMeReceived)), 1) << "no second sound";
    EXPECT_EQ(core->getBuddy(kB1)->callMe().expires(), expires);
    // A changed request is new; an empty list clears it.
    queue(new CallMesEvent(CallMesEvent::update, {IUserAgent::CallMe(kB1, "urgent", 3, 3600)}));
    step();
    EXPECT_EQ(told.count("play " + std::to_string(VelmarDoc::CallMeReceived)), 2);
    // The request is missing from the new list, which is how a withdrawal is seen.
    queue(new CallMesEvent(CallMesEvent::update, {}));
    step();
    EXPECT_FALSE(core->getBuddy(kB1)->hasCallMe());
    EXPECT_TRUE(told.has("callmes 0"));
}

// ---- instant messages ---------------------------------------------------------------------------

TEST(Messages, SplitOnWholeCharactersSizedByBytes)
{
    // 255 ASCII bytes then a 3-byte character: it may not be cut at 256.
    const std::string euro = "\xE2\x82\xAC";
    // 255 + 3 + 1 bytes make 259. A cut at 256 would leave one byte of the euro sign in the first
    // part, so the cut moves back to 255 and the second part holds 4 bytes.
    const std::string text = std::string(255, 'a') + euro + "b";
    const auto parts = splitMessage(text, 256);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], std::string(255, 'a'));
    EXPECT_EQ(parts[1], euro + "b");
    // The limit is inclusive: 256 bytes still fit in one part and 257 need two. An empty text
    // gives no part at all.
    EXPECT_EQ(splitMessage(std::string(256, 'x'), 256).size(), 1u);
    EXPECT_EQ(splitMessage(std::string(257, 'x'), 256).size(), 2u);
    EXPECT_TRUE(splitMessage("", 256).empty());
    std::string joined;
    // Mixes characters of one, two, three and four bytes, so that a limit of 7 meets them at
    // varying offsets.
    const std::string mixed = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 " + std::string(600, 'z') + "\xE6\x97\xA5\xE6\x9C\xAC";
    for (const auto& p : splitMessage(mixed, 7))
    {
        EXPECT_LE(p.size(), 7u);
        // In UTF-8 the bytes inside a character have 10 as their top two bits, which is what this
        // mask looks for.
        EXPECT_NE(static_cast<unsigned char>(p[0]) & 0xC0, 0x80u) << "no part starts inside a character";
        joined += p;
    }
    EXPECT_EQ(joined, mixed);
}

TEST_F(MachinesTest, MessagesRoundTripAndHostileHeadersAreDropped)
{
    start();
    // Out: the multibyte text travels in numbered parts.
    std::string text;
    // 200 characters of two bytes and one of a single byte make 401 bytes, which go out in two
    // parts.
    for (int i = 0; i < 200; ++i)
        text += "\xC3\xA9";
    text += "!";
    core->sendMessage(kB1, text);
    const auto sent = ua().messages;
    ASSERT_EQ(sent.size(), 2u);
    // The header holds the message number, the part's index counted from 0 and the number of
    // parts, each followed by a space.
    EXPECT_EQ(sent[0].second.substr(0, 6), "0 0 2 ");
    EXPECT_EQ(sent[1].second.substr(0, 6), "0 1 2 ");
    // In: the same bodies, second part first, come back whole.
    queue(new IMEvent(IMEvent::received, kB2, sent[1].second));
    queue(new IMEvent(IMEvent::received, kB2, sent[0].second));
    step();
    EXPECT_TRUE(told.has("im " + kB2 + " " + text));

    told.lines.clear();
    // Each body breaks one rule of the header. For instance "1 2 2 hi" has index 2 where only 0
    // and 1 exist, "1 0 1 " has no text, and the twenty-digit count does not fit in 64 bits. A
    // count of 65 is already too many.
    for (const char* body : {"", "x 0 1 hi", "1 0 1 ", "1 0 1", "-1 0 1 hi", "1 -1 2 hi", "1 2 2 hi",
                             "1 0 0 hi", "1 0 100000 hi", "1 0 99999999999999999999 hi", "1 0 65 hi", "1 0 2", "1"})
    {
        queue(new IMEvent(IMEvent::received, kB2, body));
        step();
    }
    EXPECT_TRUE(told.lines.empty()) << ::testing::PrintToString(told.lines);
    // A repeated part does not finish a message early; a count that changes
    // between parts is not believed.
    queue(new IMEvent(IMEvent::received, kB2, "7 1 3 b"));
    queue(new IMEvent(IMEvent::received, kB2, "7 1 3 b"));
    queue(new IMEvent(IMEvent::received, kB2, "7 0 2 a"));
    step();
    EXPECT_TRUE(told.lines.empty());
    queue(new IMEvent(IMEvent::received, kB2, "7 0 3 a"));
    queue(new IMEvent(IMEvent::received, kB2, "7 2 3 c"));
    step();
    EXPECT_TRUE(told.has("im " + kB2 + " abc"));

    // A failure is reported once, with the whole text.
    queue(new IMEvent(IMEvent::sendFailed, kB1, sent[0].second));
    queue(new IMEvent(IMEvent::sendFailed, kB1, sent[1].second));
    step();
    EXPECT_EQ(told.count("im failed " + kB1 + " " + text), 1);
}

TEST_F(MachinesTest, UnfinishedMessagesAreBoundedAndExpire)
{
    vx::ScopedFakeClock clock;
    start();
    // A sender that starts many messages and finishes none holds little.
    for (int seq = 0; seq < 100; ++seq)
        queue(new IMEvent(IMEvent::received, kB2, std::to_string(seq) + " 0 2 x"));
    step();
    // The newest are kept: their second parts still complete them.
    queue(new IMEvent(IMEvent::received, kB2, "99 1 2 y"));
    // The first part of message 0 has been dropped, so this one stands alone and completes
    // nothing.
    queue(new IMEvent(IMEvent::received, kB2, "0 1 2 y"));
    step();
    EXPECT_TRUE(told.has("im " + kB2 + " xy"));
    EXPECT_EQ(told.count("im " + kB2 + " xy"), 1) << "message 0 was let go";
    // After a minute an unfinished message is gone.
    queue(new IMEvent(IMEvent::received, kB2, "500 0 2 p"));
    step();
    wait(clock, 61);
    // It comes from the other buddy, so pruning is not limited to the sender of the new message.
    queue(new IMEvent(IMEvent::received, kB1, "1 0 1 tick")); // any arrival prunes
    queue(new IMEvent(IMEvent::received, kB2, "500 1 2 q"));
    step();
    EXPECT_FALSE(told.has("im " + kB2 + " pq"));
    // So is the record of a sent message: its failure is no longer reported.
    core->sendMessage(kB1, "hello");
    // Taken with its header, since this is the form in which the agent would report a failure.
    const std::string body = ua().messages.back().second;
    wait(clock, 61);
    // Sent after the record of "hello" has passed its minute. The late failure then finds nothing
    // to report.
    core->sendMessage(kB1, "later");
    queue(new IMEvent(IMEvent::sendFailed, kB1, body));
    step();
    EXPECT_FALSE(told.has("im failed " + kB1 + " hello"));
}

// ---- file transfers -------------------------------------------------------------------------------

TEST_F(MachinesTest, FileOffersComeFromContactsWithSafeNames)
{
    vx::ScopedFakeClock clock;
    start();
    // Plays the part of an invitation arriving from the agent. The name and size are set on the
    // event as the sender claims them, with no cleaning up here.
    auto offer = [&](const std::string& from, const std::string& name, std::int64_t size) {
        SipMessage invite;
        auto* e = new FileTransferEvent(invite, from, std::string());
        e->fileInfo.name = name;
        e->fileInfo.size = size;
        queue(e);
        step();
    };
    // The sender is not among the buddies, so the offer is refused with 603 and the user hears
    // nothing of it.
    offer("sip:stranger@elsewhere.test", "x.txt", 10);
    EXPECT_TRUE(told.lines.empty());
    EXPECT_TRUE(ua().did("file reject sip:stranger@elsewhere.test x.txt 603"));

    const std::int64_t big = 5'000'000'000; // beyond 32 bits
    offer(kB1, "../../.ssh/authorized_keys", big);
    EXPECT_TRUE(told.has("offered " + kB1 + " authorized_keys " + std::to_string(big)));
    // The machine is named after the peer and the cleaned file name. The path that was offered
    // plays no part in it.
    const std::string name = transferName(kB1, "authorized_keys");
    Machine* m = core->runtimeMachine(MachineTypes::targetFileTransfer(), name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->currentState()->name, "udt_recvInvite");
    // The repeated offer cleans to the same name and so meets the machine that is already there.
    offer(kB1, "../../.ssh/authorized_keys", big);
    EXPECT_EQ(told.count("offered " + kB1 + " authorized_keys " + std::to_string(big)), 1) << "no second machine";

    // Accepted, then the channel fails: 30 s later the user hears of it.
    FileInfo info;
    info.name = "authorized_keys";
    info.size = big;
    info.path = "/home/alice/Downloads/authorized_keys";
    core->acceptFile(kB1, info);
    step();
    EXPECT_TRUE(ua().did("file accept " + kB1 + " authorized_keys"));
    auto* failure = new FileTransferEvent(FileTransferEvent::udt_failed, kB1, std::string());
    // The file name is part of the machine's name, so without this the failure would not find its
    // transfer.
    failure->fileInfo = info;
    queue(failure);
    step();
    // The failure is held back here for 30 seconds. When the time is up, the user is told, the
    // agent cancels the transfer and the machine is removed.
    EXPECT_EQ(stateOf(core->runtimeMachine(MachineTypes::targetFileTransfer(), name)), "udt_failedStale");
    wait(clock, 31);
    EXPECT_TRUE(told.has("stale " + kB1 + " authorized_keys " + std::to_string(big)));
    EXPECT_TRUE(ua().did("file cancel " + kB1 + " authorized_keys"));
    EXPECT_EQ(core->runtimeMachine(MachineTypes::targetFileTransfer(), name), nullptr);

    // Both kinds of slash end a directory part. Leading dots, control characters and colons are
    // removed, and a name with nothing left becomes "received-file".
    for (const auto& [offered, safe] : std::vector<std::pair<std::string, std::string>>{
             {"a/b\\c.doc", "c.doc"}, {"..", "received-file"}, {"", "received-file"}, {".hidden", "hidden"},
             {"bad\nname\x01.txt", "badname.txt"}, {"C:evil.exe", "Cevil.exe"}})
        EXPECT_EQ(safeFileName(offered), safe) << offered;
}

// ---- desktop sharing ------------------------------------------------------------------------------

TEST_F(MachinesTest, NothingIsSharedWithoutTheUsersWord)
{
    vx::ScopedFakeClock clock;
    start();
    auto agentSharing = [&](int code, const std::string& peer, const std::string& address = "", int port = 0) {
        auto* e = new DesktopSharingEvent(code, peer, peer);
        // Marks the event as the peer's answer coming through the agent. The user's own requests
        // reach the same machine without this mark.
        e->fromAgent = true;
        e->address = address;
        e->port = port;
        e->encryptedPassword = "k";
        queue(e);
        step();
    };
    // The user asks to view b1's desktop; b1 answers with a request to see ours.
    core->requestDesktopShare(kB1);
    step();
    EXPECT_TRUE(ua().did("sharing request " + kB1 + " view"));
    EXPECT_TRUE(core->isDesktopSharingBusy());
    // Sharing is under way with b1, so a request from b2 is not shown to the user.
    agentSharing(DesktopSharingEvent::requestJoin, kB2, "127.0.0.9", 5900); // someone else
    EXPECT_FALSE(told.has("sharing asked " + kB2 + " share"));
    core->requestDesktopJoin(kB1); // the user's own request again is no answer of the peer
    step();
    EXPECT_FALSE(told.has("sharing asked " + kB1 + " share"));
    // The same kind of request, now from the awaited peer. It only leads to a question, and the
    // address and port are kept until the user confirms.
    agentSharing(DesktopSharingEvent::requestJoin, kB1, "127.0.0.9", 5900);
    EXPECT_TRUE(told.has("sharing asked " + kB1 + " share")) << "the user is asked";
    EXPECT_FALSE(told.has("sharing serve " + kB1 + " 127.0.0.9:5900")) << "nothing served yet";
    core->confirmDesktopSharing(kB1);
    step();
    EXPECT_TRUE(ua().did("sharing accept"));
    EXPECT_TRUE(told.has("sharing serve " + kB1 + " 127.0.0.9:5900"));
    core->endDesktopSharing();
    step();
    // Ending is also in two steps: the machine is ready again only after the agent's report.
    agentSharing(DesktopSharingEvent::toReady, "");
    EXPECT_TRUE(core->isDesktopSharingReady());

    // The user offers to show this desktop to b1: the request makes this side
    // the one that shows, and the answer (b1 is to join) starts the server at
    // once and only once, without asking again.
    told.lines.clear();
    core->requestDesktopJoin(kB1);
    step();
    EXPECT_TRUE(ua().did("sharing request " + kB1 + " show"));
    // The user offered this desktop, which already is the consent, so the peer's answer starts
    // serving at once.
    agentSharing(DesktopSharingEvent::requestJoin, kB1, "127.0.0.9", 5901);
    EXPECT_FALSE(told.has("sharing asked " + kB1 + " share"));
    EXPECT_EQ(told.count("sharing serve " + kB1 + " 127.0.0.9:5901"), 1);
    core->confirmDesktopSharing(kB1);
    step();
    EXPECT_EQ(told.count("sharing serve " + kB1 + " 127.0.0.9:5901"), 1) << "the running server is not started again";
    core->endDesktopSharing();
    step();
    agentSharing(DesktopSharingEvent::toReady, "");
    ASSERT_TRUE(core->isDesktopSharingReady());

    // A request nobody answers ends by itself.
    told.lines.clear();
    core->requestDesktopShare(kB2);
    step();
    // After a minute without an answer the request fails with 408. The machine then needs about
    // ten more seconds before it is ready again, hence the second wait.
    wait(clock, 61);
    EXPECT_TRUE(told.has("sharing failed " + kB2 + " 408"));
    wait(clock, 11);
    EXPECT_TRUE(core->isDesktopSharingReady());
    // A report of the peer's side in ready starts nothing that shares.
    agentSharing(DesktopSharingEvent::requestJoin, kB1, "127.0.0.9", 5900);
    EXPECT_TRUE(core->isDesktopSharingReady());
}

} // namespace
