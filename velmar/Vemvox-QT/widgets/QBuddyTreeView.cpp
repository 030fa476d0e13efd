/*
 * Draws and runs the contact tree: groups at the top level, contact rows below them, and a
 * placeholder row in a group that takes drops but has no contacts. Rows keep an id and ask the
 * contact tree host for presence whenever they sort, paint or count, so a presence change has to
 * be announced through presenceChanged. Groups keep their count text and placeholder right as long
 * as rows come and go through insertItem and takeItem. The view turns presses, keys and drags into
 * group toggles, signals and host calls. A contact dragged to another group results in a category
 * change at the host, not in a row moved here.
 */
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"

#include "velmar/Vemvox-QT/shell/HiDpiPictures.h"
#include "velmar/Vemvox-QT/shell/PaintUtils.h"
#include "velmar/Vemvox-QT/shell/TextUtils.h"
#include "velmar/Vemvox-QT/widgets/ContactTreeHost.h"
#include "velmar/clientDriver/AccountIds.h"

#include <QApplication>
#include <QBitmap>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QtMath>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>

namespace {

const QColor kWhite(255, 255, 255);
const QColor kRowFill(242, 245, 251);
const QColor kTargetRowFill(200, 200, 255);
const QColor kTargetGroupFill(251, 245, 251);
const QColor kTargetText(255, 153, 0);
const QColor kGrey(128, 128, 128);

// Status 1 to 4.
bool isOnlineStatus(int status)
{
    return status >= 1 && status <= 4;
}

// Null for an item that is in no tree or in a tree of another class, so the paint methods test the
// result before using it.
QBuddyTreeView* treeOf(const QTreeWidgetItem* item)
{
    return qobject_cast<QBuddyTreeView*>(item->treeWidget());
}

// Items are not QObjects and have no tr() of their own; their texts are looked up under the view's
// translation context.
QString trTree(const char* text)
{
    return QCoreApplication::translate("QBuddyTreeView", text);
}

// The tree's selected row.
QTreeWidgetItem* selectedOf(const QTreeWidgetItem* item)
{
    auto* view = qobject_cast<QListViewEx*>(item->treeWidget());
    return view ? view->selectedItem() : nullptr;
}

} // namespace

// --- contacts ---------------------------------------------------------------------

QContactListItem::QContactListItem(QTreeWidgetItem* parent, const QString& id,
                                   const QString& displayName, const QPixmap* statusIcon, int type)
    : QListViewItemEx(static_cast<QTreeWidgetItem*>(nullptr), type), mId(id)
{
    // A contact without a display name shows its id, so the row is not blank.
    setText(0, displayName.isEmpty() ? id : displayName);
    mToolTipText = id;
    setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    if (statusIcon && !statusIcon->isNull())
    {
        mStatusIcon = *statusIcon;
        setData(0, Qt::DecorationRole, mStatusIcon);
    }
    // The base constructor was given no parent on purpose: joining through insertItem removes the
    // group's placeholder and updates its count, which attaching directly would skip. A parent
    // that is not a group simply gets a child.
    if (auto* group = dynamic_cast<QBuddyGroup*>(parent))
        group->insertItem(this);
    else if (parent)
        parent->addChild(this);
}

QContactListItem::~QContactListItem()
{
    // Leaving the group through takeItem keeps its count and placeholder right.
    if (auto* group = dynamic_cast<QBuddyGroup*>(parent()))
        group->takeItem(this);
}

void QContactListItem::setDisplayName(const QString& name)
{
    // The test uses the raw name. An empty name on a row that already shows its id passes it and
    // sets the same id again.
    if (text(0) == name)
        return;
    setText(0, name.isEmpty() ? mId : name);
    if (isVisible())
        repaint();
}

void QContactListItem::setStatusIcon(const QPixmap* icon)
{
    // The picture is held twice: paintItemLabel draws mStatusIcon, while readers of the model get
    // the decoration role. Null clears both.
    mStatusIcon = icon ? *icon : QPixmap();
    setData(0, Qt::DecorationRole, mStatusIcon);
}

void QContactListItem::setStatusText(const QString& text)
{
    mStatusText = text;
    repaint();
}

std::string QContactListItem::accountId() const
{
    // Host queries for the buddy and its actions take the raw id; setBuddyCategory is given this
    // converted account id instead.
    return Velmar::aorToAccountId(mId.toStdString());
}

QString QContactListItem::accountIdText() const
{
    return QString::fromStdString(accountId());
}

std::unique_ptr<Velmar::BuddyInfo> QContactListItem::getBuddy() const
{
    // The host is asked anew at each call and the caller owns the result. It is null when there is
    // no host, so callers test it before reading presence.
    IContactTreeHost* host = contactTreeHost();
    return host ? host->getBuddy(mId.toStdString()) : nullptr;
}

QString QContactListItem::coreDisplayName() const
{
    // The temporary returned by getBuddy lives until the end of this statement, which keeps the
    // raw pointer valid during the call.
    return buddyDisplayName(getBuddy().get());
}

Velmar::VelmarDoc::ConsoleActions QContactListItem::availableActions() const
{
    IContactTreeHost* host = contactTreeHost();
    return host ? host->buddyActions(mId.toStdString()) : Velmar::VelmarDoc::ConsoleActions();
}

int QContactListItem::contentWidth(int width) const
{
    // Width left for the label after the 23-pixel strip at the left. With a column of 300 and a
    // viewport of 260, cellWidth gives 260 and the result is 237.
    QBuddyTreeView* tree = treeOf(this);
    return (tree ? tree->cellWidth(width) : width) - 23;
}

int QContactListItem::compare(const QTreeWidgetItem* other, int column, bool ascending) const
{
    // Rows without presence come before buddies.
    if (other->type() == QBuddyItem::Type)
        return -1;
    return QListViewItemEx::compare(other, column, ascending);
}

QVariant QContactListItem::data(int column, int role) const
{
    // The status text is painted by hand, so assistive tools get it through this role.
    if (role == Qt::AccessibleDescriptionRole && column == 0)
        return mStatusText.trimmed();
    return QListViewItemEx::data(column, role);
}

void QContactListItem::paintCell(QPainter* painter, const QPalette& palette, int, int width, int)
{
    QBuddyTreeView* tree = treeOf(this);
    const int h = cellHeight();
    const int W = contentWidth(width);
    // The label rectangle starts at x 23, so the strip before it is filled here. QBuddyItem draws
    // its event icon into this strip afterwards.
    painter->fillRect(0, 0, 23, h, kWhite);
    const bool rowIsTarget = tree && tree->dropTarget() == this;
    // When a group is the drop target, its contact rows change their text colour too; this is why
    // repaintTargetArea repaints the whole group for such a drag.
    const bool groupIsTarget = tree && parent() && tree->dropTarget() == parent();
    QColor text = groupIsTarget ? kTargetText : QColor(Qt::black);
    int mode = selectedOf(this) == this ? 1 : 0;
    QColor fill = mode == 1 && tree ? tree->selectionFill() : kRowFill;
    // Being the target itself wins over selection and over the group's highlight, so this comes
    // last and replaces fill, text colour and mode.
    if (rowIsTarget)
    {
        fill = kTargetRowFill;
        text = Qt::black;
        mode = 2;
    }
    // A QRect built from two points includes both corners: with W at 237 it runs from x 23 to 259,
    // which is 237 pixels.
    paintItemLabel(painter, palette, QRect(QPoint(23, 0), QPoint(W + 22, h - 1)), this->text(0),
                   mStatusText, painter->font(), mode, false, 45, 23, &mStatusIcon, fill, text);
}

// Also draws the picture carried by a drag, see makeDragPixmap. Drop-target colours play no part
// here, and a selected row uses mode 2 where paintCell uses 1.
void QContactListItem::paintFocus(QPainter* painter, const QPalette& palette, const QRect& r)
{
    const int W = contentWidth(r.width());
    const int mode = selectedOf(this) == this ? 2 : 0;
    QBuddyTreeView* tree = treeOf(this);
    paintItemLabel(painter, palette, QRect(QPoint(r.x() + 23, r.top()), QPoint(r.x() + W + 22, r.bottom())),
                   text(0), mStatusText, painter->font(), mode, false, 45, r.x() + 23, &mStatusIcon,
                   mode == 2 && tree ? tree->selectionFill() : kRowFill, Qt::black);
}

// --- buddies ----------------------------------------------------------------------

QBuddyItem::QBuddyItem(QTreeWidgetItem* parent, const QString& displayName, const QString& id,
                       const QPixmap* eventIcons, const QPixmap* statusIcon)
    : QContactListItem(parent, id, displayName, statusIcon, Type), mEventIcons(eventIcons)
{
    // Dragging is added for buddies alone, matching startDrag, which ignores other rows. The
    // group's drop setting is read once, at construction; the tree's drag handlers ask the group
    // or the buddy's presence instead of this flag.
    Qt::ItemFlags f = flags() | Qt::ItemIsDragEnabled;
    if (auto* group = dynamic_cast<QBuddyGroup*>(parent); group && group->acceptsDrops())
        f |= Qt::ItemIsDropEnabled;
    setFlags(f);
}

QBuddyItem::~QBuddyItem() = default;

void QBuddyItem::setCallMe(const QString& text, int priority)
{
    mCallMeText = text;
    mCallMePriority = priority;
}

bool QBuddyItem::canCall() const
{
    // Without a host the action set is empty and the answer is false.
    return availableActions().count(Velmar::VelmarDoc::CallBuddy) > 0;
}

bool QBuddyItem::hasEvent() const
{
    // Decides whether the event icon is drawn, whether a click on it is reported and whether the
    // row has two tooltip zones, so the three stay in step.
    const auto buddy = getBuddy();
    return buddy && (buddy->callMePending() || buddy->notifyMe());
}

bool QBuddyItem::isOnline() const
{
    const auto buddy = getBuddy();
    if (!buddy)
        return false;
    const int status = buddy->status();
    // Tests by exclusion, unlike isOnlineStatus, which takes 1 to 4. This answer decides whether
    // files can be dropped on the buddy; counting and sorting use the other one.
    return status != 0 && status != 5 && status != 6 && status != -1;
}

QString QBuddyItem::eventToolTip() const
{
    const auto buddy = getBuddy();
    if (!buddy)
        return QString();
    QString tip;
    // hasCallMe adds this line but does not make hasEvent true, and toolTipAt asks for this tip
    // only after hasEvent says yes.
    if (buddy->callMePending() || buddy->hasCallMe())
        tip += trTree("Call-Me request sent") + QLatin1Char('\n');
    if (buddy->notifyMe())
        tip += trTree("Notify-Me alert set") + QLatin1Char('\n');
    // The lines above end with a newline, so the hint lands on a line of its own. With nothing to
    // report the tip stays empty.
    if (!tip.isEmpty())
        tip += trTree("Right click for more options");
    return tip;
}

// To be called once the host already has the new presence: the sort rank, the group's count and
// the event icon are read back from the host, not passed in.
void QBuddyItem::presenceChanged()
{
    // Tells the model the row changed: a sorted view moves this one row to its
    // place among its siblings.
    emitDataChanged();
    if (auto* group = dynamic_cast<QBuddyGroup*>(parent()))
        group->updateCount();
    repaint();
}

// A higher rank sorts nearer the top: online buddies get 7, those forwarding calls 6, the rest and
// unknown ones 0. Each call queries the host, so one comparison of two buddies costs two lookups.
int QBuddyItem::rank() const
{
    const auto buddy = getBuddy();
    if (!buddy)
        return 0;
    if (isOnlineStatus(buddy->status()))
        return 7;
    if (buddy->callForwarding())
        return 6;
    return 0;
}

int QBuddyItem::compare(const QTreeWidgetItem* other, int column, bool ascending) const
{
    // Mirrors QContactListItem::compare, which returns -1 against a buddy. The two must stay
    // opposite, or the order would depend on which row is asked.
    const auto* buddy = dynamic_cast<const QBuddyItem*>(other);
    if (!buddy)
        return 1;
    const int mine = rank();
    const int theirs = buddy->rank();
    // An online buddy (7) against an offline one (0) gives -1 and comes first whatever the names
    // are; names decide between equal ranks.
    if (mine != theirs)
        return mine > theirs ? -1 : 1;
    Q_UNUSED(ascending);
    // The direction is not compensated for as in QBuddyGroup::compare; the tree sorts ascending
    // from its constructor on.
    return text(column).localeAwareCompare(other->text(column));
}

void QBuddyItem::drawEventIcon(QPainter* painter)
{
    if (!mEventIcons || mEventIcons->isNull() || !hasEvent())
        return;
    // The pixmap holds four frames stacked vertically and the top one is drawn, centred in 20
    // pixels. A 16 by 64 pixmap gives a frame height of 16 and an x of 2. The same 20 pixels are
    // the click zone in onMouseButtonClicked.
    const int frameHeight = mEventIcons->height() / 4;
    drawSkinPixmap(*painter, QRectF((20 - mEventIcons->width()) / 2, 0, mEventIcons->width(), frameHeight),
                   *mEventIcons, QRectF(0, 0, mEventIcons->width(), frameHeight));
}

void QBuddyItem::paintCell(QPainter* painter, const QPalette& palette, int column, int width, int align)
{
    // The base call has to come first: it fills the left strip with white and would wipe out the
    // icon.
    QContactListItem::paintCell(painter, palette, column, width, align);
    drawEventIcon(painter);
}

void QBuddyItem::paintFocus(QPainter* painter, const QPalette& palette, const QRect& rect)
{
    QContactListItem::paintFocus(painter, palette, rect);
    drawEventIcon(painter);
}

// --- placeholder ------------------------------------------------------------------

QEmptyItem::QEmptyItem(QTreeWidgetItem* parent) : QListViewItemEx(parent, Type)
{
    // The row takes no drops itself; targetGroupAt leads a drop on it to its group.
    setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // Setting the text this way lets QBuddyGroup::retranslate renew it by the same call.
    languageChange();
}

QEmptyItem::~QEmptyItem() = default;

void QEmptyItem::languageChange()
{
    setText(0, trTree("This folder is empty."));
}

void QEmptyItem::paintCell(QPainter* painter, const QPalette& palette, int, int width, int)
{
    QBuddyTreeView* tree = treeOf(this);
    const int h = cellHeight();
    const int W = (tree ? tree->cellWidth(width) : width) - 23;
    painter->fillRect(0, 0, 23, h, kWhite);
    const bool groupIsTarget = tree && parent() && tree->dropTarget() == parent();
    const int mode = selectedOf(this) == this ? 1 : 0;
    // There is no icon, so the text offset is 23, the place where a contact's icon would start,
    // instead of a contact's 45.
    paintItemLabel(painter, palette, QRect(QPoint(23, 0), QPoint(W + 22, h - 1)), text(0), QString(),
                   painter->font(), mode, false, 23, 23, nullptr, kRowFill,
                   groupIsTarget ? kTargetText : kGrey);
}

void QEmptyItem::paintFocus(QPainter* painter, const QPalette& palette, const QRect& r)
{
    QBuddyTreeView* tree = treeOf(this);
    const int W = (tree ? tree->cellWidth(r.width()) : r.width()) - 23;
    const int mode = selectedOf(this) == this ? 2 : 0;
    paintItemLabel(painter, palette, QRect(QPoint(r.x() + 23, r.top()), QPoint(r.x() + W + 22, r.bottom())),
                   text(0), QString(), painter->font(), mode, false, 23, r.x() + 23, nullptr, kRowFill,
                   Qt::black);
}

// --- groups -----------------------------------------------------------------------

QBuddyGroup::QBuddyGroup(QTreeWidget* view, const QString& label, const QString& groupName,
                         const QPixmap* closedIcon, const QPixmap* openIcon,
                         const QPixmap* emptyIcon, const QColor& color, bool acceptDrops,
                         bool renamable, bool deletable, bool showOnlineCount, int sortWeight)
    : QListViewItemEx(view, Type), mGroupName(groupName), mClosedIcon(closedIcon),
      mOpenIcon(openIcon), mEmptyIcon(emptyIcon), mColor(color), mSortWeight(sortWeight)
{
    // The Qt flags for dropping and editing are added at the end of this constructor by
    // setAcceptDrop and setRenameEnabled.
    setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    setText(0, label);
    // Gives revertName a label to return to even before a first beginRename.
    mSavedLabel = label;
    buildToolTips();
    if (acceptDrops)
        mFlags |= AcceptDrops;
    if (deletable)
        mFlags |= Deletable;
    if (showOnlineCount)
        mFlags |= ShowOnlineCount;
    // The flag bits are set before this because addPlaceholder runs updateCount, which reads
    // ShowOnlineCount.
    if (acceptDrops)
        addPlaceholder();
    setAcceptDrop(acceptDrops);
    setRenameEnabled(0, renamable);
}

QBuddyGroup::~QBuddyGroup() = default;

void QBuddyGroup::buildToolTips()
{
    // The tips hold a copy of the label as it is now, so the label has to be set before this runs.
    // toolTipText picks the first for a closed group and the second for an open one.
    mShowTip = trTree("Show \"%1\". Right-click for more options.").arg(text(0));
    mToolTipText = trTree("Hide \"%1\". Right-click for more options.").arg(text(0));
}

void QBuddyGroup::addPlaceholder()
{
    // The constructor attaches the row to this group, which then owns it. No pointer is kept;
    // placeholder() finds it again by type.
    new QEmptyItem(this);
    updateCount();
}

QEmptyItem* QBuddyGroup::placeholder() const
{
    for (int i = 0; i < childCount(); ++i)
        if (child(i)->type() == QEmptyItem::Type)
            return static_cast<QEmptyItem*>(child(i));
    return nullptr;
}

void QBuddyGroup::insertItem(QTreeWidgetItem* item)
{
    if (!item)
        return;
    // The placeholder leaves as soon as a real row arrives. It is detached before it is deleted.
    if (childCount() == 1 && child(0)->type() == QEmptyItem::Type)
        delete takeChild(0);
    // addChild ignores an item that still has a parent, so the row must leave its old one first.
    if (item->parent())
        item->parent()->removeChild(item);
    addChild(item);
    updateCount();
}

void QBuddyGroup::takeItem(QTreeWidgetItem* item)
{
    // A row of another group is left alone, so a mistaken call cannot disturb either count.
    if (!item || item->parent() != this)
        return;
    // Removing does not delete: the row now belongs to the caller. The destructor of
    // QContactListItem relies on this, as it calls here for a row already being destroyed.
    removeChild(item);
    updateCount();
    // When the last contact leaves a group that takes drops, the child count goes from 1 to 0 and
    // the placeholder brings it back to 1. addPlaceholder then updates the count text again.
    if (childCount() == 0 && acceptsDrops())
        addPlaceholder();
}

void QBuddyGroup::setAcceptDrop(bool accept)
{
    // Our own bit and Qt's item flag are changed together. The placeholder is not touched here;
    // the constructor, insertItem and takeItem look after it.
    if (accept)
        mFlags |= AcceptDrops;
    else
        mFlags &= ~AcceptDrops;
    setFlags(accept ? QTreeWidgetItem::flags() | Qt::ItemIsDropEnabled
                    : QTreeWidgetItem::flags() & ~Qt::ItemIsDropEnabled);
}

void QBuddyGroup::saveFlags()
{
    // Copies the low three bits into bits 3 to 5 and marks the copy as valid. Low bits 101 become
    // 0x28 there, so 0x05 turns into 0x2D before SavedValid is added. The mask 0x38 is 0x07 moved
    // up by three, so SavedShift and the mask must agree. There is room for one copy: a second
    // save replaces the first.
    mFlags = static_cast<unsigned char>((mFlags & ~0x38) | ((mFlags & 0x07) << SavedShift) | SavedValid);
}

void QBuddyGroup::restoreFlags()
{
    // Without a saved copy the current flags stay. The mark is cleared at the end, so a second
    // restore does nothing.
    if (!(mFlags & SavedValid))
        return;
    mFlags = static_cast<unsigned char>((mFlags & ~0x07) | ((mFlags >> SavedShift) & 0x07));
    mFlags &= ~SavedValid;
}

void QBuddyGroup::beginRename()
{
    // The label has to be stored before the editor opens, because revertName puts this text back.
    mSavedLabel = text(0);
    if (QListViewEx* view = listView())
        view->startRename(this, 0);
}

void QBuddyGroup::abortRename()
{
    if (QListViewEx* view = listView())
        view->cancelRename(this, 0);
}

void QBuddyGroup::revertName()
{
    setText(0, mSavedLabel);
}

void QBuddyGroup::setRenameEnabled(int column, bool enabled)
{
    // The tree has one column, so a request for another is ignored.
    if (column != 0)
        return;
    if (enabled)
        mFlags |= Renamable;
    else
        mFlags &= ~Renamable;
    // The view has its edit triggers switched off: this flag permits editing, and beginRename is
    // what asks the view to start it.
    setFlags(enabled ? QTreeWidgetItem::flags() | Qt::ItemIsEditable
                     : QTreeWidgetItem::flags() & ~Qt::ItemIsEditable);
}

const QPixmap* QBuddyGroup::stateIcon() const
{
    // Counts rows of every kind, so a group showing its placeholder gets the open or closed icon,
    // not the empty one. The icons are borrowed pointers and may be null, which callers test for.
    if (childCount() == 0)
        return mEmptyIcon;
    return isExpanded() ? mOpenIcon : mClosedIcon;
}

bool QBuddyGroup::hasBuddy(const QString& id) const
{
    return findBuddy(id) != nullptr;
}

QBuddyItem* QBuddyGroup::findBuddy(const QString& id) const
{
    for (int i = 0; i < childCount(); ++i)
    {
        // The first row of another type ends the search, so a buddy placed after such a row is not
        // found. findContact does the same at the first row that is no contact, while
        // findContactItem skips over such rows.
        if (child(i)->type() != QBuddyItem::Type)
            return nullptr;
        auto* buddy = static_cast<QBuddyItem*>(child(i));
        if (buddy->id() == id)
            return buddy;
    }
    return nullptr;
}

QContactListItem* QBuddyGroup::findContact(const QString& id) const
{
    for (int i = 0; i < childCount(); ++i)
    {
        auto* contact = dynamic_cast<QContactListItem*>(child(i));
        if (!contact)
            return nullptr;
        if (contact->id() == id)
            return contact;
    }
    return nullptr;
}

QContactListItem* QBuddyGroup::findContactItem(const QString& id) const
{
    for (int i = 0; i < childCount(); ++i)
        if (auto* contact = dynamic_cast<QContactListItem*>(child(i)); contact && contact->id() == id)
            return contact;
    return nullptr;
}

void QBuddyGroup::updateCount()
{
    // Groups that show a plain count need no presence, so the host is not asked.
    if (!(mFlags & ShowOnlineCount))
    {
        setCount(childCount());
        return;
    }
    // Counting stops at the first row that is not a buddy; a group holding just its placeholder
    // therefore counts 0.
    int online = 0;
    for (int i = 0; i < childCount(); ++i)
    {
        if (child(i)->type() != QBuddyItem::Type)
            break;
        // A buddy joins its group from the contact part of its constructor:
        // only that part is there yet.
        const auto buddy = static_cast<QContactListItem*>(child(i))->getBuddy();
        if (buddy && isOnlineStatus(buddy->status()))
            ++online;
    }
    setCount(online);
}

void QBuddyGroup::setCount(int onlineCount)
{
    // With online counts on, 2 online out of 5 buddies gives " (2/5)"; a group whose first row is
    // not a buddy gets no text. With them off, 5 rows give " (5)".
    mOnlineCount = onlineCount;
    const int children = childCount();
    if (children == 0)
        mCountText = QString();
    else if (!(mFlags & ShowOnlineCount))
        mCountText = QStringLiteral(" (%1)").arg(children);
    else if (child(0)->type() == QBuddyItem::Type)
        mCountText = QStringLiteral(" (%1/%2)").arg(onlineCount).arg(children);
    else
        mCountText = QString();
    repaint();
}

void QBuddyGroup::repaintAll()
{
    // The children are repainted too because their text colour depends on whether this group is
    // the drop target.
    repaint();
    for (int i = 0; i < childCount(); ++i)
        if (auto* row = dynamic_cast<QListViewItemEx*>(child(i)))
            row->repaint();
}

void QBuddyGroup::retranslate()
{
    // This rebuilds the tips from the current label, so a translated label has to be set before
    // retranslate is called.
    languageChange();
    for (int i = 0; i < childCount(); ++i)
    {
        auto* row = dynamic_cast<QListViewItemEx*>(child(i));
        if (!row)
            break;
        row->languageChange();
    }
}

QString QBuddyGroup::toolTipText() const
{
    return isExpanded() ? mToolTipText : mShowTip;
}

void QBuddyGroup::languageChange()
{
    buildToolTips();
}

QString QBuddyGroup::key(int, bool) const
{
    // In ASCII "!" comes before letters and digits and "~" after them. compare() does not use
    // these keys; it tests for the two names itself.
    if (mGroupName == QLatin1String("uncategorized"))
        return QStringLiteral("!");
    if (mGroupName == QLatin1String("phonebook"))
        return QStringLiteral("~");
    return mGroupName;
}

int QBuddyGroup::compare(const QTreeWidgetItem* other, int, bool ascending) const
{
    // The order is the same for either sort direction: the result is turned
    // round for a descending sort, which the view turns round again.
    const auto* group = dynamic_cast<const QBuddyGroup*>(other);
    // A higher weight comes first, then "uncategorized", then the other names in locale order, and
    // "phonebook" last. Equal names are tested before the two special ones; otherwise two groups
    // of the same special name would each claim to be first. Weights 2 and 1 give -1 ascending and
    // 1 descending.
    int r = 0;
    if (!group)
        r = -1;
    else if (mSortWeight != group->mSortWeight)
        r = mSortWeight > group->mSortWeight ? -1 : 1;
    else if (mGroupName == group->mGroupName)
        r = 0;
    else if (mGroupName == QLatin1String("uncategorized") || group->mGroupName == QLatin1String("phonebook"))
        r = -1;
    else if (group->mGroupName == QLatin1String("uncategorized") || mGroupName == QLatin1String("phonebook"))
        r = 1;
    else
        r = mGroupName.localeAwareCompare(group->mGroupName);
    return ascending ? r : -r;
}

QVariant QBuddyGroup::data(int column, int role) const
{
    if (role == Qt::AccessibleDescriptionRole && column == 0)
        return mCountText.trimmed();
    if (role == Qt::DecorationRole && column == 0)
    {
        // Worked out on request rather than stored, so the icon follows expanding, collapsing and
        // emptying without a setData call.
        const QPixmap* icon = stateIcon();
        return icon ? QVariant(*icon) : QVariant();
    }
    return QListViewItemEx::data(column, role);
}

void QBuddyGroup::paintCell(QPainter* painter, const QPalette& palette, int, int width, int)
{
    QBuddyTreeView* tree = treeOf(this);
    const int h = cellHeight();
    const int W = tree ? tree->cellWidth(width) : width;
    const bool isTarget = tree && tree->dropTarget() == this;
    const QPixmap* icon = stateIcon();
    // Centres the icon in 21 pixels: a width of 16 gives 5 / 2, rounded down to 2.
    const int iconX = (21 - (icon ? icon->width() : 0)) / 2;
    // The drop target's look takes precedence over selection. Selection shows here only while
    // exactly one row is selected.
    int mode = 0;
    if (isTarget)
        mode = 2;
    else if (tree && tree->selectedCount() == 1 && tree->selectedItem() == this)
        mode = 1;
    const QColor fill = isTarget ? kTargetGroupFill : mode == 1 && tree ? tree->selectionFill() : kRowFill;
    paintItemLabel(painter, palette, QRect(QPoint(0, 0), QPoint(W - 1, h - 1)), text(0), mCountText,
                   painter->font(), mode, true, 23, iconX, icon, fill, isTarget ? kTargetText : mColor);
}

void QBuddyGroup::paintFocus(QPainter* painter, const QPalette& palette, const QRect& r)
{
    QBuddyTreeView* tree = treeOf(this);
    const int W = tree ? tree->cellWidth(r.width()) : r.width();
    const QPixmap* icon = stateIcon();
    const int iconX = (21 - (icon ? icon->width() : 0)) / 2;
    const int mode = selectedOf(this) == this ? 2 : 0;
    paintItemLabel(painter, palette, QRect(QPoint(r.x(), r.top()), QPoint(r.x() + W - 1, r.bottom())),
                   text(0), mCountText, painter->font(), mode, true, 23, iconX, icon,
                   mode == 2 && tree ? tree->selectionFill() : kRowFill, mColor);
}

// --- the tree ---------------------------------------------------------------------

QBuddyTreeView::QBuddyTreeView(QWidget* parent, const char* name) : QListViewEx(parent, name)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(tr("Contacts"));
    setColumnCount(1);
    header()->hide();
    header()->setStretchLastSection(true);
    setRootIsDecorated(false);
    // Qt adds no indentation; contact rows leave their 23 pixels free themselves.
    setIndentation(0);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // A click already toggles a group in onItemClicked, so Qt's own expansion on double click
    // would toggle it once more.
    setExpandsOnDoubleClick(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIconSize(QSize(16, 16));
    // Scrolling during a drag is done by the timer started in dragEnterEvent, and the target is
    // shown by row colours instead of Qt's drop indicator.
    setAutoScroll(false);
    setDropIndicatorShown(false);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setMouseTracking(true);
    setSortingEnabled(true);
    sortByColumn(0, Qt::AscendingOrder);
    QPalette p = viewport()->palette();
    p.setColor(QPalette::Base, kWhite);
    viewport()->setPalette(p);

    connect(this, &QListViewEx::clicked, this, &QBuddyTreeView::onClicked);
    connect(this, &QListViewEx::mouseButtonClicked, this, &QBuddyTreeView::onMouseButtonClicked);
    connect(this, &QListViewEx::returnPressed, this, &QBuddyTreeView::onItemClicked);
    // Key presses arrive at the tree and mouse presses at its viewport, so the filter watches
    // both.
    installEventFilter(this);
    viewport()->installEventFilter(this);
}

QBuddyTreeView::~QBuddyTreeView()
{
    // The rows are deleted here, while the object is still a QBuddyTreeView. The timer and the
    // drop target go first, so that neither outlives the rows.
    stopAutoScroll();
    mDropTarget = nullptr;
    clear();
}

QString QBuddyTreeView::contactMimeType()
{
    return QStringLiteral("application/x-vemvox-contact");
}

int QBuddyTreeView::cellWidth(int width) const
{
    // A column wider than the viewport would push the right end of a row out of sight, so rows are
    // laid out in the visible width.
    return qMin(width, viewport()->width());
}

QBuddyGroup* QBuddyTreeView::findGroup(const QString& name) const
{
    for (int i = 0; i < topLevelItemCount(); ++i)
    {
        auto* group = dynamic_cast<QBuddyGroup*>(topLevelItem(i));
        if (!group)
            return nullptr;
        // Matches the stored group name exactly, not the label on screen.
        if (group->groupName() == name)
            return group;
    }
    return nullptr;
}

bool QBuddyTreeView::isGroupNameUsed(const QString& name, const QBuddyGroup* skip) const
{
    for (int i = 0; i < topLevelItemCount(); ++i)
    {
        auto* group = dynamic_cast<QBuddyGroup*>(topLevelItem(i));
        if (!group)
            return false;
        // Lets a group being renamed keep its own name without clashing with itself; null leaves
        // no group out.
        if (group == skip)
            continue;
        // The label can differ from the stored name, so a new name must clash with neither.
        if (equalsText(group->groupName(), name) || equalsText(group->text(0), name))
            return true;
    }
    return false;
}

QString QBuddyTreeView::newFolderName() const
{
    const QString base = tr("New Folder");
    if (!isGroupNameUsed(base, nullptr))
        return base;
    // With "New Folder" and "New Folder 1" taken, the result is "New Folder 2". The loop ends
    // because the number of groups is finite.
    for (int i = 1;; ++i)
    {
        const QString candidate = base + QLatin1Char(' ') + QString::number(i);
        if (!isGroupNameUsed(candidate, nullptr))
            return candidate;
    }
}

void QBuddyTreeView::moveBuddyToGroup(QContactListItem* contact, QBuddyGroup* group)
{
    if (!contact || !group || contact->parent() == group || !group->acceptsDrops())
        return;
    IContactTreeHost* host = contactTreeHost();
    if (!host)
        return;
    // The "uncategorized" group stands for having no category, so the host is given an empty
    // string for it.
    const std::string category =
        group->groupName() == QLatin1String("uncategorized") ? std::string() : group->groupName().toStdString();
    host->setBuddyCategory(contact->accountId(), category);
}

void QBuddyTreeView::selectedContacts(QList<QContactListItem*>& list) const
{
    QList<QTreeWidgetItem*> selected;
    // Groups and placeholders in the selection are left out, and contacts are appended: what the
    // list already held stays.
    selectedItems(selected);
    for (QTreeWidgetItem* item : selected)
        if (auto* contact = dynamic_cast<QContactListItem*>(item))
            list.append(contact);
}

void QBuddyTreeView::onItemClicked(QTreeWidgetItem* item)
{
    auto* group = dynamic_cast<QBuddyGroup*>(item);
    // A placeholder counts as a child, so a group without contacts can still be opened to show it.
    if (group && group->childCount() > 0)
    {
        group->setExpanded(!group->isExpanded());
        group->repaint();
    }
}

void QBuddyTreeView::onMouseButtonClicked(int button, QTreeWidgetItem* item, const QPoint& globalPos, int)
{
    if (button != Qt::LeftButton)
        return;
    // The left 20 pixels of a buddy row belong to the event icon. A click there is reported only
    // while an event is pending, and goes no further in either case.
    if (auto* buddy = dynamic_cast<QBuddyItem*>(item); buddy && mapFromGlobal(globalPos).x() < 20)
    {
        if (buddy->hasEvent())
            emit buddyItemEventClicked(this, buddy);
        return;
    }
    onItemClicked(item);
}

void QBuddyTreeView::onClicked(QTreeWidgetItem* item)
{
    // A click on a row is handled elsewhere; a null item means the empty area, which clears the
    // selection.
    if (item)
        return;
    // Fetched before clearing, since afterwards the view could no longer tell which row has to
    // lose its highlight.
    QTreeWidgetItem* selected = selectedItem();
    clearSelection();
    if (auto* row = dynamic_cast<QListViewItemEx*>(selected))
        row->repaint();
}

void QBuddyTreeView::onBuddyItemMissedCalls()
{
    if (IContactTreeHost* host = contactTreeHost())
        host->onMonitorPanelMissedCallsClicked();
}

void QBuddyTreeView::onBuddyItemCallMeReceived()
{
    if (IContactTreeHost* host = contactTreeHost())
        host->onMonitorPanelCallMesClicked();
}

bool QBuddyTreeView::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == this || watched == viewport()) && event->type() == QEvent::MouseButtonPress)
    {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A press anywhere in the tree ends a rename of the selected group, before the press
        // itself is looked at.
        if (auto* group = dynamic_cast<QBuddyGroup*>(selectedItem()))
            group->abortRename();
        // itemAt expects viewport coordinates, while a press delivered to the tree is in the
        // tree's own.
        const QPoint viewportPos =
            watched == viewport() ? mouse->position().toPoint()
                                  : viewport()->mapFrom(this, mouse->position().toPoint());
        if (auto* group = dynamic_cast<QBuddyGroup*>(itemAt(viewportPos)))
        {
            // A press on a group is handled completely here and swallowed, so current item and
            // selection must be set by hand. The group toggles on the press, not on the release.
            group->abortRename();
            setCurrentItem(group);
            group->setSelected(true);
            onMouseButtonClicked(int(mouse->button()), group, mouse->globalPosition().toPoint(), 0);
            return true;
        }
    }
    else if (watched == this && event->type() == QEvent::KeyPress)
    {
        auto* key = static_cast<QKeyEvent*>(event);
        QTreeWidgetItem* selected = selectedItem();
        switch (key->key())
        {
        case Qt::Key_Space:
            if (selected && selected->childCount() > 0 && !isRenaming())
            {
                // Space on a row with children is turned into Return, so it takes the
                // returnPressed route to onItemClicked. The event is posted, which hands its
                // ownership to Qt. While a rename is open, Space is passed on instead.
                QCoreApplication::postEvent(
                    this, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, key->modifiers(), QStringLiteral("\r")));
                return true;
            }
            break;
        case Qt::Key_Up:
        case Qt::Key_Down:
            // The selection is about to move, so a tip for the row under the pointer is taken
            // away; the key itself still goes to the base class.
            QToolTip::hideText();
            break;
        case Qt::Key_Right:
            // Right does nothing on a row without children; on other rows the base class handles
            // it.
            if (selected && selected->childCount() == 0)
                return true;
            break;
        default:
            break;
        }
    }
    return QListViewEx::eventFilter(watched, event);
}

QString QBuddyTreeView::toolTipAt(const QPoint& p, QRect* rect) const
{
    auto* row = dynamic_cast<QListViewItemEx*>(itemAt(p));
    if (!row)
        return QString();
    const QRect r = visualItemRect(row);
    auto* buddy = dynamic_cast<QBuddyItem*>(row);
    if (buddy && buddy->hasEvent())
    {
        // A buddy with an event has two tip zones. For a row starting at x 0, 0 to 23 shows the
        // event tip and 24 onwards the contact's own. The rectangles do not overlap, so crossing
        // the border hides one tip and lets the other appear.
        if (p.x() > 23)
        {
            if (rect)
                *rect = QRect(QPoint(r.left() + 24, r.top()), QPoint(r.right(), r.bottom()));
            return buddy->toolTipText();
        }
        if (rect)
            *rect = QRect(QPoint(r.left(), r.top()), QPoint(r.left() + 23, r.bottom()));
        return buddy->eventToolTip();
    }
    if (rect)
        *rect = r;
    return row->toolTipText();
}

bool QBuddyTreeView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip)
    {
        auto* help = static_cast<QHelpEvent*>(event);
        QRect rect;
        const QString tip = toolTipAt(help->pos(), &rect);
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport(), rect);
        // Reporting the event as handled keeps the item view from showing a tip of its own.
        return true;
    }
    return QListViewEx::viewportEvent(event);
}

QBuddyGroup* QBuddyTreeView::targetGroupAt(const QPoint& p) const
{
    QTreeWidgetItem* row = itemAt(p);
    if (!row)
        return nullptr;
    // A drop on a row inside a group counts as a drop on the group; empty space below the rows has
    // no target.
    if (row->type() == QBuddyItem::Type || row->type() == QEmptyItem::Type
        || dynamic_cast<QContactListItem*>(row))
        return dynamic_cast<QBuddyGroup*>(row->parent());
    return dynamic_cast<QBuddyGroup*>(row);
}

void QBuddyTreeView::repaintTargetArea(QTreeWidgetItem* row, bool external)
{
    if (!row)
        return;
    // A file drag highlights one buddy row, so repainting that row is enough. A contact drag
    // highlights a group together with its children.
    if (external)
    {
        if (auto* ex = dynamic_cast<QListViewItemEx*>(row))
            ex->repaint();
        return;
    }
    QBuddyGroup* group = dynamic_cast<QBuddyGroup*>(row);
    if (!group)
        group = dynamic_cast<QBuddyGroup*>(row->parent());
    if (group)
        group->repaintAll();
}

void QBuddyTreeView::setDropTarget(QTreeWidgetItem* row, bool external)
{
    QTreeWidgetItem* old = mDropTarget;
    const bool oldExternal = mExternalDrag;
    // The members change before the repaints because rows compare themselves with dropTarget()
    // while painting. The old external flag is kept for the old row, which may have been
    // highlighted the other way.
    mDropTarget = row;
    mExternalDrag = external;
    if (old != row)
        repaintTargetArea(old, oldExternal);
    repaintTargetArea(row, external);
}

void QBuddyTreeView::stopAutoScroll()
{
    if (mScrollTimerId != -1)
    {
        killTimer(mScrollTimerId);
        mScrollTimerId = -1;
    }
}

void QBuddyTreeView::timerEvent(QTimerEvent* event)
{
    // The base classes run timers of their own, which must still reach them.
    if (event->timerId() != mScrollTimerId)
    {
        QListViewEx::timerEvent(event);
        return;
    }
    QScrollBar* bar = verticalScrollBar();
    if (!bar->isVisibleTo(this))
        return;
    // Each tick scrolls one step while the pointer is within 8 pixels of an edge: in a viewport
    // 200 high, y below 8 scrolls up and y above 192 scrolls down.
    if (mDragPos.y() < 8)
        bar->setValue(bar->value() - bar->singleStep());
    else if (mDragPos.y() > viewport()->height() - 8)
        bar->setValue(bar->value() + bar->singleStep());
}

void QBuddyTreeView::dragEnterEvent(QDragEnterEvent* event)
{
    // The enter event is accepted whatever is dragged, because Qt sends move events only after
    // that. dragMoveEvent then decides for the row under the pointer.
    event->acceptProposedAction();
    // A running timer is kept; starting another would lose the id of the first and leave it
    // ticking.
    if (mScrollTimerId == -1)
        mScrollTimerId = startTimer(50);
}

void QBuddyTreeView::dragMoveEvent(QDragMoveEvent* event)
{
    const QPoint pos = event->position().toPoint();
    mDragPos = pos;
    // A source exists when the drag began in this program, which here means moving a contact.
    // Without one it comes from outside and may bring files.
    if (event->source())
    {
        QBuddyGroup* group = targetGroupAt(pos);
        QContactListItem* dragged = draggedContact(event->mimeData());
        if (group && dragged && dragged->parent() != group && group->acceptsDrops())
        {
            event->setDropAction(Qt::MoveAction);
            event->accept();
            setDropTarget(group, false);
            return;
        }
    }
    else
    {
        auto* buddy = dynamic_cast<QBuddyItem*>(itemAt(pos));
        if (buddy && buddy->isOnline() && event->mimeData()->hasUrls())
        {
            event->acceptProposedAction();
            setDropTarget(buddy, true);
            return;
        }
    }
    // No row here can take the drag, so it is refused and the last highlight removed.
    event->ignore();
    setDropTarget(nullptr, false);
}

void QBuddyTreeView::dragLeaveEvent(QDragLeaveEvent*)
{
    stopAutoScroll();
    QTreeWidgetItem* old = mDropTarget;
    const bool external = mExternalDrag;
    // Cleared before the repaint, so that the old row is painted without its highlight.
    mDropTarget = nullptr;
    repaintTargetArea(old, external);
}

void QBuddyTreeView::dropEvent(QDropEvent* event)
{
    const QPoint pos = event->position().toPoint();
    if (!event->source())
    {
        // Web addresses also count as URLs in dragMoveEvent, so a drag may have been accepted
        // while moving and still leave this list empty.
        QStringList files;
        for (const QUrl& url : event->mimeData()->urls())
            if (url.isLocalFile())
                files << url.toLocalFile();
        auto* buddy = dynamic_cast<QBuddyItem*>(itemAt(pos));
        // Files go only to a buddy who can take them now.
        if (!files.isEmpty() && buddy && buddy->isOnline())
        {
            event->acceptProposedAction();
            emit onDropFiles(files, buddy);
        }
        else
        {
            event->ignore();
        }
    }
    else
    {
        QBuddyGroup* group = targetGroupAt(pos);
        QContactListItem* contact = draggedContact(event->mimeData());
        if (group && contact)
        {
            // Repeats the checks made while moving: the same group or one that takes no drops
            // changes nothing at the host.
            moveBuddyToGroup(contact, group);
            event->setDropAction(Qt::MoveAction);
            event->accept();
        }
        else
            event->ignore();
    }
    // Qt sends no leave event after a drop, so highlight and timer are ended here for both kinds
    // of drag.
    setDropTarget(nullptr, false);
    stopAutoScroll();
}

QContactListItem* QBuddyTreeView::draggedContact(const QMimeData* mime) const
{
    // Other widgets of the program drag text, files or rows of their own: only
    // a contact of this tree, named by the drag itself, is moved.
    if (!mime || !mime->hasFormat(contactMimeType()))
        return nullptr;
    // The drag carries an id, not a pointer: if the row was deleted in the meantime, the search
    // finds nothing and the drop is ignored. When several groups hold the id, the first match is
    // taken.
    const QString id = QString::fromUtf8(mime->data(contactMimeType()));
    if (id.isEmpty())
        return nullptr;
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (auto* group = dynamic_cast<QBuddyGroup*>(topLevelItem(i)))
            if (QContactListItem* contact = group->findContact(id))
                return contact;
    return nullptr;
}

QPixmap QBuddyTreeView::makeDragPixmap(QListViewItemEx* row)
{
    const int h = qMax(1, visualItemRect(row).height());
    const qreal ratio = std::max<qreal>(1.0, devicePixelRatioF());
    // The size is in device pixels: a row of 260 by 20 at a ratio of 1.5 needs 390 by 30, while
    // painting goes on in logical units. The lower limits of 1 avoid a null pixmap, which cannot
    // be painted on.
    QPixmap pixmap(qCeil(qMax(1, viewport()->width()) * ratio), qCeil(h * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(kWhite);
    {
        // The painter lives in its own block so that it has finished before the mask is set.
        QPainter painter(&pixmap);
        painter.setFont(font());
        row->paintFocus(&painter, palette(), QRect(QPoint(0, 0), pixmap.deviceIndependentSize().toSize()));
    }
    // Makes the white reaching in from the edges transparent, so the picture shows the label and
    // not the blank strip beside it.
    pixmap.setMask(pixmap.createHeuristicMask(true));
    return pixmap;
}

void QBuddyTreeView::startDrag(Qt::DropActions)
{
    auto* buddy = dynamic_cast<QBuddyItem*>(selectedItem());
    if (!buddy)
        return;
    mDragPixmap = makeDragPixmap(buddy);
    auto* mime = new QMimeData;
    mime->setData(contactMimeType(), buddy->id().toUtf8());
    // The drag takes over the mime data.
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    drag->setPixmap(mDragPixmap);
    // The negative y puts the picture 10 pixels below the pointer, leaving the row under the
    // pointer visible.
    drag->setHotSpot(QPoint(10, -10));
    // Blocks until the drag ends, and the drop handlers run inside this call, so the buddy is not
    // used after it. The result is ignored: unlike Qt's own startDrag, a finished move removes no
    // row here.
    drag->exec(Qt::MoveAction);
}

void QBuddyTreeView::paintEmptyArea(QPainter* painter, const QRect& rect)
{
    painter->fillRect(rect, kWhite);
}
