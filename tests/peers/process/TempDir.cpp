/*
 * Makes a uniquely named folder with mkdtemp on construction and removes it with its contents on
 * destruction.
 */
#include "tests/peers/process/TempDir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <stdlib.h>

namespace vxtest {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vemvox-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder: " + std::string(std::strerror(errno)));
    mPath = pattern;
}

TempDir::~TempDir()
{
    // With an error_code a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
}

} // namespace vxtest
