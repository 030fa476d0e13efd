// The system sound path through PortAudio, on a machine without a sound card:
// the test's own ALSA configuration makes the default device read the
// microphone from one raw file and write the speaker to another. ALSA reads
// that configuration once per process, from $HOME, before the first device
// is opened.

#include "platform/voiceengine/VoiceEngine.h"
#include "tests/voiceengine/AudioTestUtil.h"
#include "tests/voiceengine/PriorityTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace vx::voice;

namespace {

class PortAudioDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        in = dir.file("in.raw");
        out = dir.file("out.raw");
        std::ofstream mic(in, std::ios::binary);
        for (int i = 0; i < 48000; ++i)
        {
            auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
            mic.put(static_cast<char>(v & 0xFF)).put(static_cast<char>((v >> 8) & 0xFF));
        }
        std::ofstream rc(dir.file(".asoundrc"));
        rc << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << out << "\"\n  infile \"" << in
           << "\"\n  format \"raw\"\n}\n";
        rc.close();
        ::setenv("HOME", dir.file("").c_str(), 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
    }

    vxtest::TempDir dir;
    std::string in, out;
};

TEST_F(PortAudioDevice, CarriesTheMicrophoneToTheSpeakerThroughACall)
{
    std::unique_ptr<VoiceEngine> e(VoiceEngine::Create());
    AudioSettings s;
    s.backend = AudioSettings::Backend::PortAudio;
    e->setAudioSettings(s);
    ASSERT_EQ(e->GIPSVE_Init(), 0);
    std::vector<std::string> recording = e->recordingDevices();
    ASSERT_FALSE(recording.empty());
    EXPECT_EQ(recording.front(), "default");
    EXPECT_EQ(e->defaultRecordingDevice(), 0);
    EXPECT_EQ(e->defaultPlaybackDevice(), 0);
    EXPECT_EQ(e->playbackDevices().front(), "default");
    EXPECT_EQ(e->GIPSVE_CheckIfAudioIsAvailable(1, 1), 0);
    EXPECT_EQ(e->GIPSVE_SetSoundDevices(0, 0, 0), 0);
    EXPECT_EQ(e->GIPSVE_SetSoundDevices(static_cast<int>(recording.size()), 0, 0), -1);
    EXPECT_EQ(e->GIPSVE_GetLastError(), kErrOpenRecording);

    // A channel that sends to its own port: the microphone comes back out.
    int ch = e->GIPSVE_CreateChannel();
    int port = vxtest::listenOnFreePort(*e, ch);
    ASSERT_GT(port, 0);
    ASSERT_EQ(e->GIPSVE_SetSendIP(ch, "127.0.0.1"), 0);
    ASSERT_EQ(e->GIPSVE_SetSendPort(ch, port), 0);
    ASSERT_EQ(e->GIPSVE_StartPlayout(ch), 0);
    ASSERT_EQ(e->GIPSVE_StartSend(ch), 0);
    RtcpStatistics st;
    ASSERT_TRUE(vxtest::waitFor([&] { return e->GIPSVE_RTCPStat(ch, st) == 0 && st.packetsReceived >= 50; }));
    EXPECT_GT(e->GIPSVE_GetInputLevel(), 5);
    if (vxtest::hasCapability(CAP_SYS_NICE))
    {
        // Both the engine's audio thread and the sound system's own thread,
        // which hands it each period, run real-time.
        const pid_t audio = vxtest::threadNamed("vx-audio");
        ASSERT_GT(audio, 0);
        EXPECT_EQ(vxtest::policyOf(audio), SCHED_FIFO);
        int others = 0;
        for (pid_t t : vxtest::threadIds())
            others += t != audio && vxtest::policyOf(t) == SCHED_FIFO;
        EXPECT_EQ(others, 1) << "the device's callback thread";
    }
    ASSERT_EQ(e->GIPSVE_StopSend(ch), 0);
    ASSERT_EQ(e->GIPSVE_StopPlayout(ch), 0);
    e.reset();

    std::ifstream f(out, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    vxtest::Wav heard;
    heard.rate = 48000;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        heard.samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                          (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    EXPECT_GE(vxtest::toneBlocks(heard, 1000), 20);
}

} // namespace
