// The main window's menus: which items are there, enabled and visible for the
// window's state (signed in, view, selection, call, desktop-sharing programs),
// the tree's right-click menus, and what the commands behind them do.
#include "SignedInWindow.h"

#include "platform/desktop/Desktop.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowLinks.h"
#include "velmar/Vemvox-QT/mainwindow/QNonPresenceContactItem.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QDialog>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

using Velmar::VelmarDoc;

namespace mwtest {
namespace {

// The VNC programs as the preferences look for them.
struct VncPrograms
{
    // The folder is deleted with this object, so declare it before the window that gets its path,
    // and keep it alive for as long as the programs have to be found.
    QTemporaryDir dir;
    // Creates two empty files with the names of the programs. They are never run here. Being
    // present and executable is enough for desktopSharingAvailable() to say yes in the tests that
    // use them.
    VncPrograms()
    {
        for (const char* name : {"vncviewer", "x11vnc"})
        {
            QFile f(dir.filePath(QString::fromLatin1(name)));
            // Opening for writing creates the file, so it must come before setPermissions, which
            // needs an existing file. The QFile closes itself at the end of each round.
            f.open(QIODevice::WriteOnly);
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }
    // QTemporaryDir::path() has no slash at its end, so one is added for the preference value.
    QString path() const { return dir.path() + QLatin1Char('/'); }
};

// Runs `act` on the modal dialog once one is open.
void whenModalOpens(const std::function<void(QWidget&)>& act)
{
    // The timer has no parent and lives until it has found a dialog. Call this function before the
    // line that opens the dialog: a modal exec does not return until the dialog is answered, and
    // only the dialog's own event loop lets the timer fire.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget* modal = QApplication::activeModalWidget())
        {
            // Stopped before `act` runs, because `act` may process events itself, as the language
            // test does with qWait, and a timer still running would then call it a second time.
            // The timer is in the middle of its own signal here, hence deleteLater instead of
            // delete.
            timer->stop();
            timer->deleteLater();
            act(*modal);
        }
    });
    timer->start(20);
}

// Handles both kinds of box the window uses. The program's own message form is known by its named
// Yes and No buttons, which are clicked. A QMessageBox without them is just accepted, so `yes`
// makes no difference there.
void answer(QWidget& dialog, bool yes)
{
    if (auto* button = dialog.findChild<QPushButton*>(yes ? QStringLiteral("mYesPushButton")
                                                          : QStringLiteral("mNoPushButton")))
        button->click();
    else if (auto* box = qobject_cast<QMessageBox*>(&dialog))
        box->accept();
}

// The helpers find a menu item by the command number kept in QAction::data(), not by its text, so
// the checks do not depend on the language. They work on the window in `h`, which a test must have
// made first with h.make() or signedIn().
class Menus : public SignedInWindow
{
protected:
    void TearDown() override
    {
        // The opener is global to the process, and the one a test installs writes to a vector on
        // that test's stack. It is taken out before the base class tears down, so nothing done
        // there can reach the dead vector.
        vx::platform::setUrlOpenerForTesting(nullptr);
        SignedInWindow::TearDown();
    }

    // Without a menu the lookup is left to menuItem(). Pass the menu where the same command sits
    // in several, as 268 does in the File menu and the tray menu.
    bool enabled(int id, QMenu* menu = nullptr) { return item(id, menu)->isEnabled(); }
    QAction* item(int id, QMenu* menu = nullptr)
    {
        QAction* a = h.window->menuItem(id, menu);
        EXPECT_NE(a, nullptr) << id;
        // Stands in for an item that was not found. The EXPECT above has already failed the test,
        // and returning a real action lets callers dereference the result without crashing, so the
        // remaining checks still run.
        static QAction none;
        return a ? a : &none;
    }
    QMenu* menu(const char* name) { return h.window->findChild<QMenu*>(QString::fromLatin1(name)); }
    // Looks only at the top-level entries of the menu bars, not inside their menus. Returns null
    // when no entry has the number.
    QAction* barItem(int id)
    {
        for (QMenuBar* bar : h.window->findChildren<QMenuBar*>())
            for (QAction* a : bar->actions())
                if (a->data().toInt() == id)
                    return a;
        return nullptr;
    }
    // Gives the menu's layout as numbers, with -1 for a separator, so that one comparison covers
    // the items, their order and the separators. Hidden items are listed too.
    std::vector<int> ids(QMenu* m)
    {
        std::vector<int> out;
        for (QAction* a : m->actions())
            out.push_back(a->isSeparator() ? -1 : a->data().toInt());
        return out;
    }
    // Sends the window a full folder list as the core would and waits until the tree shows it. The
    // list must hold an entry with an empty name, the default folder, which is not counted among
    // folderGroups(): {"", "Friends"} waits for 2 - 1 = 1 group.
    void folders(FakeCore& core, std::vector<std::pair<std::string, std::vector<std::string>>> list)
    {
        auto categories = std::make_shared<VelmarDoc::CategoryMap>();
        for (auto& [name, members] : list)
            (*categories)[name] = members;
        core.categorizedBuddiesReceived(categories);
        // An ASSERT in a helper leaves only the helper. The test goes on with its next line,
        // though it is already marked as failed.
        ASSERT_TRUE(waitFor([&] { return h.window->folderGroups().size() == list.size() - 1; }));
    }
    // Right click on a row (null: empty space) with that row alone selected.
    QMenu* rightClick(QTreeWidgetItem* row)
    {
        MainFormImpl& w = *h.window;
        w.buddyTree()->clearSelection();
        if (row)
        {
            w.buddyTree()->setCurrentItem(row);
            row->setSelected(true);
        }
        w.onBuddyTreeViewContextMenu(row, w.mapToGlobal(QPoint(40, 120)), 0);
        QMenu* shown = w.lastContextMenu();
        if (shown)
            shown->hide();
        return shown;
    }
};

TEST_F(Menus, TheMenuBarHasItsFiveMenusWithTheirItemsInOrder)
{
    // The layout of the menus does not depend on being signed in, so the bare window is enough.
    MainFormImpl& w = h.make();
    std::vector<int> bar;
    for (QMenuBar* b : w.findChildren<QMenuBar*>())
        for (QAction* a : b->actions())
            bar.push_back(a->data().toInt());
    EXPECT_EQ(bar, (std::vector<int>{256, 271, 278, 291, 300}));
    // Without the VNC programs the Connect menu has no desktop-sharing items.
    EXPECT_EQ(ids(w.connectMenu()), (std::vector<int>{282, 280, 285, 284, 287, -1, 288}));
    EXPECT_EQ(ids(menu("mChannelsMenu")), (std::vector<int>{289, 290}));
    EXPECT_EQ(ids(menu("mViewOptionsMenu")), (std::vector<int>{561, 562}));
    EXPECT_TRUE(item(562)->isChecked());
    // 561 and 562 exclude each other: triggering one must also take the check mark off the other,
    // which starts out checked.
    item(561)->trigger();
    EXPECT_TRUE(item(561)->isChecked());
    EXPECT_FALSE(item(562)->isChecked());
    EXPECT_EQ(ids(menu("MainFormImpl::mBuddyItemCtxMenu")), (std::vector<int>{539, 540, -1, 541, 542, -1, 543}));
    EXPECT_EQ(ids(w.groupMenu()), (std::vector<int>{536, 537, -1, 538, 548}));
    EXPECT_EQ(ids(w.phoneBookMenu()), (std::vector<int>{546, -1, 547}));
    EXPECT_EQ(item(536, w.groupMenu())->shortcut(), QKeySequence(Qt::Key_F2));
    EXPECT_FALSE(w.desktopSharingAvailable());
}

// (signed in?, view, selection, call, DS programs) -> the items that can act.
TEST_F(Menus, ItemsAreEnabledExactlyWhenTheyCanAct)
{
    VncPrograms vnc;
    WindowOptions options;
    // Leads the preferences to the folder with the two programs. Without them the Connect menu
    // would lack 520 and 521, and the cases below could not find these items. make() runs this
    // function, so it needs `vnc` no longer than that call.
    options.store = [&vnc](MemoryStore& s) { s.texts["vncAbsPath"] = vnc.path().toStdString(); };
    MainFormImpl& w = h.make(std::move(options));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    FakeCore& core = *h.core;

    // Signed out.
    ASSERT_TRUE(w.desktopSharingAvailable());
    // Sign Out is a separate action in the File menu and in the tray menu, so both are checked,
    // here and again after signing out.
    EXPECT_FALSE(enabled(268, w.findChild<QMenu*>(QStringLiteral("mFileMenu"))));
    EXPECT_FALSE(enabled(268, w.trayMenu()));
    EXPECT_FALSE(barItem(271)->isEnabled());
    EXPECT_FALSE(barItem(278)->isEnabled());

    // Ann is the buddy the desktop-sharing step selects, so she carries the action that allows
    // inviting her.
    core.addBuddy("sip:ann@vx", "Ann", 1).actionSet.insert(VelmarDoc::InviteDesktopSharing);
    core.addBuddy("sip:ben@vx", "Ben", 0);
    core.appActions = {VelmarDoc::SendFile, VelmarDoc::SetNotify, VelmarDoc::AppCommandAll, VelmarDoc::CallBuddy,
                       VelmarDoc::AppDesktopSharing, VelmarDoc::AppSoundTest};
    // Setting the field changes only the fake core. This call tells the window which commands the
    // core now allows.
    core.consoleActionsChanged(core.appActions);
    core.logined("Alice Example", "http://127.0.0.1:9/web/", "cookie", "");
    for (const auto& [id, buddy] : core.buddies)
        core.buddyUpdated(id);
    // The wait lets the events of the login and the buddies run, and the second call delivers what
    // is still posted to the window. The cases need a window that has finished signing in.
    QTest::qWait(30);
    QCoreApplication::sendPostedEvents(&w);
    ASSERT_TRUE(w.isSignedIn());

    // One step of a sequence. `set` changes the window, then the items in `on` must be enabled and
    // those in `off` disabled. Items in neither list are not looked at.
    struct Case
    {
        const char* what;
        std::function<void()> set;
        std::vector<int> on;
        std::vector<int> off;
    };
    // The steps run on one window and build on each other, so their order counts. The call must
    // begin before it can end, desktop sharing is switched on before it is switched off, and
    // signing out comes last because it ends the state the others need.
    const Case cases[] = {
        {"signed in, nothing selected", [&] { w.buddyTree()->clearSelection(); },
         {268, 257, 258, 263, 280, 288, 292, 296, 520, 521}, {}},
        {"online buddy selected",
         [&] {
             w.buddyTree()->setCurrentItem(w.buddyItem("sip:ann@vx"));
             w.setDesktopSharingEnabled(true);
             // The desktop-sharing button offers the two choices.
             auto* button = h.child<QImageButtonV3>("MainFormImpl::mDesktopSharingButton");
             // A failure here leaves only this lambda. The checks of the step still follow.
             ASSERT_TRUE(button->isEnabled());
             button->click();
             EXPECT_TRUE(w.desktopSharingMenu()->isVisible());
             keepShot(w.desktopSharingMenu(), QStringLiteral("menu_desktop_sharing"));
             // An open popup would stay in front and take the input during the following steps.
             w.desktopSharingMenu()->hide();
         },
         {520, 521}, {}},
        {"in a call", [&] { core.callSessionsBegun(); }, {}, {288}},
        {"the call over", [&] { core.callSessionsEnding(); }, {288}, {}},
        {"the core allows no desktop sharing", [&] { w.setDesktopSharingEnabled(false); }, {}, {520, 521}},
        {"the core allows no calls", [&] { w.setCallCommandEnabled(false); }, {}, {280}},
        {"signed out", [&] { w.doLogout(); }, {}, {268}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.set();
        // Lets queued updates of the menus take place before their state is read.
        QCoreApplication::processEvents();
        for (int id : c.on)
            EXPECT_TRUE(enabled(id)) << id;
        for (int id : c.off)
            EXPECT_FALSE(enabled(id)) << id;
    }
    EXPECT_FALSE(enabled(268, w.trayMenu()));
}

TEST_F(Menus, DesktopSharingItemsComeAndGoAsOnePair)
{
    VncPrograms vnc;
    WindowOptions options;
    options.store = [&vnc](MemoryStore& s) { s.texts["vncAbsPath"] = vnc.path().toStdString(); };
    MainFormImpl& w = h.make(std::move(options));
    // The two lists differ only in 520 and 521, which belong between 285 and a separator of their
    // own. Taking the pair away must take that separator with it, or a stray -1 would be left
    // behind.
    const std::vector<int> with = {282, 280, 285, 520, 521, -1, 284, 287, -1, 288};
    const std::vector<int> without = {282, 280, 285, 284, 287, -1, 288};
    EXPECT_EQ(ids(w.connectMenu()), with);
    // Each call is made twice to show that repeating it changes nothing: no second pair is
    // inserted and nothing else is removed. The second round shows that the pair returns to the
    // same place after having been away once before.
    for (int round = 0; round < 2; ++round)
    {
        w.disableDesktopSharing();
        w.disableDesktopSharing();
        EXPECT_EQ(ids(w.connectMenu()), without);
        // The menu is destroyed or let go with the items, so a pointer fetched earlier must not be
        // kept across a switch. Ask for it again after enabling.
        EXPECT_EQ(w.desktopSharingMenu(), nullptr);
        w.enableDesktopSharing();
        w.enableDesktopSharing();
        EXPECT_EQ(ids(w.connectMenu()), with);
        ASSERT_NE(w.desktopSharingMenu(), nullptr);
        EXPECT_EQ(ids(w.desktopSharingMenu()), (std::vector<int>{520, 521}));
    }
}

TEST_F(Menus, ARightClickOpensTheMenuOfWhatIsUnderThePointer)
{
    MainFormImpl& w = signedIn([](FakeCore& core) { core.addBuddy("sip:ann@vx", "Ann", 1); });
    FakeCore& core = *h.core;
    folders(core, {{"", {"sip:ann@vx"}}, {"Friends", {}}});
    // The phone book arrives separately from the folders, as a map from number to name. The entry
    // is looked up by its number, and the rows must exist before the table below takes pointers to
    // them.
    core.contactsRetrieved(std::make_shared<VelmarDoc::StringMap>(VelmarDoc::StringMap{{"5551234", "Pizza"}}));
    ASSERT_TRUE(waitFor([&] { return w.phoneBookItem("5551234") != nullptr; }));

    QMenu* group = w.groupMenu();
    // `menu` is the menu expected to open, null for none. `on` and `off` are about being enabled,
    // `shown` and `hidden` about being visible. Leave all four empty when no menu is expected.
    struct Case
    {
        const char* what;
        int view;
        QTreeWidgetItem* row;
        QMenu* menu;
        std::vector<int> on, off, shown, hidden;
    };
    // The row pointers are taken once, while the tree shows the folders, so the rows have to
    // survive the change to the status view. One group menu serves folders, phone book and empty
    // space: rename (536) and delete (537) work only on a folder the user made, while 538 and 548
    // take turns, 548 being there for the phone book.
    const Case cases[] = {
        {"a buddy", 0, w.buddyItem("sip:ann@vx"), w.buddyMenu(), {515, 519}, {}, {}, {}},
        {"a folder", 0, w.findFolderGroup(QStringLiteral("Friends")), group, {536, 537}, {}, {538}, {548}},
        {"the phone book", 0, w.phoneBookGroup(), group, {}, {536, 537}, {548}, {538}},
        {"the default folder", 0, w.defaultGroup(), group, {}, {536, 537}, {538}, {548}},
        {"empty space", 0, nullptr, group, {}, {536, 537}, {}, {}},
        {"a phone-book entry", 0, w.phoneBookItem("5551234"), w.phoneBookMenu(), {546, 547}, {}, {}, {}},
        {"empty space by status", 1, nullptr, nullptr, {}, {}, {}, {}},
        {"a status group", 1, w.statusGroup(0), nullptr, {}, {}, {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The slot is called directly in place of a user's choice, and only when the view really
        // changes, so that the tree is not rebuilt between cases of the same view.
        if (w.findChild<QComboBoxEx*>(QStringLiteral("MainFormImpl::mViewComboBox"))->currentIndex() != c.view)
            w.mViewComboBox_activated(c.view);
        // The menu's state is read while it is up (closing it re-enables the folder items).
        w.buddyTree()->clearSelection();
        // The handler gets the row as an argument, but the state of the items can depend on the
        // selection as well, so both are made to agree. For empty space the selection stays empty.
        if (c.row)
        {
            w.buddyTree()->setCurrentItem(c.row);
            c.row->setSelected(true);
        }
        w.onBuddyTreeViewContextMenu(c.row, w.mapToGlobal(QPoint(40, 120)), 0);
        // lastContextMenu() must be null after a click that opens nothing. A menu left over from
        // an earlier case would fail the two status cases.
        EXPECT_EQ(w.lastContextMenu(), c.menu);
        for (int id : c.on)
            EXPECT_TRUE(enabled(id, c.menu)) << id;
        for (int id : c.off)
            EXPECT_FALSE(enabled(id, c.menu)) << id;
        for (int id : c.shown)
            EXPECT_TRUE(item(id, c.menu)->isVisible()) << id;
        for (int id : c.hidden)
            EXPECT_FALSE(item(id, c.menu)->isVisible()) << id;
        if (c.menu)
        {
            if (std::string(c.what) == "a folder")
                keepShot(c.menu, QStringLiteral("menu_folder"));
            c.menu->hide();
        }
    }
    // Closing the folder menu makes its items usable again (for the keys).
    EXPECT_TRUE(enabled(536, group));
}

TEST_F(Menus, EachCommandReachesTheCoreAsItShould)
{
    std::vector<QString> opened;
    // Collects the addresses instead of starting a browser. Returning true reports each one as
    // opened.
    vx::platform::setUrlOpenerForTesting([&opened](const QUrl& url) {
        opened.push_back(url.toString());
        return true;
    });
    WindowOptions options;
    options.store = [](MemoryStore& s) {
        s.texts["ForumUrl"] = "https://forum.vemvox.test/";
        s.texts["ServiceStatusUrl"] = "javascript:alert(1)";
        s.texts["SoundTestUri"] = "sip:echo@vemvox.test";
        s.texts["PartnerChannelEnglishUri"] = "sip:en@partner.test";
        s.texts["PartnerChannelChineseUri"] = "sip:zh@partner.test";
    };
    MainFormImpl& w = signedIn(
        [](FakeCore& core) {
            core.addBuddy("sip:ann@vx", "Ann", 1);
            // The help and home pages are built from this base. Help adds faq.html to it, the home
            // page uses it as it is.
            core.webBase = "http://127.0.0.1:9/web/";
        },
        std::move(options));
    FakeCore& core = *h.core;
    // The four entries give three folder groups. Each has its part below: Friends is renamed, Work
    // is deleted, and Full receives a contact so that it cannot be deleted.
    folders(core, {{"", {"sip:ann@vx"}}, {"Friends", {}}, {"Work", {}}, {"Full", {}}});
    core.contactsRetrieved(std::make_shared<VelmarDoc::StringMap>(VelmarDoc::StringMap{{"5551234", "Pizza"}}));
    ASSERT_TRUE(waitFor([&] { return w.phoneBookItem("5551234") != nullptr; }));

    auto select = [&](QTreeWidgetItem* row) {
        w.buddyTree()->clearSelection();
        w.buddyTree()->setCurrentItem(row);
        row->setSelected(true);
    };
    // Calls the handler as the tree does when editing ends and returns the text the row shows
    // afterwards. After a refused rename this is the old name, which is how the cases tell that
    // the row was put back.
    auto rename = [&](const char* folder, const char* text) {
        QBuddyGroup* g = w.findFolderGroup(QString::fromUtf8(folder));
        w.onBuddyTreeViewItemRenamed(g, 0, QString::fromUtf8(text));
        return g->text(0);
    };
    // `calls` holds the exact log lines expected from the fake core, blanks included, so the two
    // blanks that end a callUri line count. `pages` holds the addresses expected to be opened.
    struct Case
    {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> calls;
        std::vector<QString> pages;
    };
    // The cases share one core and depend on their order. The refused renames look up Friends, so
    // they come before the real one, and the clash with Work needs Work to exist still. White
    // space is tidied before a name is judged: "  \n" is nothing, and " Best\nFriends " becomes
    // "Best Friends".
    const Case cases[] = {
        {"sound test", [&] { w.doSoundTest(); }, {"callUri sip:echo@vemvox.test  "}, {}},
        {"channel (English)", [&] { item(289)->trigger(); }, {"callUri sip:en@partner.test  "}, {}},
        {"channel (Chinese)", [&] { item(290)->trigger(); }, {"callUri sip:zh@partner.test  "}, {}},
        {"rename to the same name in other letters", [&] { EXPECT_EQ(rename("Friends", "friends"), "Friends"); }, {}, {}},
        {"rename to nothing", [&] { EXPECT_EQ(rename("Friends", "  \n"), "Friends"); }, {}, {}},
        {"rename to another folder's name", [&] { EXPECT_EQ(rename("Friends", "Work"), "Friends"); }, {}, {}},
        {"rename", [&] { rename("Friends", " Best\nFriends "); }, {"renameCategory Friends Best Friends"}, {}},
        {"delete an empty folder: no", [&] {
             select(w.findFolderGroup(QStringLiteral("Work")));
             // Set up before the trigger, because the trigger returns only once the question is
             // answered.
             whenModalOpens([](QWidget& d) { answer(d, false); });
             item(537, w.groupMenu())->trigger();
         }, {}, {}},
        {"delete an empty folder: yes", [&] {
             select(w.findFolderGroup(QStringLiteral("Work")));
             whenModalOpens([](QWidget& d) {
                 EXPECT_EQ(d.windowTitle(), QStringLiteral("Delete Folder"));
                 answer(d, true);
             });
             item(537, w.groupMenu())->trigger();
         }, {"deleteCategory Work"}, {}},
        {"delete a folder that holds a contact", [&] {
             QBuddyGroup* full = w.findFolderGroup(QStringLiteral("Full"));
             // Moves Ann into the folder as if the core had confirmed it. The folder counts as
             // full only when her row hangs under it, hence the wait.
             core.buddyCategorySet("sip:ann@vx", "Full", VelmarDoc::Ok);
             ASSERT_TRUE(waitFor([&] { return w.buddyItem("sip:ann@vx")->parent() == full; }));
             // Drops whatever the move has logged, so that the case sees only what the attempt to
             // delete causes.
             core.calls.clear();
             select(full);
             // A folder with contacts brings up a plain notice, not the Yes/No question, and
             // nothing is sent to the core however it is closed.
             whenModalOpens([](QWidget& d) {
                 EXPECT_NE(qobject_cast<QMessageBox*>(&d), nullptr);
                 d.close();
             });
             item(537, w.groupMenu())->trigger();
         }, {}, {}},
        {"delete a phone-book number", [&] {
             select(w.phoneBookItem("5551234"));
             whenModalOpens([](QWidget& d) { answer(d, true); });
             item(547, w.phoneBookMenu())->trigger();
         }, {"removeContactAsync 5551234"}, {}},
        {"forum", [&] { item(298)->trigger(); }, {}, {QStringLiteral("https://forum.vemvox.test/")}},
        {"help", [&] { item(305)->trigger(); }, {}, {QStringLiteral("http://127.0.0.1:9/web/faq.html")}},
        {"home page", [&] { item(299)->trigger(); }, {}, {QStringLiteral("http://127.0.0.1:9/web/")}},
        {"a service-status address that is no web page", [&] { item(304)->trigger(); }, {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        core.calls.clear();
        opened.clear();
        c.act();
        QCoreApplication::processEvents();
        // Keeps only the calls the cases are about, as the core also logs others. rfind(text, 0)
        // == 0 means "starts with". The short "remove" lets every kind of removal through, so an
        // unexpected one fails the comparison.
        std::vector<std::string> seen;
        for (const std::string& call : core.calls)
            if (call.rfind("callUri", 0) == 0 || call.rfind("renameCategory", 0) == 0 ||
                call.rfind("deleteCategory", 0) == 0 || call.rfind("remove", 0) == 0)
                seen.push_back(call);
        EXPECT_EQ(seen, c.calls);
        EXPECT_EQ(opened, c.pages);
    }
}

TEST_F(Menus, ANewFolderIsAddedAndRenamedRightAway)
{
    MainFormImpl& w = signedIn();
    FakeCore& core = *h.core;
    // The folder is there as soon as the command returns, without waiting for an answer from the
    // core, so no waitFor is needed.
    item(274)->trigger();
    ASSERT_EQ(w.folderGroups().size(), 1u);
    QBuddyGroup* folder = w.folderGroups().back();
    EXPECT_EQ(folder->text(0), QStringLiteral("New Folder"));
    EXPECT_TRUE(core.called("addCategory New Folder"));
    // "New Folder" is taken by now, so the next one gets a number: "New Folder 1".
    item(274)->trigger();
    EXPECT_TRUE(core.called("addCategory New Folder 1"));
}

TEST_F(Menus, AnAddressFromOutsideOpensTheAddContactsFlowAndAddsNothing)
{
    // Takes the place of the real dialogs and notes the targets it is asked to open. The window
    // owns this object, while the list belongs to the test.
    struct AddRecorder : MainWindowDialogs
    {
        QStringList* targets;
        explicit AddRecorder(QStringList* t) : targets(t) {}
        void openAddContactFor(const QString& target) override { *targets << target; }
    };
    QStringList targets;
    WindowOptions options;
    options.createDialogs = [&targets](MainFormImpl&) { return std::make_unique<AddRecorder>(&targets); };
    MainFormImpl& w = signedIn({}, std::move(options));
    for (const char* target : {"bob@mail.test", "sip:carol@vx", "5551234"})
    {
        // Each target is waited for before the next is set, so every one is seen to open the flow
        // by itself and the order of the list is certain.
        const int before = targets.size();
        w.setPendingAddContactTarget(QString::fromLatin1(target));
        ASSERT_TRUE(waitFor([&] { return targets.size() == before + 1; }));
    }
    EXPECT_EQ(targets, (QStringList{"bob@mail.test", "sip:carol@vx", "5551234"}));
    // The flow only offers the contact. Neither way of adding buddies may have been called before
    // the user agrees.
    EXPECT_TRUE(h.core->callsOf("asyncAddBuddy").empty());
    EXPECT_TRUE(h.core->callsOf("addBuddiesAsync").empty());
}

TEST_F(Menus, APasswordChangeFromTheControlInterfaceDoesNotHoldTheWindow)
{
    MainFormImpl& w = signedIn();
    FakeCore& core = *h.core;
    struct Case
    {
        const char* what;
        VelmarDoc::Result result;
        bool changed;
    } cases[] = {{"accepted", VelmarDoc::Ok, true}, {"refused", VelmarDoc::AuthFailure, false}};
    // The second round also shows that a finished change makes room for a new one: its first ask
    // is not refused although one was made before.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        core.calls.clear();
        // Vectors instead of plain flags, so that an answer that never comes, comes once or comes
        // twice can be told apart.
        std::vector<bool> answers, second;
        w.changePasswordAsync(QStringLiteral("n3w"), [&answers](bool ok) { answers.push_back(ok); });
        // A second ask while the first runs is refused at once.
        w.changePasswordAsync(QStringLiteral("other"), [&second](bool ok) { second.push_back(ok); });
        // The refusal arrives before changePasswordAsync returns, while the first ask has no
        // answer yet. That shows that the window does not wait inside the call for the core.
        EXPECT_EQ(second, std::vector<bool>{false});
        EXPECT_TRUE(answers.empty());
        // callsOf also returns longer names that match the text given, so "changePassword" finds
        // the asynchronous call too. Only the first password may have reached the core.
        EXPECT_EQ(core.callsOf("changePassword"), std::vector<std::string>{"changePasswordAsync n3w"});
        // The core's verdict. Only now may the first callback run, with true for Ok and false for
        // a refusal.
        core.passwordChanged(c.result, "cookie");
        ASSERT_TRUE(waitFor([&] { return !answers.empty(); }));
        EXPECT_EQ(answers, std::vector<bool>{c.changed});
    }
}

TEST(WebLinks, PagesFollowTheLanguageAndBrandLinksStayOnTheBrandsHosts)
{
    const QString base = QStringLiteral("https://www.vemvox.test/");
    // `help` and `home` are what is added to the base address. The full code counts, not just the
    // language: de_DE has a help page of its own, whereas "de" falls back to the general one. Only
    // the two Chinese codes lead to a home page of their own.
    struct Help
    {
        const char* language;
        const char* help;
        const char* home;
    } pages[] = {{"en_US", "faq.html", ""}, {"zh_TW", "tw/faq.html", "tw/"}, {"zh_CN", "cn/faq.html", "cn/"},
                 {"de_DE", "de/faq.html", ""}, {"de", "faq.html", ""}};
    for (const Help& p : pages)
    {
        SCOPED_TRACE(p.language);
        EXPECT_EQ(helpPageUrl(base, QString::fromLatin1(p.language)), base + QString::fromLatin1(p.help));
        EXPECT_EQ(homePageUrl(base, QString::fromLatin1(p.language)), base + QString::fromLatin1(p.home));
    }
    const auto brandHost = [](const QString& host) { return host == QLatin1String("brand.test"); };
    // A link is taken only if it is https, its host passes the predicate and it carries no user
    // name. The second and fourth rows have the right host and still fail, one for its scheme and
    // one for the user part.
    struct Link
    {
        const char* url;
        bool taken;
    } links[] = {{"https://brand.test/help", true},   {"http://brand.test/help", false},
                 {"https://evil.test/help", false},   {"https://user@brand.test/", false},
                 {"javascript:alert(1)", false},      {"file:///etc/passwd", false},
                 {"", false}};
    for (const Link& l : links)
        EXPECT_EQ(isBrandLink(QString::fromLatin1(l.url), brandHost), l.taken) << l.url;
    std::vector<QString> opened;
    vx::platform::setUrlOpenerForTesting([&opened](const QUrl& url) {
        opened.push_back(url.toString());
        return true;
    });
    // Of these six, the https, http and mailto addresses reach the opener. The other three schemes
    // are dropped without a call.
    for (const char* url : {"https://a.test/", "http://b.test/x", "mailto:c@d.test", "file:///etc/passwd",
                            "javascript:alert(1)", "vemvoxto:x"})
        openSafeWebPage(QString::fromLatin1(url));
    // This test has no fixture to clean up after it, so it removes its opener itself, before
    // `opened` goes out of scope.
    vx::platform::setUrlOpenerForTesting(nullptr);
    EXPECT_EQ(opened, (std::vector<QString>{"https://a.test/", "http://b.test/x", "mailto:c@d.test"}));
}

} // namespace
} // namespace mwtest

namespace mwtest {
namespace {

// Tests that replace what the system reports about idle time and full-screen programs. Both
// sources are global to the process and may refer to a test's local variables, so TearDown removes
// them before the base class takes over.
class PresenceAutomation : public SignedInWindow
{
protected:
    void TearDown() override
    {
        vx::platform::setIdleSourceForTesting(nullptr);
        vx::platform::setFullScreenSourceForTesting(nullptr);
        SignedInWindow::TearDown();
    }
};

TEST_F(PresenceAutomation, IdleMakesTheUserAwayAndTheFirstInputBringsHimBack)
{
    int idle = 0;
    // Reads the local variable at each call, so a step changes the idle time just by assigning to
    // it.
    vx::platform::setIdleSourceForTesting([&idle] { return idle; });
    MainFormImpl& w = signedIn();
    FakeCore& core = *h.core;
    w.menuItem(259, w.statusMenu())->trigger(); // Happy to Talk
    // `code` is the presence expected after the step: 1 while present, 3 when made away. Happy to
    // Talk and Available share code 1, so the code alone does not prove that the right one was
    // restored, and the text is compared at the end. The steps follow on from each other: the
    // "input" step can bring back only what the away steps saved.
    struct Step
    {
        const char* what;
        int idleMs;
        bool inCall;
        int code;
    } steps[] = {
        {"just under the limit", 20 * 60000 - 1, false, 1},
        {"at the limit", 20 * 60000, false, 3},
        {"still idle", 40 * 60000, false, 3},
        {"input", 200, false, 1},
        {"idle in a call", 30 * 60000, true, 1},
        {"no idle time to be had", -1, false, 1},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        idle = s.idleMs;
        core.inCall = s.inCall;
        // The timer's handler is called directly, so nobody waits for minutes. The limit is 20 *
        // 60000 = 1200000 ms and is itself included: 1199999 leaves the presence alone, 1200000
        // changes it. A call under way or an idle time of -1 also leaves it alone.
        w.onAppIdleTimeoutTimer();
        EXPECT_EQ(w.currentStatus().code, s.code);
    }
    // The saved presence came back as it was, text and all.
    EXPECT_EQ(w.currentStatus().text, QStringLiteral("Happy to Talk"));
}

TEST_F(PresenceAutomation, AFullScreenProgramMakesTheUserWorkingUntilItLeaves)
{
    bool full = false;
    vx::platform::setFullScreenSourceForTesting([&full](const QWidget*) { return full; });
    WindowOptions options;
    // Adds bit 11 (2048) to the default flags, which turns the watch on. The other defaults stay
    // as they are.
    options.store = [](MemoryStore& s) { s.ints["CtrlFlags"] = Preferences::kDefaultCtrlFlags | (1 << 11); };
    MainFormImpl& w = signedIn({}, std::move(options));
    w.menuItem(258, w.statusMenu())->trigger(); // Available
    // Choosing Available is what starts the watch. The steps below would prove little if it were
    // not running.
    ASSERT_TRUE(w.fullScreenCheckRunning());
    struct Step
    {
        const char* what;
        bool fullScreen;
        int code;
    } steps[] = {
        {"nothing in front", false, 1},
        {"a full-screen program", true, 2},
        {"still there", true, 2},
        {"gone", false, 1},
        {"back again", true, 2},
        {"gone again", false, 1},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        full = s.fullScreen;
        // Called by hand in place of the timer. Code 2 is the presence set while a program fills
        // the screen, and 1 is the one to return to. The watch has to go on in both states, or the
        // program's leaving would go unnoticed.
        w.onCheckFullScreenTimer();
        EXPECT_EQ(w.currentStatus().code, s.code);
        EXPECT_TRUE(w.fullScreenCheckRunning());
    }
    // Choosing another presence ends the watch, a chosen "Working" too.
    for (int choice : {262, 258, 260})
    {
        // 262 ends the watch, 258 in the middle starts it again, and so 260 is also chosen while
        // it is running.
        w.menuItem(choice, w.statusMenu())->trigger();
        EXPECT_EQ(w.fullScreenCheckRunning(), choice == 258) << choice;
    }
}

TEST_F(PresenceAutomation, WithoutTheSettingNoFullScreenWatchRuns)
{
    // The preferences are the plain ones, without bit 11, so the same choice of Available must not
    // start the watch.
    MainFormImpl& w = signedIn();
    w.menuItem(258, w.statusMenu())->trigger();
    EXPECT_FALSE(w.fullScreenCheckRunning());
}

} // namespace
} // namespace mwtest

#include "velmar/Vemvox-QT/dialogs/MessageFormImpl.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"

#include <QLabel>

namespace mwtest {
namespace {

class LanguageSwitch : public SignedInWindow
{
protected:
    void TearDown() override
    {
        // The window goes first, then the language. Setting the locale affects the whole
        // application, and other tests compare English texts, so it must not stay German.
        SignedInWindow::TearDown();
        locale.setLocale(QStringLiteral("en_US"));
    }
    // Searches all top-level widgets of the application, because the message windows are not
    // reached through the main window here.
    static QList<QIMForm*> imForms()
    {
        QList<QIMForm*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* form = qobject_cast<QIMForm*>(w))
                out << form;
        return out;
    }
    // A member of this class is destroyed before those of its base, the harness with the window
    // among them. The window is given this object's address, so it must be gone by the end of
    // TearDown.
    QLocaleUtil locale{QStringLiteral(VX_LOCALE_DIR)};
};

TEST_F(LanguageSwitch, EveryOpenWindowTakesTheNewLanguageAtOnce)
{
    ASSERT_TRUE(locale.isAvailable(QStringLiteral("de_DE")));
    ASSERT_TRUE(locale.setLocale(QStringLiteral("en_US")));
    WindowOptions options;
    options.locale = &locale;
    MainFormImpl& w = signedIn([](FakeCore& core) { core.addBuddy("sip:ann@vx", "Ann", 1); }, std::move(options));
    w.dialogs().showIMForm("sip:ann@vx");
    ASSERT_EQ(imForms().size(), 1);
    QIMForm* im = imForms().first();
    // These pointers, like `im`, are fetched once and used after each switch. The widgets must
    // therefore get new texts in place; rebuilding them would leave the pointers dangling.
    auto* fileMenu = w.findChild<QMenu*>(QStringLiteral("mFileMenu"));
    auto* combo = w.findChild<QComboBoxEx*>(QStringLiteral("MainFormImpl::mViewComboBox"));

    // The texts expected in one language, one from each kind of place that has to follow. The
    // order is German, English, German, starting from English, so each round is a real change. It
    // ends in German, which the last check of the test relies on.
    struct Texts
    {
        const char* code;
        const char* file;
        const char* signOut;
        const char* deleteFolder;
        const char* away;
        const char* view;
        const char* to;
        const char* yes;
    } languages[] = {
        {"de_DE", "&Datei", "Ab&melden", "Ordner &löschen", "Nicht am Platz", "Kontaktliste - Ordner", "An:", "&Ja"},
        {"en_US", "&File", "Sign &Out", "&Delete Folder", "Away from Desk", "Contact List - Folders", "To:", "&Yes"},
        {"de_DE", "&Datei", "Ab&melden", "Ordner &löschen", "Nicht am Platz", "Kontaktliste - Ordner", "An:", "&Ja"},
    };
    // Set only after all rounds are through. An ASSERT in the lambda leaves just the lambda, so
    // this flag tells whether it got to its end.
    bool checked = false;
    whenModalOpens([&](QWidget& box) {
        for (const Texts& t : languages)
        {
            SCOPED_TRACE(t.code);
            ASSERT_TRUE(w.changeLanguage(QString::fromLatin1(t.code)));
            EXPECT_EQ(fileMenu->title(), QString::fromUtf8(t.file));
            EXPECT_EQ(w.menuItem(268, fileMenu)->text(), QString::fromUtf8(t.signOut));
            EXPECT_EQ(w.menuItem(537, w.groupMenu())->text(), QString::fromUtf8(t.deleteFolder));
            EXPECT_EQ(w.menuItem(261, w.statusMenu())->text(), QString::fromUtf8(t.away));
            EXPECT_EQ(combo->itemText(0), QString::fromUtf8(t.view));
            // The entries must be replaced, not appended: a second set would make ten.
            EXPECT_EQ(combo->count(), 5);
            auto* to = im->findChild<QLabel*>(QStringLiteral("QIMForm::mToLabel"));
            ASSERT_NE(to, nullptr);
            EXPECT_EQ(to->text(), QString::fromUtf8(t.to));
            // The box is open and modal during the switch, so this shows that a dialog waiting for
            // its answer is translated too.
            EXPECT_EQ(box.findChild<QPushButton*>(QStringLiteral("mYesPushButton"))->text(), QString::fromUtf8(t.yes));
            // The language's font reaches the contact tree and the menus.
            EXPECT_EQ(w.buddyTree()->font().family(), QApplication::font().family());
            EXPECT_EQ(fileMenu->font().family(), QApplication::font().family());
            // "de_DE" gives "de" for the file names. The third round therefore overwrites the
            // pictures of the first.
            const QString lang = QString::fromLatin1(t.code).left(2);
            keepShot(&w, QStringLiteral("language_main_%1").arg(lang));
            // View 3 is the group directory. The tree is put back to the folders, view 0, before
            // the next round.
            w.mViewComboBox_activated(3);
            QTest::qWait(20);
            keepShot(&w, QStringLiteral("language_group_directory_%1").arg(lang));
            w.mViewComboBox_activated(0);
            keepShot(&box, QStringLiteral("language_box_%1").arg(lang));
            keepShot(im, QStringLiteral("language_im_%1").arg(lang));
            for (QMenu* m : {fileMenu, w.findChild<QMenu*>(QStringLiteral("mContactsMenu")), w.connectMenu(),
                             w.findChild<QMenu*>(QStringLiteral("mToolsMenu")), w.helpMenu(), w.trayMenu(),
                             w.statusMenu(), w.buddyMenu(), w.groupMenu(), w.phoneBookMenu(),
                             w.findChild<QMenu*>(QStringLiteral("mViewOptionsMenu")),
                             w.findChild<QMenu*>(QStringLiteral("MainFormImpl::mBuddyItemCtxMenu"))})
            {
                m->popup(w.mapToGlobal(QPoint(20, 40)));
                QTest::qWait(20);
                // Takes the part of the object name after the last colon, so
                // "MainFormImpl::mBuddyItemCtxMenu" gives "mBuddyItemCtxMenu" and the file name
                // has no colons. A name without one, such as "mFileMenu", stays whole.
                keepShot(m, QStringLiteral("menu_%1_%2").arg(m->objectName().section(QLatin1Char(':'), -1), lang));
                m->hide();
            }
        }
        checked = true;
        answer(box, false);
    });
    // Blocks until the lambda above has clicked No, which this form reports as 2.
    EXPECT_EQ(execMessageForm(w.windowSkin(), &w, QStringLiteral("Vemvox"), QStringLiteral("Switch?")), 2);
    EXPECT_TRUE(checked);
    // An unknown language is refused and leaves the current one in force.
    EXPECT_FALSE(w.changeLanguage(QStringLiteral("xx_YY")));
    EXPECT_EQ(locale.currentLocale(), QStringLiteral("de_DE"));
}

} // namespace
} // namespace mwtest

namespace mwtest {
namespace {

TEST_F(Menus, ABrandNameReachesTheTextsThatCarryIt)
{
    MainFormImpl& w = signedIn();
    w.updateAllCoBrandNameString(QStringLiteral("Acme"));
    // An empty name does not wipe the brand out: the texts below must still carry the one set
    // before.
    w.updateAllCoBrandNameString(QString());
    EXPECT_EQ(h.child<QComboBoxEx>("MainFormImpl::mViewComboBox")->itemText(3), QStringLiteral("Acme Group Directory"));
    EXPECT_EQ(h.child<QWidget>("MainFormImpl::mAddBuddyButton")->toolTip(),
              QStringLiteral("Invite more people to be my Acme contacts"));
}

} // namespace
} // namespace mwtest

namespace mwtest {
namespace {

// The real check against the test desktop's window manager.
TEST_F(PresenceAutomation, TheWindowManagerTellsAFullScreenWindowInFront)
{
    MainFormImpl& w = signedIn();
    // The window itself is in front but not full screen, so the answer starts out as no.
    EXPECT_FALSE(vx::platform::fullScreenProgramInFront(&w));
    QWidget other;
    other.setWindowTitle(QStringLiteral("A film"));
    other.showFullScreen();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    // The check concerns the window in front, so being full screen is not enough: the other window
    // must be active as well.
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    // The window manager carries out such changes in its own time, so the answer is polled for up
    // to five seconds, here and after the return to normal size.
    EXPECT_TRUE(waitFor([&] { return vx::platform::fullScreenProgramInFront(&w); }, 5000));
    other.showNormal();
    other.resize(200, 150);
    EXPECT_TRUE(waitFor([&] { return !vx::platform::fullScreenProgramInFront(&w); }, 5000));
    other.close();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    EXPECT_FALSE(vx::platform::fullScreenProgramInFront(&w));
}

} // namespace
} // namespace mwtest

#include "velmar/Vemvox-QT/calllog/QCallLogCtrlPanel.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowCallLog.h"
#include "velmar/Vemvox-QT/mainwindow/MonitorPanel.h"

namespace mwtest {
namespace {

// A left click on the event icon of a buddy row opens the buddy event menu
// for that buddy; the rest of the row, and a row without events, do not.
TEST_F(Menus, AClickOnABuddysEventIconOpensItsEventMenu)
{
    // Ann and Ben have between them one of each event: Ann a call-me request sent and two missed
    // calls, Ben a notify alert and a call-me request received. Cyd has none and serves as the
    // counter-example.
    MainFormImpl& w = signedIn([](FakeCore& core) {
        FakeBuddy& ann = core.addBuddy("sip:ann@vx", "Ann", 1);
        ann.callMeSent = true;
        ann.missed = 2;
        FakeBuddy& ben = core.addBuddy("sip:ben@vx", "Ben", 1);
        ben.notify = true;
        ben.callMeReceived = true;
        core.addBuddy("sip:cyd@vx", "Cyd", 1);
    });
    FakeCore& core = *h.core;
    QMenu* events = menu("MainFormImpl::mBuddyItemCtxMenu");
    ASSERT_NE(events, nullptr);
    QBuddyTreeView* tree = w.buddyTree();

    // Clicks a row `x` pixels from the tree's left edge; the menu that opened.
    auto click = [&](const char* id, int x) -> QMenu* {
        QBuddyItem* row = w.buddyItem(id);
        // The row must be scrolled into view first, since the click goes to a position inside the
        // viewport and visualItemRect gives the place of the row there.
        tree->scrollToItem(row);
        const QRect r = tree->visualItemRect(row);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(x, r.center().y()));
        QCoreApplication::processEvents();
        // The menu is expected to open without blocking, so its visibility can be read right after
        // the click.
        QMenu* open = events->isVisible() ? events : nullptr;
        return open;
    };
    // `x` picks the part of the row: 8 falls on the event icon, 60 on the name. The items follow
    // the buddy's events: 539 missed calls, 540 a request received, 541 a notify alert, 542 a
    // request sent. 543 clears them all and is usable with any event.
    struct Case
    {
        const char* what;
        const char* id;
        int x;
        bool opens;
        std::vector<int> on, off;
    };
    const Case cases[] = {
        {"missed calls and a call-me request sent", "sip:ann@vx", 8, true, {539, 542, 543}, {540, 541}},
        {"a notify-me alert and a call-me request received", "sip:ben@vx", 8, true, {540, 541, 543}, {539, 542}},
        {"the name of a buddy with events", "sip:ann@vx", 60, false, {}, {}},
        {"the icon place of a buddy without events", "sip:cyd@vx", 8, false, {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        QMenu* open = click(c.id, c.x);
        EXPECT_EQ(open != nullptr, c.opens);
        if (!open)
            continue;
        EXPECT_EQ(w.lastContextMenu(), events);
        // The items act on the buddy clicked.
        EXPECT_EQ(w.buddyTree()->selectedItems(), QList<QTreeWidgetItem*>{w.buddyItem(c.id)});
        for (int id : c.on)
            EXPECT_TRUE(enabled(id, events)) << id;
        for (int id : c.off)
            EXPECT_FALSE(enabled(id, events)) << id;
        // Just under the icon.
        const QRect r = tree->visualItemRect(w.buddyItem(c.id));
        EXPECT_EQ(events->pos(), tree->viewport()->mapToGlobal(r.bottomLeft()));
        if (c.id == std::string("sip:ann@vx"))
            keepShot(events, QStringLiteral("menu_buddy_events_open"));
        // A menu left open would catch the next click and would also be taken for the result of a
        // case that should open none.
        events->hide();
    }

    // What each item does, for the buddy the menu was opened on.
    ASSERT_NE(click("sip:ann@vx", 8), nullptr);
    // Closing the menu must not forget the buddy it was opened for, because the items triggered
    // next still act on Ann.
    events->hide();
    core.calls.clear();
    item(539, events)->trigger();
    item(543, events)->trigger();
    EXPECT_EQ(core.callsOf("clear"),
              (std::vector<std::string>{"clearMissedCall sip:ann@vx", "clearAllNotifications sip:ann@vx"}));
    // "Call-Me Received": the call log, showing the received call-me requests.
    ASSERT_NE(click("sip:ben@vx", 8), nullptr);
    events->hide();
    item(540, events)->trigger();
    auto* view = h.child<QComboBoxEx>("MainFormImpl::mViewComboBox");
    // View 4 is the call log. Its panel is fetched only after the switch.
    EXPECT_EQ(view->currentIndex(), 4);
    QCallLogCtrlPanel* log = MainWindowCallLog::of(w).panel();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->currentMask(), 32);
    // Asked again while it shows them, it still does.
    item(540, events)->trigger();
    EXPECT_EQ(log->currentMask(), 32);
}

// The monitor panel's notices lead to the call log with their records, and
// looking at the missed calls clears them in the core.
TEST_F(Menus, TheMissedCallAndCallMeNoticesOpenTheCallLogFiltered)
{
    MainFormImpl& w = signedIn();
    FakeCore& core = *h.core;
    auto* monitor = h.child<MonitorPanel>("MainFormImpl::mMonitorPanel");
    ASSERT_NE(monitor, nullptr);
    auto* view = h.child<QComboBoxEx>("MainFormImpl::mViewComboBox");
    // `mask` is the filter the call log must end up with, 16 for missed calls and 32 for received
    // call-me requests. Only showing the missed calls clears them in the core, so the call-me
    // cases expect no call.
    struct Case
    {
        const char* what;
        std::function<void()> click;
        int mask;
        std::vector<std::string> calls;
    } cases[] = {
        {"missed calls", [&] { monitor->missedCallsClicked(); }, 16, {"clearMissedCalls"}},
        {"call-me requests", [&] { monitor->callMesClicked(); }, 32, {}},
        {"missed calls of a buddy row", [&] { w.buddyTree()->onBuddyItemMissedCalls(); }, 16, {"clearMissedCalls"}},
        {"call-me requests of a buddy row", [&] { w.buddyTree()->onBuddyItemCallMeReceived(); }, 32, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Back to the folders, so that each case has to bring up the call log itself and does not
        // just find it open from the one before. The calls are cleared after this, leaving only
        // those the click causes.
        w.mViewComboBox_activated(0);
        core.calls.clear();
        c.click();
        EXPECT_EQ(view->currentIndex(), 4);
        ASSERT_NE(MainWindowCallLog::of(w).panel(), nullptr);
        EXPECT_EQ(MainWindowCallLog::of(w).panel()->currentMask(), c.mask);
        EXPECT_EQ(core.callsOf("clearMissedCalls"), c.calls);
    }
}

} // namespace
} // namespace mwtest
