// The skinned frame on the offscreen platform (two screens): layout, painting,
// title buttons, the window menu, moving and resizing by the frame's own rules
// (the offscreen platform has no window manager to hand them to), docking.
#include "tests/frame/FrameTestSupport.h"
#include "velmar/Vemvox-QT/frame/QSkinFormV2.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

using namespace frametest;

namespace {

using Ctrl = QSkinCtrlV2;

class Frame : public ::testing::Test
{
protected:
    void SetUp() override { skin = makeTestSkin(); }

    // A shown form with the test skin.
    std::unique_ptr<QSkinFormV2> makeForm(const QRect& geometry = QRect(100, 100, 300, 200),
                                          QWidget* partner = nullptr)
    {
        auto form = std::make_unique<QSkinFormV2>();
        form->setGeometry(geometry);
        form->setSkin(skin.get(), partner);
        form->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get(), 30000));
        return form;
    }

    static QImage shot(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    std::unique_ptr<QResourceManager> skin;
};

TEST_F(Frame, LaysOutTheTwelvePartsAndTheContent)
{
    auto form = makeForm();
    Ctrl* c = form->skinControl();
    const QRect expected[8] = {QRect(1, 1, 8, 28),    QRect(9, 1, 283, 28),  QRect(292, 1, 8, 28),
                               QRect(296, 29, 4, 166), QRect(292, 195, 8, 4), QRect(9, 195, 283, 4),
                               QRect(1, 195, 8, 4),    QRect(1, 29, 4, 166)};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(c->partRect(i), expected[i]) << "part " << i;
    EXPECT_EQ(c->part(Ctrl::PartTop).mDrawMode, QSkinData::DrawTiled);
    EXPECT_EQ(c->part(Ctrl::PartLeftTop).mDrawMode, QSkinData::DrawFrame);
    // Buttons right to left from the top-right corner, one pixel apart.
    EXPECT_EQ(c->partRect(Ctrl::PartClose), QRect(272, 6, 20, 16));
    EXPECT_EQ(c->partRect(Ctrl::PartMaximize), QRect(251, 6, 20, 16));
    EXPECT_EQ(c->partRect(Ctrl::PartRestore), QRect(251, 6, 20, 16));
    EXPECT_EQ(c->partRect(Ctrl::PartMinimize), QRect(230, 6, 20, 16));
    EXPECT_EQ(form->contentPane()->geometry(), QRect(5, 29, 291, 166));
    // A window of content size + extent shows exactly that content.
    const QSize extent = c->frameExtent();
    EXPECT_EQ(extent, QSize(9, 34));
    form->resize(QSize(240, 320) + extent);
    EXPECT_EQ(form->contentPane()->size(), QSize(240, 320));
}

TEST_F(Frame, AMissingPartIsAnEmptyPartOfSizeZero)
{
    skin = makeTestSkin({Ctrl::PartRight, Ctrl::PartMinimize});
    auto form = makeForm();
    Ctrl* c = form->skinControl();
    EXPECT_EQ(c->partRect(Ctrl::PartRight).width(), 0);
    EXPECT_TRUE(c->partRect(Ctrl::PartMinimize).isEmpty());
    EXPECT_EQ(c->frameExtent(), QSize(5, 34));
    EXPECT_EQ(form->contentPane()->geometry(), QRect(5, 29, 295, 166));
    const QImage image = shot(form.get());
    EXPECT_COLOR(image.pixelColor(150, 10), activeColor(Ctrl::PartTop));
    EXPECT_COLOR(image.pixelColor(2, 100), activeColor(Ctrl::PartLeft));
    // Nothing to hover where the missing button would be.
    hover(form.get(), QPoint(245, 14));
    EXPECT_EQ(c->part(Ctrl::PartMinimize).mState, 0);
}

TEST_F(Frame, ButtonsFollowTheFrameStyleAndFixedFrame)
{
    auto form = makeForm();
    Ctrl* c = form->skinControl();
    c->setFrameStyle(Ctrl::DialogFrame);
    EXPECT_FALSE(c->minimizeButtonShown());
    EXPECT_FALSE(c->maximizeButtonShown());
    EXPECT_TRUE(c->closeButtonShown());
    EXPECT_TRUE(c->partRect(Ctrl::PartMaximize).isEmpty());
    c->setFrameStyle(Ctrl::FixedBorder);
    EXPECT_TRUE(c->minimizeButtonShown() && c->maximizeButtonShown() && c->closeButtonShown());
    c->setFixedFrame(true);
    EXPECT_TRUE(c->partRect(Ctrl::PartMaximize).isEmpty());
    // The minimise button moves up to the close button.
    EXPECT_EQ(c->partRect(Ctrl::PartMinimize).x(), 251);
    c->maximize();
    EXPECT_FALSE(c->isMaximized());
    EXPECT_EQ(form->geometry(), QRect(100, 100, 300, 200));
}

TEST_F(Frame, PaintsThePartsAndShapesTheWindow)
{
    auto form = makeForm();
    Ctrl* c = form->skinControl();
    QImage image = shot(form.get());
    keepShot(image, QStringLiteral("frame_test_skin_active"));
    const struct
    {
        QPoint at;
        int part;
    } probes[] = {{{4, 10}, 0},   {{150, 10}, 1},  {{295, 10}, 2}, {{297, 100}, 3},
                  {{295, 196}, 4}, {{150, 196}, 5}, {{4, 196}, 6},  {{2, 100}, 7}};
    for (const auto& probe : probes)
        EXPECT_COLOR(image.pixelColor(probe.at), activeColor(probe.part)) << "part " << probe.part;
    EXPECT_COLOR(image.pixelColor(282, 14), buttonColor(Ctrl::PartClose, 0));
    EXPECT_COLOR(image.pixelColor(261, 14), buttonColor(Ctrl::PartMaximize, 0));
    EXPECT_COLOR(image.pixelColor(240, 14), buttonColor(Ctrl::PartMinimize, 0));
    // The mask leaves out the black round the pieces: the unused left column,
    // top and bottom rows and the corner's transparent pixel.
    const QRegion mask = form->mask();
    EXPECT_TRUE(mask.contains(QPoint(150, 100)));
    EXPECT_TRUE(mask.contains(QPoint(299, 10)));
    EXPECT_TRUE(mask.contains(QPoint(2, 1)));
    for (const QPoint& out : {QPoint(0, 50), QPoint(150, 0), QPoint(150, 199), QPoint(1, 1)})
        EXPECT_FALSE(mask.contains(out)) << out.x() << "," << out.y();

    // Inactive: frame 3 everywhere (the second frame of a two-frame strip).
    c->setActiveLook(false);
    image = shot(form.get());
    keepShot(image, QStringLiteral("frame_test_skin_inactive"));
    for (const auto& probe : probes)
        EXPECT_COLOR(image.pixelColor(probe.at), inactiveColor(probe.part)) << "part " << probe.part;
    EXPECT_COLOR(image.pixelColor(282, 14), buttonColor(Ctrl::PartClose, 3));
    c->setActiveLook(true);

    // Hover: the button under the pointer draws frame 1, the others frame 0.
    hover(form.get(), QPoint(282, 14));
    EXPECT_EQ(c->part(Ctrl::PartClose).mState, 1);
    image = shot(form.get());
    EXPECT_COLOR(image.pixelColor(282, 14), buttonColor(Ctrl::PartClose, 1));
    hover(form.get(), QPoint(261, 14));
    EXPECT_EQ(c->part(Ctrl::PartClose).mState, 0);
    EXPECT_EQ(c->part(Ctrl::PartMaximize).mState, 1);
    hover(form.get(), QPoint(150, 100));
    for (int i = Ctrl::PartMinimize; i <= Ctrl::PartClose; ++i)
        EXPECT_EQ(c->part(i).mState, 0);
    // Entering the content drops the hover too.
    hover(form.get(), QPoint(240, 14));
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(form->contentPane(), &enter);
    EXPECT_EQ(c->part(Ctrl::PartMinimize).mState, 0);
}

TEST_F(Frame, CaptionWithIconIsCutBeforeTheButtons)
{
    auto form = makeForm();
    QPixmap icon(16, 16);
    icon.fill(QColor(250, 10, 10));
    form->setWindowIcon(QIcon(icon));
    form->setWindowTitle(QStringLiteral("A caption far too long to fit into this title bar WWWWWWWWWWWWWWW"));
    const QImage image = shot(form.get());
    keepShot(image, QStringLiteral("frame_test_skin_caption"));
    // The icon 6 pixels into the title bar, vertically centred.
    EXPECT_COLOR(image.pixelColor(9 + 6 + 8, 1 + 6 + 8), QColor(250, 10, 10));
    auto whiteIn = [&](int x0, int x1) {
        int count = 0;
        for (int y = 3; y < 27; ++y)
            for (int x = x0; x <= x1; ++x)
                count += image.pixelColor(x, y).lightness() > 200 ? 1 : 0;
        return count;
    };
    EXPECT_GT(whiteIn(9 + 6 + 19, 221), 20);
    // Nothing between the cut text and the minimise button.
    EXPECT_EQ(whiteIn(222, 229), 0);
}

TEST_F(Frame, TitleButtonsActOnTheirOwnClick)
{
    auto form = makeForm();
    Ctrl* c = form->skinControl();
    // Maximise into the available area of the window's screen, and back.
    click(form.get(), QPoint(261, 14));
    ASSERT_TRUE(c->isMaximized());
    EXPECT_EQ(form->geometry(), QGuiApplication::primaryScreen()->availableGeometry());
    const QImage image = shot(form.get());
    EXPECT_COLOR(image.pixelColor(c->partRect(Ctrl::PartRestore).center()), buttonColor(Ctrl::PartRestore, 0));
    click(form.get(), c->partRect(Ctrl::PartRestore).center());
    EXPECT_FALSE(c->isMaximized());
    EXPECT_EQ(form->geometry(), QRect(100, 100, 300, 200));

    // A release over a button that did not take the press does nothing, and
    // neither does a press taken away from its button.
    hover(form.get(), QPoint(150, 14));
    sendMouse(form.get(), QEvent::MouseButtonPress, QPoint(150, 14));
    sendMouse(form.get(), QEvent::MouseButtonRelease, QPoint(282, 14), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(form->isVisible());
    hover(form.get(), QPoint(282, 14));
    sendMouse(form.get(), QEvent::MouseButtonPress, QPoint(282, 14));
    sendMouse(form.get(), QEvent::MouseButtonRelease, QPoint(150, 60), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(form->isVisible());

    click(form.get(), QPoint(240, 14));
    EXPECT_TRUE(c->isMinimized());
    EXPECT_TRUE(form->windowState() & Qt::WindowMinimized);
    EXPECT_EQ(c->normalGeometry(), QRect(100, 100, 300, 200));
    form->showNormal();

    QSignalSpy hidden(form.get(), &QSkinFormV2::onHide);
    click(form.get(), QPoint(282, 14));
    EXPECT_FALSE(form->isVisible());
    EXPECT_GE(hidden.count(), 1);
}

TEST_F(Frame, MaximisesOnTheScreenItLiesOn)
{
    auto form = makeForm(QRect(1100, 100, 300, 200));
    Ctrl* c = form->skinControl();
    c->maximize();
    EXPECT_EQ(form->geometry(), QRect(1024, 0, 800, 600));
    // A maximised geometry is never remembered as the one to restore.
    c->saveNormalGeometry(QRect(1024, 0, 800, 600));
    EXPECT_EQ(c->normalGeometry(), QRect(1100, 100, 300, 200));
    c->toggleMaximize();
    EXPECT_EQ(form->geometry(), QRect(1100, 100, 300, 200));
    EXPECT_FALSE(c->normalGeometry().isValid());
}

TEST_F(Frame, DoubleClicksInTheTitleBar)
{
    auto form = makeForm();
    Ctrl* c = form->skinControl();
    sendMouse(form.get(), QEvent::MouseButtonDblClick, QPoint(150, 14));
    EXPECT_TRUE(c->isMaximized());
    sendMouse(form.get(), QEvent::MouseButtonDblClick, QPoint(150, 14));
    EXPECT_FALSE(c->isMaximized());
    EXPECT_EQ(form->geometry(), QRect(100, 100, 300, 200));
    // Not in the content, not for a dialog frame, not for a fixed frame.
    sendMouse(form.get(), QEvent::MouseButtonDblClick, QPoint(150, 100));
    EXPECT_FALSE(c->isMaximized());
    c->setFrameStyle(Ctrl::DialogFrame);
    sendMouse(form.get(), QEvent::MouseButtonDblClick, QPoint(150, 14));
    EXPECT_FALSE(c->isMaximized());
    c->setFrameStyle(Ctrl::Resizable);
    c->setFixedFrame(true);
    sendMouse(form.get(), QEvent::MouseButtonDblClick, QPoint(150, 14));
    EXPECT_FALSE(c->isMaximized());

    // A click on the icon area opens the window menu after a moment; a double
    // click there closes the window instead.
    click(form.get(), QPoint(12, 14));
    EXPECT_TRUE(c->isSystemMenuTimerActive());
    sendMouse(form.get(), QEvent::MouseButtonDblClick, QPoint(12, 14));
    EXPECT_FALSE(c->isSystemMenuTimerActive());
    EXPECT_FALSE(form->isVisible());
    settle(Ctrl::kSystemMenuDelayMs + 100);
    EXPECT_TRUE(c->systemMenu()->isHidden());
}

TEST_F(Frame, WindowMenuOpensFromTheIconAndFollowsTheState)
{
    auto form = makeForm();
    Ctrl* c = form->skinControl();
    click(form.get(), QPoint(12, 14));
    ASSERT_TRUE(waitFor([&] { return c->systemMenu()->isVisible(); }));
    EXPECT_EQ(c->systemMenu()->pos(), form->pos() + QPoint(5, 28));
    c->systemMenu()->hide();
    // A right click on the title bar opens it where the pointer is.
    sendMouse(form.get(), QEvent::MouseButtonPress, QPoint(150, 14), Qt::RightButton, Qt::RightButton);
    ASSERT_TRUE(waitFor([&] { return c->systemMenu()->isVisible(); }));
    EXPECT_EQ(c->systemMenu()->pos(), form->mapToGlobal(QPoint(150, 14)));
    c->systemMenu()->hide();

    // Enabled items per state: restore, move, size, minimise, maximise.
    auto enabled = [&] {
        c->updateSystemMenu();
        std::vector<bool> out;
        for (QAction* a : c->systemMenu()->actions())
            if (!a->isSeparator() && a->data().toInt() != Ctrl::CommandClose)
                out.push_back(a->isEnabled());
        return out;
    };
    EXPECT_EQ(enabled(), (std::vector<bool>{false, true, true, true, true}));
    c->setFixedFrame(true);
    EXPECT_EQ(enabled(), (std::vector<bool>{false, true, true, true, false}));
    c->setFixedFrame(false);
    c->setFrameStyle(Ctrl::DialogFrame);
    EXPECT_EQ(enabled(), (std::vector<bool>{false, true, false, false, false}));
    c->setFrameStyle(Ctrl::Resizable);
    c->maximize();
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, true, false}));
    c->minimize();
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, false, true}));

    // Restore from the menu brings the minimised window back maximised.
    for (QAction* a : c->systemMenu()->actions())
        if (a->data().toInt() == Ctrl::CommandRestore)
            a->trigger();
    settle();
    EXPECT_TRUE(c->isMaximized());
    EXPECT_FALSE(c->isMinimized());
    EXPECT_FALSE(form->windowState() & Qt::WindowMinimized);
}

struct ResizeCase
{
    const char* name;
    QPoint press;
    QPoint delta;
    int mode;
    Qt::CursorShape cursor;
    QRect expected;
};

// Cases are named by their edge in test listings.
void PrintTo(const ResizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameResize : public Frame, public ::testing::WithParamInterface<ResizeCase>
{
};

TEST_P(FrameResize, ResizesByTheDraggedPart)
{
    const ResizeCase& rc = GetParam();
    auto form = makeForm();
    form->setMinimumSize(50, 50);
    Ctrl* c = form->skinControl();
    hover(form.get(), rc.press);
    EXPECT_EQ(c->resizeMode(), rc.mode);
    EXPECT_EQ(form->cursor().shape(), rc.cursor);
    drag(form.get(), rc.press, rc.delta, 2);
    EXPECT_EQ(form->geometry(), rc.expected);
    hover(form.get(), QPoint(60, 60));
    EXPECT_EQ(c->resizeMode(), -1);
    EXPECT_EQ(form->cursor().shape(), Qt::ArrowCursor);
}

// The window starts at (100, 100, 300, 200); the right and bottom edges follow
// the pointer itself, the left and top ones keep the grab offset.
INSTANTIATE_TEST_SUITE_P(
    EachEdgeAndCorner, FrameResize,
    ::testing::Values(
        ResizeCase{"topLeft", {3, 10}, {-20, -30}, 0, Qt::SizeFDiagCursor, QRect(80, 70, 320, 230)},
        ResizeCase{"top", {150, 2}, {0, -30}, 1, Qt::SizeVerCursor, QRect(100, 70, 300, 230)},
        ResizeCase{"topRight", {295, 10}, {20, -30}, 2, Qt::SizeBDiagCursor, QRect(100, 70, 315, 230)},
        ResizeCase{"right", {297, 100}, {20, 0}, 3, Qt::SizeHorCursor, QRect(100, 100, 317, 200)},
        ResizeCase{"bottomRight", {295, 196}, {20, 30}, 4, Qt::SizeFDiagCursor, QRect(100, 100, 315, 226)},
        ResizeCase{"bottom", {150, 196}, {0, 30}, 5, Qt::SizeVerCursor, QRect(100, 100, 300, 226)},
        ResizeCase{"bottomLeft", {4, 196}, {-20, 30}, 6, Qt::SizeBDiagCursor, QRect(80, 100, 320, 226)},
        ResizeCase{"left", {2, 100}, {-20, 0}, 7, Qt::SizeHorCursor, QRect(80, 100, 320, 200)}),
    [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

TEST_F(Frame, ResizingKeepsTheOppositeEdgeAtTheSizeLimits)
{
    auto form = makeForm();
    form->setMinimumSize(250, 150);
    form->setMaximumSize(350, 400);
    drag(form.get(), QPoint(2, 100), QPoint(100, 0));
    EXPECT_EQ(form->geometry(), QRect(150, 100, 250, 200));
    drag(form.get(), QPoint(2, 100), QPoint(-200, 0));
    EXPECT_EQ(form->geometry(), QRect(50, 100, 350, 200));
    drag(form.get(), QPoint(150, 2), QPoint(0, 100));
    EXPECT_EQ(form->geometry(), QRect(50, 150, 350, 150));
}

TEST_F(Frame, OnlyAResizableNormalFrameResizes)
{
    auto form = makeForm();
    Ctrl* c = form->skinControl();
    for (int style : {Ctrl::FixedBorder, Ctrl::DialogFrame})
    {
        c->setFrameStyle(style);
        hover(form.get(), QPoint(297, 100));
        EXPECT_EQ(c->resizeMode(), -1);
        // A press on the border moves the window instead.
        const QPoint before = form->pos();
        drag(form.get(), QPoint(297, 100), QPoint(10, 5));
        EXPECT_EQ(form->pos(), before + QPoint(10, 5));
        EXPECT_EQ(form->size(), QSize(300, 200));
    }
    c->setFrameStyle(Ctrl::Resizable);
    c->maximize();
    hover(form.get(), QPoint(form->width() - 2, 100));
    EXPECT_EQ(c->resizeMode(), -1);
    drag(form.get(), QPoint(150, 14), QPoint(30, 30));
    EXPECT_EQ(form->geometry(), QGuiApplication::primaryScreen()->availableGeometry());
}

TEST_F(Frame, TitleDragMovesTheWindowAndContentPointerResetsTheCursor)
{
    auto form = makeForm();
    Ctrl* c = form->skinControl();
    drag(form.get(), QPoint(150, 14), QPoint(40, 25), 3);
    EXPECT_EQ(form->pos(), QPoint(140, 125));
    // With a modifier held nothing moves.
    hover(form.get(), QPoint(150, 14));
    sendMouse(form.get(), QEvent::MouseButtonPress, QPoint(150, 14));
    const QPoint start = form->mapToGlobal(QPoint(150, 14));
    QMouseEvent shifted(QEvent::MouseMove, QPointF(160, 14), QPointF(start + QPoint(10, 0)), Qt::NoButton,
                        Qt::LeftButton, Qt::ShiftModifier);
    QCoreApplication::sendEvent(form.get(), &shifted);
    sendMouse(form.get(), QEvent::MouseButtonRelease, QPoint(150, 14), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(form->pos(), QPoint(140, 125));

    // The frame hears no moves over the content: a timer leaves the resize
    // cursor once the pointer is inside it.
    hover(form.get(), QPoint(297, 100));
    ASSERT_EQ(c->resizeMode(), Ctrl::PartRight);
    QCursor::setPos(form->mapToGlobal(QPoint(150, 100)));
    EXPECT_TRUE(waitFor([&] { return c->resizeMode() == -1; }));
    EXPECT_EQ(form->cursor().shape(), Qt::ArrowCursor);
}

// --- Docking --------------------------------------------------------------

class Docking : public Frame
{
protected:
    void SetUp() override
    {
        Frame::SetUp();
        partner = makeForm(QRect(400, 100, 200, 300));
    }
    // A title drag of the window by `dx`, `dy`: pressed at (100, 14).
    void pull(QSkinFormV2* w, int dx, int dy)
    {
        const QPoint start = w->mapToGlobal(QPoint(100, 14));
        hover(w, QPoint(100, 14));
        sendMouse(w, QEvent::MouseButtonPress, QPoint(100, 14));
        moveTo(w, start + QPoint(dx, dy));
        sendMouse(w, QEvent::MouseButtonRelease, w->mapFromGlobal(start + QPoint(dx, dy)), Qt::LeftButton,
                  Qt::NoButton);
    }
    std::unique_ptr<QSkinFormV2> partner;
};

TEST_F(Docking, SnapsWithinTwentyFourPixelsOfEitherSide)
{
    // Right edge 25 pixels from the partner's left edge: a move does not dock.
    auto w = makeForm(QRect(176, 150, 200, 200), partner.get());
    Ctrl* c = w->skinControl();
    pull(w.get(), 1, 0);
    EXPECT_EQ(c->dockState(), Ctrl::NotDocked);
    EXPECT_EQ(w->pos(), QPoint(177, 150));
    // 24 pixels: it docks to the partner's left side, top unchanged.
    pull(w.get(), 1, 0);
    EXPECT_EQ(c->dockState(), Ctrl::DockedLeft);
    EXPECT_EQ(w->geometry(), QRect(200, 150, 200, 200));

    auto right = makeForm(QRect(623, 120, 150, 150), partner.get());
    pull(right.get(), -1, 0);
    EXPECT_EQ(right->skinControl()->dockState(), Ctrl::DockedRight);
    EXPECT_EQ(right->pos(), QPoint(600, 120));

    // No vertical overlap: no snapping.
    auto below = makeForm(QRect(177, 420, 200, 100), partner.get());
    pull(below.get(), 1, 0);
    EXPECT_EQ(below->skinControl()->dockState(), Ctrl::NotDocked);
}

TEST_F(Docking, ADockedWindowFollowsAndUndocksWithAJump)
{
    auto w = makeForm(QRect(200, 150, 200, 200), partner.get());
    Ctrl* c = w->skinControl();
    c->detectDocking();
    ASSERT_EQ(c->dockState(), Ctrl::DockedLeft);

    // Pulled 25 pixels sideways it stays, following the pointer vertically only.
    pull(w.get(), 25, 10);
    EXPECT_EQ(c->dockState(), Ctrl::DockedLeft);
    EXPECT_EQ(w->pos(), QPoint(200, 160));
    // 26 pixels: it jumps 26 pixels and undocks.
    pull(w.get(), 26, 0);
    EXPECT_EQ(c->dockState(), Ctrl::NotDocked);
    EXPECT_EQ(w->pos(), QPoint(226, 160));

    // The partner's moves carry the docked window along.
    w->move(200, 160);
    c->detectDocking();
    ASSERT_EQ(c->dockState(), Ctrl::DockedLeft);
    partner->move(450, 120);
    EXPECT_EQ(w->pos(), QPoint(250, 180));
    // Pulled away to the left it jumps clear of the partner.
    pull(w.get(), -26, 0);
    EXPECT_EQ(w->pos(), QPoint(450 - 200 - 26, 180));
    EXPECT_EQ(c->dockState(), Ctrl::NotDocked);
    partner->move(400, 100);
    EXPECT_EQ(w->pos(), QPoint(224, 180));
}

TEST_F(Docking, AResizeOfEitherWindowUndocks)
{
    auto w = makeForm(QRect(600, 100, 200, 200), partner.get());
    Ctrl* c = w->skinControl();
    c->detectDocking();
    ASSERT_EQ(c->dockState(), Ctrl::DockedRight);
    partner->resize(220, 300);
    EXPECT_EQ(c->dockState(), Ctrl::NotDocked);
    w->move(620, 100);
    c->detectDocking();
    ASSERT_EQ(c->dockState(), Ctrl::DockedRight);
    w->resize(210, 200);
    EXPECT_EQ(c->dockState(), Ctrl::NotDocked);
}

TEST_F(Docking, AHiddenWindowShownAgainDocksWhenItTouchesThePartner)
{
    auto w = makeForm(QRect(200, 150, 200, 200), partner.get());
    w->hide();
    EXPECT_EQ(w->skinControl()->dockState(), Ctrl::NotDocked);
    w->activateWindow();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->skinControl()->dockState(), Ctrl::DockedLeft);
    // A partner that goes away leaves the window undocked.
    partner.reset();
    EXPECT_EQ(w->skinControl()->dockState(), Ctrl::NotDocked);
    EXPECT_EQ(w->skinControl()->dockPartner(), nullptr);
}

// --- The dialogs' frame -----------------------------------------------------

TEST_F(Frame, ADialogGetsItsFrameThroughTheEventFilter)
{
    QDialog dialog;
    auto* label = new QLabel(QStringLiteral("Hello"), &dialog);
    label->move(10, 12);
    auto* panel = new QPanel(&dialog, "content");
    Ctrl ctrl(&dialog, panel, skin.get(), Ctrl::DialogFrame);
    EXPECT_EQ(label->parentWidget(), panel);
    EXPECT_EQ(label->pos(), QPoint(10, 12));
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    dialog.setGeometry(QRect(QPoint(200, 200), QSize(160, 90) + ctrl.frameExtent()));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, 30000));
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(panel->size(), QSize(160, 90));
    const QImage image = shot(&dialog);
    keepShot(image, QStringLiteral("frame_test_dialog"));
    EXPECT_COLOR(image.pixelColor(80, 10), activeColor(Ctrl::PartTop));
    EXPECT_TRUE(ctrl.partRect(Ctrl::PartMinimize).isEmpty());
    // No resizing by the border; a title drag moves it.
    hover(&dialog, QPoint(dialog.width() - 2, 60));
    EXPECT_EQ(ctrl.resizeMode(), -1);
    drag(&dialog, QPoint(60, 14), QPoint(-30, 20));
    EXPECT_EQ(dialog.pos(), QPoint(170, 220));
    // The close button closes it.
    click(&dialog, ctrl.partRect(Ctrl::PartClose).center());
    EXPECT_FALSE(dialog.isVisible());
}

} // namespace
