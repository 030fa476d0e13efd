/*
 * Builds the call monitor, its missed-call and call-me notice, and the credit balance panel, and
 * docks them in the console. MonitorPanel keeps the rows in mRows in display order and indexes
 * calls by id in mSessions. A state change on a row alters its look and perhaps its height, and
 * the monitor's event filter answers the resize by scheduling a new layout. Selection travels as
 * signals from a row to the monitor, which keeps a single row selected and reports the result to
 * its own listeners. A row takes itself out of the monitor in its destructor, so rows may be
 * deleted from outside.
 */
#include "velmar/Vemvox-QT/mainwindow/MonitorPanel.h"

#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/shell/PaintUtils.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/clientDriver/IAudioControl.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>

namespace {

// Function-local static, so the clock exists on first use whatever the order of static
// initialisation. It is empty until setClock fills it, and all rows share it.
std::function<std::time_t()>& clockFunction()
{
    static std::function<std::time_t()> clock;
    return clock;
}

// The context is fixed by name, so static functions and the tool tips look up their strings in one
// place in the translation files.
QString trRow(const char* text)
{
    return QCoreApplication::translate("CallSessionItemPanel", text);
}

} // namespace

// ---- the notice row ------------------------------------------------------------------------

InfoItemPanel::InfoItemPanel(QPixmap* icon, QWidget* parent, const char* name) : QImagePanel(parent, name)
{
    // Both links start hidden; layoutLabels shows one once its count is above 0.
    auto label = [this](const char* objectName) {
        auto* l = new QActiveLabel(this, objectName);
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, Qt::white);
        l->setPalette(p);
        l->setUnderline(true);
        l->setCursor(Qt::PointingHandCursor);
        l->hide();
        return l;
    };
    mMissedCallsLabel = label("InfoItemPanel::mMissedCallsLabel");
    mCallMesLabel = label("InfoItemPanel::mCallMesLabel");
    mInfoIconLabel = new QLabel(this);
    mInfoIconLabel->setObjectName(QStringLiteral("InfoItemPanel::mInfoIconLabel"));
    if (icon)
    {
        mInfoIconLabel->setPixmap(skinPixmapForScreens(*icon));
        mInfoIconLabel->resize(icon->size());
    }
    connect(mMissedCallsLabel, &QActiveLabel::clicked, this, &InfoItemPanel::onMissedCallsClicked);
    connect(mCallMesLabel, &QActiveLabel::clicked, this, &InfoItemPanel::onCallMesClicked);
}

void InfoItemPanel::setMissedCalls(int count)
{
    // Negative counts become 0, because layoutLabels treats every value other than 0 as something
    // to show.
    mMissedCalls = std::max(0, count);
    languageChange();
}

void InfoItemPanel::setCallMes(int count)
{
    mCallMes = std::max(0, count);
    languageChange();
}

void InfoItemPanel::setFonts(const QFont& font)
{
    mMissedCallsLabel->setFont(font);
    mCallMesLabel->setFont(font);
    layoutLabels();
}

void InfoItemPanel::languageChange()
{
    // The singular is used for 0 as well as for 1, but a label with count 0 is hidden by
    // layoutLabels.
    const auto text = [](const char* many, const char* one, int n) {
        return QCoreApplication::translate("InfoItemPanel", n > 1 ? many : one).arg(n);
    };
    mMissedCallsLabel->setText(text("You have %1 missed calls", "You have %1 missed call", mMissedCalls));
    mCallMesLabel->setText(text("You have %1 Call-Me requests", "You have %1 Call-Me request", mCallMes));
    // The labels must have their new size before layoutLabels runs, since it derives the second
    // line and the height of the strip from the label heights.
    mMissedCallsLabel->adjustSize();
    mCallMesLabel->adjustSize();
    layoutLabels();
}

void InfoItemPanel::changeEvent(QEvent* event)
{
    QImagePanel::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        languageChange();
}

// Places the labels and fits the panel's height to them. It runs after every change of count,
// text, font or skin and works everything out anew, so calling it again does no harm.
void InfoItemPanel::layoutLabels()
{
    mMissedCallsLabel->setVisible(mMissedCalls != 0);
    mCallMesLabel->setVisible(mCallMes != 0);
    mInfoIconLabel->move(8, (height() - mInfoIconLabel->height()) / 2);
    if (mMissedCalls && mCallMes)
    {
        mMissedCallsLabel->move(34, 2);
        // With a first label 14 pixels high the second starts at 18. If it is also 14 high, the
        // panel needs 18 + 14 + 2 = 34 pixels instead of its base height.
        mCallMesLabel->move(34, mMissedCallsLabel->height() + 4);
    }
    else if (mMissedCalls)
        mMissedCallsLabel->move(34, 2);
    else if (mCallMes)
        mCallMesLabel->move(34, 2);
    // A notice with two lines needs the room for both: the strip is
    // stretched, not repeated.
    const int wanted =
        std::max(mBaseHeight, mMissedCalls && mCallMes ? mCallMesLabel->y() + mCallMesLabel->height() + 2 : 0);
    // This runs both when growing to two lines and when shrinking back. On the way back a piece
    // that already has the wanted height gets an empty mStretched entry, so the original pixmap is
    // used again.
    if (wanted != height())
    {
        for (int i = 0; i < 3; ++i)
            mStretched[i] = mPieces[i] && !mPieces[i]->isNull() && wanted != mPieces[i]->height()
                                ? mPieces[i]->scaled(mPieces[i]->width(), wanted)
                                : QPixmap();
        // The scaled copies are members, not locals, so the pointers handed to setBackgroundImages
        // stay valid after this method returns.
        const auto piece = [this](int i) { return mStretched[i].isNull() ? mPieces[i] : &mStretched[i]; };
        // The argument order is left, right, centre, while mPieces holds left, centre, right;
        // hence the indexes 0, 2, 1.
        setBackgroundImages(piece(0), piece(2), piece(1));
        resize(width(), wanted);
        // The icon was centred above for the old height, so it is centred again for the new one.
        mInfoIconLabel->move(8, (wanted - mInfoIconLabel->height()) / 2);
    }
    // The Show or Hide event this causes is what tells MonitorPanel::eventFilter to make or take
    // back the room for the notice.
    setVisible(mMissedCalls != 0 || mCallMes != 0);
}

void InfoItemPanel::setPieces(QPixmap* left, QPixmap* centre, QPixmap* right)
{
    // Only the pointers are kept and layoutLabels reads them again later, so the pixmaps must
    // outlive this panel or be replaced by another call.
    mPieces[0] = left;
    mPieces[1] = centre;
    mPieces[2] = right;
    // The centre piece decides the height of a one-line notice; without one it is 20 pixels.
    mBaseHeight = centre && !centre->isNull() ? centre->height() : 20;
    setBackgroundImages(left, right, centre);
    resize(width(), mBaseHeight);
    // The resize above went back to one line, so a notice with both counts has to be stretched
    // again with the new pieces.
    layoutLabels();
}

// ---- a selectable row --------------------------------------------------------------------

SessionItemPanel::SessionItemPanel(QResourceManager* resources, QWidget* parent, const char* name)
    : QImagePanel(parent, name), mResources(resources), mMonitor(qobject_cast<MonitorPanel*>(parent))
{
    mContextButton = new QImageButtonV3(this, "SessionItemPanel::mContextButton");
    if (QPixmap* strip = resources ? resources->buttonPixmap(QStringLiteral("btn_right_menu")) : nullptr)
        mContextButton->setImageStrip(strip, 1, 4);
    mContextButton->hide();
    connect(mContextButton, &QAbstractButton::clicked, this, &SessionItemPanel::onContextButtonClicked);
}

// mMonitor is null when the parent was not a MonitorPanel or when the monitor is itself being
// destroyed; otherwise the row must leave the monitor's lists here, or they would keep a dangling
// pointer.
SessionItemPanel::~SessionItemPanel()
{
    if (mMonitor)
        mMonitor->removeRow(this);
}

QPixmap* SessionItemPanel::pixmap(const QString& id) const
{
    return mResources ? mResources->pixmap(id) : nullptr;
}

// Each name yields three pixmap ids: "mon_part_left" also loads "mon_part_left_over" and
// "mon_part_left_selected". Without a resource manager all of them are null.
void SessionItemPanel::setLooks(const char* left, const char* centre, const char* right)
{
    const auto triple = [this](const QString& l, const QString& c, const QString& r) {
        return Triple{pixmap(l), pixmap(c), pixmap(r)};
    };
    const QString l = QString::fromLatin1(left), c = QString::fromLatin1(centre), r = QString::fromLatin1(right);
    mNormal = triple(l, c, r);
    mOver = triple(l + QStringLiteral("_over"), c + QStringLiteral("_over"), r + QStringLiteral("_over"));
    mSelectedLook = triple(l + QStringLiteral("_selected"), c + QStringLiteral("_selected"),
                           r + QStringLiteral("_selected"));
    applyLook();
}

void SessionItemPanel::applyLook()
{
    // Hover wins over selection, so a selected row shows its selected look only while the mouse is
    // elsewhere.
    const Triple& t = mHover ? mOver : mSelected ? mSelectedLook : mNormal;
    setBackgroundImages(t.left, t.right, t.centre);
    // The height comes from the normal look alone, so hovering or selecting does not make the rows
    // below jump. A real change sends a resize event, which the monitor answers with a new layout.
    if (mNormal.centre && height() != mNormal.centre->height())
        resize(width(), mNormal.centre->height());
    update();
}

void SessionItemPanel::setSelected(bool selected)
{
    // No signal goes out when nothing changes. The monitor's handlers rely on this when they
    // deselect every other row, most of which are not selected anyway.
    if (selected == mSelected)
    {
        update();
        return;
    }
    mSelected = selected;
    // State and look are settled before the signals, because the monitor's slots run at once and
    // read isSelected().
    applyLook();
    if (selected)
        emit onSelected();
    else
        emit onDeselected();
}

void SessionItemPanel::enterEvent(QEnterEvent* event)
{
    mHover = true;
    applyLook();
    QImagePanel::enterEvent(event);
}

void SessionItemPanel::leaveEvent(QEvent* event)
{
    mHover = false;
    applyLook();
    QImagePanel::leaveEvent(event);
}

void SessionItemPanel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        setSelected(true);
    QImagePanel::mousePressEvent(event);
}

void SessionItemPanel::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Read before the signal, since a slot may change the selection. If it ends the call,
    // setEnding deselects the row, and that must not be undone here.
    const bool wasSelected = mSelected;
    emit onDoubleClicked();
    if (!wasSelected)
        setSelected(true);
    // The base class is not called: QWidget's default handler would pass the event to
    // mousePressEvent, which selects the row again.
    event->accept();
}

// ---- the row of one call -----------------------------------------------------------------

const QColor CallSessionItemPanel::kNetworkColour(252, 155, 0);
const QColor CallSessionItemPanel::kMicColour(17, 51, 122);
const QColor CallSessionItemPanel::kOffColour(153, 187, 222);

CallSessionItemPanel::CallSessionItemPanel(const QString& peerId, const QString& displayName,
                                           QResourceManager* resources, QWidget* parent, const char* name)
    : SessionItemPanel(resources, parent, name), mPeerId(peerId), mDisplayName(displayName)
{
    // The contents are not child widgets: onOwnerDraw paints them whenever QPanel emits onPaint.
    mCustomPaint = true;
    connect(this, &QPanel::onPaint, this, &CallSessionItemPanel::onOwnerDraw);
    // Matches the initial mCompact = true and gives the row its height before addCallSession reads
    // it.
    setFullLook(false);
    setCursor(Qt::ArrowCursor);
}

CallSessionItemPanel::~CallSessionItemPanel()
{
    if (mTimerId != -1)
        killTimer(mTimerId);
}

// Replaces the clock for all rows at once; an empty function brings back the system time.
void CallSessionItemPanel::setClock(std::function<std::time_t()> clock)
{
    clockFunction() = std::move(clock);
}

std::time_t CallSessionItemPanel::now()
{
    if (const auto& clock = clockFunction())
        return clock();
    return static_cast<std::time_t>(QDateTime::currentSecsSinceEpoch());
}

QString CallSessionItemPanel::formatElapsed(long long seconds)
{
    // A call longer than a day goes on counting hours rather than starting
    // again from 00:00:00.
    if (seconds < 0)
        seconds = 0;
    // For 90061 seconds this gives h = 25, m = 1501 % 60 = 1 and s = 1, so "25:01:01". Two digits
    // are a minimum, so 100 hours show as three digits.
    const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    return QStringLiteral("%1:%2:%3")
        .arg(h, 2, 10, QLatin1Char('0'))
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'));
}

QString CallSessionItemPanel::stateTextOf(int state)
{
    switch (state)
    {
    case InCall: return trRow("In call with:");
    case Receiving: return trRow("Receiving:");
    case Calling: return trRow("Calling:");
    case Holding: return trRow("Holding:");
    case OnHold: return trRow("On hold:");
    case Ending: return trRow("Ending call:");
    default: return QString();
    }
}

int CallSessionItemPanel::networkBarsOf(unsigned value)
{
    // The limits grow by 17 more at every step: 17, 34, 68, 119, 187.
    static const unsigned kLimits[] = {17, 34, 68, 119, 187};
    // Starts full and loses a bar for each limit exceeded. A value of 17 still has 5 bars, 100
    // exceeds 17, 34 and 68 and has 2, and anything above 187 has 0.
    int bars = 5;
    for (unsigned limit : kLimits)
        if (value > limit)
            --bars;
    return bars;
}

int CallSessionItemPanel::micBarsOf(int level)
{
    // Two levels share a bar, rounded up: 0 gives 0, 1 and 2 give 1, 3 gives 2 and 9 gives 5.
    // Levels outside the range are clamped.
    return std::clamp((level + 1) / 2, 0, 5);
}

void CallSessionItemPanel::setDisplayName(const QString& name)
{
    mDisplayName = name;
    update();
}

std::set<int> CallSessionItemPanel::sessionActions() const
{
    // The core is asked anew on each call and nothing is cached. Without a monitor or a core the
    // set is empty, so all the can... methods answer false.
    Velmar::VelmarDoc* core = mMonitor ? mMonitor->core() : nullptr;
    std::set<int> out;
    if (core)
        for (Velmar::VelmarDoc::ConsoleAction a : core->sessionActions(mPeerId.toStdString()))
            out.insert(static_cast<int>(a));
    return out;
}

// The numbers here and below are ConsoleAction values as integers and must stay in step with that
// enum.
bool CallSessionItemPanel::canAnswer() const { return sessionActions().count(128) != 0; }
bool CallSessionItemPanel::canReject() const { return sessionActions().count(131) != 0; }
bool CallSessionItemPanel::canHold() const { return sessionActions().count(132) != 0; }
bool CallSessionItemPanel::canResume() const { return sessionActions().count(133) != 0; }
bool CallSessionItemPanel::canHangup() const
{
    // Either of two actions permits hanging up; the set is fetched once so that both tests see the
    // same answer.
    const std::set<int> a = sessionActions();
    return a.count(129) != 0 || a.count(130) != 0;
}

void CallSessionItemPanel::setFullLook(bool full)
{
    if (full)
        setLooks("mon_part_left", "mon_part_center", "mon_part_right");
    else
        setLooks("mon_part_col_left", "mon_part_col_center", "mon_part_col_right");
}

void CallSessionItemPanel::setToolTipOfState()
{
    // Other states have no text of their own here; setOnHold and setEnding clear the tip
    // themselves.
    if (mState == InCall)
        setToolTip(trRow("Double click to hold the call.  Right click for more options."));
    else if (mState == Holding)
        setToolTip(trRow("Double click to resume the call.  Right click for more options."));
}

void CallSessionItemPanel::setCalling()
{
    mState = Calling;
    mStateText = stateTextOf(mState);
    update();
}

void CallSessionItemPanel::setReceiving()
{
    mState = Receiving;
    mStateText = stateTextOf(mState);
    update();
}

void CallSessionItemPanel::setInCall()
{
    // Set only once, so a call resumed from hold goes on counting from its first connection. A
    // start time given earlier through setStartTime is kept too.
    if (mStartTime == 0)
        mStartTime = now();
    setCursor(Qt::ArrowCursor);
    mCompact = false;
    mState = InCall;
    mStateText = stateTextOf(mState);
    // Switches to the large look, which may change the height and so move the rows below.
    setFullLook(true);
    setToolTipOfState();
    // Refreshes the elapsed time at once instead of waiting up to a second for the timer.
    tick();
}

// The start time is not touched, so time spent on hold counts towards the elapsed time.
void CallSessionItemPanel::setHolding()
{
    setCursor(Qt::PointingHandCursor);
    mCompact = true;
    mState = Holding;
    mStateText = stateTextOf(mState);
    setFullLook(false);
    setToolTipOfState();
    tick();
}

void CallSessionItemPanel::setOnHold()
{
    mCompact = true;
    mState = OnHold;
    mStateText = stateTextOf(mState);
    setFullLook(false);
    setToolTip(QString());
    tick();
}

void CallSessionItemPanel::setEnding(const QString& text)
{
    // The state must change before setSelected(false): that call emits onDeselected at once, and
    // isActive() has to be false by then. mCompact stays as it was, so the row keeps its present
    // layout while it ends.
    mState = Ending;
    mStateText = text.isEmpty() ? stateTextOf(Ending) : text;
    setSelected(false);
    setToolTip(QString());
    update();
    // The row is the timer's context object, so nothing fires if it is deleted before the two
    // seconds are over.
    QTimer::singleShot(2000, this, &CallSessionItemPanel::onCallEnded);
}

void CallSessionItemPanel::setStateText(const QString& text)
{
    // Changes only the words, not mState. The text lasts until the next state call, or until a
    // language change rebuilds it in any state but Ending.
    mStateText = text;
    update();
}

void CallSessionItemPanel::onCallEnded()
{
    // A row that came back to life within the two seconds stays.
    if (mState == Ending)
        deleteLater();
}

void CallSessionItemPanel::setMicLevel(int level)
{
    // The level is stored in every state, but the bars follow it only during a call. Repainting
    // waits for a change in bars: going from level 1 to 2 draws nothing new.
    mMicLevel = level;
    if (mState != InCall)
        return;
    const int bars = micBarsOf(level);
    if (bars != mMicBars)
    {
        mMicBars = bars;
        update();
    }
}

void CallSessionItemPanel::setNetworkValue(unsigned short value)
{
    mNetworkValue = value;
    if (mState != InCall)
        return;
    // As with the microphone, a new value that leaves the bar count alone causes no repaint.
    const int bars = networkBarsOf(value);
    if (bars != mNetworkBars)
    {
        mNetworkBars = bars;
        update();
    }
}

void CallSessionItemPanel::setMuted(bool muted)
{
    if (mMuted == muted)
        return;
    mMuted = muted;
    update();
}

void CallSessionItemPanel::languageChange()
{
    // An ending row may show a reason supplied by the caller, which cannot be translated again
    // from the state.
    if (mState != Ending)
        mStateText = stateTextOf(mState);
    setToolTipOfState();
    update();
}

void CallSessionItemPanel::tick()
{
    if (mState == InCall || mState == Holding || mState == OnHold)
    {
        // Derived from the clock rather than by counting ticks, so late or missed ticks lose no
        // time. Started at 1000 and read at 1065 it shows "00:01:05". The start time must have
        // been set by setInCall or setStartTime.
        const QString text = formatElapsed(static_cast<long long>(now() - mStartTime));
        if (text != mElapsedText)
        {
            mElapsedText = text;
            update();
        }
    }
}

void CallSessionItemPanel::changeEvent(QEvent* event)
{
    SessionItemPanel::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        languageChange();
}

void CallSessionItemPanel::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == mTimerId)
        tick();
    else
        SessionItemPanel::timerEvent(event);
}

void CallSessionItemPanel::showEvent(QShowEvent* event)
{
    // The timer runs only while the row is shown. The check matters because show events can
    // repeat, and a second startTimer would lose the first id and leave that timer running.
    if (mTimerId == -1)
        mTimerId = startTimer(1000);
    SessionItemPanel::showEvent(event);
}

void CallSessionItemPanel::hideEvent(QHideEvent* event)
{
    if (mTimerId != -1)
    {
        killTimer(mTimerId);
        mTimerId = -1;
    }
    SessionItemPanel::hideEvent(event);
}

void CallSessionItemPanel::contextMenuEvent(QContextMenuEvent* event)
{
    // The monitor forwards this signal as its own, so the window can build the menu; the event
    // goes along for its position.
    emit onContextMenu(this, event);
}

// Draws five cells 5 pixels wide at a pitch of 7, 33 pixels in all; the first count cells are lit
// and the rest take the off colour.
void CallSessionItemPanel::drawBars(QPainter& p, int x, int y, int count, const QColor& colour)
{
    for (int i = 0; i < 5; ++i)
        p.fillRect(x + i * 7, y, 5, 4, i < count ? colour : kOffColour);
}

// Draws one of three layouts: two lines with meters for a full row, one line with the hold icon
// and time for a held call, and one line with the phone icon for the rest.
void CallSessionItemPanel::onOwnerDraw(QPainter* painter, const QRect& rect)
{
    QPainter& p = *painter;
    const int x0 = rect.left(), y0 = rect.top(), x1 = rect.right(), h = rect.height();
    QPixmap* phone = pixmap(QStringLiteral("icon_phone"));
    const int iconWidth = phone ? phone->width() : 16;
    // Based on the phone icon even when the hold icon is drawn, so the text starts at the same
    // place in every state.
    const int textX = x0 + 14 + iconWidth;
    QFont font = p.font();
    font.setPixelSize(11);
    font.setBold(false);
    p.setFont(font);
    p.setPen(QColor(0, 0, 0));
    const QString line = mStateText + QLatin1Char(' ') + mDisplayName;

    // Draws the time against the right edge in a smaller font, restores the row's font and reports
    // the left edge of the time so that a line of text can stop before it.
    const auto timeAtRight = [&](int* left) {
        QFont f = font;
        f.setPixelSize(10);
        p.setFont(f);
        const QFontMetrics m(f);
        const int w = m.horizontalAdvance(mElapsedText);
        const QRect r(x1 - 3 - w, y0, w + 1, h);
        p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, mElapsedText);
        p.setFont(font);
        *left = r.left();
    };

    // A full row that is ending keeps its two-line layout but loses the time and the meters, which
    // belong to a running call.
    if (mState == InCall || (mState == Ending && !mCompact))
    {
        if (mState == InCall)
        {
            int left = x1;
            timeAtRight(&left);
            if (QPixmap* net = pixmap(QStringLiteral("icon_bandwidth")))
            {
                p.drawPixmap(x0 + 5, y0 + 2, *net);
                drawBars(p, x0 + net->width() + 8, y0 + 7, mNetworkBars, kNetworkColour);
            }
            if (QPixmap* mic = pixmap(mMuted ? QStringLiteral("icon_microphone_mute") : QStringLiteral("icon_microphone")))
            {
                p.drawPixmap(x1 - 52, y0 + 2, *mic);
                // While muted all cells are off, whatever level was last measured.
                drawBars(p, x1 - 49 + mic->width(), y0 + 7, mMuted ? 0 : mMicBars, kMicColour);
            }
        }
        if (phone)
            p.drawPixmap(x0 + 8, y0 + 22, *phone);
        // In a row 295 pixels wide with a 16 pixel icon this leaves 295 - 14 - 16 - 16 = 249
        // pixels, and longer text is elided.
        const int free = rect.width() - 14 - iconWidth - 16;
        const QFontMetrics m(font);
        p.drawText(QRect(textX, y0 + 18, free, m.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   elideText(m, mStateText, free));
        QFont bold = font;
        bold.setBold(true);
        p.setFont(bold);
        const QFontMetrics mb(bold);
        // The name goes 3 pixels below the state line, placed by font height so the two do not
        // overlap.
        p.drawText(QRect(textX, y0 + 18 + m.height() + 3, free, mb.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   elideText(mb, mDisplayName, free));
        return;
    }
    if (mState == Holding || mState == OnHold)
    {
        QPixmap* hold = pixmap(QStringLiteral("icon_hold"));
        if (hold)
            drawSkinPixmap(p, QPointF(x0 + 8, y0 + (h - hold->height()) / 2), *hold);
        int left = x1;
        timeAtRight(&left);
        // With a right edge of 294, a time 45 wide and text from 30, left is 246 and the text gets
        // 246 - 30 - 17 = 199 pixels.
        const int free = left - textX - 17;
        const QFontMetrics m(font);
        p.drawText(QRect(textX, y0, std::max(0, free), h), Qt::AlignLeft | Qt::AlignVCenter, elideText(m, line, free));
        return;
    }
    // Calling, receiving, not yet known and a compact row that ends.
    if (phone)
        drawSkinPixmap(p, QPointF(x0 + 8, y0 + (h - phone->height()) / 2), *phone);
    const int free = x1 - textX - 4;
    const QFontMetrics m(font);
    p.drawText(QRect(textX, y0, std::max(0, free), h), Qt::AlignLeft | Qt::AlignVCenter, elideText(m, line, free));
}

// ---- the monitor -------------------------------------------------------------------------

MonitorPanel::MonitorPanel(QResourceManager* resources, QWidget* parent, const char* name)
    : QImagePanel(parent, name), mResources(resources)
{
    auto pix = [resources](const char* id) {
        return resources ? resources->pixmap(QString::fromLatin1(id)) : nullptr;
    };
    mInfo = new InfoItemPanel(pix("icon_info"), this, "MonitorPanel::mInfoItemPanel");
    // The width is kept at 1 or more, since the monitor may still be narrower than the margins.
    mInfo->resize(std::max(1, width() - 32), mInfo->height());
    mInfo->setPieces(pix("mon_info_left"), pix("mon_info_center"), pix("mon_info_right"));
    mInfo->hide();
    // The filter reports when the notice appears, disappears or changes size; the one on the
    // monitor itself reports width changes. Both end up in eventFilter.
    mInfo->installEventFilter(this);
    installEventFilter(this);
    connect(mInfo, &InfoItemPanel::onMissedCallsClicked, this, &MonitorPanel::missedCallsClicked);
    connect(mInfo, &InfoItemPanel::onCallMesClicked, this, &MonitorPanel::callMesClicked);
}

// A core given through setCore comes first, then the main window's. The result can be null, so
// callers check it.
Velmar::VelmarDoc* MonitorPanel::core() const
{
    if (mCore)
        return mCore;
    return gMainFormImpl ? gMainFormImpl->core() : nullptr;
}

MonitorPanel::~MonitorPanel()
{
    // The rows are child widgets, which QWidget's destructor deletes only after mRows and
    // mSessions are gone. Detaching them keeps their destructors from calling removeRow on a
    // half-destroyed monitor.
    for (SessionItemPanel* row : mRows)
        row->detachFromMonitor();
}

CallSessionItemPanel* MonitorPanel::addCallSession(const QString& peerId, const QString& displayName)
{
    // A known id returns its existing row unchanged; the new display name is not applied.
    if (CallSessionItemPanel* row = findCallSession(peerId))
        return row;
    auto* row = new CallSessionItemPanel(peerId, displayName, mResources, this, "MonitorPanel::CallSessionItemPanel");
    connect(row, &SessionItemPanel::onDoubleClicked, this, &MonitorPanel::onSessionItemPanelDBClicked);
    connect(row, &SessionItemPanel::onSelected, this, &MonitorPanel::onSessionItemPanelSelected);
    connect(row, &SessionItemPanel::onDeselected, this, &MonitorPanel::onSessionItemPanelDeselected);
    connect(row, &CallSessionItemPanel::onContextMenu, this, &MonitorPanel::onCallSessionItemContextMenu);
    // Puts the row below the present ones straight away: after rows of 40 and 24 pixels, y is 8 +
    // 48 + 32 = 88. The scheduled layout then settles the monitor's height.
    int y = 8;
    for (SessionItemPanel* r : mRows)
        y += r->height() + 8;
    row->setGeometry(15, y, std::max(1, width() - 30), row->height());
    row->installEventFilter(this);
    // setMuted reaches only rows that exist at that moment, so a new row has to fetch the
    // microphone state itself.
    if (Velmar::VelmarDoc* doc = core())
        if (Velmar::IAudioControl* audio = doc->audioControl())
            row->setMuted(audio->isMicMuted());
    // A child created after its parent was shown stays hidden until it is shown explicitly.
    // Showing it also starts the row's timer.
    row->show();
    mRows.push_back(row);
    mSessions.insert(peerId, row);
    scheduleLayout();
    return row;
}

CallSessionItemPanel* MonitorPanel::findCallSession(const QString& peerId) const
{
    return mSessions.value(peerId, nullptr);
}

CallSessionItemPanel* MonitorPanel::selectedSession() const
{
    for (SessionItemPanel* row : mRows)
        if (row->isSelected())
            if (auto* call = qobject_cast<CallSessionItemPanel*>(row))
                return call;
    return nullptr;
}

void MonitorPanel::removeRow(SessionItemPanel* row)
{
    // Searched by pointer rather than by id: this is called from the SessionItemPanel destructor,
    // when the derived part holding the id is already destroyed and peerId() would return an empty
    // string.
    for (auto it = mSessions.begin(); it != mSessions.end(); ++it)
        if (it.value() == row)
        {
            mSessions.erase(it);
            break;
        }
    std::erase(mRows, row);
    scheduleLayout();
}

void MonitorPanel::clearAll()
{
    // Iterates over a copy, because each delete calls removeRow, which erases from mRows.
    const std::vector<SessionItemPanel*> rows = mRows;
    for (SessionItemPanel* row : rows)
        delete row;
    mRows.clear();
    mSessions.clear();
    mInfo->setMissedCalls(0);
    mInfo->setCallMes(0);
    // Lays out at once, so the monitor shrinks without waiting for the delayed passes that the
    // deletions queued.
    adjustAllPanelPos();
}

void MonitorPanel::setMuted(bool muted)
{
    for (SessionItemPanel* row : mRows)
        if (auto* call = qobject_cast<CallSessionItemPanel*>(row))
            call->setMuted(muted);
}

void MonitorPanel::setFonts(const QFont& font)
{
    mInfo->setFonts(font);
    for (SessionItemPanel* row : mRows)
        row->setFont(font);
}

void MonitorPanel::clearMissedCalls() { mInfo->setMissedCalls(0); }
void MonitorPanel::addMissedCall() { mInfo->setMissedCalls(mInfo->missedCalls() + 1); }
void MonitorPanel::clearCallMes() { mInfo->setCallMes(0); }
void MonitorPanel::addCallMe() { mInfo->setCallMes(mInfo->callMes() + 1); }

void MonitorPanel::scheduleLayout()
{
    // Delayed because callers may be inside a row's destructor or a resize event. Several calls
    // queue several passes, which is harmless since each works out the positions from scratch.
    // Destroying the monitor cancels them.
    QTimer::singleShot(10, this, &MonitorPanel::adjustAllPanelPos);
}

void MonitorPanel::placeInfo()
{
    // Fits only the width; the vertical position belongs to adjustAllPanelPos.
    mInfo->setGeometry(16, mInfo->y(), std::max(1, width() - 32), mInfo->height());
}

// Stacks the rows from the top with gaps of 8 pixels, puts the notice below them and sizes the
// monitor to fit. One 40 pixel row and a 20 pixel notice put the notice at 56 and make the height
// 84; with neither the height is 1.
void MonitorPanel::adjustAllPanelPos()
{
    // isHidden() tells whether the notice itself was hidden. isVisible() would also be false
    // whenever the window is not showing, and the notice would lose its room.
    const bool notice = !mInfo->isHidden();
    int y = 8;
    for (SessionItemPanel* row : mRows)
    {
        row->move(row->x(), y);
        y += row->height() + 8;
    }
    int height = 1;
    if (!mRows.empty() || notice)
    {
        height = y;
        if (notice)
        {
            mInfo->move(16, y);
            height += mInfo->height() + 8;
        }
    }
    // Recorded so that eventFilter can tell a real change of the notice from other show and hide
    // events.
    mInfoShown = notice;
    if (this->height() != height)
        resize(width(), height);
    update();
}

bool MonitorPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mInfo)
    {
        // Show and hide events also arrive when the whole window is shown or hidden. Comparing
        // with mInfoShown skips those, as the notice's own hidden flag has not changed.
        if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && mInfoShown != !mInfo->isHidden())
            adjustAllPanelPos();
        else if (event->type() == QEvent::Resize)
            scheduleLayout();
    }
    else if (watched == this && event->type() == QEvent::Resize)
    {
        // Rows follow the monitor's width with 15 pixels left on each side; their height remains
        // their own.
        for (SessionItemPanel* row : mRows)
            row->resize(std::max(1, width() - 30), row->height());
        placeInfo();
    }
    else if (event->type() == QEvent::Resize && qobject_cast<SessionItemPanel*>(watched))
        scheduleLayout();
    // The events are only observed; whether one is consumed is left to the base class.
    return QImagePanel::eventFilter(watched, event);
}

void MonitorPanel::onSessionItemPanelSelected()
{
    auto* selected = qobject_cast<SessionItemPanel*>(sender());
    if (!selected)
        return;
    // Deselecting the other rows emits onDeselected while this loop runs. The flag makes that
    // handler return, or it would try to pick a replacement and could announce a null selection.
    mDeselecting = true;
    for (SessionItemPanel* row : mRows)
        if (row != selected)
            row->setSelected(false);
    mDeselecting = false;
    emit onSessionSelected(selected);
}

void MonitorPanel::onSessionItemPanelDeselected()
{
    // What follows is for a row deselected on its own, as setEnding does, and not for one replaced
    // by another selection.
    if (mDeselecting)
        return;
    auto* left = qobject_cast<SessionItemPanel*>(sender());
    for (SessionItemPanel* row : mRows)
        if (row->isSelected())
            return;
    // Moves the selection to the first other row that is not ending. If A ends while B is also
    // ending and C is in a call, C is selected; its own signal then leads to onSessionSelected.
    // Null is announced only when no such row exists.
    for (SessionItemPanel* row : mRows)
        if (row != left && row->isActive())
        {
            row->setSelected(true);
            return;
        }
    emit onSessionSelected(nullptr);
}

void MonitorPanel::onSessionItemPanelDBClicked()
{
    if (auto* row = qobject_cast<SessionItemPanel*>(sender()))
        emit onSessionItemDoubleClicked(row);
}

void MonitorPanel::missedCallsClicked()
{
    // The count is cleared before the signal, so listeners already find it at 0 and may add to it
    // again.
    mInfo->setMissedCalls(0);
    emit onMissedCallsClicked();
}

void MonitorPanel::callMesClicked()
{
    mInfo->setCallMes(0);
    emit onCallMesClicked();
}

// ---- the balance -------------------------------------------------------------------------

BalancePanel::BalancePanel(QWidget* parent, const char* name) : QImagePanel(parent, name)
{
    mCaption = new QActiveLabel(this, "MonitorPanel::mBalanceCaptionActiveLabel");
    mValue = new QActiveLabel(this, "MonitorMapenl::mBalanceValueActiveLabel");
    for (QActiveLabel* l : {mCaption, mValue})
    {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, Qt::white);
        l->setPalette(p);
        l->setAutoResize(false);
    }
    QFont bold = mCaption->font();
    bold.setBold(true);
    mCaption->setFont(bold);
    mCaption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    mCaption->setGeometry(8, 0, 180, 22);
    mValue->setUnderline(true);
    mValue->setCursor(Qt::PointingHandCursor);
    mValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The box ends 8 pixels from the right edge: in a panel 325 wide it runs from 237 to 317.
    // resizeEvent repeats this placement.
    mValue->setGeometry(std::max(0, width() - 88), 0, 80, 22);
    connect(mValue, &QActiveLabel::clicked, this, &BalancePanel::onBalanceCaptionClicked);
    reset();
}

void BalancePanel::setBrandSource(std::function<QString()> brandName, std::function<int()> coBrandId)
{
    // The functions are kept and called each time a default caption is built. Nothing watches them
    // for changes, so a new brand shows up only with the next setBalance or language change.
    mBrandName = std::move(brandName);
    mCoBrandId = std::move(coBrandId);
    languageChange();
}

void BalancePanel::setBalance(const QString& caption, const QString& value)
{
    // The arguments are stored as given, empty or not, so that languageChange can build the
    // default caption again in the new language. A caption supplied by the caller stays as it is.
    mCaptionText = caption;
    mValueText = value;
    mValue->setText(value.isEmpty() ? QStringLiteral("__.__") : value);
    // The caller's caption comes first, then the purchase text for co-brand id 1, then the plain
    // one. Without a brand name function the purchase text falls back to a fixed name.
    if (!caption.isEmpty())
        mCaption->setText(caption);
    else if (mCoBrandId && mCoBrandId() == 1)
        mCaption->setText(QCoreApplication::translate("BalancePanel", "Purchase %1 Credit")
                              .arg(mBrandName ? mBrandName() : QStringLiteral("Vemvox")));
    else
        mCaption->setText(QCoreApplication::translate("BalancePanel", "Credit balance"));
}

void BalancePanel::reset()
{
    setBalance(QString(), QString());
}

void BalancePanel::setFont(const QFont& font)
{
    // Each label keeps its own weight, so the caption stays bold whatever font is passed. This
    // method hides QWidget::setFont, which is not virtual, so a call through a QWidget pointer
    // does not reach the labels this way.
    QFont f = font;
    f.setBold(mCaption->font().bold());
    mCaption->setFont(f);
    QFont v = font;
    v.setBold(mValue->font().bold());
    mValue->setFont(v);
}

void BalancePanel::languageChange()
{
    // Passes the members to a method that assigns them to themselves, which is harmless for
    // QString.
    setBalance(mCaptionText, mValueText);
}

void BalancePanel::changeEvent(QEvent* event)
{
    QImagePanel::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        languageChange();
}

void BalancePanel::resizeEvent(QResizeEvent* event)
{
    QImagePanel::resizeEvent(event);
    mValue->setGeometry(std::max(0, width() - 88), 0, 80, 22);
}

// ---- in the main window ------------------------------------------------------------------

void dockMonitorPanels(QPanel* console, MonitorPanel* monitor, BalancePanel* balance, QResourceManager* res,
                       const QColor& skinColour)
{
    auto pix = [res](const char* id) { return res ? res->pixmap(QString::fromLatin1(id)) : nullptr; };
    // Without a console the panels still get their skin, at a width of 325, but are not docked
    // anywhere.
    const int width = console ? std::max(console->width(), 1) : 325;

    balance->resize(width, 22);
    balance->setPaletteBackgroundColor(skinColour);
    balance->setBackgroundImages(pix("mon_info_open_left"), pix("mon_info_open_right"), pix("mon_info_open_center"));
    balance->hide();

    monitor->resize(width, 1);
    monitor->setFrameImages(pix("monitor_lefttop"), pix("monitor_leftbottom"), pix("monitor_righttop"),
                            pix("monitor_rightbottom"), pix("monitor_left"), pix("monitor_right"), pix("monitor_top"),
                            pix("monitor_bottom"), QColor(100, 153, 193));
    if (console)
    {
        console->addWidget(balance, PanelLayoutHint(PanelLayoutHint::Bottom));
        console->addWidget(monitor, PanelLayoutHint(PanelLayoutHint::Bottom));
    }
}
