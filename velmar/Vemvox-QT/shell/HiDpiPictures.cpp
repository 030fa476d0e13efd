#include "velmar/Vemvox-QT/shell/HiDpiPictures.h"

#include <QGuiApplication>
#include <QHash>
#include <QMovie>
#include <QPaintEngine>
#include <QPainter>

namespace {

// 1x skin pictures (by cache key, which copies share) -> their 2x drawing.
QHash<qint64, QPixmap>& hiDpiPictures()
{
    static QHash<qint64, QPixmap> pictures;
    return pictures;
}

// Those whose 2x drawing is made when first wanted.
QHash<qint64, std::function<QPixmap()>>& lazyHiDpiPictures()
{
    static QHash<qint64, std::function<QPixmap()>> pictures;
    return pictures;
}

bool hasHiDpiPicture(qint64 key)
{
    return hiDpiPictures().contains(key) || lazyHiDpiPictures().contains(key);
}

// 1x skin movies -> the maker of their 2x movie, until it is first wanted;
// then -> the 2x movie (null: there is none).
QHash<const QMovie*, std::function<QMovie*()>>& lazyHiDpiMovies()
{
    static QHash<const QMovie*, std::function<QMovie*()>> movies;
    return movies;
}

QHash<const QMovie*, QMovie*>& hiDpiMovies()
{
    static QHash<const QMovie*, QMovie*> movies;
    return movies;
}

} // namespace

void setLazyHiDpiMovie(const QMovie* movie, std::function<QMovie*()> make)
{
    hiDpiMovies().remove(movie);
    lazyHiDpiMovies().insert(movie, std::move(make));
}

void forgetHiDpiMovie(const QMovie* movie)
{
    hiDpiMovies().remove(movie);
    lazyHiDpiMovies().remove(movie);
}

QMovie* skinMovieFor(const QMovie* movie, qreal ratio)
{
    if (ratio <= 1.0 || !movie)
        return nullptr;
    auto it = hiDpiMovies().find(movie);
    if (it == hiDpiMovies().end())
    {
        const auto lazy = lazyHiDpiMovies().find(movie);
        if (lazy == lazyHiDpiMovies().end())
            return nullptr;
        const std::function<QMovie*()> make = std::move(lazy.value());
        lazyHiDpiMovies().erase(lazy);
        it = hiDpiMovies().insert(movie, make ? make() : nullptr);
    }
    return it.value();
}

QPixmap skinMovieFrame(const QMovie& movie, QMovie* hiDpi)
{
    QPixmap frame = movie.currentPixmap();
    if (!hiDpi || frame.isNull())
        return frame;
    const int number = movie.currentFrameNumber();
    if (hiDpi->currentFrameNumber() != number && !hiDpi->jumpToFrame(number))
        return frame;
    QPixmap hi = hiDpi->currentPixmap();
    // A 2x movie of other frames than the 1x one is not put in its place.
    if (hi.size() != frame.size() * 2)
        return frame;
    hi.setDevicePixelRatio(2.0);
    return hi;
}

void setHiDpiPicture(const QPixmap& pixmap, const QPixmap& hiDpi)
{
    lazyHiDpiPictures().remove(pixmap.cacheKey());
    hiDpiPictures().insert(pixmap.cacheKey(), hiDpi);
}

void setLazyHiDpiPicture(const QPixmap& pixmap, std::function<QPixmap()> make)
{
    hiDpiPictures().remove(pixmap.cacheKey());
    lazyHiDpiPictures().insert(pixmap.cacheKey(), std::move(make));
}

void forgetHiDpiPicture(qint64 cacheKey)
{
    hiDpiPictures().remove(cacheKey);
    lazyHiDpiPictures().remove(cacheKey);
}

qreal skinPaintRatio(const QPainter& painter)
{
    // The engine's device is where the pixels land: a widget rendered into a
    // picture of ratio 2 paints there, while device() names the widget.
    if (const QPaintEngine* engine = painter.paintEngine(); engine && engine->paintDevice())
        return engine->paintDevice()->devicePixelRatio();
    const QPaintDevice* device = painter.device();
    return device ? device->devicePixelRatio() : 1.0;
}

const QPixmap& skinPixmapFor(const QPixmap& pixmap, qreal ratio)
{
    if (ratio <= 1.0 || pixmap.isNull() || pixmap.devicePixelRatio() != 1.0)
        return pixmap;
    auto& pictures = hiDpiPictures();
    const qint64 key = pixmap.cacheKey();
    auto it = pictures.find(key);
    if (it == pictures.end())
    {
        const auto lazy = lazyHiDpiPictures().find(key);
        if (lazy == lazyHiDpiPictures().end())
            return pixmap;
        const std::function<QPixmap()> make = std::move(lazy.value());
        lazyHiDpiPictures().erase(lazy);
        const QPixmap made = make();
        if (made.isNull() || made.devicePixelRatio() != 2.0)
            return pixmap;
        it = pictures.insert(key, made);
    }
    return it.value();
}

QPixmap skinPixmapForScreens(const QPixmap& pixmap)
{
    return skinPixmapFor(pixmap, qGuiApp ? qGuiApp->devicePixelRatio() : 1.0);
}

void drawSkinPixmap(QPainter& painter, const QRectF& target, const QPixmap& pixmap, const QRectF& source)
{
    const QPixmap& picture = skinPixmapFor(pixmap, skinPaintRatio(painter));
    const qreal f = picture.devicePixelRatio() / pixmap.devicePixelRatio();
    painter.drawPixmap(target, picture, QRectF(source.topLeft() * f, source.size() * f));
}

void drawSkinPixmap(QPainter& painter, const QRectF& target, const QPixmap& pixmap)
{
    const QPixmap& picture = skinPixmapFor(pixmap, skinPaintRatio(painter));
    painter.drawPixmap(target, picture, QRectF(picture.rect()));
}

void drawSkinPixmap(QPainter& painter, const QPointF& at, const QPixmap& pixmap)
{
    painter.drawPixmap(at, skinPixmapFor(pixmap, skinPaintRatio(painter)));
}

void drawSkinTiledPixmap(QPainter& painter, const QRectF& target, const QPixmap& pixmap, const QPointF& offset)
{
    // Qt tiles a picture of ratio 2 at its logical size, the offset in
    // logical pixels too.
    painter.drawTiledPixmap(target, skinPixmapFor(pixmap, skinPaintRatio(painter)), offset);
}

QPixmap skinPixmapPiece(const QPixmap& pixmap, const QRect& source, qreal ratio)
{
    const QPixmap& picture = skinPixmapFor(pixmap, ratio);
    const qreal f = picture.devicePixelRatio() / pixmap.devicePixelRatio();
    if (f == 1.0)
        return pixmap.copy(source);
    QPixmap piece = picture.copy(QRect((QPointF(source.topLeft()) * f).toPoint(), (QSizeF(source.size()) * f).toSize()));
    piece.setDevicePixelRatio(picture.devicePixelRatio());
    return piece;
}

QPixmap skinPixmapCopy(const QPixmap& pixmap, const QRect& source)
{
    QPixmap piece = pixmap.copy(source);
    // The piece's 2x drawing is cut when it is first drawn at 2x: at 100 %
    // the skin's 2x pictures are never decoded.
    if (!piece.isNull() && pixmap.devicePixelRatio() == 1.0 && hasHiDpiPicture(pixmap.cacheKey()))
        lazyHiDpiPictures().insert(piece.cacheKey(),
                                   [pixmap, source] { return skinPixmapPiece(pixmap, source, 2.0); });
    return piece;
}
