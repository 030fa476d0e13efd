// The pictures of the README's set, at the scale the run asks for (100 % or
// 200 %): the signed-in main window with its dial pad, an incoming-call pop-up,
// the dial pad alone, the signed-out window and the window signing in, as the
// screen shows them.
#include "SignedInWindow.h"

#include "velmar/Vemvox-QT/mainwindow/NotifyForms.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "tests/qtmain/SkinMovieCheck.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QImageMenuBar.h"
#include "velmar/Vemvox-QT/widgets/QImagePanel.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QScreen>

using namespace mwtest;

namespace {

class Shots : public SignedInWindow
{
protected:
    void shot(QWidget* widget, const char* name)
    {
        QTest::qWait(200);
        const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
        QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
        const QPixmap picture = widget->isWindow()
                                    ? widget->screen()->grabWindow(widget->winId())
                                    : widget->grab();
        ASSERT_FALSE(picture.isNull());
        EXPECT_TRUE(picture.save(QStringLiteral(VX_SCREENSHOT_DIR "/%1@%2x.png").arg(QLatin1String(name), scale)));
    }
};

TEST_F(Shots, MainWindowPopUpAndDialPad)
{
    MainFormImpl& w = signedIn([](FakeCore& core) {
        core.addBuddy("sip:bob_AT_demo.test@vx", "Bob Builder", 1);
        core.addBuddy("sip:carol_AT_demo.test@vx", "Carol Singer", 3);
        core.addBuddy("sip:dave_AT_demo.test@vx", "Dave Diver", 0);
    });
    ASSERT_TRUE(w.dialPadShown());
    QTest::qWait(500); // the dial pad slides in
    EXPECT_TRUE(w.screen()->availableGeometry().contains(w.frameGeometry()));
    shot(&w, "main_window");
    shot(h.child<QPanel>("MainFormImpl::mDialpadPanel"), "dial_pad");
    // The screen shows the skin's drawing at its own density: at 200 % the key
    // is the 2x picture pixel for pixel, not the 1x one blown up.
    {
        QResourceManager app(QStringLiteral(VX_SKIN_OUTPUT "/appres/appres.dir"), QStringLiteral("appres.xml"));
        QResourcePixmap* strip = app.buttonImage(QStringLiteral("dialpad_btn_1"));
        ASSERT_TRUE(strip && strip->hiDpiPixmap());
        auto* key = h.child<QWidget>("MainFormImpl::mDialPad1Button");
        ASSERT_NE(key, nullptr);
        const qreal ratio = key->devicePixelRatioF();
        const QPixmap& picture = ratio > 1 ? *strip->hiDpiPixmap() : *strip->pixmap();
        const QImage frame = picture.toImage()
                                 .copy(0, 0, qRound(strip->frameWidth() * ratio), qRound(strip->frameHeight() * ratio))
                                 .convertToFormat(QImage::Format_RGB32);
        const QImage shown = key->grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shown.size(), frame.size());
        int differing = 0;
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x)
                differing += shown.pixel(x, y) != frame.pixel(x, y);
        // Only the frame's see-through rounded corners show the panel behind.
        EXPECT_LE(differing, 8 * ratio * ratio);
    }

    FakeCore& core = *h.core;
    core.callPeers = {{"in:1", "sip:bob_AT_demo.test@vx"}};
    core.sessions["in:1"] = {Velmar::VelmarDoc::AnswerBuddy, Velmar::VelmarDoc::HoldBuddy};
    core.incomingCall("in:1", "Bob Builder");
    IncomingCallNotifyFormImpl* popup = findIncomingCallNotification("sip:bob_AT_demo.test@vx");
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup, 30000));
    shot(popup, "incoming_call_popup");

    // What is drawn once and kept is drawn at the screen's pixel ratio: the
    // call row's background and the picture a dragged contact carries.
    const qreal ratio = w.devicePixelRatioF();
    int panels = 0;
    for (QImagePanel* panel : w.findChildren<QImagePanel*>())
        if (panel->isVisible() && !panel->cache().isNull())
        {
            EXPECT_EQ(panel->cache().devicePixelRatio(), ratio) << panel->objectName().toStdString();
            ++panels;
        }
    EXPECT_GT(panels, 0);
    auto* bar = h.child<QImageMenuBar>("MainFormImpl::mMainMenuBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->overflowBackground().devicePixelRatio(), ratio);
    w.setMinimumWidth(120);
    w.resize(170, w.height());
    ASSERT_TRUE(waitFor([&] { return bar->overflowButton()->isVisible(); }));
    shot(bar, "menu_bar_overflow");
    QBuddyTreeView* tree = w.buddyTree();
    auto* bob = dynamic_cast<QListViewItemEx*>(w.buddyItem("sip:bob_AT_demo.test@vx"));
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(tree->makeDragPixmap(bob).devicePixelRatio(), ratio);
}

} // namespace

namespace {

TEST_F(Shots, SignInPanel)
{
    MainFormImpl& w = h.make({});
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
    ASSERT_FALSE(w.isSignedIn());
    shot(&w, "sign_in_panel");
    // The wordmark over the sign-in fields is a label: at 200 % it holds the
    // skin's 2x drawing, at its 1x size.
    auto* logo = h.child<QLabel>("MainFormImpl::mLogoPixLabel");
    ASSERT_NE(logo, nullptr);
    const QPixmap shown = logo->pixmap();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.devicePixelRatio(), w.devicePixelRatioF());
    EXPECT_EQ(logo->size(), shown.deviceIndependentSize().toSize());
}

} // namespace

namespace {

// While signing in, the animation over the panel is the skin's drawing at the
// screen's density: at 200 % the 2x frame of the frame it is at, pixel for
// pixel, at 100 % the 1x one.
TEST_F(Shots, SignInPanelWhileSigningIn)
{
    MainFormImpl& w = h.make({});
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
    h.child<QLineEdit>("MainFormImpl::mAccountIdLineEdit")->setText(QStringLiteral("alice@demo.test"));
    h.child<QLineEdit>("MainFormImpl::mPasswordLineEdit")->setText(QStringLiteral("secret"));
    auto* signIn = h.child<QImageButtonV3>("MainFormImpl::mLoginImageButton");
    ASSERT_TRUE(signIn->isEnabled());
    signIn->click();
    auto* label = h.child<QLabel>("MainFormImpl::mLoginMovie");
    ASSERT_NE(label, nullptr);
    ASSERT_TRUE(waitFor([&] { return label->isVisible(); }));
    QMovie* movie = label->movie();
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(movie->state(), QMovie::Running);
    ASSERT_TRUE(waitFor([&] { return movie->currentFrameNumber() >= 2; }));
    shot(&w, "sign_in_panel_signing_in");

    const QImage frame = expectLabelShowsSkinFrame(label, QStringLiteral(VX_SKIN_OUTPUT "/appres/appres.dir"),
                                                   QStringLiteral("login_animation"));
    EXPECT_EQ(frame.size(), QSize(48, 48) * label->devicePixelRatioF());
    movie->setPaused(true);
    shot(label, "sign_in_animation");
    movie->setPaused(false);
}

} // namespace
