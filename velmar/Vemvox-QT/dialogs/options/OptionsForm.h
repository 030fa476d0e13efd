/*
 * Declares the widgets of the options window as public pointers, so a subclass or owner can read,
 * fill and connect them directly. The constructor creates them all, and from then on they remain
 * valid until the form is destroyed. Behaviour enters through the virtual slots, which the
 * constructor has already connected, and through languageChange(), which runs again whenever the
 * application's language changes.
 */
#pragma once

// The options window's form: the page list at the left, the stack of pages
// (general, personal, password, events, sound devices, call forwarding,
// advanced, SIP profile, VNC folder) at the right, OK, Apply and Cancel at the
// bottom. A plain top-level widget; its slots only say that they are not
// implemented, OptionsFormImpl overrides them.

#include <QWidget>

// The header holds only pointers, so these declarations are enough; code that uses a widget has to
// include its Qt header itself.
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QStackedWidget;

// The pointers have no initial values and are set only in the constructor's body. Qt's
// parent-child tree owns the objects behind them, so they must not be deleted through these
// members.
class OptionsForm : public QWidget
{
    Q_OBJECT
public:
    // The parent owns the form if one is given. Unless flags contain Qt::Window, a form with a
    // parent is embedded in it instead of opening as its own window.
    explicit OptionsForm(QWidget* parent = nullptr, const char* name = nullptr,
                         Qt::WindowFlags flags = Qt::WindowFlags());

    // buttons and frame
    QPushButton* mSaveButton;
    QPushButton* mApplyPushButton;
    QPushButton* mCancelButton;
    QListWidget* mListBox;
    // Pages are chosen by index, 0 to 8, in the order of the sections below.
    QStackedWidget* mWidgetStack;
    QFrame* line2_3_2;

    // general
    QWidget* mGeneralWStackPage1;
    QLabel* mAutoRunTextLabel;
    QCheckBox* mAutoRunCheckBox;
    QCheckBox* mStartMinimizedCheckBox;
    QCheckBox* mDisplay_TipOfTheDayCheckBox;
    QLabel* mStatusTextLabel;
    QCheckBox* mStatusCheckBox1;
    QLineEdit* mTimeoutSecLineEdit;
    QLabel* mMinutesTextLabel;
    QCheckBox* mStatusCheckBox2;
    QLabel* mStatusTextLabel_2;
    QCheckBox* mHideOfflineBuddiesCheckBox;
    QGroupBox* mBuddyDoubleClickBehaviorButtonGroup;
    // Holds the ids and the exclusivity of the two radio buttons; the group box above it is only
    // the visible frame.
    QButtonGroup* mBuddyDoubleClickBehaviorGroup;
    QRadioButton* mMakeACallRadioButton;
    QRadioButton* mSendTextMessageRadioButton;

    // personal
    QWidget* mPersonalWStackPage2;
    QLabel* mDisplayNameTextLabel;
    QLabel* mEnterNameTextLabel;
    QLineEdit* mDisplayNameLineEdit;
    QLabel* mAutoRunTextLabel_2;
    QCheckBox* mRememberMeCheckBox;
    QCheckBox* mSignMeInAutomaticallyCheckBox;
    QCheckBox* mPersonalCheckBox3;

    // password
    QWidget* mPasswordWStackPage3;
    QLabel* textLabel1O;
    QLabel* textLabel2_2_2;
    QLineEdit* mOldPasswordLineEdit;
    QLabel* textLabel2_2_2_2;
    QLineEdit* mNewPasswordLineEdit;
    QLabel* textLabel2_2_2_3;
    QLineEdit* mReEnterNewPasswordLineEdit;
    QLabel* mForgetPasswordTextLabel;
    QLabel* textLabel3_2_2;

    // events
    QWidget* mEventsWStackPage4;
    QLabel* mEventTextLabel;
    QLabel* mPlaySoundTextLabel;
    QLabel* mDisplayPopupTextLabel;
    // The three arrays run in parallel: one index stands for the same event in each.
    QLabel* mEventTextLabels[6];
    QCheckBox* mPlaySoundCheckBoxes[6];
    QCheckBox* mDisplayPopupCheckBoxes[6];
    QCheckBox* mEventsCheckBox1;
    QLabel* mRingToneTextLabel;
    QCheckBox* mSetCustomRingtoneCheckBox;
    QLineEdit* mRingTonePathLineEdit;
    QPushButton* mBrowserButton;

    // sound devices
    QWidget* mSoundDevicesWStackPage5;
    QLabel* mSoundDevicesTextLabel;
    QLabel* mAudioInTextLabel;
    QComboBox* mMicrophoneComboBox;
    QLabel* mAudioOutTextLabel;
    QComboBox* mSpeakerComboBox;
    QLabel* mRingingTextLabel;
    QComboBox* mRingingComboBox;
    // Hidden at first and without text.
    QLabel* mDeviceNoteTextLabel;

    // call forwarding (no row leads here)
    QWidget* mForwardingWStackPage6;

    // advanced
    QWidget* mAdvanceWStackPage7;
    QLabel* mProxySettingsTextLabel;
    // Index 0 is automatic detection, index 1 an HTTP proxy.
    QComboBox* mProxyTypeConnectionComboBox;
    QLabel* mProxyHostLabel;
    QLineEdit* mProxyHostLineEdit;
    QLabel* mProxyPortLabel;
    QLineEdit* mProxyPortLineEdit;
    QCheckBox* mAuthPorxyCheckBox;
    QLabel* mProxyUserNameLabel;
    QLineEdit* mProxyUserNameLineEdit;
    QLabel* mProxyPassWordLabel;
    QLineEdit* mPassWordLineEdit;
    QGroupBox* mNetworkTypeButtonGroup;
    // Ids 0 to 3 match the digits in the radio buttons' names.
    QButtonGroup* mNetworkTypeGroup;
    QRadioButton* mNetworkType0RadioButton;
    QRadioButton* mNetworkType1RadioButton;
    QRadioButton* mNetworkType2RadioButton;
    QRadioButton* mNetworkType3RadioButton;

    // SIP profile
    QWidget* mAltUASettingsStackPage8;
    QLabel* mProxySettingsTextLabel_2;
    QLabel* mAltAccountIdLabel;
    QLineEdit* mAltAccountIdLineEdit;
    QLabel* mAltPasswordLabel;
    QLineEdit* mAltPasswordLineEdit;
    QLabel* mAltDisplayNameLabel;
    QLineEdit* mAltDisplayNameLineEdit;
    QLabel* mAltRealmLabel;
    QLineEdit* mAltRealmLineEdit;
    QLabel* mAltSipUriLabel;
    QLineEdit* mAltSipUriLineEdit;
    QLabel* mAltProxyLabel;
    QLineEdit* mAltProxyLineEdit;

    // VNC folder (no row leads here)
    QWidget* mVncPathWStackPage9;
    QLabel* mVncPathDescriptionTextLabel;
    QLineEdit* mVncPathLineEdit;
    QPushButton* mVncPathBrowsePushButton;

public slots:
    // An override replaces the logging entirely and needs no connect() of its own.
    virtual void onSaveButton_Click();
    virtual void onCancelButton_Click();

protected slots:
    // An override should call this version first, then add or adjust its own texts.
    virtual void languageChange();

protected:
    // An override has to pass events on to this one, or language changes no longer reach
    // languageChange().
    void changeEvent(QEvent* event) override;
};
