/*
 * Turns the host setting into a lower-case list without duplicates and tests addresses against it.
 * isAllowedUrl checks the address form first and leaves the host to isAllowedHost.
 */
#include "velmar/Vemvox-QT/services/ServiceHosts.h"

#include <QRegularExpression>

namespace ServiceHosts {

QStringList parse(const QString& text)
{
    QStringList hosts;
    static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
    for (const QString& part : text.split(separators, Qt::SkipEmptyParts))
    {
        const QString host = part.toLower();
        if (!hosts.contains(host))
            hosts << host;
    }
    return hosts;
}

QString hostOf(const QString& url)
{
    return QUrl(url).host().toLower();
}

bool isAllowedHost(const QString& host, const QStringList& hosts)
{
    // Only the host is lowered here; list entries must already be lower-case, as parse returns
    // them.
    const QString h = host.toLower();
    if (h.isEmpty())
        return false;
    for (const QString& allowed : hosts)
    {
        // The dot takes part in the comparison, so ".example.com" does not match "badexample.com".
        if (allowed.startsWith(QLatin1Char('.')) ? h.endsWith(allowed) && h.size() > allowed.size() : h == allowed)
            return true;
    }
    return false;
}

bool isAllowedUrl(const QUrl& url, const QStringList& hosts)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() &&
           isAllowedHost(url.host(), hosts);
}

} // namespace ServiceHosts
