// Two agents send files to each other, directly, through the fake SIP service
// and through the relay and the fake tunnel server: the received file's
// checksum, one end report on each side, progress while data move; refusal,
// withdrawal and cancelling on either side; a peer that goes away in the
// middle. The reliable-UDP library paces at about 100 KB/s, so the files stay
// small.

#include "tests/files/FilesSupport.h"

#include <gtest/gtest.h>

using namespace Velmar;
using namespace filetest;

namespace {

class AgentFiles : public ::testing::Test
{
protected:
    void SetUp() override { useOwnFilePorts(); }

    std::string source(const std::string& name, std::size_t size, std::uint32_t seed)
    {
        const std::string path = dir.path() + "/" + name;
        EXPECT_TRUE(writeFile(path, randomBytes(size, seed)));
        return path;
    }

    // Offers the file and waits until the receiver was told of it; the offer
    // as the receiver sees it.
    FileInfo offer(FileAgent& s, FileAgent& r, const std::string& path, const std::string& name)
    {
        const int before = r.countFile("onIncomingFile", name);
        s.sendFile(r.uri(), FileInfo(name, path, static_cast<std::int64_t>(fileSize(path))));
        EXPECT_TRUE(pumpAgents({&s, &r}, [&] { return r.countFile("onIncomingFile", name) > before; }));
        return r.lastFile("onIncomingFile");
    }

    // A whole transfer the way the core runs it; the received file's path.
    std::string transfer(FileAgent& s, FileAgent& r, const std::string& path, const std::string& name,
                         FileProgress* midway = nullptr)
    {
        FileInfo offered = offer(s, r, path, name);
        EXPECT_EQ(offered.name, name);
        EXPECT_EQ(offered.size, fileSize(path));
        EXPECT_NE(r.lastOfferContact.find(";+sip.instance=\"<0123abcd1>\""), std::string::npos)
            << "the offer names the sender's installation: " << r.lastOfferContact;
        r.sendFileProvisional(s.key(), offered);
        FileInfo chosen = offered;
        chosen.savePath = dir.path() + "/saved-" + name;
        r.acceptFile(s.key(), chosen);
        EXPECT_TRUE(pumpAgents(
            {&s, &r},
            [&] {
                FileProgress p;
                if (midway && r.transferProgress(s.key(), name, p) && p.transferring && p.percent() > 0 &&
                    p.percent() < 100 && p.bytesPerSecond > 0 && midway->bytesDone == 0)
                    *midway = p;
                return r.hasFile("onFileFinishedByPeer", name) && s.hasFile("onFileFinished", name);
            },
            120000))
            << name;
        const FileInfo received = r.lastFile("onFileFinishedByPeer");
        // The receiver's word and the end of the dialog, as the core sends them.
        r.finishFile(s.key(), offered);
        r.cancelFile(s.key(), offered);
        FileProgress p;
        EXPECT_TRUE(pumpAgents({&s, &r}, [&] {
            return !s.transferProgress(r.uri(), name, p) && !r.transferProgress(s.key(), name, p);
        })) << "both records go with the dialog";
        EXPECT_EQ(s.fileEvents(name), (std::vector<std::string>{"onFileAccepted", "onFileFinished"}));
        EXPECT_EQ(r.fileEvents(name), (std::vector<std::string>{"onIncomingFile", "onFileFinishedByPeer"}));
        return received.path;
    }

    vxtest::TlsFolderScope tls;
    vxtest::TempDir dir;
};

TEST_F(AgentFiles, FilesGoDirectlyBothWaysWholeAndEndOnce)
{
    Factory af(dir, nullptr, false, "alice-in"), bf(dir, nullptr, false, "bob-in");
    FileAgent alice("alice", af.factory), bob("bob", bf.factory);
    struct Case
    {
        std::size_t size;
        const char* name;
    };
    for (const Case& c : {Case{0, "empty.txt"}, Case{1, "one.bin"}, Case{2000000, "two-megabytes.bin"}})
    {
        SCOPED_TRACE(c.name);
        const std::string path = source(c.name, c.size, static_cast<std::uint32_t>(c.size + 7));
        FileProgress midway;
        const std::string received = transfer(alice, bob, path, c.name, c.size > 100000 ? &midway : nullptr);
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.rfind(bf.folder + "/", 0), 0u) << received << ": in the receiver's private folder";
        EXPECT_EQ(fileSize(received), static_cast<std::int64_t>(c.size));
        EXPECT_EQ(sha256File(received), sha256File(path));
        if (c.size > 100000)
        {
            EXPECT_GT(midway.bytesDone, 0) << "progress while the data moved";
            EXPECT_GT(midway.percent(), 0);
            EXPECT_LT(midway.percent(), 100);
            EXPECT_GE(midway.secondsLeft(), 0);
        }
    }
    // And the other way.
    const std::string path = source("reply.txt", 5000, 3);
    const std::string received = transfer(bob, alice, path, "reply.txt");
    EXPECT_EQ(sha256File(received), sha256File(path));
    EXPECT_EQ(received.rfind(af.folder + "/", 0), 0u);
}

// Agents registered at the fake SIP service offer files by address: the
// offer, the receiver's word and the end of the dialog all pass the service.
TEST_F(AgentFiles, FilesGoBetweenAgentsRegisteredAtTheService)
{
    vxtest::FakeSipService::Options options;
    options.realm = "vemvox.test";
    options.users = {{"alice", "secret"}, {"bob", "secret"}};
    vxtest::FakeSipService service(options);
    Factory af(dir, nullptr, false, "alice-in"), bf(dir, nullptr, false, "bob-in");
    FileAgent alice(service, "alice", af.factory), bob(service, "bob", bf.factory);
    alice.startRegistering();
    bob.startRegistering();
    ASSERT_TRUE(pumpAgents({&alice, &bob},
                           [&] { return alice.has("onRegisterSuccess") && bob.has("onRegisterSuccess"); }));

    const std::string path = source("through-the-service.txt", 5000, 11);
    const std::string received = transfer(alice, bob, path, "through-the-service.txt");
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(sha256File(received), sha256File(path));
    EXPECT_EQ(service.callAnswers().front(), 200) << "the offer was answered through the service";
    EXPECT_GE(service.requests("INFO").size(), 1u);
    EXPECT_GE(service.requests("BYE").size(), 1u);
}

TEST_F(AgentFiles, FilesGoThroughTheTunnelServer)
{
    TunnelFixture tunnel;
    ASSERT_TRUE(tunnel.loggedIn());
    Factory af(dir, tunnel.relay.get(), true, "alice-in"), bf(dir, tunnel.relay.get(), true, "bob-in");
    FileAgent alice("alice", af.factory), bob("bob", bf.factory);
    const std::string path = source("through.bin", 300001, 11);
    const std::string received = transfer(alice, bob, path, "through.bin");
    EXPECT_EQ(sha256File(received), sha256File(path));
    EXPECT_GT(tunnel.relay->counters().mediaIn.load(), 0u) << "the data came through the relay";
}

TEST_F(AgentFiles, RefusalWithdrawalAndCancellingReachBothSides)
{
    Factory af(dir, nullptr, false, "alice-in"), bf(dir, nullptr, false, "bob-in");
    FileAgent alice("alice", af.factory), bob("bob", bf.factory);
    const std::string path = source("big.bin", 1500000, 5);

    // Refused by the receiver: the sender hears it; the receiver's own
    // refusal is no news to it.
    FileInfo offered = offer(alice, bob, path, "big.bin");
    bob.rejectFile(alice.key(), offered, 480);
    ASSERT_TRUE(pumpAgents({&alice, &bob}, [&] { return alice.hasFile("onFileFailed", "big.bin"); }));
    EXPECT_EQ(bob.fileEvents("big.bin"), (std::vector<std::string>{"onIncomingFile"}));
    alice.files.clear();
    bob.files.clear();

    // Withdrawn before any answer: the sender is ready at once, the receiver
    // hears that the offer went.
    offered = offer(alice, bob, path, "big.bin");
    alice.cancelFile(bob.uri(), offered);
    ASSERT_TRUE(pumpAgents({&alice, &bob}, [&] { return bob.hasFile("onFileCancelledByPeer", "big.bin"); }));
    EXPECT_EQ(alice.fileEvents("big.bin"), (std::vector<std::string>{"onFileToReady"}));
    alice.files.clear();
    bob.files.clear();

    // Cancelled in the middle, once by each side: the other side hears it,
    // and no partial file stays behind.
    for (bool bySender : {true, false})
    {
        SCOPED_TRACE(bySender ? "cancelled by the sender" : "cancelled by the receiver");
        offered = offer(alice, bob, path, "big.bin");
        bob.acceptFile(alice.key(), offered);
        FileProgress p;
        ASSERT_TRUE(pumpAgents({&alice, &bob}, [&] {
            return bob.transferProgress(alice.key(), "big.bin", p) && p.bytesDone > 50000;
        }));
        if (bySender)
            alice.cancelFile(bob.uri(), offered);
        else
            bob.cancelFile(alice.key(), offered);
        FileAgent& other = bySender ? bob : alice;
        ASSERT_TRUE(pumpAgents({&alice, &bob}, [&] { return other.hasFile("onFileCancelledByPeer", "big.bin"); }));
        ASSERT_TRUE(pumpAgents({&alice, &bob}, [&] {
            return !alice.transferProgress(bob.uri(), "big.bin", p) && !bob.transferProgress(alice.key(), "big.bin", p);
        }));
        EXPECT_TRUE(bf.factory.waitForEndedTransfers(30000));
        EXPECT_TRUE(listFolder(bf.folder).empty()) << "the partial file is removed";
        EXPECT_FALSE(alice.hasFile("onFileFinished", "big.bin"));
        EXPECT_FALSE(bob.hasFile("onFileFinishedByPeer", "big.bin"));
        alice.files.clear();
        bob.files.clear();
    }
}

TEST_F(AgentFiles, OneNameOnceAtATimeAndOnlyTheReceiversFinishEndsTheTransfer)
{
    Factory af(dir, nullptr, false, "alice-in"), bf(dir, nullptr, false, "bob-in");
    FileAgent alice("alice", af.factory), bob("bob", bf.factory);
    const std::string path = source("notes.txt", 300000, 9);
    FileInfo offered = offer(alice, bob, path, "notes.txt");

    // A second send of the same name while the first runs goes nowhere.
    alice.sendFile(bob.uri(), FileInfo("notes.txt", path, 300000));
    pumpAgents({&alice, &bob}, [] { return false; }, 500);
    EXPECT_EQ(bob.countFile("onIncomingFile", "notes.txt"), 1);
    EXPECT_FALSE(alice.hasFile("onFileFailed", "notes.txt")) << "the first transfer goes on";

    bob.acceptFile(alice.key(), offered);
    FileProgress p;
    ASSERT_TRUE(pumpAgents({&alice, &bob}, [&] {
        return bob.transferProgress(alice.key(), "notes.txt", p) && p.bytesDone > 0;
    }));
    // The sender's "FINISH" means nothing to the receiver, which still waits
    // for the whole file.
    alice.finishFile(bob.uri(), offered);
    pumpAgents({&alice, &bob}, [] { return false; }, 300);
    EXPECT_FALSE(bob.hasFile("onFileFinishedByPeer", "notes.txt"));
    EXPECT_FALSE(alice.hasFile("onFileFinished", "notes.txt"));
    ASSERT_TRUE(pumpAgents(
        {&alice, &bob},
        [&] { return bob.hasFile("onFileFinishedByPeer", "notes.txt") && alice.hasFile("onFileFinished", "notes.txt"); },
        60000));
    EXPECT_EQ(sha256File(bob.lastFile("onFileFinishedByPeer").path), sha256File(path));
}

TEST_F(AgentFiles, APeerThatGoesAwayInTheMiddleIsReportedAndLeavesNoPartialFile)
{
    for (bool receiverGoes : {true, false})
    {
        SCOPED_TRACE(receiverGoes ? "the receiver goes" : "the sender goes");
        Factory af(dir, nullptr, false, "alice-in"), bf(dir, nullptr, false, "bob-in");
        auto alice = std::make_unique<FileAgent>("alice", af.factory);
        auto bob = std::make_unique<FileAgent>("bob", bf.factory);
        const std::string path = source("gone.bin", 1500000, 13);
        FileInfo offered = offer(*alice, *bob, path, "gone.bin");
        bob->acceptFile(alice->key(), offered);
        FileProgress p;
        ASSERT_TRUE(pumpAgents({alice.get(), bob.get()}, [&] {
            return bob->transferProgress(alice->key(), "gone.bin", p) && p.bytesDone > 50000;
        }));
        const std::string aliceKey = alice->key(), bobUri = bob->uri();
        std::unique_ptr<FileAgent>& gone = receiverGoes ? bob : alice;
        std::unique_ptr<FileAgent>& stays = receiverGoes ? alice : bob;
        gone.reset();
        ASSERT_TRUE(pumpAgents(
            {stays.get()},
            [&] {
                return stays->hasFile("onFileTransferError", "gone.bin") ||
                       stays->hasFile("onFileCancelledByPeer", "gone.bin");
            },
            90000));
        EXPECT_FALSE(stays->hasFile("onFileFinished", "gone.bin"));
        EXPECT_FALSE(stays->hasFile("onFileFinishedByPeer", "gone.bin"));
        // The survivor's channel goes with the record (the core cancels it).
        stays->cancelFile(receiverGoes ? bobUri : aliceKey, offered);
        EXPECT_TRUE(bf.factory.waitForEndedTransfers(30000));
        EXPECT_TRUE(listFolder(bf.folder).empty()) << "no partial file";
    }
}

TEST_F(AgentFiles, OffersWaitingForTheUserAreCappedPerPeerAndSizesAreSixtyFourBit)
{
    Factory af(dir, nullptr, false, "alice-in"), bf(dir, nullptr, false, "bob-in");
    FileAgent alice("alice", af.factory), bob("bob", bf.factory);
    // A file above 4 GiB that takes no disk: only its announced size matters here.
    const std::string big = dir.path() + "/huge.iso";
    const std::int64_t bigSize = 5LL * 1024 * 1024 * 1024 + 7;
    ASSERT_TRUE(writeSparseFile(big, bigSize, "head", "tail"));
    FileInfo offered = offer(alice, bob, big, "huge.iso");
    EXPECT_EQ(offered.size, bigSize);

    // Seven more wait beside it; the ninth is refused, and its sender hears so.
    const std::string small = source("small.txt", 1, 1);
    for (int i = 1; i <= 8; ++i)
        alice.sendFile(bob.uri(), FileInfo("file" + std::to_string(i) + ".txt", small, 1));
    ASSERT_TRUE(pumpAgents({&alice, &bob}, [&] { return alice.hasFile("onFileFailed", "file8.txt"); }));
    int waiting = 0;
    for (const auto& [e, info] : bob.files)
        waiting += e == "onIncomingFile";
    EXPECT_EQ(waiting, 8);
    EXPECT_FALSE(bob.hasFile("onIncomingFile", "file8.txt"));
    for (int i = 1; i <= 7; ++i)
        EXPECT_FALSE(alice.hasFile("onFileFailed", "file" + std::to_string(i) + ".txt")) << i;
}

} // namespace
