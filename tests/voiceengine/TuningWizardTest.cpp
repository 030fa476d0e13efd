// The tuning wizard's device test on the file device: the test sound reaches
// the speaker at the process-wide volume, the level meter follows the
// microphone.

#include "platform/voiceengine/SoundSystem.h"
#include "platform/voiceengine/TuningWizard.h"
#include "tests/voiceengine/AudioTestUtil.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace vx::voice;

namespace {

// Gives each test its own wizard on the file device and undoes the process-wide speaker volume
// afterwards.
class TuningWizardTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        wizard.terminate();
        // The volume is static state, so without this a test that ended at 100 would leave later
        // ones at half level.
        SoundSystem::setSpeakerVolume(SoundSystem::kUnityVolume);
    }
    void useFiles(const std::string& in, const std::string& out)
    {
        AudioSettings s;
        s.backend = AudioSettings::Backend::File;
        s.inputFile = in;
        s.outputFile = out;
        s.loopInput = true;
        wizard.setAudioSettings(s);
    }
    // Declared before the wizard and so destroyed after it, which keeps the directory object alive
    // for as long as the wizard exists.
    vxtest::TempDir dir;
    TuningWizard wizard;
};

TEST_F(TuningWizardTest, LevelMeterFollowsTheMicrophone)
{
    // Amplitude, then the lowest and highest level accepted: silence must read exactly 0, 300
    // exactly 2 and 30000 exactly 9.
    struct Case
    {
        double amplitude;
        int minLevel;
        int maxLevel;
    } cases[] = {{0, 0, 0}, {300, 2, 2}, {30000, 9, 9}};
    for (const Case& c : cases)
    {
        std::string in = dir.file("mic.wav");
        vxtest::writeWav(in, {{440, 200}}, 16000, c.amplitude);
        useFiles(in, "");
        ASSERT_EQ(wizard.levelMeter(true), 0);
        // Kept outside the lambda so that the failure message can show the last reading; -1 fits
        // none of the ranges.
        int level = -1;
        EXPECT_TRUE(vxtest::waitFor([&] {
            level = wizard.inputLevel();
            return level >= c.minLevel && level <= c.maxLevel && (c.minLevel > 0 || level == 0);
        }, 3)) << "amplitude " << c.amplitude << " gave level " << level;
        ASSERT_EQ(wizard.levelMeter(false), 0);
        EXPECT_EQ(wizard.inputLevel(), 0) << "no level while the meter is off";
    }
}

TEST_F(TuningWizardTest, SpeakerTestPlaysTheSoundAtTheSpeakerVolume)
{
    // Raw 16-bit little-endian mono at 16 kHz, 1 kHz at a fixed level.
    std::string sound = dir.file("test.pcm");
    {
        // The inner scope closes the stream, so the samples are flushed before the wizard opens
        // the file.
        std::ofstream f(sound, std::ios::binary);
        for (int i = 0; i < 16000; ++i)
        {
            // One period is 16 samples. At i = 4 the sine peaks at 8000, 0x1F40, written as 0x40
            // and then 0x1F.
            auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 16000.0));
            f.put(static_cast<char>(v & 0xFF)).put(static_cast<char>((v >> 8) & 0xFF));
        }
    }
    for (int volume : {200, 100})
    {
        // A separate file per volume, so the wait below cannot be satisfied by the previous
        // round's output.
        std::string out = dir.file("speaker" + std::to_string(volume) + ".wav");
        useFiles("", out);
        SoundSystem::setSpeakerVolume(volume);
        ASSERT_EQ(wizard.speakerTest(sound.c_str(), "pcm", true), 0);
        ASSERT_TRUE(vxtest::waitFor([&] {
            // Existence is tested first because file_size throws for a missing file. The threshold
            // is 48000 bytes, or 24000 samples of 16 bits.
            return std::filesystem::exists(out) && std::filesystem::file_size(out) > 48000 * 2 / 2;
        }));
        ASSERT_EQ(wizard.speakerTest(sound.c_str(), "pcm", false), 0);
        vxtest::Wav heard = vxtest::readWav(out);
        EXPECT_GE(vxtest::toneBlocks(heard, 1000, 0.9), 20);
        // A sine's RMS is its peak over the square root of 2, about 5657 here. Volume 200 leaves
        // it as it is and 100 halves it to about 2828, each within 10 percent.
        double expected = 8000 / std::sqrt(2.0) * volume / 200.0;
        EXPECT_NEAR(vxtest::rms(heard), expected, expected * 0.1) << "volume " << volume;
    }
    EXPECT_EQ(wizard.speakerTest(dir.file("missing.pcm").c_str(), "pcm", true), -1);
}

TEST_F(TuningWizardTest, DeviceChoiceIsSharedWithTheEngine)
{
    useFiles("", "");
    // Set through the wizard and read back through SoundSystem's static getters, which shows that
    // the choice is not held by the wizard alone.
    EXPECT_EQ(wizard.setSoundDevices(0, 0), 0);
    EXPECT_EQ(SoundSystem::recordingIndex(), 0);
    EXPECT_EQ(wizard.setSoundDevices(-1, -1), 0);
    EXPECT_EQ(SoundSystem::playbackIndex(), -1);
    EXPECT_EQ(wizard.setSoundDevices(3, 0), -1) << "the file device has one entry";
    EXPECT_EQ(wizard.terminate(), 0);
}

} // namespace
