#pragma once

#include "velmar/Vemvox-QT/prefs/QPreferences.h"
#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"

// The portable store: "prefs.xml" in the program's folder (on a removable drive
// every data folder is the program's folder). Texts live in the group "string",
// integers in "long". Every write or delete rewrites the file at once.
//
// Results: readString finds a non-empty text that fits the buffer (the default
// counts), returning its length; a null buffer asks for the stored size (length
// + 1). readInt finds only stored integers. deleteValue removes the name from
// both groups.
class XMLPreference : public RegistryInterface
{
public:
    // `common` picks the shared data folder instead of the local one.
    explicit XMLPreference(bool common = false);
    // A store on an explicit file (tests, tools).
    explicit XMLPreference(const QString& fileName);

    int readString(const char* name, char* buffer, int size, const char* defaultValue,
                   bool* found) override;
    int readInt(const char* name, int defaultValue, bool* found) override;
    bool writeString(const char* name, const char* value) override;
    bool writeInt(const char* name, int value) override;
    bool deleteValue(const char* name) override;

    QString fileName() const { return mPreferences.fileName(); }

private:
    QPreferences mPreferences;
};
