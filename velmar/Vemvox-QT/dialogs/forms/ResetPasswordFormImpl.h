#pragma once

// Sets a new password for a forgotten one: the account's e-mail address and
// the new password twice go to the account service (through the core), which
// confirms by e-mail. The core sends the request only to a service address
// reached over HTTPS.

#include <QDialog>

#include <functional>
#include <memory>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPanel;
class QPushButton;
class QResourceManager;
class QSkinCtrlV2;
namespace Velmar {
class VelmarDoc;
}

class ResetPasswordForm : public QDialog
{
    Q_OBJECT
public:
    explicit ResetPasswordForm(QWidget* parent = nullptr, const char* name = nullptr, bool modal = true);

    QGroupBox* buttonGroup_NewUser;
    QLabel* mAccountTextLabel;
    QLineEdit* mEmailLineEdit;
    QLabel* textLabel1;
    QLabel* textLabel2_2;
    QLineEdit* mNewPasswordLineEdit;
    QLabel* textLabel2_2_2;
    QLineEdit* mReenterNewPasswordLineEdit;
    QLabel* textLabel1_2;
    QPushButton* mResetPushButton;
    QPushButton* mCancelPushButton;

public slots:
    virtual void mResetPushButton_clicked();
    virtual void mCancelPushButton_clicked();

protected slots:
    virtual void languageChange();

protected:
    void changeEvent(QEvent* event) override;
};

class ResetPasswordFormImpl : public ResetPasswordForm
{
    Q_OBJECT
public:
    // exec()'s answer after every reset attempt that reached the core.
    static constexpr int kAttempted = 2;

    ResetPasswordFormImpl(Velmar::VelmarDoc* core, QResourceManager* skin, const QString& brandName,
                          QWidget* parent = nullptr, const char* name = nullptr);
    ~ResetPasswordFormImpl() override;

    // The one open dialog (null when none).
    static ResetPasswordFormImpl* instance();

    void setFixedAccount(const QString& account);
    void setServiceName(const QString& name);
    // The core's answer to the last attempt (-1 before one).
    int lastCode() const { return mLastCode; }

    // The dialog's message boxes (tests record them instead).
    std::function<void(const QString& caption, const QString& text)> showMessage;

public slots:
    void mResetPushButton_clicked() override;
    void mCancelPushButton_clicked() override;

protected:
    void changeEvent(QEvent* event) override;

private:
    Velmar::VelmarDoc* mCore;
    QString mBrandName;
    int mLastCode = -1;
    QPanel* mPanel = nullptr;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
};
