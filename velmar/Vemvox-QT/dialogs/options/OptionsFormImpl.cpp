/*
 * Runs the options dialog: it loads stored settings into the widgets of OptionsForm, tracks edits,
 * and writes the settings back. The constructor fills the pages from Preferences and the values in
 * OptionsSetup, and takes a snapshot once loading is over. After that the change slots lead to
 * updateApplyState, which compares the widgets with the snapshot (the SIP profile fields with
 * Preferences) and switches the Apply button. OK and Apply both go through apply, which works step
 * by step, notes failures in mApplyPassed and takes a new snapshot when nothing failed. Many steps
 * skip disabled widgets, so the enabled state decides what is stored as well as what can be
 * edited.
 */
#include "velmar/Vemvox-QT/dialogs/options/OptionsFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/dialogs/options/AutoStartEntry.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/IAudioControl.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QStackedWidget>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Set by the constructor and cleared by the destructor, so with two forms alive it points at the
// one built last.
OptionsFormImpl* gOptionsFormImpl = nullptr;

QString tr(const char* text)
{
    return QCoreApplication::translate("OptionsForm", text);
}

struct PageRow
{
    // Untranslated source text; buildPageList passes it through tr when the list is made, so the
    // table itself can stay constant.
    const char* text;
    const char* icon;
    // Index into mWidgetStack, which is not the same as the row number.
    int page;
};
// Row and page part ways after the fifth entry: row 5 shows page 6 and row 6 shows page 7, and
// page 5 has no row. The SIP row must stay last, because buildPageList drops it by shortening the
// row count.
constexpr PageRow kRows[] = {
    {"General", "icon_option_general", 0},       {"Personal", "icon_option_personal", 1},
    {"Password", "icon_option_password", 2},     {"Events", "icon_option_events", 3},
    {"Sound Devices", "icon_option_sound_devices", 4}, {"Advanced", "icon_option_advanced", 6},
    {"SIP Profile", "icon_option_advanced", 7},
};

// The user flag bits of the event page's sound and pop-up boxes (-1: none).
constexpr int kSoundBits[6] = {8, 9, 4, 5, 6, 7};
// Only the first three events have a pop-up box. A -1 must be filtered out before it reaches bit
// or setBit, since shifting by a negative count is undefined.
constexpr int kPopupBits[6] = {0, 1, 3, -1, -1, -1};

// The position must lie in 0 to 31. With word 0x400, bit 10 gives true and bit 11 gives false.
bool bit(std::uint32_t word, int n)
{
    return (word >> n) & 1u;
}

// Changes one bit and leaves the rest of the word alone, which lets apply carry along flags that
// have no box in this dialog.
void setBit(std::uint32_t& word, int n, bool on)
{
    if (on)
        word |= 1u << n;
    else
        word &= ~(1u << n);
}

// For fields stored as Latin-1. Characters outside that set do not survive the conversion.
std::string latin1(const QString& text)
{
    return text.toLatin1().toStdString();
}

// For device names, file names and the SIP display name, which are kept in the locale's 8-bit
// encoding; fromLocal8 is the way back.
std::string local8(const QString& text)
{
    return text.toLocal8Bit().toStdString();
}

QString fromLocal8(const std::string& text)
{
    return QString::fromLocal8Bit(text.c_str());
}

} // namespace

// Null while no form exists, so callers have to test the result.
OptionsFormImpl* OptionsFormImpl::instance()
{
    return gOptionsFormImpl;
}

// The order of the numbered steps matters. While mLoading is set, updateApplyState returns at
// once, so filling the widgets does not count as editing; step 16 clears it and takes the snapshot
// that later edits are measured against.
OptionsFormImpl::OptionsFormImpl(const OptionsSetup& setup, QWidget* parent, const char* name, Qt::WindowFlags flags)
    : OptionsForm(parent, name, flags), mSetup(setup)
{
    gOptionsFormImpl = this;
    // The one Preferences object is also seen through its base interfaces here, so both references
    // read the same settings.
    Preferences& prefs = *mSetup.preferences;
    const IUserPreferences& user = prefs;

    // 1. The page list with its one-pixel border in the frame's colour.
    mListBoxEx = new QListWidget(this);
    mListBoxEx->setObjectName(QStringLiteral("OptionsFormImpl::mListBoxEx"));
    // The form's own list serves as the template for place and font and is hidden below.
    mListBoxEx->setGeometry(mListBox->geometry());
    mListBoxEx->setFont(mListBox->font());
    mListBoxEx->setFrameShape(QFrame::NoFrame);
    // The border comes from the style sheet, as the frame was just switched off. The colons of the
    // object name are escaped because a bare colon starts a pseudo-state in a style sheet
    // selector.
    mListBoxEx->setStyleSheet(QStringLiteral("QListWidget#OptionsFormImpl\\:\\:mListBoxEx { border: 1px solid "
                                             "rgb(149, 164, 184); }"));
    mListBoxEx->setWordWrap(true);
    mListBoxEx->setIconSize(QSize(24, 24));
    mListBox->hide();

    // 2. Device boxes.
    fillDeviceBoxes();

    // 3, 4. Skin, fonts.
    DialogDress dress = dressDialog(this, mSetup.skin, "OptionsFormImpl::mContentPanel");
    mPanel = dress.panel;
    // The form takes over the frame object, so it lives as long as the dialog does.
    mSkinCtrl = std::move(dress.frame);
    // The window keeps its size (dressDialog fixes it).

    // 5. VNC folder.
    mVncPathLineEdit->setText(QString::fromUtf8(user.vncAbsPath().c_str()));
    // Connected after the stored path was set. mVncPathLineEdit_textChanged does not look at
    // mLoading, so an earlier connection would mark the folder as changed during loading.
    connect(mVncPathBrowsePushButton, &QPushButton::clicked, this, &OptionsFormImpl::mVncPathBrowsePushButton_clicked);
    connect(mVncPathLineEdit, &QLineEdit::textChanged, this, &OptionsFormImpl::mVncPathLineEdit_textChanged);

    // 6. Links and connections.
    mChangePasswordLink = makeLinkLabel(mPersonalWStackPage2, "OptionsFormImpl::mChangePasswordLink",
                                        tr("Click to change my password"), 10, 205, 330, 24);
    connect(mChangePasswordLink, &QActiveLabel::clicked, this, &OptionsFormImpl::onChangePasswordTextClicked);
    connect(mListBoxEx, &QListWidget::currentRowChanged, this, &OptionsFormImpl::onListBox_HighLight);
    // The remember, sign-in and custom ringtone boxes are left out because their own slots,
    // connected below, call updateApplyState themselves.
    for (QCheckBox* box : {mAutoRunCheckBox, mStartMinimizedCheckBox, mStatusCheckBox1, mStatusCheckBox2,
                           mHideOfflineBuddiesCheckBox, mPersonalCheckBox3, mEventsCheckBox1, mAuthPorxyCheckBox,
                           mDisplay_TipOfTheDayCheckBox})
        connect(box, &QCheckBox::toggled, this, &OptionsFormImpl::checkBox_toggled);
    for (int i = 0; i < 6; ++i)
    {
        connect(mPlaySoundCheckBoxes[i], &QCheckBox::toggled, this, &OptionsFormImpl::checkBox_toggled);
        if (i < 3)
            connect(mDisplayPopupCheckBoxes[i], &QCheckBox::toggled, this, &OptionsFormImpl::checkBox_toggled);
    }
    connect(mStatusCheckBox1, &QCheckBox::toggled, this, &OptionsFormImpl::mStatusCheckBox1_toggled);
    connect(mAuthPorxyCheckBox, &QCheckBox::toggled, this, &OptionsFormImpl::mAuthPorxyCheckBox_toggled);
    connect(mRememberMeCheckBox, &QCheckBox::toggled, this, &OptionsFormImpl::rememberMeCheckBoxToggled);
    connect(mSignMeInAutomaticallyCheckBox, &QCheckBox::toggled, this,
            &OptionsFormImpl::signMeInAutomaticallyCheckBoxToggled);
    connect(mSetCustomRingtoneCheckBox, &QCheckBox::toggled, this,
            &OptionsFormImpl::setCustomRingtoneCheckBox_toggled);
    // The VNC path has its own slot, and the SIP fields and password fields are connected later,
    // after their part of the set-up.
    for (QLineEdit* field : {mTimeoutSecLineEdit, mDisplayNameLineEdit, mProxyHostLineEdit, mProxyPortLineEdit,
                             mProxyUserNameLineEdit, mPassWordLineEdit, mRingTonePathLineEdit})
        connect(field, &QLineEdit::textChanged, this, &OptionsFormImpl::lineEdit_textChanged);
    for (QLineEdit* field : {mTimeoutSecLineEdit, mDisplayNameLineEdit, mProxyUserNameLineEdit, mPassWordLineEdit,
                             mRingTonePathLineEdit})
        connect(field, &QLineEdit::returnPressed, this, &OptionsFormImpl::lineEdit_returnPressed);
    // Host and port get their own Return handling so that the focus can move to the other field
    // when that one is still empty. Once a validator is set, Qt emits returnPressed only for
    // acceptable input.
    connect(mProxyHostLineEdit, &QLineEdit::returnPressed, this, &OptionsFormImpl::onProxyHostLineEdit_returnPressed);
    connect(mProxyPortLineEdit, &QLineEdit::returnPressed, this, &OptionsFormImpl::onProxyPortLineEdit_returnPressed);
    // The activated signal comes from a choice by the user and not from setCurrentIndex, so
    // filling these boxes in code does not run the slots.
    for (QComboBox* box : {mMicrophoneComboBox, mSpeakerComboBox, mRingingComboBox})
        connect(box, qOverload<int>(&QComboBox::activated), this, &OptionsFormImpl::comboBox_Activated);
    connect(mProxyTypeConnectionComboBox, qOverload<int>(&QComboBox::activated), this,
            &OptionsFormImpl::mProxyTypeConnectionComboBox_highlighted);
    // Activating a row, for instance by double-click, acts like the OK button.
    connect(mListBoxEx, &QListWidget::itemActivated, this, [this] {
        if (mSaveButton->isEnabled())
            onSaveButton_Click();
    });
    connect(mBuddyDoubleClickBehaviorGroup, &QButtonGroup::idClicked, this,
            &OptionsFormImpl::mBuddyDoubleClickBehaviorButtonGroup_clicked);
    connect(mNetworkTypeGroup, &QButtonGroup::idClicked, this, &OptionsFormImpl::mNetworkTypeButtonGroup_clicked);
    connect(mNetworkTypeGroup, &QButtonGroup::idPressed, this, &OptionsFormImpl::mNetworkTypeRadioChanged);
    connect(mApplyPushButton, &QPushButton::clicked, this, &OptionsFormImpl::mApplyPushButton_clicked);
    connect(mBrowserButton, &QPushButton::clicked, this, &OptionsFormImpl::mBrowserButton_clicked);

    // 7. Connection type.
    if (QAbstractButton* b = mNetworkTypeGroup->button(mSetup.connectionType))
        b->setChecked(true);
    else
    {
        // An exclusive group does not let its checked button be unchecked, so exclusivity is
        // lifted while the buttons are cleared. An unknown connection type therefore shows no
        // choice at all instead of a wrong one.
        mNetworkTypeGroup->setExclusive(false);
        for (QAbstractButton* r : mNetworkTypeGroup->buttons())
            r->setChecked(false);
        mNetworkTypeGroup->setExclusive(true);
    }
    // Is -1 when no button is checked; apply then leaves the stored connection type as it is.
    mLastConnectionType = mNetworkTypeGroup->checkedId();

    // 8. Display name and sign-in boxes.
    mDisplayNameLineEdit->setText(mSetup.displayName);
    // Ticking automatic sign-in also ticks this box through signMeInAutomaticallyCheckBoxToggled,
    // so a set-up with only the second value true ends with both ticked.
    mRememberMeCheckBox->setChecked(mSetup.rememberMe);
    mSignMeInAutomaticallyCheckBox->setChecked(mSetup.signInAutomatically);
    mDisplay_TipOfTheDayCheckBox->setChecked(user.showTip());

    // 9. Idle minutes.
    if (mSetup.awayTimeoutMs / 60000 >= 0)
        mTimeoutSecLineEdit->setText(QString::number(mSetup.awayTimeoutMs / 60000));

    // 10. Validators. A proxy is named by host name or address; its user by
    // whatever the proxy knows it as ("DOMAIN\user" included).
    mTimeoutSecLineEdit->setValidator(new QIntValidator(1, 999, mTimeoutSecLineEdit));
    // Each validator is a child of its field and is deleted with it. Validators limit typing but
    // do not check setText, so values loaded from the settings can lie outside the range.
    mProxyPortLineEdit->setValidator(new QIntValidator(1, 65535, mProxyPortLineEdit));
    // The first alternative takes names of 1 to 253 characters that start with a letter or digit.
    // The second takes numeric addresses of 2 to 45 characters, with optional square brackets, so
    // that ::1 is accepted although it starts with a colon.
    mProxyHostLineEdit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[A-Za-z0-9]([A-Za-z0-9._-]{0,252})|\\[?[0-9A-Fa-f:.]{2,45}\\]?")),
        mProxyHostLineEdit));
    mProxyHostLineEdit->setMaxLength(255);
    mProxyUserNameLineEdit->setMaxLength(255);

    // 11. Ringtone.
    mRingTonePathLineEdit->setText(fromLocal8(user.ringtoneFilename()));

    // 12, 13. Flags and check boxes.
    loadCheckBoxes();
    // An unknown stored value matches no button, and the group stays as the form set it up.
    if (QAbstractButton* b = mBuddyDoubleClickBehaviorGroup->button(user.buddyDoubleClickBehavior()))
        b->setChecked(true);
    if (mSetup.skin && mSetup.skin->backgroundColor().isValid())
        for (QWidget* w : {static_cast<QWidget*>(mBuddyDoubleClickBehaviorButtonGroup),
                           static_cast<QWidget*>(mNetworkTypeButtonGroup)})
        {
            QPalette p = w->palette();
            p.setColor(QPalette::Window, mSetup.skin->backgroundColor());
            w->setPalette(p);
        }
    // Must be read before the proxy type step. The type 1 branch ticks the authentication box from
    // this member, and the type 0 branch preserves it while unticking the box.
    mProxyAuthOn = prefs.userProxyEnableAuth();

    // 14. Proxy type.
    mProxyTypeConnectionComboBox_highlighted(prefs.userProxySetting());

    // 15. SIP profile.
    mAltRealmLineEdit->setText(QString::fromLatin1(prefs.altUserAgentRealm().c_str()));
    // The display name is the one SIP field in the local encoding; the others are Latin-1.
    // updateApplyState and apply use the same split, and a field converted differently in one
    // place would look edited for good.
    mAltDisplayNameLineEdit->setText(fromLocal8(prefs.altUserAgentDisplayName()));
    mAltProxyLineEdit->setText(QString::fromLatin1(prefs.altUserAgentOutboundProxy().c_str()));
    mAltSipUriLineEdit->setText(QString::fromLatin1(prefs.altUserAgentUserUri().c_str()));
    mAltAccountIdLineEdit->setText(QString::fromLatin1(prefs.altUserAgentUserId().c_str()));
    mAltPasswordLineEdit->setText(QString::fromLatin1(prefs.altUserAgentPassword().c_str()));
    for (QLineEdit* field : {mAltRealmLineEdit, mAltDisplayNameLineEdit, mAltProxyLineEdit, mAltSipUriLineEdit,
                             mAltAccountIdLineEdit, mAltPasswordLineEdit})
        connect(field, &QLineEdit::textChanged, this, &OptionsFormImpl::lineEdit_textChanged);

    // 16. Snapshot.
    mLoading = false;
    // Needs the widgets filled by the steps above. A value loaded after this point has to be put
    // into the snapshot as well, as disableLogoutUserSetting does with the display name.
    takeSnapshot();
    updateApplyState();

    // 17. Removable drive: no start-up entry for a program that may not be there.
    if (mSetup.removableDrive)
    {
        // The two boxes trade places so that hiding the start-up box leaves no gap above the
        // remaining one.
        const QPoint autoRun = mAutoRunCheckBox->pos();
        mAutoRunCheckBox->move(mStartMinimizedCheckBox->pos());
        mStartMinimizedCheckBox->move(autoRun);
        mAutoRunCheckBox->hide();
    }

    // 18. Pages.
    buildPageList();
    // The requested page is a row number here, not a stack index: 5 selects the Advanced row,
    // which shows page 6. A value outside the list falls back to row 0.
    int row = 0;
    for (std::size_t r = 0; r < mRowToPage.size(); ++r)
        if (static_cast<int>(r) == mSetup.page)
            row = static_cast<int>(r);
    mListBoxEx->setCurrentRow(row);
    // Called directly because the list signals a row only when it changes, and the stack has to
    // match the row in either case.
    onListBox_HighLight(row);

    // 19. Password page.
    mForgetPasswordTextLabel->hide();
    // The link takes its text and place from the hidden label, which stays in use as the source of
    // the text when the language changes.
    mForgotPasswordLink = makeLinkLabel(mPasswordWStackPage3, "OptionsFormImpl::mForgotPasswordLink",
                                        mForgetPasswordTextLabel->text(), mForgetPasswordTextLabel->x(),
                                        mForgetPasswordTextLabel->y(), mForgetPasswordTextLabel->width(),
                                        mForgetPasswordTextLabel->height());
    connect(mForgotPasswordLink, &QActiveLabel::clicked, this, &OptionsFormImpl::ActiveLabel_clicked);
    // Hidden fields stay empty, and apply calls changePassword only when one of the three has
    // text, so hiding them is enough to switch the feature off.
    if (!mSetup.passwordChangeAllowed)
        for (QLineEdit* f : {mOldPasswordLineEdit, mNewPasswordLineEdit, mReEnterNewPasswordLineEdit})
            f->hide();
    for (QLineEdit* f : {mOldPasswordLineEdit, mNewPasswordLineEdit, mReEnterNewPasswordLineEdit})
        connect(f, &QLineEdit::textChanged, this, &OptionsFormImpl::lineEdit_textChanged);

    // 20. Sound page links.
    mTuningWizardLink = makeLinkLabel(mSoundDevicesWStackPage5, "OptionsFormImpl::mTuningWizardLink",
                                      tr("Audio Tuning Wizard"), 10, 140, 300, 24);
    mTestCallLink = makeLinkLabel(mSoundDevicesWStackPage5, "OptionsFormImpl::mTestCallLink", tr("Make a Test Call"),
                                  10, 170, 300, 24);
    connect(mTuningWizardLink, &QActiveLabel::clicked, this, &OptionsFormImpl::onAudioTuningWizardTextLabelClicked);
    connect(mTestCallLink, &QActiveLabel::clicked, this, &OptionsFormImpl::onMakeATestCallTextLabelClicked);

    // 21. Signed in or not.
    disableLogoutUserSetting(!mSetup.signedIn);
    // Must follow the sign-in step: setToNotInCall, called from there, sets both sound links from
    // tuningWizardEnabled, and the test call link has a switch of its own.
    mTestCallLink->setEnabled(mSetup.soundTestEnabled);

    // 22, 23.
    mStatusTextLabel_2->hide();
    // Hidden but still loaded and stored, so its flag passes through apply unchanged.
    mHideOfflineBuddiesCheckBox->hide();
    setBrandTexts();
    // Measures the check box, so it has to run again whenever the text of that box changes, as it
    // does in changeEvent.
    layOutIdleLine();
    if (mSetup.appResources)
        if (QPixmap* icon = mSetup.appResources->pixmap(QStringLiteral("icon_254")); icon && !icon->isNull())
            setWindowIcon(*icon);
    {
        QPalette p = mListBoxEx->palette();
        p.setColor(QPalette::Highlight, QColor(213, 220, 229));
        p.setColor(QPalette::HighlightedText, Qt::black);
        mListBoxEx->setPalette(p);
    }

    // The dialogs are held in replaceable hooks. They are set at the end, so the steps above
    // cannot show a message through them; device problems found while loading go to a label
    // instead.
    showMessage = [this](const QString& caption, const QString& text, bool warning) {
        showOkBox(this, warning, caption, text);
    };
    chooseRingtone = [this] {
        QString patterns;
        // Builds " *.wav *.mp3", which becomes the bracketed pattern list of the file filter.
        // Cancelling the dialog returns an empty string.
        for (const QString& ext : {QStringLiteral("wav"), QStringLiteral("mp3")})
            patterns += QStringLiteral(" *.") + ext;
        return QFileDialog::getOpenFileName(this, QFileDialog::tr("Open"), QString(),
                                            tr("Audio Files (%1)").arg(patterns));
    };
    chooseVncFolder = [this] {
        return QFileDialog::getExistingDirectory(this, tr("Select VNC Executable Path"), QStringLiteral("/home"),
                                                 QFileDialog::ShowDirsOnly);
    };
}

OptionsFormImpl::~OptionsFormImpl()
{
    // A newer form may have taken over the pointer, and closing the older one must not clear it.
    if (gOptionsFormImpl == this)
        gOptionsFormImpl = nullptr;
}

// ---- loading ----------------------------------------------------------------------------------------

void OptionsFormImpl::fillDeviceBoxes()
{
    Preferences& prefs = *mSetup.preferences;
    const IUserPreferences& user = prefs;
    // Held in one variable so that the three boxes show the same text for index 0.
    const QString systemDefault = tr("System default device");
    QStringList missing;

    // Lays out a box as the system default at index 0, the devices from index 1 and, for ringing,
    // "All devices" last. Mode 1 selects the default, mode 2 selects all devices where that entry
    // exists, and other modes look the stored name up. apply reads the same positions back, so the
    // layout must change in both places.
    const auto fill = [&](QComboBox* box, const QStringList& devices, int mode, const QString& stored,
                          bool allDevices) {
        box->clear();
        box->addItem(systemDefault);
        box->addItems(devices);
        if (allDevices)
            box->addItem(tr("All devices"));
        int current = 0;
        if (allDevices && mode == 2)
            current = box->count() - 1;
        else if (mode != 1 && !stored.isEmpty())
        {
            // The list index is shifted by one for the default entry: with devices A and B and B
            // stored, found is 1 and current becomes 2. An unknown name leaves index 0 selected
            // and is reported below.
            const int found = devices.indexOf(stored);
            if (found >= 0)
                current = found + 1;
            else
                missing << stored;
        }
        box->setCurrentIndex(current);
    };
    QString input = fromLocal8(prefs.waveInDeviceName());
    QString output = fromLocal8(prefs.waveOutDeviceName());
    // With no stored name, the device the audio control is using now is shown. Mode 1 still wins,
    // because fill ignores the name then.
    if (input.isEmpty() && mSetup.audio)
        input = fromLocal8(mSetup.audio->recordingDevice());
    if (output.isEmpty() && mSetup.audio)
        output = fromLocal8(mSetup.audio->playbackDevice());
    fill(mMicrophoneComboBox, mSetup.inputDevices, user.wavInDeviceMode(), input, false);
    fill(mSpeakerComboBox, mSetup.outputDevices, user.wavOutDeviceMode(), output, false);
    // The ringing box has no such fallback to the audio control; an empty stored name means the
    // default entry.
    fill(mRingingComboBox, mSetup.outputDevices, user.ringOutDeviceMode(),
         fromLocal8(prefs.waveOutRingingDeviceName()), true);

    // A device that went away is not swapped silently for the default.
    missing.removeDuplicates();
    // One absent device can be stored for both speaker and ringing, and removing duplicates has it
    // named once.
    if (!missing.isEmpty())
    {
        mDeviceNoteTextLabel->setText(
            tr("Not found: %1. The system default device is used instead.").arg(missing.join(QStringLiteral(", "))));
        mDeviceNoteTextLabel->show();
    }
    if (mSetup.inputDevices.isEmpty() || mSetup.outputDevices.isEmpty())
    {
        // When both lists are empty, the microphone text is the one shown.
        const QString text = mSetup.inputDevices.isEmpty() ? tr("No microphone device detected")
                                                           : tr("No sound device detected");
        mDeviceNoteTextLabel->setText(mDeviceNoteTextLabel->isVisible()
                                          ? mDeviceNoteTextLabel->text() + QLatin1Char('\n') + text
                                          : text);
        mDeviceNoteTextLabel->show();
        WarningLog(<< "Device Error: " << text.toStdString());
    }
}

void OptionsFormImpl::loadCheckBoxes()
{
    Preferences& prefs = *mSetup.preferences;
    // The flags are kept as unsigned words so that shifting and masking do not involve a sign bit.
    // The casts pick the interface that owns each word.
    mUserFlags = static_cast<std::uint32_t>(static_cast<IUserPreferences&>(prefs).ctrlFlags());
    mAppFlags = static_cast<std::uint32_t>(static_cast<IAppPreferences&>(prefs).appCtrlFlags());
    // Ticked only if the flag is set and the desktop entry really exists, so an entry that was
    // deleted elsewhere shows as off.
    mAutoRunCheckBox->setChecked(bit(mAppFlags, 1) && autostart::isEnabled());
    mStartMinimizedCheckBox->setChecked(bit(mAppFlags, 2));
    mStatusCheckBox1->setChecked(bit(mUserFlags, 10));
    // Set directly, because toggled is not emitted when the loaded value equals the current one.
    mTimeoutSecLineEdit->setEnabled(mStatusCheckBox1->isChecked());
    mStatusCheckBox2->setChecked(bit(mUserFlags, 11));
    mHideOfflineBuddiesCheckBox->setChecked(bit(mUserFlags, 12));
    mPersonalCheckBox3->setChecked(bit(mUserFlags, 13));
    for (int i = 0; i < 6; ++i)
    {
        mPlaySoundCheckBoxes[i]->setChecked(bit(mUserFlags, kSoundBits[i]));
        // Skips the last three events, which have no pop-up bit.
        if (kPopupBits[i] >= 0)
            mDisplayPopupCheckBoxes[i]->setChecked(bit(mUserFlags, kPopupBits[i]));
    }
    mEventsCheckBox1->setChecked(bit(mUserFlags, 2));
    mSetCustomRingtoneCheckBox->setChecked(bit(mUserFlags, 15));
    // Also called directly: with the flag off and the box already unticked there is no signal, and
    // the path field and its button would keep their earlier state.
    setCustomRingtoneCheckBox_toggled(mSetCustomRingtoneCheckBox->isChecked());
}

void OptionsFormImpl::buildPageList()
{
    mListBoxEx->clear();
    mRowToPage.clear();
    // Leaving out the seventh row hides the SIP page when the alternate user agent is off.
    const int rows = mSetup.preferences->enableAltUserAgent() ? 7 : 6;
    for (int r = 0; r < rows; ++r)
    {
        // The list widget owns the item from addItem on.
        auto* item = new QListWidgetItem(tr(kRows[r].text));
        if (mSetup.appResources)
            if (QPixmap* icon = mSetup.appResources->pixmap(QString::fromLatin1(kRows[r].icon)); icon && !icon->isNull())
                item->setIcon(QIcon(*icon));
        mListBoxEx->addItem(item);
        // Filled in step with the list, so that list row r always finds its page at index r.
        mRowToPage.push_back(kRows[r].page);
    }
}

int OptionsFormImpl::currentPageId() const
{
    // Gives the stack index, which differs from the list row for the Advanced and SIP pages.
    return mWidgetStack->currentIndex();
}

void OptionsFormImpl::setBrandTexts()
{
    // The texts contain the brand name, so they are composed in code, both at start and after a
    // language change.
    mAutoRunCheckBox->setText(tr("Run %1 when I sign in to the desktop").arg(mSetup.brandName));
    mEventsCheckBox1->setText(tr("Bring %1 window to front when someone calls me.").arg(mSetup.brandName));
}

void OptionsFormImpl::layOutIdleLine()
{
    // Places check box, minutes field and label side by side, each from the one before, so that
    // longer translations do not overlap. With the box at x 10 and 200 wide, the field starts at
    // 212; if that is 40 wide, the label starts at 254.
    mStatusCheckBox1->resize(mStatusCheckBox1->sizeHint().width(), mStatusCheckBox1->height());
    mTimeoutSecLineEdit->move(mStatusCheckBox1->x() + mStatusCheckBox1->width() + 2, mTimeoutSecLineEdit->y());
    mMinutesTextLabel->move(mTimeoutSecLineEdit->x() + mTimeoutSecLineEdit->width() + 2, mMinutesTextLabel->y());
}

// ---- interplay ----------------------------------------------------------------------------------------

void OptionsFormImpl::onListBox_HighLight(int row)
{
    // The list reports -1 when no row is current, for instance after it has been cleared; the page
    // then stays as it is.
    if (row >= 0 && row < static_cast<int>(mRowToPage.size()))
        mWidgetStack->setCurrentIndex(mRowToPage[static_cast<std::size_t>(row)]);
}

// Switches the proxy fields between the system's server (0) and the user's own (1). Other values
// leave the widgets alone. The constructor calls it with the stored type, and the combo box calls
// it on a choice by the user.
void OptionsFormImpl::mProxyTypeConnectionComboBox_highlighted(int type)
{
    Preferences& prefs = *mSetup.preferences;
    bool found = false;
    std::string host;
    int port = 0;
    if (type == 0)
    {
        // What the system would use; the stored server is kept for type 1.
        found = Preferences::systemProxy(host, port);
        mProxyTypeConnectionComboBox->setCurrentIndex(0);
        mProxyHostLabel->setEnabled(false);
        mProxyPortLabel->setEnabled(false);
        // If the system names no proxy, the texts already in the fields stay, although the fields
        // are disabled.
        if (found)
        {
            mProxyHostLineEdit->setText(QString::fromLatin1(host.c_str()));
            if (port != 0)
                mProxyPortLineEdit->setText(QString::number(port));
        }
        mProxyHostLineEdit->setEnabled(false);
        mProxyPortLineEdit->setEnabled(false);
        // Unticking the box runs mAuthPorxyCheckBox_toggled, which sets mProxyAuthOn to false. The
        // saved copy puts the user's choice back, so that switching to type 1 ticks the box again
        // and apply still stores it.
        const bool authOn = mProxyAuthOn;
        mAuthPorxyCheckBox->setEnabled(false);
        mAuthPorxyCheckBox->setChecked(false);
        mProxyAuthOn = authOn;
    }
    else if (type == 1)
    {
        bool use = false;
        const int stored = prefs.userProxySetting();
        // A server is read only if the stored type is not 0. Otherwise host stays empty and port
        // 0, and the server shown so far remains as a starting point.
        if (stored != 0)
            prefs.proxySettings(use, host, port);
        mProxyTypeConnectionComboBox->setCurrentIndex(1);
        for (QWidget* w : {static_cast<QWidget*>(mProxyHostLabel), static_cast<QWidget*>(mProxyPortLabel),
                           static_cast<QWidget*>(mProxyHostLineEdit), static_cast<QWidget*>(mProxyPortLineEdit),
                           static_cast<QWidget*>(mAuthPorxyCheckBox)})
            w->setEnabled(true);
        // With a stored server this replaces what is in the field, so typed text is lost when the
        // type is chosen again before applying.
        if (stored != 0 || mProxyHostLineEdit->text().isEmpty())
            mProxyHostLineEdit->setText(QString::fromLatin1(host.c_str()));
        // Port 0 means none is known, and the field keeps its text instead of showing 0.
        if (port != 0)
            mProxyPortLineEdit->setText(QString::number(port));
        mProxyUserNameLineEdit->setText(QString::fromLatin1(prefs.userProxyUserName().c_str()));
        mPassWordLineEdit->setText(QString::fromLatin1(prefs.userProxyPassword().c_str()));
        const bool authOn = mProxyAuthOn;
        mAuthPorxyCheckBox->setChecked(authOn);
        // Needed besides setChecked: if the box already has the wanted state no signal is sent,
        // and the user name and password fields would not be enabled or disabled to match.
        mAuthPorxyCheckBox_toggled(authOn);
    }
    updateApplyState();
}

void OptionsFormImpl::mAuthPorxyCheckBox_toggled(bool on)
{
    for (QWidget* w : {static_cast<QWidget*>(mProxyUserNameLineEdit), static_cast<QWidget*>(mPassWordLineEdit),
                       static_cast<QWidget*>(mProxyPassWordLabel), static_cast<QWidget*>(mProxyUserNameLabel)})
        w->setEnabled(on);
    // Kept apart from the box, because the box is unticked under type 0 while this choice has to
    // survive. apply stores this member.
    mProxyAuthOn = on;
}

// A press changes nothing yet; the state is checked when the click is complete.
void OptionsFormImpl::mNetworkTypeRadioChanged(int) {}

void OptionsFormImpl::mStatusCheckBox1_toggled(bool on)
{
    // The minutes matter only while the idle option is on and the option itself can be used.
    mTimeoutSecLineEdit->setEnabled(on && mStatusCheckBox1->isEnabled());
}

void OptionsFormImpl::onChangePasswordTextClicked()
{
    // Without a page of its own in the set-up, the link leads to the web site given by the
    // preferences.
    const QString page = mSetup.changePasswordPage.isEmpty()
                             ? QString::fromStdString(mSetup.preferences->makerWebSite())
                             : mSetup.changePasswordPage;
    if (mSetup.openUrl)
        mSetup.openUrl(page);
    else
        shellOpen(page);
}

// These slots ignore their arguments: updateApplyState compares the whole form, so it does not
// matter which widget changed, and undoing an edit by hand disables Apply again.
void OptionsFormImpl::lineEdit_textChanged(const QString&) { updateApplyState(); }
void OptionsFormImpl::mNetworkTypeButtonGroup_clicked(int) { updateApplyState(); }
void OptionsFormImpl::comboBox_Activated(int) { updateApplyState(); }
void OptionsFormImpl::mBuddyDoubleClickBehaviorButtonGroup_clicked(int) { updateApplyState(); }
void OptionsFormImpl::checkBox_toggled(bool) { updateApplyState(); }

void OptionsFormImpl::disableLogoutUserSetting(bool disable)
{
    // Proxy, connection type, start-up and device settings are not in the list below, as they do
    // not depend on this switch. apply leaves out disabled widgets, so the account settings are
    // not overwritten while signed out.
    const bool on = !disable;
    for (QWidget* w : {static_cast<QWidget*>(mStatusCheckBox1), static_cast<QWidget*>(mStatusCheckBox2),
                       static_cast<QWidget*>(mHideOfflineBuddiesCheckBox), static_cast<QWidget*>(mDisplayNameLineEdit),
                       static_cast<QWidget*>(mChangePasswordLink), static_cast<QWidget*>(mRememberMeCheckBox),
                       static_cast<QWidget*>(mSignMeInAutomaticallyCheckBox), static_cast<QWidget*>(mPersonalCheckBox3),
                       static_cast<QWidget*>(mEventsCheckBox1), static_cast<QWidget*>(mDisplay_TipOfTheDayCheckBox),
                       static_cast<QWidget*>(mMinutesTextLabel), static_cast<QWidget*>(mOldPasswordLineEdit),
                       static_cast<QWidget*>(mNewPasswordLineEdit), static_cast<QWidget*>(mReEnterNewPasswordLineEdit),
                       static_cast<QWidget*>(mBuddyDoubleClickBehaviorButtonGroup),
                       static_cast<QWidget*>(mSetCustomRingtoneCheckBox)})
        w->setEnabled(on);
    // Repeats the condition of mStatusCheckBox1_toggled, since enabling a box sends no toggled
    // signal.
    mTimeoutSecLineEdit->setEnabled(on && mStatusCheckBox1->isChecked());
    for (int i = 0; i < 6; ++i)
    {
        mPlaySoundCheckBoxes[i]->setEnabled(on);
        if (i < 3)
            mDisplayPopupCheckBoxes[i]->setEnabled(on);
    }
    if (disable)
    {
        // Clearing the field runs updateApplyState while the snapshot still has the old name,
        // which briefly marks the name as changed. The call at the end of this method compares
        // again with both in step.
        mDisplayNameLineEdit->clear();
        mSnapshot.displayName.clear();
    }
    else
    {
        // The name known to the core is preferred, as the one in the set-up may be older; it is
        // also written to the snapshot so that it does not count as an edit.
        const QString name = mSetup.core ? QString::fromUtf8(mSetup.core->displayName().c_str()) : mSetup.displayName;
        mDisplayNameLineEdit->setText(name);
        mSnapshot.displayName = name;
    }
    Preferences& prefs = *mSetup.preferences;
    // The order decides the outcome for mixed settings: with remember off and automatic sign-in
    // on, the second line ticks the remember box again.
    mRememberMeCheckBox->setChecked(prefs.rememberMe());
    mSignMeInAutomaticallyCheckBox->setChecked(prefs.signMeInAutomatically());
    // The path field depends on whether the check box is enabled, which the loop above has just
    // changed.
    setCustomRingtoneCheckBox_toggled(mSetCustomRingtoneCheckBox->isChecked());
    // Covers the three device boxes and both sound links, so a separate state for the test call
    // link has to be set afterwards.
    setToNotInCall(mSetup.tuningWizardEnabled);
    updateApplyState();
}

void OptionsFormImpl::signMeInAutomaticallyCheckBoxToggled(bool on)
{
    // Automatic sign-in needs the remembered account, so ticking it ticks the other box. The two
    // slots call each other at most once, because setChecked sends no signal when the value stays
    // the same.
    if (on)
        mRememberMeCheckBox->setChecked(true);
    updateApplyState();
}

void OptionsFormImpl::rememberMeCheckBoxToggled(bool on)
{
    // The other half of the rule: forgetting the account also ends automatic sign-in. The reverse
    // steps are free, so the account can be remembered without signing in automatically.
    if (!on)
        mSignMeInAutomaticallyCheckBox->setChecked(false);
    updateApplyState();
}

void OptionsFormImpl::lineEdit_returnPressed()
{
    // Return in a field counts as OK only while the OK button could be clicked.
    if (mSaveButton->isEnabled())
        onSaveButton_Click();
}

void OptionsFormImpl::onProxyHostLineEdit_returnPressed()
{
    // A host without a port would be refused by checkProxyFields, so Return moves to the empty
    // field first.
    if (mProxyPortLineEdit->text().isEmpty())
        mProxyPortLineEdit->setFocus();
    else
        lineEdit_returnPressed();
}

void OptionsFormImpl::onProxyPortLineEdit_returnPressed()
{
    if (mProxyHostLineEdit->text().isEmpty())
        mProxyHostLineEdit->setFocus();
    else
        lineEdit_returnPressed();
}

void OptionsFormImpl::onMakeATestCallTextLabelClicked()
{
    // The hooks are optional; without one, the link does nothing.
    if (mSetup.openSoundTest)
        mSetup.openSoundTest();
}

void OptionsFormImpl::onAudioTuningWizardTextLabelClicked()
{
    if (mSetup.openTuningWizard)
        mSetup.openTuningWizard();
}

void OptionsFormImpl::ActiveLabel_clicked()
{
    if (mSetup.openResetPassword)
        mSetup.openResetPassword();
}

void OptionsFormImpl::setCustomRingtoneCheckBox_toggled(bool on)
{
    // The choice counts only while the box itself is enabled. apply looks at the enabled state of
    // the path field, so a path that is not in use is not stored again.
    const bool usable = on && mSetCustomRingtoneCheckBox->isEnabled();
    mRingTonePathLineEdit->setEnabled(usable);
    mBrowserButton->setEnabled(usable);
    updateApplyState();
}

void OptionsFormImpl::mBrowserButton_clicked()
{
    const QString chosen = chooseRingtone ? chooseRingtone() : QString();
    // An empty result means the dialog was cancelled, and the current path stays.
    if (!chosen.isEmpty())
        mRingTonePathLineEdit->setText(chosen);
}

void OptionsFormImpl::setToNotInCall(bool notInCall)
{
    // Device choices are locked during a call. apply skips disabled device boxes, so the stored
    // devices stay untouched then.
    for (QWidget* w : {static_cast<QWidget*>(mMicrophoneComboBox), static_cast<QWidget*>(mSpeakerComboBox),
                       static_cast<QWidget*>(mRingingComboBox)})
        w->setEnabled(notInCall);
    if (mTuningWizardLink)
        mTuningWizardLink->setEnabled(notInCall);
    if (mTestCallLink)
        mTestCallLink->setEnabled(notInCall);
}

void OptionsFormImpl::setTuningWizardEnabled(bool on)
{
    // Affects the link alone; the device boxes are left to setToNotInCall.
    if (mTuningWizardLink)
        mTuningWizardLink->setEnabled(on);
}

void OptionsFormImpl::setSoundTestEnabled(bool on)
{
    if (mTestCallLink)
        mTestCallLink->setEnabled(on);
}

void OptionsFormImpl::mVncPathBrowsePushButton_clicked()
{
    const QString chosen = chooseVncFolder ? chooseVncFolder() : QString();
    // A valid choice is taken over. After a cancel or an invalid choice the message appears only
    // if the path already in the field is not a folder either, so cancelling with a good path is
    // quiet.
    if (!chosen.isEmpty() && QFileInfo(chosen).isDir())
        mVncPathLineEdit->setText(chosen);
    else if (mVncPathLineEdit->text().isEmpty() || !QFileInfo(mVncPathLineEdit->text()).isDir())
        showMessage(tr("Error Message"), tr("Please specify a valid path of where VNC executables are located"),
                    false);
    // Done in each case, so that the path can be typed over at once.
    mVncPathLineEdit->selectAll();
    mVncPathLineEdit->setFocus();
}

void OptionsFormImpl::mVncPathLineEdit_textChanged(const QString& text)
{
    // Back at the snapshot, the rest of the form still decides whether Apply is enabled, so the
    // full comparison runs. A different path settles the matter without it. mVncFolderChanged is
    // cleared only after a passed apply.
    if (text == mSnapshot.vncFolder)
        updateApplyState();
    else
    {
        mVncFolderChanged = true;
        mDirty = true;
        mApplyPushButton->setEnabled(true);
    }
}

void OptionsFormImpl::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
    {
        // Escape takes the same way as the Cancel button, and the base class does not see the key.
        onCancelButton_Click();
        return;
    }
    OptionsForm::keyPressEvent(event);
}

void OptionsFormImpl::changeEvent(QEvent* event)
{
    OptionsForm::changeEvent(event);
    // The added list and links exist only once the constructor has made them, so an event that
    // comes earlier stops here.
    if (event->type() != QEvent::LanguageChange || !mListBoxEx)
        return;
    if (mChangePasswordLink)
        mChangePasswordLink->setText(tr("Click to change my password"));
    if (mForgotPasswordLink)
        mForgotPasswordLink->setText(mForgetPasswordTextLabel->text());
    if (mTuningWizardLink)
        mTuningWizardLink->setText(tr("Audio Tuning Wizard"));
    if (mTestCallLink)
        mTestCallLink->setText(tr("Make a Test Call"));
    // Only the fixed entries are translated. Names of devices come from the system and stay as
    // they are, because they are looked up and stored by name.
    for (QComboBox* box : {mMicrophoneComboBox, mSpeakerComboBox, mRingingComboBox})
        if (box->count() > 0)
            box->setItemText(0, tr("System default device"));
    // "All devices" is the last entry of this box alone, so its index follows from the count.
    if (mRingingComboBox->count() > 1)
        mRingingComboBox->setItemText(mRingingComboBox->count() - 1, tr("All devices"));
    for (int r = 0; r < mListBoxEx->count() && r < 6; ++r)
        mListBoxEx->item(r)->setText(tr(kRows[r].text));
    // The idle line is laid out after the texts are set, because its positions depend on the width
    // of the new text.
    setBrandTexts();
    layOutIdleLine();
}

// ---- apply state --------------------------------------------------------------------------------------

std::uint32_t OptionsFormImpl::checkSignature() const
{
    std::uint32_t s = 0;
    // The positions are private to this signature and have nothing to do with the bits of the
    // stored flag words. The twenty boxes take bits 0 to 19, so a new box must also move the two
    // bits set after the loop; the word has room for 32.
    QCheckBox* const boxes[] = {mAutoRunCheckBox,          mStartMinimizedCheckBox,
                                mStatusCheckBox1,          mStatusCheckBox2,
                                mHideOfflineBuddiesCheckBox, mRememberMeCheckBox,
                                mSignMeInAutomaticallyCheckBox, mPersonalCheckBox3,
                                mDisplayPopupCheckBoxes[0], mDisplayPopupCheckBoxes[1],
                                mDisplayPopupCheckBoxes[2], mPlaySoundCheckBoxes[0],
                                mPlaySoundCheckBoxes[1],   mPlaySoundCheckBoxes[2],
                                mPlaySoundCheckBoxes[3],   mPlaySoundCheckBoxes[4],
                                mPlaySoundCheckBoxes[5],   mEventsCheckBox1,
                                mAuthPorxyCheckBox,        mDisplay_TipOfTheDayCheckBox};
    int n = 0;
    for (QCheckBox* box : boxes)
        setBit(s, n++, box->isChecked());
    // Counted separately, as the authentication box is unticked under proxy type 0 although the
    // choice is still on.
    setBit(s, 20, mProxyAuthOn);
    setBit(s, 21, mSetCustomRingtoneCheckBox->isChecked());
    return s;
}

QStringList OptionsFormImpl::snapshotTexts() const
{
    // The display name and the VNC path are compared separately, as each has its own changed flag.
    // The SIP fields are absent because they are compared with the preferences.
    return {mTimeoutSecLineEdit->text(),    mProxyHostLineEdit->text(),          mProxyPortLineEdit->text(),
            mProxyUserNameLineEdit->text(), mPassWordLineEdit->text(),           mOldPasswordLineEdit->text(),
            mNewPasswordLineEdit->text(),   mReEnterNewPasswordLineEdit->text(), mRingTonePathLineEdit->text()};
}

void OptionsFormImpl::takeSnapshot()
{
    // Taken after loading and after each passed apply; from then on the form counts as unchanged.
    mSnapshot.checks = checkSignature();
    mSnapshot.texts = snapshotTexts();
    mSnapshot.networkType = mNetworkTypeGroup->checkedId();
    mSnapshot.doubleClick = mBuddyDoubleClickBehaviorGroup->checkedId();
    mSnapshot.proxyType = mProxyTypeConnectionComboBox->currentIndex();
    // Devices are remembered by text, so the comparison follows the device name and not its place
    // in the list.
    mSnapshot.microphone = mMicrophoneComboBox->currentText();
    mSnapshot.ringing = mRingingComboBox->currentText();
    mSnapshot.speaker = mSpeakerComboBox->currentText();
    mSnapshot.displayName = mDisplayNameLineEdit->text();
    mSnapshot.vncFolder = mVncPathLineEdit->text();
}

void OptionsFormImpl::updateApplyState()
{
    if (mLoading)
        return;
    const Preferences& prefs = *mSetup.preferences;
    // One comparison of a word covers the check boxes; the slower text comparisons run only if it
    // finds no difference.
    bool dirty = checkSignature() != mSnapshot.checks;
    dirty = dirty || snapshotTexts() != mSnapshot.texts || mNetworkTypeGroup->checkedId() != mSnapshot.networkType ||
            mProxyTypeConnectionComboBox->currentIndex() != mSnapshot.proxyType ||
            mMicrophoneComboBox->currentText() != mSnapshot.microphone ||
            mRingingComboBox->currentText() != mSnapshot.ringing ||
            mSpeakerComboBox->currentText() != mSnapshot.speaker ||
            mBuddyDoubleClickBehaviorGroup->checkedId() != mSnapshot.doubleClick;
    // This flag follows the field in both directions, so typing the old name again takes the
    // change back and apply does not send it.
    if (mDisplayNameLineEdit->text() != mSnapshot.displayName)
        dirty = mDisplayNameChanged = true;
    else
        mDisplayNameChanged = false;
    // Sets the flag but does not reset it; that happens when an apply passes.
    if (mVncPathLineEdit->text() != mSnapshot.vncFolder)
        dirty = mVncFolderChanged = true;
    // Compared with the preferences and not with the snapshot, because apply stores these fields
    // even when another step failed. The display name goes through the encoding and back first, so
    // that stored bytes that cannot be converted exactly do not look like an edit.
    const std::pair<QLineEdit*, std::string> profile[] = {
        {mAltRealmLineEdit, prefs.altUserAgentRealm()},
        {mAltDisplayNameLineEdit, local8(fromLocal8(prefs.altUserAgentDisplayName()))},
        {mAltProxyLineEdit, prefs.altUserAgentOutboundProxy()},
        {mAltSipUriLineEdit, prefs.altUserAgentUserUri()},
        {mAltAccountIdLineEdit, prefs.altUserAgentUserId()},
        {mAltPasswordLineEdit, prefs.altUserAgentPassword()},
    };
    // The texts are trimmed just as apply trims them, so a trailing space alone is not a change.
    for (const auto& [field, stored] : profile)
        if ((field == mAltDisplayNameLineEdit ? local8(field->text().trimmed()) : latin1(field->text().trimmed())) !=
            stored)
            dirty = true;
    mDirty = dirty;
    mApplyPushButton->setEnabled(dirty);
}

// ---- OK, Apply, Cancel ----------------------------------------------------------------------------------

void OptionsFormImpl::onSaveButton_Click()
{
    // A disabled Apply button means there is nothing to store, which counts as passed; the flag
    // may still be false from an earlier attempt.
    if (!mApplyPushButton->isEnabled())
        mApplyPassed = true;
    else
        apply();
    // After a failure the dialog stays open so that the input can be corrected.
    if (mApplyPassed)
        close();
}

void OptionsFormImpl::mApplyPushButton_clicked()
{
    apply();
}

void OptionsFormImpl::onCancelButton_Click()
{
    close();
}

void OptionsFormImpl::message(const QString& text)
{
    // The hook may be empty; the failure is then still recorded by the caller, just without a box.
    if (showMessage)
        showMessage(tr("Error Message"), text, false);
}

bool OptionsFormImpl::checkProxyFields()
{
    // User and password must come together, and need a server and port with them. Without a user,
    // server and port must be both filled or both empty. A server without a port is refused, and
    // four empty fields pass.
    const bool host = !mProxyHostLineEdit->text().isEmpty();
    const bool port = !mProxyPortLineEdit->text().isEmpty();
    const bool user = !mProxyUserNameLineEdit->text().isEmpty();
    const bool password = !mPassWordLineEdit->text().isEmpty();
    QString text;
    if (user != password)
        text = tr("Please input Use ID and Password both.");
    else if (user && password && (!host || !port))
        text = tr("Please input Server and Port both.");
    else if (!user && !password && host != port)
        text = tr("Please input Server and Port both.");
    if (text.isEmpty())
        return true;
    message(text);
    return false;
}

bool OptionsFormImpl::changePassword()
{
    // Disabled password fields, as when signed out, mean there is nothing to do, and that counts
    // as success.
    if (!mOldPasswordLineEdit->isEnabled() || !mNewPasswordLineEdit->isEnabled() ||
        !mReEnterNewPasswordLineEdit->isEnabled())
        return true;
    const QString old = mOldPasswordLineEdit->text().trimmed();
    const QString fresh = mNewPasswordLineEdit->text().trimmed();
    const QString again = mReEnterNewPasswordLineEdit->text().trimmed();
    const Velmar::IVelmarPreferences& prefs = *mSetup.preferences;
    QString text;
    QLineEdit* focus = mOldPasswordLineEdit;
    // The checks run from the old password to the new one, and the first that fails gives the
    // message and the field to focus. The old password is compared with the stored one here, so a
    // typing error does not reach the server.
    if (old.isEmpty())
        text = tr("Please enter your old password.");
    else if (Velmar::hasNonAsciiChars(old.toUtf8().constData()))
        text = tr("The OLD password you entered contains double bytes characters \n(eg. Chinese, Japanese, Korean, "
                  "etc.). Please try a different password.");
    else if (old.toStdString() != prefs.password())
        text = tr("Your old password did not match with our record.    \n\nPlease try again.");
    else
    {
        // From here on the old password is accepted, so errors lead the focus to the new one.
        focus = mNewPasswordLineEdit;
        if (fresh.isEmpty())
            text = tr("Please enter a new password.");
        else if (fresh.size() < 6)
            text = tr("The password needs to have minimum 6 characters.    \n\nPlease try again.");
        else if (again != fresh)
            text = tr("Your password entries must match.    \n\nPlease try again.");
        else if (Velmar::hasNonAsciiChars(fresh.toUtf8().constData()))
            text = tr("The NEW password you entered contains double bytes characters \n(eg. Chinese, Japanese, "
                      "Korean, etc.). Please try a different password.");
    }
    if (!text.isEmpty())
    {
        message(text);
        focus->setFocus();
        return false;
    }
    std::string cookie;
    // Without a core the code is 7, which has no case of its own and ends in the server error
    // message.
    const int code = mSetup.core ? mSetup.core->changePassword(latin1(fresh), cookie) : 7;
    switch (code)
    {
    case 0:
        // By now the password has been changed on the server, so a cookie that cannot be set gives
        // a message but not a failure. The core can be used without a test, since code 0 comes
        // only from it.
        if (!Velmar::setCookie(Velmar::makeWebUrl(mSetup.core->webDomain().c_str()), "VelmarId", cookie))
            message(tr("Failed to set identifying web cookie.\n\nPlease check your browser settings."));
        if (mSetup.setSignInPassword)
            mSetup.setSignInPassword(fresh);
        return true;
    case 1:
        message(tr("Failed to authenticate.\n\nPlease try again."));
        break;
    case 2:
        message(tr("Account is gone.\n\nPlease log back in."));
        break;
    case 4:
        message(tr("The format of the new password is inaccurate. \n\nPlease try again."));
        break;
    default:
        message(tr("Server error.\n\nPlease try again later."));
        break;
    }
    return false;
}

void OptionsFormImpl::apply()
{
    // A failed step does not end the method: mApplyPassed turns false and the later steps go on,
    // so part of the settings can be stored while the dialog stays open. Once false, it is not set
    // back within the same run.
    Preferences& prefs = *mSetup.preferences;
    IUserPreferences& user = prefs;
    IAppPreferences& app = prefs;
    Velmar::IVelmarPreferences& core = prefs;

    // 1, 2. Display name.
    mApplyPassed = true;
    if (mDisplayNameChanged && mDisplayNameLineEdit->isEnabled())
    {
        // Line breaks inside the name become spaces, as the name has to fit on one line; the ones
        // at the ends are removed by trimming.
        QString name = mDisplayNameLineEdit->text().trimmed();
        name.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
        if (name.isEmpty())
        {
            message(tr("You must choose a display name."));
            mApplyPassed = false;
        }
        else if (!mSetup.core || mSetup.core->setDisplayName(name.toUtf8().toStdString()) != 0)
        {
            message(tr("Set display name failed, please try later."));
            mApplyPassed = false;
        }
        else
        {
            // Kept at once, so that the name is not sent again if a later step fails and the full
            // snapshot is not taken. The untrimmed text is stored because updateApplyState
            // compares the raw field.
            mSnapshot.displayName = mDisplayNameLineEdit->text();
            mDisplayNameChanged = false;
        }
    }

    // 3. Sign-in settings.
    const bool remember = mRememberMeCheckBox->isChecked();
    if (mRememberMeCheckBox->isEnabled())
    {
        // Account and password are written back with their present values; what changes is whether
        // they are to be remembered.
        core.setAccountId(core.accountId(), remember);
        core.setPassword(core.password(), remember);
    }
    if (mSignMeInAutomaticallyCheckBox->isEnabled())
        user.setSignMeInAutomatically(mSignMeInAutomaticallyCheckBox->isChecked());
    if (mDisplay_TipOfTheDayCheckBox->isEnabled())
        user.setShowTip(mDisplay_TipOfTheDayCheckBox->isChecked());
    // With remembering off, the sign-in panel gets empty texts, so it does not go on showing the
    // account.
    if (mSetup.updateSignInPanel)
        mSetup.updateSignInPanel(remember, remember ? QString::fromStdString(core.accountId()) : QString(),
                                 remember ? QString::fromStdString(core.password()) : QString(),
                                 mSignMeInAutomaticallyCheckBox->isChecked());

    // 4. Connection type.
    if (mNetworkTypeButtonGroup->isEnabled() && mNetworkTypeGroup->checkedId() >= 0)
    {
        mLastConnectionType = mNetworkTypeGroup->checkedId();
        core.setNetworkType(mLastConnectionType);
        // The core is told only about a real change of type.
        if (mSetup.core && mSetup.core->networkStatus() != mLastConnectionType)
            mSetup.core->setNetworkStatus(mLastConnectionType);
    }

    // 5, 6. Proxy.
    if (!checkProxyFields())
        mApplyPassed = false;
    // The proxy is left alone after a bad proxy entry and also after a failed display name, since
    // both share the flag.
    if (mProxyTypeConnectionComboBox->isEnabled() && mApplyPassed)
    {
        // An empty field gives port 0, which loading treats as no port.
        const int port = mProxyPortLineEdit->text().toInt();
        // The member is passed and not the state of the box, which is unticked under type 0.
        prefs.setUserProxy(mProxyTypeConnectionComboBox->currentIndex(), latin1(mProxyHostLineEdit->text()), port,
                           mProxyAuthOn, latin1(mProxyUserNameLineEdit->text()), latin1(mPassWordLineEdit->text()));
        if (mSetup.core)
            mSetup.core->applyProxySettings(std::string(), std::string());
        if (mSetup.proxySettingsApplied)
            mSetup.proxySettingsApplied();
    }

    // 7. Flag words (a disabled box leaves its bit as loaded).
    const auto take = [](std::uint32_t& word, int n, QCheckBox* box) {
        if (box->isEnabled())
            setBit(word, n, box->isChecked());
    };
    // The words start as they were loaded, so flags without a box here are stored again unchanged.
    take(mAppFlags, 1, mAutoRunCheckBox);
    take(mAppFlags, 2, mStartMinimizedCheckBox);
    take(mUserFlags, 10, mStatusCheckBox1);
    take(mUserFlags, 11, mStatusCheckBox2);
    take(mUserFlags, 12, mHideOfflineBuddiesCheckBox);
    // The flag means hidden and the hook expects visible, hence the negation.
    if (mSetup.setOfflineBuddiesVisible)
        mSetup.setOfflineBuddiesVisible(!bit(mUserFlags, 12));
    take(mUserFlags, 13, mPersonalCheckBox3);
    // Stops at three, because the remaining entries of kPopupBits are -1.
    for (int i = 0; i < 3; ++i)
        take(mUserFlags, kPopupBits[i], mDisplayPopupCheckBoxes[i]);
    for (int i = 0; i < 6; ++i)
        take(mUserFlags, kSoundBits[i], mPlaySoundCheckBoxes[i]);
    take(mUserFlags, 2, mEventsCheckBox1);
    take(mUserFlags, 15, mSetCustomRingtoneCheckBox);

    // 8. Run at start-up: the desktop's autostart entry for this program.
    if (mAutoRunCheckBox->isEnabled() && !mAutoRunCheckBox->isHidden())
    {
        // Skipped when the box is hidden for a removable drive, so an existing entry is neither
        // written nor removed there.
        if (mAutoRunCheckBox->isChecked())
        {
            const QString program =
                mSetup.programPath.isEmpty() ? QCoreApplication::applicationFilePath() : mSetup.programPath;
            // Only logged, and the apply still passes. The next load shows the box unticked,
            // because it also asks for the entry itself.
            if (!autostart::enable(program))
                WarningLog(<< "The start-up entry could not be written");
        }
        else
            autostart::disable();
    }

    // 9. Idle minutes.
    if (mTimeoutSecLineEdit->isEnabled())
    {
        int minutes = mTimeoutSecLineEdit->text().toInt();
        // Empty or unreadable text converts to 0 and is raised to 1, and the field shows the
        // corrected value.
        if (minutes < 1)
        {
            mTimeoutSecLineEdit->setText(QStringLiteral("1"));
            minutes = 1;
        }
        // The hook wants milliseconds and the preferences want minutes: 5 becomes 300000. Even 999
        // minutes, 59940000 ms, fits into an int.
        if (mSetup.setAwayTimeoutMs)
            mSetup.setAwayTimeoutMs(minutes * 60000);
        user.setAwayIdleMinutes(minutes);
    }

    // 10. Password: only its own failure counts; success never undoes an
    // earlier failure of this apply.
    if (!mOldPasswordLineEdit->text().isEmpty() || !mNewPasswordLineEdit->text().isEmpty() ||
        !mReEnterNewPasswordLineEdit->text().isEmpty())
        if (!changePassword())
            mApplyPassed = false;

    // 11. Sound devices.
    if (mMicrophoneComboBox->isEnabled() && mSpeakerComboBox->isEnabled())
    {
        // An empty name stands for the system default and goes with mode 1; mode 0 goes with a
        // device name. Both boxes must be enabled, because the two names are handed on together.
        std::string input, output;
        if (mMicrophoneComboBox->currentIndex() == 0)
            user.setWavInDeviceMode(1);
        else
        {
            user.setWavInDeviceMode(0);
            input = local8(mMicrophoneComboBox->currentText());
        }
        if (mSpeakerComboBox->currentIndex() == 0)
            user.setWavOutDeviceMode(1);
        else
        {
            user.setWavOutDeviceMode(0);
            output = local8(mSpeakerComboBox->currentText());
        }
        core.setWaveInDeviceName(input);
        core.setWaveOutDeviceName(output);
        if (mSetup.audio)
            mSetup.audio->setSoundDevices(input, output);
    }

    // 12. Ringing device.
    if (mRingingComboBox->isEnabled())
    {
        const int index = mRingingComboBox->currentIndex();
        // This hook receives the box index, with 0 as the default, while the preferences get the
        // mode and the name.
        if (mSetup.setRingingDevice)
            mSetup.setRingingDevice(index);
        if (index == 0)
        {
            user.setRingOutDeviceMode(1);
            prefs.setWaveOutRingingDeviceName(std::string());
        }
        else
        {
            // The last entry is "All devices": with two devices the box has four entries, and
            // index 3 gives mode 2. Its caption is then stored as the name, which does no harm on
            // loading, since mode 2 is tested before the name.
            user.setRingOutDeviceMode(index == mRingingComboBox->count() - 1 ? 2 : 0);
            prefs.setWaveOutRingingDeviceName(local8(mRingingComboBox->currentText()));
        }
        if (mSetup.resetSoundPlayers)
            mSetup.resetSoundPlayers();
    }

    // 13. Ringtone (its warnings do not stop the apply).
    if (mRingTonePathLineEdit->isEnabled())
    {
        QString name = mRingTonePathLineEdit->text();
        if (!name.isEmpty())
        {
            // A file that fails a test is stored as an empty name, although its path stays in the
            // field. The size limit is applied to files ending in wav, in either case of letters;
            // mp3 files are not measured.
            const QFileInfo file(name);
            if (!file.isFile())
            {
                if (showMessage)
                    showMessage(tr("Error"), tr("This is not an audio file."), true);
                name.clear();
            }
            else if (file.suffix().toLower() == QLatin1String("wav") && file.size() > kMaxWaveBytes)
            {
                if (showMessage)
                    showMessage(tr("Error"), tr("Maximum WAVE file size cannot exceed %1MB").arg(11), true);
                name.clear();
            }
        }
        // An empty field ends here as well and clears the stored ringtone.
        user.setRingtoneFilename(local8(name));
    }

    // 14, 15, 16.
    app.setAppCtrlFlags(static_cast<int>(mAppFlags));
    // Written after the steps that change bits, so that each word is stored once and complete.
    user.setCtrlFlags(static_cast<int>(mUserFlags));
    if (mSetup.checkFullScreen)
        mSetup.checkFullScreen(bit(mUserFlags, 11));
    if (mBuddyDoubleClickBehaviorButtonGroup->isEnabled())
        user.setBuddyDoubleClickBehavior(mBuddyDoubleClickBehaviorGroup->checkedId());

    // 17. VNC folder.
    if (mVncFolderChanged)
    {
        // UTF-8, to match the way the constructor reads it.
        user.setVncAbsPath(mVncPathLineEdit->text().toUtf8().toStdString());
        if (mSetup.desktopSharingChanged)
            mSetup.desktopSharingChanged(app.vncExecutablesPresent());
    }

    // 18. A passed apply is the new starting point.
    if (mApplyPassed)
    {
        // Read back from the preferences, so that the next apply starts from what they now hold.
        // After a failure the old snapshot stays, which keeps Apply enabled for another try.
        mUserFlags = static_cast<std::uint32_t>(user.ctrlFlags());
        mAppFlags = static_cast<std::uint32_t>(app.appCtrlFlags());
        mVncFolderChanged = false;
        takeSnapshot();
    }

    // 19. SIP profile, always.
    prefs.setAltUserAgentRealm(latin1(mAltRealmLineEdit->text().trimmed()));
    prefs.setAltUserAgentDisplayName(local8(mAltDisplayNameLineEdit->text().trimmed()));
    prefs.setAltUserAgentOutboundProxy(latin1(mAltProxyLineEdit->text().trimmed()));
    prefs.setAltUserAgentUserUri(latin1(mAltSipUriLineEdit->text().trimmed()));
    prefs.setAltUserAgentUserId(latin1(mAltAccountIdLineEdit->text().trimmed()));
    prefs.setAltUserAgentPassword(latin1(mAltPasswordLineEdit->text().trimmed()));
    // Has to come after the SIP fields are stored: they are compared with the preferences, and an
    // earlier call would still find them different and leave Apply enabled.
    updateApplyState();
}
