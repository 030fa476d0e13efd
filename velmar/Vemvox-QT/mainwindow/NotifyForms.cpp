/*
 * Builds the contact pop-ups and carries out their buttons. A show function picks the pictures,
 * its factory closes any form with the same key and constructs the new one, and the form is then
 * told to appear. The constructors share one order: the base looks up the contact's name, the
 * buttons are added, makeLines() creates the labels, and languageChange() comes last because it
 * writes into all of them. Clicks on the contact notices post an event to the main window, while
 * the incoming-call form calls a supplied function, the core or the dialogs directly.
 * gMainFormImpl may be null: names then stay null and the default actions come down to closing the
 * form.
 */
#include "velmar/Vemvox-QT/mainwindow/NotifyForms.h"

#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/ContactTreeHost.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/clientDriver/AccountIds.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTime>

namespace {

// The context is passed as a plain string and has to match the one in the translation files.
// Without a matching entry translate() returns the English source text.
QString trForm(const char* context, const char* text)
{
    return QCoreApplication::translate(context, text);
}

} // namespace

// ---- common part ---------------------------------------------------------------------------

QContactNotifyForm::QContactNotifyForm(const std::string& key, QPixmap* background, QPixmap* closeStrip,
                                       const QColor& colour, int lifeTimeMs, int style, QWidget* parent,
                                       const char* name, Qt::WindowFlags flags)
    : QAutoCloseForm(key, background, closeStrip, colour, lifeTimeMs, style, parent, name, flags)
{
    // Done in the base constructor so that mDisplayName is ready when a derived constructor hands
    // it to makeLines(). It is read once per form, so a contact renamed while the form is open
    // keeps the old name there.
    lookUpDisplayName();
}

QContactNotifyForm::~QContactNotifyForm() = default;

void QContactNotifyForm::lookUpDisplayName()
{
    // Cleared first, so that without a main window or its action object the name is null rather
    // than left over from an earlier lookup.
    mDisplayName = QString();
    if (gMainFormImpl && gMainFormImpl->action())
    {
        // The record belongs to this block and is freed at its end; only the text taken from it is
        // kept.
        const std::unique_ptr<Velmar::BuddyInfo> buddy = gMainFormImpl->action()->getBuddy(key());
        mDisplayName = buddyDisplayName(buddy.get());
    }
}

// The button is a child of the form, so Qt deletes it together with the form and the members can
// be plain pointers. If the window, the resources or the strip is missing, the button is still
// made, placed and returned, just without a strip, so callers can connect to it without a check.
QImageButtonV3* QContactNotifyForm::addButton(const char* name, const char* strip, int x, int y)
{
    auto* button = new QImageButtonV3(this, name);
    QResourceManager* resources = gMainFormImpl ? gMainFormImpl->appResources() : nullptr;
    if (QPixmap* pixmap = resources ? resources->buttonPixmap(QString::fromLatin1(strip)) : nullptr)
        button->setImageStrip(pixmap, 1, 4);
    // Hands the form's window texture to the button as its background. The palette is read at this
    // moment, so a texture set later does not reach a button that already exists.
    if (!palette().brush(QPalette::Window).texture().isNull())
        button->setBackgroundPixmap(palette().brush(QPalette::Window).texture(), true);
    button->move(x, y);
    return button;
}

void QContactNotifyForm::makeLines(const QString& first)
{
    auto line = [this](const char* name, int y) {
        auto* label = new QActiveLabel(this, name);
        label->setAutoResize(false);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        label->setGeometry(3, y, 177, 17);
        return label;
    };
    mLine1 = line("QContactNotifyForm::mLine1", 39);
    mLine1->setText(first);
    mLine2 = line("QContactNotifyForm::mLine2", 59);
}

// postEvent() only queues the event and takes ownership of it, so it has to come from new and must
// not be deleted here. The window handles it later from the event loop, after the slot that posted
// it has gone on to close the form. The type is a plain int in the header, hence the cast.
void QContactNotifyForm::postToWindow(int type)
{
    if (gMainFormImpl)
        QApplication::postEvent(
            gMainFormImpl,
            new VemvoxCustomEvents::QBuddyEvent(static_cast<VemvoxCustomEvents::EventType>(type), key()));
}

// ---- signed in -------------------------------------------------------------------------------

BuddyLoginNotifyFormImpl::BuddyLoginNotifyFormImpl(const std::string& key, QPixmap* background,
                                                   QPixmap* closeStrip, const QColor& colour, int lifeTimeMs,
                                                   int style, QWidget* parent, const char* name,
                                                   Qt::WindowFlags flags)
    : QContactNotifyForm(key, background, closeStrip, colour, lifeTimeMs, style, parent, name, flags)
{
    mCallButton = addButton("BuddyLoginNotifyFormImpl::mCallButton", "btn_Call2", 53, 89);
    connect(mCallButton, &QAbstractButton::clicked, this, &BuddyLoginNotifyFormImpl::onLoginCall);
    mIMButton = addButton("BuddyLoginNotifyFormImpl::mIMButton", "btn_IM", 100, 89);
    connect(mIMButton, &QAbstractButton::clicked, this, &BuddyLoginNotifyFormImpl::onLoginIM);
    // A null name leaves the first line blank here; only the incoming-call form puts the account
    // id in its place.
    makeLines(mDisplayName);
    // Inside a constructor a virtual call reaches this class's version, not one of a class derived
    // further. The button pointers have no initial value, so they must be assigned before this
    // call.
    languageChange();
}

BuddyLoginNotifyFormImpl::~BuddyLoginNotifyFormImpl() = default;

// Sets nothing but texts, so it can be repeated whenever the language changes. A new button or
// translated line needs its text set here, not in the constructor, or it would keep the old
// language.
void BuddyLoginNotifyFormImpl::languageChange()
{
    QAutoCloseForm::languageChange();
    mCallButton->setToolTip(trForm("BuddyLoginNotifyFormImpl", "Call"));
    mIMButton->setToolTip(trForm("BuddyLoginNotifyFormImpl", "Send a text message"));
    mLine2->setText(trForm("BuddyLoginNotifyFormImpl", "has just signed in."));
}

// The event is built from the form's key, so it is posted before the form is closed. The other
// slots keep the same order.
void BuddyLoginNotifyFormImpl::onLoginCall()
{
    postToWindow(VemvoxCustomEvents::PopupCallBuddy);
    onOkClose();
}

void BuddyLoginNotifyFormImpl::onLoginIM()
{
    postToWindow(VemvoxCustomEvents::PopupMessageBuddy);
    onOkClose();
}

// ---- signed off ------------------------------------------------------------------------------

BuddyLogoffNotifyFormImpl::BuddyLogoffNotifyFormImpl(const std::string& key, QPixmap* background,
                                                     QPixmap* closeStrip, const QColor& colour, int lifeTimeMs,
                                                     int style, QWidget* parent, const char* name,
                                                     Qt::WindowFlags flags)
    : QContactNotifyForm(key, background, closeStrip, colour, lifeTimeMs, style, parent, name, flags)
{
    // A single button, placed at 78, close to the middle of the two-button and three-button rows.
    mNotifyButton = addButton("BuddyLogoffNotifyFormImpl::mNotifyButton", "btn_Notify2", 78, 89);
    connect(mNotifyButton, &QAbstractButton::clicked, this, &BuddyLogoffNotifyFormImpl::onLogoffNotify);
    makeLines(mDisplayName);
    languageChange();
}

BuddyLogoffNotifyFormImpl::~BuddyLogoffNotifyFormImpl() = default;

void BuddyLogoffNotifyFormImpl::languageChange()
{
    QAutoCloseForm::languageChange();
    mNotifyButton->setToolTip(
        trForm("BuddyLogoffNotifyFormImpl", "Notify me when my Contact is ready to talk"));
    mLine2->setText(trForm("BuddyLogoffNotifyFormImpl", "has signed off."));
}

void BuddyLogoffNotifyFormImpl::onLogoffNotify()
{
    postToWindow(VemvoxCustomEvents::PopupNotifyBuddy);
    onOkClose();
}

// ---- available as asked ----------------------------------------------------------------------

BuddyNotifyFormImpl::BuddyNotifyFormImpl(const std::string& key, QPixmap* background, QPixmap* closeStrip,
                                         const QColor& colour, int lifeTimeMs, int style, QWidget* parent,
                                         const char* name, Qt::WindowFlags flags)
    : QContactNotifyForm(key, background, closeStrip, colour, lifeTimeMs, style, parent, name, flags),
      // The blank stands before the closing parenthesis of line 2.
      mTimeText(QTime::currentTime().toString(QStringLiteral("hh:mmAP ")))
{
    // mTimeText was already set in the initialiser list, which languageChange() below relies on.
    // It holds the moment of construction, so a later change of language still shows the original
    // time.
    mCallButton = addButton("BuddyNotifyFormImpl::mCallButton", "btn_Call2", 53, 89);
    connect(mCallButton, &QAbstractButton::clicked, this, &BuddyNotifyFormImpl::onAvailableCall);
    mIMButton = addButton("BuddyNotifyFormImpl::mIMButton", "btn_IM", 100, 89);
    connect(mIMButton, &QAbstractButton::clicked, this, &BuddyNotifyFormImpl::onAvailableIM);
    makeLines(mDisplayName);
    languageChange();
}

BuddyNotifyFormImpl::~BuddyNotifyFormImpl() = default;

void BuddyNotifyFormImpl::languageChange()
{
    QAutoCloseForm::languageChange();
    mCallButton->setToolTip(trForm("BuddyNotifyFormImpl", "Start a voice conversation"));
    mIMButton->setToolTip(trForm("BuddyNotifyFormImpl", "Start a text conversation"));
    // With a form made at 15:07, mTimeText is "03:07PM " and the English line reads "is now
    // available (03:07PM )". AP in the format switches hh to the 12-hour clock.
    mLine2->setText(trForm("BuddyNotifyFormImpl", "is now available") + QStringLiteral(" (") + mTimeText +
                    QLatin1Char(')'));
    // Joins both lines into one tip, shown on either label. It has to follow the setText() above,
    // since it contains the translated second line and would otherwise keep the previous one.
    const QString tip = mLine1->text() + QLatin1Char(' ') + mLine2->text();
    mLine1->setToolTip(tip);
    mLine2->setToolTip(tip);
}

void BuddyNotifyFormImpl::onAvailableCall()
{
    // The same event type as from the signed-in notice, so a change to its handling in the main
    // window affects both forms.
    postToWindow(VemvoxCustomEvents::PopupCallBuddy);
    onOkClose();
}

void BuddyNotifyFormImpl::onAvailableIM()
{
    postToWindow(VemvoxCustomEvents::PopupMessageBuddy);
    onOkClose();
}

// ---- incoming call ---------------------------------------------------------------------------

IncomingCallNotifyFormImpl::IncomingCallNotifyFormImpl(const std::string& key, QPixmap* background,
                                                       QPixmap* closeStrip, const QColor& colour, int lifeTimeMs,
                                                       int style, QWidget* parent, const char* name,
                                                       Qt::WindowFlags flags)
    : QContactNotifyForm(key, background, closeStrip, colour, lifeTimeMs, style, parent, name, flags)
{
    // Three buttons at 30, 77 and 124 keep the 47-pixel step of the two-button forms (53 and 100)
    // and stay centred around the same place.
    mAnswerButton = addButton("IncomingCallNotifyFormImpl::mAnswerButton", "btn_Call2", 30, 89);
    connect(mAnswerButton, &QAbstractButton::clicked, this, &IncomingCallNotifyFormImpl::onIncomingCallAnswer);
    mIMButton = addButton("IncomingCallNotifyFormImpl::mIMButton", "btn_IM", 77, 89);
    connect(mIMButton, &QAbstractButton::clicked, this, &IncomingCallNotifyFormImpl::onOpenIM);
    mRejectButton = addButton("IncomingCallNotifyFormImpl::mRejectButton", "btn_Hangup2", 124, 89);
    connect(mRejectButton, &QAbstractButton::clicked, this, &IncomingCallNotifyFormImpl::onIncomingCallHangup);
    // A caller without a name of its own is shown by its account id.
    makeLines(mDisplayName.isEmpty() ? QString::fromStdString(Velmar::aorToAccountId(key)) : mDisplayName);
    // The call id and the three actions are still empty at this point. They come afterwards
    // through setCallId() and setActions(); until then the buttons use the defaults, with the key
    // in place of the call id.
    languageChange();
}

IncomingCallNotifyFormImpl::~IncomingCallNotifyFormImpl() = default;

// Replaces all three at once: passing an empty function puts that button back to its default, even
// if an earlier call had set it.
void IncomingCallNotifyFormImpl::setActions(std::function<void()> answer, std::function<void()> reject,
                                            std::function<void()> openIM)
{
    mAnswer = std::move(answer);
    mReject = std::move(reject);
    mOpenIM = std::move(openIM);
}

void IncomingCallNotifyFormImpl::languageChange()
{
    QAutoCloseForm::languageChange();
    mAnswerButton->setToolTip(trForm("IncomingCallNotifyFormImpl", "Answer"));
    mIMButton->setToolTip(trForm("IncomingCallNotifyFormImpl", "Send a text message"));
    mRejectButton->setToolTip(trForm("IncomingCallNotifyFormImpl", "Reject"));
    mLine2->setText(trForm("IncomingCallNotifyFormImpl", "is calling you."));
}

// Tries the supplied function first, then the core; with neither, the click just closes the
// pop-up. The core gets the call id, or the contact key if no id was set.
void IncomingCallNotifyFormImpl::onIncomingCallAnswer()
{
    // The function runs inside this slot and onOkClose() is called on the form afterwards, so it
    // must not delete the form itself.
    if (mAnswer)
        mAnswer();
    else if (Velmar::VelmarDoc* core = gMainFormImpl ? gMainFormImpl->core() : nullptr)
        core->answer(mCallId.empty() ? key() : mCallId);
    onOkClose();
}

// Same order of choice as for answering, with rejectCall() as the default. A supplied function
// replaces that call entirely, so it has to reject the call itself.
void IncomingCallNotifyFormImpl::onIncomingCallHangup()
{
    if (mReject)
        mReject();
    else if (Velmar::VelmarDoc* core = gMainFormImpl ? gMainFormImpl->core() : nullptr)
        core->rejectCall(mCallId.empty() ? key() : mCallId);
    onOkClose();
}

// Works with the contact's key and not the call id, because the conversation window belongs to the
// contact.
void IncomingCallNotifyFormImpl::onOpenIM()
{
    // The call goes on ringing; only the conversation window opens.
    if (mOpenIM)
        mOpenIM();
    else if (gMainFormImpl)
        gMainFormImpl->dialogs().showIMForm(key());
    onOkClose();
}

// ---- factories -------------------------------------------------------------------------------

namespace {

// The shared body of the four factories; Form needs a constructor with these nine parameters in
// this order. The key is used again after closeForm(), so it must not be a reference to the string
// inside the form being closed.
template <typename Form>
Form* makeForm(const std::string& key, QPixmap* background, QPixmap* closeStrip, const QColor& colour,
               int lifeTimeMs, int style, QWidget* parent, const char* name, Qt::WindowFlags flags)
{
    // One notification per contact: a new one replaces whichever is open.
    QAutoCloseForm::closeForm(key);
    // Tested after the close, so an open pop-up goes away even while the program is shutting down.
    // The null result travels up through the factories, and callers have to check for it.
    if (MainFormImpl::applicationClosing())
        return nullptr;
    return new Form(key, background, closeStrip, colour, lifeTimeMs, style, parent, name, flags);
}

// Null resources give a null picture, which is passed on to the form's constructor as it is.
QPixmap* imageOf(QResourceManager* resources, const char* id)
{
    return resources ? resources->pixmap(QString::fromLatin1(id)) : nullptr;
}

// Button strips come from buttonPixmap() and backgrounds from pixmap(), so an id has to go through
// the helper that matches its kind.
QPixmap* stripOf(QResourceManager* resources, const char* id)
{
    return resources ? resources->buttonPixmap(QString::fromLatin1(id)) : nullptr;
}

} // namespace

BuddyLoginNotifyFormImpl* createBuddyLoginNotifyForm(const std::string& key, QPixmap* background,
                                                     QPixmap* closeStrip, const QColor& colour, int lifeTimeMs,
                                                     int style, QWidget* parent, const char* name,
                                                     Qt::WindowFlags flags)
{
    return makeForm<BuddyLoginNotifyFormImpl>(key, background, closeStrip, colour, lifeTimeMs, style, parent, name,
                                              flags);
}

BuddyLogoffNotifyFormImpl* createBuddyLogoffNotifyForm(const std::string& key, QPixmap* background,
                                                       QPixmap* closeStrip, const QColor& colour, int lifeTimeMs,
                                                       int style, QWidget* parent, const char* name,
                                                       Qt::WindowFlags flags)
{
    return makeForm<BuddyLogoffNotifyFormImpl>(key, background, closeStrip, colour, lifeTimeMs, style, parent,
                                               name, flags);
}

BuddyNotifyFormImpl* createBuddyNotifyForm(const std::string& key, QPixmap* background, QPixmap* closeStrip,
                                           const QColor& colour, int lifeTimeMs, int style, QWidget* parent,
                                           const char* name, Qt::WindowFlags flags)
{
    return makeForm<BuddyNotifyFormImpl>(key, background, closeStrip, colour, lifeTimeMs, style, parent, name,
                                         flags);
}

// Takes no call id: a caller that uses this factory directly should call setCallId() before
// showing the form, as showIncomingCallNotification() does.
IncomingCallNotifyFormImpl* createIncomingCallNotifyForm(const std::string& key, QPixmap* background,
                                                         QPixmap* closeStrip, const QColor& colour, int lifeTimeMs,
                                                         int style, QWidget* parent, const char* name,
                                                         Qt::WindowFlags flags)
{
    return makeForm<IncomingCallNotifyFormImpl>(key, background, closeStrip, colour, lifeTimeMs, style, parent,
                                                name, flags);
}

QAutoCloseForm* showContactNotification(ContactNotice kind, const std::string& key, QResourceManager* appResources,
                                        const QColor& colour, int lifeTimeMs, int style)
{
    // Stays null for a value outside the three kinds, as the switch has no default; nothing is
    // shown then and the caller gets null. A new kind needs a case of its own here.
    QAutoCloseForm* form = nullptr;
    switch (kind)
    {
    case ContactNotice::SignedIn:
        form = createBuddyLoginNotifyForm(key, imageOf(appResources, "SW_bg"), stripOf(appResources, "SW_btn_close"),
                                          colour, lifeTimeMs, style, nullptr, "BuddyLoginNotifyFormImpl");
        break;
    case ContactNotice::SignedOff:
        form = createBuddyLogoffNotifyForm(key, imageOf(appResources, "SW_bg"), stripOf(appResources, "SW_btn_close"),
                                           colour, lifeTimeMs, style, nullptr, "BuddyLogoffNotifyFormImpl");
        break;
    case ContactNotice::Available:
        form = createBuddyNotifyForm(key, imageOf(appResources, "SW_bg2"), stripOf(appResources, "SW_btn_close3"),
                                     colour, lifeTimeMs, style, nullptr, "BuddyNotifyFormImpl");
        break;
    }
    if (form)
        form->showNotification();
    return form;
}

IncomingCallNotifyFormImpl* showIncomingCallNotification(const std::string& key, const std::string& callId,
                                                         QResourceManager* appResources, const QColor& colour,
                                                         int lifeTimeMs, int style)
{
    IncomingCallNotifyFormImpl* form =
        createIncomingCallNotifyForm(key, imageOf(appResources, "SW_bg"), stripOf(appResources, "SW_btn_close"),
                                     colour, lifeTimeMs, style, nullptr, "IncomingCallNotifyFormImpl");
    // The call id is set before the form appears, so its buttons never act on the contact key in
    // place of the call. The form is returned with its own type so that the caller can go on to
    // setActions().
    if (form)
    {
        form->setCallId(callId);
        form->showNotification();
    }
    return form;
}

// All kinds of notification share the contact's key, so the form found may be, say, a signed-in
// notice. qobject_cast turns that into null, and also passes on a null from findForm().
IncomingCallNotifyFormImpl* findIncomingCallNotification(const std::string& key)
{
    return qobject_cast<IncomingCallNotifyFormImpl*>(QAutoCloseForm::findForm(key));
}
