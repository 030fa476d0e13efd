// Voice channels in tunnel mode over the real relay and the fake tunnel
// server, without the user agent: the port comes from the relay, RTP and RTCP
// go through the tunnel both ways to a direct channel of another factory, and
// the port goes back to the server when the channel goes.

#include "FakeTunnelServer.h"
#include "platform/voiceengine/AudioSettings.h"
#include "tests/voiceengine/AudioTestUtil.h"
#include "velmar/useragent/media/GipsAudioMedia.h"
#include "velmar/useragent/relay/ExternalTunnel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

using namespace Velmar;
using vx::voice::AudioSettings;
using vxtest::FakeTunnelServer;

namespace {

AudioSettings fileDevice(const std::string& in, const std::string& out)
{
    AudioSettings s;
    s.backend = AudioSettings::Backend::File;
    s.inputFile = in;
    s.outputFile = out;
    return s;
}

int rangeStart()
{
    return 32000 + static_cast<int>((::getpid() * 11) % 1000) * 20;
}

class TunnelChannel : public ::testing::Test
{
protected:
    void start(FakeTunnelServer::Options o = {})
    {
        vx::voice::setDefaultAudioSettings(fileDevice("", ""));
        lastVoicePort = 0;
        mServer = std::make_unique<FakeTunnelServer>(o);
        mRelay = std::make_unique<ExternalTunnel>();
        VxTunnels::TunnelSettings settings;
        settings.readTimeoutMs = 2000;
        mRelay->setTransportSettings(settings);
        mRelay->setLocalPort(0);
        mRelay->setSipStackAddress("127.0.0.1", 9); // no SIP in these tests
        mRelay->setSipProxyUri(vx::Uri("sip:127.0.0.1:9090"));
        ASSERT_TRUE(mRelay->init("127.0.0.1", mServer->tcpPort(), false, "", 0, "", ""));
        mRelay->setSelectTimeout(1);
        mRelay->start(1);
        ASSERT_TRUE(FakeTunnelServer::waitFor([&] { return mRelay->state() == kTunnelLoggedIn; }, 20000));
    }
    void TearDown() override
    {
        if (mRelay)
            mRelay->shutdown();
    }

    vxtest::TempDir dir;
    std::unique_ptr<FakeTunnelServer> mServer;
    std::unique_ptr<ExternalTunnel> mRelay;
    int lo = rangeStart();
    int hi = rangeStart() + 18;
};

void sendDatagram(std::uint16_t port, const std::string& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

// What a voice session does with the far end's codecs and address.
void connect(IAudioMediaChannel& from, IAudioMediaChannel& to, const std::string& codec, int port)
{
    std::list<Codec> offer;
    int event = -1;
    to.buildCodecList(offer, nullptr, &event, {});
    auto c = std::find_if(offer.begin(), offer.end(), [&](const Codec& x) { return x.name == codec; });
    ASSERT_NE(c, offer.end());
    ASSERT_TRUE(from.setSendCodec(*c));
    from.setDtmfPayloadType(event);
    from.setSendEndpoint("127.0.0.1", port, true);
}

TEST_F(TunnelChannel, CarriesACallThroughTheTunnelBothWays)
{
    start();
    const std::string toDirect = dir.file("to-direct.wav"), toTunnel = dir.file("to-tunnel.wav");
    vxtest::writeWav(toDirect, {{1000, 4000}});
    vxtest::writeWav(toTunnel, {{1500, 4000}});
    GIPSAudioMediaFactory tunnelled(fileDevice(toDirect, dir.file("tunnel-heard.wav")));
    GIPSAudioMediaFactory direct(fileDevice(toTunnel, dir.file("direct-heard.wav")));
    tunnelled.setRelay(mRelay.get());
    tunnelled.setTunnelMode(true);
    // Both ends talk at once: the echo canceller would take either for the
    // other's echo and suppress it.
    tunnelled.setEchoCancellation(false);
    direct.setEchoCancellation(false);

    std::unique_ptr<IAudioMediaChannel> t(tunnelled.createChannel("127.0.0.1", lo, hi));
    // The port is one the server granted, not one searched in the range.
    const std::vector<std::uint16_t> granted = mServer->mediaPorts();
    EXPECT_NE(std::find(granted.begin(), granted.end(), t->listenPort()), granted.end()) << t->listenPort();
    EXPECT_EQ(lastVoicePort, t->listenPort());
    EXPECT_TRUE(static_cast<GIPSAudioMediaChannel*>(t.get())->tunnel());
    // The engine channel has no sockets: listening has no meaning for it.
    EXPECT_FALSE(t->startListen());

    std::unique_ptr<IAudioMediaChannel> d(direct.createChannel("127.0.0.1", lo, hi));
    // The direct side sends to the tunnel server's port, the tunnelled side to
    // the direct side's port: the relay keeps that destination.
    connect(*t, *d, "G722", d->listenPort());
    connect(*d, *t, "PCMU", t->listenPort());
    std::string address;
    int port = 0;
    t->sendEndpoint(address, port);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, d->listenPort());
    auto* engineT = &tunnelled.engine();
    const int chT = static_cast<GIPSAudioMediaChannel*>(t.get())->channelNumber();
    ASSERT_EQ(engineT->setRtcpInterval(chT, 200), 0);
    ASSERT_EQ(direct.engine().setRtcpInterval(static_cast<GIPSAudioMediaChannel*>(d.get())->channelNumber(), 200), 0);

    ASSERT_TRUE(t->start());
    ASSERT_TRUE(d->start());
    EXPECT_TRUE(vxtest::waitForTone(dir.file("direct-heard.wav"), 1000, 15)) << "tunnel to direct";
    EXPECT_TRUE(vxtest::waitForTone(dir.file("tunnel-heard.wav"), 1500, 15)) << "direct to tunnel";
    // RTCP went both ways too: the tunnelled side knows the round trip.
    vx::voice::RtcpStatistics stats;
    EXPECT_TRUE(vxtest::waitFor([&] { return t->rtcpStatistics(stats) && stats.rtt >= 0; }, 20));
    // Out-of-band digits leave through the transport like the audio.
    t->sendDtmf(5);
    vx::voice::DtmfEvent e;
    EXPECT_TRUE(vxtest::waitFor(
        [&] { return direct.engine().receivedDtmf(static_cast<GIPSAudioMediaChannel*>(d.get())->channelNumber(), e); }));
    EXPECT_EQ(e.event, 5);
    EXPECT_FALSE(e.inBand);
    ASSERT_TRUE(t->stop());
    ASSERT_TRUE(d->stop());

    // Gone: the port goes back to the server and nothing more is delivered.
    const int closedBefore = mServer->closedMediaPorts();
    const int gonePort = t->listenPort();
    t.reset();
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return mServer->closedMediaPorts() == closedBefore + 1; }, 10000));
    EXPECT_TRUE(tunnelled.channels().empty());
    // Packets already on their way through the server before the stops may
    // still come in (a slow, sanitized run has many): count from a quiet relay.
    std::uint64_t deliveredBefore = mRelay->counters().mediaIn.load();
    for (int quiet = 0; quiet < 5;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uint64_t now = mRelay->counters().mediaIn.load();
        quiet = now == deliveredBefore ? quiet + 1 : 0;
        deliveredBefore = now;
    }
    sendDatagram(static_cast<std::uint16_t>(gonePort), std::string(172, '\x80'));
    EXPECT_FALSE(FakeTunnelServer::waitFor([&] { return mRelay->counters().mediaIn.load() > deliveredBefore; }, 300));
}

TEST_F(TunnelChannel, NoPortFromTheRelayFailsTheChannelCleanly)
{
    FakeTunnelServer::Options o;
    o.refuseMediaPorts = true;
    start(o);
    GIPSAudioMediaFactory f(fileDevice("", ""));
    f.setRelay(mRelay.get());
    f.setTunnelMode(true);
    // On the thread that must never wait for the server there is no port.
    mRelay->setNoWaitThread(std::this_thread::get_id());
    try
    {
        std::unique_ptr<IAudioMediaChannel> c(f.createChannel("127.0.0.1", lo, hi));
        FAIL() << "a channel without a port";
    }
    catch (const MediaBaseException& e)
    {
        EXPECT_EQ(e.getMessage(), "Failed Tunnel Listen");
    }
    EXPECT_TRUE(f.channels().empty());
    EXPECT_EQ(lastVoicePort, 0) << "the relay's answer is stored as the last port";
    // The engine channel went with it.
    EXPECT_EQ(f.engine().GIPSVE_StartSend(0), -1);
    EXPECT_EQ(f.engine().GIPSVE_GetLastError(), vx::voice::kErrInvalidChannel);
}

// The agent's thread never waits for the server: a conference of three calls
// opened in one step, with a file channel beside it, takes its ports from the
// reserve, though the server is too far away to grant more within the step.
TEST_F(TunnelChannel, AConferenceAndAFileChannelGetPortsAtOnceOnTheThreadThatMayNotWait)
{
    FakeTunnelServer::Options o;
    o.mediaGrants = kDefaultMediaPortReserve;
    start(o);
    GIPSAudioMediaFactory f(fileDevice("", ""));
    f.setRelay(mRelay.get());
    f.setTunnelMode(true);
    mRelay->setNoWaitThread(std::this_thread::get_id());
    ASSERT_TRUE(FakeTunnelServer::waitFor([&] { return mRelay->grantedReserve() == kDefaultMediaPortReserve; }, 10000));

    std::vector<std::unique_ptr<IAudioMediaChannel>> conference;
    std::set<int> ports;
    for (int i = 0; i < 3; ++i)
    {
        conference.emplace_back(f.createChannel("127.0.0.1", lo, hi));
        ports.insert(conference.back()->listenPort());
        f.addToConference(conference.back().get());
    }
    // What a file channel asks of the relay.
    struct FileStandIn : ITransportMedia
    {
        void receivedRtp(const void*, int) override {}
    } file;
    ports.insert(mRelay->requestMediaPort(&file));
    EXPECT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports.count(0), 0u) << "a channel without a port";
    mRelay->releaseMediaPort(&file);
}

TEST_F(TunnelChannel, ReleasedWithItsFactoryGivesThePortBack)
{
    start();
    auto f = std::make_unique<GIPSAudioMediaFactory>(fileDevice("", ""));
    f->setRelay(mRelay.get());
    f->setTunnelMode(true);
    std::unique_ptr<IAudioMediaChannel> c(f->createChannel("127.0.0.1", lo, hi));
    ASSERT_NE(c->listenPort(), 0);
    const int closedBefore = mServer->closedMediaPorts();
    f->deleteAllChannels();
    EXPECT_TRUE(FakeTunnelServer::waitFor([&] { return mServer->closedMediaPorts() == closedBefore + 1; }, 10000));
    EXPECT_TRUE(static_cast<GIPSAudioMediaChannel*>(c.get())->released());
    // The session deletes its inert channel later: nothing is given back twice.
    c.reset();
    f.reset();
    EXPECT_FALSE(FakeTunnelServer::waitFor([&] { return mServer->closedMediaPorts() > closedBefore + 1; }, 300));
}

} // namespace
