// The libraries a call may do without come in modules opened when first
// needed: a call on the file or null device with every processing feature off
// opens none of them, and a module that cannot be opened fails the way its
// library failing to start would, without bringing the engine down.

#include "platform/voiceengine/AudioDevice.h"
#include "platform/voiceengine/Resampler.h"
#include "platform/voiceengine/VoiceEngine.h"
#include "platform/voiceengine/VoiceModules.h"
#include "platform/voiceengine/VoiceProcessing.h"
#include "tests/voiceengine/AudioTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

using namespace vx::voice;

namespace {

std::vector<std::int16_t> toneFrames(int frames)
{
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(kFrameSamples * frames));
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(2000 + 3000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / kEngineRate));
    return pcm;
}

// Each test runs in a process of its own, so what is loaded is what it did.
TEST(VoiceModules, OpenedOnlyWhenTheCallNeedsThem)
{
    for (AudioSettings::Backend backend : {AudioSettings::Backend::File, AudioSettings::Backend::Null})
    {
        AudioSettings s;
        s.backend = backend;
        std::unique_ptr<AudioDevice> device = makeAudioDevice(s, -1, -1);
        std::string error;
        ASSERT_TRUE(device->open(error)) << error;
        std::vector<std::int16_t> frame(kFrameSamples);
        ASSERT_TRUE(device->read(frame.data()));
        device->close();
    }
    EXPECT_FALSE(voiceModuleLoaded("portaudio"));
    EXPECT_FALSE(voiceModuleLoaded("sndfile")); // no file named, none read

    VoiceProcessing processing;
    std::vector<std::int16_t> audio = toneFrames(10);
    const std::vector<std::int16_t> original = audio;
    processing.configure(ProcessingSettings{});
    for (int f = 0; f < 10; ++f)
        processing.processCapture(audio.data() + f * kFrameSamples, 0);
    EXPECT_EQ(audio, original);
    EXPECT_FALSE(voiceModuleLoaded("processing"));

    ProcessingSettings agc;
    agc.agc = true;
    processing.configure(agc);
    EXPECT_TRUE(voiceModuleLoaded("processing"));
    EXPECT_TRUE(processing.ok());
    for (int f = 0; f < 10; ++f)
        processing.processCapture(audio.data() + f * kFrameSamples, 0);
    EXPECT_NE(audio, original);
}

// What an engine opens follows what its channels use: listening for in-band
// DTMF (on unless told otherwise; the media layer turns it off when the peer
// sends digits out of band) needs spandsp, a codec its library, a processing
// feature switched on the audio processing. The codec list needs none.
TEST(VoiceModules, AnEngineOpensWhatItsChannelsUse)
{
    std::unique_ptr<VoiceEngine> engine(VoiceEngine::Create());
    AudioSettings s;
    s.backend = AudioSettings::Backend::Null;
    engine->setAudioSettings(s);
    ASSERT_EQ(engine->GIPSVE_Init(), 0);
    std::vector<std::string> names;
    for (int i = 0; i < engine->GIPSVE_GetNofCodecs(); ++i)
    {
        CodecInstance c;
        ASSERT_EQ(engine->GIPSVE_GetCodec(i, c), 0);
        names.emplace_back(c.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"opus", "G722", "PCMU", "PCMA", "GSM", "CN"}));

    const int quiet = engine->GIPSVE_CreateChannel();
    ASSERT_GE(quiet, 0);
    ASSERT_EQ(engine->setInBandDtmfDetection(quiet, 0), 0);
    ASSERT_EQ(engine->GIPSVE_SetSendCodec(quiet, vxtest::codecNamed(*engine, "PCMU")), 0);
    ASSERT_EQ(engine->GIPSVE_StartPlayout(quiet), 0);
    for (const char* name : {"spandsp", "opus", "gsm", "processing", "portaudio"})
        EXPECT_FALSE(voiceModuleLoaded(name)) << name;

    ASSERT_EQ(engine->GIPSVE_SetSendCodec(quiet, vxtest::codecNamed(*engine, "GSM")), 0);
    EXPECT_TRUE(voiceModuleLoaded("gsm"));
    EXPECT_FALSE(voiceModuleLoaded("opus"));
    ASSERT_EQ(engine->GIPSVE_SetAGCStatus(1), 0);
    EXPECT_TRUE(voiceModuleLoaded("processing"));
    EXPECT_FALSE(voiceModuleLoaded("spandsp"));

    const int listening = engine->GIPSVE_CreateChannel();
    ASSERT_GE(listening, 0);
    ASSERT_EQ(engine->GIPSVE_StartPlayout(listening), 0);
    EXPECT_TRUE(voiceModuleLoaded("spandsp"));
    EXPECT_FALSE(voiceModuleLoaded("opus"));
    engine->GIPSVE_Terminate();
}

TEST(VoiceModules, OneThatCannotBeOpenedFailsLikeItsLibrary)
{
    struct Case
    {
        const char* what;
        const char* content; // of vxvoice-<name>.so; null: no such file
        const char* errorPart;
    };
    for (const Case& c : {Case{"missing", nullptr, "was not found in"},
                          Case{"not a library", "not an ELF file", "vxvoice-portaudio.so"}})
    {
        SCOPED_TRACE(c.what);
        vxtest::TempDir dir;
        if (c.content)
            for (const char* name : {"portaudio", "processing", "sndfile"})
                std::ofstream(dir.file(voiceModuleFileName(name))) << c.content;
        setVoiceModuleFolders({dir.file("")});

        AudioSettings system;
        system.backend = AudioSettings::Backend::PortAudio;
        std::unique_ptr<AudioDevice> device = makeAudioDevice(system, -1, -1);
        std::string error;
        EXPECT_FALSE(device->open(error));
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_TRUE(recordingDeviceNames(system).empty());
        EXPECT_TRUE(playbackDeviceNames(system).empty());
        EXPECT_EQ(defaultRecordingDeviceIndex(system), -1);

        // The file device cannot read its microphone's file, as when the
        // library cannot.
        AudioSettings files;
        files.backend = AudioSettings::Backend::File;
        files.inputFile = dir.file("mic.wav");
        vxtest::writeWav(files.inputFile, {{440, 100}});
        device = makeAudioDevice(files, -1, -1);
        error.clear();
        EXPECT_FALSE(device->open(error));
        EXPECT_EQ(error.rfind("cannot read " + files.inputFile + ": ", 0), 0u) << error;

        // The processing then leaves the microphone as it is.
        VoiceProcessing processing;
        ProcessingSettings echo;
        echo.echoMode = 1;
        processing.configure(echo);
        EXPECT_FALSE(processing.ok());
        std::vector<std::int16_t> audio = toneFrames(5);
        const std::vector<std::int16_t> original = audio;
        for (int f = 0; f < 5; ++f)
        {
            processing.analyzeRender(audio.data() + f * kFrameSamples);
            processing.processCapture(audio.data() + f * kFrameSamples, 0);
        }
        EXPECT_EQ(audio, original);
        EXPECT_FALSE(processing.hasEcho());
    }
    // Back in the usual folders the modules open.
    setVoiceModuleFolders({});
    std::string error;
    EXPECT_NE(voiceModule("processing", &error), nullptr) << error;
}

} // namespace
