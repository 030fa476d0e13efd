// The contact picker: its texts, the icon view the caller fills, the ids of
// the picked contacts in the view's order, and how it ends (OK, Cancel, the
// frame's close button).
#include "MainWindowTestSupport.h"

#include "velmar/Vemvox-QT/dialogs/SelectFriendFormImpl.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

using namespace mwtest;

namespace {

// Shows the picker with three contacts and checks what it reports back. Each test gets its dialog
// from picker(), which sorts the contacts by name, so rows 0, 1 and 2 are Ann, Bob and Carol
// throughout. The selection in the icon view drives both the OK button and the ids that
// selectedFriends gives. The fixture owns the two resource managers and the dialogs only borrow
// them, so a dialog must be destroyed first, as happens when a test's local variable goes out of
// scope.
class SelectFriend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString root = QStringLiteral(VX_SKIN_OUTPUT "/");
        app = std::make_unique<QResourceManager>(root + QString::fromLatin1(vxskin::kAppResArchive),
                                                 QString::fromLatin1(vxskin::kAppResXml));
        skin = std::make_unique<QResourceManager>(root + QString::fromLatin1(vxskin::kWindowSkinArchive),
                                                  QString::fromLatin1(vxskin::kWindowSkinXml));
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on both
        // archives.
        ASSERT_TRUE(app->isLoaded());
        ASSERT_TRUE(skin->isLoaded());
    }

    std::unique_ptr<SelectFriendFormImpl> picker(const QString& description, int mode)
    {
        auto d = std::make_unique<SelectFriendFormImpl>(skin.get(), app.get(), QStringLiteral("Call Me!"), description,
                                                        mode, nullptr, "SelectFriendFormImpl");
        QPixmap* online = app->pixmap(QStringLiteral("icon_status_available_16x16"));
        QPixmap* offline = app->pixmap(QStringLiteral("icon_status_offline_16x16"));
        // The items are not kept here: like other list widget items they join the view they are
        // constructed with, and it owns them.
        new QBuddyIconViewItem(d->mIconView, QStringLiteral("Ann Arbor"), online, QStringLiteral("sip:ann@vx"));
        new QBuddyIconViewItem(d->mIconView, QStringLiteral("Bob Builder"), offline, QStringLiteral("sip:bob@vx"));
        new QBuddyIconViewItem(d->mIconView, QStringLiteral("Carol Singer"), online, QStringLiteral("sip:carol@vx"));
        d->mIconView->sortItems();
        return d;
    }

    std::unique_ptr<QResourceManager> app;
    std::unique_ptr<QResourceManager> skin;
};

TEST_F(SelectFriend, ShowsItsTextsAndFramesTheContacts)
{
    auto d = picker(QStringLiteral("Select a Contact and ask him/her to call you back"), SelectFriendFormImpl::Single);
    EXPECT_EQ(d->mTextLabel->text(), QStringLiteral("Call Me!"));
    EXPECT_EQ(d->mDescriptionTextLabel->text(), QStringLiteral("Select a Contact and ask him/her to call you back"));
    EXPECT_EQ(d->mTextLabel->font().pixelSize(), 16);
    EXPECT_EQ(d->mOkPushButton->text(), QStringLiteral("&OK"));
    EXPECT_EQ(d->mCancelPushButton->text(), QStringLiteral("&Cancel"));
    EXPECT_EQ(d->mIconView->selectionMode(), QAbstractItemView::SingleSelection);
    // The 480 x 320 is the content alone; the skin's frame comes on top of it.
    EXPECT_EQ(d->size(), QSize(480, 320) + d->skinControl()->frameExtent());
    QPanel* panel = d->iconViewParentPanel();
    EXPECT_EQ(panel->geometry(), QRect(0, 60, 479, 210));
    EXPECT_EQ(d->mIconView->parentWidget(), panel);
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get(), 30000));
    // The view fills the panel inside its margins (none at the bottom).
    EXPECT_EQ(d->mIconView->geometry(), QRect(5, 5, 479 - 10, 210 - 5));
    d->mIconView->item(1)->setSelected(true);
    QTest::qWait(100);
    keepShot(d.get(), QStringLiteral("select_friend"));

    // Without a description of the caller's, the notify-me text stays.
    auto plain = std::make_unique<SelectFriendFormImpl>(skin.get(), app.get(), QStringLiteral("Notify Me"), QString(),
                                                        SelectFriendFormImpl::Multi);
    EXPECT_EQ(plain->mDescriptionTextLabel->text(),
              QStringLiteral("Vemvox will let you know when your Friend is ready to talk."));
    EXPECT_EQ(plain->mIconView->selectionMode(), QAbstractItemView::MultiSelection);
}

TEST_F(SelectFriend, GivesThePickedIdsInTheViewsOrder)
{
    // The third case picks Carol before Ann and still expects Ann first, so the order of the
    // clicks must not show in the result. The first case covers an empty selection.
    const struct
    {
        std::vector<int> pick;
        QStringList ids;
    } cases[] = {
        {{}, {}},
        {{1}, {QStringLiteral("sip:bob@vx")}},
        {{2, 0}, {QStringLiteral("sip:ann@vx"), QStringLiteral("sip:carol@vx")}},
        {{0, 1, 2}, {QStringLiteral("sip:ann@vx"), QStringLiteral("sip:bob@vx"), QStringLiteral("sip:carol@vx")}},
    };
    for (const auto& c : cases)
    {
        auto d = picker(QString(), SelectFriendFormImpl::Multi);
        d->show();
        for (int row : c.pick)
        {
            // visualItemRect gives viewport coordinates, so the click goes to the viewport and not
            // to the view. In Multi mode each click toggles its own row, so the picks add up.
            const QRect r = d->mIconView->visualItemRect(d->mIconView->item(row));
            QTest::mouseClick(d->mIconView->viewport(), Qt::LeftButton, {}, r.center());
        }
        // The entry already in the list has to survive: selectedFriends appends to the caller's
        // list and does not replace it.
        QStringList ids(QStringLiteral("kept"));
        d->selectedFriends(ids);
        EXPECT_EQ(ids, QStringList(QStringLiteral("kept")) + c.ids);
    }
}

TEST_F(SelectFriend, OkAcceptsCancelAndTheFrameReject)
{
    const struct
    {
        const char* how;
        int result;
    } cases[] = {{"ok", QDialog::Accepted}, {"cancel", QDialog::Rejected}, {"close", QDialog::Rejected},
                 {"escape", QDialog::Rejected}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.how);
        auto d = picker(QString(), SelectFriendFormImpl::Multi);
        SelectFriendFormImpl* dialog = d.get();
        const std::string how = c.how;
        // exec() blocks, so the action is queued beforehand and runs as soon as the dialog's event
        // loop starts. Naming the dialog as context drops the call if the dialog is gone.
        QTimer::singleShot(0, dialog, [dialog, how] {
            // Without a picked contact OK is disabled and a click on it would do nothing, leaving
            // exec() running.
            dialog->mIconView->item(0)->setSelected(true);
            if (how == "ok")
                dialog->mOkPushButton->click();
            else if (how == "cancel")
                dialog->mCancelPushButton->click();
            else if (how == "close")
                dialog->close();
            else
                QTest::keyClick(dialog, Qt::Key_Escape);
        });
        EXPECT_EQ(dialog->exec(), c.result);
    }
}

TEST_F(SelectFriend, OkWaitsForAPickedContact)
{
    // Qt treats clicks and the current row differently in each selection mode, so the rule is
    // checked in all three.
    for (int mode : {SelectFriendFormImpl::Single, SelectFriendFormImpl::Multi, SelectFriendFormImpl::Extended})
    {
        SCOPED_TRACE(mode);
        auto d = picker(QString(), mode);
        d->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get(), 30000));
        // The focus frame on a row is no pick.
        d->mIconView->setCurrentItem(d->mIconView->item(1), QItemSelectionModel::NoUpdate);
        EXPECT_FALSE(d->mOkPushButton->isEnabled());
        if (mode == SelectFriendFormImpl::Single)
            keepShot(d.get(), QStringLiteral("select_friend_nothing_picked"));
        const QRect r = d->mIconView->visualItemRect(d->mIconView->item(1));
        QTest::mouseClick(d->mIconView->viewport(), Qt::LeftButton, {}, r.center());
        EXPECT_TRUE(d->mOkPushButton->isEnabled());
        // Clearing the selection has to disable OK again, so the button follows the selection in
        // both directions and not just the first pick.
        d->mIconView->clearSelection();
        EXPECT_FALSE(d->mOkPushButton->isEnabled());
    }
}

} // namespace
