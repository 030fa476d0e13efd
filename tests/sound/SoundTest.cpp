/*
 * Checks the sound code from stored bytes up to running playback threads. The built-in sounds are
 * compared with a table of formats and lengths, then sound and damaged data go through format
 * detection and PcmStream, which must either decode to the end and rewind or give a reason for
 * refusing. The player tests start threads on a file or null device, so they need no hardware, and
 * wait in Qt's event loop for them to finish. Sounds written by the file device are read back with
 * libsndfile to measure length and loudness. The last test covers how device names are chosen.
 */
#include "velmar/Vemvox-QT/sound/QAudioDevice.h"
#include "velmar/Vemvox-QT/sound/QSoundEx.h"
#include "velmar/Vemvox-QT/sound/SoundDecoder.h"
#include "velmar/Vemvox-QT/sound/SoundResources.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <set>
#include <vector>

using namespace vx::sound;
using vx::voice::AudioSettings;

namespace {

struct Expected
{
    int id;
    std::uint16_t tag;
    int channels;
    int rate;
    // Rounded to hundredths, so the test compares it with a tolerance of 0.03 s.
    double seconds;
};

// The built-in sounds' formats and lengths.
const Expected kCatalogue[] = {
    {207, kPcm, 1, 11025, 0.28}, {208, kPcm, 1, 11025, 0.31}, {209, kPcm, 1, 11025, 0.32},
    {210, kPcm, 1, 11025, 0.32}, {211, kPcm, 1, 11025, 0.31}, {212, kPcm, 1, 11025, 0.32},
    {213, kPcm, 1, 11025, 0.32}, {214, kPcm, 1, 11025, 0.32}, {215, kPcm, 1, 11025, 0.33},
    {216, kPcm, 1, 11025, 0.20}, {217, kPcm, 1, 11025, 0.20}, {219, kPcm, 1, 11025, 0.40},
    {220, kMsAdpcm, 1, 22050, 0.73}, {221, kMsAdpcm, 1, 22050, 2.16}, {222, kPcm, 1, 11025, 0.25},
    {223, kMsAdpcm, 1, 22050, 0.23}, {224, kMsAdpcm, 1, 22050, 1.06}, {225, kMsAdpcm, 1, 22050, 4.36},
    {226, kMsAdpcm, 1, 22050, 3.99}, {227, kMsAdpcm, 1, 22050, 0.55}, {248, kMsAdpcm, 1, 22050, 0.37},
    {259, kMsAdpcm, 2, 44100, 3.00}, {264, kMsAdpcm, 2, 44100, 3.00},
};

// Decodes a whole stream; returns frames.
long decodeAll(PcmStream& stream, double* rms = nullptr)
{
    // read() counts in frames, one sample per channel, so the buffer needs 4096 samples for each
    // channel.
    std::vector<std::int16_t> buffer(4096 * static_cast<size_t>(stream.channels()));
    long frames = 0;
    double sum = 0;
    // Reading goes on until read() returns zero or less, so an error part-way looks like an early
    // end and shows up as too few frames.
    for (int n; (n = stream.read(buffer.data(), 4096)) > 0;)
    {
        frames += n;
        for (int i = 0; i < n * stream.channels(); ++i)
            sum += double(buffer[size_t(i)]) * buffer[size_t(i)];
    }
    // With no frames `rms` is left as the caller set it, which also avoids dividing by zero.
    if (rms && frames)
        *rms = std::sqrt(sum / double(frames * stream.channels()));
    return frames;
}

TEST(BuiltinSounds, EverySoundIsThereInItsFormat)
{
    std::set<int> ids;
    for (const BuiltinSound& s : builtinSounds())
        ids.insert(s.id);
    // The loop below finds sounds that are missing or changed. Comparing the counts also finds one
    // that was added without a row in the table.
    EXPECT_EQ(ids.size(), std::size(kCatalogue));
    for (const Expected& e : kCatalogue)
    {
        SCOPED_TRACE(e.id);
        const QByteArray bytes = soundResource(e.id);
        ASSERT_FALSE(bytes.isEmpty());
        WaveLayout layout;
        ASSERT_TRUE(parseWave(bytes, layout));
        EXPECT_EQ(layout.formatTag, e.tag);
        EXPECT_EQ(layout.channels, e.channels);
        EXPECT_EQ(layout.rate, e.rate);
        if (e.tag == kMsAdpcm)
        {
            // The canonical layout: a 50-byte format chunk, a fact chunk, the
            // data from byte 90.
            EXPECT_EQ(layout.fmtSize, 50);
            // The offsets follow from the chunk sizes: 12 bytes of RIFF header, 8 of chunk header
            // and 50 of format end at 70. The fact chunk takes 8 + 4 bytes up to 82, and the data
            // chunk's header another 8, which gives 90.
            EXPECT_EQ(bytes.mid(70, 4), QByteArray("fact"));
            EXPECT_EQ(layout.dataOffset, 90);
        }
        auto stream = PcmStream::open(bytes);
        ASSERT_TRUE(stream);
        double rms = 0;
        const long frames = decodeAll(*stream, &rms);
        EXPECT_NEAR(double(frames) / e.rate, e.seconds, 0.03);
        EXPECT_GT(rms, 500.0); // audible, not silence
    }
    // 218 is a gap in the numbering, between 217 and 219, and an unknown id gives empty bytes.
    EXPECT_TRUE(soundResource(218).isEmpty());
}

// Writes a sound file with libsndfile.
bool writeSound(const QString& path, int format, int rate, int channels, double seconds)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<std::int16_t> samples(size_t(rate * seconds) * size_t(channels));
    // Dividing the index by the channel count as integers gives the frame number, so all channels
    // of a frame carry the same sample of a 440 Hz tone.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(8000 * std::sin(double(i / size_t(channels)) * 2 * M_PI * 440 / rate));
    // This function counts frames, not samples, hence the division by the channels.
    sf_writef_short(f, samples.data(), sf_count_t(samples.size()) / channels);
    sf_close(f);
    return true;
}

// Overwrites bytes in place without changing the length. The array is taken by value, so the
// caller's original stays intact and can be patched again for another row.
QByteArray with(QByteArray bytes, int at, const QByteArray& patch)
{
    bytes.replace(at, patch.size(), patch);
    return bytes;
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

TEST(SoundDecoder, FormatsAreTakenByContentAndBadOnesRefused)
{
    QTemporaryDir dir;
    const QString mp3 = dir.filePath(QStringLiteral("tone.mp3"));
    const QString flac = dir.filePath(QStringLiteral("tone.flac"));
    ASSERT_TRUE(writeSound(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 1.0));
    ASSERT_TRUE(writeSound(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, 0.5));
    const QByteArray mp3Bytes = readSoundFile(mp3);
    const QByteArray pcm = soundResource(207);
    const QByteArray adpcm = soundResource(220);

    struct Row
    {
        const char* what;
        QByteArray bytes;
        std::uint16_t tag;
        bool plays;
    };
    // The patches rely on a PCM file with a 16-byte format chunk: the RIFF size is at 4, the
    // format chunk's size at 16, the format tag at 20 and the data size at 40. Cutting to 18 bytes
    // ends inside the format chunk's size. Sizes that are too large are tolerated for RIFF and
    // data but not for the format chunk. A recognised tag does not promise playback, as the float
    // and broken MPEG rows show.
    const Row rows[] = {
        {"PCM WAVE", pcm, kPcm, true},
        {"ADPCM WAVE", adpcm, kMsAdpcm, true},
        {"MP3 by content", mp3Bytes, kMpegLayer3, true},
        {"FLAC", readSoundFile(flac), kNoFormat, false},
        {"18 bytes", pcm.left(18), kNoFormat, false},
        {"nothing", QByteArray(), kNoFormat, false},
        {"text", QByteArray("This is not a sound at all, only words."), kNoFormat, false},
        {"float WAVE (tag 3)", with(pcm, 20, QByteArray("\x03\x00", 2)), 3, false},
        {"format chunk past the end", with(pcm, 16, le32(0x7fffffff)), kNoFormat, false},
        {"RIFF size past the end", with(pcm, 4, le32(0xfffffff0)), kPcm, true},
        {"data size past the end", with(pcm, 40, le32(0x7ffffff0)), kPcm, true},
        {"RIFF without chunks", QByteArray("RIFF\x04\0\0\0WAVE", 12) + QByteArray(20, 'x'), kNoFormat, false},
        {"MPEG sync then garbage", QByteArray("\xff\xfb\x90\x00", 4) + QByteArray(2000, '\x55'), kMpegLayer3, false},
        {"ID3 then nothing", QByteArray("ID3\x03\0\0\0\0\0\0", 10) + QByteArray(100, '\0'), kMpegLayer3, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(formatTagOf(row.bytes), row.tag);
        QString why;
        auto stream = PcmStream::open(row.bytes, &why);
        EXPECT_EQ(stream != nullptr, row.plays) << why.toStdString();
        if (!stream)
        {
            // A refusal must come with a reason for the caller.
            EXPECT_FALSE(why.isEmpty());
            continue;
        }
        EXPECT_GT(decodeAll(*stream), 0);
        // Again from the start.
        ASSERT_TRUE(stream->rewind());
        // The first pass ran to the end of the stream, so frames here prove that rewind() really
        // went back.
        EXPECT_GT(decodeAll(*stream), 0);
    }
    auto decoded = PcmStream::open(mp3Bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->channels(), 2);
    EXPECT_EQ(decoded->rate(), 44100);
    // The tolerance is wider than for the built-in sounds because MP3 encoding works in whole
    // blocks and adds padding.
    EXPECT_NEAR(double(decodeAll(*decoded)) / 44100, 1.0, 0.1);

    // Playability goes by the player's own formats. The FLAC file is valid and libsndfile wrote
    // it, yet it is refused, and a missing file gives false as well.
    EXPECT_TRUE(isPlayableSoundFile(mp3));
    EXPECT_FALSE(isPlayableSoundFile(flac));
    EXPECT_FALSE(isPlayableSoundFile(dir.filePath(QStringLiteral("missing.wav"))));
    QStringList formats;
    supportedSoundFormats(formats);
    EXPECT_EQ(formats, (QStringList{QStringLiteral("wav"), QStringLiteral("mp3")}));
}

class PlayerTest : public ::testing::Test
{
protected:
    // The output goes into the fixture's temporary directory, so each name given by a test becomes
    // a separate file there.
    AudioSettings fileOutput(const QString& name)
    {
        AudioSettings s;
        s.backend = AudioSettings::Backend::File;
        s.outputFile = mDir.filePath(name).toStdString();
        return s;
    }
    static AudioSettings nullDevice()
    {
        AudioSettings s;
        s.backend = AudioSettings::Backend::Null;
        return s;
    }
    // Frames of the file device's output and their RMS.
    static long recorded(const std::string& path, double* rms)
    {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        // A missing or unreadable file gives -1 and leaves `rms` unset; the lower limits on the
        // frame count then fail.
        if (!f)
            return -1;
        std::vector<std::int16_t> all(size_t(info.frames));
        sf_readf_short(f, all.data(), info.frames);
        sf_close(f);
        double sum = 0;
        for (auto s : all)
            sum += double(s) * s;
        *rms = all.empty() ? 0 : std::sqrt(sum / double(all.size()));
        return long(info.frames);
    }
    bool waitIdle(QSoundEx& player, int ms = 20000)
    {
        // qWaitFor keeps handling events while it waits. A plain sleep would block the event loop
        // in which the finished threads are dealt with.
        const bool idle = QTest::qWaitFor([&] { return player.playingCount() == 0; }, ms);
        QTest::qWait(50); // the threads' deletion
        return idle;
    }

    QTemporaryDir mDir;
};

TEST_F(PlayerTest, PlaysToTheFileDeviceAndLoopsByCount)
{
    const AudioSettings once = fileOutput(QStringLiteral("once.wav"));
    const AudioSettings thrice = fileOutput(QStringLiteral("thrice.wav"));
    {
        // The player lives in this inner scope so that it is gone before the output files are
        // read.
        QSoundEx player(0, 0);
        player.setAudioSettings(once);
        QSoundThread* t = player.playResource(207, false, false, QSoundEx::kDefaultDevice);
        ASSERT_NE(t, nullptr);
        // The default device resolves to index 0.
        EXPECT_EQ(t->device(), 0);
        EXPECT_TRUE(waitIdle(player));
        // The settings are changed only once the first sound has ended, so each sound goes to its
        // own file.
        player.setAudioSettings(thrice);
        ASSERT_NE(player.playResource(216, false, true, 0, 3), nullptr);
        EXPECT_TRUE(waitIdle(player));
    }
    double rms = 0;
    const long frames = recorded(once.outputFile, &rms);
    // 0.28 s at 48 kHz, plus at most the 100 ms played out after it.
    EXPECT_GE(frames, long(0.27 * 48000));
    EXPECT_LE(frames, long(0.42 * 48000));
    EXPECT_GT(rms, 300.0);
    const long looped = recorded(thrice.outputFile, &rms);
    // Sound 216 lasts 0.20 s, so three rounds make 0.60 s or 28800 frames at 48 kHz. The limits of
    // 27840 and 36000 would reject two rounds as well as four.
    EXPECT_GE(looped, long(0.58 * 48000));
    EXPECT_LE(looped, long(0.75 * 48000));
}

TEST_F(PlayerTest, EndlessLoopsStartOnceAndStopOnRequest)
{
    QSoundEx player(0, 0);
    player.setAudioSettings(nullDevice());
    QSoundThread* ring = player.playResource(226, false, true, 0);
    ASSERT_NE(ring, nullptr);
    // The same sound looping for ever is not started twice ...
    EXPECT_EQ(player.playResource(226, false, true, 0), nullptr);
    // The refused second start must not have been counted.
    EXPECT_EQ(player.playingCount(), 1);
    // ... a counted loop always starts, and so does a sound of another id.
    QSoundThread* counted = player.playResource(226, false, true, 0, 50);
    ASSERT_NE(counted, nullptr);
    ASSERT_NE(player.playResource(225, false, true, -1), nullptr);
    EXPECT_EQ(player.playingCount(), 3);
    player.stop(counted);
    // A stopped thread stops counting as playing at once, but playingCount() falls only when the
    // thread has ended, so the next line has to wait for it.
    EXPECT_FALSE(player.isPlaying(counted));
    EXPECT_TRUE(QTest::qWaitFor([&] { return player.playingCount() == 2; }, 10000));
    // With stop-others the old ones end and one new one plays.
    QSoundThread* again = player.playResource(226, true, true, 0);
    ASSERT_NE(again, nullptr);
    // The two older threads take time to end, so the count passes through higher values before it
    // settles at the new one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return player.playingCount() == 1; }, 10000));
    EXPECT_TRUE(player.isPlaying(again));
    player.stopAll();
    EXPECT_TRUE(waitIdle(player));
    player.stop(again); // finished: ignored
}

TEST_F(PlayerTest, UnplayableSoundsStartNoThread)
{
    QSoundEx player(0, 0);
    player.setAudioSettings(nullDevice());
    const QString junk = mDir.filePath(QStringLiteral("junk.wav"));
    QFile f(junk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The header announces a 16-byte format chunk with tag 3 and one channel. It is a WAVE file by
    // its first bytes but in a format the decoder refuses.
    f.write(QByteArray("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x03\0\x01\0", 24) + QByteArray(64, '\0'));
    f.close();
    EXPECT_EQ(player.playFile(junk, false, false, 0), nullptr);
    EXPECT_EQ(player.playFile(mDir.filePath(QStringLiteral("absent.mp3")), false, false, 0), nullptr);
    // After a refused format and an absent file, this is the third way to fail: an id with no
    // sound. All three give null, and none may leave a thread counted.
    EXPECT_EQ(player.playResource(9999, false, false, 0), nullptr);
    EXPECT_EQ(player.playingCount(), 0);
}

TEST_F(PlayerTest, PlayerGoingAwayStopsItsSounds)
{
    auto player = std::make_unique<QSoundEx>(0, 0);
    player->setAudioSettings(nullDevice());
    // Both sounds loop without end, so they can finish only because the player goes away. The
    // QPointers show when the thread objects are deleted.
    QPointer<QSoundThread> a = player->playResource(226, false, true, 0);
    QPointer<QSoundThread> b = player->playResource(259, false, true, -1);
    ASSERT_TRUE(a && b);
    player.reset();
    // The threads end and delete themselves without their player.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !a && !b; }, 10000));
}

TEST(AudioDevices, NamesAndChoices)
{
    AudioSettings s;
    s.backend = AudioSettings::Backend::File;
    // No device names are configured, so the names reported below come from the devices the file
    // backend offers.
    QAudioDevice devices(QString(), QString(), QString(), s);
    QStringList in, out;
    devices.waveInNames(in);
    devices.waveOutNames(out);
    EXPECT_EQ(in, QStringList{QStringLiteral("File input")});
    EXPECT_EQ(out, QStringList{QStringLiteral("File output")});
    EXPECT_EQ(devices.inputName(), QStringLiteral("File input"));
    EXPECT_EQ(devices.ringingName(), QStringLiteral("File output"));
    EXPECT_TRUE(devices.hasDevices());
    // An unknown name falls back to index 0, the first device, rather than to an error value.
    EXPECT_EQ(devices.waveOutIndexOf(QStringLiteral("No such card")), 0);

    // A configured device that is absent makes hasDevices() false, but its name is kept even after
    // a refresh and is not replaced by the available one.
    QAudioDevice gone(QStringLiteral("USB Mic"), QString(), QString(), s);
    EXPECT_FALSE(gone.hasDevices());
    gone.refresh();
    EXPECT_EQ(gone.inputName(), QStringLiteral("USB Mic"));
}

} // namespace
