/*
 * Ties the default handler of a URL scheme to the lifetime of an object. Construction first
 * records the present handler, in memory and in a state file, and only then writes the desktop
 * entry and makes it the default. Destruction gives the recorded handler back and deletes both
 * files. Recording has to come first, because after registration the default would read as this
 * program's own entry.
 */
#include "velmar/Vemvox-QT/app/UrlProtocolRegistration.h"

#include "base/Log.h"
#include "platform/desktop/XdgSchemes.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#define VX_SUBSYSTEM ::vx::Log::APP

using namespace vx::platform;

namespace {

QString oneLine(QString text)
{
    // A line break would end the Comment line, and the rest of the description would be read as
    // further keys of the entry.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

} // namespace

UrlProtocolRegistration::UrlProtocolRegistration(const QString& scheme, const QString& description,
                                                 const QString& programPath,
                                                 const QStringList& arguments)
    : mScheme(scheme)
{
    save();
    registerScheme(description, programPath, arguments);
}

UrlProtocolRegistration::~UrlProtocolRegistration()
{
    restore();
}

QString UrlProtocolRegistration::desktopId() const
{
    // Built from the scheme alone, so a later run recognises an entry that an earlier one left.
    return QStringLiteral("vemvox-") + mScheme + QStringLiteral("-handler.desktop");
}

QString UrlProtocolRegistration::savedStatePath() const
{
    return QString::fromStdString(vx::Log::userStateDir()) + QStringLiteral("/urlscheme-") + mScheme +
           QStringLiteral(".previous");
}

QByteArray UrlProtocolRegistration::desktopEntry(const QString& scheme, const QString& description,
                                                 const QString& programPath,
                                                 const QStringList& arguments)
{
    QStringList exec{programPath};
    exec << arguments;
    // The link itself comes in through the field code, which stays bare.
    const QString line = desktopExecLine(exec) + QStringLiteral(" %u");
    QString entry;
    entry += QStringLiteral("[Desktop Entry]\n");
    entry += QStringLiteral("Type=Application\n");
    entry += QStringLiteral("Name=Vemvox\n");
    entry += QStringLiteral("Comment=") + oneLine(description) + QLatin1Char('\n');
    entry += QStringLiteral("Exec=") + line + QLatin1Char('\n');
    entry += QStringLiteral("NoDisplay=true\n");
    entry += QStringLiteral("Terminal=false\n");
    entry += QStringLiteral("MimeType=x-scheme-handler/") + scheme + QStringLiteral(";\n");
    return entry.toUtf8();
}

void UrlProtocolRegistration::save()
{
    mPrevious = defaultSchemeHandler(mScheme);
    QFile state(savedStatePath());
    if (mPrevious.contains(desktopId()) && state.open(QIODevice::ReadOnly))
    {
        // Our own entry from a run that did not end cleanly: the handler before
        // that run is the one to give back.
        mPrevious = QString::fromUtf8(state.readAll()).trimmed();
    }
    else if (mPrevious.contains(desktopId()))
        mPrevious.clear();
    state.close();
    // QSaveFile replaces the old file only on commit, so a crash while writing leaves the earlier
    // record whole.
    QSaveFile out(savedStatePath());
    if (out.open(QIODevice::WriteOnly))
    {
        // Private like every file of the program's state folder.
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        out.write(mPrevious.toUtf8() + '\n');
        out.commit();
    }
    // Set even when the state file could not be written, since restore() works from mPrevious in
    // memory.
    mSaved = true;
}

void UrlProtocolRegistration::registerScheme(const QString& description, const QString& programPath,
                                             const QStringList& arguments)
{
    // The entry is written before it is named as the default; if writing fails, the default is not
    // touched.
    const bool written =
        writeDesktopEntry(desktopId(), desktopEntry(mScheme, description, programPath, arguments));
    if (!written || !setDefaultSchemeHandler(mScheme, desktopId() + QLatin1Char(';')))
        WarningLog(<< "Cannot register the URL scheme " << mScheme.toStdString());
}

void UrlProtocolRegistration::restore()
{
    if (!mSaved)
        return;
    if (!setDefaultSchemeHandler(mScheme, mPrevious))
        WarningLog(<< "Cannot restore the URL scheme " << mScheme.toStdString());
    // Deleted only after the default has been switched back, so that the default does not name a
    // missing entry in between.
    removeDesktopEntry(desktopId());
    QFile::remove(savedStatePath());
    mSaved = false;
}
