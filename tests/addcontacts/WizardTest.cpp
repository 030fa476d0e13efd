// The add-contacts wizard driven page by page against the fake account
// service: adding by address, phone-book entries, invitations, the imports
// with their adding and mailing, the service's failures, and closing.
#include "WizardFixture.h"

#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QUrlQuery>

// GoogleTest looks for PrintTo in the namespace of QString. The Qt macros open that namespace when
// Qt was built with one and are empty otherwise, so the function is found in both builds.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace wiztest;
using Action = AddFriendsFormImplAction;

namespace {

// Follows the two ways out of the first page: a registered address leads straight to the completed
// page 14, an unknown one to the invitation mail on page 2.
TEST_F(Wizard, AddsARegisteredUserOnceAndInvitesOthersByMail)
{
    AddFriendsFormImpl& w = open();
    EXPECT_EQ(page(), 0);
    EXPECT_FALSE(w.mBackPushButton->isEnabled());

    // The blanks around the address are deliberate. The label below must show it without them,
    // which proves that the input is trimmed before use.
    w.mPrimaryAddContactLineEdit->setText(QStringLiteral("  bob@mail.test "));
    next();
    EXPECT_EQ(page(), 14) << takeMessage().toStdString();
    EXPECT_EQ(w.mInvitationSentTextLabel->text(), QStringLiteral("Invitation to bob@mail.test has been sent."));
    EXPECT_TRUE(w.mFinishPushButton->isVisible());
    EXPECT_FALSE(w.mCancelPushButton->isVisible());
    EXPECT_FALSE(w.failedListLink()->isVisible());
    EXPECT_EQ(buddiesOnService().count("bob@mail.test"), 1u);
    EXPECT_EQ(service.account("alice@mail.test").buddies["bob@mail.test"].status, VelOfferedBy);
    ASSERT_NE(core->getBuddy("sip:bob_AT_mail.test@vemvox.test"), nullptr);

    // Next on the completed page starts over; the same address is not asked for twice.
    next();
    EXPECT_EQ(page(), 0);
    EXPECT_TRUE(w.mPrimaryAddContactLineEdit->text().isEmpty());
    w.mPrimaryAddContactLineEdit->setText(QStringLiteral("BOB@mail.test"));
    next();
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(takeMessage(), QStringLiteral("You have already sent an invitation to this email account."));
    // Still one request, from the first addition. The repeated address, typed in other letter
    // case, was recognised and refused without asking the service.
    EXPECT_EQ(service.requestCount("addBuddy"), 1);

    // Someone who is no user: the invitation mail page, without a message.
    w.mPrimaryAddContactLineEdit->setText(QStringLiteral("newcomer@else.test"));
    next();
    EXPECT_EQ(page(), 2);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(w.mEditMailAccountTextLabel->text(), QStringLiteral("newcomer@else.test has not signed up for Vemvox yet."));
    next();
    EXPECT_EQ(page(), 14);
    // The service has the invitation on record, but the stranger does not become a buddy by it.
    EXPECT_EQ(service.account("alice@mail.test").invitations, std::vector<std::string>{"newcomer@else.test"});
    EXPECT_EQ(buddiesOnService().count("newcomer@else.test"), 0u);
}

// Feeds the first page inputs that must be settled without an addBuddy request, and checks which
// page each one leads to and what is said about it.
TEST_F(Wizard, TheFirstPageTellsPhoneNumbersSipAddressesAndBadInputApart)
{
    AddFriendsFormImpl& w = open();
    const struct
    {
        const char* text;
        int page;
        const char* message;
    } cases[] = {
        {"", 0, "You must enter an contact."},
        {"bob@", 0, "The email address you entered is not valid. Please try again."},
        {"b\xC3\xB6" "b@mail.test", 0,
         "Invalid phone number/SIP URI format (double bytes characters are not supported)."},
        {"Alice@Mail.test", 0, "You cannot add yourself into your own Contact List."},
        {"+1 (555) 010-0199", 1, ""},
        {"sip:joe@pbx.example.net", 1, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        w.mPrimaryAddContactLineEdit->setText(QString::fromUtf8(c.text));
        next();
        EXPECT_EQ(page(), c.page);
        // Taking the message in every round also empties the queue, so a text from one row cannot
        // be mistaken for that of the next.
        EXPECT_EQ(takeMessage(), QString::fromUtf8(c.message));
        // Numbers and SIP addresses arrive on page 1 exactly as typed, brackets and blanks
        // included, with the cursor in the name field. Going back returns the wizard to page 0,
        // where the next row has to start.
        if (c.page == 1)
        {
            EXPECT_EQ(w.mContactIdLineEdit->text(), QString::fromUtf8(c.text));
            EXPECT_TRUE(w.mContactDisplayNameLineEdit->hasFocus());
            EXPECT_TRUE(w.mBackPushButton->isEnabled());
            back();
            EXPECT_EQ(page(), 0);
        }
    }
    EXPECT_EQ(service.requestCount("addBuddy"), 0);
}

// Opens the wizard directly on the phone-book page with number and name filled in, then tries the
// same number again by way of the first page.
TEST_F(Wizard, APhoneBookEntryIsAddedOnceAndOpensOnItsOwnPage)
{
    AddFriendsFormImpl& w = open(1, QStringLiteral("+15550123"), QStringLiteral("Pizza Place"));
    EXPECT_EQ(page(), 1);
    EXPECT_FALSE(w.mBackPushButton->isEnabled()); // started here
    // The given name is selected as a whole, so typing replaces it at once.
    EXPECT_EQ(w.mContactDisplayNameLineEdit->selectedText(), QStringLiteral("Pizza Place"));
    next();
    EXPECT_EQ(page(), 14) << takeMessage().toStdString();
    EXPECT_EQ(w.mInvitationSentTextLabel->text(), QStringLiteral("The entry has been added to the \"Phone Book\" folder."));
    EXPECT_EQ(service.account("alice@mail.test").contacts["+15550123"], "Pizza Place");

    next(); // start over: page 0
    w.mPrimaryAddContactLineEdit->setText(QStringLiteral("+15550123"));
    next();
    ASSERT_EQ(page(), 1);
    // The name differs on purpose: an entry counts as a duplicate by its number, whatever it is
    // called.
    w.mContactDisplayNameLineEdit->setText(QStringLiteral("Again"));
    next();
    EXPECT_EQ(page(), 1);
    EXPECT_EQ(takeMessage(), QStringLiteral("This contact is already in your Phone Book."));
    w.mContactIdLineEdit->setText(QStringLiteral("not a number"));
    next();
    EXPECT_EQ(takeMessage(), QStringLiteral("Please input a correct phone number."));
    // One request for three attempts: the duplicate and the malformed number were both refused
    // before the service was asked.
    EXPECT_EQ(service.requestCount("addContact"), 1);
}

// Keeps three outcomes apart that are easily confused: no answer, a refusal, and "no such user".
// The invitation mail on page 2 belongs to the last one, so the first two must stay on page 0 with
// a message.
TEST_F(Wizard, ServiceFailuresAreReportedNeverTakenForNoUserOrSuccess)
{
    AddFriendsFormImpl& w = open();
    // Not reached: no invitation mail is offered for it.
    service.script({FakeAccountService::Script::Drop, 0, "", "addBuddy"});
    w.mPrimaryAddContactLineEdit->setText(QStringLiteral("carol@mail.test"));
    next();
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(takeMessage(), QStringLiteral("We are sorry, the server is not available at this moment, please try "
                                            "again later."));
    // A refusal other than "no such user" is no addition either.
    service.script({FakeAccountService::Script::RawBody, 0,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
                    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                    "xmlns:ns=\"urn:velmarService\"><SOAP-ENV:Body><VelmarSoapResult><errCode>ServerError</errCode>"
                    "</VelmarSoapResult></SOAP-ENV:Body></SOAP-ENV:Envelope>",
                    "addBuddy"});
    // The address is still in the field after the first failure, so Next alone repeats the
    // request, which now meets the scripted ServerError reply.
    next();
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(takeMessage(), QStringLiteral("Unable to add the contact, please try again later"));
    // A refused addition must leave no buddy behind in the core either, or the list would show
    // someone the service does not know.
    EXPECT_EQ(core->getBuddy("sip:carol_AT_mail.test@vemvox.test"), nullptr);
    // The invitation link, and the mail when the service fails it.
    service.script({FakeAccountService::Script::Drop, 0, "", "createInvitation"});
    // The link is looked up by its object name, so renaming the object makes this pointer null and
    // the press below crash.
    QActiveLabel* link = w.findChild<QActiveLabel*>("AddFriendsFormImpl::mInvitationLinkActiveLabel");
    link->doPress();
    EXPECT_EQ(page(), 0);
    EXPECT_FALSE(takeMessage().isEmpty());
    // The scripted failure was used up by the first press, so this one gets a real answer and
    // opens page 4 with the invitation link.
    link->doPress();
    EXPECT_EQ(page(), 4);
    EXPECT_TRUE(w.mIMInfoLineEdit->text().startsWith(QStringLiteral("http://www.vemvox.test/invite/")));
    EXPECT_TRUE(w.mFinishPushButton->isDefault());
    next();
    EXPECT_EQ(page(), 0);
}

// Follows the user's own text from page 3 into a mailto link, including a mail program that does
// not open and a text that lost its invitation link.
TEST_F(Wizard, AnOwnInvitationMailGoesToTheMailProgram)
{
    AddFriendsFormImpl& w = open();
    w.mPrimaryAddContactLineEdit->setText(QStringLiteral("friend@else.test"));
    next();
    ASSERT_EQ(page(), 2);
    w.mCustomEmailPushBtn->click();
    ASSERT_EQ(page(), 3);
    // The original text is kept because it is put back later, after the version without a link was
    // refused, and compared with what the mail program receives.
    const QString body = w.mFollowingMessageTextEdit->toPlainText();
    EXPECT_TRUE(body.startsWith(QStringLiteral("Dear friend@else.test,\n\nAlice Example is inviting you to use Vemvox")));
    EXPECT_TRUE(body.contains(QStringLiteral("http://www.vemvox.test/invite/")));
    EXPECT_EQ(w.mSubjectLineEdit->text(), QStringLiteral("Alice Example is inviting you to join Vemvox."));

    // When no mail program opens, the wizard stays on page 3, so the text is not lost and Next can
    // be tried again.
    mailProgram = false;
    next();
    EXPECT_EQ(page(), 3);
    EXPECT_TRUE(takeMessage().startsWith(QStringLiteral("No mail program could be opened")));
    mailProgram = true;
    w.mFollowingMessageTextEdit->setPlainText(QStringLiteral("Hi & welcome\nline two"));
    next();
    EXPECT_EQ(takeMessage(), QStringLiteral("The invitation email must contain an invitation URL."));
    w.mFollowingMessageTextEdit->setPlainText(body);
    next();
    ASSERT_EQ(page(), 14);
    EXPECT_EQ(w.mInvitationSentTextLabel->text(),
              QStringLiteral("Your invitation to friend@else.test is ready to send in your mail program."));
    ASSERT_EQ(mailLinks.size(), 2u); // the text without its link never left
    const QUrl& url = mailLinks.back();
    EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(url.path(), QStringLiteral("friend@else.test"));
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
              QStringLiteral("Alice Example is inviting you to join Vemvox."));
    // The mailto body carries its line breaks as CR LF, while the text field uses plain LF. They
    // are turned back before the comparison, since everything else must be unchanged.
    QString sent = query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded);
    EXPECT_EQ(sent.replace(QStringLiteral("\r\n"), QStringLiteral("\n")), body);
}

// A contact file with two users, one stranger and the user herself; a vCard
// address book with another user, two strangers and one of the file's users.
class Import : public Wizard
{
protected:
    // Eight addresses are prepared: Bob, Carol, newbie and Alice in the contact file, Dave, eve,
    // eve2 and Bob again in the address book. Bob's two entries test the merging, Alice tests that
    // the user is left out, and the tags in Eve's name test that it is shown as plain text. The
    // first write merely makes the path, and the export then fills the file.
    void prepareFiles()
    {
        contactFile = write("list.vxc", QByteArray());
        ASSERT_TRUE(exportContactListForTest(contactFile));
        vcardFile = write("book.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Dave Diver\r\nEMAIL:dave@mail.test\r\n"
                                      "END:VCARD\r\nBEGIN:VCARD\r\nVERSION:4.0\r\nFN:<b>Eve</b> Stranger\r\n"
                                      "EMAIL:eve@else.test\r\nEMAIL:eve2@else.test\r\nEND:VCARD\r\n"
                                      "BEGIN:VCARD\r\nFN:Bob from the book\r\nEMAIL:bob@mail.test\r\nEND:VCARD\r\n");
    }
    bool exportContactListForTest(const QString& path);

    // Page 5 -> the sources' pages -> page 9.
    void importUpToConfirmation(AddFriendsFormImpl& w)
    {
        // Both sources are ticked so that the walk passes page 6 for the file and page 7 for the
        // vCard. An ASSERT in a helper returns from the helper alone, so after a failure here the
        // calling test still runs on.
        w.findChild<QActiveLabel*>("AddFriendsFormImpl::mContactListImportActiveLabel")->doPress();
        ASSERT_EQ(page(), 5);
        w.mContactFileCheckBox->setChecked(true);
        w.mVCardCheckBox->setChecked(true);
        next();
        ASSERT_EQ(page(), 6);
        w.mMsnContactListLocationLineEdit->setText(contactFile);
        next();
        ASSERT_EQ(page(), 7) << takeMessage().toStdString();
        w.mVCardLocationLineEdit->setText(vcardFile);
        next();
        // The vCard is read in the background while the event loop runs, so page 9 has to be
        // waited for and cannot be expected right after Next.
        ASSERT_TRUE(waitFor([&] { return page() == 9; })) << page() << takeMessage().toStdString();
    }

    QString contactFile;
    QString vcardFile;
};

// Writes a list in the program's own XML form, with addresses and no names. The signed-in Alice is
// among them so that the import has to skip her.
bool Import::exportContactListForTest(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write("<?xml version=\"1.0\"?>\n<Vemvox><service name=\"Vemvox Client Service\"><buddyList>"
            "<email>bob@mail.test</email><email>carol@mail.test</email><email>newbie@else.test</email>"
            "<email>alice@mail.test</email></buddyList></service></Vemvox>\n");
    return true;
}

// The full path of an import: confirm, pick, search, add the registered users and mail the rest.
TEST_F(Import, AddsTheUsersAsBuddiesAndMailsTheOthers)
{
    prepareFiles();
    AddFriendsFormImpl& w = open();
    importUpToConfirmation(w);
    // bob twice (file and book) counts once; the user herself not at all.
    EXPECT_EQ(w.mFoundContactCountTextLabel->text(), QStringLiteral("<b>6 contacts are found.</b>"));

    // Pick all but one stranger.
    w.mSelectContactsPushBtn->click();
    ASSERT_EQ(page(), 10);
    QContactListView* view = w.contactListView();
    // One row for each distinct address: Bob, Carol, Dave, newbie, eve and eve2. They start out
    // ticked, as the checked "All" box shows.
    ASSERT_EQ(view->topLevelItemCount(), 6);
    EXPECT_TRUE(w.mSelectAllCheckBox->isChecked());
    QContactListView::QContactCheckItem* eve2 = nullptr;
    for (int i = 0; i < view->topLevelItemCount(); ++i)
    {
        if (view->item(i)->text(0) == QStringLiteral("eve2@else.test"))
            eve2 = view->item(i);
        if (view->item(i)->text(0) == QStringLiteral("eve@else.test"))
        {
            EXPECT_EQ(view->item(i)->text(1), QStringLiteral("<b>Eve</b> Stranger")); // text, not markup
        }
        if (view->item(i)->text(0) == QStringLiteral("bob@mail.test"))
        {
            // Bob comes from both sources, but the contact file has no names. Merging must keep
            // the name from the address book instead of dropping it with the duplicate.
            EXPECT_EQ(view->item(i)->text(1), QStringLiteral("Bob from the book"));
        }
    }
    ASSERT_NE(eve2, nullptr);
    eve2->setOn(false);
    EXPECT_TRUE(w.mSelectAllCheckBox->isChecked()); // unticking one leaves "All"
    next();
    // The search and the adding of the users found both run before page 12 appears, so the checks
    // on buddies below need no wait of their own.
    ASSERT_TRUE(waitFor([&] { return page() == 12; })) << page() << takeMessage().toStdString();
    // Of the three strangers, eve2 was unticked, which leaves newbie and eve.
    EXPECT_EQ(w.mUnregisteredContactsCountTextlabel->text(), QStringLiteral("2 contacts are not registered with Vemvox yet."));
    EXPECT_EQ(w.mEmailSubjectLineEdit->text(), QStringLiteral("Alice Example is inviting you to join Vemvox!"));
    EXPECT_EQ(buddiesOnService(), (std::set<std::string>{"bob@mail.test", "carol@mail.test", "dave@mail.test"}));
    // The three additions are reported in a single call with all addresses together, not one call
    // per buddy.
    EXPECT_EQ(buddiesAddedCalls, 1);
    // Sorted because the order in which the buddies are reported is not part of what is tested.
    std::sort(addedAddresses.begin(), addedAddresses.end());
    EXPECT_EQ(addedAddresses, (std::vector<std::string>{"sip:bob_AT_mail.test@vemvox.test",
                                                        "sip:carol_AT_mail.test@vemvox.test",
                                                        "sip:dave_AT_mail.test@vemvox.test"}));
    EXPECT_FALSE(profileVersion.empty());

    next();
    ASSERT_TRUE(waitFor([&] { return page() == 14; })) << page() << takeMessage().toStdString();
    EXPECT_EQ(w.mInvitationSentTextLabel->text(),
              QStringLiteral("3 direct invitations and 2 email invitations have been sent."));
    // Checks the mails at the service itself, sorted for a fixed order. The unticked eve2 must be
    // missing here.
    std::vector<std::string> invited = service.account("alice@mail.test").invitations;
    std::sort(invited.begin(), invited.end());
    EXPECT_EQ(invited, (std::vector<std::string>{"eve@else.test", "newbie@else.test"}));
    EXPECT_FALSE(w.failedListLink()->isVisible());
    EXPECT_TRUE(messages.empty());
}

// First the search fails, then the mails. The first failure must lead back to a state from which
// the import can go on without reading the sources again.
TEST_F(Import, FailuresOfTheSearchAndTheMailsAreShownAndListed)
{
    prepareFiles();
    AddFriendsFormImpl& w = open();
    importUpToConfirmation(w);
    service.script({FakeAccountService::Script::Drop, 0, "", "searchUserByEmail"});
    next();
    // The message must already be waiting when page 9 returns; the wait covers the page alone, and
    // the queue is looked at once afterwards.
    ASSERT_TRUE(waitFor([&] { return page() == 9; }) && !messages.empty());
    EXPECT_EQ(takeMessage(), QStringLiteral("We are sorry, the server is not available at this moment, please try "
                                            "again later."));
    EXPECT_TRUE(buddiesOnService().empty());

    // Again; this time every invitation mail fails.
    service.script({FakeAccountService::Script::Drop, 0, "", "inviteBuddyListByEmail"});
    next();
    ASSERT_TRUE(waitFor([&] { return page() == 12; })) << takeMessage().toStdString();
    next();
    ASSERT_TRUE(waitFor([&] { return page() == 14; })) << page() << takeMessage().toStdString();
    // The additions succeeded before the mails failed, so the three users still count. Nobody was
    // unticked this time, which makes three failed mails: newbie, eve and eve2.
    EXPECT_EQ(w.mInvitationSentTextLabel->text(),
              QStringLiteral("3 direct invitations and 0 email invitations have been sent."));
    EXPECT_TRUE(w.failedListLink()->isVisible());
    EXPECT_EQ(w.failedListLink()->text(), QStringLiteral("3 email addresses"));
    // The link on the page stands for this file, which holds one failed address per line. Sorting
    // puts eve2@ before eve@ because the character 2 comes before @.
    QFile failed(AddFriendsFormImplAction::emailFailedListPath());
    ASSERT_TRUE(failed.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(failed.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    EXPECT_EQ(lines, (QStringList{"eve2@else.test", "eve@else.test", "newbie@else.test"}));
}

// Tries the sources one at a time in the same wizard, so leftovers from an earlier import would
// show up in the later counts and messages.
TEST_F(Import, SourcesTheirOrderAndTheirErrors)
{
    prepareFiles();
    AddFriendsFormImpl& w = open(5);
    EXPECT_FALSE(w.mBackPushButton->isEnabled());
    next();
    EXPECT_EQ(takeMessage(), QStringLiteral("Please select at least one import source"));
    // The location field stays disabled until its source is ticked.
    EXPECT_FALSE(w.mMsnContactListLocationLineEdit->isEnabled());

    // The file alone: page 6 leads straight to page 9.
    w.mContactFileCheckBox->setChecked(true);
    EXPECT_TRUE(w.mMsnContactListLocationLineEdit->isEnabled());
    next();
    ASSERT_EQ(page(), 6);
    next();
    EXPECT_EQ(takeMessage(), QStringLiteral("Please specify the location of the MSN Contact list."));
    EXPECT_TRUE(w.mMsnContactListLocationLineEdit->hasFocus());
    // Well-formed XML, but its service holds no contact list, so it has to be refused for its
    // content and not for its syntax.
    w.mMsnContactListLocationLineEdit->setText(write("broken.ctt", "<messenger><service name=\"x\"/></messenger>"));
    next();
    EXPECT_EQ(takeMessage(), QStringLiteral("The specified file is not a valid MSN contact list."));
    // The replaced file chooser returns this path, and the browse button must carry it into the
    // location field.
    chosenFile = contactFile;
    w.mMsnContactListBrowsePushBtn->click();
    EXPECT_EQ(w.mMsnContactListLocationLineEdit->text(), contactFile);
    next();
    // Unlike the imports with cards, the file alone is read before Next returns, so the page can
    // be checked without waiting. Three contacts remain of its four, since Alice is left out.
    EXPECT_EQ(page(), 9);
    EXPECT_EQ(w.mFoundContactCountTextLabel->text(), QStringLiteral("<b>3 contacts are found.</b>"));

    // The desktop's contacts folder alone: no page of its own.
    back();
    // Back from the confirmation goes to the choice of sources on page 5, not to the page of the
    // file just read.
    ASSERT_EQ(page(), 5);
    w.mContactFileCheckBox->setChecked(false);
    w.mDesktopContactsCheckBox->setChecked(true);
    // open() has pointed the contacts folder at the test's temporary directory, so this card is
    // the whole address book of the desktop.
    write("contacts/one.vcf", "BEGIN:VCARD\nFN:Carol\nEMAIL:carol@mail.test\nEND:VCARD\n");
    next();
    ASSERT_TRUE(waitFor([&] { return page() == 9; })) << takeMessage().toStdString();
    // The count is 1, not 4: a new import starts from an empty result. The wording also changes to
    // the singular.
    EXPECT_EQ(w.mFoundContactCountTextLabel->text(), QStringLiteral("<b>1 contact is found.</b>"));

    // A vCard file that is none, and one whose people are all in the list already.
    back();
    w.mDesktopContactsCheckBox->setChecked(false);
    w.mVCardCheckBox->setChecked(true);
    next();
    ASSERT_EQ(page(), 7);
    next();
    EXPECT_EQ(takeMessage(), QStringLiteral("Please specify the location of the vCard file."));
    w.mVCardLocationLineEdit->setText(write("not.vcf", "plain text"));
    next();
    // A source that cannot be used is noticed by the background reading, so the wizard returns to
    // page 5 with the message instead of staying on page 7.
    ASSERT_TRUE(waitFor([&] { return page() == 5; })) << page();
    EXPECT_EQ(takeMessage(), QStringLiteral("The specified file is not a vCard file."));
    // Makes Dave a buddy behind the wizard's back. The card that follows is valid but brings
    // nobody new, which calls for a message of its own rather than a count of zero.
    core->directInvitation("dave@mail.test");
    next();
    ASSERT_EQ(page(), 7);
    w.mVCardLocationLineEdit->setText(write("known.vcf", "BEGIN:VCARD\nFN:Dave\nEMAIL:dave@mail.test\nEND:VCARD\n"));
    next();
    ASSERT_TRUE(waitFor([&] { return page() == 5; })) << page();
    EXPECT_EQ(takeMessage(), QStringLiteral("These contacts are already in your Contact List."));
}

// The "All" box and the rows act on each other. Clearing the box clears the rows, and ticking the
// last open row ticks the box.
TEST_F(Import, TheAllBoxFollowsTheRowsAndNoTickedRowIsRefused)
{
    prepareFiles();
    AddFriendsFormImpl& w = open();
    importUpToConfirmation(w);
    w.mSelectContactsPushBtn->click();
    QContactListView* view = w.contactListView();
    w.mSelectAllCheckBox->setChecked(false);
    for (int i = 0; i < view->topLevelItemCount(); ++i)
        EXPECT_FALSE(view->item(i)->isOn());
    next();
    EXPECT_EQ(page(), 10);
    EXPECT_EQ(takeMessage(), QStringLiteral("Please select at least one contact to continue."));
    // The box is checked before each row is ticked, so it must stay off as long as one row is
    // still open.
    for (int i = 0; i < view->topLevelItemCount(); ++i)
    {
        EXPECT_FALSE(w.mSelectAllCheckBox->isChecked());
        view->item(i)->setOn(true);
    }
    EXPECT_TRUE(w.mSelectAllCheckBox->isChecked()); // the last row ticked ticks "All"
    // Next without a ticked row was stopped in the wizard itself; no search went out.
    EXPECT_EQ(service.requestCount("searchUserByEmail"), 0);
}

// Cancel closes at once while nothing has been gathered and asks first after an import has been
// read. The last part cancels in the middle of a search.
TEST_F(Import, CancelAsksOnlyOnceWorkHasBegunAndLateResultsChangeNothing)
{
    prepareFiles();
    {
        // This wizard lives in a block because the next open() destroys it; its reference must not
        // be used beyond that.
        AddFriendsFormImpl& w = open(5);
        w.mCancelPushButton->click();
        EXPECT_EQ(questions, 0);
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(w.result(), QDialog::Rejected);
    }
    AddFriendsFormImpl& w = open();
    importUpToConfirmation(w);
    // The user answers the question with no, so the dialog has to stay open and usable.
    answerCancel = false;
    w.mCancelPushButton->click();
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(w.isVisible());

    // Cancelled while the service is slow to answer the search.
    service.script({FakeAccountService::Script::Delay, 600, "", "searchUserByEmail"});
    next();
    ASSERT_EQ(page(), 11);
    answerCancel = true;
    // Escape has to take the same way as the Cancel button, question included, which brings the
    // count to two.
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_EQ(questions, 2);
    EXPECT_FALSE(w.isVisible());
    // Checked right after closing: no worker may still be running that could reach a closed
    // wizard.
    EXPECT_FALSE(w.action()->workersRunning());
    // Keeps the event loop turning for a while, so that a result still queued would be delivered.
    // If it were acted on, a buddy report, a message or a change of page would give it away.
    QTest::qWait(300);
    EXPECT_EQ(buddiesAddedCalls, 0);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(page(), 11);
}

// The rule is the count divided by 40, rounded down and kept between 1 and 8. So 85 gives 2 and
// 319 gives 7, while 39 gives 0 and is raised to 1, and 400 gives 10 and is cut to 8.
TEST(MailPool, ThreadsAreOneForEveryFortyAddressesBetweenOneAndEight)
{
    const std::pair<int, int> cases[] = {{1, 1}, {39, 1}, {40, 1}, {85, 2}, {319, 7}, {400, 8}, {5000, 8}};
    for (const auto& [addresses, threads] : cases)
        EXPECT_EQ(AddFriendsFormImplAction::SendEmailInvitationsThread::threadsFor(addresses), threads) << addresses;
}

} // namespace
