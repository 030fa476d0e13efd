#pragma once

#include "velmar/Vemvox-QT/widgets/QCustomDrawWidget.h"
#include "velmar/clientDriver/Delegate.h"

#include <QAbstractButton>
#include <QBitmap>
#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QMenu>
#include <QPushButton>

#include <memory>

class QMovie;
class QResourcePixmap;

// The program's skinned button: drawn from an image strip with one frame per
// state (0 normal, 1 mouse over, 2 pressed, 3 disabled, 4 toggled on), with an
// optional text over it, an animation and a drop-down menu shown on press. Its
// events are offered as Qt signals and, for code outside Qt, as Delegates that
// pass the button first.
//
// Keyboard: it takes the focus by Tab (not by click, so a dial pad does not
// steal the focus from the dial box), shows a focus frame and is clicked by
// Space; with acceptEnter also by Return and Enter. Its accessible name is its
// text, else its tool tip, unless one is set explicitly.
class QImageButtonV3 : public QAbstractButton, public QCustomDrawWidget
{
    Q_OBJECT
    Q_PROPERTY(bool autoSize READ autoSize WRITE setAutoSize)
    Q_PROPERTY(bool acceptEnter READ acceptEnter WRITE setAcceptEnter)
    Q_PROPERTY(bool toggleButton READ isCheckable WRITE setCheckable)
    Q_PROPERTY(bool on READ isChecked WRITE setOn)

public:
    enum StretchMode
    {
        Unscaled = 0,
        Tiled = 1,
        Scaled = 2
    };
    enum State
    {
        StateNormal = 0,
        StateHover = 1,
        StateDown = 2,
        StateDisabled = 3,
        StateOn = 4
    };

    explicit QImageButtonV3(QWidget* parent = nullptr, const char* name = nullptr,
                            Qt::WindowFlags flags = Qt::WindowFlags());
    ~QImageButtonV3() override;

    // `orientation` 1: frames stacked top to bottom; any other value: side by
    // side. Nothing for a null strip or a count of 0 or less. The strip stays
    // the caller's (as a rule the skin's).
    void setImageStrip(QPixmap* strip, int orientation, int frameCount);
    void setImageStrip(QResourcePixmap* resource);
    QPixmap* imageStrip() const { return mStrip; }
    int frameWidth() const { return mFrameWidth; }
    int frameHeight() const { return mFrameHeight; }

    void setStretchMode(int mode);
    int stretchMode() const { return mStretchMode; }
    void setAutoSize(bool autoSize);
    bool autoSize() const { return mAutoSize; }
    void setAcceptEnter(bool accept);
    bool acceptEnter() const { return mAcceptEnter; }
    // Only for toggle buttons.
    void setOn(bool on);
    void setPopupMenu(QMenu* menu);
    QMenu* popupMenu() const { return mPopupMenu; }
    // Drops the image strip and the Return/Enter handling, then plays a copy of
    // the movie (frames drawn at the top-left corner).
    virtual void setMovie(const QMovie* movie);
    QMovie* movie() const { return mMovie.get(); }
    // A picture drawn behind the frame: at the top-left corner, or, with
    // `parentOrigin`, as the parent's background continuing under the button.
    void setBackgroundPixmap(const QPixmap& pixmap, bool parentOrigin = false);

    // The state index a paint uses now (see the class comment).
    int stateIndex() const;
    bool isHovered() const { return mHover; }

    void draw(QPainter* painter, const QRect& rect) override;
    QSize sizeHint() const override;

    Delegate<void(QImageButtonV3*)> pressedDelegate;
    Delegate<void(QImageButtonV3*)> releasedDelegate;
    Delegate<void(QImageButtonV3*)> clickedDelegate;
    Delegate<void(QImageButtonV3*, bool)> toggledDelegate;
    Delegate<void(QImageButtonV3*, int)> stateChangedDelegate;

    bool mAutoMask = false;
    int mTextAlign = Qt::AlignHCenter | Qt::AlignVCenter;
    bool mEmitDrawExtend = false;
    QColor mBorderColor;
    bool mDrawBorder = false;

signals:
    void onDrawExtend(QPainter* painter);
    // Toggle state: 0 off, 2 on.
    void stateChanged(int state);

private slots:
    void onPressed();
    void onReleased();
    void onClicked();
    void onToggled(bool on);
    void onStateChanged(int state);
    void onPopupMenuHide();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void clear();
    void applyFrameSize();
    void rebuildScaledStrip();
    void setHover(bool hover);

    QPixmap* mStrip = nullptr;
    int mFrameWidth = 0;
    int mFrameHeight = 0;
    std::unique_ptr<QPixmap> mScaledStrip;
    int mScaledFrameWidth = 0;
    int mScaledFrameHeight = 0;
    bool mAutoSize = true;
    std::unique_ptr<QMovie> mMovie;
    // The skin's movie the copy was made of, and a copy of its 2x movie, made
    // when the button is first drawn at a ratio above 1.
    QPointer<QMovie> mMovieSource;
    std::unique_ptr<QMovie> mHiDpiMovie;
    int mStretchMode = Unscaled;
    bool mAcceptEnter = false;
    bool mFilterInstalled = false;
    QPointer<QMenu> mPopupMenu;
    bool mHover = false;
    QPixmap mBackground;
    bool mBackgroundParentOrigin = false;
    // The mask of the strip last masked with, so it is computed once per strip.
    const QPixmap* mMaskedStrip = nullptr;
    QBitmap mMask;
    QString mAutoAccessibleName;
};

// A push button whose click also names the button.
class QPushButtonEx : public QPushButton
{
    Q_OBJECT
public:
    explicit QPushButtonEx(QWidget* parent = nullptr, const char* name = nullptr);

signals:
    void clicked(QObject* button);

private slots:
    void onClicked();
};
