#pragma once

// The call monitor of the main window: one row per call in progress, and
// below the rows a notice of missed calls and received call-me requests; and
// the balance panel with the account's credit. GUI thread only.

#include "velmar/Vemvox-QT/widgets/QImagePanel.h"

#include <QMap>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

class QActiveLabel;
class QPanel;
class QContextMenuEvent;
class QImageButtonV3;
class QLabel;
class QResourceManager;
class MonitorPanel;
namespace Velmar {
class VelmarDoc;
}

// The notice row: "You have n missed calls" and "You have n Call-Me requests",
// each a link; hidden while both counts are 0.
class InfoItemPanel : public QImagePanel
{
    Q_OBJECT
public:
    InfoItemPanel(QPixmap* icon, QWidget* parent = nullptr, const char* name = nullptr);

    void setMissedCalls(int count);
    void setCallMes(int count);
    int missedCalls() const { return mMissedCalls; }
    int callMes() const { return mCallMes; }
    QActiveLabel* missedCallsLabel() const { return mMissedCallsLabel; }
    QActiveLabel* callMesLabel() const { return mCallMesLabel; }
    void setFonts(const QFont& font);
    // The strip behind the notice (the skin's); stretched to the height of two
    // lines when both counts show.
    void setPieces(QPixmap* left, QPixmap* centre, QPixmap* right);

public slots:
    void languageChange();

signals:
    void onMissedCallsClicked();
    void onCallMesClicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    void layoutLabels();

    QActiveLabel* mMissedCallsLabel;
    QActiveLabel* mCallMesLabel;
    QLabel* mInfoIconLabel;
    QPixmap* mPieces[3] = {nullptr, nullptr, nullptr};
    QPixmap mStretched[3];
    int mBaseHeight = 20;
    int mMissedCalls = 0;
    int mCallMes = 0;
};

// A selectable row of the monitor with a normal, a hover and a selected look.
class SessionItemPanel : public QImagePanel
{
    Q_OBJECT
public:
    SessionItemPanel(QResourceManager* resources, QWidget* parent = nullptr, const char* name = nullptr);
    ~SessionItemPanel() override;

    // What a row offers the window; a plain row offers nothing.
    virtual bool isActive() const { return true; }
    virtual bool canAnswer() const { return false; }
    virtual bool canReject() const { return false; }
    virtual bool canHangup() const { return false; }
    virtual bool canResume() const { return false; }
    virtual bool canHold() const { return false; }
    virtual QString peerId() const { return QString(); }
    bool isSelected() const { return mSelected; }
    void setSelected(bool selected);
    bool isHovered() const { return mHover; }
    MonitorPanel* monitor() const { return mMonitor; }
    void detachFromMonitor() { mMonitor = nullptr; }

signals:
    void onSelected();
    void onDeselected();
    void onDoubleClicked();

public slots:
    void onContextButtonClicked() {}

protected:
    // The three looks, each a (left, centre, right) triple by the names' prefix.
    void setLooks(const char* left, const char* centre, const char* right);
    void applyLook();
    QPixmap* pixmap(const QString& id) const;

    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

    QResourceManager* mResources;
    MonitorPanel* mMonitor = nullptr;
    QImageButtonV3* mContextButton = nullptr;

private:
    struct Triple
    {
        QPixmap* left = nullptr;
        QPixmap* centre = nullptr;
        QPixmap* right = nullptr;
    };
    Triple mNormal, mOver, mSelectedLook;
    bool mSelected = false;
    bool mHover = false;
};

// The row of one call: state, party, elapsed time, microphone and network
// meters. Keyed by the call's id; it also keeps the peer's SIP address.
class CallSessionItemPanel : public SessionItemPanel
{
    Q_OBJECT
public:
    enum State
    {
        NoState = 0,
        InCall = 1,
        Receiving = 2,
        Calling = 3,
        Holding = 4,
        OnHold = 5,
        Ending = 6
    };
    // Colours of the meters.
    static const QColor kNetworkColour;
    static const QColor kMicColour;
    static const QColor kOffColour;

    CallSessionItemPanel(const QString& peerId, const QString& displayName, QResourceManager* resources,
                         QWidget* parent = nullptr, const char* name = nullptr);
    ~CallSessionItemPanel() override;

    // The key of the row: the call's id.
    QString peerId() const override { return mPeerId; }
    QString sessionId() const { return mPeerId; }
    QString displayName() const { return mDisplayName; }
    void setDisplayName(const QString& name);
    // The peer's SIP address (for the contact it belongs to); may be empty.
    QString peerAddress() const { return mPeerAddress; }
    void setPeerAddress(const QString& address) { mPeerAddress = address; }

    // Whether the core's session of the call allows it now.
    bool isActive() const override { return mState != Ending; }
    bool canAnswer() const override;
    bool canReject() const override;
    bool canHangup() const override;
    bool canHold() const override;
    bool canResume() const override;

    void setCalling();
    void setReceiving();
    void setInCall();
    void setHolding();
    void setOnHold();
    void setEnding(const QString& text = QString());
    void setStateText(const QString& text);
    void setMicLevel(int level);
    void setNetworkValue(unsigned short value);
    void setMuted(bool muted);

    int state() const { return mState; }
    QString stateText() const { return mStateText; }
    QString elapsedText() const { return mElapsedText; }
    bool isCompact() const { return mCompact; }
    bool isMuted() const { return mMuted; }
    int micBars() const { return mMuted ? 0 : mMicBars; }
    int networkBars() const { return mNetworkBars; }
    std::time_t startTime() const { return mStartTime; }
    void setStartTime(std::time_t seconds) { mStartTime = seconds; }
    bool timerRunning() const { return mTimerId != -1; }

    // "hh:mm:ss" of a number of seconds; hours count on past 24.
    static QString formatElapsed(long long seconds);
    // The state text of a state code (translated; empty for unknown codes).
    static QString stateTextOf(int state);
    // Bars of a network value (5 best .. 0) and of a microphone level 0..9.
    static int networkBarsOf(unsigned value);
    static int micBarsOf(int level);
    // The clock the elapsed time is read from (seconds since 1970).
    static void setClock(std::function<std::time_t()> clock);
    static std::time_t now();

public slots:
    void languageChange();
    void onCallEnded();
    void onOwnerDraw(QPainter* painter, const QRect& rect);
    // One tick of the elapsed time (also what the row's timer runs).
    void tick();

signals:
    void onContextMenu(CallSessionItemPanel* row, QContextMenuEvent* event);

protected:
    void changeEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void setFullLook(bool full);
    void setToolTipOfState();
    void drawBars(QPainter& p, int x, int y, int count, const QColor& colour);
    std::set<int> sessionActions() const;

    QString mPeerId;
    QString mDisplayName;
    QString mPeerAddress;
    int mState = NoState;
    QString mStateText;
    std::time_t mStartTime = 0;
    QString mElapsedText;
    int mTimerId = -1;
    bool mMuted = false;
    bool mCompact = true;
    int mMicLevel = 0;
    int mMicBars = 0;
    unsigned short mNetworkValue = 255;
    int mNetworkBars = 0;
};

// The container of the call rows and of the notice row. The window's call
// events drive it: addCallSession (call id, name) for a new call, then the
// row's setCalling / setReceiving / setInCall / setHolding / setOnHold /
// setEnding (a text for the reason; the row goes 2 s later), setStateText for
// a failure, setNetworkValue on the call's row and setMicLevel on every row;
// findCallSession reaches a row by its call id; the notice counts and clearAll
// (sign-out) below.
class MonitorPanel : public QImagePanel
{
    Q_OBJECT
public:
    MonitorPanel(QResourceManager* resources, QWidget* parent = nullptr, const char* name = nullptr);
    ~MonitorPanel() override;

    // The core the rows ask for their actions and the microphone state; the
    // main window's when none was set.
    void setCore(Velmar::VelmarDoc* core) { mCore = core; }
    Velmar::VelmarDoc* core() const;

    CallSessionItemPanel* addCallSession(const QString& peerId, const QString& displayName);
    CallSessionItemPanel* findCallSession(const QString& peerId) const;
    CallSessionItemPanel* selectedSession() const;
    const std::vector<SessionItemPanel*>& rows() const { return mRows; }
    void clearAll();
    void setMuted(bool muted);
    void setFonts(const QFont& font);
    void clearMissedCalls();
    void addMissedCall();
    void clearCallMes();
    void addCallMe();
    InfoItemPanel* infoPanel() const { return mInfo; }

    // A row going away tells its monitor (its destructor).
    void removeRow(SessionItemPanel* row);

public slots:
    void adjustAllPanelPos();
    void onSessionItemPanelSelected();
    void onSessionItemPanelDeselected();
    void onSessionItemPanelDBClicked();
    void missedCallsClicked();
    void callMesClicked();

signals:
    void onMissedCallsClicked();
    void onCallMesClicked();
    void onSessionSelected(SessionItemPanel* row);
    void onCallSessionItemContextMenu(CallSessionItemPanel* row, QContextMenuEvent* event);
    void onSessionItemDoubleClicked(SessionItemPanel* row);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeInfo();
    void scheduleLayout();

    QResourceManager* mResources;
    Velmar::VelmarDoc* mCore = nullptr;
    InfoItemPanel* mInfo;
    bool mInfoShown = false;
    bool mDeselecting = false;
    QMap<QString, CallSessionItemPanel*> mSessions;
    std::vector<SessionItemPanel*> mRows;
};

// The credit caption and value below the monitor.
class BalancePanel : public QImagePanel
{
    Q_OBJECT
public:
    explicit BalancePanel(QWidget* parent = nullptr, const char* name = nullptr);

    // The brand name and co-brand id the caption uses.
    void setBrandSource(std::function<QString()> brandName, std::function<int()> coBrandId);
    void setBalance(const QString& caption, const QString& value);
    void reset();
    void setFont(const QFont& font);
    QActiveLabel* captionLabel() const { return mCaption; }
    QActiveLabel* valueLabel() const { return mValue; }

public slots:
    void languageChange();

signals:
    void onBalanceCaptionClicked();

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QActiveLabel* mCaption;
    QActiveLabel* mValue;
    QString mCaptionText;
    QString mValueText;
    std::function<QString()> mBrandName;
    std::function<int()> mCoBrandId;
};

// Docks the balance panel and the monitor at the bottom of the main window's
// console (in that order, so the monitor stands above the balance), with their
// skin: the monitor's frame and fill colour, the balance's strip and colour.
// The balance panel starts hidden; the monitor is 1 pixel high until it holds
// a row or a notice.
void dockMonitorPanels(QPanel* console, MonitorPanel* monitor, BalancePanel* balance, QResourceManager* appResources,
                       const QColor& skinColour);
