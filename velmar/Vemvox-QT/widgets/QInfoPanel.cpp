/*
 * Paints a bordered box with an icon and a caption, and sizes it to suit its parent. An event
 * filter on the parent calls adjustSize() at each of the parent's resizes; the setters only
 * repaint, so after a longer caption, a larger icon or a wider border the height changes at the
 * next adjustSize(). draw() and adjustSize() use the same margins and have to be changed together,
 * or the computed height no longer fits the painted text.
 */
#include "velmar/Vemvox-QT/widgets/QInfoPanel.h"

#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QPainter>
#include <QResizeEvent>

QInfoPanel::QInfoPanel(QWidget* parent, const char* name, Qt::WindowFlags flags)
    : QWidget(parent, flags)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
    // Qt does not clear the background for this widget, so draw() has to cover every pixel itself,
    // which the border strips and the inner fill do together.
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (parent)
        parent->installEventFilter(this);
}

QInfoPanel::~QInfoPanel() = default;

void QInfoPanel::setCaption(const QString& caption)
{
    mCaption = caption;
    setAccessibleName(caption);
    update();
}

void QInfoPanel::setIcon(const QPixmap& icon)
{
    mIcon = icon;
    update();
}

void QInfoPanel::setBorderWidth(int width)
{
    mBorderWidth = qMax(0, width);
    update();
}

void QInfoPanel::setBorderColor(const QColor& color)
{
    mBorderColor = color;
    update();
}

void QInfoPanel::draw(QPainter* painter, const QRect& r)
{
    const int b = mBorderWidth;
    QRect inner = r;
    if (b > 0)
    {
        painter->fillRect(QRect(r.left(), r.top(), r.width(), b), mBorderColor);
        // bottom() is the last row inside the rectangle, hence the + 1: with 20 rows from 0 and a
        // border of 2, the strip starts at row 18.
        painter->fillRect(QRect(r.left(), r.bottom() - b + 1, r.width(), b), mBorderColor);
        painter->fillRect(QRect(r.left(), r.top(), b, r.height()), mBorderColor);
        painter->fillRect(QRect(r.right() - b + 1, r.top(), b, r.height()), mBorderColor);
        inner = r.adjusted(b, b, -b, -b);
    }
    painter->fillRect(inner, palette().color(QPalette::Window));
    int textX = b + 2;
    int textWidth = r.width() - 2 * b - 4;
    if (!mIcon.isNull())
    {
        drawSkinPixmap(*painter, QPointF(r.left() + b + 2, r.top() + (r.height() - mIcon.height()) / 2), mIcon);
        // Two pixels lie before the icon and two after it. With r 200 wide, b = 1 and a 16 pixel
        // icon, the text starts at 21 and is 176 wide, which leaves 3 pixels at the right.
        textX = b + mIcon.width() + 4;
        textWidth -= mIcon.width() + 2;
    }
    painter->setFont(font());
    painter->setPen(palette().color(QPalette::WindowText));
    painter->drawText(QRect(r.left() + textX, r.top(), qMax(0, textWidth), r.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, mCaption);
}

void QInfoPanel::adjustSize()
{
    QWidget* parent = parentWidget();
    if (!parent)
        return;
    const QFontMetrics fm(font());
    const int b = mBorderWidth;
    const int pw = parent->width();
    const int lh = fm.lineSpacing();
    int height = 2 * b + 4 + lh;
    // Equals the text width draw() will have once the panel is pw - 4 wide: 190 for pw = 200 and b
    // = 1 without an icon.
    int e = pw - 1 - (2 * b + 4) - 3;
    if (!mIcon.isNull())
        e -= mIcon.width() + 2;
    // A parent too narrow for any text gets one line.
    if (e > 0)
    {
        int t = fm.horizontalAdvance(mCaption);
        // One more line for each full width in the caption's single-line length: 400 pixels at e =
        // 190 leave 210, then 20, so two lines are added to the first.
        while (t >= e)
        {
            t -= e;
            height += lh;
        }
    }
    if (!mIcon.isNull())
        height = qMax(height, 2 * b + mIcon.height() + 4);
    resize(qMax(0, pw - 4), height);
}

void QInfoPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    draw(&painter, rect());
}

void QInfoPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    emit onResize(event);
}

bool QInfoPanel::eventFilter(QObject* watched, QEvent* event)
{
    // The parent already has its new size when this event arrives. Resizing the panel here does
    // not loop, because the filter watches the parent and not the panel.
    if (watched == parent() && event->type() == QEvent::Resize)
        adjustSize();
    return QWidget::eventFilter(watched, event);
}
