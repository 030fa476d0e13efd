#include "tests/useragent/AgentSupport.h"

#include "base/Log.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <stdexcept>

namespace vxtest {

namespace {

// VX_TEST_LOG=DEBUG (or another level) turns the agent's log up for a run.
const bool gLogLevelSet = [] {
    if (const char* level = std::getenv("VX_TEST_LOG"))
    {
        vx::Log::setLevel(vx::Log::toLevel(level));
        vx::Log::redirectSofiaLog();
    }
    return true;
}();

} // namespace

TlsFolderScope::TlsFolderScope()
{
    Velmar::UserAgent::setTlsFolder(mDir.path() + "/tls");
    // Each test process searches its ports from starts of its own, derived from
    // its process id (neighbouring ids for tests started together), so that
    // parallel tests never look at the same port in the instant between the
    // search and the bind: UDP/TCP from 20000 + 4k, TLS from 1100 + 4k.
    const int k = static_cast<int>(::getpid() % 475);
    Velmar::UserAgent::setFirstPortsForTesting(20000 + 4 * k, 1100 + 4 * k);
}

TlsFolderScope::~TlsFolderScope()
{
    Velmar::UserAgent::setTlsFolder(std::string());
    Velmar::UserAgent::setFirstPortsForTesting(0, 0);
}

namespace {

vx::Uri aorOf(const RecordingAgent::Args& a)
{
    return vx::Uri(a.aor.empty() ? "sip:" + a.user + "@" + a.domain : a.aor);
}

} // namespace

RecordingAgent::RecordingAgent(const Args& a)
    : Velmar::UserAgent(a.media, a.domain, a.proxy.empty() ? vx::Uri() : vx::Uri(a.proxy), aorOf(a), a.user,
                        a.password, a.instanceId, a.displayName, a.iface, a.port, a.port)
{
}

std::unique_ptr<RecordingAgent> RecordingAgent::forService(const FakeSipService& service, const std::string& user,
                                                           const std::string& password)
{
    Args a;
    a.domain = "vemvox.test";
    a.user = user;
    a.password = password;
    a.aor = "sip:" + user + "@vemvox.test";
    a.proxy = service.uri();
    return std::make_unique<RecordingAgent>(a);
}

bool RecordingAgent::pumpUntil(const std::function<bool()>& done, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!hasPendingWork())
            waitForWork(20);
        process();
    }
    return true;
}

bool RecordingAgent::pumpFor(const std::string& event, int times, int ms)
{
    return pumpUntil([&] { return count(event) >= times; }, ms);
}

void RecordingAgent::drain()
{
    while (hasPendingWork())
        process();
}

void RecordingAgent::add(const std::string& name, const std::string& a, const std::string& b)
{
    std::string e = name;
    if (!a.empty() || !b.empty())
        e += ":" + a;
    if (!b.empty())
        e += ":" + b;
    events.push_back(e);
}

} // namespace vxtest
