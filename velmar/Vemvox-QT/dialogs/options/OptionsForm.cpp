/*
 * Builds the whole options window in code: the constructor creates each widget at fixed pixel
 * positions, stacks the nine pages, sets the initial enabled and checked states, then fills in the
 * texts. Creation and wording are kept apart, so languageChange() can run again on a live window
 * without touching what the user has entered or selected. It dereferences nearly all the widget
 * pointers and must therefore run only after they are created. The OK and Cancel signals are
 * connected here to virtual slots, which lets a subclass supply the behaviour without connecting
 * again.
 */
#include "velmar/Vemvox-QT/dialogs/options/OptionsForm.h"

#include "base/Log.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("OptionsForm", text);
}

// Creates one widget of type T, names it and places it in its parent's coordinates. The parent
// owns the result, so nothing here is deleted by hand. No layout manager is involved: the
// positions do not adapt to a resized window or a longer translation, and a new widget needs free
// space picked by hand. The object name lets findChild() and style sheets reach the widget.
template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

// Bold label, 22 pixels high. The font is copied, changed and set again because font() gives
// read-only access; family and size stay as inherited.
QLabel* heading(QWidget* parent, const char* name, int x, int y, int w = 360)
{
    auto* l = make<QLabel>(parent, name, x, y, w, 22);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

// Label for longer text that breaks at word boundaries and starts at the top left of its box. The
// height is fixed, so the caller has to leave room for the wrapped lines.
QLabel* wrapped(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* l = make<QLabel>(parent, name, x, y, w, h);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

// Line edit that shows masking characters instead of the typed text. The mask affects display
// only: text() still returns the real input. maxLength counts characters, and longer input is cut
// to it.
QLineEdit* secret(QWidget* parent, const char* name, int x, int y, int w, int maxLength)
{
    auto* e = make<QLineEdit>(parent, name, x, y, w, 24);
    e->setMaxLength(maxLength);
    e->setEchoMode(QLineEdit::Password);
    return e;
}

// Adds an empty page to the end of the stack, so a page's index is simply the order in which
// page() was called: general gets 0, VNC folder gets 8. The ids in the section comments below hold
// only while that order is kept. Leaving out the empty forwarding page, for instance, would move
// advanced from 6 to 5 and shift the two pages after it.
QWidget* page(QStackedWidget* stack, const char* name)
{
    auto* p = new QWidget(stack);
    p->setObjectName(QString::fromLatin1(name));
    stack->addWidget(p);
    return p;
}

} // namespace

// Runs in a fixed sequence: frame and buttons, the pages in index order, the texts, and last the
// connections. A null name falls back to "OptionsForm". The page list gets no rows here and is not
// connected to the stack, so filling it and switching pages is left to the class that builds on
// this one.
OptionsForm::OptionsForm(QWidget* parent, const char* name, Qt::WindowFlags flags) : QWidget(parent, flags)
{
    setObjectName(QString::fromLatin1(name ? name : "OptionsForm"));
    resize(560, 440);

    mListBox = make<QListWidget>(this, "mListBox", 10, 10, 140, 376);
    {
        QFont f = mListBox->font();
        f.setPointSize(12);
        mListBox->setFont(f);
    }
    mWidgetStack = make<QStackedWidget>(this, "mWidgetStack", 160, 10, 390, 376);
    line2_3_2 = make<QFrame>(this, "line2_3_2", 10, 394, 540, 4);
    line2_3_2->setFrameShape(QFrame::HLine);
    line2_3_2->setFrameShadow(QFrame::Sunken);
    mSaveButton = make<QPushButton>(this, "mSaveButton", 290, 404, 80, 28);
    mApplyPushButton = make<QPushButton>(this, "mApplyPushButton", 380, 404, 80, 28);
    // Apply starts disabled, and nothing in this class enables it or connects its click.
    mApplyPushButton->setEnabled(false);
    mCancelButton = make<QPushButton>(this, "mCancelButton", 470, 404, 80, 28);

    // ---- general (id 0)
    mGeneralWStackPage1 = page(mWidgetStack, "mGeneralWStackPage1");
    QWidget* g = mGeneralWStackPage1;
    mAutoRunTextLabel = heading(g, "mAutoRunTextLabel", 10, 6);
    mAutoRunCheckBox = make<QCheckBox>(g, "mAutoRunCheckBox", 20, 30, 360, 22);
    mStartMinimizedCheckBox = make<QCheckBox>(g, "mStartMinimizedCheckBox", 20, 54, 360, 22);
    mDisplay_TipOfTheDayCheckBox = make<QCheckBox>(g, "mDisplay_TipOfTheDayCheckBox", 20, 78, 360, 22);
    mStatusTextLabel = heading(g, "mStatusTextLabel", 10, 110);
    mStatusCheckBox1 = make<QCheckBox>(g, "mStatusCheckBox1", 20, 134, 250, 22);
    mTimeoutSecLineEdit = make<QLineEdit>(g, "mTimeoutSecLineEdit", 272, 133, 40, 24);
    // Three characters allow at most 999. The label placed after the field calls the unit minutes,
    // although the member's name says Sec.
    mTimeoutSecLineEdit->setMaxLength(3);
    mMinutesTextLabel = make<QLabel>(g, "mMinutesTextLabel", 316, 134, 60, 22);
    mStatusCheckBox2 = make<QCheckBox>(g, "mStatusCheckBox2", 20, 160, 360, 22);
    mStatusTextLabel_2 = heading(g, "mStatusTextLabel_2", 10, 192);
    // The contact list heading and its check box are both disabled, so the option is visible but
    // cannot be changed by the user.
    mStatusTextLabel_2->setEnabled(false);
    mHideOfflineBuddiesCheckBox = make<QCheckBox>(g, "mHideOfflineBuddiesCheckBox", 20, 216, 360, 22);
    mHideOfflineBuddiesCheckBox->setEnabled(false);
    mBuddyDoubleClickBehaviorButtonGroup = make<QGroupBox>(g, "mBuddyDoubleClickBehaviorButtonGroup", 10, 244, 370, 80);
    mBuddyDoubleClickBehaviorButtonGroup->setFlat(true);
    {
        // Child widgets inherit this bold font, not just the group's title; the loop below undoes
        // that for the two radio buttons.
        QFont f = mBuddyDoubleClickBehaviorButtonGroup->font();
        f.setBold(true);
        mBuddyDoubleClickBehaviorButtonGroup->setFont(f);
    }
    mMakeACallRadioButton = make<QRadioButton>(mBuddyDoubleClickBehaviorButtonGroup, "mMakeACallRadioButton", 10, 24, 340, 22);
    mSendTextMessageRadioButton =
        make<QRadioButton>(mBuddyDoubleClickBehaviorButtonGroup, "mSendTextMessageRadioButton", 10, 48, 340, 22);
    for (QRadioButton* r : {mMakeACallRadioButton, mSendTextMessageRadioButton})
    {
        // Setting the weight explicitly on the button itself takes precedence over the bold
        // inherited from the group box.
        QFont f = r->font();
        f.setBold(false);
        r->setFont(f);
    }
    // QButtonGroup is not a widget and draws nothing; it makes the buttons exclusive and gives
    // them ids. checkedId() then returns 0 for a call and 1 for a text message, so these numbers
    // must stay in step with any code that reads or stores the choice.
    mBuddyDoubleClickBehaviorGroup = new QButtonGroup(mBuddyDoubleClickBehaviorButtonGroup);
    mBuddyDoubleClickBehaviorGroup->addButton(mMakeACallRadioButton, 0);
    mBuddyDoubleClickBehaviorGroup->addButton(mSendTextMessageRadioButton, 1);
    // With one button checked from the start, the exclusive group never reports -1 for "none
    // checked" through user clicks.
    mMakeACallRadioButton->setChecked(true);

    // ---- personal (id 1)
    mPersonalWStackPage2 = page(mWidgetStack, "mPersonalWStackPage2");
    QWidget* p = mPersonalWStackPage2;
    mDisplayNameTextLabel = heading(p, "mDisplayNameTextLabel", 10, 6);
    mEnterNameTextLabel = wrapped(p, "mEnterNameTextLabel", 20, 30, 360, 36);
    mDisplayNameLineEdit = make<QLineEdit>(p, "mDisplayNameLineEdit", 20, 68, 330, 24);
    // Keep this limit equal to the "max. 40 char." that languageChange() writes into the label
    // above the field.
    mDisplayNameLineEdit->setMaxLength(40);
    mAutoRunTextLabel_2 = heading(p, "mAutoRunTextLabel_2", 10, 106);
    mRememberMeCheckBox = make<QCheckBox>(p, "mRememberMeCheckBox", 20, 130, 360, 22);
    mSignMeInAutomaticallyCheckBox = make<QCheckBox>(p, "mSignMeInAutomaticallyCheckBox", 20, 154, 360, 22);
    mPersonalCheckBox3 = make<QCheckBox>(p, "mPersonalCheckBox3", 20, 178, 360, 22);

    // ---- password (id 2)
    mPasswordWStackPage3 = page(mWidgetStack, "mPasswordWStackPage3");
    QWidget* pw = mPasswordWStackPage3;
    textLabel1O = heading(pw, "textLabel1O", 10, 6);
    textLabel2_2_2 = make<QLabel>(pw, "textLabel2_2_2", 20, 36, 170, 24);
    // The three password fields share the limit of 20 characters, so a new password that fits its
    // own field also fits the field that repeats it.
    mOldPasswordLineEdit = secret(pw, "mOldPasswordLineEdit", 195, 36, 175, 20);
    textLabel2_2_2_2 = make<QLabel>(pw, "textLabel2_2_2_2", 20, 70, 170, 24);
    mNewPasswordLineEdit = secret(pw, "mNewPasswordLineEdit", 195, 70, 175, 20);
    textLabel2_2_2_3 = make<QLabel>(pw, "textLabel2_2_2_3", 20, 104, 170, 24);
    mReEnterNewPasswordLineEdit = secret(pw, "mReEnterNewPasswordLineEdit", 195, 104, 175, 20);
    // Underlined to look like a link, but still a plain QLabel, which has no clicked signal.
    // Reacting to a click takes an event filter or another handler for its mouse events.
    mForgetPasswordTextLabel = make<QLabel>(pw, "mForgetPasswordTextLabel", 195, 136, 175, 22);
    {
        QFont f = mForgetPasswordTextLabel->font();
        f.setUnderline(true);
        mForgetPasswordTextLabel->setFont(f);
    }
    textLabel3_2_2 = wrapped(pw, "textLabel3_2_2", 20, 168, 350, 40);

    // ---- events (id 3)
    mEventsWStackPage4 = page(mWidgetStack, "mEventsWStackPage4");
    QWidget* e = mEventsWStackPage4;
    mEventTextLabel = heading(e, "mEventTextLabel", 10, 16, 170);
    mPlaySoundTextLabel = heading(e, "mPlaySoundTextLabel", 185, 4, 90);
    mDisplayPopupTextLabel = heading(e, "mDisplayPopupTextLabel", 280, 4, 95);
    // heading() makes labels 22 pixels high; these two column titles grow to 40 so that they can
    // wrap onto a second line. They start at y 4 and end at 44, just above the first row at 46.
    for (QLabel* l : {mPlaySoundTextLabel, mDisplayPopupTextLabel})
    {
        l->resize(l->width(), 40);
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
    }
    // Object names for the six rows. The names count from 1 while the arrays count from 0, so
    // mPlaySoundCheckBoxes[2] is called "mPlaySoundCheckBox3".
    static const char* const kEventLabels[6] = {"mEventTextLabel1", "mEventTextLabel2", "mEventTextLabel3",
                                                "mEventTextLabel4", "mEventTextLabel5", "mEventTextLabel6"};
    static const char* const kSoundBoxes[6] = {"mPlaySoundCheckBox1", "mPlaySoundCheckBox2", "mPlaySoundCheckBox3",
                                               "mPlaySoundCheckBox4", "mPlaySoundCheckBox5", "mPlaySoundCheckBox6"};
    static const char* const kPopupBoxes[6] = {"mDisplayPopupCheckBox1", "mDisplayPopupCheckBox2",
                                               "mDisplayPopupCheckBox3", "mDisplayPopupCheckBox4",
                                               "mDisplayPopupCheckBox5", "mDisplayPopupCheckBox6"};
    for (int i = 0; i < 6; ++i)
    {
        // Rows are 24 pixels apart: row 0 is at 46 and row 5 at 166, ending at 188. The check box
        // below the table sits at 196, so a seventh row would overlap it.
        const int y = 46 + i * 24;
        mEventTextLabels[i] = make<QLabel>(e, kEventLabels[i], 20, y, 170, 22);
        // The boxes carry no text and are only 20 pixels wide, placed near the middle of their
        // column title: 222 + 10 = 232, against a title centre of 230.
        mPlaySoundCheckBoxes[i] = make<QCheckBox>(e, kSoundBoxes[i], 222, y, 20, 22);
        mDisplayPopupCheckBoxes[i] = make<QCheckBox>(e, kPopupBoxes[i], 317, y, 20, 22);
        // Rows 3 to 5, which languageChange() labels "Message received", "Call-Me received" and
        // "Notify-Me set", offer a sound but no selectable pop-up.
        if (i >= 3)
            mDisplayPopupCheckBoxes[i]->setEnabled(false);
    }
    mEventsCheckBox1 = make<QCheckBox>(e, "mEventsCheckBox1", 20, 196, 360, 22);
    mRingToneTextLabel = heading(e, "mRingToneTextLabel", 10, 228);
    mSetCustomRingtoneCheckBox = make<QCheckBox>(e, "mSetCustomRingtoneCheckBox", 20, 252, 360, 22);
    mRingTonePathLineEdit = make<QLineEdit>(e, "mRingTonePathLineEdit", 20, 278, 270, 24);
    // The path field and the Browse button start disabled, matching the unchecked custom ringtone
    // box. No connection made here links the three, so whoever changes the check box must also
    // update these two.
    mRingTonePathLineEdit->setEnabled(false);
    mBrowserButton = make<QPushButton>(e, "mBrowserButton", 296, 276, 80, 28);
    mBrowserButton->setEnabled(false);

    // ---- sound devices (id 4)
    mSoundDevicesWStackPage5 = page(mWidgetStack, "mSoundDevicesWStackPage5");
    QWidget* s = mSoundDevicesWStackPage5;
    mSoundDevicesTextLabel = heading(s, "mSoundDevicesTextLabel", 10, 6);
    mAudioInTextLabel = make<QLabel>(s, "mAudioInTextLabel", 20, 36, 80, 24);
    mMicrophoneComboBox = make<QComboBox>(s, "mMicrophoneComboBox", 100, 36, 270, 24);
    mAudioOutTextLabel = make<QLabel>(s, "mAudioOutTextLabel", 20, 70, 80, 24);
    mAudioOutTextLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    mSpeakerComboBox = make<QComboBox>(s, "mSpeakerComboBox", 100, 70, 270, 24);
    mRingingTextLabel = make<QLabel>(s, "mRingingTextLabel", 20, 104, 80, 24);
    mRingingComboBox = make<QComboBox>(s, "mRingingComboBox", 100, 104, 270, 24);
    mDeviceNoteTextLabel = wrapped(s, "mDeviceNoteTextLabel", 20, 204, 350, 60);
    // An explicitly hidden child stays hidden when its page is shown, so the note appears only
    // after its own show() or setVisible(true). languageChange() gives it no text either; whoever
    // shows it has to supply the wording.
    mDeviceNoteTextLabel->hide();

    // ---- call forwarding (id 5): a layout without behaviour
    mForwardingWStackPage6 = page(mWidgetStack, "mForwardingWStackPage6");

    // ---- advanced (id 6)
    mAdvanceWStackPage7 = page(mWidgetStack, "mAdvanceWStackPage7");
    QWidget* a = mAdvanceWStackPage7;
    mProxySettingsTextLabel = heading(a, "mProxySettingsTextLabel", 10, 6);
    mProxyTypeConnectionComboBox = make<QComboBox>(a, "mProxyTypeConnectionComboBox", 20, 30, 250, 24);
    // Two empty items reserve indexes 0 and 1, because setItemText() in languageChange() changes
    // existing items only and would do nothing on an empty list. It also lets a language switch
    // rename the entries without losing the current selection. Adding them to an empty box selects
    // index 0.
    mProxyTypeConnectionComboBox->addItems({QString(), QString()});
    mProxyHostLabel = make<QLabel>(a, "mProxyHostLabel", 20, 62, 60, 24);
    mProxyHostLineEdit = make<QLineEdit>(a, "mProxyHostLineEdit", 80, 62, 170, 24);
    // Server, port and authentication start disabled, which fits the initially selected entry 0,
    // automatic detection. The sign-in fields further down are disabled too, as the authentication
    // box starts unchecked.
    mProxyHostLineEdit->setEnabled(false);
    mProxyPortLabel = make<QLabel>(a, "mProxyPortLabel", 260, 62, 40, 24);
    mProxyPortLineEdit = make<QLineEdit>(a, "mProxyPortLineEdit", 300, 62, 70, 24);
    // Five characters are enough for the highest port number, 65535, but the limit is on length,
    // not on value: 99999 fits as well.
    mProxyPortLineEdit->setMaxLength(5);
    mProxyPortLineEdit->setEnabled(false);
    mAuthPorxyCheckBox = make<QCheckBox>(a, "mAuthPorxyCheckBox", 20, 94, 350, 22);
    mAuthPorxyCheckBox->setEnabled(false);
    mProxyUserNameLabel = make<QLabel>(a, "mProxyUserNameLabel", 40, 120, 80, 24);
    mProxyUserNameLabel->setEnabled(false);
    mProxyUserNameLineEdit = make<QLineEdit>(a, "mProxyUserNameLineEdit", 120, 120, 180, 24);
    mProxyUserNameLineEdit->setEnabled(false);
    mProxyPassWordLabel = make<QLabel>(a, "mProxyPassWordLabel", 40, 150, 80, 24);
    mProxyPassWordLabel->setEnabled(false);
    // 32767 is QLineEdit's own default limit, so this field is masked like the account passwords
    // but not given their shorter length.
    mPassWordLineEdit = secret(a, "mPassWordLineEdit", 120, 150, 180, 32767);
    mPassWordLineEdit->setEnabled(false);
    mNetworkTypeButtonGroup = make<QGroupBox>(a, "mNetworkTypeButtonGroup", 10, 186, 370, 130);
    {
        QFont f = mNetworkTypeButtonGroup->font();
        f.setBold(true);
        mNetworkTypeButtonGroup->setFont(f);
    }
    mNetworkTypeGroup = new QButtonGroup(mNetworkTypeButtonGroup);
    // Holds the addresses of the four members, so the loop can create each button and store it in
    // its named member. The order in this array decides both the position on the page and the
    // button id.
    QRadioButton** radios[] = {&mNetworkType0RadioButton, &mNetworkType1RadioButton, &mNetworkType2RadioButton,
                               &mNetworkType3RadioButton};
    static const char* const kRadioNames[4] = {"mNetworkType0RadioButton", "mNetworkType1RadioButton",
                                               "mNetworkType2RadioButton", "mNetworkType3RadioButton"};
    for (int i = 0; i < 4; ++i)
    {
        *radios[i] = make<QRadioButton>(mNetworkTypeButtonGroup, kRadioNames[i], 12, 24 + i * 24, 340, 22);
        // Cancels the bold inherited from the group box, as on the general page.
        QFont f = (*radios[i])->font();
        f.setBold(false);
        (*radios[i])->setFont(f);
        // The loop index becomes the id, so 0 is the fastest connection and 3 is dial-up, matching
        // the texts set in languageChange().
        mNetworkTypeGroup->addButton(*radios[i], i);
    }
    mNetworkType0RadioButton->setChecked(true);

    // ---- SIP profile (id 7)
    mAltUASettingsStackPage8 = page(mWidgetStack, "mAltUASettingsStackPage8");
    QWidget* u = mAltUASettingsStackPage8;
    mProxySettingsTextLabel_2 = heading(u, "mProxySettingsTextLabel_2", 10, 6);
    // One line of the form, described by where to store its label and its field and what to name
    // them. The pointers refer to members of this object, so writing through them fills the public
    // members.
    struct Row
    {
        QLabel** label;
        const char* labelName;
        QLineEdit** field;
        const char* fieldName;
    } rows[] = {
        {&mAltAccountIdLabel, "mAltAccountIdLabel", &mAltAccountIdLineEdit, "mAltAccountIdLineEdit"},
        {&mAltPasswordLabel, "mAltPasswordLabel", &mAltPasswordLineEdit, "mAltPasswordLineEdit"},
        {&mAltDisplayNameLabel, "mAltDisplayNameLabel", &mAltDisplayNameLineEdit, "mAltDisplayNameLineEdit"},
        {&mAltRealmLabel, "mAltRealmLabel", &mAltRealmLineEdit, "mAltRealmLineEdit"},
        {&mAltSipUriLabel, "mAltSipUriLabel", &mAltSipUriLineEdit, "mAltSipUriLineEdit"},
        {&mAltProxyLabel, "mAltProxyLabel", &mAltProxyLineEdit, "mAltProxyLineEdit"},
    };
    // Each row is 32 pixels below the last: the first at 36, the sixth at 196.
    int y = 36;
    for (const Row& r : rows)
    {
        *r.label = make<QLabel>(u, r.labelName, 20, y, 100, 24);
        *r.field = make<QLineEdit>(u, r.fieldName, 125, y, 245, 24);
        y += 32;
    }
    // Set after the loop, which creates all six fields alike with visible text.
    mAltPasswordLineEdit->setEchoMode(QLineEdit::Password);

    // ---- VNC folder (id 8)
    mVncPathWStackPage9 = page(mWidgetStack, "mVncPathWStackPage9");
    mVncPathDescriptionTextLabel = make<QLabel>(mVncPathWStackPage9, "mVncPathDescriptionTextLabel", 10, 6, 360, 22);
    mVncPathLineEdit = make<QLineEdit>(mVncPathWStackPage9, "mVncPathLineEdit", 10, 32, 270, 24);
    mVncPathBrowsePushButton = make<QPushButton>(mVncPathWStackPage9, "mVncPathBrowsePushButton", 290, 30, 80, 28);

    // Must come after the last widget is created, since it uses their pointers. A virtual call
    // inside a constructor reaches this class's version, not an override, so a subclass that adds
    // its own texts has to set them in its own constructor.
    languageChange();
    // The slots are virtual, so a click on a finished subclass object runs the override;
    // connecting the same signals again there would run it twice.
    connect(mSaveButton, &QPushButton::clicked, this, &OptionsForm::onSaveButton_Click);
    connect(mCancelButton, &QPushButton::clicked, this, &OptionsForm::onCancelButton_Click);
}

// Sets the visible texts in the current language; called by the constructor and after each
// language change. It replaces wording only, leaving check marks, typed text and enabled states
// alone. A new widget with text needs its line here, or it stays blank.
void OptionsForm::languageChange()
{
    setWindowTitle(tr("Options"));
    mSaveButton->setText(tr("&OK"));
    mApplyPushButton->setText(tr("&Apply"));
    mCancelButton->setText(tr("&Cancel"));

    mAutoRunTextLabel->setText(tr("Startup Options"));
    // The %1 is left in the text, here and in the events page's window-to-front option. Each run
    // puts the placeholder back, so the code that inserts the program name must do so after every
    // call, not just once.
    mAutoRunCheckBox->setText(tr("Run %1 at Windows startup"));
    mStartMinimizedCheckBox->setText(tr("Start minimized"));
    mDisplay_TipOfTheDayCheckBox->setText(tr("Display \"Tip Of The Day\""));
    mStatusTextLabel->setText(tr("Status"));
    mStatusCheckBox1->setText(tr("Change status to Away after idle for"));
    mMinutesTextLabel->setText(tr("minutes"));
    mStatusCheckBox2->setText(tr("Change status to Busy when in full-screen mode"));
    mStatusTextLabel_2->setText(tr("Contact List"));
    mHideOfflineBuddiesCheckBox->setText(tr("Hide offline Contacts"));
    mBuddyDoubleClickBehaviorButtonGroup->setTitle(tr("Double-Click Behavior"));
    mMakeACallRadioButton->setText(tr("Make a call"));
    mSendTextMessageRadioButton->setText(tr("Send text message"));

    mDisplayNameTextLabel->setText(tr("Display Name"));
    mEnterNameTextLabel->setText(tr("Enter the name that your Friends will see (max. 40 char.):"));
    mAutoRunTextLabel_2->setText(tr("Sign In Settings"));
    mRememberMeCheckBox->setText(tr("Remember Me"));
    mSignMeInAutomaticallyCheckBox->setText(tr("Sign me in automatically"));
    mPersonalCheckBox3->setText(tr("Save Message History"));

    textLabel1O->setText(tr("Change my password"));
    textLabel2_2_2->setText(tr("Old Password: *"));
    textLabel2_2_2_2->setText(tr("New Password: *"));
    textLabel2_2_2_3->setText(tr("Re-enter New Password: *"));
    mForgetPasswordTextLabel->setText(tr("Forgot password? Click here."));
    textLabel3_2_2->setText(tr("Password must be at least 6 characters long, and is case-sensitive."));

    mEventTextLabel->setText(tr("Event"));
    mPlaySoundTextLabel->setText(tr("Play Sound"));
    mDisplayPopupTextLabel->setText(tr("Display Pop-Up"));
    // The order must follow the rows built in the constructor: index 2 names the row whose boxes
    // are mPlaySoundCheckBoxes[2] and mDisplayPopupCheckBoxes[2].
    const char* const events[6] = {"Contact is online", "Contact is offline", "Incoming call",
                                   "Message received",  "Call-Me received",   "Notify-Me set"};
    for (int i = 0; i < 6; ++i)
        mEventTextLabels[i]->setText(tr(events[i]));
    mEventsCheckBox1->setText(tr("Bring %1 window to front when someone calls me."));
    mRingToneTextLabel->setText(tr("Ring Tone"));
    mSetCustomRingtoneCheckBox->setText(tr("Set custom ringtone"));
    mBrowserButton->setText(tr("Browse"));

    mSoundDevicesTextLabel->setText(tr("Sound Devices"));
    mAudioInTextLabel->setText(tr("Audio In:"));
    mAudioOutTextLabel->setText(tr("Audio Out:"));
    mRingingTextLabel->setText(tr("Ringing:"));

    mProxySettingsTextLabel->setText(tr("Proxy Settings"));
    // Addresses the items by position, relying on the two placeholders added in the constructor.
    mProxyTypeConnectionComboBox->setItemText(0, tr("Automatic Proxy Detection"));
    mProxyTypeConnectionComboBox->setItemText(1, tr("HTTP Proxy Server"));
    mProxyHostLabel->setText(tr("Server:"));
    mProxyPortLabel->setText(tr("Port:"));
    mAuthPorxyCheckBox->setText(tr("Enable Proxy Authentication"));
    mProxyUserNameLabel->setText(tr("User ID:"));
    mProxyPassWordLabel->setText(tr("Password:"));
    mNetworkTypeButtonGroup->setTitle(tr(" Connection Type "));
    mNetworkType0RadioButton->setText(tr("Broadband ( over 1.5 Mbps )"));
    mNetworkType1RadioButton->setText(tr("Broadband ( 768~1.5 Mbps )"));
    mNetworkType2RadioButton->setText(tr("Broadband ( 128~768 Kbps )"));
    mNetworkType3RadioButton->setText(tr("Dialup"));

    mProxySettingsTextLabel_2->setText(tr("SIP Profile Configuration for PSTN Call"));
    mAltAccountIdLabel->setText(tr("Account ID:"));
    mAltPasswordLabel->setText(tr("Password:"));
    mAltDisplayNameLabel->setText(tr("Display Name:"));
    mAltRealmLabel->setText(tr("Realm:"));
    mAltSipUriLabel->setText(tr("SIP URI:"));
    mAltProxyLabel->setText(tr("Proxy:"));

    mVncPathDescriptionTextLabel->setText(tr("Assign VNC executable file path:"));
    mVncPathBrowsePushButton->setText(tr("Browse..."));
}

// Qt sends LanguageChange when a translator is installed or removed. The call is virtual, so after
// construction an override of languageChange() runs here. The event then goes on to QWidget for
// its normal handling.
void OptionsForm::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QWidget::changeEvent(event);
}

// Reached only when no override exists: the click is logged, nothing is saved and the window stays
// open.
void OptionsForm::onSaveButton_Click() { WarningLog(<< "OptionsForm::onSaveButton_Click(): Not implemented yet"); }
void OptionsForm::onCancelButton_Click() { WarningLog(<< "OptionsForm::onCancelButton_Click(): Not implemented yet"); }
