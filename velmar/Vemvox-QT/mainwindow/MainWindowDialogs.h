#pragma once

// The dialogs and windows the main window opens that live in other parts of
// the program (options, sign-up, password reset, upgrade, proxy credentials,
// contact pop-ups, conversation windows, call log ...). The main window reaches
// each through this one interface; tests derive from it to stand in for a
// dialog and override its operation.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

class FileTransfers;
class QVncManager;
class IIMHost;
class MainFormImpl;
class QWidget;
namespace Velmar {
class VelmarDoc;
}

class MainWindowDialogs
{
public:
    // `notice` shows a text in the window (the main window's notice
    // line); null: the text is only logged.
    explicit MainWindowDialogs(std::function<void(const QString&)> notice = {});
    virtual ~MainWindowDialogs();

    // --- modal dialogs: their answers -------------------------------------------
    // The required upgrade; false when the user declined it (the program quits).
    virtual bool execUpgrade(QWidget* parent);
    // The HTTP proxy asks for credentials; true with them when the user gave them.
    virtual bool execProxyCredentials(QWidget* parent, std::string& user, std::string& password);
    // The user cancelled the last prompt: the proxy's next refusal does not ask
    // again (until the proxy settings change).
    bool proxyCredentialsDeclined() const { return mProxyCredentialsDeclined; }
    void forgetDeclinedProxyCredentials() { mProxyCredentialsDeclined = false; }

    // --- windows and dialogs opened by commands ------------------------------------
    virtual void openSignUp();
    virtual void openResetPassword();
    virtual void closeResetPassword();
    virtual void openServiceStatus();
    // Options dialog on a page (0 general, 1 personal ...).
    virtual void openOptions(int page);
    // An open options dialog is told whether signing out is possible now.
    virtual void optionsDisableLogoutUserSetting(bool disable);
    virtual void openAddContacts();
    virtual void openAddPhoneNumber();
    // Edits the name and number of the phone-book entry `number`.
    virtual void openEditPhoneNumber(const QString& number, const QString& name);
    virtual void openNewFolder();
    virtual void openImportContacts();
    virtual void openExportContacts();
    // A contact address handed in from outside (the command line, a vemvoxto:
    // link, the control interface): the add-contacts wizard opens with it filled
    // in, so that nothing is added before the user confirms; nothing happens for
    // an empty target or one already in the contact list.
    virtual void openAddContactFor(const QString& target);
    virtual void openMessageHistory(const std::string& buddy);
    virtual void openTuningWizard();
    virtual void openSoundTest();
    virtual void openLanguage();
    virtual void openAbout();
    virtual void openHelp();
    virtual void openForum();
    virtual void openCheckForUpdate();
    virtual void openReportProblem();
    virtual void openCallMe(const std::string& buddy);
    // The call-me request for the named contacts: true when the user sent it,
    // with its importance, message (UTF-8) and life in seconds.
    struct CallMeRequest
    {
        int importance = 0;
        std::string message;
        int expiresSeconds = 0;
    };
    virtual bool execCallMe(QWidget* parent, const QStringList& names, CallMeRequest& request);
    virtual void openNotifyMe(const std::string& buddy);
    // Subscribes the file transfers and desktop sharing to the window's core.
    virtual void bindCore(Velmar::VelmarDoc& core);
    virtual void openSendFile(const std::string& buddy);
    // Sends the file at `path` to the buddy (a file dropped on a conversation).
    virtual void sendFileTo(const std::string& buddy, const QString& path);
    virtual void openDesktopSharing(const std::string& buddy);
    // Starts showing the user's desktop to the buddy, or asks to see the buddy's.
    virtual void startDesktopSharing(const std::string& buddy, bool showMine);

    // --- conversation windows ------------------------------------------------------
    virtual void showIMForm(const std::string& buddy);
    virtual void closeIMForm(const std::string& buddy);
    virtual void closeAllIMForms();
    virtual void closeAllIMLogForms();
    // The buddy's presence or the user's state changed.
    virtual void updateIMFormStatus(const std::string& buddy);
    virtual void updateAllIMFormsStatus();
    // A message from the buddy, or one to the buddy that could not be
    // delivered: shown in the buddy's conversation window, opened (minimised)
    // when needed, whose task-bar entry asks for attention.
    virtual void deliverMessage(const std::string& buddy, const std::string& text, int number, bool failed);
    // The buddy's message history file (whether or not it exists).
    QString messageHistoryFile(const std::string& buddy) const;

    // --- notification pop-ups -------------------------------------------------------
    // A contact came online / went offline / is available as asked (notify-me):
    // the main window's pop-ups (without a main window, the notice line).
    virtual void showContactOnlinePopup(const std::string& buddy, const QString& name);
    virtual void showContactOfflinePopup(const std::string& buddy, const QString& name);
    virtual void showNotifyMePopup(const std::string& buddy, const QString& name);
    // The pop-up showing for the buddy is an incoming-call pop-up.
    virtual bool hasIncomingCallPopup(const std::string& buddy);

    // --- call log ------------------------------------------------------------------
    // At sign-in: the account's call log (or the one at `path`) is opened.
    virtual void openCallLog(const QString& path);
    // At sign-out: the call-log page is emptied.
    virtual void closeCallLog();
    // At sign-out: what belongs to the signed-in account closes (the call-log
    // page, the file-transfer dialogs, desktop sharing).
    virtual void closeSignedInWindows();
    // Shows the call-log page in the contact area (or hides it); false when
    // there is none.
    virtual bool showCallLog(bool on);
    // A call of the window started ("outgoing", "incoming"), was answered
    // ("answered") or ended ("ended", with the core's end reason).
    virtual void logCallEvent(const char* what, const std::string& callId, int detail);
    virtual void addCallMeRecord(const std::string& buddy, int priority, const std::string& message);

    // --- the upgrade check at start -------------------------------------------------
    // Starts the check; true when sign-in may go on at once (no check needed or
    // none possible), false when the answer will come later (the main window
    // then waits for its "can sign in" event).
    virtual bool startVersionCheck();

protected:
    // The window's file transfers (null without a window).
    FileTransfers* fileTransfers();
    // The window's desktop sharing (null without a window or core).
    QVncManager* desktopSharing();

private:
    std::function<void(const QString&)> mNotice;
    // The window being built when the dialogs were made (null without one),
    // and what the conversation windows reach it through.
    MainFormImpl* mWindow;
    std::unique_ptr<IIMHost> mIMHost;
    bool mProxyCredentialsDeclined = false;
};
