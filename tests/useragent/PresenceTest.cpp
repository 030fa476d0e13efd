// Presence against the fake SIP service: the own publication, the buddy list,
// single and own subscriptions, what NOTIFYs in each state get, how
// subscriptions end, message summaries and call-me requests.

#include "tests/useragent/AgentSupport.h"

#include "base/Clock.h"
#include "velmar/useragent/Pidf.h"

#include <gtest/gtest.h>

using namespace vxtest;
using Velmar::PresenceDocument;
using Velmar::PresenceTuple;

namespace {

const std::string kAlice = "sip:alice@vemvox.test";
const std::string kBob = "sip:bob@vemvox.test";
const std::string kCarol = "sip:carol@vemvox.test";

// Runs the agents' steps until `done` holds.
bool pumpAll(const std::vector<RecordingAgent*>& agents, const std::function<bool()>& done, int ms = 20000)
{
    // The limit is in real time, so it also works in a test whose step clock is faked and standing
    // still.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done())
    {
        // Looked at after `done`, so a condition that already holds succeeds whatever the limit
        // is.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Waiting is allowed just when no agent has work left; one busy agent keeps the loop
        // turning for all of them.
        bool idle = true;
        for (RecordingAgent* a : agents)
            if (a->hasPendingWork())
                idle = false;
        // The wait is on the first agent alone. It is kept short, so that work arriving for
        // another agent is picked up in the next round.
        if (idle)
            agents.front()->waitForWork(5);
        for (RecordingAgent* a : agents)
            a->process();
    }
    return true;
}

// Goes through the same writer as the agent, so callers pass raw text and leave the escaping to
// write().
std::string document(const std::string& entity, const std::vector<PresenceTuple>& tuples)
{
    PresenceDocument d;
    d.entity = vx::Uri(entity);
    d.tuples = tuples;
    return d.write();
}

// Builds an open tuple; contact priority and timestamp keep their defaults. A closed tuple needs
// `open` reset by the caller.
PresenceTuple tuple(const std::string& id, const std::string& contact, const std::string& note,
                    std::map<std::string, std::string> attributes)
{
    PresenceTuple t;
    t.id = id;
    t.open = true;
    t.contact = contact;
    t.note = note;
    t.attributes = std::move(attributes);
    return t;
}

// Gives each test its own fake service with three accounts and the helpers to look into it. The
// service is driven from the test body, while the agents made by agent() move on when they are
// pumped, so a test waits with a pump call before it checks what the service has seen.
class PresenceTest : public ::testing::Test
{
protected:
    PresenceTest() : service(options()) {}

    // Static because the constructor calls it while the members are still being built.
    static FakeSipService::Options options()
    {
        FakeSipService::Options o;
        // The passwords match the one agent() logs in with. Addresses without an account, such as
        // Dave's in the buddy list test, can be subscribed to but have no agent.
        o.users = {{"alice", "secret"}, {"bob", "secret"}, {"carol", "secret"}};
        return o;
    }

    std::unique_ptr<RecordingAgent> agent(const std::string& user)
    {
        return RecordingAgent::forService(service, user, "secret");
    }

    // The service's subscription of `event` by `subscriber`, the newest.
    FakeSipService::Subscription subscriptionOf(const std::string& subscriber, const std::string& event)
    {
        // Without a match this default-made value is returned, so a caller first waits for
        // something that identifies the real one, such as its resource or its answers. The loop
        // keeps the last match, which relies on the service listing subscriptions in the order
        // they came.
        FakeSipService::Subscription found;
        for (const auto& s : service.subscriptions())
            if (s.subscriber == subscriber && s.event == event)
                found = s;
        return found;
    }

    // Reads the list anew on every call, which lets a pump condition poll it. An unknown id and a
    // NOTIFY still unanswered both give an empty list, so wait for an entry before using front()
    // or back().
    std::vector<int> answersOf(int id)
    {
        for (const auto& s : service.subscriptions())
            if (s.id == id)
                return s.notifyAnswers;
        return {};
    }

    // Subscriptions the service accepted for `event` (challenged SUBSCRIBEs
    // and refreshes apart).
    int countSubscribes(const std::string& event)
    {
        // Ended subscriptions stay listed and are counted too: one that ended and was renewed
        // gives 2, and one that ended for good stays at 1.
        int n = 0;
        for (const auto& s : service.subscriptions())
            n += s.event == event;
        return n;
    }

    // Lets the shared retry window of the agent run out: every retry (20 s
    // apart, on the step clock) is refused until 300 s have passed.
    bool exhaustRetries(RecordingAgent& a, vx::ScopedFakeClock& clock, const std::string& method,
                        const std::string& event)
    {
        // Twenty steps of 20 s make 400 s, more than the window of 300 s, so the bound stops a
        // runaway loop without cutting the retries short.
        for (int i = 0; i < 20 && !a.has(event); ++i)
        {
            // The refusal handled and its retry armed before the time moves.
            if (!a.pumpUntil([&] { return a.has(event) || a.stack().pendingTimers() > 0; }))
                return false;
            // The wait above may have ended with the report itself; moving the clock on would then
            // wait for a retry that does not come.
            if (a.has(event))
                break;
            // Counted before the clock moves, so that the retry set off by the step is seen as an
            // increase.
            const std::size_t before = service.requests(method).size();
            clock.advanceSecs(20);
            // Either outcome ends the step: another request reached the service, or the window ran
            // out and the report came without one.
            if (!a.pumpUntil([&] { return a.has(event) || service.requests(method).size() > before; }))
                return false;
        }
        return a.pumpFor(event);
    }

    // Declared before the service, so the TLS folder is set up before the service starts and is
    // released after it has gone.
    TlsFolderScope tls;
    FakeSipService service;
};

// Walks one publication through offline, online and two quick changes. The count of publications
// at the service stays at 1, which shows that updates replace the document and do not pile up
// beside it.
TEST_F(PresenceTest, PublishesItsPresenceAndUpdatesTheOnePublication)
{
    auto alice = agent("alice");
    // Offline: a closed tuple with the display name only, and calls refused.
    alice->publishStatus(0, 5, "Gone", "Alice A", {{"desktopSharing", "1"}});
    ASSERT_TRUE(alice->pumpFor("onPublishSuccess:" + kAlice));
    EXPECT_TRUE(alice->unavailable());
    auto doc = PresenceDocument::parse(service.presenceDocument(kAlice));
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->tuples.size(), 1u);
    EXPECT_FALSE(doc->tuples[0].open);
    EXPECT_EQ(doc->tuples[0].note, "Gone");
    // desktopSharing was passed in as well, but an offline user has nothing to offer: the display
    // name is the one attribute left, without status or callstatus.
    EXPECT_EQ(doc->tuples[0].attributes, (std::map<std::string, std::string>{{"displayName", "Alice A"}}));
    auto publish = service.requests("PUBLISH").back();
    EXPECT_EQ(publish.header("Expires").value_or(""), "300");
    EXPECT_EQ(publish.header("Event").value_or(""), "presence");
    // The display name travels in the document alone; the From and To headers carry bare
    // addresses.
    EXPECT_EQ(publish.from().displayName(), "");
    EXPECT_EQ(publish.to().displayName(), "");

    // Online, with the display name kept: an update of the same publication.
    alice->publishStatus(1, 0, "Online", "", {{"desktopSharing", "1"}});
    // Waits for the second success. The first one is still on record, so waiting for a count of
    // one would return at once.
    ASSERT_TRUE(alice->pumpFor("onPublishSuccess:" + kAlice, 2));
    EXPECT_FALSE(alice->unavailable());
    // The empty display name passed above keeps "Alice A" from the first call, and desktopSharing
    // appears now that the user is online.
    EXPECT_EQ(service.presenceDocument(kAlice),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\r\n"
              "          entity=\"sip:alice@vemvox.test\">\r\n"
              "  <tuple id=\"alice\" callstatus=\"0\" desktopSharing=\"1\" displayName=\"Alice A\" status=\"1\">\r\n"
              "     <status><basic>open</basic></status>\r\n"
              "     <contact priority=\"0\">sip:alice@vemvox.test</contact>\r\n"
              "     <note>Online</note>\r\n"
              "  </tuple>\r\n"
              "</presence>\r\n");
    // SIP-If-Match names the publication to be changed by the tag the service gave it; without the
    // header the PUBLISH would start a new one.
    EXPECT_TRUE(service.requests("PUBLISH").back().exists("SIP-If-Match"));
    EXPECT_EQ(service.publicationCount(kAlice, "presence"), 1);

    // Two statuses in a row, the second before the service answered the
    // first: still one publication, holding the second.
    alice->publishStatus(2, 1, "Busy", "", {});
    alice->publishStatus(3, 0, "Away", "", {});
    // Looks at the document held by the service and not at success events, since two calls in a
    // row need not give two separate answers to count.
    ASSERT_TRUE(alice->pumpUntil([&] { return service.presenceDocument(kAlice).find("Away") != std::string::npos; }));
    EXPECT_EQ(service.publicationCount(kAlice, "presence"), 1);
}

// The stack refreshes a publication on a timer it may put off while idle: a
// short grant must still be refreshed well before it runs out. The stack
// wants it refreshed by three quarters of the grant; with an eighth more for
// the put-off timer, an eighth of the grant is left.
TEST_F(PresenceTest, AShortPublicationIsRefreshedWellBeforeItRunsOut)
{
    // Runs in real time, without the fake clock. Of the 20 s granted, three quarters are 15 s, and
    // the check allows 20 * 1000 * 7 / 8 = 17500 ms, leaving 2.5 s before the publication would
    // lapse.
    constexpr int kGrantedSeconds = 20;
    service.setMaxPublicationExpires(kGrantedSeconds);
    auto alice = agent("alice");
    alice->publishStatus(1, 0, "Online", "", {});
    ASSERT_TRUE(alice->pumpFor("onPublishSuccess:" + kAlice));
    const auto granted = std::chrono::steady_clock::now();
    const std::size_t sent = service.requests("PUBLISH").size();
    // The limit of 30 s is longer than the grant, so a refresh that comes late fails the time
    // check below, and one that does not come at all fails here.
    ASSERT_TRUE(alice->pumpUntil([&] { return service.requests("PUBLISH").size() > sent; }, 30000))
        << "the publication was not refreshed";
    EXPECT_LT(std::chrono::steady_clock::now() - granted, std::chrono::milliseconds(kGrantedSeconds * 1000 * 7 / 8))
        << "refreshed too late";
    // A refresh has to name the existing publication; a plain PUBLISH would also raise the count
    // of requests.
    EXPECT_TRUE(service.requests("PUBLISH").back().exists("SIP-If-Match"));
}

TEST_F(PresenceTest, FreshStartAgentPublishesTwiceBeforeTheFirstAnswer)
{
    auto alice = agent("alice");
    alice->publishStatus(1, 0, "Online", "Alice", {});
    alice->publishStatus(2, 0, "Busy", "Alice", {});
    ASSERT_TRUE(alice->pumpUntil([&] { return service.presenceDocument(kAlice).find("Busy") != std::string::npos; }));
    // The result is left unchecked on purpose: the pause gives a stray PUBLISH time to show up,
    // and whether a second success is reported does not matter here.
    alice->pumpFor("onPublishSuccess:" + kAlice, 2, 5000);
    EXPECT_EQ(service.publicationCount(kAlice, "presence"), 1);
    // Counts PUBLISHes that neither name a publication nor carry credentials. A challenged one
    // repeated with Authorization is thereby not counted twice, and the second status, sent as an
    // update, has SIP-If-Match.
    int initial = 0;
    for (const auto& p : service.requests("PUBLISH"))
        initial += !p.exists("SIP-If-Match") && !p.exists("Authorization");
    EXPECT_EQ(initial, 1) << "a second initial PUBLISH went out";
}

// A refusal is retried every 20 s within the shared window (300 s), then
// reported; the next status starts a new publication.
TEST_F(PresenceTest, RefusedPublicationIsReportedAndStartsAfresh)
{
    // Stands before the agent, so the agent is both made and destroyed while the fake clock is in
    // force.
    vx::ScopedFakeClock clock;
    auto alice = agent("alice");
    service.refusePublications("presence", 403);
    alice->publishStatus(1, 0, "Online", "Alice", {});
    // A give-up time other than 0 means the refusal has arrived and the retry window is open. At
    // that point the failure must not have been reported yet.
    ASSERT_TRUE(alice->pumpUntil([&] { return alice->retryGiveUpAt() != 0; }));
    EXPECT_FALSE(alice->has("onPublishFailure:" + kAlice));
    ASSERT_TRUE(exhaustRetries(*alice, clock, "PUBLISH", "onPublishFailure:" + kAlice));
    EXPECT_EQ(alice->count("onPublishFailure:" + kAlice), 1);
    EXPECT_FALSE(alice->has("onPublishSuccess:" + kAlice));
    // Status 0 lifts the refusal.
    service.refusePublications("presence", 0);
    alice->publishStatus(1, 0, "Online", "Alice", {});
    ASSERT_TRUE(alice->pumpFor("onPublishSuccess:" + kAlice));
    // The failed publication left no tag to refer to, so the next status goes out as an initial
    // PUBLISH.
    EXPECT_FALSE(service.requests("PUBLISH").back().exists("SIP-If-Match"));
    // Success closes the window again; a later refusal then gets the full time for its retries.
    EXPECT_EQ(alice->retryGiveUpAt(), 0);
}

TEST_F(PresenceTest, BuddyListBringsEachBuddyFromItsDocumentsEntity)
{
    auto alice = agent("alice");
    auto bob = agent("bob");
    // Dave's document names Bob as its contact; the buddy is Dave all the same.
    const std::string dave = "sip:dave@vemvox.test";
    service.setPresenceDocument(dave, document(dave, {tuple("dave", kBob, "", {{"status", "1"}, {"displayName", "Dave"}})}));
    // The buddies are reported in this order, which the indexes below rely on, and waiting for
    // Dave, the last, means that all three have arrived.
    service.setBuddies(kAlice, {kBob, kCarol, dave});
    bob->publishStatus(2, 0, "Do Not Disturb", "Bob", {{"callForwarding", "yes"}});
    ASSERT_TRUE(bob->pumpFor("onPublishSuccess:" + kBob));

    alice->subscribeBuddyList();
    alice->subscribeBuddyList(); // before any NOTIFY: refused, not sent again
    ASSERT_TRUE(alice->pumpFor("onBuddyPresence:" + dave));
    EXPECT_EQ(countSubscribes("presence"), 1);
    ASSERT_EQ(alice->buddies.size(), 3u);
    const auto& b = alice->buddies[0];
    EXPECT_EQ(b.aorText(), kBob);
    // Published as 2 with the text "Do Not Disturb" and expected as 6, so the number reported is
    // not simply the one in the document. The 3 published with "Lunch" further down arrives
    // unchanged.
    EXPECT_EQ(b.status, 6);
    EXPECT_EQ(b.textStatus, "Do Not Disturb");
    EXPECT_EQ(b.displayName, "Bob");
    EXPECT_TRUE(b.hasCallForwarding());
    // An attribute missing from the document reads as not available.
    EXPECT_FALSE(b.hasDesktopSharing());
    // Carol has published nothing. She is still reported, with status 0, "Offline" and the display
    // name "Unknown", so a listener gets an entry for the whole list.
    const auto& c = alice->buddies[1];
    EXPECT_EQ(c.aorText(), kCarol);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.textStatus, "Offline");
    EXPECT_EQ(c.displayName, "Unknown");
    EXPECT_EQ(alice->buddies[2].displayName, "Dave");

    // A change of Bob's status arrives as it happens.
    bob->publishStatus(3, 1, "Lunch", "Bob", {{"desktopSharing", "1"}});
    // Both agents need pumping: Bob's has to send the PUBLISH before Alice's can receive the
    // NOTIFY it causes.
    ASSERT_TRUE(pumpAll({alice.get(), bob.get()}, [&] { return alice->buddies.size() == 4; }));
    EXPECT_EQ(alice->buddies[3].status, 3);
    EXPECT_EQ(alice->buddies[3].callStatus, 1);
    EXPECT_EQ(alice->buddies[3].textStatus, "Lunch");
    EXPECT_TRUE(alice->buddies[3].hasDesktopSharing());
    // The list counts as one subscription under its own address; the buddies it brings are not
    // entered one by one.
    std::list<std::string> subscribed;
    alice->subscribedBuddies(subscribed);
    EXPECT_EQ(subscribed, std::list<std::string>{"sip:buddies@vemvox.test"});
}

// The subscription vouches for whose presence a document is: the address
// subscribed to, any address of the domain for the buddy list, the user's
// own address (with host and port) for the own document.
TEST_F(PresenceTest, DocumentsTheSubscriptionDoesNotVouchForAreIgnored)
{
    auto alice = agent("alice");
    // An empty list, so no buddy of its own adds events to those compared below.
    service.setBuddies(kAlice, {});
    alice->subscribeBuddyList();
    ASSERT_TRUE(alice->subscribe(kBob));
    // Both must be accepted before the ids are taken by position: the list was asked for first and
    // is expected at index 0, the single one at 1.
    ASSERT_TRUE(alice->pumpUntil([&] { return service.subscriptions().size() == 2; }));
    alice->pumpUntil([&] { return subscriptionOf(kAlice, "presence").notifyAnswers.size() == 1; }, 5000);
    // Takes in whatever the opening NOTIFYs caused, so that a later change in the number of events
    // can only come from a case.
    alice->drain();
    const int list = service.subscriptions()[0].id;
    const int single = service.subscriptions()[1].id;
    struct Case
    {
        const char* name;
        int subscription;
        std::string entity;
    };
    // The first three go to the list and differ from an acceptable address in domain, port, or
    // host of the own user. The last two are addresses that would be fine on another subscription
    // but not on the one to Bob.
    const Case cases[] = {
        {"another domain on the list", list, "sip:eve@evil.test"},
        {"another port on the list", list, "sip:eve@vemvox.test:5099"},
        {"own user at another host", list, "sip:alice@other.test"},
        {"someone else on a single subscription", single, kCarol},
        {"own document on a single subscription", single, kAlice},
    };
    for (const Case& c : cases)
    {
        const std::size_t before = alice->events.size();
        // Looks the subscription up by id for each poll, because the service hands out its current
        // list every time.
        const auto answered = [&] {
            for (const auto& s : service.subscriptions())
                if (s.id == c.subscription)
                    return s.notifyAnswers.size();
            return std::size_t(0);
        };
        const std::size_t answers = answered();
        // Carries both a buddy status and a profile version, so the document has something to
        // report whether it is mistaken for a buddy's or for the user's own.
        PresenceTuple t = tuple("ProfileVersion", c.entity, "", {{"status", "1"}, {"profileVersion", "9"}});
        ASSERT_TRUE(service.notify(c.subscription, "active", document(c.entity, {t})));
        // An unchanged event count proves something only after the NOTIFY has arrived: first its
        // answer is awaited, then the agent's remaining work is drained.
        ASSERT_TRUE(alice->pumpUntil([&] { return answered() > answers; })) << c.name;
        alice->drain();
        EXPECT_EQ(alice->events.size(), before) << c.name << ": " << alice->events.back();
    }
    // Ignoring a document is no refusal: the notifier still gets 200 and its subscription stays
    // up.
    for (const auto& s : service.subscriptions())
        for (int code : s.notifyAnswers)
            EXPECT_EQ(code, 200);
}

// The second subscribeSelf() finds the first one under way and sends nothing, so the service sees
// one subscription.
TEST_F(PresenceTest, OwnAddressSubscriptionBringsTheProfileVersion)
{
    auto alice = agent("alice");
    service.setProfileVersion(kAlice, "42");
    alice->subscribeSelf();
    alice->subscribeSelf();
    ASSERT_TRUE(alice->pumpFor("onProfileVersion:42"));
    EXPECT_EQ(countSubscribes("presence"), 1);
    auto sub = service.requests("SUBSCRIBE").back();
    // The URI parameter sets this subscription apart from a plain one to the same address.
    EXPECT_EQ(sub.requestUri(), "sip:alice@vemvox.test;buddies");
    EXPECT_NE(sub.header("Contact").value_or("").find(";+sip.instance=\"<0123abcd1>\""), std::string::npos)
        << sub.header("Contact").value_or("");
    // The own subscription is kept out of the list of subscribed buddies.
    std::list<std::string> subscribed;
    alice->subscribedBuddies(subscribed);
    EXPECT_TRUE(subscribed.empty());
}

// The agent answers the first NOTIFY of each subscription; later ones of the
// same dialog the SIP stack answers with 200 on its own (it keeps the dialog's
// subscription state), and the agent still changes nothing for them.
// Subscriptions are refreshed within their dialog half way through the time
// the notifier grants.
TEST_F(PresenceTest, SubscriptionIsRefreshedWithinItsDialog)
{
    vx::ScopedFakeClock clock;
    auto alice = agent("alice");
    // Half of the 40 s granted is 20 s, which is the step by which the clock moves below.
    service.setMaxSubscriptionExpires(40);
    ASSERT_TRUE(alice->subscribe(kBob));
    ASSERT_TRUE(alice->pumpFor("onBuddyPresence:" + kBob));
    const std::size_t sent = service.requests("SUBSCRIBE").size();
    for (int refresh = 1; refresh <= 2; ++refresh)
    {
        // The refresh timer has to be armed before the clock moves; armed afterwards, it would
        // count its 20 s from the later time and not fire.
        ASSERT_TRUE(alice->pumpUntil([&] { return alice->stack().pendingTimers() > 0; }));
        clock.advanceSecs(20);
        // Exactly one more request per refresh: a count that jumps by two would miss the equality
        // and let the wait run out.
        ASSERT_TRUE(alice->pumpUntil([&] { return service.requests("SUBSCRIBE").size() == sent + refresh; }));
        auto again = service.requests("SUBSCRIBE").back();
        // A To tag is known only from an established dialog; an initial SUBSCRIBE has none.
        EXPECT_FALSE(again.to().param("tag").empty()) << "not within the dialog";
        EXPECT_NE(again.header("Contact").value_or("").find("+sip.instance"), std::string::npos);
        // The refresh asks for the full hour again, although the service granted just 40 s before.
        EXPECT_EQ(again.header("Expires").value_or(""), "3600");
        // Lets the agent take the answer, which is what arms the timer for the next round.
        ASSERT_TRUE(alice->pumpUntil([&] { return !alice->hasPendingWork(); }));
    }
    EXPECT_EQ(countSubscribes("presence"), 1);
    EXPECT_TRUE(subscriptionOf(kAlice, "presence").active);
    EXPECT_FALSE(alice->has("onSubscriptionTerminated:" + kBob));
}

TEST_F(PresenceTest, NotifyStatesGetTheirAnswers)
{
    auto alice = agent("alice");
    // With automatic NOTIFYs off, the one sent by the case is the first of its subscription, and
    // that is the one the agent answers itself.
    service.setAutoNotify(false);
    // `reported` is the event name without the address; a null pointer means that the agent must
    // report nothing.
    struct Case
    {
        std::string target;
        std::string event;
        std::string state;
        std::string body;
        std::string type;
        int answer;
        const char* reported;
    };
    const std::string pidf = "application/pidf+xml";
    auto doc = [&](const std::string& who) { return document(who, {tuple("x", who, "", {{"status", "1"}})}); };
    // A first NOTIFY must say "active", or it gets 400 even with a good document. An active one
    // with broken XML gets 200 and no event, and a message summary gets 489.
    const Case cases[] = {
        {"sip:p1@vemvox.test", "presence", "pending", doc("sip:p1@vemvox.test"), pidf, 400, nullptr},
        {"sip:p2@vemvox.test", "presence", "bogus;expires=60", doc("sip:p2@vemvox.test"), pidf, 400, nullptr},
        {"sip:p3@vemvox.test", "presence", "active", doc("sip:p3@vemvox.test"), pidf, 200, "onBuddyPresence"},
        {"sip:p4@vemvox.test", "presence", "active", "<presence", pidf, 200, nullptr},
        {kAlice, "message-summary", "active", "Messages-Waiting: yes\r\n", "application/simple-message-summary",
         489, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.target + " " + c.state);
        const std::size_t events = alice->events.size();
        ASSERT_TRUE(c.event == "presence" ? alice->subscribe(c.target) : alice->subscribeMessageSummary(c.target));
        // Until the service accepts the new target, the newest subscription of this event is the
        // one of the case before; comparing the resource avoids taking its id.
        ASSERT_TRUE(alice->pumpUntil([&] { return subscriptionOf(kAlice, c.event).resource == c.target; }));
        const int id = subscriptionOf(kAlice, c.event).id;
        ASSERT_TRUE(service.notify(id, c.state, c.body, c.type));
        ASSERT_TRUE(alice->pumpUntil([&] { return !answersOf(id).empty(); }));
        EXPECT_EQ(answersOf(id).front(), c.answer);
        alice->drain();
        if (c.reported)
            EXPECT_EQ(alice->events.back(), std::string(c.reported) + ":" + c.target);
        else
            EXPECT_EQ(alice->events.size(), events);
    }
    // A later pending or unknown state on a live subscription changes nothing.
    int live = 0;
    // The third case left the one subscription with a good first document, so it serves for the
    // later states.
    for (const auto& s : service.subscriptions())
        if (s.resource == "sip:p3@vemvox.test")
            live = s.id;
    ASSERT_NE(live, 0);
    const std::size_t events = alice->events.size();
    for (const char* state : {"pending", "sideways"})
    {
        const std::size_t answers = answersOf(live).size();
        ASSERT_TRUE(service.notify(live, state, doc("sip:p3@vemvox.test")));
        // Waits for some answer without checking its code, since the stack gives it alone. What
        // counts is that the agent reports no event.
        ASSERT_TRUE(alice->pumpUntil([&] { return answersOf(live).size() > answers; }));
    }
    alice->drain();
    EXPECT_EQ(alice->events.size(), events);
}

// One way for the notifier to end a subscription and what the agent has to do next. `name` becomes
// part of the test's name, so it must consist of letters and digits.
struct EndCase
{
    const char* name;
    std::string state;
    bool withDocument;
    int resubscribeAfter;   // -1: never, 0: at once, > 0: seconds
};

// Adds the parameter to the fixture, so each case runs with a new service and a new agent.
class SubscriptionEndTest : public PresenceTest, public ::testing::WithParamInterface<EndCase>
{
};

TEST_P(SubscriptionEndTest, NotifierEndsASubscription)
{
    const EndCase& c = GetParam();
    vx::ScopedFakeClock clock;
    auto alice = agent("alice");
    ASSERT_TRUE(alice->subscribe(kBob));
    ASSERT_TRUE(alice->pumpFor("onBuddyPresence:" + kBob));
    const int id = subscriptionOf(kAlice, "presence").id;
    const std::string doc = document(kBob, {tuple("bob", kBob, "Lunch", {{"status", "3"}})});
    // Taken while the subscription is alive, so that its end shows as a smaller count.
    const std::size_t usages = alice->stack().usageCount();
    ASSERT_TRUE(service.notify(id, c.state, c.withDocument ? doc : std::string()));
    // The first NOTIFY and the terminating one answered.
    ASSERT_TRUE(alice->pumpUntil([&] { return answersOf(id).size() >= 2; }));
    EXPECT_EQ(answersOf(id).back(), 200);
    // The stack answers the terminating NOTIFY before the agent hears of it:
    // the agent has taken it once the subscription's usage is gone (or, for a
    // subscription renewed at once, its new SUBSCRIBE is out).
    ASSERT_TRUE(alice->pumpUntil(
        [&] { return alice->stack().usageCount() < usages || countSubscribes("presence") == 2; }));
    alice->drain();
    std::list<std::string> subscribed;
    alice->subscribedBuddies(subscribed);
    // Final reasons: the buddy is dropped from the list and the end is reported. For all other
    // cases the subscription comes back and the listener hears of no end.
    if (c.resubscribeAfter < 0)
    {
        EXPECT_TRUE(subscribed.empty());
        EXPECT_TRUE(alice->has("onSubscriptionTerminated:" + kBob));
        EXPECT_EQ(countSubscribes("presence"), 1);
        // Gone for good: a new subscribe goes out.
        EXPECT_TRUE(alice->subscribe(kBob));
        ASSERT_TRUE(alice->pumpUntil([&] { return countSubscribes("presence") == 2; }));
        return;
    }
    EXPECT_FALSE(alice->has("onSubscriptionTerminated:" + kBob));
    if (c.resubscribeAfter > 0)
    {
        // With the clock standing still, twenty rounds of work must not bring the new SUBSCRIBE;
        // it has to wait for its time.
        for (int i = 0; i < 20; ++i)
            alice->process();
        EXPECT_EQ(countSubscribes("presence"), 1);
        clock.advanceSecs(c.resubscribeAfter);
    }
    ASSERT_TRUE(alice->pumpUntil([&] { return countSubscribes("presence") == 2; }));
    ASSERT_TRUE(alice->pumpFor("onBuddyPresence:" + kBob, 2));
    alice->subscribedBuddies(subscribed);
    EXPECT_EQ(subscribed, std::list<std::string>{kBob});
    // Refused as a duplicate, which shows that the renewed subscription is held as a live one.
    EXPECT_FALSE(alice->subscribe(kBob));
}

// Deactivated, timeout and no reason at all renew at once. Probation follows the retry-after of 7
// s sent along, while giveup names no time and falls back to 20 s. Rejected and noresource are
// final, and a document in the last NOTIFY does not change that.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SubscriptionEndTest,
    ::testing::Values(EndCase{"Deactivated", "terminated;reason=deactivated", true, 0},
                      EndCase{"NoReasonNoDocument", "terminated", false, 0},
                      EndCase{"Timeout", "terminated;reason=timeout", false, 0},
                      EndCase{"Probation", "terminated;reason=probation;retry-after=7", true, 7},
                      EndCase{"GiveUp", "terminated;reason=giveup", false, 20},
                      EndCase{"Rejected", "terminated;reason=rejected", false, -1},
                      EndCase{"NoResource", "terminated;reason=noresource", true, -1}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(PresenceTest, RefusedSubscriptionsAreReportedOnceTheRetriesRunOut)
{
    vx::ScopedFakeClock clock;
    auto alice = agent("alice");
    service.refuseSubscriptions("callme", 403);
    alice->subscribeCallMes();
    // A call-me subscription is reported under the address with ";callme" added, which keeps it
    // apart from a presence subscription to the same address.
    ASSERT_TRUE(exhaustRetries(*alice, clock, "SUBSCRIBE", "onSubscriptionTerminated:" + kAlice + ";callme"));
    service.refuseSubscriptions("presence", 404);
    ASSERT_TRUE(alice->subscribe(kCarol));
    // Runs on the same clock, already moved on by the first refusal; the presence subscription
    // still has to get through its own retries to the report.
    ASSERT_TRUE(exhaustRetries(*alice, clock, "SUBSCRIBE", "onSubscriptionTerminated:" + kCarol));
    // Both may be asked for again.
    EXPECT_TRUE(alice->subscribe(kCarol));
    service.refuseSubscriptions("callme", 0);
    alice->subscribeCallMes();
    // The empty first list shows that the new subscription was accepted, so the earlier failure
    // left nothing behind that blocks it.
    ASSERT_TRUE(alice->pumpFor("onCallMes:0"));
}

TEST_F(PresenceTest, EndingAMessageSummaryEndsItsSubscription)
{
    auto alice = agent("alice");
    // No NOTIFY is sent, so the subscription is ended while it still waits for its first one.
    service.setAutoNotify(false);
    ASSERT_TRUE(alice->subscribeMessageSummary(kAlice));
    EXPECT_FALSE(alice->subscribeMessageSummary(kAlice));
    ASSERT_TRUE(alice->pumpUntil([&] { return subscriptionOf(kAlice, "message-summary").active; }));
    EXPECT_TRUE(alice->unsubscribeMessageSummary(kAlice));
    // The second call returns false at once, before the service has confirmed the end: the agent
    // lets go of the subscription when asked, not when answered.
    EXPECT_FALSE(alice->unsubscribeMessageSummary(kAlice));
    ASSERT_TRUE(alice->pumpUntil([&] { return !subscriptionOf(kAlice, "message-summary").active; }));
    // A SUBSCRIBE with a lifetime of 0 is how SIP ends a subscription.
    EXPECT_EQ(service.requests("SUBSCRIBE").back().header("Expires").value_or(""), "0");
    ASSERT_TRUE(alice->subscribeMessageSummary(kAlice));
    // The count includes the ended one, so 2 means the new request was accepted; the loop below
    // makes sure that just one of them is still active.
    ASSERT_TRUE(alice->pumpUntil([&] { return countSubscribes("message-summary") == 2; }));
    int active = 0;
    for (const auto& s : service.subscriptions())
        active += s.event == "message-summary" && s.active;
    EXPECT_EQ(active, 1);
    alice->drain();
    // Neither starting nor ending a message summary is reported to the listener here.
    EXPECT_TRUE(alice->events.empty());
}

TEST_F(PresenceTest, ShutdownEndsEverySubscriptionThenTheRegistration)
{
    auto alice = agent("alice");
    alice->startRegistering();
    ASSERT_TRUE(alice->pumpFor("onRegisterSuccess"));
    // Three kinds of subscription are opened on top of the registration, so that the shutdown has
    // each of them to end.
    service.setBuddies(kAlice, {kBob});
    alice->subscribeBuddyList();
    alice->subscribeCallMes();
    ASSERT_TRUE(alice->subscribe(kCarol));
    ASSERT_TRUE(alice->pumpFor("onCallMes:0"));
    ASSERT_TRUE(alice->pumpFor("onBuddyPresence:" + kCarol));
    // One of them the service ends without a document first.
    const int carol = subscriptionOf(kAlice, "presence").id;
    ASSERT_TRUE(service.notify(carol, "terminated;reason=rejected"));
    ASSERT_TRUE(alice->pumpFor("onSubscriptionTerminated:" + kCarol));
    alice->shutdown();
    ASSERT_TRUE(alice->pumpFor("onDumShutdown", 1, 8000));
    // The removal of the registration is reported when the service has answered it; a shutdown cut
    // off by its time limit would end without it.
    EXPECT_TRUE(alice->has("onRegisterRemoved")) << "forced instead of graceful";
    for (const auto& s : service.subscriptions())
        EXPECT_FALSE(s.active) << s.resource;
    // No binding left means that the service too has forgotten the registration.
    EXPECT_TRUE(service.bindings(kAlice).empty());
}

// --- call-me requests ------------------------------------------------------------------

TEST_F(PresenceTest, CallMeRequestReachesItsTargetAndASecondOneReplacesIt)
{
    auto alice = agent("alice");
    auto bob = agent("bob");
    bob->subscribeCallMes();
    // Bob's subscription has to stand, with its empty first list, before the request is made;
    // otherwise the request could already be in that first list.
    ASSERT_TRUE(bob->pumpFor("onCallMes:0"));

    alice->makeCallMe(kBob, 2, "call <me> & soon", 3600);
    ASSERT_TRUE(pumpAll({alice.get(), bob.get()},
                        [&] { return bob->has("onCallMes:1") && alice->has("onPublishSuccess:" + kBob); }));
    // Bob publishes nothing in this test, so the last PUBLISH is Alice's.
    auto publish = service.requests("PUBLISH").back();
    EXPECT_EQ(publish.header("Expires").value_or(""), "3600");
    EXPECT_EQ(publish.header("Event").value_or(""), "callme");
    // The three attributes follow one another in key order: callme, expires, priority. The text is
    // escaped here and compared unescaped on Bob's side below.
    EXPECT_NE(publish.body().find("callme=\"call &lt;me&gt; &amp; soon\" expires=\"3600\" priority=\"2\""),
              std::string::npos)
        << publish.body();
    const auto& first = *bob->callMeLists.back().begin();
    EXPECT_EQ(first.aorText(), kAlice);
    EXPECT_EQ(first.text, "call <me> & soon");
    EXPECT_EQ(first.priority, 2);
    // Some of the 3600 s may have passed on the way, so ten seconds of slack are allowed.
    EXPECT_GE(first.expires, 3590);

    alice->makeCallMe(kBob, 3, "again", 600);
    // Lists arrive whole: the empty one, the one with the first request, then the one with its
    // replacement. The text check makes sure that the newest has been reached.
    ASSERT_TRUE(pumpAll({alice.get(), bob.get()},
                        [&] { return bob->callMeLists.size() >= 3 && bob->callMeLists.back().begin()->text == "again"; }));
    // The second request to the same target updates the first publication, so Bob sees one entry
    // with the new priority and not two.
    EXPECT_EQ(service.publicationCount(kAlice, "callme"), 1);
    EXPECT_EQ(bob->callMeLists.back().size(), 1u);
    EXPECT_EQ(bob->callMeLists.back().begin()->priority, 3);
    EXPECT_LE(bob->callMeLists.back().begin()->expires, 600);

    alice->cancelCallMe(kBob);
    ASSERT_TRUE(pumpAll({alice.get(), bob.get()}, [&] { return alice->has("onPublishRemoved:" + kBob); }));
    // The withdrawal is complete when Bob gets an empty list, which may come after Alice's own
    // confirmation.
    ASSERT_TRUE(pumpAll({alice.get(), bob.get()}, [&] { return bob->callMeLists.back().empty(); }));
    EXPECT_EQ(service.publicationCount(kAlice, "callme"), 0);
}

TEST_F(PresenceTest, CallMeCancelledBeforeTheAnswerIsWithdrawnOnceAccepted)
{
    auto alice = agent("alice");
    alice->makeCallMe(kBob, 1, "soon", 600);
    // Nothing has been pumped yet, so there is no answer and no tag by which the publication could
    // be removed. The agent has to remember the wish and withdraw the request after it is
    // accepted.
    alice->cancelCallMe(kBob);
    ASSERT_TRUE(alice->pumpFor("onPublishRemoved:" + kBob));
    EXPECT_EQ(service.publicationCount(kAlice, "callme"), 0);
}

TEST_F(PresenceTest, RefusedCallMeIsAFailureNotARemoval)
{
    vx::ScopedFakeClock clock;
    auto alice = agent("alice");
    service.refusePublications("callme", 403);
    alice->makeCallMe(kBob, 1, "soon", 600);
    // The refusal goes through the same retries as a status, but ends in an event of its own that
    // names the target.
    ASSERT_TRUE(exhaustRetries(*alice, clock, "PUBLISH", "onCallMeFailed:" + kBob));
    EXPECT_FALSE(alice->has("onPublishRemoved:" + kBob));
    // Without a lifetime or an address nothing is sent at all.
    const std::size_t sent = service.requests("PUBLISH").size();
    // Both calls fail on the spot, as no pumping is needed before the checks. The zero lifetime
    // raises Bob's count from 1 to 2; the bad address is reported under the text as given.
    alice->makeCallMe(kBob, 1, "soon", 0);
    alice->makeCallMe("not an address", 1, "soon", 60);
    EXPECT_EQ(alice->count("onCallMeFailed:" + kBob), 2);
    EXPECT_TRUE(alice->has("onCallMeFailed:not an address"));
    EXPECT_EQ(service.requests("PUBLISH").size(), sent);
}

TEST_F(PresenceTest, UnsubscribingABuddyWithdrawsTheCallMeLeftWithIt)
{
    auto alice = agent("alice");
    ASSERT_TRUE(alice->subscribe(kBob));
    alice->makeCallMe(kBob, 1, "soon", 600);
    ASSERT_TRUE(alice->pumpFor("onPublishSuccess:" + kBob));
    ASSERT_TRUE(alice->pumpFor("onBuddyPresence:" + kBob));
    // Ends the presence subscription and, with it, the call-me still open for the same address.
    // The repeat returns false because nothing is left to end.
    EXPECT_TRUE(alice->unsubscribe(kBob));
    EXPECT_FALSE(alice->unsubscribe(kBob));
    ASSERT_TRUE(alice->pumpFor("onPublishRemoved:" + kBob));
    EXPECT_EQ(service.publicationCount(kAlice, "callme"), 0);
}

TEST_F(PresenceTest, CallMeListKeepsTheFirstRequestOfEachAddress)
{
    auto bob = agent("bob");
    bob->subscribeCallMes();
    ASSERT_TRUE(bob->pumpFor("onCallMes:0"));
    const int id = subscriptionOf(kBob, "callme").id;
    // Four tuples, two entries: Carol's second one is dropped as a duplicate address and the one
    // without a contact is skipped. The addresses come from the contacts here, since the entity is
    // Bob's own.
    const std::string doc = document(
        kBob, {tuple("c", kCarol, "", {{"callme", "first"}, {"expires", "60"}}),
               tuple("a", kAlice, "", {{"callme", "hi"}, {"priority", " -2x"}, {"expires", "120"}}),
               tuple("c2", kCarol, "", {{"callme", "second"}, {"priority", "5"}}),
               tuple("n", "", "", {{"callme", "nobody"}})});
    ASSERT_TRUE(service.notify(id, "active", doc));
    ASSERT_TRUE(bob->pumpFor("onCallMes:2"));
    const auto& list = bob->callMeLists.back();
    ASSERT_EQ(list.size(), 2u);
    // Alice comes first in the list although Carol's tuple stands first in the document.
    auto it = list.begin();
    EXPECT_EQ(it->aorText(), kAlice);
    // Read from " -2x": the leading blank and the trailing letter do not spoil the number.
    EXPECT_EQ(it->priority, -2);
    EXPECT_EQ(it->expires, 120);
    ++it;
    EXPECT_EQ(it->aorText(), kCarol);
    EXPECT_EQ(it->text, "first");
    // Carol's first tuple has no priority and reads as 0. The 5 belongs to her dropped second
    // request, so the two are not merged.
    EXPECT_EQ(it->priority, 0);
}

} // namespace

namespace {

// A notifier that does not wait for answers: many NOTIFYs of one dialog
// queue up in the agent, and every one is answered and taken.
TEST_F(PresenceTest, NotifiesQueuedInOneDialogAreAllTaken)
{
    auto alice = agent("alice");
    std::vector<std::string> list;
    // Sixty buddies mean sixty NOTIFYs, enough to pile up while the agent is still at work on the
    // earlier ones.
    for (int i = 0; i < 60; ++i)
        list.push_back("sip:b" + std::to_string(i) + "@vemvox.test");
    service.setBuddies(kAlice, list);
    // Burst sends them one after another without waiting for the answers, so several can be queued
    // in the one dialog.
    service.setNotifyPacing(FakeSipService::Pacing::Burst);
    alice->subscribeBuddyList();
    ASSERT_TRUE(alice->pumpFor("onBuddyPresence:" + list.back()));
    // The event of the last buddy does not prove that the answers have reached the service, so
    // these are awaited separately.
    ASSERT_TRUE(alice->pumpUntil([&] { return subscriptionOf(kAlice, "presence").notifyAnswers.size() == 60; }));
    for (int code : subscriptionOf(kAlice, "presence").notifyAnswers)
        EXPECT_EQ(code, 200);
    // One entry per NOTIFY: a lost one would give fewer than 60 and one taken twice would give
    // more.
    EXPECT_EQ(alice->buddies.size(), 60u);
}

} // namespace
