#pragma once

// The voice engine's error numbers, as GIPSVE_GetLastError() returns them. The
// media layer turns each into a readable log line; the numbers are part of the
// engine's interface and never change.

namespace vx::voice {

enum ErrorCode : int
{
    kErrNone = 0,
    kErrNoPort = 8001,                  // listen/send without a port or address
    kErrInvalidChannel = 8002,
    kErrNotSupported = 8003,
    kErrCodecIndex = 8004,
    kErrNetworkStatus = 8005,
    kErrPortRange = 8006,
    kErrCodecName = 8007,
    kErrCodecFrequency = 8008,
    kErrPayloadType = 8009,
    kErrPacketSize = 8010,
    kErrPacketSizeChange = 8011,
    kErrAlreadyListening = 8012,
    kErrChannelNotCreated = 8013,
    kErrNoConference = 8014,
    kErrRecordingBufferPrepare = 8015,
    kErrRecordingBufferAdd = 8016,
    kErrPlayoutBufferPrepare = 8017,
    kErrAlreadySending = 8018,
    kErrInvalidIp = 8019,
    kErrAlreadyPlaying = 8020,
    kErrBufferTooSmall = 8021,
    kErrDtmfEvent = 8022,
    kErrCodecChannels = 8023,
    kErrRecPayloadType = 8024,
    kErrEncryption = 8025,
    kErrNotInitialized = 8026,
    kErrDtmfNotSending = 8027,
    kErrNoExternalTransport = 8028,
    kErrExternalTransport = 8029,
    kErrSoundCardStop = 8030,
    kErrCodecRate = 8031,

    kErrRtcpBind = 9001,
    kErrMicVolume = 9002,
    kErrSpeakerVolume = 9003,
    kErrRecordingLevelAccess = 9004,
    kErrSpeakerVolumeAccess = 9005,
    kErrGetSpeakerVolume = 9006,
    kErrRtcpThread = 9007,
    kErrAecInit = 9008,
    kErrAesInit = 9009,
    kErrTos = 9010,
    kErrVoipMetrics = 9011,
    kErrVoipMetricsDisabled = 9012,

    kErrSoundCard = 10001,              // playout device failed
    kErrOpenRecording = 10002,          // recording device cannot be opened
    kErrRtpBind = 10003,
    kErrWriteInvalidHandle = 10004,
    kErrWriteNoDriver = 10005,
    kErrWriteNoMemory = 10006,
    kErrWriteNotPrepared = 10007,
    kErrWriteStillPlaying = 10008,
    kErrWriteUndefined = 10009,
};

} // namespace vx::voice
