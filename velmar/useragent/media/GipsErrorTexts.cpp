/*
 * Turns a numeric voice engine error code into a fixed English text through a single lookup in a
 * constant table. The table is local to the function and is built the first time control reaches
 * it; later calls only search it, so no setup call is needed and no state changes between calls. A
 * code without an entry gives a null pointer instead of a general message, which leaves the
 * fallback wording to the caller.
 */
#include "velmar/useragent/media/MediaException.h"

#include <map>

namespace Velmar {

// Returns a pointer to a string literal, so the caller must not free or modify it, and it stays
// valid after the call without a copy. The result is nullptr for a code that is not listed, so
// test it before building a std::string or appending it to a message. The function-local static is
// initialised once even when several threads make the first call together, and the const map is
// only read afterwards, so concurrent calls need no lock. Listed codes run from 8001 to 8031, 9001
// to 9012 and 10001 to 10009; a new one needs a key of its own, because the map silently keeps
// just one entry per key.
const char* gipsErrorText(int code)
{
    // The wording names the engine operations that report each code; it is
    // kept as users and support know it, trailing blanks included.
    static const std::map<int, const char*> kTexts = {
        {8001, "GIPSVE_StartListen GIPSVE_StartSend. No port has been set for listening/sending. These errors are "
               "usually caused by invalid input arguments to the function calls or if parameters needed for "
               "performing the task has not been set. For example a channel needs to be created before starting "
               "to play out on speaker. If that has not been done then error code 8013 will be returned."},
        {8002, "All functions with channel as input. Invalid channel number as function input. "},
        {8003, "Version dependent. This functionality is not included in this version. "},
        {8004, "GIPSVE_GetCodec. The input list number is larger/smaller than list size. "},
        {8005, "GIPSVE_SetNetworkStatus. The input variable is outside of the allowed range. "},
        {8006, "GIPSVE_SetRecPort GIPSVE_SetSendPort GIPSVE_StartListen GIPSVE_StartSend GIPSVE_SetSrcPort. The "
               "input port number is outside of the allowed range. "},
        {8007, "GIPSVE_SetSendCodec. The input payload name is not correct. "},
        {8008, "GIPSVE_SetSendCodec. The input frequency is not allowed. "},
        {8009, "GIPSVE_SetSendCodec. The input payload type is outside of the allowed range or belongs to a codec "
               "not supported. "},
        {8010, "GIPSVE_SetSendCodec. The input packet size is not supported. "},
        {8011, "GIPSVE_SetSendCodec. Change of packet size during call is not supported. "},
        {8012, "GIPSVE_SetRecPort GIPSVE_StartListen. VoiceEngine is already listening. "},
        {8013, "GIPSVE_StartPlayout. The channel is not created yet. "},
        {8014, "GIPSVE_StartPlayout. Conferencing is not supported in this version. "},
        {8015, "GIPSVE_StartSend. Failed to prepare header for recording buffer . "},
        {8016, "GIPSVE_StartSend. Failed to add buffer for recording. "},
        {8017, "GIPSVE_StartPlayout. Failed to prepare header for playback buffer . "},
        {8018, "GIPSVE_StartSend|GIPSVE_SetSrcPort|GIPSVE_SetSendTOS. VoiceEngine is already sending. "},
        {8019, "GIPSVE_SetSendIP GIPSVE_StartSend. The input IP address is invalid. "},
        {8020, "GIPSVE_StartPlayout. VoiceEngine is already playing. "},
        {8021, "GIPSVE_GetVersion. The input buffer is to small to hold all version info. "},
        {8022, "GIPSVE_SendDTMF. The input DTMF tone number is invalid. "},
        {8023, "GIPSVE_SetSendCodec. The input channels is not correct (codec parameter). "},
        {8024, "GIPSVE_SetRecPayloadType. Setting a new payload type for receiving failed. "},
        {8025, "GIPSVE_EnableEncryptionGIPSVE_DisableEncryption. Encryption has not been initialized. That is an "
               "object to an encryption algorithm has not been passed to the VoiceEngine. "},
        {8026, "GIPSVE_CreateChannel. VoiceEngine has not been initialized yet.. "},
        {8027, "GIPSVE_SendDTMF. DTMF tones cannot be sent until the VoiceEngine has started sending media. "},
        {8028, "GIPSVE_SetSendTransport. VoiceEngine is not compiled to support external transport protocol. "},
        {8029, "GIPSVE_SetRecPort GIPSVE_SetSendPort GIPSVE_StartListen. VoiceEngine is compiled to support "
               "external transport protocol and these calls have no meaning.. "},
        {8030, "GIPSVE_StopSend. Sound card failure. "},
        {8031, "GIPSVE_SetSendCodec. Rate is not valid. "},
        {9001, "GIPSVE_SetRecPort. Cannot bind the socket for receiving RTCP packets. Network card "
               "hardware/software problem"},
        {9002, "GIPSVE_SetMicVolume. Cannot set microphone level. Sound card problem"},
        {9003, "GIPSVE_SetSpeakerVolume. Cannot set speaker volume. Sound card problem"},
        {9004, "GIPSVE_Init. Cannot access sound card to change or retrieve recording level. Sound card problem"},
        {9005, "GIPSVE_Init. Cannot access sound card to change or retrieve speaker volume. Sound card problem"},
        {9006, "GIPSVE_GetSpeakerVolume. Cannot retrieve speaker volume. Sound card problem"},
        {9007, "GIPSVE_StartListen. Cannot create thread for receiving RTCP packets. "},
        {9008, "GIPSVE_Init. Cannot init AEC. "},
        {9009, "GIPSVE_Init. Cannot init AES. "},
        {9010, "GIPSVE_StartSend. Cannot set TOS for outgoing stream. Everything else will work.. Forgot to set "
               "registry key?"},
        {9011, "GIPSVE_GetVoIPMetrics, GIPSVE_SetAlert, GIPSVE_RemoveAlert. Vqmon call fails enabled (Faulty "
               "paramaters?)"},
        {9012, "GIPSVE_EnableRTCP_XR, GIPSVE_GetVoIPMetics. VQMon must be enabled first."},
        {10001, "GIPSVE_StartPlayout. Undefined sound card error. Sound card problem"},
        {10002, "GIPSVE_StartSend. Cannot open sound card for recording. Sound card problem"},
        {10003, "GIPSVE_SetRecPort. Cannot bind the socket for receiving RTP packets. Network card "
                "hardware/software problem"},
        {10004, "GIPSVE_StartPlayout. Write to sound card failed (invalid handle). Sound card program"},
        {10005, "GIPSVE_StartPlayout. Write to sound card failed (no driver). Sound card program"},
        {10006, "GIPSVE_StartPlayout. Write to sound card failed (no memory). Sound card program"},
        {10007, "GIPSVE_StartPlayout. Write to sound card failed (header not perpared). Sound card program"},
        {10008, "GIPSVE_StartPlayout. Write to sound card failed (still playing). Sound card program"},
        {10009, "GIPSVE_StartPlayout. Write to sound card failed (undefined error). Sound card program"},
    };
    // Uses find because a miss is an ordinary result here: at() would throw for an unlisted code,
    // and operator[] cannot be used on a const map since it may insert. The match is exact, with
    // no rounding to a nearby code or range, so 8031 finds its entry while 8032 ends up at end().
    auto it = kTexts.find(code);
    // The end() test must come before the dereference, as reading it->second from end() is
    // undefined behaviour. For example, 8020 yields "GIPSVE_StartPlayout. VoiceEngine is already
    // playing. " with its final blank, 9002 yields a text that ends in "problem" with no blank,
    // and 0 yields nullptr. Code that joins more words to the text therefore cannot count on a
    // separator being there.
    return it == kTexts.end() ? nullptr : it->second;
}

} // namespace Velmar
