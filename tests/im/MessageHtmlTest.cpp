// The HTML of a conversation: what is kept of a message from outside, the body
// a typed message travels as, the text a body stands for in the history, and
// the header lines.
#include "velmar/Vemvox-QT/im/MessageHtml.h"

#include "velmar/Vemvox-QT/browser/HtmlElements.h"

#include <QFont>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "Printing.h"

namespace {

// Checks the text functions behind a conversation by comparing exact strings, with no window
// involved. A table of awkward messages goes through the sanitizer, each twice, to show that its
// output is stable. Further tests build the body for a typed message, read a body back as plain
// text and write the paired header lines. The pieces meet in the body test, where a built body is
// sanitized and then read back, the way it would be at the receiving end.
struct Hostile
{
    // Also used as the suffix of the test's name, so it must be unique and consist of letters,
    // digits and underscores.
    const char* name;
    QString html;
    // The exact output expected, down to quotes and semicolons.
    QString kept;
};

// gtest finds this through the argument's type and prints the short name instead of the whole
// message.
void PrintTo(const Hostile& h, std::ostream* os)
{
    *os << h.name;
}

class Sanitize : public ::testing::TestWithParam<Hostile>
{
};

TEST_P(Sanitize, KeepsTheMessageAndNothingThatActs)
{
    const QString out = im::sanitizeMessageHtml(GetParam().html);
    // The output is streamed as UTF-8 so that a failing row shows what was really kept.
    EXPECT_EQ(out, GetParam().kept) << out.toStdString();
    // Whatever came in, a second pass keeps what the first kept.
    EXPECT_EQ(im::sanitizeMessageHtml(out), out);
}

// The form a sent body has: single quotes, no last semicolon in the styles, and a target on the
// link. The first row shows it coming back with double quotes, closed styles and no target.
const QString kBody = QStringLiteral(
    "<div style='margin-left:10;margin-top:0;margin-bottom:0;word-wrap:break-word'>\n"
    " <font color='#000080' style='font-size:10pt;font-family:Arial'><b>hi</b> "
    "<a href=\"https://example.org/x?a=1&amp;b=2\" target=\"_new\">https://example.org/x?a=1&amp;b=2</a></font><br></div>");

// Dropped elements differ in what happens to their contents: script, style and iframe take their
// text with them, while a refused link leaves its words. The hidden link tests decoding: a leading
// space, &#x61; for "a" and a tab still spell javascript. Styles are filtered one property at a
// time, so color:red survives beside the refused url, display and 900pt. &#0; and &#x110000;, one
// past the last code point, both become U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Messages, Sanitize,
    ::testing::Values(
        Hostile{"our_own_body", kBody,
                QStringLiteral("<div style=\"margin-left:10;margin-top:0;margin-bottom:0;word-wrap:break-word;\">\n"
                               " <font color=\"#000080\" style=\"font-size:10pt;font-family:Arial;\"><b>hi</b> "
                               "<a href=\"https://example.org/x?a=1&amp;b=2\">https://example.org/x?a=1&amp;b=2</a>"
                               "</font><br></div>")},
        Hostile{"script", QStringLiteral("a<script>alert('x')</script>b<SCRIPT src=x></SCRIPT >c"), QStringLiteral("abc")},
        Hostile{"script_never_closed", QStringLiteral("a<script>alert(1)"), QStringLiteral("a")},
        Hostile{"style_and_head", QStringLiteral("<head><title>t</title></head><style>b{}</style>x"), QStringLiteral("x")},
        Hostile{"event_attributes",
                QStringLiteral("<b onclick=\"steal()\" onmouseover=x>bold</b><div id=timeStampNo1 class=c>d</div>"),
                QStringLiteral("<b>bold</b><div>d</div>")},
        Hostile{"javascript_link", QStringLiteral("<a href=\"javascript:alert(1)\">go</a>"), QStringLiteral("go")},
        Hostile{"hidden_javascript_link", QStringLiteral("<a href=\" j&#x61;va\tscript:alert(1)\">go</a>"),
                QStringLiteral("go")},
        Hostile{"data_link", QStringLiteral("<a href='data:text/html,<script>x</script>'>d</a>"), QStringLiteral("d")},
        Hostile{"file_and_relative_links", QStringLiteral("<a href=file:///etc/passwd>f</a><a href=/x>r</a>"),
                QStringLiteral("fr")},
        Hostile{"mail_link", QStringLiteral("<a href=\"mailto:bob@mail.test\">mail</a>"),
                QStringLiteral("<a href=\"mailto:bob@mail.test\">mail</a>")},
        Hostile{"nested_links", QStringLiteral("<a href=http://a.test/><a href=http://b.test/>x</a></a>"),
                QStringLiteral("<a href=\"http://a.test/\">x</a>")},
        Hostile{"images_and_frames",
                QStringLiteral("<img src=http://evil.test/t.png onerror=x><iframe src=http://e.test>in</iframe>"
                               "<object data=x><param>o</param></object>after"),
                QStringLiteral("after")},
        Hostile{"style_tricks",
                QStringLiteral("<div style=\"background:url(http://e.test/);color:red;display:none;font-size:900pt\">"
                               "t</div><font style='color:expression(alert(1))' color=\"red;x:y\">u</font>"),
                QStringLiteral("<div style=\"color:red;\">t</div><font>u</font>")},
        Hostile{"unclosed_and_crossed", QStringLiteral("<b><i>one</b> two<u>three"),
                QStringLiteral("<b><i>one</i></b> two<u>three</u>")},
        Hostile{"stray_closers", QStringLiteral("</div></b>x</font>"), QStringLiteral("x")},
        Hostile{"broken_tags", QStringLiteral("a < b and c<d but <b x=\"unterminated>bold"),
                QStringLiteral("a &lt; b and c")},
        Hostile{"comments_and_declarations", QStringLiteral("<!DOCTYPE html><!-- <b>no</b> -->x<?php y ?><![CDATA[z]]>"),
                QStringLiteral("x")},
        Hostile{"entities", QStringLiteral("&lt;script&gt; &amp;amp; &#0; &#x110000; &bogus; &"),
                QStringLiteral("&lt;script&gt; &amp;amp; \uFFFD \uFFFD &amp;bogus; &amp;")},
        Hostile{"right_to_left_and_emoji",
                QStringLiteral("<b>\u05E9\u05DC\u05D5\u05DD</b> \u202Eevil\u202C \U0001F600 \u0645\u0631\u062D\u0628\u0627"),
                QStringLiteral("<b>\u05E9\u05DC\u05D5\u05DD</b> \u202Eevil\u202C \U0001F600 \u0645\u0631\u062D\u0628\u0627")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sanitize, DeepAndHugeMessagesStayCheapAndFlat)
{
    // A megabyte of opening tags and text: the answer comes, with no element
    // nested past what a message needs.
    QString huge;
    // Each round adds 7 characters, 700000 in all, or 1.4 million bytes in UTF-16, which is what
    // the size check below counts.
    for (int i = 0; i < 100000; ++i)
        huge += QStringLiteral("<b><i>w");
    ASSERT_GT(huge.size() * 2, 1000000);
    const QString out = im::sanitizeMessageHtml(huge);
    // Of 200000 opening tags 32 are kept, so the nesting stops at a fixed depth however long the
    // message is.
    EXPECT_EQ(out.count(QStringLiteral("<b>")) + out.count(QStringLiteral("<i>")), 32);
    // The limit applies to tags only; every letter behind the refused ones is still there.
    EXPECT_EQ(out.count(QLatin1Char('w')), 100000);
    QTextDocument document;
    document.setHtml(out);
    // The kept elements are all inline, so Qt adds no paragraph breaks and the length equals the
    // number of letters.
    EXPECT_EQ(document.toPlainText().size(), 100000);
}

TEST(MessageBody, WrapsTheTextInTheFontsEffectsAndMakesLinks)
{
    QFont font(QStringLiteral("Dejavu Sans"));
    font.setPointSize(12);
    font.setBold(true);
    font.setItalic(true);
    font.setUnderline(true);
    font.setStrikeOut(true);
    // The three colour parts appear as two hex digits each, #123456.
    const QString body = im::messageBodyHtml(QStringLiteral("a <tag> & 'q'\nsee www.example.org  ok :)"), font,
                                             QColor(0x12, 0x34, 0x56));
    EXPECT_EQ(body, QStringLiteral(
                        "<div style='margin-left:10;margin-top:0;margin-bottom:0;word-wrap:break-word'>\n"
                        " <font color='#123456' style='font-size:12pt;font-family:Dejavu Sans'><u><b><i><s>"
                        "a &lt;tag&gt; &amp; &#39;q&#39;\n<br>see <a href=\"http://www.example.org\" target=\"_new\">"
                        "http://www.example.org</a> &nbsp;ok :)</s></i></b></u></font><br></div>"));
    // What the other side keeps of it reads the same, the link with its scheme.
    EXPECT_EQ(im::messagePlainText(im::sanitizeMessageHtml(body)),
              QStringLiteral("a <tag> & 'q'\nsee http://www.example.org  ok :)"));
    // A plain font adds no effects.
    EXPECT_FALSE(im::messageBodyHtml(QStringLiteral("x"), QFont(), Qt::black).contains(QStringLiteral("<b>")));
}

// A break that ends the message is dropped, so "one<br>two" followed by a last br gives two lines.
// A newline right before a br counts once, a paragraph leaves an empty line, and &nbsp; keeps its
// width: with a plain space between two of them the gap is three wide.
TEST(MessageBody, PlainTextForTheHistory)
{
    const struct
    {
        const char* html;
        const char* text;
    } cases[] = {
        {"<div>\n <font>one<br>two</font><br></div>", "one\ntwo"},
        {"a<p>b", "a\n\nb"},
        {"x\n<br>y", "x\ny"},
        {"  lead&nbsp; &nbsp;gaps  ", "lead   gaps"},
        {"&lt;b&gt;not bold&lt;/b&gt; &#39;&quot;", "<b>not bold</b> '\""},
        {"<script>x</script>ok<BR/>", "ok"},
    };
    // The source HTML is printed on failure to tell which row it was.
    for (const auto& c : cases)
        EXPECT_EQ(im::messagePlainText(QString::fromUtf8(c.html)), QString::fromUtf8(c.text)) << c.html;
}

TEST(Header, TwoElementsOneShown)
{
    // 21:05:03 is written as 09:05 pm: twelve hours, a leading zero and no seconds. Both halves
    // carry the same number and text and differ in the stamp and in which one is displayed.
    const QString off = im::headerHtml(7, false, QStringLiteral("Bob says:"), im::messageHeaderLook(), QTime(21, 5, 3));
    EXPECT_EQ(off, QStringLiteral(
                       "<div id='timeStampNo7' style='Display:block;'><font color='#545454' "
                       "style='font-size:10pt;font-family:Arial'>Bob says:</font></div>\n"
                       "<div id='timeStampYes7' style='Display:none;'><font color='#545454' "
                       "style='font-size:10pt;font-family:Arial'>[09:05 pm] Bob says:</font></div>\n"));
    // With timestamps on the two Display values swap, and the failure look brings its own colour.
    const QString on = im::headerHtml(8, true, QStringLiteral("x"), im::failureHeaderLook(), QTime(9, 0));
    EXPECT_TRUE(on.contains(QStringLiteral("id='timeStampNo8' style='Display:none;'")));
    EXPECT_TRUE(on.contains(QStringLiteral("id='timeStampYes8' style='Display:block;'")));
    EXPECT_TRUE(on.contains(QStringLiteral("#EE0000")));
    // Only the shown one reaches the view.
    EXPECT_EQ(htmlWithDisplay(on, {}).count(QStringLiteral("<div")), 1);
}

} // namespace
