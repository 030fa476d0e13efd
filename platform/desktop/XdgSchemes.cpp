/*
 * Looks up and edits scheme defaults in the user's mimeapps.list and manages desktop entry files.
 * Lookup and change parse alike: the file becomes a list of byte lines, section headers decide
 * which lines count, and keys are compared trimmed. A change edits that list in memory and then
 * replaces the whole file in one step. The Exec builder stands apart: it touches no file and
 * returns text for an entry.
 */
#include "platform/desktop/XdgSchemes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <optional>

namespace vx::platform {

namespace {

const QByteArray kSection = QByteArrayLiteral("[Default Applications]");

QByteArray keyFor(const QString& scheme)
{
    return "x-scheme-handler/" + scheme.toUtf8();
}

// The file's lines as bytes: lines this program does not own go back exactly as
// they were, whatever their encoding. None when the file exists but cannot be
// read, so that it is never replaced by a file without the user's other lines.
std::optional<QList<QByteArray>> readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
        if (QFileInfo(path).exists())
            return std::nullopt;
        return QList<QByteArray>();
    }
    // A final newline leaves an empty last piece: "a\nb\n" splits into "a", "b" and "". It is
    // dropped because the writer adds the newline again.
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool isSection(const QByteArray& line)
{
    return line.trimmed().startsWith('[');
}

// The key of a "key=value" line, without blanks around it.
QByteArray lineKey(const QByteArray& line)
{
    const int eq = line.indexOf('=');
    return eq < 0 ? QByteArray() : line.left(eq).trimmed();
}

bool writeAtomically(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The result needs no test: QSaveFile remembers a failed write, and commit() then returns
    // false and leaves the old file in place.
    file.write(content);
    return file.commit();
}

} // namespace

QString userApplicationsDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/applications");
}

QString userMimeAppsList()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/mimeapps.list");
}

QString defaultSchemeHandler(const QString& scheme)
{
    bool inSection = false;
    for (const QByteArray& line : readLines(userMimeAppsList()).value_or(QList<QByteArray>()))
    {
        if (isSection(line))
            inSection = line.trimmed() == kSection;
        else if (inSection && lineKey(line) == keyFor(scheme))
            return QString::fromUtf8(line.mid(line.indexOf('=') + 1).trimmed());
    }
    return QString();
}

bool setDefaultSchemeHandler(const QString& scheme, const QString& desktopIds)
{
    const QByteArray key = keyFor(scheme);
    std::optional<QList<QByteArray>> read = readLines(userMimeAppsList());
    if (!read)
        return false;
    QList<QByteArray>& lines = *read;

    // Where the section starts and ends (the next section, or the end).
    int begin = -1, end = lines.size();
    for (int i = 0; i < lines.size(); ++i)
    {
        if (!isSection(lines.at(i)))
            continue;
        if (begin >= 0)
        {
            end = i;
            break;
        }
        if (lines.at(i).trimmed() == kSection)
            begin = i;
    }
    const QByteArray entry = key + '=' + desktopIds.toUtf8();
    if (begin < 0)
    {
        if (!desktopIds.isEmpty())
            lines << kSection << entry;
    }
    else
    {
        bool replaced = false;
        for (int i = end - 1; i > begin; --i)
        {
            if (lineKey(lines.at(i)) != key)
                continue;
            if (replaced || desktopIds.isEmpty())
                lines.removeAt(i); // a second line for the key goes too
            else
                lines[i] = entry;
            replaced = true;
        }
        if (!replaced && !desktopIds.isEmpty())
        {
            // Steps back over blank lines so that the entry joins the section's text: with the
            // header at 0, an entry at 1, a blank at 2 and the next section at 3, it goes in at 2.
            int at = end;
            while (at - 1 > begin && lines.at(at - 1).trimmed().isEmpty())
                --at;
            lines.insert(at, entry);
        }
    }
    return writeAtomically(userMimeAppsList(), lines.join('\n') + '\n');
}

QString desktopEntryPath(const QString& desktopId)
{
    return userApplicationsDir() + QLatin1Char('/') + desktopId;
}

bool writeDesktopEntry(const QString& desktopId, const QByteArray& content)
{
    // A slash could lead the path out of the applications folder.
    if (desktopId.contains(QLatin1Char('/')))
        return false;
    return writeAtomically(desktopEntryPath(desktopId), content);
}

bool removeDesktopEntry(const QString& desktopId)
{
    if (desktopId.contains(QLatin1Char('/')))
        return false;
    return QFile::remove(desktopEntryPath(desktopId));
}

QString desktopExecLine(const QStringList& arguments)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QStringList quoted;
    for (QString arg : arguments)
    {
        // A percent sign starts a field code in an Exec line, so each is doubled to stay literal:
        // 100% becomes 100%%.
        arg.replace(QLatin1Char('%'), QStringLiteral("%%"));
        // Without quotes an empty argument would vanish from the line.
        bool needsQuotes = arg.isEmpty();
        for (const QChar c : arg)
            needsQuotes = needsQuotes || reserved.contains(c);
        if (needsQuotes)
        {
            QString inner;
            for (const QChar c : arg)
            {
                if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                    c == QLatin1Char('\\'))
                    inner += QLatin1Char('\\');
                inner += c;
            }
            arg = QLatin1Char('"') + inner + QLatin1Char('"');
        }
        quoted << arg;
    }
    // The Exec value is a desktop-entry string: its own backslashes are doubled.
    QString line = quoted.join(QLatin1Char(' '));
    // Runs after the quoting, so both layers add up: one backslash in an argument becomes two
    // inside the quotes and four here.
    line.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return line;
}

} // namespace vx::platform
