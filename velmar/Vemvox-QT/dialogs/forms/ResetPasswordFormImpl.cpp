/*
 * A dialog that asks for an account's email address and a new password typed twice, then requests
 * the reset from the core. The base class lays out and labels the widgets; the derived class fills
 * in the service name, validates the input and reports the outcome. Invalid input shows a message,
 * returns the focus to the field concerned and leaves the dialog open. Once a request has been
 * attempted, its answer is turned into a message and the dialog closes with one result code,
 * whether the reset succeeded or not. A file-wide pointer gives access to the latest open form.
 */
#include "velmar/Vemvox-QT/dialogs/forms/ResetPasswordFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

ResetPasswordFormImpl* gResetPasswordForm = nullptr;

QString tr(const char* text)
{
    return QCoreApplication::translate("ResetPasswordForm", text);
}

template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

// Word wrap lets a long translation run over several lines of the fixed box, and top alignment
// keeps its first line in place.
QLabel* note(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* l = make<QLabel>(parent, name, x, y, w, h);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

// The field caps the input at 20 characters. The lower limit is checked only when Reset is
// pressed, so passwords of 6 to 20 characters can get through.
QLineEdit* passwordField(QWidget* parent, const char* name, int x, int y)
{
    auto* e = make<QLineEdit>(parent, name, x, y, 200, 24);
    e->setMaxLength(20);
    e->setEchoMode(QLineEdit::Password);
    return e;
}

} // namespace

ResetPasswordForm::ResetPasswordForm(QWidget* parent, const char* name, bool modal) : QDialog(parent)
{
    setObjectName(QString::fromLatin1(name ? name : "ResetPasswordForm"));
    setModal(modal);
    resize(420, 330);
    buttonGroup_NewUser = make<QGroupBox>(this, "buttonGroup_NewUser", 10, 8, 400, 272);
    // Children of the group box are placed relative to it, not to the dialog. The email field at
    // 185, 24 in a box at 10, 8 therefore sits at 195, 32 in the dialog; the two buttons below use
    // dialog coordinates.
    mAccountTextLabel = make<QLabel>(buttonGroup_NewUser, "mAccountTextLabel", 12, 24, 170, 24);
    mEmailLineEdit = make<QLineEdit>(buttonGroup_NewUser, "mEmailLineEdit", 185, 24, 200, 24);
    textLabel1 = note(buttonGroup_NewUser, "textLabel1", 12, 54, 376, 48);
    textLabel2_2 = make<QLabel>(buttonGroup_NewUser, "textLabel2_2", 12, 112, 170, 24);
    mNewPasswordLineEdit = passwordField(buttonGroup_NewUser, "mNewPasswordLineEdit", 185, 112);
    textLabel2_2_2 = make<QLabel>(buttonGroup_NewUser, "textLabel2_2_2", 12, 146, 170, 24);
    mReenterNewPasswordLineEdit = passwordField(buttonGroup_NewUser, "mReenterNewPasswordLineEdit", 185, 146);
    textLabel1_2 = note(buttonGroup_NewUser, "textLabel1_2", 12, 184, 376, 48);
    mResetPushButton = make<QPushButton>(this, "mResetPushButton", 220, 292, 90, 28);
    mCancelPushButton = make<QPushButton>(this, "mCancelPushButton", 320, 292, 90, 28);
    // Each call links one pair, and together they make the chain Reset, Cancel, email, new
    // password, repeated password. The calls must run in this order, each starting from the widget
    // the previous one ended with.
    setTabOrder(mResetPushButton, mCancelPushButton);
    setTabOrder(mCancelPushButton, mEmailLineEdit);
    setTabOrder(mEmailLineEdit, mNewPasswordLineEdit);
    setTabOrder(mNewPasswordLineEdit, mReenterNewPasswordLineEdit);
    languageChange();
    connect(mResetPushButton, &QPushButton::clicked, this, &ResetPasswordForm::mResetPushButton_clicked);
    connect(mCancelPushButton, &QPushButton::clicked, this, &ResetPasswordForm::mCancelPushButton_clicked);
}

void ResetPasswordForm::languageChange()
{
    setWindowTitle(tr("Reset Password"));
    buttonGroup_NewUser->setTitle(tr(" Reset My Password "));
    // The "%1" is left in the label here; setServiceName() in the derived class replaces it.
    mAccountTextLabel->setText(tr("%1 Account:*"));
    textLabel1->setText(tr("Note: If you can no longer access this email account, you must register again using a "
                           "new email account."));
    textLabel2_2->setText(tr("New Password:*"));
    textLabel2_2_2->setText(tr("Re-enter New Password:*"));
    textLabel1_2->setText(tr("Note: Your password must be a minimum of 6 characters, Capitalization is important."));
    mResetPushButton->setText(tr("&Reset"));
    mCancelPushButton->setText(tr("&Cancel"));
    // Relabelling also empties both password fields, so after a language change the user has to
    // type them again. The email address is kept.
    mNewPasswordLineEdit->clear();
    mNewPasswordLineEdit->setInputMask(QString());
    mReenterNewPasswordLineEdit->clear();
    mReenterNewPasswordLineEdit->setInputMask(QString());
}

void ResetPasswordForm::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QDialog::changeEvent(event);
}

void ResetPasswordForm::mResetPushButton_clicked() { WarningLog(<< "ResetPasswordForm::mResetPushButton_clicked(): Not implemented yet"); }
void ResetPasswordForm::mCancelPushButton_clicked() { WarningLog(<< "ResetPasswordForm::mCancelPushButton_clicked(): Not implemented yet"); }

// ---- implementation ------------------------------------------------------------------------------

ResetPasswordFormImpl* ResetPasswordFormImpl::instance()
{
    return gResetPasswordForm;
}

ResetPasswordFormImpl::ResetPasswordFormImpl(Velmar::VelmarDoc* core, QResourceManager* skin,
                                             const QString& brandName, QWidget* parent, const char* name)
    : ResetPasswordForm(parent, name, true), mCore(core), mBrandName(brandName)
{
    gResetPasswordForm = this;
    // The tab chain starts at this button, so the first Tab goes to Cancel and the next to the
    // email field.
    mResetPushButton->setFocus();
    DialogDress dress = dressDialog(this, skin, "ResetPasswordFormImpl::mContentPanel");
    mPanel = dress.panel;
    mSkinCtrl = std::move(dress.frame);
    // The base constructor has left the raw "%1" in the account label, so the name has to be
    // filled in before the dialog is shown.
    setServiceName(mBrandName);
    // Every message of this form goes through this function object. It is called without a test
    // for empty, so whatever replaces it must be callable.
    showMessage = [this](const QString& caption, const QString& text) { showOkBox(this, false, caption, text); };
}

ResetPasswordFormImpl::~ResetPasswordFormImpl()
{
    // A newer form may have taken over the pointer, in which case it must stay.
    if (gResetPasswordForm == this)
        gResetPasswordForm = nullptr;
}

void ResetPasswordFormImpl::setFixedAccount(const QString& account)
{
    // A disabled field still returns its text, so the Reset handler reads the fixed account the
    // same way as a typed one.
    mEmailLineEdit->setText(account);
    mEmailLineEdit->setEnabled(false);
}

void ResetPasswordFormImpl::setServiceName(const QString& name)
{
    mAccountTextLabel->setText(tr("%1 Account:*").arg(name));
}

void ResetPasswordFormImpl::changeEvent(QEvent* event)
{
    // The base class must go first: on a language change it writes the label with "%1" again, and
    // setServiceName() then fills it. In the reverse order the placeholder would remain visible.
    ResetPasswordForm::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        setServiceName(mBrandName);
}

void ResetPasswordFormImpl::mResetPushButton_clicked()
{
    // Only the email is trimmed. Spaces in a password are part of it and count towards its length.
    const QString email = mEmailLineEdit->text().trimmed();
    const QString password = mNewPasswordLineEdit->text();
    const QString again = mReenterNewPasswordLineEdit->text();
    const QString error = tr("Error");

    QString message;
    // The ASCII test comes before the conversion to Latin-1, which cannot represent characters
    // outside its range. The format check thus sees the address exactly as typed.
    if (email.isEmpty())
        message = tr("You must enter an email address.");
    else if (Velmar::hasNonAsciiChars(email.toUtf8().constData()))
        message = tr("The email address you entered contains double bytes characters (eg. Chinese, Japanese, Korean, "
                     "etc.). Please try a different address.");
    else if (!Velmar::isValidEmail(email.toLatin1().constData()))
        message = tr("The email address you entered is not valid. Please try again.");
    if (!message.isEmpty())
    {
        showMessage(error, message);
        mEmailLineEdit->setFocus();
        return;
    }
    // The message is still empty here, since an email error has already returned. Emptiness is
    // tested before length so that it gets its own text; 5 characters are too short and 6 pass.
    // The two entries are compared last, so a mismatch is reported only for a password that is
    // otherwise acceptable.
    if (Velmar::hasNonAsciiChars(password.toUtf8().constData()))
        message = tr("The password you entered contains double bytes characters (eg. Chinese, Japanese, Korean, "
                     "etc.). Please try a different password.");
    else if (password.isEmpty())
        message = tr("You must enter a password.");
    else if (password.size() <= 5)
        message = tr("Your password is too short. 6 character minimum. Please try again.");
    else if (password != again)
        message = tr("Your password entries must match, Please try again.");
    if (!message.isEmpty())
    {
        showMessage(error, message);
        mNewPasswordLineEdit->setFocus();
        return;
    }

    // Without a core the code 7 stands in for an answer; it has no case of its own below and so
    // ends in the "unavailable" message. Both strings are plain ASCII by now, so the conversion
    // loses nothing.
    mLastCode = mCore ? mCore->resetPassword(email.toLatin1().toStdString(), password.toLatin1().toStdString()) : 7;
    InfoLog(<< "Password reset answered " << mLastCode);
    switch (mLastCode)
    {
    case 0:
    case 2:
        // Passing both values to one arg() call replaces them in a single pass, so a "%2" inside
        // the brand name would not be taken for the email's placeholder.
        showMessage(tr("Reset Succeeded"), tr("%1 has sent a confirmation email to %2.\nPlease click on the "
                                              "confirmation link in the email to reset your password.")
                                               .arg(mBrandName, email));
        break;
    case 1:
        showMessage(tr("Reset Failed"), tr("This password is inaccurate. Please logout and try again."));
        break;
    case 4:
        showMessage(tr("Reset Failed"),
                    tr("The password format is invalid. Please correct the password format and try again."));
        break;
    // Any code without its own case is reported as a service that cannot be reached for now.
    default:
        showMessage(tr("Reset Failed"),
                    tr("%1 service is temporary unavailable. Please try again later.").arg(mBrandName));
        break;
    }
    // Reached after failures as well as successes, so this result says only that a request was
    // attempted; the answer itself stays in mLastCode.
    done(kAttempted);
}

void ResetPasswordFormImpl::mCancelPushButton_clicked()
{
    // Closes without contacting the core, and with a result that differs from an attempted reset
    // only through the dialog's result code.
    reject();
}
