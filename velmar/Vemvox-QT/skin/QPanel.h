#pragma once

#include "velmar/clientDriver/Delegate.h"

#include <QColor>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QWidget>

class QMenuBar;
class QPainter;
class QResizeEvent;

// How a child of a QPanel is placed (QPanel::addWidget).
struct PanelLayoutHint
{
    enum Anchor
    {
        ByFlags = 0, // by the flags below; free (kept where it is relative to the
                     // panel's centre) when no flag is set
        Top = 1,
        Bottom = 2,
        Left = 3,
        Right = 4,
        Fill = 5
    };
    enum Flag
    {
        LeftEdge = 1,
        TopEdge = 2,
        RightEdge = 4,
        BottomEdge = 8
    };

    PanelLayoutHint(int anchorCode = ByFlags) : anchor(anchorCode), flags(0) {}
    // Keeps the chosen distances to the panel's edges (anchor code 0).
    PanelLayoutHint(bool left, bool top, bool right, bool bottom)
        : anchor(ByFlags),
          flags(static_cast<unsigned char>((left ? LeftEdge : 0) | (top ? TopEdge : 0)
                                           | (right ? RightEdge : 0) | (bottom ? BottomEdge : 0)))
    {
    }

    int anchor;
    unsigned char flags; // 4 bits: LeftEdge | TopEdge | RightEdge | BottomEdge
};

// The container every skinned window lays its content out with. Children are
// added with an anchor: docked to a side (taking a strip of what is left, in the
// order they were added), filling what remains, keeping chosen distances to the
// panel's edges, or keeping their place relative to the panel's centre. Every
// resize and show of the panel repeats the placement, and so does a move or
// resize of a child by anyone else. The panel can draw a border, has inner
// margins, and offers paint and resize hooks to code outside Qt. GUI thread only.
class QPanel : public QWidget
{
    Q_OBJECT

public:
    struct QAnchorInfo
    {
        // Side, fill and flag children: x1, y1 the child's position, x2 = panel
        // width - child's right edge, y2 = panel height - child's bottom edge
        // (inclusive edges). Free children: x1, y1 the position, width and height
        // the panel's size at that moment.
        QRect distances;
        QWidget* widget = nullptr;
        // The same child as a QObject, kept for the child-removed event, which can
        // come when only the QObject part is left.
        const QObject* object = nullptr;
        int anchor = 0;
        unsigned char flags = PanelLayoutHint::LeftEdge | PanelLayoutHint::TopEdge;
        // The size the child wants (its size when added or when sized by anyone but
        // the panel); a strip never grows a child beyond it, and a small panel
        // does not shrink it for good.
        QSize wanted;
        // The geometry the panel last gave the child.
        QRect placed;
    };

    explicit QPanel(QWidget* parent = nullptr, const char* name = nullptr,
                    Qt::WindowFlags flags = Qt::WindowFlags());
    ~QPanel() override;

    // Places a child (already created as a child of the panel).
    void addWidget(QWidget* child, const PanelLayoutHint& hint);
    // Lays out every anchored child for the current size.
    void doLayout();

    void setBorderWidth(int width);
    int borderWidth() const { return mBorderWidth; }
    void setBorderColor(const QColor& color);
    QColor borderColor() const { return mBorderColor; }
    // Bit mask of the sides drawn: 1 left, 2 top, 4 right, 8 bottom (default 15).
    void setBorderSides(int sides);
    int borderSides() const { return mBorderSides; }

    void setMargins(int left, int top, int right, int bottom);
    QMargins margins() const { return mMargins; }
    // The rectangle inside the border and the margins.
    QRect clientRect() const { return mClientRect; }

    // Gives a widget that has a parent its parent's background colour.
    static void adoptParentBackground(QWidget* widget);

    // The anchor record of a child, or null (tests and subclasses).
    const QAnchorInfo* anchorInfo(const QWidget* child) const;

    // With it set, every paint emits onPaint and fires paintHook after the border.
    bool mCustomPaint = false;
    Delegate<void(QPanel*, QPainter*)> paintHook;
    Delegate<void(QPanel*, QResizeEvent*)> resizeHook;

signals:
    void onResize(QResizeEvent* event);
    void onPaint(QPainter* painter, const QRect& rect);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void childEvent(QChildEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    enum ListKind
    {
        SideList,
        FillList,
        FreeList
    };

    void updateClientRect();
    void removeFromLists(const QObject* child, int except = -1);
    QAnchorInfo* find(const QWidget* child, int* list = nullptr);
    void takeDistances(QAnchorInfo& info) const;
    void place(QAnchorInfo& info, const QRect& rect);
    QMenuBar* menuBar();

    QList<QAnchorInfo> mLists[3];
    int mBorderWidth = 0;
    QColor mBorderColor;
    int mBorderSides = 15;
    QMargins mMargins;
    QRect mClientRect;
    bool mLayoutInProgress = false;
    bool mMenuBarLooked = false;
    QPointer<QMenuBar> mMenuBar;
};
