/*
 * Shows a call log as a bar of filter buttons above a list of records, with a menu to call, delete
 * or add the other party. A filter button or a new path goes through setFilter, which empties the
 * list and reads the file a moment later; a record that has just finished is inserted directly
 * through onAddLogItem. Rows own their records and are drawn by a delegate that builds the text at
 * paint time. Deleting changes both the rows and the file. Requests such as calling a target leave
 * the list as actionRequest, which the bar passes on.
 */
#include "velmar/Vemvox-QT/calllog/QCallLogCtrlPanel.h"

#include "velmar/Vemvox-QT/dialogs/MessageFormImpl.h"
#include "velmar/Vemvox-QT/shell/PaintUtils.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

namespace {

// Gives the free functions and the delegate the same translation context as the list box.
QString trList(const char* text)
{
    return QCoreApplication::translate("QCallLogListBox", text);
}

// 1 and values outside the known range read as Medium.
QString priorityText(int priority)
{
    switch (priority)
    {
    case -1:
        return trList("Unknown");
    case 0:
        return trList("Low");
    case 2:
        return trList("High");
    default:
        return trList("Medium");
    }
}

// "sip:alice_AT_mail.test@sip.test" -> "alice@mail.test".
QString accountIdOf(const QString& aor)
{
    // left cuts at the first '@', the one before the domain, as the '@' of the account's mail
    // address is written "_AT_".
    QString user = aor;
    if (user.startsWith(QLatin1String("sip:"), Qt::CaseInsensitive))
        user = user.mid(4);
    user = user.left(user.indexOf(QLatin1Char('@')));
    return user.replace(QLatin1String("_AT_"), QLatin1String("@"));
}

// Grey level for the lines below the party's name.
constexpr int kRowTextColour = 151;

// Draws the rows as the call log shows them: icon, the party, the time with
// the duration or priority, and a call-me's message.
class RowDelegate : public QStyledItemDelegate
{
public:
    explicit RowDelegate(QCallLogListBox* list) : QStyledItemDelegate(list), mList(list) {}

    // The height must agree with the lines paint draws, which come from lineTexts. Three lines at
    // a font height of 15 give 3 * 15 + 4 = 49 pixels.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QLogListBoxItem* row = mList->row(index.row());
        const int fh = option.fontMetrics.height();
        return QSize(rowWidth(), (row ? row->lineCount() : 2) * fh + 4);
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QLogListBoxItem* row = mList->row(index.row());
        if (!row)
            return;
        const QRect r = option.rect;
        p->save();
        p->fillRect(r, (option.state & QStyle::State_Selected) ? QColor(229, 236, 246) : QColor(Qt::white));
        int x = 6;
        if (const QPixmap* icon = row->icon())
        {
            p->drawPixmap(r.left() + 2, r.top() + 4, *icon);
            // Pixmap sizes are in device pixels and the painter works in logical ones: an icon 32
            // pixels wide at a ratio of 2 takes 16, so the text starts at 6 + 16 = 22.
            x += icon->width() / std::max<qreal>(1.0, icon->devicePixelRatio());
        }
        const int width = std::max(0, r.width() - x - 2);
        const QFontMetrics& fm = option.fontMetrics;
        const int fh = fm.height();
        // Asked for at each paint, so a contact's changed name appears as soon as the row is
        // repainted.
        const QStringList lines = mList->lineTexts(*row);
        p->setFont(option.font);
        p->setPen(mList->palette().color(QPalette::WindowText));
        p->drawText(QRect(r.left() + x, r.top() + 2, width, fh + 1), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                    elideText(fm, lines.value(0), width));
        p->setPen(QColor(kRowTextColour, kRowTextColour, kRowTextColour));
        p->drawText(QRect(r.left() + x, r.top() + fh + 2, r.width() - x, fh + 1),
                    Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, lines.value(1));
        // Call-me rows alone have a third line, the message.
        if (lines.size() > 2)
            p->drawText(QRect(r.left() + x, r.top() + 2 * fh + 2, width, fh + 1),
                        Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, elideText(fm, lines.value(2), width));
        p->restore();
    }

    // Follows the list's present width and scroll bar, which is why the list lays its rows out
    // again when it is resized. It does not fall below 150.
    int rowWidth() const
    {
        int w = mList->width() - 2 * mList->frameWidth();
        if (mList->verticalScrollBar()->isVisible())
            w -= mList->verticalScrollBar()->width();
        return std::max(150, w);
    }

private:
    QCallLogListBox* mList;
};

} // namespace

// ---- rows -----------------------------------------------------------------------------------

QLogListBoxItem::QLogListBoxItem(std::unique_ptr<QCallLog::ElementBase> record, const QPixmap* icon)
    : QListWidgetItem(nullptr, record->type == QCallLog::CallMe ? kCallMeRow : kCallRow),
      mRecord(std::move(record)), mIcon(icon)
{
    // The text is not drawn; it is the key for sorting and for finding duplicates. The zeros make
    // text order follow number order: "00000009" sorts before "00000010", where plain "9" would
    // come after "10".
    setText(QString::asprintf("%08u", mRecord->id));
}

// ---- the list ---------------------------------------------------------------------------------

QCallLogListBox::QCallLogListBox(Velmar::VelmarDoc* core, QResourceManager* skin, const QPixmap* received,
                                 const QPixmap* dialed, const QPixmap* missed, const QPixmap* callMe,
                                 const QString& path, int mask, QWidget* parent, const char* name)
    : QListWidget(parent), mCore(core), mSkin(skin), mIcons{received, dialed, missed, callMe}
{
    setObjectName(QString::fromLatin1(name));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Call-me rows are taller than call rows, so each row has to be measured.
    setUniformItemSizes(false);
    setItemDelegate(new RowDelegate(this));
    setMouseTracking(true);
    mMenu = new QMenu(this);
    mMenu->setObjectName(QStringLiteral("CallLogMenu"));
    if (skin && skin->backgroundColor().isValid())
    {
        QPalette p = mMenu->palette();
        p.setColor(QPalette::Window, skin->backgroundColor());
        mMenu->setPalette(p);
    }
    // The entries are created without text; languageChange fills it in, here and after each change
    // of language.
    mCallItem = mMenu->addAction(QString(), this, &QCallLogListBox::onCallMenuBtnClicked);
    mDeleteItem = mMenu->addAction(QString(), this, &QCallLogListBox::deleteSelectedItem);
    mDeselectItem = mMenu->addAction(QString(), this, &QListWidget::clearSelection);
    mCallItem->setData(0);
    mDeleteItem->setData(1);
    mDeselectItem->setData(2);
    connect(this, &QListWidget::itemSelectionChanged, this, &QCallLogListBox::onSelectionChanged);
    connect(this, &QListWidget::itemDoubleClicked, this, &QCallLogListBox::onDoubleClicked);
    languageChange();
    // Last, as setFile reaches into the menu through removeExtraItem.
    if (!path.isEmpty())
        setFile(path, mask);
}

QCallLogListBox::~QCallLogListBox() = default;

// Null for an index out of range, as item returns null there and the cast keeps it.
QLogListBoxItem* QCallLogListBox::row(int index) const
{
    return dynamic_cast<QLogListBoxItem*>(item(index));
}

QLogListBoxItem* QCallLogListBox::selectedRow() const
{
    const QList<QListWidgetItem*> items = selectedItems();
    return items.isEmpty() ? nullptr : dynamic_cast<QLogListBoxItem*>(items.first());
}

// Naming the same path again does nothing, even with another mask; use setFilter to change what is
// shown of the current file.
void QCallLogListBox::setFile(const QString& path, int mask)
{
    if (path == mPath)
        return;
    mPath = path;
    // No real mask is -1, so setFilter cannot take the new file for one already shown with this
    // mask and return early.
    mMask = -1;
    if (mPath.isEmpty())
    {
        clear();
        removeExtraItem();
        mMask = 0;
        return;
    }
    setFilter(mask);
}

void QCallLogListBox::setFilter(int mask)
{
    if (mask == 0)
        mask = QCallLog::kAllTypes;
    if (mPath.isEmpty() || mask == mMask)
        return;
    mMask = mask;
    clear();
    removeExtraItem();
    // The rows come from the event loop 5 ms later, read with the path and mask that are set by
    // then; until that moment the list is empty. With the list as the timer's context, the call is
    // dropped if the list is destroyed first.
    QTimer::singleShot(5, this, &QCallLogListBox::onInternalLoadElements);
}

// Returns null for a type that is not one of the six, and the record is then destroyed. The caller
// has to put the row into the list, which takes ownership of it. The icon indexes follow the
// constructor's order: received, dialed, missed, call-me.
QLogListBoxItem* QCallLogListBox::makeRow(std::unique_ptr<QCallLog::ElementBase> record) const
{
    const QPixmap* icon = nullptr;
    switch (record->type)
    {
    case QCallLog::Outgoing:
    case QCallLog::PstnOut:
    case QCallLog::ContactOut:
        icon = mIcons[1];
        break;
    case QCallLog::Incoming:
        icon = mIcons[0];
        break;
    case QCallLog::MissCall:
        icon = mIcons[2];
        break;
    case QCallLog::CallMe:
        icon = mIcons[3];
        break;
    default:
        return nullptr;
    }
    auto* row = new QLogListBoxItem(std::move(record), icon);
    row->setToolTip(lineTexts(*row).value(0));
    if (row->recordType() == QCallLog::CallMe)
    {
        const auto& callMe = static_cast<const QCallLog::CallMeElement&>(row->record());
        // The tooltip holds the whole message, which the row itself may have to shorten.
        row->setToolTip(displayName(row->targetId()) + trList("\nPriority: ") + priorityText(callMe.priority) +
                        trList("\nMessage: ") + callMe.message);
    }
    return row;
}

void QCallLogListBox::onInternalLoadElements()
{
    // The path may have been emptied between the timer's start and this call.
    if (mPath.isEmpty())
        return;
    QCallLog::Records records;
    QCallLog::EventLog::loadRecords(mPath, records, mMask);
    for (auto& record : records)
        if (QLogListBoxItem* row = makeRow(std::move(record)))
            addItem(row);
    // Sorts by the padded id, so the latest id comes first; the file is in the order of ending.
    sortItems(Qt::DescendingOrder);
    scrollToTop();
}

// Adds a finished record to the rows shown, without reading the file. A record the filter hides is
// left out and appears when a fitting filter loads the file.
void QCallLogListBox::onAddLogItem(std::shared_ptr<QCallLog::ElementBase> shared)
{
    if (!shared || mPath.isEmpty())
        return;
    const int type = shared->type;
    // A single type has to match exactly, but the outgoing filter stands for three: with mask 7 a
    // record of type 4 passes, with mask 8 one of type 16 does not.
    if (mMask != QCallLog::kAllTypes && mMask != 0 && type != mMask &&
        !(mMask == QCallLog::kAllOutgoing && (type & QCallLog::kAllOutgoing)))
        return;
    const QString key = QString::asprintf("%08u", shared->id);
    // A load from the file may already have brought this record in.
    for (int i = 0; i < count(); ++i)
        if (item(i)->text().startsWith(key))
            return;
    // The row owns its record: take a copy of the right kind.
    std::unique_ptr<QCallLog::ElementBase> record;
    // Copied as its real class, since a copy made through ElementBase would lose the duration or
    // the message.
    if (auto* callMe = dynamic_cast<QCallLog::CallMeElement*>(shared.get()))
        record = std::make_unique<QCallLog::CallMeElement>(*callMe);
    else if (auto* call = dynamic_cast<QCallLog::CallElement*>(shared.get()))
        record = std::make_unique<QCallLog::CallElement>(*call);
    else
        return;
    // Read before the record is moved into the row.
    const std::uint32_t id = record->id;
    QLogListBoxItem* row = makeRow(std::move(record));
    if (!row)
        return;
    int at = 0;
    // Keeps the highest id on top even when calls end out of order: among rows 9, 7 and 4 a new 8
    // goes to position 1. this-> is needed because the local row hides the method.
    while (at < count() && this->row(at) && this->row(at)->recordId() > id)
        ++at;
    insertItem(at, row);
}

// Without a core, or for a party who is no contact, the target itself is the name.
QString QCallLogListBox::displayName(const QString& target) const
{
    if (mCore)
        if (std::unique_ptr<Velmar::BuddyInfo> buddy = mCore->getBuddy(target.toStdString()))
            return QString::fromStdString(buddy->displayName());
    return target;
}

// Two lines for a call, three for a call-me. The time is local, and the C locale keeps am and pm
// the same in every language: 14:07 shows as "02:07 pm".
QStringList QCallLogListBox::lineTexts(const QLogListBoxItem& item) const
{
    const QCallLog::ElementBase& r = item.record();
    const QDateTime time = QDateTime::fromSecsSinceEpoch(r.time).toLocalTime();
    QString second = time.toString(QStringLiteral("yyyy/M/d")) + QLatin1Char(' ') +
                     QLocale::c().toString(time, QStringLiteral("hh:mm ap"));
    QStringList lines{displayName(r.targetId)};
    if (r.type == QCallLog::CallMe)
    {
        const auto& callMe = static_cast<const QCallLog::CallMeElement&>(r);
        second += trList(" Priority ") + priorityText(callMe.priority);
        lines << second << trList("Message: ") + (callMe.message.isEmpty() ? trList("N/A") : callMe.message);
    }
    else
    {
        const auto& call = static_cast<const QCallLog::CallElement&>(r);
        if (!call.duration.isEmpty())
            second += trList(" Duration ") + call.duration;
        lines << second;
    }
    return lines;
}

// Just the result 1 counts as consent; closing the form with another result deletes nothing.
bool QCallLogListBox::confirm(const QString& text)
{
    return execMessageForm(mSkin, window(), trList("Delete log record(s)?"), text) == 1;
}

// Names the filter for the question in clearRows, so that the user is told which records will go.
QString QCallLogListBox::maskDescription() const
{
    switch (mMask)
    {
    case 0:
    case QCallLog::kAllTypes:
        return trList("log");
    case QCallLog::Incoming:
        return trList("incoming call");
    case QCallLog::MissCall:
        return trList("miss-call");
    case QCallLog::CallMe:
        return trList("call-me");
    default:
        return (mMask & QCallLog::kAllOutgoing) ? trList("outgoing call") : trList("log");
    }
}

void QCallLogListBox::deleteSelectedItem()
{
    QLogListBoxItem* row = selectedRow();
    if (!row || !confirm(trList("Do you want to delete the selected record(s) ?")))
        return;
    // The id has to be read before the row is deleted, since the row owns the record.
    const std::uint32_t id = row->recordId();
    // takeItem hands the row back to the caller, so it must be deleted here.
    delete takeItem(indexFromItem(row).row());
    QCallLog::EventLog::deleteRecord(mPath, id);
    removeExtraItem();
}

// ask puts the question first, deleteFromFile also removes the records from the log. An empty list
// returns at once and asks nothing.
void QCallLogListBox::clearRows(bool ask, bool deleteFromFile)
{
    if (count() == 0)
        return;
    if (ask && !confirm(trList("Do you want to delete all %1 records?").arg(maskDescription())))
        return;
    if (deleteFromFile)
    {
        std::set<std::uint32_t> ids;
        // Just the ids of the rows present are collected: under the missed-calls filter the other
        // records stay in the file.
        for (int i = 0; i < count(); ++i)
            if (QLogListBoxItem* r = row(i))
                ids.insert(r->recordId());
        QCallLog::EventLog::deleteRecords(mPath, ids);
    }
    clear();
    removeExtraItem();
}

// The pointer is cleared with the action, as languageChange would otherwise write to a deleted
// one.
void QCallLogListBox::removeExtraItem()
{
    if (mExtraItem)
    {
        mMenu->removeAction(mExtraItem);
        delete mExtraItem;
        mExtraItem = nullptr;
    }
    mExtraId = -1;
}

// Rebuilds the menu's extra entry for the selected party. Someone who is already a contact, or a
// record without a target, gets none.
void QCallLogListBox::onSelectionChanged()
{
    removeExtraItem();
    QLogListBoxItem* row = selectedRow();
    if (!row || row->targetId().isEmpty())
        return;
    const QString target = row->targetId();
    if (mCore && mCore->getBuddy(target.toStdString()))
        return;
    auto add = [this](int id) {
        mExtraId = id;
        mExtraItem = mMenu->addAction(QString(), this,
                                      id == kAddToFriendList ? &QCallLogListBox::onAddToFriendListMenuBtnClicked
                                                             : &QCallLogListBox::onAddToAddressBookMenuBtnClicked);
        mExtraItem->setData(id);
        // Gives the new entry its text, so mExtraItem and mExtraId must be set before.
        languageChange();
    };
    const std::string domain = mCore ? mCore->sipDomain() : std::string();
    if (!domain.empty() && target.indexOf(QLatin1Char('@')) > 0 &&
        target.endsWith(QLatin1Char('@') + QString::fromStdString(domain), Qt::CaseInsensitive))
    {
        if (Velmar::isValidEmail(accountIdOf(target).toUtf8().constData()))
        {
            add(kAddToFriendList);
            return;
        }
    }
    const QByteArray utf8 = target.toUtf8();
    // Telephone numbers and other SIP addresses go to the address book; a bare mail address can be
    // a friend's account.
    if (Velmar::parsePhoneNumber(utf8.constData()) != 0 || Velmar::isValidUri(utf8.constData(), "sip"))
        add(kAddToAddressBook);
    else if (Velmar::isValidEmail(utf8.constData()))
        add(kAddToFriendList);
}

void QCallLogListBox::contextMenuEvent(QContextMenuEvent* event)
{
    QListWidgetItem* under = itemAt(event->pos());
    if (!under)
        return;
    // Selecting the row runs onSelectionChanged before the menu opens, so the extra entry fits the
    // row under the pointer.
    setCurrentItem(under);
    mMenu->popup(event->globalPos());
}

void QCallLogListBox::onDoubleClicked(QListWidgetItem* item)
{
    if (auto* row = dynamic_cast<QLogListBoxItem*>(item))
        emit actionRequest(CallTarget, row->targetId());
}

void QCallLogListBox::onCallMenuBtnClicked()
{
    QLogListBoxItem* row = selectedRow();
    // Does nothing while the core reports a call; without a core the request is sent.
    if (row && !(mCore && mCore->isInCall()))
        emit actionRequest(CallTarget, row->targetId());
}

void QCallLogListBox::onAddToFriendListMenuBtnClicked()
{
    if (QLogListBoxItem* row = selectedRow())
        emit actionRequest(AddToFriendList, row->targetId());
}

void QCallLogListBox::onAddToAddressBookMenuBtnClicked()
{
    if (QLogListBoxItem* row = selectedRow())
        emit actionRequest(AddToAddressBook, row->targetId());
}

void QCallLogListBox::languageChange()
{
    mCallItem->setText(trList("Call"));
    mDeleteItem->setText(trList("Delete"));
    mDeselectItem->setText(trList("Deselect"));
    if (mExtraItem)
        mExtraItem->setText(mExtraId == kAddToAddressBook ? trList("Add to Address Book") : trList("Add to Friend List"));
}

void QCallLogListBox::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QListWidget::changeEvent(event);
}

void QCallLogListBox::resizeEvent(QResizeEvent* event)
{
    // The base class goes first, so that the delegate measures the rows against the new size.
    QListWidget::resizeEvent(event);
    // The rows' width follows the list's.
    doItemsLayout();
}

// ---- the bar ------------------------------------------------------------------------------------

const QCallLogCtrlPanel::FilterButton QCallLogCtrlPanel::kFilters[5] = {
    {"QCallLogCtrlPanel::mAllBtn", "callLog_btn_all", QT_TRANSLATE_NOOP("QCallLogCtrlPanel", "All calls"), 63},
    {"QCallLogCtrlPanel::mImcomingBtn", "callLog_btn_received", QT_TRANSLATE_NOOP("QCallLogCtrlPanel", "Incoming calls"), 8},
    {"QCallLogCtrlPanel::mOutgoingBtn", "callLog_btn_dialed", QT_TRANSLATE_NOOP("QCallLogCtrlPanel", "Outgoing calls"), 7},
    {"QCallLogCtrlPanel::mMissCallBtn", "callLog_btn_missed", QT_TRANSLATE_NOOP("QCallLogCtrlPanel", "Miss calls"), 16},
    {"QCallLogCtrlPanel::mCallMeBtn", "callLog_btn_callme", QT_TRANSLATE_NOOP("QCallLogCtrlPanel", "Receivied Call-Mes"), 32},
};

namespace {

// The bar's fixed height; the list starts right below it and takes the rest of the parent.
constexpr int kBarHeight = 42;

} // namespace

QCallLogCtrlPanel::QCallLogCtrlPanel(Velmar::VelmarDoc* core, QResourceManager* appRes, QResourceManager* skin,
                                     const QString& path, QWidget* parent, const char* name)
    : QImagePanel(parent, name)
{
    setGeometry(0, 0, parent ? parent->width() : 200, kBarHeight);
    setPaletteBackgroundColor(QColor(242, 241, 246));
    if (appRes)
    {
        QPixmap* left = appRes->pixmap(QStringLiteral("callLogMenu_left"));
        QPixmap* middle = appRes->pixmap(QStringLiteral("callLogMenu_center"));
        QPixmap* right = appRes->pixmap(QStringLiteral("callLogMenu_right"));
        // The three pieces are used together or not at all.
        if (left && middle && right)
        {
            setBackgroundImages(left, right, middle);
            setImageMode(ThreePiece);
        }
    }
    auto button = [&](const char* objectName, const char* image) {
        auto* b = new QImageButtonV3(this, objectName);
        if (appRes)
            if (QResourcePixmap* strip = appRes->buttonImage(QLatin1String(image)))
                b->setImageStrip(strip);
        return b;
    };
    // The index ties a button to its entry in kFilters and to its toggle slot; it is not the
    // position on the bar.
    for (int i = 0; i < 5; ++i)
    {
        mFilterButtons[i] = button(kFilters[i].objectName, kFilters[i].image);
        mFilterButtons[i]->setCheckable(true);
    }
    mDeleteButton = button("QCallLogCtrlPanel::mDeleteBtn", "callLog_btn_delete");
    // The list does not exist yet, so this places the bar and its buttons; the call further down
    // places the list too.
    placeChildren();
    // Done before the signals are connected, so it starts no filtering. It agrees with the mask
    // for all types that the list is given below.
    mFilterButtons[0]->setOn(true);

    auto icon = [appRes](const char* id) { return appRes ? appRes->pixmap(QLatin1String(id)) : nullptr; };
    // The list becomes a child of the bar's parent, not of the bar, because it lies below the bar
    // and outside its area.
    mList = new QCallLogListBox(core, skin, icon("callLog_icon_recived"), icon("callLog_icon_dialed"),
                                icon("callLog_icon_missed"), icon("callLog_icon_callme"), path,
                                path.isEmpty() ? 0 : QCallLog::kAllTypes, parent, "CallLogListBox");
    // The bar has to learn of the parent's size to keep itself and the list fitted to it.
    if (parent)
        parent->installEventFilter(this);
    placeChildren();

    connect(mList, &QListWidget::itemSelectionChanged, this, &QCallLogCtrlPanel::onListBoxSelectionChanged);
    connect(mFilterButtons[0], &QAbstractButton::toggled, this, &QCallLogCtrlPanel::onFilterBtnAllToggle);
    connect(mFilterButtons[1], &QAbstractButton::toggled, this, &QCallLogCtrlPanel::onFilterBtnImcomingToggle);
    connect(mFilterButtons[2], &QAbstractButton::toggled, this, &QCallLogCtrlPanel::onFilterBtnOutgoingToggle);
    connect(mFilterButtons[3], &QAbstractButton::toggled, this, &QCallLogCtrlPanel::onFilterBtnMissCallToggle);
    connect(mFilterButtons[4], &QAbstractButton::toggled, this, &QCallLogCtrlPanel::onFilterBtnCallMeToggle);
    connect(mDeleteButton, &QAbstractButton::clicked, this, &QCallLogCtrlPanel::onDeleteBtnClicked);
    connect(mList, &QCallLogListBox::actionRequest, this, &QCallLogCtrlPanel::signalListBoxActionRequest);
    languageChange();
}

QCallLogCtrlPanel::~QCallLogCtrlPanel()
{
    // As the parent's child the list would otherwise stay behind when the bar alone is destroyed.
    delete mList.data();
}

void QCallLogCtrlPanel::placeChildren()
{
    QWidget* parent = parentWidget();
    // Comes first, because the delete button is placed from the bar's new right edge. With buttons
    // 30 wide the filters stand at x = 9, 42, 75, 108 and 141.
    if (parent)
        setGeometry(0, 0, parent->width(), kBarHeight);
    // All, then outgoing, incoming, missed, call-me, 3 pixels apart.
    int x = 9;
    for (int index : {0, 2, 1, 3, 4})
    {
        QImageButtonV3* b = mFilterButtons[index];
        b->move(x, 7);
        x += b->width() + 3;
    }
    if (mDeleteButton)
        mDeleteButton->move(width() - 9 - mDeleteButton->width(), 7);
    if (mList && parent)
        mList->setGeometry(0, kBarHeight, parent->width(), std::max(0, parent->height() - kBarHeight));
}

// The event is only watched, not consumed, so the parent still handles it.
bool QCallLogCtrlPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        placeChildren();
    return QImagePanel::eventFilter(watched, event);
}

// 0, when no button is on, is read as all types by setFilter.
int QCallLogCtrlPanel::currentMask() const
{
    for (int i = 0; i < 5; ++i)
        if (mFilterButtons[i]->isChecked())
            return kFilters[i].mask;
    return 0;
}

// Makes the five buttons act as one choice: the button switched on switches the former one off and
// sets the list's filter.
void QCallLogCtrlPanel::onFilterToggled(int index, bool on)
{
    QImageButtonV3* self = mFilterButtons[index];
    if (!on)
    {
        // The group is never empty: the button pressed again stays on.
        const QSignalBlocker block(self);
        // Blocked, since the toggled signal would come back here with on true and go through the
        // filter change.
        self->setOn(true);
        return;
    }
    for (int i = 0; i < 5; ++i)
        if (i != index && mFilterButtons[i]->isChecked())
        {
            // Without the block the other button's slot would see it go off and switch it on
            // again, leaving two on.
            const QSignalBlocker block(mFilterButtons[i]);
            mFilterButtons[i]->setOn(false);
            // At most one other button can be on, so the search ends here.
            break;
        }
    if (mList)
        mList->setFilter(kFilters[index].mask);
}

void QCallLogCtrlPanel::onFilterBtnAllToggle(bool on) { onFilterToggled(0, on); }
void QCallLogCtrlPanel::onFilterBtnImcomingToggle(bool on) { onFilterToggled(1, on); }
void QCallLogCtrlPanel::onFilterBtnOutgoingToggle(bool on) { onFilterToggled(2, on); }
void QCallLogCtrlPanel::onFilterBtnMissCallToggle(bool on) { onFilterToggled(3, on); }
void QCallLogCtrlPanel::onFilterBtnCallMeToggle(bool on) { onFilterToggled(4, on); }

void QCallLogCtrlPanel::onDeleteBtnClicked()
{
    if (!mList || mList->count() == 0)
        return;
    // With a row selected just that record goes; with none, all rows shown go. Both ways ask
    // first.
    if (mList->selectedRow())
        mList->deleteSelectedItem();
    else
        mList->clearRows(true, true);
}

// The new file opens with the filter the user has chosen.
void QCallLogCtrlPanel::setLogFile(const QString& path)
{
    if (mList)
        mList->setFile(path, currentMask());
}

void QCallLogCtrlPanel::addLogItem(std::unique_ptr<QCallLog::ElementBase> record)
{
    // The list's slot takes a shared pointer and copies the record into its row, so this one is
    // freed after the call.
    if (mList)
        mList->onAddLogItem(std::shared_ptr<QCallLog::ElementBase>(std::move(record)));
}

// Empties the view without a question and leaves the file alone. Path and filter stay set, so
// naming the same file again does not bring the rows back; another filter or file does.
void QCallLogCtrlPanel::clearList()
{
    if (mList)
        mList->clearRows(false, false);
}

// Adds to the set without clearing it, and returns false with the set unchanged when no row is
// selected.
bool QCallLogCtrlPanel::selectedTarget(std::set<QString>& targets) const
{
    QLogListBoxItem* row = mList ? mList->selectedRow() : nullptr;
    if (!row)
        return false;
    targets.insert(row->targetId());
    return true;
}

// Repainting is enough to show a contact's new name, as the delegate looks it up while drawing. A
// hidden list is skipped because it is painted when shown.
void QCallLogCtrlPanel::repaintItemsOf(const QString& target)
{
    if (!mList || !mList->isVisible())
        return;
    for (int i = 0; i < mList->count(); ++i)
        if (QLogListBoxItem* row = mList->row(i); row && row->targetId() == target)
            mList->viewport()->update(mList->visualItemRect(row));
}

void QCallLogCtrlPanel::onListBoxSelectionChanged()
{
    // The number of selected rows, which is 0 or 1 in a list with single selection.
    emit callLogItemSelectionChanged(mList && mList->selectedRow() ? 1u : 0u);
}

void QCallLogCtrlPanel::languageChange()
{
    // kFilters holds the untranslated texts, marked for translation there and looked up here, so
    // they follow a change of language.
    for (int i = 0; i < 5; ++i)
        mFilterButtons[i]->setToolTip(QCoreApplication::translate("QCallLogCtrlPanel", kFilters[i].toolTip));
    mDeleteButton->setToolTip(tr("Delete record(s)"));
}

void QCallLogCtrlPanel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QImagePanel::changeEvent(event);
}
