/*
 * Carries out the main window's requests for dialogs, conversation windows, pop-ups, file
 * transfers, desktop sharing and the call log, mostly by handing them to the code that owns each.
 * Modal dialogs go through later, which puts them off to the event loop, while other commands run
 * at once. Commands read gMainFormImpl when they run; the parts tied to one window use mWindow,
 * fixed at construction. Conversation windows work through mIMHost, which marks them as this
 * window's. File transfers, desktop sharing and the call log are children of the window, found by
 * name or made on demand.
 */
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/filetransfer/FileTransfers.h"
#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/MessageHistory.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"
#include "velmar/Vemvox-QT/im/QIMLogForm.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowAddContacts.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowCallLog.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowForms.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowIM.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowWebServices.h"
#include "velmar/Vemvox-QT/mainwindow/NotifyForms.h"
#include "velmar/Vemvox-QT/mainwindow/ReportProblem.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/sharing/QVncManager.h"
#include "velmar/Vemvox-QT/shell/WidgetUtils.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QCoreApplication>
#include <QTimer>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// The translations are filed under the context "MainFormImpl", not under this class's name, so a
// changed context would leave the texts untranslated.
QString trDialogs(const char* text)
{
    return QCoreApplication::translate("MainFormImpl", text);
}

// A modal dialog opens from the event loop, never inside the step of the
// core that asked for it (its delegates run there): the dialog's own loop must
// not step the core again underneath.
void later(std::function<void()> open)
{
    // The window is also the timer's context object: if it is destroyed before the timer fires, Qt
    // drops the call.
    if (gMainFormImpl)
        QTimer::singleShot(0, gMainFormImpl, [open = std::move(open)] {
            // Asked again because the pointer may have been cleared since; this is what lets the
            // functions passed to later dereference gMainFormImpl without a check of their own.
            if (gMainFormImpl)
                open();
        });
}

} // namespace

// gMainFormImpl has to be set before this runs: mWindow and the host keep the value it has now,
// and a later change of the global does not reach them.
MainWindowDialogs::MainWindowDialogs(std::function<void(const QString&)> notice)
    : mNotice(std::move(notice)), mWindow(gMainFormImpl),
      mIMHost(std::make_unique<MainWindowIMHost>(gMainFormImpl, this))
{
    // Windows opened from now on belong to this main window.
    setIMHost(mIMHost.get());
    initIMForms();
}

MainWindowDialogs::~MainWindowDialogs()
{
    // The windows are closed while mIMHost still exists, since both calls pass it on. In a
    // destructor these virtual calls run this class's versions, so an override in a derived class
    // is not reached.
    closeAllIMLogForms();
    closeAllIMForms();
    // Another instance may have set its own host since; that one must stay in place.
    if (imHost() == mIMHost.get())
        setIMHost(nullptr);
}

bool MainWindowDialogs::execUpgrade(QWidget* parent)
{
    // Without a window there is nobody to ask, and true counts as not declined, so the program
    // does not quit.
    return gMainFormImpl ? MainWindowWebServices::of(*gMainFormImpl).execUpgrade(parent) : true;
}

bool MainWindowDialogs::startVersionCheck()
{
    return gMainFormImpl ? MainWindowWebServices::of(*gMainFormImpl).startVersionCheck() : true;
}

bool MainWindowDialogs::execProxyCredentials(QWidget* parent, std::string& user, std::string& password)
{
    return mainwindowforms::execProxyCredentials(gMainFormImpl, parent, user, password, mProxyCredentialsDeclined);
}

void MainWindowDialogs::openSignUp()
{
    later([] { MainWindowWebServices::of(*gMainFormImpl).runSignUp(); });
}
void MainWindowDialogs::openResetPassword()
{
    later([] { mainwindowforms::runResetPassword(*gMainFormImpl, false); });
}
void MainWindowDialogs::closeResetPassword() { mainwindowforms::closeResetPassword(); }
void MainWindowDialogs::openServiceStatus()
{
    if (gMainFormImpl)
        gMainFormImpl->onServiceStatusActiveLabelClicked();
}
void MainWindowDialogs::openOptions(int page)
{
    if (gMainFormImpl)
        mainwindowforms::openOptions(*gMainFormImpl, page);
}
void MainWindowDialogs::optionsDisableLogoutUserSetting(bool disable)
{
    mainwindowforms::optionsDisableLogoutUserSetting(disable);
}
void MainWindowDialogs::openAddContacts()
{
    // The number is the wizard's start page: 0 here, 1 for a phone number and 5 for the import.
    later([] { runAddContactsWizard(*gMainFormImpl, 0, QString(), QString(), "addFriendsFormImplEnterContactIdPage"); });
}
void MainWindowDialogs::openAddPhoneNumber()
{
    later([] { runAddContactsWizard(*gMainFormImpl, 1, QString(), QString(), "addFriendsFormImplStartContactPage"); });
}
void MainWindowDialogs::openNewFolder()
{
    if (gMainFormImpl)
        gMainFormImpl->doNewFolder();
}
void MainWindowDialogs::openImportContacts()
{
    later([] { runAddContactsWizard(*gMainFormImpl, 5, QString(), QString(), "addFriendsFormImplEnterContactIdPage"); });
}
void MainWindowDialogs::openExportContacts()
{
    later([] { exportContactsOfWindow(*gMainFormImpl); });
}
void MainWindowDialogs::openAddContactFor(const QString& target)
{
    // The target is captured by value because the function runs after this method has returned and
    // the caller's string may be gone.
    later([target] { runAddContactsWizardFor(*gMainFormImpl, target); });
}
void MainWindowDialogs::openMessageHistory(const std::string& buddy)
{
    // The scope object lives to the end of the method, so finding or making the form and showing
    // it all happen under this window's host.
    IMHostScope scope(mIMHost.get());
    QIMLogForm* form = openIMLogForm(mWindow ? mWindow->windowSkin() : nullptr,
                                     mWindow ? mWindow->appResources() : nullptr, buddy, messageHistoryFile(buddy));
    form->show();
    form->activateWindow();
}
void MainWindowDialogs::openTuningWizard()
{
    later([] { MainWindowWebServices::of(*gMainFormImpl).runTuningWizard(); });
}
void MainWindowDialogs::openSoundTest()
{
    if (gMainFormImpl)
        gMainFormImpl->doSoundTest();
}
void MainWindowDialogs::openLanguage()
{
    later([] { mainwindowforms::runLanguage(*gMainFormImpl); });
}
void MainWindowDialogs::openAbout()
{
    later([] { mainwindowforms::runAbout(*gMainFormImpl); });
}
void MainWindowDialogs::openHelp()
{
    if (gMainFormImpl)
        gMainFormImpl->webHelp();
}
void MainWindowDialogs::openForum()
{
    if (gMainFormImpl)
        gMainFormImpl->visitForum();
}
void MainWindowDialogs::openCheckForUpdate()
{
    if (gMainFormImpl)
        MainWindowWebServices::of(*gMainFormImpl).checkForUpdate();
}
void MainWindowDialogs::openReportProblem()
{
    if (gMainFormImpl)
        runReportProblem(*gMainFormImpl);
}
void MainWindowDialogs::openCallMe(const std::string& buddy)
{
    later([buddy] { gMainFormImpl->requestCallMe({QString::fromStdString(buddy)}); });
}
void MainWindowDialogs::openEditPhoneNumber(const QString& number, const QString& name)
{
    later([number, name] { mainwindowforms::runEditPhoneNumber(*gMainFormImpl, number, name); });
}
bool MainWindowDialogs::execCallMe(QWidget* parent, const QStringList& names, CallMeRequest& request)
{
    return mainwindowforms::execCallMe(gMainFormImpl, parent, names, request);
}
void MainWindowDialogs::openNotifyMe(const std::string& buddy)
{
    // The pop-up's notify-me command: the same confirmed request as the menus'.
    later([buddy] { gMainFormImpl->requestNotify(QString::fromStdString(buddy), true); });
}
// Finds the window's transfer object or makes it, with the window as its parent, so it is made at
// most once as long as it carries the name looked for here and is deleted with the window.
FileTransfers* MainWindowDialogs::fileTransfers()
{
    if (!mWindow)
        return nullptr;
    if (auto* files = mWindow->findChild<FileTransfers*>(QStringLiteral("MainFormImpl::mFileTransfers"),
                                                          Qt::FindDirectChildrenOnly))
        return files;
    FileTransfers::Host host;
    MainFormImpl* window = mWindow;
    // Core and preferences are fetched anew at each use, as they can change during the window's
    // life; resources and skin are taken once, now.
    host.core = [window] { return window->core(); };
    host.preferences = [window]() -> IUserPreferences* { return window->preferences(); };
    host.appRes = window->appResources();
    host.skin = window->windowSkin();
    host.window = window;
    return new FileTransfers(std::move(host), window);
}

void MainWindowDialogs::bindCore(Velmar::VelmarDoc& core)
{
    if (FileTransfers* files = fileTransfers())
        files->bind(core);
    // Called for its side effect: the manager is made now if it can be, and takes its core from
    // the window instead of the parameter. Later calls find the same manager.
    desktopSharing();
}

QVncManager* MainWindowDialogs::desktopSharing()
{
    if (!mWindow || !mWindow->core())
        return nullptr;
    // An existing manager is returned before the check for the programs, which therefore counts
    // only when one is to be made. If they are missing, nothing is remembered and the next call
    // checks again.
    if (auto* vnc = mWindow->findChild<QVncManager*>(QStringLiteral("MainFormImpl::QVncManager"), Qt::FindDirectChildrenOnly))
        return vnc;
    MainFormImpl* window = mWindow;
    // Only where the VNC programs are installed.
    Preferences* prefs = window->preferences();
    if (!prefs || !prefs->vncExecutablesPresent())
        return nullptr;
    QVncManager::Host host;
    host.openIM = [this](const std::string& peer) { showIMForm(peer); };
    host.call = [window](const std::string& peer) {
        if (window->core())
            window->core()->callBuddy(peer);
    };
    host.sendFile = [this](const std::string& peer) { openSendFile(peer); };
    // The leading :: names the free function of the conversation windows; the scope limits the
    // search to this window's host. The form goes back as a plain QObject, so the manager needs no
    // knowledge of its class.
    host.findIMForm = [this](const std::string& peer) -> QObject* {
        IMHostScope scope(mIMHost.get());
        return ::findIMForm(peer);
    };
    host.window = window;
    // A key from the preferences that does not parse gives way to the built-in default. The
    // default itself has to parse, as the result is dereferenced below.
    std::optional<CipherKey> key = parseCipherKey(prefs->desktopSharingKey());
    if (!key)
        key = parseCipherKey(QVncManager::kDefaultSharingKey);
    // The manager is given a folder that ends in a slash: "/opt/vnc" becomes "/opt/vnc/", and
    // "/opt/vnc/" stays as it is.
    QString folder = QString::fromStdString(prefs->vncAbsPath());
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return new QVncManager(window->core(), window->appResources(), window->windowSkin(), *key, folder,
                           std::move(host), window);
}

void MainWindowDialogs::openSendFile(const std::string& buddy)
{
    sendFileTo(buddy, QString());
}

void MainWindowDialogs::sendFileTo(const std::string& buddy, const QString& path)
{
    // The file chooser and the message boxes are modal: not inside a core step.
    later([this, buddy, path] {
        // Looked up when the event runs, not when the command came, so a transfer object made in
        // between is found and used.
        if (FileTransfers* files = fileTransfers())
            files->sendFile(buddy, path);
    });
}
void MainWindowDialogs::openDesktopSharing(const std::string& buddy)
{
    // The command of a contact: show the user's desktop to it.
    startDesktopSharing(buddy, true);
}

void MainWindowDialogs::startDesktopSharing(const std::string& buddy, bool showMine)
{
    QVncManager* vnc = desktopSharing();
    // vnc is null without a window, a core or the installed programs; the command then does
    // nothing and the caller is not told.
    if (!vnc || buddy.empty())
        return;
    if (showMine)
        vnc->inviteToShow({buddy});
    else
        vnc->inviteToView(buddy);
}

// ---- call log ----------------------------------------------------------------------------------

void MainWindowDialogs::openCallLog(const QString& path)
{
    if (mWindow)
        MainWindowCallLog::of(*mWindow).open(path);
}

void MainWindowDialogs::closeCallLog()
{
    if (mWindow)
        MainWindowCallLog::of(*mWindow).close();
}

// The conversation windows are not touched here; they have closeAllIMForms and closeAllIMLogForms.
void MainWindowDialogs::closeSignedInWindows()
{
    closeCallLog();
    if (FileTransfers* files = fileTransfers())
        files->closeAll();
    // Searched for directly because desktopSharing would make a manager just to stop it, and would
    // return null once the core is gone, leaving a running session open.
    if (mWindow)
        if (auto* vnc = mWindow->findChild<QVncManager*>(QStringLiteral("MainFormImpl::QVncManager"),
                                                         Qt::FindDirectChildrenOnly))
            vnc->stopDesktopSharing();
}

bool MainWindowDialogs::showCallLog(bool on)
{
    if (!mWindow)
        return false;
    MainWindowCallLog& log = MainWindowCallLog::of(*mWindow);
    log.show(on);
    // Compares the result with the request: with no contact area, show(true) leaves the page
    // hidden and this gives false, while show(false) gives true.
    return log.isShown() == on;
}

void MainWindowDialogs::logCallEvent(const char* what, const std::string& callId, int detail)
{
    if (mWindow)
        MainWindowCallLog::of(*mWindow).callEvent(what, callId, detail);
}

void MainWindowDialogs::addCallMeRecord(const std::string& buddy, int priority, const std::string& message)
{
    if (mWindow)
        MainWindowCallLog::of(*mWindow).addCallMe(buddy, priority, message);
}

// ---- conversation windows ----------------------------------------------------------------------

void MainWindowDialogs::showIMForm(const std::string& buddy)
{
    IMHostScope scope(mIMHost.get());
    QIMForm* form = openIMForm(buddy, mWindow ? mWindow->appResources() : nullptr,
                               mWindow ? mWindow->windowSkin() : nullptr);
    form->show();
    form->activateWindow();
}

// The :: in the call below is essential: without it the method would find itself first and recurse
// without end.
void MainWindowDialogs::closeIMForm(const std::string& buddy)
{
    IMHostScope scope(mIMHost.get());
    ::closeIMForm(buddy);
}

void MainWindowDialogs::closeAllIMForms()
{
    ::closeAllIMForms(mIMHost.get());
}

void MainWindowDialogs::closeAllIMLogForms()
{
    ::closeAllIMLogForms(mIMHost.get());
}

void MainWindowDialogs::updateIMFormStatus(const std::string& buddy)
{
    IMHostScope scope(mIMHost.get());
    QIMForm* form = findIMForm(buddy);
    // A change of status never opens a window; a buddy without one is skipped.
    if (!form)
        return;
    Velmar::VelmarDoc* core = mIMHost->core();
    // With a record from the core the free function updates the form from it; without a core, or
    // for a contact the core does not know, the form refreshes its presence by itself.
    if (std::unique_ptr<Velmar::BuddyInfo> record = core ? core->getBuddy(buddy) : nullptr)
        ::updateIMFormStatus(*record, mIMHost.get());
    else
        form->updatePresence();
    // Also how the main window tells a window that a call with its contact changed.
    form->validateAnswerHangUpButton();
}

// imForms may also list windows of another host, so the loop compares hosts before it touches a
// form.
void MainWindowDialogs::updateAllIMFormsStatus()
{
    ::updateAllIMFormsStatus(mIMHost.get());
    // The user's own presence decides whether anything can be sent.
    for (QIMForm* form : imForms())
        if (form->host() == mIMHost.get())
            form->validateSendButton();
}

void MainWindowDialogs::deliverMessage(const std::string& buddy, const std::string& text, int number, bool failed)
{
    IMHostScope scope(mIMHost.get());
    QIMForm* form = openIMForm(buddy, mWindow ? mWindow->appResources() : nullptr,
                               mWindow ? mWindow->windowSkin() : nullptr);
    // The text goes into the form before the form is shown, so a new window already holds its
    // message when it appears.
    if (failed)
        form->onMessageFailed(text, number);
    else
        form->onMessageArrived(text, number);
    // A new window does not take the keyboard from what the user is doing.
    if (!form->isVisible())
        form->showMinimized();
    // Comes after showMinimized, so a window just opened is flashed too; only one that is active
    // and not minimised stays quiet. A failed message passes 30 where an arrived one passes 15.
    if (form->isMinimized() || !form->isActiveWindow())
        flashWindow(form, FlashAll, failed ? 30 : 15, 0);
}

// Without a history folder the result is a null string, so a caller has to expect a missing path.
QString MainWindowDialogs::messageHistoryFile(const std::string& buddy) const
{
    const QString folder = mIMHost->historyFolder();
    return folder.isEmpty() ? QString() : im::historyFilePath(folder, buddy);
}

namespace {

// The contact pop-ups live this long (ms) unless the pointer rests on them.
constexpr int kContactPopupLifeMs = 3000;

// Returns false when there is no window or it has no resources, which tells the callers to use the
// notice line instead. A missing skin does not stop the pop-up: it is given an invalid QColor.
bool showContactPopup(ContactNotice kind, const std::string& buddy, int lifeMs)
{
    if (!gMainFormImpl || !gMainFormImpl->appResources())
        return false;
    const QColor colour = gMainFormImpl->windowSkin() ? gMainFormImpl->windowSkin()->backgroundColor() : QColor();
    showContactNotification(kind, buddy, gMainFormImpl->appResources(), colour, lifeMs);
    return true;
}

} // namespace

void MainWindowDialogs::showContactOnlinePopup(const std::string& buddy, const QString& name)
{
    // The order of the test matters: the pop-up is tried first, and the notice is used only if
    // that failed and a notice function was given.
    if (!showContactPopup(ContactNotice::SignedIn, buddy, kContactPopupLifeMs) && mNotice)
        mNotice(trDialogs("%1 is online.").arg(name));
}

void MainWindowDialogs::showContactOfflinePopup(const std::string& buddy, const QString& name)
{
    if (!showContactPopup(ContactNotice::SignedOff, buddy, kContactPopupLifeMs) && mNotice)
        mNotice(trDialogs("%1 went offline.").arg(name));
}

void MainWindowDialogs::showNotifyMePopup(const std::string& buddy, const QString& name)
{
    // The answer to the user's own request stays until the user reacts.
    if (!showContactPopup(ContactNotice::Available, buddy, 0) && mNotice)
        mNotice(trDialogs("%1 is available now.").arg(name));
}

bool MainWindowDialogs::hasIncomingCallPopup(const std::string& buddy)
{
    return findIncomingCallNotification(buddy) != nullptr;
}
