/*
 * Reads emoticon descriptions from an XML file into one global table, derives from it the list
 * that turns typed keys into images in a web view, and shows the table as a popup grid to choose
 * from. The table has to be loaded before views are registered or the grid is laid out. The
 * chooser refers to emoticons by their index in the table. Closing it is what makes the choice:
 * closeEvent reports the highlighted cell, so the paths that cancel set mHovered to -1 before
 * calling close.
 */
#include "velmar/Vemvox-QT/im/Emoticons.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/browser/HtmlElements.h"
#include "velmar/Vemvox-QT/shell/DataFolders.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"

#include <QCloseEvent>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QToolTip>

#include <cmath>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

EmoticonTable gTable;
// Views are given the address of this list, so it is cleared and refilled in place and not
// replaced by another object.
QWebBrowser::Replacements gReplacements;

const QColor kBackground(232, 240, 255);
const QColor kFrame(0, 104, 204);

// The picture of an emoticon for the screens in use: the double-density one
// beside it when a screen needs it.
QPixmap emoticonPixmap(const QString& path)
{
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    if (ratio > 1.0)
    {
        const QFileInfo info(path);
        const QString dense = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("@2x.") + info.suffix();
        QPixmap pixmap;
        if (QFileInfo::exists(dense) && pixmap.load(dense))
        {
            // With the ratio set, a picture of 48x48 pixels counts as 24x24, so the layout and the
            // HTML sizes stay those of the plain one.
            pixmap.setDevicePixelRatio(2.0);
            return pixmap;
        }
    }
    QPixmap pixmap;
    pixmap.load(path);
    return pixmap;
}

// A file name from the description: used as written when it names a place of
// its own, else taken in the emoticon folder.
QString resolve(const QString& name, const QString& folder)
{
    if (name.contains(QLatin1String("://")) || name.contains(QLatin1String(":\\")) || name.startsWith(QLatin1Char('/')))
        return name;
    return folder + QLatin1Char('/') + name;
}

// Must run after each change of gTable, or the list keeps keys and paths of the old items. The src
// is the item's mPath, the same name under which registerEmoticonImages hands over the picture.
void rebuildReplacements()
{
    gReplacements.clear();
    for (const auto& item : gTable.items)
    {
        const QSizeF size = item->mPixmap.deviceIndependentSize();
        gReplacements.emplace_back(item->mKey, QStringLiteral("<img src=\"%1\" width=\"%2\" height=\"%3\" />")
                                                   .arg(escapeHtmlText(item->mPath))
                                                   .arg(qRound(size.width()))
                                                   .arg(qRound(size.height())));
    }
}

} // namespace

EmoticonTable& emoticonTable()
{
    return gTable;
}

// The table is emptied first, so a failure leaves it empty and returns 0. The loaded flag is left
// to the caller. Otherwise the result is the number of items kept.
int loadEmoticonTable(const QString& file, EmoticonTable& table)
{
    table.items.clear();
    table.maxWidth = table.maxHeight = 0;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray bytes = in.readAll();
    QDomDocument document;
    if (bytes.isEmpty() || !document.setContent(bytes))
    {
        WarningLog(<< "Emoticons: " << file.toStdString() << " is not readable");
        return 0;
    }
    const QDomElement root = document.documentElement();
    if (root.tagName() != QLatin1String("emoticons"))
        return 0;
    const QString folder = QFileInfo(file).absolutePath();
    table.items.reserve(30);
    for (QDomElement item = root.firstChildElement(); !item.isNull(); item = item.nextSiblingElement())
    {
        // The first element with another tag ends the list; items after it are not read.
        if (item.tagName() != QLatin1String("item"))
            break;
        auto record = std::make_unique<CEmotIconInfo>();
        QString name;
        for (QDomElement child = item.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
        {
            if (child.tagName() == QLatin1String("filename"))
                name = child.text();
            else if (child.tagName() == QLatin1String("key_mapping"))
                record->mKey = child.text();
            else if (child.tagName() == QLatin1String("hint"))
                record->mHint = child.text();
        }
        // File name and key are required, while a missing hint is accepted. An incomplete item is
        // skipped and reading goes on with the next.
        if (name.isEmpty() || record->mKey.isEmpty())
            continue;
        const QString path = resolve(name, folder);
        if (!QFileInfo(path).isFile())
            continue;
        record->setFileName(path, false);
        record->mPixmap = emoticonPixmap(path);
        if (record->mPixmap.isNull())
            continue;
        // Only items that are kept count towards the maxima. Width and height are tracked apart:
        // pictures of 24x24 and 32x20 give 32 and 24.
        const QSizeF size = record->mPixmap.deviceIndependentSize();
        table.maxWidth = std::max(table.maxWidth, qRound(size.width()));
        table.maxHeight = std::max(table.maxHeight, qRound(size.height()));
        table.items.push_back(std::move(record));
    }
    return static_cast<int>(table.items.size());
}

void ensureEmoticonsLoaded(const QString& folder)
{
    if (gTable.loaded)
        return;
    const QString dir = folder.isEmpty() ? findProgramData(QLatin1String(vxskin::kEmoticonFolder)) : folder;
    if (dir.isEmpty())
        return;
    loadEmoticonTable(dir + QStringLiteral("/emoticon.xml"), gTable);
    // An empty result does not count as loaded, so the next call tries again.
    gTable.loaded = !gTable.items.empty();
    rebuildReplacements();
}

// The table owns its records, so a CEmotIconInfo pointer obtained earlier is invalid after this
// call.
void clearEmoticonTable()
{
    gTable.items.clear();
    gTable.maxWidth = gTable.maxHeight = 0;
    gTable.loaded = false;
    gReplacements.clear();
}

const QWebBrowser::Replacements& emoticonReplacements()
{
    return gReplacements;
}

void registerEmoticonImages(QWebBrowser* view)
{
    if (!view)
        return;
    // Registers what the table holds at this moment; a view registered before loading has to be
    // registered again to get the pictures.
    for (const auto& item : gTable.items)
        view->setImageResource(item->mPath, item->mPixmap.toImage());
    view->setReplacementList(&gReplacements);
}

// Finds a nearly square grid with room for n cells. With a as the whole part of the square root, 9
// gives 3 by 3. For 5, a is 2 and 2 * 3 is enough, so the result is 3 by 2. For 7 those six cells
// are too few, and it becomes 3 by 3.
EmoticonGrid emoticonGrid(int n)
{
    if (n <= 0)
        return {0, 1};
    const int a = static_cast<int>(std::sqrt(static_cast<double>(n)));
    if (a == 0)
        return {n, 1};
    if (a * a == n)
        return {a, a};
    return {a + 1, a * (a + 1) < n ? a + 1 : a};
}

// ---- the chooser ------------------------------------------------------------------------

QEmoticonIconChooseForm::QEmoticonIconChooseForm(QWidget* owner, const char* name)
    : QWidget(owner, Qt::Popup | Qt::FramelessWindowHint), mOwner(owner)
{
    setObjectName(name ? QString::fromLatin1(name) : QStringLiteral("mEmoticonIconChooseForm"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    QPalette p = palette();
    p.setColor(QPalette::Window, kBackground);
    setPalette(p);
    // The table comes before relayout, which takes the number of cells and their size from it.
    ensureEmoticonsLoaded();
    relayout();
}

void QEmoticonIconChooseForm::setCellPadding(int padding)
{
    // A padding outside 4 to 16 is ignored and the previous one stays.
    if (padding < 4 || padding > 16)
        return;
    mPadding = padding;
    relayout();
}

// Cells are square, sized by the largest side of any picture: maxima of 32 and 24 with a padding
// of 8 give 40.
int QEmoticonIconChooseForm::cellSize() const
{
    return std::max(gTable.maxWidth, gTable.maxHeight) + mPadding;
}

// Has to run again whenever the table or the padding changes. With cells of 40 and a padding of 8,
// three columns make a width of 3 * 40 + 8 + 4 = 132.
void QEmoticonIconChooseForm::relayout()
{
    mGrid = emoticonGrid(static_cast<int>(gTable.items.size()));
    const int c = cellSize();
    setFixedSize(mGrid.columns * c + mPadding + 4, mGrid.rows * c + mPadding + 4);
}

// The grid starts half a padding in from the edge. With cells of 40 and a padding of 8, x 4 to 43
// is column 0 and 44 starts column 1. Points before the grid are refused first, because integer
// division would round them into column 0.
int QEmoticonIconChooseForm::cellAt(const QPoint& pos) const
{
    const int c = cellSize();
    const int h = mPadding / 2;
    const int n = static_cast<int>(gTable.items.size());
    if (c <= 0 || n == 0 || pos.x() < h || pos.y() < h)
        return -1;
    const int column = (pos.x() - h) / c;
    const int row = (pos.y() - h) / c;
    if (column >= mGrid.columns || row >= mGrid.rows)
        return -1;
    const int cell = row * mGrid.columns + column;
    // The last row may be only partly filled, and its free places are no cells.
    return cell < n ? cell : -1;
}

QRect QEmoticonIconChooseForm::cellRect(int cell) const
{
    const int c = cellSize();
    const int h = mPadding / 2;
    const int column = cell % std::max(1, mGrid.columns);
    const int row = cell / std::max(1, mGrid.columns);
    // The extra pixel makes neighbouring highlight frames share their common line.
    return QRect(h + column * c, h + row * c, c + 1, c + 1);
}

void QEmoticonIconChooseForm::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), kBackground);
    p.setPen(kFrame);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    const int c = cellSize();
    for (int i = 0; i < static_cast<int>(gTable.items.size()); ++i)
    {
        const int column = i % mGrid.columns;
        const int row = i / mGrid.columns;
        const QPixmap& pixmap = gTable.items[i]->mPixmap;
        const QSizeF size = pixmap.deviceIndependentSize();
        // Smaller pictures sit in the middle of their cell.
        const int dx = (c - mPadding - qRound(size.width())) / 2;
        const int dy = (c - mPadding - qRound(size.height())) / 2;
        // The picture area begins at the full padding while the cell begins at half of it, which
        // leaves half a padding on each side. In a 32 wide area a 20 wide picture is shifted by
        // another 6.
        p.drawPixmap(mPadding + column * c + dx, mPadding + row * c + dy, pixmap);
    }
    if (mHovered >= 0)
    {
        const QRect frame = cellRect(mHovered);
        p.setPen(kFrame);
        p.setBrush(Qt::NoBrush);
        p.drawRect(frame.adjusted(0, 0, -1, -1));
    }
}

void QEmoticonIconChooseForm::setHovered(int cell)
{
    if (cell == mHovered)
        return;
    mHovered = cell;
    update();
}

void QEmoticonIconChooseForm::mouseMoveEvent(QMouseEvent* event)
{
    // A popup also receives moves from outside its own area, hence the test against rect().
    const int cell = rect().contains(event->position().toPoint()) ? cellAt(event->position().toPoint()) : -1;
    // The tooltip is renewed only when the cell changes, not on each move within one.
    if (cell != mLastTipCell)
    {
        QToolTip::hideText();
        if (cell >= 0)
        {
            const CEmotIconInfo& e = *gTable.items[cell];
            QToolTip::showText(event->globalPosition().toPoint(),
                               tr(e.mHint.toUtf8().constData()) + QLatin1Char('\n') + tr("Hotkey: ") + e.mKey, this);
        }
        mLastTipCell = cell;
    }
    // While the button is down the highlight stays where it was, so that the release can compare
    // its cell with it.
    if (!mPressed)
        setHovered(cell);
}

void QEmoticonIconChooseForm::mousePressEvent(QMouseEvent* event)
{
    // A press outside: the chooser closes without choosing.
    if (!rect().contains(event->position().toPoint()))
    {
        // Cleared before close, since closeEvent would otherwise report the highlighted emoticon
        // as chosen.
        mHovered = -1;
        close();
        return;
    }
    mPressed = true;
}

void QEmoticonIconChooseForm::mouseReleaseEvent(QMouseEvent* event)
{
    mPressed = false;
    const int cell = rect().contains(event->position().toPoint()) ? cellAt(event->position().toPoint()) : -1;
    // A choice needs the release on the highlighted cell. mHovered is left set on purpose: close
    // leads to closeEvent, which emits the selection.
    if (mHovered >= 0 && cell == mHovered)
    {
        close();
        if (mOwner)
            mOwner->activateWindow();
        return;
    }
    // Released over another emoticon: it is highlighted, nothing is chosen.
    setHovered(cell);
}

void QEmoticonIconChooseForm::leaveEvent(QEvent*)
{
    mPressed = false;
    setHovered(-1);
    // Forgetting the cell lets its tooltip appear again when the pointer returns to it.
    mLastTipCell = -1;
}

// With nothing highlighted, any arrow key starts at cell 0. Left and Right step through the index
// and so cross row ends: in three columns, Right from cell 2 goes to 3. Up and Down stay put when
// there is no cell to go to: with 5 emoticons, Down from 1 reaches 4, but from 2 it would be 5 and
// nothing changes.
void QEmoticonIconChooseForm::keyPressEvent(QKeyEvent* event)
{
    const int n = static_cast<int>(gTable.items.size());
    const int columns = std::max(1, mGrid.columns);
    int cell = mHovered;
    switch (event->key())
    {
    case Qt::Key_Escape:
        mHovered = -1;
        close();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (mHovered >= 0)
        {
            close();
            if (mOwner)
                mOwner->activateWindow();
        }
        return;
    case Qt::Key_Left:
        cell = cell < 0 ? 0 : std::max(0, cell - 1);
        break;
    case Qt::Key_Right:
        cell = cell < 0 ? 0 : std::min(n - 1, cell + 1);
        break;
    case Qt::Key_Up:
        cell = cell < 0 ? 0 : (cell - columns >= 0 ? cell - columns : cell);
        break;
    case Qt::Key_Down:
        cell = cell < 0 ? 0 : (cell + columns < n ? cell + columns : cell);
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    // In an empty table the arrows would highlight a cell 0 that does not exist.
    if (n > 0)
        setHovered(cell);
}

void QEmoticonIconChooseForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The same form can be shown repeatedly, so a highlight or press from the last time must not
    // carry over.
    mHovered = -1;
    mPressed = false;
    mLastTipCell = -1;
    activateWindow();
    setFocus();
}

void QEmoticonIconChooseForm::closeEvent(QCloseEvent* event)
{
    QToolTip::hideText();
    // The index is checked again because the table may have shrunk since the cell was highlighted.
    // The receiver gets a pointer to a record the table still owns, and gets it before
    // onPopupClosed.
    if (mHovered >= 0 && mHovered < static_cast<int>(gTable.items.size()))
        emit onIconSelected(gTable.items[mHovered].get());
    mHovered = -1;
    emit onPopupClosed();
    event->accept();
}

bool QEmoticonIconChooseForm::event(QEvent* e)
{
    if (e->type() == QEvent::WindowDeactivate && isVisible())
    {
        // Closed once the activation has moved on, not inside the change.
        QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(kDeactivatedEvent)));
    }
    else if (e->type() == static_cast<QEvent::Type>(kDeactivatedEvent))
    {
        // The event was posted, so the form may have been closed in the meantime; a second close
        // would emit onPopupClosed again.
        if (isVisible())
        {
            mHovered = -1;
            close();
        }
        return true;
    }
    return QWidget::event(e);
}

void QEmoticonIconChooseForm::popupBelow(QWidget* button)
{
    // The table may have changed since the form was built, and the placement below needs the final
    // width and height.
    relayout();
    QPoint at = button->mapToGlobal(QPoint(0, button->height()));
    QScreen* screen = button->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // bottom() is the last row inside the area, hence the + 1. In an area 1040 high, a popup of
    // height 140 at y 950 would end at 1090, so it goes above the button instead.
    if (at.y() + height() > area.bottom() + 1)
        at.setY(button->mapToGlobal(QPoint(0, 0)).y() - height());
    if (at.x() < area.left())
        at.setX(area.left() + 2);
    if (at.x() + width() > area.right() + 1)
        at.setX(area.right() + 1 - width() - 2);
    move(at);
    show();
}
