#pragma once

class QPainter;
class QRect;

// A widget that draws its whole face in one call: paintEvent hands it a painter
// on the (double-buffered) widget and its own rectangle, and tests can call it
// on any painter.
class QCustomDrawWidget
{
public:
    virtual ~QCustomDrawWidget() = default;
    virtual void draw(QPainter* painter, const QRect& rect) = 0;
};
