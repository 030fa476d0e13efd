#pragma once

// The voice engine: sound devices, codecs, RTP/RTCP, jitter buffer, echo
// cancellation, gain control, noise suppression, DTMF, conference mixing and
// call recording behind one object. Its operations keep the names, arguments and
// results the media layer and the client core are written against; -1 is the
// failure result unless said otherwise, and GIPSVE_GetLastError() then tells why
// (ErrorCodes.h).
//
// Threads: control operations may come from any thread (they are serialised by
// an internal lock). The engine runs one network thread and, while some channel
// sends or plays, one audio thread. Those threads never call back into the owner
// except through a channel's GIPS_transport; run-time errors they meet are queued
// and handed to the error_callback on the owner's thread by deliverErrors().

#include "platform/voiceengine/AudioSettings.h"
#include "platform/voiceengine/ErrorCodes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vx::voice {

// One codec as the engine describes it and accepts it, exchanged by value.
// `frequency` is the RTP clock rate, as SDP writes it (8000 for G722, whose audio
// is sampled at 16 kHz; 48000 for opus). `packetSize` is in units of that clock.
// opus declares 2 channels, as its RTP payload format requires; it is encoded mono.
struct CodecInstance
{
    std::int32_t payloadType = -1;
    char name[32] = {};
    std::int32_t frequency = 0;
    std::int32_t packetSize = 0;
    std::int32_t channels = 0;
    std::int32_t rate = 0;
};

// Receive quality and traffic counters of one channel. The first four describe
// the stream received from the peer (RFC 3550 terms: fraction lost in 1/256 since
// the previous GIPSVE_RTCPStat call, packets lost in all, extended highest
// sequence number, interarrival jitter in RTP clock units); the round-trip time
// (ms) comes from the peer's RTCP reports and is -1 until one has arrived. Byte
// counts are RTP payload octets, as RTCP counts them.
struct RtcpStatistics
{
    std::uint16_t fractionLost = 0;
    std::uint16_t padding = 0;
    std::uint32_t cumulativeLost = 0;
    std::uint32_t extendedMax = 0;
    std::uint32_t jitter = 0;
    std::int32_t rtt = -1;
    std::int32_t bytesSent = 0;
    std::int32_t packetsSent = 0;
    std::int32_t bytesReceived = 0;
    std::int32_t packetsReceived = 0;
};
static_assert(offsetof(RtcpStatistics, cumulativeLost) == 4);
static_assert(offsetof(RtcpStatistics, rtt) == 16);
static_assert(offsetof(RtcpStatistics, packetsReceived) == 32);
static_assert(sizeof(RtcpStatistics) == 36);

// Where a channel's packets go once GIPSVE_SetSendTransport has been called.
// Called on the engine's threads; must not block for long and must not throw.
// Returns the bytes sent, or -1.
class GIPS_transport
{
public:
    virtual int sendPacket(int channel, const void* data, int len) = 0;
    virtual int sendRtcpPacket(int channel, const void* data, int len) = 0;
    virtual ~GIPS_transport() = default;
};

// Receives the engine's run-time errors (sound device lost, socket failure ...),
// always on the thread that calls VoiceEngine::deliverErrors().
class error_callback
{
public:
    virtual void onError(int errorCode) = 0;
    virtual ~error_callback() = default;
};

// A DTMF event received on a channel: out of band (RFC 4733) or detected in the
// decoded audio.
struct DtmfEvent
{
    int event = -1; // 0-9, 10 '*', 11 '#', 12-15 A-D, 16 flash
    bool inBand = false;
};

class VoiceEngineImpl;

class VoiceEngine
{
public:
    // A new engine instance (never null here; the callers check all the same).
    static VoiceEngine* Create();
    ~VoiceEngine();
    VoiceEngine(const VoiceEngine&) = delete;
    VoiceEngine& operator=(const VoiceEngine&) = delete;

    // --- engine ---------------------------------------------------------------
    int GIPSVE_Init();
    int GIPSVE_Terminate();
    // 0 and a NUL-terminated text; -1 (8021) when the buffer is too small.
    int GIPSVE_GetVersion(char* buffer, int length);
    int GIPSVE_GetLastError();
    // Connection type 0 (fast broadband) to 3 (dial-up, the default); sets
    // opus's bit rate (40, 32, 24, 12 kbit/s).
    int GIPSVE_SetNetworkStatus(int networkType);

    int GIPSVE_SetAGCStatus(int enable);
    int GIPSVE_GetAGCStatus();
    int GIPSVE_SetNRStatus(int enable);
    int GIPSVE_GetNRStatus();
    // Voice activity detection with discontinuous transmission: silent frames go
    // out as comfort noise (or not at all when no CN payload type is set).
    int GIPSVE_SetVADStatus(int enable);
    int GIPSVE_GetVADStatus();
    // 0 off, 1 on, 2 automatic (delay-agnostic, extended filter).
    int GIPSVE_SetECStatus(int mode);
    // 1 while echo cancellation runs (on or automatic), else 0.
    int GIPSVE_GetECStatus();
    // 1 when the last processed frame held echo.
    int GIPSVE_GetECActivity();
    // 0 moderate, 1 aggressive suppression.
    int GIPSVE_SetECType(int type);
    int GIPSVE_GetECType();

    // Volumes 0 to 255 (200 leaves the signal unchanged); software gains.
    int GIPSVE_SetSpeakerVolume(int level);
    int GIPSVE_GetSpeakerVolume();
    int GIPSVE_SetMicVolume(int level);
    int GIPSVE_GetMicVolume();
    // Indexes into recordingDevices() and playbackDevices(); -1 is the system
    // default. Reopens a running device.
    int GIPSVE_SetSoundDevices(int recordingIndex, int playbackIndex, int reserved = 0);
    // 0 to 9, the microphone's level in the last frame.
    int GIPSVE_GetInputLevel();
    // 0 when the asked sides have a device.
    int GIPSVE_CheckIfAudioIsAvailable(int checkRecording, int checkPlayback);

    int GIPSVE_GetNofCodecs();
    int GIPSVE_GetCodec(int index, CodecInstance& codec);

    // Channels in the conference hear each other besides the microphone.
    int GIPSVE_AddToConference(int channel, int enable, int reserved = 0);
    // Records the microphone and everything played out, mixed, to a WAV file
    // coded as `codec` says (PCMU, PCMA, GSM, otherwise 16-bit PCM) at its
    // frequency.
    int GIPSVE_StartRecordingCall(const char* fileName, const CodecInstance* codec);
    // 0 pauses a running recording, any other value lets it go on.
    int GIPSVE_PauseRecordingCall(int resume);
    int GIPSVE_StopRecordingCall();

    // --- channels --------------------------------------------------------------
    int GIPSVE_CreateChannel();
    int GIPSVE_DeleteChannel(int channel);
    // Kept for callers that configure AMR; there is no AMR here.
    int GIPSVE_SetAMR_enc_format(int format, int mode);
    int GIPSVE_SetAMR_dec_format(int format, int mode);
    // Binds RTP to `port` and RTCP to `port`+1 at once; 0 when both are now the
    // channel's, -1 when the port is taken (10003/9001).
    int GIPSVE_SetRecPort(int channel, int port, const char* ipAddress = nullptr,
                          const char* multicastAddress = nullptr);
    int GIPSVE_StartListen(int channel);
    int GIPSVE_StopListen(int channel);
    int GIPSVE_StartSend(int channel);
    int GIPSVE_StopSend(int channel);
    int GIPSVE_StartPlayout(int channel);
    int GIPSVE_StopPlayout(int channel);
    // From now on RTP and RTCP of the channel leave only through `transport`
    // (not owned; must outlive the channel) and arrive only through
    // GIPSVE_ReceivedRTPPacket / GIPSVE_ReceivedRTCPPacket.
    int GIPSVE_SetSendTransport(int channel, GIPS_transport& transport);
    int GIPSVE_EnableRTCP(int channel, int enable);
    int GIPSVE_SetSendPort(int channel, int port);
    int GIPSVE_SetSendIP(int channel, const char* ipAddress);
    int GIPSVE_GetSendPort(int channel);
    int GIPSVE_GetSendIP(int channel, char* buffer, int length);
    int GIPSVE_SetRecPayloadType(int channel, const CodecInstance& codec);
    int GIPSVE_SetSendCodec(int channel, const CodecInstance& codec);
    int GIPSVE_GetCurrentSendCodec(int channel, CodecInstance& codec);
    int GIPSVE_SetSendCNPayloadType(int channel, int payloadType);
    int GIPSVE_SetDTMFPayloadType(int channel, int payloadType);
    // The event's tone on the local speaker.
    int GIPSVE_PlayDTMFTone(int event);
    // Out of band (RFC 4733) when inBand is 0 and a DTMF payload type is set,
    // otherwise as a tone in the sent audio. Digits queue up.
    int GIPSVE_SendDTMF(int channel, int event, int inBand);
    int GIPSVE_MuteMic(int channel, int mute);
    int GIPSVE_RTCPStat(int channel, RtcpStatistics& stats);
    int GIPSVE_SetRTCPCNAME(int channel, const char* name);
    int GIPSVE_ReceivedRTPPacket(int channel, const void* data, int length);
    int GIPSVE_ReceivedRTCPPacket(int channel, const void* data, int length);

    // --- beyond the classic operations -------------------------------------------
    // The audio back end; applies from the next time the device opens.
    void setAudioSettings(const AudioSettings& settings);
    AudioSettings audioSettings() const;
    // Names of the devices GIPSVE_SetSoundDevices indexes.
    std::vector<std::string> recordingDevices();
    std::vector<std::string> playbackDevices();
    // The system's preferred devices as indexes into those lists; -1: none.
    int defaultRecordingDevice();
    int defaultPlaybackDevice();
    // Where run-time errors go (not owned; nullptr: they are only logged).
    void setErrorCallback(error_callback* callback);
    // Hands queued run-time errors to the error callback, on the calling thread.
    // An exception thrown by the callback propagates; errors not yet handed over
    // stay queued. Returns how many were handed over.
    int deliverErrors();
    // Queues a run-time error for deliverErrors(), as the engine's own threads
    // do; for code that meets errors on the engine's behalf (a transport) and
    // for tests.
    void queueError(int errorCode);
    // The next DTMF event received on the channel, if any.
    bool receivedDtmf(int channel, DtmfEvent& event);
    // Whether received audio is also searched for DTMF tones (on by default).
    int setInBandDtmfDetection(int channel, int enable);
    // RTCP report interval in milliseconds (5000 by default; tests shorten it).
    int setRtcpInterval(int channel, int milliseconds);

private:
    VoiceEngine();
    std::unique_ptr<VoiceEngineImpl> mImpl;
};

// "name/frequency pt=… size=… ch=… rate=…"
std::ostream& operator<<(std::ostream& os, const CodecInstance& codec);

} // namespace vx::voice
