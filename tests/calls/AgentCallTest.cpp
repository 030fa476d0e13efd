// Two (or three) agents registered at kamailio call each other with the file
// sound device: a tone goes in at one end and is looked for in what the other
// end plays, both ways, for each voice codec; hold and resume both ways, RFC
// 4733 digits, a three-way conference.

#include "tests/calls/CallSupport.h"

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

constexpr double kAliceTone = 1000;
constexpr double kBobTone = 1500;
constexpr double kCarolTone = 700;

class KamailioCalls : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(proxy.started()); }

    void registerAll(std::initializer_list<Party*> parties)
    {
        for (Party* p : parties)
            p->agent->startRegistering();
        for (Party* p : parties)
            ASSERT_TRUE(p->agent->pumpFor("onRegisterSuccess")) << p->aor;
    }

    // alice calls bob; returns bob's id for the call.
    std::string connect(Party& caller, Party& callee, const std::string& callId, bool conference = false)
    {
        RecordingAgent& a = *caller.agent;
        RecordingAgent& b = *callee.agent;
        int before = 0;
        for (const auto& e : b.events)
            before += e.rfind("onIncomingCall:", 0) == 0;
        EXPECT_TRUE(a.makeCall(callId, callee.aor, conference));
        EXPECT_TRUE(pumpAll({&a, &b}, [&] { return !callee.incomingCallId(before + 1).empty(); }));
        std::string id = callee.incomingCallId(before + 1);
        EXPECT_EQ(id.rfind("out:", 0), std::string::npos) << id;
        b.sendProvisional(id, 180);
        EXPECT_TRUE(pumpAll({&a, &b}, [&] { return a.has("onCallProgress:" + callId + ":0"); }));
        b.acceptCall(id);
        EXPECT_TRUE(pumpAll({&a, &b}, [&] { return a.has("onCallAccepted:" + callId); }));
        EXPECT_TRUE(a.has("onCallInitiated:" + callId));
        return id;
    }

    TlsFolderScope tls;
    TempDir dir;
    CallProxy proxy;
};

class AgentCall : public KamailioCalls, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(AgentCall, ToneBothWaysHoldResumeDigitsAndHangUp)
{
    const std::string codec = GetParam();
    Party alice(dir, "alice", proxy.uri(), kAliceTone, codec);
    Party bob(dir, "bob", proxy.uri(), kBobTone, codec);
    registerAll({&alice, &bob});
    RecordingAgent& a = *alice.agent;
    RecordingAgent& b = *bob.agent;

    std::string id = connect(alice, bob, "out:1");
    ASSERT_FALSE(id.empty());
    ASSERT_NE(alice.channel(), nullptr);
    ASSERT_NE(bob.channel(), nullptr);
    EXPECT_EQ(alice.channel()->currentSendCodec().name, codec);
    EXPECT_EQ(bob.channel()->currentSendCodec().name, codec);
    EXPECT_TRUE(waitForTone(bob.speaker, kAliceTone, 15)) << codec;
    EXPECT_TRUE(waitForTone(alice.speaker, kBobTone, 15)) << codec;

    // Digits go out of band and arrive as events.
    EXPECT_TRUE(a.sendDtmf("out:1", 7));
    vx::voice::DtmfEvent e;
    ASSERT_TRUE(waitFor([&] { return bob.media->engine().receivedDtmf(bob.channel()->channelNumber(), e); }));
    EXPECT_EQ(e.event, 7);
    EXPECT_FALSE(e.inBand);
    EXPECT_FALSE(a.sendDtmf("out:nothing", 7));

    // Alice holds and resumes, then Bob does.
    ASSERT_TRUE(a.holdCall("out:1"));
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return b.has("onCallHeld:" + id) && a.count("onCallAccepted:out:1") == 2; }));
    EXPECT_FALSE(a.holdCall("out:1"));
    EXPECT_FALSE(a.sendDtmf("out:1", 1)) << "nothing goes out on hold";
    ASSERT_TRUE(a.resumeCall("out:1"));
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return b.has("onCallResumed:" + id) && a.count("onCallAccepted:out:1") == 3; }));
    int heard = toneBlocks(readGrowingWav(bob.speaker), kAliceTone);
    EXPECT_TRUE(waitForTone(bob.speaker, kAliceTone, heard + 15)) << "the tone again after the resume";

    ASSERT_TRUE(b.holdCall(id));
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return a.has("onCallHeld:out:1") && b.has("onCallAccepted:" + id); }));
    ASSERT_TRUE(b.resumeCall(id));
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return a.has("onCallResumed:out:1") && b.count("onCallAccepted:" + id) == 2; }));
    heard = toneBlocks(readGrowingWav(alice.speaker), kBobTone);
    EXPECT_TRUE(waitForTone(alice.speaker, kBobTone, heard + 15));

    a.hangup("out:1");
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return a.has("onCallToReady:out:1") && b.has("onCallEnded:" + id); }));
    EXPECT_FALSE(a.hasCall("out:1"));
    EXPECT_EQ(a.sessionCount(), 0);
    EXPECT_EQ(b.sessionCount(), 0);
    EXPECT_EQ(alice.media->channels().size(), 0u);
    EXPECT_EQ(bob.media->channels().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AgentCall, ::testing::Values("opus", "G722", "PCMU", "GSM"));

// Alice calls Bob and Carol into her conference: each of them hears the other
// through her mix (she herself is silent).
TEST_F(KamailioCalls, ThreeWayConference)
{
    Party alice(dir, "alice", proxy.uri(), 0);
    Party bob(dir, "bob", proxy.uri(), kBobTone);
    Party carol(dir, "carol", proxy.uri(), kCarolTone);
    registerAll({&alice, &bob, &carol});
    RecordingAgent& a = *alice.agent;
    std::string toBob = connect(alice, bob, "out:1", true);
    std::string toCarol = connect(alice, carol, "out:2", true);
    ASSERT_FALSE(toBob.empty());
    ASSERT_FALSE(toCarol.empty());
    EXPECT_EQ(a.sessionCount(), 2);
    EXPECT_TRUE(waitForTone(carol.speaker, kBobTone, 15));
    EXPECT_TRUE(waitForTone(bob.speaker, kCarolTone, 15));

    a.hangupAll();
    ASSERT_TRUE(pumpAll({&a, bob.agent.get(), carol.agent.get()}, [&] {
        return a.has("onCallToReady:out:1") && a.has("onCallToReady:out:2") && bob.agent->has("onCallEnded:" + toBob) &&
               carol.agent->has("onCallEnded:" + toCarol);
    }));
    EXPECT_EQ(a.sessionCount(), 0);
}

// A call is recorded whole: the recording the agent starts runs until it is
// stopped, and the file device's speaker file goes on where it was, though
// holding and resuming the call closes and opens the sound device.
TEST_F(KamailioCalls, RecordingsHoldTheWholeCallAcrossHoldAndResume)
{
    Party alice(dir, "alice", proxy.uri(), 0, "PCMU");
    Party bob(dir, "bob", proxy.uri(), kBobTone, "PCMU");
    registerAll({&alice, &bob});
    RecordingAgent& a = *alice.agent;
    RecordingAgent& b = *bob.agent;
    std::string id = connect(alice, bob, "out:1");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(waitForTone(alice.speaker, kBobTone, 15));

    const std::string file = dir.path() + "/call.wav";
    const int heardBefore = toneBlocks(readGrowingWav(alice.speaker), kBobTone);
    ASSERT_EQ(a.startCallRecording(file), 0);
    // A long stretch before the hold, a short one after the resume.
    ASSERT_TRUE(waitForTone(alice.speaker, kBobTone, heardBefore + 100));
    ASSERT_TRUE(a.holdCall("out:1"));
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return b.has("onCallHeld:" + id) && a.count("onCallAccepted:out:1") == 2; }));
    const Wav atHold = readGrowingWav(alice.speaker);
    const int heardAtHold = toneBlocks(atHold, kBobTone);
    ASSERT_TRUE(a.resumeCall("out:1"));
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return b.has("onCallResumed:" + id) && a.count("onCallAccepted:out:1") == 3; }));
    // Once the device is open again and has played half a second more, the
    // speaker's file still holds what it played before the hold.
    std::size_t reopened = 0;
    ASSERT_TRUE(waitFor([&] { return (reopened = readGrowingWav(alice.speaker).samples.size()) != atHold.samples.size(); }));
    ASSERT_TRUE(waitFor([&] { return readGrowingWav(alice.speaker).samples.size() >= reopened + 24000; }));
    EXPECT_GE(toneBlocks(readGrowingWav(alice.speaker), kBobTone), heardAtHold) << "the speaker's file began afresh";
    ASSERT_TRUE(waitForTone(alice.speaker, kBobTone, heardAtHold + 25));
    ASSERT_EQ(a.stopCallRecording(), 0);
    const int heard = toneBlocks(readGrowingWav(alice.speaker), kBobTone) - heardBefore;

    const Wav recorded = readWav(file);
    EXPECT_EQ(recorded.rate, 8000);
    // What Alice heard while recording is in the file (the coding loses a little).
    EXPECT_GE(toneBlocks(recorded, kBobTone, 0.5), std::max(heard, 125) * 8 / 10) << "heard " << heard;

    a.hangup("out:1");
    ASSERT_TRUE(pumpAll({&a, &b}, [&] { return a.has("onCallToReady:out:1") && b.has("onCallEnded:" + id); }));
}

} // namespace
