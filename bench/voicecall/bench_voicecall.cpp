// CPU per endpoint of an active call: two audio media factories (two engines,
// as two clients would have) call each other on loopback through channels set
// up the way the voice sessions set them up, each with the file device reading
// a looped speech-like WAV at the engine rate (so no device resampling counts)
// and discarding what it plays. The process's CPU time over a stretch of the
// call, divided by the wall time and by the two endpoints, is one endpoint's
// share of one core.
//
//   bench_voicecall                  the table (3 runs of 6 s per row, medians)
//   bench_voicecall CODEC on|off S   one call for S seconds (for a profiler, and
//                                    for compare.sh, which reads its one line)
//   bench_voicecall speech PATH RATE S   writes S seconds of the same speech-like
//                                    sound at RATE Hz (the open client's input)

#include "platform/voiceengine/Resampler.h"
#include "base/Log.h"
#include "tests/peers/process/TempDir.h"
#include "velmar/useragent/media/GipsAudioMedia.h"

#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Velmar;
using Clock = std::chrono::steady_clock;

namespace {

// Voiced stretches (a few harmonics of a gliding pitch under a syllable
// envelope) with pauses between them: busier for a codec than a tone.
void writeSpeechLike(const std::string& path, int rate = vx::voice::kEngineRate, int seconds = 4)
{
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds));
    for (std::size_t i = 0; i < pcm.size(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double phrase = std::fmod(t, 2.0);
        if (phrase > 1.6)
            continue; // a pause
        const double pitch = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
        double v = 0;
        for (int h = 1; h <= 8; ++h)
            v += std::sin(2 * M_PI * pitch * h * t + h) / h;
        const double syllable = 0.5 - 0.5 * std::cos(2 * M_PI * 4 * t);
        pcm[i] = static_cast<std::int16_t>(5000 * v * syllable);
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
    {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    sf_close(f);
}

// The process's resident size now, in KiB (0 where /proc is missing).
long residentKiB()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Endpoint
{
    Endpoint(const std::string& input, bool processing, int lo, int hi)
    {
        vx::voice::AudioSettings s;
        s.backend = vx::voice::AudioSettings::Backend::File;
        s.inputFile = input;
        s.loopInput = true;
        factory = std::make_unique<GIPSAudioMediaFactory>(s);
        factory->setVad(false);
        factory->setAgc(processing);
        factory->setEchoCancellation(processing);
        factory->setNoiseReduction(processing);
        factory->setNetworkStatus(0);
        channel.reset(factory->createChannel("127.0.0.1", lo, hi));
    }
    // What a voice session does with the far end's offer.
    void answer(Endpoint& far, const std::string& codecName)
    {
        std::list<Codec> offer;
        Codec noise;
        int event = -1;
        far.channel->buildCodecList(offer, &noise, &event, {});
        auto codec = std::find_if(offer.begin(), offer.end(), [&](const Codec& c) { return c.name == codecName; });
        if (codec == offer.end() || !channel->setSendCodec(*codec))
        {
            std::fprintf(stderr, "no codec %s\n", codecName.c_str());
            std::exit(1);
        }
        channel->setCnPayloadType(noise.payloadType);
        channel->setDtmfPayloadType(event);
        channel->setSendEndpoint("127.0.0.1", far.channel->listenPort(), true);
    }
    int received()
    {
        vx::voice::RtcpStatistics s;
        channel->rtcpStatistics(s);
        return s.packetsReceived;
    }

    std::unique_ptr<GIPSAudioMediaFactory> factory;
    std::unique_ptr<IAudioMediaChannel> channel;
};

// One call; returns one endpoint's CPU share of a core in percent, and the
// process's resident size at the end of the call when asked.
double measureCall(const std::string& input, const std::string& codec, bool processing, double seconds,
                   long* residentAtEnd = nullptr)
{
    const int lo = 40000 + static_cast<int>(::getpid() % 500) * 20;
    Endpoint a(input, processing, lo, lo + 18);
    Endpoint b(input, processing, lo, lo + 18);
    a.answer(b, codec);
    b.answer(a, codec);
    if (!a.channel->start() || !b.channel->start())
    {
        std::fprintf(stderr, "the call did not start\n");
        std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // codecs and buffers settle
    const int before = a.received() + b.received();
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = cpuSeconds();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const int packets = a.received() + b.received() - before;
    if (residentAtEnd)
        *residentAtEnd = residentKiB();
    a.channel->stop();
    b.channel->stop();
    // 50 packets a second each way: a call that did not flow measures nothing.
    if (packets < static_cast<int>(seconds * 2 * 50 * 0.9))
    {
        std::fprintf(stderr, "only %d packets arrived in %.1f s\n", packets, wall);
        std::exit(1);
    }
    return (cpu1 - cpu0) / wall / 2 * 100;
}

} // namespace

int main(int argc, char** argv)
{
    vx::Log::setLevel(vx::Log::Warning);
    if (argc == 5 && std::string(argv[1]) == "speech")
    {
        const int rate = std::atoi(argv[3]);
        const int seconds = std::atoi(argv[4]);
        if (rate < 8000 || rate > 48000 || seconds < 1 || seconds > 600)
        {
            std::fprintf(stderr, "usage: bench_voicecall speech PATH RATE(8000-48000) SECONDS(1-600)\n");
            return 2;
        }
        writeSpeechLike(argv[2], rate, seconds);
        return 0;
    }
    vxtest::TempDir dir;
    const std::string input = dir.file("speech.wav");
    writeSpeechLike(input);
    if (argc == 4)
    {
        long resident = 0;
        const double pct = measureCall(input, argv[1], std::string(argv[2]) == "on", std::atof(argv[3]), &resident);
        std::printf("%s, processing %s: %.2f %% of a core per endpoint, resident %.1f MiB (two endpoints)\n",
                    argv[1], argv[2], pct, static_cast<double>(resident) / 1024);
        return 0;
    }
    struct Row
    {
        const char* codec;
        bool processing;
    };
    std::printf("%-6s %-28s %s\n", "codec", "voice processing", "CPU per endpoint (% of one core), median of 3");
    for (const Row& r : {Row{"PCMU", false}, Row{"opus", false}, Row{"PCMU", true}, Row{"opus", true}})
    {
        std::vector<double> runs;
        for (int i = 0; i < 3; ++i)
            runs.push_back(measureCall(input, r.codec, r.processing, 6));
        std::sort(runs.begin(), runs.end());
        std::printf("%-6s %-28s %.2f  (runs %.2f %.2f %.2f)\n", r.codec,
                    r.processing ? "echo, gain, noise on" : "all off", runs[1], runs[0], runs[1], runs[2]);
        std::fflush(stdout);
    }
    return 0;
}
