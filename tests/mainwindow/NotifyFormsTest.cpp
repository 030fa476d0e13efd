// The notification pop-ups over the main window with the fake core: their
// lines and buttons, what each button does (events to the window, or the call
// answered or rejected at once), one pop-up per contact, none while the program
// closes; the contact pop-ups as the window shows them on presence changes.
#include "MainWindowTestSupport.h"

#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"
#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/NotifyForms.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"

#include <QPointer>
#include <QRegularExpression>

using namespace mwtest;
using Velmar::VelmarDoc;

namespace {

// SetUp gives the fake core a record for this account alone. The carol, dave and erin ids used
// further down have none, so their pop-ups show what happens without a display name.
const std::string kBob = "sip:bob_AT_mail.test@vx";

// Each test gets its own harness and window. The raw window pointer is borrowed from h, which owns
// the window, so it must not be used once TearDown has reset h.window.
class NotifyForms : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MainFormImpl& w = h.make();
        window = &w;
        // An earlier window of this process left the flag of its shutdown.
        MainFormImpl::setApplicationClosing(false);
        // The name given here is what the first line of Bob's pop-ups is expected to read.
        h.core->addBuddy(kBob, "Bob Builder", 1);
    }
    // The pop-ups are built with the window's resources, so they are closed while the window still
    // exists, and the window is destroyed last.
    void TearDown() override
    {
        QAutoCloseForm::closeAll();
        // The flag is static and outlives the window. OnePopUpPerContactAndNoneWhileClosing sets
        // it to true, and while it is true both factories return null, so it is cleared for
        // whatever runs next.
        MainFormImpl::setApplicationClosing(false);
        h.window.reset();
    }
    QColor colour() const { return window->windowSkin()->backgroundColor(); }

    Harness h;
    MainFormImpl* window = nullptr;
};

// What a test expects of one button: its top left corner inside the pop-up and its tool tip, which
// also labels a failed check.
struct Button
{
    QImageButtonV3* button;
    QPoint at;
    const char* tip;
};

TEST_F(NotifyForms, EachPopUpShowsTheContactItsLineAndItsButtons)
{
    // The factory returns the common base, and the ContactNotice value decides which class is
    // behind it. The static_cast is therefore valid only when the class matches the kind passed
    // in. Each of the four pop-ups here is for a different account, because a second one for the
    // same account would close the first.
    auto* in = static_cast<BuddyLoginNotifyFormImpl*>(
        showContactNotification(ContactNotice::SignedIn, kBob, window->appResources(), colour(), 0));
    ASSERT_NE(in, nullptr);
    auto* off = static_cast<BuddyLogoffNotifyFormImpl*>(showContactNotification(
        ContactNotice::SignedOff, "sip:carol_AT_mail.test@vx", window->appResources(), colour(), 0));
    ASSERT_NE(off, nullptr);
    auto* avail = static_cast<BuddyNotifyFormImpl*>(showContactNotification(
        ContactNotice::Available, "sip:dave_AT_mail.test@vx", window->appResources(), colour(), 0));
    ASSERT_NE(avail, nullptr);
    auto* call = showIncomingCallNotification("sip:erin_AT_mail.test@vx", "call-9", window->appResources(), colour());
    ASSERT_NE(call, nullptr);

    // The table can hold all four through their shared base QContactNotifyForm. Buttons in a row
    // stand 47 pixels apart: 53 and 100 for two, 30, 77 and 124 for three. The second line of the
    // availability pop-up is built from the form's own timeText, so the check does not depend on
    // the clock; the format of that time is checked separately below.
    const struct
    {
        QContactNotifyForm* form;
        QString line1, line2;
        std::vector<Button> buttons;
    } cases[] = {
        {in, QStringLiteral("Bob Builder"), QStringLiteral("has just signed in."),
         {{in->callButton(), {53, 89}, "Call"}, {in->imButton(), {100, 89}, "Send a text message"}}},
        // No record of the contact: an empty first line.
        {off, QString(), QStringLiteral("has signed off."),
         {{off->notifyButton(), {78, 89}, "Notify me when my Contact is ready to talk"}}},
        {avail, QString(), QStringLiteral("is now available (") + avail->timeText() + QStringLiteral(")"),
         {{avail->callButton(), {53, 89}, "Start a voice conversation"},
          {avail->imButton(), {100, 89}, "Start a text conversation"}}},
        // An unknown caller is named by the account id.
        {call, QStringLiteral("erin@mail.test"), QStringLiteral("is calling you."),
         {{call->answerButton(), {30, 89}, "Answer"},
          {call->imButton(), {77, 89}, "Send a text message"},
          {call->rejectButton(), {124, 89}, "Reject"}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.form->metaObject()->className());
        EXPECT_TRUE(c.form->isVisible());
        EXPECT_EQ(c.form->size(), QSize(180, 120));
        EXPECT_EQ(c.form->line1()->text(), c.line1);
        EXPECT_EQ(c.form->line2()->text(), c.line2);
        // The lines start at x 3 and run to the right edge, 3 + 177 = 180. The first ends at 39 +
        // 17 = 56, which leaves 3 pixels before the second at 59.
        EXPECT_EQ(c.form->line1()->geometry(), QRect(3, 39, 177, 17));
        EXPECT_EQ(c.form->line2()->geometry(), QRect(3, 59, 177, 17));
        for (const Button& b : c.buttons)
        {
            EXPECT_EQ(b.button->pos(), b.at) << b.tip;
            EXPECT_EQ(b.button->toolTip(), QString::fromLatin1(b.tip));
            EXPECT_NE(b.button->imageStrip(), nullptr) << b.tip;
        }
    }
    // The availability time: "hh:mmAP " with the blank before the parenthesis,
    // kept through a language change; both lines carry the whole as tool tip.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d(AM|PM) $")).match(avail->timeText()).hasMatch())
        << avail->timeText().toStdString();
    // The text is kept before the language change, so the comparison shows that the rebuilt line
    // still carries the time.
    const QString line2 = avail->line2()->text();
    avail->languageChange();
    EXPECT_EQ(avail->line2()->text(), line2);
    // Dave has no record, so his first line is empty and the expected tool tip begins with the
    // joining blank.
    EXPECT_EQ(avail->line1()->toolTip(), avail->line1()->text() + QLatin1Char(' ') + line2);
    // Each stands above the one before it.
    EXPECT_LT(call->y(), avail->y());
    EXPECT_EQ(call->callId(), "call-9");
}

// Each click is followed through three effects: the pop-up is deleted, one event of the expected
// type reaches the window, and the account no longer has an open form.
TEST_F(NotifyForms, ContactPopUpButtonsAskTheWindowAndClose)
{
    EventRecorder events(window);
    // Swallowed events are still recorded but the window does not act on them, so the loop sees
    // the request without its consequences.
    events.swallow = {VemvoxCustomEvents::PopupCallBuddy, VemvoxCustomEvents::PopupMessageBuddy,
                      VemvoxCustomEvents::PopupNotifyBuddy};
    // The lambdas capture nothing and so convert to plain function pointers. Each casts to the
    // class that belongs to the kind in its own row, so kind and cast must be changed together.
    const struct
    {
        ContactNotice kind;
        QImageButtonV3* (*button)(QAutoCloseForm*);
        int event;
    } cases[] = {
        {ContactNotice::SignedIn, [](QAutoCloseForm* f) { return static_cast<BuddyLoginNotifyFormImpl*>(f)->callButton(); },
         VemvoxCustomEvents::PopupCallBuddy},
        {ContactNotice::SignedIn, [](QAutoCloseForm* f) { return static_cast<BuddyLoginNotifyFormImpl*>(f)->imButton(); },
         VemvoxCustomEvents::PopupMessageBuddy},
        {ContactNotice::SignedOff,
         [](QAutoCloseForm* f) { return static_cast<BuddyLogoffNotifyFormImpl*>(f)->notifyButton(); },
         VemvoxCustomEvents::PopupNotifyBuddy},
        {ContactNotice::Available, [](QAutoCloseForm* f) { return static_cast<BuddyNotifyFormImpl*>(f)->callButton(); },
         VemvoxCustomEvents::PopupCallBuddy},
        {ContactNotice::Available, [](QAutoCloseForm* f) { return static_cast<BuddyNotifyFormImpl*>(f)->imButton(); },
         VemvoxCustomEvents::PopupMessageBuddy},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.event);
        // Several rows expect the same event type, so without clearing the record a later count
        // would include earlier clicks and not be 1.
        events.types.clear();
        // The QPointer becomes null when the form is deleted, which lets the test wait for the
        // deletion without touching a dead object.
        QPointer<QAutoCloseForm> form =
            showContactNotification(c.kind, kBob, window->appResources(), colour(), 0);
        ASSERT_FALSE(form.isNull());
        c.button(form)->click();
        EXPECT_TRUE(waitFor([&] { return form.isNull(); }));
        EXPECT_TRUE(waitFor([&] { return events.count(c.event) == 1; }));
        EXPECT_EQ(QAutoCloseForm::findForm(kBob), nullptr);
    }
    // Let through, the window acts on them.
    events.swallow.clear();
    QPointer<QAutoCloseForm> form = showContactNotification(ContactNotice::SignedIn, kBob, window->appResources(),
                                                            colour(), 0);
    static_cast<BuddyLoginNotifyFormImpl*>(form.data())->callButton()->click();
    EXPECT_TRUE(waitFor([&] { return h.core->called("callBuddy " + kBob); }));
}

// The default actions go straight to the core, unlike the contact pop-ups, which send events. A
// null call in the table marks the button that must neither answer nor reject.
TEST_F(NotifyForms, TheIncomingCallPopUpAnswersRejectsOrOnlyOpensTheConversation)
{
    const struct
    {
        QImageButtonV3* (IncomingCallNotifyFormImpl::*button)() const;
        const char* call;
    } cases[] = {{&IncomingCallNotifyFormImpl::answerButton, "answer call-1"},
                 {&IncomingCallNotifyFormImpl::rejectButton, "rejectCall call-1"},
                 {&IncomingCallNotifyFormImpl::imButton, nullptr}};
    for (const auto& c : cases)
    {
        // The core's log is emptied for each case; otherwise the answer and reject entries of the
        // first two cases would still be there when the third expects none.
        h.core->calls.clear();
        QPointer<IncomingCallNotifyFormImpl> form =
            showIncomingCallNotification(kBob, "call-1", window->appResources(), colour());
        ASSERT_FALSE(form.isNull());
        EXPECT_EQ(form->line1()->text(), QStringLiteral("Bob Builder"));
        (form->*c.button)()->click();
        EXPECT_TRUE(waitFor([&] { return form.isNull(); }));
        if (c.call)
            EXPECT_TRUE(h.core->called(c.call));
        else
        {
            // The call rings on; the conversation window opens.
            EXPECT_TRUE(h.core->callsOf("answer").empty());
            EXPECT_TRUE(h.core->callsOf("rejectCall").empty());
            QIMForm* conversation = findIMForm(kBob);
            ASSERT_NE(conversation, nullptr);
            EXPECT_TRUE(conversation->isVisible());
            // The conversation is closed by its account here, so it does not stay open into the
            // rest of the test.
            closeIMForm(kBob);
        }
    }
    // Actions of the caller's replace the defaults.
    std::vector<std::string> done;
    IncomingCallNotifyFormImpl* form = showIncomingCallNotification(kBob, "call-2", window->appResources(), colour());
    // The vectors are filled through references, so done has to outlive any click on the form. The
    // third action is left empty and its button is not pressed.
    form->setActions([&] { done.push_back("answer"); }, [&] { done.push_back("reject"); }, {});
    form->answerButton()->click();
    // There is no wait before this check, so the action has to run within the click itself. The
    // log was last cleared before the text message case, so an answer sent to the core would show
    // on the next line.
    EXPECT_EQ(done, std::vector<std::string>{"answer"});
    EXPECT_TRUE(h.core->callsOf("answer").empty());
}

// The account id is the key: a new pop-up closes an open one for the same account whatever its
// kind, and leaves those of other accounts alone.
TEST_F(NotifyForms, OnePopUpPerContactAndNoneWhileClosing)
{
    QPointer<QAutoCloseForm> in =
        showContactNotification(ContactNotice::SignedIn, kBob, window->appResources(), colour(), 0);
    QPointer<QAutoCloseForm> other =
        showContactNotification(ContactNotice::SignedOff, "sip:carol_AT_mail.test@vx", window->appResources(),
                                colour(), 0);
    // A call from Bob replaces his sign-in pop-up; Carol's stays.
    IncomingCallNotifyFormImpl* call = showIncomingCallNotification(kBob, "c", window->appResources(), colour());
    EXPECT_TRUE(waitFor([&] { return in.isNull(); }));
    EXPECT_FALSE(other.isNull());
    EXPECT_EQ(findIncomingCallNotification(kBob), call);
    EXPECT_TRUE(window->dialogs().hasIncomingCallPopup(kBob));
    EXPECT_FALSE(window->dialogs().hasIncomingCallPopup("sip:carol_AT_mail.test@vx"));
    // So does a sign-off pop-up replace a sign-in one.
    QPointer<QAutoCloseForm> carol =
        showContactNotification(ContactNotice::SignedIn, "sip:carol_AT_mail.test@vx", window->appResources(),
                                colour(), 0);
    EXPECT_TRUE(waitFor([&] { return other.isNull(); }));
    // The qobject_cast checks the real class at run time, so this also proves which kind is now
    // open.
    EXPECT_TRUE(qobject_cast<BuddyLoginNotifyFormImpl*>(carol.data()));

    MainFormImpl::setApplicationClosing(true);
    // Dave has no open pop-up, so this is the plain refusal; Bob's case below starts with one
    // still open.
    EXPECT_EQ(showContactNotification(ContactNotice::SignedIn, "sip:dave_AT_mail.test@vx", window->appResources(),
                                      colour(), 0),
              nullptr);
    EXPECT_EQ(showIncomingCallNotification("sip:dave_AT_mail.test@vx", "d", window->appResources(), colour()), nullptr);
    // The factory still closed what was open for the key.
    EXPECT_EQ(showIncomingCallNotification(kBob, "c", window->appResources(), colour()), nullptr);
    EXPECT_EQ(findIncomingCallNotification(kBob), nullptr);
}

// The last argument of showContactNotification is the life time, 300 here. The wait allows up to
// 10000 so that a slow machine does not fail the test.
TEST_F(NotifyForms, AContactPopUpLivesItsTimeAndTheIncomingCallOneIsPictured)
{
    QPointer<QAutoCloseForm> in =
        showContactNotification(ContactNotice::SignedIn, kBob, window->appResources(), colour(), 300);
    EXPECT_TRUE(waitFor([&] { return in.isNull(); }, 10000));

    IncomingCallNotifyFormImpl* call = showIncomingCallNotification(kBob, "call-1", window->appResources(), colour());
    // The picture is taken only after the window has been exposed, since before that there may be
    // nothing painted to keep.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(call, 30000));
    QTest::qWait(200);
    keepShot(call, QStringLiteral("incoming_call_popup"));
    QPointer<IncomingCallNotifyFormImpl> still = call;
    // Together with the 200 waited before the picture, 700 have passed here, more than twice the
    // life time given to the contact pop-up above.
    QTest::qWait(500);
    EXPECT_FALSE(still.isNull()); // no life time: it waits for the call
}

} // namespace
