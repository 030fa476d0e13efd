#pragma once

// The engine's codecs: G.711 mu-law and A-law (our own), opus (libopus), G.722
// (spandsp), GSM 06.10 (libgsm) and comfort noise (RFC 3389).

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vx::voice {

enum class CodecKind
{
    Opus,
    G722,
    Pcmu,
    Pcma,
    Gsm,
    Cn
};

struct CodecFormat
{
    CodecKind kind;
    const char* name;
    int payloadType; // the engine's default number
    int rtpClock;    // RTP clock rate, as SDP names it
    int sampleRate;  // rate the codec works at
    int packetSize;  // default packet, RTP clock units (20 ms)
    int channels;    // as SDP declares it
    int bitRate;     // default bit rate
};

// Samples at the codec's own rate for a span in RTP clock units.
inline int codecSamples(const CodecFormat& format, int clockUnits)
{
    return static_cast<int>(static_cast<long long>(clockUnits) * format.sampleRate / format.rtpClock);
}

// In the order GIPSVE_GetCodec lists them.
const std::vector<CodecFormat>& codecTable();
// By name (case ignored) and RTP clock; nullptr when unknown.
const CodecFormat* findCodec(std::string_view name, int rtpClock);
const CodecFormat* findCodec(CodecKind kind);

// Whether `packetSize` (RTP clock units) is a packet the codec can send.
bool validPacketSize(const CodecFormat& format, int packetSize);

class Encoder
{
public:
    virtual ~Encoder() = default;
    // Encodes one packet's worth of samples at the codec's sample rate. Returns
    // the payload bytes (0: nothing to send, as opus in DTX), -1 on failure.
    virtual int encode(const std::int16_t* pcm, int samples, std::uint8_t* out, int maxOut) = 0;
    virtual void setBitRate(int /*bitsPerSecond*/) {}
    virtual void setDtx(bool /*on*/) {}
    // The loss (percent) the far end reports; codecs with redundancy spend
    // bits on it only while there is loss.
    virtual void setPacketLoss(int /*percent*/) {}
    // For codecs that trade CPU for quality (opus: 0 to 10).
    virtual void setComplexity(int /*complexity*/) {}
};

class Decoder
{
public:
    virtual ~Decoder() = default;
    // Decodes one payload into `out` (samples at the codec's sample rate);
    // returns the samples written, -1 when the payload is malformed.
    virtual int decode(const std::uint8_t* payload, int len, std::int16_t* out, int maxSamples) = 0;
    // Fills `samples` for a lost packet.
    virtual void conceal(std::int16_t* out, int samples) = 0;
    // Duration of a payload in RTP clock units; -1 when malformed.
    virtual int duration(const std::uint8_t* payload, int len) const = 0;
};

// Opus, G.722 and GSM come from libraries opened when first needed (their
// modules). This opens the codec's library now, so that the audio thread
// finds it open when it makes the codec's encoder or decoder; true for the
// engine's own codecs, false when the library cannot be opened.
bool openCodecLibrary(const CodecFormat& format);
// Null for comfort noise, and when the codec's library cannot be opened.
std::unique_ptr<Encoder> makeEncoder(const CodecFormat& format);
std::unique_ptr<Decoder> makeDecoder(const CodecFormat& format);

// G.711 sample conversions (ITU-T G.711 segment coding).
std::uint8_t linearToUlaw(std::int16_t sample);
std::int16_t ulawToLinear(std::uint8_t code);
std::uint8_t linearToAlaw(std::int16_t sample);
std::int16_t alawToLinear(std::uint8_t code);

// Comfort noise (RFC 3389): the level byte is the noise level in -dBov.
std::uint8_t comfortNoiseLevel(const std::int16_t* pcm, int samples);
class ComfortNoise
{
public:
    void setLevel(std::uint8_t minusDbov);
    void generate(std::int16_t* out, int samples);

private:
    float mAmplitude = 0.0f;
    std::uint32_t mState = 0x2545F491u;
};

} // namespace vx::voice
