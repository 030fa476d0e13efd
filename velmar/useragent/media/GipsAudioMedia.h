#pragma once

// The voice side of the media layer over our voice engine: the process-wide
// audio media factory, its voice channels, and the engine's error handler.

#include "platform/voiceengine/AudioSettings.h"
#include "platform/voiceengine/VoiceEngine.h"
#include "velmar/useragent/media/IAudioMediaFactory.h"
#include "velmar/useragent/media/MediaException.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>

namespace Velmar {

class ExternalTunnel;

// The last voice RTP port any channel took; each channel's port search starts
// after it. The user agent reads it after an offer or answer (0: none yet).
extern std::uint16_t lastVoicePort;

// Codec names the preference rules single out: opus leads on good links, GSM
// (the low-rate codec) on dial-up and through the tunnel.
inline constexpr char kPreferredWideband[] = "opus";
inline constexpr char kPreferredLowRate[] = "GSM";

// The engine's run-time errors. The engine hands them over on the thread that
// asks for them (IAudioMediaFactory::deliverEngineErrors), never on its own
// threads, so the exception thrown here reaches the owner.
class GipsErrorHandler : public vx::voice::error_callback
{
public:
    void onError(int errorCode) override;
};

// Turns an engine codec table into the SDP codec list: numbering, the ignored
// and allowed names, the order of preference and the telephone-event codec.
// `getCodec` fills entry i and returns false when it cannot; the function then
// throws. Separate from the factory so any table can be checked.
void buildCodecListFrom(int count, const std::function<bool(int, vx::voice::CodecInstance&)>& getCodec,
                        const std::set<std::string>& ignored, const std::set<std::string>& allowed,
                        int networkStatus, bool tunnelMode, std::list<Codec>& codecs, Codec* comfortNoise,
                        int* telephoneEvent);

class GIPSAudioMediaChannel;

// Where the engine sends a tunnelled channel's RTP and RTCP: the relay, on the
// engine's threads.
class GIPSAudioTransport : public vx::voice::GIPS_transport
{
public:
    GIPSAudioTransport(GIPSAudioMediaChannel& channel, ExternalTunnel& relay) : mChannel(channel), mRelay(relay) {}
    // The engine's channel number is not needed: one transport per channel.
    int sendPacket(int channel, const void* data, int length) override;
    int sendRtcpPacket(int channel, const void* data, int length) override;

private:
    GIPSAudioMediaChannel& mChannel;
    ExternalTunnel& mRelay;
};

class GIPSAudioMediaFactory : public IAudioMediaFactory
{
public:
    // With the process's default sound device.
    GIPSAudioMediaFactory();
    // With a given sound device (the file device in tests).
    explicit GIPSAudioMediaFactory(const vx::voice::AudioSettings& settings);
    ~GIPSAudioMediaFactory() override;
    GIPSAudioMediaFactory(const GIPSAudioMediaFactory&) = delete;
    GIPSAudioMediaFactory& operator=(const GIPSAudioMediaFactory&) = delete;

    IAudioMediaChannel* createChannel(const std::string& localAddress, int lowPort, int highPort) override;
    bool addToConference(IAudioMediaChannel* channel) override;
    bool removeFromConference(IAudioMediaChannel* channel) override;
    void setTunnelMode(bool on) override { mTunnelMode = on; }
    bool tunnelMode() const override { return mTunnelMode; }
    int setAgc(bool on) override;
    bool agc() override;
    int setNoiseReduction(bool on) override;
    bool noiseReduction() override;
    int setVad(bool on) override;
    bool vad() override;
    int setEchoCancellation(bool on) override;
    bool echoCancellation() override;
    int setEchoAutomatic(bool on) override;
    bool echoAutomatic() const override { return mEchoAutomatic; }
    bool echoActivity() override;
    int setEchoType(bool on) override;
    bool echoType() override;
    int setSpeakerVolume(int level) override;
    int speakerVolume() override;
    int setMicVolume(int level) override;
    int micVolume() override;
    void setMuteAll(bool on) override;
    bool muteAll() const override { return mMuteAll; }
    void deleteAllChannels() override;
    int setNetworkStatus(int status) override;
    int networkStatus() const override { return mNetworkStatus; }
    int startCallRecording(const std::string& target) override;
    int stopCallRecording() override;
    int pauseCallRecording() override;
    int reserved1(int) override { return 0; }
    int reserved2() override { return 0; }
    int codecCount() override;
    void buildCodecList(std::list<Codec>& codecs, Codec* comfortNoise, int* telephoneEvent,
                        const std::set<std::string>& allowed) override;
    std::set<std::string>& ignoredCodecs() override { return mIgnoredCodecs; }
    void setIgnoredCodecs(const std::set<std::string>& names) override { mIgnoredCodecs = names; }
    void deliverEngineErrors() override;

    vx::voice::VoiceEngine& engine() { return *mEngine; }
    // The relay that channels made in tunnel mode use; the process-wide one
    // unless another is set (not owned; it must outlive those channels;
    // nullptr: the process-wide one again).
    void setRelay(ExternalTunnel* relay);
    ExternalTunnel& relay();
    bool recording() const { return mRecording; }
    // The live channels in creation order; channels join and leave themselves.
    const std::list<GIPSAudioMediaChannel*>& channels() const { return mChannels; }
    void addChannel(GIPSAudioMediaChannel* channel) { mChannels.push_back(channel); }
    void removeChannel(GIPSAudioMediaChannel* channel) { mChannels.remove(channel); }

private:
    void construct();
    int applyEchoSettings();
    int onOff(int result, bool on, const char* enableText, const char* disableText);

    std::unique_ptr<vx::voice::VoiceEngine> mEngine;
    int mNetworkStatus = -1;
    std::unique_ptr<GipsErrorHandler> mErrorHandler;
    std::set<std::string> mIgnoredCodecs;
    std::list<GIPSAudioMediaChannel*> mChannels;
    bool mEchoOn = false;
    bool mEchoAutomatic = false;
    bool mEchoType = false;
    bool mMuteAll = false;
    bool mRecording = false;
    bool mTunnelMode = false;
    ExternalTunnel* mRelay = nullptr;
};

// One voice stream on an engine channel. Direct: it receives on its own UDP
// port and the engine's sockets send. Tunnel: its port is a tunnel media port
// of the relay, the engine sends through the channel's GIPSAudioTransport and
// the relay hands what arrives to receivedRtp / receivedRtcp on its thread.
// Created by the factory, owned by the voice session. When its factory goes
// away first, the channel is released: the engine channel is given back and
// every later operation fails (returns false or throws MediaBaseException)
// until the owner deletes it.
class GIPSAudioMediaChannel : public IAudioMediaChannel
{
public:
    GIPSAudioMediaChannel(GIPSAudioMediaFactory& factory, const std::string& localAddress, int lowPort,
                          int highPort, std::uint16_t& lastPort, bool tunnel);
    ~GIPSAudioMediaChannel() override;
    GIPSAudioMediaChannel(const GIPSAudioMediaChannel&) = delete;
    GIPSAudioMediaChannel& operator=(const GIPSAudioMediaChannel&) = delete;

    void receivedRtp(const void* data, int length) override;
    void receivedRtcp(const void* data, int length) override;
    void sendDtmf(int event) override;
    bool start() override;
    bool stop() override;
    int listenPort() const override { return mListenPort; }
    std::string localAddress() const override { return mLocalAddress; }
    void stopListen() override;
    bool startListen() override;
    void mute(bool on) override;
    bool rtcpStatistics(vx::voice::RtcpStatistics& stats) override;
    bool setRtcpCname(const std::string& name) override;
    bool setSendCodecs(const std::list<Codec>& codecs) override;
    bool setSendCodec(const Codec& codec) override;
    void setSendEndpoint(const std::string& address, int port, bool throwOnError) override;
    void sendEndpoint(std::string& address, int& port) override;
    Codec currentSendCodec() override;
    void startPlayout() override;
    void stopPlayout() override;
    void startSend() override;
    void stopSend() override;
    int codecCount() override;
    void buildCodecList(std::list<Codec>& codecs, Codec* comfortNoise, int* telephoneEvent,
                        const std::set<std::string>& allowed) override;
    void setCnPayloadType(int payloadType) override;
    void setDtmfPayloadType(int payloadType) override;
    IAudioMediaFactory* factory() override { return mFactory; }

    int channelNumber() const { return mChannel; }
    bool tunnel() const { return mTunnel; }
    bool released() const { return mFactory == nullptr; }
    // Gives the engine channel back and leaves the factory (see the class).
    void release();

private:
    vx::voice::VoiceEngine& live();
    void findListenPort(int lowPort, int highPort, std::uint16_t& lastPort);
    void openTunnel(std::uint16_t& lastPort);
    void closeTunnel();
    bool chooseSendCodec(const Codec& codec);
    void teardown();

    GIPSAudioMediaFactory* mFactory;
    vx::voice::VoiceEngine* mEngine;
    int mChannel = -1;
    int mListenPort = 0;
    std::string mLocalAddress;
    bool mOutOfBandDtmf = false;
    bool mTunnel;
    ExternalTunnel* mRelay = nullptr;
    std::unique_ptr<GIPSAudioTransport> mTransport;
    bool mRelayReceives = false;
};

} // namespace Velmar
