/*
 * Lays out and paints a menu bar that hides the items it has no room for and offers them in a
 * popup menu. A resize lets QMenuBar place the items, then updateOverflow() moves them out through
 * moveToOverflow() or brings them back, and the overflow button gets a fresh background. mEntryFor
 * and mItemWidths must stay in step with the popup menu's entries, as they are the record of what
 * was hidden and how wide it was. With a skin, paintEvent() draws the background pieces and calls
 * drawItem() for the visible items; without one QMenuBar paints.
 */
#include "velmar/Vemvox-QT/widgets/QImageMenuBar.h"

#include "velmar/Vemvox-QT/shell/WidgetUtils.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QPixmapData.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QtMath>
#include <QResizeEvent>
#include <QToolButton>

namespace {

std::unique_ptr<QPixmapData> pieceOf(QResourceManager* skin, const char* id)
{
    QResourcePixmap* image = skin ? skin->image(QLatin1String(id)) : nullptr;
    if (!image)
        return nullptr;
    return std::make_unique<QPixmapData>(image->pixmap(), image->orientation(),
                                         image->imageCount());
}

} // namespace

QImageMenuBar::QImageMenuBar(QWidget* parent, const char* name) : QMenuBar(parent)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
    mOverflowButton = new QImageButtonV3(this, "QImageMenuBar::mPopupMenuButton");
    mOverflowButton->setAutoSize(false);
    mOverflowButton->resize(16, 22);
    // The button gets no strip here: its face is the background made in resizeEvent() plus the
    // lines the bar draws on this signal.
    mOverflowButton->mEmitDrawExtend = true;
    mOverflowButton->setAccessibleName(tr("More menus"));
    mOverflowButton->setToolTip(tr("More menus"));
    connect(mOverflowButton, &QImageButtonV3::onDrawExtend, this,
            &QImageMenuBar::onPopupMenuButtonDrawExtend);
    connect(mOverflowButton, &QAbstractButton::clicked, this,
            &QImageMenuBar::onPopupMenuButtonClicked);
    mOverflowButton->installEventFilter(this);
    mOverflowButton->setMouseTracking(true);
    mOverflowButton->hide();

    mOverflowMenu = createPopupMenu(this, QStringLiteral("QImageMenuBar::mExtendPopupMenu"));
    connect(mOverflowMenu, &QMenu::aboutToHide, this,
            &QImageMenuBar::onExtendPopupMenuAboutToHide);

    setFontPixelSize(this, 12);
    // Read after the pixel size is set, as paintEvent() compares the current font with these
    // values.
    mInitialFamily = font().family();
    mInitialPixelSize = font().pixelSize();
    setMinimumHeight(24);
}

QImageMenuBar::~QImageMenuBar() = default;

void QImageMenuBar::setSkin(QResourceManager* skin)
{
    // A skin without one of the pieces leaves that piece empty: it is drawn as
    // nothing rather than read through a missing record.
    mCenterPiece = pieceOf(skin, "menubarBgCenter");
    mLeftPiece = pieceOf(skin, "menubarBgLeft");
    mRightPiece = pieceOf(skin, "menubarBgRight");
    mSkin = skin;
    // With a skin, items and background are drawn whole; nothing is erased first.
    setAttribute(Qt::WA_OpaquePaintEvent, skin != nullptr);
    update();
}

QList<QAction*> QImageMenuBar::overflowedActions() const
{
    QList<QAction*> result;
    // The menu's order is bar order, because moveToOverflow() puts new entries at the front while
    // items leave from the right.
    for (QAction* entry : mOverflowMenu->actions())
        if (QAction* item = mEntryFor.value(entry))
            result << item;
    return result;
}

void QImageMenuBar::resetOverflow()
{
    if (mOverflowMenu->actions().isEmpty())
        return;
    // Items are shown while mEntryFor still names them. clear() then deletes the entries, whose
    // parent is the menu, so the hash keyed by them must be emptied too.
    for (QAction* entry : mOverflowMenu->actions())
        if (QAction* item = mEntryFor.value(entry))
            item->setVisible(true);
    mOverflowMenu->clear();
    mEntryFor.clear();
    mItemWidths.clear();
    mOverflowButton->hide();
}

void QImageMenuBar::moveToOverflow(QAction* item)
{
    auto* entry = new QAction(item->text(), mOverflowMenu);
    if (QMenu* menu = item->menu())
    {
        entry->setMenu(menu);
        // Giving the menu to the entry made the entry the menu's own action;
        // the bar item stays it, so that a new title still reaches the bar.
        item->setMenu(menu);
    }
    entry->setEnabled(item->isEnabled());
    if (!item->menu())
        connect(entry, &QAction::triggered, item, &QAction::trigger);
    // If Help is moved first and Tools next, Tools ends above Help, as in the bar. With an empty
    // menu the null position appends.
    const QList<QAction*> entries = mOverflowMenu->actions();
    mOverflowMenu->insertAction(entries.isEmpty() ? nullptr : entries.first(), entry);
    mEntryFor.insert(entry, item);
    // The width has to be read before the item is hidden, as a hidden item has no geometry;
    // updateOverflow() uses it to tell whether the item fits again.
    mItemWidths.insert(item, actionGeometry(item).width());
    item->setVisible(false);
}

// Adds up the visible items' widths, starting at 2 plus the button's width if the menu has
// entries, and moves out everything from the first item that reaches w. Take items of 60, 70 and
// 80, w = 140 and a 16-pixel button: the sums 62, 132 and 212 send the third out; the second pass
// starts at 18, reaches 148 and sends the second out too.
void QImageMenuBar::updateOverflow(int w)
{
    const QList<QAction*> items = actions();
    auto buttonShown = [this] { return !mOverflowMenu->actions().isEmpty(); };
    // Moving items out shows the button, which takes room itself: go on while
    // the items left still reach it.
    for (int pass = 0; pass < 2; ++pass)
    {
        int e = buttonShown() ? mOverflowButton->width() + 2 : 2;
        int k = -1;
        for (int i = 0; i < items.size(); ++i)
        {
            if (!items[i]->isVisible())
                continue;
            e += actionGeometry(items[i]).width();
            if (e >= w)
            {
                k = i;
                break;
            }
        }
        if (k < 0)
        {
            if (pass > 0)
                break;
            // Everything shown fits: bring hidden items back while they fit.
            int lastShown = -1;
            for (int i = 0; i < items.size(); ++i)
                if (items[i]->isVisible())
                    lastShown = i;
            // Candidates lie to the right of the last visible item. One without a stored width was
            // not hidden by moveToOverflow() and stays hidden.
            for (int i = lastShown + 1; i < items.size(); ++i)
            {
                QAction* item = items[i];
                if (item->isVisible() || !mItemWidths.contains(item))
                    continue;
                e += mItemWidths.value(item);
                // When the last entry returns, the button goes too, so its width is given back
                // before the test. With e at 148, an item of 60 and a 16-pixel button, e becomes
                // 192 and fits a width of 200, where 208 would not.
                if (buttonShown() && mOverflowMenu->actions().size() == 1)
                    e -= mOverflowButton->width();
                if (e >= w)
                    break;
                // The first entry stands for the leftmost overflowed item, the one handled here.
                // It leaves mEntryFor before it is deleted, so no dangling key remains.
                QAction* first = mOverflowMenu->actions().value(0);
                mEntryFor.remove(first);
                mItemWidths.remove(item);
                mOverflowMenu->removeAction(first);
                delete first;
                item->setVisible(true);
            }
            break;
        }
        for (int j = items.size() - 1; j >= k; --j)
            if (items[j]->isVisible())
                moveToOverflow(items[j]);
    }

    if (buttonShown())
    {
        mOverflowButton->move(w - mOverflowButton->width(), 0);
        mOverflowButton->show();
        mOverflowButton->raise();
    }
    else
    {
        mOverflowButton->hide();
    }
    hideBuiltInExtension();
}

// The overflow button is not a QToolButton, so this search passes it by.
void QImageMenuBar::hideBuiltInExtension()
{
    // Our overflow replaces the toolkit's own extension button.
    for (QToolButton* b : findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        b->hide();
}

void QImageMenuBar::languageChange()
{
    // A resize to the unchanged size runs the overflow placement again; being posted, it is
    // handled after the caller has had time to set new texts.
    QCoreApplication::postEvent(this, new QResizeEvent(size(), size()));
}

void QImageMenuBar::onPopupMenuButtonDrawExtend(QPainter* painter)
{
    painter->setPen(palette().color(QPalette::WindowText));
    painter->drawLine(4, 5, 7, 7);
    painter->drawLine(7, 7, 4, 9);
    painter->drawLine(8, 5, 11, 7);
    painter->drawLine(11, 7, 8, 9);
    const int state = mOverflowButton->stateIndex();
    if (state != QImageButtonV3::StateHover && state != QImageButtonV3::StateDown)
        return;
    // Hover looks raised, with light top and left edges; down swaps the colours. On a 16 x 22
    // button the frame runs from (0, 2) to (15, 19).
    const bool raised = state == QImageButtonV3::StateHover;
    const QColor light = raised ? QColor(Qt::white) : QColor(128, 128, 128);
    const QColor dark = raised ? QColor(128, 128, 128) : QColor(Qt::white);
    const int right = mOverflowButton->width() - 1;
    const int bottom = mOverflowButton->height() - 3;
    painter->setPen(light);
    painter->drawLine(0, 2, right, 2);
    painter->drawLine(0, 2, 0, bottom);
    painter->setPen(dark);
    painter->drawLine(right, 2, right, bottom);
    painter->drawLine(0, bottom, right, bottom);
}

// Reached by a mouse press through eventFilter() and by clicked from the keyboard. popup() returns
// at once, so the button stays down until onExtendPopupMenuAboutToHide() releases it.
void QImageMenuBar::onPopupMenuButtonClicked()
{
    mOverflowButton->setDown(true);
    mOverflowMenu->popup(mOverflowButton->mapToGlobal(QPoint(0, mOverflowButton->height())));
}

void QImageMenuBar::onExtendPopupMenuAboutToHide()
{
    mOverflowButton->setDown(false);
    mOverflowButton->repaint();
}

bool QImageMenuBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mOverflowButton && event->type() == QEvent::MouseButtonPress)
    {
        onPopupMenuButtonClicked();
        // The press is kept from the button, which would otherwise emit clicked on release and
        // open the menu a second time.
        return true;
    }
    return QMenuBar::eventFilter(watched, event);
}

// The parent gets the position in its own coordinates and with no buttons held, so it sees a plain
// hover.
void QImageMenuBar::mouseMoveEvent(QMouseEvent* event)
{
    QMenuBar::mouseMoveEvent(event);
    // The skinned window's frame follows the pointer over its menu bar too.
    if (QWidget* parent = parentWidget())
        QCoreApplication::postEvent(parent,
                                    new QMouseEvent(QEvent::MouseMove, mapToParent(event->position()),
                                                    event->globalPosition(), Qt::NoButton,
                                                    Qt::NoButton, event->modifiers()));
}

void QImageMenuBar::resizeEvent(QResizeEvent* event)
{
    emit onResize(event);
    // The base class lays out the items here; updateOverflow() reads their geometry and so has to
    // come after.
    QMenuBar::resizeEvent(event);
    mOverflowButton->move(width() - mOverflowButton->width(), 0);
    updateOverflow(event->size().width());
    if (mSkin && mCenterPiece && width() > 0 && height() > 0)
    {
        // At the screen's pixel ratio, as the bar itself is drawn.
        const qreal ratio = std::max<qreal>(1.0, devicePixelRatioF());
        // Sized in device pixels: 400 x 24 at a ratio of 1.5 gives 600 x 36. With the ratio set
        // before painting, the painter still works in the bar's coordinates.
        mButtonBackground = QPixmap(qCeil(width() * ratio), qCeil(height() * ratio));
        mButtonBackground.setDevicePixelRatio(ratio);
        mButtonBackground.fill(Qt::transparent);
        QPainter painter(&mButtonBackground);
        mCenterPiece->drawScaled(&painter, 0, rect());
        painter.end();
        mOverflowButton->setBackgroundPixmap(mButtonBackground, true);
    }
}

void QImageMenuBar::paintEvent(QPaintEvent* event)
{
    // The start values are not updated, so the signals repeat with each paint while the font
    // differs from them. pixelSize() is -1 for a font sized in points, which does not count as a
    // change of size.
    const QFont f = font();
    if (f.family() != mInitialFamily)
        emit onFontChange();
    if (f.pixelSize() >= 1 && f.pixelSize() != mInitialPixelSize)
        emit onFontChange();

    if (!mSkin)
    {
        QMenuBar::paintEvent(event);
        return;
    }

    QPainter painter(this);
    const QRect r = rect();
    // With WA_OpaquePaintEvent set nothing clears the bar beforehand, so this covers the place of
    // a missing piece.
    painter.fillRect(r, palette().color(QPalette::Window));
    // A missing side piece counts as 0 wide, so the centre reaches that edge. With 10 left and 12
    // right on a 400-pixel bar, the left piece covers 0 to 9, the centre 10 to 387 and the right
    // 388 to 399.
    const int leftWidth = mLeftPiece ? mLeftPiece->pixmap().width() : 0;
    const int rightWidth = mRightPiece ? mRightPiece->pixmap().width() : 0;
    if (mLeftPiece)
        mLeftPiece->drawScaled(&painter, 0,
                               QRect(QPoint(0, r.top()), QPoint(leftWidth - 1, r.bottom())));
    if (mRightPiece)
        mRightPiece->drawScaled(
            &painter, 0, QRect(QPoint(r.right() - rightWidth + 1, r.top()), QPoint(r.right(), r.bottom())));
    if (mCenterPiece)
        mCenterPiece->drawScaled(
            &painter, 0,
            QRect(QPoint(leftWidth, r.top()), QPoint(r.right() - rightWidth - r.left(), r.bottom())));

    const bool windowActive = isActiveWindow();
    for (QAction* item : actions())
    {
        const QRect itemRect = actionGeometry(item);
        // Leaves out separators without text and hidden items, among them those in the overflow
        // menu.
        if (item->text().isEmpty() || !itemRect.isValid() || !item->isVisible())
            continue;
        QPalette::ColorGroup group = QPalette::Active;
        if (!item->isEnabled() || !isEnabled())
            group = QPalette::Disabled;
        else if (!windowActive)
            group = QPalette::Inactive;
        QStyle::State flags = QStyle::State_None;
        if (item->isEnabled() && isEnabled())
            flags |= QStyle::State_Enabled;
        if (item == activeAction())
        {
            flags |= QStyle::State_Selected;
            if (item->menu() && item->menu()->isVisible())
                flags |= QStyle::State_Sunken;
        }
        drawItem(group, flags, &painter, itemRect, item);
    }
}

void QImageMenuBar::drawItem(QPalette::ColorGroup group, QStyle::State flags, QPainter* painter,
                             const QRect& rect, QAction* item)
{
    painter->setFont(font());
    painter->setPen(item->isEnabled() ? QColor(Qt::black) : QColor(128, 128, 128));
    painter->drawText(rect, Qt::AlignCenter | Qt::TextShowMnemonic, item->text());
    if (!(flags & QStyle::State_Selected))
        return;
    // The group decides just the frame's colours; the text colour above follows the item's enabled
    // state.
    const QColor light = palette().color(group, QPalette::Light);
    const QColor dark = palette().color(group, QPalette::Dark);
    const bool down = flags & QStyle::State_Sunken;
    painter->setPen(down ? dark : light);
    painter->drawLine(rect.topLeft(), rect.topRight());
    painter->drawLine(rect.topLeft(), rect.bottomLeft());
    painter->setPen(down ? light : dark);
    painter->drawLine(rect.topRight(), rect.bottomRight());
    painter->drawLine(rect.bottomLeft(), rect.bottomRight());
}
