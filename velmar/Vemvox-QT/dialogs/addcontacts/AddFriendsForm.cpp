/*
 * Builds the fixed-size add-a-contact dialog: a header, a framed stack of fifteen pages and a row
 * of four buttons. The controls are placed by pixel coordinates through the small factory
 * functions at the top, so no layout adapts them to longer texts. The constructor creates the
 * widgets first, then has languageChange() fill in the texts, then connects signals and sets the
 * tab order. Pages are addressed by their position in the stack, which raisePage() takes and
 * announces to onAboutToShow() before switching. The slots in this code carry no page logic; they
 * write a line to the log.
 */
#include "velmar/Vemvox-QT/dialogs/addcontacts/AddFriendsForm.h"

#include "base/Log.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Creates a child whose object name repeats its member's name and whose position is relative to
// `parent`, not to the dialog. The Qt parent owns the widget and deletes it, so callers keep plain
// pointers. T needs a constructor that can be called with the parent alone.
template <typename T>
T* make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

// A wrapping label starts at the top of its rectangle, so its first line stays put however many
// lines the text takes; a single-line one is centred vertically. setAlignment() replaces both
// directions at once, hence the explicit AlignLeft.
QLabel* label(QWidget* parent, const char* name, int x, int y, int w, int h, bool wrap = false)
{
    auto* l = make<QLabel>(parent, name, x, y, w, h);
    l->setWordWrap(wrap);
    l->setAlignment(Qt::AlignLeft | (wrap ? Qt::AlignTop : Qt::AlignVCenter));
    return l;
}

// The index of a page is the number of pages added before it, so the order of the calls in the
// constructor defines the numbers raisePage() takes. Inserting a page in the middle shifts every
// later one. The first page added becomes the current one.
QWidget* page(QStackedWidget* stack, const char* name)
{
    auto* p = new QWidget(stack);
    p->setObjectName(QString::fromLatin1(name));
    stack->addWidget(p);
    return p;
}

// `slot` is the signature as text and goes straight after the class name: onAboutToShow(3) logs
// "AddFriendsForm::onAboutToShow(int): Not implemented yet", without the argument's value.
void notImplemented(const char* slot)
{
    WarningLog(<< "AddFriendsForm::" << slot << ": Not implemented yet");
}

} // namespace

AddFriendsForm::AddFriendsForm(QWidget* parent, const char* name, bool modal) : QDialog(parent)
{
    setObjectName(QString::fromLatin1(name ? name : "AddFriendsForm"));
    setModal(modal);
    // The coordinates below count on this size. The frame and the rightmost buttons both end at x
    // = 524 (8 + 516 and 440 + 84), which leaves a margin of 8 pixels, and the buttons end at y =
    // 366.
    setFixedSize(532, 376);

    mHeaderCaptionTextLabel = label(this, "mHeaderCaptionTextLabel", 16, 8, 500, 24);
    QFont captionFont = mHeaderCaptionTextLabel->font();
    captionFont.setPointSize(12);
    captionFont.setWeight(QFont::Bold);
    mHeaderCaptionTextLabel->setFont(captionFont);
    mHeaderDescriptionTextLabel = label(this, "mHeaderDescriptionTextLabel", 16, 34, 500, 20);

    frame21 = make<QFrame>(this, "frame21", 8, 60, 516, 270);
    frame21->setFrameShape(QFrame::StyledPanel);
    frame21->setFrameShadow(QFrame::Sunken);
    // One pixel in from the frame on each side, 514 of 516 and 268 of 270, so the stack does not
    // cover the frame's outermost pixel.
    mWidgetStack = make<QStackedWidget>(frame21, "mWidgetStack", 1, 1, 514, 268);

    // 0
    QWidget* p = mAddContactOpenPageWStackPage = page(mWidgetStack, "mAddContactOpenPageWStackPage");
    // `p` is reused for each page in turn, so the controls below a page() call belong to that page
    // and show and hide with it. Their coordinates start again at the page's top left corner.
    mPreLineEditTextLabel = label(p, "mPreLineEditTextLabel", 12, 8, 490, 20);
    mPrimaryAddContactLineEdit = make<QLineEdit>(p, "mPrimaryAddContactLineEdit", 12, 32, 340, 24);
    mEgStaticTextLabel = label(p, "mEgStaticTextLabel", 12, 62, 30, 18);
    mPreLineEditExampleSVNOTextLabel = label(p, "mPreLineEditExampleSVNOTextLabel", 44, 62, 300, 36, true);
    line1 = make<QFrame>(p, "line1", 12, 104, 490, 2);
    line1->setFrameShape(QFrame::HLine);
    line1->setFrameShadow(QFrame::Sunken);
    mOtherOptionsTextLabel = label(p, "mOtherOptionsTextLabel", 12, 112, 490, 20);
    mInvitationLinkDescriptionTextLabel = label(p, "mInvitationLinkDescriptionTextLabel", 24, 158, 478, 18);
    mImportListDescriptionTextLabel = label(p, "mImportListDescriptionTextLabel", 24, 210, 478, 18);

    // 1
    p = mEnterContactInfoWStackPage = page(mWidgetStack, "mEnterContactInfoWStackPage");
    mInputNonPresenceContactSubTextLabel_2 = label(p, "mInputNonPresenceContactSubTextLabel_2", 12, 8, 490, 20);
    mContactDisplayNameTextLabel_2 = label(p, "mContactDisplayNameTextLabel_2", 12, 42, 170, 20);
    mContactDisplayNameLineEdit = make<QLineEdit>(p, "mContactDisplayNameLineEdit", 186, 40, 260, 24);
    mContactDisplayNameExampleSVNOTextLabel = label(p, "mContactDisplayNameExampleSVNOTextLabel", 186, 66, 300, 18);
    mContactIdTextLabel_2 = label(p, "mContactIdTextLabel_2", 12, 100, 170, 20);
    mContactIdLineEdit = make<QLineEdit>(p, "mContactIdLineEdit", 186, 98, 260, 24);
    mContactIdExampleSVNOTextLabel = label(p, "mContactIdExampleSVNOTextLabel", 186, 124, 300, 18);
    mSearchBarMovieLabel = label(p, "mSearchBarMovieLabel", 186, 160, 180, 10);

    // 2
    p = mEditMailWStackPage = page(mWidgetStack, "mEditMailWStackPage");
    mEditMailAccountTextLabel = label(p, "mEditMailAccountTextLabel", 12, 8, 490, 40, true);
    mEditMailFixDescriptionTextLabel = label(p, "mEditMailFixDescriptionTextLabel", 12, 52, 490, 40, true);
    mLanguageTextLabel_2 = label(p, "mLanguageTextLabel_2", 12, 104, 300, 20);
    mSelectLanguageComboBox = make<QComboBox>(p, "mSelectLanguageComboBox", 12, 128, 260, 24);
    mCustomEmailPushBtn = make<QPushButton>(p, "mCustomEmailPushBtn", 12, 172, 200, 26);
    mCustomEmailPushBtn->setEnabled(false);

    // 3
    p = mCustomEmailWStackPage = page(mWidgetStack, "mCustomEmailWStackPage");
    mEmailTipTextLabel = label(p, "mEmailTipTextLabel", 12, 4, 490, 20);
    mFromTextLabel = label(p, "mFromTextLabel", 12, 30, 70, 20);
    mFromLineEdit = make<QLineEdit>(p, "mFromLineEdit", 84, 28, 418, 22);
    mSubjectTextLabel = label(p, "mSubjectTextLabel", 12, 56, 70, 20);
    mSubjectLineEdit = make<QLineEdit>(p, "mSubjectLineEdit", 84, 54, 418, 22);
    mFollowingMessageTextEdit = make<QTextEdit>(p, "mFollowingMessageTextEdit", 12, 82, 490, 180);
    mFollowingMessageTextEdit->setLineWrapMode(QTextEdit::WidgetWidth);
    // Tab leaves the editor for the next control instead of inserting a tab character, which keeps
    // the dialog usable from the keyboard.
    mFollowingMessageTextEdit->setTabChangesFocus(true);
    mFollowingMessageTextEdit->setAcceptRichText(false);

    // 4
    p = mPrintUrlWStackPage = page(mWidgetStack, "mPrintUrlWStackPage");
    textLabel_To_Invite_your = label(p, "textLabel_To_Invite_your", 12, 6, 490, 20);
    textLabel5 = label(p, "textLabel5", 12, 32, 490, 20);
    mIMInfoLineEdit = make<QLineEdit>(p, "mIMInfoLineEdit", 28, 56, 470, 24);
    // Read-only still allows selecting and copying, which the first step on this page asks the
    // user to do.
    mIMInfoLineEdit->setReadOnly(true);
    textLabel6 = label(p, "textLabel6", 12, 88, 490, 20);
    textLabel7 = label(p, "textLabel7", 12, 110, 490, 20);
    mUrlDescriptionPixmaplabel = label(p, "mUrlDescriptionPixmaplabel", 28, 140, 300, 64);
    // The picture is stretched to 300 x 64 whatever its own size, so one of other proportions
    // appears distorted.
    mUrlDescriptionPixmaplabel->setScaledContents(true);

    // 5
    p = mImportContactTypeWStackPage = page(mWidgetStack, "mImportContactTypeWStackPage");
    textLabel9 = label(p, "textLabel9", 12, 8, 490, 20);
    mContactFileCheckBox = make<QCheckBox>(p, "mContactFileCheckBox", 24, 36, 470, 22);
    mVCardCheckBox = make<QCheckBox>(p, "mVCardCheckBox", 24, 62, 470, 22);
    mDesktopContactsCheckBox = make<QCheckBox>(p, "mDesktopContactsCheckBox", 24, 88, 470, 22);
    mImportPhoneNumberComingSoonTextLabel = label(p, "mImportPhoneNumberComingSoonTextLabel", 24, 124, 470, 40, true);
    mSearchBarMovieLabel_2 = label(p, "mSearchBarMovieLabel_2", 24, 176, 180, 10);

    // 6
    p = mMsnLocationBrowseWStackPage = page(mWidgetStack, "mMsnLocationBrowseWStackPage");
    mMSNLocationMainDescriptionTextLabel = label(p, "mMSNLocationMainDescriptionTextLabel", 12, 6, 490, 20);
    mMessengerListTextLabel = label(p, "mMessengerListTextLabel", 28, 28, 470, 36, true);
    mMsnContactListLocationTextlabel = label(p, "mMsnContactListLocationTextlabel", 12, 72, 300, 20);
    mMsnContactListLocationLineEdit = make<QLineEdit>(p, "mMsnContactListLocationLineEdit", 12, 96, 390, 24);
    mMsnContactListBrowsePushBtn = make<QPushButton>(p, "mMsnContactListBrowsePushBtn", 410, 96, 92, 24);
    mMsnContactListDescriptionTextLabel = label(p, "mMsnContactListDescriptionTextLabel", 12, 128, 490, 40, true);

    // 7
    p = mVCardLocationWStackPage = page(mWidgetStack, "mVCardLocationWStackPage");
    mVCardDescriptionTextLabel = label(p, "mVCardDescriptionTextLabel", 12, 6, 490, 56, true);
    mVCardLocationTextLabel = label(p, "mVCardLocationTextLabel", 12, 70, 300, 20);
    mVCardLocationLineEdit = make<QLineEdit>(p, "mVCardLocationLineEdit", 12, 94, 390, 24);
    mVCardBrowsePushBtn = make<QPushButton>(p, "mVCardBrowsePushBtn", 410, 94, 92, 24);

    // 8
    p = mProgressImportContactsStackPage = page(mWidgetStack, "mProgressImportContactsStackPage");
    mSendEmailInvitationsTextLabel = label(p, "mSendEmailInvitationsTextLabel", 12, 60, 490, 20);
    // Centred in the 514 pixel page: (514 - 180) / 2 = 167. The progress pages 11 and 13 use the
    // same rectangle, so the label does not jump between them.
    mSendEmailInvitationsMovieLabel = label(p, "mSendEmailInvitationsMovieLabel", 167, 100, 180, 10);

    // 9
    p = mFoundContactsWStackPage = page(mWidgetStack, "mFoundContactsWStackPage");
    // languageChange() gives this label no text, so it stays empty until one is set, and whoever
    // sets it has to do so again after a language change.
    mFoundContactCountTextLabel = label(p, "mFoundContactCountTextLabel", 12, 20, 490, 22);
    textLabel15 = label(p, "textLabel15", 12, 60, 490, 20);
    textLabel16 = label(p, "textLabel16", 12, 84, 490, 20);
    mSelectContactsPushBtn = make<QPushButton>(p, "mSelectContactsPushBtn", 12, 118, 160, 26);

    // 10
    p = mSelectContactsToAddWStackPage = page(mWidgetStack, "mSelectContactsToAddWStackPage");
    mSelectAllCheckBox = make<QCheckBox>(p, "mSelectAllCheckBox", 12, 4, 200, 22);

    // 11
    p = mProgressAddContactsWStackPage = page(mWidgetStack, "mProgressAddContactsWStackPage");
    mAddingContactsTextLabel = label(p, "mAddingContactsTextLabel", 12, 60, 490, 20);
    mAddContactsMovieLabel = label(p, "mAddContactsMovieLabel", 167, 100, 180, 10);

    // 12
    p = mEmailInvitation2WStackPage = page(mWidgetStack, "mEmailInvitation2WStackPage");
    mUnregisteredContactsCountTextlabel = label(p, "mUnregisteredContactsCountTextlabel", 12, 8, 490, 20);
    mWeCanSendAnInvitationTextLabel = label(p, "mWeCanSendAnInvitationTextLabel", 12, 32, 490, 20);
    mSubjectLineTextLabel = label(p, "mSubjectLineTextLabel", 12, 62, 100, 20);
    mEmailSubjectLineEdit = make<QLineEdit>(p, "mEmailSubjectLineEdit", 114, 60, 388, 24);
    mEmailSubjectLineEdit->setFrame(true);
    textLabel19 = label(p, "textLabel19", 12, 100, 300, 20);
    mSelectLanguageComboBox2 = make<QComboBox>(p, "mSelectLanguageComboBox2", 12, 124, 260, 24);
    mSelectLanguageComboBox2->setFocusPolicy(Qt::StrongFocus);
    mSelectLanguageComboBox2->setMaxVisibleItems(20);
    // The insert policy and the duplicate check apply to text a user types into an editable combo
    // box. Items added by code are not checked, so whoever fills the list has to avoid duplicates.
    mSelectLanguageComboBox2->setInsertPolicy(QComboBox::InsertAtBottom);
    mSelectLanguageComboBox2->setDuplicatesEnabled(false);

    // 13
    p = mProgressSendEmailInvitationsWStackPage = page(mWidgetStack, "mProgressSendEmailInvitationsWStackPage");
    mSendingEmailInvitationsTextLabel = label(p, "mSendingEmailInvitationsTextLabel", 12, 60, 490, 20);
    mSendEmailsMovieLabel = label(p, "mSendEmailsMovieLabel", 167, 100, 180, 10);

    // 14
    p = mCompletedWStackPage = page(mWidgetStack, "mCompletedWStackPage");
    // As with mFoundContactCountTextLabel, the text is not among those languageChange() sets; the
    // height of 40 leaves room for a wrapped second line.
    mInvitationSentTextLabel = label(p, "mInvitationSentTextLabel", 12, 20, 490, 40, true);
    mFailedListStaticTextLabel = label(p, "mFailedListStaticTextLabel", 160, 70, 340, 20);
    textLabel22 = label(p, "textLabel22", 12, 110, 490, 20);

    // Buttons; Finish stands where Cancel does, the two never show together.
    mBackPushButton = make<QPushButton>(this, "mBackPushButton", 264, 340, 84, 26);
    mNextPushButton = make<QPushButton>(this, "mNextPushButton", 352, 340, 84, 26);
    mFinishPushButton = make<QPushButton>(this, "mFinishPushButton", 440, 340, 84, 26);
    // Created after Finish on the same rectangle, so it lies on top while both are visible.
    // Showing Finish therefore takes hiding Cancel as well, or the clicks go to Cancel.
    mCancelPushButton = make<QPushButton>(this, "mCancelPushButton", 440, 340, 84, 26);
    mNextPushButton->setDefault(true);

    // Has to come after the last widget is made: languageChange() uses the label and button
    // pointers without a null check.
    languageChange();

    connect(mBackPushButton, &QPushButton::clicked, this, &AddFriendsForm::mBackPushButton_clicked);
    connect(mNextPushButton, &QPushButton::clicked, this, &AddFriendsForm::mNextPushButton_clicked);
    connect(mFinishPushButton, &QPushButton::clicked, this, &AddFriendsForm::mFinishPushButton_clicked);
    connect(mCancelPushButton, &QPushButton::clicked, this, &AddFriendsForm::mCancelPushButton_clicked);
    connect(mCustomEmailPushBtn, &QPushButton::clicked, this, &AddFriendsForm::mCustomEmailPushBtn_clicked);
    // toggled() also fires when code changes the tick with setChecked(), not just on a click. This
    // box and the next share one slot, which receives only the new state, so its argument does not
    // tell which box changed.
    connect(mVCardCheckBox, &QCheckBox::toggled, this, &AddFriendsForm::onImportTypeCheckBoxToggled);
    connect(mDesktopContactsCheckBox, &QCheckBox::toggled, this, &AddFriendsForm::onImportTypeCheckBoxToggled);
    connect(mContactFileCheckBox, &QCheckBox::toggled, this, &AddFriendsForm::mContactFileCheckBox_toggled);
    // activated() fires when the user picks an entry, even the current one again, and not on
    // setCurrentIndex(), so code can preset a language without running the slot. qOverload<int>
    // selects the index signal where QComboBox also offers one with the text.
    connect(mSelectLanguageComboBox, qOverload<int>(&QComboBox::activated), this,
            &AddFriendsForm::mSelectLanguageComboBox_activated);
    connect(mSelectLanguageComboBox2, qOverload<int>(&QComboBox::activated), this,
            &AddFriendsForm::mSelectLanguageComboBox2_activated);
    connect(mSelectContactsPushBtn, &QPushButton::clicked, this, &AddFriendsForm::mSelectContactsPushBtn_clicked);
    // Setting this box from code runs the slot too. A handler that changes the box to mirror the
    // single entries has to block the signal, or it is entered again.
    connect(mSelectAllCheckBox, &QCheckBox::toggled, this, &AddFriendsForm::mSelectAllCheckBox_toggled);
    connect(mMsnContactListBrowsePushBtn, &QPushButton::clicked, this,
            &AddFriendsForm::mMsnContactListBrowsePushBtn_clicked);
    connect(mVCardBrowsePushBtn, &QPushButton::clicked, this, &AddFriendsForm::mVCardBrowsePushBtn_clicked);

    // Each call moves its second widget directly behind the first, so the pairs have to run in
    // this order to form one chain. Tab skips what is hidden: on page 0 it passes over the two
    // fields of page 1 and goes on to the buttons.
    setTabOrder(mPrimaryAddContactLineEdit, mContactDisplayNameLineEdit);
    setTabOrder(mContactDisplayNameLineEdit, mContactIdLineEdit);
    setTabOrder(mContactIdLineEdit, mBackPushButton);
    setTabOrder(mBackPushButton, mNextPushButton);
    setTabOrder(mNextPushButton, mFinishPushButton);
    setTabOrder(mFinishPushButton, mCancelPushButton);
}

AddFriendsForm::~AddFriendsForm() = default;

// Writes the dialog's fixed texts and can run again at any time after construction. Several of
// them are templates stored with their %1 and %2 markers, and each run puts the bare template
// back, so the code that fills the markers has to do it after every call.
void AddFriendsForm::languageChange()
{
    setWindowTitle(tr("Add a Friend"));
    mHeaderCaptionTextLabel->setText(tr("Add a Contact"));
    mHeaderDescriptionTextLabel->setText(tr("Enter email address, phone number or SIP URI."));
    mBackPushButton->setText(tr("< &Back"));
    // setText() replaces the button's shortcut with the one its ampersand letter gives, so
    // setShortcut() must follow it. The explicit key wins when a translation marks a different
    // letter.
    mBackPushButton->setShortcut(QKeySequence(tr("Alt+B")));
    mNextPushButton->setText(tr("&Next >"));
    mNextPushButton->setShortcut(QKeySequence(tr("Alt+N")));
    mFinishPushButton->setText(tr("&Finish"));
    mFinishPushButton->setShortcut(QKeySequence(tr("Alt+F")));
    mCancelPushButton->setText(tr("&Cancel"));
    mCancelPushButton->setShortcut(QKeySequence(tr("Alt+C")));

    mPreLineEditTextLabel->setText(tr("Enter the email address, phone number or SIP URI to add."));
    mEgStaticTextLabel->setText(tr("e.g."));
    // The br tag makes QLabel treat the whole text as rich text, so values put in place of %1 and
    // %2 are read as markup too.
    mPreLineEditExampleSVNOTextLabel->setText(tr("%1<br>%2"));
    mOtherOptionsTextLabel->setText(tr("<b>Other options</b>"));
    mInvitationLinkDescriptionTextLabel->setText(tr("Your friends can become your contact by clicking the link."));
    mImportListDescriptionTextLabel->setText(tr("Import from a contact list file or a vCard address book."));

    mInputNonPresenceContactSubTextLabel_2->setText(tr("Please type in the name of this phone book entry."));
    mContactDisplayNameTextLabel_2->setText(tr("Name:"));
    mContactDisplayNameExampleSVNOTextLabel->setText(tr("E.g. %1"));
    mContactIdTextLabel_2->setText(tr("Phone number / SIP URI:"));
    mContactIdExampleSVNOTextLabel->setText(tr("E.g. %1"));

    mEditMailAccountTextLabel->setText(tr("%1 has not signed up for %2 yet."));
    mEditMailFixDescriptionTextLabel->setText(tr("Click on \"Next\" to send him/her an invitation email to join %1."));
    mLanguageTextLabel_2->setText(tr("Send the invitation email in:"));
    mCustomEmailPushBtn->setText(tr("Customize the content"));

    mEmailTipTextLabel->setText(tr("Change the contents of your invitation email and click on \"Next\" to send it."));
    mFromTextLabel->setText(tr("From:"));
    mSubjectTextLabel->setText(tr("Subject:"));

    textLabel_To_Invite_your->setText(tr("Click on the URL to be added into your Contact List."));
    textLabel5->setText(tr("1.  <b>Copy</b> (Ctrl-c) the link below."));
    textLabel6->setText(tr("2. <b>Paste</b> (Ctrl-V) the URL."));
    textLabel7->setText(tr("3. Ask the person you want to invite to <b>click on the URL<b>."));

    textLabel9->setText(tr("<b>Import contacts from:</b>"));
    mContactFileCheckBox->setText(tr("%1 or MSN Messenger"));
    mVCardCheckBox->setText(tr("A vCard file (Thunderbird, Evolution, GNOME Contacts, KDE, web mail)"));
    mDesktopContactsCheckBox->setText(tr("The contacts folder of this desktop (KDE Contacts)"));
    mImportPhoneNumberComingSoonTextLabel->setText(
        tr("<font color=\"#ababab\"><b>Import phone numbers</b><br>\n             Coming soon</font></p>"));

    mMSNLocationMainDescriptionTextLabel->setText(
        tr("Specify contact list location of one of the following Instant Messengers:"));
    mMessengerListTextLabel->setText(tr("%1\nMSN Messenger"));
    mMsnContactListLocationTextlabel->setText(tr("Contact List Location:"));
    mMsnContactListBrowsePushBtn->setText(tr("Browse..."));
    mMsnContactListDescriptionTextLabel->setText(
        tr("To save a %1 or MSN contact list, go to the file menu and select Contacts -> Export Contacts."));

    mVCardDescriptionTextLabel->setText(
        tr("Save your contacts as a vCard file (.vcf) in Thunderbird, Evolution, GNOME Contacts, KDE Contacts or "
           "your web mail, then choose that file here."));
    mVCardLocationTextLabel->setText(tr("vCard File Location:"));
    mVCardBrowsePushBtn->setText(tr("Browse..."));

    mSendEmailInvitationsTextLabel->setText(tr("Reading the address book, please wait..."));
    textLabel15->setText(tr("To add all the contacts, click \"Next\"."));
    textLabel16->setText(tr("To manually select contacts to add, click \"Select contacts\"."));
    mSelectContactsPushBtn->setText(tr("Select contacts..."));
    mSelectAllCheckBox->setText(tr("All"));
    mAddingContactsTextLabel->setText(tr("Adding contacts into Contact List, please wait..."));
    mUnregisteredContactsCountTextlabel->setText(tr("%1 contacts are not registered with %2 yet."));
    mWeCanSendAnInvitationTextLabel->setText(tr("We can send an invitation email to help them sign up for %1"));
    mSubjectLineTextLabel->setText(tr("Subject line:"));
    textLabel19->setText(tr("Send the invitation email in:"));
    mSendingEmailInvitationsTextLabel->setText(tr("Sending invitation emails:"));
    mFailedListStaticTextLabel->setText(tr("are not added successfully."));
    textLabel22->setText(tr("Click \"Next\" to add another Contact."));
}

// The announcement comes first, so onAboutToShow() runs while the old page is still current and
// can prepare the new one unseen. It is called for any number passed; setCurrentIndex() then
// ignores an index without a page, such as 15.
void AddFriendsForm::raisePage(int page)
{
    onAboutToShow(page);
    mWidgetStack->setCurrentIndex(page);
}

void AddFriendsForm::mBackPushButton_clicked() { notImplemented("mBackPushButton_clicked()"); }
void AddFriendsForm::mNextPushButton_clicked() { notImplemented("mNextPushButton_clicked()"); }
void AddFriendsForm::mFinishPushButton_clicked() { notImplemented("mFinishPushButton_clicked()"); }
void AddFriendsForm::mCancelPushButton_clicked() { notImplemented("mCancelPushButton_clicked()"); }
void AddFriendsForm::mCustomEmailPushBtn_clicked() { notImplemented("mCustomEmailPushBtn_clicked()"); }
// Receives the index raisePage() is about to show, 0 to 14 for the pages above; the parameter is
// unnamed because its value is not used here.
void AddFriendsForm::onAboutToShow(int) { notImplemented("onAboutToShow(int)"); }
void AddFriendsForm::onImportTypeCheckBoxToggled(bool) { notImplemented("onImportTypeCheckBoxToggled(bool)"); }
void AddFriendsForm::mContactFileCheckBox_toggled(bool) { notImplemented("mContactFileCheckBox_toggled(bool)"); }
void AddFriendsForm::mSelectLanguageComboBox_activated(int)
{
    notImplemented("mSelectLanguageComboBox_activated(int)");
}
void AddFriendsForm::mSelectLanguageComboBox2_activated(int)
{
    notImplemented("mSelectLanguageComboBox2_activated(int)");
}
void AddFriendsForm::mSelectContactsPushBtn_clicked() { notImplemented("mSelectContactsPushBtn_clicked()"); }
void AddFriendsForm::mSelectAllCheckBox_toggled(bool) { notImplemented("mSelectAllCheckBox_toggled(bool)"); }
void AddFriendsForm::mMsnContactListBrowsePushBtn_clicked()
{
    notImplemented("mMsnContactListBrowsePushBtn_clicked()");
}
void AddFriendsForm::mVCardBrowsePushBtn_clicked() { notImplemented("mVCardBrowsePushBtn_clicked()"); }
