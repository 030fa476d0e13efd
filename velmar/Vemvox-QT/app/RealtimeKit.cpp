/*
 * Raises threads of this process through blocking D-Bus calls to the desktop's real-time service.
 * Installing puts a callback into the voice engine, and each ask then runs through request(). That
 * reads the service's limits on first use, tries real-time scheduling if the ask wants it, and
 * otherwise falls back to a better nice level. Failures are not thrown or retried: the answer
 * Unchanged tells the caller that the thread runs as before.
 */
#include "velmar/Vemvox-QT/app/RealtimeKit.h"

#include "base/Log.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusVariant>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/resource.h>

#define VX_SUBSYSTEM ::vx::Log::APP

namespace {

const QString kService = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString kPath = QStringLiteral("/org/freedesktop/RealtimeKit1");
const QString kInterface = QStringLiteral("org.freedesktop.RealtimeKit1");

// The service refuses a process whose real-time CPU limit is above its own:
// both the soft and the hard limit come down to it (lowering needs no right).
bool limitRealtimeRunTo(qint64 us)
{
    rlimit l{};
    // Refusing zero and negative limits here keeps the cast below from turning a negative value
    // into a huge unsigned one.
    if (us <= 0 || ::getrlimit(RLIMIT_RTTIME, &l) != 0)
        return false;
    const rlim_t most = static_cast<rlim_t>(us);
    // The limit is only ever lowered: with 200000 allowed, a soft limit of 100000 stays and an
    // unlimited one becomes 200000.
    if (l.rlim_cur == RLIM_INFINITY || l.rlim_cur > most)
        l.rlim_cur = most;
    if (l.rlim_max == RLIM_INFINITY || l.rlim_max > most)
        l.rlim_max = most;
    return ::setrlimit(RLIMIT_RTTIME, &l) == 0;
}

} // namespace

RealtimeKitRequester::RealtimeKitRequester(const QDBusConnection& bus) : mBus(bus)
{
}

bool RealtimeKitRequester::readProperty(const QString& name, QVariant& value)
{
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kInterface << name;
    const QDBusMessage reply = mBus.call(get, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return false;
    // Get wraps its result in a D-Bus variant; a reply of another type casts to an empty one,
    // which isValid() then reports as failure.
    value = qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant();
    return value.isValid();
}

const RealtimeKitRequester::Limits& RealtimeKitRequester::limits()
{
    // Concurrent first callers wait here for a single reading. The early returns count as done
    // too, leaving present false for good.
    std::call_once(mRead, [this] {
        QVariant priority, nice, rtTime;
        if (!mBus.isConnected())
        {
            InfoLog(<< "no system bus: real-time scheduling cannot be asked of the real-time service");
            return;
        }
        Limits l;
        bool priorityOk = false, niceOk = false, rtOk = false;
        // The chain stops at the first failed read, so a hanging service costs one timeout of 500
        // ms instead of three.
        if (readProperty(QStringLiteral("MaxRealtimePriority"), priority) &&
            readProperty(QStringLiteral("MinNiceLevel"), nice) && readProperty(QStringLiteral("RTTimeUSecMax"), rtTime))
        {
            l.maxRealtimePriority = priority.toInt(&priorityOk);
            l.minNiceLevel = nice.toInt(&niceOk);
            l.rtTimeUSecMax = rtTime.toLongLong(&rtOk);
        }
        if (!priorityOk || !niceOk || !rtOk)
        {
            InfoLog(<< "the real-time service is not on the system bus or does not answer; audio threads "
                       "are not raised through it");
            return;
        }
        l.present = true;
        mLimits = l;
        InfoLog(<< "real-time service: priority up to " << l.maxRealtimePriority << ", nice down to "
                << l.minNiceLevel << ", real-time CPU limit " << l.rtTimeUSecMax << " us");
    });
    return mLimits;
}

bool RealtimeKitRequester::call(const QString& method, const QVariantList& args)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(args);
    return mBus.call(message, QDBus::Block, kCallTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

vx::voice::ThreadPriority RealtimeKitRequester::request(const vx::voice::PriorityAsk& ask)
{
    const Limits& l = limits();
    if (!l.present || ask.tid <= 0)
        return vx::voice::ThreadPriority::Unchanged;
    // QtDBus derives the message signature from the variants' types, so these exact integer types
    // are part of the call.
    const QVariant tid = QVariant::fromValue(static_cast<quint64>(ask.tid));
    // The CPU limit has to be lowered before the call. The test for at least 1 also keeps clamp's
    // bounds in order.
    if (ask.fifoPriority > 0 && l.maxRealtimePriority >= 1 && limitRealtimeRunTo(l.rtTimeUSecMax))
    {
        const uint priority = static_cast<uint>(std::clamp(ask.fifoPriority, 1, l.maxRealtimePriority));
        if (call(QStringLiteral("MakeThreadRealtime"), {tid, QVariant::fromValue(priority)}))
            return vx::voice::ThreadPriority::Realtime;
    }
    if (ask.niceValue)
    {
        // A larger nice value is a weaker one: an ask of -19 with a floor of -15 becomes -15, and
        // a thread already at -16 is then left alone.
        const int nice = std::max(*ask.niceValue, l.minNiceLevel);
        // The service's floor may lie above where the thread already runs:
        // asking would lower its priority.
        errno = 0;
        // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure.
        const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(ask.tid));
        if (errno == 0 && nice < current && call(QStringLiteral("MakeThreadHighPriority"), {tid, QVariant::fromValue(nice)}))
            return vx::voice::ThreadPriority::Nice;
    }
    return vx::voice::ThreadPriority::Unchanged;
}

void installRealtimeKitRequester(const QString& address)
{
    const QDBusConnection bus = address.isEmpty()
                                    ? QDBusConnection::systemBus()
                                    : QDBusConnection::connectToBus(address, QStringLiteral("vx-realtime"));
    // The callback keeps the requester alive after this function returns. Sharing it leaves the
    // lambda copyable, although the once_flag makes the requester itself uncopyable.
    auto requester = std::make_shared<RealtimeKitRequester>(bus);
    vx::voice::setPriorityRequester(
        [requester](const vx::voice::PriorityAsk& ask) { return requester->request(ask); });
    // The connection must go while the application (and QtDBus with it)
    // still exists, not among the statics at exit.
    qAddPostRoutine([] { vx::voice::setPriorityRequester({}); });
}
