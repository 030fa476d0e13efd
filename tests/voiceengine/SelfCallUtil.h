#pragma once

// A channel sending a tone to itself on the file device, and what the engine's
// audio thread was while the tone played: the scheduling tests run this in
// child processes set up with different permissions.

#include "platform/voiceengine/VoiceEngine.h"
#include "tests/voiceengine/AudioTestUtil.h"
#include "tests/voiceengine/PriorityTestUtil.h"

#include <memory>
#include <optional>
#include <sched.h>
#include <string>

namespace vxtest {

struct AudioThreadSeen
{
    pid_t audioThread;
    int policy;
    int fifoPriority;
    int nice;
    int niceAtStart; // the caller's to fill: the process's nice value before anything was asked
    bool toneHeard;
    int toneBlocks;
};

// Null when the call could not be set up.
inline std::optional<AudioThreadSeen> selfCallOnFileDevice(const std::string& tone, const std::string& heard,
                                                           bool realtime)
{
    AudioThreadSeen r{};
    {
        std::unique_ptr<vx::voice::VoiceEngine> e(vx::voice::VoiceEngine::Create());
        vx::voice::AudioSettings s;
        s.backend = vx::voice::AudioSettings::Backend::File;
        s.inputFile = tone;
        s.outputFile = heard;
        s.realtime = realtime;
        e->setAudioSettings(s);
        if (e->GIPSVE_Init() != 0)
            return std::nullopt;
        const int ch = e->GIPSVE_CreateChannel();
        const int port = listenOnFreePort(*e, ch);
        if (ch < 0 || port <= 0 || e->GIPSVE_SetSendIP(ch, "127.0.0.1") != 0 ||
            e->GIPSVE_SetSendPort(ch, port) != 0 || e->GIPSVE_StartPlayout(ch) != 0 || e->GIPSVE_StartSend(ch) != 0)
            return std::nullopt;
        r.toneHeard = waitForTone(heard, 1000, 20);
        r.audioThread = threadNamed("vx-audio");
        if (r.audioThread > 0)
        {
            r.policy = policyOf(r.audioThread);
            sched_param p{};
            ::sched_getparam(r.audioThread, &p);
            r.fifoPriority = p.sched_priority;
            r.nice = niceOf(r.audioThread);
        }
        e->GIPSVE_StopSend(ch);
        e->GIPSVE_StopPlayout(ch);
        e->GIPSVE_Terminate();
    }
    r.toneBlocks = toneBlocks(readWav(heard), 1000);
    return r;
}

} // namespace vxtest
