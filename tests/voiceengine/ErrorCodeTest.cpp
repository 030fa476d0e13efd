// Misuse of the engine fails with -1 and the error code that names the cause.

#include "platform/voiceengine/VoiceEngine.h"
#include "tests/voiceengine/AudioTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace vx::voice;

namespace {

// Drives the voice engine through its public calls and checks which error code follows a failed
// call, whether settings and the send codec read back as written, and how queued errors reach a
// callback. The fixture gives its tests an initialised engine on the null backend with one channel
// open. The misuse test first brings several channels into different states, then runs a table of
// bad calls against them, reading the last error straight after each. The tests for an
// uninitialised engine and for error delivery build their own engine, since neither wants the
// fixture's set-up.
class ErrorCodes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine.reset(VoiceEngine::Create());
        AudioSettings s;
        s.backend = AudioSettings::Backend::Null;
        // The backend is chosen before GIPSVE_Init, so initialisation does not depend on the host
        // having a sound card. A failed ASSERT here keeps the test body from running on a
        // half-built engine.
        engine->setAudioSettings(s);
        ASSERT_EQ(engine->GIPSVE_Init(), 0);
        ch = engine->GIPSVE_CreateChannel();
        ASSERT_GE(ch, 0);
    }

    // Returns a fresh copy on each call, so a test can spoil one field and leave the others valid.
    CodecInstance pcmu() { return vxtest::codecNamed(*engine, "PCMU"); }

    std::unique_ptr<VoiceEngine> engine;
    int ch = -1;
};

struct Transport : GIPS_transport
{
    // Returning the full length reports the packet as sent whole, so a channel on this transport
    // sees no send failures.
    int sendPacket(int, const void*, int len) override { return len; }
    int sendRtcpPacket(int, const void*, int len) override { return len; }
};

TEST_F(ErrorCodes, EachMisuseNamesItsCause)
{
    VoiceEngine& e = *engine;
    struct Case
    {
        const char* what;
        std::function<int()> call;
        int code;
    };
    // Four bytes cannot hold the version text, which contains at least "voice engine".
    char small[4];
    RtcpStatistics stats;
    Transport transport;
    int other = e.GIPSVE_CreateChannel();
    ASSERT_GE(other, 0);
    // With an external transport this channel can send without a destination, and calls that set
    // socket ports on it are refused.
    ASSERT_EQ(e.GIPSVE_SetSendTransport(other, transport), 0);
    // From here on ch is listening, which the "listening twice" case needs, and its port is
    // occupied for the two bind cases.
    int busy = vxtest::listenOnFreePort(e, ch);
    ASSERT_GT(busy, 0);
    // This channel stays without port, destination or transport. The "port range" cases run on it
    // before "listen without a port", so a refused port must not be stored.
    int third = e.GIPSVE_CreateChannel();

    // The lambdas run only in the loop below, in table order and on shared channels. Codec cases
    // change one PCMU field each, so no other check can fail first. Payload types are 7 bits wide,
    // which rules out 128, and 72 to 76 would look like RTCP packet types 200 to 204 once the
    // marker bit is set. For the RTCP bind case, with busy at 30000, RTP takes 29999 and RTCP then
    // meets the occupied 30000.
    Case cases[] = {
        {"unknown channel", [&] { return e.GIPSVE_StartSend(99); }, kErrInvalidChannel},
        {"deleted channel", [&] { int c = e.GIPSVE_CreateChannel(); e.GIPSVE_DeleteChannel(c); return e.GIPSVE_RTCPStat(c, stats); }, kErrInvalidChannel},
        {"codec index", [&] { CodecInstance c; return e.GIPSVE_GetCodec(e.GIPSVE_GetNofCodecs(), c); }, kErrCodecIndex},
        {"network status", [&] { return e.GIPSVE_SetNetworkStatus(4); }, kErrNetworkStatus},
        {"port range", [&] { return e.GIPSVE_SetRecPort(third, 70000); }, kErrPortRange},
        {"send port range", [&] { return e.GIPSVE_SetSendPort(third, 0); }, kErrPortRange},
        {"codec name", [&] { CodecInstance c = pcmu(); std::strcpy(c.name, "iLBC"); return e.GIPSVE_SetSendCodec(ch, c); }, kErrCodecName},
        {"codec frequency", [&] { CodecInstance c = pcmu(); c.frequency = 16000; return e.GIPSVE_SetSendCodec(ch, c); }, kErrCodecFrequency},
        {"payload type", [&] { CodecInstance c = pcmu(); c.payloadType = 128; return e.GIPSVE_SetSendCodec(ch, c); }, kErrPayloadType},
        {"packet size", [&] { CodecInstance c = pcmu(); c.packetSize = 100; return e.GIPSVE_SetSendCodec(ch, c); }, kErrPacketSize},
        {"channels", [&] { CodecInstance c = pcmu(); c.channels = 2; return e.GIPSVE_SetSendCodec(ch, c); }, kErrCodecChannels},
        {"rate", [&] { CodecInstance c = pcmu(); c.rate = 8000; return e.GIPSVE_SetSendCodec(ch, c); }, kErrCodecRate},
        {"reserved DTMF payload type", [&] { return e.GIPSVE_SetDTMFPayloadType(ch, 74); }, kErrPayloadType},
        {"reserved CN payload type", [&] { return e.GIPSVE_SetSendCNPayloadType(ch, 72); }, kErrPayloadType},
        {"receive payload type", [&] { CodecInstance c = pcmu(); c.payloadType = -5; return e.GIPSVE_SetRecPayloadType(ch, c); }, kErrRecPayloadType},
        {"listen without a port", [&] { return e.GIPSVE_StartListen(third); }, kErrNoPort},
        {"send without a destination", [&] { return e.GIPSVE_StartSend(third); }, kErrNoPort},
        {"listening twice", [&] { return e.GIPSVE_StartListen(ch); }, kErrAlreadyListening},
        {"port taken", [&] { return e.GIPSVE_SetRecPort(third, busy); }, kErrRtpBind},
        {"RTCP port taken", [&] { return e.GIPSVE_SetRecPort(third, busy - 1); }, kErrRtcpBind},
        {"address", [&] { return e.GIPSVE_SetSendIP(third, "300.1.2.3"); }, kErrInvalidIp},
        {"version buffer", [&] { return e.GIPSVE_GetVersion(small, sizeof small); }, kErrBufferTooSmall},
        {"DTMF before sending", [&] { return e.GIPSVE_SendDTMF(third, 1, 0); }, kErrDtmfNotSending},
        {"DTMF event", [&] { return e.GIPSVE_SendDTMF(other, 17, 0); }, kErrDtmfEvent},
        {"flash has no tone", [&] { return e.GIPSVE_SendDTMF(other, 16, 1); }, kErrDtmfEvent},
        {"sockets in external mode", [&] { return e.GIPSVE_SetRecPort(other, 30000); }, kErrExternalTransport},
        {"send port in external mode", [&] { return e.GIPSVE_SetSendPort(other, 30000); }, kErrExternalTransport},
        {"sending twice", [&] { return e.GIPSVE_StartSend(other); }, kErrAlreadySending},
        {"playing twice", [&] { e.GIPSVE_StartPlayout(third); return e.GIPSVE_StartPlayout(third); }, kErrAlreadyPlaying},
        {"pause without a recording", [&] { return e.GIPSVE_PauseRecordingCall(0); }, kErrRecordingBufferAdd},
        {"speaker volume", [&] { return e.GIPSVE_SetSpeakerVolume(256); }, kErrSpeakerVolume},
        {"microphone volume", [&] { return e.GIPSVE_SetMicVolume(-1); }, kErrMicVolume},
        {"echo mode", [&] { return e.GIPSVE_SetECStatus(3); }, kErrNotSupported},
        {"sound device", [&] { return e.GIPSVE_SetSoundDevices(5, -1); }, kErrOpenRecording},
    };
    // Must come before the loop: "sending twice" and the DTMF event cases need this channel to be
    // sending already.
    ASSERT_EQ(e.GIPSVE_StartSend(other), 0) << "external transport needs no destination";
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.call(), -1) << c.what;
        // Read before any other engine call, which could replace the stored code.
        EXPECT_EQ(e.GIPSVE_GetLastError(), c.code) << c.what;
    }
}

TEST(ErrorCodesBeforeInit, ChannelsNeedAnInitialisedEngine)
{
    // GIPSVE_Init is left out on purpose, which is why this test does not use the fixture.
    std::unique_ptr<VoiceEngine> e(VoiceEngine::Create());
    EXPECT_EQ(e->GIPSVE_CreateChannel(), -1);
    EXPECT_EQ(e->GIPSVE_GetLastError(), kErrNotInitialized);
}

TEST_F(ErrorCodes, SettingsReadBackAsSet)
{
    VoiceEngine& e = *engine;
    struct Case
    {
        std::function<int(int)> set;
        std::function<int()> get;
        // At least two different values per setting, so a getter with a fixed answer fails.
        // Speaker volume includes both ends, 0 and 255; the misuse table has 256 refused.
        std::vector<int> values;
    } cases[] = {
        {[&](int v) { return e.GIPSVE_SetAGCStatus(v); }, [&] { return e.GIPSVE_GetAGCStatus(); }, {1, 0}},
        {[&](int v) { return e.GIPSVE_SetNRStatus(v); }, [&] { return e.GIPSVE_GetNRStatus(); }, {1, 0}},
        {[&](int v) { return e.GIPSVE_SetVADStatus(v); }, [&] { return e.GIPSVE_GetVADStatus(); }, {1, 0}},
        {[&](int v) { return e.GIPSVE_SetECType(v); }, [&] { return e.GIPSVE_GetECType(); }, {1, 0}},
        {[&](int v) { return e.GIPSVE_SetSpeakerVolume(v); }, [&] { return e.GIPSVE_GetSpeakerVolume(); }, {0, 255, 200}},
        {[&](int v) { return e.GIPSVE_SetMicVolume(v); }, [&] { return e.GIPSVE_GetMicVolume(); }, {17, 200}},
    };
    for (const Case& c : cases)
        for (int v : c.values)
        {
            ASSERT_EQ(c.set(v), 0);
            EXPECT_EQ(c.get(), v);
        }
    // Echo cancellation reads as on in both its on and automatic modes.
    for (int mode : {1, 2, 0})
    {
        ASSERT_EQ(e.GIPSVE_SetECStatus(mode), 0);
        EXPECT_EQ(e.GIPSVE_GetECStatus(), mode != 0 ? 1 : 0);
    }
    // Large enough for the whole text, unlike the 4-byte buffer in the misuse test.
    char version[1024];
    ASSERT_EQ(e.GIPSVE_GetVersion(version, sizeof version), 0);
    EXPECT_NE(std::strstr(version, "voice engine"), nullptr);
    EXPECT_EQ(e.GIPSVE_CheckIfAudioIsAvailable(1, 1), 0) << "the null device is always there";
    EXPECT_EQ(e.recordingDevices(), std::vector<std::string>{"Null device"});
    EXPECT_EQ(e.defaultRecordingDevice(), 0);
}

TEST_F(ErrorCodes, SendCodecReadsBackWithTheCallersPayloadType)
{
    CodecInstance opus = vxtest::codecNamed(*engine, "opus");
    opus.payloadType = 96;
    // 1920 samples are 40 ms at the 48 kHz clock of Opus.
    opus.packetSize = 1920;
    ASSERT_EQ(engine->GIPSVE_SetSendCodec(ch, opus), 0);
    // Zeroed first, so the values compared below can only come from the getter.
    CodecInstance now{};
    ASSERT_EQ(engine->GIPSVE_GetCurrentSendCodec(ch, now), 0);
    EXPECT_STREQ(now.name, "opus");
    EXPECT_EQ(now.payloadType, 96);
    EXPECT_EQ(now.packetSize, 1920);
}

// Run-time errors met on the engine's threads reach the owner only when it
// asks, on its own thread; an exception from the callback reaches it there and
// leaves later errors queued.
TEST(ErrorDelivery, RunTimeErrorsReachTheCallbackOnTheOwnersThread)
{
    struct Recorder : error_callback
    {
        void onError(int code) override
        {
            codes.push_back(code);
            threads.push_back(std::this_thread::get_id());
            // The code is recorded before the throw, so the test can tell that this error was
            // delivered even though its callback failed.
            if (code == kErrSoundCardStop)
                throw std::runtime_error("handled by the owner");
        }
        std::vector<int> codes;
        std::vector<std::thread::id> threads;
    } callback;
    std::unique_ptr<VoiceEngine> e(VoiceEngine::Create());
    e->setErrorCallback(&callback);
    std::thread engineThread([&] {
        for (int code : {kErrSoundCard, kErrSoundCardStop, kErrWriteUndefined})
            e->queueError(code);
    });
    // Joining first means all three errors are queued and the vectors can be read without a race.
    engineThread.join();
    EXPECT_TRUE(callback.codes.empty()) << "nothing is called on the engine's thread";
    // Delivers kErrSoundCard, then kErrSoundCardStop, whose exception ends the call with
    // kErrWriteUndefined still queued.
    EXPECT_THROW(e->deliverErrors(), std::runtime_error);
    EXPECT_EQ(callback.codes, (std::vector<int>{kErrSoundCard, kErrSoundCardStop}));
    // The return value counts the errors delivered: one is left here, and the error that threw is
    // not repeated.
    EXPECT_EQ(e->deliverErrors(), 1);
    EXPECT_EQ(callback.codes.back(), kErrWriteUndefined);
    for (auto id : callback.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(e->deliverErrors(), 0);
}

} // namespace
