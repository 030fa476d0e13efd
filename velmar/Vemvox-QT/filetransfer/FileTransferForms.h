#pragma once

// The two file-transfer dialogs. Each follows one file with one contact:
// the receiving dialog lets the user save an offered file (which accepts it)
// or refuse it; the sending dialog waits for the contact to accept. Both show
// the progress, the rate and the time left while the file moves, and how the
// transfer ended; neither can be closed while the transfer is undecided
// without answering its question first. The main window forwards the core's
// file events to them (FileTransfers). Non-modal; GUI thread only.

#include "velmar/useragent/FileInfo.h"

#include <QDialog>
#include <QFileInfo>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

class IUserPreferences;
class QCheckBox;
class QFrame;
class QLabel;
class QPanel;
class QProgressBar;
class QResourceManager;
class QSkinCtrlV2;
class QStackedWidget;
namespace Velmar {
class VelmarDoc;
}

// What both dialogs share: the skin frame, the blue end-reason panel, the
// heading, the progress page and the buttons in the bottom right corner.
class FileTransferFormBase : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kProgressMs = 500;
    static constexpr int kAutoCloseMs = 500;

    const QString& transferKey() const { return mKey; }
    bool isEnded() const { return mEnded; }
    // The heading shown (0 undecided, 1 the file moving, 2 done) and the end
    // reason on the end panel (-1 none; the numbers are each dialog's own).
    int headingState() const { return mHeadingState; }
    int endReason() const { return mEndReason; }
    // Closes at once, whatever the state (shutdown).
    void forceClose();

    // The widgets, by their form names.
    QLabel* mPeerBackTextLabel = nullptr; // the end reason
    QLabel* mPixmapLabel = nullptr;
    QFrame* mInfoFrame = nullptr;
    QLabel* mSendFileInfoTextLabel = nullptr; // the heading
    QStackedWidget* mWidgetStack = nullptr;
    QWidget* mInfoStackPage = nullptr;
    QWidget* mWaitStackPage = nullptr;
    QProgressBar* mTransferProgressBar = nullptr;
    QLabel* mFileInfoTextLabel = nullptr; // the path
    QLabel* mSpeedTextLabel = nullptr;
    QLabel* mTransferTextLabel = nullptr; // the size
    QCheckBox* mCheckBox = nullptr;

signals:
    void DialogClose(const QString& key);

protected:
    FileTransferFormBase(Velmar::VelmarDoc* core, IUserPreferences* prefs, QResourceManager* appRes,
                         QResourceManager* skin, const QString& peerId, const QString& peerName, QWidget* parent,
                         const char* name);
    ~FileTransferFormBase() override;

    // Puts the widgets made by the form into the skin frame and shows the
    // first page with the heading of an undecided transfer; the buttons
    // named are hidden until their state comes.
    void finishConstruction(bool closeWhenFinished, std::initializer_list<QPushButton*> hidden);
    // A button in the bottom right row, its click going to `slot`.
    template <class Form>
    QPushButton* addButton(const char* name, void (Form::*slot)())
    {
        QPushButton* b = addButton(name);
        connect(b, &QPushButton::clicked, static_cast<Form*>(this), slot);
        return b;
    }
    QPushButton* addButton(const char* name);
    // Lays the widgets out down a stack page, top-aligned.
    static void fillPage(QWidget* page, std::initializer_list<QWidget*> widgets);
    // The heading of the state given (-1: the present one): 0 undecided,
    // 1 the file moving, 2 done.
    void showHeading(int state, const QString& undecided, const QString& moving, const QString& done);
    // Before cancelling a transfer still under way: asks, and is true to go
    // on. A finished one only marks the dialog ended.
    bool confirmCancel(const QString& caption, const QString& question);
    // The transfer is over: the dialog closes itself a moment later (through
    // `finish`, as if the user pressed it).
    void closeSoon(QPushButton* finish);
    void showEndPanel(bool on);
    // Asks a question (the warning box with Yes and No); false for No and
    // when the dialog closed meanwhile.
    bool ask(const QString& caption, const QString& text);
    // One progress step: the bar, the rate and the time left.
    void showProgress(const std::string& fileName, std::int64_t size, bool sending);
    void showFinishedProgress();
    void takeKey(const QString& key);
    void setEnded(bool ended) { mEnded = ended; }
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    virtual void languageChange() = 0;
    // The "close when finished" box was clicked (the setting follows it).
    virtual void mCheckBox_clicked() = 0;
    virtual void mProgressTimer_timeout() = 0;
    // True when closing may go on after the question of the current state.
    virtual bool askBeforeClosing() = 0;
    virtual bool isFinished() const = 0;

    Velmar::VelmarDoc* mCore;
    IUserPreferences* mPrefs;
    QResourceManager* mAppRes;
    QResourceManager* mSkin;
    QString mPeerId;
    QString mPeerName;
    QString mKey;
    QTimer mProgressTimer;
    QWidget* mBody = nullptr;
    QWidget* mButtonRow = nullptr;
    QPanel* mContent = nullptr;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
    bool mEnded = false;
    bool mForced = false;
    bool mAsking = false;
    int mHeadingState = -1;
    int mEndReason = -1;
};

class ReceivingFileFormImpl : public FileTransferFormBase
{
    Q_OBJECT
public:
    // `fileName` is the offered name (UTF-8), already reduced to a base name.
    ReceivingFileFormImpl(Velmar::VelmarDoc* core, IUserPreferences* prefs, QResourceManager* appRes,
                          QResourceManager* skin, const QString& peerId, const QString& peerName,
                          const std::string& fileName, std::int64_t size, QWidget* parent = nullptr,
                          const char* name = "ReceivingFileFormImpl");
    ~ReceivingFileFormImpl() override;

    void onTransferCompleted(const QString& receivedPath, const QString& key);
    void onTransferCancelled(const QString& key);
    void onTransferFailed(const QString& key);
    void onRequestCancelled(const QString& key);

    const QString& savePath() const { return mSavePath; }
    const Velmar::FileInfo& fileInfo() const { return mFile; }

    QLabel* mRecvFileNameTextLabel = nullptr;
    QPushButton* mSavePushButton = nullptr;
    QPushButton* mOpenPushButton = nullptr;
    QPushButton* mOpenFolderPushButton = nullptr;
    QPushButton* mRejectPushButton = nullptr;
    QPushButton* mCancelPushButton = nullptr;
    QPushButton* mFinishPushButton = nullptr;

public slots:
    void mCancelPushButton_clicked();
    void mSavePushButton_clicked();
    void mOpenPushButton_clicked();
    void mOpenFolderPushButton_clicked();
    void mProgressTimer_timeout() override;
    void mFinishPushButton_clicked();
    void mRejectPushButton_clicked();
    void mCheckBox_clicked() override;
    void languageChange() override;

protected:
    bool askBeforeClosing() override;
    bool isFinished() const override;

private:
    void showTransferState(int state);
    void showEndReason(int reason, const QString& detail = QString());
    void ended(const char* finishText, int reason);

    Velmar::FileInfo mFile;
    QString mSavePath;
    QString mFailure;
    bool mCancelledHere = false;
};

class SendingFileFormImpl : public FileTransferFormBase
{
    Q_OBJECT
public:
    SendingFileFormImpl(Velmar::VelmarDoc* core, IUserPreferences* prefs, QResourceManager* appRes,
                        QResourceManager* skin, const QString& peerId, const QString& peerName, const QFileInfo& file,
                        QWidget* parent = nullptr, const char* name = "SendingFileFormImpl");
    ~SendingFileFormImpl() override;

    void onTransferStarted();
    void onTransferCompleted(const QString& key);
    void onTransferCancelled(const QString& key);
    void onTransferFailed(const QString& key);
    void onRequestDeclined(const QString& key);

    // The record the core knows the transfer by.
    Velmar::FileInfo fileRecord() const;

    QLabel* mFileSizeTextLabel = nullptr;
    QLabel* mFileNameTextLabel = nullptr;
    QPushButton* mTerminatePushButton = nullptr;
    QPushButton* mCancelPushButton = nullptr;
    QPushButton* mClosePushButton = nullptr;

public slots:
    void mCancelPushButton_clicked();
    void mProgressTimer_timeout() override;
    void mClosePushButton_clicked();
    void mTerminatePushButton_clicked();
    void mCheckBox_clicked() override;
    void languageChange() override;

protected:
    bool askBeforeClosing() override;
    bool isFinished() const override;

private:
    void showTransferState(int state);
    void showEndReason(int reason);
    void ended(const char* terminateText, int reason);
    // The core reports the end (the peer, the network): unless already over.
    void endedByPeer(const QString& key, const char* terminateText, int reason);

    QFileInfo mFileInfo;
};
