// What the main window does when the core reports on calls: the call rows and
// their states, the buttons, the incoming-call pop-up, the failure texts, the
// notices of missed calls and call-me requests, the levels and the digits
// dialled after a pause. All of it runs inside the core's processing step and
// never waits for the core.
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/app/TestReport.h"
#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/diagnostics/DC_Report.h"
#include "velmar/Vemvox-QT/mainwindow/CallRows.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowWebServices.h"
#include "velmar/Vemvox-QT/mainwindow/NotifyForms.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/sound/QAudioDevice.h"
#include "velmar/Vemvox-QT/tray/QTrayIcon.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/clientDriver/IAudioControl.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

// The call handlers turn the core's call id into the key of a row in mCallRows, change that row,
// then refresh buttons, log and control interface. A call that has just started is remembered in
// mPlacingCall or mRingingCalls, and forgetCallStart drops it again when it connects, ends or
// finishes. mInCall and mCallConnected describe the window as a whole: onInCall has to run before
// onCallConnected can mark the call as connected, and onNotInCall clears both. Audio devices are
// read on a single worker thread and handed back through the GUI event queue.
#define VX_SUBSYSTEM ::vx::Log::GUI

using Velmar::VelmarDoc;

// The SIP address of a call's peer: the core names calls by ids of its own.
QString MainFormImpl::callPeerAddress(const QString& callId) const
{
    return mCore ? QString::fromStdString(mCore->callPeer(callId.toStdString())) : QString();
}

void MainFormImpl::refreshCallButtonsOf(const QString& id)
{
    // Without a core, or for a call with no known peer, the address is empty and no form is
    // touched.
    const QString address = callPeerAddress(id);
    if (!address.isEmpty())
        mDialogs->updateIMFormStatus(address.toStdString());
}

void MainFormImpl::refreshAudioDevices()
{
    // Everything the worker needs is copied into strings here, so it never reaches into the core
    // or the preferences from its own thread. Without audio control the two call device names stay
    // empty.
    Velmar::IAudioControl* audio = mCore ? mCore->audioControl() : nullptr;
    const IAppPreferences& app = mMainFormImplAction->preferences();
    const QString input = audio ? QString::fromLocal8Bit(QByteArray::fromStdString(audio->recordingDevice())) : QString();
    const QString output = audio ? QString::fromLocal8Bit(QByteArray::fromStdString(audio->playbackDevice())) : QString();
    const QString ringing = QString::fromLocal8Bit(QByteArray::fromStdString(app.waveOutRingingDeviceName()));
    // Reading the lists starts the sound library: never on the GUI thread.
    if (!mWorkers)
    {
        mWorkers = std::make_unique<QThreadPool>();
        // With one thread, requests run in the order they were made, so the result of the latest
        // refresh is also the last to be stored in mAudioDevice.
        mWorkers->setMaxThreadCount(1);
    }
    QPointer<MainFormImpl> self(this);
    // A QObject can only be pushed to another thread by the thread it lives in. The worker
    // therefore does the move itself and needs the target thread beforehand.
    QThread* gui = thread();
    mWorkers->start([self, input, output, ringing, gui] {
        // A lambda holding a unique_ptr cannot be copied. The shared holder makes the inner lambda
        // copyable, while the device itself still has one owner.
        auto device = std::make_shared<std::unique_ptr<QAudioDevice>>(
            std::make_unique<QAudioDevice>(input, output, ringing));
        (*device)->moveToThread(gui);
        // The receiver is qApp and not the window, so the lambda still runs if the window has
        // gone. The QPointer is then null, and the device is destroyed with its holder on the GUI
        // thread.
        QMetaObject::invokeMethod(
            qApp,
            [self, device] {
                if (self)
                    self->mAudioDevice = std::move(*device);
            },
            Qt::QueuedConnection);
    });
}

void MainFormImpl::logCallEvent(const char* what, const QString& id, int detail)
{
    InfoLog(<< "call " << id.toStdString() << ": " << what << " " << detail);
    mDialogs->logCallEvent(what, id.toStdString(), detail);
}

// ---- the looks of being in a call ------------------------------------------------------

void MainFormImpl::onInCall()
{
    mInCall = true;
    // Being in a call starts before the peer answers. The flag stays false until onCallConnected,
    // which uses it to show the call status once per period.
    mCallConnected = false;
    setInCallState();
    showDialHint();
    if (mAudioDeviceTimer)
        mAudioDeviceTimer->start();
}

void MainFormImpl::onNotInCall()
{
    mInCall = false;
    mCallConnected = false;
    // Digits still waiting for their pause belong to the call that is over. Dropping them and
    // stopping the timer keeps them from being handled after the call or carried into the next
    // one.
    mPostDialDigits.clear();
    mNumberPauseTimer->stop();
    if (mAudioDeviceTimer)
        mAudioDeviceTimer->stop();
    // The lookup can return null, in which case that item is skipped.
    for (int id : {288, 279})
        if (QAction* item = menuItem(id))
            item->setEnabled(true);
    emit incallSwitch(false);
    setStatus(mCurrentStatus);
    if (mTrayIcon)
        mTrayIcon->stopAnimation();
    mDialogs->updateAllIMFormsStatus();
    if (mViewComboBox)
        mViewComboBox_activated(currentArrangement());
    showDialHint();
}

// ---- rows -------------------------------------------------------------------------------

void MainFormImpl::onOutgoingCall(const std::string& callId, const std::string& text)
{
    const QString id = QString::fromStdString(callId);
    if (mCallButton)
        mCallButton->setEnabled(false);
    mCallRows->addOrFind(id, QString::fromStdString(text));
    mCallRows->setState(id, ICallRows::Calling);
    mCallRows->select(id);
    refreshCallButtonsOf(id);
    refreshAudioDevices();
    logCallEvent("outgoing", id);
    onUpdateAllMainButtons();
    // There is room for one id only, so a later outgoing call replaces it. forgetCallStart clears
    // it when this call gets through or goes away.
    mPlacingCall = id;
    // The control interface is told last, when the row, the buttons and mPlacingCall already
    // reflect the call.
    if (ControlApi* control = controlApi())
        control->notifyOutgoingCall(id);
}

void MainFormImpl::onPlacingCall(const std::string& callId)
{
    refreshCallButtonsOf(QString::fromStdString(callId));
    onUpdateAllMainButtons();
}

void MainFormImpl::onIncomingCall(const std::string& callId, const std::string& text)
{
    const QString id = QString::fromStdString(callId);
    DC_UsageCounters::incrementIVRecvCount();
    mCallRows->addOrFind(id, QString::fromStdString(text));
    mCallRows->setState(id, ICallRows::Receiving);
    mCallRows->select(id);
    refreshCallButtonsOf(id);
    refreshAudioDevices();
    logCallEvent("incoming", id);
    const IUserPreferences& user = mMainFormImplAction->preferences();
    if (user.bringToFrontOnCall() && !mNoBringToFrontOnCall)
        bringToFront();
    // This flag switches the pop-up off for the whole window. The user's own preference and the
    // check that the caller is a contact are made inside showIncomingCallPopup.
    if (!mNoIncomingPopup)
        showIncomingCallPopup(id, true);
    onUpdateAllMainButtons();
    // A repeated report of the same call must not list it twice.
    if (!mRingingCalls.contains(id))
        mRingingCalls.append(id);
    if (ControlApi* control = controlApi())
        control->notifyIncomingCall(id);
}

// Shows or closes the pop-up for a call. Pop-ups are filed under the caller's address and not the
// call id, so two calls from one contact share a pop-up and either of them can close it. Callers
// who are not contacts are left out in both directions.
void MainFormImpl::showIncomingCallPopup(const QString& id, bool show)
{
    const QString address = callPeerAddress(id);
    if (address.isEmpty() || !mMainFormImplAction->getBuddy(address.toStdString()))
        return;
    const std::string buddy = address.toStdString();
    // Closing comes before the preference is read, so a pop-up opened earlier still goes away
    // after the user has turned the option off.
    if (!show)
    {
        if (findIncomingCallNotification(buddy))
            QAutoCloseForm::closeForm(buddy);
        return;
    }
    const IUserPreferences& user = mMainFormImplAction->preferences();
    if (!user.popupOnIncomingCall())
        return;
    // The factory closes an earlier pop-up of the caller first.
    const std::string callId = id.toStdString();
    IncomingCallNotifyFormImpl* popup = showIncomingCallNotification(
        buddy, callId, mAppRes.get(), mWindowSkin ? mWindowSkin->backgroundColor() : QColor());
    if (!popup)
        return;
    // These run on a later click, so they hold copies of the ids and test mCore at that moment.
    popup->setActions([this, callId] { if (mCore) mCore->answer(callId); },
                      [this, callId] { if (mCore) mCore->rejectCall(callId); },
                      [this, buddy] { mDialogs->showIMForm(buddy); });
    testReport(QStringLiteral("incoming-popup ") + id);
}

void MainFormImpl::onCallConnected(const std::string& callId)
{
    const QString id = QString::fromStdString(callId);
    // Each pause in the dialled text is worth two seconds: a count of 3 starts the timer at 6000
    // ms. The count is then zeroed, so a second report of the same connection does not restart the
    // wait.
    if (!mPostDialDigits.isEmpty() && mPauseCount != 0)
    {
        mNumberPauseTimer->start(mPauseCount * 2000);
        mPauseCount = 0;
    }
    // Despite the name, this holds the call id; callPeerAddress gives the address.
    mLastConnectedPeer = id;
    // Only the first connection after onInCall passes. Further calls connecting meanwhile leave
    // the status alone.
    if (mInCall && !mCallConnected)
    {
        mCallConnected = true;
        showOwnCallStatus();
    }
    // Received calls were counted when they came in; a connected call is no
    // further one.
    logCallEvent("answered", id);
    showIncomingCallPopup(id, false);
    // Only the outgoing and incoming reports create rows. The later states change a row that
    // exists and ignore an unknown id.
    if (mCallRows->has(id))
    {
        mCallRows->setState(id, ICallRows::InCall);
        mCallRows->select(id);
    }
    refreshCallButtonsOf(id);
    refreshAudioDevices();
    onBuddyListSelectionChanged();
    // An answered call is no longer ringing or being placed. If it was a received one, this also
    // makes it mLastRingingCall.
    forgetCallStart(id);
    if (ControlApi* control = controlApi())
        control->notifyCallInProgress(id);
}

void MainFormImpl::onCallOnHold(const std::string& callId)
{
    const QString id = QString::fromStdString(callId);
    // Holding means this side put the call on hold; OnHold, set in onCallHeldByPeer, means the
    // other side did.
    if (mCallRows->has(id))
        mCallRows->setState(id, ICallRows::Holding);
    refreshCallButtonsOf(id);
    onUpdateAllMainButtons();
}

void MainFormImpl::onCallHeldByPeer(const std::string& callId)
{
    const QString id = QString::fromStdString(callId);
    if (mCallRows->has(id))
        mCallRows->setState(id, ICallRows::OnHold);
    refreshCallButtonsOf(id);
    onUpdateAllMainButtons();
}

void MainFormImpl::onCallResumed(const std::string& callId)
{
    const QString id = QString::fromStdString(callId);
    if (mCallRows->has(id))
        mCallRows->setState(id, ICallRows::InCall);
    refreshCallButtonsOf(id);
    onUpdateAllMainButtons();
}

// Puts the reason on the row and tells the log and the control interface. The final button refresh
// and the closing of the pop-up are left to onCallFinished.
void MainFormImpl::onCallEnded(const std::string& callId, VelmarDoc::CallResponse reason)
{
    const QString id = QString::fromStdString(callId);
    mMainFormImplAction->playSound(248, false, false, -2, 1);
    if (mCallRows->has(id))
    {
        // The button acts for the selected row. When another call is selected it must stay usable,
        // so it is disabled only if the ended call is the selected one.
        if (mCallRows->selectedId() == id && mHangUpButton)
            mHangUpButton->setEnabled(false);
        QString text;
        // Reasons without a text leave the row as it is: 9 gives "Ending call with:", while 5
        // matches no branch, text stays empty and setEnding is skipped.
        const int r = static_cast<int>(reason);
        if (r == 2)
            text = tr("Rejecting call");
        else if (r == 3)
            text = tr("Error receiving calls");
        else if (r == 4)
            text = tr("Incoming call cancelled");
        else if (r == 7)
            text = tr("Destination unreachable");
        else if (r >= 8 && r <= 12)
            text = tr("Ending call with:");
        if (!text.isEmpty())
            mCallRows->setEnding(id, text);
    }
    logCallEvent("ended", id, static_cast<int>(reason));
    forgetCallStart(id);
    if (ControlApi* control = controlApi())
        control->notifyCallFinished(id, reason == VelmarDoc::OutgoingCallFailed);
    // The buttons follow half a second later. Passing this as the context cancels the call if the
    // window is destroyed first.
    QTimer::singleShot(500, this, &MainFormImpl::onBuddyListSelectionChanged);
}

void MainFormImpl::onCallFinished(const std::string& callId)
{
    const QString id = QString::fromStdString(callId);
    refreshCallButtonsOf(id);
    showIncomingCallPopup(id, false);
    onUpdateAllMainButtons();
    // Usually onCallEnded has done this already, and a repeat finds nothing to remove.
    forgetCallStart(id);
    // Every call that goes is told as ended, even one the core ended silently.
    if (ControlApi* control = controlApi())
        control->notifyCallFinished(id);
}

void MainFormImpl::forgetCallStart(const QString& id)
{
    // mLastRingingCall changes only if the id was really in the list. With A and B ringing,
    // forgetting A leaves B and records A; forgetting A again changes nothing.
    if (mRingingCalls.removeAll(id) > 0)
        mLastRingingCall = id;
    // The comparison protects a call being placed while a different one ends.
    if (mPlacingCall == id)
        mPlacingCall.clear();
}

void MainFormImpl::onOutgoingCallFailed(const std::string& callee, Velmar::CallFailure::Code code)
{
    // Told before the early return below, so the control interface hears of unknown users too.
    if (ControlApi* control = controlApi())
        control->notifyOutgoingCallFailed(QString::fromStdString(callee));
    const int c = static_cast<int>(code);
    if (c == Velmar::CallFailure::NoSuchUser)
    {
        // Nobody by that name: offer to add what was dialled.
        if (!mLastCalledTarget.isEmpty())
            mDialogs->openAddContacts();
        return;
    }
    // The row says what happened in words; the code is only for the log.
    QString text;
    switch (c)
    {
    case Velmar::CallFailure::TimedOut:
        text = tr("Call was not picked up");
        break;
    case Velmar::CallFailure::PstnDisabled:
        text = tr("%1-Out Service Disabled").arg(coBrandName());
        break;
    case Velmar::CallFailure::RestrictedNumber:
        text = tr("Unsupported Destination");
        break;
    case Velmar::CallFailure::NoMatchingCodec:
        text = tr("No matching codec");
        break;
    case Velmar::CallFailure::AudioProblem:
        text = tr("Audio Problem");
        break;
    case Velmar::CallFailure::NotAvailable:
        text = tr("Not available");
        break;
    case Velmar::CallFailure::Busy:
        text = tr("Busy");
        break;
    default:
        text = tr("Unable to complete the call");
        break;
    }
    // The string is used as a row key here, so the text appears only if a row is filed under it.
    const QString id = QString::fromStdString(callee);
    if (mCallRows->has(id))
        mCallRows->setStateText(id, text);
    logCallEvent("failed", id, c);
}

// ---- notices and levels ----------------------------------------------------------------

// The notices show the core's counts: several calls can be missed (or
// requests arrive) between two reports, so a report is no single step.
void MainFormImpl::onMissedCallsChanged(int count)
{
    // The rows are rebuilt from the total, not adjusted by the difference. Going from 2 to 5
    // clears them and adds five; another report of 5 does nothing. Zero clears every time, even if
    // the last count was zero as well.
    if (count != mLastMissedCalls || count == 0)
    {
        mCallRows->clearMissedCalls();
        for (int i = 0; i < count; ++i)
            mCallRows->addMissedCall();
    }
    mLastMissedCalls = count;
}

void MainFormImpl::onCallMesChanged(int count)
{
    // Works as in onMissedCallsChanged: an unchanged count above zero keeps the present rows,
    // anything else rebuilds them.
    if (count != mLastCallMes || count == 0)
    {
        mCallRows->clearCallMes();
        for (int i = 0; i < count; ++i)
            mCallRows->addCallMe();
    }
    mLastCallMes = count;
}

void MainFormImpl::onInputLevel(int level)
{
    mCallRows->setMicLevel(level);
}

void MainFormImpl::onNetworkValue(const std::string& callId, unsigned short value)
{
    mCallRows->setNetworkValue(QString::fromStdString(callId), value);
}

void MainFormImpl::onBalanceChanged(const std::string& callId)
{
    logCallEvent("balance may have changed", QString::fromStdString(callId));
    MainWindowWebServices::of(*this).refreshBalanceLater();
}
