// libFuzzer target: a contact-list file (".vxc" or, built with
// VX_FUZZ_MESSENGER, ".ctt") read from whatever bytes arrive.
#include "velmar/Vemvox-QT/dialogs/addcontacts/ContactListFile.h"

#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

// The path is built on the first call and kept for the life of the process. The process id in the
// name keeps fuzzing processes that share one temporary folder from overwriting each other's
// input.
QString scratchPath()
{
    static const QString path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return QString::fromLocal8Bit(tmp ? tmp : "/tmp") + QStringLiteral("/vx-fuzz-contactlist-") +
               QString::number(::getpid()) +
#ifdef VX_FUZZ_MESSENGER
               QStringLiteral(".ctt");
#else
               QStringLiteral(".vxc");
#endif
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = scratchPath();
    {
        // The file object has a block of its own so that its destructor flushes and closes the
        // file before the reader opens the same path. Truncate drops the tail of a longer earlier
        // input.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    QSet<QString> out;
#ifdef VX_FUZZ_MESSENGER
    readMessengerContactList(path, out);
#else
    readOwnContactList(path, out);
#endif
    QFile::remove(path);
    return 0;
}
