/*
 * Runs voice calls on the GIPS engine: a factory owns the engine and its global settings, and each
 * channel wraps one engine channel with its port, codecs, endpoint and DTMF mode. In direct mode
 * the engine listens on a UDP port of its own; in tunnel mode it sends through a transport into
 * the relay, and the relay hands arriving packets back to the channel. Channels register with
 * their factory, which can release them all before it shuts the engine down. A released channel
 * stays a valid object but has no engine: some calls then return quietly, the others throw through
 * live(). The process shares one factory, which can be rebuilt with its audio settings carried
 * over.
 */
#include "velmar/useragent/media/GipsAudioMedia.h"

#include "base/Log.h"
#include "velmar/useragent/relay/ExternalTunnel.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <strings.h>

#define VX_SUBSYSTEM ::vx::Log::UA

using vx::voice::CodecInstance;
using vx::voice::VoiceEngine;

namespace Velmar {

// The port taken last, shared by the channels createChannel makes. A direct channel searches
// onward from it, so that new channels do not probe again the ports just handed out; a tunnel
// channel stores the relay's port here.
std::uint16_t lastVoicePort = 0;

// Turns an engine error into an exception, which unwinds through the engine code that made the
// callback.
void GipsErrorHandler::onError(int errorCode)
{
    throw GipsException("GIPS error handler", __FILE__, __LINE__, errorCode);
}

// --- codec list ------------------------------------------------------------------------

namespace {

bool sameName(const std::string& a, const char* b)
{
    return ::strcasecmp(a.c_str(), b) == 0;
}

// The name is a fixed array in the engine's struct; strnlen keeps the read inside it even when the
// name fills it with no terminating zero.
std::string nameOf(const CodecInstance& c)
{
    return std::string(c.name, strnlen(c.name, sizeof c.name));
}

// Puts a codec where the order of preference wants it.
void insertByPreference(std::list<Codec>& codecs, Codec codec, int networkStatus, bool tunnelMode)
{
    const bool lowRate = sameName(codec.name, kPreferredLowRate);
    const bool wideband = sameName(codec.name, kPreferredWideband);
    // Places the runner-up right behind the leader if the leader is already in front, else in
    // front itself, where a leader that comes later pushes it to second place. Both orders of
    // arrival end the same: in direct mode X, low-rate, wideband and X, wideband, low-rate both
    // give wideband, low-rate, X.
    auto secondAfter = [&](const char* first) {
        if (!codecs.empty() && sameName(codecs.front().name, first))
            codecs.insert(std::next(codecs.begin()), std::move(codec));
        else
            codecs.push_front(std::move(codec));
    };
    if (networkStatus == 3)
    {
        // Dial-up: the low-rate codec leads, the rest keep the engine's order.
        if (lowRate)
            codecs.push_front(std::move(codec));
        else
            codecs.push_back(std::move(codec));
    }
    else if (tunnelMode)
    {
        // Through the tunnel the low-rate codec leads and the wideband one is second; the others
        // follow in the engine's order.
        if (lowRate)
            codecs.push_front(std::move(codec));
        else if (wideband)
            secondAfter(kPreferredLowRate);
        else
            codecs.push_back(std::move(codec));
    }
    else
    {
        // In direct mode the two preferred codecs swap places: wideband first, low-rate second.
        if (wideband)
            codecs.push_front(std::move(codec));
        else if (lowRate)
            secondAfter(kPreferredWideband);
        else
            codecs.push_back(std::move(codec));
    }
}

} // namespace

// Appends to `codecs` without clearing it, so a caller wanting a fresh list passes an empty one.
// Names in `ignored` must match the engine's exactly, while those in `allowed` match in any case.
// The codecs come through a callback, so the list can be built without an engine. When the
// callback fails the method throws, and the entries added before that stay in the list.
void buildCodecListFrom(int count, const std::function<bool(int, CodecInstance&)>& getCodec,
                        const std::set<std::string>& ignored, const std::set<std::string>& allowed,
                        int networkStatus, bool tunnelMode, std::list<Codec>& codecs, Codec* comfortNoise,
                        int* telephoneEvent)
{
    // The payload types given out so far, and one more than the highest type of a listed audio
    // codec; both serve to find a number for telephone-event.
    std::set<int> used;
    int next = 0;
    for (int i = 0; i < count; ++i)
    {
        CodecInstance c{};
        if (!getCodec(i, c))
        {
            WarningLog(<< "Can't retrieve codec " << i);
            throw MediaBaseException("Failed to retrieve GIPS codec", __FILE__, __LINE__);
        }
        const std::string name = nameOf(c);
        if (ignored.count(name))
        {
            DebugLog(<< "Ignoring codec: " << i << "/" << count - 1 << " " << name
                     << " payloadType=" << c.payloadType);
            continue;
        }
        int pt = c.payloadType;
        // A codec the engine numbers 97 moves to the first number from 98 up that no earlier codec
        // holds: with 98 and 99 taken it becomes 100. Otherwise iLBC gets 97, whatever the engine
        // calls it. The engine learns of a changed number only in chooseSendCodec.
        if (pt == 97)
        {
            pt = 98;
            while (used.count(pt))
                ++pt;
        }
        else if (sameName(name, "iLBC"))
            pt = 97;
        // Recorded before the filter on `allowed`, so a codec that is then left out still keeps
        // its number from telephone-event. An ignored codec never gets here and reserves nothing.
        used.insert(pt);

        Codec codec(name, pt, c.frequency);
        // Only more than one channel is written out, as "2" for stereo; mono leaves the field
        // empty, as rtpmap allows.
        if (c.channels > 1)
            codec.encodingParameters = std::to_string(c.channels);
        // Comfort noise goes to the end of the list whatever `allowed` says, since it goes along
        // with the audio codecs and is not a choice among them. It does not raise `next`, but its
        // number is in `used`.
        if (sameName(name, "CN"))
        {
            DebugLog(<< "Adding codec: " << " " << name << " payloadType=" << pt);
            codecs.push_back(codec);
            if (comfortNoise)
                *comfortNoise = codec;
            continue;
        }
        // An empty `allowed` means no restriction, not that nothing is allowed.
        if (!allowed.empty() &&
            std::none_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return sameCodecName(a, name); }))
            continue;
        DebugLog(<< "Adding codec: " << " " << name << " payloadType=" << pt);
        next = std::max(next, pt + 1);
        insertByPreference(codecs, std::move(codec), networkStatus, tunnelMode);
    }
    // Events take a free number of the dynamic range: above every audio codec,
    // never a static number and never one a codec already holds.
    int event = std::max(next, 96);
    // Steps over numbers held by codecs that did not raise `next`. If the highest listed codec is
    // 111, the search starts at 112; if a filtered codec holds 112, the event gets 113.
    while (used.count(event) && event <= 127)
        ++event;
    // Nothing is free above the codecs, so the search starts again at the bottom of the dynamic
    // range. With a codec at 127, `next` is 128; if 96 and 97 are taken too, the event gets 98.
    if (event > 127)
        for (event = 96; event < 127 && used.count(event); ++event)
        {
        }
    if (telephoneEvent)
        *telephoneEvent = event;
    // Last in the list, behind the audio codecs. Events 0 to 16 are the sixteen DTMF keys and the
    // hook flash.
    codecs.emplace_back("telephone-event", event, 8000, "0-16");
}

// --- the factory ---------------------------------------------------------------------------

GIPSAudioMediaFactory::GIPSAudioMediaFactory()
{
    mEngine.reset(VoiceEngine::Create());
    construct();
}

GIPSAudioMediaFactory::GIPSAudioMediaFactory(const vx::voice::AudioSettings& settings)
{
    mEngine.reset(VoiceEngine::Create());
    // The settings go in before construct() initializes the engine. The null test is needed here
    // because construct() makes its own only afterwards.
    if (mEngine)
        mEngine->setAudioSettings(settings);
    construct();
}

void GIPSAudioMediaFactory::construct()
{
    // Made now if it was not, so that it is destroyed after this factory.
    mRelay = &ExternalTunnel::instance();
    mErrorHandler = std::make_unique<GipsErrorHandler>();
    // The other failures throw GipsException with the engine as an argument; without an engine
    // only the base type can be thrown.
    if (!mEngine)
        throw MediaBaseException("Failed to get GIPS Voice Engine instance", __FILE__, __LINE__);
    // Set before initialization, so that errors reported while the engine starts have a handler
    // too.
    mEngine->setErrorCallback(mErrorHandler.get());
    char version[1024];
    if (mEngine->GIPSVE_GetVersion(version, sizeof version) == 0)
        InfoLog(<< "GIPS voice engine version: " << version);
    if (mEngine->GIPSVE_Init() != 0)
    {
        WarningLog(<< "Failed to initialize GIPS library");
        throw GipsException("Failed GIPS initialization", __FILE__, __LINE__, *mEngine);
    }
    setAgc(true);
    // Sets the field directly and applies once, which sends the engine both the echo mode and the
    // echo type.
    mEchoOn = true;
    applyEchoSettings();
    setVad(false);
}

// The order matters: releasing channels calls the engine, so it comes before GIPSVE_Terminate, and
// the callback is cleared last because the handler it points to goes away with this factory.
GIPSAudioMediaFactory::~GIPSAudioMediaFactory()
{
    deleteAllChannels();
    if (mEngine && mEngine->GIPSVE_Terminate() != 0)
        WarningLog(<< "Failed to terminate GIPS library");
    if (mEngine)
        mEngine->setErrorCallback(nullptr);
}

// The caller owns the returned channel and deletes it; the factory's list holds only a plain
// pointer to it.
IAudioMediaChannel* GIPSAudioMediaFactory::createChannel(const std::string& localAddress, int lowPort,
                                                         int highPort)
{
    auto channel = std::make_unique<GIPSAudioMediaChannel>(*this, localAddress, lowPort, highPort, lastVoicePort,
                                                           mTunnelMode);
    // While everything is muted, a new channel starts muted too. mute() may throw, and the
    // unique_ptr then deletes the channel, which takes itself off the factory's list.
    if (mMuteAll)
        channel->mute(true);
    return channel.release();
}

// The engine uses one call for both directions: 1 as the second argument puts the channel in, 0
// takes it out. A null pointer or a channel of another class gives false before the engine is
// asked.
bool GIPSAudioMediaFactory::addToConference(IAudioMediaChannel* channel)
{
    auto* c = dynamic_cast<GIPSAudioMediaChannel*>(channel);
    if (!c)
        return false;
    if (mEngine->GIPSVE_AddToConference(c->channelNumber(), 1, 0) == -1)
    {
        WarningLog(<< "Failed to add channel to conference");
        return false;
    }
    return true;
}

bool GIPSAudioMediaFactory::removeFromConference(IAudioMediaChannel* channel)
{
    auto* c = dynamic_cast<GIPSAudioMediaChannel*>(channel);
    if (!c)
        return false;
    if (mEngine->GIPSVE_AddToConference(c->channelNumber(), 0, 0) == -1)
    {
        WarningLog(<< "Failed to remove channel from conference");
        return false;
    }
    return true;
}

// The shared check behind the on/off setters. Any result but -1 goes back to the caller unchanged;
// -1 is logged and thrown with the text for the direction that was asked for.
int GIPSAudioMediaFactory::onOff(int result, bool on, const char* enableText, const char* disableText)
{
    if (result != -1)
        return result;
    const char* text = on ? enableText : disableText;
    WarningLog(<< text);
    throw GipsException(text, __FILE__, __LINE__, *mEngine);
}

int GIPSAudioMediaFactory::setAgc(bool on)
{
    return onOff(mEngine->GIPSVE_SetAGCStatus(on ? 1 : 0), on, "Failed to enable GIPS AGC",
                 "Failed to disable GIPS AGC");
}

// Asks the engine and keeps no copy. Any answer but 1, a failure code included, reads as off; the
// other getters of this kind do the same.
bool GIPSAudioMediaFactory::agc()
{
    return mEngine->GIPSVE_GetAGCStatus() == 1;
}

int GIPSAudioMediaFactory::setNoiseReduction(bool on)
{
    return onOff(mEngine->GIPSVE_SetNRStatus(on ? 1 : 0), on, "Failed to enable GIPS Noise Reduction",
                 "Failed to disable GIPS Noise Reduction");
}

bool GIPSAudioMediaFactory::noiseReduction()
{
    return mEngine->GIPSVE_GetNRStatus() == 1;
}

int GIPSAudioMediaFactory::setVad(bool on)
{
    return onOff(mEngine->GIPSVE_SetVADStatus(on ? 1 : 0), on, "Failed to enable GIPS VAD/DTX (silence suppression)",
                 "Failed to disable GIPS VAD/DTX (silence suppression)");
}

bool GIPSAudioMediaFactory::vad()
{
    return mEngine->GIPSVE_GetVADStatus() == 1;
}

// Stores the wish, then sends the combined state. Automatic mode outranks this switch: while it is
// on, turning cancellation off here still leaves the engine in mode 2.
int GIPSAudioMediaFactory::setEchoCancellation(bool on)
{
    mEchoOn = on;
    return applyEchoSettings();
}

bool GIPSAudioMediaFactory::echoCancellation()
{
    return mEngine->GIPSVE_GetECStatus() == 1;
}

int GIPSAudioMediaFactory::setEchoAutomatic(bool on)
{
    mEchoAutomatic = on;
    return applyEchoSettings();
}

bool GIPSAudioMediaFactory::echoActivity()
{
    return mEngine->GIPSVE_GetECActivity() == 1;
}

// Changes only the type, but applyEchoSettings sends the mode again along with it.
int GIPSAudioMediaFactory::setEchoType(bool on)
{
    mEchoType = on;
    return applyEchoSettings();
}

bool GIPSAudioMediaFactory::echoType()
{
    return mEngine->GIPSVE_GetECType() == 1;
}

// Derives the engine's mode from two flags: both off gives 0, automatic gives 2 whatever mEchoOn
// says, and mEchoOn alone gives 1. The mode goes first and the type second, so if the type is
// refused the new mode is already in force. In each pair of texts the first is for the log and the
// second for the exception.
int GIPSAudioMediaFactory::applyEchoSettings()
{
    const char* disable[2] = {"Failed to disable GIPS acoustic echo cancellation",
                              "Failed to disable GIPS echo cancellation"};
    const char* automatic[2] = {"Failed to enable GIPS acoustic echo cancellation in automatic mode",
                                "Failed to enable GIPS echo cancellation"};
    const char* enable[2] = {"Failed to enable GIPS acoustic echo cancellation",
                             "Failed to enable GIPS echo cancellation"};
    const char** texts = !mEchoOn && !mEchoAutomatic ? disable : (mEchoAutomatic ? automatic : enable);
    int mode = !mEchoOn && !mEchoAutomatic ? 0 : (mEchoAutomatic ? 2 : 1);
    if (mEngine->GIPSVE_SetECStatus(mode) == -1)
    {
        WarningLog(<< texts[0]);
        throw GipsException(texts[1], __FILE__, __LINE__, *mEngine);
    }
    int r = mEngine->GIPSVE_SetECType(mEchoType ? 1 : 0);
    if (r == -1)
    {
        const char** typeTexts = mEchoType ? automatic : disable;
        WarningLog(<< typeTexts[0]);
        throw GipsException(typeTexts[1], __FILE__, __LINE__, *mEngine);
    }
    return r;
}

// The volume calls hand back the engine's result as it is, failures included; unlike the switches
// above they neither log nor throw.
int GIPSAudioMediaFactory::setSpeakerVolume(int level)
{
    return mEngine->GIPSVE_SetSpeakerVolume(level);
}

int GIPSAudioMediaFactory::speakerVolume()
{
    return mEngine->GIPSVE_GetSpeakerVolume();
}

int GIPSAudioMediaFactory::setMicVolume(int level)
{
    return mEngine->GIPSVE_SetMicVolume(level);
}

int GIPSAudioMediaFactory::micVolume()
{
    return mEngine->GIPSVE_GetMicVolume();
}

// The flag is stored first, so channels made later follow it even if muting one of the present
// channels throws. Such a throw leaves the channels after it in the list unchanged.
void GIPSAudioMediaFactory::setMuteAll(bool on)
{
    mMuteAll = on;
    // A copy: a channel may not change the list, but mute() may throw midway.
    std::list<GIPSAudioMediaChannel*> channels = mChannels;
    for (GIPSAudioMediaChannel* c : channels)
        c->mute(on);
}

// The loop ends because release() leads to teardown(), which takes the channel off mChannels. A
// change that keeps a released channel on the list would make it spin forever.
void GIPSAudioMediaFactory::deleteAllChannels()
{
    // The channels belong to their sessions, which delete them later; here they
    // give their engine channels back and become inert, so that no session is
    // left holding a pointer to a deleted channel.
    while (!mChannels.empty())
        mChannels.front()->release();
}

// Status -1 is kept as -1 but given to the engine as 3. Codec ordering reads the stored value, so
// only a real 3 selects the dial-up order. A list built earlier is not reordered.
int GIPSAudioMediaFactory::setNetworkStatus(int status)
{
    mNetworkStatus = status;
    int r = mEngine->GIPSVE_SetNetworkStatus(status == -1 ? 3 : status);
    if (r == -1)
    {
        WarningLog(<< "Failed to set GIPS network status:" << mEngine->GIPSVE_GetLastError());
        throw GipsException("Failed GIPS set network status", __FILE__, __LINE__, *mEngine);
    }
    return r;
}

int GIPSAudioMediaFactory::startCallRecording(const std::string& target)
{
    mRecording = true;
    // Zeroed first, and the copy stops one short of the array, so the name is terminated however
    // long it is.
    CodecInstance codec{};
    codec.payloadType = 0;
    std::strncpy(codec.name, kPreferredLowRate, sizeof codec.name - 1);
    codec.frequency = 8000;
    codec.packetSize = 160;
    return mEngine->GIPSVE_StartRecordingCall(target.c_str(), &codec);
}

int GIPSAudioMediaFactory::stopCallRecording()
{
    mRecording = false;
    return mEngine->GIPSVE_StopRecordingCall();
}

int GIPSAudioMediaFactory::pauseCallRecording()
{
    return mEngine->GIPSVE_PauseRecordingCall(mRecording ? 0 : 1);
}

// No codecs at all counts as a failure just like an error code, because no call could be set up
// without one.
int GIPSAudioMediaFactory::codecCount()
{
    int count = mEngine->GIPSVE_GetNofCodecs();
    if (count <= 0)
    {
        WarningLog(<< "Failed to retrieve GIPS supported codecs");
        throw GipsException("Failed to retrieve GIPS supported codecs", __FILE__, __LINE__, *mEngine);
    }
    return count;
}

// The order follows the network status and tunnel mode at the moment of the call; after either
// changes, the list has to be built again.
void GIPSAudioMediaFactory::buildCodecList(std::list<Codec>& codecs, Codec* comfortNoise, int* telephoneEvent,
                                           const std::set<std::string>& allowed)
{
    int count = codecCount();
    buildCodecListFrom(
        count, [&](int i, CodecInstance& c) { return mEngine->GIPSVE_GetCodec(i, c) != -1; }, mIgnoredCodecs,
        allowed, mNetworkStatus, mTunnelMode, codecs, comfortNoise, telephoneEvent);
}

void GIPSAudioMediaFactory::deliverEngineErrors()
{
    mEngine->deliverErrors();
}

// --- the process-wide factory ------------------------------------------------------------------

namespace {

// Guards making and replacing the factory, not the use of the pointer that is handed out.
std::mutex gFactoryMutex;

std::unique_ptr<GIPSAudioMediaFactory>& currentFactory()
{
    // The process's relay must outlive the factory, which gives tunnel ports
    // back when it goes: made before it, it is destroyed after it.
    ExternalTunnel::instance();
    static std::unique_ptr<GIPSAudioMediaFactory> factory;
    return factory;
}

} // namespace

// Makes the factory on first use, whatever `recreate` says. A later call with `recreate` destroys
// the old factory, so pointers to it from earlier calls must not be used afterwards.
IAudioMediaFactory* getAudioMediaFactory(bool recreate)
{
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    std::unique_ptr<GIPSAudioMediaFactory>& current = currentFactory();
    if (!current)
    {
        current = std::make_unique<GIPSAudioMediaFactory>();
        return current.get();
    }
    if (!recreate)
        return current.get();

    // The settings are read into locals first, because the assignment to `current` below destroys
    // the factory that `old` refers to.
    GIPSAudioMediaFactory& old = *current;
    const bool agc = old.agc();
    const bool vad = old.vad();
    const bool echo = old.echoCancellation();
    const bool echoType = old.echoType();
    const bool noiseReduction = old.noiseReduction();
    const bool echoAutomatic = old.echoAutomatic();
    const bool muteAll = old.muteAll();
    const int networkStatus = old.networkStatus();
    const std::set<std::string> ignored = old.ignoredCodecs();

    auto fresh = std::make_unique<GIPSAudioMediaFactory>(); // a failure leaves the old one current
    // Destroys the old factory, which releases its channels: sessions still holding them can
    // delete them as usual, but they carry no more audio.
    current = std::move(fresh);
    // Every setting is carried over as it was, off included: a new factory
    // starts with gain control and echo cancellation on.
    current->setAgc(agc);
    current->setVad(vad);
    current->setEchoCancellation(echo);
    current->setEchoType(echoType);
    current->setNoiseReduction(noiseReduction);
    current->setEchoAutomatic(echoAutomatic);
    // The new factory has no channels yet, so this only stores the flag for those to come.
    current->setMuteAll(muteAll);
    current->setNetworkStatus(networkStatus);
    current->setIgnoredCodecs(ignored);
    return current.get();
}

// Applies to channels made from now on; an open channel keeps the relay it took in openTunnel.
void GIPSAudioMediaFactory::setRelay(ExternalTunnel* relay)
{
    mRelay = relay ? relay : &ExternalTunnel::instance();
}

ExternalTunnel& GIPSAudioMediaFactory::relay()
{
    return *mRelay;
}

// The relay knows the sender by the channel's address, so the engine's channel number is not
// needed. The full length is returned whatever the relay does, so the engine counts the packet as
// sent.
int GIPSAudioTransport::sendPacket(int, const void* data, int length)
{
    mRelay.sendRtp(&mChannel, data, length);
    return length;
}

int GIPSAudioTransport::sendRtcpPacket(int, const void* data, int length)
{
    mRelay.sendRtcp(&mChannel, data, length);
    return length;
}

// Makes the factory if there is none yet, so a first call starts the engine and may throw.
VoiceEngine* getVoiceEngine()
{
    auto* factory = dynamic_cast<GIPSAudioMediaFactory*>(getAudioMediaFactory(false));
    return factory ? &factory->engine() : nullptr;
}

// --- the channel ---------------------------------------------------------------------------------

GIPSAudioMediaChannel::GIPSAudioMediaChannel(GIPSAudioMediaFactory& factory, const std::string& localAddress,
                                             int lowPort, int highPort, std::uint16_t& lastPort, bool tunnel)
    : mFactory(&factory), mEngine(&factory.engine()), mLocalAddress(localAddress), mTunnel(tunnel)
{
    // From here the engine channel has to be given back by hand on failure: the destructor does
    // not run for an object whose constructor throws, so the catch block below does it.
    mChannel = mEngine->GIPSVE_CreateChannel();
    if (mChannel == -1)
    {
        WarningLog(<< "Failed to create a GIPS channel");
        throw GipsException("Failed GIPS create channel", __FILE__, __LINE__, *mEngine);
    }
    try
    {
        mEngine->GIPSVE_SetAMR_enc_format(0, 2);
        mEngine->GIPSVE_SetAMR_dec_format(0, 2);
        // At or past the top of the range the search starts over: with ports 8000 to 8010 and a
        // last port of 8010, it goes back to 8000 and the first port tried is 8002.
        if (lastPort >= highPort)
            lastPort = static_cast<std::uint16_t>(lowPort);
        // Digits the peer sends out of band need no search of the audio;
        // in-band DTMF turns the detector on (setDtmfPayloadType).
        mEngine->setInBandDtmfDetection(mChannel, 0);
        if (tunnel)
            openTunnel(lastPort);
        else
        {
            findListenPort(lowPort, highPort, lastPort);
            if (!startListen())
                throw GipsException("Failed GIPS_StartListen", __FILE__, __LINE__, *mEngine);
        }
        // A call works without RTCP, only without its statistics, so a failure here is just
        // logged.
        if (mEngine->GIPSVE_EnableRTCP(mChannel, 1) == -1)
            WarningLog(<< "Failed to enable RTCP");
        // The last step, so the factory lists only channels that are fully set up and the catch
        // block has nothing to unregister.
        mFactory->addChannel(this);
    }
    catch (...)
    {
        // Does nothing in direct mode, where no relay was taken. It comes before the engine
        // channel is deleted, so that the relay cannot deliver to a channel that is gone.
        closeTunnel();
        mEngine->GIPSVE_DeleteChannel(mChannel);
        throw;
    }
}

// Each step records what it has done, in mRelay, mListenPort and mRelayReceives, so that
// closeTunnel can undo exactly those steps when a later one throws. The engine gets its transport
// before the relay is asked for a port.
void GIPSAudioMediaChannel::openTunnel(std::uint16_t& lastPort)
{
    mRelay = &mFactory->relay();
    mTransport = std::make_unique<GIPSAudioTransport>(*this, *mRelay);
    if (mEngine->GIPSVE_SetSendTransport(mChannel, *mTransport) == -1)
    {
        WarningLog(<< "Failed to set Send Transport");
        throw GipsException("Set transport err", __FILE__, __LINE__, *mEngine);
    }
    const int port = mRelay->requestMediaPort(this);
    lastPort = static_cast<std::uint16_t>(port);
    mListenPort = port;
    // Port 0 is the relay's refusal. It is already in mListenPort, which tells closeTunnel that
    // there is no port to give back.
    if (port == 0)
        throw MediaBaseException("Failed Tunnel Listen", __FILE__, __LINE__);
    mRelay->addAudioReceiver(this);
    mRelayReceives = true;
}

// Runs once in a channel's life, either from the failed constructor or from teardown(). It leaves
// mRelay and mListenPort set, so a second call would release the port again.
void GIPSAudioMediaChannel::closeTunnel()
{
    if (!mRelay)
        return;
    // After this the relay delivers nothing more to the channel.
    if (mRelayReceives)
        mRelay->removeAudioReceiver(this);
    mRelayReceives = false;
    if (mListenPort != 0)
        mRelay->releaseMediaPort(this);
}

// After release() nothing is left to do here, so a session may delete its channel even when the
// factory is already gone.
GIPSAudioMediaChannel::~GIPSAudioMediaChannel()
{
    if (!released())
        teardown();
}

void GIPSAudioMediaChannel::release()
{
    if (!released())
        teardown();
}

// Failures are only logged, because this also runs in the destructor and the remaining steps must
// still be done. Sending and receiving stop before the engine channel is deleted, and the
// transport goes only after the engine has stopped using it.
void GIPSAudioMediaChannel::teardown()
{
    // Once sending has stopped the engine calls the transport no more.
    if (mEngine->GIPSVE_StopSend(mChannel) == -1)
        WarningLog(<< "GIPSVE_StopSend() failed:" << mEngine->GIPSVE_GetLastError());
    if (mTunnel)
    {
        closeTunnel();
        mTransport.reset();
    }
    else
        stopListen();
    if (mEngine->GIPSVE_StopPlayout(mChannel) == -1)
        WarningLog(<< "GIPSVE_StopPlayout() failed: " << mEngine->GIPSVE_GetLastError());
    DebugLog(<< "Deleting GIPS Channel ID: " << mChannel);
    if (mEngine->GIPSVE_DeleteChannel(mChannel) == -1)
        WarningLog(<< "Failed to Delete channel");
    // Needs mFactory, so the pointers are cleared after it. The null mEngine is what later calls
    // test to find the channel released.
    mFactory->removeChannel(this);
    mFactory = nullptr;
    mEngine = nullptr;
    mChannel = -1;
}

// The gate for calls that cannot do their work without an engine: it throws on a released channel.
// Calls that can simply do nothing test mEngine themselves.
VoiceEngine& GIPSAudioMediaChannel::live()
{
    if (!mEngine)
        throw MediaBaseException("Voice channel was released", __FILE__, __LINE__);
    return *mEngine;
}

// Tries every second port, starting after the last one used, and keeps the first that the engine
// accepts; the port between is left for RTCP, as is the custom with RTP. The bounds may come in
// either order. If they are less than two apart, nothing is tried and the method throws.
void GIPSAudioMediaChannel::findListenPort(int lowPort, int highPort, std::uint16_t& lastPort)
{
    const int lo = std::min(lowPort, highPort);
    const int hi = std::max(lowPort, highPort);
    const int span = hi - lo;
    // Two below the range, so that the first step lands on its lowest port: with 8000 to 8010 and
    // a last port of 0, the start is 7998 and the first candidate 8000.
    if (lastPort < lo)
        lastPort = static_cast<std::uint16_t>(lo - 2);
    for (int step = 2; step <= span; step += 2)
    {
        int candidate = lastPort + step;
        // Wraps around by the width of the range: after 8008 come 8010 and then 8012, which
        // becomes 8002.
        if (candidate > hi)
            candidate -= span;
        if (mEngine->GIPSVE_SetRecPort(mChannel, candidate, nullptr, nullptr) == 0)
        {
            mListenPort = candidate;
            lastPort = static_cast<std::uint16_t>(candidate);
            DebugLog(<< "GIPSVE_SetRecPort() retry: channelId = " << mChannel << " port = " << candidate);
            return;
        }
        InfoLog(<< "GIPSVE_SetRecPort(): Listen port " << candidate << " is already in use");
    }
    throw GipsException("Failed to find listen port", __FILE__, __LINE__, *mEngine);
}

// A packet that comes after release is dropped. One the engine refuses is only logged, since a
// single bad packet should not end the call.
void GIPSAudioMediaChannel::receivedRtp(const void* data, int length)
{
    if (mEngine && mEngine->GIPSVE_ReceivedRTPPacket(mChannel, data, length) == -1)
        WarningLog(<< "Failed GIPS_ReceiveRTPPacket");
}

void GIPSAudioMediaChannel::receivedRtcp(const void* data, int length)
{
    if (mEngine && mEngine->GIPSVE_ReceivedRTCPPacket(mChannel, data, length) == -1)
        WarningLog(<< "Failed GIPS_ReceiveRTPPacket");
}

// The last argument tells the engine how to send the digit: 0 as an event out of band, 1 as a tone
// in the audio. setDtmfPayloadType makes that choice.
void GIPSAudioMediaChannel::sendDtmf(int event)
{
    if (!mEngine)
        return;
    mEngine->GIPSVE_PlayDTMFTone(event);
    if (mEngine->GIPSVE_SendDTMF(mChannel, event, mOutOfBandDtmf ? 0 : 1) == -1)
        WarningLog(<< "Failed to send DTMF " << event << " error=" << mEngine->GIPSVE_GetLastError());
}

// Starts both directions or neither: if playout fails, sending is stopped again. It reports
// failure by its result, unlike startSend and startPlayout, which throw.
bool GIPSAudioMediaChannel::start()
{
    if (!mEngine)
        return false;
    DebugLog(<< "GIPSVE_StartSend(): channelId = " << mChannel);
    if (mEngine->GIPSVE_StartSend(mChannel) == -1)
    {
        DebugLog(<< "GIPSVE_StartSend() failed");
        return false;
    }
    DebugLog(<< "GIPSVE_StartSend() succeed");
    DebugLog(<< "GIPSVE_StartPlayout(): channelId = " << mChannel);
    if (mEngine->GIPSVE_StartPlayout(mChannel) == -1)
    {
        DebugLog(<< "GIPSVE_StartPlayout() failed");
        DebugLog(<< "GIPSVE_StopSend(): channedId = " << mChannel);
        if (mEngine->GIPSVE_StopSend(mChannel) == -1)
            DebugLog(<< "GIPSVE_StopSend() failed");
        else
            DebugLog(<< "GIPSVE_StopSend() succeed");
        return false;
    }
    DebugLog(<< "GIPSVE_StartPlayout() succeed");
    return true;
}

// If sending cannot be stopped, playout is left running and the result is false.
bool GIPSAudioMediaChannel::stop()
{
    if (!mEngine)
        return false;
    DebugLog(<< "GIPSVE_StopSend(): channedId = " << mChannel);
    if (mEngine->GIPSVE_StopSend(mChannel) == -1)
    {
        DebugLog(<< "GIPSVE_StopSend() failed");
        return false;
    }
    DebugLog(<< "GIPSVE_StopSend() succeed");
    DebugLog(<< "GIPSVE_StopPlayout(): channelId = " << mChannel);
    if (mEngine->GIPSVE_StopPlayout(mChannel) == -1)
    {
        DebugLog(<< "GIPSVE_StopPlayout() failed");
        return false;
    }
    DebugLog(<< "GIPSVE_StopPlayout() succeed");
    return true;
}

void GIPSAudioMediaChannel::stopListen()
{
    if (!mEngine)
        return;
    InfoLog(<< "GIPSVE_StopListen(): channelId = " << mChannel);
    if (mEngine->GIPSVE_StopListen(mChannel) == -1)
        WarningLog(<< "GIPSVE_StopListen() failed: " << mEngine->GIPSVE_GetLastError());
    else
        DebugLog(<< "GIPSVE_StopListen() succeed");
}

// Needs the port that findListenPort has set, so the constructor calls it second.
bool GIPSAudioMediaChannel::startListen()
{
    if (!mEngine)
        return false;
    InfoLog(<< "GIPSVE_StartListen(): channelId = " << mChannel);
    if (mEngine->GIPSVE_StartListen(mChannel) == -1)
    {
        WarningLog(<< "GIPSVE_StartListen() failed:  " << mEngine->GIPSVE_GetLastError());
        return false;
    }
    DebugLog(<< "GIPSVE_StartListen() succeed");
    return true;
}

void GIPSAudioMediaChannel::mute(bool on)
{
    VoiceEngine& engine = live();
    if (engine.GIPSVE_MuteMic(mChannel, on ? 1 : 0) == -1)
        throw GipsException("Failed GIPS_MuteMic", __FILE__, __LINE__, engine);
}

bool GIPSAudioMediaChannel::rtcpStatistics(vx::voice::RtcpStatistics& stats)
{
    return mEngine && mEngine->GIPSVE_RTCPStat(mChannel, stats) == 0;
}

bool GIPSAudioMediaChannel::setRtcpCname(const std::string& name)
{
    return mEngine && mEngine->GIPSVE_SetRTCPCNAME(mChannel, name.c_str()) != -1;
}

// Finds the engine's codec with the same name, in any case, and the same rate; the rate tells
// apart codecs that share a name. False means that the engine has no such codec, while a match
// that the engine then refuses throws.
bool GIPSAudioMediaChannel::chooseSendCodec(const Codec& codec)
{
    VoiceEngine& engine = live();
    int count = engine.GIPSVE_GetNofCodecs();
    for (int i = 0; i < count; ++i)
    {
        CodecInstance c{};
        // An entry that cannot be read is passed over here, since another may still match;
        // building the list throws in that case.
        if (engine.GIPSVE_GetCodec(i, c) == -1)
            continue;
        if (!sameCodecName(nameOf(c), codec.name) || c.frequency != codec.rate)
            continue;
        // The agreed number may differ from the engine's own, for instance 98 where the engine
        // says 97. The engine must then expect that number on arriving packets as well as send it,
        // so the receive side is set first.
        if (codec.payloadType != c.payloadType)
        {
            c.payloadType = codec.payloadType;
            if (engine.GIPSVE_SetRecPayloadType(mChannel, c) == -1)
            {
                WarningLog(<< "Can't set payload type codec " << nameOf(c) << ", with payload type " << c.payloadType);
                throw GipsException("Failed GIPSVE_SetRecPayloadType", __FILE__, __LINE__, engine);
            }
        }
        if (engine.GIPSVE_SetSendCodec(mChannel, c) == -1)
        {
            WarningLog(<< "Can't set send codec " << nameOf(c) << ", with payload type " << c.payloadType);
            throw GipsException("Failed GIPS_SetSendCodec", __FILE__, __LINE__, engine);
        }
        DebugLog(<< "GIPSVE_SetSendCodec(): channelId =  " << mChannel << " codec = " << c);
        return true;
    }
    return false;
}

// Takes the first codec of the list that the engine has, so the order of the list decides. An
// exception from one codec ends the search without trying the rest.
bool GIPSAudioMediaChannel::setSendCodecs(const std::list<Codec>& codecs)
{
    for (const Codec& codec : codecs)
        if (chooseSendCodec(codec))
            return true;
    WarningLog(<< "Didn't find codec in GIPS supported set");
    return false;
}

bool GIPSAudioMediaChannel::setSendCodec(const Codec& codec)
{
    if (chooseSendCodec(codec))
        return true;
    WarningLog(<< "Didn't find codec in GIPS supported set");
    return false;
}

void GIPSAudioMediaChannel::setSendEndpoint(const std::string& address, int port, bool throwOnError)
{
    VoiceEngine& engine = live();
    InfoLog(<< "Set send IP endpoint: " << address << ":" << port);
    // The engine goes on sending into the transport; only the relay needs to know where the
    // packets go, so `throwOnError` plays no part here.
    if (mTunnel)
    {
        mRelay->setSendDestination(this, address, port);
        return;
    }
    // The port goes first, then the address. With `throwOnError` false, a failure is logged and
    // the method returns; if the address was refused, the new port stays set.
    if (engine.GIPSVE_SetSendPort(mChannel, port) == -1)
    {
        WarningLog(<< "Can't set GIPS send port to " << port);
        if (throwOnError)
            throw GipsException("Failed GIPS_SetSendPort", __FILE__, __LINE__, engine);
        return;
    }
    DebugLog(<< "GIPSVE_SetSendPort(): channelId = " << mChannel << " port = " << port);
    if (engine.GIPSVE_SetSendIP(mChannel, address.c_str()) == -1)
    {
        WarningLog(<< "Can't set GIPS send IP to " << address);
        if (throwOnError)
            throw GipsException("Failed GIPS_SetSendIP", __FILE__, __LINE__, engine);
        return;
    }
    DebugLog(<< "GIPSVE_SetSendIP(): channelId = " << mChannel << " IP = " << address);
}

void GIPSAudioMediaChannel::sendEndpoint(std::string& address, int& port)
{
    VoiceEngine& engine = live();
    if (mTunnel)
    {
        // A local string, so that the caller's address stays as it was when the relay has no
        // destination; port -1 then tells the caller so.
        std::string stored;
        if (mRelay->sendDestination(this, stored, port))
            address = stored;
        else
            port = -1;
        DebugLog(<< "Get send IP endpoint: " << address << ":" << port);
        return;
    }
    port = engine.GIPSVE_GetSendPort(mChannel);
    if (port == -1)
    {
        WarningLog(<< "Can't get GIPS send port");
        return;
    }
    char buffer[128];
    // If only the address cannot be read, the caller keeps the port just found and the address it
    // passed in.
    if (engine.GIPSVE_GetSendIP(mChannel, buffer, sizeof buffer) == -1)
        WarningLog(<< "Can't set GIPS get send IP");
    else
        address = buffer;
    DebugLog(<< "Get send IP endpoint: " << address << ":" << port);
}

Codec GIPSAudioMediaChannel::currentSendCodec()
{
    VoiceEngine& engine = live();
    CodecInstance c{};
    if (engine.GIPSVE_GetCurrentSendCodec(mChannel, c) == -1)
        throw GipsException("Failed to retrieve currently used codec", __FILE__, __LINE__, engine);
    // Only name, type and rate are filled in. Comparing the result with a listed codec by == fails
    // when that one has parameters or channels, because == looks at every field.
    return Codec(nameOf(c), c.payloadType, c.frequency);
}

namespace {

// The shared shape of startPlayout, stopPlayout, startSend and stopSend.
void traced(VoiceEngine& engine, int channel, const char* operation, int (VoiceEngine::*call)(int),
            const char* failedLog, const char* failedThrow)
{
    InfoLog(<< operation << "(): channelId = " << channel);
    // The member pointer selects the engine call. The file and line in the exception are those of
    // this helper, so its text is what tells which operation failed.
    if ((engine.*call)(channel) == -1)
    {
        WarningLog(<< failedLog << engine.GIPSVE_GetLastError());
        throw GipsException(failedThrow, __FILE__, __LINE__, engine);
    }
    DebugLog(<< operation << "() succeed");
}

} // namespace

// Handles one direction on its own and throws on failure or after release; nothing already running
// is undone.
void GIPSAudioMediaChannel::startPlayout()
{
    traced(live(), mChannel, "GIPSVE_StartPlayout", &VoiceEngine::GIPSVE_StartPlayout,
           "GIPSVE_StartPlayout() failed:", "Failed GIPS_StartPlayout");
}

void GIPSAudioMediaChannel::stopPlayout()
{
    traced(live(), mChannel, "GIPSVE_StopPlayout", &VoiceEngine::GIPSVE_StopPlayout,
           "GIPSVE_StopPlayout() failed: ", "Failed GIPS_StopPlayout");
}

void GIPSAudioMediaChannel::startSend()
{
    traced(live(), mChannel, "GIPSVE_StartSend", &VoiceEngine::GIPSVE_StartSend, "GIPSVE_StartSend() failed:",
           "Failed GIPS_StartSend");
}

void GIPSAudioMediaChannel::stopSend()
{
    traced(live(), mChannel, "GIPSVE_StopSend", &VoiceEngine::GIPSVE_StopSend, "GIPSVE_StopSend() failed:",
           "Failed GIPS_StopSend");
}

int GIPSAudioMediaChannel::codecCount()
{
    // Called only for its exception: after release mFactory is null, and the next line would use
    // it.
    live();
    return mFactory->codecCount();
}

void GIPSAudioMediaChannel::buildCodecList(std::list<Codec>& codecs, Codec* comfortNoise, int* telephoneEvent,
                                           const std::set<std::string>& allowed)
{
    live();
    mFactory->buildCodecList(codecs, comfortNoise, telephoneEvent, allowed);
}

void GIPSAudioMediaChannel::setCnPayloadType(int payloadType)
{
    VoiceEngine& engine = live();
    InfoLog(<< "Setting up CN with payload type " << payloadType);
    if (engine.GIPSVE_SetSendCNPayloadType(mChannel, payloadType) == -1)
    {
        WarningLog(<< "Failed to Set CN Payload Type");
        throw GipsException("Failed to Set CN Payload Type", __FILE__, __LINE__, engine);
    }
}

// Type -1 means that no telephone-event was agreed: digits then travel as tones in the audio, and
// the detector has to listen for the peer's. Any other type sends them as events and turns the
// detector off.
void GIPSAudioMediaChannel::setDtmfPayloadType(int payloadType)
{
    VoiceEngine& engine = live();
    if (payloadType == -1)
    {
        InfoLog(<< "Use inband dtmf");
        mOutOfBandDtmf = false;
        engine.setInBandDtmfDetection(mChannel, 1);
        return;
    }
    InfoLog(<< "Setting payload type for dtmf " << payloadType);
    if (engine.GIPSVE_SetDTMFPayloadType(mChannel, payloadType) == -1)
    {
        WarningLog(<< "Failed to set DTMF payload type to " << payloadType);
        throw GipsException("Failed to setup codec for dtmf", __FILE__, __LINE__, engine);
    }
    InfoLog(<< "Use outband dtmf");
    // Set only once the engine has taken the type, so a refused one leaves sendDtmf in the mode it
    // was in.
    mOutOfBandDtmf = true;
    engine.setInBandDtmfDetection(mChannel, 0);
}

} // namespace Velmar
