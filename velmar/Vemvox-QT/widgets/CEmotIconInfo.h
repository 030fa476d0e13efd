#pragma once

#include <QPixmap>
#include <QString>

// One emoticon: its image, the key text that stands for it in messages and a
// hint for the chooser. The message input shows it as an image registered
// under its source name; the conversation view as an HTML image of its file.
class CEmotIconInfo
{
public:
    CEmotIconInfo() = default;
    CEmotIconInfo(const QString& path, const QString& key, const QString& hint);

    // Stores the path and forgets the view tag; with `load` and a path, loads
    // the image and builds the view tag.
    void setFileName(const QString& path, bool load = true);
    // Drops the image and empties every text.
    void clear();

    // The name the message input knows the image by: the key with "." after
    // its first character (":)" -> ":.)"; "x" -> "x.").
    static QString sourceName(const QString& key);
    QString sourceName() const { return sourceName(mKey); }
    // The key a source name stands for (the inverse of sourceName); empty when
    // the name cannot be one.
    static QString keyOfSourceName(const QString& sourceName);
    // The image tag of the message input, "<img source=%1 >" with the source name.
    static QString imageTag(const QString& key);
    QString imageTag() const { return imageTag(mKey); }

    // <img src="path" /> for the conversation view; empty without an image.
    QString viewTag() const { return mViewTag; }

    QString mPath;
    QString mKey;
    QString mHint;
    QPixmap mPixmap;

private:
    QString mViewTag;
};
