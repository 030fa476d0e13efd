/*
 * Runs the sign-up wizard: it checks the address and the profile, sends one request to the core
 * and turns the answer into the last page. Next drives the forward path through checkEmail(),
 * checkProfile() and sendRequest(); the answer comes back as a custom event and ends in
 * showResult(). While mWaiting is set, Next and Back do nothing. The last result code is kept in
 * mResult so that a change of language can rebuild the outcome texts.
 */
#include "velmar/Vemvox-QT/dialogs/signup/NewUserFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QValidator>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Set by the constructor and cleared by the destructor; it does not own the dialog.
NewUserFormImpl* gNewUserFormImpl = nullptr;

QString tr(const char* text)
{
    return QCoreApplication::translate("NewUserForm", text);
}

// A copy of the sign-in field's validator, so the wizard does not depend on
// the window's field living as long.
std::unique_ptr<QValidator> copyValidator(const QValidator* source)
{
    // The cast yields null for a null source as well as for any other kind of validator; the
    // address field then gets no validator, and checkEmail() alone judges the input.
    if (const auto* re = qobject_cast<const QRegularExpressionValidator*>(source))
        return std::make_unique<QRegularExpressionValidator>(re->regularExpression());
    return nullptr;
}

} // namespace

NewUserFormImpl* NewUserFormImpl::instance()
{
    return gNewUserFormImpl;
}

// The base constructor has already created the widgets and set their generic texts, so this one
// only dresses them, adds the validator and fills in the brand.
NewUserFormImpl::NewUserFormImpl(const NewUserFormSetup& setup, QWidget* parent, const char* name)
    : NewUserForm(parent, name, true), mSetup(setup)
{
    gNewUserFormImpl = this;
    mNextPushButton->setFocus();

    // A white page under the skin's coloured heading.
    DialogDress dress = dressDialog(this, mSetup.skin, "NewUserFormImpl::mContentPanel", {.fallback = QColor()});
    mContentPanel = dress.panel;
    // The frame is moved into a member because the local dress object ends with the constructor.
    mSkinCtrl = std::move(dress.frame);
    fillBackground(mContentPanel, Qt::white);
    fillBackground(frame29, skinBackground(mSetup.skin, QColor(211, 228, 252)));

    mValidator = copyValidator(mSetup.emailValidator);
    // The line edit stores only a pointer to the validator and does not own it, so mValidator has
    // to keep the copy alive while the field is in use.
    if (mValidator)
        mEmailLineEdit->setValidator(mValidator.get());
    setBrandTexts();

    // Kept as a replaceable function so that the checks can report without a real box. The default
    // one blocks in exec() until it is dismissed, and only then do the callers move the focus to
    // the field at fault.
    showMessage = [this](const QString& text) {
        QMessageBox box(QMessageBox::Information, tr("Error"), text, QMessageBox::NoButton, this);
        box.addButton(tr("&OK"), QMessageBox::AcceptRole);
        box.exec();
    };
}

NewUserFormImpl::~NewUserFormImpl()
{
    // The pointer is cleared only if it still refers to this dialog; if a newer one has registered
    // itself meanwhile, that registration stays.
    if (gNewUserFormImpl == this)
        gNewUserFormImpl = nullptr;
}

// Must run after languageChange(), which puts the plain %1 marker back into the last note. Where a
// text has two markers, the two-argument arg() replaces both in one pass, so a percent sign within
// the brand name is not taken for a marker.
void NewUserFormImpl::setBrandTexts()
{
    const QString brand = mSetup.brandName;
    mYourPasswordMustBeATextLabel->setText(
        tr("Your password must be a minimum of 6 characters, maximum of 20 characters. Capitalization is "
           "important.\n\nYour display name identifies you to other %1 users. It can be more than 1 word and it "
           "does not need to be unique. You can always change it later.")
            .arg(brand));
    mYourEmailAddressTextLabel->setText(
        tr("Your email address will be used as your %1 sign in name. %2 does not share your personal information "
           "with third parties without your explicit consent.\n\nImportant system messages and purchase receipts "
           "will be sent to this email address.")
            .arg(brand, brand));
    mOptMsgTextLabel->setText(tr("Please check the email that you used to sign up for %1 service. You should "
                                 "receive a verification email from %2. Verify your account by clicking on the link "
                                 "contained in the message text.")
                                  .arg(brand, brand));
    mLastNoteTextLabel->setText(tr("Click Finish to start using %1 now.").arg(brand));
}

// Brings the wizard to its first page with only Next enabled among the three navigation buttons.
// Without resources or without the named pixmap, the logo label keeps what it had.
void NewUserFormImpl::restart(QResourceManager* appResources)
{
    if (appResources)
        if (QPixmap* logo = appResources->pixmap(QStringLiteral("wizard_header")))
            mVemvoxMainLogoLabel->setPixmap(*logo);
    showPage(0);
    setButtons(false, true, false);
    if (!isActiveWindow())
        activateWindow();
    mEmailLineEdit->setFocus();
}

int NewUserFormImpl::currentPage() const
{
    return widgetStack->currentIndex();
}

// Expects 0 to 2 and ignores anything else, which also keeps the index within the steps array. The
// array follows the order of the stack's pages: showPage(1) makes the second heading bold and the
// other two normal.
void NewUserFormImpl::showPage(int page)
{
    if (page < 0 || page > 2)
        return;
    QLabel* steps[] = {mSetUpAccountTextLabel, SetUpProfileTextLabel, mStartTextLabel};
    for (int i = 0; i < 3; ++i)
    {
        QFont f = steps[i]->font();
        f.setWeight(i == page ? QFont::Bold : QFont::Normal);
        steps[i]->setFont(f);
    }
    widgetStack->setCurrentIndex(page);
}

// Cancel is not covered here, so callers that need to change it do so themselves. Enabling Finish
// also gives it the focus.
void NewUserFormImpl::setButtons(bool back, bool next, bool finish)
{
    mBackPushButton->setEnabled(back);
    mNextPushButton->setEnabled(next);
    mFinishPushButton->setEnabled(finish);
    if (finish)
        mFinishPushButton->setFocus();
}

// The address page is left as soon as its check passes. The profile page stays in view after
// sending, because showResult() moves on once the outcome is known.
void NewUserFormImpl::pushButton_Next_clicked()
{
    if (mWaiting)
        return;
    switch (currentPage())
    {
    case 0:
        if (checkEmail())
        {
            showPage(1);
            setButtons(true, true, false);
            mPasswordLineEdit->setFocus();
        }
        break;
    case 1:
        if (checkProfile())
            sendRequest();
        break;
    default:
        break;
    }
}

// The outcome page can be left this way only after a failure, since showResult() disables Back on
// success. The fields keep their contents, so after code 2, for example, two steps back lead to
// the address to be changed.
void NewUserFormImpl::pushButton_Back_clicked()
{
    if (mWaiting)
        return;
    switch (currentPage())
    {
    case 1:
        showPage(0);
        setButtons(false, true, false);
        break;
    case 2:
        showPage(1);
        setButtons(true, true, false);
        mCancelPushButton->setEnabled(true);
        break;
    default:
        break;
    }
}

void NewUserFormImpl::pushButton_Finish_clicked()
{
    accept();
}

// Not held back by mWaiting, so the user can also leave while an answer is pending.
void NewUserFormImpl::pushButton_Cancel_clicked()
{
    reject();
}

// Writes the trimmed address back to the field, so that the user, the request and the outcome page
// all see the same text. The non-ASCII test precedes the format test because toLatin1() cannot
// represent every character. An empty message means that the address passed.
bool NewUserFormImpl::checkEmail()
{
    const QString email = mEmailLineEdit->text().trimmed();
    mEmailLineEdit->setText(email);
    QString message;
    if (email.isEmpty())
        message = tr("You must enter an email address.");
    else if (Velmar::hasNonAsciiChars(email.toUtf8().constData()))
        message = tr("The email address you entered contains double bytes characters (eg. Chinese, Japanese, "
                     "Korean, etc.). Please try a different address.");
    else if (!Velmar::isValidEmail(email.toLatin1().constData()))
        message = tr("The email address you entered is not valid. Please try again.");
    if (message.isEmpty())
        return true;
    if (showMessage)
        showMessage(message);
    mEmailLineEdit->setFocus();
    return false;
}

// Reports one problem at a time. The password tests form a chain in which the first failure wins,
// but the display name is tested separately and its message replaces a password message: with both
// fields empty, the user is asked for the display name first. The password is not trimmed, so
// spaces count as characters.
bool NewUserFormImpl::checkProfile()
{
    const QString password = mPasswordLineEdit->text();
    QString message;
    QLineEdit* offending = nullptr;
    if (Velmar::hasNonAsciiChars(password.toUtf8().constData()))
        message = tr("The password you entered contains double bytes characters (eg. Chinese, Japanese, Korean, "
                     "etc.). Please try a different password.");
    else if (password.isEmpty())
        message = tr("You must enter a password.");
    else if (password.size() <= 5)
        message = tr("Your password is too short. The minimum length is 6 characters long. Please enter another "
                     "password.");
    else if (password != mReEnterPasswordLineEdit->text())
        message = tr("Your password entries must match. Please try again.");
    if (!message.isEmpty())
        offending = mPasswordLineEdit;
    const QString displayName = mDisplayNameLineEdit->text().trimmed();
    mDisplayNameLineEdit->setText(displayName);
    if (displayName.isEmpty())
    {
        message = tr("You must enter a display name.");
        offending = mDisplayNameLineEdit;
    }
    if (message.isEmpty())
        return true;
    if (showMessage)
        showMessage(message);
    // The pointer is set in both places that can leave a message, so it is not null here.
    offending->setFocus();
    return false;
}

void NewUserFormImpl::sendRequest()
{
    if (!mSetup.core)
    {
        // With no core there is nobody to ask. Code 1 has no case of its own in showResultTexts()
        // and so gives the general text about the server.
        showResult(1);
        return;
    }
    const std::string email = mEmailLineEdit->text().trimmed().toLatin1().toStdString();
    const std::string password = mPasswordLineEdit->text().toLatin1().toStdString();
    QString displayName = mDisplayNameLineEdit->text();
    // The display name is sent as a single line: each line break character becomes one space, so a
    // carriage return followed by a line feed leaves two.
    displayName.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    QString language = mSetup.locale ? mSetup.locale->currentLocale() : QString();
    QString locale = mSetup.locale ? mSetup.locale->systemLocale() : QString();
    if (language.isEmpty())
        language = QStringLiteral("en_US");
    if (locale.isEmpty())
        locale = QStringLiteral("en_US");
    // Until the answer arrives the page stays, and neither Next nor Back can
    // send or change anything: a second click must not create a second request.
    mWaiting = true;
    mNextPushButton->setEnabled(false);
    mBackPushButton->setEnabled(false);
    InfoLog(<< "Sign-up requested for " << email);
    // The address is passed for both of the first two arguments. The display name goes out as
    // UTF-8 because, unlike the address and the password, it may contain non-ASCII characters. The
    // waiting state is set before this call so that it cannot overwrite the reset made by
    // showResult().
    mSetup.core->addUser(email, email, password, displayName.toUtf8().toStdString(), language.toLatin1().toStdString(),
                         locale.toLatin1().toStdString());
}

// Other custom events are ignored. The type test must come before the cast, which relies on a
// kAddUserEvent being a QResultEvent.
void NewUserFormImpl::customEvent(QEvent* event)
{
    if (static_cast<int>(event->type()) != kAddUserEvent)
        return;
    showResult(static_cast<VemvoxCustomEvents::QResultEvent*>(event)->result);
}

// Ends the waiting state and shows the outcome. Code 0 leaves only Finish enabled; any other code,
// 2 for instance, enables Back and Cancel and puts the focus on Back, so the user can correct the
// entries and send again.
void NewUserFormImpl::showResult(int code)
{
    mResult = code;
    mWaiting = false;
    if (code == 0 && mSetup.core)
    {
        // The invitation that led here has done its work: the cookie itself
        // goes, named as the core names it.
        const std::string url = Velmar::makeWebUrl(mSetup.core->webDomain().c_str());
        Velmar::clearCookie(url, "VelmarInvite");
    }
    showResultTexts(code);
    setButtons(code != 0, false, code == 0);
    if (code != 0)
        mBackPushButton->setFocus();
    mCancelPushButton->setEnabled(code != 0);
    showPage(2);
}

// Changes only texts and the visibility of the last note, not the page or the buttons, so
// changeEvent() can call it again without disturbing the wizard. These texts use packageBrandName
// and replace those that setBrandTexts() wrote with brandName.
void NewUserFormImpl::showResultTexts(int code)
{
    if (code == 0)
    {
        mStatusTextLabel->setText(tr("Sign up process complete. %1 has sent an email to ").arg(mSetup.packageBrandName));
        mConfirmEmailTextLabel->setText(mEmailLineEdit->text());
        // Shown explicitly because an earlier failed attempt may have hidden it.
        mLastNoteTextLabel->show();
    }
    else
    {
        mStatusTextLabel->setText(tr("Could not create account"));
        mConfirmEmailTextLabel->clear();
        mLastNoteTextLabel->hide();
    }
    switch (code)
    {
    case 0:
        mOptMsgTextLabel->setText(tr("We encourage you to check your email and verify your account by clicking on "
                                     "the link contained in the message text."));
        mLastNoteTextLabel->setText(tr("Click Finish to start using %1 now.").arg(mSetup.packageBrandName));
        break;
    case 2:
        mOptMsgTextLabel->setText(tr("This email address already exists in our database. Please sign up with a "
                                     "different email address, or use the Forgot Password link the next time you "
                                     "sign in."));
        break;
    case 3:
        mOptMsgTextLabel->setText(tr("Email address incorrect.\nPlease check your spelling and try again."));
        break;
    case 4:
        mOptMsgTextLabel->setText(tr("Password incorrect.\nPlease check your spelling and try again."));
        break;
    case 5:
        mOptMsgTextLabel->setText(tr("Display name format incorrect.\nPlease refer to our format guideline."));
        break;
    default:
        mOptMsgTextLabel->setText(
            tr("The server is temporarily down. Please try again later.\nWe apologize for the inconvenience."));
        break;
    }
}

// The order matters: languageChange() restores the generic texts, setBrandTexts() fills in the
// brand, and the outcome texts come last because they replace some of both. A negative mResult
// means that there is no outcome to rebuild. The base class receives the event in every case.
void NewUserFormImpl::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
    {
        languageChange();
        setBrandTexts();
        if (mResult >= 0)
            showResultTexts(mResult);
    }
    NewUserForm::changeEvent(event);
}
