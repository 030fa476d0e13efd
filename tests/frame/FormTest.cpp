// The skinned window base on the offscreen platform (two screens, 1024 x 768
// and 800 x 600 side by side): keeping on the desktop, the move signal, window
// states from outside, bringing to the front, the tray-icon close.
#include "tests/frame/FrameTestSupport.h"
#include "velmar/Vemvox-QT/frame/QSkinFormV2.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/tray/QTrayIcon.h"

#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

using namespace frametest;

namespace {

using Ctrl = QSkinCtrlV2;

// Records the order of the events the main window relies on.
class RecordingForm : public QSkinFormV2
{
public:
    // Events in the order they were recorded; tests compare it as a whole or by position.
    QStringList log;
    int translations = 0;
    void languageChange() override { ++translations; }

protected:
    void hideEvent(QHideEvent* e) override
    {
        // Logged before the base class runs, so this entry precedes whatever the base handler sets
        // off.
        log << QStringLiteral("hide");
        QSkinFormV2::hideEvent(e);
    }
    void closeEvent(QCloseEvent* e) override
    {
        // The base class runs first, so a hide it causes is logged ahead of "close". Swapping
        // these two lines could change the sequences the tests expect.
        QSkinFormV2::closeEvent(e);
        log << QStringLiteral("close");
    }
    void changeEvent(QEvent* e) override
    {
        // Qt has already updated windowState() when this event arrives, so the test sees the new
        // state. Leaving the minimised state is not logged.
        if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized))
            log << QStringLiteral("minimized");
        QSkinFormV2::changeEvent(e);
    }
};

class Form : public ::testing::Test
{
protected:
    // Every test starts from a shown window at (100, 100) sized 300 x 200, which is the geometry
    // later expected after a restore. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        skin = makeTestSkin();
        form = std::make_unique<RecordingForm>();
        form->setGeometry(100, 100, 300, 200);
        form->setSkin(skin.get());
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), 30000));
    }
    // Declared before the form, so it is destroyed after it: the form is given only a raw pointer
    // to the skin.
    std::unique_ptr<QResourceManager> skin;
    std::unique_ptr<RecordingForm> form;
};

TEST_F(Form, StaysOnTheDesktop)
{
    // The desktop is (0, 0) to (1823, 767).
    EXPECT_EQ(QSkinFormV2::desktopBounds(), QRect(0, 0, 1824, 768));
    // Pairs on both sides of each limit. At x = -299 one column of the 300 pixel wide window is
    // still on the desktop, at -300 none is. The top is stricter: at most 20 rows may go above it.
    struct
    {
        QPoint to;
        bool allowed;
    } cases[] = {{{100, -20}, true},  {{100, -21}, false}, {{-299, 100}, true}, {{-300, 100}, false},
                 {{1823, 100}, true}, {{1824, 100}, false}, {{100, 767}, true}, {{100, 768}, false}};
    for (const auto& c : cases)
    {
        // Calls QWidget's move by name, so the limit has to hold without the form's own move.
        // Starting again from (100, 100) keeps the cases independent and gives the place a refused
        // move returns to; it is undone, not clamped.
        form->QWidget::move(100, 100);
        form->QWidget::move(c.to);
        EXPECT_EQ(form->pos(), c.allowed ? c.to : QPoint(100, 100)) << c.to.x() << "," << c.to.y();
    }
    // Too wide or too high for all screens: cut to the desktop.
    form->resize(2000, 200);
    // 1824 is both screen widths together, 1024 + 800; the height limit below is the taller
    // screen's 768.
    EXPECT_EQ(form->size(), QSize(1824, 200));
    form->resize(300, 900);
    EXPECT_EQ(form->size(), QSize(300, 768));
}

TEST_F(Form, ReportsEveryMoveOnce)
{
    // The signal carries the old position first, then the new one.
    QSignalSpy moves(form.get(), &QSkinFormV2::windowMoveSignal);
    form->move(130, 140);
    ASSERT_EQ(moves.count(), 1);
    EXPECT_EQ(moves.at(0).at(0).toPoint(), QPoint(100, 100));
    EXPECT_EQ(moves.at(0).at(1).toPoint(), QPoint(130, 140));
    // Also a move through QWidget, and a hidden window's move.
    static_cast<QWidget*>(form.get())->move(150, 160);
    ASSERT_EQ(moves.count(), 2);
    EXPECT_EQ(moves.at(1).at(1).toPoint(), QPoint(150, 160));
    form->hide();
    form->move(170, 180);
    ASSERT_EQ(moves.count(), 3);
    EXPECT_EQ(moves.at(2).at(0).toPoint(), QPoint(150, 160));
    form->show();
    // Qt holds back the move event of a hidden widget until it is shown. The move was already
    // reported while hidden, so that late event must not count again.
    EXPECT_EQ(moves.count(), 3);
    // A move undone to keep the window on the desktop is no move.
    form->move(170, -100);
    EXPECT_EQ(moves.count(), 3);
    EXPECT_EQ(form->pos(), QPoint(170, 180));
}

TEST_F(Form, ComesBackMaximisedFromTheTaskBar)
{
    Ctrl* c = form->skinControl();
    c->maximize();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(form->geometry(), area);
    // Minimised from outside (the desktop's task bar), then restored from it.
    form->setWindowState(form->windowState() | Qt::WindowMinimized);
    EXPECT_TRUE(c->isMinimized());
    // Minimised and maximised are independent states: minimising must not clear the other, or the
    // window would come back at its normal size.
    EXPECT_TRUE(c->isMaximized());
    form->setWindowState(form->windowState() & ~Qt::WindowMinimized);
    EXPECT_FALSE(c->isMinimized());
    EXPECT_TRUE(c->isMaximized());
    EXPECT_EQ(form->geometry(), area);
    c->restore();
    EXPECT_EQ(form->geometry(), QRect(100, 100, 300, 200));

    // Maximised by the window manager: the frame takes it over and remembers
    // where the window was.
    form->setWindowState(Qt::WindowMaximized);
    ASSERT_TRUE(waitFor([&] { return c->isMaximized(); }));
    // The frame keeps maximised as a state of its own and clears Qt's flag, while the geometry
    // still fills the available area.
    EXPECT_FALSE(form->windowState() & Qt::WindowMaximized);
    EXPECT_EQ(form->geometry(), area);
    c->restore();
    EXPECT_EQ(form->geometry(), QRect(100, 100, 300, 200));
}

TEST_F(Form, ActivateWindowBringsItBackFromAnyState)
{
    Ctrl* c = form->skinControl();
    // Closed by its close button: shown again.
    click(form.get(), c->partRect(Ctrl::PartClose).center());
    ASSERT_FALSE(form->isVisible());
    form->activateWindow();
    EXPECT_TRUE(form->isVisible());
    // Activation may arrive through later events, so it is polled, whereas visibility is checked
    // at once.
    EXPECT_TRUE(waitFor([&] { return form->isActiveWindow(); }));

    // Minimised: restored and active.
    c->minimize();
    ASSERT_TRUE(form->windowState() & Qt::WindowMinimized);
    form->activateWindow();
    EXPECT_FALSE(form->windowState() & Qt::WindowMinimized);
    EXPECT_FALSE(c->isMinimized());
    EXPECT_EQ(form->geometry(), QRect(100, 100, 300, 200));
}

TEST_F(Form, CloseButtonMinimisesFirstWhenTheFormHasATrayIcon)
{
    Ctrl* c = form->skinControl();
    click(form.get(), c->partRect(Ctrl::PartClose).center());
    // Without a tray icon the close button leads to these three events and no minimising.
    EXPECT_EQ(form->log, (QStringList{QStringLiteral("hide"), QStringLiteral("close"), QStringLiteral("hide")}));
    EXPECT_FALSE(c->isMinimized());

    // Drops the first click's entries so that the positions below refer to the second click alone.
    form->log.clear();
    form->activateWindow();
    auto* tray = new QTrayIcon(form.get(), "tray");
    EXPECT_EQ(form->trayIconCount(), 1);
    click(form.get(), c->partRect(Ctrl::PartClose).center());
    // (Minimising also hides the window for the toolkit: a spontaneous hide.)
    ASSERT_GE(form->log.size(), 4);
    EXPECT_LT(form->log.indexOf(QStringLiteral("minimized")), form->log.indexOf(QStringLiteral("close")));
    // The last three entries match the case without a tray icon; minimising only adds entries
    // before them.
    EXPECT_EQ(form->log.mid(form->log.size() - 3),
              (QStringList{QStringLiteral("hide"), QStringLiteral("close"), QStringLiteral("hide")}));
    EXPECT_TRUE(c->isMinimized());
    delete tray;
    EXPECT_EQ(form->trayIconCount(), 0);
    // Brought back restored.
    form->activateWindow();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->windowState() & Qt::WindowMinimized);
}

TEST_F(Form, ANewSkinKeepsTheWindowState)
{
    Ctrl* first = form->skinControl();
    first->maximize();
    auto other = makeTestSkin({Ctrl::PartLeft});
    form->setSkin(other.get());
    Ctrl* second = form->skinControl();
    // Setting a skin gives the form a new controller, so a pointer fetched earlier must be fetched
    // again.
    ASSERT_NE(second, first);
    EXPECT_TRUE(second->isMaximized());
    // The restore geometry has to pass to the new controller too; otherwise restore() would have
    // no normal size to return to.
    EXPECT_EQ(second->normalGeometry(), QRect(100, 100, 300, 200));
    EXPECT_EQ(Ctrl::controllerOf(form.get()), second);
    // The second skin was built without a left part, so a width of 0 proves that it is the one in
    // use.
    EXPECT_EQ(second->partRect(Ctrl::PartLeft).width(), 0);
    second->restore();
    EXPECT_EQ(form->geometry(), QRect(100, 100, 300, 200));
    // The second skin is local and is destroyed at the end of this test, before the fixture's
    // form. Putting the first one back keeps the form from holding a pointer to a destroyed skin.
    form->setSkin(skin.get());
}

TEST_F(Form, ALanguageChangeRetranslates)
{
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers at once and does not take ownership, so the event can live on the stack
    // and the count can be checked right after.
    QCoreApplication::sendEvent(form.get(), &change);
    EXPECT_EQ(form->translations, 1);
}

TEST_F(Form, BackgroundsGoToTheContentPane)
{
    form->setPaletteBackgroundColor(QColor(10, 200, 30));
    EXPECT_EQ(form->contentPane()->palette().color(QPalette::Window), QColor(10, 200, 30));
    const QImage image = form->grab().toImage();
    // This point lies in the content pane, the next one in the title bar, which has to keep the
    // skin's colour.
    EXPECT_COLOR(image.pixelColor(150, 100), QColor(10, 200, 30));
    EXPECT_COLOR(image.pixelColor(150, 10), activeColor(Ctrl::PartTop));
    EXPECT_EQ(form->contentPane()->objectName(), QStringLiteral("QSkinFormV2::mContentPane"));
}

TEST_F(Form, ActivationChangesAreReportedAndDrawn)
{
    QSignalSpy changes(form.get(), &QSkinFormV2::onWindowActivationChange);
    QWidget other;
    other.setGeometry(600, 300, 100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(waitFor([&] { return !form->isActiveWindow(); }));
    ASSERT_TRUE(waitFor([&] { return changes.count() >= 1; }));
    // The argument is the state before the change: true when the window has just lost activation,
    // false when it has just gained it.
    EXPECT_TRUE(changes.last().at(0).toBool());
    // The part's enabled flag follows activation and selects the inactive look.
    EXPECT_FALSE(form->skinControl()->part(Ctrl::PartTop).mEnabled);
    form->activateWindow();
    ASSERT_TRUE(waitFor([&] { return form->isActiveWindow(); }));
    EXPECT_FALSE(changes.last().at(0).toBool());
    EXPECT_TRUE(form->skinControl()->part(Ctrl::PartTop).mEnabled);
}

} // namespace
