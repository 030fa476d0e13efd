// The presence document: the exact bytes we write, what the parser makes of
// documents from elsewhere, and the repair of text to valid UTF-8.

#include "velmar/useragent/Pidf.h"
#include "velmar/useragent/Utf8Text.h"

#include <gtest/gtest.h>

using namespace Velmar;

namespace {

// Shared by three tests that count on its exact content: the layout test compares its bytes, the
// escaping test changes its texts, and the attribute-name test counts on its four attributes. A
// change here has to be followed there.
PresenceDocument aliceOnline()
{
    PresenceDocument d;
    d.entity = vx::Uri("sip:alice@vemvox.test");
    PresenceTuple t;
    t.id = "alice";
    t.open = true;
    t.contact = "sip:alice@vemvox.test";
    t.note = "Online";
    // Given in another order than written: the expected text lists callstatus, desktopSharing,
    // displayName, status, because the attributes sit in a map sorted by key. The order of
    // insertion is lost.
    t.attributes = {{"status", "1"}, {"callstatus", "0"}, {"displayName", "Alice"}, {"desktopSharing", "1"}};
    d.tuples.push_back(t);
    return d;
}

// Compares whole bytes, so CRLF line ends, the indentation and the order of attributes are all
// part of the contract. The tuple sets no contact priority, which is written as "0".
TEST(PresenceDocument, WritesTheExactLayout)
{
    EXPECT_EQ(aliceOnline().write(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\r\n"
              "          entity=\"sip:alice@vemvox.test\">\r\n"
              "  <tuple id=\"alice\" callstatus=\"0\" desktopSharing=\"1\" displayName=\"Alice\" status=\"1\">\r\n"
              "     <status><basic>open</basic></status>\r\n"
              "     <contact priority=\"0\">sip:alice@vemvox.test</contact>\r\n"
              "     <note>Online</note>\r\n"
              "  </tuple>\r\n"
              "</presence>\r\n");
}

TEST(PresenceDocument, WritesOptionalPartsOnlyWhenSet)
{
    PresenceDocument d;
    d.entity = vx::Uri("sip:bob@vemvox.test");
    PresenceTuple bare;
    // A tuple with just an id: the status element is still written, as "closed", while contact,
    // timestamp and note are left out. The blank after the id stays even without attributes to
    // follow it.
    bare.id = "bob";
    d.tuples.push_back(bare);
    PresenceTuple full;
    full.id = "b2";
    full.open = true;
    full.contact = "sip:bob@vemvox.test";
    // Expected as "0.5", the short form without trailing zeros.
    full.contactPriority = 0.5f;
    full.timestamp = "2024-01-01T00:00:00Z";
    full.note = "n";
    d.tuples.push_back(full);
    EXPECT_EQ(d.write(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\r\n"
              "          entity=\"sip:bob@vemvox.test\">\r\n"
              "  <tuple id=\"bob\" >\r\n"
              "     <status><basic>closed</basic></status>\r\n"
              "  </tuple>\r\n"
              "  <tuple id=\"b2\" >\r\n"
              "     <status><basic>open</basic></status>\r\n"
              "     <contact priority=\"0.5\">sip:bob@vemvox.test</contact>\r\n"
              "     <timestamp>2024-01-01T00:00:00Z</timestamp>\r\n"
              "     <note>n</note>\r\n"
              "  </tuple>\r\n"
              "</presence>\r\n");
}

// Every character a reader would stumble over is escaped, in attribute
// values and in text, and reads back as it was.
TEST(PresenceDocument, EscapesAndReadsBackAwkwardText)
{
    PresenceDocument d = aliceOnline();
    // The tab and the newline matter in an attribute: an XML parser turns raw ones into blanks, so
    // they have to go out as &#9; and &#10; to come back unchanged.
    const std::string name = "Tom & \"Jerry\" <the cat>\tfirst\nsecond";
    const std::string note = "a < b && c > \"d\"";
    d.tuples[0].attributes["displayName"] = name;
    d.tuples[0].note = note;
    // The apostrophe and the bare > are checked by the round trip alone; how they are written is
    // left open here.
    d.tuples[0].attributes["callme"] = "ruf' mich an: 10 > 9";
    const std::string text = d.write();
    EXPECT_NE(text.find("displayName=\"Tom &amp; &quot;Jerry&quot; &lt;the cat&gt;&#9;first&#10;second\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<note>a &lt; b &amp;&amp; c &gt; &quot;d&quot;</note>"), std::string::npos) << text;

    // Reading the text back shows that escaping neither loses nor doubles anything: the parsed
    // values must equal the raw strings set above.
    std::string error;
    auto back = PresenceDocument::parse(text, &error);
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->tuples.size(), 1u);
    EXPECT_EQ(back->tuples[0].attribute("displayName"), name);
    EXPECT_EQ(back->tuples[0].note, note);
    EXPECT_EQ(back->tuples[0].attribute("callme"), "ruf' mich an: 10 > 9");
    EXPECT_EQ(back->entity.toString(), "sip:alice@vemvox.test");
}

TEST(PresenceDocument, LeavesOutAttributesThatAreNoNames)
{
    PresenceDocument d = aliceOnline();
    // A second "id" beside the tuple's own would be a duplicate attribute, which XML forbids. The
    // next name holds a blank, and the third would smuggle in an attribute of its own if written
    // as it stands.
    d.tuples[0].attributes["id"] = "other";
    d.tuples[0].attributes["bad name"] = "x";
    d.tuples[0].attributes["x=\"1\" evil"] = "y";
    const std::string text = d.write();
    auto back = PresenceDocument::parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->tuples[0].id, "alice");
    // Seven attributes went in and the three unusable ones are dropped without an error, which
    // leaves the four of aliceOnline().
    EXPECT_EQ(back->tuples[0].attributes.size(), 4u);
}

TEST(PresenceDocument, ReadsDocumentsOfOtherWriters)
{
    // Namespace prefixes, another element order, elements we do not know,
    // white space around the status and LF line ends.
    const std::string text =
        "<?xml version='1.0'?>\n"
        "<p:presence xmlns:p='urn:ietf:params:xml:ns:pidf' xmlns:x='urn:example' entity='sip:bob@vemvox.test'>\n"
        " <p:note>ignored: not in a tuple</p:note>\n"
        " <p:tuple id='t1' status='2' x:extra='e'>\n"
        "  <x:unknown><p:note>nested, ignored</p:note></x:unknown>\n"
        "  <p:note>Do Not Disturb</p:note>\n"
        "  <p:status><p:basic> open </p:basic></p:status>\n"
        "  <p:contact priority='0.8'> sip:bob@host.test </p:contact>\n"
        " </p:tuple>\n"
        " <p:tuple id='t2'><p:status><p:basic>closed</p:basic></p:status></p:tuple>\n"
        "</p:presence>\n";
    std::string error;
    auto doc = PresenceDocument::parse(text, &error);
    ASSERT_TRUE(doc) << error;
    EXPECT_EQ(doc->entity.toString(), "sip:bob@vemvox.test");
    ASSERT_EQ(doc->tuples.size(), 2u);
    const PresenceTuple& t = doc->tuples[0];
    EXPECT_EQ(t.id, "t1");
    EXPECT_TRUE(t.open);
    // Three notes are in the text. The one directly below the tuple counts; the one beside the
    // tuples and the one nested in the unknown element do not, although they have the same name
    // and namespace.
    EXPECT_EQ(t.note, "Do Not Disturb");
    // Blanks around the address are trimmed, as they are around "open" in the status.
    EXPECT_EQ(t.contact, "sip:bob@host.test");
    EXPECT_FLOAT_EQ(t.contactPriority, 0.8f);
    EXPECT_EQ(t.attribute("status"), "2");
    // The attribute was written as x:extra; it is found under its name without the prefix.
    EXPECT_EQ(t.attribute("extra"), "e");
    EXPECT_FALSE(doc->tuples[1].open);
}

TEST(PresenceDocument, RefusesWhatIsNoPresenceDocument)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool parses;      // a document comes back
        std::size_t tuples;
    };
    // Entity b stands for ten times a, and a for ten characters, so the note would grow to 100
    // characters. More levels would multiply further, hence the document is expected to be refused
    // for its declarations, however small the result.
    const std::string entities = "<?xml version='1.0'?><!DOCTYPE p [<!ENTITY a 'aaaaaaaaaa'>"
                                 "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>]>"
                                 "<presence entity='sip:a@b'><tuple id='x'><note>&b;</note></tuple></presence>";
    // The first two cases do parse: under a foreign root the tuple is not picked up, which gives 0
    // tuples, and a missing entity attribute is tolerated with its 1 tuple kept. The remaining six
    // must give no document.
    const Case cases[] = {
        {"other root", "<other entity='sip:a@b'><tuple id='x'/></other>", true, 0},
        {"no entity", "<presence><tuple id='x'/></presence>", true, 1},
        {"not XML", "presence: online", false, 0},
        {"unclosed", "<presence entity='sip:a@b'><tuple id='x'>", false, 0},
        {"empty", "", false, 0},
        {"entity declarations", entities, false, 0},
        {"external entity",
         "<?xml version='1.0'?><!DOCTYPE p SYSTEM 'file:///etc/passwd'><presence entity='sip:a@b'/>", false, 0},
        {"bad bytes", "<presence entity='sip:a@b'><tuple id='\xff'/></presence>", false, 0},
    };
    for (const Case& c : cases)
    {
        std::string error;
        auto doc = PresenceDocument::parse(c.text, &error);
        // A refusal also has to explain itself: without a document the error text must not be
        // empty.
        EXPECT_EQ(doc.has_value(), c.parses) << c.name << ": " << error;
        if (doc)
            EXPECT_EQ(doc->tuples.size(), c.tuples) << c.name;
        else
            EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(Utf8Text, RepairsInvalidBytesAndControlsWithoutCuttingCharacters)
{
    // U+FFFD, the replacement character, in its three UTF-8 bytes.
    const std::string r = "\xEF\xBF\xBD";
    struct Case
    {
        std::string in;
        std::string out;
        int invalid;
        int controls;
    };
    // One replacement stands for each invalid byte, but for a whole control character: C2 85 is
    // two bytes and one control, while the overlong C0 AF gives 2 and the surrogate ED A0 80 gives
    // 3, together 5. Tab, CR and LF stay. The length 9 is passed because a plain literal would end
    // at the NUL.
    const Case cases[] = {
        {"plain text", "plain text", 0, 0},
        {"gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC \xF0\x9F\x98\x80",
         0, 0},
        {"tab\tline\r\nend", "tab\tline\r\nend", 0, 0},
        {std::string("nul\0bell\a", 9), "nul" + r + "bell" + r, 0, 2},
        {"esc\x1b[31m del\x7f c1\xC2\x85", "esc" + r + "[31m del" + r + " c1" + r, 0, 3},
        {"cut \xE2\x82", "cut " + r + r, 2, 0},
        {"overlong \xC0\xAF surrogate \xED\xA0\x80", "overlong " + r + r + " surrogate " + r + r + r, 5, 0},
        {"above \xF4\x90\x80\x80", "above " + r + r + r + r, 4, 0},
    };
    for (const Case& c : cases)
    {
        TextRepair repair;
        EXPECT_EQ(repairUtf8Text(c.in, &repair), c.out) << c.in;
        EXPECT_EQ(repair.invalidBytes, c.invalid) << c.in;
        EXPECT_EQ(repair.controlCharacters, c.controls) << c.in;
        EXPECT_TRUE(isValidUtf8(c.out));
    }
    // The first two of the three bytes of a euro sign: a sequence cut short at the end is not
    // valid.
    EXPECT_FALSE(isValidUtf8("\xE2\x82"));
}

} // namespace
