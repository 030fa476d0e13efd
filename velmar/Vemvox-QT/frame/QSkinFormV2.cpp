/*
 * Turns a QMainWindow without a desktop frame into a skinned window by passing its events on to a
 * QSkinCtrlV2. Until setSkin has run, mSkin is null: mouse and paint events go to the base class
 * and the content pane fills the window. Presses are offered to the title buttons first and start
 * a drag only when no button took them. Moves and sizes are checked against the joined area of the
 * screens. Two flags tie events together: mClosing spans a close and the hide after it, and
 * mUndoingMove marks a move made by moveEvent itself.
 */
#include "velmar/Vemvox-QT/frame/QSkinFormV2.h"

#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"

#include <QChildEvent>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>

QSkinFormV2::QSkinFormV2(QWidget* parent, const char* name, Qt::WindowFlags flags)
    : QMainWindow(parent, flags | Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint
                              | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
{
    if (name)
        setObjectName(QString::fromLatin1(name));
    // The frame paints every pixel of the window itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Moves without a held button arrive only with tracking on, and hitTestFrame needs them for
    // the button hover and the resize cursor.
    setMouseTracking(true);
    mContentPane = new QPanel(this, "QSkinFormV2::mContentPane");
    // Without a skin there is no border, so the pane takes the whole window; with one, the
    // controller places it.
    mContentPane->setGeometry(rect());
}

QSkinFormV2::~QSkinFormV2()
{
    // The controller keeps a plain pointer to the content pane, so it goes before the base class
    // deletes the children.
    mSkin.reset();
}

void QSkinFormV2::setSkin(QResourceManager* skin, QWidget* dockPartner)
{
    // The new controller is built while the old one still exists, because takeStateFrom reads from
    // it; the assignment to mSkin below then deletes the old one.
    auto next = std::make_unique<QSkinCtrlV2>(this, mContentPane, skin, QSkinCtrlV2::Resizable, dockPartner);
    if (mSkin)
        next->takeStateFrom(*mSkin);
    else
        next->setActiveLook(!isVisible() || isActiveWindow());
    mSkin = std::move(next);
    update();
}

// Showing comes first, so a hidden window that is also minimised still reaches the restore branch.
// That branch clears only the minimised bit, so a maximised bit beside it survives.
void QSkinFormV2::activateWindow()
{
    if (!isVisible())
    {
        show();
        if (mSkin)
            mSkin->detectDocking();
    }
    if (windowState() & Qt::WindowMinimized)
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    else
    {
        raise();
        QWidget::activateWindow();
    }
}

void QSkinFormV2::setPaletteBackgroundColor(const QColor& color)
{
    QPalette palette = mContentPane->palette();
    palette.setColor(QPalette::Window, color);
    mContentPane->setPalette(palette);
}

void QSkinFormV2::setBackgroundColor(const QColor& color)
{
    setPaletteBackgroundColor(color);
}

// Writes the same palette role as setPaletteBackgroundColor, so the later of the two calls decides
// the background.
void QSkinFormV2::setBackgroundPixmap(const QPixmap& pixmap)
{
    QPalette palette = mContentPane->palette();
    palette.setBrush(QPalette::Window, QBrush(pixmap));
    mContentPane->setPalette(palette);
}

// Looks at direct children only and compares by class name, which also counts classes derived from
// QTrayIcon.
int QSkinFormV2::trayIconCount() const
{
    int count = 0;
    for (const QObject* child : children())
        if (child->inherits("QTrayIcon"))
            ++count;
    return count;
}

// Two screens of 1920x1080 side by side give 3840x1080. Screens of unequal size leave corners in
// the result that no screen shows. With no screens the result is empty, and the callers then skip
// their checks.
QRect QSkinFormV2::desktopBounds()
{
    QRect bounds;
    for (const QScreen* screen : QGuiApplication::screens())
        bounds = bounds.united(screen->geometry());
    return bounds;
}

// QWidget::move is not virtual, so a call through a QWidget pointer bypasses this and a hidden
// window's move goes unreported.
void QSkinFormV2::move(int x, int y)
{
    const QPoint old = pos();
    QWidget::move(x, y);
    // A visible window reports the move from its move event; a hidden one gets
    // its move event only when shown, so it is reported here.
    if (!isVisible() && pos() != old)
        emit windowMoveSignal(old, pos());
}

bool QSkinFormV2::event(QEvent* event)
{
    // Spontaneous means that the window system sent the close; a close() from the program skips
    // this. It must run before the base class handles the event and hides the window.
    if (event->type() == QEvent::Close && event->spontaneous() && mSkin)
        mSkin->closeRequested();
    const bool result = QMainWindow::event(event);
    // A close that was refused leaves nothing to wait for.
    if (event->type() == QEvent::Close && !event->isAccepted())
        mClosing = false;
    return result;
}

bool QSkinFormV2::eventFilter(QObject* watched, QEvent* event)
{
    if (QMainWindow::eventFilter(watched, event))
        return true;
    // The pointer went from the frame into the content: the frame drops its
    // button hover and resize cursor at once.
    if (event->type() == QEvent::Enter && watched != this && watched->isWidgetType())
    {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(this, &leave);
    }
    return false;
}

// The filter goes only on direct children, which is enough to notice the pointer entering the
// content. A child may be half built or half destroyed here, so only QObject functions are called
// on it.
void QSkinFormV2::childEvent(QChildEvent* event)
{
    if (event->added())
        event->child()->installEventFilter(this);
    else if (event->removed())
        event->child()->removeEventFilter(this);
    QMainWindow::childEvent(event);
}

void QSkinFormV2::mousePressEvent(QMouseEvent* event)
{
    if (!mSkin)
    {
        QMainWindow::mousePressEvent(event);
        return;
    }
    if (event->button() == Qt::LeftButton)
    {
        // The arguments say that this is a press and that it may start the window menu's timer. A
        // press taken by a button is not tracked.
        if (!mSkin->titleButtonMouse(event, false, true))
            mSkin->trackPress(event, true);
    }
    else if (event->button() == Qt::RightButton
             && mSkin->partRect(QSkinCtrlV2::PartTop).contains(event->position().toPoint()))
        mSkin->showSystemMenu(event->globalPosition().toPoint());
}

void QSkinFormV2::mouseReleaseEvent(QMouseEvent* event)
{
    if (!mSkin)
    {
        QMainWindow::mouseReleaseEvent(event);
        return;
    }
    if (event->button() == Qt::LeftButton && !mSkin->titleButtonMouse(event, true, true))
        mSkin->trackPress(event, false);
}

void QSkinFormV2::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (mSkin && event->button() == Qt::LeftButton)
        mSkin->titleDoubleClick(event);
    else
        QMainWindow::mouseDoubleClickEvent(event);
}

void QSkinFormV2::mouseMoveEvent(QMouseEvent* event)
{
    QMainWindow::mouseMoveEvent(event);
    if (!mSkin)
        return;
    mSkin->hitTestFrame(event);
    // The comparison is exact, so a drag pauses while a second button is held. A press that began
    // on a title button does not drag the window either.
    if (event->buttons() == Qt::LeftButton && !mSkin->titleButtonPressed())
        mSkin->dragMove(event);
}

void QSkinFormV2::leaveEvent(QEvent* event)
{
    QMainWindow::leaveEvent(event);
    if (mSkin)
    {
        mSkin->clearButtonHover();
        mSkin->resetCursor();
    }
}

void QSkinFormV2::paintEvent(QPaintEvent* event)
{
    if (mSkin)
        mSkin->paintFrame();
    else
        QMainWindow::paintEvent(event);
}

void QSkinFormV2::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    if (mUndoingMove || !isVisible())
        return;
    // Kept on the desktop: a move that would put the window wholly beside or
    // below it, or more than a little above it, is undone.
    const QRect bounds = desktopBounds();
    // On a 1920x1080 desktop an 800 wide window may go to x -799 but not -800, and to y -20 but
    // not -21. At the other side x 1919 is still allowed and 1920 is undone.
    const QPoint to = event->pos();
    if (!bounds.isEmpty()
        && (to.x() + width() <= bounds.left() || to.y() < bounds.top() - kTopSlack || to.y() > bounds.bottom()
            || to.x() > bounds.right()))
    {
        // Moving back can bring another move event, which must be neither checked nor reported;
        // the flag makes it return early.
        mUndoingMove = true;
        QWidget::move(event->oldPos());
        mUndoingMove = false;
        return;
    }
    if (event->oldPos() != to)
        emit windowMoveSignal(event->oldPos(), to);
}

void QSkinFormV2::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    const QRect bounds = desktopBounds();
    if (!bounds.isEmpty())
    {
        // One dimension is corrected at a time, and the resize event that follows handles the
        // other: 2000x1200 on a 1920x1080 desktop becomes 1920x1200, then 1920x1080.
        if (event->size().width() > bounds.width())
            resize(bounds.width(), height());
        else if (event->size().height() > bounds.height())
            resize(width(), bounds.height());
    }
    if (mSkin)
        mSkin->windowResized();
    else
        mContentPane->setGeometry(rect());
}

void QSkinFormV2::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    mClosing = true;
}

void QSkinFormV2::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (mSkin)
        mSkin->setActiveLook(isActiveWindow());
    emit onShow();
}

void QSkinFormV2::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    emit onHide();
    // A spontaneous hide comes from the window system and does not complete a close, so it leaves
    // the flag alone.
    if (!event->spontaneous())
        mClosing = false;
}

void QSkinFormV2::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
    {
        if (mSkin && !mClosing)
            mSkin->windowStateChanged(static_cast<QWindowStateChangeEvent*>(event)->oldState());
    }
    else if (event->type() == QEvent::LanguageChange)
        languageChange();
    else if (event->type() == QEvent::ActivationChange)
    {
        // Only a real change is passed on, so windowActivationChange can take the new state to be
        // the opposite of the one it is given.
        const bool active = isActiveWindow();
        if (active != mWasActive)
        {
            const bool was = mWasActive;
            mWasActive = active;
            windowActivationChange(was);
        }
    }
}

void QSkinFormV2::windowActivationChange(bool wasActive)
{
    emit onWindowActivationChange(wasActive);
    if (mSkin)
        mSkin->setActiveLook(!wasActive);
}
