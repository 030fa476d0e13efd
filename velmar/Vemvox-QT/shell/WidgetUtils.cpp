/*
 * Helps with windows, menus, labels and item trees, asking the platform layer for flashing and
 * idle time. Helpers that act on a given widget or item do nothing when it is null. systemColor
 * turns numeric indexes into roles of the application palette, and createPopupMenu builds its menu
 * colours from it; they are copied at creation, so a later palette change needs them set again.
 */
#include "velmar/Vemvox-QT/shell/WidgetUtils.h"

#include "base/Clock.h"
#include "platform/desktop/Desktop.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QTreeWidget>

void centerInRect(QWidget* widget, const QRect& rect)
{
    if (!widget)
        return;
    // Uses the current size, so resize the widget before centring it. With x 100, width 800 and a
    // widget 300 wide the result is 100 + 250 = 350; a widget larger than the rectangle sticks out
    // on both sides. For a child widget the rectangle must be in the parent's coordinates.
    widget->move(rect.x() + (rect.width() - widget->width()) / 2,
                 rect.y() + (rect.height() - widget->height()) / 2);
}

void centerOnScreen(QWidget* widget)
{
    // geometry() is the whole screen, including the space that desktop panels take up.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        centerInRect(widget, screen->geometry());
}

bool flashWindow(QWidget* widget, unsigned flags, unsigned count, unsigned timeoutMs)
{
    if (!widget || flags == FlashStop)
        return widget && widget->isActiveWindow();
    int duration = 0;
    // FlashUntilForeground (12) contains the FlashTimer bit (4), so both of its bits must be
    // compared; a plain non-zero test would also accept FlashTimer alone. The duration then stays
    // 0.
    if ((flags & FlashUntilForeground) != FlashUntilForeground)
    {
        const unsigned blink = timeoutMs ? timeoutMs : 500;
        // A count of 0 is treated as one flash; 3 flashes at the default 500 ms give 1500.
        duration = static_cast<int>(std::max(1u, count) * blink);
    }
    return vx::platform::flashWindow(widget, duration);
}

int idleMilliseconds()
{
    return vx::platform::idleMilliseconds();
}

std::uint32_t tickCount()
{
    // Keeps the low 32 bits, which wrap after about 49.7 days. Subtract two ticks as unsigned
    // values instead of comparing them: from 0xfffffff0 to 0x10 the difference is still 32.
    return static_cast<std::uint32_t>(vx::Clock::getTimeMs());
}

void setWindowIcons(QWidget* widget, const QIcon& icon)
{
    if (widget)
        widget->setWindowIcon(icon);
}

QColor systemColor(int index)
{
    const QPalette palette = QApplication::palette();
    // Several indexes share one role where the palette has no closer one. Indexes without a name
    // in the enum, such as 10 or 19, get the window colour.
    switch (index)
    {
    case ColorScrollBar:
    case ColorButtonFace:
        return palette.color(QPalette::Active, QPalette::Button);
    case ColorDesktop:
    case ColorActiveCaption:
    case ColorHighlight:
        return palette.color(QPalette::Active, QPalette::Highlight);
    case ColorInactiveCaption:
        return palette.color(QPalette::Inactive, QPalette::Highlight);
    case ColorMenu:
        return palette.color(QPalette::Active, QPalette::Window);
    case ColorWindow:
        return palette.color(QPalette::Active, QPalette::Base);
    case ColorWindowFrame:
    case ColorButtonShadow:
        return palette.color(QPalette::Active, QPalette::Dark);
    case ColorMenuText:
        return palette.color(QPalette::Active, QPalette::WindowText);
    case ColorWindowText:
        return palette.color(QPalette::Active, QPalette::Text);
    case ColorCaptionText:
    case ColorHighlightText:
        return palette.color(QPalette::Active, QPalette::HighlightedText);
    case ColorGrayText:
        return palette.color(QPalette::Disabled, QPalette::Text);
    case ColorButtonText:
        return palette.color(QPalette::Active, QPalette::ButtonText);
    case ColorButtonHighlight:
        return palette.color(QPalette::Active, QPalette::Light);
    case ColorInfoText:
        return palette.color(QPalette::Active, QPalette::ToolTipText);
    case ColorInfoBackground:
        return palette.color(QPalette::Active, QPalette::ToolTipBase);
    default:
        return palette.color(QPalette::Active, QPalette::Window);
    }
}

void setHighlightColors(QPalette& palette, const QColor& highlight, const QColor& highlightedText)
{
    // Setting all three groups keeps the selection in the same colours when the window loses the
    // focus or the widget is disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    {
        palette.setColor(group, QPalette::Highlight, highlight);
        palette.setColor(group, QPalette::HighlightedText, highlightedText);
    }
}

QMenu* createPopupMenu(QWidget* parent, const QString& name)
{
    // The parent deletes the menu; with a null parent that is left to the caller.
    auto* menu = new QMenu(parent);
    menu->setObjectName(name);
    QPalette palette = menu->palette();
    // setColor without a group writes all the groups at once, so the Disabled colours must be set
    // after these calls.
    palette.setColor(QPalette::WindowText, systemColor(ColorMenuText));
    palette.setColor(QPalette::Text, systemColor(ColorMenuText));
    palette.setColor(QPalette::Window, systemColor(ColorMenu));
    palette.setColor(QPalette::Base, systemColor(ColorMenu));
    // The text colours above hold for every state: a disabled item must still
    // look disabled.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, systemColor(ColorGrayText));
    palette.setColor(QPalette::Disabled, QPalette::Text, systemColor(ColorGrayText));
    menu->setPalette(palette);
    return menu;
}

void applyToChildPopupMenus(QWidget* widget, const QFont& font)
{
    if (!widget)
        return;
    const QObjectList children = widget->children(); // a copy: setFont may add children
    for (QObject* child : children)
        if (auto* menu = qobject_cast<QMenu*>(child))
            menu->setFont(font);
}

void eraseAndRedraw(QLabel* label, const QPixmap& pixmap)
{
    if (!label)
        return;
    label->clear();
    label->setPixmap(pixmap);
}

QList<QTreeWidgetItem*> takeTopLevelItems(QTreeWidget* view)
{
    QList<QTreeWidgetItem*> taken;
    if (!view)
        return taken;
    // Taking item 0 moves the others up, so the next one is at 0 again; a rising index would skip
    // every second item.
    while (view->topLevelItemCount() > 0)
        taken << view->takeTopLevelItem(0);
    return taken;
}

void deleteListViewChildren(QTreeWidgetItem* item)
{
    if (!item)
        return;
    while (item->childCount() > 0)
    {
        QTreeWidgetItem* child = item->child(0);
        if (child->childCount() > 0)
            deleteListViewChildren(child);
        // takeChild detaches the child before it is deleted, which lowers childCount and ends the
        // loop.
        delete item->takeChild(0);
    }
}
