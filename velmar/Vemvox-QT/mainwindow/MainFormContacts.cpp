// The contact tree of the main window in its three arrangements: by folder
// (the account's categories, the default folder and the phone book), by
// presence status (Online, In Call, Call Forwarding, Offline) and by pending
// events (Events, No Event). Each arrangement has its own row per buddy; the
// groups of the arrangements not shown are kept out of the tree.
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowPages.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/MessageFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/MonitorPanel.h"
#include "velmar/Vemvox-QT/mainwindow/QNonPresenceContactItem.h"
#include "velmar/Vemvox-QT/widgets/ContactTreeHost.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/AccountIds.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QFontMetrics>
#include <QMenu>
#include <QPointer>
#include <QLineEdit>
#include <QTimer>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

const QColor kGroupColour(102, 153, 204);

// The values match the indexes of the view combo box, so an index from 0 to 2 serves directly as
// an arrangement. Index 3 is the group page and index 4 the call log; neither has a value here,
// and currentArrangement() turns both into Folders.
enum Arrangement
{
    Folders = 0,
    ByStatus = 1,
    ByEvents = 2
};

} // namespace

// ---- set-up ------------------------------------------------------------------------------------

void MainFormImpl::setupBuddyTreeView()
{
    // Sets the tree up as a single sorted column without a header and connects it to the handlers
    // of this window. A change of selection leads to onBuddyListSelectionChanged(), which works
    // out the contact buttons again. releaseContactViews() cuts these connections before the tree
    // is torn down.
    QBuddyTreeView* tree = mGeneralBuddyTreeView;
    tree->setSortingEnabled(true);
    tree->sortByColumn(0, Qt::AscendingOrder);
    tree->setFrameShape(QFrame::NoFrame);
    tree->setRootIsDecorated(true);
    tree->setIndentation(0);
    tree->setHeaderHidden(true);
    tree->setColumnCount(1);
    tree->setColumnWidth(0, 400);
    tree->setAutoScroll(true);
    connect(tree, &QTreeWidget::itemSelectionChanged, this, &MainFormImpl::onBuddyListSelectionChanged);
    connect(tree, &QListViewEx::doubleClicked, this,
            [this](QTreeWidgetItem* item, const QPoint&, int) { onBuddyListDBClicked(item); });
    connect(tree, &QListViewEx::returnPressed, this, &MainFormImpl::onBuddyListReturnPressed);
    connect(tree, &QListViewEx::spacePressed, this, &MainFormImpl::onBuddyListSpacePressed);
    connect(tree, &QBuddyTreeView::onDropFiles, this, &MainFormImpl::onGeneralBuddyTreeViewDropFiles);
    connect(tree, &QBuddyTreeView::buddyItemEventClicked, this, &MainFormImpl::onBuddyItemEventClicked);
}

void MainFormImpl::createFolderGroups()
{
    // Unlike the status and event groups, these two are not taken out of the tree after creation,
    // so the folder arrangement is in place until mViewComboBox_activated() exchanges the groups.
    mDefaultGroup = createBuddyGroup(QStringLiteral("uncategorized"), tr("Contacts"), kGroupColour, true, false,
                                     false, true, 0);
    mPhoneBookGroup =
        createBuddyGroup(QStringLiteral("phonebook"), tr("Phone Book"), kGroupColour, false, false, false, false, 0);
}

// The order of the table is binding: statusGroupOf() picks groups by index, with 0 for Online, 1
// for In Call, 2 for Call Forwarding and 3 for Offline. The ranks fall from 10 to 7 in the same
// order. The untranslated word is the group's key, while tr() gives the label the user reads.
void MainFormImpl::createStatusGroups()
{
    const struct
    {
        const char* key;
        int rank;
    } groups[] = {{"Online", 10}, {"In Call", 9}, {"Call Forwarding", 8}, {"Offline", 7}};
    for (int i = 0; i < 4; ++i)
    {
        QBuddyGroup* g = createBuddyGroup(QString::fromLatin1(groups[i].key), tr(groups[i].key), kGroupColour, false,
                                          false, false, false, groups[i].rank);
        // takeTopLevelItem() detaches the group without deleting it. From then on the tree deletes
        // it only if it is put back; otherwise that is left to releaseContactViews(), which finds
        // it through mStatusGroups.
        mGeneralBuddyTreeView->takeTopLevelItem(mGeneralBuddyTreeView->indexOfTopLevelItem(g));
        mStatusGroups[i] = g;
    }
}

// Works like createStatusGroups(), with index 0 for buddies that have something pending and index
// 1 for the rest. eventGroupOf() depends on that order.
void MainFormImpl::createEventGroups()
{
    const struct
    {
        const char* key;
        int rank;
    } groups[] = {{"Events", 1}, {"No Event", 0}};
    for (int i = 0; i < 2; ++i)
    {
        QBuddyGroup* g = createBuddyGroup(QString::fromLatin1(groups[i].key), tr(groups[i].key), kGroupColour, false,
                                          false, false, false, groups[i].rank);
        mGeneralBuddyTreeView->takeTopLevelItem(mGeneralBuddyTreeView->indexOfTopLevelItem(g));
        mEventGroups[i] = g;
    }
}

// ---- switching -----------------------------------------------------------------------------------

int MainFormImpl::currentArrangement() const
{
    // The result is within 0 to 2 whatever the combo box says. With no combo box, nothing chosen
    // (-1), the group page (3) or the call log (4), the answer is Folders.
    const int index = mViewComboBox ? mViewComboBox->currentIndex() : 0;
    return index >= 0 && index <= 2 ? index : Folders;
}

// Switches the main view. Indexes 3 and 4 show a page of their own and return early; 0 to 2
// exchange the top-level groups of the one contact tree. Code may call it directly, as
// showCallLogView() does, which is why it sets the combo box's index itself.
void MainFormImpl::mViewComboBox_activated(int index)
{
    // The call log counts as chosen only if showCallLog(true) succeeds. On failure control falls
    // through, the log is switched off again, and an arrangement of the tree is shown instead.
    if (index == 4 && mDialogs->showCallLog(true))
    {
        mViewComboBox->setCurrentIndex(index);
        onBuddyListSelectionChanged();
        return;
    }
    mDialogs->showCallLog(false);
    if (index == 3)
    {
        mViewComboBox->setCurrentIndex(index);
        MainWindowPages::of(*this).showGroupDirectory();
        disableContactButtons();
        onUpdateAllMainButtons();
        return;
    }
    if (index == 4)
    {
        // Without a call-log page (no window to hold it).
        showNotice(tr("The call log cannot be shown."));
        // The fallback depends on where the combo box stands. If the user picked the call log, the
        // box is already at 4 and the result is Folders; if code asked for the log while the box
        // was at 1, the status arrangement stays.
        index = currentArrangement();
    }
    if (index < 0 || index > 2)
        return;
    mViewComboBox->setCurrentIndex(index);
    QBuddyTreeView* tree = mGeneralBuddyTreeView;
    // Read before sorting is switched off, because sortColumn() gives -1 once the sort indicator
    // is hidden. The lower bound of 0 covers a tree that was not sorted when this was called.
    const int column = std::max(0, tree->sortColumn());
    tree->setSortingEnabled(false);
    tree->clearSelection();
    // The groups are detached, not deleted, so their rows and the pointers in the member arrays
    // remain valid for the next switch. Calling clear() on the tree here would destroy them all.
    while (tree->topLevelItemCount() > 0)
        tree->takeTopLevelItem(0);
    std::vector<QBuddyGroup*> groups;
    if (index == Folders)
    {
        groups = {mDefaultGroup, mPhoneBookGroup};
        groups.insert(groups.end(), mFolderGroups.begin(), mFolderGroups.end());
    }
    else if (index == ByStatus)
        groups.assign(std::begin(mStatusGroups), std::end(mStatusGroups));
    else
        groups.assign(std::begin(mEventGroups), std::end(mEventGroups));
    for (QBuddyGroup* g : groups)
        if (g)
        {
            // The group has to be in the tree before setExpanded() is called, since the expanded
            // state is held by the view and has no effect on a detached item.
            tree->addTopLevelItem(g);
            g->setExpanded(true);
            g->updateCount();
        }
    // A row's hidden state belongs to the view: it went with the groups
    // taken out, and comes back for the ones put in.
    if (mMainFormImplAction)
        setOfflineBuddiesVisible(
            !static_cast<const IUserPreferences&>(mMainFormImplAction->preferences()).hideOfflineContacts());
    // Sorting was off while the groups went in, so they are put in order once here instead of at
    // each insertion.
    tree->setSortingEnabled(true);
    tree->sortByColumn(column, Qt::AscendingOrder);
    showOnlyView(0);
    onBuddyListSelectionChanged();
}

// ---- placement ---------------------------------------------------------------------------------

QBuddyGroup* MainFormImpl::statusGroupOf(const Velmar::BuddyInfo& buddy) const
{
    // Being in a call outranks presence: a buddy with call status 1 goes to In Call whatever the
    // status is. Otherwise 1 to 4 give Online, 0 gives Call Forwarding or Offline, and 6 and -1
    // give Offline. Anything else, such as 5, gives null, and placeBuddyInArrangements() then
    // removes the buddy's row from the status arrangement.
    if (buddy.callStatus() == 1)
        return mStatusGroups[1];
    const int s = buddy.status();
    if (s >= 1 && s <= 4)
        return mStatusGroups[0];
    if (s == 0)
        return buddy.callForwarding() ? mStatusGroups[2] : mStatusGroups[3];
    if (s == 6 || s == -1)
        return mStatusGroups[3];
    return nullptr;
}

// Any one of the four conditions is enough for the Events group. Unlike statusGroupOf(), this
// doesn't return null once the groups exist, so a buddy with a record has a row in the event
// arrangement.
QBuddyGroup* MainFormImpl::eventGroupOf(const Velmar::BuddyInfo& buddy) const
{
    const bool event = buddy.hasCallMe() || buddy.callMePending() || buddy.notifyMe() || buddy.hasMissedCalls();
    return mEventGroups[event ? 0 : 1];
}

// Finds a buddy's row in the given arrangement whether or not that arrangement is in the tree.
// Null means the buddy has no row there, which is normal for a status without a group.
QBuddyItem* MainFormImpl::arrangementItem(int arrangement, const std::string& id) const
{
    if (arrangement == Folders)
        return buddyItem(id);
    const auto& items = arrangement == ByStatus ? mStatusItems : mEventItems;
    auto it = items.find(id);
    return it == items.end() ? nullptr : it->second;
}

// Brings a buddy's status row and event row into line with its record, creating, moving or
// deleting each as needed. A null record means the buddy is gone, so both targets are null and
// both rows are deleted. The folder row is not touched here. The preferences are read through
// mMainFormImplAction, which must exist by now.
void MainFormImpl::placeBuddyInArrangements(const std::string& id, const Velmar::BuddyInfo* buddy)
{
    const bool hideOffline = static_cast<const IUserPreferences&>(mMainFormImplAction->preferences()).hideOfflineContacts();
    auto place = [&](std::map<std::string, QBuddyItem*>& items, QBuddyGroup* target) {
        auto it = items.find(id);
        QBuddyItem* item = it == items.end() ? nullptr : it->second;
        if (!target)
        {
            if (item)
            {
                // The map entry goes together with the row, so that arrangementItem() cannot hand
                // out a deleted item. The item's destructor detaches it from its group.
                items.erase(it);
                delete item;
            }
            return;
        }
        const QString name = QString::fromStdString(buddy->displayName());
        if (!item)
        {
            item = new QBuddyItem(target, name, QString::fromStdString(id), pixmap("btn_arrow"),
                                  buddyStatusPixmap(*buddy));
            items[id] = item;
        }
        else if (item->parent() != target)
        {
            // Selection is kept by the view and is lost when a row is taken out of its group, so
            // it is saved first and put back once the row is in the new one.
            const bool selected = item->isSelected();
            if (auto* old = dynamic_cast<QBuddyGroup*>(item->parent()))
                old->takeItem(item);
            target->insertItem(item);
            item->setSelected(selected);
        }
        setBuddyItemTexts(item, *buddy);
        const int status = buddy->status();
        // Set after any move, because the hidden state doesn't survive one. Only statuses 0 and 5
        // are hidden: with offline contacts hidden, a buddy of status 6 still shows, although
        // statusGroupOf() files it under Offline.
        item->setHidden((status == 0 || status == 5) && hideOffline);
        item->presenceChanged();
    };
    place(mStatusItems, buddy ? statusGroupOf(*buddy) : nullptr);
    place(mEventItems, buddy ? eventGroupOf(*buddy) : nullptr);
}

// Deletes the status and event rows but keeps their groups, so the arrangements can be filled
// again. The counts are updated after the deletions because they depend on the rows that remain.
void MainFormImpl::clearArrangements()
{
    for (auto* items : {&mStatusItems, &mEventItems})
    {
        for (auto& [id, item] : *items)
            delete item;
        items->clear();
    }
    for (QBuddyGroup* g : mStatusGroups)
        if (g)
            g->updateCount();
    for (QBuddyGroup* g : mEventGroups)
        if (g)
            g->updateCount();
}

void MainFormImpl::releaseContactViews()
{
    // The widgets going down with the window (focus leaving the dial box, the
    // tree emptying) must not call back into it.
    for (QObject* sender : std::initializer_list<QObject*>{mGeneralBuddyTreeView, mDialComboBox, dialBox(),
                                                           mMonitorPanel})
        if (sender)
            sender->disconnect(this);
    if (QLineEdit* edit = dialBox())
        edit->removeEventFilter(this);
    // Groups of the arrangements not shown are out of the tree: theirs to delete.
    std::vector<QBuddyGroup*> groups = {mDefaultGroup, mPhoneBookGroup};
    // Groups still in the tree are deleted by it, so only those without a tree widget are deleted
    // here. Deleting a group also deletes its rows, which is why the two row maps below are
    // cleared without deleting their items a second time.
    groups.insert(groups.end(), mFolderGroups.begin(), mFolderGroups.end());
    groups.insert(groups.end(), std::begin(mStatusGroups), std::end(mStatusGroups));
    groups.insert(groups.end(), std::begin(mEventGroups), std::end(mEventGroups));
    for (QBuddyGroup* g : groups)
        if (g && !g->treeWidget())
            delete g;
    mStatusItems.clear();
    mEventItems.clear();
    std::fill(std::begin(mStatusGroups), std::end(mStatusGroups), nullptr);
    std::fill(std::begin(mEventGroups), std::end(mEventGroups), nullptr);
}

void MainFormImpl::fillMoveContactMenu(QBuddyItem* item)
{
    // Fills the submenu of menu entry 530 with the groups this contact can move to. It does so
    // only in the folder arrangement, since groups by status or events follow from the buddy's
    // state and cannot be chosen.
    QAction* move = menuItem(530, mBuddyMenu);
    auto* own = item ? dynamic_cast<QBuddyGroup*>(item->parent()) : nullptr;
    if (!move || currentArrangement() != Folders || !own)
        return;
    if (!move->menu())
    {
        auto* sub = new QMenu(mBuddyMenu);
        sub->setObjectName(QStringLiteral("MainFormImpl::mMoveContactMenu"));
        move->setMenu(sub);
    }
    QMenu* sub = move->menu();
    // The submenu is created once and reused. Clearing it deletes the old actions along with their
    // connections, so targets meant for a previously clicked contact are gone.
    sub->clear();
    const QString id = item->id();
    for (int g = 0; g < mGeneralBuddyTreeView->topLevelItemCount(); ++g)
    {
        auto* group = dynamic_cast<QBuddyGroup*>(mGeneralBuddyTreeView->topLevelItem(g));
        // Leaves out the contact's present group and those that refuse drops. With three groups in
        // the tree, one of them the contact's own and one refusing drops, a single entry remains;
        // with none left, the menu entry is disabled below.
        if (!group || group == own || !group->acceptsDrops())
            continue;
        connect(sub->addAction(group->label()), &QAction::triggered, this, [this, id, group] {
            // The row and the group may have changed since the menu opened.
            QBuddyItem* row = buddyItem(id.toStdString());
            if (row && mGeneralBuddyTreeView->indexOfTopLevelItem(group) >= 0)
                mGeneralBuddyTreeView->moveBuddyToGroup(row, group);
        });
    }
    move->setEnabled(!sub->actions().isEmpty());
}

// ---- deleting ------------------------------------------------------------------------------------

void MainFormImpl::removeBuddy()
{
    // Asks first and deletes only on answer 1. A presence contact is looked up by id but removed
    // by the address in its record; any other contact is removed by its id. mCore is tested again
    // after the question because it may have gone while the form was open.
    QContactListItem* item = selectedContactItem();
    if (!item || !mCore)
        return;
    const std::string id = item->id().toStdString();
    const QString caption = tr("Delete this Contact?");
    if (item->isPresenceContact())
    {
        std::unique_ptr<Velmar::BuddyInfo> record = mCore->getBuddy(id);
        if (!record)
            return;
        const std::string address = record->aor();
        const int answer = execMessageForm(
            mWindowSkin.get(), this, caption,
            tr("%1 will be deleted from your Contact List. However, he/she will still receive your presence "
               "information.\n\nDelete him/her from your Contact List?")
                .arg(buddyDisplayName(record.get())));
        // The list shows the removal when the service has confirmed it.
        if (answer == 1 && mCore)
            mCore->removeBuddy(address);
        return;
    }
    const int answer = execMessageForm(mWindowSkin.get(), this, caption,
                                       tr("Delete %1 from your Contact List?").arg(item->text(0)));
    if (answer == 1 && mCore)
        mCore->removeContactAsync(id);
}

// ---- collecting ----------------------------------------------------------------------------------

QBuddyItem* MainFormImpl::collectSelectedBuddies(QStringList& names, QStringList& ids) const
{
    // A current buddy row yields just that buddy and is returned. Without one, the lists receive
    // all rows in the tree that have a record, a status other than 6 and no call-me request
    // pending, and null is returned. The caller tells the two cases apart by the return value.
    if (auto* current = dynamic_cast<QBuddyItem*>(mGeneralBuddyTreeView->currentItem()))
    {
        names << current->text(0);
        ids << current->id();
        return current;
    }
    for (int g = 0; g < mGeneralBuddyTreeView->topLevelItemCount(); ++g)
    {
        QTreeWidgetItem* group = mGeneralBuddyTreeView->topLevelItem(g);
        for (int i = 0; i < group->childCount(); ++i)
            if (auto* item = dynamic_cast<QBuddyItem*>(group->child(i)))
                if (std::unique_ptr<Velmar::BuddyInfo> r = item->getBuddy();
                    r && r->status() != 6 && !r->callMePending())
                {
                    names << item->text(0);
                    ids << item->id();
                }
    }
    return nullptr;
}

// Collects buddies that could take a call now: status 1 to 4 and call status 0. Only groups in the
// tree are walked, so rows of the arrangements not shown don't add the same buddy again.
void MainFormImpl::collectOnlineBuddies(std::vector<QBuddyItem*>& out) const
{
    for (int g = 0; g < mGeneralBuddyTreeView->topLevelItemCount(); ++g)
    {
        QTreeWidgetItem* group = mGeneralBuddyTreeView->topLevelItem(g);
        for (int i = 0; i < group->childCount(); ++i)
            if (auto* item = dynamic_cast<QBuddyItem*>(group->child(i)))
                if (std::unique_ptr<Velmar::BuddyInfo> r = item->getBuddy();
                    r && r->status() >= 1 && r->status() <= 4 && r->callStatus() == 0)
                    out.push_back(item);
    }
}

// Wider than collectOnlineBuddies(): call status is ignored, so a buddy in a call is still
// included. This suits text messages, which can reach someone who is talking.
void MainFormImpl::collectReachableBuddies(std::vector<QBuddyItem*>& out) const
{
    for (int g = 0; g < mGeneralBuddyTreeView->topLevelItemCount(); ++g)
    {
        QTreeWidgetItem* group = mGeneralBuddyTreeView->topLevelItem(g);
        for (int i = 0; i < group->childCount(); ++i)
            if (auto* item = dynamic_cast<QBuddyItem*>(group->child(i)))
                if (std::unique_ptr<Velmar::BuddyInfo> r = item->getBuddy())
                {
                    const int s = r->status();
                    if (s != 0 && s != 5 && s != 6 && s != -1)
                        out.push_back(item);
                }
    }
}

// ---- call-me and notify-me --------------------------------------------------------------------

void MainFormImpl::requestCallMeForSelection()
{
    // With a current buddy the request form follows directly. Otherwise a picker opens, and its
    // list is stricter than the one collectSelectedBuddies() builds: it also leaves out status -1
    // and buddies in a session. If that first list is empty, no picker is opened.
    QStringList names, ids;
    QBuddyItem* current = collectSelectedBuddies(names, ids);
    if (ids.isEmpty())
        return;
    if (!current)
    {
        std::vector<QBuddyItem*> eligible;
        for (int g = 0; g < mGeneralBuddyTreeView->topLevelItemCount(); ++g)
            for (int i = 0; i < mGeneralBuddyTreeView->topLevelItem(g)->childCount(); ++i)
                if (auto* item = dynamic_cast<QBuddyItem*>(mGeneralBuddyTreeView->topLevelItem(g)->child(i)))
                    if (std::unique_ptr<Velmar::BuddyInfo> r = item->getBuddy();
                        r && r->status() != -1 && r->status() != 6 && !r->callMePending() && !r->inSession())
                        eligible.push_back(item);
        runPicker(tr("Call Me!"), tr("Select a Contact and ask him/her to call you back"), 0, eligible,
                  [this](const QStringList& chosen) { requestCallMe(chosen); });
        return;
    }
    requestCallMe(ids);
}

// The names only tell the form whom the request is for; the ids do the work. An id whose record is
// missing therefore has no name in the form but still gets the request. Nothing is sent if the
// form is cancelled.
void MainFormImpl::requestCallMe(const QStringList& ids)
{
    if (ids.isEmpty() || !mCore)
        return;
    QStringList names;
    for (const QString& id : ids)
        if (std::unique_ptr<Velmar::BuddyInfo> r = mCore->getBuddy(id.toStdString()))
            names << QString::fromStdString(r->displayName());
    MainWindowDialogs::CallMeRequest request;
    if (!mDialogs->execCallMe(this, names, request) || !mCore)
        return;
    // Every picked contact gets the request (not only the first one).
    for (const QString& id : ids)
        mCore->setCallMe(id.toStdString(), request.importance, request.message, request.expiresSeconds);
    if (mGeneralBuddyTreeView)
        mGeneralBuddyTreeView->viewport()->update();
    // The buttons follow the actions in the buddy's record, which may change a little after the
    // request, so they are worked out again after half a second. With this window as context, the
    // timer does nothing once the window is gone.
    QTimer::singleShot(500, this, &MainFormImpl::onBuddyListSelectionChanged);
}

// With confirm set, the notification is requested only if the buddy has a record and the form is
// answered with 1. Without it, the request goes out unasked. mCore is tested a second time because
// the form may have been open in between.
void MainFormImpl::requestNotify(const QString& id, bool confirm)
{
    if (!mCore)
        return;
    if (confirm)
    {
        std::unique_ptr<Velmar::BuddyInfo> r = mCore->getBuddy(id.toStdString());
        if (!r || execNotifyMeForm(mWindowSkin.get(), this, windowTitle(), QString::fromStdString(r->displayName()),
                                   pixmap("icon_todo_notify_24x24")) != 1)
            return;
    }
    if (!mCore)
        return;
    mCore->setNotify(id.toStdString());
    QTimer::singleShot(500, this, &MainFormImpl::onBuddyListSelectionChanged);
}

// Requests the notifications first and shows the form afterwards as information, so its answer is
// ignored. The names go into one form joined by commas, as in "Ann,Bob".
void MainFormImpl::requestNotifyList(const QStringList& ids, bool show)
{
    if (!mCore)
        return;
    QStringList names;
    for (const QString& id : ids)
    {
        mCore->setNotify(id.toStdString());
        if (std::unique_ptr<Velmar::BuddyInfo> r = mCore->getBuddy(id.toStdString()))
            names << QString::fromStdString(r->displayName());
    }
    if (show && !names.isEmpty())
        execNotifyMeForm(mWindowSkin.get(), this, windowTitle(), names.join(QLatin1Char(',')),
                         pixmap("icon_todo_notify_24x24"));
}

// ---- the control interface's list ----------------------------------------------------------------

QString MainFormImpl::appendGroupBlock(const QBuddyGroup* group, QString& text) const
{
    // Appends the group's label, the number of entries and then two lines per entry: address and
    // name for a buddy, number and name for a phone contact. The entries are gathered in a
    // separate string because the count stands before them. A group of three buddies, one without
    // a record, gives the label, "2" and four more lines.
    text += group->text(0) + QLatin1Char('\n');
    QString block;
    int qualified = 0;
    for (int i = 0; i < group->childCount(); ++i)
    {
        if (auto* buddy = dynamic_cast<QBuddyItem*>(group->child(i)))
        {
            if (std::unique_ptr<Velmar::BuddyInfo> r = buddy->getBuddy())
            {
                block += QString::fromStdString(r->aor()) + QLatin1Char('\n') +
                         QString::fromStdString(r->displayName()) + QLatin1Char('\n');
                ++qualified;
            }
        }
        else if (auto* phone = dynamic_cast<QNonPresenceContactItem*>(group->child(i)))
        {
            block += phone->number() + QLatin1Char('\n') + phone->name() + QLatin1Char('\n');
            ++qualified;
        }
    }
    // The count is of the entries that follow, so a reader can trust it.
    text += QString::number(qualified) + QLatin1Char('\n') + block;
    return text;
}

// ---- offline buddies ---------------------------------------------------------------------------

void MainFormImpl::setOfflineBuddiesVisible(bool visible)
{
    // Applies the setting to the folder groups, the default group and both sets of derived groups.
    // The phone book is left out because hiding depends on presence status.
    for (auto it = mFolderGroups.rbegin(); it != mFolderGroups.rend(); ++it)
        setOfflineBuddiesVisible(*it, visible);
    setOfflineBuddiesVisible(mDefaultGroup, visible);
    // The status and event arrangements hide offline buddies by the same
    // setting: the one shown follows at once (the others when shown).
    for (QBuddyGroup* group : mStatusGroups)
        setOfflineBuddiesVisible(group, visible);
    for (QBuddyGroup* group : mEventGroups)
        setOfflineBuddiesVisible(group, visible);
}

// Shows or hides rows by the same rule as placeBuddyInArrangements(), with statuses 0 and 5
// counting as offline. Entries that are not buddies, and buddies without a record, keep the
// visibility they had.
void MainFormImpl::setOfflineBuddiesVisible(QBuddyGroup* group, bool visible)
{
    if (!group)
        return;
    for (int i = 0; i < group->childCount(); ++i)
    {
        auto* item = dynamic_cast<QBuddyItem*>(group->child(i));
        if (!item)
            continue;
        std::unique_ptr<Velmar::BuddyInfo> record = item->getBuddy();
        if (!record)
            continue;
        const int status = record->status();
        item->setHidden(!visible && (status == 0 || status == 5));
    }
}
