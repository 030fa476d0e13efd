/*
 * Starts a program by fork and execve and captures its standard output through a pipe into
 * mBuffer, which the reading methods share. waitForLine takes lines from the front of that buffer
 * and readAll takes what is left; both fill it through readSome. wait also reads while it polls
 * for the exit, so output that arrives meanwhile is still there for readAll. The exit status is
 * collected once and kept in mStatus, and the destructor goes through terminate so that the child
 * is reaped.
 */
#include "tests/peers/process/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace vxpeer {

namespace {
using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    // Rounded towards zero and cut off at zero, because poll takes a negative time-out as no limit
    // at all.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
} // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                       bool discardStderr)
{
    if (argv.empty())
        return;
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
    {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An inherited entry whose name also occurs in extraEnv is dropped: with PATH=/a inherited
        // and PATH=/b given, only PATH=/b reaches the child.
        for (const std::string& x : extraEnv)
            if (x.substr(0, x.find('=')) == name)
                replaced = true;
        if (!replaced)
            envStore.push_back(entry);
    }
    for (const std::string& x : extraEnv)
        envStore.push_back(x);
    // The pointers are taken only once envStore is complete, since a later push_back could move
    // the strings.
    std::vector<char*> env;
    for (std::string& e : envStore)
        env.push_back(e.data());
    env.push_back(nullptr);

    int fds[2];
    // Both ends close on exec, but dup2 clears that flag on its copy: the child keeps the pipe
    // only as descriptor 1, and the parent sees the end of output when no writer is left.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    int devNull = discardStderr ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;

    mPid = ::fork();
    if (mPid == 0)
    {
        // A test that dies must not leave its peers running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], 1);
        if (devNull >= 0)
            ::dup2(devNull, 2);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (devNull >= 0)
        ::close(devNull);
    mOut = fds[0];
    if (mPid < 0)
    {
        ::close(mOut);
        mOut = -1;
    }
}

Subprocess::~Subprocess()
{
    terminate();
    if (mOut >= 0)
        ::close(mOut);
}

bool Subprocess::readSome(int timeoutMs)
{
    if (mOut < 0)
        return false;
    pollfd p{mOut, POLLIN, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc <= 0)
        return false;
    char buf[4096];
    ssize_t n = ::read(mOut, buf, sizeof buf);
    // End of output and a read error both close the pipe; mOut at -1 tells the callers that
    // nothing more will come.
    if (n <= 0)
    {
        ::close(mOut);
        mOut = -1;
        return false;
    }
    mBuffer.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> Subprocess::waitForLine(const std::string& prefix, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        std::size_t start = 0;
        std::size_t nl;
        while ((nl = mBuffer.find('\n', start)) != std::string::npos)
        {
            std::string line = mBuffer.substr(start, nl - start);
            start = nl + 1;
            if (line.compare(0, prefix.size(), prefix) == 0)
            {
                mBuffer.erase(0, start);
                return line;
            }
        }
        // Complete lines that did not match are discarded here, while an unfinished last line
        // stays until its newline arrives.
        mBuffer.erase(0, start);
        if (!readSome(remainingMs(deadline)))
        {
            if (mOut < 0 || remainingMs(deadline) == 0)
                return std::nullopt;
        }
    }
}

std::string Subprocess::readAll(int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (mOut >= 0 && remainingMs(deadline) > 0)
        readSome(remainingMs(deadline));
    std::string all;
    all.swap(mBuffer);
    return all;
}

int Subprocess::wait(int timeoutMs)
{
    if (mPid <= 0)
        return -1;
    if (mReaped)
        return mStatus;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        int status = 0;
        pid_t r = ::waitpid(mPid, &status, WNOHANG);
        if (r == mPid)
        {
            mReaped = true;
            // A child ended by SIGKILL (9) gives 128 + 9 = 137.
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return mStatus;
        }
        if (r < 0 && errno != EINTR)
            return -1;
        if (remainingMs(deadline) == 0)
            return -1;
        // Keep the pipe drained so a chatty child never blocks on a full pipe.
        if (!readSome(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(mOut < 0 ? 5 : 0));
    }
}

void Subprocess::terminate()
{
    if (mPid <= 0 || mReaped)
        return;
    ::kill(mPid, SIGTERM);
    if (wait(5000) < 0)
    {
        ::kill(mPid, SIGKILL);
        wait(5000);
    }
}

} // namespace vxpeer
