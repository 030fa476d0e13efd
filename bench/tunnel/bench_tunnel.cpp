// Round trips on loopback, direct and through the tunnel: a SIP message from
// the stack's socket to a far UDP peer that answers, and a 172-byte media
// packet from a channel to a peer that echoes it. Through the tunnel the path
// is relay -> tunnel server (our fake, TCP or TLS) -> peer and back.
//
// Then mouth to ear: a voice channel of one engine on the file device sends
// to its own port, directly or through the tunnel (relay -> server -> the
// server's socket for the channel's port -> back through the tunnel), and the
// delay is the offset of a tone's onset between the device's input and output.

#include "FakeTunnelServer.h"
#include "TestCa.h"
#include "base/Log.h"
#include "tests/peers/process/TempDir.h"
#include "tests/voiceengine/AudioTestUtil.h"
#include "velmar/useragent/media/GipsAudioMedia.h"
#include "velmar/Tunnel/TunnelDns.h"
#include "velmar/useragent/relay/ExternalTunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 2000;

// A loopback socket on a port the system picks. Both the measuring side and the answering threads
// use it.
class Udp
{
public:
    Udp()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The address was bound with port 0, which asks for a free port, so the real one must be
        // read back. It is kept in host byte order; sendTo converts it again.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Udp() { ::close(fd); }
    void sendTo(std::uint16_t to, const void* data, std::size_t n) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        ::sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    int fd;
    std::uint16_t port;
};

// Answers every datagram to its sender with `answer` (empty: echoes it).
class Answerer
{
public:
    explicit Answerer(std::string answer) : mAnswer(std::move(answer))
    {
        // Started in the constructor's body and not in its initialiser list, so the socket, the
        // answer and the stop flag all exist before the thread reads them.
        mThread = std::thread([this] {
            char buffer[4096];
            while (!mStop)
            {
                pollfd p{mUdp.fd, POLLIN, 0};
                // The 100 ms limit lets the loop look at mStop when no traffic comes, so
                // destruction may take about that long.
                if (::poll(&p, 1, 100) != 1)
                    continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(mUdp.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
                // An empty datagram is skipped as well as an error, so it gets no answer.
                if (n <= 0)
                    continue;
                if (mAnswer.empty())
                    ::sendto(mUdp.fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
                else
                    ::sendto(mUdp.fd, mAnswer.data(), mAnswer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    ~Answerer()
    {
        mStop = true;
        // The thread must have ended before the members go, because it uses the socket that mUdp
        // closes.
        mThread.join();
    }
    std::uint16_t port() const { return mUdp.port; }

private:
    Udp mUdp;
    std::string mAnswer;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Builds a complete request. n goes into both the branch and the CSeq, so each round sends a new
// transaction, while Call-ID and tag stay the same. Content-Length is taken from the body, so the
// SDP can be edited freely.
std::string invite(std::uint16_t far, std::uint16_t viaPort, int n)
{
    const std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=audio 7200 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
    return "INVITE sip:bob@127.0.0.1:" + std::to_string(far) + " SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(viaPort) + ";branch=z9hG4bK-" + std::to_string(n) +
           ";rport\r\nRoute: <sip:127.0.0.1:9090;lr>\r\nMax-Forwards: 70\r\n"
           "From: \"Alice\" <sip:alice@example.test>;tag=a1\r\nTo: <sip:bob@example.test>\r\n"
           "Call-ID: bench@127.0.0.1\r\nCSeq: " + std::to_string(n) + " INVITE\r\n"
           "Contact: <sip:alice@127.0.0.1:" + std::to_string(viaPort) + ">\r\nContent-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The same bytes answer every request, so branch and CSeq fit the first one only. That is enough
// for receive(), which looks at whether a datagram came and not at what it says.
const std::string kAnswer = "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1\r\n"
                            "Record-Route: <sip:127.0.0.1:5099;lr>\r\n"
                            "From: \"Alice\" <sip:alice@example.test>;tag=a1\r\nTo: <sip:bob@example.test>;tag=b1\r\n"
                            "Call-ID: bench@127.0.0.1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";

struct Stats
{
    double median, p99;
};

// Takes a copy because it sorts. There must be at least one sample. With 2000 samples the median
// is element 1000 and p99 is element 1980; both indexes stay below the size for any count above
// zero.
Stats stats(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

bool receive(const Udp& u, int timeoutMs)
{
    pollfd p{u.fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return false;
    char buffer[4096];
    return ::recv(u.fd, buffer, sizeof buffer, 0) > 0;
}

// sendTo is the first hop, the relay or the peer itself, and far is the port written into the
// request. Without a tunnel both are the same.
Stats sipRoundTrips(const Udp& stack, std::uint16_t sendTo, std::uint16_t far)
{
    std::vector<double> us;
    for (int i = 0; i < kRounds; ++i)
    {
        // Built before the clock starts, so formatting the text is not part of the round trip.
        const std::string m = invite(far, stack.port, i + 1);
        const auto t0 = Clock::now();
        stack.sendTo(sendTo, m.data(), m.size());
        // A lost round leaves no sample, so it is missing from the figures and does not show up as
        // 2 seconds.
        if (!receive(stack, 2000))
            continue;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return stats(us);
}

// The receiving end of a media round trip: the relay reports each packet here, and the measuring
// thread sleeps until the total reaches the number it expects.
class Channel : public Velmar::IRTPTransportMedia
{
public:
    void receivedRtp(const void*, int) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
        mCondition.notify_all();
    }
    // Left empty so that control packets are not counted as echoes.
    void receivedRtcp(const void*, int) override {}
    bool waitFor(int count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // count is a total since the start, not a number of new arrivals, so a packet that came in
        // before this call is not missed: round 1 asks for 1 and returns at once if it is already
        // there. False means 2 seconds passed.
        return mCondition.wait_for(lock, std::chrono::seconds(2), [&] { return mCount >= count; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    int mCount = 0;
};

void runTunnel(const char* name, bool tls, const std::string& caFile, vxtest::FakeTunnelServer& server)
{
    // The socket and the answerer are declared before the relay, so they outlive it when the
    // function ends.
    Udp stack;
    Answerer far(kAnswer);
    Velmar::ExternalTunnel relay;
    VxTunnels::TunnelSettings settings;
    settings.caFile = caFile;
    settings.tlsPort = server.tlsPort();
    relay.setTransportSettings(settings);
    // Port 0 leaves the choice to the relay; localPort() gives the result once it runs.
    relay.setLocalPort(0);
    relay.setSipStackAddress("127.0.0.1", stack.port);
    relay.setSipProxyUri(vx::Uri("sip:127.0.0.1:9090"));
    relay.init("127.0.0.1", server.tcpPort(), false, "", 0, "", "");
    relay.setSelectTimeout(30);
    relay.start(tls ? 3 : 1);
    // start() does not stand for a finished login, so the state is polled before anything is sent
    // or timed.
    if (!vxtest::FakeTunnelServer::waitFor([&] { return relay.state() == Velmar::kTunnelLoggedIn; }, 20000))
    {
        std::printf("%s: the relay did not log in\n", name);
        return;
    }
    const Stats sip = sipRoundTrips(stack, relay.localPort(), far.port());
    std::printf("SIP round trip, tunnel %-4s   median %7.1f us   p99 %7.1f us\n", name, sip.median, sip.p99);

    vxtest::FakeTunnelServer::waitFor([&] { return server.mediaPorts().size() >= 2; }, 5000);
    Channel channel;
    int port = 0;
    // The condition does the work: it asks for a port again and again until the answer is not 0,
    // and leaves it in port.
    vxtest::FakeTunnelServer::waitFor([&] { return (port = relay.requestMediaPort(&channel)) != 0; }, 5000);
    relay.addAudioReceiver(&channel);
    // The empty answer makes this one an echo, so the packets come back through the tunnel to the
    // channel.
    Answerer echo("");
    relay.setSendDestination(&channel, "127.0.0.1", echo.port());
    std::vector<double> us;
    const std::vector<std::uint8_t> packet(172, 0x80);
    for (int i = 0; i < kRounds; ++i)
    {
        const auto t0 = Clock::now();
        relay.sendRtp(&channel, packet.data(), static_cast<int>(packet.size()));
        // Stops at the first loss, because the total can no longer catch up. If the third packet
        // is lost, the fourth round would wait for 4 while 3 have come, and every later round
        // would run into its time limit.
        if (!channel.waitFor(i + 1))
            break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // The relay was given the channel's address, and the channel is destroyed before the relay, so
    // it has to be taken out here first.
    relay.removeAudioReceiver(&channel);
    relay.releaseMediaPort(&channel);
    // stats() needs at least one sample, and there is none if the first packet was lost.
    if (!us.empty())
    {
        const Stats media = stats(us);
        std::printf("media round trip, tunnel %-4s median %7.1f us   p99 %7.1f us\n", name, media.median, media.p99);
    }
    relay.shutdown();
}

// Capture to playout of one channel sending to itself: `relay` null is
// direct. Milliseconds, or -1 when the tone never came out.
double mouthToEar(const std::string& codec, Velmar::ExternalTunnel* relay, const vxtest::TempDir& dir)
{
    const std::string in = dir.file("mouth.wav"), out = dir.file("ear.wav");
    // 300 ms of silence, 200 ms of a 1000 Hz tone and 700 ms of silence, 1200 ms in all. The 300
    // is subtracted again below, so the two must change together.
    vxtest::writeWav(in, {{0, 300}, {1000, 200}, {0, 700}}, 48000);
    vx::voice::AudioSettings s;
    s.backend = vx::voice::AudioSettings::Backend::File;
    s.inputFile = in;
    s.outputFile = out;
    double ms = -1;
    {
        // The block ends the channel and then the factory before the output file is read, so the
        // engine is done with it by then.
        Velmar::GIPSAudioMediaFactory factory(s);
        // The channel hears its own input come back, which is just what an echo canceller is there
        // to remove.
        factory.setEchoCancellation(false);
        if (relay)
        {
            factory.setRelay(relay);
            factory.setTunnelMode(true);
        }
        std::unique_ptr<Velmar::IAudioMediaChannel> c(factory.createChannel("127.0.0.1", 40000, 40998));
        std::list<Velmar::Codec> codecs;
        int event = -1;
        c->buildCodecList(codecs, nullptr, &event, {});
        auto it = std::find_if(codecs.begin(), codecs.end(), [&](const Velmar::Codec& x) { return x.name == codec; });
        // A codec that is not in the list, or is refused, gives the same -1 as a tone that never
        // came out.
        if (it == codecs.end() || !c->setSendCodec(*it))
            return -1;
        // The channel picks its port from the range given above, so it has to be asked for the one
        // to send to.
        c->setSendEndpoint("127.0.0.1", c->listenPort(), true);
        c->start();
        // Covers the 1200 ms of input and leaves 200 ms for the tone's way through.
        std::this_thread::sleep_for(std::chrono::milliseconds(1400));
        c->stop();
    }
    const vxtest::Wav w = vxtest::readWav(out);
    // The first 1 ms block whose level reaches a quarter of the tone's.
    for (std::size_t i = 0; i + 48 <= w.samples.size(); i += 48)
    {
        // A block is 48 samples, 1 ms at 48 kHz. The level is its root mean square, and the limit
        // is a quarter of that of a sine with peak 12000: 12000 / 1.414 / 4, about 2121.
        double e2 = 0;
        for (std::size_t k = 0; k < 48; ++k)
            e2 += static_cast<double>(w.samples[i + k]) * w.samples[i + k];
        if (std::sqrt(e2 / 48) > 12000 / std::sqrt(2.0) / 4)
        {
            // Turns the sample offset into milliseconds and takes off the leading silence: an
            // onset at sample 17280 is 360 ms into the file, so the delay is 60 ms.
            ms = static_cast<double>(i) / 48.0 - 300.0;
            break;
        }
    }
    return ms;
}

void mouthToEarTable(const std::string& caFile, vxtest::FakeTunnelServer& server, const vxtest::TempDir& dir)
{
    for (const char* codec : {"opus", "PCMU"})
    {
        std::printf("mouth to ear, %-5s direct       %6.1f ms\n", codec, mouthToEar(codec, nullptr, dir));
        for (bool tls : {false, true})
        {
            // A new relay for each row, so no tunnel state passes from one measurement to the
            // next.
            Velmar::ExternalTunnel relay;
            VxTunnels::TunnelSettings settings;
            settings.caFile = caFile;
            settings.tlsPort = server.tlsPort();
            relay.setTransportSettings(settings);
            relay.setLocalPort(0);
            // No SIP is sent in this measurement, so no socket stands behind this port.
            relay.setSipStackAddress("127.0.0.1", 9);
            relay.setSipProxyUri(vx::Uri("sip:127.0.0.1:9090"));
            relay.init("127.0.0.1", server.tcpPort(), false, "", 0, "", "");
            relay.start(tls ? 3 : 1);
            if (!vxtest::FakeTunnelServer::waitFor([&] { return relay.state() == Velmar::kTunnelLoggedIn; }, 20000))
                continue;
            std::printf("mouth to ear, %-5s tunnel %-4s  %6.1f ms\n", codec, tls ? "tls" : "tcp",
                        mouthToEar(codec, &relay, dir));
            // mouthToEar has returned, so the factory that held a pointer to the relay is already
            // gone.
            relay.shutdown();
        }
    }
}

} // namespace

int main()
{
    vx::Log::initialize(vx::Log::Nothing, vx::Log::Err, "bench_tunnel");
    // Points name lookups at loopback, so the runs do not depend on a real name server.
    VxTunnels::TunnelDns::setNameServers("127.0.0.1:9");

    {
        Udp stack;
        Answerer far(kAnswer);
        // The peer's port serves as first hop and as far end, which makes this the figure to hold
        // the tunnel runs against.
        const Stats sip = sipRoundTrips(stack, far.port(), far.port());
        std::printf("SIP round trip, direct       median %7.1f us   p99 %7.1f us\n", sip.median, sip.p99);
        Udp media;
        Answerer echo("");
        const std::vector<std::uint8_t> packet(172, 0x80);
        std::vector<double> us;
        for (int i = 0; i < kRounds; ++i)
        {
            const auto t0 = Clock::now();
            media.sendTo(echo.port(), packet.data(), packet.size());
            // A loss costs one sample and the loop goes on, unlike in the tunnel run: here each
            // round waits for the next datagram and not for a running total.
            if (receive(media, 2000))
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        const Stats m = stats(us);
        std::printf("media round trip, direct     median %7.1f us   p99 %7.1f us\n", m.median, m.p99);
    }

    vxtest::TempDir dir;
    vxtest::TestCa ca(dir.path(), "bench");
    vxtest::FakeTunnelServer::Options o;
    // Issued for the loopback address the relays connect to, by the test authority whose file they
    // are given.
    o.certFile = ca.issueServer("tunnel", {}, {"127.0.0.1"});
    // One server takes the TCP and the TLS runs on its two ports. It is declared after the folder
    // and the authority, so it is gone before they are.
    vxtest::FakeTunnelServer server(o);
    runTunnel("tcp", false, ca.caFile(), server);
    runTunnel("tls", true, ca.caFile(), server);
    mouthToEarTable(ca.caFile(), server, dir);
    return 0;
}
