// The call buttons and the contact buttons of the main window, and the
// gestures behind them: the green and red buttons, the dial box's Return and
// Escape, keys typed anywhere in the window, the long press of the pad's 0,
// mute, the contact tree's double click, Return and Space, the call-row menu
// and the contact pickers. The buttons keep no state of their own: every
// change that can alter them ends in onUpdateAllMainButtons().
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/SelectFriendFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/CallRows.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowCallLog.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/QNonPresenceContactItem.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/tray/QTrayIcon.h"
#include "velmar/Vemvox-QT/widgets/ContactTreeHost.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QPixmapSequence.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/IAudioControl.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QListWidget>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>

#define VX_SUBSYSTEM ::vx::Log::GUI

using Velmar::VelmarDoc;

namespace {

// Takes a plain int so that callers can test both the named actions and the bare numbers used in
// showCallSessionMenu().
bool has(const VelmarDoc::ConsoleActions& set, int action)
{
    return set.count(static_cast<VelmarDoc::ConsoleAction>(action)) != 0;
}

// A disabled button loses its tooltip, so it never names an action that cannot be taken. A null
// button is ignored.
void setButton(QImageButtonV3* button, bool on, const QString& tip)
{
    if (!button)
        return;
    button->setEnabled(on);
    button->setToolTip(on ? tip : QString());
}

} // namespace

// ---- the state of the buttons -------------------------------------------------------------

void MainFormImpl::onUpdateAllMainButtons()
{
    // Works out the green, red and call buttons from scratch out of three sources: the selected
    // contact, the dial box and the selected call row. As nothing is remembered between calls, it
    // can be called at any time and as often as needed. Before the buttons and call rows exist it
    // does nothing.
    if (!mAnswerButton || !mCallRows)
        return;
    bool call = false;
    bool green = false;
    bool red = false;
    QString greenTip, redTip;
    QTreeWidgetItem* item = nullptr;
    // With no combo box the view is -1, which fails the range test below, so no contact is
    // considered.
    const int view = mViewComboBox ? mViewComboBox->currentIndex() : -1;
    if (view >= 0 && view <= 2 && mGeneralBuddyTreeView)
    {
        const QList<QTreeWidgetItem*> selected = mGeneralBuddyTreeView->selectedItems();
        // Exactly one row must be selected. A group can be that row, but it passes neither of the
        // casts below and so doesn't light green.
        if (selected.size() == 1)
            item = selected.first();
    }
    // View 3 (the group page) calls nobody; view 4 (the call log) has no
    // selectable records here.
    if (item && mCore)
    {
        if (dynamic_cast<QNonPresenceContactItem*>(item))
            green = call = true, greenTip = tr("Call");
        else if (auto* buddy = dynamic_cast<QBuddyItem*>(item))
        {
            // The core is asked for the buddy's actions at this moment, and either answering or
            // calling is enough. A phone contact needs no such check, since a number can be
            // dialled regardless of presence.
            const VelmarDoc::ConsoleActions actions = mCore->buddyActions(buddy->id().toStdString());
            if (has(actions, VelmarDoc::AnswerBuddy) || has(actions, VelmarDoc::CallBuddy))
                green = call = true, greenTip = tr("Call");
        }
    }
    // Text in the dial box counts only while the box has the focus, matching the test in
    // onAnswerButtonClicked(). It lights green but leaves the separate call button alone, because
    // that one acts on the selected contact.
    if (mDialComboBox && mDialComboBox->hasFocus() && !dialBox()->text().isEmpty())
        green = true, greenTip = tr("Call");
    const QString row = mCallRows->selectedId();
    if (!row.isEmpty())
    {
        // Answering is offered only if nothing above has lit green. With no contact selected, an
        // empty dial box and a ringing row selected, green reads "Answer", and red reads "Hang up"
        // or, failing that, "Reject".
        if (!green && ICallRows::canAnswer(mCore, row))
            green = true, greenTip = tr("Answer");
        if (ICallRows::canHangUp(mCore, row))
            red = true, redTip = tr("Hang up");
        else if (ICallRows::canReject(mCore, row))
            red = true, redTip = tr("Reject");
    }
    if (mCallButton)
        mCallButton->setEnabled(call);
    setButton(mAnswerButton, green, greenTip);
    setButton(mHangUpButton, red, redTip);
}

// Switches the contact buttons and the call-me menu entries off, then enables those the selected
// buddy's actions permit. With no row, several rows, a group or a phone contact selected there is
// no record, and the contact buttons stay off apart from what onUpdateAllMainButtons() decides.
void MainFormImpl::onBuddyListSelectionChanged()
{
    for (QImageButtonV3* b : {mCallButton, mIMButton, mCallMeButton, mSendFileButton, mDesktopSharingButton})
        if (b)
            b->setEnabled(false);
    if (mCallMeNotifyMeMenu)
        for (QAction* a : mCallMeNotifyMeMenu->actions())
            a->setEnabled(false);
    const QList<QTreeWidgetItem*> selected =
        mGeneralBuddyTreeView ? mGeneralBuddyTreeView->selectedItems() : QList<QTreeWidgetItem*>();
    auto* buddy = selected.size() == 1 ? dynamic_cast<QBuddyItem*>(selected.first()) : nullptr;
    std::unique_ptr<Velmar::BuddyInfo> record = buddy ? buddy->getBuddy() : nullptr;
    if (record)
    {
        // The menu entries are found by position: 0 is Call Me and 1 is Notify Me, in the order
        // connectContactButtons() adds them. value() returns null when the entry is absent, hence
        // the tests below.
        QAction* callMe = mCallMeNotifyMeMenu ? mCallMeNotifyMeMenu->actions().value(0) : nullptr;
        QAction* notifyMe = mCallMeNotifyMeMenu ? mCallMeNotifyMeMenu->actions().value(1) : nullptr;
        for (VelmarDoc::ConsoleAction a : record->actions())
        {
            switch (static_cast<int>(a))
            {
            case VelmarDoc::SendCallMe:
                mCallMeButton->setEnabled(true);
                if (callMe)
                    callMe->setEnabled(true);
                break;
            // A pending request keeps the button usable but enables neither menu entry, so the
            // same request cannot be made again from the menu.
            case VelmarDoc::ClearCallMe:
                mCallMeButton->setEnabled(true);
                break;
            case VelmarDoc::SetNotify:
                mCallMeButton->setEnabled(true);
                if (notifyMe)
                    notifyMe->setEnabled(true);
                break;
            case VelmarDoc::IMBuddy:
                mIMButton->setEnabled(true);
                break;
            case VelmarDoc::SendFile:
                mSendFileButton->setEnabled(true);
                break;
            case VelmarDoc::InviteDesktopSharing:
                mDesktopSharingButton->setEnabled(true);
                break;
            default:
                break;
            }
        }
    }
    // Has to come last. The call button was switched off at the top and is not handled in the
    // switch; this call gives it its final state.
    onUpdateAllMainButtons();
}

// This slot and the next two ignore what exactly changed. The buttons depend on text, focus and
// selected row together, so each event leads to the same full calculation.
void MainFormImpl::onInputLineEditTextChanged(const QString&) { onUpdateAllMainButtons(); }
void MainFormImpl::onInputLineEditLostFocus() { onUpdateAllMainButtons(); }
void MainFormImpl::onSessionItemSelected() { onUpdateAllMainButtons(); }

// ---- green and red ---------------------------------------------------------------------------

void MainFormImpl::onAnswerButtonClicked()
{
    // One button has several meanings, tried in a fixed order: answer the selected ringing row,
    // dial the text in the focused dial box, call the selected contact. Only the first that
    // applies is carried out, so an incoming call in the selected row wins over a number being
    // typed.
    if (!mCore || !mAnswerButton)
        return;
    // Disabled at once: a second click before the core reacts does nothing.
    mAnswerButton->setEnabled(false);
    mHangUpButton->setEnabled(false);
    mHangUpButton->setToolTip(QString());
    const QString row = mCallRows->selectedId();
    if (!row.isEmpty() && ICallRows::canAnswer(mCore, row))
    {
        mCore->answer(row.toStdString());
        return;
    }
    // In the call log neither the dial box nor the tree's selection is used; only answering,
    // handled above, works there.
    if (mViewComboBox && mViewComboBox->currentIndex() == 4)
        return;
    QLineEdit* edit = dialBox();
    // mDialUserText tells typed text from the hint shown in the same box, so the hint is not
    // dialled. Text that the edit's validator doesn't accept is passed over, and the selected
    // contact is tried instead.
    if (edit && mDialUserText && mDialComboBox->hasFocus() && !edit->text().isEmpty() && edit->hasAcceptableInput())
    {
        onDialButtonClicked();
        return;
    }
    QContactListItem* contact = selectedContactItem();
    if (!contact)
        return;
    if (contact->isPresenceContact())
        callBuddy(contact->id().toStdString());
    else
        dial(contact->id());
}

// Acts on the selected call row only. With no row selected it ends all calls. A row that can be
// rejected is rejected rather than hung up, and a row that permits neither is left as it is.
void MainFormImpl::onHangupButtonClicked()
{
    if (!mCore)
        return;
    if (mHangUpButton)
    {
        mHangUpButton->setEnabled(false);
        mHangUpButton->setToolTip(QString());
    }
    const QString row = mCallRows->selectedId();
    if (row.isEmpty())
        mCore->hangupAll();
    else if (ICallRows::canReject(mCore, row))
        mCore->rejectCall(row.toStdString());
    else if (ICallRows::canHangUp(mCore, row))
        mCore->hangup(row.toStdString());
}

// The counterpart of the red button for a call named by its id, independent of the selected row.
// An empty id does nothing here, whereas a missing row in onHangupButtonClicked() ends every call.
void MainFormImpl::hangUp(const QString& callId)
{
    if (!mCore || callId.isEmpty())
        return;
    if (ICallRows::canReject(mCore, callId))
        mCore->rejectCall(callId.toStdString());
    else
        mCore->hangup(callId.toStdString());
}

bool MainFormImpl::canHangUp() const
{
    // Reads the button instead of asking the core, so the answer is as recent as the last
    // onUpdateAllMainButtons(). Directly after a click it is false, because the click disables the
    // button.
    return mHangUpButton && mHangUpButton->isEnabled();
}

// A lit green button is not enough, as it may stand for calling a contact or dialling a number.
// The core must also report a ringing call.
bool MainFormImpl::canAnswer() const
{
    return mAnswerButton && mAnswerButton->isEnabled() && mCore && mCore->hasRingingCall();
}

// ---- the dial box ------------------------------------------------------------------------------

void MainFormImpl::onDialButtonClicked()
{
    // Dials only what the user entered. When the box is empty or holds just the hint, the hint is
    // shown again and nothing is dialled.
    QLineEdit* edit = dialBox();
    if (!edit)
        return;
    if (!edit->text().isEmpty() && mDialUserText)
        dial(edit->text());
    else
        showDialHint();
}

void MainFormImpl::setDialText(const QString& text)
{
    if (QLineEdit* edit = dialBox())
        edit->setText(text);
}

void MainFormImpl::onLineEditExPressEnter()
{
    QLineEdit* edit = dialBox();
    if (!edit)
        return;
    // Remembered before dialling and without surrounding spaces. The hint is never stored as a
    // last target, since mDialUserText is false while it stands in the box.
    if (!edit->text().isEmpty() && mDialUserText)
        mLastCalledTarget = edit->text().trimmed();
    // During a call, Return takes the route of the green button, so a selected ringing row is
    // answered before the text is considered. Without a call the text is dialled straight away.
    if (!mMainFormImplAction->isInCall())
        onDialButtonClicked();
    else
        onAnswerButtonClicked();
}

void MainFormImpl::onLineEditExPressEscape()
{
    if (mMainFormImplAction->isInCall())
        onHangupButtonClicked();
    else
        showDialHint();
}

void MainFormImpl::onDialAddressLineEditTextChanged(const QString&)
{
    // Any change of text marks the content as the user's own and removes the look of the hint. The
    // methods that dial rely on this flag.
    mDialUserText = true;
    setDialHintLook(false);
}

void MainFormImpl::onEnterTextComboBoxExFocus()
{
    // Clears the box only when it holds the hint, so text the user has typed survives leaving and
    // returning.
    if (!mDialUserText && dialBox())
        dialBox()->clear();
    onUpdateAllMainButtons();
}

void MainFormImpl::onEnterTextComboBoxExFocusOut()
{
    // An empty box gets its hint back on losing the focus. The buttons are updated afterwards
    // because green depends on both the text and the focus.
    if (dialBox() && dialBox()->text().isEmpty())
        showDialHint();
    onUpdateAllMainButtons();
}

// ---- keys ---------------------------------------------------------------------------------------

// Keys typed anywhere in the console: dial keys play or send their tone and go
// into the dial box; Escape and Delete press red; Return presses green while
// both are lit (an incoming call). `consumed` tells the caller to stop there.
void MainFormImpl::handleWindowKey(QKeyEvent* event, bool& consumed)
{
    // Reset on entry, so the caller gets a definite answer on every path. Keys are sorted in three
    // steps: dial keys first, then any key in the dial box, then the window-wide keys.
    consumed = false;
    QLineEdit* edit = dialBox();
    const bool inDialBox = edit && (edit->hasFocus() || mDialComboBox->hasFocus());
    if (handleDialKey(event))
    {
        const QChar c = event->text().at(0);
        // The character must reach the box once. In a call, or with the focus elsewhere, it is
        // inserted here and the event is consumed. With the focus in the box and no call, the
        // event is left alone and the edit inserts the character itself.
        if (mMainFormImplAction->isInCall())
        {
            typeIntoDialEdits(c);
            consumed = true;
        }
        else if (edit && !inDialBox)
        {
            // The focus moves before the character is inserted, so the digits that follow go
            // directly to the edit. Typing 5 and then 7 from the tree puts 5 in here and leaves 7
            // to the box.
            mDialComboBox->setFocus();
            typeIntoDialEdits(c);
            consumed = true;
        }
        return;
    }
    if (inDialBox)
    {
        // Handled here rather than by the edit's signal: the edit passes
        // Return on to its combo box, which would hand it back.
        if (event->key() == Qt::Key_Escape)
        {
            onLineEditExPressEscape();
            consumed = true;
        }
        else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        {
            onLineEditExPressEnter();
            consumed = true;
        }
        // No other key goes further from the dial box. Delete in particular must edit the text
        // there and not press the red button.
        return;
    }
    const int key = event->key();
    if (key == Qt::Key_Escape || key == Qt::Key_Delete)
    {
        // Consumed only if the red button can be pressed; otherwise the key continues to whoever
        // else handles it. animateClick() shows the press and then emits clicked, so the action
        // runs in onHangupButtonClicked() as with the mouse.
        if (mHangUpButton && mHangUpButton->isEnabled())
        {
            mHangUpButton->animateClick();
            event->accept();
            consumed = true;
        }
    }
    else if (key == Qt::Key_Return || key == Qt::Key_Enter)
    {
        if (mAnswerButton && mAnswerButton->isEnabled() && mHangUpButton && mHangUpButton->isEnabled())
            mAnswerButton->animateClick();
    }
}

// Handling the key twice would play its tone and insert its character twice. When the filter has
// already seen it, consumed stays false and the key goes on to the base class.
void MainFormImpl::keyPressEvent(QKeyEvent* event)
{
    bool consumed = false;
    // A key a child of the console ignored travels up to here; the filter has
    // acted on it at the child already.
    QWidget* focus = QApplication::focusWidget();
    const bool filtered = focus && focus != this && (isInContentPane(focus) || focus == dialBox());
    if (!filtered)
        handleWindowKey(event, consumed);
    if (!consumed)
        QSkinFormV2::keyPressEvent(event);
}

void MainFormImpl::onDialpadButtonPressed(QObject* button)
{
    QLineEdit* edit = dialBox();
    if (!edit || button != dialPadKeyWidget('0'))
        return;
    // A plus sign is useful only at the start of a number, so none is prepared when the user's
    // text already begins with one. Hint text is not examined.
    if (mDialUserText && edit->text().trimmed().startsWith(QLatin1Char('+')))
        return;
    mPendingKey = '+';
    mPressDialPadButtonTimer->start();
}

void MainFormImpl::onPressDialPadButtonTimer()
{
    // The plus is inserted only if it is still pending when the timer fires. Setting the key to -1
    // afterwards keeps a further timeout from inserting a second one.
    if (mPendingKey != '+')
        return;
    typeIntoDialEdits(QLatin1Char('+'), 0);
    mPendingKey = -1;
}

// ---- mute ---------------------------------------------------------------------------------------

void MainFormImpl::onMuteButtonToggled(bool on)
{
    // Carries a mute change to everything that shows or applies it: tooltip, audio control, call
    // rows and, during a call, the tray icon. The other mute methods end up here, either through
    // the button's toggled signal or by a direct call.
    mMuteButton->setToolTip(on ? tr("Unmute the mic (Ctrl+M)") : tr("Mute the mic (Ctrl+M)"));
    if (Velmar::IAudioControl* audio = audioControl())
        audio->setMicMuted(on);
    mCallRows->setMuted(on);
    if (mCore && mCore->isInCall() && mTrayIcon)
    {
        mTrayIcon->setAnimation(on ? mMutedSequence.get() : mIncomingSequence.get());
        mTrayIcon->startAnimation(1000, 0, true);
    }
}

// setChecked() emits toggled only when the state changes. If the button is already checked, the
// handler is called directly so that the microphone is still set, for example after the audio side
// has lost the setting.
void MainFormImpl::doMuteMicrophone()
{
    if (!mMuteButton->isChecked())
        mMuteButton->setChecked(true);
    else
        onMuteButtonToggled(true);
}

void MainFormImpl::doUnmuteMicrophone()
{
    if (mMuteButton->isChecked())
        mMuteButton->setChecked(false);
    else
        onMuteButtonToggled(false);
}

void MainFormImpl::toggleMute()
{
    if (mMuteButton)
        mMuteButton->toggle();
}

bool MainFormImpl::isMuted() const
{
    // Asks the audio control and not the button, so it reports the real state of the microphone.
    // Without a core or an audio control the answer is false.
    Velmar::IAudioControl* audio = mCore ? mCore->audioControl() : nullptr;
    return audio && audio->isMicMuted();
}

// ---- the contact buttons and the tree -------------------------------------------------------------

QBuddyItem* MainFormImpl::selectedBuddyItem() const
{
    // Gives a buddy only if it is the single selected row. A phone contact also gives null;
    // callers that accept both kinds use selectedContactItem().
    if (!mGeneralBuddyTreeView)
        return nullptr;
    const QList<QTreeWidgetItem*> selected = mGeneralBuddyTreeView->selectedItems();
    return selected.size() == 1 ? dynamic_cast<QBuddyItem*>(selected.first()) : nullptr;
}

QContactListItem* MainFormImpl::selectedContactItem() const
{
    // The selection, not the current item: after a click on empty space or a
    // group the focus frame stays on a contact that is no longer chosen.
    if (!mGeneralBuddyTreeView)
        return nullptr;
    const QList<QTreeWidgetItem*> selected = mGeneralBuddyTreeView->selectedItems();
    return selected.size() == 1 ? dynamic_cast<QContactListItem*>(selected.first()) : nullptr;
}

// Calls the selected contact, or offers a picker if there is none. While the call log is showing,
// a selection left in the hidden tree is ignored and the picker is used.
void MainFormImpl::doCallBuddy()
{
    QContactListItem* contact = selectedContactItem();
    const bool callLog = mViewComboBox && mViewComboBox->currentIndex() == 4;
    if (contact && !callLog)
    {
        if (contact->isPresenceContact())
            callBuddy(contact->id().toStdString());
        else
            dial(contact->id());
        return;
    }
    // The "Call Contacts" picker: online contacts not in a call.
    std::vector<QBuddyItem*> eligible;
    collectOnlineBuddies(eligible);
    runPicker(tr("Call Contacts"), tr("Select an online Contact and start talking."), 0, eligible,
              [this](const QStringList& ids) {
                  // A call goes to one person, so only the first chosen id is used. The list is
                  // empty if the user accepted without choosing.
                  if (!ids.isEmpty())
                      callBuddy(ids.first().toStdString());
              });
}

void MainFormImpl::doSendBuddyIM()
{
    QBuddyItem* buddy = selectedBuddyItem();
    // The enabled button stands for the permission to send a message, as
    // onBuddyListSelectionChanged() derived it from the buddy's actions. If a buddy is selected
    // but cannot receive messages, the picker opens instead.
    if (buddy && mIMButton && mIMButton->isEnabled())
    {
        mDialogs->showIMForm(buddy->id().toStdString());
        return;
    }
    std::vector<QBuddyItem*> eligible;
    collectReachableBuddies(eligible);
    runPicker(tr("Send instant message"), tr("Select an online Contact and start sending text messages."), 0,
              eligible,
              [this](const QStringList& ids) {
                  if (!ids.isEmpty())
                      mDialogs->showIMForm(ids.first().toStdString());
              });
}

// As in the hold and resume methods below, the buddy's actions are asked for again at the moment
// of use, because the call may have changed since the menu or button was drawn. If the action is
// no longer available, nothing happens.
void MainFormImpl::doHangUpBuddy()
{
    if (QBuddyItem* b = selectedBuddyItem(); b && mCore &&
                                             has(mCore->buddyActions(b->id().toStdString()), VelmarDoc::HangUpBuddy))
        mCore->hangup(b->id().toStdString());
}

void MainFormImpl::doHoldBuddy()
{
    if (QBuddyItem* b = selectedBuddyItem(); b && mCore &&
                                             has(mCore->buddyActions(b->id().toStdString()), VelmarDoc::HoldBuddy))
        mCore->hold(b->id().toStdString());
}

void MainFormImpl::doResumeBuddy()
{
    if (QBuddyItem* b = selectedBuddyItem(); b && mCore &&
                                             has(mCore->buddyActions(b->id().toStdString()), VelmarDoc::ResumeBuddy))
        mCore->resume(b->id().toStdString());
}

void MainFormImpl::onBuddyListDBClicked(QTreeWidgetItem* item)
{
    auto* contact = dynamic_cast<QContactListItem*>(item);
    if (!contact)
        return;
    // 0 means call and 1 means send a message; any other value does nothing. The preference
    // applies only to buddies who can be messaged: phone contacts and statuses 0, 5, 6 and -1 are
    // set to 0. With the preference at 1, a double click on a buddy of status 0 therefore calls.
    int behaviour = static_cast<const IUserPreferences&>(mMainFormImplAction->preferences()).buddyDoubleClickBehavior();
    if (!contact->isPresenceContact())
        behaviour = 0;
    else if (std::unique_ptr<Velmar::BuddyInfo> record = contact->getBuddy())
    {
        const int s = record->status();
        if (s == 0 || s == 5 || s == 6 || s == -1)
            behaviour = 0;
    }
    if (behaviour == 0)
        doCallBuddy();
    else if (behaviour == 1)
        onBuddyListReturnPressed(item);
}

void MainFormImpl::onBuddyListReturnPressed(QTreeWidgetItem* item)
{
    // Checked here as well as in doSendBuddyIM(), because without a usable button that method
    // would open a picker, which is not wanted for a key pressed on a particular row.
    if (item && mIMButton && mIMButton->isEnabled())
        doSendBuddyIM();
}

// Acts on the row passed in and never opens a picker. A row that cannot be called, or a group, is
// ignored.
void MainFormImpl::onBuddyListSpacePressed(QTreeWidgetItem* item)
{
    auto* contact = dynamic_cast<QContactListItem*>(item);
    if (!contact || !contact->canCall())
        return;
    if (contact->isPresenceContact())
        callBuddy(contact->id().toStdString());
    else
        dial(contact->id());
}

void MainFormImpl::deselectBuddy()
{
    if (mGeneralBuddyTreeView)
        mGeneralBuddyTreeView->clearSelection();
}

void MainFormImpl::doSendFile()
{
    if (QBuddyItem* b = selectedBuddyItem())
        mDialogs->openSendFile(b->id().toStdString());
}

void MainFormImpl::onCallMeButtonClicked()
{
    // Opens at the lower left corner of the button. Which entries are enabled was settled by the
    // last onBuddyListSelectionChanged().
    if (mCallMeNotifyMeMenu)
        mCallMeNotifyMeMenu->popup(mCallMeButton->mapToGlobal(QPoint(0, mCallMeButton->height())));
}

// Works as a toggle: a pending call-me request to the selected buddy is withdrawn, otherwise a new
// one is started. The delayed update lets the buttons follow the changed record.
void MainFormImpl::callMeBackExt()
{
    QBuddyItem* b = selectedBuddyItem();
    std::unique_ptr<Velmar::BuddyInfo> record = b ? b->getBuddy() : nullptr;
    if (record && record->callMePending() && mCore)
    {
        mCore->clearCallMe(b->id().toStdString());
        QTimer::singleShot(500, this, &MainFormImpl::onBuddyListSelectionChanged);
        return;
    }
    requestCallMeForSelection();
}

// A selected buddy is asked about in a confirmation form. Without one, a picker offers the buddies
// who have no notification set yet and whose actions permit one, and all those chosen are passed
// on together.
void MainFormImpl::doBuddyOnlineNotify()
{
    if (QBuddyItem* b = selectedBuddyItem())
    {
        requestNotify(b->id(), true);
        return;
    }
    std::vector<QBuddyItem*> eligible;
    if (mGeneralBuddyTreeView)
        for (int g = 0; g < mGeneralBuddyTreeView->topLevelItemCount(); ++g)
            for (int i = 0; i < mGeneralBuddyTreeView->topLevelItem(g)->childCount(); ++i)
                if (auto* item = dynamic_cast<QBuddyItem*>(mGeneralBuddyTreeView->topLevelItem(g)->child(i)))
                    if (std::unique_ptr<Velmar::BuddyInfo> r = item->getBuddy())
                        if (!r->notifyMe() && has(r->actions(), VelmarDoc::SetNotify))
                            eligible.push_back(item);
    runPicker(tr("Notify Me"),
              tr("%1 will let you know when your Contact is ready to talk.").arg(coBrandName()), 1, eligible,
              [this](const QStringList& ids) { requestNotifyList(ids, true); });
}

// Clears the notification if the selected buddy already has one, and otherwise leaves the whole
// request to doBuddyOnlineNotify().
void MainFormImpl::doBuddyOnlineNotifyExt()
{
    QBuddyItem* b = selectedBuddyItem();
    std::unique_ptr<Velmar::BuddyInfo> record = b ? b->getBuddy() : nullptr;
    if (record && record->notifyMe() && mCore)
    {
        mCore->clearNotify(b->id().toStdString());
        QTimer::singleShot(500, this, &MainFormImpl::onBuddyListSelectionChanged);
        return;
    }
    doBuddyOnlineNotify();
}

void MainFormImpl::doInviteVNC()
{
    if (QBuddyItem* b = selectedBuddyItem(); b && mCore)
        mCore->requestDesktopJoin(b->id().toStdString());
}

void MainFormImpl::doInviteToShareVNC()
{
    if (QBuddyItem* b = selectedBuddyItem(); b && mCore)
        mCore->requestDesktopShare(b->id().toStdString());
}

void MainFormImpl::onBuddyNotificationMissedCallClicked()
{
    if (QBuddyItem* b = selectedBuddyItem(); b && mCore)
        mCore->clearMissedCall(b->id().toStdString());
}

QCallLogCtrlPanel* MainFormImpl::showCallLogView()
{
    mViewComboBox_activated(4);
    // The switch can fail and fall back to the contact tree, so success is read from the combo
    // box. Null tells the callers that there is no log whose filter they could set.
    if (!mViewComboBox || mViewComboBox->currentIndex() != 4)
        return nullptr;
    // Its filter buttons are exclusive: toggling the one that is on leaves it on.
    return MainWindowCallLog::of(*this).panel();
}

void MainFormImpl::onMonitorPanelMissedCallsClicked()
{
    if (QCallLogCtrlPanel* log = showCallLogView())
        log->filterButton(3)->toggle();
    // Happens whether or not the log could be shown, so a click always resets the missed calls as
    // long as there is a core.
    if (mCore)
        mCore->clearMissedCalls();
}

void MainFormImpl::onMonitorPanelCallMesClicked()
{
    if (QCallLogCtrlPanel* log = showCallLogView())
        log->filterButton(4)->toggle();
}

void MainFormImpl::onClearAllBuddyEvent()
{
    if (!mCore || !mGeneralBuddyTreeView)
        return;
    // Unlike most contact actions, this one accepts several selected rows and clears the
    // notifications of each buddy among them. Groups and phone contacts in the selection are
    // skipped.
    for (QTreeWidgetItem* item : mGeneralBuddyTreeView->selectedItems())
        if (auto* b = dynamic_cast<QBuddyItem*>(item))
            mCore->clearAllNotifications(b->id().toStdString());
}

void MainFormImpl::onGeneralBuddyTreeViewDropFiles(const QStringList& files, const QBuddyItem* buddy)
{
    // Files dropped where there is no buddy have no recipient and are ignored.
    if (!buddy || !mCore)
        return;
    // Each file goes through its sending dialog (progress, cancel, refusals).
    for (const QString& name : files)
        mDialogs->sendFileTo(buddy->id().toStdString(), QDir::toNativeSeparators(name));
}

// ---- the call rows ----------------------------------------------------------------------------------

void MainFormImpl::showCallSessionMenu(const QString& id, const QPoint& globalPos)
{
    if (!mCore)
        return;
    // The menu is built on first use and kept; each later call only adjusts it to the call that
    // was clicked.
    if (!mCallSessionCtxMenu)
    {
        mCallSessionCtxMenu = new QMenu(this);
        mCallSessionCtxMenu->setObjectName(QStringLiteral("MainFormImpl::mCallSessionCtxMenu"));
        const struct
        {
            const char* text;
            void (MainFormImpl::*slot)();
            int id;
        } items[] = {{"Answer", &MainFormImpl::doAnswerCallSession, 551},
                     {"Hold", &MainFormImpl::doHoldCallSession, 552},
                     {"Resume", &MainFormImpl::doResumeCallSession, 553},
                     {"Reject", &MainFormImpl::doRejectCallSession, 554},
                     {"Hang Up", &MainFormImpl::doHangUpCallSession, 555},
                     {nullptr, nullptr, 0},
                     {"Send Text Message", &MainFormImpl::doIMCallSession, 556},
                     {"Show My Desktop", nullptr, 557},
                     {"View contact's desktop", nullptr, 558},
                     {"Send a File", nullptr, 559},
                     {"Add to contact list", &MainFormImpl::doAddContactCallSession, 560}};
        for (const auto& item : items)
        {
            if (!item.text)
            {
                mCallSessionCtxMenu->addSeparator();
                continue;
            }
            QAction* a = mCallSessionCtxMenu->addAction(tr(item.text));
            // The English text serves as object name, so the entries can be found with findChild()
            // whatever language tr() displays. Changing a text in the table means changing the
            // lookups below too.
            a->setObjectName(QString::fromLatin1(item.text));
            a->setData(item.id);
            // Entries without a slot need the peer's address as an argument and are connected
            // separately below. Those handlers read mCallSessionMenuTarget when triggered, so a
            // single connection serves every call the menu is opened for.
            if (item.slot)
                connect(a, &QAction::triggered, this, item.slot);
        }
        connect(mCallSessionCtxMenu->findChild<QAction*>(QStringLiteral("Send a File")), &QAction::triggered, this,
                [this] { mDialogs->openSendFile(callPeerAddress(mCallSessionMenuTarget).toStdString()); });
        connect(mCallSessionCtxMenu->findChild<QAction*>(QStringLiteral("Show My Desktop")), &QAction::triggered,
                this, [this] { mDialogs->openDesktopSharing(callPeerAddress(mCallSessionMenuTarget).toStdString()); });
        connect(mCallSessionCtxMenu->findChild<QAction*>(QStringLiteral("View contact's desktop")),
                &QAction::triggered, this,
                [this] { mDialogs->openDesktopSharing(callPeerAddress(mCallSessionMenuTarget).toStdString()); });
    }
    auto item = [this](const char* name) { return mCallSessionCtxMenu->findChild<QAction*>(QString::fromLatin1(name)); };
    mCallSessionMenuTarget = id;
    const VelmarDoc::ConsoleActions actions = mCore->sessionActions(id.toStdString());
    // The state left from the previous call is undone first: all five call entries are hidden and
    // enabled. Without this a Hold that was greyed out once would stay so.
    for (const char* name : {"Answer", "Hold", "Resume", "Reject", "Hang Up"})
    {
        item(name)->setVisible(false);
        item(name)->setEnabled(true);
    }
    // At most one of these three is shown by this chain. For a set with 128 and 131, Answer
    // appears here and Reject below, while Hold, Resume and Hang Up stay hidden.
    if (has(actions, 128))
        item("Answer")->setVisible(true);
    else if (has(actions, 132))
        item("Hold")->setVisible(true);
    else if (has(actions, 133))
        item("Resume")->setVisible(true);
    // Here Hold is visible but greyed out, beside Hang Up. This overrides the step above: with 130
    // and 132 in the set, Hold was shown there and is disabled here.
    if (has(actions, 130))
    {
        item("Hang Up")->setVisible(true);
        item("Hold")->setVisible(true);
        item("Hold")->setEnabled(false);
    }
    else if (has(actions, 129))
        item("Hang Up")->setVisible(true);
    else if (has(actions, 131))
        item("Reject")->setVisible(true);
    QString address = callPeerAddress(id);
    // Without a peer address the call's id itself is tried as the contact.
    std::unique_ptr<Velmar::BuddyInfo> record = mCore->getBuddy((address.isEmpty() ? id : address).toStdString());
    bool anyCallItem = false;
    for (const char* name : {"Answer", "Hold", "Resume", "Reject", "Hang Up"})
        anyCallItem = anyCallItem || item(name)->isVisible();
    // A record means the peer is already a contact, so adding is disabled and the other entries
    // follow the buddy's actions. Without a record it is the other way round.
    if (record)
    {
        const VelmarDoc::ConsoleActions buddy = record->actions();
        item("Add to contact list")->setEnabled(false);
        item("Send Text Message")->setEnabled(has(buddy, VelmarDoc::IMBuddy));
        item("Show My Desktop")->setEnabled(has(buddy, VelmarDoc::InviteDesktopSharing));
        item("View contact's desktop")->setEnabled(has(buddy, VelmarDoc::InviteDesktopSharing));
        item("Send a File")->setEnabled(has(buddy, VelmarDoc::SendFile));
    }
    else
    {
        for (const char* name : {"Send Text Message", "Show My Desktop", "View contact's desktop", "Send a File"})
            item(name)->setEnabled(false);
        item("Add to contact list")->setEnabled(true);
        // For a peer without a record and a call that offers no action, the menu would hold little
        // of use, so it isn't opened.
        if (!anyCallItem)
            return;
    }
    mCallSessionCtxMenu->popup(globalPos);
}

// These five act on the call stored when the menu was opened, which need not be the row selected
// by now. The call's actions are not asked for again; the visible entries reflect the moment of
// opening.
void MainFormImpl::doAnswerCallSession() { if (mCore) mCore->answer(mCallSessionMenuTarget.toStdString()); }
void MainFormImpl::doHoldCallSession() { if (mCore) mCore->hold(mCallSessionMenuTarget.toStdString()); }
void MainFormImpl::doResumeCallSession() { if (mCore) mCore->resume(mCallSessionMenuTarget.toStdString()); }
void MainFormImpl::doRejectCallSession() { if (mCore) mCore->rejectCall(mCallSessionMenuTarget.toStdString()); }
void MainFormImpl::doHangUpCallSession() { if (mCore) mCore->hangup(mCallSessionMenuTarget.toStdString()); }

void MainFormImpl::doIMCallSession()
{
    const QString address = callPeerAddress(mCallSessionMenuTarget);
    mDialogs->showIMForm((address.isEmpty() ? mCallSessionMenuTarget : address).toStdString());
}

void MainFormImpl::doAddContactCallSession()
{
    QString target = callPeerAddress(mCallSessionMenuTarget);
    if (target.isEmpty())
        target = mCallSessionMenuTarget;
    // A telephone number is added by its number, not by its SIP address.
    QString user = target;
    // The user part is cut out by dropping the scheme and everything from the "@" on. A target
    // made of "sip:", 5550100, "@" and a host becomes 5550100. If parsePhoneNumber() returns 1 for
    // it, the number replaces the target; for a name the full address is kept.
    if (user.startsWith(QLatin1String("sip:")))
        user = user.mid(4);
    user = user.section(QLatin1Char('@'), 0, 0);
    if (Velmar::parsePhoneNumber(user.toUtf8().constData()) == 1)
        target = user;
    setPendingAddContactTarget(target);
}

// Switches a call between held and active. Resuming is tested first, and a row that can be neither
// resumed nor held, such as one still ringing, is left alone.
void MainFormImpl::onSessionItemDoubleClicked(const QString& id)
{
    if (!mCore)
        return;
    if (ICallRows::canResume(mCore, id))
        mCore->resume(id.toStdString());
    else if (ICallRows::canHold(mCore, id))
        mCore->hold(id.toStdString());
}

void MainFormImpl::sendFileListOutAllAvailFriends()
{
    std::vector<QBuddyItem*> eligible;
    for (int g = 0; g < mGeneralBuddyTreeView->topLevelItemCount(); ++g)
        for (int i = 0; i < mGeneralBuddyTreeView->topLevelItem(g)->childCount(); ++i)
            if (auto* item = dynamic_cast<QBuddyItem*>(mGeneralBuddyTreeView->topLevelItem(g)->child(i)))
                if (std::unique_ptr<Velmar::BuddyInfo> r = item->getBuddy(); r && has(r->actions(), VelmarDoc::SendFile))
                    eligible.push_back(item);
    // Only buddies whose actions include sending a file are offered. The dialog is opened for the
    // first one chosen.
    runPicker(tr("Send file"), tr("Select a Contact to send a file"), 0, eligible, [this](const QStringList& ids) {
        if (!ids.isEmpty())
            mDialogs->openSendFile(ids.first().toStdString());
    });
}

// Presence doesn't matter for past messages, so every buddy in the tree with a record is offered,
// offline ones included. One history opens for each id chosen.
void MainFormImpl::doViewMessageHistory()
{
    std::vector<QBuddyItem*> eligible;
    for (int g = 0; g < mGeneralBuddyTreeView->topLevelItemCount(); ++g)
        for (int i = 0; i < mGeneralBuddyTreeView->topLevelItem(g)->childCount(); ++i)
            if (auto* item = dynamic_cast<QBuddyItem*>(mGeneralBuddyTreeView->topLevelItem(g)->child(i)))
                if (item->getBuddy())
                    eligible.push_back(item);
    runPicker(tr("View Message History"), tr("Select a Contact and start view message history."), 2, eligible,
              [this](const QStringList& ids) {
                  for (const QString& id : ids)
                      mDialogs->openMessageHistory(id.toStdString());
              });
}

// ---- pickers ------------------------------------------------------------------------------------------

void MainFormImpl::runPicker(const QString& caption, const QString& text, int mode,
                             const std::vector<QBuddyItem*>& eligible, const std::function<void(const QStringList&)>& act)
{
    // With nobody to offer, no window appears and act is never called.
    if (eligible.empty())
        return;
    // Not waited for: the window and the pump go on while the user picks.
    auto* picker = new SelectFriendFormImpl(mWindowSkin.get(), mAppRes.get(), caption, text, mode, this,
                                            "MainFormImpl::mSelectFriendForm");
    // The picker deletes itself after closing, so nothing here keeps or frees it. Accepting it
    // still leaves time to read the selection in the handler below.
    picker->setAttribute(Qt::WA_DeleteOnClose);
    for (QBuddyItem* item : eligible)
    {
        std::unique_ptr<Velmar::BuddyInfo> record = item->getBuddy();
        // The records are fetched afresh, and a buddy whose record has gone since the caller's
        // filtering is left out. The picker's items carry the id and not the row, because rows may
        // be deleted while it is open.
        if (!record)
            continue;
        new QBuddyIconViewItem(picker->mIconView, buddyDisplayName(record.get()), buddyStatusPixmap(*record),
                               item->id());
    }
    picker->mIconView->sortItems();
    // open() returns at once, so the handler captures copies of the picker pointer and of act; a
    // reference to act would be dangling by the time the user accepts. Cancelling calls nothing.
    connect(picker, &QDialog::accepted, this, [picker, act] {
        QStringList ids;
        picker->selectedFriends(ids);
        act(ids);
    });
    picker->open();
}

// ---- wiring of the buttons --------------------------------------------------------------------------

void MainFormImpl::connectContactButtons()
{
    connect(mCallButton, &QAbstractButton::clicked, this, &MainFormImpl::doCallBuddy);
    connect(mIMButton, &QAbstractButton::clicked, this, &MainFormImpl::doSendBuddyIM);
    connect(mSendFileButton, &QAbstractButton::clicked, this, &MainFormImpl::doSendFile);
    connect(mCallMeButton, &QAbstractButton::clicked, this, &MainFormImpl::onCallMeButtonClicked);
    mCallMeNotifyMeMenu = new QMenu(mCallMeButton);
    mCallMeNotifyMeMenu->setObjectName(QStringLiteral("mCallMeButton::mCallMeNotifyMePopupMenu"));
    // Call Me must be added before Notify Me, because onBuddyListSelectionChanged() enables them
    // by their positions 0 and 1.
    connect(mCallMeNotifyMeMenu->addAction(tr("&Call Me")), &QAction::triggered, this,
            &MainFormImpl::requestCallMeForSelection);
    connect(mCallMeNotifyMeMenu->addAction(tr("&Notify Me")), &QAction::triggered, this,
            &MainFormImpl::doBuddyOnlineNotify);
    connect(mDesktopSharingButton, &QAbstractButton::clicked, this, [this] {
        // With the VNC programs present the button offers its two choices.
        if (mDesktopSharingMenu)
        {
            mDesktopSharingMenu->popup(mDesktopSharingButton->mapToGlobal(QPoint(0, mDesktopSharingButton->height())));
            return;
        }
        if (QBuddyItem* b = selectedBuddyItem())
            mDialogs->openDesktopSharing(b->id().toStdString());
    });
    // Nothing is selected at the start, so the contact buttons begin disabled and wait for the
    // first onBuddyListSelectionChanged().
    for (QImageButtonV3* b : {mCallButton, mIMButton, mCallMeButton, mSendFileButton, mDesktopSharingButton})
        b->setEnabled(false);
    // Connected to toggled and not clicked, so that setChecked() and toggle() called from code
    // mute the microphone just as a click does.
    connect(mMuteButton, &QAbstractButton::toggled, this, &MainFormImpl::onMuteButtonToggled);
    connect(mAnswerButton, &QAbstractButton::clicked, this, &MainFormImpl::onAnswerButtonClicked);
    connect(mHangUpButton, &QAbstractButton::clicked, this, &MainFormImpl::onHangupButtonClicked);
    mAnswerButton->setEnabled(false);
    mHangUpButton->setEnabled(false);
}
