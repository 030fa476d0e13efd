#pragma once

// The prompt for the HTTP proxy's user name and password, shown when the
// proxy in front of the account service answers 407. A plain modal dialog
// (no skin). The password is typed hidden and never leaves the object except
// to the caller; the "remember" box is off unless the user checks it, and only
// then does the caller keep the credentials (encrypted) in the settings.

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class ProxyAuthInputForm : public QDialog
{
    Q_OBJECT
public:
    explicit ProxyAuthInputForm(QWidget* parent = nullptr, const char* name = nullptr,
                                Qt::WindowFlags flags = Qt::WindowFlags());

    QLabel* textLabel1;
    QLineEdit* mUserNameLineEdit;
    QLabel* textLabel1_2;
    QLineEdit* mPasswordLineEdit;
    QCheckBox* mRememberCheckBox;
    QPushButton* mOKPushButton;
    QPushButton* mCancelPushButton;

public slots:
    virtual void lineEdit_textChanged(const QString& text);
    virtual void mUserNameLineEdit_returnPressed();
    virtual void mPasswordLineEdit_returnPressed();
    virtual void mOKPushButton_clicked();
    virtual void mCancelPushButton_clicked();

protected slots:
    virtual void languageChange();

protected:
    void changeEvent(QEvent* event) override;
};

class ProxyAuthInputFormImpl : public ProxyAuthInputForm
{
    Q_OBJECT
public:
    explicit ProxyAuthInputFormImpl(QWidget* parent = nullptr, const char* name = nullptr,
                                    Qt::WindowFlags flags = Qt::WindowFlags());
    ~ProxyAuthInputFormImpl() override;

    // The one open prompt (null when none).
    static ProxyAuthInputFormImpl* instance();

    QString userName() const;
    QString password() const;
    bool remember() const;

public slots:
    void lineEdit_textChanged(const QString& text) override;
    void mUserNameLineEdit_returnPressed() override;
    void mPasswordLineEdit_returnPressed() override;
    void mOKPushButton_clicked() override;
    void mCancelPushButton_clicked() override;
};
