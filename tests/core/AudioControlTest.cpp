// The audio control over a voice engine of plain numbers.

#include "CoreFakes.h"

#include "base/Clock.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Velmar;

namespace {

// Checks how the control passes volumes, mutes and device choices on to a voice engine, and how it
// reacts to changes made behind its back. The tests act through the control, read the outcome from
// the fake engine's fields, and write those fields directly to play the part of the system mixer.
// The control notices such outside changes in process(), and only once enough fake time has gone
// by, so those tests advance the clock first. The counters here receive its signals; a field still
// at -1 has received no value.
struct Counters
{
    int speakerUnmuted = 0;
    int lastSpeaker = -1;
    int micUnmuted = 0;
    int devices = -1;
    void onSpeakerUnmuted() { ++speakerUnmuted; }
    void onSpeaker(int v) { lastSpeaker = v; }
    void onMicUnmuted() { ++micUnmuted; }
    void onDevices(int v) { devices = v; }
};

class AudioControlTest : public ::testing::Test
{
protected:
    vx::ScopedFakeClock clock;
    vxtest::FakePreferences prefs;
    vxtest::FakeAudio* engine = new vxtest::FakeAudio;
    // The control owns the engine through the unique_ptr, so the raw pointer is only for looking
    // in and must not be deleted. The engine has to be declared first, because members are
    // initialized in declaration order.
    VelmarAudioControl control{&prefs, std::unique_ptr<AudioEngineAccess>(engine)};
};

TEST_F(AudioControlTest, VolumesAreClamped)
{
    // A negative volume is silence, never full volume.
    for (const auto& [given, set] : std::vector<std::pair<int, int>>{
             {300, 255}, {256, 255}, {-5, 0}, {-1, 0}, {std::numeric_limits<int>::min(), 0}, {0, 0}, {128, 128}, {255, 255}})
    {
        control.setMicVolume(given);
        EXPECT_EQ(engine->mic, set) << given;
        control.setSpeakerVolume(given);
        EXPECT_EQ(engine->speaker, set) << given;
    }
}

TEST_F(AudioControlTest, SpeakerMuteStoresAndRestores)
{
    control.setSpeakerVolume(80);
    control.setSpeakerMuted(true);
    EXPECT_EQ(engine->speaker, 0);
    // While muted the call returns 255 and leaves the engine at 0, yet 100 replaces the remembered
    // 80 and is what unmuting brings back.
    EXPECT_EQ(control.setSpeakerVolume(100), 255);
    EXPECT_EQ(engine->speaker, 0);
    control.setSpeakerMuted(false);
    EXPECT_EQ(engine->speaker, 100);
}

TEST_F(AudioControlTest, UnmutingWithNoKnownVolumeRestoresTheDefault)
{
    // The engine could not be read when the mute began: what comes back is
    // the default level, not a blast at 255.
    vxtest::FakePreferences p;
    auto* silent = new vxtest::FakeAudio;
    silent->speaker = -1;
    silent->mic = -1;
    VelmarAudioControl c{&p, std::unique_ptr<AudioEngineAccess>(silent)};
    c.setSpeakerMuted(true);
    c.setSpeakerMuted(false);
    EXPECT_EQ(silent->speaker, VelmarAudioControl::kDefaultVolume);
    c.setMicMuted(true);
    c.setMicMuted(false);
    EXPECT_EQ(silent->mic, VelmarAudioControl::kDefaultVolume);
}

TEST_F(AudioControlTest, MicMuteKeepsTheFactoryInStep)
{
    Counters c;
    control.micUnmuted += std::make_pair(&c, &Counters::onMicUnmuted);
    control.setMicVolume(90);
    control.setMicMuted(true);
    EXPECT_TRUE(engine->factoryMute);
    control.setMicMuted(false);
    EXPECT_FALSE(engine->factoryMute);
    EXPECT_EQ(engine->mic, 90);
    // Raised in the system mixer while muted: the mute ends, channels too.
    control.setMicMuted(true);
    engine->mic = 150;
    clock.advanceMs(300);
    control.process();
    EXPECT_FALSE(control.isMicMuted());
    EXPECT_FALSE(engine->factoryMute);
    // One signal for two ended mutes: the explicit setMicMuted(false) raises none, the change from
    // outside does.
    EXPECT_EQ(c.micUnmuted, 1);
}

TEST_F(AudioControlTest, ASpeakerRaisedOutsideEndsTheMute)
{
    Counters c;
    control.speakerUnmuted += std::make_pair(&c, &Counters::onSpeakerUnmuted);
    control.speakerVolumeChanged += std::make_pair(&c, &Counters::onSpeaker);
    control.devicesAvailable += std::make_pair(&c, &Counters::onDevices);
    control.setSpeakerMuted(true);
    engine->speaker = 40;
    clock.advanceMs(100);
    control.process();
    EXPECT_TRUE(control.isSpeakerMuted()); // not due yet
    // Together with the first 100 ms this makes 300 ms, and now the check is due.
    clock.advanceMs(200);
    control.process();
    EXPECT_FALSE(control.isSpeakerMuted());
    EXPECT_EQ(c.speakerUnmuted, 1);
    EXPECT_EQ(c.lastSpeaker, 40);
    clock.advanceMs(3000);
    control.process();
    EXPECT_EQ(c.devices, 1);
}

TEST_F(AudioControlTest, DevicesFallBackToTheDefault)
{
    prefs.waveIn = "Gone Mic";
    prefs.waveOut = "Speaker A";
    EXPECT_EQ(control.recordingDevice(), "Mic B"); // the system's preferred one
    EXPECT_EQ(control.playbackDevice(), "Speaker A");

    EXPECT_TRUE(control.setSoundDevices("Mic A", "Speaker B"));
    EXPECT_EQ(prefs.waveIn, "Mic A");
    EXPECT_EQ(prefs.waveOut, "Speaker B");
    // A missing device plays on the default one and nothing is stored.
    EXPECT_TRUE(control.setSoundDevices("Mic A", "Missing"));
    // "Mic A" is index 0 in the fake's list; the unknown name becomes -1.
    EXPECT_EQ(engine->selections.back(), std::make_pair(0, -1));
    EXPECT_EQ(prefs.waveOut, "Speaker B");
    // Refused devices fall back to (-1, -1); refused defaults fail.
    engine->refuseDevices = true;
    // The pair (0, 0) is refused, then (-1, -1) is accepted, so the call still succeeds.
    EXPECT_TRUE(control.setSoundDevices("Mic A", "Speaker A"));
    EXPECT_EQ(engine->selections.back(), std::make_pair(-1, -1));
    engine->refuseDefaults = true;
    EXPECT_FALSE(control.setSoundDevices("Mic A", "Missing"));
}

} // namespace
