// The contact tree's three arrangements with contacts in every status: by
// folder, by status and by events; the texts of the rows; switching.
#include "SignedInWindow.h"

#include "velmar/Vemvox-QT/dialogs/SelectFriendFormImpl.h"

#include <QComboBox>
#include <QDialog>
#include <QTextEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QFile>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>

using namespace mwtest;
using Velmar::VelmarDoc;

namespace {

// Each test signs in through the base class with its own contacts in a fake core, drives the
// window, then checks the tree or the calls recorded by that core. What the fixture adds is one
// way to read the whole tree as a single comparable string.
class ContactViews : public SignedInWindow
{
protected:
    // "[group] name name ..." of the tree as shown.
    std::string shown()
    {
        // Rows that are not contact items, such as the placeholder of an empty group, fail the
        // cast and are left out, so an empty group shows as its title alone: "[Contacts] Ann
        // [Phone Book]".
        std::string out;
        QBuddyTreeView* tree = h.window->buddyTree();
        for (int g = 0; g < tree->topLevelItemCount(); ++g)
        {
            QTreeWidgetItem* group = tree->topLevelItem(g);
            out += (g ? " [" : "[") + group->text(0).toStdString() + "]";
            for (int i = 0; i < group->childCount(); ++i)
                if (auto* b = dynamic_cast<QContactListItem*>(group->child(i)))
                    out += " " + b->text(0).toStdString();
        }
        return out;
    }
};

TEST_F(ContactViews, EveryStatusFindsItsGroupInEachArrangement)
{
    // The third argument is the presence: 1 to 4 sort as online below, while 0, 5, 6 and -1 do
    // not. Invis and Unknown get no status text, so their placing cannot come from a text.
    MainFormImpl& w = signedIn([](FakeCore& core) {
        core.addBuddy("sip:a@vx", "Avail", 1).text = "Available";
        core.addBuddy("sip:h@vx", "Happy", 1).text = "Happy to Talk";
        core.addBuddy("sip:b@vx", "Busy", 2).text = "Busy";
        core.addBuddy("sip:away_AT_mail.test@vx", "Away", 3).text = "Away from Desk";
        core.addBuddy("sip:d@vx", "Dnd", 4).text = "Do Not Disturb";
        core.addBuddy("sip:o@vx", "Off", 0).text = "Offline";
        FakeBuddy& fwd = core.addBuddy("sip:f@vx", "Fwd", 0);
        fwd.text = "Offline";
        fwd.forwarding = true;
        core.addBuddy("sip:i@vx", "Invis", 5);
        core.addBuddy("sip:p@vx", "Pend", 6).text = "Pending";
        core.addBuddy("sip:u@vx", "Unknown", -1);
        // Presence 0 alone would put Talk under Offline; the running call takes precedence and
        // moves the row to In Call, just as forwarding moves Fwd to Call Forwarding.
        FakeBuddy& talking = core.addBuddy("sip:t@vx", "Talk", 0);
        talking.inCall = 1;
        // Three different flags, a request received, a request sent and a notification, each
        // suffice to put a contact under Events in view 2.
        core.buddies["sip:b@vx"].callMeReceived = true;
        core.buddies["sip:away_AT_mail.test@vx"].callMeSent = true;
        core.buddies["sip:o@vx"].notify = true;
    });
    auto* views = h.child<QComboBox>("MainFormImpl::mViewComboBox");

    struct Case
    {
        int view;
        const char* expected;
    };
    // Presences 1 to 4 rank alike as online, so Avail (1), Away (3), Busy (2) follow by name and
    // not by number. View 1 has ten names, not eleven: Invis belongs to none of its groups.
    const Case cases[] = {
        // Within a group: online first, then forwarding, then by name.
        {0, "[Contacts] Avail Away Busy Dnd Happy Fwd Invis Off Pend Talk Unknown [Phone Book]"},
        {1, "[Online] Avail Away Busy Dnd Happy [In Call] Talk [Call Forwarding] Fwd [Offline] Off Pend Unknown"},
        {2, "[Events] Away Busy Off [No Event] Avail Dnd Happy Fwd Invis Pend Talk Unknown"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.view);
        views->setCurrentIndex(c.view);
        // A combo box emits its activated signal for a user's choice only, not for
        // setCurrentIndex, so the slot is called by hand; without this the index would change but
        // the tree would not be told.
        w.mViewComboBox_activated(c.view);
        QCoreApplication::processEvents();
        EXPECT_EQ(shown(), c.expected);
        // Resizing and waiting serve the picture alone and come after the text check, giving the
        // window time to lay out and paint at its new size.
        w.resize(320, 640);
        QTest::qWait(100);
        keepShot(&w, QStringLiteral("contacts_view_%1").arg(c.view));
    }

    // The texts are the same in every arrangement.
    for (int view : {0, 1, 2})
    {
        // The tree is still in view 2 from the loop above, so the rows of views 0 and 1 are read
        // while not on display: every arrangement must keep its items up to date, not just the
        // visible one.
        SCOPED_TRACE(view);
        EXPECT_TRUE(w.arrangementItem(view, "sip:a@vx")->mStatusText.isEmpty());
        EXPECT_EQ(w.arrangementItem(view, "sip:h@vx")->mStatusText, QStringLiteral("(Happy to Talk)"));
        // Forwarding replaces the contact's own "Offline" text, whereas plain "Available" above
        // yields no text at all.
        EXPECT_EQ(w.arrangementItem(view, "sip:f@vx")->mStatusText, QStringLiteral("(Forwarding)"));
        // The tooltip is the name, a line break and the mail address, with the _AT_ of the id
        // turned back into @ and the part after the last @ dropped.
        EXPECT_EQ(w.arrangementItem(view, "sip:away_AT_mail.test@vx")->toolTip(0), QStringLiteral("Away\naway@mail.test"));
    }

    // The control interface's list: each group with its count and its
    // contacts; an empty group gives a 0.
    const QString list = w.contactListText();
    // The list goes by folder even though the tree is showing events. A contact takes two lines,
    // id then name, and the count of 11 includes Invis, which the status view leaves out.
    EXPECT_TRUE(list.startsWith(QStringLiteral("Contacts\n11\nsip:a@vx\nAvail\n"))) << list.toStdString();
    EXPECT_TRUE(list.endsWith(QStringLiteral("Phone Book\n0\n"))) << list.toStdString();

    // A buddy moves between groups as its presence changes.
    FakeCore& core = *h.core;
    // The core's record is changed before the notice goes out, since the notice carries just the
    // id and the window has to look up the new state. Presence 1 moves Off to the first status
    // group, and clearing notify moves it to the second event group.
    core.buddies["sip:o@vx"].presence = 1;
    core.buddies["sip:o@vx"].notify = false;
    core.buddyUpdated("sip:o@vx");
    // The window handles the notice through its event queue; delivering its posted events here
    // makes the checks below independent of timing.
    QCoreApplication::sendPostedEvents(&w);
    EXPECT_EQ(w.arrangementItem(1, "sip:o@vx")->parent(), w.statusGroup(0));
    EXPECT_EQ(w.arrangementItem(2, "sip:o@vx")->parent(), w.eventGroup(1));
    // A buddy that is removed leaves every arrangement; signing out empties them.
    core.buddies.erase("sip:o@vx");
    core.buddyRemoved("sip:o@vx");
    QCoreApplication::sendPostedEvents(&w);
    EXPECT_EQ(w.arrangementItem(1, "sip:o@vx"), nullptr);
    EXPECT_EQ(w.arrangementItem(2, "sip:o@vx"), nullptr);
    // No events are delivered between this and the next check, so the arrangements must already be
    // empty when the call returns.
    core.loggedOut();
    EXPECT_EQ(w.arrangementItem(1, "sip:a@vx"), nullptr);
    EXPECT_EQ(w.statusGroup(0)->childCount() <= 1, true); // at most the empty-group placeholder
}

} // namespace

namespace {

// Dialogs whose call-me request is sent at once, as a user who pressed Send.
class SendingDialogs : public MainWindowDialogs
{
public:
    // Returning true stands for Send. The values filled in here reappear in the expected core
    // calls as "2 ring me 3600", which shows that the request is passed on unchanged.
    bool execCallMe(QWidget*, const QStringList& names, CallMeRequest& request) override
    {
        shownNames = names;
        request.importance = 2;
        request.message = "ring me";
        request.expiresSeconds = 3600;
        return true;
    }
    // Holds display names, not ids, as the window handed them to the dialog.
    QStringList shownNames;
};

TEST_F(ContactViews, ACallMeRequestGoesToEveryPickedContact)
{
    // The factory fills this in while the window is being set up. It does not own the object: the
    // pointer is taken before ownership moves away, so it may be used only while the window's side
    // keeps the dialogs alive.
    SendingDialogs* dialogs = nullptr;
    WindowOptions options;
    options.createDialogs = [&](MainFormImpl&) {
        auto d = std::make_unique<SendingDialogs>();
        dialogs = d.get();
        return std::unique_ptr<MainWindowDialogs>(std::move(d));
    };
    MainFormImpl& w = signedIn(
        [](FakeCore& core) {
            core.addBuddy("sip:a@vx", "Ann", 1);
            core.addBuddy("sip:b@vx", "Ben", 1);
            core.addBuddy("sip:c@vx", "Cid", 3);
        },
        options);
    // One dialog answer serves all three contacts, and the core gets a separate request for each,
    // in the order picked. Cid's different presence does not exclude him.
    w.requestCallMe({QStringLiteral("sip:a@vx"), QStringLiteral("sip:b@vx"), QStringLiteral("sip:c@vx")});
    EXPECT_EQ(dialogs->shownNames, (QStringList{QStringLiteral("Ann"), QStringLiteral("Ben"), QStringLiteral("Cid")}));
    EXPECT_EQ(h.core->callsOf("setCallMe"),
              (std::vector<std::string>{"setCallMe sip:a@vx 2 ring me 3600", "setCallMe sip:b@vx 2 ring me 3600",
                                        "setCallMe sip:c@vx 2 ring me 3600"}));
}

TEST_F(ContactViews, TheCallPickerOffersOnlineContactsAndCallsThePickedOne)
{
    // Ben is ruled out by being offline and Cid, though online, by his call, so each condition of
    // the picker has one contact that fails it.
    MainFormImpl& w = signedIn([](FakeCore& core) {
        core.addBuddy("sip:a@vx", "Ann", 1);
        core.addBuddy("sip:b@vx", "Ben", 0);
        core.addBuddy("sip:c@vx", "Cid", 2).inCall = 1;
    });
    // Both the selection and the current row are cleared so that the command has no contact to act
    // on and must open the picker.
    w.buddyTree()->clearSelection();
    w.buddyTree()->setCurrentItem(nullptr);
    w.doCallBuddy();
    // The command returns with the picker still open, so the test can drive it directly, without a
    // timer as for a blocking dialog.
    auto* picker = w.findChild<SelectFriendFormImpl*>(QStringLiteral("MainFormImpl::mSelectFriendForm"));
    ASSERT_NE(picker, nullptr);
    ASSERT_EQ(picker->mIconView->count(), 1) << "only Ann is online and free";
    EXPECT_EQ(static_cast<QBuddyIconViewItem*>(picker->mIconView->item(0))->id(), QStringLiteral("sip:a@vx"));
    keepShot(picker, QStringLiteral("call_contacts_picker"));
    picker->mIconView->item(0)->setSelected(true);
    picker->mOkPushButton->click();
    EXPECT_TRUE(waitFor([&] { return h.core->called("callBuddy sip:a@vx"); }));
}

TEST_F(ContactViews, DeleteContactAsksFirstAndTheListFollowsTheService)
{
    MainFormImpl& w = signedIn([](FakeCore& core) {
        core.addBuddy("sip:a@vx", "Ann", 1);
        core.addBuddy("sip:b@vx", "Ben", 1);
    });
    QTreeWidgetItem* ann = w.buddyItem("sip:a@vx");
    ASSERT_NE(ann, nullptr);
    w.buddyTree()->setCurrentItem(ann);
    // Answer No to the first question, Yes to the second.
    std::vector<QString> asked;
    // The question blocks inside trigger() until it is answered, so the answer has to come from a
    // timer running in the dialog's own event loop. Ticks that find no modal dialog do nothing.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        asked.push_back(dialog->windowTitle() + QStringLiteral("|") +
                        dialog->findChild<QTextEdit*>(QStringLiteral("mTextEdit"))->toPlainText());
        // The text was recorded just before, so the size is already 1 at the first question,
        // giving No, and 2 at the second, giving Yes.
        dialog->findChild<QPushButton*>(QString::fromLatin1(asked.size() == 1 ? "mNoPushButton" : "mYesPushButton"))
            ->click();
    });
    answer.start(50);
    w.menuItem(529, w.buddyMenu())->trigger();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].startsWith(QStringLiteral("Delete this Contact?|Ann will be deleted from your Contact List.")))
        << asked[0].toStdString();
    // After No, nothing may have reached the core.
    EXPECT_TRUE(h.core->callsOf("removeBuddy").empty());
    w.menuItem(529, w.buddyMenu())->trigger();
    // Stopped once both questions are answered, so that no later dialog is clicked away unnoticed.
    answer.stop();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(h.core->callsOf("removeBuddy"), std::vector<std::string>{"removeBuddy sip:a@vx"});
    // Shown until the service has confirmed, then gone.
    EXPECT_NE(shown().find("Ann"), std::string::npos);
    // The test plays the service's confirmation: the record goes first, then the notice, so a
    // window that reads the contacts again no longer finds Ann.
    h.core->buddies.erase("sip:a@vx");
    h.core->buddyRemoved("sip:a@vx");
    EXPECT_TRUE(waitFor([&] { return shown().find("Ann") == std::string::npos; })) << shown();
    EXPECT_NE(shown().find("Ben"), std::string::npos);
}

TEST_F(ContactViews, CallCommandsActOnTheSelectionNotTheFocusedRow)
{
    MainFormImpl& w = signedIn([](FakeCore& core) {
        core.addBuddy("sip:a@vx", "Ann", 1);
        core.addBuddy("sip:b@vx", "Ben", 1);
    });
    QBuddyTreeView* tree = w.buddyTree();
    QTreeWidgetItem* ann = w.buddyItem("sip:a@vx");
    QTreeWidgetItem* ben = w.buddyItem("sip:b@vx");
    ASSERT_TRUE(ann && ben);
    struct Case
    {
        const char* what;
        std::function<void()> act;
    };
    const Case commands[] = {
        {"green button", [&] { w.onAnswerButtonClicked(); }},
        {"Call contact", [&] { w.doCallBuddy(); }},
    };
    for (const Case& c : commands)
    {
        SCOPED_TRACE(c.what);
        // The focus frame on Ann, the selection on Ben: Ben is called.
        tree->clearSelection();
        // NoUpdate moves the focus frame without touching the selection. The plain form of
        // setCurrentItem would select Ann too, and the two states could not be told apart.
        tree->setCurrentItem(ann, 0, QItemSelectionModel::NoUpdate);
        ben->setSelected(true);
        // Cleared right before the command, so the exact comparison sees the calls of this step
        // alone.
        h.core->calls.clear();
        c.act();
        EXPECT_EQ(coreCalls(), std::vector<std::string>{"callBuddy sip:b@vx"});
        // The focus frame alone selects nobody: nobody is called.
        tree->clearSelection();
        tree->setCurrentItem(ann, 0, QItemSelectionModel::NoUpdate);
        h.core->calls.clear();
        c.act();
        EXPECT_TRUE(coreCalls().empty());
        // With nobody selected a command may open the picker instead. It is closed here so that
        // the next command does not start with one left open.
        if (QWidget* picker = w.findChild<QWidget*>(QStringLiteral("MainFormImpl::mSelectFriendForm")))
            picker->close();
        QCoreApplication::processEvents();
    }
}

} // namespace

namespace {

TEST_F(ContactViews, MoveContactToOffersTheOtherFoldersThatTakeContacts)
{
    MainFormImpl& w = signedIn([](FakeCore& core) { core.addBuddy("sip:a_AT_mail.test@vx", "Ann", 1); });
    FakeCore& core = *h.core;
    // Only the phone book besides Ann's own folder: nothing to move to.
    std::unique_ptr<Velmar::BuddyInfo> ann = core.getBuddy("sip:a_AT_mail.test@vx");
    w.showBuddyItemMenu(*ann, w.mapToGlobal(QPoint(30, 30)), true);
    EXPECT_FALSE(w.menuItem(530, w.buddyMenu())->isEnabled());
    w.buddyMenu()->hide();

    auto categories = std::make_shared<VelmarDoc::CategoryMap>();
    (*categories)[""] = {"sip:a_AT_mail.test@vx"};
    (*categories)["Friends"] = {};
    // Friends arrives with no contacts in it, and must still be offered as a target.
    core.categorizedBuddiesReceived(categories);
    ASSERT_TRUE(waitFor([&] { return w.findFolderGroup(QStringLiteral("Friends")) != nullptr; }));
    // The menu is opened again, and its action looked up again, because the command's state and
    // submenu have to reflect the folder that has just arrived.
    w.showBuddyItemMenu(*ann, w.mapToGlobal(QPoint(30, 30)), true);
    QAction* move = w.menuItem(530, w.buddyMenu());
    ASSERT_TRUE(move->isEnabled());
    ASSERT_NE(move->menu(), nullptr);
    // One entry means that Ann's own folder and the phone book are both left out.
    ASSERT_EQ(move->menu()->actions().size(), 1);
    EXPECT_EQ(move->menu()->actions().first()->text(), QStringLiteral("Friends"));
    core.calls.clear();
    move->menu()->actions().first()->trigger();
    // The core is given the mail address, not the contact's id with its _AT_ form.
    EXPECT_EQ(core.callsOf("setBuddyCategory"), std::vector<std::string>{"setBuddyCategory a@mail.test Friends"});
    w.buddyMenu()->hide();
}

// The Connect menu's desktop-sharing commands name no contact: they offer the
// contacts that can share now (whatever is selected), and the picked one is
// invited to view this desktop, or asked to show its own.
TEST_F(ContactViews, TheDesktopSharingPickerOffersCapableContacts)
{
    // Empty executable files stand in for the two desktop-sharing programs, so the test does not
    // depend on what is installed. The directory is deleted with this object, which therefore has
    // to outlive the window's use of it.
    QTemporaryDir vnc;
    for (const char* name : {"vncviewer", "x11vnc"})
    {
        QFile f(vnc.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    WindowOptions options;
    // The directory's path has no slash at its end, so one is added to the stored setting.
    options.store = [&vnc](MemoryStore& s) { s.texts["vncAbsPath"] = (vnc.path() + QLatin1Char('/')).toStdString(); };
    MainFormImpl& w = signedIn(
        [](FakeCore& core) {
            core.addBuddy("sip:a@vx", "Ann", 1).actionSet.insert(Velmar::VelmarDoc::InviteDesktopSharing);
            // Ben is just as online as the other two; the missing action is the sole difference
            // that keeps him out of the picker.
            core.addBuddy("sip:b@vx", "Ben", 1);
            core.addBuddy("sip:c@vx", "Cid", 1).actionSet.insert(Velmar::VelmarDoc::InviteDesktopSharing);
        },
        std::move(options));
    struct Case
    {
        // Selects the command: true offers to show this desktop and must end in a join request,
        // false asks to view the other's and must end in a share request.
        bool show;
        const char* request;
    };
    for (const Case& c : {Case{true, "requestDesktopJoin sip:c@vx"}, Case{false, "requestDesktopShare sip:c@vx"}})
    {
        SCOPED_TRACE(c.request);
        // A selected contact does not stand in for the choice.
        w.buddyTree()->setCurrentItem(w.buddyItem("sip:b@vx"));
        if (c.show)
            w.onDesktopSharingRequestToShowToSelect();
        else
            w.onDesktopSharingRequestToViewToSelect();
        // The guarded pointer becomes null when the picker is destroyed, which lets the last check
        // of the loop wait for its end. The second pass finds its picker by the same name, so the
        // first must be gone by then.
        QPointer<SelectFriendFormImpl> picker =
            w.findChild<SelectFriendFormImpl*>(QStringLiteral("MainFormImpl::mSelectFriendForm"));
        ASSERT_NE(picker, nullptr);
        ASSERT_EQ(picker->mIconView->count(), 2) << "Ben cannot share";
        // The second entry is picked, so a window that simply took the first contact, or the
        // selected Ben, would send the wrong request.
        QListWidgetItem* cid = picker->mIconView->item(1);
        ASSERT_EQ(static_cast<QBuddyIconViewItem*>(cid)->id(), QStringLiteral("sip:c@vx"));
        cid->setSelected(true);
        picker->mOkPushButton->click();
        EXPECT_TRUE(waitFor([&] { return h.core->called(c.request); }));
        EXPECT_TRUE(waitFor([&] { return picker.isNull(); })) << "the picker closes";
    }
}

} // namespace
