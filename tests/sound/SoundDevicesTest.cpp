// Sounds through PortAudio itself, on ALSA devices that write to files: an
// .asoundrc in a HOME of the test's own. ALSA reads its configuration once per
// process, so each case decides its HOME before PortAudio is first used (ctest
// runs every case in a process of its own).
#include "velmar/Vemvox-QT/sound/QAudioDevice.h"
#include "velmar/Vemvox-QT/sound/QSoundEx.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using vx::voice::AudioSettings;

namespace {

AudioSettings portAudio()
{
    AudioSettings s;
    s.backend = AudioSettings::Backend::PortAudio;
    return s;
}

// Returns the largest absolute sample of a raw 16-bit file. It gives -1 while the file cannot be
// opened and 0 for an empty or silent one, so a caller can poll it before the device has written
// anything.
qint64 peakOf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray raw = f.readAll();
    qint64 peak = 0;
    const auto* s = reinterpret_cast<const qint16*>(raw.constData());
    // The file may be read while it is still being written, so an odd last byte is left out by the
    // division. Widening to int first lets the magnitude of -32768 be held.
    for (qsizetype i = 0; i < raw.size() / 2; ++i)
        peak = std::max<qint64>(peak, std::abs(int(s[i])));
    return peak;
}

TEST(SoundDevices, EveryOutputDeviceAtOnceAndStoppingSilencesAll)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString one = home.filePath(QStringLiteral("one.raw"));
    const QString two = home.filePath(QStringLiteral("two.raw"));
    QFile rc(home.filePath(QStringLiteral(".asoundrc")));
    ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
    // Defines the devices vxsoundone and vxsoundtwo. Each copies what it is given to its own raw
    // file and passes it on to ALSA's null device, so no hardware is needed.
    for (const QString& name : {QStringLiteral("one"), QStringLiteral("two")})
        rc.write(QStringLiteral("pcm.vxsound%1 {\n type file\n slave.pcm \"null\"\n file \"%2\"\n format \"raw\"\n}\n")
                     .arg(name, home.filePath(name + QStringLiteral(".raw")))
                     .toUtf8());
    // Closing flushes the text to disk before PortAudio makes ALSA read it.
    rc.close();
    qputenv("HOME", home.path().toUtf8());

    QAudioDevice devices(QString(), QString(), QString(), portAudio());
    QStringList outputs;
    devices.waveOutNames(outputs);
    // If the configuration was not picked up, the names are missing from the list and the rest of
    // the case would prove nothing, so it is skipped rather than failed.
    if (!outputs.contains(QStringLiteral("vxsoundone")))
        GTEST_SKIP() << "PortAudio read its ALSA configuration before this test";
    EXPECT_EQ(devices.waveOutIndexOf(QStringLiteral("vxsoundtwo")), outputs.indexOf(QStringLiteral("vxsoundtwo")));

    QSoundEx player(0, 0);
    player.setAudioSettings(portAudio());
    // The sound loops without a count, so the files would go on growing if either device kept
    // running after the stop below.
    QSoundThread* ring = player.playResource(226, false, true, QSoundEx::kAllDevices);
    ASSERT_NE(ring, nullptr);
    // Both devices get the sound.
    EXPECT_TRUE(QTest::qWaitFor([&] { return peakOf(one) > 3000 && peakOf(two) > 3000; }, 10000));
    player.stop(ring);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.playingCount() == 0; }, 10000));
    // The sizes are taken after a short pause, for late writes to land, and compared again 300 ms
    // later.
    QTest::qWait(200);
    const qint64 sizeOne = QFileInfo(one).size();
    const qint64 sizeTwo = QFileInfo(two).size();
    QTest::qWait(300);
    // Stopped on every device: nothing more is written.
    EXPECT_EQ(QFileInfo(one).size(), sizeOne);
    EXPECT_EQ(QFileInfo(two).size(), sizeTwo);
    // Two sizes of zero would also be equal, so this makes sure that something had been written.
    EXPECT_GT(sizeOne, 0);
}

TEST(SoundDevices, WithoutAnyOutputDeviceNothingPlays)
{
    QTemporaryDir home;
    // The new HOME holds no .asoundrc, so only devices of the machine itself can be listed.
    qputenv("HOME", home.path().toUtf8());
    QAudioDevice devices(QString(), QString(), QString(), portAudio());
    QStringList outputs;
    devices.waveOutNames(outputs);
    if (!outputs.isEmpty())
        GTEST_SKIP() << "this machine has sound devices";
    EXPECT_TRUE(devices.outputName().isEmpty());
    QSoundEx player(0, 0);
    player.setAudioSettings(portAudio());
    // QPointer turns null when the thread object is deleted. The wait below can thus check both
    // that the player no longer counts the thread and that the object is gone.
    QPointer<QSoundThread> thread = player.playResource(207, false, false, QSoundEx::kAllDevices);
    // Loaded, so started; with no device it ends at once.
    ASSERT_TRUE(thread);
    EXPECT_TRUE(QTest::qWaitFor([&] { return player.playingCount() == 0 && !thread; }, 10000));
    // The same again with one device index instead of all devices; this must end just as quickly.
    QPointer<QSoundThread> single = player.playResource(207, false, false, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return player.playingCount() == 0 && !single; }, 10000));
}

} // namespace

// ---- hot-plug ------------------------------------------------------------------------------

#include "velmar/Vemvox-QT/sound/SoundHotplug.h"

#include <QDir>
#include <QTemporaryDir>

// A message with its inner NULs.
template <std::size_t N>
QByteArray uevent(const char (&text)[N])
{
    // The length is passed explicitly because a QByteArray made from a plain C string would end at
    // the first NUL. N - 1 leaves out only the terminator the compiler adds.
    return QByteArray(text, static_cast<int>(N - 1));
}

// The subsystem must match as a whole field up to its NUL. "SUBSYSTEM=soundwire" begins with
// "SUBSYSTEM=sound", so a plain prefix search would wrongly accept it.
TEST(SoundHotplug, KernelEventsOfTheSoundSubsystemAreTold)
{
    struct Case
    {
        const char* what;
        QByteArray message;
        bool sound;
    } cases[] = {
        {"a card removed", uevent("remove@/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/sound/card1\0ACTION=remove\0"
                                  "DEVPATH=/devices/.../sound/card1\0SUBSYSTEM=sound\0SEQNUM=4711\0"),
         true},
        {"a disk", uevent("add@/devices/virtual/block/loop0\0ACTION=add\0SUBSYSTEM=block\0"), false},
        {"a subsystem that only starts alike", uevent("add@/x\0SUBSYSTEM=soundwire\0"), false},
        {"nothing", QByteArray(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SoundHotplugWatcher::isSoundEvent(c.message), c.sound) << c.what;
}

TEST(SoundHotplug, AnAlsaDeviceIsPresentWhileItsCardIs)
{
    QTemporaryDir sysfs;
    // The temporary directory takes the place of the system's list of cards and holds card 0 only.
    // "hw:0,0" is thus present and "hw:1,0" is not. Names without a card number, including
    // "hw:x,0" and the empty one, count as present because there is no card to look for.
    ASSERT_TRUE(QDir(sysfs.path()).mkdir(QStringLiteral("card0")));
    struct Case
    {
        const char* name;
        bool present;
    } cases[] = {
        {"HDA Intel PCH: ALC3246 Analog (hw:0,0)", true},
        {"USB Headset: Audio (hw:1,0)", false},
        {"default", true},
        {"pulse", true},
        {"", true},
        {"Odd (hw:x,0)", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(soundDevicePresent(QString::fromLatin1(c.name), sysfs.path()), c.present) << c.name;
}
