/*
 * Drives the call rows of the monitor panel by call id and answers which session actions the core
 * allows for a call. No row pointer is kept here: each method looks its row up again, so an id
 * whose row has gone gives NoState, an empty text or no effect. Changes of the selection come back
 * through signals of the panel and its rows, which run mSelectionChanged. The can... checks do not
 * look at the rows at all; they ask the core for its current set of actions.
 */
#include "velmar/Vemvox-QT/mainwindow/CallRows.h"

#include "velmar/Vemvox-QT/mainwindow/MonitorPanel.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QTimer>

#include <algorithm>

namespace {

bool sessionAllows(Velmar::VelmarDoc* core, const QString& id, int action)
{
    // Without a core or an id nothing is allowed, so callers can pass the empty result of
    // selectedId() straight in.
    if (!core || id.isEmpty())
        return false;
    const Velmar::VelmarDoc::ConsoleActions actions = core->sessionActions(id.toStdString());
    return actions.count(static_cast<Velmar::VelmarDoc::ConsoleAction>(action)) != 0;
}

} // namespace

// Session actions: 128 answer, 129 hang up a connected call, 130 hang up a call
// not connected yet, 131 reject, 132 hold, 133 resume.
bool ICallRows::canAnswer(Velmar::VelmarDoc* core, const QString& id) { return sessionAllows(core, id, 128); }
bool ICallRows::canReject(Velmar::VelmarDoc* core, const QString& id) { return sessionAllows(core, id, 131); }
bool ICallRows::canHangUp(Velmar::VelmarDoc* core, const QString& id)
{
    // Hanging up has two action numbers, depending on whether the call is connected. A call still
    // ringing out may offer 130 and not 129, and must count as one that can be hung up.
    return sessionAllows(core, id, 129) || sessionAllows(core, id, 130);
}
bool ICallRows::canHold(Velmar::VelmarDoc* core, const QString& id) { return sessionAllows(core, id, 132); }
bool ICallRows::canResume(Velmar::VelmarDoc* core, const QString& id) { return sessionAllows(core, id, 133); }

// ---- the monitor's rows ------------------------------------------------------------------

MonitorCallRows::MonitorCallRows(MonitorPanel* monitor, std::function<void()> selectionChanged,
                                 std::function<QString(const QString&)> peerOf)
    : mMonitor(monitor), mSelectionChanged(std::move(selectionChanged)), mPeerOf(std::move(peerOf))
{
    // `this` as the context object ends the connection when either side is destroyed, so the
    // lambda does not run on a dead object.
    QObject::connect(mMonitor, &MonitorPanel::onSessionSelected, this, [this](SessionItemPanel*) {
        if (mSelectionChanged)
            mSelectionChanged();
    });
}

// The monitor is not owned. The methods use mMonitor without a null check, so the panel has to
// outlive the calls made here.
MonitorCallRows::~MonitorCallRows() = default;

void MonitorCallRows::addOrFind(const QString& id, const QString& text)
{
    // An existing row keeps its text, and its signals are not connected a second time, which would
    // run the callback twice for each change.
    if (mMonitor->findCallSession(id))
        return;
    CallSessionItemPanel* row = mMonitor->addCallSession(id, text);
    if (mPeerOf)
        row->setPeerAddress(mPeerOf(id));
    // A row that goes (2 s after its call ended) may have been the selected one.
    QObject::connect(row, &QObject::destroyed, this, [this] {
        // destroyed is emitted while the row is still being torn down. The zero timer lets that
        // finish before the callback looks at the selection again; with `this` as its context it
        // is dropped if this object goes first.
        QTimer::singleShot(0, this, [this] {
            if (mSelectionChanged)
                mSelectionChanged();
        });
    });
    QObject::connect(row, &SessionItemPanel::onDeselected, this, [this] {
        if (mSelectionChanged)
            mSelectionChanged();
    });
}

bool MonitorCallRows::has(const QString& id) const { return mMonitor->findCallSession(id) != nullptr; }

int MonitorCallRows::state(const QString& id) const
{
    const CallSessionItemPanel* row = mMonitor->findCallSession(id);
    // The row's own state number is passed on as it is, so it must match ICallRows::State.
    return row ? row->state() : NoState;
}

QString MonitorCallRows::stateText(const QString& id) const
{
    const CallSessionItemPanel* row = mMonitor->findCallSession(id);
    return row ? row->stateText() : QString();
}

QString MonitorCallRows::text(const QString& id) const
{
    const CallSessionItemPanel* row = mMonitor->findCallSession(id);
    return row ? row->displayName() : QString();
}

void MonitorCallRows::setState(const QString& id, int state)
{
    CallSessionItemPanel* row = mMonitor->findCallSession(id);
    if (!row)
        return;
    switch (state)
    {
    case InCall:
        row->setInCall();
        break;
    case Receiving:
        row->setReceiving();
        break;
    case Calling:
        row->setCalling();
        break;
    case Holding:
        row->setHolding();
        break;
    case OnHold:
        row->setOnHold();
        break;
    case Ending:
        row->setEnding();
        break;
    // NoState and unknown numbers leave the row as it is; a row is not removed through setState().
    default:
        break;
    }
}

void MonitorCallRows::setStateText(const QString& id, const QString& text)
{
    if (CallSessionItemPanel* row = mMonitor->findCallSession(id))
        row->setStateText(text);
}

void MonitorCallRows::setEnding(const QString& id, const QString& text)
{
    if (CallSessionItemPanel* row = mMonitor->findCallSession(id))
        row->setEnding(text);
}

void MonitorCallRows::select(const QString& id)
{
    if (id.isEmpty())
    {
        if (CallSessionItemPanel* row = mMonitor->selectedSession())
            row->setSelected(false);
        return;
    }
    if (CallSessionItemPanel* row = mMonitor->findCallSession(id))
        row->setSelected(true);
}

QString MonitorCallRows::selectedId() const
{
    const CallSessionItemPanel* row = mMonitor->selectedSession();
    return row ? row->sessionId() : QString();
}

std::vector<QString> MonitorCallRows::ids() const
{
    std::vector<QString> out;
    // The panel's list can hold rows that are not calls. The cast gives null for those, so only
    // call ids are returned.
    for (SessionItemPanel* row : mMonitor->rows())
        if (auto* call = qobject_cast<CallSessionItemPanel*>(row))
            out.push_back(call->sessionId());
    return out;
}

void MonitorCallRows::setMicLevel(int level)
{
    for (SessionItemPanel* row : mMonitor->rows())
        if (auto* call = qobject_cast<CallSessionItemPanel*>(row))
            call->setMicLevel(level);
}

void MonitorCallRows::setNetworkValue(const QString& id, unsigned short value)
{
    if (CallSessionItemPanel* row = mMonitor->findCallSession(id))
        row->setNetworkValue(value);
}

void MonitorCallRows::setMuted(bool muted) { mMonitor->setMuted(muted); }
void MonitorCallRows::clearMissedCalls() { mMonitor->clearMissedCalls(); }
void MonitorCallRows::addMissedCall() { mMonitor->addMissedCall(); }
void MonitorCallRows::clearCallMes() { mMonitor->clearCallMes(); }
void MonitorCallRows::addCallMe() { mMonitor->addCallMe(); }
int MonitorCallRows::missedCallNotice() const { return mMonitor->infoPanel()->missedCalls(); }
int MonitorCallRows::callMeNotice() const { return mMonitor->infoPanel()->callMes(); }
