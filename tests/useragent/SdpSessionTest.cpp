// The SDP model over the stack's parser and printer, the SDP helpers and the
// voice session's offers and answers, over a voice channel that records what
// it is asked.

#include "tests/useragent/FakeAudioMediaFactory.h"
#include "velmar/useragent/session/AudioSession.h"
#include "velmar/useragent/session/SdpContentsHelper.h"

#include <gtest/gtest.h>

using namespace Velmar;

namespace {

// Ends every line with CRLF, the last one included, so results can be joined by plain
// concatenation, as in kHead + lines({...}).
std::string lines(std::initializer_list<const char*> l)
{
    std::string s;
    for (const char* x : l)
        s += std::string(x) + "\r\n";
    return s;
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion cannot return from a function
// with a result. After a failed parse the failure is recorded with the parser's message and the
// full text, and the caller goes on with an empty SdpContents.
SdpContents parsed(const std::string& text)
{
    std::string error;
    auto sdp = SdpContents::parse(text, &error);
    EXPECT_TRUE(sdp) << error << "\n" << text;
    return sdp ? *sdp : SdpContents();
}

const std::string kHead = lines({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0"});

// A voice channel whose engine knows PCMU, GSM and CN; it records every call.
class RecordingChannel : public IAudioMediaChannel
{
public:
    explicit RecordingChannel(int port) : port(port) {}
    void receivedRtp(const void*, int) override {}
    void receivedRtcp(const void*, int) override {}
    void sendDtmf(int event) override { log.push_back("dtmf:" + std::to_string(event)); }
    bool start() override
    {
        log.push_back("start");
        return true;
    }
    bool stop() override
    {
        log.push_back("stop");
        return true;
    }
    int listenPort() const override { return port; }
    std::string localAddress() const override { return "127.0.0.1"; }
    void stopListen() override {}
    bool startListen() override { return true; }
    void mute(bool) override {}
    bool rtcpStatistics(vx::voice::RtcpStatistics&) override { return false; }
    bool setRtcpCname(const std::string&) override { return true; }
    // Stops at the first codec the channel accepts, so one call adds at most one "codec:" entry,
    // and that entry shows which codec won.
    bool setSendCodecs(const std::list<Codec>& codecs) override
    {
        for (const auto& c : codecs)
            if (setSendCodec(c))
                return true;
        return false;
    }
    // A refused codec leaves no log entry. telephone-event is refused although buildCodecList
    // offers it, while CN is accepted, so CN handed over ahead of a voice codec would show up in
    // the log as the chosen one.
    bool setSendCodec(const Codec& c) override
    {
        for (const char* known : {"PCMU", "GSM", "CN"})
            if (sameCodecName(c.name, known) && c.rate == 8000)
            {
                log.push_back("codec:" + c.name);
                return true;
            }
        return false;
    }
    void setSendEndpoint(const std::string& address, int p, bool) override
    {
        log.push_back("endpoint:" + address + ":" + std::to_string(p));
    }
    void sendEndpoint(std::string&, int&) override {}
    Codec currentSendCodec() override { return Codec(); }
    void startPlayout() override {}
    void stopPlayout() override {}
    void startSend() override {}
    void stopSend() override {}
    int codecCount() override { return 3; }
    // The list order is the order of preference seen in offers. noise and event are optional
    // outputs and are skipped when null; their payload types, 13 and 101, match the entries in the
    // list.
    void buildCodecList(std::list<Codec>& codecs, Codec* noise, int* event, const std::set<std::string>&) override
    {
        codecs = {Codec("PCMU", 0, 8000), Codec("GSM", 3, 8000), Codec("CN", 13, 8000),
                  Codec("telephone-event", 101, 8000, "0-16")};
        if (noise)
            *noise = Codec("CN", 13, 8000);
        if (event)
            *event = 101;
    }
    void setCnPayloadType(int pt) override { log.push_back("cn:" + std::to_string(pt)); }
    void setDtmfPayloadType(int pt) override { log.push_back("dtmfpt:" + std::to_string(pt)); }
    IAudioMediaFactory* factory() override { return nullptr; }

    int port;
    // Entries stand in call order. Listening, muting, playout and send switches add nothing, so
    // tests can compare the whole vector and still pin the order of stop, codec, endpoint and
    // start.
    std::vector<std::string> log;
};

class ChannelFactory : public vxtest::FakeAudioMediaFactory
{
public:
    // Every channel gets its own even port: the first 7200 + 2 * 1 = 7202, the second 7204. Tests
    // tell a reused channel from a new one by that port.
    IAudioMediaChannel* createChannel(const std::string&, int, int) override
    {
        last = new RecordingChannel(7200 + 2 * ++made);
        return last;
    }
    int made = 0;
    RecordingChannel* last = nullptr;
};

// The member order matters: the factory is built from the address of media, and destruction runs
// in reverse, so the session goes first and media last.
class VoiceSession : public ::testing::Test
{
protected:
    VoiceSession() : factory(&media)
    {
        // The fixture owns the created session. The static_cast is unchecked and relies on this
        // factory creating AudioSession objects.
        session.reset(static_cast<AudioSession*>(factory.createSession()));
        session->setLocalAddress("127.0.0.1");
    }
    // Valid only once the session has had a channel created, since last is null until then. It
    // returns a reference, so clear() empties the channel's own log and begin() and end() belong
    // to the same vector.
    std::vector<std::string>& log() { return media.last->log; }

    ChannelFactory media;
    AudioSessionFactory factory;
    std::unique_ptr<AudioSession> session;
};

// --- the model ---------------------------------------------------------------------------

TEST(SdpModel, LinesOfEveryKindRoundTrip)
{
    // Mixes lines with and without formats, a c= of the line's own, a repeated attribute, and
    // payloads described by both rtpmap and fmtp.
    const std::string text =
        kHead + lines({"m=audio 7200 RTP/AVP 0 3 101", "c=IN IP4 192.0.2.9", "a=rtpmap:0 PCMU/8000", "a=rtpmap:3 GSM/8000",
                       "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-16", "a=sendonly", "m=file 8200 UDT",
                       "a=file_name:notes.txt", "a=file_size:1234", "m=application 5500 VNC/VEMVOX",
                       "a=share_host:sip:alice@vemvox.test", "a=invitee:sip:bob@vemvox.test",
                       "a=invitee:sip:carol@vemvox.test", "m=audio 7300 RTP/AVP 111", "a=rtpmap:111 opus/48000/2"});
    SdpContents sdp = parsed(text);
    ASSERT_EQ(sdp.media().size(), 4u);
    auto m = sdp.media().begin();
    EXPECT_EQ(m->connections().at(0).address, "192.0.2.9");
    // The rtpmap and the fmtp of payload 101 end up in one Codec, with "0-16" as its parameters.
    EXPECT_EQ(m->codecs().back(), Codec("telephone-event", 101, 8000, "0-16"));
    EXPECT_TRUE(m->exists("sendonly"));
    ++m;
    EXPECT_EQ(m->name(), "file");
    EXPECT_EQ(m->protocol(), "UDT");
    EXPECT_TRUE(m->formats().empty());
    EXPECT_EQ(m->firstValue("file_name"), "notes.txt");
    ++m;
    // Repeated attributes keep all their values, in the order of the text.
    EXPECT_EQ(m->values("invitee"), (std::vector<std::string>{"sip:bob@vemvox.test", "sip:carol@vemvox.test"}));
    ++m;
    EXPECT_EQ(m->codecs().front(), Codec("opus", 111, 48000, "", "2"));
    // What is printed reads back the same, and lines without formats stay so.
    const std::string printed = sdp.print();
    // The line breaks on both sides of the search text make sure that nothing, not even a space,
    // follows the protocol.
    EXPECT_NE(printed.find("\r\nm=file 8200 UDT\r\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\r\nm=application 5500 VNC/VEMVOX\r\n"), std::string::npos) << printed;
    EXPECT_EQ(parsed(printed), sdp);
}

TEST(SdpModel, BadTextIsRefusedAndLineBreaksAreNeverPrinted)
{
    EXPECT_FALSE(SdpContents::parse("this is not SDP"));
    EXPECT_FALSE(SdpContents::parse(""));
    SdpContents sdp;
    initSession(sdp, "127.0.0.1");
    SdpMedium m("application", 5500, "VNC/VEMVOX");
    // Printed as it stands, this value would put a second m= line into the description.
    // addAttribute takes it without complaint; the refusal comes from print().
    m.addAttribute("share_host", "sip:a@b\r\nm=audio 1 RTP/AVP 0");
    sdp.addMedium(m);
    EXPECT_THROW(sdp.print(), std::invalid_argument);
}

TEST(SdpModel, SkeletonHasFreshOriginNumbers)
{
    SdpContents a, b;
    initSession(a, "10.0.0.1");
    initSession(b, "10.0.0.1");
    EXPECT_EQ(a.origin().user, "VemvoxUA");
    EXPECT_EQ(a.connection().address, "10.0.0.1");
    // The number stays below 2147483648, so it also fits a signed 32-bit integer. The two
    // skeletons must differ although they are made one right after the other.
    EXPECT_LT(a.origin().sessionId, 1u << 31);
    EXPECT_NE(a.origin().sessionId, b.origin().sessionId);
    EXPECT_EQ(parsed(a.print()), a);
}

TEST(SdpModel, HoldDetection)
{
    struct Case
    {
        const char* name;
        std::string text;
        // An empty name asks about any line. The same text, with sendonly on the video line, is
        // therefore no hold for "audio" but a hold for "".
        std::string medium;
        bool hold;
    } cases[] = {
        {"zero address", lines({"v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-", "c=IN IP4 0.0.0.0", "t=0 0", "m=audio 1 RTP/AVP 0"}), "audio", true},
        {"sendonly on the line", kHead + lines({"m=audio 1 RTP/AVP 0", "a=sendonly"}), "audio", true},
        {"sendonly on another line", kHead + lines({"m=audio 1 RTP/AVP 0", "m=video 2 RTP/AVP 31", "a=sendonly"}), "audio", false},
        {"sendonly on any line", kHead + lines({"m=audio 1 RTP/AVP 0", "m=video 2 RTP/AVP 31", "a=sendonly"}), "", true},
        {"sendonly at session level", kHead + lines({"a=sendonly", "m=audio 1 RTP/AVP 0"}), "audio", true},
        {"recvonly", kHead + lines({"m=audio 1 RTP/AVP 0", "a=recvonly"}), "audio", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isHold(parsed(c.text), c.medium), c.hold) << c.name;
}

// --- the voice session --------------------------------------------------------------------

TEST_F(VoiceSession, OfferListsTheChannelsCodecsAndIsReusedUntilReleased)
{
    SdpContents offer;
    initSession(offer, "127.0.0.1");
    session->makeOffer(offer);
    ASSERT_EQ(offer.media().size(), 1u);
    const SdpMedium& m = offer.media().front();
    EXPECT_EQ(m.port(), 7202);
    EXPECT_EQ(m.codecs().size(), 4u);
    EXPECT_TRUE(m.exists("sendrecv"));
    // Asking again without a release must not create a second channel, which would have had port
    // 7204.
    SdpContents again;
    session->makeOffer(again);
    EXPECT_EQ(again.media().front().port(), 7202) << "the same channel";

    SdpContents hold;
    initSession(hold, "127.0.0.1");
    session->makeReOffer(hold);
    EXPECT_EQ(hold.connection().address, "0.0.0.0");
    EXPECT_TRUE(hold.media().front().exists("sendonly"));
    // Releasing drops the channel, so the next offer has to create the second one: 7200 + 2 * 2 =
    // 7204.
    session->releaseMedia();
    EXPECT_EQ(session->channel(), nullptr);
    SdpContents resume;
    session->makeResumeOffer(resume);
    EXPECT_EQ(resume.media().front().port(), 7204) << "a new channel";
}

TEST_F(VoiceSession, AnswerTakesTheFirstVoiceCodecAndTheLinesOwnAddress)
{
    // telephone-event and CN listed before the voice codec; a c= of the line.
    SdpContents offer = parsed(kHead + lines({"m=audio 4000 RTP/AVP 101 13 3 0", "c=IN IP4 192.0.2.50",
                                              "a=rtpmap:101 telephone-event/8000", "a=rtpmap:13 CN/8000"}));
    SdpContents answer;
    initSession(answer, "127.0.0.1");
    ASSERT_TRUE(session->answerOffer(offer, answer));
    const SdpMedium& m = answer.media().front();
    std::vector<std::string> names;
    for (const auto& c : m.codecs())
        names.push_back(c.name);
    // GSM wins because the offer lists 3 before 0, although our own list has PCMU first.
    // telephone-event and CN are kept in the answer but do not count as the voice codec.
    EXPECT_EQ(names, (std::vector<std::string>{"telephone-event", "GSM", "CN"}));
    EXPECT_EQ(log(), (std::vector<std::string>{"stop", "codec:GSM", "dtmfpt:101", "endpoint:192.0.2.50:4000", "start"}));
}

TEST_F(VoiceSession, AnswerAddsOurTelephoneEventAndNoiseWhenTheOfferHasNone)
{
    SdpContents offer = parsed(kHead + lines({"m=audio 4000 RTP/AVP 0"}));
    SdpContents answer;
    initSession(answer, "127.0.0.1");
    ASSERT_TRUE(session->answerOffer(offer, answer));
    std::vector<int> pts;
    for (const auto& c : answer.media().front().codecs())
        pts.push_back(c.payloadType);
    // Only 0 was offered; 13 and 101 come from the channel's own codec list.
    EXPECT_EQ(pts, (std::vector<int>{0, 13, 101}));
    EXPECT_EQ(log(), (std::vector<std::string>{"stop", "codec:PCMU", "dtmfpt:101", "endpoint:192.0.2.1:4000", "start"}));
}

TEST_F(VoiceSession, OffersWithoutAUsableLineAreNotAnswered)
{
    SdpContents answer;
    initSession(answer, "127.0.0.1");
    // Port 0 marks a line as disabled in SDP, so its usable codec does not help.
    EXPECT_FALSE(session->answerOffer(parsed(kHead + lines({"m=audio 0 RTP/AVP 0"})), answer));
    // Payload 8 is PCMA, which the channel does not know.
    EXPECT_FALSE(session->answerOffer(parsed(kHead + lines({"m=audio 4000 RTP/AVP 8"})), answer));
    // A refused offer leaves the answer untouched, which is why the same object can serve for the
    // next one.
    EXPECT_TRUE(answer.media().empty());

    // The second audio line fits; the telephone-event of the first stays.
    SdpContents offer = parsed(kHead + lines({"m=audio 4000 RTP/AVP 8 101", "a=rtpmap:101 telephone-event/8000",
                                              "m=audio 5000 RTP/AVP 0"}));
    ASSERT_TRUE(session->answerOffer(offer, answer));
    EXPECT_EQ(answer.media().front().codecs().front().name, "telephone-event");
    EXPECT_NE(std::find(log().begin(), log().end(), "endpoint:192.0.2.1:5000"), log().end());
}

TEST_F(VoiceSession, AnswerIsAppliedFromItsVoiceLineOnly)
{
    SdpContents offer;
    initSession(offer, "127.0.0.1");
    session->makeOffer(offer);
    // Drops whatever making the offer logged, so the comparison below covers processAnswer alone.
    log().clear();
    // A video line and an encrypted audio line before the voice line; CN first.
    SdpContents answer = parsed(kHead + lines({"m=video 3000 RTP/AVP 31", "m=audio 3100 RTP/SAVP 0",
                                               "m=audio 3200 RTP/AVP 13 0 101", "c=IN IP4 192.0.2.77",
                                               "a=rtpmap:101 telephone-event/8000"}));
    EXPECT_TRUE(session->processAnswer(answer));
    // CN comes first in the line but only sets the noise payload type; the codec sent is PCMU. The
    // video line and the RTP/SAVP line leave no trace in the log.
    EXPECT_EQ(log(), (std::vector<std::string>{"cn:13", "dtmfpt:101", "stop", "dtmfpt:101", "codec:PCMU",
                                               "endpoint:192.0.2.77:3200", "start"}));
    // No address anywhere: nothing is set, the channel runs all the same.
    SdpContents bare = parsed(lines({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=0 0", "m=audio 3200 RTP/AVP 0"}));
    log().clear();
    // The address in o= is not used in place of a missing c=.
    EXPECT_FALSE(session->processAnswer(bare));
    EXPECT_EQ(log().back(), "start");
}

TEST_F(VoiceSession, HoldAnswerSaysRecvonlyAndStopsTheChannel)
{
    SdpContents offer = parsed(kHead + lines({"m=audio 4000 RTP/AVP 0"}));
    SdpContents answer;
    initSession(answer, "127.0.0.1");
    // A normal answer first, so that the hold has a started channel to stop.
    ASSERT_TRUE(session->answerOffer(offer, answer));
    log().clear();
    SdpContents held;
    initSession(held, "127.0.0.1");
    ASSERT_TRUE(session->answerHoldOffer(parsed(kHead + lines({"m=audio 4000 RTP/AVP 0", "a=sendonly"})), held));
    EXPECT_TRUE(held.media().front().exists("recvonly"));
    // A hold sets no codec or endpoint and does not start the channel again.
    EXPECT_EQ(log(), (std::vector<std::string>{"stop"}));
}

TEST(SdpHelpers, TelephoneEventOfTheVoiceLine)
{
    EXPECT_EQ(findTelephoneEvent(parsed(kHead)), -1);
    // The payload type is found by its rtpmap name, here 98 rather than our own 101, and the file
    // line ahead of the audio line is passed over. Without an audio line, or without the event on
    // it, the result is -1.
    EXPECT_EQ(findTelephoneEvent(parsed(kHead + lines({"m=file 8200 UDT", "m=audio 1 RTP/AVP 0 98",
                                                       "a=rtpmap:98 telephone-event/8000"}))),
              98);
    EXPECT_EQ(findTelephoneEvent(parsed(kHead + lines({"m=audio 1 RTP/AVP 0"}))), -1);
}

} // namespace
