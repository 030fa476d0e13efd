#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// Which web hosts the program fetches the brand package and the balance from.
// Such requests carry the user's password or fill the window with outside
// pictures and links, so they go only over HTTPS (certificates checked by the
// download manager) and only to hosts the installation names.
namespace ServiceHosts {

// Host names from a setting: separated by blanks, commas or semicolons,
// compared without case. A name starting with "." also allows every host below
// that domain (".example.com" allows "www.example.com", not "example.com").
QStringList parse(const QString& text);
// The host of a web address ("https://www.example.com/x" gives "www.example.com").
QString hostOf(const QString& url);
bool isAllowedHost(const QString& host, const QStringList& hosts);
// An https address with a host in the list and no user name or password in it.
bool isAllowedUrl(const QUrl& url, const QStringList& hosts);

} // namespace ServiceHosts
