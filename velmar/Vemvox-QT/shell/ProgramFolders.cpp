/*
 * Decides where the program keeps its data and makes those folders. programDriveType picks the
 * resolver: home-based folders, or one folder beside the program for a removable drive.
 * createProfileFolders asks the resolver through specialFolder and stores the results in
 * file-level strings. The path getters at the end just join those strings, so they give useful
 * paths only after createProfileFolders has run, and the account paths only after it was given an
 * account.
 */
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"

#include "base/Log.h"
#include "platform/desktop/DriveKind.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdlib>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString gAccountFolderName;
QString gUserAppDir;
QString gUserLocalSettingDir;
QString gSysDir;
QString gAllUserAppDir;
int gDriveType = DriveUnknown;

// An empty path becomes "/", so the result is never empty and names can be appended directly.
QString withSlash(QString path)
{
    if (path.isEmpty())
        return QStringLiteral("/");
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

QString homeFolder()
{
    return QDir::homePath();
}

QString xdgStateHome()
{
    // Relative values are ignored, as the XDG rules demand; otherwise the folder would depend on
    // the current directory.
    const QByteArray env = qgetenv("XDG_STATE_HOME");
    if (!env.isEmpty() && env.startsWith('/'))
        return QString::fromLocal8Bit(env);
    return homeFolder() + QStringLiteral("/.local/state");
}

void ensureLogged(const QString& path, const char* message)
{
    if (!ensureDirectory(path))
        WarningLog(<< message << " (" << path.toStdString() << ")");
}

} // namespace

QString UFixedDeviceFolders::folder(int id) const
{
    QString path;
    switch (id)
    {
    case FolderAppData:
    case FolderCommonAppData:
        // The generic location carries no organisation or application name; createProfileFolders
        // adds "Vemvox/" itself. Both ids give the same folder here, so the per-user and the
        // all-user program folder coincide.
        path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        break;
    case FolderLocalAppData:
        path = xdgStateHome();
        break;
    case FolderSystem:
        path = homeFolder() + QStringLiteral("/.local/lib");
        break;
    default:
        break;
    }
    // Looking a folder up also creates it, with any missing parents. An id not listed above leaves
    // the path empty and creates nothing.
    if (!path.isEmpty())
        QDir().mkpath(path);
    return withSlash(path);
}

QString URemovableDeviceFolders::folder(int /*id*/) const
{
    return portableDataFolder();
}

// Needs the application object to exist, since applicationDirPath depends on it.
QString programFolder()
{
    return withSlash(QCoreApplication::applicationDirPath());
}

QString portableDataFolder()
{
    return portableDataFolderFor(programFolder());
}

QString portableDataFolderFor(const QString& programDir)
{
    const QString own = withSlash(programDir);
    // For "/media/usb" this gives "/media/usb/VemvoxData/". Once that folder exists it wins, even
    // if an old tree lies beside it.
    const QString data = own + QLatin1String(kPortableDataFolder) + QLatin1Char('/');
    // Earlier versions kept the folder tree ("Vemvox/" ...) right beside the
    // program. Where that tree exists - a drive that tells "Vemvox" from the
    // executable "vemvox" - it stays in use. On FAT the name finds the
    // executable, which is no folder, so such a drive gets the new layout.
    if (!QFileInfo::exists(data) && QFileInfo(own + QStringLiteral("Vemvox")).isDir())
        return own;
    if (!QFileInfo(data).isDir() && !ensureDirectory(data))
        WarningLog(<< "Cannot create the program's data folder " << data.toStdString());
    // The path is returned even when the folder could not be made; the failure is just logged.
    return data;
}

// Tries the environment variable first, then the marker beside the program, then the platform's
// own answer. Values of the variable other than "1" and "0" count as not set. An unknown answer
// equals the "not asked yet" value, which is why it is asked again.
int programDriveType()
{
    if (gDriveType != DriveUnknown)
        return gDriveType;
    const QByteArray forced = qgetenv("VEMVOX_PORTABLE");
    const QString programDir = QCoreApplication::applicationDirPath();
    if (forced == "1")
        gDriveType = DriveRemovable;
    else if (forced == "0")
        gDriveType = DriveFixed;
    else if (QFileInfo::exists(programDir + QStringLiteral("/portable")))
        gDriveType = DriveRemovable;
    else
        gDriveType = static_cast<int>(vx::platform::driveKindOf(programDir.toStdString()));
    return gDriveType;
}

void resetProgramDriveTypeForTesting()
{
    gDriveType = DriveUnknown;
}

std::unique_ptr<UDeviceFolders> createDeviceFolders()
{
    // Just the removable kind selects the folder beside the program; remote, optical and unknown
    // drives use the home folders.
    if (programDriveType() == DriveRemovable)
        return std::make_unique<URemovableDeviceFolders>();
    return std::make_unique<UFixedDeviceFolders>();
}

QString specialFolder(int id)
{
    return createDeviceFolders()->folder(id);
}

QString systemFolder()
{
    return specialFolder(FolderSystem);
}

QString commonAppDataFolder()
{
    return specialFolder(FolderCommonAppData);
}

QString localAppDataFolder()
{
    return specialFolder(FolderLocalAppData);
}

QString appDataFolder()
{
    return specialFolder(FolderAppData);
}

QString safeFolderName(const QString& account)
{
    QString out;
    out.reserve(account.size());
    for (const QChar c : account)
    {
        switch (c.unicode())
        {
        // Escaping the percent sign itself keeps different accounts apart: "a/b" becomes "a%2Fb",
        // while an account really called "a%2Fb" becomes "a%252Fb".
        case '%':
            out += QLatin1String("%25");
            break;
        case '/':
            out += QLatin1String("%2F");
            break;
        case '\\':
            out += QLatin1String("%5C");
            break;
        case 0:
            out += QLatin1String("%00");
            break;
        default:
            out += c;
        }
    }
    if (out == QLatin1String("."))
        return QStringLiteral("%2E");
    if (out == QLatin1String(".."))
        return QStringLiteral("%2E%2E");
    return out;
}

bool createProfileFolders(const QString& account)
{
    // Each base path is tested on its own because clearProfileFolderPaths empties just the two
    // per-user ones. A path is stored before its folder is tried, so it stays in use even if
    // creation fails.
    if (gUserAppDir.isEmpty())
    {
        gUserAppDir = appDataFolder() + QStringLiteral("Vemvox/");
        ensureLogged(gUserAppDir, "Fail to create Vemvox Folder under App Profile Folder");
    }
    if (gUserLocalSettingDir.isEmpty())
    {
        gUserLocalSettingDir = localAppDataFolder() + QStringLiteral("Vemvox/");
        ensureLogged(gUserLocalSettingDir, "Fail to create Vemvox Folder under Local Data Folder");
    }
    if (gSysDir.isEmpty())
    {
        gSysDir = systemFolder();
        ensureLogged(gSysDir, "System Folder not exists and cannot be created! Bad!");
    }
    if (gAllUserAppDir.isEmpty())
    {
        gAllUserAppDir = commonAppDataFolder() + QStringLiteral("Vemvox/");
        ensureLogged(gAllUserAppDir,
                     "Fail to create Vemvox Folder under common user app data folder");
    }
    if (!account.isEmpty())
    {
        // Must be set before the calls below, as their getters build on this name. A call without
        // an account leaves the earlier name in place.
        gAccountFolderName = safeFolderName(account);
        ensureLogged(accountProfileFolder(), "Fail to create Account Folder under App Profile Folder");
        ensureLogged(gUserLocalSettingDir + gAccountFolderName + QLatin1Char('/'),
                     "Fail to create Account Folder under Local Data Folder");
        ensureLogged(imLogFolder(), "Fail to create IM Log Folder");
        ensureLogged(cacheFolder(), "Fail to create Cache Folder");
        ensureLogged(profileFolder(), "Fail to create Profile Folder");
    }
    ensureLogged(apcFolder(), "Fail to create APC folder");
    ensureLogged(pluginFolder(), "Fail to create plugin Folder");
    return true;
}

void clearProfileFolderPaths()
{
    // The system and all-user folders stay, since they do not depend on the account. Until
    // createProfileFolders runs again, the per-user getters return paths without their base, such
    // as "/Cache/".
    gAccountFolderName = QString();
    gUserAppDir = QString();
    gUserLocalSettingDir = QString();
}

void resetInstallationFoldersForTesting()
{
    // A changed drive type also needs resetProgramDriveTypeForTesting, and the per-user paths
    // clearProfileFolderPaths, before new folders are computed.
    gSysDir = QString();
    gAllUserAppDir = QString();
}

QString userAppDir() { return gUserAppDir; }
QString userLocalSettingDir() { return gUserLocalSettingDir; }
QString sysDir() { return gSysDir; }
QString allUserAppDir() { return gAllUserAppDir; }
QString accountFolderName() { return gAccountFolderName; }

QString accountProfileFolder()
{
    // For account "user1" this ends in "Vemvox/user1/". On a removable drive both per-user bases
    // are the same, so this is then also the folder of imLogFolder; "Cache" and "Profile" stay
    // separate below it.
    return gUserAppDir + gAccountFolderName + QLatin1Char('/');
}

QString imLogFolder()
{
    return gUserLocalSettingDir + gAccountFolderName + QLatin1Char('/');
}

QString cacheFolder()
{
    return gUserLocalSettingDir + gAccountFolderName + QStringLiteral("/Cache/");
}

QString profileFolder()
{
    return gUserAppDir + gAccountFolderName + QStringLiteral("/Profile/");
}

QString apcFolder()
{
    return gUserAppDir + QStringLiteral("APC/");
}

QString pluginFolder()
{
    return gAllUserAppDir + QStringLiteral("plugin/");
}
