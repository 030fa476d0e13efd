// The menus the menu bar does not build by itself: the channels submenu, the
// view options, the buddy event, folder and phone-book menus of the contact
// tree, the desktop-sharing items (only while the VNC programs are present) and
// the operations that switch items as the window's state changes. Other code
// finds every item by its fixed id (QAction::data).
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/SelectFriendFormImpl.h"

#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/QNonPresenceContactItem.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"

#include <QMenu>

namespace {

// Index in mViewComboBox that counts as the folder view; the folder menu opens only while this
// entry is current.
constexpr int kFolderView = 0;

// Changes the items of a menu that carry the given id; a null menu is ignored. Only the menu's own
// actions are searched, not those of submenus. Separators are skipped because an action without
// data reads as id 0. The last argument has three states: -1 leaves visibility alone, 0 hides, 1
// shows, so a bool can be passed directly.
void setItem(QMenu* menu, int id, bool enabled, int visible = -1)
{
    if (!menu)
        return;
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && a->data().toInt() == id)
        {
            a->setEnabled(enabled);
            if (visible >= 0)
                a->setVisible(visible != 0);
        }
}

} // namespace

void MainFormImpl::buildContextMenus()
{
    mViewOptionsMenu = newMenu(QStringLiteral("mViewOptionsMenu"));
    QAction* offline = addItem(mViewOptionsMenu, tr("Move &Offline Contacts Together"), 561, {});
    QAction* phones = addItem(mViewOptionsMenu, tr("Move &Phone Numbers Together"), 562, {});
    for (QAction* a : {offline, phones})
    {
        a->setCheckable(true);
        // The two options exclude each other.
        connect(a, &QAction::triggered, this, [offline, phones, a] {
            // A click has already toggled the checkable action when triggered arrives. Setting
            // both from the sender therefore also covers a click on the checked option: Qt
            // unchecks it, and this checks it again, so one option stays on. setChecked does not
            // emit triggered, so the handler does not call itself.
            offline->setChecked(a == offline);
            phones->setChecked(a == phones);
        });
    }
    // Starting state: 562 on, 561 off. The handler above does not run for this call.
    phones->setChecked(true);

    mBuddyItemCtxMenu = newMenu(QStringLiteral("MainFormImpl::mBuddyItemCtxMenu"));
    addItem(mBuddyItemCtxMenu, tr("Missed Call"), 539, [this] { onBuddyNotificationMissedCallClicked(); });
    addItem(mBuddyItemCtxMenu, tr("Call-Me Received"), 540, [this] { onMonitorPanelCallMesClicked(); });
    mBuddyItemCtxMenu->addSeparator();
    addItem(mBuddyItemCtxMenu, tr("Notify Me"), 541, {});
    addItem(mBuddyItemCtxMenu, tr("Call-Me Sent"), 542, {});
    mBuddyItemCtxMenu->addSeparator();
    addItem(mBuddyItemCtxMenu, tr("Clear All"), 543, [this] { onClearAllBuddyEvent(); });

    mGroupMenu = newMenu(QStringLiteral("Buddy Tree View Group Context Menu"));
    addItem(mGroupMenu, tr("&Rename Folder"), 536, [this] { doRenameFolder(); })
        ->setShortcut(QKeySequence(Qt::Key_F2));
    addItem(mGroupMenu, tr("&Delete Folder"), 537, [this] { doDeleteFolder(); })
        ->setShortcut(QKeySequence(Qt::Key_Delete));
    mGroupMenu->addSeparator();
    addItem(mGroupMenu, tr("&New Folder"), 538, [this] { doNewFolder(); });
    addItem(mGroupMenu, tr("&New Phone Number"), 548, [this] { mDialogs->openAddPhoneNumber(); })->setVisible(false);
    // A disabled QAction ignores its shortcut too. Opening this menu may disable 536 and 537 for
    // one folder or for empty space, so both are enabled again on closing; otherwise F2 and Delete
    // would stay dead afterwards.
    connect(mGroupMenu, &QMenu::aboutToHide, this, [this] {
        setItem(mGroupMenu, 536, true);
        setItem(mGroupMenu, 537, true);
    });

    mPhoneBookItemCtxMenu = newMenu(QStringLiteral("MainFormImpl::mPhoneBookItemCtxMenu"));
    addItem(mPhoneBookItemCtxMenu, tr("&Edit"), 546, [this] { doRenameNonPresenceContact(); });
    mPhoneBookItemCtxMenu->addSeparator();
    addItem(mPhoneBookItemCtxMenu, tr("&Delete"), 547, [this] { removeBuddy(); });
}

// The argument is the call state, not the enabled state: true disables item 288, false enables it.
// The signal goes out even when the item is not found.
void MainFormImpl::setChannelsEnabled(bool inCall)
{
    if (QAction* item = menuItem(288, mConnectMenu))
        item->setEnabled(!inCall);
    emit incallSwitch(inCall);
}

void MainFormImpl::hideSessionCallItems()
{
    if (!mCallSessionCtxMenu)
        return;
    for (QAction* a : mCallSessionCtxMenu->actions())
        if (const int id = a->data().toInt(); id >= 551 && id <= 555)
            a->setVisible(false);
}

// A non-null mDesktopSharingMenu marks the items as installed, so repeated calls add nothing
// twice. disableDesktopSharing resets the pointer, after which this can run again.
void MainFormImpl::enableDesktopSharing()
{
    if (mDesktopSharingMenu || !mMainFormImplAction)
        return;
    const Velmar::IVelmarPreferences& prefs = mMainFormImplAction->preferences();
    if (!prefs.vncExecutablesPresent())
        return;
    // At positions 3, 4 and 5 of the Connect menu: after the three first items.
    const QList<QAction*> items = mConnectMenu->actions();
    // Taken from the list read before the new items are appended, so it can't be one of them. With
    // fewer than four items value(3) gives null, and insertAction then appends at the end.
    QAction* before = items.value(3);
    QAction* show = addItem(mConnectMenu, tr("Show my &Desktop"), 520, [this] { onDesktopSharingRequestToShowToSelect(); },
                            "icon_DesktopShow");
    QAction* view = addItem(mConnectMenu, tr("&View contact's desktop"), 521,
                            [this] { onDesktopSharingRequestToViewToSelect(); }, "icon_DesktopView");
    mDesktopSharingSeparator = new QAction(mConnectMenu);
    mDesktopSharingSeparator->setSeparator(true);
    // Inserting each action before the same neighbour keeps their order: show at 3, view at 4,
    // separator at 5. The first two were appended by addItem and have to leave the end of the menu
    // first.
    for (QAction* a : {show, view, mDesktopSharingSeparator})
    {
        mConnectMenu->removeAction(a);
        mConnectMenu->insertAction(before, a);
    }
    // This menu reuses ids 520 and 521, but its commands act on the selected buddy, while those in
    // the Connect menu open the picker.
    mDesktopSharingMenu = newMenu(QStringLiteral("mDesktopSharingButton::mDesktopSharingPopupMenu"));
    addItem(mDesktopSharingMenu, tr("Show my &Desktop"), 520, [this] { onDesktopSharingRequestToShowSelected(); },
            "icon_DesktopShow");
    addItem(mDesktopSharingMenu, tr("&View contact's desktop"), 521, [this] { onDesktopSharingRequestToViewSelected(); },
            "icon_DesktopView");
}

void MainFormImpl::disableDesktopSharing()
{
    if (!mDesktopSharingMenu)
        return;
    // Both pointers are cleared after deletion because enableDesktopSharing tests the menu
    // pointer.
    delete mDesktopSharingMenu;
    mDesktopSharingMenu = nullptr;
    delete mDesktopSharingSeparator;
    mDesktopSharingSeparator = nullptr;
    // actions() returns the list by value, so deleting an action, which also takes it out of the
    // menu, does not disturb the loop.
    for (QAction* a : mConnectMenu->actions())
        if (const int id = a->data().toInt(); !a->isSeparator() && (id == 520 || id == 521))
            delete a;
}

void MainFormImpl::onDesktopSharingRequestToShowSelected()
{
    if (QBuddyItem* b = selectedBuddyItem())
        mDialogs->startDesktopSharing(b->id().toStdString(), true);
}

void MainFormImpl::onDesktopSharingRequestToViewSelected()
{
    if (QBuddyItem* b = selectedBuddyItem())
        mDialogs->startDesktopSharing(b->id().toStdString(), false);
}

void MainFormImpl::onDesktopSharingRequestToShowToSelect()
{
    pickForDesktopSharing(true);
}

void MainFormImpl::onDesktopSharingRequestToViewToSelect()
{
    pickForDesktopSharing(false);
}

// Collects buddies from the children of the top-level tree items and hands them to the picker.
// Children that are not QBuddyItem, or that yield no record, are left out. showMine passes through
// unchanged: true shows the user's desktop, false views the contact's.
void MainFormImpl::pickForDesktopSharing(bool showMine)
{
    // These commands name no contact: the user picks among those that can
    // take part in desktop sharing now.
    std::vector<QBuddyItem*> eligible;
    for (int g = 0; g < mGeneralBuddyTreeView->topLevelItemCount(); ++g)
        for (int i = 0; i < mGeneralBuddyTreeView->topLevelItem(g)->childCount(); ++i)
            if (auto* item = dynamic_cast<QBuddyItem*>(mGeneralBuddyTreeView->topLevelItem(g)->child(i)))
                if (std::unique_ptr<Velmar::BuddyInfo> r = item->getBuddy();
                    r && r->actions().count(Velmar::VelmarDoc::InviteDesktopSharing))
                    eligible.push_back(item);
    runPicker(tr("Desktop Sharing"), tr("Select an online Contact and start desktop sharing."),
              SelectFriendFormImpl::Single, eligible, [this, showMine](const QStringList& ids) {
                  // An empty result starts nothing.
                  if (!ids.isEmpty())
                      mDialogs->startDesktopSharing(ids.first().toStdString(), showMine);
              });
}

void MainFormImpl::popupContextMenu(QMenu* menu, const QPoint& pos)
{
    mLastContextMenu = menu;
    menu->popup(pos);
}

void MainFormImpl::onBuddyItemEventClicked(QBuddyTreeView* tree, QBuddyItem* buddy)
{
    if (!tree || !buddy)
        return;
    std::unique_ptr<Velmar::BuddyInfo> record = buddy->getBuddy();
    if (!record)
        return;
    // The items act on the selected buddy: the clicked one alone.
    tree->clearSelection();
    tree->setCurrentItem(buddy);
    buddy->setSelected(true);
    // Each event item tells whether the buddy has that event; the two without
    // a command only inform.
    setItem(mBuddyItemCtxMenu, 539, record->hasMissedCalls());
    setItem(mBuddyItemCtxMenu, 540, record->hasCallMe());
    setItem(mBuddyItemCtxMenu, 541, record->notifyMe());
    setItem(mBuddyItemCtxMenu, 542, record->callMePending());
    setItem(mBuddyItemCtxMenu, 543, true);
    // Just below the icon the user clicked.
    const QRect row = tree->visualItemRect(buddy);
    // visualItemRect is in viewport coordinates, so the viewport, not the tree, has to do the
    // mapping.
    popupContextMenu(mBuddyItemCtxMenu, tree->viewport()->mapToGlobal(row.bottomLeft()));
}

// Chooses the menu from what was clicked, how many items are selected and the current view. With
// two items selected, a click on a folder is handled like one on empty space.
void MainFormImpl::onBuddyTreeViewContextMenu(QTreeWidgetItem* item, const QPoint& pos, int)
{
    // Cleared first, so the paths that open no menu leave null instead of the previous menu.
    mLastContextMenu = nullptr;
    const bool folderView = mViewComboBox && mViewComboBox->currentIndex() == kFolderView;
    if (item && mGeneralBuddyTreeView->selectedItems().size() == 1)
    {
        if (auto* buddy = dynamic_cast<QBuddyItem*>(item))
        {
            if (std::unique_ptr<Velmar::BuddyInfo> record = buddy->getBuddy())
            {
                // This path bypasses popupContextMenu, so mLastContextMenu is set here, after the
                // call.
                showBuddyItemMenu(*record, pos, folderView);
                mLastContextMenu = mBuddyMenu;
            }
            return;
        }
        auto* group = dynamic_cast<QBuddyGroup*>(item);
        // Outside the folder view a folder gets no menu, but a phone-book entry gets its own menu
        // in either view.
        if (!folderView || !group)
        {
            if (dynamic_cast<QNonPresenceContactItem*>(item))
                popupContextMenu(mPhoneBookItemCtxMenu, pos);
            return;
        }
        const bool phoneBook = group->groupName() == QLatin1String("phonebook");
        setItem(mGroupMenu, 536, group->isRenamable());
        setItem(mGroupMenu, 537, group->isDeletable());
        // The phone-book folder offers 548 in place of 538; other folders the reverse.
        setItem(mGroupMenu, 548, true, phoneBook);
        setItem(mGroupMenu, 538, true, !phoneBook);
        popupContextMenu(mGroupMenu, pos);
        return;
    }
    if (!folderView)
        return;
    // No folder is the target here, so rename and delete are off until the menu hides.
    setItem(mGroupMenu, 536, false);
    setItem(mGroupMenu, 537, false);
    popupContextMenu(mGroupMenu, pos);
}
