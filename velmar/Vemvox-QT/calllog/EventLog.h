#pragma once

// The call log: one record per finished call and per received call-me request,
// kept in "eventLog.xml" in the signed-in account's folder. The store turns the
// stream of call-progress events of each peer into finished records, hands out
// record ids that stay unique across runs (the root's StartId and EndId), and
// answers the view's queries. GUI thread only; several stores may work on the
// same file one after the other.

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class QDomDocument;

namespace QCallLog {

// A bit each, so that a set of types is a mask; the element name in the file
// is the type's name.
enum ElementType
{
    Outgoing = 1,   // to a peer the core knows as a contact
    PstnOut = 2,    // to a telephone number
    ContactOut = 4, // any other outgoing call
    Incoming = 8,   // answered or declined
    MissCall = 16,  // never answered, not declined
    CallMe = 32     // a received call-me request
};

constexpr int kAllTypes = 63;
constexpr int kAllOutgoing = 7;

// "Outgoing", "PSTN-out", "Contact-out", "Incoming", "MissCall", "CallMe";
// empty for anything but one type.
QString typeName(int type);
// The type of an element name; 0 for any other name.
int typeFromName(const QString& name);

struct ElementBase
{
    virtual ~ElementBase() = default;
    std::uint32_t id = 0;
    std::uint32_t time = 0; // seconds since 1970-01-01 UTC
    ElementType type = Outgoing;
    QString targetId;
};

struct CallElement : ElementBase
{
    QString duration; // "hh:mm:ss"; empty when the call was never answered
};

struct CallMeElement : ElementBase
{
    QString message;
    int priority = -1; // -1 unknown, 0 low, 2 high, others medium
};

using Records = std::vector<std::unique_ptr<ElementBase>>;

class EventLog
{
public:
    // Kinds of updateCall.
    enum Kind
    {
        Started = 1,
        Answered = 2,
        Ended = 3,
        Rejected = 4
    };

    // An empty path: the signed-in account's "eventLog.xml".
    explicit EventLog(const QString& path = QString());
    // Writes every call still in progress (ringing incoming calls as missed).
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Points the store at another file; calls in progress stay and are written
    // into whatever file the store names when they finish.
    void setFileName(const QString& path);
    const QString& fileName() const { return mPath; }
    std::uint32_t nextId() const { return mNextId; }

    // One call event of the peer (its SIP address): the finished record when
    // this event ended a call. `type` (1 outgoing, 8 incoming) counts only
    // when a call starts.
    std::unique_ptr<CallElement> updateCall(const QString& peerUri, int kind, int type, bool buddy);
    std::unique_ptr<CallMeElement> addCallMe(const QString& target, int priority, const QString& message);

    // The other party of a record: a telephone number for a telephone peer,
    // else the whole address.
    static QString targetFromUri(const QString& uri, bool* isPhoneNumber = nullptr);
    static QString defaultPath();

    // Queries on any log file. A mask of 0 means every type.
    static void loadRecords(const QString& path, Records& list, int mask);
    static void deleteRecord(const QString& path, std::uint32_t id);
    static void deleteRecords(const QString& path, std::set<std::uint32_t> ids);
    static void countByTarget(const QString& path, std::map<QString, int>& counts, int mask);
    // EndId + 1 of the file; 1 when it has none.
    static std::uint32_t readNextId(const QString& path);

    // What "now" is (tests); null: the system clock.
    static void setClockForTesting(std::function<QDateTime()> clock);

private:
    struct CallInProgress
    {
        std::uint32_t id = 0;
        int type = 0;
        int state = 1; // 1 ringing, 2 answered
        QString target;
        QDateTime answered; // UTC; null until answered
    };

    std::unique_ptr<CallElement> finish(QDomDocument& doc, const CallInProgress& call, int kind);
    std::unique_ptr<CallElement> finishAndWrite(const CallInProgress& call, int kind);
    void ensurePath();

    QString mPath;
    std::uint32_t mNextId = 0;
    std::map<QString, CallInProgress> mCalls;
};

} // namespace QCallLog
