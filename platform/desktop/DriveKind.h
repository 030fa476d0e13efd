#pragma once

#include <string>

namespace vx::platform {

// What kind of storage a path lies on. The numbers are the drive-type codes the
// rest of the program stores and compares (2 = removable, 3 = fixed ...).
enum class DriveKind : int
{
    Unknown = 0,
    NoRoot = 1,
    Removable = 2,
    Fixed = 3,
    Remote = 4,
    CdRom = 5,
    RamDisk = 6
};

// Finds the mount that holds `path` (the longest mount point above it in
// `mountInfo`, the kernel's mountinfo table) and classifies it: network file
// systems are Remote, tmpfs/ramfs RamDisk, optical media CdRom; a block device is
// Removable when the kernel flags the disk removable or it hangs off a USB bus,
// else Fixed. Unknown when the path or its mount cannot be found.
// The two other arguments let tests supply their own tables.
DriveKind driveKindOf(const std::string& path,
                      const std::string& mountInfo = "/proc/self/mountinfo",
                      const std::string& sysRoot = "/sys");

} // namespace vx::platform
