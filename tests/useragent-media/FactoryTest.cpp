// The audio media factory over a real engine on the null or file device: its
// settings, channels, conference, recording, re-creation and error delivery,
// and a call between two factories on loopback.

#include "platform/voiceengine/AudioSettings.h"
#include "platform/voiceengine/SoundSystem.h"
#include "tests/voiceengine/AudioTestUtil.h"
#include "velmar/useragent/media/GipsAudioMedia.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <unistd.h>

using namespace Velmar;
using vx::voice::AudioSettings;

namespace {

// Drives audio media factories from their settings up to a complete call. Most tests build a
// factory on the null device, change or break one thing and read it back; the call tests give
// factories file devices, so that a tone file serves as microphone and the speaker's output can be
// searched for tones. Channels are joined by handing one side's codec list and port to the other,
// then started, then stopped before the sound is judged. The default audio settings, the last
// voice port and the factory behind getAudioMediaFactory are shared by the process, so the fixture
// resets the first two before each test.
AudioSettings nullDevice()
{
    AudioSettings s;
    s.backend = AudioSettings::Backend::Null;
    return s;
}

AudioSettings fileDevice(const std::string& in, const std::string& out)
{
    AudioSettings s;
    s.backend = AudioSettings::Backend::File;
    s.inputFile = in;
    s.outputFile = out;
    return s;
}

// A port range of this process's own, so that parallel test processes do not
// meet.
int rangeStart()
{
    // Ranges start on multiples of 20 from 30000 to 49980, and a test uses lo to lo + 19 at most,
    // so neighbouring ranges do not overlap. Process 1234 gives 8638 % 1000 = 638 and so 42760.
    // Two processes share a range only if their ids differ by a multiple of 1000.
    return 30000 + static_cast<int>((::getpid() * 7) % 1000) * 20;
}

class Factory : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vx::voice::setDefaultAudioSettings(nullDevice());
        // With 0 here the port search begins at the bottom of the range, which is why the tests
        // can expect lo for their first channel.
        lastVoicePort = 0;
    }
    int lo = rangeStart();
    int hi = rangeStart() + 18;
};

TEST_F(Factory, StartsWithGainControlAndEchoCancellation)
{
    GIPSAudioMediaFactory f(nullDevice());
    EXPECT_TRUE(f.agc());
    EXPECT_TRUE(f.echoCancellation());
    EXPECT_FALSE(f.echoType());
    EXPECT_FALSE(f.echoAutomatic());
    EXPECT_FALSE(f.vad());
    EXPECT_FALSE(f.noiseReduction());
    EXPECT_FALSE(f.muteAll());
    EXPECT_FALSE(f.tunnelMode());
    EXPECT_EQ(f.networkStatus(), -1);
    EXPECT_TRUE(f.ignoredCodecs().empty());
    EXPECT_EQ(f.reserved1(5), 0);
    EXPECT_EQ(f.reserved2(), 0);
}

TEST_F(Factory, OffersTheEnginesCodecsInOrderOfPreference)
{
    GIPSAudioMediaFactory f(nullDevice());
    // The engine's own six codecs; the lists below have a seventh entry because telephone-event is
    // appended when the list is built.
    EXPECT_EQ(f.codecCount(), 6);
    struct Case
    {
        int status;
        bool tunnel;
        const char* list;
    } cases[] = {
        {-1, false, "opus/48000/2:111 GSM/8000:3 G722/8000:9 PCMU/8000:0 PCMA/8000:8 CN/8000:13 telephone-event/8000:112"},
        {3, false, "GSM/8000:3 opus/48000/2:111 G722/8000:9 PCMU/8000:0 PCMA/8000:8 CN/8000:13 telephone-event/8000:112"},
        {1, true, "GSM/8000:3 opus/48000/2:111 G722/8000:9 PCMU/8000:0 PCMA/8000:8 CN/8000:13 telephone-event/8000:112"},
    };
    for (const Case& c : cases)
    {
        f.setNetworkStatus(c.status);
        f.setTunnelMode(c.tunnel);
        std::list<Codec> codecs;
        Codec noise;
        int event = -1;
        f.buildCodecList(codecs, &noise, &event, {});
        std::ostringstream os;
        for (const Codec& codec : codecs)
            os << (os.tellp() > 0 ? " " : "") << codec;
        EXPECT_EQ(os.str(), c.list);
        // One above opus's 111, the highest number in use, so the event codec cannot clash with a
        // codec of the engine.
        EXPECT_EQ(event, 112);
        EXPECT_EQ(noise.payloadType, 13);
    }
}

TEST_F(Factory, SettingsGoToTheEngineAndReadBack)
{
    GIPSAudioMediaFactory f(nullDevice());
    // Going off, on and off again tests both directions whatever the starting value: gain control
    // starts on, the other three start off. A getter that returned a constant would fail.
    for (bool on : {false, true, false})
    {
        f.setAgc(on);
        EXPECT_EQ(f.agc(), on);
        f.setVad(on);
        EXPECT_EQ(f.vad(), on);
        f.setNoiseReduction(on);
        EXPECT_EQ(f.noiseReduction(), on);
        f.setEchoType(on);
        EXPECT_EQ(f.echoType(), on);
    }
    // Echo: off only when neither on nor automatic is set.
    f.setEchoCancellation(false);
    EXPECT_FALSE(f.echoCancellation());
    f.setEchoAutomatic(true);
    EXPECT_TRUE(f.echoCancellation());
    // Asks the engine itself and not the factory's flags: the automatic setting alone has switched
    // the canceller on, although setEchoCancellation(false) still stands. Clearing the automatic
    // flag next must therefore turn it off again.
    EXPECT_EQ(f.engine().GIPSVE_GetECStatus(), 1);
    f.setEchoAutomatic(false);
    EXPECT_FALSE(f.echoCancellation());
    EXPECT_FALSE(f.echoActivity());
    EXPECT_EQ(f.setSpeakerVolume(120), 0);
    EXPECT_EQ(f.speakerVolume(), 120);
    EXPECT_EQ(f.setMicVolume(130), 0);
    EXPECT_EQ(f.micVolume(), 130);
    // A volume out of range is reported by the return value, unlike a bad network status, which
    // throws.
    EXPECT_EQ(f.setSpeakerVolume(300), -1) << "the engine's own result";
    f.setSpeakerVolume(vx::voice::SoundSystem::kUnityVolume);
    f.setMicVolume(vx::voice::SoundSystem::kUnityVolume);
}

TEST_F(Factory, NetworkStatusOutsideTheEnginesRangeThrows)
{
    GIPSAudioMediaFactory f(nullDevice());
    EXPECT_EQ(f.setNetworkStatus(2), 0);
    EXPECT_EQ(f.networkStatus(), 2);
    try
    {
        f.setNetworkStatus(9);
        FAIL();
    }
    catch (const GipsException& e)
    {
        EXPECT_EQ(e.getMessage(), "Failed GIPS set network status");
        EXPECT_EQ(e.code(), vx::voice::kErrNetworkStatus);
    }
    // After the exception the getter therefore returns a value the engine did not accept; a caller
    // that wants the old status back has to set it again.
    EXPECT_EQ(f.networkStatus(), 9) << "the value is stored before the engine refuses it";
}

TEST_F(Factory, ChannelsSearchTheirPortAndLeaveTheListWhenDeleted)
{
    GIPSAudioMediaFactory f(nullDevice());
    lastVoicePort = 0;
    std::unique_ptr<IAudioMediaChannel> a(f.createChannel("127.0.0.1", lo, hi));
    EXPECT_EQ(a->listenPort(), lo);
    EXPECT_EQ(lastVoicePort, lo);
    // The search goes on from lastVoicePort in steps of 2, leaving the odd port above each one
    // unused: after lo comes lo + 2, with the swapped ends put in order first.
    std::unique_ptr<IAudioMediaChannel> b(f.createChannel("127.0.0.1", hi, lo)); // ends in either order
    EXPECT_EQ(b->listenPort(), lo + 2);
    EXPECT_EQ(a->localAddress(), "127.0.0.1");
    EXPECT_EQ(a->factory(), &f);
    EXPECT_EQ(f.channels().size(), 2u);
    // Deleting a channel takes it out of the factory's list and gives back port lo, while b keeps
    // lo + 2.
    a.reset();
    ASSERT_EQ(f.channels().size(), 1u);
    EXPECT_EQ(f.channels().front(), b.get());
    // Past the top of the range the search starts again at the bottom; the
    // first free port there is the one `a` gave back.
    lastVoicePort = static_cast<std::uint16_t>(hi);
    // From hi the next step leaves the range, and the search that starts over takes lo + 2 as its
    // first candidate. That one is held by b, so c gets lo + 4 even though lo is free.
    std::unique_ptr<IAudioMediaChannel> c(f.createChannel("127.0.0.1", lo, hi));
    EXPECT_EQ(c->listenPort(), lo + 4) << "lo + 2 is taken by b, lo is never tried from there";
    // Equal ends: no candidate at all.
    EXPECT_THROW(f.createChannel("127.0.0.1", lo, lo), GipsException);
    // The two are b and c. The constructor's failure has to undo the registration, or the list
    // would keep a pointer to a channel that does not exist.
    EXPECT_EQ(f.channels().size(), 2u) << "a failed channel does not stay in the list";
}

TEST_F(Factory, TunnelledChannelsNeedTheRelay)
{
    GIPSAudioMediaFactory f(nullDevice());
    f.setTunnelMode(true);
    // Tunnel mode is read when the channel is created, so it has to be set before this call. No
    // relay has been set up here, and the creation fails instead of falling back to a direct
    // socket.
    EXPECT_THROW(f.createChannel("127.0.0.1", lo, hi), MediaBaseException);
    EXPECT_TRUE(f.channels().empty());
}

// A complete implementation of the interface that does nothing and returns false, zero, null or
// empty values. What matters is its class: it is an IAudioMediaChannel that no factory made, so it
// has no engine channel a conference could use. A new pure virtual method in the interface needs a
// stub here as well.
struct ForeignChannel : IAudioMediaChannel
{
    void receivedRtp(const void*, int) override {}
    void receivedRtcp(const void*, int) override {}
    void sendDtmf(int) override {}
    bool start() override { return false; }
    bool stop() override { return false; }
    int listenPort() const override { return 0; }
    std::string localAddress() const override { return {}; }
    void stopListen() override {}
    bool startListen() override { return false; }
    void mute(bool) override {}
    bool rtcpStatistics(vx::voice::RtcpStatistics&) override { return false; }
    bool setRtcpCname(const std::string&) override { return false; }
    bool setSendCodecs(const std::list<Codec>&) override { return false; }
    bool setSendCodec(const Codec&) override { return false; }
    void setSendEndpoint(const std::string&, int, bool) override {}
    void sendEndpoint(std::string&, int&) override {}
    Codec currentSendCodec() override { return {}; }
    void startPlayout() override {}
    void stopPlayout() override {}
    void startSend() override {}
    void stopSend() override {}
    int codecCount() override { return 0; }
    void buildCodecList(std::list<Codec>&, Codec*, int*, const std::set<std::string>&) override {}
    void setCnPayloadType(int) override {}
    void setDtmfPayloadType(int) override {}
    IAudioMediaFactory* factory() override { return nullptr; }
};

TEST_F(Factory, ConferenceTakesOnlyItsOwnKindOfChannel)
{
    GIPSAudioMediaFactory f(nullDevice());
    std::unique_ptr<IAudioMediaChannel> c(f.createChannel("127.0.0.1", lo, hi));
    ForeignChannel foreign;
    // A foreign or null channel is refused with false and not with an exception, so callers must
    // look at the result.
    EXPECT_FALSE(f.addToConference(&foreign));
    EXPECT_FALSE(f.removeFromConference(&foreign));
    EXPECT_FALSE(f.addToConference(nullptr));
    EXPECT_TRUE(f.addToConference(c.get()));
    EXPECT_TRUE(f.removeFromConference(c.get()));
}

TEST_F(Factory, DeletingAllChannelsLeavesTheirOwnersSafeObjects)
{
    // Held by pointer so that the test can destroy the factory before the channels it made.
    auto f = std::make_unique<GIPSAudioMediaFactory>(nullDevice());
    std::unique_ptr<IAudioMediaChannel> owned(f->createChannel("127.0.0.1", lo, hi));
    // Releases the channels without freeing them: the unique_ptr still owns a valid object, which
    // is merely cut off from the engine. Freeing them here would make the owner's later delete a
    // second one.
    f->deleteAllChannels();
    EXPECT_TRUE(f->channels().empty());
    auto* c = static_cast<GIPSAudioMediaChannel*>(owned.get());
    EXPECT_TRUE(c->released());
    // Every operation fails cleanly.
    vx::voice::RtcpStatistics stats;
    // After release the calls fall into three groups: those that return bool give false, mute,
    // setSendCodec and buildCodecList throw, and sendDtmf, stopListen and receivedRtp quietly do
    // nothing. Session code that shuts down late relies on the quiet ones.
    EXPECT_FALSE(owned->start());
    EXPECT_FALSE(owned->stop());
    EXPECT_FALSE(owned->startListen());
    EXPECT_FALSE(owned->rtcpStatistics(stats));
    EXPECT_FALSE(owned->setRtcpCname("x"));
    EXPECT_THROW(owned->mute(true), MediaBaseException);
    EXPECT_THROW(owned->setSendCodec(Codec("PCMU", 0, 8000)), MediaBaseException);
    std::list<Codec> codecs;
    EXPECT_THROW(owned->buildCodecList(codecs, nullptr, nullptr, {}), MediaBaseException);
    EXPECT_FALSE(f->addToConference(owned.get()));
    owned->sendDtmf(1);
    owned->stopListen();
    owned->receivedRtp("x", 1);
    EXPECT_EQ(owned->factory(), nullptr);
    // The port is free again.
    lastVoicePort = 0;
    // Starting from 0 again makes lo the first candidate, so getting it proves that the release
    // closed the socket although the old channel object is still alive.
    std::unique_ptr<IAudioMediaChannel> again(f->createChannel("127.0.0.1", lo, hi));
    EXPECT_EQ(again->listenPort(), lo);
    // The factory may even go first; the owners delete later.
    f.reset();
    // The factory's destructor releases the channels still in its list, so deleting them
    // afterwards does not reach back into a factory that is gone.
    EXPECT_TRUE(static_cast<GIPSAudioMediaChannel*>(again.get())->released());
    again.reset();
    owned.reset();
}

TEST_F(Factory, RecreateCarriesEverySettingOverAndReleasesTheOldChannels)
{
    // This is the one test that uses the shared factory; the others build their own. False returns
    // the current one, made on first use, and true replaces it. The settings of the last row stay
    // in the shared factory when the test ends.
    IAudioMediaFactory* first = getAudioMediaFactory(false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(getAudioMediaFactory(false), first);
    vx::voice::VoiceEngine* firstEngine = getVoiceEngine();
    EXPECT_EQ(firstEngine, &static_cast<GIPSAudioMediaFactory*>(first)->engine());

    struct Settings
    {
        // Over the three rows each flag is both true and false, so a setting that is dropped, or
        // replaced by its default, shows up in at least one of them.
        bool agc, vad, echo, echoType, noiseReduction, echoAutomatic, muteAll;
        int networkStatus;
        std::set<std::string> ignored;
    } cases[] = {
        {false, true, false, true, true, false, true, 2, {"G722"}},
        {true, false, true, false, false, true, false, 0, {}},
        {false, false, false, false, false, false, false, -1, {"opus", "GSM"}},
    };
    for (const Settings& s : cases)
    {
        // Fetched anew in every pass, because the pass before replaced the factory and a pointer
        // kept from then must not be used.
        IAudioMediaFactory* f = getAudioMediaFactory(false);
        f->setAgc(s.agc);
        f->setVad(s.vad);
        f->setEchoCancellation(s.echo);
        f->setEchoType(s.echoType);
        f->setNoiseReduction(s.noiseReduction);
        f->setEchoAutomatic(s.echoAutomatic);
        f->setMuteAll(s.muteAll);
        f->setNetworkStatus(s.networkStatus);
        f->setIgnoredCodecs(s.ignored);
        // Must come before tunnel mode is switched on: a tunnelled channel needs the relay and its
        // creation would throw.
        std::unique_ptr<IAudioMediaChannel> held(f->createChannel("127.0.0.1", lo, hi));
        f->setTunnelMode(true);

        IAudioMediaFactory* g = getAudioMediaFactory(true);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->agc(), s.agc);
        EXPECT_EQ(g->vad(), s.vad);
        // The getter answers for both echo settings together, as either one turns the canceller
        // on, so the expected value is their OR.
        EXPECT_EQ(g->echoCancellation(), s.echo || s.echoAutomatic);
        EXPECT_EQ(g->echoType(), s.echoType);
        EXPECT_EQ(g->noiseReduction(), s.noiseReduction);
        EXPECT_EQ(g->echoAutomatic(), s.echoAutomatic);
        EXPECT_EQ(g->muteAll(), s.muteAll);
        EXPECT_EQ(g->networkStatus(), s.networkStatus);
        EXPECT_EQ(g->ignoredCodecs(), s.ignored);
        EXPECT_FALSE(g->tunnelMode()) << "the user agent sets it again";
        EXPECT_EQ(getAudioMediaFactory(false), g);
        EXPECT_EQ(getVoiceEngine(), &static_cast<GIPSAudioMediaFactory*>(g)->engine());
        // The session still holds its channel: released, not deleted.
        EXPECT_TRUE(static_cast<GIPSAudioMediaChannel*>(held.get())->released());
        EXPECT_FALSE(held->start());
        held.reset();
    }
}

TEST_F(Factory, EngineErrorsSurfaceOnTheCallersThreadAsExceptions)
{
    GIPSAudioMediaFactory f(nullDevice());
    EXPECT_NO_THROW(f.deliverEngineErrors());
    // The join makes sure the error is queued before it is looked for. The queue is what carries
    // it from the engine's thread to the caller, where deliverEngineErrors throws it.
    std::thread([&] { f.engine().queueError(vx::voice::kErrSoundCard); }).join();
    try
    {
        f.deliverEngineErrors();
        FAIL() << "no exception";
    }
    catch (const GipsException& e)
    {
        EXPECT_EQ(e.getMessage(), "GIPS error handler");
        EXPECT_EQ(e.code(), vx::voice::kErrSoundCard);
    }
    // Delivering an error takes it out of the queue, so it is thrown once.
    EXPECT_NO_THROW(f.deliverEngineErrors());
}

// Two factories, each with its own engine and file device, make a call the way
// the voice sessions do: each side's codec list goes to the other.
class FactoryCall : public Factory
{
protected:
    // A member of the fixture and not a local, so it outlives the factories in the test body that
    // still have files open in it.
    vxtest::TempDir dir;
};

// Sets up one direction, so a call needs it twice. The sender is given the receiver's list because
// it must use the payload numbers the receiver expects. A failed ASSERT_TRUE leaves this helper
// only; the calling test carries on.
void connect(IAudioMediaChannel& from, IAudioMediaChannel& to)
{
    std::list<Codec> offer;
    to.buildCodecList(offer, nullptr, nullptr, {});
    ASSERT_TRUE(from.setSendCodecs(offer));
    from.setSendEndpoint("127.0.0.1", to.listenPort(), true);
}

TEST_F(FactoryCall, ToneDtmfAndMuteBetweenTwoFactories)
{
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 3000}});
    GIPSAudioMediaFactory a(fileDevice(tone, ""));
    GIPSAudioMediaFactory b(fileDevice("", dir.file("heard.wav")));
    // Set before the channels exist and start, so that not a single packet with the tone can leave
    // unmuted.
    a.setMuteAll(true);
    std::unique_ptr<IAudioMediaChannel> ca(a.createChannel("127.0.0.1", lo, hi));
    std::unique_ptr<IAudioMediaChannel> cb(b.createChannel("127.0.0.1", lo, hi));
    connect(*ca, *cb);
    connect(*cb, *ca);
    EXPECT_EQ(ca->currentSendCodec().name, "opus");
    std::string address;
    int port = 0;
    ca->sendEndpoint(address, port);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, cb->listenPort());
    int event = -1;
    std::list<Codec> mine;
    cb->buildCodecList(mine, nullptr, &event, {});
    ca->setDtmfPayloadType(event);
    cb->setDtmfPayloadType(event);
    // The receiving end starts first, so that it is ready when the first packets arrive.
    ASSERT_TRUE(cb->start());
    ASSERT_TRUE(ca->start());

    auto received = [&] {
        vx::voice::RtcpStatistics s;
        EXPECT_TRUE(cb->rtcpStatistics(s));
        return s.packetsReceived;
    };
    // Muted: the far end hears nothing of the tone.
    ASSERT_TRUE(vxtest::waitFor([&] { return received() >= 25; }));
    // Everything played so far was played while muted. Where that ends is read
    // from the speaker's file: packets counted say nothing of it when the far
    // end's audio thread was held up on a busy machine.
    const std::string heardFile = dir.file("heard.wav");
    // Takes off the 44 bytes of the WAV header and divides by the 2 bytes of a sample: 96044 bytes
    // mean 48000 samples. It must be read before the unmuting, or part of the tone could fall into
    // the stretch expected to be silent.
    std::size_t playedMuted = (std::filesystem::file_size(heardFile) - 44) / 2;
    a.setMuteAll(false);
    ca->sendDtmf(7);
    ASSERT_TRUE(vxtest::waitForTone(heardFile, 1000, 15));
    vx::voice::DtmfEvent e;
    ASSERT_TRUE(vxtest::waitFor([&] { return b.engine().receivedDtmf(static_cast<GIPSAudioMediaChannel*>(cb.get())->channelNumber(), e); }));
    EXPECT_EQ(e.event, 7);
    // The digit came as a telephone-event packet, not as a tone found in the audio, because both
    // ends were given the same event payload type above.
    EXPECT_FALSE(e.inBand);
    ASSERT_TRUE(ca->stop());
    ASSERT_TRUE(cb->stop());

    vxtest::Wav heard = vxtest::readWav(heardFile);
    // The muted first part has no tone, the rest has.
    ASSERT_GE(heard.samples.size(), playedMuted);
    // Copies the samples played before the unmuting. The size check above keeps the end iterator
    // inside the vector.
    vxtest::Wav muted{heard.rate, heard.format, {heard.samples.begin(), heard.samples.begin() + static_cast<long>(playedMuted)}};
    EXPECT_EQ(vxtest::toneBlocks(muted, 1000), 0);
    EXPECT_GE(vxtest::toneBlocks(heard, 1000), 15);
}

// The audio is searched for digits only while DTMF is in band: with a
// telephone-event payload type the peer sends digits as events.
TEST_F(FactoryCall, InBandDigitsAreSearchedForOnlyWithInBandDtmf)
{
    GIPSAudioMediaFactory a(fileDevice("", ""));
    const std::string heardFile = dir.file("heard.wav");
    GIPSAudioMediaFactory b(fileDevice("", heardFile));
    std::unique_ptr<IAudioMediaChannel> ca(a.createChannel("127.0.0.1", lo, hi));
    std::unique_ptr<IAudioMediaChannel> cb(b.createChannel("127.0.0.1", lo, hi));
    connect(*ca, *cb);
    connect(*cb, *ca);
    ca->setDtmfPayloadType(-1); // a sends its digits as tones
    cb->setDtmfPayloadType(112);
    ASSERT_TRUE(cb->start());
    ASSERT_TRUE(ca->start());
    const int channelB = static_cast<GIPSAudioMediaChannel*>(cb.get())->channelNumber();
    // Before the speaker's file exists the size counts as 0, since file_size throws for a missing
    // file.
    auto played = [&] { return std::filesystem::exists(heardFile) ? std::filesystem::file_size(heardFile) : 0; };
    vx::voice::DtmfEvent e;
    // Both modes run in one call, which shows that the receiver can be switched while playing. The
    // digits differ, so a late find of the 4 could not pass for the 9.
    for (bool inBand : {false, true})
    {
        SCOPED_TRACE(inBand ? "in band" : "out of band");
        cb->setDtmfPayloadType(inBand ? -1 : 112);
        ASSERT_TRUE(vxtest::waitFor([&] { return played() > 48000 * 2 / 2; })) << "b plays";
        // Read before the digit is sent, so the wait below covers the whole tone. It asks for
        // 57600 more bytes, which is 0.6 seconds of 16-bit mono sound at 48000 Hz.
        const auto before = played();
        ca->sendDtmf(inBand ? 9 : 4);
        if (inBand)
        {
            ASSERT_TRUE(vxtest::waitFor([&] { return b.engine().receivedDtmf(channelB, e); }));
            EXPECT_EQ(e.event, 9);
            EXPECT_TRUE(e.inBand);
        }
        else
        {
            // The 100 ms tone and more has been played: nothing was found.
            ASSERT_TRUE(vxtest::waitFor([&] { return played() > before + 48000 * 2 * 6 / 10; }));
            EXPECT_FALSE(b.engine().receivedDtmf(channelB, e));
        }
    }
    ca->stop();
    cb->stop();
}

TEST_F(FactoryCall, RecordingThroughTheFactory)
{
    std::string tone = dir.file("tone.wav");
    vxtest::writeWav(tone, {{1000, 2000}});
    GIPSAudioMediaFactory f(fileDevice(tone, ""));
    std::unique_ptr<IAudioMediaChannel> c(f.createChannel("127.0.0.1", lo, hi));
    // One above the top of the range, an odd port that the channel search does not hand out.
    // Recording has to work from the sending side alone.
    c->setSendEndpoint("127.0.0.1", hi + 1, true); // nobody listens there
    std::string file = dir.file("call.wav");
    EXPECT_EQ(f.startCallRecording(file), 0);
    EXPECT_TRUE(f.recording());
    ASSERT_TRUE(c->start());
    auto sent = [&] {
        vx::voice::RtcpStatistics s;
        c->rtcpStatistics(s);
        return s.packetsSent;
    };
    // Twenty packets must have gone out before the pause, so that the recording holds enough of
    // the tone for the count at the end.
    ASSERT_TRUE(vxtest::waitFor([&] { return sent() >= 20; }));
    EXPECT_EQ(f.pauseCallRecording(), 0);
    EXPECT_TRUE(f.recording()) << "pausing keeps the flag";
    EXPECT_EQ(f.stopCallRecording(), 0);
    EXPECT_FALSE(f.recording());
    c->stop();
    // Read after stopCallRecording, when the file is complete.
    vxtest::Wav w = vxtest::readWav(file);
    EXPECT_EQ(w.rate, 8000);
    EXPECT_EQ(w.format & SF_FORMAT_SUBMASK, SF_FORMAT_GSM610) << "compact, like the original recordings";
    EXPECT_GE(vxtest::toneBlocks(w, 1000, 0.5), 10);
}

} // namespace
