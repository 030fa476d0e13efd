// Calls on loopback between two agents, each on a thread of its own that runs
// its processing step the way the client does: every 20 ms (the tick), or in
// addition at once when the stack's wake-up descriptor says something came.
// Measures the call set-up (INVITE to ACK on the wire, to the caller's handling
// of the 200, and to the first RTP packet at the callee) and the resident
// memory over 100 successive calls.
//
//   build/bench/calls/bench_calls [calls]
//   build/bench/calls/bench_calls [pairs] channels   (the engine's channels alone,
//                                                      for telling its memory apart)
//   build/bench/calls/bench_calls in-call [seconds] [smaps-prefix] [file|system]
//   build/bench/calls/bench_calls no-call [smaps-prefix]
//
// in-call: the memory of one agent in a call, each agent (with its voice
// engine) in a process of its own as in the client: the caller here, the
// callee in a child process. Once voice flows both ways and the call has
// lasted `seconds` (10), the resident size of each process is read (and its
// /proc/PID/smaps kept as <prefix>-caller and <prefix>-callee if asked).
// Both use the file sound device, unless `system` is asked for: the caller
// then opens the system's device through PortAudio, as the client does, on
// an ALSA configuration of its own (a HOME whose .asoundrc makes the default
// device read a tone from a raw file and play into ALSA's null device).

#include "base/Log.h"
#include "tests/calls/CallSupport.h"

#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <functional>
#include <future>
#include <type_traits>
#include <mutex>
#include <thread>
#include <vector>

using namespace vxtest;
using Clock = std::chrono::steady_clock;

namespace {

// A "Name:   value kB" line of /proc/<pid>/status, in KiB.
long statusKiB(const std::string& pid, const std::string& name)
{
    std::ifstream f("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::atol(line.c_str() + name.size() + 1);
    return 0;
}

long rssKiB()
{
    return statusKiB("self", "VmRSS");
}

// RSS once the stack's finished transactions have expired (they keep their
// messages for up to 32 s, as RFC 3261's timers ask) and freed memory has been
// handed back, as the transport guard does after a burst.
long settledRss()
{
    std::this_thread::sleep_for(std::chrono::seconds(40));
    malloc_trim(0);
    return rssKiB();
}

// An agent stepped on its own thread; the test thread asks it for work
// through `run`, which the stepping thread executes before its next step.
class Stepper
{
public:
    // `afterStep` runs after every processing step, on the stepping thread.
    Stepper(RecordingAgent& agent, bool wake, std::function<void()> afterStep = {})
        : mAgent(agent), mWake(wake), mAfterStep(std::move(afterStep))
    {
        mThread = std::thread([this] { loop(); });
    }
    ~Stepper()
    {
        mStop = true;
        mThread.join();
    }
    // Runs `job` on the stepping thread and waits for it.
    template <class F>
    auto run(F job)
    {
        std::promise<decltype(job())> done;
        auto result = done.get_future();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mJobs.push_back([&] {
                if constexpr (std::is_void_v<decltype(job())>)
                {
                    job();
                    done.set_value();
                }
                else
                    done.set_value(job());
            });
        }
        return result.get();
    }

private:
    void loop()
    {
        auto next = Clock::now();
        while (!mStop)
        {
            std::vector<std::function<void()>> jobs;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                jobs.swap(mJobs);
            }
            for (auto& j : jobs)
                j();
            if (mWake)
            {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
                pollfd p{mAgent.wakeFd(), POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(std::clamp<long>(wait, 0, 2)));
                while (mAgent.hasPendingWork())
                    step();
            }
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (Clock::now() >= next)
            {
                step();
                next += std::chrono::milliseconds(20);
                if (next < Clock::now())
                    next = Clock::now() + std::chrono::milliseconds(20);
            }
        }
    }

    void step()
    {
        mAgent.process();
        if (mAfterStep)
            mAfterStep();
    }

    RecordingAgent& mAgent;
    bool mWake;
    std::function<void()> mAfterStep;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<std::function<void()>> mJobs;
    std::thread mThread;
};

// Between the caller and the callee (the caller's outbound proxy): forwards
// what one sends to the other and notes when an INVITE and an ACK pass, so
// that the set-up is timed on the wire. (The callee answers to where the
// request came from, as RFC 3581 asks; the caller's port is given later.)
class WireWatch
{
public:
    explicit WireWatch(int calleePort) : mCalleePort(calleePort)
    {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &len);
        mPort = ntohs(sa.sin_port);
        mThread = std::thread([this] { run(); });
    }
    ~WireWatch()
    {
        mStop = true;
        mThread.join();
        ::close(mFd);
    }
    int port() const { return mPort; }
    void setCallerPort(int port) { mCallerPort = port; }
    // Times of the last INVITE (not a re-INVITE) and of the first ACK after it.
    Clock::time_point invite() const { return mInvite.load(); }
    Clock::time_point ack() const { return mAck.load(); }

private:
    void run()
    {
        char buf[65536];
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        while (!mStop)
        {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0)
                continue;
            const bool fromCallee = ntohs(from.sin_port) == mCalleePort;
            to.sin_port = htons(static_cast<uint16_t>(fromCallee ? mCallerPort.load() : mCalleePort));
            auto now = Clock::now();
            std::string_view text(buf, static_cast<std::size_t>(n));
            if (text.rfind("INVITE ", 0) == 0 && text.find("\r\nTo:") != std::string_view::npos &&
                text.find(";tag=", text.find("\r\nTo:")) > text.find("\r\n", text.find("\r\nTo:") + 2))
            {
                mInvite = now;
                mAckSeen = false;
            }
            else if (text.rfind("ACK ", 0) == 0 && !mAckSeen)
            {
                mAck = now;
                mAckSeen = true;
            }
            ::sendto(mFd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

    int mCalleePort;
    std::atomic<int> mCallerPort{0};
    int mFd = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<Clock::time_point> mInvite{};
    std::atomic<Clock::time_point> mAck{};
    bool mAckSeen = false;
    std::thread mThread;
};

struct Figures
{
    std::vector<double> ack;      // ms, INVITE to ACK on the wire
    std::vector<double> answer;   // ms, INVITE to the caller handling the 200
    std::vector<double> firstRtp; // ms, INVITE to the first RTP packet at the callee
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double p90(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() * 9 / 10];
}

bool waitUntil(const std::function<bool()>& done, int ms = 10000)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// `count` calls from alice to bob; bob answers as soon as his step reports
// the call. Returns false when a call did not come up.
bool calls(Party& alice, Party& bob, WireWatch& wire, bool wake, int count, Figures& f, long* rssAfterWarmup,
           long* rssEnd)
{
    // bob answers in the step that reports the call.
    int seen = static_cast<int>(std::count_if(bob.agent->events.begin(), bob.agent->events.end(), [](const auto& e) {
        return e.rfind("onIncomingCall:", 0) == 0;
    }));
    Stepper sa(*alice.agent, wake);
    Stepper sb(*bob.agent, wake, [&] {
        std::string in = bob.incomingCallId(seen + 1);
        if (!in.empty())
        {
            ++seen;
            bob.agent->acceptCall(in);
        }
    });
    const std::string target = "sip:bob@127.0.0.1:" + std::to_string(bob.agent->udpPort());
    for (int i = 1; i <= count; ++i)
    {
        const std::string id = "out:" + std::to_string(i);
        auto t0 = Clock::now();
        if (!sa.run([&] { return alice.agent->makeCall(id, target, false); }))
            return false;
        double answer = -1, rtp = -1;
        if (!waitUntil([&] {
                auto now = Clock::now();
                if (rtp < 0)
                {
                    vx::voice::RtcpStatistics s;
                    if (sb.run([&] {
                            auto* c = bob.channel();
                            return c && c->rtcpStatistics(s) && s.packetsReceived > 0;
                        }))
                        rtp = std::chrono::duration<double, std::milli>(now - t0).count();
                }
                if (answer < 0 && sa.run([&] { return alice.agent->has("onCallAccepted:" + id); }))
                    answer = std::chrono::duration<double, std::milli>(now - t0).count();
                return answer >= 0 && rtp >= 0;
            }))
            return false;
        if (wire.ack() > wire.invite())
            f.ack.push_back(std::chrono::duration<double, std::milli>(wire.ack() - wire.invite()).count());
        f.answer.push_back(answer);
        f.firstRtp.push_back(rtp);
        sa.run([&] { alice.agent->hangup(id); });
        if (!waitUntil([&] { return sa.run([&] { return alice.agent->has("onCallToReady:" + id); }) &&
                                    sb.run([&] { return bob.agent->sessionCount() == 0; }); }))
            return false;
        sa.run([&] { alice.agent->events.clear(); });
        if (i == 10 && rssAfterWarmup)
            *rssAfterWarmup = settledRss();
    }
    if (rssEnd)
        *rssEnd = settledRss();
    return true;
}

// One call between two processes, each holding one agent with its engine;
// see the head of this file.
int inCall(int seconds, const std::string& smapsPrefix, bool systemDevice)
{
    int portPipe[2], endPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(endPipe) != 0)
        return 1;
    const pid_t callee = ::fork();
    if (callee < 0)
        return 1;
    if (callee == 0)
    {
        ::close(portPipe[0]);
        ::close(endPipe[1]);
        {
            TlsFolderScope tls;
            TempDir dir;
            Party bob(dir, "bob", std::string(), 1500, "PCMU");
            int seen = 0;
            Stepper sb(*bob.agent, true, [&] {
                std::string in = bob.incomingCallId(seen + 1);
                if (!in.empty())
                {
                    ++seen;
                    bob.agent->acceptCall(in);
                }
            });
            const int port = bob.agent->udpPort();
            if (::write(portPipe[1], &port, sizeof port) != sizeof port)
                ::_exit(1);
            char c;
            while (::read(endPipe[0], &c, 1) > 0)
            {
            }
        }
        ::_exit(0);
    }
    ::close(portPipe[1]);
    ::close(endPipe[0]);
    int port = 0;
    if (::read(portPipe[0], &port, sizeof port) != sizeof port)
        return 1;
    int result = 1;
    {
        TlsFolderScope tls;
        TempDir dir;
        if (systemDevice)
        {
            // ALSA reads its configuration from $HOME when a device is first
            // opened, which is after this.
            const std::string raw = dir.file("mic.raw");
            {
                std::ofstream mic(raw, std::ios::binary);
                for (long i = 0; i < 48000L * (seconds + 20); ++i)
                {
                    auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
                    mic.put(static_cast<char>(v & 0xFF)).put(static_cast<char>((v >> 8) & 0xFF));
                }
            }
            std::ofstream(dir.file(".asoundrc")) << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \""
                                                 << raw << "\"\n  format \"raw\"\n}\n";
            ::setenv("HOME", dir.file("").c_str(), 1);
            ::setenv("JACK_NO_START_SERVER", "1", 1);
        }
        Party alice(dir, "alice", std::string(), 1000, "PCMU", systemDevice);
        Stepper sa(*alice.agent, true);
        const std::string target = "sip:bob@127.0.0.1:" + std::to_string(port);
        sa.run([&] { return alice.agent->makeCall("out:1", target, false); });
        // Up once the caller has the answer and hears the callee.
        const bool up = waitUntil([&] {
            return sa.run([&] {
                vx::voice::RtcpStatistics s;
                auto* c = alice.channel();
                return alice.agent->has("onCallAccepted:out:1") && c && c->rtcpStatistics(s) &&
                       s.packetsReceived > 0;
            });
        });
        if (up)
        {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const bool still = sa.run([&] {
                vx::voice::RtcpStatistics s;
                auto* c = alice.channel();
                return c && c->rtcpStatistics(s) && s.packetsReceived > seconds * 25;
            });
            for (const auto& [role, pid] : {std::pair<const char*, std::string>{"caller", "self"},
                                            std::pair<const char*, std::string>{"callee", std::to_string(callee)}})
            {
                std::printf("%s in a call for %d s: RSS %.1f MiB (anonymous %.1f, files %.1f), peak %.1f MiB, "
                            "%ld threads\n",
                            role, seconds, statusKiB(pid, "VmRSS") / 1024.0, statusKiB(pid, "RssAnon") / 1024.0,
                            statusKiB(pid, "RssFile") / 1024.0, statusKiB(pid, "VmHWM") / 1024.0,
                            statusKiB(pid, "Threads"));
                if (!smapsPrefix.empty())
                {
                    std::ifstream in("/proc/" + pid + "/smaps");
                    std::ofstream(smapsPrefix + "-" + role) << in.rdbuf();
                }
            }
            if (!still)
                std::fprintf(stderr, "voice stopped flowing during the call\n");
            result = still ? 0 : 1;
        }
        else
            std::fprintf(stderr, "the call did not come up\n");
        sa.run([&] { alice.agent->hangup("out:1"); });
        waitUntil([&] { return sa.run([&] { return alice.agent->has("onCallToReady:out:1"); }); }, 5000);
    }
    ::close(endPipe[1]);
    int status = 0;
    ::waitpid(callee, &status, 0);
    return result;
}

// no-call: the same caller as in-call, its agent started but in no call,
// read after three seconds: what the SIP side holds before any voice.
int noCall(const std::string& smapsPrefix)
{
    TlsFolderScope tls;
    TempDir dir;
    Party alice(dir, "alice", std::string(), 1000, "PCMU");
    Stepper sa(*alice.agent, true);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("agent in no call: RSS %.1f MiB (anonymous %.1f, files %.1f), %ld threads\n",
                statusKiB("self", "VmRSS") / 1024.0, statusKiB("self", "RssAnon") / 1024.0,
                statusKiB("self", "RssFile") / 1024.0, statusKiB("self", "Threads"));
    if (!smapsPrefix.empty())
    {
        std::ifstream in("/proc/self/smaps");
        std::ofstream(smapsPrefix + "-nocall") << in.rdbuf();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("VX_TEST_LOG"))
        vx::Log::setLevel(vx::Log::Warning);
    vx::Log::redirectSofiaLog();
    if (argc > 1 && std::string(argv[1]) == "in-call")
        return inCall(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10, argc > 3 ? argv[3] : std::string(),
                      argc > 4 && std::string(argv[4]) == "system");
    if (argc > 1 && std::string(argv[1]) == "no-call")
        return noCall(argc > 2 ? argv[2] : std::string());
    const int n = argc > 1 ? std::max(20, std::atoi(argv[1])) : 110;
    TlsFolderScope tls;
    TempDir dir;
    Party bob(dir, "bob", std::string(), 1500, "PCMU");
    WireWatch wire(bob.agent->udpPort());
    // alice sends her requests through the watch; answers come back directly.
    Party alice(dir, "alice", "sip:127.0.0.1:" + std::to_string(wire.port()), 1000, "PCMU");
    wire.setCallerPort(alice.agent->udpPort());
    if (argc > 2 && std::string(argv[2]) == "channels")
    {
        // The engine alone: channels made, started and deleted as calls do.
        long r0 = 0;
        for (int i = 1; i <= n; ++i)
        {
            std::unique_ptr<Velmar::IAudioMediaChannel> a(alice.media->createChannel("127.0.0.1", 7200, 7500));
            std::unique_ptr<Velmar::IAudioMediaChannel> b(bob.media->createChannel("127.0.0.1", 7200, 7500));
            std::list<Velmar::Codec> codecs;
            b->buildCodecList(codecs, nullptr, nullptr, {});
            a->setSendCodecs(codecs);
            a->setSendEndpoint("127.0.0.1", b->listenPort(), true);
            b->setSendCodecs(codecs);
            b->setSendEndpoint("127.0.0.1", a->listenPort(), true);
            a->start();
            b->start();
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            if (i == 10)
                r0 = rssKiB();
        }
        std::printf("engine channels only: growth %ld KiB over %d call-like pairs\n", rssKiB() - r0, n - 10);
        return 0;
    }

    for (bool wake : {false, true})
    {
        Figures f;
        long rss0 = 0, rss1 = 0;
        bob.agent->events.clear();
        if (!calls(alice, bob, wire, wake, wake ? n : 20, f, wake ? &rss0 : nullptr, wake ? &rss1 : nullptr))
        {
            std::fprintf(stderr, "a call did not come up\n");
            return 1;
        }
        std::printf("%-16s calls %3zu  INVITE->ACK on the wire median %5.1f ms p90 %5.1f ms;"
                    "  INVITE->200 handled by the caller median %5.1f ms;"
                    "  INVITE->first RTP at the callee median %5.1f ms p90 %5.1f ms\n",
                    wake ? "tick + wake-up" : "20 ms tick only", f.answer.size(), median(f.ack), p90(f.ack),
                    median(f.answer), median(f.firstRtp), p90(f.firstRtp));
        if (wake)
            std::printf("RSS (settled) after 10 calls %ld KiB, after %d calls %ld KiB: growth %ld KiB over %d calls\n",
                        rss0, n, rss1, rss1 - rss0, n - 10);
    }
    return 0;
}
