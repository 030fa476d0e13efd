#pragma once

#include <QColor>
#include <QList>
#include <QRect>
#include <QString>

#include <cstdint>

class QFont;
class QIcon;
class QLabel;
class QMenu;
class QPalette;
class QPixmap;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

// Window and widget helpers.

// Centres the widget in the rectangle (in the rectangle's own coordinates, its
// origin included).
void centerInRect(QWidget* widget, const QRect& rect);
// Centres the widget on the primary screen.
void centerOnScreen(QWidget* widget);

// Flash flags: 0 stops, the others ask for attention; with FlashUntilForeground
// the window stays marked until the user activates it.
enum FlashFlags : unsigned
{
    FlashStop = 0,
    FlashCaption = 1,
    FlashTray = 2,
    FlashAll = 3,
    FlashTimer = 4,
    FlashUntilForeground = 12
};
// Marks the window as wanting attention for `count` flashes of `timeoutMs` (a
// default blink rate when 0). Returns whether the window was active before.
bool flashWindow(QWidget* widget, unsigned flags, unsigned count, unsigned timeoutMs);

// Milliseconds since the last user input, -1 when the desktop cannot tell.
int idleMilliseconds();
// The program's millisecond tick counter (monotonic, wraps at 32 bits).
std::uint32_t tickCount();

void setWindowIcons(QWidget* widget, const QIcon& icon);

// Indexes of the desktop colours the skins ask for (menu text, menu, grey text,
// window ...), answered from the application's palette.
enum SystemColorIndex
{
    ColorScrollBar = 0,
    ColorDesktop = 1,
    ColorActiveCaption = 2,
    ColorInactiveCaption = 3,
    ColorMenu = 4,
    ColorWindow = 5,
    ColorWindowFrame = 6,
    ColorMenuText = 7,
    ColorWindowText = 8,
    ColorCaptionText = 9,
    ColorHighlight = 13,
    ColorHighlightText = 14,
    ColorButtonFace = 15,
    ColorButtonShadow = 16,
    ColorGrayText = 17,
    ColorButtonText = 18,
    ColorButtonHighlight = 20,
    ColorInfoText = 23,
    ColorInfoBackground = 24
};
QColor systemColor(int index);

void setHighlightColors(QPalette& palette, const QColor& highlight, const QColor& highlightedText);

// A pop-up menu, child of `parent`, in the desktop's menu colours.
QMenu* createPopupMenu(QWidget* parent, const QString& name);
// Sets the font on every direct child menu of the widget.
void applyToChildPopupMenus(QWidget* widget, const QFont& font);

void eraseAndRedraw(QLabel* label, const QPixmap& pixmap);

// Takes every top-level item out of the view, first to last, and hands them to
// the caller (who owns them now). A null view gives an empty list.
QList<QTreeWidgetItem*> takeTopLevelItems(QTreeWidget* view);
// Deletes the item's children (and theirs) depth first; the item itself stays.
void deleteListViewChildren(QTreeWidgetItem* item);
