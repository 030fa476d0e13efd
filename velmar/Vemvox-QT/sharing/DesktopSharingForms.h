#pragma once

// The desktop-sharing dialog: one sentence on the state of the session, the
// answers that fit it (accept, decline, stop, cancel, yes, no, OK) and a tool
// bar to call, hold, resume, message or send a file to the peer. The host
// shows its desktop, the viewer views the peer's. QVncManager creates at most
// one at a time and acts on its signals. GUI thread only.

#include <QDialog>

#include <map>
#include <memory>
#include <string>

class QFrame;
class QImageButtonV3;
class QLabel;
class QPanel;
class QPushButton;
class QResourceManager;
class QSkinCtrlV2;

class DesktopSharingFormImpl : public QDialog
{
    Q_OBJECT
public:
    using PeerTable = std::map<std::string, QString>;

    // Answer buttons as bits.
    enum Button
    {
        Accept = 1,
        Decline = 2,
        Stop = 4,
        Ok = 8,
        Cancel = 16,
        Yes = 32,
        No = 64
    };

    ~DesktopSharingFormImpl() override;

    virtual bool isHost() const = 0;
    int state() const { return mState; }
    int errorCode() const { return mError; }
    // The dialog's peer: the first of the table, else the last removed.
    std::string peer() const;
    QString peerName() const;
    QString nameOf(const std::string& peer) const;
    QString text() const;
    // The answer buttons shown, as bits.
    int visibleButtons() const;

    virtual void setError(int code);
    virtual void onAccepted(const std::string& peer);
    virtual void onDeclined(const std::string& peer);
    virtual void onPeerLeft(const std::string& peer) = 0;
    virtual void onInvitationCancelled(const std::string& peer, bool flag);
    virtual void setState(int code, const QString& name);

    // The manager's choice of the call buttons: one of Call, Hold, Resume is
    // shown with the given enabled state; the IM button on or off.
    enum CallButton
    {
        CallBtn,
        HoldBtn,
        ResumeBtn
    };
    void showCallButton(CallButton which, bool enabled);
    void setIMButtonEnabled(bool on);

    QLabel* mDescriptionTextLabel = nullptr;
    QPushButton* mAcceptPushButton = nullptr;
    QPushButton* mYesPushButton = nullptr;
    QPushButton* mDeclinePushButton = nullptr;
    QPushButton* mStopPushButton = nullptr;
    QPushButton* mOkPushButton = nullptr;
    QPushButton* mNoPushButton = nullptr;
    QPushButton* mCancelPushButton = nullptr;
    QImageButtonV3* mCallButton = nullptr;
    QImageButtonV3* mHoldButton = nullptr;
    QImageButtonV3* mResumeButton = nullptr;
    QImageButtonV3* mIMButton = nullptr;
    QImageButtonV3* mFileTransferButton = nullptr;

signals:
    void rejectInvitation(const std::string& peer);
    void acceptInvitation(const std::string& peer);
    void closeVnc(const std::string& peer, bool terminate);
    void sendBuddyIm(const std::string& peer);
    void callBuddy(const std::string& peer);
    void holdBuddy(const std::string& peer);
    void resumeBuddy(const std::string& peer);
    void sendBuddyFile(const std::string& peer);
    void callBtnClicked();
    void holdBtnClicked();
    void resumeBtnClicked();

public slots:
    void languageChange();
    void show();
    virtual void mAcceptPushButton_clicked() = 0;
    virtual void mDeclinePushButton_clicked();
    virtual void mStopPushButton_clicked() {}
    virtual void mOkPushButton_clicked();
    virtual void mCancelPushButton_clicked();
    virtual void mYesPushButton_clicked() {}
    virtual void mNoPushButton_clicked() {}
    void mCallButton_clicked();
    void mHoldButton_clicked();
    void mResumeButton_clicked();
    void mIMButton_clicked();
    void mFileTransferButton_clicked();
    void onAssociatedFormCallBtnClicked();
    void onAssociatedFormHoldBtnClicked();
    void onAssociatedFormResumeBtnClicked();

protected:
    DesktopSharingFormImpl(QResourceManager* appRes, QResourceManager* skin, const PeerTable& peers, bool startedByUser,
                           QWidget* parent, const char* name);
    void removePeer(const std::string& peer);
    // Shows the answers `bits` names; the focus and Enter go to defaultAnswer().
    void showButtons(int bits);
    // The answer Enter presses, and the one Escape presses, among those shown.
    QPushButton* defaultAnswer() const;
    QPushButton* escapeAnswer() const;
    void setText(const QString& text);
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    // The close of the window in the current state: true to close now.
    virtual bool closeInState();

    PeerTable mPeers;
    std::pair<std::string, QString> mLastRemoved;
    int mError = 0;
    int mState = 0;
    QString mStateName;
    bool mStartedByUser = false;
    QPanel* mContent = nullptr;
    std::unique_ptr<QSkinCtrlV2> mSkinCtrl;
};

class DesktopSharingFormHostImpl : public DesktopSharingFormImpl
{
    Q_OBJECT
public:
    DesktopSharingFormHostImpl(QResourceManager* appRes, QResourceManager* skin, const PeerTable& peers,
                               bool startedByUser, QWidget* parent = nullptr,
                               const char* name = "MainFormImpl::DesktopSharingFormHostImpl");
    bool isHost() const override { return true; }
    void onAccepted(const std::string& peer) override;
    void onPeerLeft(const std::string& peer) override;
    void setState(int code, const QString& name) override;

public slots:
    void mAcceptPushButton_clicked() override;
    void mStopPushButton_clicked() override;
    void mYesPushButton_clicked() override;
    void mNoPushButton_clicked() override;

protected:
    bool closeInState() override;
};

class DesktopSharingFormViewerImpl : public DesktopSharingFormImpl
{
    Q_OBJECT
public:
    DesktopSharingFormViewerImpl(QResourceManager* appRes, QResourceManager* skin, const PeerTable& peers,
                                 bool startedByUser, QWidget* parent = nullptr,
                                 const char* name = "MainFormImpl::DesktopSharingFormViewerImpl");
    bool isHost() const override { return false; }
    void onAccepted(const std::string& peer) override;
    void onPeerLeft(const std::string& peer) override;
    void setState(int code, const QString& name) override;

public slots:
    void mAcceptPushButton_clicked() override;

protected:
    bool closeInState() override;
};
