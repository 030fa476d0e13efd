/*
 * Negotiates the voice part of a call: it writes the audio line of offers and answers from the
 * channel's codecs and sets the channel up from what the peer sent. The session holds at most one
 * voice channel, made by ensureChannel() when an offer or answer needs a port and dropped by
 * releaseMedia(). For a peer's offer, answerOffer() chooses the codec and starts the channel in
 * one go; for our own, makeOffer() only lists codecs and processAnswer() completes the setup
 * later. Having no channel where one is needed is an exception, while an offer with no usable
 * audio line is a false return.
 */
#include "velmar/useragent/session/AudioSession.h"

#include "velmar/useragent/media/GipsAudioMedia.h"

#include "base/Log.h"
#include "velmar/useragent/media/IAudioMediaFactory.h"
#include "velmar/useragent/media/MediaException.h"
#include "velmar/useragent/session/SdpContentsHelper.h"

#include <sstream>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

std::string listText(const std::list<Codec>& codecs)
{
    std::ostringstream os;
    os << "[";
    bool first = true;
    for (const auto& c : codecs)
    {
        os << (first ? "" : ", ") << c;
        first = false;
    }
    os << "]";
    return os.str();
}

bool isTelephoneEvent(const Codec& c)
{
    return sameCodecName(c.name, "telephone-event");
}

bool isComfortNoise(const Codec& c)
{
    return sameCodecName(c.name, "CN");
}

bool hasCodec(const std::list<Codec>& list, bool (*pred)(const Codec&))
{
    for (const auto& c : list)
        if (pred(c))
            return true;
    return false;
}

} // namespace

// --- factory -----------------------------------------------------------------------------

ISession* AudioSessionFactory::createSession()
{
    return new AudioSession(*this);
}

// Goes by the session's type, not by which factory made it; a null pointer gives false.
bool AudioSessionFactory::owns(const ISession* session) const
{
    return dynamic_cast<const AudioSession*>(session) != nullptr;
}

const SdpMedium* AudioSessionFactory::findMedium(const SdpContents& sdp) const
{
    return findAudioMedium(sdp);
}

// --- session -----------------------------------------------------------------------------

AudioSession::~AudioSession() = default;

// Keeps an existing channel, so repeated offers reuse it; after releaseMedia() the next call makes
// a new one.
void AudioSession::ensureChannel()
{
    if (mChannel)
        return;
    IAudioMediaFactory* media = mFactory.mediaFactory();
    if (!media)
        throw MediaBaseException("No audio media factory", __FILE__, __LINE__);
    // The media factory is the process's, shared by every agent; the channel
    // takes the relay of the agent whose session it serves.
    auto* voice = mFactory.relay() ? dynamic_cast<GIPSAudioMediaFactory*>(media) : nullptr;
    // Remembered so that the shared factory gets its own relay back. When the agent has no relay,
    // or the factory is of another type, `voice` is null and nothing is swapped.
    ExternalTunnel* previous = voice ? &voice->relay() : nullptr;
    if (voice)
        voice->setRelay(mFactory.relay());
    try
    {
        mChannel.reset(
            media->createChannel(mLocalAddress, AudioSessionFactory::kLowPort, AudioSessionFactory::kHighPort));
    }
    catch (...)
    {
        // Creation may throw; without this step channels made later for other agents would get
        // this agent's relay.
        if (voice)
            voice->setRelay(previous);
        throw;
    }
    if (voice)
        voice->setRelay(previous);
    // Tested after the relay is back in place, so this throw also leaves the factory as it was.
    if (!mChannel)
        throw MediaBaseException("Failed to create a voice channel", __FILE__, __LINE__);
}

// For code that needs a channel to exist already; call ensureChannel() first.
IAudioMediaChannel& AudioSession::liveChannel()
{
    if (!mChannel)
        throw MediaBaseException("No voice channel", __FILE__, __LINE__);
    return *mChannel;
}

// Lists the codecs in the channel's own order. An empty list is only logged here: makeOffer() then
// leaves the audio line out, while the two hold paths still add it.
SdpMedium AudioSession::offerMedium(const char* direction)
{
    IAudioMediaChannel& channel = liveChannel();
    SdpMedium m("audio", channel.listenPort(), "RTP/AVP");
    std::list<Codec> codecs;
    channel.buildCodecList(codecs, nullptr, nullptr, {});
    if (codecs.empty())
        WarningLog(<< "No codecs supported");
    for (const auto& c : codecs)
        m.addCodec(c);
    m.addAttribute(direction);
    return m;
}

void AudioSession::makeOffer(SdpContents& offer)
{
    ensureChannel();
    SdpMedium m = offerMedium("sendrecv");
    if (m.codecs().empty())
        return;
    offer.addMedium(m);
}

void AudioSession::makeReOffer(SdpContents& offer)
{
    // After a confirmed hold the channel has gone; a later hold offer (the
    // peer asked for our offer) gets a new one, which stays stopped.
    ensureChannel();
    SdpConnection hold = offer.connection();
    hold.address = "0.0.0.0";
    offer.setConnection(hold);
    offer.addMedium(offerMedium("sendonly"));
}

// Does not look at the offer, so the caller must already know that it is a hold. The channel is
// stopped but kept, as the answer names its port.
bool AudioSession::answerHoldOffer(const SdpContents&, SdpContents& answer)
{
    ensureChannel();
    answer.addMedium(offerMedium("recvonly"));
    liveChannel().stop();
    return true;
}

void AudioSession::releaseMedia()
{
    mChannel.reset();
}

// Takes the first audio line with a voice codec known to both sides, in the caller's order. On
// false the channel exists, but its codec, destination and running state are untouched.
bool AudioSession::answerOffer(const SdpContents& offer, SdpContents& answer)
{
    ensureChannel();
    IAudioMediaChannel& channel = *mChannel;
    SdpMedium line("audio", channel.listenPort(), "RTP/AVP");
    std::list<Codec> mine;
    channel.buildCodecList(mine, nullptr, nullptr, {});

    int offeredPort = 0;
    // -1 means that no telephone-event has been found, and is handed to the channel as such.
    int telephoneEvent = -1;
    bool eventTaken = false;
    bool noiseTaken = false;
    const SdpMedium* matchedLine = nullptr;

    for (const auto& offered : offer.media())
    {
        if (offered.name() != "audio")
            continue;
        offeredPort = offered.port();
        InfoLog(<< "Caller codecs: " << listText(offered.codecs()));
        bool matched = false;
        const auto& codecs = offered.codecs();
        for (auto it = codecs.begin(); it != codecs.end() && !matched; ++it)
        {
            // An event entry listed ahead of the voice codec is accepted at once but does not
            // count as a match.
            if (isTelephoneEvent(*it))
            {
                telephoneEvent = it->payloadType;
                line.addCodec(*it);
                eventTaken = true;
                continue;
            }
            // Comfort noise ahead of the voice codec is passed over; our own entry can still be
            // added after the loop.
            if (isComfortNoise(*it))
                continue;
            DebugLog(<< "Considering codec: " << *it);
            for (const auto& my : mine)
            {
                DebugLog(<< "Comparing to codec: " << my);
                // Payload numbers are not compared, since dynamic ones may differ between the
                // sides. If the caller has iLBC/8000 as 97 and we have it as 102, they match and
                // the answer says 97, because the caller's entry is the one added.
                if (!sameCodecName(my.name, it->name) || my.rate != it->rate)
                    continue;
                DebugLog(<< "Matched codec: " << it->name << " : " << it->rate);
                line.addCodec(*it);
                InfoLog(<< "Accepted with codec: " << *it);
                // Looks behind the voice codec only if no event came before it. For PCMU 0,
                // telephone-event 101, CN 13 with PCMU matched, all three enter the answer and
                // telephoneEvent becomes 101.
                if (telephoneEvent == -1)
                {
                    for (auto rest = std::next(it); rest != codecs.end() && !(eventTaken && noiseTaken); ++rest)
                    {
                        if (isTelephoneEvent(*rest) && !eventTaken)
                        {
                            telephoneEvent = rest->payloadType;
                            line.addCodec(*rest);
                            eventTaken = true;
                        }
                        else if (isComfortNoise(*rest) && !noiseTaken)
                        {
                            line.addCodec(*rest);
                            noiseTaken = true;
                        }
                    }
                }
                matched = true;
                break;
            }
        }
        if (matched)
        {
            matchedLine = &offered;
            break;
        }
    }

    if (matchedLine)
    {
        // Adds our own event or noise entry where the answer has none yet. Checking the line again
        // on each pass keeps it to one of each.
        for (const auto& my : mine)
        {
            bool answerHasEvent = hasCodec(line.codecs(), isTelephoneEvent);
            bool answerHasNoise = hasCodec(line.codecs(), isComfortNoise);
            if (answerHasEvent && answerHasNoise)
                break;
            if (isTelephoneEvent(my) && !answerHasEvent)
            {
                line.addCodec(my);
                telephoneEvent = my.payloadType;
            }
            else if (isComfortNoise(my) && !answerHasNoise)
                line.addCodec(my);
        }
    }

    // Port 0 in an offer marks the stream as disabled, so a codec match alone is not enough.
    if (matchedLine && offeredPort != 0)
    {
        // A repeated offer may find the channel running, so it is stopped first and started only
        // when codec, DTMF type and destination are set.
        channel.stop();
        // The voice codec the answer names first, not a telephone-event or
        // comfort-noise entry that the caller happened to list before it.
        for (const auto& c : line.codecs())
            if (!isAuxiliaryCodec(c))
            {
                channel.setSendCodec(c);
                break;
            }
        channel.setDtmfPayloadType(telephoneEvent);
        channel.setSendEndpoint(remoteAddressOf(offer, *matchedLine), offeredPort, true);
        channel.start();
        InfoLog(<< "My codecs: " << listText(line.codecs()));
        answer.addMedium(line);
        return true;
    }
    WarningLog(<< "No matching audio stream for offerd audio media");
    return false;
}

bool AudioSession::processAnswer(const SdpContents& answer)
{
    // With the channel already released there is nothing to set up, and the answer counts as
    // accepted.
    if (!mChannel)
        return true;
    std::list<Codec> mine;
    Codec noise;
    int telephoneEvent = -1;
    mChannel->buildCodecList(mine, &noise, &telephoneEvent, {});
    // The name stays empty when the channel filled in no comfort-noise codec; -1 then says there
    // is none.
    mChannel->setCnPayloadType(noise.name.empty() ? -1 : noise.payloadType);
    mChannel->setDtmfPayloadType(telephoneEvent);
    return applyRemoteSdp(*mChannel, answer);
}

} // namespace Velmar
