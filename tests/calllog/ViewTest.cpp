// The call-log page over the fake core: a row of each kind with its icon and
// texts, the filters as a group that never empties, new records placed by id,
// the extra menu item that fits the selected party, deleting all the records
// of a filter and nothing else; pictures at the program's scale.
#include "tests/mainwindow/FakeCore.h"
#include "velmar/Vemvox-QT/calllog/QCallLogCtrlPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QTimer>

#include <gtest/gtest.h>

using namespace QCallLog;

namespace {

// The one peer that is also a buddy in the core. The user part carries a mail address with its at
// sign written as _AT_, the same form that dave's address has below.
const std::string kBob = "sip:bob_AT_mail.test@vemvox.test";

// Writes a log with one record of each kind through EventLog itself, under a clock the fixture
// controls, then points a real page at that file. Records get the ids 1 to 6 in the order they are
// written, and the tests refer to them by those ids.
class CallLogPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        core.addBuddy(kBob, "Bob Builder", 1);
        // The lambda reads the member each time it is asked, so moving `now` forward is all it
        // takes to give a call its length.
        EventLog::setClockForTesting([this] { return now; });
        {
            // The log has a block of its own, so the writer is gone before the page is given the
            // same path.
            EventLog log(path());
            // Plays one call from start to finish. Type 1 is used for the outgoing calls and 8 for
            // the incoming ones; together with the peer's address and whether the call was
            // answered, this yields five different kinds of record.
            auto call = [&](const char* peer, int type, bool answered, int kind, int seconds) {
                log.updateCall(QString::fromLatin1(peer), EventLog::Started, type, QLatin1String(peer) == kBob.c_str());
                if (answered)
                    log.updateCall(QString::fromLatin1(peer), EventLog::Answered, 0, false);
                // Time passes between the start and the final event only: Bob's call starts at
                // 09:30:00 and ends at 09:31:05, which is also when the next one starts.
                now = now.addSecs(seconds);
                log.updateCall(QString::fromLatin1(peer), kind, type, false);
            };
            call(kBob.c_str(), 1, true, EventLog::Ended, 65);                              // 1 Outgoing
            call("sip:+4930123456@vemvox.test;user=phone", 1, true, EventLog::Ended, 300); // 2 PSTN-out
            call("sip:dave_AT_mail.test@vemvox.test", 1, false, EventLog::Ended, 5);       // 3 Contact-out
            call("sip:erin@other.test", 8, true, EventLog::Ended, 3725);                    // 4 Incoming
            call("sip:+4930999@vemvox.test;user=phone", 8, false, EventLog::Ended, 20);    // 5 MissCall
            log.addCallMe(QString::fromStdString(kBob), 2, QString());                      // 6 CallMe
        }
        parent.resize(275, 420);
        panel = new QCallLogCtrlPanel(&core, &appRes, &skin, QString(), &parent, "MainFormImpl::mCallLogCtrlPanel");
        parent.show();
        panel->setLogFile(path());
        // The rows arrive only while the event loop runs, hence the wait. If it fails, the test
        // body is skipped but TearDown still runs.
        ASSERT_TRUE(QTest::qWaitFor([&] { return list()->count() == 6; }, 3000));
    }
    // The clock's lambda holds `this`, so it must be taken out before the fixture is destroyed.
    void TearDown() override { EventLog::setClockForTesting(nullptr); }

    QString path() const { return dir.filePath(QStringLiteral("eventLog.xml")); }
    QCallLogListBox* list() const { return panel->listBox(); }
    // The kinds from the top row down; comparing the whole vector checks the order as well as the
    // content.
    std::vector<int> shownTypes() const
    {
        std::vector<int> out;
        for (int i = 0; i < list()->count(); ++i)
            out.push_back(list()->row(i)->recordType());
        return out;
    }
    // Answers the next skinned question with Yes.
    static void answerYesSoon()
    {
        // Arm this before the click that asks: the click returns only once the dialog is closed,
        // and the timer fires inside the dialog's own event loop. It fires once, and does nothing
        // if no dialog is up by then.
        QTimer::singleShot(50, [] {
            if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                box->done(1);
        });
    }
    // The file name carries the scale in percent, so runs at different scales keep separate
    // pictures: a ratio of 1.5 gives calllog_all_150.png.
    void keep(const char* what)
    {
        QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
        QTest::qWait(50);
        const int percent = qRound(qApp->devicePixelRatio() * 100);
        EXPECT_TRUE(parent.grab().save(QStringLiteral(VX_SCREENSHOT_DIR "/calllog_%1_%2.png").arg(QLatin1String(what)).arg(percent)));
    }

    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(9, 30), QTimeZone::utc());
    QTemporaryDir dir;
    mwtest::FakeCore core;
    QResourceManager appRes{QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kAppResArchive, QString::fromLatin1(vxskin::kAppResXml)};
    QResourceManager skin{QStringLiteral(VX_SKIN_OUTPUT "/") + vxskin::kWindowSkinArchive,
                          QString::fromLatin1(vxskin::kWindowSkinXml)};
    // Declared after the core and both resource managers, so it is destroyed before the objects
    // the panel was given pointers to.
    QWidget parent;
    QCallLogCtrlPanel* panel = nullptr;
};

TEST_F(CallLogPage, RowsFiltersNewRecordsAndTheExtraMenuItem)
{
    // Newest first, the reverse of the order in which SetUp wrote them.
    EXPECT_EQ(shownTypes(), (std::vector<int>{CallMe, MissCall, Incoming, ContactOut, PstnOut, Outgoing}));
    const QStringList callMe = list()->lineTexts(*list()->row(0));
    EXPECT_EQ(callMe.value(0), QStringLiteral("Bob Builder"));
    EXPECT_TRUE(callMe.value(1).endsWith(QLatin1String(" Priority High")));
    EXPECT_EQ(callMe.value(2), QStringLiteral("Message: N/A"));
    // Row 2 is the incoming call of 3725 seconds: 3600 + 2 * 60 + 5, thus 01:02:05.
    EXPECT_TRUE(list()->lineTexts(*list()->row(2)).value(1).endsWith(QLatin1String(" Duration 01:02:05")));
    keep("all");

    // The filters, each with its kinds; the one that is on stays on when pressed again.
    struct Filter
    {
        int button;
        std::vector<int> types;
    };
    // Button 0, which shows all kinds, comes last, so every step of the loop changes what is
    // listed.
    for (const Filter& f : {Filter{1, {Incoming}}, Filter{2, {ContactOut, PstnOut, Outgoing}}, Filter{3, {MissCall}},
                            Filter{4, {CallMe}}, Filter{0, {CallMe, MissCall, Incoming, ContactOut, PstnOut, Outgoing}}})
    {
        panel->filterButton(f.button)->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownTypes() == f.types; }, 3000)) << f.button;
        panel->filterButton(f.button)->click();
        EXPECT_TRUE(panel->filterButton(f.button)->isChecked()) << f.button;
        // Goes over the pressed button too, so exactly one of the five must be checked.
        for (int other = 0; other < 5; ++other)
            EXPECT_EQ(panel->filterButton(other)->isChecked(), other == f.button);
    }

    // A record written meanwhile: dropped when its kind is filtered out, else
    // placed by its id.
    panel->filterButton(1)->click();
    // The filtered load has to be complete before a record is added, or the count below could not
    // tell a dropped record from one not yet loaded.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list()->count() == 1; }, 3000));
    auto missed = std::make_unique<CallElement>();
    missed->id = 9, missed->type = MissCall, missed->targetId = QStringLiteral("sip:zed@x.test");
    panel->addLogItem(std::move(missed));
    EXPECT_EQ(list()->count(), 1);
    panel->filterButton(0)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list()->count() == 6; }, 3000));
    auto older = std::make_unique<CallElement>();
    older->id = 3, older->type = Incoming, older->targetId = QStringLiteral("sip:older@x.test");
    panel->addLogItem(std::move(older)); // id 3 is listed already: dropped
    auto between = std::make_unique<CallElement>();
    between->id = 0, between->type = Incoming, between->targetId = QStringLiteral("sip:first@x.test");
    panel->addLogItem(std::move(between));
    // Six loaded rows and the one with id 0; had the second record with id 3 been taken, there
    // would be eight.
    ASSERT_EQ(list()->count(), 7);
    EXPECT_EQ(list()->row(6)->recordId(), 0u) << "an older record goes below the newer ones";

    // The extra item fits the selected party.
    struct Extra
    {
        std::uint32_t id;
        int item;
    };
    // Bob is a buddy already, so neither his call (1) nor his call-me (6) offers anything, shown
    // as -1. The phone number (2) and the address at another domain (4) fit the address book, and
    // dave (3), who is no buddy yet, fits the friend list.
    for (const Extra& e : {Extra{1, -1}, Extra{2, QCallLogListBox::kAddToAddressBook},
                           Extra{3, QCallLogListBox::kAddToFriendList}, Extra{4, QCallLogListBox::kAddToAddressBook},
                           Extra{6, -1}})
    {
        // Rows are looked up by id because their positions depend on the filter and on the records
        // added above.
        for (int i = 0; i < list()->count(); ++i)
            if (list()->row(i)->recordId() == e.id)
                list()->setCurrentRow(i);
        EXPECT_EQ(list()->extraMenuItem(), e.item) << e.id;
    }
    list()->setCurrentRow(1);
    keep("selected");
}

TEST_F(CallLogPage, DeletingWithoutASelectionTakesOnlyTheFiltersRecords)
{
    panel->filterButton(2)->click(); // outgoing
    ASSERT_TRUE(QTest::qWaitFor([&] { return list()->count() == 3; }, 3000));
    // With a row selected only that row would be deleted, as the second half of the test shows.
    list()->clearSelection();
    answerYesSoon();
    panel->deleteButton()->click();
    EXPECT_EQ(list()->count(), 0);
    Records left;
    EventLog::loadRecords(path(), left, 0);
    std::vector<int> types;
    for (const auto& r : left)
        types.push_back(r->type);
    // Read back from the file, where the oldest comes first: ids 4, 5 and 6, the opposite of the
    // page's order.
    EXPECT_EQ(types, (std::vector<int>{Incoming, MissCall, CallMe}));

    // One selected row: only that one.
    panel->filterButton(0)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list()->count() == 3; }, 3000));
    list()->setCurrentRow(0);
    answerYesSoon();
    panel->deleteButton()->click();
    EXPECT_EQ(list()->count(), 2);
    // The three records of the first load are still in here and must not be counted again.
    left.clear();
    EventLog::loadRecords(path(), left, 0);
    EXPECT_EQ(left.size(), 2u);
}

} // namespace
