/*
 * Runs the instant-message window for one contact: it builds the menu, tool bar, conversation view
 * and input pane, and turns clicks, typing and incoming messages into calls on the host and its
 * core. Outgoing text passes through im::messageBodyHtml to the core and the view; incoming HTML
 * is reduced by im::sanitizeMessageHtml before it is shown; both reach mHistory as plain text. The
 * buddy record and its action set, fetched afresh by contact id, decide which buttons work. One
 * info line above the conversation serves both presence and history errors. The panes must be
 * built before languageChange, loadInputFont or updatePresence run, because these use the widgets
 * directly.
 */
#include "velmar/Vemvox-QT/im/QIMForm.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/browser/HtmlElements.h"
#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/im/Emoticons.h"
#include "velmar/Vemvox-QT/im/IMForms.h"
#include "velmar/Vemvox-QT/im/IMHost.h"
#include "velmar/Vemvox-QT/im/MessageHtml.h"
#include "velmar/Vemvox-QT/im/QIMLogForm.h"
#include "velmar/Vemvox-QT/prefs/IUserPreferences.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"
#include "velmar/Vemvox-QT/shell/TextUtils.h"
#include "velmar/Vemvox-QT/shell/WidgetUtils.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/QVemvoxStyle.h"
#include "velmar/Vemvox-QT/widgets/QIMTextEdit.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QImageMenuBar.h"
#include "velmar/Vemvox-QT/widgets/QImagePanel.h"
#include "velmar/Vemvox-QT/widgets/QInfoPanel.h"
#include "velmar/Vemvox-QT/widgets/QStatusBarEx.h"
#include "velmar/Vemvox-QT/widgets/QTitlePanel.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/AccountIds.h"

#include <QApplication>
#include <QColorDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QTextBrowser>
#include <QTextBlock>
#include <QTimer>

#define VX_SUBSYSTEM ::vx::Log::GUI

using Velmar::VelmarDoc;

namespace {

// Fills the widget through its palette's Window role, which a child widget paints by itself only
// with autoFillBackground on. An invalid colour leaves the widget as it was, so callers may pass
// QColor() when there is no skin.
void paintBackground(QWidget* widget, const QColor& colour)
{
    if (!widget || !colour.isValid())
        return;
    widget->setAutoFillBackground(true);
    QPalette p = widget->palette();
    p.setColor(QPalette::Window, colour);
    widget->setPalette(p);
}

// An empty set, such as one for a contact with nothing to offer, permits nothing.
bool has(const VelmarDoc::ConsoleActions& actions, VelmarDoc::ConsoleAction action)
{
    return actions.count(action) != 0;
}

// The bytes are read as UTF-8, and the explicit length keeps text behind an embedded null
// character.
QString fromStd(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The account id of a contact, for names when the core has no record.
QString accountIdOf(const std::string& contactId)
{
    const std::string account = Velmar::aorToAccountId(contactId);
    // An id that yields no account part is used whole, so the name is not blank just because the
    // conversion gave nothing.
    return fromStd(account.empty() ? contactId : account);
}

} // namespace

// The initialiser for mHistory calls historyFilePath(), which reads mHost and mContactId. Members
// are initialised in the order the class declares them, not in the order of this list, so those
// two must stay declared ahead of mHistory.
QIMForm::QIMForm(const std::string& contactId, QResourceManager* appResources, QResourceManager* skin,
                 QWidget* parent, const char* name)
    : QSkinFormV2(parent, name, Qt::Window), mContactId(contactId), mHost(imHost()), mAppRes(appResources),
      mSkin(skin), mHistory(historyFilePath())
{
    imregistry::add(this);
    // Closing the window deletes the form, so a pointer to it must not be kept beyond that.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(340, 320);
    if (!qApp->windowIcon().isNull())
        setWindowIcon(qApp->windowIcon());
    IIMHost* host = mHost;

    mStatusBarEx = new QStatusBarEx(contentPane(), "QIMForm::mStatusBarEx");
    mSplitterMain = new QSplitter(Qt::Vertical, contentPane());
    mSplitterMain->setObjectName(QStringLiteral("mSplitterMain"));
    mSplitterMain->setHandleWidth(5);
    mSplitterMain->setChildrenCollapsible(false);
    // The style is the splitter's (a widget does not own the style it is given).
    QStyle* style = createVemvoxStyle();
    style->setParent(mSplitterMain);
    mSplitterMain->setStyle(style);
    mTopPanel = new QPanel(mSplitterMain, "QIMForm::mTopPanel");
    mTopPanel->setMinimumHeight(100);
    mBottomPanel = new QPanel(mSplitterMain, "QIMForm::mBottomPanel");
    mBottomPanel->setMinimumHeight(100);
    mSplitterMain->addWidget(mTopPanel);
    mSplitterMain->addWidget(mBottomPanel);
    // The input keeps its height when the window is resized.
    mSplitterMain->setStretchFactor(0, 1);
    mSplitterMain->setStretchFactor(1, 0);
    setSkin(skin, host ? host->mainWindow() : nullptr);

    // A history window of the contact already open is this window's.
    if (QIMLogForm* log = findIMLogForm(mContactId))
    {
        mLogForm = log;
        // When the history window goes, onCloseIMLogForm resets mLogForm, and the next click on
        // History opens a new one.
        connect(log, &QObject::destroyed, this, &QIMForm::onCloseIMLogForm);
    }

    buildMenuBar();
    buildToolBar();
    buildConversationPane();
    buildInputPane();
    if (QPixmap* bg = pixmap("IMbottom_center"))
    {
        mStatusBarEx->setBackgroundImages(pixmap("IMbottom_left"), pixmap("IMbottom_right"), bg);
        mStatusBarEx->setFixedHeight(bg->height());
    }
    if (QPixmap* grip = pixmap("sizeGrip"))
        mStatusBarEx->setSizeGripPixmap(*grip);
    contentPane()->addWidget(mToolButtonPanel, PanelLayoutHint(PanelLayoutHint::Top));
    contentPane()->addWidget(mStatusBarEx, PanelLayoutHint(PanelLayoutHint::Bottom));
    contentPane()->addWidget(mSplitterMain, PanelLayoutHint(PanelLayoutHint::Fill));
    // Starting heights of the conversation and the input. QSplitter treats them as weights when
    // the real height is not 300, so at 600 they come to about 380 and 220, subject to the minimum
    // heights and the handle.
    mSplitterMain->setSizes({190, 110});

    validateAnswerHangUpButton();
    // Needs widgets from all four build methods, as it sets their texts. It also runs
    // updatePresence, which fills in the title, name and info line for the first time.
    languageChange();
    loadInputFont();
    setChildrenFontPixelSize(mToolButtonPanel, 12);
    setChildrenFontPixelSize(mGuestViewTitlePanel->headerPanel(), 12);
    // Giving the form the focus puts the cursor in the message input.
    setFocusProxy(mMessageTextEdit);
    positionIMForm(this);
    // The host hears of the form only here, when its widgets, texts and input font are in place
    // and it can be called back.
    if (host)
        host->imFormCreated(this);
    setAcceptDrops(true);
}

QIMForm::~QIMForm()
{
    imregistry::remove(this);
    // Records a failed write kept waiting get one more chance.
    if (mHistory.unwritten() > 0)
    {
        QString error;
        // The window is already going, so a failure at this point is reported only in the log.
        if (!mHistory.flush(&error))
            WarningLog(<< "Message history: " << mHistory.unwritten() << " messages with " << mContactId
                       << " could not be saved: " << error.toStdString());
    }
    // The history window is left open and may outlive this form; a later form for the same contact
    // finds it again through findIMLogForm. Cutting the connection keeps its destroyed signal from
    // reaching a form that is being taken apart.
    if (mLogForm)
        disconnect(mLogForm, nullptr, this, nullptr);
}

// Null when there are no application resources. Callers test the result before they dereference
// it, and the form does not delete it.
QPixmap* QIMForm::pixmap(const char* id) const
{
    return mAppRes ? mAppRes->pixmap(QLatin1String(id)) : nullptr;
}

// Builds the buttons of both bars alike. Without a matching image strip the button still exists
// and works, only without its picture. Qt::TabFocus means that a mouse click does not take the
// keyboard focus away from the message input.
QImageButtonV3* QIMForm::imageButton(QWidget* parent, const char* name, const char* image, bool toggle)
{
    auto* button = new QImageButtonV3(parent, name);
    button->setObjectName(QString::fromLatin1(name));
    button->setCheckable(toggle);
    if (mAppRes)
        if (QResourcePixmap* strip = mAppRes->buttonImage(QLatin1String(image)))
            button->setImageStrip(strip);
    button->setAutoSize(true);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// Fetches the strips again under the ids the build methods used, so an id changed there has to be
// changed in this table as well. A strip that cannot be found leaves the button with its present
// image.
void QIMForm::reloadButtonImages()
{
    const std::pair<QImageButtonV3*, const char*> buttons[] = {
        {mCallButton, "btn_Call2"},         {mHangUpButton, "btn_Hangup2"},          {mSendFileButton, "btn_ShareFile"},
        {mHistoryButton, "btn_History"},    {mFontButton, "btn_IM-FontChange"},      {mEmoticonButton, "btn_IM-Emoticons"},
        {mTimestampButton, "btn_IM-Timestamp"}, {mSendButton, "btn_IM-Send"}};
    for (const auto& [button, image] : buttons)
        if (button && mAppRes)
            if (QResourcePixmap* strip = mAppRes->buttonImage(QLatin1String(image)))
                button->setImageStrip(strip);
}

// ---- building ----------------------------------------------------------------------------

void QIMForm::buildMenuBar()
{
    // The menu and its item are created without text; languageChange names them, so a change of
    // language needs no rebuilding. The Connect and Help menus come from the host, and one that it
    // does not supply simply gets no entry in the bar.
    mMenuBar = new QImageMenuBar(contentPane(), "QIMForm::mMenuBar");
    mMenuBar->setSkin(mSkin);
    mViewMenu = ::createPopupMenu(this, QStringLiteral("QIMForm::mViewMenu"));
    QPalette p = mViewMenu->palette();
    if (mSkin && mSkin->backgroundColor().isValid())
        p.setColor(QPalette::Window, mSkin->backgroundColor());
    setHighlightColors(p, QColor(176, 188, 202), QColor(41, 59, 89));
    mViewMenu->setPalette(p);
    mTimestampItem = mViewMenu->addAction(QString(), this, &QIMForm::do_View_Timestamp);
    mTimestampItem->setCheckable(true);
    mTimestampItem->setData(264);
    mViewBarItem = mMenuBar->addMenu(mViewMenu);
    mViewBarItem->setData(263);
    if (IIMHost* host = mHost)
    {
        if (QMenu* connect = host->connectMenu())
        {
            mConnectBarItem = mMenuBar->addMenu(connect);
        }
        if (QMenu* help = host->helpMenu())
            mHelpBarItem = mMenuBar->addMenu(help);
    }
    connect(mMenuBar, &QImageMenuBar::onFontChange, this, &QIMForm::onMenuBarFontChange);
}

void QIMForm::buildToolBar()
{
    mToolButtonPanel = new QPanel(contentPane(), "QIMForm::mToolButtonPanel");
    mToolButtonPanel->setFixedHeight(29);
    auto* bar = new QImagePanel(mToolButtonPanel, "QIMForm::mToolButtonBar");
    if (QPixmap* bg = pixmap("im_button_bar_bg"))
        bar->setBackgroundImages(bg, bg, bg);
    mToolButtonPanel->addWidget(bar, PanelLayoutHint(PanelLayoutHint::Fill));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 1, 4, 2);
    row->setSpacing(3);
    mCallButton = imageButton(bar, "QIMForm::mCallButton", "btn_Call2");
    mHoldButton = imageButton(bar, "QIMForm::mHoldButton", "btn_Hold2");
    mResumeButton = imageButton(bar, "QIMForm::mResumeButton", "btn_Resume2");
    mHangUpButton = imageButton(bar, "QIMForm::mHangUpButton", "btn_Hangup2");
    mDesktopSharingButton = imageButton(bar, "QIMForm::mDesktopSharingButton", "btn_DesktopShare");
    mSendFileButton = imageButton(bar, "QIMForm::mSendFileButton", "btn_ShareFile");
    mHistoryButton = imageButton(bar, "QIMForm::mHistoryButton", "btn_History");
    // Call, Hold and Resume share one place.
    row->addWidget(mCallButton);
    row->addWidget(mHoldButton);
    row->addWidget(mResumeButton);
    row->addWidget(mHangUpButton);
    row->addSpacing(8);
    row->addWidget(mDesktopSharingButton);
    row->addWidget(mSendFileButton);
    row->addStretch(1);
    row->addWidget(mHistoryButton);
    mHoldButton->hide();
    mResumeButton->hide();

    mDesktopSharingPopupMenu = ::createPopupMenu(this, QStringLiteral("QIMForm::mDesktopSharingPopupMenu"));
    paintBackground(mDesktopSharingPopupMenu, mSkin ? mSkin->backgroundColor() : QColor());
    mShowDesktopItem = mDesktopSharingPopupMenu->addAction(QString(), this, &QIMForm::onInviteToShow);
    mShowDesktopItem->setData(281);
    mViewDesktopItem = mDesktopSharingPopupMenu->addAction(QString(), this, &QIMForm::onInviteToView);
    mViewDesktopItem->setData(282);
    if (QPixmap* icon = pixmap("icon_DesktopShow"))
        mShowDesktopItem->setIcon(QIcon(*icon));
    if (QPixmap* icon = pixmap("icon_DesktopView"))
        mViewDesktopItem->setIcon(QIcon(*icon));
    mDesktopSharingButton->setPopupMenu(mDesktopSharingPopupMenu);

    // Qt runs connections in the order they were made: onAnswerButtonClicked first disables the
    // button and acts on the call, then callBtnClicked follows. Hold and Resume are wired in the
    // same order.
    connect(mCallButton, &QAbstractButton::clicked, this, &QIMForm::onAnswerButtonClicked);
    connect(mCallButton, &QAbstractButton::clicked, this, &QIMForm::callBtnClicked);
    connect(mHoldButton, &QAbstractButton::clicked, this, &QIMForm::onHoldButtonClicked);
    connect(mHoldButton, &QAbstractButton::clicked, this, &QIMForm::holdBtnClicked);
    connect(mResumeButton, &QAbstractButton::clicked, this, &QIMForm::onResumeButtonClicked);
    connect(mResumeButton, &QAbstractButton::clicked, this, &QIMForm::resumeBtnClicked);
    connect(mHangUpButton, &QAbstractButton::clicked, this, &QIMForm::onHangUpButtonClicked);
    connect(mSendFileButton, &QAbstractButton::clicked, this, &QIMForm::onSendFileButtonClicked);
    connect(mHistoryButton, &QAbstractButton::clicked, this, &QIMForm::onHistoryButtonClicked);
}

// The conversation view is not put into a layout: layoutInfoLine places it by hand, because the
// info line takes room from its top whenever there is something to say. The event filter and the
// connection to the info panel's resize exist to run that method again.
void QIMForm::buildConversationPane()
{
    mGuestViewTitlePanel = new QTitlePanel(pixmap("IM_Status_FrameLeft"), pixmap("IM_Status_FrameRight"),
                                           pixmap("IM_Status_FrameCenter"), mTopPanel,
                                           "QIMForm::mGuestViewTitlePanel");
    mTopPanel->addWidget(mGuestViewTitlePanel, PanelLayoutHint(PanelLayoutHint::Fill));
    // The frame of the conversation: left, right and bottom edges.
    mTopPanel->mCustomPaint = true;
    connect(mTopPanel, &QPanel::onPaint, this, [this](QPainter* painter, const QRect& r) {
        QPixmap* left = pixmap("IM_Panel_Left");
        QPixmap* right = pixmap("IM_Panel_Right");
        QPixmap* bottom = pixmap("IM_Panel_Bottom");
        if (left)
            painter->drawTiledPixmap(QRect(r.left(), r.top(), left->width(), r.height()), *left);
        // QRect::right() is the last pixel inside the rectangle, hence the + 1. For a panel from 0
        // to 299 and an edge 4 wide, the strip starts at 299 - 4 + 1 = 296 and covers 296 to 299.
        // The bottom edge is worked out the same way.
        if (right)
            painter->drawTiledPixmap(QRect(r.right() - right->width() + 1, r.top(), right->width(), r.height()), *right);
        if (bottom)
            painter->drawTiledPixmap(QRect(r.left(), r.bottom() - bottom->height() + 1, r.width(), bottom->height()),
                                     *bottom);
    });

    // The name bar: "To:", the presence icon, the name and status.
    QImagePanel* header = mGuestViewTitlePanel->headerPanel();
    auto* nameRow = new QHBoxLayout(header);
    // Keeps the row 4 pixels clear of the frame's left image: an image 10 wide gives a margin of
    // 14, and no image gives 6.
    nameRow->setContentsMargins(pixmap("IM_Status_FrameLeft") ? pixmap("IM_Status_FrameLeft")->width() + 4 : 6, 0, 6, 0);
    nameRow->setSpacing(4);
    mToLabel = new QLabel(header);
    mToLabel->setObjectName(QStringLiteral("QIMForm::mToLabel"));
    QFont bold = mToLabel->font();
    bold.setBold(true);
    mToLabel->setFont(bold);
    mBuddyStatusPixLabel = new QLabel(header);
    mBuddyStatusPixLabel->setObjectName(QStringLiteral("QIMForm::mBuddyStatusPixLabel"));
    if (QPixmap* icon = pixmap("icon_status_available_16x16"))
        mBuddyStatusPixLabel->setPixmap(*icon);
    // The name and status, cut with "..." when the bar is too narrow.
    mNameLabel = new QLabel(header);
    mNameLabel->setObjectName(QStringLiteral("QIMForm::mNameLabel"));
    mNameLabel->setFont(bold);
    // Display names come from outside the form, so any markup in one is shown as characters
    // instead of being interpreted.
    mNameLabel->setTextFormat(Qt::PlainText);
    mNameLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // With the Ignored policy the length of the name does not count towards the width of the bar.
    // Otherwise a long name would push the window wider instead of being cut.
    mNameLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // A resize of the label reaches eventFilter, which cuts the name again for the new width.
    mNameLabel->installEventFilter(this);
    nameRow->addWidget(mToLabel);
    nameRow->addWidget(mBuddyStatusPixLabel);
    nameRow->addWidget(mNameLabel, 1);

    QPanel* body = mGuestViewTitlePanel->contentPanel();
    body->setMargins(2, 0, 2, 1);
    mInfoPanel = new QInfoPanel(body, "QIMForm::mInfoPanel");
    mInfoPanel->setCaption(QStringLiteral("mInfoPanel"));
    paintBackground(mInfoPanel, QColor(255, 255, 232));
    {
        QPalette p = mInfoPanel->palette();
        p.setColor(QPalette::WindowText, QColor(255, 153, 0));
        mInfoPanel->setPalette(p);
    }
    if (QPixmap* icon = pixmap("icon_info_16x16"))
        mInfoPanel->setIcon(*icon);
    mInfoPanel->hide();

    mConversation = new QWebBrowser(true, QString(), body, this, "QIMForm::mConversationView");
    QFont viewFont = mConversation->font();
    viewFont.setPixelSize(17);
    mConversation->setFont(viewFont);
    // The view does not follow links by itself; a click arrives at onConversationLinkClicked,
    // which checks the address and asks the user.
    mConversation->setOpenLinks(false);
    registerEmoticonImages(mConversation);
    // The Tab key passes over the conversation, while a click still gives it the focus for
    // selecting text.
    mConversation->htmlView()->setFocusPolicy(Qt::ClickFocus);
    connect(mConversation, &QWebBrowser::signalLinkClicked, this, &QIMForm::onConversationLinkClicked);
    connect(mConversation, &QWebBrowser::signalOnSetFocus, this, [this](int, int, int) {
        // Typing while reading goes into the input.
        const QString typed = mConversation->forwardedText();
        mMessageTextEdit->setFocus();
        // Only text that starts with a printable character is passed on, so a control character
        // such as Backspace moves the focus but inserts nothing.
        if (!typed.isEmpty() && typed.at(0).isPrint())
            mMessageTextEdit->insertPlainText(typed);
    });
    connect(mConversation, &QWebBrowser::signalFilesDropped, this, &QIMForm::sendFiles);
    body->installEventFilter(this);
    // A caption that takes more or less height moves the top of the conversation. layoutInfoLine
    // moves the panel but does not resize it, so this does not call itself in a circle.
    connect(mInfoPanel, &QInfoPanel::onResize, this, [this](QResizeEvent*) { layoutInfoLine(); });
    // Opens the document and leaves its body element open, because message headers and bodies are
    // appended to it for as long as the window lives.
    mConversation->appendHtml(QStringLiteral("<html>\n<head>\n"));
    mConversation->appendHtml(QStringLiteral("<meta content='text/html; charset=utf-8' http-equiv=Content-Type>\n"));
    mConversation->appendHtml(QStringLiteral("<body style='margin-top:0; margin-bottom:0', scroll=\"auto\">\n\n"));
    layoutInfoLine();
}

void QIMForm::buildInputPane()
{
    mTextInputTitlePanel = new QTitlePanel(pixmap("IMbar2_left"), pixmap("IMbar2_right"), pixmap("IMbar2_center"),
                                           mBottomPanel, "QIMForm::mTextInputTitlePanel");
    mBottomPanel->addWidget(mTextInputTitlePanel, PanelLayoutHint(PanelLayoutHint::Fill));
    QImagePanel* header = mTextInputTitlePanel->headerPanel();
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(6, 2, 6, 2);
    row->setSpacing(2);
    mFontButton = imageButton(header, "QIMForm::mFontButton", "btn_IM-FontChange");
    mEmoticonButton = imageButton(header, "QIMForm::mEmoticonButton", "btn_IM-Emoticons");
    mTimestampButton = imageButton(header, "QIMForm::mTimestampButton", "btn_IM-Timestamp", true);
    row->addWidget(mFontButton);
    row->addWidget(mEmoticonButton);
    row->addWidget(mTimestampButton);
    row->addStretch(1);
    connect(mFontButton, &QAbstractButton::clicked, this, &QIMForm::onChangeFontButtonClicked);
    connect(mEmoticonButton, &QAbstractButton::clicked, this, &QIMForm::onEmoticonButtonClicked);
    // Uses toggled and not clicked, because do_View_Timestamp changes the button with toggle(),
    // which emits no clicked signal.
    connect(mTimestampButton, &QAbstractButton::toggled, this, &QIMForm::onTimestampToggled);

    QPanel* body = mTextInputTitlePanel->contentPanel();
    mSendBtnPanel = new QPanel(body, "QIMForm::mSendBtnPanel");
    mSendBtnPanel->resize(58, 54);
    paintBackground(mSendBtnPanel, Qt::white);
    body->addWidget(mSendBtnPanel, PanelLayoutHint(PanelLayoutHint::Right));
    mSendButton = imageButton(mSendBtnPanel, "QIMForm::mSendButton", "btn_IM-Send");
    mSendButton->move(4, 5);
    // There is no text yet. validateSendButton and onMessageTextEditChanged enable the button once
    // there is something to send and the contact can take it.
    mSendButton->setEnabled(false);
    mSendBtnPanel->addWidget(mSendButton, PanelLayoutHint(false, true, true, false));
    mMessageTextEdit = new QIMTextEdit(body, "QIMForm::mMessageTextEdit");
    mMessageTextEdit->setFrameShape(QFrame::NoFrame);
    mMessageTextEdit->setLineWrapMode(QTextEdit::WidgetWidth);
    // A long word without spaces, such as a web address, is broken at the edge instead of running
    // out of view.
    mMessageTextEdit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Keeps a typed asterisk at the start of a line from turning into a bullet list.
    mMessageTextEdit->setAutoFormatting(QTextEdit::AutoNone);
    body->addWidget(mMessageTextEdit, PanelLayoutHint(PanelLayoutHint::Fill));
    // Return and the Send button lead to the same slot. Return can therefore arrive while the
    // button is disabled, and the slot has to make its own checks.
    connect(mMessageTextEdit, &QIMTextEdit::returnPressed, this, &QIMForm::onSendButtonClicked);
    connect(mMessageTextEdit, &QTextEdit::textChanged, this, &QIMForm::onMessageTextEditChanged);
    connect(mSendButton, &QAbstractButton::clicked, this, &QIMForm::onSendButtonClicked);
}

// ---- texts -------------------------------------------------------------------------------

void QIMForm::languageChange()
{
    // These texts are set here and not where the widgets are built, so a new language is applied
    // by running this method again. It may run only after all the build methods.
    mToLabel->setText(tr("To:"));
    mTimestampItem->setText(tr("Timestamp"));
    mViewMenu->setTitle(tr("&View"));
    mShowDesktopItem->setText(tr("Show my &Desktop"));
    mViewDesktopItem->setText(tr("&View Contact's desktop"));
    mHistoryButton->setToolTip(tr("History"));
    mSendFileButton->setToolTip(tr("Send a File"));
    mFontButton->setToolTip(tr("Change font"));
    mEmoticonButton->setToolTip(tr("Select an emoticon"));
    mTimestampButton->setToolTip(tr("Display or hide the timestamp"));
    mSendButton->setToolTip(tr("Click here to send the message"));
    mMessageTextEdit->setAccessibleName(tr("Message"));
    mConversation->setAccessibleName(tr("Conversation"));
    reloadButtonImages();
    if (IIMHost* host = mHost)
    {
        QFont menuFont = mMenuBar->font();
        // QFont takes only point sizes above zero; for any other value the menu bar keeps the size
        // it has.
        if (host->interfacePointSize() > 0)
            menuFont.setPointSize(host->interfacePointSize());
        mMenuBar->setFont(menuFont);
    }
    // The title, the info line and the tool tips of the call buttons hold translated words too,
    // but depend on the contact's state, so the methods that choose them are run again.
    updatePresence();
    validateAnswerHangUpButton();
    mHoldButton->setToolTip(tr("Hold"));
    mResumeButton->setToolTip(tr("Resume"));
    mDesktopSharingButton->setToolTip(tr("Desktop sharing. Click for options."));
}

// ---- presence ----------------------------------------------------------------------------

void QIMForm::updatePresence(const Velmar::BuddyInfo* given)
{
    // Holds a record looked up here until the method ends. A record passed in by the caller is
    // only read and stays the caller's; without one, the current record is fetched by contact id.
    std::unique_ptr<Velmar::BuddyInfo> owned;
    const Velmar::BuddyInfo* buddy = given;
    if (!buddy)
    {
        owned = imBuddy(mHost, mContactId);
        buddy = owned.get();
    }
    if (buddy)
    {
        const VelmarDoc::ConsoleActions actions = imBuddyActions(mHost, mContactId);
        mSendFileButton->setEnabled(has(actions, VelmarDoc::SendFile));
        mDesktopSharingButton->setEnabled(has(actions, VelmarDoc::InviteDesktopSharing));
        const QString name = fromStd(buddy->displayName());
        const char* icon = nullptr;
        bool setLine = true;
        QString line;
        // A call outranks the presence status: a contact who is both busy (status 2) and on the
        // phone gets the phone icon and the phone line.
        if (buddy->callStatus() == 1)
        {
            icon = "icon_status_onPhone_16x16";
            line = tr("%1 is on the phone, and may not reply.").arg(name);
        }
        else
        {
            switch (buddy->status())
            {
            case 0:
            case 5:
                icon = buddy->callForwarding() ? "icon_status_forwarded_16x16" : "icon_status_offline_16x16";
                mSendButton->setEnabled(false);
                line = tr("%1 is offline, so your message cannot be delivered at this time.").arg(name);
                break;
            // The line stays empty while setLine stays true, so becoming available removes the
            // line an earlier status left behind.
            case 1:
                icon = "icon_status_available_16x16";
                break;
            case 2:
                icon = "icon_status_busy_16x16";
                line = tr("%1 is Working now, and may not reply.").arg(name);
                break;
            case 3:
                icon = "icon_status_idle_16x16";
                line = tr("%1 is Away from Desk now, and may not reply.").arg(name);
                break;
            case 4:
                icon = "icon_status_busy_16x16";
                line = tr("%1 asks for Do Not Disturb, and may not reply.").arg(name);
                break;
            // An unknown status leaves both the icon and the info line as they were.
            default:
                setLine = false;
                break;
            }
        }
        if (icon)
            if (QPixmap* p = pixmap(icon))
                mBuddyStatusPixLabel->setPixmap(*p);
        if (setLine)
            setInfoText(line);
    }
    // Runs with a null buddy too, and then shows the account id in place of a display name.
    refreshTitleAndName(buddy);
    // Has the last word on the Send button and the input, whatever the switch above did. With no
    // buddy record it turns both off.
    validateSendButton();
}

// Stores the full name in mName and leaves the cutting to showName. A contact named Desk in a call
// becomes "Desk (In Call)", with the status word translated if there is a host. Without a record
// there is no status to show, so the icon is hidden and the account id stands alone.
void QIMForm::refreshTitleAndName(const Velmar::BuddyInfo* buddy)
{
    if (buddy)
    {
        const QString name = fromStd(buddy->displayName());
        setWindowTitle(tr("%1 - Instant Message").arg(name));
        mBuddyStatusPixLabel->show();
        const QString status = buddy->callStatus() == 1 ? QStringLiteral("In Call") : fromStd(buddy->statusText());
        IIMHost* host = mHost;
        mName = name + QStringLiteral(" (") + (host ? host->translateStatus(status) : status) + QLatin1Char(')');
    }
    else
    {
        setWindowTitle(tr("%1 - Instant Message").arg(accountIdOf(mContactId)));
        mBuddyStatusPixLabel->hide();
        mName = accountIdOf(mContactId);
    }
    showName();
    mGuestViewTitlePanel->headerPanel()->update();
}

// Cuts from the full mName each time and not from the text in the label, so the missing part comes
// back when the bar gets wider. The tool tip carries the whole name.
void QIMForm::showName()
{
    const QFontMetrics metrics(mNameLabel->font());
    mNameLabel->setText(metrics.elidedText(mName, Qt::ElideRight, std::max(0, mNameLabel->width())));
    mNameLabel->setToolTip(mName);
}

// isVisible() is false for the panel while the window itself is hidden, so a non-empty mInfo is
// enough to return the text.
QString QIMForm::infoText() const
{
    return mInfoPanel->isVisible() || !mInfo.isEmpty() ? mInfo : QString();
}

// An empty text hides the line and gives its room back to the conversation. adjustSize has to come
// before layoutInfoLine, which reads the panel's height.
void QIMForm::setInfoText(const QString& text)
{
    mInfo = text;
    mInfoPanel->setCaption(text);
    mInfoPanel->setVisible(!text.isEmpty());
    mInfoPanel->adjustSize();
    layoutInfoLine();
}

void QIMForm::layoutInfoLine()
{
    QPanel* body = mGuestViewTitlePanel->contentPanel();
    const QRect r = body->clientRect().isValid() ? body->clientRect() : body->rect();
    int top = r.top();
    // Tests the text and not the panel's visibility, so the division is also right before the
    // window is first shown.
    if (!mInfo.isEmpty())
    {
        mInfoPanel->move(r.left(), r.top() + 2);
        mInfoPanel->raise();
        top = mInfoPanel->geometry().bottom() + 3;
    }
    // In a body too low for the line the height becomes zero instead of negative.
    mConversation->setGeometryKeepBottom(r.left(), top, r.width(), std::max(0, r.bottom() + 1 - top), true);
}

// Only observes: the event goes on to the base class, whose answer is returned.
bool QIMForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mNameLabel && event->type() == QEvent::Resize)
        showName();
    // A filter sees the event before the panel itself does, so the layout waits for the next turn
    // of the event loop, when the panel has handled its new size. With this as context, the call
    // is dropped if the form is deleted first.
    if (mGuestViewTitlePanel && watched == mGuestViewTitlePanel->contentPanel() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        QTimer::singleShot(0, this, [this] { layoutInfoLine(); });
    return QSkinFormV2::eventFilter(watched, event);
}

// A contact without a record, or one in a call, counts as reachable without a look at the action
// set; otherwise IMBuddy must be in it. This is looser than validateSendButton, which demands a
// record, so callers also test whether the input is enabled.
bool QIMForm::canReceiveMessages() const
{
    std::unique_ptr<Velmar::BuddyInfo> buddy = imBuddy(mHost, mContactId);
    if (!buddy || buddy->callStatus() == 1)
        return true;
    return has(imBuddyActions(mHost, mContactId), VelmarDoc::IMBuddy);
}

// Typing is possible only with a buddy record, the IMBuddy action, a host and an own presence
// other than 5. The Send button needs text in the input as well.
void QIMForm::validateSendButton()
{
    std::unique_ptr<Velmar::BuddyInfo> buddy = imBuddy(mHost, mContactId);
    IIMHost* host = mHost;
    const bool enabled =
        buddy && has(imBuddyActions(mHost, mContactId), VelmarDoc::IMBuddy) && host && host->ownPresence() != 5;
    mMessageTextEdit->setEnabled(enabled);
    mSendButton->setEnabled(enabled && !mMessageTextEdit->plainMessage().isEmpty());
    const QColor colour = systemColor(enabled ? ColorWindow : ColorGrayText);
    // A text edit fills its background from the Base role, a plain panel from Window. Setting both
    // gives the input, the button and the panel around it one colour.
    for (QWidget* w : {static_cast<QWidget*>(mMessageTextEdit), static_cast<QWidget*>(mSendButton),
                       static_cast<QWidget*>(mSendBtnPanel)})
    {
        QPalette p = w->palette();
        p.setColor(QPalette::Window, colour);
        p.setColor(QPalette::Base, colour);
        w->setPalette(p);
    }
}

void QIMForm::onMessageTextEditChanged()
{
    const QTextDocument* doc = mMessageTextEdit->document();
    bool hasText = !mMessageTextEdit->toPlainText().isEmpty();
    // QTextBlock::length() counts the end of the block too: an empty line has length 1, and a line
    // with one character or picture has 2.
    for (QTextBlock block = doc->begin(); !hasText && block.isValid(); block = block.next())
        hasText = block.length() > 1;
    mSendButton->setEnabled(hasText && canReceiveMessages() && mMessageTextEdit->isEnabled());
}

// ---- call buttons ----------------------------------------------------------------------

void QIMForm::showCallButton(QImageButtonV3* which)
{
    // The three buttons share one place, so showing one hides the other two. A pointer to some
    // other button would hide all three.
    for (QImageButtonV3* b : {mCallButton, mHoldButton, mResumeButton})
        b->setVisible(b == which);
}

// Sets both call buttons from the action set and undoes the disabling done by the click handlers.
// With AnswerBuddy and RejectBuddy in the set, for example, the first button reads "Answer" and
// the second "Reject". If Call and Answer are both there, Call wins, and Hang Up wins over Reject.
void QIMForm::validateAnswerHangUpButton()
{
    const VelmarDoc::ConsoleActions actions = imBuddyActions(mHost, mContactId);
    if (has(actions, VelmarDoc::CallBuddy))
    {
        mCallButton->setEnabled(true);
        mCallButton->setToolTip(tr("Call"));
    }
    else if (has(actions, VelmarDoc::AnswerBuddy))
    {
        mCallButton->setEnabled(true);
        mCallButton->setToolTip(tr("Answer"));
    }
    else
    {
        mCallButton->setEnabled(false);
        mCallButton->setToolTip(QString());
    }
    showCallButton(mCallButton);
    // The later test wins: Hold replaces Call in the shared place, and Resume replaces Hold if
    // both are possible.
    const bool hold = has(actions, VelmarDoc::HoldBuddy);
    mHoldButton->setEnabled(hold);
    if (hold)
        showCallButton(mHoldButton);
    const bool resume = has(actions, VelmarDoc::ResumeBuddy);
    mResumeButton->setEnabled(resume);
    if (resume)
        showCallButton(mResumeButton);
    if (has(actions, VelmarDoc::HangUpBuddy))
    {
        mHangUpButton->setEnabled(true);
        mHangUpButton->setToolTip(tr("Hang Up"));
    }
    else if (has(actions, VelmarDoc::RejectBuddy))
    {
        mHangUpButton->setEnabled(true);
        mHangUpButton->setToolTip(tr("Reject"));
    }
    else
    {
        mHangUpButton->setEnabled(false);
        mHangUpButton->setToolTip(QString());
    }
}

// The button goes off at once, so a second click cannot start a second call;
// validateAnswerHangUpButton turns it on again. The actions are read afresh, in the same order as
// there, so that Call comes before Answer in both.
void QIMForm::onAnswerButtonClicked()
{
    mCallButton->setEnabled(false);
    const VelmarDoc::ConsoleActions actions = imBuddyActions(mHost, mContactId);
    IIMHost* host = mHost;
    if (!host)
        return;
    if (has(actions, VelmarDoc::CallBuddy))
        host->callBuddy(mContactId);
    else if (has(actions, VelmarDoc::AnswerBuddy) && host->core())
        host->core()->answer(mContactId);
}

// Does not ask for the actions again: validateAnswerHangUpButton enables this button only while
// HoldBuddy is among them. Resume works likewise.
void QIMForm::onHoldButtonClicked()
{
    mHoldButton->setEnabled(false);
    if (IIMHost* host = mHost; host && host->core())
        host->core()->hold(mContactId);
}

void QIMForm::onResumeButtonClicked()
{
    mResumeButton->setEnabled(false);
    if (IIMHost* host = mHost; host && host->core())
        host->core()->resume(mContactId);
}

// If neither Hang Up nor Reject is possible at this moment, the click is repeated after 250 ms.
// animateClick does nothing on a disabled button, so the repeat takes effect only if
// validateAnswerHangUpButton has enabled it meanwhile, and it cannot go round for ever on a dead
// button. The timer is tied to the button and lapses with it.
void QIMForm::onHangUpButtonClicked()
{
    mHangUpButton->setEnabled(false);
    const VelmarDoc::ConsoleActions actions = imBuddyActions(mHost, mContactId);
    IIMHost* host = mHost;
    Velmar::VelmarDoc* core = host ? host->core() : nullptr;
    if (core && has(actions, VelmarDoc::HangUpBuddy))
        core->hangup(mContactId);
    else if (core && has(actions, VelmarDoc::RejectBuddy))
        core->rejectCall(mContactId);
    else
        QTimer::singleShot(250, mHangUpButton, [b = mHangUpButton] { b->animateClick(); });
}

// These three put a button out of use as the form's own click handlers do, but leave the call
// itself alone. The next validateAnswerHangUpButton brings the button back.
void QIMForm::onAssociatedFormCallBtnClicked() { mCallButton->setEnabled(false); }
void QIMForm::onAssociatedFormHoldBtnClicked() { mHoldButton->setEnabled(false); }
void QIMForm::onAssociatedFormResumeBtnClicked() { mResumeButton->setEnabled(false); }

// ---- the conversation --------------------------------------------------------------------

void QIMForm::showHeader(const QString& text, bool failure)
{
    // The counter gives each header its own number within the window. The text is taken as HTML,
    // so names must be escaped by the caller.
    const im::HeaderLook look = failure ? im::failureHeaderLook() : im::messageHeaderLook();
    mConversation->appendHtml(im::headerHtml(mHeaderCounter++, mTimestamp, text, look, QTime::currentTime()));
}

// Shows the HTML as it is given. A body from outside must pass im::sanitizeMessageHtml first; one
// made by im::messageBodyHtml is already escaped.
void QIMForm::showBody(const QString& html)
{
    mConversation->appendHtml(html);
    mConversation->scrollToBottom();
}

// Sends, then shows and records the message. Each early return comes before the input is cleared,
// so text that could not be handed to the core stays there for another try.
void QIMForm::onSendButtonClicked()
{
    if (!canReceiveMessages() || !mMessageTextEdit->isEnabled())
        return;
    const QString text = mMessageTextEdit->plainMessage();
    if (text.isEmpty())
        return;
    IIMHost* host = mHost;
    Velmar::VelmarDoc* core = host ? host->core() : nullptr;
    if (!core)
        return;
    const QString own = host->ownDisplayName();
    std::unique_ptr<Velmar::BuddyInfo> buddy = imBuddy(mHost, mContactId);
    const QString to = buddy ? fromStd(buddy->displayName()) : fromStd(mContactId);
    mSendButton->setEnabled(false);
    // One HTML body serves both the contact and the own view, so both get the same font, colour
    // and links. The history gets the typed text instead.
    const QString body = im::messageBodyHtml(text, mInputFont, mInputColour);
    const QByteArray bytes = body.toUtf8();
    core->sendMessage(mContactId, std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    mMessageTextEdit->clear();
    showHeader(escapeHtmlText(own) + QLatin1Char(' ') + tr("says:"), false);
    showBody(body);
    appendHistoryMessage(own, to, text);
}

// The arriving HTML is used twice: sanitized for the view, and as plain text for the history,
// where "Hi<br>all" becomes two lines. A sender without a record is shown by account id.
void QIMForm::onMessageArrived(const std::string& text, int)
{
    const QString html = fromStd(text);
    std::unique_ptr<Velmar::BuddyInfo> buddy = imBuddy(mHost, mContactId);
    const QString sender = buddy ? fromStd(buddy->displayName()) : accountIdOf(mContactId);
    showHeader(escapeHtmlText(sender) + QLatin1Char(' ') + tr("says:"), false);
    showBody(im::sanitizeMessageHtml(html));
    IIMHost* host = mHost;
    appendHistoryMessage(sender, host ? host->ownDisplayName() : QString(), im::messagePlainText(html));
    if (IUserPreferences* prefs = imPreferences(mHost); prefs && prefs->soundOnMessage() && host)
        host->playSound(223);
}

// The body comes back through a callback and not from the input, so it is sanitized like an
// incoming one. In the history record the failure phrase takes the sender's place and the own name
// the recipient's.
void QIMForm::onMessageFailed(const std::string& text, int)
{
    const QString html = fromStd(text);
    IIMHost* host = mHost;
    showHeader(tr("Message delivery failed:"), true);
    showBody(im::sanitizeMessageHtml(html));
    appendHistoryMessage(tr("Message sent failed"), host ? host->ownDisplayName() : QString(),
                         im::messagePlainText(html));
    if (IUserPreferences* prefs = imPreferences(mHost); prefs && prefs->soundOnMessage() && host)
        host->playSound(222);
}

// Runs during construction, before any widget exists, and may use only mHost and mContactId. An
// empty path means there is no history, and appendHistoryMessage then records nothing.
QString QIMForm::historyFilePath() const
{
    IIMHost* host = mHost;
    const QString folder = host ? host->historyFolder() : QString();
    return folder.isEmpty() ? QString() : im::historyFilePath(folder, mContactId);
}

void QIMForm::appendHistoryMessage(const QString& from, const QString& to, const QString& text)
{
    // The preference is read for each message, so switching the history on or off applies from the
    // next one.
    IUserPreferences* prefs = imPreferences(mHost);
    if (!prefs || !prefs->saveMessageHistory() || mHistory.path().isEmpty())
        return;
    QString error;
    if (mHistory.append({from, to, text, QDateTime::currentDateTime()}, &error))
    {
        // A non-empty mHistoryError means that an earlier write failed and was reported in the
        // info line, so this success has to take the report away.
        if (!mHistoryError.isEmpty())
        {
            // The line goes back to what the presence says.
            mHistoryError.clear();
            // Cleared first because updatePresence writes no line for an unknown status or a
            // missing record, and the old error would otherwise stay.
            setInfoText(QString());
            updatePresence();
        }
        return;
    }
    // Said in the window; the messages stay and are written with the next one.
    mHistoryError = error;
    WarningLog(<< "Message history " << mHistory.path().toStdString() << " not written: " << error.toStdString());
    setInfoText(tr("The message history could not be saved (%1). It will be tried again with the next message.")
                    .arg(error));
}

// The one place where the timestamp choice changes. mTimestamp decides how later headers are made,
// and the loop changes those already in the document. Setting the menu item's check mark does not
// trigger its action, so the change does not come back here.
void QIMForm::onTimestampToggled(bool on)
{
    mTimestampItem->setChecked(on);
    mTimestamp = on;
    const QString no = QStringLiteral("timeStampNo");
    const QString yes = QStringLiteral("timeStampYes");
    // Headers hold one element without and one with the time, told apart by the prefix of their
    // id. With timestamps on, "timeStampNo" ids get "none" and "timeStampYes" ids get "block". The
    // second prefix is tried only if the first call returned false.
    for (const QString& id : mConversation->documentElements())
        if (!mConversation->setDisplayIfIdPrefix(id, no, on ? QStringLiteral("none") : QStringLiteral("block"), false))
            mConversation->setDisplayIfIdPrefix(id, yes, on ? QStringLiteral("block") : QStringLiteral("none"), false);
    mConversation->renderDisplay();
}

void QIMForm::do_View_Timestamp()
{
    // Changes only the button; its toggled signal then brings mTimestamp, the menu item and the
    // view into line.
    mTimestampButton->toggle();
}

void QIMForm::onConversationLinkClicked(const QString& url)
{
    // Addresses in messages come from outside: the user sees where one leads
    // before it opens, and only web and mail addresses open at all.
    if (!isSafeExternalLink(url))
    {
        WarningLog(<< "Conversation: a link that is no web or mail address was not opened");
        QMessageBox::information(this, windowTitle(), tr("This link cannot be opened:\n%1").arg(url));
        return;
    }
    // No is the default button, so pressing Return without reading does not open the address.
    const auto answer = QMessageBox::question(this, windowTitle(), tr("Open this address?\n\n%1").arg(url),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        shellOpen(url, LinkOrigin::Outside);
}

// ---- input, font and emoticons -----------------------------------------------------------

void QIMForm::loadInputFont()
{
    // Starts from Arial, 10 points, and #000080, and lets usable stored values replace them.
    // Without preferences these defaults stand.
    IUserPreferences* prefs = imPreferences(mHost);
    QFont font(QStringLiteral("Arial"));
    font.setPointSize(10);
    QColor colour(QStringLiteral("#000080"));
    if (prefs)
    {
        font.setFamily(QString::fromLocal8Bit(prefs->imFormFontFamily("Arial")));
        const int size = prefs->imFormFontSize(10);
        // Only sizes from 1 to 99 are taken; 0, -1 or 100 give 10.
        font.setPointSize(size > 0 && size < 100 ? size : 10);
        // Style is a sum of bits, 1 for italic and 2 for bold, so 3 is both. Effect uses 1 for
        // strike-out and 2 for underline. saveInputFont writes the same bits, and the two methods
        // must be changed together.
        const int style = prefs->imFormFontStyle(0);
        font.setItalic(style & 1);
        font.setWeight((style & 2) ? QFont::Bold : QFont::Normal);
        const int effect = prefs->imFormFontEffect(0);
        font.setStrikeOut(effect & 1);
        font.setUnderline(effect & 2);
        const QColor stored(QString::fromStdString(prefs->imFormColor("#000080")));
        if (stored.isValid())
            colour = stored;
    }
    mInputFont = font;
    mInputColour = colour;
    mMessageTextEdit->setFont(font);
    mMessageTextEdit->setTextColor(colour);
    // The current character format decides how newly typed text looks, so font and colour are set
    // there as well as on the widget.
    QTextCharFormat format;
    format.setFont(font);
    format.setForeground(colour);
    mMessageTextEdit->setCurrentCharFormat(format);
    QPalette p = mMessageTextEdit->palette();
    p.setColor(QPalette::Text, colour);
    mMessageTextEdit->setPalette(p);
}

// The counterpart of loadInputFont: bold with underline is stored as style 2 and effect 2. A font
// sized in pixels reports a point size of -1, which is read back as 10.
void QIMForm::saveInputFont()
{
    IUserPreferences* prefs = imPreferences(mHost);
    if (!prefs)
        return;
    prefs->setImFormFontFamily(mInputFont.family().toLocal8Bit().toStdString());
    prefs->setImFormFontSize(mInputFont.pointSize());
    prefs->setImFormColor(mInputColour.name().toStdString());
    prefs->setImFormFontStyle((mInputFont.weight() > QFont::Normal ? 2 : 0) + (mInputFont.italic() ? 1 : 0));
    prefs->setImFormFontEffect((mInputFont.strikeOut() ? 1 : 0) + (mInputFont.underline() ? 2 : 0));
}

// Applies a chosen font to the typed text, to what is typed next and to the preferences.
void QIMForm::setInputFont(const QFont& font, const QColor& colour)
{
    QFont chosen = font;
    // The preferences keep one bit for the weight, so it is reduced to two values: DemiBold
    // becomes Normal, and Black becomes Bold.
    chosen.setWeight(font.weight() >= QFont::Bold ? QFont::Bold : QFont::Normal);
    mInputFont = chosen;
    // An invalid colour, as a cancelled colour dialog returns, keeps the present one.
    if (colour.isValid())
        mInputColour = colour;
    mMessageTextEdit->setFont(mInputFont);
    QTextCharFormat format;
    format.setFont(mInputFont);
    format.setForeground(mInputColour);
    // A message goes out in a single font and colour, so text already in the input is changed too.
    // Merging leaves other format properties, such as those of an inserted picture, in place.
    QTextCursor all(mMessageTextEdit->document());
    all.select(QTextCursor::Document);
    all.mergeCharFormat(format);
    mMessageTextEdit->setCurrentCharFormat(format);
    QPalette p = mMessageTextEdit->palette();
    p.setColor(QPalette::Text, mInputColour);
    mMessageTextEdit->setPalette(p);
    saveInputFont();
}

void QIMForm::onChangeFontButtonClicked()
{
    if (mInputFont.family().size() > 32)
        return;
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, mInputFont, this, tr("Change font"));
    if (!ok)
        return;
    // Cancelling this second dialog still applies the font chosen in the first, with the old
    // colour.
    const QColor colour = QColorDialog::getColor(mInputColour, this, tr("Text colour"));
    setInputFont(font, colour);
}

void QIMForm::onEmoticonButtonClicked()
{
    // Made on first use and then kept, so the selection signal is connected only once. As a child
    // of the form it is deleted along with it.
    if (!mEmoticonChooser)
    {
        mEmoticonChooser = new QEmoticonIconChooseForm(this, "mEmoticonIconChooseForm");
        connect(mEmoticonChooser, &QEmoticonIconChooseForm::onIconSelected, this, &QIMForm::onEmotIconSelected);
    }
    mEmoticonChooser->popupBelow(mEmoticonButton);
}

void QIMForm::onEmotIconSelected(const CEmotIconInfo* emoticon)
{
    mMessageTextEdit->insertEmoticon(emoticon);
    // The focus goes back to the input so that typing can go on after the picture.
    mMessageTextEdit->setFocus();
}

void QIMForm::onSetIMTextFocus()
{
    mMessageTextEdit->setFocus();
}

void QIMForm::onMenuBarFontChange()
{
    const QFont font = this->font();
    // Takes only menus whose parent is the form itself; those that belong to other widgets keep
    // their font.
    for (QMenu* menu : findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
    {
        QFont f = menu->font();
        f.setFamily(font.family());
        // A font sized in pixels reports -1 here, and the menu then keeps its own size.
        if (font.pointSize() > 0)
            f.setPointSize(font.pointSize());
        menu->setFont(f);
    }
    // The bar takes over the family only and keeps the size languageChange gave it.
    QFont bar = mMenuBar->font();
    bar.setFamily(font.family());
    mMenuBar->setFont(bar);
}

void QIMForm::updateFont(const QFont& font)
{
    applyToChildPopupMenus(this, font);
    mMenuBar->setFont(font);
}

// ---- other windows -----------------------------------------------------------------------

void QIMForm::onHistoryButtonClicked()
{
    // Keeps to one history window per form: an open one is brought to the front, and destroyed is
    // connected only for one opened here, so it is not connected twice. If none could be opened,
    // the click has no effect.
    if (!mLogForm)
    {
        mLogForm = openIMLogForm(mSkin, mAppRes, mContactId, historyFilePath());
        if (mLogForm)
            connect(mLogForm, &QObject::destroyed, this, &QIMForm::onCloseIMLogForm);
    }
    if (mLogForm)
    {
        mLogForm->show();
        mLogForm->raise();
        mLogForm->activateWindow();
    }
}

// The argument goes unused: when destroyed is emitted, only the QObject part of the window is
// left.
void QIMForm::onCloseIMLogForm(QObject*)
{
    mLogForm = nullptr;
}

void QIMForm::onSendFileButtonClicked()
{
    // Passes an empty path because no file has been picked yet; sendFiles passes real ones.
    if (IIMHost* host = mHost)
        host->sendFile(mContactId, QString());
}

void QIMForm::onInviteToShow()
{
    // The flag gives the direction: true shows the own desktop to the contact, false, as in
    // onInviteToView, asks to see the contact's.
    if (IIMHost* host = mHost)
        host->startDesktopSharing(mContactId, true);
}

void QIMForm::onInviteToView()
{
    if (IIMHost* host = mHost)
        host->startDesktopSharing(mContactId, false);
}

// Takes files dropped on the conversation as well as those from dropEvent. Folders and paths that
// do not exist fail isFile() and are passed over, and the others are still sent.
void QIMForm::sendFiles(const QStringList& paths)
{
    IIMHost* host = mHost;
    if (!host)
        return;
    for (const QString& path : paths)
    {
        const QFileInfo info(path);
        // Empty files are not offered.
        if (info.isFile() && info.size() > 0)
            host->sendFile(mContactId, info.absoluteFilePath());
    }
}

// ---- events ------------------------------------------------------------------------------

void QIMForm::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
    {
        // Escape ends the conversation window for good: the form is deleted after closing, and its
        // destructor makes the last attempt to write waiting history. The key is not passed on to
        // the base class.
        close();
        return;
    }
    QSkinFormV2::keyPressEvent(event);
}

// The skin's colour is applied on each showing, after the base class has done its part. Without a
// valid colour the panels keep what they have.
void QIMForm::showEvent(QShowEvent* event)
{
    QSkinFormV2::showEvent(event);
    const QColor colour = mSkin ? mSkin->backgroundColor() : QColor();
    for (QWidget* w : {static_cast<QWidget*>(contentPane()), static_cast<QWidget*>(mSplitterMain),
                       static_cast<QWidget*>(mTopPanel), static_cast<QWidget*>(mBottomPanel)})
        paintBackground(w, colour);
    if (colour.isValid())
        mTextInputTitlePanel->setPaletteBackgroundColor(colour);
    // The area around the input stays white whatever the skin's colour is.
    mTextInputTitlePanel->contentPanel()->setAutoFillBackground(true);
    {
        QPalette p = mTextInputTitlePanel->contentPanel()->palette();
        p.setColor(QPalette::Window, Qt::white);
        mTextInputTitlePanel->contentPanel()->setPalette(p);
    }
    // Sizes worked out before the window was shown may not be final, so the info line and the
    // conversation are placed again.
    layoutInfoLine();
}

void QIMForm::windowActivationChange(bool wasActive)
{
    QSkinFormV2::windowActivationChange(wasActive);
    // The short delay lets the activation finish before the focus is set. This also runs when the
    // window loses activation; setFocus then only settles which child gets the focus when the
    // window is next active. A disabled input is left alone.
    QTimer::singleShot(5, this, [this] {
        if (mMessageTextEdit->isEnabled())
            mMessageTextEdit->setFocus();
    });
    // Once the user has come to the window, its flashing has done its job.
    if (isActiveWindow())
        flashWindow(this, FlashStop, 0, 0);
}

// Accepts anything that carries addresses; dropEvent sorts out which of them are files.
void QIMForm::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData() && event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void QIMForm::dropEvent(QDropEvent* event)
{
    // Only local files are collected. A dropped web address leaves the list empty, and sendFiles
    // then does nothing.
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    sendFiles(paths);
    event->acceptProposedAction();
}
