/*
 * Checks how driveKindOf classifies the drive behind a path. The fixture builds a small machine in
 * a fresh temporary folder, with a mount table and a sys tree tied together by device numbers, and
 * its helper passes both locations to the classifier in place of the real ones. The last test goes
 * without the fixture and asks the machine it runs on.
 */
#include "platform/desktop/DriveKind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using vx::platform::DriveKind;
using vx::platform::driveKindOf;

namespace {

// A made-up machine: a mount table and the piece of /sys the classifier reads.
class DriveKindTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array.
        char pattern[] = "/tmp/vx-drive-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mRoot = pattern;
        // The third field of a row, such as 8:17, is the name addDisk gives the link under
        // sys/dev/block, so both must agree. The temporary stream closes at the end of the
        // statement, which puts the table on disk before a test reads it.
        std::ofstream(mRoot / "mountinfo")
            << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
               "30 22 8:17 / /media/stick rw,nosuid shared:5 - vfat /dev/sdb1 rw\n"
               "31 22 8:33 / /media/usbdisk rw - ext4 /dev/sdc1 rw\n"
               "32 22 0:50 / /net/home rw - nfs4 server:/home rw\n"
               "33 22 0:30 / /tmp rw - tmpfs tmpfs rw\n"
               "34 22 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
               "35 22 8:49 / /media/my\\040disk rw - ext4 /dev/sdd1 rw\n"
               "36 22 0:60 / /var/lib/containers rw - overlay overlay rw\n"
               "37 30 8:1 / /media/stick/bound rw - ext4 /dev/sda1 rw\n";
        addDisk("8:1", "devices/pci0000:00/0000:00:17.0/ata1/host0/block/sda", "sda1", "0");
        addDisk("8:17", "devices/pci0000:00/0000:00:14.0/usb1/1-1/host6/block/sdb", "sdb1", "1");
        // Flagged 0 like sdd below; only the usb2 part of its path sets it apart.
        addDisk("8:33", "devices/pci0000:00/0000:00:14.0/usb2/2-1/host7/block/sdc", "sdc1", "0");
        addDisk("8:49", "devices/pci0000:00/0000:00:17.0/ata2/host1/block/sdd", "sdd1", "0");
    }
    void TearDown() override { fs::remove_all(mRoot); }

    void addDisk(const std::string& numbers, const std::string& diskPath, const std::string& part,
                 const std::string& removable)
    {
        const fs::path disk = mRoot / "sys" / diskPath;
        fs::create_directories(disk / part);
        std::ofstream(disk / "removable") << removable << "\n";
        fs::create_directories(mRoot / "sys/dev/block");
        // The link is relative to sys/dev/block, so two steps up reach sys: 8:17 leads to the sdb1
        // folder, whose parent sdb holds the removable flag. diskPath must not start with a slash,
        // or joining would drop the steps up.
        fs::create_symlink(fs::path("../../") / diskPath / part, mRoot / "sys/dev/block" / numbers);
    }

    DriveKind kindOf(const std::string& path)
    {
        return driveKindOf(path, (mRoot / "mountinfo").string(), (mRoot / "sys").string());
    }

    fs::path mRoot;
};

TEST_F(DriveKindTest, ClassifiesEachKindOfMount)
{
    const struct
    {
        const char* path;
        DriveKind kind;
    } cases[] = {
        {"/usr/bin", DriveKind::Fixed},
        {"/media/stick/vemvox", DriveKind::Removable},     // disk flagged removable
        {"/media/usbdisk/apps/vemvox", DriveKind::Removable}, // USB disk without the flag
        {"/media/stickers", DriveKind::Fixed},             // a prefix of a mount point is not under it
        {"/net/home/alice", DriveKind::Remote},
        {"/tmp/x", DriveKind::RamDisk},
        {"/media/cd/vemvox", DriveKind::CdRom},
        {"/media/my disk/vemvox", DriveKind::Fixed},      // escaped blank in the mount point
        {"/var/lib/containers/app", DriveKind::Fixed},     // overlay file systems
        {"/media/stick/bound/x", DriveKind::Fixed},        // the innermost mount wins
    };
    for (const auto& c : cases)
        EXPECT_EQ(kindOf(c.path), c.kind) << c.path;
}

TEST_F(DriveKindTest, MissingTablesGiveUnknownOrFixed)
{
    EXPECT_EQ(driveKindOf("/usr", (mRoot / "nothing").string(), (mRoot / "sys").string()),
              DriveKind::Unknown);
    // A block device the /sys tree does not know is taken as part of the machine.
    EXPECT_EQ(driveKindOf("/usr", (mRoot / "mountinfo").string(), (mRoot / "nosys").string()),
              DriveKind::Fixed);
}

TEST(DriveKind, RealMachineAnswersForTheCurrentFolder)
{
    // The answer depends on where the tests run, so just Unknown is ruled out.
    const DriveKind kind = driveKindOf(fs::current_path().string());
    EXPECT_NE(kind, DriveKind::Unknown);
}

} // namespace
