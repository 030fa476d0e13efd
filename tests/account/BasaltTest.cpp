// The account-service proxy on the wire: the exact requests it writes, how it
// reads every form of reply (good, odd and broken), and the error numbers it
// reports.

#include "RawServer.h"

#include "velmar/clientDriver/basaltrpc/Basalt.h"
#include "velmar/clientDriver/basaltrpc/SoapErrors.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Velmar;

namespace {

// Start of the body in the expected requests. These are compared as whole strings, so even a
// different order of the namespace declarations would fail. Unlike the envelope of reply(), this
// one puts an encodingStyle on the Body element.
const char kEnvelopeStart[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope"
    " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns=\"urn:velmarService\">"
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
const char kEnvelopeEnd[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// A reply envelope around `body` (SOAP 1.1, as the service writes it).
std::string reply(const std::string& body)
{
    // The body goes in unescaped, so a case can supply foreign or unexpected elements as well as
    // good ones.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns=\"urn:velmarService\">"
           "<SOAP-ENV:Body>"
           + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Drops the HTTP headers: the blank line that ends them is found as four characters, and the 4
// skips past it. The request must contain that blank line.
std::string requestBody(const std::string& request)
{
    return request.substr(request.find("\r\n\r\n") + 4);
}

// Ties a Basalt to the URL of a test server.
struct Proxy
{
    // The this-> is needed because the parameter has the same name. It takes the characters from
    // the member, which last as long as the object, and not from an argument that may be a
    // temporary.
    explicit Proxy(const std::string& url) : url(url) { basalt.endpoint = this->url.c_str(); }
    // Declared before basalt, so it is built first and destroyed last, and the endpoint text is
    // there whenever basalt uses it.
    std::string url;
    Basalt basalt;
};

} // namespace

// Compares the complete request, headers included, so a changed header order, spelling or escape
// fails here.
TEST(BasaltRequest, LoginIsWrittenByteForByte)
{
    vxtest::RawServer server;
    Proxy p(server.url("velmarService"));
    VelmarSoapResult r;
    // The user name mixes markup characters, control characters and a byte above 0x7F, to cover
    // the different escapes in one call.
    p.basalt.ns__login("a&b<c>\r\n\t\x01\x7f\xe9", "pw", "", r);

    ASSERT_EQ(server.requests().size(), 1u);
    // The carriage return and line feed become hexadecimal references while the tab stays as it
    // is. Bytes 0x01, 0x7F and 0xE9 become the decimal references 1, 127 and 233. The empty
    // invitation is still written as an element.
    const std::string body = std::string(kEnvelopeStart)
                             + "<ns:login><username>a&amp;b&lt;c&gt;&#xD;&#xA;\t&#1;&#127;&#233;</username>"
                               "<password>pw</password><invitation></invitation></ns:login>"
                             + kEnvelopeEnd;
    // The length is taken from the body built above, so only the body has to be edited when the
    // call changes.
    const std::string expected = "POST /velmarService HTTP/1.1\r\n"
                                 "Host: 127.0.0.1:"
                                 + std::to_string(server.port())
                                 + "\r\n"
                                   "User-Agent: gSOAP/2.8\r\n"
                                   "Content-Type: text/xml; charset=utf-8\r\n"
                                   "Content-Length: "
                                 + std::to_string(body.size())
                                 + "\r\n"
                                   "Connection: close\r\n"
                                   "SOAPAction: \"\"\r\n"
                                   "\r\n"
                                 + body;
    EXPECT_EQ(server.requests()[0], expected);
}

// Covers how the parameter kinds are laid out inside the envelope; the headers are left to the
// test above.
TEST(BasaltRequest, OperationElements)
{
    struct Case
    {
        const char* name;
        std::function<void(Basalt&)> call;
        std::string element;
    };
    // An empty list writes no element at all, unlike an empty string, which keeps its tags. A list
    // of two repeats the element twice with no wrapper around it, and the language parameter
    // follows after the last item.
    const std::vector<Case> cases = {
        {"no parameters", [](Basalt& b) { VelmarSoapResult r; b.ns__getContext(r); },
         "<ns:getContext></ns:getContext>"},
        {"empty list", [](Basalt& b) { AddBuddyListResult r; b.ns__addBuddyList("u", "p", {}, r); },
         "<ns:addBuddyList><username>u</username><password>p</password></ns:addBuddyList>"},
        {"list items and a trailing text",
         [](Basalt& b) { SoapErrorCode c; b.ns__inviteBuddyListByEmail("u", "p", {"x@a", "y@b"}, "en", c); },
         "<ns:inviteBuddyListByEmail><username>u</username><password>p</password><emailList>x@a</emailList>"
         "<emailList>y@b</emailList><language>en</language></ns:inviteBuddyListByEmail>"},
        {"integer", [](Basalt& b) { VelmarCoBranderResult r; b.ns__getCoBranderUrl(-12, r); },
         "<ns:getCoBranderUrl><coBranderId>-12</coBranderId></ns:getCoBranderUrl>"},
    };
    for (const auto& c : cases)
    {
        // A new server for each case keeps requests()[0] the request of that case.
        vxtest::RawServer server;
        Proxy p(server.url());
        c.call(p.basalt);
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_EQ(requestBody(server.requests()[0]), kEnvelopeStart + c.element + kEnvelopeEnd) << c.name;
    }
}

// One reply and what the proxy makes of it.
struct ReplyCase
{
    const char* name;
    std::string httpReply; // whole HTTP message
    int expectedError;
    std::function<void(Basalt&)> check; // runs the operation and checks its result
};

// Wraps body in a reply envelope and a 200 response whose length fits exactly. Cases that need a
// damaged reply cut or edit the returned text.
std::string ok(const std::string& body)
{
    const std::string xml = reply(body);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(xml.size()) + "\r\n\r\n"
           + xml;
}

// Takes the whole payload and not just a body, so a case can send HTML or an envelope with another
// prefix along with an error status.
std::string withStatus(int status, const std::string& xml)
{
    return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Type: text/xml\r\nContent-Length: "
           + std::to_string(xml.size()) + "\r\n\r\n" + xml;
}

// Sends the fault with status 500, so the proxy has to read the body of an error response to find
// the fault code.
std::string fault(const std::string& code)
{
    return withStatus(500, reply("<SOAP-ENV:Fault><faultcode>" + code
                                 + "</faultcode><faultstring>it broke</faultstring></SOAP-ENV:Fault>"));
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyCase. It makes a failure show the case name instead of the bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

// GoogleTest accepts only letters, digits and underscores in these names, so "code by name"
// becomes code_by_name. Two cases of one suite must not end up with the same name.
std::string caseName(const ::testing::TestParamInfo<ReplyCase>& info)
{
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

// Carries only the parameter; the two suites below, Records and Failures, run the same test body
// over their own lists.
class BasaltReply : public ::testing::TestWithParam<ReplyCase>
{
};

// Serves one prepared reply to one proxy. The expectations are in the check of the case, which
// makes the call itself and so can use any operation.
TEST_P(BasaltReply, Reads)
{
    const ReplyCase& c = GetParam();
    vxtest::RawServer server;
    server.reply(c.httpReply, true);
    Proxy p(server.url());
    c.check(p.basalt);
}

namespace {

// Builds the check for a case that calls ns__login. The optional second function looks at the
// decoded result, and cases that expect an error mostly leave it out.
std::function<void(Basalt&)> login(int expectedError, std::function<void(const VelmarSoapResult&)> check = {})
{
    // Captures by value, because the returned function runs long after the arguments of login()
    // are gone.
    return [=](Basalt& b) {
        VelmarSoapResult r;
        EXPECT_EQ(b.ns__login("u", "p", "", r), expectedError);
        // An empty std::function throws when called, so the default has to be skipped.
        if (check)
            check(r);
    };
}

// Counterpart of login() for an operation that returns only a code.
std::function<void(Basalt&)> displayName(int expectedError, SoapErrorCode expectedCode)
{
    return [=](Basalt& b) {
        // Starts with a value that no case expects, so a pass proves that the call wrote the code
        // itself.
        SoapErrorCode code = CategoryHasBuddy;
        EXPECT_EQ(b.ns__setDisplayName("u", "p", "n", code), expectedError);
        EXPECT_EQ(code, expectedCode);
    };
}

// Takes the text as it stands, so names, numbers, blanks and wrong spellings can all be tried.
std::string errCode(const std::string& content)
{
    return "<VelmarSoapResult><errCode>" + content + "</errCode></VelmarSoapResult>";
}

} // namespace

// Replies that mostly decode, with the odd forms the reader must accept or refuse. Text comes out
// as one byte per character: the reference 233 and the UTF-8 pair C3 A9 both give E9, and the
// reference 0x141 keeps only its low byte, 41. Codes may be given by name or by number, even an
// unknown number such as 42, but a name in the wrong case is a type error.
INSTANTIATE_TEST_SUITE_P(
    Records, BasaltReply,
    ::testing::Values(
        ReplyCase{"code by name", ok(errCode("EmailFormat")), 0,
                  login(0, [](auto& r) { EXPECT_EQ(r.errCode, EmailFormat); })},
        ReplyCase{"code by number", ok(errCode("3")), 0, login(0, [](auto& r) { EXPECT_EQ(r.errCode, 3); })},
        ReplyCase{"unknown number", ok(errCode("42")), 0, login(0, [](auto& r) { EXPECT_EQ(r.errCode, 42); })},
        ReplyCase{"blanks around a name", ok(errCode(" SoapOk ")), 0,
                  login(0, [](auto& r) { EXPECT_EQ(r.errCode, SoapOk); })},
        ReplyCase{"wrong case", ok(errCode("soapok")), SoapErr::Type, login(SoapErr::Type)},
        ReplyCase{"empty code", ok("<VelmarSoapResult><errCode/><companyId>7</companyId></VelmarSoapResult>"), 0,
                  login(0, [](auto& r) {
                      // An empty errCode element reads as 0 and not as an error, and the member
                      // after it is still decoded.
                      EXPECT_EQ(r.errCode, 0);
                      EXPECT_EQ(r.companyId, 7);
                  })},
        ReplyCase{"code typed as int", ok("<VelmarSoapResult><errCode xsi:type=\"xsd:int\">1</errCode></VelmarSoapResult>"),
                  SoapErr::Type, login(SoapErr::Type)},
        ReplyCase{"code typed as its alias",
                  ok("<VelmarSoapResult><errCode xmlns:q=\"urn:other\" xsi:type=\"q:SoapErrorCode\">1</errCode>"
                     "</VelmarSoapResult>"),
                  0, login(0, [](auto& r) { EXPECT_EQ(r.errCode, AuthFailure); })},
        ReplyCase{"code typed as its enumeration",
                  ok("<VelmarSoapResult><errCode xsi:type=\"ns:EnumSoapErrorCode\">2</errCode></VelmarSoapResult>"), 0,
                  login(0, [](auto& r) { EXPECT_EQ(r.errCode, AccountExists); })},
        ReplyCase{"first of two members counts",
                  ok("<VelmarSoapResult><displayName>one</displayName><displayName>two</displayName>"
                     "</VelmarSoapResult>"),
                  0, login(0, [](auto& r) { EXPECT_EQ(r.displayName, "one"); })},
        ReplyCase{"booleans",
                  ok("<VelmarSoapResult><isConfirmed>1</isConfirmed><versionInfoList><silentDownloading>0"
                     "</silentDownloading><refreshSeconds>-5</refreshSeconds><type>PluginType</type>"
                     "</versionInfoList></VelmarSoapResult>"),
                  0,
                  login(0,
                        [](auto& r) {
                            // The digits 1 and 0 are accepted as booleans, while the word yes in
                            // the next case is a type error.
                            EXPECT_TRUE(r.isConfirmed);
                            // An ASSERT, because the lines below index element 0.
                            ASSERT_EQ(r.versionInfoList.size(), 1u);
                            EXPECT_FALSE(r.versionInfoList[0].silentDownloading);
                            EXPECT_EQ(r.versionInfoList[0].refreshSeconds, -5);
                            EXPECT_EQ(r.versionInfoList[0].type, PluginType);
                        })},
        ReplyCase{"boolean word", ok("<VelmarSoapResult><isConfirmed>yes</isConfirmed></VelmarSoapResult>"),
                  SoapErr::Type, login(SoapErr::Type)},
        ReplyCase{"nil text and empty list",
                  ok("<VelmarSoapResult><displayName xsi:nil=\"true\"/></VelmarSoapResult>"), 0,
                  login(0, [](auto& r) {
                      // A nil text gives an empty string, and a list without any elements gives an
                      // empty vector; neither is an error.
                      EXPECT_EQ(r.displayName, "");
                      EXPECT_TRUE(r.secureOutboundProxies.empty());
                  })},
        ReplyCase{"unknown members are skipped",
                  ok("<VelmarSoapResult><bogus><deep>1</deep></bogus><companyId>3</companyId><other/>"
                     "</VelmarSoapResult>"),
                  0, login(0, [](auto& r) { EXPECT_EQ(r.companyId, 3); })},
        ReplyCase{"envelope element inside a record",
                  ok("<VelmarSoapResult><SOAP-ENV:Body/></VelmarSoapResult>"), SoapErr::TagMismatch,
                  login(SoapErr::TagMismatch)},
        ReplyCase{"list items apart are all collected",
                  ok("<VelmarSoapResult><secureOutboundProxies>a</secureOutboundProxies><companyId>1</companyId>"
                     "<secureOutboundProxies>b</secureOutboundProxies></VelmarSoapResult>"),
                  0,
                  login(0,
                        [](auto& r) {
                            // The items are parted by a companyId, yet both are collected, in
                            // document order.
                            EXPECT_EQ(r.secureOutboundProxies, (std::vector<std::string>{"a", "b"}));
                        })},
        ReplyCase{"bytes above 0x7F, referenced and in UTF-8",
                  ok("<VelmarSoapResult><displayName>&#233;\xc3\xa9&#x141;</displayName></VelmarSoapResult>"), 0,
                  login(0, [](auto& r) { EXPECT_EQ(r.displayName, "\xe9\xe9\x41"); })},
        ReplyCase{"a response element under another name",
                  ok("<ns:loginResponse><errCode>0</errCode></ns:loginResponse>"), SoapErr::TagMismatch,
                  [](Basalt& b) {
                      // The operation expects an element named VelmarSoapResult, so a different
                      // name is refused even though its content would fit.
                      VelmarSoapResult r;
                      EXPECT_EQ(b.ns__login("u", "p", "", r), SoapErr::TagMismatch);
                      // An error found on this side while reading also sets a fault code, as if
                      // the client were to blame.
                      EXPECT_STREQ(b.faultCode(), "SOAP-ENV:Client");
                  }},
        ReplyCase{"record by reference",
                  ok("<VelmarSoapResult href=\"#r1\"/><r id=\"r1\" xsi:type=\"VelmarSoapResult\"><errCode>1"
                     "</errCode><displayName>dn</displayName></r>"),
                  0,
                  login(0,
                        [](auto& r) {
                            // The response element holds only an href to r1, and the record with
                            // that id comes after it. The reader therefore has to fill the result
                            // from an element it meets later.
                            EXPECT_EQ(r.errCode, AuthFailure);
                            EXPECT_EQ(r.displayName, "dn");
                        })},
        ReplyCase{"unexpected element after the response",
                  ok(errCode("0") + "<surprise>1</surprise>"), SoapErr::TagMismatch, login(SoapErr::TagMismatch)},
        ReplyCase{"typed independent element after the response",
                  ok(errCode("0") + "<x id=\"i1\" xsi:type=\"VelmarBuddy\"><buddyId>b</buddyId></x>"), 0, login(0)},
        ReplyCase{"SOAP 1.2 envelope",
                  "HTTP/1.1 200 OK\r\nContent-Length: 170\r\n\r\n"
                  "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>"
                  "<VelmarSoapResult><errCode>AuthFailure</errCode></VelmarSoapResult></env:Body></env:Envelope>",
                  0, login(0, [](auto& r) { EXPECT_EQ(r.errCode, AuthFailure); })}),
    caseName);

// Mostly replies that end in an error, each tied to its number. The first two cases succeed: a
// simple result may have any element name, and a missing code leaves SoapOk. The truncated reply
// breaks off before its announced length and gives Eof, whereas the 93 bytes that never close
// their elements arrive in full and give NoTag.
INSTANTIATE_TEST_SUITE_P(
    Failures, BasaltReply,
    ::testing::Values(
        ReplyCase{"simple result under any name without its member", ok("<whatever/>"), 0,
                  displayName(0, SoapOk)},
        ReplyCase{"simple result", ok("<ns:setDisplayNameResponse><code>DisplayNameFormat</code>"
                                      "</ns:setDisplayNameResponse>"),
                  0, displayName(0, DisplayNameFormat)},
        ReplyCase{"server fault", fault("SOAP-ENV:Server"), SoapErr::ServerFault,
                  [](Basalt& b) {
                      // The preset value shows whether a failed call touches the output.
                      SoapErrorCode code = CategoryHasBuddy;
                      EXPECT_EQ(b.ns__setDisplayName("u", "p", "n", code), SoapErr::ServerFault);
                      // The code is reset to SoapOk even though the call failed, so callers must
                      // look at the returned error before the code.
                      EXPECT_EQ(code, SoapOk);
                      EXPECT_STREQ(b.faultString(), "it broke");
                  }},
        ReplyCase{"client fault", fault("SOAP-ENV:Client"), SoapErr::ClientFault, login(SoapErr::ClientFault)},
        ReplyCase{"must-understand fault", fault("SOAP-ENV:MustUnderstand"), SoapErr::MustUnderstand,
                  login(SoapErr::MustUnderstand)},
        ReplyCase{"version-mismatch fault", fault("SOAP-ENV:VersionMismatch"), SoapErr::VersionMismatch,
                  login(SoapErr::VersionMismatch)},
        ReplyCase{"application fault", fault("ns:Broken"), SoapErr::Fault, login(SoapErr::Fault)},
        ReplyCase{"fault under another prefix",
                  withStatus(500, "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
                                  "<e:Fault><faultcode>e:Server</faultcode><faultstring>x</faultstring></e:Fault>"
                                  "</e:Body></e:Envelope>"),
                  SoapErr::ServerFault, login(SoapErr::ServerFault)},
        ReplyCase{"SOAP 1.2 fault",
                  withStatus(500, "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>"
                                  "<env:Fault><env:Code><env:Value>env:Receiver</env:Value></env:Code><env:Reason>"
                                  "<env:Text xml:lang=\"en\">down</env:Text></env:Reason></env:Fault></env:Body>"
                                  "</env:Envelope>"),
                  SoapErr::ServerFault,
                  [](Basalt& b) {
                      // SOAP 1.2 names and nests its faults differently: the Receiver code counts
                      // as a server fault, and the Reason text becomes the fault string.
                      VelmarSoapResult r;
                      EXPECT_EQ(b.ns__login("u", "p", "", r), SoapErr::ServerFault);
                      EXPECT_STREQ(b.faultString(), "down");
                  }},
        ReplyCase{"HTTP status", withStatus(404, "<html>gone</html>"), 404,
                  [](Basalt& b) {
                      // The body holds no SOAP fault, so the HTTP status itself, 404, is returned
                      // as the error number.
                      VelmarSoapResult r;
                      EXPECT_EQ(b.ns__login("u", "p", "", r), 404);
                      EXPECT_STREQ(b.faultString(), "HTTP error");
                  }},
        ReplyCase{"header entry that must be understood",
                  ok("").replace(ok("").find("<SOAP-ENV:Body>"), 0,
                                 "<SOAP-ENV:Header><x SOAP-ENV:mustUnderstand=\"1\">1</x></SOAP-ENV:Header>"),
                  SoapErr::MustUnderstand, login(SoapErr::MustUnderstand)},
        ReplyCase{"XML that is not SOAP",
                  "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n<html>hello</html>\n", SoapErr::VersionMismatch,
                  login(SoapErr::VersionMismatch)},
        ReplyCase{"no XML at all", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", SoapErr::VersionMismatch,
                  login(SoapErr::VersionMismatch)},
        ReplyCase{"empty body", ok(""), SoapErr::NoTag, login(SoapErr::NoTag)},
        ReplyCase{"truncated", ok(errCode("0")).substr(0, ok(errCode("0")).size() - 40), SoapErr::Eof,
                  login(SoapErr::Eof)},
        ReplyCase{"elements that never close",
                  "HTTP/1.1 200 OK\r\nContent-Length: 93\r\n\r\n<SOAP-ENV:Envelope xmlns:SOAP-ENV="
                  "\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>",
                  SoapErr::NoTag, login(SoapErr::NoTag)},
        ReplyCase{"connection closed without a reply", "", SoapErr::Eof, login(SoapErr::Eof)}),
    caseName);

// A proxy without a runtime context must fail each call in an orderly way. The 15 is the number
// that SOAP_EOM, the out-of-memory error, translates to in the table of SoapErrorTranslation.
TEST(BasaltWithoutContext, EveryOperationReturns15AndSendsNothing)
{
    // Reaches the Basalt constructor that takes a NoContext, which leaves the soap pointer null.
    struct NoContextBasalt : Basalt
    {
        NoContextBasalt() : Basalt(NoContext{}) {}
    } b;
    ASSERT_EQ(b.soap, nullptr);
    VelmarSoapResult r;
    SoapErrorCode c;
    std::string s;
    AddBuddyListResult a;
    // The calls cover results of different types: records, a code, a string and a list.
    EXPECT_EQ(b.ns__getContext(r), 15);
    EXPECT_EQ(b.ns__login("u", "p", "", r), 15);
    EXPECT_EQ(b.ns__setDisplayName("u", "p", "d", c), 15);
    EXPECT_EQ(b.ns__fromCookie("c", s), 15);
    EXPECT_EQ(b.ns__addBuddyList("u", "p", {"x"}, a), 15);
    // Expects an empty string and not a null pointer, so callers can print it without a check.
    EXPECT_STREQ(b.faultString(), "");
}

TEST(BasaltConnection, KeptAliveUntilTheProxyGoes)
{
    vxtest::RawServer server;
    // The two replies carry different codes, so the check on the second result cannot pass with
    // the first reply.
    server.replyBody(reply(errCode("0")));
    server.replyBody(reply(errCode("1")));
    {
        // The proxy lives in this inner block, so its destruction is the event that should close
        // the connection; the server outlives it and can watch.
        Proxy p(server.url());
        // Has to come before the first call, since a proxy otherwise asks for Connection: close,
        // as the byte-for-byte test shows.
        soap_set_mode(p.basalt.soap, SOAP_IO_KEEPALIVE);
        VelmarSoapResult r;
        EXPECT_EQ(p.basalt.ns__login("u", "p", "", r), 0);
        EXPECT_EQ(p.basalt.ns__login("u", "p", "", r), 0);
        // AuthFailure is code 1, which comes from the second reply.
        EXPECT_EQ(r.errCode, AuthFailure);
        // Both logins went over a single connection.
        EXPECT_EQ(server.connections(), 1);
        EXPECT_NE(server.requests()[0].find("Connection: keep-alive\r\n"), std::string::npos);
    }
    // The server's next read sees the end of the connection.
    EXPECT_TRUE(server.waitForClose(5000));
}

// A reply past the size limit is a broken reply, not a text of that size.
TEST(BasaltConnection, OversizedReplyFailsTheCall)
{
    vxtest::RawServer server;
    // The text alone is as long as the limit, so the envelope and headers around it take the reply
    // past it.
    const std::string name(Basalt::kMaxReplyBytes, 'n');
    server.replyBody(reply("<VelmarSoapResult><displayName>" + name + "</displayName></VelmarSoapResult>"));
    server.replyBody(reply("<VelmarSoapResult><displayName>short</displayName></VelmarSoapResult>"));
    Proxy p(server.url());
    VelmarSoapResult r;
    // Reported like a connection that ended early, instead of returning a shortened name.
    EXPECT_EQ(p.basalt.ns__login("u", "p", "", r), SoapErr::Eof);
    // The same proxy is used again: an oversized reply must not leave anything behind that spoils
    // the next call.
    EXPECT_EQ(p.basalt.ns__login("u", "p", "", r), 0);
    EXPECT_EQ(r.displayName, "short");
}

// Ties the error numbers of the gSOAP runtime to the fixed numbers this program reports, so that a
// runtime with other values cannot change them unnoticed.
TEST(SoapErrorTranslation, RuntimeNumbersBecomeOurs)
{
    // Several runtime errors share one number: SOAP_EOM and SOAP_MOE both give 15,
    // SOAP_VERSIONMISMATCH and SOAP_NO_DATA both 32, SOAP_TAG_MISMATCH and SOAP_END_TAG both 3.
    // The translation can therefore not be reversed. HTTP statuses such as 404 pass through
    // unchanged.
    const std::vector<std::pair<int, int>> table = {
        {SOAP_OK, 0},           {SOAP_CLI_FAULT, 1},    {SOAP_SVR_FAULT, 2},   {SOAP_TAG_MISMATCH, 3},
        {SOAP_TYPE, 4},         {SOAP_SYNTAX_ERROR, 5}, {SOAP_NO_TAG, 6},      {SOAP_MUSTUNDERSTAND, 8},
        {SOAP_FAULT, 12},       {SOAP_EOM, 15},         {SOAP_UDP_ERROR, 20},  {SOAP_TCP_ERROR, 21},
        {SOAP_HTTP_ERROR, 22},  {SOAP_SSL_ERROR, 23},   {SOAP_VERSIONMISMATCH, 32}, {SOAP_EOF, -1},
        {SOAP_NO_DATA, 32},     {SOAP_MOE, 15},         {SOAP_NULL, 16},       {SOAP_HREF, 19},
        {SOAP_ZLIB_ERROR, 24},  {SOAP_FD_EXCEEDED, 39}, {SOAP_END_TAG, 3},     {SOAP_UTF_ERROR, 5},
        {404, 404},             {407, 407},             {500, 500},
    };
    // EXPECT and not ASSERT, so one run lists all the wrong entries, each with its runtime number.
    for (const auto& [runtime, ours] : table)
        EXPECT_EQ(translateSoapError(runtime), ours) << "runtime error " << runtime;
}
