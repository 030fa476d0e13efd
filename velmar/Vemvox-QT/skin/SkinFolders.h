#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QIcon;
class QResourceManager;

// Where the program's resource archives live, and loading them.
//
// Archives are looked up where all of the program's data is (programDataFolders
// in velmar/Vemvox-QT/shell/DataFolders.h): the installed data folder, or the
// program's folder in a build tree or in portable mode; never relative to the
// working directory.

namespace vxskin {
inline constexpr const char* kWindowSkinArchive = "skins/VemvoxSkin.dir";
inline constexpr const char* kWindowSkinXml = "VemvoxSkin.xml";
inline constexpr const char* kAppResArchive = "appres/appres.dir";
inline constexpr const char* kAppResXml = "appres.xml";
inline constexpr const char* kStyleArchive = "style/vemvoxstyle.dir";
inline constexpr const char* kStyleXml = "vemvoxstyle.xml";
inline constexpr const char* kEmoticonFolder = "emoticons";
} // namespace vxskin

// The folders searched, in order, each ending with '/' (programDataFolders()).
QStringList skinSearchFolders();

// The first existing file `relativePath` ("skins/VemvoxSkin.dir") under the search
// folders; empty when none has it or the path could leave its folder (absolute,
// or with a ".." part).
QString findResourceFile(const QString& relativePath);

// A manager over the archive found for `relativePath`; an empty manager (every
// look-up null, isLoaded() false) when none is found or it cannot be read.
std::unique_ptr<QResourceManager> loadResourceArchive(const QString& relativePath,
                                                      const QString& xmlMember);

// The window skin. `skinFile` is a skin archive's file name in the "skins"
// folder ("BlueSkin.DIR"); its XML member is the file's base name + ".xml". When
// it is empty, missing or unusable, the default skin is loaded instead, so the
// program always starts with a skin.
std::unique_ptr<QResourceManager> loadWindowSkin(const QString& skinFile = QString());

// The program's own images ("appres/appres.dir").
std::unique_ptr<QResourceManager> loadAppResources();

// The program's icon at every size drawn for it (the icon theme's "vemvox"),
// from `folder` or, when empty, from where the data is.
QIcon programIcon(const QString& folder = QString());
