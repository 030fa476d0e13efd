/*
 * Draws labels that act like links or buttons: text or a picture, clickable by mouse and keyboard.
 * Changes to text, font or width lead to adjustSize() or checkElision(); the latter keeps a
 * shortened text in mElidedText, which shownText() prefers for drawing while text() still returns
 * the full one. Mouse, keys and doPress() all end in clicked(). The button variant has its own
 * size and drawing, with a sub text, a hover frame and a drop-down arrow, and updates its look
 * before handing events to the base class.
 */
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"

#include "velmar/Vemvox-QT/shell/HiDpiPictures.h"
#include "velmar/Vemvox-QT/shell/PaintUtils.h"

#include "velmar/Vemvox-QT/widgets/WidgetAccessibility.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace {

bool isActivationKey(int key)
{
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
}

// Number of line breaks when `text` is wrapped at `wrapWidth`: a line takes
// characters while it stays 2 pixels inside the width, and breaks before its
// last wide (non-Latin-1) character or its last blank after a non-blank, else
// where the next character did not fit. Every line takes at least one
// character, so a width narrower than one character still ends.
int countWrapBreaks(const QFontMetrics& fm, const QString& text, int wrapWidth)
{
    // With characters 10 pixels wide and a width of 50, "ab cd ef" (80) takes 4 characters, since
    // 40 + 2 fits and 50 + 2 does not, and is cut at the blank, index 2. " cd ef" (60) is cut at
    // index 3, its leading blank not counting. " ef" fits, so the result is 2.
    int breaks = 0;
    QString rest = text;
    while (!rest.isEmpty() && fm.horizontalAdvance(rest) > wrapWidth)
    {
        int taken = 0;
        while (taken < rest.size()
               && fm.horizontalAdvance(rest.left(taken + 1)) + 2 <= wrapWidth)
            ++taken;
        int cut = -1;
        // The last candidate wins because cut is overwritten. The test takes any code above 128,
        // so an é (233) is a break point too.
        for (int j = 0; j < taken; ++j)
        {
            const QChar c = rest.at(j);
            if (c.unicode() > 128 || (c == QLatin1Char(' ') && j > 0 && rest.at(j - 1) != QLatin1Char(' ')))
                cut = j;
        }
        // A wide character at the very start gives a cut of 0, which would leave the rest
        // unchanged and the loop without end; it is treated like -1, no candidate.
        if (cut <= 0)
            cut = qMax(1, taken);
        rest = rest.mid(cut);
        ++breaks;
    }
    return breaks;
}

} // namespace

QActiveLabel::QActiveLabel(QWidget* parent, const char* name, Qt::WindowFlags flags)
    : QLabel(parent, flags)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
    installWidgetAccessibility();
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Tab reaches the label, but a mouse click does not take the focus from where it is.
    setFocusPolicy(Qt::TabFocus);
    // The width limit of auto trunc comes from the parent, so eventFilter() has to hear of the
    // parent's resizes.
    if (parent)
        parent->installEventFilter(this);
}

QActiveLabel::~QActiveLabel() = default;

void QActiveLabel::setAutoTrunc(bool autoTrunc)
{
    mAutoTrunc = autoTrunc;
    if (mAutoResize || mAutoTrunc)
        adjustSize();
}

void QActiveLabel::setUnderline(bool underline)
{
    QFont f = font();
    f.setUnderline(underline);
    // The base version is called on purpose: this class's setFont() would put the old underline
    // back.
    QLabel::setFont(f);
    if (mAutoResize)
        adjustSize();
}

void QActiveLabel::setWrapWidth(int pixels)
{
    mWrapWidth = pixels;
    setWordWrap(pixels > 0);
    if (mAutoResize)
        adjustSize();
}

void QActiveLabel::setFont(const QFont& font)
{
    QFont f = font;
    // The underline belongs to setUnderline(), so the label's present setting replaces the one in
    // the new font.
    f.setUnderline(this->font().underline());
    QLabel::setFont(f);
    if (mAutoResize)
        adjustSize();
}

QString QActiveLabel::shownText() const
{
    return mElidedText ? *mElidedText : text();
}

void QActiveLabel::setText(const QString& text)
{
    mTextMode = true;
    // The shortened form of the old text has to go first: with auto resize and no auto trunc no
    // elision check follows, and shownText() would go on giving the old text.
    mElidedText.reset();
    QLabel::setText(text);
    if (mAutoResize)
        adjustSize();
    else
        checkElision(width());
    update();
}

void QActiveLabel::setPixmap(const QPixmap& pixmap)
{
    // With text mode off, adjustSize() and paintEvent() leave the picture to QLabel, and
    // resizeEvent() does no elision check.
    mTextMode = false;
    // A skin picture at the screens' density: its 2x drawing where they have one.
    QLabel::setPixmap(skinPixmapForScreens(pixmap));
}

void QActiveLabel::languageChange()
{
    if (mAutoResize)
        adjustSize();
}

void QActiveLabel::doPress()
{
    emit clicked();
}

void QActiveLabel::checkElision(int w)
{
    const QFontMetrics fm(font());
    // A text 100 pixels wide needs 101 here and is shortened at 100. adjustSize() asks for 102, so
    // a label with enough room shows its text whole.
    if (w < fm.horizontalAdvance(text()) + 1)
    {
        const QString elided = elideText(fm, text(), w);
        // Both flags are taken before mElidedText is replaced: the signal marks the passage from
        // full to shortened text, while a repaint follows every change of the shortened form.
        const bool changed = !mElidedText || *mElidedText != elided;
        const bool first = !mElidedText;
        mElidedText = elided;
        if (first)
            emit aboutToTrunc();
        if (changed)
            update();
    }
    else if (mElidedText)
    {
        mElidedText.reset();
        emit aboutToUnTrunc();
        update();
    }
}

void QActiveLabel::adjustSize()
{
    if (!mTextMode)
    {
        QLabel::adjustSize();
        return;
    }
    const QFontMetrics fm(font());
    int w = fm.horizontalAdvance(text()) + 2;
    int h = fm.height();
    if (mAutoTrunc && parentWidget())
    {
        // In a parent 200 pixels wide a label at x = 20 gets at most 177. This branch comes first,
        // so auto trunc wins over a wrap width.
        w = qMin(w, parentWidget()->width() - x() - 3);
        checkElision(w);
    }
    else if (mWrapWidth > 0 && w >= mWrapWidth)
    {
        // One more line for every break: 2 breaks at a line height of 15 make 15 + 30 = 45.
        h += fm.height() * countWrapBreaks(fm, text(), mWrapWidth);
        w = mWrapWidth;
    }
    // A label placed near or past the parent's right edge gets a negative width above, which
    // becomes 0.
    resize(qMax(0, w), h);
}

void QActiveLabel::draw(QPainter* painter, const QRect& r)
{
    painter->setFont(font());
    int flags = int(alignment()) | Qt::TextShowMnemonic;
    if (wordWrap())
        flags |= Qt::TextWordWrap;
    const QString shown = shownText();
    if (!isEnabled())
    {
        // A disabled text is engraved: the white copy, one pixel down and right, is drawn first so
        // that the grey text lies over it.
        painter->setPen(Qt::white);
        painter->drawText(r.translated(1, 1), flags, shown);
        painter->setPen(QColor(128, 128, 128));
    }
    else
    {
        painter->setPen(palette().color(foregroundRole()));
    }
    painter->drawText(r, flags, shown);
    drawFocus(painter, r);
}

void QActiveLabel::drawFocus(QPainter* painter, const QRect& r)
{
    if (!hasFocus())
        return;
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = r;
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, painter, this);
}

void QActiveLabel::paintEvent(QPaintEvent* event)
{
    if (!mTextMode)
    {
        QLabel::paintEvent(event);
        // QLabel has finished its own painting by now, which matters because a widget takes one
        // active painter at a time; the focus frame lands on top of the picture.
        if (hasFocus())
        {
            QPainter painter(this);
            drawFocus(&painter, rect());
        }
        return;
    }
    QPainter painter(this);
    draw(&painter, rect());
}

void QActiveLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // With auto resize and no auto trunc the size follows from the text, so there is nothing to
    // shorten.
    if (mTextMode && (!mAutoResize || mAutoTrunc))
        checkElision(width());
}

bool QActiveLabel::eventFilter(QObject* watched, QEvent* event)
{
    // The event goes on to the base filter afterwards, so the parent still handles its own resize.
    if (mAutoTrunc && watched == parent() && event->type() == QEvent::Resize)
        adjustSize();
    return QLabel::eventFilter(watched, event);
}

void QActiveLabel::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    // Releasing the button outside the label calls the click off.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void QActiveLabel::keyPressEvent(QKeyEvent* event)
{
    if (isActivationKey(event->key()) && event->modifiers() == Qt::NoModifier)
    {
        emit clicked();
        // Accepted and not passed to the base, so the key does not travel on to the parent after
        // it has acted here.
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

void QActiveLabel::enterEvent(QEnterEvent* event)
{
    QLabel::enterEvent(event);
    emit entered();
}

void QActiveLabel::leaveEvent(QEvent* event)
{
    QLabel::leaveEvent(event);
    emit left();
}

QActiveButtonLabel::QActiveButtonLabel(QWidget* parent, const char* name, Qt::WindowFlags flags,
                                       bool bold)
    : QActiveLabel(parent, name, flags), mBold(bold)
{
}

void QActiveButtonLabel::setSubText(const QString& text)
{
    mSubText = text;
    update();
}

void QActiveButtonLabel::setSubTextColor(const QColor& color)
{
    mSubTextColor = color;
    update();
}

void QActiveButtonLabel::adjustSize()
{
    const QFontMetrics fm(font());
    // The 19 matches draw(), which takes 18 off again: a text of 60 and a sub text of 20 give 99,
    // and there 99 - 20 - 18 = 61 leaves the text one pixel to spare.
    int w = fm.horizontalAdvance(text() + mSubText) + 19;
    const int h = fm.height() + 4;
    if (mAutoTrunc && parentWidget())
        w = qMin(w, parentWidget()->width() - x());
    resize(qMax(0, w), h);
}

void QActiveButtonLabel::draw(QPainter* painter, const QRect& r)
{
    QFont normal = font();
    painter->setFont(normal);
    const QFontMetrics fm(normal);
    const int s = fm.horizontalAdvance(mSubText);
    // In a label 99 wide with a sub text of 20, a is 61: the text has pixels 4 to 65, the sub text
    // 66 to 85, and the arrow 90 to 94, after a gap of 4. A change to 18 needs the same change in
    // adjustSize().
    const int a = r.width() - s - 18;
    const QString shown = elideText(fm, text(), a);

    if (mHover && isEnabled())
    {
        const QColor light(175, 187, 224);
        const QColor dark(79, 108, 162);
        // Swapping the two colours while pressed makes the raised frame look sunken. The lines
        // stop one pixel short of the corners, which rounds them.
        const QColor topLeft = mPressed ? dark : light;
        const QColor bottomRight = mPressed ? light : dark;
        painter->setPen(topLeft);
        painter->drawLine(r.left() + 1, r.top(), r.right() - 1, r.top());
        painter->drawLine(r.left(), r.top() + 1, r.left(), r.bottom() - 1);
        painter->setPen(bottomRight);
        painter->drawLine(r.left() + 1, r.bottom(), r.right() - 1, r.bottom());
        painter->drawLine(r.right(), r.top() + 1, r.right(), r.bottom() - 1);
    }

    const QRect textRect(r.x() + 4, r.y(), qMax(0, a + 1), r.height());
    const int flags = int(alignment()) | Qt::TextShowMnemonic;
    if (!isEnabled())
    {
        painter->setPen(Qt::white);
        drawBoldText(painter, textRect.translated(2, 2), flags, shown, mBold);
        painter->setPen(QColor(128, 128, 128));
    }
    else
    {
        painter->setPen(palette().color(foregroundRole()));
    }
    drawBoldText(painter, textRect, flags, shown, mBold);

    // QRect::right() is the last pixel inside, hence the + 1; the 4 is the gap before the arrow,
    // which moves right by the width of a sub text.
    int arrowX = textRect.right() + 1 + 4;
    if (!mSubText.isEmpty())
    {
        painter->setPen(mSubTextColor.isValid() ? mSubTextColor : palette().color(foregroundRole()));
        painter->drawText(QRect(textRect.right() + 1, r.y(), s, r.height()), flags, mSubText);
        arrowX += s;
    }

    const int y = r.height() / 2 - 1;
    painter->setPen(Qt::black);
    // Three rows of 5, 3 and 1 pixels form a triangle pointing down; in a label 20 high they lie
    // at 9, 10 and 11.
    for (int row = 0; row < 3; ++row)
        painter->drawLine(arrowX + row, r.y() + y + row, arrowX + 4 - row, r.y() + y + row);
    drawFocus(painter, r);
}

void QActiveButtonLabel::enterEvent(QEnterEvent* event)
{
    mHover = true;
    // repaint() draws at once, so the frame is on the screen before the base class emits
    // entered().
    repaint();
    QActiveLabel::enterEvent(event);
}

void QActiveButtonLabel::leaveEvent(QEvent* event)
{
    mHover = false;
    repaint();
    QActiveLabel::leaveEvent(event);
}

void QActiveButtonLabel::mousePressEvent(QMouseEvent* event)
{
    mPressed = true;
    repaint();
    QActiveLabel::mousePressEvent(event);
}

void QActiveButtonLabel::mouseReleaseEvent(QMouseEvent* event)
{
    // The pressed look is gone before the base class emits clicked(), so a handler that opens a
    // menu does not leave the frame sunken meanwhile.
    mPressed = false;
    repaint();
    QActiveLabel::mouseReleaseEvent(event);
}

void QActiveButtonLabel::keyPressEvent(QKeyEvent* event)
{
    // A drop-down opens with Alt+Down or F4 as well.
    if ((event->key() == Qt::Key_Down && event->modifiers() == Qt::AltModifier)
        || (event->key() == Qt::Key_F4 && event->modifiers() == Qt::NoModifier))
    {
        emit clicked();
        event->accept();
        return;
    }
    // Other keys, Space and Return among them, are left to the base class.
    QActiveLabel::keyPressEvent(event);
}
