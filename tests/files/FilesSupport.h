#pragma once

// Helpers of the file-transfer tests: an agent that records the files its
// callbacks carry and uses a file-channel factory of its own, and a pump that
// runs several agents' processing steps.

#include "tests/filemedia/FileMediaTestSupport.h"
#include "tests/useragent/AgentSupport.h"
#include "velmar/useragent/filemedia/FileProgress.h"
#include "velmar/useragent/session/FileTransferSession.h"

#include <poll.h>

#include <initializer_list>
#include <map>

namespace filetest {

// A port block of this process's own for every file session it makes.
inline void useOwnFilePorts()
{
    const std::uint16_t low = portBlock();
    Velmar::FileTransferSessionFactory::setPortRange(low, static_cast<std::uint16_t>(low + 20));
}

class FileAgent : public vxtest::RecordingAgent
{
public:
    // An agent of `user` at 127.0.0.1 without registrar, whose files go
    // through `files`.
    FileAgent(const std::string& user, Velmar::IFileMediaFactory& files) : RecordingAgent(args(user))
    {
        setFileMediaFactory(&files);
    }
    // An agent of `user` that registers at `service` (realm "vemvox.test",
    // password "secret"): others reach it through the service by its address.
    FileAgent(const vxtest::FakeSipService& service, const std::string& user, Velmar::IFileMediaFactory& files)
        : RecordingAgent(serviceArgs(service, user)), mAddress("sip:" + user + "@vemvox.test")
    {
        setFileMediaFactory(&files);
    }

    // Where others send to, and what they call this agent.
    std::string uri() const
    {
        return mAddress.empty() ? "sip:" + userId() + "@127.0.0.1:" + std::to_string(udpPort()) : mAddress;
    }
    // What this agent is called by those it sends to.
    std::string key() const { return mAddress.empty() ? "sip:" + userId() + "@127.0.0.1" : mAddress; }

    // The Contact of the last file offer received.
    std::string lastOfferContact;
    // The files of the callbacks, in order, as "name:peer" -> the FileInfo.
    std::vector<std::pair<std::string, FileInfo>> files;
    int countFile(const std::string& event, const std::string& name) const
    {
        int n = 0;
        for (const auto& [e, info] : files)
            n += e == event && info.name == name;
        return n;
    }
    bool hasFile(const std::string& event, const std::string& name) const { return countFile(event, name) > 0; }
    FileInfo lastFile(const std::string& event) const
    {
        for (auto it = files.rbegin(); it != files.rend(); ++it)
            if (it->first == event)
                return it->second;
        return FileInfo();
    }
    // Every file event about `name`, in order.
    std::vector<std::string> fileEvents(const std::string& name) const
    {
        std::vector<std::string> out;
        for (const auto& [e, info] : files)
            if (info.name == name)
                out.push_back(e);
        return out;
    }

    void onFileFinished(const std::string& p, const FileInfo& i) override { file("onFileFinished", p, i); }
    void onFileFinishedByPeer(const std::string& p, const FileInfo& i) override { file("onFileFinishedByPeer", p, i); }
    void onIncomingFile(const Velmar::SipMessage& m, const std::string& p, const FileInfo& i) override
    {
        RecordingAgent::onIncomingFile(m, p, i);
        files.emplace_back("onIncomingFile", i);
        lastOfferContact = m.header("Contact").value_or("");
    }
    void onFileAccepted(const std::string& p, const FileInfo& i) override { file("onFileAccepted", p, i); }
    void onFileFailed(const std::string& p, const FileInfo& i) override { file("onFileFailed", p, i); }
    void onFileToReady(const std::string& p, const FileInfo& i) override { file("onFileToReady", p, i); }
    void onFileCancelledByPeer(const std::string& p, const FileInfo& i) override { file("onFileCancelledByPeer", p, i); }
    void onFileTransferError(const std::string& p, const FileInfo& i) override { file("onFileTransferError", p, i); }

private:
    static Args args(const std::string& user)
    {
        Args a;
        a.domain = "127.0.0.1";
        a.user = user;
        a.aor = "sip:" + user + "@127.0.0.1";
        return a;
    }
    static Args serviceArgs(const vxtest::FakeSipService& service, const std::string& user)
    {
        Args a;
        a.domain = "vemvox.test";
        a.user = user;
        a.aor = "sip:" + user + "@vemvox.test";
        a.proxy = service.uri();
        return a;
    }
    void file(const char* event, const std::string& peer, const FileInfo& info)
    {
        events.push_back(std::string(event) + ":" + peer);
        files.emplace_back(event, info);
    }

    std::string mAddress; // empty: reached directly at its port
};

// Runs the agents' steps (at once when one's stack has work, else every
// 10 ms, which also hands over the file channels' ends) until `done` holds.
inline bool pumpAgents(std::initializer_list<vxtest::RecordingAgent*> agents, const std::function<bool()>& done,
                       int ms = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::vector<pollfd> fds;
        for (auto* a : agents)
            fds.push_back(pollfd{a->wakeFd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
        for (auto* a : agents)
        {
            a->process();
            while (a->hasPendingWork())
                a->process();
        }
    }
    return true;
}

} // namespace filetest
