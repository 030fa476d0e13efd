/*
 * Runs the desktop-sharing dialog as a small state machine. setState() stores the state code and
 * the peer's name, writes the sentence and shows the matching answer buttons; clicks, Escape and
 * closing the window turn into signals or further states. The base class handles codes 1 to 4,
 * which end a session or an attempt, while the host adds 1024 to 1028 and the viewer 2048 to 2051,
 * each passing other codes down. The peer table feeds the signals, and the last removed peer
 * stands in once it is empty, so an ended dialog can still say whose it was.
 */
#include "velmar/Vemvox-QT/sharing/DesktopSharingForms.h"

#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

namespace {

constexpr int kFormWidth = 260;
constexpr int kFormHeight = 215;
constexpr int kToolBarHeight = 34;

// The host and viewer dialogs share this one translation context. The English text is the lookup
// key, so changing a sentence here detaches it from its translations.
QString trForm(const char* text)
{
    return QCoreApplication::translate("DesktopSharingFormImpl", text);
}

} // namespace

// Builds the widgets without button texts or a state. Both come from the derived constructors,
// because a virtual setState() called from here would not reach their overrides.
DesktopSharingFormImpl::DesktopSharingFormImpl(QResourceManager* appRes, QResourceManager* skin, const PeerTable& peers,
                                               bool startedByUser, QWidget* parent, const char* name)
    : QDialog(parent), mPeers(peers), mStartedByUser(startedByUser)
{
    setObjectName(QString::fromLatin1(name));
    setModal(false);
    resize(kFormWidth, kFormHeight);
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("DesktopSharingFormImpl::mToolButtonPanel"));
    bar->setGeometry(0, 0, kFormWidth, kToolBarHeight);
    if (QPixmap* bg = appRes ? appRes->pixmap(QStringLiteral("buttonbarbg")) : nullptr)
    {
        bar->setAutoFillBackground(true);
        QPalette p = bar->palette();
        p.setBrush(QPalette::Window, QBrush(*bg));
        bar->setPalette(p);
    }
    auto tool = [&](const char* objectName, const char* image) {
        auto* b = new QImageButtonV3(bar, objectName);
        // Without a strip the button gets a fixed size, since the layout below is computed from
        // the buttons' widths and heights: at 24 x 20 the call button sits at y = (34 - 20) / 2 =
        // 7 and the IM button at x = 6 + 24 + 6 = 36.
        if (QResourcePixmap* strip = appRes ? appRes->buttonImage(QLatin1String(image)) : nullptr)
            b->setImageStrip(strip);
        else
            b->resize(24, 20);
        return b;
    };
    mCallButton = tool("DesktopSharingFormImpl::mCallButton", "btn_Call2");
    mHoldButton = tool("DesktopSharingFormImpl::mHoldButton", "btn_Hold2");
    mResumeButton = tool("DesktopSharingFormImpl::mResumeButton", "btn_Resume2");
    mIMButton = tool("DesktopSharingFormImpl::mIMButton", "btn_IM");
    mFileTransferButton = tool("DesktopSharingFormImpl::mFileTransferButton", "btn_ShareFile");
    // Call, Hold and Resume lie on the same spot, so just one of them may be visible at a time;
    // showCallButton() sees to that.
    for (QImageButtonV3* b : {mCallButton, mHoldButton, mResumeButton})
        b->move(6, (kToolBarHeight - b->height()) / 2);
    mIMButton->move(mCallButton->x() + mCallButton->width() + 6, mCallButton->y());
    mFileTransferButton->move(mIMButton->x() + mIMButton->width() + 6, mCallButton->y());
    mHoldButton->hide();
    mResumeButton->hide();

    mDescriptionTextLabel = new QLabel(this);
    mDescriptionTextLabel->setObjectName(QStringLiteral("mDescriptionTextLabel"));
    mDescriptionTextLabel->setWordWrap(true);
    mDescriptionTextLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    mDescriptionTextLabel->setGeometry(12, kToolBarHeight + 12, kFormWidth - 24, kFormHeight - kToolBarHeight - 70);
    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("line1"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setGeometry(8, kFormHeight - 50, kFormWidth - 16, 4);
    // Enter presses the focused answer (each is an auto-default button), Space
    // too, and every answer has its mnemonic.
    auto button = [this](const char* objectName, bool left) {
        auto* b = new QPushButton(this);
        b->setObjectName(QString::fromLatin1(objectName));
        b->setAutoDefault(true);
        // There are two places: left covers x 90 to 168 and right 172 to 250. Accept and Yes share
        // the left one and the other five the right one, so a state may show at most one answer
        // from each group.
        b->setGeometry(left ? kFormWidth - 170 : kFormWidth - 88, kFormHeight - 38, 78, 26);
        b->hide();
        return b;
    };
    mAcceptPushButton = button("mAcceptPushButton", true);
    mYesPushButton = button("mYesPushButton", true);
    mDeclinePushButton = button("mDeclinePushButton", false);
    mStopPushButton = button("mStopPushButton", false);
    mOkPushButton = button("mOkPushButton", false);
    mNoPushButton = button("mNoPushButton", false);
    mCancelPushButton = button("mCancelPushButton", false);

    // The slots are virtual, so connecting the base class's members still runs the host's or
    // viewer's override.
    connect(mAcceptPushButton, &QPushButton::clicked, this, &DesktopSharingFormImpl::mAcceptPushButton_clicked);
    connect(mDeclinePushButton, &QPushButton::clicked, this, &DesktopSharingFormImpl::mDeclinePushButton_clicked);
    connect(mStopPushButton, &QPushButton::clicked, this, &DesktopSharingFormImpl::mStopPushButton_clicked);
    connect(mOkPushButton, &QPushButton::clicked, this, &DesktopSharingFormImpl::mOkPushButton_clicked);
    connect(mCancelPushButton, &QPushButton::clicked, this, &DesktopSharingFormImpl::mCancelPushButton_clicked);
    connect(mYesPushButton, &QPushButton::clicked, this, &DesktopSharingFormImpl::mYesPushButton_clicked);
    connect(mNoPushButton, &QPushButton::clicked, this, &DesktopSharingFormImpl::mNoPushButton_clicked);
    connect(mCallButton, &QAbstractButton::clicked, this, &DesktopSharingFormImpl::mCallButton_clicked);
    connect(mHoldButton, &QAbstractButton::clicked, this, &DesktopSharingFormImpl::mHoldButton_clicked);
    connect(mResumeButton, &QAbstractButton::clicked, this, &DesktopSharingFormImpl::mResumeButton_clicked);
    connect(mIMButton, &QAbstractButton::clicked, this, &DesktopSharingFormImpl::mIMButton_clicked);
    connect(mFileTransferButton, &QAbstractButton::clicked, this, &DesktopSharingFormImpl::mFileTransferButton_clicked);

    const QColor background = skin && skin->backgroundColor().isValid() ? skin->backgroundColor() : QColor(212, 208, 200);
    mContent = new QPanel(this, "mContent");
    mContent->setAutoFillBackground(true);
    QPalette p = mContent->palette();
    p.setColor(QPalette::Window, background);
    mContent->setPalette(p);
    mSkinCtrl = std::make_unique<QSkinCtrlV2>(this, mContent, skin, QSkinCtrlV2::DialogFrame);
    // The form's 260 x 215 are the inner area; the frame's extent is known once the skin control
    // exists, so the final size is set after it.
    setFixedSize(QSize(kFormWidth, kFormHeight) + mSkinCtrl->frameExtent());
    setChildrenFontPixelSize(this, 12);
    setWindowTitle(trForm("Desktop Sharing"));
}

// Defined here, where QSkinCtrlV2 is a complete type, because the unique_ptr in the class must be
// able to delete it.
DesktopSharingFormImpl::~DesktopSharingFormImpl() = default;

std::string DesktopSharingFormImpl::peer() const
{
    // With several peers this is the one with the smallest key. After the last one is removed its
    // id is still returned, so that OK or a close can name it in closeVnc().
    return mPeers.empty() ? mLastRemoved.first : mPeers.begin()->first;
}

QString DesktopSharingFormImpl::peerName() const
{
    return mPeers.empty() ? mLastRemoved.second : mPeers.begin()->second;
}

QString DesktopSharingFormImpl::nameOf(const std::string& peer) const
{
    auto it = mPeers.find(peer);
    if (it != mPeers.end())
        return it->second;
    // The last removed peer is consulted only when the table is empty; an unknown peer gives an
    // empty name.
    return mPeers.empty() && mLastRemoved.first == peer ? mLastRemoved.second : QString();
}

QString DesktopSharingFormImpl::text() const
{
    return mDescriptionTextLabel->text();
}

void DesktopSharingFormImpl::removePeer(const std::string& peer)
{
    auto it = mPeers.find(peer);
    if (it == mPeers.end())
        return;
    mLastRemoved = *it;
    mPeers.erase(it);
}

int DesktopSharingFormImpl::visibleButtons() const
{
    int bits = 0;
    const QPushButton* buttons[] = {mAcceptPushButton, mDeclinePushButton, mStopPushButton, mOkPushButton,
                                    mCancelPushButton, mYesPushButton,     mNoPushButton};
    // The array order must follow the Button bits: index 0 is Accept (1), index 3 is Ok (8), index
    // 6 is No (64). isHidden() is asked instead of isVisible(), which would be false for every
    // button while the dialog itself is not on screen.
    for (int i = 0; i < 7; ++i)
        if (!buttons[i]->isHidden())
            bits |= 1 << i;
    return bits;
}

void DesktopSharingFormImpl::showButtons(int bits)
{
    QPushButton* buttons[] = {mAcceptPushButton, mDeclinePushButton, mStopPushButton, mOkPushButton,
                              mCancelPushButton, mYesPushButton,     mNoPushButton};
    // Accept | Decline is 3, so indexes 0 and 1 are shown and the rest hidden. This must happen
    // before defaultAnswer(), which picks among the buttons not hidden.
    for (int i = 0; i < 7; ++i)
        buttons[i]->setVisible((bits & (1 << i)) != 0);
    // The window comes up by itself when a peer invites: a key meant for
    // another window must not share the desktop, so an invitation's default is
    // Decline and Accept takes its mnemonic or Tab. Otherwise the one answer,
    // or Yes to the question whether to stop.
    if (QPushButton* first = defaultAnswer())
    {
        first->setDefault(true);
        first->setFocus(Qt::OtherFocusReason);
    }
}

QPushButton* DesktopSharingFormImpl::defaultAnswer() const
{
    // The order settles the states with two answers: Decline wins over Accept, and Yes is found
    // for Yes | No. Null means that none of the listed buttons is shown.
    for (QPushButton* b : {mDeclinePushButton, mYesPushButton, mStopPushButton, mOkPushButton, mCancelPushButton})
        if (!b->isHidden())
            return b;
    return nullptr;
}

QPushButton* DesktopSharingFormImpl::escapeAnswer() const
{
    // Differs from defaultAnswer() in the question whether to stop: with Yes | No shown, Escape
    // takes No and the session goes on.
    for (QPushButton* b : {mDeclinePushButton, mStopPushButton, mNoPushButton, mCancelPushButton, mOkPushButton})
        if (!b->isHidden())
            return b;
    return nullptr;
}

void DesktopSharingFormImpl::setText(const QString& text)
{
    mDescriptionTextLabel->setText(text);
}

void DesktopSharingFormImpl::setError(int code)
{
    // Stored first, because state 3 puts mError into its sentence.
    mError = code;
    setState(3, peerName());
}

void DesktopSharingFormImpl::onAccepted(const std::string&) {}

void DesktopSharingFormImpl::onDeclined(const std::string& peer)
{
    // The name is looked up while the peer is still in the table. After the removal nameOf() would
    // give an empty name if other peers remained.
    setState(1, nameOf(peer));
    removePeer(peer);
}

void DesktopSharingFormImpl::onInvitationCancelled(const std::string& peer, bool)
{
    setState(2, nameOf(peer));
    removePeer(peer);
}

void DesktopSharingFormImpl::setState(int code, const QString& name)
{
    mState = code;
    mStateName = name;
    // The invitation sentences carry <b> tags and are shown as rich text, so a name containing "<"
    // must be escaped or it would be read as markup.
    const QString who = name.toHtmlEscaped();
    switch (code)
    {
    case 1:
        setText(trForm("%1 has declined your invitation.").arg(who));
        showButtons(Ok);
        break;
    case 2:
        setText(trForm("%1 has cancelled the invitation.").arg(who));
        showButtons(Ok);
        break;
    case 3:
        setText(trForm("Vemvox could not initiate desktop sharing with (%1).").arg(mError));
        showButtons(Ok);
        break;
    case 4:
        setText(trForm("Desktop sharing session has been stopped."));
        showButtons(Ok);
        break;
    default:
        setText(QString());
        break;
    }
}

void DesktopSharingFormImpl::languageChange()
{
    // Sets all texts, at construction as well as on a language change. On the first call mState is
    // still 0, so no sentence is repeated; state 2050 is left out because it has no sentence and
    // hides the window.
    setWindowTitle(trForm("Desktop Sharing"));
    mAcceptPushButton->setText(trForm("&Accept"));
    mYesPushButton->setText(trForm("&Yes"));
    mDeclinePushButton->setText(trForm("&Decline"));
    mStopPushButton->setText(trForm("&Stop"));
    mOkPushButton->setText(trForm("&OK"));
    mNoPushButton->setText(trForm("&No"));
    mCancelPushButton->setText(trForm("&Cancel"));
    mCallButton->setToolTip(trForm("Call"));
    mHoldButton->setToolTip(trForm("Hold"));
    mResumeButton->setToolTip(trForm("Resume"));
    mIMButton->setToolTip(trForm("Send a text message"));
    mFileTransferButton->setToolTip(trForm("Send a File"));
    // The current state's sentence again, in the new language.
    if (mState != 0 && mState != 2050)
        setState(mState, mStateName);
}

void DesktopSharingFormImpl::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        languageChange();
    QDialog::changeEvent(event);
}

void DesktopSharingFormImpl::show()
{
    // QWidget::show() is not virtual: raising and activating happen when the call is made through
    // this class, not through a QWidget or QDialog pointer.
    QDialog::show();
    raise();
    activateWindow();
}

void DesktopSharingFormImpl::showCallButton(CallButton which, bool enabled)
{
    QImageButtonV3* buttons[] = {mCallButton, mHoldButton, mResumeButton};
    for (int i = 0; i < 3; ++i)
    {
        const bool chosen = i == which;
        buttons[i]->setVisible(chosen);
        // `enabled` counts for the Call button alone; Hold and Resume are enabled whenever chosen.
        // With `enabled` true the two hidden buttons are disabled as well, with false they keep
        // their state.
        if (chosen)
            buttons[i]->setEnabled(which == CallBtn ? enabled : true);
        else if (enabled)
            buttons[i]->setEnabled(false);
    }
}

void DesktopSharingFormImpl::setIMButtonEnabled(bool on)
{
    mIMButton->setEnabled(on);
}

void DesktopSharingFormImpl::mDeclinePushButton_clicked()
{
    // The dialog goes on to state 4 after the signal, so a directly connected receiver must not
    // delete it inside its slot.
    emit rejectInvitation(peer());
    setState(4, peerName());
}

void DesktopSharingFormImpl::mOkPushButton_clicked()
{
    // The flag tells the two endings apart: false from OK, which acknowledges something already
    // over, true from Cancel, which breaks off a pending attempt.
    emit closeVnc(peer(), false);
}

void DesktopSharingFormImpl::mCancelPushButton_clicked()
{
    emit closeVnc(peer(), true);
}

void DesktopSharingFormImpl::mCallButton_clicked()
{
    emit callBuddy(peer());
    emit callBtnClicked();
}

void DesktopSharingFormImpl::mHoldButton_clicked()
{
    // Disabled before the signals, so a second click cannot send another request; showCallButton()
    // enables it again when it next chooses Hold. Resume works the same way.
    mHoldButton->setEnabled(false);
    emit holdBuddy(peer());
    emit holdBtnClicked();
}

void DesktopSharingFormImpl::mResumeButton_clicked()
{
    mResumeButton->setEnabled(false);
    emit resumeBuddy(peer());
    emit resumeBtnClicked();
}

void DesktopSharingFormImpl::mIMButton_clicked()
{
    emit sendBuddyIm(peer());
}

void DesktopSharingFormImpl::mFileTransferButton_clicked()
{
    emit sendBuddyFile(peer());
}

// These three disable the button and emit nothing, so a form connected to another form's click
// signals does not send the click back.
void DesktopSharingFormImpl::onAssociatedFormCallBtnClicked() { mCallButton->setEnabled(false); }
void DesktopSharingFormImpl::onAssociatedFormHoldBtnClicked() { mHoldButton->setEnabled(false); }
void DesktopSharingFormImpl::onAssociatedFormResumeBtnClicked() { mResumeButton->setEnabled(false); }

// Base version for the states both dialogs share. In 1 to 4 the session is over, so closeVnc()
// carries false and the window may close at once; otherwise it carries true and the window stays
// until the receiver has acted.
bool DesktopSharingFormImpl::closeInState()
{
    if (mState >= 1 && mState <= 4)
    {
        emit closeVnc(peer(), false);
        return true;
    }
    emit closeVnc(peer(), true);
    return false;
}

void DesktopSharingFormImpl::closeEvent(QCloseEvent* event)
{
    // The manager deletes the dialog once it has acted on the signal.
    if (closeInState())
        event->accept();
    else
        event->ignore();
}

void DesktopSharingFormImpl::keyPressEvent(QKeyEvent* event)
{
    // Escape backs out through the answer shown (decline, stop, no, cancel,
    // OK), never through the dialog's reject(), which would hide the window
    // behind the states' back.
    if (event->key() == Qt::Key_Escape)
    {
        event->accept();
        QPushButton* b = escapeAnswer();
        // The keypad flag is masked out, so it does not block the key. Escape with Ctrl, Shift or
        // Alt, or with a disabled answer, is swallowed without effect.
        if (b && b->isEnabled() && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier)
            b->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---- host -------------------------------------------------------------------------------------

DesktopSharingFormHostImpl::DesktopSharingFormHostImpl(QResourceManager* appRes, QResourceManager* skin,
                                                       const PeerTable& peers, bool startedByUser, QWidget* parent,
                                                       const char* name)
    : DesktopSharingFormImpl(appRes, skin, peers, startedByUser, parent, name)
{
    // The texts come first, then the opening state: 1024 waits for the peer when the user started
    // the session, 1025 asks the user to answer the peer's invitation.
    languageChange();
    setState(startedByUser ? 1024 : 1025, peerName());
}

void DesktopSharingFormHostImpl::setState(int code, const QString& name)
{
    const QString who = name.toHtmlEscaped();
    switch (code)
    {
    case 1024:
        // State and name are kept so that languageChange() can write the same sentence again. Each
        // own code stores them here; other codes leave that to the base class.
        mState = code, mStateName = name;
        setText(trForm("Waiting for %1 to accept...").arg(who));
        showButtons(Cancel);
        return;
    case 1025:
        mState = code, mStateName = name;
        setText(trForm("%1 invites you to <b>show</b> your desktop.  Accept the invitation?").arg(who));
        showButtons(Accept | Decline);
        return;
    case 1026:
        mState = code, mStateName = name;
        setText(trForm("Showing desktop to %1.").arg(who));
        showButtons(Stop);
        return;
    case 1027:
        mState = code, mStateName = name;
        setText(trForm("%1 has stopped viewing your destktop.").arg(who));
        showButtons(Ok);
        return;
    case 1028:
        mState = code, mStateName = name;
        setText(trForm("Are you sure you want to stop showing the desktop?"));
        showButtons(Yes | No);
        return;
    default:
        DesktopSharingFormImpl::setState(code, name);
    }
}

void DesktopSharingFormHostImpl::onAccepted(const std::string& peer)
{
    setState(1026, nameOf(peer));
}

void DesktopSharingFormHostImpl::onPeerLeft(const std::string& peer)
{
    // As in onDeclined(), the name must be fetched before the peer is removed.
    setState(1027, nameOf(peer));
    removePeer(peer);
}

void DesktopSharingFormHostImpl::mAcceptPushButton_clicked()
{
    emit acceptInvitation(peer());
    setState(1026, peerName());
}

void DesktopSharingFormHostImpl::mStopPushButton_clicked()
{
    // Stop ends nothing yet; it asks in state 1028. Yes then emits closeVnc() with true, and No
    // returns to 1026.
    setState(1028, peerName());
}

void DesktopSharingFormHostImpl::mYesPushButton_clicked()
{
    emit closeVnc(peer(), true);
}

void DesktopSharingFormHostImpl::mNoPushButton_clicked()
{
    setState(1026, peerName());
}

// Closing the window answers for the user: a waiting or running session is ended without the
// question of state 1028, an open invitation is rejected, and one the peer has left is closed with
// false. All of these return false, so the window stays until the receiver of the signal has
// acted.
bool DesktopSharingFormHostImpl::closeInState()
{
    switch (mState)
    {
    case 1024:
    case 1026:
    case 1028:
        emit closeVnc(peer(), true);
        return false;
    case 1025:
        emit rejectInvitation(peer());
        return false;
    case 1027:
        emit closeVnc(peer(), false);
        return false;
    default:
        return DesktopSharingFormImpl::closeInState();
    }
}

// ---- viewer -----------------------------------------------------------------------------------

DesktopSharingFormViewerImpl::DesktopSharingFormViewerImpl(QResourceManager* appRes, QResourceManager* skin,
                                                           const PeerTable& peers, bool startedByUser, QWidget* parent,
                                                           const char* name)
    : DesktopSharingFormImpl(appRes, skin, peers, startedByUser, parent, name)
{
    // Same order as in the host: texts first, then 2048 to wait for the peer or 2049 to answer an
    // invitation.
    languageChange();
    mYesPushButton->hide();
    mNoPushButton->hide();
    setState(startedByUser ? 2048 : 2049, peerName());
}

void DesktopSharingFormViewerImpl::setState(int code, const QString& name)
{
    const QString who = name.toHtmlEscaped();
    switch (code)
    {
    case 2048:
        mState = code, mStateName = name;
        setText(trForm("Waiting for %1 to show his/her desktop...").arg(who));
        showButtons(Cancel);
        return;
    case 2049:
        mState = code, mStateName = name;
        setText(trForm("%1 invites you to <b>view</b> his/her desktop.  Accept the invitation?").arg(who));
        showButtons(Accept | Decline);
        return;
    case 2050:
        mState = code, mStateName = name;
        // While the peer's desktop is being viewed this dialog has nothing to ask, so it is hidden
        // but keeps its state and peer for the end of the session.
        hide();
        setText(QString());
        return;
    case 2051:
        mState = code, mStateName = name;
        // Undoes the hiding of state 2050; the class's own show() also brings the window to the
        // front, so the user notices that the session has ended.
        show();
        setText(trForm("%1 has stopped the desktop sharing session.").arg(who));
        showButtons(Ok);
        return;
    default:
        DesktopSharingFormImpl::setState(code, name);
    }
}

void DesktopSharingFormViewerImpl::onAccepted(const std::string&)
{
    setState(2050, peerName());
}

void DesktopSharingFormViewerImpl::onPeerLeft(const std::string& peer)
{
    setState(2051, nameOf(peer));
    removePeer(peer);
}

void DesktopSharingFormViewerImpl::mAcceptPushButton_clicked()
{
    // The signal goes out while the dialog is still visible; state 2050 hides it afterwards, so
    // here too the receiver must not delete it inside its slot.
    emit acceptInvitation(peer());
    setState(2050, peerName());
}

// Follows the host's pattern: waiting or viewing ends with true, an open invitation is rejected,
// and a session the peer has stopped is closed with false. Codes 1 to 4 go to the base class,
// which lets the window close at once.
bool DesktopSharingFormViewerImpl::closeInState()
{
    switch (mState)
    {
    case 2048:
    case 2050:
        emit closeVnc(peer(), true);
        return false;
    case 2049:
        emit rejectInvitation(peer());
        return false;
    case 2051:
        emit closeVnc(peer(), false);
        return false;
    default:
        return DesktopSharingFormImpl::closeInState();
    }
}
