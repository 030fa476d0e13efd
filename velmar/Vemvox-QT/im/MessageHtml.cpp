/*
 * Builds the HTML lines that show a message and its header, and reads HTML from outside back as a
 * small fixed set of elements or as plain text. Reading rests on Tokenizer, which cuts the input
 * into tokens until it returns End; sanitizeMessageHtml and messagePlainText each run their own
 * over the string. The sanitizer copies no markup through: text is decoded and escaped again, and
 * a start tag is rebuilt from allowedElement and the attributes that keptAttributes lets pass. A
 * stack of open elements keeps its output balanced. Calls share nothing but constant name sets, so
 * each stands by itself.
 */
#include "velmar/Vemvox-QT/im/MessageHtml.h"

#include "velmar/Vemvox-QT/browser/HtmlElements.h"
#include "velmar/Vemvox-QT/shell/TextUtils.h"

#include <QSet>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cctype>

#include <vector>

namespace im {

HeaderLook messageHeaderLook()
{
    return {QStringLiteral("#545454"), 10, QStringLiteral("Arial")};
}

HeaderLook failureHeaderLook()
{
    return {QStringLiteral("#EE0000"), 10, QStringLiteral("Arial")};
}

namespace {

// The values go into attributes in single quotes and are not escaped here, so a look must not hold
// a quote of that kind. The caller writes the closing font tag.
QString fontTag(const HeaderLook& look)
{
    return QStringLiteral("<font color='%1' style='font-size:%2pt;font-family:%3'>")
        .arg(look.colour)
        .arg(look.pointSize)
        .arg(look.family);
}

} // namespace

// Writes the header twice, without and with the time, and hides one of the two, so that both are
// in the page under ids made from the number. The number must therefore be unique in the page. The
// text goes in as it stands and has to be HTML already.
QString headerHtml(int number, bool timestamps, const QString& text, const HeaderLook& look, const QTime& time)
{
    const QString font = fontTag(look);
    // With number 7 and timestamps on, timeStampNo7 gets Display:none and timeStampYes7 gets
    // Display:block. The font and text are joined with + and not passed to arg, so a "%1" in the
    // text stays as typed. The "ap" in the format makes it a 12-hour clock: 15:04 shows as 03:04.
    return QStringLiteral("<div id='timeStampNo%1' style='Display:%2;'>").arg(number).arg(
               timestamps ? QStringLiteral("none") : QStringLiteral("block")) +
           font + text + QStringLiteral("</font></div>\n") +
           QStringLiteral("<div id='timeStampYes%1' style='Display:%2;'>").arg(number).arg(
               timestamps ? QStringLiteral("block") : QStringLiteral("none")) +
           font + time.toString(QStringLiteral("[hh:mm ap] ")) + text + QStringLiteral("</font></div>\n");
}

// The style tags are wrapped from the inside out, so text with all four styles comes out as u, b,
// i, s around the words.
QString messageBodyHtml(const QString& text, const QFont& font, const QColor& colour)
{
    QString html = textToHtml(text);
    if (font.strikeOut())
        html = QStringLiteral("<s>") + html + QStringLiteral("</s>");
    if (font.italic())
        html = QStringLiteral("<i>") + html + QStringLiteral("</i>");
    // Any weight above normal counts, so a medium font is written as bold too.
    if (font.weight() > QFont::Normal)
        html = QStringLiteral("<b>") + html + QStringLiteral("</b>");
    if (font.underline())
        html = QStringLiteral("<u>") + html + QStringLiteral("</u>");
    // Runs on the finished markup, after the style tags are in place, so what it is given holds
    // tags as well as text.
    html = linkifyText(html);
    // The family is the user's, but still text inside an attribute.
    QString family = font.family();
    // The ampersand has to go first: done later, it would turn the "&#39;" just made for a quote
    // into "&amp;#39;".
    family.replace(QLatin1Char('&'), QLatin1String("&amp;")).replace(QLatin1Char('\''), QLatin1String("&#39;"));
    family.replace(QLatin1Char('<'), QLatin1String("&lt;")).replace(QLatin1Char('>'), QLatin1String("&gt;"));
    // A font sized in pixels reports a point size of -1; such a font is written as 10pt.
    const int size = font.pointSize() > 0 ? font.pointSize() : 10;
    return QStringLiteral("<div style='margin-left:10;margin-top:0;margin-bottom:0;word-wrap:break-word'>\n"
                          " <font color='%1' style='font-size:%2pt;font-family:")
               .arg(colour.name(QColor::HexRgb))
               .arg(size) +
           family + QStringLiteral("'>") + html + QStringLiteral("</font><br></div>");
}

// ---- reading HTML from outside ---------------------------------------------------------

namespace {

struct Attribute
{
    // Lower case, as startTag stores it, so the filters can compare names directly.
    QString name;
    QString value; // entities decoded
};

// One piece of the input.
struct Token
{
    enum Kind
    {
        Text,
        StartTag,
        EndTag,
        Other, // comment, declaration, processing instruction
        End
    };
    // End is the default, so an untouched Token is what next() returns once the input is used up.
    Kind kind = End;
    QString text; // Text: decoded
    QString name; // tags: lower case
    std::vector<Attribute> attributes;
};

// A small HTML tokenizer: it splits text and tags as browsers do, honours
// quoted attribute values, and skips the content of elements whose content is
// not markup (script, style ...). A tag left open at the end is dropped.
class Tokenizer
{
public:
    // Keeps a reference to the string, not a copy: the string must outlive the tokenizer and not
    // change while it is in use.
    explicit Tokenizer(const QString& html) : mHtml(html), mSize(html.size()) {}

    // Each call moves mAt forward by at least one character or returns End, except that the skip
    // over raw content may be empty; that one clears mRawEnd, so the next call moves on. Loops
    // that run until End therefore finish.
    Token next()
    {
        Token token;
        if (!mRawEnd.isEmpty())
        {
            // Inside script, style ...: everything up to its end tag goes.
            const qsizetype close = findRawEnd();
            // Cleared only after findRawEnd has used it. With it empty, the next call reads the
            // end tag like any other tag.
            mRawEnd.clear();
            mAt = close;
            token.kind = Token::Other;
            return token;
        }
        if (mAt >= mSize)
            return token;
        if (mHtml[mAt] != QLatin1Char('<'))
            return text();
        // A null character when '<' is the last one of the input; it matches none of the tests
        // below, so the '<' ends up as text.
        const QChar next = mAt + 1 < mSize ? mHtml[mAt + 1] : QChar();
        // Tested before the general "<!" case, because a comment may hold a '>' that does not end
        // it. A comment that is never closed takes the rest of the input with it.
        if (mHtml.mid(mAt, 4) == QLatin1String("<!--"))
        {
            const qsizetype close = mHtml.indexOf(QLatin1String("-->"), mAt + 4);
            mAt = close < 0 ? mSize : close + 3;
            token.kind = Token::Other;
            return token;
        }
        if (next == QLatin1Char('!') || next == QLatin1Char('?'))
        {
            const qsizetype close = mHtml.indexOf(QLatin1Char('>'), mAt + 2);
            mAt = close < 0 ? mSize : close + 1;
            token.kind = Token::Other;
            return token;
        }
        // A letter must follow the slash, so "</3" falls through to text() and is shown. Whatever
        // stands between the name and the '>' is ignored.
        if (next == QLatin1Char('/') && mAt + 2 < mSize && mHtml[mAt + 2].isLetter())
        {
            qsizetype i = mAt + 2;
            token.name = name(i);
            const qsizetype close = mHtml.indexOf(QLatin1Char('>'), i);
            mAt = close < 0 ? mSize : close + 1;
            token.kind = close < 0 ? Token::Other : Token::EndTag;
            return token;
        }
        if (next.isLetter())
            return startTag();
        return text();
    }

private:
    static bool isSpace(QChar c)
    {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
               c == QLatin1Char('\f');
    }

    // Expects the lower-case name that name() returns. The set is built once, on first use.
    static bool rawText(const QString& name)
    {
        static const QSet<QString> names = {
            QStringLiteral("script"),   QStringLiteral("style"),   QStringLiteral("textarea"),
            QStringLiteral("title"),    QStringLiteral("xmp"),     QStringLiteral("iframe"),
            QStringLiteral("noembed"),  QStringLiteral("noframes"), QStringLiteral("noscript"),
            QStringLiteral("plaintext")};
        return names.contains(name);
    }

    // Moves the caller's index to the first character after the name, which is where reading of
    // attributes goes on.
    QString name(qsizetype& i) const
    {
        const qsizetype start = i;
        while (i < mSize && !isSpace(mHtml[i]) && mHtml[i] != QLatin1Char('/') && mHtml[i] != QLatin1Char('>'))
            ++i;
        return mHtml.mid(start, i - start).toLower();
    }

    Token text()
    {
        Token token;
        token.kind = Token::Text;
        // A '<' that starts no tag is text.
        qsizetype end = mAt + 1;
        // The search starts one character past mAt, so a '<' that next() sent here is itself taken
        // as text. In "a < b" the '<' is followed by a blank and the loop goes on, giving one
        // token; in "a<b" it stops after the "a".
        for (;;)
        {
            end = mHtml.indexOf(QLatin1Char('<'), end);
            if (end < 0)
            {
                end = mSize;
                break;
            }
            if (end + 1 < mSize)
            {
                const QChar c = mHtml[end + 1];
                if (c.isLetter() || c == QLatin1Char('/') || c == QLatin1Char('!') || c == QLatin1Char('?'))
                    break;
            }
            ++end;
        }
        // Decoding comes after the cut. "&lt;b&gt;" thus becomes the text "<b>" and is not read as
        // a tag.
        token.text = decodeHtmlEntities(mHtml.mid(mAt, end - mAt));
        mAt = end;
        return token;
    }

    Token startTag()
    {
        Token token;
        qsizetype i = mAt + 1;
        token.name = name(i);
        while (i < mSize)
        {
            // Slashes between attributes count as blanks, so "<br/>" gives the name "br" and no
            // attributes.
            while (i < mSize && (isSpace(mHtml[i]) || mHtml[i] == QLatin1Char('/')))
                ++i;
            if (i >= mSize)
                break;
            if (mHtml[i] == QLatin1Char('>'))
            {
                mAt = i + 1;
                token.kind = Token::StartTag;
                // The raw content is not read here; the name is only noted, and the next call of
                // next() skips up to the matching end tag.
                if (rawText(token.name))
                    mRawEnd = token.name;
                return token;
            }
            const qsizetype nameStart = i;
            // An '=' in first place belongs to the name. Without that exception the name could be
            // empty and the loop would stand still on the '='.
            while (i < mSize && !isSpace(mHtml[i]) && mHtml[i] != QLatin1Char('/') && mHtml[i] != QLatin1Char('>') &&
                   (i == nameStart || mHtml[i] != QLatin1Char('=')))
                ++i;
            Attribute attribute;
            attribute.name = mHtml.mid(nameStart, i - nameStart).toLower();
            // Looks ahead with a second index: when no '=' follows, i stays right after the name,
            // and the next word is read as an attribute of its own.
            qsizetype j = i;
            while (j < mSize && isSpace(mHtml[j]))
                ++j;
            if (j < mSize && mHtml[j] == QLatin1Char('='))
            {
                ++j;
                while (j < mSize && isSpace(mHtml[j]))
                    ++j;
                if (j < mSize && (mHtml[j] == QLatin1Char('"') || mHtml[j] == QLatin1Char('\'')))
                {
                    // Looks for the same kind of quote that opened the value, so a '>' or the
                    // other quote inside it does not end the tag.
                    const qsizetype close = mHtml.indexOf(mHtml[j], j + 1);
                    if (close < 0)
                        break; // the tag never ends
                    attribute.value = decodeHtmlEntities(mHtml.mid(j + 1, close - j - 1));
                    i = close + 1;
                }
                else
                {
                    // An unquoted value ends at a blank or '>'. A slash stays part of it, as a
                    // link target needs.
                    qsizetype e = j;
                    while (e < mSize && !isSpace(mHtml[e]) && mHtml[e] != QLatin1Char('>'))
                        ++e;
                    attribute.value = decodeHtmlEntities(mHtml.mid(j, e - j));
                    i = e;
                }
            }
            // The first of two attributes with one name wins, as in browsers: color=red color=blue
            // gives red. The filters therefore see each name at most once.
            const bool seen = std::any_of(token.attributes.begin(), token.attributes.end(),
                                          [&](const Attribute& a) { return a.name == attribute.name; });
            if (!seen && !attribute.name.isEmpty())
                token.attributes.push_back(std::move(attribute));
        }
        // No '>' before the end: not a tag at all.
        mAt = mSize;
        // Resets the token so that the name and attributes gathered so far do not leave with it.
        token = Token();
        token.kind = Token::Other;
        return token;
    }

    // Returns the position of the '<' of the end tag, or the end of the input when there is none.
    // A plaintext element has no end tag, so it runs to the end.
    qsizetype findRawEnd() const
    {
        if (mRawEnd == QLatin1String("plaintext"))
            return mSize;
        const QString close = QStringLiteral("</") + mRawEnd;
        for (qsizetype at = mHtml.indexOf(close, mAt, Qt::CaseInsensitive); at >= 0;
             at = mHtml.indexOf(close, at + 1, Qt::CaseInsensitive))
        {
            // The name must be complete: "</scripts>" does not end a script element, while
            // "</SCRIPT >" does.
            const qsizetype after = at + close.size();
            if (after >= mSize || isSpace(mHtml[after]) || mHtml[after] == QLatin1Char('>') ||
                mHtml[after] == QLatin1Char('/'))
                return at; // the end tag itself comes next
        }
        return mSize;
    }

    const QString& mHtml;
    const qsizetype mSize;
    qsizetype mAt = 0;
    QString mRawEnd;
};

// Elements whose whole content goes (it is no text a reader would see).
bool dropsContent(const QString& name)
{
    static const QSet<QString> names = {
        QStringLiteral("head"),   QStringLiteral("object"), QStringLiteral("applet"),   QStringLiteral("svg"),
        QStringLiteral("math"),   QStringLiteral("select"), QStringLiteral("template"), QStringLiteral("video"),
        QStringLiteral("audio"),  QStringLiteral("canvas"), QStringLiteral("map"),      QStringLiteral("picture"),
        QStringLiteral("frameset")};
    return names.contains(name);
}

// Parentheses, colons, slashes and backslashes are not in the list, so a value with url() or a CSS
// escape is refused, and so is rgb(). Letters of any script pass, for the sake of font names.
bool safeCssValue(const QString& value)
{
    if (value.isEmpty() || value.size() > 80)
        return false;
    for (const QChar c : value)
        if (!(c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('#') || c == QLatin1Char('.') ||
              c == QLatin1Char(',') || c == QLatin1Char('%') || c == QLatin1Char('-') || c == QLatin1Char('\'') ||
              c == QLatin1Char('"')))
            return false;
    return true;
}

// The number a value starts with; -1 when it starts with none.
double leadingNumber(const QString& value)
{
    // "12pt" gives 12 and ".5em" gives 0.5. "large" gives -1, which is below the limits in
    // filterStyle, so a keyword passes them.
    qsizetype i = 0;
    while (i < value.size() && (value[i].isDigit() || value[i] == QLatin1Char('.')))
        ++i;
    bool ok = false;
    const double number = value.left(i).toDouble(&ok);
    return ok ? number : -1;
}

// The declarations of a style attribute that only shape text.
QString filterStyle(const QString& style)
{
    static const QSet<QString> allowed = {
        QStringLiteral("color"),       QStringLiteral("font-size"),     QStringLiteral("font-family"),
        QStringLiteral("font-weight"), QStringLiteral("font-style"),    QStringLiteral("text-decoration"),
        QStringLiteral("margin-left"), QStringLiteral("margin-top"),    QStringLiteral("margin-bottom"),
        QStringLiteral("word-wrap")};
    // Rebuilt from the declarations that pass: "color:red; position:fixed; font-size:60pt" becomes
    // "color:red;". An empty result makes keptAttributes leave the whole attribute out.
    QString out;
    for (const QString& declaration : style.split(QLatin1Char(';')))
    {
        const qsizetype colon = declaration.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        const QString property = declaration.left(colon).trimmed().toLower();
        const QString value = declaration.mid(colon + 1).trimmed();
        if (!allowed.contains(property) || !safeCssValue(value))
            continue;
        // Quotes make sense around a font name alone; in the other properties they rule the
        // declaration out.
        if (property != QLatin1String("font-family") && (value.contains(QLatin1Char('\'')) || value.contains(QLatin1Char('"'))))
            continue;
        // Text the size of a screen, or pushed off it, is no message.
        if (property == QLatin1String("font-size") && leadingNumber(value) > 48)
            continue;
        if (property.startsWith(QLatin1String("margin")) && (value.startsWith(QLatin1Char('-')) || leadingNumber(value) > 100))
            continue;
        out += property + QLatin1Char(':') + value + QLatin1Char(';');
    }
    return out;
}

bool safeColour(const QString& value)
{
    if (value.startsWith(QLatin1Char('#')))
    {
        // The '#' with three or six digits.
        if (value.size() != 4 && value.size() != 7)
            return false;
        for (qsizetype i = 1; i < value.size(); ++i)
            if (!isxdigit(value[i].toLatin1()))
                return false;
        return true;
    }
    // A colour name is checked by its form, up to 20 ASCII letters, and not against a list of
    // known colours.
    if (value.isEmpty() || value.size() > 20)
        return false;
    for (const QChar c : value)
        if (!(c.isLetter() && c.unicode() < 128))
            return false;
    return true;
}

// Allows a comma-separated list of names, but no quotes, unlike the font-family of a style.
bool safeFace(const QString& value)
{
    if (value.isEmpty() || value.size() > 64)
        return false;
    for (const QChar c : value)
        if (!(c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char(',') || c == QLatin1Char('-')))
            return false;
    return true;
}

// A link target from outside: http and https with a host, or mailto; else empty.
QString safeLink(const QString& value)
{
    QString target;
    for (const QChar c : value)
        if (c.unicode() > 0x20 && c.unicode() != 0x7F) // browsers drop blanks and controls too
            target += c;
    // The check and the result both use the stripped string, so a scheme split by a line break is
    // judged in its joined form, and what is returned is what was judged.
    const QUrl url(target, QUrl::TolerantMode);
    if (!url.isValid())
        return QString();
    // A relative target has no scheme and so falls through to the empty result.
    const QString scheme = url.scheme().toLower();
    if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty())
        return QString::fromLatin1(url.toEncoded());
    if (scheme == QLatin1String("mailto") && !url.path().isEmpty())
        return QString::fromLatin1(url.toEncoded());
    return QString();
}

// The attributes kept of an allowed element, as written out.
QString keptAttributes(const QString& element, const std::vector<Attribute>& attributes, bool* usable)
{
    // Each branch below leaves the value empty when the attribute is not wanted or its value is
    // refused; a non-empty value is the one sign that it is kept.
    QString out;
    *usable = true;
    bool hasLink = false;
    for (const Attribute& a : attributes)
    {
        QString value;
        if (a.name == QLatin1String("style") && (element == QLatin1String("div") || element == QLatin1String("font")))
            value = filterStyle(a.value);
        else if (element == QLatin1String("font") && a.name == QLatin1String("color") && safeColour(a.value.trimmed()))
            value = a.value.trimmed();
        else if (element == QLatin1String("font") && a.name == QLatin1String("face") && safeFace(a.value.trimmed()))
            value = a.value.trimmed();
        else if (element == QLatin1String("font") && a.name == QLatin1String("size"))
        {
            bool ok = false;
            const int size = a.value.trimmed().toInt(&ok);
            // Written again from the number, so 3 comes out as "3" whatever blanks stood around
            // it; 8 is left out.
            if (ok && size >= -3 && size <= 7)
                value = QString::number(size);
        }
        else if (element == QLatin1String("a") && a.name == QLatin1String("href"))
        {
            value = safeLink(a.value);
            hasLink = !value.isEmpty();
        }
        // The name needs no escaping, because a value is set only for the few fixed names tested
        // above. The value is escaped, since a font-family may hold the quote that would end the
        // attribute.
        if (!value.isEmpty())
            out += QLatin1Char(' ') + a.name + QStringLiteral("=\"") + escapeHtmlText(value) + QLatin1Char('"');
    }
    // An anchor without a target it may have is only its text.
    if (element == QLatin1String("a") && !hasLink)
        *usable = false;
    return out;
}

bool allowedElement(const QString& name)
{
    static const QSet<QString> names = {QStringLiteral("div"), QStringLiteral("font"), QStringLiteral("b"),
                                        QStringLiteral("i"),   QStringLiteral("u"),    QStringLiteral("s"),
                                        QStringLiteral("a")};
    return names.contains(name);
}

// Deeper nesting than any message needs is flattened.
constexpr int kMaxDepth = 32;

} // namespace

// Elements that are not allowed lose their tags but keep their text, unless dropsContent or the
// tokenizer takes the content away. The result is balanced whatever the input.
QString sanitizeMessageHtml(const QString& html)
{
    QString out;
    out.reserve(html.size());
    Tokenizer tokens(html);
    std::vector<QString> open;
    // While inside an element whose content goes: its name and depth.
    QString dropping;
    // Counts nested elements of the same name: in "<svg><svg></svg>x</svg>y" it goes 1, 2, 1, 0,
    // so the x goes and the y stays.
    int dropDepth = 0;
    for (Token t = tokens.next(); t.kind != Token::End; t = tokens.next())
    {
        // The tokens are still read one by one here, so a "</head>" inside a script or a comment
        // does not end the drop. If the end tag never comes, the rest of the input goes.
        if (!dropping.isEmpty())
        {
            if (t.kind == Token::StartTag && t.name == dropping)
                ++dropDepth;
            else if (t.kind == Token::EndTag && t.name == dropping && --dropDepth == 0)
                dropping.clear();
            continue;
        }
        switch (t.kind)
        {
        case Token::Text:
            out += escapeHtmlText(t.text);
            break;
        case Token::StartTag:
            if (dropsContent(t.name))
            {
                dropping = t.name;
                dropDepth = 1;
            }
            else if (t.name == QLatin1String("br"))
                out += QStringLiteral("<br>");
            else if (allowedElement(t.name) && open.size() < kMaxDepth &&
                     !(t.name == QLatin1String("a") &&
                       std::find(open.begin(), open.end(), QStringLiteral("a")) != open.end()))
            {
                // Only a start tag that was written is put on the stack, so an anchor refused for
                // its target gets no end tag from the closing loops.
                bool usable = true;
                const QString attributes = keptAttributes(t.name, t.attributes, &usable);
                if (usable)
                {
                    out += QLatin1Char('<') + t.name + attributes + QLatin1Char('>');
                    open.push_back(t.name);
                }
            }
            break;
        case Token::EndTag:
        {
            // Searches from the innermost element outwards. An end tag with no open partner is
            // ignored, which also covers the elements that were never written.
            const auto it = std::find(open.rbegin(), open.rend(), t.name);
            if (it == open.rend())
                break;
            // Elements left open inside it end with it.
            const std::size_t keep = static_cast<std::size_t>(open.rend() - it) - 1;
            // With div, b and i open, "</b>" gives keep = 1, and "</i></b>" is written. The i is
            // not opened again, and a later "</i>" finds no partner.
            while (open.size() > keep)
            {
                out += QStringLiteral("</") + open.back() + QLatin1Char('>');
                open.pop_back();
            }
            break;
        }
        case Token::Other:
        case Token::End:
            break;
        }
    }
    // Closes what the input left open, innermost first, so that its formatting does not run on
    // into the page around the message.
    while (!open.empty())
    {
        out += QStringLiteral("</") + open.back() + QLatin1Char('>');
        open.pop_back();
    }
    return out;
}

// Script, style and similar content is already skipped by the tokenizer. Of the tags, br and p add
// line breaks; the others leave no trace.
QString messagePlainText(const QString& html)
{
    QString text;
    Tokenizer tokens(html);
    // Lives across tokens, so blanks on both sides of a tag collapse as well: "a <b> b</b>"
    // becomes "a b".
    bool blank = false; // the last character written is collapsed white space
    for (Token t = tokens.next(); t.kind != Token::End; t = tokens.next())
    {
        if (t.kind == Token::Text)
        {
            for (const QChar c : t.text)
            {
                if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
                {
                    if (!blank)
                        text += QLatin1Char(' ');
                    blank = true;
                }
                else
                {
                    text += c;
                    blank = false;
                }
            }
        }
        else if (t.kind == Token::StartTag && t.name == QLatin1String("br"))
        {
            text += QLatin1Char('\n');
            // A blank right after the break may be written once more; the trimming of each line
            // below takes it away.
            blank = false;
        }
        else if (t.kind == Token::StartTag && t.name == QLatin1String("p"))
        {
            // "a<p>b" becomes two lines with an empty one between them.
            text += QStringLiteral("\n\n");
            blank = false;
        }
    }
    // White space that only lays the markup out goes: blanks at the ends of
    // lines, and line breaks at the ends of the text. Blanks written as
    // non-breaking spaces are the user's and stay.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
    {
        while (line.startsWith(QLatin1Char(' ')))
            line.remove(0, 1);
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
    }
    // Only the empty lines at the start and the end go; those between lines of text stay. Text
    // made of blanks and breaks alone ends up empty.
    while (!lines.isEmpty() && lines.first().isEmpty())
        lines.removeFirst();
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QString result = lines.join(QLatin1Char('\n'));
    // Has to come after the trimming: as ordinary blanks, the user's own spaces at the ends of
    // lines would be cut off.
    result.replace(QChar(0x00A0), QLatin1Char(' '));
    return result;
}

} // namespace im
