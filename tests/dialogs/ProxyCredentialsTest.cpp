// The proxy credentials prompt: its buttons and keys, and the main window over
// the real core behind a real squid that asks for Basic credentials: wrong
// ones bring the prompt back, right ones get through (kept encrypted only
// when the user asks), and a cancelled prompt is never shown again.
#include "DialogsFixture.h"

#include "FakeAccountService.h"
#include "base/Log.h"
#include "Squid.h"
#include "tests/core/CoreFakes.h"
#include "velmar/Vemvox-QT/dialogs/forms/ProxyAuthInputFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/options/OptionsFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/GUIDriver.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <mutex>

using namespace dlgtest;

namespace {

// The tests first drive the prompt by itself, then as the main window raises it while its core
// reaches a fake account service through a squid. The fixture's makeWindow seeds the proxy
// settings, builds the core and shows the window, and a ModalDriver answers the prompts that come
// up. The squid has to be running before makeWindow, which needs its port, and the driver has to
// be in place as well, because the start-up itself raises the prompt. What got through is read
// from the service's own request list.
TEST(ProxyPrompt, OkNeedsBothFieldsAndReturnMovesOnOrAccepts)
{
    ProxyAuthInputFormImpl prompt(nullptr, "prompt");
    prompt.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&prompt, 30000));
    EXPECT_EQ(prompt.windowTitle(), "Proxy Authentication Required");
    EXPECT_EQ(prompt.mPasswordLineEdit->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(prompt.mRememberCheckBox->isChecked()) << "nothing is kept unless asked";
    struct Step
    {
        const char* user;
        const char* password;
        // The last row goes back from both fields filled to an empty user name, so the button must
        // also turn off again, not just turn on once.
        bool ok;
    } steps[] = {{"", "", false}, {"alice", "", false}, {"", "pw", false}, {"alice", "pw", true}, {"", "pw", false}};
    for (const Step& s : steps)
    {
        prompt.mUserNameLineEdit->setText(QString::fromLatin1(s.user));
        prompt.mPasswordLineEdit->setText(QString::fromLatin1(s.password));
        // Checked after both fields are set, since the state between the two setText calls mixes
        // two rows. The loop ends with an empty user name and "pw", and the key presses below
        // start from there.
        EXPECT_EQ(prompt.mOKPushButton->isEnabled(), s.ok) << s.user << "/" << s.password;
    }
    // Return in the user field goes to the password; in the password field
    // without both filled, back to the user field.
    prompt.activateWindow();
    // A widget reports focus only while its window is the active one, so the hasFocus checks below
    // depend on this wait.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&prompt, 30000));
    prompt.mUserNameLineEdit->setFocus();
    QTest::keyClick(prompt.mUserNameLineEdit, Qt::Key_Return);
    EXPECT_TRUE(prompt.mPasswordLineEdit->hasFocus());
    // The user name is still empty here, so Return must not accept; it moves the focus back
    // instead.
    QTest::keyClick(prompt.mPasswordLineEdit, Qt::Key_Return);
    EXPECT_TRUE(prompt.mUserNameLineEdit->hasFocus());
    EXPECT_TRUE(prompt.isVisible());
    prompt.mUserNameLineEdit->setText(QStringLiteral("alice"));
    prompt.mPasswordLineEdit->setFocus();
    QTest::keyClick(prompt.mPasswordLineEdit, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !prompt.isVisible(); }));
    EXPECT_EQ(prompt.result(), QDialog::Accepted);
    // Accepting hides the prompt but leaves it registered as the instance as long as the object
    // lives.
    EXPECT_EQ(ProxyAuthInputFormImpl::instance(), &prompt);
}

class BehindSquid : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The cookie file is set before a core exists. XDG_DATA_HOME must be present in the
        // environment, because a std::string cannot be built from the null that getenv returns for
        // a missing name.
        Velmar::setCookieFile(std::string(std::getenv("XDG_DATA_HOME")) + "/cookies");
        service.addAccount("alice@mail.test", "secret", "Alice Example");
        VelmarSoapResult context{};
        // Loopback addresses, so whatever the core contacts from this context stays on this
        // machine.
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:127.0.0.1";
        context.outboundProxy = "sip:127.0.0.1:9";
        service.setContext(context);
    }
    // The window goes while the service and the fixture's pointers still exist; destroyCore below
    // writes to core. If a test has already reset the window, this does nothing.
    void TearDown() override { h.window.reset(); }

    MainFormImpl& makeWindow(int squidPort)
    {
        mwtest::WindowOptions options;
        const std::string url = service.url();
        // The url and port are captured by value, as they are locals of makeWindow. The store's
        // address is kept so that tests can read the raw saved texts past the Preferences getters.
        options.store = [this, url, squidPort](MemoryStore& s) {
            s.texts["soapDomain"] = url;
            s.ints["ConnectionType"] = -1;
            s.ints["disableHashedPwd"] = 1;
            s.ints["signMeInAutomatically"] = 0;
            s.ints["UserProxySetting"] = 1;
            // Host and port are seeded but no user name or password, so the squid's first refusal
            // has to lead to the prompt.
            s.texts["UserProxyHost"] = "127.0.0.1";
            s.ints["UserProxyPort"] = squidPort;
            store = &s;
        };
        options.createCore = [this](Velmar::IVelmarPreferences& prefs) -> Velmar::VelmarDoc* {
            Velmar::CoreOptions o;
            // A fake audio engine, so the core needs no sound device.
            o.audioEngine = std::make_shared<vxtest::FakeAudio>();
            o.stunServer.clear();
            o.portProbe = false;
            o.webHost.clear();
            o.serviceTiming.pauseMs = 100;
            // The assignment records the core for the fixture and hands the same pointer to the
            // window.
            return core = Velmar::createDoc(nullptr, &prefs, o);
        };
        options.destroyCore = [this](Velmar::VelmarDoc* c) {
            Velmar::destroyDoc(c);
            // Cleared at once, so the fixture does not keep a pointer to a destroyed core.
            core = nullptr;
        };
        MainFormImpl& w = h.make(options);
        w.show();
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a reference cannot do.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
        return w;
    }
    // A context request got through the proxy to the service.
    bool contextArrived()
    {
        // Polls until the count leaves zero and gives false when the wait runs out, so callers
        // wrap it in ASSERT_TRUE.
        return waitFor([&] { return contextRequests() > 0; });
    }
    int contextRequests() const
    {
        int n = 0;
        // Exact matches add one each: a list of "getContext", "other", "getContext" gives 2.
        for (const std::string& r : service.requests())
            n += r == "getContext";
        return n;
    }

    vxtest::FakeAccountService service;
    Velmar::GUIDriver* core = nullptr;
    MemoryStore* store = nullptr;
    // Declared last and so destroyed first, while the members its callbacks refer to are still
    // alive.
    mwtest::Harness h;
};

TEST_F(BehindSquid, WrongCredentialsAskAgainAndRightOnesGetThroughKeptEncrypted)
{
    vxtest::Squid squid("proxyuser", "pr0xy-pass");
    ASSERT_TRUE(squid.ready()) << "squid did not start";
    // Every line the program logs, at the most talkative level.
    std::mutex logMutex;
    std::vector<std::string> logged;
    const vx::Log::Level level = vx::Log::level();
    vx::Log::setLevel(vx::Log::Debug);
    // The logger refers to locals of this test, so it has to be taken out before they go.
    vx::Log::setExternalLogger([&](vx::Log::Level, const vx::Log::Subsystem&, const char*, int, const std::string& m) {
        std::lock_guard<std::mutex> lock(logMutex);
        logged.push_back(m);
        return true;
    });
    std::vector<std::pair<QString, QString>> answers = {{"proxyuser", "wrong"}, {"proxyuser", "pr0xy-pass"}};
    ModalDriver<ProxyAuthInputFormImpl> driver([&](ProxyAuthInputFormImpl& prompt) {
        ASSERT_FALSE(answers.empty()) << "asked once more than expected";
        // A copy, not a reference: the erase on the next line destroys the element it came from.
        const auto [user, password] = answers.front();
        answers.erase(answers.begin());
        prompt.mUserNameLineEdit->setText(user);
        prompt.mPasswordLineEdit->setText(password);
        // Evaluated after the erase. For the wrong password one answer is left, so the box stays
        // off; for the right one none is left, so it is ticked. Only the working credentials are
        // asked to be remembered.
        prompt.mRememberCheckBox->setChecked(answers.empty());
        prompt.mOKPushButton->click();
    });
    MainFormImpl& w = makeWindow(squid.port());
    ASSERT_TRUE(contextArrived()) << "the start-up never got through the proxy";
    EXPECT_EQ(driver.count(), 2) << "wrong credentials bring the prompt back once";
    // The squid refuses the attempts without valid credentials itself, so they leave no trace at
    // the service.
    EXPECT_EQ(contextRequests(), 1) << "only the request with the right credentials reached the service";
    // Remembered as asked: the password only in its encrypted form.
    Preferences& prefs = *w.preferences();
    EXPECT_TRUE(prefs.userProxyEnableAuth());
    EXPECT_EQ(prefs.userProxyUserName(), "proxyuser");
    EXPECT_EQ(prefs.userProxyPassword(), "pr0xy-pass");
    ASSERT_NE(store, nullptr);
    // The getter above gives the password back in the clear, so this loop looks at the stored
    // texts themselves.
    for (const auto& [name, value] : store->texts)
        EXPECT_EQ(value.find("pr0xy-pass"), std::string::npos) << name << " holds the password in the clear";
    // The order matters: the window goes first so that the lines logged during shutdown are
    // collected too, then the logger is removed, and after that logged is read without the lock.
    h.window.reset();
    vx::Log::setExternalLogger(nullptr);
    vx::Log::setLevel(level);
    // Without this, an empty log would let the loop below pass without checking anything.
    ASSERT_FALSE(logged.empty());
    for (const std::string& line : logged)
    {
        EXPECT_EQ(line.find("pr0xy-pass"), std::string::npos) << "logged: " << line;
        // Neither the Basic credentials of either attempt.
        EXPECT_EQ(line.find("cHJveHl1c2VyOnByMHh5LXBhc3M"), std::string::npos) << "logged: " << line;
        EXPECT_EQ(line.find("cHJveHl1c2VyOndyb25n"), std::string::npos) << "logged: " << line;
    }
}

TEST_F(BehindSquid, CredentialsNotRememberedAreNotKept)
{
    vxtest::Squid squid("proxyuser", "pr0xy-pass");
    ASSERT_TRUE(squid.ready()) << "squid did not start";
    ModalDriver<ProxyAuthInputFormImpl> driver([](ProxyAuthInputFormImpl& prompt) {
        prompt.mUserNameLineEdit->setText(QStringLiteral("proxyuser"));
        prompt.mPasswordLineEdit->setText(QStringLiteral("pr0xy-pass"));
        // The remember box is left alone, so it keeps its unticked default.
        prompt.mOKPushButton->click();
    });
    MainFormImpl& w = makeWindow(squid.port());
    ASSERT_TRUE(contextArrived());
    EXPECT_EQ(driver.count(), 1);
    EXPECT_FALSE(w.preferences()->userProxyEnableAuth());
    EXPECT_EQ(w.preferences()->userProxyPassword(), "");
    // Covers the raw store as well, where the password could remain even though the getter returns
    // nothing.
    for (const auto& [name, value] : store->texts)
        EXPECT_EQ(value.find("pr0xy-pass"), std::string::npos) << name;
}

TEST_F(BehindSquid, CancelRetriesOnceNeverAsksAgainAndTheOptionsGetThrough)
{
    vxtest::Squid squid("proxyuser", "pr0xy-pass");
    ASSERT_TRUE(squid.ready()) << "squid did not start";
    ModalDriver<ProxyAuthInputFormImpl> driver([](ProxyAuthInputFormImpl& prompt) {
        // A user name typed before Cancel must not count as an answer.
        prompt.mUserNameLineEdit->setText(QStringLiteral("proxyuser"));
        prompt.mCancelPushButton->click();
    });
    MainFormImpl& w = makeWindow(squid.port());
    // The retry after the cancel meets the proxy's refusal again: the window
    // says what is needed instead of asking once more.
    auto* status = h.child<QLabel>("MainFormImpl::mLoginStatusLabel");
    ASSERT_NE(status, nullptr);
    ASSERT_TRUE(waitFor([&] { return status->text().contains("proxy server needs a user name and password"); }))
        << status->text().toStdString();
    // Read after the status text has appeared, when the retry has already been refused, so a
    // second prompt would have been counted by now.
    EXPECT_EQ(driver.count(), 1);
    EXPECT_TRUE(w.dialogs().proxyCredentialsDeclined());
    EXPECT_EQ(contextRequests(), 0);
    // Unlike the accepted prompt in the first test, this one has been destroyed and not just
    // hidden.
    EXPECT_EQ(ProxyAuthInputFormImpl::instance(), nullptr);

    // The way out: the credentials in the options window; OK starts again.
    BoxCloser boxes;
    w.menuItem(266)->trigger();
    OptionsFormImpl* options = OptionsFormImpl::instance();
    ASSERT_NE(options, nullptr);
    // Rows count from zero; this one holds the proxy fields used below.
    options->pageList()->setCurrentRow(5);
    EXPECT_EQ(options->mProxyHostLineEdit->text(), "127.0.0.1");
    options->mAuthPorxyCheckBox->setChecked(true);
    options->mProxyUserNameLineEdit->setText(QStringLiteral("proxyuser"));
    options->mPassWordLineEdit->setText(QStringLiteral("pr0xy-pass"));
    options->mSaveButton->click();
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join('|').toStdString();
    // The count was still 0 before the options opened, so a request seen now was made with the
    // saved credentials.
    ASSERT_TRUE(contextArrived());
    EXPECT_EQ(driver.count(), 1) << "no prompt: the stored credentials are used";
    // Saving also clears the refusal that the cancel had recorded.
    EXPECT_FALSE(w.dialogs().proxyCredentialsDeclined());
}

} // namespace
