#include "velmar/Vemvox-QT/skin/SkinFolders.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/shell/DataFolders.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QFileInfo>

#define VX_SUBSYSTEM ::vx::Log::GUI

QStringList skinSearchFolders()
{
    return programDataFolders();
}

QString findResourceFile(const QString& relativePath)
{
    return findProgramDataFile(relativePath);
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
