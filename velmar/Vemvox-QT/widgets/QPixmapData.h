#pragma once

#include <QPixmap>

class QPainter;
class QRect;
class QSkinData;

// Draws from a private copy of a frame strip: one frame at a point, one frame
// tiled over a rectangle, or the whole strip scaled. The menu bar and the
// skinned window frame draw their pieces with it. GUI thread only.
class QPixmapData
{
public:
    // `orientation` non-zero: `count` frames stacked top to bottom; zero: side
    // by side. A count of 0 or less leaves the frame size 0 (nothing is drawn).
    QPixmapData(const QPixmap* pixmap, int orientation, int count);

    // Frame `index` at (x, y). Nothing for a negative index; index 3 (disabled)
    // of a two-frame strip draws frame 1.
    void drawFrame(QPainter* painter, int index, int x, int y) const;
    // Frame `index` tiled over the rectangle; a width or height of -1 stands for
    // the frame's own.
    void drawTiled(int index, QPainter* painter, const QRect& rect) const;
    // The whole pixmap scaled into the rectangle (index >= 0).
    void drawScaled(QPainter* painter, int index, const QRect& rect) const;
    void drawPart(const QSkinData& part, QPainter* painter) const;
    void drawPartTiled(const QSkinData& part, QPainter* painter) const;

    const QPixmap& pixmap() const { return mPixmap; }
    int columns() const { return mColumns; }
    int rows() const { return mRows; }
    int frameCount() const { return mFrameCount; }
    int frameWidth() const { return mFrameWidth; }
    int frameHeight() const { return mFrameHeight; }
    // The source rectangle of a frame index (after the two-frame rule); empty
    // when nothing would be drawn.
    QRect frameRect(int index) const;

private:
    QPixmap mPixmap;
    int mColumns = 1;
    int mRows = 1;
    int mFrameCount = 1;
    int mFrameWidth = 0;
    int mFrameHeight = 0;
};
