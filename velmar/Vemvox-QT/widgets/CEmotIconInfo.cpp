/*
 * Holds an emoticon's picture and texts and converts its key to and from the dotted name of the
 * message input, with static functions that need no picture.
 */
#include "velmar/Vemvox-QT/widgets/CEmotIconInfo.h"

namespace {

// A key that starts with a character outside the basic plane keeps it whole.
int firstCharLength(const QString& text)
{
    // An empty text gives 1 as well, so callers check the length themselves.
    return text.size() > 1 && text.at(0).isHighSurrogate() && text.at(1).isLowSurrogate() ? 2 : 1;
}

} // namespace

CEmotIconInfo::CEmotIconInfo(const QString& path, const QString& key, const QString& hint)
    : mKey(key), mHint(hint)
{
    setFileName(path);
}

void CEmotIconInfo::setFileName(const QString& path, bool load)
{
    mPath = path;
    // Cleared first, so that a path stored without loading has no view tag; mPixmap is then left
    // as it was.
    mViewTag.clear();
    if (!path.isEmpty() && load)
    {
        mPixmap.load(path);
        mViewTag = QStringLiteral("<img src=\"%1\" />").arg(path);
    }
}

void CEmotIconInfo::clear()
{
    mPixmap = QPixmap();
    mPath.clear();
    mKey.clear();
    mHint.clear();
    mViewTag.clear();
}

QString CEmotIconInfo::sourceName(const QString& key)
{
    QString name = key;
    if (!name.isEmpty())
        name.insert(firstCharLength(name), QLatin1Char('.'));
    return name;
}

QString CEmotIconInfo::keyOfSourceName(const QString& sourceName)
{
    const int n = firstCharLength(sourceName);
    // ":.)" has n = 1 and a dot at index 1, which gives ":)". An empty name or a lone character is
    // too short and gives the null string.
    if (sourceName.size() < n + 1 || sourceName.at(n) != QLatin1Char('.'))
        return QString();
    QString key = sourceName;
    key.remove(n, 1);
    return key;
}

QString CEmotIconInfo::imageTag(const QString& key)
{
    return QStringLiteral("<img source=%1 >").arg(sourceName(key));
}
