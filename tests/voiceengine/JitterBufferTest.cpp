// The jitter buffer's delay after a stretch of late packets, on a scripted
// network: packets arrive at set times of a simulated clock, and the player
// takes one frame every packet time as the audio thread does, skipping a frame
// when the buffer offers a shrink (as the channel does where it is quiet).
// Then the same through a voice channel: where the frame goes, and how.

#include "platform/voiceengine/Channel.h"
#include "platform/voiceengine/Codecs.h"
#include "platform/voiceengine/JitterBuffer.h"
#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/Rtp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace vx::voice;

namespace {

constexpr int kPacketMs = 20;

struct Case
{
    const char* name;
    std::uint32_t frameSpan; // clock units per 20 ms packet
    bool margin;             // the buffer keeps its frame of margin
    int phaseMs;             // when, within a packet time, the player takes a frame
};

// What the player saw of one scripted run.
struct Playout
{
    // Per packet number: how often it was handed out (played or skipped).
    std::map<int, int> handedOut;
    // Per take (one per packet time): the delay from sending the packet
    // played to playing it, or -1 when nothing was played (concealed, filler).
    std::vector<int> delayMs;
    int insertions = 0;
    int skips = 0;
    std::vector<int> windows; // the buffer's shrink window at every take
};

// Packet n is sent at n * 20 ms and arrives `lateMs(n)` later; the player
// takes at `phaseMs` within every packet time, from `startMs` on.
Playout play(const Case& c, int packets, const std::function<int(int)>& lateMs, bool shrink = true)
{
    JitterBuffer jb;
    jb.reset(c.frameSpan);
    if (!c.margin)
        jb.setMargin(0);
    std::vector<std::pair<int, int>> arrivals; // (arrival ms, packet)
    for (int n = 0; n < packets; ++n)
        arrivals.emplace_back(n * kPacketMs + lateMs(n), n);
    std::stable_sort(arrivals.begin(), arrivals.end());

    Playout run;
    std::vector<std::uint8_t> data;
    std::size_t next = 0;
    bool pending = false;
    const int endMs = packets * kPacketMs + 200;
    for (int now = kPacketMs + c.phaseMs; now < endMs; now += kPacketMs)
    {
        for (; next < arrivals.size() && arrivals[next].first <= now; ++next)
        {
            const int n = arrivals[next].second;
            const std::uint8_t payload[2] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
            jb.put(payload, sizeof payload, static_cast<std::uint32_t>(n) * c.frameSpan, c.frameSpan,
                   static_cast<std::uint16_t>(n), 0);
        }
        run.windows.push_back(jb.shrinkWindow());
        pending = pending || (shrink && jb.takeShrink());
        std::uint32_t tag = 0, span = 0;
        JitterBuffer::Result r = jb.get(data, tag, span);
        auto number = [&] { return data.size() == 2 ? data[0] | (data[1] << 8) : -1; };
        if (r == JitterBuffer::Result::Packet && pending && jb.hasSurplus())
        {
            // Skipped: handed out but not played; the next frame plays now.
            ++run.handedOut[number()];
            ++run.skips;
            pending = false;
            jb.tick();
            r = jb.get(data, tag, span);
        }
        jb.tick();
        if (r == JitterBuffer::Result::Insertion)
            ++run.insertions;
        if (r == JitterBuffer::Result::Packet)
        {
            ++run.handedOut[number()];
            run.delayMs.push_back(now - number() * kPacketMs);
        }
        else
            run.delayMs.push_back(-1);
    }
    return run;
}

const Case kCases[] = {
    {"opus, margin kept", 960, true, 3},
    {"opus, no margin", 960, false, 12},
    {"G.711, margin kept", 160, true, 17},
    {"G.711, no margin", 160, false, 9},
};

// Packets reach the host 2 ms after they were sent, so a take at `phaseMs`
// finds the packet of its own packet time; the margin adds one.
constexpr int kArrivalMs = 2;
int settledDelay(const Case& c)
{
    return c.phaseMs + (c.margin ? kPacketMs : 0);
}

// A busy host: over 30 packet times, every third packet reaches the player
// 13 ms after the take that should have played it.
constexpr int kClusterLength = 30;
bool inCluster(int n, int first)
{
    return n >= first && n <= first + kClusterLength;
}
int clusterLate(const Case& c, int n, int first)
{
    return inCluster(n, first) && n % 3 == 0 ? settledDelay(c) + 13 : kArrivalMs;
}

// Every take from `from` on plays a packet at `delay`.
void expectDelayFrom(const Playout& run, std::size_t from, std::size_t to, int delay)
{
    for (std::size_t i = from; i < to && i < run.delayMs.size(); ++i)
        ASSERT_EQ(run.delayMs[i], delay) << "take " << i;
}

// No packet is handed out twice, and every one outside the late cluster that
// starts at `first` is handed out.
void expectHandedOutOnce(const Playout& run, int packets, int first)
{
    for (int n = 0; n < packets; ++n)
    {
        const auto it = run.handedOut.find(n);
        const int times = it == run.handedOut.end() ? 0 : it->second;
        EXPECT_LE(times, 1) << "packet " << n;
        if (!inCluster(n, first))
        {
            EXPECT_EQ(times, 1) << "packet " << n;
        }
    }
}

// A stream's first packet is taken for playout as soon as it is in, before
// the buffer has seen any lateness: a margin asked for must stand from the
// start, or the next packet to come a little after its take is lost (and a
// predicting decoder with it). Without a margin playout starts at once.
TEST(JitterBufferStart, AStreamStartsWithItsMarginInPlace)
{
    struct Case
    {
        const char* name;
        bool margin;
        int late;                   // the packet that misses its take (-1: none)
        std::vector<int> handedOut; // per take, the packet (-1: none)
    };
    const Case cases[] = {
        {"margin kept", true, 1, {-1, -1, 0, 1, 2, 3, 4}},
        {"no margin", false, -1, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        JitterBuffer jb;
        jb.reset(160);
        if (!c.margin)
            jb.setMargin(0);
        std::vector<int> seen;
        std::vector<std::uint8_t> data;
        int next = 0;
        for (std::size_t take = 0; take < c.handedOut.size(); ++take)
        {
            // One packet comes just before each take; the late one a take
            // after its own.
            const bool held = next == c.late && take == static_cast<std::size_t>(c.late);
            if (!held)
            {
                const std::uint8_t payload[1] = {static_cast<std::uint8_t>(next)};
                jb.put(payload, 1, 1000 + 160u * next, 160, static_cast<std::uint16_t>(next), 0);
                ++next;
            }
            std::uint32_t tag = 0, span = 0;
            const JitterBuffer::Result r = jb.get(data, tag, span);
            jb.tick();
            seen.push_back(r == JitterBuffer::Result::Packet ? data[0] : -1);
        }
        EXPECT_EQ(seen, c.handedOut);
    }
}

TEST(JitterBufferShrink, SteadyArrivalsSettleAtTheLeastDelayAndStay)
{
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const int packets = 600;
        Playout run = play(c, packets, [](int) { return kArrivalMs; });
        EXPECT_EQ(run.insertions, 0);
        // What the stream's start happened to buffer goes within a window;
        // nothing is skipped after that.
        EXPECT_LE(run.skips, 1);
        expectDelayFrom(run, 2 * JitterBuffer::kShortShrinkWindow, packets - 10, settledDelay(c));
        for (int n = 0; n < packets - 10; ++n)
            EXPECT_LE(run.handedOut[n], 1) << "packet " << n;
    }
}

TEST(JitterBufferShrink, DelayComesBackSoonAfterLatePacketsAndNothingPlaysTwice)
{
    const int first = 60, packets = 800;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        auto late = [&](int n) { return clusterLate(c, n, first); };
        Playout run = play(c, packets, late);
        EXPECT_GE(run.insertions, 1) << "the late packets should make the buffer grow";

        // Two windows after the last late packet (a frame given back per
        // window) the delay is where it was before, at every take, so no
        // frame is concealed either.
        const std::size_t back = first + kClusterLength + 2 * JitterBuffer::kShortShrinkWindow + 20;
        expectDelayFrom(run, back, packets - 10, settledDelay(c));

        // Skipping never hands a packet out twice, and every packet that came
        // in time was handed out.
        expectHandedOutOnce(run, packets - 10, first);

        // Left to itself the buffer keeps the grown delay for seconds more:
        // what the skips are for.
        Playout kept = play(c, packets, late, false);
        EXPECT_GT(kept.delayMs[back + 100], settledDelay(c));
    }
}

TEST(JitterBufferShrink, LatenessTheMarginMeetsDoesNotKeepAGrownFrame)
{
    // After the busy stretch, every fifth packet comes late enough to find
    // the grown frame in use, but not so late that the margin alone would
    // not have it in time.
    const int first = 60, packets = 800;
    for (const Case& c : kCases)
    {
        if (!c.margin)
            continue;
        SCOPED_TRACE(c.name);
        auto late = [&](int n) {
            if (n > first + kClusterLength && n % 5 == 0)
                return settledDelay(c) - 12;
            return clusterLate(c, n, first);
        };
        Playout run = play(c, packets, late);
        EXPECT_GE(run.insertions, 1);
        const std::size_t back = first + kClusterLength + 2 * JitterBuffer::kShortShrinkWindow + 20;
        expectDelayFrom(run, back, packets - 10, settledDelay(c));
        expectHandedOutOnce(run, packets - 10, first);
    }
}

TEST(JitterBufferShrink, WithoutMarginAnyTakeThatNeedsTheGrownFrameKeepsIt)
{
    // The same lateness where there is no margin: the grown frame is all
    // that has those packets in time, so it stays and none is lost.
    const int first = 60, packets = 800;
    for (const Case& c : kCases)
    {
        if (c.margin)
            continue;
        SCOPED_TRACE(c.name);
        auto late = [&](int n) {
            if (n > first + kClusterLength && n % 5 == 0)
                return c.phaseMs + 8;
            return clusterLate(c, n, first);
        };
        Playout run = play(c, packets, late);
        EXPECT_GE(run.insertions, 1);
        for (int n = first + kClusterLength + 1; n < packets - 10; ++n)
            EXPECT_EQ(run.handedOut[n], 1) << "packet " << n;
        for (std::size_t i = first + kClusterLength + 20; i < static_cast<std::size_t>(packets) - 10; ++i)
            ASSERT_GE(run.delayMs[i], 0) << "take " << i << " concealed";
    }
}

TEST(JitterBufferShrink, RecurringLatenessLengthensTheWindowAndASteadyStretchShortensIt)
{
    // A busy stretch every 2 s for 24 s, then 24 s steady.
    const int every = 100, lateUntil = 1200, packets = 2400;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        auto late = [&](int n) { return n < lateUntil ? clusterLate(c, n, n - n % every + 40) : kArrivalMs; };
        Playout run = play(c, packets, late);
        const int longest = *std::max_element(run.windows.begin(), run.windows.end());
        EXPECT_GT(longest, JitterBuffer::kShortShrinkWindow);
        EXPECT_LE(longest, JitterBuffer::kLongShrinkWindow);
        // The longer window keeps the frame while the stretches recur rather
        // than giving it back and growing again each time.
        EXPECT_LT(run.skips, lateUntil / every);
        EXPECT_EQ(run.windows[packets - 20], JitterBuffer::kShortShrinkWindow);
        expectDelayFrom(run, packets - 200, packets - 10, settledDelay(c));
        for (int n = 0; n < packets - 10; ++n)
            EXPECT_LE(run.handedOut[n], 1) << "packet " << n;
    }
}

// The same through a voice channel: PCMU packets put and 10 ms frames taken
// as the audio thread does, one packet per tick. Every packet is handed in as
// having waited 15 ms in the socket, so the channel plays without its margin.
// Packets for which `late(n)` holds come one tick late, after the next one.
std::vector<std::int16_t> playChannel(int packets, const std::function<bool(int)>& late,
                                      const std::function<double(int, int)>& sample)
{
    Channel ch(0);
    ch.setReceivePayloadType(0, *findCodec(CodecKind::Pcmu));
    auto steadyUs = [] {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000ull + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
    };
    auto put = [&](int n) {
        std::vector<std::uint8_t> rtp(kRtpHeaderSize + 160);
        writeRtpHeader(rtp.data(), 0, n == 0, static_cast<std::uint16_t>(100 + n), 5000 + 160u * n, 0x1234);
        for (int i = 0; i < 160; ++i)
            rtp[kRtpHeaderSize + i] = linearToUlaw(static_cast<std::int16_t>(std::lround(sample(n, i))));
        const std::uint64_t now = steadyUs();
        ch.onRtp(rtp.data(), rtp.size(), now / 1000, now - 15000);
    };
    std::vector<std::int16_t> out;
    std::vector<std::int16_t> frame(kFrameSamples);
    for (int tick = 0; tick < packets; ++tick)
    {
        if (tick > 0 && late(tick - 1))
            put(tick - 1);
        if (!late(tick))
            put(tick);
        for (int half = 0; half < 2; ++half)
        {
            ch.pullPlayout(frame.data());
            out.insert(out.end(), frame.begin(), frame.end());
        }
    }
    return out;
}

// Runs of loud 10 ms frames in the output: (first frame, length).
std::vector<std::pair<int, int>> loudRuns(const std::vector<std::int16_t>& out)
{
    std::vector<std::pair<int, int>> runs;
    for (std::size_t f = 0; f * kFrameSamples < out.size(); ++f)
    {
        int peak = 0;
        for (int i = 0; i < kFrameSamples; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(out[f * kFrameSamples + i])));
        const bool loud = peak > 4000;
        if (loud && !runs.empty() && runs.back().first + runs.back().second == static_cast<int>(f))
            ++runs.back().second;
        else if (loud)
            runs.emplace_back(static_cast<int>(f), 1);
    }
    return runs;
}

constexpr double kPi = 3.14159265358979323846;

TEST(ChannelShrink, GivesTheGrownFrameBackInAPauseAndPlaysEveryWordWhole)
{
    // Words of 10 packets (a 1 kHz tone) with pauses of 3 silent packets;
    // a busy stretch early on makes the buffer grow.
    const int packets = 500, word = 13;
    auto late = [](int n) { return n >= 40 && n < 70 && n % 3 == 0; };
    auto speech = [&](int n, int i) {
        return n % word < 10 ? 12000 * std::sin(2 * kPi * 1000 * (n * 160 + i) / 8000.0) : 0.0;
    };
    std::vector<std::pair<int, int>> runs = loudRuns(playChannel(packets, late, speech));
    // A word's length in loud frames (its edges spread a little through the
    // resampler), from the same words without the busy stretch.
    const std::vector<std::pair<int, int>> steady = loudRuns(playChannel(packets, [](int) { return false; }, speech));
    ASSERT_GE(steady.size(), 3u);
    const int wordFrames = steady[steady.size() / 2].second;

    // Where each word came out against where it went in (two frames a
    // packet), after the busy stretch.
    std::vector<int> delays;
    for (auto [first, length] : runs)
    {
        const int k = first / (2 * word); // the delay is well under a word
        if (k * word < 72 || first + length >= 2 * packets)
            continue;
        // Every word whole: a frame skipped in a word would shorten it.
        EXPECT_EQ(length, wordFrames) << "word starting at frame " << first;
        delays.push_back(first - 2 * k * word);
    }
    ASSERT_GE(delays.size(), 25u);
    // The growth was given back: the last words play as early as any did.
    const int least = *std::min_element(delays.begin(), delays.end());
    for (std::size_t i = delays.size() - 10; i < delays.size(); ++i)
        EXPECT_EQ(delays[i], least);
}

// The phase of a 1030 Hz tone over the output's last second.
double tonePhase(const std::vector<std::int16_t>& out, double hz)
{
    double i = 0, q = 0;
    for (std::size_t k = out.size() - kEngineRate; k < out.size(); ++k)
    {
        i += out[k] * std::cos(2 * kPi * hz * static_cast<double>(k) / kEngineRate);
        q += out[k] * std::sin(2 * kPi * hz * static_cast<double>(k) / kEngineRate);
    }
    return std::atan2(q, i);
}

TEST(ChannelShrink, WhereSpeechGoesOnTheFrameStillGoesAndTheCutIsBlended)
{
    // A tone that never pauses, at a pitch whose phase moves by part of a
    // period every packet, so that a skipped packet leaves a step to blend
    // and a frame more or less of delay shows in the tone's phase.
    const int packets = 400;
    const double amplitude = 12000, hz = 1030;
    auto tone = [&](int n, int i) { return amplitude * std::sin(2 * kPi * hz * (n * 160 + i) / 8000.0); };
    auto busy = [](int n) { return n >= 40 && n < 70 && n % 3 == 0; };
    std::vector<std::int16_t> out = playChannel(packets, busy, tone);
    std::vector<std::int16_t> steady = playChannel(packets, [](int) { return false; }, tone);

    // After the busy stretch (and what concealment did in it) no sample
    // jumps further than the tone itself moves at 48 kHz, with room for the
    // codec and the resampler.
    const double steepest = 2 * kPi * hz * amplitude / kEngineRate;
    double worst = 0;
    for (std::size_t i = 100 * 2 * kFrameSamples + 1; i < out.size(); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(out[i]) - out[i - 1]));
    EXPECT_LT(worst, 1.5 * steepest);

    // At the end the tone comes out at the same phase as without the busy
    // stretch: the same delay. A frame of 10 ms more would be 0.3 of a
    // period (1.9 rad) apart.
    double apart = std::abs(tonePhase(out, hz) - tonePhase(steady, hz));
    apart = std::min(apart, 2 * kPi - apart);
    EXPECT_LT(apart, 0.3);
}

// Playout starting on a channel that already holds packets: the engine resets
// the receive side as it starts to play, and the far end may have begun to
// send before that (an answer's first packets, a conference leg set up while
// the host's other legs start). Packets carry 20 ms of audio; the player
// takes 10 ms frames from the moment playout starts.
class PlayoutStart
{
public:
    explicit PlayoutStart(CodecKind kind) : mFormat(*findCodec(kind)), mEncoder(makeEncoder(mFormat))
    {
        mChannel.setReceivePayloadType(mFormat.payloadType, mFormat);
    }

    // Packet `n` of the stream, 20 ms of `sample(i)` for the stream's own
    // sample numbers, arriving `agoUs` before now.
    void put(int n, const std::function<double(int)>& sample, std::uint64_t agoUs = 0)
    {
        std::int16_t pcm[160];
        for (int i = 0; i < 160; ++i)
            pcm[i] = static_cast<std::int16_t>(std::lround(sample(n * 160 + i)));
        std::vector<std::uint8_t> rtp(kRtpHeaderSize + 200);
        writeRtpHeader(rtp.data(), mFormat.payloadType, n == 0, static_cast<std::uint16_t>(700 + n), 9000 + 160u * n,
                       0x5678);
        const int bytes = mEncoder->encode(pcm, 160, rtp.data() + kRtpHeaderSize, 200);
        ASSERT_GT(bytes, 0);
        rtp.resize(kRtpHeaderSize + static_cast<std::size_t>(bytes));
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        const std::uint64_t now =
            static_cast<std::uint64_t>(t.tv_sec) * 1000000ull + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
        mChannel.onRtp(rtp.data(), rtp.size(), now / 1000, now - agoUs);
    }
    void startPlayout() { mChannel.resetReceiver(); }
    // The call's set-up names the receive codec again, as it may once the
    // first packets are in.
    void nameCodecAgain() { mChannel.setReceivePayloadType(mFormat.payloadType, mFormat); }
    // One packet time of playout (two frames).
    void take(std::vector<std::int16_t>& out)
    {
        std::vector<std::int16_t> frame(kFrameSamples);
        for (int half = 0; half < 2; ++half)
        {
            mChannel.pullPlayout(frame.data());
            out.insert(out.end(), frame.begin(), frame.end());
        }
    }

private:
    const CodecFormat& mFormat;
    std::unique_ptr<Encoder> mEncoder;
    Channel mChannel{0};
};

double rms(const std::vector<std::int16_t>& out, std::size_t from, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = from; i < from + count && i < out.size(); ++i)
        sum += static_cast<double>(out[i]) * out[i];
    return std::sqrt(sum / static_cast<double>(count));
}

TEST(ChannelPlayoutStart, PacketsThatCameBeforePlayoutStartedPlayInOrder)
{
    // Packet n before the start carries a 1 kHz tone at its own level; the
    // packets after it are silent. The output, one packet time at a time,
    // gives the levels back in the order they were sent.
    struct Case
    {
        const char* name;
        std::vector<int> early;  // packets that arrived before playout started, in arrival order
        std::vector<int> played; // which of them play, in this order, from the first take on
    };
    const Case cases[] = {
        {"the first packet alone", {0}, {0}},
        {"two packets", {0, 1}, {0, 1}},
        {"two packets the other way round", {1, 0}, {0, 1}},
        // More than the buffer keeps at the start: what was said before the
        // last two packets is stale, and playing it would only add delay.
        {"a burst of six", {0, 1, 2, 3, 4, 5}, {4, 5}},
        {"a burst of six, reordered", {0, 2, 1, 5, 3, 4}, {4, 5}},
    };
    auto level = [](int n) { return 2500.0 * (n + 1); };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayoutStart stream(CodecKind::Pcmu);
        for (int n : c.early)
            stream.put(n, [&](int i) { return level(n) * std::sin(2 * kPi * 1000 * i / 8000.0); });
        stream.startPlayout();
        std::vector<std::int16_t> out;
        const int first = static_cast<int>(c.early.size());
        for (int n = first; n < first + 10; ++n)
        {
            stream.put(n, [](int) { return 0.0; });
            stream.take(out);
        }
        const std::size_t packet = 2 * kFrameSamples;
        for (std::size_t k = 0; k < 8; ++k)
        {
            // The middle of each packet time: the resampler blurs its edges.
            const double heard = rms(out, k * packet + packet / 4, packet / 2);
            const double expected = k < c.played.size() ? level(c.played[k]) / std::sqrt(2.0) : 0;
            // G.711 and the resampler keep the level within a few percent.
            EXPECT_NEAR(heard, expected, 0.05 * std::max(expected, level(0))) << "packet time " << k;
        }
    }
}

TEST(ChannelPlayoutStart, ASteadyToneKeepsItsLevelThroughAStatefulDecoder)
{
    // GSM predicts each packet from the ones before it; a steady tone keeps
    // that history alive, so a decoder that missed the stream's first packets
    // plays the tone far too quietly for as long as it lasts. Packets the
    // start leaves out as stale must still pass through the decoder.
    const double amplitude = 15000;
    auto tone = [&](int i) { return amplitude * std::sin(2 * kPi * 1000 * i / 8000.0); };
    auto lastHalfSecond = [&](int early, bool namedAgain = false) {
        PlayoutStart stream(CodecKind::Gsm);
        for (int n = 0; n < early; ++n)
            stream.put(n, tone);
        if (namedAgain)
            stream.nameCodecAgain();
        stream.startPlayout();
        std::vector<std::int16_t> out;
        // Each packet comes just after a take.
        for (int n = early; n < 60; ++n)
        {
            stream.take(out);
            stream.put(n, tone);
        }
        const std::size_t half = static_cast<std::size_t>(kEngineRate) / 2;
        return rms(out, out.size() - half, half);
    };
    // The level the codec gives the tone when playout was there from the
    // stream's first packet.
    const double whole = lastHalfSecond(0);
    EXPECT_GT(whole, 0.7 * amplitude / std::sqrt(2.0));
    for (int early : {1, 2, 6})
    {
        EXPECT_NEAR(lastHalfSecond(early), whole, 0.05 * whole) << early << " packets before the start";
        EXPECT_NEAR(lastHalfSecond(early, true), whole, 0.05 * whole)
            << early << " packets before the start, the codec named again";
    }
}

TEST(ChannelPlayoutStart, ARestartPlaysWhatCameWhileStoppedNotWhatWasLeftFromBefore)
{
    // Playing, then stopped: what the buffer held when playout stopped is
    // from before the pause and goes; what came during the pause (the last
    // of it) plays at the restart.
    PlayoutStart stream(CodecKind::Pcmu);
    std::vector<std::int16_t> out;
    auto loud = [](int i) { return 9000 * std::sin(2 * kPi * 1000 * i / 8000.0); };
    auto quiet = [](int i) { return 3000 * std::sin(2 * kPi * 1000 * i / 8000.0); };
    stream.startPlayout();
    for (int n = 0; n < 20; ++n)
    {
        stream.put(n, loud);
        stream.take(out);
    }
    // Stopped: loud packets still waiting in the buffer, then quiet ones.
    stream.put(20, loud);
    stream.put(21, loud);
    stream.put(22, quiet);
    stream.put(23, quiet);
    stream.startPlayout();
    out.clear();
    for (int n = 24; n < 30; ++n)
    {
        stream.put(n, [](int) { return 0.0; });
        stream.take(out);
    }
    const std::size_t packet = 2 * kFrameSamples;
    EXPECT_NEAR(rms(out, packet / 4, packet / 2), 3000 / std::sqrt(2.0), 200);
    EXPECT_NEAR(rms(out, packet + packet / 4, packet / 2), 3000 / std::sqrt(2.0), 200);
    EXPECT_LT(rms(out, 2 * packet + packet / 4, packet / 2), 200);
}

} // namespace
