// The look each datagram gets before the SIP stack parses it: what passes, what
// is dropped unanswered, and the answers built for the rest.

#include "velmar/useragent/sip/MessageScreen.h"
#include "velmar/useragent/sip/ParserLimits.h"

#include <sofia-sip/msg.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/msg_buffer.h>

#include <sys/socket.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

using Velmar::Sip::ScreenLimits;
using Velmar::Sip::Screened;
using Velmar::Sip::screenDatagram;

namespace {

// Feeds hand-written datagrams to screenDatagram and checks the verdict, the reason and the text
// of the answer, then checks the same kind of look when sofia-sip's parser calls it through
// setDatagramScreen. request() builds a complete request with six headers, and headers() supplies
// filler lines to push it over a limit. The verdict tests call the screen directly with their own
// limits; the last test installs a process-wide callback and has to take it out again.
std::string request(const std::string& method, const std::string& via, const std::string& extra = std::string())
{
    return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: " + via +
           "\r\nFrom: <sip:m@127.0.0.1>;tag=f1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: c1\r\nCSeq: 7 " + method +
           "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// Each line ends in CRLF, so the result fits request()'s extra argument, or a hand-written header
// block, as it is.
std::string headers(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "X-H: " + std::to_string(i) + "\r\n";
    return out;
}

const std::string kVia = "SIP/2.0/UDP 192.0.2.1:5070;branch=z9hG4bK1;rport";

struct Case
{
    const char* name;
    std::string datagram;
    // The verdict that screenDatagram must return under the limits set in the test.
    Screened::Action action;
    int code; // the answer's status, for Answer
};

TEST(MessageScreenTest, EachDatagramIsPassedDroppedOrAnswered)
{
    ScreenLimits limits;
    // request() itself writes Via, From, To, Call-ID, CSeq and Content-Length, so 14 extra headers
    // make exactly 20 and pass, while 15 make 21 and get a 400.
    limits.maxHeaders = 20;
    limits.maxBytes = 2000;
    limits.allow = "INVITE, ACK";
    // The rows come in neighbouring pairs that differ in one respect: a received parameter holding
    // an address passes where a name is dropped, and an excess of headers is answered in a request
    // but dropped in a response. The binary row gives its length of 8 because the data contains
    // zero bytes, which would end a plain C string early. The 2000 padding bytes alone use up
    // maxBytes, so the headers around them push that row over.
    const Case cases[] = {
        {"PlainRequest", request("OPTIONS", kVia), Screened::Pass, 0},
        {"HostNameInVia", request("MESSAGE", "SIP/2.0/UDP peer.example.com:5060;branch=z9hG4bK2"), Screened::Pass, 0},
        {"CompactVia", "OPTIONS sip:a@b SIP/2.0\r\nv: " + kVia + "\r\nf: <sip:m@x>;tag=1\r\nt: <sip:a@b>\r\ni: c\r\n"
                       "CSeq: 1 OPTIONS\r\n\r\n", Screened::Pass, 0},
        {"KeepAlive", "\r\n\r\n", Screened::Pass, 0},
        {"Response", "SIP/2.0 200 OK\r\nVia: " + kVia + "\r\nCall-ID: c\r\n\r\n", Screened::Pass, 0},
        {"HeadersAtTheLimit", request("OPTIONS", kVia, headers(14)), Screened::Pass, 0},
        {"NotSip", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Screened::Drop, 0},
        {"Binary", std::string("\x00\x01\x00\x08\x21\x12\xa4\x42", 8), Screened::Drop, 0},
        {"NoEndOfHeaders", "OPTIONS sip:a@b SIP/2.0\r\nVia: " + kVia + "\r\n", Screened::Drop, 0},
        {"NoVia", "OPTIONS sip:a@b SIP/2.0\r\nCall-ID: c\r\n\r\n", Screened::Drop, 0},
        {"ViaNamesTcp", request("OPTIONS", "SIP/2.0/TCP evil.example.com:5060;branch=z9hG4bK3"), Screened::Drop, 0},
        {"ViaNamesTls", request("OPTIONS", "SIP/2.0/TLS 192.0.2.1;branch=z9hG4bK3"), Screened::Drop, 0},
        {"ViaNamesSctp", request("OPTIONS", "SIP/2.0/SCTP 192.0.2.1;branch=z9hG4bK3"), Screened::Drop, 0},
        {"ViaWithMaddr", request("OPTIONS", kVia + ";maddr=evil.example.com"), Screened::Drop, 0},
        {"ViaReceivedName", request("OPTIONS", kVia + ";received=evil.example.com"), Screened::Drop, 0},
        {"ViaReceivedAddress", request("OPTIONS", kVia + ";received=192.0.2.9"), Screened::Pass, 0},
        {"TooManyHeaders", request("OPTIONS", kVia, headers(15)), Screened::Answer, 400},
        {"TooManyHeadersInAResponse", "SIP/2.0 200 OK\r\nVia: " + kVia + "\r\n" + headers(30) + "\r\n",
         Screened::Drop, 0},
        {"TooLarge", request("MESSAGE", kVia, "X-Pad: " + std::string(2000, 'p') + "\r\n"), Screened::Answer, 513},
        {"UnknownMethod", request("PING", kVia), Screened::Answer, 501},
        {"UnknownMethodWithoutCallId", "PING sip:a@b SIP/2.0\r\nVia: " + kVia + "\r\n\r\n", Screened::Drop, 0},
        {"CarriageReturnInsideAHeader", request("PING", kVia, "X-A: one\rInjected: two\r\n"), Screened::Drop, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Screened s = screenDatagram(c.datagram, c.datagram.size(), limits);
        EXPECT_EQ(s.action, c.action) << s.why;
        if (c.action == Screened::Answer)
        {
            // "SIP/2.0 " is 8 characters and the status 3, hence the first 11.
            EXPECT_EQ(s.response.substr(0, 11), "SIP/2.0 " + std::to_string(c.code)) << s.response;
        }
        // Dropped and answered datagrams both have to say why; a passed one is not checked for a
        // reason.
        if (c.action != Screened::Pass)
        {
            EXPECT_FALSE(s.why.empty());
        }
    }
}

TEST(MessageScreenTest, AnswerCarriesTheRequestsHeadersAToTagAndForUnknownMethodsAllow)
{
    ScreenLimits limits;
    limits.allow = "INVITE, ACK, BYE";
    // The second Via is folded: its received parameter stands on a continuation line that starts
    // with a space. The answer must carry both Vias in their order, with the fold joined into one
    // line by a single space.
    std::string datagram = "FROB sip:alice@127.0.0.1 SIP/2.0\r\nVia: " + kVia +
                           "\r\nVia: SIP/2.0/UDP 192.0.2.7;branch=z9hG4bK0\r\n"
                           " ;received=192.0.2.8\r\nFrom: <sip:m@127.0.0.1>;tag=f1\r\nTo: <sip:alice@127.0.0.1>\r\n"
                           "Call-ID: c1\r\nCSeq: 7 FROB\r\nContent-Length: 0\r\n\r\n";
    Screened s = screenDatagram(datagram, datagram.size(), limits);
    ASSERT_EQ(s.action, Screened::Answer);
    const std::string& r = s.response;
    EXPECT_EQ(r.rfind("SIP/2.0 501 Not Implemented\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nVia: " + kVia + "\r\nVia: SIP/2.0/UDP 192.0.2.7;branch=z9hG4bK0 ;received=192.0.2.8\r\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("\r\nFrom: <sip:m@127.0.0.1>;tag=f1\r\n"), std::string::npos);
    // Only the start of the added tag is compared, since the request had no tag and the value is
    // the screen's own choice.
    EXPECT_NE(r.find("\r\nTo: <sip:alice@127.0.0.1>;tag="), std::string::npos);
    EXPECT_NE(r.find("\r\nCall-ID: c1\r\nCSeq: 7 FROB\r\nAllow: INVITE, ACK, BYE\r\nContent-Length: 0\r\n\r\n"),
              std::string::npos)
        << r;

    // A To that has its tag keeps it, and only 501 names the methods.
    std::string tagged = request("OPTIONS", kVia, headers(300));
    // 25 is the length of the To header being replaced, without its CRLF. If request() wrote To
    // differently, find would return npos and replace would throw.
    tagged.replace(tagged.find("To: <sip:alice@127.0.0.1>"), 25, "To: <sip:alice@127.0.0.1>;tag=t9");
    // The request has 306 headers, and the test counts on the default limits refusing it; its
    // method is a known one, so the refusal is not a 501.
    s = screenDatagram(tagged, tagged.size(), ScreenLimits{});
    ASSERT_EQ(s.action, Screened::Answer);
    EXPECT_NE(s.response.find("\r\nTo: <sip:alice@127.0.0.1>;tag=t9\r\n"), std::string::npos) << s.response;
    EXPECT_EQ(s.response.find("Allow:"), std::string::npos);
}

TEST(MessageScreenTest, CutDatagramIsJudgedByItsRealSize)
{
    std::string datagram = request("MESSAGE", kVia);
    ScreenLimits limits;
    limits.maxBytes = 1000;
    EXPECT_EQ(screenDatagram(datagram, datagram.size(), limits).action, Screened::Pass);
    // The text is the same short one that just passed, but the size passed with it, 70000, is over
    // 1000. The size argument therefore decides, not the length of the text at hand.
    EXPECT_EQ(screenDatagram(datagram, 70000, limits).action, Screened::Answer);
}

// A datagram that came in after the look before the stack's read gets the look
// as the stack parses it: the whole datagram as it was sent (the parser has
// already cut its start line by then), and a refusal keeps it from the stack.
TEST(MessageScreenTest, DatagramsAreScreenedAsSentWhenTheStackParsesThem)
{
    // What the callback was shown and the verdict it gives back; it reaches the callback through
    // the context pointer, because a lambda with captures could not become a plain function
    // pointer.
    struct Seen
    {
        std::vector<std::string> datagrams;
        bool pass = true;
    } seen;
    Velmar::Sip::setDatagramScreen(
        [](void* context, msg_t*, const char* data, std::size_t size) {
            auto* s = static_cast<Seen*>(context);
            s->datagrams.emplace_back(data, size);
            return s->pass;
        },
        &seen);
    // Declared after seen, so it is destroyed first: the callback is gone before the object it
    // points to, also when an ASSERT leaves the test early.
    struct Unset
    {
        ~Unset() { Velmar::Sip::setDatagramScreen(nullptr, nullptr); }
    } unset;
    msg_mclass_t const* parser = Velmar::Sip::limitedParser(256, 16384, 65536);
    // Plays the part of the transport: it copies the bytes into a message buffer, commits them as
    // the complete input and extracts. A result above zero means a parsed message, one below zero
    // an error.
    auto parse = [&](const std::string& datagram, int socketType) {
        msg_t* msg = msg_create(parser, 0);
        // The socket type is what marks the message as a datagram or as part of a stream, and so
        // whether the screen is called.
        msg_addrinfo(msg)->ai_socktype = socketType;
        std::memcpy(msg_buf_alloc(msg, datagram.size() + 1), datagram.data(), datagram.size());
        msg_buf_commit(msg, datagram.size(), 1);
        const int result = msg_extract(msg);
        msg_destroy(msg);
        return result;
    };

    std::string lineFeeds = request("OPTIONS", kVia);
    // Erases the carriage return of each CRLF until none is left, giving the same request with
    // bare line feeds.
    for (std::size_t at; (at = lineFeeds.find("\r\n")) != std::string::npos;)
        lineFeeds.erase(at, 1);
    const std::string answer = "SIP/2.0 200 OK\r\nVia: " + kVia + "\r\nCall-ID: c1\r\nCSeq: 7 OPTIONS\r\n\r\n";
    for (const std::string& datagram : {request("OPTIONS", kVia), lineFeeds, answer})
    {
        seen.datagrams.clear();
        seen.pass = true;
        EXPECT_GT(parse(datagram, SOCK_DGRAM), 0);
        // Exactly one call per parse; a second look at the same datagram would fail here.
        ASSERT_EQ(seen.datagrams.size(), 1u);
        EXPECT_EQ(seen.datagrams[0], datagram);
        seen.pass = false;
        EXPECT_LT(parse(datagram, SOCK_DGRAM), 0) << "refused, yet parsed";
    }
    // Streams are the guard's to watch, not the screen's.
    seen.datagrams.clear();
    // seen.pass is still false from the loop, so a stream message that did reach the screen would
    // be refused and fail this line too.
    EXPECT_GT(parse(request("OPTIONS", kVia), SOCK_STREAM), 0);
    EXPECT_TRUE(seen.datagrams.empty());
}

} // namespace
