// The stages around the codecs: voice processing leaves the microphone alone
// when every feature is off, and the resampler keeps whole blocks from the
// first one on.

#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/VoiceProcessing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace vx::voice;

namespace {

std::vector<std::int16_t> toneWithOffset(int samples)
{
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i)
        pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(2000 + 3000 * std::sin(2 * M_PI * 440 * i / kEngineRate));
    return pcm;
}

TEST(VoiceProcessing, EveryFeatureOffPassesTheMicrophoneUntouched)
{
    struct Case
    {
        const char* what;
        ProcessingSettings settings;
        bool untouched;
    };
    ProcessingSettings off, agc, echo;
    agc.agc = true;
    echo.echoMode = 1;
    for (const Case& c : {Case{"all off", off, true}, Case{"gain control", agc, false}, Case{"echo", echo, false}})
    {
        SCOPED_TRACE(c.what);
        VoiceProcessing p;
        ASSERT_TRUE(p.ok());
        p.configure(c.settings);
        EXPECT_EQ(p.active(), !c.untouched);
        const std::vector<std::int16_t> in = toneWithOffset(kFrameSamples * 50);
        std::vector<std::int16_t> out = in;
        for (int f = 0; f < 50; ++f)
        {
            p.analyzeRender(out.data() + f * kFrameSamples);
            p.processCapture(out.data() + f * kFrameSamples, 0);
        }
        // A running module filters the DC offset out at least.
        EXPECT_EQ(out == in, c.untouched);
        EXPECT_TRUE(p.hasVoice());
    }
}

TEST(Resampler, EveryBlockConvertsWholeFromTheFirst)
{
    // A block short of its share would leave a partial frame at every packet
    // edge downstream.
    struct Case
    {
        int in, out, block;
    };
    for (const Case& c : {Case{48000, 8000, 480}, Case{8000, 48000, 160}, Case{48000, 16000, 480}, Case{16000, 48000, 320}})
    {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        Resampler r(c.in, c.out);
        const std::vector<std::int16_t> pcm(static_cast<std::size_t>(c.block), 1000);
        for (int i = 0; i < 5; ++i)
        {
            std::vector<std::int16_t> converted;
            r.process(pcm.data(), c.block, converted);
            EXPECT_EQ(static_cast<int>(converted.size()), c.block * c.out / c.in) << "block " << i;
            if (i == 0)
                r.reset(); // and again after a reset
        }
    }
}

} // namespace
