/*
 * Starts a peer program with fork and exec, polls for its end and takes down its process group
 * when the object is destroyed. The constructor returns without waiting for exec, so a failed
 * start shows up as an exit status from waitExit. A test that needs the peer listening calls
 * waitForUdpPort next, and reads the log with readFile when something goes wrong.
 */
#include "tests/useragent/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vxtest {

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& workdir,
                           const std::string& logFile)
{
    // The pointers refer into args, which outlives the exec, and execvp needs the closing null.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    mPid = ::fork();
    if (mPid < 0)
        throw std::runtime_error("fork failed");
    if (mPid == 0)
    {
        // Changing folder first makes a relative logFile resolve inside workdir. The child leaves
        // through _exit so that the parent's exit handlers and buffered output are not run twice.
        if (::chdir(workdir.c_str()) != 0)
            ::_exit(126);
        int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_RDONLY);
        if (fd >= 0)
        {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (null >= 0)
            ::dup2(null, 0);
        ::setpgid(0, 0);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess()
{
    stop();
}

std::optional<int> ChildProcess::waitExit(int ms)
{
    // A child can be reaped once, so later calls return the stored status instead of asking
    // waitpid again.
    if (mStatus)
        return mStatus;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;)
    {
        int status = 0;
        pid_t r = ::waitpid(mPid, &status, WNOHANG);
        if (r == mPid)
        {
            // Death by signal is reported as in a shell: SIGKILL (9) gives 137.
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return mStatus;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::stop()
{
    if (mPid <= 0 || mStatus)
        return;
    // The child leads its own process group, so its helpers (kamailio's
    // workers) go with it.
    ::kill(-mPid, SIGTERM);
    if (!waitExit(5000))
    {
        ::kill(-mPid, SIGKILL);
        waitExit(3000);
    }
}

namespace {

// Whether a UDP socket is bound to the port, read from the kernel's table so
// that looking does not take the port away from the peer that is starting.
bool udpPortBound(int port)
{
    std::ifstream in("/proc/net/udp");
    std::string line;
    char needle[8];
    // The kernel prints ports as four uppercase hex digits, so 5060 is looked up as ":13C4" at the
    // end of the local address.
    std::snprintf(needle, sizeof needle, ":%04X", port);
    std::getline(in, line); // header
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, needle) == 0)
            return true;
    }
    return false;
}

} // namespace

bool waitForUdpPort(int port, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!udpPortBound(port))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

std::string peersDir()
{
    return VX_PEERS_DIR;
}

} // namespace vxtest
