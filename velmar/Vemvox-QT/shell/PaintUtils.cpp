/*
 * Measures, cuts and draws text, and paints three-part pictures, for the skinned widgets.
 * paintItemLabel joins most of the text helpers: it works out the room that icon and suffix leave,
 * has elideText cut the label to it, sizes the selection box from the cut text and draws through
 * drawBoldText. Text is walked in steps of unitLength, so neither a cut nor a line break can split
 * a surrogate pair. Nothing is kept between calls, but paintItemLabel changes the caller's painter
 * and does not restore it.
 */
#include "velmar/Vemvox-QT/shell/PaintUtils.h"

#include "velmar/Vemvox-QT/shell/HiDpiPictures.h"

#include <QPainter>
#include <QPixmap>

namespace {

const QLatin1String kEllipsis("...");

// Length of the character at i: a surrogate pair is measured and moved as one.
int unitLength(const QString& text, int i)
{
    // Needs i inside the text. A lone surrogate, or a high one at the very end, counts as 1, so a
    // walk over malformed text still moves on.
    if (i + 1 < text.size() && text.at(i).isHighSurrogate() && text.at(i + 1).isLowSurrogate())
        return 2;
    return 1;
}

} // namespace

// Grows a prefix character by character and measures it together with the dots, since kerning can
// make the sum of single widths wrong. With 6 pixels for each character, seven letters (42) and a
// maxWidth of 36, "AB..." takes 30 and "ABC..." would take 36, so the result is "AB...".
QString elideText(const QFontMetrics& metrics, const QString& text, int maxWidth, bool* elided)
{
    if (elided)
        *elided = false;
    if (metrics.horizontalAdvance(text) <= maxWidth)
        return text;
    if (elided)
        *elided = true;
    QString prefix;
    int i = 0;
    while (i < text.size())
    {
        const int n = unitLength(text, i);
        // Equality stops the walk too: a cut text stays narrower than maxWidth, while an uncut one
        // may fill it exactly. If not even one character fits, the dots come back alone, however
        // wide they are.
        if (metrics.horizontalAdvance(prefix + text.mid(i, n) + kEllipsis) >= maxWidth)
            break;
        prefix += text.mid(i, n);
        i += n;
    }
    return prefix + kEllipsis;
}

void splitTextToWidth(const QFontMetrics& metrics, int width, const QString& text,
                      QStringList& lines)
{
    lines.clear();
    if (metrics.horizontalAdvance(text) <= width)
    {
        lines << text;
        return;
    }
    QString current;
    int i = 0;
    while (i < text.size())
    {
        while (i < text.size())
        {
            const int n = unitLength(text, i);
            // Stricter than the test for the whole text above. At 6 pixels a character and a width
            // of 18, "ABCDEFG" becomes AB, CD, EF and G, although "ABC" on its own would pass as
            // one line.
            if (metrics.horizontalAdvance(current + text.mid(i, n)) >= width)
                break;
            current += text.mid(i, n);
            i += n;
        }
        if (!current.isEmpty())
        {
            lines << current;
            current.clear();
        }
        else if (i < text.size())
        {
            const int n = unitLength(text, i);
            lines << text.mid(i, n);
            i += n;
        }
    }
}

QString wrapTextToWidth(const QFontMetrics& metrics, int width, const QString& text)
{
    QStringList lines;
    splitTextToWidth(metrics, width, text, lines);
    return lines.join(QLatin1Char('\n'));
}

void drawBoldText(QPainter* painter, const QRect& rect, int flags, const QString& text, bool bold)
{
    painter->drawText(rect, flags, text);
    if (bold)
    {
        QRect shifted = rect;
        // The right edge stays where it is, so the second copy moves by a pixel for left-aligned
        // text, which is what paintItemLabel asks for.
        shifted.setLeft(rect.left() + 1);
        painter->drawText(shifted, flags, text);
    }
}

void paintItemLabel(QPainter* painter, const QPalette& /*palette*/, const QRect& r,
                    const QString& text, const QString& suffix, const QFont& /*font*/, int mode,
                    bool bold, int textX, int iconX, const QPixmap* icon,
                    const QColor& fillColor, const QColor& textColor)
{
    painter->fillRect(r, QColor(255, 255, 255));
    const QFontMetrics metrics = painter->fontMetrics();
    int suffixWidth = metrics.horizontalAdvance(suffix);
    if (suffixWidth > 0)
        suffixWidth += 5;

    int iconSpace = 0;
    if (icon && !icon->isNull())
    {
        iconSpace = textX - r.left();
        drawSkinPixmap(*painter, QPointF(iconX, r.top() + (r.height() - icon->height()) / 2), *icon);
    }

    // With r from 0 to 199, an icon, textX 20 and a suffix of 30 pixels (35 with its gap), the
    // text may take 199 - 20 - 35 - 4 = 140 pixels.
    const QString shown =
        elideText(metrics, text, r.right() - r.left() - iconSpace - suffixWidth - 4);
    const int textWidth = metrics.horizontalAdvance(shown);

    QRect selection(QPoint(textX - 2, r.top()),
                    QPoint(textX + textWidth + suffixWidth + 7, r.bottom()));
    const int available = r.right() - r.left() - iconSpace;
    if (selection.width() > available)
        selection.setWidth(available);

    const QRect textRect(QPoint(textX, selection.top() + 2),
                         QPoint(textX + textWidth + 1, selection.bottom() + 2));

    if (mode != 0)
    {
        painter->fillRect(selection, fillColor);
        if (mode == 2)
        {
            painter->setPen(QColor(0, 33, 99));
            painter->setBrush(Qt::NoBrush);
            // A one-pixel pen draws a QRect's outline one pixel beyond its right and bottom edges;
            // the adjustment keeps it on the filled box.
            painter->drawRect(selection.adjusted(0, 0, -1, -1));
        }
    }

    painter->setPen(textColor);
    drawBoldText(painter, textRect, Qt::AlignLeft, shown, bold);

    if (!suffix.isEmpty())
    {
        QFont normal = painter->font();
        normal.setWeight(QFont::Normal);
        painter->setFont(normal);
        painter->setPen(QColor(128, 128, 128));
        // The rectangle is suffixWidth wide, gap included, so right alignment leaves the 5 pixels
        // between label and suffix.
        painter->drawText(QRect(QPoint(textRect.right() + 1, textRect.top()),
                                QPoint(textRect.right() + suffixWidth, textRect.bottom())),
                          Qt::AlignRight, suffix);
    }
}

// The outer pieces keep their width and the middle one takes the rest; heights stretch to the
// rectangle. With rect from 0 to 99, a left piece of 10 and a right one of 15, they cover 0 to 9,
// 85 to 99 and 10 to 84.
void drawThreePartPixmaps(const QPixmap& left, const QPixmap& right, const QPixmap& middle,
                          const QRect& rect, QPainter* painter)
{
    painter->fillRect(rect, QColor(0, 255, 0));
    drawSkinPixmap(*painter,
                   QRect(QPoint(rect.left(), rect.top()), QPoint(rect.left() + left.width() - 1, rect.bottom())),
                   left);
    drawSkinPixmap(*painter,
                   QRect(QPoint(rect.right() - right.width() + 1, rect.top()), QPoint(rect.right(), rect.bottom())),
                   right);
    drawSkinPixmap(*painter,
                   QRect(QPoint(rect.left() + left.width(), rect.top()), QPoint(rect.right() - right.width(), rect.bottom())),
                   middle);
}

void drawThreePartBackground(const QPixmap& left, const QPixmap& right, const QPixmap& middle,
                             QPixmap& target)
{
    QPainter painter(&target);
    drawThreePartPixmaps(left, right, middle,
                         QRect(QPoint(0, 0), QPoint(target.width() - 1, target.height() - 1)),
                         &painter);
}
