/*
 * Writes the session-level part of outgoing descriptions and reads hold state, codecs and remote
 * address from incoming ones. The readers leave the description unchanged and scan its media lines
 * in order. applyRemoteSdp combines them: findTelephoneEvent gives the DTMF type, isAuxiliaryCodec
 * filters the codecs and remoteAddressOf gives the endpoint, all between stopping and starting the
 * channel.
 */
#include "velmar/useragent/session/SdpContentsHelper.h"

#include "base/Log.h"
#include "base/Random.h"
#include "velmar/useragent/media/IAudioMediaChannel.h"
#include "velmar/useragent/media/MediaException.h"

#include <list>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace Velmar {

namespace {

std::uint64_t random31()
{
    // The mask clears the top bit, so results run from 0 to 2147483647 and fit a signed 32-bit
    // integer.
    return vx::randomWord() & 0x7fffffffu;
}

} // namespace

void initSession(SdpContents& sdp, const std::string& localAddress)
{
    // Drops media lines and attributes already present, so callers must add theirs after this
    // call.
    sdp.clear();
    SdpContents::Origin& o = sdp.origin();
    o.user = "VemvoxUA";
    o.sessionId = random31();
    o.version = random31();
    o.address = SdpConnection{"IN", "IP4", localAddress};
    sdp.setName("-");
    sdp.setTime(0, 0);
    sdp.setConnection(SdpConnection{"IN", "IP4", localAddress});
}

bool isHold(const SdpContents& sdp, const std::string& mediaName)
{
    if (sdp.hasConnection() && sdp.connection().address == "0.0.0.0")
        return true;
    if (sdp.exists("sendonly"))
        return true;
    for (const auto& m : sdp.media())
    {
        // The name filters media lines only: with "audio", a sendonly on an "application" line is
        // ignored, but the session-level checks above still count.
        if (!mediaName.empty() && m.name() != mediaName)
            continue;
        if (m.exists("sendonly"))
            return true;
    }
    return false;
}

const SdpMedium* findAudioMedium(const SdpContents& sdp)
{
    for (const auto& m : sdp.media())
        if (m.name() == "audio" && m.protocol() == "RTP/AVP")
            return &m;
    return nullptr;
}

int findTelephoneEvent(const SdpContents& sdp)
{
    // The voice line's, not whatever line comes first: a file or sharing line
    // before it carries no codecs.
    if (const SdpMedium* m = findAudioMedium(sdp))
        for (const auto& c : m->codecs())
            if (c.name == "telephone-event")
            {
                WarningLog(<< "Found Telephone Event with payload type: " << c.payloadType);
                return c.payloadType;
            }
    WarningLog(<< "Can't find Telephone Event");
    return -1;
}

bool firstAttributeValue(const SdpMedium& medium, const std::string& name, std::string& value)
{
    // firstValue is empty both for a flag and for a missing attribute, so exists tells them apart.
    // On false, value keeps what it held.
    if (!medium.exists(name))
        return false;
    value = medium.firstValue(name);
    return true;
}

std::string remoteAddressOf(const SdpContents& sdp, const SdpMedium& medium)
{
    for (const auto& c : medium.connections())
        if (!c.address.empty())
            return c.address;
    return sdp.hasConnection() ? sdp.connection().address : std::string();
}

bool isAuxiliaryCodec(const Codec& codec)
{
    return sameCodecName(codec.name, "telephone-event") || sameCodecName(codec.name, "CN");
}

bool applyRemoteSdp(IAudioMediaChannel& channel, const SdpContents& sdp)
{
    channel.stop();
    channel.setDtmfPayloadType(findTelephoneEvent(sdp));
    bool success = false;
    for (const auto& m : sdp.media())
    {
        // Only a voice line can feed the voice channel.
        if (m.name() != "audio" || m.protocol() != "RTP/AVP")
            continue;
        // The send codec is a voice codec: comfort noise and telephone events
        // are never chosen as one, wherever the peer lists them.
        std::list<Codec> voice;
        for (const auto& c : m.codecs())
            if (!isAuxiliaryCodec(c))
                voice.push_back(c);
        bool fits = false;
        // An exception leaves fits false, so the loop moves on to the next voice line and the
        // channel is still started below.
        try
        {
            fits = channel.setSendCodecs(voice);
        }
        catch (const MediaBaseException& e)
        {
            InfoLog(<< "Caught: " << e);
        }
        std::string address = remoteAddressOf(sdp, m);
        // Port 0 marks a refused or disabled line in SDP. With voice lines on ports 0 and 40000,
        // the first is passed over and the second can still set the endpoint.
        if (fits && !address.empty() && m.port() != 0)
        {
            channel.setSendEndpoint(address, m.port(), false);
            success = true;
            break;
        }
    }
    channel.start();
    return success;
}

} // namespace Velmar
