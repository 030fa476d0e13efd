#pragma once

#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"

#include <QString>

#include <memory>

class QSettings;

// The installed program's store: an INI file in the user's config folder
// (~/.config/Kelbrin/Vemvox.ini), one value per name, optionally inside a group
// (a sub-key). Every write is flushed at once; the file is replaced atomically
// and writes of other processes to other values are kept.
//
// Results: readString reports found for every stored value and returns its size
// in bytes including the terminating zero (a value longer than the buffer is cut
// to fit); a missing value copies the default and returns its length, found
// false. readInt finds only values that are integers.
//
// A damaged file (one QSettings cannot parse, or holding bytes no INI file of
// ours has) is moved to "<file>.bad" and the store starts empty.
class CR7VRegistry : public RegistryInterface
{
public:
    CR7VRegistry();
    explicit CR7VRegistry(const QString& iniPath, const QString& subKey = QString());
    ~CR7VRegistry() override;

    // The default store's file.
    static QString defaultPath();

    int readString(const char* name, char* buffer, int size, const char* defaultValue,
                   bool* found) override;
    int readInt(const char* name, int defaultValue, bool* found) override;
    bool writeString(const char* name, const char* value) override;
    bool writeInt(const char* name, int value) override;
    bool deleteValue(const char* name) override;

    // False when the file could not be read or written (the store then gives
    // defaults and refuses writes).
    bool isUsable() const { return mUsable; }
    QString path() const { return mPath; }

private:
    QString key(const char* name) const;
    bool commit();

    QString mPath;
    QString mGroup;
    std::unique_ptr<QSettings> mSettings;
    bool mUsable = false;
    bool mReportedForeignDamage = false;
};
