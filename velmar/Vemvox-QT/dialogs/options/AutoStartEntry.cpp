/*
 * Turns starting the program at sign-in on and off by writing, reading and deleting one desktop
 * entry file, with no state kept in memory. entryPath() gives the location shared by the three
 * operations, so they agree on the same file. enable() passes the program path through execValue()
 * before writing it, while isEnabled() reads the file again on each call and so also notices edits
 * made by other programs.
 */
#include "velmar/Vemvox-QT/dialogs/options/AutoStartEntry.h"

#include "base/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace autostart {

QString entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/vemvox.desktop");
}

// Escapes in two layers, and the order matters: the argument is quoted first, then backslashes are
// doubled, including those the quoting added. For example /opt/a b$ becomes "/opt/a b\$" and then
// "/opt/a b\\$". A path of only ASCII letters, digits and /._+- stays unquoted; an empty one
// becomes a pair of quotes.
QString execValue(const QString& programPath)
{
    bool plain = !programPath.isEmpty();
    for (const QChar c : programPath)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && !QStringLiteral("/._+-").contains(c))
            plain = false;
    QString arg;
    if (plain)
        arg = programPath;
    else
    {
        // A quoted argument escapes these four with a backslash.
        arg = QStringLiteral("\"");
        for (const QChar c : programPath)
        {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                arg += QLatin1Char('\\');
            arg += c;
        }
        arg += QLatin1Char('"');
    }
    // Then the string value's own escapes, and field codes are not meant.
    arg.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    arg.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return arg;
}

bool isEnabled()
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // A later Exec line replaces the earlier result, but once off is set nothing clears it.
    bool inEntry = false, hasExec = false, off = false;
    QTextStream in(&file);
    while (!in.atEnd())
    {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('[')))
        {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry)
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Exec"))
            hasExec = !value.isEmpty();
        else if (key == QLatin1String("Hidden") && value == QLatin1String("true"))
            off = true;
        else if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false"))
            off = true;
    }
    return hasExec && !off;
}

bool enable(const QString& programPath)
{
    // A line break in the path would end the Exec line and let the rest be read as further keys.
    if (programPath.isEmpty() || !QFileInfo(programPath).isAbsolute() || programPath.contains(QLatin1Char('\n')) ||
        programPath.contains(QLatin1Char('\r')))
    {
        WarningLog(<< "No start-up entry for a program path that is not absolute");
        return false;
    }
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // QSaveFile writes to a temporary file and replaces the real one only in commit(), so a failed
    // write leaves the old entry intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vemvox\n"
           "Comment=Internet calls and messages\n"
        << "Exec=" << execValue(programPath) << "\n"
        << "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
    // The stream buffers its text, so it must reach the file before commit().
    out.flush();
    return file.commit();
}

bool disable()
{
    QFile file(entryPath());
    return !file.exists() || file.remove();
}

} // namespace autostart
