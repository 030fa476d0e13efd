/*
 * Maps the named-value calls onto one QPreferences file by choosing a group and then reading or
 * changing a key in it. The chosen group is state shared between calls, so it is set again before
 * keys are used. Names are decoded as UTF-8, while text values pass through Latin-1 byte for byte,
 * which brings UTF-8 texts back unchanged. Writes and deletes end in a flush, whose result they
 * return.
 */
#include "velmar/Vemvox-QT/prefs/XMLPreference.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"

#include <cstring>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace {

const QString kStrings = QStringLiteral("string");
const QString kLongs = QStringLiteral("long");

QString storeFile(bool common)
{
    // On a removable drive the file lies beside the program, whichever folder
    // layout the drive's data folders have.
    if (programDriveType() == DriveRemovable)
        return programFolder() + QStringLiteral("prefs.xml");
    return (common ? commonAppDataFolder() : localAppDataFolder()) + QStringLiteral("prefs.xml");
}

// The file keeps the bytes one character each (read as Latin-1). XML cannot hold
// the other control characters at all.
bool storable(const char* value)
{
    // Bytes are compared unsigned: where plain char is signed, UTF-8 bytes from 0x80 up would
    // count as negative, fall below 0x20 and be refused.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p)
        if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r')
            return false;
    return true;
}

} // namespace

XMLPreference::XMLPreference(bool common)
    : mPreferences(storeFile(common), QStringLiteral("Vemvox"), QStringLiteral("1.0"))
{
}

XMLPreference::XMLPreference(const QString& fileName)
    : mPreferences(fileName, QStringLiteral("Vemvox"), QStringLiteral("1.0"))
{
}

int XMLPreference::readString(const char* name, char* buffer, int size, const char* defaultValue,
                              bool* found)
{
    if (!name || !*name)
        return 0;
    mPreferences.setGroup(kStrings);
    const QByteArray text =
        mPreferences.getString(QString::fromUtf8(name), QString::fromLatin1(defaultValue ? defaultValue : ""))
            .toLatin1();
    if (!buffer)
    {
        if (found)
            *found = !text.isEmpty();
        // The size counts the terminator, so a stored "abc" gives 4 here, while a copy below
        // returns 3.
        return text.isEmpty() ? 0 : text.size() + 1;
    }
    if (size > 0)
        buffer[0] = '\0';
    // The strict comparison leaves room for the NUL: "abcd" needs a size of 5, and with 4 the
    // caller gets 0 and an empty buffer, not a cut text.
    if (!text.isEmpty() && text.size() < size)
    {
        std::memcpy(buffer, text.constData(), static_cast<std::size_t>(text.size()) + 1);
        if (found)
            *found = true;
        return text.size();
    }
    if (found)
        *found = false;
    return 0;
}

int XMLPreference::readInt(const char* name, int defaultValue, bool* found)
{
    if (found)
        *found = false;
    if (!name || !*name)
        return defaultValue;
    mPreferences.setGroup(kLongs);
    return mPreferences.getNumber(QString::fromUtf8(name), defaultValue, found);
}

bool XMLPreference::writeString(const char* name, const char* value)
{
    if (!name || !*name || !value)
        return false;
    if (!storable(value))
    {
        ErrLog(<< "Value of " << name << " holds control characters; not stored");
        return false;
    }
    mPreferences.setGroup(kStrings);
    mPreferences.setString(QString::fromUtf8(name), QString::fromLatin1(value));
    return mPreferences.flush();
}

bool XMLPreference::writeInt(const char* name, int value)
{
    if (!name || !*name)
        return false;
    mPreferences.setGroup(kLongs);
    mPreferences.setNumber(QString::fromUtf8(name), value);
    return mPreferences.flush();
}

bool XMLPreference::deleteValue(const char* name)
{
    if (!name || !*name)
        return false;
    // A name may live in either group, whichever was used last.
    for (const QString& group : {kStrings, kLongs})
    {
        mPreferences.setGroup(group);
        if (mPreferences.contains(QString::fromUtf8(name)))
            mPreferences.remove(QString::fromUtf8(name));
    }
    // One flush covers both groups, and a name found in neither still returns the flush result
    // rather than false.
    return mPreferences.flush();
}
