#pragma once

#include <QPixmap>
#include <QPointer>
#include <QWidget>

class QImageButtonV3;
class QResourcePixmap;
class QTabBar;

// A tab bar drawn entirely from a skin strip of six pictures (normal, mouse
// over, current, disabled, background tile, current when first), with small
// icons, overlapping neighbours (negative spacing) and two scroll buttons when
// the tabs do not fit. A hidden QTabBar is its model: the tab list, the current
// tab, the enabled flags, labels and tool tips.
//
// Keyboard: reached by Tab; the arrow keys along the bar, Home and End select
// tabs (enabled ones only). Its accessible role is a page tab list whose
// children are the tabs, named by their tool tip or label.
class QAbstractTabBar : public QWidget
{
    Q_OBJECT
public:
    enum Image
    {
        ImageNormal = 0,
        ImageHover = 1,
        ImageCurrent = 2,
        ImageDisabled = 3,
        ImageBackground = 4,
        ImageFirstCurrent = 5
    };

    QAbstractTabBar(QPixmap* tabStrip, QResourcePixmap* beforeImages, QResourcePixmap* nextImages,
                    QWidget* parent = nullptr, const char* name = nullptr);
    ~QAbstractTabBar() override;

    QTabBar* model() const { return mTabBar; }
    int count() const;
    int currentIndex() const;
    int orientation() const { return mOrientation; }
    int firstVisible() const { return mFirstVisible; }
    int hoverTab() const { return mHoverTab; }
    int pressedTab() const { return mPressedTab; }
    const QPixmap& tabImage(int i) const { return mTabImages[i]; }
    int tabWidth() const { return mTabImages[0].width(); }
    int tabHeight() const { return mTabImages[0].height(); }
    QImageButtonV3* beforeButton() const { return mBeforeButton; }
    QImageButtonV3* nextButton() const { return mNextButton; }

    int spacing() const { return mSpacing; }
    void setSpacing(int spacing);
    void setTabOffset(int offset);
    int tabOffset() const { return mTabOffset; }
    void setTabMargins(int x, int y);

    virtual int addTab(const QString& label, const QPixmap* icon = nullptr);
    virtual int insertTab(int index, const QString& label, const QPixmap* icon = nullptr);
    virtual void removeTab(int index);
    virtual void setTabEnabled(int index, bool enabled);
    virtual void layoutTabs();
    virtual void selectTab(int index);
    virtual void clearTabIcon(int index);
    QString tabLabel(int index) const;
    QPixmap tabIcon(int index) const;

    // Where tab `index` would be with the first tab shown first (the scroll
    // position is not taken into account).
    QRect tabRect(int index) const;
    // Where tab `index` is drawn now (the scroll position taken into account).
    QRect shownTabRect(int index) const;
    void setTabToolTip(int index, const QString& text);
    QString tabToolTip(int index) const;
    // The tab index under a point (unbounded; no tab may be there).
    int hitTest(const QPoint& p) const;
    // Moves the first shown tab by `step`; false (and clamped) past either end.
    bool scrollTabs(int step);
    void showScrollButtons(bool before, bool next);
    // Flips the six pictures (horizontally for a vertical bar, vertically for a
    // horizontal one), for a bar on the other side of its widget.
    void mirrorImages();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

public slots:
    virtual void setCurrentTab(int index);
    virtual void languageChange() {}
    virtual void doBeforeButton() = 0;
    virtual void doNextButton() = 0;

signals:
    void onSelectTab(int index);
    void onDoubleClickTab(int index);

protected:
    virtual void updateScrollButtons() = 0;
    virtual void resetFirstVisible() = 0;
    // The edge a tab must end before to be drawn: the button's position along
    // the bar, or the bar's end while the button is hidden.
    int limitOf(const QImageButtonV3* button) const;
    void drawTab(QPainter& painter, int index, int x, int y, int image);
    void drawFocus(QPainter& painter);

    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

    QTabBar* mTabBar;
    int mSpacing = -10;
    int mPressedTab = -1;
    int mHoverTab = -1;
    QPixmap mTabImages[6];
    QImageButtonV3* mBeforeButton;
    QImageButtonV3* mNextButton;
    int mOrientation = 1;
    int mFirstVisible = 0;
    int mTabOffset = 0;
    int mIconMarginX = 0;
    int mIconMarginY = 0;
};

class QHorizontalTabBar : public QAbstractTabBar
{
    Q_OBJECT
public:
    QHorizontalTabBar(QPixmap* tabStrip, QResourcePixmap* beforeImages,
                      QResourcePixmap* nextImages, bool mirror, QWidget* parent = nullptr,
                      const char* name = nullptr);

public slots:
    void doBeforeButton() override;
    void doNextButton() override;

protected:
    void updateScrollButtons() override;
    void resetFirstVisible() override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

class QVerticalTabBar : public QAbstractTabBar
{
    Q_OBJECT
public:
    QVerticalTabBar(QPixmap* tabStrip, QResourcePixmap* beforeImages,
                    QResourcePixmap* nextImages, bool mirror, QWidget* parent = nullptr,
                    const char* name = nullptr);

public slots:
    void doBeforeButton() override;
    void doNextButton() override;

protected:
    void updateScrollButtons() override;
    void resetFirstVisible() override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};
