#pragma once

#include <QMainWindow>
#include <QPoint>

#include <memory>

class QPanel;
class QResourceManager;
class QSkinCtrlV2;

// The base of the program's main-window-like windows (main window,
// conversation and history windows, tips window): a QMainWindow without the
// desktop's frame, with one skinned frame (QSkinCtrlV2) and one content pane.
// Subclasses put their widgets into the content pane. The form routes its own
// mouse, paint, activation and window-state events to the frame, keeps itself on
// the desktop, reports shows, hides, activation changes and moves as signals,
// and brings itself to the front whatever its state. GUI thread only.
class QSkinFormV2 : public QMainWindow
{
    Q_OBJECT

public:
    // How far above the desktop's top edge a window may be moved.
    static constexpr int kTopSlack = 20;

    explicit QSkinFormV2(QWidget* parent = nullptr, const char* name = nullptr,
                         Qt::WindowFlags flags = Qt::WindowFlags());
    ~QSkinFormV2() override;

    // Gives the window its frame from the skin (frame style 1), replacing the
    // previous frame, whose window state the new one takes over. Conversation
    // windows pass the main window as the partner they dock to.
    void setSkin(QResourceManager* skin, QWidget* dockPartner = nullptr);
    // Null until a skin is set.
    QSkinCtrlV2* skinControl() const { return mSkin.get(); }
    QPanel* contentPane() const { return mContentPane; }

    // Brings the window to the front: shown again when hidden (and docked when
    // it touches its partner), restored when minimised, then activated.
    virtual void activateWindow();

    // The window itself never erases: backgrounds go to the content pane.
    void setPaletteBackgroundColor(const QColor& color);
    void setBackgroundColor(const QColor& color);
    void setBackgroundPixmap(const QPixmap& pixmap);

    // Tray icons among the form's children: while there is one, the close
    // button minimises the window before hiding it.
    int trayIconCount() const;

    // The bounding rectangle of all screens.
    static QRect desktopBounds();

public slots:
    // Re-translates the window's texts; called on every language change.
    // Subclasses give their own.
    virtual void languageChange() {}
    // Moves the window; windowMoveSignal tells where from and where to.
    void move(int x, int y);
    void move(const QPoint& pos) { move(pos.x(), pos.y()); }

signals:
    void onShow();
    void onHide();
    // With the activation state before the change.
    void onWindowActivationChange(bool wasActive);
    // Every move of the window, by the program or the desktop.
    void windowMoveSignal(QPoint oldPos, QPoint newPos);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void childEvent(QChildEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    // The window became active or inactive; `wasActive` is the state before.
    virtual void windowActivationChange(bool wasActive);

private:
    QPanel* mContentPane;
    std::unique_ptr<QSkinCtrlV2> mSkin;
    // Set by a close, cleared by the hide that follows: a window closed while
    // minimised is not brought back by the hide.
    bool mClosing = false;
    // A move back onto the desktop is not reported as a move.
    bool mUndoingMove = false;
    bool mWasActive = false;
};
