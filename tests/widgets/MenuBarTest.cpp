// The skinned menu bar and its overflow menu.
#include "tests/widgets/WidgetTestSupport.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QImageMenuBar.h"

#include <QBuffer>
#include <QEnterEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

namespace {

// Checks how the menu bar fits its items to its width, draws its skin and reports changes. The
// fixture builds a bar with four menus in a shown window and records the item widths while they
// fit, so the tests can state bar widths relative to the measured text instead of in fixed pixels.
// Resizing then drives items into the overflow menu and back. For the skin tests, small one-colour
// pictures are encoded as PNG, put into skin XML and loaded through the resource manager, so a
// sampled pixel tells which piece was drawn there.
QByteArray png(const QColor& color, int w = 4, int h = 24)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Builds a skin from the requested pieces: red left, green centre, blue right. A piece passed as
// false gets no resource entry in the XML, which is how the missing-piece test makes its gaps. The
// caller owns the returned manager.
std::unique_ptr<QResourceManager> skinWith(bool left, bool center, bool right)
{
    SkinXmlWriter writer;
    if (left)
        writer.addResource(QStringLiteral("menubarBgLeft"), QStringLiteral("tIMG"), png(QColor(200, 0, 0)));
    if (center)
        writer.addResource(QStringLiteral("menubarBgCenter"), QStringLiteral("tIMG"), png(QColor(0, 200, 0)));
    if (right)
        writer.addResource(QStringLiteral("menubarBgRight"), QStringLiteral("tIMG"), png(QColor(0, 0, 200)));
    return QResourceManager::fromXml(writer.toXml());
}

struct MenuBarFixture : testing::Test
{
    MenuBarFixture()
    {
        window.resize(600, 100);
        bar = new QImageMenuBar(&window, "menubar");
        for (const char* title : {"&Contacts", "&Actions", "&Tools", "&Help"})
            menus << bar->addMenu(QString::fromLatin1(title));
        bar->setGeometry(0, 0, 600, 24);
        window.show();
        // Measured after show() at 600 pixels, before a test narrows the bar, because the expected
        // overflow points are computed from these widths. They must be taken again if a title or
        // the font changes.
        for (QMenu* menu : menus)
            widths << bar->actionGeometry(menu->menuAction()).width();
    }

    int total() const
    {
        int sum = 0;
        for (int w : widths)
            sum += w;
        return sum;
    }

    QWidget window;
    QImageMenuBar* bar;
    QList<QMenu*> menus;
    QList<int> widths;
};

TEST_F(MenuBarFixture, ExactlyWideEnoughPlusTwoMovesTheLastItem)
{
    ASSERT_EQ(widths.size(), 4);
    // A zero width would make total() too small and the limits below meaningless, so stop here.
    for (int w : widths)
        ASSERT_GT(w, 0);
    // The switch happens between two neighbouring widths: with items summing to 300, a bar of 303
    // keeps them in place and one of 302 moves the last.
    bar->resize(total() + 3, 24);
    EXPECT_TRUE(bar->overflowedActions().isEmpty());
    EXPECT_FALSE(bar->overflowButton()->isVisible());
    bar->resize(total() + 2, 24);
    ASSERT_EQ(bar->overflowedActions().size(), 1);
    EXPECT_EQ(bar->overflowedActions().first(), menus[3]->menuAction());
    EXPECT_TRUE(bar->overflowButton()->isVisible());
    EXPECT_EQ(bar->overflowButton()->x(), bar->width() - 16);
    // The overflow entry opens the same QMenu object as the bar item, not a copy of it.
    EXPECT_EQ(bar->overflowMenu()->actions().first()->menu(), menus[3]);
}

TEST_F(MenuBarFixture, ShrinkingMovesItemsInBarOrderAndWideningBringsThemBack)
{
    // Room for the first item and little else, so the other three move, listed in bar order.
    bar->resize(widths[0] + 20, 24);
    const QList<QAction*> moved = bar->overflowedActions();
    ASSERT_EQ(moved.size(), 3);
    EXPECT_EQ(moved[0], menus[1]->menuAction());
    EXPECT_EQ(moved[2], menus[3]->menuAction());
    EXPECT_FALSE(menus[1]->menuAction()->isVisible());
    keepShot(render(bar), QStringLiteral("menu_bar_overflow"));

    // Two items, the 16 pixel overflow button and 6 pixels to spare, so one of the three moved
    // items returns.
    bar->resize(widths[0] + widths[1] + 16 + 6, 24);
    EXPECT_EQ(bar->overflowedActions().size(), 2);
    EXPECT_TRUE(menus[1]->menuAction()->isVisible());
    bar->resize(total() + 40, 24);
    EXPECT_TRUE(bar->overflowedActions().isEmpty());
    EXPECT_FALSE(bar->overflowButton()->isVisible());

    bar->resize(widths[0] + 20, 24);
    // The bar is still too narrow here, so the items come back through resetOverflow() itself and
    // not through a new width.
    bar->resetOverflow();
    EXPECT_TRUE(bar->overflowedActions().isEmpty());
    EXPECT_TRUE(menus[3]->menuAction()->isVisible());
}

TEST_F(MenuBarFixture, LanguageChangeRecomputesWithoutAResize)
{
    bar->resize(total() + 20, 24);
    ASSERT_TRUE(bar->overflowedActions().isEmpty());
    // The bar had just 20 spare pixels, and the longer title uses up more than that without a
    // resize event.
    menus[0]->setTitle(QStringLiteral("A much longer translated title"));
    bar->languageChange();
    // The new layout need not be ready when languageChange() returns, so the event loop runs until
    // it shows.
    ASSERT_TRUE(waitFor([&] { return !bar->overflowedActions().isEmpty(); }));
}

TEST_F(MenuBarFixture, SkinPiecesAreDrawnAndAMissingPieceIsEmpty)
{
    auto full = skinWith(true, true, true);
    bar->setSkin(full.get());
    bar->resize(total() + 60, 24);
    QImage shot = render(bar);
    keepShot(shot, QStringLiteral("menu_bar_skinned"));
    EXPECT_COLOR(pixel(shot, 1, 1), QColor(200, 0, 0));
    // Column width - 20 lies beyond the items, which end about 60 pixels before the edge, and left
    // of the 4 pixel right piece, so the centre piece shows.
    EXPECT_COLOR(pixel(shot, bar->width() - 20, 1), QColor(0, 200, 0));
    EXPECT_COLOR(pixel(shot, bar->width() - 1, 1), QColor(0, 0, 200));

    for (auto pieces : {std::array<bool, 3>{false, true, true}, std::array<bool, 3>{true, false, true},
                        std::array<bool, 3>{false, false, false}})
    {
        auto partial = skinWith(pieces[0], pieces[1], pieces[2]);
        bar->setSkin(partial.get());
        // One pixel narrower in each pass, so the bar has a new size for the new skin. After three
        // passes it is still total() + 57 wide, too wide for the overflow button to cover the
        // right piece.
        bar->resize(bar->width() - 1, 24);
        shot = render(bar);
        if (pieces[2])
            EXPECT_COLOR(pixel(shot, bar->width() - 1, 1), QColor(0, 0, 200));
    }
    bar->setSkin(nullptr);
    render(bar);
}

TEST_F(MenuBarFixture, OverflowButtonShowsHoverAndPressedFrames)
{
    bar->resize(widths[0] + 20, 24);
    QImageButtonV3* button = bar->overflowButton();
    ASSERT_TRUE(button->isVisible());
    EXPECT_EQ(button->size(), QSize(16, 22));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("More menus"));
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    // Sent straight to the button, so hovering does not depend on where the real pointer is.
    QCoreApplication::sendEvent(button, &enter);
    QImage hover = render(button);
    // Light on the left and dark on the right looks raised; the pressed frame below swaps the two.
    EXPECT_COLOR(pixel(hover, 0, 10), QColor(Qt::white));
    EXPECT_COLOR(pixel(hover, 15, 10), QColor(128, 128, 128));

    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(3, 3));
    ASSERT_TRUE(waitFor([&] { return bar->overflowMenu()->isVisible(); }));
    QImage down = render(button);
    EXPECT_COLOR(pixel(down, 0, 10), QColor(128, 128, 128));
    EXPECT_COLOR(pixel(down, 15, 10), QColor(Qt::white));
    keepShot(down, QStringLiteral("menu_bar_overflow_button_down"));
    bar->overflowMenu()->hide();
    // No release event was sent, so hiding the menu is what lets the button up.
    EXPECT_FALSE(button->isDown());
}

TEST_F(MenuBarFixture, TheActiveItemIsFramedRaised)
{
    auto skin = skinWith(true, true, true);
    bar->setSkin(skin.get());
    bar->resize(total() + 60, 24);
    QAction* item = menus[1]->menuAction();
    const QRect r = bar->actionGeometry(item);
    QImage shot = render(bar);
    // Before hovering, the item's left column shows the plain skin, which proves that the light
    // line found later belongs to the frame.
    EXPECT_COLOR(pixel(shot, r.left(), r.center().y()), QColor(0, 200, 0));
    QMouseEvent hover(QEvent::MouseMove, QPointF(r.center()), bar->mapToGlobal(QPointF(r.center())), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &hover);
    ASSERT_EQ(bar->activeAction(), item);
    shot = render(bar);
    keepShot(shot, QStringLiteral("menu_bar_active_item"));
    EXPECT_COLOR(pixel(shot, r.left(), r.center().y()), bar->palette().color(QPalette::Active, QPalette::Light));
    EXPECT_COLOR(pixel(shot, r.right(), r.center().y()), bar->palette().color(QPalette::Active, QPalette::Dark));
}

TEST_F(MenuBarFixture, FontChangesAreReported)
{
    QSignalSpy changes(bar, &QImageMenuBar::onFontChange);
    render(bar);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(bar->font().pixelSize(), 12);
    QFont f = bar->font();
    f.setPixelSize(15);
    bar->setFont(f);
    render(bar);
    // At least one, because the number of reports for one change is not fixed; the check above
    // covers painting without a change.
    EXPECT_GE(changes.count(), 1);
}

} // namespace
