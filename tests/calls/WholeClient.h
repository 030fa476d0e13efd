#pragma once

// A whole client for tests: a core and its agent with a voice engine of its own
// (the file sound device), signed in as <name>@mail.test at the fake account
// service, and the pump that runs two of them as the main window runs one.

#include "tests/core/CoreFakes.h"
#include "tests/peers/account-service/FakeAccountService.h"
#include "tests/peers/sip-service/FakeSipService.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/GUIDriver.h"
#include "velmar/useragent/UserAgent.h"
#include "velmar/useragent/media/GipsAudioMedia.h"

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vxtest {

struct WholeClient
{
    WholeClient(const std::string& name, FakeAccountService& service, const vx::voice::AudioSettings& audio)
    {
        media = std::make_unique<Velmar::GIPSAudioMediaFactory>(audio);
        prefs.services = {service.url()};
        prefs.sipPort = freePort();
        prefs.account = name + "@mail.test";
        prefs.pw = "secret";
        options.audioEngine = std::make_shared<FakeAudio>();
        options.stunServer.clear();
        options.portProbe = false;
        core.reset(Velmar::createDoc(media.get(), &prefs, options));
    }
    virtual ~WholeClient()
    {
        core.reset();
        media.reset();
    }

    std::string appState() { return core->appMachine()->currentState()->name; }
    Velmar::UserAgent* agent() { return dynamic_cast<Velmar::UserAgent*>(core->mainUserAgent()); }
    // The address the other client knows this one by.
    std::string address() { return Velmar::accountIdToAor(prefs.account, agent()->domain()); }

    std::unique_ptr<Velmar::GIPSAudioMediaFactory> media;
    FakePreferences prefs;
    Velmar::CoreOptions options;
    std::unique_ptr<Velmar::GUIDriver> core;
};

// Runs both cores: a step whenever an agent's wake-up descriptor says its
// stack queued something, and on a 20 ms tick otherwise.
inline bool pumpClients(WholeClient& a, WholeClient& b, const std::function<bool()>& done, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto last = std::chrono::steady_clock::now();
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::vector<pollfd> fds;
        for (WholeClient* c : {&a, &b})
            if (Velmar::UserAgent* ua = c->agent())
                fds.push_back(pollfd{ua->wakeFd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
        const bool tick = std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(20);
        for (WholeClient* c : {&a, &b})
        {
            Velmar::UserAgent* ua = c->agent();
            if (tick || (ua && ua->hasPendingWork()))
                c->core->process();
            while (ua && c->agent() == ua && ua->hasPendingWork())
                c->core->process();
        }
        if (tick)
            last = std::chrono::steady_clock::now();
    }
    return true;
}

} // namespace vxtest
