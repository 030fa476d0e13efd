#pragma once

#include "velmar/Vemvox-QT/frame/QSkinFormV2.h"
#include "velmar/Vemvox-QT/im/MessageHistory.h"
#include "velmar/Vemvox-QT/im/QIMLogForm.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QColor>
#include <QFont>
#include <QPointer>

#include <memory>
#include <string>

class CEmotIconInfo;
class IIMHost;
class QAction;
class QEmoticonIconChooseForm;
class QIMLogForm;
class QIMTextEdit;
class QImageButtonV3;
class QImageMenuBar;
class QInfoPanel;
class QLabel;
class QMenu;
class QPanel;
class QResourceManager;
class QSplitter;
class QStatusBarEx;
class QTitlePanel;
class QWebBrowser;

// The conversation window with one contact: the conversation so far, the
// input for the next message with its font and emoticons, the contact's
// presence with a line that explains it, and the call, desktop-sharing, file
// and history buttons. Every message shown is added to the contact's history
// file at once. One window per contact, made and found through IMForms.h;
// it is deleted when it is closed. GUI thread only.
class QIMForm : public QSkinFormV2
{
    Q_OBJECT
public:
    QIMForm(const std::string& contactId, QResourceManager* appResources, QResourceManager* skin,
            QWidget* parent = nullptr, const char* name = nullptr);
    ~QIMForm() override;

    const std::string& contactId() const { return mContactId; }
    IIMHost* host() const { return mHost; }

    // Shows the contact's presence: `buddy`, or the core's record when null.
    void updatePresence(const Velmar::BuddyInfo* buddy = nullptr);
    // Enables the input and Send as the contact and the user's own presence allow.
    void validateSendButton();
    // The popup menus and the menu bar take the font.
    void updateFont(const QFont& font);
    QString historyFilePath() const;

    // Records a message for the history and writes it.
    void appendHistoryMessage(const QString& from, const QString& to, const QString& text);

    // What the window shows (tests and the benchmark).
    QWebBrowser* conversationView() const { return mConversation; }
    QIMTextEdit* messageInput() const { return mMessageTextEdit; }
    QInfoPanel* infoPanel() const { return mInfoPanel; }
    QString infoText() const;
    // The contact's name and status as the name bar shows it (uncut).
    QString nameText() const { return mName; }
    bool timestampsShown() const { return mTimestamp; }
    int headerCount() const { return mHeaderCounter; }
    QEmoticonIconChooseForm* emoticonChooser() const { return mEmoticonChooser; }
    QIMLogForm* logForm() const { return mLogForm; }
    // The reason the history could not be written, empty when it could.
    QString historyError() const { return mHistoryError; }
    QFont inputFont() const { return mInputFont; }
    QColor inputColour() const { return mInputColour; }

signals:
    void callBtnClicked();
    void holdBtnClicked();
    void resumeBtnClicked();

public slots:
    void languageChange() override;
    void do_View_Timestamp();
    void onChangeFontButtonClicked();
    void onEmoticonButtonClicked();
    void onTimestampToggled(bool on);
    void onSendButtonClicked();
    void onMessageTextEditChanged();
    void onMessageFailed(const std::string& text, int number);
    void onMessageArrived(const std::string& text, int number);
    void onEmotIconSelected(const CEmotIconInfo* emoticon);
    void onAnswerButtonClicked();
    void onHoldButtonClicked();
    void onResumeButtonClicked();
    void onHangUpButtonClicked();
    void onConversationLinkClicked(const QString& url);
    void onHistoryButtonClicked();
    void onSendFileButtonClicked();
    void onCloseIMLogForm(QObject* form);
    void onSetIMTextFocus();
    void onMenuBarFontChange();
    void onInviteToShow();
    void onInviteToView();
    void validateAnswerHangUpButton();
    void onAssociatedFormCallBtnClicked();
    void onAssociatedFormHoldBtnClicked();
    void onAssociatedFormResumeBtnClicked();
    // Applies a font and colour to the input (the font dialog's result) and
    // stores them.
    void setInputFont(const QFont& font, const QColor& colour);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void windowActivationChange(bool wasActive) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenuBar();
    void buildToolBar();
    void buildConversationPane();
    void buildInputPane();
    void loadInputFont();
    void saveInputFont();
    QImageButtonV3* imageButton(QWidget* parent, const char* name, const char* image, bool toggle = false);
    void reloadButtonImages();
    void showCallButton(QImageButtonV3* which);
    bool canReceiveMessages() const;
    void setInfoText(const QString& text);
    void layoutInfoLine();
    void refreshTitleAndName(const Velmar::BuddyInfo* buddy);
    void showName();
    void showHeader(const QString& text, bool failure);
    void showBody(const QString& html);
    void recordAndShowError(const QString& from, const QString& to, const QString& text);
    void sendFiles(const QStringList& paths);
    QPixmap* pixmap(const char* id) const;

    std::string mContactId;
    IIMHost* mHost;
    QResourceManager* mAppRes;
    QResourceManager* mSkin;
    bool mTimestamp = false;
    int mHeaderCounter = 0;
    im::MessageHistoryFile mHistory;
    QString mHistoryError;
    QPointer<QIMLogForm> mLogForm;
    QEmoticonIconChooseForm* mEmoticonChooser = nullptr;
    QFont mInputFont;
    QColor mInputColour;
    QString mInfo;
    QString mName;

    QImageMenuBar* mMenuBar = nullptr;
    QMenu* mViewMenu = nullptr;
    QAction* mTimestampItem = nullptr;
    QAction* mViewBarItem = nullptr;
    QAction* mConnectBarItem = nullptr;
    QAction* mHelpBarItem = nullptr;
    QPanel* mToolButtonPanel = nullptr;
    QImageButtonV3* mCallButton = nullptr;
    QImageButtonV3* mHoldButton = nullptr;
    QImageButtonV3* mResumeButton = nullptr;
    QImageButtonV3* mHangUpButton = nullptr;
    QImageButtonV3* mDesktopSharingButton = nullptr;
    QMenu* mDesktopSharingPopupMenu = nullptr;
    QAction* mShowDesktopItem = nullptr;
    QAction* mViewDesktopItem = nullptr;
    QImageButtonV3* mSendFileButton = nullptr;
    QImageButtonV3* mHistoryButton = nullptr;
    QSplitter* mSplitterMain = nullptr;
    QPanel* mTopPanel = nullptr;
    QTitlePanel* mGuestViewTitlePanel = nullptr;
    QLabel* mToLabel = nullptr;
    QLabel* mBuddyStatusPixLabel = nullptr;
    QLabel* mNameLabel = nullptr;
    QInfoPanel* mInfoPanel = nullptr;
    QWebBrowser* mConversation = nullptr;
    QPanel* mBottomPanel = nullptr;
    QTitlePanel* mTextInputTitlePanel = nullptr;
    QImageButtonV3* mFontButton = nullptr;
    QImageButtonV3* mEmoticonButton = nullptr;
    QImageButtonV3* mTimestampButton = nullptr;
    QIMTextEdit* mMessageTextEdit = nullptr;
    QPanel* mSendBtnPanel = nullptr;
    QImageButtonV3* mSendButton = nullptr;
    QStatusBarEx* mStatusBarEx = nullptr;
};
