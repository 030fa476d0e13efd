#include "velmar/Vemvox-QT/browser/HtmlElements.h"

#include <QSet>

namespace {

struct Tag
{
    qsizetype begin = -1; // '<'
    qsizetype end = -1;   // after '>'
    QString name;         // lower case
    QString id;
    bool closing = false;
    bool selfClosing = false;
};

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
    Tag tag;
    qsizetype at = from;
    const qsizetype n = html.size();
    while ((at = html.indexOf(QLatin1Char('<'), at)) >= 0)
    {
        if (html.mid(at, 4) == QLatin1String("<!--"))
        {
            const qsizetype close = html.indexOf(QLatin1String("-->"), at + 4);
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
        if (i == nameStart)
        {
            ++at; // "<" that starts no tag
            continue;
        }
        tag.name = html.mid(nameStart, i - nameStart).toLower();
        tag.closing = closing;
        // Attributes up to '>', honouring quotes.
        QChar quote;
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
                        attribute.clear();
                        i = e - 1;
                        continue;
                    }
                    i = j - 1;
                    continue;
                }
                i = j - 1;
            }
        }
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
    for (Tag tag = nextTag(html, 0); tag.begin >= 0; tag = nextTag(html, tag.end))
        if (!tag.closing && !tag.id.isEmpty())
            ids << tag.id;
    return ids;
}

QString htmlWithDisplay(const QString& html, const QMap<QString, QString>& displayById)
{
    QString out;
    qsizetype copied = 0;
    for (Tag tag = nextTag(html, 0); tag.begin >= 0; tag = nextTag(html, tag.end))
    {
        if (tag.closing || tag.id.isEmpty() ||
            displayById.value(tag.id).compare(QLatin1String("none"), Qt::CaseInsensitive) != 0)
            continue;
        qsizetype end = tag.end;
        if (!tag.selfClosing && !isVoid(tag.name))
        {
            // To the matching end tag (the end of the text when it has none).
            int depth = 1;
            end = html.size();
            for (Tag inner = nextTag(html, tag.end); inner.begin >= 0; inner = nextTag(html, inner.end))
            {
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
        out += html.mid(copied, tag.begin - copied);
        copied = end;
        tag.end = end;
    }
    out += html.mid(copied);
    return out;
}
