/*
 * Turns sizes, rates and times into text for the transfer dialogs, and handles a received file
 * from its default folder and free name to the move onto the chosen path and the check before it
 * is opened. The one lasting state is the function table behind ui(), built on first use; the rest
 * works from its arguments and the file system. Failures come back as return values, the move
 * adding a translated reason.
 */
#include "velmar/Vemvox-QT/filetransfer/FileTransferText.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QUrl>

#include <cstdio>

namespace filetransfer {

namespace {

// The context string must match the translation files; without a match Qt returns the text passed
// in.
QString trText(const char* text)
{
    return QCoreApplication::translate("FileTransfer", text);
}

Ui desktopUi()
{
    Ui u;
    u.chooseOpenFile = [](QWidget* parent, const QString& caption, const QString& folder) {
        return QFileDialog::getOpenFileName(parent, caption, folder, QStringLiteral("*"));
    };
    u.chooseSaveFile = [](QWidget* parent, const QString& caption, const QString& start) {
        // Overwriting is asked by the dialog itself, in its own words.
        return QFileDialog::getSaveFileName(parent, caption, start, QStringLiteral("*"), nullptr,
                                            QFileDialog::DontConfirmOverwrite);
    };
    u.askYesNo = [](QWidget* parent, const QString& caption, const QString& text) {
        return QMessageBox::warning(parent, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    u.warn = [](QWidget* parent, const QString& caption, const QString& text) {
        QMessageBox::warning(parent, caption, text, QMessageBox::Ok);
    };
    u.openWithDesktop = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    return u;
}

} // namespace

Ui& ui()
{
    static Ui u = desktopUi();
    return u;
}

void resetUi()
{
    ui() = desktopUi();
}

// The comparisons are strict, so an exact limit stays in the smaller unit: 1024 gives 1024 B and
// 1048576 gives 1024.00 KB. 1536 gives 1.50 KB, the number right-aligned in ten columns.
QString formatFileSize(std::int64_t bytes)
{
    const double size = static_cast<double>(bytes);
    QString number;
    const char* unit;
    if (size > 1073741824.0)
        number = QString::asprintf("%.2f", size / 1073741824.0), unit = "GB";
    else if (size > 1048576.0)
        number = QString::asprintf("%.2f", size / 1048576.0), unit = "MB";
    else if (size > 1024.0)
        number = QString::asprintf("%.2f", size / 1024.0), unit = "KB";
    else
        number = QString::number(bytes), unit = "B";
    return QStringLiteral("%1 %2").arg(number, 10).arg(QLatin1String(unit));
}

RateText formatRate(double bytesPerSecond, bool atLeast)
{
    // Written as a negation so that NaN, which is not above 0 either, becomes 0 along with
    // negative rates.
    if (!(bytesPerSecond > 0))
        bytesPerSecond = 0;
    const double mb = bytesPerSecond / 1048576.0;
    const double kb = bytesPerSecond / 1024.0;
    // At exactly 1024 bytes per second the sending side reads 1.0 KB/sec and the receiving side
    // 1024 B/sec.
    auto above = [atLeast](double v) { return atLeast ? v >= 1.0 : v > 1.0; };
    if (above(mb))
        return {QString::asprintf("%.1f", mb), trText("MB/sec")};
    if (above(kb))
        return {QString::asprintf("%.1f", kb), trText("KB/sec")};
    return {QString::number(static_cast<std::int64_t>(bytesPerSecond)), trText("B/sec")};
}

QString formatTimeLeft(std::int64_t t)
{
    if (t < 0)
        return QStringLiteral("--:--");
    // 3725 seconds leave a rest of 125: 3725 / 3600 = 1 hour, 125 / 60 = 2 minutes and 125 % 60 =
    // 5 seconds give 01:02:05. Two digits are a minimum, so 100 hours show as 100:00:00.
    const std::int64_t rest = t % 3600;
    QString text;
    if (t >= 3600)
        text = QStringLiteral("%1:").arg(t / 3600, 2, 10, QLatin1Char('0'));
    return text + QStringLiteral("%1:%2").arg(rest / 60, 2, 10, QLatin1Char('0')).arg(rest % 60, 2, 10, QLatin1Char('0'));
}

QString defaultDownloadFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    QDir().mkpath(folder);
    return folder;
}

QString freePathIn(const QString& folder, const QString& name)
{
    const QDir dir(folder);
    QString candidate = dir.filePath(name);
    if (!QFileInfo::exists(candidate))
        return candidate;
    // Only the last extension is split off, so a taken report.tar.gz becomes report.tar (2).gz.
    const QFileInfo info(name);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int i = 2; i < 10000; ++i)
    {
        candidate = dir.filePath(QStringLiteral("%1 (%2)%3").arg(base).arg(i).arg(suffix));
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
    // With the numbers 2 to 9999 all taken the plain name comes back, so the result can name an
    // existing file.
    return dir.filePath(name);
}

bool isSafeToOpen(const QString& path)
{
    const QFileInfo info(path);
    // isFile follows links, so links need a test of their own. A missing path fails here too.
    if (!info.isFile() || info.isSymLink() || info.isExecutable())
        return false;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info);
    static const char* const kNever[] = {"application/x-executable", "application/x-sharedlib",
                                         "application/x-shellscript", "application/x-desktop",
                                         "application/x-msdownload", "application/x-ms-dos-executable",
                                         "application/x-perl", "application/x-python-code",
                                         "text/x-python", "text/x-python3", "application/javascript",
                                         "application/x-java-archive", "application/vnd.microsoft.portable-executable"};
    // inherits also matches types derived from a listed one; this runs before the accepting tests
    // so that a refusal wins.
    for (const char* never : kNever)
        if (type.inherits(QLatin1String(never)))
            return false;
    const QString name = type.name();
    if (name.startsWith(QLatin1String("image/")) || name.startsWith(QLatin1String("audio/")) ||
        name.startsWith(QLatin1String("video/")))
        return true;
    static const char* const kDocuments[] = {"text/plain", "application/pdf", "application/vnd.oasis.opendocument.text",
                                             "application/vnd.oasis.opendocument.spreadsheet",
                                             "application/vnd.oasis.opendocument.presentation",
                                             "application/msword", "application/vnd.ms-excel",
                                             "application/vnd.ms-powerpoint",
                                             "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                                             "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                                             "application/vnd.openxmlformats-officedocument.presentationml.presentation",
                                             "application/rtf", "text/csv"};
    // Compared by exact name, unlike the refused types: many script and source types derive from
    // text/plain and would pass if inheritance counted.
    for (const char* doc : kDocuments)
        if (name == QLatin1String(doc))
            return true;
    return false;
}

bool moveReceivedFile(const QString& from, const QString& to, QString& why)
{
    // Without this test, saving a file onto its own place would delete it in the next step.
    if (QFileInfo(from).absoluteFilePath() == QFileInfo(to).absoluteFilePath())
        return true;
    // QFile::rename does not overwrite, so a file at the target has to go first.
    if (QFile::exists(to) && !QFile::remove(to))
    {
        why = trText("The file %1 cannot be replaced.").arg(to);
        return false;
    }
    if (QFile::rename(from, to))
        return true;
    // Another file system: copy beside the target, then put it in place, so
    // that a half copy never carries the chosen name.
    const QString part = to + QStringLiteral(".part");
    // QFile::copy refuses an existing target as well, so a .part left by an earlier attempt would
    // block it.
    QFile::remove(part);
    QFile source(from);
    if (!source.copy(part))
    {
        why = trText("The file could not be saved as %1: %2").arg(to, source.errorString());
        QFile::remove(part);
        return false;
    }
    if (!QFile::rename(part, to))
    {
        why = trText("The file could not be saved as %1.").arg(to);
        QFile::remove(part);
        return false;
    }
    // Removed last, once the copy carries its final name, so the failures above leave the received
    // file at `from`. The result does not depend on this removal.
    QFile::remove(from);
    return true;
}

} // namespace filetransfer
