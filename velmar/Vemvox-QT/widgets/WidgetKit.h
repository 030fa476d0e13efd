#pragma once

#include <QColor>
#include <QComboBox>
#include <QString>

class QFocusEvent;
class QPainter;
class QWidget;

// Small pieces of the widget kit: the record of one skinned frame part, the
// combo box that reports focus, font helpers for widget trees and shadowed text.

// One part of a skinned window frame (a caption button, an edge piece): where
// it is drawn and which frame of its strip. The frame sets the members
// directly and draws the part with QPixmapData::drawPart / drawPartTiled.
class QSkinData
{
public:
    enum DrawMode
    {
        DrawFrame = 0, // one frame at (mX, mY)
        DrawTiled = 1  // the frame tiled over (mX, mY, mWidth, mHeight)
    };

    // The frame to draw: the state while enabled, the disabled frame (3) otherwise.
    int frameIndex() const { return mEnabled ? mState : 3; }

    int mState = 0;
    int mDrawMode = DrawFrame;
    bool mEnabled = true;
    int mX = 0;
    int mY = 0;
    // -1 stands for the frame's own width or height.
    int mWidth = -1;
    int mHeight = -1;
};

// A combo box that tells its owner when it gains or loses the focus (after its
// own handling).
class QComboBoxEx : public QComboBox
{
    Q_OBJECT
public:
    explicit QComboBoxEx(QWidget* parent = nullptr, const char* name = nullptr);

signals:
    void onFocus(QFocusEvent* event);
    void onFocusOut(QFocusEvent* event);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// The widget's font with that pixel size.
void setFontPixelSize(QWidget* widget, int pixels);
// setFontPixelSize on every widget below `widget` (children, theirs ...); the
// widget itself keeps its font.
void setChildrenFontPixelSize(QWidget* widget, int pixels);
// The widget's font with that point size; nothing for a null widget.
void setFontPointSize(QWidget* widget, int points);
// Every pop-up menu below the window gets the font of that family (the current
// family when empty) and point size.
void setPopupMenusFont(QWidget* window, const QString& family, int points);

// Text at the baseline point (x, y); with `shadow`, first one pixel right and
// down in the shadow colour.
void drawShadowText(int x, int y, const QString& text, QPainter* painter, const QColor& color,
                    const QColor& shadowColor, bool shadow);
