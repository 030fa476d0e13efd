// The main window over the fake core: construction, the pump, every delegate
// through the bridge, sign-in and its failures, presence, the contact list,
// invitations, quitting and the bounded shutdown.
#include "MainWindowTestSupport.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"

#include <QTextBrowser>

#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/NotifyForms.h"
#include "velmar/Vemvox-QT/mainwindow/QNonPresenceContactItem.h"
#include "velmar/Vemvox-QT/mainwindow/SystemWatchers.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QImageMenuBar.h"

#include <QApplication>
#include <QDialog>
#include <QTextEdit>
#include <QCheckBox>
#include <QLabel>
#include <QMovie>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <thread>

using namespace mwtest;
using Velmar::VelmarDoc;

namespace {

// Runs the real main window against a fake core: a test builds the window through the harness,
// fires the core's delegates by hand, and checks the widgets or the calls the fake recorded. Some
// delegates act inside the call, others only post an event to the window, so tests of the second
// kind wait before they look. A sign-in goes in order: readyToSignIn announces the actions,
// signInByHand types and clicks, and coreSignsIn plays the service's answer. GoogleTest makes a
// new fixture for each test, so the harness starts afresh every time.
class MainWindow : public ::testing::Test
{
protected:
    // Destroying the window still steps the core, so it goes while the harness is whole. By now
    // the test body's locals are gone; the shutdown tests, whose onProcess hooks write to locals,
    // therefore reset the window in their own body, and this second reset finds nothing to
    // destroy.
    void TearDown() override { h.window.reset(); }

    // Types the account and password and presses Sign In.
    void signInByHand(const QString& account = QStringLiteral("alice@mail.test"),
                      const QString& password = QStringLiteral("secret"))
    {
        // Widgets are looked up by object name, which here carries the class prefix.
        auto* id = h.child<QLineEdit>("MainFormImpl::mAccountIdLineEdit");
        auto* pw = h.child<QLineEdit>("MainFormImpl::mPasswordLineEdit");
        id->setText(account);
        pw->setText(password);
        auto* button = h.child<QImageButtonV3>("MainFormImpl::mLoginImageButton");
        // setText has already run whatever enables the button; no turn of the event loop is
        // allowed for it. A fatal assertion in a helper leaves only the helper, so on failure the
        // test goes on without the click and fails again at its own checks.
        ASSERT_TRUE(button->isEnabled());
        button->click();
    }
    // What the core does when the service has let the user in.
    void coreSignsIn(const std::string& name = "Alice Example")
    {
        // The set is stored in the fake before it is announced, so asking the core and reading the
        // delegate's argument give the same answer.
        h.core->appActions = {VelmarDoc::SendFile, VelmarDoc::ChangeNickname, VelmarDoc::SetNotify,
                              VelmarDoc::AppCommandAll, VelmarDoc::CallBuddy};
        h.core->consoleActionsChanged(h.core->appActions);
        h.core->logined(name, "http://127.0.0.1:9/web/", "cookie-alice", "");
    }
    void readyToSignIn()
    {
        // Replaces the whole set, as coreSignsIn does, so whichever ran last decides what the core
        // allows.
        h.core->appActions = {VelmarDoc::RemoveBuddyAction, VelmarDoc::ChangeNickname, VelmarDoc::CallBuddy};
        h.core->consoleActionsChanged(h.core->appActions);
    }

    // h.core points into the window's lifetime: tearing the window down deletes the core and
    // leaves this pointer null, so a test must copy what it wants to know before the reset.
    Harness h;
};

// Everything up to the waitFor runs without a turn of the event loop, which gives the check for 0
// steps its meaning. A wait placed earlier would let the pump run and break it.
TEST_F(MainWindow, ConstructionBindsEveryDelegateBeforeTheCoreStartsAndThenPumps)
{
    std::vector<std::string> seenAtStart;
    MainWindowEnvironment unused;
    (void)unused;
    MainFormImpl& w = h.make();
    FakeCore& core = *h.core;
    EXPECT_EQ(gMainFormImpl, &w);
    ASSERT_TRUE(core.called("start"));
    // Bound before start: every delegate the window listens to has a subscriber.
    const bool bound[] = {core.playSound.empty(), core.stopSound.empty(), core.logined.empty(),
                          core.buddyUpdated.empty(), core.buddiesUpdated.empty(), core.loggedOut.empty(),
                          core.consoleActionsChanged.empty(), core.outgoingCallFailed.empty(),
                          core.invitationReceived.empty(), core.loginError.empty(), core.messageReceived.empty(),
                          core.messageFailed.empty(), core.buddyOnlineNotify.empty(), core.buddyRemoved.empty(),
                          core.displayNameChanged.empty(), core.callSessionsBegun.empty(),
                          core.callSessionsEnding.empty(), core.callHeld.empty(), core.callResumed.empty(),
                          core.callHeldByPeer.empty(), core.callResumedByPeer.empty(), core.placingCall.empty(),
                          core.callPlaced.empty(), core.incomingCall.empty(), core.callConnected.empty(),
                          core.callEnded.empty(), core.callFinished.empty(), core.missedCallsChanged.empty(),
                          core.callMeCountChanged.empty(), core.coBranderUrlReceived.empty(),
                          core.versionInfoReceived.empty(), core.contextReturned.empty(), core.userAdded.empty(),
                          core.passwordChanged.empty(), core.noAudioDevice.empty(), core.contactsRetrieved.empty(),
                          core.contactAdded.empty(), core.contactRemoved.empty(), core.contactRenamed.empty(),
                          core.buddiesAdded.empty(), core.categoryAdded.empty(), core.categoryDeleted.empty(),
                          core.categoryRenamed.empty(), core.buddyCategorySet.empty(),
                          core.categorizedBuddiesReceived.empty(), core.fileOffered.empty(),
                          core.fileFinished.empty(), core.fileOfferCancelled.empty()};
    // The index is the position in the array counted from 0: "delegate 2" is logined, after
    // playSound and stopSound. EXPECT rather than ASSERT lists all the missing ones in a single
    // run, and a new delegate has to be added to the array by hand to be covered.
    for (std::size_t i = 0; i < std::size(bound); ++i)
        EXPECT_FALSE(bound[i]) << "delegate " << i << " has no subscriber";
    // The wake-up hook is how the core ends the pump's sleep when something is queued between two
    // booked steps.
    EXPECT_TRUE(core.hasWakeUp());
    // No core callback during construction: the pump starts from the event loop.
    EXPECT_EQ(core.steps, 0);

    EXPECT_EQ(w.windowTitle(), QStringLiteral("Vemvox"));
    // The preferences object serves several interfaces; the cast picks the user's side here, and
    // the invitation test picks IVelmarPreferences from the same object.
    const bool dialPad = static_cast<IUserPreferences*>(w.preferences())->showDialPad();
    // The dial pad adds 101 to the height: 611 with it, 510 without. The setting is read rather
    // than assumed, so the test holds for either. On a low screen the minimum has to be smaller,
    // as the test of common screens demands.
    EXPECT_EQ(w.minimumSize(), QSize(275, dialPad ? 510 + 101 : 510));
    for (const char* name : {"MainFormImpl::mMainMenuBar", "MainFormImpl::mLoginPanel", "MainFormImpl::mMainConsolePanel",
                             "MainFormImpl::mTopPanel", "MainFormImpl::mMainImageTabWidget", "MainFormImpl::mStatusBar",
                             "MainFormImpl::mDialPanel", "MainFormImpl::mEnterPhoneNumberPanel",
                             "MainFormImpl::mGeneralBuddyTreeView", "MainFormImpl::mMarquee",
                             "MainFormImpl::mAddBuddyButton", "MainFormImpl::mHangUpButton"})
        EXPECT_NE(h.child<QWidget>(name), nullptr) << name;
    // Sign Out starts disabled in the File menu, the tray menu exists with Quit.
    ASSERT_NE(w.menuItem(268), nullptr);
    // Both menus use the same ids, so the second argument decides which one is searched; without
    // it the tray menu's item would go unchecked.
    EXPECT_FALSE(w.menuItem(268)->isEnabled());
    EXPECT_FALSE(w.menuItem(268, w.trayMenu())->isEnabled());
    EXPECT_NE(w.menuItem(534, w.trayMenu()), nullptr);

    w.show();
    // A single step could come from the start alone; five need the pump to keep booking its next
    // one.
    EXPECT_TRUE(waitFor([&] { return core.steps >= 5; }));
    // isVisible() is false for any child of a hidden window, so these two checks mean something
    // only after show().
    EXPECT_TRUE(h.child<QWidget>("MainFormImpl::mLoginPanel")->isVisible());
    EXPECT_FALSE(h.child<QWidget>("MainFormImpl::mMainConsolePanel")->isVisible());
}

// The fake's nextStep plays the core's answer to "when next": -1 for nothing due, 0 for work
// waiting, otherwise the milliseconds until a timer. Each part sets it, then counts the steps
// taken over a stretch of time.
TEST_F(MainWindow, ThePumpSleepsUntilTheCoreWakesItOrItsTimerIsDue)
{
    MainFormImpl& w = h.make();
    FakeCore& core = *h.core;
    ASSERT_TRUE(waitFor([&] { return core.steps >= 2; }));
    // Nothing queued, no timer: after the step that learns it, the pump sleeps.
    core.nextStep = -1;
    const int before = core.steps;
    // The pump learns a new nextStep only by stepping, so one more step has to pass before the
    // count for the sleep is taken.
    ASSERT_TRUE(waitFor([&] { return core.steps > before; }));
    const int asleep = core.steps;
    QTest::qWait(1000);
    // At 20 ms a step, the second of waiting would bring about 50 steps, so an allowance of one
    // still tells sleeping from polling.
    EXPECT_LE(core.steps, asleep + 1) << "the pump stepped while nothing was due";
    // Even asleep the pump reports a delay it has booked; it only has to be longer than the
    // ordinary step.
    EXPECT_GT(w.pump().lastDelay(), CorePump::kStepMs);

    // A queue wakes it (from another thread, as the core's workers do).
    const int beforeWake = core.steps;
    // join() returns once wake() has, so the thread cannot outlive the core it refers to. The step
    // itself runs later on this thread, when waitFor turns the event loop.
    std::thread([&core] { core.wake(); }).join();
    EXPECT_TRUE(waitFor([&] { return core.steps > beforeWake; }, 3000));
    EXPECT_GE(w.pump().wakes(), 1u);

    // A timer due in 300 ms: the pump waits that long, not 20 ms.
    core.nextStep = 300;
    // Setting nextStep does not reach a sleeping pump. The wake forces a step, and that step reads
    // the 300.
    core.wake();
    const int beforeTimer = core.steps;
    QTest::qWait(1000);
    // Expected in the second are the step of the wake and those near 300, 600 and 900 ms, about
    // four in all. A pump that fell back to 20 ms would take about 50.
    EXPECT_LE(core.steps - beforeTimer, 5);
    EXPECT_GE(core.steps - beforeTimer, 1);

    // Work queued: the classic 20 ms.
    core.nextStep = 0;
    // No wake is needed this time: the step already booked is at most about 300 ms away, and it
    // reads the 0.
    const int busy = core.steps;
    EXPECT_TRUE(waitFor([&] { return core.steps >= busy + 10; }));
}

// Fires one delegate per case and compares the event types the recorder saw at the window.
// Delegates that can have nothing to report are listed with type 0 and must post nothing, such as
// a context that succeeded.
TEST_F(MainWindow, PostingDelegatesReachTheWindowAsTheirEvents)
{
    MainFormImpl& w = h.make();
    FakeCore& core = *h.core;
    EventRecorder rec(&w);
    // The handlers that would open a modal box or dialog are kept out here.
    rec.swallow = {1002, 1018, 1019};
    auto categories = std::make_shared<VelmarDoc::CategoryMap>();
    auto contacts = std::make_shared<VelmarDoc::StringMap>();
    struct Case
    {
        const char* what;
        std::function<void()> fire;
        int type; // 0: nothing is posted
    };
    const Case cases[] = {
        {"buddyUpdated", [&] { core.buddyUpdated("sip:bob@vx"); }, 1015},
        {"buddiesUpdated", [&] { core.buddiesUpdated({"sip:bob@vx"}); }, 1016},
        {"invitationReceived", [&] { core.invitationReceived({"sip:eve@vx", "eve@x", "Eve"}); }, 1002},
        {"buddyOnlineNotify", [&] { core.buddyOnlineNotify("sip:bob@vx"); }, 1003},
        {"buddyRemoved", [&] { core.buddyRemoved("sip:bob@vx"); }, 1005},
        {"coBranderUrl with a URL", [&] { core.coBranderUrlReceived(3, "http://127.0.0.1:9/brand.xml"); }, 1011},
        {"coBranderUrl without one", [&] { core.coBranderUrlReceived(3, ""); }, 0},
        {"versionInfo", [&] { core.versionInfoReceived(VelmarVersionInfo{}); }, 1021},
        {"context failed with 407", [&] { core.contextReturned(false, 407); }, 1019},
        {"context failed otherwise", [&] { core.contextReturned(false, 503); }, 1020},
        {"context succeeded", [&] { core.contextReturned(true, 200); }, 0},
        {"userAdded without a sign-up dialog", [&] { core.userAdded(VelmarDoc::Ok); }, 0},
        {"passwordChanged", [&] { core.passwordChanged(VelmarDoc::Ok, "c"); }, 1014},
        {"noAudioDevice", [&] { core.noAudioDevice(); }, 1018},
        {"contactsRetrieved", [&] { core.contactsRetrieved(contacts); }, 1030},
        {"contactAdded", [&] { core.contactAdded("5550100", "Pizza", 0); }, 1029},
        {"contactRemoved", [&] { core.contactRemoved("5550100", 0); }, 1031},
        {"contactRenamed", [&] { core.contactRenamed("1", "2", "n", 0); }, 1032},
        {"buddiesAdded", [&] { core.buddiesAdded({"bob@vx"}, {"sip:bob@vx"}, "7"); }, 1033},
        {"categoryAdded", [&] { core.categoryAdded("Work", VelmarDoc::Ok); }, 1043},
        {"categoryDeleted", [&] { core.categoryDeleted("Work", VelmarDoc::Ok); }, 1044},
        {"categoryRenamed", [&] { core.categoryRenamed("New", "Old", VelmarDoc::Ok); }, 1045},
        {"buddyCategorySet", [&] { core.buddyCategorySet("sip:bob@vx", "Work", VelmarDoc::Ok); }, 1046},
        {"categorizedBuddies", [&] { core.categorizedBuddiesReceived(categories); }, 1047},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        rec.types.clear();
        c.fire();
        QTest::qWait(30);
        // Delivers at once whatever is still queued for the window, so a late event is counted in
        // its own case and not in the next.
        QCoreApplication::sendPostedEvents(&w);
        // Comparing with a one-element vector also fails a delegate that posts its event twice or
        // posts another one besides.
        if (c.type)
            EXPECT_EQ(rec.types, std::vector<int>{c.type});
        else
            EXPECT_TRUE(rec.types.empty());
    }
    // The containers travel by ownership: once delivered, the events let go.
    EXPECT_EQ(categories.use_count(), 1);
    // The lambdas in the table hold both pointers by reference and add nothing to the count. A 2
    // here would mean that an event or its handler had kept a copy.
    EXPECT_EQ(contacts.use_count(), 1);
}

// There is no wait anywhere in this test: each effect must be there when the delegate returns.
// Moving one of these handlers to a posted event would make its check fail.
TEST_F(MainWindow, DirectDelegatesActInsideTheStep)
{
    MainFormImpl& w = h.make();
    FakeCore& core = *h.core;
    w.show();
    readyToSignIn();
    // The core's report alone signs the window in; nothing was typed and no button pressed.
    coreSignsIn();
    EXPECT_TRUE(w.isSignedIn());
    core.displayNameChanged("Alice B.");
    // section from field 1 drops the first line and keeps the rest, so only the display name is
    // compared.
    EXPECT_EQ(w.accountInfoText().section('\n', 1), QStringLiteral("Alice B."));
    // A failure of a call without a row changes nothing but the control notice.
    core.outgoingCallFailed("out:9", Velmar::CallFailure::Busy);
    // Messages, failed and arrived, show in the contact's conversation window.
    core.messageFailed("sip:bob@vx", "hi", -1);
    // The failure notice opens the conversation by itself, although no such contact was added to
    // the fake. The message that follows must land in the same window, not in a second one.
    QIMForm* conversation = findIMForm("sip:bob@vx");
    ASSERT_NE(conversation, nullptr);
    core.messageReceived("sip:bob@vx", "see <b>you</b> at nine", 1);
    EXPECT_EQ(findIMForm("sip:bob@vx"), conversation);
    // simplified() turns the line breaks between the two messages into single spaces, so the whole
    // view compares as one line. The bold tags are gone because the text is read back as plain
    // text, which shows that the message was taken as markup.
    EXPECT_EQ(conversation->conversationView()->htmlView()->toPlainText().simplified(),
              QStringLiteral("Message delivery failed: hi sip:bob@vx says: see you at nine"));
    // The signals are kept as a sequence, so a repeated or reversed one fails as well as a missing
    // one.
    std::vector<bool> switches;
    QObject::connect(&w, &MainFormImpl::incallSwitch, [&](bool on) { switches.push_back(on); });
    core.callSessionsBegun();
    core.callSessionsEnding();
    EXPECT_EQ(switches, (std::vector<bool>{true, false}));
    // The core's sounds go to the action object.
    core.playSound(VelmarDoc::RingBack, false, true);
    core.stopSound(VelmarDoc::RingBack);
    EXPECT_EQ(w.action()->playingSounds().count(VelmarDoc::RingBack), 0u);
    core.loggedOut();
    EXPECT_FALSE(h.child<QWidget>("MainFormImpl::mMainConsolePanel")->isVisible());
    EXPECT_TRUE(h.child<QWidget>("MainFormImpl::mLoginPanel")->isVisible());
}

// Follows one session from the empty sign-in panel to the sign-out. The contacts are put into the
// fake before the core signs in, because the later reports carry only ids and the names and
// presence have to come from the core's records.
TEST_F(MainWindow, SigningInByHandShowsTheConsoleWithTheContactList)
{
    MainFormImpl& w = h.make();
    FakeCore& core = *h.core;
    w.show();
    readyToSignIn();
    auto* signIn = h.child<QImageButtonV3>("MainFormImpl::mLoginImageButton");
    EXPECT_FALSE(signIn->isEnabled()); // nothing typed yet
    // An account alone keeps Sign In off; Return moves on to the password.
    auto* id = h.child<QLineEdit>("MainFormImpl::mAccountIdLineEdit");
    id->setText(QStringLiteral("alice@mail.test"));
    EXPECT_FALSE(signIn->isEnabled());
    id->setFocus();
    QTest::keyClick(id, Qt::Key_Return);
    // focusWidget() gives the child last asked to take the focus, whether or not the desktop has
    // made the window active, so the check does not depend on the window manager.
    EXPECT_EQ(w.focusWidget(), h.child<QLineEdit>("MainFormImpl::mPasswordLineEdit"));

    signInByHand();
    EXPECT_TRUE(core.called("login"));
    EXPECT_FALSE(id->isEnabled());
    EXPECT_TRUE(h.child<QWidget>("MainFormImpl::mCancelLoginImageButton")->isVisible());
    EXPECT_EQ(h.child<QLabel>("MainFormImpl::mSigningStatusLabel")->text(), QStringLiteral("Signing In..."));
    // The animation plays while signing in, and only then.
    QMovie* movie = h.child<QLabel>("MainFormImpl::mLoginMovie")->movie();
    // The pointer is kept for the check after the sign-in, when the same movie must have stopped.
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(movie->state(), QMovie::Running);
    keepShot(&w, QStringLiteral("fake_signing_in"));

    core.addBuddy("sip:bob_AT_mail.test@vx", "Bob Builder", 1);
    // addBuddy returns the stored record, so its status text can be filled in on the spot.
    core.addBuddy("sip:carol_AT_mail.test@vx", "Carol Singer", 3).text = "Away from Desk";
    core.addBuddy("sip:dave_AT_mail.test@vx", "Dave Offline", 0);
    coreSignsIn();
    EXPECT_TRUE(core.called("setStatus 1 Available"));
    EXPECT_TRUE(h.child<QWidget>("MainFormImpl::mMainConsolePanel")->isVisible());
    EXPECT_FALSE(h.child<QWidget>("MainFormImpl::mLoginPanel")->isVisible());
    EXPECT_NE(movie->state(), QMovie::Running);
    EXPECT_TRUE(w.menuItem(268)->isEnabled());

    auto categories = std::make_shared<VelmarDoc::CategoryMap>();
    (*categories)[""] = {"sip:bob_AT_mail.test@vx", "sip:dave_AT_mail.test@vx"};
    (*categories)["Friends"] = {"sip:carol_AT_mail.test@vx"};
    core.categorizedBuddiesReceived(categories);
    auto phoneBook = std::make_shared<VelmarDoc::StringMap>();
    (*phoneBook)["+15550100"] = "Pizza Place";
    core.contactsRetrieved(phoneBook);
    // Both lists arrive as posted events, hence the wait. One contact from each is enough to know
    // that both have been handled.
    ASSERT_TRUE(waitFor([&] { return w.buddyItem("sip:carol_AT_mail.test@vx") && w.phoneBookItem("+15550100"); }));
    // Both placements are covered: Bob in the default group, Carol in a folder that exists only
    // because the batch named it.
    EXPECT_EQ(w.buddyItem("sip:bob_AT_mail.test@vx")->parent(), w.defaultGroup());
    ASSERT_NE(w.findFolderGroup(QStringLiteral("Friends")), nullptr);
    EXPECT_EQ(w.buddyItem("sip:carol_AT_mail.test@vx")->parent(), w.findFolderGroup(QStringLiteral("Friends")));
    // The brackets are added by the item. Bob, who has no status text of his own, must show
    // nothing rather than an empty pair.
    EXPECT_EQ(w.buddyItem("sip:carol_AT_mail.test@vx")->mStatusText, QStringLiteral("(Away from Desk)"));
    EXPECT_TRUE(w.buddyItem("sip:bob_AT_mail.test@vx")->mStatusText.isEmpty());
    // The re-sort waits for the pump and runs once for the batch.
    EXPECT_TRUE(waitFor([&] { return !w.resortPending() && w.groupsToResort() == 0; }));
    EXPECT_EQ(w.defaultGroup()->child(0), w.buddyItem("sip:bob_AT_mail.test@vx")); // online first

    // Presence changes arrive as buddy updates.
    core.buddies["sip:dave_AT_mail.test@vx"].presence = 1;
    // The report names only the id, so the record has to be changed first; fired the other way
    // round, the window could read the old presence.
    core.buddyUpdated("sip:dave_AT_mail.test@vx");
    EXPECT_TRUE(waitFor([&] {
        // Pop-ups are found by the contact's id. The cast gives null for another kind of form
        // under that id, so the wait goes on until it is the sign-in notice.
        return qobject_cast<BuddyLoginNotifyFormImpl*>(QAutoCloseForm::findForm("sip:dave_AT_mail.test@vx"));
    }));
    // An update for an id the core does not know does nothing.
    core.buddyUpdated("sip:nobody@vx");
    // Nothing signals that an update was ignored, so the event is simply given time to arrive
    // before the list is checked.
    QTest::qWait(50);
    EXPECT_EQ(w.buddyItem("sip:nobody@vx"), nullptr);
    keepShot(&w, QStringLiteral("fake_signed_in"));

    // Sign out from the File menu.
    w.menuItem(268)->trigger();
    EXPECT_TRUE(core.called("logout"));
    // The menu item only asks the core to sign out. The panel and the list change on the core's
    // answer, which the test plays here, and they must have changed by the time the call returns.
    core.loggedOut();
    EXPECT_TRUE(h.child<QWidget>("MainFormImpl::mLoginPanel")->isVisible());
    EXPECT_EQ(w.buddyItem("sip:bob_AT_mail.test@vx"), nullptr);
    EXPECT_TRUE(w.folderGroups().empty());
    EXPECT_FALSE(w.menuItem(268)->isEnabled());
}

// One window goes through all the failures in turn, so every round after the first also shows that
// a failed sign-in leaves the form ready for another try.
TEST_F(MainWindow, EverySignInFailureCodeIsShown)
{
    MainFormImpl& w = h.make();
    FakeCore& core = *h.core;
    w.show();
    const struct
    {
        Velmar::ErrorCode code;
        const char* text;
        bool backToPanel;
    } cases[] = {
        {Velmar::LoginAuthError, "Account name/password error. Please try again.", false},
        {Velmar::LoginNetworkLost, "Network connectivity lost.", true},
        {Velmar::LoginSystemError, "System error.", true},
        {Velmar::LoginFatalError, "Fatal system error.", true},
        {Velmar::LoginServerUnreachable, "Could not contact server.", true},
    };
    auto* line = h.child<QLabel>("MainFormImpl::mLoginStatusLabel");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        readyToSignIn();
        signInByHand();
        core.loginError(c.code);
        EXPECT_EQ(line->text(), QString::fromLatin1(c.text));
        EXPECT_EQ(line->isVisible(), *c.text != 0);
        // A wrong password keeps the user at the password field, ready to type again; after the
        // other failures the account can be edited too.
        if (c.code == Velmar::LoginAuthError)
        {
            EXPECT_TRUE(h.child<QLineEdit>("MainFormImpl::mPasswordLineEdit")->isEnabled());
            EXPECT_EQ(w.focusWidget(), h.child<QLineEdit>("MainFormImpl::mPasswordLineEdit"));
            keepShot(&w, QStringLiteral("fake_sign_in_failed"));
        }
        else if (*c.text)
        {
            EXPECT_TRUE(h.child<QWidget>("MainFormImpl::mLoginPanel")->isVisible());
            EXPECT_TRUE(h.child<QLineEdit>("MainFormImpl::mAccountIdLineEdit")->isEnabled());
        }
        // Empties the set, so that readyToSignIn in the next round announces a change and not what
        // the window already has.
        core.appActions = {};
        core.consoleActionsChanged(core.appActions);
    }
}

// The choice made before sign-in is only stored; it goes to the core once the service has let the
// user in.
TEST_F(MainWindow, PresenceChoicesGoToTheCore)
{
    MainFormImpl& w = h.make();
    FakeCore& core = *h.core;
    w.show();
    // Signing in as "Happy to Talk" publishes code 1 with that text.
    w.loginStatusMenu()->actions().at(1)->trigger();
    EXPECT_EQ(h.child<QActiveButtonLabel>("MainFormImpl::mLoginStatusButton")->text(), QStringLiteral("Happy to Talk"));
    EXPECT_EQ(static_cast<IUserPreferences*>(w.preferences())->loginAsStatus(), 1);
    EXPECT_TRUE(core.callsOf("setStatus").empty()); // nothing sent before sign-in
    readyToSignIn();
    signInByHand();
    coreSignsIn();
    EXPECT_TRUE(core.called("setStatus 1 Happy to Talk"));

    const struct
    {
        int id;
        const char* call;
    } choices[] = {{258, "setStatus 1 Available"},   {259, "setStatus 1 Happy to Talk"},
                   {260, "setStatus 2 Working"},     {261, "setStatus 3 Away from Desk"},
                   {262, "setStatus 4 Do Not Disturb"}, {263, "setStatus 5 Invisible to Others"}};
    // The code does not identify the choice: Available and Happy to Talk both go out as 1, and
    // only the text tells them apart. Both parts are therefore compared.
    for (const auto& c : choices)
    {
        core.calls.clear();
        w.menuItem(c.id, w.statusMenu())->trigger();
        // The calls were cleared for this round, so equality with one entry also rules out a
        // second setStatus.
        EXPECT_EQ(core.callsOf("setStatus"), std::vector<std::string>{c.call});
        // The expected text is the call from its third word on: "setStatus 3 Away from Desk" gives
        // "Away from Desk".
        EXPECT_EQ(w.currentStatus().text, QString::fromLatin1(c.call).section(' ', 2));
    }
}

// The rule kept is that automatic sign-in is never on without the remembered account: clearing the
// one clears the other, and setting automatic brings the remembering back.
TEST_F(MainWindow, TheTwoCheckBoxesGoTogether)
{
    h.make().show();
    auto* remember = h.child<QCheckBox>("MainFormImpl::mRememberMeCheckBox");
    auto* automatic = h.child<QCheckBox>("MainFormImpl::mSignMeInAutomaticallyCheckBox");
    ASSERT_TRUE(remember->isChecked() && automatic->isChecked());
    remember->setChecked(false);
    EXPECT_FALSE(automatic->isChecked());
    automatic->setChecked(true);
    EXPECT_TRUE(remember->isChecked());
}

TEST_F(MainWindow, StoredCredentialsSignInByThemselves)
{
    MainFormImpl& w = h.make({[](MemoryStore& s) { s.ints["signMeInAutomatically"] = 0; }});
    // Without credentials nothing happens by itself.
    EXPECT_FALSE(h.core->called("login"));
    // The stored setting for automatic sign-in is 0, yet credentials handed over this way still
    // lead to a login, which comes from the event loop and not inside the call.
    w.setLoginCredentials("alice@mail.test", "secret");
    EXPECT_TRUE(waitFor([&] { return h.core->called("login"); }));
    EXPECT_EQ(w.accountIdText(), QStringLiteral("alice@mail.test"));
}

// An account named in the "ServiceAccounts" setting takes invitations without a prompt.
TEST_F(MainWindow, AServiceAccountTakesInvitationsWithoutAsking)
{
    WindowOptions options;
    options.store = [](MemoryStore& s) { s.texts["ServiceAccounts"] = "desk@mail.test ALICE@mail.test"; };
    h.make(options).show();
    readyToSignIn();
    signInByHand();
    coreSignsIn();
    h.core->invitationReceived({"sip:eve@vx", "eve@x", "Eve"});
    EXPECT_TRUE(waitFor([&] { return h.core->called("acceptBuddyInvitation sip:eve@vx"); }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MainWindow, InvitationsAreAskedOneAfterAnother)
{
    MainFormImpl& w = h.make();
    FakeCore& core = *h.core;
    w.show();
    readyToSignIn();
    signInByHand();
    coreSignsIn();
    // Answer each prompt as it opens: Yes to the first, close the second.
    std::vector<QString> asked;
    int answered = 0;
    QTimer answer;
    // A modal prompt runs an event loop of its own, so the test cannot answer it from the next
    // line. The timer keeps firing inside that loop and answers whichever dialog is on top.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        asked.push_back(dialog->findChild<QTextEdit*>(QStringLiteral("mTextEdit"))->toPlainText());
        if (answered++ == 0)
        {
            // A second invitation arrives while the first prompt is open.
            core.invitationReceived({"sip:frank@vx", "frank@x", "Frank"});
            // The delegate only posts its event, which has to be delivered here before the queue
            // can hold Frank. A count of 1 shows that he waits behind the open prompt.
            QCoreApplication::processEvents();
            EXPECT_EQ(w.queuedInvitations().size(), 1u);
            dialog->findChild<QPushButton*>(QStringLiteral("mYesPushButton"))->click();
        }
        else
            dialog->reject();
    });
    answer.start(50);
    core.invitationReceived({"sip:eve@vx", "eve@x", "Eve"});
    ASSERT_TRUE(waitFor([&] { return answered >= 2; }));
    answer.stop();
    // Fatal, because the next lines index both entries.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(asked[0].startsWith(QStringLiteral("Eve is inviting you")));
    EXPECT_TRUE(asked[1].startsWith(QStringLiteral("Frank is inviting you")));
    EXPECT_TRUE(core.called("acceptBuddyInvitation sip:eve@vx"));
    EXPECT_TRUE(core.callsOf("acceptBuddyInvitation sip:frank").empty());
    // The unanswered one stays outstanding for the next run.
    Velmar::OutstandingInvitationMap outstanding;
    // The map is filled through the argument. Eve must be gone from it, as her invitation was
    // accepted, while closing the prompt counts as no answer and leaves Frank in.
    static_cast<Velmar::IVelmarPreferences*>(w.preferences())->outstandingInvitations(outstanding);
    EXPECT_EQ(outstanding.count("sip:frank@vx"), 1u);
    EXPECT_EQ(outstanding.count("sip:eve@vx"), 0u);
}

TEST_F(MainWindow, ThePopUpsNotifyMeCommandAsksBeforeItAsksTheCore)
{
    MainFormImpl& w = h.make();
    FakeCore& core = *h.core;
    w.show();
    readyToSignIn();
    signInByHand();
    coreSignsIn();
    core.addBuddy("sip:bob_AT_mail.test@vx", "Bob Builder", 0);
    // Closed without OK first, then confirmed.
    int answered = 0;
    QTimer answer;
    // The first dialog is rejected and any later one confirmed. The timer stays on to the end of
    // the test, so an unexpected dialog would be answered and counted too.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        if (answered++ == 0)
            dialog->reject();
        else
            dialog->findChild<QPushButton*>(QStringLiteral("mYesPushButton"))->click();
    });
    answer.start(50);
    w.dialogs().openNotifyMe("sip:bob_AT_mail.test@vx");
    ASSERT_TRUE(waitFor([&] { return answered == 1; }));
    // The count goes up before the dialog is dismissed, so the extra 100 ms lets the dismissal
    // finish before the test checks that nothing was sent.
    QTest::qWait(100);
    EXPECT_FALSE(core.called("setNotify sip:bob_AT_mail.test@vx"));
    w.dialogs().openNotifyMe("sip:bob_AT_mail.test@vx");
    ASSERT_TRUE(waitFor([&] { return core.called("setNotify sip:bob_AT_mail.test@vx"); }));
    EXPECT_EQ(answered, 2);
    // Nobody known by that id: nothing is asked and nothing set.
    w.dialogs().openNotifyMe("sip:nobody@vx");
    QTest::qWait(200);
    // Still 2: a prompt for the unknown id would have been counted by the timer within the wait.
    EXPECT_EQ(answered, 2);
    EXPECT_FALSE(core.called("setNotify sip:nobody@vx"));
}

TEST_F(MainWindow, QuittingExitsTheCoreAndTheShutdownDrainsIt)
{
    MainFormImpl& w = h.make();
    FakeCore* core = h.core;
    w.show();
    core->exitSteps = 5;
    int stepsAtExit = -1;
    core->onProcess = [&] {
        if (stepsAtExit < 0 && core->called("exit"))
            stepsAtExit = core->steps;
    };
    // Quitting asks the core to exit and hides the window at once, but the object lives on until
    // the reset below, which does the draining.
    w.onContextQuit();
    EXPECT_TRUE(core->called("exit"));
    EXPECT_FALSE(w.isVisible());
    int finalSteps = 0;
    // The reset deletes the core, so its step count is copied out at every step; reading it
    // afterwards through the local pointer would touch freed memory.
    core->onProcess = [&] { finalSteps = core->steps; };
    h.window.reset();
    EXPECT_EQ(h.core, nullptr); // deleted after the drain
    EXPECT_GE(finalSteps, 5);
}

// With exitSteps at -1 the core never reports that it is done. Destroying the window, without any
// quit before it, must give up after 6000 passes instead of hanging.
TEST_F(MainWindow, ACoreThatNeverFinishesItsExitHoldsTheShutdownOnlySoLong)
{
    h.make();
    h.core->exitSteps = -1;
    int steps = 0;
    h.core->onProcess = [&] { steps = h.core->steps; };
    h.window.reset();
    EXPECT_GE(steps, 6000);
    EXPECT_LE(steps, 6000 + 200); // the drain's passes, plus the pump's before it
}

TEST_F(MainWindow, ClosingBeforeEverHidingQuitsAfterwardsItOnlyHides)
{
    MainFormImpl& w = h.make();
    w.show();
    // A real X server and window manager are involved, so the limit is generous; the call returns
    // as soon as the window is exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
    w.doHide();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(h.core->called("exit"));
    w.bringToFront();
    EXPECT_TRUE(waitFor([&] { return w.isVisible(); }));
    // The window has been hidden once by now, so closing it leaves the core running, and the quit
    // command is what ends the program.
    w.close();
    EXPECT_FALSE(h.core->called("exit"));
    w.onContextQuit();
    EXPECT_TRUE(h.core->called("exit"));
}

TEST_F(MainWindow, WithoutATrayClosingQuitsAndFileQuitAlwaysWorks)
{
    bool tray = false;
    // The window asks this callback whether there is a tray, which lets the test take it away
    // whatever the desktop offers.
    MainFormImpl& w = h.make({.trayAvailable = [&] { return tray; }});
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));

    // File's Quit stays usable whatever the core's state disables.
    QAction* quit = w.menuItem(534, w.findChild<QMenu*>(QStringLiteral("mFileMenu")));
    ASSERT_NE(quit, nullptr);
    w.setQuitEnabled(false);
    EXPECT_TRUE(quit->isEnabled());

    // File › Close only minimises: nothing could bring a hidden window back.
    w.menuItem(270)->trigger();
    EXPECT_FALSE(h.core->called("exit"));
    // Qt counts a minimised window as visible, which is how this differs from hiding.
    EXPECT_TRUE(w.isVisible());
    w.bringToFront();
    EXPECT_TRUE(w.close());
    EXPECT_TRUE(h.core->called("exit"));
    EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindow, FileQuitQuitsEvenWhenTheWindowHides)
{
    MainFormImpl& w = h.make();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
    w.doHide();
    // close() runs exactly once here. The check passes if the window refuses the close, and also
    // if it accepts it without telling the core to exit.
    EXPECT_FALSE(w.close() && h.core->called("exit"));
    w.menuItem(534, w.findChild<QMenu*>(QStringLiteral("mFileMenu")))->trigger();
    EXPECT_TRUE(h.core->called("exit"));
}

TEST_F(MainWindow, TheTitleShowsTheProgramsIcon)
{
    MainFormImpl& w = h.make();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
    for (int size : {16, 32})
    {
        SCOPED_TRACE(size);
        // Both %1 marks take the size: 16 gives the folder 16x16.
        const QImage drawn(QStringLiteral(VX_SKIN_OUTPUT "/icons/hicolor/%1x%1/apps/vemvox.png").arg(size));
        ASSERT_FALSE(drawn.isNull());
        // Images of different formats compare as unequal, so both sides are brought to ARGB32. The
        // ratio of 1.0 keeps a scaled desktop from handing back an icon of twice the pixels.
        EXPECT_EQ(w.windowIcon().pixmap(QSize(size, size), 1.0).toImage().convertToFormat(QImage::Format_ARGB32),
                  drawn.convertToFormat(QImage::Format_ARGB32));
    }
    keepShot(&w, QStringLiteral("main_window_title_icon"));
}

TEST_F(MainWindow, TheSignInLinksShowWholeEachWithItsBullet)
{
    MainFormImpl& w = h.make();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
    auto* panel = h.child<QWidget>("MainFormImpl::mLoginPanel");
    ASSERT_NE(panel, nullptr);
    const struct
    {
        const char* link;
        const char* bullet;
    } links[] = {
        {"MainFormImpl::mSignUpActiveLabel", "MainFormImpl::mSignUpArrowLabel"},
        {"MainFormImpl::mForgotPwdActiveLabel", "MainFormImpl::mForgotPwdArrowLabel"},
        {"MainFormImpl::mServiceStatusActiveLabel", "MainFormImpl::mServiceStatusArrowLabel"},
    };
    for (const auto& l : links)
    {
        SCOPED_TRACE(l.link);
        auto* link = h.child<QActiveLabel>(l.link);
        auto* bullet = h.child<QLabel>(l.bullet);
        ASSERT_NE(link, nullptr);
        ASSERT_NE(bullet, nullptr);
        // Whole at the window's default width, inside the panel.
        EXPECT_EQ(link->shownText(), link->text());
        // right() is the last column inside the rectangle, not the one after it: in a panel 275
        // wide the largest value allowed is 274.
        EXPECT_LE(link->geometry().right(), panel->width() - 1);
        // The bullet on its line, left of the link.
        EXPECT_TRUE(bullet->isVisible());
        EXPECT_LT(bullet->geometry().right(), link->x());
        EXPECT_GE(bullet->y(), link->y());
        EXPECT_LE(bullet->geometry().bottom(), link->geometry().bottom());
    }
    keepShot(panel, QStringLiteral("sign_in_links"));
}

TEST_F(MainWindow, TheMenuBarSpansTheWindowAndOverflowsWhenNarrow)
{
    MainFormImpl& w = h.make();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
    auto* bar = h.child<QImageMenuBar>("MainFormImpl::mMainMenuBar");
    ASSERT_NE(bar, nullptr);
    for (int width : {325, 420})
    {
        SCOPED_TRACE(width);
        w.resize(width, w.height());
        // The bar follows the resize only after the event loop has run, so its width is waited for
        // before the overflow button is judged.
        EXPECT_TRUE(waitFor([&] { return bar->width() == w.contentPane()->width(); })) << bar->width();
        EXPECT_FALSE(bar->overflowButton()->isVisible());
    }
    // Narrower than its items: the last ones go behind the overflow button.
    w.setMinimumWidth(120);
    // The minimum had to come down first, or the resize to 160 would be held at the window's usual
    // 275.
    w.resize(160, w.height());
    EXPECT_TRUE(waitFor([&] { return bar->overflowButton()->isVisible(); }));
    EXPECT_EQ(bar->overflowButton()->geometry().right(), bar->width() - 1);
    keepShot(&w, QStringLiteral("menu_bar_overflow"));
}

TEST_F(MainWindow, TheWindowFitsCommonScreensAtEachScale)
{
    // Available areas in the window's own pixels: at 200 % a 1920 x 1080
    // screen is 960 x 540, less a panel.
    const struct
    {
        const char* what;
        QRect area;
    } screens[] = {
        {"1366 x 768 at 100 %", QRect(0, 0, 1366, 728)},
        {"1920 x 1080 at 200 %", QRect(0, 0, 960, 516)},
        {"1024 x 768 at 100 %, panel on top", QRect(0, 32, 1024, 736)},
    };
    for (const auto& s : screens)
    {
        SCOPED_TRACE(s.what);
        MainFormImpl& w = h.make({.availableArea = [&] { return s.area; }});
        // The dial pad makes the window taller, so the fit is tested with it shown: 611 would not
        // go into the 516 of the second screen.
        ASSERT_TRUE(w.dialPadShown());
        EXPECT_LE(w.minimumHeight(), s.area.height());
        // Position counts as well as size: the third area starts at y 32, so a window placed at
        // the top of the screen would fail.
        EXPECT_TRUE(s.area.contains(w.geometry())) << w.geometry().height();
        // Hiding and showing the dial pad again keeps it so.
        w.onDialPadButtonToggled(false);
        w.onDialPadButtonToggled(true);
        EXPECT_LE(w.minimumHeight(), s.area.height());
        EXPECT_LE(w.height(), s.area.height());
        // The window goes before the next round builds its own, and while the screen entry its
        // area callback refers to is still in use.
        h.window.reset();
    }
}

TEST_F(MainWindow, SleepSignsOffAndResumeRecoversTheCore)
{
    MainFormImpl& w = h.make();
    MainFormImplTestAccess::prepareForSleep(w, true);
    EXPECT_EQ(h.core->callsOf("suspend").size(), 1u);
    EXPECT_TRUE(h.core->called("processPending"));
    h.core->calls.clear();
    MainFormImplTestAccess::prepareForSleep(w, false);
    // Comparing the whole list fixes the order: pending work is processed before the core is told
    // of the resume. The calls of the suspend were cleared above so as not to mix in.
    EXPECT_EQ(h.core->calls, (std::vector<std::string>{"processPending", "powerResume"}));
}

TEST_F(MainWindow, TheProgramsDriveGoingAwayQuits)
{
    MainFormImpl& w = h.make();
    w.show();
    QUSBMonitorThread& monitor = MainFormImplTestAccess::driveMonitor(w);
    // Atomic, because the monitor's thread reads it through the probe while the test's thread
    // changes it.
    std::atomic<bool> present{true};
    // The probe is set before the thread starts, so the first look already goes to the test's flag
    // and not to a real drive.
    monitor.setProbe([&] { return present.load(); });
    monitor.start();
    QTest::qWait(700);
    EXPECT_FALSE(h.core->called("exit"));
    present = false;
    // The monitor finds the drive gone on its own thread; the wait turns the event loop so that
    // the quit can reach the window.
    EXPECT_TRUE(waitFor([&] { return h.core->called("exit"); }, 5000));
    EXPECT_FALSE(w.isVisible());
}

} // namespace
