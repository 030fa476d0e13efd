/*
 * Builds a panel of two stacked parts, an image strip at the top and a bordered panel filling the
 * rest. The constructor sizes the strip from the skin pieces and lays out both parts; later colour
 * changes go through one setter that reaches the panel and both parts. The painting slot draws the
 * same three pieces from the stored pointers, so the pixmaps must still exist whenever it runs.
 */
#include "velmar/Vemvox-QT/widgets/QTitlePanel.h"

#include "velmar/Vemvox-QT/widgets/QImagePanel.h"

#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QPainter>

namespace {

void setWindowColor(QWidget* widget, const QColor& color)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::Window, color);
    widget->setPalette(p);
}

} // namespace

QTitlePanel::QTitlePanel(QPixmap* left, QPixmap* right, QPixmap* middle, QWidget* parent,
                         const char* name)
    : QPanel(parent, name), mLeftPiece(left), mRightPiece(right), mMiddlePiece(middle)
{
    mHeaderPanel = new QImagePanel(this, "mHeaderPanel");
    mHeaderPanel->setBackgroundImages(left, right, middle);
    // The first usable piece in the order left, right, middle sets the height; 24 stays when none
    // has a picture.
    int headerHeight = 24;
    if (left && !left->isNull())
        headerHeight = left->height();
    else if (right && !right->isNull())
        headerHeight = right->height();
    else if (middle && !middle->isNull())
        headerHeight = middle->height();
    mHeaderPanel->resize(width(), headerHeight);
    addWidget(mHeaderPanel, PanelLayoutHint(PanelLayoutHint::Top));
    mHeaderPanel->setPaletteBackgroundColor(palette().color(QPalette::Window));

    mContentPanel = new QPanel(this, "QTitlePanel::mContentPanel");
    addWidget(mContentPanel, PanelLayoutHint(PanelLayoutHint::Fill));
    setWindowColor(mContentPanel, Qt::white);
    mContentPanel->setBorderColor(QColor(229, 233, 236));
    mContentPanel->setBorderWidth(1);
}

QTitlePanel::~QTitlePanel() = default;

void QTitlePanel::setPaletteBackgroundColor(const QColor& color)
{
    setWindowColor(this, color);
    mHeaderPanel->setPaletteBackgroundColor(color);
    setWindowColor(mContentPanel, color);
}

void QTitlePanel::onHeaderPanelPaint(QPainter* painter)
{
    const int w = mHeaderPanel->width();
    const int h = mHeaderPanel->height();
    if (w == 0)
        return;
    const auto usable = [](const QPixmap* p) { return p && !p->isNull(); };
    const int leftWidth = usable(mLeftPiece) ? mLeftPiece->width() : 0;
    const int rightWidth = usable(mRightPiece) ? mRightPiece->width() : 0;
    if (usable(mLeftPiece))
        drawSkinPixmap(*painter, QPointF(0, 0), *mLeftPiece);
    if (usable(mRightPiece))
        drawSkinPixmap(*painter, QPointF(w - rightWidth, 0), *mRightPiece);
    // With a header 300 wide and ends of 20 and 30, the middle gets 250 pixels from x 20. At width
    // 40 nothing is left for it, and the right piece starts at x 10, overlapping the left.
    if (usable(mMiddlePiece) && w - leftWidth - rightWidth > 0)
        drawSkinPixmap(*painter, QRect(leftWidth, 0, w - leftWidth - rightWidth, h), *mMiddlePiece);
}
