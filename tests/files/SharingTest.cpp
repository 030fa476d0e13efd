// Desktop-sharing signalling against the fake SIP service playing the
// desktop-sharing proxy: our requests and the proxy's answers, its invitations
// and member lists, refusals, and the checks on what the proxy sends.

#include "tests/files/FilesSupport.h"
#include "tests/peers/sip-service/SharingRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

using namespace Velmar;
using namespace filetest;

namespace {

// Alice is the agent under test, through the aor in SharingAgent::args. Bob and Carol exist only
// as names in requests and descriptions; no agent runs for them.
const std::string kAlice = "sip:alice@vemvox.test";
const std::string kBob = "sip:bob@vemvox.test";
const std::string kCarol = "sip:carol@vemvox.test";

// Builds the description as plain text without parsing it, so a test can also send content the
// agent has to refuse. The address goes into the session-level c= line, and the media port into
// the lines.
std::string sdp(const std::vector<std::string>& lines, const std::string& address = "127.0.0.1")
{
    std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\n";
    for (const auto& l : lines)
        text += l + "\r\n";
    return text;
}

// An agent registered as Alice's that turns each sharing callback into one line of text, so a test
// can compare kind, party, key, address and port in one go.
class SharingAgent : public vxtest::RecordingAgent
{
public:
    explicit SharingAgent(const vxtest::FakeSipService& service) : RecordingAgent(args(service))
    {
        // The same name as the sharing account of the fixture's proxy. Invitations from another
        // account are expected to be refused with 403.
        setDesktopSharingProxy("desktopsharing");
    }
    // Drops the first and the last character of the stack's contact, the enclosing brackets:
    // "<sip:x>" has 7 characters, and substr(1, 5) leaves "sip:x". The contact must have at least
    // two characters, or the length wraps around.
    std::string contact() { return stack().contact().substr(1, stack().contact().size() - 2); }

    // The requests reported, as "kind party key address port".
    std::vector<std::string> requests;
    void onDesktopSharingJoinRequest(const std::string& p, const std::string& k, const std::string& a, int port) override
    {
        // The base version is called first so that its own handling still takes place; the
        // override only adds the detailed line.
        RecordingAgent::onDesktopSharingJoinRequest(p, k, a, port);
        requests.push_back("join " + p + " " + k + " " + a + " " + std::to_string(port));
    }
    void onDesktopSharingShareRequest(const std::string& p, const std::string& k, const std::string& a, int port) override
    {
        RecordingAgent::onDesktopSharingShareRequest(p, k, a, port);
        requests.push_back("share " + p + " " + k + " " + a + " " + std::to_string(port));
    }
    void onDesktopSharingRequestJoin(const std::string& p, const std::string& k, const std::string& a, int port) override
    {
        RecordingAgent::onDesktopSharingRequestJoin(p, k, a, port);
        requests.push_back("requestJoin " + p + " " + k + " " + a + " " + std::to_string(port));
    }

private:
    // Static because it runs while the base class is being constructed, before this object's own
    // members exist.
    static Args args(const vxtest::FakeSipService& service)
    {
        Args a;
        a.domain = "vemvox.test";
        a.aor = kAlice;
        a.proxy = service.uri();
        return a;
    }
};

class Sharing : public ::testing::Test
{
protected:
    static vxtest::FakeSipService::Options proxyOptions(const std::string& account)
    {
        vxtest::FakeSipService::Options o;
        o.sharingAccount = account;
        return o;
    }
    // Returns false when the time is up. With a condition that never holds it simply runs the
    // agent for ms milliseconds, which is how the tests below give an unwanted message time to
    // show up.
    bool pump(const std::function<bool()>& done, int ms = 20000) { return pumpAgents({&agent}, done, ms); }
    // Sends an invitation and waits for its final answer.
    int invite(vxtest::FakeSipService& from, const std::string& description)
    {
        // Goes straight to the agent's contact. The wait ends only with a final answer, so this
        // helper doesn't suit an invitation that is meant to stay open; those tests call
        // inviteToSharing themselves.
        const int id = from.inviteToSharing(agent.contact(), description);
        EXPECT_TRUE(pump([&] { return from.sharing(id).finalCode != 0; }));
        return id;
    }

    // Order matters: the agent takes the proxy's address when it is constructed, so the proxy must
    // be there before it, and it is destroyed first.
    vxtest::TlsFolderScope tls;
    vxtest::FakeSipService proxy{proxyOptions("desktopsharing")};
    SharingAgent agent{proxy};
};

TEST_F(Sharing, ARequestAnsweredByTheProxyAndItsMemberLists)
{
    // Set before the request goes out, since the proxy replies with whatever answer is in place
    // then.
    proxy.setSharingAnswer(sdp({"m=application 5901 VNC/VEMVOX", "a=session-id:7", "a=share_host:" + kBob,
                                "a=session-key:K7"}));
    agent.requestDesktopSharing(kBob, true);
    ASSERT_TRUE(pump([&] { return !agent.requests.empty(); }));
    // Bob is the share host in the answer, so we are the one who looks on, and the request is
    // reported as a join with the key, address and port from the answer.
    EXPECT_EQ(agent.requests, (std::vector<std::string>{"join " + kBob + " K7 127.0.0.1 5901"}));
    ASSERT_EQ(proxy.sharingDialogs().size(), 1u);
    const int id = proxy.sharingDialogs().back();
    const std::string request = proxy.sharing(id).request;
    EXPECT_NE(request.find("m=application 5500 VNC/VEMVOX\r\na=share_host:" + kBob + "\r\na=invitee:" + kBob + "\r\n"),
              std::string::npos)
        << request;

    // One session at a time: a second request sends nothing.
    agent.requestDesktopSharing(kCarol);
    // The result is ignored on purpose: the condition never holds, and the 300 ms only give a
    // second request the time to reach the proxy.
    pump([] { return false; }, 300);
    EXPECT_EQ(proxy.sharingDialogs().size(), 1u);

    // The invitee joined, and the host with it.
    proxy.reofferSharing(id, sdp({"m=application 5901 VNC/VEMVOX", "a=share_host:" + kBob, "a=joined:" + kBob,
                                  "a=joined:" + kAlice}));
    ASSERT_TRUE(pump([&] { return agent.has("onDesktopSharingJoined:" + kBob); }));
    // Waited for separately, because the callback can fire before the proxy has received the
    // answer to its new offer.
    ASSERT_TRUE(pump([&] { return !proxy.sharing(id).answers.empty(); }));
    EXPECT_NE(proxy.sharing(id).answers.back().find("m=application 5901 VNC/VEMVOX"), std::string::npos)
        << "the answer repeats the sharing line";

    // Everyone left: each is told, then the end of all.
    const std::size_t before = agent.events.size();
    // This list has no joined lines, so both earlier members count as gone. They are reported in
    // the order in which they were listed, Bob and then Alice; the comparison starts at before to
    // leave out older events.
    proxy.reofferSharing(id, sdp({"m=application 5901 VNC/VEMVOX", "a=share_host:" + kBob}));
    ASSERT_TRUE(pump([&] { return agent.has("onDesktopSharingEndAll"); }));
    EXPECT_EQ(std::vector<std::string>(agent.events.begin() + static_cast<long>(before), agent.events.end()),
              (std::vector<std::string>{"onDesktopSharingLeft:" + kBob, "onDesktopSharingLeft:" + kAlice,
                                        "onDesktopSharingEndAll"}));

    proxy.endSharing(id);
    ASSERT_TRUE(pump([&] { return agent.has("onDesktopSharingReady"); }));
    EXPECT_TRUE(agent.has("onDesktopSharingEnded:" + kBob));
    EXPECT_FALSE(agent.has("onDesktopSharingFailed:" + kBob + ":1"));
}

TEST_F(Sharing, ARequestToShowOurDesktopComesBackAsAJoinRequest)
{
    // This time the share host is Alice, our own address, so the same kind of answer is reported
    // as requestJoin, with Bob as the other party.
    proxy.setSharingAnswer(sdp({"m=application 5903 VNC/VEMVOX", "a=session-id:8", "a=share_host:" + kAlice,
                                "a=session-key:K8"}));
    agent.requestDesktopSharing(kBob, false);
    ASSERT_TRUE(pump([&] { return !agent.requests.empty(); }));
    EXPECT_EQ(agent.requests, (std::vector<std::string>{"requestJoin " + kBob + " K8 127.0.0.1 5903"}));
    EXPECT_NE(proxy.sharing(proxy.sharingDialogs().back()).request.find("a=share_host:" + kAlice), std::string::npos);
    agent.hangupDesktopSharing(false);
    ASSERT_TRUE(pump([&] { return proxy.sharing(proxy.sharingDialogs().back()).ended; }));
    EXPECT_EQ(agent.count("onDesktopSharingReady"), 1);
}

TEST_F(Sharing, AnInvitationIsReportedAcceptedAndHungUp)
{
    // Not sent through invite(), which would wait for a final answer that can't come until the
    // agent accepts further down.
    const int id = proxy.inviteToSharing(
        agent.contact(), sdp({"m=application 5902 VNC/VEMVOX", "a=session-id:9", "a=share_host:" + kAlice,
                              "a=invitee:" + kAlice, "a=joined:" + kCarol, "a=session-key:K9"}));
    ASSERT_TRUE(pump([&] { return !agent.requests.empty(); }));
    // The party reported is Carol, from the joined line, although the share host and the invitee
    // are both Alice.
    EXPECT_EQ(agent.requests, (std::vector<std::string>{"share " + kCarol + " K9 127.0.0.1 5902"}));
    agent.acceptDesktopSharing();
    ASSERT_TRUE(pump([&] { return proxy.sharing(id).connected; }));
    ASSERT_FALSE(proxy.sharing(id).answers.empty());
    EXPECT_NE(proxy.sharing(id).answers.front().find("m=application 5902 VNC/VEMVOX"), std::string::npos);
    agent.hangupDesktopSharing(false);
    ASSERT_TRUE(pump([&] { return proxy.sharing(id).ended; }));
    // Leaves 200 ms for a late duplicate, so the count of exactly one and the absence of an ended
    // event mean more than that nothing had arrived yet.
    pump([] { return false; }, 200);
    EXPECT_EQ(agent.count("onDesktopSharingReady"), 1);
    EXPECT_FALSE(agent.has("onDesktopSharingEnded:" + kCarol));
}

TEST_F(Sharing, RefusalsAndABusyAgent)
{
    // Nothing waits: refusing returns at once and sends nothing.
    agent.rejectDesktopSharing(486);
    EXPECT_TRUE(agent.events.empty());
    EXPECT_TRUE(proxy.sharingDialogs().empty());

    // Used for both invitations, so the second can't be refused for its contents: it differs from
    // the first only in coming while that one still waits.
    const std::string valid = sdp({"m=application 5902 VNC/VEMVOX", "a=session-id:9", "a=share_host:" + kAlice,
                                   "a=joined:" + kCarol, "a=session-key:K9"});
    const int first = proxy.inviteToSharing(agent.contact(), valid);
    ASSERT_TRUE(pump([&] { return !agent.requests.empty(); }));
    invite(proxy, valid);
    EXPECT_EQ(proxy.sharing(proxy.sharingDialogs().back()).finalCode, 486) << "one invitation waits at a time";

    agent.rejectDesktopSharing(486);
    ASSERT_TRUE(pump([&] { return proxy.sharing(first).ended; }));
    EXPECT_EQ(proxy.sharing(first).finalCode, 486);
    ASSERT_TRUE(pump([&] { return agent.has("onDesktopSharingReady"); }));
    // rfind with position 0 looks for the prefix at the start only, so this covers a failure event
    // for whatever party and code.
    EXPECT_TRUE(std::none_of(agent.events.begin(), agent.events.end(),
                             [](const std::string& e) { return e.rfind("onDesktopSharingFailed", 0) == 0; }))
        << "the user's refusal is no failure";
}

TEST_F(Sharing, WhatTheProxySendsIsCheckedBeforeUse)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> lines;
        std::string address;
    };
    const std::string host = "a=share_host:" + kAlice;
    // Each row has one fault, in the address, the port, the share host or the key, and all are
    // expected to end in 488.
    const std::vector<Case> cases = {
        {"no address", {"m=application 5902 VNC/VEMVOX", "a=session-id:1", host}, "0.0.0.0"},
        {"a name to look up", {"m=application 5902 VNC/VEMVOX", "a=session-id:1", host}, "proxy.example"},
        {"multicast", {"m=application 5902 VNC/VEMVOX", "a=session-id:1", host}, "224.0.0.9"},
        {"broadcast", {"m=application 5902 VNC/VEMVOX", "a=session-id:1", host}, "255.255.255.255"},
        {"port 0", {"m=application 0 VNC/VEMVOX", "a=session-id:1", host}, "127.0.0.1"},
        {"no share host", {"m=application 5902 VNC/VEMVOX", "a=session-id:1", "a=invitee:" + kAlice}, "127.0.0.1"},
        {"a key with a blank", {"m=application 5902 VNC/VEMVOX", "a=session-id:1", host, "a=session-key:K 1"},
         "127.0.0.1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // All rows go to the same agent one after another. A refused invitation must not stay
        // behind as the waiting one, or the next row would get 486 instead of 488.
        const int id = invite(proxy, sdp(c.lines, c.address));
        EXPECT_EQ(proxy.sharing(id).finalCode, 488);
        EXPECT_TRUE(agent.requests.empty());
    }

    // Only the proxy's account invites.
    vxtest::FakeSipService mallory(proxyOptions("mallory"));
    // The description has none of the faults in the table, so the 403 is down to the account it
    // comes from.
    const int id = invite(mallory, sdp({"m=application 5902 VNC/VEMVOX", "a=session-id:1", host}));
    EXPECT_EQ(mallory.sharing(id).finalCode, 403);
    EXPECT_TRUE(agent.requests.empty());

    // An answer with an address that cannot be used ends the request.
    proxy.setSharingAnswer(sdp({"m=application 5901 VNC/VEMVOX", "a=session-id:7", "a=share_host:" + kBob}, "0.0.0.0"));
    agent.requestDesktopSharing(kBob, true);
    ASSERT_TRUE(pump([&] { return agent.has("onDesktopSharingFailed:" + kBob + ":1"); }));
    // The proxy has already answered by now, so the agent has to end the dialog itself; reporting
    // the failure to the user isn't enough.
    ASSERT_TRUE(pump([&] { return proxy.sharing(proxy.sharingDialogs().back()).ended; }));
    ASSERT_TRUE(pump([&] { return agent.has("onDesktopSharingReady"); }));
    EXPECT_TRUE(agent.requests.empty());
    EXPECT_EQ(agent.count("onDesktopSharingFailed:" + kBob + ":1"), 1);
}

// The proxy's data path between the two VNC programs: a connection to a port
// of 127.0.0.1, a blocking write of all of `data`, and reading what arrives.
int connectTo(int port)
{
    // On success the caller owns the descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    // A refused connection gives -1 with the socket already closed; the check for strangers below
    // relies on that result.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const std::string& data)
{
    for (std::size_t done = 0; done < data.size();)
    {
        // send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
        // write to a closed connection into an error return; otherwise SIGPIPE would end the whole
        // test process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `size` bytes came or the connection ended (or 20 s of silence).
std::string readUpTo(int fd, std::size_t size)
{
    std::string out;
    char buffer[8192];
    while (out.size() < size)
    {
        pollfd p{fd, POLLIN, 0};
        // The 20 s apply to each wait and start anew after every piece. A closed connection also
        // wakes poll, and read then returns 0.
        if (::poll(&p, 1, 20000) <= 0)
            break;
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next call: with size 12, at most 12 bytes are read despite the 8192-byte buffer.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - out.size()));
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(SharingRelay, JoinsOneServerToOneViewerAndEndsWithThem)
{
    vxtest::SharingRelay relay;
    ASSERT_TRUE(relay.start());
    ASSERT_NE(relay.serverPort(), relay.viewerPort());
    // The server speaks first, before the viewer is there: its words wait.
    const int server = connectTo(relay.serverPort());
    ASSERT_GE(server, 0);
    // Twelve bytes with the newline, which is the amount the viewer reads below.
    ASSERT_TRUE(writeAll(server, "RFB 003.008\n"));
    const int viewer = connectTo(relay.viewerPort());
    ASSERT_GE(viewer, 0);
    EXPECT_EQ(readUpTo(viewer, 12), "RFB 003.008\n");

    // Each port served one party: nobody else gets through.
    for (int port : {relay.serverPort(), relay.viewerPort()})
    {
        const int stranger = connectTo(port);
        EXPECT_LT(stranger, 0) << port;
        if (stranger >= 0)
            ::close(stranger);
    }

    // Much more than the buffers hold, with a reader that is slower than the
    // writer: everything arrives, in order, both ways.
    std::string picture(3 * 1024 * 1024, '\0');
    // Neighbouring bytes differ, so shifted data doesn't compare equal: index 0 gives 0, index 1
    // gives 7919 >> 3 = 989, which is 221 in the low eight bits, and index 2 gives 1979, which is
    // 187.
    for (std::size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<char>((i * 7919) >> 3);
    // Needs a thread of its own: writeAll blocks once the buffers are full, and with the reading
    // on the same thread nobody would empty them.
    std::thread writer([&] { EXPECT_TRUE(writeAll(server, picture)); });
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print 3 MiB of data.
    EXPECT_TRUE(readUpTo(viewer, picture.size()) == picture);
    // Must come before the end of the test, since destroying a joinable std::thread terminates the
    // program; it also keeps server from being used by two threads.
    writer.join();
    ASSERT_TRUE(writeAll(viewer, "keys"));
    EXPECT_EQ(readUpTo(server, 4), "keys");

    // The server goes: the viewer's connection ends too (a moment later).
    ::close(server);
    EXPECT_EQ(readUpTo(viewer, 1), "");
    ::close(viewer);
    relay.stop();
}

} // namespace
