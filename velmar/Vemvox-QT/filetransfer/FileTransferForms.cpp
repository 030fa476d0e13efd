/*
 * Builds and drives the two file transfer dialogs, one for receiving a file and one for sending
 * it, on a shared base that owns the widgets, the progress timer and the closing rules. A derived
 * constructor fills the stacked pages, adds its buttons and then calls finishConstruction, which
 * hides some buttons and puts in the texts. Button clicks ask the user and pass the decision to
 * the core, while the on... methods take the core's news and move the dialog to its end state.
 * Whether a transfer is over is read from the visibility of one button per dialog, and a separate
 * ended flag must also be set before an unforced close goes through. Progress is polled from the
 * core by the timer rather than pushed.
 */
#include "velmar/Vemvox-QT/filetransfer/FileTransferForms.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/filetransfer/FileTransferText.h"
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/prefs/IUserPreferences.h"
#include "velmar/Vemvox-QT/shell/PaintUtils.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

constexpr int kFormWidth = 400;
constexpr int kFormHeight = 310;

QString timeRemaining(const QString& time, const filetransfer::RateText& rate)
{
    return QCoreApplication::translate("FileTransfer", "Time Remaining: ") + QStringLiteral("     ") +
           QCoreApplication::translate("FileTransfer", "%1 sec.(%2 %3)").arg(time, rate.number, rate.unit);
}

} // namespace

// ---- shared -----------------------------------------------------------------------------------------

FileTransferFormBase::FileTransferFormBase(Velmar::VelmarDoc* core, IUserPreferences* prefs, QResourceManager* appRes,
                                           QResourceManager* skin, const QString& peerId, const QString& peerName,
                                           QWidget* parent, const char* name)
    : QDialog(parent), mCore(core), mPrefs(prefs), mAppRes(appRes), mSkin(skin), mPeerId(peerId)
{
    setObjectName(QString::fromLatin1(name));
    // The dialog deletes itself once a close is accepted, so it must live on the heap, and code
    // that runs a question has to check afterwards that the dialog still exists.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    mBody = new QWidget(this);
    mBody->setObjectName(QStringLiteral("mBody"));
    mBody->setGeometry(0, 0, kFormWidth, kFormHeight);
    auto* column = new QVBoxLayout(mBody);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);

    // Strip that tells why a transfer ended. It stays hidden until showEndPanel(true), which
    // ended() calls when it is given a reason of 0 or more.
    mInfoFrame = new QFrame(mBody);
    mInfoFrame->setObjectName(QStringLiteral("mInfoFrame"));
    mInfoFrame->setFixedHeight(44);
    // Without this the frame would not paint the Window colour set in its palette below.
    mInfoFrame->setAutoFillBackground(true);
    QPalette blue = mInfoFrame->palette();
    blue.setColor(QPalette::Window, QColor(64, 81, 109));
    blue.setColor(QPalette::WindowText, Qt::white);
    mInfoFrame->setPalette(blue);
    auto* infoRow = new QHBoxLayout(mInfoFrame);
    infoRow->setContentsMargins(8, 4, 8, 4);
    mPixmapLabel = new QLabel(mInfoFrame);
    mPixmapLabel->setObjectName(QStringLiteral("mPixmapLabel"));
    if (QPixmap* cross = appRes ? appRes->pixmap(QStringLiteral("icon_cross")) : nullptr)
        mPixmapLabel->setPixmap(*cross);
    mPeerBackTextLabel = new QLabel(mInfoFrame);
    mPeerBackTextLabel->setObjectName(QStringLiteral("mPeerBackTextLabel"));
    mPeerBackTextLabel->setWordWrap(true);
    mPeerBackTextLabel->setIndent(5);
    mPeerBackTextLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    infoRow->addWidget(mPixmapLabel);
    infoRow->addWidget(mPeerBackTextLabel, 1);
    column->addWidget(mInfoFrame);
    mInfoFrame->hide();

    mSendFileInfoTextLabel = new QLabel(mBody);
    mSendFileInfoTextLabel->setObjectName(QStringLiteral("mSendFileInfoTextLabel"));
    mSendFileInfoTextLabel->setWordWrap(true);
    mSendFileInfoTextLabel->setIndent(3);
    column->addWidget(mSendFileInfoTextLabel);

    mWidgetStack = new QStackedWidget(mBody);
    mWidgetStack->setObjectName(QStringLiteral("mWidgetStack"));
    mInfoStackPage = new QWidget(mWidgetStack);
    mInfoStackPage->setObjectName(QStringLiteral("mInfoStackPage"));
    mWaitStackPage = new QWidget(mWidgetStack);
    mWaitStackPage->setObjectName(QStringLiteral("mWaitStackPage"));
    mWidgetStack->addWidget(mInfoStackPage);
    mWidgetStack->addWidget(mWaitStackPage);
    column->addWidget(mWidgetStack, 1);

    // The progress bar and the three labels after it get no place in the column here. The derived
    // constructor puts them on a stack page with fillPage, whose layout also becomes responsible
    // for their parent.
    mTransferProgressBar = new QProgressBar(mBody);
    mTransferProgressBar->setObjectName(QStringLiteral("mTransferProgressBar"));
    // Matches the percentage that showProgress sets; QProgressBar ignores a value outside its
    // range and keeps the old one.
    mTransferProgressBar->setRange(0, 100);
    mTransferProgressBar->setValue(0);
    mTransferProgressBar->setAlignment(Qt::AlignCenter);
    QPalette bar = mTransferProgressBar->palette();
    bar.setColor(QPalette::Highlight, QColor(176, 188, 202));
    bar.setColor(QPalette::HighlightedText, QColor(41, 59, 89));
    mTransferProgressBar->setPalette(bar);
    mFileInfoTextLabel = new QLabel(mBody);
    mFileInfoTextLabel->setObjectName(QStringLiteral("mFileInfoTextLabel"));
    mFileInfoTextLabel->setWordWrap(true);
    mSpeedTextLabel = new QLabel(mBody);
    mSpeedTextLabel->setObjectName(QStringLiteral("mSpeedTextLabel"));
    mTransferTextLabel = new QLabel(mBody);
    mTransferTextLabel->setObjectName(QStringLiteral("mTransferTextLabel"));

    auto* line = new QFrame(mBody);
    line->setObjectName(QStringLiteral("mLine"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);
    mCheckBox = new QCheckBox(mBody);
    mCheckBox->setObjectName(QStringLiteral("mCheckBox"));
    column->addWidget(mCheckBox);
    mButtonRow = new QWidget(mBody);
    auto* buttons = new QHBoxLayout(mButtonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    // The leading stretch takes the spare width, so buttons added later line up at the right.
    buttons->addStretch(1);
    column->addWidget(mButtonRow);

    mProgressTimer.setInterval(kProgressMs);
    mPeerName = peerName;
}

FileTransferFormBase::~FileTransferFormBase()
{
    mProgressTimer.stop();
}

// Adds an empty button at the right end of the row. Its text comes later, from languageChange or
// from the step that shows it.
QPushButton* FileTransferFormBase::addButton(const char* name)
{
    auto* b = new QPushButton(QString(), mButtonRow);
    b->setObjectName(QString::fromLatin1(name));
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter could then press one
    // that cancels the transfer.
    b->setAutoDefault(false);
    mButtonRow->layout()->addWidget(b);
    return b;
}

// Gives the page its layout and moves the widgets onto it in the order listed. Call it once per
// page, since a widget can hold one layout; the stretch at the end keeps the contents at the top.
void FileTransferFormBase::fillPage(QWidget* page, std::initializer_list<QWidget*> widgets)
{
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    for (QWidget* w : widgets)
        column->addWidget(w);
    column->addStretch(1);
}

// Must be the last step of a derived constructor: it ends in the virtual languageChange, which
// writes to the derived class's buttons and labels. The buttons in `hidden` decide the starting
// state, and the one that isFinished looks at has to be among them, or the dialog would count as
// finished from the start.
void FileTransferFormBase::finishConstruction(bool closeWhenFinished, std::initializer_list<QPushButton*> hidden)
{
    // Connected to clicked rather than toggled, so the setChecked below does not write the
    // preference straight back.
    connect(mCheckBox, &QCheckBox::clicked, this, &FileTransferFormBase::mCheckBox_clicked);
    connect(&mProgressTimer, &QTimer::timeout, this, &FileTransferFormBase::mProgressTimer_timeout);
    mCheckBox->setChecked(closeWhenFinished);
    const QColor background = mSkin && mSkin->backgroundColor().isValid() ? mSkin->backgroundColor()
                                                                          : palette().color(QPalette::Window);
    // The peer's name fits the heading.
    mPeerName = elideText(mSendFileInfoTextLabel->fontMetrics(), mPeerName, kFormWidth - 20 - 29);
    resize(kFormWidth, kFormHeight);
    mContent = new QPanel(this, "mContent");
    mContent->setAutoFillBackground(true);
    QPalette p = mContent->palette();
    p.setColor(QPalette::Window, background);
    mContent->setPalette(p);
    mSkinCtrl = std::make_unique<QSkinCtrlV2>(this, mContent, mSkin, QSkinCtrlV2::DialogFrame);
    // The 400 by 310 form keeps its size; what the skin's frame needs is added around it.
    setFixedSize(QSize(kFormWidth, kFormHeight) + mSkinCtrl->frameExtent());
    for (QPushButton* b : hidden)
        b->hide();
    mWidgetStack->setCurrentWidget(mInfoStackPage);
    // Has to come before languageChange, which redraws the heading from this stored state. From
    // here on changeEvent also reacts to a change of language.
    mHeadingState = 0;
    languageChange();
}

// Stores the state and shows its text: 0 undecided, 1 moving, 2 done. With -1 the stored state
// stays and its text is set again, which is how a language change refreshes the heading.
void FileTransferFormBase::showHeading(int state, const QString& undecided, const QString& moving,
                                       const QString& done)
{
    if (state != -1)
        mHeadingState = state;
    const QString* texts[] = {&undecided, &moving, &done};
    if (mHeadingState >= 0 && mHeadingState <= 2)
        mSendFileInfoTextLabel->setText(*texts[mHeadingState]);
}

// Returns true when the user agreed and the transfer is still open. If it ended while the question
// was up, a yes comes too late and counts as no. ask() also returns false when the dialog was
// deleted meanwhile, and the && then keeps isFinished from being called on it.
bool FileTransferFormBase::confirmCancel(const QString& caption, const QString& question)
{
    if (isFinished())
    {
        // Nothing is left to cancel, so the dialog is marked as ended and a closeEvent waiting on
        // this call can go through.
        setEnded(true);
        return false;
    }
    return ask(caption, question) && !isFinished();
}

// Leaves the end reason readable for kAutoCloseMs and then presses the finishing button, which
// closes the dialog. The caller must have run ended() first: closeEvent wants isFinished() as well
// as the flag set here.
void FileTransferFormBase::closeSoon(QPushButton* finish)
{
    setEnded(true);
    // With `this` as context the timer call is dropped if the dialog is deleted earlier, so the
    // captured button, a child of the dialog, is not used after its end.
    QTimer::singleShot(kAutoCloseMs, this, [finish] { finish->click(); });
}

void FileTransferFormBase::changeEvent(QEvent* event)
{
    // Once built (the texts belong to the dialog made on this base).
    if (event->type() == QEvent::LanguageChange && mHeadingState >= 0)
        languageChange();
    QDialog::changeEvent(event);
}

void FileTransferFormBase::showEndPanel(bool on)
{
    mInfoFrame->setVisible(on);
}

// Asks one question at a time: while one is open, a further call returns false without showing
// another. A true result also means that the dialog still exists.
bool FileTransferFormBase::ask(const QString& caption, const QString& text)
{
    if (mAsking)
        return false;
    mAsking = true;
    QPointer<FileTransferFormBase> self(this);
    const bool yes = filetransfer::ui().askYesNo(this, caption, text);
    // The dialog may have been deleted while the question was open, so mAsking must not be written
    // before this check.
    if (!self)
        return false;
    mAsking = false;
    return yes;
}

// Called on each timer tick. The display stays as it was when there is no core, when the core has
// no progress for this peer and file name, or when no byte has moved yet.
void FileTransferFormBase::showProgress(const std::string& fileName, std::int64_t size, bool sending)
{
    if (!mCore)
        return;
    Velmar::FileProgress progress;
    if (!mCore->fileProgress(mPeerId.toStdString(), fileName, progress) || progress.bytesDone <= 0)
        return;
    // The size known to the dialog stands in for a missing total. This must happen before
    // percent() and secondsLeft() are asked.
    if (progress.bytesTotal <= 0)
        progress.bytesTotal = size;
    mTransferProgressBar->setValue(progress.percent());
    mSpeedTextLabel->setText(timeRemaining(filetransfer::formatTimeLeft(progress.secondsLeft()),
                                           filetransfer::formatRate(progress.bytesPerSecond, sending)));
}

void FileTransferFormBase::showFinishedProgress()
{
    mTransferProgressBar->setValue(100);
    filetransfer::RateText none;
    none.number = QStringLiteral("0.0");
    none.unit = QCoreApplication::translate("FileTransfer", "MB/sec");
    mSpeedTextLabel->setText(timeRemaining(QStringLiteral("00:00"), none));
}

// The core's key replaces the one made in the constructor; an empty key leaves it alone.
// DialogClose reports the key held at closing.
void FileTransferFormBase::takeKey(const QString& key)
{
    if (!key.isEmpty())
        mKey = key;
}

// Closes without a question, without telling the core and without DialogClose, so whoever calls it
// must do its own bookkeeping.
void FileTransferFormBase::forceClose()
{
    mForced = true;
    close();
}

// An unforced close is accepted when the transfer is finished and marked as ended. Otherwise the
// user is asked first, and the same two conditions are tested again afterwards.
void FileTransferFormBase::closeEvent(QCloseEvent* event)
{
    if (mForced)
    {
        mProgressTimer.stop();
        event->accept();
        return;
    }
    if (!isFinished() || !mEnded)
    {
        QPointer<FileTransferFormBase> self(this);
        const bool go = askBeforeClosing();
        // The question can outlive the dialog; after that neither members nor the event may be
        // touched.
        if (!self)
            return;
        // askBeforeClosing returns true in both dialogs even when the user says no, so the refusal
        // shows in the state: no cancel was carried out, isFinished() is still false and the close
        // is ignored.
        if (!go || !isFinished() || !mEnded)
        {
            event->ignore();
            return;
        }
    }
    event->accept();
    emit DialogClose(mKey);
}

void FileTransferFormBase::keyPressEvent(QKeyEvent* event)
{
    // Escape would bypass the questions.
    if (event->key() == Qt::Key_Escape)
    {
        // Swallowed here, since QDialog would turn the key into reject() instead of a close
        // request.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---- receiving --------------------------------------------------------------------------------------

ReceivingFileFormImpl::ReceivingFileFormImpl(Velmar::VelmarDoc* core, IUserPreferences* prefs,
                                             QResourceManager* appRes, QResourceManager* skin, const QString& peerId,
                                             const QString& peerName, const std::string& fileName, std::int64_t size,
                                             QWidget* parent, const char* name)
    : FileTransferFormBase(core, prefs, appRes, skin, peerId, peerName, parent, name)
{
    // The name comes from the peer, so it passes through safeFileName before it is used in the
    // key, the title and the suggested save path.
    mFile.name = Velmar::safeFileName(fileName);
    mFile.size = size;
    // Peer id and file name joined without a separator: "42" and "a.txt" give "42a.txt". It serves
    // until the core supplies a key through takeKey.
    mKey = peerId + QString::fromStdString(mFile.name);

    // Page 0: the file's name with Save as (later Open); page 1: the progress.
    auto* box = new QFrame(mInfoStackPage);
    box->setObjectName(QStringLiteral("SendingFileFormImpl::mRecvInfoPanel"));
    box->setAutoFillBackground(true);
    QPalette white = box->palette();
    white.setColor(QPalette::Window, Qt::white);
    box->setPalette(white);
    auto* boxRow = new QHBoxLayout(box);
    mRecvFileNameTextLabel = new QLabel(box);
    mRecvFileNameTextLabel->setObjectName(QStringLiteral("mRecvFileNameTextLabel"));
    mRecvFileNameTextLabel->setWordWrap(true);
    mRecvFileNameTextLabel->setIndent(10);
    mRecvFileNameTextLabel->setTextFormat(Qt::RichText);
    mSavePushButton = new QPushButton(box);
    mSavePushButton->setObjectName(QStringLiteral("mSavePushButton"));
    mOpenPushButton = new QPushButton(box);
    mOpenPushButton->setObjectName(QStringLiteral("mOpenPushButton"));
    mOpenFolderPushButton = new QPushButton(box);
    mOpenFolderPushButton->setObjectName(QStringLiteral("mOpenFolderPushButton"));
    boxRow->addWidget(mRecvFileNameTextLabel, 1);
    boxRow->addWidget(mSavePushButton);
    boxRow->addWidget(mOpenPushButton);
    boxRow->addWidget(mOpenFolderPushButton);
    fillPage(mInfoStackPage, {box});
    fillPage(mWaitStackPage, {mFileInfoTextLabel, mTransferProgressBar, mSpeedTextLabel, mTransferTextLabel});

    mRejectPushButton = addButton("mRejectPushButton", &ReceivingFileFormImpl::mRejectPushButton_clicked);
    mCancelPushButton = addButton("mCancelPushButton", &ReceivingFileFormImpl::mCancelPushButton_clicked);
    mFinishPushButton = addButton("mFinishPushButton", &ReceivingFileFormImpl::mFinishPushButton_clicked);
    connect(mSavePushButton, &QPushButton::clicked, this, &ReceivingFileFormImpl::mSavePushButton_clicked);
    connect(mOpenPushButton, &QPushButton::clicked, this, &ReceivingFileFormImpl::mOpenPushButton_clicked);
    connect(mOpenFolderPushButton, &QPushButton::clicked, this, &ReceivingFileFormImpl::mOpenFolderPushButton_clicked);

    // Leaves Save as and Reject showing, the two answers to an offered file.
    finishConstruction(mPrefs && mPrefs->recverClosDialogWhenFinished(),
                       {mOpenPushButton, mOpenFolderPushButton, mFinishPushButton, mCancelPushButton});
}

ReceivingFileFormImpl::~ReceivingFileFormImpl() = default;

// The finish button doubles as the state: ended() and a completed transfer show it. isHidden()
// reports the button's own flag, so the result also holds while the dialog itself is not on
// screen.
bool ReceivingFileFormImpl::isFinished() const
{
    return !mFinishPushButton->isHidden();
}

void ReceivingFileFormImpl::showTransferState(int state)
{
    // The heading texts contain bold tags and are shown as rich text, so the peer's name must be
    // escaped or its characters could act as markup.
    const QString name = mPeerName.toHtmlEscaped();
    showHeading(state, tr("<b>%1 wants to send you a file.</b>").arg(name),
                tr("<b> Receiving file from %1... </b>").arg(name), tr("<b>File received.</b>"));
}

// Stores and shows the reason; -1 repeats the stored one in the current language. A stored value
// outside 0 to 4 leaves the label untouched. The numbers differ from the sending dialog's, where 1
// is the user's own cancel and 2 the peer's.
void ReceivingFileFormImpl::showEndReason(int reason, const QString& detail)
{
    if (reason != -1)
        mEndReason = reason;
    QString text;
    switch (mEndReason)
    {
    case 0:
        text = tr(" You have rejected the request from %1").arg(mPeerName);
        break;
    case 1:
        text = tr(" %1 has cancelled the file transfer.").arg(mPeerName);
        break;
    case 2:
        text = tr(" You have cancelled the file transfer.");
        break;
    case 3:
        text = tr("Network connection error.");
        break;
    // ended() passes no detail, so mFailure must be filled before ended() is called with 4. That
    // text is shown as it was stored and is not translated again.
    case 4: // the data arrived but could not be saved
        text = detail.isEmpty() ? mFailure : detail;
        break;
    default:
        return;
    }
    mPeerBackTextLabel->setText(text);
}

// Sets the texts again from stored state, both after a change of language and after a step that
// changes that state. Once a save path is chosen, its file name replaces the offered one in the
// title and on the page.
void ReceivingFileFormImpl::languageChange()
{
    setWindowTitle(tr("Receiving file - %1")
                       .arg(mSavePath.isEmpty() ? QString::fromStdString(mFile.name) : QFileInfo(mSavePath).fileName()));
    mRejectPushButton->setText(tr("&Cancel"));
    // Filled in the first time only; later the text belongs to the step that last set it.
    if (mCancelPushButton->text().isEmpty())
        mCancelPushButton->setText(tr("&Close"));
    mSavePushButton->setText(tr("&Save as..."));
    mOpenPushButton->setText(tr("&Open"));
    mOpenFolderPushButton->setText(tr("Open &Folder"));
    mCheckBox->setText(tr("Close this window when the file transfer is completed"));
    // The label is set to rich text, so the file name is escaped before it goes between the tags.
    mRecvFileNameTextLabel->setText(
        QStringLiteral("<b>%1</b>")
            .arg((mSavePath.isEmpty() ? QString::fromStdString(mFile.name) : QFileInfo(mSavePath).fileName()).toHtmlEscaped()));
    showTransferState(-1);
    showEndReason(-1);
    mTransferTextLabel->setText(tr("File Size: ") + filetransfer::formatFileSize(mFile.size));
    mFileInfoTextLabel->setText(mSavePath);
    if (!mProgressTimer.isActive() && mHeadingState != 2)
        mSpeedTextLabel->setText(tr("Time Remaining: "));
}

// Asks for a target until the user picks a new name, agrees to overwrite or gives up, then accepts
// the file and switches to the progress page. Giving up leaves the offer open, with Save as and
// Reject still showing.
void ReceivingFileFormImpl::mSavePushButton_clicked()
{
    QString start = filetransfer::freePathIn(filetransfer::defaultDownloadFolder(), QString::fromStdString(mFile.name));
    QPointer<ReceivingFileFormImpl> self(this);
    QString path;
    for (;;)
    {
        path = filetransfer::ui().chooseSaveFile(this, tr("Choose a file name"), start);
        // The dialog may be gone, or the offer may have ended, while the file chooser was open.
        if (!self || isFinished())
            return;
        if (path.isEmpty())
            return;
        if (!QFileInfo::exists(path))
            break;
        if (ask(tr("Warning"), tr("The file already exists. Overwrite it?")))
            break;
        if (!self || isFinished())
            return;
        // After a refused overwrite the chooser opens again at the name just picked.
        start = path;
    }
    mSavePath = QFileInfo(path).absoluteFilePath();
    mFile.saveName = QFileInfo(mSavePath).fileName().toStdString();
    // The core gets the path in the file system's own encoding, while mSavePath keeps the Qt form
    // for display and for the later move.
    mFile.savePath = QFile::encodeName(mSavePath).toStdString();
    if (mCore)
        mCore->acceptFile(mPeerId.toStdString(), mFile);
    mWidgetStack->setCurrentWidget(mWaitStackPage);
    mSavePushButton->hide();
    mRejectPushButton->hide();
    mCancelPushButton->setText(tr("&Close"));
    mCancelPushButton->show();
    mHeadingState = 1;
    // Runs before the timer starts, because languageChange resets the speed label only while the
    // timer is idle.
    languageChange();
    mProgressTimer.start();
}

void ReceivingFileFormImpl::mProgressTimer_timeout()
{
    showProgress(mFile.name, mFile.size, false);
}

// Common end for rejected, cancelled and failed transfers. Showing the finish button is what turns
// isFinished() true; setEnded is left to the caller. The heading goes to state 1, as state 2 is
// kept for a file that arrived, and the strip gives the reason.
void ReceivingFileFormImpl::ended(const char* finishText, int reason)
{
    mProgressTimer.stop();
    mCancelPushButton->hide();
    mRejectPushButton->hide();
    mFinishPushButton->setText(tr(finishText));
    mFinishPushButton->show();
    if (reason >= 0)
    {
        showEndPanel(true);
        showEndReason(reason);
    }
    showTransferState(1);
}

// Declines an offer that has not been accepted; once Save as has gone through, the cancel button
// takes this one's place and calls cancelTransfer instead.
void ReceivingFileFormImpl::mRejectPushButton_clicked()
{
    if (!confirmCancel(tr("Receive File"), tr("Are you sure you want to cancel the file transfer?")))
        return;
    mSavePushButton->setEnabled(false);
    ended("&Cancel", 0);
    if (mCore)
        mCore->rejectFile(mPeerId.toStdString(), mFile);
    closeSoon(mFinishPushButton);
}

void ReceivingFileFormImpl::mCancelPushButton_clicked()
{
    if (!confirmCancel(tr("Receive file"), tr("Are you sure you want to cancel the file transfer?")))
        return;
    if (mCore)
        mCore->cancelTransfer(mPeerId.toStdString(), mFile);
    // Lets onTransferCancelled tell this user's cancel from one made by the peer.
    mCancelledHere = true;
    ended("&Cancel", 2);
    // The core has been told; the dialog does not wait for its answer to close.
    closeSoon(mFinishPushButton);
}

// Moves the received file to the chosen path and offers Open and Open Folder. If either path is
// empty no move is tried and the transfer counts as done.
void ReceivingFileFormImpl::onTransferCompleted(const QString& receivedPath, const QString& key)
{
    takeKey(key);
    mProgressTimer.stop();
    QString why;
    if (!receivedPath.isEmpty() && !mSavePath.isEmpty() && !filetransfer::moveReceivedFile(receivedPath, mSavePath, why))
    {
        WarningLog(<< "Received file not saved: " << why.toStdString());
        // After a failed move the received copy is deleted, and the dialog stays open with the
        // reason even if the check box is ticked.
        QFile::remove(receivedPath);
        mFailure = why;
        ended("&Close", 4);
        setEnded(true);
        return;
    }
    mTransferProgressBar->setValue(100);
    mSavePushButton->hide();
    mCancelPushButton->hide();
    mRejectPushButton->hide();
    mOpenPushButton->show();
    mOpenFolderPushButton->show();
    mFinishPushButton->setText(tr("&OK"));
    mFinishPushButton->show();
    mHeadingState = 2;
    languageChange();
    mWidgetStack->setCurrentWidget(mInfoStackPage);
    // Must come before close(): with the cancel buttons hidden closeEvent has nothing to ask, and
    // without this flag it would refuse to close.
    setEnded(true);
    if (mCheckBox->isChecked())
        close();
}

void ReceivingFileFormImpl::onTransferCancelled(const QString& key)
{
    takeKey(key);
    // After a cancel made here the dialog is already finished and keeps reason 2. With
    // mCancelledHere unset the cancel is put down to the peer, reason 1.
    if (!isFinished() || !mCancelledHere)
        ended("&Close", mCancelledHere ? 2 : 1);
    setEnded(true);
}

void ReceivingFileFormImpl::onTransferFailed(const QString& key)
{
    takeKey(key);
    ended("&Cancel", 3);
    setEnded(true);
}

// The peer withdrew the offer: Save as stays in view but disabled, so the file can no longer be
// accepted.
void ReceivingFileFormImpl::onRequestCancelled(const QString& key)
{
    takeKey(key);
    mOpenPushButton->hide();
    mSavePushButton->show();
    mSavePushButton->setEnabled(false);
    ended("&Close", 1);
    setEnded(true);
}

void ReceivingFileFormImpl::mOpenPushButton_clicked()
{
    if (mSavePath.isEmpty())
        return;
    // Never a program or a script: those get their folder opened instead.
    if (filetransfer::isSafeToOpen(mSavePath))
        filetransfer::ui().openWithDesktop(mSavePath);
    else
        mOpenFolderPushButton_clicked();
}

void ReceivingFileFormImpl::mOpenFolderPushButton_clicked()
{
    if (!mSavePath.isEmpty())
        filetransfer::ui().openWithDesktop(QFileInfo(mSavePath).absolutePath());
}

void ReceivingFileFormImpl::mFinishPushButton_clicked()
{
    close();
}

void ReceivingFileFormImpl::mCheckBox_clicked()
{
    if (mPrefs)
        mPrefs->setRecverClosDialogWhenFinished(mCheckBox->isChecked());
}

// Runs the handler of whichever cancel button is showing, reject before acceptance and cancel
// after it. The handler may outlive the dialog, so no member may be used after it returns.
bool ReceivingFileFormImpl::askBeforeClosing()
{
    if (!mRejectPushButton->isHidden())
        mRejectPushButton_clicked();
    else if (!mCancelPushButton->isHidden())
        mCancelPushButton_clicked();
    return true;
}

// ---- sending ----------------------------------------------------------------------------------------

SendingFileFormImpl::SendingFileFormImpl(Velmar::VelmarDoc* core, IUserPreferences* prefs, QResourceManager* appRes,
                                         QResourceManager* skin, const QString& peerId, const QString& peerName,
                                         const QFileInfo& file, QWidget* parent, const char* name)
    : FileTransferFormBase(core, prefs, appRes, skin, peerId, peerName, parent, name), mFileInfo(file)
{
    mKey = peerId + mFileInfo.fileName();
    // The base's labels are reused under this dialog's names: both pointers lead to the same
    // widget, and only the object name changes.
    mFileSizeTextLabel = mTransferTextLabel;
    mFileNameTextLabel = mFileInfoTextLabel;
    mFileSizeTextLabel->setObjectName(QStringLiteral("mFileSizeTextLabel"));
    mFileNameTextLabel->setObjectName(QStringLiteral("mFileNameTextLabel"));
    // Everything sits on the first page; this dialog does not switch to the wait page.
    fillPage(mInfoStackPage, {mFileSizeTextLabel, mFileNameTextLabel, mSpeedTextLabel, mTransferProgressBar});

    mTerminatePushButton = addButton("mTerminatePushButton", &SendingFileFormImpl::mTerminatePushButton_clicked);
    mCancelPushButton = addButton("mCancelPushButton", &SendingFileFormImpl::mCancelPushButton_clicked);
    mClosePushButton = addButton("mClosePushButton", &SendingFileFormImpl::mClosePushButton_clicked);
    mCancelPushButton->setText(tr("&Close"));

    // Starts with mCancelPushButton alone, which withdraws the request. mClosePushButton takes
    // over once data flows, and mTerminatePushButton marks the end.
    finishConstruction(mPrefs && mPrefs->senderClosDialogWhenFinished(), {mClosePushButton, mTerminatePushButton});
}

SendingFileFormImpl::~SendingFileFormImpl() = default;

// Describes the file to the core for both kinds of cancel, with the full path in the file system's
// encoding.
Velmar::FileInfo SendingFileFormImpl::fileRecord() const
{
    return Velmar::FileInfo(mFileInfo.fileName().toStdString(), QFile::encodeName(mFileInfo.absoluteFilePath()).toStdString(),
                            mFileInfo.size());
}

// Here the terminate button carries the finished state, as the finish button does in the receiving
// dialog.
bool SendingFileFormImpl::isFinished() const
{
    return !mTerminatePushButton->isHidden();
}

void SendingFileFormImpl::showTransferState(int state)
{
    const QString name = mPeerName.toHtmlEscaped();
    showHeading(state, tr("<b>Waiting for %1 to respond...</b>").arg(name), tr("<b>Sending file to %1...</b>").arg(name),
                tr("<b>File sent.</b>"));
}

// Reasons: 0 request withdrawn here, 1 transfer cancelled here, 2 cancelled by the peer, 3
// connection error, 4 declined by the peer. -1 shows the stored one again.
void SendingFileFormImpl::showEndReason(int reason)
{
    if (reason != -1)
        mEndReason = reason;
    const char* const texts[] = {" You have cancelled the request to %1", " You have cancelled the file transfer.",
                                 " %1 cancel the file transfer", " Network connection error.",
                                 " %1 has declined the request."};
    if (mEndReason < 0 || mEndReason > 4)
        return;
    QString text = tr(texts[mEndReason]);
    // Some of the texts have no placeholder, and QString::arg would print a warning for those.
    if (text.contains(QLatin1String("%1")))
        text = text.arg(mPeerName);
    mPeerBackTextLabel->setText(text);
}

void SendingFileFormImpl::languageChange()
{
    setWindowTitle(tr("Sending file - %1").arg(mFileInfo.fileName()));
    // A label already chosen by ended() survives a change of language; the default is for a button
    // that has no text yet.
    mTerminatePushButton->setText(mTerminatePushButton->text().isEmpty() ? tr("&Terminate") : mTerminatePushButton->text());
    if (mClosePushButton->text().isEmpty())
        mClosePushButton->setText(tr("&Cancel"));
    mCheckBox->setText(tr("Close this window when the file transfer is completed"));
    showTransferState(-1);
    showEndReason(-1);
    mFileSizeTextLabel->setText(tr("File Size: ") + filetransfer::formatFileSize(mFileInfo.size()));
    mFileNameTextLabel->setText(mFileInfo.absoluteFilePath());
    if (!mProgressTimer.isActive() && mHeadingState == 0)
        mSpeedTextLabel->setText(tr("Time Remaining: "));
}

// The peer accepted. Swapping the buttons also changes what a cancel does: cancelFile for a
// waiting request, cancelTransfer for a running one.
void SendingFileFormImpl::onTransferStarted()
{
    mCancelPushButton->hide();
    mTerminatePushButton->hide();
    mClosePushButton->setText(tr("&Cancel"));
    mClosePushButton->show();
    showTransferState(1);
    mProgressTimer.start();
}

void SendingFileFormImpl::mProgressTimer_timeout()
{
    showProgress(mFileInfo.fileName().toStdString(), mFileInfo.size(), true);
}

// A reason of -1 means success: the strip stays hidden and the caller sets the heading. Other
// reasons fill the strip and leave the heading at state 1.
void SendingFileFormImpl::ended(const char* terminateText, int reason)
{
    mProgressTimer.stop();
    mCancelPushButton->hide();
    mClosePushButton->hide();
    mTerminatePushButton->setText(tr(terminateText));
    mTerminatePushButton->show();
    if (reason >= 0)
    {
        showEndPanel(true);
        showEndReason(reason);
        showTransferState(1);
    }
}

void SendingFileFormImpl::onTransferCompleted(const QString& key)
{
    takeKey(key);
    ended("&OK", -1);
    showTransferState(2);
    showFinishedProgress();
    setEnded(true);
    if (mCheckBox->isChecked())
        close();
}

// A dialog that is already finished keeps its reason. If the user cancelled with reason 1 and the
// core then reports a cancel with reason 2, the text stays at 1 and just the ended flag is set.
void SendingFileFormImpl::endedByPeer(const QString& key, const char* terminateText, int reason)
{
    takeKey(key);
    if (!isFinished())
        ended(terminateText, reason);
    setEnded(true);
}

void SendingFileFormImpl::onTransferCancelled(const QString& key)
{
    mProgressTimer.stop();
    endedByPeer(key, "&Close", 2);
}

void SendingFileFormImpl::onTransferFailed(const QString& key)
{
    endedByPeer(key, "&Cancel", 3);
}

void SendingFileFormImpl::onRequestDeclined(const QString& key)
{
    endedByPeer(key, "&Close", 4);
}

// Withdraws a request the peer has not answered yet.
void SendingFileFormImpl::mCancelPushButton_clicked()
{
    if (!confirmCancel(tr("Send file"), tr("Are you sure you want to cancel the file transfer?")))
        return;
    if (mCore)
        mCore->cancelFile(mPeerId.toStdString(), fileRecord());
    ended("&OK", 0);
    closeSoon(mTerminatePushButton);
}

// Stops a running transfer. Despite its name, this button closes the dialog only through
// closeSoon, after the user has agreed.
void SendingFileFormImpl::mClosePushButton_clicked()
{
    if (!confirmCancel(tr("Send file"), tr("Are you sure you want to cancel the file transfer?")))
        return;
    if (mCore)
        mCore->cancelTransfer(mPeerId.toStdString(), fileRecord());
    ended("&Cancel", 1);
    closeSoon(mTerminatePushButton);
}

void SendingFileFormImpl::mTerminatePushButton_clicked()
{
    close();
}

void SendingFileFormImpl::mCheckBox_clicked()
{
    if (mPrefs)
        mPrefs->setSenderClosDialogWhenFinished(mCheckBox->isChecked());
}

// Picks the cancel that fits the current stage. If neither button is showing there is nothing to
// ask, and closeEvent decides from the state alone.
bool SendingFileFormImpl::askBeforeClosing()
{
    if (!mCancelPushButton->isHidden())
        mCancelPushButton_clicked();
    else if (!mClosePushButton->isHidden())
        mClosePushButton_clicked();
    return true;
}
