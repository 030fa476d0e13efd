#pragma once

#include <QString>
#include <QStringList>

// Restart after a fatal error. A fatal signal (bad memory access, arithmetic
// fault, illegal instruction, abort) is logged with async-signal-safe calls and
// the program image is started again in the same process, without the original
// arguments, carrying only the restart count. A new start within the restart
// window counts on; after kMaxRestarts in kWindowSeconds the program no longer
// restarts, so a crash at start-up cannot loop for ever: the image is started a
// last time only to tell the user why it stopped (the notice switch).
namespace CrashGuard {

constexpr int kMaxRestarts = 3;
constexpr long long kWindowSeconds = 60;
// The hidden switch of a restarted program: -crash-restart <count> <window start> <signal>.
constexpr const char* kRestartSwitch = "-crash-restart";

// The hidden switch of that last run: -crash-notice <signal>.
constexpr const char* kNoticeSwitch = "-crash-notice";

struct RestartState
{
    int count = 0;            // restarts so far in the current window
    long long windowStart = 0; // monotonic seconds when the window began, 0 = none
    int signal = 0;           // what ended the previous run (0: an exception)
};

// Reads the hidden switch; false when the command line does not start with it.
bool parseRestartSwitch(int argc, char** argv, RestartState& state);
// Reads the notice switch; false when the command line does not start with it.
bool parseNoticeSwitch(int argc, char** argv, int& signal);
// The state of the next start at `now`, or false when no restart is allowed.
bool nextRestart(const RestartState& current, long long now, RestartState& next);
QStringList restartArguments(const RestartState& next);
// "access violation", "divide by zero", "unspecified Structured Exception".
const char* crashText(int signal);
// Monotonic seconds (the same clock across the restart).
long long monotonicSeconds();

// Installs the fatal-signal handlers; `state` is the restart state of this run.
void install(const RestartState& state);
// Restarts after an exception that reached main: a new process with the restart
// switch; false when the limit is reached or the start failed (the caller then
// tells the user itself).
bool relaunchAfterException(const RestartState& state);

} // namespace CrashGuard
