/*
 * Gives GoogleTest cases a shown, signed-in main window whose core is a fake that records calls. A
 * test first builds the window with signedIn(), since the other helpers and TearDown() go through
 * the window and core held in `h`. The test then works the widgets, and coreCalls() tells which
 * call commands reached the core.
 */
#pragma once

// A main window over the fake core, shown on the test desktop and signed in,
// for the tests of the dial box, the call buttons, the call events and the
// contact views.

#include "MainWindowTestSupport.h"

#include "velmar/Vemvox-QT/mainwindow/CallRows.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>

namespace mwtest {

class SignedInWindow : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // findChildren() returns a separate list, so deleting boxes inside the loop does not
        // disturb it.
        for (QMessageBox* box : h.window->findChildren<QMessageBox*>())
            delete box;
        h.window.reset();
    }

    MainFormImpl& signedIn(const std::function<void(FakeCore&)>& contacts = {}, WindowOptions options = {})
    {
        MainFormImpl& w = h.make(std::move(options));
        w.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w, 30000));
        w.activateWindow();
        QTest::qWaitForWindowActive(&w, 30000);
        FakeCore& core = *h.core;
        // The contacts enter the core before logined(), so the loop over core.buddies below can
        // announce each of them to the signed-in window.
        if (contacts)
            contacts(core);
        core.appActions = {Velmar::VelmarDoc::SendFile, Velmar::VelmarDoc::SetNotify,
                           Velmar::VelmarDoc::AppCommandAll, Velmar::VelmarDoc::CallBuddy};
        core.consoleActionsChanged(core.appActions);
        core.logined("Alice Example", "http://127.0.0.1:9/web/", "cookie", "");
        EXPECT_TRUE(w.isSignedIn());
        for (const auto& [id, buddy] : core.buddies)
            core.buddyUpdated(id);
        QTest::qWait(30);
        QCoreApplication::sendPostedEvents(&w);
        // Dropping what sign-in itself recorded leaves coreCalls() with only what the test causes
        // afterwards.
        core.calls.clear();
        return w;
    }

    ICallRows& rows() { return h.window->callRows(); }
    QImageButtonV3* button(const char* name) { return h.child<QImageButtonV3>(name); }
    QLineEdit* dialBox() { return h.window->dialBox(); }
    // The open information box's text (empty without one); closes it.
    QString takeInfoBox()
    {
        QMessageBox* box = h.window->findChild<QMessageBox*>(QStringLiteral("MainFormImpl::mInfoBox"));
        if (!box)
            return QString();
        const QString text = box->text();
        delete box;
        return text;
    }
    std::vector<std::string> coreCalls() const
    {
        std::vector<std::string> out;
        // rfind(prefix, 0) == 0 tests for a prefix. "callPeer" needs its own exclusion because it
        // also starts with "call": of "callBuddy", "callPeer" and "hold", the first and third are
        // kept.
        for (const std::string& c : h.core->calls)
            if ((c.rfind("call", 0) == 0 && c.rfind("callPeer", 0) != 0) || c.rfind("sendDtmf", 0) == 0 || c.rfind("answer", 0) == 0 ||
                c.rfind("reject", 0) == 0 || c.rfind("hangup", 0) == 0 || c.rfind("hold", 0) == 0 ||
                c.rfind("resume", 0) == 0)
                out.push_back(c);
        return out;
    }

    Harness h;
};

} // namespace mwtest
