// What the engine puts on the wire, read by code that is not the engine's:
// RTP and RFC 4733 events decoded by hand here, the audio decoded by sox
// (G.711, GSM) and by libopus itself, so that a fault shared by the engine's
// encoder and decoder cannot hide behind two engines agreeing.

#include "platform/voiceengine/VoiceEngine.h"
#include "tests/peers/process/Subprocess.h"
#include "tests/voiceengine/AudioTestUtil.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace vx::voice;

namespace {

// One RTP packet as RFC 3550 lays it out.
struct WirePacket
{
    int payloadType = -1;
    bool marker = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::uint8_t> payload;
};

bool decodeRtp(const std::uint8_t* p, std::size_t n, WirePacket& out)
{
    if (n < 12 || (p[0] >> 6) != 2)
        return false;
    std::size_t header = 12 + 4 * static_cast<std::size_t>(p[0] & 0x0F);
    if (p[0] & 0x10) // extension: 4 bytes plus its length in words
    {
        if (n < header + 4)
            return false;
        header += 4 + 4 * static_cast<std::size_t>((p[header + 2] << 8) | p[header + 3]);
    }
    std::size_t padding = (p[0] & 0x20) ? p[n - 1] : 0;
    if (n < header + padding)
        return false;
    out.marker = (p[1] & 0x80) != 0;
    out.payloadType = p[1] & 0x7F;
    out.sequence = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    out.timestamp = (static_cast<std::uint32_t>(p[4]) << 24) | (static_cast<std::uint32_t>(p[5]) << 16) |
                    (static_cast<std::uint32_t>(p[6]) << 8) | p[7];
    out.ssrc = (static_cast<std::uint32_t>(p[8]) << 24) | (static_cast<std::uint32_t>(p[9]) << 16) |
               (static_cast<std::uint32_t>(p[10]) << 8) | p[11];
    out.payload.assign(p + header, p + n - padding);
    return true;
}

// A UDP socket on 127.0.0.1 that keeps the RTP packets sent to it.
class RtpSink
{
public:
    RtpSink()
    {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
    }
    ~RtpSink() { ::close(mFd); }
    RtpSink(const RtpSink&) = delete;
    RtpSink& operator=(const RtpSink&) = delete;

    int port() const { return mPort; }
    // Reads until `done` holds for what came so far (false after 20 s).
    bool collect(const std::function<bool(const std::vector<WirePacket>&)>& done)
    {
        return vxtest::waitFor(
            [&] {
                pollfd p{mFd, POLLIN, 0};
                while (::poll(&p, 1, 0) == 1)
                {
                    std::uint8_t buffer[2048];
                    const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
                    WirePacket packet;
                    if (n > 0 && decodeRtp(buffer, static_cast<std::size_t>(n), packet))
                        packets.push_back(std::move(packet));
                }
                return done(packets);
            },
            20);
    }

    std::vector<WirePacket> packets;

private:
    int mFd = -1;
    int mPort = 0;
};

// An engine whose channel sends `codec` to the sink, the file device reading
// `input` as the microphone.
struct Sender
{
    Sender(const std::string& input, const std::string& codec, int sinkPort) : engine(VoiceEngine::Create())
    {
        AudioSettings s;
        s.backend = AudioSettings::Backend::File;
        s.inputFile = input;
        engine->setAudioSettings(s);
        EXPECT_EQ(engine->GIPSVE_Init(), 0);
        channel = engine->GIPSVE_CreateChannel();
        EXPECT_EQ(engine->GIPSVE_SetSendIP(channel, "127.0.0.1"), 0);
        EXPECT_EQ(engine->GIPSVE_SetSendPort(channel, sinkPort), 0);
        CodecInstance c = vxtest::codecNamed(*engine, codec);
        EXPECT_EQ(engine->GIPSVE_SetSendCodec(channel, c), 0) << codec;
        clock = c.frequency;
        payloadType = c.payloadType;
    }
    ~Sender() { engine->GIPSVE_Terminate(); }

    std::unique_ptr<VoiceEngine> engine;
    int channel = -1;
    int clock = 0;
    int payloadType = -1;
};

std::size_t countType(const std::vector<WirePacket>& packets, int payloadType)
{
    return static_cast<std::size_t>(std::count_if(packets.begin(), packets.end(),
                                                  [&](const WirePacket& p) { return p.payloadType == payloadType; }));
}

// --- telephone events ---------------------------------------------------------------

class TelephoneEvents : public ::testing::TestWithParam<const char*>
{
};

// The offer advertises telephone-event/8000, so a foreign peer reads start
// times and durations in 8 kHz units whatever clock the audio runs on.
TEST_P(TelephoneEvents, RunOnTheEightKilohertzClockTheOfferAdvertises)
{
    constexpr int kEventType = 101;
    RtpSink sink;
    Sender s("", GetParam(), sink.port());
    ASSERT_EQ(s.engine->GIPSVE_SetDTMFPayloadType(s.channel, kEventType), 0);
    ASSERT_EQ(s.engine->GIPSVE_StartSend(s.channel), 0);
    ASSERT_TRUE(sink.collect([&](const auto& p) { return countType(p, s.payloadType) >= 5; }));
    ASSERT_EQ(s.engine->GIPSVE_SendDTMF(s.channel, 1, 0), 0);
    ASSERT_EQ(s.engine->GIPSVE_SendDTMF(s.channel, 2, 0), 0);
    // Two digits of seven packets each (the end three times), then audio again.
    ASSERT_TRUE(sink.collect([&](const auto& p) {
        return countType(p, kEventType) >= 14 && p.back().payloadType == s.payloadType;
    }));
    ASSERT_EQ(s.engine->GIPSVE_StopSend(s.channel), 0);

    struct Event
    {
        std::uint32_t timestamp;
        int event;
        std::vector<int> durations;
        std::vector<bool> ends;
        std::vector<bool> markers;
        std::size_t firstIndex; // in the packet list
    };
    std::vector<Event> events;
    const auto& packets = sink.packets;
    for (std::size_t i = 0; i < packets.size(); ++i)
    {
        const WirePacket& p = packets[i];
        EXPECT_EQ(p.ssrc, packets.front().ssrc) << "one stream";
        if (i > 0)
        {
            EXPECT_EQ(static_cast<std::uint16_t>(packets[i - 1].sequence + 1), p.sequence) << "no gap, no reorder";
        }
        if (p.payloadType != kEventType)
            continue;
        ASSERT_EQ(p.payload.size(), 4u);
        if (events.empty() || events.back().timestamp != p.timestamp)
            events.push_back(Event{p.timestamp, p.payload[0], {}, {}, {}, i});
        EXPECT_EQ(p.payload[0], events.back().event);
        EXPECT_EQ(p.payload[1] & 0x3F, 10) << "volume -10 dBm0";
        events.back().ends.push_back((p.payload[1] & 0x80) != 0);
        events.back().durations.push_back((p.payload[2] << 8) | p.payload[3]);
        events.back().markers.push_back(p.marker);
    }
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t e = 0; e < 2; ++e)
    {
        SCOPED_TRACE(e);
        EXPECT_EQ(events[e].event, static_cast<int>(e + 1));
        // 20 ms packets are 160 units; the 100 ms tone ends at 800.
        EXPECT_EQ(events[e].durations, (std::vector<int>{160, 320, 480, 640, 800, 800, 800}));
        EXPECT_EQ(events[e].ends, (std::vector<bool>{false, false, false, false, true, true, true}));
        EXPECT_EQ(events[e].markers, (std::vector<bool>{true, false, false, false, false, false, false}));
    }
    // The second digit starts 160 ms after the first (100 ms tone, 60 ms gap).
    EXPECT_EQ(events[1].timestamp - events[0].timestamp, 1280u);

    // The audio around a digit keeps its own clock: the packets the digit
    // took the place of (five) still count.
    const std::size_t before = events[0].firstIndex - 1;
    const std::size_t after = events[0].firstIndex + 7;
    ASSERT_EQ(packets[before].payloadType, s.payloadType);
    ASSERT_EQ(packets[after].payloadType, s.payloadType);
    const std::uint32_t audioStep = static_cast<std::uint32_t>(s.clock / 50);
    EXPECT_EQ(packets[after].timestamp - packets[before].timestamp, 6 * audioStep);
    if (s.clock == 8000)
    {
        EXPECT_EQ(events[0].timestamp, packets[before].timestamp + audioStep)
            << "on an 8 kHz codec a digit lies on the audio's timeline";
    }
}

INSTANTIATE_TEST_SUITE_P(AudioClocks, TelephoneEvents, ::testing::Values("opus", "PCMU", "G722"));

// --- audio through decoders of other makers -----------------------------------------

struct DecoderCase
{
    const char* codec;
    const char* soxType;   // raw format for sox; nullptr: libopus
    std::size_t frameBytes; // every payload is a whole number of these (0: any)
};

class IndependentDecoder : public ::testing::TestWithParam<DecoderCase>
{
protected:
    vxtest::TempDir dir;
};

TEST_P(IndependentDecoder, HearsTheToneTheEngineSent)
{
    const DecoderCase& c = GetParam();
    const std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 4000}}, 16000, 12000);
    RtpSink sink;
    Sender s(tone, c.codec, sink.port());
    ASSERT_EQ(s.engine->GIPSVE_StartSend(s.channel), 0);
    ASSERT_TRUE(sink.collect([&](const auto& p) { return countType(p, s.payloadType) >= 75; }));
    ASSERT_EQ(s.engine->GIPSVE_StopSend(s.channel), 0);

    std::vector<WirePacket> audio;
    for (const WirePacket& p : sink.packets)
        if (p.payloadType == s.payloadType)
            audio.push_back(p);
    for (const WirePacket& p : audio)
    {
        ASSERT_FALSE(p.payload.empty());
        if (c.frameBytes)
        {
            EXPECT_EQ(p.payload.size() % c.frameBytes, 0u) << p.payload.size();
        }
    }

    vxtest::Wav heard;
    if (c.soxType)
    {
        const std::string raw = dir.file("payloads.raw"), wav = dir.file("decoded.wav");
        {
            std::ofstream out(raw, std::ios::binary);
            for (const WirePacket& p : audio)
                out.write(reinterpret_cast<const char*>(p.payload.data()), static_cast<std::streamsize>(p.payload.size()));
        }
        vxpeer::Subprocess sox({"/usr/bin/sox", "-t", c.soxType, "-r", "8000", "-c", "1", raw, "-b", "16", wav});
        ASSERT_EQ(sox.wait(30000), 0);
        heard = vxtest::readWav(wav);
        ASSERT_EQ(heard.rate, 8000);
    }
    else
    {
        int err = 0;
        OpusDecoder* decoder = opus_decoder_create(48000, 1, &err);
        ASSERT_EQ(err, OPUS_OK);
        heard.rate = 48000;
        std::vector<opus_int16> pcm(5760);
        for (const WirePacket& p : audio)
        {
            const int n = opus_decode(decoder, p.payload.data(), static_cast<opus_int32>(p.payload.size()), pcm.data(),
                                      static_cast<int>(pcm.size()), 0);
            ASSERT_EQ(n, 960) << "20 ms packets";
            heard.samples.insert(heard.samples.end(), pcm.begin(), pcm.begin() + n);
        }
        opus_decoder_destroy(decoder);
    }
    // The first packets hold the codec's start; the rest is the steady tone.
    const std::size_t settle = static_cast<std::size_t>(heard.rate) / 5;
    ASSERT_GT(heard.samples.size(), settle);
    vxtest::Wav steady{heard.rate, heard.format, {heard.samples.begin() + static_cast<long>(settle), heard.samples.end()}};
    EXPECT_GE(vxtest::toneBlocks(steady, 1000, 0.8), 60);
    EXPECT_EQ(vxtest::toneBlocks(steady, 1500, 0.1), 0);
    // The level survives too: within 2 dB of what went in.
    const double level = 20 * std::log10(vxtest::rms(steady) / (12000 / std::sqrt(2.0)));
    EXPECT_NEAR(level, 0.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Decoders, IndependentDecoder,
                         ::testing::Values(DecoderCase{"PCMU", "ul", 160}, DecoderCase{"PCMA", "al", 160},
                                           DecoderCase{"GSM", "gsm", 33}, DecoderCase{"opus", nullptr, 0}),
                         [](const auto& info) { return std::string(info.param.codec); });

} // namespace
