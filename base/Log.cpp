#include "base/Log.h"
#include "base/Clock.h"
#include "base/UserDirs.h"

#include <sofia-sip/su_log.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <unordered_map>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace vx {
namespace Log {

const Subsystem UA{"Vemvox:UA"};
const Subsystem GUI{"Vemvox:GUI"};
const Subsystem SM{"Vemvox:SM"};
const Subsystem TUNNEL{"R7V:TUNNEL"};
const Subsystem APP{"Vemvox"};

namespace {

// A line (level, subsystem, source location and text) written again and again
// - a failing call retried in a loop - would fill the disk: beyond a burst
// within a window its repeats are left out, and when the window has passed one
// line tells how many were.
constexpr unsigned kRepeatBurst = 10;
constexpr std::uint64_t kRepeatWindowMs = 1000;
constexpr std::size_t kRepeatEntries = 4096;

struct Repeat
{
    std::uint64_t windowStart = 0;
    unsigned count = 0;
    unsigned leftOut = 0;
    Level level = Info;
    const Subsystem* subsystem = nullptr;
    int line = 0;
    // Kept from the first repeat left out on: most lines never repeat, and a
    // burst of distinct lines (a sign-in with its contact list) would
    // otherwise stay in memory whole until the next line is logged.
    std::string file;
    std::string message;
};

// Lines are told apart by a 64-bit digest of level, subsystem, place and
// text. Two different lines sharing one (about 1 in 10^12 for a full table)
// would only share their burst allowance.
std::uint64_t lineDigest(Level lvl, const Subsystem& subsystem, const char* file, int line, const std::string& message)
{
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
        {
            h ^= static_cast<unsigned char>(p[i]);
            h *= 1099511628211ull;
        }
        h ^= 0xff; // a separator no text byte can stand for
        h *= 1099511628211ull;
    };
    const int numbers[2] = {static_cast<int>(lvl), line};
    mix(reinterpret_cast<const char*>(numbers), sizeof numbers);
    if (subsystem.name)
        mix(subsystem.name, std::strlen(subsystem.name));
    if (file)
        mix(file, std::strlen(file));
    mix(message.data(), message.size());
    return h;
}

struct Sink
{
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Repeat> repeats;
    std::uint64_t lastSweep = 0;
    Type type = Cerr;
    std::string appName = "Vemvox";
    std::string path;
    int fd = -1;
    std::uint64_t maxLines = 0;
    std::uint64_t linesInFile = 0;
    ExternalLogger external;
};

Sink& sink()
{
    static Sink* s = new Sink; // never destroyed: threads may log during exit
    return *s;
}

std::atomic<int> gLevel{Info};

int openPrivate(const std::string& path, bool truncate)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd >= 0)
        ::fchmod(fd, 0600); // an older file may have been made with wider rights
    return fd;
}

// Moves the file aside to its roll-over name, replacing an older one.
void rollOver(const std::string& path)
{
    std::string second = rollOverPath(path);
    if (::rename(path.c_str(), second.c_str()) != 0 && errno != ENOENT)
        ::unlink(path.c_str());
}

void writeAll(int fd, const char* data, std::size_t len)
{
    while (len > 0)
    {
        ssize_t n = ::write(fd, data, len);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

std::string formatLine(Level level, const Subsystem& subsystem, const char* file, int line,
                       const std::string& message, const std::string& appName)
{
    struct timeval tv{};
    ::gettimeofday(&tv, nullptr);
    struct tm tmv{};
    ::localtime_r(&tv.tv_sec, &tmv);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d.%03d", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000));
    const char* base = file ? file : "";
    std::ostringstream os;
    os << levelName(level) << " | " << stamp << " | " << appName << " | " << subsystem.name
       << " | " << static_cast<long>(::syscall(SYS_gettid)) << " | " << base << ":" << line
       << " | " << message << '\n';
    return os.str();
}

} // namespace

namespace {

// Writes one line to the external logger and the sink (under the sink's mutex).
void emit(Sink& s, Level lvl, const Subsystem& subsystem, const char* file, int line, const std::string& message)
{
    if (s.external && !s.external(lvl, subsystem, file, line, message))
        return;
    if (s.type == Nothing)
        return;
    std::string text = formatLine(lvl, subsystem, file, line, message, s.appName);
    switch (s.type)
    {
    case Cout:
        writeAll(STDOUT_FILENO, text.data(), text.size());
        break;
    case Cerr:
        writeAll(STDERR_FILENO, text.data(), text.size());
        break;
    case File:
        if (s.fd < 0)
            break;
        if (s.maxLines != 0 && s.linesInFile >= s.maxLines)
        {
            // Keep the previous chunk as the roll-over file rather than
            // throwing it away, then start afresh.
            ::close(s.fd);
            rollOver(s.path);
            s.fd = openPrivate(s.path, true);
            s.linesInFile = 0;
            if (s.fd < 0)
                break;
        }
        writeAll(s.fd, text.data(), text.size());
        ++s.linesInFile;
        break;
    case Nothing:
        break;
    }
}

void reportLeftOut(Sink& s, Repeat& r)
{
    if (r.leftOut == 0)
        return;
    emit(s, r.level, *r.subsystem, r.file.c_str(), r.line,
         r.message + " (repeated " + std::to_string(r.leftOut) + " more times, left out of the log)");
    r.leftOut = 0;
}

// Reports the repeats left out in windows that have passed, and forgets lines
// that are not repeating any more.
void sweepRepeats(Sink& s, std::uint64_t now, bool all)
{
    if (!all && now - s.lastSweep < kRepeatWindowMs)
        return;
    s.lastSweep = now;
    for (auto it = s.repeats.begin(); it != s.repeats.end();)
    {
        Repeat& r = it->second;
        if (all || now - r.windowStart >= kRepeatWindowMs)
        {
            reportLeftOut(s, r);
            it = s.repeats.erase(it);
        }
        else
            ++it;
    }
}

} // namespace

std::string rollOverPath(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + "2";
    return path.substr(0, dot) + "2" + path.substr(dot);
}

std::string userStateDir()
{
    std::string dir = xdgStateHome() + "/Vemvox";
    makePrivateDirs(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

bool initialize(Type type, Level level, const std::string& appName, const std::string& path,
                std::uint64_t maxLines)
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fd >= 0)
    {
        ::close(s.fd);
        s.fd = -1;
    }
    gLevel.store(level);
    s.appName = appName.empty() ? "Vemvox" : appName;
    s.type = type;
    s.path.clear();
    s.maxLines = maxLines;
    s.linesInFile = 0;
    if (type != File)
        return true;

    std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        makePrivateDirs(path.substr(0, slash));

    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRollOverBytes)
        rollOver(path);

    s.fd = openPrivate(path, false);
    if (s.fd < 0)
    {
        s.type = Cerr;
        std::cerr << "Cannot open log file " << path << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    s.path = path;
    return true;
}

void shutdown()
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    sweepRepeats(s, Clock::getTimeMs(), true);
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = -1;
    s.type = Nothing;
}

void setLevel(Level level)
{
    gLevel.store(level);
}

Level level()
{
    return static_cast<Level>(gLevel.load());
}

bool isLogging(Level lvl)
{
    return static_cast<int>(lvl) <= gLevel.load(std::memory_order_relaxed) && lvl != None;
}

Level toLevel(const std::string& text)
{
    std::string t;
    for (char c : text)
        t.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (t == "NONE")
        return None;
    if (t == "CRIT" || t == "CRITICAL")
        return Crit;
    if (t == "ERR" || t == "ERROR")
        return Err;
    if (t == "WARNING" || t == "WARN")
        return Warning;
    if (t == "DEBUG")
        return Debug;
    if (t == "STACK")
        return Stack;
    return Info;
}

const char* levelName(Level lvl)
{
    switch (lvl)
    {
    case None: return "NONE";
    case Crit: return "CRIT";
    case Err: return "ERR";
    case Warning: return "WARNING";
    case Info: return "INFO";
    case Debug: return "DEBUG";
    case Stack: return "STACK";
    }
    return "INFO";
}

void setExternalLogger(ExternalLogger logger)
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.external = std::move(logger);
}

void write(Level lvl, const Subsystem& subsystem, const char* file, int line,
           const std::string& message)
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::uint64_t now = Clock::getTimeMs();
    sweepRepeats(s, now, false);
    const std::uint64_t key = lineDigest(lvl, subsystem, file, line, message);
    auto found = s.repeats.find(key);
    if (found == s.repeats.end())
    {
        if (s.repeats.size() >= kRepeatEntries)
            sweepRepeats(s, now, true);
        Repeat r;
        r.windowStart = now;
        r.level = lvl;
        r.subsystem = &subsystem;
        r.line = line;
        found = s.repeats.emplace(key, std::move(r)).first;
    }
    Repeat& r = found->second;
    if (now - r.windowStart >= kRepeatWindowMs)
    {
        reportLeftOut(s, r);
        r.windowStart = now;
        r.count = 0;
    }
    if (++r.count > kRepeatBurst)
    {
        if (r.leftOut++ == 0)
        {
            r.file = file ? file : "";
            r.message = message;
        }
        return;
    }
    emit(s, lvl, subsystem, file, line, message);
}

// --- the SIP stack's log -------------------------------------------------------------

namespace {

// The stack writes a line in several printf calls; collect them per thread and
// log whole lines.
thread_local std::string tSofiaPartial;

void sofiaLogger(void*, char const* fmt, va_list ap)
{
    char buf[2048];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    if (static_cast<std::size_t>(n) < sizeof buf)
        tSofiaPartial.append(buf, static_cast<std::size_t>(n));
    else
    {
        // Whole SIP messages come in one call: keep them whole, and keep the line
        // end that closes them.
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        va_copy(copy, ap);
        std::vsnprintf(big.data(), big.size(), fmt, copy);
        va_end(copy);
        big.resize(static_cast<std::size_t>(n));
        tSofiaPartial += big;
    }
    std::string::size_type nl;
    while ((nl = tSofiaPartial.find('\n')) != std::string::npos)
    {
        std::string lineText = tSofiaPartial.substr(0, nl);
        tSofiaPartial.erase(0, nl + 1);
        if (!lineText.empty())
            write(Info, UA, "sofia-sip", 0, lineText);
    }
    // Guard against a stack that never ends its line.
    if (tSofiaPartial.size() > 8192)
    {
        write(Info, UA, "sofia-sip", 0, tSofiaPartial);
        tSofiaPartial.clear();
    }
}

} // namespace

void redirectSofiaLog()
{
    su_log_redirect(nullptr, sofiaLogger, nullptr);
    unsigned sofiaLevel = 0;
    switch (level())
    {
    case Stack: sofiaLevel = 9; break;
    case Debug: sofiaLevel = 5; break;
    case Info: sofiaLevel = 3; break;
    case Warning: sofiaLevel = 2; break;
    default: sofiaLevel = 1; break;
    }
    su_log_set_level(nullptr, sofiaLevel);
}

} // namespace Log
} // namespace vx
