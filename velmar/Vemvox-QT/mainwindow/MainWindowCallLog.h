#pragma once

// The main window's call log: the account's store, fed with the window's call
// events and the received call-me requests, and the call-log page that shows
// it in the contact area. GUI thread only.

#include "velmar/Vemvox-QT/calllog/EventLog.h"
#include "velmar/Vemvox-QT/calllog/QCallLogCtrlPanel.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"

#include <QObject>
#include <QPointer>

#include <map>
#include <memory>
#include <string>

class MainFormImpl;

class MainWindowCallLog : public QObject
{
    Q_OBJECT
public:
    // The window's object (made on first use).
    static MainWindowCallLog& of(MainFormImpl& window);
    ~MainWindowCallLog() override;

    // At sign-in: the store and the page follow the account's file (or `path`).
    void open(const QString& path);
    // At sign-out: the page is emptied and unloaded; the store keeps calls in progress.
    void close();
    // Shows the page in place of the contact tree, or hides it.
    void show(bool on);
    bool isShown() const;

    // A call event of the window: "outgoing", "incoming", "answered", "ended"
    // (with the core's end reason).
    void callEvent(const char* what, const std::string& callId, int detail);
    void addCallMe(const std::string& buddy, int priority, const std::string& message);

    // The page, once it has been shown.
    QCallLogCtrlPanel* panel() const { return mPanel; }
    QCallLog::EventLog* store() const { return mStore.get(); }

private:
    explicit MainWindowCallLog(MainFormImpl& window);
    void ensurePanel();
    void ensurePage();
    void record(std::unique_ptr<QCallLog::ElementBase> element);

    MainFormImpl& mWindow;
    std::unique_ptr<QCallLog::EventLog> mStore;
    QPointer<QPanel> mParentPanel;
    QPointer<QCallLogCtrlPanel> mPanel;
    // The peer of each call seen starting: the core may have forgotten the
    // call by the time its end is reported.
    std::map<std::string, QString> mPeers;
};
