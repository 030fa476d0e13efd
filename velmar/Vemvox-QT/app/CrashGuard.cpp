/*
 * Turns a fatal error into a limited number of restarts. install() puts the program path, log
 * descriptor, descriptor limit and restart state into globals before it sets the signal handlers,
 * and onFatalSignal() reports the crash and replaces the process image using those globals. Memory
 * is lost in that exchange, so count, window start and signal travel as arguments, which
 * parseRestartSwitch() reads back for the next install(). An exception goes through the same
 * nextRestart() decision but starts a separate process through Qt.
 */
#include "velmar/Vemvox-QT/app/CrashGuard.h"

#include "base/Log.h"

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#define VX_SUBSYSTEM ::vx::Log::APP

extern char** environ;

namespace CrashGuard {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};

// Everything the handler needs is ready before a crash: it may not allocate.
char gSelfPath[PATH_MAX];
// While this is -1, put() writes to standard error alone.
int gCrashLogFd = -1;
RestartState gState;
char gAltStack[64 * 1024];
// Upper bound of the fallback loop in closeOnExecAboveStandard(). The 1024 stands when the limit
// cannot be read or is unlimited; otherwise install() sets it, capped at 1 << 20 to bound the
// loop.
int gDescriptorLimit = 1024;

std::size_t length(const char* s)
{
    std::size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

void put(const char* s)
{
    const std::size_t n = length(s);
    ssize_t ignored = ::write(STDERR_FILENO, s, n);
    if (gCrashLogFd >= 0)
        ignored = ::write(gCrashLogFd, s, n);
    (void)ignored;
}

// Decimal text of a non-negative number into `buf` (at least 24 bytes).
char* formatNumber(long long value, char* buf)
{
    char tmp[24];
    int n = 0;
    if (value < 0)
        value = 0;
    // Digits come out lowest first, so 305 is collected as 5, 0, 3 and reversed below. The
    // do-while makes 0 give "0", and stopping at 23 digits leaves room for the terminator.
    do
    {
        tmp[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 23);
    for (int i = 0; i < n; ++i)
        buf[i] = tmp[n - 1 - i];
    buf[n] = '\0';
    return buf;
}

// Descriptors the libraries opened without close-on-exec (the SIP stack's and
// the SOAP runtime's sockets among them) would otherwise live on in the new
// program, holding its ports and the dead run's connections. Marking rather
// than closing keeps the crash log usable should the start fail.
// Async-signal-safe.
void closeOnExecAboveStandard()
{
    // One call marks the whole range; where the kernel refuses it, the loop below marks the
    // descriptors one by one.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    for (int fd = 3; fd < gDescriptorLimit; ++fd)
    {
        // F_GETFD fails for a number that is not open, and such numbers are skipped.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Ends the process by the signal's default action, so the parent sees the real cause of death. The
// signal must be unblocked for raise() to take effect at once; the exit code, 139 for signal 11,
// is used only if the process outlives that.
void dieWith(int sig)
{
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void onFatalSignal(int sig, siginfo_t* info, void*)
{
    char number[24];
    put("Vemvox: fatal signal ");
    put(formatNumber(sig, number));
    put(" (");
    put(crashText(sig));
    put(") at address 0x");
    {
        // the fault address in hex
        char hex[2 * sizeof(void*) + 1];
        auto addr = reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr);
        // Filling from the last digit back gives a fixed width with leading zeros: with 8-byte
        // pointers, address 0x1f becomes fourteen zeros and "1f".
        for (int i = static_cast<int>(2 * sizeof(void*)) - 1; i >= 0; --i)
        {
            hex[i] = "0123456789abcdef"[addr & 15];
            addr >>= 4;
        }
        hex[2 * sizeof(void*)] = '\0';
        put(hex);
    }
    put("\n");

    // The new image starts with this signal unblocked and every handler reset.
    sigset_t none;
    // execve() keeps the signal mask, and sig is blocked while its handler runs. Without this the
    // new image would start with sig blocked and could not handle the same fault again.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    closeOnExecAboveStandard();
    char signalText[24];
    formatNumber(sig, signalText);
    RestartState next;
    if (!nextRestart(gState, monotonicSeconds(), next))
    {
        put("Vemvox: restarted too often after fatal errors; not restarting again\n");
        // A last, bare run only says so in a message box; it installs no
        // handlers, so a crash there ends it for good.
        char noticeSwitch[] = "-crash-notice";
        char* argv[] = {gSelfPath, noticeSwitch, signalText, nullptr};
        ::execve(gSelfPath, argv, environ);
        // Reached only when execve() fails, since it does not return on success.
        dieWith(sig);
    }
    // nextRestart() copied the signal that ended the run before; this crash replaces it.
    next.signal = sig;
    char count[24], start[24];
    char restartSwitch[] = "-crash-restart";
    char* argv[] = {gSelfPath, restartSwitch, formatNumber(next.count, count),
                    formatNumber(next.windowStart, start), signalText, nullptr};
    put("Vemvox: restarting\n");
    ::execve(gSelfPath, argv, environ);
    put("re-launch process failed\n");
    dieWith(sig);
}

} // namespace

// Reads "-crash-restart 2 100 11" as count 2, window start 100 and signal 11. `state` is written
// only after all three numbers pass, so a refused command line leaves the caller's values alone.
bool parseRestartSwitch(int argc, char** argv, RestartState& state)
{
    if (argc < 5 || std::strcmp(argv[1], kRestartSwitch) != 0)
        return false;
    char* end = nullptr;
    const long count = std::strtol(argv[2], &end, 10);
    if (*end || count < 0)
        return false;
    const long long start = std::strtoll(argv[3], &end, 10);
    if (*end || start < 0)
        return false;
    const long sig = std::strtol(argv[4], &end, 10);
    if (*end || sig < 0)
        return false;
    state = RestartState{static_cast<int>(count), start, static_cast<int>(sig)};
    return true;
}

bool parseNoticeSwitch(int argc, char** argv, int& signal)
{
    if (argc < 3 || std::strcmp(argv[1], kNoticeSwitch) != 0)
        return false;
    char* end = nullptr;
    const long sig = std::strtol(argv[2], &end, 10);
    if (*end || sig < 0 || sig > 1024)
        return false;
    signal = static_cast<int>(sig);
    return true;
}

// The window is fixed at its first restart and does not slide. With count 2 and window start 100,
// a crash at 130 gives count 3 and is allowed; another at 150 is refused; one at 161 is 61 seconds
// in, so it opens a new window with count 1. `next` is overwritten even when the answer is false.
bool nextRestart(const RestartState& current, long long now, RestartState& next)
{
    next = current;
    if (current.windowStart == 0 || now - current.windowStart > kWindowSeconds ||
        now < current.windowStart)
    {
        next.windowStart = now;
        next.count = 0;
    }
    if (next.count >= kMaxRestarts)
        return false;
    ++next.count;
    return true;
}

// The order must match what parseRestartSwitch() reads and the argument array onFatalSignal()
// builds by hand.
QStringList restartArguments(const RestartState& next)
{
    return {QString::fromLatin1(kRestartSwitch), QString::number(next.count),
            QString::number(next.windowStart), QString::number(next.signal)};
}

// Returns literals and allocates nothing, because the signal handler calls it too.
const char* crashText(int signal)
{
    switch (signal)
    {
    case SIGSEGV:
    case SIGBUS:
        return "access violation";
    case SIGFPE:
        return "divide by zero";
    default:
        return "unspecified Structured Exception";
    }
}

long long monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) + 1; // never 0, which means "no window"
}

void install(const RestartState& state)
{
    gState = state;
    const ssize_t n = ::readlink("/proc/self/exe", gSelfPath, sizeof gSelfPath - 1);
    // readlink() adds no terminator. If it fails the path becomes empty, so execve() fails later
    // and the handler ends the process by the signal.
    gSelfPath[n > 0 ? n : 0] = '\0';
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        gDescriptorLimit = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
    const std::string crashLog = vx::Log::userStateDir() + "/crash.log";
    if (gCrashLogFd < 0)
        gCrashLogFd = ::open(crashLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    stack_t alt{};
    alt.ss_sp = gAltStack;
    alt.ss_size = sizeof gAltStack;
    sigaltstack(&alt, nullptr); // a stack overflow still reaches the handler

    struct sigaction action{};
    action.sa_sigaction = onFatalSignal;
    // SA_RESETHAND restores the default action on entry, so the same fault inside the handler ends
    // the process instead of entering it again.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals)
        sigaction(sig, &action, nullptr);
}

// The instance socket should be closed first, as runVemvox() does; otherwise the new process could
// find this one still listening and hand over to it.
bool relaunchAfterException(const RestartState& state)
{
    RestartState next;
    if (!nextRestart(state, monotonicSeconds(), next))
    {
        ErrLog(<< "Restarted too often after fatal errors; not restarting again");
        return false;
    }
    next.signal = 0;
    closeOnExecAboveStandard(); // this process ends right after the start
    if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), restartArguments(next)))
    {
        DebugLog(<< "re-launch process failed");
        return false;
    }
    return true;
}

} // namespace CrashGuard
