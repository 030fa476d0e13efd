/*
 * Installs signed plug-in updates and starts plug-ins that are due, driven by signals from the
 * download and process managers. updatePlugin starts two downloads, program and signature, that
 * share one Update record; onDownloadCompleted waits for both, then finishUpdate checks, installs
 * and, if the plug-in is due, launches it. When the process ends, onProcessTerminated lets the
 * plug-in record its run. The busy flag spans this whole path, so each early exit after it is set
 * has to clear it, or the plug-in would be passed over from then on.
 */
#include "velmar/Vemvox-QT/plugins/QPluginController.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
#include "velmar/Vemvox-QT/plugins/PluginSignature.h"
#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/QProcessManager.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include "soapStub.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <vector>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// A plug-in's process is reported launched when it still runs after this.
constexpr int kLaunchCheckMs = 5;

QString defaultInstallFolder(int kind)
{
    switch (kind)
    {
    // applicationDirPath() has no trailing slash, but targetPath appends the relative path
    // directly to the folder.
    case InstDir:
        return QCoreApplication::applicationDirPath() + QLatin1Char('/');
    case SysDir:
        return sysDir();
    case UserAppDir:
        return userAppDir();
    case UserLocalSettingDir:
        return userLocalSettingDir();
    case AllUserAppDir:
        return allUserAppDir();
    default:
        // An empty folder makes targetPath refuse the update.
        return QString();
    }
}

QByteArray readSmallFile(const QString& path)
{
    QFile file(path);
    // A signature takes at most 128 characters as hex, so 4096 bytes leave ample room while an
    // oversized file is not loaded. Failure gives an empty array, which later fails verification.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return {};
    return file.readAll();
}

} // namespace

bool QPluginController::hasSigningKey() const
{
    // Only the length is looked at; whether the bytes form a usable key shows when verify runs.
    return mOptions.signingKey.size() == PluginSignature::kKeySize;
}

QPluginController::QPluginController(QFileDownloadManager* downloads, QProcessManager* processes, QObject* parent,
                                     const QString& name, Options options)
    : QObject(parent), mDownloads(downloads), mProcesses(processes), mOptions(std::move(options))
{
    setObjectName(name);
    if (!mOptions.installFolder)
        mOptions.installFolder = defaultInstallFolder;
    if (mDownloads)
        connect(mDownloads, &QFileDownloadManager::fileDownloaded, this, &QPluginController::onDownloadCompleted);
    if (mProcesses)
    {
        // processDestroyed has two overloads, with and without output, so each connection must
        // name the one it means. Both lead to the same handling.
        connect(mProcesses, qOverload<long, int>(&QProcessManager::processDestroyed), this,
                qOverload<long, int>(&QPluginController::onProcessTerminated));
        connect(mProcesses, qOverload<long, int, const QString&>(&QProcessManager::processDestroyed), this,
                qOverload<long, int, const QString&>(&QPluginController::onProcessTerminated));
    }
}

QPluginController::~QPluginController()
{
    // keys() returns a copy, so the loop does not depend on the map staying unchanged during
    // cancel(). Running plug-in processes are left alone.
    if (mDownloads)
        for (int id : mDownloadsInFlight.keys())
            mDownloads->cancel(id);
}

bool QPluginController::addPlugin(VemvoxPlugin* plugin)
{
    // Ownership is taken before the checks, so that a refused plug-in is deleted on return.
    std::unique_ptr<VemvoxPlugin> owned(plugin);
    if (!plugin || mPlugins.count(plugin->name()))
        return false;
    mPlugins.emplace(plugin->name(), std::move(owned));
    return true;
}

VemvoxPlugin* QPluginController::plugin(const QString& name) const
{
    auto it = mPlugins.find(name);
    return it == mPlugins.end() ? nullptr : it->second.get();
}

QString QPluginController::targetPath(int installPathType, const QString& relativePath) const
{
    const QString folder = mOptions.installFolder(installPathType);
    if (folder.isEmpty())
        return QString();
    QString relative = relativePath;
    // Backslashes are converted before the checks, so "..\x" is split and refused just like
    // "../x". "bin\tool" becomes "bin/tool" and passes, while "a//b" and "a/" fail because of
    // their empty part.
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')))
        return QString();
    const QStringList parts = relative.split(QLatin1Char('/'));
    for (const QString& part : parts)
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return QString();
    return folder + relative;
}

void QPluginController::updatePlugin(const VelmarVersionInfo& info)
{
    VemvoxPlugin* p = plugin(QString::fromStdString(info.programName));
    if (!p)
        return;
    // The interval is taken over even when the plug-in is busy or already up to date; zero or a
    // negative value keeps the old one.
    if (info.refreshSeconds > 0)
        p->setInterval(info.refreshSeconds);
    if (!info.commandLineArg.empty())
        InfoLog(<< "plug-in " << info.programName << ": arguments offered by the service are not used");
    if (p->busy())
        return;

    const QString target = targetPath(static_cast<int>(info.installPathType), QString::fromStdString(info.relativePath));
    if (target.isEmpty())
    {
        WarningLog(<< "plug-in " << info.programName << ": refused install path " << info.relativePath);
        return;
    }
    // The installed program is asked for its version, which blocks the caller for up to
    // versionTimeoutMs. Output that differs from the announced version, apart from outer blanks,
    // leads to a download.
    if (QFileInfo::exists(target))
    {
        QString output;
        QProcessManager::runSync(target, QStringList{QStringLiteral("--version")}, &output, mOptions.versionTimeoutMs);
        if (output.trimmed() == QString::fromStdString(info.version).trimmed())
            return;
    }
    if (mOptions.signingKey.size() != PluginSignature::kKeySize)
    {
        WarningLog(<< "plug-in " << info.programName << ": no signing key is set, the update is not installed");
        return;
    }
    const QUrl programUrl(QString::fromStdString(info.downloadUrl));
    QUrl signatureUrl = programUrl;
    // Only the path is extended, so a query stays in place: "/p/tool?x=1" becomes
    // "/p/tool.sig?x=1".
    signatureUrl.setPath(programUrl.path() + QStringLiteral(".sig"));
    QDir().mkpath(QFileInfo(target).absolutePath());

    auto update = std::make_shared<Update>();
    update->plugin = p;
    update->target = target;
    // The download is staged in the target's own folder under another name, so the installed
    // program stays usable until the signature has been checked.
    update->staged = target + QStringLiteral(".new");
    update->signature = target + QStringLiteral(".sig");
    update->programId = mDownloads->downloadFile(programUrl, update->staged, QRequestThread::Get,
                                                 QString::fromStdString(info.fileMD5Checksum));
    update->signatureId = mDownloads->downloadFile(signatureUrl, update->signature);
    // Both files are needed, so if one download is refused the other is cancelled. Nothing has
    // been recorded or marked busy yet.
    if (update->programId <= 0 || update->signatureId <= 0)
    {
        if (update->programId > 0)
            mDownloads->cancel(update->programId);
        if (update->signatureId > 0)
            mDownloads->cancel(update->signatureId);
        WarningLog(<< "plug-in " << info.programName << ": cannot download " << info.downloadUrl);
        return;
    }
    // Both ids lead to the same record. A completion is matched only once these entries exist, so
    // the manager must not report an id before downloadFile has returned it.
    mDownloadsInFlight.insert(update->programId, update);
    mDownloadsInFlight.insert(update->signatureId, update);
    p->setBusy(true);
}

void QPluginController::onDownloadCompleted(int id, bool failed)
{
    // take() gives null for ids that this controller did not start, and for an id reported a
    // second time.
    std::shared_ptr<Update> update = mDownloadsInFlight.take(id);
    if (!update)
        return;
    if (id == update->programId)
        update->programDone = true;
    else
        update->signatureDone = true;
    // One failure marks the whole update, but finishUpdate still waits for the other download, so
    // that neither file is being written when it is removed.
    update->failed = update->failed || failed;
    if (update->programDone && update->signatureDone)
        finishUpdate(update);
}

void QPluginController::finishUpdate(const std::shared_ptr<Update>& update)
{
    VemvoxPlugin* p = update->plugin;
    bool ok = !update->failed;
    if (ok)
    {
        // A missing or malformed signature file yields an empty array here, and verifyFile then
        // returns false.
        const QByteArray signature = PluginSignature::parseSignature(readSmallFile(update->signature));
        ok = PluginSignature::verifyFile(update->staged, signature, mOptions.signingKey);
        if (!ok)
            WarningLog(<< "plug-in " << p->name().toStdString() << ": the download's signature does not verify");
    }
    QFile::remove(update->signature);
    if (ok)
    {
        // The staged file needs the execute right before it can be launched; only the owner gets
        // access.
        QFile::setPermissions(update->staged, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        replaceFile(update->target, update->staged, true);
        // Success is judged by the files themselves: the staged one must be gone and the target
        // present.
        ok = !QFileInfo::exists(update->staged) && QFileInfo::exists(update->target);
        if (!ok)
            WarningLog(<< "plug-in " << p->name().toStdString() << ": cannot install " << update->target.toStdString());
    }
    if (!ok)
    {
        QFile::remove(update->staged);
        p->setBusy(false);
        return;
    }
    p->setPath(update->target);
    // The plug-in has been busy since the download began, so both ways on must end that: directly
    // here, or through launch() and the end of the process.
    if (!p->isDue())
    {
        p->setBusy(false);
        return;
    }
    // launch() is called directly because startPlugin would ask isDue() again, and an answer that
    // involves chance could differ the second time.
    launch(p, false);
}

void QPluginController::startAll()
{
    for (auto& [name, p] : mPlugins)
        if (!p->busy())
            startPlugin(p.get(), false);
}

long QPluginController::startPlugin(VemvoxPlugin* p, bool reportOutput)
{
    // busy() is not consulted here; startAll does that before calling, and other callers have to
    // as well.
    if (!p || !p->isDue())
        return -1;
    p->setBusy(true);
    return launch(p, reportOutput);
}

long QPluginController::launch(VemvoxPlugin* p, bool reportOutput)
{
    const long id = mProcesses ? mProcesses->launch(p->path(), p->arguments(), reportOutput, true, kLaunchCheckMs) : -1;
    // A failed start clears the flag but does not call onFinished(), so no run is recorded.
    if (id < 0)
    {
        WarningLog(<< "plug-in " << p->name().toStdString() << ": cannot start " << p->path().toStdString());
        p->setBusy(false);
        return -1;
    }
    mRunning.insert(id, p);
    return id;
}

void QPluginController::onProcessTerminated(long id, int status)
{
    Q_UNUSED(status);
    // Processes that are not plug-ins of this controller give null, as does a second notice for
    // the same id. The exit status plays no part: a failed run counts as finished too.
    VemvoxPlugin* p = mRunning.take(id);
    if (!p)
        return;
    p->onFinished();
    p->setBusy(false);
}

void QPluginController::onProcessTerminated(long id, int status, const QString& output)
{
    Q_UNUSED(output);
    onProcessTerminated(id, status);
}
