// Whole files between two file channels, directly over UDP on loopback, over a
// path that loses datagrams, and through the relay and the fake tunnel server;
// the received file is compared with the sent one by its digest. Then the
// sizes above 4 GiB, progress while data move, and a peer that vanishes in the
// middle of a transfer.

#include "FileMediaTestSupport.h"
#include "tests/udt/UdtTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

using namespace Velmar;
using namespace filetest;

namespace {

constexpr int kTransferTimeoutMs = 600000;

// One sending and one receiving channel, each with its listener.
struct Pair
{
    Pair(UdtFileMediaFactory& senderFactory, UdtFileMediaFactory& receiverFactory, const FileInfo& file)
    {
        std::uint16_t port = portBlock();
        sender.reset(senderFactory.createChannel("127.0.0.1", portBlock(),
                                                 static_cast<std::uint16_t>(portBlock() + 20), &port, &senderEvents));
        port = static_cast<std::uint16_t>(portBlock() + 1);
        receiver.reset(receiverFactory.createChannel("127.0.0.1", portBlock(),
                                                     static_cast<std::uint16_t>(portBlock() + 20), &port,
                                                     &receiverEvents));
        sender->setFileInfo(file);
        FileInfo offered(file.name, "", file.size); // what the offer tells the receiver
        receiver->setFileInfo(offered);
        sender->setTransferId("sip:receiver@example.test");
        receiver->setTransferId("sip:sender@example.test");
    }
    // Each side sends to the port the other advertised.
    void pointAtEachOther()
    {
        sender->setRemote("127.0.0.1", receiver->localPort());
        receiver->setRemote("127.0.0.1", sender->localPort());
    }
    // The receiving end starts first, as its answer to the second offer goes
    // out before the sender reads it.
    void start()
    {
        ASSERT_TRUE(receiver->startReceiving());
        ASSERT_TRUE(sender->startSending());
    }
    bool bothEnded(int ms)
    {
        return waitFor([&] { return senderEvents.count() > 0 && receiverEvents.count() > 0; }, ms);
    }

    Listener senderEvents;
    Listener receiverEvents;
    std::unique_ptr<IFileMediaChannel> sender;
    std::unique_ptr<IFileMediaChannel> receiver;
};

// Both ends finished, the received file equals the sent one, and both report
// the whole file in their progress.
void expectWholeFile(Pair& p, const std::string& source, std::int64_t size, const std::string& folder)
{
    ASSERT_TRUE(p.bothEnded(kTransferTimeoutMs));
    const auto s = p.senderEvents.events();
    const auto r = p.receiverEvents.events();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(s[0].kind, Listener::Finished) << kindName(s[0].kind);
    ASSERT_EQ(r[0].kind, Listener::FinishedByPeer) << kindName(r[0].kind);
    EXPECT_EQ(s[0].id, "sip:receiver@example.test");
    EXPECT_EQ(r[0].id, "sip:sender@example.test");
    EXPECT_EQ(s[0].info.path, source);
    const std::string received = r[0].info.path;
    EXPECT_EQ(received.rfind(folder + "/", 0), 0u) << received;
    EXPECT_EQ(fileSize(received), size);
    EXPECT_EQ(sha256File(received), sha256File(source));
    for (IFileMediaChannel* c : {p.sender.get(), p.receiver.get()})
    {
        FileProgress progress;
        EXPECT_FALSE(c->progress(progress));
        EXPECT_TRUE(progress.finished);
        EXPECT_EQ(progress.bytesDone, size);
        EXPECT_EQ(progress.bytesTotal, size);
        EXPECT_EQ(progress.percent(), 100);
        EXPECT_TRUE(c->isConnectionPending()) << "no data move after the end";
    }
}

class FileTransfer : public ::testing::Test
{
protected:
    // A file of `size` random bytes in the test's folder.
    std::string source(std::size_t size, std::uint32_t seed)
    {
        const std::string path = dir.file("source-" + std::to_string(size) + ".bin");
        EXPECT_TRUE(writeFile(path, randomBytes(size, seed)));
        return path;
    }
    FileInfo info(const std::string& path)
    {
        return FileInfo(path.substr(path.rfind('/') + 1), path, fileSize(path));
    }

    vxtest::TempDir dir;
};

TEST_F(FileTransfer, SmallFilesDirectly)
{
    Factory senders(dir, nullptr, false, "sent-side"), receivers(dir);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{150000}})
    {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string path = source(size, 11);
        Pair p(senders.factory, receivers.factory, info(path));
        p.pointAtEachOther();
        p.start();
        expectWholeFile(p, path, static_cast<std::int64_t>(size), receivers.folder);
    }
    EXPECT_EQ(listFolder(senders.folder).size(), 0u) << "the sending side writes nothing";
}

TEST_F(FileTransfer, TenMegabytesDirectly)
{
    Factory f(dir);
    const std::string path = source(10 * 1000 * 1000, 12);
    Pair p(f.factory, f.factory, info(path));
    p.pointAtEachOther();
    p.start();
    expectWholeFile(p, path, 10 * 1000 * 1000, f.folder);
}

TEST_F(FileTransfer, OverALossyPath)
{
    // Five in a hundred datagrams are lost each way, and the path changes the
    // receiver's port on its way to the sender, as a NAT does.
    Factory f(dir);
    const std::string path = source(200000, 13);
    Pair p(f.factory, f.factory, info(path));
    std::mt19937 rng(2024);
    std::mutex rngLock;
    udttest::UdpRelay relay(udttest::loopback(static_cast<std::uint16_t>(p.sender->localPort())),
                            [&](udttest::UdpRelay::Direction, const char*, int) {
                                std::lock_guard<std::mutex> lock(rngLock);
                                return std::uniform_real_distribution<double>(0, 1)(rng) < 0.05;
                            });
    p.sender->setRemote("127.0.0.1", p.receiver->localPort());
    p.receiver->setRemote("127.0.0.1", ntohs(relay.front().sin_port));
    p.start();
    expectWholeFile(p, path, 200000, f.folder);
    EXPECT_GT(relay.dropped(), 0);
}

class TunnelTransfer : public FileTransfer
{
protected:
    void SetUp() override { ASSERT_TRUE(tunnel.loggedIn()); }
    TunnelFixture tunnel;
};

TEST_F(TunnelTransfer, SmallFilesThroughTheRelay)
{
    Factory f(dir, tunnel.relay.get(), true);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{150000}})
    {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string path = source(size, 21);
        Pair p(f.factory, f.factory, info(path));
        ASSERT_NE(p.sender->localPort(), 0) << "a tunnel port was granted";
        ASSERT_NE(p.receiver->localPort(), 0);
        p.pointAtEachOther();
        p.start();
        expectWholeFile(p, path, static_cast<std::int64_t>(size), f.folder);
    }
    EXPECT_GT(tunnel.relay->counters().mediaIn.load(), 0u);
    EXPECT_GT(tunnel.server->dataFrames(), 0);
}

// The relay carries about a third of the direct rate, so the large file goes
// directly (above) and a smaller one, still hundreds of ACK rounds, through it.
TEST_F(TunnelTransfer, TwoMegabytesThroughTheRelay)
{
    Factory f(dir, tunnel.relay.get(), true);
    const std::string path = source(2 * 1000 * 1000, 22);
    Pair p(f.factory, f.factory, info(path));
    p.pointAtEachOther();
    p.start();
    expectWholeFile(p, path, 2 * 1000 * 1000, f.folder);
}

TEST_F(TunnelTransfer, FromATunnelledSenderToADirectReceiverAndBack)
{
    Factory tunnelled(dir, tunnel.relay.get(), true, "tunnelled"), direct(dir, nullptr, false, "direct");
    const std::string path = source(120000, 23);
    {
        Pair p(tunnelled.factory, direct.factory, info(path));
        p.pointAtEachOther();
        std::string address;
        int port = 0;
        auto* t = dynamic_cast<UdtFileMediaChannel*>(p.sender.get());
        ASSERT_TRUE(t && tunnel.relay->sendDestination(t->transport(), address, port));
        EXPECT_EQ(address, "127.0.0.1");
        EXPECT_EQ(port, p.receiver->localPort()) << "the relay sends where the peer listens";
        p.start();
        expectWholeFile(p, path, 120000, direct.folder);
    }
    {
        Pair p(direct.factory, tunnelled.factory, info(path));
        p.pointAtEachOther();
        p.start();
        expectWholeFile(p, path, 120000, tunnelled.folder);
    }
    // Deleted channels give their tunnel ports back.
    EXPECT_TRUE(waitFor([&] { return tunnel.server->closedMediaPorts() >= 2; }, 20000));
}

TEST_F(FileTransfer, SizesAboveFourGibibytesStaySixtyFourBit)
{
    // The whole file would take hours at the library's paced rate; what must
    // hold is that nothing cuts the size to 32 bits (a cut size would be 3
    // bytes here: the transfer would end at once, "successfully"). The
    // transfer runs well past that, both ends know the true size, and the
    // bytes that arrived are the file's; deleting the receiver then ends it,
    // removes the partial file, and the sender reports the failure.
    Factory f(dir);
    const std::int64_t size = (std::int64_t{1} << 32) + 3;
    const std::string head = randomBytes(300000, 31);
    const std::string path = dir.file("big.img");
    ASSERT_TRUE(writeSparseFile(path, size, head, "end"));
    ASSERT_EQ(fileSize(path), size);
    Pair p(f.factory, f.factory, FileInfo("big.img", path, size));
    p.pointAtEachOther();
    p.start();

    FileProgress r, s;
    ASSERT_TRUE(waitFor(
        [&] {
            p.receiver->progress(r);
            return r.bytesDone >= static_cast<std::int64_t>(head.size());
        },
        120000))
        << "received " << r.bytesDone;
    EXPECT_TRUE(p.sender->progress(s));
    EXPECT_TRUE(r.transferring);
    EXPECT_EQ(r.bytesTotal, size);
    EXPECT_EQ(s.bytesTotal, size);
    EXPECT_FALSE(r.finished);
    EXPECT_LT(s.bytesDone, 10 * 1000 * 1000) << "the sender counts what was acknowledged, not what was read";
    EXPECT_EQ(p.senderEvents.count(), 0u);
    EXPECT_EQ(p.receiverEvents.count(), 0u);

    const auto partial = listFolder(f.folder);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(readFile(f.folder + "/" + partial[0], head.size()), head);

    p.receiver.reset();
    Listener::Event e;
    ASSERT_TRUE(p.senderEvents.waitForEvent(e, 120000));
    EXPECT_EQ(e.kind, Listener::Error);
    EXPECT_TRUE(waitFor([&] { return listFolder(f.folder).empty(); }, 60000)) << "the partial file is removed";
    EXPECT_EQ(p.receiverEvents.count(), 0u) << "a deleted channel reports nothing";
    EXPECT_TRUE(p.sender->isConnectionPending()) << "a failed send no longer counts as moving data";
    EXPECT_FALSE(p.sender->progress(s));
    EXPECT_FALSE(s.finished);
}

TEST_F(FileTransfer, ProgressCountsBytesAndRateWhileDataMove)
{
    Factory f(dir);
    const std::int64_t size = 1200000;
    const std::string path = source(static_cast<std::size_t>(size), 41);
    Pair p(f.factory, f.factory, info(path));
    p.pointAtEachOther();
    p.start();

    struct Sample
    {
        FileProgress sender, receiver;
    };
    std::vector<Sample> samples;
    bool sawLibraryStats = false;
    while (p.senderEvents.count() == 0 || p.receiverEvents.count() == 0)
    {
        Sample x;
        p.sender->progress(x.sender);
        p.receiver->progress(x.receiver);
        UdtTransferStats stats{};
        if (x.receiver.transferring && p.receiver->progress(&stats))
            sawLibraryStats = sawLibraryStats || stats.packetsReceivedTotal > 0;
        samples.push_back(x);
        ASSERT_LT(samples.size(), 4000u) << "the transfer took too long";
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_TRUE(sawLibraryStats);
    bool sawMiddle = false, sawRate = false;
    for (std::size_t i = 0; i < samples.size(); ++i)
    {
        const Sample& x = samples[i];
        SCOPED_TRACE("sample " + std::to_string(i));
        for (const FileProgress* q : {&x.sender, &x.receiver})
        {
            EXPECT_LE(q->bytesDone, size);
            EXPECT_EQ(q->bytesTotal, size);
            if (i > 0)
            {
                const FileProgress& before = q == &x.sender ? samples[i - 1].sender : samples[i - 1].receiver;
                EXPECT_GE(q->bytesDone, before.bytesDone) << "progress never goes back";
                EXPECT_GE(q->elapsedMs, before.elapsedMs);
            }
        }
        // The sender reads far ahead into its buffer; it reports what arrived.
        EXPECT_LE(x.sender.bytesDone, x.receiver.bytesDone + 256 * 1024);
        if (x.receiver.transferring && x.receiver.bytesDone > 0 && x.receiver.bytesDone < size / 2 &&
            x.sender.bytesDone < size)
            sawMiddle = true;
        if (x.receiver.transferring && x.receiver.bytesPerSecond > 0)
        {
            sawRate = true;
            EXPECT_GE(x.receiver.secondsLeft(), 0);
            EXPECT_LT(x.receiver.bytesPerSecond, 1e9);
        }
    }
    EXPECT_TRUE(sawMiddle);
    EXPECT_TRUE(sawRate);
    expectWholeFile(p, path, size, f.folder);
}

// The path between the two ends goes dead in the middle of a transfer: both
// ends give up on their own, report it, and keep no partial file.
void expectBothGiveUp(Pair& p, const std::string& folder)
{
    Listener::Event s, r;
    ASSERT_TRUE(p.senderEvents.waitForEvent(s, 180000));
    ASSERT_TRUE(p.receiverEvents.waitForEvent(r, 180000));
    EXPECT_EQ(s.kind, Listener::Error) << kindName(s.kind);
    EXPECT_EQ(r.kind, Listener::Error) << kindName(r.kind);
    EXPECT_TRUE(listFolder(folder).empty()) << "no partial file is kept";
    for (IFileMediaChannel* c : {p.sender.get(), p.receiver.get()})
    {
        FileProgress progress;
        EXPECT_FALSE(c->progress(progress));
        EXPECT_FALSE(progress.finished);
        EXPECT_GT(progress.bytesDone, 0);
        EXPECT_LT(progress.bytesDone, progress.bytesTotal);
        EXPECT_TRUE(c->isConnectionPending());
    }
    EXPECT_EQ(p.senderEvents.count(), 1u);
    EXPECT_EQ(p.receiverEvents.count(), 1u);
}

TEST_F(FileTransfer, APeerThatVanishesIsReportedOnBothSides)
{
    Factory f(dir);
    const std::string path = source(3000000, 51);
    Pair p(f.factory, f.factory, info(path));
    std::atomic<bool> dead{false};
    udttest::UdpRelay relay(udttest::loopback(static_cast<std::uint16_t>(p.sender->localPort())),
                            [&](udttest::UdpRelay::Direction, const char*, int) { return dead.load(); });
    p.sender->setRemote("127.0.0.1", p.receiver->localPort());
    p.receiver->setRemote("127.0.0.1", ntohs(relay.front().sin_port));
    p.start();
    FileProgress r;
    ASSERT_TRUE(waitFor(
        [&] {
            p.receiver->progress(r);
            return r.bytesDone >= 100000;
        },
        120000));
    dead = true;
    expectBothGiveUp(p, f.folder);
}

TEST_F(TunnelTransfer, ATunnelThatDropsInTheMiddleIsReportedOnBothSides)
{
    Factory f(dir, tunnel.relay.get(), true);
    const std::string path = source(3000000, 52);
    Pair p(f.factory, f.factory, info(path));
    p.pointAtEachOther();
    p.start();
    FileProgress r;
    ASSERT_TRUE(waitFor(
        [&] {
            p.receiver->progress(r);
            return r.bytesDone >= 50000;
        },
        120000));
    tunnel.server->dropSessions();
    expectBothGiveUp(p, f.folder);
    EXPECT_EQ(tunnel.relay->state(), kTunnelFailed);
}

} // namespace
