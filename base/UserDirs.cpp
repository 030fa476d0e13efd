/*
 * Finds a user's base folder from the environment, with the password database and then /tmp to
 * fall back on, and makes folder paths one level at a time.
 */
#include "base/UserDirs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx
{

std::string xdgBaseDir(const char* variable, const char* underHome)
{
    const char* value = std::getenv(variable);
    if (value && *value == '/')
        return value;
    const char* home = std::getenv("HOME");
    if (!home || !*home)
    {
        struct passwd* pw = ::getpwuid(::getuid());
        home = pw && pw->pw_dir ? pw->pw_dir : "/tmp";
    }
    return std::string(home) + "/" + underHome;
}

bool makePrivateDirs(const std::string& dir, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    if (dir.empty())
        return fail("no folder given");
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos)
    {
        // Searching from pos + 1 passes over a leading slash, so "/a/b" is tried as "/a" and then
        // "/a/b", parents first.
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty())
            continue;
        struct stat st{};
        if (::stat(partial.c_str(), &st) == 0)
        {
            if (!S_ISDIR(st.st_mode))
                return fail(partial + " is not a folder");
            continue;
        }
        // EEXIST counts as success, since another process may make the folder between the stat and
        // the mkdir.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("cannot make " + partial + ": " + std::strerror(errno));
    }
    return true;
}

} // namespace vx
