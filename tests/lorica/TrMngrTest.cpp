/*
 * Checks how STUN transactions are sent, matched to answers, repeated and ended. Most tests create
 * a StunTransaction on a loopback socket, let a real or scripted peer answer, and wait for the
 * binding. The transactions are registered with the shared TrMngr, which the time-out test also
 * queries directly by id. The schedule test instead builds its own manager and drives it by hand
 * under a fake clock, so minutes of retransmissions pass at once.
 */
#include "lorica/inetutil.h"
#include "lorica/loricaerrors.h"
#include "lorica/stunutil.h"
#include "tests/lorica/ScriptedStun.h"
#include "tests/peers/stun/CoturnPeer.h"
#include "tests/peers/stun/StunTestServer.h"

#include "base/Clock.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace Lorica;

// Owns a loopback socket on a port chosen by the system. Declare it before the transactions that
// use it: locals are destroyed in reverse order, so the descriptor then stays open until they are
// gone.
struct Socket
{
    int fd = stunUdpOpen(0, 0x7F000001);
    ~Socket() { stunUdpClose(fd); }
};

sockaddr_in toSockaddr(const StunAddress& a)
{
    return makeAddress(a.addr, a.port);
}

// Loopback has no translation, so this is also the mapped address that a truthful server must
// report.
StunAddress localOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return StunAddress{ntohs(a.sin_port), ntohl(a.sin_addr.s_addr)};
}

TEST(TrMngr, BindingFromOurServerFillsAllThreeAddresses)
{
    vxpeer::StunTestServer server;
    ASSERT_TRUE(server.ok());
    Socket s;
    StunTransaction tr(s.fd, toSockaddr(server.primary()), 0);
    EXPECT_EQ(tr.socket(), s.fd);
    EXPECT_TRUE(sameAddress(tr.destination(), toSockaddr(server.primary())));
    StunBinding b = tr.wait(tv_msec(5000));
    EXPECT_EQ(addressText(b.mapped()), stunAddressText(localOf(s.fd)));
    EXPECT_EQ(addressText(b.source()), server.hostPort());
    EXPECT_EQ(addressText(b.changed()), stunAddressText(server.alternate()));

    // The answer to a change request comes from the other address and port.
    StunTransaction changed(s.fd, toSockaddr(server.primary()), kChangeIp | kChangePort);
    EXPECT_EQ(addressText(changed.wait(tv_msec(5000)).source()), stunAddressText(server.alternate()));
}

TEST(TrMngr, BindingFromCoturn)
{
    vxpeer::CoturnPeer coturn;
    // An absent coturn skips the test instead of failing it, since the program may not be
    // installed.
    if (!coturn.ok())
        GTEST_SKIP() << "coturn (turnserver) could not be started on 127.0.0.1";
    Socket s;
    StunTransaction tr(s.fd, toSockaddr(coturn.address()), 0);
    StunBinding b = tr.wait(tv_msec(5000));
    EXPECT_EQ(addressText(b.mapped()), stunAddressText(localOf(s.fd)));
}

TEST(TrMngr, TwoTransactionsOnOneSocketAnsweredInReverseOrder)
{
    vxtest::ManualResponder peer;
    Socket s;
    StunTransaction first(s.fd, peer.sockaddr(), 0);
    StunTransaction second(s.fd, peer.sockaddr(), 0);
    // Both requests come from the same socket and go to the same peer, so the source address
    // cannot tell them apart.
    auto r1 = peer.next();
    auto r2 = peer.next();
    ASSERT_TRUE(r1 && r2);

    StunMessage a2 = peer.answerFor(*r2);
    // Two made-up mapped addresses label the answers, so a mix-up shows in the binding.
    a2.mappedAddress.ipv4 = StunAddress{2222, 0x0A000002};
    peer.send(a2, r2->from);
    StunMessage a1 = peer.answerFor(*r1);
    a1.mappedAddress.ipv4 = StunAddress{1111, 0x0A000001};
    peer.send(a1, r1->from);

    // Which request is whose does not depend on order: ids decide.
    bool firstIsR1 = std::memcmp(first.id().data(), r1->msg.msgHdr.id, 16) == 0;
    EXPECT_EQ(addressText(first.wait(tv_msec(5000)).mapped()), firstIsR1 ? "10.0.0.1:1111" : "10.0.0.2:2222");
    EXPECT_EQ(addressText(second.wait(tv_msec(5000)).mapped()), firstIsR1 ? "10.0.0.2:2222" : "10.0.0.1:1111");
}

TEST(TrMngr, OnlyAValidBindingResponseFromTheServerCompletesATransaction)
{
    vxtest::ManualResponder peer;
    vxtest::ManualResponder elsewhere;
    Socket s;
    StunTransaction tr(s.fd, peer.sockaddr(), 0);
    auto req = peer.next();
    ASSERT_TRUE(req);

    struct Bad
    {
        const char* name;
        std::function<void(StunMessage&)> change;
        bool fromElsewhere;
    };
    // Each row spoils one property of an otherwise valid answer, so a rejection can be traced to
    // that property alone.
    const std::vector<Bad> table = {
        {"error response type", [](StunMessage& m) { m.msgHdr.msgType = BindErrorResponseMsg; }, false},
        {"request type", [](StunMessage& m) { m.msgHdr.msgType = BindRequestMsg; }, false},
        {"id differs in its last byte", [](StunMessage& m) { m.msgHdr.id[15] ^= 1; }, false},
        {"from another address", [](StunMessage&) {}, true},
    };
    for (const Bad& b : table)
    {
        StunMessage m = peer.answerFor(*req);
        m.mappedAddress.ipv4 = StunAddress{9, 9};
        b.change(m);
        (b.fromElsewhere ? elsewhere : peer).send(m, req->from);
    }
    static const char junk[] = "\x01\x01\x00\x08 certainly not STUN";
    stunUdpSend(peer.fd(), junk, sizeof junk, req->from.addr, req->from.port, false);

    // The valid answer, without CHANGED-ADDRESS, then a duplicate that differs.
    StunMessage good = peer.answerFor(*req);
    good.hasChangedAddress = false;
    peer.send(good, req->from);
    StunBinding b = tr.wait(tv_msec(5000));
    EXPECT_EQ(addressText(b.mapped()), stunAddressText(localOf(s.fd)));
    EXPECT_EQ(addressText(b.changed()), "0.0.0.0:0");

    StunMessage dup = peer.answerFor(*req);
    dup.mappedAddress.ipv4 = StunAddress{7, 7};
    peer.send(dup, req->from);
    // A wait on the completed transaction still returns the first answer; a
    // later transaction on the socket proves the duplicate was read and dropped.
    StunTransaction later(s.fd, peer.sockaddr(), 0);
    auto req2 = peer.next();
    ASSERT_TRUE(req2);
    peer.send(peer.answerFor(*req2), req2->from);
    later.wait(tv_msec(5000));
    EXPECT_EQ(addressText(tr.wait(tv_msec(0)).mapped()), stunAddressText(localOf(s.fd)));
}

TEST(TrMngr, UnansweredWaitTimesOutAndTheTransactionLivesUntilDestroyed)
{
    vxtest::ManualResponder silent;
    Socket s;
    // Kept outside the block so that the id can still be looked up after the transaction is
    // destroyed.
    TrId id;
    {
        StunTransaction tr(s.fd, silent.sockaddr(), 0);
        id = tr.id();
        EXPECT_THROW(tr.wait(tv_msec(300)), StunUserTimedout);
        EXPECT_EQ(TrMngr::instance().socket(id), s.fd);
        // Still alive after the time-out: the request and its first
        // retransmission (250 ms later) reach the server.
        EXPECT_TRUE(silent.next());
        EXPECT_TRUE(silent.next(10000)) << "no retransmission";
        try
        {
            tr.wait(tv_msec(1));
        }
        catch (const StunUserTimedout& e)
        {
            EXPECT_STREQ(e.what(), "Lorica::StunUserTimedout");
        }
    }
    // Once destroyed, the id is unknown: each call throws LoricaUndefined, and wait() does so
    // instead of timing out.
    EXPECT_THROW(TrMngr::instance().socket(id), LoricaUndefined);
    EXPECT_THROW(TrMngr::instance().wait(id, tv_msec(1)), LoricaUndefined);
    EXPECT_THROW(TrMngr::instance().destroy(id), LoricaUndefined);
}

TEST(TrMngr, RetransmissionScheduleDoublesAndStopsBeforeEightMinuteGaps)
{
    // Installed before the manager sends, so that `start` is the moment from which the whole
    // schedule is reckoned.
    vx::ScopedFakeClock clock;
    const std::uint64_t start = clock.nowMs();
    TrMngr manager; // no worker: this test runs the passes
    vxtest::ManualResponder silent;
    Socket s;
    TrId id = manager.send(s.fd, silent.sockaddr(), 0);
    // The first request leaves inside send() itself, without a pass of poll().
    EXPECT_EQ(silent.drain(), 1);

    std::uint64_t due = 250, gap = 500, lastDue = 0;
    int retransmissions = 0;
    // tv_max() as the next time means that nothing more will be sent. The limit of 20 in the loop
    // ends the test if that value never comes.
    while (manager.nextRetransmission(id) != tv_max())
    {
        ASSERT_LT(retransmissions, 20);
        EXPECT_EQ(manager.nextRetransmission(id), tv_msec(static_cast<std::int64_t>(start + due)));
        // Stops 1 ms short of the due time, at 249 ms in the first round, so that the two passes
        // bracket the exact moment.
        clock.advanceMs(start + due - 1 - clock.nowMs());
        manager.poll();
        EXPECT_EQ(silent.drain(), 0) << "nothing before " << due << " ms";
        clock.advanceMs(1);
        manager.poll();
        EXPECT_EQ(silent.drain(), 1) << "one retransmission at " << due << " ms";
        ++retransmissions;
        lastDue = due;
        due += gap;
        gap *= 2;
    }
    // 0, 250, 750, 1750 ... 511750 ms: the gap after that would be 512 s.
    EXPECT_EQ(retransmissions, 11);
    // The n-th retransmission falls at 250 * (2^n - 1) ms; for n = 11 that is 250 * 2047 = 511750.
    EXPECT_EQ(lastDue, 511750u);
    // No StunTransaction owns this id, so it has to be released by hand.
    manager.destroy(id);
    EXPECT_GE(manager.maxFdsSize(), 2u);
}

} // namespace
