#pragma once

// Edits the name and number of a phone-book contact (a contact without
// presence). A number is a telephone number the core can dial (normalised to
// its digits, pauses as "p" and the post-dial digits) or a "sip:" address.

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPanel;
class QPushButton;
class QResourceManager;
class QSkinCtrlV2;
namespace Velmar {
class VelmarDoc;
}

class EditPhoneNumberForm : public QDialog
{
    Q_OBJECT
public:
    explicit EditPhoneNumberForm(QWidget* parent = nullptr, const char* name = nullptr, bool modal = true);

    QLabel* mNameDescriptionTextLabel;
    QLineEdit* mNameLineEdit;
    QLabel* mContactIdDescriptionTextLabel;
    QLineEdit* mContactIdLineEidt;
    QPushButton* mSavePushButton;
    QPushButton* mCancelPushButton;

public slots:
    virtual void mSavePushButton_clicked();
    virtual void mCancelPushButton_clicked();

protected slots:
    virtual void languageChange();

protected:
    void changeEvent(QEvent* event) override;
};

class EditPhoneNumberFormImpl : public EditPhoneNumberForm
{
    Q_OBJECT
public:
    EditPhoneNumberFormImpl(Velmar::VelmarDoc* core, const QString& number, const QString& name,
                            QResourceManager* skin, QWidget* parent = nullptr,
                            const char* name_ = "mEditPhoneNumberFormImpl");
    ~EditPhoneNumberFormImpl() override;

    // Checks and hands the new entry to the core; false (with the error shown) when refused.
    bool save();
    // The number as saved (normalised).
    QString savedNumber() const { return mSavedNumber; }

    // The error box (tests record the texts instead).
    std::function<void(const QString&)> showError;

public slots:
    void mSavePushButton_clicked() override;
    void mCancelPushButton_clicked() override;

private:
    Velmar::VelmarDoc* mCore;
    QString mPreviousNumber;
    QString mSavedNumber;
    QPanel* mPanel = nullptr;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
};
