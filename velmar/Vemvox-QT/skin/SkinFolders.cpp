#include "velmar/Vemvox-QT/skin/SkinFolders.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString withSlash(const QString& path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

bool staysInside(const QString& relativePath)
{
    if (relativePath.isEmpty() || QDir::isAbsolutePath(relativePath)
        || relativePath.startsWith(QLatin1Char('/')) || relativePath.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral("..")) && !parts.contains(QString());
}

} // namespace

QStringList skinSearchFolders()
{
    const QString programDir = withSlash(QCoreApplication::applicationDirPath());
    if (programDriveType() == DriveRemovable)
        return {programDir};
    QStringList folders;
    const QString relative = QDir::cleanPath(programDir + QStringLiteral(VEMVOX_DATA_FROM_BIN));
    folders << withSlash(relative);
    const QString configured = withSlash(QStringLiteral(VEMVOX_SKIN_DATA_DIR));
    if (!folders.contains(configured))
        folders << configured;
    if (!folders.contains(programDir))
        folders << programDir;
    return folders;
}

QString findResourceFile(const QString& relativePath)
{
    if (!staysInside(relativePath))
        return QString();
    for (const QString& folder : skinSearchFolders())
    {
        const QString candidate = folder + relativePath;
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return QString();
}

std::unique_ptr<QResourceManager> loadResourceArchive(const QString& relativePath,
                                                      const QString& xmlMember)
{
    const QString path = findResourceFile(relativePath);
    if (path.isEmpty())
        ErrLog(<< "Resource archive " << relativePath.toStdString() << " not found in "
               << skinSearchFolders().join(QStringLiteral(", ")).toStdString());
    // An empty path gives an empty manager.
    return std::make_unique<QResourceManager>(path, xmlMember);
}

std::unique_ptr<QResourceManager> loadWindowSkin(const QString& skinFile)
{
    const QString defaultArchive = QString::fromLatin1(vxskin::kWindowSkinArchive);
    if (!skinFile.isEmpty() && !skinFile.contains(QLatin1Char('/')))
    {
        const QString relative = QStringLiteral("skins/") + skinFile;
        if (relative.compare(defaultArchive, Qt::CaseInsensitive) != 0)
        {
            const QString path = findResourceFile(relative);
            if (!path.isEmpty())
            {
                auto skin = std::make_unique<QResourceManager>(
                    path, QFileInfo(skinFile).completeBaseName() + QStringLiteral(".xml"));
                if (skin->isLoaded())
                    return skin;
                ErrLog(<< "Skin " << skinFile.toStdString() << " unusable, using the default skin");
            }
        }
    }
    return loadResourceArchive(defaultArchive, QString::fromLatin1(vxskin::kWindowSkinXml));
}

std::unique_ptr<QResourceManager> loadAppResources()
{
    return loadResourceArchive(QString::fromLatin1(vxskin::kAppResArchive),
                               QString::fromLatin1(vxskin::kAppResXml));
}
