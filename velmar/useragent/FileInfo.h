#pragma once

#include <cstdint>
#include <string>

namespace Velmar {

// One file of a transfer, passed by value between the user interface, the
// client core and the user agent.
class FileInfo
{
public:
    FileInfo() = default;
    FileInfo(std::string name_, std::string path_, std::int64_t size_)
        : name(std::move(name_)), path(std::move(path_)), size(size_)
    {
    }
    FileInfo(const FileInfo&) = default;
    FileInfo& operator=(const FileInfo&) = default;
    virtual ~FileInfo() = default;

    void reset() { *this = FileInfo(); }

    std::string name;     // file name without folder (UTF-8)
    std::string path;     // full local path of the file sent or received
    std::string saveName; // file name chosen by the receiving user
    std::string savePath; // full path chosen by the receiving user
    std::int64_t size = 0; // bytes; files may exceed 2 GiB
};

// A file name a peer offered, reduced to a plain base name that is safe to
// build a path from: no folders, no control characters, never "." or "..".
// The agent keys the offers it receives by it, and so does the client core.
std::string safeFileName(const std::string& offered);

} // namespace Velmar
