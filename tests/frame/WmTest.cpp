// The frame on a real desktop (Xvfb, 1024 x 768, with openbox): moves and
// resizes handed to the window manager, maximising into the work area beside a
// panel, coming back from the task bar, the window manager's close, docking to
// a partner that the window manager moves, pop-ups stacking and expiring. The
// pointer is driven through XTest.
#include "tests/frame/FrameTestSupport.h"
#include "tests/frame/X11Desktop.h"
#include "velmar/Vemvox-QT/frame/QAutoCloseForm.h"
#include "velmar/Vemvox-QT/frame/QSkinFormV2.h"
#include "velmar/Vemvox-QT/shell/QTimerNotifyThread.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"

#include <QApplication>
#include <QBackingStore>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <X11/Xlib.h>

extern frametest::X11Desktop* gDesktop;

using namespace frametest;

namespace {

using Ctrl = QSkinCtrlV2;

std::string text(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x"
           + std::to_string(r.height());
}

// Where the X server shows a window. Qt's own idea of a top-level window's
// place can stay at the frame-relative 0,0 of a configure notice that raced the
// window manager's reparenting, though the window stands where it was asked.
QPoint onScreen(QWidget* w)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->display())
        return w->pos();
    Display* display = x11->display();
    int x = 0;
    int y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(display, static_cast<::Window>(w->winId()), DefaultRootWindow(display), 0, 0, &x, &y,
                               &child))
        return w->pos();
    return QPoint(x, y);
}

// The hand on the pointer: every step is let through to the application.
void point(const QPoint& global)
{
    gDesktop->movePointer(global);
    settle(40);
}
void press()
{
    gDesktop->press();
    settle(40);
}
void release()
{
    gDesktop->release();
    settle(40);
}
void clickAt(const QPoint& global)
{
    point(global + QPoint(1, 1));
    point(global);
    press();
    release();
}
void doubleClickAt(const QPoint& global)
{
    point(global + QPoint(1, 1));
    point(global);
    gDesktop->press();
    gDesktop->release();
    gDesktop->press();
    gDesktop->release();
    settle(100);
}
int sign(int v)
{
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}
// The first movement of a drag: one pixel, as a hand's would be. Where the
// window manager takes the drag over, it carries on from there.
QPoint firstStep(const QPoint& delta)
{
    return QPoint(sign(delta.x()), sign(delta.y()));
}
// With `handedOver`, the drag goes on once the window manager has it (its grab
// takes the moves after that).
void dragBy(const QPoint& from, const QPoint& delta, int steps = 4, const Ctrl* handedOver = nullptr)
{
    point(from + QPoint(1, 1));
    point(from);
    press();
    point(from + firstStep(delta));
    if (handedOver)
    {
        EXPECT_TRUE(waitFor([&] { return handedOver->isSystemDragActive(); }, 10000));
        settle(200);
    }
    for (int i = 1; i <= steps; ++i)
        point(from + delta * i / steps);
    release();
}

class RecordingForm : public QSkinFormV2
{
public:
    QStringList log;

protected:
    void hideEvent(QHideEvent* e) override
    {
        log << QStringLiteral("hide");
        QSkinFormV2::hideEvent(e);
    }
    void closeEvent(QCloseEvent* e) override
    {
        QSkinFormV2::closeEvent(e);
        log << QStringLiteral("close");
    }
};

class Wm : public ::testing::Test
{
protected:
    void SetUp() override { skin = makeTestSkin(); }
    void TearDown() override
    {
        // Leave the pointer where no test window will be.
        point(QPoint(1000, 20));
    }

    template <typename Form = QSkinFormV2>
    std::unique_ptr<Form> makeForm(const QRect& geometry, QWidget* partner = nullptr)
    {
        auto form = std::make_unique<Form>();
        form->setGeometry(geometry);
        form->setMinimumSize(50, 50);
        form->setSkin(skin.get(), partner);
        form->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get(), 30000));
        EXPECT_TRUE(waitFor([&] { return form->geometry() == geometry; }, 10000)) << text(form->geometry());
        settle(100);
        return form;
    }

    static QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    std::unique_ptr<QResourceManager> skin;
};

TEST_F(Wm, MovesByTheTitleBar)
{
    auto form = makeForm(QRect(100, 100, 300, 200));
    dragBy(form->mapToGlobal(QPoint(150, 14)), QPoint(120, 80), 4, form->skinControl());
    EXPECT_TRUE(waitFor([&] { return form->pos() == QPoint(219, 179); }, 10000)) << text(form->geometry());
    EXPECT_EQ(form->size(), QSize(300, 200));
}

struct WmResizeCase
{
    const char* name;
    QPoint press;
    QPoint delta;
    QRect expected;
};

// Cases are named by their edge in test listings.
void PrintTo(const WmResizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class WmResize : public Wm, public ::testing::WithParamInterface<WmResizeCase>
{
};

TEST_P(WmResize, ResizesByEachEdgeAndCorner)
{
    const WmResizeCase& rc = GetParam();
    auto form = makeForm(QRect(100, 100, 300, 200));
    dragBy(form->mapToGlobal(rc.press), rc.delta, 4, form->skinControl());
    EXPECT_TRUE(waitFor([&] { return form->geometry() == rc.expected; }, 10000)) << text(form->geometry());
    // The frame and the content follow the new size.
    EXPECT_EQ(form->skinControl()->partRect(Ctrl::PartRight).right(), rc.expected.width() - 1);
    const QSize content = rc.expected.size() - form->skinControl()->frameExtent();
    EXPECT_EQ(form->contentPane()->size(), content.expandedTo(QSize(0, 0)));
}

INSTANTIATE_TEST_SUITE_P(
    ByTheWindowManager, WmResize,
    // The window manager moves the dragged edges with the pointer from its
    // first movement on (one pixel in).
    ::testing::Values(WmResizeCase{"topLeft", {3, 10}, {-20, -30}, QRect(81, 71, 319, 229)},
                      WmResizeCase{"top", {150, 2}, {0, -30}, QRect(100, 71, 300, 229)},
                      WmResizeCase{"topRight", {295, 10}, {20, -30}, QRect(100, 71, 319, 229)},
                      WmResizeCase{"right", {297, 100}, {20, 0}, QRect(100, 100, 319, 200)},
                      WmResizeCase{"bottomRight", {295, 196}, {20, 30}, QRect(100, 100, 319, 229)},
                      WmResizeCase{"bottom", {150, 196}, {0, 30}, QRect(100, 100, 300, 229)},
                      WmResizeCase{"bottomLeft", {4, 196}, {-20, 30}, QRect(81, 100, 319, 229)},
                      WmResizeCase{"left", {2, 100}, {-20, 0}, QRect(81, 100, 319, 200)},
                      // Below the minimum width the right edge stays.
                      WmResizeCase{"leftPastTheMinimum", {2, 100}, {280, 0}, QRect(350, 100, 50, 200)}),
    [](const ::testing::TestParamInfo<WmResizeCase>& info) { return std::string(info.param.name); });

TEST_F(Wm, MaximisesBesideThePanelAndRestores)
{
    const unsigned long panel = gDesktop->addBottomPanel(40);
    ASSERT_TRUE(waitFor([] { return available() == QRect(0, 0, 1024, 728); }, 10000)) << text(available());
    auto form = makeForm(QRect(100, 100, 300, 200));
    Ctrl* c = form->skinControl();
    clickAt(form->mapToGlobal(c->partRect(Ctrl::PartMaximize).center()));
    ASSERT_TRUE(waitFor([&] { return form->geometry() == QRect(0, 0, 1024, 728); }, 10000))
        << text(form->geometry());
    EXPECT_TRUE(c->isMaximized());
    // The panel goes: the maximised window takes the space.
    gDesktop->removePanel(panel);
    EXPECT_TRUE(waitFor([&] { return form->geometry() == QRect(0, 0, 1024, 768); }, 10000))
        << text(form->geometry());
    clickAt(form->mapToGlobal(c->partRect(Ctrl::PartRestore).center()));
    EXPECT_TRUE(waitFor([&] { return form->geometry() == QRect(100, 100, 300, 200); }, 10000))
        << text(form->geometry());
    EXPECT_FALSE(c->isMaximized());
    // A double click in the title bar maximises, another restores.
    doubleClickAt(form->mapToGlobal(QPoint(150, 14)));
    EXPECT_TRUE(waitFor([&] { return form->geometry() == available(); }, 10000)) << text(form->geometry());
    doubleClickAt(form->mapToGlobal(QPoint(150, 14)));
    EXPECT_TRUE(waitFor([&] { return form->geometry() == QRect(100, 100, 300, 200); }, 10000))
        << text(form->geometry());
}

TEST_F(Wm, ComesBackMaximisedFromTheTaskBar)
{
    auto form = makeForm(QRect(100, 100, 300, 200));
    Ctrl* c = form->skinControl();
    c->maximize();
    ASSERT_TRUE(waitFor([&] { return form->geometry() == available(); }, 10000)) << text(form->geometry());
    settle(100);
    clickAt(form->mapToGlobal(c->partRect(Ctrl::PartMinimize).center()));
    ASSERT_TRUE(waitFor([&] { return bool(form->windowState() & Qt::WindowMinimized); }, 10000));
    EXPECT_TRUE(c->isMinimized());
    gDesktop->requestActivation(form->winId());
    ASSERT_TRUE(waitFor([&] { return !(form->windowState() & Qt::WindowMinimized); }, 10000));
    EXPECT_TRUE(waitFor([&] { return form->geometry() == available(); }, 10000)) << text(form->geometry());
    EXPECT_TRUE(c->isMaximized());
    EXPECT_FALSE(c->isMinimized());
}

// A minimised window holds no picture of its frame and none of its pixels to
// draw into; restored, it looks as it did, on the screen too, shape included.
TEST_F(Wm, AMinimisedWindowDropsItsFramePictureAndDrawsItAgain)
{
    auto form = makeForm(QRect(100, 100, 300, 200));
    Ctrl* c = form->skinControl();
    ASSERT_FALSE(c->frameBuffer().isNull());
    settle(100);
    const QImage before = form->grab().toImage();
    const QImage onScreen = form->screen()->grabWindow(form->winId()).toImage();
    const QRegion shape = form->mask();
    ASSERT_EQ(form->backingStore()->size(), form->size());
    c->minimize();
    ASSERT_TRUE(waitFor([&] { return !form->windowHandle()->isExposed(); }, 10000));
    EXPECT_TRUE(c->frameBuffer().isNull());
    EXPECT_TRUE(form->backingStore()->size().isEmpty()) << "the window's pixels are kept while it is put away";
    gDesktop->requestActivation(form->winId());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), 10000));
    EXPECT_TRUE(waitFor([&] { return !c->frameBuffer().isNull(); }, 10000));
    EXPECT_TRUE(waitFor([&] { return form->backingStore()->size() == form->size(); }, 10000));
    settle(100);
    EXPECT_EQ(form->grab().toImage(), before);
    EXPECT_EQ(form->screen()->grabWindow(form->winId()).toImage(), onScreen);
    EXPECT_EQ(form->mask(), shape);
}

TEST_F(Wm, TheWindowManagersCloseHidesTheWindowFirst)
{
    auto form = makeForm<RecordingForm>(QRect(100, 100, 300, 200));
    gDesktop->requestClose(form->winId());
    ASSERT_TRUE(waitFor([&] { return !form->isVisible(); }, 10000));
    ASSERT_GE(form->log.size(), 2);
    EXPECT_EQ(form->log.mid(0, 2), (QStringList{QStringLiteral("hide"), QStringLiteral("close")}));
}

TEST_F(Wm, DocksToItsPartnerAndFollowsTheWindowManagersMove)
{
    auto partner = makeForm(QRect(500, 150, 200, 300));
    // 24 pixels left of the partner.
    auto window = makeForm(QRect(277, 170, 200, 200), partner.get());
    Ctrl* c = window->skinControl();
    dragBy(window->mapToGlobal(QPoint(100, 14)), QPoint(5, 0), 5);
    EXPECT_EQ(c->dockState(), Ctrl::DockedLeft);
    EXPECT_TRUE(waitFor([&] { return window->pos() == QPoint(300, 170); }, 10000)) << text(window->geometry());
    // The partner is moved by the window manager; the docked window comes along.
    dragBy(partner->mapToGlobal(QPoint(100, 14)), QPoint(60, 40), 4, partner->skinControl());
    EXPECT_TRUE(waitFor([&] { return partner->pos() == QPoint(559, 189); }, 10000)) << text(partner->geometry());
    EXPECT_TRUE(waitFor([&] { return window->pos() == QPoint(359, 209); }, 10000)) << text(window->geometry());
    EXPECT_EQ(c->dockState(), Ctrl::DockedLeft);
}

TEST_F(Wm, PopUpsStackAndExpire)
{
    createTimerNotifyThread();
    QPixmap background(180, 120);
    background.fill(QColor(240, 245, 250));
    QPixmap strip(56, 14);
    strip.fill(Qt::red);
    auto open = [&](const char* key, int life, int style) {
        auto* form = new QAutoCloseForm(key, &background, &strip, Qt::white, life, style, nullptr, key);
        form->showNotification();
        return form;
    };
    const QRect area = available();
    QAutoCloseForm* a = open("a", 0, 0);
    // b's time is made up once it is placed (below): on a busy machine any life
    // time could end before the window manager has placed it.
    QAutoCloseForm* b = open("b", 0, QAutoCloseForm::Fade);
    QPointer<QAutoCloseForm> watchB(b);
    QAutoCloseForm* c = open("c", 0, 0);
    for (QAutoCloseForm* f : {a, b, c})
        ASSERT_TRUE(QTest::qWaitForWindowExposed(f, 30000));
    EXPECT_TRUE(waitFor([&] { return onScreen(c) == QPoint(area.right() - 180, area.bottom() - 363); }, 10000))
        << text(c->geometry());
    // The window manager places each on its own time.
    EXPECT_TRUE(waitFor([&] { return onScreen(a) == QPoint(area.right() - 180, area.bottom() - 121); }, 10000))
        << text(a->geometry());
    ASSERT_FALSE(watchB.isNull()) << "b went before it was placed";
    EXPECT_TRUE(waitFor([&] { return onScreen(b) == QPoint(area.right() - 180, area.bottom() - 242); }, 10000))
        << text(b->geometry());
    // b's time is up: it fades, goes, and c comes down into its place.
    ASSERT_TRUE(QMetaObject::invokeMethod(b, "onStartClosingTimer"));
    EXPECT_TRUE(b->isClosing());
    ASSERT_TRUE(waitFor([&] { return watchB.isNull(); }, 10000));
    EXPECT_TRUE(waitFor([&] { return onScreen(c) == QPoint(area.right() - 180, area.bottom() - 242); }, 10000))
        << text(c->geometry());

    // The pointer resting on a pop-up holds it open.
    // (A life time long enough for the pointer to get there on a busy machine.)
    QAutoCloseForm* d = open("d", 1500, 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d, 30000));
    point(d->mapToGlobal(QPoint(60, 60)));
    ASSERT_TRUE(waitFor([&] { return !d->isMouseOutside(); }, 10000));
    settle(1500 + QAutoCloseForm::kRetryMs + 200);
    EXPECT_FALSE(d->isClosing());
    point(QPoint(20, 20));
    QPointer<QAutoCloseForm> watchD(d);
    EXPECT_TRUE(waitFor([&] { return watchD.isNull(); }, 10000));
    QAutoCloseForm::closeAll();
    settle(50);
    destroyTimerNotifyThread();
}

} // namespace
