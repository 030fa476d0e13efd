/*
 * Draws a skinned background into a pixmap cache and copies that cache to the panel at paint time.
 * The setters for pieces and colour store their values and call rebuild() at once; paintEvent()
 * calls it again when the panel's size or pixel ratio no longer matches the cache. rebuild() picks
 * the strip or the frame builder from the mode, then lets listeners draw on the result. The pieces
 * are held as plain pointers, so they must stay alive while set here: a later resize reads them
 * again.
 */
#include "velmar/Vemvox-QT/widgets/QImagePanel.h"

#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QPainter>

#include <algorithm>
#include <QtMath>

namespace {

bool usable(const QPixmap* p)
{
    return p && !p->isNull();
}

// A missing piece counts as zero wide, so the piece next to it reaches the panel's edge.
int widthOf(const QPixmap* p)
{
    return usable(p) ? p->width() : 0;
}

int heightOf(const QPixmap* p)
{
    return usable(p) ? p->height() : 0;
}

void tile(QPainter& painter, const QPixmap* piece, const QRect& r)
{
    // A QRect made from two corner points includes both, so corners that cross give an invalid
    // rectangle. That is how a piece is left out when the panel has no room for it.
    if (usable(piece) && r.isValid())
        drawSkinTiledPixmap(painter, r, *piece);
}

void scale(QPainter& painter, const QPixmap* piece, const QRect& r)
{
    if (usable(piece) && r.isValid())
        drawSkinPixmap(painter, r, *piece);
}

} // namespace

QImagePanel::QImagePanel(QWidget* parent, const char* name, Qt::WindowFlags flags)
    : QPanel(parent, name, flags)
{
    setMouseTracking(true);
}

void QImagePanel::stopErasing()
{
    // Qt would otherwise fill the panel with the palette colour before each paint, beneath a cache
    // that covers it anyway.
    setAutoFillBackground(false);
}

void QImagePanel::setBackgroundImages(QPixmap* left, QPixmap* right, QPixmap* middle,
                                      int arrangement)
{
    mLeftPiece = left;
    mRightPiece = right;
    mMiddlePiece = middle;
    mArrangement = arrangement;
    // With all three null the mode stays as it was.
    if (left || right || middle)
    {
        mImageMode = ThreePiece;
        stopErasing();
    }
    rebuild(width(), height());
    update();
}

void QImagePanel::setFrameImages(QPixmap* topLeft, QPixmap* bottomLeft, QPixmap* topRight,
                                 QPixmap* bottomRight, QPixmap* leftEdge, QPixmap* rightEdge,
                                 QPixmap* topEdge, QPixmap* bottomEdge, const QColor& fillColor)
{
    mTopLeft = topLeft;
    mBottomLeft = bottomLeft;
    mTopRight = topRight;
    mBottomRight = bottomRight;
    mLeftEdge = leftEdge;
    mRightEdge = rightEdge;
    mTopEdge = topEdge;
    mBottomEdge = bottomEdge;
    mFillColor = fillColor;
    mImageMode = NinePiece;
    stopErasing();
    rebuild(width(), height());
    update();
}

void QImagePanel::setImageMode(int mode)
{
    if (mode == ThreePiece)
    {
        if (mLeftPiece)
            mImageMode = mode;
    }
    else if (mode == NinePiece)
    {
        if (mTopLeft)
            mImageMode = mode;
    }
    else
    {
        mImageMode = mode;
    }
    update();
}

void QImagePanel::setPaletteBackgroundColor(const QColor& color)
{
    QPalette p = palette();
    p.setColor(QPalette::Window, color);
    setPalette(p);
    // buildThreePiece() paints the window colour into the cache, so a new colour needs a new
    // build.
    rebuild(width(), height());
    update();
}

void QImagePanel::rebuild(int w, int h)
{
    const bool three = mImageMode == ThreePiece && mLeftPiece;
    const bool nine = mImageMode == NinePiece && mTopLeft;
    // Without a mode and its leading piece, the cache, its size and the build count stay
    // untouched.
    if (!three && !nine)
        return;
    // Recorded before the check for an empty size, so that an empty panel does not count as out of
    // date at every paint.
    mCacheSize = QSize(w, h);
    ++mBuildCount;
    if (w <= 0 || h <= 0)
    {
        mCache = QPixmap();
        return;
    }
    // At the screen's pixel ratio: a cache of logical pixels would be blown
    // up, blurred, on a 200 % screen.
    const qreal ratio = std::max<qreal>(1.0, devicePixelRatioF());
    // Rounded up so that a fractional ratio still covers the last row and column: 101 logical
    // pixels at 1.25 come to 126.25, so 127 are made.
    mCache = QPixmap(qCeil(w * ratio), qCeil(h * ratio));
    mCache.setDevicePixelRatio(ratio);
    QPainter painter(&mCache);
    if (three)
        buildThreePiece(painter, w, h);
    else
        buildNinePiece(painter, w, h);
    // The painter is still open on the cache, so what a slot draws stays until the next build. The
    // painter is a local, so slots must run directly and must not keep the pointer.
    emit onPaintBackground(&painter);
}

void QImagePanel::buildThreePiece(QPainter& painter, int w, int h)
{
    // A new QPixmap starts with undefined content, so the whole area is filled before any piece
    // goes on top.
    painter.fillRect(0, 0, w, h, palette().color(QPalette::Window));
    if (mArrangement == 1)
    {
        // Stacked: the first piece at the top, the second at the bottom.
        const int top = heightOf(mLeftPiece);
        const int bottomStart = usable(mRightPiece) ? h - mRightPiece->height() : h;
        tile(painter, mLeftPiece, QRect(QPoint(0, 0), QPoint(w - 1, top - 1)));
        tile(painter, mRightPiece, QRect(QPoint(0, bottomStart), QPoint(w - 1, h - 1)));
        tile(painter, mMiddlePiece, QRect(QPoint(0, top), QPoint(w - 1, bottomStart - 1)));
        return;
    }
    const int left = widthOf(mLeftPiece);
    // With w = 100, a left piece 10 wide and a right piece 15 wide, rightStart is 85: left covers
    // x 0 to 9, the middle 10 to 84 and right 85 to 99.
    const int rightStart = usable(mRightPiece) ? w - mRightPiece->width() : w;
    tile(painter, mLeftPiece, QRect(QPoint(0, 0), QPoint(left - 1, h - 1)));
    tile(painter, mRightPiece, QRect(QPoint(rightStart, 0), QPoint(w - 1, h - 1)));
    tile(painter, mMiddlePiece, QRect(QPoint(left, 0), QPoint(rightStart - 1, h - 1)));
}

void QImagePanel::buildNinePiece(QPainter& painter, int w, int h)
{
    painter.fillRect(0, 0, w, h, mFillColor);
    if (usable(mTopLeft))
        drawSkinPixmap(painter, QPointF(0, 0), *mTopLeft);
    if (usable(mBottomLeft))
        drawSkinPixmap(painter, QPointF(0, h - mBottomLeft->height()), *mBottomLeft);
    if (usable(mTopRight))
        drawSkinPixmap(painter, QPointF(w - mTopRight->width(), 0), *mTopRight);
    if (usable(mBottomRight))
        drawSkinPixmap(painter, QPointF(w - mBottomRight->width(), h - mBottomRight->height()), *mBottomRight);
    // The edge fills what the two corners leave: with h = 100 and corners 12 and 8 high it runs
    // from y = 12 to 91.
    scale(painter, mLeftEdge,
          QRect(QPoint(0, heightOf(mTopLeft)),
                QPoint(widthOf(mLeftEdge) - 1, h - 1 - heightOf(mBottomLeft))));
    scale(painter, mRightEdge,
          QRect(QPoint(w - widthOf(mRightEdge), heightOf(mTopRight)),
                QPoint(w - 1, h - 1 - heightOf(mBottomRight))));
    scale(painter, mTopEdge,
          QRect(QPoint(widthOf(mBottomLeft), 0),
                QPoint(w - 1 - widthOf(mTopRight), heightOf(mTopEdge) - 1)));
    scale(painter, mBottomEdge,
          QRect(QPoint(widthOf(mBottomLeft), h - heightOf(mBottomEdge)),
                QPoint(w - 1 - widthOf(mTopRight), h - 1)));
}

void QImagePanel::paintEvent(QPaintEvent*)
{
    // A null cache, kept for an empty panel, has no ratio worth comparing, so only a size change
    // renews it.
    if (size() != mCacheSize || (!mCache.isNull() && mCache.devicePixelRatio() != std::max<qreal>(1.0, devicePixelRatioF())))
        rebuild(width(), height());
    QPainter painter(this);
    if (!mCache.isNull() && mImageMode != NoImage)
        painter.drawPixmap(0, 0, mCache);
    // Owners draw after the cache and so on top of it, the signal's slots first and the hook last.
    if (mCustomPaint)
    {
        emit onPaint(&painter, rect());
        paintHook(this, &painter);
    }
}
