#pragma once

#include <QHash>
#include <QMenuBar>
#include <QPalette>
#include <QPixmap>
#include <QStyle>

#include <memory>

class QImageButtonV3;
class QMenu;
class QPixmapData;
class QResourceManager;

// The skinned menu bar: a QMenuBar whose background is drawn from the skin's
// three pieces ("menubarBgLeft", stretched "menubarBgCenter", "menubarBgRight"),
// whose items it draws itself, and which moves the items that do not fit into
// an overflow menu behind a double-chevron button at its right end.
//
// Keyboard and accessibility are QMenuBar's own (Alt+letter, F10, arrows); the
// overflow button is reached by Tab, opens with Space and is named "More menus".
class QImageMenuBar : public QMenuBar
{
    Q_OBJECT
public:
    explicit QImageMenuBar(QWidget* parent = nullptr, const char* name = nullptr);
    ~QImageMenuBar() override;

    // Takes the three background pieces of the skin; the skin stays the caller's.
    // A piece the skin lacks is drawn as nothing (the others still are).
    void setSkin(QResourceManager* skin);
    QResourceManager* skin() const { return mSkin; }
    // Shows every item moved into the overflow menu again.
    void resetOverflow();
    // Runs the overflow placement for a width (also run after every resize).
    void updateOverflow(int width);

    QImageButtonV3* overflowButton() const { return mOverflowButton; }
    // The overflow button's background: the bar's centre at the bar's size.
    const QPixmap& overflowBackground() const { return mButtonBackground; }
    QMenu* overflowMenu() const { return mOverflowMenu; }
    // The bar items now moved into the overflow menu, in bar order.
    QList<QAction*> overflowedActions() const;
    QString initialFamily() const { return mInitialFamily; }
    int initialPixelSize() const { return mInitialPixelSize; }

    // One item's face: its text centred (accelerators underlined), black or grey
    // when disabled; a one-pixel raised frame when active, sunken when down.
    virtual void drawItem(QPalette::ColorGroup group, QStyle::State flags, QPainter* painter,
                          const QRect& rect, QAction* item);

public slots:
    virtual void languageChange();
    void onPopupMenuButtonDrawExtend(QPainter* painter);
    void onPopupMenuButtonClicked();
    void onExtendPopupMenuAboutToHide();

signals:
    void onResize(QResizeEvent* event);
    void onFontChange();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void moveToOverflow(QAction* action);
    void hideBuiltInExtension();

    QResourceManager* mSkin = nullptr;
    std::unique_ptr<QPixmapData> mCenterPiece;
    std::unique_ptr<QPixmapData> mLeftPiece;
    std::unique_ptr<QPixmapData> mRightPiece;
    QImageButtonV3* mOverflowButton;
    QMenu* mOverflowMenu;
    // Bar item (by its submenu, or the action itself without one) -> its width
    // in the bar, for the items now in the overflow menu.
    QHash<QAction*, int> mItemWidths;
    // Overflow entry -> the bar item it stands for.
    QHash<QAction*, QAction*> mEntryFor;
    QPixmap mButtonBackground;
    QString mInitialFamily;
    int mInitialPixelSize = 12;
};
