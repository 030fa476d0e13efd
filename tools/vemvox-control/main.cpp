// vemvox-control: attaches to the running client over its per-user socket,
// sends what the command line asks, and prints what comes back, one line each:
//   ATTACH <state>           the attach message (0 signed in, 1 signed out, 3 now signed out)
//   REPLY <text>             kind 0: replies and call status lines
//   NOTICE 0x<kind> <text>   other notices (line breaks shown as \n)
//   MESSAGE <n> <w> <l>      any other window message
// Items, sent in order after attaching:
//   TEXT                     a text command ("PING", "CALL 5550100[2(9)]" ...)
//   msg:N                    window message N (3032 asks for the marquee ...)
//   devices:OUT,IN[,RING]    sound devices (kind 2, or 0x8005 with a ringing device)
//   wait:MS                  keep reading for MS milliseconds before the next item
// Options:
//   --socket PATH            the socket (default: the client's per-user socket)
//   --timeout MS             how long to wait for the attach and for --until (5000)
//   --listen MS              how long to keep reading after the last item (500)
//   --until TEXT             stop as soon as a printed line contains TEXT; exit 1
//                            when none did
//   --detach                 detach (WM_USER+2256) before leaving
// Exit codes: 0 done, 1 --until not seen, 2 no running client or no attach, 3 usage.
#include "platform/desktop/InstanceChannel.h"
#include "velmar/Vemvox-QT/control/ControlProtocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>

#include <cstdio>
#include <cstring>

using namespace vx::platform;
using namespace vx::control;

namespace {

QString describe(const InstanceFrame& frame)
{
    quint32 message = 0;
    qint64 w = 0, l = 0;
    if (decodeWindowMessage(frame, message, w, l))
    {
        if (message == kAttachMessage)
            return QStringLiteral("ATTACH %1").arg(l);
        return QStringLiteral("MESSAGE %1 %2 %3").arg(message).arg(w).arg(l);
    }
    QByteArray data = frame.data;
    if (data.endsWith('\0'))
        data.chop(1);
    QString text = QString::fromUtf8(data);
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    if (frame.kind == kReply)
        return QStringLiteral("REPLY ") + text;
    QString line = QStringLiteral("NOTICE 0x%1").arg(frame.kind, 4, 16, QLatin1Char('0')).toUpper();
    line.replace(QStringLiteral("0X"), QStringLiteral("0x"));
    if (!text.isEmpty())
        line += QLatin1Char(' ') + text;
    return line;
}

struct Session
{
    InstanceClient client;
    QString until;
    bool seen = false;

    // Prints what arrives for `ms`; false once --until has been seen.
    bool read(int ms)
    {
        QDeadlineTimer deadline(ms);
        InstanceFrame frame;
        while (!seen && client.receive(frame, static_cast<int>(std::max<qint64>(0, deadline.remainingTime()))))
        {
            const QString line = describe(frame);
            std::printf("%s\n", line.toUtf8().constData());
            std::fflush(stdout);
            if (!until.isEmpty() && line.contains(until))
                seen = true;
        }
        return !seen;
    }
};

QByteArray deviceRecord(const QStringList& names)
{
    const int fields = names.size() >= 3 ? 3 : 2;
    QByteArray record(fields * kDeviceNameField, '\0');
    // Output first, then input, then ringing.
    for (int i = 0; i < fields && i < names.size(); ++i)
    {
        const QByteArray name = names[i].toUtf8().left(kDeviceNameField - 1);
        record.replace(i * kDeviceNameField, name.size(), name);
    }
    return record;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: vemvox-control [--socket PATH] [--timeout MS] [--listen MS] [--until TEXT] "
                 "[--detach] [ITEM...]\n"
                 "  ITEM: a text command, msg:N, devices:OUT,IN[,RING] or wait:MS\n");
    return 3;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString socket = instanceSocketPath(QStringLiteral("Vemvox Instance"));
    int timeoutMs = 5000, listenMs = 500;
    bool detach = false;
    Session session;
    QStringList items;
    for (int i = 0; i < args.size(); ++i)
    {
        const QString& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--socket") && hasValue)
            socket = args[++i];
        else if (a == QLatin1String("--timeout") && hasValue)
            timeoutMs = args[++i].toInt();
        else if (a == QLatin1String("--listen") && hasValue)
            listenMs = args[++i].toInt();
        else if (a == QLatin1String("--until") && hasValue)
            session.until = args[++i];
        else if (a == QLatin1String("--detach"))
            detach = true;
        else if (a == QLatin1String("--help") || a.startsWith(QLatin1String("--")))
            return usage();
        else
            items << a;
    }

    if (!session.client.connectTo(socket, timeoutMs))
    {
        std::fprintf(stderr, "vemvox-control: no running client at %s\n", socket.toUtf8().constData());
        return 2;
    }
    session.client.send(windowMessageFrame(kDiscoverMessage));
    InstanceFrame frame;
    quint32 message = 0;
    qint64 w = 0, l = 0;
    if (!session.client.receive(frame, timeoutMs) || !decodeWindowMessage(frame, message, w, l) ||
        message != kAttachMessage)
    {
        std::fprintf(stderr, "vemvox-control: the client did not accept the attach\n");
        return 2;
    }
    std::printf("%s\n", describe(frame).toUtf8().constData());
    std::fflush(stdout);

    for (const QString& item : items)
    {
        bool ok = true;
        if (item.startsWith(QLatin1String("msg:")))
        {
            const uint n = item.mid(4).toUInt(&ok);
            if (ok)
                session.client.send(windowMessageFrame(n));
        }
        else if (item.startsWith(QLatin1String("devices:")))
        {
            const QStringList names = item.mid(8).split(QLatin1Char(','));
            session.client.send({names.size() >= 3 ? kSoundDevicesWithRinging : kSoundDevices, deviceRecord(names)});
        }
        else if (item.startsWith(QLatin1String("wait:")))
        {
            const int ms = item.mid(5).toInt(&ok);
            if (ok && !session.read(ms))
                break;
        }
        else
            session.client.send({kCommand, item.toUtf8()});
        if (!ok)
            return usage();
    }
    if (!session.seen)
        session.read(session.until.isEmpty() ? listenMs : timeoutMs);
    if (detach)
        session.client.send(windowMessageFrame(kDetach));
    session.client.disconnect();
    return session.until.isEmpty() || session.seen ? 0 : 1;
}
