// File transfers: the AppFileTransfer machine takes incoming offers, one
// TargetFileTransfer machine follows each transfer, named by the pair (peer,
// file name).

#include "velmar/clientDriver/GUIDriver.h"

#include "base/Log.h"
#include "velmar/useragent/IUserAgent.h"

// Drives file transfers through state tables: public calls and incoming offers become queued
// events, and the transitions they trigger call the user agent and notify listeners through
// delegates. For an offer, the singleton machine registers a machine for that transfer and queues
// the offer again for it; sendFile likewise registers a machine, then queues the first event. A
// transfer that is over rests in ending until udt_ready takes it back to udtReady, where its
// machine is released. Registration must come before the first event, because both pass through
// the same queue in order.
#define VX_SUBSYSTEM ::vx::Log::SM

namespace Velmar {

namespace {

// A failed transfer stays in failedStale this long before the timeout cancels it with the user
// agent and reports it as stale.
constexpr int kStaleSeconds = 30;
// Upper limit for the stay in ending. Most paths queue udt_ready themselves and leave sooner; the
// timeout serves those that do not, such as a cancelled invitation.
constexpr int kEndingSeconds = 10;

} // namespace

// Builds the table for incoming offers and the one for single transfers. Until this has run there
// is no prototype to clone, and addTransfer returns false.
void GUIDriver::buildFileMachines()
{
    namespace S = FileStates;
    using E = FileTransferEvent;
    auto app = std::make_shared<MachineTable>();
    State* ready = app->state(S::ready);
    app->internal(ready, "ready_udt_recver_incoming", new FileTransferPredicate(E::udt_recver_incoming, 0))->actions +=
        std::make_pair(this, &GUIDriver::fileAction);
    mSingletons.push_back(std::make_unique<TableMachine>(MachineTypes::appFileTransfer(), "AppFileTransfer", app));

    auto t = std::make_shared<MachineTable>();
    State* udtReady = t->state(S::udtReady);
    State* sendInvite = t->state(S::sendInvite);
    State* recvInvite = t->state(S::recvInvite);
    State* inTransfer = t->state(S::inTransfer);
    State* stale = t->state(S::failedStale, kStaleSeconds);
    State* ending = t->state(S::ending, kEndingSeconds);
    udtReady->enterActions += std::make_pair(this, &GUIDriver::onTransferReady);
    const MachineType& type = MachineTypes::targetFileTransfer();
    auto ev = [](int code) { return new FileTransferPredicate(code, 1); };
    // fileAction picks its work by comparing transition names, so a name changed in this table
    // must be changed there too; otherwise the state still changes but its action is silently
    // skipped.
    auto act = [this](Transition* tr) { tr->actions += std::make_pair(this, &GUIDriver::fileAction); };
    act(t->external(udtReady, "udt_ready_outgoing", sendInvite, ev(E::udt_sender_outgoing)));
    act(t->external(udtReady, "udt_ready_incoming", recvInvite, ev(E::udt_recver_incoming)));
    act(t->external(recvInvite, "udt_recvInvite_accept", inTransfer, ev(E::udt_recver_accept)));
    act(t->external(recvInvite, "udt_recvInvite_reject", ending, ev(E::udt_recver_reject)));
    act(t->external(recvInvite, "udt_recvInvite_end_byPeer", ending, ev(E::udt_peer_ended)));
    act(t->external(sendInvite, "udt_sendInvite_accept", inTransfer, ev(E::udt_sender_accepted)));
    act(t->external(sendInvite, "udt_sendInvite_cancel", ending, ev(E::udt_sender_cancel)));
    act(t->external(sendInvite, "udt_sendInvite_fail", ending, ev(E::udt_sender_rejected)));
    act(t->external(inTransfer, "udt_inTransfer_cancel", ending, ev(E::udt_peer_end)));
    act(t->external(inTransfer, "udt_inTransfer_cancel_byPeer", ending, ev(E::udt_peer_ended)));
    act(t->external(inTransfer, "udt_inTransfer_fail", stale, ev(E::udt_failed)));
    act(t->external(inTransfer, "udt_inTransfer_finish", ending, ev(E::udt_sender_finish)));
    act(t->external(inTransfer, "udt_inTransfer_finish_byPeer", ending, ev(E::udt_recver_finished)));
    act(t->external(stale, "udt_failedStale_finish", ending, ev(E::udt_peer_ended)));
    act(t->external(stale, "udt_failedStale_finished", ending, ev(E::udt_peer_ended)));
    act(t->external(stale, "udt_failedStale_timeout", ending, new TimeoutPredicate(type)));
    // Needs no fileAction: entering udtReady already runs onTransferReady, which releases the
    // machine.
    t->external(ending, "udt_ending_toReady", udtReady, ev(E::udt_ready));
    act(t->internal(ending, "udt_ending_timeout", new TimeoutPredicate(type)));
    mTargetFileTransferPrototype = std::make_unique<DataMachine<TransferFields>>(type, "", t);
}

// Returns false when the pair already has a registered machine, so one pair never has two
// transfers at once. The fields are filled in before registerMachine, which takes ownership and
// makes the machine visible to lookups.
bool GUIDriver::addTransfer(const std::string& peer, const FileInfo& info)
{
    const std::string name = transferName(peer, info.name);
    if (runtimeMachine(MachineTypes::targetFileTransfer(), name) || !mTargetFileTransferPrototype)
        return false;
    Machine* m = mTargetFileTransferPrototype->clone(name);
    TransferFields* f = fieldsOf<TransferFields>(m);
    f->peerAddress = peer;
    f->fileInfo = info;
    registerMachine(m);
    return true;
}

// Asks for the step from ending to udtReady by event rather than directly, because the callers are
// still inside a transition of this machine. Does nothing if the machine is no longer registered.
void GUIDriver::queueTransferReady(const std::string& machineName)
{
    Machine* m = runtimeMachine(MachineTypes::targetFileTransfer(), machineName);
    if (!m)
        return;
    const TransferFields* f = fieldsOf<TransferFields>(m);
    auto* e = new FileTransferEvent(FileTransferEvent::udt_ready, f->peerAddress, std::string());
    e->fileInfo.name = f->fileInfo.name;
    mMachineSet.enqueue(e);
}

void GUIDriver::onTransferReady(const MachineType&, const std::string& name, Machine&, const State&)
{
    // Deferred, as the machine is still executing this very action. It leaves the registry at
    // once, so the pair can be used again, while its removal from the set waits its turn in the
    // queue.
    releaseMachine(MachineTypes::targetFileTransfer(), name, true);
}

void GUIDriver::fileAction(const MachineType&, const std::string& machineName, Machine& m, const State&,
                           const Transition& t, const Event* event, const State&)
{
    const auto* e = dynamic_cast<const FileTransferEvent*>(event);
    const std::string& name = t.name;
    // Null when there is no user agent or it does not offer file transfer. Each use below checks
    // for that, so states and notifications go on without it.
    IFileTransferUserAgent* files = dynamic_cast<IFileTransferUserAgent*>(mUserAgent.get());

    if (name == "ready_udt_recver_incoming")
    {
        if (!e)
            return;
        // Offers are taken from contacts only; anyone else is declined unseen.
        if (!isBuddy(e->peer))
        {
            WarningLog(<< "file offer from " << e->peer << ", who is not a contact: declined");
            if (files)
                files->rejectFile(e->peer, e->fileInfo, 603);
            return;
        }
        // The peer's name is cleaned and its paths dropped before anything is stored. Machine and
        // queued copy both use the cleaned name, so they refer to the same pair. If that pair
        // already has a transfer, the offer is not queued again.
        FileTransferEvent copy(*e);
        copy.fileInfo.name = safeFileName(e->fileInfo.name);
        copy.fileInfo.path.clear();
        copy.fileInfo.savePath.clear();
        if (addTransfer(copy.peer, copy.fileInfo))
            mMachineSet.enqueue(new FileTransferEvent(copy));
        return;
    }

    // Only transfer machines carry these fields. The branch for the singleton machine has to
    // return before this line.
    TransferFields& x = *fieldsOf<TransferFields>(&m);
    auto notify = [&](VelmarDoc::FileDelegate& d) {
        const FileInfo& info = e ? e->fileInfo : x.fileInfo;
        d(x.peerAddress, x.peerName, info.name, static_cast<long>(info.size));
    };
    // Timeouts carry no file event, so both timeout transitions end up here and must work from the
    // stored fields alone.
    if (!e)
    {
        if (name == "udt_failedStale_timeout")
        {
            if (files)
                files->cancelFile(x.peerAddress, x.fileInfo);
            fileStale(x.peerAddress, x.peerName, x.fileInfo.name, static_cast<long>(x.fileInfo.size));
        }
        queueTransferReady(machineName);
        return;
    }
    if (name == "udt_ready_outgoing")
    {
        x.incoming = 0;
        // sendFile put the contact's display name into secondAddress; it is kept here for later
        // notifications.
        x.peerName = e->secondAddress;
        x.fileInfo = e->fileInfo;
        if (files)
            files->sendFile(e->peer, e->fileInfo);
    }
    else if (name == "udt_ready_incoming")
    {
        x.incoming = 1;
        x.peerName = buddyName(e->peer);
        x.fileInfo = e->fileInfo;
        if (files)
            files->sendFileProvisional(e->peer, e->fileInfo);
        notify(fileOffered);
    }
    else if (name == "udt_recvInvite_accept")
    {
        // The user interface's copy: where the file is to be stored.
        x.fileInfo = e->fileInfo;
        // This copy replaces the stored one whole, so the name has to be cleaned again.
        x.fileInfo.name = safeFileName(e->fileInfo.name);
        if (files)
            files->acceptFile(e->peer, x.fileInfo);
    }
    else if (name == "udt_recvInvite_reject")
    {
        if (files)
            files->rejectFile(e->peer, e->fileInfo, 480);
        queueTransferReady(machineName);
    }
    else if (name == "udt_recvInvite_end_byPeer")
    {
        notify(fileOfferWithdrawn);
        queueTransferReady(machineName);
    }
    else if (name == "udt_sendInvite_accept")
        notify(fileAccepted);
    else if (name == "udt_sendInvite_cancel")
    {
        // No udt_ready is queued on this path, so the machine stays in ending until the 10 second
        // timeout queues it.
        if (files)
            files->cancelFile(e->peer, e->fileInfo);
        notify(fileOfferCancelled);
    }
    else if (name == "udt_sendInvite_fail")
    {
        notify(fileSendFailed);
        queueTransferReady(machineName);
    }
    else if (name == "udt_inTransfer_cancel")
    {
        if (files)
            files->cancelFile(e->peer, e->fileInfo);
        notify(fileCancelled);
        queueTransferReady(machineName);
    }
    else if (name == "udt_inTransfer_cancel_byPeer" || name == "udt_failedStale_finish" ||
             name == "udt_failedStale_finished")
    {
        notify(fileCancelled);
        queueTransferReady(machineName);
    }
    else if (name == "udt_inTransfer_fail")
    {
        // Nobody is notified yet. The values are saved because the stale timeout, 30 seconds
        // later, has no event to read them from.
        x.peerAddress = e->peer;
        x.fileInfo.name = e->fileInfo.name;
        x.fileInfo.size = e->fileInfo.size;
    }
    else if (name == "udt_inTransfer_finish")
    {
        notify(fileFinished);
        queueTransferReady(machineName);
    }
    else if (name == "udt_inTransfer_finish_byPeer")
    {
        if (files)
        {
            files->finishFile(e->peer, e->fileInfo);
            files->cancelFile(e->peer, e->fileInfo);
        }
        // The path stored at acceptance wins; the event's path is used only when the stored one is
        // empty.
        fileFinishedByPeer(e->peer, x.fileInfo.path.empty() ? e->fileInfo.path : x.fileInfo.path, e->fileInfo.name,
                           static_cast<long>(e->fileInfo.size));
        queueTransferReady(machineName);
    }
}

// ---- the core's file operations ----------------------------------------------------------

void GUIDriver::sendFile(const std::string& buddy, const FileInfo& info)
{
    std::string name;
    {
        // The lock covers just the lookup and the copy of the name, and is released before the
        // transfer is registered and queued. An unknown contact ends the call without a
        // notification.
        std::lock_guard<std::recursive_mutex> lock(mBuddyMutex);
        auto it = mBuddies.find(buddy);
        if (it == mBuddies.end())
            return;
        name = it->second.displayName();
    }
    addTransfer(buddy, info);
    auto* e = new FileTransferEvent(FileTransferEvent::udt_sender_outgoing, buddy, name);
    e->fileInfo = info;
    mMachineSet.enqueue(e);
}

namespace {

// Only queues the request. Whether it has any effect depends on the state the transfer is in when
// the event is handled.
void queueFileEvent(GUIDriver& core, int code, const std::string& buddy, const FileInfo& info)
{
    auto* e = new FileTransferEvent(code, buddy, std::string());
    e->fileInfo = info;
    core.machineSet().enqueue(e);
}

} // namespace

void GUIDriver::acceptFile(const std::string& b, const FileInfo& i)
{
    if (isBuddy(b))
        queueFileEvent(*this, FileTransferEvent::udt_recver_accept, b, i);
}

void GUIDriver::rejectFile(const std::string& b, const FileInfo& i)
{
    if (isBuddy(b))
        queueFileEvent(*this, FileTransferEvent::udt_recver_reject, b, i);
}

// Withdraws an invitation not yet answered: in the table only sendInvite has a transition for
// udt_sender_cancel. For a transfer already running, use cancelTransfer.
void GUIDriver::cancelFile(const std::string& b, const FileInfo& i)
{
    if (isBuddy(b))
        queueFileEvent(*this, FileTransferEvent::udt_sender_cancel, b, i);
}

// Counterpart of cancelFile for a running transfer, since udt_peer_end is accepted only in
// inTransfer, whichever side sends the file.
void GUIDriver::cancelTransfer(const std::string& b, const FileInfo& i)
{
    if (isBuddy(b))
        queueFileEvent(*this, FileTransferEvent::udt_peer_end, b, i);
}

} // namespace Velmar
