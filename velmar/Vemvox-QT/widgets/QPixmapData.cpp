/*
 * Cuts frames out of its own copy of a strip and paints them through the skin helpers. The
 * constructor fixes the grid and the frame size once, and frameRect turns an index into a source
 * rectangle for the single-frame and tiled paths; an empty rectangle tells them to draw nothing.
 * Scaling bypasses the grid and uses the whole pixmap.
 */
#include "velmar/Vemvox-QT/widgets/QPixmapData.h"

#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QPainter>
#include <QRect>

QPixmapData::QPixmapData(const QPixmap* pixmap, int orientation, int count)
{
    if (count > 0)
    {
        if (orientation != 0)
            mRows = count;
        else
            mColumns = count;
    }
    mFrameCount = mColumns * mRows;
    if (pixmap && !pixmap->isNull())
    {
        mPixmap = *pixmap;
        if (count > 0)
        {
            // Integer division drops leftover pixels: a strip 100 wide with 3 columns gives frames
            // 33 wide, and the last pixel column is unused.
            mFrameWidth = mPixmap.width() / mColumns;
            mFrameHeight = mPixmap.height() / mRows;
        }
    }
}

QRect QPixmapData::frameRect(int index) const
{
    if (index < 0 || mPixmap.isNull() || mFrameWidth <= 0 || mFrameHeight <= 0)
        return QRect();
    if (index == 3 && mFrameCount == 2)
        index = 1;
    // At least one of mColumns and mRows is 1, so its remainder is 0 and the other picks the
    // frame. Larger indexes wrap: with 4 rows, index 6 gives row 2.
    const int column = index % mColumns;
    const int row = index % mRows;
    return QRect(column * mFrameWidth, row * mFrameHeight, mFrameWidth, mFrameHeight);
}

void QPixmapData::drawFrame(QPainter* painter, int index, int x, int y) const
{
    const QRect source = frameRect(index);
    if (source.isEmpty())
        return;
    drawSkinPixmap(*painter, QRectF(x, y, source.width(), source.height()), mPixmap, source);
}

void QPixmapData::drawTiled(int index, QPainter* painter, const QRect& rect) const
{
    const QRect source = frameRect(index);
    if (source.isEmpty())
        return;
    QRect target = rect;
    if (target.width() == -1)
        target.setWidth(mFrameWidth);
    if (target.height() == -1)
        target.setHeight(mFrameHeight);
    if (target.isEmpty())
        return;
    painter->drawTiledPixmap(target, skinPixmapPiece(mPixmap, source, skinPaintRatio(*painter)));
}

void QPixmapData::drawScaled(QPainter* painter, int index, const QRect& rect) const
{
    if (index < 0 || mPixmap.isNull() || rect.isEmpty())
        return;
    drawSkinPixmap(*painter, rect, mPixmap);
}

void QPixmapData::drawPart(const QSkinData& part, QPainter* painter) const
{
    drawFrame(painter, part.frameIndex(), part.mX, part.mY);
}

void QPixmapData::drawPartTiled(const QSkinData& part, QPainter* painter) const
{
    drawTiled(part.frameIndex(), painter, QRect(part.mX, part.mY, part.mWidth, part.mHeight));
}
