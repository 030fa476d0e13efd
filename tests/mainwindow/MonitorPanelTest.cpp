// The call monitor: call rows in each state with their texts, looks and timer,
// the meters, the rows' layout with the notice of missed calls and call-me
// requests, selection, the end of a row, the balance panel; and the monitor in
// the signed-in main window (screenshot of a connected call row).
#include "MainWindowTestSupport.h"

#include "velmar/Vemvox-QT/mainwindow/MonitorPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/QMarquee.h"
#include "velmar/Vemvox-QT/widgets/QStatusBarEx.h"

#include <QTimer>
#include <QSignalSpy>

using namespace mwtest;
using Velmar::VelmarDoc;

namespace {

// Each test gets a manager of its own. The archive path is the build's skin folder, joined to the
// slash at compile time, followed by the archive's name.
std::unique_ptr<QResourceManager> appResources()
{
    return std::make_unique<QResourceManager>(QStringLiteral(VX_SKIN_OUTPUT "/") +
                                                  QString::fromLatin1(vxskin::kAppResArchive),
                                              QString::fromLatin1(vxskin::kAppResXml));
}

// The monitor here sits in a bare host widget with a fake core behind it, so a test drives the
// rows by calling them directly and moves time by adding to the clock member.
class MonitorPanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        res = appResources();
        // A fatal failure here makes the test framework skip the test body, while TearDown still
        // runs. The host is null then, which the reset there accepts.
        ASSERT_TRUE(res->isLoaded());
        host = std::make_unique<QWidget>();
        host->resize(325, 300);
        // The monitor is held as a raw pointer with the host as its parent. Tests must not use it
        // after the host is reset.
        monitor = new MonitorPanel(res.get(), host.get(), "monitor");
        monitor->setCore(&core);
        // A height of 1 is what the monitor has while it is empty. The layout tests wait for this
        // same value when all rows are gone.
        monitor->setGeometry(0, 0, 325, 1);
        host->show();
        // The clock is set on the class, not on one row. The lambda reads the member at each call,
        // so a later "clock +=" is seen by rows that already exist.
        CallSessionItemPanel::setClock([this] { return clock; });
    }
    void TearDown() override
    {
        // The widgets go first, while the core and the resources they were given still exist. The
        // clock is then cleared because its lambda holds a pointer to this fixture, which is about
        // to be destroyed.
        host.reset();
        CallSessionItemPanel::setClock({});
    }

    // The start value itself does not matter, since the tests look at differences from it.
    std::time_t clock = 1'800'000'000;
    FakeCore core;
    // The host is declared after the core and the resources, so it would be destroyed before them
    // even without the reset in TearDown.
    std::unique_ptr<QResourceManager> res;
    std::unique_ptr<QWidget> host;
    MonitorPanel* monitor = nullptr;
};

TEST_F(MonitorPanelTest, EachStateHasItsTextLookAndToolTip)
{
    const int compact = res->pixmap(QStringLiteral("mon_part_col_center"))->height();
    const int full = res->pixmap(QStringLiteral("mon_part_center"))->height();
    // With equal heights the height column below could not tell a compact row from a full one, so
    // the test stops here.
    ASSERT_NE(compact, full);
    const QString holdTip = QStringLiteral("Double click to resume the call.  Right click for more options.");
    const QString callTip = QStringLiteral("Double click to hold the call.  Right click for more options.");
    // One entry for each state: the setter to call through a member pointer, then what the row
    // must report after it. Only the connected state uses the full height, and only the connected
    // and holding states have a tool tip.
    const struct
    {
        void (CallSessionItemPanel::*set)();
        int state;
        const char* text;
        int height;
        bool compact;
        QString tip;
    } cases[] = {
        {&CallSessionItemPanel::setCalling, 3, "Calling:", compact, true, QString()},
        {&CallSessionItemPanel::setReceiving, 2, "Receiving:", compact, true, QString()},
        {&CallSessionItemPanel::setInCall, 1, "In call with:", full, false, callTip},
        {&CallSessionItemPanel::setHolding, 4, "Holding:", compact, true, holdTip},
        {&CallSessionItemPanel::setOnHold, 5, "On hold:", compact, true, QString()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Without this, adding "call-1" again would return the row of the previous case, still in
        // its old state, and the check for state 0 would fail.
        monitor->clearAll();
        CallSessionItemPanel* row = monitor->addCallSession(QStringLiteral("call-1"), QStringLiteral("Bob Builder"));
        EXPECT_EQ(row->state(), 0);
        // An empty string compares equal to a null one here, so either passes.
        EXPECT_EQ(row->stateText(), QString());
        (row->*c.set)();
        EXPECT_EQ(row->state(), c.state);
        EXPECT_EQ(row->stateText(), QString::fromLatin1(c.text));
        EXPECT_EQ(row->height(), c.height);
        EXPECT_EQ(row->isCompact(), c.compact);
        EXPECT_EQ(row->toolTip(), c.tip);
        // The row leaves 15 pixels free on each side: in a monitor 325 wide it is 295 wide and
        // starts at 15.
        EXPECT_EQ(row->width(), monitor->width() - 30);
        EXPECT_EQ(row->x(), 15);
    }
    // The last pass of the loop left its row in place, so this is the row that is on hold.
    CallSessionItemPanel* row = monitor->findCallSession(QStringLiteral("call-1"));
    row->setEnding(QStringLiteral("Rejecting call"));
    EXPECT_EQ(row->state(), 6);
    EXPECT_EQ(row->stateText(), QStringLiteral("Rejecting call"));
    EXPECT_FALSE(row->isActive());
    // Called without a text, a second setEnding replaces the earlier text with the default one.
    row->setEnding();
    EXPECT_EQ(row->stateText(), QStringLiteral("Ending call:"));
    // A failure text replaces the state's without changing the state.
    row->setCalling();
    row->setStateText(QStringLiteral("Busy (486)"));
    EXPECT_EQ(row->state(), 3);
    EXPECT_EQ(row->stateText(), QStringLiteral("Busy (486)"));
    // The same id finds the same row.
    EXPECT_EQ(monitor->addCallSession(QStringLiteral("call-1"), QStringLiteral("Other")), row);
    // The name given with an id that is already known is ignored, so the row keeps its first name.
    EXPECT_EQ(row->displayName(), QStringLiteral("Bob Builder"));
}

TEST_F(MonitorPanelTest, TheTimerCountsFromTheFirstConnectionThroughHoldAndPastADay)
{
    CallSessionItemPanel* row = monitor->addCallSession(QStringLiteral("c"), QStringLiteral("Bob"));
    // The timer is waited for, so a row may start it after addCallSession has returned, once
    // events are handled.
    EXPECT_TRUE(waitFor([&] { return row->timerRunning(); }));
    row->setCalling();
    clock += 30; // ringing does not count
    // Calling tick by hand refreshes the text at once, so the test need not wait for a real second
    // to pass.
    row->tick();
    EXPECT_EQ(row->elapsedText(), QString());
    row->setInCall();
    EXPECT_EQ(row->elapsedText(), QStringLiteral("00:00:00"));
    // 3725 seconds are 3600 + 2 * 60 + 5, hence 01:02:05. The 30 seconds of ringing are not in it.
    clock += 3725;
    row->tick();
    EXPECT_EQ(row->elapsedText(), QStringLiteral("01:02:05"));
    row->setHolding();
    clock += 10;
    row->tick();
    EXPECT_EQ(row->elapsedText(), QStringLiteral("01:02:15"));
    // If resuming set a new start time, the text a day later would be 24:00:00. With the first
    // start kept it is 3735 + 86400 = 90135 seconds, which is 25:02:15.
    row->setInCall(); // resumed: the start time stays
    row->setOnHold();
    clock += 86400;
    row->tick();
    // A call of more than a day goes on counting hours.
    EXPECT_EQ(row->elapsedText(), QStringLiteral("25:02:15"));
    // The row's own one-second timer moves the text.
    row->setInCall();
    // No tick is called here, so only the row's timer can change the text. The clock moves by hand
    // alone, so a late or repeated timeout still gives 25:02:16.
    clock += 1;
    EXPECT_TRUE(waitFor([&] { return row->elapsedText() == QStringLiteral("25:02:16"); }, 5000));
    row->hide();
    EXPECT_FALSE(row->timerRunning());

    // The edges of the format: the last second before a carry, hours that grow to three digits,
    // and a negative span, as from a clock set back, which is shown as zero.
    const struct
    {
        long long seconds;
        const char* text;
    } formats[] = {{0, "00:00:00"}, {59, "00:00:59"}, {3600, "01:00:00"}, {86399, "23:59:59"},
                   {86400, "24:00:00"}, {360000, "100:00:00"}, {-5, "00:00:00"}};
    for (const auto& f : formats)
        EXPECT_EQ(CallSessionItemPanel::formatElapsed(f.seconds), QString::fromLatin1(f.text)) << f.seconds;
}

TEST_F(MonitorPanelTest, MetersCountBarsOnlyInACallAndAMutedRowShowsNoMicrophone)
{
    // A higher value means fewer bars. The table holds both sides of each step: up to 17 gives
    // five bars, up to 34 four, up to 68 three, up to 119 two, up to 187 one, and 188 or more
    // none.
    const struct
    {
        unsigned value;
        int bars;
    } network[] = {{0, 5}, {17, 5}, {18, 4}, {34, 4}, {35, 3}, {68, 3}, {69, 2}, {119, 2}, {120, 1},
                   {187, 1}, {188, 0}, {255, 0}, {65535, 0}};
    for (const auto& n : network)
        EXPECT_EQ(CallSessionItemPanel::networkBarsOf(n.value), n.bars) << n.value;
    // The integer division rounds odd levels up: level 0 gives no bar, 1 and 2 give one, 8 gives
    // four and 9 gives five.
    for (int level = 0; level <= 9; ++level)
        EXPECT_EQ(CallSessionItemPanel::micBarsOf(level), (level + 1) / 2) << level;

    CallSessionItemPanel* row = monitor->addCallSession(QStringLiteral("c"), QStringLiteral("Bob"));
    row->setCalling();
    // In a call these values would fill both meters with five bars, so the zeros below come from
    // the row's state and not from the values.
    row->setNetworkValue(10);
    row->setMicLevel(9);
    EXPECT_EQ(row->networkBars(), 0); // not in a call yet
    EXPECT_EQ(row->micBars(), 0);
    row->setInCall();
    // 60 lies between 35 and 68 and gives three bars; level 5 gives (5 + 1) / 2 = 3.
    row->setNetworkValue(60);
    row->setMicLevel(5);
    EXPECT_EQ(row->networkBars(), 3);
    EXPECT_EQ(row->micBars(), 3);
    // Muting is set on the monitor, which passes it on to its row.
    monitor->setMuted(true);
    EXPECT_TRUE(row->isMuted());
    // A level that arrives while muted is kept but not shown. Unmuting then shows five bars for
    // this 9 without a new level; the older 5 would have given three.
    row->setMicLevel(9);
    EXPECT_EQ(row->micBars(), 0);
    monitor->setMuted(false);
    EXPECT_EQ(row->micBars(), 5);
}

TEST_F(MonitorPanelTest, RowsAndTheNoticeStackWithEightPixelGaps)
{
    // Heights and positions are waited for throughout this test, because the monitor may arrange
    // its rows after the call that changed them has returned.
    EXPECT_TRUE(waitFor([&] { return monitor->height() == 1; }));
    CallSessionItemPanel* a = monitor->addCallSession(QStringLiteral("a"), QStringLiteral("Ann"));
    // One row has a gap of 8 above it and another below, 16 in all. With the notice as a second
    // item there are three gaps, hence the 24 further down.
    EXPECT_TRUE(waitFor([&] { return monitor->height() == a->height() + 16; }));
    EXPECT_EQ(a->y(), 8);

    InfoItemPanel* info = monitor->infoPanel();
    EXPECT_TRUE(info->isHidden());
    monitor->addMissedCall();
    EXPECT_EQ(info->missedCallsLabel()->text(), QStringLiteral("You have 1 missed call"));
    EXPECT_TRUE(waitFor([&] { return monitor->height() == a->height() + info->height() + 24; }));
    EXPECT_EQ(info->y(), a->y() + a->height() + 8);
    monitor->addMissedCall();
    EXPECT_EQ(info->missedCallsLabel()->text(), QStringLiteral("You have 2 missed calls"));
    monitor->addCallMe();
    EXPECT_EQ(info->callMesLabel()->text(), QStringLiteral("You have 1 Call-Me request"));
    // The second line starts below the first, so its place depends on the height of the first
    // label plus 4.
    EXPECT_EQ(info->callMesLabel()->y(), info->missedCallsLabel()->height() + 4);
    monitor->addCallMe();
    EXPECT_EQ(info->callMesLabel()->text(), QStringLiteral("You have 2 Call-Me requests"));
    // Two lines stretch the strip; one line brings it back.
    const int strip = res->pixmap(QStringLiteral("mon_info_center"))->height();
    EXPECT_GE(info->height(), info->callMesLabel()->y() + info->callMesLabel()->height());

    CallSessionItemPanel* b = monitor->addCallSession(QStringLiteral("b"), QStringLiteral("Ben"));
    b->setInCall();
    // The new row goes below the older row but above the notice, which stays last and is pushed
    // down. Both positions are tested in one wait, so a half-finished layout does not pass.
    EXPECT_TRUE(waitFor([&] { return b->y() == a->y() + a->height() + 8 && info->y() == b->y() + b->height() + 8; }));

    // Clicking a notice clears its count and tells the window.
    QSignalSpy missed(monitor, &MonitorPanel::onMissedCallsClicked);
    // Sending the label's own signal stands in for a mouse click on it.
    emit info->missedCallsLabel()->clicked();
    EXPECT_EQ(missed.count(), 1);
    EXPECT_EQ(info->missedCalls(), 0);
    EXPECT_TRUE(info->missedCallsLabel()->isHidden());
    // With the first line hidden, the call-me line takes the top place, 2 pixels down.
    EXPECT_EQ(info->callMesLabel()->y(), 2);
    EXPECT_EQ(info->height(), strip);
    QSignalSpy callMes(monitor, &MonitorPanel::onCallMesClicked);
    emit info->callMesLabel()->clicked();
    EXPECT_EQ(callMes.count(), 1);
    // Both counts are zero now, so the notice hides itself and its gap is no longer needed.
    EXPECT_TRUE(info->isHidden());

    // A row going away moves the ones below it up.
    delete a;
    EXPECT_EQ(monitor->findCallSession(QStringLiteral("a")), nullptr);
    EXPECT_TRUE(waitFor([&] { return b->y() == 8 && monitor->height() == b->height() + 16; }));
    // A missed call is added first so that clearAll has a count to reset as well as rows to
    // remove.
    monitor->addMissedCall();
    monitor->clearAll();
    EXPECT_TRUE(monitor->rows().empty());
    EXPECT_EQ(info->missedCalls(), 0);
    EXPECT_TRUE(waitFor([&] { return monitor->height() == 1; }));
}

TEST_F(MonitorPanelTest, AnEndingRowGoesAfterTwoSecondsUnlessItCameBack)
{
    // A QPointer turns null when its row is destroyed, so the test can watch for the deletion
    // without touching a dead object.
    QPointer<CallSessionItemPanel> gone = monitor->addCallSession(QStringLiteral("gone"), QStringLiteral("Ann"));
    QPointer<CallSessionItemPanel> back = monitor->addCallSession(QStringLiteral("back"), QStringLiteral("Ben"));
    gone->setInCall();
    back->setInCall();
    gone->setEnding();
    back->setEnding();
    // Going back into the call has to cancel the removal that setEnding began.
    back->setInCall();
    EXPECT_TRUE(waitFor([&] { return gone.isNull(); }, 10000));
    // Both rows began to end at almost the same moment, so a removal of the second that was not
    // cancelled would come due about now. The extra wait gives it time to show.
    QTest::qWait(300);
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(monitor->rows().size(), 1u);
    EXPECT_EQ(monitor->findCallSession(QStringLiteral("gone")), nullptr);
}

TEST_F(MonitorPanelTest, SelectionFollowsTheRowsAndSkipsEndingOnes)
{
    CallSessionItemPanel* a = monitor->addCallSession(QStringLiteral("a"), QStringLiteral("Ann"));
    CallSessionItemPanel* b = monitor->addCallSession(QStringLiteral("b"), QStringLiteral("Ben"));
    CallSessionItemPanel* c = monitor->addCallSession(QStringLiteral("c"), QStringLiteral("Cy"));
    for (auto* r : {a, b, c})
        r->setInCall();
    QSignalSpy selected(monitor, &MonitorPanel::onSessionSelected);
    a->setSelected(true);
    EXPECT_EQ(monitor->selectedSession(), a);
    // Selecting another deselects the first without picking a third.
    c->setSelected(true);
    EXPECT_FALSE(a->isSelected());
    EXPECT_FALSE(b->isSelected());
    EXPECT_EQ(monitor->selectedSession(), c);
    // Exactly two signals, one for each row selected: the deselection of the first row that comes
    // with the second choice sends none of its own.
    ASSERT_EQ(selected.count(), 2);
    EXPECT_EQ(selected.at(1).at(0).value<SessionItemPanel*>(), c);
    // The user leaving no row selected: the first other row that is not ending.
    a->setEnding();
    c->setSelected(false);
    EXPECT_EQ(monitor->selectedSession(), b);
    // A double click on an unselected row tells the window and selects it.
    QSignalSpy doubled(monitor, &MonitorPanel::onSessionItemDoubleClicked);
    // The previous step moved the selection to the second row, so this one is unselected when the
    // double click arrives.
    QTest::mouseDClick(c, Qt::LeftButton);
    EXPECT_EQ(doubled.count(), 1);
    EXPECT_EQ(monitor->selectedSession(), c);
}

TEST_F(MonitorPanelTest, ARowAsksTheCoreWhatTheCallAllows)
{
    CallSessionItemPanel* row = monitor->addCallSession(QStringLiteral("c1"), QStringLiteral("Bob"));
    // Each entry gives the actions the core allows for the call and the five answers expected from
    // them. With no actions at all, every answer is no.
    const struct
    {
        VelmarDoc::ConsoleActions actions;
        bool answer, reject, hangUp, hold, resume;
    } cases[] = {
        {{}, false, false, false, false, false},
        {{VelmarDoc::ConsoleAction(128), VelmarDoc::ConsoleAction(131)}, true, true, false, false, false},
        {{VelmarDoc::ConsoleAction(129), VelmarDoc::ConsoleAction(132)}, false, false, true, true, false},
        {{VelmarDoc::ConsoleAction(130), VelmarDoc::ConsoleAction(133)}, false, false, true, false, true},
    };
    for (const auto& c : cases)
    {
        // The core's entry is found by the row's id and changes while the row exists. The row has
        // to ask anew at each question; an answer kept from an earlier case would fail the next
        // one.
        core.sessions["c1"] = c.actions;
        EXPECT_EQ(row->canAnswer(), c.answer);
        EXPECT_EQ(row->canReject(), c.reject);
        EXPECT_EQ(row->canHangup(), c.hangUp);
        EXPECT_EQ(row->canHold(), c.hold);
        EXPECT_EQ(row->canResume(), c.resume);
    }
}

TEST(BalancePanel, ShowsTheCaptionByBrandAndAPlaceholderValue)
{
    QWidget host;
    // The host is the parent and deletes the panel when it goes out of scope.
    auto* balance = new BalancePanel(&host, "balance");
    balance->resize(325, 22);
    host.show();
    EXPECT_EQ(balance->valueLabel()->text(), QStringLiteral("__.__"));
    EXPECT_EQ(balance->captionLabel()->text(), QStringLiteral("Credit balance"));
    // The value label keeps its left edge 88 pixels from the panel's right side: 237 in a panel
    // 325 wide, and 312 after the resize to 400 below.
    EXPECT_EQ(balance->valueLabel()->x(), 325 - 88);
    int brand = 1;
    // Setting the source changes the caption at once, with no call to refresh it.
    balance->setBrandSource([] { return QStringLiteral("Acme"); }, [&brand] { return brand; });
    EXPECT_EQ(balance->captionLabel()->text(), QStringLiteral("Purchase Acme Credit"));
    // A caption that comes with a balance takes the place of the one made from the brand.
    balance->setBalance(QStringLiteral("Credit"), QStringLiteral("$4.20"));
    EXPECT_EQ(balance->captionLabel()->text(), QStringLiteral("Credit"));
    EXPECT_EQ(balance->valueLabel()->text(), QStringLiteral("$4.20"));
    balance->reset();
    EXPECT_EQ(balance->valueLabel()->text(), QStringLiteral("__.__"));
    balance->resize(400, 22);
    EXPECT_EQ(balance->valueLabel()->x(), 400 - 88);
}

// ---- in the main window --------------------------------------------------------------------------

class MonitorInWindow : public ::testing::Test
{
protected:
    // The window is destroyed here, while the rest of the harness is still in place.
    void TearDown() override { h.window.reset(); }

    // Brings the window to the signed-in state by playing the core's part: it announces the
    // allowed actions, starts the sign-in, and then reports the buddy, the login and the
    // categories. It returns once the buddy's item can be found.
    MainFormImpl& signedInWindow()
    {
        MainFormImpl& w = h.make();
        w.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
        h.core->appActions = {VelmarDoc::RemoveBuddyAction, VelmarDoc::ChangeNickname, VelmarDoc::CallBuddy};
        h.core->consoleActionsChanged(h.core->appActions);
        w.signIn(QStringLiteral("alice@mail.test"), QStringLiteral("secret"), false, false);
        h.core->addBuddy("sip:bob_AT_mail.test@vx", "Bob Builder", 1);
        h.core->logined("Alice Example", "http://127.0.0.1:9/web/", "cookie", "");
        // The category names the buddy by the same id as addBuddy did, and the wait below looks
        // the item up by that id too.
        auto categories = std::make_shared<VelmarDoc::CategoryMap>();
        (*categories)[""] = {"sip:bob_AT_mail.test@vx"};
        h.core->categorizedBuddiesReceived(categories);
        EXPECT_TRUE(waitFor([&] { return w.isSignedIn() && w.buddyItem("sip:bob_AT_mail.test@vx"); }));
        return w;
    }

    Harness h;
};

TEST_F(MonitorInWindow, AConnectedCallRowStandsAboveTheDialBox)
{
    MainFormImpl& w = signedInWindow();
    MonitorPanel* monitor = w.monitorPanel();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->objectName(), QStringLiteral("MainFormImpl::mMonitorPanel"));
    EXPECT_EQ(monitor->core(), w.core());
    // Without calls the monitor takes a single pixel of the window's height.
    EXPECT_EQ(monitor->height(), 1);

    CallSessionItemPanel::setClock([] { return std::time_t(1'800'000'000); });
    CallSessionItemPanel* row = monitor->addCallSession(QStringLiteral("call-7"), QStringLiteral("Bob Builder"));
    row->setInCall();
    // The second clock is 754 seconds ahead, so after the tick the row shows 00:12:34. As both
    // clocks stand still, the picture shows the same time on each run.
    CallSessionItemPanel::setClock([] { return std::time_t(1'800'000'000 + 754); });
    row->tick();
    // 40 gives three network bars, and the level 6 below gives three microphone bars by (6 + 1) /
    // 2.
    row->setNetworkValue(40);
    row->setMicLevel(6);
    row->setSelected(true);
    EXPECT_TRUE(waitFor([&] { return monitor->height() == row->height() + 16; }));
    EXPECT_TRUE(monitor->isVisible());
    EXPECT_EQ(row->width(), monitor->width() - 30);
    // The monitor sits between the contact list and the dial box.
    QWidget* dialBox = h.child<QWidget>("MainFormImpl::mEnterPhoneNumberPanel");
    ASSERT_NE(dialBox, nullptr);
    // Both edges are turned into window coordinates before they are compared, since positions
    // within different parents cannot be compared directly.
    EXPECT_LE(monitor->mapTo(&w, QPoint(0, monitor->height())).y(), dialBox->mapTo(&w, QPoint(0, 0)).y());
    QTest::qWait(300);
    keepShot(&w, QStringLiteral("call_row_connected"));
    keepShot(monitor, QStringLiteral("call_row_connected_close"));

    // The other states, one row each, under the connected call.
    monitor->addCallSession(QStringLiteral("call-8"), QStringLiteral("Carol Singer"))->setCalling();
    monitor->addCallSession(QStringLiteral("call-9"), QStringLiteral("Dave Diver"))->setReceiving();
    CallSessionItemPanel* held = monitor->addCallSession(QStringLiteral("call-10"), QStringLiteral("Erin Example"));
    // The call is connected before it is held, because the elapsed time starts with the first
    // connection.
    held->setInCall();
    held->setHolding();
    CallSessionItemPanel* ending = monitor->addCallSession(QStringLiteral("call-11"), QStringLiteral("Frank Fisher"));
    // An ending row is removed after two seconds, so the wait for five rows and the picture of
    // them have to come before that.
    ending->setEnding(QStringLiteral("Rejecting call"));
    monitor->addMissedCall();
    monitor->addCallMe();
    monitor->addCallMe();
    EXPECT_TRUE(waitFor([&] {
        // The rows and the notice are one item more than the rows, and the gaps are one more
        // again: five rows make seven gaps, 56 pixels.
        int want = monitor->infoPanel()->height() + 8 * (static_cast<int>(monitor->rows().size()) + 2);
        for (SessionItemPanel* r : monitor->rows())
            want += r->height();
        // The row count is tested as well, because the sum above would also fit a monitor that had
        // already lost its ending row.
        return monitor->rows().size() == 5u && monitor->height() == want;
    }));
    QTest::qWait(300);
    keepShot(monitor, QStringLiteral("call_rows_states"));
    // The clock is shared by all rows, so it is cleared for the tests that follow.
    CallSessionItemPanel::setClock({});

    // Sign-out empties it.
    h.core->loggedOut();
    EXPECT_TRUE(monitor->rows().empty());
}

TEST_F(MonitorInWindow, TheStatusBarShowsTheWelcomeAndNotices)
{
    MainFormImpl& w = signedInWindow();
    auto* marquee = h.child<QMarquee>("MainFormImpl::mMarquee");
    auto* bar = h.child<QStatusBarEx>("MainFormImpl::mStatusBar");
    ASSERT_NE(marquee, nullptr);
    ASSERT_NE(bar, nullptr);
    // The welcome scrolls in from the right a pixel at a time; the band holds
    // it whole once it is in.
    EXPECT_TRUE(marquee->isVisible());
    EXPECT_EQ(marquee->shownText(), QStringLiteral("Welcome to Vemvox"));
    EXPECT_TRUE(marquee->isRolling());
    EXPECT_GE(marquee->width(), QFontMetrics(marquee->font()).horizontalAdvance(marquee->shownText()));
    const int x = marquee->xOffset();
    EXPECT_TRUE(waitFor([&] { return marquee->xOffset() < x; }));

    // A notice takes the band's place for a while, moving through it, so a
    // text longer than the bar passes whole; it is drawn on the skin.
    const QImage before = bar->grab().toImage();
    const QString notice = QStringLiteral("Bob Builder is online. Unable to reach the service: check your connection.");
    // The notice must be wider than the bar, or the test would not cover a text that has to move
    // to be read whole.
    ASSERT_GT(QFontMetrics(marquee->font()).horizontalAdvance(notice), bar->width());
    w.showNotice(notice);
    EXPECT_TRUE(bar->currentMessage().isEmpty()) << "a status message is cut at the bar's edge";
    EXPECT_TRUE(marquee->isVisible());
    EXPECT_EQ(marquee->shownText(), notice);
    EXPECT_TRUE(marquee->isRolling());
    // The band's whole width is the notice's: no mark beside it.
    EXPECT_FALSE(h.child<QWidget>("MainFormImpl::mZeltraPixLabel")->isVisible());
    EXPECT_GE(marquee->width(), bar->width() - 40);
    // Counts the pixels that differ from the earlier picture; each comparison adds 0 or 1.
    const auto changed = [&] {
        const QImage after = bar->grab().toImage();
        int count = 0;
        for (int px = 0; px < bar->width(); ++px)
            for (int py = 0; py < bar->height(); ++py)
                count += before.pixel(px, py) != after.pixel(px, py);
        return count;
    };
    EXPECT_TRUE(waitFor([&] { return changed() > 150; })) << "the notice is not drawn";
    keepShot(bar, QStringLiteral("status_bar_notice"));
    // Its time over, the welcome is back.
    w.findChild<QTimer*>(QStringLiteral("MainFormImpl::mNoticeTimer"))->setInterval(0);
    w.findChild<QTimer*>(QStringLiteral("MainFormImpl::mNoticeTimer"))->start();
    EXPECT_TRUE(waitFor([&] { return marquee->shownText() == QLatin1String("Welcome to Vemvox"); }));
    // Once in, the welcome stays where it is and the band stops its steps.
    EXPECT_TRUE(marquee->isRolling());
    // The steps are made by hand, which is quicker than waiting for the band's timer. The limit of
    // 2000 ends the loop if the text does not come to rest, and the check after it then fails.
    for (int i = 0; i < 2000 && !marquee->isResting(); ++i)
        marquee->processMove();
    EXPECT_TRUE(marquee->isResting());
    EXPECT_FALSE(marquee->isRolling());
    // At rest the text is centred. Each width is halved on its own, and the rounding matters: a
    // band of 100 and a text of 51 give 50 - 25 = 25, while halving the difference would give 24.
    EXPECT_EQ(marquee->xOffset(),
              marquee->width() / 2 - QFontMetrics(marquee->font()).horizontalAdvance(marquee->shownText()) / 2);
    keepShot(bar, QStringLiteral("status_bar_welcome_at_rest"));
}

} // namespace
