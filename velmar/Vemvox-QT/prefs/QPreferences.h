#pragma once

#include <QMap>
#include <QString>

#include <optional>
#include <vector>

// An XML option file: groups of key/value options, read whole when opened and
// written whole on flush.
//
//   <!DOCTYPE preferences>
//   <preferences version="1.0" application="Vemvox">
//   <group name="long">
//   <option key="CtrlFlags" value="9471"/>
//   </group>
//   </preferences>
//
// Groups and options are written in ascending order of name and key. A flush
// re-reads the file under a lock file and applies only this object's changes
// before it writes, so two objects (or processes) on one file keep each other's
// values; the file is replaced atomically. A damaged or foreign file is kept as
// "<file>.bad" before it is first replaced; a file that exists but cannot be
// read is never overwritten.
class QPreferences
{
public:
    QPreferences(const QString& fileName, const QString& application, const QString& version);
    virtual ~QPreferences();

    void setGroup(const QString& group) { mGroup = group; }
    QString group() const { return mGroup; }

    // The value, or the default when the option is missing or empty.
    QString getString(const QString& key, const QString& defaultValue = QString()) const;
    // The value as a base-10 integer, or the default when missing or not a number.
    int getNumber(const QString& key, int defaultValue, bool* found = nullptr) const;
    bool contains(const QString& key) const;

    void setString(const QString& key, const QString& value);
    void setNumber(const QString& key, int value);
    void remove(const QString& key);
    // Writes pending changes; false when the file could not be written.
    bool flush();

    bool isOpened() const { return mOpened; }
    bool isValid() const { return mValid; }
    QString fileName() const { return mFileName; }

    // The document for these groups, exactly as it is written to the file.
    static QByteArray serialize(const QMap<QString, QMap<QString, QString>>& groups,
                                const QString& application, const QString& version);

private:
    using Groups = QMap<QString, QMap<QString, QString>>;
    struct Change
    {
        QString group;
        QString key;
        std::optional<QString> value; // none: remove
    };

    // Reads the file into `groups`; sets opened/valid. False when unreadable or bad.
    bool load(Groups& groups);
    bool save();
    // Re-reads the file when another writer has replaced it since, keeping this
    // object's unsaved changes on top.
    void refresh() const;
    struct Stamp
    {
        unsigned long long inode = 0, size = 0;
        long long seconds = 0, nanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp stamp() const;

    bool mChanged = false;
    QString mGroup = QStringLiteral("Default");
    QString mFileName;
    QString mApplication;
    QString mVersion;
    bool mOpened = false;
    bool mValid = false;
    bool mUnreadable = false;
    mutable Groups mGroups;
    std::vector<Change> mPending;
    mutable Stamp mLoadedStamp;
};
