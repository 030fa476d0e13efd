// Agents registered at the fake SIP service (the service scripts/run.sh starts
// for the demo) call each other through it as through an operator's proxy:
// the call rings, is answered, carries tone both ways, is held and resumed
// from the far end and hung up by it; a ringing call is cancelled; refusals
// reach the caller as the failure their answer stands for; the service
// carries nothing to addresses that are none of its users'.

#include "tests/calls/CallSupport.h"
#include "tests/useragent/RawPeer.h"

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

constexpr double kAliceTone = 1000;
constexpr double kBobTone = 1500;

class ServiceCalls : public ::testing::Test
{
protected:
    static FakeSipService::Options options()
    {
        FakeSipService::Options o;
        o.realm = "vemvox.test";
        o.users = {{"alice", "secret"}, {"bob", "secret"}, {"carol", "secret"}};
        return o;
    }

    void registerAll(std::initializer_list<Party*> parties)
    {
        for (Party* p : parties)
            p->agent->startRegistering();
        for (Party* p : parties)
            ASSERT_TRUE(p->agent->pumpFor("onRegisterSuccess")) << p->aor;
    }

    // The caller dials the callee, who rings (180); the callee's id of the call.
    std::string ring(Party& caller, Party& callee, const std::string& callId)
    {
        RecordingAgent& a = *caller.agent;
        RecordingAgent& b = *callee.agent;
        EXPECT_TRUE(a.makeCall(callId, callee.aor, false));
        EXPECT_TRUE(pumpAll({&a, &b}, [&] { return !callee.incomingCallId().empty(); }));
        std::string id = callee.incomingCallId();
        b.sendProvisional(id, 180);
        EXPECT_TRUE(pumpAll({&a, &b}, [&] { return a.has("onCallProgress:" + callId + ":0"); }));
        return id;
    }

    TlsFolderScope tls;
    TempDir dir;
    FakeSipService service{options()};
};

TEST_F(ServiceCalls, RingAnswerToneHoldFromTheFarEndAndItsHangUp)
{
    Party alice(dir, "alice", service.uri(), kAliceTone);
    Party bob(dir, "bob", service.uri(), kBobTone);
    registerAll({&alice, &bob});
    RecordingAgent& a = *alice.agent;
    RecordingAgent& b = *bob.agent;

    const std::string id = ring(alice, bob, "out:1");
    ASSERT_FALSE(id.empty());
    b.acceptCall(id);
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return a.has("onCallAccepted:out:1"); }));
    EXPECT_TRUE(waitForTone(bob.speaker, kAliceTone, 15));
    EXPECT_TRUE(waitForTone(alice.speaker, kBobTone, 15));

    // The callee's re-INVITEs and BYE follow the route the service recorded.
    ASSERT_TRUE(b.holdCall(id));
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return a.has("onCallHeld:out:1") && b.has("onCallAccepted:" + id); }));
    ASSERT_TRUE(b.resumeCall(id));
    ASSERT_TRUE(
        pumpAll({&a, &b}, [&] { return a.has("onCallResumed:out:1") && b.count("onCallAccepted:" + id) == 2; }));
    const int heard = toneBlocks(readGrowingWav(alice.speaker), kBobTone);
    EXPECT_TRUE(waitForTone(alice.speaker, kBobTone, heard + 15)) << "the tone again after the resume";

    b.hangup(id);
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return b.has("onCallToReady:" + id) && a.has("onCallEnded:out:1"); }));
    EXPECT_EQ(a.sessionCount(), 0);
    EXPECT_EQ(b.sessionCount(), 0);

    // Everything within the dialog passed the service: the call's INVITE and
    // both re-INVITEs were answered through it, and it saw their ACKs and the
    // BYE.
    EXPECT_EQ(service.callAnswers(), (std::vector<int>{200, 200, 200}));
    EXPECT_EQ(service.requests("BYE").size(), 1u);
    EXPECT_GE(service.requests("ACK").size(), 3u);
    int reinvites = 0;
    for (const auto& r : service.requests("INVITE"))
        reinvites += !r.to().param("tag").empty();
    EXPECT_EQ(reinvites, 2);
}

TEST_F(ServiceCalls, CallerHangsUpWhileItRings)
{
    Party alice(dir, "alice", service.uri(), kAliceTone);
    Party bob(dir, "bob", service.uri(), kBobTone);
    registerAll({&alice, &bob});
    RecordingAgent& a = *alice.agent;
    RecordingAgent& b = *bob.agent;

    const std::string id = ring(alice, bob, "out:1");
    ASSERT_FALSE(id.empty());
    a.hangup("out:1");
    // The callee hears of a cancelled call (a missed one for the core), not of one ended.
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return a.has("onCallCancelled:out:1") && b.has("onCallCancelled:" + id); }));
    EXPECT_FALSE(b.has("onCallEnded:" + id));
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return a.sessionCount() == 0 && b.sessionCount() == 0; }));
    EXPECT_EQ(service.callAnswers(), std::vector<int>{487});
    EXPECT_EQ(service.requests("CANCEL").size(), 1u);
}

TEST_F(ServiceCalls, RefusalsReachTheCallerAsTheirFailure)
{
    Party alice(dir, "alice", service.uri(), kAliceTone);
    Party bob(dir, "bob", service.uri(), kBobTone);
    registerAll({&alice, &bob});
    RecordingAgent& a = *alice.agent;
    RecordingAgent& b = *bob.agent;

    struct Case
    {
        const char* name;
        std::string target;
        int bobAnswers; // 0: bob is not reached
        int service;    // the final answer the service saw or gave
        int failure;    // what the caller's agent reports
    };
    const Case cases[] = {
        {"an account that is not signed in", "sip:carol@vemvox.test", 0, 480, 680},
        {"a name nobody has", "sip:nobody@vemvox.test", 0, 404, 604},
        {"the callee is busy", bob.aor, 486, 486, 686},
        {"the callee is not available", bob.aor, 480, 480, 680},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string callId = "out:" + std::to_string(++n);
        const std::size_t rung = [&] {
            std::size_t k = 0;
            for (const auto& e : b.events)
                k += e.rfind("onIncomingCall:", 0) == 0;
            return k;
        }();
        ASSERT_TRUE(a.makeCall(callId, c.target, false)) << c.name;
        if (c.bobAnswers)
        {
            ASSERT_TRUE(pumpAll({&a, &b}, [&] { return !bob.incomingCallId(static_cast<int>(rung) + 1).empty(); }))
                << c.name;
            b.rejectCall(bob.incomingCallId(static_cast<int>(rung) + 1), c.bobAnswers);
        }
        const std::string failed = "onCallFailed:" + callId + ":" + std::to_string(c.failure);
        EXPECT_TRUE(pumpAll({&a, &b}, [&] { return a.has(failed); })) << c.name;
        ASSERT_FALSE(service.callAnswers().empty());
        EXPECT_EQ(service.callAnswers().back(), c.service) << c.name;
        ASSERT_TRUE(pumpAll({&a, &b}, [&] { return a.sessionCount() == 0 && b.sessionCount() == 0; })) << c.name;
    }
}

// Requests that would make the service a relay to anybody's address are
// refused there, and nothing reaches that address.
TEST_F(ServiceCalls, NothingIsCarriedToAddressesThatAreNoUsers)
{
    RawPeer sender, stranger;
    struct Case
    {
        const char* name;
        std::string request;
    };
    const std::string strangerUri = "sip:x@127.0.0.1:" + std::to_string(stranger.port());
    auto request = [&](const std::string& method, const std::string& uri, const std::string& callId,
                       const std::string& toTag) {
        return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + sender.via() + ";branch=z9hG4bK" + callId +
               "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@vemvox.test>;tag=1\r\nTo: <" + uri + ">" + toTag +
               "\r\nCall-ID: " + callId + "\r\nCSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n";
    };
    const Case cases[] = {
        {"a BYE within a dialog", request("BYE", strangerUri, "bye-1", ";tag=2")},
        {"an INFO within a dialog", request("INFO", strangerUri, "info-1", ";tag=2")},
        {"an INVITE to an address of no user", request("INVITE", strangerUri, "invite-1", "")},
    };
    for (const Case& c : cases)
        sender.send(service.port(), c.request);
    ASSERT_TRUE(waitFor([&] {
        sender.collect();
        return sender.answers.size() == std::size(cases);
    }));
    for (const Case& c : cases)
    {
        const std::string callId = RawPeer::headerOf(c.request, "Call-ID");
        EXPECT_GE(sender.answers[callId], 400) << c.name;
    }
    stranger.collect();
    EXPECT_TRUE(stranger.requests.empty()) << stranger.requests.front();
}

} // namespace
