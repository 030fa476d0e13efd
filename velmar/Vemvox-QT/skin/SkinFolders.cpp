#include "velmar/Vemvox-QT/skin/SkinFolders.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/shell/DataFolders.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>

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

QIcon programIcon(const QString& folder)
{
    // The theme's copies: beside the data in a build tree, one level up
    // (share/icons beside share/vemvox) when installed.
    QStringList roots;
    const QStringList bases = folder.isEmpty() ? skinSearchFolders() : QStringList{folder + QLatin1Char('/')};
    for (const QString& base : bases)
        roots << base + QStringLiteral("icons/hicolor/") << base + QStringLiteral("../icons/hicolor/");
    QIcon icon;
    for (const QString& root : roots)
    {
        const QDir theme(root);
        if (!theme.exists())
            continue;
        for (const QString& size : theme.entryList({QStringLiteral("*x*")}, QDir::Dirs))
        {
            const QString file = theme.filePath(size + QStringLiteral("/apps/vemvox.png"));
            if (QFileInfo::exists(file))
                icon.addFile(file);
        }
        if (!icon.isNull())
            return icon;
    }
    return QIcon::fromTheme(QStringLiteral("vemvox"));
}
