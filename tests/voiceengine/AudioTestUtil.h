#pragma once

// Shared by the voice tests: WAV files with test tones, tone detection
// (Goertzel), free ports on loopback, and waiting on a condition.

#include "platform/voiceengine/VoiceEngine.h"
#include "tests/peers/process/TempDir.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vxtest {

struct Segment
{
    double frequency; // 0: silence
    int ms;
};

// A 16-bit mono WAV made of tone and silence segments.
inline void writeWav(const std::string& path, const std::vector<Segment>& segments, int rate = 16000,
                     double amplitude = 12000)
{
    std::vector<std::int16_t> pcm;
    for (const Segment& s : segments)
    {
        int n = s.ms * rate / 1000;
        for (int i = 0; i < n; ++i)
            pcm.push_back(static_cast<std::int16_t>(
                s.frequency > 0 ? amplitude * std::sin(2 * M_PI * s.frequency * i / rate) : 0));
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw std::runtime_error("cannot write " + path);
    sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    sf_close(f);
}

struct Wav
{
    int rate = 0;
    int format = 0;
    std::vector<std::int16_t> samples; // mono (first channel)
};

inline Wav readWav(const std::string& path)
{
    Wav w;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return w;
    std::vector<std::int16_t> all(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(f, all.data(), info.frames);
    sf_close(f);
    w.rate = info.samplerate;
    w.format = info.format;
    for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(info.channels))
        w.samples.push_back(all[i]);
    return w;
}

// Share of a block's energy that lies at `frequency` (1.0 for a pure tone on a
// bin centre).
inline double toneShare(const std::int16_t* x, int n, double frequency, int rate)
{
    double w = 2 * M_PI * frequency / rate;
    double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (int i = 0; i < n; ++i)
    {
        double s = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
        energy += static_cast<double>(x[i]) * x[i];
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return energy > 0 ? power * 2 / (n * energy) : 0;
}

// Number of 20 ms blocks that are clearly the tone: loud enough and with most
// of their energy at its frequency.
inline int toneBlocks(const Wav& w, double frequency, double minShare = 0.6, double minRms = 300)
{
    int n = w.rate / 50;
    int count = 0;
    for (std::size_t start = 0; start + static_cast<std::size_t>(n) <= w.samples.size(); start += static_cast<std::size_t>(n))
    {
        const std::int16_t* x = w.samples.data() + start;
        double energy = 0;
        for (int i = 0; i < n; ++i)
            energy += static_cast<double>(x[i]) * x[i];
        if (std::sqrt(energy / n) < minRms)
            continue;
        if (toneShare(x, n, frequency, w.rate) >= minShare)
            ++count;
    }
    return count;
}

inline double rms(const Wav& w)
{
    double energy = 0;
    for (auto s : w.samples)
        energy += static_cast<double>(s) * s;
    return w.samples.empty() ? 0 : std::sqrt(energy / static_cast<double>(w.samples.size()));
}

// What a file device has played so far into a WAV it is still writing (its
// header does not tell the length yet): the samples after the "data" chunk's
// header.
inline Wav readGrowingWav(const std::string& path, int rate = 48000)
{
    Wav w;
    w.rate = rate;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return w;
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    static const char kData[] = {'d', 'a', 't', 'a'};
    auto at = std::search(bytes.begin(), bytes.begin() + static_cast<long>(std::min<std::size_t>(bytes.size(), 512)),
                          std::begin(kData), std::end(kData));
    std::size_t start = static_cast<std::size_t>(at - bytes.begin()) + 8;
    for (std::size_t i = start; i + 1 < bytes.size(); i += 2)
        w.samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return w;
}

// Waits until `done` holds, polling; false after `seconds`.
inline bool waitFor(const std::function<bool()>& done, double seconds = 10)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits until the far end has played `blocks` 20 ms blocks of the tone into its
// speaker file. Counting what was heard, not packets that arrived, keeps a test
// right when a busy machine holds an audio thread up: the sound then comes
// later, not less of it.
inline bool waitForTone(const std::string& path, double frequency, int blocks, double minShare = 0.6,
                        double seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (toneBlocks(readGrowingWav(path), frequency, minShare) < blocks)
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Binds the channel's receive port at the first free even port from a start
// that differs per process, the way the media layer searches for one.
inline int listenOnFreePort(vx::voice::VoiceEngine& engine, int channel)
{
    int base = 20000 + static_cast<int>((::getpid() * 37) % 10000) * 2;
    for (int port = base; port < base + 4000; port += 2)
        if (engine.GIPSVE_SetRecPort(channel, port) == 0)
            return engine.GIPSVE_StartListen(channel) == 0 ? port : -1;
    return -1;
}

inline vx::voice::CodecInstance codecNamed(vx::voice::VoiceEngine& engine, const std::string& name)
{
    vx::voice::CodecInstance c{};
    for (int i = 0; i < engine.GIPSVE_GetNofCodecs(); ++i)
        if (engine.GIPSVE_GetCodec(i, c) == 0 && name == c.name)
            return c;
    return vx::voice::CodecInstance{};
}

} // namespace vxtest
