#pragma once

// The options window: every page's controls filled from the settings, the
// interplay between controls, the Apply state (enabled exactly when something
// differs from what was last loaded or applied), the checks before writing and
// the writing itself, in a fixed order, to the preferences, the core, the
// voice engine, the desktop's autostart entry and the main window.

#include "velmar/Vemvox-QT/dialogs/options/OptionsForm.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class Preferences;
class QActiveLabel;
class QPanel;
class QResourceManager;
class QSkinCtrlV2;
namespace Velmar {
class IAudioControl;
class VelmarDoc;
} // namespace Velmar

// What the window works with, and the main window's side of it (each function
// may be null).
struct OptionsSetup
{
    Velmar::VelmarDoc* core = nullptr;
    Preferences* preferences = nullptr;
    Velmar::IAudioControl* audio = nullptr;
    QResourceManager* skin = nullptr;
    QResourceManager* appResources = nullptr;
    QString displayName;
    bool rememberMe = false;
    bool signInAutomatically = false;
    int connectionType = 3;
    int page = 0;
    bool removableDrive = false;
    QString brandName = QStringLiteral("Vemvox");
    // The voice engine's devices by name.
    QStringList inputDevices;
    QStringList outputDevices;
    // The program the autostart entry starts (absolute).
    QString programPath;
    bool signedIn = false;
    bool passwordChangeAllowed = true;
    bool tuningWizardEnabled = true;
    bool soundTestEnabled = true;
    // The main window's away-when-idle time-out.
    int awayTimeoutMs = 20 * 60000;
    QString changePasswordPage;

    std::function<void(int ms)> setAwayTimeoutMs;
    // The sign-in panel: remember-me, its account and password fields, automatic sign-in.
    std::function<void(bool remember, const QString& account, const QString& password, bool automatic)>
        updateSignInPanel;
    std::function<void(const QString& password)> setSignInPassword;
    std::function<void(bool visible)> setOfflineBuddiesVisible;
    std::function<void(bool on)> checkFullScreen;
    std::function<void()> proxySettingsApplied;
    std::function<void(bool present)> desktopSharingChanged;
    std::function<void(int index)> setRingingDevice;
    std::function<void()> resetSoundPlayers;
    std::function<void()> openResetPassword;
    std::function<void()> openTuningWizard;
    std::function<void()> openSoundTest;
    std::function<void(const QString& url)> openUrl;
};

class OptionsFormImpl : public OptionsForm
{
    Q_OBJECT
public:
    OptionsFormImpl(const OptionsSetup& setup, QWidget* parent = nullptr, const char* name = "OptionsFormImpl",
                    Qt::WindowFlags flags = Qt::Window);
    ~OptionsFormImpl() override;

    // The one open window (null when none).
    static OptionsFormImpl* instance();

    // What the window shows in place of the form's page list.
    QListWidget* pageList() const { return mListBoxEx; }
    int currentPageId() const;
    bool applyPassed() const { return mApplyPassed; }
    bool dirty() const { return mDirty; }
    QActiveLabel* changePasswordLink() const { return mChangePasswordLink; }
    QActiveLabel* forgotPasswordLink() const { return mForgotPasswordLink; }
    QActiveLabel* tuningWizardLink() const { return mTuningWizardLink; }
    QActiveLabel* testCallLink() const { return mTestCallLink; }

    // The window's message boxes (tests record them instead).
    std::function<void(const QString& caption, const QString& text, bool warning)> showMessage;
    // The ringtone's and the VNC folder's choosers (tests answer instead).
    std::function<QString()> chooseRingtone;
    std::function<QString()> chooseVncFolder;

    static constexpr std::int64_t kMaxWaveBytes = 12328960;

public slots:
    void onSaveButton_Click() override;
    void onCancelButton_Click() override;
    void onListBox_HighLight(int row);
    void mProxyTypeConnectionComboBox_highlighted(int type);
    void mAuthPorxyCheckBox_toggled(bool on);
    void mNetworkTypeRadioChanged(int id);
    void mStatusCheckBox1_toggled(bool on);
    void onChangePasswordTextClicked();
    void lineEdit_textChanged(const QString& text);
    void mNetworkTypeButtonGroup_clicked(int id);
    void disableLogoutUserSetting(bool disable);
    void signMeInAutomaticallyCheckBoxToggled(bool on);
    void rememberMeCheckBoxToggled(bool on);
    void lineEdit_returnPressed();
    void onProxyHostLineEdit_returnPressed();
    void onProxyPortLineEdit_returnPressed();
    void mApplyPushButton_clicked();
    void comboBox_Activated(int index);
    void mBuddyDoubleClickBehaviorButtonGroup_clicked(int id);
    void onMakeATestCallTextLabelClicked();
    void onAudioTuningWizardTextLabelClicked();
    void setCustomRingtoneCheckBox_toggled(bool on);
    void mBrowserButton_clicked();
    void setToNotInCall(bool notInCall);
    void mVncPathBrowsePushButton_clicked();
    void mVncPathLineEdit_textChanged(const QString& text);
    void checkBox_toggled(bool on);
    void ActiveLabel_clicked();
    void setTuningWizardEnabled(bool on);
    void setSoundTestEnabled(bool on);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Snapshot
    {
        std::uint32_t checks = 0;
        QStringList texts;
        int networkType = -1;
        int doubleClick = -1;
        int proxyType = -1;
        QString microphone, ringing, speaker;
        QString displayName;
        QString vncFolder;
    };

    void fillDeviceBoxes();
    void buildPageList();
    void setBrandTexts();
    void layOutIdleLine();
    void loadCheckBoxes();
    std::uint32_t checkSignature() const;
    QStringList snapshotTexts() const;
    void takeSnapshot();
    void updateApplyState();
    void apply();
    bool checkProxyFields();
    bool changePassword();
    void message(const QString& text);

    OptionsSetup mSetup;
    QListWidget* mListBoxEx = nullptr;
    std::vector<int> mRowToPage;
    QActiveLabel* mChangePasswordLink = nullptr;
    QActiveLabel* mForgotPasswordLink = nullptr;
    QActiveLabel* mTuningWizardLink = nullptr;
    QActiveLabel* mTestCallLink = nullptr;
    QPanel* mPanel = nullptr;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
    Snapshot mSnapshot;
    std::uint32_t mAppFlags = 0;
    std::uint32_t mUserFlags = 0;
    int mLastConnectionType = -1;
    bool mApplyPassed = true;
    bool mDirty = false;
    bool mProxyAuthOn = false;
    bool mDisplayNameChanged = false;
    bool mVncFolderChanged = false;
    bool mLoading = true;
};
