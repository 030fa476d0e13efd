// The contact tree over a fake core: ordering, counts, placeholders, painting,
// tool tips, clicks and keys, drags between groups and files from outside.
#include "tests/widgets/FakeContactCore.h"
#include "tests/widgets/WidgetTestSupport.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"

#include <QAccessible>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

namespace {

// Given to the fixture's groups and later searched for among the painted pixels.
const QColor kGroupColor(102, 153, 204);

// The main window's phone-book row: no presence, always callable.
class PhoneRow : public QContactListItem
{
public:
    using QContactListItem::QContactListItem;
    bool isPresenceContact() const override { return false; }
    bool canCall() const override { return true; }
    void languageChange() override {}
};

using TestTree = QBuddyTreeView;

// Gives each test a fresh fake core and an empty tree, with helpers that fill both. Tests change
// the core's data directly and then look at what the tree shows, or act on the tree and look at
// what the core was asked to do.
struct TreeFixture : testing::Test
{
    TreeFixture()
    {
        tree = new TestTree;
        tree->resize(260, 400);
        QFont f = tree->font();
        // A fixed pixel size keeps row heights from following the default font of the machine.
        f.setPixelSize(12);
        tree->setFont(f);
        // Each icon is a plain colour of its own, so a single pixel tells which one was painted
        // and where.
        statusIcon = solidPixmap(16, 16, QColor(0, 160, 0));
        eventIcons = stripPixmap(16, 16, 4, true);
        groupIcon = solidPixmap(9, 9, QColor(40, 40, 40));
    }
    // The body of the destructor runs before the members are destroyed, so the rows go while the
    // core and the pixmaps they point to still exist.
    ~TreeFixture() override { delete tree; }

    // Adds an open group to the tree, which owns it. The drop argument is passed for three flags
    // in a row, so a group made here that accepts drops can also be renamed.
    QBuddyGroup* group(const QString& key, const QString& label, bool drop, bool countOnline,
                       int weight = 0)
    {
        auto* g = new QBuddyGroup(tree, label, key, &groupIcon, &groupIcon, &groupIcon, kGroupColor,
                                  drop, drop, drop, countOnline, weight);
        g->setExpanded(true);
        return g;
    }

    QBuddyItem* buddy(QBuddyGroup* g, const std::string& id, const std::string& name, int status)
    {
        // The core learns of the buddy before the row is made, so the row can find its data from
        // the start. A test that wants a row unknown to the core creates the QBuddyItem itself.
        core.add(id, name, status);
        return new QBuddyItem(g, QString::fromStdString(name), QString::fromStdString(id), &eventIcons,
                              &statusIcon);
    }

    void settle()
    {
        // Sorting after inserts runs from the event loop.
        QCoreApplication::processEvents();
        // The first pass may post further events, and the second one delivers those.
        QCoreApplication::processEvents();
    }

    static QStringList texts(const QTreeWidgetItem* parent)
    {
        QStringList out;
        for (int i = 0; i < parent->childCount(); ++i)
            out << parent->child(i)->text(0);
        return out;
    }

    QStringList groupKeys() const
    {
        QStringList out;
        // The cast relies on the tests putting nothing but groups at the top level.
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            out << static_cast<QBuddyGroup*>(tree->topLevelItem(i))->groupName();
        return out;
    }

    FakeContactCore core;
    TestTree* tree;
    QPixmap statusIcon;
    QPixmap eventIcons;
    QPixmap groupIcon;
};

TEST_F(TreeFixture, GroupsOrderByWeightThenUncategorizedFirstAndPhoneBookLast)
{
    // The groups are added out of order on purpose. Weight decides first, so Online with 10 leads
    // the others, which have 0. Among those uncategorized comes first, phonebook last, and Alpha
    // and Zebra sort by name between them.
    group(QStringLiteral("phonebook"), QStringLiteral("Phone Book"), false, false);
    group(QStringLiteral("Zebra"), QStringLiteral("Zebra"), true, false);
    group(QStringLiteral("Alpha"), QStringLiteral("Alpha"), true, false);
    group(QStringLiteral("uncategorized"), QStringLiteral("Contacts"), true, true);
    group(QStringLiteral("Online"), QStringLiteral("Online"), false, false, 10);
    settle();
    const QStringList ascending = {QStringLiteral("Online"), QStringLiteral("uncategorized"),
                                   QStringLiteral("Alpha"), QStringLiteral("Zebra"),
                                   QStringLiteral("phonebook")};
    EXPECT_EQ(groupKeys(), ascending);
    // Asking for descending order must not turn the groups round: the same list is expected again.
    tree->sortByColumn(0, Qt::DescendingOrder);
    settle();
    EXPECT_EQ(groupKeys(), ascending);
}

TEST_F(TreeFixture, BuddiesOrderOnlineThenForwardingThenByName)
{
    QBuddyGroup* g = group(QStringLiteral("uncategorized"), QStringLiteral("Contacts"), true, true);
    // Presence 1 and 3 count as online here, 0 and 5 do not. That puts Bob and Eve first, then
    // Dave, who is offline but forwarding, then Anna and Carol by name.
    buddy(g, "sip:carol_AT_x.org@vx", "Carol", 0);
    buddy(g, "sip:bob_AT_x.org@vx", "Bob", 3);
    buddy(g, "sip:dave_AT_x.org@vx", "Dave", 0)->mStatusText = QStringLiteral("(Forwarding)");
    core.buddies["sip:dave_AT_x.org@vx"].forwarding = true;
    buddy(g, "sip:anna_AT_x.org@vx", "Anna", 5);
    buddy(g, "sip:eve_AT_x.org@vx", "Eve", 1);
    // This row has no buddy in the core. It sorts with those that are offline and raises the total
    // but not the online count, hence 2/6.
    new QBuddyItem(g, QStringLiteral("Zed"), QStringLiteral("sip:unknown@vx"), &eventIcons, &statusIcon);
    settle();
    EXPECT_EQ(texts(g), (QStringList{"Bob", "Eve", "Dave", "Anna", "Carol", "Zed"}));
    EXPECT_EQ(g->countText(), QStringLiteral(" (2/6)"));

    // Mixed with rows without presence, the buddies come after them.
    QBuddyGroup* book = group(QStringLiteral("phonebook"), QStringLiteral("Phone Book"), false, false);
    // Amy is online and sorts before Zoe by name, yet the row without presence goes first. This
    // group does not count online buddies, so its text holds just the total.
    buddy(book, "sip:amy_AT_x.org@vx", "Amy", 1);
    new PhoneRow(book, QStringLiteral("+4412345"), QStringLiteral("Zoe"), nullptr);
    settle();
    EXPECT_EQ(texts(book), (QStringList{"Zoe", "Amy"}));
    EXPECT_EQ(book->countText(), QStringLiteral(" (2)"));
}

TEST_F(TreeFixture, PresenceChangeMovesOneRowAndRecountsWithoutRebuilding)
{
    QBuddyGroup* g = group(QStringLiteral("uncategorized"), QStringLiteral("Contacts"), true, true);
    QList<QBuddyItem*> rows;
    // Names are padded to two digits, Buddy 00 to Buddy 19, so that name order equals insertion
    // order and the last row starts at index 19. The ids are not padded.
    for (int i = 0; i < 20; ++i)
        rows << buddy(g, "sip:b" + std::to_string(i) + "@vx", QStringLiteral("Buddy %1").arg(i, 2, 10, QLatin1Char('0')).toStdString(), 0);
    tree->show();
    settle();
    EXPECT_EQ(g->countText(), QStringLiteral(" (0/20)"));
    QBuddyItem* last = rows.last();
    EXPECT_EQ(g->indexOfChild(last), 19);

    // The core's data changes first and the row is told afterwards, because it reads its presence
    // from the core. The move to the new place happens once events are processed.
    core.buddies["sip:b19@vx"].presence = 1;
    last->presenceChanged();
    settle();
    EXPECT_EQ(g->indexOfChild(last), 0);
    EXPECT_EQ(g->countText(), QStringLiteral(" (1/20)"));
    // The same rows, nothing rebuilt.
    for (QBuddyItem* row : rows)
        EXPECT_EQ(row->parent(), g);
    EXPECT_EQ(g->childCount(), 20);

    core.buddies["sip:b19@vx"].presence = 0;
    last->presenceChanged();
    settle();
    EXPECT_EQ(g->indexOfChild(last), 19);
    EXPECT_EQ(g->countText(), QStringLiteral(" (0/20)"));
}

TEST_F(TreeFixture, PlaceholderComesAndGoesWithTheChildren)
{
    QBuddyGroup* g = group(QStringLiteral("Friends"), QStringLiteral("Friends"), true, false);
    QBuddyGroup* fixed = group(QStringLiteral("Online"), QStringLiteral("Online"), false, false);
    // A group that accepts drops holds a placeholder while it has no contact, and that row is
    // counted, hence (1). A group without drops stays truly empty and has no count text.
    ASSERT_EQ(g->childCount(), 1);
    EXPECT_EQ(g->child(0)->text(0), QStringLiteral("This folder is empty."));
    EXPECT_EQ(g->countText(), QStringLiteral(" (1)"));
    EXPECT_EQ(fixed->childCount(), 0);
    EXPECT_TRUE(fixed->countText().isNull());
    // The pointers are compared: the group hands back the pixmap it was given, not a copy, so that
    // pixmap has to outlive it.
    EXPECT_EQ(fixed->stateIcon(), &groupIcon);

    QBuddyItem* b = buddy(g, "sip:x@vx", "X", 1);
    // The count is still 1 because the placeholder left as the buddy came in.
    ASSERT_EQ(g->childCount(), 1);
    EXPECT_EQ(g->child(0), b);
    // Between takeItem and insertItem the row belongs to no group, and the test is responsible for
    // it.
    g->takeItem(b);
    ASSERT_EQ(g->childCount(), 1);
    EXPECT_NE(g->placeholder(), nullptr);
    g->insertItem(b);
    EXPECT_EQ(g->placeholder(), nullptr);
    delete b; // a deleted row leaves its group properly
    EXPECT_NE(g->placeholder(), nullptr);
    EXPECT_EQ(g->findContactItem(QStringLiteral("sip:x@vx")), nullptr);
}

TEST_F(TreeFixture, SearchesNamesFlagsAndMoves)
{
    QBuddyGroup* contacts = group(QStringLiteral("uncategorized"), QStringLiteral("Contacts"), true, true);
    QBuddyGroup* friends = group(QStringLiteral("Friends"), QStringLiteral("Friends"), true, false);
    QBuddyGroup* book = group(QStringLiteral("phonebook"), QStringLiteral("Phone Book"), false, false);
    QBuddyItem* b = buddy(contacts, "sip:bob_AT_x.org@vx", "Bob", 1);
    auto* phone = new PhoneRow(book, QStringLiteral("+4412345"), QString(), nullptr);
    // With an empty name the row shows its number instead.
    EXPECT_EQ(phone->text(0), QStringLiteral("+4412345"));
    EXPECT_EQ(tree->findGroup(QStringLiteral("Friends")), friends);
    EXPECT_EQ(tree->findGroup(QStringLiteral("Nobody")), nullptr);
    // Names are compared by the label shown, with case respected. The second argument is a group
    // to leave out, so that renaming a group to its present name is no clash.
    EXPECT_TRUE(tree->isGroupNameUsed(QStringLiteral("Contacts"), nullptr));
    EXPECT_FALSE(tree->isGroupNameUsed(QStringLiteral("Friends"), friends));
    EXPECT_FALSE(tree->isGroupNameUsed(QStringLiteral("friends"), nullptr));
    EXPECT_EQ(contacts->findBuddy(QStringLiteral("sip:bob_AT_x.org@vx")), b);
    EXPECT_TRUE(contacts->hasBuddy(QStringLiteral("sip:bob_AT_x.org@vx")));
    EXPECT_EQ(book->findContact(QStringLiteral("+4412345")), phone);
    // findBuddy passes over rows that are not buddies, even when the id matches; findContact
    // returns them.
    EXPECT_EQ(book->findBuddy(QStringLiteral("+4412345")), nullptr);
    EXPECT_EQ(friends->findContactItem(QStringLiteral("sip:bob_AT_x.org@vx")), nullptr);

    EXPECT_EQ(tree->newFolderName(), QStringLiteral("New Folder"));
    group(QStringLiteral("New Folder"), QStringLiteral("New Folder"), true, false);
    // The key is f1 but the label is New Folder 1, and it is the label that makes the number 1
    // taken. The next free name is therefore New Folder 2.
    group(QStringLiteral("f1"), QStringLiteral("New Folder 1"), true, false);
    EXPECT_EQ(tree->newFolderName(), QStringLiteral("New Folder 2"));

    tree->moveBuddyToGroup(b, contacts); // already there
    tree->moveBuddyToGroup(b, book);     // accepts no drops
    tree->moveBuddyToGroup(nullptr, friends);
    EXPECT_TRUE(core.moves.empty());
    // The tree only asks the core for a move and leaves the row where it is, so Bob can be sent to
    // the same group again after its name has changed.
    tree->moveBuddyToGroup(b, friends);
    friends->setGroupName(QStringLiteral("Família"));
    tree->moveBuddyToGroup(b, friends);
    QBuddyItem* inFriends = buddy(friends, "sip:eve_AT_x.org@vx", "Eve", 1);
    tree->moveBuddyToGroup(inFriends, contacts);
    ASSERT_EQ(core.moves.size(), 3u);
    EXPECT_EQ(core.moves[0], std::make_pair(std::string("bob@x.org"), std::string("Friends")));
    // The core gets the group name in UTF-8, where the accented letter is the two bytes C3 AD.
    EXPECT_EQ(core.moves[1].second, std::string("Fam\xC3\xAD" "lia"));
    // A move to the uncategorized group is passed on as an empty group name.
    EXPECT_EQ(core.moves[2], std::make_pair(std::string("eve@x.org"), std::string()));

    // The flags are saved once and given back once. The first restore undoes both changes below
    // and uses up the saved state, so the second finds nothing to restore.
    friends->saveFlags();
    friends->setAcceptDrop(false);
    friends->setRenameEnabled(0, false);
    EXPECT_FALSE(friends->acceptsDrops());
    friends->restoreFlags();
    EXPECT_TRUE(friends->acceptsDrops());
    EXPECT_TRUE(friends->isRenamable());
    friends->restoreFlags(); // nothing saved any more: no change
    EXPECT_TRUE(friends->acceptsDrops());

    tree->setCurrentItem(phone);
    phone->setSelected(true);
    QList<QContactListItem*> chosen;
    tree->selectedContacts(chosen);
    EXPECT_EQ(chosen, QList<QContactListItem*>{phone});
    // A selected group is no contact, so the list stays empty.
    tree->setCurrentItem(friends);
    friends->setSelected(true);
    chosen.clear();
    tree->selectedContacts(chosen);
    EXPECT_TRUE(chosen.isEmpty());

    EXPECT_EQ(b->accountIdText(), QStringLiteral("bob@x.org"));
    EXPECT_EQ(b->coreDisplayName(), QStringLiteral("Bob"));
    // Being online is not enough to be callable. The answer follows the actions the core lists for
    // the buddy, so it changes as soon as CallBuddy is among them.
    EXPECT_FALSE(b->canCall());
    core.actions["sip:bob_AT_x.org@vx"] = {Velmar::VelmarDoc::CallBuddy};
    EXPECT_TRUE(b->canCall());
}

TEST_F(TreeFixture, RowsPaintTheirTable)
{
    QBuddyGroup* g = group(QStringLiteral("uncategorized"), QStringLiteral("Contacts"), true, true);
    QBuddyGroup* empty = group(QStringLiteral("Friends"), QStringLiteral("Friends"), true, false);
    QBuddyItem* bob = buddy(g, "sip:bob@vx", "Bob", 1);
    bob->mStatusText = QStringLiteral("(Away)");
    QBuddyItem* eve = buddy(g, "sip:eve@vx", "Eve", 1);
    core.buddies["sip:eve@vx"].notify = true;
    tree->show();
    settle();
    tree->setCurrentItem(bob);
    bob->setSelected(true);
    const QImage shot = render(tree->viewport());
    keepShot(shot, QStringLiteral("contact_tree"));

    // Rectangles are in viewport coordinates, the same as those of the picture, so they are used
    // for pixels without mapping. They are taken after settle, when sorting can no longer move the
    // rows.
    const QRect gr = tree->itemRect(g);
    const QRect br = tree->itemRect(bob);
    const QRect er = tree->itemRect(eve);
    const QRect pr = tree->itemRect(empty->child(0));
    // Left margin of a contact row is white; the status icon sits at x 23.
    EXPECT_COLOR(pixel(shot, 5, br.center().y()), QColor(Qt::white));
    // The icon is 16 wide and starts at 23, so it covers x 23 to 38 and 25 is well inside.
    EXPECT_COLOR(pixel(shot, 25, br.center().y()), QColor(0, 160, 0));
    // The selected row's box has the selection fill behind its text, plainly
    // more than the focus frame.
    EXPECT_COLOR(pixel(shot, 44, br.top() + 1), tree->selectionFill());
    EXPECT_LT(qGray(tree->selectionFill().rgb()), 225);
    // An unselected row has no box.
    EXPECT_COLOR(pixel(shot, 44, er.top() + 1), QColor(Qt::white));
    // Eve has an event: frame 0 of the strip at (20 - 16) / 2.
    EXPECT_COLOR(pixel(shot, 3, er.top() + 1), frameColor(0));
    EXPECT_COLOR(pixel(shot, 3, br.top() + 1), QColor(Qt::white));
    // The group's state icon at (21 - 9) / 2 = 6.
    EXPECT_COLOR(pixel(shot, 8, gr.center().y()), QColor(40, 40, 40));
    // The group text is drawn in its colour, the placeholder in grey.
    bool groupInk = false;
    for (int x = 23; x < 120 && !groupInk; ++x)
        for (int y = gr.top(); y <= gr.bottom() && !groupInk; ++y)
            groupInk = sameColor(shot.pixelColor(x, y), kGroupColor);
    EXPECT_TRUE(groupInk);
    bool greyInk = false;
    for (int x = 23; x < 200 && !greyInk; ++x)
        for (int y = pr.top(); y <= pr.bottom() && !greyInk; ++y)
            greyInk = sameColor(shot.pixelColor(x, y), QColor(128, 128, 128));
    EXPECT_TRUE(greyInk);
    // Below the last row the viewport is white.
    EXPECT_COLOR(pixel(shot, 100, 390), QColor(Qt::white));

    // Accessibility: rows are named by their text and described by their status.
    EXPECT_EQ(tree->accessibleName(), QStringLiteral("Contacts"));
    EXPECT_EQ(bob->data(0, Qt::AccessibleDescriptionRole).toString(), QStringLiteral("(Away)"));
    // The description is the count text without its leading space.
    EXPECT_EQ(g->data(0, Qt::AccessibleDescriptionRole).toString(), QStringLiteral("(2/2)"));
}

TEST_F(TreeFixture, ToolTipsFollowThePointer)
{
    QBuddyGroup* g = group(QStringLiteral("uncategorized"), QStringLiteral("Contacts"), true, true);
    QBuddyItem* bob = buddy(g, "sip:bob@vx", "Bob", 1);
    QBuddyItem* eve = buddy(g, "sip:eve@vx", "Eve", 1);
    // A reference into the core's map: changes through it are seen by the row at its next
    // question. It must not be used after the buddy is erased below.
    FakeBuddy& e = core.buddies["sip:eve@vx"];
    e.callMeSent = true;
    e.notify = true;
    tree->show();
    settle();
    const QRect br = tree->itemRect(bob);
    const QRect er = tree->itemRect(eve);
    const QRect gr = tree->itemRect(g);
    // Bob has no event, so even over the mark column the tip is his id.
    EXPECT_EQ(tree->toolTipAt(QPoint(5, br.center().y())), QStringLiteral("sip:bob@vx"));
    QRect area;
    EXPECT_EQ(tree->toolTipAt(QPoint(5, er.center().y()), &area),
              QStringLiteral("Call-Me request sent\nNotify-Me alert set\nRight click for more options"));
    // The area tells where the tip stays valid. The mark column ends at 23 and the rest of the row
    // begins at 24, so moving across the border gives the other tip with no gap or overlap.
    EXPECT_EQ(area.right(), er.left() + 23);
    EXPECT_EQ(tree->toolTipAt(QPoint(30, er.center().y()), &area), QStringLiteral("sip:eve@vx"));
    EXPECT_EQ(area.left(), er.left() + 24);
    EXPECT_EQ(tree->toolTipAt(QPoint(30, gr.center().y())),
              QStringLiteral("Hide \"Contacts\". Right-click for more options."));
    g->setExpanded(false);
    EXPECT_EQ(tree->toolTipAt(QPoint(30, gr.center().y())),
              QStringLiteral("Show \"Contacts\". Right-click for more options."));
    e.callMeSent = false;
    e.notify = false;
    e.callMeReceived = true;
    EXPECT_EQ(eve->eventToolTip(), QStringLiteral("Call-Me request sent\nRight click for more options"));
    EXPECT_FALSE(eve->hasEvent());
    // The row outlives its buddy in the core. Its questions then have to be answered with empty or
    // false values.
    core.buddies.erase("sip:eve@vx");
    EXPECT_TRUE(eve->eventToolTip().isEmpty());
    EXPECT_FALSE(eve->isOnline());
}

TEST_F(TreeFixture, ClicksAndKeysToggleGroupsAndReachEventMarks)
{
    QBuddyGroup* g = group(QStringLiteral("uncategorized"), QStringLiteral("Contacts"), true, true);
    QBuddyItem* bob = buddy(g, "sip:bob@vx", "Bob", 1);
    QBuddyItem* eve = buddy(g, "sip:eve@vx", "Eve", 1);
    core.buddies["sip:eve@vx"].notify = true;
    tree->show();
    // The keys further down need the tree to have focus.
    tree->setFocus();
    settle();
    QSignalSpy events(tree, &QBuddyTreeView::buddyItemEventClicked);

    // A left click both selects the group and toggles it, so the second click opens it again.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->itemRect(g).center());
    EXPECT_FALSE(g->isExpanded());
    EXPECT_EQ(tree->selectedItem(), g);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->itemRect(g).center());
    EXPECT_TRUE(g->isExpanded());
    // A right click selects the group but does not toggle it.
    QTest::mouseClick(tree->viewport(), Qt::RightButton, {}, tree->itemRect(g).center());
    EXPECT_TRUE(g->isExpanded());

    // At x 10 the pointer is in the mark column. Bob has no mark there, so no signal comes; the
    // same spot on Eve's row gives one, with the row as second argument.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(10, tree->itemRect(bob).center().y()));
    EXPECT_EQ(events.count(), 0);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(10, tree->itemRect(eve).center().y()));
    ASSERT_EQ(events.count(), 1);
    EXPECT_EQ(events.at(0).at(1).value<QBuddyItem*>(), eve);
    EXPECT_TRUE(g->isExpanded());

    // Space and Return on a group toggle it; Right on a buddy does nothing.
    tree->setCurrentItem(g);
    QTest::keyClick(tree, Qt::Key_Space);
    // The effect of Space is waited for, while that of Return is checked at once.
    ASSERT_TRUE(waitFor([&] { return !g->isExpanded(); }));
    QTest::keyClick(tree, Qt::Key_Return);
    EXPECT_TRUE(g->isExpanded());
    tree->setCurrentItem(bob);
    QTest::keyClick(tree, Qt::Key_Right);
    EXPECT_EQ(tree->currentItem(), bob);
    // Bob is the first row of the group, so Up leads to the group itself.
    QTest::keyClick(tree, Qt::Key_Up);
    EXPECT_EQ(tree->currentItem(), g);

    // A click on empty space clears the selection.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(100, 380));
    EXPECT_EQ(tree->selectedItem(), nullptr);

    tree->onBuddyItemMissedCalls();
    tree->onBuddyItemCallMeReceived();
    EXPECT_EQ(core.missedCallClicks, 1);
    EXPECT_EQ(core.callMeClicks, 1);
}

// Files from outside: synthetic drag events without a source.
TEST_F(TreeFixture, FilesDropOnlyOnAnOnlineBuddyAndMoveNoContact)
{
    QBuddyGroup* g = group(QStringLiteral("uncategorized"), QStringLiteral("Contacts"), true, true);
    QBuddyItem* online = buddy(g, "sip:on@vx", "Online", 2);
    QBuddyItem* offline = buddy(g, "sip:off@vx", "Offline", 0);
    tree->show();
    settle();
    QSignalSpy drops(tree, &QBuddyTreeView::onDropFiles);
    QMimeData mime;
    // Of the two addresses only the first is a local file, and only its path may arrive with the
    // drop.
    mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/report.pdf")),
                  QUrl(QStringLiteral("https://example.invalid/x"))});
    // Sends an enter and then a move, the order in which a real drag arrives, and reports whether
    // the move was accepted. The events only point to mime, which therefore has to outlive them.
    auto dragTo = [&](const QPoint& p) {
        QDragEnterEvent enter(p, Qt::CopyAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(tree->viewport(), &enter);
        QDragMoveEvent move(p, Qt::CopyAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(tree->viewport(), &move);
        return move.isAccepted();
    };

    const QPoint overOffline = tree->itemRect(offline).center();
    EXPECT_FALSE(dragTo(overOffline));
    EXPECT_EQ(tree->dropTarget(), nullptr);
    const QPoint overOnline = tree->itemRect(online).center();
    EXPECT_TRUE(dragTo(overOnline));
    EXPECT_EQ(tree->dropTarget(), online);
    // The events carry no source widget, and that marks the drag as coming from outside.
    EXPECT_TRUE(tree->isExternalDrag());
    EXPECT_TRUE(tree->isAutoScrolling());
    const QImage shot = render(tree->viewport());
    keepShot(shot, QStringLiteral("contact_tree_file_drop"));
    // The row under the pointer gets a box in the drop colour, at the same spot where a selected
    // row has its selection fill.
    EXPECT_COLOR(pixel(shot, 44, tree->itemRect(online).top() + 1), QColor(200, 200, 255));

    QDropEvent drop(overOnline, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(tree->viewport(), &drop);
    ASSERT_EQ(drops.count(), 1);
    EXPECT_EQ(drops.at(0).at(0).toStringList(), QStringList{QStringLiteral("/tmp/report.pdf")});
    EXPECT_EQ(drops.at(0).at(1).value<const QBuddyItem*>(), online);
    EXPECT_TRUE(core.moves.empty());
    // A drop has to end the whole drag state: the target is forgotten and scrolling stops, or the
    // tree would go on scrolling with no drag in progress.
    EXPECT_EQ(tree->dropTarget(), nullptr);
    EXPECT_FALSE(tree->isAutoScrolling());

    // Dropped on an offline buddy (whatever the move said): nothing.
    QDropEvent late(overOffline, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(tree->viewport(), &late);
    EXPECT_EQ(drops.count(), 1);
}

TEST_F(TreeFixture, AutoScrollMovesNearTheEdgesDuringADrag)
{
    QBuddyGroup* g = group(QStringLiteral("uncategorized"), QStringLiteral("Contacts"), true, true);
    for (int i = 0; i < 80; ++i)
        buddy(g, "sip:b" + std::to_string(i) + "@vx", "B" + std::to_string(i), 1);
    // Eighty rows in a height of 150 make sure that there is something to scroll.
    tree->resize(200, 150);
    tree->show();
    settle();
    ASSERT_TRUE(waitFor([&] { return tree->verticalScrollBar()->isVisible(); }));
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a"))});
    // Three pixels above the lower edge, inside the zone where a drag scrolls the list.
    const QPoint nearBottom(50, tree->viewport()->height() - 3);
    QDragEnterEvent enter(nearBottom, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(tree->viewport(), &enter);
    QDragMoveEvent move(nearBottom, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QCoreApplication::sendEvent(tree->viewport(), &move);
    // One move event is enough: scrolling then goes on by itself while the event loop runs, so the
    // value is waited for.
    ASSERT_TRUE(waitFor([&] { return tree->verticalScrollBar()->value() > 0; }));
    // A drag that leaves without a drop has to stop the scrolling as well.
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(tree->viewport(), &leave);
    EXPECT_FALSE(tree->isAutoScrolling());
}

TEST_F(TreeFixture, WithoutAHostRowsAreUnknownToTheCore)
{
    QBuddyGroup* g = group(QStringLiteral("uncategorized"), QStringLiteral("Contacts"), true, true);
    QBuddyItem* b = buddy(g, "sip:bob@vx", "Bob", 1);
    // The rows reach the core through this one global host. Without it each question gets an empty
    // answer, and asking for a move or painting must do no harm.
    setContactTreeHost(nullptr);
    EXPECT_EQ(b->getBuddy(), nullptr);
    EXPECT_FALSE(b->isOnline());
    EXPECT_FALSE(b->canCall());
    EXPECT_TRUE(b->coreDisplayName().isNull());
    tree->moveBuddyToGroup(b, group(QStringLiteral("F"), QStringLiteral("F"), true, false));
    render(tree);
    // The host is put back before the fixture deletes the tree, so the rows are torn down with a
    // core in place, as in the other tests.
    setContactTreeHost(&core);
    EXPECT_TRUE(core.moves.empty());
}

} // namespace
