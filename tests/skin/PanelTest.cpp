// Anchored panels, checked by the geometry they give their children on the
// offscreen platform.
#include "velmar/Vemvox-QT/skin/QPanel.h"

#include <QApplication>
#include <QMenuBar>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

// The panel owns the child. The geometry given here is what addWidget starts from: the thickness
// of a strip, or the distances an anchored child keeps. The child is not shown by itself but
// appears with panel.show().
QWidget* child(QPanel& panel, int x, int y, int w, int h)
{
    auto* c = new QWidget(&panel);
    c->setGeometry(x, y, w, h);
    return c;
}

TEST(Panel, SideChildrenTakeStripsInOrderAndFillTakesTheRest)
{
    QPanel panel;
    panel.resize(100, 200);
    QWidget* top1 = child(panel, 0, 0, 10, 20);
    QWidget* top2 = child(panel, 0, 0, 10, 30);
    QWidget* bottom = child(panel, 0, 0, 10, 25);
    QWidget* left = child(panel, 0, 0, 15, 10);
    QWidget* right = child(panel, 0, 0, 12, 10);
    QWidget* fill = child(panel, 0, 0, 5, 5);
    panel.addWidget(top1, PanelLayoutHint(PanelLayoutHint::Top));
    panel.addWidget(top2, PanelLayoutHint(PanelLayoutHint::Top));
    panel.addWidget(bottom, PanelLayoutHint(PanelLayoutHint::Bottom));
    panel.addWidget(left, PanelLayoutHint(PanelLayoutHint::Left));
    panel.addWidget(right, PanelLayoutHint(PanelLayoutHint::Right));
    panel.addWidget(fill, PanelLayoutHint(PanelLayoutHint::Fill));
    panel.show();
    // Each strip takes its thickness from the child and its length from the space left. The tops
    // use 20 + 30 and the bottom 25 of 200, so left and right are 125 high, and fill gets 100 - 15
    // - 12 = 73 in width.
    EXPECT_EQ(top1->geometry(), QRect(0, 0, 100, 20));
    EXPECT_EQ(top2->geometry(), QRect(0, 20, 100, 30));
    EXPECT_EQ(bottom->geometry(), QRect(0, 175, 100, 25));
    EXPECT_EQ(left->geometry(), QRect(0, 50, 15, 125));
    EXPECT_EQ(right->geometry(), QRect(88, 50, 12, 125));
    EXPECT_EQ(fill->geometry(), QRect(15, 50, 73, 125));

    // Every resize repeats the placement.
    panel.resize(300, 400);
    EXPECT_EQ(top1->geometry(), QRect(0, 0, 300, 20));
    EXPECT_EQ(bottom->geometry(), QRect(0, 375, 300, 25));
    EXPECT_EQ(fill->geometry(), QRect(15, 50, 273, 325));

    // A panel too small for its strips does not shrink a child for good.
    panel.resize(300, 30);
    // The first strip takes 20 of the 30, so 10 are left. The wanted height of 30 has to be kept
    // apart from the current geometry, or it could not return below.
    EXPECT_EQ(top2->height(), 10);
    panel.resize(300, 400);
    EXPECT_EQ(top2->geometry(), QRect(0, 20, 300, 30));
}

TEST(Panel, HiddenSideChildIsSizedButLeavesItsStrip)
{
    QPanel panel;
    panel.resize(100, 200);
    QWidget* top = child(panel, 0, 0, 10, 20);
    QWidget* fill = child(panel, 0, 0, 10, 10);
    // Hidden explicitly, so that panel.show() does not show it along with the other children.
    top->hide();
    panel.addWidget(top, PanelLayoutHint(PanelLayoutHint::Top));
    panel.addWidget(fill, PanelLayoutHint(PanelLayoutHint::Fill));
    panel.show();
    EXPECT_EQ(top->geometry(), QRect(0, 0, 100, 20));
    EXPECT_EQ(fill->geometry(), QRect(0, 0, 100, 200));
    // Showing it takes its strip back at once.
    top->show();
    EXPECT_EQ(fill->geometry(), QRect(0, 20, 100, 180));
}

TEST(Panel, FlagAnchorsKeepTheirDistances)
{
    QPanel panel;
    panel.resize(100, 100);
    QWidget* ltr = child(panel, 10, 10, 50, 20);
    QWidget* r = child(panel, 60, 40, 30, 10);
    QWidget* rb = child(panel, 70, 70, 20, 20);
    QWidget* ltrb = child(panel, 5, 5, 90, 90);
    // The flags stand for left, top, right and bottom, in this order.
    panel.addWidget(ltr, PanelLayoutHint(true, true, true, false));
    panel.addWidget(r, PanelLayoutHint(false, false, true, false));
    panel.addWidget(rb, PanelLayoutHint(false, false, true, true));
    panel.addWidget(ltrb, PanelLayoutHint(true, true, true, true));
    panel.show();
    // The panel grows by 40 and 30. A child anchored on opposite sides grows by that amount, one
    // anchored on the right or bottom alone moves by it, and an axis without an anchor, such as
    // the height of r, stays as it was.
    panel.resize(140, 130);
    EXPECT_EQ(ltr->geometry(), QRect(10, 10, 90, 20));   // grew with the panel
    EXPECT_EQ(r->geometry(), QRect(100, 40, 30, 10));    // kept its right distance and size
    EXPECT_EQ(rb->geometry(), QRect(110, 100, 20, 20));
    EXPECT_EQ(ltrb->geometry(), QRect(5, 5, 130, 120));
    // A move by someone else sets new distances.
    r->move(50, 40);
    panel.resize(100, 100);
    EXPECT_EQ(r->geometry(), QRect(10, 40, 30, 10));
}

TEST(Panel, FreeChildrenKeepTheirPlaceRelativeToTheCentre)
{
    QPanel panel;
    panel.resize(100, 100);
    QWidget* a = child(panel, 10, 10, 20, 20);
    QWidget* b = child(panel, -50, 10, 20, 20);
    panel.addWidget(a, PanelLayoutHint());
    panel.addWidget(b, PanelLayoutHint());
    panel.show();
    panel.resize(200, 150);
    // The centre moves from (50, 50) to (100, 75), and the child moves with it by (50, 25).
    EXPECT_EQ(a->pos(), QPoint(60, 35));
    EXPECT_EQ(b->pos(), QPoint(-50, 10)); // its new x would be 0: it stays
}

TEST(Panel, MarginsBorderAndMenuBarShrinkTheClientArea)
{
    QPanel panel;
    panel.resize(100, 100);
    panel.setBorderWidth(1);
    panel.setMargins(5, 5, 5, 5);
    // Border and margin add up to 6 on each side. The corners are inclusive, so 6 to 93 makes 88
    // pixels.
    EXPECT_EQ(panel.clientRect(), QRect(QPoint(6, 6), QPoint(93, 93)));
    QWidget* fill = child(panel, 0, 0, 5, 5);
    panel.addWidget(fill, PanelLayoutHint(PanelLayoutHint::Fill));
    panel.show();
    EXPECT_EQ(fill->geometry(), QRect(6, 6, 88, 88));

    // The panel takes account of a menu bar child without an addWidget call. Its 22 pixels come on
    // top of the 6, so the client area starts at 28.
    auto* bar = new QMenuBar(&panel);
    bar->setGeometry(0, 0, 100, 22);
    QWidget* top = child(panel, 0, 0, 10, 10);
    top->show(); // created on a shown panel: hidden until shown
    // Adding to a shown panel places the children at once. The strip comes off before the fill
    // child is sized, although fill was added earlier.
    panel.addWidget(top, PanelLayoutHint(PanelLayoutHint::Top));
    EXPECT_EQ(top->geometry(), QRect(6, 28, 88, 10));
    EXPECT_EQ(fill->geometry(), QRect(6, 38, 88, 56));
}

TEST(Panel, AMenuBarRunsAlongTheWholeTopAtEveryWidth)
{
    QPanel panel;
    panel.resize(300, 200);
    auto* bar = new QMenuBar(&panel);
    bar->setGeometry(0, 0, 40, 22); // as a menu bar outside a main window starts
    QWidget* fill = child(panel, 0, 0, 5, 5);
    panel.addWidget(fill, PanelLayoutHint(PanelLayoutHint::Fill));
    panel.show();
    for (int width : {300, 180, 420})
    {
        SCOPED_TRACE(width);
        panel.resize(width, 200);
        // The geometry is compared only after pending events have run.
        QCoreApplication::processEvents();
        EXPECT_EQ(bar->geometry(), QRect(0, 0, width, 22));
        EXPECT_EQ(fill->geometry(), QRect(0, 22, width, 178));
    }
}

TEST(Panel, ChildrenLeavingThePanelAreForgotten)
{
    QPanel panel;
    panel.resize(100, 100);
    QWidget* top = child(panel, 0, 0, 10, 20);
    panel.addWidget(top, PanelLayoutHint(PanelLayoutHint::Top));
    ASSERT_NE(panel.anchorInfo(top), nullptr);
    // The panel must drop its record here, or the next layout would use a deleted widget.
    delete top;
    panel.show();
    panel.resize(120, 120);
    QWidget other;
    QWidget* moved = child(panel, 0, 0, 10, 20);
    panel.addWidget(moved, PanelLayoutHint(PanelLayoutHint::Top));
    moved->setParent(&other);
    EXPECT_EQ(panel.anchorInfo(moved), nullptr);
    panel.resize(130, 130);
    // The width of 120 dates from when the child was added; the later resize to 130 must no longer
    // reach it.
    EXPECT_EQ(moved->width(), 120);
}

// Counts the hook calls. The hooks take pairs of object and member function, so the parameters
// here have to match what the panel passes.
struct Recorder
{
    int paints = 0;
    int resizes = 0;
    void onPaint(QPanel*, QPainter*) { ++paints; }
    void onResize(QPanel*, QResizeEvent*) { ++resizes; }
};

TEST(Panel, BorderAndHooks)
{
    QPanel panel;
    panel.resize(20, 10);
    panel.setBorderWidth(2);
    panel.setBorderColor(QColor(255, 0, 0));
    panel.setBorderSides(1 | 8); // left and bottom
    Recorder r;
    panel.paintHook += std::make_pair(&r, &Recorder::onPaint);
    panel.resizeHook += std::make_pair(&r, &Recorder::onResize);
    panel.mCustomPaint = true;
    panel.show();
    // Showing the panel can bring a resize of its own, so the count starts again before the one
    // that is tested.
    r.resizes = 0;
    panel.resize(30, 12);
    EXPECT_EQ(r.resizes, 1);
    const QImage image = panel.grab().toImage();
    EXPECT_GE(r.paints, 1);
    // With a border of 2 on a 30 by 12 panel, the left side covers columns 0 and 1 and the bottom
    // rows 10 and 11. The points tested lie on the inner edge, so a border only 1 wide would fail.
    EXPECT_EQ(image.pixelColor(1, 2), QColor(255, 0, 0));   // left
    EXPECT_EQ(image.pixelColor(15, 10), QColor(255, 0, 0)); // bottom
    EXPECT_NE(image.pixelColor(29, 2), QColor(255, 0, 0));  // no right side
    EXPECT_NE(image.pixelColor(15, 0), QColor(255, 0, 0));  // no top side
}

} // namespace
