// Two whole clients - each a main window over its real core and user agent -
// signed in to the fake account and SIP services, chat through their
// conversation windows: Alice opens her conversation with Bob and writes with an emoticon
// picked in the chooser, Bob's window opens by itself and he answers, a
// 10 000-character message arrives whole, a message the service cannot deliver
// comes back as failed, Bob quitting shows as offline in Alice's window, and
// both histories hold the conversation.
// Pictures of both windows are kept in build/tests/im/screenshots.
#include "tests/mainwindow/MainWindowTestSupport.h"

#include "FakeAccountService.h"
#include "tests/core/CoreFakes.h"
#include "tests/peers/sip-service/FakeSipService.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/im/Emoticons.h"
#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/IMHost.h"
#include "velmar/Vemvox-QT/im/MessageHistory.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/QIMTextEdit.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/GUIDriver.h"
#include "velmar/useragent/UserAgent.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTextBrowser>

using namespace mwtest;

namespace {

// The account's own @ is written _AT_, as a SIP address has an @ of its own before the host:
// "alice" gives the user part alice_AT_mail.test. Contacts, buddy lists and history files are
// looked up by this form, while signing in uses the plain account name.
std::string aorOf(const std::string& user)
{
    return "sip:" + user + "_AT_mail.test@127.0.0.1";
}

// One signed-in user. core is borrowed: the callbacks given to the window in signIn set it and
// clear it again. Those callbacks hold a reference to this object, so it must stay where it is for
// as long as the window lives.
struct Client
{
    std::string user;
    Velmar::GUIDriver* core = nullptr;
    Harness h;

    MainFormImpl& window() { return *h.window; }
    // The client's conversation window with `contact`, if open.
    QIMForm* conversation(const std::string& contact)
    {
        // Both clients live in one process and imForms() is not limited to one of them, so the
        // contact alone is not enough: the form must also belong to this client's main window.
        for (QIMForm* form : imForms())
            if (form->contactId() == contact && form->host() && form->host()->mainWindow() == h.window.get())
                return form;
        return nullptr;
    }
};

// The conversation as plain text. An image in it, such as an emoticon, appears as the single
// character U+FFFC, which is what the test looks for.
QString shown(QIMForm* form)
{
    return form->conversationView()->htmlView()->toPlainText();
}

// One entry for each child of the root element, in file order. A child without a Text element
// gives an empty string and still counts. A file that cannot be opened leaves the document empty
// and gives an empty list, which the size checks in the test then report.
QStringList historyTexts(const QString& path)
{
    QFile f(path);
    QDomDocument d;
    if (f.open(QIODevice::ReadOnly))
        d.setContent(f.readAll());
    QStringList out;
    for (QDomElement m = d.documentElement().firstChildElement(); !m.isNull(); m = m.nextSiblingElement())
        out << m.firstChildElement(QStringLiteral("Text")).text();
    return out;
}

class Chat : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Spreads test processes that run side by side over different ports: process 1007 gives k
        // = 7 and so 46028 and 64028. The highest starts are 46996 and 64996, within the port
        // range.
        const int k = static_cast<int>(::getpid() % 250);
        Velmar::UserAgent::setFirstPortsForTesting(46000 + 4 * k, 64000 + 4 * k);
        Velmar::setCookieFile(std::string(std::getenv("XDG_DATA_HOME")) + "/cookies");
        vxtest::FakeSipService::Options sipOptions;
        sipOptions.realm = "127.0.0.1";
        // The SIP service knows its users by account name, but the buddy lists below use the
        // addresses from aorOf. The realm is the host part of those addresses.
        sipOptions.users = {{"alice@mail.test", "secret"}, {"bob@mail.test", "secret"}, {"carol@mail.test", "secret"}};
        sip = std::make_unique<vxtest::FakeSipService>(sipOptions);
        sip->setBuddies(aorOf("alice"), {aorOf("bob")});
        sip->setBuddies(aorOf("bob"), {aorOf("alice")});
        service.addAccount("alice@mail.test", "secret", "Alice Example");
        service.addAccount("bob@mail.test", "secret", "Bob Builder");
        service.addAccount("carol@mail.test", "secret", "Carol Singer");
        // The account service keeps contacts of its own, so the friendship is entered there as
        // well as at the SIP service, once in each direction.
        for (const auto& [me, other, name] :
             {std::tuple{"alice@mail.test", "bob@mail.test", "Bob Builder"},
              std::tuple{"bob@mail.test", "alice@mail.test", "Alice Example"}})
        {
            // This is a copy, so the new contact counts only once setAccount has put it back.
            auto account = service.account(me);
            account.buddies[other] = {name, VelBoth, ""};
            service.setAccount(me, account);
        }
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:127.0.0.1";
        // Sends the clients' SIP traffic to the fake service, whose address is known only after it
        // has been made above.
        context.outboundProxy = sip->uri();
        service.setContext(context);
    }
    void TearDown() override
    {
        // Runs after a failed assertion too. The windows go while both services still exist, and
        // only then are the port settings put back. Bob's window may be gone already, in which
        // case the reset does nothing.
        for (Client* c : {&bob, &alice})
            c->h.window.reset();
        Velmar::UserAgent::setFirstPortsForTesting(0, 0);
    }

    // Builds the client's window and core, fills in the sign-in form and clicks the button. It
    // does not wait for the result, so two clients can sign in at the same time and the caller
    // waits for both. A failed assertion in here leaves only this function, not the test.
    void signIn(Client& c, const std::string& user)
    {
        c.user = user;
        WindowOptions options;
        const std::string url = service.url();
        const std::string account = user + "@mail.test";
        // The texts are captured by value, so the callback does not depend on this function's
        // locals.
        options.store = [url, account](MemoryStore& s) {
            s.texts["soapDomain"] = url;
            s.ints["ConnectionType"] = -1;
            s.ints["disableHashedPwd"] = 1;
            s.ints["signMeInAutomatically"] = 0;
            s.ints["popupOnContactOnline"] = 0;
            s.texts["accountId"] = account;
        };
        // Each client gets a port of its own, since two user agents in one process cannot both
        // listen on the same one.
        const int sipPort = vxtest::freePort();
        options.createCore = [&c, sipPort](Velmar::IVelmarPreferences& prefs) -> Velmar::VelmarDoc* {
            prefs.setSipListenPort(sipPort);
            Velmar::CoreOptions o;
            o.audioEngine = std::make_shared<vxtest::FakeAudio>();
            o.stunServer.clear();
            o.portProbe = false;
            o.webHost.clear();
            o.serviceTiming.pauseMs = 100;
            // Keeps the pointer for the test, which asks the core directly about buddies and their
            // presence.
            return c.core = Velmar::createDoc(nullptr, &prefs, o);
        };
        options.destroyCore = [&c](Velmar::VelmarDoc* d) {
            Velmar::destroyDoc(d);
            // Cleared so that no pointer to the destroyed core is left behind.
            c.core = nullptr;
        };
        MainFormImpl& w = c.h.make(options);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
        auto* id = c.h.child<QLineEdit>("MainFormImpl::mAccountIdLineEdit");
        auto* pw = c.h.child<QLineEdit>("MainFormImpl::mPasswordLineEdit");
        // The form is filled in only once the account field accepts input, which may take a while
        // after the window shows.
        ASSERT_TRUE(waitFor([&] { return id->isEnabled(); }, 60000));
        id->setText(QString::fromStdString(account));
        pw->setText(QStringLiteral("secret"));
        c.h.child<QImageButtonV3>("MainFormImpl::mLoginImageButton")->click();
    }

    // Goes through real key events, so the input field handles the text as it would a user's
    // typing. Nothing is sent until the caller presses Return.
    static void type(QIMForm* form, const QString& text)
    {
        form->activateWindow();
        QIMTextEdit* input = form->messageInput();
        input->setFocus();
        QTest::keyClicks(input, text);
    }

    // The services are declared before the clients and so destroyed after them: a client still
    // shutting down finds them there.
    vxtest::FakeAccountService service;
    std::unique_ptr<vxtest::FakeSipService> sip;
    Client alice;
    Client bob;
};

// One long conversation in which each step builds on the state the last one left. ASSERT guards
// what later steps need, such as a window pointer; EXPECT checks the rest and lets the
// conversation go on.
TEST_F(Chat, TwoClientsTalkThroughTheirConversationWindows)
{
    signIn(alice, "alice");
    signIn(bob, "bob");
    ASSERT_TRUE(waitFor([&] { return alice.window().isSignedIn() && bob.window().isSignedIn(); }, 90000))
        << alice.window().lastNotice().toStdString() << " / " << bob.window().lastNotice().toStdString();
    // Being signed in is not enough: presence arrives separately, and a message can be sent only
    // once the contact offers that action. Either lookup may still give null, so both are tested
    // before use.
    ASSERT_TRUE(waitFor([&] {
        auto b = alice.core->getBuddy(aorOf("bob"));
        auto a = bob.core->getBuddy(aorOf("alice"));
        return a && b && a->status() == 1 && b->status() == 1 &&
               alice.core->buddyActions(aorOf("bob")).count(Velmar::VelmarDoc::IMBuddy);
    }, 60000)) << "the two never saw each other online";

    // Alice opens her conversation with Bob (as her contact list's double
    // click does; the contact rows reach the core of the process's one main
    // window, so with two windows in one process the test goes one step in).
    ASSERT_NE(alice.window().buddyItem(aorOf("bob")), nullptr);
    alice.window().dialogs().showIMForm(aorOf("bob"));
    QIMForm* aliceChat = alice.conversation(aorOf("bob"));
    ASSERT_NE(aliceChat, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(aliceChat));
    EXPECT_EQ(aliceChat->windowTitle(), QStringLiteral("Bob Builder - Instant Message"));
    ASSERT_TRUE(waitFor([&] { return aliceChat->messageInput()->isEnabled(); }))
        << "presence " << alice.window().currentStatus().code << " host " << (aliceChat->host() ? 1 : 0)
        << " core " << (aliceChat->host() && aliceChat->host()->core() == alice.core)
        << " own " << aliceChat->host()->ownPresence();

    // She writes, picks an emoticon from the chooser with a click, and sends.
    type(aliceChat, QStringLiteral("Hello Bob <3 "));
    aliceChat->findChild<QImageButtonV3*>(QStringLiteral("QIMForm::mEmoticonButton"))->click();
    QEmoticonIconChooseForm* chooser = aliceChat->emoticonChooser();
    ASSERT_NE(chooser, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser));
    const int c = chooser->cellSize();
    // Four pixels up and left of the middle of the second cell in the first row. With cells of 24
    // and a padding of 2, for example, that is x = 2 + 24 + 12 - 4 = 34 and y = 2 + 12 - 4 = 10.
    const QPoint secondFace(chooser->cellPadding() + c + c / 2 - 4, chooser->cellPadding() + c / 2 - 4);
    QTest::mouseMove(chooser, secondFace);
    QTest::mouseClick(chooser, Qt::LeftButton, {}, secondFace);
    const QString grin = emoticonTable().items[1]->mKey;
    // The picked emoticon reads back as its key text, the form in which it is also stored in the
    // history.
    EXPECT_EQ(aliceChat->messageInput()->plainMessage(), QStringLiteral("Hello Bob <3 ") + grin);
    QTest::keyClick(aliceChat->messageInput(), Qt::Key_Return);
    EXPECT_TRUE(aliceChat->messageInput()->plainMessage().isEmpty());

    // Bob's window opens by itself with Alice's words and her emoticon.
    ASSERT_TRUE(waitFor([&] { return bob.conversation(aorOf("alice")) != nullptr; }, 30000));
    QIMForm* bobChat = bob.conversation(aorOf("alice"));
    // The "<3" must arrive as typed, not be taken for markup, and the emoticon's key must have
    // become an image.
    ASSERT_TRUE(waitFor([&] { return shown(bobChat).contains(QStringLiteral("Hello Bob <3 \uFFFC")); }))
        << shown(bobChat).toStdString();
    EXPECT_TRUE(shown(bobChat).contains(QStringLiteral("Alice Example says:")));
    // U+FFFC only tells that some image is there; the path tells that it is the one Alice picked.
    EXPECT_TRUE(bobChat->conversationView()->writtenHtml().contains(emoticonTable().items[1]->mPath));

    // Bob answers; Alice sees it below her own words.
    bobChat->showNormal();
    // Bob types the emoticon's key instead of using the chooser; it must turn into an image at
    // Alice's end all the same.
    type(bobChat, QStringLiteral("Hi Alice! Ready when you are ") + emoticonTable().items[0]->mKey);
    QTest::keyClick(bobChat->messageInput(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return shown(aliceChat).contains(QStringLiteral("Hi Alice! Ready when you are \uFFFC")); }))
        << shown(aliceChat).toStdString();
    EXPECT_LT(shown(aliceChat).indexOf(QStringLiteral("Hello Bob")), shown(aliceChat).indexOf(QStringLiteral("Hi Alice")));
    // Time for both windows to paint before their pictures are taken.
    QTest::qWait(200);
    keepShot(aliceChat, QStringLiteral("im_chat_alice"));
    keepShot(bobChat, QStringLiteral("im_chat_bob"));

    // 10 000 characters travel in parts and arrive as one message.
    QString big;
    // Each word takes 8 characters with its space, so 1250 of them make exactly 10 000. The number
    // wraps after 999 to stay three digits wide, and a lost or swapped stretch would break the
    // sequence.
    for (int i = 0; big.size() < 10000; ++i)
        big += QStringLiteral("word%1 ").arg(i % 1000, 3, 10, QLatin1Char('0'));
    big.truncate(10000);
    // Replaces the closing space, so the text ends in a visible character: "word249!".
    big.back() = QLatin1Char('!');
    // Set in one go, as typing it would take 10 000 key events.
    aliceChat->messageInput()->setPlainText(big);
    QTest::keyClick(aliceChat->messageInput(), Qt::Key_Return);
    // The whole text must be found in one piece, so a break or gap where two parts meet would fail
    // here.
    ASSERT_TRUE(waitFor([&] { return shown(bobChat).contains(big); }, 30000))
        << "the long message arrived changed: " << shown(bobChat).right(300).toStdString() << " / alice: "
        << shown(aliceChat).right(300).toStdString();

    // A message the service cannot deliver (the peer is unreachable) comes
    // back, said in red.
    sip->failNextMessages(480);
    type(aliceChat, QStringLiteral("Are you there?"));
    QTest::keyClick(aliceChat->messageInput(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return shown(aliceChat).contains(QStringLiteral("Message delivery failed:")); }, 40000))
        << shown(aliceChat).right(300).toStdString();
    // Once as Alice's own line and once repeated in the failure notice.
    EXPECT_EQ(shown(aliceChat).count(QStringLiteral("Are you there?")), 2);
    EXPECT_FALSE(shown(bobChat).contains(QStringLiteral("Are you there?")));

    // Bob quits: Alice's window says he is offline and takes no more messages.
    bob.h.window.reset();
    // Destroying his window ended Bob's client, so bobChat is not used from here on. Alice learns
    // of it through presence, which takes time.
    ASSERT_TRUE(waitFor([&] { return aliceChat->infoText().contains(QStringLiteral("is offline")); }, 40000))
        << aliceChat->infoText().toStdString();
    EXPECT_EQ(aliceChat->infoText(),
              QStringLiteral("Bob Builder is offline, so your message cannot be delivered at this time."));
    EXPECT_FALSE(aliceChat->messageInput()->isEnabled());

    // Both histories hold what each saw, in order.
    const QString aliceFolder = userLocalSettingDir() + QStringLiteral("alice@mail.test/");
    const QString bobFolder = userLocalSettingDir() + QStringLiteral("bob@mail.test/");
    const QStringList aliceSaw = historyTexts(im::historyFilePath(aliceFolder, aorOf("bob")));
    // Her greeting, Bob's answer, the long text, the undelivered message and its failure, which is
    // recorded as an entry of its own with the same text.
    ASSERT_EQ(aliceSaw.size(), 5) << aliceSaw.join(QLatin1Char('|')).left(300).toStdString();
    EXPECT_EQ(aliceSaw[0], QStringLiteral("Hello Bob <3 ") + grin);
    EXPECT_EQ(aliceSaw[1], QStringLiteral("Hi Alice! Ready when you are ") + emoticonTable().items[0]->mKey);
    EXPECT_EQ(aliceSaw[2], big);
    EXPECT_EQ(aliceSaw[3], QStringLiteral("Are you there?"));
    EXPECT_EQ(aliceSaw[4], QStringLiteral("Are you there?"));
    const QStringList bobSaw = historyTexts(im::historyFilePath(bobFolder, aorOf("alice")));
    // The undelivered message never reached Bob, so he has three entries where Alice has five.
    ASSERT_EQ(bobSaw.size(), 3);
    EXPECT_EQ(bobSaw[0], QStringLiteral("Hello Bob <3 ") + grin);
    // The long message is stored as a single entry too, not as the parts it travelled in.
    EXPECT_EQ(bobSaw[2], big);
}

} // namespace
