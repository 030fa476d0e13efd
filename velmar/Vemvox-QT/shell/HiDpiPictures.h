#pragma once

#include <QPixmap>
#include <QPointF>
#include <QRect>
#include <QRectF>

#include <functional>

class QMovie;
class QPainter;

// Pictures on screens of a higher pixel ratio. A loaded skin makes the 2x
// drawing of each of its 1x pictures known here (QResourceManager). Callers
// keep sizing and cutting pictures in their 1x pixels; these put the 2x
// drawing in their place where the pixels have a ratio above 1 and the picture
// (or an unchanged copy of it) has one. Anything else is drawn as it is. GUI
// thread only.
//
// The pixel ratio of the pixels `painter` paints.
qreal skinPaintRatio(const QPainter& painter);
// The 2x drawing of `pixmap` for a device of `ratio`, or `pixmap` itself.
const QPixmap& skinPixmapFor(const QPixmap& pixmap, qreal ratio);
// `pixmap` of a label or an icon: its 2x drawing (pixel ratio 2, same logical
// size) when the screens of the program have a higher ratio.
QPixmap skinPixmapForScreens(const QPixmap& pixmap);
// The piece `source` (1x pixels) of `pixmap` into `target`.
void drawSkinPixmap(QPainter& painter, const QRectF& target, const QPixmap& pixmap, const QRectF& source);
// The whole of `pixmap`, stretched to `target`.
void drawSkinPixmap(QPainter& painter, const QRectF& target, const QPixmap& pixmap);
// The whole of `pixmap` at its size, its top left at `at`.
void drawSkinPixmap(QPainter& painter, const QPointF& at, const QPixmap& pixmap);
// `pixmap` tiled over `target`, starting `offset` (1x pixels) into it.
void drawSkinTiledPixmap(QPainter& painter, const QRectF& target, const QPixmap& pixmap,
                         const QPointF& offset = QPointF());
// The piece `source` (1x pixels) of `pixmap` as a picture of its own, at the
// density of `ratio` (a 2x piece keeps the skin's 2x pixels). For drawing now.
QPixmap skinPixmapPiece(const QPixmap& pixmap, const QRect& source, qreal ratio);
// The piece `source` of `pixmap` as a 1x picture to keep (the frames a widget
// cuts once from a strip): the same piece of the 2x drawing goes with it.
QPixmap skinPixmapCopy(const QPixmap& pixmap, const QRect& source);

// Makes `hiDpi` (device pixel ratio 2, twice the size) the 2x drawing of the
// picture `pixmap` and of its unchanged copies; forgetHiDpiPicture() ends it.
void setHiDpiPicture(const QPixmap& pixmap, const QPixmap& hiDpi);
// The same, the 2x drawing made by `make` when first drawn (a null picture:
// there is none).
void setLazyHiDpiPicture(const QPixmap& pixmap, std::function<QPixmap()> make);
void forgetHiDpiPicture(qint64 cacheKey);

// Animations likewise: a skin makes the 2x movie of each of its 1x movies
// known here, made when first wanted at a ratio above 1. The 1x movie stays
// the clock (state, speed, frame number) of whoever plays it; the 2x one only
// lends its frames.
void setLazyHiDpiMovie(const QMovie* movie, std::function<QMovie*()> make);
void forgetHiDpiMovie(const QMovie* movie);
// The 2x movie of `movie` for pixels of `ratio`: null at a ratio of 1, for
// movies without one, or when it could not be made.
QMovie* skinMovieFor(const QMovie* movie, qreal ratio);
// The frame `movie` shows, taken from `hiDpi` (a 2x movie of the same frames)
// at pixel ratio 2 and the 1x frame's logical size; without `hiDpi`, or when
// it has no such frame, the 1x frame.
QPixmap skinMovieFrame(const QMovie& movie, QMovie* hiDpi);
