#pragma once

#include <QString>

#include <memory>

// The program's folders. The installation folders are computed once per process
// (createProfileFolders); the account folder follows the signed-in account.
// Paths use '/' and end with '/'.
//
// On Linux the special folders are the XDG ones: application data is the user's
// data folder (~/.local/share), local application data the user's state folder
// (~/.local/state), the per-machine data folder is the user's data folder as
// well (a program run by one user has no shared writable folder), and the
// system folder is ~/.local/lib. When the program runs from a removable drive
// every special folder is one folder beside the program (portableDataFolder), so
// its data travels with it.

enum SpecialFolder
{
    FolderAppData = 26,
    FolderLocalAppData = 28,
    FolderCommonAppData = 35,
    FolderSystem = 37
};

// Drive-type codes (2 = removable, 3 = fixed ...), see vx::platform::DriveKind.
enum DriveType
{
    DriveUnknown = 0,
    DriveNoRoot = 1,
    DriveRemovable = 2,
    DriveFixed = 3,
    DriveRemote = 4,
    DriveCdRom = 5,
    DriveRamDisk = 6
};

// Resolves special folders.
class UDeviceFolders
{
public:
    virtual ~UDeviceFolders() = default;
    virtual QString folder(int id) const = 0;
};

// The desktop's own folders.
class UFixedDeviceFolders : public UDeviceFolders
{
public:
    QString folder(int id) const override;
};

// Every special folder is the program's data folder on its drive.
class URemovableDeviceFolders : public UDeviceFolders
{
public:
    QString folder(int id) const override;
};

// The kind of drive the program lives on, asked once and kept (an unknown answer
// is asked again). VEMVOX_PORTABLE=1 in the environment, or a file named
// "portable" beside the program, forces removable; VEMVOX_PORTABLE=0 forces fixed.
int programDriveType();
// Forgets the cached drive type (tests).
void resetProgramDriveTypeForTesting();

// The folder the program lives in.
QString programFolder();
// The name of the data folder beside a program on a removable drive. It must
// differ from the executable's name in more than case: FAT, the usual file
// system of such drives, does not tell "Vemvox" from "vemvox".
inline constexpr const char* kPortableDataFolder = "VemvoxData";
// Where a program on a removable drive keeps its folders: "VemvoxData/" beside
// it (made when missing), or the program's own folder where an earlier version
// already keeps its "Vemvox/" tree there. The preference file and its key stay
// in the program's own folder in either layout.
QString portableDataFolder();
// The same for a program in `programDir`.
QString portableDataFolderFor(const QString& programDir);

std::unique_ptr<UDeviceFolders> createDeviceFolders();
QString specialFolder(int id);
QString systemFolder();
QString commonAppDataFolder();
QString localAppDataFolder();
QString appDataFolder();

// Makes the installation folders (first call only), the account's folders when
// an account is given, the APC folder and the plug-in folder. A folder that
// cannot be made is logged and skipped. The account text is made safe for a
// folder name first (see safeFolderName).
bool createProfileFolders(const QString& account = QString());
// Empties the account folder name and the two per-user folders.
void clearProfileFolderPaths();
// Forgets the installation folders too (tests).
void resetInstallationFoldersForTesting();

// An account id as one folder name: '%', '/', '\' and NUL are percent-escaped and
// "." or ".." spelled with escapes, so the name can never leave its parent.
QString safeFolderName(const QString& account);

QString userAppDir();
QString userLocalSettingDir();
QString sysDir();
QString allUserAppDir();
QString accountFolderName();

QString accountProfileFolder();
QString imLogFolder();
QString cacheFolder();
QString profileFolder();
QString apcFolder();
QString pluginFolder();
