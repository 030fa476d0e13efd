/*
 * Paints a button from the frame of a borrowed image strip that fits its state, and passes its Qt
 * signals on to Delegates. Setters store a look and ask for a repaint; paintEvent() then runs
 * draw(), which takes the state from stateIndex() and lays background, border, frame, text,
 * animation and focus frame over one another in that order. The frame size computed in
 * setImageStrip() feeds the widget's size, the scaled copy and the offsets in draw(). A small push
 * button that sends itself with its click comes last.
 */
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"

#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QBuffer>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace {

// A copy of a movie that plays on its own: the same file, or the same bytes.
std::unique_ptr<QMovie> copyMovie(const QMovie* source, QObject* parent)
{
    if (!source)
        return nullptr;
    auto copy = std::make_unique<QMovie>(parent);
    if (!source->fileName().isEmpty())
    {
        copy->setFileName(source->fileName());
    }
    else if (auto* buffer = qobject_cast<QBuffer*>(source->device()))
    {
        // The bytes go into a buffer of the copy's own, because a QMovie reads from its device
        // while it plays and a shared read position would disturb both movies. The copy is its
        // parent and deletes it.
        auto* own = new QBuffer(copy.get());
        own->setData(buffer->data());
        own->open(QIODevice::ReadOnly);
        copy->setDevice(own);
    }
    else
    {
        return nullptr;
    }
    copy->setCacheMode(QMovie::CacheAll);
    return copy;
}

} // namespace

QImageButtonV3::QImageButtonV3(QWidget* parent, const char* name, Qt::WindowFlags flags)
    : QAbstractButton(parent)
{
    if (flags)
        setWindowFlags(flags);
    if (name)
        setObjectName(QString::fromUtf8(name));
    connect(this, &QAbstractButton::pressed, this, &QImageButtonV3::onPressed);
    connect(this, &QAbstractButton::released, this, &QImageButtonV3::onReleased);
    connect(this, &QAbstractButton::clicked, this, &QImageButtonV3::onClicked);
    connect(this, &QAbstractButton::toggled, this, &QImageButtonV3::onToggled);
    connect(this, &QImageButtonV3::stateChanged, this, &QImageButtonV3::onStateChanged);
    setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
    // The face is drawn whole; what the strip leaves transparent shows the parent.
    setAttribute(Qt::WA_NoSystemBackground);
}

QImageButtonV3::~QImageButtonV3()
{
    clear();
}

// mStrip is borrowed and just forgotten, while the unique_ptr members are deleted. The frame size
// stays, so sizeHint() still answers with the last strip's frame.
void QImageButtonV3::clear()
{
    mStrip = nullptr;
    mMaskedStrip = nullptr;
    mScaledStrip.reset();
    mMovie.reset();
    mHiDpiMovie.reset();
    mMovieSource = nullptr;
    if (mFilterInstalled)
    {
        removeEventFilter(this);
        mFilterInstalled = false;
    }
}

void QImageButtonV3::setImageStrip(QPixmap* strip, int orientation, int frameCount)
{
    if (!strip || frameCount <= 0)
        return;
    mStrip = strip;
    // The mask cache compares addresses, and the same pixmap object may now hold another picture,
    // so the mask must be computed anew.
    mMaskedStrip = nullptr;
    // A strip that could not be decoded is null: it has no frames to draw and
    // every division below is guarded by the frame size being positive.
    if (orientation == 1)
    {
        mFrameWidth = strip->width();
        mFrameHeight = strip->height() / frameCount;
    }
    else
    {
        mFrameWidth = strip->width() / frameCount;
        mFrameHeight = strip->height();
    }
    applyFrameSize();
    if (mStretchMode == Scaled)
        rebuildScaledStrip();
    update();
}

void QImageButtonV3::setImageStrip(QResourcePixmap* resource)
{
    if (!resource)
        return;
    setImageStrip(resource->pixmap(), resource->orientation(), resource->imageCount());
}

void QImageButtonV3::applyFrameSize()
{
    if (mAutoSize && mFrameWidth > 0 && mFrameHeight > 0)
        setGeometry(x(), y(), mFrameWidth, mFrameHeight);
}

void QImageButtonV3::setStretchMode(int mode)
{
    mScaledStrip.reset();
    mStretchMode = mode;
    if (mode == Scaled)
        rebuildScaledStrip();
    update();
}

// Scales the whole strip by the factors that bring one frame to the button's size. A 20 x 110
// strip with 20 x 22 frames on a 40 x 33 button gives sx 2 and sy 1.5, so a 40 x 165 copy with 40
// x 33 frames. After an early return draw() falls back to the unscaled strip.
void QImageButtonV3::rebuildScaledStrip()
{
    mScaledStrip.reset();
    // A new copy can get the address of the one just freed, which would make the old mask look
    // current.
    mMaskedStrip = nullptr;
    if (!mStrip || mStrip->isNull() || mFrameWidth <= 0 || mFrameHeight <= 0)
        return;
    const double sx = double(width()) / mFrameWidth;
    const double sy = double(height()) / mFrameHeight;
    const int w = int(mStrip->width() * sx);
    const int h = int(mStrip->height() * sy);
    if (w <= 0 || h <= 0)
        return;
    mScaledStrip = std::make_unique<QPixmap>(
        mStrip->scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    mScaledFrameWidth = int(mFrameWidth * sx);
    mScaledFrameHeight = int(mFrameHeight * sy);
}

void QImageButtonV3::setAutoSize(bool autoSize)
{
    mAutoSize = autoSize;
    if (autoSize)
        applyFrameSize();
}

void QImageButtonV3::setAcceptEnter(bool accept)
{
    if (accept == mAcceptEnter)
        return;
    mAcceptEnter = accept;
    if (accept && !mFilterInstalled)
    {
        // The button filters its own events, so eventFilter() sees a key before the usual
        // handlers; mFilterInstalled keeps install and remove paired.
        installEventFilter(this);
        mFilterInstalled = true;
    }
    else if (!accept && mFilterInstalled)
    {
        removeEventFilter(this);
        mFilterInstalled = false;
    }
}

void QImageButtonV3::setOn(bool on)
{
    if (!isCheckable())
        return;
    setChecked(on);
}

void QImageButtonV3::setPopupMenu(QMenu* menu)
{
    // The old menu must stop calling onPopupMenuHide(), or its closing would release a button that
    // now has another menu.
    if (mPopupMenu)
        disconnect(mPopupMenu, nullptr, this, nullptr);
    mPopupMenu = menu;
    if (menu)
        connect(menu, &QMenu::aboutToHide, this, &QImageButtonV3::onPopupMenuHide);
}

void QImageButtonV3::setMovie(const QMovie* movie)
{
    clear();
    mMovie = copyMovie(movie, nullptr);
    if (mMovie)
    {
        mMovieSource = const_cast<QMovie*>(movie);
        connect(mMovie.get(), &QMovie::frameChanged, this, [this] { update(); });
        mMovie->start();
    }
    update();
}

void QImageButtonV3::setBackgroundPixmap(const QPixmap& pixmap, bool parentOrigin)
{
    mBackground = pixmap;
    mBackgroundParentOrigin = parentOrigin;
    update();
}

// The first match wins: disabled, on, down, hover. A checked button gives 4 even while pressed; an
// unchecked one pressed under the mouse gives 2.
int QImageButtonV3::stateIndex() const
{
    if (!isEnabled())
        return StateDisabled;
    if (isCheckable() && isChecked())
        return StateOn;
    if (isDown())
        return StateDown;
    if (mHover)
        return StateHover;
    return StateNormal;
}

QSize QImageButtonV3::sizeHint() const
{
    if (mFrameWidth > 0 && mFrameHeight > 0)
        return QSize(mFrameWidth, mFrameHeight);
    const QFontMetrics fm = fontMetrics();
    return QSize(fm.horizontalAdvance(text()) + 8, fm.height() + 6);
}

void QImageButtonV3::draw(QPainter* painter, const QRect& r)
{
    if (!mBackground.isNull())
    {
        // Offsetting the tiles by the button's position in the parent lines them up with the same
        // picture drawn from the parent's corner.
        const QPoint offset = mBackgroundParentOrigin ? pos() : QPoint(0, 0);
        drawSkinTiledPixmap(*painter, r, mBackground, offset);
    }
    if (mDrawBorder)
    {
        painter->setPen(mBorderColor);
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(r.adjusted(0, 0, -1, -1));
    }

    const int state = stateIndex();
    QPixmap* strip = (mStretchMode == Scaled && mScaledStrip) ? mScaledStrip.get() : mStrip;
    const bool scaled = strip && strip == mScaledStrip.get();
    const int fw = scaled ? mScaledFrameWidth : mFrameWidth;
    const int fh = scaled ? mScaledFrameHeight : mFrameHeight;
    if (strip && !strip->isNull() && fw > 0 && fh > 0)
    {
        if (mAutoMask)
        {
            if (mMaskedStrip != strip)
            {
                mMask = QBitmap::fromImage(strip->toImage().createHeuristicMask(true));
                mMaskedStrip = strip;
            }
            setMask(mMask);
        }
        // Frames are counted from the height: 110 / 22 gives 5. The minimum of 1 matters for a
        // strip lower than one frame, where the remainders below would divide by 0.
        const int n = qMax(1, strip->height() / fh);
        int shown = state;
        if (mStretchMode == Tiled)
        {
            if (shown == StateDisabled && n == 2)
                shown = StateHover;
            const int offset = n == 1 ? 0 : r.y() + fh * (shown % n);
            drawSkinTiledPixmap(*painter, r, *strip, QPoint(0, offset));
        }
        else
        {
            // A strip of up to 4 frames has none for the on state, and 4 % n would show hover with
            // 3 frames and normal with 4. With 3 or 4 frames the down frame is used instead, with
            // fewer the normal one.
            if (shown == StateOn && n <= 4)
                shown = n > 2 ? StateDown : StateNormal;
            if (shown == StateDisabled && n == 2)
                shown = StateHover;
            const int sy = n == 1 ? 0 : fh * (shown % n);
            drawSkinPixmap(*painter, QRectF(r.x(), r.y(), fw, fh), *strip, QRectF(0, sy, fw, fh));
        }
    }

    if (!text().isEmpty())
    {
        QRect textRect = r;
        // With the default centring, moving the top-left corner shifts the text by half as much,
        // so a pressed or checkable button has its text 1 pixel further right and down.
        if (isCheckable() || isDown())
            textRect.adjust(4, 2, 0, 0);
        else
            textRect.adjust(2, 0, 0, 0);
        const int flags = mTextAlign | Qt::TextShowMnemonic;
        painter->setFont(font());
        if (!isEnabled())
        {
            // The white copy, offset to the lower right, gives disabled text an etched look; it
            // comes first so that the grey lies on top.
            painter->setPen(Qt::white);
            painter->drawText(QRect(textRect.topLeft() + QPoint(2, 2), textRect.bottomRight()), flags,
                              text());
            painter->setPen(QColor(128, 128, 128));
        }
        else
        {
            painter->setPen(palette().color(QPalette::WindowText));
        }
        painter->drawText(textRect, flags, text());
    }

    if (mMovie)
    {
        // The copy plays on its own, so its 2x frames come from a copy too.
        const qreal ratio = skinPaintRatio(*painter);
        if (!mHiDpiMovie && ratio > 1.0 && mMovieSource)
            mHiDpiMovie = copyMovie(skinMovieFor(mMovieSource, ratio), nullptr);
        painter->drawPixmap(0, 0, skinMovieFrame(*mMovie, ratio > 1.0 ? mHiDpiMovie.get() : nullptr));
    }

    // Receivers draw over the finished face and must be connected directly, since the painter is
    // valid only during the paint.
    if (mEmitDrawExtend)
        emit onDrawExtend(painter);

    if (hasFocus())
    {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = r.adjusted(1, 1, -1, -1);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, painter, this);
    }
}

void QImageButtonV3::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    draw(&painter, rect());
}

bool QImageButtonV3::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTipChange || event->type() == QEvent::Polish)
    {
        // The tool tip names a button that shows only a picture.
        const QString wanted = text().isEmpty() ? toolTip() : QString();
        // A name set elsewhere is kept: this one replaces it only while it is empty or still equal
        // to the last automatic name, so it follows later changes of the tool tip.
        if (accessibleName().isEmpty() || accessibleName() == mAutoAccessibleName)
        {
            mAutoAccessibleName = wanted;
            setAccessibleName(wanted);
        }
    }
    return QAbstractButton::event(event);
}

bool QImageButtonV3::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == this && mAcceptEnter && event->type() == QEvent::KeyPress)
    {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
        {
            // Emitting the signal directly runs clickedDelegate but neither presses nor toggles
            // the button, so a checkable one keeps its state.
            emit clicked(isChecked());
            return true;
        }
    }
    return QAbstractButton::eventFilter(watched, event);
}

void QImageButtonV3::setHover(bool hover)
{
    if (hover == mHover)
        return;
    mHover = hover;
    // mHover is stored even while disabled, when stateIndex() ignores it, so the face is right
    // once the button is enabled again.
    if (isEnabled())
        repaint();
}

void QImageButtonV3::mouseMoveEvent(QMouseEvent* event)
{
    QAbstractButton::mouseMoveEvent(event);
    // While a mouse button is held, moves outside the widget still arrive here, so the position
    // has to be tested.
    setHover(rect().contains(event->position().toPoint()));
}

void QImageButtonV3::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    setHover(true);
}

void QImageButtonV3::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    setHover(false);
}

void QImageButtonV3::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    if (mStretchMode == Scaled)
        rebuildScaledStrip();
}

void QImageButtonV3::onPressed()
{
    if (mPopupMenu)
        mPopupMenu->popup(mapToGlobal(QPoint(0, height())));
    pressedDelegate(this);
}

void QImageButtonV3::onReleased()
{
    releasedDelegate(this);
}

void QImageButtonV3::onClicked()
{
    clickedDelegate(this);
}

void QImageButtonV3::onToggled(bool on)
{
    toggledDelegate(this, on);
    // This runs onStateChanged() in turn, so toggledDelegate is called before
    // stateChangedDelegate.
    emit stateChanged(on ? 2 : 0);
}

void QImageButtonV3::onStateChanged(int state)
{
    stateChangedDelegate(this, state);
}

void QImageButtonV3::onPopupMenuHide()
{
    // The open menu takes the mouse, so the release may not reach the button, which could then
    // stay drawn as pressed.
    setDown(false);
    repaint();
}

QPushButtonEx::QPushButtonEx(QWidget* parent, const char* name) : QPushButton(parent)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
    connect(this, &QPushButton::clicked, this, &QPushButtonEx::onClicked);
}

void QPushButtonEx::onClicked()
{
    // The signal declared in this class hides the inherited clicked(bool), so this does not run
    // onClicked() again.
    emit clicked(this);
}
