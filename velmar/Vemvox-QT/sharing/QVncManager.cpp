/*
 * Runs desktop sharing sessions between the core, one dialog at a time and the VNC server or
 * viewer process. Core callbacks are packed into events and handled later in customEvent, which
 * creates or updates the dialog, starts or stops the plug-in and keeps the peer list, the pending
 * invitation and the two session flags in step. User answers travel the other way, from dialog
 * signals through the slots to the core. A dialog must not be deleted while one of its own signals
 * is running, so the closing slots post an event for that too.
 */
#include "velmar/Vemvox-QT/sharing/QVncManager.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/plugins/VemvoxPluginVNC.h"
#include "velmar/Vemvox-QT/shell/QProcessManager.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// One event class serves all the event types; each post method fills the fields its case reads and
// leaves the rest at their defaults.
struct SharingEvent : QEvent
{
    explicit SharingEvent(int type) : QEvent(static_cast<QEvent::Type>(type)) {}
    std::string peer;
    std::string text;
    std::string password;
    std::string host;
    int port = 0;
    int flag = 0;
    bool accepted = false;
    bool second = false;
    // Non-zero takes precedence over `accepted` when a RequestReturnEvent is handled.
    int error = 0;
    bool server = false;
    // Compared with the current dialog and never dereferenced, since that dialog may be gone by
    // the time the event arrives.
    QObject* object = nullptr;
};

} // namespace

QVncManager::QVncManager(Velmar::VelmarDoc* core, QResourceManager* appRes, QResourceManager* skin,
                         const CipherKey& key, const QString& vncFolder, Host host, QObject* parent, const char* name)
    : QObject(parent), mCore(core), mAppRes(appRes), mSkin(skin), mKey(key), mHost(std::move(host))
{
    setObjectName(QString::fromLatin1(name));
    // The process manager has to exist before the plug-in, which receives it in its constructor.
    mProcesses = new QProcessManager(this, QStringLiteral("QVncManager::mProcesses"));
    mPlugin = new VemvoxPluginVNC(mProcesses, vncFolder, this, QStringLiteral("QVncManager::mVncPlugin"));
    connect(mPlugin, &VemvoxPluginVNC::serverLaunchedNotify, this, &QVncManager::onServerProcessLaunched);
    connect(mPlugin, &VemvoxPluginVNC::clientTerminationNotify, this, &QVncManager::onProcessTerminated);
    // Without a core nothing is subscribed, and the other methods test mCore before they use it.
    if (mCore)
    {
        mCore->desktopSharingRequested += std::make_pair(this, &QVncManager::postInvited);
        mCore->desktopSharingEnded += std::make_pair(this, &QVncManager::postInviteCancelled);
        mCore->desktopSharingJoined += std::make_pair(this, &QVncManager::postAccepted);
        mCore->desktopSharingRejected += std::make_pair(this, &QVncManager::postDeclined);
        mCore->desktopSharingFailed += std::make_pair(this, &QVncManager::postFailed);
        mCore->desktopSharingLeft += std::make_pair(this, &QVncManager::postPeerLeft);
        mCore->desktopSharingEnding += std::make_pair(this, &QVncManager::postEnded);
        mCore->desktopJoinRequested += std::make_pair(this, &QVncManager::postConnectServer);
        mCore->desktopJoining += std::make_pair(this, &QVncManager::postConnectViewer);
    }
}

// The plug-in is stopped while this object is still whole. The dialog is given no parent, so it
// has to be deleted here; if it is already gone the QPointer yields null and the delete does
// nothing.
QVncManager::~QVncManager()
{
    mPlugin->stop();
    delete mDialog.data();
}

// ---- the core's callbacks -------------------------------------------------------------------

void QVncManager::postInvited(const std::string& peer, const std::string& text, bool showMine)
{
    auto* e = new SharingEvent(InvitedEvent);
    e->peer = peer, e->text = text, e->flag = showMine ? 1 : 0;
    QCoreApplication::postEvent(this, e);
}

void QVncManager::postInviteCancelled(const std::string& peer, bool flag)
{
    auto* e = new SharingEvent(InviteCancelledEvent);
    e->peer = peer, e->flag = flag;
    QCoreApplication::postEvent(this, e);
}

void QVncManager::postAccepted(const std::string& peer, bool flag)
{
    auto* e = new SharingEvent(RequestReturnEvent);
    e->peer = peer, e->accepted = true, e->second = flag;
    QCoreApplication::postEvent(this, e);
}

void QVncManager::postDeclined(const std::string& peer, bool flag)
{
    auto* e = new SharingEvent(RequestReturnEvent);
    e->peer = peer, e->accepted = false, e->second = flag;
    QCoreApplication::postEvent(this, e);
}

// Shares RequestReturnEvent with the accepted and declined answers, and only a non-zero code leads
// to the error branch: code 0 would be handled as a plain decline.
void QVncManager::postFailed(const std::string& peer, int code)
{
    auto* e = new SharingEvent(RequestReturnEvent);
    e->peer = peer, e->accepted = false, e->second = mStartedByUser && mShowsDesktop, e->error = code;
    QCoreApplication::postEvent(this, e);
}

void QVncManager::postPeerLeft(const std::string& peer, bool flag)
{
    auto* e = new SharingEvent(PeerLeftEvent);
    e->peer = peer, e->flag = flag;
    QCoreApplication::postEvent(this, e);
}

void QVncManager::postEnded()
{
    QCoreApplication::postEvent(this, new SharingEvent(EndedEvent));
}

void QVncManager::postConnectServer(const std::string& peer, const std::string& password, const std::string& host, int port)
{
    auto* e = new SharingEvent(ConnectEvent);
    e->peer = peer, e->password = password, e->host = host, e->port = port, e->server = true;
    QCoreApplication::postEvent(this, e);
}

void QVncManager::postConnectViewer(const std::string& peer, const std::string& password, const std::string& host, int port)
{
    auto* e = new SharingEvent(ConnectEvent);
    e->peer = peer, e->password = password, e->host = host, e->port = port, e->server = false;
    QCoreApplication::postEvent(this, e);
}

// ---- the dialog ----------------------------------------------------------------------------------

void QVncManager::createDialog(const std::vector<std::string>& peers, bool host, bool startedByUser)
{
    deleteDialog();
    DesktopSharingFormImpl::PeerTable table;
    for (const std::string& p : peers)
    {
        std::unique_ptr<Velmar::BuddyInfo> buddy = mCore ? mCore->getBuddy(p) : nullptr;
        // A peer the core does not know is listed under its raw identifier.
        table[p] = buddy ? QString::fromStdString(buddy->displayName()) : QString::fromStdString(p);
    }
    if (host)
        mDialog = new DesktopSharingFormHostImpl(mAppRes, mSkin, table, startedByUser);
    else
        mDialog = new DesktopSharingFormViewerImpl(mAppRes, mSkin, table, startedByUser);
    QScreen* screen = mHost.window ? mHost.window->screen() : QGuiApplication::primaryScreen();
    if (screen)
    {
        // Places the dialog at the top right of the usable area. QRect::right() is left + width -
        // 1, so on an area 1920 wide starting at 0 a dialog 300 wide goes to x = 1919 - 300 =
        // 1619.
        const QRect area = screen->availableGeometry();
        mDialog->move(area.right() - mDialog->width(), area.top());
    }
    connect(mDialog, &DesktopSharingFormImpl::rejectInvitation, this, &QVncManager::onRejectingInvitation);
    connect(mDialog, &DesktopSharingFormImpl::acceptInvitation, this, &QVncManager::onAcceptingInvitation);
    connect(mDialog, &DesktopSharingFormImpl::closeVnc, this, &QVncManager::onCloseVnc);
    connect(mDialog, &DesktopSharingFormImpl::sendBuddyIm, this, &QVncManager::onSendBuddyIm);
    connect(mDialog, &DesktopSharingFormImpl::callBuddy, this, &QVncManager::onCallBuddy);
    connect(mDialog, &DesktopSharingFormImpl::holdBuddy, this, &QVncManager::onHoldBuddy);
    connect(mDialog, &DesktopSharingFormImpl::resumeBuddy, this, &QVncManager::onResumeBuddy);
    connect(mDialog, &DesktopSharingFormImpl::sendBuddyFile, this, &QVncManager::onSendFile);
    // Covers a conversation window that is already open; one made later ties itself through
    // associateForm.
    if (mHost.findIMForm)
        if (QObject* im = mHost.findIMForm(mDialog->peer()))
            associateForm(mDialog->peer(), im);
    validateCallButtons();
}

// The ties go first, because dissociateForm needs the living dialog to disconnect both directions.
void QVncManager::deleteDialog()
{
    dissociateForm();
    delete mDialog.data();
    mDialog = nullptr;
}

// The two windows name the same signals and slots (the conversation window
// lives in another part of the program): they are joined by name.
void QVncManager::associateForm(const std::string& peer, QObject* imForm, DesktopSharingFormImpl* dialog)
{
    if (!dialog)
        dialog = mDialog;
    // A window for another peer is ignored before anything changes, so the present ties survive
    // such a call.
    if (!imForm || !dialog || dialog->peer() != peer)
        return;
    dissociateForm();
    // These names are resolved at run time: renaming a signal or slot in either class still
    // compiles, but the connection then fails with only a Qt warning.
    const std::pair<const char*, const char*> ties[] = {
        {SIGNAL(callBtnClicked()), SLOT(onAssociatedFormCallBtnClicked())},
        {SIGNAL(holdBtnClicked()), SLOT(onAssociatedFormHoldBtnClicked())},
        {SIGNAL(resumeBtnClicked()), SLOT(onAssociatedFormResumeBtnClicked())},
    };
    for (const auto& [signal, slot] : ties)
    {
        connect(dialog, signal, imForm, slot, Qt::UniqueConnection);
        connect(imForm, signal, dialog, slot, Qt::UniqueConnection);
    }
    connect(imForm, &QObject::destroyed, this, &QVncManager::onAssociatedFormDestroyed, Qt::UniqueConnection);
    mIMForm = imForm;
}

// Undoes associateForm from both ends. mIMForm is cleared even when no dialog is left to
// disconnect.
void QVncManager::dissociateForm()
{
    QObject* im = mIMForm;
    mIMForm = nullptr;
    if (!im)
        return;
    disconnect(im, &QObject::destroyed, this, &QVncManager::onAssociatedFormDestroyed);
    if (mDialog)
    {
        mDialog->disconnect(im);
        im->disconnect(mDialog);
    }
}

void QVncManager::onAssociatedFormDestroyed(QObject* form)
{
    // Qt clears QPointers before it emits destroyed(), so a null mIMForm is the usual case here.
    // If another window has been tied meanwhile, it is kept.
    if (form == mIMForm.data() || mIMForm.isNull())
        mIMForm = nullptr;
}

void QVncManager::removePeer(const std::string& peer)
{
    mPeers.erase(std::remove(mPeers.begin(), mPeers.end(), peer), mPeers.end());
}

// Offers this user's desktop, hence the host form. An empty list or a missing core leaves the
// present dialog alone. Replies raised during the request are only posted, so they are handled
// after control returns to the event loop, when the peers and flags below are set.
void QVncManager::inviteToShow(const std::vector<std::string>& peers)
{
    if (peers.empty() || !mCore)
        return;
    createDialog(peers, true, true);
    mPeers = peers;
    mDialog->show();
    if (peers.size() == 1)
        mCore->requestDesktopJoin(peers.front());
    else
        mCore->requestDesktopShareMulti(peers);
    mStartedByUser = true;
    mShowsDesktop = true;
}

// The mirror of inviteToShow: the viewer form, a single peer and the opposite request to the core.
void QVncManager::inviteToView(const std::string& peer)
{
    if (peer.empty() || !mCore)
        return;
    createDialog({peer}, false, true);
    mPeers = {peer};
    mDialog->show();
    mCore->requestDesktopShare(peer);
    mStartedByUser = true;
    mShowsDesktop = false;
}

void QVncManager::validateCallButtons()
{
    if (!mDialog)
        return;
    const std::string peer = mDialog->peer();
    std::unique_ptr<Velmar::BuddyInfo> buddy = mCore && !peer.empty() ? mCore->getBuddy(peer) : nullptr;
    // Reached for an empty peer, a missing core or an unknown buddy; there are no actions or
    // status to consult then.
    if (!buddy)
    {
        mDialog->showCallButton(DesktopSharingFormImpl::CallBtn, true);
        mDialog->setIMButtonEnabled(false);
        return;
    }
    // The order decides when several actions are offered: with both ResumeBuddy and HoldBuddy in
    // the set, the resume button wins. The call button is the fallback, with the flag false if
    // CallBuddy is absent.
    const Velmar::VelmarDoc::ConsoleActions actions = mCore->buddyActions(peer);
    if (actions.count(Velmar::VelmarDoc::ResumeBuddy))
        mDialog->showCallButton(DesktopSharingFormImpl::ResumeBtn, true);
    else if (actions.count(Velmar::VelmarDoc::HoldBuddy))
        mDialog->showCallButton(DesktopSharingFormImpl::HoldBtn, true);
    else
        mDialog->showCallButton(DesktopSharingFormImpl::CallBtn, actions.count(Velmar::VelmarDoc::CallBuddy) != 0);
    const int status = buddy->status();
    mDialog->setIMButtonEnabled(status >= 1 && status <= 4);
}

// The dialog's state decides what the core is told, so it is read before deleteDialog.
void QVncManager::stopDesktopSharing()
{
    mPlugin->stop();
    if (mDialog && mCore)
    {
        const int s = mDialog->state();
        // The first group of states ends the session. 1025 and 2049 reject instead, and only while
        // an invitation is pending; in other states the core is told nothing.
        if (s == 1024 || s == 1026 || s == 1028 || s == 2048 || s == 2050)
            mCore->endDesktopSharing();
        else if ((s == 1025 || s == 2049) && !mPendingPeer.empty())
            mCore->rejectDesktopSharing(mPendingPeer);
    }
    deleteDialog();
    mStartedByUser = mShowsDesktop = false;
    mPendingPeer.clear();
    mPeers.clear();
}

// Brings both accepted forms to Base64 before decrypting. "0a1b" has an even length and only hex
// digits, so its bytes 0A 1B become "Chs="; an odd length or any other character leaves the text
// as it came.
QString QVncManager::decryptPassword(const std::string& encrypted, const CipherKey& key)
{
    std::string stored = encrypted;
    // The session's form is hexadecimal; the stored-password form Base64.
    const bool hex = !encrypted.empty() && encrypted.size() % 2 == 0 &&
                     std::all_of(encrypted.begin(), encrypted.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (hex)
        stored = base64Encode(QByteArray::fromHex(QByteArray::fromStdString(encrypted)).toStdString());
    bool ok = false;
    const std::string text = aesDecryptString(stored, key.data(), 16, &ok);
    return ok ? QString::fromStdString(text) : QString();
}

// ---- events --------------------------------------------------------------------------------------

void QVncManager::customEvent(QEvent* event)
{
    // `e` may be read only under the cases below, whose events this class posts as SharingEvent;
    // the default branch passes on the untouched event.
    auto* e = static_cast<SharingEvent*>(event);
    switch (static_cast<int>(event->type()))
    {
    case InvitedEvent:
        if (e->peer.empty())
            return;
        createDialog({e->peer}, e->flag == 1, false);
        mDialog->show();
        mPeers = {e->peer};
        // Kept until the invitation is answered, cancelled or ended, so that stopDesktopSharing
        // knows whom to reject.
        mPendingPeer = e->peer;
        mStartedByUser = false;
        mShowsDesktop = e->flag == 1;
        break;
    case InviteCancelledEvent:
        if (mDialog)
            mDialog->onInvitationCancelled(e->peer, e->flag);
        if (mPendingPeer == e->peer)
            mPendingPeer.clear();
        removePeer(e->peer);
        break;
    case RequestReturnEvent:
        // An answer that arrives after the dialog was closed has nothing to update and is dropped.
        if (!mDialog)
            return;
        if (e->error != 0)
            mDialog->setError(e->error);
        else if (e->accepted)
            mDialog->onAccepted(e->peer);
        else
        {
            mDialog->onDeclined(e->peer);
            removePeer(e->peer);
        }
        break;
    case PeerLeftEvent:
        // The dialog may already be closed; one is made again, of the kind the session flags call
        // for, so that the user still sees who left.
        if (!mDialog)
        {
            createDialog({e->peer}, mStartedByUser && mShowsDesktop, mStartedByUser);
            mDialog->show();
        }
        mDialog->onPeerLeft(e->peer);
        removePeer(e->peer);
        break;
    case ConnectEvent: {
        // Only the address and port of the session the core accepted reach the
        // programs, and only after the plug-in has checked them.
        const QString password = decryptPassword(e->password, mKey);
        if (password.isEmpty())
            WarningLog(<< "Desktop sharing with " << e->peer << ": the session's password does not decrypt");
        mPlugin->setPeer(password, QString::fromStdString(e->host), e->port);
        // An empty password short-circuits, so the plug-in is not started without one. Either
        // failure is shown in the dialog and also ends the session in the core, which would
        // otherwise go on without a VNC program.
        if (password.isEmpty() || !mPlugin->start(e->server))
        {
            if (mDialog)
                mDialog->setError(-1);
            if (mCore)
                mCore->endDesktopSharing();
        }
        break;
    }
    case EndedEvent:
        // The dialog stays open after the end; only a failed stop puts an error in it.
        if (!mPlugin->stop() && mDialog)
            mDialog->setError(-1);
        mPeers.clear();
        mPendingPeer.clear();
        mStartedByUser = mShowsDesktop = false;
        break;
    case DeleteObjectEvent:
        // If a new dialog replaced the old one while the event was queued, the pointers differ and
        // the new one is kept.
        if (e->object && e->object == mDialog.data())
            deleteDialog();
        break;
    default:
        QObject::customEvent(event);
        break;
    }
}

// ---- the dialog's requests -------------------------------------------------------------------

void QVncManager::onRejectingInvitation(const std::string& peer)
{
    if (mCore)
        mCore->rejectDesktopSharing(peer);
    if (mPendingPeer == peer)
        mPendingPeer.clear();
    // This slot runs inside the dialog's own signal, so deleting it directly would destroy the
    // sender under its caller.
    auto* e = new SharingEvent(DeleteObjectEvent);
    e->object = mDialog;
    QCoreApplication::postEvent(this, e);
}

void QVncManager::onAcceptingInvitation(const std::string& peer)
{
    if (mCore)
        mCore->joinDesktopSharing(peer);
    // Once accepted, the invitation is no longer one stopDesktopSharing could reject. The VNC
    // program starts later, on a ConnectEvent.
    mPendingPeer.clear();
}

void QVncManager::onCloseVnc(const std::string& peer, bool terminate)
{
    // Without `terminate` only the dialog goes away, and the core's session is left as it is.
    if (terminate && mCore)
        mCore->endDesktopSharingWith(peer);
    auto* e = new SharingEvent(DeleteObjectEvent);
    e->object = mDialog;
    QCoreApplication::postEvent(this, e);
}

void QVncManager::onSendBuddyIm(const std::string& peer)
{
    if (mHost.openIM)
        mHost.openIM(peer);
}

void QVncManager::onCallBuddy(const std::string& peer)
{
    if (mHost.call)
        mHost.call(peer);
}

void QVncManager::onHoldBuddy(const std::string& peer)
{
    if (mCore)
        mCore->hold(peer);
}

void QVncManager::onResumeBuddy(const std::string& peer)
{
    if (mCore)
        mCore->resume(peer);
}

void QVncManager::onSendFile(const std::string& peer)
{
    if (mHost.sendFile)
        mHost.sendFile(peer);
}

// The core gets its confirmation only once the server process is up. With several peers the first
// in the list is named; with none, an empty string.
void QVncManager::onServerProcessLaunched(long)
{
    if (mCore)
        mCore->confirmDesktopSharing(mPeers.empty() ? std::string() : mPeers.front());
}

void QVncManager::onProcessTerminated(long, int)
{
    if (mCore)
        mCore->endDesktopSharing();
    // After a requested stop the dialog is shown again; a process that ended on its own takes the
    // dialog with it.
    if (mPlugin->stopRequested())
    {
        if (mDialog)
            mDialog->show();
    }
    else
        deleteDialog();
}
