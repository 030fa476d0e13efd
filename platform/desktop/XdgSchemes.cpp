#include "platform/desktop/XdgSchemes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace vx::platform {

namespace {

const QString kSection = QStringLiteral("[Default Applications]");

QString keyFor(const QString& scheme)
{
    return QStringLiteral("x-scheme-handler/") + scheme;
}

QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool isSection(const QString& line)
{
    return line.trimmed().startsWith(QLatin1Char('['));
}

// The key of a "key=value" line, without blanks around it.
QString lineKey(const QString& line)
{
    const int eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : line.left(eq).trimmed();
}

bool writeAtomically(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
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
    for (const QString& line : readLines(userMimeAppsList()))
    {
        if (isSection(line))
            inSection = line.trimmed() == kSection;
        else if (inSection && lineKey(line) == keyFor(scheme))
            return line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
    }
    return QString();
}

bool setDefaultSchemeHandler(const QString& scheme, const QString& desktopIds)
{
    const QString key = keyFor(scheme);
    QStringList lines = readLines(userMimeAppsList());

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
    const QString entry = key + QLatin1Char('=') + desktopIds;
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
            int at = end;
            while (at - 1 > begin && lines.at(at - 1).trimmed().isEmpty())
                --at;
            lines.insert(at, entry);
        }
    }
    return writeAtomically(userMimeAppsList(), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

QString desktopEntryPath(const QString& desktopId)
{
    return userApplicationsDir() + QLatin1Char('/') + desktopId;
}

bool writeDesktopEntry(const QString& desktopId, const QByteArray& content)
{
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
        arg.replace(QLatin1Char('%'), QStringLiteral("%%"));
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
    line.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return line;
}

} // namespace vx::platform
