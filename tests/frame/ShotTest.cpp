// Screenshots of skinned windows drawn from the default skin the build makes,
// on a real desktop (Xvfb with openbox), at 100 % and at 200 % (one program,
// run once per scale; each case checks that it runs at its own): an active main window with its icon and caption and an
// inactive conversation window docked to it. The pictures are kept for a person
// to look at and probed for the frame's parts, its shaped corners and its looks.
#include "tests/frame/FrameTestSupport.h"
#include "tests/frame/X11Desktop.h"
#include "velmar/Vemvox-QT/frame/QAutoCloseForm.h"
#include "velmar/Vemvox-QT/frame/QSkinFormV2.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

extern frametest::X11Desktop* gDesktop;

using namespace frametest;

namespace {

using Ctrl = QSkinCtrlV2;

bool bluish(const QColor& c)
{
    return c.blue() > c.red() + 60 && c.blue() > 120;
}
bool greyish(const QColor& c)
{
    return std::abs(c.red() - c.blue()) < 45 && std::abs(c.green() - c.blue()) < 45 && c.blue() > 100;
}

QSkinFormV2* makeWindow(QResourceManager* skin, const QRect& geometry, const QString& title, const QIcon& icon,
                        QWidget* partner)
{
    auto* form = new QSkinFormV2();
    form->setWindowTitle(title);
    if (!icon.isNull())
        form->setWindowIcon(icon);
    form->setGeometry(geometry);
    form->setSkin(skin, partner);
    form->setPaletteBackgroundColor(skin->backgroundColor());
    auto* label = new QLabel(title, form->contentPane());
    label->move(12, 12);
    label->adjustSize();
    form->show();
    return form;
}

void defaultSkinWindows(int expectedPercent)
{
    const qreal scale = QString::fromLatin1(qgetenv("QT_SCALE_FACTOR")).toDouble();
    const int percent = qRound(scale * 100);
    ASSERT_EQ(percent, expectedPercent) << "the program runs at another scale than the case's";
    QResourceManager skin(QStringLiteral(VX_SKIN_OUTPUT "/skins/VemvoxSkin.dir"), QStringLiteral("VemvoxSkin.xml"));
    QResourceManager app(QStringLiteral(VX_SKIN_OUTPUT "/appres/appres.dir"), QStringLiteral("appres.xml"));
    ASSERT_TRUE(skin.isLoaded()) << skin.errorText().toStdString();
    QIcon icon;
    if (QPixmap* p = app.pixmap(QStringLiteral("icon_tray_login_16x16")))
        icon = QIcon(*p);
    ASSERT_FALSE(icon.isNull());

    // Placed in logical pixels: the desktop is 1024 x 768 device pixels.
    const QRect mainRect(40, 30, 220, 260);
    std::unique_ptr<QSkinFormV2> mainWindow(
        makeWindow(&skin, mainRect, QStringLiteral("Vemvox"), icon, nullptr));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow.get(), 30000));
    std::unique_ptr<QSkinFormV2> conversation(makeWindow(&skin, QRect(mainRect.right() + 1, 50, 200, 180),
                                                         QStringLiteral("Conversation with Alice"), QIcon(),
                                                         mainWindow.get()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(conversation.get(), 30000));
    conversation->skinControl()->detectDocking();
    EXPECT_EQ(conversation->skinControl()->dockState(), Ctrl::DockedRight);
    mainWindow->activateWindow();
    ASSERT_TRUE(waitFor([&] { return mainWindow->isActiveWindow(); }, 5000));
    ASSERT_TRUE(waitFor([&] { return !conversation->skinControl()->part(Ctrl::PartTop).mEnabled; }, 5000));
    // The pointer on the main window's close button: its hover look.
    const Ctrl* c = mainWindow->skinControl();
    gDesktop->movePointer((mainWindow->mapToGlobal(c->partRect(Ctrl::PartClose).center()) * scale));
    ASSERT_TRUE(waitFor([&] { return c->part(Ctrl::PartClose).mState == 1; }, 5000));
    settle(300);

    const QRect region(20, 10, 500, 300);
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, region.x(), region.y(), region.width(), region.height())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    keepShot(shot, QStringLiteral("frame_default_skin_%1").arg(percent));
    const qreal s = qreal(shot.width()) / region.width();
    ASSERT_NEAR(s, scale, 0.01);
    // The colour at a logical point of the desktop.
    auto at = [&](const QPoint& global) {
        const QPoint p = ((global - region.topLeft()) * s) + QPoint(qRound(s / 2), qRound(s / 2));
        return shot.pixelColor(p);
    };
    auto windowAt = [&](QWidget* w, int x, int y) { return at(w->mapToGlobal(QPoint(x, y))); };

    // The shaped corners: the desktop shows through outside the frame.
    EXPECT_COLOR(windowAt(mainWindow.get(), 0, 0), X11Desktop::rootColor());
    EXPECT_COLOR(windowAt(mainWindow.get(), 1, 1), X11Desktop::rootColor());
    EXPECT_COLOR(windowAt(mainWindow.get(), 110, mainRect.height() - 1), X11Desktop::rootColor());
    // Title bars: the active one blue, the inactive one grey.
    EXPECT_TRUE(bluish(windowAt(mainWindow.get(), 110, 4))) << windowAt(mainWindow.get(), 110, 4).name().toStdString();
    EXPECT_TRUE(greyish(windowAt(conversation.get(), 150, 4)))
        << windowAt(conversation.get(), 150, 4).name().toStdString();
    // Edges and bottom.
    EXPECT_TRUE(bluish(windowAt(mainWindow.get(), 2, 150)));
    EXPECT_TRUE(bluish(windowAt(mainWindow.get(), mainRect.width() - 2, 150)));
    EXPECT_TRUE(bluish(windowAt(mainWindow.get(), 110, mainRect.height() - 3)));
    // The content in the skin's background colour.
    EXPECT_COLOR(windowAt(mainWindow.get(), 110, 200), skin.backgroundColor());
    // The caption text and the icon's colours in the title bar.
    int light = 0;
    for (int x = 30; x < 100; ++x)
        for (int y = 8; y < 22; ++y)
            light += windowAt(mainWindow.get(), x, y).lightness() > 200 ? 1 : 0;
    EXPECT_GT(light, 15);
    // The icon stands out from the title bar behind it.
    int iconPixels = 0;
    for (int y = 7; y < 23; ++y)
    {
        const QColor bar = windowAt(mainWindow.get(), 110, y);
        for (int x = 15; x < 31; ++x)
        {
            const QColor c = windowAt(mainWindow.get(), x, y);
            iconPixels += std::abs(c.red() - bar.red()) + std::abs(c.green() - bar.green())
                                      + std::abs(c.blue() - bar.blue())
                                  > 60
                              ? 1
                              : 0;
        }
    }
    EXPECT_GT(iconPixels, 20);
    // The hovered close button is red, the maximise button is not.
    const QColor closeHover = windowAt(mainWindow.get(), c->partRect(Ctrl::PartClose).left() + 3,
                                       c->partRect(Ctrl::PartClose).top() + 3);
    EXPECT_GT(closeHover.red(), closeHover.blue() + 40) << closeHover.name().toStdString();
    const QColor maxLook = windowAt(mainWindow.get(), c->partRect(Ctrl::PartMaximize).left() + 3,
                                    c->partRect(Ctrl::PartMaximize).top() + 3);
    EXPECT_TRUE(bluish(maxLook)) << maxLook.name().toStdString();
    gDesktop->movePointer(QPoint(1000, 10));

    // A notification above the bottom-right corner, shaped by its picture.
    QPixmap* background = app.pixmap(QStringLiteral("SW_bg"));
    QPixmap* closeStrip = app.pixmap(QStringLiteral("SW_btn_close"));
    ASSERT_TRUE(background && closeStrip);
    auto* popup = new QAutoCloseForm("sip:alice@example.org", background, closeStrip, skin.backgroundColor(), 0, 0,
                                     nullptr, "popup");
    auto* line = new QLabel(QStringLiteral("Alice has just signed in."), popup);
    line->setGeometry(3, 49, 177, 17);
    line->setAlignment(Qt::AlignCenter);
    popup->showNotification();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup, 30000));
    settle(300);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(popup->geometry(), QRect(area.right() - 180, area.bottom() - 121, 180, 120));
    const QRect popupRegion = popup->geometry().adjusted(-10, -10, 10, 10);
    const QImage popupShot = QGuiApplication::primaryScreen()
                                 ->grabWindow(0, popupRegion.x(), popupRegion.y(), popupRegion.width(),
                                              popupRegion.height())
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB32);
    keepShot(popupShot, QStringLiteral("frame_popup_%1").arg(percent));
    auto popupAt = [&](int x, int y) {
        const QPoint p = (QPoint(x + 10, y + 10) * s) + QPoint(qRound(s / 2), qRound(s / 2));
        return popupShot.pixelColor(p);
    };
    EXPECT_COLOR(popupAt(0, 0), X11Desktop::rootColor());
    EXPECT_COLOR(popupAt(179, 119), X11Desktop::rootColor());
    EXPECT_TRUE(bluish(popupAt(90, 10))) << popupAt(90, 10).name().toStdString();
    EXPECT_GT(popupAt(90, 100).lightness(), 200);
    QAutoCloseForm::closeAll();
    settle(50);
}

TEST(FrameShot, DefaultSkinWindowsAt100)
{
    defaultSkinWindows(100);
}

TEST(FrameShot, DefaultSkinWindowsAt200)
{
    defaultSkinWindows(200);
}

} // namespace
