/*
 * Chooses the settings backend from the program's drive type; `common` matters only for the XML
 * store.
 */
#include "velmar/Vemvox-QT/prefs/PreferenceStore.h"

#include "velmar/Vemvox-QT/prefs/CR7VRegistry.h"
#include "velmar/Vemvox-QT/prefs/XMLPreference.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"

std::unique_ptr<RegistryInterface> openPreferenceStore(bool common)
{
    if (programDriveType() == DriveRemovable)
        return std::make_unique<XMLPreference>(common);
    return std::make_unique<CR7VRegistry>();
}
