// The file channel on its own: its port search, what it reads and reports
// before and after a transfer, the peer addresses it refuses, whom its
// listener answers, where a received file goes, and how deleting or releasing
// a channel ends its transfer.

#include "FileMediaTestSupport.h"
#include "tests/udt/UdtTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Velmar;
using namespace filetest;

namespace {

class FileChannel : public ::testing::Test
{
protected:
    // The port goes in as the place to start searching and comes back as the one found. The caller
    // owns the channel; without a listener of its own it reports to the fixture's.
    std::unique_ptr<IFileMediaChannel> make(std::uint16_t start, Listener* listener = nullptr)
    {
        std::uint16_t port = start;
        std::unique_ptr<IFileMediaChannel> c(f.factory.createChannel("127.0.0.1", lo, hi, &port,
                                                                     listener ? listener : &listener0));
        EXPECT_EQ(port, c->localPort()) << "the port written back is the channel's";
        return c;
    }
    // A UDP socket holding 0.0.0.0:port, as another program would.
    struct Holder
    {
        explicit Holder(std::uint16_t port)
        {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        ~Holder() { ::close(fd); }
        int fd;
        bool held;
    };

    // Declared before the factory that is built from it, so the folder is removed only after the
    // factory is gone.
    vxtest::TempDir dir;
    Factory f{dir};
    Listener listener0;
    const std::uint16_t lo = portBlock();
    // The top of the range is not handed out itself: counting from lo in steps of two, the usable
    // offsets are 0, 2, 4, 6, 8 and 10.
    const std::uint16_t hi = static_cast<std::uint16_t>(portBlock() + 12);
};

TEST_F(FileChannel, SearchesEverySecondPortAndWrapsToTheBottom)
{
    struct Case
    {
        const char* what;
        std::vector<int> taken; // offsets from lo held by others
        int start;              // offset from lo
        int expected;           // offset from lo; -1: no port
    };
    // With 8 and 10 taken and a start at 8, the search tries 8 and 10, meets the top at 12 and
    // goes on at 0. With all even ports taken and a start at 4 it tries 4, 6, 8, 10, 0 and 2, then
    // gives up before reaching 4 again.
    const std::vector<Case> cases = {
        {"the start port", {}, 0, 0},
        {"the first two taken", {0, 2}, 0, 4},
        {"an odd start keeps odd ports", {}, 3, 3},
        {"past the top: from the bottom", {}, 12, 0},
        {"above the top: from the bottom", {}, 40, 0},
        {"below the bottom: from the bottom", {}, -6, 0},
        {"the top part taken: wraps", {8, 10}, 8, 0},
        {"wraps but stops before the start", {0, 2, 4, 6, 8, 10}, 4, -1},
        {"everything taken", {0, 2, 4, 6, 8, 10}, 0, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Lives for one case only. Its sockets close at the end of the loop body, so the next case
        // finds the ports free again.
        std::vector<std::unique_ptr<Holder>> holders;
        for (int t : c.taken)
        {
            holders.push_back(std::make_unique<Holder>(static_cast<std::uint16_t>(lo + t)));
            ASSERT_TRUE(holders.back()->held) << "port " << lo + t << " is in use here; re-run";
        }
        auto channel = make(static_cast<std::uint16_t>(lo + c.start));
        if (c.expected < 0)
        {
            // A channel object is returned even when no port was found; it reads as port 0 and
            // refuses to start in either direction.
            EXPECT_EQ(channel->localPort(), 0) << "no port reads as 0, not as the start port";
            EXPECT_FALSE(channel->startSending());
            EXPECT_FALSE(channel->startReceiving());
        }
        else
        {
            EXPECT_EQ(channel->localPort(), lo + c.expected);
            // The channel holds its port until its transfer binds it.
            Holder again(static_cast<std::uint16_t>(channel->localPort()));
            // The channel already has the port, so a second bind to it has to fail. Otherwise
            // another program could take it between the search and the transfer.
            EXPECT_FALSE(again.held);
        }
    }
    EXPECT_EQ(f.factory.channelCount(), 0u);
    EXPECT_TRUE(f.factory.waitForEndedTransfers(5000));
}

TEST_F(FileChannel, ReportsItsStateBeforeAnyTransfer)
{
    auto c = make(lo);
    EXPECT_TRUE(c->isConnectionPending());
    c->setRemote("127.0.0.1", 9999);
    std::string address;
    int port = 0;
    c->remote(address, port);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, 9999);

    // The size does not fit in 32 bits, so a narrower type anywhere on the way would change it.
    FileInfo info("report.pdf", "/somewhere/report.pdf", 5'000'000'000LL);
    info.saveName = "mine.pdf";
    c->setFileInfo(info);
    FileInfo copy = c->fileInfo();
    EXPECT_EQ(copy.name, "report.pdf");
    EXPECT_EQ(copy.saveName, "mine.pdf");
    EXPECT_EQ(copy.size, 5'000'000'000LL);

    UdtTransferStats stats;
    // Fills the record with a pattern, so that even writing zeros into it would show in the
    // comparison.
    std::memset(&stats, 0x5a, sizeof stats);
    const UdtTransferStats before = stats;
    EXPECT_FALSE(c->progress(&stats));
    EXPECT_EQ(std::memcmp(&stats, &before, sizeof stats), 0) << "the record is left untouched";

    FileProgress p;
    // This overload also returns false, but it does fill the record: the total comes from the file
    // information, nothing is done yet, and the time left is -1 for unknown.
    EXPECT_FALSE(c->progress(p));
    EXPECT_EQ(p.bytesDone, 0);
    EXPECT_EQ(p.bytesTotal, 5'000'000'000LL);
    EXPECT_FALSE(p.transferring);
    EXPECT_FALSE(p.finished);
    EXPECT_EQ(p.secondsLeft(), -1);
    EXPECT_EQ(p.percent(), 0);
    EXPECT_EQ(f.factory.channelCount(), 1u);
    c.reset();
    // Deleting the channel takes it off the factory's count; the owner does not have to tell the
    // factory.
    EXPECT_EQ(f.factory.channelCount(), 0u);
    EXPECT_EQ(listener0.count(), 0u);
}

TEST_F(FileChannel, APeerAddressThatIsNotADottedUnicastAddressIsAnErrorWithoutAnyPacket)
{
    // Something listens where a careless channel would send.
    udttest::RawUdp watcher;
    const std::vector<std::pair<std::string, int>> remotes = {
        {"localhost", watcher.port()}, {"0.0.0.0", watcher.port()},   {"", watcher.port()},
        {"127.0.0.1", 0},              {"127.0.0.1", 70000},          {"256.1.1.1", watcher.port()},
        {"224.0.0.1", watcher.port()}, {"127.1", watcher.port()},     {"127.0.0.1 ", watcher.port()},
    };
    for (bool sender : {true, false})
    {
        for (const auto& [address, port] : remotes)
        {
            SCOPED_TRACE(std::string(sender ? "sender, " : "receiver, ") + "\"" + address + "\" " +
                         std::to_string(port));
            // Declared before the channel, so it is destroyed after it and is there for any report
            // the channel still makes.
            Listener l;
            auto c = make(lo, &l);
            c->setRemote(address, port);
            c->setTransferId("peer");
            c->setFileInfo(FileInfo("a", dir.file("a"), 10));
            // Starting succeeds even with a bad address. The error comes afterwards through the
            // listener, under the transfer id set above.
            ASSERT_TRUE(sender ? c->startSending() : c->startReceiving());
            Listener::Event e;
            ASSERT_TRUE(l.waitForEvent(e, 10000));
            EXPECT_EQ(e.kind, Listener::Error);
            EXPECT_EQ(e.id, "peer");
            EXPECT_TRUE(c->isConnectionPending());
            // The failed attempt counts as the one start, although the connection still reads as
            // pending.
            EXPECT_FALSE(sender ? c->startSending() : c->startReceiving()) << "a channel starts once";
        }
    }
    // Waits a moment for stray packets after all the attempts, as the socket would have queued any
    // sent earlier.
    EXPECT_TRUE(watcher.receive(300).empty());
    EXPECT_TRUE(listFolder(f.folder).empty()) << "no received file is left";
}

TEST_F(FileChannel, TheListenerAnswersOnlyTheNegotiatedPeer)
{
    const std::string payload = randomBytes(30000, 3);
    ASSERT_TRUE(writeFile(dir.file("out.bin"), payload));
    Listener sl, rl;
    // The sender starts at an even offset and the receiver at an odd one, so their searches never
    // try the same port.
    auto sender = make(lo, &sl);
    auto receiver = make(static_cast<std::uint16_t>(lo + 1), &rl);
    sender->setRemote("127.0.0.1", receiver->localPort());
    sender->setFileInfo(FileInfo("out.bin", dir.file("out.bin"), static_cast<std::int64_t>(payload.size())));
    // The sender starts alone, so it is waiting for its peer while the stranger asks.
    ASSERT_TRUE(sender->startSending());

    // A stranger on another address asks first and hears nothing.
    udttest::RawUdp stranger(0x7F000002); // 127.0.0.2
    const sockaddr_in listening = udttest::loopback(static_cast<std::uint16_t>(sender->localPort()));
    // Sends the same request several times, so a listener that ignored only the first would be
    // caught as well.
    for (int i = 0; i < 5; ++i)
        stranger.sendTo(listening, {0x80000000u, 0, 2, 4242, 1024, 25600});
    EXPECT_TRUE(stranger.receive(1500).empty()) << "the listener answered a stranger";

    receiver->setRemote("127.0.0.1", sender->localPort());
    receiver->setFileInfo(FileInfo("out.bin", "", static_cast<std::int64_t>(payload.size())));
    // The real peer comes after the stranger and must still be served, which shows that the
    // refused packets did not disturb the waiting sender.
    ASSERT_TRUE(receiver->startReceiving());
    Listener::Event s, r;
    ASSERT_TRUE(rl.waitForEvent(r, 120000));
    ASSERT_TRUE(sl.waitForEvent(s, 120000));
    EXPECT_EQ(s.kind, Listener::Finished);
    // The two ends report differently: the sender Finished, the receiver FinishedByPeer. The file
    // is then read at the path in the receiver's event, because the channel chooses it.
    ASSERT_EQ(r.kind, Listener::FinishedByPeer);
    EXPECT_EQ(readFile(r.info.path), payload);
}

TEST_F(FileChannel, TheReceivedFileIsOursInAPrivateFolder)
{
    // The folder exists already and is open to everyone: the channel closes it.
    const std::string folder = f.folder;
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    // mkdir applies the umask to its mode, so only this call makes the folder really open to
    // everyone.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const std::string payload = randomBytes(5000, 4);
    ASSERT_TRUE(writeFile(dir.file("in.bin"), payload));
    Listener sl, rl;
    auto sender = make(lo, &sl);
    auto receiver = make(static_cast<std::uint16_t>(lo + 1), &rl);
    sender->setRemote("127.0.0.1", receiver->localPort());
    receiver->setRemote("127.0.0.1", sender->localPort());
    sender->setFileInfo(FileInfo("in.bin", dir.file("in.bin"), 5000));
    // What a peer controls (its name for the file, the session's Call-ID as the
    // transfer id) never makes the name.
    receiver->setFileInfo(FileInfo("../../evil name", "", 5000));
    receiver->setTransferId("call-id/../../x");
    // Here the receiver starts first and has to keep trying until the sender is there.
    ASSERT_TRUE(receiver->startReceiving());
    ASSERT_TRUE(sender->startSending());
    Listener::Event r;
    ASSERT_TRUE(rl.waitForEvent(r, 120000));
    ASSERT_EQ(r.kind, Listener::FinishedByPeer);
    // The id and the peer's file name are passed on unchanged in the event. They are only kept out
    // of the path on disk.
    EXPECT_EQ(r.id, "call-id/../../x");
    EXPECT_EQ(r.info.name, "../../evil name");
    EXPECT_EQ(receiver->fileInfo().path, r.info.path);

    const std::string path = r.info.path;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // path begins with the folder.
    ASSERT_EQ(path.rfind(folder + "/", 0), 0u) << path;
    const std::string name = path.substr(folder.size() + 1);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find("evil"), std::string::npos);
    EXPECT_EQ(name.find("call-id"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // lstat does not follow links, so a symbolic link in place of the file would fail the next
    // check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(path), payload);
    EXPECT_EQ(listFolder(folder).size(), 1u);

    // A second receive never meets the first file's name.
    Listener sl2, rl2;
    // Uses fresh ports because the first two channels still exist at this point.
    auto sender2 = make(static_cast<std::uint16_t>(lo + 4), &sl2);
    auto receiver2 = make(static_cast<std::uint16_t>(lo + 5), &rl2);
    sender2->setRemote("127.0.0.1", receiver2->localPort());
    receiver2->setRemote("127.0.0.1", sender2->localPort());
    sender2->setFileInfo(FileInfo("in.bin", dir.file("in.bin"), 5000));
    receiver2->setFileInfo(FileInfo("in.bin", "", 5000));
    ASSERT_TRUE(receiver2->startReceiving());
    ASSERT_TRUE(sender2->startSending());
    ASSERT_TRUE(rl2.waitForEvent(r, 120000));
    ASSERT_EQ(r.kind, Listener::FinishedByPeer);
    EXPECT_NE(r.info.path, path);
    EXPECT_EQ(readFile(path), payload) << "the first file is untouched";
    EXPECT_EQ(listFolder(folder).size(), 2u);

    // Deleting the channels leaves the received files to the user interface.
    receiver.reset();
    receiver2.reset();
    // Waits for the transfers to end before looking again, so that a file removed late would be
    // noticed.
    EXPECT_TRUE(f.factory.waitForEndedTransfers(20000));
    EXPECT_EQ(listFolder(folder).size(), 2u);
}

TEST_F(FileChannel, AShortReceiveIsAFailureAndLeavesNoFile)
{
    // The sender sends all it has and is content; the receiver was told of
    // more and must not hand over a truncated file as complete.
    const std::string payload = randomBytes(200000, 5);
    ASSERT_TRUE(writeFile(dir.file("short.bin"), payload));
    Listener sl, rl;
    auto sender = make(lo, &sl);
    auto receiver = make(static_cast<std::uint16_t>(lo + 1), &rl);
    sender->setRemote("127.0.0.1", receiver->localPort());
    receiver->setRemote("127.0.0.1", sender->localPort());
    sender->setFileInfo(FileInfo("short.bin", dir.file("short.bin"), 200000));
    // Announces 300000 bytes where the sender has only 200000, so the two sides must disagree
    // about the outcome.
    receiver->setFileInfo(FileInfo("short.bin", "", 300000));
    ASSERT_TRUE(receiver->startReceiving());
    ASSERT_TRUE(sender->startSending());
    Listener::Event s, r;
    ASSERT_TRUE(sl.waitForEvent(s, 120000));
    ASSERT_TRUE(rl.waitForEvent(r, 120000));
    EXPECT_EQ(s.kind, Listener::Finished);
    EXPECT_EQ(r.kind, Listener::Error);
    EXPECT_TRUE(r.info.path.empty());
    EXPECT_TRUE(listFolder(f.folder).empty()) << "the partial file is removed";
    FileProgress p;
    // After the failure the call returns false but still tells how far it got: all 200000 bytes
    // sent, yet not finished.
    EXPECT_FALSE(receiver->progress(p));
    EXPECT_FALSE(p.finished);
    EXPECT_EQ(p.bytesDone, 200000);
    EXPECT_TRUE(receiver->isConnectionPending());
}

TEST_F(FileChannel, AFolderThatCannotBeMadeIsATransferError)
{
    // An ordinary file stands where a parent folder is needed, so creating "incoming" beneath it
    // must fail.
    ASSERT_TRUE(writeFile(dir.file("blocker"), "not a folder"));
    f.factory.setReceiveFolder(dir.file("blocker") + "/incoming");
    Listener l;
    auto c = make(lo, &l);
    c->setRemote("127.0.0.1", lo + 7);
    c->setFileInfo(FileInfo("x", "", 10));
    // As with a bad address, the start itself succeeds and the problem is reported through the
    // listener.
    ASSERT_TRUE(c->startReceiving());
    Listener::Event e;
    ASSERT_TRUE(l.waitForEvent(e, 10000));
    EXPECT_EQ(e.kind, Listener::Error);
}

TEST_F(FileChannel, DeletingAChannelEndsItsTransferWithoutACallback)
{
    // In each phase: before starting, while the sender waits for its peer,
    // while the receiver's handshake goes unanswered (the deletion cuts it
    // short: no thread stays behind for the handshake's 30 s).
    udttest::RawUdp silent;
    {
        Listener l;
        auto c = make(lo, &l);
        c.reset();
        EXPECT_EQ(l.count(), 0u);
    }
    {
        Listener l;
        auto c = make(lo, &l);
        c->setRemote("127.0.0.1", silent.port());
        c->setFileInfo(FileInfo("f", dir.file("f"), 1));
        ASSERT_TRUE(writeFile(dir.file("f"), "x"));
        ASSERT_TRUE(c->startSending());
        // The arriving packet proves that the transfer is running, so the deletion below really
        // interrupts it.
        EXPECT_FALSE(silent.receive(5000).empty()) << "the listener punches a hole towards its peer";
        c.reset();
        // Waits for the transfer to end before counting events, because a callback could otherwise
        // still come after the check.
        EXPECT_TRUE(f.factory.waitForEndedTransfers(10000));
        EXPECT_EQ(l.count(), 0u);
    }
    {
        Listener l;
        auto c = make(lo, &l);
        c->setRemote("127.0.0.1", silent.port());
        c->setFileInfo(FileInfo("f", "", 1000));
        ASSERT_TRUE(c->startReceiving());
        EXPECT_FALSE(silent.receive(5000).empty()) << "the handshake has begun";
        c.reset();
        // The limit of 10 seconds is shorter than the handshake's 30, so this passes only when the
        // deletion cuts the handshake short.
        EXPECT_TRUE(f.factory.waitForEndedTransfers(10000)) << "the handshake went on";
        EXPECT_EQ(l.count(), 0u);
        EXPECT_TRUE(listFolder(f.folder).empty()) << "the file begun for it is gone";
    }
}

TEST_F(FileChannel, ReleasedChannelsStayForTheirOwnersToDelete)
{
    Listener l;
    auto a = make(lo, &l);
    // Never started, while the other channel has a transfer running, so releasing is checked in
    // both states.
    auto b = make(static_cast<std::uint16_t>(lo + 2), &l);
    udttest::RawUdp silent;
    a->setRemote("127.0.0.1", silent.port());
    a->setFileInfo(FileInfo("f", dir.file("f"), 1));
    ASSERT_TRUE(writeFile(dir.file("f"), "x"));
    ASSERT_TRUE(a->startSending());
    EXPECT_EQ(f.factory.channelCount(), 2u);
    // Ends the transfers and empties the factory's count, but the channel objects still belong to
    // the pointers here. They can be read afterwards, and a start is refused.
    f.factory.deleteAllChannels();
    EXPECT_EQ(f.factory.channelCount(), 0u);
    EXPECT_TRUE(f.factory.waitForEndedTransfers(10000));
    EXPECT_FALSE(b->startReceiving());
    EXPECT_TRUE(b->isConnectionPending());
    EXPECT_EQ(a->fileInfo().name, "f");
    // Deleting the channels after their release must work without a second clean-up in the
    // factory, and without any report to the listener.
    a.reset();
    b.reset();
    EXPECT_EQ(l.count(), 0u);
}

} // namespace
