/*
 * Holds a combo box that reports focus changes as signals, and free functions that set fonts on
 * widgets or menus and draw shadowed text. The font functions change a copy of the current font
 * and set it back, so family, weight and style survive a change of size.
 */
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QFocusEvent>
#include <QMenu>
#include <QPainter>
#include <QWidget>

QComboBoxEx::QComboBoxEx(QWidget* parent, const char* name) : QComboBox(parent)
{
    if (name)
        setObjectName(QString::fromUtf8(name));
}

void QComboBoxEx::focusInEvent(QFocusEvent* event)
{
    QComboBox::focusInEvent(event);
    // The signal passes on Qt's own event, which is valid only during this call; receivers must be
    // connected directly and not keep the pointer.
    emit onFocus(event);
}

void QComboBoxEx::focusOutEvent(QFocusEvent* event)
{
    QComboBox::focusOutEvent(event);
    emit onFocusOut(event);
}

void setFontPixelSize(QWidget* widget, int pixels)
{
    if (!widget || pixels <= 0)
        return;
    QFont font = widget->font();
    font.setPixelSize(pixels);
    widget->setFont(font);
}

void setChildrenFontPixelSize(QWidget* widget, int pixels)
{
    if (!widget)
        return;
    for (QObject* child : widget->children())
    {
        if (auto* w = qobject_cast<QWidget*>(child))
        {
            setFontPixelSize(w, pixels);
            setChildrenFontPixelSize(w, pixels);
        }
    }
}

void setFontPointSize(QWidget* widget, int points)
{
    if (!widget || points <= 0)
        return;
    QFont font = widget->font();
    font.setPointSize(points);
    widget->setFont(font);
}

void setPopupMenusFont(QWidget* window, const QString& family, int points)
{
    if (!window)
        return;
    // The search is recursive, so submenus owned by these menus are included; menus created later
    // are not.
    for (QMenu* menu : window->findChildren<QMenu*>())
    {
        QFont font = menu->font();
        if (!family.isEmpty())
            font.setFamily(family);
        if (points > 0)
            font.setPointSize(points);
        menu->setFont(font);
    }
}

void drawShadowText(int x, int y, const QString& text, QPainter* painter, const QColor& color,
                    const QColor& shadowColor, bool shadow)
{
    // The shadow goes first so that the text covers it where they overlap.
    if (shadow)
    {
        painter->setPen(shadowColor);
        painter->drawText(x + 1, y + 1, text);
    }
    painter->setPen(color);
    painter->drawText(x, y, text);
}
