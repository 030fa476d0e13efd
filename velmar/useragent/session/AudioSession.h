#pragma once

// The voice kind of media session: "m=audio <port> RTP/AVP" lines over a voice
// channel of the audio media factory.

#include "velmar/useragent/session/Session.h"

#include <memory>
#include <string>

namespace Velmar {

class IAudioMediaChannel;
class IAudioMediaFactory;

class ExternalTunnel;

class AudioSessionFactory : public ISessionFactory
{
public:
    static constexpr int kLowPort = 7200;
    static constexpr int kHighPort = 7500;

    // `media` makes the voice channels (not owned; replaceable).
    explicit AudioSessionFactory(IAudioMediaFactory* media = nullptr) : mMedia(media) {}
    void setMediaFactory(IAudioMediaFactory* media) { mMedia = media; }
    IAudioMediaFactory* mediaFactory() const { return mMedia; }
    // The relay that the channels of these sessions go through in tunnel mode
    // (the owning agent's tunnel session); null: the media factory's own.
    void setRelay(ExternalTunnel* relay) { mRelay = relay; }
    ExternalTunnel* relay() const { return mRelay; }

    ISession* createSession() override;
    const char* name() const override { return "AudioSession"; }
    bool isVoice() const override { return true; }
    bool owns(const ISession* session) const override;
    bool canHandle(const SdpContents& sdp) const override { return findMedium(sdp) != nullptr; }
    const SdpMedium* findMedium(const SdpContents& sdp) const override;

private:
    IAudioMediaFactory* mMedia;
    ExternalTunnel* mRelay = nullptr;
};

class AudioSession : public ISession
{
public:
    explicit AudioSession(AudioSessionFactory& factory) : mFactory(factory) {}
    ~AudioSession() override;

    void setLocalAddress(const std::string& address) { mLocalAddress = address; }
    const std::string& localAddress() const { return mLocalAddress; }
    // The voice channel; nullptr until the first offer or answer, and again
    // after releaseMedia.
    IAudioMediaChannel* channel() const { return mChannel.get(); }

    ISessionFactory* factory() override { return &mFactory; }
    void makeOffer(SdpContents& offer) override;
    bool answerOffer(const SdpContents& offer, SdpContents& answer) override;
    bool answerReOffer(const SdpContents& offer, SdpContents& answer) override { return answerOffer(offer, answer); }
    bool makeOfferInAnswer(SdpContents& offer) override
    {
        makeOffer(offer);
        return true;
    }
    bool processEarlyAnswer(const SdpContents& answer) override { return processAnswer(answer); }
    bool processAnswer(const SdpContents& answer) override;
    bool canReOffer() override { return true; }
    void makeReOffer(SdpContents& offer) override;
    void releaseMedia() override;
    void makeResumeOffer(SdpContents& offer) override { makeOffer(offer); }
    bool answerHoldOffer(const SdpContents& offer, SdpContents& answer) override;
    bool answerResumeOffer(const SdpContents& offer, SdpContents& answer) override
    {
        return answerOffer(offer, answer);
    }

private:
    void ensureChannel();
    IAudioMediaChannel& liveChannel();
    // The offer's voice line: the channel's codecs, nothing else but `direction`.
    SdpMedium offerMedium(const char* direction);

    AudioSessionFactory& mFactory;
    std::string mLocalAddress;
    std::unique_ptr<IAudioMediaChannel> mChannel;
};

} // namespace Velmar
