#pragma once

#include "platform/voiceengine/ThreadPriority.h"

#include <QDBusConnection>
#include <QString>

#include <mutex>

// Asks the desktop's real-time service (org.freedesktop.RealtimeKit1 on the
// system bus) to raise a thread of this process, for users that may not make
// threads real-time themselves. The service's limits are read once; a bus or
// service that is not there is noted once and not asked again.
class RealtimeKitRequester
{
public:
    // Each call waits at most this long: a hung bus must not hold a call's
    // audio up.
    static constexpr int kCallTimeoutMs = 500;

    // `bus` is the system bus in the program, a private bus in tests.
    explicit RealtimeKitRequester(const QDBusConnection& bus);

    vx::voice::ThreadPriority request(const vx::voice::PriorityAsk& ask);

private:
    struct Limits
    {
        bool present = false;
        int maxRealtimePriority = 0;
        int minNiceLevel = 0;
        qint64 rtTimeUSecMax = 0;
    };

    const Limits& limits();
    bool readProperty(const QString& name, QVariant& value);
    bool call(const QString& method, const QVariantList& args);

    QDBusConnection mBus;
    std::once_flag mRead;
    Limits mLimits;
};

// Makes the voice engine turn to the real-time service on the bus at
// `address` (the system bus when empty) when it may not raise a thread
// itself.
void installRealtimeKitRequester(const QString& address = {});
