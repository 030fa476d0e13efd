/*
 * Records the window's calls and call-me requests in a store and shows them on a page in the
 * contact area. Events go through callEvent or addCallMe into mStore, which hands back an element
 * that record passes on to the page if there is one. The page comes in two steps: ensurePanel
 * makes a hidden container, and ensurePage fills it on the first show. close empties the page but
 * leaves the store object in place for the next open.
 */
#include "velmar/Vemvox-QT/mainwindow/MainWindowCallLog.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/calllog/QCallLogCtrlPanel.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowPages.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"

#include <cstring>

#define VX_SUBSYSTEM ::vx::Log::GUI

MainWindowCallLog& MainWindowCallLog::of(MainFormImpl& window)
{
    // The object is found again by the name its constructor sets, so the two literals must stay
    // equal, or each call would make a further object.
    auto* log = window.findChild<MainWindowCallLog*>(QStringLiteral("MainFormImpl::mCallLog"), Qt::FindDirectChildrenOnly);
    return log ? *log : *new MainWindowCallLog(window);
}

MainWindowCallLog::MainWindowCallLog(MainFormImpl& window) : QObject(&window), mWindow(window)
{
    setObjectName(QStringLiteral("MainFormImpl::mCallLog"));
}

// The store writes the calls still in progress as it goes.
MainWindowCallLog::~MainWindowCallLog() = default;

void MainWindowCallLog::open(const QString& path)
{
    // A second open keeps the store object and only gives it the new file name, so a pointer taken
    // from store() stays valid.
    if (!mStore)
        mStore = std::make_unique<QCallLog::EventLog>(path);
    else
        mStore->setFileName(path);
    ensurePanel();
    if (mPanel)
        mPanel->setLogFile(mStore->fileName());
}

void MainWindowCallLog::close()
{
    if (mPanel)
    {
        mPanel->clearList();
        mPanel->setLogFile(QString());
    }
}

void MainWindowCallLog::ensurePanel()
{
    if (mParentPanel)
        return;
    auto* area = mWindow.findChild<QPanel*>(QStringLiteral("MainFormImpl::mContactParentPanel"));
    if (!area)
        return;
    mParentPanel = new QPanel(area, "MainFormImpl::mCallLogCtrlParentPanel");
    mParentPanel->hide();
    area->addWidget(mParentPanel, PanelLayoutHint(PanelLayoutHint::Fill));
}

// The page itself (its buttons' pictures, the list) is made when it is first
// shown, in its place made at sign-in, and lists the store's file then: a
// session that never looks at its calls does not hold it.
void MainWindowCallLog::ensurePage()
{
    ensurePanel();
    if (mPanel || !mParentPanel)
        return;
    mPanel = new QCallLogCtrlPanel(mWindow.core(), mWindow.appResources(), mWindow.windowSkin(), QString(),
                                   mParentPanel, "MainFormImpl::mCallLogCtrlPanel");
    if (mStore)
        mPanel->setLogFile(mStore->fileName());
    connect(mPanel, &QCallLogCtrlPanel::signalListBoxActionRequest, this, [this](int action, const QString& target) {
        if (action == QCallLogListBox::CallTarget)
            mWindow.dial(target);
        else if (action == QCallLogListBox::AddToFriendList || action == QCallLogListBox::AddToAddressBook)
            mWindow.dialogs().openAddContactFor(target);
    });
}

void MainWindowCallLog::show(bool on)
{
    if (on)
        ensurePage();
    if (!mParentPanel)
        return;
    if (on)
    {
        // The contact area's other views make room (the window shows the
        // one it switches to next itself).
        mWindow.showOnlyView(MainWindowPages::CallLogView);
        mParentPanel->show();
        mParentPanel->raise();
    }
    else
        mParentPanel->hide();
}

bool MainWindowCallLog::isShown() const
{
    // isVisible also depends on the ancestors, so this is false while the main window itself is
    // hidden, even after show(true).
    return mParentPanel && mParentPanel->isVisible();
}

void MainWindowCallLog::record(std::unique_ptr<QCallLog::ElementBase> element)
{
    // Without a page the element is simply freed here; ensurePage points the page at the store's
    // file when it is made.
    if (element && mPanel)
        mPanel->addLogItem(std::move(element));
}

void MainWindowCallLog::callEvent(const char* what, const std::string& callId, int detail)
{
    if (!mStore)
        return;
    Velmar::VelmarDoc* core = mWindow.core();
    QString peer = core ? QString::fromStdString(core->callPeer(callId)) : QString();
    const bool starts = std::strcmp(what, "outgoing") == 0 || std::strcmp(what, "incoming") == 0;
    if (starts && !peer.isEmpty())
        mPeers[callId] = peer;
    if (peer.isEmpty())
    {
        // An "ended" whose peer the core no longer knows is resolved from the entry made when the
        // call started; with no such entry the event is dropped, as there is no peer to log it
        // under.
        auto it = mPeers.find(callId);
        if (it == mPeers.end())
            return;
        peer = it->second;
    }
    const bool buddy = core && core->getBuddy(peer.toStdString());
    int kind = 0, type = 0;
    if (std::strcmp(what, "outgoing") == 0)
        kind = QCallLog::EventLog::Started, type = 1;
    else if (std::strcmp(what, "incoming") == 0)
        kind = QCallLog::EventLog::Started, type = 8;
    else if (std::strcmp(what, "answered") == 0)
        kind = QCallLog::EventLog::Answered;
    else if (std::strcmp(what, "ended") == 0)
    {
        // Reason 2 gives Rejected with type 8, 6 gives Rejected with type 1, 3 gives Ended with
        // type 8, and 5 gives Ended with type 1.
        kind = detail == 2 || detail == 6 ? QCallLog::EventLog::Rejected : QCallLog::EventLog::Ended;
        type = detail == 2 || detail == 3 || detail == 4 || detail == 9 || detail == 10 ? 8 : 1;
        // peer is a copy, so the entry can go before the store is updated.
        mPeers.erase(callId);
    }
    else
        return;
    record(mStore->updateCall(peer, kind, type, buddy));
}

void MainWindowCallLog::addCallMe(const std::string& buddy, int priority, const std::string& message)
{
    // A request may come before open; the store made here is kept and gets its file name then.
    if (!mStore)
        mStore = std::make_unique<QCallLog::EventLog>(QString());
    record(mStore->addCallMe(QString::fromStdString(buddy), priority, QString::fromStdString(message)));
}
