#pragma once

#include <string>

namespace vx
{

// The user's base folder of one XDG kind: the variable when it holds an
// absolute path (a relative one is to be ignored), else `underHome` below the
// home folder, taken from HOME or, when that is unset, from the password
// database. Nothing is created.
std::string xdgBaseDir(const char* variable, const char* underHome);

inline std::string xdgConfigHome() { return xdgBaseDir("XDG_CONFIG_HOME", ".config"); }
inline std::string xdgDataHome() { return xdgBaseDir("XDG_DATA_HOME", ".local/share"); }
inline std::string xdgStateHome() { return xdgBaseDir("XDG_STATE_HOME", ".local/state"); }

// Makes `dir` and the folders above it that are missing, each readable by the
// user only; folders that exist are left as they are. On failure `error`, when
// given, names the folder and the cause.
bool makePrivateDirs(const std::string& dir, std::string* error = nullptr);

} // namespace vx
