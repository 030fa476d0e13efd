/*
 * Runs the far ends of the call tests and drives the agents under test. Kamailio and SIPp are
 * started as child processes on free local ports, each with a temporary folder of its own, and
 * their constructors report failure through started() rather than by throwing. A Party joins a
 * voice engine to an agent that borrows it, so the engine has to outlive the agent. Agents make
 * progress only when their steps are run, which is what pumpAll does for several of them on the
 * calling thread.
 */
#include "tests/calls/CallSupport.h"

#include "tests/useragent/PeerFiles.h"

#include <chrono>
#include <fstream>
#include <list>
#include <thread>

namespace vxtest {

// Working folder, runtime folder and pid file all lie in mDir, so proxies can run side by side.
// The password is passed with quotes around it because the definition is pasted into the
// configuration as a string.
CallProxy::CallProxy(const std::string& password) : mPort(freePort())
{
    // Its log goes to the test's standard error (shown when a test fails).
    mProcess = std::make_unique<vxpeer::Subprocess>(std::vector<std::string>{
        "/usr/sbin/kamailio", "-f", peersDir() + "/kamailio/calls.cfg", "-A", "TEST_PASSWORD=\"" + password + "\"",
        "-l", "udp:127.0.0.1:" + std::to_string(mPort), "-DD", "-E", "-n", "1", "-m", "16", "-M", "4", "-w",
        mDir.path(), "-Y", mDir.path(), "-P", mDir.path() + "/kamailio.pid"});
    mStarted = mProcess->started() && waitForUdpPort(mPort, 10000);
}

SippPeer::SippPeer(const std::string& scenario, const std::vector<std::pair<std::string, std::string>>& keys,
                   const std::string& remote, const std::string& service)
    : mPort(freePort())
{
    std::string text = readFile(peersDir() + "/sipp/" + scenario);
    for (const auto& [k, v] : keys)
    {
        const std::string key = "[" + k + "]";
        // The search goes on behind the inserted value, so a value that contains its own key
        // cannot loop forever. Bracketed words that are not among the keys stay as they are for
        // SIPp to fill in.
        for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + v.size()))
            text.replace(pos, key.size(), v);
    }
    const std::string file = mDir.path() + "/" + scenario;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // SIPp opens it.
    std::ofstream(file) << text;
    // One call, then SIPp exits; a scenario that gets stuck ends after 30 seconds and counts as an
    // error.
    std::vector<std::string> args = {"/usr/bin/sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(mPort),
                                     "-m", "1", "-nostdin", "-f", "30", "-timeout", "30s", "-timeout_error",
                                     "-max_recv_loops", "1000"};
    if (!remote.empty())
    {
        args.insert(args.end(), {"-s", service, remote});
    }
    mProcess = std::make_unique<vxpeer::Subprocess>(args);
    // Only a waiting SIPp is checked for its port; one that calls out begins at once.
    mStarted = mProcess->started() && (!remote.empty() || waitForUdpPort(mPort, 20000));
}

int SippPeer::result(int ms)
{
    mOutput += mProcess->readAll(ms);
    return mProcess->wait(ms);
}

Party::Party(const TempDir& dir, const std::string& user, const std::string& proxy, double tone,
             const std::string& codec, bool systemDevice)
    : speaker(dir.file(user + "-speaker.wav")), aor("sip:" + user + "@vemvox.test")
{
    vx::voice::AudioSettings s;
    s.backend = vx::voice::AudioSettings::Backend::File;
    s.outputFile = speaker;
    // This replaces the settings as a whole, the output file included, so `speaker` then names a
    // file this engine was not told to write.
    if (systemDevice)
        s = vx::voice::AudioSettings{};
    else if (tone > 0)
    {
        s.inputFile = dir.file(user + "-mic.wav");
        writeWav(s.inputFile, {{tone, 1000}});
        s.loopInput = true;
    }
    media = std::make_unique<Velmar::GIPSAudioMediaFactory>(s);
    // Voice processing as the factory starts it (echo cancellation and gain
    // control on).
    if (!codec.empty())
    {
        std::list<Velmar::Codec> all;
        media->buildCodecList(all, nullptr, nullptr, {});
        std::set<std::string> ignored;
        // A codec is chosen by ignoring the others. Comfort noise and telephone-event stay, as
        // digits sent out of band need the latter: "PCMU" leaves PCMU, CN and telephone-event.
        for (const auto& c : all)
            if (c.name != codec && c.name != "CN" && c.name != "telephone-event")
                ignored.insert(c.name);
        media->setIgnoredCodecs(ignored);
    }
    RecordingAgent::Args a;
    a.domain = "vemvox.test";
    a.aor = aor;
    a.user = user;
    a.password = "secret";
    a.displayName = user;
    a.proxy = proxy;
    a.media = media.get();
    agent = std::make_unique<RecordingAgent>(a);
}

Party::~Party()
{
    // The agent's calls hold channels of the engine: the agent goes first.
    agent.reset();
    media.reset();
}

Velmar::GIPSAudioMediaChannel* Party::channel() const
{
    const auto& channels = media->channels();
    return channels.empty() ? nullptr : channels.back();
}

// Counts from 1 over all events so far, so a caller who has seen two calls asks for the third to
// get the new one.
std::string Party::incomingCallId(int n) const
{
    int seen = 0;
    for (const auto& e : agent->events)
        if (e.rfind("onIncomingCall:", 0) == 0 && ++seen == n)
            return e.substr(std::string("onIncomingCall:").size());
    return std::string();
}

// `done` is tested first, so a condition that already holds costs no step. The time limit is
// looked at between rounds only.
bool pumpAll(std::initializer_list<RecordingAgent*> agents, const std::function<bool()>& done, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        bool any = false;
        for (RecordingAgent* a : agents)
            if (a->hasPendingWork())
            {
                a->process();
                any = true;
            }
        if (!any)
        {
            // The agents' own timers (the once-a-second checks, retries) run in
            // their steps too.
            for (RecordingAgent* a : agents)
                a->process();
            // Reached only when no agent had work, which keeps the wait from spinning without
            // slowing a busy exchange.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

} // namespace vxtest
