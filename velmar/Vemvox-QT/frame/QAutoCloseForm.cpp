/*
 * Notifications stand in one shared list, oldest first, and the list order is their order on the
 * screen from bottom to top. The constructor places a form above the newest and appends it,
 * showNotification() starts its life timer, and the timer's end registers it with the shared timer
 * thread, whose tick events shrink and fade it until the last one closes it. Closing by signal, by
 * the desktop or by deletion leads to removeFromStack(), which does its work once per form and
 * moves the newer ones down. The layout is computed from mPlace, so code that moves a form must
 * keep mPlace up to date.
 */
#include "velmar/Vemvox-QT/frame/QAutoCloseForm.h"

#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/shell/QTimerNotifyThread.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"

#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>

#include <algorithm>

namespace {

QList<QAutoCloseForm*>& formList()
{
    static QList<QAutoCloseForm*> list;
    return list;
}

} // namespace

QAutoCloseForm::QAutoCloseForm(const std::string& key, QPixmap* background, QPixmap* closeStrip,
                               const QColor& backgroundColor, int lifeTimeMs, int style, QWidget* parent,
                               const char* name, Qt::WindowFlags flags)
    : QFrame(parent, flags | Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      mKey(key),
      mStyle(style),
      mLifeTime(lifeTimeMs),
      mBackground(background)
{
    if (name)
        setObjectName(QString::fromLatin1(name));
    setAttribute(Qt::WA_DeleteOnClose);
    // A notification must not take the keyboard from what the user is typing in.
    setAttribute(Qt::WA_ShowWithoutActivating);

    QList<QAutoCloseForm*>& list = formList();
    if (!list.isEmpty())
    {
        // With the newest form's top at y = 900 this one goes to 900 - 121 = 779, so one free
        // pixel row lies between them.
        const QAutoCloseForm* newest = list.last();
        placeAt(QPoint(newest->mPlace.x(), newest->mPlace.y() - kStackStep));
    }
    else if (const QScreen* screen = QGuiApplication::primaryScreen())
    {
        const QRect area = screen->availableGeometry();
        // QRect's right() and bottom() are the last pixels inside. An area of 1920 x 1040 at 0,0
        // gives 1919 - 180 = 1739 and 1039 - 121 = 918, so the form covers rows 918 to 1037.
        placeAt(QPoint(area.right() - kWidth, area.bottom() - kStackStep));
    }

    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, backgroundColor);
    palette.setColor(QPalette::WindowText, QColor(0, 104, 204));
    if (background && !background->isNull())
        palette.setBrush(QPalette::Window, QBrush(*background));
    setPalette(palette);
    setFrameStyle(QFrame::NoFrame);
    setLineWidth(2);
    setFixedSize(kWidth, kHeight);
    mFullHeight = kHeight;

    mCloseButton = new QImageButtonV3(this, (objectName() + QStringLiteral("_CloseBtn")).toLatin1().constData());
    if (background)
        mCloseButton->setBackgroundPixmap(*background, true);
    mCloseButton->setImageStrip(closeStrip, 0, 4);
    const QRect contents = contentsRect();
    mCloseButton->move(contents.right() - mCloseButton->width() - 5, contents.top() + 5);
    mCloseButton->setToolTip(tr("Close"));
    connect(mCloseButton, &QAbstractButton::clicked, this, &QAutoCloseForm::onCancelClose);

    mLifeTimer.setSingleShot(true);
    connect(&mLifeTimer, &QTimer::timeout, this, &QAutoCloseForm::onStartClosingTimer);

    // Appended only now, so that list.last() above was the previous newest form and not this one.
    list.append(this);
    mStackIndex = static_cast<short>(list.size() - 1);
}

QAutoCloseForm::~QAutoCloseForm()
{
    disconnect(this, nullptr, this, nullptr);
    // Virtual calls no longer reach a subclass here, so an override of removeFromStack() does not
    // run for a form deleted without being closed.
    if (!mUnstacked)
        QAutoCloseForm::removeFromStack();
    formList().removeAll(this);
    if (QTimerNotifyThread* thread = timerNotifyThread())
        thread->removeTimer(this);
    // The subclass part is already destroyed when this fires: a receiver can use the pointer to
    // tell which form went, not to call into the subclass.
    destroyedDelegate(this);
}

const QList<QAutoCloseForm*>& QAutoCloseForm::openForms()
{
    return formList();
}

void QAutoCloseForm::showNotification()
{
    show();
    if (mLifeTime > 0)
        mLifeTimer.start(mLifeTime);
}

void QAutoCloseForm::languageChange()
{
    mCloseButton->setToolTip(tr("Close"));
}

void QAutoCloseForm::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QFrame::changeEvent(event);
}

// The form leaves the stack before the signal, so a slot that opens another notification finds the
// gap already closed. A slot may also delete the form, hence the guarded pointer before close().
void QAutoCloseForm::finish(bool accepted)
{
    const QPointer<QAutoCloseForm> self(this);
    removeFromStack();
    if (accepted)
        emit onAccept();
    else
        emit onIgnore();
    if (self)
        close();
}

void QAutoCloseForm::onOkClose()
{
    finish(true);
}

void QAutoCloseForm::onCancelClose()
{
    finish(false);
}

QAutoCloseForm* QAutoCloseForm::findForm(const std::string& key)
{
    const QList<QAutoCloseForm*>& list = formList();
    // Keys need not be unique: with duplicates the newest form wins, and closeForm() closes just
    // that one.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->mKey == key)
            return *it;
    return nullptr;
}

bool QAutoCloseForm::closeForm(const std::string& key)
{
    QAutoCloseForm* form = findForm(key);
    if (!form)
        return false;
    form->hide();
    form->onCancelClose();
    return true;
}

void QAutoCloseForm::closeAll()
{
    // Works on a copy because each close edits the list. A slot run for one form may remove or
    // delete another, so the pointer is looked up in the live list before it is used.
    const QList<QAutoCloseForm*> forms = formList();
    for (auto it = forms.rbegin(); it != forms.rend(); ++it)
    {
        if (!formList().contains(*it))
            continue;
        (*it)->hide();
        (*it)->onCancelClose();
    }
}

void QAutoCloseForm::onStartClosingTimer()
{
    if (mClosing || mUnstacked)
        return;
    if (!mMouseOutside)
    {
        // Not while the user is looking at it.
        mLifeTimer.start(kRetryMs);
        return;
    }
    mClosing = true;
    // setFixedSize() made 120 the minimum height as well; without lifting it the slide could not
    // make the form smaller.
    setMinimumSize(0, 0);
    if (!timerNotifyThread())
        createTimerNotifyThread();
    timerNotifyThread()->addTimer(this, kCloseAnimationMs, kCloseEventType);
}

void QAutoCloseForm::customEvent(QEvent* event)
{
    if (event->type() != static_cast<QEvent::Type>(kCloseEventType))
    {
        QFrame::customEvent(event);
        return;
    }
    // Ticks already posted when the timer was removed can still arrive after the form has left the
    // stack.
    if (mUnstacked)
        return;
    const auto* tick = static_cast<QTimerNotifyEvent*>(event);
    const std::uint32_t t = tick->elapsed();
    const std::uint32_t duration = tick->duration();
    // The zero test also protects the division below.
    if (duration == 0 || t >= duration)
    {
        onCancelClose();
        return;
    }
    const double left = 1.0 - static_cast<double>(t) / duration;
    int distance = 0;
    if (mStyle & Slide)
    {
        // The top edge comes down, the bottom stays: the height falls linearly to 0.
        const int h = height();
        // The step is the present height minus the height due at this time. At 200 of 800 ms, left
        // is 0.75 and 90 rows are due, so a form 120 high comes down by 30. A late tick just makes
        // a larger step.
        distance = static_cast<int>(h - left * mFullHeight);
        distance = std::clamp(distance, 0, h);
        if (distance > 0)
        {
            mPlace.ry() += distance;
            setGeometry(mPlace.x(), mPlace.y(), width(), h - distance);
        }
    }
    if (mStyle & Fade)
        setWindowOpacity(left);
    shiftNewerForms(event, distance);
}

void QAutoCloseForm::shiftNewerForms(QEvent*, int distance)
{
    // A form that only fades keeps its height, so the newer ones stay until removeFromStack()
    // closes the gap.
    if (!(mStyle & Slide) || distance == 0)
        return;
    const QList<QAutoCloseForm*>& list = formList();
    const int at = list.indexOf(this);
    if (at < 0)
        return;
    for (int i = at + 1; i < list.size(); ++i)
        list[i]->placeAt(list[i]->mPlace + QPoint(0, distance));
}

void QAutoCloseForm::placeAt(const QPoint& topLeft)
{
    mPlace = topLeft;
    move(topLeft);
}

void QAutoCloseForm::removeFromStack()
{
    if (mUnstacked)
        return;
    mUnstacked = true;
    mLifeTimer.stop();
    if (QTimerNotifyThread* thread = timerNotifyThread())
        thread->removeTimer(this);
    QList<QAutoCloseForm*>& list = formList();
    const int at = list.indexOf(this);
    if (at < 0)
        return;
    // Where the notification's top stood at full height (a sliding one has come
    // down, its bottom has not).
    auto stackTop = [](const QAutoCloseForm* form) {
        // A form sliding at y = 948 with 90 rows left had its top at 948 + 90 - 120 = 918.
        return form->mPlace.y() + form->height() - form->mFullHeight;
    };
    int top = stackTop(this);
    list.removeAt(at);
    for (int i = 0; i < list.size(); ++i)
        list[i]->mStackIndex = static_cast<short>(i);
    if (at == list.size())
        return; // the newest: nothing stood above it
    hide();
    // The newer ones close the gap: each stands one step above the one below
    // it (also after a slide, which moved them only as far as it got).
    if (at > 0)
        top = stackTop(list[at - 1]) - kStackStep;
    for (int i = at; i < list.size(); ++i)
    {
        QAutoCloseForm* form = list[i];
        // A form that is itself sliding keeps its bottom on its place: for top 918 and height 90
        // it goes to 918 + 120 - 90 = 948.
        form->placeAt(QPoint(form->mPlace.x(), top + form->mFullHeight - form->height()));
        top -= kStackStep;
    }
}

void QAutoCloseForm::closeEvent(QCloseEvent* event)
{
    // Closed from outside (the desktop): the stack closes the gap all the same.
    if (!mUnstacked)
        removeFromStack();
    QFrame::closeEvent(event);
}

void QAutoCloseForm::enterEvent(QEnterEvent* event)
{
    QFrame::enterEvent(event);
    activateWindow();
    // Once the closing animation runs, the pointer no longer holds it up; before that,
    // onStartClosingTimer() waits while this is false.
    if (!mClosing)
        mMouseOutside = false;
}

void QAutoCloseForm::leaveEvent(QEvent* event)
{
    QFrame::leaveEvent(event);
    mMouseOutside = true;
}

void QAutoCloseForm::paintEvent(QPaintEvent*)
{
    if (width() <= 0 || height() <= 0)
        return;
    const qreal dpr = devicePixelRatioF();
    const bool resized = mCache.isNull() || mCache.deviceIndependentSize().toSize() != size()
                         || mCache.devicePixelRatio() != dpr;
    // The slide changes the size at nearly every tick, so the buffer and the mask are remade then;
    // at an unchanged size only the picture is drawn again.
    if (resized)
    {
        mCache = QPixmap(size() * dpr);
        mCache.setDevicePixelRatio(dpr);
        mCache.fill(Qt::black);
    }
    {
        QPainter p(&mCache);
        if (mBackground && !mBackground->isNull())
            drawSkinPixmap(p, QPointF(0, 0), *mBackground);
    }
    // The picture's outer colour becomes see-through: its rounded corners.
    if (resized)
        setMask(QSkinCtrlV2::heuristicMask(mCache));
    QPainter painter(this);
    painter.drawPixmap(0, 0, mCache);
}
