// The main window's life: construction, the core pump, quitting and closing,
// the system's events (sleep and resume, the program's drive, bring-to-front),
// keyboard routing, and the bounded shutdown of the core.
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"

#include "velmar/Vemvox-QT/sound/SoundHotplug.h"
#include "velmar/Vemvox-QT/mainwindow/CallRows.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "velmar/Vemvox-QT/app/QVxClientApp.h"
#include "velmar/Vemvox-QT/app/TestReport.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/dialogs/TipsOfTheDayFormV2.h"
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
#include "velmar/Vemvox-QT/frame/QAutoCloseForm.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/SystemWatchers.h"
#include "velmar/Vemvox-QT/plugins/QPluginController.h"
#include "velmar/Vemvox-QT/plugins/VemvoxPluginQlorica.h"
#include "velmar/Vemvox-QT/prefs/Deployment.h"
#include "velmar/Vemvox-QT/prefs/PreferenceStore.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QImageMenuBar.h"
#include "velmar/Vemvox-QT/widgets/QPixmapSequence.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/Vemvox-QT/shell/DataFolders.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/QProcessManager.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/sound/QAudioDevice.h"
#include "velmar/Vemvox-QT/widgets/ContactTreeHost.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/GUIDriver.h"
#include "velmar/clientDriver/IAudioControl.h"
#include "velmar/useragent/media/IAudioMediaFactory.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDBusConnection>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStorageInfo>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>

#include <malloc.h>
#include <stdexcept>

#define VX_SUBSYSTEM ::vx::Log::GUI

MainFormImpl* gMainFormImpl = nullptr;

namespace {
std::atomic<bool> gApplicationClosing{false};

// The account service's CA certificate comes with the program's data, found
// where the installation is now. Where no data folder has it, the path names
// the first of them, so that the failure to load it says where it belongs.
std::string serviceCaFile()
{
    const QString name = QString::fromLatin1(Velmar::AsyncBasalt::kCaFileName);
    QString path = findProgramDataFile(name);
    if (path.isEmpty())
        path = programDataFolders().value(0) + name;
    return QFile::encodeName(path).toStdString();
}
} // namespace

bool MainFormImpl::applicationClosing()
{
    return gApplicationClosing.load();
}

void MainFormImpl::setApplicationClosing(bool closing)
{
    gApplicationClosing.store(closing);
}

MainWindowEnvironment MainFormImpl::programEnvironment()
{
    MainWindowEnvironment environment;
    environment.createCore = [](Velmar::IVelmarPreferences& preferences) -> Velmar::VelmarDoc* {
        // The NAT test's server is a deployment setting like the service hosts.
        Velmar::CoreOptions options;
        options.caFile = serviceCaFile();
        if (auto store = openPreferenceStore())
        {
            std::vector<char> buffer(1024);
            store->readString("StunServer", buffer.data(), static_cast<int>(buffer.size()), Deployment::kStunServer,
                              nullptr);
            options.stunServer = buffer.data();
        }
        return Velmar::createDoc(Velmar::getAudioMediaFactory(false), &preferences, std::move(options));
    };
    environment.destroyCore = [](Velmar::VelmarDoc* core) { Velmar::destroyDoc(core); };
    if (auto* app = qobject_cast<QVxClientApp*>(QCoreApplication::instance()))
        environment.controlServer = &app->server();
    return environment;
}

MainFormImpl::MainFormImpl(QLocaleUtil* locale, MainWindowEnvironment environment, QWidget* parent,
                           const char* name, Qt::WindowFlags flags)
    : QSkinFormV2(parent, name, flags | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint),
      mEnvironment(std::move(environment)), mLocale(locale)
{
    mCurrentStatus = PresenceEntry{0, QStringLiteral("icon_status_offline_16x16"), QString(), "icon_tray_logout_16x16"};
    mLoginAsStatus = choice(0);
    mDriveMonitor = std::make_unique<QUSBMonitorThread>(this);
    setAcceptDrops(true);
    startUp();
    InfoLog(<< "MainFormImpl::MainFormImpl() Entering");
    gMainFormImpl = this;
    // A window made after another one closed (tests, a restart in-process) is
    // not closing.
    setApplicationClosing(false);
    setWindowTitle(QStringLiteral("Vemvox"));
    if (objectName().isEmpty())
        setObjectName(tr("Vemvox"));

    MainFormImplActionParts parts;
    parts.controlServer = mEnvironment.controlServer;
    parts.registerUrlScheme = mEnvironment.registerUrlScheme;
    parts.preferences = std::move(mEnvironment.preferences);
    mMainFormImplAction = new MainFormImplAction(this, std::move(parts), "MainFormImpl::mMainFormImplAction");
    mDialogs = mEnvironment.createDialogs ? mEnvironment.createDialogs(*this)
                                          : std::make_unique<MainWindowDialogs>([this](const QString& text) {
                                                showNotice(text);
                                            });
    mFileDownloadManager = new QFileDownloadManager(this, QStringLiteral("MainFormImpl::mFileDownloadManager"));
    mProcessManager = new QProcessManager(this, QStringLiteral("MainFormImpl::mProcessManager"));
    mNumberPauseTimer = new QTimer(this);
    mNumberPauseTimer->setObjectName(QStringLiteral("MainFormImpl::mNumberPauseTimer"));

    createProfileFolders();
    setFittingMinimumHeight(510);

    if (mEnvironment.createCore)
        mCore = mEnvironment.createCore(static_cast<Velmar::IVelmarPreferences&>(mMainFormImplAction->preferences()));
    if (!mCore || mCore->initError() != nullptr)
        throw std::runtime_error("Failed to initialize VelmarDoc");

    initUi();

    setSignedInMenusEnabled(false);
    setLoginControlsEnabled(false);
    mVersionSettled = mMainFormImplAction->autoCheckForUpdate();
    mCore->start();
    proceedToSignIn();
    testReport(QStringLiteral("window"));
    InfoLog(<< "MainFormImpl::MainFormImpl() Exiting");
}

MainFormImpl::~MainFormImpl()
{
    InfoLog(<< "MainFormImpl::~MainFormImpl() Entering");
    try
    {
        clearContactTree();
        storeUserSettings(3);
        shutdown();
    }
    catch (...)
    {
        WarningLog(<< "Exception threw inside destructor MainFormImpl::~MainFormImpl()");
    }
    InfoLog(<< "MainFormImpl::~MainFormImpl() Exiting");
    setContactTreeHost(nullptr);
    if (gMainFormImpl == this)
        gMainFormImpl = nullptr;
}

void MainFormImpl::startUp()
{
    // The log level of the installation was applied by the program's entry.
    if (programDriveType() == 2 && mEnvironment.watchSystem)
    {
        mDriveMonitor->setDriveRoot(QStorageInfo(QCoreApplication::applicationDirPath()).rootPath());
        mDriveMonitor->start();
    }
}

// ---- the pump ---------------------------------------------------------------------

void MainFormImpl::wakePump()
{
    // Any thread: at most one wake-up waits in the queue at a time.
    if (mWakePosted.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            mWakePosted.store(false);
            if (mPumpStopped || !mVelmarDocTimer)
                return;
            mPump.countWake();
            if (!mVelmarDocTimer->isActive() || mVelmarDocTimer->remainingTime() > 0)
                mVelmarDocTimer->start(0);
        },
        Qt::QueuedConnection);
}

void MainFormImpl::schedulePump(int ms)
{
    mPump.setLastDelay(ms);
    if (!mPumpStopped)
        mVelmarDocTimer->start(ms);
}

void MainFormImpl::onVelmarDocTimer()
{
    if (mPumpStopped)
        return;
    if (mCore)
        mCore->process();
    mPump.countStep();
    const std::int64_t now = static_cast<std::int64_t>(vx::Clock::getTimeMs());
    if (mPump.resortDue(now, mResortPending, isSignedIn()))
        resortGroups();
    if (mPump.trimDue(now) && !(mCore && mCore->isInCall()))
        trimMemory();
    const int core = mCore ? mCore->msUntilNextStep() : -1;
    schedulePump(CorePump::nextDelay(core, mPump.resortWait(now, mResortPending, isSignedIn())));
}

void MainFormImpl::resortGroups()
{
    static bool trimmedOnce = false;
    mResortPending = false;
    if (mContactParentPanel)
        mContactParentPanel->show();
    for (QBuddyGroup* group : mGroupsToResort)
    {
        group->updateCount();
        group->sortChildren(0, Qt::AscendingOrder);
    }
    mGroupsToResort.clear();
    if (!trimmedOnce)
    {
        trimmedOnce = true;
        trimMemory();
    }
}

void MainFormImpl::trimMemory()
{
    // What the working-set trim was for: give freed pages back to the system.
    ::malloc_trim(0);
}

// ---- quitting and closing ------------------------------------------------------------

void MainFormImpl::onContextQuit()
{
    mStateFlags |= QuitOnClose;
    onHangupButtonClicked();
    close();
}

void MainFormImpl::closeEvent(QCloseEvent* event)
{
    QSkinFormV2::closeEvent(event);
    if (!(mStateFlags & QuitOnClose) && !hasTray())
    {
        // Hidden without a tray there would be nothing to bring the window
        // back with while the client stays signed in: closing quits instead.
        mStateFlags |= QuitOnClose;
        onHangupButtonClicked();
    }
    if (mStateFlags & QuitOnClose)
    {
        mDialogs->closeAllIMForms();
        if (mCore && !mExitCalled)
        {
            mExitCalled = true;
            mCore->exit();
        }
        event->accept();
        QCoreApplication::quit();
    }
    else
    {
        hide();
        event->ignore();
    }
}

QRect MainFormImpl::availableArea() const
{
    if (mEnvironment.availableArea)
        return mEnvironment.availableArea();
    QScreen* on = screen() ? screen() : QGuiApplication::primaryScreen();
    return on ? on->availableGeometry() : QRect(0, 0, 1024, 768);
}

void MainFormImpl::setFittingMinimumHeight(int height)
{
    const QRect area = availableArea();
    const int room = area.height();
    setMinimumSize(275, room > 0 ? std::min(height, room) : height);
    // A window grown to its new minimum stays on the desktop.
    if (room > 0 && y() + this->height() > area.bottom() + 1)
        move(x(), std::max(area.top(), area.bottom() + 1 - this->height()));
}

bool MainFormImpl::hasTray() const
{
    return mEnvironment.trayAvailable ? mEnvironment.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void MainFormImpl::hideEvent(QHideEvent* event)
{
    QSkinFormV2::hideEvent(event);
    if (!event->spontaneous() || !isVisible())
        mStateFlags &= ~QuitOnClose;
}

void MainFormImpl::doHide()
{
    if (QSkinCtrlV2* frame = skinControl())
        frame->minimize();
    mStateFlags &= ~QuitOnClose;
    // Without a tray the minimised window stays on the task bar.
    if (hasTray())
        close();
}

void MainFormImpl::onContextOpen()
{
    bringToFront();
}

void MainFormImpl::bringToFront()
{
    // What the single-instance hand-over asks for: the window comes back from
    // the tray or the task bar and takes the focus.
    if (QSkinCtrlV2* frame = skinControl(); frame && (frame->isMinimized() || isHidden()))
        frame->unminimize();
    activateWindow();
    raise();
}

void MainFormImpl::showWindow()
{
    bringToFront();
}

void MainFormImpl::showAtStartup()
{
    const IAppPreferences& app = mMainFormImplAction->preferences();
    if (app.startMinimized())
        doHide();
    else
        show();
    testReport(QStringLiteral("shown"));
}

// ---- system events --------------------------------------------------------------------

void MainFormImpl::onPrepareForSleep(bool sleeping)
{
    if (!mCore)
        return;
    if (sleeping)
    {
        mCore->suspend();
        mCore->processPending();
        return;
    }
    if (auto* driver = dynamic_cast<Velmar::GUIDriver*>(mCore))
        driver->setAudioMediaFactory(Velmar::getAudioMediaFactory(true));
    mCore->processPending();
    mCore->powerResume();
}

void MainFormImpl::onAudioDeviceChange()
{
    if (!mHangUpButton || !mHangUpButton->isEnabled() || !mAudioDevice)
        return;
    // The sound library's list stays as it was while the engine holds it
    // open: whether the call's devices are still there comes from the system.
    if (soundDevicePresent(mAudioDevice->inputName()) && soundDevicePresent(mAudioDevice->outputName()))
        return;
    onHangupButtonClicked();
    refreshAudioDevices();
}

// ---- keyboard routing -------------------------------------------------------------------

bool MainFormImpl::isInContentPane(const QObject* object) const
{
    const QWidget* pane = contentPane();
    if (object == pane)
        return true;
    const auto* widget = qobject_cast<const QWidget*>(object);
    if (!widget || qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget))
        return false;
    return pane && pane->isAncestorOf(widget);
}

void MainFormImpl::childEvent(QChildEvent* event)
{
    QSkinFormV2::childEvent(event);
}

bool MainFormImpl::eventFilter(QObject* watched, QEvent* event)
{
    QLineEdit* dialEdit = mDialComboBox ? mDialComboBox->lineEdit() : nullptr;
    // Keys are acted on at the widget they are typed into, not again at the
    // parents they travel up to.
    if (event->type() == QEvent::KeyPress &&
        (watched == dialEdit || (watched == QApplication::focusWidget() && isInContentPane(watched))))
    {
        bool consumed = false;
        handleWindowKey(static_cast<QKeyEvent*>(event), consumed);
        if (consumed)
            return true;
    }
    else if (event->type() == QEvent::ChildAdded)
    {
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child->isWidgetType() && child != static_cast<QObject*>(mLoginPanel) && child != static_cast<QObject*>(mMainMenuBar) && isInContentPane(child))
            child->installEventFilter(this);
    }
    return QSkinFormV2::eventFilter(watched, event);
}

// ---- shutdown -------------------------------------------------------------------------

void MainFormImpl::shutdown()
{
    mDriveMonitor->stop();
    mDialogs->closeAllIMLogForms();
    QAutoCloseForm::closeAll();
    setApplicationClosing(true);
    mDialogs->closeAllIMForms();
    if (mTipsWindow)
        delete mTipsWindow.data();
    delete mPluginController;
    mPluginController = nullptr;
    delete mFileDownloadManager;
    mFileDownloadManager = nullptr;
    delete mProcessManager;
    mProcessManager = nullptr;
    // A keyword look-up still running uses the core: it ends before the core.
    if (mWorkers)
        mWorkers->waitForDone();
    releaseContactViews();
    mPumpStopped = true;
    if (mVelmarDocTimer)
        mVelmarDocTimer->stop();
    if (mCore)
    {
        mCore->setWakeUp(nullptr);
        // The loop may have ended without the window being closed (a signal, the
        // session ending): the core still has to be told to finish.
        if (!mExitCalled)
        {
            mExitCalled = true;
            mCore->exit();
        }
        int count = 0;
        try
        {
            for (; count < 6000; ++count)
            {
                if (mCore->isExitFinished())
                    break;
                QThread::msleep(1);
                mCore->process();
            }
        }
        catch (const std::exception& e)
        {
            DebugLog(<< "What: " << e.what() << " | at count: " << count);
        }
        catch (...)
        {
            DebugLog(<< "Unknown exception| at count: " << count);
        }
        setContactTreeHost(nullptr);
        mTreeHost.reset();
        if (mEnvironment.destroyCore)
            mEnvironment.destroyCore(mCore);
        mCore = nullptr;
    }
    mMainFormImplAction->shutdown();
    mDriveMonitor->stopAndWait();
}
