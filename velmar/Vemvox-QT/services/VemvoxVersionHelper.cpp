/*
 * Fetches a small XML version file and works out from it whether the running program must be
 * upgraded. startDownload() asks the download manager for the file and keeps the request's number;
 * onFileDownloaded() picks out the answer with that number, lets readVersionFile() fill in the
 * results and emits versionInfoDownloaded(). Both the upgrade decision and newerVersionAvailable()
 * rest on compareVersions().
 */
#include "velmar/Vemvox-QT/services/VemvoxVersionHelper.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <vector>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Larger files are no version file.
constexpr qint64 kMaxVersionFileSize = 256 * 1024;

// Splits a version at its dots and takes the leading digits of each part: "1.10b3" gives {1, 10}
// and "2.x" gives {2, 0}. None is returned when no part begins with a digit, as for an empty text.
std::optional<std::vector<qint64>> versionParts(const QString& text)
{
    std::vector<qint64> parts;
    bool any = false;
    for (const QString& part : text.trimmed().split(QLatin1Char('.')))
    {
        qint64 value = 0;
        int digits = 0;
        for (QChar c : part)
        {
            // Nine digits at most, 999999999, keep the value far inside qint64; further digits of
            // the part are dropped.
            if (!c.isDigit() || digits >= 9)
                break;
            value = value * 10 + c.digitValue();
            ++digits;
        }
        any = any || digits > 0;
        parts.push_back(value);
    }
    if (!any)
        return std::nullopt;
    return parts;
}

} // namespace

VemvoxVersionHelper::VemvoxVersionHelper(const QString& runningVersion, QFileDownloadManager* downloads,
                                         const QString& sourceUrl, QObject* parent)
    : QObject(parent),
      mRunningVersion(runningVersion),
      mDownloads(downloads),
      mSourceUrl(sourceUrl),
      mLocalPath(allUserAppDir() + QStringLiteral("version.xml"))
{
}

std::optional<int> VemvoxVersionHelper::compareVersions(const QString& a, const QString& b)
{
    const auto pa = versionParts(a);
    const auto pb = versionParts(b);
    if (!pa || !pb)
        return std::nullopt;
    const std::size_t n = std::max(pa->size(), pb->size());
    for (std::size_t i = 0; i < n; ++i)
    {
        // The shorter version is padded with zeros, so "2" equals "2.0", while "2.0.1" against "2"
        // is decided at index 2, where 1 > 0.
        const qint64 x = i < pa->size() ? (*pa)[i] : 0;
        const qint64 y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool VemvoxVersionHelper::newerVersionAvailable() const
{
    const std::optional<int> c = compareVersions(mLatestVersion, mRunningVersion);
    return c && *c > 0;
}

bool VemvoxVersionHelper::startDownload()
{
    if (mRequestId >= 0)
        return true;
    if (mDownloads)
    {
        // The connection is made per check and taken down when the check ends; UniqueConnection
        // keeps a second one from calling the slot twice.
        connect(mDownloads, &QFileDownloadManager::fileDownloaded, this, &VemvoxVersionHelper::onFileDownloaded,
                Qt::UniqueConnection);
        mRequestId = mDownloads->downloadFile(QUrl(mSourceUrl), mLocalPath, QRequestThread::Post);
    }
    if (mRequestId >= 0)
        return true;
    WarningLog(<< "Version check not started: " << mSourceUrl.toStdString());
    if (mDownloads)
        disconnect(mDownloads, &QFileDownloadManager::fileDownloaded, this, &VemvoxVersionHelper::onFileDownloaded);
    // The answer comes from the event loop, as a download's would.
    QTimer::singleShot(0, this, [this] {
        mUpgradeRequired = false;
        emit versionInfoDownloaded(this, false);
    });
    return false;
}

void VemvoxVersionHelper::onFileDownloaded(int requestID, bool failed)
{
    // The signal may concern another request, so the number decides. With no check running
    // mRequestId is -1, and the test for negative numbers keeps a -1 from matching it.
    if (requestID < 0 || requestID != mRequestId)
        return;
    // Number and connection are cleared before the signal goes out, so a receiver may start the
    // next check from its slot without losing that check's connection.
    mRequestId = -1;
    disconnect(mDownloads, &QFileDownloadManager::fileDownloaded, this, &VemvoxVersionHelper::onFileDownloaded);
    bool ok = false;
    if (failed)
    {
        WarningLog(<< "Version file could not be fetched from " << mSourceUrl.toStdString());
        mUpgradeRequired = false;
    }
    else
        ok = readVersionFile(mLocalPath);
    emit versionInfoDownloaded(this, ok);
}

bool VemvoxVersionHelper::readVersionFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxVersionFileSize)
        return false;
    QDomDocument document;
    if (!document.setContent(&file) || document.documentElement().tagName() != QLatin1String("vemvox_version"))
    {
        WarningLog(<< "Not a version file: " << path.toStdString());
        return false;
    }
    const QDomNodeList clients = document.documentElement().elementsByTagName(QStringLiteral("win32_client"));
    // Starts as true when there is a client entry and is cleared by the first reason against an
    // upgrade; a file without an entry requires none.
    bool required = clients.isEmpty() ? false : true;
    for (int i = 0; i < clients.size() && required; ++i)
    {
        const QDomElement client = clients.at(i).toElement();
        mLatestVersion = client.hasAttribute(QStringLiteral("latest_version"))
                             ? client.attribute(QStringLiteral("latest_version"))
                             : mRunningVersion;
        mDownloadUrl = client.attribute(QStringLiteral("download_url"));
        mMd5Checksum = client.attribute(QStringLiteral("MD5_checksum"));
        // A latest version that is not newer than ours (or unreadable) never
        // asks for an upgrade: an older release is never forced on the user.
        const std::optional<int> c = compareVersions(mLatestVersion, mRunningVersion);
        if (!c || *c <= 0)
        {
            required = false;
            break;
        }
        const QDomNodeList compatible = client.elementsByTagName(QStringLiteral("compatible_version"));
        // One listed version equal to ours is enough. With latest 2.0, running 1.5 and the list
        // 1.4, 1.5, the second entry clears `required`, yet newerVersionAvailable() is true; with
        // just 1.4 listed the upgrade is required.
        for (int j = 0; j < compatible.size(); ++j)
        {
            const std::optional<int> same =
                compareVersions(compatible.at(j).toElement().attribute(QStringLiteral("version")), mRunningVersion);
            if (same && *same == 0)
            {
                required = false;
                break;
            }
        }
    }
    mUpgradeRequired = required;
    InfoLog(<< "Version check: latest " << mLatestVersion.toStdString() << ", running "
            << mRunningVersion.toStdString() << (mUpgradeRequired ? ", upgrade required" : ""));
    return true;
}
