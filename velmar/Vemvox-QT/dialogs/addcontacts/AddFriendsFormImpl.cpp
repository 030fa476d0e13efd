/*
 * Drives the wizard as a state machine: a button or a finished worker becomes an event, flowTable
 * names the next page for it, and transition raises that page after onAboutToShow has set its
 * header, buttons and texts. Checking, inviting, reading address books and mailing are left to
 * mAction, whose results come back through customEvent. Imported contacts live in two maps of
 * mAction; the check-box list is filled from them and writes its ticks back under mAction's mutex.
 * Closing goes through done, which waits for the workers before the dialog ends.
 */
#include "velmar/Vemvox-QT/dialogs/addcontacts/AddFriendsFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/dialogs/MessageFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/addcontacts/AddFriendsFormImplAction.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/SkinMovieLabel.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMovie>
#include <QMutexLocker>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTextEdit>
#include <QThread>
#include <QTranslator>

#include <map>
#include <utility>

#define VX_SUBSYSTEM ::vx::Log::GUI

using Action = AddFriendsFormImplAction;

// ---- the check-box list -----------------------------------------------------------------------------

QContactListView::QContactCheckItem::QContactCheckItem(QContactListView* view, const QString& address,
                                                       const QString& name)
    : QTreeWidgetItem(view, kRtti)
{
    // Names from files are shown as they are, never read as markup.
    setText(0, address);
    setText(1, name);
    // The item is already in the view here, because its base constructor was given the view. Each
    // change below can therefore raise itemChanged and reach onItemChanged.
    setFlags(flags() | Qt::ItemIsUserCheckable);
    // Setting a state is also what makes the box appear: Qt draws none for an item that has no
    // check state.
    setCheckState(0, Qt::Unchecked);
}

QContactListView::QContactListView(QWidget* parent, const char* name) : QTreeWidget(parent)
{
    // A null name falls back to the class name, as fromLatin1 needs something to name the object
    // by.
    setObjectName(QString::fromLatin1(name ? name : "QContactListView"));
    setColumnCount(2);
    setHeaderLabels({tr("Email Address"), tr("Display Name")});
    // Both columns fit their contents, then the last one takes the width that is left over.
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    header()->setStretchLastSection(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setRootIsDecorated(false);
    setFrameStyle(QFrame::StyledPanel | QFrame::Plain);
    setLineWidth(1);
    // All rows hold a single line in the same font, so the view may measure one row and use its
    // height for the rest.
    setUniformRowHeights(true);
    connect(this, &QTreeWidget::itemChanged, this, &QContactListView::onItemChanged);
}

// Gives null when the row is out of range or holds another kind of item, so callers test the
// result before using it.
QContactListView::QContactCheckItem* QContactListView::item(int row) const
{
    return dynamic_cast<QContactCheckItem*>(topLevelItem(row));
}

// Carries the rows' state over to the select-all box, but only when all rows agree. With rows on,
// off, on the box is left alone; once the middle row is ticked too, the box is set to on.
void QContactListView::onItemChanged(QTreeWidgetItem* changed, int column)
{
    auto* check = dynamic_cast<QContactCheckItem*>(changed);
    // Column 0 carries the check box, so a change of the display name in column 1 is ignored.
    // mCoupled is switched off while the wizard ticks many rows at once.
    if (column != 0 || !check || !mCoupled || !mAllBox)
        return;
    const bool on = check->isOn();
    // The first row that differs from the changed one ends the method, with the box as it was.
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (QContactCheckItem* other = item(i); other && other->isOn() != on)
            return;
    mAllBox->setChecked(on);
}

// ---- the page flow ------------------------------------------------------------------------------------

namespace {

// (page, event) -> next page. Pairs not listed leave the page as it is.
const std::map<std::pair<int, int>, int>& flowTable()
{
    using F = AddFriendsFormImpl;
    // Built once, on the first call. The plain numbers are the values of AddFriendsForm::Page.
    // From page 5, for example, EvNext leads to 8, but EvContactFileLocation leads to 6. The
    // progress pages 8, 11 and 13 have no EvNext: they are left by a result or by EvBack. Back
    // from page 12 goes to 9, past the progress page 11.
    static const std::map<std::pair<int, int>, int> table = {
        {{0, F::EvNext}, 14}, {{0, F::EvShowInvitationLink}, 4}, {{0, F::EvEnterPhoneBookEntry}, 1},
        {{0, F::EvImportOrSelect}, 5}, {{0, F::EvInviteByEmail}, 2},
        {{1, F::EvNext}, 14}, {{1, F::EvBack}, 0},
        {{2, F::EvNext}, 14}, {{2, F::EvCustomEmail}, 3}, {{2, F::EvBack}, 0},
        {{3, F::EvNext}, 14}, {{3, F::EvBack}, 2},
        {{4, F::EvNext}, 0}, {{4, F::EvCustomEmail}, 0}, {{4, F::EvBack}, 0},
        {{5, F::EvNext}, 8}, {{5, F::EvVCardLocation}, 7}, {{5, F::EvContactFileLocation}, 6}, {{5, F::EvBack}, 0},
        {{6, F::EvNext}, 8}, {{6, F::EvVCardLocation}, 7}, {{6, F::EvBack}, 5},
        {{7, F::EvNext}, 8}, {{7, F::EvBackToContactFile}, 6}, {{7, F::EvBack}, 5},
        {{8, F::EvWorkDone}, 9}, {{8, F::EvBack}, 5},
        {{9, F::EvNext}, 11}, {{9, F::EvImportOrSelect}, 10}, {{9, F::EvBack}, 5},
        {{10, F::EvNext}, 11}, {{10, F::EvBack}, 9},
        {{11, F::EvInviteByEmail}, 12}, {{11, F::EvWorkDone}, 14}, {{11, F::EvBack}, 9},
        {{12, F::EvNext}, 13}, {{12, F::EvBack}, 9},
        {{13, F::EvWorkDone}, 14}, {{13, F::EvBack}, 12},
        {{14, F::EvNext}, 0},
    };
    return table;
}

QString trImpl(const char* text)
{
    // The English text is the lookup key together with this context, so changing a literal by even
    // one letter loses its translation until the translation files follow.
    return QCoreApplication::translate("AddFriendsFormImpl", text);
}

} // namespace

// Turns a result code of mAction into the text for the user. A code with no case gives an empty
// string, which showError takes as nothing to show, so a new code needs its own case here to be
// seen.
QString AddFriendsFormImpl::errorText(int code)
{
    switch (code)
    {
    case 1: return trImpl("You must enter an email address.");
    case 2: return trImpl("You must enter an contact.");
    case 3: return trImpl("The email address you entered is not valid. Please try again.");
    case 4: return trImpl("The contact you entered is not valid. Please try again.");
    case 5:
        return trImpl("We are sorry, we cannot use an email address that contains double bytes characters (eg. "
                      "Chinese, Japanese, Korean, etc.). Please try a different email address.");
    case 6: return trImpl("Invalid phone number/SIP URI format (double bytes characters are not supported).");
    case 7: return trImpl("You cannot add yourself into your own Contact List.");
    case 8: return trImpl("The specified file is not a valid MSN contact list.");
    case 9: return trImpl("The specified file is not a valid contact list.");
    case 10: return trImpl("Please specify the location of the MSN Contact list.");
    case 11: return trImpl("You have already sent an invitation to this email account.");
    case 12: return trImpl("This email address is already in your Contact List.");
    case 13: return trImpl("This contact is already in your Phone Book.");
    case 14: return trImpl("Contact email format error.");
    case 15: return trImpl("Please select at least one import source");
    case 16: return trImpl("Imported an empty contact list, please try again.");
    case 18: return trImpl("Please select at least one contact to continue.");
    case 19: return trImpl("The invitation email must contain an invitation URL.");
    case 20: return trImpl("Please input a correct phone number.");
    case 22:
        return trImpl("Cannot read the address books. Please check that the vCard file and the contacts folder "
                      "can be read.");
    case 23: return trImpl("Unable to send invitation email, please try again later.");
    // Three different codes share one text on purpose of this switch: the user is told the same
    // for each.
    case 25:
    case 27:
    case 29: return trImpl("We are sorry, the server is not available at this moment, please try again later.");
    case 26: return trImpl("Unable to add the contact, please try again later");
    case 28: return trImpl("This account is no longer available. Please sign up for a new account.");
    case 30: return trImpl("Internal error, please try again later.");
    // These last codes are taken by name from AddFriendsFormImplAction, so their values may change
    // there without a change here.
    case Action::AllAlreadyBuddies: return trImpl("These contacts are already in your Contact List.");
    case Action::NoVCardLocation: return trImpl("Please specify the location of the vCard file.");
    case Action::VCardUnreadable: return trImpl("The specified file is not a vCard file.");
    case Action::MailProgramMissing:
        return trImpl("No mail program could be opened. Please set up a mail program for this desktop.");
    default: return QString();
    }
}

// The order of the steps matters: mAction, the list and the links must exist before the texts are
// set, the fonts must be final before labels are measured, and the first page is raised last
// because onAboutToShow uses all of them.
AddFriendsFormImpl::AddFriendsFormImpl(const AddFriendsFormSetup& setup, QWidget* parent, const char* name)
    : AddFriendsForm(parent, name, true), mSetup(setup), mStartPage(setup.startPage), mSkinResources(setup.skin),
      mAccountId(setup.accountId), mDisplayName(setup.displayName), mBrandName(setup.brandName),
      mHomePageUrl(setup.homePageUrl), mEmailExample(setup.emailExample),
      mPhoneNumberExample(setup.phoneNumberExample)
{
    // Closing the dialog does not delete it, so the object stays valid for its owner after the
    // dialog has ended.
    setAttribute(Qt::WA_DeleteOnClose, false);
    mAction = new AddFriendsFormImplAction(setup.core, this, mAccountId, mDisplayName, setup.locale, this);
    mSelectImportContentsListView =
        new QContactListView(mSelectContactsToAddWStackPage, "AddFriendsFormImpl::mSelectImportContentsListView");
    mSelectImportContentsListView->setGeometry(12, 30, 490, 232);
    // Without the box the list has nothing to report to, and onItemChanged returns at once.
    mSelectImportContentsListView->setSelectAllCheckBox(mSelectAllCheckBox);

    // Filled in by availableLanguages with the code of the language to preselect.
    QString current;
    const auto languages = AddFriendsFormImplAction::availableLanguages(setup.locale, &current);
    for (const auto& [text, code] : languages)
    {
        // count() is read before the item is added, so it equals the row the item will get: 0 for
        // the first language, 1 for the second. selectedLanguage looks the code up by that row.
        mLanguageCodes.insert(mSelectLanguageComboBox->count(), code);
        // Both boxes get the same texts in the same order. The slots that keep them in step pass
        // bare row numbers and rely on this.
        mSelectLanguageComboBox->addItem(text);
        mSelectLanguageComboBox2->addItem(text);
        if (code == current)
        {
            // count() - 1 is the row just added; after the third language that is 3 - 1 = 2. If no
            // code matches, the boxes stay on the first row, which Qt selects by itself.
            mSelectLanguageComboBox->setCurrentIndex(mSelectLanguageComboBox->count() - 1);
            mSelectLanguageComboBox2->setCurrentIndex(mSelectLanguageComboBox2->count() - 1);
        }
    }

    // The resources are optional. Without them the link page has no picture, and the progress
    // pages run without a movie.
    if (QResourceManager* res = setup.appResources)
    {
        if (QPixmap* pix = res->pixmap(QStringLiteral("addWizard_CopyPaste")))
            mUrlDescriptionPixmaplabel->setPixmap(*pix);
        mSearchBarMovie = res->movie(QStringLiteral("searchBar"));
    }

    // The skinned frame round the content.
    const QColor background = skinBackground(mSkinResources, palette().color(QPalette::Window));
    DialogDress dress = dressDialog(this, mSkinResources, "AddFriendsFormImpl::mContentPanel",
                                    {.fallback = background, .frameWithoutSkin = true});
    mContentPanel = dress.panel;
    // The frame is moved into a member because it has to outlast this constructor; the destructor
    // releases it.
    mSkinCtrl = std::move(dress.frame);
    fillBackground(mHeaderCaptionTextLabel, background);
    fillBackground(mHeaderDescriptionTextLabel, background);

    // The five links are not part of the form and are made here. languageChange tests only
    // mInvitationLinkActiveLabel before it uses all five, so it must not run between these calls.
    mInvitationLinkActiveLabel =
        makeLink(mAddContactOpenPageWStackPage, "mInvitationLinkActiveLabel", &AddFriendsFormImpl::onInvitationLinkClicked);
    mContactListImportActiveLabel = makeLink(mAddContactOpenPageWStackPage, "mContactListImportActiveLabel",
                                             &AddFriendsFormImpl::onImportContactClicked);
    mMsnImportOnlineTutorialActiveLabel = makeLink(mMsnLocationBrowseWStackPage, "mMsnImportOnlineTutorialActiveLabel",
                                                   &AddFriendsFormImpl::onMsnImportOnlineTutorialClicked);
    mVCardImportOnlineTutorialActiveLabel = makeLink(mVCardLocationWStackPage, "mVCardImportOnlineTutorialActiveLabel",
                                                     &AddFriendsFormImpl::onVCardImportOnlineTutorialClicked);
    mFailedListLinkActiveLabel =
        makeLink(mCompletedWStackPage, "mFailedListLinkActiveLabel", &AddFriendsFormImpl::onLinkToFailedListClicked);

    // The mail program takes the own invitation mail (page 3); the service's
    // invitation does not carry a text of the user's.
    mCustomEmailPushBtn->setEnabled(true);
    // The subject field is hidden but still in use: renewSubject fills it, and its text is passed
    // on when the invitations are sent.
    mSubjectLineTextLabel->hide();
    mEmailSubjectLineEdit->hide();

    // The three dialogs the wizard can open are held as callables, so they can be replaced from
    // outside the code that calls them. exec returns only when the box is closed, so whatever
    // follows showError runs after the user has answered.
    showMessage = [this](const QString& text) {
        QMessageBox box(QMessageBox::Information, trImpl("Error Message"), text, QMessageBox::NoButton, this);
        box.addButton(trImpl("&OK"), QMessageBox::AcceptRole);
        box.exec();
    };
    // Only the answer 1 counts as yes; closing the question in another way keeps the wizard open.
    confirmCancel = [this] {
        return execMessageForm(mSkinResources, this, trImpl("Close the form?"),
                               trImpl("Are you sure? If you cancel now, your previous actions will not be saved.")) == 1;
    };
    // Returns an empty string when the user cancels, which the browse slots take as no change.
    chooseFile = [this](const QString& caption, const QString& filter, const QString& objectName) {
        QFileDialog dialog(this, caption, QString(), filter);
        dialog.setObjectName(objectName);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().first()
                                                                                       : QString();
    };

    // Runs after the list and the links have been made so that it reaches them too, and before the
    // caption gets its own font, which it would otherwise overwrite.
    setChildrenFontPixelSize(this, 12);
    // The pixel size set above came through QWidget::setFont, which knows
    // nothing of the links' underline.
    for (QActiveLabel* link : {mInvitationLinkActiveLabel, mContactListImportActiveLabel,
                               mMsnImportOnlineTutorialActiveLabel, mVCardImportOnlineTutorialActiveLabel,
                               mFailedListLinkActiveLabel})
        link->setUnderline(true);
    QFont captionFont = mHeaderCaptionTextLabel->font();
    // A QFont holds either a pixel or a point size, so this replaces the 12 pixels set above.
    captionFont.setPointSize(12);
    captionFont.setWeight(QFont::Bold);
    mHeaderCaptionTextLabel->setFont(captionFont);
    // Sizes labels from their text and places the links, so it needs the final fonts.
    languageChange();

    // A contact handed in by the caller is filled in only when the wizard starts on page 0 or 1;
    // other start pages ignore it.
    if (mStartPage == AddContactOpenPage)
        mPrimaryAddContactLineEdit->setText(setup.contactText.trimmed());
    else if (mStartPage == EnterContactInfoPage)
    {
        mContactIdLineEdit->setText(setup.contactText);
        if (!setup.contactName.isEmpty())
        {
            // The suggested name is selected, so typing replaces it and Next accepts it as it is.
            mContactDisplayNameLineEdit->setText(setup.contactName);
            mContactDisplayNameLineEdit->selectAll();
        }
    }
    // transition ignores a move to the page that is already current, so the first page is set and
    // raised directly. With both members equal, no earlier page is on record.
    mCurrentPage = mPreviousPage = mStartPage;
    raisePage(mStartPage);
}

AddFriendsFormImpl::~AddFriendsFormImpl()
{
    // Set first, so that a worker's event which still arrives during the teardown is dropped by
    // customEvent.
    mClosing = true;
    mSkinCtrl.reset();
    // Deleted by hand while the wizard's own members still exist, rather than later with the rest
    // of the child objects.
    delete mAction;
    mAction = nullptr;
}

// Makes one blue, underlined link with a hand cursor and connects its click to the given slot. The
// text is set later by languageChange, which also gives the label its size and place.
QActiveLabel* AddFriendsFormImpl::makeLink(QWidget* parent, const char* member, void (AddFriendsFormImpl::*slot)())
{
    // Kept in a local variable because the pointer from constData is valid only as long as the
    // array lives.
    const QByteArray name = QByteArray("AddFriendsFormImpl::") + member;
    auto* link = new QActiveLabel(parent, name.constData());
    link->setUnderline(true);
    QPalette p = link->palette();
    p.setColor(QPalette::WindowText, QColor(0, 0, 255));
    link->setPalette(p);
    link->setCursor(Qt::PointingHandCursor);
    connect(link, &QActiveLabel::clicked, this, slot);
    return link;
}

void AddFriendsFormImpl::languageChange()
{
    // The base runs first, so wherever both set the same label, the text given here wins.
    AddFriendsForm::languageChange();
    if (!mInvitationLinkActiveLabel)
        return; // the form's own call, before the wizard's parts exist
    // The example label is put beside this one, so its width has to fit the text first. With x 12
    // and width 30, right() is 41 and the example starts at 44.
    mEgStaticTextLabel->adjustSize();
    mPreLineEditExampleSVNOTextLabel->move(mEgStaticTextLabel->geometry().right() + 3, mEgStaticTextLabel->y());
    mPreLineEditExampleSVNOTextLabel->setTextFormat(Qt::PlainText);
    // One label shows both examples on two lines. As plain text, the line break and any angle
    // brackets appear as written.
    mPreLineEditExampleSVNOTextLabel->setText(mEmailExample + QLatin1Char('\n') + mPhoneNumberExample);
    mContactIdExampleSVNOTextLabel->setText(trImpl("e.g. %1").arg(mPhoneNumberExample));
    mContactDisplayNameExampleSVNOTextLabel->setText(trImpl("e.g. John Smith"));
    mContactFileCheckBox->setText(tr("%1 or MSN Messenger").arg(mBrandName));
    mMessengerListTextLabel->setText(tr("%1\nMSN Messenger").arg(mBrandName));
    mMsnContactListDescriptionTextLabel->setText(
        tr("To save a %1 or MSN contact list, go to the file menu and select Contacts -> Export Contacts.")
            .arg(mBrandName));
    mInvitationLinkActiveLabel->setText(trImpl("Create an Invitation Link"));
    mContactListImportActiveLabel->setText(trImpl("Contact List Import"));
    mMsnImportOnlineTutorialActiveLabel->setText(trImpl("View online tutorial"));
    mVCardImportOnlineTutorialActiveLabel->setText(trImpl("View online tutorial"));
    // The %d stays in the text for now; the completed page replaces it with the number of failed
    // addresses.
    mFailedListLinkActiveLabel->setText(trImpl("%d email addresses"));
    // Comes last, as the positions depend on the texts set above.
    placeLinkLabels();
}

// Sizes the links to their texts and places them relative to the form's labels. Calling it again
// gives the same layout for the same texts, so the completed page can repeat it when the count in
// its link changes.
void AddFriendsFormImpl::placeLinkLabels()
{
    for (QActiveLabel* l : {mInvitationLinkActiveLabel, mContactListImportActiveLabel,
                            mMsnImportOnlineTutorialActiveLabel, mVCardImportOnlineTutorialActiveLabel,
                            mFailedListLinkActiveLabel})
        l->adjustSize();
    // Puts a link 2 pixels above a widget, flush left. For a widget at y 100 and a link 14 high,
    // the link goes to 100 - 14 - 2 = 84.
    const auto above = [](QWidget* link, QWidget* below) {
        link->move(below->x(), below->y() - link->height() - 2);
    };
    above(mInvitationLinkActiveLabel, mInvitationLinkDescriptionTextLabel);
    above(mContactListImportActiveLabel, mImportListDescriptionTextLabel);
    mMsnImportOnlineTutorialActiveLabel->move(mMsnContactListDescriptionTextLabel->x(),
                                              mMsnContactListDescriptionTextLabel->geometry().bottom() + 3);
    mVCardImportOnlineTutorialActiveLabel->move(mVCardLocationLineEdit->x(),
                                                mVCardLocationLineEdit->geometry().bottom() + 8);
    // The link starts at a fixed x, and the words after it follow 5 pixels behind its right edge,
    // so a longer number pushes them along.
    mFailedListLinkActiveLabel->move(12, mFailedListStaticTextLabel->y());
    mFailedListStaticTextLabel->move(mFailedListLinkActiveLabel->geometry().right() + 5,
                                     mFailedListStaticTextLabel->y());
}

// Handles Escape before QDialog sees it, since QDialog would reject at once without the question.
// The key is consumed even when neither branch applies.
bool AddFriendsFormImpl::event(QEvent* e)
{
    // The wizard keeps the texts it was built with.
    if (e->type() == QEvent::LanguageChange)
        return true;
    if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape)
    {
        // Escape is the Cancel button (with its question), or Finish where that stands.
        if (mCancelPushButton->isVisible() && mCancelPushButton->isEnabled())
            mCancelPushButton_clicked();
        else if (mFinishPushButton->isVisible())
            mFinishPushButton_clicked();
        return true;
    }
    return AddFriendsForm::event(e);
}

// The one way from page to page in the flow. An event the current page has no entry for is
// ignored, so a caller may send it without checking the page first.
void AddFriendsFormImpl::transition(int ev)
{
    const auto it = flowTable().find({mCurrentPage, ev});
    if (it == flowTable().end() || it->second == mCurrentPage)
        return;
    // Both members are set before the page is raised, because onAboutToShow reads mPreviousPage to
    // choose the text of the completed page.
    mPreviousPage = mCurrentPage;
    mCurrentPage = it->second;
    raisePage(mCurrentPage);
}

// Packs the three boxes into one number with a bit for each source, so sources can be tested
// together; 0 means that nothing is ticked.
int AddFriendsFormImpl::importSources() const
{
    return (mVCardCheckBox->isChecked() ? Action::SourceVCardFile : 0) |
           (mDesktopContactsCheckBox->isChecked() ? Action::SourceDesktopContacts : 0) |
           (mContactFileCheckBox->isChecked() ? Action::SourceContactFile : 0);
}

QString AddFriendsFormImpl::selectedLanguage() const
{
    // Reads only the box of page 2, which is why the box of page 12 must be kept on the same row.
    // With no row selected, or one without a code, the result is en_US.
    return mLanguageCodes.value(mSelectLanguageComboBox->currentIndex(), QStringLiteral("en_US"));
}

// An empty argument leaves that label as it is.
void AddFriendsFormImpl::setHeader(const QString& caption, const QString& description)
{
    if (!caption.isEmpty())
        mHeaderCaptionTextLabel->setText(caption);
    if (!description.isEmpty())
        mHeaderDescriptionTextLabel->setText(description);
}

// The four flags only enable or disable. Which of Cancel and Finish is visible, and whether Enter
// triggers Finish or Next, follows from the page alone: Finish stands on the link page and the
// completed page.
void AddFriendsFormImpl::setButtons(bool next, bool back, bool cancel, bool finish, int page)
{
    const bool ends = page == PrintUrlPage || page == CompletedPage;
    mNextPushButton->setEnabled(next);
    mBackPushButton->setEnabled(back);
    mCancelPushButton->setEnabled(cancel);
    mFinishPushButton->setEnabled(finish);
    mCancelPushButton->setVisible(!ends);
    mFinishPushButton->setVisible(ends);
    mFinishPushButton->setDefault(ends);
    mNextPushButton->setDefault(!ends);
}

// The three progress pages share a single movie, so it is attached to the label of the page being
// raised. Without a movie the page simply shows no animation.
void AddFriendsFormImpl::runMovie(QLabel* label)
{
    if (!mSearchBarMovie)
        return;
    setSkinMovie(label, mSearchBarMovie);
    mSearchBarMovie->start();
}

// Detaches the movie from the label and stops it, so it does not keep running behind the next
// page.
void AddFriendsFormImpl::clearMovie(QLabel* label)
{
    label->clear();
    if (mSearchBarMovie)
        mSearchBarMovie->stop();
}

// Called by raisePage just before a page appears. Besides the header and buttons it refreshes
// whatever the page shows from the current input and results, so values are taken at each visit,
// not once.
void AddFriendsFormImpl::onAboutToShow(int page)
{
    const QString importing = trImpl("Import Contacts");
    switch (page)
    {
    case AddContactOpenPage:
        setHeader(trImpl("Add a Contact"), trImpl("Enter email, phone number, or SIP URI."));
        setButtons(true, false, true, false, page);
        mPrimaryAddContactLineEdit->setFocus();
        break;
    case EnterContactInfoPage:
        setHeader(trImpl("Add a Phone Number"), trImpl("Type in the name of the phone book entry"));
        // Back from here leads to page 0. If the wizard was opened on this page, the user has not
        // been there, so Back is off. The import source page does the same.
        setButtons(true, mStartPage != EnterContactInfoPage, true, false, page);
        mContactDisplayNameLineEdit->setFocus();
        break;
    case EditMailPage:
        setHeader(trImpl("Add a friend!"), trImpl("Invitation email"));
        setButtons(true, true, true, false, page);
        // The address comes from the field on page 0, which still holds what the user typed there.
        mEditMailAccountTextLabel->setText(trImpl("%1 has not signed up for %2 yet.")
                                               .arg(mPrimaryAddContactLineEdit->text().trimmed(), mBrandName));
        mEditMailFixDescriptionTextLabel->setText(
            trImpl("Click on \"Next\" to send him/her an invitation email to join %1.").arg(mBrandName));
        break;
    case CustomEmailPage:
        setHeader(trImpl("Add a friend!"), trImpl("Compose your own invitation email"));
        setButtons(true, true, true, false, page);
        break;
    case PrintUrlPage:
        setHeader(trImpl("Add a friend!"), trImpl("Start expanding your %1 Freind List now!").arg(mBrandName));
        setButtons(true, true, false, true, page);
        break;
    case ImportContactTypePage:
        setHeader(importing, trImpl("Select source to import"));
        setButtons(true, mStartPage != ImportContactTypePage, true, false, page);
        // The box sends its signal only when it changes, so the slot is called directly to bring
        // the widgets of page 6 into line with it.
        mContactFileCheckBox_toggled(mContactFileCheckBox->isChecked());
        // Coming back to choose other sources starts from nothing, so contacts of an earlier
        // import do not mix with the new ones.
        mAction->clearFileContacts();
        mAction->clearAddressBookContacts();
        break;
    case MsnLocationBrowsePage:
        setHeader(importing, trImpl("Specify MSN Contact List Location"));
        setButtons(true, true, true, false, page);
        break;
    case VCardLocationPage:
        setHeader(importing, trImpl("Specify the vCard file"));
        setButtons(true, true, true, false, page);
        mVCardLocationLineEdit->setFocus();
        break;
    case ProgressImportContactsPage:
        setHeader(importing, trImpl("Importing contacts"));
        // Only Cancel works while contacts are read; the page is left when the completion event
        // arrives.
        setButtons(false, false, true, false, page);
        runMovie(mSendEmailInvitationsMovieLabel);
        break;
    case FoundContactsPage:
    {
        setHeader(importing, trImpl("Confirmation"));
        setButtons(true, true, true, false, page);
        // Only ticked sources are counted. The vCard file and the desktop contacts share one
        // store, so it is added once even if both are ticked: 3 from the contact file and 2 from
        // the address books give 5.
        const int sources = importSources();
        int found = 0;
        if (sources & Action::SourceContactFile)
            found += mAction->fileContactCount();
        if (sources & (Action::SourceVCardFile | Action::SourceDesktopContacts))
            found += mAction->addressBookContactCount();
        mFoundContactCountTextLabel->setText(found == 1 ? trImpl("<b>1 contact is found.</b>")
                                                        : trImpl("<b>%1 contacts are found.</b>").arg(found));
        // Next on this page adds everything found. The selection page can narrow that afterwards,
        // and coming back here selects all again.
        mAction->setAllSelected(true);
        break;
    }
    case SelectContactsToAddPage:
        setHeader(importing, trImpl("Select contacts to add"));
        setButtons(true, true, true, false, page);
        break;
    case ProgressAddContactsPage:
        setHeader(importing, trImpl("Adding contacts"));
        setButtons(false, false, true, false, page);
        runMovie(mAddContactsMovieLabel);
        break;
    case EmailInvitation2Page:
        setHeader(trImpl("Import Email Address"), trImpl("Invitation email"));
        setButtons(true, true, true, false, page);
        // Uses the count from the adding step, which is why this page follows only after that step
        // has finished.
        mUnregisteredContactsCountTextlabel->setText(
            trImpl("%1 contacts are not registered with %2 yet.").arg(mAction->unregisteredCount()).arg(mBrandName));
        mWeCanSendAnInvitationTextLabel->setText(
            trImpl("We can send an invitation email to help them sign up for %1").arg(mBrandName));
        // Done at each visit, so the subject follows a language chosen earlier on page 2.
        renewSubject();
        break;
    case ProgressSendEmailInvitationsPage:
        setHeader(importing, trImpl("Sending invitation emails"));
        setButtons(false, false, true, false, page);
        runMovie(mSendEmailsMovieLabel);
        break;
    case CompletedPage:
    {
        // The same page ends several routes, so the text is chosen by the page the wizard came
        // from.
        QString text;
        if (mPreviousPage == ProgressAddContactsPage || mPreviousPage == ProgressSendEmailInvitationsPage ||
            mPreviousPage == FoundContactsPage)
        {
            setHeader(importing, trImpl("Contacts imported"));
            text = trImpl("%1 direct invitations and %2 email invitations have been sent.")
                       .arg(mDirectInvitationCount)
                       .arg(mEmailInvitationCount);
        }
        else if (mPreviousPage == EnterContactInfoPage)
        {
            setHeader(trImpl("Add a Phone Number"), trImpl("Entry added"));
            text = trImpl("The entry has been added to the \"Phone Book\" folder.");
        }
        else if (mPreviousPage == CustomEmailPage && mMailedThroughDesktop)
        {
            setHeader(trImpl("Add a friend!"), trImpl("Invitation written"));
            text = trImpl("Your invitation to %1 is ready to send in your mail program.")
                       .arg(mPrimaryAddContactLineEdit->text().trimmed());
        }
        else
        {
            setHeader(trImpl("Add a friend!"), trImpl("Invitation sent"));
            text = trImpl("Invitation to %1 has been sent.").arg(mPrimaryAddContactLineEdit->text().trimmed());
        }
        // The text may contain what the user typed as a contact, so it must not be read as markup.
        mInvitationSentTextLabel->setTextFormat(Qt::PlainText);
        mInvitationSentTextLabel->setText(text);
        const qsizetype failed = mAddFailedList.size() + mEmailFailedList.size();
        // Fills the %d with the sum of both lists: 2 contacts not added and 1 mail not sent give
        // 3. The cast is needed because %d expects an int and the sum is a qsizetype.
        mFailedListLinkActiveLabel->setText(QString::asprintf(trImpl("%d email addresses").toUtf8().constData(),
                                                              static_cast<int>(failed)));
        // The new number can change the width of the link, so the words after it have to be moved
        // again.
        placeLinkLabels();
        mFailedListLinkActiveLabel->setVisible(failed > 0);
        mFailedListStaticTextLabel->setVisible(failed > 0);
        setButtons(true, false, false, true, page);
        // Next on this page starts a new round at page 0. From then on, Back has to work on pages
        // 1 and 5 even if the wizard was first opened there.
        mStartPage = AddContactOpenPage;
        break;
    }
    default: break;
    }
}

// Shows the text for a code and, if a widget is given, puts the focus there first so that the user
// can correct the input once the box is closed. A code without a text shows nothing.
void AddFriendsFormImpl::showError(int code, QWidget* focus)
{
    if (focus)
        focus->setFocus();
    const QString text = errorText(code);
    if (!text.isEmpty() && showMessage)
        showMessage(text);
}

// Clears the counts of an earlier run, starts the worker and moves to page 11. That page has to be
// current when the result arrives, because pages 9 and 10 have no entry for the events it causes.
void AddFriendsFormImpl::startAdding()
{
    mDirectInvitationCount = 0;
    mEmailInvitationCount = 0;
    mAction->startAddContacts();
    transition(EvNext);
}

// Used from pages 5, 6 and 7, all of which have an EvNext entry to page 8. The path is passed in
// any case; the source bits tell whether the vCard file was chosen.
void AddFriendsFormImpl::startImportAndShowProgress()
{
    mAction->startImport(importSources(), mVCardLocationLineEdit->text().trimmed());
    transition(EvNext);
}

// Checks the input of the current page, does its work and then sends the matching event. On
// failure the page stays and the error is shown. The progress pages have no case, so Next does
// nothing there.
void AddFriendsFormImpl::mNextPushButton_clicked()
{
    switch (mCurrentPage)
    {
    case AddContactOpenPage:
    {
        const QString text = mPrimaryAddContactLineEdit->text().trimmed();
        // Filled in by checkPhoneOrSipUri when the text is refused.
        int error = -1;
        // The text is first tried as a phone number or SIP URI. If it passes, it is copied to page
        // 1, where the user adds a name for the phone book entry.
        if (mAction->checkPhoneOrSipUri(text, error))
        {
            mContactIdLineEdit->setText(text);
            mContactDisplayNameLineEdit->clear();
            mContactDisplayNameLineEdit->setFocus();
            transition(EvEnterPhoneBookEntry);
            return;
        }
        // Only these two errors end the check here. Any other refusal may just mean that the text
        // is an email address, which is tested next.
        if (error == Action::ContactEmpty || error == Action::ContactNonAscii)
        {
            showError(error, mPrimaryAddContactLineEdit);
            return;
        }
        // A result of 0 means the address is accepted; anything else is the code to show.
        if (const int invalid = mAction->validateEmailAddress(text))
        {
            showError(invalid, mPrimaryAddContactLineEdit);
            return;
        }
        // The call blocks the window, hence the wait cursor. It is restored before any message box
        // can open, so the box does not appear with the busy cursor.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const int result = mAction->directInvite(text);
        QApplication::restoreOverrideCursor();
        // A contact who has no account yet is not an error: the wizard goes on to page 2 and
        // offers an invitation by mail.
        if (result == Action::Ok)
            transition(EvNext);
        else if (result == Action::NotRegistered)
            transition(EvInviteByEmail);
        else
            showError(result, mPrimaryAddContactLineEdit);
        return;
    }
    case EnterContactInfoPage:
    {
        const QString number = mContactIdLineEdit->text().trimmed();
        // The code is not used on this page: any refusal is reported as a bad phone number.
        int error = -1;
        if (!mAction->checkPhoneOrSipUri(number, error))
        {
            showError(Action::BadPhoneNumber, mContactIdLineEdit);
            return;
        }
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const int result = mAction->addPhoneBookEntry(number, mContactDisplayNameLineEdit->text().trimmed());
        QApplication::restoreOverrideCursor();
        if (result == Action::Ok)
            transition(EvNext);
        else
            showError(result);
        return;
    }
    case EditMailPage:
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // Whatever goes wrong, the user sees the general mail error and stays on the page, so Next
        // can be tried again.
        const int result = mAction->sendInvitation(mPrimaryAddContactLineEdit->text().trimmed(), selectedLanguage());
        QApplication::restoreOverrideCursor();
        if (result == Action::Ok)
            transition(EvNext);
        else
            showError(Action::MailFailed);
        return;
    }
    case CustomEmailPage:
    {
        // The user may rewrite the mail freely but must keep the link exactly as it was created.
        // Without a created link there is nothing to check.
        if (!mInvitationUrl.isEmpty() && !mFollowingMessageTextEdit->toPlainText().contains(mInvitationUrl))
        {
            showError(Action::NeedsInvitationUrl, mFollowingMessageTextEdit);
            return;
        }
        // This hands the mail to the desktop's mail program, and sending it is left to the user
        // there.
        const int result = mAction->mailThroughDesktop(mPrimaryAddContactLineEdit->text().trimmed(),
                                                       mSubjectLineEdit->text(),
                                                       mFollowingMessageTextEdit->toPlainText());
        if (result == Action::Ok)
        {
            // Makes the completed page say that the mail is ready to send, not that it has been
            // sent.
            mMailedThroughDesktop = true;
            transition(EvNext);
        }
        else
            showError(result);
        return;
    }
    case PrintUrlPage: transition(EvNext); return;
    case ImportContactTypePage:
    {
        // Desktop contacts alone need no path, so their import starts at once. A ticked contact
        // file leads to page 6 first, even if a vCard is ticked as well; a vCard without a contact
        // file goes straight to page 7.
        const int sources = importSources();
        if (sources == 0)
            showError(Action::NoImportSource);
        else if (sources == Action::SourceDesktopContacts)
            startImportAndShowProgress();
        else if (sources & Action::SourceContactFile)
            transition(EvContactFileLocation);
        else
            transition(EvVCardLocation);
        return;
    }
    case MsnLocationBrowsePage:
    {
        // Next can be pressed again after an error or after coming back, so the results of the
        // last attempt are dropped first.
        mAction->clearFileContacts();
        mAction->clearAddressBookContacts();
        const int sources = importSources();
        if (sources & Action::SourceContactFile)
        {
            // The contact file is read here and now, not by the worker that reads the address
            // books.
            const int result = mAction->importContactFile(mMsnContactListLocationLineEdit->text().trimmed());
            if (result != Action::Ok)
            {
                // The path field gets the focus only for errors that another path can cure.
                const bool focus = result == Action::NotAMessengerList || result == Action::NoListLocation ||
                                   result == Action::OwnListEmpty;
                showError(result, focus ? mMsnContactListLocationLineEdit : nullptr);
                return;
            }
        }
        // The file's contacts are already in place. A ticked vCard still needs its path from page
        // 7, where the worker is started for the desktop contacts as well.
        if (sources & Action::SourceVCardFile)
            transition(EvVCardLocation);
        else if (sources & Action::SourceDesktopContacts)
            startImportAndShowProgress();
        else
        {
            // Only the contact file was chosen, so the work is already done. The table has no
            // direct step from page 6 to 9, so the wizard passes through page 8 and stops the
            // movie which that page has just started.
            transition(EvNext);
            clearMovie(mSendEmailInvitationsMovieLabel);
            transition(EvWorkDone);
        }
        return;
    }
    case VCardLocationPage:
        // Only a missing path is caught here. A file that cannot be read is reported later through
        // the completion event.
        if (mVCardLocationLineEdit->text().trimmed().isEmpty())
        {
            showError(Action::NoVCardLocation, mVCardLocationLineEdit);
            return;
        }
        startImportAndShowProgress();
        return;
    case FoundContactsPage: startAdding(); return;
    case SelectContactsToAddPage:
    {
        // Copies the ticks into the contact maps, which decide what gets added, and counts them so
        // that an empty choice can be refused.
        int ticked = 0;
        {
            // The lock guards the maps shared with the workers. Its block ends before the message
            // box and startAdding, so it is not held while the user reads or a worker starts.
            QMutexLocker lock(&mAction->mutex());
            for (int i = 0; i < mSelectImportContentsListView->topLevelItemCount(); ++i)
            {
                QContactListView::QContactCheckItem* row = mSelectImportContentsListView->item(i);
                if (!row)
                    continue;
                const QString address = row->text(0);
                auto& file = mAction->fileContacts();
                auto& book = mAction->addressBookContacts();
                // A row does not record which map it came from, so the address is looked up in the
                // file's contacts first and in the address books only if it is not there.
                if (auto it = file.find(address); it != file.end())
                    it->second.selected = row->isOn();
                else if (auto jt = book.find(address); jt != book.end())
                    jt->second.selected = row->isOn();
                ticked += row->isOn() ? 1 : 0;
            }
        }
        if (ticked == 0)
        {
            showError(Action::NothingSelected);
            return;
        }
        startAdding();
        return;
    }
    case EmailInvitation2Page:
        // The language and subject are read now, so changes made on page 12 up to this click
        // count.
        mAction->startSendingInvitations(selectedLanguage(), mEmailSubjectLineEdit->text());
        transition(EvNext);
        return;
    // Begins a new round with empty fields instead of following the flow table.
    case CompletedPage: reset(); return;
    default: return;
    }
}

void AddFriendsFormImpl::mBackPushButton_clicked()
{
    // Pages 0, 8, 11, 13 and 14 fall to the default, so Back does nothing on them.
    switch (mCurrentPage)
    {
    case 1: case 2: case 3: case 4: case 5: case 6: case 9: case 10: case 12: transition(EvBack); break;
    case VCardLocationPage:
        // Page 6 is visited only when the contact file is ticked, so only then does Back return to
        // it; otherwise it goes to page 5.
        transition(mContactFileCheckBox->isChecked() ? EvBackToContactFile : EvBack);
        break;
    default: break;
    }
}

void AddFriendsFormImpl::mCancelPushButton_clicked()
{
    // Up to page 5 the wizard closes without asking. The comparison relies on the order of the
    // page numbers.
    if (mCurrentPage >= MsnLocationBrowsePage && confirmCancel && !confirmCancel())
        return;
    // From here on, results of workers that are still running are ignored.
    mClosing = true;
    reject();
}

void AddFriendsFormImpl::mFinishPushButton_clicked()
{
    accept();
}

// QDialog's accept and reject both end up here, so Finish and Cancel share this shutdown. The
// dialog must outlast its workers, because they report to it.
void AddFriendsFormImpl::done(int result)
{
    mClosing = true;
    if (mAction)
    {
        // Asks the workers to stop but does not end them by force, hence the wait below.
        mAction->stopAll();
        if (mAction->workersRunning())
        {
            // A worker ends after the request it is in (the proxies' time
            // limits bound it); the window keeps painting meanwhile.
            QApplication::setOverrideCursor(Qt::WaitCursor);
            // User input is held back so that a click cannot start something new during the wait.
            // Other events still run, but customEvent drops the results because mClosing is set.
            while (mAction->workersRunning())
            {
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
                // A short pause keeps the loop from using a full processor core.
                QThread::msleep(5);
            }
            QApplication::restoreOverrideCursor();
        }
    }
    AddFriendsForm::done(result);
}

// Returns to page 0 with empty fields and no results. The page is set directly because not all
// pages that call this have an entry to page 0 in the table. The chosen language and the ticked
// import sources are kept.
void AddFriendsFormImpl::reset()
{
    mAction->clearAll();
    for (QLineEdit* e : {mPrimaryAddContactLineEdit, mContactDisplayNameLineEdit, mContactIdLineEdit, mFromLineEdit,
                         mSubjectLineEdit, mIMInfoLineEdit, mMsnContactListLocationLineEdit, mVCardLocationLineEdit,
                         mEmailSubjectLineEdit})
        e->clear();
    mFollowingMessageTextEdit->clear();
    mSelectImportContentsListView->clear();
    mAddFailedList.clear();
    mEmailFailedList.clear();
    mDirectInvitationCount = 0;
    mEmailInvitationCount = 0;
    // A leftover link would make page 3 demand it in the next mail.
    mInvitationUrl.clear();
    mMailedThroughDesktop = false;
    mPreviousPage = mCurrentPage;
    mCurrentPage = AddContactOpenPage;
    raisePage(AddContactOpenPage);
}

void AddFriendsFormImpl::onInvitationLinkClicked()
{
    // A local variable, so this general link does not overwrite mInvitationUrl, which belongs to
    // the mail of page 3.
    QString url;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const int result = mAction->createInvitation(QString(), QString(), url);
    QApplication::restoreOverrideCursor();
    if (result != Action::Ok)
    {
        showError(result);
        return;
    }
    // The link is selected and focused, so it can be copied straight away.
    mIMInfoLineEdit->setText(url);
    mIMInfoLineEdit->selectAll();
    mIMInfoLineEdit->setFocus();
    transition(EvShowInvitationLink);
}

void AddFriendsFormImpl::onImportContactClicked()
{
    // On page 0 this event leads to the import sources on page 5; on page 9 the same event opens
    // the selection.
    transition(EvImportOrSelect);
}

namespace {

void openTutorial(const QString& base, const char* path)
{
    // Without a base address the tutorial links do nothing.
    if (base.isEmpty())
        return;
    // Trailing slashes are removed because the path brings its own: a base ending in two slashes
    // still gives an address with a single one before the file name.
    QString url = base;
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    shellOpen(url + QLatin1String(path));
}

} // namespace

void AddFriendsFormImpl::onMsnImportOnlineTutorialClicked()
{
    openTutorial(mSetup.webBaseUrl, "/faq-import-msn.html");
}

void AddFriendsFormImpl::onVCardImportOnlineTutorialClicked()
{
    openTutorial(mSetup.webBaseUrl, "/faq-import-vcard.html");
}

void AddFriendsFormImpl::onLinkToFailedListClicked()
{
    // The list in memory is tested first, because the file on disk may come from an earlier round.
    // Both files are opened if both kinds of failure occurred.
    if (!mAddFailedList.isEmpty() && QFile::exists(AddFriendsFormImplAction::addFailedListPath()))
        mAction->openFailedList(AddFriendsFormImplAction::addFailedListPath(), this);
    if (!mEmailFailedList.isEmpty() && QFile::exists(AddFriendsFormImplAction::emailFailedListPath()))
        mAction->openFailedList(AddFriendsFormImplAction::emailFailedListPath(), this);
}

void AddFriendsFormImpl::mMsnContactListBrowsePushBtn_clicked()
{
    const QString path = chooseFile(trImpl("Import contacts"), trImpl("Messenger Contacts (*.vxc *.ctt)"),
                                    QStringLiteral("mFileContactBrowser"));
    // Cancelling the file dialog keeps the old path and the contacts already read.
    if (path.isEmpty())
        return;
    mMsnContactListLocationLineEdit->setText(path);
    mMsnContactListLocationLineEdit->selectAll();
    // Contacts read from the previous file no longer match the path shown.
    mAction->clearFileContacts();
}

void AddFriendsFormImpl::mVCardBrowsePushBtn_clicked()
{
    const QString path = chooseFile(trImpl("Import contacts"), trImpl("vCard Files (*.vcf *.vcard);;All Files (*)"),
                                    QStringLiteral("mVCardFileBrowser"));
    if (path.isEmpty())
        return;
    mVCardLocationLineEdit->setText(path);
    mVCardLocationLineEdit->selectAll();
    // Clears the whole address book store, including desktop contacts, since both sources are kept
    // together.
    mAction->clearAddressBookContacts();
}

void AddFriendsFormImpl::mSelectContactsPushBtn_clicked()
{
    // The list is built afresh at each visit with all rows ticked, so ticks from an earlier visit
    // are not kept.
    mSelectImportContentsListView->clear();
    {
        // Held only while the maps are read; the rows copy what they need from them.
        QMutexLocker lock(&mAction->mutex());
        // Creating the item with the view as its parent adds it to the view, which then owns it,
        // so the pointer is not kept. Contacts from the file are shown without a display name.
        for (const auto& [address, entry] : mAction->fileContacts())
            new QContactListView::QContactCheckItem(mSelectImportContentsListView, address, QString());
        for (const auto& [address, entry] : mAction->addressBookContacts())
            new QContactListView::QContactCheckItem(mSelectImportContentsListView, address, entry.displayName);
    }
    // With the coupling on, the rows would report back to the select-all box while they are being
    // ticked one by one.
    mSelectImportContentsListView->setAllCoupling(false);
    // setChecked sends its signal only on a change. If the box is already ticked, the slot is
    // called directly so that the new rows get their ticks all the same.
    if (mSelectAllCheckBox->isChecked())
        mSelectAllCheckBox_toggled(true);
    else
        mSelectAllCheckBox->setChecked(true);
    mSelectImportContentsListView->setAllCoupling(true);
    transition(EvImportOrSelect);
}

// This does not loop with onItemChanged: that method sets the box only once all rows agree, and by
// then the box already has that state.
void AddFriendsFormImpl::mSelectAllCheckBox_toggled(bool on)
{
    for (int i = 0; i < mSelectImportContentsListView->topLevelItemCount(); ++i)
        if (QContactListView::QContactCheckItem* row = mSelectImportContentsListView->item(i))
            row->setOn(on);
}

void AddFriendsFormImpl::mContactFileCheckBox_toggled(bool on)
{
    // The casts give the list one element type, which the compiler cannot deduce from a mix of
    // labels, a line edit and a button. All four widgets belong to page 6.
    for (QWidget* w : {static_cast<QWidget*>(mMsnContactListLocationTextlabel),
                       static_cast<QWidget*>(mMsnContactListLocationLineEdit),
                       static_cast<QWidget*>(mMsnContactListBrowsePushBtn),
                       static_cast<QWidget*>(mMsnContactListDescriptionTextLabel)})
        w->setEnabled(on);
}

// Nothing to do at this moment, as the boxes are read through importSources when Next is pressed.
// The empty body replaces the form's own message.
void AddFriendsFormImpl::onImportTypeCheckBoxToggled(bool) {}

void AddFriendsFormImpl::mSelectLanguageComboBox_activated(int row)
{
    // Signals are blocked so that moving the second box does not set off a change in return. The
    // subject is not renewed here, since page 12 does that when it is raised.
    const QSignalBlocker block(mSelectLanguageComboBox2);
    mSelectLanguageComboBox2->setCurrentIndex(row);
}

void AddFriendsFormImpl::mSelectLanguageComboBox2_activated(int row)
{
    {
        // The first box has to follow before renewSubject runs, because selectedLanguage reads the
        // language from it.
        const QSignalBlocker block(mSelectLanguageComboBox);
        mSelectLanguageComboBox->setCurrentIndex(row);
    }
    renewSubject();
}

// Writes the subject in the language chosen for the invitation, which may differ from the language
// of the window. If that language has no translation, the text in the window's language is used.
void AddFriendsFormImpl::renewSubject()
{
    static const char* const kSubject = "%1 is inviting you to join %2!";
    QString text = trImpl(kSubject);
    // Used only for this one lookup and not installed in the application, so the rest of the
    // window keeps its language.
    QTranslator translator;
    if (mAction->loadInvitationTranslator(selectedLanguage(), translator))
    {
        const QString translated = translator.translate("AddFriendsFormImpl", kSubject);
        if (!translated.isEmpty())
            text = translated;
    }
    // Both values go in with a single call, so a %2 inside the display name is not taken for a
    // placeholder. A name Ann and a brand Foo give "Ann is inviting you to join Foo!".
    mEmailSubjectLineEdit->setText(text.arg(mDisplayName, mBrandName));
}

void AddFriendsFormImpl::mCustomEmailPushBtn_clicked()
{
    const QString contact = mPrimaryAddContactLineEdit->text().trimmed();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The link is stored in the member because Next on page 3 checks the edited text against it.
    const int result = mAction->createInvitation(contact, selectedLanguage(), mInvitationUrl);
    QApplication::restoreOverrideCursor();
    if (result != Action::Ok)
    {
        // A failure ends the round: after the message the wizard is back on page 0 with empty
        // fields.
        showError(result);
        reset();
        return;
    }
    QString body, subject;
    mAction->buildInvitationMail(selectedLanguage(), mDisplayName, contact, mInvitationUrl, mBrandName, mHomePageUrl,
                                 body, subject);
    // For display only; the sender's name is not passed on when the mail is handed to the mail
    // program.
    mFromLineEdit->setText(mDisplayName);
    mSubjectLineEdit->setText(subject);
    mFollowingMessageTextEdit->setPlainText(body);
    transition(EvCustomEmail);
}

// Receives the results of the workers. Each case stops its page's movie and stores the outcome
// before it sends an event, because the page raised next reads these values.
void AddFriendsFormImpl::customEvent(QEvent* e)
{
    if (mClosing)
        return;
    switch (static_cast<int>(e->type()))
    {
    case Action::AddressBookImportCompletedType:
    {
        clearMovie(mSendEmailInvitationsMovieLabel);
        // Has to come before the transition, since page 9 counts the contacts when it is raised.
        mAction->removeDuplicates();
        const int error = static_cast<Action::QActionCompletedEvent*>(e)->error;
        if (error != Action::Ok)
        {
            showError(error);
            // From page 8 this leads back to the choice of import sources.
            transition(EvBack);
        }
        else
            transition(EvWorkDone);
        break;
    }
    case Action::AddBuddiesCompletedType:
    {
        auto* done = static_cast<Action::AddBuddiesCompletedEvent*>(e);
        clearMovie(mAddContactsMovieLabel);
        mDirectInvitationCount = static_cast<int>(done->added.size());
        // Lower-case ids are collected so that the comparison below ignores case.
        QSet<QString> added;
        for (const std::string& id : done->added)
            added.insert(QString::fromStdString(id).toLower());
        mAddFailedList.clear();
        // A registered address that is missing from the added ones counts as failed. With A and B
        // registered and only a added, the list holds B.
        for (const QString& address : done->registered)
            if (!added.contains(address.toLower()))
                mAddFailedList.append(address);
        AddFriendsFormImplAction::writeAddressList(AddFriendsFormImplAction::addFailedListPath(), mAddFailedList, true);
        if (done->error != Action::Ok)
        {
            showError(done->error);
            // Leads back to page 9, from where adding can be tried again.
            transition(EvBack);
            break;
        }
        // The callback is optional. It is called only after success, so the caller hears of
        // contacts that were really added.
        if (mSetup.buddiesAdded)
            mSetup.buddiesAdded(done->added, done->addresses, done->profileVersion);
        // Contacts without an account lead to page 12 and the offer of invitation mails; with none
        // of them the round is complete.
        transition(done->unregistered > 0 ? EvInviteByEmail : EvWorkDone);
        break;
    }
    case Action::SendEmailInvitationsCompletedType:
    {
        auto* done = static_cast<Action::SendEmailInvitationsCompletedEvent*>(e);
        clearMovie(mSendEmailsMovieLabel);
        // The list is kept for the completed page and written to a file, which its link opens.
        mEmailFailedList = done->failed;
        AddFriendsFormImplAction::writeAddressList(AddFriendsFormImplAction::emailFailedListPath(), mEmailFailedList,
                                                   false);
        mEmailInvitationCount = static_cast<int>(done->mailed.size());
        // Some mails that failed are reported on the completed page (with the
        // list of their addresses) rather than passed over in silence.
        if (done->error == Action::Ok || done->error == Action::SomeMailsFailed)
            transition(EvWorkDone);
        else
        {
            // Any other error ends the round: its results are cleared and the wizard starts again
            // at page 0.
            showError(done->error);
            reset();
        }
        break;
    }
    default: break;
    }
}
