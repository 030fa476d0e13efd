/*
 * A modal prompt that collects a user name, a password and a "remember" choice, and holds them in
 * its widgets for the caller to read. The base class builds the layout and connects the signals to
 * virtual slots that only log; the derived class overrides those slots with the real behaviour. OK
 * is enabled only while both fields have text, and Return moves from the name to the password and
 * then presses OK. A file-wide pointer, set on construction and cleared on destruction, lets other
 * code find the open prompt through instance().
 */
#include "velmar/Vemvox-QT/dialogs/forms/ProxyAuthInputFormImpl.h"

#include "base/Log.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Refers to the prompt without owning it; whoever created the dialog still has to destroy it.
ProxyAuthInputFormImpl* gProxyAuthInputForm = nullptr;

QString tr(const char* text)
{
    return QCoreApplication::translate("ProxyAuthInputForm", text);
}

void notImplemented(const char* slot)
{
    WarningLog(<< "ProxyAuthInputForm::" << slot << ": Not implemented yet");
}

} // namespace

ProxyAuthInputForm::ProxyAuthInputForm(QWidget* parent, const char* name, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    setObjectName(QString::fromLatin1(name ? name : "ProxyAuthInputForm"));
    setModal(true);
    // Giving the grid the dialog as its parent installs it as the dialog's layout, so widget sizes
    // follow the texts and no geometry is set by hand.
    auto* grid = new QGridLayout(this);
    textLabel1 = new QLabel(this);
    textLabel1->setObjectName(QStringLiteral("textLabel1"));
    mUserNameLineEdit = new QLineEdit(this);
    mUserNameLineEdit->setObjectName(QStringLiteral("mUserNameLineEdit"));
    mUserNameLineEdit->setFocusPolicy(Qt::StrongFocus);
    textLabel1_2 = new QLabel(this);
    textLabel1_2->setObjectName(QStringLiteral("textLabel1_2"));
    mPasswordLineEdit = new QLineEdit(this);
    mPasswordLineEdit->setObjectName(QStringLiteral("mPasswordLineEdit"));
    mPasswordLineEdit->setEchoMode(QLineEdit::Password);
    mPasswordLineEdit->setFocusPolicy(Qt::StrongFocus);
    mRememberCheckBox = new QCheckBox(this);
    mRememberCheckBox->setObjectName(QStringLiteral("mRememberCheckBox"));
    mOKPushButton = new QPushButton(this);
    mOKPushButton->setObjectName(QStringLiteral("mOKPushButton"));
    // Both fields start empty, so OK starts disabled until lineEdit_textChanged() finds text in
    // each.
    mOKPushButton->setEnabled(false);
    mCancelPushButton = new QPushButton(this);
    mCancelPushButton->setObjectName(QStringLiteral("mCancelPushButton"));
    grid->addWidget(textLabel1, 0, 0);
    grid->addWidget(mUserNameLineEdit, 0, 1);
    grid->addWidget(textLabel1_2, 1, 0);
    grid->addWidget(mPasswordLineEdit, 1, 1);
    grid->addWidget(mRememberCheckBox, 2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(mOKPushButton);
    buttons->addWidget(mCancelPushButton);
    grid->addLayout(buttons, 3, 0, 1, 2);
    mUserNameLineEdit->setMinimumWidth(200);
    languageChange();

    // Both fields report to one slot because the state of OK depends on the two together.
    connect(mUserNameLineEdit, &QLineEdit::textChanged, this, &ProxyAuthInputForm::lineEdit_textChanged);
    connect(mPasswordLineEdit, &QLineEdit::textChanged, this, &ProxyAuthInputForm::lineEdit_textChanged);
    connect(mUserNameLineEdit, &QLineEdit::returnPressed, this, &ProxyAuthInputForm::mUserNameLineEdit_returnPressed);
    connect(mPasswordLineEdit, &QLineEdit::returnPressed, this, &ProxyAuthInputForm::mPasswordLineEdit_returnPressed);
    connect(mOKPushButton, &QPushButton::clicked, this, &ProxyAuthInputForm::mOKPushButton_clicked);
    connect(mCancelPushButton, &QPushButton::clicked, this, &ProxyAuthInputForm::mCancelPushButton_clicked);
    // Return in a field is the fields' own business, never the default button's.
    mOKPushButton->setAutoDefault(false);
    mCancelPushButton->setAutoDefault(false);
}

// Only captions are replaced, so a language change while the prompt is open keeps the typed text
// and the state of the check box.
void ProxyAuthInputForm::languageChange()
{
    setWindowTitle(tr("Proxy Authentication Required"));
    textLabel1->setText(tr("User name:"));
    textLabel1_2->setText(tr("Password:"));
    mRememberCheckBox->setText(tr("&Remember my user name and password"));
    mOKPushButton->setText(tr("&OK"));
    mCancelPushButton->setText(tr("&Cancel"));
}

void ProxyAuthInputForm::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QDialog::changeEvent(event);
}

void ProxyAuthInputForm::lineEdit_textChanged(const QString&) { notImplemented("lineEdit_textChanged"); }
void ProxyAuthInputForm::mUserNameLineEdit_returnPressed() { notImplemented("mUserNameLineEdit_returnPressed"); }
void ProxyAuthInputForm::mPasswordLineEdit_returnPressed() { notImplemented("mPasswordLineEdit_returnPressed"); }
void ProxyAuthInputForm::mOKPushButton_clicked() { notImplemented("mOKPushButton_clicked"); }
void ProxyAuthInputForm::mCancelPushButton_clicked() { notImplemented("mCancelPushButton_clicked"); }

// ---- implementation --------------------------------------------------------------------------

ProxyAuthInputFormImpl* ProxyAuthInputFormImpl::instance()
{
    return gProxyAuthInputForm;
}

ProxyAuthInputFormImpl::ProxyAuthInputFormImpl(QWidget* parent, const char* name, Qt::WindowFlags flags)
    : ProxyAuthInputForm(parent, name, flags)
{
    // The newest prompt takes over the shared pointer, even if an earlier one still exists.
    gProxyAuthInputForm = this;
    mUserNameLineEdit->setFocus();
}

ProxyAuthInputFormImpl::~ProxyAuthInputFormImpl()
{
    // Nothing of the password stays in the widget's memory longer than needed.
    mPasswordLineEdit->clear();
    // The test matters when a second prompt was created in the meantime: destroying the first must
    // not clear the pointer to the second.
    if (gProxyAuthInputForm == this)
        gProxyAuthInputForm = nullptr;
}

// These getters read the widgets directly and do not trim, so the caller must fetch the values
// while the dialog object still exists. Accepting the dialog does not itself clear the fields.
QString ProxyAuthInputFormImpl::userName() const { return mUserNameLineEdit->text(); }
QString ProxyAuthInputFormImpl::password() const { return mPasswordLineEdit->text(); }
bool ProxyAuthInputFormImpl::remember() const { return mRememberCheckBox->isChecked(); }

void ProxyAuthInputFormImpl::lineEdit_textChanged(const QString&)
{
    // The signal's argument is ignored, since it holds the text of just one field. Spaces count as
    // text, so a password of one space is enough to enable OK.
    mOKPushButton->setEnabled(!mUserNameLineEdit->text().isEmpty() && !mPasswordLineEdit->text().isEmpty());
}

void ProxyAuthInputFormImpl::mUserNameLineEdit_returnPressed()
{
    mPasswordLineEdit->setFocus();
}

void ProxyAuthInputFormImpl::mPasswordLineEdit_returnPressed()
{
    // OK being enabled means both fields are filled. Otherwise Return leads back to the user name,
    // even when the password is the empty one.
    if (mOKPushButton->isEnabled())
    {
        mOKPushButton->setFocus();
        // The animated click emits the button's clicked signal, so Return ends in
        // mOKPushButton_clicked() just as a mouse click does.
        mOKPushButton->animateClick();
    }
    else
        mUserNameLineEdit->setFocus();
}

void ProxyAuthInputFormImpl::mOKPushButton_clicked()
{
    accept();
}

void ProxyAuthInputFormImpl::mCancelPushButton_clicked()
{
    // The typed text is still in the fields after a cancel, so the caller must check the dialog's
    // result before using it.
    reject();
}
