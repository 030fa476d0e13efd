// The call-log store against its file: every kind of record written and read
// back, ids that go on across runs, deleting and counting, the file's exact
// beginning, times that are real UTC whatever the local zone, and a damaged
// file that is kept aside while a new log begins.
#include "velmar/Vemvox-QT/calllog/EventLog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace QCallLog;

namespace {

// A clock the test moves by hand, starting at 2026-03-01 12:00:00 UTC.
struct FakeClock
{
    FakeClock()
    {
        EventLog::setClockForTesting([this] { return now; });
    }
    ~FakeClock() { EventLog::setClockForTesting(nullptr); }
    void advance(int seconds) { now = now.addSecs(seconds); }
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), QTimeZone::utc());
};

constexpr std::uint32_t kStart = 1772366400; // 2026-03-01 12:00:00 UTC

const QString kBuddy = QStringLiteral("sip:bob_AT_mail.test@sip.test");
const QString kStranger = QStringLiteral("sip:carol@elsewhere.test");
const QString kPhone = QStringLiteral("sip:+15551234567@sip.test;user=phone");

struct Row
{
    int type;
    QString target;
    std::uint32_t time;
    QString duration;
};

std::vector<Row> rows(const QString& path, int mask)
{
    Records records;
    EventLog::loadRecords(path, records, mask);
    std::vector<Row> out;
    for (const auto& r : records)
    {
        const auto* call = dynamic_cast<const CallElement*>(r.get());
        out.push_back({r->type, r->targetId, r->time, call ? call->duration : QString()});
    }
    return out;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class CallLogStore : public ::testing::Test
{
protected:
    QString path() const { return dir.filePath(QStringLiteral("acct/eventLog.xml")); }
    QTemporaryDir dir;
    FakeClock clock;
};

TEST_F(CallLogStore, EveryKindOfCallIsWrittenAndReadBack)
{
    {
        EventLog log(path());
        EXPECT_EQ(log.nextId(), 1u);
        log.addCallMe(kBuddy, 2, QString());
        const QByteArray fresh = readAll(path());
        EXPECT_TRUE(QString::fromUtf16(reinterpret_cast<const char16_t*>(fresh.constData() + 2), (fresh.size() - 2) / 2)
                        .startsWith(QStringLiteral("<?xml version=\"1.0\"?>\n<?xml-stylesheet type='text/xsl' "
                                                   "href='../CallLog.xsl'?>\n<Log ")));
        EventLog::deleteRecord(path(), 1);
        // An outgoing call to a contact, answered 10 s later and ended 65 s after the answer.
        EXPECT_FALSE(log.updateCall(kBuddy, EventLog::Started, 1, true));
        clock.advance(10);
        EXPECT_FALSE(log.updateCall(kBuddy, EventLog::Answered, 0, true));
        clock.advance(65);
        auto first = log.updateCall(kBuddy, EventLog::Ended, 1, true);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->type, Outgoing);
        EXPECT_EQ(first->time, kStart + 10);
        EXPECT_EQ(first->duration, QStringLiteral("00:01:05"));

        // An incoming call that rang and was given up by the caller: missed.
        EXPECT_FALSE(log.updateCall(kStranger, EventLog::Started, 8, false));
        clock.advance(5);
        auto missed = log.updateCall(kStranger, EventLog::Ended, 1, false);
        ASSERT_TRUE(missed);
        EXPECT_EQ(missed->type, MissCall);
        // The same call declined by the user: incoming, no duration.
        log.updateCall(kStranger, EventLog::Started, 8, false);
        auto declined = log.updateCall(kStranger, EventLog::Rejected, 8, false);
        ASSERT_TRUE(declined);
        EXPECT_EQ(declined->type, Incoming);
        EXPECT_TRUE(declined->duration.isEmpty());

        // A telephone number: its digits are the target.
        log.updateCall(kPhone, EventLog::Started, 1, false);
        log.updateCall(kPhone, EventLog::Answered, 0, false);
        auto phone = log.updateCall(kPhone, EventLog::Ended, 1, false); // same second: no duration
        ASSERT_TRUE(phone);
        EXPECT_EQ(phone->type, PstnOut);
        EXPECT_EQ(phone->targetId, QStringLiteral("+15551234567"));
        EXPECT_TRUE(phone->duration.isEmpty());

        // An answered incoming call of 3 h 2 min 5 s, and a call-me request.
        log.updateCall(kStranger, EventLog::Started, 8, false);
        log.updateCall(kStranger, EventLog::Answered, 0, false);
        clock.advance(3 * 3600 + 2 * 60 + 5);
        log.updateCall(kStranger, EventLog::Ended, 8, false);
        auto callMe = log.addCallMe(kBuddy, 2, QStringLiteral("Ring me <soon> & \"now\""));
        EXPECT_EQ(callMe->id, 7u);
        // Events of a call that never started are ignored.
        EXPECT_FALSE(log.updateCall(QStringLiteral("sip:nobody@x.test"), EventLog::Ended, 1, false));
    }

    const std::uint32_t t2 = kStart + 80, t3 = kStart + 80;
    struct Case
    {
        int mask;
        std::vector<int> types;
    };
    for (const Case& c : {Case{0, {Outgoing, MissCall, Incoming, PstnOut, Incoming, CallMe}},
                          Case{kAllOutgoing, {Outgoing, PstnOut}}, Case{Incoming, {Incoming, Incoming}},
                          Case{MissCall, {MissCall}}, Case{CallMe, {CallMe}}, Case{6, {PstnOut}}})
    {
        std::vector<int> types;
        for (const Row& r : rows(path(), c.mask))
            types.push_back(r.type);
        EXPECT_EQ(types, c.types) << "mask " << c.mask;
    }
    const std::vector<Row> all = rows(path(), kAllTypes);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[1].time, t2);
    EXPECT_EQ(all[2].time, t3);
    EXPECT_EQ(all[4].duration, QStringLiteral("03:02:05"));
    Records records;
    EventLog::loadRecords(path(), records, CallMe);
    const auto* callMe = dynamic_cast<const CallMeElement*>(records.at(0).get());
    ASSERT_TRUE(callMe);
    EXPECT_EQ(callMe->message, QStringLiteral("Ring me <soon> & \"now\""));
    EXPECT_EQ(callMe->priority, 2);

    std::map<QString, int> counts{{kStranger, 10}};
    EventLog::countByTarget(path(), counts, 0);
    EXPECT_EQ(counts[kStranger], 13);
    EXPECT_EQ(counts[kBuddy], 2);
    EXPECT_EQ(counts[QStringLiteral("+15551234567")], 1);

    // The file: byte-order mark, declaration, style sheet, then the log.
    const QByteArray bytes = readAll(path());
    ASSERT_GE(bytes.size(), 2);
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
    EXPECT_TRUE(static_cast<unsigned char>(bytes[0]) == 0xFF || static_cast<unsigned char>(bytes[0]) == 0xFE);
    // (Rewriting keeps the declaration read with the file, in the parser's quotes.)
    EXPECT_TRUE(text.startsWith(QStringLiteral("<?xml version='1.0'?>\n<?xml-stylesheet type='text/xsl' "
                                               "href='../CallLog.xsl'?>\n<Log ")))
        << text.left(200).toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("StartId=\"1\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("EndId=\"7\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("UTC_Time=\"%1\"").arg(kStart + 10)));

    // Deleting: one record, several (some absent), none.
    EventLog::deleteRecord(path(), 3);
    EventLog::deleteRecords(path(), {2, 99});
    EXPECT_EQ(rows(path(), 0).size(), 4u);
    const QByteArray before = readAll(path());
    EventLog::deleteRecords(path(), {});
    EventLog::deleteRecord(path(), 0);
    EXPECT_EQ(readAll(path()), before);
    EXPECT_TRUE(readAll(path()).startsWith(bytes.left(2)));
}

TEST_F(CallLogStore, IdsGoOnAcrossRunsAndCallsInProgressAreWrittenAtTheEnd)
{
    {
        EventLog log(path());
        log.updateCall(kBuddy, EventLog::Started, 8, true);     // id 1, still ringing at the end
        log.updateCall(kStranger, EventLog::Started, 1, false); // id 2
        log.updateCall(kStranger, EventLog::Answered, 0, false);
        clock.advance(3);
        // A second start for the same peer closes the first call.
        auto closed = log.updateCall(kStranger, EventLog::Started, 1, false); // id 3
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->id, 2u);
        EXPECT_EQ(closed->type, ContactOut);
        EXPECT_EQ(closed->duration, QStringLiteral("00:00:03"));
        // Calls in progress follow the store to another file, and their ids
        // are never handed out again.
        log.setFileName(dir.filePath(QStringLiteral("other/eventLog.xml")));
        EXPECT_EQ(log.nextId(), 4u);
        log.setFileName(path());
        EXPECT_EQ(log.nextId(), 4u);
    }
    const std::vector<Row> all = rows(path(), 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].type, MissCall); // the ringing call, written as missed at the end
    EXPECT_EQ(all[2].type, ContactOut);
    EXPECT_EQ(EventLog::readNextId(path()), 4u);
    EventLog again(path());
    EXPECT_EQ(again.addCallMe(kBuddy, 0, QString())->id, 4u);
    EXPECT_EQ(EventLog::readNextId(dir.filePath(QStringLiteral("missing.xml"))), 1u);
}

// The time in the file is seconds since 1970 UTC, the same number whatever the
// zone the machine runs in.
TEST_F(CallLogStore, TimesAreUtcInAnyZone)
{
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    for (const char* zone : {"UTC", "Asia/Tokyo", "America/Los_Angeles"})
    {
        ::setenv("TZ", zone, 1);
        ::tzset();
        const QString file = dir.filePath(QStringLiteral("tz-%1.xml").arg(QString::fromLatin1(zone).replace('/', '_')));
        {
            EventLog log(file);
            clock.now = QDateTime(QDate(2026, 3, 1), QTime(21, 0), QTimeZone("Asia/Tokyo")); // 12:00 UTC
            log.addCallMe(kBuddy, 1, QStringLiteral("hi"));
        }
        ASSERT_EQ(rows(file, 0).size(), 1u) << zone;
        EXPECT_EQ(rows(file, 0)[0].time, kStart) << zone;
    }
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(CallLogStore, DamagedFileIsKeptAsideAndANewLogBegins)
{
    struct Case
    {
        const char* what;
        QByteArray content;
    };
    for (const Case& c : {Case{"cut short", "<?xml version=\"1.0\"?>\n<Log StartId=\"1\" EndId=\"7\">\n <Outgoing ID=\"1\" Tar"},
                          Case{"not a log", "<html><body>hello</body></html>"},
                          Case{"binary", QByteArray("\x00\xff\x13garbage", 11)}})
    {
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.filePath(QStringLiteral("acct")));
        {
            QFile f(path());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        EXPECT_TRUE(rows(path(), 0).empty()) << c.what;
        EventLog log(path());
        EXPECT_EQ(log.nextId(), 1u) << c.what;
        auto record = log.addCallMe(kBuddy, 0, QStringLiteral("after the damage"));
        ASSERT_TRUE(record);
        const std::vector<Row> now = rows(path(), 0);
        ASSERT_EQ(now.size(), 1u) << c.what;
        EXPECT_EQ(now[0].type, CallMe);
        const QStringList aside =
            QDir(dir.filePath(QStringLiteral("acct"))).entryList({QStringLiteral("eventLog.xml.damaged-*")}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << c.what;
        EXPECT_EQ(readAll(dir.filePath(QStringLiteral("acct/")) + aside[0]), c.content) << c.what;
    }
}

} // namespace
