/*
 * Prepares a FAT volume in a temporary folder by running system tools as child processes. mount()
 * makes an image file, formats it, then tries a loop mount and, if that fails, a FUSE mount; the
 * first one that works sets mMountPoint and mHow. unmount() reads both to choose its tool and does
 * nothing while mMountPoint is empty. Helpers find the tools, run them with time limits and look
 * up mounts in the kernel's own list.
 */
#include "FatImage.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace {

// mkfs.vfat and mount live in sbin folders that a user's PATH may lack.
QString findTool(const QString& name)
{
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                      QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    return found;
}

// Runs a tool to its end; its output goes to `output`. A tool that leaves a
// daemon behind writes to `logFile` instead of a pipe that closes under it.
bool run(const QString& program, const QStringList& args, QString& output,
         const QString& logFile = QString())
{
    // Runs in three bounded waits: 10 s to start, 60 s to finish and 5 s for a killed process to
    // go. With merged channels the error text lands in `output` too, or in the log file when one
    // is given, so a failure can be reported in the tool's own words.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!logFile.isEmpty())
        p.setStandardOutputFile(logFile);
    p.start(program, args);
    if (!p.waitForStarted(10000))
    {
        output = QStringLiteral("cannot start ") + program;
        return false;
    }
    const bool finished = p.waitForFinished(60000);
    if (logFile.isEmpty())
        output = QString::fromLocal8Bit(p.readAll()).trimmed();
    else
    {
        QFile log(logFile);
        if (log.open(QIODevice::ReadOnly))
            output = QString::fromLocal8Bit(log.readAll()).trimmed();
    }
    // The output is collected before this test, so a tool that ran out of time still leaves what
    // it had printed.
    if (!finished)
    {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Searches the raw mount list for the path with a space on each side, so "/tmp/x/stick" does not
// match an entry for "/tmp/x/stick2". An unreadable list counts as not mounted.
bool isMountPoint(const QString& path)
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    const QByteArray needle = ' ' + QFile::encodeName(path) + ' ';
    return mounts.readAll().contains(needle);
}

} // namespace

FatImage::FatImage() = default;

// The body runs before the members are destroyed, so the volume is detached before mDir deletes
// its folder; otherwise that deletion would walk into the mounted file system.
FatImage::~FatImage()
{
    unmount();
}

bool FatImage::mount(QString& why)
{
    if (!mDir.isValid())
    {
        why = QStringLiteral("no temporary folder");
        return false;
    }
    const QString mkfs = findTool(QStringLiteral("mkfs.vfat"));
    if (mkfs.isEmpty())
    {
        why = QStringLiteral("mkfs.vfat is missing (package dosfstools)");
        return false;
    }
    mImage = mDir.filePath(QStringLiteral("stick.img"));
    QFile image(mImage);
    // resize() gives the file its full 128 MiB length without writing data; mkfs.vfat takes the
    // size of the volume from it.
    if (!image.open(QIODevice::WriteOnly) || !image.resize(128 * 1024 * 1024))
    {
        why = QStringLiteral("cannot make the image file");
        return false;
    }
    image.close();
    QString output;
    if (!run(mkfs, {mImage}, output))
    {
        why = QStringLiteral("mkfs.vfat failed: ") + output;
        return false;
    }
    const QString point = mDir.filePath(QStringLiteral("stick"));
    QDir().mkpath(point);

    QString loopOutput = QStringLiteral("mount is missing");
    const QString mountTool = findTool(QStringLiteral("mount"));
    // vfat stores no owners, so uid and gid give the files to the user running the test, and
    // umask=077 keeps others out.
    if (!mountTool.isEmpty() &&
        run(mountTool,
            {QStringLiteral("-t"), QStringLiteral("vfat"), QStringLiteral("-o"),
             QStringLiteral("loop,uid=%1,gid=%2,umask=077").arg(::getuid()).arg(::getgid()), mImage, point},
            loopOutput))
    {
        mMountPoint = point;
        mHow = QStringLiteral("loop");
        return true;
    }
    QString fuseOutput = QStringLiteral("fusefat is missing (package fusefat)");
    const QString fusefat = findTool(QStringLiteral("fusefat"));
    // A zero exit code is not enough here: the mount must also show up in the kernel's list before
    // it is reported as made.
    if (!fusefat.isEmpty() && QFile::exists(QStringLiteral("/dev/fuse")) &&
        run(fusefat, {QStringLiteral("-o"), QStringLiteral("rw+"), mImage, point}, fuseOutput,
            mDir.filePath(QStringLiteral("fusefat.log"))) &&
        isMountPoint(point))
    {
        mMountPoint = point;
        mHow = QStringLiteral("fusefat");
        return true;
    }
    why = QStringLiteral("cannot mount a FAT image here (loop: %1; fusefat: %2)").arg(loopOutput, fuseOutput);
    return false;
}

void FatImage::unmount()
{
    if (mMountPoint.isEmpty())
        return;
    QString output;
    if (mHow == QLatin1String("fusefat"))
    {
        const QString fusermount = findTool(QStringLiteral("fusermount"));
        if (!fusermount.isEmpty())
            run(fusermount, {QStringLiteral("-u"), mMountPoint}, output);
    }
    if (isMountPoint(mMountPoint))
        run(findTool(QStringLiteral("umount")), {mMountPoint}, output);
    if (isMountPoint(mMountPoint)) // still busy: let go as soon as it can
        run(findTool(QStringLiteral("umount")), {QStringLiteral("-l"), mMountPoint}, output);
    mMountPoint.clear();
}
