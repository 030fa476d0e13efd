#pragma once

// The add-contacts wizard: adds one contact by e-mail address, phone number or
// SIP URI, makes an invitation link, invites people who are not users by mail,
// and imports addresses from contact-list files and vCard address books, adding
// the registered ones as buddies and inviting the others. One modal dialog over
// fifteen pages; every move between pages goes through transition(). The long
// work runs in the action object's threads (AddFriendsFormImplAction), whose
// results arrive as events.

#include "velmar/Vemvox-QT/dialogs/addcontacts/AddFriendsForm.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class AddFriendsFormImplAction;
class QActiveLabel;
class QCheckBox;
class QLocaleUtil;
class QMovie;
class QPanel;
class QResourceManager;
class QSkinCtrlV2;

namespace Velmar {
class VelmarDoc;
}

// The check-box list of found contacts, with an "All" box it keeps in step.
class QContactListView : public QTreeWidget
{
    Q_OBJECT
public:
    class QContactCheckItem : public QTreeWidgetItem
    {
    public:
        static constexpr int kRtti = 1010;
        QContactCheckItem(QContactListView* view, const QString& address, const QString& name);
        int rtti() const { return type(); }
        bool isOn() const { return checkState(0) == Qt::Checked; }
        void setOn(bool on) { setCheckState(0, on ? Qt::Checked : Qt::Unchecked); }
    };

    explicit QContactListView(QWidget* parent = nullptr, const char* name = nullptr);

    void setSelectAllCheckBox(QCheckBox* box) { mAllBox = box; }
    // While off, ticking rows leaves the "All" box alone.
    void setAllCoupling(bool on) { mCoupled = on; }
    QContactCheckItem* item(int row) const;

private:
    void onItemChanged(QTreeWidgetItem* item, int column);

    QCheckBox* mAllBox = nullptr;
    bool mCoupled = false;
};

struct AddFriendsFormSetup
{
    Velmar::VelmarDoc* core = nullptr;
    QLocaleUtil* locale = nullptr;
    QString accountId;
    QString displayName;
    QString brandName;
    QString homePageUrl;
    QString emailExample;
    QString phoneNumberExample;
    QResourceManager* skin = nullptr;
    QResourceManager* appResources = nullptr;
    QString contactText;
    QString contactName;
    int startPage = 0;
    // The maker's web address (a setting); the tutorials lie under it.
    QString webBaseUrl;
    // Contacts an import added: ids, their SIP addresses, the new profile
    // version. The main window posts itself its buddies-added event with them.
    std::function<void(const std::vector<std::string>&, const std::vector<std::string>&, const std::string&)>
        buddiesAdded;
};

class AddFriendsFormImpl : public AddFriendsForm
{
    Q_OBJECT
public:
    // Events of the page flow.
    enum FlowEvent
    {
        EvNext = 0,
        EvShowInvitationLink = 2,
        EvEnterPhoneBookEntry = 3,
        EvImportOrSelect = 4,
        EvVCardLocation = 5,
        EvContactFileLocation = 6,
        EvInviteByEmail = 7,
        EvCustomEmail = 8,
        EvBackToContactFile = 9,
        EvBack = 10,
        EvWorkDone = 12
    };

    AddFriendsFormImpl(const AddFriendsFormSetup& setup, QWidget* parent = nullptr, const char* name = nullptr);
    ~AddFriendsFormImpl() override;

    int currentPage() const { return mCurrentPage; }
    AddFriendsFormImplAction* action() const { return mAction; }
    QContactListView* contactListView() const { return mSelectImportContentsListView; }
    QSkinCtrlV2* skinControl() const { return mSkinCtrl.get(); }
    QActiveLabel* failedListLink() const { return mFailedListLinkActiveLabel; }
    int directInvitationCount() const { return mDirectInvitationCount; }
    int emailInvitationCount() const { return mEmailInvitationCount; }
    const QStringList& addFailedList() const { return mAddFailedList; }
    const QStringList& emailFailedList() const { return mEmailFailedList; }
    QString selectedLanguage() const;
    // The message shown for a code (empty for codes that show none).
    static QString errorText(int code);
    // What shows an error; a QMessageBox by default (tests record instead).
    std::function<void(const QString&)> showMessage;
    // What asks "Close the form?"; the skinned message box by default. True to close.
    std::function<bool()> confirmCancel;
    // What picks a file (caption, filter, object name); an open-file dialog by default.
    std::function<QString(const QString&, const QString&, const QString&)> chooseFile;

    void transition(int event);
    void reset();
    void showError(int code, QWidget* focus = nullptr);

public slots:
    void mBackPushButton_clicked() override;
    void mNextPushButton_clicked() override;
    void mFinishPushButton_clicked() override;
    void mCancelPushButton_clicked() override;
    void mCustomEmailPushBtn_clicked() override;
    void mMsnContactListBrowsePushBtn_clicked() override;
    void mVCardBrowsePushBtn_clicked() override;
    void mSelectContactsPushBtn_clicked() override;
    void mContactFileCheckBox_toggled(bool on) override;
    void onImportTypeCheckBoxToggled(bool on) override;
    void mSelectLanguageComboBox_activated(int row) override;
    void mSelectLanguageComboBox2_activated(int row) override;
    void mSelectAllCheckBox_toggled(bool on) override;
    void onInvitationLinkClicked();
    void onImportContactClicked();
    void onMsnImportOnlineTutorialClicked();
    void onVCardImportOnlineTutorialClicked();
    void onLinkToFailedListClicked();
    void onAboutToShow(int page) override;

protected:
    bool event(QEvent* event) override;
    void customEvent(QEvent* event) override;
    void languageChange() override;
    // Closing by any way (Cancel, the frame's close button, Escape) stops the
    // workers first and waits for them to end their request.
    void done(int result) override;

private:
    int importSources() const;
    void setButtons(bool next, bool back, bool cancel, bool finish, int page);
    void setHeader(const QString& caption, const QString& description);
    void runMovie(QLabel* label);
    void clearMovie(QLabel* label);
    void renewSubject();
    void startAdding();
    void startImportAndShowProgress();
    void placeLinkLabels();
    QActiveLabel* makeLink(QWidget* parent, const char* member, void (AddFriendsFormImpl::*slot)());

    AddFriendsFormSetup mSetup;
    int mStartPage;
    int mCurrentPage = 0;
    int mPreviousPage = 0;
    AddFriendsFormImplAction* mAction = nullptr;
    QContactListView* mSelectImportContentsListView = nullptr;
    QActiveLabel* mInvitationLinkActiveLabel = nullptr;
    QActiveLabel* mContactListImportActiveLabel = nullptr;
    QActiveLabel* mMsnImportOnlineTutorialActiveLabel = nullptr;
    QActiveLabel* mVCardImportOnlineTutorialActiveLabel = nullptr;
    QActiveLabel* mFailedListLinkActiveLabel = nullptr;
    QPanel* mContentPanel = nullptr;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
    QResourceManager* mSkinResources;
    QMovie* mSearchBarMovie = nullptr;
    QString mInvitationUrl;
    QString mAccountId;
    QString mDisplayName;
    QString mBrandName;
    QString mHomePageUrl;
    QString mEmailExample;
    QString mPhoneNumberExample;
    QMap<int, QString> mLanguageCodes;
    int mDirectInvitationCount = 0;
    int mEmailInvitationCount = 0;
    QStringList mAddFailedList;
    QStringList mEmailFailedList;
    bool mClosing = false;
    // The own invitation mail of page 3 went to the mail program.
    bool mMailedThroughDesktop = false;
};
