// The core's call events in the main window: the rows and their states, the
// texts of ended and failed calls, the notices of missed calls and call-me
// requests, and the levels.
#include "SignedInWindow.h"

#include "velmar/Vemvox-QT/diagnostics/DC_Report.h"
#include "velmar/Vemvox-QT/mainwindow/NotifyForms.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/prefs/PreferenceStore.h"

using namespace mwtest;
using Velmar::VelmarDoc;

namespace {

// Plays the core's part by firing its call events on the fake and reads what the window makes of
// them: row states and texts, the user's own status, stored counters, notices and the
// incoming-call pop-up. Events are tied together by the call id, so a test reuses an id to move
// one call along and takes a new one for an independent call. Expectations follow an event at
// once, without waiting, except where a row or the pop-up is to disappear.
class CallEvents : public SignedInWindow
{
};

TEST_F(CallEvents, RowsFollowTheCallThroughItsStates)
{
    MainFormImpl& w = signedIn();
    FakeCore& core = *h.core;
    const QString id = QStringLiteral("in:7");
    core.incomingCall("in:7", "Bob Builder");
    ASSERT_TRUE(rows().has(id));
    EXPECT_EQ(rows().text(id), QStringLiteral("Bob Builder"));
    EXPECT_EQ(rows().state(id), ICallRows::Receiving);
    EXPECT_EQ(rows().selectedId(), id);
    core.callConnected("in:7");
    EXPECT_EQ(rows().state(id), ICallRows::InCall);
    // Despite the method's name, what it returns here is the call id, not the address of the other
    // party.
    EXPECT_EQ(w.lastConnectedPeer(), id);
    // The two kinds of hold are kept apart: Holding when this side holds the call, OnHold when the
    // other side does. Either resume leads back to InCall.
    core.callHeld("in:7");
    EXPECT_EQ(rows().state(id), ICallRows::Holding);
    core.callResumed("in:7");
    EXPECT_EQ(rows().state(id), ICallRows::InCall);
    core.callHeldByPeer("in:7");
    EXPECT_EQ(rows().state(id), ICallRows::OnHold);
    core.callResumedByPeer("in:7");
    EXPECT_EQ(rows().state(id), ICallRows::InCall);

    core.placingCall("out:3", "alice@mail.test");
    EXPECT_EQ(rows().state(QStringLiteral("out:3")), ICallRows::Calling);
    // A call being placed takes the selection even though "in:7" is still connected.
    EXPECT_EQ(rows().selectedId(), QStringLiteral("out:3"));
    EXPECT_FALSE(button("MainFormImpl::mCallButton")->isEnabled());
}

TEST_F(CallEvents, AReceivedCallCountsOnceAndAPlacedOneNotAtAll)
{
    signedIn();
    FakeCore& core = *h.core;
    // Opens the store afresh for each reading, so it sees what has been saved by then. Without a
    // store it gives -1, which the check on the starting value turns into a failure.
    const auto received = [] {
        std::unique_ptr<RegistryInterface> store = openPreferenceStore();
        return store ? DC_Counters::read(*store, DC_Counters::IVRecvCount) : -1;
    };
    // The counter may already hold earlier calls, so the test compares differences. From 4, say,
    // the received call must give 5 and the placed call must leave it at 5.
    const int before = received();
    ASSERT_GE(before, 0);
    core.incomingCall("in:8", "Bob Builder");
    core.callConnected("in:8");
    core.callEnded("in:8", VelmarDoc::IncomingHungUp);
    EXPECT_EQ(received(), before + 1);
    core.placingCall("out:4", "alice@mail.test");
    core.callConnected("out:4");
    core.callEnded("out:4", VelmarDoc::OutgoingHungUp);
    EXPECT_EQ(received(), before + 1);
}

TEST_F(CallEvents, OwnStatusRingsUntilACallConnects)
{
    signedIn();
    FakeCore& core = *h.core;
    auto* status = h.child<QActiveButtonLabel>("MainFormImpl::mDisplayNameStatusButton");
    ASSERT_NE(status, nullptr);
    // Taken before any call, as the text the status must return to when the call has ended.
    const QString idle = status->subText();
    struct Step
    {
        const char* what;
        std::function<void()> act;
        QString subText;
    };
    // The steps build on each other and cannot be reordered: "connected" needs the call placed
    // before it, and "ringing here" starts from the idle state that "ended" restores. Begin and
    // end of the sessions are reported along with the first and last event of a call, as separate
    // notices to the window.
    const Step steps[] = {
        {"placing", [&] { core.callSessionsBegun(); core.placingCall("out:5", "alice@mail.test"); },
         QStringLiteral(" (Ringing)")},
        {"connected", [&] { core.callConnected("out:5"); }, QStringLiteral(" (In Call)")},
        {"ended", [&] { core.callEnded("out:5", VelmarDoc::OutgoingHungUp); core.callSessionsEnding(); }, idle},
        {"ringing here", [&] { core.callSessionsBegun(); core.incomingCall("in:9", "Bob"); },
         QStringLiteral(" (Ringing)")},
        {"answered", [&] { core.callConnected("in:9"); }, QStringLiteral(" (In Call)")},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(status->subText(), s.subText);
    }
}

TEST_F(CallEvents, EndedCallsShowTheirReasonAndGoAway)
{
    signedIn();
    struct Case
    {
        // A plain number, cast to the response type when used. It also makes the row id: reason 2
        // gives "in:2", so the cases do not touch each other's rows.
        int reason;
        const char* text; // null: the row stays as it was
    };
    const Case cases[] = {{0, nullptr},
                          {1, nullptr},
                          {2, "Rejecting call"},
                          {3, "Error receiving calls"},
                          {4, "Incoming call cancelled"},
                          {5, nullptr},
                          {6, nullptr},
                          {7, "Destination unreachable"},
                          {8, "Ending call with:"},
                          {12, "Ending call with:"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        const std::string call = "in:" + std::to_string(c.reason);
        const QString id = QString::fromStdString(call);
        h.core->incomingCall(call, "Bob");
        h.core->callEnded(call, static_cast<VelmarDoc::CallResponse>(c.reason));
        if (!c.text)
        {
            // Without a text the row is not ended by this event at all, so it still shows the call
            // as ringing.
            EXPECT_EQ(rows().state(id), ICallRows::Receiving);
            continue;
        }
        EXPECT_EQ(rows().state(id), ICallRows::Ending);
        EXPECT_EQ(rows().stateText(id), QString::fromUtf8(c.text));
    }
    EXPECT_TRUE(waitFor([&] { return !rows().has(QStringLiteral("in:2")) && !rows().has(QStringLiteral("in:12")); }));
    // By now "in:2" and "in:12", which were ending, have gone. That "in:0" is still there shows
    // that a row goes away because of its ending state and not merely because callEnded arrived.
    EXPECT_TRUE(rows().has(QStringLiteral("in:0")));
}

TEST_F(CallEvents, FailedCallsShowTheirCodesText)
{
    // Records the offer to add instead of opening the wizard.
    struct AddRecorder : MainWindowDialogs
    {
        // The count lives in the test, because the window takes ownership of the recorder itself.
        int* adds;
        explicit AddRecorder(int* adds) : adds(adds) {}
        // Both ways of opening the wizard are counted, so the test does not depend on which one
        // the window picks.
        void openAddContacts() override { ++*adds; }
        void openAddContactFor(const QString&) override { ++*adds; }
    };
    int adds = 0;
    WindowOptions options;
    options.createDialogs = [&adds](MainFormImpl&) { return std::make_unique<AddRecorder>(&adds); };
    MainFormImpl& w = signedIn({}, options);
    // Dialling first gives the window an address it can offer to add when the core reports that
    // there is no such user.
    w.dial(QStringLiteral("alice@mail.test"));
    struct Case
    {
        Velmar::CallFailure::Code code;
        const char* text;
    };
    // Words only: a bare code tells the user nothing.
    const Case cases[] = {{Velmar::CallFailure::TimedOut, "Call was not picked up"},
                          {Velmar::CallFailure::PstnDisabled, "Vemvox-Out Service Disabled"},
                          {Velmar::CallFailure::RestrictedNumber, "Unsupported Destination"},
                          {Velmar::CallFailure::NoMatchingCodec, "No matching codec"},
                          {Velmar::CallFailure::AudioProblem, "Audio Problem"},
                          {Velmar::CallFailure::NotAvailable, "Not available"},
                          {Velmar::CallFailure::Busy, "Busy"},
                          {Velmar::CallFailure::Failed, "Unable to complete the call"},
                          {Velmar::CallFailure::NotAllowed, "Unable to complete the call"},
                          {Velmar::CallFailure::NoSuchUser, nullptr}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        const std::string call = "out:" + std::to_string(c.code);
        h.core->placingCall(call, "alice@mail.test");
        // Read before the failure, as the text to compare with when the row is expected to keep
        // it.
        const QString before = rows().stateText(QString::fromStdString(call));
        h.core->outgoingCallFailed(call, c.code);
        // Null: the row keeps its text.
        EXPECT_EQ(rows().stateText(QString::fromStdString(call)), c.text ? QString::fromUtf8(c.text) : before);
    }
    // No such user: the window offers to add what was dialled instead.
    EXPECT_EQ(adds, 1);
    (void)w;
}

TEST_F(CallEvents, TheNoticesCountChangesAndNeverGrowWhenTheCountShrinks)
{
    MainFormImpl& w = signedIn();
    struct Step
    {
        int count;
        int notice;
    };
    // 2 -> 1: calls were seen; 1 -> 4: three came between two reports. The
    // notice shows the core's count either way.
    const Step steps[] = {{1, 1}, {2, 2}, {2, 2}, {1, 1}, {4, 4}, {0, 0}, {1, 1}, {3, 3}, {3, 3}};
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.count);
        // Both counters get the same number, so one table checks the two notices.
        h.core->missedCallsChanged(s.count);
        h.core->callMeCountChanged(s.count);
        EXPECT_EQ(rows().missedCallNotice(), s.notice);
        EXPECT_EQ(rows().callMeNotice(), s.notice);
    }
    // A new sign-in starts counting afresh.
    EXPECT_EQ(w.lastMissedCalls(), 3);
    // The sign-in is reported again to the same window, which must drop the remembered 3 and start
    // from 0.
    h.core->logined("Alice Example", "http://127.0.0.1:9/web/", "cookie", "");
    EXPECT_EQ(w.lastMissedCalls(), 0);
}

} // namespace

namespace {

TEST_F(CallEvents, TheIncomingCallPopUpIsForBuddiesAndAsTheSettingsSay)
{
    MainFormImpl& w = signedIn([](FakeCore& core) { core.addBuddy("sip:bob@vx", "Bob Builder", 1); });
    FakeCore& core = *h.core;
    // Maps call ids to addresses and is filled before the calls arrive. The pop-ups are looked up
    // by address, while the event itself carries just an id and a display text.
    core.callPeers = {{"in:1", "sip:bob@vx"}, {"in:2", "sip:stranger@vx"}, {"in:3", "sip:bob@vx"}};
    core.incomingCall("in:2", "sip:stranger@vx");
    EXPECT_TRUE(rows().has(QStringLiteral("in:2")));
    EXPECT_EQ(findIncomingCallNotification("sip:stranger@vx"), nullptr) << "a stranger gets no pop-up";

    core.sessions["in:1"] = {Velmar::VelmarDoc::AnswerBuddy, Velmar::VelmarDoc::HoldBuddy};
    core.incomingCall("in:1", "Bob Builder");
    IncomingCallNotifyFormImpl* popup = findIncomingCallNotification("sip:bob@vx");
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isVisible());
    keepShot(popup, QStringLiteral("incoming_call_popup_from_window"));
    // Its answer button answers this call; the answer closes it.
    core.calls.clear();
    popup->answerButton()->click();
    // The click only sends the request; the pop-up closes once the core reports the call as
    // connected.
    EXPECT_EQ(coreCalls(), std::vector<std::string>{"answer in:1"});
    core.callConnected("in:1");
    // The old pop-up must be gone before the next call, which comes from the same address: a
    // leftover one would be found by the last check.
    EXPECT_TRUE(waitFor([&] { return findIncomingCallNotification("sip:bob@vx") == nullptr; }));

    // The control interface can keep the pop-up away.
    w.setDoNotShowIncomingPopup(true);
    // Bob is a buddy and got a pop-up before, so the setting is what makes the difference here.
    // The row still has to appear.
    core.incomingCall("in:3", "Bob Builder");
    EXPECT_TRUE(rows().has(QStringLiteral("in:3")));
    EXPECT_EQ(findIncomingCallNotification("sip:bob@vx"), nullptr);
}

} // namespace
