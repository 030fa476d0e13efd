// Whole engines talking over loopback UDP (or through an external transport),
// each with a file device: a WAV as the microphone, a WAV written from the
// speaker. Tones are short; the tests wait on packet counters, never on time.

#include "platform/voiceengine/Rtp.h"
#include "platform/voiceengine/VoiceEngine.h"
#include "tests/voiceengine/AudioTestUtil.h"
#include "tests/voiceengine/PriorityTestUtil.h"
#include "tests/voiceengine/SelfCallUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace vx::voice;
using vxtest::Segment;

namespace {

// One end of a call: an engine with a file device and one channel.
struct Peer
{
    explicit Peer(const std::string& in, const std::string& out = std::string())
        : engine(VoiceEngine::Create()), outFile(out)
    {
        AudioSettings s;
        s.backend = AudioSettings::Backend::File;
        s.inputFile = in;
        s.outputFile = out;
        engine->setAudioSettings(s);
        EXPECT_EQ(engine->GIPSVE_Init(), 0);
        channel = engine->GIPSVE_CreateChannel();
        EXPECT_GE(channel, 0);
    }
    ~Peer() { engine->GIPSVE_Terminate(); }

    int listen()
    {
        port = vxtest::listenOnFreePort(*engine, channel);
        EXPECT_GT(port, 0);
        return port;
    }
    void sendTo(const Peer& other)
    {
        ASSERT_EQ(engine->GIPSVE_SetSendIP(channel, "127.0.0.1"), 0);
        ASSERT_EQ(engine->GIPSVE_SetSendPort(channel, other.port), 0);
    }
    void useCodec(const std::string& name)
    {
        CodecInstance c = vxtest::codecNamed(*engine, name);
        ASSERT_EQ(engine->GIPSVE_SetSendCodec(channel, c), 0) << name;
    }
    RtcpStatistics stats()
    {
        RtcpStatistics s;
        EXPECT_EQ(engine->GIPSVE_RTCPStat(channel, s), 0);
        return s;
    }
    vxtest::Wav output() { return vxtest::readWav(outFile); }

    std::unique_ptr<VoiceEngine> engine;
    std::string outFile;
    int channel = -1;
    int port = 0;
};

class EngineCall : public ::testing::Test
{
protected:
    vxtest::TempDir dir;

    // Two peers sending to each other with reports every 100 ms, playing or not.
    static void sendBothWaysWithReports(Peer& a, Peer& b, bool playout, const char* cname = nullptr)
    {
        a.listen();
        b.listen();
        a.sendTo(b);
        b.sendTo(a);
        for (Peer* p : {&a, &b})
        {
            ASSERT_EQ(p->engine->GIPSVE_EnableRTCP(p->channel, 1), 0);
            ASSERT_EQ(p->engine->setRtcpInterval(p->channel, 100), 0);
            if (cname)
            {
                ASSERT_EQ(p->engine->GIPSVE_SetRTCPCNAME(p->channel, cname), 0);
            }
            if (playout)
            {
                ASSERT_EQ(p->engine->GIPSVE_StartPlayout(p->channel), 0);
            }
            ASSERT_EQ(p->engine->GIPSVE_StartSend(p->channel), 0);
        }
    }
};

class ToneThroughCodec : public EngineCall, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(ToneThroughCodec, ArrivesAsTheSameTone)
{
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 3000}});
    Peer a(tone);
    Peer b("", dir.file("heard.wav"));
    b.listen();
    a.listen();
    a.sendTo(b);
    a.useCodec(GetParam());
    // The receiver knows every codec of the table under its own number.
    ASSERT_EQ(b.engine->GIPSVE_StartPlayout(b.channel), 0);
    ASSERT_EQ(a.engine->GIPSVE_StartSend(a.channel), 0);
    // The tone lasts longer than the test needs to hear of it.
    ASSERT_TRUE(vxtest::waitForTone(b.outFile, 1000, 20)) << GetParam();
    ASSERT_EQ(a.engine->GIPSVE_StopSend(a.channel), 0);
    ASSERT_EQ(b.engine->GIPSVE_StopPlayout(b.channel), 0); // closes the file

    vxtest::Wav heard = b.output();
    ASSERT_EQ(heard.rate, 48000);
    EXPECT_GE(vxtest::toneBlocks(heard, 1000), 20) << GetParam();
    EXPECT_EQ(vxtest::toneBlocks(heard, 1500), 0) << "nothing but the tone";
}

INSTANTIATE_TEST_SUITE_P(EveryCodec, ToneThroughCodec, ::testing::Values("opus", "G722", "PCMU", "PCMA", "GSM"));

TEST_F(EngineCall, StatisticsCountWhatWasSentAndMeasureTheRoundTrip)
{
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 300}});
    Peer a(tone);
    Peer b(tone);
    ASSERT_NO_FATAL_FAILURE(sendBothWaysWithReports(a, b, false, "test@127.0.0.1"));
    ASSERT_TRUE(vxtest::waitFor([&] { return a.stats().rtt >= 0 && b.stats().packetsReceived >= 20; }));
    ASSERT_EQ(a.engine->GIPSVE_StopSend(a.channel), 0);
    RtcpStatistics sent = a.stats();
    // Everything sent arrives on loopback; then the counts agree exactly.
    ASSERT_TRUE(vxtest::waitFor([&] { return b.stats().packetsReceived == sent.packetsSent; }));
    RtcpStatistics got = b.stats();
    EXPECT_EQ(got.bytesReceived, sent.bytesSent);
    EXPECT_EQ(got.bytesReceived, sent.packetsSent * 160) << "PCMU, 20 ms packets";
    EXPECT_EQ(got.cumulativeLost, 0u);
    EXPECT_EQ(got.fractionLost, 0);
    EXPECT_LT(a.stats().rtt, 1000) << "loopback";
}

// While a channel plays, the audio thread reads its RTP and the network
// thread its reports: the round trip is still measured both ways.
TEST_F(EngineCall, RoundTripIsMeasuredWhileBothEndsPlay)
{
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 300}});
    Peer a(tone);
    Peer b(tone);
    ASSERT_NO_FATAL_FAILURE(sendBothWaysWithReports(a, b, true));
    ASSERT_TRUE(vxtest::waitFor([&] { return a.stats().rtt >= 0 && b.stats().rtt >= 0; }))
        << a.stats().rtt << " " << b.stats().rtt;
    EXPECT_LT(a.stats().rtt, 1000) << "loopback";
    EXPECT_LT(b.stats().rtt, 1000) << "loopback";
}

// A playing channel's socket is read once per device period, several
// datagrams per system call: a burst longer than one call takes is read
// whole, and datagrams that cannot be voice packets (empty, longer than any)
// are passed over without costing the packets around them.
TEST_F(EngineCall, ABurstIsReadWholeAndStrayDatagramsArePassedOver)
{
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 300}});
    Peer b(tone);
    b.listen();
    ASSERT_EQ(b.engine->GIPSVE_StartPlayout(b.channel), 0);

    auto rtp = [](std::uint16_t sequence) {
        std::vector<std::uint8_t> p(12 + 160, 0xFF); // PCMU silence
        p[0] = 0x80;
        p[1] = 0; // PCMU
        p[2] = static_cast<std::uint8_t>(sequence >> 8);
        p[3] = static_cast<std::uint8_t>(sequence);
        const std::uint32_t timestamp = 160u * sequence;
        for (int i = 0; i < 4; ++i)
            p[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
        p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
        return p;
    };
    std::vector<std::vector<std::uint8_t>> burst;
    burst.emplace_back();                                  // empty
    burst.emplace_back(2000, std::uint8_t{0x80});          // longer than any voice packet
    for (std::uint16_t n = 0; n < 5; ++n)
        burst.push_back(rtp(100 + n));
    burst.emplace_back(kMaxPacketSize + 1, std::uint8_t{0x80}); // one byte too long
    for (std::uint16_t n = 5; n < 11; ++n)
        burst.push_back(rtp(100 + n));

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(b.port));
    for (const auto& d : burst)
        EXPECT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
    ::close(fd);

    ASSERT_TRUE(vxtest::waitFor([&] { return b.stats().packetsReceived >= 11; })) << b.stats().packetsReceived;
    // Nothing more arrives; the count stays at the eleven voice packets.
    EXPECT_EQ(b.stats().packetsReceived, 11);
    EXPECT_EQ(b.stats().bytesReceived, 11 * 160);
}

TEST_F(EngineCall, HoldStopsTheMediaAndResumeBringsItBack)
{
    // The sender's device starts its file again on resume: 1 kHz, then 1.5 kHz.
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 300}, {1500, 3000}});
    Peer a(tone);
    Peer b("", dir.file("heard.wav"));
    b.listen();
    a.listen();
    a.sendTo(b);
    ASSERT_EQ(b.engine->GIPSVE_StartPlayout(b.channel), 0);
    ASSERT_EQ(a.engine->GIPSVE_StartSend(a.channel), 0);
    ASSERT_TRUE(vxtest::waitFor([&] { return b.stats().packetsReceived >= 10; }));

    // Hold: sending stops; what was sent arrives and nothing more is counted.
    ASSERT_EQ(a.engine->GIPSVE_StopSend(a.channel), 0);
    std::int32_t sentBeforeHold = a.stats().packetsSent;
    ASSERT_TRUE(vxtest::waitFor([&] { return b.stats().packetsReceived == sentBeforeHold; }));
    EXPECT_EQ(a.stats().packetsSent, sentBeforeHold);
    // The far end keeps playing (silence) through the pause: 300 ms of it.
    auto played = [&] { return std::filesystem::exists(b.outFile) ? std::filesystem::file_size(b.outFile) : 0; };
    auto pausedAt = played();
    ASSERT_TRUE(vxtest::waitFor([&] { return played() >= pausedAt + 48000 * 2 * 3 / 10; }));

    // Resume: media flows again and is played. (That it is played at once, not
    // dropped as late, rests on the RTP clock going on through the pause, which
    // a unit test of the channel checks exactly; here a busy machine could delay it.)
    std::size_t resumedAt = (played() - 44) / 2; // past the WAV header, in samples
    ASSERT_EQ(a.engine->GIPSVE_StartSend(a.channel), 0);
    ASSERT_TRUE(vxtest::waitForTone(b.outFile, 1500, 15));
    ASSERT_EQ(a.engine->GIPSVE_StopSend(a.channel), 0);
    ASSERT_EQ(b.engine->GIPSVE_StopPlayout(b.channel), 0);
    vxtest::Wav heard = b.output();
    ASSERT_GT(heard.samples.size(), resumedAt);
    vxtest::Wav resumed{heard.rate, heard.format, {heard.samples.begin() + static_cast<long>(resumedAt), heard.samples.end()}};
    EXPECT_GE(vxtest::toneBlocks(resumed, 1500), 15);
}

std::vector<DtmfEvent> collectDtmf(Peer& p, std::size_t count)
{
    std::vector<DtmfEvent> events;
    vxtest::waitFor([&] {
        DtmfEvent e;
        while (p.engine->receivedDtmf(p.channel, e))
            events.push_back(e);
        return events.size() >= count;
    });
    return events;
}

TEST_F(EngineCall, DtmfOutOfBandArrivesAsEvents)
{
    Peer a("");
    Peer b("");
    b.listen();
    a.listen();
    a.sendTo(b);
    for (Peer* p : {&a, &b})
        ASSERT_EQ(p->engine->GIPSVE_SetDTMFPayloadType(p->channel, 101), 0);
    ASSERT_EQ(b.engine->GIPSVE_StartPlayout(b.channel), 0);
    ASSERT_EQ(a.engine->GIPSVE_StartSend(a.channel), 0);
    for (int event : {1, 5, 11, 0})
        ASSERT_EQ(a.engine->GIPSVE_SendDTMF(a.channel, event, 0), 0);
    std::vector<DtmfEvent> got = collectDtmf(b, 4);
    ASSERT_EQ(got.size(), 4u);
    int expected[] = {1, 5, 11, 0};
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(got[i].event, expected[i]);
        EXPECT_FALSE(got[i].inBand);
    }
}

TEST_F(EngineCall, DtmfInBandIsHeardAndDetected)
{
    Peer a("");
    Peer b("", dir.file("heard.wav"));
    b.listen();
    a.listen();
    a.sendTo(b);
    ASSERT_EQ(b.engine->GIPSVE_StartPlayout(b.channel), 0);
    ASSERT_EQ(a.engine->GIPSVE_StartSend(a.channel), 0);
    // The first tone is only heard whole once the receiver's stream is playing:
    // on a loaded machine the first packets can still be in flight.
    ASSERT_TRUE(vxtest::waitFor([&] { return b.stats().packetsReceived >= 10; }));
    // No DTMF payload type: digits go as tones whatever the flag says.
    for (int event : {3, 10, 9})
        ASSERT_EQ(a.engine->GIPSVE_SendDTMF(a.channel, event, 1), 0);
    // A tone heard through a stalled, concealed stream (a loaded machine) can be
    // detected twice; what matters is which digits were heard and in what order.
    std::vector<int> heard;
    vxtest::waitFor([&] {
        DtmfEvent e;
        while (b.engine->receivedDtmf(b.channel, e))
        {
            EXPECT_TRUE(e.inBand);
            if (heard.empty() || heard.back() != e.event)
                heard.push_back(e.event);
        }
        return !heard.empty() && heard.back() == 9;
    });
    EXPECT_EQ(heard, (std::vector<int>{3, 10, 9}));
}

TEST_F(EngineCall, LocalDtmfToneGoesToTheSpeaker)
{
    Peer a("", dir.file("local.wav"));
    Peer b("");
    b.listen();
    a.listen();
    a.sendTo(b);
    ASSERT_EQ(a.engine->GIPSVE_StartPlayout(a.channel), 0);
    ASSERT_EQ(a.engine->GIPSVE_PlayDTMFTone(1), 0); // 697 + 1209 Hz
    ASSERT_EQ(a.engine->GIPSVE_PlayDTMFTone(99), -1);
    EXPECT_EQ(a.engine->GIPSVE_GetLastError(), kErrDtmfEvent);
    // Give the 100 ms tone a few frames past its end, counted in packets that
    // nobody sends: wait on the output file growing instead.
    ASSERT_TRUE(vxtest::waitFor([&] { return std::filesystem::exists(a.outFile) &&
                                             std::filesystem::file_size(a.outFile) > 48000 * 2 * 3 / 10; }));
    ASSERT_EQ(a.engine->GIPSVE_StopPlayout(a.channel), 0);
    vxtest::Wav local = a.output();
    int blocks697 = 0;
    for (std::size_t i = 0; i + 960 <= local.samples.size(); i += 960)
        if (vxtest::toneShare(local.samples.data() + i, 960, 697, 48000) > 0.2 &&
            vxtest::toneShare(local.samples.data() + i, 960, 1209, 48000) > 0.2)
            ++blocks697;
    EXPECT_GE(blocks697, 3);
}

// Passes packets straight into another engine's channel, as a relay would.
class Wire : public GIPS_transport
{
public:
    int sendPacket(int, const void* data, int len) override
    {
        ++rtp;
        std::lock_guard<std::mutex> lock(mutex);
        if (!to)
            return -1;
        return to->GIPSVE_ReceivedRTPPacket(toChannel, data, len) == 0 ? len : -1;
    }
    int sendRtcpPacket(int, const void* data, int len) override
    {
        ++rtcp;
        std::lock_guard<std::mutex> lock(mutex);
        if (!to)
            return -1;
        return to->GIPSVE_ReceivedRTCPPacket(toChannel, data, len) == 0 ? len : -1;
    }
    std::mutex mutex;
    VoiceEngine* to = nullptr;
    int toChannel = -1;
    std::atomic<int> rtp{0};
    std::atomic<int> rtcp{0};
};

TEST_F(EngineCall, ExternalTransportCarriesRtpAndRtcpBothWays)
{
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 3000}});
    Peer a(tone);
    Peer b(tone, dir.file("heard.wav"));
    Wire ab, ba;
    ab.to = b.engine.get();
    ab.toChannel = b.channel;
    ba.to = a.engine.get();
    ba.toChannel = a.channel;
    ASSERT_EQ(a.engine->GIPSVE_SetSendTransport(a.channel, ab), 0);
    ASSERT_EQ(b.engine->GIPSVE_SetSendTransport(b.channel, ba), 0);
    // Sockets have no meaning any more.
    EXPECT_EQ(a.engine->GIPSVE_SetRecPort(a.channel, 30000), -1);
    EXPECT_EQ(a.engine->GIPSVE_GetLastError(), kErrExternalTransport);
    EXPECT_EQ(a.engine->GIPSVE_StartListen(a.channel), -1);
    for (Peer* p : {&a, &b})
    {
        ASSERT_EQ(p->engine->GIPSVE_EnableRTCP(p->channel, 1), 0);
        ASSERT_EQ(p->engine->setRtcpInterval(p->channel, 100), 0);
    }
    a.useCodec("G722");
    b.useCodec("G722");
    ASSERT_EQ(b.engine->GIPSVE_StartPlayout(b.channel), 0);
    ASSERT_EQ(b.engine->GIPSVE_StartSend(b.channel), 0);
    ASSERT_EQ(a.engine->GIPSVE_StartSend(a.channel), 0);
    ASSERT_TRUE(vxtest::waitForTone(b.outFile, 1000, 15));
    ASSERT_TRUE(vxtest::waitFor([&] { return ab.rtcp >= 2 && ba.rtcp >= 2 && a.stats().rtt >= 0; }));
    ASSERT_EQ(a.engine->GIPSVE_StopSend(a.channel), 0);
    // After StopSend the transport is never called again for that channel.
    int rtpAfterStop = ab.rtp.load();
    int rtcpAfterStop = ab.rtcp.load();
    ASSERT_EQ(b.engine->GIPSVE_StopPlayout(b.channel), 0);
    ASSERT_EQ(b.engine->GIPSVE_StopSend(b.channel), 0);
    EXPECT_EQ(ab.rtp.load(), rtpAfterStop);
    EXPECT_EQ(ab.rtcp.load(), rtcpAfterStop);
    EXPECT_GE(vxtest::toneBlocks(b.output(), 1000), 15);
}

TEST_F(EngineCall, ConferenceMixesTheOtherMembersForEachMember)
{
    // A hub engine with three channels, each to a peer that speaks its own tone.
    const double tones[3] = {600, 1000, 1400};
    Peer hub("");
    std::vector<int> hubChannels = {hub.channel, hub.engine->GIPSVE_CreateChannel(),
                                    hub.engine->GIPSVE_CreateChannel()};
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 3; ++i)
    {
        std::string in = dir.file("in" + std::to_string(i) + ".wav");
        vxtest::writeWav(in, {{tones[i], 3000}});
        peers.push_back(std::make_unique<Peer>(in, dir.file("out" + std::to_string(i) + ".wav")));
    }
    for (int i = 0; i < 3; ++i)
    {
        Peer& p = *peers[static_cast<std::size_t>(i)];
        int hc = hubChannels[static_cast<std::size_t>(i)];
        p.listen();
        int hubPort = vxtest::listenOnFreePort(*hub.engine, hc);
        ASSERT_GT(hubPort, 0);
        ASSERT_EQ(p.engine->GIPSVE_SetSendIP(p.channel, "127.0.0.1"), 0);
        ASSERT_EQ(p.engine->GIPSVE_SetSendPort(p.channel, hubPort), 0);
        ASSERT_EQ(hub.engine->GIPSVE_SetSendIP(hc, "127.0.0.1"), 0);
        ASSERT_EQ(hub.engine->GIPSVE_SetSendPort(hc, p.port), 0);
        ASSERT_EQ(hub.engine->GIPSVE_AddToConference(hc, 1, 0), 0);
        ASSERT_EQ(hub.engine->GIPSVE_StartPlayout(hc), 0);
        ASSERT_EQ(hub.engine->GIPSVE_StartSend(hc), 0);
        ASSERT_EQ(p.engine->GIPSVE_StartPlayout(p.channel), 0);
        ASSERT_EQ(p.engine->GIPSVE_StartSend(p.channel), 0);
    }
    // Each member hears both others (two tones share a block: each holds about
    // half of its energy).
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            if (i == j)
                continue;
            ASSERT_TRUE(vxtest::waitForTone(peers[static_cast<std::size_t>(i)]->outFile, tones[j], 15, 0.25))
                << "member " << i << " does not hear member " << j;
        }
    }
    for (auto& p : peers)
        ASSERT_EQ(p->engine->GIPSVE_StopPlayout(p->channel), 0);
    for (int i = 0; i < 3; ++i)
    {
        vxtest::Wav heard = peers[static_cast<std::size_t>(i)]->output();
        for (int j = 0; j < 3; ++j)
        {
            int blocks = vxtest::toneBlocks(heard, tones[j], 0.25);
            if (i == j)
                EXPECT_EQ(blocks, 0) << "member " << i << " hears itself";
            else
                EXPECT_GE(blocks, 15) << "member " << i << " does not hear member " << j;
        }
    }
}

TEST_F(EngineCall, RecordingHoldsTheCall)
{
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 800}});
    Peer a(tone);
    Peer b("");
    b.listen();
    a.sendTo(b);
    struct Case
    {
        const char* codec;
        int frequency;
        int format;
    } cases[] = {{"L16", 16000, SF_FORMAT_PCM_16}, {"GSM", 8000, SF_FORMAT_GSM610}, {"PCMU", 8000, SF_FORMAT_ULAW}};
    CodecInstance codec{};
    std::strcpy(codec.name, cases[0].codec);
    codec.frequency = cases[0].frequency;
    std::string first = dir.file("call0.wav");
    ASSERT_EQ(a.engine->GIPSVE_StartRecordingCall(first.c_str(), &codec), 0);
    ASSERT_EQ(a.engine->GIPSVE_StartSend(a.channel), 0);
    ASSERT_TRUE(vxtest::waitFor([&] { return a.stats().packetsSent >= 20; }));
    // Later recordings replace the running one.
    for (int i = 1; i < 3; ++i)
    {
        std::strcpy(codec.name, cases[i].codec);
        codec.frequency = cases[i].frequency;
        std::string path = dir.file("call" + std::to_string(i) + ".wav");
        ASSERT_EQ(a.engine->GIPSVE_StartRecordingCall(path.c_str(), &codec), 0);
        std::int32_t sent = a.stats().packetsSent;
        ASSERT_TRUE(vxtest::waitFor([&] { return a.stats().packetsSent >= sent + 10; }));
    }
    ASSERT_EQ(a.engine->GIPSVE_StopRecordingCall(), 0);
    EXPECT_EQ(a.engine->GIPSVE_StopRecordingCall(), -1) << "nothing left to stop";
    for (int i = 0; i < 3; ++i)
    {
        vxtest::Wav w = vxtest::readWav(dir.file("call" + std::to_string(i) + ".wav"));
        EXPECT_EQ(w.rate, cases[i].frequency) << cases[i].codec;
        EXPECT_EQ(w.format & SF_FORMAT_SUBMASK, cases[i].format) << cases[i].codec;
        EXPECT_GE(vxtest::toneBlocks(w, 1000, 0.5), 5) << cases[i].codec;
    }
}

TEST_F(EngineCall, SilenceGoesOutAsComfortNoiseWhenVoiceDetectionIsOn)
{
    Peer a("");
    Peer b("", dir.file("heard.wav"));
    b.listen();
    a.listen();
    a.sendTo(b);
    ASSERT_EQ(a.engine->GIPSVE_SetVADStatus(1), 0);
    EXPECT_EQ(a.engine->GIPSVE_GetVADStatus(), 1);
    ASSERT_EQ(a.engine->GIPSVE_SetSendCNPayloadType(a.channel, 13), 0);
    ASSERT_EQ(b.engine->GIPSVE_StartPlayout(b.channel), 0);
    ASSERT_EQ(a.engine->GIPSVE_StartSend(a.channel), 0);
    ASSERT_TRUE(vxtest::waitFor([&] { return b.stats().packetsReceived >= 2; }));
    ASSERT_EQ(a.engine->GIPSVE_StopSend(a.channel), 0);
    RtcpStatistics s = a.stats();
    // Only one-byte noise descriptions went out, no speech frames.
    EXPECT_EQ(s.bytesSent, s.packetsSent);
}

TEST_F(EngineCall, MutedMicrophoneSendsSilence)
{
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 1000}});
    Peer a(tone);
    Peer b("", dir.file("heard.wav"));
    b.listen();
    a.sendTo(b);
    ASSERT_EQ(a.engine->GIPSVE_MuteMic(a.channel, 1), 0);
    ASSERT_EQ(b.engine->GIPSVE_StartPlayout(b.channel), 0);
    ASSERT_EQ(a.engine->GIPSVE_StartSend(a.channel), 0);
    ASSERT_TRUE(vxtest::waitFor([&] { return b.stats().packetsReceived >= 30; }));
    ASSERT_EQ(b.engine->GIPSVE_StopPlayout(b.channel), 0);
    EXPECT_EQ(vxtest::toneBlocks(b.output(), 1000), 0);
    EXPECT_LT(vxtest::rms(b.output()), 50);
}

// Median RMS of the last `blocks` 20 ms blocks the device has played.
double recentLevel(const std::string& path, int blocks)
{
    vxtest::Wav w = vxtest::readGrowingWav(path);
    const std::size_t n = static_cast<std::size_t>(w.rate / 50);
    std::vector<double> levels;
    for (std::size_t end = w.samples.size() / n * n; end >= n && levels.size() < static_cast<std::size_t>(blocks); end -= n)
    {
        double energy = 0;
        for (std::size_t i = end - n; i < end; ++i)
            energy += static_cast<double>(w.samples[i]) * w.samples[i];
        levels.push_back(std::sqrt(energy / static_cast<double>(n)));
    }
    if (levels.empty())
        return 0;
    std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

TEST_F(EngineCall, DefaultProcessingKeepsEachEndsToneThroughHoldAndResume)
{
    // Echo cancellation and gain control on, as the media layer starts the
    // engine, and a steady tone at each end. The tones are sent at about
    // -8 dBFS (RMS 8500) and gain control keeps them there or above; the
    // canceller once took each end's tone for the echo of the other's and
    // left 10 to 400 of it.
    for (const char* codec : {"PCMU", "opus"})
    {
        SCOPED_TRACE(codec);
        std::string toneA = dir.file(std::string(codec) + "-a.wav"), toneB = dir.file(std::string(codec) + "-b.wav");
        vxtest::writeWav(toneA, {{1000, 30000}});
        vxtest::writeWav(toneB, {{1500, 30000}});
        Peer a(toneA, dir.file(std::string(codec) + "-heard-a.wav"));
        Peer b(toneB, dir.file(std::string(codec) + "-heard-b.wav"));
        a.listen();
        b.listen();
        a.sendTo(b);
        b.sendTo(a);
        for (Peer* p : {&a, &b})
        {
            ASSERT_EQ(p->engine->GIPSVE_SetECStatus(1), 0);
            ASSERT_EQ(p->engine->GIPSVE_SetAGCStatus(1), 0);
            p->useCodec(codec);
        }
        auto start = [&] {
            for (Peer* p : {&a, &b})
            {
                ASSERT_EQ(p->engine->GIPSVE_StartPlayout(p->channel), 0);
                ASSERT_EQ(p->engine->GIPSVE_StartSend(p->channel), 0);
            }
        };
        // Two seconds of each tone heard, and at full level at the end of them.
        auto heardAtLevel = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_TRUE(vxtest::waitForTone(a.outFile, 1500, 100)) << "level " << recentLevel(a.outFile, 50);
            EXPECT_TRUE(vxtest::waitForTone(b.outFile, 1000, 100)) << "level " << recentLevel(b.outFile, 50);
            EXPECT_GT(recentLevel(a.outFile, 50), 4000);
            EXPECT_GT(recentLevel(b.outFile, 50), 4000);
        };
        start();
        heardAtLevel("before the hold");
        // Hold as the media layer does it: both ends stop sending and playing
        // (the devices close, and open again on resume).
        for (Peer* p : {&a, &b})
        {
            ASSERT_EQ(p->engine->GIPSVE_StopSend(p->channel), 0);
            ASSERT_EQ(p->engine->GIPSVE_StopPlayout(p->channel), 0);
        }
        start();
        heardAtLevel("after the resume");
        for (Peer* p : {&a, &b})
        {
            ASSERT_EQ(p->engine->GIPSVE_StopSend(p->channel), 0);
            ASSERT_EQ(p->engine->GIPSVE_StopPlayout(p->channel), 0);
        }
    }
}

TEST_F(EngineCall, InputLevelFallsToZeroWhenTheMicrophoneCloses)
{
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 2000}});
    Peer a(tone);
    ASSERT_EQ(a.engine->GIPSVE_StartPlayout(a.channel), 0);
    ASSERT_TRUE(vxtest::waitFor([&] { return a.engine->GIPSVE_GetInputLevel() > 0; }));
    ASSERT_EQ(a.engine->GIPSVE_StopPlayout(a.channel), 0);
    EXPECT_EQ(a.engine->GIPSVE_GetInputLevel(), 0) << "no device open, no level";
}

TEST_F(EngineCall, HubPassesTheOtherMembersOnWhateverItsOwnMicrophoneDoes)
{
    // What the hub does with its own microphone (mute, silence suppression)
    // never cuts the conference members off from each other.
    struct Case
    {
        const char* what;
        double hubTone; // 0: the hub's microphone is silent
        bool mute;
        bool vad;
    } cases[] = {
        {"muted hub", 600, true, false},
        {"silent hub with voice detection", 0, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string tag = c.mute ? "muted" : "vad";
        std::string hubVoice;
        if (c.hubTone > 0)
        {
            hubVoice = dir.file(tag + "-hub.wav");
            vxtest::writeWav(hubVoice, {{c.hubTone, 3000}});
        }
        std::string speaker = dir.file(tag + "-speaker.wav");
        vxtest::writeWav(speaker, {{1000, 3000}});
        Peer hub(hubVoice);
        ASSERT_EQ(hub.engine->GIPSVE_SetVADStatus(c.vad ? 1 : 0), 0);
        const int hubChannels[2] = {hub.channel, hub.engine->GIPSVE_CreateChannel()};
        Peer talker(speaker);
        Peer listener("", dir.file(tag + "-heard.wav"));
        Peer* members[2] = {&talker, &listener};
        for (int i = 0; i < 2; ++i)
        {
            Peer& p = *members[i];
            const int hc = hubChannels[i];
            p.listen();
            const int hubPort = vxtest::listenOnFreePort(*hub.engine, hc);
            ASSERT_GT(hubPort, 0);
            ASSERT_EQ(p.engine->GIPSVE_SetSendIP(p.channel, "127.0.0.1"), 0);
            ASSERT_EQ(p.engine->GIPSVE_SetSendPort(p.channel, hubPort), 0);
            ASSERT_EQ(hub.engine->GIPSVE_SetSendIP(hc, "127.0.0.1"), 0);
            ASSERT_EQ(hub.engine->GIPSVE_SetSendPort(hc, p.port), 0);
            ASSERT_EQ(hub.engine->GIPSVE_SetSendCNPayloadType(hc, 13), 0);
            ASSERT_EQ(hub.engine->GIPSVE_MuteMic(hc, c.mute ? 1 : 0), 0);
            ASSERT_EQ(hub.engine->GIPSVE_AddToConference(hc, 1, 0), 0);
            ASSERT_EQ(hub.engine->GIPSVE_StartPlayout(hc), 0);
            ASSERT_EQ(hub.engine->GIPSVE_StartSend(hc), 0);
            ASSERT_EQ(p.engine->GIPSVE_StartPlayout(p.channel), 0);
            ASSERT_EQ(p.engine->GIPSVE_StartSend(p.channel), 0);
        }
        ASSERT_TRUE(vxtest::waitForTone(listener.outFile, 1000, 15));
        ASSERT_EQ(listener.engine->GIPSVE_StopPlayout(listener.channel), 0);
        if (c.hubTone > 0)
        {
            EXPECT_EQ(vxtest::toneBlocks(listener.output(), c.hubTone, 0.25), 0) << "the hub's own voice is heard";
        }
    }
}

// The audio thread runs ahead of ordinary work where that is permitted, as the
// setting asks, and the call sounds the same whichever it got. Each case is a
// child process with its own permissions; the engine sends to itself.
TEST_F(EngineCall, AudioThreadPriorityFollowsTheSettingAndWhatIsPermitted)
{
    struct Case
    {
        const char* name;
        bool realtimeSetting;
        bool dropNiceCapability;
        bool refuseRealtime;
        int expectedPolicy;
        int expectedNice; // 100: as the process began
    };
    const Case cases[] = {
        {"permitted", true, false, false, SCHED_FIFO, 100},
        {"switched off", false, false, false, SCHED_OTHER, 100},
        {"real-time refused", true, false, true, SCHED_OTHER, -10},
        {"nothing permitted", true, true, false, SCHED_OTHER, 100},
    };
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 5000}});
    const bool niceCapability = vxtest::hasCapability(CAP_SYS_NICE);
    const bool canRefuse = vxtest::realtimeCanBeRefused();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if ((!niceCapability && !c.dropNiceCapability && c.realtimeSetting) || (c.refuseRealtime && !canRefuse))
        {
            std::printf("skipped \"%s\": the test runs without CAP_SYS_NICE or seccomp filters\n", c.name);
            continue;
        }
        const std::string heard = dir.file(std::string("heard-") + (c.realtimeSetting ? "on" : "off") +
                                           (c.dropNiceCapability ? "-nocap" : "") +
                                           (c.refuseRealtime ? "-refused" : "") + ".wav");
        std::optional<vxtest::AudioThreadSeen> seen =
            vxtest::runInChild<vxtest::AudioThreadSeen>([&]() -> std::optional<vxtest::AudioThreadSeen> {
                const int niceAtStart = vxtest::niceOf(0);
                if ((c.dropNiceCapability && !vxtest::dropCapability(CAP_SYS_NICE)) ||
                    (c.refuseRealtime && !vxtest::refuseRealtime()))
                    return std::nullopt;
                std::optional<vxtest::AudioThreadSeen> r = vxtest::selfCallOnFileDevice(tone, heard, c.realtimeSetting);
                if (r)
                    r->niceAtStart = niceAtStart;
                return r;
            });
        ASSERT_TRUE(seen) << "the call could not be set up";
        ASSERT_GT(seen->audioThread, 0) << "no audio thread while the call ran";
        EXPECT_EQ(seen->policy, c.expectedPolicy);
        EXPECT_EQ(seen->nice, c.expectedNice == 100 ? seen->niceAtStart : c.expectedNice);
        EXPECT_TRUE(seen->toneHeard);
        EXPECT_GE(seen->toneBlocks, 20);
    }
}

} // namespace
