// The archive reader over arbitrary bytes: load the directory, list it, and
// extract every member and a few names that are not there.
#include "velmar/Vemvox-QT/skin/QZlibDir.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fuzz.dir"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    QZlibDir archive;
    if (!archive.loadDirectory(path))
        return 0;
    QByteArray out;
    const QStringList names = archive.names();
    for (const QString& name : names)
        archive.readFile(name, out);
    archive.readFile(QStringLiteral("VemvoxSkin.xml"), out);
    archive.readFile(QString(), out);
    return 0;
}
