#pragma once

// The process-wide voice media factory as the client core and the user agent
// see it. No SIP-stack type appears here.

#include "velmar/useragent/media/Codec.h"
#include "velmar/useragent/media/IAudioMediaChannel.h"

#include <list>
#include <set>
#include <string>

namespace vx::voice {
class VoiceEngine;
}

namespace Velmar {

class IAudioMediaFactory
{
public:
    virtual ~IAudioMediaFactory() = default;

    // A new channel for the address, its RTP port searched in [low, high];
    // owned by the caller.
    virtual IAudioMediaChannel* createChannel(const std::string& localAddress, int lowPort, int highPort) = 0;
    virtual bool addToConference(IAudioMediaChannel* channel) = 0;
    virtual bool removeFromConference(IAudioMediaChannel* channel) = 0;
    virtual void setTunnelMode(bool on) = 0;
    virtual bool tunnelMode() const = 0;
    virtual int setAgc(bool on) = 0;
    virtual bool agc() = 0;
    virtual int setNoiseReduction(bool on) = 0;
    virtual bool noiseReduction() = 0;
    virtual int setVad(bool on) = 0;
    virtual bool vad() = 0;
    virtual int setEchoCancellation(bool on) = 0;
    virtual bool echoCancellation() = 0;
    virtual int setEchoAutomatic(bool on) = 0;
    virtual bool echoAutomatic() const = 0;
    virtual bool echoActivity() = 0;
    virtual int setEchoType(bool on) = 0;
    virtual bool echoType() = 0;
    virtual int setSpeakerVolume(int level) = 0;
    virtual int speakerVolume() = 0;
    virtual int setMicVolume(int level) = 0;
    virtual int micVolume() = 0;
    virtual void setMuteAll(bool on) = 0;
    virtual bool muteAll() const = 0;
    virtual void deleteAllChannels() = 0;
    virtual int setNetworkStatus(int status) = 0;
    virtual int networkStatus() const = 0;
    virtual int startCallRecording(const std::string& target) = 0;
    virtual int stopCallRecording() = 0;
    virtual int pauseCallRecording() = 0;
    virtual int reserved1(int value) = 0;
    virtual int reserved2() = 0;
    virtual int codecCount() = 0;
    // The offer's codecs in the order of preference, comfort noise where the
    // engine lists it and "telephone-event" last. `allowed` empty: all.
    virtual void buildCodecList(std::list<Codec>& codecs, Codec* comfortNoise, int* telephoneEvent,
                                const std::set<std::string>& allowed) = 0;
    virtual std::set<std::string>& ignoredCodecs() = 0;
    virtual void setIgnoredCodecs(const std::set<std::string>& names) = 0;

    // Hands the engine's run-time errors to this thread: each one throws a
    // GipsException out of this call. The user agent calls it from its
    // processing step.
    virtual void deliverEngineErrors() = 0;
};

// The current factory, made on first use. With `recreate` a new factory (a new
// engine) replaces the current one and takes over its settings; channels of the
// old factory are released and stay only as inert objects for their owners to
// delete. The module owns the factory; callers never delete it.
IAudioMediaFactory* getAudioMediaFactory(bool recreate = false);
// The engine of the current factory.
vx::voice::VoiceEngine* getVoiceEngine();

} // namespace Velmar
