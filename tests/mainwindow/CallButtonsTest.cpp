// The call buttons and the contact buttons: which are lit, with which tool
// tips, for each view, selection, call row and dial-box focus; and what the
// green and red buttons, Return and Escape do with a ringing call.
#include "SignedInWindow.h"
#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"

#include "velmar/Vemvox-QT/mainwindow/QNonPresenceContactItem.h"

#include <QComboBox>

using namespace mwtest;
using Velmar::VelmarDoc;

namespace {

// Drives the signed-in window over a fake core and checks it from two sides: which buttons and
// menu entries are lit, and which calls reach the core. The tests seed buddies and call sessions
// in the core, select items or make call rows, then press something and compare coreCalls(), the
// fake's log of requests, with the expected list. That log and the core's sessions map are shared
// state: a test that needs the effect of one action clears the log just before it, and changing a
// session's action set changes what the same call row allows.
class CallButtons : public SignedInWindow
{
protected:
    // Ivy's action set is replaced, so she can be messaged and sent files but not called. Bob
    // keeps the set addBuddy gave him, which the tests rely on to allow calling. The session keys
    // are the ids the tests later use for call rows, so "in:1" stands for a ringing call wherever
    // it appears, until a test rewrites its entry.
    MainFormImpl& window()
    {
        return signedIn([](FakeCore& core) {
            core.addBuddy("sip:bob@vx", "Bob", 1);
            core.addBuddy("sip:ivy@vx", "Ivy", 1).actionSet = {VelmarDoc::IMBuddy, VelmarDoc::SendFile};
            core.sessions["in:1"] = {VelmarDoc::AnswerBuddy, VelmarDoc::HoldBuddy};     // ringing: 128, 131
            core.sessions["out:1"] = {VelmarDoc::RejectBuddy};                           // placing: 130
            core.sessions["talk:1"] = {VelmarDoc::HangUpBuddy, VelmarDoc::ResumeBuddy}; // connected: 129, 132
        });
    }
    // The two tips are borrowed pointers into mGreenTip and mRedTip, so a Lit is good until the
    // next lit() and must be compared before then.
    struct Lit
    {
        bool call, green, red;
        const char* greenTip;
        const char* redTip;
    };
    // The tips start as null and are filled in afterwards, because toStdString() returns a
    // temporary: taking c_str() straight from it would leave a dangling pointer. Storing the
    // strings in the fixture first keeps the bytes alive for the caller.
    Lit lit()
    {
        auto tip = [](QImageButtonV3* b) { return b->toolTip(); };
        Lit l{button("MainFormImpl::mCallButton")->isEnabled(), button("MainFormImpl::mAnswerButton")->isEnabled(),
              button("MainFormImpl::mHangUpButton")->isEnabled(), nullptr, nullptr};
        mGreenTip = tip(button("MainFormImpl::mAnswerButton")).toStdString();
        mRedTip = tip(button("MainFormImpl::mHangUpButton")).toStdString();
        l.greenTip = mGreenTip.c_str();
        l.redTip = mRedTip.c_str();
        return l;
    }
    std::string mGreenTip, mRedTip;
};

TEST_F(CallButtons, EachSituationLightsItsButtonsWithTheirTips)
{
    MainFormImpl& w = window();
    auto phone = std::make_shared<VelmarDoc::StringMap>();
    (*phone)["+15550100"] = "Pizza Place";
    // The phone book is handed over before the table runs, and the wait makes sure its entry
    // exists, since one case selects it.
    h.core->contactsRetrieved(phone);
    ASSERT_TRUE(waitFor([&] { return w.phoneBookItem("+15550100"); }));
    auto* views = h.child<QComboBox>("MainFormImpl::mViewComboBox");

    // A selected text that starts with '+' is looked up in the phone book, anything else among the
    // buddies. Views 0 to 2 are entered through the window's own slot, higher ones by moving the
    // combo box.
    struct Case
    {
        const char* what;
        int view;
        const char* selected; // buddy id, phone number or null
        const char* row;      // call row id or null
        bool dialFocus;
        bool call, green, red;
        const char* greenTip;
        const char* redTip;
    };
    // The rows with two sources of light are the telling ones. With "in:1" alone green says
    // "Answer"; with Bob selected as well green turns to "Call", while red still says "Reject".
    // With Ivy selected and "12" typed, the call button stays dark because she cannot be called,
    // yet green lights for the typed number.
    const Case cases[] = {
        {"nothing", 0, nullptr, nullptr, false, false, false, false, "", ""},
        {"a callable buddy", 0, "sip:bob@vx", nullptr, false, true, true, false, "Call", ""},
        {"a buddy without call action", 0, "sip:ivy@vx", nullptr, false, false, false, false, "", ""},
        {"a phone-book entry", 0, "+15550100", nullptr, false, true, true, false, "Call", ""},
        {"the status view keeps the rule", 1, "sip:bob@vx", nullptr, false, true, true, false, "Call", ""},
        {"the group page calls nobody", 3, "sip:bob@vx", nullptr, false, false, false, false, "", ""},
        {"typing in the dial box", 0, "sip:ivy@vx", nullptr, true, false, true, false, "Call", ""},
        {"a ringing call", 0, nullptr, "in:1", false, false, true, true, "Answer", "Reject"},
        {"a ringing call and a callable buddy", 0, "sip:bob@vx", "in:1", false, true, true, true, "Call", "Reject"},
        {"a call being placed", 0, nullptr, "out:1", false, false, false, true, "", "Hang up"},
        {"a connected call", 0, nullptr, "talk:1", false, false, false, true, "", "Hang up"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Rows of the previous case are ended here, but a row may linger after setEnding (the
        // ringing-call test below waits for it to go). The selection is therefore dropped
        // separately, or an old call could still light the buttons.
        for (const QString& id : rows().ids())
            rows().setEnding(id, QString());
        rows().select(QString());
        if (c.row)
        {
            // Two cases use "in:1", so the row is added or, if the earlier one is still there,
            // found again.
            rows().addOrFind(QString::fromLatin1(c.row), QStringLiteral("peer"));
            rows().select(QString::fromLatin1(c.row));
        }
        // For the group page, view 3, the slot first puts the window in view 0 and then the combo
        // index moves to 3. Bob's item is accordingly taken from arrangement 0 below, so he is
        // selected and the buttons must still stay dark.
        w.mViewComboBox_activated(c.view <= 2 ? c.view : 0);
        if (c.view > 2)
            views->setCurrentIndex(c.view);
        w.buddyTree()->clearSelection();
        if (c.selected)
        {
            // The cast gives both branches of the conditional the same pointer type.
            QTreeWidgetItem* item = c.selected[0] == '+'
                                        ? static_cast<QTreeWidgetItem*>(w.phoneBookItem(c.selected))
                                        : w.arrangementItem(c.view <= 2 ? c.view : 0, c.selected);
            ASSERT_NE(item, nullptr);
            w.buddyTree()->setCurrentItem(item);
        }
        if (c.dialFocus)
        {
            // Focus is waited for before typing, since the case is about the dial box having both
            // the focus and some text.
            w.dialComboBox()->setFocus();
            ASSERT_TRUE(waitFor([&] { return w.dialComboBox()->hasFocus(); }));
            QTest::keyClicks(dialBox(), QStringLiteral("12"));
        }
        else
            w.buddyTree()->setFocus();
        // Asking for the update directly makes the check independent of when the window would
        // refresh its buttons by itself.
        w.onUpdateAllMainButtons();
        const Lit l = lit();
        EXPECT_EQ(l.call, c.call);
        EXPECT_EQ(l.green, c.green);
        EXPECT_EQ(l.red, c.red);
        EXPECT_STREQ(l.greenTip, c.greenTip);
        EXPECT_STREQ(l.redTip, c.redTip);
        w.showDialHint();
    }
    views->setCurrentIndex(0);
}

TEST_F(CallButtons, TheContactButtonsFollowTheBuddysActions)
{
    MainFormImpl& w = window();
    // No update is requested in this test, so a change of the current item has to refresh the
    // buttons by itself.
    w.buddyTree()->setCurrentItem(w.buddyItem("sip:ivy@vx"));
    EXPECT_TRUE(button("MainFormImpl::mIMButton")->isEnabled());
    EXPECT_TRUE(button("MainFormImpl::mSendFileButton")->isEnabled());
    EXPECT_FALSE(button("MainFormImpl::mCallMeButton")->isEnabled());
    EXPECT_FALSE(button("MainFormImpl::mCallButton")->isEnabled());
    w.buddyTree()->setCurrentItem(w.buddyItem("sip:bob@vx"));
    EXPECT_TRUE(button("MainFormImpl::mCallMeButton")->isEnabled());
    EXPECT_TRUE(button("MainFormImpl::mCallButton")->isEnabled());
    EXPECT_FALSE(button("MainFormImpl::mDesktopSharingButton")->isEnabled());
    // The call button calls the selected buddy.
    button("MainFormImpl::mCallButton")->click();
    // The log has not been cleared since sign-in, so this also requires that selecting buddies
    // sends the core nothing.
    EXPECT_EQ(coreCalls(), std::vector<std::string>{"callBuddy sip:bob@vx"});
}

TEST_F(CallButtons, ARingingCallIsAnsweredByGreenOrReturnAndRejectedByRedOrEscape)
{
    MainFormImpl& w = window();
    struct Case
    {
        const char* what;
        std::function<void()> act;
        const char* call;
    };
    // Button and key must lead to the same request: green and Return give "answer in:1", red and
    // Escape give "rejectCall in:1".
    const Case cases[] = {
        {"green", [&] { button("MainFormImpl::mAnswerButton")->click(); }, "answer in:1"},
        {"red", [&] { button("MainFormImpl::mHangUpButton")->click(); }, "rejectCall in:1"},
        {"Return in the tree", [&] { QTest::keyClick(w.buddyTree(), Qt::Key_Return); }, "answer in:1"},
        {"Escape in the tree", [&] { QTest::keyClick(w.buddyTree(), Qt::Key_Escape); }, "rejectCall in:1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        h.core->inCall = true;
        // The same call id rings again in each round, so the session seeded for "in:1" applies to
        // the four cases alike.
        h.core->incomingCall("in:1", "Bob");
        w.buddyTree()->setFocus();
        ASSERT_TRUE(waitFor([&] { return w.buddyTree()->hasFocus(); }));
        // Cleared after the ringing and the focus change, so that the log holds just what the
        // action caused.
        h.core->calls.clear();
        c.act();
        ASSERT_TRUE(waitFor([&] { return !coreCalls().empty(); }));
        EXPECT_EQ(coreCalls(), std::vector<std::string>{c.call});
        // Pressed buttons go dark at once.
        EXPECT_FALSE(button("MainFormImpl::mHangUpButton")->isEnabled());
    }
    // Escape in the dial box during a call hangs up too; without a row red hangs up all.
    h.core->calls.clear();
    // With hang-up and resume in its set the call now counts as connected, so the Escape that
    // rejected it above must send "hangup in:1" instead.
    h.core->sessions["in:1"] = {VelmarDoc::HangUpBuddy, VelmarDoc::ResumeBuddy};
    w.dialComboBox()->setFocus();
    ASSERT_TRUE(waitFor([&] { return w.dialComboBox()->hasFocus(); }));
    QTest::keyClick(w.dialComboBox(), Qt::Key_Escape);
    EXPECT_EQ(coreCalls(), std::vector<std::string>{"hangup in:1"});
    h.core->calls.clear();
    rows().setEnding(QStringLiteral("in:1"), QString());
    ASSERT_TRUE(waitFor([&] { return !rows().has(QStringLiteral("in:1")); }));
    // The handler is called directly because a click on a disabled button does nothing, and the
    // button may be dark once the row has gone.
    w.onHangupButtonClicked();
    EXPECT_EQ(coreCalls(), std::vector<std::string>{"hangupAll"});
}

TEST_F(CallButtons, TheCallRowMenuOffersWhatTheCallAllows)
{
    MainFormImpl& w = window();
    struct Case
    {
        const char* row;
        std::vector<std::string> shown;
        std::vector<std::string> disabled;
    };
    // The call being placed allows no holding, so "Hold" is shown but greyed; the connected one
    // has it enabled. The ringing call gets "Answer" and "Reject" in place of both "Hold" and
    // "Hang Up".
    const Case cases[] = {
        {"in:1", {"Answer", "Reject"}, {}},
        {"out:1", {"Hold", "Hang Up"}, {"Hold"}},
        {"talk:1", {"Hold", "Hang Up"}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.row);
        // This test adds no rows: the id alone leads the menu to the session's actions.
        w.showCallSessionMenu(QString::fromLatin1(c.row), w.mapToGlobal(QPoint(20, 20)));
        auto* menu = w.findChild<QMenu*>(QStringLiteral("MainFormImpl::mCallSessionCtxMenu"));
        ASSERT_NE(menu, nullptr);
        std::vector<std::string> shown, disabled;
        // The order of this list fixes the order of the collected names, so the expected lists
        // above must follow it.
        for (const char* name : {"Answer", "Hold", "Resume", "Reject", "Hang Up"})
        {
            QAction* a = menu->findChild<QAction*>(QString::fromLatin1(name));
            if (a->isVisible())
                shown.push_back(name);
            // Hidden entries are left out, so a disabled entry is reported when the user could see
            // it.
            if (a->isVisible() && !a->isEnabled())
                disabled.push_back(name);
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(disabled, c.disabled);
        // Not a buddy: it can be added, not messaged.
        EXPECT_TRUE(menu->findChild<QAction*>(QStringLiteral("Add to contact list"))->isEnabled());
        EXPECT_FALSE(menu->findChild<QAction*>(QStringLiteral("Send Text Message"))->isEnabled());
        menu->hide();
    }
    // A double click on a connected row holds it; on a held one it resumes.
    w.onSessionItemDoubleClicked(QStringLiteral("talk:1"));
    // The two resume actions differ: a call whose set has ResumeBuddy is connected and gets held,
    // while SessionResume marks it as held, so the same double click now resumes it.
    h.core->sessions["talk:1"] = {VelmarDoc::HangUpBuddy, VelmarDoc::SessionResume};
    w.onSessionItemDoubleClicked(QStringLiteral("talk:1"));
    EXPECT_EQ(coreCalls(), (std::vector<std::string>{"hold talk:1", "resume talk:1"}));
}

} // namespace

namespace {

TEST_F(CallButtons, ADoubleClickMessagesAnOnlineBuddyButCallsAnOfflineOne)
{
    WindowOptions options;
    // The setting has to be in the store before the window signs in, which is why this test passes
    // its own options instead of using window().
    options.store = [](MemoryStore& s) { s.ints["BuddyDoubleClickBehavior"] = 1; };
    MainFormImpl& w = signedIn(
        [](FakeCore& core) {
            core.addBuddy("sip:on@vx", "On", 1);
            core.addBuddy("sip:off@vx", "Off", 0);
        },
        options);
    struct Case
    {
        const char* id;
        const char* call; // the core call, or null for none
    };
    // The buddies differ in the status given to addBuddy, 1 against 0. The online one must cause
    // no core call, the offline one exactly one.
    const Case cases[] = {{"sip:on@vx", nullptr}, {"sip:off@vx", "callBuddy sip:off@vx"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        h.core->calls.clear();
        QBuddyItem* item = w.buddyItem(c.id);
        w.buddyTree()->setCurrentItem(item);
        w.onBuddyListDBClicked(item);
        EXPECT_EQ(coreCalls(), c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
    }
    // The online one opened its conversation.
    h.core->calls.clear();
    w.buddyTree()->setCurrentItem(w.buddyItem("sip:on@vx"));
    w.onBuddyListDBClicked(w.buddyItem("sip:on@vx"));
    QIMForm* conversation = findIMForm("sip:on@vx");
    ASSERT_NE(conversation, nullptr);
    EXPECT_TRUE(conversation->isVisible());
    EXPECT_EQ(findIMForm("sip:off@vx"), nullptr);
    // A double click on a group does nothing.
    w.onBuddyListDBClicked(w.defaultGroup());
    // The log was last cleared before the online buddy's second double click, so this covers that
    // one and the group's.
    EXPECT_TRUE(coreCalls().empty());
}

} // namespace
