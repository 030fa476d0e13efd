// The skinned tab bars and the image tab widget.
#include "tests/widgets/WidgetTestSupport.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QImageTabWidget.h"
#include "velmar/Vemvox-QT/widgets/QTabBars.h"

#include <QAccessible>
#include <QPointer>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>

namespace {

// Six pictures of 40 x 20 (pitch 41; the last column of each is dropped).
QPixmap tabStrip(bool twoTone = false)
{
    // Six frames at a pitch of 41 make 246 columns. The dropped column gets the same colour as its
    // frame, so reading the strip at a pitch of 40 would soon show the neighbour's colour.
    QImage image(6 * 41, 20, QImage::Format_ARGB32);
    QPainter p(&image);
    for (int i = 0; i < 6; ++i)
    {
        p.fillRect(i * 41, 0, 41, 20, frameColor(i));
        // Darkens columns 0 to 19 of the frame, which gives it a left and a right side that a
        // mirrored drawing swaps.
        if (twoTone)
            p.fillRect(i * 41, 0, 20, 20, frameColor(i).darker());
    }
    p.end();
    return QPixmap::fromImage(image);
}

// Holds the pictures the tab widgets are given by pointer. As fixture members they outlive the
// widgets, which are locals of the test bodies.
struct TabFixture : testing::Test
{
    QPixmap strip = tabStrip();
    // Four 12 x 12 frames stacked into a picture of 12 x 48.
    QResourcePixmap before{4, 1, stripPixmap(12, 12, 4, true)};
    QResourcePixmap next{4, 1, stripPixmap(12, 12, 4, true)};
};

TEST_F(TabFixture, NeighboursOverlapAndTheCurrentTabIsOnTop)
{
    QImageTabWidget widget(QImageTabWidget::Top, &strip, &before, &next);
    widget.resize(300, 120);
    widget.addTab(QStringLiteral("Page0"), QStringLiteral("Contact List"));
    widget.addTab(QStringLiteral("Page1"), QStringLiteral("Second"));
    widget.addTab(QStringLiteral("Page2"), QStringLiteral("Third"));
    widget.show();
    QAbstractTabBar* bar = widget.tabBar();
    EXPECT_EQ(bar->height(), 20);
    EXPECT_EQ(bar->tabWidth(), 40);
    bar->setTabEnabled(2, false);

    QImage shot = render(bar);
    keepShot(shot, QStringLiteral("tab_bar_first_current"));
    // The enumerators double as frame numbers of the strip, so frameColor() gives the expected
    // colour of a state directly.
    EXPECT_COLOR(pixel(shot, 35, 5), frameColor(QAbstractTabBar::ImageFirstCurrent)); // over tab 1
    EXPECT_COLOR(pixel(shot, 65, 5), frameColor(QAbstractTabBar::ImageNormal));       // tab 1 over tab 2
    EXPECT_COLOR(pixel(shot, 75, 5), frameColor(QAbstractTabBar::ImageDisabled));
    // Three overlapping 40 pixel tabs end before column 120, so column 150 shows the bar's
    // background.
    EXPECT_COLOR(pixel(shot, 150, 5), frameColor(QAbstractTabBar::ImageBackground));

    bar->setTabEnabled(2, true);
    widget.setCurrentTab(1);
    shot = render(bar);
    // With tab 1 current, both of its overlaps are drawn in its colour: column 35 over tab 0 and
    // column 65 over tab 2. It uses ImageCurrent, while tab 0 had the separate first-tab picture.
    EXPECT_COLOR(pixel(shot, 35, 5), frameColor(QAbstractTabBar::ImageCurrent));
    EXPECT_COLOR(pixel(shot, 65, 5), frameColor(QAbstractTabBar::ImageCurrent));
    EXPECT_COLOR(pixel(shot, 75, 5), frameColor(QAbstractTabBar::ImageNormal));
    EXPECT_TRUE(widget.pageAt(1)->isVisible());
    EXPECT_FALSE(widget.pageAt(0)->isVisible());
}

TEST_F(TabFixture, AReleaseOverAnotherTabSelectsNothing)
{
    QImageTabWidget widget(QImageTabWidget::Top, &strip, &before, &next);
    widget.resize(300, 120);
    for (const char* name : {"A", "B", "C"})
        widget.addTab(QString::fromLatin1(name), QString());
    widget.show();
    // Created after the tabs, so a selection made while adding them is not counted.
    QSignalSpy selected(&widget, &QImageTabWidget::onSelectTab);
    QAbstractTabBar* bar = widget.tabBar();
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(5, 5));
    // The press was on tab 0 and the release is on tab 1; a selection needs both on the same tab.
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(45, 5));
    EXPECT_EQ(selected.count(), 0);
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(45, 5));
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).toInt(), 1);
    EXPECT_EQ(widget.currentIndex(), 1);

    QSignalSpy doubled(&widget, &QImageTabWidget::onDoubleClickTab);
    // Column 65 lies where tabs 1 and 2 overlap. The click counts for tab 2, although the current
    // tab 1 is painted on top there, so hit testing does not follow the painting order.
    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(65, 5));
    ASSERT_EQ(doubled.count(), 1);
    EXPECT_EQ(doubled.at(0).at(0).toInt(), 2);
}

TEST_F(TabFixture, PagesAreAddedInsertedAndRemoved)
{
    QImageTabWidget widget(QImageTabWidget::Bottom, &strip, &before, &next);
    widget.resize(300, 120);
    widget.show();
    QPanel* first = widget.addTab(QStringLiteral("Page0"), QStringLiteral("Contact List"));
    ASSERT_NE(first, nullptr);
    // Page names are unique: a second page with the same name is refused with null.
    EXPECT_EQ(widget.addTab(QStringLiteral("Page0"), QString()), nullptr);
    QPanel* second = widget.addTab(QStringLiteral("Page1"), QString());
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(second->isVisible());
    EXPECT_EQ(first->objectName(), QStringLiteral("Page0"));
    // The bar sits at the bottom; the page fills the rest.
    EXPECT_EQ(widget.tabBar()->geometry().bottom(), 119);
    // The bar takes the lower 20 of 120 rows, which leaves rows 0 to 99 for the page.
    EXPECT_EQ(first->geometry(), QRect(0, 0, 300, 100));

    // Position 99 is past the end and means append, so the page becomes number 2. Its empty label
    // is replaced by the page name.
    QPanel* appended = widget.insertTab(QStringLiteral("Brand"), QString(), 99);
    EXPECT_EQ(widget.indexOf(QStringLiteral("Brand")), 2);
    EXPECT_EQ(widget.tabBar()->tabLabel(2), QStringLiteral("Brand"));
    // Inserting in front shifts the shown page from 0 to 1. The current index has to move along,
    // so that the same page stays visible and the new one stays hidden.
    QPanel* front = widget.insertTab(QStringLiteral("Front"), QString(), 0);
    EXPECT_EQ(widget.pageAt(0), front);
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(front->isVisible());
    EXPECT_EQ(widget.currentIndex(), 1);
    EXPECT_FALSE(appended->isVisible());

    QPointer<QPanel> gone = first;
    EXPECT_TRUE(widget.removePage(first));
    // The page is deleted within removePage() itself, since no events have run in between;
    // pointers to it are invalid from then on.
    EXPECT_TRUE(gone.isNull());
    EXPECT_EQ(widget.count(), 3);
    EXPECT_EQ(widget.tabBar()->count(), 3);
    // The page of the bar's current tab is shown in its place.
    EXPECT_TRUE(widget.pageAt(widget.tabBar()->currentIndex())->isVisible());
    EXPECT_EQ(widget.page(QStringLiteral("Page0")), nullptr);
    EXPECT_FALSE(widget.hasPage(QStringLiteral("Page0")));
    keepShot(render(&widget), QStringLiteral("tab_widget_bottom"));
}

TEST_F(TabFixture, ScrollButtonsAppearWhenTabsDoNotFit)
{
    QImageTabWidget widget(QImageTabWidget::Top, &strip, &before, &next);
    // Six tabs need more than 120 pixels, so the bar offers scrolling.
    widget.resize(120, 80);
    for (int i = 0; i < 6; ++i)
        widget.addTab(QStringLiteral("P%1").arg(i), QString());
    widget.show();
    QAbstractTabBar* bar = widget.tabBar();
    // At the first tab there is nothing to go back to, so just the forward button shows.
    EXPECT_FALSE(bar->beforeButton()->isVisible());
    EXPECT_TRUE(bar->nextButton()->isVisible());
    QTest::mouseClick(bar->nextButton(), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_EQ(bar->firstVisible(), 1);
    EXPECT_TRUE(bar->beforeButton()->isVisible());
    keepShot(render(bar), QStringLiteral("tab_bar_scrolled"));
    QTest::mouseClick(bar->beforeButton(), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_EQ(bar->firstVisible(), 0);
    // A step before the first tab is refused and leaves the position alone.
    EXPECT_FALSE(bar->scrollTabs(-1));
    EXPECT_EQ(bar->firstVisible(), 0);
    // Ten steps from 0 stop at the last tab, 5. The result is false although the bar did move, so
    // it cannot be read as "nothing changed".
    EXPECT_FALSE(bar->scrollTabs(10));
    EXPECT_EQ(bar->firstVisible(), 5);
    // Enough room again: back to the first tab, no buttons.
    widget.resize(600, 80);
    EXPECT_EQ(bar->firstVisible(), 0);
    EXPECT_FALSE(bar->nextButton()->isVisible());
}

TEST_F(TabFixture, KeyboardAndAssistiveToolsSelectTabs)
{
    QImageTabWidget widget(QImageTabWidget::Top, &strip, &before, &next);
    widget.resize(300, 80);
    for (int i = 0; i < 4; ++i)
        widget.addTab(QStringLiteral("P%1").arg(i), QStringLiteral("Tip %1").arg(i));
    widget.show();
    QAbstractTabBar* bar = widget.tabBar();
    // Disabled so that the right arrow has to step over it, from 0 to 2.
    bar->setTabEnabled(1, false);
    QTest::keyClick(bar, Qt::Key_Right);
    EXPECT_EQ(widget.currentIndex(), 2);
    QTest::keyClick(bar, Qt::Key_End);
    EXPECT_EQ(widget.currentIndex(), 3);
    QTest::keyClick(bar, Qt::Key_Home);
    EXPECT_EQ(widget.currentIndex(), 0);
    QTest::keyClick(bar, Qt::Key_Up); // not along a horizontal bar
    EXPECT_EQ(widget.currentIndex(), 0);

    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(bar);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::PageTabList);
    ASSERT_EQ(iface->childCount(), 4);
    QAccessibleInterface* third = iface->child(2);
    EXPECT_EQ(third->role(), QAccessible::PageTab);
    // Screen readers get the tab's label as its name and not the page name, which would be "P2"
    // here.
    EXPECT_EQ(third->text(QAccessible::Name), QStringLiteral("Tip 2"));
    EXPECT_EQ(iface->indexOfChild(third), 2);
    // Pressing through the accessibility interface changes the widget's current page just as a
    // click does.
    third->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(widget.currentIndex(), 2);
    EXPECT_TRUE(third->state().selected);
}

TEST_F(TabFixture, VerticalBarOnTheRightIsMirrored)
{
    // Both widgets share this one strip, so a difference between their bars comes from the drawing
    // and not from the picture.
    QPixmap twoTone = tabStrip(true);
    QImageTabWidget left(QImageTabWidget::Left, &twoTone, &before, &next);
    QImageTabWidget right(QImageTabWidget::Right, &twoTone, &before, &next);
    for (QImageTabWidget* w : {&left, &right})
    {
        w->resize(200, 300);
        w->addTab(QStringLiteral("A"), QString());
        w->addTab(QStringLiteral("B"), QString());
        w->show();
    }
    EXPECT_EQ(left.tabBar()->orientation(), 0);
    EXPECT_EQ(left.tabBar()->objectName(), QStringLiteral("mVerticalTabBar"));
    EXPECT_EQ(left.tabBar()->geometry().left(), 0);
    EXPECT_EQ(right.tabBar()->geometry().right(), 199);
    // Mirrored left to right: the dark half of each picture changes sides.
    const QImage a = render(left.tabBar());
    const QImage b = render(right.tabBar());
    EXPECT_COLOR(pixel(a, 5, 5), frameColor(QAbstractTabBar::ImageFirstCurrent).darker());
    // Mirroring a 40 pixel picture puts its column 34 at column 5, and that column is in the
    // undarkened half.
    EXPECT_COLOR(pixel(b, 5, 5), frameColor(QAbstractTabBar::ImageFirstCurrent));
    keepShot(b, QStringLiteral("tab_bar_vertical_right"));
}

} // namespace
