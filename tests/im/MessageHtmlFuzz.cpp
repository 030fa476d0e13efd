// Message HTML from outside: whatever the bytes, reading them never fails,
// what is kept holds no element outside the list and reads the same when read
// again, and the history text and the emoticon pass take it too.
#include "velmar/Vemvox-QT/browser/HtmlElements.h"
#include "velmar/Vemvox-QT/im/MessageHtml.h"

#include <QRegularExpression>
#include <QString>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString html = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString kept = im::sanitizeMessageHtml(html);
    if (im::sanitizeMessageHtml(kept) != kept)
        std::abort();
    static const QRegularExpression tag(QStringLiteral("<(/?)([a-zA-Z0-9]+)"));
    for (auto it = tag.globalMatch(kept); it.hasNext();)
    {
        const QString name = it.next().captured(2);
        static const QStringList allowed = {QStringLiteral("div"), QStringLiteral("font"), QStringLiteral("b"),
                                            QStringLiteral("i"),   QStringLiteral("u"),    QStringLiteral("s"),
                                            QStringLiteral("a"),   QStringLiteral("br")};
        if (!allowed.contains(name))
            std::abort();
    }
    static const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
    for (auto it = href.globalMatch(kept); it.hasNext();)
    {
        const QString target = it.next().captured(1);
        if (!target.startsWith(QLatin1String("http://")) && !target.startsWith(QLatin1String("https://")) &&
            !target.startsWith(QLatin1String("mailto:")))
            std::abort();
    }
    (void)im::messagePlainText(html);
    static const std::vector<std::pair<QString, QString>> pairs = {{QStringLiteral(":)"), QStringLiteral("<img src=\"s\">")},
                                                                   {QStringLiteral("<3"), QStringLiteral("<img src=\"h\">")}};
    (void)replaceInTextNodes(kept, pairs);
    (void)replaceInTextNodes(html, pairs);
    return 0;
}
