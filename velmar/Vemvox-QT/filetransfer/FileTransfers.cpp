/*
 * Keeps the open transfer dialogs in two maps, one for receiving and one for sending, and passes
 * the core's file events to the dialog they concern. After bind has hooked up the events, sendFile
 * and onOffered add entries under the contact id joined with the file name, and later events look
 * them up through take. An event that ends a transfer moves the entry to a new key, so the same
 * file can be sent again while the old dialog is still open. DialogClose erases entries by key.
 */
#include "velmar/Vemvox-QT/filetransfer/FileTransfers.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/filetransfer/FileTransferText.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString trFiles(const char* text)
{
    return QCoreApplication::translate("MainFormImpl", text);
}

// A running transfer is identified by the contact id and file name that the events carry: p1 and
// a.txt give p1a.txt.
QString keyOf(const std::string& peer, const std::string& file)
{
    return QString::fromStdString(peer) + QString::fromStdString(file);
}

} // namespace

FileTransfers::FileTransfers(Host host, QObject* parent) : QObject(parent), mHost(std::move(host))
{
    setObjectName(QStringLiteral("MainFormImpl::mFileTransfers"));
}

FileTransfers::~FileTransfers()
{
    for (auto& [key, form] : mReceiving)
        if (form)
            form->forceClose();
    for (auto& [key, form] : mSending)
        if (form)
            form->forceClose();
}

void FileTransfers::bind(Velmar::VelmarDoc& core)
{
    // A second call with the same core would register each handler twice.
    if (mBound == &core)
        return;
    mBound = &core;
    core.fileOffered += std::make_pair(this, &FileTransfers::onOffered);
    core.fileAccepted += std::make_pair(this, &FileTransfers::onAccepted);
    core.fileFinishedByPeer += std::make_pair(this, &FileTransfers::onReceived);
    core.fileFinished += std::make_pair(this, &FileTransfers::onSent);
    core.fileSendFailed += std::make_pair(this, &FileTransfers::onDeclined);
    core.fileOfferWithdrawn += std::make_pair(this, &FileTransfers::onWithdrawn);
    core.fileCancelled += std::make_pair(this, &FileTransfers::onCancelled);
    core.fileStale += std::make_pair(this, &FileTransfers::onFailed);
    core.fileOfferCancelled += std::make_pair(this, &FileTransfers::onEnded);
}

// Empty when there is no core or it returns no such contact. The mHost.core function itself may be
// unset, so it is tested before the call.
QString FileTransfers::displayName(const std::string& peerId) const
{
    Velmar::VelmarDoc* core = mHost.core ? mHost.core() : nullptr;
    if (core)
        if (std::unique_ptr<Velmar::BuddyInfo> buddy = core->getBuddy(peerId))
            return QString::fromStdString(buddy->displayName());
    return QString();
}

void FileTransfers::sendFile(const std::string& peerId, const QString& chosen)
{
    Velmar::VelmarDoc* core = mHost.core ? mHost.core() : nullptr;
    if (!core)
        return;
    QString path = chosen;
    if (path.isEmpty())
    {
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        if (folder.isEmpty() || !QDir(folder).exists())
            folder = QDir::homePath();
        path = filetransfer::ui().chooseOpenFile(mHost.window, trFiles("Choose a file"), folder);
        if (path.isEmpty())
            return;
    }
    const QFileInfo file(path);
    if (!file.isFile())
    {
        filetransfer::ui().warn(mHost.window, trFiles("Sending File"), trFiles("%1 is not a file that can be sent.").arg(path));
        return;
    }
    if (file.size() == 0 &&
        !filetransfer::ui().askYesNo(mHost.window, trFiles("Sending File"), trFiles("This is an empty file. Send it anyway?")))
        return;
    const QString peer = QString::fromStdString(peerId);
    // Counted after the questions above, whose message boxes let other events run and change the
    // map. Ended transfers carry <> in their key and do not count; offers still waiting for an
    // answer do.
    int running = 0;
    for (const auto& [key, form] : mSending)
        if (key.contains(peer) && !key.contains(QLatin1String("<>")))
            ++running;
    // The message below spells out the number 3, so it has to change together with
    // kMaxSendsPerPeer.
    if (running >= kMaxSendsPerPeer)
    {
        filetransfer::ui().warn(mHost.window, trFiles("Receive File"), trFiles("Sorry, only 3 files can be sent at one time."));
        return;
    }
    // Only the bare name goes into the key, so a file of the same name from another folder is
    // refused until the first transfer has ended.
    const QString key = peer + file.fileName();
    if (mSending.count(key))
    {
        filetransfer::ui().warn(mHost.window, trFiles("Receive File"), trFiles("The file is already being sent."));
        return;
    }
    auto* form = new SendingFileFormImpl(core, mHost.preferences ? mHost.preferences() : nullptr, mHost.appRes,
                                         mHost.skin, peer, displayName(peerId), file);
    connect(form, &SendingFileFormImpl::DialogClose, this, &FileTransfers::onSendDialogClose);
    // Registered before the core is asked to send, so that an event raised during that call
    // already finds its dialog.
    mSending[key] = form;
    form->show();
    form->raise();
    core->sendFile(peerId, form->fileRecord());
}

void FileTransfers::onOffered(const std::string& peer, const std::string& text, const std::string& file, long size)
{
    const QString key = keyOf(peer, file);
    // A repeated offer is dropped while the first still holds the key; a new dialog would push the
    // earlier one out of the map.
    if (mReceiving.count(key))
        return;
    Velmar::VelmarDoc* core = mHost.core ? mHost.core() : nullptr;
    QString name = QString::fromStdString(text);
    if (name.isEmpty())
        name = QString::fromStdString(peer);
    auto* form = new ReceivingFileFormImpl(core, mHost.preferences ? mHost.preferences() : nullptr, mHost.appRes,
                                           mHost.skin, QString::fromStdString(peer), name, file, size);
    connect(form, &ReceivingFileFormImpl::DialogClose, this, &FileTransfers::onRecvDialogClose);
    mReceiving[key] = form;
    form->show();
    form->raise();
    form->activateWindow();
}

template <typename Form>
Form* FileTransfers::take(std::map<QString, QPointer<Form>>& table, const std::string& peer, const std::string& file,
                          QString* finishedKey)
{
    auto it = table.find(keyOf(peer, file));
    if (it == table.end())
        return nullptr;
    Form* form = it->second;
    if (finishedKey)
    {
        // Milliseconds keep two quick sends of the same file apart.
        *finishedKey = it->first + QStringLiteral("<>") + QString::number(QDateTime::currentMSecsSinceEpoch());
        // The new key is built from it->first, so the erase must come after it. An entry whose
        // dialog is gone is not put back.
        table.erase(it);
        if (form)
            table[*finishedKey] = form;
    }
    return form;
}

void FileTransfers::onAccepted(const std::string& peer, const std::string&, const std::string& file, long)
{
    // No finished key is asked for: the transfer is only starting, and the event that ends it must
    // still find the plain key.
    if (SendingFileFormImpl* form = take(mSending, peer, file, nullptr))
        form->onTransferStarted();
}

void FileTransfers::onReceived(const std::string& peer, const std::string& path, const std::string& file, long)
{
    QString key;
    if (ReceivingFileFormImpl* form = take(mReceiving, peer, file, &key))
        form->onTransferCompleted(QFile::decodeName(QByteArray::fromStdString(path)), key);
    else if (!path.empty())
        QFile::remove(QFile::decodeName(QByteArray::fromStdString(path))); // nobody will move it anywhere
}

void FileTransfers::onSent(const std::string& peer, const std::string&, const std::string& file, long)
{
    QString key;
    if (SendingFileFormImpl* form = take(mSending, peer, file, &key))
        form->onTransferCompleted(key);
}

void FileTransfers::onDeclined(const std::string& peer, const std::string&, const std::string& file, long)
{
    QString key;
    if (SendingFileFormImpl* form = take(mSending, peer, file, &key))
        form->onRequestDeclined(key);
}

void FileTransfers::onWithdrawn(const std::string& peer, const std::string&, const std::string& file, long)
{
    QString key;
    if (ReceivingFileFormImpl* form = take(mReceiving, peer, file, &key))
        form->onRequestCancelled(key);
}

void FileTransfers::onCancelled(const std::string& peer, const std::string&, const std::string& file, long)
{
    QString key;
    // The event does not say which way the file was going, so both tables are tried.
    if (ReceivingFileFormImpl* form = take(mReceiving, peer, file, &key))
        form->onTransferCancelled(key);
    if (SendingFileFormImpl* form = take(mSending, peer, file, &key))
        form->onTransferCancelled(key);
}

void FileTransfers::onFailed(const std::string& peer, const std::string&, const std::string& file, long)
{
    QString key;
    if (ReceivingFileFormImpl* form = take(mReceiving, peer, file, &key))
        form->onTransferFailed(key);
    if (SendingFileFormImpl* form = take(mSending, peer, file, &key))
        form->onTransferFailed(key);
}

void FileTransfers::onEnded(const std::string& peer, const std::string&, const std::string& file, long)
{
    QString key;
    take(mSending, peer, file, &key);
}

void FileTransfers::onSendDialogClose(const QString& key)
{
    // Erasing a key that is no longer in the map does nothing, so a signal arriving after closeAll
    // has emptied it is harmless.
    mSending.erase(key);
}

void FileTransfers::onRecvDialogClose(const QString& key)
{
    mReceiving.erase(key);
}

void FileTransfers::closeAll()
{
    // Moved out first: a DialogClose raised while closing erases from the member map, and erasing
    // the current entry of the map being walked would invalidate the loop's iterator. The clear is
    // needed because a moved-from map is not guaranteed to be empty.
    auto receiving = std::move(mReceiving);
    mReceiving.clear();
    for (auto& [key, form] : receiving)
        if (form)
            form->forceClose();
    auto sending = std::move(mSending);
    mSending.clear();
    for (auto& [key, form] : sending)
        if (form)
            form->forceClose();
}
