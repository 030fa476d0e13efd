#pragma once

// The upgrade dialog's form: a fixed 450 x 210 dialog with a logo and a stack
// of four pages (the offer, the download's progress, finished, download
// errors). Its slots only say that they are not implemented; UpgradeFormImpl
// overrides them.

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

class UpgradeForm : public QDialog
{
    Q_OBJECT
public:
    explicit UpgradeForm(QWidget* parent = nullptr, const char* name = nullptr, bool modal = true);
    ~UpgradeForm() override;

    enum Page
    {
        OfferPage = 0,
        ProgressPage = 1,
        FinishedPage = 2,
        ErrorPage = 3
    };

    QLabel* mVemvoxMainLogoLabel;
    QStackedWidget* mWidgetStack;
    QWidget* mWStackPage0;
    QLabel* mInfoTextLabel;
    QPushButton* mUpgradePushButton;
    QWidget* mWStackPage1;
    QLabel* mDownLoadingTextLabel;
    QProgressBar* mProgressBar;
    QLabel* mFileNameTextLabel;
    QLabel* mLocationTextLabel;
    QLabel* mTimeRemaningTextLabel;
    QPushButton* mCancelPushButton;
    QWidget* mWStackPage2;
    QProgressBar* mFinishedProgressBar;
    QLabel* mDownLoadCompleteTextLabel;
    QLabel* mBeginUpgradeTextLabel;
    QWidget* mWStackPage3;
    QLabel* mDownLoadErrorTextLabel;
    QProgressBar* mDownloadProgressBar;
    QLabel* mFileNameTextLabel2;
    QLabel* mLocationTextLabel2;
    QLabel* mTimeRemaningTextLabel2;
    QPushButton* mRetryPushButton;
    QPushButton* mCancelPushButton2;

public slots:
    virtual void mUpgradePushButton_clicked();
    virtual void mCancelPushButton_clicked();
    virtual void mRetryPushButton_clicked();
    virtual void mCancelPushButton2_clicked();

protected slots:
    virtual void languageChange();
};
