/*
 * Wraps file, directory, desktop launch, XML, MD5 and host lookup calls in free functions that
 * report failure through their return values, except replaceFile, which stays silent. A text to
 * open goes through shellOpen, which decides between a local file and a URL; one marked Outside
 * must first pass isSafeExternalLink. The only shared state is gOsVersionFlag: detectOsVersion
 * fills it and osVersionFlag reads it, so the answer is 0 until detection has run.
 */
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include "platform/desktop/Desktop.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QProcess>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

void replaceFile(const QString& target, const QString& source, bool removeExisting)
{
    const QByteArray to = QFile::encodeName(target);
    const QByteArray from = QFile::encodeName(source);
    struct stat st{};
    // lstat does not follow links, so even a dangling symbolic link at the target counts as
    // existing.
    if (!removeExisting && ::lstat(to.constData(), &st) == 0)
        return;
    // rename() replaces an existing target atomically, so the target is never
    // missing in between; when it fails (say, a non-empty directory) nothing moves.
    ::rename(from.constData(), to.constData());
}

bool makeDirectory(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    // An existing directory makes mkdir fail too, which is why ensureDirectory tests for one
    // first.
    return ::mkdir(p.constData(), 0700) == 0;
}

bool ensureDirectory(const QString& path)
{
    return QFileInfo(path).isDir() || makeDirectory(path);
}

bool isSafeExternalLink(const QString& target)
{
    const QUrl url(target.trimmed(), QUrl::StrictMode);
    if (!url.isValid())
        return false;
    // Only the schemes tested below pass; a text without a scheme, such as a plain path, ends at
    // the final false.
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return false;
}

bool shellOpen(const QString& target, LinkOrigin origin)
{
    if (target.isEmpty())
        return false;
    if (origin == LinkOrigin::Outside)
    {
        if (!isSafeExternalLink(target))
            return false;
        // Trimmed and parsed exactly as in isSafeExternalLink, so the URL opened is the one that
        // was checked.
        return vx::platform::openUrl(QUrl(target.trimmed(), QUrl::StrictMode));
    }
    // A relative name counts as a file only if it exists; a leading slash is enough for an
    // absolute one.
    if (QFileInfo::exists(target) || target.startsWith(QLatin1Char('/')))
        return vx::platform::openUrl(QUrl::fromLocalFile(target));
    return vx::platform::openUrl(QUrl(target));
}

bool shellOpenWith(const QString& file, const QStringList& arguments, QWidget* /*owner*/)
{
    const QFileInfo info(file);
    if (!info.exists())
        return false;
    // Directories usually carry the execute bit as well, hence isFile. The absolute path keeps a
    // bare name from being searched for in PATH.
    if (info.isFile() && info.isExecutable())
        return QProcess::startDetached(info.absoluteFilePath(), arguments);
    // A document: the desktop starts its associated program, or asks the user
    // which one to use when there is none.
    return vx::platform::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
}

bool loadXmlFile(const QString& path, QDomDocument& document)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return false;
    const bool ok = static_cast<bool>(document.setContent(&file));
    file.close();
    return ok;
}

bool fileMatchesMd5(const QString& path, const QString& expected)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file))
        return false;
    const QString digest = QString::fromLatin1(hash.result().toHex());
    return digest.compare(expected.trimmed(), Qt::CaseInsensitive) == 0;
}

QHostAddress resolveHostAddress(const QString& host, int* error)
{
    QHostAddress literal;
    if (host.trimmed().isEmpty())
    {
        if (error)
            *error = QHostInfo::HostNotFound;
        return QHostAddress();
    }
    if (literal.setAddress(host))
    {
        if (literal.protocol() == QAbstractSocket::IPv4Protocol)
            return literal;
        if (error)
            *error = QHostInfo::HostNotFound;
        return QHostAddress();
    }
    // Blocks the calling thread until the lookup ends.
    const QHostInfo info = QHostInfo::fromName(host);
    for (const QHostAddress& address : info.addresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address;
    // A host with only IPv6 addresses resolves without an error, so HostNotFound is put in to let
    // the caller see the failure.
    if (error)
        *error = info.error() == QHostInfo::NoError ? QHostInfo::HostNotFound : info.error();
    return QHostAddress();
}

namespace {
int gOsVersionFlag = 0;
}

void detectOsVersion()
{
    gOsVersionFlag = vx::platform::osVersionFlag();
}

int osVersionFlag()
{
    return gOsVersionFlag;
}
