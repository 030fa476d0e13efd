/*
 * Keeps the process-wide audio settings in one optional value behind a mutex. The first read that
 * finds it empty fills it from the environment; later reads return what is stored, so environment
 * changes after that go unnoticed.
 */
#include "platform/voiceengine/AudioSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <strings.h>

namespace vx::voice {

namespace {

std::mutex gMutex;
std::optional<AudioSettings> gDefault;

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    // getenv gives null for an unset name, and a std::string must not be built from null; callers
    // see unset and empty alike.
    return v ? std::string(v) : std::string();
}

} // namespace

const char* backendName(AudioSettings::Backend backend)
{
    switch (backend)
    {
    case AudioSettings::Backend::PortAudio: return "portaudio";
    case AudioSettings::Backend::File: return "file";
    case AudioSettings::Backend::Null: return "null";
    }
    return "portaudio";
}

AudioSettings::Backend parseBackend(const std::string& name)
{
    std::string n = name;
    // Taking unsigned char matters: tolower is undefined for negative char values other than EOF.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    if (n == "file")
        return AudioSettings::Backend::File;
    if (n == "null")
        return AudioSettings::Backend::Null;
    return AudioSettings::Backend::PortAudio;
}

AudioSettings defaultAudioSettings()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gDefault)
    {
        AudioSettings s;
        s.backend = parseBackend(env("VEMVOX_AUDIO_DEVICE"));
        s.inputFile = env("VEMVOX_AUDIO_IN");
        s.outputFile = env("VEMVOX_AUDIO_OUT");
        const std::string realtime = env("VEMVOX_AUDIO_REALTIME");
        // Just these three values turn it off, the words in either case: "OFF" does, "false"
        // leaves it on.
        s.realtime = !(realtime == "0" || strcasecmp(realtime.c_str(), "off") == 0 ||
                       strcasecmp(realtime.c_str(), "no") == 0);
        gDefault = s;
    }
    // The copy is made before the lock is released, so a concurrent set cannot change the strings
    // midway.
    return *gDefault;
}

void setDefaultAudioSettings(const AudioSettings& settings)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gDefault = settings;
}

} // namespace vx::voice
