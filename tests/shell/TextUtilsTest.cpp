/*
 * Runs the text helpers over tables of literal input and expected output, converting UTF-8 to
 * QString or QByteArray on the way in and comparing the result on the way out. Escaping and entity
 * decoding are also chained, so that text has to survive the round trip. Link search is tested on
 * its own by positions and then through the wrapping of links, which must also work on text that
 * was escaped before. The helpers that report failure are checked for what they leave in their
 * output arguments.
 */
#include "velmar/Vemvox-QT/shell/TextUtils.h"

#include <gtest/gtest.h>

namespace {

// Both strings are UTF-8 and end at their first zero byte, so a row cannot hold text with an
// embedded zero.
struct TextCase
{
    const char* in;
    const char* out;
};

TEST(TextToHtml, EscapesMarkupAndKeepsBlanksAndLines)
{
    // Only the second and later blanks of a run become &nbsp;, so three blanks give one plain
    // blank and two entities. A newline stays and gets a <br> behind it. The literal is split
    // after \x9f because the following e would otherwise be read as another hex digit.
    const TextCase cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a  b", "a &nbsp;b"},
        {"a   b", "a &nbsp;&nbsp;b"},
        {" lead", " lead"},
        {"x\ny", "x\n<br>y"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"<b>\"it's\"</b>", "&lt;b&gt;&quot;it&#39;s&quot;&lt;/b&gt;"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"<a href=\"javascript:x\">", "&lt;a href=&quot;javascript:x&quot;&gt;"},
        {"Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5", "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textToHtml(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(HtmlToText, DecodesTheEntitiesTextToHtmlWrites)
{
    // Decoding is a single pass: "&amp;lt;" gives "&lt;" and must not go on to "<". Entities
    // outside the known set, such as &copy;, and tags such as <br> pass through unchanged.
    const TextCase cases[] = {
        {"&lt;b&gt;", "<b>"},
        {"it&#39;s &quot;x&quot;", "it's \"x\""},
        {"a&nbsp;b<br>", "a b<br>"},
        {"&amp;lt;", "&lt;"},
        {"&amp;amp;", "&amp;"},
        {"&copy;", "&copy;"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(htmlToText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;

    // Text that already looks like an entity has to come back literally: "&nbsp; literally" is
    // escaped to "&amp;nbsp; literally" first. No sample holds a newline, because the <br> written
    // for it is not removed again.
    for (const char* text : {"a  b & <c> \"d\" 'e'", "&nbsp; literally", "&amp; &lt;", "   "})
        EXPECT_EQ(htmlToText(textToHtml(QString::fromUtf8(text))), QString::fromUtf8(text)) << text;
}

TEST(UrlEncode, FormEncodesEveryOtherByte)
{
    // Letters, digits and * - _ stay, a blank becomes +, and other bytes become % with two
    // lower-case hex digits. Encoding works per byte, so the two-byte UTF-8 letter in the table
    // gives two groups.
    const TextCase cases[] = {
        {"", ""},
        {"aZ9*-_", "aZ9*-_"},
        {"a b", "a+b"},
        {".", "%2e"},
        {"\n", "%0a"},
        {"a=b&c", "a%3db%26c"},
        {"\xc3\xa4", "%c3%a4"},
        {"~/", "%7e%2f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(urlEncode(QByteArray(c.in)), QByteArray(c.out)) << c.in;
}

TEST(FindNextLink, FindsTheFirstLinkThatStartsAWord)
{
    const struct
    {
        const char* lower;
        int start, end;
    } cases[] = {
        {"http://a b", 0, 8},
        {"see www.x.com now", 4, 13},
        {"a\twww.b\tc", 2, 7},
        {"mailto:bob@x.org", 0, -1},
        {"write to mailto:bob@x.org\nthanks", 9, 25},
        {"no links here", -1, -1},
        {"", -1, -1},
        {"xhttp://a http://b", 10, -1}, // a glued occurrence does not hide a later one
        {"https://s.example/x y", 0, 19},
        {"www. and http://z", 0, 4},
    };
    for (const auto& c : cases)
    {
        // No row expects 99, so an output that is never written fails the comparison.
        int start = 99, end = 99;
        findNextLink(QString::fromUtf8(c.lower), start, end);
        EXPECT_EQ(start, c.start) << c.lower;
        EXPECT_EQ(end, c.end) << c.lower;
    }
}

TEST(LinkifyText, WrapsLinksAndKeepsTheRest)
{
    const TextCase cases[] = {
        {"", ""},
        {"no link", "no link"},
        {"go www.x.com now",
         "go <a href=\"http://www.x.com\" target=\"_new\">http://www.x.com</a> now"},
        {"http://a.b/c", "<a href=\"http://a.b/c\" target=\"_new\">http://a.b/c</a>"},
        {"See HTTP://A.B/C here", "See <a href=\"HTTP://A.B/C\" target=\"_new\">HTTP://A.B/C</a> here"},
        {"xhttp://a http://b", "xhttp://a <a href=\"http://b\" target=\"_new\">http://b</a>"},
        {"mailto:bob@www.example.org",
         "<a href=\"mailto:bob@www.example.org\" target=\"_new\">mailto:bob@www.example.org</a>"},
        {"a http://x\nb www.y",
         "a <a href=\"http://x\" target=\"_new\">http://x</a>\nb <a href=\"http://www.y\" "
         "target=\"_new\">http://www.y</a>"},
        // Letters whose lower case is longer do not shift the link.
        {"\xC4\xB0\xC4\xB0 www.x.com \xC4\xB0",
         "\xC4\xB0\xC4\xB0 <a href=\"http://www.x.com\" target=\"_new\">http://www.x.com</a> \xC4\xB0"},
        {"http://x\"onmouseover=\"alert(1)",
         "<a href=\"http://x&quot;onmouseover=&quot;alert(1)\" target=\"_new\">"
         "http://x\"onmouseover=\"alert(1)</a>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linkifyText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;

    // What the conversation view does: escape first, then link.
    EXPECT_EQ(linkifyText(textToHtml(QStringLiteral("<b>hi</b> http://e.org/?a=1&b=2"))),
              QStringLiteral("&lt;b&gt;hi&lt;/b&gt; <a href=\"http://e.org/?a=1&amp;b=2\" "
                             "target=\"_new\">http://e.org/?a=1&amp;b=2</a>"));
    const QString longWord(100000, QLatin1Char('w'));
    EXPECT_EQ(linkifyText(longWord), longWord);
}

TEST(DecodeSipAddress, AcceptsOnlyTheEncodedForm)
{
    // The scheme matches in any case but the _AT_ marker does not. The last marker becomes the @,
    // so "a_AT_b_AT_c" gives "a_AT_b@c", and the host behind the real @ is dropped. An empty part
    // after the marker or an @ before it is refused.
    const struct
    {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"sip:alice_AT_example.com@sip.host", true, "alice@example.com"},
        {"SIP:bob_AT_x.org@h", true, "bob@x.org"},
        {"sip:a_AT_b_AT_c@h", true, "a_AT_b@c"},
        {"sip:a_AT_@h", false, ""},
        {"sip:a@b_AT_c@h", false, ""},
        {"sip:alice@h", false, ""},
        {"sip:a_at_b@h", false, ""},
        {"tel:a_AT_b@h", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases)
    {
        // A refused address must leave the caller's string as it was, which this start value makes
        // visible.
        QString result = QStringLiteral("unchanged");
        EXPECT_EQ(decodeSipAddress(QString::fromUtf8(c.in), result), c.ok) << c.in;
        EXPECT_EQ(result, c.ok ? QString::fromUtf8(c.out) : QStringLiteral("unchanged")) << c.in;
    }
}

TEST(SplitUtf8, SplitsAtTheSeparatorInAnyCase)
{
    std::string head, tail;
    EXPECT_TRUE(splitUtf8(QStringLiteral("aSEPb"), QStringLiteral("sep"), head, tail));
    EXPECT_EQ(head, "a");
    EXPECT_EQ(tail, "b");
    // Only the first separator splits; the second = stays in the tail.
    EXPECT_TRUE(splitUtf8(QString::fromUtf8("\xc3\xa4=\xc3\xb6=x"), QStringLiteral("="), head, tail));
    EXPECT_EQ(head, "\xc3\xa4");
    EXPECT_EQ(tail, "\xc3\xb6=x");
    // Without a separator the whole text goes to head and tail is emptied. Both still hold the
    // previous results here, so leftovers would show.
    EXPECT_FALSE(splitUtf8(QStringLiteral("abc"), QStringLiteral("|"), head, tail));
    EXPECT_EQ(head, "abc");
    EXPECT_EQ(tail, "");
}

TEST(SmallConversions, EqualsAndCStrings)
{
    EXPECT_FALSE(equalsText(QStringLiteral("Alice"), QStringLiteral("alice")));
    EXPECT_TRUE(equalsTextNoCase(QStringLiteral("Alice"), QStringLiteral("alice")));
    EXPECT_FALSE(equalsTextNoCase(QStringLiteral("Alice"), QStringLiteral("alic")));
    const QString same = QStringLiteral("x");
    EXPECT_TRUE(equalsText(same, same));
    EXPECT_TRUE(toQString(nullptr).isEmpty());
    // The text is taken literally; a percent sign in it is not a format directive.
    EXPECT_EQ(toQString("a%sb"), QStringLiteral("a%sb"));
    EXPECT_EQ(toQString("\xc3\xa4"), QString::fromUtf8("\xc3\xa4"));
    EXPECT_EQ(fromOemString(QByteArray("plain")), QStringLiteral("plain"));
}

} // namespace
