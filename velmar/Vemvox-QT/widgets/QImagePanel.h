#pragma once

#include "velmar/Vemvox-QT/skin/QPanel.h"

#include <QPixmap>

// A QPanel with a skinned background: a three-piece strip (left end, tiled
// middle, right end) or a nine-piece frame (corners, scaled edges and a fill
// colour). The background is rendered once per size into a cache and shown at
// every paint; children that do not fill their own background show it. Owners
// can draw onto the cached background (onPaintBackground) or over the panel
// (QPanel's paint hooks). GUI thread only.
class QImagePanel : public QPanel
{
    Q_OBJECT
public:
    enum ImageMode
    {
        NoImage = 0,
        ThreePiece = 1,
        NinePiece = 2
    };

    explicit QImagePanel(QWidget* parent = nullptr, const char* name = nullptr,
                         Qt::WindowFlags flags = Qt::WindowFlags());

    // The pieces stay the caller's. `arrangement` 0 puts them side by side, 1
    // stacks them top to bottom (left = top piece, right = bottom piece).
    void setBackgroundImages(QPixmap* left, QPixmap* right, QPixmap* middle, int arrangement = 0);
    void setFrameImages(QPixmap* topLeft, QPixmap* bottomLeft, QPixmap* topRight,
                        QPixmap* bottomRight, QPixmap* leftEdge, QPixmap* rightEdge,
                        QPixmap* topEdge, QPixmap* bottomEdge, const QColor& fillColor);
    // 1 only with a left piece, 2 only with a top-left corner; other values as given.
    void setImageMode(int mode);
    int imageMode() const { return mImageMode; }

    void setPaletteBackgroundColor(const QColor& color);
    void setBackgroundColor(const QColor& color) { setPaletteBackgroundColor(color); }

    // The cached background and the size it was built for (-1, -1 before the
    // first build).
    const QPixmap& cache() const { return mCache; }
    QSize cacheSize() const { return mCacheSize; }
    // How often the background was built (tests).
    int buildCount() const { return mBuildCount; }

signals:
    void onPaintBackground(QPainter* painter);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild(int w, int h);
    void buildThreePiece(QPainter& painter, int w, int h);
    void buildNinePiece(QPainter& painter, int w, int h);
    void stopErasing();

    QPixmap* mLeftPiece = nullptr;
    QPixmap* mRightPiece = nullptr;
    QPixmap* mMiddlePiece = nullptr;
    QPixmap* mTopLeft = nullptr;
    QPixmap* mBottomLeft = nullptr;
    QPixmap* mTopRight = nullptr;
    QPixmap* mBottomRight = nullptr;
    QPixmap* mLeftEdge = nullptr;
    QPixmap* mRightEdge = nullptr;
    QPixmap* mTopEdge = nullptr;
    QPixmap* mBottomEdge = nullptr;
    QColor mFillColor;
    QPixmap mCache;
    QSize mCacheSize{-1, -1};
    int mArrangement = 0;
    int mImageMode = NoImage;
    int mBuildCount = 0;
};
