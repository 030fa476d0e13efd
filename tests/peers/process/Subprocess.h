#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vxpeer {

// A child program started by a test: argument vector (no shell), extra
// environment entries "NAME=value", standard output captured through a pipe.
// The destructor ends it (SIGTERM, then SIGKILL) and reaps it.
class Subprocess
{
public:
    Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
               bool discardStderr = false);
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    bool started() const { return mPid > 0; }
    pid_t pid() const { return mPid; }

    // Reads standard output until a line beginning with `prefix` arrives; returns
    // that line, or nothing on end of output or after `timeoutMs`.
    std::optional<std::string> waitForLine(const std::string& prefix, int timeoutMs);
    // Reads standard output to its end (at most `timeoutMs`) and returns all of it
    // that was not consumed by waitForLine.
    std::string readAll(int timeoutMs);
    // Waits for the exit; returns the exit code, 128 + signal, or -1 on time-out.
    int wait(int timeoutMs);
    // SIGTERM, up to 5 s for the exit, then SIGKILL.
    void terminate();

private:
    bool readSome(int timeoutMs);

    pid_t mPid = -1;
    int mOut = -1;
    int mStatus = -1;
    bool mReaped = false;
    std::string mBuffer;
};

} // namespace vxpeer
