// Malformed and unwanted SIP fired at a running agent: each gets the answer
// RFC 3261 (or the agent's own rules) gives, or is dropped, and the agent keeps
// working afterwards.

#include "tests/useragent/AgentSupport.h"
#include "tests/useragent/RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

struct HostileCase
{
    const char* name;
    std::function<std::string(const std::string& via, const std::string& me)> message;
    int expected; // final status, 0: no answer at all
};

class HostileInputTest : public ::testing::Test
{
protected:
    HostileInputTest()
    {
        RecordingAgent::Args args;
        args.domain = "127.0.0.1";
        agent = std::make_unique<RecordingAgent>(args);
        me = "sip:alice@127.0.0.1:" + std::to_string(agent->udpPort());
    }

    // Sends the message and then a plain OPTIONS; returns the first's answer once
    // both have had their chance to be answered.
    std::optional<int> exchange(const std::string& callId, const std::string& message)
    {
        peer.send(agent->udpPort(), message);
        int round = ++rounds;
        std::string sentinel = "sentinel-" + std::to_string(round);
        // Answers the agent gives itself go out on its processing step; answers of
        // the stack go out at once. Two sentinels, the second sent after the
        // agent has handled everything, cover both.
        for (int pass = 0; pass < 2; ++pass)
        {
            std::string id = sentinel + "-" + std::to_string(pass);
            peer.send(agent->udpPort(), request("OPTIONS", me, id, peer.via()));
            bool answered = agent->pumpUntil(
                [&] {
                    peer.collect();
                    return peer.answers.count(id) != 0;
                },
                20000);
            EXPECT_TRUE(answered) << "agent stopped answering";
            agent->drain();
        }
        peer.collect();
        auto it = peer.answers.find(callId);
        if (it == peer.answers.end())
            return std::nullopt;
        return it->second;
    }

    TlsFolderScope tls;
    std::unique_ptr<RecordingAgent> agent;
    std::string me;
    RawPeer peer;
    int rounds = 0;
};

TEST_F(HostileInputTest, EachMessageGetsItsAnswerOrIsDropped)
{
    std::mt19937 gen(42);
    std::string garbage(300, '\0');
    for (char& c : garbage)
        c = static_cast<char>(gen() & 0xff);

    const HostileCase cases[] = {
        {"Garbage", [&](auto&, auto&) { return garbage; }, 0},
        {"KeepAlive", [](auto&, auto&) { return std::string("\r\n\r\n"); }, 0},
        {"NotSip", [](auto&, auto&) { return std::string("HELLO world\r\n\r\n"); }, 0},
        {"StrayResponse",
         [](auto& via, auto&) {
             return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP " + via +
                    ";branch=z9hG4bK-x\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: StrayResponse\r\n"
                    "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
         },
         0},
        {"NoVia",
         [](auto&, auto& me) {
             return "OPTIONS " + me + " SIP/2.0\r\nFrom: <sip:a@b>;tag=1\r\nTo: <" + me +
                    ">\r\nCall-ID: NoVia\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
         },
         0},
        {"BadCSeq",
         [](auto& via, auto& me) {
             std::string m = request("OPTIONS", me, "BadCSeq", via);
             return m.replace(m.find("CSeq: 1 OPTIONS"), 15, "CSeq: one OPTIONS");
         },
         400},
        {"ContentLengthBeyondTheDatagram",
         [](auto& via, auto& me) {
             std::string m = request("MESSAGE", me, "ContentLengthBeyondTheDatagram", via,
                                     "Content-Type: text/plain\r\n", "hello");
             return m.replace(m.find("Content-Length: 5"), 17, "Content-Length: 500");
         },
         400},
        {"HugeHeader",
         [](auto& via, auto& me) {
             return request("OPTIONS", me, "HugeHeader", via, "X-Filler: " + std::string(60000, 'a') + "\r\n");
         },
         200},
        {"InviteForAnotherUser",
         [](auto& via, auto&) {
             return request("INVITE", "sip:bob@127.0.0.1", "InviteForAnotherUser", via,
                            "Content-Type: application/sdp\r\n", kSdp);
         },
         404},
        {"InviteWithoutOffer", [](auto& via, auto& me) { return request("INVITE", me, "InviteWithoutOffer", via); },
         488},
        {"InviteWithAnOfferNoSessionTakes",
         [](auto& via, auto& me) {
             return request("INVITE", me, "InviteWithAnOfferNoSessionTakes", via, "Content-Type: application/sdp\r\n",
                            kVideoSdp);
         },
         488},
        {"InviteWithAnotherBodyType",
         [](auto& via, auto& me) {
             return request("INVITE", me, "InviteWithAnotherBodyType", via, "Content-Type: application/xml\r\n",
                            "<x/>");
         },
         415},
        // The agent takes no subscriptions of others: SUBSCRIBE is not among its methods.
        {"SubscribeToAnUnknownPackage",
         [](auto& via, auto& me) { return request("SUBSCRIBE", me, "SubscribeToAnUnknownPackage", via, "Event: weather\r\n"); },
         405},
        {"SubscribeToPresence",
         [](auto& via, auto& me) { return request("SUBSCRIBE", me, "SubscribeToPresence", via, "Event: presence\r\n"); },
         405},
        // An unsolicited REFER would make the agent send a NOTIFY to whatever
        // Contact the sender names.
        {"UnsolicitedRefer",
         [](auto& via, auto& me) {
             return request("REFER", me, "UnsolicitedRefer", via, "Refer-To: <sip:victim@127.0.0.9:5060>\r\n");
         },
         405},
        {"UpdateOutsideACall", [](auto& via, auto& me) { return request("UPDATE", me, "UpdateOutsideACall", via); }, 405},
        {"PrackOutsideACall", [](auto& via, auto& me) { return request("PRACK", me, "PrackOutsideACall", via); }, 481},
        {"InfoOutsideACall",
         [](auto& via, auto& me) {
             return request("INFO", me, "InfoOutsideACall", via, "Content-Type: text/plain\r\n", "FINISH");
         },
         481},
        {"RequiresAnExtension",
         [](auto& via, auto& me) { return request("OPTIONS", me, "RequiresAnExtension", via, "Require: 100rel\r\n"); },
         420},
        {"CompressedMessage",
         [](auto& via, auto&) {
             return request("MESSAGE", "sip:alice@127.0.0.1", "CompressedMessage", via,
                            "Content-Type: text/plain\r\nContent-Encoding: gzip\r\n", std::string("\x1f\x8b\x08\0zz", 7));
         },
         415},
        {"NotifyWithoutSubscription",
         [](auto& via, auto& me) {
             return request("NOTIFY", me, "NotifyWithoutSubscription", via,
                            "Event: presence\r\nSubscription-State: active\r\n");
         },
         481},
        {"MessageForAnotherUser",
         [](auto& via, auto&) {
             return request("MESSAGE", "sip:bob@127.0.0.1", "MessageForAnotherUser", via,
                            "Content-Type: text/plain\r\n", "hi bob");
         },
         404},
        {"MessageInHtml",
         [](auto& via, auto& me) {
             return request("MESSAGE", me, "MessageInHtml", via, "Content-Type: text/html\r\n", "<b>hi</b>");
         },
         415},
        {"ByeOutsideADialog", [](auto& via, auto& me) { return request("BYE", me, "ByeOutsideADialog", via); }, 481},
        {"CancelOfNothing", [](auto& via, auto& me) { return request("CANCEL", me, "CancelOfNothing", via); }, 481},
        {"RegisterAtTheAgent",
         [](auto& via, auto& me) { return request("REGISTER", me, "RegisterAtTheAgent", via); }, 405},
        {"PublishAtTheAgent",
         [](auto& via, auto& me) {
             return request("PUBLISH", me, "PublishAtTheAgent", via, "Event: presence\r\n");
         },
         405},
        {"UnknownMethod", [](auto& via, auto& me) { return request("FROBNICATE", me, "UnknownMethod", via); }, 501},
        {"UnknownMethodPing", [](auto& via, auto& me) { return request("PING", me, "UnknownMethodPing", via); }, 501},
        {"UnknownMethodService",
         [](auto& via, auto& me) { return request("SERVICE", me, "UnknownMethodService", via); }, 501},
        {"StrayAck", [](auto& via, auto& me) { return request("ACK", me, "StrayAck", via); }, 0},
    };

    for (const HostileCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto answer = exchange(c.name, c.message(peer.via(), me));
        if (c.expected == 0)
            EXPECT_FALSE(answer.has_value()) << "answered " << answer.value_or(0);
        else
            EXPECT_EQ(answer.value_or(0), c.expected);
    }
    // None of it reached the core as an event, and nothing was sent to the
    // sender but answers (a REFER taken would have brought NOTIFYs).
    EXPECT_TRUE(agent->events.empty()) << agent->events.front();
    EXPECT_TRUE(peer.requests.empty()) << peer.requests.front();
}

// What the agent says of itself is the same whoever builds the message: the
// stack's answer to OPTIONS and the agent's own REGISTER carry one Contact and
// one Allow, and the answers that refuse a method carry that Allow too.
TEST(HostileInputAgent, StackAnswersCarryTheAgentsContactAndAllow)
{
    TlsFolderScope tls;
    FakeSipService::Options o;
    o.users = {{"alice", "secret"}};
    FakeSipService service(o);
    auto agent = RecordingAgent::forService(service, "alice", "secret");
    agent->startRegistering();
    ASSERT_TRUE(agent->pumpFor("onRegisterSuccess"));
    const Velmar::SipMessage reg = service.registers().back();
    const std::string me = "sip:alice@127.0.0.1:" + std::to_string(agent->udpPort());

    RawPeer peer;
    peer.send(agent->udpPort(), request("OPTIONS", me, "caps", peer.via()));
    peer.send(agent->udpPort(), request("REFER", me, "refer", peer.via(), "Refer-To: <sip:x@127.0.0.9>\r\n"));
    ASSERT_TRUE(agent->pumpUntil([&] {
        peer.collect();
        return peer.answers.count("caps") && peer.answers.count("refer");
    }));
    const std::string& caps = peer.texts["caps"];
    EXPECT_EQ(peer.answers["caps"], 200);
    EXPECT_EQ(RawPeer::headerOf(caps, "Contact"), reg.header("Contact").value_or("?")) << caps;
    EXPECT_EQ(RawPeer::headerOf(caps, "Allow"), reg.header("Allow").value_or("?"));
    EXPECT_EQ(RawPeer::headerOf(caps, "Allow"), "INVITE, ACK, BYE, CANCEL, OPTIONS, INFO, MESSAGE, NOTIFY");
    EXPECT_EQ(RawPeer::headerOf(caps, "Supported"), "");
    EXPECT_EQ(RawPeer::headerOf(caps, "Accept-Encoding"), "identity");
    EXPECT_NE(RawPeer::headerOf(caps, "Accept").find("text/plain"), std::string::npos) << caps;
    EXPECT_EQ(peer.answers["refer"], 405);
    EXPECT_EQ(RawPeer::headerOf(peer.texts["refer"], "Allow"), reg.header("Allow").value_or("?"));
    EXPECT_EQ(reg.header("Supported").value_or(""), "");
}

TEST_F(HostileInputTest, PlainTextMessageForTheUserIsAcceptedAndReported)
{
    auto answer = exchange("hello-1", request("MESSAGE", me, "hello-1", peer.via(), "Content-Type: text/plain\r\n",
                                              "hello alice", "sip:alice@127.0.0.1"));
    EXPECT_EQ(answer.value_or(0), 200);
    EXPECT_EQ(agent->events, std::vector<std::string>{"onMessageReceived:sip:mallory@127.0.0.1:hello alice"});
}

TEST_F(HostileInputTest, UnavailableUserRefusesCalls)
{
    agent->setUnavailable(true);
    auto answer = exchange("busy-1", request("INVITE", me, "busy-1", peer.via(), "Content-Type: application/sdp\r\n",
                                             kSdp));
    EXPECT_EQ(answer.value_or(0), 480);
}

TEST_F(HostileInputTest, OversizedAndGarbageStreamsOverTcpLeaveTheAgentWorking)
{
    const std::string big = request("OPTIONS", me, "tcp-big", "127.0.0.1:9", "X-Filler: " + std::string(3 << 20, 'b') + "\r\n");
    const std::string garbage(100000, '\x01');
    for (const std::string* data : {&big, &garbage})
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(agent->tcpPort()));
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        std::size_t sent = 0;
        while (sent < data->size())
        {
            ssize_t n = ::send(fd, data->data() + sent, data->size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break; // the agent closed the connection: fine
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    // Still answering.
    auto answer = exchange("after-tcp", request("OPTIONS", me, "after-tcp", peer.via()));
    EXPECT_EQ(answer.value_or(0), 200);
}

// A stack of its own on a free port, with a pager handler that answers the way
// each test says.
class PagerStack : public Velmar::Sip::ServerPagerMessageHandler
{
public:
    explicit PagerStack(const std::function<void(Velmar::Sip::StackConfig&)>& configure = nullptr)
    {
        Velmar::Sip::StackConfig config;
        config.bindAddress = "127.0.0.1";
        config.sipPort = freePort();
        if (configure)
            configure(config);
        stack = std::make_unique<Velmar::Sip::Stack>(config);
        stack->setServerPagerMessageHandler(this);
        me = "sip:tester@127.0.0.1:" + std::to_string(stack->sipPort());
    }

    void onMessageArrived(Velmar::Sip::ServerPagerMessageHandle h, const Velmar::SipMessage&) override
    {
        if (throws)
            throw std::runtime_error("cannot read it");
        h.accept(200);
    }

    std::string message(const std::string& callId, const std::string& via) const
    {
        return request("MESSAGE", me, callId, via, "Content-Type: text/plain\r\n", "hi");
    }

    // Collects what reaches the peer until `done` holds; false after 20 s.
    static bool collectUntil(RawPeer& peer, const std::function<bool()>& done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true)
        {
            peer.collect();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::unique_ptr<Velmar::Sip::Stack> stack;
    std::string me;
    bool throws = false;
};

TEST(HostileInputStack, HandlerThatThrowsLeavesNoRequestHeld)
{
    PagerStack s;
    s.throws = true;
    RawPeer peer;
    peer.send(s.stack->sipPort(), s.message("throws-1", peer.via()));
    ASSERT_TRUE(s.stack->waitForEvent(20000));
    EXPECT_THROW(s.stack->process(), std::runtime_error);
    // The sender is not left waiting and nothing of the request stays behind.
    EXPECT_EQ(s.stack->usageCount(), 0u);
    ASSERT_TRUE(PagerStack::collectUntil(peer, [&] { return peer.answers.count("throws-1") != 0; }));
    EXPECT_EQ(peer.answers["throws-1"], 500);

    s.throws = false;
    peer.send(s.stack->sipPort(), s.message("after-1", peer.via()));
    ASSERT_TRUE(s.stack->waitForEvent(20000));
    s.stack->process();
    ASSERT_TRUE(PagerStack::collectUntil(peer, [&] { return peer.answers.count("after-1") != 0; }));
    EXPECT_EQ(peer.answers["after-1"], 200);
}

// Two peers, a flood of pager messages from the first: it gets its share of the
// room and no more; the second still gets in, calls keep their reserve, and
// what is queued is answered as before once the owner catches up.
TEST(HostileInputStack, FloodFromOneSourceLeavesRoomForOthersAndForCalls)
{
    PagerStack s([](Velmar::Sip::StackConfig& c) {
        c.maxQueuedEvents = 6;
        c.reservedForCalls = 2;
        c.maxQueuedPerSource = 3;
    });
    RawPeer flooder;
    RawPeer other("127.0.0.2");
    auto refused = [](RawPeer& p) {
        return std::count_if(p.answers.begin(), p.answers.end(), [](const auto& a) { return a.second == 503; });
    };
    for (int i = 1; i <= 8; ++i)
        flooder.send(s.stack->sipPort(), s.message("flood-" + std::to_string(i), flooder.via()));
    // Three wait for the processing step; the other five are refused at once.
    ASSERT_TRUE(PagerStack::collectUntil(flooder, [&] { return refused(flooder) == 5; })) << refused(flooder);
    ASSERT_TRUE(s.stack->waitForEvent(20000, 3));

    // Another source gets the room that is left outside the calls' reserve.
    for (int i = 1; i <= 2; ++i)
        other.send(s.stack->sipPort(), s.message("other-" + std::to_string(i), other.via()));
    ASSERT_TRUE(PagerStack::collectUntil(other, [&] { return refused(other) == 1; }));
    ASSERT_TRUE(s.stack->waitForEvent(20000, 4));

    // A call from the flooder still finds room.
    flooder.send(s.stack->sipPort(), request("INVITE", s.me, "call-1", flooder.via(),
                                             "Content-Type: application/sdp\r\n", kSdp));
    ASSERT_TRUE(s.stack->waitForEvent(20000, 5));

    while (s.stack->process())
    {
    }
    ASSERT_TRUE(PagerStack::collectUntil(flooder, [&] { return flooder.answers.size() == 9; }));
    ASSERT_TRUE(PagerStack::collectUntil(other, [&] { return other.answers.size() == 2; }));
    EXPECT_EQ(refused(flooder), 5);
    EXPECT_NE(flooder.answers["call-1"], 503);
    EXPECT_EQ(s.stack->usageCount(), 0u);

    // With room again, new requests are queued and answered as before.
    flooder.send(s.stack->sipPort(), s.message("after-flood", flooder.via()));
    ASSERT_TRUE(s.stack->waitForEvent(20000));
    s.stack->process();
    ASSERT_TRUE(PagerStack::collectUntil(flooder, [&] { return flooder.answers.count("after-flood") != 0; }));
    EXPECT_EQ(flooder.answers["after-flood"], 200);
}

// Requests the stack answers by itself are answered at once however many come,
// and never take the room of requests that wait for the owner.
TEST(HostileInputStack, OptionsStreamIsAnsweredAtOnceAndTakesNoRoomFromMessages)
{
    PagerStack s([](Velmar::Sip::StackConfig& c) {
        c.maxQueuedEvents = 2;
        c.reservedForCalls = 0;
        c.maxQueuedNotices = 3;
    });
    RawPeer peer;
    for (int i = 1; i <= 30; ++i)
        peer.send(s.stack->sipPort(), request("OPTIONS", s.me, "ping-" + std::to_string(i), peer.via()));
    ASSERT_TRUE(PagerStack::collectUntil(peer, [&] { return peer.answers.size() == 30; }));
    for (const auto& [id, code] : peer.answers)
        EXPECT_EQ(code, 200) << id;
    EXPECT_EQ(s.stack->pendingEvents(), 3u); // the notices kept; the rest were only answered

    peer.send(s.stack->sipPort(), s.message("genuine-1", peer.via()));
    peer.send(s.stack->sipPort(), s.message("genuine-2", peer.via()));
    ASSERT_TRUE(s.stack->waitForEvent(20000, 5));
    // The genuine messages come first.
    s.stack->process();
    s.stack->process();
    ASSERT_TRUE(PagerStack::collectUntil(peer, [&] { return peer.answers.size() == 32; }));
    EXPECT_EQ(peer.answers["genuine-1"], 200);
    EXPECT_EQ(peer.answers["genuine-2"], 200);
    EXPECT_EQ(s.stack->pendingEvents(), 3u);
}

} // namespace
