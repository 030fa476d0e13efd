// CPU time of the voice pipeline's stages per 20 ms of audio, and the delay the
// whole pipeline adds between microphone and speaker.

#include "platform/voiceengine/Codecs.h"
#include "platform/voiceengine/JitterBuffer.h"
#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/ThreadPriority.h"
#include "platform/voiceengine/VoiceEngine.h"
#include "platform/voiceengine/VoiceProcessing.h"
#include "tests/peers/process/Subprocess.h"
#include "tests/voiceengine/AudioTestUtil.h"
#include "tests/voiceengine/PriorityTestUtil.h"

#include <benchmark/benchmark.h>
#include <opus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

using namespace vx::voice;

namespace {

std::vector<std::int16_t> speechLike(int rate, int samples)
{
    // A few harmonics with a slow envelope: busier than a single tone.
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i)
    {
        double t = static_cast<double>(i) / rate;
        double v = 0;
        for (int h = 1; h <= 6; ++h)
            v += std::sin(2 * M_PI * 140 * h * t) / h;
        pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(6000 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    return pcm;
}

const CodecKind kKinds[] = {CodecKind::Opus, CodecKind::G722, CodecKind::Pcmu, CodecKind::Gsm};

void BM_Encode(benchmark::State& state)
{
    const CodecFormat& format = *findCodec(kKinds[state.range(0)]);
    auto enc = makeEncoder(format);
    const int samples = codecSamples(format, format.packetSize);
    auto pcm = speechLike(format.sampleRate, samples * 50);
    std::uint8_t out[1500];
    std::size_t frame = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(enc->encode(pcm.data() + frame * static_cast<std::size_t>(samples), samples, out, sizeof out));
        frame = (frame + 1) % 50;
    }
    state.SetLabel(format.name);
}
BENCHMARK(BM_Encode)->DenseRange(0, 3);

void BM_Decode(benchmark::State& state)
{
    const CodecFormat& format = *findCodec(kKinds[state.range(0)]);
    auto enc = makeEncoder(format);
    auto dec = makeDecoder(format);
    const int samples = codecSamples(format, format.packetSize);
    auto pcm = speechLike(format.sampleRate, samples * 50);
    std::vector<std::vector<std::uint8_t>> packets;
    for (int f = 0; f < 50; ++f)
    {
        std::uint8_t out[1500];
        int n = enc->encode(pcm.data() + f * samples, samples, out, sizeof out);
        packets.emplace_back(out, out + n);
    }
    std::int16_t decoded[5760];
    std::size_t frame = 0;
    for (auto _ : state)
    {
        const auto& p = packets[frame];
        benchmark::DoNotOptimize(dec->decode(p.data(), static_cast<int>(p.size()), decoded, 5760));
        frame = (frame + 1) % packets.size();
    }
    state.SetLabel(format.name);
}
BENCHMARK(BM_Decode)->DenseRange(0, 3);

// Echo cancellation with gain control and noise suppression, as a call runs
// them: two 10 ms frames (render and capture) per iteration pair.
void BM_VoiceProcessing20ms(benchmark::State& state)
{
    VoiceProcessing apm;
    ProcessingSettings s;
    s.echoMode = static_cast<int>(state.range(0));
    s.agc = state.range(1) != 0;
    s.noiseSuppression = state.range(1) != 0;
    apm.configure(s);
    auto far = speechLike(kEngineRate, kFrameSamples * 100);
    std::vector<std::int16_t> mic(static_cast<std::size_t>(kFrameSamples));
    std::size_t frame = 0;
    for (auto _ : state)
    {
        for (int half = 0; half < 2; ++half)
        {
            const std::int16_t* f = far.data() + frame * kFrameSamples;
            apm.analyzeRender(f);
            for (int i = 0; i < kFrameSamples; ++i)
                mic[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(f[i] / 4);
            apm.processCapture(mic.data(), 40);
            frame = (frame + 1) % 100;
        }
    }
    state.SetLabel(std::string(s.echoMode ? "echo on" : "echo off") + (s.agc ? ", AGC+NS" : ""));
}
BENCHMARK(BM_VoiceProcessing20ms)->Args({1, 0})->Args({2, 1})->Args({0, 1});

// One packet in and one frame out of the jitter buffer, with jittered arrival.
void BM_JitterBuffer20ms(benchmark::State& state)
{
    JitterBuffer jb;
    jb.reset(160);
    std::vector<std::uint8_t> payload(160, 0x55), out;
    std::uint32_t ts = 1000, tag = 0, span = 0;
    std::uint16_t seq = 0;
    for (int i = 0; i < 3; ++i, ts += 160, ++seq)
        jb.put(payload.data(), payload.size(), ts, 160, seq, 0);
    for (auto _ : state)
    {
        // Every eighth packet comes a frame late, after its successor.
        if (seq % 8 == 0)
        {
            jb.put(payload.data(), payload.size(), ts + 160, 160, static_cast<std::uint16_t>(seq + 1), 0);
            jb.put(payload.data(), payload.size(), ts, 160, seq, 0);
            ts += 320;
            seq = static_cast<std::uint16_t>(seq + 2);
        }
        else
        {
            jb.put(payload.data(), payload.size(), ts, 160, seq, 0);
            ts += 160;
            ++seq;
        }
        benchmark::DoNotOptimize(jb.get(out, tag, span));
        jb.tick();
    }
}
BENCHMARK(BM_JitterBuffer20ms);

void BM_Resample48kTo8k20ms(benchmark::State& state)
{
    Resampler r(kEngineRate, 8000);
    auto pcm = speechLike(kEngineRate, 960);
    std::vector<std::int16_t> out;
    for (auto _ : state)
    {
        out.clear();
        r.process(pcm.data(), 960, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Resample48kTo8k20ms);

// Mouth to ear through the whole engine: one engine whose file device reads a
// click and writes the speaker, its channel sending to its own port. Input and
// output share the device's clock, so the delay is the sample offset between
// the click going in and coming out: capture, processing, encoding, UDP,
// jitter buffer, decoding and mixing.
void BM_PipelineLatency(benchmark::State& state)
{
    vxtest::TempDir dir;
    const char* codecs[] = {"opus", "G722", "PCMU", "GSM"};
    const char* name = codecs[state.range(0)];
    for (auto _ : state)
    {
        std::string in = dir.file("in.wav"), out = dir.file("out.wav");
        vxtest::writeWav(in, {{0, 300}, {1000, 200}, {0, 500}}, 48000);
        std::unique_ptr<VoiceEngine> e(VoiceEngine::Create());
        AudioSettings s;
        s.backend = AudioSettings::Backend::File;
        s.inputFile = in;
        s.outputFile = out;
        e->setAudioSettings(s);
        e->GIPSVE_Init();
        int ch = e->GIPSVE_CreateChannel();
        int port = vxtest::listenOnFreePort(*e, ch);
        e->GIPSVE_SetSendIP(ch, "127.0.0.1");
        e->GIPSVE_SetSendPort(ch, port);
        CodecInstance c = vxtest::codecNamed(*e, name);
        e->GIPSVE_SetSendCodec(ch, c);
        e->GIPSVE_StartPlayout(ch);
        e->GIPSVE_StartSend(ch);
        RtcpStatistics st;
        vxtest::waitFor([&] { return e->GIPSVE_RTCPStat(ch, st) == 0 && st.packetsReceived >= 45; });
        e->GIPSVE_StopSend(ch);
        e->GIPSVE_StopPlayout(ch);
        e->GIPSVE_Terminate();
        vxtest::Wav w = vxtest::readWav(out);
        // First 1 ms block whose level reaches a quarter of the tone's.
        std::size_t onset = 0;
        for (std::size_t i = 0; i + 48 <= w.samples.size(); i += 48)
        {
            double e2 = 0;
            for (int k = 0; k < 48; ++k)
                e2 += static_cast<double>(w.samples[i + static_cast<std::size_t>(k)]) * w.samples[i + static_cast<std::size_t>(k)];
            if (std::sqrt(e2 / 48) > 12000 / std::sqrt(2.0) / 4)
            {
                onset = i;
                break;
            }
        }
        state.counters["latency_ms"] = onset ? static_cast<double>(onset) / 48.0 - 300.0 : -1;
    }
    state.SetLabel(name);
}
BENCHMARK(BM_PipelineLatency)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

// Mouth to ear between two device clocks. A call's two ends tick on clocks of
// their own, so a packet meets the receiving end's 20 ms tick at any phase.
// One engine stands for both ends here: its channel sends to a relay that holds
// each packet `delay` before handing it back to the channel's port, which moves
// the arrival against the engine's tick as a clock offset between two ends
// would. The added delay is the onset's offset between the device's input and
// output less the relay's hold; sweeping the hold over a tick gives every phase.
//
// The relay stands for the network, which our machine's load does not delay.
// With VEMVOX_BENCH_RELAY_REALTIME=1 its thread is raised as the engine's audio
// thread is, so that what load remains shows in the engine alone.
class DelayRelay
{
public:
    // `extraMs(n)`, when given, holds the n-th packet (from 0) that much
    // longer: lateness on the path, as a busy network has it.
    DelayRelay(int target, double delayMs, std::function<double(int)> extraMs = {})
        : mTarget(target), mDelay(std::chrono::microseconds(static_cast<long>(delayMs * 1000))),
          mExtraMs(std::move(extraMs))
    {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { run(); });
    }
    ~DelayRelay()
    {
        mStop = true;
        mThread.join();
        ::close(mFd);
    }
    int port() const { return mPort; }
    bool realtime() const { return mRealtime.load(); }
    // How late the relay itself handed packets over (its thread held up by
    // other work, which a real path does not suffer): the most, and how long
    // before the end of the run the last hand-over late by over 5 ms was.
    double maxLateMs() const { return mMaxLateUs.load() / 1000.0; }
    double lastLateAgoMs() const
    {
        const std::int64_t last = mLastLateUs.load();
        if (last < 0)
            return -1;
        return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count() - last) / 1000.0;
    }

private:
    using Clock = std::chrono::steady_clock;
    void run()
    {
        if (const char* v = std::getenv("VEMVOX_BENCH_RELAY_REALTIME"); v && std::string(v) == "1")
            mRealtime = raiseThreadPriority(currentThreadId()) == ThreadPriority::Realtime;
        std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> held;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(mTarget));
        while (!mStop)
        {
            const auto now = Clock::now();
            while (!held.empty() && held.front().first <= now)
            {
                const std::int64_t lateUs = std::chrono::duration_cast<std::chrono::microseconds>(now - held.front().first).count();
                if (lateUs > mMaxLateUs.load())
                    mMaxLateUs = lateUs;
                if (lateUs > 5000)
                    mLastLateUs = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
                ::sendto(mFd, held.front().second.data(), held.front().second.size(), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to);
                held.pop_front();
            }
            int timeoutMs = 5;
            if (!held.empty())
                timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(held.front().first - now).count());
            pollfd p{mFd, POLLIN, 0};
            if (held.empty() || timeoutMs > 0)
            {
                // Sleep to the next hand-over at sub-millisecond precision
                // rather than poll's whole milliseconds.
                if (::poll(&p, 1, std::max(0, timeoutMs - 1)) <= 0 && !held.empty())
                {
                    std::this_thread::sleep_until(held.front().first);
                    p.revents = 0;
                    ::poll(&p, 1, 0);
                }
            }
            if (p.revents & POLLIN)
            {
                std::vector<std::uint8_t> buffer(2048);
                const ssize_t n = ::recv(mFd, buffer.data(), buffer.size(), 0);
                if (n > 0)
                {
                    buffer.resize(static_cast<std::size_t>(n));
                    auto due = Clock::now() + mDelay;
                    if (mExtraMs)
                        due += std::chrono::microseconds(static_cast<long>(mExtraMs(mCount) * 1000));
                    ++mCount;
                    auto at = std::upper_bound(held.begin(), held.end(), due,
                                               [](const Clock::time_point& t, const auto& h) { return t < h.first; });
                    held.emplace(at, due, std::move(buffer));
                }
            }
        }
    }

    int mTarget;
    std::chrono::microseconds mDelay;
    std::function<double(int)> mExtraMs;
    int mCount = 0;
    std::atomic<std::int64_t> mMaxLateUs{0};
    std::atomic<std::int64_t> mLastLateUs{-1};
    int mFd = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mRealtime{false};
    std::thread mThread;
};

// The onset of the tone in a file written by a latency run: milliseconds
// after the tone went in at `leadMs`, or -1.
double toneOnsetMs(const std::string& file, int leadMs)
{
    vxtest::Wav w = vxtest::readWav(file);
    for (std::size_t i = 0; i + 48 <= w.samples.size(); i += 48)
    {
        double e2 = 0;
        for (std::size_t k = 0; k < 48; ++k)
            e2 += static_cast<double>(w.samples[i + k]) * w.samples[i + k];
        if (std::sqrt(e2 / 48) > 12000 / std::sqrt(2.0) / 4)
            return static_cast<double>(i) / 48.0 - leadMs;
    }
    return -1;
}

// The tone starts once the call has settled: in its first second a receiver
// is still learning how its packets arrive.
constexpr int kLeadMs = 2000;

// One call through the relay with the tone `kLeadMs` in: the tone's onset
// less the relay's hold, and the relay's own lateness.
void mouthToEarRun(benchmark::State& state, const char* name, double delayMs, std::function<double(int)> extraMs)
{
    vxtest::TempDir dir;
    for (auto _ : state)
    {
        std::string in = dir.file("in.wav"), out = dir.file("out.wav");
        vxtest::writeWav(in, {{0, kLeadMs}, {1000, 200}, {0, 700}}, 48000);
        std::unique_ptr<VoiceEngine> e(VoiceEngine::Create());
        // The process default decides whether the audio thread is raised
        // (VEMVOX_AUDIO_REALTIME=0 keeps it ordinary).
        AudioSettings s = defaultAudioSettings();
        s.backend = AudioSettings::Backend::File;
        s.inputFile = in;
        s.outputFile = out;
        e->setAudioSettings(s);
        e->GIPSVE_Init();
        int ch = e->GIPSVE_CreateChannel();
        int port = vxtest::listenOnFreePort(*e, ch);
        DelayRelay relay(port, delayMs, extraMs);
        e->GIPSVE_SetSendIP(ch, "127.0.0.1");
        e->GIPSVE_SetSendPort(ch, relay.port());
        CodecInstance c = vxtest::codecNamed(*e, name);
        e->GIPSVE_SetSendCodec(ch, c);
        e->GIPSVE_StartPlayout(ch);
        e->GIPSVE_StartSend(ch);
        RtcpStatistics st;
        vxtest::waitFor([&] { return e->GIPSVE_RTCPStat(ch, st) == 0 && st.packetsReceived >= (kLeadMs + 550) / 20; });
        const pid_t audio = vxtest::threadNamed("vx-audio");
        const bool audioRealtime = audio > 0 && vxtest::policyOf(audio) == SCHED_FIFO;
        e->GIPSVE_StopSend(ch);
        e->GIPSVE_StopPlayout(ch);
        e->GIPSVE_Terminate();
        const double onset = toneOnsetMs(out, kLeadMs);
        state.counters["mouth_to_ear_ms"] = onset >= 0 ? onset - delayMs : -1;
        state.counters["relay_late_max_ms"] = relay.maxLateMs();
        state.counters["relay_late_last_ago_ms"] = relay.lastLateAgoMs();
        state.counters["audio_realtime"] = audioRealtime ? 1 : 0;
        state.counters["relay_realtime"] = relay.realtime() ? 1 : 0;
    }
    state.SetLabel(std::string(name) + ", arrival " + std::to_string(delayMs).substr(0, 4) + " ms after the send");
}

void BM_MouthToEarPhase(benchmark::State& state)
{
    const char* codecs[] = {"opus", "PCMU"};
    mouthToEarRun(state, codecs[state.range(0)], static_cast<double>(state.range(1)) / 10.0, {});
}
// Holds of 0 to 19 ms in 1.25 ms steps (tenths of a millisecond).
BENCHMARK(BM_MouthToEarPhase)
    ->ArgsProduct({{0, 1}, benchmark::CreateDenseRange(0, 187, 25)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same after a busy stretch on the path: from 0.4 to 1 s into the call
// every third packet comes 35 ms late, then the path is steady again for the
// second before the tone. The buffer grows for the late packets; the figure
// says whether it has given the growth back by the time the tone comes.
void BM_MouthToEarAfterLateness(benchmark::State& state)
{
    const char* codecs[] = {"opus", "PCMU"};
    auto extra = [](int n) { return n >= 20 && n < 50 && n % 3 == 0 ? 35.0 : 0.0; };
    mouthToEarRun(state, codecs[state.range(0)], static_cast<double>(state.range(1)) / 10.0, extra);
}
BENCHMARK(BM_MouthToEarAfterLateness)
    ->ArgsProduct({{0, 1}, benchmark::CreateDenseRange(0, 187, 25)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Real speech for the codec quality figures: espeak-ng's two voices reading a
// few sentences, at the engine rate. Empty when espeak-ng is not there.
const std::vector<std::int16_t>& spokenSentences()
{
    static const std::vector<std::int16_t> speech = [] {
        std::vector<std::int16_t> all;
        vxtest::TempDir dir;
        const char* text = "The quick brown fox jumps over the lazy dog. Please call me back at seven thirty "
                           "tomorrow evening. Seventeen people joined the conference from three offices.";
        for (const char* voice : {"en", "en+f3"})
        {
            const std::string file = dir.file(std::string("speech-") + voice + ".wav");
            vxpeer::Subprocess say({"/usr/bin/espeak-ng", "-v", voice, "-s", "150", "-w", file, text}, {}, true);
            if (!say.started() || say.wait(30000) != 0)
                return std::vector<std::int16_t>();
            vxtest::Wav w = vxtest::readWav(file);
            Resampler up(w.rate, kEngineRate);
            up.process(w.samples.data(), static_cast<int>(w.samples.size()), all);
        }
        return all;
    }();
    return speech;
}

// Mean log-spectral distance (dB) between two signals over 20 ms frames of
// active speech, 100 Hz to 8 kHz: 0 for identical spectra, growing with what a
// codec changes. `decoded` is first aligned on `reference` by the lag of the
// highest cross-correlation.
double logSpectralDistance(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& decoded,
                           int lastHz = 8000)
{
    const int n = 960;
    std::size_t bestLag = 0;
    double best = -1e300;
    const std::size_t span = std::min<std::size_t>(reference.size(), 96000);
    for (std::size_t lag = 0; lag < 2000 && lag + span <= decoded.size(); ++lag)
    {
        double c = 0;
        for (std::size_t i = 0; i < span; i += 2)
            c += static_cast<double>(reference[i]) * decoded[i + lag];
        if (c > best)
        {
            best = c;
            bestLag = lag;
        }
    }
    constexpr int kMaxBin = 160; // 8 kHz
    const int firstBin = 2, lastBin = std::clamp(lastHz / 50, firstBin, kMaxBin); // 50 Hz bins
    std::vector<double> window(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        window[static_cast<std::size_t>(i)] = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
    // The transform's sines and cosines, once: computing them per sample
    // made the study take minutes.
    static const std::vector<double> cosines = [&] {
        std::vector<double> t(static_cast<std::size_t>((kMaxBin + 1) * n));
        for (int k = 0; k <= kMaxBin; ++k)
            for (int i = 0; i < n; ++i)
                t[static_cast<std::size_t>(k * n + i)] = std::cos(2 * M_PI * k * i / n);
        return t;
    }();
    static const std::vector<double> sines = [&] {
        std::vector<double> t(static_cast<std::size_t>((kMaxBin + 1) * n));
        for (int k = 0; k <= kMaxBin; ++k)
            for (int i = 0; i < n; ++i)
                t[static_cast<std::size_t>(k * n + i)] = std::sin(2 * M_PI * k * i / n);
        return t;
    }();
    std::vector<double> windowed(static_cast<std::size_t>(n));
    auto spectrum = [&](const std::int16_t* x, std::vector<double>& power) {
        power.assign(static_cast<std::size_t>(lastBin + 1), 0.0);
        for (int i = 0; i < n; ++i)
            windowed[static_cast<std::size_t>(i)] = x[i] * window[static_cast<std::size_t>(i)];
        for (int k = firstBin; k <= lastBin; ++k)
        {
            const double* c = &cosines[static_cast<std::size_t>(k * n)];
            const double* sn = &sines[static_cast<std::size_t>(k * n)];
            double re = 0, im = 0;
            for (int i = 0; i < n; ++i)
            {
                re += windowed[static_cast<std::size_t>(i)] * c[i];
                im -= windowed[static_cast<std::size_t>(i)] * sn[i];
            }
            power[static_cast<std::size_t>(k)] = re * re + im * im;
        }
    };
    std::vector<double> energies;
    for (std::size_t at = 0; at + n <= reference.size(); at += n)
    {
        double e = 0;
        for (int i = 0; i < n; ++i)
            e += static_cast<double>(reference[at + static_cast<std::size_t>(i)]) * reference[at + static_cast<std::size_t>(i)];
        energies.push_back(e);
    }
    const double loudest = *std::max_element(energies.begin(), energies.end());
    double sum = 0;
    int frames = 0;
    std::vector<double> pr, pd;
    for (std::size_t f = 0; f < energies.size(); ++f)
    {
        const std::size_t at = f * n;
        if (energies[f] < loudest * 1e-4 || at + bestLag + n > decoded.size())
            continue; // pauses say nothing of the codec
        spectrum(reference.data() + at, pr);
        spectrum(decoded.data() + at + bestLag, pd);
        double d2 = 0;
        for (int k = firstBin; k <= lastBin; ++k)
        {
            const double d = 10 * std::log10(pr[static_cast<std::size_t>(k)] + 1e3) -
                             10 * std::log10(pd[static_cast<std::size_t>(k)] + 1e3);
            d2 += d * d;
        }
        sum += std::sqrt(d2 / (lastBin - firstBin + 1));
        ++frames;
    }
    return frames ? sum / frames : -1;
}

// opus as the engine configures it, at one complexity and bit rate: encoder
// time per 20 ms packet of real speech and what the round trip does to the
// spectrum. Picks the complexity the engine uses.
void BM_OpusComplexity(benchmark::State& state)
{
    const std::vector<std::int16_t>& speech = spokenSentences();
    if (speech.empty())
    {
        state.SkipWithError("espeak-ng is needed for the speech");
        return;
    }
    const CodecFormat& format = *findCodec(CodecKind::Opus);
    const int complexity = static_cast<int>(state.range(0));
    const int bitRate = static_cast<int>(state.range(1));
    const int frame = 960;
    double encodeSeconds = 0;
    int packets = 0;
    std::vector<std::int16_t> decoded;
    for (auto _ : state)
    {
        auto enc = makeEncoder(format);
        auto dec = makeDecoder(format);
        enc->setBitRate(bitRate);
        enc->setComplexity(complexity);
        decoded.clear();
        std::uint8_t packet[1500];
        std::int16_t pcm[5760];
        for (std::size_t at = 0; at + frame <= speech.size(); at += frame)
        {
            const auto t0 = std::chrono::steady_clock::now();
            const int n = enc->encode(speech.data() + at, frame, packet, sizeof packet);
            encodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ++packets;
            const int got = n > 0 ? dec->decode(packet, n, pcm, 5760) : -1;
            if (got > 0)
                decoded.insert(decoded.end(), pcm, pcm + got);
        }
    }
    state.counters["enc_us_per_20ms"] = encodeSeconds / packets * 1e6;
    state.counters["lsd_dB"] = logSpectralDistance(speech, decoded);
    state.SetLabel("complexity " + std::to_string(complexity) + ", " + std::to_string(bitRate / 1000) + " kbit/s");
}
BENCHMARK(BM_OpusComplexity)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {12000, 24000, 32000, 40000}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Recorded human speech for the settings study: the voice prompts that
// alsa-utils ships (a man's voice saying where each speaker stands, 48 kHz),
// followed by espeak-ng's sentences. Empty when neither is there.
const std::vector<std::int16_t>& studySpeech()
{
    static const std::vector<std::int16_t> speech = [] {
        std::vector<std::int16_t> all;
        for (const char* name : {"Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left",
                                 "Rear_Right", "Side_Left", "Side_Right"})
        {
            const std::string file = std::string("/usr/share/sounds/alsa/") + name + ".wav";
            if (::access(file.c_str(), R_OK) != 0)
                continue;
            vxtest::Wav w = vxtest::readWav(file);
            Resampler to48k(w.rate, kEngineRate);
            to48k.process(w.samples.data(), static_cast<int>(w.samples.size()), all);
        }
        const std::vector<std::int16_t>& synthetic = spokenSentences();
        all.insert(all.end(), synthetic.begin(), synthetic.end());
        return all;
    }();
    return speech;
}

// Encoder settings the study compares; the first is the engine's.
struct OpusSetting
{
    const char* name;
    int application;
    bool fec;
    int complexity;
};
const OpusSetting kOpusSettings[] = {
    {"VoIP, FEC (5 %), complexity 5", OPUS_APPLICATION_VOIP, true, 5},
    {"VoIP, FEC off, complexity 5", OPUS_APPLICATION_VOIP, false, 5},
    {"VoIP, FEC off, complexity 4", OPUS_APPLICATION_VOIP, false, 4},
    {"VoIP, FEC off, complexity 3", OPUS_APPLICATION_VOIP, false, 3},
    {"VoIP, FEC off, complexity 2", OPUS_APPLICATION_VOIP, false, 2},
    {"VoIP, FEC off, complexity 1", OPUS_APPLICATION_VOIP, false, 1},
    {"VoIP, FEC off, complexity 0", OPUS_APPLICATION_VOIP, false, 0},
    {"VoIP, FEC (5 %), complexity 3", OPUS_APPLICATION_VOIP, true, 3},
    {"low delay (CELT only), complexity 5", OPUS_APPLICATION_RESTRICTED_LOWDELAY, false, 5},
    {"low delay (CELT only), complexity 0", OPUS_APPLICATION_RESTRICTED_LOWDELAY, false, 0},
};

// One setting at one bit rate on the recorded speech: encoder and decoder
// time per 20 ms packet (the fastest of the passes, tight loop) and the mean
// log-spectral distance of the decoded speech to the original (lower is
// better; see logSpectralDistance).
void BM_OpusSettings(benchmark::State& state)
{
    const std::vector<std::int16_t>& speech = studySpeech();
    if (speech.empty())
    {
        state.SkipWithError("no speech recordings (alsa-utils, espeak-ng)");
        return;
    }
    const OpusSetting& setting = kOpusSettings[state.range(0)];
    const int bitRate = static_cast<int>(state.range(1));
    const int frame = 960;
    // The fastest pass of each: the machine is shared, and a pass that other
    // work slowed down says nothing of the codec.
    double encodeSeconds = 1e9, decodeSeconds = 1e9;
    int packets = 0;
    std::vector<std::int16_t> decoded;
    for (auto _ : state)
    {
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(48000, 1, setting.application, &err);
        OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitRate));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(setting.fec ? 1 : 0));
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(setting.fec ? 5 : 0));
        opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(setting.complexity));
        decoded.clear();
        double encodePass = 0, decodePass = 0;
        packets = 0;
        std::uint8_t packet[1500];
        std::int16_t pcm[5760];
        for (std::size_t at = 0; at + frame <= speech.size(); at += frame)
        {
            const auto t0 = std::chrono::steady_clock::now();
            const int n = opus_encode(enc, speech.data() + at, frame, packet, sizeof packet);
            const auto t1 = std::chrono::steady_clock::now();
            const int got = n > 0 ? opus_decode(dec, packet, n, pcm, 5760, 0) : -1;
            decodePass += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
            encodePass += std::chrono::duration<double>(t1 - t0).count();
            ++packets;
            if (got > 0)
                decoded.insert(decoded.end(), pcm, pcm + got);
        }
        opus_encoder_destroy(enc);
        opus_decoder_destroy(dec);
        encodeSeconds = std::min(encodeSeconds, encodePass);
        decodeSeconds = std::min(decodeSeconds, decodePass);
    }
    state.counters["enc_us_per_20ms"] = encodeSeconds / packets * 1e6;
    state.counters["dec_us_per_20ms"] = decodeSeconds / packets * 1e6;
    state.counters["lsd_dB"] = logSpectralDistance(speech, decoded);
    state.SetLabel(std::string(setting.name) + ", " + std::to_string(bitRate / 1000) + " kbit/s");
}
BENCHMARK(BM_OpusSettings)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kOpusSettings)) - 1, 1),
                   {12000, 24000, 32000, 40000}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The converters between the engine's 48 kHz and an 8 kHz codec at one of
// speexdsp's qualities: the time for 10 ms both ways (the fastest of the
// passes, tight loop) and what the round trip through them and G.711 does to
// recorded speech. "lsd_dB" is the opus study's distance to the original
// (100 Hz to 8 kHz, so the band an 8 kHz codec cannot carry is most of it);
// "lsd_band_dB" the same over what the codec carries (100 Hz to 3.4 kHz).
void BM_NarrowbandResampling(benchmark::State& state)
{
    const std::vector<std::int16_t>& speech = studySpeech();
    if (speech.empty())
    {
        state.SkipWithError("no speech recordings (alsa-utils, espeak-ng)");
        return;
    }
    const CodecFormat& pcmu = *findCodec(CodecKind::Pcmu);
    auto roundTrip = [&](int quality, double* seconds) {
        Resampler down, up;
        down.setQuality(quality);
        up.setQuality(quality);
        down.setRates(kEngineRate, 8000);
        up.setRates(8000, kEngineRate);
        auto enc = makeEncoder(pcmu);
        auto dec = makeDecoder(pcmu);
        std::vector<std::int16_t> narrow, out;
        narrow.reserve(1024);
        out.reserve(speech.size() + 1024);
        double spent = 0;
        for (std::size_t at = 0; at + kFrameSamples <= speech.size(); at += kFrameSamples)
        {
            narrow.clear();
            const auto t0 = std::chrono::steady_clock::now();
            down.process(speech.data() + at, kFrameSamples, narrow);
            const auto t1 = std::chrono::steady_clock::now();
            std::uint8_t packet[160];
            std::int16_t pcm[160];
            const int n = enc->encode(narrow.data(), static_cast<int>(narrow.size()), packet, sizeof packet);
            const int got = n > 0 ? dec->decode(packet, n, pcm, 160) : 0;
            const auto t2 = std::chrono::steady_clock::now();
            up.process(pcm, got, out);
            const auto t3 = std::chrono::steady_clock::now();
            spent += std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
        }
        *seconds = spent;
        return out;
    };
    const int quality = static_cast<int>(state.range(0));
    double fastest = 1e9;
    std::vector<std::int16_t> decoded;
    for (auto _ : state)
    {
        double spent = 0;
        decoded = roundTrip(quality, &spent);
        fastest = std::min(fastest, spent);
    }
    const double frames = static_cast<double>(speech.size() / kFrameSamples);
    state.counters["both_ways_us_per_10ms"] = fastest / frames * 1e6;
    state.counters["lsd_dB"] = logSpectralDistance(speech, decoded);
    state.counters["lsd_band_dB"] = logSpectralDistance(speech, decoded, 3400);
    state.SetLabel("quality " + std::to_string(quality));
}
BENCHMARK(BM_NarrowbandResampling)->DenseRange(0, 10, 1)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
