#pragma once

#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"

#include <memory>

// The store for this installation: "prefs.xml" beside the program when it runs
// from a removable drive, else the user's INI file.
std::unique_ptr<RegistryInterface> openPreferenceStore(bool common = false);
