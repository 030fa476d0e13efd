/*
 * Gathers e-mail contacts from a single vCard file or a folder tree of them, leaving the parsing
 * to readVCardFile(). The two sources fill separate lists, and repeated imports add to them
 * without removing duplicates.
 */
#include "platform/addressbook/QContact.h"

#include "base/Log.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardPaths>

#define VX_SUBSYSTEM ::vx::Log::GUI

QContact::QContact() = default;
QContact::~QContact() = default;

bool QContact::importVCardFile(const QString& path)
{
    vx::addressbook::ReadStats stats;
    std::vector<Record> read;
    if (!vx::addressbook::readVCardFile(path, read, &stats))
    {
        InfoLog(<< "No vCard read from " << path.toStdString());
        return false;
    }
    InfoLog(<< "vCard file: " << stats.cards << " cards (" << stats.unfinished << " cut short), " << read.size()
            << " addresses");
    for (Record& r : read)
        if (!r.address.isEmpty())
            mFileContacts.push_back(std::move(r));
    return true;
}

bool QContact::importContactsFolder(const QString& folder, const std::function<bool()>& stop)
{
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isReadable())
        return false;
    QDirIterator it(folder, {QStringLiteral("*.vcf"), QStringLiteral("*.vcard"), QStringLiteral("*.VCF")},
                    QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
    int files = 0;
    // The limit counts files tried, including those that yield nothing, so it bounds the work and
    // not the number of contacts.
    while (it.hasNext() && files < kMaxFolderFiles)
    {
        // Stopping early still returns true and keeps the contacts read so far.
        if (stop && stop())
            break;
        const QString path = it.next();
        ++files;
        std::vector<Record> read;
        // One file that cannot be read as vCards does not fail the whole folder.
        if (!vx::addressbook::readVCardFile(path, read))
            continue;
        for (Record& r : read)
            if (!r.address.isEmpty())
                mFolderContacts.push_back(std::move(r));
    }
    InfoLog(<< "Contacts folder: " << files << " files, " << mFolderContacts.size() << " addresses");
    return true;
}

QString QContact::desktopContactsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/contacts");
}
