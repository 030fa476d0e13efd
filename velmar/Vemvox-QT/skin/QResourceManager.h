#pragma once

#include "velmar/Vemvox-QT/shell/HiDpiPictures.h"

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QMovie;
class QPainter;

// One image of a skin: a strip of `imageCount` frames, side by side
// (orientation 0) or stacked top to bottom (any other orientation). Made from
// the image file, it is decoded when its picture is first asked for: a skin
// holds pictures of every window and state, and most of them are never shown
// in a session (decoded, the default skin's are about 4 MiB).
class QResourcePixmap
{
public:
    QResourcePixmap(int imageCount, int orientation, const QPixmap& pixmap);
    // `encoded`: the image file, whose header said `size`.
    QResourcePixmap(int imageCount, int orientation, QByteArray encoded, QSize size);
    ~QResourcePixmap();
    QResourcePixmap(const QResourcePixmap&) = delete;
    QResourcePixmap& operator=(const QResourcePixmap&) = delete;

    int imageCount() const { return mImageCount; }
    int orientation() const { return mOrientation; }
    QPixmap* pixmap();
    const QPixmap* pixmap() const;
    // Whether the picture has been decoded (tests).
    bool isDecoded() const { return mEncoded.isEmpty(); }
    // Whether the 2x drawing has been decoded, or there is none (tests).
    bool isHiDpiDecoded() const { return mHiDpiEncoded.isEmpty() && !mFetchHiDpi; }
    // Whether the 2x drawing's file is still to be read from the archive (tests).
    bool isHiDpiInArchive() const { return bool(mFetchHiDpi); }

    // Size of one frame; 0 without a picture.
    int frameWidth() const;
    int frameHeight() const;

    // The same picture drawn at twice the density (device pixel ratio 2), or
    // null when the skin has none. pixmap() stays the 1x picture: every size
    // and piece of a skin is counted in its pixels.
    const QPixmap* hiDpiPixmap() const;
    // The 2x drawing's image file; it must be exactly twice the 1x picture.
    void setHiDpiEncoded(QByteArray encoded)
    {
        mHiDpiEncoded = std::move(encoded);
        mFetchHiDpi = nullptr;
    }
    // The 2x drawing is in the skin's archive: `fetch` reads it (and those of
    // the other pictures) when the 2x picture is first asked for.
    void setHiDpiInArchive(std::function<void()> fetch) { mFetchHiDpi = std::move(fetch); }

private:
    void decode() const;

    int mImageCount; // always >= 1
    int mOrientation;
    QSize mSize; // of the whole strip, before it is decoded
    mutable QByteArray mEncoded; // emptied once decoded
    mutable QPixmap mPixmap;
    // The 2x drawing's file, decoded when a screen of a higher ratio first
    // draws the picture (at 100 % never: decoded it is four times the 1x).
    mutable QByteArray mHiDpiEncoded;
    mutable std::function<void()> mFetchHiDpi;
    mutable QPixmap mHiDpi;
    mutable qint64 mHiDpiKey = 0; // the 1x picture's, while it is made known
};

// A loaded skin: every image of a skin XML, each decoded on first use, looked
// up by resource id. The skin XML is one member of a packed archive (QZlibDir):
//
//   <anything>
//     <HEADER><BACKGROUND_COLOR>16777215</BACKGROUND_COLOR></HEADER>   (first child)
//     <IMAGE_RESOURCE_FILE RESOURCE_ID="id" TYPE_ID="tIMG" ORIENTATION="0"
//                          IMAGE_COUNT="1" SIZE="n"><DATA>89504E47...</DATA>
//     </IMAGE_RESOURCE_FILE> ...
//
// TYPE_ID picks the table: "tIMG" images, "tIBN" button strips, "tIBR" window
// border pieces, "tMOV" animations. With two resources of one type and id the
// later one is found. Returned pointers are owned by the manager and stay valid
// until it goes. GUI thread only.
//
// A picture may come twice: "id" at 1x and "id@2x", the same picture at twice
// the density (exactly twice the size). The 2x one is no resource of its own: it
// rides on the 1x record (QResourcePixmap::hiDpiPixmap) and is what
// drawSkinPixmap() and skinPixmapFor() use on screens of a higher pixel ratio.
// An animation's "id@2x" is made a QMovie only when skinMovieFor() first asks
// for it at such a ratio.
class QResourceManager : public QObject
{
public:
    enum ResourceType
    {
        Image,
        ButtonImage,
        BorderImage,
        Movie
    };

    // Loads the skin. A missing archive gives an empty manager; a damaged
    // archive, a missing XML member or XML that does not parse give an empty (or
    // partly filled) manager and a logged error. Never throws.
    QResourceManager(const QString& archivePath, const QString& xmlMember);
    ~QResourceManager() override;

    // A manager over skin XML held in memory (tests, the drawing tool).
    static std::unique_ptr<QResourceManager> fromXml(const QByteArray& xml);

    // True when the XML member was read and its root element parsed.
    bool isLoaded() const { return mLoaded; }
    // Why it is not loaded (empty when it is).
    QString errorText() const { return mErrorText; }
    QString archivePath() const { return mArchivePath; }

    QResourcePixmap* image(const QString& id) const;
    QPixmap* pixmap(const QString& id) const;
    QResourcePixmap* buttonImage(const QString& id) const;
    QPixmap* buttonPixmap(const QString& id) const;
    QResourcePixmap* borderImage(const QString& id) const;
    QMovie* movie(const QString& id) const;
    // Whether the 2x movie of `id` has been made (tests): it is when the 1x
    // movie is first drawn at a ratio above 1 (skinMovieFor()), never at 100 %.
    bool isHiDpiMovieLoaded(const QString& id) const { return mHiDpiMoviesMade.contains(id); }
    // Invalid when the skin names none.
    QColor backgroundColor() const { return mBackgroundColor; }

    // The ids of one table, sorted.
    QStringList ids(ResourceType type) const;

private:
    QResourceManager();
    // `hiDpiInArchive`: the "@2x" drawings' files are left in the archive
    // until a 2x picture is first asked for (fetchHiDpi).
    void loadXml(const QByteArray& xml, bool hiDpiInArchive = false);
    void fetchHiDpi(int wantedTable, const QString& wantedId);
    void addImage(ResourceType type, const QString& id, int count, int orientation,
                  const QByteArray& bytes);
    void addMovie(const QString& id, const QByteArray& bytes);
    void pairHiDpi(ResourceType type, const QString& id, const QByteArray& bytes);
    QMovie* makeHiDpiMovie(const QString& id);

    QHash<QString, QResourcePixmap*> mTables[3];
    QHash<QString, QMovie*> mMovies;
    // Owners of everything inserted, replaced entries included.
    std::vector<std::unique_ptr<QResourcePixmap>> mPixmaps;
    std::vector<std::unique_ptr<QMovie>> mMovieObjects;
    // The files of "id@2x" movies until they are made, and the ids made.
    QHash<QString, QByteArray> mHiDpiMovieFiles;
    // 2x animations whose files are still in the archive (fetchHiDpi).
    QSet<QString> mHiDpiMoviesInArchive;
    QSet<QString> mHiDpiMoviesMade;
    // The 1x pictures this manager made known to skinPixmapFor().
    QColor mBackgroundColor;
    QString mArchivePath;
    QString mXmlMember;
    QString mErrorText;
    bool mLoaded = false;
};

// Writes skin XML (the drawing tool and the tests).
class SkinXmlWriter
{
public:
    void setBackgroundColor(const QColor& color) { mBackground = color; }
    // `typeId` is "tIMG", "tIBN", "tIBR" or "tMOV"; `data` the image file.
    void addResource(const QString& id, const QString& typeId, const QByteArray& data,
                     int orientation = 0, int imageCount = 1);
    QByteArray toXml() const;

private:
    struct Resource
    {
        QString id;
        QString typeId;
        QByteArray data;
        int orientation;
        int imageCount;
    };
    QColor mBackground;
    std::vector<Resource> mResources;
};

// Hexadecimal text (pairs of digits, high nibble first) into bytes. An odd last
// digit is ignored. False when any other character occurs.
bool decodeSkinHex(const QByteArray& text, QByteArray& out);
