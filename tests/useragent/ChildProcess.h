#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vxtest {

// A peer program started by a test (SIPp, kamailio): an argument list, never a
// shell line; output goes to a file. Killed when the object goes.
class ChildProcess
{
public:
    ChildProcess(const std::vector<std::string>& args, const std::string& workdir, const std::string& logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status once it has ended within `ms`; nothing while it still runs.
    std::optional<int> waitExit(int ms);
    void stop();
    int pid() const { return mPid; }

private:
    int mPid = -1;
    std::optional<int> mStatus;
};

// Waits until something holds the UDP port on 127.0.0.1 (a peer has started).
bool waitForUdpPort(int port, int ms);

// Reads a whole file (logs of peers, for failure messages).
std::string readFile(const std::string& path);

// The folder of the test peers' files (tests/peers).
std::string peersDir();

} // namespace vxtest
