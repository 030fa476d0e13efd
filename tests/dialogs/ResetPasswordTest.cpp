// The password reset over the real core against the fake account service on
// HTTPS (a CA of the test's own): the checks stop before anything is sent,
// each answer of the service shows its text and closes the dialog with 2, and
// a service address on plain HTTP never receives a new password.
#include "DialogsFixture.h"

#include "CoreFixture.h"
#include "TestCa.h"
#include "tests/peers/process/TempDir.h"
#include "velmar/Vemvox-QT/dialogs/forms/ResetPasswordFormImpl.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace dlgtest;

namespace {

// Runs the reset dialog over a core that talks to one of two fake services: secure, on TLS with a
// certificate from the test's CA, or the plain one of the base fixture. A test calls startCore to
// pick the service and wait for its context, then open to build the dialog, then fill and a click
// on Reset. The dialog's messages land in a list instead of boxes, and resetRequests tells what
// actually arrived at a service, so a test can compare what the user is told with what was sent.
class ResetPassword : public vxtest::CoreTest
{
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        vxtest::FakeAccountService::Options o;
        ca = std::make_unique<vxtest::TestCa>(dir.path(), "reset");
        // The certificate covers both the host name and the loopback address, so it fits whichever
        // of the two the service's URL uses.
        o.tlsKeyFile = ca->issueServer("service", {"localhost"}, {"127.0.0.1"});
        secure = std::make_unique<vxtest::FakeAccountService>(o);
        secure->addAccount("alice@mail.test", "secret", "Alice");
        VelmarSoapResult context{};
        context.baseUrl = "https://127.0.0.1:9/web/";
        context.serviceProxy = "sip:vemvox.test";
        context.outboundProxy = "sip:127.0.0.1:5070";
        secure->setContext(context);
    }
    void TearDown() override
    {
        // The dialog holds a raw pointer to the core, so it must be gone before the base class
        // tears down.
        dialog.reset();
        CoreTest::TearDown();
    }
    void startCore(bool overTls)
    {
        prefs.services = {overTls ? secure->url() : service.url()};
        Velmar::CoreOptions o = options();
        // The CA is made for this test, so the core has to be told about it; otherwise it could
        // not verify the certificate of secure.
        o.caFile = ca->caFile();
        core.reset(Velmar::createDoc(nullptr, &prefs, o));
        core->start();
        // A filled base URL shows that the context has arrived; over TLS that is the address set
        // in SetUp. A failure here returns from startCore but not from the calling test.
        ASSERT_TRUE(vxtest::pumpUntil(*core, [&] { return !core->webBaseUrl().empty(); }));
    }
    ResetPasswordFormImpl& open()
    {
        // A second call replaces the dialog, and references returned earlier then dangle.
        dialog = std::make_unique<ResetPasswordFormImpl>(core.get(), nullptr, QStringLiteral("Vemvox"));
        // Takes the place of a message box, which would block the click that raised it. Entries
        // read "caption: text", the form the tests compare with.
        dialog->showMessage = [this](const QString& caption, const QString& text) {
            messages << caption + QStringLiteral(": ") + text;
        };
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get(), 30000));
        return *dialog;
    }
    void fill(const QString& email, const QString& password, const QString& again)
    {
        // Needs an open dialog, so open comes first.
        dialog->mEmailLineEdit->setText(email);
        dialog->mNewPasswordLineEdit->setText(password);
        dialog->mReenterNewPasswordLineEdit->setText(again);
    }
    int resetRequests(const vxtest::FakeAccountService& s) const
    {
        int n = 0;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "resetPassword" with more text after it counts, "getContext" does not.
        for (const std::string& r : s.requests())
            n += r.rfind("resetPassword", 0) == 0;
        return n;
    }

    // Declared before the CA and the service, so it is destroyed after them.
    vxtest::TempDir dir;
    std::unique_ptr<vxtest::TestCa> ca;
    std::unique_ptr<vxtest::FakeAccountService> secure;
    std::unique_ptr<ResetPasswordFormImpl> dialog;
    QStringList messages;
};

TEST_F(ResetPassword, ChecksStopAtTheFirstFailureAndSendNothing)
{
    startCore(true);
    ResetPasswordFormImpl& d = open();
    EXPECT_EQ(d.mAccountTextLabel->text(), "Vemvox Account:*");
    // Each row passes the checks before its own. Two spaces count as no address. "12345" has five
    // characters and falls below the minimum of 6, while "123456" is long enough and fails only
    // because the second entry ends in 7. The accented letters are two bytes each in UTF-8.
    // emailFocus tells which field must have the focus afterwards.
    struct Case
    {
        const char* email;
        const char* password;
        const char* again;
        const char* message;
        bool emailFocus;
    } cases[] = {
        {"  ", "secret7", "secret7", "You must enter an email address.", true},
        {"jos\xC3\xA9@mail.test", "secret7", "secret7", "The email address you entered contains double bytes", true},
        {"alice-at-mail", "secret7", "secret7", "The email address you entered is not valid.", true},
        {"alice@mail.test", "p\xC3\xA4sswort", "p\xC3\xA4sswort", "The password you entered contains double bytes", false},
        {"alice@mail.test", "", "", "You must enter a password.", false},
        {"alice@mail.test", "12345", "12345", "Your password is too short. 6 character minimum.", false},
        {"alice@mail.test", "123456", "123457", "Your password entries must match, Please try again.", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        messages.clear();
        fill(QString::fromUtf8(c.email), QString::fromUtf8(c.password), QString::fromUtf8(c.again));
        d.mResetPushButton->click();
        // Exactly one message shows that the checks stop at the first failure: the blank address
        // is not a valid one either, yet it is reported once.
        ASSERT_EQ(messages.size(), 1);
        EXPECT_TRUE(messages.first().startsWith(QStringLiteral("Error: ") + QString::fromUtf8(c.message)))
            << messages.first().toStdString();
        EXPECT_TRUE(d.isVisible()) << "a failed check keeps the dialog open";
        EXPECT_TRUE((c.emailFocus ? d.mEmailLineEdit : d.mNewPasswordLineEdit)->hasFocus());
    }
    // Counted after all seven clicks, so a request sent by one of them would show here.
    EXPECT_EQ(resetRequests(*secure), 0);
}

TEST_F(ResetPassword, EachAnswerShowsItsTextAndClosesWithTwo)
{
    startCore(true);
    struct Case
    {
        const char* email;
        const char* caption;
        const char* text;
    } cases[] = {
        {"alice@mail.test", "Reset Succeeded",
         "Vemvox has sent a confirmation email to alice@mail.test.\nPlease click on the confirmation link"},
        {"nobody@mail.test", "Reset Failed", "This password is inaccurate. Please logout and try again."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.email);
        messages.clear();
        // A new dialog per case, because the previous one has closed itself.
        ResetPasswordFormImpl& d = open();
        fill(QString::fromLatin1(c.email), QStringLiteral("n3w-secret"), QStringLiteral("n3w-secret"));
        d.mResetPushButton->click();
        // There is no wait after the click: the service's answer has been handled by the time
        // click() returns.
        ASSERT_EQ(messages.size(), 1);
        EXPECT_TRUE(messages.first().startsWith(QString::fromLatin1(c.caption) + ": " + QString::fromLatin1(c.text)))
            << messages.first().toStdString();
        EXPECT_FALSE(d.isVisible());
        // The result is the same for success and refusal; it says that a reset was tried, not that
        // it worked.
        EXPECT_EQ(d.result(), ResetPasswordFormImpl::kAttempted);
    }
    // Both cases reached the service, so the second failure is its answer for an unknown account
    // and not a check in the dialog.
    EXPECT_EQ(resetRequests(*secure), 2);
    EXPECT_EQ(secure->account("alice@mail.test").password, "n3w-secret");
}

TEST_F(ResetPassword, APlainHttpServiceNeverReceivesTheNewPassword)
{
    startCore(false);
    ResetPasswordFormImpl& d = open();
    fill(QStringLiteral("alice@mail.test"), QStringLiteral("n3w-secret"), QStringLiteral("n3w-secret"));
    d.mResetPushButton->click();
    // The whole list is compared, so a second message would fail too.
    EXPECT_EQ(messages, QStringList{"Reset Failed: Vemvox service is temporary unavailable. Please try again later."});
    // The dialog ends as attempted even though nothing was sent, just as after a refusal by the
    // service.
    EXPECT_EQ(d.result(), ResetPasswordFormImpl::kAttempted);
    EXPECT_EQ(resetRequests(service), 0);
    // The old password still stands at the service, which fits the request count of zero.
    EXPECT_EQ(service.account("alice@mail.test").password, "secret");
}

TEST_F(ResetPassword, AFixedAccountCannotBeChangedAndALanguageChangeEmptiesThePasswords)
{
    startCore(true);
    ResetPasswordFormImpl& d = open();
    d.setFixedAccount(QStringLiteral("alice@mail.test"));
    EXPECT_EQ(d.mEmailLineEdit->text(), "alice@mail.test");
    EXPECT_FALSE(d.mEmailLineEdit->isEnabled());
    d.mNewPasswordLineEdit->setText(QStringLiteral("typed"));
    d.mReenterNewPasswordLineEdit->setText(QStringLiteral("typed"));
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers at once and does not take ownership, so the event may live on the stack
    // and the checks can follow directly.
    QCoreApplication::sendEvent(&d, &change);
    EXPECT_TRUE(d.mNewPasswordLineEdit->text().isEmpty());
    EXPECT_TRUE(d.mReenterNewPasswordLineEdit->text().isEmpty());
    // The new texts must keep the product name in the label, and the fixed address below must
    // survive while the passwords are emptied.
    EXPECT_EQ(d.mAccountTextLabel->text(), "Vemvox Account:*");
    EXPECT_EQ(d.mEmailLineEdit->text(), "alice@mail.test");
    d.mCancelPushButton->click();
    EXPECT_EQ(d.result(), QDialog::Rejected);
    // Cancelling closes the dialog but leaves it registered; the entry goes when the object is
    // destroyed two lines down. After that reset, d must not be used.
    EXPECT_EQ(ResetPasswordFormImpl::instance(), &d);
    dialog.reset();
    EXPECT_EQ(ResetPasswordFormImpl::instance(), nullptr);
}

} // namespace
