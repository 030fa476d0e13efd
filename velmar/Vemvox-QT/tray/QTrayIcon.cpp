/*
 * Wraps a QSystemTrayIcon that exists from show() to hide(), while the picture, tip, menu and
 * animation state live here and are applied again by add(). During an animation timerEvent() draws
 * the frames and mSavedIcon holds the picture to return to, which stopAnimation() puts back. The
 * timer id doubles as the animating flag. Menu and frame sequence belong to the caller; the
 * sequence is a plain pointer, so it has to stay alive while set here.
 */
#include "velmar/Vemvox-QT/tray/QTrayIcon.h"

#include "velmar/Vemvox-QT/shell/HiDpiPictures.h"
#include "velmar/Vemvox-QT/widgets/QPixmapSequence.h"

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimerEvent>

QTrayIcon::QTrayIcon(QObject* parent, const char* name) : QObject(parent)
{
    if (name)
        setObjectName(QString::fromLatin1(name));
}

QTrayIcon::~QTrayIcon()
{
    hide();
}

QString QTrayIcon::shownToolTip() const
{
    return mToolTip.left(kMaxTipLength);
}

void QTrayIcon::setPopup(QMenu* menu)
{
    mPopup = menu;
    if (mTray)
        mTray->setContextMenu(menu);
}

void QTrayIcon::setAnimation(QPixmapSequence* sequence)
{
    mSequence = sequence;
}

void QTrayIcon::setIcon(const QPixmap& pixmap)
{
    setIcon(pixmap, false);
}

void QTrayIcon::setIcon(const QPixmap& pixmap, bool stopAnim)
{
    // Ending the animation clears the timer id, so the test below lets the new pixmap through at
    // once.
    if (stopAnim)
        stopAnimation();
    if (isAnimating())
    {
        // Shown when the animation ends.
        mSavedIcon = pixmap;
        return;
    }
    mIcon = pixmap;
    showPixmap(pixmap);
}

namespace {

// The picture and, for a skin picture, its 2x drawing: the tray picks the size
// its panel and screen want (trays draw their icons at 22 pixels and more, so
// the 2x one serves at 100 % too).
QIcon trayIconOf(const QPixmap& pixmap)
{
    QIcon icon(pixmap);
    const QPixmap& hiDpi = skinPixmapFor(pixmap, 2.0);
    // The same address means the very same picture came back, and adding it again would bring
    // nothing.
    if (&hiDpi != &pixmap)
        icon.addPixmap(hiDpi);
    return icon;
}

} // namespace

void QTrayIcon::showPixmap(const QPixmap& pixmap)
{
    if (mTray)
        mTray->setIcon(trayIconOf(pixmap));
}

void QTrayIcon::setToolTip(const QString& tip)
{
    mToolTip = tip;
    if (mTray)
        mTray->setToolTip(shownToolTip());
}

void QTrayIcon::show()
{
    if (mTray)
        return;
    add();
}

void QTrayIcon::add()
{
    mTray = std::make_unique<QSystemTrayIcon>();
    // An icon shown again in mid-animation begins with the current frame; frame() gives null for
    // an empty sequence, and then the resting icon serves.
    const QPixmap* frame = isAnimating() && mSequence ? mSequence->frame() : nullptr;
    mTray->setIcon(trayIconOf(frame ? *frame : mIcon));
    mTray->setToolTip(shownToolTip());
    if (mPopup)
        mTray->setContextMenu(mPopup);
    // The connection ends when hide() destroys the sender, so making it on every add() does not
    // double the clicks.
    connect(mTray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        const QPoint where = QCursor::pos();
        switch (reason)
        {
        case QSystemTrayIcon::Trigger:
            emit clicked(where);
            break;
        case QSystemTrayIcon::DoubleClick:
            emit doubleClicked(where);
            break;
        case QSystemTrayIcon::Context:
            // Trays that do not show the context menu themselves.
            if (mPopup && !mPopup->isVisible())
            {
                mPopup->activateWindow();
                mPopup->popup(where);
            }
            break;
        default:
            break;
        }
    });
    mTray->show();
    ++mAdds;
}

void QTrayIcon::hide()
{
    if (!mTray)
        return;
    mTray->hide();
    mTray.reset();
}

int QTrayIcon::startAnimation(int intervalMs, int firstFrame, bool loop)
{
    if (!mSequence)
        return 0;
    // Besides ending the old timer, this moves an icon set during the previous animation from
    // mSavedIcon to mIcon; without it the next line would overwrite that icon.
    stopAnimation();
    mSavedIcon = mIcon;
    mSequence->start(firstFrame, loop);
    mTimerId = startTimer(intervalMs);
    return mTimerId;
}

void QTrayIcon::stopAnimation()
{
    if (!mSequence)
        return;
    if (mTimerId > 0)
        killTimer(mTimerId);
    // Read before the id is cleared. Without this test, a stop with nothing running would replace
    // mIcon by the empty mSavedIcon.
    const bool wasAnimating = mTimerId > 0;
    mTimerId = 0;
    mSequence->stop(true);
    if (wasAnimating)
    {
        mIcon = mSavedIcon;
        showPixmap(mIcon);
        mSavedIcon = QPixmap();
    }
}

void QTrayIcon::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != mTimerId)
    {
        QObject::timerEvent(event);
        return;
    }
    if (mSequence && mSequence->isRunning() && mSequence->count() > 0)
    {
        // Drawing comes before stepping, so the first tick, one interval after the start, shows
        // the first frame. Without looping the last frame is drawn again on later ticks until
        // stopAnimation().
        if (const QPixmap* frame = mSequence->frame())
            showPixmap(*frame);
        mSequence->step(1);
    }
}
