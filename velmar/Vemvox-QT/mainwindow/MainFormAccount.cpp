// What the main window does when the core reports on the account (sign-in,
// sign-out, failures, display name, allowed commands), on the contact list
// (buddies, phone book, folders, invitations) and on the services around it.
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowPages.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/widgets/QPixmapSequence.h"
#include "velmar/Vemvox-QT/app/TestReport.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/dialogs/MessageFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/TipsOfTheDayFormV2.h"
#include "velmar/Vemvox-QT/frame/QAutoCloseForm.h"
#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowWebServices.h"
#include "velmar/Vemvox-QT/mainwindow/MonitorPanel.h"
#include "velmar/Vemvox-QT/mainwindow/QNonPresenceContactItem.h"
#include "velmar/Vemvox-QT/plugins/QPluginController.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/TextUtils.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/tray/QTrayIcon.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/AccountIds.h"
#include "velmar/clientDriver/CoreHelpers.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QResizeEvent>
#include <QTimer>

#define VX_SUBSYSTEM ::vx::Log::GUI

using namespace VemvoxCustomEvents;

namespace {

const QColor kFolderColor(0, 51, 153);

} // namespace

// ---- sign-in ----------------------------------------------------------------------

void MainFormImpl::proceedToSignIn()
{
    // Stays true when the next check returns early, which records that sign-in was reached but is
    // held up by the version check. It is cleared only when the method runs to its end.
    mSignInStageInProgress = true;
    if (!mVersionSettled)
        return;
    setLoginStatusText(QString());
    const Velmar::IVelmarPreferences& prefs = mMainFormImplAction->preferences();
    const IUserPreferences& user = mMainFormImplAction->preferences();
    // Automatic sign-in needs the setting, an account id and a password. With the setting on but
    // no stored password, for example, the fields are enabled and the user has to complete them.
    if (user.signMeInAutomatically() && !prefs.accountId().empty() && !prefs.password().empty())
    {
        setLoginControlsEnabled(false);
        startSignIn();
    }
    else
    {
        setLoginControlsEnabled(true);
        onLoginEditTextChanged();
    }
    mSignInStageInProgress = false;
    if (programDriveType() != 2)
        if (QAction* item = menuItem(302))
            item->setEnabled(true);
}

// Runs the whole change to the signed-in state. onSignedIn() comes first because it sets up the
// account's folders, call log and view; the dial history, plug-ins, a waiting dial target and the
// balance request follow on top of that. SignInCompleted is set between the two parts, apart from
// the SignedIn flag that onSignedIn() sets.
void MainFormImpl::onLoggedIn(const std::string& name, const std::string& webBase, const std::string& cookie,
                              const std::string& balanceUrl)
{
    mCancelLoginImageButton->setEnabled(false);
    onSignedIn(QLoginedEvent(name, webBase, cookie));
    mStateFlags |= SignInCompleted;
    if (mDialComboBox)
    {
        // Emptied before it is filled, so a second sign-in does not list the previous account's
        // numbers again.
        mDialComboBox->clear();
        mMainFormImplAction->fillDialHistory(mDialComboBox);
        showDialHint();
    }
    startIdleTimerWhenAllowed();
    if (mPluginController)
        mPluginController->startAll();
    mSigningText.clear();
    mSigningStatusLabel->clear();
    mSigningStatusLabel->hide();
    scheduleAutoAddFriend();
    dialPendingTarget();
    MainWindowWebServices::of(*this).requestBalance(balanceUrl);
    mViewComboBox_activated(0);
    testReport(QStringLiteral("signed-in ") + accountIdText());
}

void MainFormImpl::onSignedIn(const QLoginedEvent& event)
{
    // The folders are made before the call log is opened and the profile path is taken; keep this
    // order.
    createProfileFolders(accountIdText());
    mMainFormImplAction->openCallLog(QString());
    mUserDataFolder = accountProfileFolder();
    // The cookie is stored before reloadBrandTabs() further down, so it is in place when those
    // pages load.
    Velmar::setCookie(Velmar::makeWebUrl(event.webBase.c_str()), "VelmarId", event.cookie);
    mLastServiceMessage.clear();
    setLoginStatusText(QString());
    showSignedInView();
    setLoginControlsEnabled(false);
    mStateFlags |= SignedIn; // setLoginControlsEnabled(false) keeps it; be explicit.
    setSignOutEnabled(true);
    onDisplayNameChanged(event.displayName);
    setStatus(mLoginAsStatus);
    disableContactButtons();
    mLastMissedCalls = mLastCallMes = 0;
    const IUserPreferences& user = mMainFormImplAction->preferences();
    // mTipsOffered limits the offer to the first sign-in of this window; signing out does not
    // reset it. The tip is posted as an event, so it is handled after this method has finished and
    // the signed-in view is up.
    if (!mTipsOffered && user.showTip())
    {
        mTipsOffered = true;
        QCoreApplication::postEvent(this, new QPlainEvent(TipsOfTheDay));
    }
    mDialogs->optionsDisableLogoutUserSetting(false);
    MainWindowPages::of(*this).reloadBrandTabs();
    mIdleWatch = true;
    if (ControlApi* control = controlApi())
        control->notifySignedIn(accountInfoText());
}

// Sorts failures into three outcomes. A wrong name or password keeps the sign-in form and puts the
// focus on the password; the other known codes go back to the signed-out view; a code without a
// message here only clears the status text and ends.
void MainFormImpl::onLoginFailed(Velmar::ErrorCode code)
{
    // onLoggedIn() calls startAll() too, so plug-ins also start when no sign-in succeeds. A
    // failure followed by a success calls it twice.
    if (mPluginController)
        mPluginController->startAll();
    QString message;
    switch (code)
    {
    case Velmar::LoginAuthError:
        message = QStringLiteral("Account name/password error. Please try again.");
        break;
    case Velmar::LoginNetworkLost:
        message = QStringLiteral("Network connectivity lost.");
        break;
    case Velmar::LoginSystemError:
        message = QStringLiteral("System error.");
        break;
    case Velmar::LoginFatalError:
        message = QStringLiteral("Fatal system error.");
        break;
    case Velmar::LoginServerUnreachable:
        message = QStringLiteral("Could not contact server.");
        break;
    default:
        break;
    }
    // Kept in untranslated English, which is the key for tr(), while the label gets the
    // translation. handleSoftwareUpdate() keeps its text the same way, with the %1 still in it.
    mLastServiceMessage = message;
    setLoginStatusText(message.isEmpty() ? QString() : tr(message.toUtf8().constData()));
    testReport(QStringLiteral("sign-in-failed %1").arg(static_cast<int>(code)));
    if (code == Velmar::LoginAuthError)
    {
        setLoginControlsEnabled(true);
        mPasswordLineEdit->setFocus();
        return;
    }
    if (message.isEmpty())
        return;
    showSignedOutView(true);
    setSignOutEnabled(false);
    // A lost network is shown to the user but not passed to reportEvent(); the other failures that
    // get this far are.
    if (code != Velmar::LoginNetworkLost)
        mMainFormImplAction->reportEvent(message.toStdString(), std::string());
}

// Shared by a failed sign-in, the user's sign-out and the core's report of a sign-out. It closes
// what belongs to the account, then empties the contact list, calls and balance, so nothing is
// carried into the next sign-in. With `enableLogin` false, as onLoggedOut() passes it, the sign-in
// fields are left to the core's next set of actions in onConsoleActionsChanged().
void MainFormImpl::showSignedOutView(bool enableLogin)
{
    mDialogs->closeAllIMForms();
    mDialogs->closeAllIMLogForms();
    mDialogs->closeSignedInWindows();
    QAutoCloseForm::closeAll();
    if (mTrayIcon)
        if (QPixmap* tray = pixmap("icon_tray_logout_16x16"))
            mTrayIcon->setIcon(*tray, true);
    setSignedInMenusEnabled(false);
    mLoginPanel->show();
    mMainConsolePanel->hide();
    if (enableLogin)
        setLoginControlsEnabled(true);
    clearContactTree();
    mIdleTimer->stop();
    mMonitorPanel->clearAll();
    mBalancePanel->reset();
    mSavedStatus.reset();
    // The current status goes back to offline with the same tray picture that was set above, and
    // the saved status is dropped just before it.
    mCurrentStatus = PresenceEntry{0, QStringLiteral("icon_status_offline_16x16"), QString(), "icon_tray_logout_16x16"};
    if (mHangUpButton)
        mHangUpButton->setEnabled(false);
}

// Follows the core's report that the account is signed out, whereas doLogout() is the way out that
// the user starts. After doLogout() this may find the view already changed, so its steps have to
// bear being repeated.
void MainFormImpl::onLoggedOut()
{
    MainWindowWebServices::of(*this).stopBalanceRefresh();
    showSignedOutView(false);
    setSignOutEnabled(false);
    if (mContactParentPanel)
        mContactParentPanel->hide();
    // The pointer is emptied when the window is deleted, so showTipsOfTheDay() makes a new one
    // next time.
    if (mTipsWindow)
        delete mTipsWindow.data();
    mDialogs->optionsDisableLogoutUserSetting(!isSignedIn());
    mDialogs->closeResetPassword();
    if (ControlApi* control = controlApi())
        control->notifySignedOut(accountInfoText());
    testReport(QStringLiteral("signed-out"));
}

void MainFormImpl::doLogout()
{
    // The call is ended before the core is told to sign out, while the session can still carry the
    // hang-up.
    onHangupButtonClicked();
    setSignOutEnabled(false);
    mCore->logout();
    // The view changes at once instead of waiting for the core's report, and the sign-in fields
    // are enabled straight away.
    showSignedOutView(true);
    mStateFlags &= ~SignedIn;
    if (mTipsWindow)
        delete mTipsWindow.data();
    mDialogs->optionsDisableLogoutUserSetting(true);
    mDialogs->closeResetPassword();
}

void MainFormImpl::onLoginStarted()
{
    setLoginControlsEnabled(false);
}

// Turns the core's set of allowed commands into enabled controls. The enum names are shared with
// the contact menu and do not describe the command meant here: in this set SendFile stands for
// signing out, ChangeNickname for quitting and RemoveBuddyAction for the sign-in fields. In
// showBuddyItemMenu() the same SendFile enables entry 522 for one contact.
void MainFormImpl::onConsoleActionsChanged(const Velmar::VelmarDoc::ConsoleActions& actions)
{
    const auto has = [&actions](Velmar::VelmarDoc::ConsoleAction a) { return actions.count(a) != 0; };
    setTuningWizardEnabled(has(Velmar::VelmarDoc::CallBuddy));
    setSoundTestEnabled(has(Velmar::VelmarDoc::AppSoundTest));
    setStatusMenusEnabled(has(Velmar::VelmarDoc::SetNotify));
    setSignOutEnabled(has(Velmar::VelmarDoc::SendFile));
    // The sign-in fields follow the core (on once it can sign in, off while a
    // sign-in runs); set only on a change, so typing keeps its focus.
    if (has(Velmar::VelmarDoc::RemoveBuddyAction) != mLoginControlsEnabled)
        setLoginControlsEnabled(has(Velmar::VelmarDoc::RemoveBuddyAction));
    setQuitEnabled(has(Velmar::VelmarDoc::ChangeNickname));
    setCallCommandEnabled(has(Velmar::VelmarDoc::AppCommandAll));
    setDesktopSharingEnabled(has(Velmar::VelmarDoc::AppDesktopSharing));
    mDialogs->updateAllIMFormsStatus();
}

void MainFormImpl::onDisplayNameChanged(const std::string& name)
{
    mDisplayName = QString::fromStdString(name);
    updateDisplayNameButton();
}

// ---- contact list -------------------------------------------------------------------

QBuddyItem* MainFormImpl::buddyItem(const std::string& id) const
{
    // Uses find() instead of operator[], which would add a null entry for an unknown id;
    // handleCategoryAdded() follows every pointer in the map without a check.
    auto it = mBuddyItems.find(id);
    return it == mBuddyItems.end() ? nullptr : it->second;
}

QNonPresenceContactItem* MainFormImpl::phoneBookItem(const std::string& number) const
{
    auto it = mPhoneItems.find(number);
    return it == mPhoneItems.end() ? nullptr : it->second;
}

QBuddyGroup* MainFormImpl::findFolderGroup(const QString& name) const
{
    // The name must match exactly, case included. The default and phone book groups are held in
    // members of their own, so callers treat them separately.
    for (QBuddyGroup* g : mFolderGroups)
        if (g->groupName() == name)
            return g;
    return nullptr;
}

QString MainFormImpl::groupText(const QContactListItem* item) const
{
    // Gives an empty text for a null item and for one whose parent is not a group.
    auto* group = item ? dynamic_cast<QBuddyGroup*>(item->parent()) : nullptr;
    return group ? group->label() : QString();
}

void MainFormImpl::setBuddyItemTexts(QBuddyItem* item, const Velmar::BuddyInfo& buddy)
{
    // The status text from the core serves as the key for the translation; the prefix test below
    // reads the untranslated text, so it works in every language.
    QString status = tr(buddy.statusText().c_str());
    // Statuses 0 and 5 both count as offline in this file. An offline contact with call forwarding
    // can still be reached, so it shows "Forwarding" instead.
    if ((buddy.status() == 0 || buddy.status() == 5) && buddy.callForwarding())
        status = tr("Forwarding");
    // An ordinary online contact gets no status in brackets. Status 1 without a call and the text
    // "Online" shows nothing; the same status with "Happy to Talk" shows it in brackets, and so
    // does any other status with a text.
    const bool plain = buddy.callStatus() == 0 && buddy.status() == 1 &&
                       !QString::fromStdString(buddy.statusText()).startsWith(QLatin1String("Happy to Talk"));
    item->mStatusText = plain || status.isEmpty() ? QString() : QStringLiteral("(") + status + QStringLiteral(")");
    const QString name = QString::fromStdString(buddy.displayName());
    item->setDisplayName(name);
    item->setStatusIcon(buddyStatusPixmap(buddy));
    const QFontMetrics metrics(mGeneralBuddyTreeView->font());
    // The name is cut to 200 pixels in the tree's font; the account id on the second line is not
    // shortened.
    item->setToolTip(0, metrics.elidedText(name, Qt::ElideRight, 200) + QLatin1Char('\n') +
                            QString::fromStdString(Velmar::aorToAccountId(buddy.aor())));
}

// Creates the contact's item on first sight and refreshes it afterwards. `group` counts only for a
// new item, with the default group taken for null; an existing item stays in its folder, and moves
// are made by handleCategorySet(). `deferSort` is true while a whole list is loaded and also skips
// the call-me handling.
void MainFormImpl::updateBuddy(const std::string& id, QBuddyGroup* group, bool deferSort)
{
    if (!mGeneralBuddyTreeView)
        return;
    std::unique_ptr<Velmar::BuddyInfo> buddy = mMainFormImplAction->getBuddy(id);
    if (!buddy)
        return;
    const QString name = QString::fromStdString(buddy->displayName());
    QBuddyItem* item = buddyItem(id);
    ControlApi* control = controlApi();
    if (!item)
    {
        QBuddyGroup* parent = group ? group : mDefaultGroup;
        item = new QBuddyItem(parent, name, QString::fromStdString(id), pixmap("btn_arrow"), buddyStatusPixmap(*buddy));
        mBuddyItems[id] = item;
        // Takes the status at creation as already reported. Filling the list therefore raises no
        // sign-on notices; later updates are compared with this status.
        buddy->rememberStatus();
        if (control)
            control->notifyContactAdded(parent->label(), QString::fromStdString(id), name);
    }
    else if (buddy->callStatus() == 0)
        presenceChangeNotification(item, *buddy);

    // Read before setBuddyItemTexts() overwrites it, because a rename shows only as a difference
    // between the old text and the new name.
    const QString oldText = item->text(0);
    if (oldText != name && !oldText.isEmpty() && control)
        control->notifyContactRenamed(groupText(item), QString::fromStdString(id), name);
    const QString oldStatus = item->mStatusText;
    setBuddyItemTexts(item, *buddy);
    const IUserPreferences& user = mMainFormImplAction->preferences();
    const int status = buddy->status();
    // Evaluated on every update, so a contact appears or disappears as it goes on or offline. A
    // status of -1 is not offline here and stays visible.
    item->setHidden((status == 0 || status == 5) && user.hideOfflineContacts());

    // The buddy's conversation window follows every change, going offline
    // included: it must stop offering to send.
    mDialogs->updateIMFormStatus(id);
    // Call-me requests are looked at for a single update of a contact with a known online status,
    // not during a bulk load. One already marked as seen still shows on the item but is not
    // recorded again.
    if (!deferSort && status != 0 && status != 5 && status != -1)
    {
        if (buddy->hasCallMe())
        {
            const Velmar::VelmarDoc::CallMeInfo& callMe = buddy->callMe();
            item->setCallMe(QString::fromStdString(callMe.message()), callMe.importance());
            if (!callMe.seen())
                mMainFormImplAction->addCallMeRecord(id, callMe.importance(), callMe.message());
        }
        (void)oldStatus;
    }
    // Only marks the folder. A run of updates for the same folder adds it to the set once, so it
    // can be sorted once for all of them.
    if (auto* parent = dynamic_cast<QBuddyGroup*>(item->parent()))
        mGroupsToResort.insert(parent);
    item->presenceChanged();
    placeBuddyInArrangements(id, buddy.get());
    mResortPending = true;
    // The pump may be in a sleep of up to 60 seconds, so it is woken to take up the re-sort.
    // CorePump allows no re-sort while signed out, so waking it then would gain nothing.
    if (isSignedIn())
        wakePump();
}

// Compares the status with the last one reported and gives notice only of a step between offline
// and online. From a last status of 0, a change to 1 gives the online notice and is remembered; a
// change to 3 then matches no branch and the remembered status stays 1; a change to 0 gives the
// offline notice. Popup and sound have separate settings, and the status is remembered even when
// both are off.
void MainFormImpl::presenceChangeNotification(QBuddyItem*, Velmar::BuddyInfo& buddy)
{
    const int s = buddy.status();
    const int notified = buddy.lastStatus();
    const IUserPreferences& user = mMainFormImplAction->preferences();
    const QString name = QString::fromStdString(buddy.displayName());
    // A buddy whose first known state is offline (it was unknown until now)
    // has not signed off: only a buddy last seen online has.
    if ((s == 0 || s == 5) && notified != 0 && notified != -1)
    {
        if (user.popupOnContactOffline() && !applicationClosing())
            mDialogs->showContactOfflinePopup(buddy.aor(), name);
        if (user.soundOnContactOffline())
            mMainFormImplAction->playSound(227, false, false, -2);
        buddy.rememberStatus();
    }
    else if (s >= 1 && s <= 4 && notified == 0)
    {
        // No online popup is shown while an incoming call from the same contact has one open.
        if (user.popupOnContactOnline() && !mDialogs->hasIncomingCallPopup(buddy.aor()) && !applicationClosing())
            mDialogs->showContactOnlinePopup(buddy.aor(), name);
        if (user.soundOnContactOnline())
            mMainFormImplAction->playSound(227, false, false, -2);
        buddy.rememberStatus();
    }
}

void MainFormImpl::handleBuddyRemoved(const std::string& id)
{
    QBuddyItem* item = buddyItem(id);
    if (!item)
        return;
    // The folder's label is read now, because the item that leads to it is deleted before the
    // notice goes out.
    const QString group = groupText(item);
    // The map entry goes before the item, so no lookup can return the deleted pointer.
    mBuddyItems.erase(id);
    delete item;
    // Passing null for the buddy tells the arrangements that the contact no longer exists.
    placeBuddyInArrangements(id, nullptr);
    mDialogs->closeIMForm(id);
    if (!group.isEmpty())
        if (ControlApi* control = controlApi())
            control->notifyContactRemoved(group, QString::fromStdString(id));
}

void MainFormImpl::handleBuddyOnlineNotify(const std::string& id)
{
    // The contact may have left the list before this is handled; getBuddy() then returns null and
    // no popup is shown.
    if (std::unique_ptr<Velmar::BuddyInfo> buddy = mMainFormImplAction->getBuddy(id))
        mDialogs->showNotifyMePopup(buddy->aor(), QString::fromStdString(buddy->displayName()));
}

// Deletes the contact items before their folders. A tree item deletes its children, so with the
// folders first the pointers in mBuddyItems would refer to freed items and be deleted again here.
// The marked groups are cleared as well, so that no later re-sort touches a deleted folder.
void MainFormImpl::clearContactTree()
{
    for (auto& [id, item] : mBuddyItems)
        delete item;
    mBuddyItems.clear();
    clearArrangements();
    for (auto& [number, item] : mPhoneItems)
        delete item;
    mPhoneItems.clear();
    for (QBuddyGroup* group : mFolderGroups)
        delete group;
    mFolderGroups.clear();
    mGroupsToResort.clear();
    mResortPending = false;
    // These two groups outlive a sign-out; they are only counted again now that they are empty.
    for (QBuddyGroup* group : {mDefaultGroup, mPhoneBookGroup})
        if (group)
            group->updateCount();
}

void MainFormImpl::showBuddyItemMenu(const Velmar::BuddyInfo& buddy, const QPoint& pos, bool moveAllowed)
{
    // Everything starts disabled, so an entry is usable only if something below enables it for
    // this contact.
    disableBuddyMenu();
    auto item = [this](int id) { return menuItem(id, mBuddyMenu); };
    auto enable = [&](int id, bool on = true) {
        if (QAction* a = item(id))
            a->setEnabled(on);
    };
    auto show = [&](int id, bool on) {
        if (QAction* a = item(id))
            a->setVisible(on);
    };
    // A pending request keeps its ticked entry enabled even when the contact's actions do not
    // include it, so it can still be clicked.
    enable(513, buddy.callMePending());
    enable(514, buddy.notifyMe());
    for (Velmar::VelmarDoc::ConsoleAction action : buddy.actions())
    {
        switch (action)
        {
        case Velmar::VelmarDoc::SendCallMe:
            enable(513);
            break;
        case Velmar::VelmarDoc::SetNotify:
            enable(514);
            break;
        case Velmar::VelmarDoc::CallBuddy:
            // Entries 515, 517 and 518 (call, hold, resume) take turns: showing one hides the
            // other two. If a contact's actions held more than one of them, the last one visited
            // would decide.
            show(515, true), enable(515), show(517, false), show(518, false);
            break;
        case Velmar::VelmarDoc::IMBuddy:
            enable(519);
            break;
        case Velmar::VelmarDoc::SendFile:
            enable(522);
            break;
        case Velmar::VelmarDoc::RemoveBuddyAction:
            enable(529);
            break;
        case Velmar::VelmarDoc::HoldBuddy:
            show(517, true), enable(517), show(515, false), show(518, false);
            break;
        case Velmar::VelmarDoc::ResumeBuddy:
            show(518, true), enable(518), show(515, false), show(517, false);
            break;
        case Velmar::VelmarDoc::InviteDesktopSharing:
            enable(520), enable(521);
            break;
        default:
            break;
        }
    }
    if (QAction* a = item(513))
        a->setChecked(buddy.callMePending());
    if (QAction* a = item(514))
        a->setChecked(buddy.notifyMe());
    enable(530, moveAllowed);
    if (moveAllowed)
        fillMoveContactMenu(buddyItem(buddy.aor()));
    // The history entry needs both a file name and an existing file; a contact without any
    // messages yet has it disabled.
    const QString history = mDialogs->messageHistoryFile(buddy.aor());
    enable(527, !history.isEmpty() && QFile::exists(history));
    mBuddyMenu->popup(pos);
}

// ---- invitations ------------------------------------------------------------------------

void MainFormImpl::handleInvitation(const Velmar::InvitationStruct& invitation)
{
    // An account the operator runs takes every invitation without asking.
    const QStringList serviceAccounts =
        QString::fromStdString(mMainFormImplAction->preferences().serviceAccounts()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (serviceAccounts.contains(accountIdText(), Qt::CaseInsensitive))
    {
        // Accepted before anything is queued or stored, so such an account gets no prompt and
        // leaves no outstanding invitation.
        mCore->acceptBuddyInvitation(invitation.first);
        return;
    }
    // The prompt runs its own event loop, so another invitation can arrive while it is open. That
    // nested call just queues it and returns; the loop of the first call takes it up after the
    // current answer. Two invitations are therefore asked about one after the other, in the order
    // they came.
    mInvitations.push_back(invitation);
    if (mInvitationPromptOpen)
        return;
    Velmar::IVelmarPreferences& prefs = mMainFormImplAction->preferences();
    while (!mInvitations.empty() && !mInvitationPromptOpen)
    {
        const Velmar::InvitationStruct next = mInvitations.front();
        mInvitations.pop_front();
        const Velmar::OutstandingInvitation stored{next.first, next.second, next.third};
        // Recorded before the question is put and removed only after answer 1 (accept) or 2
        // (reject). Closing the prompt any other way leaves the invitation outstanding.
        prefs.addOutstandingInvitation(stored);
        mInvitationPromptOpen = true;
        const int answer =
            execMessageForm(mWindowSkin.get(), this, tr("%1 - Invite").arg(coBrandName()),
                            tr("%1 is inviting you to be a Contact. Accept this invitation?")
                                .arg(QString::fromStdString(next.third.empty() ? next.second : next.third)));
        if (!mCore)
            return; // the window went away under the dialog
        if (answer == 1)
            mCore->acceptBuddyInvitation(next.first);
        else if (answer == 2)
            mCore->rejectBuddyInvitation(next.first);
        if (answer == 1 || answer == 2)
            prefs.removeOutstandingInvitation(stored);
        mInvitationPromptOpen = false;
    }
}

// ---- phone book ---------------------------------------------------------------------------

void MainFormImpl::messageBox(bool warning, const QString& text)
{
    // Not modal for the core: the box runs its own loop while the pump goes on.
    if (warning)
        QMessageBox::warning(this, windowTitle(), text);
    else
        QMessageBox::information(this, windowTitle(), text);
}

// Result 0 adds the entry, 2 means the number is already in the list, and anything else is shown
// as a server failure. A number that already has an item is left alone even on success, so a
// repeated answer makes no second entry.
void MainFormImpl::handleContactRetrieved(const std::string& number, const std::string& name, int result)
{
    if (result == 0)
    {
        if (phoneBookItem(number) || !mPhoneBookGroup)
            return;
        mPhoneItems[number] =
            new QNonPresenceContactItem(mPhoneBookGroup, QString::fromStdString(number), QString::fromStdString(name),
                                        pixmap("icon_phoneBuddy_16x16"));
        mPhoneBookGroup->updateCount();
        if (ControlApi* control = controlApi())
            control->notifyContactAdded(mPhoneBookGroup->label(), QString::fromStdString(number),
                                        QString::fromStdString(name));
    }
    else if (result == 2)
        messageBox(false, tr("Contact already in your list."));
    else
        messageBox(true, tr("Unable to contact server"));
}

// Merges a retrieved phone book into the tree: known numbers get the new name, unknown ones a new
// item. Numbers missing from the map are not removed.
void MainFormImpl::handleContactsRetrieved(const Velmar::VelmarDoc::StringMap& contacts)
{
    if (!mPhoneBookGroup)
        return;
    const int column = mGeneralBuddyTreeView->sortColumn();
    // With sorting on, the tree would sort again on each insertion. It is off for the loop, and
    // one sort at the end does the work, by the former column or by column 0 when there was none.
    mGeneralBuddyTreeView->setSortingEnabled(false);
    for (const auto& [number, name] : contacts)
    {
        if (QNonPresenceContactItem* item = phoneBookItem(number))
            item->setName(QString::fromStdString(name));
        else
            mPhoneItems[number] = new QNonPresenceContactItem(mPhoneBookGroup, QString::fromStdString(number),
                                                              QString::fromStdString(name),
                                                              pixmap("icon_phoneBuddy_16x16"));
    }
    mGeneralBuddyTreeView->setSortingEnabled(true);
    mGeneralBuddyTreeView->sortByColumn(column < 0 ? 0 : column, Qt::AscendingOrder);
    mPhoneBookGroup->updateCount();
}

void MainFormImpl::handleContactRemoved(const std::string& number, int result)
{
    if (result == 0)
    {
        QNonPresenceContactItem* item = phoneBookItem(number);
        if (!item)
            return;
        // The label is needed for the notice and can be found only while the item exists.
        const QString group = groupText(item);
        mPhoneItems.erase(number);
        delete item;
        if (ControlApi* control = controlApi())
            control->notifyContactRemoved(group, QString::fromStdString(number));
    }
    else if (result == 11)
        messageBox(false, tr("Contact already removed."));
    else
    {
        DebugLog(<< result);
        messageBox(true, tr("Unable to contact server"));
    }
}

void MainFormImpl::handleContactRenamed(const std::string& oldNumber, const std::string& newNumber,
                                        const std::string& name, int result)
{
    if (result != 0)
    {
        messageBox(true, tr("Unable to contact server"));
        return;
    }
    QNonPresenceContactItem* item = phoneBookItem(oldNumber);
    if (!item)
        return;
    // The number is the key of mPhoneItems. A new name for the same number can be set in place,
    // but a new number needs the old entry taken out and an item made under the new key.
    if (oldNumber == newNumber)
        item->setName(QString::fromStdString(name));
    else
    {
        mPhoneItems.erase(oldNumber);
        delete item;
        item = new QNonPresenceContactItem(mPhoneBookGroup, QString::fromStdString(newNumber),
                                           QString::fromStdString(name), pixmap("icon_phoneBuddy_16x16"));
        mPhoneItems[newNumber] = item;
    }
    // Either branch can change the entry's place in the order, so the group is sorted after both.
    mPhoneBookGroup->sortChildren(0, Qt::AscendingOrder);
    if (ControlApi* control = controlApi())
        control->notifyContactRenamed(mPhoneBookGroup->label(), QString::fromStdString(newNumber),
                                      QString::fromStdString(name));
}

// ---- folders --------------------------------------------------------------------------

QBuddyGroup* MainFormImpl::createBuddyGroup(const QString& key, const QString& text, const QColor& color, bool drop,
                                            bool rename, bool remove, bool countOnline, int rank)
{
    auto* group = new QBuddyGroup(mGeneralBuddyTreeView, text, key, pixmap("icon_collapse"), pixmap("icon_expand"),
                                  pixmap("icon_expand_gray"), color, drop, rename, remove, countOnline, rank);
    // Expanding works only on an item that is already in a tree, so this has to follow the
    // constructor, which is given the tree as parent.
    group->setExpanded(true);
    return group;
}

// A success is only passed on to the control interface; no group is made here. A failure takes a
// folder of that name out of the tree again if it is already shown there.
void MainFormImpl::handleCategoryAdded(const std::string& name, int result)
{
    const QString folder = QString::fromStdString(name);
    if (result != 0)
    {
        if (QBuddyGroup* group = findFolderGroup(folder))
        {
            std::erase(mFolderGroups, group);
            mGroupsToResort.erase(group);
            // Deleting the group also deletes the items in it, so their entries leave the map
            // first and no lookup finds a freed item. erase() returns the next position, which
            // keeps the loop valid while it removes entries.
            for (auto it = mBuddyItems.begin(); it != mBuddyItems.end();)
                it = it->second->parent() == group ? mBuddyItems.erase(it) : std::next(it);
            delete group;
        }
        return;
    }
    if (ControlApi* control = controlApi())
        control->notifyCategoryAdded(folder);
}

void MainFormImpl::handleCategoryDeleted(const std::string& name, int result)
{
    if (result != 0)
    {
        messageBox(true, tr("Please remove all Contacts from the folder before deleting"));
        return;
    }
    QBuddyGroup* group = findFolderGroup(QString::fromStdString(name));
    if (!group)
        return;
    // The contacts must leave the folder before it is deleted, or they would be deleted with it
    // while mBuddyItems still points to them. Taking child 0 until none is left avoids skipping
    // items as the remaining ones move up. Children that are not contacts have no owner once taken
    // out, so they are deleted here.
    while (group->childCount() > 0)
    {
        QTreeWidgetItem* child = group->child(0);
        group->takeItem(child);
        if (dynamic_cast<QContactListItem*>(child))
            mDefaultGroup->insertItem(child);
        else
            delete child;
    }
    std::erase(mFolderGroups, group);
    mGroupsToResort.erase(group);
    delete group;
    if (ControlApi* control = controlApi())
        control->notifyCategoryDeleted(QString::fromStdString(name));
}

void MainFormImpl::handleCategoryRenamed(const std::string& oldName, const std::string& newName, int result)
{
    QBuddyGroup* group = findFolderGroup(QString::fromStdString(oldName));
    if (!group)
        return;
    // The group may already show the name the user typed, so a refusal puts the former one back.
    // The flags are restored below in both cases.
    if (result != 0)
        group->revertName();
    else
    {
        // Both are needed: findFolderGroup() searches by the group name, while the text is what
        // the tree shows.
        group->setGroupName(QString::fromStdString(newName));
        group->setText(0, QString::fromStdString(newName));
        if (ControlApi* control = controlApi())
            control->notifyCategoryRenamed(QString::fromStdString(oldName), QString::fromStdString(newName));
    }
    group->restoreFlags();
    mGeneralBuddyTreeView->viewport()->update();
}

void MainFormImpl::handleCategorySet(const std::string& buddy, const std::string& category, int result)
{
    if (result != 0)
        return;
    QBuddyItem* item = buddyItem(buddy);
    // An empty category means the default group. A folder that is not in the tree gives null, and
    // the check below then leaves the contact where it is.
    QBuddyGroup* target = category.empty() ? mDefaultGroup : findFolderGroup(QString::fromStdString(category));
    auto* from = item ? dynamic_cast<QBuddyGroup*>(item->parent()) : nullptr;
    if (!item || !target || !from || from == target)
        return;
    const QString oldText = from->label();
    // A tree item has one parent at a time, so it is taken out of the old folder before it goes
    // into the new one.
    from->takeItem(item);
    target->insertItem(item);
    target->setExpanded(true);
    mGroupsToResort.insert(target);
    mResortPending = true;
    if (ControlApi* control = controlApi())
        control->notifyContactMoved(oldText, target->label(), QString::fromStdString(buddy));
}

// Builds the folders and contacts from the core's full answer. With {"Work": a, b; "": c}, the
// folder Work is made if it is not there yet and receives a and b, while c goes to the default
// group. A contact that already has an item is refreshed but not moved, because updateBuddy() uses
// the group only for new items.
void MainFormImpl::handleCategorizedBuddies(const Velmar::VelmarDoc::CategoryMap& categories)
{
    if (!mGeneralBuddyTreeView)
        return;
    const int column = mGeneralBuddyTreeView->sortColumn();
    mGeneralBuddyTreeView->setSortingEnabled(false);
    for (const auto& [name, ids] : categories)
    {
        QBuddyGroup* group = mDefaultGroup;
        // The core names the folder of buddies without one by the default
        // group's key; older answers leave it empty.
        if (!name.empty() && QString::fromStdString(name) != mDefaultGroup->groupName())
        {
            const QString folder = QString::fromStdString(name);
            group = findFolderGroup(folder);
            if (!group)
            {
                group = createBuddyGroup(folder, folder, kFolderColor, true, true, true, true, 0);
                // Folders belong to the first view; while another one is chosen, a new folder
                // starts hidden.
                group->setHidden(mViewComboBox && mViewComboBox->currentIndex() != 0);
                mFolderGroups.push_back(group);
            }
        }
        for (const std::string& id : ids)
            updateBuddy(id, group, true);
    }
    mGeneralBuddyTreeView->setSortingEnabled(true);
    mGeneralBuddyTreeView->sortByColumn(column < 0 ? 0 : column, Qt::AscendingOrder);
}

// ---- services -------------------------------------------------------------------------

void MainFormImpl::handleSoftwareUpdate()
{
    mLastServiceMessage = QStringLiteral("Please upgrade %1");
    setLoginStatusText(tr("Please upgrade %1").arg(coBrandName()));
    // Sign-in and sign-out are both switched off, so the choice is to upgrade or, when
    // execUpgrade() returns false, to quit.
    setLoginControlsEnabled(false);
    setSignOutEnabled(false);
    if (!mDialogs->execUpgrade(this))
        onContextQuit();
}

void MainFormImpl::handleProxyAuthRequired()
{
    // Once the user cancelled the prompt, the proxy's next refusal ends the
    // start-up here instead of asking again and again.
    if (mDialogs->proxyCredentialsDeclined())
    {
        setLoginStatusText(tr("The proxy server needs a user name and password (Tools, Options, Advanced)."));
        return;
    }
    // There are three outcomes. Credentials that were entered are applied and the core starts
    // again. A prompt cancelled just now also starts it again, and the next refusal then ends at
    // the check above. A call that finds the prompt already open returns without doing either.
    std::string user, password;
    if (mDialogs->execProxyCredentials(this, user, password))
        mCore->applyProxySettings(user, password);
    else if (!mDialogs->proxyCredentialsDeclined())
        return; // a prompt is open already: its answer restarts the start-up
    if (mCore)
        mCore->start();
}

void MainFormImpl::onGetContextRetry()
{
    if (mCore)
        mCore->start();
}

// ---- tips --------------------------------------------------------------------------------

void MainFormImpl::showTipsOfTheDay()
{
    // There is at most one tips window; asking again only puts the existing one back beside the
    // main window.
    if (mTipsWindow)
    {
        mTipsWindow->placeBesideMainWindow();
        return;
    }
    if (!isVisible() || !mCore)
        return;
    // Lower case makes the comparison independent of how the locale is written: "zh_TW" becomes
    // "zh_tw" and picks the tw page. Any other language, or no locale at all, gets the English
    // page.
    QString language = mLocale ? mLocale->currentLocale().toLower() : QString();
    const char* page = language.startsWith(QLatin1String("zh_tw"))   ? "tw/tipOfTheDay.html"
                       : language.startsWith(QLatin1String("zh_cn")) ? "cn/tipOfTheDay.html"
                                                                      : "en/tipOfTheDay.html";
    // The page is appended without a separator, so the core's base address has to end with a
    // slash.
    const QString url = QString::fromStdString(mCore->webBaseUrl()) + QString::fromLatin1(page);
    mTipsWindow = new TipsOfTheDayFormV2(mWindowSkin.get(), mAppRes.get(), this, url);
    mTipsWindow->placeBesideMainWindow();
}
