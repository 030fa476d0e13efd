#pragma once

#include <QString>
#include <QTemporaryDir>

// A small FAT file system for tests of what a program on a USB stick meets:
// an image made by mkfs.vfat, mounted through a loop device, or through fusefat
// where the kernel refuses loop or vfat mounts (containers). Unmounted by the
// destructor.
class FatImage
{
public:
    FatImage();
    ~FatImage();
    FatImage(const FatImage&) = delete;
    FatImage& operator=(const FatImage&) = delete;

    // Makes and mounts the image; false, with the reason in `why`, when neither
    // way works here (the caller skips).
    bool mount(QString& why);
    // The mount point (no trailing '/').
    QString path() const { return mMountPoint; }
    // "loop" or "fusefat".
    QString how() const { return mHow; }

private:
    void unmount();

    QTemporaryDir mDir;
    QString mImage;
    QString mMountPoint;
    QString mHow;
};
