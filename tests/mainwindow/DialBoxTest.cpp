// The dial box and the dial pad: what a typed text calls, the boxes for texts
// that call nobody, the dial history, the digits after a pause, keys typed
// anywhere in the window, the long press of 0 and the slide of the pad.
#include "SignedInWindow.h"

#include "platform/desktop/InstanceChannel.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/control/ControlProtocol.h"

#include <QComboBox>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <QTimer>

using namespace mwtest;

namespace {

class DialBox : public SignedInWindow
{
protected:
    // Types the text into the dial box as a user would and presses Return.
    void typeAndCall(const QString& text)
    {
        h.window->dialComboBox()->setFocus();
        ASSERT_TRUE(waitFor([&] { return h.window->dialComboBox()->hasFocus(); }));
        // Set rather than typed: the box completes typed text from its history.
        dialBox()->setText(text);
        QTest::keyClick(dialBox(), Qt::Key_Return);
    }
};

TEST_F(DialBox, TypedTextsMakeTheirCoreCalls)
{
    MainFormImpl& w = signedIn();
    h.core->keywordAnswers = true;
    h.core->keywordResult.matchedItems = 1;
    h.core->keywordResult.sipUri = "sip:pizza-place@vx";
    struct Case
    {
        const char* typed;
        std::vector<std::string> calls;
        const char* box; // the information box shown, or null
    };
    const std::string longDigits(128, '5');
    const Case cases[] = {
        {"alice@mail.test", {"callEmail alice@mail.test "}, nullptr},
        {"alice@mail.test;ext=123", {"callEmail alice@mail.test 123"}, nullptr},
        {"alice@mail.test;x=1", {}, "Not a valid email address or phone number.\r\nPlease try again."},
        {"+1 (555) 010-0100", {"callNumber +15550100100"}, nullptr},
        {"555--0100", {}, "Not a valid email address or phone number.\r\nPlease try again."},
        {"(555)-0100", {}, "Not a valid email address or phone number.\r\nPlease try again."},
        {"#5550100", {}, "Not a valid email address or phone number.\r\nPlease try again."},
        {"sip:bob@example.test", {"callUri sip:bob@example.test  "}, nullptr},
        {"sip:bob@example.test;transport=tcp", {"callUri sip:bob@example.test transport tcp"}, nullptr},
        {"SIP:bob@example.test", {}, "Not a valid email address or phone number.\r\nPlease try again."},
        {"sip:bob@-example.test", {}, "Not a valid email address or phone number.\r\nPlease try again."},
        {"112", {}, "This service does not support emergency number."},
        {"911", {}, "This service does not support emergency number."},
        {"000", {}, "This service does not support emergency number."},
        {"pizza", {"callUri sip:pizza-place@vx  "}, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typed);
        h.core->calls.clear();
        typeAndCall(QString::fromUtf8(c.typed));
        if (QString::fromUtf8(c.typed) == QLatin1String("pizza"))
            ASSERT_TRUE(waitFor([&] { return !coreCalls().empty(); })) << "the keyword search never answered";
        EXPECT_EQ(coreCalls(), c.calls);
        EXPECT_EQ(takeInfoBox(), c.box ? QString::fromUtf8(c.box) : QString());
    }
    // The keyword went to the service on a worker, never on the GUI thread's time.
    EXPECT_EQ(h.core->keywordsAsked(), std::vector<std::string>{"pizza"});
    EXPECT_EQ(h.core->keywordProxies, std::vector<bool>{true});

    // A keyword the service does not know, and a number too long to be one
    // (it becomes a keyword candidate too).
    h.core->keywordResult.matchedItems = 0;
    h.core->calls.clear();
    h.window->dial(QString::fromStdString(longDigits));
    ASSERT_TRUE(waitFor([&] { return w.findChild<QMessageBox*>(QStringLiteral("MainFormImpl::mInfoBox")); }));
    EXPECT_EQ(takeInfoBox(), QStringLiteral("The dialed keyword is not found."));
    EXPECT_EQ(h.core->keywordsAsked().back(), longDigits);
    EXPECT_TRUE(coreCalls().empty());

    // Every classified text is in the history once, newest first; the pizza
    // keyword too.
    typeAndCall(QStringLiteral("alice@mail.test"));
    QComboBox* combo = w.dialComboBox();
    int aliceEntries = 0;
    for (int i = 0; i < combo->count(); ++i)
        aliceEntries += combo->itemText(i) == QLatin1String("alice@mail.test");
    EXPECT_EQ(aliceEntries, 1);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("pizza"));
    EXPECT_FALSE(w.dialHistoryContains(QStringLiteral("alice@mail.test;x=1")));
    EXPECT_FALSE(w.dialHistoryContains(QStringLiteral("112")));
}

TEST_F(DialBox, TheHintComesAndGoesWithTheFocus)
{
    MainFormImpl& w = signedIn();
    EXPECT_EQ(dialBox()->text(), QStringLiteral("Enter phone number or Email"));
    EXPECT_FALSE(w.dialBoxHasUserText());
    // Calling with the hint in the box calls nobody and keeps the hint.
    w.onDialButtonClicked();
    EXPECT_TRUE(coreCalls().empty());
    EXPECT_EQ(dialBox()->text(), QStringLiteral("Enter phone number or Email"));
    // The hint is drawn as a hint, typed text as text.
    const QPalette& look = dialBox()->palette();
    const QColor placeholder = look.color(QPalette::Active, QPalette::PlaceholderText);
    EXPECT_EQ(look.color(QPalette::Active, QPalette::Text), placeholder);
    keepShot(w.dialComboBox(), QStringLiteral("dial_box_hint"));
    // Focus empties the hint; leaving an empty box puts it back.
    w.dialComboBox()->setFocus();
    ASSERT_TRUE(waitFor([&] { return dialBox()->text().isEmpty(); }));
    QTest::keyClicks(dialBox(), QStringLiteral("555"));
    const QColor typed = dialBox()->palette().color(QPalette::Active, QPalette::Text);
    EXPECT_NE(typed, placeholder);
    EXPECT_EQ(typed.alpha(), 255);
    keepShot(w.dialComboBox(), QStringLiteral("dial_box_typed"));
    dialBox()->clear();
    w.buddyTree()->setFocus();
    ASSERT_TRUE(waitFor([&] { return dialBox()->text() == QLatin1String("Enter phone number or Email"); }));
    EXPECT_EQ(dialBox()->palette().color(QPalette::Active, QPalette::Text), placeholder);
}

TEST_F(DialBox, DigitsAfterAPauseAreSentOnlyAfterTheAnswer)
{
    MainFormImpl& w = signedIn();
    typeAndCall(QStringLiteral("5550100p12"));
    EXPECT_EQ(coreCalls(), std::vector<std::string>{"callNumber 5550100"});
    EXPECT_EQ(w.postDialDigits(), QStringLiteral("12"));
    h.core->placingCall("out:1", "5550100");
    h.core->sessions["out:1"] = {Velmar::VelmarDoc::HangUpBuddy, Velmar::VelmarDoc::ResumeBuddy};
    QTest::qWait(300);
    EXPECT_TRUE(h.core->callsOf("sendDtmf").empty()) << "digits went out before the answer";
    h.core->calls.clear();
    h.core->callConnected("out:1");
    EXPECT_EQ(w.numberPauseTimer()->interval(), 2000);
    ASSERT_TRUE(waitFor([&] { return h.core->callsOf("sendDtmf").size() == 2; }));
    EXPECT_EQ(h.core->callsOf("sendDtmf"), (std::vector<std::string>{"sendDtmf out:1 1", "sendDtmf out:1 2"}));
    EXPECT_TRUE(waitFor([&] { return !w.numberPauseTimer()->isActive(); }));
    // The call's end drops digits that were still waiting.
    typeAndCall(QStringLiteral("5550100pp9"));
    EXPECT_EQ(w.pauseCount(), 2);
    h.core->callSessionsEnding();
    EXPECT_TRUE(w.postDialDigits().isEmpty());
}

TEST_F(DialBox, KeysTypedAnywhereGoToTheDialBoxOrTheCall)
{
    MainFormImpl& w = signedIn([](FakeCore& core) { core.addBuddy("sip:bob@vx", "Bob", 1); });
    // Outside a call: the focus moves to the dial box and the digit replaces the hint.
    w.buddyTree()->setFocus();
    ASSERT_TRUE(waitFor([&] { return w.buddyTree()->hasFocus(); }));
    QTest::keyClick(w.buddyTree(), Qt::Key_5);
    EXPECT_TRUE(w.dialComboBox()->hasFocus());
    EXPECT_EQ(dialBox()->text(), QStringLiteral("5"));
    QTest::keyClick(w.dialComboBox(), Qt::Key_5);
    EXPECT_EQ(dialBox()->text(), QStringLiteral("55"));
    EXPECT_TRUE(h.core->callsOf("sendDtmf").empty());

    // In a call: the digit goes to the selected call as DTMF and into the box.
    h.core->sessions["in:1"] = {Velmar::VelmarDoc::HangUpBuddy, Velmar::VelmarDoc::ResumeBuddy};
    h.core->inCall = true;
    h.core->incomingCall("in:1", "Bob");
    h.core->callConnected("in:1");
    w.buddyTree()->setFocus();
    ASSERT_TRUE(waitFor([&] { return w.buddyTree()->hasFocus(); }));
    QTest::keyClick(w.buddyTree(), Qt::Key_Asterisk);
    QTest::keyClick(w.buddyTree(), Qt::Key_7);
    EXPECT_EQ(h.core->callsOf("sendDtmf"), (std::vector<std::string>{"sendDtmf in:1 10", "sendDtmf in:1 7"}));
    EXPECT_TRUE(dialBox()->text().endsWith(QLatin1String("*7"))) << dialBox()->text().toStdString();
}

TEST_F(DialBox, TheDialPadTypesAndALongPressOfZeroGivesAPlus)
{
    MainFormImpl& w = signedIn();
    if (!w.dialPadShown())
        button("MainFormImpl::mOpenDialPadButton")->click();
    ASSERT_TRUE(waitFor([&] { return h.child<QWidget>("MainFormImpl::mDialpadPanel")->height() == 101; }));
    for (const char* key : {"MainFormImpl::mDialPad1Button", "MainFormImpl::mDialPad2Button",
                            "MainFormImpl::mDialPad3Button"})
        button(key)->click();
    EXPECT_EQ(dialBox()->text(), QStringLiteral("123"));
    QImageButtonV3* zero = button("MainFormImpl::mDialPad0Button");
    QTest::mousePress(zero, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return dialBox()->text() == QLatin1String("+123"); })) << "the long press gave no plus";
    QTest::mouseRelease(zero, Qt::LeftButton);
    EXPECT_EQ(dialBox()->text(), QStringLiteral("+123"));
    // A short press types 0 at the cursor (after the plus); with a plus in
    // front the long press is a plain 0.
    zero->click();
    EXPECT_EQ(dialBox()->text(), QStringLiteral("+0123"));
    QTest::mousePress(zero, Qt::LeftButton);
    QTest::qWait(700);
    EXPECT_FALSE(w.findChild<QTimer*>(QStringLiteral("MainFormImpl::mPressDialPadButtonTimer"))->isActive());
    QTest::mouseRelease(zero, Qt::LeftButton);
    EXPECT_EQ(dialBox()->text(), QStringLiteral("+00123"));
    keepShot(&w, QStringLiteral("dial_pad_shown"));

    // Hiding slides it away and gives the height back; showing a low window grows it.
    button("MainFormImpl::mOpenDialPadButton")->click();
    ASSERT_TRUE(waitFor([&] { return !h.child<QWidget>("MainFormImpl::mDialpadPanel")->isVisible(); }));
    EXPECT_EQ(button("MainFormImpl::mOpenDialPadButton")->toolTip(), QStringLiteral("Display dialpad"));
    EXPECT_EQ(w.minimumSize(), QSize(275, 510));
    w.resize(w.width(), 520);
    button("MainFormImpl::mOpenDialPadButton")->click();
    EXPECT_GE(w.height(), 550);
    ASSERT_TRUE(waitFor([&] { return h.child<QWidget>("MainFormImpl::mDialpadPanel")->height() == 101; }));
    EXPECT_EQ(button("MainFormImpl::mOpenDialPadButton")->toolTip(), QStringLiteral("Hide dialpad"));
}

} // namespace

namespace {

TEST_F(DialBox, AnAttachedControlClientGetsTheErrorInsteadOfBoxes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("instance"));
    vx::platform::InstanceServer server(path);
    ASSERT_TRUE(server.listen());
    WindowOptions options;
    options.controlServer = &server;
    MainFormImpl& w = signedIn({}, options);
    ControlApi* control = w.controlApi();
    ASSERT_NE(control, nullptr);

    std::atomic<bool> attached{false}, done{false};
    std::atomic<int> errors{0};
    std::thread client([&] {
        vx::platform::InstanceClient c;
        vx::platform::InstanceFrame f;
        if (!c.connectTo(path, 5000) || !c.send(vx::platform::windowMessageFrame(vx::control::kDiscoverMessage)) ||
            !c.receive(f, 5000))
            return;
        attached = true;
        while (!done)
            if (c.receive(f, 200) && f.kind == vx::control::kReply && f.data.startsWith("ERROR 92"))
                ++errors;
    });
    ASSERT_TRUE(waitFor([&] { return attached && control->clientCount() == 1; }));
    // An emergency number, a text that is nothing, and a keyword: no box and
    // no keyword search, the client is told instead.
    for (const char* text : {"112", "555--0100", "pizza"})
        w.dial(QString::fromLatin1(text));
    EXPECT_TRUE(waitFor([&] { return errors == 3; })) << errors;
    EXPECT_EQ(takeInfoBox(), QString());
    EXPECT_TRUE(h.core->keywordsAsked().empty());
    // The control interface dials through the dial box like a user.
    w.setDialText(QStringLiteral("alice@mail.test"));
    w.onDialButtonClicked();
    EXPECT_EQ(coreCalls(), std::vector<std::string>{"callEmail alice@mail.test "});
    done = true;
    client.join();
}

} // namespace
