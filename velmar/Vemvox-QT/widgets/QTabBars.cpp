/*
 * Draws a tab bar from a six-part image strip while a hidden QTabBar holds the labels, icons,
 * tooltips, enabled flags and current index. The base class handles input and turns positions into
 * tab indexes; the horizontal and vertical classes set mOrientation, place the two scroll buttons
 * and paint. They share mFirstVisible: painting, hit testing and the scroll buttons count slots
 * from it, so code that changes it has to call updateScrollButtons afterwards. Selection by mouse,
 * keyboard or call goes through setCurrentTab, which emits onSelectTab.
 */
#include "velmar/Vemvox-QT/widgets/QTabBars.h"

#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"

#include "velmar/Vemvox-QT/widgets/WidgetAccessibility.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTabBar>
#include <QToolTip>

QAbstractTabBar::QAbstractTabBar(QPixmap* tabStrip, QResourcePixmap* beforeImages,
                                 QResourcePixmap* nextImages, QWidget* parent, const char* name)
    : QWidget(parent)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
    installWidgetAccessibility();
    mTabBar = new QTabBar(parent);
    mTabBar->setObjectName(objectName() + QStringLiteral("::model"));
    mTabBar->hide();
    // The model's own keyboard and accessibility stay out of the way: it is never shown.
    mTabBar->setFocusPolicy(Qt::NoFocus);

    int pitch = 0;
    int stripHeight = 0;
    if (tabStrip && !tabStrip->isNull())
    {
        pitch = tabStrip->width() / 6;
        stripHeight = tabStrip->height();
        // Each image leaves out the last pixel column of its sixth: a strip 306 wide gives a pitch
        // of 51 and images 50 wide, starting at 0, 51, 102 and so on. A pitch of 1 or less would
        // leave no width, so the images then stay null.
        for (int i = 0; i < 6 && pitch > 1; ++i)
            mTabImages[i] = skinPixmapCopy(*tabStrip, QRect(i * pitch, 0, pitch - 1, stripHeight));
    }

    mBeforeButton = new QImageButtonV3(this, "Before");
    mNextButton = new QImageButtonV3(this, "Next");
    mBeforeButton->setImageStrip(beforeImages);
    mNextButton->setImageStrip(nextImages);
    mBeforeButton->setBackgroundPixmap(mTabImages[ImageBackground]);
    mNextButton->setBackgroundPixmap(mTabImages[ImageBackground]);
    mBeforeButton->setAccessibleName(tr("Earlier tabs"));
    mNextButton->setAccessibleName(tr("Later tabs"));
    mBeforeButton->hide();
    mNextButton->hide();
    connect(mBeforeButton, &QAbstractButton::clicked, this, &QAbstractTabBar::doBeforeButton);
    connect(mNextButton, &QAbstractButton::clicked, this, &QAbstractTabBar::doNextButton);

    setCursor(Qt::ArrowCursor);
    // Without tracking, move events arrive only while a mouse button is held, and the hover image
    // would not follow the pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(pitch, height());
}

QAbstractTabBar::~QAbstractTabBar()
{
    // The model is a child of this widget's parent, not of this widget, so it would otherwise stay
    // behind there when only the bar is deleted.
    delete mTabBar;
}

int QAbstractTabBar::count() const
{
    return mTabBar->count();
}

int QAbstractTabBar::currentIndex() const
{
    return mTabBar->currentIndex();
}

void QAbstractTabBar::setSpacing(int spacing)
{
    mSpacing = spacing;
    update();
}

void QAbstractTabBar::setTabOffset(int offset)
{
    mTabOffset = offset;
    update();
}

void QAbstractTabBar::setTabMargins(int x, int y)
{
    mIconMarginX = x;
    mIconMarginY = y;
    update();
}

// The model makes the first tab added to an empty bar current by itself. That does not pass
// through setCurrentTab, so onSelectTab is not emitted for it.
int QAbstractTabBar::addTab(const QString& label, const QPixmap* icon)
{
    const int index = mTabBar->addTab(label);
    if (icon && !icon->isNull())
        mTabBar->setTabData(index, *icon);
    updateScrollButtons();
    update();
    return index;
}

int QAbstractTabBar::insertTab(int index, const QString& label, const QPixmap* icon)
{
    // The model appends when the index is out of range, so the icon has to go to the position it
    // returns.
    const int at = mTabBar->insertTab(index, label);
    if (icon && !icon->isNull())
        mTabBar->setTabData(at, *icon);
    updateScrollButtons();
    update();
    return at;
}

void QAbstractTabBar::removeTab(int index)
{
    if (index < 0 || index >= count())
        return;
    mTabBar->removeTab(index);
    // This must be corrected before updateScrollButtons counts from it. With 5 tabs and
    // mFirstVisible at 4, removing one tab moves it to 3; an emptied bar goes back to 0.
    if (mFirstVisible >= count())
        mFirstVisible = qMax(0, count() - 1);
    if (mHoverTab >= count())
        mHoverTab = -1;
    updateScrollButtons();
    update();
}

void QAbstractTabBar::setTabEnabled(int index, bool enabled)
{
    mTabBar->setTabEnabled(index, enabled);
    update();
}

void QAbstractTabBar::layoutTabs()
{
    // Tab positions are computed from the index whenever they are needed and are not stored, so a
    // repaint is enough.
    update();
}

void QAbstractTabBar::selectTab(int index)
{
    setCurrentTab(index);
}

void QAbstractTabBar::clearTabIcon(int index)
{
    if (index >= 0 && index < count())
        mTabBar->setTabData(index, QVariant());
}

QString QAbstractTabBar::tabLabel(int index) const
{
    return mTabBar->tabText(index);
}

QPixmap QAbstractTabBar::tabIcon(int index) const
{
    // A tab without data yields a null pixmap, which drawTab takes to mean no icon.
    return mTabBar->tabData(index).value<QPixmap>();
}

void QAbstractTabBar::setCurrentTab(int index)
{
    if (index < 0 || index >= count())
        return;
    mTabBar->setCurrentIndex(index);
    // Emitted even when the tab was already current, so clicking it again reports it again.
    emit onSelectTab(mTabBar->currentIndex());
    update();
}

// Works on slots counted from the first tab shown, not on tab indexes; shownTabRect converts
// between the two. With tabs 50 wide, a spacing of 2 and an offset of 4, slot 2 of a horizontal
// bar starts at 2 * 52 + 4 = 108.
QRect QAbstractTabBar::tabRect(int index) const
{
    if (mOrientation == 1)
        return QRect(index * (tabWidth() + mSpacing) + mTabOffset, 0, tabWidth(), height());
    if (mOrientation == 0)
        return QRect(0, index * (tabHeight() + mSpacing), width(), tabHeight());
    return QRect();
}

QRect QAbstractTabBar::shownTabRect(int index) const
{
    return tabRect(index - mFirstVisible);
}

void QAbstractTabBar::setTabToolTip(int index, const QString& text)
{
    mTabBar->setTabToolTip(index, text);
}

QString QAbstractTabBar::tabToolTip(int index) const
{
    return mTabBar->tabToolTip(index);
}

// Reverses shownTabRect along the bar's axis. With tabs 50 wide, spacing 2, offset 4 and
// mFirstVisible 3, x 110 gives (110 - 4) / 52 = 2 and so tab 5. A gap between tabs counts as part
// of the tab before it. Beyond the last tab the result is count() or more.
int QAbstractTabBar::hitTest(const QPoint& p) const
{
    int index = 0;
    if (mOrientation == 1)
    {
        const int divisor = tabWidth() + mSpacing;
        index = divisor == 0 ? 0 : (p.x() - mTabOffset) / divisor;
    }
    else
    {
        const int divisor = tabHeight() + mSpacing;
        index = divisor == 0 ? 0 : p.y() / divisor;
    }
    return index + mFirstVisible;
}

bool QAbstractTabBar::scrollTabs(int step)
{
    mFirstVisible += step;
    if (mFirstVisible >= 0 && mFirstVisible < count())
    {
        update();
        return true;
    }
    // Past either end the position is clamped, and false tells the caller that the full step was
    // not made.
    mFirstVisible = mFirstVisible < 0 ? 0 : qMax(0, count() - 1);
    return false;
}

void QAbstractTabBar::showScrollButtons(bool before, bool next)
{
    mBeforeButton->setVisible(before);
    mNextButton->setVisible(next);
}

// Flips the images across the bar: top to bottom for a horizontal one, left to right for a
// vertical one. The axis comes from mOrientation, so the subclass constructors set that first.
void QAbstractTabBar::mirrorImages()
{
    const bool horizontalFlip = mOrientation != 1;
    for (QPixmap& image : mTabImages)
        if (!image.isNull())
            image = QPixmap::fromImage(image.toImage().mirrored(horizontalFlip, !horizontalFlip));
    update();
}

QSize QAbstractTabBar::sizeHint() const
{
    // An empty bar still asks for the room of one tab.
    if (mOrientation == 1)
        return QSize(tabWidth() * qMax(1, count()), tabHeight());
    return QSize(tabWidth(), tabHeight() * qMax(1, count()));
}

QSize QAbstractTabBar::minimumSizeHint() const
{
    return QSize(tabWidth(), tabHeight());
}

// Gives the coordinate that tabs must stay short of: the button's edge, or the end of the bar when
// the button is hidden. isHidden looks at the button's own flag, so the answer also holds while
// the window is not yet on screen.
int QAbstractTabBar::limitOf(const QImageButtonV3* button) const
{
    if (mOrientation == 1)
        return button->isHidden() ? width() : button->x();
    return button->isHidden() ? height() : button->y();
}

void QAbstractTabBar::drawTab(QPainter& painter, int index, int x, int y, int image)
{
    if (x < 0 || y < 0)
        return;
    drawSkinPixmap(painter, QPointF(x + mTabOffset, y), mTabImages[image]);
    const QPixmap icon = tabIcon(index);
    // The margin is added before halving, so it moves the icon by half its value: a tab 50 wide, a
    // margin of 10 and an icon 16 wide give 22 instead of 17.
    if (!icon.isNull())
        drawSkinPixmap(painter,
                       QPointF(x + mTabOffset + (tabWidth() + mIconMarginX - icon.width()) / 2,
                               y + (tabHeight() + mIconMarginY - icon.height()) / 2),
                       icon);
}

void QAbstractTabBar::drawFocus(QPainter& painter)
{
    // currentIndex() is -1 when there are no tabs, so the second test covers that case as well as
    // a current tab scrolled out of view.
    if (!hasFocus() || currentIndex() < mFirstVisible)
        return;
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = shownTabRect(currentIndex()).adjusted(3, 3, -3, -3);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

bool QAbstractTabBar::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip)
    {
        auto* help = static_cast<QHelpEvent*>(event);
        const int index = hitTest(help->pos());
        const QString tip = index >= 0 && index < count() ? tabToolTip(index) : QString();
        if (tip.isEmpty())
        {
            QToolTip::hideText();
            event->ignore();
        }
        else
        {
            // Passing the tab's rectangle makes Qt hide the tip once the pointer leaves that tab.
            QToolTip::showText(help->globalPos(), tip, this, shownTabRect(index));
        }
        return true;
    }
    return QWidget::event(event);
}

void QAbstractTabBar::mousePressEvent(QMouseEvent* event)
{
    mPressedTab = hitTest(event->position().toPoint());
}

void QAbstractTabBar::mouseReleaseEvent(QMouseEvent* event)
{
    const int index = hitTest(event->position().toPoint());
    // A click counts only if press and release hit the same tab, so sliding off before letting go
    // cancels it. setCurrentTab drops indexes past the last tab.
    if (index >= 0 && index == mPressedTab)
        setCurrentTab(index);
    mPressedTab = -1;
}

void QAbstractTabBar::mouseMoveEvent(QMouseEvent* event)
{
    mHoverTab = hitTest(event->position().toPoint());
    update();
}

// Qt delivers the second press of a double click here instead of to mousePressEvent. mPressedTab
// is therefore still -1 from the first release, and the second release does not select the tab
// again.
void QAbstractTabBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    const int index = hitTest(event->position().toPoint());
    if (index >= 0)
        emit onDoubleClickTab(index);
    update();
}

void QAbstractTabBar::leaveEvent(QEvent*)
{
    mHoverTab = -1;
    update();
}

// Reduces each key to a direction and a starting point, then walks to the nearest enabled tab,
// stopping at the ends without wrapping. If there is none, the selection stays but the key still
// counts as handled.
void QAbstractTabBar::keyPressEvent(QKeyEvent* event)
{
    const int n = count();
    const int current = currentIndex();
    int direction = 0;
    int from = current;
    switch (event->key())
    {
    case Qt::Key_Left:
    case Qt::Key_Up:
        // Only the arrows along the bar's axis act. On a horizontal bar Left compares true with
        // true and gives -1, while Up compares false with true and gives 0; on a vertical bar it
        // is the other way round.
        direction = (event->key() == Qt::Key_Left) == (mOrientation == 1) ? -1 : 0;
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        direction = (event->key() == Qt::Key_Right) == (mOrientation == 1) ? 1 : 0;
        break;
    case Qt::Key_Home:
        direction = 1;
        // Starting one place outside the row lets the loop test tab 0 first; End does the same
        // from the other side with n.
        from = -1;
        break;
    case Qt::Key_End:
        direction = -1;
        from = n;
        break;
    default:
        break;
    }
    // QWidget ignores keys it has no use for, which lets the parent widget have them.
    if (direction == 0 || n == 0)
    {
        QWidget::keyPressEvent(event);
        return;
    }
    for (int i = from + direction; i >= 0 && i < n; i += direction)
    {
        if (!mTabBar->isTabEnabled(i))
            continue;
        // Keep the chosen tab in view.
        if (i < mFirstVisible)
            mFirstVisible = i;
        else if (shownTabRect(i).right() >= (mOrientation == 1 ? limitOf(mNextButton) : height()))
            mFirstVisible = i;
        // mFirstVisible is settled by now, so the scroll buttons updated next match the new
        // position.
        setCurrentTab(i);
        updateScrollButtons();
        break;
    }
    event->accept();
}

void QAbstractTabBar::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    update();
}

void QAbstractTabBar::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
}

// --- horizontal -------------------------------------------------------------------

QHorizontalTabBar::QHorizontalTabBar(QPixmap* tabStrip, QResourcePixmap* beforeImages,
                                     QResourcePixmap* nextImages, bool mirror, QWidget* parent,
                                     const char* name)
    : QAbstractTabBar(tabStrip, beforeImages, nextImages, parent, name)
{
    mOrientation = 1;
    if (mirror)
        mirrorImages();
    resize(width(), tabStrip ? tabStrip->height() : 0);
}

void QHorizontalTabBar::doBeforeButton()
{
    scrollTabs(-1);
    updateScrollButtons();
}

void QHorizontalTabBar::doNextButton()
{
    scrollTabs(1);
    updateScrollButtons();
}

// The earlier button shows once tabs are scrolled off; the later one shows when some tab would
// reach the limit. At the start only the next button takes up room, after scrolling both do, so
// the limit moves to the before button. With tabs 50 wide, spacing 2 and a limit of 180, right
// edges fall at 50, 102, 154 and 206, so a fourth tab overflows.
void QHorizontalTabBar::updateScrollButtons()
{
    mBeforeButton->setVisible(mFirstVisible > 0);
    const int limit = mFirstVisible == 0 ? mNextButton->x() : mBeforeButton->x();
    bool overflow = false;
    for (int i = mFirstVisible; i < count() && !overflow; ++i)
        overflow = tabWidth() + (tabWidth() + mSpacing) * (i - mFirstVisible) >= limit;
    mNextButton->setVisible(overflow);
}

void QHorizontalTabBar::resetFirstVisible()
{
    const int step = tabWidth() + mSpacing;
    for (int a = mFirstVisible - 1; a >= 0; --a)
        if (tabWidth() + (a - mFirstVisible) * step < mBeforeButton->x())
            mFirstVisible = a;
}

void QHorizontalTabBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QPixmap& background = mTabImages[ImageBackground];
    if (!background.isNull())
        drawSkinTiledPixmap(painter, rect(), background);
    else
        painter.fillRect(rect(), palette().color(QPalette::Window));

    const int step = tabWidth() + mSpacing;
    const int current = currentIndex();
    const int limit = limitOf(mFirstVisible == 0 ? mNextButton : mBeforeButton);
    // Going backwards paints each tab over the one after it when a negative spacing makes them
    // overlap. The current tab is skipped here and painted after the loop so that it lies on top.
    for (int i = count() - 1; i >= mFirstVisible; --i)
    {
        if (i == current)
            continue;
        const int x = step * (i - mFirstVisible);
        // Hover is tested first, so a disabled tab under the pointer shows the hover image.
        const int image = i == mHoverTab ? ImageHover
                          : !mTabBar->isTabEnabled(i) ? ImageDisabled
                                                      : ImageNormal;
        // A tab that would touch the limit is left out whole, not cut off.
        if (x + tabWidth() < limit)
            drawTab(painter, i, x, 0, image);
    }
    if (current >= mFirstVisible)
    {
        const int x = step * (current - mFirstVisible);
        if (x + tabWidth() < limitOf(mBeforeButton))
            drawTab(painter, current, x, 0, current == 0 ? ImageFirstCurrent : ImageCurrent);
    }
    drawFocus(painter);
}

void QHorizontalTabBar::resizeEvent(QResizeEvent* event)
{
    QAbstractTabBar::resizeEvent(event);
    // The buttons sit at the right end with one pixel between them: a bar 300 wide with buttons 16
    // wide puts next at 284 and before at 267. They must be moved before the two calls at the end,
    // which read their positions.
    const int nx = width() - mNextButton->width();
    const int ny = (height() - mNextButton->height()) / 2;
    mNextButton->move(nx, ny);
    mBeforeButton->move(nx - mNextButton->width() - 1, ny);
    resetFirstVisible();
    updateScrollButtons();
}

// --- vertical ---------------------------------------------------------------------

QVerticalTabBar::QVerticalTabBar(QPixmap* tabStrip, QResourcePixmap* beforeImages,
                                 QResourcePixmap* nextImages, bool mirror, QWidget* parent,
                                 const char* name)
    : QAbstractTabBar(tabStrip, beforeImages, nextImages, parent, name)
{
    mOrientation = 0;
    if (mirror)
        mirrorImages();
    resize(tabStrip ? tabStrip->width() : 0, height());
}

void QVerticalTabBar::doBeforeButton()
{
    scrollTabs(-1);
    updateScrollButtons();
}

void QVerticalTabBar::doNextButton()
{
    scrollTabs(1);
    updateScrollButtons();
}

// Measures against the before button's place even while it is hidden, so room for both buttons is
// kept back. With tabs 30 high, spacing 2 and that button at y 100, the tabs need 32, 64, 96 and
// 128, so a fourth one overflows.
void QVerticalTabBar::updateScrollButtons()
{
    mBeforeButton->setVisible(mFirstVisible > 0);
    bool overflow = false;
    for (int i = mFirstVisible; i < count() && !overflow; ++i)
        overflow = mBeforeButton->y() < (tabHeight() + mSpacing) * (i - mFirstVisible + 1);
    mNextButton->setVisible(overflow);
}

void QVerticalTabBar::resetFirstVisible()
{
    const int step = tabHeight() + mSpacing;
    for (int a = mFirstVisible - 1; a >= 0; --a)
        if (tabHeight() + (a - mFirstVisible) * step < mBeforeButton->y())
            mFirstVisible = a;
}

void QVerticalTabBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QPixmap& background = mTabImages[ImageBackground];
    if (!background.isNull())
        drawSkinTiledPixmap(painter, rect(), background);
    else
        painter.fillRect(rect(), palette().color(QPalette::Window));

    const int step = tabHeight() + mSpacing;
    const int current = currentIndex();
    // The before button lies above the next one, so its edge is the nearer limit; while it is
    // hidden the full height counts.
    const int limit = limitOf(mBeforeButton);
    for (int i = count() - 1; i >= mFirstVisible; --i)
    {
        if (i == current)
            continue;
        const int y = step * (i - mFirstVisible);
        const int image = i == mHoverTab ? ImageHover
                          : !mTabBar->isTabEnabled(i) ? ImageDisabled
                                                      : ImageNormal;
        if (y + tabHeight() < limit)
            drawTab(painter, i, 0, y, image);
    }
    if (current >= mFirstVisible)
    {
        const int y = step * (current - mFirstVisible);
        // The current tab is drawn at x 1, one pixel to the right of the others.
        if (y + tabHeight() < limit)
            drawTab(painter, current, 1, y, current == 0 ? ImageFirstCurrent : ImageCurrent);
    }
    drawFocus(painter);
}

void QVerticalTabBar::resizeEvent(QResizeEvent* event)
{
    QAbstractTabBar::resizeEvent(event);
    // Same scheme as the horizontal bar, stacked at the bottom edge, and again the buttons move
    // before their positions are read.
    const int ny = height() - mNextButton->height();
    const int nx = (width() - mNextButton->width()) / 2;
    mNextButton->move(nx, ny);
    mBeforeButton->move(nx, ny - mNextButton->height() - 1);
    resetFirstVisible();
    updateScrollButtons();
}
