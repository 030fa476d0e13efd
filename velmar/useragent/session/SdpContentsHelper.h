#pragma once

// SDP functions shared by the user agent and the voice session.

#include "velmar/useragent/session/SdpContents.h"

#include <string>

namespace Velmar {

class IAudioMediaChannel;

// Clears `sdp` and writes the skeleton of every description we send: origin
// "VemvoxUA" with fresh random session id and version, session name "-", one
// time line 0 0, and the session-level connection to `localAddress`.
void initSession(SdpContents& sdp, const std::string& localAddress);

// True when the session-level connection address is 0.0.0.0, or when a media
// line (only lines named `mediaName` when it is not empty) carries "sendonly",
// or the session level does.
bool isHold(const SdpContents& sdp, const std::string& mediaName);

// The voice line of a description: the first line named "audio" with the
// protocol "RTP/AVP" exactly; nullptr when there is none.
const SdpMedium* findAudioMedium(const SdpContents& sdp);

// The payload type of the voice line's first "telephone-event" codec, or -1.
int findTelephoneEvent(const SdpContents& sdp);

// False when the line has no such attribute, else its first value.
bool firstAttributeValue(const SdpMedium& medium, const std::string& name, std::string& value);

// Where a line's media goes: its own c= first, the session's as fallback;
// empty when neither names an address.
std::string remoteAddressOf(const SdpContents& sdp, const SdpMedium& medium);

// True for the payload formats that carry no voice (telephone-event, CN).
bool isAuxiliaryCodec(const Codec& codec);

// Points the channel at the voice line of a remote description: stops it, sets
// the DTMF payload type, the send codec (the first voice codec the engine has)
// and the endpoint, and starts it again. True when a line fitted.
bool applyRemoteSdp(IAudioMediaChannel& channel, const SdpContents& sdp);

} // namespace Velmar
