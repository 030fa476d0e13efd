// WAV files through libsndfile (which links the Vorbis, FLAC, Opus and MP3
// libraries for its other formats), opened when the engine first reads or
// writes a sound file.

#include "platform/voiceengine/VoiceModules.h"

#include <sndfile.h>

#include <cstdio>
#include <memory>

namespace vx::voice {

namespace {

// Opens, creates and checks sound files, handing each open one back as a SoundFile that owns its
// libsndfile handle. Module chooses mode and format and calls sf_open; on success the handle and
// its SF_INFO go into a File, whose destructor closes it. A failed open returns null with
// libsndfile's text in error. vxVoiceModule hands out one stateless Module.
class File : public SoundFile
{
public:
    File(SNDFILE* file, const SF_INFO& info) : mFile(file), mInfo(info) {}
    ~File() override { sf_close(mFile); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int sampleRate() const override { return mInfo.samplerate; }
    int channels() const override { return mInfo.channels; }
    std::int64_t frames() const override { return mInfo.frames; }
    // out needs room for frames times channels() samples. End of file and a failed read both come
    // back as 0.
    std::int64_t read(std::int16_t* out, std::int64_t frames) override
    {
        sf_count_t n = sf_readf_short(mFile, out, frames);
        return n > 0 ? n : 0;
    }
    // sf_write_short counts single samples, not frames; the two agree here because openWrite makes
    // or accepts only mono files.
    void write(const std::int16_t* samples, std::int64_t count) override
    {
        sf_write_short(mFile, samples, count);
    }
    bool rewind() override { return sf_seek(mFile, 0, SEEK_SET) >= 0; }

private:
    SNDFILE* mFile;
    SF_INFO mInfo;
};

int wavFormat(SoundFileCoding coding)
{
    switch (coding)
    {
    case SoundFileCoding::Pcm16: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    case SoundFileCoding::Ulaw: return SF_FORMAT_WAV | SF_FORMAT_ULAW;
    case SoundFileCoding::Alaw: return SF_FORMAT_WAV | SF_FORMAT_ALAW;
    case SoundFileCoding::Gsm610: return SF_FORMAT_WAV | SF_FORMAT_GSM610;
    }
    return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
}

class Module : public SoundFileModule
{
public:
    std::unique_ptr<SoundFile> openRead(const std::string& path, std::string& error) const override
    {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        if (!f)
        {
            error = sf_strerror(nullptr);
            return nullptr;
        }
        return std::make_unique<File>(f, info);
    }

    std::unique_ptr<SoundFile> openWrite(const std::string& path, int rate, SoundFileCoding coding, bool append,
                                         std::string& error) const override
    {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 1;
        info.format = wavFormat(coding);
        if (append)
        {
            // sf_open may rewrite the SF_INFO it is given, so the append attempt uses a copy and
            // info stays intact for the fresh file below.
            SF_INFO existing = info;
            if (SNDFILE* f = sf_open(path.c_str(), SFM_RDWR, &existing))
            {
                // Without the seek, new samples would overwrite the file from frame 0. A file of
                // another rate, say 8000 when 16000 is asked for, is closed and then replaced by
                // the SFM_WRITE open.
                if (existing.samplerate == rate && existing.channels == 1 && sf_seek(f, 0, SEEK_END) >= 0)
                    return std::make_unique<File>(f, existing);
                sf_close(f);
            }
        }
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!f)
        {
            error = sf_strerror(nullptr);
            return nullptr;
        }
        return std::make_unique<File>(f, info);
    }

    bool canWrite(int rate, SoundFileCoding coding) const override
    {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 1;
        info.format = wavFormat(coding);
        return sf_format_check(&info) != 0;
    }
};

} // namespace

} // namespace vx::voice

extern "C" __attribute__((visibility("default"))) const void* vxVoiceModule()
{
    static const vx::voice::Module module;
    // The void pointer loses its type, so it is taken from the SoundFileModule base: a cast back
    // is valid only to that same type.
    return static_cast<const vx::voice::SoundFileModule*>(&module);
}
