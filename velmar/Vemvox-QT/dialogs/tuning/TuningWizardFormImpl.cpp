/*
 * Runs the wizard on top of the form's widgets: it fills the device lists, moves between pages and
 * passes the choices to the audio control, the preferences and the voice module. Next and Back
 * also start and stop the test sound and the level meter, so that each runs only on its own page.
 * mPlaying and mLevelTimer record what is running, which lets the stop methods be called when
 * nothing is. The destructor stops both before it removes the callback from the module.
 */
#include "velmar/Vemvox-QT/dialogs/tuning/TuningWizardFormImpl.h"

#include "base/Log.h"
#include "platform/voiceengine/TuningWizard.h"
#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/dialogs/MessageFormImpl.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/prefs/IUserPreferences.h"
#include "velmar/Vemvox-QT/shell/DataFolders.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/IAudioControl.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTimerEvent>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("TuningWizardForm", text);
}

int noEvents(void*, int)
{
    return 0;
}

// Row 0 is the system default, so device n of the list sits in row n + 1. Mode 1 keeps row 0
// selected, as does a current device that is empty or no longer listed. Of equal names the first
// wins: with A, B, B and current B in mode 0, row 2 is selected.
void fillList(QComboBox* box, const std::vector<std::string>& names, const std::string& current, int mode)
{
    box->clear();
    box->addItem(tr("System default device"));
    int selected = 0;
    for (const std::string& name : names)
    {
        box->addItem(QString::fromStdString(name));
        if (selected == 0 && mode != 1 && !current.empty() && name == current)
            selected = box->count() - 1;
    }
    box->setCurrentIndex(selected);
}

} // namespace

TuningWizardFormImpl::TuningWizardFormImpl(const TuningWizardSetup& setup, QWidget* parent, const char* name)
    : TuningWizardForm(parent, name, true),
      mSetup(setup),
      mModule(setup.module ? setup.module : &vx::voice::TuningWizard::instance())
{
    if (mSetup.testSound.isEmpty())
        mSetup.testSound = findProgramDataFile(QStringLiteral("audio/test.pcm"));
    mModule->registerCallback(&noEvents, this);

    fillDevices();
    // fillDevices() puts the default row into both boxes, so a count of 1 means no real device was
    // found. If either kind is missing, Next stays disabled and the wizard cannot leave page 1.
    const bool noInput = mMicrophoneComboBox->count() <= 1;
    const bool noOutput = mSpeakerComboBox->count() <= 1;
    if (noInput || noOutput)
        setButtons(false, false, true);
    else
        setButtons(false, true, false);

    if (mSetup.audio)
    {
        // Setting the value does not emit sliderMoved, so the volume is not written back. That
        // matters because the conversion rounds down: a volume of 200 becomes 78 on the slider,
        // which would return as 198.
        mSpeakerVolumeSlider->setValue(sliderFromVolume(mSetup.audio->speakerVolume()));
        mMicrophoneVolumeSlider->setValue(sliderFromVolume(mSetup.audio->micVolume()));
    }

    if (mSetup.appResources)
        if (QPixmap* picture = mSetup.appResources->pixmap(QStringLiteral("122x211_8bit_tuning")))
            mPixmapLabel->setPixmap(*picture);
    DialogDress dress = dressDialog(this, mSetup.skin, "TuningWizardFormImpl::mContentPanel",
                                    {.fallback = QColor(), .fixedWithoutSkin = false});
    mContentPanel = dress.panel;
    mSkinCtrl = std::move(dress.frame);
    showPage(1);

    // With both devices missing only the microphone is reported. The queued call is tied to this
    // object, so Qt drops it if the wizard is destroyed before the event loop gets to it.
    if (noInput || noOutput)
    {
        const QString text = noInput ? tr("No microphone device detected") : tr("No sound device detected");
        WarningLog(<< text.toStdString());
        // Shown once the wizard is on screen, so the user sees both.
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                if (mSetup.deviceError)
                    mSetup.deviceError(tr("Device Error:"), text);
                else
                    execMessageForm(mSetup.skin, nullptr, tr("Device Error:"), text);
            },
            Qt::QueuedConnection);
    }
}

// The module can outlive the wizard, as the process-wide one does, so the callback holding this
// pointer has to be removed here.
TuningWizardFormImpl::~TuningWizardFormImpl()
{
    mSkinCtrl.reset();
    stopTestSound();
    stopLevelMeter();
    mModule->registerCallback(nullptr, nullptr);
}

void TuningWizardFormImpl::fillDevices()
{
    const int inMode = mSetup.preferences ? mSetup.preferences->wavInDeviceMode() : 1;
    const int outMode = mSetup.preferences ? mSetup.preferences->wavOutDeviceMode() : 1;
    const std::string input = mSetup.audio ? mSetup.audio->recordingDevice() : std::string();
    const std::string output = mSetup.audio ? mSetup.audio->playbackDevice() : std::string();
    fillList(mMicrophoneComboBox, mSetup.deviceNames ? mSetup.deviceNames(true) : mModule->recordingDevices(), input,
             inMode);
    fillList(mSpeakerComboBox, mSetup.deviceNames ? mSetup.deviceNames(false) : mModule->playbackDevices(), output,
             outMode);
}

void TuningWizardFormImpl::showPage(int page)
{
    if (page < 1 || page > 5)
        return;
    mWidgetStack->setCurrentIndex(page - 1);
}

// Qt passes the focus on when a focused widget is disabled; clearing it first keeps it from
// jumping to another widget. A caller that wants a button focused must do so after this call.
void TuningWizardFormImpl::setButtons(bool back, bool next, bool finish)
{
    for (QPushButton* b : {mBackPushButton, mNextPushButton, mFinishPushButton})
        b->clearFocus();
    mBackPushButton->setEnabled(back);
    mNextPushButton->setEnabled(next);
    mFinishPushButton->setEnabled(finish);
}

void TuningWizardFormImpl::mNextPushButton_clicked()
{
    switch (currentPage())
    {
    case 1:
        showPage(2);
        setButtons(true, true, false);
        break;
    case 2:
        showPage(3);
        setButtons(true, true, false);
        // Has to happen before the user can press Test on page 3, so that the sound plays on the
        // speaker just chosen.
        applyDevices();
        break;
    case 3:
        showPage(4);
        setButtons(true, true, false);
        stopTestSound();
        startLevelMeter();
        break;
    case 4:
        showPage(5);
        stopLevelMeter();
        setButtons(true, false, true);
        // Comes after setButtons(), which clears the focus and enables Finish; a disabled button
        // would not take it.
        mFinishPushButton->setFocus();
        break;
    default:
        break;
    }
}

void TuningWizardFormImpl::mBackPushButton_clicked()
{
    switch (currentPage())
    {
    case 2:
        showPage(1);
        setButtons(false, true, false);
        break;
    case 3:
        showPage(2);
        setButtons(true, true, false);
        stopTestSound();
        break;
    case 4:
        showPage(3);
        setButtons(true, true, false);
        stopLevelMeter();
        break;
    case 5:
        showPage(4);
        startLevelMeter();
        setButtons(true, true, false);
        mNextPushButton->setFocus();
        break;
    default:
        break;
    }
}

void TuningWizardFormImpl::mFinishPushButton_clicked()
{
    accept();
}

// Devices and volumes were applied along the way, so this closes the wizard without restoring
// them. A running sound or meter is stopped by the destructor.
void TuningWizardFormImpl::mCancelPushButton_clicked()
{
    reject();
}

// The default row, or no selection at all (index -1), gives an empty name and mode 1; a listed
// device gives its name and mode 0. For the module, row 0 becomes -1 and row 3 becomes 2.
void TuningWizardFormImpl::applyDevices()
{
    std::string input, output;
    const bool defaultIn = mMicrophoneComboBox->currentIndex() <= 0;
    const bool defaultOut = mSpeakerComboBox->currentIndex() <= 0;
    if (!defaultIn)
        input = mMicrophoneComboBox->currentText().toStdString();
    if (!defaultOut)
        output = mSpeakerComboBox->currentText().toStdString();
    if (mSetup.preferences)
    {
        mSetup.preferences->setWavInDeviceMode(defaultIn ? 1 : 0);
        mSetup.preferences->setWavOutDeviceMode(defaultOut ? 1 : 0);
    }
    if (mSetup.audio)
        mSetup.audio->setSoundDevices(input, output);
    // The test sound and the meter use the same devices.
    const auto indexOf = [](QComboBox* box) { return box->currentIndex() - 1; };
    mModule->setSoundDevices(indexOf(mMicrophoneComboBox), indexOf(mSpeakerComboBox));
}

void TuningWizardFormImpl::mTestPushButton_clicked()
{
    if (mPlaying)
    {
        stopTestSound();
        return;
    }
    // A result other than 0 means the sound did not start; mPlaying then stays false, so the next
    // click tries again instead of stopping.
    if (mModule->speakerTest(mSetup.testSound.toStdString().c_str(), "pcm", true) != 0)
    {
        WarningLog(<< "Speaker test could not start with " << mSetup.testSound.toStdString());
        mTextLabel3->setText(tr("The test sound cannot be played on this device."));
        return;
    }
    mPlaying = true;
    mTestPushButton->setText(tr("Stop"));
}

void TuningWizardFormImpl::stopTestSound()
{
    if (!mPlaying)
        return;
    mPlaying = false;
    mTestPushButton->setText(tr("Test"));
    mModule->speakerTest(mSetup.testSound.toStdString().c_str(), "pcm", false);
}

void TuningWizardFormImpl::startLevelMeter()
{
    // A second start keeps the running timer; overwriting its id would leave it firing with no way
    // to kill it.
    if (mLevelTimer < 0)
        mLevelTimer = startTimer(kLevelIntervalMs);
    mModule->levelMeter(true);
}

void TuningWizardFormImpl::stopLevelMeter()
{
    if (mLevelTimer >= 0)
    {
        killTimer(mLevelTimer);
        mLevelTimer = -1;
        mModule->levelMeter(false);
    }
    mMicrophoneVolumeProgressBar->setValue(0);
}

void TuningWizardFormImpl::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == mLevelTimer)
        mMicrophoneVolumeProgressBar->setValue(mModule->inputLevel());
    else
        TuningWizardForm::timerEvent(event);
}

// The slider's percent is scaled to 0-255 and rounded down: 50 gives 127, and 100 gives 255.
void TuningWizardFormImpl::mSpeakerVolumeSlider_sliderMoved(int value)
{
    if (mSetup.audio)
        mSetup.audio->setSpeakerVolume(volumeFromSlider(value));
}

void TuningWizardFormImpl::mMicrophoneVolumeSlider_sliderMoved(int value)
{
    if (mSetup.audio)
        mSetup.audio->setMicVolume(volumeFromSlider(value));
}

void TuningWizardFormImpl::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
    {
        languageChange();
        // languageChange() does not touch the boxes' entries. Only row 0 is rewritten, as device
        // names are not translated, and the selection stays as it was.
        mMicrophoneComboBox->setItemText(0, tr("System default device"));
        mSpeakerComboBox->setItemText(0, tr("System default device"));
        if (mPlaying)
            mTestPushButton->setText(tr("Stop"));
    }
    TuningWizardForm::changeEvent(event);
}
