/*
 * Resolves relative names of program data to full paths. Each lookup first vets the name, then
 * tries the folders of programDataFolders() in order and returns the first match. The list is
 * rebuilt on every call, so nothing is cached between lookups.
 */
#include "velmar/Vemvox-QT/shell/DataFolders.h"

#include "velmar/Vemvox-QT/shell/ProgramFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

QString withSlash(const QString& path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// Compares whole parts, so "a..b" passes while "a/../b", "a//b" and "a/" are refused.
bool staysInside(const QString& relativePath)
{
    if (relativePath.isEmpty() || QDir::isAbsolutePath(relativePath) || relativePath.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral("..")) && !parts.contains(QString());
}

} // namespace

QStringList programDataFolders()
{
    const QString programDir = withSlash(QCoreApplication::applicationDirPath());
    // Returning here keeps a portable copy from picking up data installed on the host machine.
    if (programDriveType() == DriveRemovable)
        return {programDir};
    QStringList folders;
    folders << withSlash(QDir::cleanPath(programDir + QStringLiteral(VEMVOX_DATA_FROM_BIN)));
    const QString configured = withSlash(QStringLiteral(VEMVOX_DATA_DIR));
    // Duplicates are found by comparing text, which is why every entry gets its closing slash
    // first.
    if (!folders.contains(configured))
        folders << configured;
    if (!folders.contains(programDir))
        folders << programDir;
    return folders;
}

namespace {

QString find(const QString& relativePath, bool filesOnly)
{
    if (!staysInside(relativePath))
        return QString();
    for (const QString& folder : programDataFolders())
    {
        const QString candidate = folder + relativePath;
        const QFileInfo info(candidate);
        if (filesOnly ? info.isFile() : info.exists())
            return candidate;
    }
    return QString();
}

} // namespace

QString findProgramData(const QString& relativePath)
{
    return find(relativePath, false);
}

QString findProgramDataFile(const QString& relativePath)
{
    return find(relativePath, true);
}

QString translationFolder()
{
    const QString found = findProgramData(QStringLiteral("locale"));
    if (!found.isEmpty() && QFileInfo(found).isDir())
        return withSlash(found);
    // This fallback is returned without checking that it exists.
    return withSlash(QCoreApplication::applicationDirPath()) + QStringLiteral("locale/");
}
