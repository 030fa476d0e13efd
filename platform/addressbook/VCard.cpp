/*
 * Turns vCard text into pairs of e-mail address and display name. readVCardFile() checks the size,
 * readVCards() settles the text encoding, and readLines() joins the physical lines from LineReader
 * into logical ones. parse() splits each of the wanted lines into name, parameters and value, and
 * CardBuilder collects them until the card ends, then emits one contact per distinct address.
 * Damaged input is mostly tolerated: a card cut short still yields what it had.
 */
#include "platform/addressbook/VCard.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSet>
#include <QStringDecoder>
#include <QTextCodec>

#include <optional>

namespace vx::addressbook {

namespace {

// A logical line longer than this is cut: no address or name comes near it.
constexpr qsizetype kMaxKeptLine = 64 * 1024;
// Physical lines are read in blocks; one longer than this is cut as well.
constexpr qsizetype kMaxPhysicalLine = 1024 * 1024;

// Splits a device into physical lines (LF, CRLF or a lone CR), each at most
// kMaxPhysicalLine bytes: the rest of an overlong line is dropped.
class LineReader
{
public:
    explicit LineReader(QIODevice& in) : mIn(in) {}

    // An empty line is a valid result, so the end of input is told apart by nullopt. A last line
    // without a line break is still delivered.
    std::optional<QByteArray> next()
    {
        QByteArray line;
        bool overlong = false;
        for (;;)
        {
            if (mPos >= mBlock.size())
            {
                if (!fill())
                {
                    if (line.isEmpty() && !mPendingLine)
                        return std::nullopt;
                    mPendingLine = false;
                    return line;
                }
            }
            mPendingLine = true;
            const char* data = mBlock.constData();
            qsizetype i = mPos;
            while (i < mBlock.size() && data[i] != '\n' && data[i] != '\r')
                ++i;
            if (!overlong)
            {
                // With 1048000 bytes held and a run of 1000 more, room is 576: that much is taken
                // and overlong drops the rest up to the next break.
                const qsizetype room = kMaxPhysicalLine - line.size();
                const qsizetype take = std::min(room, i - mPos);
                line.append(data + mPos, take);
                overlong = take < i - mPos;
            }
            // The block ended inside the line; the next round fetches another block and goes on
            // appending.
            if (i == mBlock.size())
            {
                mPos = i;
                continue;
            }
            // A line break: CR LF counts once.
            const bool cr = data[i] == '\r';
            // If CR is the last byte of the block, a following LF cannot be seen yet. mSkipLf
            // makes fill() drop it, or it would count as an extra empty line.
            mPos = i + 1;
            if (cr && mPos < mBlock.size())
                mPos += data[mPos] == '\n' ? 1 : 0;
            else if (cr)
                mSkipLf = true;
            mPendingLine = false;
            return line;
        }
    }

private:
    bool fill()
    {
        mBlock = mIn.read(64 * 1024);
        mPos = 0;
        // An empty read, whether at the end or after an error, finishes the input.
        if (mBlock.isEmpty())
            return false;
        if (mSkipLf && mBlock.at(0) == '\n')
            mPos = 1;
        mSkipLf = false;
        return true;
    }

    QIODevice& mIn;
    QByteArray mBlock;
    qsizetype mPos = 0;
    bool mSkipLf = false;
    bool mPendingLine = false;
};

struct Property
{
    QByteArray name;                // upper case, group removed
    QList<QByteArray> params;       // as written, upper case
    QByteArray value;               // raw
};

// "ITEM1.EMAIL" becomes "EMAIL"; the group prefix only ties related properties together.
QByteArray stripGroup(const QByteArray& name)
{
    const qsizetype dot = name.lastIndexOf('.');
    return dot < 0 ? name : name.mid(dot + 1);
}

// The property's name from the start of a logical line.
QByteArray propertyName(const QByteArray& line)
{
    qsizetype end = 0;
    while (end < line.size() && line.at(end) != ';' && line.at(end) != ':')
        ++end;
    return stripGroup(line.left(end).trimmed().toUpper());
}

// Other properties, such as embedded photos, are never collected. A name that process() or
// CardBuilder::add() handles must be in this set, or it will not reach them. AGENT is there only
// to recognise nested cards.
bool wanted(const QByteArray& name)
{
    static const QSet<QByteArray> names = {"BEGIN", "END", "FN", "N", "EMAIL", "ORG", "NICKNAME", "AGENT"};
    return names.contains(name);
}

// Returns nullopt for a line without such a colon. N;X="a:b":Doe gives the name N, the parameter
// X="A:B" and the value Doe.
std::optional<Property> parse(const QByteArray& line)
{
    // The value starts after the first colon outside a quoted parameter value.
    bool quoted = false;
    qsizetype colon = -1;
    for (qsizetype i = 0; i < line.size(); ++i)
    {
        const char c = line.at(i);
        if (c == '"')
            quoted = !quoted;
        else if (c == ':' && !quoted)
        {
            colon = i;
            break;
        }
    }
    if (colon < 0)
        return std::nullopt;
    Property p;
    const QByteArray head = line.left(colon);
    p.value = line.mid(colon + 1);
    QList<QByteArray> parts;
    QByteArray part;
    quoted = false;
    // Splits at semicolons outside quotes. The quotes stay in the parameters; hasParam() and
    // paramValue() remove them.
    for (char c : head)
    {
        if (c == '"')
            quoted = !quoted;
        if (c == ';' && !quoted)
        {
            parts.append(part);
            part.clear();
        }
        else
            part.append(c);
    }
    // Added even when empty, so takeFirst() has an element to take.
    parts.append(part);
    p.name = stripGroup(parts.takeFirst().trimmed().toUpper());
    for (const QByteArray& param : parts)
        p.params.append(param.trimmed().toUpper());
    return p;
}

// Parameters were upper-cased by parse(), so key and value must be given in upper case. Comma
// lists are searched item by item: TYPE=HOME,PREF matches TYPE with PREF.
bool hasParam(const Property& p, const QByteArray& key, const QByteArray& value)
{
    for (const QByteArray& param : p.params)
    {
        if (param == value)
            return true; // 2.1 writes bare values ("QUOTED-PRINTABLE")
        const qsizetype eq = param.indexOf('=');
        if (eq > 0 && param.left(eq).trimmed() == key)
            for (QByteArray v : param.mid(eq + 1).split(','))
            {
                v = v.trimmed();
                if (v.startsWith('"') && v.endsWith('"') && v.size() >= 2)
                    v = v.mid(1, v.size() - 2);
                if (v == value)
                    return true;
            }
    }
    return false;
}

// The first parameter with this key, without its quotes; empty when there is none.
QByteArray paramValue(const Property& p, const QByteArray& key)
{
    for (const QByteArray& param : p.params)
    {
        const qsizetype eq = param.indexOf('=');
        if (eq > 0 && param.left(eq).trimmed() == key)
        {
            QByteArray v = param.mid(eq + 1).trimmed();
            if (v.startsWith('"') && v.endsWith('"') && v.size() >= 2)
                v = v.mid(1, v.size() - 2);
            return v;
        }
    }
    return QByteArray();
}

bool isQuotedPrintable(const Property& p)
{
    return hasParam(p, "ENCODING", "QUOTED-PRINTABLE");
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// "=C3=A9" becomes the two bytes C3 and A9, still to be decoded as text. An "=" without two hex
// digits after it is kept as written, so damaged input loses nothing.
QByteArray decodeQuotedPrintable(const QByteArray& in)
{
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i)
    {
        const char c = in.at(i);
        if (c == '=' && i + 2 < in.size())
        {
            const int hi = hexValue(in.at(i + 1));
            const int lo = hexValue(in.at(i + 2));
            if (hi >= 0 && lo >= 0)
            {
                out.append(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.append(c);
    }
    return out;
}

// The transfer encoding is undone first, because the character set describes the bytes beneath it.
// An unknown charset name falls through to the UTF-8 attempt.
QString decodeText(const Property& p, QByteArray bytes)
{
    if (isQuotedPrintable(p))
        bytes = decodeQuotedPrintable(bytes);
    else if (hasParam(p, "ENCODING", "B") || hasParam(p, "ENCODING", "BASE64"))
        bytes = QByteArray::fromBase64(bytes);
    const QByteArray charset = paramValue(p, "CHARSET");
    if (!charset.isEmpty() && charset != "UTF-8")
        if (QTextCodec* codec = QTextCodec::codecForName(charset))
            return codec->toUnicode(bytes);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    // 2.1 cards without a charset are in the exporter's 8-bit code page, most
    // often Windows-1252.
    if (QTextCodec* codec = QTextCodec::codecForName("windows-1252"))
        return codec->toUnicode(bytes);
    return QString::fromLatin1(bytes);
}

// The components of a structured text value (3.0 and 4.0 escapes undone),
// split at unescaped `separator`s.
QStringList splitEscaped(const QString& value, QChar separator)
{
    QStringList parts;
    QString part;
    for (qsizetype i = 0; i < value.size(); ++i)
    {
        const QChar c = value.at(i);
        // With ';' as separator, "Doe\; Co;Ann" gives "Doe; Co" and "Ann". An escaped line break
        // becomes a blank, and a lone backslash at the very end is kept.
        if (c == QLatin1Char('\\') && i + 1 < value.size())
        {
            const QChar n = value.at(++i);
            if (n == QLatin1Char('n') || n == QLatin1Char('N'))
                part.append(QLatin1Char(' '));
            else
                part.append(n);
        }
        else if (c == separator)
        {
            parts.append(part);
            part.clear();
        }
        else
            part.append(c);
    }
    // The last part is added even when empty, so the result has at least one element.
    parts.append(part);
    return parts;
}

// Control characters (line breaks of a note pasted into a name, NULs) become
// blanks; a name is one line of text.
QString oneLine(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        out.append(c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
                           c == QChar::ParagraphSeparator
                       ? QLatin1Char(' ')
                       : c);
    // Also trims the ends and shrinks runs of blanks to one.
    return out.simplified();
}

// Holds the state of one card. A repeated name property overwrites the earlier one, while
// addresses accumulate.
class CardBuilder
{
public:
    void add(const Property& p)
    {
        const QString text = decodeText(p, p.value);
        // The null separator is there to undo the escapes only; joining the parts gives back the
        // whole text.
        if (p.name == "FN")
            mFn = oneLine(splitEscaped(text, QChar()).join(QString()));
        else if (p.name == "N")
        {
            // Family; Given; Additional; Prefix; Suffix.
            const QStringList n = splitEscaped(text, QLatin1Char(';'));
            QStringList shown;
            // Given, additional, then family name: "Doe;Ann;M.;;" is shown as "Ann M. Doe". Prefix
            // and suffix are left out.
            for (int i : {1, 2, 0})
                if (i < n.size() && !n.at(i).trimmed().isEmpty())
                    shown.append(n.at(i).trimmed());
            mN = oneLine(shown.join(QLatin1Char(' ')));
        }
        else if (p.name == "NICKNAME")
            mNick = oneLine(splitEscaped(text, QLatin1Char(',')).value(0));
        else if (p.name == "ORG")
            mOrg = oneLine(splitEscaped(text, QLatin1Char(';')).value(0));
        else if (p.name == "EMAIL")
        {
            QString address = oneLine(splitEscaped(text, QChar()).join(QString()));
            if (address.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive))
                address = address.mid(7).trimmed();
            // A blank inside rules the text out as an address; its form is not checked further.
            if (!address.isEmpty() && !address.contains(QLatin1Char(' ')))
                mEmails.append(address);
        }
    }

    // The name is chosen here, not in add(), because properties may come in any order. FN is
    // preferred, then N, the nickname and the organisation; with none of them the name stays
    // empty. Addresses that differ only in case count once, in their first spelling, and the
    // builder is then reset for the next card.
    void finish(std::vector<Contact>& out)
    {
        QString name = !mFn.isEmpty() ? mFn : !mN.isEmpty() ? mN : !mNick.isEmpty() ? mNick : mOrg;
        QSet<QString> seen;
        for (const QString& e : mEmails)
            if (!seen.contains(e.toLower()))
            {
                seen.insert(e.toLower());
                out.push_back(Contact{e, name});
            }
        *this = CardBuilder();
    }

private:
    QString mFn, mN, mNick, mOrg;
    QStringList mEmails;
};

// Returns whether a card was begun at all, even if it held no address; without one, out is left
// untouched.
bool readLines(QIODevice& in, std::vector<Contact>& out, ReadStats& stats)
{
    LineReader reader(in);
    QByteArray logical;
    QByteArray logicalName;
    bool keep = false;
    bool logicalQp = false;
    bool haveLogical = false;
    int depth = 0;           // 1 inside a card, more inside an agent's card
    bool agentWaiting = false; // a 2.1 AGENT property whose card follows
    bool foundCard = false;
    CardBuilder card;

    const auto process = [&](const QByteArray& line) {
        std::optional<Property> p = parse(line);
        if (!p)
            return;
        if (p->name == "BEGIN" && p->value.trimmed().toUpper() == "VCARD")
        {
            foundCard = true;
            if (depth == 0)
            {
                depth = 1;
                ++stats.cards;
            }
            else if (agentWaiting)
                ++depth;
            else
            {
                // The previous card was cut short; keep what it had.
                card.finish(out);
                ++stats.unfinished;
                ++stats.cards;
                depth = 1;
            }
            agentWaiting = false;
            return;
        }
        // An AGENT with a value of its own has no card following it. Any other property that gets
        // here clears the flag, so a later BEGIN is taken as a new card.
        agentWaiting = p->name == "AGENT" && p->value.trimmed().isEmpty();
        if (p->name == "END" && p->value.trimmed().toUpper() == "VCARD")
        {
            // Only the outer END emits contacts. An END outside any card is ignored.
            if (depth == 1)
                card.finish(out);
            if (depth > 0)
                --depth;
            return;
        }
        // Properties of a nested card are skipped, or the agent's addresses would appear under the
        // outer contact's name.
        if (depth == 1)
            card.add(*p);
    };

    // A logical line is complete only when the next one starts, so it is processed then, and once
    // more after the last line.
    const auto flush = [&] {
        if (haveLogical && keep)
            process(logical);
        logical.clear();
        haveLogical = false;
        keep = false;
    };

    while (std::optional<QByteArray> physical = reader.next())
    {
        const QByteArray& line = *physical;
        // Folded lines begin with a blank or tab. haveLogical is set for unwanted properties too,
        // so their folded lines are swallowed instead of being taken for new properties.
        const bool continuation = haveLogical && !line.isEmpty() && (line.at(0) == ' ' || line.at(0) == '\t');
        // A quoted-printable value of a 2.1 card goes on after a soft break ("=").
        const bool softBreak = haveLogical && keep && logicalQp && logical.endsWith('=');
        if (continuation || softBreak)
        {
            if (keep && logical.size() < kMaxKeptLine)
            {
                // A soft break loses its "=" and takes the next line whole: "Do=" and "e" give
                // "Doe". A folded line loses its first character instead: "An" and " n" give
                // "Ann". Both appends stop at kMaxKeptLine.
                if (softBreak && !continuation)
                {
                    logical.chop(1);
                    logical.append(line.left(kMaxKeptLine - logical.size()));
                }
                else
                    logical.append(line.mid(1, kMaxKeptLine - logical.size()));
            }
            continue;
        }
        flush();
        // The flush above has closed the logical line, so nothing after a blank line can continue
        // it.
        if (line.trimmed().isEmpty())
            continue;
        logicalName = propertyName(line);
        keep = wanted(logicalName);
        const qsizetype colon = line.indexOf(':');
        // Only the part before the colon is searched, so a value that mentions the encoding does
        // not switch it on.
        logicalQp = line.left(colon < 0 ? line.size() : colon).toUpper().contains("QUOTED-PRINTABLE");
        haveLogical = true;
        if (keep)
            logical = line.left(kMaxKeptLine);
    }
    flush();
    // The input ended inside a card. It counts as one unfinished card however deep the nesting
    // was.
    if (depth > 0)
    {
        card.finish(out);
        ++stats.unfinished;
    }
    return foundCard;
}

} // namespace

bool readVCards(QIODevice& in, std::vector<Contact>& out, ReadStats* stats)
{
    // Stands in when the caller wants no counts. Counts are added to the given stats, not reset.
    ReadStats local;
    ReadStats& s = stats ? *stats : local;
    // UTF-16 and UTF-32 text (some exporters on other systems write it) is
    // turned into UTF-8 first; lines can only be split in an 8-bit form.
    const QByteArray head = in.peek(4);
    std::optional<QStringConverter::Encoding> wide;
    // The UTF-32 marks are tested first, because the little-endian one begins with the UTF-16 mark
    // FF FE. Their lengths are given because a zero byte would end a plain string.
    if (head.startsWith(QByteArray("\xFF\xFE\x00\x00", 4)) || head.startsWith(QByteArray("\x00\x00\xFE\xFF", 4)))
        wide = head.startsWith("\xFF\xFE") ? QStringConverter::Utf32LE : QStringConverter::Utf32BE;
    else if (head.startsWith("\xFF\xFE"))
        wide = QStringConverter::Utf16LE;
    else if (head.startsWith("\xFE\xFF"))
        wide = QStringConverter::Utf16BE;
    if (wide)
    {
        const QByteArray all = in.read(kMaxVCardFileBytes);
        QStringDecoder decoder(*wide);
        // Must outlive the buffer, which reads from it by pointer.
        QByteArray utf8 = QString(decoder.decode(all)).toUtf8();
        QBuffer buffer(&utf8);
        buffer.open(QIODevice::ReadOnly);
        return readLines(buffer, out, s);
    }
    // Left in place, the mark would stick to the first BEGIN and hide that card.
    if (head.startsWith("\xEF\xBB\xBF"))
        in.read(3);
    return readLines(in, out, s);
}

bool readVCardFile(const QString& path, std::vector<Contact>& out, ReadStats* stats)
{
    QFile file(path);
    // Larger files are refused as a whole, not read in part.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxVCardFileBytes)
        return false;
    return readVCards(file, out, stats);
}

} // namespace vx::addressbook
