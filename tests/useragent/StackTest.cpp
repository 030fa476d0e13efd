// The stack layer on its own: timers on the step clock, the handle registry,
// header checks, and the handler shapes of pager, publication, subscription and
// out-of-dialog requests against a running agent as the peer.

#include "tests/useragent/AgentSupport.h"

#include "base/Clock.h"

#include <gtest/gtest.h>

using namespace vxtest;
namespace Sip = Velmar::Sip;
using Velmar::SipMessage;

namespace {

// Records what reaches each handler as "kind:status".
class Recorder : public Sip::ClientPagerMessageHandler,
                 public Sip::ClientPublicationHandler,
                 public Sip::ClientSubscriptionHandler,
                 public Sip::OutOfDialogHandler,
                 public Sip::ClientRegistrationHandler
{
public:
    // One list for all handlers, so it also keeps the order between them. Each callback adds
    // exactly one entry, which is what lets pumpUntil count outcomes.
    std::vector<std::string> seen;
    // Body handed back with the latest pager failure; no other callback touches it.
    Sip::Contents failedContents;
    // Returned by all three onRequestRetry callbacks. With -1 the stack gives up: the usage ends
    // right after the question instead of sending again.
    int retryAnswer = -1;

    void note(const std::string& what, const SipMessage& m) { seen.push_back(what + ":" + std::to_string(m.statusCode())); }

    void onSuccess(Sip::ClientPagerMessageHandle, const SipMessage& m) override { note("pager.success", m); }
    void onFailure(Sip::ClientPagerMessageHandle, const SipMessage& m, const Sip::Contents& c) override
    {
        failedContents = c;
        note("pager.failure", m);
    }
    void onSuccess(Sip::ClientPublicationHandle, const SipMessage& m) override { note("publication.success", m); }
    void onRemove(Sip::ClientPublicationHandle, const SipMessage& m) override { note("publication.remove", m); }
    void onFailure(Sip::ClientPublicationHandle, const SipMessage& m) override { note("publication.failure", m); }
    // The question is recorded as well as the outcome, so one refused publication adds two
    // entries: the retry, then the failure.
    int onRequestRetry(Sip::ClientPublicationHandle, int, const SipMessage& m) override
    {
        note("publication.retry", m);
        return retryAnswer;
    }
    void onRefreshRejected(Sip::ClientSubscriptionHandle, const SipMessage& m) override { note("subscription.refreshRejected", m); }
    void onUpdatePending(Sip::ClientSubscriptionHandle, const SipMessage& m) override { note("subscription.pending", m); }
    void onUpdateActive(Sip::ClientSubscriptionHandle, const SipMessage& m) override { note("subscription.active", m); }
    void onUpdateExtension(Sip::ClientSubscriptionHandle, const SipMessage& m) override { note("subscription.extension", m); }
    int onRequestRetry(Sip::ClientSubscriptionHandle, int, const SipMessage& m) override
    {
        note("subscription.retry", m);
        return retryAnswer;
    }
    void onTerminated(Sip::ClientSubscriptionHandle, const SipMessage& m) override { note("subscription.terminated", m); }
    void onNewSubscription(Sip::ClientSubscriptionHandle, const SipMessage& m) override { note("subscription.new", m); }
    void onSuccess(const SipMessage& m) override { note("options.success", m); }
    void onFailure(const SipMessage& m) override { note("options.failure", m); }
    void onReceivedRequest(Sip::ServerOutOfDialogHandle, const SipMessage& m) override { note("options.received", m); }
    void onSuccess(Sip::ClientRegistrationHandle, const SipMessage& m) override { note("registration.success", m); }
    void onRemoved(Sip::ClientRegistrationHandle, const SipMessage& m) override { note("registration.removed", m); }
    int onRequestRetry(Sip::ClientRegistrationHandle, int, const SipMessage& m) override
    {
        note("registration.retry", m);
        return retryAnswer;
    }
    void onFailure(Sip::ClientRegistrationHandle, const SipMessage& m) override { note("registration.failure", m); }
};

// A stack on a free loopback port with one recorder behind all its handlers. Nothing runs in the
// background for the tests: they step the stack themselves, directly or through pumpUntil.
class StackTest : public ::testing::Test
{
protected:
    StackTest()
    {
        Sip::StackConfig config;
        config.bindAddress = "127.0.0.1";
        config.sipPort = freePort();
        stack = std::make_unique<Sip::Stack>(config);
        stack->setContactUser("tester");
        stack->setDefaultFrom(vx::NameAddr("<sip:tester@127.0.0.1>"));
        stack->setClientPagerMessageHandler(&recorder);
        stack->addClientPublicationHandler("presence", &recorder);
        stack->addClientSubscriptionHandler("presence", &recorder);
        stack->addOutOfDialogHandler("OPTIONS", &recorder);
        stack->setClientRegistrationHandler(&recorder);
    }

    // Runs both sides until `count` outcomes were recorded.
    bool pumpUntil(std::size_t count, RecordingAgent* peer = nullptr)
    {
        // Real time, not the fake clock, so a missing answer ends the wait after 20 s with false.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The count is the total since the test began, not the number of new outcomes; if it is
        // already reached, no step is run.
        while (recorder.seen.size() < count)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            bool worked = stack->process();
            // The peer shares this thread and would never answer unless stepped here. Its work
            // counts as progress, so the loop goes round again without sleeping.
            if (peer && peer->hasPendingWork())
            {
                peer->process();
                worked = true;
            }
            // Sleeps only when neither side had work. The wait watches our stack alone, so it is
            // kept to 10 ms to get back to the peer soon.
            if (!worked)
                stack->waitForEvent(10);
        }
        return true;
    }

    TlsFolderScope tls;
    Recorder recorder;
    // Declared last and so destroyed first: it holds the address of the recorder, which must
    // outlive it.
    std::unique_ptr<Sip::Stack> stack;
};

TEST_F(StackTest, TimersFireInOrderOnTheStepClockAndCanBeCancelled)
{
    vx::ScopedFakeClock clock;
    std::vector<int> fired;
    // The pushed numbers are labels. The timers are added out of due order, so the result shows
    // sorting by time and not by insertion.
    stack->addTimer(300, [&] { fired.push_back(3); });
    stack->addTimer(100, [&] { fired.push_back(1); });
    auto cancelled = stack->addTimer(200, [&] { fired.push_back(2); });
    // Due at the same moment as label 1 but added later, so it must fire after it.
    stack->addTimer(100, [&] { fired.push_back(4); });
    EXPECT_TRUE(stack->cancelTimer(cancelled));
    // The id is spent after the first cancel, and a second one reports false.
    EXPECT_FALSE(stack->cancelTimer(cancelled));

    stack->process();
    EXPECT_TRUE(fired.empty());
    // One millisecond short of the first two timers; the next step of 1 ms brings the clock to
    // exactly 100, where they are due.
    clock.advanceMs(99);
    stack->process();
    EXPECT_TRUE(fired.empty());
    clock.advanceMs(1);
    stack->process();
    EXPECT_EQ(fired, (std::vector<int>{1, 4}));
    // Now at 600 ms, past both 200 and 300: label 3 fires, and label 2 stays out because it was
    // cancelled.
    clock.advanceMs(500);
    stack->process();
    EXPECT_EQ(fired, (std::vector<int>{1, 4, 3}));
    EXPECT_EQ(stack->pendingTimers(), 0u);
}

TEST_F(StackTest, EndedUsageLeavesAnInvalidHandleThatRefusesOperations)
{
    // A default-made handle refers to no usage, and using it throws.
    Sip::ClientPagerMessageHandle none;
    EXPECT_FALSE(none.isValid());
    EXPECT_THROW(none.page({"text/plain", "x"}), Sip::UsageUseException);

    auto h = stack->makePagerMessage(vx::NameAddr("<sip:nobody@127.0.0.1:9>"));
    EXPECT_TRUE(h.isValid());
    EXPECT_EQ(stack->usageCount(), 1u);
    // Both handles name the same usage, so ending it through one makes the other invalid too.
    auto copy = h;
    h.end();
    EXPECT_FALSE(copy.isValid());
    // The usage is gone as soon as end() returns; no process() call is needed in between.
    EXPECT_EQ(stack->usageCount(), 0u);
    EXPECT_THROW(copy.page({"text/plain", "x"}), Sip::UsageUseException);
    EXPECT_THROW(copy.end(), Sip::UsageUseException);
}

TEST_F(StackTest, HeadersThatWouldSplitTheMessageAreRefused)
{
    // In turn: a CRLF that would start a second header, a bare line feed, a space inside a name,
    // and an empty name.
    const Sip::HeaderList bad[] = {
        {{"X-Test", "one\r\nInjected: two"}},
        {{"X-Test", "line\nbreak"}},
        {{"Bad Name", "value"}},
        {{"", "value"}},
    };
    for (const auto& headers : bad)
    {
        EXPECT_THROW(stack->makeRegistration(vx::NameAddr("<sip:tester@127.0.0.1:9>"), 60, headers),
                     Sip::UsageUseException);
        // The throw must leave no half-made usage behind, or the count would grow with each bad
        // list.
        EXPECT_EQ(stack->usageCount(), 0u);
    }
}

// Runs the exchanges one after the other on a single recorder. The counts given to pumpUntil add
// up: 1 and 2 for the pager, 3 for OPTIONS, 5 for the publication and 7 for the subscription.
TEST_F(StackTest, HandlerShapesAgainstARunningAgent)
{
    RecordingAgent::Args args;
    RecordingAgent peer(args);
    // Requests go to the agent's port with the agent's own address in To.
    stack->setOutboundProxy(vx::Uri("sip:127.0.0.1:" + std::to_string(peer.udpPort())));
    const vx::NameAddr alice("<sip:alice@127.0.0.1>");

    // A pager message the peer accepts, then one it refuses; the refused body
    // comes back with the failure.
    auto pager = stack->makePagerMessage(alice);
    pager.page({"text/plain", "hello"});
    ASSERT_TRUE(pumpUntil(1, &peer));
    // Sent only after the first answer is in, so the order of the outcomes is fixed.
    pager.page({"text/html", "<b>hello</b>"});
    ASSERT_TRUE(pumpUntil(2, &peer));
    EXPECT_EQ(recorder.failedContents.body, "<b>hello</b>");
    // A refused page does not end the usage, unlike the refused publication and subscription
    // below.
    EXPECT_TRUE(pager.isValid());

    // OPTIONS outside a dialog, sent straight to the agent once the proxy is
    // removed (a proxy on the discard port would never answer).
    stack->setOutboundProxy(vx::Uri("sip:127.0.0.1:9"));
    stack->setOutboundProxy(vx::Uri());
    // Without a proxy the target itself must carry the peer's port. No handle comes back; the
    // answer arrives at the onSuccess that takes only a message.
    stack->sendOutOfDialogRequest("OPTIONS", vx::NameAddr(vx::Uri("sip:alice@127.0.0.1:" + std::to_string(peer.udpPort()))));
    ASSERT_TRUE(pumpUntil(3, &peer));
    // Needed again because alice's address has no port, and the next two requests must reach the
    // peer.
    stack->setOutboundProxy(vx::Uri("sip:127.0.0.1:" + std::to_string(peer.udpPort())));

    // The agent takes no publications and no subscriptions of others: the
    // retry decision is asked, then the usage ends.
    auto publication = stack->makePublication(alice, "presence", {"application/pidf+xml", "<presence/>"}, 300);
    ASSERT_TRUE(pumpUntil(5, &peer));
    EXPECT_FALSE(publication.isValid());
    auto subscription = stack->makeSubscription(alice, "presence", 3600);
    ASSERT_TRUE(pumpUntil(7, &peer));
    EXPECT_FALSE(subscription.isValid());

    // Comparing the whole list also shows that each 405 was asked about once and nothing was sent
    // again.
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"pager.success:200", "pager.failure:415", "options.success:200",
                                                       "publication.retry:405", "publication.failure:405",
                                                       "subscription.retry:405", "subscription.terminated:405"}));
    // Only the plain text message became an event at the peer; the HTML one and the other requests
    // were answered without one.
    EXPECT_EQ(peer.events, std::vector<std::string>{"onMessageReceived:sip:tester@127.0.0.1:hello"});
}

} // namespace

