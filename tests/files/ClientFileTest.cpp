// Two whole clients (core and agent) signed in to the fake account service as
// contacts of each other, with kamailio as their SIP service, send files to
// each other the way the user interface drives the core: offers, acceptance,
// progress, the end on both sides; cancelling, and a failure in the middle
// (the file to send vanished) reported to both cores.

#include "tests/calls/CallSupport.h"
#include "tests/calls/WholeClient.h"
#include "tests/core/CoreFakes.h"
#include "tests/files/FilesSupport.h"
#include "tests/peers/account-service/FakeAccountService.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/CoreMachines.h"
#include "velmar/clientDriver/GUIDriver.h"

#include <gtest/gtest.h>

using namespace Velmar;
using namespace vxtest;
using filetest::Factory;

namespace {

struct Client : WholeClient
{
    // What the file delegates reported, as "delegate:file name" -> first text.
    struct Seen
    {
        std::vector<std::pair<std::string, std::string>> events;
        void add(const char* what, const std::string& name, const std::string& text)
        {
            events.emplace_back(std::string(what) + ":" + name, text);
        }
        void offered(const std::string& peer, const std::string&, const std::string& name, long) { add("offered", name, peer); }
        void accepted(const std::string& peer, const std::string&, const std::string& name, long) { add("accepted", name, peer); }
        void finished(const std::string& peer, const std::string&, const std::string& name, long) { add("finished", name, peer); }
        void finishedByPeer(const std::string&, const std::string& path, const std::string& name, long)
        {
            add("finishedByPeer", name, path);
        }
        void cancelled(const std::string& peer, const std::string&, const std::string& name, long) { add("cancelled", name, peer); }
        void stale(const std::string& peer, const std::string&, const std::string& name, long) { add("stale", name, peer); }
        void failed(const std::string& peer, const std::string&, const std::string& name, long) { add("sendFailed", name, peer); }
        bool has(const std::string& e) const
        {
            return std::any_of(events.begin(), events.end(), [&](const auto& p) { return p.first == e; });
        }
        std::string text(const std::string& e) const
        {
            for (const auto& p : events)
                if (p.first == e)
                    return p.second;
            return std::string();
        }
    };

    static vx::voice::AudioSettings audio(const TempDir& dir, const std::string& name)
    {
        vx::voice::AudioSettings s;
        s.backend = vx::voice::AudioSettings::Backend::File;
        s.outputFile = dir.file(name + "-speaker.wav");
        return s;
    }

    Client(const TempDir& dir, const std::string& name, FakeAccountService& service)
        : WholeClient(name, service, audio(dir, name))
    {
        core->fileOffered += std::make_pair(&seen, &Seen::offered);
        core->fileAccepted += std::make_pair(&seen, &Seen::accepted);
        core->fileFinished += std::make_pair(&seen, &Seen::finished);
        core->fileFinishedByPeer += std::make_pair(&seen, &Seen::finishedByPeer);
        core->fileCancelled += std::make_pair(&seen, &Seen::cancelled);
        core->fileStale += std::make_pair(&seen, &Seen::stale);
        core->fileSendFailed += std::make_pair(&seen, &Seen::failed);
    }
    // The core goes before what its delegates call.
    ~Client() override { core.reset(); }

    bool transferIn(const char* state)
    {
        for (Machine* m : core->runtimeMachines(MachineTypes::targetFileTransfer()))
            if (inState(m, state))
                return true;
        return false;
    }

    Seen seen;
};

bool pumpClients(Client& a, Client& b, const std::function<bool()>& done, int ms = 30000)
{
    return vxtest::pumpClients(a, b, done, ms);
}

class ClientFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(proxy.started());
        filetest::useOwnFilePorts();
        service.addAccount("alice@mail.test", "secret", "Alice");
        service.addAccount("bob@mail.test", "secret", "Bob");
        for (const auto& [me, other, nick] : {std::tuple{"alice@mail.test", "bob@mail.test", "Bob"},
                                              std::tuple{"bob@mail.test", "alice@mail.test", "Alice"}})
        {
            auto a = service.account(me);
            a.buddies[other] = FakeAccountService::Buddy{nick, VelBoth, ""};
            service.setAccount(me, a);
        }
        VelmarSoapResult context{};
        context.baseUrl = "http://127.0.0.1:9/web/";
        context.serviceProxy = "sip:127.0.0.1";
        context.outboundProxy = proxy.uri();
        service.setContext(context);
        setCookieFile(dir.file("cookies"));
    }

    // Both signed in, each with the other in its contact list, and each
    // agent's files going through its own channel factory.
    void signIn(Client& a, Client& b, Factory& af, Factory& bf)
    {
        for (Client* c : {&a, &b})
        {
            c->core->start();
            c->core->login();
        }
        ASSERT_TRUE(pumpClients(a, b, [&] {
            return a.appState() == "ready" && b.appState() == "ready" && a.core->getBuddy(b.address()) &&
                   b.core->getBuddy(a.address());
        }, 90000)) << a.appState() << " " << b.appState();
        a.agent()->setFileMediaFactory(&af.factory);
        b.agent()->setFileMediaFactory(&bf.factory);
    }

    // `from` offers the file to `to`, which accepts it as the dialogs do.
    FileInfo offerAndAccept(Client& from, Client& to, const std::string& path, const std::string& name)
    {
        from.core->sendFile(to.address(), FileInfo(name, path, filetest::fileSize(path)));
        EXPECT_TRUE(pumpClients(from, to, [&] { return to.seen.has("offered:" + name); }));
        EXPECT_EQ(to.seen.text("offered:" + name), from.address());
        FileInfo chosen(name, "", filetest::fileSize(path));
        chosen.saveName = name;
        chosen.savePath = dir.file("saved-" + name);
        to.core->acceptFile(from.address(), chosen);
        EXPECT_TRUE(pumpClients(from, to, [&] { return from.seen.has("accepted:" + name); }));
        return chosen;
    }

    std::string source(const std::string& name, std::size_t size, std::uint32_t seed)
    {
        const std::string path = dir.file(name);
        EXPECT_TRUE(filetest::writeFile(path, filetest::randomBytes(size, seed)));
        return path;
    }

    TlsFolderScope tls;
    TempDir dir;
    CallProxy proxy;
    FakeAccountService service;
};

TEST_F(ClientFiles, TwoClientsSendFilesToEachOtherWithProgress)
{
    Factory af(dir, nullptr, false, "alice-in"), bf(dir, nullptr, false, "bob-in");
    Client alice(dir, "alice", service), bob(dir, "bob", service);
    signIn(alice, bob, af, bf);

    const std::string path = source("report.pdf", 500000, 21);
    offerAndAccept(alice, bob, path, "report.pdf");
    FileProgress midway;
    ASSERT_TRUE(pumpClients(alice, bob, [&] {
        FileProgress p;
        if (midway.bytesDone == 0 && alice.core->fileProgress(bob.address(), "report.pdf", p) && p.transferring &&
            p.percent() > 0 && p.percent() < 100)
            midway = p;
        return alice.seen.has("finished:report.pdf") && bob.seen.has("finishedByPeer:report.pdf");
    }, 120000));
    EXPECT_EQ(midway.bytesTotal, 500000);
    EXPECT_GT(midway.percent(), 0);
    const std::string received = bob.seen.text("finishedByPeer:report.pdf");
    EXPECT_EQ(filetest::sha256File(received), filetest::sha256File(path)) << received;
    FileProgress none;
    EXPECT_FALSE(alice.core->fileProgress(bob.address(), "no-such-file", none));

    // And back, a single byte.
    const std::string back = source("ok.txt", 1, 22);
    offerAndAccept(bob, alice, back, "ok.txt");
    ASSERT_TRUE(pumpClients(alice, bob, [&] {
        return bob.seen.has("finished:ok.txt") && alice.seen.has("finishedByPeer:ok.txt");
    }));
    EXPECT_EQ(filetest::sha256File(alice.seen.text("finishedByPeer:ok.txt")), filetest::sha256File(back));
    EXPECT_FALSE(alice.seen.has("cancelled:report.pdf"));
    EXPECT_FALSE(bob.seen.has("cancelled:report.pdf"));
}

TEST_F(ClientFiles, CancelAndFailureReachBothCores)
{
    Factory af(dir, nullptr, false, "alice-in"), bf(dir, nullptr, false, "bob-in");
    Client alice(dir, "alice", service), bob(dir, "bob", service);
    signIn(alice, bob, af, bf);
    const std::string path = source("movie.bin", 1500000, 23);

    // The receiver cancels in the middle: both users hear it.
    FileInfo chosen = offerAndAccept(alice, bob, path, "movie.bin");
    FileProgress p;
    ASSERT_TRUE(pumpClients(alice, bob, [&] {
        return bob.core->fileProgress(alice.address(), "movie.bin", p) && p.bytesDone > 30000;
    }, 60000));
    bob.core->cancelTransfer(alice.address(), chosen);
    ASSERT_TRUE(pumpClients(alice, bob, [&] {
        return alice.seen.has("cancelled:movie.bin") && bob.seen.has("cancelled:movie.bin");
    }));
    ASSERT_TRUE(pumpClients(alice, bob, [&] {
        return alice.core->runtimeMachines(MachineTypes::targetFileTransfer()).empty() &&
               bob.core->runtimeMachines(MachineTypes::targetFileTransfer()).empty();
    }, 30000)) << "both transfers are over";
    EXPECT_TRUE(bf.factory.waitForEndedTransfers(30000));
    EXPECT_TRUE(filetest::listFolder(bf.folder).empty()) << "no partial file";

    // The file to send is gone by the time the data would move: the sender
    // fails at once, the receiver when nobody answers its connection; both
    // cores hear of the failure (the user is told when its waiting time is out).
    // The receiver's connect time-out and the sender's waiting time are both
    // 30 s: when the sender's ends first, its cancel ends the receiver's
    // transfer before that one's own time-out, so each side is watched on its own.
    const std::string gone = source("gone.bin", 100000, 24);
    alice.core->sendFile(bob.address(), FileInfo("gone.bin", gone, 100000));
    ASSERT_TRUE(pumpClients(alice, bob, [&] { return bob.seen.has("offered:gone.bin"); }));
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    FileInfo later("gone.bin", "", 100000);
    later.savePath = dir.file("saved-gone.bin");
    bob.core->acceptFile(alice.address(), later);
    bool senderStale = false, receiverOver = false;
    EXPECT_TRUE(pumpClients(alice, bob, [&] {
        senderStale = senderStale || alice.transferIn(FileStates::failedStale);
        receiverOver = receiverOver || bob.transferIn(FileStates::failedStale) ||
                       (senderStale && bob.core->runtimeMachines(MachineTypes::targetFileTransfer()).empty());
        return senderStale && receiverOver;
    }, 90000));
    EXPECT_FALSE(alice.seen.has("finished:gone.bin"));
    EXPECT_FALSE(bob.seen.has("finishedByPeer:gone.bin"));
    EXPECT_TRUE(bf.factory.waitForEndedTransfers(30000));
    EXPECT_TRUE(filetest::listFolder(bf.folder).empty()) << "no partial file";
}

} // namespace
