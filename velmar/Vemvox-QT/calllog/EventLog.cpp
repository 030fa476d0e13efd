/*
 * Turns call events into finished records and keeps them in an XML file. updateCall holds a call
 * in mCalls under its target until an event ends it; then the file is read, finish appends the
 * record and the whole file is written again. No document is kept between operations, so stores
 * can take turns on one file. Ids come from mNextId, which setFileName derives from the file's
 * EndId, so a file has to be named before an id is handed out. The static queries need just a path
 * and leave a damaged file where it is.
 */
#include "velmar/Vemvox-QT/calllog/EventLog.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/clientDriver/CoreHelpers.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include <algorithm>
#include <limits>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace QCallLog {

namespace {

// The position is the type's bit number: "Incoming" at index 3 is 1 << 3 = 8. The order must
// follow ElementType, and since the names are the element names in the file, changing one hides
// the records already written under it.
const char* const kNames[] = {"Outgoing", "PSTN-out", "Contact-out", "Incoming", "MissCall", "CallMe"};

// A missing or malformed number reads as 0, which deleteRecord treats as no id.
std::uint32_t toUnsigned(const QString& text)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    return ok ? value : 0;
}

// The log as a document. A file that exists but is no log (cut short by a
// crash, written over by something else) cannot take records: it is moved
// aside, kept for whoever wants to look at it, and a new log begins.
struct LogDocument
{
    QDomDocument doc;
    bool isNew = true;

    // True means the document may be written back to this path; a missing file counts as a new
    // log. False means the file could not be opened, or is damaged and still in place, so writing
    // would destroy what it holds.
    bool read(const QString& path, bool setAsideDamaged)
    {
        isNew = true;
        doc = QDomDocument();
        QFile file(path);
        if (!file.exists())
            return true;
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QString error;
        const bool parsed = doc.setContent(&file, &error);
        file.close();
        if (parsed && doc.documentElement().tagName() == QLatin1String("Log"))
        {
            isNew = false;
            return true;
        }
        doc = QDomDocument();
        if (!setAsideDamaged)
            return false;
        const QString aside =
            path + QStringLiteral(".damaged-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
        if (QFile::rename(path, aside))
            WarningLog(<< "The call log " << path.toStdString() << " could not be read ("
                       << (parsed ? std::string("no log in it") : error.toStdString()) << "); it was kept as "
                       << aside.toStdString() << " and a new log begins");
        else
        {
            WarningLog(<< "The call log " << path.toStdString() << " could not be read and could not be moved aside");
            return false;
        }
        return true;
    }

    // startId matters just for a new log; an existing root keeps the StartId it has.
    QDomElement root(std::uint32_t startId)
    {
        QDomElement log = doc.documentElement();
        if (log.isNull())
        {
            log = doc.createElement(QStringLiteral("Log"));
            log.setAttribute(QStringLiteral("StartId"), QString::number(startId));
            doc.appendChild(log);
        }
        return log;
    }

    // The whole file at once: readers never see half a log, and a failed write
    // leaves the old file as it was.
    bool write(const QString& path) const
    {
        // The account's folder may not exist yet when the first record is written.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
        {
            WarningLog(<< "Cannot write the call log " << path.toStdString() << ": " << file.errorString().toStdString());
            return false;
        }
        QTextStream out(&file);
        // The header written below names no encoding, so the byte order mark is what tells an XML
        // parser that the text is UTF-16.
        out.setEncoding(QStringConverter::Utf16);
        out.setGenerateByteOrderMark(true);
        // A log that was read from a file brings its own header lines back through toString, so
        // they are added for a new one alone.
        if (isNew)
            out << "<?xml version=\"1.0\"?>\n<?xml-stylesheet type='text/xsl' href='../CallLog.xsl'?>\n";
        out << doc.toString();
        out.flush();
        if (out.status() != QTextStream::Ok || !file.commit())
        {
            WarningLog(<< "Cannot write the call log " << path.toStdString() << ": " << file.errorString().toStdString());
            return false;
        }
        return true;
    }
};

// The class has to match the type: CallMe gives a CallMeElement, the rest a CallElement. The list
// box casts by type without checking. An unreadable "Prior" becomes 0, low, and not the struct's
// default of -1.
std::unique_ptr<ElementBase> recordOf(const QDomElement& e, int type)
{
    std::unique_ptr<ElementBase> record;
    if (type == CallMe)
    {
        auto callMe = std::make_unique<CallMeElement>();
        callMe->message = e.attribute(QStringLiteral("Msg"));
        bool ok = false;
        const int priority = e.attribute(QStringLiteral("Prior")).toInt(&ok);
        callMe->priority = ok ? priority : 0;
        record = std::move(callMe);
    }
    else
    {
        auto call = std::make_unique<CallElement>();
        call->duration = e.attribute(QStringLiteral("Duration"));
        record = std::move(call);
    }
    record->id = toUnsigned(e.attribute(QStringLiteral("ID")));
    record->time = toUnsigned(e.attribute(QStringLiteral("UTC_Time")));
    record->type = static_cast<ElementType>(type);
    record->targetId = e.attribute(QStringLiteral("TargetId"));
    return record;
}

// Calls f for the elements whose type is in the mask, in file order. Elements with unknown names
// are skipped, and a missing or unreadable file yields no records.
template <typename F>
void forEachRecord(const QString& path, int mask, F&& f)
{
    if (mask == 0)
        mask = kAllTypes;
    LogDocument log;
    if (!log.read(path, false) || log.isNew)
        return;
    for (QDomElement e = log.doc.documentElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
    {
        const int type = typeFromName(e.tagName());
        if (type != 0 && (type & mask) != 0)
            f(e, type);
    }
}

// One clock for all stores, held in a function so that it exists whenever it is first asked for.
std::function<QDateTime()>& clock()
{
    static std::function<QDateTime()> c;
    return c;
}

QDateTime now()
{
    return clock() ? clock()().toUTC() : QDateTime::currentDateTimeUtc();
}

std::uint32_t nowUtc()
{
    return static_cast<std::uint32_t>(now().toSecsSinceEpoch());
}

} // namespace

// Only a single bit has a name: 16 gives "MissCall", while a mask such as 7 matches no i and gives
// an empty string.
QString typeName(int type)
{
    for (int i = 0; i < 6; ++i)
        if (type == (1 << i))
            return QString::fromLatin1(kNames[i]);
    return QString();
}

int typeFromName(const QString& name)
{
    for (int i = 0; i < 6; ++i)
        if (name == QLatin1String(kNames[i]))
            return 1 << i;
    return 0;
}

EventLog::EventLog(const QString& path)
{
    setFileName(path);
}

EventLog::~EventLog()
{
    if (mCalls.empty())
        return;
    ensurePath();
    LogDocument log;
    const bool readable = log.read(mPath, true);
    // The root must exist before finish, which appends to the document element. All open calls go
    // into one document, so the file is written once.
    log.root(mCalls.begin()->second.id);
    for (const auto& [target, call] : mCalls)
        finish(log.doc, call, Ended);
    mCalls.clear();
    if (readable)
        log.write(mPath);
}

void EventLog::setClockForTesting(std::function<QDateTime()> c)
{
    clock() = std::move(c);
}

QString EventLog::defaultPath()
{
    return accountProfileFolder() + QStringLiteral("eventLog.xml");
}

// With EndId 5 in the file the next id would be 6; if a call in progress already holds 7, it
// becomes 8.
void EventLog::setFileName(const QString& path)
{
    mPath = path.isEmpty() ? defaultPath() : path;
    mNextId = readNextId(mPath);
    // Calls in progress keep the ids they were given: a file whose last id
    // is older must not hand them out again.
    for (const auto& [target, call] : mCalls)
        mNextId = std::max(mNextId, call.id + 1);
}

// 0 means that no file has been named yet, as readNextId returns at least 1.
void EventLog::ensurePath()
{
    if (mNextId == 0)
        setFileName(QString());
}

QString EventLog::targetFromUri(const QString& uri, bool* isPhoneNumber)
{
    auto userPart = [&uri] {
        QString rest = uri;
        if (rest.startsWith(QLatin1String("sip:"), Qt::CaseInsensitive))
            rest = rest.mid(4);
        const int at = rest.indexOf(QLatin1Char('@'));
        return at >= 0 ? rest.left(at) : rest;
    };
    if (isPhoneNumber)
        *isPhoneNumber = true;
    if (uri.endsWith(QLatin1String(";user=phone")))
        return userPart();
    const QString user = userPart();
    std::string number;
    if (user.size() < 128 && Velmar::parsePhoneNumber(user.toUtf8().constData(), &number) != 0)
        return QString::fromStdString(number);
    if (isPhoneNumber)
        *isPhoneNumber = false;
    return uri;
}

// There is at most one call in progress per target. An event other than Started for a peer without
// a call is ignored and gives null.
std::unique_ptr<CallElement> EventLog::updateCall(const QString& peerUri, int kind, int type, bool buddy)
{
    ensurePath();
    bool phone = false;
    const QString target = targetFromUri(peerUri, &phone);
    std::unique_ptr<CallElement> result;
    auto it = mCalls.find(target);
    if (it != mCalls.end())
    {
        switch (kind)
        {
        case Started: {
            // Copied first, because erase destroys the entry. The old call is closed as Ended and
            // its record returned, while the code below begins the new call.
            const CallInProgress old = it->second;
            mCalls.erase(it);
            result = finishAndWrite(old, Ended);
            break;
        }
        case Answered:
            // A repeated Answered must not move the answer time, from which the duration is
            // counted.
            if (it->second.state == 1)
            {
                it->second.state = 2;
                it->second.answered = now();
            }
            return nullptr;
        case Ended:
        case Rejected: {
            const CallInProgress call = it->second;
            mCalls.erase(it);
            return finishAndWrite(call, kind);
        }
        default:
            return nullptr;
        }
    }
    if (kind != Started)
        return result;
    CallInProgress call;
    // The id is taken at the start, so records lie in the file in the order the calls ended, which
    // need not be the order of their ids.
    call.id = mNextId++;
    call.state = 1;
    call.target = target;
    // A contact wins over a telephone number: type 1 with buddy false and a phone target is stored
    // as PstnOut, 2.
    if (type & kAllOutgoing)
        call.type = buddy ? Outgoing : (phone ? PstnOut : ContactOut);
    else
        call.type = type;
    mCalls[target] = call;
    return result;
}

std::unique_ptr<CallElement> EventLog::finishAndWrite(const CallInProgress& call, int kind)
{
    LogDocument log;
    const bool readable = log.read(mPath, true);
    log.root(call.id);
    std::unique_ptr<CallElement> record = finish(log.doc, call, kind);
    // An unwritable log still reports the call.
    if (readable)
        log.write(mPath);
    return record;
}

// Expects a root in the document, and appends the record there without writing the file. The
// returned record carries the same values as the element.
std::unique_ptr<CallElement> EventLog::finish(QDomDocument& doc, const CallInProgress& call, int kind)
{
    int type = call.type;
    // A call still ringing when it ends was missed, unless it was declined; a declined one stays
    // Incoming.
    if (call.state == 1 && type == Incoming && kind != Rejected)
        type = MissCall;
    QDomElement root = doc.documentElement();
    // The last id handed out, which may belong to a call still in progress. Storing this call's
    // own id could let a later run give a newer one out twice.
    root.setAttribute(QStringLiteral("EndId"), QString::number(mNextId - 1));
    QDomElement e = doc.createElement(typeName(type));
    e.setAttribute(QStringLiteral("ID"), QString::number(call.id));
    e.setAttribute(QStringLiteral("TargetId"), call.target);
    auto record = std::make_unique<CallElement>();
    const QDateTime end = now();
    // An unanswered call is dated by its end, an answered one by the moment of answering.
    if (call.state == 1 || call.answered.isNull())
        record->time = static_cast<std::uint32_t>(end.toSecsSinceEpoch());
    else
    {
        record->time = static_cast<std::uint32_t>(call.answered.toSecsSinceEpoch());
        const qint64 seconds = call.answered.secsTo(end);
        if (seconds > 0)
        {
            // 3725 seconds give 1 hour, (3725 - 3600) / 60 = 2 minutes and 3725 % 60 = 5 seconds:
            // "01:02:05". A call that ends within the second it was answered gets no duration.
            const qint64 hours = seconds / 3600;
            const qint64 minutes = (seconds - hours * 3600) / 60;
            record->duration = QStringLiteral("%1:%2:%3")
                                   .arg(hours, 2, 10, QLatin1Char('0'))
                                   .arg(minutes, 2, 10, QLatin1Char('0'))
                                   .arg(seconds % 60, 2, 10, QLatin1Char('0'));
        }
    }
    e.setAttribute(QStringLiteral("UTC_Time"), QString::number(record->time));
    if (!record->duration.isEmpty())
        e.setAttribute(QStringLiteral("Duration"), record->duration);
    root.appendChild(e);
    record->id = call.id;
    record->type = static_cast<ElementType>(type);
    record->targetId = call.target;
    return record;
}

std::unique_ptr<CallMeElement> EventLog::addCallMe(const QString& target, int priority, const QString& message)
{
    ensurePath();
    LogDocument log;
    const bool readable = log.read(mPath, true);
    QDomElement root = log.root(mNextId);
    auto record = std::make_unique<CallMeElement>();
    record->id = mNextId;
    record->time = nowUtc();
    record->type = CallMe;
    record->targetId = target;
    record->priority = priority;
    record->message = message;
    QDomElement e = log.doc.createElement(typeName(CallMe));
    e.setAttribute(QStringLiteral("ID"), QString::number(record->id));
    e.setAttribute(QStringLiteral("TargetId"), target);
    e.setAttribute(QStringLiteral("UTC_Time"), QString::number(record->time));
    e.setAttribute(QStringLiteral("Prior"), QString::number(priority));
    e.setAttribute(QStringLiteral("Msg"), message);
    root.setAttribute(QStringLiteral("EndId"), QString::number(mNextId));
    root.appendChild(e);
    if (readable)
        log.write(mPath);
    // The id is used up even when the file could not be written, since the caller has the record.
    ++mNextId;
    return record;
}

void EventLog::loadRecords(const QString& path, Records& list, int mask)
{
    forEachRecord(path, mask, [&list](const QDomElement& e, int type) { list.push_back(recordOf(e, type)); });
}

// EndId stays as it is, so the id of a deleted record is not given out again.
void EventLog::deleteRecord(const QString& path, std::uint32_t id)
{
    if (id == 0)
        return;
    LogDocument log;
    if (!log.read(path, false) || log.isNew)
        return;
    QDomElement root = log.doc.documentElement();
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (toUnsigned(e.attribute(QStringLiteral("ID"))) == id)
        {
            root.removeChild(e);
            log.write(path);
            return;
        }
}

// ids is a copy that shrinks with each match, which ends the walk early once all are found.
void EventLog::deleteRecords(const QString& path, std::set<std::uint32_t> ids)
{
    if (ids.empty())
        return;
    LogDocument log;
    if (!log.read(path, false) || log.isNew)
        return;
    QDomElement root = log.doc.documentElement();
    for (QDomElement e = root.firstChildElement(); !e.isNull() && !ids.empty();)
    {
        // Fetched before the removal, since a removed element no longer has siblings to go on
        // from.
        const QDomElement next = e.nextSiblingElement();
        auto it = ids.find(toUnsigned(e.attribute(QStringLiteral("ID"))));
        if (it != ids.end())
        {
            ids.erase(it);
            root.removeChild(e);
        }
        e = next;
    }
    log.write(path);
}

// Adds to the counts already in the map; a target not yet there starts at 0.
void EventLog::countByTarget(const QString& path, std::map<QString, int>& counts, int mask)
{
    forEachRecord(path, mask, [&counts](const QDomElement& e, int) { ++counts[e.attribute(QStringLiteral("TargetId"))]; });
}

std::uint32_t EventLog::readNextId(const QString& path)
{
    LogDocument log;
    if (!log.read(path, false) || log.isNew)
        return 1;
    bool ok = false;
    const uint end = log.doc.documentElement().attribute(QStringLiteral("EndId")).toUInt(&ok);
    // The largest value is refused because adding 1 would wrap to 0, the mark for no file named.
    if (!ok || end == std::numeric_limits<uint>::max())
        return 1;
    return end + 1;
}

} // namespace QCallLog
