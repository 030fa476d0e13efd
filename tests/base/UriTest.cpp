/*
 * Feeds tables of address text to the two parsers and compares the parts they find, the text they
 * print and the errors they raise. Good input goes round twice: it is parsed, printed and parsed
 * again, so parser, printer and comparison have to agree with each other. Bad input must end in a
 * ParseException. The NameAddr tests build on the Uri ones, since a name address holds a Uri.
 */
#include "base/Uri.h"

#include <gtest/gtest.h>

namespace {

struct UriCase
{
    const char* text;
    const char* scheme;
    const char* user;
    const char* host;
    // 0 means that the text names no port.
    int port;
    const char* params;
    const char* printed;
};

TEST(Uri, ParsesAndPrintsOrdinaryAddresses)
{
    // Without an @ the user is empty and the host starts right after the scheme. The IPv6 host
    // keeps its brackets, so in [::1]:5060 only the colon after the bracket starts the port. The
    // path of the http row is not compared by itself but must survive printing.
    const UriCase cases[] = {
        {"sip:alice@example.com", "sip", "alice", "example.com", 0, "", "sip:alice@example.com"},
        {"sip:alice@example.com:5062;transport=tcp", "sip", "alice", "example.com", 5062, "transport=tcp",
         "sip:alice@example.com:5062;transport=tcp"},
        {"sip:127.0.0.1:9090", "sip", "", "127.0.0.1", 9090, "", "sip:127.0.0.1:9090"},
        {"sips:bob_AT_mail.com@vemvox.net", "sips", "bob_AT_mail.com", "vemvox.net", 0, "",
         "sips:bob_AT_mail.com@vemvox.net"},
        {"sip:+15551234@gw.example.com;user=phone", "sip", "+15551234", "gw.example.com", 0, "user=phone",
         "sip:+15551234@gw.example.com;user=phone"},
        {"sip:[::1]:5060", "sip", "", "[::1]", 5060, "", "sip:[::1]:5060"},
        {"http://www.example.com:8080/path", "http", "", "www.example.com", 8080, "", "http://www.example.com:8080/path"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        vx::Uri u(c.text);
        EXPECT_EQ(u.scheme(), c.scheme);
        EXPECT_EQ(u.user(), c.user);
        EXPECT_EQ(u.host(), c.host);
        EXPECT_EQ(u.port(), c.port);
        EXPECT_EQ(u.params(), c.params);
        EXPECT_EQ(u.toString(), c.printed);
        EXPECT_EQ(vx::Uri(u.toString()), u) << "round trip";
    }
}

TEST(Uri, MalformedInputIsAClearErrorNeverACrash)
{
    // 99999 is above 65535, the highest port, and an explicit 0 is refused although port() returns
    // 0 when none is given. The escape \x01 ends before the m, which is no hex digit, so the host
    // holds one control character.
    const char* bad[] = {
        "",
        "sip:",
        "sip:alice@",
        "alice@example.com",
        "sip:alice@example.com:99999",
        "sip:alice@example.com:0",
        "sip:alice@example.com:12ab",
        "sip:alice\r\n@example.com",
        "sip:alice@exa\x01mple.com",
    };
    for (const char* text : bad)
    {
        SCOPED_TRACE(text);
        // The braces matter: vx::Uri(text) as a statement would declare a new default-made
        // variable called text, and nothing would be parsed.
        EXPECT_THROW(vx::Uri{text}, vx::ParseException);
        EXPECT_FALSE(vx::Uri::tryParse(text).has_value());
    }
    // Well formed apart from its length of 100016 characters.
    std::string huge = "sip:" + std::string(100000, 'a') + "@example.com";
    EXPECT_THROW(vx::Uri{huge}, vx::ParseException);
    try
    {
        vx::Uri u("sip:");
        // Reached only if the constructor did not throw.
        FAIL();
    }
    catch (const vx::ParseException& e)
    {
        EXPECT_STREQ(e.name(), "ParseException");
        // The exception carries the place it was thrown from, so moving that throw to another
        // source file breaks this check.
        EXPECT_NE(e.getFile().find("base/Uri.cpp"), std::string::npos);
        EXPECT_GT(e.getLine(), 0);
    }
}

TEST(Uri, ComparesHostWithoutCaseAndEditsParameters)
{
    EXPECT_EQ(vx::Uri("sip:alice@EXAMPLE.com"), vx::Uri("sip:alice@example.com"));
    EXPECT_NE(vx::Uri("sip:alice@example.com"), vx::Uri("sip:bob@example.com"));
    EXPECT_NE(vx::Uri("sip:alice@example.com:5070"), vx::Uri("sip:alice@example.com:5080"));
    vx::Uri u("sip:alice@example.com;transport=udp;lr");
    EXPECT_TRUE(u.exists("lr"));
    EXPECT_EQ(u.param("transport"), "udp");
    // The setter returns the address, which allows chaining, and replaces the udp value instead of
    // adding a second transport.
    u.param("transport", "tcp").removeParam("lr");
    EXPECT_EQ(u.toString(), "sip:alice@example.com;transport=tcp");
    EXPECT_EQ(u.getAor(), "alice@example.com");
    vx::Uri built;
    built.scheme("sip").user("carol").host("vemvox.net").port(5061);
    EXPECT_EQ(built.toString(), "sip:carol@vemvox.net:5061");
}

TEST(NameAddr, ParsesDisplayNameUriAndParameters)
{
    struct Case
    {
        const char* text;
        const char* display;
        const char* uri;
        const char* tag;
    } cases[] = {
        {"\"Alice Smith\" <sip:alice@example.com>;tag=1234", "Alice Smith", "sip:alice@example.com", "1234"},
        {"<sip:bob@example.com:5070;transport=tcp>", "", "sip:bob@example.com:5070;transport=tcp", ""},
        {"sip:carol@example.com", "", "sip:carol@example.com", ""},
        {"Dave <sip:dave@example.com>", "Dave", "sip:dave@example.com", ""},
        {"\"Quote \\\"Q\\\" Person\" <sip:q@example.com>", "Quote \"Q\" Person", "sip:q@example.com", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        vx::NameAddr a(c.text);
        EXPECT_EQ(a.displayName(), c.display);
        EXPECT_EQ(a.uri().toString(), c.uri);
        EXPECT_EQ(a.param("tag"), c.tag);
        // Compared part by part, because the printed form may differ from the text given, for
        // instance in its quotes or brackets.
        vx::NameAddr again(a.toString());
        EXPECT_EQ(again.displayName(), a.displayName());
        EXPECT_EQ(again.uri(), a.uri());
        EXPECT_EQ(again.param("tag"), a.param("tag"));
    }
}

TEST(NameAddr, ADisplayNameNeverCarriesALineBreakIntoThePrintedAddress)
{
    vx::NameAddr a(vx::Uri("sip:alice@example.com"));
    // In a SIP message a line break ends the header, so the rest of this name would be read as a
    // header of its own.
    a.displayName("Alice\r\nX-Injected: 1\t\x01");
    const std::string printed = a.toString();
    EXPECT_EQ(printed.find_first_of("\r\n\x01"), std::string::npos) << printed;
    auto again = vx::NameAddr::tryParse(printed);
    ASSERT_TRUE(again.has_value()) << printed;
    EXPECT_EQ(again->uri(), a.uri());
    EXPECT_TRUE(again->params().empty());
}

TEST(NameAddr, MalformedInputIsAClearError)
{
    const char* bad[] = {"", "<sip:alice@example.com", "\"unterminated <sip:a@b.c>", "<>", "<sip:>",
                         "\"A\" <sip:a@b.c> trailing", "<sip:a@b.c>\r\nX: y"};
    for (const char* text : bad)
    {
        SCOPED_TRACE(text);
        // Braces again, so that this parses the text and does not declare a variable.
        EXPECT_THROW(vx::NameAddr{text}, vx::ParseException);
    }
}

} // namespace
