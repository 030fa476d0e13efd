#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace vx::sound {

// Format tags as WAVE files write them.
enum FormatTag : std::uint16_t
{
    kNoFormat = 0,
    kPcm = 1,
    kMsAdpcm = 2,
    kMpegLayer3 = 85,
};

// Sound files are read whole; anything larger is refused.
constexpr qint64 kMaxSoundBytes = 64 * 1024 * 1024;

// What a RIFF WAVE holds, from walking its chunks (every length checked
// against the bytes that are there).
struct WaveLayout
{
    std::uint16_t formatTag = kNoFormat;
    int channels = 0;
    int rate = 0;
    qint64 fmtOffset = -1, fmtSize = 0;
    qint64 dataOffset = -1, dataSize = 0; // dataSize cut to what the file holds
};
bool parseWave(const QByteArray& bytes, WaveLayout& out);

// The format by content: a RIFF WAVE gives its format tag (0 when its chunks
// are broken), an MPEG audio stream (an ID3 tag or a frame header first) gives
// kMpegLayer3, anything else (and anything of 18 bytes or less) kNoFormat.
std::uint16_t formatTagOf(const QByteArray& bytes);

// Decodes progressively to interleaved 16-bit samples.
class PcmStream
{
public:
    virtual ~PcmStream() = default;
    int channels() const { return mChannels; }
    int rate() const { return mRate; }
    std::uint16_t formatTag() const { return mTag; }
    // Up to `frames` frames; 0 at the end.
    virtual int read(std::int16_t* interleaved, int frames) = 0;
    // Back to the first sample; false when that is not possible.
    virtual bool rewind() = 0;

    // A stream over `bytes` (kept by the stream), or null with the reason:
    // PCM and Microsoft ADPCM WAVE (libsndfile) and MPEG layer 3 (libmpg123).
    static std::unique_ptr<PcmStream> open(const QByteArray& bytes, QString* why = nullptr);

protected:
    int mChannels = 0;
    int mRate = 0;
    std::uint16_t mTag = kNoFormat;
};

// Whether the program can play a file: it exists, is not above the size
// limit, and decodes.
bool isPlayableSoundFile(const QString& path);
// The file suffixes the program plays ("wav", "mp3").
void supportedSoundFormats(QStringList& list);
// Reads a whole sound file (empty on failure or above the limit).
QByteArray readSoundFile(const QString& path, QString* why = nullptr);

} // namespace vx::sound
