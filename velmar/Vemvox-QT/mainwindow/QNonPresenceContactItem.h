#pragma once

#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"

// One phone-book entry of the contact tree: a number (its id) and a name. It
// has no presence; it can always be called.
class QNonPresenceContactItem : public QContactListItem
{
public:
    static constexpr int Type = QTreeWidgetItem::UserType + 20;

    QNonPresenceContactItem(QTreeWidgetItem* group, const QString& number, const QString& name, const QPixmap* icon);

    QString number() const { return id(); }
    QString name() const { return mName; }
    void setName(const QString& name);

    bool isPresenceContact() const override { return false; }
    bool canCall() const override { return true; }
    void languageChange() override {}

private:
    QString mName;
};
