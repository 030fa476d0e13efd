/*
 * Turns skin XML, from an archive member or from memory, into tables of pictures and animations
 * looked up by type and id, and writes such XML back. Loading takes 1x files out of their
 * hexadecimal text and reads only the header of each picture; the pixels follow at the first
 * pixmap() or hiDpiPixmap(). A "@2x" entry is attached to its 1x partner as a file or as a closure
 * that calls fetchHiDpi() to read the archive again. Those closures hold raw pointers to the
 * record or the manager, so the destructors withdraw what was registered with the lazy 2x
 * functions.
 */
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/skin/QZlibDir.h"

#include <QBuffer>
#include <QDomDocument>
#include <QFileInfo>
#include <QImageReader>
#include <QMovie>
#include <QScopeGuard>
#include <QScreen>
#include <QGuiApplication>
#include <QXmlStreamWriter>

#include <algorithm>
#include <array>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// No skin picture is larger than this on either side; a hostile archive cannot
// make the decoder allocate more.
constexpr int kMaxImageSide = 8192;

// Reads base 10 only, with blanks around the number allowed. Text that is no number, or one beyond
// the range of int, gives 0, so a caller that must tell this from a real "0" has to pass `ok`.
// Negative numbers get through, and the caller checks the range.
int parseDecimal(const QString& text, bool* ok = nullptr)
{
    bool parsed = false;
    const int value = text.trimmed().toInt(&parsed, 10);
    if (ok)
        *ok = parsed;
    return parsed ? value : 0;
}

// Maps each byte value to its digit value, or to -1 for a byte that is no hexadecimal digit. The
// element type is signed so that -1 stays apart from the digit values 0 to 15. It is built at the
// first call and shared from then on.
const std::array<signed char, 256>& hexTable()
{
    static const std::array<signed char, 256> table = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        for (int c = '0'; c <= '9'; ++c)
            t[c] = static_cast<signed char>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c)
            t[c] = static_cast<signed char>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c)
            t[c] = static_cast<signed char>(c - 'a' + 10);
        return t;
    }();
    return table;
}

// The size an image file's header gives; invalid when unreadable or too large.
QSize imageSize(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return QSize();
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // The limit itself is accepted: 8192 x 10 passes, 8193 x 10 does not.
    if (!size.isValid() || size.width() > kMaxImageSide || size.height() > kMaxImageSide)
        return QSize();
    return size;
}

// Only a file whose header gave `size`: a picture of another size is refused.
QPixmap decodePixmap(const QByteArray& bytes, QSize size)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return QPixmap();
    QImageReader reader(&buffer);
    const QImage image = reader.read();
    if (image.isNull() || image.size() != size)
        return QPixmap();
    return QPixmap::fromImage(image);
}

constexpr QLatin1String kHiDpiSuffix("@2x");

} // namespace

// Each pair of characters becomes one byte: "4a" gives 4 and 10, and (4 << 4) | 10 is 0x4A. Blanks
// and line breaks count as wrong characters too. On failure `out` is left empty, never half
// filled, and callers go on with those empty bytes. Empty text succeeds and gives no bytes.
bool decodeSkinHex(const QByteArray& text, QByteArray& out)
{
    const auto& table = hexTable();
    const qsizetype n = text.size() / 2;
    out.resize(n);
    const auto* in = reinterpret_cast<const unsigned char*>(text.constData());
    for (qsizetype i = 0; i < n; ++i)
    {
        const int hi = table[in[2 * i]];
        const int lo = table[in[2 * i + 1]];
        if (hi < 0 || lo < 0)
        {
            out.clear();
            return false;
        }
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    // The unpaired last character adds no byte but must still be a digit: "89504" gives the two
    // bytes 89 and 50, while "8950x" fails.
    if (text.size() % 2 && table[in[text.size() - 1]] < 0)
    {
        out.clear();
        return false;
    }
    return true;
}

// For a picture that is there already, or for none at all (addImage() passes a null one). With
// mEncoded empty the record counts as decoded, so decode() leaves it alone and the frame sizes
// come from the pixmap.
QResourcePixmap::QResourcePixmap(int imageCount, int orientation, const QPixmap& pixmap)
    : mImageCount(std::max(1, imageCount)), mOrientation(orientation), mPixmap(pixmap)
{
}

// Until decoding, `size` answers frameWidth() and frameHeight(), so a window can be measured
// without decoding its pictures. At least one frame is kept in both constructors because those
// methods divide by the count.
QResourcePixmap::QResourcePixmap(int imageCount, int orientation, QByteArray encoded, QSize size)
    : mImageCount(std::max(1, imageCount)), mOrientation(orientation), mSize(size), mEncoded(std::move(encoded))
{
}

// The closure registered in decode() captures this record, so it has to be withdrawn before the
// record goes. The key is 0 when nothing was registered.
QResourcePixmap::~QResourcePixmap()
{
    if (mHiDpiKey)
        forgetHiDpiPicture(mHiDpiKey);
}

// Runs at most once per record: the file is dropped even when decoding fails, so a broken file is
// not tried again and the picture stays null. The 2x registration is made only here, which is why
// loadXml() attaches the 2x source before anyone can ask for the picture.
void QResourcePixmap::decode() const
{
    if (mEncoded.isEmpty())
        return;
    mPixmap = decodePixmap(mEncoded, mSize);
    mEncoded = QByteArray();
    // Drawing code finds the 2x drawing by the 1x picture, which exists now;
    // it is decoded only when a screen of a higher ratio first asks for it.
    if ((!mHiDpiEncoded.isEmpty() || mFetchHiDpi) && !mPixmap.isNull())
    {
        mHiDpiKey = mPixmap.cacheKey();
        setLazyHiDpiPicture(mPixmap, [this] {
            const QPixmap* hiDpi = hiDpiPixmap();
            return hiDpi ? *hiDpi : QPixmap();
        });
    }
}

// The 1x picture is decoded first because its size is the measure for the 2x one: with a 1x strip
// of 48 x 16 only 96 x 32 is accepted. The request and the file are both dropped after one try, so
// later calls return the same result without more reading or decoding.
const QPixmap* QResourcePixmap::hiDpiPixmap() const
{
    decode();
    if (mFetchHiDpi)
    {
        // Fetching sets this picture's file (and clears the request) if the
        // archive still has it; either way it is asked for once.
        const auto fetch = mFetchHiDpi;
        // The copy is run, not the member: fetching ends in setHiDpiEncoded() or
        // setHiDpiInArchive(nullptr), which empty mFetchHiDpi and would destroy the closure while
        // it is running.
        fetch();
        mFetchHiDpi = nullptr;
    }
    if (!mHiDpiEncoded.isEmpty())
    {
        // Anything but exactly twice the 1x picture would misplace every piece
        // cut from it: such a picture is left out.
        QPixmap pixmap = mPixmap.isNull() ? QPixmap() : decodePixmap(mHiDpiEncoded, mPixmap.size() * 2);
        mHiDpiEncoded = QByteArray();
        if (!pixmap.isNull())
        {
            // With this ratio a 96 x 32 picture covers 48 x 16 logical pixels, the same area as
            // the 1x one.
            pixmap.setDevicePixelRatio(2);
            mHiDpi = pixmap;
        }
        else
            WarningLog(<< "A skin picture's 2x drawing is not twice its size: left out");
    }
    return mHiDpi.isNull() ? nullptr : &mHiDpi;
}

// The pointer is never null. A picture that could not be decoded shows as a null QPixmap behind
// it.
QPixmap* QResourcePixmap::pixmap()
{
    decode();
    return &mPixmap;
}

const QPixmap* QResourcePixmap::pixmap() const
{
    decode();
    return &mPixmap;
}

// Only the direction the frames run in is divided. A 96 x 16 strip of 4 frames gives 24 x 16 with
// orientation 0 and 96 x 4 with any other. The division drops a remainder, so a width of 50 with 4
// frames gives 12.
int QResourcePixmap::frameWidth() const
{
    // The header's size until the picture is wanted; a file that then fails
    // to decode has none.
    const QSize size = mEncoded.isEmpty() ? mPixmap.size() : mSize;
    if (size.isEmpty())
        return 0;
    return mOrientation != 0 ? size.width() : size.width() / mImageCount;
}

int QResourcePixmap::frameHeight() const
{
    const QSize size = mEncoded.isEmpty() ? mPixmap.size() : mSize;
    if (size.isEmpty())
        return 0;
    return mOrientation != 0 ? size.height() / mImageCount : size.height();
}

QResourceManager::QResourceManager() = default;

// Each step that fails leaves its reason in mErrorText and mLoaded false, and the lookups then
// simply find nothing. Both names are kept because fetchHiDpi() opens the same archive member
// again later.
QResourceManager::QResourceManager(const QString& archivePath, const QString& xmlMember)
    : mArchivePath(archivePath), mXmlMember(xmlMember)
{
    QZlibDir archive;
    if (!archive.loadDirectory(archivePath))
    {
        mErrorText = archive.errorText();
        // A missing archive is an ordinary state (no skin installed there); only
        // one that exists and cannot be used is worth a log line.
        if (QFileInfo::exists(archivePath))
            ErrLog(<< "Skin archive unusable: " << mErrorText.toStdString());
        return;
    }
    QByteArray xml;
    if (!archive.readFile(xmlMember, xml))
    {
        mErrorText = archive.errorText();
        ErrLog(<< "Skin " << archivePath.toStdString() << ": " << mErrorText.toStdString());
        return;
    }
    // A skin holds a 2x drawing of every picture (the archive's larger half),
    // wanted only on screens of a higher ratio: those stay in the archive.
    loadXml(xml, true);
    if (!mLoaded)
        ErrLog(<< "Skin " << archivePath.toStdString() << ": " << mErrorText.toStdString());
}

// Runs from the closures that loadXml() puts on the records and from makeHiDpiMovie(). It parses
// the XML a second time, since nothing of it is kept after loading, and hands each wanted file to
// its 1x record or to mHiDpiMovieFiles. A failure here is only logged: the skin stays loaded and
// mErrorText is not touched.
void QResourceManager::fetchHiDpi(int wantedTable, const QString& wantedId)
{
    // On a screen of a higher ratio every picture will want its 2x drawing:
    // all are taken in one reading. Otherwise only the one asked for (the
    // tray's pictures, which carry their 2x drawing at any ratio).
    bool all = false;
    // One screen above 1.0 is enough, whichever screen the request came from.
    for (const QScreen* screen : QGuiApplication::screens())
        all = all || screen->devicePixelRatio() > 1.0;
    // Whatever happens, what was asked for does not ask again.
    const auto done = qScopeGuard([this, all, wantedTable, wantedId] {
        // This runs on every way out, the early return included. Records that received their file
        // have lost their mark already, so only those whose file was not found are cleared here.
        // The Movie case must be tested before mTables is indexed, because that array has entries
        // for the three picture types only.
        if (all)
        {
            for (const auto& picture : mPixmaps)
                if (picture->isHiDpiInArchive())
                    picture->setHiDpiInArchive(nullptr);
            mHiDpiMoviesInArchive.clear();
        }
        else if (wantedTable == Movie)
            mHiDpiMoviesInArchive.remove(wantedId);
        else if (QResourcePixmap* record = mTables[wantedTable].value(wantedId, nullptr);
                 record && record->isHiDpiInArchive())
            record->setHiDpiInArchive(nullptr);
    });
    QZlibDir archive;
    QByteArray xml;
    QDomDocument document;
    if (!archive.loadDirectory(mArchivePath) || !archive.readFile(mXmlMember, xml) || !document.setContent(xml))
    {
        WarningLog(<< "Skin " << mArchivePath.toStdString() << ": 2x drawings unreadable, 1x pictures are scaled");
        return;
    }
    // The document holds its own copy of the content, so the raw text can be released before the
    // hexadecimal data is decoded.
    xml = QByteArray();
    for (QDomNode n = document.documentElement().firstChild(); !n.isNull(); n = n.nextSibling())
    {
        if (!n.isElement() || n.nodeName() != QLatin1String("IMAGE_RESOURCE_FILE"))
            continue;
        const QDomElement e = n.toElement();
        const QString id = e.attribute(QStringLiteral("RESOURCE_ID"));
        const QString type = e.attribute(QStringLiteral("TYPE_ID"));
        const int table = type == QLatin1String("tIMG")   ? Image
                          : type == QLatin1String("tIBN") ? ButtonImage
                          : type == QLatin1String("tIBR") ? BorderImage
                          : type == QLatin1String("tMOV") ? Movie
                                                          : -1;
        // The length test leaves out an id that is nothing but the suffix, whose base id would be
        // empty. "play@2x" goes on as "play".
        if (table < 0 || id.size() <= kHiDpiSuffix.size() || !id.endsWith(kHiDpiSuffix))
            continue;
        const QString base = id.chopped(kHiDpiSuffix.size());
        if (!all && (table != wantedTable || base != wantedId))
            continue;
        const QDomNode data = e.firstChild();
        if (table == Movie)
        {
            QByteArray bytes;
            // Only animations whose 1x partner was found at load time are in this set, so the data
            // of others is not decoded.
            if (mHiDpiMoviesInArchive.contains(base) && data.isElement() &&
                data.nodeName() == QLatin1String("DATA") && decodeSkinHex(data.toElement().text().toLatin1(), bytes))
                mHiDpiMovieFiles.insert(base, bytes);
            continue;
        }
        QResourcePixmap* record = mTables[table].value(base, nullptr);
        // The mark is also gone once a record has its 2x file, so a file that is already there is
        // not replaced.
        if (!record || !record->isHiDpiInArchive() || !data.isElement() ||
            data.nodeName() != QLatin1String("DATA"))
            continue;
        QByteArray bytes;
        if (decodeSkinHex(data.toElement().text().toLatin1(), bytes))
            record->setHiDpiEncoded(std::move(bytes));
    }
}

// The 2x closures of the animations capture this manager, so they are withdrawn while the QMovie
// objects still exist. The picture records withdraw their own in their destructors.
QResourceManager::~QResourceManager()
{
    for (auto& table : mTables)
        table.clear();
    for (const auto& movie : mMovieObjects)
        forgetHiDpiMovie(movie.get());
    mMovies.clear();
    mMovieObjects.clear();
    mPixmaps.clear();
}

// The constructor used here is private, hence the plain `new`. No archive path is set, so "@2x"
// entries are decoded from their text at once. The result is never null; isLoaded() tells whether
// the XML could be used.
std::unique_ptr<QResourceManager> QResourceManager::fromXml(const QByteArray& xml)
{
    std::unique_ptr<QResourceManager> manager(new QResourceManager());
    manager->loadXml(xml);
    return manager;
}

void QResourceManager::loadXml(const QByteArray& xml, bool hiDpiInArchive)
{
    QDomDocument document;
    QString message;
    int line = 0;
    if (!document.setContent(xml, &message, &line))
    {
        mErrorText = QStringLiteral("Skin XML does not parse (line %1): %2").arg(line).arg(message);
        return;
    }
    const QDomElement root = document.documentElement();
    if (root.isNull())
    {
        mErrorText = QStringLiteral("Skin XML has no root element");
        return;
    }
    // Set before the resources are read: a skin with broken or unknown entries still counts as
    // loaded, and only XML that fails to parse or has no root does not.
    mLoaded = true;
    mErrorText.clear();

    // Only the very first child node counts as the header, so a HEADER further down, or one with
    // an XML comment before it, is not looked at.
    const QDomNode first = root.firstChild();
    if (first.isElement() && first.nodeName() == QLatin1String("HEADER"))
    {
        for (QDomNode n = first.firstChild(); !n.isNull(); n = n.nextSibling())
        {
            if (!n.isElement() || n.nodeName() != QLatin1String("BACKGROUND_COLOR"))
                continue;
            const int v = parseDecimal(n.toElement().text());
            // The number holds red, green and blue from the high byte down: 16744448 is 0xFF8000
            // and gives 255, 128, 0. Text that is no number gives black. The last of several such
            // elements is the one kept.
            mBackgroundColor = QColor((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
        }
    }

    // "id@2x" pictures wait until every 1x picture is in.
    struct HiDpi
    {
        ResourceType table;
        QString id;
        QByteArray bytes;
        bool inArchive;
    };
    std::vector<HiDpi> hiDpi;
    for (QDomNode n = root.firstChild(); !n.isNull(); n = n.nextSibling())
    {
        if (!n.isElement() || n.nodeName() != QLatin1String("IMAGE_RESOURCE_FILE"))
            continue;
        const QDomElement e = n.toElement();
        const QString id = e.attribute(QStringLiteral("RESOURCE_ID"));
        const QString type = e.attribute(QStringLiteral("TYPE_ID"));
        const int orientation = parseDecimal(e.attribute(QStringLiteral("ORIENTATION"), QStringLiteral("0")));
        bool countOk = false;
        int count = parseDecimal(e.attribute(QStringLiteral("IMAGE_COUNT"), QStringLiteral("1")), &countOk);
        // The frame sizes divide by the count: anything but a positive number is 1.
        if (!countOk || count < 1)
            count = 1;

        ResourceType table;
        if (type == QLatin1String("tIMG"))
            table = Image;
        else if (type == QLatin1String("tIBN"))
            table = ButtonImage;
        else if (type == QLatin1String("tIBR"))
            table = BorderImage;
        else if (type == QLatin1String("tMOV"))
            table = Movie;
        else
            continue;

        const QDomNode data = e.firstChild();
        if (!data.isElement() || data.nodeName() != QLatin1String("DATA"))
            continue;
        const bool hiDpiName = id.size() > kHiDpiSuffix.size() && id.endsWith(kHiDpiSuffix);
        if (hiDpiName && hiDpiInArchive)
        {
            // Neither the hexadecimal text is decoded nor the file kept here; the entry only
            // records that a 2x drawing exists.
            hiDpi.push_back({table, id.chopped(kHiDpiSuffix.size()), QByteArray(), true});
            continue;
        }
        QByteArray bytes;
        // The entry is made all the same, with empty bytes, so its id is still found but has no
        // picture.
        if (!decodeSkinHex(data.toElement().text().toLatin1(), bytes))
            WarningLog(<< "Skin resource " << id.toStdString() << " holds no hexadecimal data");
        // A 2x drawing or animation is kept as its file until first wanted at 2x.
        if (hiDpiName)
            hiDpi.push_back({table, id.chopped(kHiDpiSuffix.size()), std::move(bytes), false});
        else if (table == Movie)
            addMovie(id, bytes);
        else
            addImage(table, id, count, orientation, bytes);
    }
    for (const HiDpi& picture : hiDpi)
    {
        // All 1x entries are in the tables by now, so a "@2x" entry may stand before its partner
        // in the XML. One without a partner is dropped.
        if (!picture.inArchive)
            pairHiDpi(picture.table, picture.id, picture.bytes);
        else if (picture.table == Movie)
        {
            if (QMovie* movie = mMovies.value(picture.id, nullptr))
            {
                mHiDpiMoviesInArchive.insert(picture.id);
                setLazyHiDpiMovie(movie, [this, id = picture.id] { return makeHiDpiMovie(id); });
            }
        }
        else if (QResourcePixmap* record = mTables[picture.table].value(picture.id, nullptr))
            record->setHiDpiInArchive(
                [this, table = picture.table, id = picture.id] { fetchHiDpi(table, id); });
    }
}

// Takes a 2x file that is already in memory. An animation's file waits in mHiDpiMovieFiles until
// makeHiDpiMovie() takes it; a picture's goes onto its 1x record.
void QResourceManager::pairHiDpi(ResourceType type, const QString& id, const QByteArray& bytes)
{
    if (type == Movie)
    {
        QMovie* movie = mMovies.value(id, nullptr);
        if (!movie)
            return;
        mHiDpiMovieFiles.insert(id, bytes);
        setLazyHiDpiMovie(movie, [this, id] { return makeHiDpiMovie(id); });
        return;
    }
    if (QResourcePixmap* record = mTables[type].value(id, nullptr))
        record->setHiDpiEncoded(bytes);
}

// Called through the closure when the 2x animation is first wanted. The file is taken out of
// mHiDpiMovieFiles, so a second call would find none and return null. The movie made belongs to
// the manager.
QMovie* QResourceManager::makeHiDpiMovie(const QString& id)
{
    if (mHiDpiMoviesInArchive.contains(id))
        fetchHiDpi(Movie, id);
    QMovie* movie = mMovies.value(id, nullptr);
    auto* buffer = movie ? qobject_cast<QBuffer*>(movie->device()) : nullptr;
    const QByteArray bytes = mHiDpiMovieFiles.take(id);
    if (!buffer)
        return nullptr;
    // Frames of any other size than twice the 1x ones would change the
    // layout where they are shown: such a 2x movie is left out.
    const QSize one = imageSize(buffer->data());
    // When no file was found `bytes` is empty and this size is invalid, so the test below also
    // covers a failed fetch. For a 1x animation of 20 x 20 only 40 x 40 passes.
    const QSize two = imageSize(bytes);
    if (!one.isValid() || two != one * 2)
    {
        WarningLog(<< "Skin animation " << id.toStdString() << "@2x is not twice the size of the 1x one");
        return nullptr;
    }
    auto hiDpi = std::make_unique<QMovie>();
    // QMovie does not take over its device. As a child of the movie the buffer lives as long as
    // the movie and goes with it.
    auto* own = new QBuffer(hiDpi.get());
    own->setData(bytes);
    own->open(QIODevice::ReadOnly);
    hiDpi->setDevice(own);
    // Its frames are looked up by number as the 1x movie moves on; kept, each
    // one is decoded once.
    hiDpi->setCacheMode(QMovie::CacheAll);
    if (!hiDpi->isValid())
        return nullptr;
    QMovie* made = hiDpi.get();
    // Stored with the owners but not in mMovies, so movie() and ids() keep giving the 1x animation
    // alone.
    mMovieObjects.push_back(std::move(hiDpi));
    mHiDpiMoviesMade.insert(id);
    return made;
}

void QResourceManager::addImage(ResourceType type, const QString& id, int count, int orientation,
                                const QByteArray& bytes)
{
    // Only the header is read now; an unreadable one leaves the entry without
    // a picture, as a failed decoding does.
    const QSize size = imageSize(bytes);
    if (size.isValid())
        mPixmaps.push_back(std::make_unique<QResourcePixmap>(count, orientation, bytes, size));
    else
        mPixmaps.push_back(std::make_unique<QResourcePixmap>(count, orientation, QPixmap()));
    // The table holds a plain pointer. It stays valid while mPixmaps grows, because the vector
    // moves the owning pointers and not the records. `type` must not be Movie, which has no entry
    // in mTables.
    mTables[type].insert(id, mPixmaps.back().get());
}

// The file is not checked, so an unreadable one is still found by its id, as an invalid QMovie.
// makeHiDpiMovie() later reads the 1x file back out of this buffer to compare sizes.
void QResourceManager::addMovie(const QString& id, const QByteArray& bytes)
{
    auto movie = std::make_unique<QMovie>();
    auto* buffer = new QBuffer(movie.get());
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    movie->setDevice(buffer);
    mMovies.insert(id, movie.get());
    mMovieObjects.push_back(std::move(movie));
}

QResourcePixmap* QResourceManager::image(const QString& id) const
{
    return mTables[Image].value(id, nullptr);
}

// Decodes the picture if that has not happened yet. Null means the id is unknown; a known id
// without a usable picture gives a null QPixmap instead. buttonPixmap() does the same.
QPixmap* QResourceManager::pixmap(const QString& id) const
{
    QResourcePixmap* record = image(id);
    return record ? record->pixmap() : nullptr;
}

QResourcePixmap* QResourceManager::buttonImage(const QString& id) const
{
    return mTables[ButtonImage].value(id, nullptr);
}

QPixmap* QResourceManager::buttonPixmap(const QString& id) const
{
    QResourcePixmap* record = buttonImage(id);
    return record ? record->pixmap() : nullptr;
}

QResourcePixmap* QResourceManager::borderImage(const QString& id) const
{
    return mTables[BorderImage].value(id, nullptr);
}

QMovie* QResourceManager::movie(const QString& id) const
{
    return mMovies.value(id, nullptr);
}

QStringList QResourceManager::ids(ResourceType type) const
{
    // Movie has to be told apart first, as mTables has no entry for it. Ids with "@2x" are not
    // listed when loading attached them to a 1x resource.
    QStringList out = type == Movie ? QStringList(mMovies.keys()) : QStringList(mTables[type].keys());
    out.sort();
    return out;
}

void SkinXmlWriter::addResource(const QString& id, const QString& typeId, const QByteArray& data,
                                int orientation, int imageCount)
{
    mResources.push_back({id, typeId, data, orientation, imageCount});
}

// Writes the layout that loadXml() expects: HEADER comes first even when it is empty, and DATA is
// the first child of its resource.
QByteArray SkinXmlWriter::toXml() const
{
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("SKIN"));
    xml.writeStartElement(QStringLiteral("HEADER"));
    // The mask removes the alpha byte that rgb() puts on top: white is 0xFFFFFFFF and is written
    // as 16777215. Without a valid colour the element is left out, and the loaded skin then has an
    // invalid background colour.
    if (mBackground.isValid())
        xml.writeTextElement(QStringLiteral("BACKGROUND_COLOR"),
                             QString::number(mBackground.rgb() & 0xFFFFFF));
    xml.writeEndElement();
    for (const Resource& r : mResources)
    {
        xml.writeStartElement(QStringLiteral("IMAGE_RESOURCE_FILE"));
        xml.writeAttribute(QStringLiteral("RESOURCE_ID"), r.id);
        xml.writeAttribute(QStringLiteral("TYPE_ID"), r.typeId);
        // Counts the bytes of the image file, not the hexadecimal digits, of which there are twice
        // as many. loadXml() does not read it.
        xml.writeAttribute(QStringLiteral("SIZE"), QString::number(r.data.size()));
        xml.writeAttribute(QStringLiteral("ORIENTATION"), QString::number(r.orientation));
        xml.writeAttribute(QStringLiteral("IMAGE_COUNT"), QString::number(r.imageCount));
        xml.writeTextElement(QStringLiteral("DATA"), QString::fromLatin1(r.data.toHex().toUpper()));
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

