#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// Packed resource archives: a directory of named members (images and one XML
// description) followed by the members' data, each stored as is or as one zlib
// stream.
//
// Layout (integers 32-bit signed little-endian, offsets from the file start):
//   0    196-byte header; only three fields are read:
//   12   entry count
//   36   entry table offset
//   44   directory block size: bytes from offset 0 holding the header, the entry
//        table and all member names (> 0)
// Entry (65 bytes, packed, sorted by strcmp of the names):
//   0 name offset (zero-terminated 8-bit name inside the block), 4 reserved byte,
//   5 unpacked size, 9 packed size (<= 0: stored), 13 data offset, 17 48 reserved.
//
// Archives come from outside (a skin someone sent), so nothing in them is trusted:
// every offset and length is checked against the block and the file, and sizes are
// capped before anything is allocated.

namespace vxskin {
constexpr int kArchiveHeaderSize = 196;
constexpr int kArchiveEntrySize = 65;
// No member, and no directory block, is larger than this.
constexpr qint64 kMaxMemberSize = 64 * 1024 * 1024;
} // namespace vxskin

// Bytes 5-16 of a directory entry.
struct QZlibDirEntry
{
    std::int32_t unpackedSize = 0;
    std::int32_t packedSize = 0;
    std::int32_t dataOffset = 0;
};

// Read-only archive reader. The directory block is loaded once; members are then
// extracted by name, each with its own open, seek and read, so a failed
// extraction never blocks the next one.
class QZlibDir : public QFile
{
public:
    enum Error
    {
        NoError,
        NoDirectory,     // nothing loaded (missing, unreadable or invalid archive)
        MemberMissing,   // no member of that name
        MemberDamaged    // the member lies outside the file, or does not inflate
    };

    QZlibDir();
    ~QZlibDir() override;

    // Opens the archive and loads its directory. False for a missing or
    // unreadable file, a block size of 0 or less (or above the cap) and an entry
    // table that does not lie inside the block. A file shorter than its block
    // loads; the missing bytes read as zeros.
    bool loadDirectory(const QString& archivePath);
    bool isLoaded() const { return mHeader != nullptr; }

    // Extracts a member by its exact name (byte-wise, case-sensitive). False with
    // `out` untouched when no directory is loaded; false with `out` emptied when
    // the name is not in the directory or the member cannot be extracted.
    // lastError() and errorText() say which ("File open failed: <name>" for a
    // missing member).
    bool readFile(const QString& name, QByteArray& out);
    bool readEntry(const QZlibDirEntry& entry, QByteArray& out);

    bool contains(const QString& name) const;
    int entryCount() const;
    // The member names in directory order (tests, tools).
    QStringList names() const;

    Error lastError() const { return mError; }
    QString errorText() const { return mErrorText; }

private:
    std::int32_t blockInt(qint64 offset) const;
    unsigned char blockByte(qint64 offset) const;
    // The zero-terminated name at `offset`, or false when it does not end inside
    // the block.
    bool blockName(qint64 offset, QByteArray& name) const;
    bool entryAt(int index, QByteArray& name, QZlibDirEntry& entry) const;
    void fail(Error error, const QString& text);

    // The block's bytes that the file holds; the rest of the block reads as zeros.
    std::unique_ptr<char[]> mBlock;
    qint64 mBlockBytes = 0;   // bytes held in mBlock
    qint64 mBlockSize = 0;    // the block size the header claims
    qint64 mFileSize = 0;
    const char* mHeader = nullptr;
    Error mError = NoError;
    QString mErrorText;
};

// Writes archives in the same layout (the skin tool and the tests). Members are
// compressed when that makes them smaller, unless stored is asked for.
class QZlibDirWriter
{
public:
    void addMember(const QByteArray& name, const QByteArray& data, bool compress = true);
    // Builds the archive image: header, sorted entry table, names, member data.
    QByteArray build() const;
    bool write(const QString& path, QString* error = nullptr) const;

private:
    struct Member
    {
        QByteArray name;
        QByteArray data;
        bool compress;
    };
    std::vector<Member> mMembers;
};
