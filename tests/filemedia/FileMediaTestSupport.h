#pragma once

// Helpers of the file channel tests: a listener that records the channel's
// callbacks, files made for a test (random, sparse) and their digests, a port
// range of the process's own, and the relay logged in at the fake tunnel server.

#include "FakeTunnelServer.h"
#include "tests/peers/process/TempDir.h"
#include "velmar/useragent/IUserAgent.h"
#include "velmar/useragent/filemedia/FileChannelListener.h"
#include "velmar/useragent/filemedia/UdtFileMedia.h"
#include "velmar/useragent/relay/ExternalTunnel.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace filetest {

using Velmar::FileInfo;

// Polls `condition` every 20 ms for up to `ms`.
inline bool waitFor(const std::function<bool()>& condition, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;)
    {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Records the three callbacks a file channel raises; the other operations of
// the interface are not called by channels.
class Listener : public Velmar::FileChannelListener
{
public:
    enum Kind
    {
        Finished,       // onFileFinished: sent
        FinishedByPeer, // onFileFinishedByPeer: received
        Error,          // onFileTransferError
    };
    struct Event
    {
        Kind kind;
        std::string id;
        FileInfo info;
    };

    void onFileFinished(const std::string& id, const FileInfo& info) override { add(Finished, id, info); }
    void onFileFinishedByPeer(const std::string& id, const FileInfo& info) override
    {
        add(FinishedByPeer, id, info);
    }
    void onFileTransferError(const std::string& id, const FileInfo& info) override { add(Error, id, info); }

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents.size();
    }
    // The first event, waiting up to `ms` for it.
    bool waitForEvent(Event& out, int ms) const
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mCondition.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !mEvents.empty(); }))
            return false;
        out = mEvents.front();
        return true;
    }


private:
    void add(Kind kind, const std::string& id, const FileInfo& info)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(Event{kind, id, info});
        }
        mCondition.notify_all();
    }

    mutable std::mutex mMutex;
    mutable std::condition_variable mCondition;
    std::vector<Event> mEvents;
};

inline const char* kindName(Listener::Kind k)
{
    return k == Listener::Finished ? "finished" : k == Listener::FinishedByPeer ? "finished by peer" : "error";
}

// A port range of this process's own (even start), so that parallel test
// processes do not meet.
inline std::uint16_t portBlock()
{
    return static_cast<std::uint16_t>(20000 + (::getpid() % 500) * 20);
}

inline std::string randomBytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

inline bool writeFile(const std::string& path, const std::string& bytes, std::int64_t offset = 0)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

// A file of `size` bytes that takes almost no disk: random bytes at the start
// and at the very end, a hole between.
inline bool writeSparseFile(const std::string& path, std::int64_t size, const std::string& head,
                            const std::string& tail)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::ftruncate(fd, size) == 0;
    ok = ok && ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
    ok = ok && ::pwrite(fd, tail.data(), tail.size(), size - static_cast<std::int64_t>(tail.size())) ==
                   static_cast<ssize_t>(tail.size());
    return ::close(fd) == 0 && ok;
}

inline std::string readFile(const std::string& path, std::size_t limit = static_cast<std::size_t>(-1))
{
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[65536];
    while (out.size() < limit)
    {
        const ssize_t r = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (r <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return out;
}

// SHA-256 of a file's contents, in hexadecimal; empty when it cannot be read.
inline std::string sha256File(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    ssize_t r;
    while ((r = ::read(fd, buf.data(), buf.size())) > 0)
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(r));
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    if (r < 0)
        return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i)
    {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Names of the entries of a folder (none when it does not exist).
inline std::vector<std::string> listFolder(const std::string& folder)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return out;
    while (dirent* e = ::readdir(d))
    {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    ::closedir(d);
    return out;
}

inline std::int64_t fileSize(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// The relay of this test, logged in at its own fake tunnel server.
class TunnelFixture
{
public:
    explicit TunnelFixture(vxtest::FakeTunnelServer::Options options = {})
        : server(std::make_unique<vxtest::FakeTunnelServer>(options)), relay(std::make_unique<Velmar::ExternalTunnel>())
    {
        VxTunnels::TunnelSettings settings;
        settings.readTimeoutMs = 2000;
        relay->setTransportSettings(settings);
        relay->setCredentials("vmx", "271828");
        relay->setLocalPort(0);
        relay->setSipStackAddress("127.0.0.1", 9);
        relay->setSipProxyUri(vx::Uri("sip:127.0.0.1:9090"));
        if (relay->init("127.0.0.1", server->tcpPort(), false, "", 0, "", ""))
        {
            relay->setSelectTimeout(5);
            relay->start(1);
        }
    }
    ~TunnelFixture() { relay->shutdown(); }

    bool loggedIn()
    {
        return waitFor([&] { return relay->state() == Velmar::kTunnelLoggedIn; }, 20000);
    }

    std::unique_ptr<vxtest::FakeTunnelServer> server;
    std::unique_ptr<Velmar::ExternalTunnel> relay;
};

// A factory whose received files go into a folder of the test.
struct Factory
{
    explicit Factory(vxtest::TempDir& dir, Velmar::ExternalTunnel* relay = nullptr, bool tunnel = false,
                     const std::string& sub = "incoming")
        : folder(dir.path() + "/" + sub), factory(relay)
    {
        factory.setReceiveFolder(folder);
        factory.setTunnelMode(tunnel);
    }
    std::string folder;
    Velmar::UdtFileMediaFactory factory;
};

} // namespace filetest
