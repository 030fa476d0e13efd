/*
 * Holds the wizard's widgets as public pointers and declares the hooks through which
 * AddFriendsFormImpl drives them. The derived class reads and fills the widgets directly, so the
 * members here are the state that both classes share. Its slots react to the buttons and boxes,
 * choose a page number, and hand it to raisePage, which calls onAboutToShow so that the page is
 * prepared before it appears.
 */
#pragma once

// The add-contacts wizard's form: a fixed 532 x 376 modal dialog with a
// header of two labels, a stack of fifteen pages and the Back, Next, Finish
// and Cancel buttons. Its slots only say that they are not implemented; the
// wizard (AddFriendsFormImpl) overrides them.

#include <QDialog>

// The members are only pointers, so forward declarations are enough here. A source file that uses
// a widget has to include its Qt header itself, as the wizard's does.
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTextEdit;

// The slots and languageChange are virtual so that a call through the form reaches the wizard's
// version once the object is fully built.
class AddFriendsForm : public QDialog
{
    Q_OBJECT
public:
    explicit AddFriendsForm(QWidget* parent = nullptr, const char* name = nullptr, bool modal = true);
    ~AddFriendsForm() override;

    // Page numbers of the stack.
    enum Page
    {
        // The values are fixed because AddFriendsFormImpl also writes them as plain numbers in its
        // flow table and in its Back slot. The order counts too: Cancel asks its question from
        // MsnLocationBrowsePage (6) upwards.
        AddContactOpenPage = 0,
        EnterContactInfoPage = 1,
        EditMailPage = 2,
        CustomEmailPage = 3,
        PrintUrlPage = 4,
        ImportContactTypePage = 5,
        MsnLocationBrowsePage = 6,
        VCardLocationPage = 7,
        ProgressImportContactsPage = 8,
        FoundContactsPage = 9,
        SelectContactsToAddPage = 10,
        ProgressAddContactsPage = 11,
        EmailInvitation2Page = 12,
        ProgressSendEmailInvitationsPage = 13,
        CompletedPage = 14
    };

    QLabel* mHeaderCaptionTextLabel;
    QLabel* mHeaderDescriptionTextLabel;
    QFrame* frame21;
    QStackedWidget* mWidgetStack;
    QPushButton* mBackPushButton;
    // Next is also live on the completed page, where it starts a new round.
    QPushButton* mNextPushButton;
    // Finish and Cancel replace each other: setButtons shows one of them and hides the other,
    // depending on the page.
    QPushButton* mFinishPushButton;
    QPushButton* mCancelPushButton;

    // 0: add a contact
    QWidget* mAddContactOpenPageWStackPage;
    QLabel* mPreLineEditTextLabel;
    // The contact typed here is read again by pages 2, 3 and 14, so it must stay unchanged until
    // the round ends.
    QLineEdit* mPrimaryAddContactLineEdit;
    QLabel* mEgStaticTextLabel;
    QLabel* mPreLineEditExampleSVNOTextLabel;
    QFrame* line1;
    QLabel* mOtherOptionsTextLabel;
    QLabel* mInvitationLinkDescriptionTextLabel;
    QLabel* mImportListDescriptionTextLabel;
    // 1: a phone-book entry
    QWidget* mEnterContactInfoWStackPage;
    QLabel* mInputNonPresenceContactSubTextLabel_2;
    QLabel* mContactDisplayNameTextLabel_2;
    QLineEdit* mContactDisplayNameLineEdit;
    QLabel* mContactDisplayNameExampleSVNOTextLabel;
    QLabel* mContactIdTextLabel_2;
    QLineEdit* mContactIdLineEdit;
    QLabel* mContactIdExampleSVNOTextLabel;
    QLabel* mSearchBarMovieLabel;
    // 2: invitation mail
    QWidget* mEditMailWStackPage;
    QLabel* mEditMailAccountTextLabel;
    QLabel* mEditMailFixDescriptionTextLabel;
    QLabel* mLanguageTextLabel_2;
    // Its row number is the key to the language code. mSelectLanguageComboBox2 on page 12 has the
    // same rows and is kept on the same one.
    QComboBox* mSelectLanguageComboBox;
    QPushButton* mCustomEmailPushBtn;
    // 3: own invitation mail
    QWidget* mCustomEmailWStackPage;
    QLabel* mEmailTipTextLabel;
    QLabel* mFromTextLabel;
    QLineEdit* mFromLineEdit;
    QLabel* mSubjectTextLabel;
    QLineEdit* mSubjectLineEdit;
    // If an invitation link was created, Next on this page insists that the text still contains
    // it.
    QTextEdit* mFollowingMessageTextEdit;
    // 4: invitation link
    QWidget* mPrintUrlWStackPage;
    QLabel* textLabel_To_Invite_your;
    QLabel* textLabel5;
    QLabel* textLabel6;
    QLabel* textLabel7;
    QLineEdit* mIMInfoLineEdit;
    QLabel* mUrlDescriptionPixmaplabel;
    // 5: import sources
    QWidget* mImportContactTypeWStackPage;
    QLabel* textLabel9;
    // The three boxes can be ticked together. The wizard turns them into a bit mask and visits
    // pages 6 and 7 only as they require.
    QCheckBox* mContactFileCheckBox;
    QCheckBox* mVCardCheckBox;
    QCheckBox* mDesktopContactsCheckBox;
    QLabel* mImportPhoneNumberComingSoonTextLabel;
    QLabel* mSearchBarMovieLabel_2;
    // 6: contact-list file
    QWidget* mMsnLocationBrowseWStackPage;
    QLabel* mMSNLocationMainDescriptionTextLabel;
    QLabel* mMessengerListTextLabel;
    QLabel* mMsnContactListLocationTextlabel;
    QLineEdit* mMsnContactListLocationLineEdit;
    QPushButton* mMsnContactListBrowsePushBtn;
    QLabel* mMsnContactListDescriptionTextLabel;
    // 7: vCard file
    QWidget* mVCardLocationWStackPage;
    QLabel* mVCardDescriptionTextLabel;
    QLabel* mVCardLocationTextLabel;
    QLineEdit* mVCardLocationLineEdit;
    QPushButton* mVCardBrowsePushBtn;
    // 8: reading
    QWidget* mProgressImportContactsStackPage;
    QLabel* mSendEmailInvitationsTextLabel;
    QLabel* mSendEmailInvitationsMovieLabel;
    // 9: found
    QWidget* mFoundContactsWStackPage;
    QLabel* mFoundContactCountTextLabel;
    QLabel* textLabel15;
    QLabel* textLabel16;
    QPushButton* mSelectContactsPushBtn;
    // 10: choose
    QWidget* mSelectContactsToAddWStackPage;
    // Ticks or clears all rows of the contact list, which the wizard itself adds to this page.
    QCheckBox* mSelectAllCheckBox;
    // 11: adding
    QWidget* mProgressAddContactsWStackPage;
    QLabel* mAddingContactsTextLabel;
    QLabel* mAddContactsMovieLabel;
    // 12: invitation mails
    QWidget* mEmailInvitation2WStackPage;
    QLabel* mUnregisteredContactsCountTextlabel;
    QLabel* mWeCanSendAnInvitationTextLabel;
    QLabel* mSubjectLineTextLabel;
    QLineEdit* mEmailSubjectLineEdit;
    QLabel* textLabel19;
    QComboBox* mSelectLanguageComboBox2;
    // 13: sending
    QWidget* mProgressSendEmailInvitationsWStackPage;
    QLabel* mSendingEmailInvitationsTextLabel;
    QLabel* mSendEmailsMovieLabel;
    // 14: done
    QWidget* mCompletedWStackPage;
    QLabel* mInvitationSentTextLabel;
    QLabel* mFailedListStaticTextLabel;
    QLabel* textLabel22;

public slots:
    virtual void mBackPushButton_clicked();
    virtual void mNextPushButton_clicked();
    virtual void mFinishPushButton_clicked();
    virtual void mCancelPushButton_clicked();
    virtual void mCustomEmailPushBtn_clicked();
    // Takes a Page value. The wizard sets its current and previous page before raisePage, since
    // the completed page picks its text by the page it came from.
    virtual void onAboutToShow(int page);
    virtual void onImportTypeCheckBoxToggled(bool on);
    virtual void mContactFileCheckBox_toggled(bool on);
    // The argument is the row chosen by the user; the matching slot for the second box takes the
    // same row numbers.
    virtual void mSelectLanguageComboBox_activated(int row);
    virtual void mSelectLanguageComboBox2_activated(int row);
    virtual void mSelectContactsPushBtn_clicked();
    virtual void mSelectAllCheckBox_toggled(bool on);
    virtual void mMsnContactListBrowsePushBtn_clicked();
    virtual void mVCardBrowsePushBtn_clicked();

protected:
    virtual void languageChange();
    // Raises a page of the stack and tells onAboutToShow first, as the old
    // widget stack's aboutToShow did.
    void raisePage(int page);
};
