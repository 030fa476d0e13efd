#pragma once

// SIPp playing one side of a scenario from tests/peers/sipp against an agent,
// on a free port of 127.0.0.x.

#include "tests/peers/process/Subprocess.h"
#include "tests/peers/process/TempDir.h"
#include "tests/peers/sip-service/FakeSipService.h"
#include "tests/useragent/PeerFiles.h"

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vxtest {

class SippPeer
{
public:
    using Keys = std::vector<std::pair<std::string, std::string>>;

    // `keys` replace their "[name]" in the scenario before SIPp reads it (SIPp
    // checks status lines before it would substitute its own keys). `remote`
    // ("host:port") makes SIPp the side that starts; `address` is where it
    // listens; `extra` options come after ours (and win over them).
    SippPeer(const std::string& scenario, const Keys& keys, const std::string& remote = std::string(),
             const std::string& address = "127.0.0.1", const std::vector<std::string>& extra = {})
        : mAddress(address), mPort(freePort(address))
    {
        std::string text = readFile(peersDir() + "/sipp/" + scenario);
        for (const auto& [k, v] : keys)
        {
            const std::string key = "[" + k + "]";
            for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + v.size()))
                text.replace(pos, key.size(), v);
        }
        const std::string file = mDir.path() + "/" + scenario;
        std::ofstream(file) << text;
        // The status screen is refreshed rarely so that its output, read only
        // at the end, stays small.
        std::vector<std::string> args = {"/usr/bin/sipp", "-sf", file, "-i", address, "-p", std::to_string(mPort),
                                         "-m", "1", "-nostdin", "-f", "30", "-timeout", "20s", "-timeout_error"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!remote.empty())
            args.push_back(remote);
        mProcess = std::make_unique<vxpeer::Subprocess>(args);
        mStarted = mProcess->started() && (address != "127.0.0.1" || waitForUdpPort(mPort, 20000));
    }

    bool started() const { return mStarted; }
    int port() const { return mPort; }
    std::string uri() const { return "sip:" + mAddress + ":" + std::to_string(mPort); }
    // Whether SIPp has ended (without waiting).
    bool finished() { return mProcess->wait(0) != -1; }
    // SIPp's verdict: 0 when the whole scenario ran as written.
    int result(int ms)
    {
        mOutput += mProcess->readAll(ms);
        return mProcess->wait(ms);
    }
    // What SIPp printed so far (read when the scenario has ended).
    const std::string& log() const { return mOutput; }

private:
    TempDir mDir;
    std::string mAddress;
    int mPort;
    std::string mOutput;
    std::unique_ptr<vxpeer::Subprocess> mProcess;
    bool mStarted = false;
};

} // namespace vxtest
