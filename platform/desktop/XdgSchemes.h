#pragma once

#include <QString>
#include <QStringList>

namespace vx::platform {

// URL-scheme handlers the XDG way: a desktop entry in the user's
// applications folder ($XDG_DATA_HOME/applications) that declares
// "x-scheme-handler/<scheme>", chosen as the default in the user's
// $XDG_CONFIG_HOME/mimeapps.list.

QString userApplicationsDir();
QString userMimeAppsList();

// The default handler entry for the scheme ("" when none is set). The value is
// returned as written (it may list several entries separated by ';').
QString defaultSchemeHandler(const QString& scheme);
// Sets the default handler; an empty value removes the scheme's line. Other
// lines and sections of the file are kept as they are. Written atomically.
bool setDefaultSchemeHandler(const QString& scheme, const QString& desktopIds);

// Writes or removes a desktop entry file in the user's applications folder.
bool writeDesktopEntry(const QString& desktopId, const QByteArray& content);
bool removeDesktopEntry(const QString& desktopId);
QString desktopEntryPath(const QString& desktopId);

// An Exec line for the arguments: each argument quoted where the desktop-entry
// rules ask for it, and escaped as a desktop-entry string value.
QString desktopExecLine(const QStringList& arguments);

} // namespace vx::platform
