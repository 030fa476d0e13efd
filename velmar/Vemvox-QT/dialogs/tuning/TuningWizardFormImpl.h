#pragma once

#include "velmar/Vemvox-QT/dialogs/tuning/TuningWizardForm.h"

#include <QStackedWidget>

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class IUserPreferences;
class QPanel;
class QResourceManager;
class QSkinCtrlV2;
namespace Velmar {
class IAudioControl;
}
namespace vx::voice {
class TuningWizard;
}

// What the tuning wizard works on.
struct TuningWizardSetup
{
    Velmar::IAudioControl* audio = nullptr;
    // The device-mode settings (null: not stored).
    IUserPreferences* preferences = nullptr;
    // The voice engine's device test (null: the process-wide one).
    vx::voice::TuningWizard* module = nullptr;
    QResourceManager* skin = nullptr;
    QResourceManager* appResources = nullptr;
    // The speaker test sound; empty: "audio/test.pcm" from the program's data.
    QString testSound;
    // The device names (true: microphones); null: the module's lists.
    std::function<std::vector<std::string>(bool input)> deviceNames;
    // Shows a device error (caption, text); null: the skinned message box.
    std::function<void(const QString&, const QString&)> deviceError;
};

// The audio tuning wizard: the user picks the microphone and speaker ("System
// default device" first), sets the speaker volume while a test sound plays and
// the microphone volume while a level bar follows the voice. Devices are
// applied when leaving the device page forward, volumes while the sliders
// move. GUI thread only.
class TuningWizardFormImpl : public TuningWizardForm
{
    Q_OBJECT
public:
    static constexpr int kLevelIntervalMs = 100;

    TuningWizardFormImpl(const TuningWizardSetup& setup, QWidget* parent = nullptr, const char* name = nullptr);
    ~TuningWizardFormImpl() override;

    // Page 1 to 5.
    int currentPage() const { return mWidgetStack->currentIndex() + 1; }
    bool testSoundPlaying() const { return mPlaying; }
    bool levelMeterRunning() const { return mLevelTimer >= 0; }
    void applyDevices();
    void startLevelMeter();
    void stopLevelMeter();

    // 0-255 and 0-100, as the audio control and the sliders count.
    static int sliderFromVolume(int volume) { return volume * 100 / 255; }
    static int volumeFromSlider(int value) { return value * 255 / 100; }

public slots:
    void mBackPushButton_clicked() override;
    void mNextPushButton_clicked() override;
    void mFinishPushButton_clicked() override;
    void mCancelPushButton_clicked() override;
    void mTestPushButton_clicked() override;
    void mMicrophoneVolumeSlider_sliderMoved(int value) override;
    void mSpeakerVolumeSlider_sliderMoved(int value) override;

protected:
    void timerEvent(QTimerEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showPage(int page);
    void setButtons(bool back, bool next, bool finish);
    void stopTestSound();
    void fillDevices();

    TuningWizardSetup mSetup;
    vx::voice::TuningWizard* mModule;
    QPanel* mContentPanel = nullptr;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
    int mLevelTimer = -1;
    bool mPlaying = false;
};
