// The message input: Return, line breaks, emoticons in and out, blanks and
// scripts of every direction.
#include "tests/widgets/WidgetTestSupport.h"
#include "velmar/Vemvox-QT/widgets/CEmotIconInfo.h"
#include "velmar/Vemvox-QT/widgets/QIMTextEdit.h"

#include <QClipboard>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

namespace {

// Types text as a keyboard or an input method delivers it, one character
// (a surrogate pair whole) per key event.
void typeText(QWidget* widget, const QString& text)
{
    for (int i = 0; i < text.size(); ++i)
    {
        // A high surrogate takes its partner along; one at the very end of the text goes alone,
        // which keeps mid() within the string. For "a" followed by an emoji (size 3), the first
        // event carries one unit and the second carries two.
        const int n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        // Key code 0 leaves the text as the only thing the widget can act on.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text.mid(i, n));
        QCoreApplication::sendEvent(widget, &press);
        // Together with the loop's own ++i this skips the second half of a pair, which would
        // otherwise be sent again by itself.
        i += n - 1;
    }
}

// QTextEdit declares this method protected; the using-declaration makes it callable, so a test can
// hand over mime data without the clipboard.
struct PasteEdit : QIMTextEdit
{
    using QIMTextEdit::insertFromMimeData;
};

// The picture is one flat colour, so a test can recognise it in a rendered shot by looking for a
// single matching pixel.
CEmotIconInfo emoticon(const QString& key, const QColor& color)
{
    CEmotIconInfo info;
    info.mKey = key;
    info.mPixmap = solidPixmap(18, 18, color);
    return info;
}

TEST(IMTextEdit, ReturnSendsAndShiftOrCtrlReturnBreaksTheLine)
{
    QIMTextEdit edit;
    QSignalSpy sent(&edit, &QIMTextEdit::returnPressed);
    QTest::keyClicks(&edit, QStringLiteral("hello"));
    QTest::keyClick(&edit, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(&edit, QStringLiteral("there"));
    QTest::keyClick(&edit, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClicks(&edit, QStringLiteral("!"));
    // Checked before the plain Return, so a signal from either modified Return would show here
    // instead of being hidden in the later total.
    EXPECT_EQ(sent.count(), 0);
    EXPECT_EQ(edit.plainMessage(), QStringLiteral("hello\nthere\n!"));
    // The main and the keypad key each signal once. The message is compared again afterwards:
    // neither key adds a line break, and the field does not empty itself on sending.
    QTest::keyClick(&edit, Qt::Key_Return);
    QTest::keyClick(&edit, Qt::Key_Enter);
    EXPECT_EQ(sent.count(), 2);
    EXPECT_EQ(edit.plainMessage(), QStringLiteral("hello\nthere\n!"));
    EXPECT_TRUE(edit.tabChangesFocus());
}

TEST(IMTextEdit, EmptyFieldGivesANullMessage)
{
    QIMTextEdit edit;
    // isNull() is stricter than isEmpty(): an empty but non-null string would fail.
    EXPECT_TRUE(edit.plainMessage().isNull());
    // Typing and deleting one character covers a document that was edited and became empty again,
    // not just a fresh one.
    QTest::keyClicks(&edit, QStringLiteral("x"));
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_TRUE(edit.plainMessage().isNull());
}

struct RoundTrip
{
    // Serves as the failure text, as the printed parameter and, through caseName, as part of the
    // test's name, so keep it different for each case.
    const char* what;
    QString before;
    QString key;
    QString after;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os)
{
    *os << c.what;
}

class EmoticonRoundTrip : public testing::TestWithParam<RoundTrip>
{
};

TEST_P(EmoticonRoundTrip, KeyInImageShownKeyOut)
{
    const RoundTrip c = GetParam();
    QIMTextEdit edit;
    edit.resize(300, 80);
    typeText(&edit, c.before);
    const CEmotIconInfo smile = emoticon(c.key, Qt::yellow);
    edit.insertEmoticon(&smile);
    typeText(&edit, c.after);
    EXPECT_EQ(edit.plainMessage(), c.before + c.key + c.after) << c.what;
    // The image takes one cursor position whatever the length of its key. In the "plain" case that
    // is 3 + 1 + 4 = 8, although the message has 9 characters. Positions and size() both count
    // UTF-16 units, so an emoji typed as text adds two to each side.
    EXPECT_EQ(edit.textCursor().position(), c.before.size() + 1 + c.after.size());
    // The image, not the key, is what the field shows.
    EXPECT_FALSE(edit.toPlainText().contains(c.key)) << c.what;
    edit.show();
    // The viewport is rendered rather than the whole edit, so the search covers the text area and
    // not the frame.
    const QImage shot = render(edit.viewport());
    bool yellow = false;
    for (int y = 0; y < shot.height() && !yellow; ++y)
        for (int x = 0; x < shot.width() && !yellow; ++x)
            yellow = sameColor(shot.pixelColor(x, y), Qt::yellow);
    EXPECT_TRUE(yellow) << c.what;
}

// The cases aim at ways text gets altered: runs of blanks that HTML would collapse, characters
// outside Latin-1, right-to-left text, and markup. "&amp;" has to come back as five characters,
// not as "&". The emoji key has nothing before it, so the image stands at position 0.
INSTANTIATE_TEST_SUITE_P(
    Messages, EmoticonRoundTrip,
    testing::Values(RoundTrip{"plain", QStringLiteral("hi "), QStringLiteral(":)"), QStringLiteral(" bye")},
                    RoundTrip{"two blanks kept", QStringLiteral("a  b "), QStringLiteral(":)"),
                              QStringLiteral("   c")},
                    RoundTrip{"multibyte", QString::fromUtf8("Grüße 日本語 "), QStringLiteral(";-)"),
                              QString::fromUtf8(" 😀 ok")},
                    RoundTrip{"right to left", QString::fromUtf8("שלום "), QStringLiteral(":("),
                              QString::fromUtf8(" مرحبا")},
                    RoundTrip{"key with markup characters", QStringLiteral("x"), QStringLiteral("<3"),
                              QStringLiteral("&amp;")},
                    RoundTrip{"emoji key", QString(), QString::fromUtf8("😀"), QStringLiteral("!")}),
    [](const testing::TestParamInfo<RoundTrip>& info) { return caseName(info.param.what); });

TEST(IMTextEdit, SeveralEmoticonsAndParagraphs)
{
    QIMTextEdit edit;
    const CEmotIconInfo smile = emoticon(QStringLiteral(":)"), Qt::yellow);
    const CEmotIconInfo frown = emoticon(QStringLiteral(":("), Qt::blue);
    edit.insertEmoticon(&smile);
    edit.insertEmoticon(&smile);
    QTest::keyClick(&edit, Qt::Key_Return, Qt::ShiftModifier);
    edit.insertEmoticon(&frown);
    QTest::keyClicks(&edit, QStringLiteral(" end"));
    EXPECT_EQ(edit.plainMessage(), QStringLiteral(":):)\n:( end"));
    // An emoticon replaces a selection, like typing does.
    QTextCursor c = edit.textCursor();
    // One step right with the anchor kept selects exactly one position, which is the whole first
    // image and not one character of its key.
    c.movePosition(QTextCursor::Start);
    c.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor);
    // textCursor() returns a copy, so the selection has no effect on the field until it is set
    // back.
    edit.setTextCursor(c);
    edit.insertEmoticon(&frown);
    EXPECT_EQ(edit.plainMessage(), QStringLiteral(":(:)\n:( end"));
    // Without a picture the key goes in as text.
    CEmotIconInfo missing;
    missing.mKey = QStringLiteral(":O");
    // After the replacement the cursor is still near the start; without this move the key would
    // not land behind "end".
    edit.moveCursor(QTextCursor::End);
    edit.insertEmoticon(&missing);
    EXPECT_EQ(edit.plainMessage(), QStringLiteral(":(:)\n:( end:O"));
}

TEST(IMTextEdit, TextAfterAnEmoticonStaysText)
{
    // Cleared after a message that ended with an emoticon, the field takes
    // typed and set text as text again.
    QIMTextEdit edit;
    const CEmotIconInfo smile = emoticon(QStringLiteral(":)"), Qt::yellow);
    QTest::keyClicks(&edit, QStringLiteral("hi "));
    edit.insertEmoticon(&smile);
    edit.clear();
    QTest::keyClicks(&edit, QStringLiteral("abc"));
    EXPECT_EQ(edit.plainMessage(), QStringLiteral("abc"));
    // The second round repeats the situation for setPlainText(), which does not go through key
    // events as the typing above does.
    edit.insertEmoticon(&smile);
    edit.clear();
    edit.setPlainText(QStringLiteral("set"));
    EXPECT_EQ(edit.plainMessage(), QStringLiteral("set"));
}

TEST(IMTextEdit, PastedTextArrivesPlainAndCopiedEmoticonsSurvive)
{
    PasteEdit edit;
    // Both flavours are offered, and they differ: HTML would collapse the blanks and bring bold
    // text and an image. Getting the two blanks back shows that the plain text was taken.
    QMimeData foreign;
    foreign.setHtml(QStringLiteral("<b>bold</b> <img src=\"http://example.invalid/x.png\"> tail"));
    foreign.setText(QStringLiteral("bold  tail"));
    edit.insertFromMimeData(&foreign);
    EXPECT_EQ(edit.plainMessage(), QStringLiteral("bold  tail"));
    EXPECT_FALSE(edit.textCursor().charFormat().fontWeight() > QFont::Normal);

    QIMTextEdit source;
    const CEmotIconInfo smile = emoticon(QStringLiteral(":)"), Qt::yellow);
    QTest::keyClicks(&source, QStringLiteral("a"));
    source.insertEmoticon(&smile);
    source.selectAll();
    // Copy and paste go through the application's clipboard, so this part replaces whatever it
    // held.
    source.copy();
    QIMTextEdit target;
    target.insertEmoticon(&smile); // the picture is known to the target
    target.paste();
    // The target's own emoticon comes first, then the pasted "a" and emoticon, which must turn
    // back into its key.
    EXPECT_EQ(target.plainMessage(), QStringLiteral(":)a:)"));
}

} // namespace
