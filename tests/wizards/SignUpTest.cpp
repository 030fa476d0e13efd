// The sign-up wizard against the fake account service: the account is made,
// each refusal of the service shows its text and lets the user go back, a
// double click on Next sends one request, and the input checks stop at the
// first failure.
#include "WizardsFixture.h"

#include "velmar/clientDriver/CoreHelpers.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

using namespace wiztest;

namespace {

TEST_F(SignUp, NewAccountIsMadeAndOnlyFinishLeads)
{
    // An invitation cookie and another one of the same site.
    const std::string site = Velmar::makeWebUrl(core->webDomain().c_str());
    // The name of the second cookie is the value of the first. Code that cleared a cookie by its
    // value instead of its name would remove the wrong one, and the two checks near the end tell
    // these apart.
    Velmar::setCookie(site, "VelmarInvite", "inv-42");
    Velmar::setCookie(site, "inv-42", "named like the value");
    NewUserFormImpl& w = open();
    EXPECT_EQ(w.currentPage(), 0);
    EXPECT_FALSE(w.mBackPushButton->isEnabled());
    // The input carries outer blanks in the address and both kinds of line break in the name. fill
    // clicks Next once, so the address has already been through the first page's check when it is
    // read back below, while the request still waits for the next click.
    fill(QStringLiteral("  newbie@mail.test "), QStringLiteral("secret6"), QStringLiteral("New\nBie\rX"));
    EXPECT_EQ(w.mEmailLineEdit->text(), "newbie@mail.test") << "trimmed and written back";
    w.mNextPushButton->click();
    ASSERT_TRUE(waitForResult());

    EXPECT_EQ(w.lastResult(), 0);
    // Stops the test here if the account is missing, because the lines below look it up by its
    // address.
    ASSERT_TRUE(service.hasAccount("newbie@mail.test"));
    EXPECT_EQ(service.account("newbie@mail.test").displayName, "New Bie X") << "line breaks become blanks";
    EXPECT_EQ(service.account("newbie@mail.test").password, "secret6");
    EXPECT_EQ(w.mConfirmEmailTextLabel->text(), "newbie@mail.test");
    EXPECT_FALSE(w.mLastNoteTextLabel->isHidden());
    EXPECT_TRUE(w.mFinishPushButton->isEnabled());
    EXPECT_FALSE(w.mNextPushButton->isEnabled());
    EXPECT_FALSE(w.mBackPushButton->isEnabled());
    EXPECT_FALSE(w.mCancelPushButton->isEnabled());
    std::string value;
    // Only the return value counts: false means that no cookie of this name is left. The text put
    // into value is not looked at.
    EXPECT_FALSE(Velmar::getCookie(site, "VelmarInvite", value)) << "the invitation cookie is cleared by its name";
    EXPECT_TRUE(Velmar::getCookie(site, "inv-42", value)) << "a cookie named like its value stays";
    w.mFinishPushButton->click();
    EXPECT_EQ(w.result(), QDialog::Accepted);
}

// One wizard goes through all the rows, so this also shows that a refusal leaves it fit for
// another try with other input.
TEST_F(SignUp, EachRefusalShowsItsTextAndBackLeadsToTheProfile)
{
    NewUserFormImpl& w = open();
    // This address is taken for real, so the first row gets its refusal from the service's own
    // check and not from a script.
    service.addAccount("taken@mail.test", "pw");
    struct Case
    {
        const char* email;
        // Three ways to answer: null leaves the service alone, a non-empty text is sent back as
        // the result code, and an empty text makes the request fail with HTTP status 500.
        const char* scripted; // null: the service decides
        int code;
        // Only the start of the shown text is compared, so the wizard may add more after it.
        const char* text;
    } cases[] = {
        {"taken@mail.test", nullptr, 2, "This email address already exists in our database."},
        {"a@mail.test", "EmailFormat", 3, "Email address incorrect.\nPlease check your spelling and try again."},
        {"b@mail.test", "PasswordFormat", 4, "Password incorrect.\nPlease check your spelling and try again."},
        {"c@mail.test", "DisplayNameFormat", 5, "Display name format incorrect.\nPlease refer to our format guideline."},
        {"d@mail.test", "AuthFailure", 1, "The server is temporarily down. Please try again later."},
        {"e@mail.test", "", 7, "The server is temporarily down. Please try again later."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.email);
        // The pointer is tested before its first character is read, since null is a valid entry
        // here.
        if (c.scripted && *c.scripted)
            answerWith(c.scripted);
        else if (c.scripted)
            service.script({vxtest::FakeAccountService::Script::HttpStatus, 500, "down", ""});
        // The first row starts on page 0. Later rows start on the result page of the row before,
        // so two Back clicks, from 2 to 1 and from 1 to 0, are needed before fill can enter an
        // address.
        if (w.currentPage() == 2)
        {
            w.mBackPushButton->click();
            ASSERT_EQ(w.currentPage(), 1);
            w.mBackPushButton->click();
        }
        fill(QString::fromLatin1(c.email), QStringLiteral("secret6"), QStringLiteral("Someone"));
        w.mNextPushButton->click();
        ASSERT_TRUE(waitForResult());
        EXPECT_EQ(w.lastResult(), c.code);
        EXPECT_EQ(w.mStatusTextLabel->text(), "Could not create account");
        EXPECT_TRUE(w.mOptMsgTextLabel->text().startsWith(QString::fromUtf8(c.text))) << w.mOptMsgTextLabel->text().toStdString();
        EXPECT_TRUE(w.mLastNoteTextLabel->isHidden());
        EXPECT_TRUE(w.mBackPushButton->isEnabled());
        EXPECT_FALSE(w.mFinishPushButton->isEnabled());
        EXPECT_TRUE(w.mCancelPushButton->isEnabled());
    }
    // A scripted code replaces the service's own work, so a refused address must not have become
    // an account.
    EXPECT_FALSE(service.hasAccount("a@mail.test"));
}

TEST_F(SignUp, DoubleNextSendsOneRequest)
{
    NewUserFormImpl& w = open();
    // The answer is held back so that the wizard is still waiting while the second click and the
    // Back call below are made.
    service.script({vxtest::FakeAccountService::Script::Delay, 500, "", ""});
    fill(QStringLiteral("once@mail.test"), QStringLiteral("secret6"), QStringLiteral("Once"));
    w.mNextPushButton->click();
    EXPECT_TRUE(w.waitingForResult());
    // A disabled button ignores click(), which is why the slots are called directly afterwards to
    // test the wizard's own guard.
    EXPECT_FALSE(w.mNextPushButton->isEnabled());
    // Even a click that reaches the slot directly sends nothing more.
    w.pushButton_Next_clicked();
    w.pushButton_Back_clicked();
    // Back must have no effect while an answer is due, or the result would arrive on a page the
    // user has left.
    EXPECT_EQ(w.currentPage(), 1);
    ASSERT_TRUE(waitForResult());
    // Gives a second request or a second answer time to arrive; without this pause the counts
    // below could be read too early.
    QTest::qWait(300);
    // The request can go out under either of two names, so the sum is what has to be 1.
    EXPECT_EQ(service.requestCount("addUser") + service.requestCount("addUser1"), 1);
    EXPECT_EQ(answer.answers, 1);
    EXPECT_EQ(w.lastResult(), 0);
}

TEST_F(SignUp, InputChecksStopAtTheFirstFailure)
{
    NewUserFormImpl& w = open();
    // The rows are blanks only, an accented letter written as two UTF-8 bytes, and plain ASCII
    // without an @ sign. None of them may leave page 0.
    struct EmailCase
    {
        QString text;
        const char* message;
    } emails[] = {
        {"   ", "You must enter an email address."},
        {QString::fromUtf8("jos\xC3\xA9@mail.test"), "The email address you entered contains double bytes characters"},
        {"not-an-address", "The email address you entered is not valid. Please try again."},
    };
    for (const EmailCase& c : emails)
    {
        w.mEmailLineEdit->setText(c.text);
        w.mNextPushButton->click();
        EXPECT_EQ(w.currentPage(), 0);
        // takeMessage also removes the message from the queue, so the next row cannot pass on an
        // old one.
        EXPECT_TRUE(takeMessage().startsWith(QString::fromLatin1(c.message))) << c.text.toStdString();
    }
    w.mEmailLineEdit->setText(QStringLiteral("ok@mail.test"));
    w.mNextPushButton->click();
    // The profile rows below need page 1, so there is no point in going on without it.
    ASSERT_EQ(w.currentPage(), 1);

    // The rows step through the limits: five characters are too short even when both entries
    // agree, while 123456 against 123457 is long enough and fails only on the comparison. A name
    // of blanks counts as no name.
    struct ProfileCase
    {
        const char* password;
        const char* again;
        const char* name;
        const char* message;
    } profiles[] = {
        {"", "", "", "You must enter a display name."},
        {"", "", "Name", "You must enter a password."},
        {"12345", "12345", "Name", "Your password is too short."},
        {"123456", "123457", "Name", "Your password entries must match."},
        {"p\xC3\xA4sswort", "p\xC3\xA4sswort", "Name", "The password you entered contains double bytes characters"},
        {"123456", "123456", "   ", "You must enter a display name."},
    };
    for (const ProfileCase& c : profiles)
    {
        // All three fields are set again for each row, so nothing typed for an earlier row has an
        // influence.
        w.mPasswordLineEdit->setText(QString::fromUtf8(c.password));
        w.mReEnterPasswordLineEdit->setText(QString::fromUtf8(c.again));
        w.mDisplayNameLineEdit->setText(QString::fromUtf8(c.name));
        w.mNextPushButton->click();
        EXPECT_EQ(w.currentPage(), 1);
        EXPECT_FALSE(w.waitingForResult());
        EXPECT_TRUE(takeMessage().startsWith(QString::fromLatin1(c.message))) << c.password << "/" << c.name;
        // The one expected message has just been taken, so anything still queued would come from a
        // second check that ran after the first failure.
        EXPECT_TRUE(messages.empty()) << "one message per try";
    }
    // Read after all the refused tries, this shows that none of them reached the service.
    EXPECT_EQ(service.requestCount("addUser") + service.requestCount("addUser1"), 0);
    // Six characters pass.
    w.mPasswordLineEdit->setText(QStringLiteral("123456"));
    w.mReEnterPasswordLineEdit->setText(QStringLiteral("123456"));
    w.mDisplayNameLineEdit->setText(QStringLiteral("Name"));
    w.mNextPushButton->click();
    EXPECT_TRUE(w.waitingForResult());
    // Waits for the answer, so the test does not end with its request still under way.
    ASSERT_TRUE(waitForResult());
}

} // namespace
