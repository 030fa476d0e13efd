#pragma once

#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QList>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QSize>

#include <array>
#include <memory>

class QMenu;
class QMouseEvent;
class QPanel;
class QPixmapData;
class QResourceManager;
class QScreen;
class QSkinFormV2;
class QWidget;

// The skinned frame of one top-level window that has no frame of the desktop's:
// eight border pieces, a caption with the window icon, and minimise,
// maximise/restore and close buttons, drawn from the skin's images. It also does
// what the missing desktop frame would: moving by the title bar and resizing by
// the border (handed to the window manager where it can, so that it works on X11
// and Wayland alike), minimising, maximising into the screen's available area,
// the window menu, and closing. A window may have a partner window: dragged next
// to the partner's left or right edge it snaps there, docks, and then follows the
// partner's moves.
//
// The window's content lives in a content panel (a QPanel) that fills the space
// inside the border. A QSkinFormV2 calls the controller from its own event
// handlers; any other window (the dialogs) is watched through an event filter,
// and its children are moved into the content panel. GUI thread only.
class QSkinCtrlV2 : public QObject
{
    Q_OBJECT

public:
    // The frame parts, in the order of their slots.
    enum Part
    {
        PartLeftTop = 0,
        PartTop = 1, // the title bar
        PartRightTop = 2,
        PartRight = 3,
        PartRightBottom = 4,
        PartBottom = 5,
        PartLeftBottom = 6,
        PartLeft = 7,
        PartMinimize = 8,
        PartMaximize = 9,
        PartRestore = 10, // in the same place as PartMaximize
        PartClose = 11,
        PartSlots = 16 // 12-15 stay empty
    };
    enum FrameStyle
    {
        FixedBorder = 0, // not resizable by the border
        Resizable = 1,
        DialogFrame = 2 // only the close button, not resizable
    };
    enum DockState
    {
        NotDocked = 0,
        DockedLeft = 1, // this window's right edge touches the partner's left edge
        DockedRight = 3 // this window's left edge touches the partner's right edge
    };
    // The window menu's commands (and what they do when given to systemCommand).
    enum SystemCommand
    {
        NoCommand = 0,
        CommandRestore,
        CommandMove,
        CommandSize,
        CommandMinimize,
        CommandMaximize,
        CommandClose
    };

    // The width of the title bar's icon area (a click opens the window menu, a
    // double click closes the window), and the menu's delay after a click.
    static constexpr int kIconAreaWidth = 20;
    static constexpr int kSystemMenuDelayMs = 400;
    // Rows at the top of the title bar that resize instead of moving.
    static constexpr int kTopResizeRows = 3;
    static constexpr int kCursorCheckMs = 100;
    // Snapping to the partner: a gap below this docks.
    static constexpr int kSnapDistance = 25;
    // A docked window pulled sideways this far from where it was grabbed undocks,
    // jumping as far.
    static constexpr int kUndockPull = 26;

    // `window` is the top-level window to decorate, `contentPanel` a child of it
    // that receives the content, `skin` the skin (not owned, must outlive the
    // controller), `dockPartner` a top-level window or null.
    QSkinCtrlV2(QWidget* window, QPanel* contentPanel, QResourceManager* skin, int frameStyle,
                QWidget* dockPartner = nullptr);
    ~QSkinCtrlV2() override;

    // The size the frame adds around the content: frameLeft + frameRight wide,
    // frameTop + frameBottom high. Dialogs add it to their content size.
    QSize frameExtent() const;

    void setTitleButtons(bool minimize, bool maximize, bool close);
    // Style 2 shows only the close button; any other shows all three.
    void setFrameStyle(int style);
    int frameStyle() const { return mFrameStyle; }
    // While set, maximising does nothing and the maximise button is not drawn.
    void setFixedFrame(bool fixed);
    bool isFixedFrame() const { return mFixedFrame; }

    // Reloads the twelve parts from the skin, lays the frame out and places the
    // content panel (no repaint). Used after the skin changed.
    void reloadSkin();
    // Lays out the content panel's children.
    void layoutContent();

    // Window states. The window is never maximised by the window manager: it is
    // given the available area of its screen, and the controller remembers the
    // normal geometry to return to.
    void minimize();
    void maximize();
    void restore();
    void toggleMaximize();
    // After the window came back from the task bar: maximised again when it was.
    void unminimize();
    // When the available area may have changed.
    void refitMaximized();
    // Remembers `r` as the geometry to restore, unless it is as wide as the
    // available area of the window's screen (a maximised geometry).
    void saveNormalGeometry(const QRect& r);

    // Active or inactive look (inactive parts draw frame 3).
    void setActiveLook(bool active);

    // What the window's event handlers call.
    // Draws the frame in a paint event of the window; outside one it asks for a
    // repaint of the frame.
    void paintFrame();
    // Title button presses and releases; true when the event was the button's.
    bool titleButtonMouse(QMouseEvent* event, bool release, bool mayStartMenuTimer);
    void trackPress(QMouseEvent* event, bool pressed);
    // Resize cursor and button hover for a move without the left button; true
    // when the pointer is on a resizing border part.
    bool hitTestFrame(QMouseEvent* event);
    // A move with the left button held: moves, resizes, snaps or docks.
    void dragMove(QMouseEvent* event);
    // True when the double click was in the title bar.
    bool titleDoubleClick(QMouseEvent* event);
    void clearButtonHover();
    void resetCursor();
    // When a hidden window is shown again: docked when it touches its partner.
    void detectDocking();
    // The window's size changed: lay the frame out and place the content panel.
    void windowResized();
    // The window's state changed (minimised or maximised from outside, restored
    // from the task bar); `oldState` is the state before.
    void windowStateChanged(Qt::WindowStates oldState);
    // A close asked for by the desktop: the window hears it is hidden first.
    void closeRequested();

    // The window menu (built on first use) and what its commands do.
    QMenu* systemMenu();
    // Enables the menu's items for the window's state.
    void updateSystemMenu();
    void showSystemMenu(const QPoint& globalPos);
    void systemCommand(int command);

    QWidget* window() const { return mWindow; }
    QPanel* contentPanel() const { return mContent; }
    QResourceManager* skin() const { return mSkin; }
    QWidget* dockPartner() const { return mPartner; }
    bool isMinimized() const { return mMinimized; }
    bool isMaximized() const { return mMaximized; }
    bool isSkinForm() const { return mIsForm; }
    int dockState() const { return mDockState; }
    int resizeMode() const { return mResizeMode; }
    QRect normalGeometry() const { return mNormalGeometry; }
    bool minimizeButtonShown() const { return mShowMinimize; }
    bool maximizeButtonShown() const { return mShowMaximize; }
    bool closeButtonShown() const { return mShowClose; }
    bool isSystemMenuTimerActive() const { return mMenuTimer != -1; }
    // The window manager moves or sizes the window for the current drag.
    bool isSystemDragActive() const { return mSystemDrag; }
    // A title button took the current press (the press does not move the window).
    bool titleButtonPressed() const { return mPressedButton != -1; }
    const QSkinData& part(int index) const { return mParts.at(index); }
    // The part's rectangle in window coordinates (empty for a part of size 0).
    QRect partRect(int index) const;
    // The rectangle the content panel gets for the current window size.
    QRect contentRect() const;
    // The last frame drawn (tests, screenshots).
    const QPixmap& frameBuffer() const { return mBuffer; }

    // Carries the window state (minimised, maximised, normal geometry, frame
    // style, fixed frame, buttons) over from a controller of the same window
    // that this one replaces.
    void takeStateFrom(const QSkinCtrlV2& previous);

    // The available area of a screen (the screen less the desktop's panels).
    static QRect workArea(const QScreen* screen);
    // The screen the window lies on (by its centre).
    static QScreen* screenOf(const QWidget* window);
    // The window mask of a painted frame: pixels of the corner colour that touch
    // the edges are left out. `buffer` may have a device pixel ratio; the region
    // is in the window's coordinates.
    static QRegion heuristicMask(const QPixmap& buffer);
    // The controllers alive, oldest first, and the newest of one window.
    static const QList<QSkinCtrlV2*>& controllers();
    static QSkinCtrlV2* controllerOf(const QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

protected slots:
    // The partner moved from `oldPos` to `newPos`.
    virtual void onDockWidgetMoved(QPoint oldPos, QPoint newPos);

private slots:
    void onPartnerDestroyed();
    void onScreensChanged();

private:
    void loadParts();
    void layoutFrame(int width, int height);
    void layoutButtons();
    void placeContent();
    void renderBuffer();
    void updateFrame();
    void updateButtonHover(const QPoint& pos);
    bool buttonHit(int index, const QPoint& pos) const;
    void closeByButton();
    void setResizeMode(int mode);
    void moveWindow(const QPoint& topLeft);
    bool startSystemMove();
    bool startSystemResize(int mode);
    void resizeByTable(const QPoint& global);
    bool snapToPartner(const QPoint& delta);
    void dock(int state);
    void undock();
    void watchScreens();
    void stopTimer(int& id);

    QPointer<QWidget> mWindow;
    QPanel* mContent;
    QResourceManager* mSkin;
    QPointer<QWidget> mPartner;
    QSkinFormV2* mForm = nullptr;

    std::array<QSkinData, PartSlots> mParts;
    std::array<std::unique_ptr<QPixmapData>, PartSlots> mDrawers;

    bool mMinimized = false;
    bool mMaximized = false;
    bool mFixedFrame = false;
    bool mIsForm = false;
    bool mShowMinimize = true;
    bool mShowMaximize = true;
    bool mShowClose = true;
    int mFrameStyle = Resizable;
    QRect mNormalGeometry;
    int mDockState = NotDocked;

    QPoint mPressPoint;
    QPoint mLastGlobal;
    bool mPressed = false;
    bool mDraggingTitle = false;
    // The window manager moves or sizes the window until the button goes up.
    bool mSystemDrag = false;
    // The window manager was asked to take this drag over (once per press).
    bool mSystemTried = false;
    // The title button a press was consumed by, -1 when none.
    int mPressedButton = -1;
    bool mMaskDirty = true;
    int mResizeMode = -1;

    int mMenuTimer = -1;
    QRect mIconRect;
    int mCursorTimer = -1;

    QPixmap mBuffer;
    QSize mLayoutSize;
    QPointer<QMenu> mSystemMenu;
};
