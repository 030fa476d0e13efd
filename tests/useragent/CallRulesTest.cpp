// What the agent does with incoming INVITEs before the user sees them: calls
// from its own address, calls beyond the session limit, two calls from one
// peer, and a peer that cancels while it rings.

#include "tests/useragent/AgentSupport.h"
#include "tests/useragent/RawPeer.h"

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

class CallRulesTest : public ::testing::Test
{
protected:
    CallRulesTest()
    {
        RecordingAgent::Args args;
        args.domain = "127.0.0.1";
        agent = std::make_unique<RecordingAgent>(args);
        me = "sip:alice@127.0.0.1:" + std::to_string(agent->udpPort());
    }

    std::string invite(const std::string& callId, const std::string& from = std::string())
    {
        std::string msg = request("INVITE", me, callId, peer.via(), "Content-Type: application/sdp\r\n", kSdp);
        if (!from.empty())
        {
            auto b = msg.find("From: ") + 6;
            msg.replace(b, msg.find(";tag=", b) - b, "<" + from + ">");
        }
        return msg;
    }

    // The final (or last provisional) answer to the request with that Call-ID.
    int answerTo(const std::string& callId, int atLeast = 100)
    {
        agent->pumpUntil([&] {
            peer.collect();
            return peer.answers[callId] >= atLeast;
        }, 10000);
        return peer.answers[callId];
    }

    TlsFolderScope tls;
    RawPeer peer;
    std::unique_ptr<RecordingAgent> agent;
    std::string me;
};

TEST_F(CallRulesTest, CallFromOurOwnAddressIsRefusedBeforeAnythingIsReported)
{
    peer.send(agent->udpPort(), invite("self-1", "sip:alice@127.0.0.1"));
    EXPECT_EQ(answerTo("self-1", 300), 488);
    agent->drain();
    EXPECT_TRUE(agent->events.empty());
    EXPECT_EQ(agent->sessionCount(), 0);
}

TEST_F(CallRulesTest, TwoCallsFromOnePeerAreTwoCallsAndTheFourthIsBusy)
{
    for (const char* id : {"call-1", "call-2", "call-3"})
        peer.send(agent->udpPort(), invite(id));
    ASSERT_TRUE(agent->pumpUntil([&] { return agent->count("onIncomingCall:in:1") + agent->sessionCount() >= 3; }));
    ASSERT_TRUE(agent->pumpUntil([&] { return agent->sessionCount() == 3; }));
    std::vector<std::string> ids;
    for (const auto& e : agent->events)
        if (e.rfind("onIncomingCall:", 0) == 0)
            ids.push_back(e.substr(15));
    ASSERT_EQ(ids.size(), 3u);
    for (const auto& id : ids)
    {
        EXPECT_EQ(id.rfind("out:", 0), std::string::npos);
        EXPECT_EQ(agent->callPeer(id), "sip:mallory@127.0.0.1");
    }
    peer.send(agent->udpPort(), invite("call-4"));
    EXPECT_EQ(answerTo("call-4", 300), 486);

    // A caller that gives up while it rings: the call is cancelled, not ended
    // (the core counts it as missed).
    peer.send(agent->udpPort(), request("CANCEL", me, "call-2", peer.via()));
    ASSERT_TRUE(agent->pumpUntil([&] { return agent->sessionCount() == 2; }));
    agent->drain();
    int cancelled = 0;
    for (const auto& id : ids)
    {
        cancelled += agent->count("onCallCancelled:" + id);
        EXPECT_FALSE(agent->has("onCallEnded:" + id));
    }
    EXPECT_EQ(cancelled, 1);

    // The rest are refused at shutdown.
    agent->shutdown();
    ASSERT_TRUE(agent->pumpFor("onDumShutdown"));
    EXPECT_EQ(answerTo("call-1", 300), 480);
    EXPECT_EQ(answerTo("call-3", 300), 480);
    EXPECT_EQ(agent->sessionCount(), 0);
}

TEST_F(CallRulesTest, OperationsOnUnknownCallsDoNothing)
{
    agent->acceptCall("in:none");
    agent->rejectCall("in:none", 486);
    agent->hangup("out:none");
    EXPECT_FALSE(agent->holdCall("out:none"));
    EXPECT_FALSE(agent->resumeCall("out:none"));
    EXPECT_FALSE(agent->sendDtmf("out:none", 1));
    EXPECT_FALSE(agent->hasCall("out:none"));
    EXPECT_FALSE(agent->moveToConference("out:none"));
    // Without a voice channel the call cannot be placed.
    EXPECT_FALSE(agent->makeCall("out:1", "sip:bob@127.0.0.1:9", false));
    EXPECT_EQ(agent->events, (std::vector<std::string>{"onCallEvent:out:1:699"}));
}

} // namespace
