// A stand-in for the desktop's real-time service on a test's own bus: it
// answers the limits it was started with, prints one line per request and,
// where the request is within those limits, really applies it to the thread.
//
//   fake_realtimekit ADDRESS MAX_PRIORITY MIN_NICE RTTIME_USEC_MAX GRANT_REALTIME(0|1|hang)
//
// "hang" takes the name but never answers, as a service that has stopped.
// Prints "ready" once the name is taken; then per request
//   "realtime TID PRIORITY RTTIME_SOFT RTTIME_HARD granted|refused"
//   "nice TID VALUE granted|refused"
// (an unlimited RLIMIT_RTTIME prints as -1).

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/resource.h>

namespace {

// Filled once from the command line in main(). The hang flag is tested before anything else, so
// the other values don't matter when it is set.
struct Limits
{
    int maxPriority;
    int minNice;
    // In microseconds, the unit RLIMIT_RTTIME uses, so the two are compared without conversion.
    qint64 rtTimeMax;
    bool grantRealtime;
    bool hang;
};

// The process a thread id belongs to; 0 when there is no such thread.
pid_t processOf(pid_t tid)
{
    // Linux opens this path for any thread id, not just for a process's main thread. If the thread
    // doesn't exist the stream fails, the loop is skipped and 0 is returned.
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Tgid:", 0) == 0)
            return static_cast<pid_t>(std::atol(line.c_str() + 5));
    return 0;
}

long asNumber(rlim_t v)
{
    return v == RLIM_INFINITY ? -1 : static_cast<long>(v);
}

// As a virtual object it receives the calls on its path as raw messages, with no declared D-Bus
// methods. handleMessage() returns true even for refusals, since false would tell Qt that the
// message was not handled.
class FakeService : public QDBusVirtualObject
{
public:
    explicit FakeService(const Limits& limits) : mLimits(limits) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (mLimits.hang)
        {
            // No reply is sent, yet true is returned, so Qt doesn't answer with an error of its
            // own and the caller waits until its own timeout.
            std::printf("unanswered %s\n", qPrintable(message.member()));
            std::fflush(stdout);
            return true;
        }
        const QVariantList args = message.arguments();
        const QString member = message.member();
        // A property read carries the interface name and then the property name; just the second
        // is looked at.
        if (member == QLatin1String("Get") && args.size() == 2)
        {
            const QString name = args.at(1).toString();
            QVariant value;
            if (name == QLatin1String("MaxRealtimePriority"))
                value = mLimits.maxPriority;
            else if (name == QLatin1String("MinNiceLevel"))
                value = mLimits.minNice;
            else if (name == QLatin1String("RTTimeUSecMax"))
                value = mLimits.rtTimeMax;
            else
                return refuse(message, connection);
            // The reply to a property read has to be a D-Bus variant, hence the QDBusVariant
            // around the plain value.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        if (member == QLatin1String("MakeThreadRealtime") && args.size() == 2)
        {
            const pid_t tid = static_cast<pid_t>(args.at(0).toULongLong());
            const int priority = static_cast<int>(args.at(1).toUInt());
            // Starts as unlimited, so a thread that isn't found prints -1 for both limits.
            rlimit l{RLIM_INFINITY, RLIM_INFINITY};
            // Resource limits belong to the process, while the request names a thread, so the
            // process id is looked up first.
            const pid_t pid = processOf(tid);
            const bool known = pid > 0 && ::prlimit(pid, RLIMIT_RTTIME, nullptr, &l) == 0;
            const rlim_t most = static_cast<rlim_t>(mLimits.rtTimeMax);
            sched_param p{};
            p.sched_priority = priority;
            // The scheduler call stands last in the chain, so a request that breaks a limit leaves
            // the thread untouched. With a maximum of 200000, limits of 100000 and 200000 pass,
            // while an unlimited hard limit is refused. A failure of the call itself also counts
            // as refused. The reset flag keeps children of the thread from inheriting the
            // real-time policy.
            const bool granted = known && mLimits.grantRealtime && priority >= 1 && priority <= mLimits.maxPriority &&
                                 l.rlim_cur != RLIM_INFINITY && l.rlim_cur <= most && l.rlim_max != RLIM_INFINITY &&
                                 l.rlim_max <= most &&
                                 ::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
            std::printf("realtime %d %d %ld %ld %s\n", tid, priority, asNumber(l.rlim_cur), asNumber(l.rlim_max),
                        granted ? "granted" : "refused");
            // Output to a pipe is buffered in blocks. Flushing before the reply means the line is
            // already out when the caller gets its answer.
            std::fflush(stdout);
            return granted ? reply(message, connection) : refuse(message, connection);
        }
        if (member == QLatin1String("MakeThreadHighPriority") && args.size() == 2)
        {
            const pid_t tid = static_cast<pid_t>(args.at(0).toULongLong());
            const int nice = args.at(1).toInt();
            // A lower nice value means a higher priority, so the limit is a floor: with -15, a
            // request for -11 passes and one for -20 is refused. On Linux, setpriority() with a
            // thread id changes that thread alone.
            const bool granted = processOf(tid) > 0 && nice >= mLimits.minNice &&
                                 ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
            std::printf("nice %d %d %s\n", tid, nice, granted ? "granted" : "refused");
            std::fflush(stdout);
            return granted ? reply(message, connection) : refuse(message, connection);
        }
        // Reached by unknown methods and by known ones with the wrong number of arguments; nothing
        // is printed for them.
        return refuse(message, connection);
    }

private:
    static bool reply(const QDBusMessage& message, const QDBusConnection& connection)
    {
        connection.send(message.createReply());
        return true;
    }
    static bool refuse(const QDBusMessage& message, const QDBusConnection& connection)
    {
        connection.send(message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("not permitted")));
        return true;
    }

    Limits mLimits;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    QCoreApplication app(argc, argv);
    const std::string mode = argv[5];
    // Any mode other than "1" or "hang" sets neither flag: real-time requests are then refused,
    // but nice requests can still be granted.
    const Limits limits{std::atoi(argv[2]), std::atoi(argv[3]), std::atoll(argv[4]), mode == "1", mode == "hang"};
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("fake"));
    // Registered by address, so it has to live until the event loop ends.
    FakeService service(limits);
    // The object is registered before the name, so a client that sees the name appear finds the
    // object already there.
    if (!bus.isConnected() || !bus.registerVirtualObject(QStringLiteral("/org/freedesktop/RealtimeKit1"), &service) ||
        !bus.registerService(QStringLiteral("org.freedesktop.RealtimeKit1")))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
