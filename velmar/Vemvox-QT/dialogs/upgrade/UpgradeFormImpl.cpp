/*
 * Runs the upgrade as two downloads in a row: a click requests the package, its arrival requests
 * the signature, and the signature's arrival leads to the check and the start of the updater. The
 * two request ids hold the state: -1 means nothing is pending, and signals for other ids are
 * ignored. The manager delivers its signals through posted events, so an id is stored before its
 * first signal arrives. A failure before the updater's start ends in showError, and Retry then
 * begins again from the version check.
 */
#include "velmar/Vemvox-QT/dialogs/upgrade/UpgradeFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/services/UpgradePackage.h"
#include "velmar/Vemvox-QT/services/VemvoxVersionHelper.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("UpgradeForm", text);
}

} // namespace

// The download manager is borrowed and may be null; the dialog then still opens, but a click on
// Upgrade ends on the error page.
UpgradeFormImpl::UpgradeFormImpl(QResourceManager* skin, QResourceManager* appResources,
                                 QFileDownloadManager* downloads, const QString& packageUrl,
                                 const QString& md5Checksum, const UpgradeOptions& options, QWidget* parent,
                                 const char* name)
    : UpgradeForm(parent, name, true),
      mPackageUrl(packageUrl),
      mMd5(md5Checksum),
      mOptions(options),
      mUpdateFolder(options.updateFolder),
      mDownloads(downloads)
{
    // Paths are built by plain concatenation, so "/a/b" becomes "/a/b/". An empty folder stays
    // empty, since a lone slash would mean the root directory.
    if (!mUpdateFolder.isEmpty() && !mUpdateFolder.endsWith(QLatin1Char('/')))
        mUpdateFolder += QLatin1Char('/');
    if (!mUpdateFolder.isEmpty())
        QDir().mkpath(mUpdateFolder);
    // These defaults are set here so that a caller can replace them once the object exists.
    startUpdater = [](const QStringList& command, const QString& package) {
        return UpgradePackage::startUpdater(command, package);
    };
    now = [] { return QDateTime::currentSecsSinceEpoch(); };

    if (appResources)
        if (QPixmap* logo = appResources->pixmap(QStringLiteral("logo_login_small")); logo && !logo->isNull())
        {
            // The logo keeps its proportions at the label's height.
            const int height = mVemvoxMainLogoLabel->height();
            // The label scales its contents, so only its width has to be worked out: a logo of 120
            // x 40 in a label 32 high gives 120 * 32 / 40 = 96.
            mVemvoxMainLogoLabel->resize(logo->width() * height / std::max(1, logo->height()), height);
            mVemvoxMainLogoLabel->setPixmap(*logo);
        }
    DialogDress dress = dressDialog(this, skin, "UpgradeFormImpl::mContentPanel",
                                    {.fallback = QColor(), .fixedWithoutSkin = false});
    mContentPanel = dress.panel;
    mSkinCtrl = std::move(dress.frame);
    // The base constructor has left %1 in these texts, so the brand goes in afterwards.
    setBrandTexts();

    // Each tick adds one dot to whatever the label shows, two a second. The timer is started only
    // after the updater has started.
    mDotsTimer.setInterval(500);
    connect(&mDotsTimer, &QTimer::timeout, this,
            [this] { mBeginUpgradeTextLabel->setText(mBeginUpgradeTextLabel->text() + QLatin1Char('.')); });
    // The manager's signals cover all its requests, not just this dialog's, so each handler
    // compares ids first.
    if (mDownloads)
    {
        connect(mDownloads, &QFileDownloadManager::downloadStarted, this, &UpgradeFormImpl::onDownloadStarted);
        connect(mDownloads, &QFileDownloadManager::downloadProgress, this, &UpgradeFormImpl::onDownloadProgress);
        connect(mDownloads, &QFileDownloadManager::fileDownloaded, this, &UpgradeFormImpl::onFileDownloaded);
    }
}

// Disconnects before cancelling, so that the end of a cancelled request cannot reach a dialog
// being destroyed.
UpgradeFormImpl::~UpgradeFormImpl()
{
    if (mDownloads)
    {
        disconnect(mDownloads, nullptr, this, nullptr);
        for (int id : {mRequestId, mSignatureRequestId})
            if (id >= 0)
                mDownloads->cancel(id);
    }
}

// Must run after languageChange, which puts the bare %1 back.
void UpgradeFormImpl::setBrandTexts()
{
    mInfoTextLabel->setText(tr("There is a new version of %1.\n\nDuring Beta, users are required to stay up-to-date "
                               "with the latest release. \n\nClick on the button to upgrade now.")
                                .arg(mOptions.brandName));
    mDownLoadErrorTextLabel->setText(tr("%1 encountered download errors.").arg(mOptions.brandName));
}

int UpgradeFormImpl::currentPage() const
{
    return mWidgetStack->currentIndex();
}

void UpgradeFormImpl::clearUpdateFolder()
{
    // An empty path makes QDir mean the current directory, and the loop below would delete the
    // files there.
    if (mUpdateFolder.isEmpty())
        return;
    QDir folder(mUpdateFolder);
    // The list is complete before the first removal. It holds files only, so subfolders stay.
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
        folder.remove(name);
}

void UpgradeFormImpl::mUpgradePushButton_clicked()
{
    // A second click while either download is pending would empty the folder under it.
    if (mRequestId >= 0 || mSignatureRequestId >= 0)
        return;
    clearUpdateFolder();
    mFileName = UpgradePackage::packageFileName(mPackageUrl);
    const QString location = mUpdateFolder + mFileName;
    // The labels are filled before the checks below because showError copies the file name and
    // location from them.
    mFileNameTextLabel->setText(tr("File Name: %1").arg(mFileName));
    mLocationTextLabel->setText(tr("Location: %1").arg(location));
    mDownLoadingTextLabel->setText(tr("Downloading Update %1 of %2 (%3)").arg(QStringLiteral("1"), QStringLiteral("1"), mFileName));
    mTimeRemaningTextLabel->setText(tr("Time Remaning:"));
    mProgressBar->setValue(0);
    mWidgetStack->setCurrentIndex(ProgressPage);
    // A retry must not inherit the earlier start time or estimate, or its remaining time would be
    // worked out from the failed attempt.
    mStartTime = now();
    mLastTime = 0;
    mEstimate = 0;

    const std::optional<int> newer =
        VemvoxVersionHelper::compareVersions(mOptions.latestVersion, mOptions.runningVersion);
    // A comparison without a result is refused just like an equal or older version.
    if (!newer || *newer <= 0)
    {
        WarningLog(<< "Upgrade refused: " << mOptions.latestVersion.toStdString() << " is not newer than "
                   << mOptions.runningVersion.toStdString());
        showError(tr("Version %1 is not newer than the version in use (%2).")
                      .arg(mOptions.latestVersion, mOptions.runningVersion));
        return;
    }
    // The download skips its MD5 comparison when the expected value is empty, so a missing
    // checksum has to stop the upgrade here.
    if (mMd5.trimmed().isEmpty())
    {
        showError(tr("The version file gives no checksum for the package."));
        return;
    }
    // With Post, a query in the address travels as the form body. The manager writes to a ".tmp"
    // file and moves it to this location only after the MD5 matches. It returns -1 for an address
    // that is not http or https.
    mRequestId = mDownloads ? mDownloads->downloadFile(QUrl(mPackageUrl), location, QRequestThread::Post,
                                                       mMd5.trimmed().toLower())
                            : -1;
    if (mRequestId < 0)
        showError(tr("The package address cannot be used: %1").arg(mPackageUrl));
}

// Both ids are back at -1 whenever the error page is shown, so the guard in the called slot lets
// the new attempt through.
void UpgradeFormImpl::mRetryPushButton_clicked()
{
    mUpgradePushButton_clicked();
}

// Only asks the requests to stop. The ids stay set, and the page changes when fileDownloaded
// reports the stopped request as failed.
void UpgradeFormImpl::mCancelPushButton_clicked()
{
    mCancelPushButton->setEnabled(false);
    if (mDownloads)
        for (int id : {mRequestId, mSignatureRequestId})
            if (id >= 0)
                mDownloads->cancel(id);
}

void UpgradeFormImpl::mCancelPushButton2_clicked()
{
    mCancelPushButton->setEnabled(false);
    reject();
}

void UpgradeFormImpl::onDownloadStarted(int requestID)
{
    // An idle mRequestId is -1, so a negative id has to be ruled out before comparing. The
    // signature's start is ignored here.
    if (requestID >= 0 && requestID == mRequestId)
        mCancelPushButton->setEnabled(true);
}

void UpgradeFormImpl::onDownloadProgress(int requestID, qint64 done, qint64 total)
{
    if (requestID < 0 || requestID != mRequestId)
        return;
    // Qt shows a range of 0 to 0 as a busy bar, for an unknown total. Otherwise the bar counts
    // thousandths: 3,000,000 of 8,000,000 bytes gives 375. The product is 64-bit, and only the
    // small result is narrowed to int.
    mProgressBar->setRange(0, total > 0 ? 1000 : 0);
    mProgressBar->setValue(total > 0 ? static_cast<int>(done * 1000 / total) : 0);
    const qint64 t = now();
    // Zero means no start is recorded: this report becomes the starting point, and there is no
    // elapsed time to estimate from yet.
    if (mStartTime == 0)
    {
        mStartTime = t;
        mEstimate = 0;
        return;
    }
    mLastTime = t;
    // The time shown never grows: a slower moment does not push it back up.
    const int estimate = UpgradePackage::nextEstimate(mEstimate, mStartTime, t, done, total);
    // The clock counts whole seconds, so reports within the starting second give no estimate. An
    // unchanged estimate leaves the label alone, except while mEstimate is 0, when nothing may
    // have been shown yet.
    if (t <= mStartTime || done <= 0 || (mEstimate != 0 && estimate == mEstimate))
        return;
    mEstimate = estimate;
    mTimeRemaningTextLabel->setText(UpgradePackage::timeRemainingText(mEstimate, done, total));
}

void UpgradeFormImpl::onFileDownloaded(int requestID, bool failed)
{
    if (requestID < 0)
        return;
    if (requestID == mRequestId)
    {
        // Cleared before anything else, so that a retry from the error page is not taken for a
        // second click.
        mRequestId = -1;
        if (failed)
        {
            showError(QString());
            return;
        }
        // The package is here and matches its MD5; its signature lies beside it.
        mSignatureRequestId = mDownloads->downloadFile(QUrl(UpgradePackage::signatureUrl(mPackageUrl)),
                                                       packagePath() + QStringLiteral(".sig"), QRequestThread::Post);
        if (mSignatureRequestId < 0)
            showError(tr("The package's signature could not be fetched."));
    }
    else if (requestID == mSignatureRequestId)
    {
        mSignatureRequestId = -1;
        if (failed)
        {
            // Without its signature the package cannot be checked, so it is not left in the
            // folder.
            QFile::remove(packagePath());
            showError(tr("The package's signature could not be fetched."));
            return;
        }
        verifyAndInstall();
    }
}

// Reached only when both files have arrived. From here the package is either handed to the updater
// or deleted.
void UpgradeFormImpl::verifyAndInstall()
{
    QByteArray signature;
    {
        QFile file(packagePath() + QStringLiteral(".sig"));
        // A signature file that cannot be opened or exceeds 4096 bytes is not read, and the check
        // gets an empty signature. The inner block closes the file before the check begins.
        if (file.open(QIODevice::ReadOnly) && file.size() <= 4096)
            signature = file.readAll();
    }
    const UpgradePackage::Check check =
        UpgradePackage::verify(packagePath(), mMd5, signature, mOptions.signingKey);
    // Any result but Genuine deletes the package, including a missing key, which differs only in
    // its message.
    if (check != UpgradePackage::Check::Genuine)
    {
        WarningLog(<< "Upgrade package refused (" << UpgradePackage::checkName(check) << "): "
                   << packagePath().toStdString());
        QFile::remove(packagePath());
        showError(check == UpgradePackage::Check::NoKey
                      ? tr("The package cannot be checked: no upgrade key is set.")
                      : tr("The package is not genuine: its signature does not verify."));
        return;
    }
    mCancelPushButton->setEnabled(false);
    mWidgetStack->setCurrentIndex(FinishedPage);
    // The text is set before the timer starts because the dots are appended to it.
    mBeginUpgradeTextLabel->setText(tr("Begin to upgrade"));
    // An empty startUpdater counts as a failed start; calling it would throw.
    mUpdaterStarted = startUpdater && startUpdater(mOptions.updaterCommand, packagePath());
    if (mUpdaterStarted)
        mDotsTimer.start();
    else
        mBeginUpgradeTextLabel->setText(
            tr("The updater could not be started. The package is in %1.").arg(packagePath()));
    mProgressBar->setValue(0);
}

// The progress page's labels must already describe this attempt, as their texts are copied. An
// empty reason, as after a failed or cancelled package download, keeps the last remaining-time
// text in the bottom row.
void UpgradeFormImpl::showError(const QString& reason)
{
    mDownloadProgressBar->reset();
    mFileNameTextLabel2->setText(mFileNameTextLabel->text());
    mLocationTextLabel2->setText(mLocationTextLabel->text());
    mTimeRemaningTextLabel2->setText(reason.isEmpty() ? mTimeRemaningTextLabel->text() : reason);
    mWidgetStack->setCurrentIndex(ErrorPage);
}

void UpgradeFormImpl::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
    {
        // Only the fixed texts: the page being shown keeps its own.
        const int page = currentPage();
        // languageChange rewrites every page's text with bare templates. On the offer page only
        // the brand needs restoring; on the others the file name, progress or error reason would
        // be lost.
        if (page == OfferPage)
        {
            languageChange();
            setBrandTexts();
        }
    }
    UpgradeForm::changeEvent(event);
}
