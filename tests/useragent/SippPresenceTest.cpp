// The answers of the agent on the wire, with SIPp on the other side: to the
// first NOTIFY of a subscription in each state and of a package the agent does
// not take, to MESSAGEs of every kind and source, and to OPTIONS.

#include "tests/useragent/AgentSupport.h"
#include "tests/useragent/SippPeer.h"
#include "velmar/useragent/Pidf.h"

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

const std::string kAor = "sip:alice@vemvox.test";

std::unique_ptr<RecordingAgent> agentBehind(const std::string& proxy)
{
    RecordingAgent::Args a;
    a.domain = "vemvox.test";
    a.aor = kAor;
    a.proxy = proxy;
    return std::make_unique<RecordingAgent>(a);
}

// Runs the agent's steps until SIPp has played its part.
void playOut(RecordingAgent& agent, SippPeer& sipp)
{
    agent.pumpUntil([&] { return sipp.finished(); }, 30000);
    agent.drain();
}

std::string bobOnline()
{
    Velmar::PresenceDocument d;
    d.entity = vx::Uri("sip:bob@vemvox.test");
    Velmar::PresenceTuple t;
    t.id = "bob";
    t.open = true;
    t.contact = "sip:bob@vemvox.test";
    t.attributes = {{"status", "1"}, {"displayName", "Bob"}};
    d.tuples.push_back(t);
    return d.write();
}

struct NotifyCase
{
    const char* name;
    const char* event;
    const char* state;
    const char* type;
    std::string body;
    int answer;
    int final;                 // the answer to the terminating NOTIFY that follows
    std::vector<std::string> events;
};

class SippNotifyTest : public ::testing::TestWithParam<NotifyCase>
{
protected:
    TlsFolderScope tls;
};

TEST_P(SippNotifyTest, FirstNotifyGetsTheAgentsAnswer)
{
    const NotifyCase& c = GetParam();
    SippPeer sipp("presence_notifier.xml", {{"event", c.event},
                                            {"state", c.state},
                                            {"ctype", c.type},
                                            {"body", c.body},
                                            {"answer", std::to_string(c.answer)},
                                            {"final", std::to_string(c.final)}});
    ASSERT_TRUE(sipp.started());
    auto agent = agentBehind(sipp.uri());
    if (std::string(c.event) == "presence")
        ASSERT_TRUE(agent->subscribe("sip:bob@vemvox.test"));
    else
        ASSERT_TRUE(agent->subscribeMessageSummary(kAor));
    playOut(*agent, sipp);
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    EXPECT_EQ(agent->events, c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Sipp, SippNotifyTest,
    ::testing::Values(
        NotifyCase{"Active", "presence", "active;expires=600", "application/pidf+xml", bobOnline(), 200, 200,
                   {"onBuddyPresence:sip:bob@vemvox.test", "onSubscriptionTerminated:sip:bob@vemvox.test"}},
        NotifyCase{"Pending", "presence", "pending;expires=600", "application/pidf+xml", bobOnline(), 400, 200,
                   {"onSubscriptionTerminated:sip:bob@vemvox.test"}},
        NotifyCase{"UnknownState", "presence", "waiting;expires=600", "application/pidf+xml", bobOnline(), 400, 200,
                   {"onSubscriptionTerminated:sip:bob@vemvox.test"}},
        // No handler for the package: refused, and the subscription is gone
        // on this side, so the notifier's next NOTIFY finds no dialog.
        NotifyCase{"MessageSummary", "message-summary", "active;expires=600", "application/simple-message-summary",
                   "Messages-Waiting: yes", 489, 481, {}}),
    [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

struct MessageCase
{
    const char* name;
    const char* from;       // the address SIPp sends from
    const char* to;
    const char* typeline;
    const char* body;
    int answer;
    std::vector<std::string> events;
};

class SippMessageTest : public ::testing::TestWithParam<MessageCase>
{
protected:
    TlsFolderScope tls;
};

// The agent's outbound proxy is on 127.0.0.1: what comes from there comes
// through the service; 127.0.0.2 is somebody else.
TEST_P(SippMessageTest, MessageGetsItsAnswer)
{
    const MessageCase& c = GetParam();
    auto agent = agentBehind("sip:127.0.0.1:" + std::to_string(freePort()));
    SippPeer sipp("message_one.xml",
                  {{"to", c.to}, {"typeline", c.typeline}, {"body", c.body}, {"answer", std::to_string(c.answer)}},
                  "127.0.0.1:" + std::to_string(agent->udpPort()), c.from);
    ASSERT_TRUE(sipp.started());
    playOut(*agent, sipp);
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    EXPECT_EQ(agent->events, c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Sipp, SippMessageTest,
    ::testing::Values(
        MessageCase{"Text", "127.0.0.1", "sip:alice@vemvox.test", "Content-Type: text/plain;charset=UTF-8",
                    "hello \xE2\x82\xAC", 200,
                    // SIPp ends the body's last line as it ends every line.
                    {"onMessageReceived:sip:carol@vemvox.test:hello \xE2\x82\xAC\r\n"}},
        MessageCase{"NoBody", "127.0.0.1", "sip:alice@vemvox.test", "Subject: nothing", "", 488, {}},
        MessageCase{"EmptyText", "127.0.0.1", "sip:alice@vemvox.test", "Content-Type: text/plain", "", 488, {}},
        // Refused by the stack before the agent sees it (415 names what is
        // taken); the agent itself would answer 488.
        MessageCase{"Html", "127.0.0.1", "sip:alice@vemvox.test", "Content-Type: text/html", "<b>hi</b>", 415, {}},
        MessageCase{"AnotherUser", "127.0.0.1", "sip:bob@vemvox.test", "Content-Type: text/plain", "hi", 404, {}},
        MessageCase{"NotThroughTheService", "127.0.0.2", "sip:alice@vemvox.test", "Content-Type: text/plain", "hi",
                    403, {}}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST(SippOptionsTest, OptionsAreAnsweredWithWhatTheAgentTakes)
{
    TlsFolderScope tls;
    auto agent = agentBehind("sip:127.0.0.1:" + std::to_string(freePort()));
    SippPeer sipp("options_ping.xml", {}, "127.0.0.1:" + std::to_string(agent->udpPort()));
    ASSERT_TRUE(sipp.started());
    playOut(*agent, sipp);
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
}

} // namespace
