/*
 * Keeps named strings and integers in an INI file through QSettings and gives the caller's
 * defaults when the file cannot be used. The constructor does the checking: it parses the whole
 * file, moves a damaged one aside and sets mUsable last; reads and writes look at that flag before
 * they touch the store. Writers and deleteValue() form the full key with key(), change the
 * settings object and finish in commit(), which syncs to disk and decides whether the change
 * counts as saved.
 */
#include "velmar/Vemvox-QT/prefs/CR7VRegistry.h"

#include "base/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QUtf8StringView>

#include <algorithm>
#include <cstring>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace {

// Cuts by bytes and always leaves room for the terminating zero: "hello" into a buffer of 4 gives
// "hel" and the zero.
void copyCut(char* buffer, int size, const QByteArray& bytes)
{
    if (!buffer || size <= 0)
        return;
    const int n = std::min<int>(bytes.size(), size - 1);
    std::memcpy(buffer, bytes.constData(), static_cast<std::size_t>(n));
    buffer[n] = '\0';
}

// Bytes that no INI file of ours holds: control characters other than line
// ends and tabs, or text that is not UTF-8 (QSettings would write it back
// changed).
bool holdsJunk(const QString& path)
{
    QFile file(path);
    // A file that does not exist yet, as on a first run, is not junk. One that exists but cannot
    // be opened is left to the constructor's readability check.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    for (const char c : bytes)
    {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass this test, since they may belong to UTF-8 sequences; the check
        // after the loop judges those.
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7f)
            return true;
    }
    return !QUtf8StringView(bytes).isValidUtf8();
}

} // namespace

QString CR7VRegistry::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Kelbrin/Vemvox.ini");
}

CR7VRegistry::CR7VRegistry()
    : CR7VRegistry(defaultPath())
{
}

CR7VRegistry::CR7VRegistry(const QString& iniPath, const QString& subKey)
    : mPath(iniPath), mGroup(subKey)
{
    // QSettings separates groups with '/', so a sub-key "A\B" and a name "x" end up as "A/B/x".
    mGroup.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QFileInfo info(mPath);
    if (!info.dir().exists())
    {
        // Only a folder created here is narrowed to its owner; one that already exists keeps its
        // permissions.
        QDir().mkpath(info.absolutePath());
        QFile::setPermissions(info.absolutePath(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    mSettings = std::make_unique<QSettings>(mPath, QSettings::IniFormat);
    // QSettings parses a section only when it is first used: read every key
    // now, so that a damaged file shows here, not half way through a write.
    mSettings->allKeys();
    if (mSettings->status() == QSettings::FormatError || holdsJunk(mPath))
    {
        // Keep what is there for the user to look at; start from an empty store
        // instead of writing the damaged one back half-read.
        const QString aside = mPath + QStringLiteral(".bad");
        // QFile::rename() does not overwrite, so an older ".bad" file has to go first. Only the
        // latest damaged copy is kept.
        QFile::remove(aside);
        mSettings.reset();
        if (!QFile::rename(mPath, aside))
        {
            ErrLog(<< "Preference file " << mPath.toStdString() << " is damaged and cannot be moved aside; "
                   << "defaults are used and nothing is written to it");
            // mUsable is still false on this return, so reads give defaults and writes are
            // refused.
            mSettings = std::make_unique<QSettings>(QString(), QSettings::IniFormat);
            return;
        }
        ErrLog(<< "Preference file " << mPath.toStdString() << " is damaged; moved to "
               << aside.toStdString() << ", defaults are used");
        mSettings = std::make_unique<QSettings>(mPath, QSettings::IniFormat);
    }
    // A missing file is no error, also after the move above: the first write creates it. A folder
    // or an unreadable file at this path leaves the store unusable.
    if (info.exists() && (!info.isFile() || !info.isReadable()))
    {
        ErrLog(<< "Cannot read preference file " << mPath.toStdString() << "; defaults are used");
        return;
    }
    mUsable = mSettings->status() == QSettings::NoError;
    if (!mUsable)
        ErrLog(<< "Cannot open preference file " << mPath.toStdString());
}

CR7VRegistry::~CR7VRegistry()
{
    if (mUsable)
        mSettings->sync();
}

QString CR7VRegistry::key(const char* name) const
{
    const QString n = QString::fromUtf8(name ? name : "");
    return mGroup.isEmpty() ? n : mGroup + QLatin1Char('/') + n;
}

bool CR7VRegistry::commit()
{
    mSettings->sync();
    // The status keeps the first problem QSettings met, reading included; only
    // an access error says that this write did not reach the file.
    if (mSettings->status() == QSettings::AccessError)
    {
        ErrLog(<< "Cannot write preference file " << mPath.toStdString());
        return false;
    }
    if (mSettings->status() == QSettings::FormatError && !mReportedForeignDamage)
    {
        // Warn once per object; the write itself went through, so the result stays true.
        mReportedForeignDamage = true;
        WarningLog(<< "Preference file " << mPath.toStdString()
                   << " was damaged by another writer while open; what could be read of it was kept");
    }
    // Repeated after each sync, because the sync may have created the file or put a new one in its
    // place.
    QFile::setPermissions(mPath, QFile::ReadOwner | QFile::WriteOwner);
    return true;
}

// The result depends on the source. With a buffer of 4, a stored "hello" returns 6, its full size
// with the zero, although only "hel" fits; the default "hello" returns 3, the length after the
// cut. A null buffer still gets the size of a stored value.
int CR7VRegistry::readString(const char* name, char* buffer, int size, const char* defaultValue,
                             bool* found)
{
    if (buffer && size > 0)
        std::memset(buffer, 0, static_cast<std::size_t>(size));
    const QString k = key(name);
    if (mUsable && name && *name && mSettings->contains(k))
    {
        const QVariant v = mSettings->value(k);
        // A hand-edited value with commas comes back as a list.
        const QString text = v.typeId() == QMetaType::QStringList
                                 ? v.toStringList().join(QLatin1Char(','))
                                 : v.toString();
        const QByteArray bytes = text.toUtf8();
        copyCut(buffer, size, bytes);
        if (found)
            *found = true;
        return bytes.size() + 1;
    }
    if (found)
        *found = false;
    if (defaultValue && buffer && size > 0)
    {
        copyCut(buffer, size, QByteArray(defaultValue));
        return static_cast<int>(std::strlen(buffer));
    }
    return 0;
}

int CR7VRegistry::readInt(const char* name, int defaultValue, bool* found)
{
    bool ok = false;
    int value = 0;
    if (mUsable && name && *name)
    {
        const QVariant v = mSettings->value(key(name));
        // Goes through text because the file holds text while a value set by writeInt() may still
        // be an int. " 42 " gives 42; "42x", "0x10" or a number too large for int gives the
        // default, with found false.
        if (v.isValid())
            value = v.toString().trimmed().toInt(&ok, 10);
    }
    if (found)
        *found = ok;
    return ok ? value : defaultValue;
}

bool CR7VRegistry::writeString(const char* name, const char* value)
{
    // A null value is refused and does not delete the entry; an empty string is stored as a value.
    if (!mUsable || !name || !*name || !value)
        return false;
    mSettings->setValue(key(name), QString::fromUtf8(value));
    return commit();
}

bool CR7VRegistry::writeInt(const char* name, int value)
{
    if (!mUsable || !name || !*name)
        return false;
    mSettings->setValue(key(name), value);
    return commit();
}

bool CR7VRegistry::deleteValue(const char* name)
{
    if (!mUsable || !name || !*name)
        return false;
    const QString k = key(name);
    // Deleting a missing value returns false and writes nothing.
    if (!mSettings->contains(k))
        return false;
    // QSettings::remove() also drops any keys below k, so a name that is also a group takes its
    // contents along.
    mSettings->remove(k);
    return commit();
}
