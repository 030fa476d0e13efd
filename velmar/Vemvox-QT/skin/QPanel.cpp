/*
 * Arranges child widgets inside a panel and paints its border. addWidget puts a child into one of
 * three lists and records its size and distances; doLayout docks the side children in the order of
 * their list, each strip shrinking the room for the next, then gives the rest to the fill children
 * and shifts the free ones. The event filter on side and fill children turns moves and resizes
 * made by others into new distances or wanted sizes. mLayoutInProgress and each entry's placed
 * rectangle tell those apart from the panel's own placements.
 */
#include "velmar/Vemvox-QT/skin/QPanel.h"

#include <QApplication>
#include <QChildEvent>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {

using Hint = PanelLayoutHint;

// A rectangle from inclusive edges; an empty one never has a negative size.
QRect fromEdges(int left, int top, int right, int bottom)
{
    // Both edges belong to the rectangle: 5 to 9 is 5 wide, while 5 to 3 gives 0 instead of -1.
    return QRect(left, top, std::max(0, right - left + 1), std::max(0, bottom - top + 1));
}

} // namespace

QPanel::QPanel(QWidget* parent, const char* name, Qt::WindowFlags flags) : QWidget(parent, flags)
{
    if (name)
        setObjectName(QString::fromLatin1(name));
    // The panel paints its palette background itself, then its border.
    setAutoFillBackground(true);
    updateClientRect();
}

QPanel::~QPanel()
{
    // The entries only refer to the children; QWidget deletes the widgets themselves.
    for (auto& list : mLists)
        list.clear();
}

void QPanel::updateClientRect()
{
    const int b = mBorderWidth;
    // The corners are inclusive, hence the -1. With width 100, border 2 and side margins 3 and 4
    // the area runs from 5 to 93, which is 89 pixels.
    mClientRect = QRect(QPoint(b + mMargins.left(), b + mMargins.top()),
                        QPoint(width() - 1 - b - mMargins.right(), height() - 1 - b - mMargins.bottom()));
}

void QPanel::setBorderWidth(int width)
{
    mBorderWidth = std::max(0, width);
    updateClientRect();
}

void QPanel::setBorderColor(const QColor& color)
{
    mBorderColor = color;
    update();
}

void QPanel::setBorderSides(int sides)
{
    // One bit for each side, as paintEvent reads them: 1 left, 2 top, 4 right, 8 bottom.
    mBorderSides = sides & 15;
    update();
}

void QPanel::setMargins(int left, int top, int right, int bottom)
{
    mMargins = QMargins(left, top, right, bottom);
    updateClientRect();
    doLayout();
    update();
}

void QPanel::adoptParentBackground(QWidget* widget)
{
    if (!widget || !widget->parentWidget())
        return;
    // Copies the colour once; a later change of the parent's palette needs another call.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, widget->parentWidget()->palette().color(QPalette::Window));
    widget->setPalette(palette);
}

QPanel::QAnchorInfo* QPanel::find(const QWidget* child, int* list)
{
    // A child is in one list at most, since addWidget removes it from the others. The returned
    // pointer goes into that list, so do not keep it across an addition or removal.
    for (int l = 0; l < 3; ++l)
        for (QAnchorInfo& info : mLists[l])
            if (info.widget == child)
            {
                if (list)
                    *list = l;
                return &info;
            }
    return nullptr;
}

const QPanel::QAnchorInfo* QPanel::anchorInfo(const QWidget* child) const
{
    return const_cast<QPanel*>(this)->find(child);
}

void QPanel::removeFromLists(const QObject* child, int except)
{
    for (int l = 0; l < 3; ++l)
    {
        // The excepted list keeps its entry, so a child added again to the same list holds its
        // place in the docking order.
        if (l == except)
            continue;
        mLists[l].erase(std::remove_if(mLists[l].begin(), mLists[l].end(),
                                       [child](const QAnchorInfo& i) { return i.object == child; }),
                        mLists[l].end());
    }
}

void QPanel::takeDistances(QAnchorInfo& info) const
{
    const QRect g = info.widget->geometry();
    // distances has two meanings. For a free child it holds the child's position and, as width and
    // height, the size of the panel at that moment.
    if (info.anchor == Hint::ByFlags && info.flags == 0)
        info.distances = QRect(g.x(), g.y(), width(), height());
    else
        info.distances = QRect(QPoint(g.x(), g.y()), QPoint(width() - g.right(), height() - g.bottom()));
    info.placed = g;
}

void QPanel::addWidget(QWidget* child, const PanelLayoutHint& hint)
{
    if (!child || child == this)
        return;
    const bool free = hint.anchor == Hint::ByFlags && (hint.flags & 15) == 0;
    // The list decides the treatment: free children keep their offset from the centre, fill
    // children take what is left, and side children are docked or held by their edges.
    const int target = free ? FreeList : hint.anchor == Hint::Fill ? FillList : SideList;
    removeFromLists(child, target);
    QAnchorInfo* info = nullptr;
    for (QAnchorInfo& i : mLists[target])
        if (i.widget == child)
            info = &i;
    if (!info)
    {
        mLists[target].append(QAnchorInfo());
        info = &mLists[target].last();
        info->widget = child;
        info->object = child;
    }
    info->anchor = free ? Hint::ByFlags : hint.anchor;
    info->flags = free ? 0 : (hint.flags & 15);
    // The size at this moment becomes the wanted one, and the distances depend on the panel's
    // current size too, so give both their intended geometry before adding the child.
    info->wanted = child->size();
    takeDistances(*info);

    // A hidden panel waits for showEvent, which does the layout.
    if (isVisible())
        doLayout();

    // Removing the filter first covers a child that was anchored and is now free: free children
    // are not watched, so moving one leaves its stored distances as they were.
    child->removeEventFilter(this);
    if (!free)
        child->installEventFilter(this);
}

QMenuBar* QPanel::menuBar()
{
    if (!mMenuBarLooked)
    {
        mMenuBar = findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
        // Set only when a bar was found, so a bar created later is picked up by a following
        // layout.
        mMenuBarLooked = mMenuBar != nullptr;
    }
    return mMenuBar;
}

void QPanel::place(QAnchorInfo& info, const QRect& rect)
{
    // Set before setGeometry, because the move and resize events can reach eventFilter during that
    // call and are compared with it.
    info.placed = rect;
    if (info.widget->geometry() != rect)
        info.widget->setGeometry(rect);
    // The widget may refuse (minimum or maximum size): remember what it took.
    info.placed = info.widget->geometry();
}

void QPanel::doLayout()
{
    // Placing a child can lead back here through its events; the running pass must not be started
    // again inside itself.
    if (mLayoutInProgress)
        return;
    if (mLists[SideList].isEmpty() && mLists[FillList].isEmpty() && mLists[FreeList].isEmpty())
        return;
    mLayoutInProgress = true;
    updateClientRect();

    // What is left for the following children: inclusive edges.
    int x1 = mClientRect.left();
    int y1 = mClientRect.top();
    int x2 = mClientRect.right();
    int y2 = mClientRect.bottom();
    if (QMenuBar* bar = menuBar())
    {
        // A menu bar outside a main window sizes nothing by itself: it runs
        // along the top over the whole width, so that its overflow can work.
        const int barHeight = std::max(bar->height(), bar->minimumHeight());
        bar->setGeometry(x1, y1, std::max(0, x2 - x1 + 1), barHeight);
        // Read again after setGeometry, since the bar's size limits may have changed the height
        // asked for.
        y1 += bar->height();
    }

    // Edge distances and free positions refer to the whole panel, not to the client area without
    // border and margins.
    const int W = width();
    const int H = height();
    for (QAnchorInfo& info : mLists[SideList])
    {
        QWidget* child = info.widget;
        const int rw = std::max(0, x2 - x1 + 1);
        const int rh = std::max(0, y2 - y1 + 1);
        // isVisibleTo ignores whether the panel itself is shown, so a layout before the first show
        // already reserves the strips. A hidden child is still placed, but its room goes to the
        // next one.
        const bool takesRoom = child->isVisibleTo(this);
        const QRect d = info.distances;
        const int w = child->width();
        const int h = child->height();
        switch (info.anchor)
        {
        case Hint::Top:
        {
            // The strip is cut to the room left while wanted stays unchanged, so the child grows
            // back with the panel. The room then shrinks by the height the widget really took,
            // which may differ from the one asked for.
            place(info, QRect(x1, y1, rw, std::min(info.wanted.height(), rh)));
            if (takesRoom)
                y1 += info.placed.height();
            break;
        }
        case Hint::Bottom:
        {
            const int sh = std::min(info.wanted.height(), rh);
            // With y2 = 99 and a height of 20 the strip starts at 80, and y2 becomes 79 for the
            // next child.
            place(info, QRect(x1, std::max(y2 - sh + 1, y1), rw, sh));
            if (takesRoom)
                y2 -= info.placed.height();
            break;
        }
        case Hint::Left:
        {
            place(info, QRect(x1, y1, std::min(info.wanted.width(), rw), rh));
            if (takesRoom)
                x1 += info.placed.width();
            break;
        }
        case Hint::Right:
        {
            const int sw = std::min(info.wanted.width(), rw);
            place(info, QRect(x2 - sw + 1, y1, sw, rh));
            if (takesRoom)
                x2 -= info.placed.width();
            break;
        }
        default:
        {
            // Children held by their edges leave x1 to y2 alone, so they take no room from docked
            // or fill children and may overlap them.
            const int L = Hint::LeftEdge, T = Hint::TopEdge, R = Hint::RightEdge, B = Hint::BottomEdge;
            QRect r;
            switch (info.flags & 15)
            {
            case L | T | R | B: r = fromEdges(d.left(), d.top(), W - d.right(), H - d.bottom()); break;
            // Opposite edges together stretch the child. With left 10 and stored right 141, a
            // panel widened from 200 to 300 gives 300 - 141 - 10 + 1 = 150 instead of 50.
            case L | T | R: r = QRect(d.left(), d.top(), std::max(0, W - d.right() - d.left() + 1), h); break;
            case L | R | B: r = QRect(d.left(), H - d.bottom() - h + 1, std::max(0, W - d.right() - d.left() + 1), h); break;
            case L | T | B: r = QRect(d.left(), d.top(), w, std::max(0, H - d.bottom() - d.top() + 1)); break;
            case T | R | B: r = QRect(W - d.right() - w + 1, d.top(), w, std::max(0, H - d.bottom() - d.top() + 1)); break;
            case L | T: r = QRect(d.left(), d.top(), w, h); break;
            // Without the left edge the width stays and the child follows the right side: in the
            // same panel a 50 wide child moves to 300 - 141 - 50 + 1 = 110.
            case T | R:
            case R: r = QRect(W - d.right() - w + 1, d.top(), w, h); break;
            case L | B: r = QRect(d.left(), H - d.bottom() - h + 1, w, h); break;
            case R | B: r = QRect(W - d.right() - w + 1, H - d.bottom() - h + 1, w, h); break;
            // Combinations without a case of their own keep their present geometry.
            default: r = child->geometry(); break;
            }
            place(info, r);
            break;
        }
        }
    }

    const QRect rest = fromEdges(x1, y1, x2, y2);
    // Every fill child gets the same rectangle, so several of them lie on top of each other.
    for (QAnchorInfo& info : mLists[FillList])
        place(info, rest);

    for (QAnchorInfo& info : mLists[FreeList])
    {
        const QRect d = info.distances;
        // Moves the child by half of the panel's growth since it was added: at 20 in a panel of
        // 200 it goes to 70 at 300. The stored values are not changed here, so rounding does not
        // add up over many resizes.
        const int nx = d.x() + (W - d.width()) / 2;
        const int ny = d.y() + (H - d.height()) / 2;
        if (nx == 0 || ny == 0 || info.widget->pos() == QPoint(nx, ny))
            continue;
        place(info, QRect(QPoint(nx, ny), info.widget->size()));
    }
    mLayoutInProgress = false;
}

bool QPanel::eventFilter(QObject* watched, QEvent* event)
{
    auto* child = qobject_cast<QWidget*>(watched);
    // A child that has moved to another parent no longer concerns this layout.
    if (!child || child->parentWidget() != this)
        return QWidget::eventFilter(watched, event);
    int list = -1;
    switch (event->type())
    {
    case QEvent::Move:
        if (QAnchorInfo* info = find(child, &list))
        {
            // Our own placement (also delivered late, when the child is shown)
            // changes nothing; a move by anyone else sets new distances.
            if (!mLayoutInProgress && child->geometry() != info->placed)
            {
                // Measured against the panel's present size. A docked child only goes back to its
                // strip, while one held by its edges keeps the new position.
                takeDistances(*info);
                doLayout();
            }
        }
        break;
    case QEvent::Resize:
        if (QAnchorInfo* info = find(child, &list))
        {
            if (!mLayoutInProgress && child->size() != info->placed.size())
            {
                // A resize by others sets the new thickness of a docked child: a top strip changed
                // from 30 to 50 pushes the following children down by 20.
                info->wanted = child->size();
                info->placed = child->geometry();
                // The range test needs the docking anchors to lie together between Top and Right
                // in the enum.
                if (list == SideList && info->anchor >= Hint::Top && info->anchor <= Hint::Right)
                    doLayout();
            }
        }
        break;
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
        // A side child shown or hidden gives up or takes its strip at once.
        if (QAnchorInfo* info = find(child, &list))
            if (list == SideList && info->anchor >= Hint::Top && info->anchor <= Hint::Right)
                doLayout();
        break;
    default:
        break;
    }
    // The filter only watches; the child still receives its event.
    return QWidget::eventFilter(watched, event);
}

void QPanel::childEvent(QChildEvent* event)
{
    if (event->removed())
    {
        // The child may be half destroyed: compare pointers only.
        auto* object = event->child();
        removeFromLists(object);
        // The pointer may already be null when the bar is being destroyed, so a bar that was found
        // and is now gone counts as removed too. Clearing the flag lets the next layout search
        // again.
        if (object == mMenuBar.data() || (mMenuBar.isNull() && mMenuBarLooked))
        {
            mMenuBar = nullptr;
            mMenuBarLooked = false;
        }
    }
    QWidget::childEvent(event);
}

void QPanel::mouseMoveEvent(QMouseEvent* event)
{
    QWidget::mouseMoveEvent(event);
    // A skinned window's frame follows the pointer over its content through these.
    if (QWidget* parent = parentWidget())
    {
        const QPointF at = mapToParent(event->position());
        // The position is converted to the parent's coordinates. The event queue deletes the
        // posted event, so it must come from new.
        QCoreApplication::postEvent(parent, new QMouseEvent(QEvent::MouseMove, at, event->globalPosition(),
                                                            Qt::NoButton, event->buttons(),
                                                            event->modifiers()));
        // Accepting stops Qt from passing the original on to the parent, which would then see the
        // move twice.
        event->accept();
    }
}

void QPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int b = mBorderWidth;
    if (b > 0 && mBorderSides)
    {
        const QColor color = mBorderColor.isValid() ? mBorderColor : palette().color(QPalette::WindowText);
        const QRect r = rect();
        if (mBorderSides & 1)
            painter.fillRect(QRect(r.left(), r.top(), b, r.height()), color);
        // right() is the last pixel column: with width 100 and border 2 the strip starts at 98.
        if (mBorderSides & 4)
            painter.fillRect(QRect(r.right() - b + 1, r.top(), b, r.height()), color);
        if (mBorderSides & 2)
            painter.fillRect(QRect(r.left(), r.top(), r.width(), b), color);
        if (mBorderSides & 8)
            painter.fillRect(QRect(r.left(), r.bottom() - b + 1, r.width(), b), color);
    }
    if (mCustomPaint)
    {
        // Drawn after the border, so custom painting can cover it. Slots run before the hook on
        // the same painter, and settings they leave on it carry over.
        emit onPaint(&painter, rect());
        paintHook(this, &painter);
    }
}

void QPanel::resizeEvent(QResizeEvent* event)
{
    // Brought up to date first so that slots and the hook see the new client area; the layout
    // follows them and takes in what they changed.
    updateClientRect();
    emit onResize(event);
    resizeHook(this, event);
    doLayout();
    QWidget::resizeEvent(event);
}

void QPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Makes up for layouts that addWidget left out while the panel was hidden.
    doLayout();
}
