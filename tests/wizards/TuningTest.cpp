// The audio tuning wizard over the voice engine's file device: the pages and
// their buttons, the devices it applies, the test sound it starts and stops,
// and a level bar that moves for a tone and stays down for silence.
#include "WizardsFixture.h"

#include "platform/voiceengine/TuningWizard.h"
#include "tests/diagnostics/MemoryStore.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "tests/voiceengine/AudioTestUtil.h"
#include "velmar/Vemvox-QT/dialogs/tuning/TuningWizardFormImpl.h"
#include "velmar/clientDriver/IAudioControl.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QSlider>

#include <fstream>

using namespace wiztest;

namespace {

// Keeps volumes and devices in plain public fields, which the tests preset or read directly.
// Muting does nothing and sound always counts as available.
class FakeAudioControl : public Velmar::IAudioControl
{
public:
    // Stores the volume and returns the same number, so the caller sees the request as met in
    // full.
    int setMicVolume(int v) override { return mic = v; }
    int micVolume() override { return mic; }
    int setSpeakerVolume(int v) override { return speaker = v; }
    bool isMicMuted() override { return false; }
    void setMicMuted(bool) override {}
    bool isSpeakerMuted() override { return false; }
    void setSpeakerMuted(bool) override {}
    int speakerVolume() override { return speaker; }
    std::string recordingDevice() override { return input; }
    std::string playbackDevice() override { return output; }
    bool setSoundDevices(const std::string& r, const std::string& p) override
    {
        // Joins both names with a bar, so one string shows the whole call. An empty speaker name
        // after "File input" gives "File input|".
        applied.push_back(r + "|" + p);
        return true;
    }
    bool audioAvailable() override { return true; }
    void process() override {}

    // Volumes run from 0 to 255, the slider from 0 to 100. 128 * 100 / 255 is 50 in whole numbers,
    // the value the first test expects.
    int mic = 128;
    int speaker = 255;
    std::string input = "File input";
    // This name is not in the device list, which makes the wizard fall back to the default entry.
    std::string output = "Unplugged headset";
    std::vector<std::string> applied;
};

class Tuning : public ::testing::Test, public Skins
{
protected:
    void SetUp() override
    {
        prefs = std::make_unique<Preferences>(std::make_unique<MemoryStore>(), CipherKey{});
        sound = QString::fromStdString(dir.file("test.pcm"));
        std::ofstream f(sound.toStdString(), std::ios::binary);
        // Writes 16000 samples of a 1000 Hz sine, one second at 16000 samples per second, as
        // 16-bit values with the low byte first. Sample 4 is the peak: 8000, or 0x1F40, goes out
        // as 0x40, 0x1F.
        for (int i = 0; i < 16000; ++i)
        {
            const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 16000.0));
            f.put(static_cast<char>(v & 0xFF)).put(static_cast<char>((v >> 8) & 0xFF));
        }
    }
    void TearDown() override
    {
        // The wizard holds a plain pointer to the module and may still have a test sound or the
        // level meter running, so it goes before the module is shut down.
        wizard.reset();
        module.terminate();
    }
    // The microphone hears a tone of this amplitude (0: silence).
    void useMicrophone(double amplitude)
    {
        vx::voice::AudioSettings s;
        s.backend = vx::voice::AudioSettings::Backend::File;
        s.inputFile = dir.file("mic.wav");
        s.outputFile = dir.file("speaker.wav");
        // The input file starts over at its end, so there is still something to hear when the test
        // reaches the level page.
        s.loopInput = true;
        vxtest::writeWav(s.inputFile, {{440, 500}}, 16000, amplitude);
        module.setAudioSettings(s);
    }
    // Without an argument the wizard lists the module's devices; a function given here supplies
    // the names instead. A test that opens a second wizard resets the first one beforehand,
    // because make_unique builds the new one before the assignment drops the old.
    TuningWizardFormImpl& open(std::function<std::vector<std::string>(bool)> names = {})
    {
        TuningWizardSetup s;
        s.audio = &audio;
        s.preferences = prefs.get();
        s.module = &module;
        s.skin = skin.get();
        s.appResources = appRes.get();
        s.testSound = sound;
        s.deviceNames = std::move(names);
        // Records the report as caption, blank and text in one string, instead of stopping the
        // test with a message box.
        s.deviceError = [this](const QString& caption, const QString& text) { errors << caption + " " + text; };
        wizard = std::make_unique<TuningWizardFormImpl>(s, nullptr, "TuningWizardFormImpl");
        wizard->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(wizard.get(), 30000));
        return *wizard;
    }
    void next() { wizard->mNextPushButton->click(); }
    void back() { wizard->mBackPushButton->click(); }
    // The order is Back, Next, Finish; the expected lists in the tests rely on it.
    std::vector<bool> buttons() const
    {
        return {wizard->mBackPushButton->isEnabled(), wizard->mNextPushButton->isEnabled(),
                wizard->mFinishPushButton->isEnabled()};
    }

    vxtest::TempDir dir;
    QString sound;
    std::unique_ptr<Preferences> prefs;
    FakeAudioControl audio;
    vx::voice::TuningWizard module;
    // Declared after the objects it points to, so it is also destroyed before them.
    std::unique_ptr<TuningWizardFormImpl> wizard;
    QStringList errors;
};

TEST_F(Tuning, PagesDevicesAndVolumes)
{
    useMicrophone(0);
    // Both modes start at 0, so the 1 found later for the speaker can only come from the wizard.
    static_cast<IUserPreferences&>(*prefs).setWavInDeviceMode(0);
    static_cast<IUserPreferences&>(*prefs).setWavOutDeviceMode(0);
    TuningWizardFormImpl& w = open();
    EXPECT_EQ(w.currentPage(), 1);
    EXPECT_EQ(buttons(), (std::vector<bool>{false, true, false}));
    // The stored microphone is listed; the speaker is not, so the default is chosen.
    EXPECT_EQ(w.mMicrophoneComboBox->itemText(0), "System default device");
    EXPECT_EQ(w.mMicrophoneComboBox->currentText(), "File input");
    EXPECT_EQ(w.mSpeakerComboBox->currentIndex(), 0);
    EXPECT_EQ(w.mMicrophoneVolumeSlider->value(), 50) << "volume 128 shows as 50";
    EXPECT_EQ(w.mSpeakerVolumeSlider->value(), 100);

    next();
    EXPECT_EQ(w.currentPage(), 2);
    next();
    EXPECT_EQ(w.currentPage(), 3);
    // The size is checked first because the next line reads the first entry. Exactly one entry
    // also shows that the devices were not applied once per page.
    ASSERT_EQ(audio.applied.size(), 1u);
    EXPECT_EQ(audio.applied[0], "File input|") << "the default device goes as an empty name";
    EXPECT_EQ(static_cast<IUserPreferences&>(*prefs).wavInDeviceMode(), 0);
    // The speaker is on the default entry, which is stored as mode 1; the microphone was picked by
    // name and keeps 0.
    EXPECT_EQ(static_cast<IUserPreferences&>(*prefs).wavOutDeviceMode(), 1);

    // The test sound plays until the user leaves the page, either way.
    for (bool forward : {false, true})
    {
        w.mTestPushButton->click();
        EXPECT_TRUE(w.testSoundPlaying());
        EXPECT_EQ(w.mTestPushButton->text(), "Stop");
        forward ? next() : back();
        EXPECT_FALSE(w.testSoundPlaying());
        EXPECT_EQ(w.mTestPushButton->text(), "Test");
        // The first pass leaves page 3 backwards to page 2, so one Next brings it back for the
        // second pass, which then ends on page 4.
        if (!forward)
            next();
    }
    EXPECT_EQ(w.currentPage(), 4);
    EXPECT_TRUE(w.levelMeterRunning());
    EXPECT_EQ(buttons(), (std::vector<bool>{true, true, false}));

    // The sliders set the volumes at once: 100 is 255.
    w.mMicrophoneVolumeSlider->setValue(100);
    next();
    EXPECT_EQ(w.currentPage(), 5);
    EXPECT_FALSE(w.levelMeterRunning());
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, true}));
    back();
    // The meter belongs to page 4 alone: leaving stopped it, and coming back has to start it
    // again.
    EXPECT_TRUE(w.levelMeterRunning());
    next();
    w.mFinishPushButton->click();
    EXPECT_EQ(w.result(), QDialog::Accepted);
}

TEST_F(Tuning, LevelBarMovesForAToneNotForSilence)
{
    for (double amplitude : {0.0, 30000.0})
    {
        SCOPED_TRACE(amplitude);
        useMicrophone(amplitude);
        TuningWizardFormImpl& w = open();
        next();
        next();
        next();
        ASSERT_EQ(w.currentPage(), 4);
        int highest = 0;
        // Polls the bar and keeps its highest value, since a single reading could fall between two
        // updates. A tone ends the wait as soon as 7 is reached; silence uses the full 1500 ms, so
        // the result of the wait itself is not checked.
        waitFor([&] {
            highest = std::max(highest, w.mMicrophoneVolumeProgressBar->value());
            return highest >= 7;
        }, 1500);
        if (amplitude > 0)
            EXPECT_GE(highest, 7);
        else
            EXPECT_EQ(highest, 0);
        // Both are taken down within the loop, in the order TearDown uses, so that the next pass
        // starts with its own microphone file.
        wizard.reset();
        module.terminate();
    }
}

TEST_F(Tuning, SlidersSetTheVolumes)
{
    useMicrophone(0);
    TuningWizardFormImpl& w = open();
    struct Case
    {
        int slider;
        // The way back from slider to volume cuts off the fraction: 50 * 255 / 100 is 127.5 and
        // gives 127. A volume of 128 that shows as 50 is therefore not what moving the slider to
        // 50 sets.
        int volume;
    } cases[] = {{100, 255}, {50, 127}, {0, 0}};
    for (const Case& c : cases)
    {
        // Calls the handlers directly, as a drag by the user would, so no mouse movement has to be
        // simulated.
        w.mSpeakerVolumeSlider_sliderMoved(c.slider);
        w.mMicrophoneVolumeSlider_sliderMoved(c.slider);
        EXPECT_EQ(audio.speaker, c.volume);
        EXPECT_EQ(audio.mic, c.volume);
    }
}

TEST_F(Tuning, NoDeviceLeavesOnlyFinish)
{
    for (bool input : {true, false})
    {
        errors.clear();
        // The function is asked for inputs with true and for outputs with false. It returns an
        // empty list for the kind under test and one device for the other, so just one side is
        // missing.
        open([input](bool in) { return in == input ? std::vector<std::string>{} : std::vector<std::string>{"x"}; });
        EXPECT_EQ(buttons(), (std::vector<bool>{false, false, true}));
        // The report may come after the window is shown, so the test waits for it before it reads
        // the first entry.
        ASSERT_TRUE(waitFor([&] { return !errors.isEmpty(); }, 3000));
        EXPECT_EQ(errors[0], input ? "Device Error: No microphone device detected"
                                   : "Device Error: No sound device detected");
        wizard.reset();
    }
}

} // namespace
