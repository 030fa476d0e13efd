/*
 * Keeps a phone-book entry's own copy of its name in step with the text the contact tree shows.
 */
#include "velmar/Vemvox-QT/mainwindow/QNonPresenceContactItem.h"

QNonPresenceContactItem::QNonPresenceContactItem(QTreeWidgetItem* group, const QString& number, const QString& name,
                                                 const QPixmap* icon)
    : QContactListItem(group, number, name, icon, Type), mName(name)
{
}

void QNonPresenceContactItem::setName(const QString& name)
{
    mName = name;
    // The stored name and the displayed one are separate, so both are set here; otherwise name()
    // and the tree would disagree.
    setDisplayName(name);
}
