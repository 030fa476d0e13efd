// Instant messages: between two agents through the fake service (in order,
// whole, UTF-8), failures reported with their text, what the agent refuses to
// send, and what it answers to MESSAGEs sent straight to its port.

#include "tests/useragent/AgentSupport.h"
#include "tests/useragent/RawPeer.h"

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

// Runs agents against a fake SIP service inside the test and compares their recorded callbacks, as
// exact strings, with what was sent. registered() signs an agent in, and pumpBoth() drives two
// agents in turn, since neither makes progress unless its process() is called. The last test goes
// round the service and sends raw requests to the agent's port, matching each answer to its
// request by id.
const std::string kAlice = "sip:alice@vemvox.test";
const std::string kBob = "sip:bob@vemvox.test";

class MessagesTest : public ::testing::Test
{
protected:
    MessagesTest() : service(options()) {}

    // Static, because the constructor calls it to initialise service, before the fixture is
    // complete.
    static FakeSipService::Options options()
    {
        FakeSipService::Options o;
        o.users = {{"alice", "secret"}, {"bob", "secret"}};
        return o;
    }

    std::unique_ptr<RecordingAgent> registered(const std::string& user)
    {
        auto a = RecordingAgent::forService(service, user, "secret");
        a->startRegistering();
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        // After a failed sign-in the caller still gets the agent, and the test goes on.
        EXPECT_TRUE(a->pumpFor("onRegisterSuccess"));
        return a;
    }

    // Checks the condition first, so it returns true at once if there is nothing to wait for, and
    // false once the deadline has passed.
    bool pumpBoth(RecordingAgent& a, RecordingAgent& b, const std::function<bool()>& done, int ms = 30000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // The wait is on a alone and kept short, so that work arriving for b is picked up in
            // the next round.
            if (!a.hasPendingWork() && !b.hasPendingWork())
                a.waitForWork(5);
            a.process();
            b.process();
        }
        return true;
    }

    static std::vector<std::string> received(const RecordingAgent& a)
    {
        std::vector<std::string> out;
        for (const auto& e : a.events)
            if (e.rfind("onMessageReceived:", 0) == 0)
                out.push_back(e);
        return out;
    }

    TlsFolderScope tls;
    FakeSipService service;
};

TEST_F(MessagesTest, MessagesArriveThroughTheServiceInOrderAndWhole)
{
    auto alice = registered("alice");
    auto bob = registered("bob");
    std::vector<std::string> texts;
    // The texts hold characters of two, three and four bytes. The final e of the word is written
    // as \x65 because a plain e after \x9F would be read as another hex digit.
    for (int i = 0; i < 20; ++i)
        texts.push_back(std::to_string(i) + " gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x98\x80 & <b>");
    // Large enough to go over TCP both ways, with multi-byte characters
    // across every boundary the transports might cut at.
    std::string big;
    // Each round adds 3 + 4 + 1 = 8 bytes, so the loop ends at exactly 50000; the single x keeps
    // the pattern from being made of multi-byte characters only.
    while (big.size() < 50000)
        big += "\xE2\x82\xAC\xF0\x9F\x98\x80x";
    texts.push_back(big);
    texts.push_back("line one\r\nline two\ttabbed");
    // Taken after signing in, so that usages which already exist are not counted as the
    // conversation's.
    const std::size_t usages = alice->stack().usageCount();
    for (const auto& t : texts)
        alice->sendMessage(kBob, t);
    // One pager usage for the conversation.
    EXPECT_EQ(alice->stack().usageCount(), usages + 1);
    // 22 messages in all: the 20 numbered ones, the big one and the one with line breaks.
    ASSERT_TRUE(pumpBoth(*alice, *bob, [&] { return received(*bob).size() == texts.size(); }));
    const auto got = received(*bob);
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(got[i], "onMessageReceived:" + kAlice + ":" + texts[i]) << i;
    // Bob's callback can come before the service has recorded his answer, so both agents are
    // pumped on until the counts agree.
    ASSERT_TRUE(pumpBoth(*alice, *bob, [&] { return service.messageAnswers().size() == texts.size(); }));
    EXPECT_FALSE(alice->has("onMessageFailed:" + kBob));
}

TEST_F(MessagesTest, RefusedMessagesAreReportedWithTheirText)
{
    auto alice = registered("alice");
    // Applies to one message only: the first gets the 480, and the two after it get the service's
    // own 404.
    service.failNextMessages(480);
    alice->sendMessage(kBob, "first \xE2\x82\xAC");
    alice->sendMessage(kBob, "second");
    // Bob has not signed in: the service does not know where he is.
    alice->sendMessage("sip:nobody@vemvox.test", "third");
    ASSERT_TRUE(alice->pumpFor("onMessageFailed:sip:nobody@vemvox.test:third"));
    ASSERT_TRUE(alice->pumpFor("onMessageFailed:" + kBob + ":second"));
    // Not pumped for: by the time the second message to Bob has failed, the first must have been
    // reported.
    EXPECT_TRUE(alice->has("onMessageFailed:" + kBob + ":first \xE2\x82\xAC"));
    EXPECT_EQ(service.messageAnswers(), (std::vector<int>{480, 404, 404}));
}

TEST_F(MessagesTest, WhatCannotBeSentFailsAtOnceWithTheWholeText)
{
    auto alice = RecordingAgent::forService(service, "alice", "secret");
    // 65536 bytes, over what the agent accepts, while the 50000 of the big message above are still
    // sent.
    const std::string huge(64 * 1024, 'x');
    alice->sendMessage(kBob, "");
    alice->sendMessage(kBob, huge);
    alice->sendMessage("not a target", "hello");
    // Compared without pumping, so the failures must be reported from within sendMessage itself.
    // For the empty text the callback ends after the target.
    EXPECT_EQ(alice->events, (std::vector<std::string>{"onMessageFailed:" + kBob, "onMessageFailed:" + kBob + ":" + huge,
                                                       "onMessageFailed:not a target:hello"}));
    // Gives anything wrongly queued the chance to go out before the service is asked what it
    // received.
    alice->drain();
    EXPECT_TRUE(service.requests("MESSAGE").empty());
}

// MESSAGEs sent straight to the agent's port: only the service's address is
// believed; for the rest the answers name the problem.
TEST_F(MessagesTest, MessagesFromOutsideAreAnsweredAsTheySay)
{
    auto alice = RecordingAgent::forService(service, "alice", "secret");
    const std::string me = "sip:alice@vemvox.test";
    struct Case
    {
        const char* name;
        const char* from;      // local address the peer sends from
        std::string extra;
        std::string body;
        // Empty in all rows but one, which addresses the message to Bob and gets a 404 from
        // Alice's agent.
        std::string to;
        int answer;
        std::string reported;  // the callback, empty for none
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "127.0.0.1", "Content-Type: text/plain\r\n", "hi", "", 200,
         "onMessageReceived:sip:mallory@127.0.0.1:hi"},
        {"asserted sender", "127.0.0.1",
         "Content-Type: text/plain;charset=UTF-8\r\nP-Asserted-Identity: <sip:bob@vemvox.test>\r\n", "yo", "", 200,
         "onMessageReceived:" + kBob + ":yo"},
        {"control characters", "127.0.0.1", "Content-Type: text/plain\r\n", std::string("a\x1b[2Jb\0c\x07", 9), "",
         200, "onMessageReceived:sip:mallory@127.0.0.1:a" + r + "[2Jb" + r + "c" + r},
        {"bad bytes", "127.0.0.1", "Content-Type: text/plain\r\n", "x\xC3(y", "", 200,
         "onMessageReceived:sip:mallory@127.0.0.1:x" + r + "(y"},
        {"not from the service", "127.0.0.2", "Content-Type: text/plain\r\nP-Asserted-Identity: <sip:bob@vemvox.test>\r\n",
         "hi", "", 403, ""},
        {"for another user", "127.0.0.1", "Content-Type: text/plain\r\n", "hi", "sip:bob@vemvox.test", 404, ""},
        {"empty", "127.0.0.1", "Content-Type: text/plain\r\n", "", "", 488, ""},
        {"no body", "127.0.0.1", "", "", "", 488, ""},
        {"html", "127.0.0.1", "Content-Type: text/html\r\n", "<b>hi</b>", "", 415, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RawPeer peer(c.from);
        alice->events.clear();
        const std::string callId = std::string("msg-") + c.name;
        std::string id = callId;
        // The id goes into the request and is the key of its answer, so spaces are replaced:
        // "asserted sender" becomes msg-asserted-sender.
        for (char& ch : id)
            if (ch == ' ')
                ch = '-';
        peer.send(alice->udpPort(), request("MESSAGE", me, id, peer.via(), c.extra, c.body, c.to));
        ASSERT_TRUE(alice->pumpUntil([&] {
            peer.collect();
            // Provisional answers below 200 do not end the wait, and an id without an answer yet
            // reads as 0.
            return peer.answers[id] >= 200;
        }));
        EXPECT_EQ(peer.answers[id], c.answer);
        alice->drain();
        // gtest evaluates the streamed front() only when the check fails, which is when there is
        // an event to show.
        if (c.reported.empty())
            EXPECT_TRUE(alice->events.empty()) << alice->events.front();
        else
            EXPECT_EQ(alice->events, std::vector<std::string>{c.reported});
    }
}

} // namespace
