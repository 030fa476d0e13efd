// Dragging a buddy between groups for real: a window on an X server of its own
// (Xvfb), the toolkit's drag loop driven by window-level mouse events.
#include "tests/peers/process/Subprocess.h"
#include "tests/widgets/FakeContactCore.h"
#include "tests/widgets/WidgetTestSupport.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"

#include <QApplication>
#include <QDrag>
#include <QLineEdit>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

// startDrag is protected in Qt's item views. The using declaration makes it callable, so the test
// can begin a drag without a mouse gesture.
class DragTree : public QBuddyTreeView
{
public:
    using QBuddyTreeView::startDrag;
};

TEST(ContactDrag, DraggingABuddyAsksTheCoreToMoveIt)
{
    // The core is declared before the tree and so outlives it, rows included.
    FakeContactCore core;
    DragTree tree;
    tree.resize(260, 300);
    QPixmap icon = solidPixmap(9, 9, Qt::darkGray);
    QPixmap status = solidPixmap(16, 16, Qt::darkGreen);
    auto makeGroup = [&](const char* key, bool drop) {
        auto* g = new QBuddyGroup(&tree, QString::fromLatin1(key), QString::fromLatin1(key), &icon, &icon,
                                  &icon, QColor(102, 153, 204), drop, false, false, false, 0);
        // Groups are opened because the drags aim at the rectangles of child rows, and a row in a
        // closed group has none.
        g->setExpanded(true);
        return g;
    };
    QBuddyGroup* contacts = makeGroup("uncategorized", true);
    QBuddyGroup* friends = makeGroup("Friends", true);
    QBuddyGroup* book = makeGroup("phonebook", false);
    core.add("sip:bob_AT_x.org@vx", "Bob", 1);
    auto* bob = new QBuddyItem(contacts, QStringLiteral("Bob"), QStringLiteral("sip:bob_AT_x.org@vx"), nullptr,
                               &status);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree, 30000));
    QCoreApplication::processEvents();
    tree.setCurrentItem(bob);
    bob->setSelected(true);

    QWindow* window = tree.windowHandle();
    // startDrag blocks until the drag ends, so the mouse is driven by timers set beforehand: moves
    // at 100 and 300 ms, the release at 500 ms. The 600 ms wait afterwards outlasts the last
    // timer, so a drag that ends early leaves no mouse event behind for the next one.
    auto dragOnto = [&](QTreeWidgetItem* target) {
        // itemRect is in viewport coordinates, while the events go to the window, so the point is
        // mapped to the tree, which is the window's widget.
        const QPoint at = tree.viewport()->mapTo(&tree, tree.itemRect(target).center());
        QTimer::singleShot(100, [=] { QTest::mouseMove(window, at); });
        QTimer::singleShot(300, [=] { QTest::mouseMove(window, at + QPoint(1, 0)); });
        QTimer::singleShot(500, [=] { QTest::mouseRelease(window, Qt::LeftButton, {}, at + QPoint(1, 0)); });
        tree.startDrag(Qt::MoveAction);
        QTest::qWait(600);
    };

    dragOnto(book); // accepts no drops
    EXPECT_TRUE(core.moves.empty());
    dragOnto(contacts->child(0)); // its own group
    EXPECT_TRUE(core.moves.empty());
    dragOnto(friends->child(0)); // the placeholder stands for its group
    ASSERT_EQ(core.moves.size(), 1u);
    EXPECT_EQ(core.moves[0], std::make_pair(std::string("bob@x.org"), std::string("Friends")));
    // The tree itself does not move the row: the main window does on the core's answer.
    EXPECT_EQ(bob->parent(), contacts);
    EXPECT_EQ(tree.dropTarget(), nullptr);
    EXPECT_EQ(tree.dragPixmap().width(), tree.viewport()->width());
    keepShot(tree.dragPixmap().toImage(), QStringLiteral("contact_drag_pixmap"));

    // Drags of other widgets move nobody; a contact drag moves the contact it
    // carries, whichever row is selected.
    core.add("sip:cid_AT_x.org@vx", "Cid", 1);
    new QBuddyItem(contacts, QStringLiteral("Cid"), QStringLiteral("sip:cid_AT_x.org@vx"), nullptr, &status);
    QLineEdit other;
    other.show();
    struct Case
    {
        const char* what;
        QObject* source;
        const char* format;
        QByteArray data;
        std::vector<std::pair<std::string, std::string>> moves;
    };
    // The cases below keep only a pointer from constData(), so the array needs a name and a
    // lifetime longer than the table's.
    const QByteArray contactType = QBuddyTreeView::contactMimeType().toLatin1();
    const Case cases[] = {
        {"text from another widget", &other, "text/plain", "sip:bob_AT_x.org@vx", {}},
        {"a contact type from another widget, no contact of the tree", &other, contactType.constData(),
         "sip:nobody@vx", {}},
        {"Cid while Bob is selected", &tree, contactType.constData(), "sip:cid_AT_x.org@vx",
         {{"cid@x.org", "Friends"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        core.moves.clear();
        tree.setCurrentItem(bob);
        bob->setSelected(true);
        const QPoint at = tree.viewport()->mapTo(&tree, tree.itemRect(friends->child(0)).center());
        QTimer::singleShot(100, [=] { QTest::mouseMove(window, at); });
        QTimer::singleShot(300, [=] { QTest::mouseMove(window, at + QPoint(1, 0)); });
        QTimer::singleShot(500, [=] { QTest::mouseRelease(window, Qt::LeftButton, {}, at + QPoint(1, 0)); });
        // QDrag takes ownership of the mime data and Qt disposes of the drag after exec, so
        // neither is deleted here. Like startDrag, exec blocks, which is why the timers are
        // already set.
        auto* mime = new QMimeData;
        mime->setData(QString::fromLatin1(c.format), c.data);
        auto* drag = new QDrag(c.source);
        drag->setMimeData(mime);
        drag->exec(Qt::MoveAction | Qt::CopyAction);
        QTest::qWait(600);
        EXPECT_EQ(core.moves, c.moves);
    }
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display, so it is answered before the server starts and works
    // even where Xvfb is absent.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // With -displayfd 1 Xvfb picks a free display number itself and writes it to its standard
    // output when it is ready, so parallel runs do not collide. The process object is declared
    // before the application and is therefore destroyed after it, which keeps the server up while
    // Qt is connected.
    vxpeer::Subprocess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                            {}, true);
    const auto line = xvfb.waitForLine("", 30000);
    if (!line)
    {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // Both variables must be set before QApplication is built, since it picks its platform and
    // connects then. A line holding 5 becomes the display :5.
    qputenv("DISPLAY", (":" + *line).c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
