// Packed archives: what the writer packs reads back, and a damaged or hostile
// archive fails cleanly without reading outside the file or allocating what it
// claims.
#include "velmar/Vemvox-QT/skin/QZlibDir.h"

#include "tests/peers/process/TempDir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// The file is closed when the function returns, so the reader finds all bytes on disk. Writing the
// same name again replaces the earlier archive; a test that needs two at once passes its own name.
QString writeArchive(const vxtest::TempDir& dir, const QByteArray& bytes, const char* name = "a.dir")
{
    const QString path = QString::fromStdString(dir.file(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// Overwrites four existing bytes, lowest first: 2999 is 0x0BB7 and is written as B7 0B 00 00. The
// cast to unsigned keeps the shifts well defined for negative values, so -1 becomes four FF bytes.
void putInt(QByteArray& b, int at, qint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((static_cast<quint32>(v) >> (8 * i)) & 0xFF);
}

// Reads back what putInt writes, starting with the highest byte. Without the cast to unsigned
// char, a byte such as B7 could be sign-extended and set all the bits above it.
qint32 getInt(const QByteArray& b, int at)
{
    quint32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return static_cast<qint32>(v);
}

// The writer sorts the members, so the table holds Zeta, a.png, b.xml and empty as entries 0 to 3,
// whatever the order of these calls. Other tests patch entries by that index, so a new name that
// sorts before b.xml would shift their offsets.
QByteArray sample()
{
    QZlibDirWriter w;
    w.addMember("b.xml", QByteArray(3000, 'x'));               // compresses
    w.addMember("a.png", QByteArray("\x89PNG raw", 8), false); // stored
    w.addMember("empty", QByteArray(), true);
    w.addMember("Zeta", "upper case sorts first");
    return w.build();
}

TEST(Archive, RoundTripOfStoredCompressedAndEmptyMembers)
{
    vxtest::TempDir dir;
    const QByteArray image = sample();
    QZlibDir archive;
    ASSERT_TRUE(archive.loadDirectory(writeArchive(dir, image)));
    // Sorted by strcmp: upper case before lower case.
    EXPECT_EQ(archive.names(), QStringList({"Zeta", "a.png", "b.xml", "empty"}));
    QByteArray out;
    ASSERT_TRUE(archive.readFile("b.xml", out));
    EXPECT_EQ(out, QByteArray(3000, 'x'));
    // Entry 2 starts at 196 + 130 = 326, and its packed size lies 9 bytes further on. A value
    // above 0 marks a compressed member.
    EXPECT_GT(getInt(image, 196 + 2 * 65 + 9), 0) << "b.xml should be stored compressed";
    ASSERT_TRUE(archive.readFile("a.png", out));
    EXPECT_EQ(out, QByteArray("\x89PNG raw", 8));
    // Old content shows that reading an empty member succeeds and clears the output.
    out = "old";
    ASSERT_TRUE(archive.readFile("empty", out));
    EXPECT_TRUE(out.isEmpty());
    ASSERT_TRUE(archive.readFile("Zeta", out));
    EXPECT_EQ(out, "upper case sorts first");
}

TEST(Archive, MissingMembersAndNamesDifferingInCaseAreErrorsNotExceptions)
{
    vxtest::TempDir dir;
    QZlibDir archive;
    ASSERT_TRUE(archive.loadDirectory(writeArchive(dir, sample())));
    // A name that is not found clears the output, whereas a read without a loaded directory leaves
    // it alone.
    QByteArray out = "kept?";
    for (const char* name : {"B.XML", "zeta", "missing", ""})
    {
        EXPECT_FALSE(archive.readFile(name, out)) << name;
        EXPECT_EQ(archive.lastError(), QZlibDir::MemberMissing);
        EXPECT_EQ(archive.errorText(), QStringLiteral("File open failed: ") + name);
        EXPECT_TRUE(out.isEmpty());
    }
    // An archive without entries finds nothing.
    QZlibDir empty;
    ASSERT_TRUE(empty.loadDirectory(writeArchive(dir, QZlibDirWriter().build(), "empty.dir")));
    EXPECT_FALSE(empty.readFile("anything", out));
    EXPECT_EQ(empty.lastError(), QZlibDir::MemberMissing);
}

TEST(Archive, WithoutDirectoryReadsLeaveTheOutputUntouched)
{
    vxtest::TempDir dir;
    QZlibDir archive;
    EXPECT_FALSE(archive.loadDirectory(QString::fromStdString(dir.file("nonexistent.dir"))));
    QByteArray out = "untouched";
    EXPECT_FALSE(archive.readFile("b.xml", out));
    EXPECT_EQ(out, "untouched");
    // The error tells a directory that never loaded from a loaded one that lacks the name.
    EXPECT_EQ(archive.lastError(), QZlibDir::NoDirectory);
}

TEST(Archive, FileShorterThanItsBlockLoadsWithZerosBehind)
{
    vxtest::TempDir dir;
    QZlibDirWriter w;
    w.addMember("m", "data", false);
    QByteArray image = w.build();
    // Claim a block far larger than the file: the missing part reads as zeros
    // and is never allocated.
    putInt(image, 44, 50 * 1024 * 1024);
    QZlibDir archive;
    ASSERT_TRUE(archive.loadDirectory(writeArchive(dir, image)));
    QByteArray out;
    ASSERT_TRUE(archive.readFile("m", out));
    EXPECT_EQ(out, "data");
}

TEST(Archive, FailedExtractionDoesNotBlockTheNextOne)
{
    vxtest::TempDir dir;
    QByteArray image = sample();
    // Entry 2 (b.xml, compressed): its inflated length no longer matches.
    putInt(image, 196 + 2 * 65 + 5, 2999);
    QZlibDir archive;
    ASSERT_TRUE(archive.loadDirectory(writeArchive(dir, image)));
    QByteArray out;
    EXPECT_FALSE(archive.readFile("b.xml", out));
    EXPECT_EQ(archive.lastError(), QZlibDir::MemberDamaged);
    EXPECT_TRUE(archive.readFile("a.png", out));
    // Neither the failed read nor the good one may leave a member open.
    EXPECT_FALSE(archive.isOpen());
}

// One way to spoil a fresh sample and what must follow. Rows whose directory does not load carry
// no member, because there is none to read.
struct Damage
{
    const char* what;
    std::function<void(QByteArray&)> apply;
    bool loads;        // the directory still loads
    const char* member; // then this member must fail
};

TEST(Archive, DamagedArchivesFailCleanly)
{
    // The entry table starts at byte 196 with 65 bytes for each entry. Within an entry, the name
    // offset is at 0, the unpacked size at 5, the packed size at 9 and the data offset at 13. The
    // header fields patched below are the entry count at 12, the table offset at 36 and the block
    // size at 44.
    const int table = 196;
    const int bxml = table + 2 * 65; // b.xml, compressed
    const int apng = table + 1 * 65; // a.png, stored
    // Damage to the header stops the load, while damage to one entry or its data shows only when
    // that member is read.
    const std::vector<Damage> cases = {
        {"truncated inside the header", [](QByteArray& b) { b.truncate(40); }, false, nullptr},
        {"truncated inside the members", [](QByteArray& b) { b.chop(20); }, true, "b.xml"},
        {"block size 0", [](QByteArray& b) { putInt(b, 44, 0); }, false, nullptr},
        {"negative block size", [](QByteArray& b) { putInt(b, 44, -5); }, false, nullptr},
        {"huge block size", [](QByteArray& b) { putInt(b, 44, 0x7FFFFFFF); }, false, nullptr},
        {"negative entry count", [](QByteArray& b) { putInt(b, 12, -1); }, false, nullptr},
        {"entry table past the block", [](QByteArray& b) { putInt(b, 12, 1000000); }, false, nullptr},
        {"entry table offset negative", [](QByteArray& b) { putInt(b, 36, -65); }, false, nullptr},
        {"name offset past the block", [=](QByteArray& b) { putInt(b, bxml, 0x7FFFFFF0); }, true, "b.xml"},
        {"name offset negative", [=](QByteArray& b) { putInt(b, bxml, -1); }, true, "b.xml"},
        {"data offset past the end", [=](QByteArray& b) { putInt(b, apng + 13, b.size()); }, true, "a.png"},
        {"data offset negative", [=](QByteArray& b) { putInt(b, apng + 13, -100); }, true, "a.png"},
        {"stored size past the end", [=](QByteArray& b) { putInt(b, apng + 5, 0x7FFFFFFF); }, true, "a.png"},
        {"negative unpacked size", [=](QByteArray& b) { putInt(b, apng + 5, -8); }, true, "a.png"},
        {"huge unpacked size of a compressed member", [=](QByteArray& b) { putInt(b, bxml + 5, 0x7FFFFFFF); }, true, "b.xml"},
        {"packed size past the end", [=](QByteArray& b) { putInt(b, bxml + 9, 0x7FFFFFF0); }, true, "b.xml"},
        {"garbage instead of zlib", [=](QByteArray& b) {
             // The data offset counts from the start of the file, so it indexes the image
             // directly. Overwriting the first bytes spoils the zlib header while all sizes stay
             // right, so only the inflating itself can fail.
             const int at = getInt(b, bxml + 13);
             for (int i = 0; i < 6; ++i)
                 b[at + i] = 'G';
         }, true, "b.xml"},
    };
    vxtest::TempDir dir;
    for (const Damage& d : cases)
    {
        // Each row starts from a new image, so damages do not add up.
        QByteArray image = sample();
        d.apply(image);
        QZlibDir archive;
        const bool loaded = archive.loadDirectory(writeArchive(dir, image));
        EXPECT_EQ(loaded, d.loads) << d.what;
        QByteArray out;
        if (d.member)
        {
            EXPECT_FALSE(archive.readFile(d.member, out)) << d.what;
            // 3000 is the size of the largest real member; a forged size such as 0x7FFFFFFF must
            // not show up in the output.
            EXPECT_LE(out.size(), 3000) << d.what;
        }
        // Whatever happened, every look-up answers without crashing.
        for (const char* name : {"Zeta", "a.png", "b.xml", "empty", "x"})
            archive.readFile(name, out);
    }
}

TEST(Archive, NameRunningOffTheEndOfTheBlockIsRejected)
{
    vxtest::TempDir dir;
    QZlibDirWriter w;
    w.addMember("last", "x", false);
    QByteArray image = w.build();
    // Drop the terminating zero of the only name and shrink the block to end there.
    const int block = getInt(image, 44);
    putInt(image, 44, block - 1);
    image.remove(block - 1, 1);
    // The data follows the block and has moved down by one byte. With the offset corrected to
    // match, the unterminated name is the only thing wrong.
    putInt(image, 196 + 13, getInt(image, 196 + 13) - 1);
    QZlibDir archive;
    // The directory still loads; the name is found to be damaged only when the member is read.
    ASSERT_TRUE(archive.loadDirectory(writeArchive(dir, image)));
    QByteArray out;
    EXPECT_FALSE(archive.readFile("last", out));
    EXPECT_EQ(archive.lastError(), QZlibDir::MemberDamaged);
}

} // namespace
