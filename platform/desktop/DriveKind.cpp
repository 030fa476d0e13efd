/*
 * Tells what kind of drive a path lies on by finding its mount in a mountinfo table and then
 * judging that mount. The file system type is tested first, then the device's major number, and
 * last the device's entry under the sysfs root. When the path or the mount cannot be determined
 * the answer is Unknown; once a mount is found, a failed device lookup gives Fixed.
 */
#include "platform/desktop/DriveKind.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace vx::platform {

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string unescapeOctal(const std::string& in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        // Only a backslash followed by three octal digits is decoded: "My\040Disk" becomes "My
        // Disk", since octal 040 is 32, a blank. Other backslashes are kept as they are.
        if (in[i] == '\\' && i + 3 < in.size())
        {
            const std::string digits = in.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos)
            {
                out.push_back(static_cast<char>(std::strtol(digits.c_str(), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

bool isUnder(const std::string& path, const std::string& mountPoint)
{
    if (mountPoint == "/")
        return true;
    if (path.compare(0, mountPoint.size(), mountPoint) != 0)
        return false;
    // The match must end at a path component, so /mnt/usb2 is not under /mnt/usb.
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

struct Mount
{
    std::string mountPoint;
    std::string devNumbers; // "major:minor"
    std::string fsType;
};

std::string readFirstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

DriveKind driveKindOf(const std::string& path, const std::string& mountInfo,
                      const std::string& sysRoot)
{
    std::error_code ec;
    // Mount points are compared as text, so symbolic links must be resolved first. The weak form
    // also accepts a path whose last parts do not exist yet.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec || resolved.empty())
        return DriveKind::Unknown;
    const std::string where = resolved.string();

    std::ifstream in(mountInfo);
    if (!in)
        return DriveKind::Unknown;

    // The longest mount point containing the path wins: for /mnt/usb/a, "/mnt/usb" with 8
    // characters beats "/" with 1.
    Mount best;
    bool found = false;
    std::string line;
    while (std::getline(in, line))
    {
        // id parent major:minor root mount-point options [optional...] - fstype source super
        std::istringstream fields(line);
        std::string id, parent, dev, root, mountPoint;
        if (!(fields >> id >> parent >> dev >> root >> mountPoint))
            continue;
        std::string token;
        // The number of optional fields varies, so the type is located by the lone "-" before it.
        while (fields >> token && token != "-")
        {
        }
        std::string fsType;
        fields >> fsType;
        mountPoint = unescapeOctal(mountPoint);
        if (!isUnder(where, mountPoint))
            continue;
        // Later lines over-mount earlier ones at the same point.
        if (!found || mountPoint.size() >= best.mountPoint.size())
        {
            best = Mount{mountPoint, dev, fsType};
            found = true;
        }
    }
    if (!found)
        return DriveKind::Unknown;

    static const std::set<std::string> remote = {"nfs", "nfs4", "cifs", "smb3", "smbfs",
                                                 "ncpfs", "afs", "ceph", "glusterfs",
                                                 "fuse.sshfs", "sshfs", "9p", "davfs",
                                                 "fuse.davfs2"};
    static const std::set<std::string> ram = {"tmpfs", "ramfs"};
    static const std::set<std::string> optical = {"iso9660", "udf"};
    // These tests come before the device numbers because network and memory file systems usually
    // have major 0, which would be taken as Fixed below.
    if (remote.count(best.fsType))
        return DriveKind::Remote;
    if (ram.count(best.fsType))
        return DriveKind::RamDisk;
    if (optical.count(best.fsType))
        return DriveKind::CdRom;

    const auto colon = best.devNumbers.find(':');
    const std::string major = best.devNumbers.substr(0, colon);
    if (major == "0" || colon == std::string::npos)
        return DriveKind::Fixed; // virtual or overlay file systems belong to the machine
    if (major == "11")
        return DriveKind::CdRom;

    // The entry is a link to the device's directory, and its resolved path is needed for both the
    // parent step and the "/usb" search.
    std::filesystem::path device =
        std::filesystem::canonical(std::filesystem::path(sysRoot) / "dev/block" / best.devNumbers, ec);
    if (ec)
        return DriveKind::Fixed;
    // A partition has no "removable" flag of its own; its disk is the parent.
    for (const auto& dir : {device, device.parent_path()})
    {
        // A missing file reads as an empty line and the loop moves on to the parent; a flag other
        // than "1" ends the search.
        const std::string flag = readFirstLine(dir / "removable");
        if (flag == "1")
            return DriveKind::Removable;
        if (!flag.empty())
            break;
    }
    // Catches USB disks that do not report themselves as removable, by the bus name in the
    // resolved device path.
    if (device.string().find("/usb") != std::string::npos)
        return DriveKind::Removable;
    return DriveKind::Fixed;
}

} // namespace vx::platform
