#pragma once

// The call-log page of the main window: a bar of five filter buttons (all,
// incoming, outgoing, missed, call-me; one always on) and a delete button above
// the list of records, newest first. Each row shows the other party, the date
// and time, and the duration or the call-me priority and message. The list
// reads and deletes through the store and takes new records as they are
// written; calling a party or adding it as a contact goes to the main window
// as an action request. GUI thread only.

#include "velmar/Vemvox-QT/calllog/EventLog.h"
#include "velmar/Vemvox-QT/widgets/QImagePanel.h"

#include <QListWidget>
#include <QListWidgetItem>
#include <QPointer>

#include <memory>
#include <set>

class QImageButtonV3;
class QMenu;
class QResourceManager;
namespace Velmar {
class VelmarDoc;
}

// One row; owns its record. Its text is the record id as "%08d", which orders
// the rows.
class QLogListBoxItem : public QListWidgetItem
{
public:
    static constexpr int kCallRow = 1112;
    static constexpr int kCallMeRow = 1113;

    QLogListBoxItem(std::unique_ptr<QCallLog::ElementBase> record, const QPixmap* icon);
    std::uint32_t recordId() const { return mRecord->id; }
    const QString& targetId() const { return mRecord->targetId; }
    int recordType() const { return mRecord->type; }
    const QCallLog::ElementBase& record() const { return *mRecord; }
    const QPixmap* icon() const { return mIcon; }
    // Call rows two lines, call-me rows three.
    int lineCount() const { return recordType() == QCallLog::CallMe ? 3 : 2; }
    bool operator<(const QListWidgetItem& other) const override { return text() < other.text(); }

private:
    std::unique_ptr<QCallLog::ElementBase> mRecord;
    const QPixmap* mIcon;
};

class QCallLogListBox : public QListWidget
{
    Q_OBJECT
public:
    // Menu ids of the extra item.
    static constexpr int kAddToAddressBook = 1234;
    static constexpr int kAddToFriendList = 1235;
    // Action requests.
    enum Action
    {
        CallTarget = 1,
        AddToFriendList = 2,
        AddToAddressBook = 3
    };

    // Icons (not owned): received, dialed, missed, call-me.
    QCallLogListBox(Velmar::VelmarDoc* core, QResourceManager* skin, const QPixmap* received, const QPixmap* dialed,
                    const QPixmap* missed, const QPixmap* callMe, const QString& path, int mask, QWidget* parent,
                    const char* name);
    ~QCallLogListBox() override;

    // Points the list at a file (empty: unloaded) and loads it with the mask.
    void setFile(const QString& path, int mask);
    void setFilter(int mask);
    const QString& file() const { return mPath; }
    int filter() const { return mMask; }
    int extraMenuItem() const { return mExtraId; }
    QMenu* contextMenu() const { return mMenu; }
    QLogListBoxItem* row(int index) const;
    QLogListBoxItem* selectedRow() const;
    // The name shown for a target: the contact's display name, else the target.
    QString displayName(const QString& target) const;
    // The texts of a row's lines.
    QStringList lineTexts(const QLogListBoxItem& item) const;
    // Empties the list; with `deleteFromFile` after asking, and the listed
    // records leave the file too.
    void clearRows(bool ask, bool deleteFromFile);

signals:
    void actionRequest(int action, const QString& target);

public slots:
    void deleteSelectedItem();
    void onAddLogItem(std::shared_ptr<QCallLog::ElementBase> record);
    void languageChange();
    void onSelectionChanged();
    void onDoubleClicked(QListWidgetItem* item);
    void onCallMenuBtnClicked();
    void onAddToAddressBookMenuBtnClicked();
    void onAddToFriendListMenuBtnClicked();
    void onInternalLoadElements();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QLogListBoxItem* makeRow(std::unique_ptr<QCallLog::ElementBase> record) const;
    void removeExtraItem();
    bool confirm(const QString& text);
    QString maskDescription() const;

    Velmar::VelmarDoc* mCore;
    QResourceManager* mSkin;
    const QPixmap* mIcons[4];
    QMenu* mMenu;
    QAction* mCallItem = nullptr;
    QAction* mDeleteItem = nullptr;
    QAction* mDeselectItem = nullptr;
    QAction* mExtraItem = nullptr;
    QString mPath;
    int mExtraId = -1;
    int mMask = 0;
};

class QCallLogCtrlPanel : public QImagePanel
{
    Q_OBJECT
public:
    struct FilterButton
    {
        const char* objectName;
        const char* image;
        const char* toolTip;
        int mask;
    };
    static const FilterButton kFilters[5];

    // The bar sits at the top of `parent`, the list fills the rest of it.
    QCallLogCtrlPanel(Velmar::VelmarDoc* core, QResourceManager* appRes, QResourceManager* skin, const QString& path,
                      QWidget* parent, const char* name);
    ~QCallLogCtrlPanel() override;

    void setLogFile(const QString& path);
    void addLogItem(std::unique_ptr<QCallLog::ElementBase> record);
    void clearList();
    bool selectedTarget(std::set<QString>& targets) const;
    void repaintItemsOf(const QString& target);
    // The mask of the first filter button that is on (0 when none).
    int currentMask() const;
    QCallLogListBox* listBox() const { return mList; }
    QImageButtonV3* filterButton(int index) const { return mFilterButtons[index]; }
    QImageButtonV3* deleteButton() const { return mDeleteButton; }

signals:
    void signalListBoxActionRequest(int action, const QString& target);
    void callLogItemSelectionChanged(unsigned int selected);

public slots:
    void onFilterBtnAllToggle(bool on);
    void onFilterBtnImcomingToggle(bool on);
    void onFilterBtnOutgoingToggle(bool on);
    void onFilterBtnMissCallToggle(bool on);
    void onFilterBtnCallMeToggle(bool on);
    void onDeleteBtnClicked();
    void languageChange();
    void onListBoxSelectionChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void onFilterToggled(int index, bool on);
    void placeChildren();

    QImageButtonV3* mFilterButtons[5] = {};
    QImageButtonV3* mDeleteButton = nullptr;
    QPointer<QCallLogListBox> mList;
};
