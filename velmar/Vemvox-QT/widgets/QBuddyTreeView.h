#pragma once

class QMimeData;

#include "velmar/Vemvox-QT/widgets/QListViewEx.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QColor>
#include <QPixmap>
#include <QPoint>

#include <memory>
#include <string>

class QBuddyGroup;
class QBuddyTreeView;

// The rows of the contact tree. Top-level rows are groups (QBuddyGroup); their
// children are contacts (QContactListItem: presence buddies, QBuddyItem, and
// the main window's phone-book rows) or the placeholder of an empty group
// (QEmptyItem). Rows paint themselves in the tree's fixed style and reach the
// core through the contact tree host (ContactTreeHost.h).
//
// Children join and leave a group through QBuddyGroup::insertItem / takeItem
// (a contact constructed under a group inserts itself; a deleted contact takes
// itself out), so the group keeps its count and placeholder right.

// One contact row keyed by its SIP address.
class QContactListItem : public QListViewItemEx
{
public:
    static constexpr int Type = QTreeWidgetItem::UserType + 10;

    // Under a group (joins it through insertItem) or any other row.
    QContactListItem(QTreeWidgetItem* parent, const QString& id, const QString& displayName,
                     const QPixmap* statusIcon, int type = Type);
    ~QContactListItem() override;

    QString id() const { return mId; }
    // Column 0: the name, or the id for an empty name; repaints when shown.
    void setDisplayName(const QString& name);
    void setStatusIcon(const QPixmap* icon);
    const QPixmap& statusIcon() const { return mStatusIcon; }
    // The secondary text in grey after the name; repaints.
    void setStatusText(const QString& text);

    std::string accountId() const;
    QString accountIdText() const;
    // A copy of the core's record, or null when the core does not know the id.
    std::unique_ptr<Velmar::BuddyInfo> getBuddy() const;
    QString coreDisplayName() const;
    Velmar::VelmarDoc::ConsoleActions availableActions() const;

    virtual bool isPresenceContact() const = 0;
    virtual bool canCall() const = 0;
    void languageChange() override = 0;

    int compare(const QTreeWidgetItem* other, int column, bool ascending) const override;
    void paintCell(QPainter* painter, const QPalette& palette, int column, int width,
                   int align) override;
    void paintFocus(QPainter* painter, const QPalette& palette, const QRect& rect) override;
    QVariant data(int column, int role) const override;

    // Set directly by the main window (then repaint()).
    QString mStatusText;

protected:
    // The width a child row's content can use within a cell `width` wide.
    int contentWidth(int width) const;

    QString mId;
    QPixmap mStatusIcon;
};

// A presence buddy.
class QBuddyItem : public QContactListItem
{
public:
    static constexpr int Type = QTreeWidgetItem::UserType + 11;

    // `eventIcons`: a strip of four frames stacked vertically; frame 0 marks a
    // buddy with an event. Both pixmaps stay the caller's.
    QBuddyItem(QTreeWidgetItem* parent, const QString& displayName, const QString& id,
               const QPixmap* eventIcons, const QPixmap* statusIcon);
    ~QBuddyItem() override;

    void setCallMe(const QString& text, int priority);
    bool canCall() const override;
    bool isPresenceContact() const override { return true; }
    void languageChange() override {}
    // A call-me request sent by us or a notify-me alert set.
    bool hasEvent() const;
    // Status 1 to 4 in the core's record.
    bool isOnline() const;
    QString eventToolTip() const;
    // After the core reported new presence (or events) for the buddy: moves the
    // row to its place in its group, recounts the group and repaints, without
    // rebuilding anything else.
    void presenceChanged();

    int compare(const QTreeWidgetItem* other, int column, bool ascending) const override;
    void paintCell(QPainter* painter, const QPalette& palette, int column, int width,
                   int align) override;
    void paintFocus(QPainter* painter, const QPalette& palette, const QRect& rect) override;

    QString mCallMeText;
    int mCallMePriority = 0;
    const QPixmap* mEventIcons;

private:
    void drawEventIcon(QPainter* painter);
    // 7 online, 6 forwarding, 0 otherwise.
    int rank() const;
};

// The placeholder of an empty group: "This folder is empty."
class QEmptyItem : public QListViewItemEx
{
public:
    static constexpr int Type = QTreeWidgetItem::UserType + 12;

    explicit QEmptyItem(QTreeWidgetItem* parent);
    ~QEmptyItem() override;

    void languageChange() override;
    void paintCell(QPainter* painter, const QPalette& palette, int column, int width,
                   int align) override;
    void paintFocus(QPainter* painter, const QPalette& palette, const QRect& rect) override;
};

// A top-level group of the contact tree.
class QBuddyGroup : public QListViewItemEx
{
public:
    static constexpr int Type = QTreeWidgetItem::UserType + 13;

    enum FlagBits : unsigned char
    {
        AcceptDrops = 0x01,
        Renamable = 0x02,
        Deletable = 0x04,
        SavedShift = 3,
        SavedValid = 0x40,
        ShowOnlineCount = 0x80
    };

    QBuddyGroup(QTreeWidget* view, const QString& label, const QString& groupName,
                const QPixmap* closedIcon, const QPixmap* openIcon, const QPixmap* emptyIcon,
                const QColor& color, bool acceptDrops, bool renamable, bool deletable,
                bool showOnlineCount, int sortWeight);
    ~QBuddyGroup() override;

    virtual void setGroupName(const QString& name) { mGroupName = name; }
    virtual QString groupName() const { return mGroupName; }
    QString label() const { return text(0); }

    // Adds a child (first dropping the placeholder when it is the only one) and
    // recounts. Takes a child out, recounts and, when the group is left empty
    // and accepts drops, shows the placeholder again. The caller owns a child
    // taken out.
    void insertItem(QTreeWidgetItem* child);
    void takeItem(QTreeWidgetItem* child);

    void setAcceptDrop(bool accept);
    bool acceptsDrops() const { return mFlags & AcceptDrops; }
    bool isRenamable() const { return mFlags & Renamable; }
    bool isDeletable() const { return mFlags & Deletable; }
    bool showsOnlineCount() const { return mFlags & ShowOnlineCount; }
    unsigned char groupFlags() const { return mFlags; }
    void saveFlags();
    void restoreFlags();
    // Renaming the label in place: start, cancel, or put the label from before
    // the last rename back.
    void beginRename();
    void abortRename();
    void revertName();
    void setRenameEnabled(int column, bool enabled);

    const QPixmap* stateIcon() const;
    bool hasBuddy(const QString& id) const;
    QBuddyItem* findBuddy(const QString& id) const;
    QContactListItem* findContact(const QString& id) const;
    QContactListItem* findContactItem(const QString& id) const;

    void setCount(int onlineCount);
    void updateCount();
    int onlineCount() const { return mOnlineCount; }
    QString countText() const { return mCountText; }
    // Repaints the group row and each child.
    void repaintAll();
    void retranslate();
    int sortWeight() const { return mSortWeight; }
    QColor color() const { return mColor; }
    QEmptyItem* placeholder() const;

    QString toolTipText() const override;
    void languageChange() override;
    QString key(int column, bool ascending) const override;
    int compare(const QTreeWidgetItem* other, int column, bool ascending) const override;
    void paintCell(QPainter* painter, const QPalette& palette, int column, int width,
                   int align) override;
    void paintFocus(QPainter* painter, const QPalette& palette, const QRect& rect) override;
    QVariant data(int column, int role) const override;

private:
    void buildToolTips();
    void addPlaceholder();

    QString mSavedLabel;
    QString mGroupName;
    const QPixmap* mClosedIcon;
    const QPixmap* mOpenIcon;
    const QPixmap* mEmptyIcon;
    QColor mColor;
    int mSortWeight;
    int mOnlineCount = 0;
    QString mCountText;
    QString mShowTip;
    unsigned char mFlags = 0;
};

// The main window's contact tree. It orders groups (by weight, "uncategorized"
// first and "phonebook" last, then by name) and buddies (online first, then
// forwarding, then by name), toggles groups on click, Space or Return, shows
// tool tips, lets the user drag a buddy into another group (the core is asked
// to move it) and drop files from outside onto an online buddy.
//
// Keyboard: the arrows move through the rows, Space and Return open and close
// groups, the Menu key asks for the context menu (contextMenuRequested). Its
// accessible name is "Contacts"; rows are named by their text and described by
// their status or count.
class QBuddyTreeView : public QListViewEx
{
    Q_OBJECT
public:
    explicit QBuddyTreeView(QWidget* parent = nullptr, const char* name = nullptr);
    ~QBuddyTreeView() override;

    QBuddyGroup* findGroup(const QString& name) const;
    bool isGroupNameUsed(const QString& name, const QBuddyGroup* skip) const;
    QString newFolderName() const;
    void moveBuddyToGroup(QContactListItem* contact, QBuddyGroup* group);
    void selectedContacts(QList<QContactListItem*>& list) const;

    QTreeWidgetItem* dropTarget() const { return mDropTarget; }
    bool isExternalDrag() const { return mExternalDrag; }
    bool isAutoScrolling() const { return mScrollTimerId != -1; }
    const QPixmap& dragPixmap() const { return mDragPixmap; }
    // The image of a dragged row: its focus look with the white made clear.
    QPixmap makeDragPixmap(QListViewItemEx* row);
    // The tool tip at a viewport point, and the rectangle it holds for.
    QString toolTipAt(const QPoint& viewportPos, QRect* rect = nullptr) const;
    // The group a drag over a viewport point aims at.
    QBuddyGroup* targetGroupAt(const QPoint& viewportPos) const;
    // Rows are drawn at most this wide (the viewport's width).
    int cellWidth(int width) const;

    // The mime type of a contact dragged within the program (its id in UTF-8).
    static QString contactMimeType();
    // The fill behind a selected row's text: a plain frame alone reads as
    // the keyboard focus, not as the row the commands act on.
    void setSelectionFill(const QColor& color) { mSelectionFill = color; viewport()->update(); }
    QColor selectionFill() const { return mSelectionFill; }
    // The contact of this tree a drag carries (null for any other drag).
    QContactListItem* draggedContact(const QMimeData* mime) const;

public slots:
    void onItemClicked(QTreeWidgetItem* item);
    void onMouseButtonClicked(int button, QTreeWidgetItem* item, const QPoint& globalPos, int column);
    void onClicked(QTreeWidgetItem* item);
    void onBuddyItemMissedCalls();
    void onBuddyItemCallMeReceived();

signals:
    void buddyItemEventClicked(QBuddyTreeView* tree, QBuddyItem* buddy);
    void onDropFiles(const QStringList& files, const QBuddyItem* buddy);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void startDrag(Qt::DropActions actions) override;
    void paintEmptyArea(QPainter* painter, const QRect& rect) override;

private:
    void setDropTarget(QTreeWidgetItem* row, bool external);
    void repaintTargetArea(QTreeWidgetItem* row, bool external);
    void stopAutoScroll();

    QTreeWidgetItem* mDropTarget = nullptr;
    // The default skin's selected look.
    QColor mSelectionFill{198, 216, 245};
    bool mExternalDrag = false;
    QPixmap mDragPixmap;
    QPoint mDragPos;
    int mScrollTimerId = -1;
};
