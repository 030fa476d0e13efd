// The main window's user interface: the two resource archives, the panel tree,
// the menus and the tray icon, the per-user window settings, and the small
// operations the other parts of the window share.
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowPages.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/app/TestReport.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowWebServices.h"
#include "velmar/Vemvox-QT/mainwindow/MonitorPanel.h"
#include "velmar/Vemvox-QT/mainwindow/QNonPresenceContactItem.h"
#include "velmar/Vemvox-QT/mainwindow/SystemWatchers.h"
#include "velmar/Vemvox-QT/plugins/PluginSignature.h"
#include "velmar/Vemvox-QT/plugins/QPluginController.h"
#include "velmar/Vemvox-QT/plugins/VemvoxPluginQlorica.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/Vemvox-QT/shell/WidgetUtils.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"
#include "velmar/Vemvox-QT/sound/QAudioDevice.h"
#include "velmar/Vemvox-QT/sound/SoundHotplug.h"
#include "velmar/Vemvox-QT/tray/QTrayIcon.h"
#include "velmar/Vemvox-QT/widgets/ContactTreeHost.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QImageMenuBar.h"
#include "velmar/Vemvox-QT/widgets/QImageTabWidget.h"
#include "velmar/Vemvox-QT/widgets/QMarquee.h"
#include "velmar/Vemvox-QT/widgets/QPixmapSequence.h"
#include "velmar/Vemvox-QT/widgets/QStatusBarEx.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/IAudioControl.h"

#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QStatusBar>
#include <QStyleFactory>
#include <QResizeEvent>
#include <QTimer>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Width given to panels before the layout sizes them, and to the window when no usable geometry is
// stored.
constexpr int kDesignWidth = 325;
const QColor kGroupColor(102, 153, 204);

} // namespace

// ---- small helpers ------------------------------------------------------------------

QPixmap* MainFormImpl::pixmap(const char* id) const
{
    // Null before the archive is loaded or when it has no such picture; callers test for this and
    // go without the image.
    return mAppRes ? mAppRes->pixmap(QString::fromLatin1(id)) : nullptr;
}

// Needs the application archive, so it may be called only after loadAppResources() has succeeded.
// An unknown strip leaves a button without a picture.
QImageButtonV3* MainFormImpl::imageButton(QWidget* parent, const char* name, const char* strip, const QString& tip)
{
    auto* button = new QImageButtonV3(parent, name);
    if (QPixmap* pixmap = mAppRes->buttonPixmap(QString::fromLatin1(strip)))
        button->setImageStrip(pixmap, 1, 4);
    button->setAutoSize(true);
    if (!tip.isEmpty())
        button->setToolTip(tip);
    return button;
}

// Colours the menu from the skin only when a skin is loaded and names a valid colour; otherwise
// the menu keeps the palette it was created with.
QMenu* MainFormImpl::newMenu(const QString& name)
{
    QMenu* menu = ::createPopupMenu(this, name);
    QPalette p = menu->palette();
    if (mWindowSkin && mWindowSkin->backgroundColor().isValid())
        p.setColor(QPalette::Window, mWindowSkin->backgroundColor());
    menu->setPalette(p);
    return menu;
}

// The id is stored as the action's data, where menuItem() looks for it. Ids need to be unique only
// within one menu: 268 is Sign Out in both the File and the tray menu. An empty slot leaves the
// item without a handler.
QAction* MainFormImpl::addItem(QMenu* menu, const QString& text, int id, const std::function<void()>& slot,
                               const char* icon)
{
    QAction* item = menu->addAction(text);
    item->setData(id);
    if (icon)
        if (QPixmap* p = pixmap(icon))
        {
            QIcon i(*p);
            // The greyed picture is found by name: "icon_Call" looks for "icon_Call_disable".
            // Without one Qt derives the disabled look from the normal picture.
            if (QPixmap* off = mAppRes->pixmap(QString::fromLatin1(icon) + QStringLiteral("_disable")))
                i.addPixmap(*off, QIcon::Disabled);
            item->setIcon(i);
        }
    if (slot)
        connect(item, &QAction::triggered, this, slot);
    return item;
}

// With a menu given, only that menu is searched. Without one the menus are tried in the order
// listed and the first match wins, so 268 gives the File menu's Sign Out and never the tray's.
// Submenus are not entered. The result is null when nothing matches, which callers must allow for.
QAction* MainFormImpl::menuItem(int id, const QMenu* menu) const
{
    const auto find = [id](const QMenu* m) -> QAction* {
        if (!m)
            return nullptr;
        for (QAction* a : m->actions())
            if (a->data().toInt() == id && !a->isSeparator())
                return a;
        return nullptr;
    };
    if (menu)
        return find(menu);
    for (const QMenu* m : {mFileMenu, mContactsMenu, mConnectMenu, mToolsMenu, mHelpMenu, mStatusMenu,
                           mLoginStatusMenu, mBuddyMenu, mTrayMenu, mChannelsMenu, mViewOptionsMenu,
                           mBuddyItemCtxMenu, mGroupMenu, mPhoneBookItemCtxMenu, mCallSessionCtxMenu})
        if (QAction* a = find(m))
            return a;
    return nullptr;
}

// Gives the part after the last slash: "a/b.txt" gives "b.txt", a name without a slash comes back
// whole, and "a/b/" gives an empty string.
QString MainFormImpl::fileNameOf(const QString& path) const
{
    return path.section(QLatin1Char('/'), -1);
}

// An empty stored brand falls back to the program's own name, so titles and tool tips built from
// it are never blank.
QString MainFormImpl::coBrandName() const
{
    const Velmar::IVelmarPreferences& prefs = mMainFormImplAction->preferences();
    const QString name = QString::fromStdString(prefs.coBrandName());
    return name.isEmpty() ? QStringLiteral("Vemvox") : name;
}

QString MainFormImpl::accountInfoText() const
{
    return accountIdText() + QLatin1Char('\n') + mDisplayName;
}

// Null while there is no action object; code that may run early or during shutdown has to check.
Preferences* MainFormImpl::preferences()
{
    return mMainFormImplAction ? &mMainFormImplAction->preferences() : nullptr;
}

Velmar::IAudioControl* MainFormImpl::audioControl()
{
    return mCore ? mCore->audioControl() : nullptr;
}

// Null in two cases: no action object, or an action object whose control interface was never made
// or has been shut down.
ControlApi* MainFormImpl::controlApi() const
{
    return mMainFormImplAction ? mMainFormImplAction->controlApi() : nullptr;
}

void MainFormImpl::setTrayToolTip(const QString& text)
{
    if (mTrayIcon)
        mTrayIcon->setToolTip(text);
}

// Before sign-in the text goes to the login panel's status line, otherwise to the marquee. When
// neither exists yet it is only logged and kept in mLastNotice.
void MainFormImpl::showNotice(const QString& text)
{
    mLastNotice = text;
    InfoLog(<< "Notice: " << text.toStdString());
    if (!isSignedIn() && mLoginStatusLabel)
        setLoginStatusText(text);
    else if (mMarquee)
    {
        // The marquee moves a text too long for the bar through it; a status
        // message would be cut at the bar's edge.
        mMarquee->setNotice(text);
        // One timer serves all notices. A new notice restarts it, so the time left from an earlier
        // one cannot wipe the newer text.
        if (!mNoticeTimer)
        {
            mNoticeTimer = new QTimer(this);
            mNoticeTimer->setObjectName(QStringLiteral("MainFormImpl::mNoticeTimer"));
            mNoticeTimer->setSingleShot(true);
            connect(mNoticeTimer, &QTimer::timeout, this, [this] {
                if (mMarquee)
                    mMarquee->setNotice(QString());
            });
        }
        // Long enough to read, and for a long text to pass through once.
        const int passMs = (QFontMetrics(mMarquee->font()).horizontalAdvance(text) + mMarquee->width()) *
                           std::max(1, mMarquee->rollInterval());
        mNoticeTimer->start(std::max(6000, passMs));
    }
}

// ---- construction --------------------------------------------------------------------

bool MainFormImpl::loadAppResources()
{
    // A resource folder in the environment takes precedence over the installation's own archive.
    // The :: in the other branch picks the free function; without it this method would call
    // itself.
    if (!mEnvironment.resourceFolder.isEmpty())
        mAppRes = std::make_unique<QResourceManager>(
            mEnvironment.resourceFolder + QLatin1Char('/') + QString::fromLatin1(vxskin::kAppResArchive),
            QString::fromLatin1(vxskin::kAppResXml));
    else
        mAppRes = ::loadAppResources();
    return mAppRes && mAppRes->isLoaded();
}

bool MainFormImpl::loadSkin()
{
    // With a resource folder set, the skin comes from there and mSkinFile is ignored. Otherwise
    // applyUserSettings must already have chosen mSkinFile.
    if (!mEnvironment.resourceFolder.isEmpty())
        mWindowSkin = std::make_unique<QResourceManager>(
            mEnvironment.resourceFolder + QLatin1Char('/') + QString::fromLatin1(vxskin::kWindowSkinArchive),
            QString::fromLatin1(vxskin::kWindowSkinXml));
    else
        mWindowSkin = loadWindowSkin(mSkinFile);
    // Without a skin object nothing is touched. One that exists but did not load is still applied,
    // and the false at the end then makes initUi throw.
    if (!mWindowSkin)
        return false;
    setSkin(mWindowSkin.get());
    if (mWindowSkin->backgroundColor().isValid())
        setPaletteBackgroundColor(mWindowSkin->backgroundColor());
    // This is the application's palette, so the highlight colours reach every window of the
    // program, not just this one.
    QPalette palette = QApplication::palette();
    setHighlightColors(palette, QColor(176, 188, 202), QColor(41, 59, 89));
    QApplication::setPalette(palette);
    return mWindowSkin->isLoaded();
}

// Does nothing without a download manager. The plug-in controller downloads through the same
// manager, so this one call covers its transfers as well.
void MainFormImpl::applyProxySettings()
{
    if (!mFileDownloadManager)
        return;
    const Velmar::IVelmarPreferences& prefs = mMainFormImplAction->preferences();
    const int setting = prefs.userProxySetting();
    if (setting == 0)
    {
        // The environment's proxy, which the download manager applies itself
        // (with its no_proxy exceptions).
        mFileDownloadManager->setProxy(QString(), 0, 0, QString(), QString());
        return;
    }
    bool use = false;
    std::string host;
    int port = 0;
    prefs.proxySettings(use, host, port);
    const bool auth = prefs.userProxyEnableAuth();
    // The stored name and password are handed over only while proxy authentication is switched on;
    // otherwise both are passed empty even if values are stored.
    mFileDownloadManager->setProxy(QString::fromStdString(host), port, setting,
                                   auth ? QString::fromStdString(prefs.userProxyUserName()) : QString(),
                                   auth ? QString::fromStdString(prefs.userProxyPassword()) : QString());
}

// The order matters. The user settings choose the skin file and the dial pad state, the archives
// supply the pictures and colours, and only then can menus, tray and console be built. The tray
// comes after the menus because it shares the status menu. A missing archive ends construction
// with a QIntException of code -1000.
void MainFormImpl::initUi()
{
    applyProxySettings();
    QPluginController::Options pluginOptions;
    // Without a key no update is installed (the controller says so in the log).
    pluginOptions.signingKey = PluginSignature::parsePublicKey(
        QByteArray::fromStdString(mMainFormImplAction->preferences().pluginSigningKey()));
    mPluginController = new QPluginController(mFileDownloadManager, mProcessManager, this,
                                              QStringLiteral("mPluginController"), pluginOptions);
    // createPlugin may give null, in which case the controller simply runs without this plug-in.
    if (VemvoxPlugin* qlorica = createPlugin(QStringLiteral("qlorica"), mMainFormImplAction->preferences(), QString()))
        mPluginController->addPlugin(qlorica);
    // Must come before loadSkin, which reads mSkinFile, and before buildConsole, which reads
    // mDialPadShown.
    applyUserSettings(0x3f);
    // Before the binding: the transfer and sharing dialogs made there take
    // the archives.
    if (!loadAppResources() || !loadSkin())
        throw QIntException(-1000, QString());
    bindCoreDelegates();
    // The program's own icon, drawn for small sizes, rather than the wordmark
    // squeezed into the title bar.
    setWindowIcon(programIcon(mEnvironment.resourceFolder));
    // Made and registered before buildConsole creates the contact groups. The window owns it;
    // setContactTreeHost gets a bare pointer.
    mTreeHost = std::make_unique<CoreContactTreeHost>(mCore, [this] { onMonitorPanelMissedCallsClicked(); },
                                                      [this] { onMonitorPanelCallMesClicked(); });
    setContactTreeHost(mTreeHost.get());

    buildMenus();
    buildTray();
    buildConsole();
    enableDesktopSharing();
    // The login panel and the console both fill the content pane, so only one of them should be
    // visible. The window starts on the login panel, and the console is hidden below.
    mLoginPanel = new QPanel(contentPane(), "MainFormImpl::mLoginPanel");
    mLoginPanel->setAutoFillBackground(true);
    {
        QPalette p = mLoginPanel->palette();
        p.setColor(QPalette::Window, mWindowSkin->backgroundColor());
        mLoginPanel->setPalette(p);
    }
    contentPane()->addWidget(mLoginPanel, PanelLayoutHint(PanelLayoutHint::Fill));
    buildLoginPanel();
    mMainConsolePanel->hide();
    MainWindowWebServices::of(*this).setupCoBranding();

    const QColor skin = mWindowSkin->backgroundColor();
    // Searches all descendants, so menus that were not made by newMenu() get the skin's colour as
    // well.
    for (QMenu* menu : findChildren<QMenu*>())
    {
        QPalette p = menu->palette();
        p.setColor(QPalette::Window, skin);
        menu->setPalette(p);
    }

    mVelmarDocTimer = new QTimer(this);
    mVelmarDocTimer->setObjectName(QStringLiteral("MainFormImpl::mVelmarDocTimer"));
    // Fires once per start, so each further core step needs the timer to be started again.
    mVelmarDocTimer->setSingleShot(true);
    connect(mVelmarDocTimer, &QTimer::timeout, this, &MainFormImpl::onVelmarDocTimer);
    // Set before the first start, so that the core can ask for an earlier step from the beginning.
    mCore->setWakeUp([this] { wakePump(); });
    mVelmarDocTimer->start(CorePump::kStepMs);
    // Only created here, not started; applyUserSettings restarts it only if it is already running.
    mIdleTimer = new QTimer(this);
    connect(mIdleTimer, &QTimer::timeout, this, &MainFormImpl::onAppIdleTimeoutTimer);
    // The call's devices are looked for every 2 s during a call (where the
    // kernel's device events cannot be had) and at each sound event.
    mAudioDeviceTimer = new QTimer(this);
    mAudioDeviceTimer->setInterval(2000);
    connect(mAudioDeviceTimer, &QTimer::timeout, this, &MainFormImpl::onAudioDeviceChange);
    // A card unplugged is seen at once where the kernel's events reach us.
    connect(new SoundHotplugWatcher(this), &SoundHotplugWatcher::soundDevicesChanged, this,
            &MainFormImpl::onAudioDeviceChange);

    Velmar::IAudioControl* audio = mCore->audioControl();
    const IAppPreferences& app = mMainFormImplAction->preferences();
    // Without an audio control the recording and playback names are empty, and only the ringing
    // device is named.
    mAudioDevice = std::make_unique<QAudioDevice>(
        audio ? QString::fromLocal8Bit(QByteArray::fromStdString(audio->recordingDevice())) : QString(),
        audio ? QString::fromLocal8Bit(QByteArray::fromStdString(audio->playbackDevice())) : QString(),
        QString::fromLocal8Bit(QByteArray::fromStdString(app.waveOutRingingDeviceName())));

    // With this switched off no power watcher is made, so onPrepareForSleep is not connected and
    // mPowerWatcher gets no object here.
    if (mEnvironment.watchSystem)
    {
        mPowerWatcher = new PowerEventWatcher(QDBusConnection::systemBus(), this);
        connect(mPowerWatcher, &PowerEventWatcher::prepareForSleep, this, &MainFormImpl::onPrepareForSleep);
    }
    contentPane()->installEventFilter(this);
}

// Bit 1 restores the geometry, 2 the dial pad, 4 the skin file and 0x20 the network type.
// Language, idle limit and sound players have no bit and are applied on every call, so even a mask
// of 0 rebuilds both players and cuts off what they play.
void MainFormImpl::applyUserSettings(int mask)
{
    Preferences& prefs = mMainFormImplAction->preferences();
    const IUserPreferences& user = prefs;
    IAppPreferences& app = prefs;
    if (mLocale)
    {
        const QString language =
            QString::fromStdString(user.language(mLocale->currentLocale().toStdString()));
        // An unchanged language is skipped, so the locale is not set again for nothing.
        if (!language.isEmpty() && language != mLocale->currentLocale())
            mLocale->setLocale(language);
    }
    if (mask & 4)
    {
        mSkinFile = QString::fromStdString(user.skinFile());
        // A skin that is not named or whose file cannot be found is replaced by the standard one,
        // so a removed skin file does not keep the window from opening.
        if (mSkinFile.isEmpty() || findResourceFile(QStringLiteral("skins/") + mSkinFile).isEmpty())
            mSkinFile = QStringLiteral("BlueSkin.DIR");
    }
    if (mask & 1)
    {
        int x = 0, y = 0, w = 0, h = 0;
        app.frameGeometry(x, y, w, h);
        QRect area;
        if (mEnvironment.availableArea)
            area = mEnvironment.availableArea();
        else
            for (QScreen* screen : QGuiApplication::screens())
                area = area.united(screen->availableGeometry());
        QRect stored(x, y, w, h);
        // Stored values count only with a positive size that fits the area; all zeros, or a window
        // larger than the present screens, leads to the default placement. The size test also
        // keeps the clamps below valid, since std::clamp needs its lower bound not to exceed the
        // upper.
        if ((x || y || w || h) && w > 0 && h > 0 && w <= area.width() && h <= area.height())
        {
            // Moves the window fully into the area. QRect::right() is the last pixel inside, hence
            // the + 1: with an area from 0 to 1919 and a width of 325 the largest left is 1595,
            // which puts the right edge at 1919.
            stored.moveLeft(std::clamp(stored.left(), area.left(), area.right() - w + 1));
            stored.moveTop(std::clamp(stored.top(), area.top(), area.bottom() - h + 1));
            setGeometry(stored);
        }
        else
        {
            const QRect desk = availableArea();
            // Centres a window 616 high: a desk height of 1080 gives a top of 232. On a desk of
            // 600 the top would be -8, so the window takes a top of 10 and a height of 580.
            int top = (desk.height() - 616) / 2, height = 616;
            if (top < 0)
                top = 10, height = desk.height() - 20;
            // On a desk 1920 wide the left edge is 1919 - 398 = 1521, which leaves 74 pixels free
            // to the right of the 325 wide window.
            setGeometry(desk.right() - 398, desk.top() + top, kDesignWidth, height);
        }
    }
    if (mask & 2)
        mDialPadShown = user.showDialPad();
    if (mask & 0x20)
    {
        Velmar::IVelmarPreferences& core = prefs;
        bool found = false;
        // Asked only to learn whether a value is stored. One the user already has is kept, and 2
        // is written just when there is none.
        core.networkType(2, &found);
        if (!found)
            core.setNetworkType(2);
    }
    // Zero or less leaves the previous limit in force; 10 minutes give 600000 ms.
    if (user.awayIdleMinutes() > 0)
        mIdleLimitMs = user.awayIdleMinutes() * 60000;
    // The idle check sleeps until the old limit could be reached: look again now.
    if (mIdleTimer && mIdleTimer->isActive())
        mIdleTimer->start(1000);
    mMainFormImplAction->resetSoundPlayers();
}

// Uses the same bits as applyUserSettings for geometry, dial pad and skin. Bit 8 stores the
// language, which applyUserSettings reads without a bit. Nothing is written once the action object
// is gone.
void MainFormImpl::storeUserSettings(int mask)
{
    if (!mMainFormImplAction)
        return;
    Preferences& prefs = mMainFormImplAction->preferences();
    IUserPreferences& user = prefs;
    IAppPreferences& app = prefs;
    if ((mask & 8) && mLocale)
        user.setLanguage(mLocale->currentLocale().toStdString());
    if (mask & 4)
        user.setSkinFile(mSkinFile.toStdString());
    if (mask & 1)
    {
        QSkinCtrlV2* frame = skinControl();
        // For a maximized window the normal geometry is stored, so the next start gets the size
        // from before maximizing instead of a window as large as the screen.
        const QRect r = frame && frame->isMaximized() ? frame->normalGeometry() : geometry();
        app.setFrameGeometry(r.x(), r.y(), r.width(), r.height());
    }
    if (mask & 2)
        user.setShowDialPad(mDialPadShown);
}

// The numbers given to addItem are the only link to the enabling methods further down, so changing
// one here means changing it there too. The pop-up menus are filled first, because the File menu
// takes in the status menu.
void MainFormImpl::buildMenus()
{
    mMainMenuBar = new QImageMenuBar(contentPane(), "MainFormImpl::mMainMenuBar");
    // The content pane keeps a menu bar along its top by itself.
    mMainMenuBar->setSkin(mWindowSkin.get());

    // Presence menus: what the user is, and what to sign in as.
    mStatusMenu = newMenu(QStringLiteral("mStatuCtxMenu"));
    mLoginStatusMenu = newMenu(QStringLiteral("mLoginStatuCtxMenu"));
    const std::vector<PresenceEntry>& choices = presenceChoices();
    // Each choice gets one item in both menus with the same id, 258 for the first and 263 for the
    // sixth. setStatusMenusEnabled covers just this range, so a seventh choice would need it
    // widened.
    for (int i = 0; i < static_cast<int>(choices.size()); ++i)
    {
        const char* icon = nullptr;
        // The icon pointer refers to this array's bytes, so the array must live until both addItem
        // calls are done.
        const QByteArray iconId = choices[i].icon.toLatin1();
        icon = iconId.constData();
        QAction* a = addItem(mStatusMenu, tr(choices[i].text.toUtf8().constData()), 258 + i,
                             [this, i] { applyPresenceChoice(i); }, icon);
        a->setCheckable(true);
        QAction* b = addItem(mLoginStatusMenu, tr(choices[i].text.toUtf8().constData()), 258 + i,
                             [this, i] { chooseSignInAs(i); }, icon);
        b->setCheckable(true);
    }
    mStatusMenu->addSeparator();
    addItem(mStatusMenu, tr("Change display name"), 535, [this] { doChangeDispalyName(); });
    // The tick is worked out anew at each opening by comparing translated texts, so it follows
    // mCurrentStatus however that was changed.
    connect(mStatusMenu, &QMenu::aboutToShow, this, [this] {
        for (QAction* a : mStatusMenu->actions())
            if (a->isCheckable())
                a->setChecked(a->text() == tr(mCurrentStatus.text.toUtf8().constData()));
    });

    // The buddy context menu.
    mBuddyMenu = newMenu(QStringLiteral("MainFormImpl::mBuddyListCtxMenu"));
    addItem(mBuddyMenu, tr("Call"), 515, [this] { doCallBuddy(); }, "icon_Call");
    // The three call items start hidden, because without a call only Call applies.
    addItem(mBuddyMenu, tr("Hang Up"), 516, [this] { doHangUpBuddy(); })->setVisible(false);
    addItem(mBuddyMenu, tr("Hold"), 517, [this] { doHoldBuddy(); })->setVisible(false);
    addItem(mBuddyMenu, tr("Resume"), 518, [this] { doResumeBuddy(); })->setVisible(false);
    addItem(mBuddyMenu, tr("Send Instant Message"), 519, [this] { doSendBuddyIM(); }, "icon_IM");
    addItem(mBuddyMenu, tr("Show my &Desktop"), 520, [this] { doInviteToShareVNC(); }, "icon_DesktopShow");
    addItem(mBuddyMenu, tr("&View contact's desktop"), 521, [this] { doInviteVNC(); }, "icon_DesktopView");
    addItem(mBuddyMenu, tr("Send File"), 522, [this] { doSendFile(); }, "icon_FileTransfer");
    mBuddyMenu->addSeparator();
    addItem(mBuddyMenu, tr("Please Call Me Back"), 513, [this] { callMeBackExt(); }, "icon_CallMe")
        ->setCheckable(true);
    addItem(mBuddyMenu, tr("Notify Me When Available"), 514, [this] { doBuddyOnlineNotifyExt(); }, "icon_Notify")
        ->setCheckable(true);
    mBuddyMenu->addSeparator();
    addItem(mBuddyMenu, tr("View Message History"), 527, [this] {
        // The selection may be empty or may not be a contact when the item is chosen; nothing is
        // opened then.
        if (QBuddyItem* b = selectedBuddyItem())
            mDialogs->openMessageHistory(b->id().toStdString());
    });
    mBuddyMenu->addSeparator();
    // Has no handler of its own, so choosing it here does nothing by itself.
    addItem(mBuddyMenu, tr("Move Contact to"), 530, {});
    addItem(mBuddyMenu, tr("Delete Contact"), 529, [this] { removeBuddy(); });

    buildContextMenus();

    // The menu bar.
    mFileMenu = newMenu(QStringLiteral("mFileMenu"));
    mFileMenu->setTitle(tr("&File"));
    // addMenu returns the action that belongs to the status menu itself, so this text and id hold
    // wherever that same action is used.
    QAction* status = mFileMenu->addMenu(mStatusMenu);
    status->setText(tr("&My Status"));
    status->setData(257);
    mFileMenu->addSeparator();
    // Follows the login button, so the menu cannot start a sign-in while the panel forbids it. The
    // tray's Sign In has the same test.
    addItem(mFileMenu, tr("Sign &In"), 267, [this] {
        if (mLoginImageButton->isEnabled())
            doLogin();
    });
    // Starts disabled, as nobody is signed in yet; setSignOutEnabled turns it on together with the
    // tray's item.
    addItem(mFileMenu, tr("Sign &Out"), 268, [this] { doLogout(); })->setEnabled(false);
    mFileMenu->addSeparator();
    addItem(mFileMenu, tr("View Message &History"), 269, [this] { doViewMessageHistory(); });
    mFileMenu->addSeparator();
    addItem(mFileMenu, tr("&Close"), 270, [this] { doHide(); });
    // Always there and never disabled: the one way out on a desktop without a tray.
    addItem(mFileMenu, tr("&Quit"), 534, [this] { onContextQuit(); });
    mMainMenuBar->addMenu(mFileMenu)->setData(256);

    mContactsMenu = newMenu(QStringLiteral("mContactsMenu"));
    mContactsMenu->setTitle(tr("C&ontacts"));
    addItem(mContactsMenu, tr("&Add a Contact"), 272, [this] { mDialogs->openAddContacts(); }, "icon_AddFriends");
    addItem(mContactsMenu, tr("Add a &Phone Number"), 273, [this] { mDialogs->openAddPhoneNumber(); },
            "icon_AddFriends");
    addItem(mContactsMenu, tr("Add a &Folder"), 274, [this] { doNewFolder(); }, "icon_AddFriends");
    mContactsMenu->addSeparator();
    addItem(mContactsMenu, tr("&Import Contacts"), 275, [this] { mDialogs->openImportContacts(); });
    addItem(mContactsMenu, tr("&Export Contacts"), 276, [this] { mDialogs->openExportContacts(); });
    // Kept in a member, like the Connect entry below, because setSignedInMenusEnabled switches the
    // whole menu through its entry in the bar.
    mContactsBarItem = mMainMenuBar->addMenu(mContactsMenu);
    mContactsBarItem->setData(271);

    mConnectMenu = newMenu(QStringLiteral("mConnectMenu"));
    mConnectMenu->setTitle(tr("&Connect"));
    addItem(mConnectMenu, tr("&Send Text Message"), 282, [this] { doSendBuddyIM(); }, "icon_IM");
    addItem(mConnectMenu, tr("&Call"), 280, [this] { doCallBuddy(); }, "icon_Call");
    // With a contact selected the file goes to that contact; without one the window offers the
    // list of available friends.
    addItem(mConnectMenu, tr("Send a &File"), 285, [this] {
        if (selectedBuddyItem())
            doSendFile();
        else
            sendFileListOutAllAvailFriends();
    }, "icon_FileTransfer");
    addItem(mConnectMenu, tr("Call Me &Back"), 284, [this] { requestCallMeForSelection(); }, "icon_CallMe");
    addItem(mConnectMenu, tr("&Notify-Me When Available"), 287, [this] { doBuddyOnlineNotify(); }, "icon_Notify");
    mConnectMenu->addSeparator();
    mChannelsMenu = newMenu(QStringLiteral("mChannelsMenu"));
    addItem(mChannelsMenu, tr("Partner's Channel (English)"), 289, [this] { doCallPartnerChannelEnglish(); });
    addItem(mChannelsMenu, tr("Partner's Channel (Chinese)"), 290, [this] { doCallPartnerChannelChinese(); });
    QAction* channels = mConnectMenu->addMenu(mChannelsMenu);
    channels->setText(tr("C&hannels"));
    channels->setData(288);
    mConnectBarItem = mMainMenuBar->addMenu(mConnectMenu);
    mConnectBarItem->setData(278);

    mToolsMenu = newMenu(QStringLiteral("mToolsMenu"));
    mToolsMenu->setTitle(tr("&Tools"));
    addItem(mToolsMenu, tr("&Tuning Wizard"), 292, [this] { mDialogs->openTuningWizard(); });
    // Disabled until setSoundTestEnabled allows it.
    addItem(mToolsMenu, tr("&Sound Test"), 296, [this] { doSoundTest(); })->setEnabled(false);
    mToolsMenu->addSeparator();
    addItem(mToolsMenu, tr("&Language"), 293, [this] { doChangeLanguage(); });
    mToolsMenu->addSeparator();
    addItem(mToolsMenu, tr("&Options"), 266, [this] { mDialogs->openOptions(0); });
    mMainMenuBar->addMenu(mToolsMenu)->setData(291);

    mHelpMenu = newMenu(QStringLiteral("mHelpMenu"));
    mHelpMenu->setTitle(tr("&Help"));
    addItem(mHelpMenu, tr("&Help"), 305, [this] { webHelp(); });
    addItem(mHelpMenu, tr("&Tip of the Day"), 301, [this] { showTipsOfTheDay(); });
    addItem(mHelpMenu, tr("&Forum"), 298, [this] { visitForum(); });
    mHelpMenu->addSeparator();
    addItem(mHelpMenu, tr("H&omepage"), 299, [this] { visitHomepage(); });
    mHelpMenu->addSeparator();
    // The same drive type makes autoCheckForUpdate skip its check. The item is then missing
    // altogether, so looking up 302 gives null.
    if (programDriveType() != 2)
        addItem(mHelpMenu, tr("&Check for Update"), 302, [this] { mMainFormImplAction->checkForUpdate(); })
            ->setEnabled(false);
    addItem(mHelpMenu, tr("&Report a Problem"), 303, [this] { mMainFormImplAction->reportLog(); });
    addItem(mHelpMenu, tr("&Service Status"), 304, [this] { onServiceStatusActiveLabelClicked(); });
    mHelpMenu->addSeparator();
    addItem(mHelpMenu, tr("&About"), 306, [this] { showAbout(); });
    mMainMenuBar->addMenu(mHelpMenu)->setData(300);
}

// The menu and the picture sequences are made even when no tray icon is wanted, so lookups in
// mTrayMenu work either way. Only the icon itself is left out.
void MainFormImpl::buildTray()
{
    mTrayMenu = newMenu(QStringLiteral("MainFormImpl::mTrayMenu"));
    // Its own item for the shared status menu: the File menu's has another text.
    auto* status = new QAction(tr("&Change Status"), mTrayMenu);
    status->setMenu(mStatusMenu);
    status->setData(257);
    mTrayMenu->addAction(status);
    addItem(mTrayMenu, tr("Sign &In"), 267, [this] {
        if (mLoginImageButton->isEnabled())
            doLogin();
    });
    addItem(mTrayMenu, tr("Sign &Out"), 268, [this] { doLogout(); })->setEnabled(false);
    mTrayMenu->addSeparator();
    // toggleMute flips the state, so each of the two items first checks that the flip goes the way
    // its text says.
    addItem(mTrayMenu, tr("&Mute Microphone"), 549, [this] {
        if (!isMuted())
            toggleMute();
    });
    addItem(mTrayMenu, tr("&Unmute Microphone"), 550, [this] {
        if (isMuted())
            toggleMute();
    });
    mTrayMenu->addSeparator();
    addItem(mTrayMenu, tr("&Open %1").arg(coBrandName()), 533, [this] { onContextOpen(); });
    addItem(mTrayMenu, tr("&Quit"), 534, [this] { onContextQuit(); });
    // Shows at most one of the two microphone items, and neither outside a call.
    connect(mTrayMenu, &QMenu::aboutToShow, this, [this] {
        const bool call = canHangUp();
        menuItem(549, mTrayMenu)->setVisible(call && !isMuted());
        menuItem(550, mTrayMenu)->setVisible(call && isMuted());
    });

    // Pictures missing from the archive are skipped, so a sequence can be shorter than its list or
    // even empty.
    auto sequence = [this](std::initializer_list<const char*> ids) {
        auto s = std::make_unique<QPixmapSequence>();
        for (const char* id : ids)
            if (QPixmap* p = pixmap(id))
                s->append(*p);
        return s;
    };
    mEventSequence = sequence({"icon_tray_events_16x16", "icon_tray_login_16x16"});
    mIncomingSequence = sequence({"icon_tray_inComing_16x16_01", "icon_tray_inComing_16x16_02"});
    mMutedSequence = sequence({"icon_tray_inComing_16x16_01", "icon_tray_mute_16x16"});
    // From here on mTrayIcon may stay null, which is why the other methods test it before use.
    if (!mEnvironment.trayIcon)
        return;
    mTrayIcon = new QTrayIcon(this, "MainFormImpl::mTrayIcon");
    mTrayIcon->setPopup(mTrayMenu);
    if (QPixmap* p = pixmap("icon_tray_logout_16x16"))
        mTrayIcon->setIcon(*p);
    mTrayIcon->setToolTip(coBrandName());
    connect(mTrayIcon, &QTrayIcon::doubleClicked, this, [this](const QPoint&) { onContextOpen(); });
    mTrayIcon->show();
}

// Kinds 4 to 7 start the event animation, 8 stops it, and others change nothing. onAudioAction
// passes its action here as a plain number, so the two numberings must agree.
void MainFormImpl::setTrayEventAnimation(int kind)
{
    if (!mTrayIcon)
        return;
    if (kind >= 4 && kind <= 7)
    {
        mTrayIcon->setAnimation(mEventSequence.get());
        mTrayIcon->startAnimation(1000, 0, true);
        // Stops the blinking after 30 seconds if nothing else has. With the window as context the
        // call is dropped when the window is destroyed first.
        QTimer::singleShot(30000, this, [this] {
            if (mTrayIcon)
                mTrayIcon->stopAnimation();
        });
    }
    else if (kind == 8)
        mTrayIcon->stopAnimation();
}

// Panels are docked in the order they are added: the top ones, then the bottom strips, and last
// the tabs, which take the space that is left. Adding a strip at another point changes where it
// sits. The buttons must exist before connectContactButtons runs, so that call comes after the
// panels are built.
void MainFormImpl::buildConsole()
{
    const QColor skin = mWindowSkin->backgroundColor();
    // A height of 0 leaves the size to the layout. With fill the panel paints the skin's colour
    // itself; without it the panel gets no background here. A parent that is not a QPanel gets the
    // child but does not dock it.
    auto panel = [&](QWidget* parent, const char* name, int anchor, int height, bool fill) {
        auto* p = new QPanel(parent, name);
        if (height > 0)
            p->resize(kDesignWidth, height);
        if (fill)
        {
            p->setAutoFillBackground(true);
            QPalette pal = p->palette();
            pal.setColor(QPalette::Window, skin);
            p->setPalette(pal);
        }
        if (auto* owner = qobject_cast<QPanel*>(parent))
            owner->addWidget(p, PanelLayoutHint(anchor));
        return p;
    };
    mMainConsolePanel = panel(contentPane(), "MainFormImpl::mMainConsolePanel", PanelLayoutHint::Fill, 0, true);

    QPixmap* topBg = pixmap("bg_TopPanel");
    // The panel is as high as its background picture, or 64 when the archive has none.
    mTopPanel = panel(mMainConsolePanel, "MainFormImpl::mTopPanel", PanelLayoutHint::Top, topBg ? topBg->height() : 64,
                      false);
    if (topBg)
    {
        mTopPanel->setAutoFillBackground(true);
        QPalette pal = mTopPanel->palette();
        // A pixmap brush repeats, so a narrow picture covers the panel at any width.
        pal.setBrush(QPalette::Window, QBrush(*topBg));
        mTopPanel->setPalette(pal);
    }
    mToolButtonPanel = panel(mMainConsolePanel, "MainFormImpl::mToolButtonPanel", PanelLayoutHint::Top, 30, false);
    mToolButtonPanel->hide();

    // Bottom strips, from the bottom edge up.
    mStatusBar = new QStatusBarEx(mMainConsolePanel, "MainFormImpl::mStatusBar");
    mStatusBar->resize(kDesignWidth, 25);
    mMainConsolePanel->addWidget(mStatusBar, PanelLayoutHint(PanelLayoutHint::Bottom));
    mDialPanel = panel(mMainConsolePanel, "MainFormImpl::mDialPanel", PanelLayoutHint::Bottom, 30, false);
    if (QPixmap* dialBg = pixmap("DialPanel_bg"))
    {
        mDialPanel->setAutoFillBackground(true);
        QPalette pal = mDialPanel->palette();
        pal.setBrush(QPalette::Window, QBrush(*dialBg));
        mDialPanel->setPalette(pal);
    }
    mDialpadPanel = panel(mMainConsolePanel, "MainFormImpl::mDialpadPanel", PanelLayoutHint::Bottom, 101, true);
    // Takes the state restored by applyUserSettings; the dial pad button is set from the same
    // member, so both start in agreement.
    mDialpadPanel->setVisible(mDialPadShown);
    mEnterPhoneNumberPanel =
        panel(mMainConsolePanel, "MainFormImpl::mEnterPhoneNumberPanel", PanelLayoutHint::Bottom, 30, true);
    mBalancePanel = new BalancePanel(mMainConsolePanel, "MainFormImpl::mBalancePanel");
    mMonitorPanel = new MonitorPanel(mAppRes.get(), mMainConsolePanel, "MainFormImpl::mMonitorPanel");
    dockMonitorPanels(mMainConsolePanel, mMonitorPanel, mBalancePanel, mAppRes.get(), skin);

    mMainImageTabWidget = new QImageTabWidget(QImageTabWidget::Top, pixmap("tabbar_top"),
                                              mAppRes->buttonImage(QStringLiteral("btn_ArrowLeft")),
                                              mAppRes->buttonImage(QStringLiteral("btn_ArrowRight")),
                                              mMainConsolePanel, "MainFormImpl::mMainImageTabWidget");
    mMainImageTabWidget->setTabSpacing(-8);
    mMainImageTabWidget->setTabOffset(5);
    mMainImageTabWidget->setTabMargins(-12, 4);
    mMainConsolePanel->addWidget(mMainImageTabWidget, PanelLayoutHint(PanelLayoutHint::Fill));
    QPanel* page = mMainImageTabWidget->addTab(QStringLiteral("Page0"), tr("Contact List"), pixmap("tabbar_contacts"));
    buildContactPage(page);
    buildTopPanel();
    buildDialPanel();
    buildStatusBar();
    connectContactButtons();
    // The dial pad panel is 101 high, so with it open the window needs at least 611 instead of
    // 510.
    if (mDialPadShown)
        setFittingMinimumHeight(510 + 101);
}

// Builds the view chooser along the top and the contact tree below it, then the group directory.
// The tree is set up before the folder, status and event groups are created.
void MainFormImpl::buildContactPage(QPanel* page)
{
    mContactParentPanel = new QPanel(page, "MainFormImpl::mContactParentPanel");
    page->addWidget(mContactParentPanel, PanelLayoutHint(PanelLayoutHint::Fill));

    QPixmap* tabBg = pixmap("tabbarbg");
    mViewPanel = new QPanel(mContactParentPanel, "MainFormImpl::topPanel");
    mViewPanel->resize(kDesignWidth, 27);
    if (tabBg)
    {
        mViewPanel->setAutoFillBackground(true);
        QPalette pal = mViewPanel->palette();
        pal.setBrush(QPalette::Window, QBrush(*tabBg));
        mViewPanel->setPalette(pal);
    }
    mContactParentPanel->addWidget(mViewPanel, PanelLayoutHint(PanelLayoutHint::Top));
    auto* viewLabel = new QLabel(tr("View"), mViewPanel);
    viewLabel->setObjectName(QStringLiteral("MainFormImpl::mViewLabel"));
    viewLabel->adjustSize();
    viewLabel->move(8, (27 - viewLabel->height()) / 2);
    mViewComboBox = new QComboBoxEx(mViewPanel, "MainFormImpl::mViewComboBox");
    // The position in this list is the number mViewComboBox_activated receives, so reordering or
    // inserting entries changes what it is told.
    mViewComboBox->addItems({tr("Contact List - Folders"), tr("Contact List - Status"), tr("Contact List - Events"),
                             tr("%1 Group Directory").arg(coBrandName()), tr("Call Log")});
    mViewComboBox->setToolTip(tr("Click to switch between folder views and to see your Call Log"));
    mViewComboBox->setGeometry(viewLabel->x() + viewLabel->width() + 6, 3, 190, 21);
    // The activated signal comes only from the user's choice, so setting the index from code does
    // not switch the view again.
    connect(mViewComboBox, qOverload<int>(&QComboBox::activated), this, &MainFormImpl::mViewComboBox_activated);
    QImageButtonV3* myVemvox = imageButton(mViewPanel, "MainFormImpl::mViewBtn", "btn_MyVemvox", tr("My account"));
    // Keeps the button at the right edge and gives the chooser the room between label and button.
    // At a width of 325, with a label 30 and a button 60 wide, the button sits at 257 and the
    // chooser runs from 44 with a width of 205. It never gets narrower than 80, even if it then
    // overlaps the button.
    connect(mViewPanel, &QPanel::onResize, this, [this, myVemvox, viewLabel](QResizeEvent*) {
        const int w = mViewPanel->width();
        myVemvox->move(w - myVemvox->width() - 8, (mViewPanel->height() - myVemvox->height()) / 2);
        const int left = viewLabel->x() + viewLabel->width() + 6;
        mViewComboBox->setGeometry(left, 3, std::max(80, myVemvox->x() - 8 - left), 21);
    });
    connect(myVemvox, &QAbstractButton::clicked, this, &MainFormImpl::doMyVemvoxWeb);

    QPanel* treeArea = MainWindowPages::of(*this).buildTreeArea(mContactParentPanel);
    mGeneralBuddyTreeView = new QBuddyTreeView(treeArea, "MainFormImpl::mGeneralBuddyTreeView");
    mGeneralBuddyTreeView->setFrameShape(QFrame::NoFrame);
    mGeneralBuddyTreeView->setHeaderHidden(true);
    mGeneralBuddyTreeView->setSortingEnabled(true);
    mGeneralBuddyTreeView->sortByColumn(0, Qt::AscendingOrder);
    treeArea->addWidget(mGeneralBuddyTreeView, PanelLayoutHint(PanelLayoutHint::Fill));
    connect(mGeneralBuddyTreeView, &QListViewEx::contextMenuRequested, this,
            &MainFormImpl::onBuddyTreeViewContextMenu);
    connect(mGeneralBuddyTreeView, &QListViewEx::itemRenamed, this, &MainFormImpl::onBuddyTreeViewItemRenamed);
    setupBuddyTreeView();
    createFolderGroups();
    createStatusGroups();
    createEventGroups();
    MainWindowPages::of(*this).buildGroupDirectory(mContactParentPanel);
}

// The status picture and the display name form the upper row, the tool buttons the lower one. The
// name's text is a placeholder, used to give the label a size.
void MainFormImpl::buildTopPanel()
{
    mStatusPixLabel = new QLabel(mTopPanel);
    mStatusPixLabel->setObjectName(QStringLiteral("MainFormImpl::mStatusPixLabel"));
    if (QPixmap* p = pixmap("icon_status_available_16x16"))
        mStatusPixLabel->setPixmap(skinPixmapForScreens(*p));
    mStatusPixLabel->setFixedSize(16, 16);
    mStatusPixLabel->move(9, 8);
    mDisplayNameStatusButton = new QActiveButtonLabel(mTopPanel, "MainFormImpl::mDisplayNameStatusButton", {}, true);
    mDisplayNameStatusButton->setText(tr("Display Name"));
    mDisplayNameStatusButton->setCursor(Qt::PointingHandCursor);
    mDisplayNameStatusButton->setToolTip(tr("Change my display name and set my online status information"));
    mDisplayNameStatusButton->adjustSize();
    mDisplayNameStatusButton->move(9 + 16 + 8, 6);
    connect(mDisplayNameStatusButton, &QActiveLabel::clicked, this, &MainFormImpl::onChangeStatusButtonClicked);

    struct Tool
    {
        // Points to the window's member that receives the finished button, so a new tool needs
        // just one more row in the table.
        QImageButtonV3** member;
        const char* name;
        const char* strip;
        const char* tip;
    };
    const Tool tools[] = {
        {&mAddBuddyButton, "MainFormImpl::mAddBuddyButton", "btn_AddFriends", "Add a contact"},
        {&mCallButton, "MainFormImpl::mCallButton", "btn_Call2", "Make a Call"},
        {&mIMButton, "MainFormImpl::mIMButton", "btn_IM", "Send a text message"},
        {&mCallMeButton, "MainFormImpl::mCallMeButton", "btn_CallMe", "Get hold of your Contacts"},
        {&mDesktopSharingButton, "MainFormImpl::mDesktopSharingButton", "btn_DesktopShare",
         "Desktop sharing. Click for options."},
        {&mSendFileButton, "MainFormImpl::mSendFileButton", "btn_ShareFile", "Send a File"},
    };
    int x = 6;
    for (const Tool& tool : tools)
    {
        QImageButtonV3* b = imageButton(mTopPanel, tool.name, tool.strip, tr(tool.tip));
        // Sets the file button 7 pixels apart from the others. With buttons 40 wide the first five
        // stand at 6, 46, 86, 126 and 166, and the sixth at 213.
        if (*tool.strip && QByteArray(tool.strip) == "btn_ShareFile")
            x += 7;
        b->move(x, 34);
        x += b->width();
        *tool.member = b;
    }
    // Only the add button is connected here; buildConsole calls connectContactButtons once all of
    // them exist.
    connect(mAddBuddyButton, &QAbstractButton::clicked, this, [this] { mDialogs->openAddContacts(); });
}

void MainFormImpl::buildDialPanel()
{
    mMuteButton = imageButton(mDialPanel, "MainFormImpl::mMuteButton", "btn_Mute", tr("Mute the mic (Ctrl+M)"));
    mMuteButton->setCheckable(true);
    mMuteButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+M")));
    mAnswerButton = imageButton(mDialPanel, "MainFormImpl::mAnswerButton", "btn_Answer", tr("Call"));
    mHangUpButton = imageButton(mDialPanel, "MainFormImpl::mHangUpButton", "btn_Hangup", tr("Hang Up"));
    mOpenDialPadButton = imageButton(mDialPanel, "MainFormImpl::mOpenDialPadButton", "btn_dialpad",
                                     mDialPadShown ? tr("Hide dialpad") : tr("Display dialpad"));
    mOpenDialPadButton->setCheckable(true);
    // Checked before the signal is connected, so restoring the state does not run
    // onDialPadButtonToggled while the console is still being built.
    mOpenDialPadButton->setChecked(mDialPadShown);
    connect(mOpenDialPadButton, &QAbstractButton::toggled, this, &MainFormImpl::onDialPadButtonToggled);
    connect(mDialPanel, &QPanel::onResize, this, [this](QResizeEvent*) { onDialPanelResize(); });
    // Places the buttons once by hand, as a resize signal sent before the connection above would
    // have been missed.
    onDialPanelResize();
    buildDialControls();
}

// Centres the four buttons with gaps of 5, which makes the 15 for three gaps. In a panel 325 wide,
// with buttons 40 wide each, the row starts at 75 and goes on at 120, 165 and 210. All four must
// exist, so the resize signal is connected only after they are made.
void MainFormImpl::onDialPanelResize()
{
    QImageButtonV3* row[] = {mMuteButton, mAnswerButton, mHangUpButton, mOpenDialPadButton};
    int total = 0;
    for (QImageButtonV3* b : row)
        total += b->width();
    int x = (mDialPanel->width() - total - 15) / 2;
    for (QImageButtonV3* b : row)
    {
        b->move(x, (mDialPanel->height() - b->height()) / 2);
        x += b->width() + 5;
    }
}

void MainFormImpl::buildStatusBar()
{
    if (QPixmap* bg = pixmap("statusbarbg"))
        mStatusBar->setBackgroundImages(bg, bg, bg);
    if (QPixmap* grip = pixmap("sizeGrip"))
        mStatusBar->setSizeGripPixmap(*grip);
    mMarquee = new QMarquee(mStatusBar, "MainFormImpl::mMarquee");
    QPalette p = mMarquee->palette();
    p.setColor(QPalette::WindowText, QColor(50, 50, 50));
    mMarquee->setPalette(p);
    mMarquee->setRollMode(1);
    mMarquee->setRollInterval(50);
    // The caption or a notice rolls in and stays; only the brand's several
    // texts keep taking turns.
    mMarquee->setRestsWhenAlone(true);
    mMarquee->setStillAlignment(Qt::AlignCenter);
    mMarquee->setCaption(tr("Welcome to %1").arg(coBrandName()));
    mStatusBar->addWidget(mMarquee, 1);
    // The control interface is looked up at each change, because it may be missing from the start
    // or be gone after shutdown. The welcome caption above was set before this connection and is
    // not announced through it.
    connect(mMarquee, &QMarquee::onMarqueeTextItemsChanged, this, [this] {
        if (ControlApi* control = controlApi())
            control->notifyMarquee(marqueeText());
    });
    mSeparateLabel = new QLabel(mStatusBar);
    mSeparateLabel->setObjectName(QStringLiteral("MainFormImpl::mSeparateLabel"));
    if (QPixmap* sep = pixmap("separateLabel_bg"))
        mSeparateLabel->setPixmap(skinPixmapForScreens(*sep));
    mStatusBar->addPermanentWidget(mSeparateLabel);
    mPartnerLogoLabel = new QActiveLabel(mStatusBar, "MainFormImpl::mZeltraPixLabel");
    if (QPixmap* logo = pixmap("Zeltra_logo"))
        mPartnerLogoLabel->setPixmap(*logo);
    mStatusBar->addPermanentWidget(mPartnerLogoLabel);
    // The mark stands for a partner and leads to the partner's page; the
    // program's own brand has no partner, so an unexplained mark would only
    // take the notices' room.
    mSeparateLabel->hide();
    mPartnerLogoLabel->hide();
}

// ---- views -------------------------------------------------------------------------------

void MainFormImpl::showOnlyView(int view)
{
    // View 0 is the contact tree; any other number hides it. The pages get the number in every
    // case, so that they can show or hide their own views.
    if (mGeneralBuddyTreeView)
        mGeneralBuddyTreeView->setVisible(view == 0);
    MainWindowPages::of(*this).showOnlyView(view);
}

void MainFormImpl::showNextViewTab()
{
    if (mGeneralBuddyTreeView)
        mGeneralBuddyTreeView->setFocus();
}

// ---- menus and buttons ------------------------------------------------------------------

void MainFormImpl::setSignedInMenusEnabled(bool on)
{
    // Entry 257 is the status submenu, found once in the File menu and once in the tray menu. The
    // two bar entries are null until buildMenus has run.
    for (QMenu* menu : {mFileMenu, mTrayMenu})
        if (QAction* item = menuItem(257, menu))
            item->setEnabled(on);
    for (QAction* item : {mContactsBarItem, mConnectBarItem})
        if (item)
            item->setEnabled(on);
}

void MainFormImpl::setSignOutEnabled(bool on)
{
    // Each of the two menus has its own Sign Out action, so both must be switched to stay in step.
    for (QMenu* menu : {mFileMenu, mTrayMenu})
        if (QAction* item = menuItem(268, menu))
            item->setEnabled(on);
}

// Switches the submenu entries and also the single choices. The choices need only one pass, since
// the File and tray menus show the same status menu. The sign-in menu uses the same ids but is
// left alone, because the lookup is limited to mStatusMenu.
void MainFormImpl::setStatusMenusEnabled(bool on)
{
    for (QMenu* menu : {mFileMenu, mTrayMenu})
        if (QAction* item = menuItem(257, menu))
            item->setEnabled(on);
    for (int id = 258; id <= 263; ++id)
        if (QAction* item = menuItem(id, mStatusMenu))
            item->setEnabled(on);
}

// Touches the tray's Quit alone; the File menu's item with the same id must stay usable.
void MainFormImpl::setQuitEnabled(bool on)
{
    if (QAction* item = menuItem(534, mTrayMenu))
        item->setEnabled(on);
}

void MainFormImpl::setCallCommandEnabled(bool on)
{
    if (QAction* item = menuItem(280, mConnectMenu))
        item->setEnabled(on);
    // The dial box can be disabled only while signed in: before sign-in it stays enabled even when
    // calls are switched off.
    if (mDialComboBox)
        mDialComboBox->setEnabled(on || !isSignedIn());
}

void MainFormImpl::setTuningWizardEnabled(bool on)
{
    if (QAction* item = menuItem(292, mToolsMenu))
        item->setEnabled(on);
}

void MainFormImpl::setSoundTestEnabled(bool on)
{
    if (QAction* item = menuItem(296, mToolsMenu))
        item->setEnabled(on);
}

// Without the sharing executables nothing is changed, whichever way the call goes. The button and
// its menu follow only while a contact is selected; otherwise they keep their state and just the
// Connect menu's items are switched.
void MainFormImpl::setDesktopSharingEnabled(bool on)
{
    const Velmar::IVelmarPreferences& prefs = mMainFormImplAction->preferences();
    if (!prefs.vncExecutablesPresent())
        return;
    for (int id : {520, 521})
        if (QAction* item = menuItem(id, mConnectMenu))
            item->setEnabled(on);
    if (!selectedBuddyItem())
        return;
    if (mDesktopSharingButton)
        mDesktopSharingButton->setEnabled(on);
    // The sharing menu may not exist yet; the empty list then makes the loop do nothing.
    for (QAction* item : mDesktopSharingMenu ? mDesktopSharingMenu->actions() : QList<QAction*>())
        item->setEnabled(on);
}

void MainFormImpl::disableContactButtons()
{
    // The add button is left out, as it needs no selected contact. The tests allow calls before
    // the panel has been built.
    for (QImageButtonV3* b : {mCallButton, mIMButton, mCallMeButton, mSendFileButton, mDesktopSharingButton})
        if (b)
            b->setEnabled(false);
}

void MainFormImpl::disableBuddyMenu()
{
    for (QAction* item : mBuddyMenu->actions())
    {
        const int id = item->data().toInt();
        // The range takes in calling, messages, sharing, files, history, moving and deleting.
        // Items 513 and 514, the call-back and availability requests, lie below it and stay as
        // they are, and so do separators, whose id reads as 0.
        if (id >= 515 && id <= 531)
            item->setEnabled(false);
    }
}

// ---- pending targets --------------------------------------------------------------------

void MainFormImpl::setPendingAddContactTarget(const QString& target)
{
    // Holds a single target, so a later one replaces one not yet handled. When nobody is signed in
    // it waits here until scheduleAutoAddFriend is called.
    mPendingAdd = target;
    testReport(QStringLiteral("pending-add ") + target);
    if (isSignedIn())
        scheduleAutoAddFriend();
}

void MainFormImpl::scheduleAutoAddFriend()
{
    if (mPendingAdd.isEmpty())
        return;
    // Opens the dialog from the event loop and not inside the caller. The conditions are tested
    // again because the core may be gone by then, or an earlier timer may have taken the target.
    QTimer::singleShot(1, this, [this] {
        if (mPendingAdd.isEmpty() || !mCore)
            return;
        const QString target = mPendingAdd;
        // Cleared before the dialog opens, so a second timer that fires while it is open finds
        // nothing and does not open another.
        mPendingAdd.clear();
        testReport(QStringLiteral("add ") + target);
        // An address from outside is never added before the user confirms it.
        mDialogs->openAddContactFor(target);
    });
}

// ---- control interface texts -----------------------------------------------------------

QString MainFormImpl::marqueeText() const
{
    // One line for each text the marquee holds; empty before the status bar is built.
    return mMarquee ? mMarquee->lines().join(QLatin1Char('\n')) : QString();
}

QString MainFormImpl::groupNames() const
{
    QStringList names;
    // Names come one to a line, the default group and the phone book first, then the folders.
    // contactListText puts the phone book last, so the two orders differ.
    for (const QBuddyGroup* g : {mDefaultGroup, mPhoneBookGroup})
        if (g)
            names << g->label();
    for (const QBuddyGroup* g : mFolderGroups)
        names << g->label();
    return names.join(QLatin1Char('\n'));
}

QString MainFormImpl::contactListText() const
{
    QString text;
    // The first and last groups may still be null; the loop below passes over those, so this can
    // be called before the groups are created.
    std::vector<QBuddyGroup*> groups = {mDefaultGroup};
    groups.insert(groups.end(), mFolderGroups.begin(), mFolderGroups.end());
    groups.push_back(mPhoneBookGroup);
    for (QBuddyGroup* g : groups)
        if (g)
            appendGroupBlock(g, text);
    return text;
}

void MainFormImpl::timerEvent(QTimerEvent* event)
{
    // Adds nothing to the base class, which must receive the event for its own timers to work.
    QSkinFormV2::timerEvent(event);
}
