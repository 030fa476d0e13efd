/*
 * Extends QTreeWidget with rows that paint themselves through hooks, a stretch column, and signals
 * for clicks, keys, renames and empty space. For a cell, the delegate notes what it is painting in
 * a global and calls the row's paintCell(); a hook may handle the cell, otherwise the row goes
 * back through that global to Qt's own drawing. Branches take the same route from drawBranches()
 * through a second global. The stretch column is kept in step by two sources, the view's own
 * resizes and the vertical scroll bar's show and hide events, both ending in adjustStretch().
 */
#include "velmar/Vemvox-QT/widgets/QListViewEx.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace {

// What the delegate is painting, for a row's fall-back to the toolkit's drawing.
// Painting happens on the GUI thread only, one cell at a time.
struct PaintContext
{
    const QListViewExDelegate* delegate = nullptr;
    // Points at the option passed to the delegate's paint(), so it is valid only during that call.
    const QStyleOptionViewItem* option = nullptr;
    QModelIndex index;
};
PaintContext gPaint;

// The branches being drawn, for a row's fall-back to the toolkit's drawing.
struct BranchContext
{
    const QListViewEx* view = nullptr;
    QRect rect;
    QModelIndex index;
};
BranchContext gBranches;

} // namespace

// --- rows -------------------------------------------------------------------------

QListViewItemEx::QListViewItemEx(QTreeWidget* view, int type) : QTreeWidgetItem(view, type) {}

QListViewItemEx::QListViewItemEx(QTreeWidgetItem* parent, int type) : QTreeWidgetItem(parent, type) {}

QListViewItemEx::~QListViewItemEx()
{
    mExtraTexts.clear();
    // Runs before the base destructor, so the hook can still use the item as a QTreeWidgetItem,
    // but whatever a subclass added is already gone.
    destroyedHook(this);
}

// The painter arrives shifted so that the cell's top left corner is (0, 0). A hook that leaves
// `handled` false gets the normal drawing on top of its own.
void QListViewItemEx::paintCell(QPainter* painter, const QPalette& palette, int column, int width,
                                int align)
{
    if (!paintCellHook.empty())
    {
        if (!painter || !treeWidget())
            return;
        bool handled = false;
        paintCellHook(this, painter, palette, column, width, align, handled);
        if (handled)
            return;
    }
    paintCellDefault(painter);
}

void QListViewItemEx::paintBranches(QPainter* painter, const QPalette& palette, int width, int y,
                                    int height)
{
    bool handled = false;
    if (!paintBranchesHook.empty())
        paintBranchesHook(this, painter, palette, width, y, height, handled);
    // Outside a drawBranches() call there is no view noted, and nothing is drawn.
    if (!handled && gBranches.view)
        gBranches.view->drawBranchesDefault(painter, gBranches.rect, gBranches.index);
}

void QListViewItemEx::paintFocus(QPainter* painter, const QPalette& palette, const QRect& rect)
{
    if (!paintFocusHook.empty())
    {
        if (!treeWidget())
            return;
        bool handled = false;
        paintFocusHook(this, painter, palette, rect, handled);
        if (handled)
            return;
    }
    paintFocusDefault(painter, rect);
}

int QListViewItemEx::cellHeight() const
{
    // During painting the height comes from the cell at hand, which spares asking the view for the
    // row's rectangle.
    if (gPaint.option)
        return gPaint.option->rect.height();
    return height();
}

void QListViewItemEx::paintCellDefault(QPainter* painter)
{
    if (!gPaint.delegate || !gPaint.option)
        return;
    QStyleOptionViewItem option = *gPaint.option;
    // The delegate has already moved the painter to the cell, so the rectangle must start at the
    // origin or the offset would count twice.
    option.rect.moveTo(0, 0);
    // The focus frame is left out here because the delegate has paintFocus() draw it separately.
    option.state &= ~QStyle::State_HasFocus;
    // Names the base class on purpose: a virtual call would reach QListViewExDelegate::paint(),
    // which calls paintCell() again without end.
    gPaint.delegate->QStyledItemDelegate::paint(painter, option, gPaint.index);
}

void QListViewItemEx::paintFocusDefault(QPainter* painter, const QRect& rect)
{
    QTreeWidget* view = treeWidget();
    if (!view)
        return;
    QStyleOptionFocusRect option;
    option.initFrom(view);
    option.rect = rect;
    view->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, painter, view);
}

// Compares the sort keys of both rows by the rules of the user's locale; a row of another class
// takes part with its plain text. The result is negative when this row comes first.
int QListViewItemEx::compare(const QTreeWidgetItem* other, int column, bool ascending) const
{
    const auto* ex = dynamic_cast<const QListViewItemEx*>(other);
    const QString mine = key(column, ascending);
    const QString theirs = ex ? ex->key(column, ascending) : other->text(column);
    return mine.localeAwareCompare(theirs);
}

QString QListViewItemEx::key(int column, bool) const
{
    return text(column);
}

bool QListViewItemEx::operator<(const QTreeWidgetItem& other) const
{
    QTreeWidget* view = treeWidget();
    const int column = view ? view->sortColumn() : 0;
    const bool ascending = !view || view->header()->sortIndicatorOrder() == Qt::AscendingOrder;
    // Without a sort column the view reports -1, and column 0 is compared instead. The sign is
    // used as it is for both directions, since the tree reverses the order itself for a descending
    // sort.
    return compare(&other, column < 0 ? 0 : column, ascending) < 0;
}

void QListViewItemEx::repaint()
{
    // The whole viewport, at the next paint: asking for the row's rectangle
    // would lay every row out again after each insertion, which makes filling
    // a large tree quadratic. Updates coalesce, and a paint only draws the rows
    // in view.
    if (QListViewEx* view = listView(); view && view->isVisible())
        view->viewport()->update();
}

QListViewEx* QListViewItemEx::listView() const
{
    return qobject_cast<QListViewEx*>(treeWidget());
}

// True when every ancestor is expanded and neither they nor the row are hidden. Scrolling plays no
// part: a row outside the viewport still counts as visible.
bool QListViewItemEx::isVisible() const
{
    if (!treeWidget() || isHidden())
        return false;
    for (QTreeWidgetItem* p = parent(); p; p = p->parent())
        if (!p->isExpanded() || p->isHidden())
            return false;
    return true;
}

int QListViewItemEx::height() const
{
    QListViewEx* view = listView();
    return view ? view->itemRect(this).height() : 0;
}

// --- view -------------------------------------------------------------------------

QListViewEx::QListViewEx(QWidget* parent, const char* name, Qt::WindowFlags flags)
    : QTreeWidget(parent)
{
    if (flags)
        setWindowFlags(flags);
    if (name)
        setObjectName(QString::fromUtf8(name));
    setItemDelegate(new QListViewExDelegate(this));
    // Lets eventFilter() see the bar come and go, so the stretch column can give up or regain its
    // width.
    verticalScrollBar()->installEventFilter(this);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(header(), &QHeaderView::sectionMoved, this, &QListViewEx::onHeaderIndexChange);
}

QListViewEx::~QListViewEx() = default;

QTreeWidgetItem* QListViewEx::selectedItem() const
{
    const QList<QTreeWidgetItem*> selected = QTreeWidget::selectedItems();
    if (selectionMode() == QAbstractItemView::SingleSelection)
        return selected.value(0);
    // In the multiple selection modes there is an answer only when exactly one row is selected;
    // with three selected it is null.
    return selected.size() == 1 ? selected.first() : nullptr;
}

int QListViewEx::selectedCount() const
{
    const int n = int(QTreeWidget::selectedItems().size());
    if (selectionMode() == QAbstractItemView::SingleSelection)
        return n > 0 ? 1 : 0;
    return n;
}

// Appends to the list without clearing it. In single selection exactly one entry is added, and it
// is null when nothing is selected, so callers have to check it.
void QListViewEx::selectedItems(QList<QTreeWidgetItem*>& list) const
{
    if (selectionMode() == QAbstractItemView::SingleSelection)
    {
        list.append(selectedItem());
        return;
    }
    // The iterator takes only a non-const tree, hence the cast; the tree is not changed here.
    for (QTreeWidgetItemIterator it(const_cast<QListViewEx*>(this), QTreeWidgetItemIterator::Selected);
         *it; ++it)
        list.append(*it);
}

void QListViewEx::startRename(QTreeWidgetItem* item, int column)
{
    if (!item)
        return;
    // Qt opens an editor only for editable items. The flag stays set after the rename.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    editItem(item, column);
}

void QListViewEx::cancelRename(QTreeWidgetItem* item, int column)
{
    if (!item)
        return;
    // Without an open editor for this cell there is nothing to cancel.
    if (QWidget* editor = indexWidget(indexFromItem(item, column)))
        closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
}

QRect QListViewEx::itemRect(const QTreeWidgetItem* item) const
{
    return item ? visualItemRect(item) : QRect();
}

// Finds the lowest row of the tree as laid out, whether or not it is scrolled into view. It starts
// at the last top-level item that is not hidden and keeps stepping to the last child that is not
// hidden, as long as the item is expanded. An item whose children are all hidden is itself the
// last row. Null when the tree shows no rows.
QTreeWidgetItem* QListViewEx::lastVisibleItem() const
{
    QTreeWidgetItem* item = nullptr;
    for (int i = topLevelItemCount() - 1; i >= 0 && !item; --i)
        if (!topLevelItem(i)->isHidden())
            item = topLevelItem(i);
    while (item && item->isExpanded() && item->childCount() > 0)
    {
        QTreeWidgetItem* last = nullptr;
        for (int i = item->childCount() - 1; i >= 0 && !last; --i)
            if (!item->child(i)->isHidden())
                last = item->child(i);
        if (!last)
            break;
        item = last;
    }
    return item;
}

void QListViewEx::languageChange()
{
    for (QTreeWidgetItemIterator it(this); *it; ++it)
        if (auto* ex = dynamic_cast<QListViewItemEx*>(*it))
            ex->languageChange();
}

void QListViewEx::onHeaderIndexChange(int, int, int) {}

void QListViewEx::adjustStretch(int delta)
{
    // An index outside the columns means that no column stretches.
    if (mStretchColumn < 0 || mStretchColumn >= columnCount() || delta == 0)
        return;
    header()->resizeSection(mStretchColumn, qMax(0, header()->sectionSize(mStretchColumn) + delta));
}

bool QListViewEx::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == verticalScrollBar())
    {
        const int barWidth = verticalScrollBar()->width();
        // The bit records that the bar's width has been taken from the column, so repeated show
        // events take it only once. With a bar 16 wide, a column of 200 goes to 184 on show and
        // back to 200 on hide.
        if (event->type() == QEvent::Show && !(mFlags & ScrollBarBit))
        {
            mFlags |= ScrollBarBit;
            adjustStretch(-barWidth);
        }
        else if (event->type() == QEvent::Hide && (mFlags & ScrollBarBit))
        {
            mFlags &= ~ScrollBarBit;
            adjustStretch(barWidth);
        }
    }
    return QTreeWidget::eventFilter(watched, event);
}

void QListViewEx::mouseMoveEvent(QMouseEvent* event)
{
    // Hovering selects nothing and starts nothing but a drag.
    if (event->buttons() != Qt::NoButton)
        QTreeWidget::mouseMoveEvent(event);
}

void QListViewEx::mousePressEvent(QMouseEvent* event)
{
    mPressSeen = true;
    QTreeWidget::mousePressEvent(event);
}

void QListViewEx::mouseReleaseEvent(QMouseEvent* event)
{
    // A press taken by an event filter is no click of the view's.
    if (!mPressSeen)
    {
        QTreeWidget::mouseReleaseEvent(event);
        return;
    }
    // Cleared at once, so each press accounts for one release at most.
    mPressSeen = false;
    const QPoint pos = event->position().toPoint();
    QTreeWidgetItem* item = itemAt(pos);
    const int column = item ? columnAt(pos.x()) : -1;
    QTreeWidget::mouseReleaseEvent(event);
    // `clicked` is for the left button only, while `mouseButtonClicked` follows for every button.
    // Both carry a null item for a click on empty space, the second with column -1.
    if (event->button() == Qt::LeftButton)
        emit clicked(item);
    emit mouseButtonClicked(int(event->button()), item, event->globalPosition().toPoint(), column);
}

// Qt sends this event in place of the second press, and the handler does not set mPressSeen
// itself.
void QListViewEx::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    QTreeWidgetItem* item = itemAt(pos);
    QTreeWidget::mouseDoubleClickEvent(event);
    if (item && event->button() == Qt::LeftButton)
        emit doubleClicked(item, event->globalPosition().toPoint(), columnAt(pos.x()));
}

void QListViewEx::keyPressEvent(QKeyEvent* event)
{
    if (state() != QAbstractItemView::EditingState)
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        {
            // Return ends here and does not reach the base class, whereas Space is announced and
            // then handled by it as well. The current item may be null. While an editor is open,
            // neither key is announced.
            emit returnPressed(currentItem());
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_Space)
            emit spacePressed(currentItem());
    }
    QTreeWidget::keyPressEvent(event);
}

void QListViewEx::contextMenuEvent(QContextMenuEvent* event)
{
    QTreeWidgetItem* item = nullptr;
    QPoint global = event->globalPos();
    if (event->reason() == QContextMenuEvent::Keyboard)
    {
        item = currentItem();
        const QRect r = itemRect(item);
        // A menu opened by key appears at the current row, 24 pixels in from its left and halfway
        // down. Without a row rectangle the event's own position is kept.
        if (r.isValid())
            global = viewport()->mapToGlobal(QPoint(r.left() + 24, r.center().y()));
    }
    else
    {
        // itemAt() expects viewport coordinates, which differ from the view's by the header and
        // the frame.
        item = itemAt(viewport()->mapFromGlobal(event->globalPos()));
    }
    emit contextMenuRequested(item, global, item ? 0 : -1);
    event->accept();
}

void QListViewEx::resizeEvent(QResizeEvent* event)
{
    QTreeWidget::resizeEvent(event);
    // The viewport's resizes arrive here too; the scroll bar's coming and
    // going is handled by its own show and hide.
    const int delta = width() - mLastWidth;
    // A negative last width means that no size has been seen yet, so the first resize only records
    // it. After that, going from 300 to 340 widens the stretch column by 40.
    const bool first = mLastWidth < 0;
    mLastWidth = width();
    if (!first && delta != 0)
        adjustStretch(delta);
}

void QListViewEx::paintEvent(QPaintEvent* event)
{
    const QRect clip = event->rect();
    if (mCustomPaint)
    {
        // Each painter sits in its own block because Qt allows only one active painter on a widget
        // at a time.
        QPainter painter(viewport());
        emit onDrawContentsOffset(&painter, horizontalOffset(), verticalOffset(), clip.x(), clip.y(),
                                  clip.width(), clip.height());
    }
    else
    {
        QTreeWidget::paintEvent(event);
    }
    QTreeWidgetItem* last = lastVisibleItem();
    // The first free line below the last row: a row covering 180 to 199 gives 200, so a viewport
    // 300 high has 200 to 299 empty. Without rows, or with all of them scrolled off above, the
    // whole viewport is empty.
    const int bottom = last ? itemRect(last).bottom() + 1 : 0;
    const QRect empty(QPoint(0, qMax(0, bottom)), QPoint(viewport()->width() - 1, viewport()->height() - 1));
    if (empty.isValid() && empty.intersects(clip))
    {
        QPainter painter(viewport());
        paintEmptyArea(&painter, empty);
    }
}

void QListViewEx::paintEmptyArea(QPainter* painter, const QRect& rect)
{
    if (mCustomPaint && !signalsBlocked())
        emit onPaintEmptyArea(painter, rect);
}

void QListViewEx::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const
{
    auto* item = dynamic_cast<QListViewItemEx*>(itemFromIndex(index));
    if (!item)
    {
        QTreeWidget::drawBranches(painter, rect, index);
        return;
    }
    // Saved and put back, not simply cleared, so that a nested call leaves the outer one's values
    // in place.
    const BranchContext saved = gBranches;
    gBranches = {this, rect, index};
    item->paintBranches(painter, palette(), rect.width(), rect.y(), rect.height());
    gBranches = saved;
}

void QListViewEx::drawBranchesDefault(QPainter* painter, const QRect& rect, const QModelIndex& index) const
{
    // Names the base class so that a row's default drawing does not come back to the override
    // above.
    QTreeWidget::drawBranches(painter, rect, index);
}

// --- delegate ---------------------------------------------------------------------

QListViewExDelegate::QListViewExDelegate(QListViewEx* view) : QStyledItemDelegate(view), mView(view) {}

void QListViewExDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
    auto* item = dynamic_cast<QListViewItemEx*>(mView->itemFromIndex(index));
    if (!item)
    {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const PaintContext saved = gPaint;
    gPaint.delegate = this;
    gPaint.option = &option;
    gPaint.index = index;
    // Hooks may change the pen, font or transform; the matching restore() keeps that from reaching
    // the next cell.
    painter->save();
    painter->translate(option.rect.topLeft());
    painter->setFont(option.font);
    const int align = index.data(Qt::TextAlignmentRole).isValid()
                          ? index.data(Qt::TextAlignmentRole).toInt()
                          : int(Qt::AlignLeft | Qt::AlignVCenter);
    item->paintCell(painter, option.palette, index.column(), option.rect.width(), align);
    // The frame is drawn once per row, around the cell of column 0, and after the cell so that it
    // lies on top.
    if ((option.state & QStyle::State_HasFocus) && index.column() == 0)
        item->paintFocus(painter, option.palette, QRect(0, 0, option.rect.width(), option.rect.height()));
    painter->restore();
    gPaint = saved;
}

void QListViewExDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                       const QModelIndex& index) const
{
    // The text is stored first, so the signal below carries the new text.
    QStyledItemDelegate::setModelData(editor, model, index);
    QTreeWidgetItem* item = mView->itemFromIndex(index);
    if (item)
        emit mView->itemRenamed(item, index.column(), item->text(index.column()));
}

bool QListViewExDelegate::eventFilter(QObject* editor, QEvent* event)
{
    if (event->type() == QEvent::FocusOut && mView->renameAction() == QListViewEx::RenameReject)
    {
        if (auto* widget = qobject_cast<QWidget*>(editor))
        {
            // Closes the editor and drops its text before the base class handles the lost focus,
            // which it would take as a reason to commit. Returning false still lets the editor
            // receive the event.
            emit closeEditor(widget, QAbstractItemDelegate::RevertModelCache);
            return false;
        }
    }
    return QStyledItemDelegate::eventFilter(editor, event);
}

// --- helpers ----------------------------------------------------------------------

int availableItemWidth(const QTreeWidgetItem* item, int width)
{
    QTreeWidget* view = item ? item->treeWidget() : nullptr;
    if (!view)
        return width;
    QScrollBar* bar = view->verticalScrollBar();
    // isVisibleTo() asks whether the bar would show once the view does, so the result also holds
    // before the view is on screen. A width of 200 with a bar 16 wide gives 184.
    if (bar && bar->isVisibleTo(view))
        return width - bar->width();
    return width;
}

// Goes from `first` to the end of its list, so selected rows before it are left out. Items are
// appended in row order, and what the list already holds stays.
void collectSelectedIconViewItems(QListWidgetItem* first, QList<QListWidgetItem*>& list)
{
    if (!first || !first->listWidget())
        return;
    QListWidget* view = first->listWidget();
    for (int i = view->row(first); i < view->count(); ++i)
        if (view->item(i)->isSelected())
            list.append(view->item(i));
}
