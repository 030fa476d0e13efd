#pragma once

// Helpers of the call tests: kamailio as registrar and proxy, agents with a
// voice engine of their own on the file sound device, and a pump that runs the
// processing steps of several agents at once.

#include "tests/peers/process/Subprocess.h"
#include "tests/peers/process/TempDir.h"
#include "tests/useragent/AgentSupport.h"
#include "tests/voiceengine/AudioTestUtil.h"
#include "velmar/useragent/media/GipsAudioMedia.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>

namespace vxtest {

// kamailio with tests/peers/kamailio/calls.cfg on a free port.
class CallProxy
{
public:
    explicit CallProxy(const std::string& password = "secret");
    bool started() const { return mStarted; }
    std::string uri() const { return "sip:127.0.0.1:" + std::to_string(mPort); }
    int port() const { return mPort; }

private:
    TempDir mDir;
    int mPort;
    std::unique_ptr<vxpeer::Subprocess> mProcess;
    bool mStarted = false;
};

// SIPp playing a scenario of tests/peers/sipp once. `keys` replace their
// "[name]" in the scenario before SIPp reads it. With `remote` ("host:port")
// SIPp calls out to it as user `service`; without, it waits for a call.
class SippPeer
{
public:
    SippPeer(const std::string& scenario, const std::vector<std::pair<std::string, std::string>>& keys,
             const std::string& remote = std::string(), const std::string& service = "alice");
    bool started() const { return mStarted; }
    int port() const { return mPort; }
    std::string uri(const std::string& user = "bob") const
    {
        return "sip:" + user + "@127.0.0.1:" + std::to_string(mPort);
    }
    // SIPp's verdict: 0 when the whole scenario ran as written.
    int result(int ms);
    const std::string& log() const { return mOutput; }

private:
    TempDir mDir;
    int mPort;
    std::string mOutput;
    std::unique_ptr<vxpeer::Subprocess> mProcess;
    bool mStarted = false;
};

// One party of a call: a voice engine on the file device (its microphone a
// WAV with a tone, its speaker a WAV the test reads) and an agent.
struct Party
{
    // `tone`: frequency of the microphone's tone (0: silence); `codec`: the
    // only voice codec offered (empty: all). `systemDevice`: the system's
    // sound device (PortAudio) instead of the file device; the tone is then
    // what that device's microphone hears.
    Party(const TempDir& dir, const std::string& user, const std::string& proxy, double tone,
          const std::string& codec = std::string(), bool systemDevice = false);
    ~Party();

    std::string speaker;  // the WAV the speaker writes
    std::unique_ptr<Velmar::GIPSAudioMediaFactory> media;
    std::unique_ptr<RecordingAgent> agent;
    std::string aor;      // sip:<user>@vemvox.test

    // The only live voice channel of this party's engine (nullptr: none).
    Velmar::GIPSAudioMediaChannel* channel() const;
    // The call id of the n-th incoming call announced (empty: none yet).
    std::string incomingCallId(int n = 1) const;
};

// Runs processing steps of every agent until `done` holds or `ms` pass.
bool pumpAll(std::initializer_list<RecordingAgent*> agents, const std::function<bool()>& done, int ms = 20000);

} // namespace vxtest
