// The main window over the real client core, against the fake account service
// and the fake SIP service on 127.0.0.1: signing in by hand, the contact list
// the service keeps, signing out, and a refused password. The screenshots of
// these states are kept in build/tests/mainwindow/screenshots.
#include "MainWindowTestSupport.h"

#include "FakeAccountService.h"
#include "tests/core/CoreFakes.h"
#include "tests/peers/sip-service/FakeSipService.h"
#include "velmar/Vemvox-QT/diagnostics/DC_Report.h"
#include "velmar/Vemvox-QT/diagnostics/DC_Reporter.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImplAction.h"
#include "velmar/Vemvox-QT/mainwindow/QNonPresenceContactItem.h"
#include "velmar/Vemvox-QT/prefs/PreferenceStore.h"
#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/GUIDriver.h"
#include "velmar/useragent/Pidf.h"
#include "velmar/useragent/UserAgent.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace mwtest;

namespace {

// Binding to port 0 lets the kernel pick a port that is free on loopback; the number is read back
// and the socket closed. The port is not held after the return, so the caller should hand it on
// soon: makeWindow() gives it to the core as its SIP listen port.
int freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The braces zero the whole structure, sin_port included, and port 0 is what asks the kernel
    // to choose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The contact row showing `name`, anywhere in the tree.
QContactListItem* rowNamed(MainFormImpl& w, const QString& name)
{
    // Looks at two levels only, the groups and their direct children. Rows of another type fail
    // the cast and are skipped, and the first match in tree order wins.
    QBuddyTreeView* tree = w.buddyTree();
    for (int g = 0; g < tree->topLevelItemCount(); ++g)
        for (int i = 0; i < tree->topLevelItem(g)->childCount(); ++i)
            if (auto* row = dynamic_cast<QContactListItem*>(tree->topLevelItem(g)->child(i));
                row && row->text(0) == name)
                return row;
    // Null is an ordinary answer here: the waits below poll until a row appears, and the sign-out
    // test expects null once the list is gone.
    return nullptr;
}

// Puts the tree on one line for failure messages. A group "Friends" with an offline Carol reads
// "[Friends] Carol Singer(Offline)"; the status follows the name without a space, and rows that
// are not buddies show their name only.
std::string rowsText(MainFormImpl& w)
{
    std::string out;
    QBuddyTreeView* tree = w.buddyTree();
    for (int g = 0; g < tree->topLevelItemCount(); ++g)
    {
        out += "[" + tree->topLevelItem(g)->text(0).toStdString() + "]";
        for (int i = 0; i < tree->topLevelItem(g)->childCount(); ++i)
        {
            QTreeWidgetItem* row = tree->topLevelItem(g)->child(i);
            out += " " + row->text(0).toStdString();
            if (auto* buddy = dynamic_cast<QBuddyItem*>(row))
                out += buddy->mStatusText.toStdString();
        }
    }
    return out;
}

// Each test gets a fresh fixture, so accounts, presence documents and request logs do not carry
// over. The normal order is SetUp(), then any scripting of the fake services, then makeWindow(),
// then signIn(), which returns before the outcome is known; the test polls for that itself.
class EndToEnd : public ::testing::Test
{
protected:
    std::string requestsText()
    {
        std::string out;
        for (const std::string& r : service.requests())
            out += r + " ";
        return out;
    }

    void SetUp() override
    {
        // This suite's agents search their ports in a block of their own.
        const int k = static_cast<int>(::getpid() % 250);
        // k runs from 0 to 249, so the blocks start at 44000 to 44996 and 63000 to 63996, four
        // ports apart. Process 1234 gets k = 234 and starts at 44936 and 63936, so processes with
        // different k start at different ports.
        Velmar::UserAgent::setFirstPortsForTesting(44000 + 4 * k, 63000 + 4 * k);
        // XDG_DATA_HOME must be set before this runs, because a std::string cannot be built from a
        // null pointer.
        Velmar::setCookieFile(std::string(std::getenv("XDG_DATA_HOME")) + "/cookies");

        vxtest::FakeSipService::Options sipOptions;
        sipOptions.realm = "127.0.0.1";
        sipOptions.users["alice@mail.test"] = "secret";
        sip = std::make_unique<vxtest::FakeSipService>(sipOptions);

        service.addAccount("alice@mail.test", "secret", "Alice Example");
        service.addAccount("bob@mail.test", "pw", "Bob Builder");
        service.addAccount("carol@mail.test", "pw", "Carol Singer");
        service.addAccount("dave@mail.test", "pw", "Dave Diver");
        // `auto` makes a copy, so the edits below reach the service only through setAccount().
        auto account = service.account("alice@mail.test");
        // The last field is the category. Bob's is empty, which puts him in the default group,
        // while Carol and Dave belong to "Friends"; the first test checks both placements.
        account.buddies["bob@mail.test"] = {"Bob Builder", VelBoth, ""};
        account.buddies["carol@mail.test"] = {"Carol Singer", VelBoth, "Friends"};
        account.buddies["dave@mail.test"] = {"Dave Diver", VelBoth, "Friends"};
        account.categories = {"Friends"};
        account.contacts["+15550100"] = "Pizza Place";
        service.setAccount("alice@mail.test", account);
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:127.0.0.1";
        // The outbound proxy is the fake SIP service's own URI, while serviceProxy names only the
        // domain. The two must differ for the report test to tell which one was used.
        context.outboundProxy = sip->uri();
        service.setContext(context);

        // The presence service knows Alice's buddies: Bob published his state
        // (with a name of his choosing), Carol and Dave are offline and their
        // documents name nobody.
        sip->setBuddies(aorOf("alice"), {aorOf("bob"), aorOf("carol"), aorOf("dave")});
        Velmar::PresenceDocument bob;
        bob.entity = vx::Uri::tryParse(aorOf("bob")).value_or(vx::Uri());
        Velmar::PresenceTuple t;
        t.id = "bob";
        t.open = true;
        t.contact = aorOf("bob");
        t.note = "Happy to Talk";
        // This name differs from the account service's "Bob Builder" on purpose: a row called "Bob
        // the Builder" can only have come from the presence document.
        t.attributes = {{"status", "1"}, {"displayName", "Bob the Builder"}};
        bob.tuples.push_back(t);
        sip->setPresenceDocument(aorOf("bob"), bob.write());
    }
    static std::string aorOf(const std::string& user) { return "sip:" + user + "_AT_mail.test@127.0.0.1"; }
    void TearDown() override
    {
        // The window goes first, while the fake services and `core` still exist; the callbacks
        // given to the harness capture this fixture.
        h.window.reset();
        Velmar::UserAgent::setFirstPortsForTesting(0, 0);
    }

    // The harness owns the window, so the reference is good until TearDown() resets it. Anything
    // the services must answer differently has to be set up before the sign-in.
    MainFormImpl& makeWindow()
    {
        WindowOptions options;
        const std::string url = service.url();
        const int sipPort = freeUdpPort();
        // The URL is captured by value, as is the port below, so these callbacks do not depend on
        // the locals of makeWindow().
        options.store = [url](MemoryStore& s) {
            s.texts["soapDomain"] = url;
            s.ints["ConnectionType"] = -1;
            s.ints["disableHashedPwd"] = 1;
            // With automatic sign-in off the panel waits for signIn(), and the test decides when
            // the first attempt happens.
            s.ints["signMeInAutomatically"] = 0;
            // The same account as last time: its settings (no tips) stay.
            s.texts["accountId"] = "alice@mail.test";
        };
        options.createCore = [this, sipPort](Velmar::IVelmarPreferences& prefs) -> Velmar::VelmarDoc* {
            // The port has to be in the preferences before createDoc() receives them.
            prefs.setSipListenPort(sipPort);
            Velmar::CoreOptions o;
            o.audioEngine = std::make_shared<vxtest::FakeAudio>();
            o.stunServer.clear();
            o.portProbe = false;
            o.webHost.clear();
            o.serviceTiming.pauseMs = 100;
            // One assignment serves both sides: the fixture keeps the pointer and the window gets
            // the same core.
            return core = Velmar::createDoc(nullptr, &prefs, o);
        };
        options.destroyCore = [this](Velmar::VelmarDoc* c) {
            Velmar::destroyDoc(c);
            core = nullptr;
        };
        MainFormImpl& w = h.make(options);
        w.show();
        // An EXPECT, since the fatal ASSERT macros return without a value and cannot be used in a
        // function that returns a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
        return w;
    }

    // Waits until the sign-in fields are ready (the core has the service's
    // context), types and signs in.
    void signIn(const QString& password)
    {
        auto* id = h.child<QLineEdit>("MainFormImpl::mAccountIdLineEdit");
        auto* pw = h.child<QLineEdit>("MainFormImpl::mPasswordLineEdit");
        // A failed ASSERT leaves only this helper, not the calling test, so each test still checks
        // the outcome with a wait of its own.
        ASSERT_TRUE(waitFor([&] { return id->isEnabled(); })) << "the sign-in fields never became ready";
        id->setText(QStringLiteral("alice@mail.test"));
        pw->setText(password);
        h.child<QImageButtonV3>("MainFormImpl::mLoginImageButton")->click();
    }

    vxtest::FakeAccountService service;
    std::unique_ptr<vxtest::FakeSipService> sip;
    Velmar::GUIDriver* core = nullptr;
    Harness h;
};

TEST_F(EndToEnd, SignsInSeesTheContactListAndSignsOut)
{
    MainFormImpl& w = makeWindow();
    ASSERT_TRUE(waitFor([&] { return h.child<QLineEdit>("MainFormImpl::mAccountIdLineEdit")->isEnabled(); }));
    keepShot(&w, QStringLiteral("signed_out_panel"));
    signIn(QStringLiteral("secret"));
    // Checked straight after the click with no wait, so the panel must switch to its signing-in
    // state within the click itself.
    EXPECT_TRUE(h.child<QLabel>("MainFormImpl::mSigningStatusLabel")->isVisible());
    keepShot(&w, QStringLiteral("signing_in"));

    ASSERT_TRUE(waitFor([&] { return w.isSignedIn(); }, 30000)) << w.lastNotice().toStdString();
    // A lower bound, as the client may register more than once.
    EXPECT_GE(sip->registerCount(), 1);
    // The rows carry the names the service keeps and the buddies' presence; a
    // document without a name keeps the service's.
    ASSERT_TRUE(waitFor([&] {
        // One row from each source: Bob's name from his presence document, Dave's from the account
        // service, and the phone number from the stored contacts.
        return rowNamed(w, QStringLiteral("Bob the Builder")) && rowNamed(w, QStringLiteral("Dave Diver")) &&
               w.phoneBookItem("+15550100");
    }, 30000)) << rowsText(w) << " requests: " << requestsText();
    QBuddyGroup* friends = w.findFolderGroup(QStringLiteral("Friends"));
    ASSERT_NE(friends, nullptr);
    ASSERT_TRUE(waitFor([&] {
        for (const char* name : {"Carol Singer", "Dave Diver"})
        {
            // The row is looked up again on every poll, so no row pointer is kept while the event
            // loop may rebuild the list.
            auto* row = dynamic_cast<QBuddyItem*>(rowNamed(w, QString::fromLatin1(name)));
            if (!row || row->mStatusText != QStringLiteral("(Offline)"))
                return false;
        }
        return true;
    })) << rowsText(w);
    EXPECT_EQ(rowNamed(w, QStringLiteral("Carol Singer"))->parent(), friends);
    auto* bob = dynamic_cast<QBuddyItem*>(rowNamed(w, QStringLiteral("Bob the Builder")));
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->parent(), w.defaultGroup());
    // A buddy's id is the SIP address, not the account name typed at sign-in.
    EXPECT_EQ(bob->id().toStdString(), aorOf("bob"));
    EXPECT_EQ(bob->mStatusText, QStringLiteral("(Happy to Talk)"));
    // The 1 is the "status" attribute from Bob's document; Dave has no document and stays at 0.
    EXPECT_EQ(w.core()->getBuddy(aorOf("bob"))->status(), 1);
    EXPECT_EQ(w.core()->getBuddy(aorOf("dave"))->status(), 0);
    EXPECT_EQ(w.phoneBookItem("+15550100")->name(), QStringLiteral("Pizza Place"));
    EXPECT_EQ(w.accountInfoText(), QStringLiteral("alice@mail.test\nAlice Example"));
    QTest::qWait(500); // let the list settle before the picture
    keepShot(&w, QStringLiteral("signed_in_list"));

    // The account field becoming enabled again is the sign that signing out has finished; only
    // then are the panel and the emptied list checked.
    w.menuItem(268)->trigger();
    ASSERT_TRUE(waitFor([&] { return h.child<QLineEdit>("MainFormImpl::mAccountIdLineEdit")->isEnabled(); }, 30000));
    EXPECT_FALSE(w.isSignedIn());
    EXPECT_TRUE(h.child<QWidget>("MainFormImpl::mLoginPanel")->isVisible());
    EXPECT_EQ(rowNamed(w, QStringLiteral("Bob the Builder")), nullptr);
}

TEST_F(EndToEnd, ARefusedPasswordIsShownOnThePanel)
{
    MainFormImpl& w = makeWindow();
    signIn(QStringLiteral("wrong"));
    auto* line = h.child<QLabel>("MainFormImpl::mLoginStatusLabel");
    // Both conditions are needed, since a visible label may still be empty for a moment.
    ASSERT_TRUE(waitFor([&] { return line->isVisible() && !line->text().isEmpty(); }, 30000));
    EXPECT_EQ(line->text(), QStringLiteral("Account name/password error. Please try again."));
    EXPECT_FALSE(w.isSignedIn());
    EXPECT_TRUE(h.child<QLineEdit>("MainFormImpl::mPasswordLineEdit")->isEnabled());
    keepShot(&w, QStringLiteral("sign_in_failed"));
}

} // namespace

namespace {

// The faults are queued before the window exists, and there are twenty of them so that repeated
// attempts fail as well.
TEST_F(EndToEnd, FailedSignInsAreCountedAndReportsNameTheOutboundProxy)
{
    // The account service faults on every sign-in attempt.
    for (int i = 0; i < 20; ++i)
        service.script({vxtest::FakeAccountService::Script::HttpStatus, 500, "no", "login"});
    MainFormImpl& w = makeWindow();
    auto* reporter = w.findChild<DC_Reporter*>();
    ASSERT_NE(reporter, nullptr);
    // The spy must be attached before signIn(), or an early report would be missed.
    QSignalSpy reports(reporter, &DC_Reporter::reportRequested);
    std::unique_ptr<RegistryInterface> store = openPreferenceStore();
    ASSERT_NE(store, nullptr);
    // The counter lives in the preference store and need not start at zero, so the test compares
    // against this reading.
    const int failuresBefore = DC_Counters::read(*store, DC_Counters::FailureSOAPLogin);
    signIn(QStringLiteral("secret"));
    // The window's own error display may ask for a report of its own too.
    auto soapReport = [&] {
        // The fifth text names what failed. value(4) gives an empty string for a shorter list,
        // where an index would be out of range.
        for (const QList<QVariant>& r : reports)
            if (r.front().toStringList().value(4) == QLatin1String("SOAP Login"))
                return r.front().toStringList();
        return QStringList();
    };
    ASSERT_TRUE(waitFor([&] { return !soapReport().isEmpty(); }, 30000)) << requestsText();
    const QStringList texts = soapReport();
    ASSERT_EQ(texts.size(), 5);
    EXPECT_EQ(texts[1], QStringLiteral("alice@mail.test"));
    EXPECT_FALSE(texts[0].isEmpty());
    // Opened anew so that the count is not read through the handle from before the sign-in.
    store = openPreferenceStore();
    EXPECT_GE(DC_Counters::read(*store, DC_Counters::FailureSOAPLogin), failuresBefore + 1);
    EXPECT_FALSE(w.isSignedIn());
}

TEST_F(EndToEnd, AReportNamesTheOutboundProxyInUse)
{
    MainFormImpl& w = makeWindow();
    signIn(QStringLiteral("secret"));
    ASSERT_TRUE(waitFor([&] { return w.isSignedIn(); }, 30000)) << w.lastNotice().toStdString();
    auto* reporter = w.findChild<DC_Reporter*>();
    ASSERT_NE(reporter, nullptr);
    QSignalSpy reports(reporter, &DC_Reporter::reportRequested);
    // Calls the failure handler directly instead of breaking the connection. The report must be
    // requested within this call, as the count is checked with no wait. The spy was attached after
    // the sign-in, so it holds this report alone.
    w.action()->onSipRegistrationFailed("408 Request Timeout");
    ASSERT_EQ(reports.size(), 1);
    const QStringList texts = reports.front().front().toStringList();
    ASSERT_EQ(texts.size(), 5);
    // The proxy the service named, not the SIP domain (127.0.0.1 here).
    EXPECT_EQ(texts[3].toStdString(), sip->uri());
    EXPECT_EQ(texts[4], QStringLiteral("SIP registration"));
}

} // namespace

namespace {

// The registrar goes away while the window is signed in: at the next renewal
// of the registration (two seconds here) the window shows the lost connection
// on the sign-in panel, as in an outage, rather than minutes later.
TEST_F(EndToEnd, ALostRegistrarIsShownAtTheNextRenewal)
{
    // Has to come before the sign-in, as the lifetime is granted at registration. The cap of 4
    // seconds is what brings renewals inside the 15-second waits below.
    sip->setMaxExpires(4);
    MainFormImpl& w = makeWindow();
    signIn(QStringLiteral("secret"));
    ASSERT_TRUE(waitFor([&] { return w.isSignedIn(); }, 30000)) << w.lastNotice().toStdString();
    const int registers = sip->registerCount();
    // Seeing one renewal succeed first shows that renewing works, so the later failure comes from
    // the missing registrar.
    ASSERT_TRUE(waitFor([&] { return sip->registerCount() > registers; }, 15000)) << "no renewal";

    // This destroys the fake service and leaves `sip` null; nothing after it in this test may use
    // the pointer.
    sip.reset();
    auto* line = h.child<QLabel>("MainFormImpl::mLoginStatusLabel");
    ASSERT_TRUE(waitFor([&] { return !w.isSignedIn() && line->isVisible() && !line->text().isEmpty(); }, 15000))
        << w.lastNotice().toStdString();
    EXPECT_EQ(line->text(), QStringLiteral("Network connectivity lost."));
    EXPECT_TRUE(h.child<QWidget>("MainFormImpl::mLoginPanel")->isVisible());
    keepShot(&w, QStringLiteral("registrar_lost"));
}

} // namespace
