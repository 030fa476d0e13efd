// The conversation window over a fake core: where windows open, sending and
// receiving with emoticons and the history, presence and the information
// line, timestamps, the call buttons, dropped files, history failures, and the
// history viewer.
#include "FakeIMHost.h"

#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/im/Emoticons.h"
#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/MessageHistory.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"
#include "velmar/Vemvox-QT/im/QIMLogForm.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"
#include "velmar/Vemvox-QT/widgets/QIMTextEdit.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QInfoPanel.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include "Printing.h"

#include <sys/stat.h>
#include <unistd.h>

using Velmar::VelmarDoc;

namespace {

// Drives real conversation windows against a fake host and core, then checks what the user would
// see, what the core and the main window were asked to do, and what reached the history file. The
// fixture holds the host, the main window, the skins and a temporary folder; tests get their
// windows through open(). From there they type, click or call the handlers for arriving messages,
// and read results back from the fake's recorded calls, host.commands, the view's text and the XML
// log on disk. The windows are kept behind free functions, so they have to be closed while the
// host is still installed.
const std::string kBob = "sip:bob_AT_mail.test@127.0.0.1";
const std::string kCarol = "sip:carol_AT_mail.test@127.0.0.1";

class IMForms : public ::testing::Test
{
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The folder is named, not made; the damaged-file test has to create it before it can put
        // a file there.
        host.folder = dir.path() + QStringLiteral("/account/");
        host.styleFolder = dir.path() + QLatin1Char('/');
        host.main = &main;
        // The main window stands far enough right for a default conversation window, 380 wide, to
        // fit on its left: 600 - 380 leaves x at 220.
        main.setGeometry(600, 100, 275, 510);
        appRes = std::make_unique<QResourceManager>(QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kAppResArchive,
                                                    QString::fromLatin1(vxskin::kAppResXml));
        skin = std::make_unique<QResourceManager>(QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kWindowSkinArchive,
                                                  QString::fromLatin1(vxskin::kWindowSkinXml));
        ASSERT_TRUE(appRes->isLoaded() && skin->isLoaded());
        setIMHost(&host);
        initIMForms();
        host.fake.addBuddy(kBob, "Bob Builder", 1).text = "Online";
    }
    // The order matters: viewers and windows close while the host can still be asked, and only
    // then is the pointer cleared. The host dies with the fixture, so a pointer left set would
    // dangle into the next test.
    void TearDown() override
    {
        closeAllIMLogForms();
        closeAllIMForms();
        setIMHost(nullptr);
    }

    // Waits until the window is really exposed, so that later checks of visibility and geometry
    // see a laid-out window. It uses EXPECT because a gtest ASSERT cannot leave a function that
    // returns a value.
    QIMForm* open(const std::string& id)
    {
        QIMForm* form = openIMForm(id, appRes.get(), skin.get());
        form->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form));
        return form;
    }
    // simplified() trims the text and turns each run of white space into one space, so the breaks
    // between header, body and next message compare as single spaces. An emoticon image reads as
    // U+FFFC.
    static QString shown(QIMForm* form) { return form->conversationView()->htmlView()->toPlainText().simplified(); }
    QString historyPath(const std::string& id) const { return im::historyFilePath(host.folder, id); }
    // Gives one string per log entry, such as "Bob Builder > Alice A.: hello". A file that is
    // absent or does not parse gives an empty list, not a failure, so callers compare contents or
    // size.
    QStringList historyTexts(const std::string& id) const
    {
        QFile f(historyPath(id));
        QDomDocument d;
        if (f.open(QIODevice::ReadOnly))
            d.setContent(f.readAll());
        QStringList out;
        // Walks the root's children whatever their tag, so failed deliveries are listed along with
        // ordinary messages, in file order.
        for (QDomElement m = d.documentElement().firstChildElement(); !m.isNull(); m = m.nextSiblingElement())
            out << m.firstChildElement(QStringLiteral("From")).firstChildElement().attribute(QStringLiteral("FriendlyName")) +
                       QStringLiteral(" > ") +
                       m.firstChildElement(QStringLiteral("To")).firstChildElement().attribute(QStringLiteral("FriendlyName")) +
                       QStringLiteral(": ") + m.firstChildElement(QStringLiteral("Text")).text();
        return out;
    }
    // Callers use the result unchecked, so the object name must match exactly; findChild gives
    // null for a name no descendant has.
    static QImageButtonV3* button(QWidget* form, const char* name)
    {
        return form->findChild<QImageButtonV3*>(QString::fromLatin1(name));
    }

    // Members are destroyed in reverse order, so the folder with the history files is removed
    // last, after the skins, the main window and the host.
    QTemporaryDir dir;
    imtest::FakeIMHost host;
    QWidget main;
    std::unique_ptr<QResourceManager> appRes;
    std::unique_ptr<QResourceManager> skin;
};

// Starting the conversation windows reads no emoticons: the first window does.
TEST_F(IMForms, TheEmoticonsAreReadWithTheFirstWindow)
{
    // The table outlives a single test, so it is emptied first; otherwise emoticons read by an
    // earlier test in the same process would hide what is checked here.
    clearEmoticonTable();
    initIMForms();
    EXPECT_TRUE(emoticonTable().items.empty());
    open(kBob);
    EXPECT_TRUE(emoticonTable().loaded);
    EXPECT_FALSE(emoticonTable().items.empty());
}

// Follows the three sources of a window's place in turn: beside the main window, cascaded from the
// last one, and the place stored at closing.
TEST_F(IMForms, OneWindowPerContactCascadedFromTheLastAndPlacedWhereTheLastClosed)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // No stored place: left of the main window, as big as stored (defaults).
    QIMForm* first = open(kBob);
    // A second request for the same id hands back the existing window instead of making another.
    EXPECT_EQ(openIMForm(kBob, appRes.get(), skin.get()), first);
    EXPECT_EQ(first->objectName(), QStringLiteral("IM Form") + QString::fromStdString(kBob));
    EXPECT_EQ(first->size(), QSize(380, 350));
    EXPECT_EQ(first->pos(), QPoint(600 - 380, 100));
    // The next one: 20 to the right and one title bar lower.
    QIMForm* second = open(kCarol);
    // The content pane's y inside the window is the height of the title bar, so the step down
    // follows the skin rather than a fixed number.
    EXPECT_EQ(second->pos(), first->pos() + QPoint(20, first->contentPane()->y()));
    EXPECT_EQ(lastPlacedIMForm(), second);
    // Where a cascade would leave the screen: down the left edge, skipping taken places.
    second->move(area.right() - 100, area.bottom() - 100);
    // The second window now starts 100 pixels from the right and bottom edges, so a 380 by 350
    // window cascaded from it would run off the screen. The fallback is the left edge, 20 below
    // the top.
    QIMForm* third = open("sip:third@x");
    EXPECT_EQ(third->pos(), area.topLeft() + QPoint(0, 20));
    // Moving the third window to the corner does two things: it frees the place at the left edge,
    // and it makes the next cascade run off the screen again.
    third->move(area.right() - 100, area.bottom() - 100);
    QIMForm* taken = open("sip:fourth@x");
    EXPECT_EQ(taken->pos(), area.topLeft() + QPoint(0, 20)) << "the place is free again once third moved";
    QIMForm* fifth = open("sip:fifth@x");
    (void)fifth;
    // Whole ids only: a contact whose id contains another's has its own window.
    QIMForm* longer = open(kBob + "x");
    // The longer id begins with Bob's whole id, so a lookup by prefix or substring would return
    // his window here.
    EXPECT_NE(longer, first);
    EXPECT_EQ(findIMForm(kBob), first);

    // Closing every window keeps the size and place of the one closed last.
    first->resize(420, 380);
    // This size and place differ from the defaults and from the cascade, so finding them again can
    // only mean they were stored.
    first->move(area.topLeft() + QPoint(33, 44));
    closeIMForm(kBob + "x");
    for (const std::string& id : {std::string("sip:fifth@x"), std::string("sip:fourth@x"), std::string("sip:third@x"), kCarol})
        closeIMForm(id);
    // Bob's window has to be closed after all the others; one closed later would leave its own
    // size and place behind.
    closeIMForm(kBob);
    EXPECT_TRUE(imForms().isEmpty());
    // With no window left there is nothing to cascade from, so the next one opens at the stored
    // place.
    EXPECT_EQ(lastPlacedIMForm(), nullptr);
    QIMForm* again = open(kBob);
    EXPECT_EQ(again->size(), QSize(420, 380));
    EXPECT_EQ(again->pos(), area.topLeft() + QPoint(33, 44));
}

// Follows one typed message through its three forms: the HTML body handed to the core, the text
// shown in the view, and the plain text in the log.
TEST_F(IMForms, SendsTheTypedMessageWithItsEmoticonsAndKeepsItInTheHistory)
{
    QIMForm* form = open(kBob);
    QIMTextEdit* input = form->messageInput();
    QImageButtonV3* send = button(form, "QIMForm::mSendButton");
    EXPECT_FALSE(send->isEnabled());
    input->setFocus();
    // The tags are typed as plain characters, so they must travel escaped and never turn the text
    // bold.
    QTest::keyClicks(input, QStringLiteral("<b>hi</b>"));
    QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier); // a line break, not a send
    QTest::keyClicks(input, QStringLiteral("you "));
    // front() is valid here because opening the window has already filled the table.
    const CEmotIconInfo* smile = emoticonTable().items.front().get();
    form->onEmotIconSelected(smile);
    EXPECT_TRUE(send->isEnabled());
    // Neither Shift+Return nor picking an emoticon may send; the plain Return below is the first
    // thing that does.
    EXPECT_TRUE(host.fake.callsOf("sendMessage").empty());
    QTest::keyClick(input, Qt::Key_Return);

    const std::vector<std::string> sent = host.fake.callsOf("sendMessage");
    // ASSERT rather than EXPECT, because the next line indexes the first element.
    ASSERT_EQ(sent.size(), 1u);
    const QString body = QString::fromStdString(sent[0]);
    EXPECT_TRUE(body.startsWith(QStringLiteral("sendMessage ") + QString::fromStdString(kBob) +
                                QStringLiteral(" <div style='margin-left:10;")));
    // The line break travels as a newline followed by a br, and the emoticon as its key text, not
    // as an image.
    EXPECT_TRUE(body.contains(QStringLiteral("&lt;b&gt;hi&lt;/b&gt;\n<br>you ") + smile->mKey)) << body.toStdString();
    EXPECT_TRUE(body.contains(QStringLiteral("<font color='#000080' style='font-size:10pt;font-family:Arial'>")));
    EXPECT_TRUE(input->plainMessage().isEmpty());
    EXPECT_FALSE(send->isEnabled());
    // In the view the emoticon is an image, hence U+FFFC, and the line break has been folded into
    // a space by shown().
    EXPECT_EQ(shown(form), QStringLiteral("Alice A. says: <b>hi</b> you \uFFFC"));
    // The log keeps what was typed: literal tags, a real newline and the emoticon's key.
    EXPECT_EQ(historyTexts(kBob), QStringList{QStringLiteral("Alice A. > Bob Builder: <b>hi</b>\nyou ") + smile->mKey});
    // Nothing typed, nothing sent.
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(host.fake.callsOf("sendMessage").size(), 1u);
}

TEST_F(IMForms, ShowsWhatArrivesWithoutWhatCouldActAndPlaysTheSound)
{
    QIMForm* form = open(kBob);
    // The bit is added with OR so the other preferences stay as they were; the two sound commands
    // expected below are checked with it set.
    host.prefs->setCtrlFlags(host.prefs->ctrlFlags() | (1 << 5));
    // One message mixes what must go with what must stay. The script and the image vanish, the
    // link loses its target but keeps its word, the ":)" becomes an emoticon, and the bytes E2 80
    // 8F, the right-to-left mark U+200F, come through.
    form->onMessageArrived("<div><font color='red'>Look :) <a href=\"javascript:x()\">here</a>"
                           "<img src=\"http://127.0.0.1:9/t.png\"><script>alert(1)</script></font>"
                           "<br>second\xE2\x80\x8F line</div>",
                           7);
    form->onMessageFailed("<div><font>lost one</font><br></div>", -1);
    EXPECT_EQ(shown(form), QStringLiteral("Bob Builder says: Look \uFFFC here second\u200F line "
                                          "Message delivery failed: lost one"));
    // The written HTML is searched, not the visible text, since a script that slipped through
    // would not show up in the latter.
    EXPECT_FALSE(form->conversationView()->writtenHtml().contains(QStringLiteral("script")));
    EXPECT_FALSE(form->conversationView()->writtenHtml().contains(QStringLiteral("javascript")));
    // The sounds come in the order of the two handlers: 223 for the arrival, then 222 for the
    // failure.
    EXPECT_EQ(host.commands, (QStringList{QStringLiteral("sound 223"), QStringLiteral("sound 222")}));
    // The log holds ":)" as text and the br as a newline. A failed delivery is filed with "Message
    // sent failed" in place of a sender's name.
    EXPECT_EQ(historyTexts(kBob), (QStringList{QStringLiteral("Bob Builder > Alice A.: Look :) here\nsecond\u200F line"),
                                               QStringLiteral("Message sent failed > Alice A.: lost one")}));
    // Without a record the sender is the account id.
    QIMForm* other = open(kCarol);
    // A bare text without any markup is accepted as a message too.
    other->onMessageArrived("hello", 0);
    EXPECT_EQ(shown(other), QStringLiteral("carol@mail.test says: hello"));
    EXPECT_EQ(other->windowTitle(), QStringLiteral("carol@mail.test - Instant Message"));
}

TEST_F(IMForms, PresenceShowsItsIconAndLineAndDecidesWhetherToSend)
{
    QIMForm* form = open(kBob);
    QIMTextEdit* input = form->messageInput();
    QImageButtonV3* send = button(form, "QIMForm::mSendButton");
    struct Case
    {
        int status;
        int inCall;
        bool canMessage;
        // An empty line means the information panel is hidden.
        const char* line;
    };
    // Being in a call gives a line even with status 1, which has none of its own, while 0 and 5
    // both read as offline and are the rows that block sending.
    const Case cases[] = {
        {1, 0, true, ""},
        {2, 0, true, "Bob Builder is Working now, and may not reply."},
        {3, 0, true, "Bob Builder is Away from Desk now, and may not reply."},
        {4, 0, true, "Bob Builder asks for Do Not Disturb, and may not reply."},
        {1, 1, true, "Bob Builder is on the phone, and may not reply."},
        {0, 0, false, "Bob Builder is offline, so your message cannot be delivered at this time."},
        {5, 0, false, "Bob Builder is offline, so your message cannot be delivered at this time."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        // Taken by reference, so the assignments change the fake's own record and not a copy.
        mwtest::FakeBuddy& bob = host.fake.buddies[kBob];
        bob.presence = c.status;
        bob.inCall = c.inCall;
        bob.actionSet = c.canMessage ? VelmarDoc::ConsoleActions{VelmarDoc::IMBuddy, VelmarDoc::SendFile}
                                     : VelmarDoc::ConsoleActions{};
        // An empty input disables Send by itself, so text is put in on each round; the button's
        // state then depends on the contact alone.
        input->setPlainText(QStringLiteral("typed"));
        // The fake's record was changed behind the window's back; this call makes the open windows
        // read it again.
        updateAllIMFormsStatus();
        EXPECT_EQ(form->infoText(), QString::fromUtf8(c.line));
        EXPECT_EQ(form->infoPanel()->isVisible(), *c.line != 0);
        EXPECT_EQ(input->isEnabled(), c.canMessage);
        EXPECT_EQ(send->isEnabled(), c.canMessage);
        EXPECT_EQ(button(form, "QIMForm::mSendFileButton")->isEnabled(), c.canMessage);
        // The conversation sits below the line.
        EXPECT_GE(form->conversationView()->y(), c.line[0] ? form->infoPanel()->geometry().bottom() : 0);
    }
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Bob Builder - Instant Message"));
    // Invisible, the user sends to nobody.
    host.fake.buddies[kBob] = host.fake.addBuddy(kBob, "Bob Builder", 1);
    // This is the user's own presence, not the contact's. Bob's record has just been put back, so
    // a disabled input can only come from the user's side.
    host.presence = 5;
    validateAllIMFormsSendButton();
    EXPECT_FALSE(input->isEnabled());
    EXPECT_FALSE(send->isEnabled());
    host.presence = 1;
    validateAllIMFormsSendButton();
    // The text from the loop is still in the input, so Send comes back without further typing.
    EXPECT_TRUE(send->isEnabled());
}

TEST_F(IMForms, TimestampsShowOnEveryHeaderAtOnce)
{
    QIMForm* form = open(kBob);
    form->onMessageArrived("one", 0);
    form->onMessageArrived("two", 0);
    EXPECT_EQ(form->headerCount(), 2);
    // No message here contains a square bracket, so a "[" in the view can only come from a
    // timestamp.
    EXPECT_FALSE(shown(form).contains(QLatin1Char('[')));
    button(form, "QIMForm::mTimestampButton")->click();
    EXPECT_TRUE(form->timestampsShown());
    // The digits are left open because the clock decides them; a match looks like "[09:05 pm] Bob
    // Builder says: one". The anchors make sure nothing else is shown.
    const QRegularExpression stamped(QStringLiteral("^\\[\\d\\d:\\d\\d [ap]m\\] Bob Builder says: one "
                                                    "\\[\\d\\d:\\d\\d [ap]m\\] Bob Builder says: two$"));
    EXPECT_TRUE(stamped.match(shown(form)).hasMatch()) << shown(form).toStdString();
    form->onMessageArrived("three", 0);
    // "m] Bob" fits both am and pm, so three hits mean the message that arrived while timestamps
    // were on has one as well.
    EXPECT_EQ(shown(form).count(QStringLiteral("m] Bob")), 3);
    // Called directly, this switches the timestamps back off for the old headers and the new one
    // together.
    form->do_View_Timestamp();
    EXPECT_EQ(shown(form), QStringLiteral("Bob Builder says: one Bob Builder says: two Bob Builder says: three"));
    // Each header is written twice under one number, never shared.
    const QStringList ids = form->conversationView()->documentElements();
    // The list includes the hidden half of each pair, and the numbers run from 0 without gaps in
    // order of arrival.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("timeStampNo0"), QStringLiteral("timeStampYes0"), QStringLiteral("timeStampNo1"),
                                QStringLiteral("timeStampYes1"), QStringLiteral("timeStampNo2"), QStringLiteral("timeStampYes2")}));
    // The count belongs to the window: Carol's starts at 0 although Bob's has reached 3.
    EXPECT_EQ(open(kCarol)->headerCount(), 0);
}

// Each row gives the contact a set of actions, checks which buttons show and with what tips, then
// clicks them and compares what was asked for.
TEST_F(IMForms, CallButtonsFollowTheContactsActions)
{
    QIMForm* form = open(kBob);
    QImageButtonV3* call = button(form, "QIMForm::mCallButton");
    QImageButtonV3* hold = button(form, "QIMForm::mHoldButton");
    QImageButtonV3* resume = button(form, "QIMForm::mResumeButton");
    QImageButtonV3* hangUp = button(form, "QIMForm::mHangUpButton");
    struct Case
    {
        VelmarDoc::ConsoleActions actions;
        // Empty in the rows where Hold or Resume takes the place of Call.
        const char* callTip;
        QImageButtonV3* shown;
        const char* hangTip;
        const char* click; // what the core or the main window gets from Call and Hang up
    };
    const Case cases[] = {
        {{VelmarDoc::CallBuddy}, "Call", call, "", "call sip:bob_AT_mail.test@127.0.0.1"},
        {{VelmarDoc::AnswerBuddy, VelmarDoc::RejectBuddy}, "Answer", call, "Reject", "answer rejectCall"},
        {{VelmarDoc::HangUpBuddy, VelmarDoc::HoldBuddy}, "", hold, "Hang Up", "hold hangup"},
        {{VelmarDoc::HangUpBuddy, VelmarDoc::ResumeBuddy}, "", resume, "Hang Up", "resume hangup"},
    };
    for (const Case& c : cases)
    {
        host.fake.buddies[kBob].actionSet = c.actions;
        // Changing the action set does not touch the buttons; this call brings them in line with
        // it.
        form->validateAnswerHangUpButton();
        EXPECT_EQ(call->toolTip(), QString::fromLatin1(c.callTip));
        EXPECT_EQ(hangUp->toolTip(), QString::fromLatin1(c.hangTip));
        for (QImageButtonV3* b : {call, hold, resume})
            EXPECT_EQ(b->isVisible(), b == c.shown) << c.callTip << c.hangTip;
        // Both records are emptied so that a row is judged by its own clicks only.
        host.fake.calls.clear();
        host.commands.clear();
        // A disabled button is passed over, not counted as an error; the first row expects a
        // single command, the others two.
        if (c.shown->isEnabled())
            c.shown->click();
        if (hangUp->isEnabled())
            hangUp->click();
        // Host commands are kept whole and come first, then the core's calls cut to their first
        // word. That is why starting a call shows the full id while the other rows read like "hold
        // hangup".
        QStringList got = host.commands;
        for (const std::string& call : host.fake.calls)
            got << QString::fromStdString(call).section(QLatin1Char(' '), 0, 0);
        EXPECT_EQ(got.join(QLatin1Char(' ')), QString::fromLatin1(c.click));
    }
}

TEST_F(IMForms, DroppedFilesAreSentExceptEmptyOnes)
{
    QIMForm* form = open(kBob);
    QList<QUrl> urls;
    // The empty file sits in the middle, so a loop that gave up at it would lose b.bin and be
    // noticed.
    for (const char* name : {"a.txt", "empty.txt", "b.bin"})
    {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        if (QByteArray(name) != "empty.txt")
            f.write("data");
        // The file closes at the end of each round, so its four bytes are on disk before the drop
        // is handled.
        urls << QUrl::fromLocalFile(f.fileName());
    }
    QMimeData mime;
    mime.setUrls(urls);
    // Both events are built by hand and sent straight to the window, enter before drop as in a
    // real drag.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(form, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(form, &drop);
    EXPECT_EQ(host.commands, (QStringList{QStringLiteral("send ") + QString::fromStdString(kBob) + QLatin1Char(' ') +
                                              dir.filePath(QStringLiteral("a.txt")),
                                          QStringLiteral("send ") + QString::fromStdString(kBob) + QLatin1Char(' ') +
                                              dir.filePath(QStringLiteral("b.bin"))}));
}

TEST_F(IMForms, HistoryTroubleIsToldAndTheWindowGoesOn)
{
    // A damaged file is set aside; the conversation is kept in a new one.
    ASSERT_TRUE(QDir().mkpath(host.folder));
    {
        // The inner block closes the file before the window opens, so the cut-off XML is complete
        // on disk by then.
        QFile f(historyPath(kBob));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<Log><Message");
    }
    QIMForm* form = open(kBob);
    form->onMessageArrived("after the damage", 0);
    // The single entry shows that the log was begun anew; the damaged content now lies under the
    // name ending in .bad.
    EXPECT_EQ(historyTexts(kBob), QStringList{QStringLiteral("Bob Builder > Alice A.: after the damage")});
    EXPECT_TRUE(QFile::exists(historyPath(kBob) + QStringLiteral(".bad")));
    EXPECT_TRUE(form->historyError().isEmpty());

    // History switched off: nothing is written.
    host.prefs->setCtrlFlags(host.prefs->ctrlFlags() & ~(1 << 13));
    form->onMessageArrived("not kept", 0);
    // The message still arrives in the window, but the file keeps its one earlier entry.
    EXPECT_EQ(historyTexts(kBob).size(), 1);
    // The bit goes back on because the steps below need messages to be saved again.
    host.prefs->setCtrlFlags(host.prefs->ctrlFlags() | (1 << 13));

    // A folder that cannot be made (a file stands in its place): said in the
    // window, and written with the next message once it can be.
    const QString folder = host.folder;
    host.folder = dir.path() + QStringLiteral("/blocked/");
    {
        // A plain file where the directory should be makes creation fail for root too, which
        // permission bits would not.
        QFile blocker(dir.path() + QStringLiteral("/blocked"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    QIMForm* carol = open(kCarol);
    carol->onMessageArrived("while blocked", 0);
    EXPECT_FALSE(carol->historyError().isEmpty());
    EXPECT_TRUE(carol->infoText().startsWith(QStringLiteral("The message history could not be saved"))) << carol->infoText().toStdString();
    ASSERT_TRUE(QFile::remove(dir.path() + QStringLiteral("/blocked")));
    carol->onMessageArrived("unblocked", 0);
    EXPECT_TRUE(carol->historyError().isEmpty());
    EXPECT_EQ(carol->infoText(), QString());
    // Two entries, not one: the message that could not be saved was held back and written together
    // with the next.
    EXPECT_EQ(historyTexts(kCarol).size(), 2);
    // Put back so that TearDown closes the windows with the usual folder in place.
    host.folder = folder;
}

TEST_F(IMForms, TheHistoryViewerShowsRefreshesAndDeletesTheLog)
{
    // No history yet: a note, and nothing to refresh, search or delete.
    QIMForm* form = open(kBob);
    button(form, "QIMForm::mHistoryButton")->click();
    QIMLogForm* log = findIMLogForm(kBob);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(form->logForm(), log);
    ASSERT_NE(log->noteView(), nullptr);
    EXPECT_EQ(log->noteView()->toPlainText(), QStringLiteral("You have no text message histroy with Bob Builder."));
    EXPECT_FALSE(log->findChild<QWidget*>(QStringLiteral("mIMLogToolBar"))->isEnabled());
    log->close();
    // Running the event loop lets whatever the close put off finish before the window's pointer to
    // the viewer is checked.
    QTest::qWait(10);
    EXPECT_EQ(form->logForm(), nullptr);

    form->onMessageArrived("first words", 0);
    button(form, "QIMForm::mHistoryButton")->click();
    log = findIMLogForm(kBob);
    // With a message in the log the viewer holds a browser in place of the note, so the pointer is
    // looked up anew.
    ASSERT_NE(log, nullptr);
    ASSERT_NE(log->browser(), nullptr);
    EXPECT_EQ(log->windowTitle(), QStringLiteral("Bob Builder - History Log"));
    EXPECT_TRUE(log->browser()->htmlView()->toPlainText().contains(QStringLiteral("first words")));
    // SetUp puts no style sheet there, so the file must have been written on the way to showing
    // the log.
    EXPECT_TRUE(QFile::exists(host.styleFolder + QStringLiteral("MessageLog.xsl")));
    // A later message shows after Refresh; the same viewer comes up again.
    form->onMessageArrived("second words", 0);
    log->onRefreshButtonClicked();
    EXPECT_TRUE(log->browser()->htmlView()->toPlainText().contains(QStringLiteral("second words")));
    EXPECT_EQ(openIMLogForm(skin.get(), appRes.get(), kBob, historyPath(kBob)), log);

    // Delete, answered No, then Yes: the file goes with the viewer.
    for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes})
    {
        // The delete question is modal and blocks the handler below, so the click must be armed
        // beforehand. The timer fires inside the box's own event loop and finds it as the active
        // modal widget.
        QTimer::singleShot(100, [answer] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->button(answer)->click();
        });
        log->onDeleteButtonClicked();
        // Checked after No only: after Yes the viewer is on its way out, and log is not touched
        // again.
        if (answer == QMessageBox::No)
            EXPECT_TRUE(QFile::exists(historyPath(kBob)));
    }
    QTest::qWait(10);
    EXPECT_EQ(findIMLogForm(kBob), nullptr);
    EXPECT_FALSE(QFile::exists(historyPath(kBob)));
    // The conversation goes on into a new file.
    form->onMessageArrived("after delete", 0);
    // Only the new message is in the file, so the window did not bring the deleted ones back.
    EXPECT_EQ(historyTexts(kBob), QStringList{QStringLiteral("Bob Builder > Alice A.: after delete")});
}

TEST_F(IMForms, EscapeClosesTheWindow)
{
    QIMForm* form = open(kBob);
    // A QPointer turns null when its object is destroyed, so this tells a deleted window from one
    // merely hidden.
    QPointer<QIMForm> alive(form);
    QTest::keyClick(form, Qt::Key_Escape);
    QTest::qWait(10);
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(findIMForm(kBob), nullptr);
}

} // namespace
