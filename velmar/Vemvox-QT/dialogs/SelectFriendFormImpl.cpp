/*
 * Shows a modal list of contacts and hands back the ids of the picked ones. SelectFriendForm lays
 * out the labels, the list and the buttons; SelectFriendFormImpl then dresses them, moves the list
 * into a panel with a painted border and applies the wanted selection mode. Items go into the view
 * after construction, and selectedFriends() reads the choice from it. Whether OK is enabled
 * follows the selection, which is checked on each change and again when the dialog is shown.
 */
#include "velmar/Vemvox-QT/dialogs/SelectFriendFormImpl.h"

#include "velmar/Vemvox-QT/dialogs/DialogDress.h"
#include "velmar/Vemvox-QT/dialogs/MessageFormImpl.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QListViewEx.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>

// ---- item ----------------------------------------------------------------------------------------

QBuddyIconViewItem::QBuddyIconViewItem(QListWidget* view, const QString& text, const QPixmap* pixmap,
                                       const QString& id)
    : QListWidgetItem(text, view), mId(id)
{
    // Passing the view to the base class has already added the item to the list, which owns it
    // from then on. Without a usable picture the item shows text only.
    if (pixmap && !pixmap->isNull())
        setIcon(QIcon(*pixmap));
    // Lets the user read the whole name where the list cuts it short.
    setToolTip(text);
}

// ---- form ----------------------------------------------------------------------------------------

namespace {

QLabel* colouredLabel(QWidget* parent, const char* name, const QColor& colour, int points, bool bold)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
    QFont f = label->font();
    f.setPointSize(points);
    f.setBold(bold);
    label->setFont(f);
    return label;
}

} // namespace

SelectFriendForm::SelectFriendForm(QWidget* parent, const char* name, bool modal) : QDialog(parent)
{
    setObjectName(QString::fromLatin1(name ? name : "SelectFriendForm"));
    setModal(modal);
    // The height is shared out as labels down to 56, the list from 60 to 270 and the button strip
    // from 270 to 320. dressDialog() later takes this size as the content size.
    setFixedSize(480, 320);

    mTextLabel = colouredLabel(this, "mTextLabel", QColor(0x00, 0x66, 0xCC), 12, true);
    mTextLabel->setGeometry(10, 6, 460, 26);
    mDescriptionTextLabel = colouredLabel(this, "mDescriptionTextLabel", QColor(0x00, 0x33, 0x99), 10, false);
    mDescriptionTextLabel->setGeometry(10, 34, 460, 22);

    mIconView = new QListWidget(this);
    mIconView->setObjectName(QStringLiteral("mIconView"));
    mIconView->setGeometry(0, 60, 479, 210);
    mIconView->setFrameShape(QFrame::NoFrame);
    mIconView->setLineWidth(1);
    // Items fill a column and then wrap into the next one, so a long list grows sideways and needs
    // only the horizontal bar.
    mIconView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mIconView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mIconView->setAutoScroll(false);
    mIconView->setSelectionMode(QAbstractItemView::MultiSelection);
    mIconView->setSpacing(1);
    // Text to the right of the picture, items in columns from top to bottom.
    mIconView->setViewMode(QListView::ListMode);
    mIconView->setFlow(QListView::TopToBottom);
    mIconView->setWrapping(true);
    mIconView->setResizeMode(QListView::Fixed);
    mIconView->setMovement(QListView::Static);
    mIconView->setUniformItemSizes(false);
    mIconView->setTextElideMode(Qt::ElideRight);
    mIconView->setDragEnabled(false);

    mFrameBottom = new QFrame(this);
    mFrameBottom->setObjectName(QStringLiteral("mFrameBottom"));
    mFrameBottom->setFrameShape(QFrame::NoFrame);
    mFrameBottom->setFrameShadow(QFrame::Raised);
    mFrameBottom->setGeometry(0, 270, 480, 50);
    mOkPushButton = new QPushButton(mFrameBottom);
    mOkPushButton->setObjectName(QStringLiteral("mOkPushButton"));
    // Positions count from the corner of mFrameBottom. 290 + 85 + 10 = 385 sets the gap between
    // the buttons, and 385 + 85 = 470 leaves 10 pixels at the right.
    mOkPushButton->setGeometry(290, 12, 85, 26);
    mCancelPushButton = new QPushButton(mFrameBottom);
    mCancelPushButton->setObjectName(QStringLiteral("mCancelPushButton"));
    mCancelPushButton->setGeometry(385, 12, 85, 26);
    // Tab goes from Cancel to OK, against their order on screen.
    setTabOrder(mCancelPushButton, mOkPushButton);

    languageChange();
    connect(mOkPushButton, &QPushButton::clicked, this, &SelectFriendForm::mOkPushButton_clicked);
    connect(mCancelPushButton, &QPushButton::clicked, this, &SelectFriendForm::mCancelPushButton_clicked);
}

SelectFriendForm::~SelectFriendForm() = default;

// The bare form does not react to its buttons; SelectFriendFormImpl overrides both handlers with
// accept() and reject().
void SelectFriendForm::mOkPushButton_clicked() {}
void SelectFriendForm::mCancelPushButton_clicked() {}

void SelectFriendForm::languageChange()
{
    setWindowTitle(tr("Select Friend"));
    mTextLabel->setText(tr("Notify Me!"));
    // The brand name is looked up on each call, so a changed name appears at the next language
    // change.
    mDescriptionTextLabel->setText(tr("%1 will let you know when your Friend is ready to talk.").arg(dialogBrandName()));
    mOkPushButton->setText(tr("&OK"));
    mOkPushButton->setShortcut(QKeySequence(tr("Alt+O")));
    mCancelPushButton->setText(tr("&Cancel"));
    mCancelPushButton->setShortcut(QKeySequence(tr("Alt+C")));
}

void SelectFriendForm::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QDialog::changeEvent(event);
}

// ---- dialog --------------------------------------------------------------------------------------

SelectFriendFormImpl::SelectFriendFormImpl(QResourceManager* skin, QResourceManager* appResources,
                                           const QString& title, const QString& description, int selectionMode,
                                           QWidget* parent, const char* name)
    : SelectFriendForm(parent, name, true), mAppResources(appResources)
{
    // Replaces the title that languageChange() set in the base constructor. An empty description,
    // by contrast, leaves the form's own sentence in place.
    mTextLabel->setText(title);
    if (!description.isEmpty())
        mDescriptionTextLabel->setText(description);

    const QColor background = skinBackground(skin, palette().color(QPalette::Window));
    DialogDress dress = dressDialog(this, skin, "SelectFriendFormImpl::mContentPanel",
                                    {.fallback = background, .frameWithoutSkin = true});
    mContentPanel = dress.panel;
    mSkinCtrl = std::move(dress.frame);
    fillBackground(mTextLabel, background);
    fillBackground(mDescriptionTextLabel, background);

    // The panel takes over the list's rectangle, and the list fills it inside the margins. The 5
    // pixels at the left, top and right leave room for the border from onPanelPaint(), which draws
    // nothing along the bottom, hence the 0 there.
    mIconViewParentPanel = new QPanel(mContentPanel, "SelectFriendFormImpl::mIconViewParentPanel");
    mIconViewParentPanel->setGeometry(0, 60, 479, 210);
    mIconViewParentPanel->setMargins(5, 5, 5, 0);
    mIconViewParentPanel->setBorderWidth(0);
    mIconViewParentPanel->mCustomPaint = true;
    connect(mIconViewParentPanel, &QPanel::onPaint, this, &SelectFriendFormImpl::onPanelPaint);
    // Changing the parent hides a widget, which is why the list gets its own show() below.
    mIconView->setParent(mIconViewParentPanel);
    mIconViewParentPanel->addWidget(mIconView, PanelLayoutHint(PanelLayoutHint::Fill));
    mIconViewParentPanel->show();
    mIconView->show();

    setChildrenFontPixelSize(this, 12);
    // A value outside the named modes falls back to multiple selection.
    switch (selectionMode)
    {
    case Single: mIconView->setSelectionMode(QAbstractItemView::SingleSelection); break;
    case Extended: mIconView->setSelectionMode(QAbstractItemView::ExtendedSelection); break;
    case NoSelection: mIconView->setSelectionMode(QAbstractItemView::NoSelection); break;
    default: mIconView->setSelectionMode(QAbstractItemView::MultiSelection); break;
    }
    // Comes after the 12-pixel pass over the children, which would otherwise take the larger title
    // size away again.
    QFont titleFont = mTextLabel->font();
    titleFont.setPixelSize(16);
    mTextLabel->setFont(titleFont);
    mOkPushButton->setDefault(true);
    // Stored before updateOkButton() first runs, since that method reads it.
    mSelectionMode = selectionMode;
    connect(mIconView, &QListWidget::itemSelectionChanged, this, &SelectFriendFormImpl::updateOkButton);
    updateOkButton();
}

SelectFriendFormImpl::~SelectFriendFormImpl() = default;

// With NoSelection nothing can be picked, so OK stays enabled. In the other modes it needs at
// least one selected item.
void SelectFriendFormImpl::updateOkButton()
{
    mOkPushButton->setEnabled(mSelectionMode == NoSelection || !mIconView->selectedItems().isEmpty());
}

void SelectFriendFormImpl::showEvent(QShowEvent* event)
{
    // The caller fills the view after construction.
    updateOkButton();
    SelectFriendForm::showEvent(event);
}

void SelectFriendFormImpl::mOkPushButton_clicked()
{
    accept();
}

void SelectFriendFormImpl::mCancelPushButton_clicked()
{
    reject();
}

// Appends to the list without clearing it, so ids the caller already has there stay. Items of
// another class are skipped, because the id belongs to QBuddyIconViewItem.
void SelectFriendFormImpl::selectedFriends(QStringList& ids) const
{
    QList<QListWidgetItem*> picked;
    collectSelectedIconViewItems(mIconView->item(0), picked);
    for (QListWidgetItem* item : picked)
        if (auto* buddy = dynamic_cast<QBuddyIconViewItem*>(item))
            ids.append(buddy->id());
}

// Paints the two upper corners at their own size, then stretches the side pictures below them and
// the top picture between them. Each picture is optional; without mAppResources nothing is drawn.
void SelectFriendFormImpl::onPanelPaint(QPainter* painter, const QRect& rect)
{
    // A missing resource manager, a null result and an empty picture all count as absent. The
    // lookup happens on each paint, so a manager that was passed in has to live as long as the
    // dialog can paint.
    const auto pix = [this](const char* id) -> QPixmap* {
        QPixmap* p = mAppResources ? mAppResources->pixmap(QString::fromLatin1(id)) : nullptr;
        return p && !p->isNull() ? p : nullptr;
    };
    QPixmap* leftTop = pix("frame_lefttop");
    QPixmap* rightTop = pix("frame_righttop");
    QPixmap* left = pix("list_left");
    QPixmap* top = pix("frame_top");
    QPixmap* right = pix("list_right");
    // An absent corner counts as 0 wide and 0 high, so the neighbouring edges extend into its
    // place.
    const int leftTopW = leftTop ? leftTop->width() : 0, leftTopH = leftTop ? leftTop->height() : 0;
    const int rightTopW = rightTop ? rightTop->width() : 0, rightTopH = rightTop ? rightTop->height() : 0;
    if (leftTop)
        painter->drawPixmap(rect.topLeft(), *leftTop);
    // QRect::right() is left + width - 1, hence the + 1. In a rectangle starting at 0 and 479
    // wide, a corner 12 wide goes to x = 478 - 12 + 1 = 467 and covers 467 to 478.
    if (rightTop)
        painter->drawPixmap(rect.right() - rightTopW + 1, rect.top(), *rightTop);
    if (left)
        painter->drawPixmap(QRect(rect.left(), rect.top() + leftTopH, left->width(), rect.height() - leftTopH), *left);
    // With corners 10 and 12 wide in a width of 479, the strip starts at 10 and is 479 - 10 - 12 =
    // 457 wide. It ends at 466, right before the right corner.
    if (top)
        painter->drawPixmap(QRect(rect.left() + leftTopW, rect.top(), rect.width() - leftTopW - rightTopW, top->height()),
                            *top);
    if (right)
        painter->drawPixmap(QRect(rect.right() - right->width() + 1, rect.top() + rightTopH, right->width(),
                                  rect.height() - rightTopH),
                            *right);
}
