#pragma once

#include "velmar/clientDriver/Delegate.h"

#include <QHash>
#include <QList>
#include <QPalette>
#include <QStyledItemDelegate>
#include <QTreeWidget>

class QListViewEx;
class QListWidgetItem;

// A row of a QListViewEx. Code outside Qt can take over the painting of a cell,
// the branches or the focus frame through Delegate hooks (a subscriber sets the
// handled flag to keep the toolkit from drawing), and is told when the row
// dies. Rows order themselves through compare(), as list-view rows did: the
// view sorts ascending by `compare(...) < 0`; for a descending sort `ascending`
// is false and the view reverses the order.
class QListViewItemEx : public QTreeWidgetItem
{
public:
    // The custom type of these rows (QTreeWidgetItem::type()).
    static constexpr int Type = QTreeWidgetItem::UserType + 1;

    explicit QListViewItemEx(QTreeWidget* view, int type = Type);
    explicit QListViewItemEx(QTreeWidgetItem* parent, int type = Type);
    ~QListViewItemEx() override;

    // Draws cell `column` into (0, 0, width, row height) of the painter. The
    // default fires the paint-cell hook, then, unless handled, the toolkit's
    // own drawing.
    virtual void paintCell(QPainter* painter, const QPalette& palette, int column, int width,
                           int align);
    // Draws the branches left of the row (the view's indentation area); the
    // default fires the paint-branches hook, then, unless handled, the toolkit's.
    virtual void paintBranches(QPainter* painter, const QPalette& palette, int width, int y,
                               int height);
    // Draws the focus look of the current row into `rect`.
    virtual void paintFocus(QPainter* painter, const QPalette& palette, const QRect& rect);
    virtual QString toolTipText() const { return mToolTipText; }
    virtual void languageChange() {}
    // <0, 0, >0 as this row sorts before, with or after `other` in column `column`.
    virtual int compare(const QTreeWidgetItem* other, int column, bool ascending) const;
    // The text a column sorts by (default: the column's text).
    virtual QString key(int column, bool ascending) const;

    bool operator<(const QTreeWidgetItem& other) const override;

    // Repaints the row (all columns).
    void repaint();
    // The view this row lives in, when it is a QListViewEx.
    QListViewEx* listView() const;
    // Whether the row is shown now: in a view, under open parents.
    bool isVisible() const;
    int height() const;
    bool isOpen() const { return isExpanded(); }
    void setOpen(bool open) { setExpanded(open); }

    void setToolTipText(const QString& text) { mToolTipText = text; }
    void setExtraText(int key, const QString& text) { mExtraTexts.insert(key, text); }
    QString extraText(int key) const { return mExtraTexts.value(key); }

    int mTag = 0;

    Delegate<void(QListViewItemEx*, QPainter*, const QPalette&, int, int, int, bool&)> paintCellHook;
    Delegate<void(QListViewItemEx*, QPainter*, const QPalette&, int, int, int, bool&)> paintBranchesHook;
    Delegate<void(QListViewItemEx*, QPainter*, const QPalette&, const QRect&, bool&)> paintFocusHook;
    Delegate<void(QListViewItemEx*)> destroyedHook;

protected:
    // The height of the cell being painted (inside paintCell), else the row's.
    int cellHeight() const;
    // The toolkit's own drawing of the cell being painted (inside paintCell).
    void paintCellDefault(QPainter* painter);
    void paintFocusDefault(QPainter* painter, const QRect& rect);

    QString mToolTipText;

private:
    QHash<int, QString> mExtraTexts;
};

// The program's list view, a QTreeWidget whose rows (QListViewItemEx) paint
// themselves. It can hand its painting to signals, keeps one column stretched
// over the view's width while the vertical scroll bar comes and goes, passes a
// language change to its rows and offers the list-view signals and selection
// operations the windows were written against.
class QListViewEx : public QTreeWidget
{
    Q_OBJECT
public:
    enum RenameAction
    {
        RenameAccept = 0,
        RenameReject = 1
    };

    explicit QListViewEx(QWidget* parent = nullptr, const char* name = nullptr,
                         Qt::WindowFlags flags = Qt::WindowFlags());
    ~QListViewEx() override;

    // Single selection: the selected row; otherwise the one selected row, or
    // null when none or several are.
    QTreeWidgetItem* selectedItem() const;
    int selectedCount() const;
    // Appends the selected rows depth first (a row before its children).
    void selectedItems(QList<QTreeWidgetItem*>& list) const;
    using QTreeWidget::selectedItems;

    // What a renaming editor does when it loses the focus.
    void setRenameAction(RenameAction action) { mRenameAction = action; }
    RenameAction renameAction() const { return mRenameAction; }
    // Starts or cancels the in-place editor of a row's column.
    void startRename(QTreeWidgetItem* item, int column);
    void cancelRename(QTreeWidgetItem* item, int column);
    bool isRenaming() const { return state() == QAbstractItemView::EditingState; }

    // The row a paint is for, the item under a viewport point.
    QTreeWidgetItem* itemAtPoint(const QPoint& viewportPos) const { return itemAt(viewportPos); }
    QRect itemRect(const QTreeWidgetItem* item) const;
    // The last row shown (under open parents), or null.
    QTreeWidgetItem* lastVisibleItem() const;
    // Whether the vertical scroll bar is counted as shown.
    bool scrollBarCounted() const { return mFlags & ScrollBarBit; }

    bool mCustomPaint = false;
    int mStretchColumn = -1;

public slots:
    virtual void languageChange();
    void onHeaderIndexChange(int section, int from, int to);

signals:
    void onDrawContentsOffset(QPainter* painter, int offsetX, int offsetY, int clipX, int clipY,
                              int clipWidth, int clipHeight);
    void onPaintEmptyArea(QPainter* painter, const QRect& rect);
    // The list-view signals: a click (null item on empty space), with its
    // button and global position; Return and Space on the current row; a double
    // click; a context-menu request (mouse or keyboard); an accepted rename.
    void clicked(QTreeWidgetItem* item);
    void mouseButtonClicked(int button, QTreeWidgetItem* item, const QPoint& globalPos, int column);
    void returnPressed(QTreeWidgetItem* item);
    void spacePressed(QTreeWidgetItem* item);
    void doubleClicked(QTreeWidgetItem* item, const QPoint& globalPos, int column);
    void contextMenuRequested(QTreeWidgetItem* item, const QPoint& globalPos, int column);
    void itemRenamed(QTreeWidgetItem* item, int column, const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;
    // The toolkit's drawing of a row's branches (a row's paintBranches falls back to it).
    void drawBranchesDefault(QPainter* painter, const QRect& rect, const QModelIndex& index) const;
    // Paints the part of the viewport below the last row.
    virtual void paintEmptyArea(QPainter* painter, const QRect& rect);

private:
    friend class QListViewExDelegate;
    friend class QListViewItemEx;
    enum FlagBits
    {
        CustomPaintBit = 0x1,
        ScrollBarBit = 0x2
    };

    void adjustStretch(int delta);

    unsigned mFlags = 0;
    bool mPressSeen = false;
    int mLastWidth = -1;
    RenameAction mRenameAction = RenameAccept;
};

// Paints QListViewItemEx rows through their own paintCell and paintFocus.
class QListViewExDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit QListViewExDelegate(QListViewEx* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;

protected:
    bool eventFilter(QObject* editor, QEvent* event) override;

private:
    QListViewEx* mView;
};

// The width a row can use: less the view's vertical scroll bar while it shows.
int availableItemWidth(const QTreeWidgetItem* item, int width);
// Appends every selected item from `first` to the last, in order.
void collectSelectedIconViewItems(QListWidgetItem* first, QList<QListWidgetItem*>& list);
