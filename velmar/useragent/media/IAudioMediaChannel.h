#pragma once

// One voice stream of a call: the interfaces the call sessions and the relay
// use. No SIP-stack type appears here.

#include "platform/voiceengine/VoiceEngine.h"
#include "velmar/useragent/media/Codec.h"

#include <list>
#include <ostream>
#include <set>
#include <string>

namespace Velmar {

class IAudioMediaFactory;

// The receiving side of a media channel; the relay delivers packets to it.
class ITransportMedia
{
public:
    virtual void receivedRtp(const void* data, int length) = 0;

protected:
    ~ITransportMedia() = default;
};

class IRTPTransportMedia : public ITransportMedia
{
public:
    virtual void receivedRtcp(const void* data, int length) = 0;

protected:
    ~IRTPTransportMedia() = default;
};

class IAudioMediaChannel : public IRTPTransportMedia
{
public:
    virtual ~IAudioMediaChannel() = default;

    virtual void sendDtmf(int event) = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual int listenPort() const = 0;
    virtual std::string localAddress() const = 0;
    virtual void stopListen() = 0;
    virtual bool startListen() = 0;
    virtual void mute(bool on) = 0;
    virtual bool rtcpStatistics(vx::voice::RtcpStatistics& stats) = 0;
    virtual bool setRtcpCname(const std::string& name) = 0;
    virtual bool setSendCodecs(const std::list<Codec>& codecs) = 0;
    virtual bool setSendCodec(const Codec& codec) = 0;
    virtual void setSendEndpoint(const std::string& address, int port, bool throwOnError) = 0;
    virtual void sendEndpoint(std::string& address, int& port) = 0;
    virtual Codec currentSendCodec() = 0;
    virtual void startPlayout() = 0;
    virtual void stopPlayout() = 0;
    virtual void startSend() = 0;
    virtual void stopSend() = 0;
    virtual int codecCount() = 0;
    virtual void buildCodecList(std::list<Codec>& codecs, Codec* comfortNoise, int* telephoneEvent,
                                const std::set<std::string>& allowed) = 0;
    virtual void setCnPayloadType(int payloadType) = 0;
    virtual void setDtmfPayloadType(int payloadType) = 0;
    virtual IAudioMediaFactory* factory() = 0;
};

} // namespace Velmar

namespace vx::voice {
// The per-second trace form: "Fraction Lost: 0; Cumulative Lost: 0; ..." and
// an end of line.
std::ostream& operator<<(std::ostream& os, const RtcpStatistics& stats);
} // namespace vx::voice
