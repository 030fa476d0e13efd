#pragma once

// The four notifications about a contact above the task bar: signed in,
// signed off, available as asked (notify-me), and calling. Each is keyed by
// the contact's buddy id; a new one for a contact replaces the open one. The
// three contact notifications only post the main window an event
// (VemvoxCustomEvents::QBuddyEvent 1006 call, 1007 message, 1008 notify-me);
// the incoming-call one acts on the core at once. GUI thread only.

#include "velmar/Vemvox-QT/frame/QAutoCloseForm.h"

#include <QString>

#include <functional>
#include <string>

class QResourceManager;

class QActiveLabel;
class QImageButtonV3;

// What the four have in common: the two text lines and the buttons.
class QContactNotifyForm : public QAutoCloseForm
{
    Q_OBJECT
public:
    QContactNotifyForm(const std::string& key, QPixmap* background, QPixmap* closeStrip, const QColor& colour,
                       int lifeTimeMs, int style, QWidget* parent, const char* name, Qt::WindowFlags flags);
    ~QContactNotifyForm() override;

    QActiveLabel* line1() const { return mLine1; }
    QActiveLabel* line2() const { return mLine2; }
    QString displayName() const { return mDisplayName; }

protected:
    // A button with the strip of the application resources at a position.
    QImageButtonV3* addButton(const char* name, const char* strip, int x, int y);
    // The contact's name (the core's record), or the null text.
    void lookUpDisplayName();
    void makeLines(const QString& first);
    // Posts the main window a buddy event of that type with the key.
    void postToWindow(int type);

    QString mDisplayName;
    QActiveLabel* mLine1 = nullptr;
    QActiveLabel* mLine2 = nullptr;
};

class BuddyLoginNotifyFormImpl : public QContactNotifyForm
{
    Q_OBJECT
public:
    BuddyLoginNotifyFormImpl(const std::string& key, QPixmap* background, QPixmap* closeStrip, const QColor& colour,
                             int lifeTimeMs, int style, QWidget* parent = nullptr, const char* name = nullptr,
                             Qt::WindowFlags flags = Qt::WindowFlags());
    ~BuddyLoginNotifyFormImpl() override;

public slots:
    void languageChange() override;
    void onLoginCall();
    void onLoginIM();

    QImageButtonV3* callButton() const { return mCallButton; }
    QImageButtonV3* imButton() const { return mIMButton; }

private:
    QImageButtonV3* mCallButton;
    QImageButtonV3* mIMButton;
};

class BuddyLogoffNotifyFormImpl : public QContactNotifyForm
{
    Q_OBJECT
public:
    BuddyLogoffNotifyFormImpl(const std::string& key, QPixmap* background, QPixmap* closeStrip, const QColor& colour,
                              int lifeTimeMs, int style, QWidget* parent = nullptr, const char* name = nullptr,
                              Qt::WindowFlags flags = Qt::WindowFlags());
    ~BuddyLogoffNotifyFormImpl() override;

public slots:
    void languageChange() override;
    void onLogoffNotify();

    QImageButtonV3* notifyButton() const { return mNotifyButton; }

private:
    QImageButtonV3* mNotifyButton;
};

class BuddyNotifyFormImpl : public QContactNotifyForm
{
    Q_OBJECT
public:
    BuddyNotifyFormImpl(const std::string& key, QPixmap* background, QPixmap* closeStrip, const QColor& colour,
                        int lifeTimeMs, int style, QWidget* parent = nullptr, const char* name = nullptr,
                        Qt::WindowFlags flags = Qt::WindowFlags());
    ~BuddyNotifyFormImpl() override;

    // The time of day it was made, "hh:mmAP " (AM or PM, then a blank).
    QString timeText() const { return mTimeText; }
    QImageButtonV3* callButton() const { return mCallButton; }
    QImageButtonV3* imButton() const { return mIMButton; }

public slots:
    void languageChange() override;
    void onAvailableCall();
    void onAvailableIM();

private:
    QString mTimeText;
    QImageButtonV3* mCallButton;
    QImageButtonV3* mIMButton;
};

class IncomingCallNotifyFormImpl : public QContactNotifyForm
{
    Q_OBJECT
public:
    IncomingCallNotifyFormImpl(const std::string& key, QPixmap* background, QPixmap* closeStrip,
                               const QColor& colour, int lifeTimeMs, int style, QWidget* parent = nullptr,
                               const char* name = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~IncomingCallNotifyFormImpl() override;

    // The call the answer and reject buttons act on (the core names a call by
    // an id of its own, the notification by the contact).
    void setCallId(const std::string& callId) { mCallId = callId; }
    const std::string& callId() const { return mCallId; }
    // What the buttons do instead of the defaults (answer or reject the call
    // through the main window's core, open the contact's conversation window);
    // an empty function keeps the default. Each runs before the pop-up closes.
    void setActions(std::function<void()> answer, std::function<void()> reject, std::function<void()> openIM);
    QImageButtonV3* answerButton() const { return mAnswerButton; }
    QImageButtonV3* imButton() const { return mIMButton; }
    QImageButtonV3* rejectButton() const { return mRejectButton; }

public slots:
    void languageChange() override;
    void onIncomingCallAnswer();
    void onIncomingCallHangup();
    void onOpenIM();

private:
    std::string mCallId;
    std::function<void()> mAnswer;
    std::function<void()> mReject;
    std::function<void()> mOpenIM;
    QImageButtonV3* mAnswerButton;
    QImageButtonV3* mIMButton;
    QImageButtonV3* mRejectButton;
};

// The factories: any open notification with the key is closed first; while the
// program is closing nothing is made (null). The caller shows the result.
BuddyLoginNotifyFormImpl* createBuddyLoginNotifyForm(const std::string& key, QPixmap* background,
                                                     QPixmap* closeStrip, const QColor& colour, int lifeTimeMs,
                                                     int style, QWidget* parent = nullptr,
                                                     const char* name = nullptr,
                                                     Qt::WindowFlags flags = Qt::WindowFlags());
BuddyLogoffNotifyFormImpl* createBuddyLogoffNotifyForm(const std::string& key, QPixmap* background,
                                                       QPixmap* closeStrip, const QColor& colour, int lifeTimeMs,
                                                       int style, QWidget* parent = nullptr,
                                                       const char* name = nullptr,
                                                       Qt::WindowFlags flags = Qt::WindowFlags());
BuddyNotifyFormImpl* createBuddyNotifyForm(const std::string& key, QPixmap* background, QPixmap* closeStrip,
                                           const QColor& colour, int lifeTimeMs, int style,
                                           QWidget* parent = nullptr, const char* name = nullptr,
                                           Qt::WindowFlags flags = Qt::WindowFlags());
IncomingCallNotifyFormImpl* createIncomingCallNotifyForm(const std::string& key, QPixmap* background,
                                                         QPixmap* closeStrip, const QColor& colour, int lifeTimeMs,
                                                         int style, QWidget* parent = nullptr,
                                                         const char* name = nullptr,
                                                         Qt::WindowFlags flags = Qt::WindowFlags());

// The main window's way of showing them: the application resources' pictures
// ("SW_bg" and "SW_btn_close"; "SW_bg2" and "SW_btn_close3" for the answer to
// a notify-me request), the window skin's background colour, shown at once.
// Each returns the shown pop-up, or null while the program is closing.
enum class ContactNotice
{
    SignedIn,
    SignedOff,
    Available
};
QAutoCloseForm* showContactNotification(ContactNotice kind, const std::string& key, QResourceManager* appResources,
                                        const QColor& colour, int lifeTimeMs, int style = QAutoCloseForm::Slide);
// The pop-up of an incoming call from the contact `key`; its buttons answer
// and reject `callId` (see IncomingCallNotifyFormImpl::setActions). A life
// time of 0 keeps it until the call is answered or ends.
IncomingCallNotifyFormImpl* showIncomingCallNotification(const std::string& key, const std::string& callId,
                                                         QResourceManager* appResources, const QColor& colour,
                                                         int lifeTimeMs = 0, int style = QAutoCloseForm::Slide);
// The open incoming-call pop-up of the contact, or null.
IncomingCallNotifyFormImpl* findIncomingCallNotification(const std::string& key);
