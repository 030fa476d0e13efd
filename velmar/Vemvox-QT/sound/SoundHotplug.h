#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

// Sound cards coming and going, from the kernel's device events (the uevent
// netlink socket that udev itself listens on), so that a headset unplugged
// during a call is seen even while the voice engine holds the sound library
// open (its device list does not change until the library is restarted).
// Where the socket cannot be opened (a container without it) nothing is ever
// reported. GUI thread.
class SoundHotplugWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SoundHotplugWatcher(QObject* parent = nullptr);
    ~SoundHotplugWatcher() override;

    bool isWatching() const { return mSocket >= 0; }

    // Whether a kernel device event ("ACTION@path" then "KEY=value" fields,
    // each ended by a NUL) is about the sound subsystem.
    static bool isSoundEvent(const QByteArray& message);

signals:
    void soundDevicesChanged();

private:
    void onReadable();

    int mSocket = -1;
    QSocketNotifier* mNotifier = nullptr;
};

// Whether the sound device of that name (as the voice engine lists it) is
// still there: an ALSA device named "... (hw:N,M)" needs card N in the sysfs
// class folder `soundClass` ("/sys/class/sound"); other devices (the sound
// server's "default", "pulse" ...) are taken as present.
bool soundDevicePresent(const QString& deviceName, const QString& soundClass = QStringLiteral("/sys/class/sound"));
