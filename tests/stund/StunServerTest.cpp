// The server half, the socket probes and the NAT classification against our
// server on 127.0.0.1/127.0.0.2 and against coturn.

#include "stund/stun.h"
#include "tests/peers/stun/CoturnPeer.h"
#include "tests/peers/stun/StunTestServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const StunAddress kMine{3478, 0x7F000001};
const StunAddress kAlt{3479, 0x7F000002};
const StunAddress kClient{40000, 0x0A000001};

std::string wire(const StunMessage& m, const std::string& password = "")
{
    // The serialized message is binary and can contain zero bytes, so the returned string is built
    // from the length and not from a terminator.
    char buf[2048];
    unsigned int n = stunSerializeMessage(buf, sizeof buf, m, stunMakeString(password), false);
    return std::string(buf, n);
}

// Gathers the output arguments of stunAnswerRequest for one request. sent is the return value of
// that call, and the two change flags tell which socket the answer would leave from. The password
// is what the caller needs to sign the reply.
struct Answer
{
    bool sent = false;
    StunMessage resp;
    StunAddress dest;
    StunAtrString password;
    bool changePort = false;
    bool changeIp = false;
};

StunAddress localOf(int fd)
{
    // Sockets opened on port 0 get their number from the kernel, so getsockname is the way to
    // learn it. It reports in network order, hence the conversion to the host order that
    // StunAddress uses.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return StunAddress{ntohs(sa.sin_port), ntohl(sa.sin_addr.s_addr)};
}

// A random pair of ports can be taken by another test running alongside:
// one whose two ports are free right now, 0 when none was found.
int freePortPair()
{
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        // Clearing the low bit makes the candidate even, for example 20481 becomes 20480, so the
        // pair is 20480 and 20481.
        int candidate = stunPickPort() & ~1;
        int a = stunUdpOpen(candidate, 0);
        // The second port is tried only when the first one opened, and -1 marks a port that was
        // not obtained.
        int b = a >= 0 ? stunUdpOpen(candidate + 1, 0) : -1;
        // Both probe sockets are closed before the result is judged, because the caller has to
        // bind the same ports itself. After this, a and b serve only as a record of whether the
        // opens succeeded.
        stunUdpClose(a);
        stunUdpClose(b);
        if (a >= 0 && b >= 0)
            return candidate;
    }
    return 0;
}

// Runs the server's decision without a socket: the request is taken as coming from kClient and
// arriving on kMine, with kAlt as the alternate address. Tests then compare the result with these
// constants.
Answer answer(const std::string& request)
{
    Answer a;
    a.sent = stunAnswerRequest(request.data(), static_cast<unsigned int>(request.size()), kClient,
                               kMine, kAlt, a.resp, a.dest, a.password, a.changePort, a.changeIp,
                               false);
    return a;
}

StunMessage request(bool changePort, bool changeIp)
{
    StunMessage m;
    stunMakeBindingRequest(m, StunAtrString{}, changePort, changeIp, 0);
    return m;
}

TEST(StunServer, BindingAnswersNameWhereTheAnswerLeavesFromAndGoBackToTheSender)
{
    struct Case
    {
        bool changePort, changeIp;
        StunAddress source;
    };
    for (const Case& c : {Case{false, false, kMine}, Case{true, false, {kAlt.port, kMine.addr}},
                          Case{false, true, {kMine.port, kAlt.addr}}, Case{true, true, kAlt}})
    {
        StunMessage req = request(c.changePort, c.changeIp);
        Answer a = answer(wire(req));
        ASSERT_TRUE(a.sent);
        EXPECT_EQ(a.resp.msgHdr.msgType, BindResponseMsg);
        // The whole 16-byte transaction id has to come back, since a client matches an answer to
        // its request by it.
        EXPECT_EQ(std::memcmp(a.resp.msgHdr.id, req.msgHdr.id, 16), 0);
        EXPECT_EQ(a.changePort, c.changePort);
        EXPECT_EQ(a.changeIp, c.changeIp);
        EXPECT_EQ(a.resp.mappedAddress.ipv4, kClient);
        EXPECT_EQ(a.resp.sourceAddress.ipv4, c.source);
        // CHANGED-ADDRESS is the same in the four cases: it names the server's other address and
        // does not follow the flags of the request.
        EXPECT_EQ(a.resp.changedAddress.ipv4, kAlt);
        EXPECT_EQ(a.dest, kClient);
        EXPECT_EQ(a.password.sizeValue, 0);
    }
}

TEST(StunServer, ResponseAddressNeverRedirectsTheAnswer)
{
    StunMessage req = request(false, false);
    req.hasResponseAddress = true;
    req.responseAddress.family = IPv4Family;
    req.responseAddress.ipv4 = StunAddress{53, 0x08080808};
    Answer a = answer(wire(req));
    ASSERT_TRUE(a.sent);
    EXPECT_EQ(a.dest, kClient);
    EXPECT_EQ(a.resp.mappedAddress.ipv4, kClient);

    // This request skips the helper, so it carries just the message type on top of the defaults.
    // It must be answered like one with a change request attribute.
    StunMessage bare;
    bare.msgHdr.msgType = BindRequestMsg;
    Answer b = answer(wire(bare));
    ASSERT_TRUE(b.sent);
    EXPECT_EQ(b.resp.mappedAddress.ipv4, kClient);
}

TEST(StunServer, IntegrityIsCheckedForTheConfiguredTestUserOnly)
{
    // No credentials are built in: without a configured user, integrity from
    // any name is taken as a derived name and answered.
    stunServerSetTestCredentials("", "");
    StunMessage req = request(false, false);
    req.hasUsername = true;
    req.username = stunMakeString("test");
    Answer open = answer(wire(req, "1234"));
    ASSERT_TRUE(open.sent);
    EXPECT_EQ(open.resp.msgHdr.msgType, BindResponseMsg);

    // From here the name "test" has a fixed password, so the same username that was accepted above
    // with derived-name handling is now checked against "1234".
    stunServerSetTestCredentials("test", "1234");
    Answer bad = answer(wire(req, "9999"));
    ASSERT_TRUE(bad.sent);
    EXPECT_EQ(bad.resp.msgHdr.msgType, BindErrorResponseMsg);
    // The error code travels as a class and a number, here 4 and 3, which combine to 403.
    EXPECT_EQ(bad.resp.errorCode.errorClass * 100 + bad.resp.errorCode.number, 403);
    EXPECT_EQ(bad.dest, kClient);
    // The reason text goes out to the sender, so it must not contain the configured password.
    EXPECT_EQ(std::strstr(bad.resp.errorCode.reason, "1234"), nullptr);

    Answer good = answer(wire(req, "1234"));
    ASSERT_TRUE(good.sent);
    EXPECT_EQ(good.resp.msgHdr.msgType, BindResponseMsg);
    // The password handed back by the server signs the reply, as its send path would need.
    // Checking that reply with "1234" proves that it was the configured one.
    std::string reply = wire(good.resp, std::string(good.password.value, good.password.sizeValue));
    EXPECT_TRUE(stunCheckIntegrity(reply.data(), static_cast<unsigned int>(reply.size()),
                                   stunMakeString("1234")));
    // The credentials are set through a free function and so outlast this test's objects. They are
    // reset to keep the following requests, here and in later tests, unaffected.
    stunServerSetTestCredentials("", "");

    StunMessage noName = request(false, false);
    // Integrity without a username cannot be checked against a name, so the answer is error 432.
    // The error still carries the id of the request.
    Answer e432 = answer(wire(noName, "1234"));
    ASSERT_TRUE(e432.sent);
    EXPECT_EQ(e432.resp.errorCode.errorClass * 100 + e432.resp.errorCode.number, 432);
    EXPECT_EQ(std::memcmp(e432.resp.msgHdr.id, noName.msgHdr.id, 16), 0);
}

TEST(StunServer, SharedSecretRequestGetsDerivedCredentialsThatReflectTheirOwner)
{
    StunMessage req;
    req.msgHdr.msgType = SharedSecretRequestMsg;
    req.msgHdr.id[0] = 9;
    Answer a = answer(wire(req));
    ASSERT_TRUE(a.sent);
    EXPECT_EQ(a.resp.msgHdr.msgType, SharedSecretResponseMsg);
    EXPECT_EQ(a.resp.msgHdr.id[0], 9);
    EXPECT_EQ(a.resp.username.sizeValue, 67);
    EXPECT_EQ(std::string(a.resp.username.value, 9), "0a000001:");
    EXPECT_EQ(a.resp.password.sizeValue, 40);
    StunAtrString again;
    // The username is the sole input here, and the same password has to come out. A name can
    // therefore be turned back into its password when it returns in a request.
    stunDerivePassword(a.resp.username, again);
    EXPECT_STREQ(again.value, a.resp.password.value);

    // The derived name comes back in a Binding Request: REFLECTED-FROM names its owner.
    StunMessage bind = request(false, false);
    bind.hasUsername = true;
    bind.username = a.resp.username;
    Answer b = answer(wire(bind));
    ASSERT_TRUE(b.sent);
    EXPECT_TRUE(b.resp.hasReflectedFrom);
    EXPECT_EQ(b.resp.reflectedFrom.ipv4, (StunAddress{0, 0x0A000001}));
}

TEST(StunServer, UnparsableAndUnsupportedMessagesAreNotAnswered)
{
    Answer junk = answer("not a stun message at all");
    EXPECT_FALSE(junk.sent);
    StunMessage resp;
    resp.msgHdr.msgType = BindResponseMsg;
    // A response is well-formed STUN but must get no answer, or two servers could keep replying to
    // each other.
    EXPECT_FALSE(answer(wire(resp)).sent);
}

TEST(StunServer, SocketPairChoiceFollowsPortParity)
{
    struct Case
    {
        std::uint16_t ports[3];
        int first;
    };
    // The result is the index of the first socket of an even and odd neighbour pair. Ports 5000,
    // 5001 give 0, and 5001, 5002, 5003 give 1 for the pair 5002, 5003. In the third row the even
    // first port has no neighbour, and the later pair 5002, 5003 is not taken instead, so the
    // result is -1.
    for (const Case& c : {Case{{5000, 5001, 5002}, 0}, Case{{5001, 5002, 5003}, 1},
                          Case{{5000, 5002, 5003}, -1}, Case{{5001, 5003, 5004}, -1}})
        EXPECT_EQ(stunChooseSocketPair(c.ports), c.first) << c.ports[0];
}

// A client socket on 127.0.0.1 talking to the real server.
struct Client
{
    int fd = stunUdpOpen(0, 0x7F000001);
    ~Client() { stunUdpClose(fd); }

    // Sends one request and waits up to five seconds for one datagram. It returns false when the
    // send fails, nothing arrives or the datagram does not decode. from is the address the
    // datagram really came from, apart from what the message claims in resp.
    bool exchange(const StunAddress& to, const StunMessage& req, StunMessage& resp, StunAddress& from)
    {
        std::string w = wire(req);
        if (!stunUdpSend(fd, w.data(), static_cast<int>(w.size()), to.addr, to.port, false))
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return false;
        char buf[2048];
        // len is the buffer's capacity on the way in and the size of the datagram on the way out.
        int len = sizeof buf;
        return stunUdpReceive(fd, buf, &len, &from.addr, &from.port, false) &&
               stunDecodeMessage(buf, static_cast<unsigned int>(len), resp, false);
    }
};

TEST(StunServerLoopback, AnswersFromTheSocketTheChangeFlagsSelect)
{
    vxpeer::StunTestServer server;
    ASSERT_TRUE(server.ok());
    const StunAddress p = server.primary();
    const StunAddress a = server.alternate();

    struct Case
    {
        StunAddress to;
        bool changePort, changeIp;
        StunAddress expectedFrom;
    };
    // The change flags are relative to the address on which the request arrived, so the same flags
    // give different senders. Changing the IP leads from the primary address to the alternate one,
    // and back to the primary when the request was sent to the alternate IP.
    const std::vector<Case> table = {
        {p, false, false, p},
        {p, true, false, {a.port, p.addr}},
        {p, false, true, {p.port, a.addr}},
        {p, true, true, a},
        // Arriving on the alternate address: "own" is where it arrived.
        {{p.port, a.addr}, false, false, {p.port, a.addr}},
        {{p.port, a.addr}, false, true, p},
        {a, true, true, p},
    };
    Client c;
    ASSERT_GE(c.fd, 0);
    for (const Case& k : table)
    {
        SCOPED_TRACE(stunAddressText(k.to) + " port=" + std::to_string(k.changePort) +
                     " ip=" + std::to_string(k.changeIp));
        StunMessage resp;
        StunAddress from;
        ASSERT_TRUE(c.exchange(k.to, request(k.changePort, k.changeIp), resp, from));
        // The real sender and the SOURCE-ADDRESS in the message are checked separately, because a
        // server could pick the wrong socket and still name the right one.
        EXPECT_EQ(from, k.expectedFrom);
        EXPECT_EQ(resp.sourceAddress.ipv4, k.expectedFrom);
        EXPECT_EQ(resp.mappedAddress.ipv4.addr, 0x7F000001u);
    }
}

TEST(StunServerLoopback, ProbesOpenMappedSocketsAndPairs)
{
    vxpeer::StunTestServer server;
    ASSERT_TRUE(server.ok());

    StunAddress mapped;
    int fd = stunOpenMappedSocket(server.primary(), mapped, 0, nullptr, false, 5000);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mapped.addr, 0x7F000001u);
    stunUdpClose(fd);

    StunAddress probed{0, 0};
    stunProbeOnce(server.primary(), 1, false, &probed, 5000);
    EXPECT_EQ(probed.addr, 0x7F000001u);

    // On loopback a socket's mapped port is its own, so an even base keeps the
    // first two sockets.
    bool paired = false;
    // Another program may hold a port near the chosen base, so a failed attempt is repeated with a
    // new base, up to 20 times.
    for (int attempt = 0; attempt < 20 && !paired; ++attempt)
    {
        int base = stunPickPort() & ~1;
        int fd1 = -1, fd2 = -1;
        StunAddress m;
        paired = stunOpenSocketPair(server.primary(), m, fd1, fd2, base, nullptr, false, 5000);
        if (paired)
        {
            EXPECT_EQ(m.port, base);
            EXPECT_GE(fd1, 0);
            EXPECT_GE(fd2, 0);
        }
        // The descriptors start at -1 in each round and are closed whether or not the pair was
        // made, so retries do not pile up open sockets.
        stunUdpClose(fd1);
        stunUdpClose(fd2);
    }
    EXPECT_TRUE(paired);
}

TEST(StunClassify, OpenHostWithHairpinAndPreservedPort)
{
    vxpeer::StunTestServer server;
    ASSERT_TRUE(server.ok());
    bool preserve = false, hairpin = false;
    StunAddress local{0, 0};
    // A fixed port is passed in so that the local address reported at the end can be compared
    // exactly.
    int port = freePortPair();
    ASSERT_NE(port, 0);
    StunNatResult r = stunClassifyNat(server.primary(), false, &preserve, &hairpin, port, &local);
    EXPECT_EQ(r, StunTypeOpen);
    EXPECT_TRUE(preserve);
    EXPECT_TRUE(hairpin);
    EXPECT_EQ(local, (StunAddress{static_cast<std::uint16_t>(port), 0x7F000001}));
}

// Ports of its own choosing that another program holds say nothing of the
// network: the classification and the socket openers pick others. Every eighth
// port of the range they pick from is held, so a quarter of the pairs and
// three eighths of the runs of three are taken.
TEST(StunClassify, TakenPortsOfItsOwnChoosingAreNoVerdict)
{
    vxpeer::StunTestServer server;
    ASSERT_TRUE(server.ok());
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The loop below opens up to 2048 sockets, one for each eighth port of 16384, which is more
    // than a common soft limit of 1024 allows. The soft limit can be raised without privileges as
    // far as the hard one.
    if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096)
    {
        limit.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    if (limit.rlim_cur < 4096)
        GTEST_SKIP() << "needs 4096 descriptors";
    std::vector<int> held;
    for (int port = 0x4000; port <= 0x7FFF; port += 8)
        if (int fd = stunUdpOpen(static_cast<std::uint16_t>(port)); fd >= 0)
            held.push_back(fd);
    // Ports already taken by others simply do not join the list. The test still needs more than
    // 1800 of the 2048 held, or its collisions would be too rare to mean much.
    ASSERT_GT(held.size(), 1800u);
    // One round could pass by luck. With a quarter of the pairs taken, ten single picks without a
    // retry would all be free only about 6 times in 100.
    for (int i = 0; i < 10; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(stunClassifyNat(server.primary(), false, nullptr, nullptr), StunTypeOpen);
        StunAddress mapped;
        int fd = stunOpenMappedSocket(server.primary(), mapped, 0, nullptr, false, 5000);
        EXPECT_GE(fd, 0);
        stunUdpClose(fd);
        int fd1 = -1;
        int fd2 = -1;
        EXPECT_TRUE(stunOpenSocketPair(server.primary(), mapped, fd1, fd2, 0, nullptr, false, 5000));
        stunUdpClose(fd1);
        stunUdpClose(fd2);
    }
    for (int fd : held)
        stunUdpClose(fd);
}

TEST(StunClassify, SilentServerIsBlockedAndBusyPortsFail)
{
    // A bound socket that never answers stands in for an unreachable server.
    int silent = stunUdpOpen(0, 0x7F000001);
    StunAddress dest = localOf(silent);
    // Starts as true so that the check below proves the classification wrote false.
    bool hairpin = true;
    EXPECT_EQ(stunClassifyNat(dest, false, nullptr, &hairpin), StunTypeBlocked);
    EXPECT_FALSE(hairpin);

    // Only test I and the change requests were sent: no test I(2), no hairpin.
    int tests[12] = {};
    char buf[2048];
    ssize_t n;
    // The requests are still queued in the silent socket's receive buffer. MSG_DONTWAIT makes recv
    // return -1 once the queue is empty, which ends the loop.
    while ((n = ::recv(silent, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    {
        StunMessage m;
        ASSERT_TRUE(stunDecodeMessage(buf, static_cast<unsigned int>(n), m, false));
        // The first byte of the transaction id carries the test number and is used as an index, so
        // its range is checked first.
        ASSERT_LT(m.msgHdr.id[0], 12);
        tests[m.msgHdr.id[0]]++;
    }
    EXPECT_EQ(tests[1], 7);
    EXPECT_EQ(tests[2], 7);
    EXPECT_EQ(tests[3], 7);
    EXPECT_EQ(tests[10], 0);
    EXPECT_EQ(tests[11], 0);
    stunUdpClose(silent);

    int busy1 = -1, busy2 = -1, port = 0;
    for (int attempt = 0; attempt < 20 && busy2 < 0; ++attempt)
    {
        // Closes the first port of an attempt whose neighbour was taken. On success both sockets
        // stay open and keep the pair busy.
        stunUdpClose(busy1);
        port = stunPickPort();
        busy1 = stunUdpOpen(static_cast<std::uint16_t>(port));
        busy2 = busy1 >= 0 ? stunUdpOpen(static_cast<std::uint16_t>(port + 1)) : -1;
    }
    ASSERT_GE(busy2, 0);
    // A port named by the caller is not replaced by another when it is taken, so the result is a
    // failure and not a statement about the network.
    EXPECT_EQ(stunClassifyNat(dest, false, nullptr, nullptr, port), StunTypeFailure);
    stunUdpClose(busy1);
    stunUdpClose(busy2);
}

TEST(StunClassify, StraysFasterThanTheRetryGapDoNotKeepItWaiting)
{
    // Junk reaches both test sockets more often than every 150 ms while the
    // server stays silent: the classification still ends, as blocked, after
    // its seven batches.
    int silent = stunUdpOpen(0, 0x7F000001);
    StunAddress dest = localOf(silent);
    // The port is fixed beforehand so that the junk thread knows where the two test sockets will
    // be, on port and port + 1.
    int port = freePortPair();
    ASSERT_NE(port, 0);
    int junkFd = stunUdpOpen(0, 0x7F000001);
    std::atomic<bool> done{false};
    std::thread junk([&] {
        const char bytes[] = "not stun";
        while (!done)
        {
            for (int p : {port, port + 1})
                stunUdpSend(junkFd, bytes, sizeof bytes, 0x7F000001, static_cast<std::uint16_t>(p),
                            false);
            // Polling a negative descriptor waits without watching anything, so this is a 20 ms
            // pause between rounds of junk, well under the 150 ms gap.
            pollfd none{-1, 0, 0};
            ::poll(&none, 1, 20);
        }
    });
    EXPECT_EQ(stunClassifyNat(dest, false, nullptr, nullptr, port), StunTypeBlocked);
    done = true;
    junk.join();

    int tests[12] = {};
    char buf[2048];
    ssize_t n;
    // The 20-byte STUN header has two bytes of type and two of length before the id, so byte 4 is
    // the test number. Here it is read without decoding the message.
    while ((n = ::recv(silent, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        if (n >= 20 && static_cast<unsigned char>(buf[4]) < 12)
            tests[static_cast<unsigned char>(buf[4])]++;
    EXPECT_EQ(tests[1], 7);
    EXPECT_EQ(tests[2], 7);
    EXPECT_EQ(tests[3], 7);
    stunUdpClose(junkFd);
    stunUdpClose(silent);
}

TEST(StunClassify, ForgedAnswersFromElsewhereDoNotCount)
{
    // A "server" that answers test I correctly but echoes the change requests
    // from its own address (not from the changed one it names): tests II and
    // III must stay unanswered, so an open host reads as a symmetric firewall.
    int fake = stunUdpOpen(0, 0x7F000001);
    StunAddress me = localOf(fake);
    std::atomic<bool> stop{false};
    std::thread t([&] {
        while (!stop)
        {
            pollfd p{fake, POLLIN, 0};
            // The short timeout lets the loop look at the stop flag about every 20 ms, so the join
            // below does not hang when no more requests come.
            if (::poll(&p, 1, 20) != 1)
                continue;
            char buf[2048];
            int n = sizeof buf;
            StunAddress from;
            if (!stunUdpReceive(fake, buf, &n, &from.addr, &from.port, false))
                continue;
            StunMessage resp;
            StunAddress dest;
            StunAtrString pw;
            bool cp, ci;
            if (!stunAnswerRequest(buf, static_cast<unsigned int>(n), from, me,
                                   StunAddress{static_cast<std::uint16_t>(me.port + 1), 0x7F000002},
                                   resp, dest, pw, cp, ci, false))
                continue;
            std::string w = wire(resp);
            stunUdpSend(fake, w.data(), static_cast<int>(w.size()), dest.addr, dest.port, false);
        }
    });
    EXPECT_EQ(stunClassifyNat(me, false), StunTypeSymFirewall);
    stop = true;
    // The thread uses the socket and this frame's variables, so it has to end before either goes
    // away.
    t.join();
    stunUdpClose(fake);
}

TEST(StunCoturn, BindingThroughAnIndependentServer)
{
    vxpeer::CoturnPeer coturn;
    if (!coturn.ok())
        GTEST_SKIP() << "coturn (turnserver) could not be started on 127.0.0.1";
    StunAddress mapped;
    int fd = stunOpenMappedSocket(coturn.address(), mapped, 0, nullptr, false, 5000);
    ASSERT_GE(fd, 0);
    // There is no translation on loopback, so the mapped address coturn reports must be the
    // socket's own.
    EXPECT_EQ(mapped, (StunAddress{localOf(fd).port, 0x7F000001}));
    stunUdpClose(fd);
}

} // namespace
