#pragma once

#include <QColor>
#include <QFontMetrics>
#include <QPalette>
#include <QRect>
#include <QString>
#include <QStringList>

class QFont;
class QPainter;
class QPixmap;

// Painting helpers of the skinned widgets. Rectangles are QRects, whose right()
// and bottom() are inclusive edges.

// The text cut to fit `maxWidth` with "..." at the end. A text that fits is
// returned unchanged. `elided`, when given, tells whether it was cut.
QString elideText(const QFontMetrics& metrics, const QString& text, int maxWidth,
                  bool* elided = nullptr);

// Breaks the text into lines narrower than `width`, character by character. A
// text that fits is one line. A character wider than the line on its own gets a
// line of its own, so the walk always ends.
void splitTextToWidth(const QFontMetrics& metrics, int width, const QString& text,
                      QStringList& lines);
// The lines of splitTextToWidth joined by "\n".
QString wrapTextToWidth(const QFontMetrics& metrics, int width, const QString& text);

// Draws the text; bold draws it a second time one pixel to the right.
void drawBoldText(QPainter* painter, const QRect& rect, int flags, const QString& text,
                  bool bold);

// The label of a contact-list entry: white ground, optional icon, the text cut to
// fit with a selection box behind it (mode 1 filled, mode 2 filled and outlined)
// and a grey suffix after it. The painter's current font is used; the palette and
// font arguments are accepted for the callers' convenience only.
void paintItemLabel(QPainter* painter, const QPalette& palette, const QRect& r,
                    const QString& text, const QString& suffix, const QFont& font, int mode,
                    bool bold, int textX, int iconX, const QPixmap* icon,
                    const QColor& fillColor, const QColor& textColor);

// Fills the rectangle with pure green, then draws the left and right pieces at
// their widths and stretches the middle piece between them.
void drawThreePartPixmaps(const QPixmap& left, const QPixmap& right, const QPixmap& middle,
                          const QRect& rect, QPainter* painter);
// drawThreePartPixmaps over the whole target pixmap.
void drawThreePartBackground(const QPixmap& left, const QPixmap& right, const QPixmap& middle,
                             QPixmap& target);
