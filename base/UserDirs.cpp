#include "base/UserDirs.h"

#include <cstdlib>
#include <pwd.h>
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

} // namespace vx
