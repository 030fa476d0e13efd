#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QFileDownloadManager;

// Asks the maker's web server whether a newer release exists: downloads the
// version file ("version.xml"), reads it and decides whether the running
// version may stay in use. One signal reports each check. GUI thread only.
//
// Versions are compared as numbers part by part ("1.10" is newer than "1.9"),
// and only a strictly newer release is ever required or offered.
class VemvoxVersionHelper : public QObject
{
    Q_OBJECT
public:
    VemvoxVersionHelper(const QString& runningVersion, QFileDownloadManager* downloads, const QString& sourceUrl,
                        QObject* parent = nullptr);

    // Where the version file is written (default: the common data folder's "version.xml").
    void setLocalPath(const QString& path) { mLocalPath = path; }
    QString localPath() const { return mLocalPath; }
    QString sourceUrl() const { return mSourceUrl; }
    QString runningVersion() const { return mRunningVersion; }

    // Starts a check; false when the request could not be made (the signal then
    // follows at once with false).
    bool startDownload();
    bool checking() const { return mRequestId >= 0; }

    QString latestVersion() const { return mLatestVersion; }
    QString downloadUrl() const { return mDownloadUrl; }
    QString md5Checksum() const { return mMd5Checksum; }
    bool upgradeRequired() const { return mUpgradeRequired; }
    // The latest version read is newer than the running one.
    bool newerVersionAvailable() const;

    // Reads a version file into the helper; false when it is no version file
    // (the helper's data then stay as they were).
    bool readVersionFile(const QString& path);

    // -1, 0 or 1 as a is older than, equal to or newer than b, comparing the
    // dot-separated parts as numbers (missing parts count as 0); none when a
    // text holds no number.
    static std::optional<int> compareVersions(const QString& a, const QString& b);

signals:
    void versionInfoDownloaded(VemvoxVersionHelper* helper, bool ok);

private slots:
    void onFileDownloaded(int requestID, bool failed);

private:
    QString mRunningVersion;
    QFileDownloadManager* mDownloads;
    QString mSourceUrl;
    QString mLocalPath;
    int mRequestId = -1;
    QString mLatestVersion;
    QString mDownloadUrl;
    QString mMd5Checksum;
    bool mUpgradeRequired = false;
};
