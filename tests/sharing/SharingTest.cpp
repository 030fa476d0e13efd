// Desktop sharing over the fake core: the dialogs of both roles through their
// states and answers, the manager turning the core's callbacks into dialogs and
// the user's answers into requests, and the session's password, which decrypts
// only with the sharing key and never reaches a program it cannot start.
#include "tests/mainwindow/FakeCore.h"
#include "velmar/Vemvox-QT/plugins/VemvoxPluginVNC.h"
#include "velmar/Vemvox-QT/sharing/QVncManager.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

using D = DesktopSharingFormImpl;
using mwtest::FakeCore;

namespace {

const std::string kBob = "sip:bob_AT_mail.test@vemvox.test";
const std::string kCarol = "sip:carol_AT_mail.test@vemvox.test";

struct Skins
{
    QResourceManager appRes{QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kAppResArchive,
                            QString::fromLatin1(vxskin::kAppResXml)};
    QResourceManager skin{QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kWindowSkinArchive,
                          QString::fromLatin1(vxskin::kWindowSkinXml)};
};

void keepShot(QWidget* w, const char* what)
{
    QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
    const int percent = qRound(qApp->devicePixelRatio() * 100);
    EXPECT_TRUE(w->grab().save(QStringLiteral(VX_SCREENSHOT_DIR "/sharing_%1_%2.png").arg(QLatin1String(what)).arg(percent)));
}

CipherKey sharingKey()
{
    return *parseCipherKey(QVncManager::kDefaultSharingKey);
}

TEST(SharingDialogs, EachStateShowsItsSentenceAndAnswers)
{
    Skins s;
    const D::PeerTable bob{{kBob, QStringLiteral("Bob Builder")}};
    // The host asked to show its desktop: accept, stop, no, stop, yes.
    DesktopSharingFormHostImpl host(&s.appRes, &s.skin, bob, false);
    QSignalSpy accepted(&host, &D::acceptInvitation), closed(&host, &D::closeVnc), rejected(&host, &D::rejectInvitation);
    host.show();
    EXPECT_EQ(host.state(), 1025);
    EXPECT_EQ(host.visibleButtons(), D::Accept | D::Decline);
    EXPECT_EQ(host.text(), QStringLiteral("Bob Builder invites you to <b>show</b> your desktop.  Accept the invitation?"));
    keepShot(&host, "host_invited");
    // Closing the window while the invitation is open declines it and keeps the window.
    host.close();
    EXPECT_EQ(rejected.size(), 1);
    EXPECT_TRUE(host.isVisible());

    struct Step
    {
        QPushButton* button;
        int state;
        int buttons;
    };
    const Step steps[] = {{host.mAcceptPushButton, 1026, D::Stop},
                          {host.mStopPushButton, 1028, D::Yes | D::No},
                          {host.mNoPushButton, 1026, D::Stop},
                          {host.mStopPushButton, 1028, D::Yes | D::No}};
    for (const Step& step : steps)
    {
        step.button->click();
        EXPECT_EQ(host.state(), step.state);
        EXPECT_EQ(host.visibleButtons(), step.buttons) << step.state;
    }
    EXPECT_EQ(accepted.size(), 1);
    EXPECT_TRUE(closed.isEmpty()) << "No tells nobody";
    host.mYesPushButton->click();
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(closed.first().at(1).toBool(), true);

    // The viewer accepts and disappears; when the peer stops it comes back.
    DesktopSharingFormViewerImpl viewer(&s.appRes, &s.skin, bob, false);
    viewer.show();
    EXPECT_EQ(viewer.state(), 2049);
    keepShot(&viewer, "viewer_invited");
    viewer.mAcceptPushButton->click();
    EXPECT_EQ(viewer.state(), 2050);
    EXPECT_FALSE(viewer.isVisible());
    viewer.onPeerLeft(kBob);
    EXPECT_TRUE(viewer.isVisible());
    EXPECT_EQ(viewer.text(), QStringLiteral("Bob Builder has stopped the desktop sharing session."));
    EXPECT_EQ(viewer.visibleButtons(), int(D::Ok));
    // After the only peer left, the dialog still names it.
    EXPECT_EQ(viewer.peerName(), QStringLiteral("Bob Builder"));
    EXPECT_EQ(viewer.peer(), kBob);

    // Waiting for an answer, declined, an error.
    DesktopSharingFormViewerImpl asking(&s.appRes, &s.skin, bob, true);
    asking.show();
    EXPECT_EQ(asking.text(), QStringLiteral("Waiting for Bob Builder to show his/her desktop..."));
    EXPECT_EQ(asking.visibleButtons(), int(D::Cancel));
    keepShot(&asking, "viewer_waiting");
    asking.onDeclined(kBob);
    EXPECT_EQ(asking.text(), QStringLiteral("Bob Builder has declined your invitation."));
    asking.setError(-1);
    EXPECT_EQ(asking.text(), QStringLiteral("Vemvox could not initiate desktop sharing with (-1)."));
    keepShot(&asking, "viewer_error");
}

// Keys as a user presses them, into the widget that has the focus, in the
// active window. A mnemonic shows its button pressed a moment before it
// clicks: the press is over once no button is down.
void press(QDialog& dialog, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* target = dialog.focusWidget() ? dialog.focusWidget() : &dialog;
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    const auto buttons = dialog.findChildren<QPushButton*>();
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return std::none_of(buttons.begin(), buttons.end(), [](QPushButton* b) { return b->isDown(); });
    }));
}

TEST(SharingDialogs, AnswersTakeTheKeyboard)
{
    Skins s;
    const D::PeerTable bob{{kBob, QStringLiteral("Bob Builder")}};
    struct Key
    {
        int key;
        Qt::KeyboardModifiers modifiers;
        int state; // after the key
    };
    struct Case
    {
        const char* what;
        bool host;
        bool startedByUser;
        std::vector<Key> keys;
        // The signals the keys made: accept, reject, close (ending the
        // session, or not).
        int accepted, rejected, closedEnding, closedOnly;
    };
    const Qt::KeyboardModifiers none = Qt::NoModifier, alt = Qt::AltModifier, shift = Qt::ShiftModifier;
    const Case cases[] = {
        // An invitation declines with Escape, and with Enter or Space: a key
        // meant for another window does not share the desktop.
        {"host invited, Escape", true, false, {{Qt::Key_Escape, none, 4}}, 0, 1, 0, 0},
        {"host invited, Enter", true, false, {{Qt::Key_Return, none, 4}}, 0, 1, 0, 0},
        {"host invited, Space", true, false, {{Qt::Key_Space, none, 4}}, 0, 1, 0, 0},
        {"host invited, Alt+D", true, false, {{Qt::Key_D, alt, 4}}, 0, 1, 0, 0},
        // Escape with a modifier is no answer, nor does it hide the window.
        {"host invited, Shift+Escape", true, false, {{Qt::Key_Escape, shift, 1025}}, 0, 0, 0, 0},
        // Accept by its mnemonic; Enter on the one answer Stop asks, Escape
        // says no, Alt+S asks again and Alt+Y stops.
        {"host shows, stops",
         true,
         false,
         {{Qt::Key_A, alt, 1026},
          {Qt::Key_Return, none, 1028},
          {Qt::Key_Escape, none, 1026},
          {Qt::Key_S, alt, 1028},
          {Qt::Key_Y, alt, 1028}},
         1,
         0,
         1,
         0},
        // Shift+Tab from Decline reaches Accept; Enter then presses Accept,
        // the focused answer, not the default one. Escape while showing is Stop.
        {"host accepts by Tab",
         true,
         false,
         {{Qt::Key_Backtab, shift, 1025}, {Qt::Key_Enter, none, 1026}, {Qt::Key_Escape, none, 1028},
          {Qt::Key_N, alt, 1026}},
         1,
         0,
         0,
         0},
        {"host waiting, Escape cancels", true, true, {{Qt::Key_Escape, none, 1024}}, 0, 0, 1, 0},
        {"viewer invited, Alt+A", false, false, {{Qt::Key_A, alt, 2050}}, 1, 0, 0, 0},
        {"viewer invited, Escape", false, false, {{Qt::Key_Escape, none, 4}, {Qt::Key_Return, none, 4}}, 0, 1, 0, 1},
        {"viewer waiting, Alt+C", false, true, {{Qt::Key_C, alt, 2048}}, 0, 0, 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::unique_ptr<D> dialog;
        if (c.host)
            dialog = std::make_unique<DesktopSharingFormHostImpl>(&s.appRes, &s.skin, bob, c.startedByUser);
        else
            dialog = std::make_unique<DesktopSharingFormViewerImpl>(&s.appRes, &s.skin, bob, c.startedByUser);
        QSignalSpy accepted(dialog.get(), &D::acceptInvitation), rejected(dialog.get(), &D::rejectInvitation),
            closed(dialog.get(), &D::closeVnc);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        for (const Key& k : c.keys)
        {
            press(*dialog, k.key, k.modifiers);
            EXPECT_EQ(dialog->state(), k.state) << QKeySequence(k.key | k.modifiers).toString().toStdString();
        }
        // Only the viewer that views hides its window.
        EXPECT_EQ(dialog->isVisible(), dialog->state() != 2050);
        EXPECT_EQ(accepted.size(), c.accepted);
        EXPECT_EQ(rejected.size(), c.rejected);
        int ending = 0, only = 0;
        for (const QList<QVariant>& args : closed)
            ++(args.at(1).toBool() ? ending : only);
        EXPECT_EQ(ending, c.closedEnding);
        EXPECT_EQ(only, c.closedOnly);
    }
}

TEST(SharingDialogs, TheFocusFollowsTheAnswersShown)
{
    Skins s;
    const D::PeerTable bob{{kBob, QStringLiteral("Bob Builder")}};
    DesktopSharingFormHostImpl host(&s.appRes, &s.skin, bob, false);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    EXPECT_EQ(host.focusWidget(), host.mDeclinePushButton);
    EXPECT_TRUE(host.mDeclinePushButton->isDefault());
    EXPECT_FALSE(host.mAcceptPushButton->isDefault());
    // Every answer shows its mnemonic.
    for (QPushButton* b : {host.mAcceptPushButton, host.mDeclinePushButton, host.mStopPushButton, host.mYesPushButton,
                           host.mNoPushButton, host.mOkPushButton, host.mCancelPushButton})
        EXPECT_TRUE(b->text().startsWith(QLatin1Char('&'))) << b->text().toStdString();
    keepShot(&host, "host_invited_keys");
    host.mAcceptPushButton->click();
    EXPECT_EQ(host.focusWidget(), host.mStopPushButton);
    host.mStopPushButton->click();
    // The question: Yes has the focus; the hidden Stop gave it up.
    EXPECT_EQ(host.focusWidget(), host.mYesPushButton);
    EXPECT_TRUE(host.mYesPushButton->isDefault());
    keepShot(&host, "host_stop_question_keys");

    // A viewer that comes back when the peer stopped: OK has the focus.
    DesktopSharingFormViewerImpl viewer(&s.appRes, &s.skin, bob, false);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&viewer));
    viewer.mAcceptPushButton->click();
    viewer.onPeerLeft(kBob);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&viewer));
    EXPECT_EQ(viewer.focusWidget(), viewer.mOkPushButton);
}

class SharingManager : public ::testing::Test
{
protected:
    void SetUp() override
    {
        core.addBuddy(kBob, "Bob Builder", 1);
        core.addBuddy(kCarol, "Carol", 1);
        // No program can be started from this folder.
        QVncManager::Host host;
        host.call = [this](const std::string& p) { asked.push_back("call " + p); };
        host.openIM = [this](const std::string& p) { asked.push_back("im " + p); };
        host.sendFile = [this](const std::string& p) { asked.push_back("file " + p); };
        vnc = std::make_unique<QVncManager>(&core, &skins.appRes, &skins.skin, sharingKey(),
                                            QStringLiteral("/nonexistent/vnc/"), host);
        core.calls.clear();
    }
    void TearDown() override { vnc.reset(); }

    void settle() { QCoreApplication::sendPostedEvents(); }
    bool called(const std::string& call) const
    {
        return std::find(core.calls.begin(), core.calls.end(), call) != core.calls.end();
    }

    Skins skins;
    FakeCore core;
    std::unique_ptr<QVncManager> vnc;
    std::vector<std::string> asked;
};

TEST_F(SharingManager, InvitationsBecomeDialogsAndAnswersBecomeRequests)
{
    // Invitations the user sends: one contact, several, a request to view.
    vnc->inviteToShow({kBob});
    EXPECT_TRUE(called("requestDesktopJoin " + kBob));
    ASSERT_TRUE(vnc->dialog());
    EXPECT_TRUE(vnc->dialog()->isHost());
    EXPECT_EQ(vnc->dialog()->state(), 1024);
    vnc->inviteToShow({kBob, kCarol});
    EXPECT_TRUE(called("requestDesktopShareMulti ..."));
    vnc->inviteToView(kCarol);
    EXPECT_TRUE(called("requestDesktopShare " + kCarol));
    EXPECT_FALSE(vnc->dialog()->isHost());
    EXPECT_EQ(vnc->dialog()->state(), 2048);

    // The peer accepts, later leaves.
    core.desktopSharingJoined(kCarol, true);
    settle();
    EXPECT_EQ(vnc->dialog()->state(), 2050);
    core.desktopSharingLeft(kCarol, true);
    settle();
    EXPECT_EQ(vnc->dialog()->state(), 2051);

    // An invitation from Bob replaces the dialog; declining it tells the core and the dialog goes.
    core.desktopSharingRequested(kBob, "Bob Builder", true);
    settle();
    QPointer<D> dialog = vnc->dialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isHost());
    EXPECT_EQ(dialog->state(), 1025);
    EXPECT_EQ(vnc->pendingInvitation(), kBob);
    dialog->mDeclinePushButton->click();
    settle();
    EXPECT_TRUE(called("rejectDesktopSharing " + kBob));
    EXPECT_FALSE(dialog);

    // Signing out with an unanswered invitation declines it.
    core.calls.clear();
    core.desktopSharingRequested(kCarol, "Carol", false);
    settle();
    EXPECT_EQ(vnc->dialog()->state(), 2049);
    vnc->stopDesktopSharing();
    EXPECT_TRUE(called("rejectDesktopSharing " + kCarol));
    EXPECT_FALSE(vnc->dialog());

    // The tool bar's requests.
    vnc->inviteToShow({kBob});
    vnc->dialog()->mCallButton->click();
    vnc->dialog()->mIMButton->click();
    vnc->dialog()->mFileTransferButton->click();
    EXPECT_EQ(asked, (std::vector<std::string>{"call " + kBob, "im " + kBob, "file " + kBob}));
}

TEST_F(SharingManager, TheSessionPasswordDecryptsOnlyWithTheKeyAndAFailedStartEndsTheSession)
{
    const std::string stored = aesEncryptString("vnc-pass", sharingKey().data());
    std::string bytes;
    ASSERT_TRUE(base64Decode(stored, bytes));
    const std::string hex = QByteArray::fromStdString(bytes).toHex().toStdString();
    EXPECT_EQ(QVncManager::decryptPassword(hex, sharingKey()), QStringLiteral("vnc-pass"));
    EXPECT_EQ(QVncManager::decryptPassword(stored, sharingKey()), QStringLiteral("vnc-pass"));
    CipherKey other = sharingKey();
    other[0] ^= 1;
    EXPECT_TRUE(QVncManager::decryptPassword(hex, other).isEmpty());
    EXPECT_TRUE(QVncManager::decryptPassword("not hex, not base64", sharingKey()).isEmpty());

    // A session whose password does not decrypt, or whose program cannot
    // start: the dialog says so and the core ends the session.
    struct Case
    {
        std::string password;
        std::string host;
    };
    for (const Case& c : {Case{"00112233", "127.0.0.1"}, Case{hex, "127.0.0.1"}, Case{hex, "bad host;rm -rf /"}})
    {
        vnc->inviteToView(kBob);
        core.calls.clear();
        core.desktopJoining(kBob, c.password, c.host, 5500);
        settle();
        EXPECT_TRUE(called("endDesktopSharing")) << c.host;
        ASSERT_TRUE(vnc->dialog());
        EXPECT_EQ(vnc->dialog()->state(), 3);
        EXPECT_EQ(vnc->dialog()->errorCode(), -1);
    }
}

} // namespace
