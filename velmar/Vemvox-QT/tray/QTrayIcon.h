#pragma once

#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <memory>


class QPixmapSequence;
class QSystemTrayIcon;

// The program's icon in the desktop's tray (StatusNotifierItem over D-Bus
// where the desktop has it, the XEmbed tray otherwise), with a tool tip, a
// menu on the right button, clicks as signals, and an animation from a
// sequence of frames. When the tray host restarts, Qt registers the icon with
// it again, with its current picture and tip. GUI thread only.
class QTrayIcon : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QPixmap icon READ icon WRITE setIcon)
    Q_PROPERTY(QString toolTip READ toolTip WRITE setToolTip)
public:
    // Trays show at most this many characters of a tip.
    static constexpr int kMaxTipLength = 63;

    explicit QTrayIcon(QObject* parent = nullptr, const char* name = nullptr);
    ~QTrayIcon() override;

    QPixmap icon() const { return mIcon; }
    QString toolTip() const { return mToolTip; }
    // What the tray shows as the tip (cut to kMaxTipLength).
    QString shownToolTip() const;
    bool isShown() const { return mTray != nullptr; }
    // Times the icon was added to the tray.
    int addCount() const { return mAdds; }
    QSystemTrayIcon* trayIcon() const { return mTray.get(); }

    // The menu shown on a right click (not owned; may be null).
    void setPopup(QMenu* menu);
    QMenu* popup() const { return mPopup; }
    // The frames for animations (not owned; may be null).
    void setAnimation(QPixmapSequence* sequence);
    // Stops a running animation, keeps the current icon to come back to, and
    // shows a frame every `intervalMs` from `firstFrame`. Returns the timer id,
    // 0 without a sequence.
    int startAnimation(int intervalMs, int firstFrame, bool loop);
    void stopAnimation();
    bool isAnimating() const { return mTimerId > 0; }

public slots:
    void setIcon(const QPixmap& pixmap);
    // With stopAnim a running animation ends first; without it the pixmap is
    // kept and shown when the animation ends.
    void setIcon(const QPixmap& pixmap, bool stopAnim);
    void setToolTip(const QString& tip);
    void show();
    void hide();

signals:
    void clicked(const QPoint& globalPos);
    void doubleClicked(const QPoint& globalPos);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void showPixmap(const QPixmap& pixmap);
    void add();

    QPointer<QMenu> mPopup;
    QPixmap mIcon;
    QPixmap mSavedIcon;
    QString mToolTip;
    QPixmapSequence* mSequence = nullptr;
    int mTimerId = 0;
    int mAdds = 0;
    std::unique_ptr<QSystemTrayIcon> mTray;
};
