/*
 * Reads members out of packed archives and builds such archives. loadDirectory copies the
 * directory block into memory and closes the file; listing and name searches then work on that
 * copy, and only readEntry opens the file again to fetch a member's data. Numbers in the block are
 * read through blockInt, which gives zeros beyond the bytes held. Searches halve the entry table
 * and so depend on its strcmp order, which QZlibDirWriter produces by sorting. Loading and
 * extraction report their outcome through fail().
 */
#include "velmar/Vemvox-QT/skin/QZlibDir.h"

#include <QSaveFile>

#include <zlib.h>

#include <algorithm>
#include <cstring>

using namespace vxskin;

namespace {

// Used by both loadDirectory and build(), which keeps reader and writer on the same header fields.
constexpr qint64 kEntryCountField = 12;
constexpr qint64 kEntryTableField = 36;
constexpr qint64 kBlockSizeField = 44;

// Writes byte by byte because entry fields lie at unaligned offsets such as entry + 5, and so that
// the order is little-endian on any machine. The buffer must already reach offset + 3.
void putInt(QByteArray& buffer, qint64 offset, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    buffer[offset] = static_cast<char>(v & 0xFF);
    buffer[offset + 1] = static_cast<char>((v >> 8) & 0xFF);
    buffer[offset + 2] = static_cast<char>((v >> 16) & 0xFF);
    buffer[offset + 3] = static_cast<char>((v >> 24) & 0xFF);
}

// Inflates one zlib stream into exactly `size` bytes; false when the stream is
// damaged or inflates to any other length.
bool inflateExactly(const QByteArray& packed, qint64 size, QByteArray& out)
{
    // One byte more than expected, so a longer stream shows itself.
    QByteArray buffer(size + 1, Qt::Uninitialized);
    // Zeroing the struct selects zlib's own allocator and sets the input fields that inflateInit
    // looks at.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    // zlib declares its input pointer non-const by default, but inflate does not write through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    // The whole input and output are offered at once, so Z_STREAM_END means the stream ended
    // within the buffer. For size 100 the buffer holds 101: a stream of 101 bytes ends as well,
    // but produced is then 101 and the length test rejects it.
    const int rc = inflate(&stream, Z_FINISH);
    const qint64 produced = static_cast<qint64>(stream.total_out);
    inflateEnd(&stream);
    if (rc != Z_STREAM_END || produced != size)
        return false;
    // Drops the spare byte. The caller's array is assigned only here, so a failure leaves it as it
    // was.
    buffer.truncate(size);
    out = buffer;
    return true;
}

} // namespace

QZlibDir::QZlibDir() = default;

QZlibDir::~QZlibDir()
{
    mBlock.reset();
    mHeader = nullptr;
}

// Records success too: NoError with an empty text wipes the message of an earlier failure.
void QZlibDir::fail(Error error, const QString& text)
{
    mError = error;
    mErrorText = text;
}

bool QZlibDir::loadDirectory(const QString& archivePath)
{
    if (isOpen())
        close();
    // The old directory goes before anything can fail, so after a failed load isLoaded() is false
    // rather than telling of the previous archive.
    mBlock.reset();
    mHeader = nullptr;
    mBlockBytes = mBlockSize = mFileSize = 0;
    setFileName(archivePath);
    if (!open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    {
        fail(NoDirectory, QStringLiteral("Cannot open ") + archivePath);
        return false;
    }
    mFileSize = size();
    char header[kArchiveHeaderSize] = {};
    // Only a read error counts here. A short file leaves the rest of the zeroed header at 0, so a
    // 40-byte file yields block size 0 and is refused below.
    if (read(header, kArchiveHeaderSize) < 0)
    {
        close();
        fail(NoDirectory, QStringLiteral("Cannot read ") + archivePath);
        return false;
    }
    std::int32_t blockSize = 0;
    {
        // blockInt cannot serve yet, as no block is loaded. Unsigned bytes keep values above 127
        // from spreading their sign into the higher bits.
        const auto* p = reinterpret_cast<const unsigned char*>(header + kBlockSizeField);
        blockSize = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16)
                                              | (static_cast<std::uint32_t>(p[3]) << 24));
    }
    if (blockSize <= 0 || blockSize > kMaxMemberSize)
    {
        close();
        fail(NoDirectory, QStringLiteral("Not a resource archive: ") + archivePath);
        return false;
    }
    // Only the part of the block that the file holds is read; the rest reads as
    // zeros without being allocated.
    mBlockSize = blockSize;
    // If the header claims 1000 bytes and the file has 600, 600 are held and offsets 600 to 999
    // read as zero through blockByte.
    mBlockBytes = std::min<qint64>(blockSize, mFileSize);
    mBlock.reset(new char[std::max<qint64>(mBlockBytes, 1)]());
    // Reads from the start again, header included, because the offsets in the directory count from
    // the file start and can then index mBlock directly.
    if (!seek(0) || read(mBlock.get(), mBlockBytes) < 0)
    {
        close();
        mBlock.reset();
        fail(NoDirectory, QStringLiteral("Cannot read ") + archivePath);
        return false;
    }
    // From here on the directory is served from memory; readEntry opens the file itself and needs
    // it closed.
    close();

    const std::int32_t count = blockInt(kEntryCountField);
    const std::int32_t table = blockInt(kEntryTableField);
    // Worked out in 64 bits, since a large count times 65 does not fit 32. Ten entries at table
    // offset 196 end at 846, which the block size must reach. The claimed size is the limit, so a
    // file that ends early still passes and its missing entries read as zeros.
    if (count < 0 || table < 0
        || static_cast<qint64>(table) + static_cast<qint64>(count) * kArchiveEntrySize > mBlockSize)
    {
        mBlock.reset();
        fail(NoDirectory, QStringLiteral("Damaged directory in ") + archivePath);
        return false;
    }
    // Set only after the checks, because a non-null mHeader is what marks the directory as loaded
    // and lets entryCount() return the count. It points into mBlock and has to be cleared along
    // with it.
    mHeader = mBlock.get();
    fail(NoError, QString());
    return true;
}

unsigned char QZlibDir::blockByte(qint64 offset) const
{
    if (offset < 0 || offset >= mBlockBytes)
        return 0;
    return static_cast<unsigned char>(mBlock[offset]);
}

// Each byte is range-checked by itself, so a number that straddles the end of the held bytes gets
// zeros for its missing part.
std::int32_t QZlibDir::blockInt(qint64 offset) const
{
    const std::uint32_t v = blockByte(offset) | (blockByte(offset + 1) << 8)
                            | (blockByte(offset + 2) << 16)
                            | (static_cast<std::uint32_t>(blockByte(offset + 3)) << 24);
    return static_cast<std::int32_t>(v);
}

bool QZlibDir::blockName(qint64 offset, QByteArray& name) const
{
    name.clear();
    if (offset < 0 || offset >= mBlockSize)
        return false;
    // Past the bytes the file holds the block is all zeros: a name ends there.
    if (offset >= mBlockBytes)
        return true;
    const char* start = mBlock.get() + offset;
    // The search stops at the last held byte, so a name without a terminator does not lead past
    // the buffer.
    const auto* zero = static_cast<const char*>(std::memchr(start, 0, static_cast<size_t>(mBlockBytes - offset)));
    if (!zero && mBlockBytes == mBlockSize)
        return false; // runs off the end of the block
    // Without a zero the file ended before the block did; the zeros that follow in the block end
    // the name at the last held byte.
    name = QByteArray(start, zero ? zero - start : mBlockBytes - offset);
    return true;
}

// Expects an index from 0 to entryCount() - 1. The three numbers are handed on unchecked, and
// readEntry tests them before use; the result tells only whether the name could be read. With the
// table at 196, entry 2 starts at 326 and its unpacked size at 331.
bool QZlibDir::entryAt(int index, QByteArray& name, QZlibDirEntry& entry) const
{
    const qint64 at = static_cast<qint64>(blockInt(kEntryTableField))
                      + static_cast<qint64>(index) * kArchiveEntrySize;
    entry.unpackedSize = blockInt(at + 5);
    entry.packedSize = blockInt(at + 9);
    entry.dataOffset = blockInt(at + 13);
    return blockName(blockInt(at), name);
}

int QZlibDir::entryCount() const
{
    return mHeader ? blockInt(kEntryCountField) : 0;
}

QStringList QZlibDir::names() const
{
    QStringList out;
    const int count = entryCount();
    for (int i = 0; i < count; ++i)
    {
        QByteArray name;
        QZlibDirEntry entry;
        // An entry without a readable name is left out, so the list can be shorter than
        // entryCount().
        if (entryAt(i, name, entry))
            out << QString::fromLatin1(name);
    }
    return out;
}

// The same search as in readFile, but it touches neither the file nor the last error.
bool QZlibDir::contains(const QString& name) const
{
    if (!mHeader)
        return false;
    const QByteArray wanted = name.toLatin1();
    int lo = 0;
    int hi = entryCount();
    // The name, if present, lies in [lo, hi). Among five entries, one at index 4 is found by
    // trying 2, then 4. An unreadable name gives no direction to go on, so the search ends there.
    while (lo < hi)
    {
        const int mid = lo + (hi - lo) / 2;
        QByteArray entryName;
        QZlibDirEntry entry;
        if (!entryAt(mid, entryName, entry))
            return false;
        const int c = std::strcmp(wanted.constData(), entryName.constData());
        if (c < 0)
            hi = mid;
        else if (c > 0)
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

bool QZlibDir::readFile(const QString& name, QByteArray& out)
{
    if (!mBlock || !mHeader)
    {
        fail(NoDirectory, QStringLiteral("No archive loaded"));
        return false;
    }
    // From here on any failure leaves the caller with an empty array, since readEntry fills it
    // only on success.
    out.truncate(0);
    // Names are compared as strcmp does: up to the first zero byte.
    const QByteArray wanted = name.toLatin1();
    int lo = 0;
    int hi = entryCount();
    while (lo < hi)
    {
        const int mid = lo + (hi - lo) / 2;
        QByteArray entryName;
        QZlibDirEntry entry;
        if (!entryAt(mid, entryName, entry))
        {
            fail(MemberDamaged, QStringLiteral("Damaged directory entry"));
            return false;
        }
        const int c = std::strcmp(wanted.constData(), entryName.constData());
        if (c < 0)
            hi = mid;
        else if (c > 0)
            lo = mid + 1;
        else
            return readEntry(entry, out);
    }
    // Reached when the range has shrunk to nothing, which for an empty directory is at once.
    fail(MemberMissing, QStringLiteral("File open failed: ") + name);
    return false;
}

bool QZlibDir::readEntry(const QZlibDirEntry& entry, QByteArray& out)
{
    if (!open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    {
        fail(MemberDamaged, QStringLiteral("Cannot open ") + fileName());
        return false;
    }
    // Asked of the open file rather than taken from mFileSize, so a file that changed after
    // loadDirectory is checked at its present length.
    const qint64 fileSize = size();
    bool ok = false;
    const bool stored = entry.packedSize <= 0;
    const qint64 stretch = stored ? entry.unpackedSize : entry.packedSize;
    // These tests come before any allocation: the unpacked size is capped, and the stretch read
    // must end within the file. Offset 1000 with 500 bytes needs a file of at least 1500. The sum
    // is 64-bit, as two large 32-bit values would overflow.
    if (entry.dataOffset >= 0 && entry.unpackedSize >= 0 && entry.unpackedSize <= kMaxMemberSize
        && static_cast<qint64>(entry.dataOffset) + stretch <= fileSize && seek(entry.dataOffset))
    {
        if (stored)
        {
            QByteArray data(entry.unpackedSize, Qt::Uninitialized);
            // Fewer bytes than asked for count as damage, so a partly filled buffer is never
            // handed out.
            if (read(data.data(), entry.unpackedSize) == entry.unpackedSize)
            {
                out = data;
                ok = true;
            }
        }
        else
        {
            QByteArray packed(entry.packedSize, Qt::Uninitialized);
            if (read(packed.data(), entry.packedSize) == entry.packedSize)
                ok = inflateExactly(packed, entry.unpackedSize, out);
        }
    }
    // Closed on success and failure alike, so the next extraction can open the file again.
    close();
    if (ok)
        fail(NoError, QString());
    else
        fail(MemberDamaged, QStringLiteral("Damaged member in ") + fileName());
    return ok;
}

// Adding a name twice keeps both members, each with its own entry.
void QZlibDirWriter::addMember(const QByteArray& name, const QByteArray& data, bool compress)
{
    mMembers.push_back({name, data, compress});
}

QByteArray QZlibDirWriter::build() const
{
    // Sorting pointers leaves mMembers in the order of adding and moves no member data.
    std::vector<const Member*> sorted;
    for (const Member& m : mMembers)
        sorted.push_back(&m);
    // Must be the same strcmp order that contains() and readFile() search by; otherwise members
    // would be present but not found.
    std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) {
        return std::strcmp(a->name.constData(), b->name.constData()) < 0;
    });

    // Header, entries, names and data follow one another. For members "a" and "bc" the names start
    // at 196 + 2 * 65 = 326, the block is 326 + 2 + 3 = 331 bytes long, and the first data lies at
    // 331.
    const qint64 table = kArchiveHeaderSize;
    qint64 namesAt = table + static_cast<qint64>(sorted.size()) * kArchiveEntrySize;
    qint64 blockSize = namesAt;
    for (const Member* m : sorted)
        blockSize += m->name.size() + 1;

    // The zero fill also provides the reserved bytes and the terminator after each name, which are
    // not written separately.
    QByteArray out(blockSize, '\0');
    putInt(out, kEntryCountField, static_cast<std::int32_t>(sorted.size()));
    putInt(out, kEntryTableField, static_cast<std::int32_t>(table));
    putInt(out, kBlockSizeField, static_cast<std::int32_t>(blockSize));

    qint64 dataAt = blockSize;
    QByteArray data;
    for (size_t i = 0; i < sorted.size(); ++i)
    {
        const Member& m = *sorted[i];
        const qint64 entry = table + static_cast<qint64>(i) * kArchiveEntrySize;
        putInt(out, entry, static_cast<std::int32_t>(namesAt));
        std::memcpy(out.data() + namesAt, m.name.constData(), static_cast<size_t>(m.name.size()));
        namesAt += m.name.size() + 1;

        QByteArray stored = m.data;
        // Zero tells the reader that the data is stored as is; it stays so for empty data, or when
        // packing fails or saves nothing.
        std::int32_t packedSize = 0;
        if (m.compress && !m.data.isEmpty())
        {
            // compressBound gives the room needed in the worst case; compress2 then replaces
            // length with the size really used.
            uLongf length = compressBound(static_cast<uLong>(m.data.size()));
            QByteArray packed(static_cast<qsizetype>(length), Qt::Uninitialized);
            if (compress2(reinterpret_cast<Bytef*>(packed.data()), &length,
                          reinterpret_cast<const Bytef*>(m.data.constData()),
                          static_cast<uLong>(m.data.size()), Z_BEST_COMPRESSION)
                    == Z_OK
                && static_cast<qsizetype>(length) < m.data.size())
            {
                packed.truncate(static_cast<qsizetype>(length));
                stored = packed;
                packedSize = static_cast<std::int32_t>(length);
            }
        }
        putInt(out, entry + 5, static_cast<std::int32_t>(m.data.size()));
        putInt(out, entry + 9, packedSize);
        // Taken before this member's bytes are appended, so it points at their first byte: 331 for
        // the first member above, 331 plus the first one's stored length for the second.
        putInt(out, entry + 13, static_cast<std::int32_t>(dataAt + data.size()));
        data += stored;
    }
    return out + data;
}

bool QZlibDirWriter::write(const QString& path, QString* error) const
{
    // QSaveFile writes to a temporary file and puts it in place only on commit(), so a failed open
    // or write leaves an existing archive at this path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(build()) < 0 || !file.commit())
    {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}
