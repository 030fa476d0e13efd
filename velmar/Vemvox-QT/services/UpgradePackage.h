#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The checks and the hand-over of a downloaded release package. A package is
// handed to the system only when it is genuine: its MD5 matches the version
// file (a transfer check, never trusted alone) and an Ed25519 signature over
// its SHA-256 verifies with the upgrade key (setting "UpgradeSigningKey").
// The signature lies beside the package on the server, at its address plus
// ".sig", as for the plug-in updates.
//
// On Debian the package is a ".deb": the updater command (setting
// "UpdaterCommand", default "pkexec apt-get install --yes") gets the
// package's full path as its last argument, so the system's package manager
// installs it after asking for the administrator's password. It runs as an
// argument vector, never through a shell.
namespace UpgradePackage {

enum class Check
{
    Genuine,
    Unreadable,
    NoChecksum,
    ChecksumMismatch,
    NoKey,
    NoSignature,
    BadSignature
};

constexpr const char* kSigningKeySetting = "UpgradeSigningKey";
constexpr const char* kUpdaterSetting = "UpdaterCommand";
constexpr const char* kDefaultUpdaterCommand = "pkexec apt-get install --yes";
constexpr qint64 kMaxPackageSize = 1024LL * 1024 * 1024;

// The file name a package address gives (its last path part), or
// "vemvox-update.deb" when that is no plain file name.
QString packageFileName(const QString& url);
// The signature's address.
QString signatureUrl(const QString& packageUrl);

// SHA-256 of a file (empty when it cannot be read or is too large).
QByteArray sha256OfFile(const QString& path);
QByteArray md5HexOfFile(const QString& path);
Check verify(const QString& packagePath, const QString& expectedMd5, const QByteArray& signatureFileData,
             const QByteArray& publicKey);
const char* checkName(Check check);

// The updater's argument vector from its setting text: split at blanks (no
// shell quoting); empty when the text names no program.
QStringList updaterCommand(const QString& setting);
// Starts the updater on the package; false when it could not be started.
bool startUpdater(const QStringList& command, const QString& packagePath, qint64* pid = nullptr);

// The remaining seconds to show after a progress event: the estimate from the
// average rate since the start, taken only when none is held (0) or it is
// smaller, so the time shown never grows. The held one when nothing can be said.
int nextEstimate(int held, qint64 startSeconds, qint64 nowSeconds, qint64 done, qint64 total);

// "Time Remaning: ..." of the progress page for an estimate in seconds and
// the bytes done and expected.
QString timeRemainingText(int estimateSeconds, qint64 done, qint64 total);

} // namespace UpgradePackage
