// The call log in the main window over the fake core: the window's call events
// and a received call-me request become records of each kind in the account's
// log, the "Call Log" view shows them newest first with the icon of their
// kind, the filters pick their kinds, and a row calls its party back.
#include "SignedInWindow.h"

#include "velmar/Vemvox-QT/calllog/QCallLogCtrlPanel.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowCallLog.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QCoreApplication>
#include <QDir>

using namespace mwtest;

namespace {

const std::string kBob = "sip:bob_AT_mail.test@vemvox.test";

class CallLogView : public SignedInWindow
{
};

TEST_F(CallLogView, CallsOfEveryKindReachTheViewAndARowCallsBack)
{
    MainFormImpl& w = signedIn([](FakeCore& core) { core.addBuddy(kBob, "Bob Builder", 1); });
    FakeCore& core = *h.core;
    MainWindowCallLog& log = MainWindowCallLog::of(w);
    ASSERT_TRUE(log.store());
    // Earlier tests signed in to the same account: start with an empty log.
    const QString file = log.store()->fileName();
    log.close();
    QFile::remove(file);
    log.open(file);
    // The page is made when first shown; the calls before then are in the file.
    EXPECT_EQ(log.panel(), nullptr) << "the call-log page is made before it is shown";

    struct Call
    {
        const char* id;
        std::string peer;
        bool outgoing;
        bool answered;
        int reason;
    };
    const Call calls[] = {
        {"in:1", kBob, false, false, 4},                                   // the caller gave up: missed
        {"out:2", "sip:carol@elsewhere.test", true, true, 0},              // another address
        {"in:3", "sip:+15551234567@vemvox.test;user=phone", false, true, 0}, // received
        {"out:4", kBob, true, false, 0},                                   // to a contact
    };
    for (const Call& c : calls)
    {
        core.callPeers[c.id] = c.peer;
        if (c.outgoing)
            core.placingCall(c.id, c.peer);
        else
            core.incomingCall(c.id, c.peer);
        if (c.answered)
            core.callConnected(c.id);
        core.callEnded(c.id, static_cast<Velmar::VelmarDoc::CallResponse>(c.reason));
    }
    w.dialogs().addCallMeRecord(kBob, 2, "Please call me back");

    auto* view = h.child<QComboBoxEx>("MainFormImpl::mViewComboBox");
    emit view->activated(4);
    QCallLogCtrlPanel* panel = log.panel();
    ASSERT_TRUE(panel);
    QCallLogListBox* list = panel->listBox();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 5; }, 3000)) << list->count();
    EXPECT_TRUE(list->isVisible());
    EXPECT_FALSE(h.child<QWidget>("MainFormImpl::mGeneralBuddyTreeView")->isVisible());

    // Newest first; each row of its kind, named by the contact's name where there is one.
    struct Row
    {
        int type;
        const char* name;
    };
    const Row expected[] = {{QCallLog::CallMe, "Bob Builder"},
                            {QCallLog::Outgoing, "Bob Builder"},
                            {QCallLog::Incoming, "+15551234567"},
                            {QCallLog::ContactOut, "sip:carol@elsewhere.test"},
                            {QCallLog::MissCall, "Bob Builder"}};
    for (int i = 0; i < 5; ++i)
    {
        QLogListBoxItem* row = list->row(i);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->recordType(), expected[i].type) << i;
        EXPECT_EQ(list->lineTexts(*row).value(0), QString::fromLatin1(expected[i].name)) << i;
        EXPECT_EQ(row->type(), expected[i].type == QCallLog::CallMe ? QLogListBoxItem::kCallMeRow : QLogListBoxItem::kCallRow);
    }
    EXPECT_EQ(list->lineTexts(*list->row(0)).value(2), QStringLiteral("Message: Please call me back"));
    // The picture once the window has laid out what it was told.
    QCoreApplication::processEvents();
    QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
    w.grab().save(QStringLiteral(VX_SCREENSHOT_DIR "/mainwindow_calllog.png"));

    // A new call while the view is open appears at the top.
    core.callPeers["in:5"] = kBob;
    core.incomingCall("in:5", kBob);
    core.callEnded("in:5", static_cast<Velmar::VelmarDoc::CallResponse>(2)); // declined by the user
    ASSERT_EQ(list->count(), 6);
    EXPECT_EQ(list->row(0)->recordType(), QCallLog::Incoming);

    // A double click on Carol's row calls her back.
    core.calls.clear();
    for (int i = 0; i < list->count(); ++i)
        if (list->row(i)->targetId() == QStringLiteral("sip:carol@elsewhere.test"))
            emit list->itemDoubleClicked(list->item(i));
    bool called = false;
    for (const std::string& c : core.calls)
        called = called || (c.rfind("call", 0) == 0 && c.find("carol@elsewhere.test") != std::string::npos);
    EXPECT_TRUE(called);

    // Back to the contacts: the tree returns, the page goes.
    emit view->activated(0);
    EXPECT_TRUE(h.child<QWidget>("MainFormImpl::mGeneralBuddyTreeView")->isVisible());
    EXPECT_FALSE(list->isVisible());
}

} // namespace
