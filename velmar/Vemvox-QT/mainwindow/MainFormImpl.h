#pragma once

#include "velmar/Vemvox-QT/app/MainWindowServices.h"
#include "velmar/Vemvox-QT/control/ControlWindow.h"
#include "velmar/Vemvox-QT/dialogs/TipsOfTheDayFormV2.h"
#include "velmar/Vemvox-QT/frame/QSkinFormV2.h"
#include "velmar/Vemvox-QT/mainwindow/CorePump.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImplAction.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QColor>
#include <QRect>
#include <QList>
#include <QPointer>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class BalancePanel;
class ControlApi;
class MainWindowDialogs;
class MonitorPanel;
class PowerEventWatcher;
class QActiveButtonLabel;
class QActiveLabel;
class QAudioDevice;
class QBuddyGroup;
class QCallLogCtrlPanel;
class QBuddyItem;
class QBuddyTreeView;
class QCheckBox;
class QComboBoxEx;
class QContactListItem;
class QFileDownloadManager;
class QImageButtonV3;
class QImageMenuBar;
class QImageTabWidget;
class QLabel;
class QLineEdit;
class QLocaleUtil;
class QMarquee;
class QMenu;
class QNonPresenceContactItem;
class QPanel;
class QPluginController;
class QProcessManager;
class QResourceManager;
class QStatusBarEx;
class QTimer;
class QTrayIcon;
class QUSBMonitorThread;
class QPixmapSequence;
class QThreadPool;
class CoreContactTreeHost;
class ICallRows;
class QKeyEvent;
class QThreadTimer;
class QTreeWidgetItem;
namespace VemvoxCustomEvents {
class QLoginedEvent;
}
namespace vx::platform {
class InstanceServer;
}
namespace Velmar {
class IVelmarPreferences;
}

// One presence state of the user: the code the core publishes (0 offline,
// 1 available, 2 busy, 3 away, 4 do not disturb, 5 invisible), the status
// icon, the untranslated text (also the translation key) and the tray icon
// (null: the tray icon stays as it is).
struct PresenceEntry
{
    int code = 0;
    QString icon;
    QString text;
    const char* trayIcon = nullptr;
};

// The six presence choices, in the order of the menus and of the stored
// sign-in-as value.
const std::vector<PresenceEntry>& presenceChoices();

// What the main window is built from. The defaults are the program's; tests
// give a core of their own, preferences in a folder of their own and no
// instance channel.
struct MainWindowEnvironment
{
    // Makes the client core over the preferences; null means it failed.
    std::function<Velmar::VelmarDoc*(Velmar::IVelmarPreferences&)> createCore;
    std::function<void(Velmar::VelmarDoc*)> destroyCore;
    // The instance channel of the control interface; null: none.
    vx::platform::InstanceServer* controlServer = nullptr;
    bool registerUrlScheme = true;
    // The installation's preferences when null.
    std::unique_ptr<Preferences> preferences;
    // The dialogs of other parts; null: the placeholders.
    std::function<std::unique_ptr<MainWindowDialogs>(MainFormImpl&)> createDialogs;
    // Power events from the login manager and the watch of the removable drive.
    bool watchSystem = true;
    // Makes the tray icon (tests without a tray host may leave it off).
    bool trayIcon = true;
    // Whether the desktop has a tray to bring a hidden window back from; null:
    // what Qt says. Without one, closing the window quits.
    std::function<bool()> trayAvailable;
    // The desktop area the window must fit in; null: its screen's available
    // area.
    std::function<QRect()> availableArea;
    // A folder holding "skins/", "appres/" ... to load the archives from
    // instead of the installation's (tests run from the build tree).
    QString resourceFolder;
};

// The program's main window: owner of the client core, which it pumps on the
// GUI thread, and of the action object; the sign-in panel, the console with the
// contact list, and the handlers of the core's callbacks.
class MainFormImpl : public QSkinFormV2, public IMainWindow, public IControlWindow
{
    Q_OBJECT
public:
    // State flag bits.
    enum StateFlag : unsigned
    {
        QuitOnClose = 0x01,
        SignedIn = 0x10,
        SignInCompleted = 0x20
    };

    MainFormImpl(QLocaleUtil* locale, MainWindowEnvironment environment, QWidget* parent = nullptr,
                 const char* name = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~MainFormImpl() override;

    // The program's environment: the real core, the instance channel of the
    // running application, the installation's preferences.
    static MainWindowEnvironment programEnvironment();

    Velmar::VelmarDoc* core() const { return mCore; }
    MainFormImplAction* action() const { return mMainFormImplAction; }
    MainWindowDialogs& dialogs() const { return *mDialogs; }
    QResourceManager* appResources() const { return mAppRes.get(); }
    QResourceManager* windowSkin() const { return mWindowSkin.get(); }
    // The folder the archives and emoticons come from; empty: the installation's.
    QString resourceFolder() const { return mEnvironment.resourceFolder; }
    QLocaleUtil* localeUtil() const { return mLocale; }
    const CorePump& pump() const { return mPump; }
    unsigned stateFlags() const { return mStateFlags; }

    // --- IMainWindow ------------------------------------------------------------
    QWidget* widget() override { return this; }
    void setLoginCredentials(const char* user, const char* password) override;
    void showAtStartup() override;
    void setPendingCallTarget(const QString& target) override;
    void setPendingAddContactTarget(const QString& target) override;
    bool isSignedIn() const override { return (mStateFlags & SignedIn) != 0; }
    bool isCallActive() const override { return canHangUp(); }
    void showWindow() override;
    void dialPendingTarget() override;
    void scheduleAutoAddFriend() override;
    void bringToFront() override;

    // --- IControlWindow --------------------------------------------------------------
    bool canHangUp() const override;
    bool canAnswer() const override;
    bool isMuted() const override;
    void setDialText(const QString& text) override;
    void onDialButtonClicked() override;
    void onHangupButtonClicked() override;
    void hangUp(const QString& callId) override;
    void onAnswerButtonClicked() override;
    void toggleMute() override;
    void onDialpadButtonClicked(QChar key) override;
    bool changePassword(const QString& newPassword) override;
    void changePasswordAsync(const QString& newPassword, std::function<void(bool)> done) override;
    void setPasswordResetEnabled(bool enabled) override { mPasswordResetEnabled = enabled; }
    bool passwordResetEnabled() const { return mPasswordResetEnabled; }
    void showNextViewTab() override;
    void setDoNotBringToFrontOnCall(bool on) override { mNoBringToFrontOnCall = on; }
    void setDoNotShowIncomingPopup(bool on) override { mNoIncomingPopup = on; }
    void quit() override { onContextQuit(); }
    QString marqueeText() const override;
    QString coBrandName() const override;
    QString currentCallPeerName() const override;
    QString groupNames() const override;
    QString contactListText() const override;
    QString accountInfoText() const override;
    QString callInfoText(const QString& callId) const override;
    // The display name of a call's peer: the contact's name, else the row's text.
    QString callPeerName(const QString& callId) const;
    // The incoming call whose ring plays, and the outgoing call being placed
    // (empty when none).
    // The core may stop the ring just after the call's answer or end.
    QString ringingCallId() const { return mRingingCalls.isEmpty() ? mLastRingingCall : mRingingCalls.front(); }
    QString placingCallId() const { return mPlacingCall; }
    Preferences* preferences() override;
    Velmar::IAudioControl* audioControl() override;

    ControlApi* controlApi() const;
    QString accountIdText() const;

    // --- presence (sign-in panel and status) ------------------------------------------
    void setStatus(const PresenceEntry& entry);
    bool saveCurrentStatus();
    bool restoreSavedStatus();
    const PresenceEntry& currentStatus() const { return mCurrentStatus; }
    const PresenceEntry& signInAsStatus() const { return mLoginAsStatus; }
    void signIn(const QString& account, const QString& password, bool remember, bool automatic);
    void startSignIn();
    void setLoginControlsEnabled(bool on);
    void setSigningInProgress(bool on);
    void setSigningStatusText(const QString& text);
    void setLoginStatusText(const QString& text, bool flag = true);
    void showSignedInView();
    void showSignedOutView(bool enableLogin);
    void setStatusSubText(const QString& text);
    void updateDisplayNameButton();
    QPixmap* buddyStatusPixmap(const Velmar::BuddyInfo& buddy) const;
    void setInCallState();
    // "Ringing" or "In Call" as the user's own status while calls exist.
    void showOwnCallStatus();
    // The dial box's text colour: the placeholder colour while it shows the hint.
    void setDialHintLook(bool hint);

    // --- account and contact list --------------------------------------------------
    void proceedToSignIn();
    void onSignedIn(const VemvoxCustomEvents::QLoginedEvent& event);
    void updateBuddy(const std::string& id, QBuddyGroup* group, bool deferSort);
    void handleInvitation(const Velmar::InvitationStruct& invitation);
    void clearContactTree();
    void showBuddyItemMenu(const Velmar::BuddyInfo& buddy, const QPoint& pos, bool moveAllowed);

    // --- menus and commands -------------------------------------------------------
    void setSignedInMenusEnabled(bool on);
    void setSignOutEnabled(bool on);
    void setStatusMenusEnabled(bool on);
    void setQuitEnabled(bool on);
    void setCallCommandEnabled(bool on);
    void setTuningWizardEnabled(bool on);
    void setSoundTestEnabled(bool on);
    void setDesktopSharingEnabled(bool on);
    void disableContactButtons();
    void disableBuddyMenu();
    void setTrayEventAnimation(int kind);
    void setTrayToolTip(const QString& text);
    // A menu item by its fixed id (the File, Contacts, Connect, Tools, Help,
    // presence, tray and buddy menus); null when none has it.
    QAction* menuItem(int id, const QMenu* menu = nullptr) const;
    QMenu* trayMenu() const { return mTrayMenu; }
    QMenu* statusMenu() const { return mStatusMenu; }
    QMenu* loginStatusMenu() const { return mLoginStatusMenu; }
    QMenu* buddyMenu() const { return mBuddyMenu; }
    QTrayIcon* trayIcon() const { return mTrayIcon; }
    // Further menus: "C&hannels" in Connect, the view options, the buddy
    // event, folder and phone-book menus, and the desktop-sharing items that
    // exist only while the VNC programs are present (MainFormMenus.cpp).
    void setChannelsEnabled(bool inCall);
    void hideSessionCallItems();
    void enableDesktopSharing();
    void disableDesktopSharing();
    bool desktopSharingAvailable() const { return mDesktopSharingMenu != nullptr; }
    QMenu* connectMenu() const { return mConnectMenu; }
    QMenu* helpMenu() const { return mHelpMenu; }
    QMenu* groupMenu() const { return mGroupMenu; }
    QMenu* phoneBookMenu() const { return mPhoneBookItemCtxMenu; }
    QMenu* callSessionMenu() const { return mCallSessionCtxMenu; }
    QMenu* desktopSharingMenu() const { return mDesktopSharingMenu; }
    // The menu the last right click on the contact tree opened (null: none).
    QMenu* lastContextMenu() const { return mLastContextMenu; }
    void onBuddyTreeViewContextMenu(QTreeWidgetItem* item, const QPoint& pos, int column);
    // The texts again in the current language (MainFormTexts.cpp): run on
    // every QEvent::LanguageChange.
    void languageChange() override;
    void retranslateTexts();
    // The menu bar's font to the tree, the panels and every popup menu.
    void updateFont();
    // A brand name arrived: the texts that carry it.
    void updateAllCoBrandNameString(const QString& name);
    // Switches the user-interface language (a locale name such as "de_DE") and
    // stores the choice; false when that language is not installed.
    bool changeLanguage(const QString& code);

    // --- layout -------------------------------------------------------------------
    bool loadAppResources();
    bool loadSkin();
    void applyUserSettings(int mask);
    // Gives the download manager the user's proxy (none: the environment's).
    void applyProxySettings();
    QPluginController* pluginController() const { return mPluginController; }
    void storeUserSettings(int mask);
    void showOnlyView(int view);
    bool isInContentPane(const QObject* object) const;
    QString fileNameOf(const QString& path) const;
    void onAudioDeviceChange();
    // A short text in the window: the sign-in panel's message line while signed
    // out, the status bar while signed in.
    void showNotice(const QString& text);
    QString lastNotice() const { return mLastNotice; }

    // Tree bookkeeping (for tests and later parts).
    QBuddyTreeView* buddyTree() const { return mGeneralBuddyTreeView; }
    QBuddyGroup* defaultGroup() const { return mDefaultGroup; }
    QBuddyGroup* phoneBookGroup() const { return mPhoneBookGroup; }
    const std::vector<QBuddyGroup*>& folderGroups() const { return mFolderGroups; }
    QBuddyItem* buddyItem(const std::string& id) const;
    QNonPresenceContactItem* phoneBookItem(const std::string& number) const;
    QBuddyGroup* findFolderGroup(const QString& name) const;
    QBuddyGroup* createBuddyGroup(const QString& key, const QString& text, const QColor& color, bool drop,
                                  bool rename, bool remove, bool countOnline, int rank);
    const std::deque<Velmar::InvitationStruct>& queuedInvitations() const { return mInvitations; }
    bool resortPending() const { return mResortPending; }
    std::size_t groupsToResort() const { return mGroupsToResort.size(); }
    TipsOfTheDayFormV2* tipsWindow() const { return mTipsWindow; }
    MonitorPanel* monitorPanel() const { return mMonitorPanel; }
    BalancePanel* balancePanel() const { return mBalancePanel; }

    // --- dial box, dial pad and call targets (MainFormDial.cpp) ----------------------
    void dial(const QString& text);
    void callBuddy(const std::string& id);
    void showDialHint();
    bool dialHistoryContains(const QString& text) const;
    void addToDialHistory(const QString& text);
    int dialPadKey(char key);
    void sendDtmfOrTone(int code, int sound);
    bool handleDialKey(QKeyEvent* event);
    // Types a character into every dial edit at a position (-1: the cursor);
    // the number of dial edits.
    int typeIntoDialEdits(QChar c, int position = -1);
    QComboBoxEx* dialComboBox() const { return mDialComboBox; }
    QLineEdit* dialBox() const;
    bool dialBoxHasUserText() const { return mDialUserText; }
    QString lastCalledTarget() const { return mLastCalledTarget; }
    QString postDialDigits() const { return mPostDialDigits; }
    int pauseCount() const { return mPauseCount; }
    bool dialPadShown() const { return mDialPadShown; }
    QTimer* numberPauseTimer() const { return mNumberPauseTimer; }

    // --- contact views (MainFormContacts.cpp) -------------------------------------
    void setupBuddyTreeView();
    void createFolderGroups();
    void createStatusGroups();
    void createEventGroups();
    QBuddyGroup* statusGroupOf(const Velmar::BuddyInfo& buddy) const;
    QBuddyGroup* eventGroupOf(const Velmar::BuddyInfo& buddy) const;
    // Puts the buddy's rows of the status and event arrangements in place (or
    // removes them with `gone`).
    void placeBuddyInArrangements(const std::string& id, const Velmar::BuddyInfo* buddy);
    void clearArrangements();
    // At shutdown: the groups kept out of the tree go, and the tree no longer
    // drives the buttons.
    void releaseContactViews();
    int currentArrangement() const;
    // The "Move Contact to" submenu (530) of the buddy menu for the row.
    void fillMoveContactMenu(QBuddyItem* item);
    QBuddyItem* collectSelectedBuddies(QStringList& names, QStringList& ids) const;
    void collectOnlineBuddies(std::vector<QBuddyItem*>& out) const;
    void collectReachableBuddies(std::vector<QBuddyItem*>& out) const;
    void requestCallMe(const QStringList& ids);
    void requestNotify(const QString& id, bool confirm);
    void requestNotifyList(const QStringList& ids, bool show);
    QString appendGroupBlock(const QBuddyGroup* group, QString& text) const;
    QBuddyGroup* statusGroup(int index) const { return mStatusGroups[index]; }
    QBuddyGroup* eventGroup(int index) const { return mEventGroups[index]; }
    QBuddyItem* arrangementItem(int arrangement, const std::string& id) const;

    // --- call controls (MainFormControls.cpp) ---------------------------------------
    // The call rows the buttons and call events act on.
    ICallRows& callRows() const { return *mCallRows; }
    void handleWindowKey(QKeyEvent* event, bool& consumed);

    // --- call events (MainFormCalls.cpp) --------------------------------------------
    void showIncomingCallPopup(const QString& id, bool show);
    void refreshAudioDevices();
    int lastMissedCalls() const { return mLastMissedCalls; }
    int lastCallMes() const { return mLastCallMes; }
    QString lastConnectedPeer() const { return mLastConnectedPeer; }

    // The application-closing flag: pop-ups show nothing while it is set.
    static bool applicationClosing();
    static void setApplicationClosing(bool closing);

signals:
    void incallSwitch(bool inCall);

public slots:
    void onVelmarDocTimer();
    void onContextQuit();
    void onContextOpen();
    void doHide();
    // The desktop has a tray to bring the hidden window back from.
    bool hasTray() const;
    QRect availableArea() const;
    // The minimum size, its height no more than the desktop has: at 200 % the
    // designed minimum is taller than a common screen.
    void setFittingMinimumHeight(int height);
    void doLogin();
    void doLogout();
    void doCancelLogin();
    void showTipsOfTheDay();
    void onGetContextRetry();
    void onAppIdleTimeoutTimer();

    // Presence choices of the main window and of the sign-in panel.
    void onChangeStatusAvailable();
    void onChangeStatusHappyToTalk();
    void onChangeWorking();
    void onChangeAway();
    void onChangeDND();
    void onChangeInvisible();
    void onLoginChangeStatusAvailable();
    void onLoginChangeStatusHappyToTalk();
    void onLoginChangeWorking();
    void onLoginChangeAway();
    void onLoginChangeDND();
    void onLoginChangeInvisible();

    void onLoginEditTextChanged(const QString& text = QString());
    void signMeInAutomaticallyCheckBoxToggled(bool on);
    void rememberMeCheckBoxToggled(bool on);
    void onAccountIdLineEditReturnPresses();
    void onPasswordLineEditReturnPresses();
    void onLoginChangeStatusButtonClicked();
    void onChangeStatusButtonClicked();
    void doChangeDispalyName();
    void regiserNewUser();
    void onForgotPwdClicked();
    void onServiceStatusActiveLabelClicked();

    void mViewComboBox_activated(int index);

    // Call controls and selection-dependent buttons.
    void onUpdateAllMainButtons();
    void onBuddyListSelectionChanged();
    void onInputLineEditTextChanged(const QString& text);
    void onInputLineEditLostFocus();
    void onSessionItemSelected();
    void onLineEditExPressEnter();
    void onLineEditExPressEscape();
    void onDialAddressLineEditTextChanged(const QString& text);
    void onEnterTextComboBoxExFocus();
    void onEnterTextComboBoxExFocusOut();
    void onDialpadButtonPressed(QObject* button);
    void onPressDialPadButtonTimer();
    void onMuteButtonToggled(bool on);
    void doMuteMicrophone();
    void doUnmuteMicrophone();
    void doCallBuddy();
    void doSendBuddyIM();
    void doHangUpBuddy();
    void doHoldBuddy();
    void doResumeBuddy();
    void doAnswerCallSession();
    void doHoldCallSession();
    void doResumeCallSession();
    void doRejectCallSession();
    void doHangUpCallSession();
    void doIMCallSession();
    void doAddContactCallSession();
    void showCallSessionMenu(const QString& id, const QPoint& globalPos);
    void onSessionItemDoubleClicked(const QString& id);
    void onBuddyListDBClicked(QTreeWidgetItem* item);
    void onBuddyListReturnPressed(QTreeWidgetItem* item);
    void onBuddyListSpacePressed(QTreeWidgetItem* item);
    void deselectBuddy();
    void doSendFile();
    void onCallMeButtonClicked();
    void callMeBackExt();
    void doBuddyOnlineNotify();
    void doBuddyOnlineNotifyExt();
    void doInviteVNC();
    void doInviteToShareVNC();
    void onBuddyNotificationMissedCallClicked();
    void onClearAllBuddyEvent();
    // A left click on a buddy's event icon: the buddy event menu under it.
    void onBuddyItemEventClicked(QBuddyTreeView* tree, QBuddyItem* buddy);
    // The missed-call and call-me notices (monitor panel, buddy rows): the call
    // log, filtered to those records.
    void onMonitorPanelMissedCallsClicked();
    void onMonitorPanelCallMesClicked();
    // Offline buddies (status 0 or 5) shown or hidden, in every arrangement.
    void setOfflineBuddiesVisible(bool visible);
    void setOfflineBuddiesVisible(QBuddyGroup* group, bool visible);
    void requestCallMeForSelection();
    void sendFileListOutAllAvailFriends();
    void doViewMessageHistory();
    void onGeneralBuddyTreeViewDropFiles(const QStringList& files, const QBuddyItem* buddy);

    // Contact, folder and window commands (MainFormCommands.cpp).
    void doNewFolder();
    void doRenameFolder();
    void doDeleteFolder();
    void onBuddyTreeViewItemRenamed(QTreeWidgetItem* item, int column, const QString& text);
    void doRenameNonPresenceContact();
    void onDesktopSharingRequestToShowSelected();
    void onDesktopSharingRequestToViewSelected();
    void onDesktopSharingRequestToShowToSelect();
    void onDesktopSharingRequestToViewToSelect();
    void webHelp();
    void visitForum();
    void visitHomepage();
    void doMyVemvoxWeb();
    void onZeltraPixLabelClicked();
    void doSoundTest();
    void doCallPartnerChannelEnglish();
    void doCallPartnerChannelChinese();
    void doChangeLanguage();
    void showAbout();
    // "Working" while another program's full-screen window is in front.
    void startCheckFullScreenTimer();
    void stopCheckFullScreenTimer();
    void onCheckFullScreenTimer();
    bool fullScreenCheckRunning() const;

    // Dial pad.
    void OnDialpadButtonClicked(QObject* button);
    void onDialPadButtonToggled(bool on);
    void onDialPadTimer();
    void onNumberPauseTimeout();
    void onDialpadPanelResize();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void customEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void childEvent(QChildEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class MainFormImplTestAccess;

    // Construction and shutdown (MainFormImpl.cpp).
    void startUp();
    void initUi();
    void shutdown();
    void wakePump();
    void schedulePump(int ms);
    void resortGroups();
    void trimMemory();
    void onPrepareForSleep(bool sleeping);

    // The bridge (MainFormBridge.cpp).
    void bindCoreDelegates();
    void onLoggedIn(const std::string& name, const std::string& webBase, const std::string& cookie,
                    const std::string& balanceUrl);
    void onLoggedOut();
    void onLoginFailed(Velmar::ErrorCode code);
    void onConsoleActionsChanged(const Velmar::VelmarDoc::ConsoleActions& actions);
    void onDisplayNameChanged(const std::string& name);
    void onLoginStarted();
    void onOutgoingCallFailed(const std::string& callee, Velmar::CallFailure::Code code);
    void postBuddyUpdated(const std::string& id);
    void postBuddiesUpdated(const std::vector<std::string>& ids);
    void postInvitation(const Velmar::InvitationStruct& invitation);
    void postBuddyOnlineNotify(const std::string& id);
    void postBuddyRemoved(const std::string& id);
    void postCoBranderUrl(int code, const std::string& url);
    void postVersionInfo(const VelmarVersionInfo& info);
    void onGetContextResult(bool ok, int status);
    void postAddUserResult(Velmar::VelmarDoc::Result result);
    void postPasswordChanged(Velmar::VelmarDoc::Result result, const std::string& text);
    void postNoAudioDevice();
    void postContactsRetrieved(std::shared_ptr<Velmar::VelmarDoc::StringMap> contacts);
    void postContactAdded(const std::string& number, const std::string& name, int result);
    void postContactRemoved(const std::string& number, int result);
    void postContactRenamed(const std::string& oldNumber, const std::string& newNumber, const std::string& name,
                            int result);
    void postBuddiesAdded(const std::vector<std::string>& ids, const std::vector<std::string>& addresses,
                          const std::string& version);
    void postCategoryAdded(const std::string& name, Velmar::VelmarDoc::Result result);
    void postCategoryDeleted(const std::string& name, Velmar::VelmarDoc::Result result);
    void postCategoryRenamed(const std::string& newName, const std::string& oldName,
                             Velmar::VelmarDoc::Result result);
    void postBuddyCategorySet(const std::string& buddy, const std::string& category,
                              Velmar::VelmarDoc::Result result);
    void postCategorizedBuddies(std::shared_ptr<Velmar::VelmarDoc::CategoryMap> categories);
    // The call, message, level and file callbacks belong to the call and
    // transfer handling; until it exists they reach the log and the window's
    // call state only.
    void onMessageArrived(const std::string& from, const std::string& text, int number);
    void onMessageFailed(const std::string& to, const std::string& text, int number);
    void onInCall();
    void onNotInCall();
    void onOutgoingCall(const std::string& callId, const std::string& text);
    void onPlacingCall(const std::string& callId);
    void onIncomingCall(const std::string& callId, const std::string& text);
    void onCallConnected(const std::string& callId);
    void onCallOnHold(const std::string& callId);
    void onCallHeldByPeer(const std::string& callId);
    void onCallResumed(const std::string& callId);
    void onCallEnded(const std::string& callId, Velmar::VelmarDoc::CallResponse reason);
    void onCallFinished(const std::string& callId);
    void forgetCallStart(const QString& id);
    void onMissedCallsChanged(int count);
    void onCallMesChanged(int count);
    void onFileEvent(const std::string& peer, const std::string& file, const std::string& path, long size);
    void onInputLevel(int level);
    void onNetworkValue(const std::string& callId, unsigned short value);
    void onBalanceChanged(const std::string& callId);

    // Handlers of the posted events (MainFormAccount.cpp).
    void handleBuddyRemoved(const std::string& id);
    void handleBuddyOnlineNotify(const std::string& id);
    void handleContactRetrieved(const std::string& number, const std::string& name, int result);
    void handleContactsRetrieved(const Velmar::VelmarDoc::StringMap& contacts);
    void handleContactRemoved(const std::string& number, int result);
    void handleContactRenamed(const std::string& oldNumber, const std::string& newNumber, const std::string& name,
                              int result);
    void handleCategoryAdded(const std::string& name, int result);
    void handleCategoryDeleted(const std::string& name, int result);
    void handleCategoryRenamed(const std::string& oldName, const std::string& newName, int result);
    void handleCategorySet(const std::string& buddy, const std::string& category, int result);
    void handleCategorizedBuddies(const Velmar::VelmarDoc::CategoryMap& categories);
    void handleSoftwareUpdate();
    void handleProxyAuthRequired();
    void presenceChangeNotification(QBuddyItem* item, Velmar::BuddyInfo& buddy);
    void setBuddyItemTexts(QBuddyItem* item, const Velmar::BuddyInfo& buddy);
    QString groupText(const QContactListItem* item) const;
    void messageBox(bool warning, const QString& text);

    // Layout (MainFormLayout.cpp).
    void buildMenus();
    void buildContextMenus();
    // The account web site's address (the web home before sign-in).
    QString webBase() const;
    // Opens the brand's link of that key for the language; false when the
    // brand has none (or one off its own https hosts).
    bool openBrandLink(const QString& key, const QString& language);
    // Opens an http, https or mailto page in the user's browser.
    void openWebPage(const QString& url);
    void popupContextMenu(QMenu* menu, const QPoint& pos);
    void buildTray();
    void buildConsole();
    void buildContactPage(QPanel* page);
    void buildTopPanel();
    void buildDialPanel();
    void buildStatusBar();
    void onDialPanelResize();
    // Parts of the layout built by the dial, contact-view and call-control code.
    void buildDialControls();
    void buildDialPad();
    void connectContactButtons();
    void slideDialPad();
    void refreshDialPadToolTip();
    QWidget* dialPadKeyWidget(char key) const;
    void startKeywordSearch(const QString& text, bool known);
    // An information box that nothing waits for.
    void showInfoBox(const QString& text);
    void onKeywordSearchDone(const QString& text, bool known, bool ok, int kind, const QString& uri);
    void refreshCallButtonsOf(const QString& id);
    void logCallEvent(const char* what, const QString& id, int detail = 0);
    QString callPeerAddress(const QString& callId) const;
    QBuddyItem* selectedBuddyItem() const;
    // Switches the contact area to the call log; its page, or null when it
    // cannot be shown.
    QCallLogCtrlPanel* showCallLogView();
    QContactListItem* selectedContactItem() const;
    // Deletes the selected contact or phone-book entry once the user agrees.
    void removeBuddy();
    // The picker of the desktop-sharing commands that name no contact.
    void pickForDesktopSharing(bool showMine);
    // The contact picker with the eligible buddies; `act` gets the picked ids.
    void runPicker(const QString& caption, const QString& text, int mode, const std::vector<QBuddyItem*>& eligible,
                   const std::function<void(const QStringList&)>& act);
    QPixmap* pixmap(const char* id) const;
    QImageButtonV3* imageButton(QWidget* parent, const char* name, const char* strip, const QString& tip);
    QMenu* newMenu(const QString& name);
    QAction* addItem(QMenu* menu, const QString& text, int id, const std::function<void()>& slot,
                     const char* icon = nullptr);

    // Sign-in panel (MainFormSignIn.cpp).
    void buildLoginPanel();
    void onLoginPanelResize();
    void stackLoginLinks();
    void applyPresenceChoice(int index);
    void chooseSignInAs(int index);
    void startIdleTimerWhenAllowed();

    static const PresenceEntry& choice(int index);

    MainWindowEnvironment mEnvironment;
    QLocaleUtil* mLocale;
    Velmar::VelmarDoc* mCore = nullptr;
    MainFormImplAction* mMainFormImplAction = nullptr;
    std::unique_ptr<MainWindowDialogs> mDialogs;
    QFileDownloadManager* mFileDownloadManager = nullptr;
    QProcessManager* mProcessManager = nullptr;
    QPluginController* mPluginController = nullptr;
    std::unique_ptr<QResourceManager> mAppRes;
    std::unique_ptr<QResourceManager> mWindowSkin;
    std::unique_ptr<CoreContactTreeHost> mTreeHost;
    std::unique_ptr<QAudioDevice> mAudioDevice;
    std::unique_ptr<QUSBMonitorThread> mDriveMonitor;
    PowerEventWatcher* mPowerWatcher = nullptr;

    // The pump.
    QTimer* mVelmarDocTimer = nullptr;
    CorePump mPump;
    std::atomic<bool> mWakePosted{false};
    bool mPumpStopped = false;
    bool mExitCalled = false;

    QTimer* mNumberPauseTimer = nullptr;
    QTimer* mIdleTimer = nullptr;
    // During a call: looks at the sound devices every 2 s (a headset unplugged).
    QTimer* mAudioDeviceTimer = nullptr;
    int mIdleLimitMs = 20 * 60 * 1000;
    bool mIdleWatch = false;

    unsigned mStateFlags = 0x43;
    bool mVersionSettled = true;
    bool mSignInStageInProgress = false;
    bool mLoginControlsEnabled = false;
    bool mTipsOffered = false;
    bool mDialPadShown = false;
    bool mPasswordResetEnabled = true;
    bool mNoBringToFrontOnCall = false;
    bool mNoIncomingPopup = false;
    bool mInvitationPromptOpen = false;
    bool mInCall = false;
    // A call of the current ones has connected.
    bool mCallConnected = false;
    // The dial box's colour for typed text.
    QColor mDialTextColor;
    // Ends a notice shown in the marquee.
    QTimer* mNoticeTimer = nullptr;
    QString mSkinFile = QStringLiteral("BlueSkin.DIR");
    QString mPendingCall;
    QString mPendingAdd;
    QString mLastServiceMessage;
    QString mSigningText;
    QString mStatusText;
    QString mStatusSubText;
    QString mDisplayName;
    QString mLastNotice;
    QString mUserDataFolder;

    PresenceEntry mCurrentStatus;
    PresenceEntry mLoginAsStatus;
    std::unique_ptr<PresenceEntry> mSavedStatus;
    QTimer* mCheckFullScreenTimer = nullptr;
    bool mAvailableRestored = true;

    // Contact tree bookkeeping.
    QBuddyTreeView* mGeneralBuddyTreeView = nullptr;
    QBuddyGroup* mDefaultGroup = nullptr;
    QBuddyGroup* mPhoneBookGroup = nullptr;
    std::vector<QBuddyGroup*> mFolderGroups;
    std::map<std::string, QBuddyItem*> mBuddyItems;
    std::map<std::string, QNonPresenceContactItem*> mPhoneItems;
    bool mResortPending = false;
    std::set<QBuddyGroup*> mGroupsToResort;
    std::deque<Velmar::InvitationStruct> mInvitations;
    QPointer<TipsOfTheDayFormV2> mTipsWindow;

    // Widgets.
    QImageMenuBar* mMainMenuBar = nullptr;
    QPanel* mLoginPanel = nullptr;
    QPanel* mMainConsolePanel = nullptr;
    QPanel* mTopPanel = nullptr;
    QPanel* mToolButtonPanel = nullptr;
    QImageTabWidget* mMainImageTabWidget = nullptr;
    QStatusBarEx* mStatusBar = nullptr;
    QPanel* mDialPanel = nullptr;
    QPanel* mDialpadPanel = nullptr;
    QPanel* mEnterPhoneNumberPanel = nullptr;
    BalancePanel* mBalancePanel = nullptr;
    MonitorPanel* mMonitorPanel = nullptr;
    QPanel* mContactParentPanel = nullptr;
    QPanel* mViewPanel = nullptr;
    QComboBoxEx* mViewComboBox = nullptr;
    QComboBoxEx* mDialComboBox = nullptr;
    QLabel* mStatusPixLabel = nullptr;
    QActiveButtonLabel* mDisplayNameStatusButton = nullptr;
    QImageButtonV3* mAddBuddyButton = nullptr;
    QImageButtonV3* mCallButton = nullptr;
    QImageButtonV3* mIMButton = nullptr;
    QImageButtonV3* mCallMeButton = nullptr;
    QImageButtonV3* mDesktopSharingButton = nullptr;
    QImageButtonV3* mSendFileButton = nullptr;
    QImageButtonV3* mMuteButton = nullptr;
    QImageButtonV3* mAnswerButton = nullptr;
    QImageButtonV3* mHangUpButton = nullptr;
    QImageButtonV3* mOpenDialPadButton = nullptr;
    QMarquee* mMarquee = nullptr;
    QLabel* mSeparateLabel = nullptr;
    QActiveLabel* mPartnerLogoLabel = nullptr;

    // Sign-in panel.
    QLabel* mLogoPixLabel = nullptr;
    QLabel* mAccountIdLabel = nullptr;
    QLineEdit* mAccountIdLineEdit = nullptr;
    QLabel* mPasswordLabel = nullptr;
    QLineEdit* mPasswordLineEdit = nullptr;
    QLabel* mChangeLoginStatusLabel = nullptr;
    QActiveButtonLabel* mLoginStatusButton = nullptr;
    QLabel* mLoginMovie = nullptr;
    QLabel* mSigningStatusLabel = nullptr;
    QCheckBox* mRememberMeCheckBox = nullptr;
    QCheckBox* mSignMeInAutomaticallyCheckBox = nullptr;
    QImageButtonV3* mLoginImageButton = nullptr;
    QImageButtonV3* mCancelLoginImageButton = nullptr;
    QLabel* mLoginStatusLabel = nullptr;
    QActiveLabel* mSignUpActiveLabel = nullptr;
    QLabel* mSignUpArrowLabel = nullptr;
    QActiveLabel* mForgotPwdActiveLabel = nullptr;
    QLabel* mForgotPwdArrowLabel = nullptr;
    QActiveLabel* mServiceStatusActiveLabel = nullptr;
    QLabel* mServiceStatusArrowLabel = nullptr;

    // Menus and tray.
    QMenu* mFileMenu = nullptr;
    QMenu* mContactsMenu = nullptr;
    QMenu* mConnectMenu = nullptr;
    QMenu* mToolsMenu = nullptr;
    QMenu* mHelpMenu = nullptr;
    QMenu* mStatusMenu = nullptr;
    QMenu* mLoginStatusMenu = nullptr;
    QMenu* mBuddyMenu = nullptr;
    QMenu* mTrayMenu = nullptr;
    QAction* mContactsBarItem = nullptr;
    QAction* mConnectBarItem = nullptr;
    QTrayIcon* mTrayIcon = nullptr;
    std::unique_ptr<QPixmapSequence> mEventSequence;
    std::unique_ptr<QPixmapSequence> mIncomingSequence;
    std::unique_ptr<QPixmapSequence> mMutedSequence;
    QMenu* mChannelsMenu = nullptr;
    QMenu* mViewOptionsMenu = nullptr;
    QMenu* mBuddyItemCtxMenu = nullptr;
    QMenu* mGroupMenu = nullptr;
    QMenu* mPhoneBookItemCtxMenu = nullptr;
    QMenu* mDesktopSharingMenu = nullptr;
    QAction* mDesktopSharingSeparator = nullptr;
    QMenu* mLastContextMenu = nullptr;
    // The control interface's password change waiting for the service.
    std::function<void(bool)> mPasswordChangeDone;

    // Dial box, dial pad and call targets.
    bool mDialUserText = false;
    QString mLastCalledTarget;
    QString mPostDialDigits;
    int mPauseCount = 0;
    QList<QLineEdit*> mDialEdits;
    QList<QImageButtonV3*> mDialPadKeys;
    int mSlideStep = 5;
    QTimer* mDialPadTimer = nullptr;
    QTimer* mPressDialPadButtonTimer = nullptr;
    // 0 none, '+' pending, -1 fired (a long press of key 0).
    int mPendingKey = 0;
    // Network look-ups that must not hold the GUI thread (keyword search).
    std::unique_ptr<QThreadPool> mWorkers;

    // Contact views: the fixed groups of the status (Online, In Call, Call
    // Forwarding, Offline) and event (Events, No Event) arrangements and their
    // rows, one per buddy and arrangement.
    QBuddyGroup* mStatusGroups[4] = {};
    QBuddyGroup* mEventGroups[2] = {};
    std::map<std::string, QBuddyItem*> mStatusItems;
    std::map<std::string, QBuddyItem*> mEventItems;

    // Call controls and events.
    std::unique_ptr<ICallRows> mCallRows;
    QMenu* mCallSessionCtxMenu = nullptr;
    QString mCallSessionMenuTarget;
    QMenu* mCallMeNotifyMeMenu = nullptr;
    QString mLastConnectedPeer;
    QStringList mRingingCalls; // incoming calls not answered yet, oldest first
    QString mLastRingingCall;
    QString mPlacingCall;
    int mLastMissedCalls = 0;
    int mLastCallMes = 0;
};

// The process's main window (null outside its life).
extern MainFormImpl* gMainFormImpl;
