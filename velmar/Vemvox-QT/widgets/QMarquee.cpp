/*
 * Moves a text through a band by changing two offsets on timer ticks and repainting where the text
 * was and is. A tick goes through onRollTimer() to processMove(), which in the scrolling and
 * rolling modes also passes to the next item once the text has left the band. shaped() keeps the
 * text as a ready picture, so a paint only copies it to where pictureAt() says. Changes of text,
 * mode or size go through layout(), which works out the offsets again; changes of look go through
 * restyled(). Rest, pointer, focus, hiding and covering can each stop the timer, so the event
 * handlers ask moves() before they restart it.
 */
#include "velmar/Vemvox-QT/widgets/QMarquee.h"

#include "velmar/Vemvox-QT/shell/PaintUtils.h"
#include "velmar/Vemvox-QT/shell/QThreadTimer.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include "velmar/Vemvox-QT/widgets/WidgetAccessibility.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QWindow>
#include <QPainter>

#include <climits>

QMarquee::QMarquee(QWidget* parent, const char* name, Qt::WindowFlags flags)
    : QWidget(parent, flags)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
    installWidgetAccessibility();
    mRollTimer = new QThreadTimer(this, QStringLiteral("QMarquee::mRollTimer"));
    connect(mRollTimer, &QThreadTimer::timeout, this, &QMarquee::onRollTimer);
    setFocusPolicy(Qt::NoFocus);
    layout();
}

QMarquee::~QMarquee()
{
    // No tick may reach onRollTimer() once the items and the picture it works with are being
    // destroyed.
    mRollTimer->stop();
}

bool QMarquee::isRolling() const
{
    return mRollTimer->isActive();
}

void QMarquee::startTimer()
{
    mRollTimer->start(mRollInterval, false, QThread::InheritPriority);
}

void QMarquee::setRollMode(int mode)
{
    mRollMode = mode;
    // shaped() compares text, width and pixel ratio but not the mode, so the mode change has to be
    // flagged here, before layout() measures.
    mStyleChanged = true; // the vertical modes cut the text into lines
    if (mode == Still)
        mRollTimer->stop();
    else
        startTimer();
    layout();
    // A bounce begins with the forward direction, whatever direction an earlier bounce ended in.
    mFlags &= ~BounceBit;
    update();
}

void QMarquee::setRollInterval(int ms)
{
    if (ms < 1 || ms > 100)
        return;
    mRollInterval = ms;
    mRollTimer->setInterval(ms);
}

void QMarquee::addTextItems(const QVector<MarqueeItem>& items)
{
    bool added = false;
    for (const MarqueeItem& item : items)
    {
        // Empty texts never enter mItems, so an item always has something to show.
        if (item.text.isEmpty())
            continue;
        mItems.append(item);
        added = true;
    }
    if (!added)
        return;
    // New items join the end of the list, but the rotation starts over at the first item, old or
    // new.
    mCurrent = 0;
    layout();
    updateCursor();
    update();
    emit onMarqueeTextItemsChanged();
}

void QMarquee::clearTextItems()
{
    mItems.clear();
    mCurrent = 0;
    layout();
    updateCursor();
    update();
    emit onMarqueeTextItemsChanged();
}

void QMarquee::setCaption(const QString& caption)
{
    mCaption = caption;
    setWindowTitle(caption);
    layout();
    update();
}

void QMarquee::setNotice(const QString& text)
{
    // Setting the same notice again returns early, so it neither throws a moving text back to its
    // start nor wakes a resting one.
    if (text == mNotice)
        return;
    mNotice = text;
    layout();
    updateCursor();
    update();
}

QString QMarquee::shownText() const
{
    if (!mNotice.isEmpty())
        return mNotice;
    if (mItems.isEmpty())
        return mCaption;
    // mCurrent is a valid index here: it is set to 0 whenever the list changes, and nextItem()
    // wraps it.
    return mItems.at(mCurrent).text;
}

QString QMarquee::currentLink() const
{
    // While a notice covers the items their links are dead too, for the pointer, the click and the
    // keys alike.
    if (mItems.isEmpty() || !mNotice.isEmpty())
        return QString();
    return mItems.at(mCurrent).link;
}

void QMarquee::setSteps(int horizontal, int vertical)
{
    mHStep = horizontal;
    mVStep = vertical;
}

void QMarquee::setShadow(bool shadow, const QColor& color)
{
    if (shadow)
        mFlags |= ShadowBit;
    else
        mFlags &= ~ShadowBit;
    mShadowColor = color;
    // The shadow is part of the cached picture, so a plain update() would copy the old look again.
    restyled();
}

void QMarquee::setPaintSignal(bool on)
{
    if (on)
        mFlags |= PaintSignalBit;
    else
        mFlags &= ~PaintSignalBit;
}

void QMarquee::setRestsWhenAlone(bool on)
{
    if (on)
        mFlags |= RestsWhenAloneBit;
    else
        mFlags &= ~RestsWhenAloneBit;
    // Switching it off must also free a text already at rest; layout() clears RestingBit and
    // starts the timer again.
    layout();
}

bool QMarquee::moves() const
{
    return mRollMode != Still && !(mFlags & RestingBit);
}

// INT_MIN cannot be mistaken for a place, as the places returned are never negative. In a band 200
// wide, a text of 80 rests at 100 - 40 = 60; one of 300 gets INT_MIN on its first pass and 0 once
// PassedBit is set.
int QMarquee::restingX(int tw) const
{
    const bool alone = !mNotice.isEmpty() || mItems.size() <= 1;
    if (!(mFlags & RestsWhenAloneBit) || !alone || (mRollMode != ScrollLeft && mRollMode != ScrollRight))
        return INT_MIN;
    const int W = width();
    if (tw / 2 < W / 2)
        return W / 2 - tw / 2; // where the still mode centres it
    return mFlags & PassedBit ? 0 : INT_MIN;
}

void QMarquee::comeToRest()
{
    mRollTimer->stop();
    // The bit outlasts the stopped timer: it makes moves() false, so showing the band or losing
    // the pointer or focus does not set the text going again.
    mFlags |= RestingBit;
}

QStringList QMarquee::lines() const
{
    QStringList result;
    splitTextToWidth(fontMetrics(), width(), shownText(), result);
    return result;
}

int QMarquee::lineCount() const
{
    return qMax(1, int(shaped().lines.size()));
}

// Returns the cached picture, or makes it again when its inputs differ. The reference is to
// mShaped itself, so its contents change when a later call shapes another text; callers that step
// to the next item must ask again.
const QMarquee::Shaped& QMarquee::shaped() const
{
    const QString text = shownText();
    const qreal ratio = devicePixelRatioF();
    const int W = width();
    if (!mStyleChanged && mShaped.text == text && mShaped.width == W && mShaped.pixelRatio == ratio)
        return mShaped;
    mStyleChanged = false;
    Shaped s;
    s.text = text;
    s.width = W;
    s.pixelRatio = ratio;
    const QFontMetrics fm = fontMetrics();
    s.textWidth = fm.horizontalAdvance(text);
    const bool vertical = mRollMode == RollUp || mRollMode == RollDown || mRollMode == BounceVertical;
    const bool wrapped = vertical && s.textWidth > W;
    if (wrapped)
        splitTextToWidth(fm, W, text, s.lines);
    // Holds for an unwrapped text and for a split that gave nothing: there is at least one line,
    // so line counts and heights are never zero.
    if (s.lines.isEmpty())
        s.lines = QStringList{text};
    const int lh = fm.lineSpacing();
    // Ink may reach past the advance (bearings, italics) and the shadow lies a
    // pixel off: a margin all round keeps both on the picture.
    const int pad = fm.height() / 2 + 1;
    const int blockWidth = wrapped ? W : s.textWidth;
    const QSize size(qMax(1, blockWidth + 2 * pad), qMax(1, lh * int(s.lines.size()) + 2 * pad));
    // The pixmap is sized in device pixels, and with the ratio set the painter still works in
    // logical ones: a size of 100 at ratio 2 gives 200 pixels.
    s.picture = QPixmap(size * ratio);
    s.picture.setDevicePixelRatio(ratio);
    s.picture.fill(Qt::transparent);
    {
        // The block ends the painter before the picture it draws on is moved into mShaped.
        QPainter painter(&s.picture);
        painter.setFont(font());
        const QColor color = palette().color(QPalette::WindowText);
        const bool shadow = mFlags & ShadowBit;
        for (int k = 0; k < s.lines.size(); ++k)
        {
            const int x = wrapped ? W / 2 - fm.horizontalAdvance(s.lines.at(k)) / 2 : 0;
            drawShadowText(pad + x, pad + fm.ascent() + k * lh, s.lines.at(k), &painter, color, mShadowColor,
                           shadow);
        }
    }
    s.origin = QPoint(-pad, -pad);
    mShaped = std::move(s);
    return mShaped;
}

void QMarquee::restyled()
{
    mStyleChanged = true;
    update();
}

QPoint QMarquee::pictureAt(const Shaped& s) const
{
    QPoint at(mXOffset, mYOffset);
    // The still mode never wraps, so the width and height of one line are enough to align it.
    // Without an edge flag for a direction, the centred offset from layout() stands.
    if (mRollMode == Still)
    {
        if (mAlignment & AlignLeftEdge)
            at.setX(0);
        else if (mAlignment & AlignRightEdge)
            at.setX(width() - s.textWidth);
        // The edge alignments place the line's top at the edge.
        if (mAlignment & AlignTopEdge)
            at.setY(0);
        else if (mAlignment & AlignBottomEdge)
            at.setY(height() - fontMetrics().lineSpacing());
    }
    else if (s.lines.size() > 1)
        at.setX(0); // the lines are centred on the picture
    return at + s.origin;
}

QRect QMarquee::textRect() const
{
    const Shaped& s = shaped();
    return QRect(pictureAt(s), s.picture.deviceIndependentSize().toSize());
}

void QMarquee::updateCursor()
{
    if (!currentLink().isEmpty())
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    bool anyLink = false;
    for (const MarqueeItem& item : mItems)
        anyLink = anyLink || !item.link.isEmpty();
    // The policy follows all items, not the current one, so the band does not drop out of the Tab
    // order when a plain item comes round.
    setFocusPolicy(anyLink ? Qt::TabFocus : Qt::NoFocus);
}

void QMarquee::layout(bool keepResting)
{
    const bool wasResting = mFlags & RestingBit;
    mFlags &= ~RestingBit;
    if (!keepResting)
        mFlags &= ~PassedBit;
    const QFontMetrics fm = fontMetrics();
    const int W = width();
    const int H = height();
    const int tw = shaped().textWidth;
    const int lh = fm.lineSpacing();
    const int c = tw / 2 < W / 2 ? W / 2 - tw / 2 : 0;
    const int n = lineCount();
    switch (mRollMode)
    {
    case ScrollRight:
        mXOffset = -tw;
        mYOffset = H / 2 - lh / 2;
        break;
    case ScrollLeft:
        mXOffset = W;
        mYOffset = H / 2 - lh / 2;
        break;
    case BounceHorizontal:
        mXOffset = 0;
        mYOffset = H / 2 - lh / 2;
        break;
    case RollUp:
        mXOffset = c;
        mYOffset = H;
        break;
    case RollDown:
        mXOffset = c;
        // Puts the last line's baseline on the top edge. With 3 lines of 16 and an ascent of 12
        // the block starts at -32 - 12 = -44, and its last line at -12.
        mYOffset = -((n - 1) * lh) - fm.ascent();
        break;
    case BounceVertical:
        mXOffset = c;
        mYOffset = 0;
        break;
    default:
        mXOffset = c;
        mYOffset = n * lh / 2 >= H / 2 ? 0 : H / 2 - n * lh / 2;
        break;
    }
    updateCursor();
    // The resting place is worked out anew for the present width. A text of 80 resting at 60 in a
    // band of 200 finds no place if the band shrinks to 60 before it has passed once, so it keeps
    // the start offset and moves again.
    if (wasResting && keepResting)
    {
        if (const int rest = restingX(tw); rest != INT_MIN)
        {
            mXOffset = rest;
            mFlags |= RestingBit;
        }
    }
    // Set moving again, unless paused by the pointer or the focus, or unseen.
    if (wasResting && moves() && !mRollTimer->isActive() && isVisible() && !hasFocus() &&
        !(underMouse() && !currentLink().isEmpty()))
        startTimer();
}

// The bouncing and still modes never come here and so stay on their item. A single item follows
// itself.
void QMarquee::nextItem()
{
    if (!mItems.isEmpty())
        mCurrent = (mCurrent + 1) % mItems.size();
    updateCursor();
}

void QMarquee::onRollTimer()
{
    // A tick posted before a stop may still arrive.
    if (!mRollTimer->isActive())
        return;
    // A window that is minimised or covered by the desktop's own means is
    // not hidden for Qt, only no longer exposed; its next paint resumes.
    if (QWidget* top = window(); top && top->windowHandle() && !top->windowHandle()->isExposed())
    {
        mRollTimer->stop();
        mFlags |= UnseenBit;
        return;
    }
    processMove();
}

void QMarquee::processMove()
{
    if (mFlags & RestingBit)
        return;
    // Metrics only: the text was shaped once (shaped()), not on every step.
    const QFontMetrics fm = fontMetrics();
    const int W = width();
    const int H = height();
    // Taken before the offsets or the item change, so that the old text's area is repainted as
    // well.
    const QRect before = mRollMode == Still ? QRect() : textRect();
    const int tw = shaped().textWidth;
    const int lh = fm.lineSpacing();
    const int n = lineCount();
    const bool back = mFlags & BounceBit;
    switch (mRollMode)
    {
    case ScrollRight:
        // The test looks one step ahead and lands exactly on the resting place, which a step of
        // more than one pixel could jump over.
        if (const int rest = restingX(tw); rest != INT_MIN && mXOffset < rest && mXOffset + mHStep >= rest)
        {
            mXOffset = rest;
            comeToRest();
        }
        else if (mXOffset < W)
            mXOffset += mHStep;
        else
        {
            nextItem();
            // tw still belongs to the item that has just left, so the new item's width is asked
            // for.
            mXOffset = -shaped().textWidth;
            mFlags |= PassedBit;
        }
        break;
    case ScrollLeft:
        // With a step of 3 and a resting place of 60, a text at 62 would go to 59 and is set to 60
        // instead. One already past the place is not pulled back.
        if (const int rest = restingX(tw); rest != INT_MIN && mXOffset > rest && mXOffset - mHStep <= rest)
        {
            mXOffset = rest;
            comeToRest();
        }
        else if (mXOffset + tw > 0)
            mXOffset -= mHStep;
        else
        {
            nextItem();
            mXOffset = W;
            mFlags |= PassedBit;
        }
        break;
    case BounceHorizontal:
        if (back)
        {
            mXOffset -= mHStep;
            // A text wider than the band swings between its two ends: 300 in a band of 200 goes
            // back to -100, then forward to 0. A narrower one is clamped to stay inside, 80
            // turning at 120.
            if (tw > W)
            {
                if (tw + mXOffset <= W)
                    mFlags &= ~BounceBit;
            }
            else if (mXOffset < 0)
            {
                mFlags &= ~BounceBit;
                mXOffset = 0;
            }
        }
        else
        {
            mXOffset += mHStep;
            if (tw <= W)
            {
                if (tw + mXOffset > W)
                {
                    mFlags |= BounceBit;
                    mXOffset = W - tw;
                }
            }
            else if (mXOffset >= 0)
            {
                mFlags |= BounceBit;
            }
        }
        break;
    case RollUp:
        if (mYOffset + lh * n > 0)
            mYOffset -= mVStep;
        else
        {
            nextItem();
            mYOffset = H;
        }
        break;
    case RollDown:
        if (mYOffset < H)
            mYOffset += mVStep;
        else
        {
            nextItem();
            // The new item may wrap into a different number of lines, so n cannot be used here.
            mYOffset = -(lh * (lineCount() - 1)) - fm.ascent();
        }
        break;
    case BounceVertical:
        if (back)
        {
            mYOffset -= mVStep;
            if (lh * n > H)
            {
                if (lh * n + mYOffset < H)
                    mFlags &= ~BounceBit;
            }
            else if (mYOffset < 0)
            {
                mFlags &= ~BounceBit;
                mYOffset = 0;
            }
        }
        else
        {
            mYOffset += mVStep;
            if (lh * n <= H)
            {
                if (lh * n + mYOffset >= H)
                {
                    mFlags |= BounceBit;
                    mYOffset = H - lh * n;
                }
            }
            else if (mYOffset > 0)
            {
                mFlags |= BounceBit;
            }
        }
        break;
    default:
        return;
    }
    // Only where the text was and is now: the rest of the band is unchanged.
    update(before | textRect());
}

void QMarquee::draw(QPainter* painter, const QRect& r)
{
    // Sent first, so that what a receiver paints lies beneath the text.
    if (mFlags & PaintSignalBit)
        emit onPaint(painter);
    const Shaped& s = shaped();
    painter->drawPixmap(r.topLeft() + pictureAt(s), s.picture);
}

void QMarquee::paintEvent(QPaintEvent*)
{
    if (mFlags & UnseenBit)
    {
        mFlags &= ~UnseenBit;
        // The mode may have become still while the band was covered, so being seen again is not
        // reason enough to start.
        if (moves() && !mRollTimer->isActive())
            startTimer();
    }
    QPainter painter(this);
    draw(&painter, rect());
    if (hasFocus())
    {
        painter.setPen(QPen(palette().color(QPalette::WindowText), 1, Qt::DotLine));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

void QMarquee::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layout(true);
}

// A band nobody sees (its window put away in the tray) does not wake the
// program twenty times a second; it goes on where it was when shown again.
void QMarquee::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    mRollTimer->stop();
}

void QMarquee::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Under the pointer or with the focus the band stays paused; leaveEvent() or focusOutEvent()
    // starts it later.
    if (moves() && !mRollTimer->isActive() && !underMouse() && !hasFocus())
        startTimer();
}

void QMarquee::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange ||
        event->type() == QEvent::StyleChange)
        restyled();
    // Must follow restyled(), as layout() measures through shaped() and would otherwise get the
    // old font's width.
    if (event->type() == QEvent::FontChange)
        layout(true);
}

void QMarquee::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())
        && !currentLink().isEmpty())
        emit onLinkClicked(currentLink());
}

void QMarquee::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)
        && !currentLink().isEmpty())
    {
        emit onLinkClicked(currentLink());
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void QMarquee::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    if (!currentLink().isEmpty())
        mRollTimer->stop();
}

void QMarquee::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    // Pointer and focus can pause the band together, so each handler checks for the other and the
    // last to go restarts it.
    if (moves() && !mRollTimer->isActive() && !hasFocus())
        startTimer();
}

void QMarquee::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // A keyboard user reads and follows the item in peace, as one with the pointer does.
    mRollTimer->stop();
    update();
}

void QMarquee::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    if (moves() && !mRollTimer->isActive() && !underMouse())
        startTimer();
    update();
}
