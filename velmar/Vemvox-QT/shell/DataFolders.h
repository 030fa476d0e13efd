#pragma once

#include <QString>
#include <QStringList>

// Where the program's own read-only data is found: skins and the program's
// images, the style archive, emoticons, translations ("locale"). One rule for
// every kind of data:
// - portable mode (programDriveType() is removable): the program's folder only,
//   so the drive carries everything;
// - otherwise the installed data folder as seen from the program
//   (<bindir>/../share/vemvox for the prefix the build was configured with, so
//   an installation moved to another prefix still finds its data), the data
//   folder the build was configured to install into, and last the program's
//   own folder, where a build tree keeps its data beside the program.
// Nothing is looked up relative to the working directory: a program started in
// a folder someone else controls would otherwise load their files.

// The folders searched, in order, each ending with '/'.
QStringList programDataFolders();

// The first existing file or folder `relativePath` ("skins/VemvoxSkin.dir",
// "locale") under programDataFolders(); empty when none has it or the path
// could leave its folder (absolute, empty parts, "..", backslashes).
QString findProgramData(const QString& relativePath);
// The same for files only (a folder of that name is passed over).
QString findProgramDataFile(const QString& relativePath);

// The folder of the translations ("VemvoxTr_<locale>.qm"), ending with '/': the
// first "locale" folder found, else "locale/" beside the program.
QString translationFolder();
