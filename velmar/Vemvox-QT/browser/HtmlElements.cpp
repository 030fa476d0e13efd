/*
 * Edits HTML as plain text, without building a tree. nextTag() finds one tag at a time, and the
 * callers walk on from each tag's end to collect ids, to cut out hidden elements or to treat the
 * stretches between tags as text. The two functions that rewrite HTML remember how far the input
 * has been copied, so what they do not change comes out character for character. Replacement
 * searches decoded text and escapes again whatever it keeps of a changed stretch.
 */
#include "velmar/Vemvox-QT/browser/HtmlElements.h"

#include <QHash>
#include <QSet>

namespace {

// One tag as offsets into the searched text, end being exclusive: a tag of four characters at
// offset 10 has begin 10 and end 14. Only id and style are kept of its attributes.
struct Tag
{
    qsizetype begin = -1; // '<'
    qsizetype end = -1;   // after '>'
    QString name;         // lower case
    QString id;
    QString style;
    bool closing = false;
    bool selfClosing = false;
};

// These elements have no end tag. Without this test, hiding a br would look for a match that never
// comes and cut everything up to the end of the text.
bool isVoid(const QString& name)
{
    static const QSet<QString> names = {QStringLiteral("area"), QStringLiteral("base"), QStringLiteral("br"),
                                        QStringLiteral("col"), QStringLiteral("embed"), QStringLiteral("hr"),
                                        QStringLiteral("img"), QStringLiteral("input"), QStringLiteral("link"),
                                        QStringLiteral("meta"), QStringLiteral("source"), QStringLiteral("wbr")};
    return names.contains(name);
}

// The next tag at or after `from`; begin -1 when there is none. Comments and
// declarations are skipped.
Tag nextTag(const QString& html, qsizetype from)
{
    // begin stays -1 until a tag has been read completely, so each early return below reports that
    // there is none.
    Tag tag;
    qsizetype at = from;
    const qsizetype n = html.size();
    while ((at = html.indexOf(QLatin1Char('<'), at)) >= 0)
    {
        if (html.mid(at, 4) == QLatin1String("<!--"))
        {
            const qsizetype close = html.indexOf(QLatin1String("-->"), at + 4);
            // A comment that is never closed hides the rest of the text, so no further tag is
            // found.
            if (close < 0)
                return tag;
            at = close + 3;
            continue;
        }
        qsizetype i = at + 1;
        bool closing = false;
        if (i < n && html[i] == QLatin1Char('/'))
        {
            closing = true;
            ++i;
        }
        const qsizetype nameStart = i;
        while (i < n && (html[i].isLetterOrNumber() || html[i] == QLatin1Char('-')))
            ++i;
        // Declarations such as a doctype end up here as well: '!' is no name character, so the
        // search goes on to the next '<'.
        if (i == nameStart)
        {
            ++at; // "<" that starts no tag
            continue;
        }
        tag.name = html.mid(nameStart, i - nameStart).toLower();
        tag.closing = closing;
        // Attributes up to '>', honouring quotes.
        QChar quote;
        // While quote is set, everything up to the same quote character belongs to the value, so a
        // '>' inside a style does not end the tag.
        qsizetype valueStart = -1;
        QString attribute;
        for (; i < n; ++i)
        {
            const QChar c = html[i];
            if (!quote.isNull())
            {
                if (c == quote)
                {
                    if (attribute == QLatin1String("id"))
                        tag.id = html.mid(valueStart, i - valueStart);
                    else if (attribute == QLatin1String("style"))
                        tag.style = html.mid(valueStart, i - valueStart);
                    // Forgetting the attribute as well keeps a stray quoted string later in the
                    // tag from being stored as its value.
                    quote = QChar();
                    attribute.clear();
                }
                continue;
            }
            if (c == QLatin1Char('"') || c == QLatin1Char('\''))
            {
                quote = c;
                valueStart = i + 1;
            }
            else if (c == QLatin1Char('>'))
                break;
            else if (c.isLetter())
            {
                // A word is read whole. If '=' follows, with or without spaces, it names an
                // attribute with a value; otherwise it stands alone and is passed over.
                const qsizetype s = i;
                while (i < n && (html[i].isLetterOrNumber() || html[i] == QLatin1Char('-')))
                    ++i;
                const QString word = html.mid(s, i - s).toLower();
                qsizetype j = i;
                while (j < n && html[j].isSpace())
                    ++j;
                if (j < n && html[j] == QLatin1Char('='))
                {
                    attribute = word;
                    ++j;
                    while (j < n && html[j].isSpace())
                        ++j;
                    if (j < n && html[j] != QLatin1Char('"') && html[j] != QLatin1Char('\''))
                    {
                        // An unquoted value.
                        qsizetype e = j;
                        while (e < n && !html[e].isSpace() && html[e] != QLatin1Char('>'))
                            ++e;
                        if (attribute == QLatin1String("id"))
                            tag.id = html.mid(j, e - j);
                        else if (attribute == QLatin1String("style"))
                            tag.style = html.mid(j, e - j);
                        attribute.clear();
                        // One back, because the loop steps forward again: the next character
                        // looked at is the space or '>' that ended the value, so the end of the
                        // tag is not missed.
                        i = e - 1;
                        continue;
                    }
                    // The loop's own step now lands on the quote that opens the value, and the
                    // quote branch above takes over with the attribute name set.
                    i = j - 1;
                    continue;
                }
                // Stops just before whatever follows the word, since that may already be the '>'
                // of the tag.
                i = j - 1;
            }
        }
        // The text ended inside the tag, so it counts as none. A fresh Tag also drops the name and
        // attributes gathered so far.
        if (i >= n)
            return Tag{};
        tag.begin = at;
        tag.end = i + 1;
        tag.selfClosing = i > 0 && html[i - 1] == QLatin1Char('/');
        return tag;
    }
    return tag;
}

} // namespace

QStringList htmlElementIds(const QString& html)
{
    QStringList ids;
    // Each search starts behind the last tag, so the walk always moves forward. An id used twice
    // is listed twice.
    for (Tag tag = nextTag(html, 0); tag.begin >= 0; tag = nextTag(html, tag.end))
        if (!tag.closing && !tag.id.isEmpty())
            ids << tag.id;
    return ids;
}

// Gives the display value of a style attribute: "color:red; display:none" yields "none". Without
// such a declaration the result is empty, which the caller treats as shown.
static QString inlineDisplay(const QString& style)
{
    // The last "display" declaration wins, as in CSS.
    QString display;
    for (const QString& declaration : style.split(QLatin1Char(';')))
    {
        const qsizetype colon = declaration.indexOf(QLatin1Char(':'));
        if (colon > 0 && declaration.left(colon).trimmed().compare(QLatin1String("display"), Qt::CaseInsensitive) == 0)
            display = declaration.mid(colon + 1).trimmed();
    }
    return display;
}

QString htmlWithDisplay(const QString& html, const QMap<QString, QString>& displayById)
{
    QString out;
    // Everything before this offset has either gone into out or been dropped with a hidden
    // element.
    qsizetype copied = 0;
    for (Tag tag = nextTag(html, 0); tag.begin >= 0; tag = nextTag(html, tag.end))
    {
        if (tag.closing || tag.id.isEmpty())
            continue;
        const auto set = displayById.constFind(tag.id);
        // An entry in the map wins over the style in both directions: an element styled "none" is
        // kept if its id maps to an empty string.
        const QString display = set != displayById.constEnd() ? *set : inlineDisplay(tag.style);
        if (display.compare(QLatin1String("none"), Qt::CaseInsensitive) != 0)
            continue;
        qsizetype end = tag.end;
        if (!tag.selfClosing && !isVoid(tag.name))
        {
            // To the matching end tag (the end of the text when it has none).
            int depth = 1;
            end = html.size();
            for (Tag inner = nextTag(html, tag.end); inner.begin >= 0; inner = nextTag(html, inner.end))
            {
                // Counting only tags of the same name keeps unclosed elements of other kinds from
                // disturbing the match. For a div inside a hidden div, depth runs 1, 2, 1, 0, and
                // the cut ends behind the outer end tag.
                if (inner.name != tag.name || inner.selfClosing)
                    continue;
                depth += inner.closing ? -1 : 1;
                if (depth == 0)
                {
                    end = inner.end;
                    break;
                }
            }
        }
        // The shown text before the element is copied and the element skipped. Moving tag.end
        // makes the walk go on behind it; otherwise a hidden element nested inside would set
        // copied back and bring part of the cut text out again.
        out += html.mid(copied, tag.begin - copied);
        copied = end;
        tag.end = end;
    }
    out += html.mid(copied);
    return out;
}

namespace {

const QHash<QString, QChar>& namedEntities()
{
    // The entities HTML text commonly carries; any other name stays as written.
    static const QHash<QString, QChar> names = {
        {QStringLiteral("amp"), QLatin1Char('&')},     {QStringLiteral("lt"), QLatin1Char('<')},
        {QStringLiteral("gt"), QLatin1Char('>')},      {QStringLiteral("quot"), QLatin1Char('"')},
        {QStringLiteral("apos"), QLatin1Char('\'')},   {QStringLiteral("nbsp"), QChar(0x00A0)},
        {QStringLiteral("copy"), QChar(0x00A9)},       {QStringLiteral("reg"), QChar(0x00AE)},
        {QStringLiteral("trade"), QChar(0x2122)},      {QStringLiteral("hellip"), QChar(0x2026)},
        {QStringLiteral("mdash"), QChar(0x2014)},      {QStringLiteral("ndash"), QChar(0x2013)},
        {QStringLiteral("lsquo"), QChar(0x2018)},      {QStringLiteral("rsquo"), QChar(0x2019)},
        {QStringLiteral("ldquo"), QChar(0x201C)},      {QStringLiteral("rdquo"), QChar(0x201D)},
        {QStringLiteral("euro"), QChar(0x20AC)},       {QStringLiteral("pound"), QChar(0x00A3)},
        {QStringLiteral("yen"), QChar(0x00A5)},        {QStringLiteral("cent"), QChar(0x00A2)},
        {QStringLiteral("deg"), QChar(0x00B0)},        {QStringLiteral("middot"), QChar(0x00B7)},
        {QStringLiteral("laquo"), QChar(0x00AB)},      {QStringLiteral("raquo"), QChar(0x00BB)},
        {QStringLiteral("times"), QChar(0x00D7)},      {QStringLiteral("divide"), QChar(0x00F7)},
        {QStringLiteral("shy"), QChar(0x00AD)},        {QStringLiteral("zwnj"), QChar(0x200C)},
        {QStringLiteral("zwj"), QChar(0x200D)},        {QStringLiteral("lrm"), QChar(0x200E)},
        {QStringLiteral("rlm"), QChar(0x200F)}};
    return names;
}

} // namespace

QString decodeHtmlEntities(const QString& text)
{
    if (!text.contains(QLatin1Char('&')))
        return text;
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i)
    {
        const QChar c = text[i];
        if (c != QLatin1Char('&'))
        {
            out += c;
            continue;
        }
        // An entity is at most 32 characters up to its ';'.
        const qsizetype semicolon = text.indexOf(QLatin1Char(';'), i + 1);
        if (semicolon < 0 || semicolon - i > 32)
        {
            out += c;
            continue;
        }
        const QString name = text.mid(i + 1, semicolon - i - 1);
        bool done = false;
        if (name.startsWith(QLatin1Char('#')) && name.size() > 1)
        {
            bool ok = false;
            const bool hex = name.at(1) == QLatin1Char('x') || name.at(1) == QLatin1Char('X');
            // toUInt fails on missing digits, foreign characters and overflow, and the reference
            // then stays as written. Hexadecimal x41 and decimal 65 both give 'A'.
            const uint code = hex ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok, 10);
            // No NUL, surrogate halves or code points past Unicode: the
            // replacement character, as browsers show them.
            if (ok)
            {
                const bool valid = code != 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
                const char32_t cp = valid ? char32_t(code) : char32_t(0xFFFD);
                // Code points above U+FFFF become two QChars: 128512 gives the pair D83D and DE00.
                out += QString::fromUcs4(&cp, 1);
                done = true;
            }
        }
        else
        {
            // Names are matched with their case, so "AMP" is unknown here while "amp" is found.
            const auto found = namedEntities().constFind(name);
            if (found != namedEntities().constEnd())
            {
                out += *found;
                done = true;
            }
        }
        // A decoded reference is skipped up to its ';'. Otherwise only the '&' is copied and the
        // scan resumes right behind it, so a genuine reference before the same ';' is still
        // decoded.
        if (done)
            i = semicolon;
        else
            out += c;
    }
    return out;
}

// Expects plain text, not HTML: the '&' of an existing reference would be escaped a second time.
QString escapeHtmlText(const QString& text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text)
    {
        switch (c.unicode())
        {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

// One text node with the replacements: the keys are looked for in the text as
// a reader sees it (entities decoded), pair by pair in order, never inside what
// an earlier pair put in.
QString replaceInText(const QString& raw, const std::vector<std::pair<QString, QString>>& pairs)
{
    const bool encoded = raw.contains(QLatin1Char('&'));
    const QString text = encoded ? decodeHtmlEntities(raw) : raw;
    // A stretch of the node, either plain text still open to searching or HTML that a pair put in.
    // The flag keeps later pairs out of it and decides about escaping at the end.
    struct Piece
    {
        QString text;
        bool replaced;
    };
    std::vector<Piece> pieces{{text, false}};
    bool any = false;
    for (const auto& [key, replacement] : pairs)
    {
        // An empty key would match without moving forward, and the search loop below would never
        // end.
        if (key.isEmpty())
            continue;
        std::vector<Piece> next;
        for (Piece& piece : pieces)
        {
            if (piece.replaced || !piece.text.contains(key))
            {
                next.push_back(std::move(piece));
                continue;
            }
            any = true;
            qsizetype from = 0;
            // Cuts the piece at each match: the key "ab" in "xabyab" leaves x, replacement, y,
            // replacement. The search goes on behind a match, so matches do not overlap.
            for (qsizetype at = piece.text.indexOf(key); at >= 0; at = piece.text.indexOf(key, from))
            {
                if (at > from)
                    next.push_back({piece.text.mid(from, at - from), false});
                next.push_back({replacement, true});
                from = at + key.size();
            }
            if (from < piece.text.size())
                next.push_back({piece.text.mid(from), false});
        }
        pieces = std::move(next);
    }
    // Without a match the raw text goes back, so its references keep their spelling instead of
    // being decoded and escaped anew.
    if (!any)
        return raw;
    QString out;
    for (const Piece& piece : pieces)
        out += piece.replaced ? piece.text : escapeHtmlText(piece.text);
    return out;
}

} // namespace

QString replaceInTextNodes(const QString& html, const std::vector<std::pair<QString, QString>>& pairs)
{
    if (pairs.empty())
        return html;
    QString out;
    out.reserve(html.size());
    // The text from `from` to `to`, comments in it left as they are.
    const auto text = [&](qsizetype from, qsizetype to) {
        while (from < to)
        {
            const qsizetype comment = html.indexOf(QLatin1String("<!--"), from);
            if (comment < 0 || comment >= to)
                break;
            out += replaceInText(html.mid(from, comment - from), pairs);
            const qsizetype close = html.indexOf(QLatin1String("-->"), comment + 4);
            // A comment whose end lies outside the stretch is taken to run up to the stretch's
            // end.
            const qsizetype end = close < 0 || close + 3 > to ? to : close + 3;
            out += html.mid(comment, end - comment);
            from = end;
        }
        if (from < to)
            out += replaceInText(html.mid(from, to - from), pairs);
    };
    qsizetype copied = 0;
    for (Tag tag = nextTag(html, 0); tag.begin >= 0; tag = nextTag(html, tag.end))
    {
        text(copied, tag.begin);
        out += html.mid(tag.begin, tag.end - tag.begin);
        copied = tag.end;
    }
    // After the last tag: a tag that never ends is no text.
    qsizetype textEnd = html.size();
    // A '<' before a letter, '/' or '!' starts markup, and everything from there on is copied
    // unchanged. In "a < b" the space makes it ordinary text, and so is a '<' that is the very
    // last character.
    for (qsizetype at = html.indexOf(QLatin1Char('<'), copied); at >= 0 && at + 1 < html.size();
         at = html.indexOf(QLatin1Char('<'), at + 1))
    {
        const QChar next = html.at(at + 1);
        if (next.isLetter() || next == QLatin1Char('/') || next == QLatin1Char('!'))
        {
            textEnd = at;
            break;
        }
    }
    text(copied, textEnd);
    out += html.mid(textEnd);
    return out;
}
