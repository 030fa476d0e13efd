// Calls against SIPp playing the far end: each scenario checks what the agent
// sends (SIPp fails on anything else), each test what the agent reports.

#include "tests/calls/CallSupport.h"
#include "base/Clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

// What the agent reported, less the once-a-second statistics.
std::vector<std::string> reported(const RecordingAgent& a)
{
    std::vector<std::string> out;
    for (const auto& e : a.events)
        if (e.rfind("onCallStatistics:", 0) != 0)
            out.push_back(e);
    return out;
}

class SippCall : public ::testing::Test
{
protected:
    std::unique_ptr<Party> party(const std::string& codec = "PCMU")
    {
        return std::make_unique<Party>(dir, "alice", std::string(), 1000, codec);
    }

    TlsFolderScope tls;
    TempDir dir;
};

struct Refusal
{
    const char* name;
    const char* code;
    const char* reason;
    const char* header;
    int failure;
};

class SippRefusal : public SippCall, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(SippRefusal, FinalAnswerBecomesTheCallFailure)
{
    const Refusal& c = GetParam();
    SippPeer sipp("call_refuse.xml", {{"code", c.code}, {"reason", c.reason}, {"header", c.header}});
    ASSERT_TRUE(sipp.started()) << sipp.log();
    auto alice = party();
    RecordingAgent& a = *alice->agent;
    ASSERT_TRUE(a.makeCall("out:1", sipp.uri(), false));
    const std::string failed = "onCallFailed:out:1:" + std::to_string(c.failure);
    ASSERT_TRUE(a.pumpFor(failed)) << sipp.log();
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    a.drain();
    EXPECT_EQ(reported(a), (std::vector<std::string>{"onSessionCountChanged:out:1:0", failed,
                                                  "onSessionCountChanged:out:1:0"}));
    EXPECT_EQ(a.sessionCount(), 0);
    EXPECT_TRUE(alice->media->channels().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sipp, SippRefusal,
    ::testing::Values(Refusal{"ForbiddenWithWarning", "403", "Forbidden", "Warning: 399 127.0.0.1 \"Blocked\"", 399},
                      Refusal{"Forbidden", "403", "Forbidden", "X-Reason: none", 603},
                      Refusal{"NoMatchingSubscriber", "404", "No matching subscriber", "X-Reason: none", 604},
                      Refusal{"NotFound", "404", "Not Found", "X-Reason: none", 680},
                      Refusal{"Timeout", "408", "Request Timeout", "X-Reason: none", 608},
                      Refusal{"Unavailable", "480", "Temporarily Unavailable", "X-Reason: none", 680},
                      Refusal{"Busy", "486", "Busy Here", "X-Reason: none", 686},
                      Refusal{"ServerError", "500", "Server Error", "X-Reason: none", 699},
                      Refusal{"Redirect", "302", "Moved Temporarily", "Contact: <sip:elsewhere@127.0.0.1:9>", 699},
                      Refusal{"Decline", "603", "Decline", "X-Reason: none", 699}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

struct EarlyMedia
{
    const char* name;
    const char* tag183; // the 183's To tag; empty: a 183 outside any dialog
    std::vector<std::string> reported;
};

class SippEarlyMedia : public SippCall, public ::testing::WithParamInterface<EarlyMedia>
{
};

TEST_P(SippEarlyMedia, EarlyAnswerPointsTheVoiceChannelBeforeTheCallIsAnswered)
{
    const EarlyMedia& c = GetParam();
    const int mport = 40000 + (::getpid() % 1000) * 2;
    SippPeer sipp("call_early_media.xml", {{"mport", std::to_string(mport)}, {"tag183", c.tag183}, {"pause", "1000"}});
    ASSERT_TRUE(sipp.started()) << sipp.log();
    auto alice = party();
    RecordingAgent& a = *alice->agent;
    ASSERT_TRUE(a.makeCall("out:1", sipp.uri(), false));
    // The early answer already points the voice channel at the callee, before
    // the 200 (a second later) does.
    auto endpointPort = [&] {
        std::string address;
        int port = 0;
        alice->channel()->sendEndpoint(address, port);
        return port;
    };
    ASSERT_TRUE(a.pumpUntil([&] { return endpointPort() == mport || a.has("onCallAccepted:out:1"); })) << sipp.log();
    EXPECT_FALSE(a.has("onCallAccepted:out:1"));
    EXPECT_EQ(endpointPort(), mport);
    EXPECT_EQ(alice->channel()->currentSendCodec().name, "PCMU");
    ASSERT_TRUE(a.pumpFor("onCallAccepted:out:1")) << sipp.log();
    a.hangup("out:1");
    ASSERT_TRUE(a.pumpFor("onCallToReady:out:1")) << sipp.log();
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    EXPECT_EQ(reported(a), c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Sipp, SippEarlyMedia,
    ::testing::Values(EarlyMedia{"InTheDialog", ";tag=[pid]SIPpTag01",
                                 {"onSessionCountChanged:out:1:0", "onCallInitiated:out:1", "onCallProgress:out:1:1",
                                  "onCallAccepted:out:1", "onCallToReady:out:1", "onSessionCountChanged:out:1:0"}},
                      // Without a To tag there is no dialog yet: the 200 makes it.
                      EarlyMedia{"WithoutAToTag", "",
                                 {"onSessionCountChanged:out:1:0", "onCallInitiated:out:1", "onCallAccepted:out:1",
                                  "onCallToReady:out:1", "onSessionCountChanged:out:1:0"}}),
    [](const ::testing::TestParamInfo<EarlyMedia>& info) { return std::string(info.param.name); });

TEST_F(SippCall, CancelWhileRingingEndsWith487)
{
    SippPeer sipp("call_cancel.xml", {{"final", "487"}, {"body", "Content-Length: 0\n"}, {"tail", ""}});
    ASSERT_TRUE(sipp.started()) << sipp.log();
    auto alice = party();
    RecordingAgent& a = *alice->agent;
    ASSERT_TRUE(a.makeCall("out:1", sipp.uri(), false));
    ASSERT_TRUE(a.pumpFor("onCallProgress:out:1:0")) << sipp.log();
    a.hangup("out:1");
    ASSERT_TRUE(a.pumpFor("onCallCancelled:out:1")) << sipp.log();
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    EXPECT_FALSE(a.hasCall("out:1"));
    EXPECT_TRUE(alice->media->channels().empty());
}

TEST_F(SippCall, AnswerCrossingTheCancelIsAcknowledgedAndEnded)
{
    const std::string sdp = "Content-Type: application/sdp\nContent-Length: [len]\n\nv=0\no=- 1 1 IN IP4 127.0.0.1\n"
                            "s=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 40998 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    const std::string tail = "<recv request=\"BYE\" timeout=\"20000\" />\n<send><![CDATA[\n"
                             "SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
                             "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n";
    SippPeer sipp("call_cancel.xml", {{"final", "200"}, {"body", sdp}, {"tail", tail}});
    ASSERT_TRUE(sipp.started()) << sipp.log();
    auto alice = party();
    RecordingAgent& a = *alice->agent;
    ASSERT_TRUE(a.makeCall("out:1", sipp.uri(), false));
    ASSERT_TRUE(a.pumpFor("onCallProgress:out:1:0")) << sipp.log();
    a.hangup("out:1");
    ASSERT_TRUE(a.pumpUntil([&] { return a.has("onSessionCountChanged:out:1:0") && a.count("onSessionCountChanged:out:1:0") == 2; }))
        << sipp.log();
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    EXPECT_FALSE(a.has("onCallAccepted:out:1")) << "the call was given up; its late answer is not reported";
    EXPECT_TRUE(alice->media->channels().empty());
}

TEST_F(SippCall, ReInvitesForHoldANewCodecListAndWithoutAnOfferAreAnswered)
{
    auto alice = party(std::string());
    RecordingAgent& a = *alice->agent;
    const int mport = 41000 + (::getpid() % 1000) * 2;
    SippPeer sipp("call_reinvite_uac.xml", {{"mport", std::to_string(mport)}},
                  "127.0.0.1:" + std::to_string(a.udpPort()));
    ASSERT_TRUE(sipp.started()) << sipp.log();
    ASSERT_TRUE(a.pumpUntil([&] { return !alice->incomingCallId().empty(); })) << sipp.log();
    const std::string id = alice->incomingCallId();
    a.sendProvisional(id, 180);
    a.acceptCall(id);
    ASSERT_TRUE(a.pumpFor("onCallHeld:" + id)) << sipp.log();
    std::string codec, codecFromAck;
    ASSERT_TRUE(a.pumpUntil([&] {
        if (a.has("onCallResumed:" + id) && codec.empty() && alice->channel())
            codec = alice->channel()->currentSendCodec().name;
        if (a.has("onCallAccepted:" + id) && codecFromAck.empty() && alice->channel())
            codecFromAck = alice->channel()->currentSendCodec().name;
        return a.has("onCallEnded:" + id);
    })) << sipp.log();
    EXPECT_EQ(codec, "GSM");
    EXPECT_EQ(codecFromAck, "PCMU") << "the answer in the ACK was applied";
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    EXPECT_EQ(reported(a), (std::vector<std::string>{"onIncomingCall:" + id, "onCallHeld:" + id, "onCallResumed:" + id,
                                                     "onCallAccepted:" + id, "onCallEnded:" + id,
                                                     "onSessionCountChanged:" + id + ":0"}));
}

} // namespace

namespace {

class SippDialog : public SippCall
{
protected:
    // alice calls SIPp and the call comes up.
    void up(SippPeer& sipp, Party& alice)
    {
        RecordingAgent& a = *alice.agent;
        ASSERT_TRUE(a.makeCall("out:1", sipp.uri(), false));
        ASSERT_TRUE(a.pumpFor("onCallAccepted:out:1")) << sipp.log();
    }
};

TEST_F(SippDialog, GlareIsRefusedWith491AndTheHoldIsOfferedAgain)
{
    SippPeer sipp("call_glare.xml", {});
    ASSERT_TRUE(sipp.started()) << sipp.log();
    auto alice = party();
    RecordingAgent& a = *alice->agent;
    up(sipp, *alice);
    ASSERT_TRUE(a.holdCall("out:1"));
    // The hold goes through on the second try, 2.1 to 4 s after the 491.
    ASSERT_TRUE(a.pumpFor("onCallAccepted:out:1", 2, 20000)) << sipp.log();
    EXPECT_FALSE(a.has("onCallRejected:out:1"));
    EXPECT_FALSE(a.has("onCallHeld:out:1")) << "the peer's crossing hold was refused, not taken";
    a.hangup("out:1");
    ASSERT_TRUE(a.pumpFor("onCallToReady:out:1")) << sipp.log();
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
}

TEST_F(SippDialog, ByeWhileOurReInviteWaitsEndsTheCall)
{
    SippPeer sipp("call_bye_in_reinvite.xml", {});
    ASSERT_TRUE(sipp.started()) << sipp.log();
    auto alice = party();
    RecordingAgent& a = *alice->agent;
    up(sipp, *alice);
    ASSERT_TRUE(a.holdCall("out:1"));
    ASSERT_TRUE(a.pumpFor("onCallEnded:out:1")) << sipp.log();
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    a.drain();
    EXPECT_FALSE(a.has("onCallRejected:out:1"));
    EXPECT_FALSE(a.hasCall("out:1"));
    EXPECT_TRUE(alice->media->channels().empty());
}

} // namespace

namespace {

// What the engine sends, decoded by sox rather than by the engine itself: the
// far end of an early-media call is a plain UDP socket that keeps the PCMU
// payloads of the RTP packets arriving on it.
TEST_F(SippCall, SentPcmuDecodedBySoxCarriesTheTone)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    int mport = 0;
    for (int p = 42000 + (::getpid() % 1000) * 2; p < 62000 && !mport; p += 2)
    {
        sa.sin_port = htons(static_cast<uint16_t>(p));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
            mport = p;
    }
    ASSERT_NE(mport, 0);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    SippPeer sipp("call_early_media.xml",
                      {{"mport", std::to_string(mport)}, {"tag183", ";tag=[pid]SIPpTag01"}, {"pause", "300"}});
    ASSERT_TRUE(sipp.started()) << sipp.log();
    auto alice = party("PCMU");
    RecordingAgent& a = *alice->agent;
    ASSERT_TRUE(a.makeCall("out:1", sipp.uri(), false));
    ASSERT_TRUE(a.pumpFor("onCallAccepted:out:1")) << sipp.log();

    // Two seconds of payload type 0, in sequence order as they came.
    std::string ulaw;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ulaw.size() < 16000 && std::chrono::steady_clock::now() < until)
    {
        unsigned char packet[2048];
        ssize_t n = ::recv(fd, packet, sizeof packet, 0);
        a.process();
        if (n <= 12 || (packet[0] >> 6) != 2 || (packet[1] & 0x7f) != 0)
            continue;
        std::size_t header = 12 + 4 * (packet[0] & 0x0f);
        if (static_cast<std::size_t>(n) > header)
            ulaw.append(reinterpret_cast<char*>(packet) + header, static_cast<std::size_t>(n) - header);
    }
    ::close(fd);
    ASSERT_GE(ulaw.size(), 16000u);
    const std::string raw = dir.file("sent.ul");
    const std::string wav = dir.file("sent.wav");
    std::ofstream(raw, std::ios::binary) << ulaw;
    vxpeer::Subprocess sox({"/usr/bin/sox", "-t", "ul", "-r", "8000", "-c", "1", raw, "-b", "16", wav});
    ASSERT_EQ(sox.wait(20000), 0);
    Wav decoded = readWav(wav);
    EXPECT_EQ(decoded.rate, 8000);
    // The microphone's 1000 Hz tone, cut into 20 ms blocks: nearly all of them.
    EXPECT_GE(toneBlocks(decoded, 1000, 0.8), 80) << "of " << decoded.samples.size() / 160;

    a.hangup("out:1");
    ASSERT_TRUE(a.pumpFor("onCallToReady:out:1")) << sipp.log();
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
}

} // namespace

namespace {

TEST_F(SippDialog, ASecondAcceptingForkIsEndedAndTheFirstKept)
{
    SippPeer sipp("call_fork.xml", {});
    ASSERT_TRUE(sipp.started()) << sipp.log();
    auto alice = party();
    RecordingAgent& a = *alice->agent;
    up(sipp, *alice);
    // SIPp holds the first call once the second dialog has been ended.
    ASSERT_TRUE(a.pumpFor("onCallHeld:out:1")) << sipp.log();
    EXPECT_EQ(a.count("onCallAccepted:out:1"), 1);
    EXPECT_TRUE(a.hasCall("out:1"));
    a.hangup("out:1");
    ASSERT_TRUE(a.pumpFor("onCallToReady:out:1")) << sipp.log();
    EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
}

} // namespace

namespace {

// The once-a-second checks on the step clock: a call nobody answers reports
// its time-out each second after 60 s; a call that receives no RTP reports it
// after the RTP time-out.
TEST_F(SippCall, UnansweredCallTimesOutAndSilentCallIsReported)
{
    vx::ScopedFakeClock clock;
    {
        SippPeer sipp("call_cancel.xml", {{"final", "487"}, {"body", "Content-Length: 0\n"}, {"tail", ""}});
        ASSERT_TRUE(sipp.started()) << sipp.log();
        auto alice = party();
        RecordingAgent& a = *alice->agent;
        ASSERT_TRUE(a.makeCall("out:1", sipp.uri(), false));
        ASSERT_TRUE(a.pumpFor("onCallProgress:out:1:0")) << sipp.log();
        clock.advanceSecs(59);
        a.pumpUntil([&] { return false; }, 100);
        EXPECT_FALSE(a.has("onCallTimeout:out:1:1"));
        clock.advanceSecs(3);
        ASSERT_TRUE(a.pumpFor("onCallTimeout:out:1:1")) << "still calling";
        clock.advanceSecs(2);
        ASSERT_TRUE(a.pumpFor("onCallTimeout:out:1:1", 2)) << "repeated each second";
        a.hangup("out:1");
        ASSERT_TRUE(a.pumpFor("onCallCancelled:out:1")) << sipp.log();
        EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    }
    {
        const int mport = 43000 + (::getpid() % 1000) * 2;
        SippPeer sipp("call_early_media.xml",
                      {{"mport", std::to_string(mport)}, {"tag183", ";tag=[pid]SIPpTag01"}, {"pause", "300"}});
        ASSERT_TRUE(sipp.started()) << sipp.log();
        auto alice = party();
        RecordingAgent& a = *alice->agent;
        a.setRtpTimeout(10);
        ASSERT_TRUE(a.makeCall("out:2", sipp.uri(), false));
        ASSERT_TRUE(a.pumpFor("onCallAccepted:out:2")) << sipp.log();
        clock.advanceSecs(2);
        ASSERT_TRUE(a.pumpFor("onCallStatistics:out:2"));
        EXPECT_FALSE(a.has("onRtpTimeout:out:2"));
        clock.advanceSecs(12);
        ASSERT_TRUE(a.pumpFor("onRtpTimeout:out:2"));
        EXPECT_FALSE(a.has("onCallTimeout:out:2:0")) << "an answered call has no answer deadline";
        a.hangup("out:2");
        ASSERT_TRUE(a.pumpFor("onCallToReady:out:2")) << sipp.log();
        EXPECT_EQ(sipp.result(10000), 0) << sipp.log();
    }
}

} // namespace
