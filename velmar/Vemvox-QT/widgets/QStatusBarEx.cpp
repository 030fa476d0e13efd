/*
 * Replaces the toolkit's painting of a status bar with up to three pixmaps and the temporary
 * message, and paints the size grip from outside through an event filter. The setters store state
 * and request a repaint; paintEvent reads the borrowed piece pointers each time, so those pixmaps
 * must outlive their use here. When no piece has a picture, the bar's painting falls back to the
 * base class, whether or not the grip is skinned.
 */
#include "velmar/Vemvox-QT/widgets/QStatusBarEx.h"

#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QEvent>
#include <QPainter>
#include <QSizeGrip>

#include <algorithm>

QStatusBarEx::QStatusBarEx(QWidget* parent, const char* name) : QStatusBar(parent)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
    // QStatusBar's constructor creates its grip, so it can already be found here.
    mGrip = findChild<QSizeGrip*>(QString(), Qt::FindDirectChildrenOnly);
    if (mGrip)
    {
        mGrip->setObjectName(QStringLiteral("QStatusBar::resizer"));
        mGrip->installEventFilter(this);
    }
}

QStatusBarEx::~QStatusBarEx() = default;

void QStatusBarEx::setBackgroundImages(QPixmap* left, QPixmap* right, QPixmap* middle)
{
    mLeftPiece = left;
    mRightPiece = right;
    mMiddlePiece = middle;
    // With this attribute Qt does not clear the area before painting, so paintEvent fills the
    // whole rectangle before drawing the pieces.
    if (left || right || middle)
        setAttribute(Qt::WA_OpaquePaintEvent);
    if (mGrip && middle && !middle->isNull())
        setPaletteBackgroundPixmap(*middle);
    update();
}

void QStatusBarEx::setSizeGripPixmap(const QPixmap& pixmap)
{
    if (!mGrip || pixmap.isNull())
        return;
    mGripSkinned = true;
    mGripPixmap = pixmap;
    mGrip->update();
}

void QStatusBarEx::setPaletteBackgroundPixmap(const QPixmap& pixmap)
{
    QPalette p = palette();
    p.setBrush(QPalette::Window, QBrush(pixmap));
    setPalette(p);
    // The grip does not fill itself, so the bar's picture continues under it.
    if (mGrip)
        mGrip->setAutoFillBackground(false);
}

void QStatusBarEx::paintEvent(QPaintEvent* event)
{
    const auto usable = [](const QPixmap* p) { return p && !p->isNull(); };
    if (!usable(mLeftPiece) && !usable(mRightPiece) && !usable(mMiddlePiece))
    {
        QStatusBar::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect r = rect();
    painter.fillRect(r, palette().brush(QPalette::Window));
    const int leftWidth = usable(mLeftPiece) ? mLeftPiece->width() : 0;
    const int rightWidth = usable(mRightPiece) ? mRightPiece->width() : 0;
    if (usable(mLeftPiece))
        drawSkinPixmap(painter, QPointF(r.topLeft()), *mLeftPiece);
    if (usable(mRightPiece))
        drawSkinPixmap(painter, QPointF(r.right() - rightWidth + 1, r.top()), *mRightPiece);
    if (usable(mMiddlePiece))
    {
        // QRect::right() is the last pixel inside, hence the + 1 above. In a bar 200 wide with
        // ends of 10 and 20, the right piece starts at 180 and the middle spans 10 to 179. The
        // rectangle is invalid once the ends leave no room.
        const QRect middle(QPoint(r.left() + leftWidth, r.top()),
                           QPoint(r.right() - rightWidth, r.bottom()));
        if (middle.isValid())
            drawSkinPixmap(painter, middle, *mMiddlePiece);
    }
    // The toolkit draws a temporary message in its own paint, which the
    // pieces replace: draw it here, left of the permanent widgets it shares
    // the bar with.
    const QString message = currentMessage();
    if (!message.isEmpty())
    {
        int right = r.right() - 2;
        // In a bar 200 wide the text may run to 197, but a visible child at x 150 pulls that back
        // to 146.
        for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->isVisible() && child != mGrip)
                right = std::min(right, child->x() - 4);
        const QRect text(QPoint(r.left() + 6, r.top()), QPoint(right, r.bottom()));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(message, Qt::ElideRight, std::max(0, text.width())));
    }
}

bool QStatusBarEx::eventFilter(QObject* watched, QEvent* event)
{
    if (mGripSkinned && watched == mGrip && event->type() == QEvent::Paint)
    {
        QPainter painter(mGrip);
        drawSkinPixmap(painter, mGrip->rect(), mGripPixmap);
        // Returning true keeps the grip from painting itself over the picture; its other events
        // pass on, so dragging still works.
        return true;
    }
    return QStatusBar::eventFilter(watched, event);
}
