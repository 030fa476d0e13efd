/*
 * Recognises WAVE and MPEG sounds by their content and decodes them from memory to interleaved
 * 16-bit samples. PcmStream::open() asks formatTagOf() for the kind, creates the matching stream
 * and hands it out only if that stream's own open() succeeds, so reading and rewinding can rely on
 * a working decoder. Each stream holds the encoded bytes for its whole life, because playing again
 * starts from them. Failures are reported through an optional text rather than by exceptions.
 */
#include "velmar/Vemvox-QT/sound/SoundDecoder.h"

#include <QFile>
#include <QtEndian>

#include <mpg123.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace vx::sound {

namespace {

// There is no bounds check here: the caller must know that four bytes exist at this offset.
std::uint32_t le32(const QByteArray& b, qint64 at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

std::uint16_t le16(const QByteArray& b, qint64 at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}

void setWhy(QString* why, const QString& text)
{
    if (why)
        *why = text;
}

// ---- WAVE through libsndfile, reading from memory

class WaveStream : public PcmStream
{
public:
    explicit WaveStream(QByteArray bytes) : mBytes(std::move(bytes)) {}
    ~WaveStream() override
    {
        if (mFile)
            sf_close(mFile);
    }

    // The library gets this object's address for its callbacks, so the stream must not move while
    // open. When a check below fails, the handle stays set and the destructor closes it.
    bool open(std::uint16_t tag, QString* why)
    {
        SF_VIRTUAL_IO io{&length, &seek, &readBytes, &writeBytes, &tell};
        SF_INFO info{};
        mFile = sf_open_virtual(&io, SFM_READ, &info, this);
        if (!mFile)
        {
            // No handle exists after a failed open, so the error is asked for with a null one.
            setWhy(why, QString::fromUtf8(sf_strerror(nullptr)));
            return false;
        }
        const int subtype = info.format & SF_FORMAT_SUBMASK;
        // The tag from the header is checked against what the library found: a PCM tag must come
        // with whole-number samples, and an MS ADPCM tag with that encoding.
        const bool pcm = subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_S8 ||
                         subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32;
        if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV ||
            (tag == kPcm && !pcm) || (tag == kMsAdpcm && subtype != SF_FORMAT_MS_ADPCM) ||
            info.channels < 1 || info.channels > 8 || info.samplerate < 1000 || info.samplerate > 192000)
        {
            setWhy(why, QStringLiteral("unsupported WAVE encoding"));
            return false;
        }
        mChannels = info.channels;
        mRate = info.samplerate;
        mTag = tag;
        return true;
    }

    // Counts frames, not samples: 441 stereo frames fill 882 values. An error looks the same as
    // the end, 0.
    int read(std::int16_t* interleaved, int frames) override
    {
        const sf_count_t n = sf_readf_short(mFile, interleaved, frames);
        return n > 0 ? static_cast<int>(n) : 0;
    }

    bool rewind() override { return sf_seek(mFile, 0, SEEK_SET) == 0; }

private:
    static sf_count_t length(void* user) { return static_cast<WaveStream*>(user)->mBytes.size(); }
    static sf_count_t seek(sf_count_t offset, int whence, void* user)
    {
        auto* self = static_cast<WaveStream*>(user);
        sf_count_t base = whence == SEEK_CUR ? self->mPos : whence == SEEK_END ? self->mBytes.size() : 0;
        // In 1000 bytes, -10 from the end gives 990, while 1 past the end is refused and leaves
        // the position unchanged.
        const sf_count_t to = base + offset;
        if (to < 0 || to > self->mBytes.size())
            return -1;
        self->mPos = to;
        return to;
    }
    static sf_count_t readBytes(void* ptr, sf_count_t count, void* user)
    {
        auto* self = static_cast<WaveStream*>(user);
        // At position 990 of 1000, a request for 64 bytes gets the last 10, and the next one gets
        // 0, which the library takes as the end.
        const sf_count_t n = std::max<sf_count_t>(0, std::min<sf_count_t>(count, self->mBytes.size() - self->mPos));
        std::memcpy(ptr, self->mBytes.constData() + self->mPos, static_cast<size_t>(n));
        self->mPos += n;
        return n;
    }
    // The callback table has a slot for writing, but the file is opened for reading only.
    static sf_count_t writeBytes(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* user) { return static_cast<WaveStream*>(user)->mPos; }

    QByteArray mBytes;
    sf_count_t mPos = 0;
    SNDFILE* mFile = nullptr;
};

// ---- MPEG audio through libmpg123, fed from memory

class MpegStream : public PcmStream
{
public:
    explicit MpegStream(QByteArray bytes) : mBytes(std::move(bytes)) {}
    ~MpegStream() override
    {
        if (mHandle)
        {
            mpg123_close(mHandle);
            mpg123_delete(mHandle);
        }
    }

    bool open(QString* why)
    {
        static std::once_flag once;
        // The library is set up once per process, even when several threads open streams together.
        std::call_once(once, [] { mpg123_init(); });
        int error = MPG123_OK;
        mHandle = mpg123_new(nullptr, &error);
        if (!mHandle)
        {
            setWhy(why, QString::fromUtf8(mpg123_plain_strerror(error)));
            return false;
        }
        mpg123_param(mHandle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
        // All output formats are cleared, then only signed 16-bit ones allowed. decodeSome()
        // relies on this when it has the decoder write straight into 16-bit samples.
        mpg123_format_none(mHandle);
        for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
            mpg123_format(mHandle, rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
        if (!restart())
        {
            setWhy(why, QStringLiteral("not an MPEG audio stream"));
            return false;
        }
        // The first frame tells the format; a stream with none is refused.
        long rate = 0;
        int channels = 0, encoding = 0;
        // The piece decoded here stays in mPending, so the first read() hands it out and the start
        // of the sound is not lost.
        if (!decodeSome() || mpg123_getformat(mHandle, &rate, &channels, &encoding) != MPG123_OK ||
            channels < 1 || rate <= 0)
        {
            setWhy(why, QStringLiteral("no decodable MPEG audio"));
            return false;
        }
        mChannels = channels;
        mRate = static_cast<int>(rate);
        mTag = kMpegLayer3;
        return true;
    }

    int read(std::int16_t* interleaved, int frames) override
    {
        const size_t wanted = static_cast<size_t>(frames) * static_cast<size_t>(mChannels);
        size_t have = 0;
        // One request may span several decoded pieces, so the result is short only when the stream
        // has ended. The division below counts whole frames only.
        while (have < wanted)
        {
            if (mPendingAt >= mPending.size() && !decodeSome())
                break;
            const size_t n = std::min(wanted - have, mPending.size() - mPendingAt);
            std::memcpy(interleaved + have, mPending.data() + mPendingAt, n * sizeof(std::int16_t));
            have += n;
            mPendingAt += n;
        }
        return static_cast<int>(have / static_cast<size_t>(mChannels));
    }

    bool rewind() override { return restart(); }

private:
    // Serves both the first open and each rewind. Leftover samples and the end mark are cleared,
    // or the new pass would begin with old sound or stop at once. The whole stream is fed in one
    // go, so a later call for more data means the end.
    bool restart()
    {
        mpg123_close(mHandle);
        mPending.clear();
        mPendingAt = 0;
        mEnded = false;
        return mpg123_open_feed(mHandle) == MPG123_OK &&
               mpg123_feed(mHandle, reinterpret_cast<const unsigned char*>(mBytes.constData()),
                           static_cast<size_t>(mBytes.size())) == MPG123_OK;
    }

    // Decodes the next piece into mPending; false at the end of the stream.
    bool decodeSome()
    {
        if (mEnded)
            return false;
        // The buffer has room for 8192 samples and is then cut to what was decoded, so its size
        // tells read() how many are valid.
        mPending.assign(8192, 0);
        mPendingAt = 0;
        // A format notice can arrive without samples and only needs another try; the limit keeps a
        // damaged stream from holding the caller here.
        for (int attempts = 0; attempts < 64; ++attempts)
        {
            size_t done = 0;
            const int result = mpg123_read(mHandle, reinterpret_cast<unsigned char*>(mPending.data()),
                                           mPending.size() * sizeof(std::int16_t), &done);
            // Tested before the result code, so samples delivered along with an error or a call
            // for more data are still played.
            if (done > 0)
            {
                mPending.resize(done / sizeof(std::int16_t));
                return true;
            }
            if (result == MPG123_NEW_FORMAT)
                continue;
            break; // MPG123_NEED_MORE (all was fed) or an error
        }
        mPending.clear();
        // The end is remembered: further calls return false without asking the decoder, until
        // restart().
        mEnded = true;
        return false;
    }

    QByteArray mBytes;
    mpg123_handle* mHandle = nullptr;
    std::vector<std::int16_t> mPending;
    size_t mPendingAt = 0;
    bool mEnded = false;
};

bool looksLikeMpeg(const QByteArray& b)
{
    // A tag is enough at this point; MpegStream::open() still requires sound that decodes.
    if (b.startsWith("ID3"))
        return true;
    // A frame header: 11 sync bits, MPEG version not reserved, layer not reserved.
    const auto* p = reinterpret_cast<const unsigned char*>(b.constData());
    // The length is tested first because three bytes are read after it. FF FB 90 passes: the sync
    // bits are set, version and layer are valid, and the bit rate index is 9, not the forbidden
    // 15.
    return b.size() >= 4 && p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[1] & 0x18) != 0x08 &&
           (p[1] & 0x06) != 0x00 && (p[2] & 0xF0) != 0xF0;
}

} // namespace

// Walks the chunks without decoding anything. On false, `out` may be partly filled and must not be
// used.
bool parseWave(const QByteArray& bytes, WaveLayout& out)
{
    out = WaveLayout{};
    const qint64 size = bytes.size();
    if (size < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return false;
    // The smaller of the real size and the size the header claims: in a file of 1000 bytes, a
    // claim of 5000 still ends at 1000.
    const qint64 end = std::min<qint64>(size, 8 + static_cast<qint64>(le32(bytes, 4)));
    qint64 pos = 12;
    while (pos + 8 <= end)
    {
        const QByteArray id = bytes.mid(pos, 4);
        const qint64 length = le32(bytes, pos + 4);
        const qint64 body = pos + 8;
        if (id == "fmt ")
        {
            // The fields read below lie within the first 8 bytes of the chunk, so this check also
            // keeps them inside the data.
            if (length < 16 || body + length > end)
                return false;
            out.fmtOffset = body;
            out.fmtSize = length;
            out.formatTag = le16(bytes, body);
            out.channels = le16(bytes, body + 2);
            out.rate = static_cast<int>(le32(bytes, body + 4));
        }
        else if (id == "data")
        {
            out.dataOffset = body;
            // Writers that never came back to fix the size leave it too large.
            out.dataSize = std::min(length, end - body);
            // If the data comes before the format, the walk goes on to look for the format.
            if (out.fmtOffset >= 0)
                break;
        }
        // Must come before the step below: a chunk reaching past the end has no successor to find.
        if (length > end - body)
            break;
        // Chunks are padded to even length: a 5-byte body at 20 puts the next chunk at 26, not 25.
        pos = body + length + (length & 1);
    }
    return out.fmtOffset >= 0 && out.dataOffset >= 0;
}

std::uint16_t formatTagOf(const QByteArray& bytes)
{
    if (bytes.size() <= 18)
        return kNoFormat;
    if (bytes.startsWith("RIFF"))
    {
        WaveLayout layout;
        // The tag is returned as the header has it, even for an encoding that PcmStream::open()
        // then refuses.
        return parseWave(bytes, layout) ? layout.formatTag : std::uint16_t(kNoFormat);
    }
    return looksLikeMpeg(bytes) ? std::uint16_t(kMpegLayer3) : std::uint16_t(kNoFormat);
}

std::unique_ptr<PcmStream> PcmStream::open(const QByteArray& bytes, QString* why)
{
    const std::uint16_t tag = formatTagOf(bytes);
    if (tag == kPcm || tag == kMsAdpcm)
    {
        auto stream = std::make_unique<WaveStream>(bytes);
        if (stream->open(tag, why))
            return stream;
        return nullptr;
    }
    if (tag == kMpegLayer3)
    {
        auto stream = std::make_unique<MpegStream>(bytes);
        if (stream->open(why))
            return stream;
        return nullptr;
    }
    setWhy(why, bytes.startsWith("RIFF") ? QStringLiteral("unsupported or broken WAVE file (format %1)").arg(tag)
                                         : QStringLiteral("not a sound format the program plays"));
    return nullptr;
}

// An empty file also returns no bytes but leaves `why` untouched, so callers cannot count on a
// reason.
QByteArray readSoundFile(const QString& path, QString* why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
        setWhy(why, file.errorString());
        return QByteArray();
    }
    if (file.size() > kMaxSoundBytes)
    {
        setWhy(why, QStringLiteral("file too large"));
        return QByteArray();
    }
    // Asks for one byte more than allowed, so a file that grew after the size check, or reports no
    // true size, is still caught.
    QByteArray bytes = file.read(kMaxSoundBytes + 1);
    if (bytes.size() > kMaxSoundBytes)
    {
        setWhy(why, QStringLiteral("file too large"));
        return QByteArray();
    }
    return bytes;
}

// Reads the whole file and opens a decoder, so it costs about as much as loading the sound to play
// it.
bool isPlayableSoundFile(const QString& path)
{
    const QByteArray bytes = readSoundFile(path);
    return bytes.size() > 18 && PcmStream::open(bytes) != nullptr;
}

// Appends without clearing the list. These are name endings to offer; loading goes by the content
// and ignores the ending.
void supportedSoundFormats(QStringList& list)
{
    list << QStringLiteral("wav") << QStringLiteral("mp3");
}

} // namespace vx::sound
