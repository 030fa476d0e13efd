/*
 * Serves the main window's needs that call for no widget, above all the sounds the core asks for.
 * A request enters at onAudioAction, which picks a built-in resource or a ringtone file and passes
 * it to one of two players. Looping sounds are remembered in mPlaying by action until
 * onAudioActionStopped ends them, so the map must be emptied before the ringing player is replaced
 * or deleted. The remaining methods forward to the window's dialogs, ask the core through the
 * window, or count and report sign-in results.
 */
#include "velmar/Vemvox-QT/mainwindow/MainFormImplAction.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/app/UrlProtocolRegistration.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/diagnostics/DC_Report.h"
#include "velmar/Vemvox-QT/diagnostics/DC_Reporter.h"
#include "velmar/Vemvox-QT/diagnostics/QResipReporter.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/prefs/PreferenceStore.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/TextUtils.h"
#include "velmar/Vemvox-QT/sound/QAudioDevice.h"
#include "velmar/Vemvox-QT/sound/QSoundEx.h"
#include "velmar/clientDriver/CoreHelpers.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QSignalBlocker>

#define VX_SUBSYSTEM ::vx::Log::GUI

MainFormImplAction* gMainFormImplAction = nullptr;

namespace {

// A file that holds a RIFF WAVE: longer than a WAVE header and starting with one.
bool isWaveFile(const QString& path)
{
    QFile file(path);
    // A path that is empty, missing or unreadable fails to open and gives false, so the caller
    // falls back to the built-in ring.
    if (!file.open(QIODevice::ReadOnly) || file.size() <= 18)
        return false;
    // Bytes 0 to 3 must be RIFF and bytes 8 to 11 WAVE; the four between them hold a length that
    // is not checked.
    const QByteArray head = file.read(12);
    return head.startsWith("RIFF") && head.mid(8, 4) == "WAVE";
}

} // namespace

QString callMePriorityName(int priority)
{
    switch (priority)
    {
    case -1:
        return QCoreApplication::translate("MainFormImpl", "Unknown");
    case 0:
        return QCoreApplication::translate("MainFormImpl", "Low");
    case 2:
        return QCoreApplication::translate("MainFormImpl", "High");
    // Takes 1 and every value without a case of its own: 1, 7 and -2 all read "Medium".
    default:
        return QCoreApplication::translate("MainFormImpl", "Medium");
    }
}

// The global pointer is set on the last line, so code that goes through it finds the preferences,
// players and reporters in place. Until mPreferences is filled further down, preferences() must
// not be called, not even from the objects made before it.
MainFormImplAction::MainFormImplAction(MainFormImpl* window, MainFormImplActionParts parts, const char* name)
    : QObject(window), mWindow(window)
{
    setObjectName(QString::fromLatin1(name));
    if (parts.controlServer)
        mControlApi = std::make_unique<ControlApi>(*parts.controlServer, *window);
    // Both players start on device index 0; resetSoundPlayers replaces them once the user's device
    // choice is applied.
    mPlayer = std::make_unique<QSoundEx>(0, 0);
    mRingPlayer = std::make_unique<QSoundEx>(0, 0);
    if (parts.registerUrlScheme)
        mUrlScheme = std::make_unique<UrlProtocolRegistration>(
            QStringLiteral("vemvoxto"), QStringLiteral("Vemvox SIP Protocol"),
            QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("-vemvox")});
    mPreferences = parts.preferences ? std::move(parts.preferences) : std::make_unique<Preferences>();
    const QString vnc = QCoreApplication::applicationDirPath() + QStringLiteral("/vnc/");
    if (QDir(vnc).exists())
        static_cast<IUserPreferences&>(*mPreferences).setVncAbsPath(vnc.toStdString());
    // The store may be null; both reporters are then made with default settings instead of stored
    // ones.
    std::unique_ptr<RegistryInterface> store = openPreferenceStore();
    mReporter = new DC_Reporter(this, store ? DC_ReporterSettings::fromStore(*store) : DC_ReporterSettings());
    // The log upload's FTP account is a deployment setting, its password
    // stored encrypted under the installation's key.
    mResipReporter = new QResipReporter(
        this, store ? FtpAccount::fromStore(*store, loadOrCreateCipherKey(Preferences::cipherKeyPath())) : FtpAccount());
    gMainFormImplAction = this;
}

MainFormImplAction::~MainFormImplAction()
{
    // Cleared only if it still points here, so that destroying an older object does not wipe out
    // the pointer of a newer one.
    if (gMainFormImplAction == this)
        gMainFormImplAction = nullptr;
    // The map holds bare pointers to the ringing player's threads, so it is emptied before that
    // player goes.
    mPlaying.clear();
    mRingPlayer.reset();
    mPlayer.reset();
    mControlApi.reset();
    mUrlScheme.reset();
    // The reporters go with the QObject base, after the preferences they may read.
    delete mReporter;
    // Deleting a QObject child by hand removes it from its parent's list, so the base destructor
    // does not delete it a second time.
    delete mResipReporter;
    mPreferences.reset();
}

// The players and preferences stay alive afterwards, while controlApi() gives null from here on. A
// second call finds nothing left to do.
void MainFormImplAction::shutdown()
{
    mControlApi.reset();
    stopSounds();
    mPlaying.clear();
}

// The caller owns the result, which is null when there is no window or no core.
std::unique_ptr<Velmar::BuddyInfo> MainFormImplAction::getBuddy(const std::string& id) const
{
    Velmar::VelmarDoc* core = mWindow ? mWindow->core() : nullptr;
    return core ? core->getBuddy(id) : nullptr;
}

bool MainFormImplAction::isInCall() const
{
    Velmar::VelmarDoc* core = mWindow ? mWindow->core() : nullptr;
    return core && core->isInCall();
}

// Three cases let sign-in go on without asking: the check is switched off, the program's drive
// type is 2, or the stored version equals the running core's. Otherwise the dialogs start the
// check and their answer is returned.
bool MainFormImplAction::autoCheckForUpdate()
{
    const Velmar::IVelmarPreferences& prefs = *mPreferences;
    if (prefs.disableUpgradeCheck())
        return true;
    if (programDriveType() == 2)
        return true;
    Velmar::VelmarDoc* core = mWindow ? mWindow->core() : nullptr;
    if (core && prefs.version() == core->clientVersion())
        return true;
    return mWindow->dialogs().startVersionCheck();
}

void MainFormImplAction::checkForUpdate()
{
    mWindow->dialogs().openCheckForUpdate();
}

void MainFormImplAction::openCallLog(const QString& path)
{
    mWindow->dialogs().openCallLog(path);
}

void MainFormImplAction::addCallMeRecord(const std::string& buddy, int priority, const std::string& message)
{
    mWindow->dialogs().addCallMeRecord(buddy, priority, message);
}

// The ringing device's name gives the index, then the ring-out mode may override it. With the
// named device at index 3, mode 1 gives 0, mode 2 gives all devices, and other modes keep 3. An
// empty name means index 0.
void MainFormImplAction::resetSoundPlayers()
{
    const IAppPreferences& app = *mPreferences;
    const IUserPreferences& user = *mPreferences;
    const QString device = fromOemString(QByteArray::fromStdString(app.waveOutRingingDeviceName()));
    int index = 0;
    if (!device.isEmpty())
        index = QAudioDevice(QString(), QString(), QString()).waveOutIndexOf(device);
    switch (user.ringOutDeviceMode())
    {
    case 1:
        index = 0;
        break;
    case 2:
        index = QSoundEx::kAllDevices;
        break;
    default:
        break;
    }
    // Entries would point to threads of the player replaced two lines below.
    mPlaying.clear();
    mPlayer = std::make_unique<QSoundEx>(0, index);
    mRingPlayer = std::make_unique<QSoundEx>(0, index);
}

// Replaces the normal player only. The map stays valid, because its threads come from the ringing
// player.
void MainFormImplAction::setSoundDeviceIndex(int index)
{
    mPlayer = std::make_unique<QSoundEx>(0, index);
}

// A null result for a sound played once is no failure; it only means there is no loop to stop
// later.
QSoundThread* MainFormImplAction::playSound(int resource, bool stopOthers, bool loop, int device, int count)
{
    if (loop)
        return mRingPlayer ? mRingPlayer->playResource(resource, stopOthers, true, device, count) : nullptr;
    if (mPlayer)
        mPlayer->playResource(resource, stopOthers, false, device, count);
    return nullptr;
}

QSoundThread* MainFormImplAction::playSoundFile(const QString& path, bool stopOthers, bool loop, int device, int count)
{
    if (loop)
        return mRingPlayer ? mRingPlayer->playFile(path, stopOthers, true, device, count) : nullptr;
    if (mPlayer)
        mPlayer->playFile(path, stopOthers, false, device, count);
    return nullptr;
}

// Leaves mPlaying as it is; the callers in this class clear it themselves.
void MainFormImplAction::stopSounds()
{
    if (mRingPlayer)
        mRingPlayer->stopAll();
    if (mPlayer)
        mPlayer->stopAll();
}

void MainFormImplAction::onAudioAction(Velmar::VelmarDoc::AudioAction action, bool once, bool exclusive)
{
    if (exclusive)
    {
        stopSounds();
        mPlaying.clear();
    }
    const IUserPreferences& user = *mPreferences;
    const bool loop = !once;
    QSoundThread* playing = nullptr;
    bool played = true;
    switch (action)
    {
    case Velmar::VelmarDoc::RingBack:
        playing = playSound(225, exclusive, loop, QSoundEx::kDefaultDevice);
        if (mControlApi && mWindow)
            mControlApi->notifyCallRinging(mWindow->placingCallId());
        break;
    case Velmar::VelmarDoc::IncomingRing:
        if (!user.soundOnIncomingCall())
        {
            played = false;
            break;
        }
        {
            const QString ringtone = QString::fromLocal8Bit(QByteArray::fromStdString(user.ringtoneFilename()));
            // The custom ringtone needs both the setting and a real WAVE file. A deleted or
            // damaged file therefore still rings, with the built-in sound.
            if (user.useCustomRingtone() && isWaveFile(ringtone))
                playing = playSoundFile(ringtone, exclusive, loop, QSoundEx::kDefaultDevice);
            else
                playing = playSound(226, exclusive, loop, QSoundEx::kDefaultDevice);
        }
        break;
    case Velmar::VelmarDoc::HeldByPeer:
        playing = playSound(259, exclusive, loop, QSoundEx::kDefaultDevice);
        break;
    case Velmar::VelmarDoc::CallWaiting:
        playing = playSound(264, exclusive, loop, QSoundEx::kDefaultDevice);
        break;
    case Velmar::VelmarDoc::CallMeReceived:
        // With the sound switched off nothing is played or remembered, yet the tray animation
        // below still runs.
        if (user.soundOnCallMe())
            playing = playSound(221, exclusive, loop, QSoundEx::kDefaultDevice);
        break;
    case Velmar::VelmarDoc::BuddyAlert:
        if (user.soundOnNotifyMe())
            playing = playSound(224, exclusive, loop, QSoundEx::kDefaultDevice);
        break;
    case Velmar::VelmarDoc::RingNotOnline:
        playing = playSound(227, exclusive, loop, QSoundEx::kDefaultDevice);
        break;
    case Velmar::VelmarDoc::OutgoingFailedSound:
        playing = playSound(220, exclusive, loop, QSoundEx::kDefaultDevice);
        break;
    default:
        played = false;
        break;
    }
    // Only loops give a thread, so a sound played once leaves no entry.
    if (played && playing)
        mPlaying[action] = playing;
    // The range relies on the order of the enumerators: an action inserted between these two would
    // animate the tray as well.
    if (mWindow && action >= Velmar::VelmarDoc::CallWaiting && action <= Velmar::VelmarDoc::OutgoingFailedSound)
        mWindow->setTrayEventAnimation(action);
}

void MainFormImplAction::onAudioActionStopped(Velmar::VelmarDoc::AudioAction action)
{
    if (action == Velmar::VelmarDoc::AllSounds)
    {
        stopSounds();
        mPlaying.clear();
        return;
    }
    auto it = mPlaying.find(action);
    if (it != mPlaying.end())
    {
        // Only the ringing player is asked, since the map holds nothing from the other one.
        if (mRingPlayer)
            mRingPlayer->stop(it->second);
        mPlaying.erase(it);
    }
    // Sent whether or not a ring was sounding, so control clients hear of the end even when the
    // user has ring sounds off.
    if (action == Velmar::VelmarDoc::IncomingRing && mControlApi && mWindow)
        mControlApi->notifyRingStopped(mWindow->ringingCallId());
}

// Works without a core too: the proxy is then empty, and the version comes from a free function
// instead of the core.
void MainFormImplAction::reportEvent(const std::string& text, const std::string& category)
{
    Velmar::VelmarDoc* core = mWindow ? mWindow->core() : nullptr;
    // The outbound proxy in use (empty before the service named one).
    const std::string proxy = core ? core->outboundProxy() : std::string();
    const Velmar::IVelmarPreferences& prefs = *mPreferences;
    mReporter->startReport(text, prefs.accountId(), Velmar::clientVersion(), proxy, category);
}

void MainFormImplAction::onSipRegistrationFailed(const std::string& reason)
{
    DC_UsageCounters::incrementFailureSIPLogin();
    reportEvent(reason, "SIP registration");
}

void MainFormImplAction::onSoapLoginFailed(const std::string& reason)
{
    DC_UsageCounters::incrementFailureSOAPLogin();
    reportEvent(reason, "SOAP Login");
}

void MainFormImplAction::countSipLoginSuccess()
{
    DC_UsageCounters::incrementSuccessSIPLogin();
}

void MainFormImplAction::countSoapLoginSuccess()
{
    DC_UsageCounters::incrementSuccessSOAPLogin();
}

void MainFormImplAction::reportLog()
{
    mWindow->dialogs().openReportProblem();
}

void MainFormImplAction::fillDialHistory(QComboBox* combo) const
{
    // Adding the first item to an empty combo box selects it and would emit a change signal. Items
    // already present are kept, so filling twice lists everything twice.
    const QSignalBlocker blocker(combo);
    const IUserPreferences& user = *mPreferences;
    std::vector<std::string> emails, numbers;
    user.dialedEmails(emails);
    user.dialedNumbers(numbers);
    for (const std::string& e : emails)
        combo->addItem(QString::fromStdString(e));
    for (const std::string& n : numbers)
        combo->addItem(QString::fromStdString(n));
}
