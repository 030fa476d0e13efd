#pragma once

#include "velmar/clientDriver/Delegate.h"

#include <QColor>
#include <QFrame>
#include <QList>
#include <QPixmap>
#include <QTimer>

#include <string>

class QImageButtonV3;

// The base of the small notification windows above the task bar (a contact
// signed in or off, became available, is calling). Each is a fixed 180 x 120
// frameless tool window that stays on top, shaped by its background picture and
// stacked with the other open notifications upwards from the bottom-right corner
// of the primary screen's available area. After its life time it closes itself,
// unless the pointer rests on it, shrinking (slide) and/or fading out over 800 ms
// on the shared animation thread. The open notifications are kept in a list so
// their owner can find one by key, close one or close all. GUI thread only.
class QAutoCloseForm : public QFrame
{
    Q_OBJECT

public:
    enum Style
    {
        Fade = 1,
        Slide = 2
    };
    static constexpr int kWidth = 180;
    static constexpr int kHeight = 120;
    // A notification stands this far above the one below it.
    static constexpr int kStackStep = kHeight + 1;
    static constexpr int kCloseAnimationMs = 800;
    static constexpr int kCloseEventType = 11000;
    // While the pointer rests on a notification whose time is up, it looks again
    // after this long.
    static constexpr int kRetryMs = 500;

    // `key` is the owner's name for the notification; `background` the picture
    // (not owned, must outlive the notification; its outer colour becomes
    // see-through); `closeStrip` the close button's four frames side by side;
    // `lifeTimeMs` 0 or less never closes by itself; `style` of Style bits.
    QAutoCloseForm(const std::string& key, QPixmap* background, QPixmap* closeStrip,
                   const QColor& backgroundColor, int lifeTimeMs, int style, QWidget* parent = nullptr,
                   const char* name = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~QAutoCloseForm() override;

    // Shows the notification and starts its life time.
    virtual void showNotification();

    const std::string& key() const { return mKey; }
    int style() const { return mStyle; }
    int lifeTime() const { return mLifeTime; }
    int stackIndex() const { return mStackIndex; }
    bool isClosing() const { return mClosing; }
    bool isMouseOutside() const { return mMouseOutside; }
    QImageButtonV3* closeButton() const { return mCloseButton; }

    // The open notification with that key (searched from the newest), or null.
    static QAutoCloseForm* findForm(const std::string& key);
    // Hides and closes (as onCancelClose) the notification with that key; false
    // when none has it.
    static bool closeForm(const std::string& key);
    // Hides and closes every open notification, newest first.
    static void closeAll();
    // The open notifications, oldest (lowest) first.
    static const QList<QAutoCloseForm*>& openForms();

    // Fired from the destructor with the notification.
    Delegate<void(QWidget*)> destroyedDelegate;

public slots:
    virtual void languageChange();
    // Leave the stack, emit onIgnore() (or onAccept()) and close.
    void onCancelClose();
    void onOkClose();

signals:
    void onAccept();
    void onIgnore();

protected slots:
    void onStartClosingTimer();

protected:
    // Takes the notification out of the stack: the newer ones close the gap.
    virtual void removeFromStack();
    // During the slide the newer notifications follow the shrinking one down.
    virtual void shiftNewerForms(QEvent* event, int distance);

    void customEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void finish(bool accepted);
    // Moves the window and remembers where: Qt's own idea of a top-level
    // window's place can be wrong for a while (a configure notice that raced
    // the window manager's reparenting reads as 0,0), and the stack is laid out
    // from these places.
    void placeAt(const QPoint& topLeft);

    std::string mKey;
    QImageButtonV3* mCloseButton = nullptr;
    int mStyle;
    int mLifeTime;
    int mFullHeight = kHeight;
    short mStackIndex = 0;
    QPoint mPlace;
    QPixmap mCache;
    QPixmap* mBackground;
    bool mMouseOutside = true;
    bool mClosing = false;
    // Out of the stack (the list no longer holds it).
    bool mUnstacked = false;
    QTimer mLifeTimer;
};
