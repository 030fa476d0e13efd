#pragma once

// The sign-up wizard's form: a modal dialog with a header strip of three step
// labels and a logo, a stack of three pages (e-mail; password and display
// name; the outcome) and the Back, Next, Finish and Cancel buttons. Its slots
// only say that they are not implemented; NewUserFormImpl overrides them.

#include <QDialog>

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

class NewUserForm : public QDialog
{
    Q_OBJECT
public:
    explicit NewUserForm(QWidget* parent = nullptr, const char* name = nullptr, bool modal = true);
    ~NewUserForm() override;

    QFrame* frame29;
    QLabel* mSetUpAccountTextLabel;
    QLabel* SetUpProfileTextLabel;
    QLabel* mStartTextLabel;
    QLabel* mVemvoxMainLogoLabel;
    QStackedWidget* widgetStack;
    QWidget* mSetUpAccountWStackPage;
    QWidget* mSetUpProfileWStackPage;
    QWidget* mStartWStackPage;
    QPushButton* mBackPushButton;
    QPushButton* mNextPushButton;
    QPushButton* mFinishPushButton;
    QPushButton* mCancelPushButton;
    QLabel* mYourEmailAddressTextLabel;
    QGroupBox* groupBox1;
    QLineEdit* mEmailLineEdit;
    QLabel* mYourPasswordMustBeATextLabel;
    QLabel* textLabel15;
    QLineEdit* mPasswordLineEdit;
    QLabel* textLabel15_2;
    QLineEdit* mReEnterPasswordLineEdit;
    QLabel* textLabel15_3;
    QLineEdit* mDisplayNameLineEdit;
    QCheckBox* mRememberMeCheckBox;
    QLabel* mStatusTextLabel;
    QLabel* mConfirmEmailTextLabel;
    QLabel* mOptMsgTextLabel;
    QLabel* mLastNoteTextLabel;

public slots:
    virtual void pushButton_Back_clicked();
    virtual void pushButton_Next_clicked();
    virtual void pushButton_Finish_clicked();
    virtual void pushButton_Cancel_clicked();

protected slots:
    virtual void languageChange();
};
