// Sizes, rates and time left in 64 bits (files beyond 4 GiB, links beyond
// 100 Mbit/s), the free name a received file is saved under, the files the
// desktop may open, and moving a received file into place.
#include "velmar/Vemvox-QT/filetransfer/FileTransferText.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace filetransfer;

namespace {

// Each table pins one formatter at the values where its output changes form, so a moved limit or a
// changed rounding shows up as a text mismatch.
TEST(FileTransferText, SizesRatesAndTimesBeyond32Bits)
{
    struct Size
    {
        std::int64_t bytes;
        const char* text;
    };
    // The number is right-aligned to ten characters before the unit, so the leading spaces belong
    // to the result. A size has to exceed a limit to get the next unit: 1024 stays in B while 1025
    // becomes 1.00 KB, and 1048576 still reads 1024.00 KB. GB is the largest unit used here, so 3
    // TiB reads 3072.00 GB.
    for (const Size& c : {Size{0, "         0 B"}, Size{1024, "      1024 B"}, Size{1025, "      1.00 KB"},
                          Size{1048576, "   1024.00 KB"}, Size{1073741825, "      1.00 GB"},
                          Size{5368709120LL, "      5.00 GB"}, // 5 GiB: beyond 32 bits
                          Size{1099511627776LL * 3, "   3072.00 GB"}})
        EXPECT_EQ(formatFileSize(c.bytes).toStdString(), c.text) << c.bytes;

    struct Rate
    {
        double bytesPerSecond;
        bool sending;
        const char* number;
        const char* unit;
    };
    // The direction decides what happens exactly on a limit: 1024 bytes per second reads 1.0
    // KB/sec when sending but 1024 B/sec when receiving. Plain bytes have no decimals, larger
    // units have one: 150000000 / 1048576 = 143.05 gives 143.1. A negative rate shows as 0.
    for (const Rate& c : {Rate{1048576, false, "1024.0", "KB/sec"}, Rate{1048576, true, "1.0", "MB/sec"},
                          Rate{500, true, "500", "B/sec"}, Rate{1024, false, "1024", "B/sec"},
                          Rate{1024, true, "1.0", "KB/sec"},
                          Rate{125e6 * 1.2 / 1.0, false, "143.1", "MB/sec"}, // 1.2 Gbit/s
                          Rate{-5, false, "0", "B/sec"}})
    {
        const RateText r = formatRate(c.bytesPerSecond, c.sending);
        EXPECT_EQ(r.number.toStdString(), c.number) << c.bytesPerSecond;
        EXPECT_EQ(r.unit.toStdString(), c.unit) << c.bytesPerSecond;
    }

    struct Time
    {
        std::int64_t seconds;
        const char* text;
    };
    // Hours appear only once there are some, and they may grow past two digits. 10925 seconds
    // split into 3 h, 2 min and 5 s; a negative value means the time is unknown and gives dashes.
    for (const Time& c : {Time{0, "00:00"}, Time{59, "00:59"}, Time{3599, "59:59"}, Time{3 * 3600 + 2 * 60 + 5, "03:02:05"},
                          Time{1000LL * 3600, "1000:00:00"}, Time{-1, "--:--"}})
        EXPECT_EQ(formatTimeLeft(c.seconds).toStdString(), c.text) << c.seconds;
}

TEST(FileTransferText, ReceivedFilesNeverOverwriteAndOnlyDocumentsOpen)
{
    QTemporaryDir dir;
    // Writes a real file into the temporary directory and returns its full path. It closes the
    // file first, so the content is on disk before the function under test looks at it.
    auto make = [&dir](const QString& name, const QByteArray& content, bool exec = false) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        if (exec)
            f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
        return f.fileName();
    };
    EXPECT_EQ(freePathIn(dir.path(), QStringLiteral("a.txt")), dir.filePath(QStringLiteral("a.txt")));
    make(QStringLiteral("a.txt"), "x");
    make(QStringLiteral("a (2).txt"), "x");
    // Numbering starts at 2 and goes before the extension. With a.txt and a (2).txt both taken, 3
    // is the first free number.
    EXPECT_EQ(freePathIn(dir.path(), QStringLiteral("a.txt")), dir.filePath(QStringLiteral("a (3).txt")));

    struct Case
    {
        const char* name;
        QByteArray content;
        bool exec;
        bool safe;
    };
    // The refused cases differ in what gives them away: name, content or permissions. notes2.txt
    // has the same content as notes.txt, so only the execute bit can make the difference. The ELF
    // literal is split after \x7f because the E would otherwise be read as another hex digit.
    for (const Case& c : {Case{"notes.txt", "hello\n", false, true}, Case{"paper.pdf", "%PDF-1.4\n", false, true},
                          Case{"photo.png", QByteArray::fromHex("89504e470d0a1a0a0000000d49484452"), false, true},
                          Case{"run.sh", "#!/bin/sh\nrm -rf ~\n", false, false},
                          Case{"notes2.txt", "hello\n", true, false}, // an execute bit
                          Case{"evil.desktop", "[Desktop Entry]\nType=Application\nExec=sh\n", false, false},
                          Case{"prog", QByteArray("\x7f" "ELF\x02\x01\x01", 7) + QByteArray(64, '\0'), false, false},
                          Case{"script.py", "import os\n", false, false}})
        EXPECT_EQ(isSafeToOpen(make(QString::fromLatin1(c.name), c.content, c.exec)), c.safe) << c.name;
    // A path that does not exist and a directory are refused as well.
    EXPECT_FALSE(isSafeToOpen(dir.filePath(QStringLiteral("missing.txt"))));
    EXPECT_FALSE(isSafeToOpen(dir.path()));

    // Moving into place replaces what the user agreed to replace; a move that
    // cannot be done leaves nothing at the chosen path and says why.
    const QString from = make(QStringLiteral("incoming.part"), "new content");
    // The target already exists, so the move has to replace it.
    const QString to = make(QStringLiteral("saved.bin"), "old");
    QString why;
    ASSERT_TRUE(moveReceivedFile(from, to, why)) << why.toStdString();
    // Declared after the temporary directory, so it is closed before that directory is removed.
    QFile saved(to);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("new content"));
    EXPECT_FALSE(QFile::exists(from));
    // The source does not exist, so the move has to fail; neither the target nor a .part file
    // beside it may remain.
    EXPECT_FALSE(moveReceivedFile(dir.filePath(QStringLiteral("gone")), dir.filePath(QStringLiteral("target")), why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("target"))));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("target.part"))));
}

} // namespace
