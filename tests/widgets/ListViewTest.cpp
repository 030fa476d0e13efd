// The program's list view and its rows.
#include "tests/widgets/WidgetTestSupport.h"
#include "velmar/Vemvox-QT/widgets/QListViewEx.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

namespace {

// Stands in for the owner of a hook. The tests register it by address, so it has to stay alive for
// as long as a hook may still fire.
struct HookCounter
{
    int cells = 0;
    int destroyed = 0;
    bool handle = true;
    void onCell(QListViewItemEx*, QPainter* p, const QPalette&, int, int width, int, bool& handled)
    {
        ++cells;
        // The strip is only 4 pixels high so that the rest of the cell stays free to show whether
        // the toolkit drew its text.
        p->fillRect(0, 0, width, 4, Qt::magenta);
        // True tells the row that the cell is done; false lets the usual drawing follow the strip.
        handled = handle;
    }
    void onDestroyed(QListViewItemEx*) { ++destroyed; }
};

TEST(ListViewEx, StretchColumnGivesWayToTheScrollBar)
{
    QListViewEx view;
    view.setColumnCount(2);
    // Otherwise Qt would widen the last section itself and the widths would no longer depend on
    // mStretchColumn alone.
    view.header()->setStretchLastSection(false);
    view.resize(300, 120);
    view.header()->resizeSection(0, 100);
    view.mStretchColumn = 0;
    view.show();
    // Read after show(), because showing may already have adjusted the column. From here on only
    // differences are compared: 340 - 300 widens it by 40.
    const int start = view.header()->sectionSize(0);
    view.resize(340, 120);
    EXPECT_EQ(view.header()->sectionSize(0), start + 40);
    const int wide = view.header()->sectionSize(0);
    for (int i = 0; i < 40; ++i)
        new QListViewItemEx(&view);
    // The bar appears and is accounted for while events are processed, so the width may be
    // compared only once the view reports it as counted.
    ASSERT_TRUE(waitFor([&] { return view.scrollBarCounted(); }));
    const int bar = view.verticalScrollBar()->width();
    // The column gives up exactly the bar's width: with a bar of 16, a column of 240 would shrink
    // to 224.
    EXPECT_EQ(view.header()->sectionSize(0), wide - bar);
    view.clear();
    ASSERT_TRUE(waitFor([&] { return !view.scrollBarCounted(); }));
    // Once the bar has gone the column must return to its exact earlier width; otherwise it would
    // drift each time the bar comes and goes.
    EXPECT_EQ(view.header()->sectionSize(0), wide);
}

TEST(ListViewEx, SelectedItemNeedsExactlyOneInMultiSelection)
{
    QListViewEx view;
    view.setSelectionMode(QAbstractItemView::MultiSelection);
    auto* group = new QListViewItemEx(&view);
    auto* child = new QListViewItemEx(group);
    auto* other = new QListViewItemEx(&view);
    // Collapsed, so the child is selected while out of sight and still has to be found.
    group->setExpanded(false);
    EXPECT_EQ(view.selectedItem(), nullptr);
    child->setSelected(true);
    EXPECT_EQ(view.selectedItem(), child);
    EXPECT_EQ(view.selectedCount(), 1);
    other->setSelected(true);
    // Two selected rows give null rather than the first of them, so callers must not read null as
    // "nothing selected"; selectedCount() tells the two apart.
    EXPECT_EQ(view.selectedItem(), nullptr);
    EXPECT_EQ(view.selectedCount(), 2);
    group->setSelected(true);
    QList<QTreeWidgetItem*> all;
    view.selectedItems(all);
    // The order is that of the tree, not that of selecting: the group was selected last and comes
    // first.
    EXPECT_EQ(all, (QList<QTreeWidgetItem*>{group, child, other}));

    view.setSelectionMode(QAbstractItemView::SingleSelection);
    view.clearSelection();
    EXPECT_EQ(view.selectedCount(), 0);
}

TEST(ListViewEx, PaintHookCanReplaceOrPrecedeTheToolkitDrawing)
{
    QListViewEx view;
    view.resize(200, 100);
    auto* row = new QListViewItemEx(&view);
    row->setText(0, QStringLiteral("WWWWWWWW"));
    HookCounter counter;
    row->paintCellHook += std::make_pair(&counter, &HookCounter::onCell);
    view.show();
    const QRect r = view.itemRect(row);
    QImage shot = render(view.viewport());
    // Without this check the colour tests below could fail without telling whether the hook was
    // called at all.
    EXPECT_GT(counter.cells, 0);
    // One row below the top lies inside the 4-pixel strip.
    EXPECT_COLOR(pixel(shot, r.left() + 5, r.top() + 1), QColor(Qt::magenta));
    // Handled: the text is not drawn.
    EXPECT_FALSE(anyOtherThan(shot, QRect(r.left() + 2, r.top() + 5, 60, r.height() - 6),
                              pixel(shot, 150, r.top() + 6)));
    // Only the flag changes between the two shots, so text appearing now is due to it.
    counter.handle = false;
    shot = render(view.viewport());
    EXPECT_TRUE(anyOtherThan(shot, QRect(r.left() + 2, r.top() + 5, 60, r.height() - 6),
                             pixel(shot, 150, r.top() + 6)));
}

TEST(ListViewEx, BranchesHookDrawsTheIndentation)
{
    QListViewEx view;
    view.resize(200, 100);
    auto* parent = new QListViewItemEx(&view);
    parent->setText(0, QStringLiteral("group"));
    new QListViewItemEx(parent);
    struct Branches
    {
        int calls = 0;
        void onBranches(QListViewItemEx*, QPainter* p, const QPalette&, int width, int y, int height, bool& handled)
        {
            ++calls;
            // Starts at x 0 and spans the given width, so the colour fills the indentation to the
            // left of the item's own rectangle.
            p->fillRect(0, y, width, height, Qt::cyan);
            handled = true;
        }
    } branches;
    parent->paintBranchesHook += std::make_pair(&branches, &Branches::onBranches);
    view.show();
    const QImage shot = render(view.viewport());
    const QRect r = view.itemRect(parent);
    EXPECT_GT(branches.calls, 0);
    // itemRect() begins after the indentation, so 5 pixels to its left is a place the cell drawing
    // does not cover.
    EXPECT_COLOR(pixel(shot, r.left() - 5, r.center().y()), QColor(Qt::cyan));
}

TEST(ListViewEx, DestroyedHookFiresOnce)
{
    QListViewEx view;
    HookCounter counter;
    auto* row = new QListViewItemEx(&view);
    row->destroyedHook += std::make_pair(&counter, &HookCounter::onDestroyed);
    auto* child = new QListViewItemEx(row);
    child->destroyedHook += std::make_pair(&counter, &HookCounter::onDestroyed);
    // Deleting a tree item deletes its children too. Two items firing once each give 2; a double
    // call would give more. The explicit delete also makes the hooks fire while the counter still
    // exists.
    delete row;
    EXPECT_EQ(counter.destroyed, 2);
}

TEST(ListViewEx, ListViewSignalsAndLanguageChange)
{
    QListViewEx view;
    view.resize(200, 100);
    // The nested row has to be reached as well as the top-level one, each exactly once.
    struct Row : QListViewItemEx
    {
        using QListViewItemEx::QListViewItemEx;
        void languageChange() override { ++changes; }
        int changes = 0;
    };
    auto* a = new Row(&view);
    a->setText(0, QStringLiteral("a"));
    auto* b = new Row(a);
    view.show();
    view.languageChange();
    EXPECT_EQ(a->changes, 1);
    EXPECT_EQ(b->changes, 1);

    QSignalSpy returns(&view, &QListViewEx::returnPressed);
    QSignalSpy spaces(&view, &QListViewEx::spacePressed);
    QSignalSpy clicks(&view, &QListViewEx::clicked);
    QSignalSpy menus(&view, &QListViewEx::contextMenuRequested);
    // Return and Space act on the current item, so one has to be set before the keys are sent.
    view.setCurrentItem(a);
    QTest::keyClick(&view, Qt::Key_Return);
    QTest::keyClick(&view, Qt::Key_Space);
    ASSERT_EQ(returns.count(), 1);
    EXPECT_EQ(returns.at(0).at(0).value<QTreeWidgetItem*>(), a);
    EXPECT_EQ(spaces.count(), 1);
    // The point lies below the rows: the click is still reported, but with a null item that
    // receivers have to expect.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(10, 90));
    ASSERT_EQ(clicks.count(), 1);
    EXPECT_EQ(clicks.at(0).at(0).value<QTreeWidgetItem*>(), nullptr);
    QTest::keyClick(&view, Qt::Key_Menu);
    QContextMenuEvent keyboard(QContextMenuEvent::Keyboard, QPoint(0, 0));
    QCoreApplication::sendEvent(&view, &keyboard);
    // At least one, since the Menu key and the event sent by hand may each cause a request. The
    // last one must name the current item although its position is (0, 0).
    ASSERT_GE(menus.count(), 1);
    EXPECT_EQ(menus.last().at(0).value<QTreeWidgetItem*>(), a);
}

TEST(ListViewEx, RenameRejectedOnFocusLossAndReportedWhenAccepted)
{
    QWidget window;
    QListViewEx view(&window);
    auto* other = new QLineEdit(&window);
    other->move(0, 150);
    view.resize(200, 100);
    auto* row = new QListViewItemEx(&view);
    row->setText(0, QStringLiteral("Friends"));
    window.show();
    QSignalSpy renamed(&view, &QListViewEx::itemRenamed);

    // With this mode, losing the focus discards the text typed so far instead of applying it.
    view.setRenameAction(QListViewEx::RenameReject);
    view.startRename(row, 0);
    ASSERT_TRUE(waitFor([&] { return view.isRenaming(); }));
    auto* editor = qobject_cast<QLineEdit*>(view.indexWidget(view.indexFromItem(row)));
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("Family"));
    // Sent straight to the editor, so the test does not depend on the window system really moving
    // the focus.
    QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
    QCoreApplication::sendEvent(editor, &out);
    ASSERT_TRUE(waitFor([&] { return !view.isRenaming(); }));
    EXPECT_EQ(row->text(0), QStringLiteral("Friends"));
    EXPECT_EQ(renamed.count(), 0);

    view.startRename(row, 0);
    ASSERT_TRUE(waitFor([&] { return view.isRenaming(); }));
    // Fetched again, because the editor of the finished rename must not be used any more.
    editor = qobject_cast<QLineEdit*>(view.indexWidget(view.indexFromItem(row)));
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("Family"));
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !view.isRenaming(); }));
    EXPECT_EQ(row->text(0), QStringLiteral("Family"));
    ASSERT_EQ(renamed.count(), 1);
    // The third argument carries the new text.
    EXPECT_EQ(renamed.at(0).at(2).toString(), QStringLiteral("Family"));

    view.startRename(row, 0);
    ASSERT_TRUE(waitFor([&] { return view.isRenaming(); }));
    view.cancelRename(row, 0);
    // No waiting here, unlike above: cancelling has to end the rename before the call returns.
    EXPECT_FALSE(view.isRenaming());
}

TEST(ListViewEx, AvailableWidthAndIconViewSelection)
{
    QListViewEx view;
    view.resize(200, 60);
    auto* row = new QListViewItemEx(&view);
    view.show();
    EXPECT_EQ(availableItemWidth(row, 200), 200);
    for (int i = 0; i < 30; ++i)
        new QListViewItemEx(&view);
    ASSERT_TRUE(waitFor([&] { return view.verticalScrollBar()->isVisible(); }));
    // The bar's width comes off the given width: with a bar of 16, 200 becomes 184.
    EXPECT_EQ(availableItemWidth(row, 200), 200 - view.verticalScrollBar()->width());
    // A null row returns the width unchanged, even while the bar is visible.
    EXPECT_EQ(availableItemWidth(nullptr, 200), 200);

    QListWidget icons;
    icons.setSelectionMode(QAbstractItemView::MultiSelection);
    for (int i = 0; i < 5; ++i)
        icons.addItem(QString::number(i));
    icons.item(0)->setSelected(true);
    icons.item(2)->setSelected(true);
    icons.item(4)->setSelected(true);
    QList<QListWidgetItem*> picked;
    // Collection begins at the item passed in, so the selected item 0 before it is left out and
    // only 2 and 4 are returned.
    collectSelectedIconViewItems(icons.item(1), picked);
    EXPECT_EQ(picked, (QList<QListWidgetItem*>{icons.item(2), icons.item(4)}));
}

} // namespace
