#pragma once

// Scheduling checks for the audio threads: what a process may do is set up in
// a child process (capabilities dropped, real-time refused), so the test
// process itself keeps what it had.

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace vxtest {

inline bool hasCapability(int cap)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[cap / 32].effective >> (cap % 32)) & 1u;
}

// Takes `cap` from the calling thread (threads it starts later inherit that).
inline bool dropCapability(int cap)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
    data[cap / 32].inheritable &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// From here on the calling thread (and threads it starts) get EPERM for
// sched_setscheduler, as on a system that grants no real-time at all.
inline bool refuseRealtime()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_setscheduler, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs `work` in a child process and hands back what it returned; nothing when
// the child died or returned nothing. The child must not use gtest assertions.
template <typename Result, typename Work>
std::optional<Result> runInChild(Work work)
{
    static_assert(std::is_trivially_copyable_v<Result>);
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0)
    {
        ::close(fds[0]);
        std::optional<Result> r = work();
        if (r)
            [[maybe_unused]] ssize_t n = ::write(fds[1], &*r, sizeof(Result));
        ::_exit(0);
    }
    ::close(fds[1]);
    Result r{};
    std::size_t got = 0;
    while (got < sizeof r)
    {
        const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return r;
}

// Whether refuseRealtime() works here (seccomp filters may be unavailable in
// some containers).
inline bool realtimeCanBeRefused()
{
    std::optional<int> ok = runInChild<int>([]() -> std::optional<int> { return refuseRealtime() ? 1 : 0; });
    return ok && *ok == 1;
}

// The kernel id of this process's thread named `name`; 0 when there is none.
inline pid_t threadNamed(const std::string& name)
{
    pid_t found = 0;
    if (DIR* d = ::opendir("/proc/self/task"))
    {
        while (dirent* e = ::readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            if (std::getline(comm, line) && line == name)
                found = static_cast<pid_t>(std::stol(e->d_name));
        }
        ::closedir(d);
    }
    return found;
}

// The kernel ids of this process's threads.
inline std::vector<pid_t> threadIds()
{
    std::vector<pid_t> ids;
    if (DIR* d = ::opendir("/proc/self/task"))
    {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ids.push_back(static_cast<pid_t>(std::stol(e->d_name)));
        ::closedir(d);
    }
    return ids;
}

// The policy without the reset-on-fork flag.
inline int policyOf(pid_t tid)
{
    const int p = ::sched_getscheduler(tid);
    return p < 0 ? p : p & ~SCHED_RESET_ON_FORK;
}

inline int niceOf(pid_t tid)
{
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

} // namespace vxtest
