// The bridge from the client core to the main window: every delegate of the
// core the window listens to, and the dispatch of the events the delegates
// post. Delegates fire on the GUI thread inside the core's processing step;
// members that act at once must not wait for the core, the others copy what
// they got into an event that the window handles after the step.
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/plugins/QPluginController.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/widgets/QPixmapSequence.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/diagnostics/DC_Report.h"
#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowWebServices.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/GUIDriver.h"
#include "velmar/clientDriver/IAudioControl.h"

#include <QApplication>
#include <QResizeEvent>

#include <utility>

#define VX_SUBSYSTEM ::vx::Log::GUI

using namespace VemvoxCustomEvents;

namespace {

// The sign-up dialog registers itself here while it is open; its result goes
// to it and nowhere else.
QPointer<QObject> gSignUpDialog;

// Builds the event on the heap because postEvent() takes ownership and deletes it after delivery;
// a stack event or a later delete by the caller would corrupt memory. The arguments go straight to
// the event's constructor, so a shared_ptr passed with std::move ends up in the event without
// another reference being taken. Qt also drops events still queued for a receiver that is
// destroyed, so nothing here has to cancel them.
template <typename Event, typename... Args>
void post(QObject* receiver, Args&&... args)
{
    QCoreApplication::postEvent(receiver, new Event(std::forward<Args>(args)...));
}

} // namespace

// There is one slot, so a later registration replaces the earlier one, and a null dialog clears
// it. The QPointer turns null by itself when the dialog is destroyed, so a dialog that closes
// without unregistering leaves no dangling receiver behind.
void setSignUpDialogReceiver(QObject* dialog)
{
    gSignUpDialog = dialog;
}

// Connects the core's delegates to their handlers. mCore and mDialogs are dereferenced without a
// test, so both must be set before the call. The members whose names start with "post" just queue
// an event for customEvent() or the sign-up dialog, while most of the "on" members do their work
// inside the core's step; onGetContextResult() is an "on" member that posts as well.
void MainFormImpl::bindCoreDelegates()
{
    Velmar::VelmarDoc& core = *mCore;
    core.playSound += std::make_pair(mMainFormImplAction, &MainFormImplAction::onAudioAction);
    core.stopSound += std::make_pair(mMainFormImplAction, &MainFormImplAction::onAudioActionStopped);
    core.logined += std::make_pair(this, &MainFormImpl::onLoggedIn);
    core.buddyUpdated += std::make_pair(this, &MainFormImpl::postBuddyUpdated);
    core.buddiesUpdated += std::make_pair(this, &MainFormImpl::postBuddiesUpdated);
    core.loggedOut += std::make_pair(this, &MainFormImpl::onLoggedOut);
    core.consoleActionsChanged += std::make_pair(this, &MainFormImpl::onConsoleActionsChanged);
    core.outgoingCallFailed += std::make_pair(this, &MainFormImpl::onOutgoingCallFailed);
    core.invitationReceived += std::make_pair(this, &MainFormImpl::postInvitation);
    core.loginError += std::make_pair(this, &MainFormImpl::onLoginFailed);
    core.messageReceived += std::make_pair(this, &MainFormImpl::onMessageArrived);
    core.messageFailed += std::make_pair(this, &MainFormImpl::onMessageFailed);
    core.buddyOnlineNotify += std::make_pair(this, &MainFormImpl::postBuddyOnlineNotify);
    core.buddyRemoved += std::make_pair(this, &MainFormImpl::postBuddyRemoved);
    core.displayNameChanged += std::make_pair(this, &MainFormImpl::onDisplayNameChanged);
    core.callSessionsBegun += std::make_pair(this, &MainFormImpl::onInCall);
    core.callSessionsEnding += std::make_pair(this, &MainFormImpl::onNotInCall);
    core.callHeld += std::make_pair(this, &MainFormImpl::onCallOnHold);
    core.callResumed += std::make_pair(this, &MainFormImpl::onCallResumed);
    core.callHeldByPeer += std::make_pair(this, &MainFormImpl::onCallHeldByPeer);
    // A resume by either side lands in the same handler, unlike a hold, where the peer's hold has
    // a handler of its own.
    core.callResumedByPeer += std::make_pair(this, &MainFormImpl::onCallResumed);
    core.placingCall += std::make_pair(this, &MainFormImpl::onOutgoingCall);
    core.callPlaced += std::make_pair(this, &MainFormImpl::onPlacingCall);
    core.incomingCall += std::make_pair(this, &MainFormImpl::onIncomingCall);
    core.callConnected += std::make_pair(this, &MainFormImpl::onCallConnected);
    core.callEnded += std::make_pair(this, &MainFormImpl::onCallEnded);
    core.callFinished += std::make_pair(this, &MainFormImpl::onCallFinished);
    core.missedCallsChanged += std::make_pair(this, &MainFormImpl::onMissedCallsChanged);
    core.callMeCountChanged += std::make_pair(this, &MainFormImpl::onCallMesChanged);
    core.coBranderUrlReceived += std::make_pair(this, &MainFormImpl::postCoBranderUrl);
    core.versionInfoReceived += std::make_pair(this, &MainFormImpl::postVersionInfo);
    core.contextReturned += std::make_pair(this, &MainFormImpl::onGetContextResult);
    core.userAdded += std::make_pair(this, &MainFormImpl::postAddUserResult);
    core.passwordChanged += std::make_pair(this, &MainFormImpl::postPasswordChanged);
    core.noAudioDevice += std::make_pair(this, &MainFormImpl::postNoAudioDevice);
    core.contactsRetrieved += std::make_pair(this, &MainFormImpl::postContactsRetrieved);
    core.contactAdded += std::make_pair(this, &MainFormImpl::postContactAdded);
    core.contactRemoved += std::make_pair(this, &MainFormImpl::postContactRemoved);
    core.contactRenamed += std::make_pair(this, &MainFormImpl::postContactRenamed);
    core.buddiesAdded += std::make_pair(this, &MainFormImpl::postBuddiesAdded);
    core.categoryAdded += std::make_pair(this, &MainFormImpl::postCategoryAdded);
    core.categoryDeleted += std::make_pair(this, &MainFormImpl::postCategoryDeleted);
    core.categoryRenamed += std::make_pair(this, &MainFormImpl::postCategoryRenamed);
    core.buddyCategorySet += std::make_pair(this, &MainFormImpl::postBuddyCategorySet);
    core.categorizedBuddiesReceived += std::make_pair(this, &MainFormImpl::postCategorizedBuddies);
    // Nine delegates with one signature share one handler. The handler is not told which of them
    // fired, so its log line shows the peer and the file but not the kind of event.
    for (Velmar::VelmarDoc::FileDelegate* file :
         {&core.fileOffered, &core.fileStale, &core.fileAccepted, &core.fileSendFailed, &core.fileOfferWithdrawn,
          &core.fileCancelled, &core.fileFinishedByPeer, &core.fileFinished, &core.fileOfferCancelled})
        *file += std::make_pair(this, &MainFormImpl::onFileEvent);
    mDialogs->bindCore(core);
    // The core may have no audio control; the input level is then left unconnected and the rest of
    // the binding goes on.
    if (Velmar::IAudioControl* audio = core.audioControl())
        audio->inputLevel += std::make_pair(this, &MainFormImpl::onInputLevel);

    // These delegates belong to GUIDriver and not to the VelmarDoc interface. With another kind of
    // core the cast gives null, and the window runs without the login counters, the call quality
    // and the balance updates.
    if (auto* driver = dynamic_cast<Velmar::GUIDriver*>(mCore))
    {
        driver->sipLoginSucceeded += std::make_pair(mMainFormImplAction, &MainFormImplAction::countSipLoginSuccess);
        driver->sipLoginFailed += std::make_pair(mMainFormImplAction, &MainFormImplAction::onSipRegistrationFailed);
        driver->soapLoginSucceeded += std::make_pair(mMainFormImplAction, &MainFormImplAction::countSoapLoginSuccess);
        driver->soapLoginFailed += std::make_pair(mMainFormImplAction, &MainFormImplAction::onSoapLoginFailed);
        driver->loginStarted += std::make_pair(this, &MainFormImpl::onLoginStarted);
        driver->callQualityChanged += std::make_pair(this, &MainFormImpl::onNetworkValue);
        driver->phoneCallEnded += std::make_pair(this, &MainFormImpl::onBalanceChanged);
    }
}

// ---- posting members ----------------------------------------------------------------

void MainFormImpl::postBuddyUpdated(const std::string& id) { post<QBuddyEvent>(this, UpdateBuddy, id); }
// The event carries the whole list, so customEvent() can refresh the tree in one pass with a
// single sort at the end, where one UpdateBuddy event per id would sort each time.
void MainFormImpl::postBuddiesUpdated(const std::vector<std::string>& ids) { post<QUpdateBuddiesEvent>(this, ids); }
void MainFormImpl::postInvitation(const Velmar::InvitationStruct& inv) { post<QInvitationEvent>(this, inv); }
void MainFormImpl::postBuddyOnlineNotify(const std::string& id) { post<QBuddyEvent>(this, BuddyOnlineNotify, id); }
void MainFormImpl::postBuddyRemoved(const std::string& id) { post<QBuddyEvent>(this, BuddyRemoved, id); }

// An empty URL is dropped here, so the handler in customEvent() gets no empty one from the core
// and does not test for it.
void MainFormImpl::postCoBranderUrl(int code, const std::string& url)
{
    if (!url.empty())
        post<QCoBranderUrlEvent>(this, code, url);
}

void MainFormImpl::postVersionInfo(const VelmarVersionInfo& info) { post<QVelmarVersionInfoEvent>(this, info); }

// Success needs no event. A failure is sorted by its HTTP status: 407, proxy authentication
// required, leads to handleProxyAuthRequired(), and any other value, such as 503, leads to a timed
// retry. Retrying a 407 without new credentials would just fail again.
void MainFormImpl::onGetContextResult(bool ok, int status)
{
    if (ok)
        return;
    post<QPlainEvent>(this, status == 407 ? HttpProxyAuthRequired : GetContextRetry);
}

// The receiver is the dialog and not this window, which is why customEvent() below has no case for
// AddUser.
void MainFormImpl::postAddUserResult(Velmar::VelmarDoc::Result result)
{
    // Only an open sign-up dialog wants it; with none it is dropped.
    if (gSignUpDialog)
        post<QResultEvent>(gSignUpDialog.data(), AddUser, static_cast<int>(result));
}

// The result travels as an int and is compared with VelmarDoc::Ok on arrival. The text becomes the
// value of the web cookie when the change succeeded.
void MainFormImpl::postPasswordChanged(Velmar::VelmarDoc::Result result, const std::string& text)
{
    post<QPasswordChangedEvent>(this, static_cast<int>(result), text);
}

void MainFormImpl::postNoAudioDevice() { post<QPlainEvent>(this, NoAudioDevice); }

// The map is handed over by shared pointer, so a long contact list is not copied; the event keeps
// it alive until it has been handled. The pointer may be null, which customEvent() tests.
void MainFormImpl::postContactsRetrieved(std::shared_ptr<Velmar::VelmarDoc::StringMap> contacts)
{
    post<QNonPresenceContactsRetrievedEvent>(this, std::move(contacts));
}

// An added contact is posted under the type NonPresenceContactRetrieved, so it enters the window
// through handleContactRetrieved().
void MainFormImpl::postContactAdded(const std::string& number, const std::string& name, int result)
{
    post<QNonPresenceContactEvent>(this, NonPresenceContactRetrieved, number, name, result);
}

// A removal shares the event class of an added contact but has no name to give. The empty string
// fills that place, and the removal case does not read it.
void MainFormImpl::postContactRemoved(const std::string& number, int result)
{
    post<QNonPresenceContactEvent>(this, NonPresenceContactRemoved, number, std::string(), result);
}

void MainFormImpl::postContactRenamed(const std::string& oldNumber, const std::string& newNumber,
                                      const std::string& name, int result)
{
    post<QNonPresenceContactRenamedEvent>(this, oldNumber, newNumber, name, result);
}

void MainFormImpl::postBuddiesAdded(const std::vector<std::string>& ids, const std::vector<std::string>& addresses,
                                    const std::string& version)
{
    post<QBuddiesAddedEvent>(this, ids, addresses, version);
}

void MainFormImpl::postCategoryAdded(const std::string& name, Velmar::VelmarDoc::Result result)
{
    post<QCategoryEvent>(this, CategoryAdded, name, static_cast<int>(result));
}

void MainFormImpl::postCategoryDeleted(const std::string& name, Velmar::VelmarDoc::Result result)
{
    post<QCategoryEvent>(this, CategoryDeleted, name, static_cast<int>(result));
}

// Both names are strings, so the compiler would not catch a swap. When "Work" is renamed to
// "Office", the core calls with ("Office", "Work") and the event holds "Work" as oldName and
// "Office" as newName.
void MainFormImpl::postCategoryRenamed(const std::string& newName, const std::string& oldName,
                                       Velmar::VelmarDoc::Result result)
{
    // The core names the new folder name first; the event keeps the old one first.
    post<QCategoryRenamedEvent>(this, oldName, newName, static_cast<int>(result));
}

void MainFormImpl::postBuddyCategorySet(const std::string& buddy, const std::string& category,
                                        Velmar::VelmarDoc::Result result)
{
    post<QCategorySetEvent>(this, buddy, category, static_cast<int>(result));
}

void MainFormImpl::postCategorizedBuddies(std::shared_ptr<Velmar::VelmarDoc::CategoryMap> categories)
{
    post<QCategorizedBuddiesUpdateEvent>(this, std::move(categories));
}

// ---- members that act at once ----------------------------------------------------------

void MainFormImpl::onMessageArrived(const std::string& from, const std::string& text, int number)
{
    // Counts messages that arrive; failed ones go through onMessageFailed(), which leaves this
    // counter alone.
    DC_UsageCounters::incrementIMRecvCount();
    mDialogs->deliverMessage(from, text, number, false);
}

// Takes the same path as an arrived message, with the last argument true to mark the failure. The
// first argument is then the person written to, not the sender.
void MainFormImpl::onMessageFailed(const std::string& to, const std::string& text, int number)
{
    mDialogs->deliverMessage(to, text, number, true);
}

void MainFormImpl::onFileEvent(const std::string& peer, const std::string& file, const std::string&, long)
{
    InfoLog(<< "File transfer event with " << peer << ": " << file);
}

// ---- dispatch --------------------------------------------------------------------------

void MainFormImpl::customEvent(QEvent* event)
{
    // The type alone decides which class the event is cast to, and static_cast does not check it.
    // Whoever posts a type must therefore use the class its case expects: BuddyRemoved must come
    // as a QBuddyEvent, for example. A new type needs the same pairing on both sides.
    switch (static_cast<int>(event->type()))
    {
    case SoftwareUpdate:
        handleSoftwareUpdate();
        break;
    case Invitation:
        handleInvitation(static_cast<QInvitationEvent*>(event)->invitation);
        break;
    case BuddyOnlineNotify:
        handleBuddyOnlineNotify(static_cast<QBuddyEvent*>(event)->buddy);
        break;
    case BuddyRemoved:
        handleBuddyRemoved(static_cast<QBuddyEvent*>(event)->buddy);
        break;
    // The event is handled some time after it was posted, so mCore is tested at this point;
    // without a core the request is dropped.
    case PopupCallBuddy:
        if (mCore)
            mCore->callBuddy(static_cast<QBuddyEvent*>(event)->buddy);
        break;
    case PopupMessageBuddy:
        // The buddy's actions are looked up when the event is handled, not when it was posted, so
        // the form opens only if messaging that buddy is possible at this moment.
        if (mCore && mCore->buddyActions(static_cast<QBuddyEvent*>(event)->buddy).count(Velmar::VelmarDoc::IMBuddy))
            mDialogs->showIMForm(static_cast<QBuddyEvent*>(event)->buddy);
        break;
    case PopupNotifyBuddy:
        mDialogs->openNotifyMe(static_cast<QBuddyEvent*>(event)->buddy);
        break;
    case TipsOfTheDay:
        showTipsOfTheDay();
        break;
    case CoBranderUrl:
        InfoLog(<< "Co-brand description at " << static_cast<QCoBranderUrlEvent*>(event)->url);
        MainWindowWebServices::of(*this).onCoBranderUrl(static_cast<QCoBranderUrlEvent*>(event)->url);
        break;
    case CanLogin:
        // The flag is set first so that proceedToSignIn() already runs with it raised.
        mVersionSettled = true;
        proceedToSignIn();
        break;
    case PasswordChanged:
        // With no callback waiting, the whole result is ignored, and the cookie is left as it was
        // too.
        if (mPasswordChangeDone)
        {
            const auto* changed = static_cast<QPasswordChangedEvent*>(event);
            const bool ok = changed->result == Velmar::VelmarDoc::Ok;
            // Keeps the web cookie in step with the new password result. A failed change leaves
            // the old cookie in place, and the cookie is written before the callback runs, so the
            // callback can already rely on it.
            if (ok && mCore)
                Velmar::setCookie(Velmar::makeWebUrl(mCore->webDomain().c_str()), "VelmarId", changed->text);
            // Empties the member before the call is made. The callback can thus start another
            // password change and store a new callback without having it wiped afterwards, and a
            // second event cannot run the old one again.
            std::exchange(mPasswordChangeDone, nullptr)(ok);
        }
        break;
    case UpdateBuddy:
        if (mGeneralBuddyTreeView)
        {
            // The column is read before sorting is switched off and is restored below. With
            // sorting on, the tree could move rows while updateBuddy() is changing them.
            const int column = mGeneralBuddyTreeView->sortColumn();
            mGeneralBuddyTreeView->setSortingEnabled(false);
            updateBuddy(static_cast<QBuddyEvent*>(event)->buddy, nullptr, false);
            mGeneralBuddyTreeView->setSortingEnabled(true);
            // A negative column means that none was chosen, and the first one is used: -1 becomes
            // 0, while 2 stays 2.
            mGeneralBuddyTreeView->sortByColumn(column < 0 ? 0 : column, Qt::AscendingOrder);
        }
        break;
    case UpdateBuddies:
        if (mGeneralBuddyTreeView)
        {
            const int column = mGeneralBuddyTreeView->sortColumn();
            // Sorting stays off for the whole loop, so a list of 200 buddies costs one sort after
            // the loop instead of one for every changed row.
            mGeneralBuddyTreeView->setSortingEnabled(false);
            for (const std::string& id : static_cast<QUpdateBuddiesEvent*>(event)->buddies)
                updateBuddy(id, nullptr, true);
            mGeneralBuddyTreeView->setSortingEnabled(true);
            mGeneralBuddyTreeView->sortByColumn(column < 0 ? 0 : column, Qt::AscendingOrder);
        }
        break;
    case NoAudioDevice:
        messageBox(true, tr("There is no recording device available for %1 to access").arg(coBrandName()));
        break;
    case HttpProxyAuthRequired:
        handleProxyAuthRequired();
        break;
    case GetContextRetry:
        // Waits 5000 ms, that is five seconds, between attempts, so a server that is down is not
        // called in a tight loop. Passing this as the context makes Qt drop the call if the window
        // is destroyed before the timer fires.
        QTimer::singleShot(5000, this, &MainFormImpl::onGetContextRetry);
        break;
    case VersionInfo:
        // Without a plugin controller the version information is discarded.
        if (mPluginController)
            mPluginController->updatePlugin(static_cast<QVelmarVersionInfoEvent*>(event)->info);
        break;
    case NonPresenceContactRetrieved:
    {
        auto* e = static_cast<QNonPresenceContactEvent*>(event);
        handleContactRetrieved(e->number, e->name, e->result);
        break;
    }
    case NonPresenceContactsRetrieved:
        // The reference points into the event, which Qt deletes after this function returns. The
        // handler gets the map itself and must copy what it wants to keep.
        if (auto& contacts = static_cast<QNonPresenceContactsRetrievedEvent*>(event)->contacts)
            handleContactsRetrieved(*contacts);
        break;
    case NonPresenceContactRemoved:
    {
        auto* e = static_cast<QNonPresenceContactEvent*>(event);
        handleContactRemoved(e->number, e->result);
        break;
    }
    case NonPresenceContactRenamed:
    {
        auto* e = static_cast<QNonPresenceContactRenamedEvent*>(event);
        handleContactRenamed(e->oldNumber, e->newNumber, e->newName, e->result);
        break;
    }
    case BuddiesAdded:
        for (const std::string& address : static_cast<QBuddiesAddedEvent*>(event)->addresses)
            updateBuddy(address, nullptr, false);
        break;
    case CategoryAdded:
    {
        auto* e = static_cast<QCategoryEvent*>(event);
        handleCategoryAdded(e->name, e->result);
        break;
    }
    case CategoryDeleted:
    {
        auto* e = static_cast<QCategoryEvent*>(event);
        handleCategoryDeleted(e->name, e->result);
        break;
    }
    case CategoryRenamed:
    {
        auto* e = static_cast<QCategoryRenamedEvent*>(event);
        handleCategoryRenamed(e->oldName, e->newName, e->result);
        break;
    }
    case CategorySet:
    {
        auto* e = static_cast<QCategorySetEvent*>(event);
        handleCategorySet(e->buddy, e->category, e->result);
        break;
    }
    case CategorizedBuddiesUpdate:
        // As with the contacts, a null map is skipped, so handleCategorizedBuddies() can count on
        // a real one.
        if (auto& categories = static_cast<QCategorizedBuddiesUpdateEvent*>(event)->categories)
            handleCategorizedBuddies(*categories);
        break;
    case QuitApp:
        onContextQuit();
        break;
    default:
        break;
    }
}
