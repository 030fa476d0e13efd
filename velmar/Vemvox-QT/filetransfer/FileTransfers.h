#pragma once

// The main window's file transfers: it starts sending a file to a contact,
// opens a receiving dialog for every offer, keeps the open dialogs of both
// directions keyed by peer and file name, and routes the core's file events
// to the right dialog. A finished dialog stays open under the key with "<>"
// and the time appended, so the same file can go again meanwhile. GUI thread
// only.

#include "velmar/Vemvox-QT/filetransfer/FileTransferForms.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <string>

class IUserPreferences;
class QResourceManager;
class QWidget;
namespace Velmar {
class VelmarDoc;
}

class FileTransfers : public QObject
{
    Q_OBJECT
public:
    // At most this many files go to one contact at a time.
    static constexpr int kMaxSendsPerPeer = 3;

    struct Host
    {
        std::function<Velmar::VelmarDoc*()> core;
        std::function<IUserPreferences*()> preferences;
        QResourceManager* appRes = nullptr;
        QResourceManager* skin = nullptr;
        // Where message boxes and the file chooser are shown from.
        QWidget* window = nullptr;
    };

    explicit FileTransfers(Host host, QObject* parent = nullptr);
    ~FileTransfers() override;

    // Subscribes to the core's file events (once per core).
    void bind(Velmar::VelmarDoc& core);

    // Sends a file to the contact; an empty path asks for one. Refused (with
    // a message) for an empty file the user does not want to send, a fourth
    // file to the same contact, or the same file already going to it.
    void sendFile(const std::string& peerId, const QString& path);
    // At sign-out: every dialog closes, receiving first.
    void closeAll();

    const std::map<QString, QPointer<SendingFileFormImpl>>& sending() const { return mSending; }
    const std::map<QString, QPointer<ReceivingFileFormImpl>>& receiving() const { return mReceiving; }

    // The core's file events (peer, second text, file name, size).
    void onOffered(const std::string& peer, const std::string& text, const std::string& file, long size);
    void onAccepted(const std::string& peer, const std::string& text, const std::string& file, long size);
    void onReceived(const std::string& peer, const std::string& path, const std::string& file, long size);
    void onSent(const std::string& peer, const std::string& text, const std::string& file, long size);
    void onDeclined(const std::string& peer, const std::string& text, const std::string& file, long size);
    void onWithdrawn(const std::string& peer, const std::string& text, const std::string& file, long size);
    void onCancelled(const std::string& peer, const std::string& text, const std::string& file, long size);
    void onFailed(const std::string& peer, const std::string& text, const std::string& file, long size);
    void onEnded(const std::string& peer, const std::string& text, const std::string& file, long size);

public slots:
    void onSendDialogClose(const QString& key);
    void onRecvDialogClose(const QString& key);

private:
    template <typename Form>
    Form* take(std::map<QString, QPointer<Form>>& table, const std::string& peer, const std::string& file,
               QString* finishedKey);
    QString displayName(const std::string& peerId) const;

    Host mHost;
    Velmar::VelmarDoc* mBound = nullptr;
    std::map<QString, QPointer<SendingFileFormImpl>> mSending;
    std::map<QString, QPointer<ReceivingFileFormImpl>> mReceiving;
};
