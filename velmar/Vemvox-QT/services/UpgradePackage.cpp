/*
 * Names, checks and hands over a downloaded package, and words the progress of its download.
 * verify compares the file's MD5 with the expected text, then checks the signature over its
 * SHA-256, and gives the first obstacle it meets as its result. startUpdater does not call verify
 * itself, so the caller must have obtained Check::Genuine before. The functions keep no state
 * between calls; the time estimate is passed in and returned.
 */
#include "velmar/Vemvox-QT/services/UpgradePackage.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/plugins/PluginSignature.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace UpgradePackage {

QString packageFileName(const QString& url)
{
    const QString name = QUrl(url).fileName();
    // The first character may be neither "." nor "-", so the name is no hidden file and cannot
    // look like an option. The whole name has at most 128 characters.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.+~-]{0,127}$"));
    return plain.match(name).hasMatch() ? name : QStringLiteral("vemvox-update.deb");
}

QString signatureUrl(const QString& packageUrl)
{
    QUrl url(packageUrl);
    // Added to the path, not to the whole text, so a query stays behind it: "/a.deb?x=1" becomes
    // "/a.deb.sig?x=1".
    url.setPath(url.path() + QStringLiteral(".sig"));
    return url.toString();
}

namespace {

QByteArray hashOfFile(const QString& path, QCryptographicHash::Algorithm algorithm)
{
    QFile file(path);
    // A file above 1 GiB gives the same empty result as one that cannot be opened.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPackageSize)
        return {};
    QCryptographicHash hash(algorithm);
    return hash.addData(&file) ? hash.result() : QByteArray();
}

} // namespace

QByteArray sha256OfFile(const QString& path)
{
    return hashOfFile(path, QCryptographicHash::Sha256);
}

QByteArray md5HexOfFile(const QString& path)
{
    // The hex form of an empty hash is empty too, so callers can still recognise a failure.
    return hashOfFile(path, QCryptographicHash::Md5).toHex();
}

Check verify(const QString& packagePath, const QString& expectedMd5, const QByteArray& signatureFileData,
             const QByteArray& publicKey)
{
    if (expectedMd5.trimmed().isEmpty())
        return Check::NoChecksum;
    const QByteArray md5 = md5HexOfFile(packagePath);
    if (md5.isEmpty())
        return Check::Unreadable;
    // toHex writes lower-case digits, so the expected text is trimmed and lowered before the
    // comparison.
    if (md5 != expectedMd5.trimmed().toLower().toLatin1())
        return Check::ChecksumMismatch;
    if (publicKey.size() != PluginSignature::kKeySize)
        return Check::NoKey;
    const QByteArray signature = PluginSignature::parseSignature(signatureFileData);
    if (signature.isEmpty())
        return Check::NoSignature;
    // The signed message is the raw digest, not its hex form and not the package itself.
    const QByteArray digest = sha256OfFile(packagePath);
    if (digest.isEmpty())
        return Check::Unreadable;
    return PluginSignature::verify(digest, signature, publicKey) ? Check::Genuine : Check::BadSignature;
}

const char* checkName(Check check)
{
    switch (check)
    {
    case Check::Genuine:
        return "genuine";
    case Check::Unreadable:
        return "unreadable";
    case Check::NoChecksum:
        return "no checksum in the version file";
    case Check::ChecksumMismatch:
        return "MD5 does not match";
    case Check::NoKey:
        return "no upgrade key set";
    case Check::NoSignature:
        return "no signature";
    case Check::BadSignature:
        return "signature does not verify";
    }
    // Reached only by a value outside the enum, as each enumerator returns above.
    return "?";
}

QStringList updaterCommand(const QString& setting)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // A blank setting means the default, which splits into four parts: "pkexec", "apt-get",
    // "install" and "--yes".
    const QString text = setting.trimmed().isEmpty() ? QString::fromLatin1(kDefaultUpdaterCommand) : setting;
    return text.split(blanks, Qt::SkipEmptyParts);
}

bool startUpdater(const QStringList& command, const QString& packagePath, qint64* pid)
{
    if (command.isEmpty())
        return false;
    QStringList arguments = command.mid(1);
    // Added after the splitting, so a path with blanks stays one argument.
    arguments << packagePath;
    qint64 started = 0;
    // The updater runs on independently of this program. True means that it started, not that the
    // package was installed.
    const bool ok = QProcess::startDetached(command.first(), arguments, QString(), &started);
    if (ok)
        InfoLog(<< "Updater started (" << started << "): " << command.join(QLatin1Char(' ')).toStdString() << " "
                << packagePath.toStdString());
    else
        WarningLog(<< "Updater could not be started: " << command.first().toStdString());
    if (pid)
        *pid = ok ? started : 0;
    return ok;
}

int nextEstimate(int held, qint64 startSeconds, qint64 nowSeconds, qint64 done, qint64 total)
{
    // These tests keep both divisions below from dividing by zero, and a total smaller than the
    // bytes done allows no estimate.
    if (nowSeconds <= startSeconds || done <= 0 || total < done)
        return held;
    const double rate = static_cast<double>(done) / static_cast<double>(nowSeconds - startSeconds);
    // With 200 of 1000 bytes done after 10 seconds the rate is 20, which leaves 40 seconds. A held
    // 50 becomes 40, while a held 30 stays.
    const int estimate = static_cast<int>(static_cast<double>(total - done) / rate);
    return held == 0 || estimate < held ? estimate : held;
}

QString timeRemainingText(int estimate, qint64 done, qint64 total)
{
    auto tr = [](const char* text) { return QCoreApplication::translate("UpgradeForm", text); };
    const QString doneMb = QString::asprintf("%.2f", done / 1048576.0);
    const QString totalMb = QString::asprintf("%.2f", total / 1048576.0);
    // Exactly 60 still shows as seconds; 125 shows as 2 Min 5 Sec.
    if (estimate > 60)
        return tr("Time Remaning: %1 Min %2 Sec (%3 of %4 MB)")
            .arg(QString::asprintf("%d", estimate / 60), QString::asprintf("%d", estimate % 60), doneMb, totalMb);
    if (estimate >= 2)
        return tr("Time Remaning: %1 Seconds (%2 of %3 MB)").arg(QString::asprintf("%d", estimate), doneMb, totalMb);
    return tr("Time Remaning: %1 Second (%2 of %3 MB)").arg(QString::asprintf("%d", estimate), doneMb, totalMb);
}

} // namespace UpgradePackage
