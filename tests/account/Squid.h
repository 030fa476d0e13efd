#pragma once

#include "TestCa.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

// Runs a program with an argument list (no shell); its exit status.
inline int runProgram(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loopback port on which nothing listens (until someone binds it).
inline int freeLoopbackPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(s);
    return ntohs(sa.sin_port);
}

inline bool acceptsConnections(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(s);
    return ok;
}

// Debian's squid on a loopback port, demanding Basic credentials checked by
// basic_ncsa_auth against an htpasswd file made here. Its configuration and
// files live in a folder of its own; the process is ended when the object goes.
class Squid
{
public:
    Squid(const std::string& user, const std::string& password)
    {
        // squid started as root works as its own user, which must read these.
        ::chmod(mDir.path().c_str(), 0755);
        const std::string passwd = mDir.path() + "/passwd";
        if (runProgram({"htpasswd", "-bcm", passwd, user, password}) != 0)
            return;
        ::chmod(passwd.c_str(), 0644);
        mPort = freeLoopbackPort();
        const std::string conf = mDir.path() + "/squid.conf";
        std::ofstream(conf) << "http_port 127.0.0.1:" << mPort << "\n"
                            << "pid_filename none\n"
                               "cache_log stdio:/dev/null\n"
                               "access_log none\n"
                               "cache deny all\n"
                               "cache_mem 1 MB\n"
                               "shutdown_lifetime 0 seconds\n"
                               "visible_hostname vemvox-test\n"
                               "dns_nameservers 127.0.0.1\n"
                               "auth_param basic program /usr/lib/squid/basic_ncsa_auth "
                            << passwd
                            << "\n"
                               "auth_param basic realm vemvox-test\n"
                               "acl authed proxy_auth REQUIRED\n"
                               "http_access allow authed\n"
                               "http_access deny all\n";
        ::chmod(conf.c_str(), 0644);
        mPid = fork();
        if (mPid == 0)
        {
            execlp("squid", "squid", "-N", "-f", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 300 && !acceptsConnections(mPort); ++i)
        {
            if (waitpid(mPid, nullptr, WNOHANG) == mPid)
            {
                mPid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        mReady = acceptsConnections(mPort);
    }

    ~Squid()
    {
        if (mPid > 0)
        {
            ::kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }

    bool ready() const { return mReady; }
    int port() const { return mPort; }

private:
    TempDir mDir;
    int mPort = 0;
    pid_t mPid = -1;
    bool mReady = false;
};

} // namespace vxtest
