#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

namespace vx {

// The program's logger. One process-wide sink (a file, standard error, or
// nothing), lines tagged with level, subsystem, thread and source location.
// Thread-safe: lines from different threads never interleave.
namespace Log {

enum Level
{
    None = -1,
    Crit = 0,
    Err,
    Warning,
    Info,
    Debug,
    Stack
};

enum Type
{
    Cout,
    Cerr,
    File,
    Nothing
};

// A named source of log lines ("Vemvox:SM" ...). Objects of this type must
// outlive every line logged through them; the predefined ones are static.
struct Subsystem
{
    const char* name;
};

extern const Subsystem UA;     // "Vemvox:UA": SIP user agent, media, tunnel users, service worker
extern const Subsystem GUI;    // "Vemvox:GUI": main window and other user-interface code
extern const Subsystem SM;     // "Vemvox:SM": state machines, GUI driver, preferences
extern const Subsystem TUNNEL; // "R7V:TUNNEL": the tunnel client
extern const Subsystem APP;    // "Vemvox": everything else

// Bytes above which an existing log file is moved aside when logging starts.
constexpr std::uint64_t kRollOverBytes = 500000;

// Starts logging to `type`. For File, `path` names the log file ("resip.log");
// a file above kRollOverBytes is first moved to the roll-over name ("resip2.log"
// beside it, replacing an older one). `maxLines` (0: no limit) makes the file
// roll over again whenever that many lines have been written to it.
// The file and any folder made for it are private to the user (0600/0700).
// Returns false, and logs to standard error instead, when the file cannot be opened.
bool initialize(Type type, Level level, const std::string& appName,
                const std::string& path = std::string(), std::uint64_t maxLines = 0);

// Stops writing and closes the file.
void shutdown();

void setLevel(Level level);
Level level();

// "NONE", "CRIT", "ERR"/"ERROR", "WARNING", "INFO", "DEBUG", "STACK" (any case);
// anything else gives Info.
Level toLevel(const std::string& text);
const char* levelName(Level level);

// Whether a line of this level would be written.
bool isLogging(Level level);

// The roll-over file for a log file path: "dir/resip.log" -> "dir/resip2.log".
std::string rollOverPath(const std::string& path);

// The per-user folder for logs and other state: $XDG_STATE_HOME/Vemvox, or
// ~/.local/state/Vemvox. Made (0700) when missing. Ends without '/'.
std::string userStateDir();

// Receives every line that passes the level check, before it is written. Return
// false to keep the line out of the sink. Used by tests and the crash reporter.
using ExternalLogger = std::function<bool(Level, const Subsystem&, const char* file, int line,
                                          const std::string& message)>;
void setExternalLogger(ExternalLogger logger);

// Sends the SIP stack's own log output into this logger under "Vemvox:UA".
void redirectSofiaLog();

// Writes one line. Prefer the macros below, which skip formatting when the
// level is off. A line repeated word for word from the same place more than
// ten times within a second is left out from then on; once the second has
// passed, one line says how many repeats were left out.
void write(Level level, const Subsystem& subsystem, const char* file, int line,
           const std::string& message);

} // namespace Log
} // namespace vx

#define VX_LOG(lvl, subsystem, args)                                                     \
    do                                                                                   \
    {                                                                                    \
        if (::vx::Log::isLogging(lvl))                                                   \
        {                                                                                \
            std::ostringstream vx_log_stream_;                                           \
            vx_log_stream_ args;                                                         \
            ::vx::Log::write(lvl, subsystem, __FILE__, __LINE__, vx_log_stream_.str());  \
        }                                                                                \
    } while (0)

// A source file defines VX_SUBSYSTEM (e.g. ::vx::Log::SM) and then writes
// InfoLog(<< "text " << value);
#define CritLog(args) VX_LOG(::vx::Log::Crit, VX_SUBSYSTEM, args)
#define ErrLog(args) VX_LOG(::vx::Log::Err, VX_SUBSYSTEM, args)
#define WarningLog(args) VX_LOG(::vx::Log::Warning, VX_SUBSYSTEM, args)
#define InfoLog(args) VX_LOG(::vx::Log::Info, VX_SUBSYSTEM, args)
#define DebugLog(args) VX_LOG(::vx::Log::Debug, VX_SUBSYSTEM, args)
#define StackLog(args) VX_LOG(::vx::Log::Stack, VX_SUBSYSTEM, args)
