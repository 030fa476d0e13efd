/*
 * Turns the kernel's sound-card events into one parameterless signal. The constructor opens and
 * binds the socket and hands it to a notifier; when data arrives, onReadable() drains the socket
 * and asks isSoundEvent() about the messages. The signal names no device, so a receiver has to
 * work out itself what changed, for which soundDevicePresent() looks a card up in sysfs without
 * using the watcher.
 */
#include "velmar/Vemvox-QT/sound/SoundHotplug.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

SoundHotplugWatcher::SoundHotplugWatcher(QObject* parent) : QObject(parent)
{
    mSocket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (mSocket < 0)
        return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1; // the kernel's own events
    if (::bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(mSocket);
        // Back to -1, so isWatching() says false and the destructor does not close the descriptor
        // a second time.
        mSocket = -1;
        return;
    }
    mNotifier = new QSocketNotifier(mSocket, QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &SoundHotplugWatcher::onReadable);
}

SoundHotplugWatcher::~SoundHotplugWatcher()
{
    // The notifier goes before the descriptor is closed, so that it does not watch a closed or
    // reused number.
    delete mNotifier;
    if (mSocket >= 0)
        ::close(mSocket);
}

bool SoundHotplugWatcher::isSoundEvent(const QByteArray& message)
{
    // Whole fields are compared, so a longer value such as "SUBSYSTEM=soundwire" does not match.
    for (const QByteArray& field : message.split('\0'))
        if (field == "SUBSYSTEM=sound")
            return true;
    return false;
}

void SoundHotplugWatcher::onReadable()
{
    // Many events come in a burst (a card brings several devices): one
    // report for the lot.
    bool sound = false;
    char buffer[8192];
    for (;;)
    {
        sockaddr_nl from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(mSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // The socket does not block: with the queue empty recvfrom gives -1, which ends the loop.
        if (n <= 0)
            break;
        // Only the kernel (port 0) is believed.
        if (from.nl_pid != 0)
            continue;
        sound = sound || isSoundEvent(QByteArray(buffer, static_cast<int>(n)));
    }
    if (sound)
        emit soundDevicesChanged();
}

bool soundDevicePresent(const QString& deviceName, const QString& soundClass)
{
    // "USB Audio (hw:1,0)" captures "1", which makes the path /sys/class/sound/card1 with the
    // default folder; blanks after the bracket are accepted.
    static const QRegularExpression hw(QStringLiteral("\\(hw:(\\d+),\\d+\\)\\s*$"));
    const QRegularExpressionMatch match = hw.match(deviceName);
    if (!match.hasMatch())
        return true;
    return QFileInfo::exists(soundClass + QStringLiteral("/card") + match.captured(1));
}
