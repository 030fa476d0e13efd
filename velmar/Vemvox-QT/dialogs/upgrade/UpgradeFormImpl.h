#pragma once

#include "velmar/Vemvox-QT/dialogs/upgrade/UpgradeForm.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class QFileDownloadManager;
class QPanel;
class QResourceManager;
class QSkinCtrlV2;

// What the upgrade is checked against and handed to (see UpgradePackage.h).
struct UpgradeOptions
{
    QString brandName = QStringLiteral("Vemvox");
    // Only a latest version strictly newer than the running one is installed.
    QString latestVersion;
    QString runningVersion;
    // The raw Ed25519 key (32 bytes); without one nothing is installed.
    QByteArray signingKey;
    QStringList updaterCommand;
    // Where the package is downloaded (emptied before each try); ends with "/".
    QString updateFolder;
};

// The upgrade dialog: offers the new release, downloads its package with
// progress, checks it (MD5 of the version file, then the Ed25519 signature over
// its SHA-256) and hands a genuine package to the updater. A package that
// fails a check is deleted and the error page says why; a failed start of the
// updater is shown on the finished page. GUI thread only.
class UpgradeFormImpl : public UpgradeForm
{
    Q_OBJECT
public:
    UpgradeFormImpl(QResourceManager* skin, QResourceManager* appResources, QFileDownloadManager* downloads,
                    const QString& packageUrl, const QString& md5Checksum, const UpgradeOptions& options,
                    QWidget* parent = nullptr, const char* name = nullptr);
    ~UpgradeFormImpl() override;

    int currentPage() const;
    QString packagePath() const { return mUpdateFolder + mFileName; }
    bool updaterStarted() const { return mUpdaterStarted; }
    int remainingEstimate() const { return mEstimate; }

    // Starts the updater (tests replace it); true when it started.
    std::function<bool(const QStringList& command, const QString& package)> startUpdater;
    // Seconds since the epoch (tests replace it).
    std::function<qint64()> now;

public slots:
    void mUpgradePushButton_clicked() override;
    void mCancelPushButton_clicked() override;
    void mRetryPushButton_clicked() override;
    void mCancelPushButton2_clicked() override;
    void onDownloadStarted(int requestID);
    void onDownloadProgress(int requestID, qint64 done, qint64 total);
    void onFileDownloaded(int requestID, bool failed);

protected:
    void changeEvent(QEvent* event) override;

private:
    void setBrandTexts();
    void showError(const QString& reason);
    void verifyAndInstall();
    void clearUpdateFolder();

    QString mPackageUrl;
    QString mMd5;
    UpgradeOptions mOptions;
    QString mFileName;
    QString mUpdateFolder;
    QFileDownloadManager* mDownloads;
    int mRequestId = -1;
    int mSignatureRequestId = -1;
    qint64 mStartTime = 0;
    qint64 mLastTime = 0;
    int mEstimate = 0;
    bool mUpdaterStarted = false;
    QTimer mDotsTimer;
    QPanel* mContentPanel = nullptr;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
};
