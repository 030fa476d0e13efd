/*
 * Keeps grouped string settings in memory and mirrors them to an XML preferences file that other
 * writers may replace at any time. Reads go through refresh(), which reloads the file when its
 * stamp has changed and replays the unsaved changes on top. Writes touch only memory and the
 * pending list until flush() or the destructor; flush() takes a lock, rereads the file, replays
 * the pending changes and saves, so changes others made to different keys survive. The current
 * group selects which settings the getters and setters see.
 */
#include "velmar/Vemvox-QT/prefs/QPreferences.h"

#include "base/Log.h"

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>

#include <sys/stat.h>

#define VX_SUBSYSTEM ::vx::Log::SM

namespace {

// Tab, newline and carriage return become character references because an XML parser turns the
// literal characters in an attribute into spaces. For example, a<b followed by a newline is
// written as a&lt;b&#10; and reads back unchanged.
QString escapeAttribute(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value)
    {
        switch (c.unicode())
        {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\t': out += QLatin1String("&#9;"); break;
        case '\n': out += QLatin1String("&#10;"); break;
        case '\r': out += QLatin1String("&#13;"); break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

QPreferences::QPreferences(const QString& fileName, const QString& application,
                           const QString& version)
    : mFileName(fileName), mApplication(application), mVersion(version)
{
    // A failed load leaves the groups empty, so getters return their defaults.
    load(mGroups);
    mLoadedStamp = stamp();
    mChanged = false;
}

// Identifies the file's state by inode, size and modification time. A file that cannot be examined
// gives the empty stamp, whose inode of 0 refresh() takes to mean that there is no file.
QPreferences::Stamp QPreferences::stamp() const
{
    struct stat st{};
    if (::stat(QFile::encodeName(mFileName).constData(), &st) != 0)
        return Stamp{};
    return Stamp{static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
                 static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec)};
}

void QPreferences::refresh() const
{
    const Stamp now = stamp();
    if (now == mLoadedStamp)
        return;
    // Writes replace the file (a new inode each time), so any change shows here.
    auto* self = const_cast<QPreferences*>(this);
    // Loading into a separate map keeps the current settings intact if the new content turns out
    // to be damaged.
    Groups fresh;
    if (!self->load(fresh) && !mUnreadable && now.inode != 0)
        return; // damaged meanwhile: keep what we have
    // Unsaved changes are replayed in the order they were made, so the last one for a key wins and
    // a reload never hides a value set here but not yet flushed.
    for (const Change& c : mPending)
    {
        if (c.value)
            fresh[c.group].insert(c.key, *c.value);
        else if (fresh.contains(c.group))
            fresh[c.group].remove(c.key);
    }
    mGroups = fresh;
    mLoadedStamp = now;
}

QPreferences::~QPreferences()
{
    if (mChanged)
        flush();
}

// Fills the given map rather than mGroups, leaving the caller to decide whether to adopt it. The
// map is filled only after the document type and application checks pass, so it is empty whenever
// this returns false.
bool QPreferences::load(Groups& groups)
{
    groups.clear();
    QFile file(mFileName);
    mUnreadable = false;
    if (!file.open(QIODevice::ReadOnly))
    {
        mOpened = false;
        mValid = false;
        // A file that exists but cannot be opened differs from a missing one: mUnreadable makes
        // flush() refuse to write, while a missing file is simply created.
        if (file.exists())
        {
            mUnreadable = true;
            ErrLog(<< "Error: cannot open preferences file " << mFileName.toStdString()
                   << "; it is left as it is and settings are not saved");
        }
        else
            WarningLog(<< "Error: cannot open preferences file " << mFileName.toStdString());
        return false;
    }
    mOpened = true;
    QDomDocument doc;
    if (!doc.setContent(&file))
    {
        WarningLog(<< "Error: " << mFileName.toStdString() << " is not a proper preferences file");
        mValid = false;
        return false;
    }
    if (doc.doctype().name() != QLatin1String("preferences"))
    {
        WarningLog(<< "Error: " << mFileName.toStdString() << " is not a valid preferences file");
        mValid = false;
        return false;
    }
    const QDomElement root = doc.documentElement();
    if (root.attribute(QStringLiteral("application")) != mApplication)
    {
        WarningLog(<< "Error: " << mFileName.toStdString() << " is not a preferences file for "
                   << mApplication.toStdString());
        mValid = false;
        return false;
    }
    const QDomNodeList groupNodes = root.elementsByTagName(QStringLiteral("group"));
    for (int i = 0; i < groupNodes.count(); ++i)
    {
        const QDomElement g = groupNodes.at(i).toElement();
        const QString name = g.attribute(QStringLiteral("name"), QStringLiteral("Default"));
        // Groups of the same name merge here, and for a repeated key the later option replaces the
        // earlier.
        QMap<QString, QString>& options = groups[name];
        const QDomNodeList optionNodes = g.elementsByTagName(QStringLiteral("option"));
        for (int j = 0; j < optionNodes.count(); ++j)
        {
            const QDomElement o = optionNodes.at(j).toElement();
            options.insert(o.attribute(QStringLiteral("key")), o.attribute(QStringLiteral("value")));
        }
    }
    mValid = true;
    return true;
}

QString QPreferences::getString(const QString& key, const QString& defaultValue) const
{
    refresh();
    const auto g = mGroups.constFind(mGroup);
    if (g == mGroups.constEnd())
        return defaultValue;
    const QString value = g->value(key);
    // A stored empty value counts as not set and yields the default, although contains() still
    // reports its key as present.
    return value.isEmpty() ? defaultValue : value;
}

int QPreferences::getNumber(const QString& key, int defaultValue, bool* found) const
{
    const QString text = getString(key, QString());
    bool ok = false;
    // The whole text must be a decimal number: "12" gives 12, while "12a", an empty value or a
    // missing key gives the default and sets found to false.
    const int value = text.toInt(&ok, 10);
    if (found)
        *found = ok;
    return ok ? value : defaultValue;
}

bool QPreferences::contains(const QString& key) const
{
    refresh();
    const auto g = mGroups.constFind(mGroup);
    return g != mGroups.constEnd() && g->contains(key);
}

void QPreferences::setString(const QString& key, const QString& value)
{
    mGroups[mGroup].insert(key, value);
    // The map serves later reads at once; the pending entry lets the change be reapplied after the
    // file is reread.
    mPending.push_back({mGroup, key, value});
    mChanged = true;
}

void QPreferences::setNumber(const QString& key, int value)
{
    setString(key, QString::number(value));
}

void QPreferences::remove(const QString& key)
{
    auto g = mGroups.find(mGroup);
    if (g != mGroups.end())
        g->remove(key);
    // An entry without a value records the removal, so that a reread cannot bring the key back.
    mPending.push_back({mGroup, key, std::nullopt});
    mChanged = true;
}

bool QPreferences::flush()
{
    if (!mChanged)
        return true;
    if (mUnreadable)
        return false;
    // The lock is a separate file because saving replaces the preferences file itself. It is held
    // until return, covering the reread, merge and save as one step. Waiting is limited to five
    // seconds, and a lock older than ten seconds may be treated as stale.
    QLockFile lock(mFileName + QStringLiteral(".lock"));
    lock.setStaleLockTime(10000);
    if (!lock.tryLock(5000))
    {
        ErrLog(<< "Error: preferences file " << mFileName.toStdString() << " is locked");
        return false;
    }
    // Others may have written since we read: start from the file as it is now.
    Groups fresh;
    const bool loaded = load(fresh);
    if (mUnreadable)
        return false;
    if (!loaded && QFileInfo::exists(mFileName))
    {
        const QString aside = mFileName + QStringLiteral(".bad");
        // QFile::copy does not overwrite, so an earlier damaged copy has to go first.
        QFile::remove(aside);
        if (QFile::copy(mFileName, aside))
            ErrLog(<< "Damaged preferences file kept as " << aside.toStdString());
        // What was read before the damage is the best there is.
        fresh = mGroups;
    }
    for (const Change& c : mPending)
    {
        if (c.value)
            fresh[c.group].insert(c.key, *c.value);
        else if (fresh.contains(c.group))
            fresh[c.group].remove(c.key);
    }
    mGroups = fresh;
    // On failure the pending changes and mChanged stay, so a later flush() tries again.
    if (!save())
        return false;
    mPending.clear();
    mChanged = false;
    return true;
}

// Writes the document type and application attribute that load() insists on; changing either here
// alone would make saved files unreadable to it.
QByteArray QPreferences::serialize(const Groups& groups, const QString& application,
                                   const QString& version)
{
    QString out;
    out += QLatin1String("<!DOCTYPE preferences>\n");
    out += QLatin1String("<preferences version=\"") + escapeAttribute(version) +
           QLatin1String("\" application=\"") + escapeAttribute(application) +
           QLatin1String("\">\n");
    for (auto g = groups.constBegin(); g != groups.constEnd(); ++g)
    {
        out += QLatin1String("<group name=\"") + escapeAttribute(g.key()) + QLatin1String("\">\n");
        for (auto o = g->constBegin(); o != g->constEnd(); ++o)
            out += QLatin1String("<option key=\"") + escapeAttribute(o.key()) +
                   QLatin1String("\" value=\"") + escapeAttribute(o.value()) +
                   QLatin1String("\"/>\n");
        out += QLatin1String("</group>\n");
    }
    out += QLatin1String("</preferences>\n");
    return out.toUtf8();
}

bool QPreferences::save()
{
    // QSaveFile writes to a temporary file and renames it over the target on commit, so readers
    // see the old content or the new, never a part.
    QSaveFile file(mFileName);
    if (!file.open(QIODevice::WriteOnly))
    {
        WarningLog(<< "Error: Cannot open preferences file " << mFileName.toStdString());
        mOpened = false;
        return false;
    }
    // Access is limited to the owner before any settings are written.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(serialize(mGroups, mApplication, mVersion));
    // commit() also fails if an earlier write did, which is why the result of write() is not
    // checked.
    if (!file.commit())
    {
        WarningLog(<< "Error: Cannot open preferences file " << mFileName.toStdString());
        mOpened = false;
        return false;
    }
    mOpened = true;
    mValid = true;
    // Taking the new stamp keeps the next read from reloading what was just written.
    mLoadedStamp = stamp();
    return true;
}
