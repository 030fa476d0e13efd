/*
 * A small fixed-layout dialog that edits one contact's name and number. A base class builds and
 * labels the widgets, and a derived class does the work. The base connects the buttons to its own
 * virtual slots, which by themselves only log, so a click runs the derived overrides. Save goes
 * through save(), which normalises the number, refuses an invalid or duplicate one and hands the
 * change to the core; the dialog is accepted only when save() returns true. Cancel closes it
 * without touching the core.
 */
#include "velmar/Vemvox-QT/dialogs/forms/EditPhoneNumberFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("EditPhoneNumberForm", text);
}

// The parent owns the new widget, so callers keep a plain pointer and do not delete it. Positions
// are fixed pixels relative to that parent.
template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

} // namespace

EditPhoneNumberForm::EditPhoneNumberForm(QWidget* parent, const char* name, bool modal) : QDialog(parent)
{
    setObjectName(QString::fromLatin1(name ? name : "EditPhoneNumberForm"));
    setModal(modal);
    resize(330, 170);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
    mNameDescriptionTextLabel = make<QLabel>(this, "mNameDescriptionTextLabel", 15, 10, 300, 22);
    mNameLineEdit = make<QLineEdit>(this, "mNameLineEdit", 15, 34, 300, 24);
    mNameLineEdit->setMaxLength(40);
    mContactIdDescriptionTextLabel = make<QLabel>(this, "mContactIdDescriptionTextLabel", 15, 66, 300, 22);
    mContactIdLineEidt = make<QLineEdit>(this, "mContactIdLineEidt", 15, 90, 300, 24);
    mContactIdLineEidt->setMaxLength(64);
    mSavePushButton = make<QPushButton>(this, "mSavePushButton", 125, 132, 90, 28);
    mCancelPushButton = make<QPushButton>(this, "mCancelPushButton", 225, 132, 90, 28);
    languageChange();
    connect(mSavePushButton, &QPushButton::clicked, this, &EditPhoneNumberForm::mSavePushButton_clicked);
    connect(mCancelPushButton, &QPushButton::clicked, this, &EditPhoneNumberForm::mCancelPushButton_clicked);
}

void EditPhoneNumberForm::languageChange()
{
    setWindowTitle(tr("Edit Phone Number"));
    mNameDescriptionTextLabel->setText(tr("<b>Name:</b>"));
    mContactIdDescriptionTextLabel->setText(tr("<b>Phone number or SIP URI:</b>"));
    mSavePushButton->setText(tr("&Save"));
    mCancelPushButton->setText(tr("&Cancel"));
}

void EditPhoneNumberForm::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QDialog::changeEvent(event);
}

void EditPhoneNumberForm::mSavePushButton_clicked()
{
    WarningLog(<< "EditPhoneNumberForm::mSavePushButton_clicked(): Not implemented yet");
}
void EditPhoneNumberForm::mCancelPushButton_clicked()
{
    WarningLog(<< "EditPhoneNumberForm::mCancelPushButton_clicked(): Not implemented yet");
}

// ---- implementation ------------------------------------------------------------------------------

EditPhoneNumberFormImpl::EditPhoneNumberFormImpl(Velmar::VelmarDoc* core, const QString& number,
                                                 const QString& name, QResourceManager* skin, QWidget* parent,
                                                 const char* name_)
    : EditPhoneNumberForm(parent, name_, true), mCore(core), mPreviousNumber(number)
{
    mNameLineEdit->setText(name);
    mContactIdLineEidt->setText(number);
    // The base constructor has already set the 330 by 170 size that the dressing starts from. The
    // white fallback matches the form's own background when there is no skin.
    DialogDress dress = dressDialog(this, skin, "EditPhoneNumberFormImpl::mContentPanel", Qt::white);
    mPanel = dress.panel;
    mSkinCtrl = std::move(dress.frame);
    mNameLineEdit->setFocus();
    showError = [this](const QString& text) { showOkBox(this, true, tr("Edit Phone Number"), text); };
}

// Defined here because the header only forward-declares QSkinCtrlV2, and the unique_ptr needs the
// complete type to delete it.
EditPhoneNumberFormImpl::~EditPhoneNumberFormImpl() = default;

bool EditPhoneNumberFormImpl::save()
{
    const QString name = mNameLineEdit->text().trimmed();
    QString number = mContactIdLineEidt->text().trimmed();
    bool valid = false;
    // A SIP address needs at least one character after the four of the prefix: "sip:" is refused,
    // "sip:a" passes. Apart from the trimming it is kept as typed.
    if (number.startsWith(QLatin1String("sip:"), Qt::CaseInsensitive))
        valid = number.size() > 4;
    else if (!number.isEmpty())
    {
        std::string digits, postDial;
        int pauses = 0;
        if (Velmar::parsePhoneNumber(number.toUtf8().constData(), &digits, &postDial, &pauses) == 1)
        {
            valid = true;
            number = QString::fromStdString(digits);
            // Each pause becomes one "p" before the post-dial digits: digits 5551234, two pauses
            // and post-dial 99 give 5551234pp99. Pauses with nothing after them are dropped.
            if (pauses > 0 && !postDial.empty())
                number += QString(pauses, QLatin1Char('p')) + QString::fromStdString(postDial);
        }
    }
    // The duplicate lookup is skipped for an unchanged number, since it could find the very
    // contact being edited; this lets the user change the name alone.
    QString error;
    if (!valid)
        error = tr("Please enter a valid phone number or SIP URI.");
    else if (number != mPreviousNumber && mCore && mCore->getBuddy(number.toStdString()) != nullptr)
        error = tr("This contact is already in your Phone Book.");
    if (!error.isEmpty())
    {
        if (showError)
            showError(error);
        return false;
    }
    // Set only after the checks, so a refused attempt leaves savedNumber() as it was. Without a
    // core the save still counts as successful.
    mSavedNumber = number;
    if (mCore)
        mCore->renameContactAsync(mPreviousNumber.toStdString(), number.toStdString(), name.toUtf8().toStdString());
    return true;
}

void EditPhoneNumberFormImpl::mSavePushButton_clicked()
{
    if (save())
        accept();
}

void EditPhoneNumberFormImpl::mCancelPushButton_clicked()
{
    reject();
}
