/*
 * Checks where the program puts its folders, for a fixed installation and for a removable drive.
 * The fixture points HOME and the XDG variables at a temporary home, so expected paths can be
 * built from it and the user's real folders stay untouched. Because computed folders are kept
 * between calls, the fixture clears them around each test, and tests that change a variable reset
 * the state concerned before they look again. The layout tests need no fixture: they hand a
 * folder, or a mounted FAT volume, straight to portableDataFolderFor().
 */
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include "FatImage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Each test gets a fresh home with its own XDG folders.
class ProgramFoldersTest : public ::testing::Test
{
protected:
    // Saves the environment, redirects it, then drops remembered values, in that order, so that
    // nothing computed from the old variables reaches the test. A null entry in mSaved marks a
    // variable that was not set; TearDown then removes it again instead of leaving it empty. The
    // names array must keep the same order in both methods, since mSaved is matched to it by
    // index.
    void SetUp() override
    {
        ASSERT_TRUE(mHome.isValid());
        const char* names[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "VEMVOX_PORTABLE"};
        for (int i = 0; i < 4; ++i)
            mSaved[i] = qEnvironmentVariableIsSet(names[i]) ? qgetenv(names[i]) : QByteArray();
        qputenv("HOME", mHome.path().toUtf8());
        qputenv("XDG_DATA_HOME", (mHome.path() + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_STATE_HOME", (mHome.path() + QStringLiteral("/state")).toUtf8());
        qputenv("VEMVOX_PORTABLE", "0");
        resetProgramDriveTypeForTesting();
        clearAll();
    }
    void TearDown() override
    {
        clearAll();
        const char* names[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "VEMVOX_PORTABLE"};
        for (int i = 0; i < 4; ++i)
        {
            if (mSaved[i].isNull())
                qunsetenv(names[i]);
            else
                qputenv(names[i], mSaved[i]);
        }
        resetProgramDriveTypeForTesting();
    }
    static void clearAll()
    {
        clearProfileFolderPaths();
        resetInstallationFoldersForTesting();
    }
    QString home(const char* rel) const { return mHome.path() + QLatin1Char('/') + QLatin1String(rel); }
    // In Qt's permission flags the two low hex digits are group and others, so the mask 0x0077
    // demands that neither has any right: 0x7700 passes, 0x7750 does not.
    static bool isPrivateDir(const QString& path)
    {
        const QFileInfo info(path);
        return info.isDir() && (info.permissions() & 0x0077) == 0;
    }

    QTemporaryDir mHome;
    QByteArray mSaved[4];
};

// With XDG_DATA_HOME at <home>/data, the per-user and the all-users data folders are the same
// path, while settings go below XDG_STATE_HOME and the system folder follows HOME. Paths end in
// '/', which callers rely on when they append a name.
TEST_F(ProgramFoldersTest, InstallationFoldersWithoutAnAccount)
{
    ASSERT_TRUE(createProfileFolders());
    EXPECT_EQ(userAppDir(), home("data/Vemvox/"));
    EXPECT_EQ(userLocalSettingDir(), home("state/Vemvox/"));
    EXPECT_EQ(allUserAppDir(), home("data/Vemvox/"));
    EXPECT_EQ(sysDir(), home(".local/lib/"));
    EXPECT_TRUE(isPrivateDir(userAppDir()));
    EXPECT_TRUE(isPrivateDir(userLocalSettingDir()));
    EXPECT_TRUE(isPrivateDir(apcFolder()));
    EXPECT_TRUE(isPrivateDir(pluginFolder()));
    EXPECT_EQ(apcFolder(), home("data/Vemvox/APC/"));
    EXPECT_EQ(pluginFolder(), home("data/Vemvox/plugin/"));
    // Only the installation folders, APC and plugin exist.
    EXPECT_EQ(QDir(userAppDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              QStringList({QStringLiteral("APC"), QStringLiteral("plugin")}));
    EXPECT_TRUE(QDir(userLocalSettingDir()).isEmpty());
}

// Profile data lies below the data folder, logs and cache below the state folder. The second call
// switches to another account without clearing first, and the paths must follow it.
TEST_F(ProgramFoldersTest, AccountFoldersFollowTheAccount)
{
    ASSERT_TRUE(createProfileFolders(QStringLiteral("alice@example.com")));
    EXPECT_EQ(accountProfileFolder(), home("data/Vemvox/alice@example.com/"));
    EXPECT_EQ(imLogFolder(), home("state/Vemvox/alice@example.com/"));
    EXPECT_EQ(cacheFolder(), home("state/Vemvox/alice@example.com/Cache/"));
    EXPECT_EQ(profileFolder(), home("data/Vemvox/alice@example.com/Profile/"));
    for (const QString& dir : {accountProfileFolder(), imLogFolder(), cacheFolder(), profileFolder()})
        EXPECT_TRUE(isPrivateDir(dir)) << dir.toStdString();

    createProfileFolders(QStringLiteral("bob"));
    EXPECT_EQ(accountFolderName(), QStringLiteral("bob"));
    EXPECT_EQ(cacheFolder(), home("state/Vemvox/bob/Cache/"));
}

// Separators and '%' are encoded; dots are encoded when they make up the whole name, so ".."
// becomes "%2E%2E" but "../../etc" keeps its dots. Encoding '%' keeps names apart: "../" gives
// "..%2F", and an account really called "..%2F" gives "..%252F" instead of the same folder.
TEST_F(ProgramFoldersTest, AccountNamesCannotLeaveTheirFolder)
{
    const struct
    {
        const char* account;
        const char* folder;
    } cases[] = {
        {"alice@example.com", "alice@example.com"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"../../etc", "..%2F..%2Fetc"},
        {"a\\b", "a%5Cb"},
        {"100%", "100%25"},
        {"..%2F", "..%252F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safeFolderName(QString::fromUtf8(c.account)), QString::fromUtf8(c.folder)) << c.account;

    ASSERT_TRUE(createProfileFolders(QStringLiteral("../../escape")));
    // Taken literally, data/Vemvox/../../escape would climb two levels and end at <home>/escape,
    // which is why that path is the one checked.
    EXPECT_FALSE(QFileInfo::exists(home("escape")));
    EXPECT_TRUE(QFileInfo(accountProfileFolder()).isDir());
    EXPECT_TRUE(accountProfileFolder().startsWith(userAppDir()));
}

// Shows two lifetimes. A repeated createProfileFolders() ignores the changed variable, since the
// paths are already set. clearProfileFolderPaths() empties the per-user paths and the account
// name, but leaves the installation ones standing.
TEST_F(ProgramFoldersTest, InstallationFoldersAreComputedOnce)
{
    createProfileFolders();
    const QString sys = sysDir(), all = allUserAppDir(), user = userAppDir();
    qputenv("XDG_DATA_HOME", (mHome.path() + QStringLiteral("/other")).toUtf8());
    createProfileFolders();
    EXPECT_EQ(userAppDir(), user);
    clearProfileFolderPaths();
    EXPECT_TRUE(userAppDir().isEmpty());
    EXPECT_TRUE(accountFolderName().isEmpty());
    EXPECT_EQ(sysDir(), sys);
    createProfileFolders();
    EXPECT_EQ(userAppDir(), home("other/Vemvox/")); // per-user folders computed again
    EXPECT_EQ(allUserAppDir(), all);                // installation folders kept
}

// The variable is set before each reset, so that the next query sees the new value. With "1" the
// four special folders collapse into one beside the program; with "0" they go back to the XDG
// locations.
TEST_F(ProgramFoldersTest, RemovableDriveKeepsEverythingBesideTheProgram)
{
    qputenv("VEMVOX_PORTABLE", "1");
    resetProgramDriveTypeForTesting();
    EXPECT_EQ(programDriveType(), DriveRemovable);
    const QString own = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    EXPECT_EQ(programFolder(), own);
    for (int id : {FolderAppData, FolderLocalAppData, FolderCommonAppData, FolderSystem})
        EXPECT_EQ(specialFolder(id), portableDataFolder());
    EXPECT_TRUE(portableDataFolder().startsWith(own));

    qputenv("VEMVOX_PORTABLE", "0");
    resetProgramDriveTypeForTesting();
    EXPECT_EQ(programDriveType(), DriveFixed);
    EXPECT_EQ(appDataFolder(), home("data/"));
    EXPECT_EQ(localAppDataFolder(), home("state/"));
}

// Which data folder a program on a removable drive uses, by what lies beside it.
TEST(PortableLayout, DataFolderBesideTheProgram)
{
    struct Case
    {
        const char* name;
        bool oldTree;      // a "Vemvox/" folder of an earlier version
        bool executable;   // the program file "vemvox"
        bool newFolder;    // "VemvoxData/" already there
        bool keepsOldTree; // expected: the program's own folder stays in use
    };
    // An old tree stays in use when there is no new folder; once "VemvoxData" exists it wins, even
    // beside an old tree.
    const Case cases[] = {
        {"fresh drive", false, true, false, false},
        {"earlier version's tree", true, true, false, true},
        {"both layouts", true, true, true, false},
        {"data folder only", false, false, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString own = dir.path() + QLatin1Char('/');
        if (c.executable)
        {
            QFile exe(own + QStringLiteral("vemvox"));
            ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
        }
        if (c.oldTree)
        {
            ASSERT_TRUE(QDir().mkpath(own + QStringLiteral("Vemvox/APC")));
        }
        if (c.newFolder)
        {
            ASSERT_TRUE(QDir().mkpath(own + QStringLiteral("VemvoxData")));
        }
        const QString folder = portableDataFolderFor(dir.path());
        EXPECT_EQ(folder, c.keepsOldTree ? own : own + QStringLiteral("VemvoxData/"));
        // On the fresh drive nothing here has made "VemvoxData", so this also proves that the call
        // creates the folder it names.
        EXPECT_TRUE(QFileInfo(folder).isDir());
    }
}

// On FAT "Vemvox" and the executable "vemvox" are one name: the data folder
// must be another, and everything the program makes must be makeable there.
TEST(PortableLayout, FatDriveGetsItsFoldersBesideTheExecutable)
{
    FatImage stick;
    QString why;
    if (!stick.mount(why))
        GTEST_SKIP() << why.toStdString();
    const QString own = stick.path() + QLatin1Char('/');
    {
        QFile exe(own + QStringLiteral("vemvox"));
        ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
    }
    // Finding "Vemvox" when just "vemvox" was made shows that the volume ignores case. Without
    // that the rest would prove nothing about FAT.
    ASSERT_TRUE(QFileInfo::exists(own + QStringLiteral("Vemvox"))) << "not case-insensitive: " << stick.how().toStdString();
    const QString data = portableDataFolderFor(stick.path());
    EXPECT_EQ(data, own + QStringLiteral("VemvoxData/"));
    // Inside VemvoxData the name "Vemvox" is free, because the executable lies one level higher.
    // The last check makes sure that it is still a file afterwards.
    for (const char* sub : {"Vemvox", "Vemvox/APC", "Vemvox/plugin", "Vemvox/alice", "Vemvox/alice/Profile"})
        EXPECT_TRUE(ensureDirectory(data + QLatin1String(sub))) << sub;
    EXPECT_TRUE(QFileInfo(own + QStringLiteral("vemvox")).isFile());
}

} // namespace
