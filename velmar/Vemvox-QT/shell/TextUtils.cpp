/*
 * Converts text between plain, HTML, form-encoded, SIP and UTF-8 forms without keeping any state
 * between calls. Text for the conversation view is escaped by textToHtml before linkifyText adds
 * the anchors; the other way round, the anchors themselves would be escaped. linkifyText lets
 * findNextLink search a lower-cased copy and uses the positions to cut the text itself, so both
 * strings must keep the same length and be shortened together.
 */
#include "velmar/Vemvox-QT/shell/TextUtils.h"

#include <array>

QString textToHtml(const QString& text)
{
    QString out;
    out.reserve(text.size() + text.size() / 4);
    // Holds the last input character, not the last output. It starts as the null character, so a
    // leading blank stays plain; three blanks in a row give one blank and two "&nbsp;".
    QChar previous;
    for (const QChar c : text)
    {
        switch (c.unicode())
        {
        case '\n':
            out += QLatin1String("\n<br>");
            break;
        case ' ':
            out += previous == QLatin1Char(' ') ? QLatin1String("&nbsp;") : QLatin1String(" ");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#39;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '&':
            out += QLatin1String("&amp;");
            break;
        default:
            out += c;
        }
        previous = c;
    }
    return out;
}

QString htmlToText(const QString& html)
{
    QString out = html;
    out.replace(QLatin1String("&lt;"), QLatin1String("<"));
    out.replace(QLatin1String("&gt;"), QLatin1String(">"));
    out.replace(QLatin1String("&#39;"), QLatin1String("'"));
    out.replace(QLatin1String("&quot;"), QLatin1String("\""));
    out.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    // Last, so that an escaped entity ("&amp;lt;") comes back as its own text.
    out.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return out;
}

QByteArray urlEncode(const QByteArray& bytes)
{
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes)
    {
        // char may be signed: without the cast a byte from 0x80 up would be negative and index
        // outside hex. 0xe9 gives hex[14] and hex[9], so "%e9".
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '*' || b == '-' || b == '_')
            out += ch;
        else if (b == ' ')
            out += '+';
        else
        {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0f];
        }
    }
    return out;
}

namespace {

bool isLinkBreak(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\n') || c == QLatin1Char('\t');
}

// Lower case one code unit at a time. QString::toLower may change the length
// ("\u0130" becomes two characters), and the positions found in the copy are
// used on the text itself.
QString lowerSameLength(const QString& text)
{
    QString lower = text;
    // Surrogate halves have no lower case of their own and pass through unchanged.
    for (QChar& c : lower)
        c = c.toLower();
    return lower;
}

} // namespace

void findNextLink(const QString& lower, int& start, int& end)
{
    static const std::array<QLatin1String, 4> starts = {
        QLatin1String("mailto:"), QLatin1String("www."), QLatin1String("http:/"),
        QLatin1String("https:/")};
    start = -1;
    for (const QLatin1String& s : starts)
    {
        // The first occurrence that begins a word counts; one glued to the word
        // before it ("xhttp://") is passed over and the search goes on.
        int pos = lower.indexOf(s);
        // Ends on -1 (no more matches) as well as on 0, where no character stands in front to be
        // tested.
        while (pos > 0 && !isLinkBreak(lower.at(pos - 1)))
            pos = lower.indexOf(s, pos + 1);
        // Nothing can come before position 0, so the remaining patterns need no search.
        if (pos == 0)
        {
            start = 0;
            break;
        }
        if (pos > 0 && (start < 0 || pos < start))
            start = pos;
    }
    end = -1;
    if (start < 0)
        return;
    for (int i = start + 1; i < lower.size(); ++i)
    {
        if (isLinkBreak(lower.at(i)))
        {
            end = i;
            break;
        }
    }
}

QString linkifyText(const QString& html)
{
    QString result;
    QString text = html;
    QString lower = lowerSameLength(text);
    int start = 0, end = 0;
    findNextLink(lower, start, end);
    // Each round moves the text before the link and the anchor to result, then cuts both strings
    // at end. The break character stays at the front of the rest, so a link right after it still
    // follows a break.
    while (start >= 0)
    {
        bool last = false;
        if (end < 0)
        {
            // findNextLink gives -1 for a link that runs to the end; the length makes the cuts
            // below work, and nothing is left to search afterwards.
            end = lower.size();
            last = true;
        }
        result += text.left(start);
        QString piece = text.mid(start, end - start);
        // Only piece grows, so the positions in text stay valid. The prefix shows in the visible
        // label as well as in the target.
        if (piece.startsWith(QLatin1String("www."), Qt::CaseInsensitive))
            piece.prepend(QLatin1String("http://"));
        QString target = piece;
        // Escaped input has no quote here; raw input must not leave the attribute.
        target.replace(QLatin1Char('"'), QLatin1String("&quot;"));
        result += QLatin1String("<a href=\"") + target + QLatin1String("\" target=\"_new\">") +
                  piece + QLatin1String("</a>");
        text.remove(0, end);
        if (last)
            break;
        lower.remove(0, end);
        findNextLink(lower, start, end);
    }
    result += text;
    return result;
}

bool decodeSipAddress(const QString& text, QString& result)
{
    if (!text.startsWith(QLatin1String("sip:"), Qt::CaseInsensitive))
        return false;
    QString rest = text.mid(4);
    // "sip:ann_AT_home@gw" leaves "ann_AT_home@gw" with a = 3 and b = 11; cutting at b and
    // replacing the marker gives "ann@home".
    const int a = rest.lastIndexOf(QLatin1String("_AT_"));
    if (a < 0)
        return false;
    const int b = rest.lastIndexOf(QLatin1Char('@'));
    // The last '@' must come after the marker with at least one character between them, or the
    // domain would be empty.
    if (b < 0 || b <= a + 4)
        return false;
    rest.truncate(b);
    // Another '@' in the remaining part would give an address with two of them.
    if (rest.contains(QLatin1Char('@')))
        return false;
    rest.replace(a, 4, QLatin1Char('@'));
    result = rest;
    return true;
}

QString fromOemString(const QByteArray& bytes)
{
    return QString::fromLocal8Bit(bytes);
}

QString toQString(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

bool splitUtf8(const QString& text, const QString& separator, std::string& head,
               std::string& tail)
{
    // An empty separator matches at 0: the head is then empty, the tail is the whole text and the
    // result is true.
    const int pos = text.indexOf(separator, 0, Qt::CaseInsensitive);
    if (pos < 0)
    {
        head = text.toUtf8().toStdString();
        tail.clear();
        return false;
    }
    head = text.left(pos).toUtf8().toStdString();
    tail = text.mid(pos + separator.size()).toUtf8().toStdString();
    return true;
}

bool equalsText(const QString& a, const QString& b)
{
    // The same object needs no comparison, and different lengths settle the answer before any
    // characters are read. A null and an empty string are equal.
    return &a == &b || (a.size() == b.size() && a.compare(b, Qt::CaseSensitive) == 0);
}

bool equalsTextNoCase(const QString& a, const QString& b)
{
    return &a == &b || (a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0);
}
