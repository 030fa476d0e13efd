#pragma once

// "Run at start-up" on the Linux desktop: an XDG autostart entry
// (<config>/autostart/vemvox.desktop) that starts the program when the user
// signs in to the desktop, written from the program's real path and removed
// when the user turns it off.

#include <QString>

namespace autostart {

// The entry's file.
QString entryPath();
// The entry exists, names a program and is not hidden or switched off.
bool isEnabled();
// Writes the entry for the program at `programPath` (an absolute path); false
// when the path is not absolute or the file cannot be written.
bool enable(const QString& programPath);
// Removes the entry; true when none is left.
bool disable();
// The Exec value that starts `programPath` (quoted and escaped as desktop
// entries require).
QString execValue(const QString& programPath);

} // namespace autostart
