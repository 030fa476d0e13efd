#pragma once

// Desktop sharing between the core and the VNC programs: the core's sharing
// callbacks become posted events of this object, which keeps the one sharing
// dialog of the session, starts and stops the VNC server or viewer for the
// address and port of the accepted session, and carries the user's answers
// back to the core. The core must not call back after this object is gone
// (the main window's core goes first). GUI thread only.

#include "velmar/Vemvox-QT/prefs/PasswordCipher.h"
#include "velmar/Vemvox-QT/sharing/DesktopSharingForms.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

class QProcessManager;
class QResourceManager;
class VemvoxPluginVNC;
namespace Velmar {
class VelmarDoc;
}

class QVncManager : public QObject
{
    Q_OBJECT
public:
    // The key the session's VNC password is encrypted with, unless the
    // settings name another.
    static constexpr const char* kDefaultSharingKey = "a1c3e5f7092b4d6f8e0a2c4e6a8cae0d";
    // Event types posted to itself.
    enum EventType
    {
        ConnectEvent = 1035,
        EndedEvent = 1037,
        InvitedEvent = 1038,
        InviteCancelledEvent = 1039,
        RequestReturnEvent = 1040,
        PeerLeftEvent = 1041,
        DeleteObjectEvent = 1042
    };

    // What the dialog's tool bar asks of the main window.
    struct Host
    {
        std::function<void(const std::string&)> openIM;
        std::function<void(const std::string&)> call;
        std::function<void(const std::string&)> sendFile;
        // The peer's open conversation window (null when none): its call,
        // hold and resume buttons are tied to the dialog's.
        std::function<QObject*(const std::string&)> findIMForm;
        // The screen the dialog appears on is the one showing this widget.
        QWidget* window = nullptr;
    };

    // `vncFolder`: where the VNC programs are (empty: the programs in PATH).
    QVncManager(Velmar::VelmarDoc* core, QResourceManager* appRes, QResourceManager* skin, const CipherKey& key,
                const QString& vncFolder, Host host, QObject* parent = nullptr,
                const char* name = "MainFormImpl::QVncManager");
    ~QVncManager() override;

    void inviteToShow(const std::vector<std::string>& peers);
    void inviteToView(const std::string& peer);
    void stopDesktopSharing();
    void validateCallButtons();
    // Ties the call, hold and resume buttons of the peer's conversation window
    // and of the dialog (the current one when null) together, so that one
    // pressed in either is disabled in the other; nothing unless the dialog is
    // that peer's. The window calls it when it is made.
    void associateForm(const std::string& peer, QObject* imForm, DesktopSharingFormImpl* dialog = nullptr);
    QObject* associatedForm() const { return mIMForm; }

    DesktopSharingFormImpl* dialog() const { return mDialog; }
    VemvoxPluginVNC* plugin() const { return mPlugin; }
    const std::vector<std::string>& peers() const { return mPeers; }
    const std::string& pendingInvitation() const { return mPendingPeer; }

    // The VNC password from the form the core hands over (AES-128-CBC, as hex
    // or Base64); empty when it does not decrypt with the key.
    static QString decryptPassword(const std::string& encrypted, const CipherKey& key);

public slots:
    void onRejectingInvitation(const std::string& peer);
    void onAcceptingInvitation(const std::string& peer);
    void onCloseVnc(const std::string& peer, bool terminate);
    void onSendBuddyIm(const std::string& peer);
    void onCallBuddy(const std::string& peer);
    void onHoldBuddy(const std::string& peer);
    void onResumeBuddy(const std::string& peer);
    void onSendFile(const std::string& peer);
    void onServerProcessLaunched(long id);
    void onProcessTerminated(long id, int status);
    void onAssociatedFormDestroyed(QObject* form);

protected:
    void customEvent(QEvent* event) override;

private:
    // The core's callbacks, posted to this object.
    void postInvited(const std::string& peer, const std::string& text, bool showMine);
    void postInviteCancelled(const std::string& peer, bool flag);
    void postAccepted(const std::string& peer, bool flag);
    void postDeclined(const std::string& peer, bool flag);
    void postFailed(const std::string& peer, int code);
    void postPeerLeft(const std::string& peer, bool flag);
    void postEnded();
    void postConnectServer(const std::string& peer, const std::string& password, const std::string& host, int port);
    void postConnectViewer(const std::string& peer, const std::string& password, const std::string& host, int port);

    void createDialog(const std::vector<std::string>& peers, bool host, bool startedByUser);
    void deleteDialog();
    void dissociateForm();
    void removePeer(const std::string& peer);

    Velmar::VelmarDoc* mCore;
    QResourceManager* mAppRes;
    QResourceManager* mSkin;
    CipherKey mKey;
    Host mHost;
    QProcessManager* mProcesses;
    VemvoxPluginVNC* mPlugin;
    QPointer<DesktopSharingFormImpl> mDialog;
    QPointer<QObject> mIMForm;
    std::vector<std::string> mPeers;
    std::string mPendingPeer;
    bool mStartedByUser = false;
    bool mShowsDesktop = false;
};
